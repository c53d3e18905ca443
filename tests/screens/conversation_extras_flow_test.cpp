// The conversation's mentions, search and emoji sheet over real application states. End to end
// through the local relay: a mention picked from the suggestions in a group arrives as a chip and
// notifies the member it names; a reaction picked in the emoji sheet reaches the peer and lands in
// the recent emoji. Offscreen: the search sheet finds a text among 10,000 stored messages and its
// hit dialog copies it.
#include "data/secure_store.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging_fixture.h"
#include "state/sessions/peer_directory.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "screen_window.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/mentions.h"
#include "screens/conversation/message_list.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/emoji_picker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

using namespace statetest;

namespace {

// Drives the conversation screen with key and mouse events over application state: two tests have
// clients exchange messages over the network, the third works on a stored history. The fixture
// puts this one fake clock behind the interface, so animations and debounces finish only when
// settle advances it, while whatever comes from another client is awaited in real time with
// spinUntil. A test first builds its state, then pushes a ChatDetailScreen on a ScreenWindow's
// navigator and finds panels, sheets and dialogs by type or object name. The clock is a
// function-local static shared by the whole process, so its time carries on from one test to the
// next.
FakeClock& uiClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

class ConversationExtrasTest : public MessagingTest {
protected:
    // The clock goes in after the base setup and before a test builds its clients and screens. The
    // theme is set again each time, so a mode left behind by another test has no effect here.
    void SetUp() override
    {
        MessagingTest::SetUp();
        Clock::setInstance(&uiClock());
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
    }
    // Drops the pointer that SetUp installed, so the fake clock does not stay behind the interface
    // after the test.
    void TearDown() override { Clock::setInstance(nullptr); }

    // Lets animations, sheets and debounces run on the interface's clock.
    static void settle(int ms = 400)
    {
        // Time moves in steps of 50 ms with the event loop run after each, so a timer started in
        // one step can still expire in a later one. The number of steps rounds up: settle() makes
        // 8, settle(300) makes 6, and settle(120) would make 3 and so advance 150 ms.
        for (int step = 0; step < ms; step += 50) {
            uiClock().advance(50);
            QApplication::processEvents();
        }
        // Because of this last pass, settle(0) handles pending events without moving the clock.
        QApplication::processEvents();
    }
    // Gives the first row whose display text equals the text exactly, or -1. Callers test for >=
    // 0, both as a condition to wait for and before they build an index.
    static int rowOf(MessageListModel* model, const QString& text)
    {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->data(model->index(row), Qt::DisplayRole).toString() == text)
                return row;
        }
        return -1;
    }
};

