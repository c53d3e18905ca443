// The home screen over a real application state connected to the local relay: rows swiped with the
// mouse and the touchpad, the row menu, the two-pane layout with Escape, the breakpoint, the group
// info sheet as an admin and as a member, and messages from other clients that put their chats at
// the top with an unread badge.
#include "crypto/quorvel_invite.h"
#include "data/message_store.h"
#include "ink_rows.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/state_fixture.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/group_info_sheets.h"
#include "screens/screen_parts.h"
#include "screens/settings/settings_screen.h"
#include "screens/stories/story_strip.h"
#include "state/chats/messenger_test_seam.h"
#include "state/messaging/conversation_book_test_seam.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace statetest;

namespace {

FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

class HomeScreenTest : public RelayStateTest {
protected:
    void SetUp() override
    {
        RelayStateTest::SetUp();
        Clock::setInstance(&processClock());
        user = joinedClient();
    }

    void TearDown() override
    {
        delete window;
        window = nullptr;
        peers.clear();
        user.reset();
        Clock::setInstance(nullptr);
    }

    // A registered peer that the user has added; returns the user's contact id of it.
    QString addPeer(const QString& nickname)
    {
        peers.push_back(joinedClient());
        const QString account = accountOf(*peers.back());
        const auto refusal = awaitTask(user->state->conversations().addContactById(account, nickname));
        EXPECT_FALSE(refusal) << refusal->toStdString();
        for (const Conversation& conversation : user->state->conversations().all()) {
            if (conversation.contact.accountId == account)
                return conversation.contact.id;
        }
        return {};
    }

    void showHome(int width)
    {
        window = new QWidget;
        window->resize(width, 800);
        new SnackHost(window);
        AppScope::attach(window, user->state.get());
        navigator = new Navigator(window);
        navigator->setGeometry(window->rect());
        home = new HomeScreen(*user->state);
        navigator->push(home, RouteOptions{});
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window);
        settle();
    }

    void resize(int width)
    {
        window->resize(width, 800);
        navigator->setGeometry(window->rect());
        settle();
    }

    // The conversation of `from` with `account`, added when `from` has none yet.
    static QString chatWith(TestClient& from, const QString& account)
    {
        const auto find = [&] {
            for (const Conversation& conversation : from.state->conversations().all()) {
                if (conversation.contact.accountId == account)
                    return conversation.contact.id;
            }
            return QString();
        };
        if (find().isEmpty())
            awaitTask(from.state->conversations().addContactById(account));
        return find();
    }

    // Puts group conversations into the user's state as the groups concern loads them: the group
    // contacts are stored, the state starts again, and each conversation gets its group.
    void placeGroups(const QList<Group>& groups)
    {
        for (const Group& group : groups) {
            const Contact contact{group.convId(), group.name, QString(), false, std::nullopt, false};
            awaitTask(user->state->messageStore().upsertContact(contact, kStartWallMs));
        }
        user->restart();
        for (const Group& group : groups) {
            Conversation* conversation = user->state->conversations().conversationById(group.convId());
            ASSERT_NE(conversation, nullptr) << group.gid.toStdString();
            conversation->group = group;
        }
    }

    // Waits on the network with the virtual clocks following real time, so that the connection's
    // deadlines (on the process clock) mean what they say however fast the loop spins.
    bool waitForNetwork(const std::function<bool()>& cond)
    {
        QElapsedTimer real;
        real.start();
        qint64 moved = 0;
        return spinUntil(
            [&] {
                const qint64 step = real.elapsed() - moved;
                moved += step;
                user->clock.advance(step);
                processClock().advance(step);
                QApplication::processEvents();
                return cond();
            },
            kNetworkWaitMs);
    }

    void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            user->clock.advance(50);
            processClock().advance(50);
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    ChatsScreen* chats() const { return qobject_cast<ChatsScreen*>(home->tabScreen(0)); }
    QRect rowRect(const QString& contactId) const
    {
        const int row = chats()->model()->rowOf(contactId);
        EXPECT_GE(row, 0) << contactId.toStdString();
        return chats()->list()->visualRect(chats()->model()->index(row, 0));
    }
    QWidget* viewport() const { return chats()->list()->viewport(); }
    QString topRoute() const { return navigator->top() ? navigator->top()->name() : QString(); }
    void closeViewer()
    {
        if (topRoute() == u"storyViewer")
            navigator->top()->close();
        settle();
    }
    QAbstractButton* button(const QString& name) const
    {
        return navigator->top() ? navigator->top()->page()->findChild<QAbstractButton*>(name) : nullptr;
    }
    void click(QAbstractButton* b)
    {
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
        settle();
    }

    void drag(const QString& contactId, double fraction)
    {
        const QRect rect = rowRect(contactId);
        const QPoint from(rect.center().x(), rect.center().y());
        const QPoint to(from.x() + int(fraction * viewport()->width()), from.y());
        QTest::mousePress(viewport(), Qt::LeftButton, {}, from);
        for (int i = 1; i <= 4; ++i)
            QTest::mouseMove(viewport(), from + (to - from) * i / 4);
        QTest::mouseRelease(viewport(), Qt::LeftButton, {}, to);
        settle();
    }

    // A horizontal touchpad scroll over the row, with its begin, update and end phases.
    void touchpadSwipe(const QString& contactId, int dx)
    {
        const QPointF at = rowRect(contactId).center();
        const QPointF global = viewport()->mapToGlobal(at);
        const Qt::ScrollPhase phases[] = {Qt::ScrollBegin, Qt::ScrollUpdate, Qt::ScrollUpdate, Qt::ScrollEnd};
        const int steps[] = {0, dx / 2, dx - dx / 2, 0};
        for (int i = 0; i < 4; ++i) {
            QWheelEvent event(at, global, QPoint(steps[i], 0), QPoint(steps[i] * 2, 0), Qt::NoButton,
                Qt::NoModifier, phases[i], false);
            QApplication::sendEvent(viewport(), &event);
        }
        settle();
    }

    std::unique_ptr<TestClient> user;
    std::vector<std::unique_ptr<TestClient>> peers;
    QWidget* window = nullptr;
    Navigator* navigator = nullptr;
    HomeScreen* home = nullptr;
};

