#include "gallery_calls.h"
#include "gallery_window.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "calls/video_renderer.h"
#include "core/clock.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/group.h"
#include "models/theme_mode.h"
#include "screens/calls/call_screen.h"
#include "screens/calls/calls_screen.h"
#include "screens/calls/group_call_screen.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/message_notifier.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr qint64 kNowMs = 1'767'258'000'000; // a fixed afternoon, so every run shows the same times
constexpr qint64 kDayMs = 24LL * 3600 * 1000;
constexpr int kWaitMs = 30'000;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kSize(420, 860);

constexpr const char* kMe = "7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d";
constexpr const char* kAva = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kMarco = "1c8d7f9b-2e3a-4d4c-8b9f-6a7e8d9cab12";
constexpr const char* kPriya = "2d9e8a0c-3f4b-4e5d-9c0a-7b8f9eadbc23";
constexpr const char* kKenji = "3eaf9b1d-4a5c-4f6e-8d1b-8c9a0fbecd34";
constexpr const char* kStranger = "abcdef98-7654-4321-8fed-cba987654321";

QString s(const char* text)
{
    return QString::fromUtf8(text);
}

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

Contact person(const char* id, const char* name, const char* account)
{
    return Contact{s(id), s(name), QStringLiteral("quorvel:") + s(name).toLower(), false, s(account), false};
}

struct SeededState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

