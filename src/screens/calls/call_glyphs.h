// Glyphs of the call screens on the same 24-unit grid as the conversation glyphs (whose phone,
// camera and microphone they reuse): the toggled-off forms, the end-call handset, the camera switch,
// the speaker levels and the arrows of the call history.
#pragma once

#include <QBrush>
#include <QPainterPath>
#include <QRectF>

class QPainter;

enum class CallGlyph {
    phone,
    endCall, // the handset turned down
    mic,
    micOff,
    videocam,
    videocamOff,
    cameraSwitch,
    volumeUp,
    volumeDown,
    callMissed, // an arrow bouncing off
    callReceived, // an arrow pointing in
    callMade, // an arrow pointing out
    swapCalls,
};

QPainterPath callGlyphPath(CallGlyph glyph);
void paintCallGlyph(QPainter& painter, CallGlyph glyph, const QRectF& box, const QBrush& brush);
