/*
 * Draws small vector glyphs, picks fonts for technical text and paints three light widgets. Glyph
 * outlines are assembled from painter paths; GlyphView builds its outline once at construction and
 * scales it on each paint. ArcSpinner's timer runs only between show and hide, advancing an angle
 * that the next paint reads. ToggleSwitch paints from the checked, enabled and focus state its
 * button base holds.
 */
#include "screens/devices/device_parts.h"

#include "core/clock.h"
#include "theme/quorvel_theme.h"
#include "widgets/paint_kit.h"

#include <QFontDatabase>
#include <QPainter>

namespace deviceparts {

namespace {

using paintkit::roundStroke;

QPainterPath roundedRect(QRectF r, double radius)
{
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

} // namespace

// Cut-outs are real holes made with subtracted(), so one flat fill lets the background show
// through them.
QPainterPath glyphPath(Glyph glyph)
{
    QPainterPath p;
    switch (glyph) {
    case Glyph::flash:
        p.moveTo(13, 2);
        p.lineTo(5, 14);
        p.lineTo(11, 14);
        p.lineTo(10, 22);
        p.lineTo(19, 9);
        p.lineTo(13, 9);
        p.closeSubpath();
        return p;
    case Glyph::flipCamera: {
        QPainterPath body = roundedRect(QRectF(2, 6, 20, 14), 3);
        QPainterPath lens;
        lens.addEllipse(QPointF(12, 13), 4.5, 4.5);
        QPainterPath top = roundedRect(QRectF(8, 3.5, 8, 4), 1.5);
        QPainterPath inner;
        inner.addEllipse(QPointF(12, 13), 2.2, 2.2);
        // The lens hole is cut before the inner dot is added, or the cut would remove the dot too.
        // Radii 4.5 and 2.2 leave a clear ring 2.3 units wide.
        return body.united(top).subtracted(lens).united(inner);
    }
    case Glyph::noCamera: {
        QPainterPath body = roundedRect(QRectF(2, 7, 14, 11), 2.5);
        QPainterPath side;
        side.moveTo(17, 10.5);
        side.lineTo(22, 7.5);
        side.lineTo(22, 17.5);
        side.lineTo(17, 14.5);
        side.closeSubpath();
        QPainterPath slash;
        slash.moveTo(3, 3);
        slash.lineTo(21, 21);
        // The wide slash is cut out first and the narrow one laid into the gap, leaving (4 - 2) /
        // 2 = 1 clear unit on each side, so the slash stays readable in a single colour.
        return body.united(side).subtracted(roundStroke(slash, 4)).united(roundStroke(slash, 2));
    }
    case Glyph::smartphone: {
        QPainterPath body = roundedRect(QRectF(6, 1.5, 12, 21), 2.5);
        // The screen opening sits high: the frame is 2.5 units at the top and 4 at the bottom.
        return body.subtracted(roundedRect(QRectF(7.8, 4, 8.4, 14.5), 0.8));
    }
    case Glyph::desktop: {
        // A monitor on its stand.
        QPainterPath screen = roundedRect(QRectF(1.5, 3, 21, 14), 2);
        screen = screen.subtracted(roundedRect(QRectF(3.3, 4.8, 17.4, 10.4), 0.8));
        screen.addRect(QRectF(10.5, 17, 3, 2.5));
        screen.addPath(roundedRect(QRectF(7, 19.5, 10, 2), 1));
        // The neck spans y 17 to 19.5, touching both the screen frame and the foot; simplified()
        // merges the pieces into one outline.
        return screen.simplified();
    }
    case Glyph::otherDevice: {
        QPainterPath tablet = roundedRect(QRectF(2, 4, 15, 16), 2);
        tablet = tablet.subtracted(roundedRect(QRectF(3.8, 6, 11.4, 12), 0.8));
        QPainterPath phone = roundedRect(QRectF(16, 9, 6.5, 11), 1.5);
        // The phone starts at x = 16 and the tablet ends at 17, so they overlap by one unit and
        // fuse into one silhouette.
        return tablet.united(phone);
    }
    case Glyph::linkOff: {
        QPainterPath left = roundedRect(QRectF(1.5, 8.5, 9, 7), 3.5);
        // Stroking the pill's outline turns the solid shape into a hollow chain link.
        left = roundStroke(left, 2.2);
        QPainterPath right = roundStroke(roundedRect(QRectF(13.5, 8.5, 9, 7), 3.5), 2.2);
        QPainterPath slash;
        slash.moveTo(4, 3);
        slash.lineTo(20, 21);
        return left.united(right).subtracted(roundStroke(slash, 4)).united(roundStroke(slash, 2));
    }
    case Glyph::hourglass: {
        p.moveTo(6, 2);
        p.lineTo(18, 2);
        p.lineTo(18, 6);
        p.lineTo(14, 12);
        p.lineTo(18, 18);
        p.lineTo(18, 22);
        p.lineTo(6, 22);
        p.lineTo(6, 18);
        p.lineTo(10, 12);
        p.lineTo(6, 6);
        p.closeSubpath();
        QPainterPath hollow;
        hollow.moveTo(8, 4);
        hollow.lineTo(16, 4);
        hollow.lineTo(16, 5.5);
        hollow.lineTo(12, 10.5);
        hollow.lineTo(8, 5.5);
        hollow.closeSubpath();
        // Only the upper bulb is hollowed, from y 4 to 10.5; the lower one stays solid.
        return p.subtracted(hollow);
    }
    case Glyph::block: {
        QPainterPath ring;
        ring.addEllipse(QPointF(12, 12), 10, 10);
        QPainterPath inner;
        inner.addEllipse(QPointF(12, 12), 7.8, 7.8);
        QPainterPath bar;
        bar.moveTo(5.5, 5.5);
        bar.lineTo(18.5, 18.5);
        // The bar matches the ring's thickness, 10 - 7.8 = 2.2, and its ends lie about 9.2 units
        // from the centre, inside the ring, so the two join without a gap.
        return ring.subtracted(inner).united(roundStroke(bar, 2.2));
    }
    case Glyph::phone:
        p.moveTo(6.6, 10.8);
        p.cubicTo(8, 13.6, 10.4, 16, 13.2, 17.4);
        p.lineTo(15.4, 15.2);
        p.cubicTo(15.7, 14.9, 16.1, 14.8, 16.4, 14.9);
        p.cubicTo(17.5, 15.3, 18.7, 15.5, 20, 15.5);
        p.cubicTo(20.6, 15.5, 21, 15.9, 21, 16.5);
        p.lineTo(21, 20);
        p.cubicTo(21, 20.6, 20.6, 21, 20, 21);
        p.cubicTo(10.6, 21, 3, 13.4, 3, 4);
        p.cubicTo(3, 3.4, 3.4, 3, 4, 3);
        p.lineTo(7.5, 3);
        p.cubicTo(8.1, 3, 8.5, 3.4, 8.5, 4);
        p.cubicTo(8.5, 5.3, 8.7, 6.5, 9.1, 7.6);
        p.cubicTo(9.2, 7.9, 9.1, 8.3, 8.9, 8.6);
        p.closeSubpath();
        return p;
    case Glyph::videocam: {
        QPainterPath body = roundedRect(QRectF(2, 6, 14, 12), 2);
        QPainterPath side;
        side.moveTo(17, 10.5);
        side.lineTo(22, 6.5);
        side.lineTo(22, 17.5);
        side.lineTo(17, 13.5);
        side.closeSubpath();
        return body.united(side);
    }
    }
    // Reached only by a value outside the enumerators; the empty path then paints nothing.
    return p;
}

QFont monoFont(double pixelSize, int weight, double letterSpacing)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Pixel sizes are whole numbers in QFont, so 12.5 becomes 13.
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(weight));
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

QFont idLineFont(const QString& text, double pixelSize)
{
    // One strong right-to-left letter, Hebrew as well as Arabic, switches the whole line; empty
    // text stays monospace.
    for (const QChar c : text) {
        if (c.direction() == QChar::DirAL || c.direction() == QChar::DirR)
            return quorvelFont(pixelSize);
    }
    return monoFont(pixelSize);
}

} // namespace deviceparts

