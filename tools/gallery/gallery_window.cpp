#include "gallery_window.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"

#include <QDir>
#include <QImage>

GalleryWindow makeGalleryWindow(AppState& state, QSize size, bool rtl)
{
    GalleryWindow w;
    w.navigator = new Navigator;
    w.root = std::make_unique<AmbientBackground>(w.navigator, false);
    L10n::install(w.root.get(), rtl ? QStringLiteral("ar") : QStringLiteral("en"));
    new SnackHost(w.root.get());
    AppScope::attach(w.root.get(), &state);
    w.root->resize(size);
    return w;
}

GalleryShot saveGalleryShot(QWidget* root, const QString& outDir, const QString& name, bool dark, bool rtl)
{
    QImage image(root->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    root->render(&image);
    GalleryShot shot;
    shot.file = QStringLiteral("%1-%2-%3.png")
                    .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                        rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"));
    shot.saved = image.save(QDir(outDir).filePath(shot.file));
    return shot;
}