TEST_F(HomeScreenTest, TheLastCardScrollsClearOfTheComposeButton)
{
    user->state->conversations().loadDemoChats();
    for (const int width : {420, 1280}) {
        SCOPED_TRACE(width);
        showHome(width);
        ChatListView* list = chats()->list();
        list->scrollToBottom();
        settle();
        ASSERT_GT(list->verticalScrollBar()->maximum(), 0); // the list is long enough to scroll
        // The lowest item that draws a card, scrolled as far as it goes, ends above the button's disc.
        int lastCardBottom = -1;
        for (int row = 0; row < chats()->model()->rowCount(); ++row) {
            if (chats()->model()->item(row).kind == ChatListModel::Kind::bottomMargin)
                continue;
            const QRect item = list->visualRect(chats()->model()->index(row, 0));
            lastCardBottom
                = std::max(lastCardBottom, list->viewport()->mapTo(chats(), item.bottomLeft()).y());
        }
        const QWidget* compose = chats()->composeButton();
        EXPECT_LT(lastCardBottom, compose->geometry().top() + 8);
        delete window;
        window = nullptr;
    }
}

TEST_F(HomeScreenTest, SwipesArchiveAndAskToDeleteAndTheRowMenuMutes)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString carol = addPeer(QStringLiteral("Carol"));
    showHome(420);
    ASSERT_FALSE(home->wide());
    ChatListModel* model = chats()->model();
    EXPECT_EQ(model->contactIds(chatlist::Section::active), (QStringList{carol, bob}));

    // A short drag does nothing; a drag past the threshold archives, and the row only moves section.
    drag(bob, 0.2);
    EXPECT_EQ(model->contactIds(chatlist::Section::archived), QStringList{});
    drag(bob, 0.6);
    EXPECT_EQ(model->contactIds(chatlist::Section::active), QStringList{carol});
    EXPECT_EQ(model->contactIds(chatlist::Section::archived), QStringList{bob});
    EXPECT_EQ(chats()->list()->swipeRow(), -1);
    drag(bob, 0.6); // from the archived section: unarchive
    EXPECT_EQ(model->contactIds(chatlist::Section::active), (QStringList{carol, bob}));

    // A touchpad swipe towards the start asks before deleting; cancelling keeps the chat.
    touchpadSwipe(carol, -300);
    ASSERT_EQ(topRoute(), u"deleteChat");
    click(button(QStringLiteral("cancelButton")));
    settle();
    EXPECT_EQ(model->contactIds(chatlist::Section::active), (QStringList{carol, bob}));
    touchpadSwipe(carol, -300);
    click(button(QStringLiteral("confirmButton")));
    settle();
    EXPECT_EQ(model->contactIds(chatlist::Section::active), QStringList{bob});

    // The dot button opens the actions sheet; "Mute notifications" mutes, and the sheet then offers
    // to unmute.
    const QRect rect = rowRect(bob);
    const QPointF dots = ChatRowGeometry::triDot(rect, false).center();
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, dots.toPoint());
    settle();
    ASSERT_EQ(topRoute(), u"chatActions");
    EXPECT_EQ(button(QStringLiteral("Export chat")) != nullptr, true);
    click(button(QStringLiteral("Mute notifications")));
    settle();
    EXPECT_TRUE(homelocal::isMutedChatLocal(*user->state, bob));
    chats()->showActions(bob);
    settle();
    EXPECT_NE(button(QStringLiteral("Unmute notifications")), nullptr);

    // "Block" opens the block sheet; blocking everything there moves the row to the blocked section.
    click(button(QStringLiteral("Block")));
    settle();
    ASSERT_EQ(topRoute(), u"blockSheet");
    click(button(QStringLiteral("Block everything")));
    settle();
    EXPECT_EQ(model->contactIds(chatlist::Section::blocked), QStringList{bob});
}

TEST_F(HomeScreenTest, TheSettingsTabOpensTheLinkedDevices)
{
    showHome(420);
    home->selectTab(3);
    settle();
    click(home->findChild<QAbstractButton*>(QStringLiteral("linkedDevices")));
    settle();
    EXPECT_EQ(topRoute(), u"devices");
}

// The compose button's glow and the chosen theme tile's glow fade out inside their own widgets: a
// glow that reaches their edge is seen cut off square.
TEST_F(HomeScreenTest, GlowsFadeOutInsideTheirButtons)
{
    showHome(420);
    EXPECT_LE(edgeAlpha(chats()->composeButton()), 2);
    home->selectTab(3);
    settle();
    auto* tile = home->findChild<QAbstractButton*>(QStringLiteral("themeSystem"));
    ASSERT_NE(tile, nullptr);
    ASSERT_EQ(user->state->preferences().themeMode(), ThemeMode::system); // the glowing tile
    EXPECT_LE(edgeAlpha(tile), 2);
}

// A start builds the chats tab alone; another tab is built when its item is first clicked and kept
// from then on, and a new layout at the breakpoint builds the tab on show alone again.
TEST_F(HomeScreenTest, ATabIsBuiltWhenItIsFirstShown)
{
    showHome(420);
    const auto item = [this](home::Tab tab) {
        return home->findChild<QAbstractButton*>(
            QStringLiteral("tab:") + QString::fromLatin1(home::tabLabelKey(int(tab))));
    };
    ASSERT_NE(chats(), nullptr);
    EXPECT_TRUE(chats()->isVisible());
    for (int tab = 1; tab < home::kTabCount; ++tab)
        EXPECT_EQ(home->tabScreen(tab), nullptr) << tab;
    EXPECT_EQ(home->findChild<SettingsScreen*>(), nullptr);

    click(item(home::Tab::settings));
    auto* settings = qobject_cast<SettingsScreen*>(home->tabScreen(int(home::Tab::settings)));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(chats()->isVisible());
    EXPECT_EQ(home->tabScreen(int(home::Tab::calls)), nullptr);
    click(item(home::Tab::chats));
    click(item(home::Tab::settings));
    EXPECT_EQ(home->tabScreen(int(home::Tab::settings)), settings);
    EXPECT_EQ(home->findChildren<SettingsScreen*>().size(), 1);

    resize(880);
    ASSERT_TRUE(home->wide());
    settings = qobject_cast<SettingsScreen*>(home->tabScreen(int(home::Tab::settings)));
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(chats(), nullptr);
    click(item(home::Tab::chats));
    ASSERT_NE(chats(), nullptr);
    EXPECT_TRUE(chats()->isVisible());
    EXPECT_EQ(home->detail()->objectName(), u"DetailPlaceholder");
}

