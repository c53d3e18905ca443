// The quorvel executable: runs the application loop, makes sure one instance runs per user (a later
// start hands its links over and ends), creates the main window with its tray and the one
// application state, and starts the root view inside it. Links it is started with, and those later
// starts hand over, go to the deep-link service.
#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/quorvel_app.h"
#include "app/sealed_avatars.h"
#include "platform/deep_link_service.h"
#include "platform/desktop_tray.h"
#include "platform/reduced_motion.h"
#include "platform/single_instance.h"
#include "platform/window_frame.h"
#include "screens/root_screens.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QCoroTask>
#include <QMainWindow>

#include <cstdio>

namespace {

// The arguments that are links (the desktop starts us as "quorvel %u").
QStringList linkArguments()
{
    QStringList links;
    const QStringList args = QApplication::arguments().mid(1);
    for (const QString& arg : args) {
        if (!arg.startsWith(QLatin1Char('-')))
            links.append(arg);
    }
    return links;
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
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));
    // Closing the window only hides it; the tray's Quit ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per user: a later start hands its links to the running one and ends here.
    const QStringList links = linkArguments();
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
    // The desktop's reduce-motion setting calms the interface like calm mode does.
    ReducedMotionSetting motion;
    QObject::connect(&motion, &ReducedMotionSetting::changed, root, &QuorvelApp::setPlatformReducesMotion);

    QObject::connect(&instance, &SingleInstance::linksReceived, &window, [&window](const QStringList& more) {
        for (const QString& link : more)
            DeepLinkService::instance().open(link);
        bringForward(window);
    });

    // The window comes back where it was.
    WindowFrameKeeper frame(&window, WindowFrameStore(WindowFrameStore::defaultPath()));
    window.resize(DesktopTray::kMinimumSize);
    if (frame.restore())
        window.showMaximized();
    else
        window.show();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &frame, &WindowFrameKeeper::saveNow);

    auto started = tray.postRun();
    return app.exec();
}
