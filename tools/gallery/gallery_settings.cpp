/*
 * Renders the settings, diagnostics and licences screens into picture files, over an application
 * state built from hand-written secure store entries. The entry point at the end installs a fake
 * clock, starts one state and has a Renderer walk the screens four times: light and dark, each in
 * both text directions. That one state serves the four passes, so whatever a pass changes in it is
 * still there in the next. Asynchronous work is waited for by pumping the Qt event loop on the
 * calling thread, so a QApplication must already exist. The clock goes in before the state starts
 * and comes out after it has shut down.
 */
#include "gallery_settings.h"
#include "gallery_window.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "core/clock.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "models/theme_mode.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/licences_screen.h"
#include "screens/settings/settings_screen.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr qint64 kNowMs = 1'767'258'000'000;
// Limit in real milliseconds for a single wait, not for the whole run.
constexpr int kWaitMs = 30'000;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kSize(460, 900);

// Pumps the event loop until the condition holds, and returns false once the limit has passed. The
// limit is measured with QElapsedTimer because the fake clock stands still during the wait and
// would never reach it. A condition that holds from the start returns true without running an
// event.
bool spinUntil(const std::function<bool()>& cond)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Members are destroyed in reverse order, so the state goes before the folder that holds its
// files. Swapping the two would delete the folder under a live state.
struct SeededState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

