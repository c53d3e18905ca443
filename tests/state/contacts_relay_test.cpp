// Contacts and conversations end to end through the local relay: adding by id (in any letter case)
// and by invite, a contact named, muted, archived and brought back by a new message, cleared and
// deleted, a handle learned from a first message kept over a restart, and the disappearing timer
// set on one side and applied on the other.
#include "crypto/quorvel_invite.h"
#include "data/message_store.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/session_keeper.h"
#include "state_fixture.h"

#include "state/vocabulary/payload_codec.h"

using namespace statetest;

namespace {

// These tests need a running relay and joined clients. The helpers find a chat by the peer's
// account id on each call, so a test sees the current list and does not hold a conversation across
// a send, a delete or a restart.
class ContactsRelayTest : public RelayStateTest {
protected:
    // A joined client with this handle, set before the wait for the channel.
    std::unique_ptr<TestClient> joinedClient(const char* handle)
    {
        return registerAndJoin(client(), [handle](TestClient& c) {
            // An empty optional means the handle was accepted; a refusal would come back as text
            // and show up in the failure message.
            EXPECT_EQ(c.state->account().setHandle(QString::fromLatin1(handle)), std::nullopt);
        });
    }
    // Returns every chat for one account so that a test can count them: a peer split over two
    // chats by letter case would give two entries here. The pointers refer to entries in the
    // book's own list, so use them before that list changes.
    static QList<const Conversation*> conversationsWith(const TestClient& c, const QString& account)
    {
        QList<const Conversation*> out;
        for (const Conversation& conversation : c.state->conversations().all()) {
            // A contact may have no account id, so the optional is checked before it is read. Case
            // is ignored so that an id stored in the wrong case is still found, and counted.
            if (conversation.contact.accountId
                && conversation.contact.accountId->compare(account, Qt::CaseInsensitive) == 0)
                out << &conversation;
        }
        return out;
    }
    // The first match, or null when there is no chat. Tests dereference the result straight away
    // only where an earlier step has already shown that the chat exists.
    static const Conversation* conversationWith(const TestClient& c, const QString& account)
    {
        const auto all = conversationsWith(c, account);
        return all.isEmpty() ? nullptr : all.first();
    }
    // A missing chat and an empty one both give an empty list. A test that has to tell them apart,
    // as after a delete, must ask conversationWith instead.
    static QStringList texts(const TestClient& c, const QString& account)
    {
        QStringList out;
        if (const Conversation* conversation = conversationWith(c, account)) {
            for (const Message& message : conversation->messages)
                out << message.text;
        }
        return out;
    }
    // Waits until the whole list matches, so order counts and an extra or repeated message fails
    // as well. The result is returned so that the caller can wrap it in ASSERT_TRUE and stop,
    // since later steps read the chat this wait has proved to exist.
    bool waitTexts(const TestClient& c, const QString& account, const QStringList& expected)
    {
        const bool ok = spinUntil([&] { return texts(c, account) == expected; }, kNetworkWaitMs);
        EXPECT_TRUE(ok) << texts(c, account).join(QLatin1Char('|')).toStdString() << "\n" << c.logText();
        return ok;
    }
};

TEST_F(ContactsRelayTest, AddedByIdInAnyCaseOrByInviteIsOneChatAndOneSession)
{
    auto alice = joinedClient("alice");
    auto bob = joinedClient("bob_b");
    auto carol = joinedClient("carol");
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);