TEST_F(HomeScreenTest, ARowsAvatarOpensThePictureViewerAndATapClosesIt)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    showHome(420);
    const QPoint avatar = ChatRowGeometry::avatar(rowRect(bob), false).center().toPoint();
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, avatar);
    settle();
    ASSERT_EQ(navigator->depth(), 2);
    auto* viewer = qobject_cast<ProfilePicViewer*>(navigator->top()->page());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->zoom(), nullptr); // no picture: the initials instead
    EXPECT_FALSE(navigator->top()->isOpaque());
    // The initials disc sits in the middle of the viewer.
    auto* disc = viewer->findChild<InitialsAvatar*>();
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->size(), disc->sizeHint());
    EXPECT_LE((disc->geometry().center() - viewer->rect().center()).manhattanLength(), 2);
    QTest::mouseClick(viewer, Qt::LeftButton, {}, viewer->rect().center());
    settle();
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(HomeScreenTest, TheWideLayoutOpensConversationsBesideTheListAndEscapeClosesThem)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString carol = addPeer(QStringLiteral("Carol"));
    showHome(879);
    EXPECT_FALSE(home->wide());
    EXPECT_EQ(home->detail(), nullptr);
    home->selectTab(1);
    resize(880);
    ASSERT_TRUE(home->wide());
    EXPECT_EQ(home->tab(), 1); // the tab survives the new layout
    home->selectTab(0);
    settle();
    EXPECT_EQ(home->detail()->objectName(), u"DetailPlaceholder");

    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowRect(bob).center());
    settle();
    QWidget* first = home->detail();
    ASSERT_EQ(first->objectName(), u"ChatDetailScreen");
    EXPECT_EQ(first->property("contactId").toString(), bob);
    EXPECT_EQ(navigator->depth(), 1); // nothing was pushed
    EXPECT_TRUE(chats()->rowView(chats()->model()->rowOf(bob)).selected);

    // Another row moves the highlight and gives a fresh conversation screen.
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowRect(carol).center());
    settle();
    EXPECT_NE(home->detail(), first);
    EXPECT_EQ(home->detail()->property("contactId").toString(), carol);
    EXPECT_FALSE(chats()->rowView(chats()->model()->rowOf(bob)).selected);
    EXPECT_TRUE(chats()->rowView(chats()->model()->rowOf(carol)).selected);

    // Escape in the search field leaves the pane; Escape in the conversation's composer closes it.
    chats()->searchField()->setFocus();
    QTest::keyClick(chats()->searchField(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(home->detail()->property("contactId").toString(), carol);
    auto* composer = home->detail()->findChild<QLineEdit*>(QStringLiteral("composer"));
    ASSERT_NE(composer, nullptr);
    composer->setFocus();
    QTest::keyClick(composer, Qt::Key_Escape);
    settle();
    EXPECT_EQ(home->detail()->objectName(), u"DetailPlaceholder");
    EXPECT_FALSE(home->scope()->selectedId().has_value());
    EXPECT_FALSE(chats()->rowView(chats()->model()->rowOf(carol)).selected);

    // Back to narrow: a tap pushes the conversation screen.
    resize(700);
    ASSERT_FALSE(home->wide());
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, rowRect(bob).center());
    settle();
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->top()->page()->objectName(), u"ChatDetailScreen");

    // Widening the window takes the pushed conversation into the pane.
    resize(880);
    settle();
    EXPECT_EQ(navigator->depth(), 1);
    ASSERT_TRUE(home->wide());
    ASSERT_EQ(home->detail()->objectName(), u"ChatDetailScreen");
    EXPECT_EQ(home->detail()->property("contactId").toString(), bob);

    // The keyboard: arrows move over the rows, Enter opens the chat of the current one.
    auto* list = qobject_cast<QAbstractItemView*>(viewport()->parentWidget());
    ASSERT_NE(list, nullptr);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Home);
    const QString top = list->currentIndex().data(ChatListModel::ContactIdRole).toString();
    QTest::keyClick(list, Qt::Key_Down);
    const QString second = list->currentIndex().data(ChatListModel::ContactIdRole).toString();
    EXPECT_NE(top, second);
    EXPECT_TRUE((QSet<QString>{top, second}) == (QSet<QString>{bob, carol}));
    QTest::keyClick(list, Qt::Key_Return);
    settle();
    EXPECT_EQ(home->detail()->property("contactId").toString(), second);

    // The settings take both panes, not the list's width beside a conversation; the conversation is
    // there again on the way back to the chats.
    resize(1400);
    home->selectTab(int(home::Tab::settings));
    settle();
    QWidget* settings = home->tabScreen(int(home::Tab::settings));
    ASSERT_NE(settings, nullptr);
    EXPECT_GT(settings->width(), home::kListPaneWidth * 2);
    EXPECT_FALSE(home->detail()->isVisible());
    home->selectTab(int(home::Tab::chats));
    settle();
    EXPECT_EQ(chats()->width(), home::kListPaneWidth);
    EXPECT_TRUE(home->detail()->isVisible());
    EXPECT_EQ(home->detail()->property("contactId").toString(), second);
}

