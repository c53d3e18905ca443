// The account screens (terms, welcome, identity, recovery phrase, restore, lock, tour, update) in
// their main states, built over one real application state on a temporary environment.
#pragma once

#include "gallery_views.h"

std::vector<GalleryView> accountScreenViews();

// Shuts the gallery's application state down (before the application ends).
void releaseAccountScreenState();
