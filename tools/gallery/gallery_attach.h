// What the conversation sends besides text: the attach sheet (1:1 and group), the sticker sheet, the
// composer while a voice note records, and the payment, poll, location and voice bodies in their
// states, over a real application state seeded with sample messages.
#pragma once

#include "gallery_views.h"

std::vector<GalleryView> attachViews();

// Shuts the page's state down (before the application ends).
void releaseAttachState();
