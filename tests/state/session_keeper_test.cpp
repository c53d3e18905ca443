// The session keeper alone: two keepers over in-memory rows, each with its account, own devices and
// peer directory for real, hand their envelopes to each other with no relay in between. The previous
// session kept and tried (also across a restart), replayed starts dropped, two starts made at once
// settling on one, and the throttles of the repair asks and restarts.
#include "state/sessions/session_keeper.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/random.h"
#include "diag/event_log.h"
#include "idle_parts.h"
#include "state/sessions/session_link.h"
#include "state/sessions/session_store.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace {

using testing_support::awaitTask;

const QString kAlice = QStringLiteral("a11ce000-0000-4000-8000-00000000000a");
const QString kBob = QStringLiteral("b0b00000-0000-4000-8000-00000000000b");

QuorvelIdentity identityOf(const char* phrase)
{
    return QuorvelIdentity::fromMnemonic(QString::fromLatin1(phrase));
}

// Rows whose saves (and with `holdLoads` the answers of their loads) wait until released, as the
// database's do behind a long queue of writes.
class HeldSessionStore : public InMemorySessionStore {
public:
    // A load reads the row at once (in call order, as the database does) and answers once released.
    QCoro::Task<std::optional<Row>> loadRow(QString key) override
    {
        std::optional<Row> row = co_await InMemorySessionStore::loadRow(std::move(key));
        if (holdLoads)
            co_await Hold{*this};
        co_return row;
    }
    QCoro::Task<void> saveState(
        QString key, QString state, std::optional<QString> local, quint64 fence) override
    {
        co_await Hold{*this};
        co_await InMemorySessionStore::saveState(std::move(key), std::move(state), std::move(local), fence);
    }
    int held() const { return int(m_held.size()); }
    bool holdLoads = false;
    void release()
    {
        for (const std::coroutine_handle<> waiting : std::exchange(m_held, {}))
            waiting.resume();
    }

private:
    struct Hold {
        HeldSessionStore& store;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) { store.m_held.push_back(waiting); }
        void await_resume() const noexcept { }
    };
    std::vector<std::coroutine_handle<>> m_held;
};

// What the sessions ask of the link: this device's id, a channel is there or not; the post-quantum
// prekey stays.
class Link final : public SessionLink {
public:
    explicit Link(const OwnDevices& devices)
        : m_devices(devices)
    {
    }
    const std::optional<QString>& myDeviceId() const override { return m_devices.myDeviceId(); }
    bool hasChannel() const override { return connected; }
    QCoro::Task<void> depublishPqPrekey() override { co_return; }
    bool connected = true;

private:
    const OwnDevices& m_devices;
};

// One side: its keeper over its own rows, its account and devices for real over stores of their own,
// the peer's keys in its directory, and what it sent recorded.
struct Side {
    // What the directory asks of the relay: the peer's bundle, as the relay hands it out (no one-time
    // prekey left), with the peer's device and its signed prekey while those are to be known.
    class Bundles final : public PeerDirectory::Upward {
    public:
        explicit Bundles(Side& side)
            : m_side(side)
        {
        }
        void handlesChanged() override { }
        QCoro::Task<Json> fetchBundle(QString) override
        {
            ++m_side.fetches;
            const Side& peer = *m_side.peer;
            Json bundle = peer.bundle;
            if (m_side.peerSpkKnown)
                bundle["devices"] = Json::array({Json{{"device_id", peer.device.toStdString()},
                    {"spk", codec::base64(peer.identity().deviceSignedPreKeyPub()).toStdString()}}});
            co_return bundle;
        }
        RelayChannel* channel() override { return nullptr; }
        bool ownDeviceRevoked(const QString&) override { return false; }
        void replyWithDeviceList(const QString&) override { }

    private:
        Side& m_side;
    };

    Side(FakeClock& clock, const char* phrase, QString account)
        : account(std::move(account))
        , core(&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log)
    {
        awaitTask(parts.store.primeCache());
        parts.parts.account.setIdentity(identityOf(phrase));
        device = awaitTask(parts.devices.ensureDeviceId()).value_or(QString());
        Json published = identity().buildRegistrationBundle(std::nullopt).toJson();
        published.erase("one_time_prekeys");
        bundle = std::move(published);
        restart();
    }
    ~Side() { awaitTask(core.waitIdle()); }