TEST_F(ConversationExtrasTest, MentionPickedInAGroupArrivesAsAChipAndNotifies)
{
    auto alice = joinedClient();
    auto carol = joinedClient();
    // Bob shows notifications: his client owns the process-wide service, so it is made last.
    auto bob = joinedClient(/*hooks=*/true);
    const QString b = accountOf(*bob);
    const QString c = accountOf(*carol);
    // A result that tests false is the success case. Bob's own account has to carry the handle
    // that Alice's mention will name.
    ASSERT_FALSE(bob->state->account().setHandle(QStringLiteral("bob")));
    const std::optional<Conversation> made = alice->state->groups().create(QStringLiteral("Friends"), {b, c});
    ASSERT_TRUE(made);
    const QString id = made->contact.id;
    // Alice has the group at once, but the other two learn of it over the network. Both must hold
    // it under the same id before anything is sent to it.
    ASSERT_TRUE(spinUntil(
        [&] {
            return bob->state->conversations().conversationById(id)
                && carol->state->conversations().conversationById(id);
        },
        kNetworkWaitMs));
    // Alice knows both handles; Carol's is Bob's as well, so only the account tells them apart.
    alice->state->peers().learnHandle(b, QStringLiteral("bob"));
    alice->state->peers().learnHandle(c, QStringLiteral("Bob"));

    ScreenWindow window(*alice->state);
    auto* screen = new ChatDetailScreen(*alice->state, id, &alice->clock);
    window.navigator->push(screen);
    settle();
    // The focus is set here because a later check expects Tab to leave it in this field.
    screen->field()->setFocus();
    QTest::keyClicks(screen->field(), QStringLiteral("hi :bo"));
    auto* panel = screen->findChild<mentions::SuggestionPanel*>();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    // Both "bob" and "Bob" begin with "bo" once case is ignored, and neither entry may swallow the
    // other although the names are otherwise equal.
    ASSERT_EQ(panel->items().size(), 2);
    EXPECT_NE(panel->items()[0].accountId, panel->items()[1].accountId);
    // The order of two such rows is not relied on: the row is chosen by account, since a click on
    // the other one would mention Carol.
    const int bobRow = panel->items()[0].accountId == b ? 0 : 1;
    QTest::mouseClick(panel->rows()[bobRow], Qt::LeftButton);
    // The pick replaces the typed ":bo" with the whole handle and a space. "hi :bob " has 8
    // characters, so the cursor stands behind the space and typing can go on.
    EXPECT_EQ(screen->state().plainText(), QStringLiteral("hi :bob "));
    EXPECT_EQ(screen->field()->textCursor().position(), 8);
    EXPECT_FALSE(panel->isVisible());
    // "::" offers the whole group.
    QTest::keyClicks(screen->field(), QStringLiteral("and ::"));
    ASSERT_EQ(panel->items().size(), 1);
    EXPECT_TRUE(panel->isVisible());
    // The panel is as tall as its one row (it was sized for the three before).
    EXPECT_GE(panel->height(), panel->rows()[0]->sizeHint().height());
    // The group is named "Friends", so "::fr" has to find it whatever the case.
    QTest::keyClicks(screen->field(), QStringLiteral("fr"));
    ASSERT_EQ(panel->items().size(), 1);
    EXPECT_TRUE(panel->items()[0].wholeGroup);
    // Tab takes the shown suggestion and leaves the focus in the composer.
    QTest::keyClick(screen->field(), Qt::Key_Tab);
    EXPECT_EQ(screen->state().plainText(), QStringLiteral("hi :bob and ::Friends "));
    EXPECT_EQ(screen->window()->focusWidget(), screen->field());
    QTest::keyClick(screen->field(), Qt::Key_Return);
    // The composer's text ended in a space after the pick and this one does not: sending trims the
    // end.
    const QString sent = QStringLiteral("hi :bob and ::Friends");

    // Bob gets it as a notification and sees his own name and the group as chips.
    ASSERT_TRUE(spinUntil(
        [&] {
            // The lookup can give null and last() needs a non-empty list, so both are checked
            // before the text is compared.
            const Conversation* conv = bob->state->conversations().conversationById(id);
            return conv && !conv->messages.isEmpty() && conv->messages.last().text == sent;
        },
        kNetworkWaitMs))
        << bob->logText();
    // The notification is awaited by itself, as the message in the conversation does not prove
    // that it was shown. The wait also makes sure that last() below has an entry.
    ASSERT_TRUE(spinUntil([&] { return !bob->notifications->shows.isEmpty(); }, kNetworkWaitMs));
    EXPECT_TRUE(bob->notifications->shows.last().body.contains(QStringLiteral(":bob")))
        << bob->notifications->shows.last().body.toStdString();
    // Bob's screen is opened only now, so the message reached him with no conversation on screen.
    ScreenWindow bobWindow(*bob->state);
    auto* bobScreen = new ChatDetailScreen(*bob->state, id, &bob->clock);
    bobWindow.navigator->push(bobScreen);
    settle();
    MessageListModel* model = bobScreen->list()->messages();
    const int row = rowOf(model, sent);
    ASSERT_GE(row, 0);
    EXPECT_EQ(bobScreen->list()->delegate()->mentionChips(model->index(row)),
        (QStringList{QStringLiteral(":bob"), QStringLiteral("::Friends")}));

    // His answer comes into Alice's open conversation.
    bob->state->messenger().sendMessage(id, QStringLiteral("thanks"));
    ASSERT_TRUE(spinUntil(
        [&] { return rowOf(screen->list()->messages(), QStringLiteral("thanks")) >= 0; }, kNetworkWaitMs))
        << alice->logText();
}

