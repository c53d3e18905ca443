// The home screen from real application states on temporary folders: the chat list narrow and wide
// (with a conversation open beside it and with the placeholder), a search with matches and one
// without, the empty list, and the group info sheet as an admin and as a plain member, each in light
// and dark, left to right and Arabic right to left.
#pragma once

#include "root_gallery.h"

#include <QString>

// Writes "<screen>-<state>-<light|dark>-<ltr|rtl>.png" ("home-narrow-light-ltr.png",
// "groupinfo-admin-dark-rtl.png", ...) into `outDir`.
RootGalleryResult renderHomeGallery(const QString& outDir);
