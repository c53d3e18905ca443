// Blocking, verification, screen-capture protection and the abusive-text safeguards: the block mask
// rules as a table, and end to end through the local relay a blocked peer's messages and calls, the
// safety number on both sides, and protection asked of a peer (also when asked offline).
#include "messaging_fixture.h"

#include "core/codec.h"

#include <QDateTime>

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
        a->state->sendMessage(toB, QStringLiteral("hi b"));
        ASSERT_TRUE(spinUntil([&] { return texts(*b, accountOf(*a), false).size() == 1; }, kNetworkWaitMs))
            << b->logText();
        b->state->sendMessage(toA, QStringLiteral("hi a"));
        ASSERT_TRUE(spinUntil([&] { return texts(*a, accountOf(*b), false).size() == 1; }, kNetworkWaitMs))
            << a->logText();
    }
};

TEST_F(TrustTest, BlockMaskTransitions)
{
    auto c = client();
    c->boot();
    const QString peer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
    enum Step { full, unblock, clear, bit };
    struct Op {
        Step step;
        int bit = 0;
        bool on = true;
    };
    struct Case {
        const char* label;
        std::vector<Op> ops;
        int mask;
        bool blocked, messages, audio, video, everything;
    };
    const Case cases[] = {
        {"audio then video", {{bit, 2}, {bit, 4}}, 6, false, false, true, true, false},
        // All three parts are a full block (the chat moves to the blocked section, sends are refused).
        {"all three bits", {{bit, 2}, {bit, 4}, {bit, 1}}, 0, true, true, true, true, true},
        {"a bit off a full block made of bits", {{bit, 2}, {bit, 4}, {bit, 1}, {bit, 2, false}}, 0, true,
            true, true, true, true},
        {"full block drops the bits", {{bit, 2}, {bit, 1}, {full}}, 0, true, true, true, true, true},
        {"unblock leaves nothing", {{bit, 2}, {full}, {unblock}}, 0, false, false, false, false, false},
        {"a bit on a full block replaces it", {{full}, {bit, 4}}, 4, false, false, false, true, false},
        {"clearing the last bit", {{bit, 1}, {bit, 1, false}}, 0, false, false, false, false, false},
        {"clear all", {{bit, 2}, {full}, {clear}}, 0, false, false, false, false, false},
        {"an unknown bit changes nothing", {{bit, 8}}, 0, false, false, false, false, false},
    };
    for (const Case& k : cases) {
        c->state->clearAllBlocks(peer);
        for (const Op& op : k.ops) {
            switch (op.step) {
            case full:
                c->state->setBlocked(peer, true);
                break;
            case unblock:
                c->state->setBlocked(peer, false);
                break;
            case clear:
                c->state->clearAllBlocks(peer);
                break;
            case bit:
                c->state->setBlockFlag(peer, op.bit, op.on);
                break;
            }
        }
        EXPECT_EQ(c->state->flagsFor(peer), k.mask) << k.label;
        EXPECT_EQ(c->state->blockFlags().contains(peer), k.mask != 0) << k.label;
        EXPECT_EQ(c->state->isBlocked(peer), k.blocked) << k.label;
        EXPECT_EQ(c->state->blocksMessages(peer), k.messages) << k.label;
        EXPECT_EQ(c->state->blocksAudio(peer), k.audio) << k.label;
        EXPECT_EQ(c->state->blocksVideo(peer), k.video) << k.label;
        EXPECT_EQ(c->state->blocksEverything(peer), k.everything) << k.label;
    }

    // What is kept is read back at the next start.
    c->state->clearAllBlocks(peer);
    c->state->setBlockFlag(peer, 2, true);
    c->state->setBlockFlag(peer, 4, true);
    const QString other = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    c->state->reportContact(other, QStringLiteral("spam"));
    c->restart();
    EXPECT_EQ(c->state->flagsFor(peer), 6);
    EXPECT_FALSE(c->state->isBlocked(peer));
    EXPECT_TRUE(c->state->isBlocked(other));

    // A mask of all three parts kept by an earlier version is read as the full block.
    c->items->insert(QString::fromLatin1(secure_keys::blockFlags), QStringLiteral("{\"%1\":7}").arg(peer));
    c->restart();
    EXPECT_TRUE(c->state->isBlocked(peer));
    EXPECT_EQ(c->state->flagsFor(peer), 0);
}

