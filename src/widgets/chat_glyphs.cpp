/*
 * Draws the conversation glyphs as filled paths in a 24-unit square and paints them into a given
 * box. The small helpers make discs, lines and closed shapes; buildGlyph joins them with united()
 * and cuts holes with subtracted(), so a finished glyph is a single path that one brush can fill.
 * chatGlyphPath keeps each built path under its enumerator, and paintChatGlyph maps that path from
 * the 24-unit square to the target box. Coordinates follow Qt's axes: y grows downwards and (12,
 * 12) is the centre.
 */
#include "widgets/chat_glyphs.h"

#include "widgets/paint_kit.h"

#include <QHash>
#include <QPainter>
#include <QTransform>

#include <cmath>

namespace {

using paintkit::roundStroke;

// Subtracting a smaller disc with the same centre leaves a ring as thick as the difference of the
// radii: 8.5 and 6.7 in clockFace give 1.8.
QPainterPath disc(double cx, double cy, double r)
{
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

// Gives an open path, meant for roundStroke; an empty list gives an empty path. The first point
// has to be a moveTo, because a lineTo on an empty path would draw a line from (0, 0).
QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath p;
    bool first = true;
    for (const QPointF& point : points) {
        if (first)
            p.moveTo(point);
        else
            p.lineTo(point);
        first = false;
    }
    return p;
}

// closeSubpath draws the last side back to the first point, so callers list each corner once.
QPainterPath polygon(std::initializer_list<QPointF> points)
{
    QPainterPath p = polyline(points);
    p.closeSubpath();
    return p;
}

QPainterPath clockFace(bool filled)
{
    QPainterPath hands = roundStroke(polyline({{12, 8}, {12, 13}, {15, 15}}), 1.9);
    QPainterPath top;
    top.addRoundedRect(QRectF(9.5, 1.8, 5, 2), 1, 1);
    if (filled)
        return disc(12, 13, 8.5).subtracted(hands).united(top);
    QPainterPath ring = disc(12, 13, 8.5).subtracted(disc(12, 13, 6.7));
    return ring.united(hands).united(top);
}

} // namespace