TEST_F(HomeScreenTest, GroupInfoGivesTheAdminToolsToAnAdminOnly)
{
    addPeer(QStringLiteral("Bob"));
    const QString me = accountOf(*user);
    const QString bobAccount = accountOf(*peers[0]);
    Group mine;
    mine.gid = QStringLiteral("trip");
    mine.name = QStringLiteral("Trip");
    mine.members = {me, bobAccount};
    mine.admins = {me};
    Group theirs;
    theirs.gid = QStringLiteral("club");
    theirs.name = QStringLiteral("Club");
    theirs.members = {bobAccount, me};
    theirs.admins = {bobAccount};
    placeGroups({mine, theirs});
    showHome(420);

    const struct {
        QString gid;
        bool admin;
    } cases[] = {{mine.gid, true}, {theirs.gid, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gid.toStdString());
        ASSERT_NE(groupsheets::showGroupInfo(chats(), *user->state, Group::convIdFor(c.gid)), nullptr);
        settle();
        ASSERT_EQ(topRoute(), u"groupInfo");
        auto* sheet = navigator->top()->page()->findChild<GroupInfoSheet*>();
        if (!sheet)
            sheet = qobject_cast<GroupInfoSheet*>(navigator->top()->page());
        ASSERT_NE(sheet, nullptr);
        const auto has
            = [&](const char* name) { return sheet->findChild<QWidget*>(QLatin1String(name)) != nullptr; };
        const auto hasText = [&](const QString& text) {
            for (QAbstractButton* b : sheet->findChildren<QAbstractButton*>()) {
                if (b->text() == text)
                    return true;
            }
            return false;
        };
        EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("membersLine"))->property("text").toString(),
            u"2 members · end-to-end encrypted");
        EXPECT_EQ(has("Rename group"), c.admin);
        EXPECT_EQ(has("addMembers"), c.admin);
        EXPECT_EQ(has("editDescription"), c.admin);
        EXPECT_EQ(has("description"), c.admin); // the prompt for an admin; nothing for a member
        EXPECT_EQ(hasText(QStringLiteral("End group for everyone")), c.admin);
        EXPECT_TRUE(hasText(QStringLiteral("Leave group")));
        EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("groupPhoto"))->isEnabled(), c.admin);

        // The user's own row reads "You" and never opens anything; Bob's opens the member actions
        // for an admin only.
        ASSERT_EQ(sheet->memberRows().size(), 2);
        QAbstractButton* self = nullptr;
        QAbstractButton* bob = nullptr;
        for (QWidget* row : sheet->memberRows()) {
            auto* button = qobject_cast<QAbstractButton*>(row);
            (button->text() == u"You" ? self : bob) = button;
        }
        ASSERT_NE(self, nullptr);
        ASSERT_NE(bob, nullptr);
        EXPECT_FALSE(self->isEnabled());
        click(bob);
        if (c.admin) {
            ASSERT_EQ(topRoute(), u"memberActions");
            EXPECT_NE(button(QStringLiteral("Make admin")), nullptr);
            EXPECT_NE(button(QStringLiteral("Remove from group")), nullptr);
            navigator->top()->close();
            settle();
        }
        EXPECT_EQ(topRoute(), u"groupInfo");
        navigator->top()->close();
        settle();
        EXPECT_EQ(navigator->depth(), 1);
    }
}

TEST_F(HomeScreenTest, TheGroupInfoHeaderKeepsToTheStartSideRightToLeft)
{
    Group trip;
    trip.gid = QStringLiteral("trip");
    trip.name = QStringLiteral("Trip");
    trip.members = {accountOf(*user)};
    trip.admins = {accountOf(*user)};
    placeGroups({trip});
    showHome(420);
    // The x range where a label's text is painted, within the label.
    const auto inkOf = [](QWidget* label) {
        const QImage image = label->grab().toImage();
        const QRgb background = image.pixel(0, 0);
        int first = image.width();
        int last = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != background) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        return std::pair{first, last};
    };
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::RightToLeft ? "rtl" : "ltr");
        window->setLayoutDirection(direction);
        settle();
        ASSERT_NE(groupsheets::showGroupInfo(chats(), *user->state, trip.convId()), nullptr);
        settle();
        QWidget* page = navigator->top()->page();
        for (const char* name : {"groupLabel", "membersLine"}) {
            auto* label = page->findChild<QWidget*>(QLatin1String(name));
            ASSERT_NE(label, nullptr) << name;
            const auto [first, last] = inkOf(label);
            ASSERT_LE(first, last) << name;
            // The text hugs the start edge: the gap there is the smaller one.
            const int startGap = direction == Qt::RightToLeft ? label->width() - 1 - last : first;
            const int endGap = direction == Qt::RightToLeft ? first : label->width() - 1 - last;
            EXPECT_LT(startGap, endGap) << name << " " << first << "-" << last << " of " << label->width();
        }
        navigator->top()->close();
        settle();
    }
}

