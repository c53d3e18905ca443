// Sessions between clients in one process, through the local relay: two starts made at the same moment
// settle on one session, and a session restarted by the receiver stays at hand for what the sender had
// already sealed on it, also across a restart of the receiver.
#include "crypto/ratchet_session.h"
#include "messaging_fixture.h"
#include "state/chats/messenger.h"
#include "state/messaging/courier.h"
#include "state/messaging/inbox.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/session_keeper.h"

#include "state/vocabulary/payload_codec.h"

using namespace statetest;

namespace {

QByteArray textPayload(const QString& mid, const QString& text)
{
    payload::TextMessage message;
    message.mid = mid;
    message.text = text;
    return PayloadCodec::bytes(PayloadCodec::encode(message));
}

Json relayed(const QString& from, const QString& envelope, const QString& id)
{
    return Json{{"from", from}, {"ciphertext", envelope}, {"id", id}};
}

TEST_F(MessagingTest, TwoStartsMadeAtOnceSettleOnOneSessionThatSurvivesARestart)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    // Each seals before the other's first message arrives: two starts. Bob seals twice on his.
    const auto fromAlice = awaitTask(alice->state->sessions().encrypt(b, textPayload("wa", "from alice")));
    const auto fromBob = awaitTask(bob->state->sessions().encrypt(a, textPayload("wb1", "from bob")));
    const auto fromBobAgain = awaitTask(bob->state->sessions().encrypt(a, textPayload("wb2", "bob again")));
    ASSERT_TRUE(fromAlice && fromBob && fromBobAgain);
    awaitTask(bob->state->inbox().handle(relayed(a, *fromAlice, "r-a1")));
    awaitTask(alice->state->inbox().handle(relayed(b, *fromBob, "r-b1")));
    awaitTask(alice->state->inbox().handle(relayed(b, *fromBobAgain, "r-b2")));
    EXPECT_EQ(texts(*bob, a, false), QStringList{"from alice"});
    EXPECT_EQ(texts(*alice, b, false), (QStringList{"from bob", "bob again"}));
    // Both use the same one now; exactly one side kept its own start.
    ASSERT_TRUE(
        alice->state->sessions().current().contains(b) && bob->state->sessions().current().contains(a));
    const auto settled = alice->state->sessions().current().value(b)->startEk();
    ASSERT_TRUE(settled);
    EXPECT_EQ(bob->state->sessions().current().value(a)->startEk(), settled);
    EXPECT_EQ(alice->loggedCount("device", "start_crossed") + bob->loggedCount("device", "start_crossed"), 1);

    // After a restart of either side, through the relay both ways, on that same session.
    bob->restart();
    ASSERT_TRUE(bob->waitJoined());
    const QString toBob = contact(*alice, *bob);
    for (int i = 0; i < 5; ++i)
        alice->state->messenger().sendMessage(toBob, QStringLiteral("a%1").arg(i));
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).size() >= 6; }, kNetworkWaitMs))
        << bob->logText();
    alice->restart();
    ASSERT_TRUE(alice->waitJoined());
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("b-after"));
    ASSERT_TRUE(spinUntil([&] { return texts(*alice, b, false).contains("b-after"); }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_EQ(bob->state->sessions().current().value(a)->startEk(), settled);
    EXPECT_EQ(alice->state->sessions().current().value(b)->startEk(), settled);
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
    EXPECT_FALSE(alice->logged("error", "decrypt_fail")) << alice->logText();
}

TEST_F(MessagingTest, ARestartedSessionStaysForWhatWasSealedOnItAlsoAfterTheReceiverRestarts)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("first"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("first")}));
    // Sealed by Alice on her session, still on its way while Bob restarts that session.
    const auto inFlight = awaitTask(alice->state->sessions().encrypt(b, textPayload("w-late", "in flight")));
    ASSERT_TRUE(inFlight);
    const auto before = bob->state->sessions().current().value(a)->startEk();
    const size_t bobSent = sentPayloads(*bob, *alice).size();
    awaitTask(bob->state->courier().restartAccountSession(a));
    ASSERT_TRUE(bob->logged("device", "legacy_reinit"));
    EXPECT_NE(bob->state->sessions().current().value(a)->startEk(), before);
    // (The repair message has reached the relay before Bob's client goes down.)
    ASSERT_TRUE(spinUntil([&] { return sentPayloads(*bob, *alice).size() > bobSent; }, kNetworkWaitMs));
    bob->restart();
    ASSERT_TRUE(bob->waitJoined());
    awaitTask(bob->state->inbox().handle(relayed(a, *inFlight, "r-late")));
    EXPECT_EQ(texts(*bob, a, false), (QStringList{"first", "in flight"})) << bob->logText();
    EXPECT_FALSE(bob->logged("error", "decrypt_fail"));

    // Alice takes the new session from Bob's repair message; both ways work on.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("after"));
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).contains("after"); }, kNetworkWaitMs))
        << bob->logText();
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("back"));
    ASSERT_TRUE(spinUntil([&] { return texts(*alice, b, false).contains("back"); }, kNetworkWaitMs))
        << alice->logText();
}

// Two linked devices of one account each seal on their own account session with the contact (as a
// text sent again from the outbox goes) and write in turns; then the device whose session the contact
// uses restarts it, which once dropped the other device's session there. Every text of both devices
// is stored and acknowledged, and none is taken for a repeat.
TEST_F(MessagingTest, TheAccountSessionsOfTwoLinkedDevicesBothOpenAtTheContact)
{
    waitForDeviceList = true;
    auto first = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*first);
    const QString b = accountOf(*bob);
    contact(*bob, *first);
    auto second = client();
    second->boot();
    ASSERT_TRUE(link(*first, *second)) << second->logText();
    ASSERT_TRUE(second->waitJoined()) << second->logText();

    QStringList expected;
    const auto send = [&](TestClient& device, bool restart) {
        const QString text = QStringLiteral("text %1").arg(expected.size());
        const QString mid
            = QStringLiteral("w%1-%2").arg(expected.size()).arg(*device.state->devices().myDeviceId());
        const auto envelope = awaitTask(device.state->sessions().encrypt(b, textPayload(mid, text), restart));
        ASSERT_TRUE(envelope) << device.logText();
        ASSERT_TRUE(device.state->relay().channel());
        device.state->relay().channel()->sendMessage(b, *envelope);
        expected << text;
        // Stored, and acknowledged with it.
        ASSERT_TRUE(
            spinUntil([&] { return texts(*bob, a, false) == expected && queued(*bob) == 0; }, kNetworkWaitMs))
            << texts(*bob, a, false).join(QLatin1Char('|')).toStdString() << "\n"
            << bob->logText();
    };
    const auto startOf = [&](TestClient& c, const QString& peer) -> SessionKeeper::Text {
        const RatchetSession* session = c.state->sessions().current().find(peer);
        return session ? session->startEk() : std::nullopt;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        send(*first, false);
        send(*second, false);
        send(*first, false);
        TestClient& holder = startOf(*bob, a) == startOf(*first, b) ? *first : *second;
        ASSERT_EQ(startOf(*bob, a), startOf(holder, b));
        send(holder, true);
        ASSERT_FALSE(HasFatalFailure());
    }
    send(*second, false);
    send(*first, false);
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
    EXPECT_FALSE(bob->logged("msg", "replay_drop")) << bob->logText();
}

} // namespace
