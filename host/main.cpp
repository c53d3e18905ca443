// The quorvel executable: runs the application loop, creates the main window with its tray, the one
// application state, and starts the interface inside the window.
#include "l10n/l10n.h"
#include "platform/desktop_tray.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/avatar.h"
#include "widgets/gradient_buttons.h"
#include "widgets/quorvel_logo.h"

#include <QApplication>
#include <QCoroTask>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QVBoxLayout>

namespace {

constexpr double kLogoSize = 96;

QString relayStatusText(const AppState& state)
{
    switch (state.relayStatus()) {
    case RelayStatus::offline:
        return QStringLiteral("Offline");
    case RelayStatus::registering:
        return QStringLiteral("Registering…");
    case RelayStatus::registered:
        return state.channelJoined() ? QStringLiteral("Connected") : QStringLiteral("Connecting…");
    case RelayStatus::error:
        return state.relayError().value_or(QStringLiteral("Relay error"));
    }
    return {};
}

QCoro::Task<void> createIdentity(AppState* state)
{
    co_await state->generateIdentity();
    state->completeOnboarding();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    // Closing the window only hides it; the tray's Quit ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);

    QuorvelThemeController::instance().applyToApplication();

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvel"));
    auto& tray = DesktopTray::instance();
    tray.attachWindow(&window);
    QCoro::waitFor(tray.preRun()); // never throws

    // The application state: created once, its settings loaded without waiting.
    AppEnvironment environment = AppEnvironment::desktop();
    environment.tray = &tray;
    AppState state(std::move(environment));
    AvatarPhoto::setSealedReader([&state](const QString& path) -> QCoro::Task<QByteArray> {
        const auto plain = co_await state.storage().readSealed(path, state.storage().avatarKeyFor(path));
        co_return plain.value_or(QByteArray());
    });

    // Until the screens arrive, the window shows the ambient background with the logo, the account
    // and its connection, and a way to create an identity.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->addStretch();
    layout->addWidget(new QuorvelLogo(kLogoSize), 0, Qt::AlignCenter);
    auto* status = new QLabel;
    status->setAlignment(Qt::AlignCenter);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status, 0, Qt::AlignCenter);
    auto* create = new GradientButton(QStringLiteral("Create a new identity"));
    create->setFixedWidth(320);
    create->setOnTap([&state, create] {
        create->setBusy(true);
        auto creating = createIdentity(&state);
    });
    layout->addWidget(create, 0, Qt::AlignCenter);
    layout->addStretch();
    const auto refresh = [&state, status, create] {
        if (!state.booted()) {
            status->setText(QString());
            create->hide();
            return;
        }
        const QString id = state.shownAccountId().value_or(QString());
        status->setText(
            id.isEmpty() ? relayStatusText(state) : id + QStringLiteral("\n") + relayStatusText(state));
        create->setVisible(!state.localIdentity() && state.dataReady());
        create->setBusy(state.relayStatus() == RelayStatus::registering);
    };
    state.addListener(refresh);
    refresh();

    auto* root = new AmbientBackground(content);
    const QString language
        = L10n::isSupported(QLocale::system()) ? QLocale::system().name().left(2) : QStringLiteral("en");
    L10n::install(root, language);
    L10n::installStockTranslations(language);
    window.setCentralWidget(root);
    window.resize(DesktopTray::kMinimumSize);
    window.show();

    auto loading = state.loadSettings();
    auto started = tray.postRun();
    return app.exec();
}
