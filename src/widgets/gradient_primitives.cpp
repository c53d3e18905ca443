/*
 * Four small display widgets, each painting itself from a few stored values. GradientIcon and
 * GradientText pass their drawing to paintkit::drawWithGradient() with the brand gradient, and
 * offer that step as a static paint() that other views can call with their own painter.
 * SecureBadge and IconOrb look up theme colours while painting, so a palette change needs no more
 * than repaints. Setters that can alter the size also call updateGeometry(), since the layout
 * would otherwise keep the old hint.
 */
#include "widgets/gradient_primitives.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QRadialGradient>
#include <QStyle>

#include <cmath>

#include "theme/quorvel_theme.h"
#include "widgets/glass.h"
#include "widgets/overhang.h"
#include "widgets/paint_kit.h"

// ---- GradientIcon

GradientIcon::GradientIcon(Icon icon, double size, QWidget* parent)
    : QWidget(parent)
    , _icon(icon)
    , _size(size)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize GradientIcon::sizeHint() const
{
    const int side = int(std::ceil(_size));
    return {side, side};
}

void GradientIcon::paint(QPainter& painter, Icon icon, const QRectF& box)
{
    paintkit::drawWithGradient(
        painter, box, brandGradient(box), [&](QPainter& p) { paintIcon(p, icon, box, Qt::white); });
}

void GradientIcon::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The hint is rounded up to whole pixels, so the icon is centred in what is left over: a size
    // of 20.5 gets 21 pixels and starts at 0.25.
    const QRectF box(QPointF((width() - _size) / 2, (height() - _size) / 2), QSizeF(_size, _size));
    paint(p, _icon, box);
}

// ---- GradientText

GradientText::GradientText(QString text, QFont font, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent)
    , _text(std::move(text))
    , _font(std::move(font))
    , _alignment(alignment)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void GradientText::setText(const QString& text)
{
    _text = text;
    updateGeometry();
    update();
}

int GradientText::flags() const
{
    return int(_alignment) | Qt::TextWordWrap;
}

QSize GradientText::sizeHint() const
{
    const QFontMetricsF fm(_font);
    // Measured in a practically unlimited box without word wrap, so this is the width at which
    // lines break only where the text itself has line breaks.
    const QRectF r = fm.boundingRect(QRectF(0, 0, 100000, 100000), int(_alignment) & ~Qt::AlignRight, _text);
    return {int(std::ceil(r.width())), int(std::ceil(r.height()))};
}

QSize GradientText::minimumSizeHint() const
{
    const QFontMetricsF fm(_font);
    // Room for about four average characters on one line. It lets a layout make the widget narrow,
    // and heightForWidth() then supplies the height the wrapped text needs.
    return {int(std::ceil(fm.averageCharWidth() * 4)), int(std::ceil(fm.height()))};
}

int GradientText::heightForWidth(int width) const
{
    const QFontMetricsF fm(_font);
    // Word wrap is on here as in paintEvent(), so the height reserved fits the lines that get
    // painted.
    return int(std::ceil(fm.boundingRect(QRectF(0, 0, width, 100000), flags(), _text).height()));
}

void GradientText::paint(
    QPainter& painter, const QRectF& rect, int flags, const QString& text, const QFont& font)
{
    // The gradient spans the text itself, not the whole rectangle, so a short word in a wide
    // widget still runs through all its colours. The text is drawn with the same rectangle and
    // flags and so lands on these bounds.
    const QRectF bounds = QFontMetricsF(font).boundingRect(rect, flags, text);
    paintkit::drawWithGradient(painter, bounds, brandGradient(bounds), [&](QPainter& p) {
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(rect, flags, text);
    });
}

void GradientText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Alignment follows the reading direction, as a label's does.
    const int f = int(QStyle::visualAlignment(layoutDirection(), _alignment)) | Qt::TextWordWrap;
    paint(p, rect(), f, _text, _font);
}

// ---- SecureBadge

namespace {

constexpr double kBadgeIcon = 12;
constexpr double kBadgeGap = 5;

QFont badgeFont()
{
    return quorvelFont(11.5, 600);
}

} // namespace

SecureBadge::SecureBadge(QString label, QWidget* parent)
    : QWidget(parent)
    , _label(std::move(label))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SecureBadge::sizeHint() const
{
    const QFontMetricsF fm(badgeFont());
    return {int(std::ceil(kBadgeIcon + kBadgeGap + fm.horizontalAdvance(_label))),
        int(std::ceil(std::max(kBadgeIcon, fm.height())))};
}

void SecureBadge::setLabel(const QString& label)
{
    if (label == _label)
        return;
    _label = label;
    updateGeometry();
    update();
}

void SecureBadge::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

