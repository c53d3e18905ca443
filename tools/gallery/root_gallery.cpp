#include "root_gallery.h"

#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/quorvel_app.h"
#include "calls/fake_rtc_backend.h"
#include "calls/ring_player.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "models/theme_mode.h"
#include "push/recording_notification_backend.h"
#include "relay_server.h"
#include "screens/root_screens.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 30'000;
const QSize kWindow(900, 640);

class SilentRingPlayer final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

// The state as it is before its settings are loaded: the root never starts the loading.
class BeforeBootSource final : public AppStateRootSource {
public:
    using AppStateRootSource::AppStateRootSource;
    void loadSettings() override { }
};

bool spinUntil(const std::function<bool()>& cond, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QCoro::Task<void> finish(QCoro::Task<void> task, bool* done, QString* error)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
    }
    *done = true;
}

// Runs one operation of the state to its end; answers its error, or none.
std::optional<QString> runToEnd(QCoro::Task<void> task)
{
    bool done = false;
    QString error;
    auto running = finish(std::move(task), &done, &error);
    if (!spinUntil([&] { return done; }))
        return QStringLiteral("did not end within %1 s").arg(kWaitMs / 1000);
    return error.isEmpty() ? std::nullopt : std::optional<QString>(error);
}

struct Condition {
    QString name;
    std::vector<std::pair<const char*, QString>> stored;
    bool beforeBoot = false;
    bool launch = false; // the launch animation stays, 3.4 s into it
    bool relayWantsUpdate = false;
};

class Renderer {
public:
    Renderer(relay::RelayServer& relay, FakeClock& clock, QString outDir)
        : _relay(relay)
        , _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    void render(const Condition& condition)
    {
        QTemporaryDir dir;
        auto items = std::make_shared<MemorySecureStoreBackend::Items>();
        for (const auto& [key, value] : condition.stored)
            items->insert(QString::fromLatin1(key), value);
        AppEnvironment env;
        env.dataDir = dir.path() + QStringLiteral("/data");
        env.tempDir = dir.path() + QStringLiteral("/tmp");
        env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
        env.defaultRelayUrl = _relay.baseUrl();
        env.notifications = std::make_shared<RecordingNotificationBackend>();
        env.rtcBackend = std::make_shared<FakeRtcBackend>();
        env.ringPlayer = [] { return std::make_unique<SilentRingPlayer>(); };
        env.fallbackIceServers = Json::array();
        env.installProcessHooks = false;
        _relay.switches().join = condition.relayWantsUpdate ? relay::RelaySwitches::JoinMode::UpgradeRequired
                                                            : relay::RelaySwitches::JoinMode::Normal;

        auto state = std::make_unique<AppState>(std::move(env));
        std::unique_ptr<AppStateRootSource> source = condition.beforeBoot
            ? std::make_unique<BeforeBootSource>(*state)
            : std::make_unique<AppStateRootSource>(*state);
        auto window = std::make_unique<QWidget>();
        window->resize(kWindow);
        RootScreens screens = defaultRootScreens();
        if (!condition.launch)
            screens.launchOverlay = nullptr;
        auto* root = new QuorvelApp(*source, std::move(screens), window.get());
        AppScope::attach(root, state.get());
        root->setGeometry(window->rect());
        window->show();

        if (prepare(condition, *state)) {
            for (const bool dark : {false, true}) {
                for (const bool rtl : {false, true})
                    shoot(condition, *state, *root, dark, rtl);
            }
        }
        window.reset();
        source.reset();
        if (const auto error = runToEnd(state->shutdown()))
            problem(condition, QStringLiteral("shutdown: ") + *error);
    }

    int files = 0;
    int failures = 0;

private:
    bool prepare(const Condition& condition, AppState& state)
    {
        if (condition.launch)
            _clock.advance(3400);
        if (condition.beforeBoot)
            return true;
        if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
            return problem(condition, QStringLiteral("the state did not boot"));
        if (condition.relayWantsUpdate) {
            if (const auto error = runToEnd(state.generateIdentity()))
                return problem(condition, QStringLiteral("generateIdentity: ") + *error);
            state.account().completeOnboarding();
            state.account().markTourSeen();
            if (!spinUntil([&] { return state.updateRequired(); }))
                return problem(condition, QStringLiteral("the relay's update demand did not arrive"));
        }
        return true;
    }

    // Theme and language go through the state, and the root applies them as it would for a user.
    void shoot(const Condition& condition, AppState& state, QuorvelApp& root, bool dark, bool rtl)
    {
        if (const auto error
            = runToEnd(state.preferences().setLocale(rtl ? QStringLiteral("ar") : QStringLiteral("en")))) {
            problem(condition, QStringLiteral("setLocale: ") + *error);
            return;
        }
        state.preferences().setThemeMode(dark ? ThemeMode::dark : ThemeMode::light);
        _clock.advance(QuorvelThemeController::kAnimationMs + 50);
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
        QImage image(root.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        root.render(&image);
        const QString name = QStringLiteral("root-%1-%2-%3.png")
                                 .arg(condition.name, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                     rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"));
        if (image.save(QDir(_outDir).filePath(name)))
            ++files;
        else
            problem(condition, QStringLiteral("cannot write ") + name);
    }

    bool problem(const Condition& condition, const QString& what)
    {
        std::fprintf(stderr, "root %s: %s\n", qPrintable(condition.name), qPrintable(what));
        ++failures;
        return false;
    }

    relay::RelayServer& _relay;
    FakeClock& _clock;
    QString _outDir;
};

} // namespace

RootGalleryResult renderRootGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // The application clock stands still unless moved, so that every picture shows the same moment.
    FakeClock clock;
    Clock::setInstance(&clock);
    RootGalleryResult result;
    {
        relay::RelayServer relay(relay::RelayConfig{});
        QString error;
        if (!relay.start(&error)) {
            std::fprintf(stderr, "root: the local relay did not start: %s\n", qPrintable(error));
            Clock::setInstance(nullptr);
            return {0, 1};
        }
        const QString phrase = QuorvelIdentity::generate().mnemonic();
        const QString one = QStringLiteral("1");
        const std::vector<Condition> conditions = {
            {QStringLiteral("splash"), {}, true},
            {QStringLiteral("launch"), {}, true, true},
            {QStringLiteral("fresh"), {}},
            {QStringLiteral("terms-accepted"), {{secure_keys::eulaAccepted, one}}},
            {QStringLiteral("onboarded"), {{secure_keys::mnemonic, phrase}}},
            {QStringLiteral("tour"),
                {{secure_keys::mnemonic, phrase}, {secure_keys::tourSeen, QStringLiteral("0")}}},
            {QStringLiteral("locked"), {{secure_keys::mnemonic, phrase}, {secure_keys::appLock, one}}},
            {QStringLiteral("update-required"), {{secure_keys::eulaAccepted, one}}, false, false, true},
        };
        Renderer renderer(relay, clock, outDir);
        for (const Condition& condition : conditions)
            renderer.render(condition);
        result = {renderer.files, renderer.failures};
    }
    Clock::setInstance(nullptr);
    return result;
}
