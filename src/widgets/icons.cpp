/*
 * Builds the icons as filled outlines on a 24 × 24 grid and paints them in one colour. paintIcon()
 * gets the shape from iconPath(), which draws it, passes the account icons on to accountIconPath()
 * or borrows a chat glyph, and then maps it onto the target box. Lines are turned into outlines by
 * roundStroke(), so that strokes and solid parts can be united and cut from each other and one
 * brush fills the result. Details inside a solid shape are cut out, not painted, so the background
 * shows through them.
 */
#include "widgets/icons.h"

#include "widgets/chat_glyphs.h"
#include "widgets/paint_kit.h"

#include <QPainter>
#include <QTransform>

namespace {

using paintkit::roundStroke;

QPainterPath disc(double cx, double cy, double r)
{
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

// Body and keyhole are shared and only the shackle differs. Closed, its right leg runs down to the
// body's top at 10.5; open, it ends near y = 7 and leaves a visible gap.
QPainterPath padlock(bool open)
{
    QPainterPath body;
    body.addRoundedRect(QRectF(5, 10.5, 14, 11), 2.2, 2.2);
    QPainterPath shackle;
    if (open) {
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7);
        // Starts at the left, 180°, and sweeps clockwise over the top to the right. A positive
        // sweep would go round underneath.
        shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
        shackle.lineTo(16, 6.2);
    } else {
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7.5);
        shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
        shackle.lineTo(16, 10.5);
    }
    QPainterPath shape = body.united(roundStroke(shackle, 2.2));
    QPainterPath keyhole = disc(12, 15, 1.6);
    keyhole.addRect(QRectF(11.35, 15, 1.3, 3.2));
    return shape.subtracted(keyhole.simplified());
}

// A head and shoulders centred on cx, 16.5 × scale from `top` to the base. With top 3 and scale
// 1.1 the base lies at 21.15 and runs from 3.75 to 20.25.
QPainterPath personShape(double cx, double top, double scale)
{
    QPainterPath p = disc(cx, top + 4 * scale, 3.6 * scale);
    QPainterPath body;
    const double w = 7.5 * scale;
    const double y = top + 9.2 * scale;
    body.moveTo(cx - w, top + 16.5 * scale);
    // Both control points lie at the same height, so the curve is symmetrical and rises three
    // quarters of the way to them. Its peak is about 11 × scale below `top`, clear of the head,
    // which ends at 7.6 × scale.
    body.cubicTo(cx - w, y, cx + w, y, cx + w, top + 16.5 * scale);
    body.closeSubpath();
    return p.united(body);
}

} // namespace

// The glyphs of the account screens (below).
QPainterPath accountIconPath(Icon icon);

