// The peer directory alone, over an in-memory secure store, a virtual clock, an account and trust
// marks of its own, and a stand-in for the relay, the channel and the own devices: a peer's device list
// revoking and restoring devices and what is read back at the next start, how often bundles are fetched and
// what they may change, device lists following the identity key they came under, the key trust rules,
// and the fan-out route rule as a table.
#include "state/sessions/peer_directory.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "idle_parts.h"
#include "state/account/account.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state/vocabulary/payload_codec.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const QString kMe = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

Json device(const char* id, const char* spk)
{
    return Json{{"id", id}, {"pub", "pub"}, {"spk", spk}};
}

// What the directory asks of the later parts, counted; the relay answers with the test's bundle.
struct FakePeersUpward final : PeerDirectory::Upward {
    void handlesChanged() override { ++handleNotices; }
    QCoro::Task<Json> fetchBundle(QString peer) override
    {
        ++fetches;
        fetchedFor = peer;
        if (!bundle)
            throw std::runtime_error("relay unreachable");
        // A copy: a task's co_return moves from a non-const lvalue.
        const Json answer = *bundle;
        co_return answer;
    }
    RelayChannel* channel() override { return nullptr; }
    bool ownDeviceRevoked(const QString& device) override { return device == QStringLiteral("gone"); }
    void replyWithDeviceList(const QString& peer) override { replies.append(peer); }

    std::optional<Json> bundle;
    int fetches = 0;
    QString fetchedFor;
    int handleNotices = 0;
    QStringList replies;
};

class PeerDirectoryTest : public testing::Test {
protected:
    PeerDirectoryTest() { start(); }
    ~PeerDirectoryTest() override { awaitTask(core.waitIdle()); }

    // A directory as a start makes it: loaded from what the previous one kept.
    void start()
    {
        if (peers)
            awaitTask(core.waitIdle());
        store = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
        awaitTask(store->primeCache());
        account = std::make_unique<Account>(core, *store, accountUpward);
        account->setStoredAccountId(kMe);
        trust = std::make_unique<TrustCenter>(core, *store, trustUpward);
        peers = std::make_unique<PeerDirectory>(PeerDirectory::Parts{core, *store, *account, *trust}, upward);
        awaitTask(peers->loadKeys());
        awaitTask(peers->loadDevices());
    }

    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    FakeClock clock;
    EventLog log{&clock};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> store;
    IdleTrustUpward trustUpward;
    IdleAccountUpward accountUpward;
    std::unique_ptr<Account> account;
    std::unique_ptr<TrustCenter> trust;
    FakePeersUpward upward;
    std::unique_ptr<PeerDirectory> peers;
    std::optional<Json>& bundle = upward.bundle;
    int& fetches = upward.fetches;
    QString& fetchedFor = upward.fetchedFor;
    int& handleNotices = upward.handleNotices;
    QStringList& replies = upward.replies;
};

TEST_F(PeerDirectoryTest, ADroppedDeviceIsRevokedUntilAListNamesItAgainAndAllOfItSurvivesARestart)
{
    const auto revoked
        = [this](const char* id) { return peers->fromRevokedDevice(kPeer, QString::fromLatin1(id)); };
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("d1", "s1"), device("d2", "s2")}});
    EXPECT_FALSE(revoked("d1") || revoked("d2"));
    EXPECT_EQ(peers->deviceIds(kPeer), (QStringList{"d1", "d2"}));

    // The next list leaves d2 out: what d2 sends is refused, and its prekey goes. The sending
    // device's own prekey rides on the control.
    payload::control::DeviceList dropped{{device("d1", "s1b")}, QStringLiteral("d1"), QStringLiteral("s1c")};
    peers->applyDeviceList(kPeer, dropped);
    EXPECT_TRUE(revoked("d2"));
    EXPECT_FALSE(revoked("d1"));
    EXPECT_EQ(peers->deviceSpk(kPeer, QStringLiteral("d1")), QStringLiteral("s1c"));
    EXPECT_EQ(peers->deviceSpk(kPeer, QStringLiteral("d2")), std::nullopt);
    EXPECT_EQ(replies, (QStringList{kPeer, kPeer})); // every list is answered (the answer is throttled there)

    // Whatever the peers' lists say, my own account's devices follow my own revocations, and a
    // message that names no device is not refused.
    EXPECT_TRUE(peers->fromRevokedDevice(kMe, QStringLiteral("gone")));
    EXPECT_FALSE(peers->fromRevokedDevice(kMe, QStringLiteral("d2")));
    EXPECT_FALSE(peers->fromRevokedDevice(kPeer, std::nullopt));

    // The next start reads back exactly what was kept.
    const auto devices = peers->devices();
    const auto spks = peers->deviceSpk();
    const auto revokedBefore = peers->revokedDevices();
    start();
    EXPECT_EQ(
        peers->devices().find(kPeer) ? *peers->devices().find(kPeer) : QList<Json>(), *devices.find(kPeer));
    EXPECT_EQ(peers->deviceSpk(), spks);
    EXPECT_EQ(peers->revokedDevices(), revokedBefore);
    EXPECT_TRUE(revoked("d2"));

    // Listed again, d2 counts again, and no revoked set is left behind for the peer.
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("d1", "s1"), device("d2", "s2")}});
    EXPECT_FALSE(revoked("d2"));
    EXPECT_FALSE(peers->revokedDevices().contains(kPeer));
    start();
    EXPECT_FALSE(revoked("d2"));
}

