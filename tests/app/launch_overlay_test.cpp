// The launch overlay: when it leaves and why, on the application clock, and what it lets through.
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "app/root_state.h"
#include "diag/event_log.h"
#include "screens/onboarding/launch_screen.h"
#include "widgets/widget_testing.h"

namespace {

struct DismissCase {
    double t;
    bool booted, dataReady, onboarded, tapped;
    const char* reason; // null: stays
};

TEST(LaunchDismissal, Rule)
{
    const DismissCase cases[] = {
        {7.0, false, true, true, true, nullptr}, // never before boot
        {6.0, true, false, false, false, "cap"},
        {5.9, true, false, true, true, nullptr}, // data not ready: only the cap
        {2.99, true, true, true, false, nullptr},
        {3.0, true, true, true, false, "ready"},
        {3.99, true, true, false, false, nullptr},
        {4.0, true, true, false, false, "ready"},
        {0.49, true, true, true, true, nullptr},
        {0.5, true, true, true, true, "tap"},
        {1.0, true, true, false, true, "tap"},
        {6.2, true, true, true, true, "cap"},
    };
    for (const DismissCase& c : cases) {
        const auto reason = launchDismissReason(c.t, c.booted, c.dataReady, c.onboarded, c.tapped);
        if (c.reason)
            EXPECT_EQ(reason, QString::fromLatin1(c.reason)) << c.t;
        else
            EXPECT_EQ(reason, std::nullopt) << c.t;
    }
}

class LaunchOverlayTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        window.resize(540, 960);
        below = new QPushButton(QStringLiteral("below"), &window);
        below->setGeometry(window.rect());
        QObject::connect(below, &QPushButton::clicked, [this] { ++belowClicks; });
    }

    void start(const std::function<void(RootFlags&)>& initial)
    {
        state.update(initial);
        overlay = new LaunchOverlay(state, &window, &log);
        overlay->setGeometry(window.rect());
        window.show();
        QApplication::processEvents();
    }

    // Advances to `ms` after the start.
    void at(qint64 ms) { clock.advance(ms - clock.monotonicMs()); }

    void tap()
    {
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(270, 480));
        QApplication::processEvents();
    }

    QList<DiagEvent> splashEvents() const
    {
        QList<DiagEvent> out;
        for (const DiagEvent& event : log.events()) {
            if (event.cat == u"lifecycle" && event.action == u"splash_done")
                out.append(event);
        }
        return out;
    }

    // Leaves at `expectedMs` (to within one 16-ms frame) for `why`, logged once.
    void expectLeftAt(qint64 expectedMs, const char* why)
    {
        ASSERT_TRUE(overlay->fading());
        EXPECT_EQ(overlay->reason(), QString::fromLatin1(why));
        const auto events = splashEvents();
        ASSERT_EQ(events.size(), 1);
        const qint64 ms = events[0].data->at("ms").get<qint64>();
        EXPECT_GT(ms, expectedMs - 17);
        EXPECT_LT(ms, expectedMs + 17);
        EXPECT_EQ(events[0].data->at("why").get<std::string>(), why);
    }

    MemoryRootState state;
    EventLog log{&clock};
    QWidget window;
    QPushButton* below = nullptr;
    int belowClicks = 0;
    LaunchOverlay* overlay = nullptr;
};

TEST_F(LaunchOverlayTest, AnOnboardedUserWithDataReadySeesItLeaveAtThreeSeconds)
{
    start([](RootFlags& f) { f.booted = f.dataReady = f.onboarded = true; });
    at(2990);
    EXPECT_FALSE(overlay->fading());
    at(3020);
    expectLeftAt(3000, "ready");

    // Taps are still absorbed while it fades; once gone they reach the screen below.
    tap();
    EXPECT_EQ(belowClicks, 0);
    at(3020 + LaunchOverlay::kFadeMs / 2);
    EXPECT_GT(overlay->opacity(), 0.0);
    EXPECT_LT(overlay->opacity(), 1.0);
    at(3400);
    EXPECT_TRUE(overlay->gone());
    EXPECT_FALSE(overlay->isVisible());
    tap();
    EXPECT_EQ(belowClicks, 1);
    at(8000);
    EXPECT_EQ(splashEvents().size(), 1);
}

