// The conversation's mentions, search and emoji sheet, and the invite's share choices, from a real
// application state on a temporary folder: the suggestion panel over a group with mention chips, the
// search sheet with hits and with none, the emoji sheet on each category and searching, and the
// "Copy link" and "Save image…" menu over the add-contact sheet, in light and dark, left to right
// and Arabic right to left.
#pragma once

#include "root_gallery.h"

#include <QString>

// Writes "<screen>-<state>-<light|dark>-<ltr|rtl>.png" ("mentions-suggestions-light-ltr.png",
// "emoji-flags-dark-rtl.png", ...) into `outDir`.
RootGalleryResult renderConversationExtrasGallery(const QString& outDir);
