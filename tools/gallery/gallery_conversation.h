// The conversation screen with every bubble kind (texts with replies, reactions, edits, deletions,
// notices and view-once; pictures, stickers, videos, files, voice notes, polls, payments and
// locations in their plain form), over a real application state seeded with sample messages.
#pragma once

#include "gallery_views.h"

std::vector<GalleryView> conversationViews();

// Shuts the gallery's conversation state down (before the application ends).
void releaseConversationState();
