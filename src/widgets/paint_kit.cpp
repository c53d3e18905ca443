#include "widgets/paint_kit.h"

#include <QCache>
#include <QHash>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace paintkit {

namespace {

struct ShadowKey {
    int width, height; // shape size after spread, in device pixels
    int radius; // corner radius, device pixels × 4
    int sigma; // blur sigma, device pixels × 16
    QRgb color;

    bool operator==(const ShadowKey&) const = default;
};

size_t qHash(const ShadowKey& k, size_t seed = 0)
{
    return qHashMulti(seed, k.width, k.height, k.radius, k.sigma, k.color);
}

// About 24 MB of shadow images at most; a glowing full-width card at 2x is ~1 MB.
constexpr int kShadowCacheBytes = 24 * 1024 * 1024;

QCache<ShadowKey, QImage>& shadowCache()
{
    static QCache<ShadowKey, QImage> cache(kShadowCacheBytes);
    return cache;
}

// Box sizes whose three passes approximate a Gaussian of sigma.
std::array<int, 3> boxesForGauss(double sigma)
{
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int wl = int(std::floor(ideal));
    if (wl % 2 == 0)
        --wl;
    const int wu = wl + 2;
    const double mIdeal = (12 * sigma * sigma - 3 * wl * wl - 4 * 3 * wl - 3 * 3) / (-4 * wl - 4);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i)
        sizes[i] = i < m ? wl : wu;
    return sizes;
}

// One horizontal box pass over rows of `src` into `dst` (both w × h bytes).
void boxPass(const uchar* src, uchar* dst, int w, int h, int srcStride, int dstStride, int r)
{
    if (r <= 0) {
        for (int y = 0; y < h; ++y)
            std::copy_n(src + y * srcStride, w, dst + y * dstStride);
        return;
    }
    const int window = 2 * r + 1;
    for (int y = 0; y < h; ++y) {
        const uchar* in = src + y * srcStride;
        uchar* out = dst + y * dstStride;
        int sum = 0;
        for (int x = -r; x <= r; ++x)
            sum += (x >= 0 && x < w) ? in[x] : 0;
        for (int x = 0; x < w; ++x) {
            out[x] = uchar((sum + window / 2) / window);
            const int add = x + r + 1;
            const int sub = x - r;
            sum += (add < w ? in[add] : 0) - (sub >= 0 ? in[sub] : 0);
        }
    }
}

QImage transposed(const QImage& img)
{
    QImage out(img.height(), img.width(), QImage::Format_Alpha8);
    for (int y = 0; y < img.height(); ++y) {
        const uchar* row = img.constScanLine(y);
        for (int x = 0; x < img.width(); ++x)
            out.scanLine(x)[y] = row[x];
    }
    return out;
}

void blurRows(QImage& img, const std::array<int, 3>& boxes)
{
    QImage tmp(img.size(), QImage::Format_Alpha8);
    for (int box : boxes) {
        const int r = (box - 1) / 2;
        boxPass(img.constBits(), tmp.bits(), img.width(), img.height(), int(img.bytesPerLine()),
            int(tmp.bytesPerLine()), r);
        std::swap(img, tmp);
    }
}

} // namespace

double blurSigma(double blurRadius)
{
    return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0;
}

double shadowExtent(const BoxShadow& s)
{
    return std::max(0.0, s.spread + 3 * blurSigma(s.blurRadius))
        + std::max(std::abs(s.offset.x()), std::abs(s.offset.y()));
}

QImage blurAlpha(const QImage& alpha, double sigma)
{
    QImage img = alpha.convertToFormat(QImage::Format_Alpha8);
    if (sigma < 0.5)
        return img;
    const auto boxes = boxesForGauss(sigma);
    blurRows(img, boxes);
    img = transposed(img);
    blurRows(img, boxes);
    return transposed(img);
}

double devicePixelRatio(const QPainter& painter)
{
    // Rendering a view into a high-resolution image may scale the painter
    // rather than report the ratio on the device: take whichever is larger.
    const QPaintDevice* device = painter.device();
    const double deviceRatio = device ? device->devicePixelRatioF() : 1.0;
    const QTransform t = painter.deviceTransform();
    const double transformScale = std::sqrt(std::abs(t.determinant()));
    return std::max({deviceRatio, transformScale, 1.0});
}

