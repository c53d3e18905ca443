// Where a grabbed picture holds ink: the first and last rows of `area` (in the picture's logical
// pixels) with a pixel that differs from `ground` by more than a faint shade.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QWidget>

#include <algorithm>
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

// The strongest alpha on the outermost pixels of `widget` drawn alone on a clear picture: a glow
// that has not faded out there is cut off square by the widget's edge.
inline int edgeAlpha(QWidget* widget)
{
    QImage shot(widget->size(), QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::transparent);
    widget->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    int strongest = 0;
    for (int x = 0; x < shot.width(); ++x)
        strongest = std::max({strongest, qAlpha(shot.pixel(x, 0)), qAlpha(shot.pixel(x, shot.height() - 1))});
    for (int y = 0; y < shot.height(); ++y)
        strongest = std::max({strongest, qAlpha(shot.pixel(0, y)), qAlpha(shot.pixel(shot.width() - 1, y))});
    return strongest;
}
