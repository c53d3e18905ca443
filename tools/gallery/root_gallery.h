// The root view's screens from real application states: for each condition of an account (before
// boot, fresh, terms accepted, onboarded, first-run tour, locked, update demanded by the relay, and
// the launch animation over the splash) one application state is started on a temporary folder and
// an in-memory secure store, against a local relay run in this process, and the root view over it is
// rendered in light and dark, left to right and Arabic right to left, with the theme and language
// set through the state as a user would.
#pragma once

#include <QString>

struct RootGalleryResult {
    int files = 0;
    int failures = 0;
};

// Writes "root-<condition>-<light|dark>-<ltr|rtl>.png" into `outDir`.
RootGalleryResult renderRootGallery(const QString& outDir);