TEST_F(ConversationExtrasTest, ReactionPickedInTheEmojiSheetReachesThePeer)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    // The two sides keep the same chat under ids of their own: toBob is valid in Alice's state
    // only, toAlice in Bob's.
    const QString toBob = contact(*alice, *bob);
    const QString toAlice = contact(*bob, *alice);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("party tonight"));
    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* conv = bob->state->conversations().conversationById(toAlice);
            return conv && !conv->messages.isEmpty();
        },
        kNetworkWaitMs))
        << bob->logText();
    // This is a copy, so it stays usable while the conversation's list changes. Both sheets below
    // are opened with it, although by the second one the stored message has a reaction.
    const Message received = bob->state->conversations().conversationById(toAlice)->messages.last();

    ScreenWindow window(*bob->state);
    auto* screen = new ChatDetailScreen(*bob->state, toAlice, &bob->clock);
    window.navigator->push(screen);
    settle();
    screen->actions().fullPicker(received);
    settle();
    auto* picker = window.top()->findChild<emoji::EmojiPicker*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(window.navigator->top()->name(), QStringLiteral("emojiSheet"));
    const QString party = QStringLiteral("\U0001F389");
    // The click goes to the grid itself, at the centre of the rectangle it reports for the emoji.
    // An empty rectangle would give no meaningful point, hence the check before the click.
    const QRect cell = picker->grid()->cellOf(party);
    ASSERT_FALSE(cell.isEmpty());
    QTest::mouseClick(picker->grid(), Qt::LeftButton, {}, cell.center());
    settle();
    // The pick has closed the sheet. Only the pointer's value is compared, because the picker may
    // already be deleted.
    EXPECT_NE(window.top()->findChild<emoji::EmojiPicker*>(), picker);
    // value(0) gives an empty string for an empty list, so a missing entry fails the check instead
    // of stopping the program.
    EXPECT_EQ(bob->state->preferences().recentEmoji().value(0), party);

    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* conv = alice->state->conversations().conversationById(toBob);
            return conv && conv->messages.last().reaction == party;
        },
        kNetworkWaitMs))
        << alice->logText();

    // The next sheet opens on the recent emoji, and its close button yields nothing.
    screen->actions().fullPicker(received);
    settle();
    picker = window.top()->findChild<emoji::EmojiPicker*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->grid()->recents(), QStringList{party});
    QTest::mouseClick(picker->closeButton(), Qt::LeftButton);
    settle();
    // Closing the sheet must neither clear nor replace the reaction picked in the first one.
    EXPECT_EQ(bob->state->conversations().conversationById(toAlice)->messages.last().reaction, party);
}

