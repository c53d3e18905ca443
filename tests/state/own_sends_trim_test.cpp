// A long run of own texts does not stay loaded: once sent they go back to the store with the older
// messages, as received ones do, and every one of them is still stored. Every kind of own send
// raises its chat to the top of the list, as a text does.
#include "data/message_store.h"
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"

using namespace statetest;

namespace {

class OwnSendsTrimTest : public MessagingTest { };

TEST_F(OwnSendsTrimTest, SentTextsGoBackToTheStoreAsReceivedOnesDo)
{
    constexpr int kTexts = 700; // beyond the 400 kept loaded and a page
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString toBob = contact(*alice, *bob);
    for (int i = 0; i < kTexts; ++i)
        alice->state->messenger().sendMessage(toBob, QStringLiteral("t%1").arg(i));
    const auto settled = [&] {
        const Conversation* conversation = conversationWith(*alice, accountOf(*bob));
        if (!conversation || conversation->messages.isEmpty()
            || conversation->messages.last().text != QStringLiteral("t%1").arg(kTexts - 1))
            return false;
        for (const Message& message : conversation->messages) {
            if (message.status == MessageStatus::sending)
                return false;
        }
        return true;
    };
    // 700 texts sealed, sent and opened by three parties in one process: a sanitized build on a busy
    // machine takes well over the usual wait (half a minute where the plain build takes four seconds).
    ASSERT_TRUE(spinUntil(settled, kNetworkWaitMs * 4)) << alice->logText();
    EXPECT_LE(conversationWith(*alice, accountOf(*bob))->messages.size(), 400 + MessageStore::kPageSize);
    EXPECT_EQ(awaitTask(alice->state->messageStore().loadAllMessages(toBob)).size(), kTexts);
}

TEST_F(OwnSendsTrimTest, EveryKindOfOwnSendRaisesItsChat)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString toBob = contact(*alice, *bob);
    const std::optional<Conversation> group
        = alice->state->groups().create(QStringLiteral("Trip"), {accountOf(*bob), accountOf(*carol)});
    ASSERT_TRUE(group);
    const QString toGroup = group->contact.id;
    const QString toCarol = contact(*alice, *carol);
    const auto top = [&] { return alice->state->conversations().all().first().contact.id; };
    const auto lastKind = [&](const QString& chat) {
        const Conversation* conversation = alice->state->conversations().conversationById(chat);
        return conversation && !conversation->messages.isEmpty()
            ? std::optional<MediaKind>(conversation->messages.last().mediaKind)
            : std::nullopt;
    };

    struct Case {
        const char* label;
        QString chat;
        MediaKind kind;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"text", toBob, MediaKind::none,
            [&] { alice->state->messenger().sendMessage(toBob, QStringLiteral("hi")); }},
        {"photo", toBob, MediaKind::image,
            [&] {
                awaitTask(alice->state->media().sendImage(
                    toBob, QByteArray(2000, 'p'), QStringLiteral("image/jpeg"), QStringLiteral("p.jpg")));
            }},
        {"location", toBob, MediaKind::location,
            [&] { awaitTask(alice->state->messenger().sendLocation(toBob, 52.5, 13.4)); }},
        {"payment request", toBob, MediaKind::pay,
            [&] {
                awaitTask(alice->state->messenger().sendPayRequest(
                    toBob, QStringLiteral("lunch"), QStringLiteral("alice@bank"), 12.5));
            }},
        {"poll", toGroup, MediaKind::poll,
            [&] {
                awaitTask(alice->state->groups().createPoll(
                    toGroup, QStringLiteral("Where?"), {QStringLiteral("Sea"), QStringLiteral("Hills")}));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Another chat on top first.
        alice->state->messenger().sendMessage(toCarol, QStringLiteral("meanwhile"));
        ASSERT_TRUE(spinUntil([&] { return top() == toCarol; }, kNetworkWaitMs));
        c.send();
        ASSERT_TRUE(spinUntil([&] { return lastKind(c.chat) == c.kind; }, kNetworkWaitMs))
            << alice->logText();
        EXPECT_EQ(top(), c.chat);
    }
}

} // namespace
