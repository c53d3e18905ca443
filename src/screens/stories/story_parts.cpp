#include "screens/stories/story_parts.h"

#include "app/navigator.h"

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

void closeRouteOf(QWidget* page)
{
    Navigator* navigator = Navigator::of(page);
    if (!navigator)
        return;
    for (Route* route : navigator->routes()) {
        // A sheet's page is its panel, which holds the content further down.
        if (route->page() == page || route->page()->isAncestorOf(page)) {
            route->close();
            return;
        }
    }
}

} // namespace storyparts
