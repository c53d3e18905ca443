// The own devices alone, over an in-memory secure store, a virtual clock, idle lower parts with an
// empty conversation book, and an idle stand-in for the channel and the later parts: the device seed drawn
// once, when a new device list restarts the account sessions, how often a peer's list is answered, and the
// link texts read.
#include "state/messaging/own_devices.h"

#include "crypto/quorvel_identity.h"
#include "idle_parts.h"

#include "core/clock.h"
#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <QCoroTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A keychain that answers a little later, as the desktop one does over the session bus: the seed's
// read-or-create then really overlaps when two callers start together.
class SlowSecureStoreBackend final : public SecureStoreBackend {
public:
    explicit SlowSecureStoreBackend(std::shared_ptr<MemorySecureStoreBackend::Items> items)
        : m_inner(std::move(items))
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return co_await m_inner.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await m_inner.write(key, value);
    }
    QCoro::Task<void> remove(QString key) override { co_await m_inner.remove(key); }
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        throw std::runtime_error("keychain locked"); // reads keep going to the keychain
        co_return {};
    }
    QCoro::Task<void> removeAll() override { co_await m_inner.removeAll(); }

private:
    MemorySecureStoreBackend m_inner;
};

class OwnDevicesTest : public testing::Test {
protected:
    OwnDevicesTest() { start(); }
    ~OwnDevicesTest() override { awaitTask(core.waitIdle()); }

    // Own devices as a start makes them, over what the previous start kept.
    void start()
    {
        if (devices)
            awaitTask(core.waitIdle());
        devices.reset();
        conversations.reset();
        parts.reset();
        store = std::make_unique<SecureStore>(std::make_unique<SlowSecureStoreBackend>(items));
        parts = std::make_unique<IdleParts>(core, *store, database, storage, changes);
        conversations = std::make_unique<ConversationBook>(parts->bookParts(), conversationsUpward);
        devices = std::make_unique<OwnDevices>(
            OwnDevices::Parts{core, *store, parts->account, *conversations}, upward);
    }

    // The recovery phrase's words are the account's: an identity adopted, then forgotten.
    void adoptIdentity() { parts->account.adoptIdentity(QuorvelIdentity::generate(), std::nullopt); }
    void forgetIdentity() { parts->account.forget(); }

    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    FakeClock clock;
    EventLog log{&clock};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    QTemporaryDir dir;
    MessageStore database{dir.path()};
    QuorvelStorage storage{dir.path()};
    StateChanges changes;
    IdleDevicesUpward upward;
    IdleConversationsUpward conversationsUpward;
    std::unique_ptr<SecureStore> store;
    std::unique_ptr<IdleParts> parts;
    std::unique_ptr<ConversationBook> conversations; // empty: the device list goes to no one
    std::unique_ptr<OwnDevices> devices;
};

TEST_F(OwnDevicesTest, SeedIsDrawnOnceWhenTwoCallersStartTogether)
{
    auto first = devices->ensureDeviceId();
    auto second = devices->ensureDeviceId();
    const auto a = awaitTask(std::move(first));
    const auto b = awaitTask(std::move(second));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 12);
    EXPECT_EQ(devices->myDeviceId(), a);

    // The id at the next start is the one of the stored seed: the same.
    start();
    EXPECT_EQ(devices->myDeviceId(), std::nullopt);
    EXPECT_EQ(awaitTask(devices->ensureDeviceId()), a);
}