TEST_F(HomeScreenTest, AMessageFromAnotherClientPutsItsChatOnTopWithABadge)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString carol = addPeer(QStringLiteral("Carol"));
    showHome(420);
    ChatListModel* model = chats()->model();
    ASSERT_EQ(model->contactIds(chatlist::Section::active), (QStringList{carol, bob}));
    const auto topRow = [&] {
        const QStringList active = model->contactIds(chatlist::Section::active);
        return active.isEmpty() ? chatrow::RowView{} : chats()->rowView(model->rowOf(active.first()));
    };

    // Rows are drawn once and kept: a repaint of the list, as each frame of the backdrop's particles
    // below causes, draws none of them again.
    auto* delegate = qobject_cast<ChatListDelegate*>(chats()->list()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    const int drawn = delegate->rowsDrawn();
    EXPECT_GE(drawn, 2);
    const QImage before = viewport()->grab().toImage();
    viewport()->repaint();
    EXPECT_EQ(delegate->rowsDrawn(), drawn);
    EXPECT_EQ(viewport()->grab().toImage(), before);

    // Bob, further down the list, writes: his chat moves to the top with its badge.
    TestClient& bobClient = *peers[0];
    bobClient.state->messenger().sendMessage(
        chatWith(bobClient, accountOf(*user)), QStringLiteral("hello from bob"));
    ASSERT_TRUE(waitForNetwork([&] { return topRow().preview == u"hello from bob"; }))
        << model->contactIds(chatlist::Section::active).join(',').toStdString() << "\n"
        << user->logText();
    EXPECT_EQ(model->contactIds(chatlist::Section::active), (QStringList{bob, carol}));
    chatrow::RowView top = topRow();
    EXPECT_EQ(top.contactId, bob);
    EXPECT_EQ(top.badge, u"1");
    EXPECT_TRUE(top.timeHighlighted);
    EXPECT_EQ(chats()->rowView(model->rowOf(carol)).badge, QString());
    // The kept drawings show the change: drawn again from scratch, the list looks the same.
    settle();
    EXPECT_GT(delegate->rowsDrawn(), drawn);
    const QImage kept = viewport()->grab().toImage();
    delegate->dropLayers();
    EXPECT_EQ(viewport()->grab().toImage(), kept);

    // A client the user never added opens a new chat, also at the top.
    auto dave = joinedClient();
    dave->state->messenger().sendMessage(
        chatWith(*dave, accountOf(*user)), QStringLiteral("hello from dave"));
    ASSERT_TRUE(waitForNetwork([&] { return topRow().preview == u"hello from dave"; }))
        << model->contactIds(chatlist::Section::active).join(',').toStdString() << "\n"
        << user->logText();
    const QStringList active = model->contactIds(chatlist::Section::active);
    ASSERT_EQ(active.size(), 3);
    EXPECT_EQ(active.mid(1), (QStringList{bob, carol}));
    top = topRow();
    EXPECT_EQ(top.badge, u"1");
    EXPECT_TRUE(top.timeHighlighted);
    peers.push_back(std::move(dave));

    // Writing back moves the chat up as well; the list follows the state's order.
    user->state->messenger().sendMessage(carol, QStringLiteral("and carol"));
    EXPECT_TRUE(waitForNetwork([&] { return model->contactIds(chatlist::Section::active).first() == carol; }))
        << model->contactIds(chatlist::Section::active).join(',').toStdString();
    settle();

    // A text into the chat already on top changes its row alone: the list is not rebuilt. A peer's
    // presence, which the relay answers whenever it likes, changes another row; such a pass is told
    // apart, so that only the text's own passes are judged.
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    bool otherChanges = false;
    auto watch = user->state->changes().subscribe([&](const StateChangeBatch& batch) {
        if (batch.kinds() & ~ChangeKinds(ChangeKind::conversations))
            otherChanges = true;
        for (const ConversationChange& change : batch.conversations())
            otherChanges = otherChanges || change.id != carol;
    });
    TestClient& carolClient = *peers[1];
    carolClient.state->messenger().sendMessage(
        chatWith(carolClient, accountOf(*user)), QStringLiteral("carol again"));
    ASSERT_TRUE(waitForNetwork([&] { return topRow().preview == u"carol again"; })) << user->logText();
    EXPECT_EQ(topRow().badge, u"1");
    if (!otherChanges) {
        EXPECT_TRUE(resets.isEmpty());
        ASSERT_FALSE(changed.isEmpty());
        for (const QList<QVariant>& args : changed)
            EXPECT_EQ(args[0].value<QModelIndex>().row(), model->rowOf(carol));
    }
}

TEST_F(HomeScreenTest, APeerComingOnlineOrGoingRepaintsItsRowAlone)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    addPeer(QStringLiteral("Carol"));
    const QString bobAccount = accountOf(*peers[0]);
    showHome(420);
    // The list asks for its peers' presence once it stands; the answers are waited for, so that
    // nothing but the reports below reaches it.
    ASSERT_TRUE(waitForNetwork([&] {
        return user->state->conversations().presenceFor(bobAccount)
            && user->state->conversations().presenceFor(accountOf(*peers[1]));
    })) << user->logText();
    settle();
    ChatListModel* model = chats()->model();
    auto* delegate = qobject_cast<ChatListDelegate*>(chats()->list()->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    const QStringList order = model->contactIds(chatlist::Section::active);

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    const bool was = user->state->conversations().presenceFor(bobAccount)->online;
    for (const bool online : {!was, was, !was}) {
        SCOPED_TRACE(online ? "online" : "offline");
        changed.clear();
        const int drawn = delegate->rowsDrawn();
        ConversationBookTestSeam::takeInPresence(user->state->conversations(), bobAccount, online,
            QDateTime::fromMSecsSinceEpoch(kStartWallMs - 5 * 60'000));
        settle();
        EXPECT_EQ(chats()->rowView(model->rowOf(bob)).online, online);
        EXPECT_TRUE(resets.isEmpty());
        ASSERT_EQ(changed.size(), 1);
        EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), model->rowOf(bob));
        EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), model->rowOf(bob));
        // Only Bob's row is drawn again; Carol's keeps its drawing.
        EXPECT_EQ(delegate->rowsDrawn(), drawn + 1);
    }
    EXPECT_EQ(model->contactIds(chatlist::Section::active), order);
}

namespace {

// The regions of the window that widgets were painted in, for as long as it listens.
class PaintedRegion final : public QObject {
public:
    explicit PaintedRegion(QWidget* window)
        : _window(window)
    {
        qApp->installEventFilter(this);
    }
    ~PaintedRegion() override { qApp->removeEventFilter(this); }
    QRegion painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->window() == _window)
                painted += static_cast<QPaintEvent*>(event)->region().translated(
                    widget->mapTo(_window, QPoint()));
        }
        return false;
    }

private:
    QWidget* _window;
};

} // namespace

// With the chat list on screen, a typing notice paints its row alone, and a text that moves a chat
// from the bottom to the top paints the rows between its old place and the top, not the whole window
// (the scroll bar beside them aside). What the window shows then is what a paint of all of it shows.
TEST_F(HomeScreenTest, AChangeOfOneChatPaintsItsRowsAlone)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString carol = addPeer(QStringLiteral("Carol"));
    const QString dave = addPeer(QStringLiteral("Dave"));
    showHome(420);
    ASSERT_TRUE(waitForNetwork([&] {
        for (const auto& peer : peers) {
            if (!user->state->conversations().presenceFor(accountOf(*peer)))
                return false;
        }
        return true;
    })) << user->logText();
    settle();
    ChatListModel* model = chats()->model();
    ASSERT_EQ(model->contactIds(chatlist::Section::active), (QStringList{dave, carol, bob}));
    QScrollBar* scrollBar = chats()->list()->verticalScrollBar();
    const auto inWindow
        = [&](QWidget* w, const QRect& r) { return r.translated(w->mapTo(window, QPoint())); };
    const QRegion barArea
        = scrollBar->isVisible() ? QRegion(inWindow(scrollBar, scrollBar->rect())) : QRegion();
    const auto shown = [&] { return window->screen()->grabWindow(window->winId()).toImage(); };
    const auto pass = [] {
        for (int i = 0; i < 4; ++i)
            QApplication::processEvents();
    };
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy layouts(model, &QAbstractItemModel::layoutChanged);

    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "typing" : "stops typing");
        const QRect carolRow = inWindow(viewport(), rowRect(carol));
        PaintedRegion recorder(window);
        MessengerTestSeam::takeInTyping(user->state->messenger(), accountOf(*peers[1]), on);
        pass();
        ASSERT_EQ(model->conversationAt(model->rowOf(carol))->typing, on);
        EXPECT_FALSE(recorder.painted.isEmpty());
        const QRect beyond = (recorder.painted - carolRow - barArea).boundingRect();
        EXPECT_TRUE(beyond.isEmpty()) << "painted beyond the row: " << beyond.x() << "," << beyond.y() << " "
                                      << beyond.width() << "x" << beyond.height();
    }

    const QRect moved = inWindow(viewport(), rowRect(dave).united(rowRect(bob)));
    PaintedRegion recorder(window);
    awaitTask(MessengerTestSeam::takeInText(user->state->messenger(), accountOf(*peers[0]),
        QStringLiteral("w-row-move"), QStringLiteral("from the bottom")));
    pass();
    ASSERT_EQ(model->contactIds(chatlist::Section::active), (QStringList{bob, dave, carol}));
    EXPECT_EQ(chats()->rowView(model->rowOf(bob)).preview, u"from the bottom");
    EXPECT_FALSE(recorder.painted.isEmpty());
    const QRect beyond = (recorder.painted - moved - barArea).boundingRect();
    EXPECT_TRUE(beyond.isEmpty()) << "painted beyond the rows: " << beyond.x() << "," << beyond.y() << " "
                                  << beyond.width() << "x" << beyond.height();
    EXPECT_TRUE(resets.isEmpty());
    EXPECT_TRUE(layouts.isEmpty());
    const QImage partly = shown();
    window->repaint();
    EXPECT_EQ(partly, shown());
}

