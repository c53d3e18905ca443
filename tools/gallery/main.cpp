// Renders every view of the interface kit in light and dark, left to right and
// right to left, at 1x and 2x, and the root view's screens from real application
// states, to PNG files; or measures the processor time of the ambient background
// in a 1280 × 800 window.
#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <cstdio>

#include "gallery_account_screens.h"
#include "gallery_calls.h"
#include "gallery_attach.h"
#include "gallery_conversation.h"
#include "gallery_extras.h"
#include "gallery_home.h"
#include "gallery_stories.h"
#include "gallery_linking.h"
#include "gallery_settings.h"
#include "gallery_views.h"
#include "l10n/l10n.h"
#include "root_gallery.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/glass.h"

namespace {

constexpr int kColumns = 3;
constexpr int kCellWidth = 420;

struct Variant {
    Brightness brightness;
    QString language;
    double scale;

    QString suffix() const
    {
        return QStringLiteral("%1-%2@%3x")
            .arg(brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light"))
            .arg(language == u"ar" ? QStringLiteral("rtl") : QStringLiteral("ltr"))
            .arg(int(scale));
    }
};

void settle()
{
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

QImage renderRegion(QWidget* root, const QRect& region, double scale)
{
    QImage image(region.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::black);
    root->render(&image, QPoint(), QRegion(region));
    return image;
}

int renderGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    prepareGalleryFixtures();
    const Variant variants[] = {
        {Brightness::light, QStringLiteral("en"), 1},
        {Brightness::dark, QStringLiteral("en"), 1},
        {Brightness::light, QStringLiteral("ar"), 1},
        {Brightness::dark, QStringLiteral("ar"), 1},
        {Brightness::light, QStringLiteral("en"), 2},
        {Brightness::dark, QStringLiteral("en"), 2},
        {Brightness::light, QStringLiteral("ar"), 2},
        {Brightness::dark, QStringLiteral("ar"), 2},
    };
    int files = 0;
    int failures = 0;
    for (const Variant& variant : variants) {
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(variant.brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        const L10n l10n(variant.language);

        auto* grid = new QWidget;
        auto* layout = new QGridLayout(grid);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setHorizontalSpacing(8);
        layout->setVerticalSpacing(8);
        std::vector<std::pair<QString, QWidget*>> cells;
        int index = 0;
        for (const GalleryView& view : galleryViews()) {
            auto* cell = new QWidget;
            cell->setFixedWidth(kCellWidth);
            auto* v = new QVBoxLayout(cell);
            v->setContentsMargins(28, 20, 28, 28);
            v->setSpacing(14);
            auto* caption = new QLabel(view.name);
            caption->setFont(quorvelFont(11, 700, 0.8));
            QPalette pal = caption->palette();
            pal.setColor(QPalette::WindowText, QuorvelTokens::of(nullptr).textMuted);
            caption->setPalette(pal);
            v->addWidget(caption);
            v->addWidget(view.build(l10n));
            v->addStretch();
            layout->addWidget(cell, index / kColumns, index % kColumns, Qt::AlignTop);
            cells.emplace_back(view.name, cell);
            ++index;
        }
        AmbientBackground sheet(grid, false);
        L10n::install(&sheet, variant.language);
        sheet.resize(grid->sizeHint().expandedTo(QSize(kColumns * kCellWidth + 64, 400)));
        sheet.show();
        settle();
        sheet.resize(grid->sizeHint());
        settle();

        const QString suffix = variant.suffix();
        const auto save = [&](const QImage& image, const QString& name) {
            if (image.save(QDir(outDir).filePath(name)))
                ++files;
            else
                ++failures;
        };
        save(renderRegion(&sheet, sheet.rect(), variant.scale), QStringLiteral("sheet-%1.png").arg(suffix));
        for (const auto& [name, cell] : cells) {
            const QRect area(cell->mapTo(&sheet, QPoint(0, 0)), cell->size());
            save(renderRegion(&sheet, area, variant.scale), QStringLiteral("%1-%2.png").arg(name, suffix));
        }
        sheet.hide();
    }
    // The home screens first: the root gallery's clock ends with it.
    const RootGalleryResult homes = renderHomeGallery(outDir);
    files += homes.files;
    failures += homes.failures;
    // The call screens too: their clock is never freed either.
    const RootGalleryResult calls = renderCallsGallery(outDir);
    files += calls.files;
    failures += calls.failures;
    const RootGalleryResult stories = renderStoryGallery(outDir);
    files += stories.files;
    failures += stories.failures;
    const RootGalleryResult settingsPages = renderSettingsGallery(outDir);
    files += settingsPages.files;
    failures += settingsPages.failures;
    // Before the root gallery too, for the same reason.
    const RootGalleryResult extras = renderConversationExtrasGallery(outDir);
    files += extras.files;
    failures += extras.failures;
    const RootGalleryResult roots = renderRootGallery(outDir);
    files += roots.files;
    failures += roots.failures;
    std::printf("wrote %d images to %s\n", files, qPrintable(outDir));
    if (failures) {
        std::fprintf(stderr, "%d images could not be made\n", failures);
        return 1;
    }
    return 0;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a 1280 × 800 window with the ambient background behind a screen of
// transparent views for `seconds` and prints the processor time it took.
int measureAmbient(double seconds)
{
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    QuorvelThemeController::instance().applyToApplication();
    auto* screen = new QWidget;
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(40, 40, 40, 40);
    for (int i = 0; i < 6; ++i)
        layout->addWidget(new GlassCard(
            new QLabel(QStringLiteral("A card on the backdrop")), QMargins(16, 12, 16, 12), 18));
    AmbientBackground window(screen, false);
    window.resize(1280, 800);
    window.show();
    settle();

    const double cpuStart = cpuSeconds();
    const int framesStart = window.framesPainted();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(int(seconds * 1000), qApp, &QApplication::quit);
    QApplication::exec();
    const double cpu = cpuSeconds() - cpuStart;
    const double elapsed = wall.elapsed() / 1000.0;
    const int frames = window.framesPainted() - framesStart;
    std::printf("ambient background 1280x800: %.1f s wall, %.3f s cpu (%.2f %% of one core), "
                "%d frames (%.1f fps)\n",
        elapsed, cpu, 100 * cpu / elapsed, frames, frames / elapsed);

    // The same with calm mode on: nothing should be painted.
    window.setCalm(true);
    settle();
    const double calmStart = cpuSeconds();
    const int calmFrames = window.framesPainted();
    QTimer::singleShot(int(seconds * 1000), qApp, &QApplication::quit);
    wall.restart();
    QApplication::exec();
    const double calmCpu = cpuSeconds() - calmStart;
    std::printf("calm: %.3f s cpu (%.2f %%), %d frames\n", calmCpu, 100 * calmCpu / (wall.elapsed() / 1000.0),
        window.framesPainted() - calmFrames);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gallery"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Renders every view of the interface kit in light and dark, left to right and right to left, "
        "at 1x and 2x, and the root view's screens from real application states (root-<condition>-<theme>-"
        "<direction>.png), to PNG files; or measures the processor time of the ambient background."));
    parser.addHelpOption();
    const QCommandLineOption measure(QStringLiteral("measure-ambient"),
        QStringLiteral("Measure the ambient background in a 1280 x 800 window for <seconds> instead of "
                       "rendering."),
        QStringLiteral("seconds"));
    parser.addOption(measure);
    const QCommandLineOption onlyCalls(QStringLiteral("only-calls"),
        QStringLiteral("Render the call screens only (call-*, groupcall-*, calls-*)."));
    parser.addOption(onlyCalls);
    parser.addPositionalArgument(QStringLiteral("folder"),
        QStringLiteral("Where the images go (default: gallery-out). Created when missing."),
        QStringLiteral("[folder]"));
    parser.process(app); // --help and unknown options end here

    const auto fail = [&parser](const QString& message) {
        std::fprintf(stderr, "gallery: %s\n\n%s", qPrintable(message), qPrintable(parser.helpText()));
        return 2;
    };
    const QStringList folders = parser.positionalArguments();
    if (parser.isSet(measure)) {
        if (!folders.isEmpty())
            return fail(QStringLiteral("--measure-ambient writes no images; no folder is taken"));
        bool ok = false;
        const double seconds = parser.value(measure).toDouble(&ok);
        if (!ok || !(seconds > 0) || seconds > 3600)
            return fail(QStringLiteral("--measure-ambient needs a number of seconds between 0 and 3600"));
        return measureAmbient(seconds);
    }
    if (folders.size() > 1)
        return fail(QStringLiteral("one output folder at most"));
    if (parser.isSet(onlyCalls)) {
        const RootGalleryResult calls
            = renderCallsGallery(folders.isEmpty() ? QStringLiteral("gallery-out") : folders.front());
        std::printf("wrote %d images\n", calls.files);
        return calls.failures ? 1 : 0;
    }
    const int result = renderGallery(folders.isEmpty() ? QStringLiteral("gallery-out") : folders.front());
    releaseAccountScreenState();
    releaseConversationState();
    releaseLinkingState();
    releaseAttachState();
    return result;
}