void SecureBadge::paintEvent(QPaintEvent*)
{
    const QColor mint = QuorvelTokens::of(this).mint;
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const double h = height();
    QRectF icon(0, (h - kBadgeIcon) / 2, kBadgeIcon, kBadgeIcon);
    QRectF text(kBadgeIcon + kBadgeGap, 0, width() - kBadgeIcon - kBadgeGap, h);
    // Right to left, the two rectangles swap sides and keep their widths. In a badge 100 wide the
    // icon takes 88 to 100 and the text 0 to 83, with the gap of 5 between them.
    if (rtl) {
        icon.moveLeft(width() - kBadgeIcon);
        text.moveLeft(0);
    }
    paintIcon(p, Icon::lock, icon, mint);
    p.setFont(badgeFont());
    p.setPen(QuorvelTheme::of(this).ink(mint));
    // AlignAbsolute stops Qt from swapping left and right by itself for a right-to-left layout;
    // the side has already been chosen here.
    p.drawText(text, Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), _label);
}

// ---- IconOrb

namespace {

// Blur, spread and offset are fractions of the diameter, so the look holds at any size. At 100 the
// dark theme gives a glow of blur 42 and spread -16 plus a black shadow 7 lower with blur 16; the
// light theme gives a single tint of blur 30 and spread -16.
QList<paintkit::BoxShadow> orbShadows(Brightness brightness, const QColor& color, double d)
{
    if (brightness == Brightness::dark) {
        auto shadows = neonGlow(color, 0.42 * d, -0.16 * d);
        shadows.append(paintkit::BoxShadow{withOpacity(Qt::black, 0.5), QPointF(0, 0.07 * d), 0.16 * d, 0});
        return shadows;
    }
    return {paintkit::BoxShadow{withOpacity(color, 0.22), QPointF(0, 0), 0.3 * d, -0.16 * d}};
}

} // namespace

IconOrb::IconOrb(Icon icon, QColor color, double diameter, QWidget* parent)
    : QWidget(parent)
    , _icon(icon)
    , _color(std::move(color))
    , _diameter(diameter)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _shadow = new Overhang(this, Overhang::Layer::below, 0, [this](QPainter& p, const QRectF& r) {
        const QRectF circle(r.center() - QPointF(_diameter / 2, _diameter / 2), QSizeF(_diameter, _diameter));
        paintkit::drawShadows(
            p, circle, _diameter / 2, orbShadows(QuorvelTheme::of(this).brightness, _color, _diameter));
    });
    double extent = 0;
    // Measured once, with the dark shadows. The light one has the same spread, less blur and no
    // offset, so it needs no more room and a theme change can leave the extent alone.
    for (const auto& s : orbShadows(Brightness::dark, _color, _diameter))
        extent = std::max(extent, paintkit::shadowExtent(s));
    _shadow->setExtent(extent);
}

QSize IconOrb::sizeHint() const
{
    const int side = int(std::ceil(_diameter));
    return {side, side};
}

QColor IconOrb::iconColor() const
{
    if (QuorvelTheme::of(this).brightness == Brightness::dark)
        return lerpColor(_color, Qt::white, 0.28);
    return _color;
}

void IconOrb::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The shadow is painted by the overhang, not by paintEvent(), so it needs its own update.
        _shadow->update();
        update();
    }
    QWidget::changeEvent(event);
}

void IconOrb::paintEvent(QPaintEvent*)
{
    const bool dark = QuorvelTheme::of(this).brightness == Brightness::dark;
    const double d = _diameter;
    const QRectF circle(QPointF((width() - d) / 2, (height() - d) / 2), QSizeF(d, d));
    const QColor icon = iconColor();
    // Centre (-0.35, -0.42) in the circle's alignment space, radius 1.05 × the side.
    const QPointF centre(circle.center().x() - 0.35 * d / 2, circle.center().y() - 0.42 * d / 2);
    // For a circle 100 wide placed at 0, 0 the centre is (32.5, 29) and the radius 105. The
    // farthest point of the circle is about 77 away, so the colour of the last stop is approached
    // but not reached.
    QRadialGradient fill(centre, 1.05 * d);
    if (dark) {
        fill.setColorAt(0, withOpacity(icon, 0.34));
        fill.setColorAt(0.46, withOpacity(_color, 0.16));
        fill.setColorAt(1, withOpacity(Qt::black, 0.66));
    } else {
        fill.setColorAt(0, withOpacity(_color, 0.24));
        fill.setColorAt(1, withOpacity(_color, 0.08));
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double border = dark ? 1.5 : 1.4;
    p.setPen(QPen(withOpacity(_color, dark ? 0.9 : 0.5), border));
    p.setBrush(fill);
    // A pen straddles its path. Moving the path in by half the border keeps the outline within the
    // diameter.
    p.drawEllipse(circle.adjusted(border / 2, border / 2, -border / 2, -border / 2));
    const double s = iconSize();
    const QRectF box(circle.center() - QPointF(s / 2, s / 2), QSizeF(s, s));
    // An empty path means no custom glyph, so setting one brings the icon back.
    if (_glyph.isEmpty()) {
        paintIcon(p, _icon, box, icon);
        return;
    }
    p.translate(box.topLeft());
    // Scales the glyph from its 24 box to the icon size: 44 for a diameter of 100, a factor of
    // about 1.83. The move comes first, so its offset is not scaled.
    p.scale(s / 24, s / 24);
    p.fillPath(_glyph, icon);
}

void IconOrb::setGlyphPath(const QPainterPath& path)
{
    _glyph = path;
    update();
}
