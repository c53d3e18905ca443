// 1:1 messaging on a state of its own (no relay reachable): the sample contact's timed answers, the
// typed notices they post, the answers still to come when the samples or the state go away, and the
// trim of a long conversation as texts come in.
// Messaging between clients over the relay is in messaging_test.cpp.
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/chats/messenger_test_seam.h"
#include "state/messaging/conversation_book.h"
#include "state_fixture.h"

#include <QUuid>

using namespace statetest;

namespace {

const QString kUnreachableRelay = QStringLiteral("http://127.0.0.1:1");

std::unique_ptr<TestClient> bootedOffline()
{
    auto c = std::make_unique<TestClient>(kUnreachableRelay);
    c->items->insert(QString::fromLatin1(secure_keys::mnemonic), QuorvelIdentity::generate().mnemonic());
    c->items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
    c->boot();
    return c;
}

const Conversation& sample(AppState& s, const QString& id)
{
    return *s.conversations().conversationById(id);
}

} // namespace

TEST(Messenger, TheSampleContactAnswersOnItsTimersWithTypedNotices)
{
    auto c = bootedOffline();
    AppState& s = *c->state;
    s.conversations().loadDemoChats();
    const QString chat = QStringLiteral("c2");
    const qsizetype before = sample(s, chat).messages.size();
    s.changes().deliverNow();
    QList<StateChangeBatch> batches;
    const auto subscription
        = s.changes().subscribe([&](const StateChangeBatch& batch) { batches.append(batch); });
    const auto flagsFor = [&] {
        s.changes().deliverNow();
        ConversationChange::Flags flags;
        for (const StateChangeBatch& batch : batches) {
            if (const ConversationChange* change = batch.conversation(chat))
                flags |= change->flags;
        }
        batches.clear();
        return flags;
    };

    s.messenger().sendMessage(chat, QStringLiteral("  hi  "));
    ASSERT_EQ(sample(s, chat).messages.size(), before + 1);
    const Message sent = sample(s, chat).messages.last();
    EXPECT_EQ(sent.text, QStringLiteral("hi"));
    EXPECT_EQ(sent.status, MessageStatus::sent);
    EXPECT_EQ(flagsFor(), ConversationChange::appended | ConversationChange::order); // now it is first

    c->clock.advance(599);
    EXPECT_EQ(sample(s, chat).messages.last().status, MessageStatus::sent);
    c->clock.advance(1);
    EXPECT_EQ(sample(s, chat).messages.last().status, MessageStatus::delivered);
    EXPECT_TRUE(sample(s, chat).typing);
    EXPECT_EQ(flagsFor(), ConversationChange::updated | ConversationChange::typing);

    c->clock.advance(900);
    const QList<Message>& messages = sample(s, chat).messages;
    ASSERT_EQ(messages.size(), before + 2);
    EXPECT_EQ(messages[messages.size() - 2].status, MessageStatus::read);
    EXPECT_FALSE(messages.last().mine);
    EXPECT_EQ(messages.last().text, Messenger::demoReplyFor(QStringLiteral("hi")));
    EXPECT_FALSE(sample(s, chat).typing);
    EXPECT_EQ(
        flagsFor(), ConversationChange::appended | ConversationChange::updated | ConversationChange::typing);
    // Both are stored, the sent one with its last status.
    ASSERT_TRUE(spinUntil(
        [&] { return awaitTask(s.messageStore().loadAllMessages(chat)).size() >= 2; }, kNetworkWaitMs));
    const QList<Message> stored = awaitTask(s.messageStore().loadAllMessages(chat));
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].status, MessageStatus::read);
    EXPECT_EQ(stored[1].text, Messenger::demoReplyFor(QStringLiteral("hi")));
}

TEST(Messenger, AnswersStillToComeEndWithTheSamplesAndWithTheState)
{
    auto c = bootedOffline();
    c->state->conversations().loadDemoChats();
    c->state->messenger().sendMessage(QStringLiteral("c2"), QStringLiteral("one"));
    c->state->conversations().removeDemoChats();
    c->clock.advance(2000);
    EXPECT_FALSE(c->state->conversations().conversationById(QStringLiteral("c2")));

    c->state->conversations().loadDemoChats();
    c->state->messenger().sendMessage(QStringLiteral("c2"), QStringLiteral("two"));
    // The state goes without a shutdown first: its timers go with it, before the conversations.
    c->state.reset();
    c->clock.advance(2000);
}

// A long conversation is trimmed back to what stays loaded as texts come in, wherever it stood in the
// list: raising it moves the conversations, and the trim must still reach the one that grew (not the
// one that stood above it). The senders take turns so that the long one is never first when its text
// comes in, and the one above it is never long.
TEST(Messenger, AReceivedTextTrimsItsOwnConversationWhereverItStood)
{
    auto c = bootedOffline();
    AppState& s = *c->state;
    const auto account = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); };
    const QString a = account();
    const QString b = account();
    const QString other = account();
    int sent = 0;
    const auto from = [&](const QString& sender) {
        ++sent;
        awaitTask(MessengerTestSeam::takeInText(
            s.messenger(), sender, QStringLiteral("w%1").arg(sent), QStringLiteral("text %1").arg(sent)));
    };
    from(other);
    from(a);
    from(b); // b, a, other
    int toB = 1;
    constexpr int kLoadedAtMost = 400 + MessageStore::kPageSize;
    while (toB <= kLoadedAtMost + 20) {
        from(other); // other, b, a
        from(b); // b (second), other, a
        from(a); // a, b, other
        from(b); // b (second), a, other
        toB += 2;
    }
    const QString chat = s.conversations().connectedConversationFor(b);
    EXPECT_LE(s.conversations().conversationById(chat)->messages.size(), kLoadedAtMost);
    ASSERT_TRUE(spinUntil(
        [&] { return awaitTask(s.messageStore().loadAllMessages(chat)).size() == toB; }, kNetworkWaitMs));
}