TEST_F(ConversationExtrasTest, SearchFindsATextAmongTenThousandAndCopiesIt)
{
    constexpr int kStored = 10'000;
    // The client is built directly and not by joinedClient, so that its store can be filled before
    // boot() reads it.
    auto user = std::make_unique<TestClient>(QStringLiteral("http://127.0.0.1:1"));
    // The store's key is derived from this phrase, so the phrase kept for the client and the one
    // the store is opened with must be the same.
    const QString phrase = QuorvelIdentity::generate().mnemonic();
    user->items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    user->items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    user->items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
    {
        MessageStore store(user->dir.path() + QStringLiteral("/data"));
        awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Conversation conv(Contact{QStringLiteral("c1000"), QStringLiteral("Ava"), QStringLiteral("ava"),
                              false, QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), false},
            {});
        // Message i is dated (10,000 - i) minutes before the start time, so a higher index is
        // newer: m0 lies 10,000 minutes back and m9999 one minute. Messages with an even index are
        // mine.
        for (int i = 0; i < kStored; ++i) {
            Message m(QStringLiteral("m%1").arg(i), QStringLiteral("message number %1").arg(i), i % 2 == 0,
                QDateTime::fromMSecsSinceEpoch(kStartWallMs - qint64(kStored - i) * 60'000));
            // The word searched for is planted twice, far from both ends: here in a text, and at
            // 4321 only in a picture's file name, the text there being empty.
            if (i == 1234)
                m.text = QStringLiteral("the lighthouse code is 4417");
            if (i == 4321) {
                m.text = QString();
                m.mediaKind = MediaKind::image;
                m.mediaName = QStringLiteral("lighthouse.png");
            }
            conv.messages.append(m);
        }
        awaitTask(store.seedAll(QList<Conversation>{conv}));
        // The store is closed and idle before the block destroys it, so the application booted
        // next does not meet a second store still at work on the same directory.
        awaitTask(store.close());
        store.waitForIdle();
    }
    user->boot();

    ScreenWindow window(*user->state);
    auto* screen = new ChatDetailScreen(*user->state, QStringLiteral("c1000"), &user->clock);
    window.navigator->push(screen);
    settle();
    conversationmenu::run(screen, *user->state, QStringLiteral("c1000"), QStringLiteral("search"));
    settle();
    ASSERT_EQ(window.navigator->top()->name(), QStringLiteral("searchSheet"));
    // The sheet is kept, since window.top() will be the hit's dialog later on while the sheet
    // stays below it.
    QWidget* sheet = window.top();
    auto* note = sheet->findChild<QWidget*>(QStringLiteral("searchNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    auto* field = sheet->findChild<QLineEdit*>(QStringLiteral("searchField"));
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, QStringLiteral("lighthouse"));
    // This lets the search's delay run out on the fake clock. The hits are then polled for in real
    // time.
    settle(300);
    // The text's hit and the picture named for it, newest first.
    QList<QAbstractButton*> hits;
    ASSERT_TRUE(spinUntil(
        [&] {
            QApplication::processEvents();
            hits = sheet->findChildren<QAbstractButton*>(QRegularExpression(QStringLiteral("^hit:")));
            return hits.size() == 2;
        },
        kNetworkWaitMs));
    // m4321 is 4321 - 1234 = 3087 minutes newer than m1234, so it leads. With no text of its own
    // it is listed by its kind and not by its file name.
    EXPECT_EQ(hits[0]->objectName(), QStringLiteral("hit:m4321"));
    EXPECT_EQ(hits[0]->text(), QStringLiteral("[photo]"));
    EXPECT_EQ(hits[1]->text(), QStringLiteral("the lighthouse code is 4417"));

    // The picture's dialog cannot copy; the text's copies and says so.
    QTest::mouseClick(hits[0], Qt::LeftButton);
    settle();
    ASSERT_EQ(window.navigator->top()->name(), QStringLiteral("searchHit"));
    auto* copy = window.top()->findChild<QAbstractButton*>(QStringLiteral("copyHit"));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled());
    QTest::mouseClick(window.top()->findChild<QAbstractButton*>(QStringLiteral("closeHit")), Qt::LeftButton);
    settle();
    ASSERT_EQ(window.navigator->top()->name(), QStringLiteral("searchSheet"));
    // The sheet kept its results under the dialog, so the button found before is still there to
    // click.
    QTest::mouseClick(hits[1], Qt::LeftButton);
    settle();
    // The button has to be looked up again, because the earlier one belonged to the dialog just
    // closed.
    copy = window.top()->findChild<QAbstractButton*>(QStringLiteral("copyHit"));
    ASSERT_TRUE(copy && copy->isEnabled());
    QTest::mouseClick(copy, Qt::LeftButton);
    settle();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("the lighthouse code is 4417"));
    EXPECT_EQ(window.snack(), QStringLiteral("Copied"));
    // Copying also closes the dialog and leads back to the results.
    EXPECT_EQ(window.navigator->top()->name(), QStringLiteral("searchSheet"));

    // A search without hits says so; a cleared field brings the note back.
    field->setText(QStringLiteral("zebra crossing"));
    settle(300);
    auto* none = sheet->findChild<QWidget*>(QStringLiteral("noMatches"));
    ASSERT_TRUE(spinUntil(
        [&] {
            QApplication::processEvents();
            return none->isVisible();
        },
        kNetworkWaitMs));
    field->clear();
    settle(300);
    ASSERT_TRUE(spinUntil(
        [&] {
            QApplication::processEvents();
            return note->isVisible();
        },
        kNetworkWaitMs));
}

} // namespace