    // Alice types Bob's id in upper case: it is kept in lower case, so Bob's answer (from his real id)
    // lands in the same chat, on the same session.
    ASSERT_EQ(awaitTask(alice->state->conversations().addContact({}, {}, QStringLiteral(" ") + b.toUpper())),
        std::nullopt);
    const QString toBob = conversationWith(*alice, b)->contact.id;
    // This comparison is case-sensitive, unlike the lookup around it, so it is the check that the
    // upper-case input was stored in lower case.
    EXPECT_EQ(conversationWith(*alice, b)->contact.accountId, b);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hi bob"));
    ASSERT_TRUE(waitTexts(*bob, a, {QStringLiteral("hi bob")}));
    // Bob has not added Alice: her first message opened this chat on his side, and he answers in
    // it.
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("hi alice"));
    ASSERT_TRUE(waitTexts(*alice, b, {QStringLiteral("hi bob"), QStringLiteral("hi alice")}));
    // If the reply had opened a chat of its own under the lower-case id, this would be 2.
    EXPECT_EQ(conversationsWith(*alice, b).size(), 1);
    EXPECT_EQ(alice->state->conversations().all().size(), 1);
    EXPECT_EQ(awaitTask(alice->state->conversations().addContact({}, {}, b.toUpper())),
        QString::fromUtf8(ConversationBook::kDuplicateContactText));
    // The chat Bob's first message opened counts too.
    EXPECT_EQ(awaitTask(bob->state->conversations().addContact({}, {}, a)),
        QString::fromUtf8(ConversationBook::kDuplicateContactText));

    // Carol adds Alice from Alice's invite link: the handle in the link names the chat.
    const auto link = alice->state->account().myInviteUri();
    // The link is optional, so it has to be checked before it is dereferenced for parsing.
    ASSERT_TRUE(link);
    const auto invite = QuorvelInvite::tryParse(*link);
    ASSERT_TRUE(invite);
    ASSERT_EQ(awaitTask(carol->state->conversations().addContactFromInvite(*invite)), std::nullopt);
    const Conversation* toAlice = conversationWith(*carol, a);
    ASSERT_TRUE(toAlice);
    // Carol typed no name, so the text after the colon can come only from the invite. It is
    // checked before any message passes between the two, so it was not learned from one.
    EXPECT_EQ(carol->state->conversations().contactDisplay(toAlice->contact), QStringLiteral(":alice"));
    // Invites go through the same duplicate check as typed ids: using one twice is refused and
    // leaves the first chat in place.
    EXPECT_EQ(awaitTask(carol->state->conversations().addContactFromInvite(*invite)),
        QString::fromUtf8(ConversationBook::kDuplicateContactText));
    carol->state->messenger().sendMessage(toAlice->contact.id, QStringLiteral("from carol"));
    ASSERT_TRUE(waitTexts(*alice, accountOf(*carol), {QStringLiteral("from carol")}));
    // Bob's chat and Carol's, with none doubled along the way.
    EXPECT_EQ(alice->state->conversations().all().size(), 2);
    EXPECT_FALSE(alice->logged("error", "decrypt_fail")) << alice->logText();
}