// There is no default here, so a compiler with switch warnings on can point out an Icon without a
// case. accountIconPath() does have one: a value listed for it below but not handled there gives
// an empty path, and nothing is painted.
QPainterPath iconPath(Icon icon)
{
    switch (icon) {
    case Icon::checkCircle: {
        QPainterPath check;
        check.moveTo(7.4, 12.3);
        check.lineTo(10.6, 15.4);
        check.lineTo(16.8, 9);
        return disc(12, 12, 10).subtracted(roundStroke(check, 2.2));
    }
    case Icon::error: {
        QPainterPath mark;
        mark.addRoundedRect(QRectF(10.9, 6.2, 2.2, 7.6), 1.1, 1.1);
        mark.addEllipse(QPointF(12, 16.9), 1.3, 1.3);
        return disc(12, 12, 10).subtracted(mark.simplified());
    }
    case Icon::info: {
        // The error mark turned upside down about y = 12: the bar runs from 10.2 to 17.8 and the
        // dot sits above it at 7.1.
        QPainterPath mark;
        mark.addRoundedRect(QRectF(10.9, 10.2, 2.2, 7.6), 1.1, 1.1);
        mark.addEllipse(QPointF(12, 7.1), 1.3, 1.3);
        return disc(12, 12, 10).subtracted(mark.simplified());
    }
    case Icon::lock:
        return padlock(false);
    case Icon::lockOpen:
        return padlock(true);
    case Icon::group: {
        QPainterPath back = personShape(16.2, 3.5, 0.82);
        QPainterPath front = personShape(9, 4, 0.95);
        QPainterPath gap = personShape(9, 4, 0.95);
        // The front figure widened by half the pen, 1.1, all round. Cutting this from the back
        // figure leaves a clear strip between the two; in a single colour they would otherwise
        // merge into one blot.
        gap = roundStroke(gap, 2.2).united(gap);
        return back.subtracted(gap).united(front);
    }
    case Icon::person:
        return personShape(12, 3, 1.1);
    case Icon::arrowForward: {
        QPainterPath arrow;
        arrow.moveTo(4.5, 12);
        arrow.lineTo(19, 12);
        // A new subpath for the head, so that no line joins the shaft's end to the head's upper
        // tip.
        arrow.moveTo(13, 6);
        arrow.lineTo(19, 12);
        arrow.lineTo(13, 18);
        return roundStroke(arrow, 2.2);
    }
    case Icon::add: {
        QPainterPath plus;
        plus.moveTo(12, 5);
        plus.lineTo(12, 19);
        plus.moveTo(5, 12);
        plus.lineTo(19, 12);
        return roundStroke(plus, 2.2);
    }
    case Icon::shield: {
        // The same coordinates as shieldOutline() further down. Change both, or the plain shield
        // will no longer match the ones with a check mark.
        QPainterPath s;
        s.moveTo(12, 2.5);
        s.lineTo(19.5, 5.5);
        s.lineTo(19.5, 11);
        s.cubicTo(19.5, 16, 16.3, 19.8, 12, 21.5);
        s.cubicTo(7.7, 19.8, 4.5, 16, 4.5, 11);
        s.lineTo(4.5, 5.5);
        s.closeSubpath();
        return s;
    }
    case Icon::brokenImage: {
        // The frame is two open pieces with gaps on the left (12 to 15) and on the right (11 to
        // 14). The zigzag crosses from the lower piece's left end to its right end, as the torn
        // edge.
        QPainterPath frame;
        frame.moveTo(4, 12);
        frame.lineTo(4, 5);
        frame.lineTo(20, 5);
        frame.lineTo(20, 11);
        frame.moveTo(20, 14);
        frame.lineTo(20, 19);
        frame.lineTo(4, 19);
        frame.lineTo(4, 15);
        frame.moveTo(4, 15);
        frame.lineTo(8, 11);
        frame.lineTo(11, 14);
        frame.lineTo(15, 9.5);
        frame.lineTo(20, 14);
        return roundStroke(frame, 1.8);
    }
    case Icon::check:
    case Icon::cake:
    case Icon::eyeOff:
    case Icon::key:
    case Icon::gavel:
    case Icon::shieldCheck:
    case Icon::shieldCheckOutline:
    case Icon::hub:
    case Icon::devices:
    case Icon::checkCircleOutline:
    case Icon::qrCode:
    case Icon::restore:
    case Icon::errorOutline:
    case Icon::fingerprint:
    case Icon::chatBubble:
    case Icon::grid:
        return accountIconPath(icon);
    case Icon::search:
        // paintIcon() scales this path like any other, by side / 24, so a borrowed glyph is
        // treated as drawn on the same grid.
        return chatGlyphPath(ChatGlyph::search);
    case Icon::edit:
        return chatGlyphPath(ChatGlyph::edit);
    case Icon::document:
        return chatGlyphPath(ChatGlyph::file);
    case Icon::mic:
        return chatGlyphPath(ChatGlyph::mic);
    case Icon::sun: {
        QPainterPath rays;
        for (int i = 0; i < 8; ++i) {
            // Points are turned about the origin first and then moved to the centre, since the
            // last call on a QTransform acts first. For i = 2 the inner end (0, -7.2) becomes
            // (7.2, 0) and lands at (19.2, 12), to the right of the disc.
            const QTransform turn = QTransform().translate(12, 12).rotate(45.0 * i);
            QPainterPath ray;
            ray.moveTo(turn.map(QPointF(0, -7.2)));
            ray.lineTo(turn.map(QPointF(0, -9.6)));
            rays.addPath(roundStroke(ray, 1.9));
        }
        return disc(12, 12, 4.6).united(rays.simplified());
    }
    case Icon::moon:
        // The second disc lies up and to the right and reaches past the first one's edge, so the
        // cut is open there and leaves a crescent at the lower left.
        return disc(12, 12, 9).subtracted(disc(16.5, 8, 7.2));
    case Icon::photoLibrary: {
        // A back frame's corner, the picture's frame, a mountain and a sun.
        QPainterPath frame;
        frame.addRoundedRect(QRectF(6, 2, 16, 16), 2.2, 2.2);
        QPainterPath inner;
        inner.addRect(QRectF(7.8, 3.8, 12.4, 12.4));
        QPainterPath back;
        back.addRect(QRectF(2, 6, 2, 16));
        back.addRect(QRectF(2, 20, 16, 2));
        QPainterPath mountain;
        mountain.moveTo(8.5, 15.2);
        mountain.lineTo(12, 10.5);
        mountain.lineTo(14.5, 13.4);
        mountain.lineTo(16.2, 11.6);
        mountain.lineTo(19.5, 15.2);
        mountain.closeSubpath();
        QPainterPath sun;
        sun.addEllipse(QPointF(16.6, 7.2), 1.5, 1.5);
        // Cutting the inner square leaves a border 1.8 thick. The mountain and the sun lie inside
        // that square, so they are added after the cut; before it they would be removed.
        return frame.subtracted(inner).united(back).united(mountain).united(sun);
    }
    }
    return {};
}

