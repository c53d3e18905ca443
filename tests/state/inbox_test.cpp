// The inbox alone, over a database in a temporary folder, the account, trust and peers real and idle,
// and fakes in place of the sessions, the channel and the payload kinds' handlers: a "ciphertext"
// here is an envelope that opens to the text it carries. A redelivery while the first copy is handled is left
// to it, acknowledgements wait for a sync the disk takes and stay back for good after a failed write, what is
// dropped is still acknowledged, a backlog pauses reading, and a first message counts as from this account's
// identity only under its key.
#include "state/messaging/inbox.h"

#include "idle_parts.h"

#include "core/codec.h"
#include "core/random.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "diag/event_log.h"
#include "state/async_gate.h"
#include "state/messaging/inbox_test_seam.h"
#include "state/state_core.h"
#include "support/event_wait.h"
#include "support/qcoro_wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testing_support::spinUntil;

const QString kDbKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const QString kBlocked = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
constexpr int kWaitMs = 5000;

// An envelope that the fake sessions open to `text`.
QString sealed(const std::string& text)
{
    return envelope::encode(Json{{"t", "msg"}, {"text", text}});
}

// A relay message whose envelope opens to `payload`.
Json relayed(const QString& id, const Json& payload, const QString& from = kPeer)
{
    return Json{{"from", from}, {"ciphertext", sealed(payload.dump())}, {"id", id}};
}

class InboxTest : public testing::Test {
protected:
    // The link and the sessions: acknowledgements and the read pause are recorded, and an envelope
    // opens to the text it carries.
    class Upward final : public Inbox::Upward {
    public:
        explicit Upward(InboxTest& test)
            : t(test)
        {
        }
        void changed() override { ++t.changes; }
        void acknowledge(const QString& id) override { t.acked << id; }
        void setReadPaused(bool paused) override
        {
            t.readPaused = paused;
            t.everPaused = t.everPaused || paused;
        }
        size_t heldEvents() override { return 0; }
        void takeInAgain() override { ++t.takenInAgain; }
        QCoro::Task<std::optional<SessionKeeper::Opened>> open(
            QString, ParsedEnvelope envelope, Inbox::Text) override
        {
            ++t.opened;
            co_await t.opening.wait();
            SessionKeeper::Opened result;
            const std::string text = envelope.object().value("text", std::string());
            result.plaintext = QByteArray::fromStdString(text);
            result.replay = text == "\"replay\"" || t.repeats;
            result.prekey = t.prekeyUnder.has_value();
            result.identityKey = t.prekeyUnder;
            co_return std::optional<SessionKeeper::Opened>(std::move(result));
        }
        QCoro::Task<void> commit(QString, SessionKeeper::Opened, SessionKeeper::SaveDone onSaved) override
        {
            ++t.committed;
            if (onSaved)
                onSaved(true);
            co_return;
        }
        void verifyFranking(const QString&, const payload::Incoming&) override { }
        void openFailed(const QString&, const Inbox::Text&, int) override { }
        void deliveredAgain(const QString& from, const QString& wireId) override
        {
            t.receiptsAgain << from + QLatin1Char(' ') + wireId;
        }
        void openedOnAccountSession(const QString& from) override { t.onAccountSession << from; }

    private:
        InboxTest& t;
    };

    InboxTest()
    {
        awaitTask(database.open(kDbKey));
        opening.open();
        awaitTask(secure.primeCache());
        parts.account.setIdentity(identity);
        parts.account.setStoredAccountId(QStringLiteral("me"));
        parts.trust.setBlocked(kBlocked, true);
        inbox = std::make_unique<Inbox>(
            Inbox::Parts{core, database, parts.account, parts.trust, parts.peers, devices}, upward);
        inbox->route(payload::Route::Text, [this](Inbox::Delivery in) -> QCoro::Task<void> {
            texts << in.payload.body;
            co_return;
        });
    }
    ~InboxTest() override
    {
        opening.open();
        core.beginClosing();
        awaitTask(core.waitIdle());
        awaitTask(database.close());
    }

