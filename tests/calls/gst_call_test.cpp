// Two call engines in one process on the real WebRTC stack: test sources for capture, ICE on the
// loopback address only and no ICE server at all, signalling through the JSON codec on the event loop.
#include "calls/call_engine.h"
#include "calls/group_call_engine.h"
#include "calls/gst_rtc_backend.h"
#include "state/app_environment.h"
#include "support/qcoro_wait.h"

#include <QTest>
#include <QTimer>

#include <gst/gst.h>

#include <gtest/gtest.h>

namespace {

constexpr int kWaitMs = 60000; // generous for loaded CI machines; waits end as soon as met

GstRtcOptions testOptions()
{
    GstRtcOptions options;
    options.audioSource = QStringLiteral("audiotestsrc is-live=true wave=sine freq=440");
    options.videoSource = QStringLiteral("videotestsrc is-live=true"); // colour bars: bright top left
    options.audioSink = QStringLiteral("fakesink sync=false async=false");
    options.localAddresses = {QStringLiteral("127.0.0.1")};
    options.maxVideoHeight = 180; // keeps encoding cheap on small CI machines
    return options;
}

struct RealClient {
    QString account;
    std::shared_ptr<GstRtcBackend> backend;
    std::unique_ptr<CallEngine> engine;
    QStringList candidates;
    std::vector<CallEndReason> ended;
    RealClient* peer = nullptr;
};

class NoRing final : public RingPlayer {
public:
    void setLooping(bool) override { }
    QCoro::Task<void> play(QString) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    void hapticPulse() override { }
};

class GstCallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString missing;
        if (!GstRtcBackend::available(&missing))
            GTEST_SKIP() << "GStreamer element missing: " << missing.toStdString();
        setUp(a, "aaaa");
        setUp(b, "bbbb");
        a.peer = &b;
        b.peer = &a;
    }

    void setUp(RealClient& client, const QString& account)
    {
        client.account = account;
        client.backend = std::make_shared<GstRtcBackend>(testOptions());

        CallEngine::Callbacks callbacks;
        callbacks.sendCtl = [&client](const QString&, const Json& control) {
            const QByteArray bytes = json::dump(control);
            if (control.value("kind", std::string()) == "ice_batch")
                for (const auto& cand : control["cands"])
                    client.candidates.append(QString::fromStdString(cand["candidate"].get<std::string>()));
            RealClient* to = client.peer;
            const QString from = client.account;
            QTimer::singleShot(0, [to, from, bytes]() {
                if (to->engine)
                    auto task = to->engine->handleCtl(from, json::parse(bytes));
            });
        };
        callbacks.log = [&client](const QString& category, const QString& action, std::optional<Json> data) {
            if (qEnvironmentVariableIsSet("CALLS_TEST_VERBOSE"))
                qInfo("%s %s/%s %s", qPrintable(client.account), qPrintable(category), qPrintable(action),
                    data ? json::dump(*data).constData() : "");
        };
        callbacks.iceServers = []() -> QCoro::Task<Json> { co_return Json::array(); };
        callbacks.noiseSuppression = []() { return true; }; // webrtcdsp in the capture path
        callbacks.onCallEnded
            = [&client](const CallSession&, CallEndReason reason, qint64) { client.ended.push_back(reason); };
        CallEngine::Options options2;
        options2.ringPlayer = std::make_unique<NoRing>();
        options2.fallbackIceServers = Json::array(); // never a public server
        client.engine
            = std::make_unique<CallEngine>(client.backend, std::move(callbacks), std::move(options2));
    }

    void connectCall(bool video)
    {
        auto start = a.engine->startCall("bbbb", video);
        ASSERT_TRUE(QTest::qWaitFor([&]() { return b.engine->phase == CallPhase::incoming; }, kWaitMs));
        auto accept = b.engine->accept();
        ASSERT_TRUE(QTest::qWaitFor(
            [&]() { return a.engine->phase == CallPhase::active && b.engine->phase == CallPhase::active; },
            kWaitMs));
    }

    // Hangs up, then drops both stacks: every element the call used, webrtcbin and its threads
    // included, must be gone with them.
    void hangUpAndCheckReleased()
    {
        std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> used;
        for (const RealClient* client : {&a, &b}) {
            GstIterator* it = gst_bin_iterate_recurse(GST_BIN(client->backend->pipeline()));
            GValue item = G_VALUE_INIT;
            while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
                used.emplace_back(new GWeakRef, [](GWeakRef* ref) {
                    g_weak_ref_clear(ref);
                    delete ref;
                });
                g_weak_ref_init(used.back().get(), g_value_get_object(&item));
                g_value_reset(&item);
            }
            g_value_unset(&item);
            gst_iterator_free(it);
        }
        ASSERT_GT(used.size(), 20u);

        a.engine->hangUp();
        ASSERT_TRUE(QTest::qWaitFor([&]() { return b.engine->phase == CallPhase::ended; }, kWaitMs));
        QTest::qWait(100);
        EXPECT_EQ(a.backend->elementCount(), 0);
        EXPECT_EQ(b.backend->elementCount(), 0);
        EXPECT_EQ(a.ended.size(), 1u);
        EXPECT_EQ(b.ended.size(), 1u);

        for (RealClient* client : {&a, &b}) {
            client->engine.reset();
            client->backend.reset();
        }
        const auto alive = [&]() {
            QStringList names;
            for (const auto& ref : used)
                if (gpointer object = g_weak_ref_get(ref.get())) {
                    names.append(QString::fromUtf8(GST_OBJECT_NAME(object)));
                    g_object_unref(object);
                }
            return names;
        };
        EXPECT_TRUE(QTest::qWaitFor([&]() { return alive().isEmpty(); }, kWaitMs))
            << alive().size() << " of " << used.size()
            << " elements still alive: " << alive().mid(0, 12).join(u' ').toStdString();
    }

    RealClient a;
    RealClient b;
};