TEST_F(LaunchOverlayTest, NotYetOnboardedLeavesAtFourSeconds)
{
    start([](RootFlags& f) { f.booted = f.dataReady = true; });
    at(3990);
    EXPECT_FALSE(overlay->fading());
    at(4020);
    expectLeftAt(4000, "ready");
}

TEST_F(LaunchOverlayTest, DataThatNeverLoadsMeetsTheCapAtSixSeconds)
{
    start([](RootFlags& f) { f.booted = f.onboarded = true; });
    at(5990);
    EXPECT_FALSE(overlay->fading());
    at(6020);
    expectLeftAt(6000, "cap");
}

TEST_F(LaunchOverlayTest, AStateThatBootsLateEndsItAtOnceWithTheCap)
{
    start([](RootFlags&) {});
    at(7000);
    EXPECT_FALSE(overlay->fading());
    EXPECT_DOUBLE_EQ(overlay->t(), LaunchOverlay::kSeconds); // the last frame stays
    state.update([](RootFlags& f) { f.booted = true; });
    expectLeftAt(6500, "cap");
}

TEST_F(LaunchOverlayTest, ATapAfterHalfASecondWithDataReadyDismisses)
{
    start([](RootFlags& f) { f.booted = f.dataReady = f.onboarded = true; });
    at(1000);
    tap();
    expectLeftAt(1000, "tap");
}

TEST_F(LaunchOverlayTest, AnEarlyTapWaitsForHalfASecond)
{
    start([](RootFlags& f) { f.booted = f.dataReady = true; });
    at(300);
    tap();
    EXPECT_FALSE(overlay->fading());
    at(520);
    expectLeftAt(500, "tap");
}

TEST_F(LaunchOverlayTest, ATapBeforeTheDataIsReadyWaitsForIt)
{
    start([](RootFlags& f) { f.booted = true; });
    at(1000);
    tap();
    at(2000);
    EXPECT_FALSE(overlay->fading());
    EXPECT_EQ(belowClicks, 0);
    state.update([](RootFlags& f) { f.dataReady = true; });
    expectLeftAt(2000, "tap");
}

TEST(LaunchPainter, SceneIsCentredAtTheSmallerScale)
{
    // Much wider than 9:16: the height's scale, centred horizontally; and the other way round.
    EXPECT_DOUBLE_EQ(LaunchPainter::designScale(QSizeF(2000, 960)), 0.5);
    EXPECT_EQ(LaunchPainter::designOrigin(QSizeF(2000, 960)), QPointF(730, 0));
    EXPECT_DOUBLE_EQ(LaunchPainter::designScale(QSizeF(540, 3000)), 0.5);
    EXPECT_EQ(LaunchPainter::designOrigin(QSizeF(540, 3000)), QPointF(0, 1020));

    // Curves: pop overshoots and settles; enter and fadeIn end at 1.
    EXPECT_NEAR(LaunchPainter::pop(0, 0, 1), 0, 1e-12);
    EXPECT_GT(LaunchPainter::pop(0.6, 0, 1), 1.05);
    EXPECT_DOUBLE_EQ(LaunchPainter::pop(2, 0, 1), 1);
    EXPECT_DOUBLE_EQ(LaunchPainter::enter(5, 2.9, 0.6), 1);
    EXPECT_DOUBLE_EQ(LaunchPainter::fadeIn(0, 0.2, 1.2), 0);

    // At 0 s only the canvas shows; at 4 s the logo stands in the middle and the sides stay empty.
    const QSize size(2000, 960);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    const auto render = [&](double t) {
        image.fill(Qt::red);
        QPainter painter(&image);
        LaunchPainter::paint(painter, size, t, true);
    };
    render(0);
    EXPECT_EQ(image.pixelColor(1000, 400), QColor(Qt::black));
    render(4);
    EXPECT_EQ(image.pixelColor(100, 400), QColor(Qt::black));
    int lit = 0;
    for (int y = 200; y < 600; y += 10)
        lit += image.pixelColor(1000, y).lightness() > 60 ? 1 : 0;
    EXPECT_GT(lit, 10);

    image.fill(Qt::red);
    QPainter light(&image);
    LaunchPainter::paint(light, size, 0, false);
    light.end();
    EXPECT_EQ(image.pixelColor(10, 10), QColor(0xFFF8FAFD));
}

} // namespace
