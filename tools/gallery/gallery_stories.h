// The story screens and the files tab from a real application state on a temporary folder: the
// viewer on a text story, a picture story and the user's own story with its footer, the video and
// audio pages, the composer sheet, and the files tab with its grid, its rows and empty; each in light
// and dark, left to right and Arabic right to left.
#pragma once

#include "root_gallery.h"

#include <QString>

// Writes "<screen>-<state>-<light|dark>-<ltr|rtl>.png" ("story-text-light-ltr.png",
// "files-media-dark-rtl.png", ...) into `outDir`.
RootGalleryResult renderStoryGallery(const QString& outDir);