TEST_F(GstCallTest, VoiceCallConnectsOverLoopbackAndHangUpReleasesEverything)
{
    connectCall(false);
    EXPECT_GT(a.backend->elementCount(), 0);
    ASSERT_FALSE(a.candidates.isEmpty());
    for (const QString& candidate : a.candidates + b.candidates)
        EXPECT_TRUE(candidate.contains(QLatin1String(" 127.0.0.1 "))) << candidate.toStdString();
    EXPECT_FALSE(a.engine->remoteRenderer);
    // The peer's voice reaches the playback path (through the echo probe).
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() { return a.backend->receivedAudioBuffers() > 10 && b.backend->receivedAudioBuffers() > 10; },
        kWaitMs));
    hangUpAndCheckReleased();
}

TEST_F(GstCallTest, VideoCallFramesReachTheRemoteRenderer)
{
    connectCall(true);
    ASSERT_TRUE(a.engine->remoteRenderer);
    ASSERT_TRUE(b.engine->remoteRenderer);
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() {
            return a.engine->remoteRenderer->frameCount() > 3 && b.engine->remoteRenderer->frameCount() > 3;
        },
        kWaitMs));
    EXPECT_GT(a.engine->localRenderer->frameCount(), 0);
    // Camera off: the peer sees black frames; on again: the picture comes back.
    a.engine->toggleVideo();
    const int seen = b.engine->remoteRenderer->frameCount();
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() {
            const QImage frame = b.engine->remoteRenderer->currentFrame();
            return b.engine->remoteRenderer->frameCount() > seen + 5 && !frame.isNull()
                && qGray(frame.pixel(frame.width() / 2, frame.height() / 2)) < 40
                && qGray(frame.pixel(10, 10)) < 40;
        },
        kWaitMs))
        << b.engine->remoteRenderer->frameCount() - seen << " frames, gray "
        << qGray(b.engine->remoteRenderer->currentFrame().pixel(10, 10));
    a.engine->toggleVideo();
    EXPECT_TRUE(a.engine->session->videoOn);
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() {
            const QImage frame = b.engine->remoteRenderer->currentFrame();
            return !frame.isNull() && qGray(frame.pixel(10, 10)) > 120;
        },
        kWaitMs));
    // Test sources are no camera: there is nothing to switch to.
    awaitTask(a.engine->switchCamera());
    EXPECT_TRUE(a.engine->session->frontCamera);
    const QImage frame = b.engine->remoteRenderer->currentFrame();
    EXPECT_EQ(frame.size(), QSize(320, 180)); // 1280x720 asked, capped for the test
    hangUpAndCheckReleased();
}

