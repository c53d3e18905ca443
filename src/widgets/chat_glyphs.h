// Glyphs of the conversation screen (header, composer, bubbles and viewers) on the same 24-unit grid
// as the interface's other icons, painted in one colour or a gradient at any size.
#pragma once

#include <QBrush>
#include <QPainterPath>
#include <QRectF>

class QPainter;

enum class ChatGlyph {
    phone,
    videocam,
    moreVert,
    arrowDown,
    send,
    mic,
    timer,
    timerFilled,
    play,
    pause,
    flame,
    file,
    download,
    close,
    location,
    poll,
    rupee,
    sparkle,
    block,
    reply,
    chevronDown,
    shield,
    // Message actions.
    copy,
    forward,
    edit,
    deleteSweep,
    personRemove,
    deleteBin,
    pin,
    pinOutline,
    info,
    addCircle,
    emoji,
    musicNote,
    // Row and field actions.
    search, // a magnifying glass
    attach, // a paper clip
    bellOff, // a crossed-out bell: mute
    bell, // unmute
    archive, // a box with a downward arrow
    unarchive, // a box with an upward arrow
    share, // an arrow rising out of a tray: export
    leave, // an arrow leaving a door
    star, // promote
    starOutline, // demote
    photo, // a framed picture of a mountain under a sun
};

// The glyph's filled outline in a 24 × 24 box.
QPainterPath chatGlyphPath(ChatGlyph glyph);

// Paints the glyph fitted into `box`, filled with `brush` (a colour or a gradient laid over `box`).
// `send`, `reply` and `forward` are mirrored when `direction` is right to left.
void paintChatGlyph(QPainter& painter, ChatGlyph glyph, const QRectF& box, const QBrush& brush,
    Qt::LayoutDirection direction = Qt::LeftToRight);