    const QuorvelIdentity& identity() const { return *parts.parts.account.identity(); }
    PeerDirectory& peers() { return parts.parts.peers; }

    // The peer this side writes to: its keys and devices known, as after a fetch of its bundle.
    void meet(Side& other)
    {
        peer = &other;
        knowPeer();
    }
    void knowPeer()
    {
        peers().reset();
        awaitTask(peers().ensureDeviceBundles(peer->account));
        ASSERT_EQ(peers().idKeys().value(peer->account), codec::base64(peer->identity().identityPub()));
        fetches = 0;
    }
    // The peer's devices forgotten and no longer in its bundle; its identity key still known.
    void losePeerDevices()
    {
        peerSpkKnown = false;
        peers().reset();
        peers().learnIdKey(peer->account, codec::base64(peer->identity().identityPub()));
    }
    // The peer's identity key held now, and how often the one held changed.
    SessionKeeper::Text heldKey() { return peers().idKeys().value(peer->account); }
    int keyChanges() const
    {
        const QList<DiagEvent> events = log.events();
        return int(std::count_if(events.cbegin(), events.cend(), [](const DiagEvent& event) {
            return event.cat == QStringLiteral("security") && event.action == QStringLiteral("idkey_change");
        }));
    }

    // A keeper over no rows at all, with the peer's keys as first known.
    void fresh()
    {
        awaitTask(core.waitIdle());
        keeper.reset();
        store = std::make_unique<InMemorySessionStore>();
        knowPeer();
        restart();
    }

    // A new keeper over the same rows, as the next start of the application makes it.
    void restart()
    {
        if (keeper)
            awaitTask(core.waitIdle());
        keeper = std::make_unique<SessionKeeper>(
            SessionKeeper::Parts{core, *store, parts.parts.account, parts.parts.peers, link});
    }

    // The repairs, with what they hand out kept as the courier would send it: an ask in `controls`,
    // a restart's first message in `handedOver`.
    QCoro::Task<void> askRekey(QString to, QString device)
    {
        if (std::optional<Json> ask = co_await keeper->maybeRekey(to, device))
            controls.push_back(std::move(*ask));
    }
    QCoro::Task<void> restartAccount(QString to)
    {
        if (const auto frame = co_await keeper->maybeReinitLegacy(to))
            handedOver.append(frame->envelope);
    }
    QCoro::Task<void> restartDevice(QString to, QString device)
    {
        if (const auto frame = co_await keeper->reinitDevice(to, device))
            handedOver.append(frame->envelope);
    }

    QString seal(const QByteArray& text, bool restart = false)
    {
        const SessionKeeper::Text envelope = awaitTask(keeper->encrypt(peer->account, text, restart));
        EXPECT_TRUE(envelope) << text.constData();
        return envelope.value_or(QString());
    }
    QString sealToDevice(const QByteArray& text)
    {
        const SessionKeeper::Text envelope = awaitTask(keeper->encryptToDevice(peer->account, peer->device,
            peer->identity().identityPub(), peer->identity().deviceSignedPreKeyPub(), text));
        EXPECT_TRUE(envelope) << text.constData();
        return envelope.value_or(QString());
    }
    // What the envelope from the peer opens to, or "replay", or "fails".
    QByteArray open(const QString& envelope)
    {
        std::optional<SessionKeeper::Opened> opened = awaitTask(keeper->open(peer->account, envelope));
        if (!opened)
            return "fails";
        if (opened->replay)
            return "replay";
        const QByteArray text = opened->plaintext;
        awaitTask(keeper->commit(peer->account, std::move(*opened)));
        return text;
    }
    // As `open`, for an envelope the relay names the sending device of.
    QByteArray openFrom(const QString& envelope, const QString& sendingDevice)
    {
        std::optional<SessionKeeper::Opened> opened
            = awaitTask(keeper->open(peer->account, envelope, sendingDevice));
        if (!opened)
            return "fails";
        if (opened->replay)
            return "replay";
        const QByteArray text = opened->plaintext;
        awaitTask(keeper->commit(peer->account, std::move(*opened)));
        return text;
    }
    SessionKeeper::Text currentStart() const
    {
        const RatchetSession* session = keeper->current().find(peer->account);
        return session ? session->startEk() : std::nullopt;
    }

