// The interface's glyphs as vector drawings on a 24-unit grid, painted in one
// colour at any size.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

enum class Icon {
    checkCircle, // filled disc with a check cut out
    error, // filled disc with an exclamation mark cut out
    info, // filled disc with an "i" cut out
    lock, // closed padlock
    lockOpen, // open padlock
    group, // two people
    person,
    arrowForward,
    add,
    shield,
    brokenImage,
    // Onboarding, lock and tour screens.
    check, // a bare check mark
    cake, // birthday cake, outlined
    eyeOff, // crossed-out eye
    key,
    gavel,
    shieldCheck, // filled shield with a check cut out
    shieldCheckOutline,
    hub, // a centre joined to three nodes
    devices, // a monitor beside a phone
    checkCircleOutline,
    qrCode,
    restore, // circular arrow around clock hands
    errorOutline,
    fingerprint,
    chatBubble,
    grid, // four squares
    // Shared with the chat glyphs, so one shape means one thing everywhere.
    search, // a magnifying glass
    edit, // a pencil
    // The files tab and the story composer.
    photoLibrary, // a picture with a mountain and a sun, over a second frame
    document, // a page with a folded corner
    mic, // a microphone
    // The theme choices.
    sun, // a disc with eight rays: light
    moon, // a crescent: dark
};

// The glyph's filled outline in a 24 × 24 box.
QPainterPath iconPath(Icon icon);

// Paints the glyph filled with `color`, fitted into `box`. Glyphs that point
// along the reading direction (arrows) are mirrored when `direction` is right to left.
void paintIcon(QPainter& painter, Icon icon, const QRectF& box, const QColor& color,
    Qt::LayoutDirection direction = Qt::LeftToRight);

// Whether the glyph points along the reading direction.
bool iconFollowsDirection(Icon icon);