// An onboarded account with a handle, registered once, in testing mode with the lock on, offline.
std::unique_ptr<SeededState> startState()
{
    auto seeded = std::make_unique<SeededState>();
    const QString dataDir = seeded->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    // The factory below captures this shared pointer by value, so the entries outlive the function
    // and a backend made later gets the same set.
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    const auto put
        = [&](const char* key, const QString& value) { items->insert(QString::fromLatin1(key), value); };
    put(secure_keys::mnemonic, phrase);
    put(secure_keys::eulaAccepted, QStringLiteral("1"));
    put(secure_keys::onboarded, QStringLiteral("1"));
    put(secure_keys::connected, QStringLiteral("0"));
    put(secure_keys::accountId, QStringLiteral("7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d"));
    put(secure_keys::handle, QStringLiteral("nova"));
    put(secure_keys::testingTools, QStringLiteral("1"));
    put(secure_keys::appLock, QStringLiteral("1"));
    put(secure_keys::quickActions, QStringLiteral("react,reply"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = seeded->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    seeded->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *seeded->state;
    QCoro::waitFor(state.loadSettings());
    // The end of loadSettings is not taken as readiness: both flags must hold before the state is
    // used. A timeout gives null, which the caller reports as a failed start.
    if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
        return nullptr;
    // A short log of a run, for the diagnostics screen.
    EventLog& log = state.eventLog();
    log.log(QStringLiteral("relay"), QStringLiteral("channel_joined"), Json{{"dev", "3fa9c1"}});
    log.log(QStringLiteral("msg"), QStringLiteral("sent"), Json{{"to", "0b7c6e"}, {"bytes", 212}});
    log.log(QStringLiteral("media"), QStringLiteral("upload_ok"), Json{{"kind", "image"}, {"kb", 418}});
    log.log(QStringLiteral("contact"), QStringLiteral("added"), Json::object());
    log.log(QStringLiteral("error"), QStringLiteral("relay_timeout"), Json{{"err", "6 s without an answer"}});
    log.log(QStringLiteral("ui"), QStringLiteral("theme_mode"), Json{{"mode", "dark"}});
    state.changes().post(kAccountWide);
    return seeded;
}

// Takes ownership, so the state and its folder are destroyed on return, after the wait. Null
// counts as success: a failed start has already been reported once and must not add a second
// failure.
bool shutDown(std::unique_ptr<SeededState> seeded)
{
    if (!seeded)
        return true;
    bool done = false;
    // The state and the flag are parameters, not captures, because a coroutine keeps its
    // parameters in its own frame while captures live in the lambda object.
    auto finish = [](AppState& state, bool* flag) -> QCoro::Task<void> {
        co_await state.shutdown();
        *flag = true;
    };
    auto running = finish(*seeded->state, &done);
    return spinUntil([&] { return done; });
}

// Opens windows, takes the pictures and keeps the tally. It borrows the clock by reference, so the
// clock must outlive it.
class Renderer {
public:
    Renderer(FakeClock& clock, QString outDir)
        : _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    // Moves the fake clock 24 times by 50 ms, 1200 ms in all. Events run after each step, so a
    // timer armed in one step can still come due in a later one; a single jump would not give that
    // chance.
    void settle()
    {
        for (int i = 0; i < 24; ++i) {
            _clock.advance(50);
            QApplication::processEvents();
        }
    }

    // Owns just the root widget; the navigator is a borrowed pointer from the same gallery window.
    struct Window {
        std::unique_ptr<AmbientBackground> root;
        Navigator* navigator = nullptr;
    };

    Window open(AppState& state, QWidget* page, bool rtl)
    {
        Window w;
        GalleryWindow made = makeGalleryWindow(state, kSize, rtl);
        w.root = std::move(made.root);
        w.navigator = made.navigator;
        w.navigator->push(page, RouteOptions{});
        w.root->show();
        settle();
        return w;
    }

    // Settles again before saving, so a change made after open(), such as a scroll or an opened
    // sheet, has another 1200 ms of clock time to finish. A failed write is counted and the run
    // goes on.
    void shoot(Window& w, const QString& name, bool dark, bool rtl)
    {
        settle();
        const GalleryShot shot = saveGalleryShot(w.root.get(), _outDir, name, dark, rtl);
        if (shot.saved)
            ++files;
        else
            problem(QStringLiteral("cannot write ") + shot.file);
    }

    // Draws one theme and direction. The theme is applied before the first screen is built, and
    // each block's window is destroyed at the closing brace, before the next one opens.
    void renderVariant(AppState& state, bool dark, bool rtl)
    {
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        {
            auto* settings = new SettingsScreen(state);
            Window w = open(state, settings, rtl);
            shoot(w, QStringLiteral("settings-top"), dark, rtl);
            const QStringList sections = settingsview::sectionCaptions();
            for (const QString& caption : sections) {
                settings->scrollToSection(caption);
                QString name = caption.toLower();
                // The ampersand with its spaces is replaced first; otherwise its spaces would turn
                // into hyphens and leave the sign in the file name. A caption like "Sound & Screen
                // time" would become "sound-screen-time".
                name.replace(QStringLiteral(" & "), QStringLiteral("-"))
                    .replace(QLatin1Char(' '), QLatin1Char('-'));
                shoot(w, QStringLiteral("settings-") + name, dark, rtl);
            }
        }
        {
            // A new screen and window for each sheet, so that one opened earlier cannot show up in
            // the next picture.
            auto* settings = new SettingsScreen(state);
            Window w = open(state, settings, rtl);
            settings->showLanguagePicker();
            shoot(w, QStringLiteral("settings-language"), dark, rtl);
        }
        {
            auto* settings = new SettingsScreen(state);
            Window w = open(state, settings, rtl);
            settings->showRecoveryPhrase();
            shoot(w, QStringLiteral("settings-phrase"), dark, rtl);
        }
        {
            auto* settings = new SettingsScreen(state);
            Window w = open(state, settings, rtl);
            settings->editHandle();
            shoot(w, QStringLiteral("settings-handle"), dark, rtl);
        }
        {
            Window w = open(state, new DiagnosticsScreen(state), rtl);
            shoot(w, QStringLiteral("diagnostics-events"), dark, rtl);
        }
        {
            Window w = open(state, new LicencesScreen, rtl);
            shoot(w, QStringLiteral("licences-list"), dark, rtl);
        }
    }

    bool problem(const QString& what)
    {
        std::fprintf(stderr, "settings: %s\n", qPrintable(what));
        ++failures;
        return false;
    }

    int files = 0;
    int failures = 0;

private:
    FakeClock& _clock;
    QString _outDir;
};

} // namespace

RootGalleryResult renderSettingsGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // Made once and never destroyed, so timers armed on it keep a valid clock. A second call in
    // the same process goes on from the time the first one reached, not from kNowMs.
    static FakeClock* const held = new FakeClock(kNowMs);
    FakeClock& clock = *held;
    Clock::setInstance(&clock);
    Renderer renderer(clock, outDir);
    auto seeded = startState();
    if (!seeded) {
        renderer.problem(QStringLiteral("the seeded state did not start"));
    } else {
        // With n section captions a pass takes n + 6 pictures, so 8 captions would give 4 × 14 =
        // 56 files.
        for (const bool dark : {false, true}) {
            for (const bool rtl : {false, true})
                renderer.renderVariant(*seeded->state, dark, rtl);
        }
    }
    if (!shutDown(std::move(seeded)))
        renderer.problem(QStringLiteral("the state did not shut down"));
    Clock::setInstance(nullptr);
    return {renderer.files, renderer.failures};
}
