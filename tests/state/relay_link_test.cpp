// The relay link alone, over an in-memory secure store, a virtual clock, idle lower parts and events
// that record what they are handed: data events held while the database is closed and released in order once
// it is open, the bound on what is held, disposal dropping them, and the stored relay URL policy as a table.
#include "state/relay_link.h"

#include "idle_parts.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/flights.h"

#include "core/clock.h"
#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace {

using Text = RelayLink::Text;

QString idOf(const Json& data)
{
    const auto id = data.find("id");
    return id != data.end() && id->is_string() ? QString::fromStdString(id->get<std::string>()) : QString();
}

// Records the events the link hands on; what a connection asks of later parts does nothing here.
class RecordedEvents final : public RelayLink::Events, public RelayLink::Upward {
public:
    void notify() override { ++notices; }
    void channelGone() override { ++channelsGone; }
    void updateReadPause() override { ++pauseChecks; }
    void message(Json data) override { taken.append(QStringLiteral("message ") + idOf(data)); }
    void typing(const Json& data) override { taken.append(QStringLiteral("typing ") + idOf(data)); }
    void receipt(const Json& data) override { taken.append(QStringLiteral("receipt ") + idOf(data)); }
    void presence(const Json& data) override { taken.append(QStringLiteral("presence ") + idOf(data)); }
    QCoro::Task<void> registerWithRelay() override { co_return; }
    QCoro::Task<void> endCalls() override { co_return; }
    void flushOutbox() override { }
    void resyncProfile() override { }
    void clearRepairThrottles() override { }
    void upgradeRequired() override { }
    void deviceRemoved() override { }

    QStringList taken;
    int notices = 0;
    int channelsGone = 0;
    int pauseChecks = 0;
};

class RelayLinkTest : public testing::Test {
protected:
    RelayLinkTest()
    {
        link = std::make_unique<RelayLink>(
            RelayLink::Parts{core, lower.store, lower.changes, lower.parts.account, lower.devices,
                lower.parts.peers, flights, lower.parts.trust},
            QStringLiteral("https://relay.default.example"), std::nullopt, events, events);
    }
    ~RelayLinkTest() override { awaitTask(core.waitIdle()); }

    static RelayEvent message(const char* id) { return RelayEvent::message(Json{{"id", id}, {"from", "p"}}); }

    FakeClock clock;
    EventLog log{&clock};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    // The parts the link leans on, idle: these cases never connect.
    IdleDeviceParts lower{core};
    Flights flights;
    RecordedEvents events;
    std::unique_ptr<RelayLink> link;
    QStringList& taken = events.taken;
    int& notices = events.notices;
    int& channelsGone = events.channelsGone;
    int& pauseChecks = events.pauseChecks;
};

TEST_F(RelayLinkTest, DataEventsWaitForTheDatabaseAndGoOutInTheOrderTheyCame)
{
    link->takeEvent(message("m1"));
    link->takeEvent(RelayEvent::typing(Json{{"id", "t1"}}));
    // A lifecycle event is not held: the connection's state changes at once.
    link->takeEvent(RelayEvent::closed());
    link->takeEvent(RelayEvent::receipt(Json{{"id", "r1"}}));
    link->takeEvent(RelayEvent::presence(Json{{"id", "p1"}}));
    link->takeEvent(message("m2"));
    EXPECT_EQ(link->heldEvents(), 5);
    EXPECT_TRUE(taken.isEmpty());
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(pauseChecks, 5); // each held event may pause reading

    core.setStoreReady(true);
    link->releaseHeldEvents();
    EXPECT_EQ(taken, (QStringList{"message m1", "typing t1", "receipt r1", "presence p1", "message m2"}));
    EXPECT_EQ(link->heldEvents(), 0);
    EXPECT_EQ(pauseChecks, 6);

    // Once open, events go straight to their handlers.
    link->takeEvent(message("m3"));
    EXPECT_EQ(taken.last(), "message m3");
    EXPECT_EQ(link->heldEvents(), 0);
}

TEST_F(RelayLinkTest, HeldEventsStopAtTheBoundAndADisposedChannelDropsThem)
{
    // Beyond the bound they are dropped unacknowledged: the relay delivers them again after a join.
    for (int i = 0; i < RelayLink::kMaxHeldRelayEvents + 3; ++i)
        link->takeEvent(RelayEvent::message(Json{{"id", std::to_string(i)}}));
    EXPECT_EQ(link->heldEvents(), RelayLink::kMaxHeldRelayEvents);

    core.setStoreReady(true);
    link->releaseHeldEvents();
    ASSERT_EQ(taken.size(), RelayLink::kMaxHeldRelayEvents);
    EXPECT_EQ(taken.first(), "message 0");
    EXPECT_EQ(taken.last(), QStringLiteral("message %1").arg(RelayLink::kMaxHeldRelayEvents - 1));

    // Held events belong to the channel they came on: disposing it forgets them.
    taken.clear();
    core.setStoreReady(false);
    link->takeEvent(message("late"));
    link->disposeChannel();
    EXPECT_EQ(link->heldEvents(), 0);
    EXPECT_EQ(channelsGone, 1);
    EXPECT_FALSE(link->joined());
    core.setStoreReady(true);
    link->releaseHeldEvents();
    EXPECT_TRUE(taken.isEmpty());
}

TEST(RelayUrlPolicy, LocalAndRetiredRelaysFallBackToTheDefault)
{
    const QString fallback = QStringLiteral("https://relay.default.example");
    const auto t = [](const char* value) { return Text(QString::fromUtf8(value)); };
    struct Case {
        Text stored;
        QString expected;
    };
    const Case cases[] = {
        {std::nullopt, fallback},
        {t("   "), fallback},
        {t("http://LocalHost:4000"), fallback},
        {t("http://127.0.0.1:47474/"), fallback},
        {t("http://10.0.2.2:4000"), fallback},
        {t("https://abc123.NGROK.io"), fallback},
        {t("https://quiet-sun.trycloudflare.com"), fallback},
        {t("https://relay-v1.quorvel.app"), fallback},
        {t("  https://Relay.Example.org:8443/Base  "), QStringLiteral("https://Relay.Example.org:8443/Base")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelayLink::effectiveRelayUrl(c.stored, fallback), c.expected)
            << c.stored.value_or("<absent>").toStdString();
}

} // namespace
