/*
 * Builds the shared horizontal gradient, with stops at the box's edges and near its thirds, in the
 * box's own coordinates.
 */
#include "screens/stories/story_parts.h"

namespace storyparts {

QLinearGradient storyGradient(const QRectF& box)
{
    QLinearGradient gradient(box.left(), 0, box.right(), 0);
    gradient.setColorAt(0, QColor(0xFF00E5A0u));
    gradient.setColorAt(0.33, QColor(0xFF00D9E8u));
    gradient.setColorAt(0.66, QColor(0xFF1976F3u));
    gradient.setColorAt(1, QColor(0xFFB62BFFu));
    return gradient;
}

} // namespace storyparts
