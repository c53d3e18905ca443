// The window the gallery's screen pictures are taken in, as the app shows its screens: the ambient
// backdrop, a navigator, snack bars and the state's scope, in one language; and the picture of it.
#pragma once

#include <QSize>
#include <QString>

#include <memory>

class AmbientBackground;
class AppState;
class Navigator;
class QWidget;

struct GalleryWindow {
    std::unique_ptr<AmbientBackground> root;
    Navigator* navigator = nullptr;
};

// Sized but not yet shown, with no page on the navigator.
GalleryWindow makeGalleryWindow(AppState& state, QSize size, bool rtl);

struct GalleryShot {
    QString file; // "<name>-<light|dark>-<ltr|rtl>.png"
    bool saved = false;
};
// Renders `root` over black into the file under `outDir`.
GalleryShot saveGalleryShot(QWidget* root, const QString& outDir, const QString& name, bool dark, bool rtl);
