/*
 * Checks the glow that an Overhang draws around a GlassCard as a widget of its own. The glow must
 * not take clicks meant for a neighbour, and inside a scroll area it must move, hide and go away
 * together with its card. The tests find the glow through its target, since it is a separate
 * widget in the card's window.
 */
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "widget_testing.h"
#include "widgets/glass.h"
#include "widgets/overhang.h"

namespace {

using OverhangTest = KitTest;

// Searches down from the window, because the glow need not be a child of its target. Gives null
// when no overhang has this target.
Overhang* overhangOf(QWidget* target)
{
    for (auto* o : target->window()->findChildren<Overhang*>())
        if (o->target() == target)
            return o;
    return nullptr;
}

TEST_F(OverhangTest, GlowsLetClicksThroughToNeighbours)
{
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(4);
    int clicks = 0;
    auto* button = new QPushButton(QStringLiteral("Below"));
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    layout->addWidget(button);
    layout->addWidget(new GlassCard(new QWidget, QMargins(10, 10, 10, 10), 16, QColor(0xFF00E5A0), true));
    root.resize(300, 200);
    root.show();
    QApplication::processEvents();
    // The card's glow reaches over the button; the click still lands on it.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() - 2));
    EXPECT_EQ(clicks, 1);
}

TEST_F(OverhangTest, FollowsItsViewAndStaysInsideAScrolledViewport)
{
    QScrollArea area;
    area.resize(300, 200);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    // With the 60 px card the content is 860 px high in a view of about 200, so it can scroll. The
    // card starts at 400, out of sight; scrolling by 380 brings it to 20.
    layout->setContentsMargins(30, 400, 30, 400);
    auto* card = new GlassCard(new QWidget, QMargins(10, 10, 10, 10), 16, QColor(0xFF00E5A0), true);
    card->setFixedHeight(60);
    layout->addWidget(card);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.show();
    QApplication::processEvents();

    Overhang* glow = overhangOf(card);
    ASSERT_NE(glow, nullptr);
    // Never hosted above the viewport, so scrolling carries it with the content; and inside the
    // content, which the scroll area fills with its background: under it, it would not show.
    EXPECT_TRUE(area.viewport()->isAncestorOf(glow));
    EXPECT_TRUE(content->autoFillBackground());
    EXPECT_TRUE(content->isAncestorOf(glow));
    // Both positions are taken in the viewport's coordinates, so scrolling cancels out as long as
    // glow and card move together.
    const auto offset = [&] {
        return glow->mapTo(area.viewport(), QPoint(0, 0)) - card->mapTo(area.viewport(), QPoint(0, 0));
    };
    const QPoint before = offset();
    area.verticalScrollBar()->setValue(380);
    QApplication::processEvents();
    EXPECT_EQ(offset(), before);
    EXPECT_TRUE(glow->isVisible());

    card->hide();
    QApplication::processEvents();
    EXPECT_FALSE(glow->isVisible());
    delete card;
    // processEvents() leaves deferred deletions pending, so they are delivered by hand; a glow
    // released with deleteLater() is then gone before the search.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(area.findChildren<Overhang*>().isEmpty());
}

} // namespace
