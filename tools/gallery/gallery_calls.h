// The call screens from a real application state on a temporary folder: the in-call overlay ringing
// (identity shown and hidden), connecting, in a voice call, in a video call with the local tile, with
// the video-upgrade card and ended; the group-call page with two and four participants; the Calls tab
// empty and with every result, each in light and dark, left to right and Arabic right to left. The
// engines' public state is set as a call would leave it; the video is painted from frames pushed
// through in-memory tracks.
#pragma once

#include "root_gallery.h"

#include <QString>

// Writes "<screen>-<state>-<light|dark>-<ltr|rtl>.png" ("call-ringing-dark-ltr.png",
// "groupcall-4-light-rtl.png", "calls-history-dark-ltr.png", ...) into `outDir`.
RootGalleryResult renderCallsGallery(const QString& outDir);