namespace {

// Works out one glyph from scratch; chatGlyphPath calls it once for an enumerator and keeps the
// result. Overlapping parts are merged with united(), since two overlapping subpaths in one path
// would cancel out under the default odd-even fill. The order of cuts and unions matters wherever
// a part is put back into an area that was cut away.
QPainterPath buildGlyph(ChatGlyph glyph)
{
    switch (glyph) {
    case ChatGlyph::phone: {
        // Each cubicTo takes two control points and then the end point, so the last pair of
        // numbers shows where the outline goes next.
        QPainterPath p;
        p.moveTo(6.6, 2.8);
        p.cubicTo(7.6, 2.4, 8.6, 2.9, 9, 3.9);
        p.lineTo(10.2, 7);
        p.cubicTo(10.5, 7.8, 10.2, 8.7, 9.5, 9.2);
        p.lineTo(8.4, 10);
        p.cubicTo(9.5, 12.2, 11.8, 14.5, 14, 15.6);
        p.lineTo(14.8, 14.5);
        p.cubicTo(15.3, 13.8, 16.2, 13.5, 17, 13.8);
        p.lineTo(20.1, 15);
        p.cubicTo(21.1, 15.4, 21.6, 16.4, 21.2, 17.4);
        p.lineTo(20.4, 19.6);
        p.cubicTo(19.9, 20.8, 18.6, 21.4, 17.3, 21.1);
        p.cubicTo(10.2, 19.6, 4.4, 13.8, 2.9, 6.7);
        p.cubicTo(2.6, 5.4, 3.2, 4.1, 4.4, 3.6);
        p.closeSubpath();
        return p;
    }
    case ChatGlyph::videocam: {
        QPainterPath p;
        p.addRoundedRect(QRectF(2.5, 6, 13, 12), 2.2, 2.2);
        // The body ends at x 15.5 and the lens starts at 16.5, so the union keeps them as two
        // shapes, one unit apart.
        return p.united(polygon({{16.5, 10.5}, {21.5, 7}, {21.5, 17}, {16.5, 13.5}}));
    }
    case ChatGlyph::photo: {
        QPainterPath frame;
        frame.addRoundedRect(QRectF(3, 4.5, 18, 15), 2.4, 2.4);
        QPainterPath inner;
        inner.addRect(QRectF(4.9, 6.4, 14.2, 11.2));
        QPainterPath mountain;
        mountain.moveTo(6, 17);
        mountain.lineTo(10.5, 11);
        mountain.lineTo(13.5, 14.5);
        mountain.lineTo(15.5, 12.5);
        mountain.lineTo(18.5, 17);
        mountain.closeSubpath();
        // The hole is cut first and the picture is added afterwards; the other way round the cut
        // would remove the mountain and the sun too. The hole ends at y 17.6 and the mountain at
        // 17, so the mountain stands 0.6 clear of the frame.
        return frame.subtracted(inner).united(mountain).united(disc(15.6, 9.4, 1.6));
    }
    case ChatGlyph::moreVert:
        // The centres are 6.5 apart and each dot is 4 across, which leaves 2.5 between neighbours.
        return disc(12, 5.5, 2).united(disc(12, 12, 2)).united(disc(12, 18.5, 2));
    case ChatGlyph::arrowDown:
        return roundStroke(polyline({{12, 4}, {12, 19}}), 2.4)
            .united(roundStroke(polyline({{6, 13}, {12, 19}, {18, 13}}), 2.4));
    case ChatGlyph::chevronDown:
        return roundStroke(polyline({{6.5, 9.5}, {12, 15}, {17.5, 9.5}}), 2.4);
    case ChatGlyph::send:
        // The points (3, 10), (15, 12) and (3, 14) cut a notch into the back edge that runs
        // towards the tip at x 21.5.
        return polygon({{3, 20.5}, {21.5, 12}, {3, 3.5}, {3, 10}, {15, 12}, {3, 14}});
    case ChatGlyph::mic: {
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(9, 2.5, 6, 11.5), 3, 3);
        QPainterPath cup;
        cup.moveTo(5.5, 11);
        // With both ends at y 11 and both control points at 19, the curve reaches down to 11 +
        // 0.75 × 8 = 17. Half the stroke width takes it to 17.95, so it meets the stem that starts
        // at 17.5.
        cup.cubicTo(5.5, 19, 18.5, 19, 18.5, 11);
        return capsule.united(roundStroke(cup, 1.9))
            .united(roundStroke(polyline({{12, 17.5}, {12, 21.5}}), 1.9));
    }
    case ChatGlyph::timer:
        return clockFace(false);
    case ChatGlyph::timerFilled:
        return clockFace(true);
    case ChatGlyph::play:
        return polygon({{7, 4.5}, {19.5, 12}, {7, 19.5}});
    case ChatGlyph::pause: {
        // The two bars can share one path without a union because they do not overlap: one ends at
        // x 10, the other starts at 14.
        QPainterPath p;
        p.addRoundedRect(QRectF(6, 4.5, 4, 15), 1, 1);
        p.addRoundedRect(QRectF(14, 4.5, 4, 15), 1, 1);
        return p;
    }
    case ChatGlyph::flame: {
        QPainterPath p;
        p.moveTo(12, 2);
        p.cubicTo(13, 6, 19, 9, 19, 14.5);
        p.cubicTo(19, 18.6, 15.9, 22, 12, 22);
        p.cubicTo(8.1, 22, 5, 18.6, 5, 14.5);
        p.cubicTo(5, 11.5, 7, 9.5, 8, 8);
        p.cubicTo(8.6, 10, 9.6, 11, 10.5, 11.3);
        p.cubicTo(10.2, 8, 11, 4.5, 12, 2);
        p.closeSubpath();
        return p.subtracted(disc(12, 17, 2.6));
    }
    case ChatGlyph::file: {
        QPainterPath p = polygon({{5, 2}, {14.5, 2}, {20, 7.5}, {20, 22}, {5, 22}});
        // The corner square from (14, 2) to (20, 8) is taken out, and a smaller triangle with its
        // own hole is put back. Its straight sides lie at x 14.5 and y 7.5, half a unit from the
        // page, so the fold stays a separate shape.
        return p.subtracted(polygon({{14, 2}, {14, 8}, {20, 8}, {20, 2}}))
            .united(polygon({{14.5, 2.5}, {19.5, 7.5}, {14.5, 7.5}})
                        .subtracted(polygon({{15.4, 4.6}, {15.4, 6.6}, {17.4, 6.6}})));
    }
    case ChatGlyph::download:
        return roundStroke(polyline({{12, 3}, {12, 15}}), 2.2)
            .united(roundStroke(polyline({{7, 10.5}, {12, 15.5}, {17, 10.5}}), 2.2))
            .united(roundStroke(polyline({{5, 20}, {19, 20}}), 2.2));
    case ChatGlyph::close:
        return roundStroke(polyline({{6, 6}, {18, 18}}), 2.4)
            .united(roundStroke(polyline({{18, 6}, {6, 18}}), 2.4));
    case ChatGlyph::location: {
        QPainterPath p;
        p.moveTo(12, 22);
        p.cubicTo(7, 16, 4.5, 12.5, 4.5, 9.5);
        p.cubicTo(4.5, 5.2, 7.9, 2, 12, 2);
        p.cubicTo(16.1, 2, 19.5, 5.2, 19.5, 9.5);
        p.cubicTo(19.5, 12.5, 17, 16, 12, 22);
        p.closeSubpath();
        return p.subtracted(disc(12, 9.5, 2.8));
    }
    case ChatGlyph::poll: {
        QPainterPath p;
        p.addRoundedRect(QRectF(4, 11, 4, 9), 1, 1);
        p.addRoundedRect(QRectF(10, 4, 4, 16), 1, 1);
        p.addRoundedRect(QRectF(16, 8, 4, 12), 1, 1);
        return p;
    }
    case ChatGlyph::rupee:
        return roundStroke(polyline({{6.5, 4}, {17.5, 4}}), 2)
            .united(roundStroke(polyline({{6.5, 8.5}, {17.5, 8.5}}), 2))
            .united(roundStroke(polyline({{7, 4}, {10, 4}}), 2))
            .united([] {
                QPainterPath bowl;
                bowl.moveTo(7, 4);
                bowl.cubicTo(14, 4, 14, 13, 7, 13);
                bowl.lineTo(16, 21);
                return roundStroke(bowl, 2);
            }());
    case ChatGlyph::sparkle: {
        QPainterPath p;
        p.moveTo(12, 2);
        // Each control point lies close to the centre, (13, 11) for this side, which pulls the
        // sides inwards and leaves four thin points.
        p.quadTo(13, 11, 22, 12);
        p.quadTo(13, 13, 12, 22);
        p.quadTo(11, 13, 2, 12);
        p.quadTo(11, 11, 12, 2);
        p.closeSubpath();
        return p;
    }
    case ChatGlyph::block:
        // Ring and slash are both 1.9 thick. The slash ends 6 × √2 ≈ 8.5 from the centre, between
        // the ring's radii of 7.6 and 9.5, so it joins the ring at both ends.
        return disc(12, 12, 9.5)
            .subtracted(disc(12, 12, 7.6))
            .united(roundStroke(polyline({{6, 6}, {18, 18}}), 1.9));
    case ChatGlyph::reply: {
        QPainterPath arm;
        arm.moveTo(4, 11);
        arm.lineTo(13, 11);
        arm.cubicTo(17.5, 11, 20, 13.5, 20, 19);
        return roundStroke(arm, 2.2).united(roundStroke(polyline({{9, 5.5}, {3.6, 11}, {9, 16.5}}), 2.2));
    }
    case ChatGlyph::shield: {
        QPainterPath outline;
        outline.moveTo(12, 2);
        outline.lineTo(20, 5);
        outline.lineTo(20, 11);
        outline.cubicTo(20, 16, 16.5, 20, 12, 22);
        outline.cubicTo(7.5, 20, 4, 16, 4, 11);
        outline.lineTo(4, 5);
        outline.closeSubpath();
        // An exclamation mark cut out of the filled shield.
        QPainterPath mark;
        mark.addRoundedRect(QRectF(11, 7, 2, 7.5), 1, 1);
        return outline.subtracted(mark).subtracted(disc(12, 17, 1.2));
    }
    case ChatGlyph::copy: {
        QPainterPath back;
        back.addRoundedRect(QRectF(4, 2.5, 11.5, 14), 2, 2);
        QPainterPath front;
        front.addRoundedRect(QRectF(8.5, 7, 11.5, 14.5), 2, 2);
        QPainterPath frontHole;
        frontHole.addRoundedRect(QRectF(10.4, 8.9, 7.7, 10.7), 1, 1);
        QPainterPath backHole;
        backHole.addRoundedRect(QRectF(5.9, 4.4, 7.7, 10.2), 1, 1);
        // The whole front sheet, not just its frame, is taken out of the back one before the front
        // frame is added. Otherwise the lines of the back sheet would show through the hole of the
        // front one.
        return back.subtracted(backHole).subtracted(front).united(front.subtracted(frontHole));
    }
    case ChatGlyph::forward: {
        // Filled, with a solid head: never the reply arrow turned round.
        QPainterPath body;
        body.moveTo(13.5, 8);
        body.cubicTo(7, 8.6, 4, 13, 3, 19.5);
        body.cubicTo(5.6, 16, 9, 14.6, 13.5, 14.6);
        body.closeSubpath();
        return body.united(polygon({{13, 3.5}, {21.5, 11.3}, {13, 19.1}}));
    }
    case ChatGlyph::edit:
        // The shaft and the end piece share their long edges, the lines x + y = 20.4 and x + y =
        // 27.6, so they have the same width and line up across the gap. Moving a corner of one
        // means moving the matching corner of the other.
        return polygon({{3, 21}, {3.8, 16.6}, {15.5, 4.9}, {19.1, 8.5}, {7.4, 20.2}})
            .united(polygon({{16.7, 3.7}, {18.2, 2.2}, {21.8, 5.8}, {20.3, 7.3}}));
    case ChatGlyph::deleteSweep: {
        QPainterPath can;
        can.addRoundedRect(QRectF(3, 8, 9, 12.5), 1.5, 1.5);
        QPainterPath lid;
        lid.addRoundedRect(QRectF(2, 4.5, 11, 2), 1, 1);
        return can.united(lid)
            .united(roundStroke(polyline({{15, 8}, {21, 8}}), 2))
            .united(roundStroke(polyline({{15, 13}, {20, 13}}), 2))
            .united(roundStroke(polyline({{15, 18}, {18, 18}}), 2));
    }
    case ChatGlyph::personRemove: {
        QPainterPath body;
        body.moveTo(2, 21);
        body.cubicTo(2, 15.5, 6, 13.5, 9.5, 13.5);
        body.cubicTo(13, 13.5, 17, 15.5, 17, 21);
        body.closeSubpath();
        return disc(9.5, 7.5, 4).united(body).united(roundStroke(polyline({{16, 9}, {22, 9}}), 2.2));
    }
    case ChatGlyph::deleteBin: {
        QPainterPath can = polygon({{5.5, 7}, {18.5, 7}, {17.3, 21}, {6.7, 21}});
        QPainterPath lid;
        lid.addRoundedRect(QRectF(3.5, 4, 17, 2), 1, 1);
        QPainterPath handle;
        handle.addRoundedRect(QRectF(9, 2, 6, 2.5), 1, 1);
        // The can starts at y 7 and the lid ends at 6, so a gap of one unit stays open; the handle
        // reaches down to 4.5 and merges with the lid.
        return can.subtracted(roundStroke(polyline({{10, 10}, {10, 18}}), 1.5))
            .subtracted(roundStroke(polyline({{14, 10}, {14, 18}}), 1.5))
            .united(lid)
            .united(handle);
    }
    case ChatGlyph::pin:
    case ChatGlyph::pinOutline: {
        QPainterPath head
            = polygon({{8, 3}, {16, 3}, {15, 5}, {15, 11}, {18.5, 14.5}, {5.5, 14.5}, {9, 11}, {9, 5}});
        const QPainterPath needle = roundStroke(polyline({{12, 14.5}, {12, 21.5}}), 1.9);
        if (glyph == ChatGlyph::pin)
            return head.united(needle);
        // The hollow follows the head's shape further in: its side at x 10.6 leaves a wall of 1.6
        // beside the neck at 9, and its bottom at 12.7 leaves 1.8 above the head's lower edge at
        // 14.5. A change to the head needs a matching change here.
        const QPainterPath hollow
            = polygon({{10.6, 5}, {13.4, 5}, {13.4, 11.7}, {15.3, 12.7}, {8.7, 12.7}, {10.6, 11.7}});
        return head.subtracted(hollow).united(needle);
    }
    case ChatGlyph::info: {
        QPainterPath stem;
        stem.addRoundedRect(QRectF(11, 10.5, 2, 7), 1, 1);
        return disc(12, 12, 10).subtracted(stem).subtracted(disc(12, 7.5, 1.3));
    }
    case ChatGlyph::addCircle:
        return disc(12, 12, 10)
            .subtracted(roundStroke(polyline({{12, 7}, {12, 17}}), 2.2))
            .subtracted(roundStroke(polyline({{7, 12}, {17, 12}}), 2.2));
    case ChatGlyph::emoji: {
        QPainterPath smile;
        smile.moveTo(8, 14);
        smile.cubicTo(9.5, 17, 14.5, 17, 16, 14);
        // Ring and smile have the same thickness, 10 - 8.2 = 1.8. The eyes and the smile are added
        // after the cut, as it would remove them.
        return disc(12, 12, 10)
            .subtracted(disc(12, 12, 8.2))
            .united(disc(9, 9.5, 1.4))
            .united(disc(15, 9.5, 1.4))
            .united(roundStroke(smile, 1.8));
    }
    case ChatGlyph::musicNote: {
        QPainterPath stem;
        stem.addRect(QRectF(12, 3, 2, 14));
        QPainterPath flag;
        flag.addRect(QRectF(12, 3, 6, 4));
        // The disc reaches x 10 + 4 = 14, which is also the stem's right edge, so the stem rises
        // from the side of the note.
        return disc(10, 17, 4).united(stem).united(flag);
    }
    case ChatGlyph::search:
        return disc(10, 10, 7)
            .subtracted(disc(10, 10, 5))
            .united(roundStroke(polyline({{15.2, 15.2}, {20.5, 20.5}}), 2.6));
    case ChatGlyph::attach: {
        QPainterPath clip;
        clip.moveTo(16.5, 6.5);
        clip.lineTo(8.5, 14.5);
        clip.cubicTo(7, 16, 9, 18, 10.5, 16.5);
        clip.lineTo(18, 9);
        clip.cubicTo(21, 6, 17, 2, 14, 5);
        clip.lineTo(6, 13);
        clip.cubicTo(1.5, 17.5, 7, 23, 11.5, 18.5);
        clip.lineTo(18.5, 11.5);
        return roundStroke(clip, 1.8);
    }
    case ChatGlyph::bell:
    case ChatGlyph::bellOff: {
        QPainterPath bell;
        bell.moveTo(12, 3);
        bell.cubicTo(8, 3, 6.5, 6, 6.5, 9.5);
        bell.lineTo(6.5, 14);
        bell.lineTo(4.5, 17);
        bell.lineTo(19.5, 17);
        bell.lineTo(17.5, 14);
        bell.lineTo(17.5, 9.5);
        bell.cubicTo(17.5, 6, 16, 3, 12, 3);
        bell.closeSubpath();
        QPainterPath shape = bell.united(disc(12, 19.5, 2));
        if (glyph == ChatGlyph::bell)
            return shape;
        // A band 4.2 wide is cut out first and the slash of 1.8 is laid into it, which leaves (4.2
        // - 1.8) / 2 = 1.2 clear on both sides. Without that gap the slash would vanish in the
        // filled bell.
        return shape.subtracted(roundStroke(polyline({{3, 3}, {21, 21}}), 4.2))
            .united(roundStroke(polyline({{3.5, 3.5}, {20.5, 20.5}}), 1.8));
    }
    case ChatGlyph::archive:
    case ChatGlyph::unarchive: {
        QPainterPath lid;
        lid.addRoundedRect(QRectF(3, 4, 18, 4.5), 1, 1);
        QPainterPath box;
        box.addRoundedRect(QRectF(4.5, 9.5, 15, 11), 1.2, 1.2);
        const bool down = glyph == ChatGlyph::archive;
        // Both arrows share the shaft from y 11.5 to 18 and differ only in the end that carries
        // the head; each head is 2.8 tall. The arrow is cut out of the box, so it shows whatever
        // lies behind the glyph.
        QPainterPath arrow
            = roundStroke(polyline({{12, 11.5}, {12, 18}}), 1.8)
                  .united(down ? roundStroke(polyline({{9, 15.2}, {12, 18}, {15, 15.2}}), 1.8)
                               : roundStroke(polyline({{9, 14.3}, {12, 11.5}, {15, 14.3}}), 1.8));
        return lid.united(box.subtracted(arrow));
    }
    case ChatGlyph::share:
        return roundStroke(polyline({{4, 13}, {4, 20}, {20, 20}, {20, 13}}), 2)
            .united(roundStroke(polyline({{12, 15}, {12, 3.5}}), 2))
            .united(roundStroke(polyline({{7.5, 8}, {12, 3.5}, {16.5, 8}}), 2));
    case ChatGlyph::leave:
        return roundStroke(polyline({{10, 4}, {4, 4}, {4, 20}, {10, 20}}), 2)
            .united(roundStroke(polyline({{9, 12}, {20.5, 12}}), 2))
            .united(roundStroke(polyline({{16.5, 8}, {20.5, 12}, {16.5, 16}}), 2));
    case ChatGlyph::star:
    case ChatGlyph::starOutline: {
        QPainterPath star;
        // Ten corners, 36 degrees apart, alternate between the outer radius 10 and the inner 4.2.
        // The angle starts at -π/2, straight up, so i = 0 gives (12, 2.8) and i = 1 about (14.5,
        // 9.4). The centre is at y 12.8 because the lowest points reach only about 20.9; a centre
        // at 12 would make the star sit too high.
        for (int i = 0; i < 10; ++i) {
            const double angle = -M_PI / 2 + i * M_PI / 5;
            const double r = i % 2 == 0 ? 10 : 4.2;
            const QPointF point(12 + r * std::cos(angle), 12.8 + r * std::sin(angle));
            if (i == 0)
                star.moveTo(point);
            else
                star.lineTo(point);
        }
        star.closeSubpath();
        if (glyph == ChatGlyph::star)
            return star;
        // The stroke is centred on the star's edge, so 0.9 of it lies outside the filled form.
        return roundStroke(star, 1.8);
    }
    }
    // Reached only by a value that is none of the enumerators; the empty path then paints nothing.
    return {};
}

} // namespace

