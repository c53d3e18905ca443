/*
 * Paints a rounded, translucent card around a child widget. The fill and the ring are drawn in the
 * card's own paintEvent(), the shadows by an Overhang laid below it whose callback asks shadows()
 * at each paint. Colours are read from the theme while painting; the overhang's extent is the one
 * derived value that is stored, so whatever can change the shadows goes through refresh(), while
 * setOpaque() needs just a repaint.
 */
#include "widgets/glass.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "theme/quorvel_theme.h"
#include "widgets/overhang.h"
#include "widgets/rounded_clip.h"

QList<paintkit::BoxShadow> neonGlow(const QColor& color, double blur, double spread)
{
    return {paintkit::BoxShadow{withOpacity(color, 0.42), QPointF(0, 0), blur, spread}};
}

namespace {

// The shadows share one overhang, so the widest decides. An empty list gives 0, as for a dark card
// without glow.
double extentOf(const QList<paintkit::BoxShadow>& shadows)
{
    double e = 0;
    for (const auto& s : shadows)
        e = std::max(e, paintkit::shadowExtent(s));
    return e;
}

} // namespace

GlassCard::GlassCard(
    QWidget* child, QMargins padding, double radius, std::optional<QColor> accent, bool glow, QWidget* parent)
    : QWidget(parent)
    , _child(child)
    , _radius(radius)
    , _accent(accent)
    , _glow(glow)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Margins are whole pixels, so the 1.25 ring is rounded up to 2: a padding of 16 becomes 18
    // and the child stays off the ring.
    const int ring = int(std::ceil(kRingWidth));
    layout->addWidget(new RoundedClip(child, padding + QMargins(ring, ring, ring, ring), radius, kRingWidth));
    _shadow = new Overhang(this, Overhang::Layer::below, 0, [this](QPainter& p, const QRectF& r) {
        paintkit::drawShadows(p, r, _radius + kRingWidth, shadows());
    });
    // Needs _shadow to exist, so it comes last.
    refresh();
}

void GlassCard::setAccent(std::optional<QColor> accent)
{
    _accent = accent;
    refresh();
}

void GlassCard::setGlow(bool glow)
{
    _glow = glow;
    refresh();
}

void GlassCard::setOpaque(bool opaque)
{
    _opaque = opaque;
    update();
}

// In the dark theme a card without glow casts nothing. In the light theme there is a shadow either
// way, glow merely makes it deeper, and the accent has no say.
QList<paintkit::BoxShadow> GlassCard::shadows() const
{
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    if (theme.brightness == Brightness::dark) {
        if (!_glow)
            return {};
        return neonGlow(_accent.value_or(QColor(0xFF1976F3)), 26, -10);
    }
    const QColor tint = theme.tokens.shadowTint;
    return _glow ? QList{paintkit::BoxShadow{tint, QPointF(0, 9), 24, 0}}
                 : QList{paintkit::BoxShadow{tint, QPointF(0, 6), 14, 0}};
}

QBrush GlassCard::ringBrush() const
{
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    const bool dark = theme.brightness == Brightness::dark;
    if (_accent)
        return withOpacity(*_accent, dark ? 0.55 : 0.5);
    if (!dark)
        return theme.tokens.hairline;
    const QRectF r = rect();
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0.0, QColor(0xFF00E5A0));
    g.setColorAt(0.5, QColor(0xFF1976F3));
    g.setColorAt(1.0, QColor(0xFFB62BFF));
    return g;
}

void GlassCard::refresh()
{
    _shadow->setExtent(extentOf(shadows()));
    _shadow->update();
    update();
}

void GlassCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}

void GlassCard::paintEvent(QPaintEvent*)
{
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    const bool dark = theme.brightness == Brightness::dark;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = rect();
    // The fill stops where the ring begins. Its radius is smaller by the ring's width, so a radius
    // of 20 pairs with 21.25 outside and both curves share a centre.
    const QRectF inner = outer.adjusted(kRingWidth, kRingWidth, -kRingWidth, -kRingWidth);
    p.setPen(Qt::NoPen);
    const QColor fill = withOpacity(theme.tokens.card, dark ? 0.86 : 0.94);
    p.setBrush(_opaque ? blendOver(fill, theme.tokens.bg) : fill);
    p.drawPath(paintkit::roundedRect(inner, _radius));
    paintkit::fillRing(p, outer, _radius + kRingWidth, kRingWidth, ringBrush());
}