// One chat goes through all the steps in turn, and each step relies on the state left by the one
// before: the name and the mute set early on are checked again after the clear and the restart.
TEST_F(ContactsRelayTest, NamedMutedArchivedClearedAndDeleted)
{
    auto alice = joinedClient("alice");
    auto bob = joinedClient("bob_b");
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    ASSERT_EQ(
        awaitTask(alice->state->conversations().addContactById(b, QStringLiteral("Bobby"))), std::nullopt);
    const QString toBob = conversationWith(*alice, b)->contact.id;
    alice->state->messenger().sendMessage(toBob, QStringLiteral("one"));
    ASSERT_TRUE(waitTexts(*bob, a, {QStringLiteral("one")}));
    const QString toAlice = conversationWith(*bob, a)->contact.id;
    bob->state->messenger().sendMessage(toAlice, QStringLiteral("two"));
    ASSERT_TRUE(waitTexts(*alice, b, {QStringLiteral("one"), QStringLiteral("two")}));

    // Bob's handle arrived with his message; the name Alice gives wins over it.
    EXPECT_EQ(alice->state->conversations().contactDisplay(conversationWith(*alice, b)->contact),
        QStringLiteral(":bob_b"));
    // "Bobby", given while adding, was displaced by the learned handle, but a name set through
    // renameContact is kept apart as the user's choice and outranks it.
    awaitTask(alice->state->conversations().renameContact(toBob, QStringLiteral("Robert")));
    EXPECT_EQ(alice->state->conversations().contactDisplay(conversationWith(*alice, b)->contact),
        QStringLiteral(":Robert"));

    // Mute is keyed by the contact id of the chat, while archiving on the next line is keyed by
    // the peer's account id. Swapping the two ids would flag something else.
    awaitTask(alice->state->conversations().toggleMute(toBob));
    alice->state->conversations().setArchived(b, true);
    EXPECT_TRUE(alice->state->conversations().isMutedChat(toBob));
    EXPECT_TRUE(alice->state->conversations().isArchived(b));
    // A new message from an archived chat brings it back; the mute stays.
    bob->state->messenger().sendMessage(toAlice, QStringLiteral("three"));
    ASSERT_TRUE(
        waitTexts(*alice, b, {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    EXPECT_FALSE(alice->state->conversations().isArchived(b));
    EXPECT_TRUE(alice->state->conversations().isMutedChat(toBob));

    // The clear is not awaited, yet the next line already expects an empty chat: the messages in
    // memory go before the call returns.
    alice->state->conversations().clearChat(toBob);
    EXPECT_TRUE(texts(*alice, b).isEmpty());
    // Clearing removes messages but not the contact or the session, so Bob can go on writing to
    // the same chat. The list then holds "four" alone, which shows that the first three did not
    // come back.
    bob->state->messenger().sendMessage(toAlice, QStringLiteral("four"));
    ASSERT_TRUE(waitTexts(*alice, b, {QStringLiteral("four")}));
    alice->restart();
    // Waiting for the channel gives anything the relay might deliver again a chance to arrive
    // before the list is compared.
    ASSERT_TRUE(alice->waitJoined());
    EXPECT_EQ(texts(*alice, b), QStringList({QStringLiteral("four")}));
    EXPECT_EQ(alice->state->conversations().contactDisplay(conversationWith(*alice, b)->contact),
        QStringLiteral(":Robert"));
    EXPECT_TRUE(alice->state->conversations().isMutedChat(toBob));

    awaitTask(alice->state->conversations().deleteConversation(toBob));
    EXPECT_FALSE(conversationWith(*alice, b));
    // Deleting the chat also drops the session held in memory; the stored copy is checked
    // separately below.
    EXPECT_FALSE(alice->state->sessions().current().contains(b));
    // The stored session may go a little after the awaited delete has finished, so it is polled
    // for instead of being checked once.
    EXPECT_TRUE(
        spinUntil([&] { return !awaitTask(alice->state->messageStore().loadSession(b)); }, kNetworkWaitMs));
    // After a restart the list is rebuilt from storage, so a contact row left behind would bring
    // the chat back here.
    alice->restart();
    EXPECT_FALSE(conversationWith(*alice, b));
}

TEST_F(ContactsRelayTest, AHandleLearnedFromAFirstMessageOutlivesARestart)
{
    auto alice = joinedClient("alice");
    auto bob = joinedClient("cyd");
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    // Bob writes first: Alice knows him only by what his message carries.
    ASSERT_EQ(awaitTask(bob->state->conversations().addContact({}, {}, a)), std::nullopt);
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("hello"));
    ASSERT_TRUE(waitTexts(*alice, b, {QStringLiteral("hello")}));
    EXPECT_EQ(alice->state->conversations().contactDisplay(conversationWith(*alice, b)->contact),
        QStringLiteral(":cyd"));

    // There is no wait for the channel after this restart, because the name has to come from
    // storage and not from a new message.
    alice->restart();
    ASSERT_TRUE(conversationWith(*alice, b));
    EXPECT_EQ(alice->state->conversations().contactDisplay(conversationWith(*alice, b)->contact),
        QStringLiteral(":cyd"));
}

TEST_F(ContactsRelayTest, DisappearingTimerReachesThePeerWithANotice)
{
    auto alice = joinedClient("alice");
    auto bob = joinedClient("bob_b");
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    ASSERT_EQ(awaitTask(alice->state->conversations().addContact({}, {}, b)), std::nullopt);
    const QString toBob = conversationWith(*alice, b)->contact.id;
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hello"));
    ASSERT_TRUE(waitTexts(*bob, a, {QStringLiteral("hello")}));
    const QString toAlice = conversationWith(*bob, a)->contact.id;

    awaitTask(alice->state->conversations().setDisappearing(toBob, 3600));
    // The side that sets the timer gets its notice worded with "You"; the other side gets the
    // setter's display name instead.
    EXPECT_EQ(texts(*alice, b).last(), QStringLiteral("You set disappearing messages to 1 hour"));
    // Matching the full list shows that the change arrives as one notice after the text, not as an
    // ordinary message or twice.
    ASSERT_TRUE(waitTexts(
        *bob, a, {QStringLiteral("hello"), QStringLiteral(":alice set disappearing messages to 1 hour")}));
    EXPECT_EQ(bob->state->conversations().disappearForId(toAlice), 3600);
    EXPECT_TRUE(conversationWith(*bob, a)->messages.last().system);
    EXPECT_TRUE(bob->logged("msg", "disappear_recv"));

    awaitTask(alice->state->conversations().setDisappearing(toBob, 0));
    ASSERT_TRUE(waitTexts(*bob, a,
        {QStringLiteral("hello"), QStringLiteral(":alice set disappearing messages to 1 hour"),
            QStringLiteral(":alice turned off disappearing messages")}));
    // Zero means that no timer is set, the same value a chat without one reports.
    EXPECT_EQ(bob->state->conversations().disappearForId(toAlice), 0);
    bob->restart();
    EXPECT_EQ(bob->state->conversations().disappearForId(toAlice), 0);
    // The greeting and two notices: system notices are stored like messages and survive the
    // restart.
    EXPECT_EQ(conversationWith(*bob, a)->messages.size(), 3);
}

TEST_F(ContactsRelayTest, AHugeTimerFromAContactIsCutAndLeavesOwnTextsInPlace)
{
    auto alice = joinedClient("alice");
    auto bob = joinedClient("bob_b");
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    ASSERT_EQ(awaitTask(alice->state->conversations().addContact({}, {}, b)), std::nullopt);
    const QString toBob = conversationWith(*alice, b)->contact.id;
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hello"));
    ASSERT_TRUE(waitTexts(*bob, a, {QStringLiteral("hello")}));
    const QString toAlice = conversationWith(*bob, a)->contact.id;

    // Seconds whose milliseconds run past the 64-bit range once added to now.
    awaitTask(alice->state->messenger().sendControl(
        toBob, Json{{"op", "disappear"}, {"sec", 18446744073709551LL}}));
    // The control went out through sendControl, past setDisappearing, so the limit seen here is
    // applied by the receiver. Bob's notice names the value that was kept, not the one that was
    // sent.
    ASSERT_TRUE(waitTexts(
        *bob, a, {QStringLiteral("hello"), QStringLiteral(":alice set disappearing messages to 365 days")}));
    // Without the cut, 18446744073709551 seconds times 1000 is 616 short of 2 to the power of 64.
    // Wrapped to a signed 64-bit number that is -616 ms, an expiry just before now, and Bob's next
    // text would be swept at once.
    EXPECT_EQ(bob->state->conversations().disappearForId(toAlice), payload::kMaxTimerSeconds);

    bob->state->messenger().sendMessage(toAlice, QStringLiteral("mine after"));
    // Read with no wait in between: a sent message is in the chat before sendMessage returns. The
    // reference is used only before the sweep, which may change the list.
    const Message& sent = conversationWith(*bob, a)->messages.last();
    EXPECT_EQ(sent.text, QStringLiteral("mine after"));
    EXPECT_EQ(sent.expiresAt, bob->clock.nowMs() + payload::kMaxTimerSeconds * 1000);
    // Thirty seconds is far past a wrapped expiry but far short of 365 days, so a sweep now
    // removes the text only if the timer was not cut.
    bob->clock.advance(30'000);
    awaitTask(bob->state->conversations().sweepExpired());
    EXPECT_EQ(texts(*bob, a).last(), QStringLiteral("mine after"));
    EXPECT_FALSE(bob->logged("msg", "disappear_purge"));

    // A "sec" that is not a whole number is no timer: the control is ignored.
    awaitTask(alice->state->messenger().sendControl(toBob, Json{{"op", "disappear"}, {"sec", 30.5}}));
    // Checking the timer right after the bad control would pass even if it had not arrived yet.
    // This text is sent after it, and its arrival is the cue to look.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("after the fraction"));
    ASSERT_TRUE(spinUntil(
        [&] { return texts(*bob, a).last() == QStringLiteral("after the fraction"); }, kNetworkWaitMs));
    EXPECT_EQ(bob->state->conversations().disappearForId(toAlice), payload::kMaxTimerSeconds);
}

} // namespace
