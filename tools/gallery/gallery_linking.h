// The linking screens, the devices list, the scan screen, the safety number screen and the block sheet
// in their main states, over real application states connected to a local relay run in-process.
#pragma once

#include "gallery_views.h"

std::vector<GalleryView> linkingViews();

// Shuts the states and the relay down (before the application ends).
void releaseLinkingState();