    bool logged(const QString& action) const
    {
        for (const DiagEvent& event : log.events()) {
            if (event.action == action)
                return true;
        }
        return false;
    }
    int failedSyncs() const
    {
        int count = 0;
        for (const DiagEvent& event : log.events())
            count += event.action == QStringLiteral("ack_sync_fail") ? 1 : 0;
        return count;
    }
    bool settled() const { return inbox->pendingAckCount() == 0; }

    QTemporaryDir dir;
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    MessageStore database{dir.path()};
    // The parts the inbox reads, real and idle: an identity and an account id, one blocked account,
    // no own devices.
    SecureStore secure{std::make_unique<MemorySecureStoreBackend>()};
    QuorvelStorage storage{dir.path()};
    StateChanges stateChanges;
    IdleParts parts{core, secure, database, storage, stateChanges};
    IdleConversationsUpward bookUpward;
    ConversationBook book{parts.bookParts(), bookUpward};
    IdleDevicesUpward devicesUpward;
    OwnDevices devices{OwnDevices::Parts{core, secure, parts.account, book}, devicesUpward};
    QuorvelIdentity identity = QuorvelIdentity::generate();
    const QString ownKey = codec::base64(identity.identityPub());
    Upward upward{*this};
    std::unique_ptr<Inbox> inbox;

    std::optional<QString> prekeyUnder; // opens as a first message under this identity key
    bool repeats = false; // every envelope opens as a repeat of one opened before
    QStringList receiptsAgain; // "from wireId"
    AsyncGate opening;
    int opened = 0;
    int committed = 0;
    int changes = 0;
    int takenInAgain = 0;
    QStringList acked;
    QStringList texts;
    QStringList onAccountSession; // senders of what opened without naming a device
    bool readPaused = false;
    bool everPaused = false;
};

TEST_F(InboxTest, ARedeliveryWhileTheFirstCopyIsHandledIsLeftToItAndALaterOneOnlyAcknowledged)
{
    const Json message = relayed(QStringLiteral("r1"), Json{{"text", "hello"}});
    opening.close();
    core.spawn(inbox->handle(message));
    ASSERT_EQ(opened, 1);

    // The second copy neither opens nor acknowledges: the first handling owns the relay id.
    awaitTask(inbox->handle(message));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(inbox->pendingAckCount(), 1);

    opening.open();
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(acked, QStringList{QStringLiteral("r1")});
    EXPECT_EQ(texts, QStringList{QStringLiteral("hello")});
    EXPECT_EQ(committed, 1);

    // Delivered again later (its acknowledgement lost): seen, so acknowledged without opening.
    awaitTask(inbox->handle(message));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(acked, (QStringList{QStringLiteral("r1"), QStringLiteral("r1")}));
    EXPECT_EQ(texts.size(), 1);
}