TEST_F(GstCallTest, VoiceCallUpgradesToVideo)
{
    connectCall(false);
    a.engine->requestVideoUpgrade();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return b.engine->peerWantsVideo; }, kWaitMs));
    auto respond = b.engine->respondVideoUpgrade(true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            return a.engine->session->video && b.engine->session->video && a.engine->remoteRenderer
                && b.engine->remoteRenderer && a.engine->remoteRenderer->frameCount() > 3
                && b.engine->remoteRenderer->frameCount() > 3;
        },
        kWaitMs));
    EXPECT_EQ(a.engine->phase, CallPhase::active);
    EXPECT_EQ(b.engine->phase, CallPhase::active);
    hangUpAndCheckReleased();
}

// Every leg taps the one capture: attaching more legs while it runs, and legs that never negotiate
// (their connection holds what it is given), must not stall the capture that the other legs and the
// preview share. A fast source makes a bad attach order show at once.
TEST(GstCaptureTest, CaptureKeepsFlowingWhileLegsAttachAndWait)
{
    QString missing;
    if (!GstRtcBackend::available(&missing))
        GTEST_SKIP() << "GStreamer element missing: " << missing.toStdString();
    GstRtcOptions options = testOptions();
    options.audioSource = QStringLiteral("audiotestsrc is-live=true samplesperbuffer=48"); // 1 ms buffers
    auto backend = std::make_shared<GstRtcBackend>(options);
    const Json constraints = Json::parse(
        R"({"audio":{},"video":{"width":{"ideal":32},"height":{"ideal":18},"frameRate":{"ideal":200}}})");
    auto stream = awaitTask(backend->getUserMedia(constraints));
    ASSERT_EQ(stream->tracks().size(), 2u);
    int previewFrames = 0;
    QObject::connect(stream->videoTracks().front().get(), &RtcMediaTrack::frameReady,
        [&previewFrames](const QImage&) { ++previewFrames; });
    ASSERT_TRUE(QTest::qWaitFor([&]() { return previewFrames > 5; }, kWaitMs));

    // The media time that has reached each capture's tee, where the capture fans out to the preview
    // and the legs.
    std::vector<std::unique_ptr<std::atomic<qint64>>> teeTimes;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(backend->pipeline()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (g_str_has_prefix(GST_OBJECT_NAME(element), "tee")) {
            teeTimes.push_back(std::make_unique<std::atomic<qint64>>(0));
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(
                sink, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                    const GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                    if (GST_BUFFER_PTS_IS_VALID(buffer))
                        *static_cast<std::atomic<qint64>*>(data) = qint64(GST_BUFFER_PTS(buffer));
                    return GST_PAD_PROBE_OK;
                },
                teeTimes.back().get(), nullptr);
            gst_object_unref(sink);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    ASSERT_EQ(teeTimes.size(), 2u);

    std::vector<std::shared_ptr<RtcPeerConnection>> legs;
    for (int i = 0; i < 12; ++i) {
        auto pc = awaitTask(backend->createPeerConnection(Json::object()));
        for (const auto& track : stream->tracks())
            awaitTask(pc->addTrack(track, stream));
        legs.push_back(pc);
    }
    // Well past what a leg's queue could hold, both captures still run.
    std::vector<qint64> attached;
    for (const auto& time : teeTimes)
        attached.push_back(*time);
    const int previewAttached = previewFrames;
    const auto advanced = [&](size_t i) { return (*teeTimes[i] - attached[i]) / GST_MSECOND; };
    EXPECT_TRUE(QTest::qWaitFor(
        [&]() { return advanced(0) > 1500 && advanced(1) > 1500 && previewFrames > previewAttached + 20; },
        kWaitMs))
        << "captures ran on for " << advanced(0) << " and " << advanced(1) << " ms, the preview for "
        << previewFrames - previewAttached << " frames";

    for (auto& pc : legs)
        awaitTask(pc->close());
    legs.clear();
    awaitTask(stream->dispose());
    QTest::qWait(100);
    EXPECT_EQ(backend->elementCount(), 0);
}

// Three members in a mesh on the real stack: every leg connects and carries video, leaving releases it.
TEST(GstGroupCallTest, ThreeMembersConnectAndSeeEachOther)
{
    QString missing;
    if (!GstRtcBackend::available(&missing))
        GTEST_SKIP() << "GStreamer element missing: " << missing.toStdString();
    const QStringList accounts = {"aaaa", "bbbb", "cccc"};
    std::vector<std::shared_ptr<GstRtcBackend>> backends;
    std::vector<std::unique_ptr<GroupCallEngine>> engines;
    QStringList events;
    // Where the mesh stands, for a failure message.
    const auto mesh = [&]() {
        QStringList lines;
        for (size_t i = 0; i < engines.size(); ++i) {
            QStringList legs;
            for (const auto& [peer, leg] : engines[i]->legs)
                legs.append(QStringLiteral("%1 %2 %3 frames")
                                .arg(peer, leg->connected ? QStringLiteral("up") : QStringLiteral("down"),
                                    QString::number(leg->renderer ? leg->renderer->frameCount() : -1)));
            lines.append(accounts[qsizetype(i)] + QStringLiteral(": ") + legs.join(QStringLiteral(", ")));
        }
        return (lines + events).join(QLatin1Char('\n')).toStdString();
    };
    for (const QString& account : accounts) {
        backends.push_back(std::make_shared<GstRtcBackend>(testOptions()));
        GroupCallEngine::Callbacks callbacks;
        callbacks.sendCtl
            = [&engines, &accounts, account](const QString&, const Json& control, std::optional<QString>) {
                  Json ctl = Json::object();
                  ctl["op"] = "gcall";
                  for (auto& [key, value] : control.items())
                      ctl[key] = value;
                  const QByteArray bytes = json::dump(ctl);
                  for (int i = 0; i < accounts.size(); ++i) {
                      if (accounts[i] == account)
                          continue;
                      GroupCallEngine* to = engines[size_t(i)].get();
                      QTimer::singleShot(0, [to, account, bytes]() {
                          Json received = json::parse(bytes);
                          received.erase("op");
                          auto task = to->handleCtl(account, received);
                      });
                  }
              };
        callbacks.iceServers = []() -> QCoro::Task<Json> { co_return Json::array(); };
        callbacks.myAccountId = [account]() -> std::optional<QString> { return account; };
        callbacks.log = [&events, account](
                            const QString& category, const QString& action, std::optional<Json> data) {
            events.append(
                QStringLiteral("%1 %2/%3 %4")
                    .arg(account, category, action, data ? QString::fromUtf8(json::dump(*data)) : QString()));
        };
        GroupCallEngine::Options options;
        options.fallbackIceServers = Json::array();
        engines.push_back(std::make_unique<GroupCallEngine>(backends.back(), std::move(callbacks), options));
    }
    ASSERT_TRUE(awaitTask(engines[0]->start("g1", true)));
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return engines[1]->infoFor("g1") && engines[2]->infoFor("g1"); }, kWaitMs));
    ASSERT_TRUE(awaitTask(engines[1]->join("g1")));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return engines[0]->connectedCount() == 1; }, kWaitMs)) << mesh();
    ASSERT_TRUE(awaitTask(engines[2]->join("g1")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            for (const auto& engine : engines) {
                if (engine->connectedCount() != 2)
                    return false;
                for (const auto& [peer, leg] : engine->legs)
                    if (!leg->renderer || leg->renderer->frameCount() < 2)
                        return false;
            }
            return true;
        },
        kWaitMs))
        << mesh();
    for (auto& engine : engines)
        awaitTask(engine->leave());
    QTest::qWait(100);
    for (const auto& backend : backends)
        EXPECT_EQ(backend->elementCount(), 0);
}

} // namespace

// The program's backend loads the stack's library from beside the application library at its first
// use, and builds a real connection with it.
TEST(GstLazyBackendTest, LoadsTheStackAtItsFirstUse)
{
    QString missing;
    if (!GstRtcBackend::available(&missing))
        GTEST_SKIP() << "GStreamer element missing: " << missing.toStdString();
    const std::shared_ptr<RtcBackend> backend = makeLazyGstRtcBackend();
    auto pc = awaitTask(backend->createPeerConnection(Json::object()));
    ASSERT_TRUE(pc);
    awaitTask(pc->close());
}