TEST_F(HomeScreenTest, AnAdminRenamesAndRemovesThroughTheInfoSheetAndTheMembersSeeIt)
{
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString me = accountOf(*user);
    const QString bobAccount = accountOf(*bob);
    const QString carolAccount = accountOf(*carol);
    const std::optional<Conversation> made
        = user->state->groups().create(QStringLiteral("Trip"), {bobAccount, carolAccount});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const auto bobsGroup = [&]() -> const Group* {
        for (const Conversation& conversation : bob->state->conversations().all()) {
            if (conversation.contact.id == Group::convIdFor(gid))
                return conversation.group ? &*conversation.group : nullptr;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitForNetwork([&] { return bobsGroup() != nullptr; })) << bob->logText();
    showHome(420);
    const auto snack = [&] {
        SnackHost* host = SnackHost::of(window);
        return host && host->current() ? host->current()->text() : QString();
    };

    // The row's menu leads to the info sheet.
    chats()->showActions(made->contact.id);
    settle();
    ASSERT_EQ(topRoute(), u"groupActions");
    click(button(QStringLiteral("Group info")));
    ASSERT_EQ(topRoute(), u"groupInfo");
    auto* sheet = navigator->top()->page()->findChild<GroupInfoSheet*>();
    if (!sheet)
        sheet = qobject_cast<GroupInfoSheet*>(navigator->top()->page());
    ASSERT_NE(sheet, nullptr);

    // Rename: the dialog's text goes to the group operation, trimmed, and the members take the name.
    click(sheet->findChild<QAbstractButton*>(QStringLiteral("Rename group")));
    ASSERT_EQ(topRoute(), u"renameGroup");
    auto* field = navigator->top()->page()->findChild<QLineEdit*>(QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("  Cabin week "));
    click(button(QStringLiteral("saveButton")));
    ASSERT_TRUE(waitForNetwork([&] { return bobsGroup() && bobsGroup()->name == u"Cabin week"; }))
        << bob->logText();
    // The name keeps its own direction in the line around it.
    EXPECT_EQ(snack(), u"Renamed to \u2068::Cabin week\u2069");
    ASSERT_EQ(topRoute(), u"groupInfo");
    EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("groupLabel"))->property("text").toString(),
        u"::Cabin week");

    // Remove Carol through her member row: the sheet rebuilds without her and Bob's copy follows.
    const QString carolLabel = user->state->groups().senderLabel(carolAccount);
    QAbstractButton* carolRow = nullptr;
    for (QWidget* row : sheet->memberRows()) {
        auto* b = qobject_cast<QAbstractButton*>(row);
        if (b && b->text() == carolLabel)
            carolRow = b;
    }
    ASSERT_NE(carolRow, nullptr) << carolLabel.toStdString();
    click(carolRow);
    ASSERT_EQ(topRoute(), u"memberActions");
    click(button(QStringLiteral("Remove from group")));
    ASSERT_TRUE(waitForNetwork([&] { return bobsGroup() && !bobsGroup()->members.contains(carolAccount); }))
        << bob->logText();
    EXPECT_EQ(bobsGroup()->members, (QStringList{me, bobAccount}));
    ASSERT_EQ(topRoute(), u"groupInfo");
    EXPECT_EQ(sheet->memberRows().size(), 2);
    EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("membersLine"))->property("text").toString(),
        u"2 members · end-to-end encrypted");

    // A member's text reaches the group's row in the list beneath, with its badge.
    bob->state->messenger().sendMessage(made->contact.id, QStringLiteral("see you there"));
    ChatListModel* model = chats()->model();
    const auto groupRow = [&] { return chats()->rowView(model->rowOf(made->contact.id)); };
    ASSERT_TRUE(waitForNetwork([&] { return groupRow().preview.contains(u"see you there"); }))
        << user->logText();
    EXPECT_EQ(groupRow().badge, u"1");
    peers.push_back(std::move(bob));
    peers.push_back(std::move(carol));
}