// A message was stored and its session saved, but its delivery receipt never left (the program was
// killed): the relay delivers it again at the next start, where the session finds it a repeat. Its
// receipt goes again, to its sender only, as for a wire id already known.
TEST_F(InboxTest, ARepeatOfAStoredMessageSendsItsDeliveryReceiptAgain)
{
    awaitTask(database.upsertContact(Contact{"c-peer", "Peer", "hpeer", false, kPeer, false}, 1));
    const auto storingInbox = [this] {
        inbox = std::make_unique<Inbox>(
            Inbox::Parts{core, database, parts.account, parts.trust, parts.peers, devices}, upward);
        inbox->route(payload::Route::Text, [this](Inbox::Delivery in) -> QCoro::Task<void> {
            Message message(QStringLiteral("in%1").arg(texts.size()), in.payload.body, false,
                QDateTime::fromMSecsSinceEpoch(1000));
            message.wireId = in.payload.mid;
            texts << in.payload.body;
            co_await database.insertIncoming(QStringLiteral("c-peer"), message, 1);
        });
    };
    storingInbox();
    const Json first = relayed(QStringLiteral("r1"), Json{{"mid", "w7-peer"}, {"text", "hello"}});
    awaitTask(inbox->handle(first));
    awaitTask(inbox->handle(relayed(QStringLiteral("r2"), Json{{"mid", "w8-peer"}, {"text", "more"}})));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    ASSERT_EQ(texts, (QStringList{"hello", "more"}));
    EXPECT_TRUE(receiptsAgain.isEmpty());

    const struct {
        const char* name;
        Json message;
        QStringList receipts;
    } cases[] = {
        {"the stored message", first, {kPeer + " w7-peer"}},
        {"a relay id never stored", relayed(QStringLiteral("r9"), Json{{"mid", "w7-peer"}, {"text", "x"}}),
            {}},
        {"another sender under its relay id",
            relayed(QStringLiteral("r1"), Json{{"mid", "w7-peer"}, {"text", "x"}}, QStringLiteral("someone")),
            {}},
    };
    repeats = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storingInbox(); // the next start: nothing of the last run's relay ids in memory
        receiptsAgain.clear();
        acked.clear();
        awaitTask(inbox->handle(c.message));
        ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
        EXPECT_EQ(receiptsAgain, c.receipts);
        EXPECT_EQ(acked, QStringList{QString::fromStdString(c.message["id"].get<std::string>())});
    }
    EXPECT_EQ(texts.size(), 2);
}

TEST_F(InboxTest, AcknowledgementsWaitForASyncTheDiskTakesAndAFailedWriteWithholdsThem)
{
    bool full = true;
    database.beforeSync = [&full] {
        if (full)
            throw std::runtime_error("database or disk is full");
    };
    awaitTask(inbox->handle(relayed(QStringLiteral("r1"), Json{{"text", "one"}})));
    ASSERT_TRUE(spinUntil([&] { return inbox->storageFull(); }, kWaitMs));
    EXPECT_TRUE(readPaused) << "nothing more is read while the disk refuses the database";
    EXPECT_EQ(changes, 1);
    // Tried again while the disk stays full, and still nothing acknowledged.
    ASSERT_TRUE(spinUntil([&] { return failedSyncs() >= 3; }, kWaitMs));
    EXPECT_TRUE(acked.isEmpty());
    EXPECT_EQ(inbox->pendingAckCount(), 2) << "the unsynced id and the running flush";

    full = false;
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(acked, QStringList{QStringLiteral("r1")});
    EXPECT_FALSE(inbox->storageFull());
    EXPECT_FALSE(readPaused);
    EXPECT_EQ(changes, 2);

    // A message write failed: what the next sync covers may not be stored, so the relay keeps it for
    // the next start and a redelivery in this run is not taken in again.
    inbox->writeFailed(QStringLiteral("insert"), QStringLiteral("disk I/O error"));
    EXPECT_FALSE(inbox->storageFull());
    awaitTask(inbox->handle(relayed(QStringLiteral("r2"), Json{{"text", "two"}})));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_TRUE(logged(QStringLiteral("ack_withheld")));
    awaitTask(inbox->handle(relayed(QStringLiteral("r2"), Json{{"text", "two"}})));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(acked, QStringList{QStringLiteral("r1")});
    EXPECT_EQ(texts, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));

    // Once a sync after the failure went through, later messages are acknowledged as before.
    awaitTask(inbox->handle(relayed(QStringLiteral("r3"), Json{{"text", "three"}})));
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(acked, (QStringList{QStringLiteral("r1"), QStringLiteral("r3")}));
}