std::unique_ptr<SeededState> startState()
{
    auto seeded = std::make_unique<SeededState>();
    const QString dataDir = seeded->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    QList<Conversation> conversations;
    conversations << Conversation(person("c1", "Ava", kAva), {})
                  << Conversation(person("c2", "Marco", kMarco), {})
                  << Conversation(person("c3", "Priya", kPriya), {})
                  << Conversation(person("c4", "Kenji", kKenji), {})
                  << Conversation(Contact{Group::convIdFor(QStringLiteral("trip")),
                                      QStringLiteral("Weekend trip"), QString(), false, std::nullopt, false},
                         {});
    {
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    const auto put
        = [&](const char* key, const QString& value) { items->insert(QString::fromLatin1(key), value); };
    put(secure_keys::mnemonic, phrase);
    put(secure_keys::eulaAccepted, QStringLiteral("1"));
    put(secure_keys::onboarded, QStringLiteral("1"));
    put(secure_keys::connected, QStringLiteral("0"));
    put(secure_keys::accountId, s(kMe));
    put(secure_keys::handle, QStringLiteral("nova"));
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
    if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
        return nullptr;
    // In front, so that the recorded calls raise no notifications.
    state.notifier().setAppInFront(true);
    if (Conversation* trip
        = state.conversations().conversationById(Group::convIdFor(QStringLiteral("trip")))) {
        Group g;
        g.gid = QStringLiteral("trip");
        g.name = QStringLiteral("Weekend trip");
        g.members = {s(kMe), s(kAva), s(kMarco), s(kPriya), s(kKenji)};
        g.createdBy = s(kMe);
        trip->group = g;
    }
    state.changes().post(kAccountWide);
    return seeded;
}

bool shutDown(std::unique_ptr<SeededState> seeded)
{
    if (!seeded)
        return true;
    bool done = false;
    auto finish = [](AppState& state, bool* flag) -> QCoro::Task<void> {
        co_await state.shutdown();
        *flag = true;
    };
    auto running = finish(*seeded->state, &done);
    return spinUntil([&] { return done; });
}

// A picture that reads as a camera frame: a soft backdrop and a head-and-shoulders shape.
QImage sceneFrame(QColor top, QColor bottom, QColor person)
{
    QImage frame(640, 480, QImage::Format_RGB32);
    QPainter p(&frame);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient backdrop(0, 0, 0, 480);
    backdrop.setColorAt(0, top);
    backdrop.setColorAt(1, bottom);
    p.fillRect(frame.rect(), backdrop);
    QRadialGradient lamp(QPointF(520, 90), 220);
    lamp.setColorAt(0, QColor(255, 240, 200, 120));
    lamp.setColorAt(1, QColor(255, 240, 200, 0));
    p.fillRect(frame.rect(), lamp);
    p.setPen(Qt::NoPen);
    p.setBrush(person);
    p.drawEllipse(QPointF(320, 200), 70, 84);
    p.drawRoundedRect(QRectF(180, 300, 280, 240), 110, 110);
    return frame;
}

// A renderer showing one frame through an in-memory track.
struct FakeVideo {
    std::shared_ptr<RtcMediaStream> stream = std::make_shared<RtcMediaStream>(QStringLiteral("gallery"));
    std::shared_ptr<FakeMediaTrack> track
        = std::make_shared<FakeMediaTrack>(QStringLiteral("video"), QStringLiteral("gallery-video"));
    std::shared_ptr<VideoRenderer> renderer = std::make_shared<VideoRenderer>();

    explicit FakeVideo(const QImage& frame)
    {
        stream->addTrack(track);
        renderer->initialize();
        renderer->setSource(stream);
        track->pushFrame(frame);
    }
};

class Renderer {
public:
    Renderer(FakeClock& clock, QString outDir)
        : _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    void settle()
    {
        for (int i = 0; i < 12; ++i) {
            _clock.advance(50);
            QApplication::processEvents();
        }
    }

    struct Window {
        std::unique_ptr<AmbientBackground> root;
        Navigator* navigator = nullptr;
    };

    Window open(AppState& state, bool rtl)
    {
        Window w;
        GalleryWindow made = makeGalleryWindow(state, kSize, rtl);
        w.root = std::move(made.root);
        w.navigator = made.navigator;
        w.navigator->setAnimationsEnabled(false);
        w.root->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        w.root->show();
        return w;
    }

    void shoot(Window& w, const QString& name, bool dark, bool rtl)
    {
        settle();
        const GalleryShot shot = saveGalleryShot(w.root.get(), _outDir, name, dark, rtl);
        if (shot.saved)
            ++files;
        else
            problem(QStringLiteral("cannot write ") + shot.file);
    }

    // The overlay over the engine in one state, then the engine back to idle.
    void overlay(AppState& state, const QString& name, bool dark, bool rtl,
        const std::function<void(CallEngine&)>& set)
    {
        CallEngine& engine = state.calls().engine();
        set(engine);
        {
            Window w = open(state, rtl);
            auto* overlay = new CallOverlay(state, &_clock);
            w.navigator->push(overlay);
            if (!overlay->showsCall())
                problem(name + QStringLiteral(": the overlay shows no call"));
            shoot(w, name, dark, rtl);
        }
        engine.phase = CallPhase::idle;
        engine.session.reset();
        engine.endReason.reset();
        engine.peerWantsVideo = false;
        engine.videoRequestPending = false;
        engine.localRenderer.reset();
        engine.remoteRenderer.reset();
    }

    void group(AppState& state, int others, bool video, const QString& name, bool dark, bool rtl)
    {
        GroupCallEngine& engine = state.calls().groupEngine();
        const char* peers[] = {kAva, kMarco, kPriya, kKenji};
        std::vector<std::unique_ptr<FakeVideo>> videos;
        engine.phase = GroupCallPhase::active;
        engine.gid = QStringLiteral("trip");
        engine.cid = QStringLiteral("gallerycall");
        engine.video = video;
        for (int i = 0; i < others; ++i) {
            auto leg = std::make_shared<GroupCallEngine::Leg>();
            leg->peer = s(peers[i]);
            leg->connected = i != others - 1; // the last one still connecting
            if (video && i % 2 == 0) {
                videos.push_back(std::make_unique<FakeVideo>(sceneFrame(
                    QColor(0x2b, 0x3a, 0x55), QColor(0x10, 0x16, 0x24), QColor(0xd9, 0xa0, 0x7a))));
                leg->renderer = videos.back()->renderer;
            }
            engine.legs.emplace_back(leg->peer, leg);
        }
        std::unique_ptr<FakeVideo> local;
        if (video) {
            local = std::make_unique<FakeVideo>(
                sceneFrame(QColor(0x55, 0x44, 0x33), QColor(0x22, 0x1a, 0x14), QColor(0xc8, 0x90, 0x6c)));
            engine.localRenderer = local->renderer;
        }
        {
            Window w = open(state, rtl);
            w.navigator->push(new QWidget);
            GroupCallScreen::push(w.navigator, state, QStringLiteral("Weekend trip"));
            shoot(w, name, dark, rtl);
        }
        engine.legs.clear();
        engine.localRenderer.reset();
        engine.phase = GroupCallPhase::idle;
        engine.gid.reset();
        engine.cid.reset();
        engine.video = false;
    }

    void renderVariant(AppState& state, bool dark, bool rtl)
    {
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        const auto session = [](bool incoming, bool show, bool video) {
            CallSession session;
            session.peer = s(kAva);
            session.callId = QStringLiteral("0123456789abcdef");
            session.incoming = incoming;
            session.show = show;
            session.video = video;
            session.videoOn = video;
            return session;
        };
        overlay(state, QStringLiteral("call-ringing"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::incoming;
            e.session = session(true, true, false);
        });
        overlay(state, QStringLiteral("call-ringing-hidden"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::incoming;
            e.session = session(true, false, true);
        });
        overlay(state, QStringLiteral("call-connecting"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::connecting;
            e.session = session(false, true, false);
        });
        overlay(state, QStringLiteral("call-voice"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::active;
            e.session = session(false, true, false);
            e.session->connectedAt = _clock.nowMs();
            e.session->speakerOn = true;
        });
        FakeVideo remote(
            sceneFrame(QColor(0x3d, 0x5a, 0x80), QColor(0x14, 0x1c, 0x2c), QColor(0xe0, 0xac, 0x88)));
        FakeVideo local(
            sceneFrame(QColor(0x5a, 0x48, 0x36), QColor(0x20, 0x18, 0x12), QColor(0xc8, 0x90, 0x6c)));
        overlay(state, QStringLiteral("call-video"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::active;
            e.session = session(false, true, true);
            e.session->connectedAt = _clock.nowMs();
            e.session->muted = true;
            e.remoteRenderer = remote.renderer;
            e.localRenderer = local.renderer;
        });
        overlay(state, QStringLiteral("call-upgrade"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::active;
            e.session = session(true, true, false);
            e.session->connectedAt = _clock.nowMs();
            e.peerWantsVideo = true;
        });
        overlay(state, QStringLiteral("call-ended"), dark, rtl, [&](CallEngine& e) {
            e.phase = CallPhase::ended;
            e.session = session(false, true, false);
            e.endReason = CallEndReason::declined;
        });
        group(state, 2, false, QStringLiteral("groupcall-2"), dark, rtl);
        group(state, 4, true, QStringLiteral("groupcall-4"), dark, rtl);
        {
            Window w = open(state, rtl);
            auto* tab = new CallsScreen(state, &_clock);
            w.navigator->push(tab);
            if (tab->emptyStateShown() == state.calls().callLog().isEmpty())
                shoot(w,
                    state.calls().callLog().isEmpty() ? QStringLiteral("calls-empty")
                                                      : QStringLiteral("calls-history"),
                    dark, rtl);
            else
                problem(QStringLiteral("the Calls tab does not follow the log"));
        }
    }

    // Every result of the history, newest first: today, yesterday and an older day.
    void seedHistory(AppState& state)
    {
        const struct {
            const char* peer;
            bool incoming;
            bool video;
            CallEndReason reason;
            bool connected;
            qint64 duration;
            qint64 agoMs;
        } calls[] = {
            {kStranger, true, false, CallEndReason::noAnswer, false, 0, 9 * kDayMs},
            {kKenji, false, false, CallEndReason::hangup, false, 0, 5 * kDayMs},
            {kPriya, false, true, CallEndReason::failed, false, 0, 4 * kDayMs},
            {kMarco, false, false, CallEndReason::noAnswer, false, 0, 3 * kDayMs},
            {kAva, false, false, CallEndReason::busy, false, 0, 2 * kDayMs},
            {kMarco, false, true, CallEndReason::declined, false, 0, kDayMs + 3'600'000},
            {kPriya, true, false, CallEndReason::declined, false, 0, kDayMs},
            {kAva, true, true, CallEndReason::hangup, true, 4503, 6 * 3'600'000},
            {kMarco, true, false, CallEndReason::noAnswer, false, 0, 3 * 3'600'000},
            {kAva, false, false, CallEndReason::hangup, true, 42, 600'000},
        };
        const qint64 now = _clock.nowMs();
        for (const auto& call : calls) {
            CallSession session;
            session.peer = s(call.peer);
            session.incoming = call.incoming;
            session.video = call.video;
            if (call.connected)
                session.connectedAt = now - call.agoMs - call.duration * 1000;
            _clock.setWallMs(now - call.agoMs);
            state.calls().recordCall(session, call.reason, call.duration);
        }
        _clock.setWallMs(now);
    }

    bool problem(const QString& what)
    {
        std::fprintf(stderr, "calls: %s\n", qPrintable(what));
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

RootGalleryResult renderCallsGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // Process-wide services arm their timers on the clock of the moment and keep them: this clock is
    // never destroyed, so those timers never point at a freed one.
    static FakeClock* const held = new FakeClock(kNowMs);
    FakeClock& clock = *held;
    Clock::setInstance(&clock);
    GroupCallScreen::setCameraCounter([] { return 2; });
    Renderer renderer(clock, outDir);
    auto seeded = startState();
    if (!seeded) {
        renderer.problem(QStringLiteral("the seeded state did not start"));
    } else {
        for (const bool history : {false, true}) {
            if (history)
                renderer.seedHistory(*seeded->state);
            for (const bool dark : {false, true}) {
                for (const bool rtl : {false, true}) {
                    if (!history) {
                        renderer.renderVariant(*seeded->state, dark, rtl);
                        continue;
                    }
                    auto& theme = QuorvelThemeController::instance();
                    theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
                    theme.applyToApplication();
                    Renderer::Window w = renderer.open(*seeded->state, rtl);
                    w.navigator->push(new CallsScreen(*seeded->state, &clock));
                    renderer.shoot(w, QStringLiteral("calls-history"), dark, rtl);
                }
            }
        }
    }
    GroupCallScreen::setCameraCounter({});
    if (!shutDown(std::move(seeded)))
        renderer.problem(QStringLiteral("the state did not shut down"));
    Clock::setInstance(nullptr);
    return {renderer.files, renderer.failures};
}
