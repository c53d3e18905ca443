// The tour and the terms screen from the keyboard, offscreen over a real application state: the tour
// is opaque over what lies beneath, keeps "Skip" in the window's corner at any width and in either
// direction, and steps with Enter and the arrows and ends with Escape; Enter agrees to the terms.
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/state_fixture.h"

#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/tour_screen.h"
#include "theme/quorvel_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

using namespace statetest;

namespace {

class TourTermsKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
        user = std::make_unique<TestClient>(QStringLiteral("http://127.0.0.1:1"));
        user->boot();
    }
    void TearDown() override
    {
        delete window;
        user.reset();
    }

    // A bright window of `width` with `layer` over all of it, shown and active.
    void show(QWidget* layer, int width, Qt::LayoutDirection direction = Qt::LeftToRight)
    {
        window = new QWidget;
        window->setLayoutDirection(direction);
        window->resize(width, 800);
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor(255, 0, 0));
        window->setPalette(palette);
        layer->setParent(window);
        layer->setGeometry(window->rect());
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window);
        QApplication::processEvents();
    }
    // A key as the user types it: to the widget that has the focus.
    void type(int key)
    {
        QWidget* target = window->focusWidget() ? window->focusWidget() : window;
        QTest::keyClick(target, Qt::Key(key));
        QApplication::processEvents();
        QApplication::processEvents();
    }

    std::unique_ptr<TestClient> user;
    QWidget* window = nullptr;
};

TEST_F(TourTermsKeysTest, TheTourIsOpaqueAndKeepsSkipInTheCorner)
{
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction);
        auto* tour = new TourOverlay(user->state->account());
        show(tour, 1600, direction);
        // Nothing of the window beneath shows through, not even behind the slide's text: the tour
        // looks the same over red and over blue.
        const QImage overRed = window->grab().toImage();
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor(0, 0, 255));
        window->setPalette(palette);
        const QImage overBlue = window->grab().toImage();
        EXPECT_TRUE(overRed == overBlue);
        // "Skip" sits in the top corner of the trailing side, not beside the centred column.
        const QRect skip(tour->skipButton()->mapTo(tour, QPoint(0, 0)), tour->skipButton()->size());
        EXPECT_LE(skip.top(), 40);
        if (direction == Qt::LeftToRight)
            EXPECT_GE(skip.right(), tour->width() - 40);
        else
            EXPECT_LE(skip.left(), 40);
        delete window;
        window = nullptr;
    }
}

TEST_F(TourTermsKeysTest, TheTourStepsWithEnterAndTheArrowsAndEscapeSkipsIt)
{
    user->state->account().replayTour();
    ASSERT_FALSE(user->state->account().tourSeen());
    auto* tour = new TourOverlay(user->state->account());
    show(tour, 900);
    ASSERT_EQ(window->focusWidget(), tour);
    struct Step {
        int key;
        int index;
    };
    const Step steps[] = {
        {Qt::Key_Right, 1}, {Qt::Key_Return, 2}, {Qt::Key_Left, 1}, {Qt::Key_Left, 0},
        {Qt::Key_Left, 0}, // not before the first
        {Qt::Key_Enter, 1}, {Qt::Key_Right, 2}, {Qt::Key_Right, 3},
        {Qt::Key_Right, 3}, // an arrow never ends the tour
        {Qt::Key_Tab, 3}, // nor leaves it
    };
    for (const Step& step : steps) {
        type(step.key);
        EXPECT_EQ(tour->model().index(), step.index) << step.key;
        EXPECT_EQ(window->focusWidget(), tour) << step.key;
    }
    EXPECT_FALSE(user->state->account().tourSeen());
    type(Qt::Key_Escape);
    EXPECT_TRUE(user->state->account().tourSeen());

    // Right to left the arrows turn round; Enter on the last slide ends the tour as its button does.
    delete window;
    window = nullptr;
    user->state->account().replayTour();
    tour = new TourOverlay(user->state->account());
    show(tour, 900, Qt::RightToLeft);
    type(Qt::Key_Left);
    EXPECT_EQ(tour->model().index(), 1);
    type(Qt::Key_Right);
    EXPECT_EQ(tour->model().index(), 0);
    for (int i = 0; i < 3; ++i)
        type(Qt::Key_Return);
    EXPECT_EQ(tour->model().index(), 3);
    EXPECT_FALSE(user->state->account().tourSeen());
    type(Qt::Key_Return);
    EXPECT_TRUE(user->state->account().tourSeen());
}

TEST_F(TourTermsKeysTest, EnterAgreesToTheTerms)
{
    ASSERT_FALSE(user->state->account().eulaAccepted());
    show(new EulaScreen(user->state->account()), 720);
    type(Qt::Key_Space); // not an answer
    EXPECT_FALSE(user->state->account().eulaAccepted());
    type(Qt::Key_Return);
    EXPECT_TRUE(user->state->account().eulaAccepted());
}

} // namespace