namespace {

QPainterPath shieldOutline()
{
    QPainterPath s;
    s.moveTo(12, 2.5);
    s.lineTo(19.5, 5.5);
    s.lineTo(19.5, 11);
    s.cubicTo(19.5, 16, 16.3, 19.8, 12, 21.5);
    s.cubicTo(7.7, 19.8, 4.5, 16, 4.5, 11);
    s.lineTo(4.5, 5.5);
    s.closeSubpath();
    return s;
}

// The three corners are offsets from `at` and grow with `scale`, while the stroke width is given
// as is. Scale 1.25 at (12, 12) gives (6.25, 12.25), (10.25, 16.125) and (18.25, 8.125).
QPainterPath checkStroke(double scale, QPointF at, double width)
{
    QPainterPath check;
    check.moveTo(at + QPointF(-4.6, 0.2) * scale);
    check.lineTo(at + QPointF(-1.4, 3.3) * scale);
    check.lineTo(at + QPointF(5, -3.1) * scale);
    return roundStroke(check, width);
}

// The radius is that of the stroke's middle line: 9.2 with width 1.9 covers 8.25 to 10.15.
QPainterPath ring(double cx, double cy, double r, double width)
{
    QPainterPath circle;
    circle.addEllipse(QPointF(cx, cy), r, r);
    return roundStroke(circle, width);
}

QPainterPath arc(const QRectF& box, double start, double sweep, double width)
{
    QPainterPath p;
    // Angles are in degrees from three o'clock, anticlockwise when positive. Without this move
    // arcTo() would first draw a line from the origin to the start of the arc.
    p.arcMoveTo(box, start);
    p.arcTo(box, start, sweep);
    return roundStroke(p, width);
}

} // namespace

