// The keyboard focus ring: which focus moves show it, that it surrounds the focused control and
// follows it, and that a pointer press puts it away.
#include <QPushButton>
#include <QTest>

#include "widget_testing.h"
#include "widgets/focus_ring.h"

namespace {

TEST(FocusRingRule, OnlyKeyboardFocusShowsTheRing)
{
    const std::pair<Qt::FocusReason, bool> cases[] = {
        {Qt::TabFocusReason, true},
        {Qt::BacktabFocusReason, true},
        {Qt::ShortcutFocusReason, true},
        {Qt::MouseFocusReason, false},
        {Qt::ActiveWindowFocusReason, false},
        {Qt::PopupFocusReason, false},
        {Qt::OtherFocusReason, false},
    };
    for (const auto& [reason, shows] : cases)
        EXPECT_EQ(FocusRing::showsFor(reason), shows) << int(reason);
}

class FocusRingTest : public KitTest { };

TEST_F(FocusRingTest, TabShowsARingAroundTheControlAndAPointerPressHidesIt)
{
    QWidget window;
    window.resize(300, 200);
    auto* first = new QPushButton(QStringLiteral("One"), &window);
    first->setGeometry(20, 20, 100, 36);
    auto* second = new QPushButton(QStringLiteral("Two"), &window);
    second->setGeometry(20, 100, 100, 36);
    auto* ring = new FocusRing(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    window.activateWindow();
    QApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    first->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(ring->target(), nullptr);

    QTest::keyClick(first, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), second);
    ASSERT_EQ(ring->target(), second);
    EXPECT_TRUE(ring->geometry().contains(second->geometry()));
    EXPECT_FALSE(ring->geometry().intersects(first->geometry()));
    const QImage shot = renderOn(window, Qt::black);
    // The ring shows just outside the control's edge.
    const QPoint edge(second->geometry().center().x(), second->geometry().top() - FocusRing::kGap - 1);
    EXPECT_GT(shot.pixelColor(edge).blue(), 150);

    // It follows the control when the layout moves it.
    second->move(40, 120);
    QApplication::processEvents();
    EXPECT_TRUE(ring->geometry().contains(second->geometry()));

    QTest::mousePress(first, Qt::LeftButton);
    EXPECT_EQ(ring->target(), nullptr);
    QTest::mouseRelease(first, Qt::LeftButton);
}

} // namespace
