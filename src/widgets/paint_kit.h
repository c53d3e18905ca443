// The drawing routines the interface repeats: rounded and gradient fills and
// rings, blurred drop shadows and glows (with spread, cached), gradient-coloured
// text and icons, and anti-aliased masking for the scalloped avatar outline.
#pragma once

#include <QColor>
#include <QFont>
#include <QGradient>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <functional>

class QPainter;

namespace paintkit {

// One drop shadow of a shape: the shape grown by `spread` (shrunk when
// negative), moved by `offset` and blurred by `blurRadius` (the blur radius in
// the usual design-tool sense: sigma = 0.57735 × radius + 0.5).
struct BoxShadow {
    QColor color;
    QPointF offset;
    double blurRadius = 0;
    double spread = 0;
};

double blurSigma(double blurRadius);

// How far a shadow reaches beyond its shape on each side.
double shadowExtent(const BoxShadow& shadow);

// Paints the shadow of a rounded rectangle (radius clamped to half the
// shorter side, so a large radius gives a pill or a circle). Blurred images
// come from one cache keyed by size, radius, blur, spread, colour and scale.
void drawShadow(QPainter& painter, const QRectF& shape, double radius, const BoxShadow& shadow);
void drawShadows(QPainter& painter, const QRectF& shape, double radius, const QList<BoxShadow>& shadows);

// A blurred copy of an alpha mask (Gaussian approximated by three box passes).
QImage blurAlpha(const QImage& alpha, double sigma);

QPainterPath roundedRect(const QRectF& rect, double radius);

// The outline of `line` drawn `width` wide with round caps and joins, as a shape to fill or to combine
// with others (simplified: one outline where the stroke crosses itself).
QPainterPath roundStroke(const QPainterPath& line, double width);

// A ring of `width` lying inside `outer`, whose outer corners have `radius`.
void fillRing(QPainter& painter, const QRectF& outer, double radius, double width, const QBrush& brush);

// Renders `draw` (in white, on a transparent layer of `bounds`) and then
// colours everything it covered with `gradient`, keeping its coverage.
void drawWithGradient(QPainter& painter, const QRectF& bounds, const QGradient& gradient,
    const std::function<void(QPainter&)>& draw);

// Renders `draw` into a layer of `bounds` and keeps it only where `mask` is
// opaque; the mask is scaled to `bounds`. Anti-aliased, unlike a clip path.
void drawMasked(
    QPainter& painter, const QRectF& bounds, const QImage& mask, const std::function<void(QPainter&)>& draw);

// An alpha mask of `path` rendered anti-aliased at `pixelSize`.
QImage pathMask(const QPainterPath& path, const QSizeF& logicalSize, double devicePixelRatio);

// Device pixel ratio of what `painter` paints on.
double devicePixelRatio(const QPainter& painter);

} // namespace paintkit