    QString account;
    QString device;
    Json bundle;
    EventLog log;
    StateCore core;
    Bundles bundles{*this};
    IdleDeviceParts parts{core, &bundles};
    Link link{parts.devices};
    std::unique_ptr<InMemorySessionStore> store = std::make_unique<InMemorySessionStore>();
    std::unique_ptr<SessionKeeper> keeper;
    Side* peer = nullptr;
    bool peerSpkKnown = true;
    int fetches = 0; // bundles fetched since the peer's keys were first known
    std::vector<Json> controls;
    QStringList handedOver;
};

class SessionKeeperTest : public testing::Test {
protected:
    SessionKeeperTest()
    {
        alice.meet(bob);
        bob.meet(alice);
    }

    FakeClock clock;
    Side alice{clock, "legal winner thank year wave sausage worth useful legal winner thank yellow", kAlice};
    Side bob{clock, "letter advice cage absurd amount doctor acoustic avoid letter advice cage above", kBob};
};

// Alice restarts a session both sides had used; what Bob sealed on the old one before he saw the
// restart still opens at Alice, also when she was restarted in between (the previous session is part
// of the stored row), and afterwards both sides settle on one session.
TEST_F(SessionKeeperTest, ThePreviousSessionIsKeptAndTriedUntilBothSidesSettle)
{
    for (const bool reloadAlice : {false, true}) {
        SCOPED_TRACE(reloadAlice ? "Alice restarted in between" : "Alice running throughout");
        alice.fresh();
        bob.fresh();
        ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
        ASSERT_EQ(alice.open(bob.seal("back")), "back");
        const QString late = bob.seal("late");
        const QString ping = alice.seal(R"({"ctl":{"op":"rekey_ping"}})", true);
        ASSERT_TRUE(alice.keeper->previous().contains(kBob));
        if (reloadAlice)
            alice.restart();

        struct Step {
            const char* what;
            Side& to;
            QString envelope;
            QByteArray expected;
        };
        const Step steps[] = {
            {"Bob's message on the old session", alice, late, "late"},
            {"the same message again", alice, late, "replay"},
            {"Alice's restart", bob, ping, ""},
        };
        for (const Step& step : steps) {
            const QByteArray got = step.to.open(step.envelope);
            if (step.expected.isEmpty())
                EXPECT_NE(got, "fails") << step.what;
            else
                EXPECT_EQ(got, step.expected) << step.what;
        }
        // A round trip each way, whichever session the rules picked meanwhile.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(bob.open(alice.seal("from alice")), "from alice");
            EXPECT_EQ(alice.open(bob.seal("from bob")), "from bob");
        }
        EXPECT_TRUE(alice.currentStart());
        EXPECT_EQ(alice.currentStart(), bob.currentStart());
    }
}

// Someone else's start handed to Alice as Bob's: taken, yet Bob's session stays beside it (also past
// the stranger's next start), and each side's next message makes its session the one Alice seals on
// (and its identity key the one held).
// Without that rule the pair would settle by the starts' keys, half the time on the stranger's.
TEST_F(SessionKeeperTest, AStartUnderAnotherIdentityLeavesTheHeldSessionToWhoeverUsesItNext)
{
    Side mallory{clock,
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon about",
        QStringLiteral("3a110000-0000-4000-8000-00000000000c")};
    mallory.meet(alice);
    const QString bobKey = codec::base64(bob.identity().identityPub());
    const QString malloryKey = codec::base64(mallory.identity().identityPub());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        alice.fresh();
        bob.fresh();
        mallory.fresh();
        const int changed = alice.keyChanges();
        ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
        ASSERT_EQ(alice.open(bob.seal("back")), "back");

        ASSERT_EQ(alice.open(mallory.seal("new phone")), "new phone");
        EXPECT_EQ(alice.heldKey(), malloryKey);
        EXPECT_EQ(alice.keyChanges() - changed, 1);
        ASSERT_EQ(mallory.open(alice.seal("to the new one")), "to the new one");
        ASSERT_EQ(alice.open(mallory.seal("started again", true)), "started again");

        EXPECT_EQ(alice.open(bob.seal("still me")), "still me");
        EXPECT_EQ(alice.heldKey(), bobKey);
        EXPECT_EQ(alice.keyChanges() - changed, 2);
        EXPECT_EQ(bob.open(alice.seal("reply")), "reply");
        EXPECT_EQ(alice.open(bob.seal("thanks")), "thanks");

        EXPECT_EQ(alice.open(mallory.seal("me again")), "me again");
        EXPECT_EQ(alice.heldKey(), malloryKey);
        EXPECT_EQ(alice.keyChanges() - changed, 3);
        EXPECT_EQ(mallory.open(alice.seal("to whoever spoke last")), "to whoever spoke last");
    }
}