TEST_F(PeerDirectoryTest, BundlesAreFetchedAtMostEveryFifteenSecondsAndNeverOverruleTheListSent)
{
    const QString idKey = codec::base64(QByteArray(32, 'i'));
    bundle = Json{{"identity_key", json::toStd(idKey)},
        {"devices",
            Json::array({Json{{"device_id", "b1"}, {"spk", "k1"}}, Json{{"device_id", "b2"}, {"spk", "k2"}},
                Json{{"device_id", "no-spk"}}, "not a record"})}};

    awaitTask(peers->ensureDeviceBundles(kPeer));
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(fetchedFor, kPeer);
    EXPECT_EQ(peers->idKeys().value(kPeer), idKey);
    EXPECT_EQ(peers->deviceIds(kPeer), (QStringList{"b1", "b2"}));
    EXPECT_EQ(peers->devices().find(kPeer)->first(),
        (Json{{"id", "b1"}, {"pub", json::toStd(idKey)}, {"spk", "k1"}}));

    clock.advance(PeerDirectory::kBundleThrottleMs - 1);
    awaitTask(peers->ensureDeviceBundles(kPeer));
    EXPECT_EQ(fetches, 1);

    // A list the peer sent rules: a later bundle adds prekeys but leaves the devices as listed.
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("d1", "s1")}});
    clock.advance(1);
    awaitTask(peers->ensureDeviceBundles(kPeer));
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"d1"});
    EXPECT_EQ(peers->deviceSpk(kPeer, QStringLiteral("b2")), QStringLiteral("k2"));

    // A failed fetch is throttled as well, and changes nothing.
    bundle.reset();
    clock.advance(PeerDirectory::kBundleThrottleMs);
    awaitTask(peers->ensureDeviceBundles(kPeer));
    awaitTask(peers->ensureDeviceBundles(kPeer));
    EXPECT_EQ(fetches, 3);
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"d1"});

    // Another peer has its own throttle.
    awaitTask(peers->ensureDeviceBundles(kMe));
    EXPECT_EQ(fetches, 4);
}

// A device list speaks only for the identity key it came under. Another key's list (a relay may name
// anyone as the peer) neither points the peer's messages at its devices once the held key is back,
// nor revokes the held key's devices; each key gets back what it listed.
TEST_F(PeerDirectoryTest, DeviceListsFollowTheIdentityKeyTheyCameUnder)
{
    const QString held = codec::base64(QByteArray(32, 'a'));
    const QString other = codec::base64(QByteArray(32, 'b'));
    peers->learnIdKey(kPeer, held);
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("d1", "s1"), device("d2", "s2")}});
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("d1", "s1")}}); // d2 revoked

    peers->learnIdKey(kPeer, other);
    EXPECT_TRUE(peers->deviceIds(kPeer).isEmpty()) << "a new key's devices are its own to list";
    peers->applyDeviceList(kPeer, payload::control::DeviceList{{device("m1", "sm")}});
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"m1"});
    EXPECT_FALSE(peers->fromRevokedDevice(kPeer, QStringLiteral("d1")));

    peers->learnIdKey(kPeer, held);
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"d1"});
    EXPECT_EQ(peers->deviceSpk(kPeer, QStringLiteral("d1")), QStringLiteral("s1"));
    EXPECT_EQ(peers->deviceSpk(kPeer, QStringLiteral("m1")), std::nullopt);
    EXPECT_TRUE(peers->fromRevokedDevice(kPeer, QStringLiteral("d2")));
    EXPECT_FALSE(peers->fromRevokedDevice(kPeer, QStringLiteral("d1")));

    peers->learnIdKey(kPeer, other);
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"m1"});
    start(); // what is stored is the list of the key held
    EXPECT_EQ(peers->deviceIds(kPeer), QStringList{"m1"});
}