// A path depends on its enumerator alone, so an entry never goes stale and none is removed. The
// hash is shared and has no lock, so calls belong on one thread. The path is returned by value,
// which keeps the caller's copy valid when a later insertion moves the entries.
QPainterPath chatGlyphPath(ChatGlyph glyph)
{
    // Outlines are built once: strokes and unions are far dearer than filling them.
    static QHash<int, QPainterPath> built;
    auto it = built.constFind(int(glyph));
    if (it == built.cend())
        it = built.insert(int(glyph), buildGlyph(glyph));
    return *it;
}

void paintChatGlyph(
    QPainter& painter, ChatGlyph glyph, const QRectF& box, const QBrush& brush, Qt::LayoutDirection direction)
{
    // The shorter side sets the scale, so the glyph keeps its shape and is centred along the
    // longer side: a box of 48 × 24 gives a scale of 1 and 12 free units at the left and right.
    const double s = std::min(box.width(), box.height()) / 24.0;
    // QTransform applies the last call first: a point is moved so that the glyph's centre is at
    // the origin, then scaled, then moved to the centre of the box. In a box of 48 × 48 at the
    // origin, (12, 2) becomes (0, -10), then (0, -20), then (24, 4).
    QTransform t;
    t.translate(box.center().x(), box.center().y());
    const bool mirror = direction == Qt::RightToLeft
        && (glyph == ChatGlyph::send || glyph == ChatGlyph::reply || glyph == ChatGlyph::forward);
    // A negative x scale flips the glyph about its own centre, so it stays inside the same box.
    t.scale(mirror ? -s : s, s);
    t.translate(-12, -12);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brush);
    // The path is mapped instead of the painter, so the brush stays in the painter's coordinates.
    // A gradient laid over the box therefore fits it at any size and is not flipped along with a
    // mirrored glyph.
    painter.drawPath(t.map(chatGlyphPath(glyph)));
    painter.restore();
}