// A start already taken is never taken again: not while its session is live, not once two newer
// starts displaced it, and not after a restart (the accepted starts are part of the stored row). The
// session in use stays as it is.
TEST_F(SessionKeeperTest, AReplayedStartIsDroppedAndLeavesTheLiveSession)
{
    const QString first = alice.seal("one");
    const QString second = alice.seal("two"); // still carries the start: nothing came back yet
    ASSERT_EQ(RatchetSession::typeOf(second), QStringLiteral("pkm"));
    ASSERT_EQ(RatchetSession::prekeyEk(first), RatchetSession::prekeyEk(second));

    EXPECT_EQ(bob.open(first), "one");
    EXPECT_EQ(bob.open(first), "replay") << "the live session has moved past it";
    EXPECT_EQ(bob.open(second), "two") << "the start is the live one: a message on it";

    // Two restarts by Alice: the first start is now neither the current nor the previous session.
    EXPECT_NE(bob.open(alice.seal("r1", true)), "fails");
    EXPECT_NE(bob.open(alice.seal("r2", true)), "fails");
    const SessionKeeper::Text live = bob.currentStart();
    ASSERT_NE(live, RatchetSession::prekeyEk(first));

    struct Case {
        const char* what;
        bool restartBob;
        QString envelope;
    };
    const Case cases[] = {
        {"the first envelope of the displaced start", false, first},
        {"its second envelope", false, second},
        {"the first envelope after a restart", true, first},
        {"the second envelope after a restart", true, second},
    };
    for (const Case& c : cases) {
        if (c.restartBob)
            bob.restart();
        EXPECT_EQ(bob.open(c.envelope), "replay") << c.what;
        EXPECT_EQ(bob.currentStart(), live) << c.what;
    }
    EXPECT_EQ(bob.open(alice.seal("after")), "after");
}

// Both sides start at the same moment and each takes the other's first message: they keep the same
// one of the two starts, and go on on it. A repair start is always taken, whichever key is lower.
TEST_F(SessionKeeperTest, TwoStartsMadeAtOnceSettleOnOne)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        alice.fresh();
        bob.fresh();
        const QString fromAlice = alice.seal("a1");
        const QString fromBob = bob.seal("b1");
        EXPECT_EQ(bob.open(fromAlice), "a1");
        EXPECT_EQ(alice.open(fromBob), "b1");
        ASSERT_TRUE(alice.currentStart());
        EXPECT_EQ(alice.currentStart(), bob.currentStart());
        EXPECT_EQ(bob.open(alice.seal("a2")), "a2");
        EXPECT_EQ(alice.open(bob.seal("b2")), "b2");
        EXPECT_EQ(alice.currentStart(), bob.currentStart());

        // Alice starts afresh while Bob restarts to repair: Alice takes Bob's repair start.
        const QString aliceStart = alice.seal("a3", true);
        awaitTask(bob.restartAccount(kAlice));
        ASSERT_EQ(bob.handedOver.size(), 1);
        const QString repair = bob.handedOver.takeFirst();
        EXPECT_NE(alice.open(repair), "fails");
        EXPECT_EQ(alice.currentStart(), RatchetSession::prekeyEk(repair));
        EXPECT_NE(bob.open(aliceStart), "fails");
        EXPECT_EQ(alice.open(bob.seal("b4")), "b4");
        EXPECT_EQ(bob.open(alice.seal("a4")), "a4");
        EXPECT_EQ(alice.currentStart(), bob.currentStart());
        clock.advance(SessionKeeper::kReinitIntervalMs);
    }
}

