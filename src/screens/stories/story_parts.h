// What the story screens' files share: the brand gradient a story is painted in.
#pragma once

#include <QLinearGradient>
#include <QRectF>

namespace storyparts {

// Mint, cyan, blue and purple from left to right (a story's ring, its buttons).
QLinearGradient storyGradient(const QRectF& box);

} // namespace storyparts