// ---- ArcSpinner

ArcSpinner::ArcSpinner(QColor color, int diameter, double stroke, QWidget* parent)
    : QWidget(parent)
    , _color(std::move(color))
    , _stroke(stroke)
    , _timer(std::make_unique<Timer>())
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Defined here because the header only forward-declares Timer, and unique_ptr needs the complete
// type to delete it.
ArcSpinner::~ArcSpinner() = default;

void ArcSpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each tick turns the arc 18 degrees, so 20 ticks make a full turn and 342 wraps to 0. The
    // angle survives hiding, and the arc resumes where it stopped.
    _timer->startRepeating(50, [this] {
        _angle = (_angle + 18) % 360;
        update();
    });
}

void ArcSpinner::hideEvent(QHideEvent* event)
{
    // Without this a hidden spinner would keep ticking and asking for repaints.
    _timer->stop();
    QWidget::hideEvent(event);
}

void ArcSpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_color, _stroke, Qt::SolidLine, Qt::RoundCap));
    // Half the pen width plus half a pixel keeps the stroke inside the widget: a 2.5 stroke gives
    // 1.75.
    const double inset = _stroke / 2 + 0.5;
    // drawArc counts in sixteenths of a degree, counter-clockwise when positive; the negated start
    // makes the arc turn clockwise. It spans 270 degrees, leaving a quarter open.
    p.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -_angle * 16, 270 * 16);
}

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent)
    : QAbstractButton(parent)
{
    // The base class flips the checked state on a click; painting only reads it.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const QColor thumbOn(0xFF1976F3u);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.38);
    // The track's fixed top of 6 centres it at y = 14, which matches the thumb only at the hinted
    // height of 28.
    const QRectF track(2, 6, width() - 4, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? withOpacity(thumbOn, 0.5) : withOpacity(tokens.textMuted, 0.35));
    p.drawRoundedRect(track, 8, 8);
    const double d = 22;
    // At the hinted width of 46 the thumb sits at x = 1 when off and 46 - 22 - 1 = 23 when on.
    const double x = isChecked() ? width() - d - 1 : 1;
    p.setBrush(isChecked() ? thumbOn : QColor(0xFFF2F3F7u));
    p.setPen(QPen(withOpacity(Qt::black, 0.15), 1));
    p.drawEllipse(QRectF(x, (height() - d) / 2, d, d));
    if (hasFocus()) {
        // The thumb's brush is still set, and would fill the focus ring over the whole switch.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(tokens.cyan, 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 13, 13);
    }
}

// ---- GlyphView

GlyphView::GlyphView(deviceparts::Glyph glyph, QColor color, int size, QWidget* parent)
    : QWidget(parent)
    , _path(deviceparts::glyphPath(glyph))
    , _color(std::move(color))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit glyph box onto the widget, so a size of 48 doubles every coordinate.
    p.scale(width() / 24.0, height() / 24.0);
    p.fillPath(_path, _color);
}
