// Where a grabbed picture holds ink: the first and last rows of `area` (in the picture's logical
// pixels) with a pixel that differs from `ground` by more than a faint shade.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdlib>

struct InkRows {
    int top = -1; // -1 when the area holds no ink
    int bottom = -1;
    int height() const { return top < 0 ? 0 : bottom - top + 1; }
};

inline InkRows inkRows(const QImage& shot, const QRect& area, const QColor& ground)
{
    const qreal dpr = shot.devicePixelRatio();
    InkRows rows;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor((QPointF(x, y) * dpr).toPoint());
            const int distance = std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                + std::abs(c.blue() - ground.blue());
            if (distance > 90) {
                rows.top = rows.top < 0 ? y : rows.top;
                rows.bottom = y;
                break;
            }
        }
    }
    return rows;
}