TEST_F(HomeScreenTest, NewGroupPicksContactsAndOpensTheCreatedGroup)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString carol = addPeer(QStringLiteral("Carol"));
    const QString bobAccount = accountOf(*peers[0]);
    const QString carolAccount = accountOf(*peers[1]);
    showHome(420);
    chats()->showComposeMenu();
    settle();
    click(button(QStringLiteral("New group")));
    ASSERT_EQ(topRoute(), u"createGroup");
    auto* screen = qobject_cast<CreateGroupScreen*>(navigator->top()->page());
    ASSERT_NE(screen, nullptr);
    const auto row = [&](const QString& account) {
        return screen->findChild<GroupPickRow*>(QStringLiteral("pick:") + account);
    };
    ASSERT_EQ(screen->rows().size(), 2);
    EXPECT_EQ(screen->countLabel()->text(), u"0 selected · up to 31 members");
    EXPECT_FALSE(screen->createButton()->isEnabled());

    // A blank name keeps the button off even with a pick; a pick taken back counts down again.
    QTest::keyClicks(screen->nameField(), QStringLiteral("   "));
    click(row(carolAccount));
    EXPECT_FALSE(screen->createButton()->isEnabled());
    click(row(bobAccount));
    click(row(carolAccount));
    EXPECT_EQ(screen->picks(), QStringList{bobAccount});
    EXPECT_TRUE(row(bobAccount)->picked());
    EXPECT_FALSE(row(carolAccount)->picked());
    EXPECT_EQ(screen->countLabel()->text(), u"1 selected · up to 31 members");
    QTest::keyClicks(screen->nameField(), QStringLiteral("Hikers "));
    ASSERT_TRUE(screen->createButton()->isEnabled());

    // Creating puts the group's conversation in the page's place, with the name trimmed; the member's
    // client receives the group.
    click(screen->createButton());
    settle();
    EXPECT_EQ(navigator->depth(), 2);
    ASSERT_EQ(topRoute(), u"chat");
    const QString opened = navigator->top()->page()->property("contactId").toString();
    const Conversation* made = nullptr;
    for (const Conversation& conversation : user->state->conversations().all()) {
        if (conversation.contact.id == opened)
            made = &conversation;
    }
    ASSERT_NE(made, nullptr) << opened.toStdString();
    ASSERT_TRUE(made->group.has_value());
    EXPECT_EQ(made->group->name, u"Hikers");
    EXPECT_EQ(made->group->members, (QStringList{accountOf(*user), bobAccount}));
    EXPECT_TRUE(waitForNetwork([&] {
        for (const Conversation& conversation : peers[0]->state->conversations().all()) {
            if (conversation.contact.id == opened)
                return true;
        }
        return false;
    })) << peers[0]->logText();
    navigator->maybePop();
    settle();
    EXPECT_EQ(navigator->depth(), 1);
    Q_UNUSED(bob);
    Q_UNUSED(carol);
}

// In the wide layout "New group", "Linked devices" and the scan page open where a conversation
// opens, beside the list, and leave the window's stack alone; the new group's conversation takes the
// page's place, and going back leaves the placeholder.
TEST_F(HomeScreenTest, PagesOfTheWideLayoutOpenInThePaneLikeAConversation)
{
    addPeer(QStringLiteral("Bob"));
    const QString bobAccount = accountOf(*peers[0]);
    showHome(1280);
    ASSERT_TRUE(home->wide());
    const auto paneTop = [&]() -> QWidget* {
        auto* pages = qobject_cast<Navigator*>(home->detail());
        return pages && pages->top() ? pages->top()->page() : nullptr;
    };

    chats()->showComposeMenu();
    settle();
    click(button(QStringLiteral("New group")));
    EXPECT_EQ(navigator->depth(), 1);
    auto* screen = qobject_cast<CreateGroupScreen*>(paneTop());
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(home->tabScreen(0)->isVisible());
    click(screen->findChild<GroupPickRow*>(QStringLiteral("pick:") + bobAccount));
    QTest::keyClicks(screen->nameField(), QStringLiteral("Hikers"));
    click(screen->createButton());
    settle();
    EXPECT_EQ(navigator->depth(), 1);
    ASSERT_EQ(home->detail()->objectName(), u"ChatDetailScreen");
    const QString opened = home->detail()->property("contactId").toString();
    const Conversation* made = user->state->conversations().conversationById(opened);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->group.has_value());
    EXPECT_EQ(home->selectedId(), opened);

    // Linked devices from the settings tab; its back arrow leaves the placeholder in the pane.
    home->selectTab(3);
    settle();
    click(home->findChild<QAbstractButton*>(QStringLiteral("linkedDevices")));
    EXPECT_EQ(navigator->depth(), 1);
    QWidget* devices = paneTop();
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->objectName(), u"DevicesScreen");
    EXPECT_FALSE(home->selectedId());
    click(devices->findChild<QAbstractButton*>(QStringLiteral("back")));
    settle();
    ASSERT_NE(paneTop(), nullptr);
    EXPECT_EQ(paneTop()->objectName(), u"DetailPlaceholder");
    EXPECT_EQ(navigator->depth(), 1);

    // The scan page from the add-contact sheet: the sheet closes, the page stands in the pane.
    home->selectTab(0);
    settle();
    click(chats()->findChild<QAbstractButton*>(QStringLiteral("Add by QR / code")));
    ASSERT_EQ(topRoute(), u"addContact");
    click(navigator->top()->page()->findChild<QAbstractButton*>(QStringLiteral("Scan a code")));
    settle();
    EXPECT_EQ(navigator->depth(), 1);
    ASSERT_NE(paneTop(), nullptr);
    EXPECT_EQ(paneTop()->objectName(), u"ScanScreen");
    EXPECT_TRUE(paneTop()->isVisible());

    // A conversation chosen in the list takes the page's place.
    const QString bob = chatWith(*user, bobAccount);
    chats()->openConversation(bob);
    settle();
    EXPECT_EQ(home->detail()->objectName(), u"ChatDetailScreen");
    EXPECT_EQ(home->detail()->property("contactId").toString(), bob);
}

