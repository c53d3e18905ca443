// The quorvel executable: runs the application loop, makes sure one instance runs per user (a later
// start hands its links over and ends), creates the main window with its tray and the one
// application state, and starts the root view inside it. Links it is started with, and those later
// starts hand over, go to the deep-link service.
//
// A few switches let tests and benchmarks run it on a relay, folder and secure store of their own and
// follow its screens (`quorvel --help`).
#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/interface_texts.h"
#include "app/quorvel_app.h"
#include "app/root_report.h"
#include "app/sealed_avatars.h"
#include "core/private_folder.h"
#include "data/data_folder_lock.h"
#include "data/file_secure_store_backend.h"
#include "data/memory_secure_store_backend.h"
#include "data/quorvel_storage.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "platform/deep_link_service.h"
#include "platform/desktop_tray.h"
#include "platform/reduced_motion.h"
#include "platform/single_instance.h"
#include "platform/window_frame.h"
#include "screens/root_screens.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMessageBox>

#include <cstdio>
#include <optional>

namespace {

struct Options {
    QStringList links; // the desktop starts us as "quorvel %u"
    QString relay;
    QString data;
    QString secureStoreFile;
    bool memorySecureStore = false;
    bool report = false;
};

// Read before the application object exists: `--help` and a wrong switch answer without a display.
Options readOptions(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Quorvel, the messenger. Links given are opened."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption relay(QStringLiteral("relay"),
        QStringLiteral("The relay a fresh install talks to (default: the built-in one)."),
        QStringLiteral("url"));
    const QCommandLineOption data(QStringLiteral("data"),
        QStringLiteral("The data folder (default: the quorvel folder in the user's data folder)."),
        QStringLiteral("folder"));
    const QCommandLineOption secureStore(QStringLiteral("secure-store-file"),
        QStringLiteral("For tests and benchmarks: keep the secrets in this file, readable by its owner only, "
                       "instead of the desktop keyring."),
        QStringLiteral("file"));
    const QCommandLineOption memoryStore(QStringLiteral("memory-secure-store"),
        QStringLiteral(
            "For tests: keep the secrets in memory only; nothing of the account outlives the run."));
    const QCommandLineOption report(QStringLiteral("report-screens"),
        QStringLiteral("Write the first painted frame and every change of the screens shown as JSON lines on "
                       "standard output."));
    parser.addOptions({relay, data, secureStore, memoryStore, report});
    parser.addPositionalArgument(
        QStringLiteral("links"), QStringLiteral("Links to open."), QStringLiteral("[links…]"));
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "quorvel: %s\n", qPrintable(parser.errorText()));
        std::exit(1);
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object the parser cannot know the program's name.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("quorvel"));
        std::fputs(qPrintable(text), stdout);
        std::exit(0);
    }
    if (parser.isSet(secureStore) && parser.isSet(memoryStore)) {
        std::fprintf(stderr, "quorvel: --secure-store-file and --memory-secure-store exclude each other\n");
        std::exit(2);
    }
    Options options;
    options.links = parser.positionalArguments();
    options.relay = parser.value(relay);
    options.data = parser.isSet(data) ? QDir(parser.value(data)).absolutePath() : QString();
    options.secureStoreFile
        = parser.isSet(secureStore) ? QDir(parser.value(secureStore)).absolutePath() : QString();
    options.memorySecureStore = parser.isSet(memoryStore);
    options.report = parser.isSet(report);
    return options;
}

void writeLine(const Json& line)
{
    const QByteArray text = json::dump(line);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Claims the data folder for this run; none when it is ours, else what to tell the user.
std::optional<QString> claimDataFolder(DataFolderLock& lock, const QString& folder)
{
    private_folder::make(folder, false); // a first run; a failure shows in the claim
    const L10n texts{QLocale()};
    switch (lock.take(folder)) {
    case DataFolderLock::Outcome::held:
        return std::nullopt;
    case DataFolderLock::Outcome::inUse:
        return texts.t("data_folder_in_use").arg(QDir::toNativeSeparators(folder));
    case DataFolderLock::Outcome::notWritable:
        return texts.t("data_folder_not_writable").arg(QDir::toNativeSeparators(folder), lock.reason());
    }
    return std::nullopt;
}

void bringForward(QMainWindow& window)
{
    if (window.isMinimized())
        window.showNormal();
    window.show();
    window.raise();
    window.activateWindow();
}

} // namespace