TEST_F(PeerDirectoryTest, KeysAndHandlesFollowTheirTrustRulesAndAreKeptAcrossAStart)
{
    const QString first = codec::base64(QByteArray(32, 'a'));
    const QString second = codec::base64(QByteArray(32, 'b'));

    // An identity key may change (the verified mark goes); a signing key is kept from first sight.
    trust->setVerified(kPeer, true);
    peers->learnIdKey(kPeer, first);
    peers->learnIdKey(kPeer, first);
    peers->learnIdKey(kPeer, QString());
    EXPECT_TRUE(trust->isVerified(kPeer));
    peers->learnIdKey(kPeer, second);
    EXPECT_FALSE(trust->isVerified(kPeer));
    EXPECT_EQ(peers->idKeys().value(kPeer), second);
    peers->learnSigningKey(kPeer, first);
    peers->learnSigningKey(kPeer, second);
    EXPECT_EQ(peers->signingKeys().value(kPeer), first);

    // A handle is kept without its leading colons, only when it looks like one, announced once.
    peers->learnHandle(kPeer, QStringLiteral("  ::asha "));
    peers->learnHandle(kPeer, QStringLiteral("asha"));
    peers->learnHandle(kPeer, QStringLiteral("not a handle!"));
    peers->learnHandle(QString(), QStringLiteral("nobody"));
    EXPECT_EQ(peers->handleOf(kPeer), QStringLiteral("asha"));
    EXPECT_EQ(handleNotices, 1);

    // Restarts due: merged, and one taken back on a fresh start.
    peers->restartAccountSessions(OrderedSet{kPeer, kMe});
    peers->setAccountRestart(kMe, false);

    start();
    EXPECT_EQ(peers->idKeys().value(kPeer), second);
    EXPECT_EQ(peers->signingKeys().value(kPeer), first);
    EXPECT_EQ(peers->handleOf(kPeer), QStringLiteral("asha"));
    EXPECT_TRUE(peers->accountRestartDue(kPeer));
    EXPECT_FALSE(peers->accountRestartDue(kMe));
    EXPECT_TRUE(peers->pqKeys().isEmpty()); // never stored: learnt again from the next bundle

    peers->reset();
    EXPECT_TRUE(peers->idKeys().isEmpty() && peers->handles().isEmpty() && peers->accountRestart().isEmpty());
}

TEST(FanOutRoute, Decision)
{
    OrderedMap<QString> both;
    both.insert(QStringLiteral("d1"), QStringLiteral("spk1"));
    both.insert(QStringLiteral("d2"), QStringLiteral("spk2"));
    OrderedMap<QString> one;
    one.insert(QStringLiteral("d1"), QStringLiteral("spk1"));
    const OrderedMap<QString> none;
    const PeerDirectory::Text key = codec::base64(QByteArray(32, 'k'));
    const PeerDirectory::Text me = QStringLiteral("mine");
    struct Case {
        const char* name;
        QStringList ids;
        const OrderedMap<QString>* spks;
        PeerDirectory::Text idKey;
        int myCount;
        PeerDirectory::Text myDevice;
        bool deviceRoute;
        bool multi;
        const char* why;
    };
    const QStringList d1{QStringLiteral("d1")};
    const QStringList d12{QStringLiteral("d1"), QStringLiteral("d2")};
    const Case cases[] = {
        {"one device each: account session, nothing logged", d1, &one, key, 1, me, false, false,
            "spk_missing:0/1"},
        {"two own devices, peer's one known", d1, &one, key, 2, me, true, true, ""},
        {"peer has two, both known", d12, &both, key, 1, me, true, true, ""},
        {"peer has two, one prekey missing", d12, &one, key, 1, me, false, true, "spk_missing:1/2"},
        {"no prekeys at all", d12, nullptr, key, 1, me, false, true, "no_spks"},
        {"empty prekey map", d12, &none, key, 1, me, false, true, "no_spks"},
        {"no identity key", d12, &both, std::nullopt, 1, me, false, true, "no_idkey"},
        {"identity key not base64", d12, &both, QStringLiteral("%%"), 1, me, false, true, "spk_missing:0/2"},
        {"no own device id", d12, &both, key, 1, std::nullopt, false, true, "no_mydevid"},
        {"empty device list, two own devices", {}, &both, key, 2, me, false, true, "spk_missing:0/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerDirectory::FanOutRoute route
            = PeerDirectory::fanOutRoute(c.ids, c.spks, c.idKey, c.myCount, c.myDevice);
        EXPECT_EQ(route.deviceRoute, c.deviceRoute);
        EXPECT_EQ(route.multi, c.multi);
        if (!c.deviceRoute) {
            EXPECT_EQ(route.why, QString::fromLatin1(c.why));
        }
    }
}

} // namespace
