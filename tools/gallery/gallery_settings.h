// The settings screen from a real application state on a temporary folder: every section in turn,
// the language sheet, the recovery phrase and the diagnostics screen with a log of the run, each in
// light and dark, left to right and Arabic right to left.
#pragma once

#include "root_gallery.h"

#include <QString>

// Writes "settings-<section>-…", "settings-language-…", "settings-phrase-…" and "diagnostics-…"
// pictures ("<screen>-<state>-<light|dark>-<ltr|rtl>.png") into `outDir`.
RootGalleryResult renderSettingsGallery(const QString& outDir);