// Two devices of one account each start their own account session with Bob and write to him in
// turns; one of them restarts (the one whose session Bob uses, which once dropped the other's), and
// Bob's answers on the account session reach the device that holds it. Every text of both devices
// opens at Bob, also after Bob restarts, and nothing is taken for a repeat.
TEST_F(SessionKeeperTest, TheAccountSessionsOfTwoDevicesOfOnePeerBothKeepOpening)
{
    Side second{clock, "legal winner thank year wave sausage worth useful legal winner thank yellow", kAlice};
    second.meet(bob);
    const auto fromDevice = [&](Side& device, const QByteArray& text) {
        return bob.openFrom(device.seal(text), device.device);
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(
            fromDevice(alice, "first " + QByteArray::number(round)), "first " + QByteArray::number(round));
        EXPECT_EQ(
            fromDevice(second, "second " + QByteArray::number(round)), "second " + QByteArray::number(round));
        EXPECT_EQ(fromDevice(alice, "first again"), "first again");
        Side& holder = bob.currentStart() == alice.currentStart() ? alice : second;
        ASSERT_EQ(bob.currentStart(), holder.currentStart());
        EXPECT_EQ(holder.open(bob.seal("back")), "back");
        EXPECT_EQ(bob.openFrom(holder.seal("restart", true), holder.device), "restart");
        if (round == 2)
            bob.restart();
    }
    EXPECT_EQ(fromDevice(second, "last"), "last");
    EXPECT_EQ(fromDevice(alice, "last"), "last");

    // A deleted contact takes the sessions of its devices along, the stored ones too.
    awaitTask(bob.core.waitIdle());
    ASSERT_TRUE(bob.store->rows().contains(SessionKeeper::sendingDeviceKey(kAlice, second.device)));
    bob.restart();
    bob.keeper->forget(kAlice);
    awaitTask(bob.core.waitIdle());
    for (const QString& key : bob.store->rows().keys())
        EXPECT_FALSE(key.startsWith(kAlice)) << key.toStdString();
}

// A contact is deleted while one of its messages is being opened: the commit that follows keeps no
// session of it, in memory or stored, whether the message was the start or one after it, and also
// when the rows were still being read when the contact went. A start that comes after is taken.
TEST_F(SessionKeeperTest, ForgettingAContactFencesOffWhatWasBeingOpened)
{
    struct Case {
        const char* name;
        bool started; // Bob has taken Alice's start before
        bool whileLoading; // the forget comes while Bob's rows are read
        bool deviceNamed; // the relay names Alice's device
    };
    for (const Case& c : {Case{"start", false, false, true}, Case{"later message", true, false, true},
             Case{"while loading", true, true, true},
             Case{"while loading, no device named", true, true, false}}) {
        SCOPED_TRACE(c.name);
        alice.fresh();
        bob.fresh();
        if (c.started) {
            ASSERT_EQ(bob.openFrom(alice.seal("hello"), alice.device), "hello");
            ASSERT_EQ(alice.open(bob.seal("back")), "back");
        }
        const QString envelope = alice.seal("under way");
        auto held = std::make_unique<HeldSessionStore>();
        HeldSessionStore& store = *held;
        for (auto row = bob.store->rows().cbegin(); row != bob.store->rows().cend(); ++row)
            awaitTask(held->saveRow(row.key(), row.value(), 0));
        bob.store = std::move(held);
        bob.restart();
        const SessionKeeper::Text named = c.deviceNamed ? SessionKeeper::Text(alice.device) : std::nullopt;

        std::optional<SessionKeeper::Opened> opened;
        if (c.whileLoading) {
            store.holdLoads = true;
            QCoro::Task<std::optional<SessionKeeper::Opened>> opening
                = bob.keeper->open(kAlice, envelope, named);
            EXPECT_EQ(store.held(), 1);
            bob.keeper->forget(kAlice);
            store.holdLoads = false;
            store.release();
            opened = awaitTask(std::move(opening));
        } else {
            opened = awaitTask(bob.keeper->open(kAlice, envelope, named));
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->plaintext, "under way");
            bob.keeper->forget(kAlice);
        }
        if (opened) {
            EXPECT_FALSE(opened->replay);
            bool saved = false;
            awaitTask(bob.keeper->commit(kAlice, std::move(*opened), [&](bool ok) { saved = ok; }));
            EXPECT_TRUE(saved); // handled: not asked for again
        }
        while (store.held() > 0)
            store.release();
        awaitTask(bob.core.waitIdle());
        EXPECT_FALSE(bob.keeper->current().contains(kAlice));
        EXPECT_FALSE(bob.keeper->previous().contains(kAlice));
        EXPECT_TRUE(bob.keeper->ofSendingDevice().isEmpty());
        for (const QString& key : bob.store->rows().keys())
            EXPECT_FALSE(key.startsWith(kAlice)) << key.toStdString();
        bob.restart();
        if (c.started) { // (a start not yet answered would begin a new session)
            EXPECT_EQ(bob.openFrom(alice.seal("still under way"), alice.device), "fails");
        }
        EXPECT_FALSE(bob.keeper->current().contains(kAlice));

        // Alice writes again with a fresh start (as her repair would): kept as any new session.
        EXPECT_EQ(bob.openFrom(alice.seal("again", true), alice.device), "again");
        EXPECT_TRUE(bob.keeper->current().contains(kAlice));
        while (store.held() > 0)
            store.release();
        awaitTask(bob.core.waitIdle());
        EXPECT_TRUE(bob.store->rows().contains(kAlice));
    }
}