int main(int argc, char** argv)
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    const Options options = readOptions(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));
    // Closing the window only hides it; the tray's Quit ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per user: a later start hands its links to the running one and ends here.
    const QStringList& links = options.links;
    SingleInstance instance(SingleInstance::defaultFolder());
    switch (instance.claim(links)) {
    case SingleInstance::Role::handedOff:
        return 0;
    case SingleInstance::Role::noAnswer:
        std::fprintf(stderr, "Quorvel is already running but did not answer.\n");
        return 1;
    case SingleInstance::Role::primary:
    case SingleInstance::Role::standalone:
        break;
    }
    for (const QString& link : links)
        DeepLinkService::instance().open(link);

    QuorvelThemeController::instance().applyToApplication();

    // The one application state, declared before the window so that it outlives every view; the root
    // view starts loading its settings.
    auto& tray = DesktopTray::instance();
    AppEnvironment environment = AppEnvironment::desktop();
    environment.tray = &tray;
    // Notifications the state shows speak the chosen language, as the window does.
    environment.texts = interfaceTexts();
    if (!options.relay.isEmpty())
        environment.defaultRelayUrl = options.relay;
    if (!options.data.isEmpty()) {
        // Everything of the run goes under the chosen folder: the diagnostics too.
        environment.dataDir = options.data;
        EventLog::instance().setDocumentsFolder(options.data);
    }
    // One copy per data folder, whichever session or program started it: claimed before anything is
    // read or written there, so that two copies never advance the same sessions.
    DataFolderLock folderLock;
    if (const std::optional<QString> refusal = claimDataFolder(folderLock, environment.dataDir)) {
        std::fprintf(stderr, "quorvel: %s\n", qPrintable(*refusal));
        if (options.report)
            writeLine(Json{{"event", "refused"}, {"reason", *refusal}});
        else
            QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), *refusal);
        return 1;
    }
    if (!options.secureStoreFile.isEmpty()) {
        environment.secureStoreBackend
            = [path = options.secureStoreFile] { return std::make_unique<FileSecureStoreBackend>(path); };
    } else if (options.memorySecureStore) {
        environment.secureStoreBackend = [] { return std::make_unique<MemorySecureStoreBackend>(); };
    }
    AppState appState(std::move(environment));
    AppStateRootSource state(appState);
    installSealedAvatarReader(appState.storage());

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvel"));
    tray.attachWindow(&window);
    QCoro::waitFor(tray.preRun()); // never throws

    auto* root = new QuorvelApp(state, defaultRootScreens());
    AppScope::attach(root, &appState);
    window.setCentralWidget(root);
    if (options.report)
        new RootReporter(root, writeLine, sinceMain);
    // The desktop's reduce-motion setting calms the interface like calm mode does.
    ReducedMotionSetting motion;
    QObject::connect(&motion, &ReducedMotionSetting::changed, root, &QuorvelApp::setPlatformReducesMotion);

    QObject::connect(&instance, &SingleInstance::linksReceived, &window, [&window](const QStringList& more) {
        for (const QString& link : more)
            DeepLinkService::instance().open(link);
        bringForward(window);
    });

    // The window comes back where it was.
    WindowFrameKeeper frame(&window,
        WindowFrameStore(options.data.isEmpty() ? WindowFrameStore::defaultPath()
                                                : options.data + QStringLiteral("/window.json")));
    window.resize(DesktopTray::kMinimumSize);
    if (frame.restore())
        window.showMaximized();
    else
        window.show();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &frame, &WindowFrameKeeper::saveNow);

    auto started = tray.postRun();
    return app.exec();
}