QPainterPath roundedRect(const QRectF& rect, double radius)
{
    QPainterPath path;
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath roundStroke(const QPainterPath& line, double width)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line).simplified();
}

void drawShadow(QPainter& painter, const QRectF& shape, double radius, const BoxShadow& shadow)
{
    if (shadow.color.alpha() == 0)
        return;
    const double dpr = devicePixelRatio(painter);
    const QRectF grown = shape.adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread);
    if (grown.width() <= 0 || grown.height() <= 0)
        return;
    const double grownRadius
        = std::max(0.0, std::min(radius, std::min(shape.width(), shape.height()) / 2) + shadow.spread);
    const double sigma = blurSigma(shadow.blurRadius) * dpr;
    const int margin = int(std::ceil(3 * sigma)) + 1;

    const ShadowKey key{int(std::lround(grown.width() * dpr)), int(std::lround(grown.height() * dpr)),
        int(std::lround(grownRadius * dpr * 4)), int(std::lround(sigma * 16)), shadow.color.rgba()};
    QImage* cached = shadowCache().object(key);
    if (!cached) {
        const QSize size(key.width + 2 * margin, key.height + 2 * margin);
        QImage alpha(size, QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawPath(roundedRect(QRectF(margin, margin, key.width, key.height), grownRadius * dpr));
        }
        const QImage blurred = blurAlpha(alpha, sigma);
        auto* coloured = new QImage(size, QImage::Format_ARGB32_Premultiplied);
        coloured->fill(Qt::transparent);
        {
            QPainter p(coloured);
            p.drawImage(0, 0, blurred);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(coloured->rect(), shadow.color);
        }
        cached = coloured;
        shadowCache().insert(key, coloured, int(coloured->sizeInBytes()));
        cached = shadowCache().object(key);
        if (!cached)
            return;
    }
    const QRectF target(grown.left() + shadow.offset.x() - margin / dpr,
        grown.top() + shadow.offset.y() - margin / dpr, cached->width() / dpr, cached->height() / dpr);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, *cached);
    painter.restore();
}

void drawShadows(QPainter& painter, const QRectF& shape, double radius, const QList<BoxShadow>& shadows)
{
    for (const auto& s : shadows)
        drawShadow(painter, shape, radius, s);
}

void fillRing(QPainter& painter, const QRectF& outer, double radius, double width, const QBrush& brush)
{
    QPainterPath ring = roundedRect(outer, radius);
    ring.addPath(roundedRect(outer.adjusted(width, width, -width, -width), std::max(0.0, radius - width)));
    ring.setFillRule(Qt::OddEvenFill);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(ring);
    painter.restore();
}

namespace {

QImage makeLayer(const QRectF& bounds, double dpr, QRect* deviceRect)
{
    const QRect r = bounds.toAlignedRect();
    *deviceRect = r;
    QImage layer(QSize(int(std::ceil(r.width() * dpr)), int(std::ceil(r.height() * dpr))),
        QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    return layer;
}

} // namespace

void drawWithGradient(QPainter& painter, const QRectF& bounds, const QGradient& gradient,
    const std::function<void(QPainter&)>& draw)
{
    if (bounds.isEmpty())
        return;
    QRect area;
    QImage layer = makeLayer(bounds, devicePixelRatio(painter), &area);
    {
        QPainter p(&layer);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        p.translate(-area.topLeft());
        draw(p);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(bounds, gradient);
    }
    painter.drawImage(QPointF(area.topLeft()), layer);
}

QImage pathMask(const QPainterPath& path, const QSizeF& logicalSize, double dpr)
{
    QImage mask(QSize(int(std::ceil(logicalSize.width() * dpr)), int(std::ceil(logicalSize.height() * dpr))),
        QImage::Format_ARGB32_Premultiplied);
    mask.setDevicePixelRatio(dpr);
    mask.fill(Qt::transparent);
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(path);
    return mask;
}

void drawMasked(
    QPainter& painter, const QRectF& bounds, const QImage& mask, const std::function<void(QPainter&)>& draw)
{
    if (bounds.isEmpty())
        return;
    QRect area;
    QImage layer = makeLayer(bounds, devicePixelRatio(painter), &area);
    {
        QPainter p(&layer);
        p.setRenderHints(
            QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        p.translate(-area.topLeft());
        draw(p);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(bounds, mask);
    }
    painter.drawImage(QPointF(area.topLeft()), layer);
}

} // namespace paintkit
