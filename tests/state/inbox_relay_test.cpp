// The way in of relay messages over the local relay, when the connection breaks while a long backlog
// is being taken in: every message is stored once, and nothing stays unacknowledged here or at the
// relay once the backlog is worked down.
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/messaging/inbox.h"
#include "state/relay_link.h"

#include "net/relay_channel.h"

using namespace statetest;

namespace {

class InboxRelayTest : public MessagingTest { };

TEST_F(InboxRelayTest, ABacklogTakenInAcrossDroppedConnectionsEndsFullyAcknowledged)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("first"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("first")}));

    awaitTask(bob->state->shutdown());
    constexpr int kBacklog = 1200;
    for (int i = 0; i < kBacklog; ++i)
        alice->state->messenger().sendMessage(
            toBob, QStringLiteral("%1 ").arg(i).append(QString(300, QLatin1Char('x'))));
    ASSERT_TRUE(spinUntil(
        [&] {
            const QList<Message>& sent = conversationWith(*alice, b)->messages;
            return std::none_of(sent.begin(), sent.end(), [](const Message& m) {
                return m.mine && m.status == MessageStatus::sending;
            }) && queued(*bob) >= size_t(kBacklog);
        },
        4 * kNetworkWaitMs))
        << queued(*bob);

    // The channel's deadlines run on Bob's virtual clock, which moves only while he is not joined: a
    // dropped connection comes back at once, and no heartbeat or join deadline interferes.
    bob->state.reset();
    bob->channelTimings = RelayChannelTimings{3'600'000, 3'600'000, 3'600'000, {10}};
    bob->make();
    bob->boot();
    ASSERT_TRUE(bob->waitJoined());

    const auto storedCount = [&] {
        const Conversation* conversation = conversationWith(*bob, a);
        return conversation ? conversation->unread - 1 : 0;
    };
    constexpr int kDrops = 6;
    int drops = 0;
    const Inbox& inbox = bob->state->inbox();
    const bool settled = spinUntil(
        [&] {
            if (!bob->state->relay().joined())
                bob->clock.advance(10);
            // Dropped at even steps of the backlog, abruptly and gracefully by turns, while messages
            // are being handled and their acknowledgements gathered.
            if (drops < kDrops && storedCount() >= (drops + 1) * kBacklog / (kDrops + 1)) {
                server->closeSockets(b.toStdString(), drops % 2 == 0);
                ++drops;
            }
            return drops == kDrops && storedCount() >= kBacklog && inbox.pendingAckCount() == 0
                && queued(*bob) == 0;
        },
        8 * kNetworkWaitMs);
    EXPECT_TRUE(settled) << "stored " << storedCount() << ", drops " << drops << ", left at the relay "
                         << queued(*bob) << ", pending here " << inbox.pendingAckParts().dump() << "\n"
                         << bob->logText();
    EXPECT_EQ(storedCount(), kBacklog) << "every message stored once";
}

} // namespace
