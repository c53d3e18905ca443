/*
 * Builds the call glyphs as filled outlines on a 24-unit grid and paints them scaled into a box.
 * Lines and arcs are turned into outlines by roundStroke, so they can be united with or cut from
 * other shapes and filled with one brush. paintCallGlyph takes its outline from callGlyphPath,
 * which has buildGlyph make each one on first use and keeps it for later paints.
 */
#include "screens/calls/call_glyphs.h"

#include "widgets/chat_glyphs.h"
#include "widgets/paint_kit.h"

#include <QHash>
#include <QPainter>
#include <QTransform>

#include <algorithm>

namespace {

using paintkit::roundStroke;

QPainterPath segment(QPointF a, QPointF b)
{
    QPainterPath p;
    p.moveTo(a);
    p.lineTo(b);
    return p;
}

// The glyph with a diagonal slash through it (a gap cut on each side of the slash).
QPainterPath slashed(const QPainterPath& glyph)
{
    // The cut is 4.6 wide and the slash 2, which leaves 1.3 units clear on each side. The slash
    // has to be added after the cut, or the cut would remove it too.
    const QPainterPath slash = roundStroke(segment({3.5, 3.5}, {20.5, 20.5}), 2);
    const QPainterPath gap = roundStroke(segment({3.5, 3.5}, {20.5, 20.5}), 4.6);
    return glyph.subtracted(gap).united(slash);
}

// A small handset in the lower-left part of the box, for the history arrows.
QPainterPath smallPhone()
{
    // QTransform applies the last call first: points are scaled, then moved down by 6. The 24-unit
    // box thus ends up 18 units wide and high, from (0, 6) to (18, 24), its lower-left corner kept
    // in place.
    QTransform t;
    t.translate(0, 6);
    t.scale(0.75, 0.75);
    return t.map(chatGlyphPath(ChatGlyph::phone));
}

QPainterPath arrow(QPointF from, QPointF to)
{
    // A shaft from `from` to `to` with a head at `to`, built along +x and turned into place.
    const QLineF line(from, to);
    QPainterPath shaft = segment({0, 0}, {line.length(), 0});
    QPainterPath head;
    head.moveTo(line.length() - 4, -4);
    head.lineTo(line.length(), 0);
    head.lineTo(line.length() - 4, 4);
    QPainterPath both = roundStroke(shaft, 2).united(roundStroke(head, 2));
    QTransform t;
    t.translate(from.x(), from.y());
    // QLineF measures its angle counter-clockwise while rotate turns clockwise on a y-down
    // surface, hence the minus. From (11, 12) to (20, 3) the angle is 45, and the turn by -45
    // brings the tip to (20, 3).
    t.rotate(-line.angle());
    return t.map(both);
}

QPainterPath buildGlyph(CallGlyph glyph)
{
    switch (glyph) {
    case CallGlyph::phone:
        return chatGlyphPath(ChatGlyph::phone);
    case CallGlyph::endCall: {
        QTransform t;
        // Read from the bottom up: the handset's grid centre goes to the origin, turns by 135
        // degrees and lands on (12, 13), one unit below the middle.
        t.translate(12, 13);
        t.rotate(135);
        t.translate(-12, -12);
        return t.map(chatGlyphPath(ChatGlyph::phone));
    }
    case CallGlyph::mic:
        return chatGlyphPath(ChatGlyph::mic);
    case CallGlyph::micOff:
        return slashed(chatGlyphPath(ChatGlyph::mic));
    case CallGlyph::videocam:
        return chatGlyphPath(ChatGlyph::videocam);
    case CallGlyph::videocamOff:
        return slashed(chatGlyphPath(ChatGlyph::videocam));
    case CallGlyph::cameraSwitch: {
        QPainterPath body;
        body.addRoundedRect(QRectF(2.5, 6, 19, 14), 2.5, 2.5);
        body.addRect(QRectF(8.5, 4, 7, 3));
        QPainterPath arcs;
        // Each arc sweeps 150 degrees, leaving gaps of 30 between the two; arcMoveTo starts a new
        // subpath, so no line joins them. The arcs and the short tick are cut out of the body.
        arcs.arcMoveTo(QRectF(8, 9, 8, 8), 30);
        arcs.arcTo(QRectF(8, 9, 8, 8), 30, 150);
        arcs.arcMoveTo(QRectF(8, 9, 8, 8), 210);
        arcs.arcTo(QRectF(8, 9, 8, 8), 210, 150);
        return body.subtracted(
            roundStroke(arcs, 1.8).united(roundStroke(segment({15.4, 10.8}, {16.6, 12.6}), 1.8)));
    }
    case CallGlyph::volumeUp:
    case CallGlyph::volumeDown: {
        QPainterPath cone;
        cone.moveTo(3, 9);
        cone.lineTo(7, 9);
        cone.lineTo(12, 4.5);
        cone.lineTo(12, 19.5);
        cone.lineTo(7, 15);
        cone.lineTo(3, 15);
        cone.closeSubpath();
        QPainterPath waves;
        // Starting at -45 and sweeping 90 centres the wave on the side away from the cone. The
        // louder glyph adds a wider arc around it.
        waves.arcMoveTo(QRectF(9.5, 8, 8, 8), -45);
        waves.arcTo(QRectF(9.5, 8, 8, 8), -45, 90);
        if (glyph == CallGlyph::volumeUp) {
            waves.arcMoveTo(QRectF(7, 4.5, 15, 15), -50);
            waves.arcTo(QRectF(7, 4.5, 15, 15), -50, 100);
        }
        return cone.united(roundStroke(waves, 2));
    }
    case CallGlyph::callMissed: {
        QPainterPath bounce;
        bounce.moveTo(4, 5);
        bounce.lineTo(11, 12);
        bounce.lineTo(19, 4);
        QPainterPath head;
        head.moveTo(14, 4);
        head.lineTo(19, 4);
        head.lineTo(19, 9);
        return roundStroke(bounce, 2).united(roundStroke(head, 2)).united(smallPhone());
    }
    case CallGlyph::callReceived:
        return arrow({20, 3}, {11, 12}).united(smallPhone());
    case CallGlyph::callMade:
        return arrow({11, 12}, {20, 3}).united(smallPhone());
    case CallGlyph::swapCalls:
        return arrow({4, 8}, {20, 8}).united(arrow({20, 16}, {4, 16}));
    }
    return {};
}

} // namespace

// Keeps built outlines for the life of the program. The table has no lock, so calls must stay on
// one thread; the path is returned by value, so a later insert cannot disturb it.
QPainterPath callGlyphPath(CallGlyph glyph)
{
    static QHash<int, QPainterPath> built;
    auto it = built.constFind(int(glyph));
    if (it == built.cend())
        it = built.insert(int(glyph), buildGlyph(glyph));
    return *it;
}

// Scales by the shorter side and centres the grid, so the glyph keeps its proportions: a 48 by 24
// box gives scale 1 with 12 units free left and right. The painter's own pen, brush and hints are
// restored afterwards.
void paintCallGlyph(QPainter& painter, CallGlyph glyph, const QRectF& box, const QBrush& brush)
{
    const double s = std::min(box.width(), box.height()) / 24.0;
    QTransform t;
    t.translate(box.center().x(), box.center().y());
    t.scale(s, s);
    t.translate(-12, -12);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    painter.drawPath(t.map(callGlyphPath(glyph)));
    painter.restore();
}
