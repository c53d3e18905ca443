// The trust center alone, over an in-memory secure store and a stand-in for the conversations and the
// sending paths: the block mask rules as a table and what is read back at the next start, the
// abusive-text safeguards, and the protection changes owed to a peer until it has them.
#include "state/sessions/trust_center.h"

#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const QString kOther = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

class TrustCenterTest;

// The conversations and the sending paths, as the fixture keeps them.
class FakeUpward final : public TrustCenter::Upward {
public:
    explicit FakeUpward(TrustCenterTest& test)
        : m_test(test)
    {
    }
    void changed() override;
    const ConversationList& conversations() override;
    const Conversation* conversationFor(const QString& id) override;
    const Conversation* connectedConversation(const QString& account) override;
    QCoro::Task<void> sendControl(QString id, Json control) override;
    QCoro::Task<bool> deliverControl(QString id, Json control) override;
    QString contactDisplay(const Contact& contact) override { return contact.nickname; }
    void insertSystemNotice(const QString& id, const QString& text) override;

private:
    TrustCenterTest& m_test;
};

class TrustCenterTest : public testing::Test {
protected:
    TrustCenterTest() { start(); }
    ~TrustCenterTest() override { awaitTask(core.waitIdle()); }

    // A trust center as a start makes it: loaded from what the previous one kept.
    void start()
    {
        if (trust)
            awaitTask(core.waitIdle());
        store = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
        awaitTask(store->primeCache());
        trust = std::make_unique<TrustCenter>(core, *store, upward);
        awaitTask(trust->load());
        awaitTask(trust->loadSafety());
    }

    QCoro::Task<void> send(QString id, Json control)
    {
        sent.append(qMakePair(id, control));
        co_return;
    }
    QCoro::Task<bool> deliver(QString id, Json control)
    {
        sent.append(qMakePair(id, control));
        co_return peerReachable;
    }

    void addChat(const QString& id, const QString& account)
    {
        Contact contact;
        contact.id = id;
        contact.accountId = account;
        contact.nickname = QStringLiteral("Asha");
        conversations.append(Conversation(contact, {}));
    }

    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    FakeUpward upward{*this};
    std::unique_ptr<SecureStore> store;
    std::unique_ptr<TrustCenter> trust;
    ConversationList conversations;
    QList<QPair<QString, Json>> sent;
    QList<QPair<QString, QString>> notices;
    bool peerReachable = true;
    int changes = 0;

    friend class FakeUpward;
};

void FakeUpward::changed()
{
    ++m_test.changes;
}

const ConversationList& FakeUpward::conversations()
{
    return m_test.conversations;
}

const Conversation* FakeUpward::conversationFor(const QString& id)
{
    for (const Conversation& c : m_test.conversations) {
        if (c.contact.id == id)
            return &c;
    }
    return nullptr;
}

const Conversation* FakeUpward::connectedConversation(const QString& account)
{
    for (const Conversation& c : m_test.conversations) {
        if (!c.group && c.contact.accountId == account)
            return &c;
    }
    return nullptr;
}

QCoro::Task<void> FakeUpward::sendControl(QString id, Json control)
{
    return m_test.send(std::move(id), std::move(control));
}

QCoro::Task<bool> FakeUpward::deliverControl(QString id, Json control)
{
    return m_test.deliver(std::move(id), std::move(control));
}

void FakeUpward::insertSystemNotice(const QString& id, const QString& text)
{
    m_test.notices.append(qMakePair(id, text));
}

// A changed identity key: the verified mark goes, a line goes into the chat at once, and the row
// stays marked until the chat is seen, also across a restart.
TEST_F(TrustCenterTest, AChangedIdentityKeyIsToldInTheChatAndMarksItsRowUntilSeen)
{
    addChat(QStringLiteral("c1"), kPeer);
    trust->setVerified(kPeer, true);
    trust->identityChanged(kPeer);
    trust->identityChanged(kOther); // no chat with it: nothing to write into
    EXPECT_FALSE(trust->isVerified(kPeer));
    EXPECT_EQ(notices,
        (QList<QPair<QString, QString>>{
            {QStringLiteral("c1"), QStringLiteral("Asha's safety number has changed")}}));
    EXPECT_TRUE(trust->keyChangeUnseen(kPeer) && trust->keyChangeUnseen(kOther));

    trust->seeKeyChange(kPeer);
    start();
    EXPECT_FALSE(trust->keyChangeUnseen(kPeer));
    EXPECT_TRUE(trust->keyChangeUnseen(kOther));
}

