// Blocking, verification and screen-capture protection end to end through the local relay: a blocked
// peer's messages and calls, the safety number on both sides, and protection asked of a peer (also
// when asked offline). The trust center's own rules are tested alone in trust_center_test.cpp.
#include "data/secure_store.h"
#include "messaging_fixture.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "core/codec.h"

using namespace statetest;

namespace {

class TrustTest : public MessagingTest {
protected:
    TrustTest() { waitForDeviceList = true; }

    // Messages the relay received from `c` addressed to `to`.
    int sentTo(const TestClient& c, const TestClient& to) { return int(sentPayloads(c, to).size()); }
    // Two joined clients that know each other and have exchanged a first message each way.
    void pair(std::unique_ptr<TestClient>& a, std::unique_ptr<TestClient>& b)
    {
        a = joinedClient();
        b = joinedClient();
        const QString toB = contact(*a, *b);
        const QString toA = contact(*b, *a);
        a->state->messenger().sendMessage(toB, QStringLiteral("hi b"));
        ASSERT_TRUE(spinUntil([&] { return texts(*b, accountOf(*a), false).size() == 1; }, kNetworkWaitMs))
            << b->logText();
        b->state->messenger().sendMessage(toA, QStringLiteral("hi a"));
        ASSERT_TRUE(spinUntil([&] { return texts(*a, accountOf(*b), false).size() == 1; }, kNetworkWaitMs))
            << a->logText();
    }
};

TEST_F(TrustTest, AllThreePartsBlockedRefusesSending)
{
    std::unique_ptr<TestClient> a, b;
    pair(a, b);
    const QString bId = accountOf(*b);
    const QString toB = conversationWith(*a, bId)->contact.id;
    for (const int part : {TrustCenter::kBlockMessages, TrustCenter::kBlockAudio, TrustCenter::kBlockVideo})
        a->state->trust().setBlockFlag(bId, part, true);
    EXPECT_TRUE(a->state->trust().isBlocked(bId));
    const int before = sentTo(*a, *b);
    EXPECT_EQ(awaitTask(a->state->messenger().sendText(toB, QStringLiteral("not sent"))),
        QStringLiteral("the contact is blocked"));
    EXPECT_EQ(sentTo(*a, *b), before);
}

TEST_F(TrustTest, BlockedPeerIsDroppedAndItsCallsAnsweredBusy)
{
    std::unique_ptr<TestClient> a, b;
    pair(a, b);
    const QString aId = accountOf(*a);
    const QString bId = accountOf(*b);
    const QString toA = conversationWith(*b, aId)->contact.id;

    // Messages bit: texts are dropped after opening.
    a->state->trust().setBlockFlag(bId, TrustCenter::kBlockMessages, true);
    b->state->messenger().sendMessage(toA, QStringLiteral("dropped"));
    ASSERT_TRUE(spinUntil(
        [&] { return a->logged(QStringLiteral("trust"), QStringLiteral("msg_block_drop")); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_EQ(texts(*a, bId, false), QStringList{QStringLiteral("hi a")});

    // Audio bit: an audio offer is answered busy and never reaches the call engine.
    a->state->trust().setBlockFlag(bId, TrustCenter::kBlockAudio, true);
    const int before = sentTo(*a, *b);
    awaitTask(b->state->messenger().sendControl(toA,
        Json{{"op", "call"}, {"kind", "offer"}, {"callId", "call-1"}, {"video", false}, {"sdp", "v=0"}}));
    ASSERT_TRUE(
        spinUntil([&] { return a->logged(QStringLiteral("trust"), QStringLiteral("call_block_busy")); },
            kNetworkWaitMs))
        << a->logText();
    EXPECT_TRUE(spinUntil([&] { return sentTo(*a, *b) > before; }, kNetworkWaitMs));
    EXPECT_EQ(a->state->calls().engine().phase, CallPhase::idle);

    // Full block: dropped before opening.
    a->state->trust().setBlocked(bId, true);
    b->state->messenger().sendMessage(toA, QStringLiteral("also dropped"));
    ASSERT_TRUE(spinUntil(
        [&] { return a->logged(QStringLiteral("trust"), QStringLiteral("blocked_drop")); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_EQ(texts(*a, bId, false), QStringList{QStringLiteral("hi a")});
}

TEST_F(TrustTest, SafetyNumberIsTheSameOnBothSides)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a);
    const QString bId = accountOf(*b);

    // Neither has seen the other's key: it is fetched on first use and kept.
    const auto atA = awaitTask(a->state->computeSafetyNumber(bId));
    const auto atB = awaitTask(b->state->computeSafetyNumber(aId));
    ASSERT_TRUE(atA && atB) << a->logText();
    EXPECT_EQ(*atA, *atB);
    EXPECT_EQ(atA->size(), 60);
    EXPECT_TRUE(a->state->peers().idKeys().contains(bId));

    a->state->trust().setVerified(bId, true);
    EXPECT_TRUE(a->state->trust().isVerified(bId));
    a->state->trust().setVerified(bId, false);
    EXPECT_FALSE(a->state->trust().isVerified(bId));

    // A new identity key for the peer takes the mark away, and the number changes with it.
    a->state->trust().setVerified(bId, true);
    a->state->peers().learnIdKey(bId, codec::base64(QByteArray(32, 'z')));
    EXPECT_FALSE(a->state->trust().isVerified(bId));
    const auto changed = awaitTask(a->state->computeSafetyNumber(bId));
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *atA);

    // Offline and never seen: no number.
    auto c = joinedClient();
    awaitTask(a->state->relay().setConnectedMode(false));
    EXPECT_EQ(awaitTask(a->state->computeSafetyNumber(accountOf(*c))), std::nullopt);
    EXPECT_EQ(awaitTask(a->state->computeSafetyNumber(QString())), std::nullopt);
}

TEST_F(TrustTest, ProtectionReachesThePeerAndScreenshotsComeBack)
{
    std::unique_ptr<TestClient> a, b;
    pair(a, b);
    const QString aId = accountOf(*a);
    const QString bId = accountOf(*b);
    const QString toB = conversationWith(*a, bId)->contact.id;
    const QString toA = conversationWith(*b, aId)->contact.id;

    // Nobody asked B for protection yet: a screenshot there is not reported.
    b->state->trust().notifyPeerOfScreenshot(toA);
    EXPECT_FALSE(b->logged(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert")));

    a->state->trust().setProtectOutgoing(toB, true);
    EXPECT_TRUE(a->state->trust().isProtectedByMe(bId));
    ASSERT_TRUE(spinUntil([&] { return b->state->trust().shouldSecure(toA); }, kNetworkWaitMs))
        << b->logText();
    EXPECT_TRUE(a->state->trust().protectPending().isEmpty());

    b->state->trust().notifyPeerOfScreenshot(toA);
    ASSERT_TRUE(spinUntil([&] { return a->state->trust().screenshotAlert() == bId; }, kNetworkWaitMs))
        << a->logText();
    a->state->trust().clearScreenshotAlert();
    EXPECT_FALSE(a->state->trust().screenshotAlert());

    // Turned off while offline: owed until the next join, then the peer has it.
    awaitTask(a->state->relay().setConnectedMode(false));
    a->state->trust().setProtectOutgoing(toB, false);
    EXPECT_FALSE(a->state->trust().isProtectedByMe(bId));
    EXPECT_TRUE(a->state->trust().protectPending().contains(bId));
    spinFor(200);
    EXPECT_TRUE(b->state->trust().shouldSecure(toA));
    awaitTask(a->state->relay().setConnectedMode(true));
    ASSERT_TRUE(a->waitJoined());
    EXPECT_TRUE(spinUntil([&] { return !b->state->trust().shouldSecure(toA); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_TRUE(spinUntil([&] { return a->state->trust().protectPending().isEmpty(); }, kNetworkWaitMs));
}

TEST_F(TrustTest, ProtectAllAsksEveryChatNotYetProtected)
{
    auto a = joinedClient();
    auto b = joinedClient();
    auto c = joinedClient();
    auto d = joinedClient();
    const QString toB = contact(*a, *b);
    contact(*a, *c);
    contact(*a, *d);
    a->state->trust().setProtectOutgoing(toB, true);
    const int already = a->loggedCount(QStringLiteral("trust"), QStringLiteral("protect_on"));

    awaitTask(a->state->trust().setProtectAll(true));
    EXPECT_TRUE(a->state->trust().protectDefault());
    EXPECT_EQ(a->loggedCount(QStringLiteral("trust"), QStringLiteral("protect_on")), already + 2);
    for (const auto* peer : {b.get(), c.get(), d.get()})
        EXPECT_TRUE(a->state->trust().isProtectedByMe(accountOf(*peer)));
    EXPECT_EQ(a->stored(secure_keys::protectDefault), QStringLiteral("1"));
}

} // namespace
