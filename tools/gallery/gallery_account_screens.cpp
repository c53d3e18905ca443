#include "gallery_account_screens.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <QCoroTask>

#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/lock_screen.h"
#include "screens/onboarding/recovery_phrase_screen.h"
#include "screens/onboarding/restore_screen.h"
#include "screens/onboarding/tour_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/settings/identity_screen.h"
#include "screens/update_screen.h"
#include "state/account/account.h"
#include "state/app_state.h"

namespace {

constexpr QSize kScreenSize(364, 700);
// A fixed phrase, so that every run shows the same words and ID.
constexpr const char* kSamplePhrase
    = "legal winner thank year wave sausage worth useful legal winner thank yellow";

struct GalleryState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

GalleryState*& holder()
{
    static GalleryState* current = nullptr;
    return current;
}

// Runs a task to its end on the event loop.
template <typename T> T finish(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}
void finish(QCoro::Task<void>&& task)
{
    QCoro::waitFor(std::move(task));
}

// An application state on temporary folders and an in-memory keychain, kept off the network, with an
// identity restored from the sample phrase and a handle.
AppState& galleryState()
{
    if (holder())
        return *holder()->state;
    auto* g = new GalleryState;
    holder() = g;
    PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    AppEnvironment env;
    env.dataDir = g->dir.path() + QStringLiteral("/data");
    env.tempDir = g->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    g->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *g->state;
    finish(state.loadSettings());
    finish(state.restoreFromPhrase(QString::fromLatin1(kSamplePhrase)));
    state.account().setHandle(QStringLiteral("nova"));
    return state;
}

QWidget* sized(QWidget* screen)
{
    screen->setFixedSize(kScreenSize);
    return screen;
}

QWidget* identityCreated(bool withError)
{
    auto* screen = new IdentityScreen(galleryState());
    screen->generationFinished();
    screen->delayFinished();
    if (withError) {
        screen->handleField()->setText(QStringLiteral("no spaces"));
        screen->submit();
    }
    return sized(screen);
}

QWidget* recovery(bool revealed)
{
    auto* screen = new RecoveryPhraseScreen(galleryState());
    if (revealed) {
        screen->reveal();
        screen->toggleSaved();
    }
    return sized(screen);
}

QWidget* restoreWithError()
{
    auto* screen = new RestoreScreen(galleryState());
    screen->phraseField()->setPlainText(QStringLiteral("legal winner thank year"));
    screen->restoreFailed(QString::fromUtf8(Account::kBadPhraseText));
    return sized(screen);
}

QWidget* lock(bool phraseError)
{
    auto* screen = new LockScreen(galleryState());
    screen->biometricAvailability(false);
    if (phraseError) {
        screen->enterPhraseMode();
        screen->phraseField()->setText(QStringLiteral("wrong"));
        screen->submitPhrase();
    }
    return sized(screen);
}

QWidget* tour(int slide)
{
    auto* screen = new TourOverlay(galleryState().account());
    for (int i = 0; i < slide; ++i)
        screen->next();
    return sized(screen);
}

} // namespace

std::vector<GalleryView> accountScreenViews()
{
    return {
        {QStringLiteral("terms"),
            [](const L10n&) { return sized(new EulaScreen(galleryState().account())); }},
        {QStringLiteral("welcome"), [](const L10n&) { return sized(new WelcomeScreen(galleryState())); }},
        {QStringLiteral("identity-generating"),
            [](const L10n&) { return sized(new IdentityScreen(galleryState())); }},
        {QStringLiteral("identity-created"), [](const L10n&) { return identityCreated(false); }},
        {QStringLiteral("identity-handle-error"), [](const L10n&) { return identityCreated(true); }},
        {QStringLiteral("recovery-covered"), [](const L10n&) { return recovery(false); }},
        {QStringLiteral("recovery-revealed-saved"), [](const L10n&) { return recovery(true); }},
        {QStringLiteral("restore"), [](const L10n&) { return sized(new RestoreScreen(galleryState())); }},
        {QStringLiteral("restore-error"), [](const L10n&) { return restoreWithError(); }},
        {QStringLiteral("lock"), [](const L10n&) { return lock(false); }},
        {QStringLiteral("lock-phrase-error"), [](const L10n&) { return lock(true); }},
        {QStringLiteral("tour-first"), [](const L10n&) { return tour(0); }},
        {QStringLiteral("tour-last"), [](const L10n&) { return tour(3); }},
        {QStringLiteral("update"), [](const L10n&) { return sized(new UpdateScreen); }},
    };
}

void releaseAccountScreenState()
{
    GalleryState* g = holder();
    if (!g)
        return;
    finish(g->state->shutdown());
    delete g;
    holder() = nullptr;
}