TEST_F(TrustTest, AllThreePartsBlockedRefusesSending)
{
    std::unique_ptr<TestClient> a, b;
    pair(a, b);
    const QString bId = accountOf(*b);
    const QString toB = conversationWith(*a, bId)->contact.id;
    for (const int part : {AppState::kBlockMessages, AppState::kBlockAudio, AppState::kBlockVideo})
        a->state->setBlockFlag(bId, part, true);
    EXPECT_TRUE(a->state->isBlocked(bId));
    const int before = sentTo(*a, *b);
    EXPECT_EQ(awaitTask(a->state->sendText(toB, QStringLiteral("not sent"))),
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
    a->state->setBlockFlag(bId, AppState::kBlockMessages, true);
    b->state->sendMessage(toA, QStringLiteral("dropped"));
    ASSERT_TRUE(spinUntil(
        [&] { return a->logged(QStringLiteral("trust"), QStringLiteral("msg_block_drop")); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_EQ(texts(*a, bId, false), QStringList{QStringLiteral("hi a")});

    // Audio bit: an audio offer is answered busy and never reaches the call engine.
    a->state->setBlockFlag(bId, AppState::kBlockAudio, true);
    const int before = sentTo(*a, *b);
    awaitTask(b->state->_sendControl(toA,
        Json{{"op", "call"}, {"kind", "offer"}, {"callId", "call-1"}, {"video", false}, {"sdp", "v=0"}}));
    ASSERT_TRUE(
        spinUntil([&] { return a->logged(QStringLiteral("trust"), QStringLiteral("call_block_busy")); },
            kNetworkWaitMs))
        << a->logText();
    EXPECT_TRUE(spinUntil([&] { return sentTo(*a, *b) > before; }, kNetworkWaitMs));
    EXPECT_EQ(a->state->calls().engine().phase, CallPhase::idle);

    // Full block: dropped before opening.
    a->state->setBlocked(bId, true);
    b->state->sendMessage(toA, QStringLiteral("also dropped"));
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
    EXPECT_TRUE(a->state->peerIdKeys().contains(bId));

    a->state->setVerified(bId, true);
    EXPECT_TRUE(a->state->isVerified(bId));
    a->state->setVerified(bId, false);
    EXPECT_FALSE(a->state->isVerified(bId));

    // A new identity key for the peer takes the mark away, and the number changes with it.
    a->state->setVerified(bId, true);
    a->state->learnPeerIdKey(bId, codec::base64(QByteArray(32, 'z')));
    EXPECT_FALSE(a->state->isVerified(bId));
    const auto changed = awaitTask(a->state->computeSafetyNumber(bId));
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *atA);

    // Offline and never seen: no number.
    auto c = joinedClient();
    awaitTask(a->state->setConnectedMode(false));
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
    b->state->notifyPeerOfScreenshot(toA);
    EXPECT_FALSE(b->logged(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert")));

    a->state->setProtectOutgoing(toB, true);
    EXPECT_TRUE(a->state->isProtectedByMe(bId));
    ASSERT_TRUE(spinUntil([&] { return b->state->shouldSecure(toA); }, kNetworkWaitMs)) << b->logText();
    EXPECT_TRUE(a->state->protectPending().isEmpty());

    b->state->notifyPeerOfScreenshot(toA);
    ASSERT_TRUE(spinUntil([&] { return a->state->screenshotAlert() == bId; }, kNetworkWaitMs))
        << a->logText();
    a->state->clearScreenshotAlert();
    EXPECT_FALSE(a->state->screenshotAlert());

    // Turned off while offline: owed until the next join, then the peer has it.
    awaitTask(a->state->setConnectedMode(false));
    a->state->setProtectOutgoing(toB, false);
    EXPECT_FALSE(a->state->isProtectedByMe(bId));
    EXPECT_TRUE(a->state->protectPending().contains(bId));
    spinFor(200);
    EXPECT_TRUE(b->state->shouldSecure(toA));
    awaitTask(a->state->setConnectedMode(true));
    ASSERT_TRUE(a->waitJoined());
    EXPECT_TRUE(spinUntil([&] { return !b->state->shouldSecure(toA); }, kNetworkWaitMs)) << a->logText();
    EXPECT_TRUE(spinUntil([&] { return a->state->protectPending().isEmpty(); }, kNetworkWaitMs));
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
    a->state->setProtectOutgoing(toB, true);
    const int already = a->loggedCount(QStringLiteral("trust"), QStringLiteral("protect_on"));

    awaitTask(a->state->setProtectAll(true));
    EXPECT_TRUE(a->state->protectDefault());
    EXPECT_EQ(a->loggedCount(QStringLiteral("trust"), QStringLiteral("protect_on")), already + 2);
    for (const auto* peer : {b.get(), c.get(), d.get()})
        EXPECT_TRUE(a->state->isProtectedByMe(accountOf(*peer)));
    EXPECT_EQ(a->stored(secure_keys::protectDefault), QStringLiteral("1"));
}

TEST_F(TrustTest, FlaggedTextIsBlurredUnlessRevealedMutedOrOff)
{
    auto c = client();
    c->boot();
    const QString peer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
    Message flagged(QStringLiteral("m1"), QStringLiteral("F*CK"), false, QDateTime::currentDateTimeUtc());
    Message mine = flagged;
    mine.mine = true;
    Message clean(
        QStringLiteral("m2"), QStringLiteral("good morning"), false, QDateTime::currentDateTimeUtc());

    EXPECT_TRUE(c->state->shouldBlurAbusive(peer, flagged));
    EXPECT_FALSE(c->state->shouldBlurAbusive(peer, mine));
    EXPECT_FALSE(c->state->shouldBlurAbusive(peer, clean));

    c->state->revealFlagged(flagged.id);
    EXPECT_FALSE(c->state->shouldBlurAbusive(peer, flagged));
    Message other = flagged;
    other.id = QStringLiteral("m3");
    EXPECT_TRUE(c->state->shouldBlurAbusive(peer, other));

    awaitTask(c->state->muteSafetyChat(peer));
    EXPECT_FALSE(c->state->shouldBlurAbusive(peer, other));
    EXPECT_TRUE(c->state->shouldBlurAbusive(std::nullopt, other));
    awaitTask(c->state->setSafetyBlur(false));
    EXPECT_FALSE(c->state->shouldBlurAbusive(std::nullopt, other));

    // The mute and the setting outlive a restart; a reveal does not.
    awaitTask(c->state->setSafetyBlur(true));
    c->restart();
    EXPECT_TRUE(c->state->safetyMutedChats().contains(peer));
    EXPECT_TRUE(c->state->safetyBlur());
    EXPECT_TRUE(c->state->shouldBlurAbusive(std::nullopt, flagged));
}

} // namespace