QPainterPath accountIconPath(Icon icon)
{
    switch (icon) {
    case Icon::check:
        return checkStroke(1.25, QPointF(12, 12), 2.4);
    case Icon::cake: {
        QPainterPath body;
        body.addRoundedRect(QRectF(4.5, 11.5, 15, 9), 2, 2);
        QPainterPath icing;
        // The wavy line starts and ends on the cake's side edges, 4.5 and 19.5, so its strokes
        // join the outline.
        icing.moveTo(4.5, 15);
        icing.cubicTo(7, 17, 9.5, 13, 12, 15);
        icing.cubicTo(14.5, 17, 17, 13, 19.5, 15);
        QPainterPath candle;
        candle.addRoundedRect(QRectF(11.1, 6.8, 1.8, 4.7), 0.6, 0.6);
        QPainterPath flame;
        flame.moveTo(12, 2.3);
        flame.cubicTo(13.6, 4, 13.3, 5.6, 12, 5.6);
        flame.cubicTo(10.7, 5.6, 10.4, 4, 12, 2.3);
        return roundStroke(body, 1.8).united(roundStroke(icing, 1.6)).united(candle).united(flame);
    }
    case Icon::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2.5, 12);
        eye.cubicTo(6, 5.5, 18, 5.5, 21.5, 12);
        eye.cubicTo(18, 18.5, 6, 18.5, 2.5, 12);
        QPainterPath shape = roundStroke(eye, 1.8).united(disc(12, 12, 3.2));
        QPainterPath slash;
        slash.moveTo(4, 3.5);
        slash.lineTo(20, 20.5);
        // The order matters: a wide slash is cut away first and the thin one is then laid in the
        // middle of the cut. This leaves (4.6 - 1.9) / 2 = 1.35 clear on each side, which keeps
        // the slash apart from the eye.
        return shape.subtracted(roundStroke(slash, 4.6)).united(roundStroke(slash, 1.9));
    }
    case Icon::key: {
        QPainterPath shaft;
        // The shaft starts at 11, within the ring's stroke around 10.9, so the two parts join. The
        // two teeth differ in length.
        shaft.moveTo(11, 12);
        shaft.lineTo(21, 12);
        shaft.moveTo(17.5, 12);
        shaft.lineTo(17.5, 15.5);
        shaft.moveTo(20.5, 12);
        shaft.lineTo(20.5, 14.5);
        return ring(7, 12, 3.9, 2.2).united(roundStroke(shaft, 2.2));
    }
    case Icon::gavel: {
        QTransform turn;
        // The head is drawn around the origin, so it turns about its own middle before it is moved
        // to (10, 8.5).
        turn.translate(10, 8.5);
        turn.rotate(45);
        QPainterPath head;
        head.addRoundedRect(QRectF(-6, -2.6, 12, 5.2), 1.2, 1.2);
        QPainterPath handle;
        handle.moveTo(11.5, 11.5);
        handle.lineTo(20, 20);
        QPainterPath base;
        base.addRoundedRect(QRectF(2.5, 19, 10, 2.4), 1, 1);
        return turn.map(head).united(roundStroke(handle, 2.4)).united(base);
    }
    case Icon::shieldCheck:
        // Here the check is a hole in a solid shield; in the outline variant below it is a stroke
        // added inside an empty one.
        return shieldOutline().subtracted(checkStroke(0.9, QPointF(12, 11.5), 2.2));
    case Icon::shieldCheckOutline:
        return roundStroke(shieldOutline(), 1.8).united(checkStroke(0.8, QPointF(12, 11.5), 1.9));
    case Icon::hub: {
        QPainterPath spokes;
        const QPointF centre(12, 12.5);
        const QPointF nodes[] = {{12, 3.8}, {4.4, 17.5}, {19.6, 17.5}};
        QPainterPath shape = disc(centre.x(), centre.y(), 3);
        for (const QPointF& node : nodes) {
            // Each spoke runs from centre to centre, and its ends vanish into the discs when the
            // parts are united.
            spokes.moveTo(centre);
            spokes.lineTo(node);
            shape = shape.united(disc(node.x(), node.y(), 2.3));
        }
        return shape.united(roundStroke(spokes, 1.6));
    }
    case Icon::devices: {
        QPainterPath screen;
        screen.addRoundedRect(QRectF(2.5, 4.5, 14, 10), 1.4, 1.4);
        QPainterPath stand;
        stand.moveTo(6, 18.5);
        stand.lineTo(12, 18.5);
        stand.moveTo(9, 14.5);
        stand.lineTo(9, 18.5);
        QPainterPath phone;
        phone.addRoundedRect(QRectF(15, 8.5, 7, 12.5), 1.6, 1.6);
        QPainterPath gap;
        // The phone's outline grown by 1.4 on each side: 15 - 13.6 at the left, and 7 + 2.8 = 9.8
        // in width. It is cut from the monitor and its stand before the phone is added, so the
        // devices stay apart where they overlap.
        gap.addRoundedRect(QRectF(13.6, 7.1, 9.8, 15.3), 2.4, 2.4);
        QPainterPath monitor = roundStroke(screen, 1.8).united(roundStroke(stand, 1.8)).subtracted(gap);
        QPainterPath glass;
        glass.addRoundedRect(QRectF(16.5, 10.5, 4, 8), 0.6, 0.6);
        return monitor.united(phone.subtracted(glass));
    }
    case Icon::checkCircleOutline:
        return ring(12, 12, 9.2, 1.9).united(checkStroke(0.85, QPointF(12, 12), 2));
    case Icon::qrCode: {
        QPainterPath shape;
        const QPointF corners[] = {{3, 3}, {14, 3}, {3, 14}};
        for (const QPointF& corner : corners) {
            QPainterPath finder;
            finder.addRect(QRectF(corner, QSizeF(7, 7)));
            QPainterPath hole;
            // With a 7 square, the hole leaves a border 1.6 thick, and the eye of 1.8 sits in its
            // middle with 1 clear all round.
            hole.addRect(QRectF(corner + QPointF(1.6, 1.6), QSizeF(3.8, 3.8)));
            QPainterPath eye;
            eye.addRect(QRectF(corner + QPointF(2.6, 2.6), QSizeF(1.8, 1.8)));
            shape = shape.united(finder.subtracted(hole)).united(eye);
        }
        // The lower right corner has no finder square; these loose blocks fill it.
        const QRectF modules[] = {{14, 14, 3, 3}, {18, 18, 3, 3}, {14, 19, 2.5, 2}, {19, 14, 2, 2.5}};
        for (const QRectF& module : modules) {
            QPainterPath m;
            m.addRect(module);
            shape = shape.united(m);
        }
        return shape;
    }
    case Icon::restore: {
        // Runs clockwise from 200°, just below nine o'clock, over the top and on to six o'clock.
        // The arrowhead is placed at the starting end, near (4.5, 14.9), and points down, so the
        // arrow reads as turning back.
        QPainterPath arrow = arc(QRectF(4, 3.5, 17, 17), 200, -290, 2);
        QPainterPath head;
        head.moveTo(1.8, 10.2);
        head.lineTo(4.6, 14.2);
        head.lineTo(8, 10.6);
        head.closeSubpath();
        QPainterPath hands;
        hands.moveTo(12.5, 8);
        hands.lineTo(12.5, 12.5);
        hands.lineTo(15.5, 14.3);
        return arrow.united(head).united(roundStroke(hands, 1.8));
    }
    case Icon::errorOutline: {
        QPainterPath mark;
        mark.addRoundedRect(QRectF(11.05, 6.6, 1.9, 7), 0.95, 0.95);
        mark.addEllipse(QPointF(12, 16.8), 1.2, 1.2);
        return ring(12, 12, 9.2, 1.9).united(mark.simplified());
    }
    case Icon::fingerprint: {
        QPainterPath shape;
        const double radii[] = {2.6, 5.2, 7.8};
        // The radii are 2.6 apart and the strokes 1.7 wide, which leaves 0.9 between ridges. Each
        // arc starts 20° below the horizontal on the left and ends 20° below it on the right.
        for (double r : radii)
            shape = shape.united(arc(QRectF(12 - r, 13 - r, 2 * r, 2 * r), 200, -220, 1.7));
        QPainterPath core;
        core.moveTo(12, 12);
        core.lineTo(12, 20);
        shape = shape.united(roundStroke(core, 1.7));
        // The outermost ridge has the same centre (12, 13) and a radius of 10.5, but spans just
        // 120° across the top.
        return shape.united(arc(QRectF(1.5, 2.5, 21, 21), 150, -120, 1.7));
    }
    case Icon::chatBubble: {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 3.5, 18, 13.5), 3.5, 3.5);
        QPainterPath tail;
        // The tail starts at 16, one unit above the bubble's lower edge at 17, so the union has no
        // seam.
        tail.moveTo(7, 16);
        tail.lineTo(7, 21);
        tail.lineTo(12.5, 16);
        tail.closeSubpath();
        return bubble.united(tail);
    }
    case Icon::grid: {
        QPainterPath squares;
        // Squares of 7.5 with 2 between them: 3.5 to 11 and 13 to 20.5, in both directions.
        squares.addRoundedRect(QRectF(3.5, 3.5, 7.5, 7.5), 1.6, 1.6);
        squares.addRoundedRect(QRectF(13, 3.5, 7.5, 7.5), 1.6, 1.6);
        squares.addRoundedRect(QRectF(3.5, 13, 7.5, 7.5), 1.6, 1.6);
        squares.addRoundedRect(QRectF(13, 13, 7.5, 7.5), 1.6, 1.6);
        return squares;
    }
    default:
        return {};
    }
}

// Only the arrow has a meaning that depends on the reading direction. An icon added here is
// mirrored by paintIcon() for right-to-left callers.
bool iconFollowsDirection(Icon icon)
{
    return icon == Icon::arrowForward;
}

void paintIcon(
    QPainter& painter, Icon icon, const QRectF& box, const QColor& color, Qt::LayoutDirection direction)
{
    // The shorter side sets the scale and the icon is centred along the longer one, so it is not
    // stretched. A 40 × 24 box at the origin gives scale 1 and an offset of 8 from the left.
    const double side = std::min(box.width(), box.height());
    QTransform t;
    t.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    t.scale(side / 24.0, side / 24.0);
    if (direction == Qt::RightToLeft && iconFollowsDirection(icon)) {
        // Mirrors within the 24 grid, before scaling to the box: x becomes 24 - x, so the arrow's
        // tip moves from 19 to 5.
        t.translate(24, 0);
        t.scale(-1, 1);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The path is mapped instead of the painter, so a transform the caller has set still applies
    // on top.
    painter.drawPath(t.map(iconPath(icon)));
    painter.restore();
}
