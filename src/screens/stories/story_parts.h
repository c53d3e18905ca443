// What the story screens' files share: the brand gradient a story is painted in, and closing the route
// a story page stands on.
#pragma once

#include <QLinearGradient>
#include <QRectF>

class QWidget;

namespace storyparts {

QLinearGradient storyGradient(const QRectF& box);
// Closes the route that shows `page`, wherever it lies on its navigator's stack.
void closeRouteOf(QWidget* page);

} // namespace storyparts