TEST_F(InboxTest, WhatIsDroppedIsStillAcknowledged)
{
    struct Case {
        const char* what;
        Json data;
        int opens; // opened on its session
        const char* logs;
    };
    const std::vector<Case> cases = {
        {"malformed", Json{{"from", kPeer}, {"id", "m1"}}, 0, nullptr},
        {"from a blocked account", relayed(QStringLiteral("m2"), Json{{"text", "x"}}, kBlocked), 0,
            "blocked_drop"},
        {"a replay", Json{{"from", kPeer}, {"ciphertext", sealed("\"replay\"")}, {"id", "m3"}}, 1,
            "replay_drop"},
        // A kind nothing takes in: no handler for pictures here.
        {"a kind without a handler", relayed(QStringLiteral("m4"), Json{{"profile", Json::object()}}), 1,
            "recv_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString id = QString::fromStdString(c.data.at("id").get<std::string>());
        const int before = opened;
        awaitTask(inbox->handle(c.data));
        ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
        EXPECT_EQ(opened - before, c.opens);
        EXPECT_TRUE(acked.contains(id));
        if (c.logs) {
            EXPECT_TRUE(logged(QString::fromLatin1(c.logs)));
        }
    }
    EXPECT_TRUE(texts.isEmpty());
    EXPECT_EQ(committed, 1) << "the unrouted kind still moves its session on";
    EXPECT_TRUE(inbox->seenRelayIds().contains(QStringLiteral("m4")));
}

TEST_F(InboxTest, ABacklogPausesReadingUntilItIsWorkedDown)
{
    constexpr int kBacklog = 300;
    InboxTestSeam::holdWorkers(*inbox, true);
    for (int i = 0; i < kBacklog; ++i)
        inbox->queue(relayed(QStringLiteral("b%1").arg(i), Json{{"text", QString::number(i).toStdString()}}));
    EXPECT_TRUE(readPaused);
    EXPECT_EQ(opened, 0);

    InboxTestSeam::holdWorkers(*inbox, false);
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_FALSE(readPaused);
    EXPECT_EQ(acked.size(), kBacklog);
    // Handled in arrival order (each opens at once here).
    ASSERT_EQ(texts.size(), kBacklog);
    for (int i = 0; i < kBacklog; ++i)
        EXPECT_EQ(texts.at(i), QString::number(i));
}

TEST_F(InboxTest, OnlyAFirstMessageUnderTheOwnIdentityKeyCountsAsFromIt)
{
    QList<bool> fromOwnIdentity;
    inbox->route(payload::Route::Text, [&](Inbox::Delivery in) -> QCoro::Task<void> {
        fromOwnIdentity << in.prekeyFromOwnIdentity;
        co_return;
    });
    const auto take = [&](const QString& id, std::optional<QString> key) {
        prekeyUnder = std::move(key);
        awaitTask(inbox->handle(relayed(id, Json{{"text", "x"}})));
    };
    take(QStringLiteral("k1"), std::nullopt);
    take(QStringLiteral("k2"), ownKey);
    take(QStringLiteral("k3"), QStringLiteral("someone-else"));
    EXPECT_EQ(fromOwnIdentity, (QList<bool>{true, true, false}));

    // The identity goes away while a first message is being opened: it is no longer from it.
    prekeyUnder = ownKey;
    opening.close();
    core.spawn(inbox->handle(relayed(QStringLiteral("k4"), Json{{"text", "x"}})));
    parts.account.setIdentity(std::nullopt);
    opening.open();
    ASSERT_TRUE(spinUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(fromOwnIdentity, (QList<bool>{true, true, false, false}));
}

TEST_F(InboxTest, OnlyWhatOpensWithoutASendingDeviceIsReportedAsOnTheAccountSession)
{
    awaitTask(inbox->handle(relayed(QStringLiteral("a1"), Json{{"text", "x"}})));
    const Json withDevice{{"from", kPeer},
        {"ciphertext",
            envelope::encode(Json{{"t", "msg"}, {"sdev", "dev1"}, {"text", Json{{"text", "y"}}.dump()}})},
        {"id", "a2"}};
    awaitTask(inbox->handle(withDevice));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(onAccountSession, QStringList{kPeer});
}

} // namespace
