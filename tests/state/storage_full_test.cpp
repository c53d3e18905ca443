// A receiver whose disk fills up and frees again: the messages wait at the relay while the database
// cannot reach the disk, the state says so, and once the disk takes writes again they are taken in
// and acknowledged without a restart.
#include "data/message_store.h"
#include "messaging_fixture.h"
#include "state/chats/messenger.h"
#include "state/messaging/inbox.h"

using namespace statetest;

namespace {

class StorageFullTest : public MessagingTest { };

TEST_F(StorageFullTest, MessagesWaitAtTheRelayWhileTheDiskIsFullAndComeInOnceItFrees)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString toBob = contact(*alice, *bob);
    const QString aliceId = accountOf(*alice);
    bool full = true;
    bob->state->messageStore().beforeSync = [&full] {
        if (full)
            throw std::runtime_error("database or disk is full");
    };

    const QStringList sent = {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
    for (const QString& text : sent)
        alice->state->messenger().sendMessage(toBob, text);
    ASSERT_TRUE(spinUntil([&] { return bob->state->inbox().storageFull(); }, kNetworkWaitMs))
        << bob->logText();
    // Nothing unsynced is acknowledged: the relay keeps them (and reading pauses meanwhile).
    EXPECT_GE(queued(*bob), 1u);

    full = false;
    ASSERT_TRUE(
        spinUntil([&] { return queued(*bob) == 0 && !bob->state->inbox().storageFull(); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(texts(*bob, aliceId, false), sent);

    // Later messages come in as usual.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("four"));
    ASSERT_TRUE(receive(*bob, aliceId, sent + QStringList{QStringLiteral("four")}));
    EXPECT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));
}

} // namespace