// Only a contact that was verified has its next send held, until the user sends anyway or verifies
// again; the hold survives a restart and seeing the chat.
TEST_F(TrustCenterTest, AVerifiedContactsChangedKeyHoldsItsSendsUntilTheUserChooses)
{
    trust->setVerified(kPeer, true);
    trust->identityChanged(kPeer);
    trust->identityChanged(kOther);
    EXPECT_TRUE(trust->sendHeld(kPeer));
    EXPECT_FALSE(trust->sendHeld(kOther)) << "an unverified contact's sends go on";
    trust->seeKeyChange(kPeer);
    start();
    EXPECT_TRUE(trust->sendHeld(kPeer)) << "seeing the line is not the choice";

    trust->releaseHeldSend(kPeer);
    EXPECT_FALSE(trust->sendHeld(kPeer));
    trust->setVerified(kPeer, true);
    trust->identityChanged(kPeer);
    ASSERT_TRUE(trust->sendHeld(kPeer));
    trust->setVerified(kPeer, true);
    start();
    EXPECT_FALSE(trust->sendHeld(kPeer)) << "verifying again releases it";
}

TEST_F(TrustCenterTest, BlockMaskTransitions)
{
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
        trust->clearAllBlocks(kPeer);
        for (const Op& op : k.ops) {
            switch (op.step) {
            case full:
                trust->setBlocked(kPeer, true);
                break;
            case unblock:
                trust->setBlocked(kPeer, false);
                break;
            case clear:
                trust->clearAllBlocks(kPeer);
                break;
            case bit:
                trust->setBlockFlag(kPeer, op.bit, op.on);
                break;
            }
        }
        EXPECT_EQ(trust->flagsFor(kPeer), k.mask) << k.label;
        EXPECT_EQ(trust->blockFlags().contains(kPeer), k.mask != 0) << k.label;
        EXPECT_EQ(trust->isBlocked(kPeer), k.blocked) << k.label;
        EXPECT_EQ(trust->blocksMessages(kPeer), k.messages) << k.label;
        EXPECT_EQ(trust->blocksAudio(kPeer), k.audio) << k.label;
        EXPECT_EQ(trust->blocksVideo(kPeer), k.video) << k.label;
        EXPECT_EQ(trust->blocksEverything(kPeer), k.everything) << k.label;
    }

    // What is kept is read back at the next start.
    trust->clearAllBlocks(kPeer);
    trust->setBlockFlag(kPeer, 2, true);
    trust->setBlockFlag(kPeer, 4, true);
    trust->reportContact(kOther, QStringLiteral("spam"));
    start();
    EXPECT_EQ(trust->flagsFor(kPeer), 6);
    EXPECT_FALSE(trust->isBlocked(kPeer));
    EXPECT_TRUE(trust->isBlocked(kOther));

    // A mask of all three parts kept by an earlier version is read as the full block.
    items->insert(QString::fromLatin1(secure_keys::blockFlags), QStringLiteral("{\"%1\":7}").arg(kPeer));
    start();
    EXPECT_TRUE(trust->isBlocked(kPeer));
    EXPECT_EQ(trust->flagsFor(kPeer), 0);
}