// The repair ask to a device: not for a session just started, then once per interval, at most a
// fixed number of times; a message that opens on the device session starts the count afresh, and so
// does a joined channel. Nothing is asked without a channel.
TEST_F(SessionKeeperTest, RepairAsksAreThrottledAndBounded)
{
    alice.sealToDevice("start"); // Alice's session with Bob's device, just started
    const auto ask = [&] {
        const size_t before = alice.controls.size();
        awaitTask(alice.askRekey(kBob, bob.device));
        return alice.controls.size() > before;
    };
    struct Step {
        qint64 advanceMs;
        bool asked;
    };
    const qint64 interval = SessionKeeper::kRekeyIntervalMs;
    const Step steps[] = {
        {0, false},
        {SessionKeeper::kRekeyMinSessionAgeMs - 1, false},
        {1, true},
        {interval - 1, false},
        {1, true},
        {interval, true},
        {interval, true},
        {interval, true}, // the fifth
        {interval, false},
        {10 * interval, false},
    };
    int index = 0;
    for (const Step& step : steps) {
        clock.advance(step.advanceMs);
        EXPECT_EQ(ask(), step.asked) << "step " << index++;
    }
    const Json expected = Json{{"op", "rekey"}, {"dev", alice.device}, {"sdev", bob.device}};
    EXPECT_EQ(alice.controls.front(), expected);
    EXPECT_EQ(alice.keeper->rekeyTries().value(kBob + QLatin1Char('|') + bob.device), 6);

    // A message from the device that opens: a fresh count, after the minimum age of its session.
    EXPECT_EQ(alice.open(bob.sealToDevice("hi")), "hi");
    EXPECT_FALSE(ask());
    clock.advance(SessionKeeper::kRekeyMinSessionAgeMs);
    EXPECT_TRUE(ask());
    EXPECT_FALSE(ask());
    alice.keeper->clearRepairThrottles();
    EXPECT_TRUE(ask());
    alice.link.connected = false;
    clock.advance(interval);
    EXPECT_FALSE(ask());
}

