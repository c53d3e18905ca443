// Painting that keeps each fill on the interface's thread. Qt's raster engine hands a fill of about a
// hundred spans or more (an antialiased shape some thirty lines tall, a plain one of a hundred
// lines) to its painting threads and waits for them; on a busy machine waking them costs more than
// the fill, and it comes back with every repaint of a list.
#pragma once

#include <QRect>

#include <functional>

class QPainter;

namespace serialbands {

// The device lines of one band for an antialiased shape (at most about four spans a line).
constexpr int kShapeLines = 16;

// Calls `paint` once per band of `rect` (in the painter's coordinates, whole pixels, covering what
// is drawn) at most `deviceLines` device lines tall, with the clip narrowed to the band; once,
// unclipped, when the rect is that short already. The pixels are those of one call.
void paint(QPainter& painter, const QRect& rect, int deviceLines, const std::function<void()>& paint);

} // namespace serialbands