TEST_F(OwnDevicesTest, OnlyAListNamingThisDeviceWithoutAnotherRestartsTheSessions)
{
    const auto list = [](std::initializer_list<const char*> ids) {
        QList<Json> rows;
        for (const char* id : ids)
            rows.append(Json{{"device_id", id}, {"device_pub", "pub"}});
        return rows;
    };
    struct Case {
        const char* label;
        QList<Json> before;
        QList<Json> now;
        OwnDevices::Text me;
        bool dropped;
    };
    const QString me = QStringLiteral("me");
    const Case cases[] = {
        {"another device went", list({"me", "tab"}), list({"me"}), me, true},
        {"one of three went", list({"me", "tab", "lap"}), list({"lap", "me"}), me, true},
        {"the same list", list({"me", "tab"}), list({"tab", "me"}), me, false},
        {"a device came", list({"me"}), list({"me", "tab"}), me, false},
        {"the first list", {}, list({"me", "tab"}), me, false},
        // Read while this device registers again: the list tells nothing about the others.
        {"a list without this device", list({"me", "tab"}), list({"lap"}), me, false},
        {"an empty list", list({"me", "tab"}), {}, me, false},
        {"no id of my own yet", list({"me", "tab"}), list({"me"}), std::nullopt, false},
        {"a row without an id went", {Json{{"device_pub", "pub"}}, Json{{"device_id", "me"}}}, list({"me"}),
            me, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OwnDevices::droppedAnother(c.before, c.now, c.me), c.dropped) << c.label;
}

TEST_F(OwnDevicesTest, PeersListIsAnsweredAtMostOnceAMinuteEach)
{
    const QString peer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
    const QString other = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const qint64 start = clock.nowMs();
    devices->replyWithDeviceList(peer);
    EXPECT_EQ(devices->devlistReplyAt().value(peer), start);

    clock.advance(60'000);
    devices->replyWithDeviceList(peer); // a minute exactly: still too soon
    devices->replyWithDeviceList(other); // another peer is answered
    EXPECT_EQ(devices->devlistReplyAt().value(peer), start);
    EXPECT_EQ(devices->devlistReplyAt().value(other), start + 60'000);

    clock.advance(1);
    devices->replyWithDeviceList(peer);
    EXPECT_EQ(devices->devlistReplyAt().value(peer), start + 60'001);
}

TEST_F(OwnDevicesTest, AnIdentityDeletedWhileTheTokenIsReadLinksNothing)
{
    awaitTask(store->saveAccount(QStringLiteral("acct"), QStringLiteral("token")));
    start(); // a fresh start reads the token from the keychain, not from what this run wrote
    adoptIdentity();
    const QString code = QStringLiteral(
        R"({"t":"quorvel-link","rid":"r1","k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","r":"https://relay.example"})");
    // The scan waits on the keychain for the token; the identity goes meanwhile.
    auto scan = devices->provisionScannedDevice(code);
    forgetIdentity();
    EXPECT_EQ(awaitTask(std::move(scan)), QString::fromUtf8(OwnDevices::kNoIdentityToLinkText));
}

TEST_F(OwnDevicesTest, LinkTextsAreRead)
{
    const auto full = OwnDevices::readProvisionPayload(
        QStringLiteral(R"({"phrase":"a b c","handle":"asha","relay":"https://relay.example"})"));
    EXPECT_EQ(full.phrase, QStringLiteral("a b c"));
    EXPECT_EQ(full.handle, QStringLiteral("asha"));
    EXPECT_EQ(full.relay, QStringLiteral("https://relay.example"));
    const auto plain
        = OwnDevices::readProvisionPayload(QStringLiteral(R"({"phrase":"a b c","relay":"http://x"})"));
    EXPECT_EQ(plain.relay, std::nullopt); // only an https relay is adopted
    const auto bare = OwnDevices::readProvisionPayload(QStringLiteral("one two three"));
    EXPECT_EQ(bare.phrase, QStringLiteral("one two three"));
    EXPECT_EQ(bare.handle, std::nullopt);

    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case hosts[] = {
        {"https://relay.example", "https://RELAY.example/", true},
        {"https://relay.example", "https://relay.example:443", true},
        {" https://relay.example ", "https://relay.example/path", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:1", false},
        {"https://relay.example", "http://relay.example", false}, // 443 against 80
        {"https://relay.example", "https://relay.example.net", false},
        {"https://relay.example", "https://relay.example.evil.net", false},
        {"", "", false},
        {"not a url", "not a url", false},
    };
    for (const Case& c : hosts) {
        EXPECT_EQ(OwnDevices::sameRelayHost(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.same)
            << c.a << " / " << c.b;
    }
}

} // namespace