TEST_F(TrustCenterTest, FlaggedTextIsBlurredUnlessRevealedMutedOrOff)
{
    Message flagged(QStringLiteral("m1"), QStringLiteral("F*CK"), false, QDateTime::currentDateTimeUtc());
    Message mine = flagged;
    mine.mine = true;
    Message clean(
        QStringLiteral("m2"), QStringLiteral("good morning"), false, QDateTime::currentDateTimeUtc());

    EXPECT_TRUE(trust->shouldBlurAbusive(kPeer, flagged));
    EXPECT_FALSE(trust->shouldBlurAbusive(kPeer, mine));
    EXPECT_FALSE(trust->shouldBlurAbusive(kPeer, clean));

    trust->revealFlagged(flagged.id);
    EXPECT_FALSE(trust->shouldBlurAbusive(kPeer, flagged));
    Message other = flagged;
    other.id = QStringLiteral("m3");
    EXPECT_TRUE(trust->shouldBlurAbusive(kPeer, other));

    awaitTask(trust->muteSafetyChat(kPeer));
    EXPECT_FALSE(trust->shouldBlurAbusive(kPeer, other));
    EXPECT_TRUE(trust->shouldBlurAbusive(std::nullopt, other));
    awaitTask(trust->setSafetyBlur(false));
    EXPECT_FALSE(trust->shouldBlurAbusive(std::nullopt, other));

    // The mute and the setting outlive a restart; a reveal does not.
    awaitTask(trust->setSafetyBlur(true));
    start();
    EXPECT_TRUE(trust->safetyMutedChats().contains(kPeer));
    EXPECT_TRUE(trust->safetyBlur());
    EXPECT_TRUE(trust->shouldBlurAbusive(std::nullopt, flagged));
}

TEST_F(TrustCenterTest, ProtectionIsOwedUntilThePeerHasIt)
{
    addChat(QStringLiteral("c1"), kPeer);
    addChat(QStringLiteral("c2"), kOther);
    Conversation group;
    group.contact.id = QStringLiteral("g:1");
    group.contact.accountId = QStringLiteral("g:1");
    group.group = Group();
    conversations.append(group);

    // Not delivered: shown as set at once, and owed.
    peerReachable = false;
    const int before = changes;
    trust->setProtectOutgoing(QStringLiteral("c1"), true);
    EXPECT_TRUE(trust->isProtectedByMe(kPeer));
    EXPECT_EQ(changes, before + 1);
    awaitTask(core.waitIdle());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first, QStringLiteral("c1"));
    EXPECT_EQ(sent[0].second, (Json{{"op", "protect"}, {"on", true}}));
    EXPECT_EQ(trust->protectPending().value(kPeer), true);

    // A group or an unknown conversation is never protected.
    trust->setProtectOutgoing(QStringLiteral("g:1"), true);
    trust->setProtectOutgoing(QStringLiteral("nobody"), true);
    EXPECT_EQ(trust->protectedByMe().values(), QStringList{kPeer});

    // The next join delivers what is owed; a peer whose chat went is no longer owed anything.
    trust->setProtectOutgoing(QStringLiteral("c2"), false);
    awaitTask(core.waitIdle());
    conversations.removeIf([](const Conversation& c) { return c.contact.id == QStringLiteral("c2"); });
    peerReachable = true;
    sent.clear();
    awaitTask(trust->sendPendingProtect());
    EXPECT_TRUE(trust->protectPending().isEmpty());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first, QStringLiteral("c1"));

    // Protecting every chat asks only those not yet protected, and the default is kept.
    addChat(QStringLiteral("c3"), kOther);
    sent.clear();
    awaitTask(trust->setProtectAll(true));
    awaitTask(core.waitIdle());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].first, QStringLiteral("c3"));
    EXPECT_EQ(items->value(QString::fromLatin1(secure_keys::protectDefault)), QStringLiteral("1"));

    // The peer's own protection secures the chat; a screenshot there is reported back to it.
    sent.clear();
    EXPECT_FALSE(trust->shouldSecure(QStringLiteral("c1")));
    trust->notifyPeerOfScreenshot(QStringLiteral("c1"));
    EXPECT_TRUE(sent.isEmpty());
    trust->setProtectedByPeer(kPeer, true);
    EXPECT_TRUE(trust->shouldSecure(QStringLiteral("c1")));
    trust->notifyPeerOfScreenshot(QStringLiteral("c1"));
    awaitTask(core.waitIdle());
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].second, (Json{{"op", "sshot"}}));

    // Deleting the chat takes both marks with it, also at the next start.
    trust->forgetProtection(kPeer);
    start();
    EXPECT_FALSE(trust->isProtectedByMe(kPeer));
    EXPECT_FALSE(trust->isProtectedByPeer(kPeer));
    EXPECT_TRUE(trust->isProtectedByMe(kOther));
}

} // namespace
