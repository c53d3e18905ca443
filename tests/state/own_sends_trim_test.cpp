// A long run of own texts does not stay loaded: once sent they go back to the store with the older
// messages, as received ones do, and every one of them is still stored.
#include "data/message_store.h"
#include "messaging_fixture.h"
#include "state/messaging/messenger.h"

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

} // namespace