TEST_F(HomeScreenTest, TheAddContactSheetAddsFromALinkAndRefusesWhatIsNot)
{
    auto ava = joinedClient();
    const QString avaAccount = accountOf(*ava);
    ava->state->account().setHandle(QStringLiteral("ava"));
    showHome(420);
    const auto snack = [&] {
        SnackHost* host = SnackHost::of(window);
        return host && host->current() ? host->current()->text() : QString();
    };
    struct Shared {
        QString file, mime, text, subject;
    };
    std::optional<Shared> shared;
    addcontact::setShareHandler(
        [&](const QString& file, const QString& mime, const QString& text, const QString& subject) {
            shared = Shared{file, mime, text, subject};
        });

    click(chats()->findChild<QAbstractButton*>(QStringLiteral("Add by QR / code")));
    ASSERT_EQ(topRoute(), u"addContact");
    auto* sheet = navigator->top()->page()->findChild<AddContactSheet*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->shareButton()->isEnabled()); // registered: the code and its share are there

    // Sharing hands over the image file with the web link in the text.
    click(qobject_cast<QAbstractButton*>(sheet->shareButton()));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->mime, u"image/png");
    EXPECT_EQ(shared->subject, u"Add me on Quorvel");
    EXPECT_EQ(QImage(shared->file).size(), QSize(768, 768));
    EXPECT_TRUE(shared->text.endsWith(addcontact::shareLink(*user->state->account().myInviteUri())));
    addcontact::setShareHandler({});

    // Connected, the field is named for what it takes: the relay knows no handles.
    auto* fieldTitle = sheet->findChild<ThemedLabel*>(QStringLiteral("fieldTitle"));
    ASSERT_NE(fieldTitle, nullptr);
    EXPECT_EQ(fieldTitle->plainText(), u"Or paste an invite link or Account ID");
    EXPECT_EQ(sheet->handleField()->placeholderText(), u"Their invite link or Account ID");

    // What is no invite, and the user's own id, are refused with the sheet left open as typed.
    // Enter in a field adds as the button does.
    const auto addWith = [&](const QString& text, const QString& label, QLineEdit* enterIn = nullptr) {
        sheet->handleField()->setText(text);
        sheet->labelField()->setText(label);
        if (enterIn)
            QTest::keyClick(enterIn, Qt::Key_Return);
        else
            click(sheet->findChild<QAbstractButton*>(QStringLiteral("addContact")));
        settle();
    };
    addWith(QStringLiteral("ava please"), QString());
    EXPECT_EQ(snack(), u"Paste their invite link or Account ID to connect.");
    ASSERT_EQ(topRoute(), u"addContact");
    addWith(accountOf(*user), QString(), sheet->handleField());
    EXPECT_EQ(snack(), u"That’s your own Account ID — paste the other device’s ID.");
    ASSERT_EQ(topRoute(), u"addContact");
    EXPECT_EQ(sheet->handleField()->text(), accountOf(*user));

    // Ava's web link with a private label adds her: the sheet closes and the list shows the chat.
    addWith(QuorvelInvite(avaAccount, QStringLiteral("ava")).toWebUri(), QStringLiteral(" Ava R "),
        sheet->labelField());
    ASSERT_TRUE(waitForNetwork([&] { return navigator->depth() == 1; })) << user->logText();
    EXPECT_EQ(snack(), u"Contact added");
    QString added;
    for (const Conversation& conversation : user->state->conversations().all()) {
        if (conversation.contact.accountId == avaAccount) {
            added = conversation.contact.id;
            EXPECT_EQ(conversation.contact.nickname, u"Ava R");
        }
    }
    ASSERT_FALSE(added.isEmpty());
    // The list hears of the new conversation with the next batch of changes.
    EXPECT_TRUE(waitForNetwork([&] { return chats()->model()->rowOf(added) >= 0; }));
    peers.push_back(std::move(ava));
}

TEST_F(HomeScreenTest, TheStoryStripRingsNewStoriesAndOpensThem)
{
    const QString bob = addPeer(QStringLiteral("Bob"));
    const QString bobAccount = accountOf(*peers[0]);
    showHome(420);
    StoryStrip* strip = chats()->storyStrip();
    ASSERT_NE(strip, nullptr);
    const auto bubble = [&](const QString& name) { return strip->findChild<StoryBubble*>(name); };

    // Nothing posted anywhere: only the own bubble, without a ring; a tap starts a new story.
    ASSERT_EQ(strip->bubbleWidgets().size(), 1);
    EXPECT_EQ(strip->shown().first().ring, storystrip::Ring::none);
    click(bubble(QStringLiteral("myStatus")));
    EXPECT_EQ(topRoute(), u"storyComposer");
    navigator->top()->close();
    settle();

    // Bob posts over the relay: his bubble appears with the gradient ring.
    TestClient& bobClient = *peers[0];
    chatWith(bobClient, accountOf(*user));
    awaitTask(bobClient.state->stories().postText(QStringLiteral("sunny")));
    ASSERT_TRUE(waitForNetwork([&] { return bubble(QStringLiteral("story-") + bobAccount) != nullptr; }))
        << user->logText();
    StoryBubble* bobBubble = bubble(QStringLiteral("story-") + bobAccount);
    EXPECT_EQ(bobBubble->bubble().label, u":Bob");
    EXPECT_EQ(bobBubble->bubble().ring, storystrip::Ring::unseen);

    // Opening it shows the story, which turns the ring to the hairline.
    click(bobBubble);
    ASSERT_EQ(topRoute(), u"storyViewer");
    EXPECT_EQ(navigator->top()->page()->property("author").toString(), bobAccount);
    EXPECT_TRUE(waitForNetwork(
        [&] { return strip->shown().size() == 2 && strip->shown()[1].ring == storystrip::Ring::seen; }));
    // The viewer may have closed itself after the one story's 5 s.
    closeViewer();
    settle();

    // Once the user has posted, the own bubble is ringed, and a tap (or the top bar's avatar) plays
    // the user's own stories; a long press still starts a new one.
    awaitTask(user->state->stories().postText(QStringLiteral("mine")));
    settle();
    EXPECT_EQ(strip->shown().first().ring, storystrip::Ring::unseen);
    click(bubble(QStringLiteral("myStatus")));
    ASSERT_EQ(topRoute(), u"storyViewer");
    EXPECT_EQ(navigator->top()->page()->property("author").toString(), QString());
    closeViewer();
    settle();
    click(chats()->findChild<QAbstractButton*>(QStringLiteral("myAvatar")));
    EXPECT_EQ(topRoute(), u"storyViewer");
    closeViewer();
    settle();
    StoryBubble* own = bubble(QStringLiteral("myStatus"));
    QTest::mousePress(own, Qt::LeftButton, {}, own->rect().center());
    settle(StoryBubble::kLongPressMs + 100);
    QTest::mouseRelease(own, Qt::LeftButton, {}, own->rect().center());
    settle();
    EXPECT_EQ(topRoute(), u"storyComposer");
    EXPECT_EQ(navigator->depth(), 2);
    Q_UNUSED(bob);
}

} // namespace