// Restarts made here, for the account session and for a device session: at most one per interval
// each, the device one also again once the channel joins; the restart is a start whose first message
// is the repair ping, which the peer takes.
TEST_F(SessionKeeperTest, RestartsAreThrottled)
{
    ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
    ASSERT_EQ(bob.open(alice.sealToDevice("hello device")), "hello device");
    struct Case {
        const char* what;
        std::function<QCoro::Task<void>()> restart;
        bool clearedByJoin;
        bool fromBundle; // starts from the peer's bundle; a device session from the device's key at hand
    };
    const Case cases[] = {
        {"account session", [&] { return alice.restartAccount(kBob); }, false, true},
        {"device session", [&] { return alice.restartDevice(kBob, bob.device); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fetched = alice.fetches;
        const auto restarted = [&] {
            const qsizetype before = alice.handedOver.size();
            awaitTask(c.restart());
            return alice.handedOver.size() > before;
        };
        ASSERT_TRUE(restarted());
        const QString ping = alice.handedOver.last();
        EXPECT_EQ(RatchetSession::typeOf(ping), QStringLiteral("pkm"));
        EXPECT_TRUE(bob.open(ping).contains("rekey_ping"));
        EXPECT_FALSE(restarted());
        clock.advance(SessionKeeper::kReinitIntervalMs - 1);
        EXPECT_FALSE(restarted());
        alice.keeper->clearRepairThrottles();
        EXPECT_EQ(restarted(), c.clearedByJoin);
        clock.advance(SessionKeeper::kReinitIntervalMs);
        EXPECT_TRUE(restarted());
        alice.link.connected = false;
        clock.advance(SessionKeeper::kReinitIntervalMs);
        EXPECT_FALSE(restarted());
        alice.link.connected = true;
        clock.advance(SessionKeeper::kReinitIntervalMs);
        EXPECT_EQ(alice.fetches > fetched, c.fromBundle);
    }
    // Without the device's key the restart waits for a fetch of the peer's keys and sends nothing.
    alice.losePeerDevices();
    const int fetched = alice.fetches;
    const qsizetype before = alice.handedOver.size();
    awaitTask(alice.restartDevice(kBob, bob.device));
    EXPECT_EQ(alice.handedOver.size(), before);
    EXPECT_EQ(alice.fetches, fetched + 1);
}

// A seal whose save fails hands nothing over and leaves the session where the stored one is: the next
// seal, in this run or the next start, opens at the peer and is no repeat of a key it has used.
TEST_F(SessionKeeperTest, ASealWhoseSaveFailsIsNotHandedOverAndTheSessionStaysAsStored)
{
    for (const bool restartAlice : {false, true}) {
        SCOPED_TRACE(restartAlice ? "Alice restarted after the failure" : "Alice running throughout");
        alice.fresh();
        bob.fresh();
        ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
        ASSERT_EQ(alice.open(bob.seal("back")), "back");
        ASSERT_EQ(bob.open(alice.seal("stored")), "stored");

        alice.store->failing = true;
        EXPECT_FALSE(awaitTask(alice.keeper->encrypt(kBob, "not saved")));
        alice.store->failing = false;
        if (restartAlice)
            alice.restart();
        EXPECT_EQ(bob.open(alice.seal("next")), "next");
        EXPECT_EQ(alice.open(bob.seal("and back")), "and back");
    }
}

// A message row refused before the session's save refuses the save too: the commit reports it, the
// session goes back to the stored one, and the same envelope opens again at its next delivery.
TEST_F(SessionKeeperTest, ACommitBehindARefusedMessageRowIsNotSavedAndOpensAgain)
{
    ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
    ASSERT_EQ(alice.open(bob.seal("back")), "back");
    const QString envelope = alice.seal("refused row");
    std::optional<SessionKeeper::Opened> opened = awaitTask(bob.keeper->open(kAlice, envelope));
    ASSERT_TRUE(opened && !opened->replay);
    bob.store->failedWrites = 1; // the message's row was refused before the save ran
    std::optional<bool> saved;
    awaitTask(bob.keeper->commit(kAlice, std::move(*opened), [&saved](bool ok) { saved = ok; }));
    awaitTask(bob.core.waitIdle());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);

    EXPECT_EQ(bob.open(envelope), "refused row") << "delivered again, it opens";
    EXPECT_EQ(bob.open(alice.seal("later")), "later");
    bob.restart();
    EXPECT_EQ(bob.open(alice.seal("after a restart")), "after a restart");
}

// A backlog is opened faster than the disk takes the session's saves: while one save runs, the
// commits behind it wait for the next, which writes the newest state once for all of them; past a
// bound a commit waits before it lets the session go, so that a batch stays bounded. Every message
// still opens, and the state saved last has passed all of them.
TEST_F(SessionKeeperTest, CommitsBehindARunningSaveShareTheNextOne)
{
    ASSERT_EQ(bob.open(alice.seal("hello")), "hello"); // the start, saved as a whole row
    auto held = std::make_unique<HeldSessionStore>();
    HeldSessionStore& store = *held;
    for (auto row = bob.store->rows().cbegin(); row != bob.store->rows().cend(); ++row)
        awaitTask(held->saveRow(row.key(), row.value(), 0));
    bob.store = std::move(held);
    bob.restart();
    // Whatever happens below, nothing stays held for the keeper's idle wait at the end.
    const struct Release {
        HeldSessionStore& store;
        ~Release()
        {
            while (store.held() > 0)
                store.release();
        }
    } releaseAtEnd{store};
    for (int i = 0; i < SessionKeeper::kMaxPendingSaves; ++i) {
        const QByteArray text = "queued " + QByteArray::number(i);
        ASSERT_EQ(bob.open(alice.seal(text)), text);
    }
    EXPECT_EQ(store.held(), 1) << "one save at a time";
    const QString last = alice.seal("waits");
    std::optional<SessionKeeper::Opened> opened = awaitTask(bob.keeper->open(kAlice, last));
    ASSERT_TRUE(opened && !opened->replay);
    EXPECT_EQ(opened->plaintext, "waits");
    std::optional<bool> saved;
    QCoro::Task<void> commit = bob.keeper->commit(kAlice, std::move(*opened), [&](bool ok) { saved = ok; });
    EXPECT_FALSE(commit.isReady());
    store.release(); // the first save is done; the next one, for all the others, starts
    EXPECT_EQ(store.held(), 1);
    EXPECT_FALSE(saved);
    store.release();
    awaitTask(std::move(commit));
    EXPECT_EQ(saved, true);
    EXPECT_EQ(store.held(), 0);
    // The rows hold the newest state: a fresh keeper over them takes the last envelope for a repeat,
    // and opens what comes next.
    bob.restart();
    EXPECT_EQ(bob.open(last), "replay");
    EXPECT_EQ(bob.open(alice.seal("after")), "after");
}

// A contact is deleted while its messages are on their way: what it sealed on the sessions it had
// still opens for a grace, once each (a repeat is one), and nothing of those sessions comes back into
// memory or the store. After the grace they open no more; a fresh start is taken as ever.
TEST_F(SessionKeeperTest, ADeletedContactsSessionsOpenItsMessagesForAGraceOnly)
{
    for (const bool sentBeforeTheDeletion : {true, false}) {
        SCOPED_TRACE(sentBeforeTheDeletion ? "sealed before the deletion" : "sealed after it");
        alice.fresh();
        bob.fresh();
        ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
        ASSERT_EQ(alice.open(bob.seal("back")), "back");
        ASSERT_EQ(bob.open(alice.seal("before")), "before");
        QStringList late;
        if (sentBeforeTheDeletion)
            late = {alice.seal("late 1"), alice.seal("late 2")};
        bob.keeper->forget(kAlice);
        if (!sentBeforeTheDeletion)
            late = {alice.seal("late 1"), alice.seal("late 2")};
        const QString afterGrace = alice.seal("after the grace");

        EXPECT_EQ(bob.open(late[1]), "late 2");
        EXPECT_EQ(bob.open(late[0]), "late 1");
        EXPECT_EQ(bob.open(late[0]), "replay");
        awaitTask(bob.core.waitIdle());
        EXPECT_FALSE(bob.keeper->current().contains(kAlice));
        EXPECT_FALSE(bob.keeper->previous().contains(kAlice));
        EXPECT_FALSE(bob.store->rows().contains(kAlice));

        clock.advance(SessionKeeper::kForgottenGraceMs);
        EXPECT_EQ(bob.open(afterGrace), "fails");
        EXPECT_EQ(bob.open(alice.seal("again", true)), "again");
        EXPECT_TRUE(bob.keeper->current().contains(kAlice));
    }
    // Nothing is kept past a restart.
    alice.fresh();
    bob.fresh();
    ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
    ASSERT_EQ(alice.open(bob.seal("back")), "back");
    bob.keeper->forget(kAlice);
    bob.restart();
    EXPECT_EQ(bob.open(alice.seal("late")), "fails");
}

// A deleted contact leaves nothing of its starts behind: the row of its next session lists that
// session's start alone.
TEST_F(SessionKeeperTest, ForgettingAContactDropsTheStartsTakenFromIt)
{
    const auto acceptedStarts = [&]() -> Json {
        const auto row = bob.store->rows().constFind(kAlice);
        if (row == bob.store->rows().cend() || !row->prekeyEks)
            return nullptr;
        return json::tryParse(row->prekeyEks->toUtf8()).value_or(Json());
    };
    ASSERT_EQ(bob.open(alice.seal("hello")), "hello");
    awaitTask(bob.core.waitIdle());
    ASSERT_EQ(acceptedStarts().size(), 1u);
    const SessionKeeper::Text first = bob.currentStart();
    bob.keeper->forget(kAlice);
    awaitTask(bob.core.waitIdle());
    EXPECT_FALSE(bob.store->rows().contains(kAlice));

    alice.fresh(); // she starts again, as after the contact was added anew
    ASSERT_EQ(bob.open(alice.seal("again")), "again");
    awaitTask(bob.core.waitIdle());
    const SessionKeeper::Text second = bob.currentStart();
    ASSERT_TRUE(first && second && first != second);
    EXPECT_EQ(acceptedStarts(), Json::array({second->toStdString()}));
}

} // namespace
