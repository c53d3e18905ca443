// The in-call overlay on the real WebRTC stack: two application states whose calls run on GStreamer
// test sources over loopback, signalling sealed through the local relay. The callee's overlay paints
// the caller's frames (colour bars) under the shade and its own camera in the mirrored tile.
#include "models/theme_mode.h"
#include "state/call_glue.h"
#include "state/calls_fixture.h"

#include "app/app_scope.h"
#include "calls/gst_rtc_backend.h"
#include "calls/video_renderer.h"
#include "screens/calls/call_screen.h"
#include "screens/calls/call_video.h"
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QTest>

using namespace statetest;

namespace {

GstRtcOptions testSources()
{
    GstRtcOptions options;
    options.audioSource = QStringLiteral("audiotestsrc is-live=true wave=sine freq=440");
    options.videoSource = QStringLiteral("videotestsrc is-live=true"); // colour bars
    options.audioSink = QStringLiteral("fakesink sync=false async=false");
    options.localAddresses = {QStringLiteral("127.0.0.1")};
    options.maxVideoHeight = 180; // cheap to encode on small machines
    return options;
}

} // namespace

class CallOverlayGstTest : public CallsTest {
protected:
    CallOverlayGstTest() { waitForDeviceList = true; }
    void SetUp() override
    {
        QString missing;
        if (!GstRtcBackend::available(&missing))
            GTEST_SKIP() << "GStreamer element missing: " << missing.toStdString();
        CallsTest::SetUp();
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    }

    std::unique_ptr<TestClient> realClient()
    {
        auto c = client();
        c->rtcBackend = std::make_shared<GstRtcBackend>(testSources());
        c->make();
        return registerAndJoin(std::move(c));
    }
};

TEST_F(CallOverlayGstTest, RemoteFramesFillTheOverlay)
{
    auto alice = realClient();
    auto bob = realClient();
    contact(*alice, *bob);
    contact(*bob, *alice);
    const auto both = {alice.get(), bob.get()};

    QWidget window;
    window.resize(420, 760);
    auto* overlay = new CallOverlay(*bob->state, nullptr, &window);
    overlay->setGeometry(window.rect());
    AppScope::attach(&window, bob->state.get());
    window.show();

    awaitTask(alice->state->calls().engine().startCall(accountOf(*bob), true));
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*bob) == CallPhase::incoming; }, 60'000))
        << bob->logText();
    awaitTask(bob->state->calls().acceptIncoming());
    const CallEngine& engine = bob->state->calls().engine();
    ASSERT_TRUE(pumpUntil(
        both,
        [&] {
            return phaseOf(*bob) == CallPhase::active && engine.remoteRenderer
                && engine.remoteRenderer->frameCount() > 3;
        },
        60'000))
        << bob->logText();

    VideoSurface* remote = overlay->remoteSurface();
    ASSERT_FALSE(remote->isHidden());
    EXPECT_EQ(remote->renderer(), engine.remoteRenderer.get());
    // Frames arriving repaint the surface; its middle shows the bars, not the empty background.
    const int painted = remote->framesPainted();
    ASSERT_TRUE(pumpUntil(
        both,
        [&] {
            QApplication::processEvents();
            return remote->framesPainted() > painted + 3;
        },
        60'000));
    const QImage picture = remote->grab().toImage();
    int bright = 0;
    for (int x = 10; x < picture.width(); x += 20)
        bright += qGray(picture.pixel(x, picture.height() / 2)) > 100 ? 1 : 0;
    EXPECT_GT(bright, 5);
    ASSERT_FALSE(overlay->localSurface()->isHidden());
    EXPECT_GT(engine.localRenderer->frameCount(), 0);

    bob->state->calls().engine().hangUp();
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*alice) == CallPhase::idle && phaseOf(*bob) == CallPhase::idle; },
        60'000));
    EXPECT_FALSE(overlay->showsCall());
}
