/*
 * Splits one paint call into clipped horizontal bands a few device lines tall; the callback may
 * run many times, so it must draw the same thing each time.
 */
#include "theme/serial_bands.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace serialbands {

void paint(QPainter& painter, const QRect& rect, int deviceLines, const std::function<void()>& paint)
{
    const QTransform& device = painter.deviceTransform();
    const double scale = std::max(std::abs(device.m22()), 1e-6);
    // At scale 2, 16 device lines make a band of 8 painter rows.
    const int band = std::max(1, int(deviceLines / scale));
    // A turned painter's bands would not be lines of the device.
    if (rect.height() <= band || device.type() > QTransform::TxScale) {
        paint();
        return;
    }
    for (int top = rect.top(); top <= rect.bottom(); top += band) {
        painter.save();
        painter.setClipRect(QRect(rect.left(), top, rect.width(), std::min(band, rect.bottom() + 1 - top)),
            Qt::IntersectClip);
        paint();
        painter.restore();
    }
}

} // namespace serialbands
