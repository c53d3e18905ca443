// End to end against the local relay: boot, registration, login, key publication, restarts, token
// loss, a relay that is down, an upgrade demand, deletion and identity replacement.
#include "crypto/pq_kat_test_seam.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "models/conversation.h"
#include "net/relay_event.h"
#include "state/account/account.h"
#include "state/call_glue.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/inbox.h"
#include "state/messaging/outbox.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"
#include "state/sessions/trust_center.h"
#include "state_fixture.h"

#include "core/codec.h"
#include "crypto/pq_kat.h"
#include "platform/device_name.h"

#include <QFileInfo>

using namespace statetest;

namespace {

// Runs real clients against a relay in the same process and checks both ends: the client's state,
// log and stored items, and the relay's accounts, joins and received requests. The fixture makes
// the clients and can stop or restart the relay between steps. Work that goes on in the background
// is awaited with spinUntil on a condition, up to kNetworkWaitMs, while spinFor gives something
// that must not happen the time to happen. Reconnect delays run on the client's own clock, so a
// test has to advance that clock before a lost channel comes back.
class RelayLifecycleTest : public RelayStateTest {
protected:
    // An absent account id becomes an empty string, so read it while the client still holds its
    // account: after deleteIdentity it no longer names the old one.
    std::string accountOf(const TestClient& c) const
    {
        return c.state->account().accountId().value_or(QString()).toStdString();
    }
    // Counts over the server's whole list of received requests, so a caller takes the number
    // before its step and checks the difference afterwards, as the connect test does with checks +
    // 1.
    int requestsTo(const std::string& method, const std::string& path) const
    {
        int n = 0;
        for (const Json& request : server->receivedRequests())
            n += request["method"] == method && request["path"] == path;
        return n;
    }
};

TEST_F(RelayLifecycleTest, FreshBootGeneratesRegistersJoinsAndPublishes)
{
    auto alice = client();
    auto bob = client();
    // Both clients take the same steps, so the second registers at a relay that already holds an
    // account.
    for (TestClient* c : {alice.get(), bob.get()}) {
        c->boot();
        EXPECT_TRUE(c->state->booted());
        EXPECT_EQ(c->state->relay().status(), RelayStatus::offline);
        awaitTask(c->state->generateIdentity());
        EXPECT_EQ(c->state->relay().status(), RelayStatus::registered)
            << c->state->relay().error().value_or("").toStdString();
        // An ASSERT, because the id is dereferenced further down.
        ASSERT_TRUE(c->state->account().accountId());
        EXPECT_EQ(c->state->account().shownAccountId(), c->state->account().accountId());
        EXPECT_EQ(c->state->account().mnemonicWords().size(), 12);
        ASSERT_TRUE(c->waitJoined()) << c->logText();
        // The prekey and the device list are not covered by the wait for the join, so each gets
        // its own; the relay-side checks below rely on both having arrived.
        ASSERT_TRUE(spinUntil([&] { return c->logged("crypto", "pq_published"); }, kNetworkWaitMs));
        ASSERT_TRUE(spinUntil([&] { return c->state->devices().myDevices().size() == 1; }, kNetworkWaitMs));
        EXPECT_TRUE(c->state->messageStore().isOpen());
        ASSERT_TRUE(c->state->devices().myDeviceId());
        EXPECT_EQ(c->state->devices().myDeviceId()->size(), 12);
    }
    EXPECT_NE(alice->state->account().accountId(), bob->state->account().accountId());
    relay::Account* a = account(alice->state->account().accountId());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->pqPrekey.is_null());
    ASSERT_EQ(a->devices.size(), 1u);
    EXPECT_EQ(QString::fromStdString(a->devices[0].id), *alice->state->devices().myDeviceId());
    EXPECT_EQ(QString::fromStdString(a->devices[0].label), devicename::thisDevice());
    EXPECT_TRUE(a->devices[0].primary);
    // One socket for one client: a second join under the same account would show here as 2.
    EXPECT_EQ(server->joinedCount(alice->state->account().accountId()->toStdString()), 1);
}

} // namespace

namespace {

TEST_F(RelayLifecycleTest, RestartReconnectsReopensTheStoreAndReseedsCounters)
{
    auto alice = joinedClient();
    AppState& s = *alice->state;
    const auto deviceId = s.devices().myDeviceId();
    // Rows written in the first run: a contact added by hand and a received message, both numbered
    // above what a fresh start would give.
    const qint64 incoming = s.outbox().wireCounter() + 500;
    Contact contact{
        QStringLiteral("c2500"), QStringLiteral("Ravi"), QStringLiteral("ravi"), false, std::nullopt, false};
    awaitTask(s.messageStore().upsertContact(contact, alice->clock.nowMs()));
    // The number inside the id is what the restarted client must read back. With a wire counter of
    // 7 the row is in507, and the next start has to go on at 508 so that no id is given out twice.
    Message message(QStringLiteral("in%1").arg(incoming), QStringLiteral("hi"), false, alice->clock.now());
    awaitTask(s.messageStore().insertMessage(QStringLiteral("c2500"), message));

    alice->restart();
    // Taken afresh, since s was bound to the state from before the restart; only this reference is
    // used from here on.
    AppState& again = *alice->state;
    EXPECT_TRUE(alice->logged("relay", "reconnect_on_launch"));
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    EXPECT_TRUE(again.messageStore().isOpen());
    EXPECT_FALSE(again.messageStore().wasReset());
    ASSERT_EQ(again.conversations().all().size(), 1);
    EXPECT_EQ(again.outbox().localCounter(), 2501); // the next contact cannot take c2500's id
    EXPECT_EQ(again.outbox().wireCounter(), incoming + 1);
    EXPECT_EQ(again.devices().myDeviceId(), deviceId);
    EXPECT_TRUE(spinUntil([&] { return server->joinedCount(accountOf(*alice)) == 1; }, kNetworkWaitMs));
    // The restarted client comes back under the same device id, so the relay must not gain a
    // second device record.
    EXPECT_EQ(account(again.account().accountId())->devices.size(), 1u);
}

TEST_F(RelayLifecycleTest, ARevokedTokenLogsInAgainWithTheSameAccount)
{
    auto alice = joinedClient();
    const auto accountId = alice->state->account().accountId();
    const auto oldToken = alice->stored(secure_keys::token);
    awaitTask(alice->state->shutdown());
    // Only the entries that map to Alice's account go. Her own store still has the old token, so
    // the next start presents one the relay no longer knows.
    std::erase_if(
        server->state().tokenHashes, [&](const auto& entry) { return entry.second == accountOf(*alice); });

    alice->restart();
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    EXPECT_TRUE(alice->logged("relay", "reauth_ok"));
    EXPECT_EQ(alice->state->account().accountId(), accountId);
    EXPECT_EQ(alice->state->relay().status(), RelayStatus::registered);
    // A new token with an unchanged account id shows that the client logged in again and did not
    // register a second time.
    EXPECT_NE(alice->stored(secure_keys::token), oldToken);
    EXPECT_EQ(alice->stored(secure_keys::accountId), accountId);
}

TEST_F(RelayLifecycleTest, AChallengeNonceOfTheWrongSizeFailsTheRelogin)
{
    auto alice = joinedClient();
    // One byte too short and one too long: an exact check for 32 refuses both, while a check for a
    // minimum or a maximum alone would let one through.
    for (const int size : {31, 33}) {
        awaitTask(alice->state->shutdown());
        // Without a known token the next start has to go through the login challenge, which is
        // where the rule below answers.
        server->state().tokenHashes.clear();
        // Despite its name the rule gives a success here: status 200 and a well-formed body in
        // which only the length of the nonce is wrong, so the client's own check has to catch it.
        relay::FailRule rule;
        rule.method = "POST";
        rule.path = "/api/login/challenge";
        rule.status = 200;
        rule.body = Json{{"account_id", accountOf(*alice)}, {"challenge", "c1"},
            {"nonce", codec::base64(QByteArray(size, 'n')).toStdString()}}
                        .dump();
        // Assigning the whole list replaces the rule of the previous pass, so the 31-byte answer
        // cannot be served again in the 33-byte pass.
        server->switches().failures = {rule};
        alice->restart();
        ASSERT_TRUE(
            spinUntil([&] { return alice->state->relay().status() == RelayStatus::error; }, kNetworkWaitMs))
            << alice->logText();
        EXPECT_EQ(alice->state->relay().error(),
            QStringLiteral("Relay re-auth failed: login challenge nonce must be 32 bytes"));
        EXPECT_FALSE(alice->state->relay().channel());
        // Kept in a local because the iterator found below points into it. The search takes the
        // first match, so the second pass finds 33 only if the log began afresh with the restart.
        const auto events = alice->state->eventLog().events();
        const auto bad = std::find_if(
            events.begin(), events.end(), [](const DiagEvent& e) { return e.action == "login_nonce_bad"; });
        ASSERT_NE(bad, events.end());
        EXPECT_EQ((*bad->data)["n"], size);
    }
}

TEST_F(RelayLifecycleTest, WithTheRelayDownTheClientStartsOfflineAndJoinsWhenItReturns)
{
    auto alice = joinedClient();
    // Read before the relay stops, because it must come back on the same port: the client keeps
    // trying the address it already has.
    const quint16 port = server->port();
    awaitTask(alice->state->shutdown());
    stopRelay();

    alice->restart();
    // The channel object exists even though nothing answers; it is what goes on retrying. Waiting
    // for a join here would never end well, as the relay is down.
    ASSERT_TRUE(spinUntil([&] { return alice->state->relay().channel() != nullptr; }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_TRUE(alice->logged("relay", "token_check_skipped_offline"));
    EXPECT_FALSE(alice->state->relay().joined());
    // This status speaks of the account and not of the connection, so it stays registered while
    // joined() is false.
    EXPECT_EQ(alice->state->relay().status(), RelayStatus::registered);

    startRelay(port);
    // The channel's back-off runs on the client's clock.
    ASSERT_TRUE(alice->advanceUntil([&] { return alice->state->relay().joined(); })) << alice->logText();
    EXPECT_TRUE(alice->logged("relay", "channel_reconnecting"));
}

TEST_F(RelayLifecycleTest, AnUpgradeDemandStopsTheChannelForGood)
{
    // Set before the client exists, so that its very first join meets the demand.
    server->switches().join = relay::RelaySwitches::JoinMode::UpgradeRequired;
    auto alice = client();
    alice->boot();
    awaitTask(alice->state->generateIdentity());
    ASSERT_TRUE(spinUntil([&] { return alice->state->updateRequired(); }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_FALSE(alice->state->relay().joined());
    // The channel is stopped but not removed, so code that tests only for a null channel would
    // still take it for usable.
    ASSERT_TRUE(alice->state->relay().channel());
    EXPECT_TRUE(alice->state->relay().channel()->stopped());
    const auto events = alice->state->eventLog().events();
    const auto upgrade = std::find_if(
        events.begin(), events.end(), [](const DiagEvent& e) { return e.action == "upgrade_required"; });
    ASSERT_NE(upgrade, events.end());
    EXPECT_EQ((*upgrade->data)["build"], 153);
    // The relay would accept a join again, and a minute passes on the client's clock. A retry
    // still pending would now get through, so staying out shows that the stop is final.
    server->switches().join = relay::RelaySwitches::JoinMode::Normal;
    alice->clock.advance(60'000);
    spinFor(100);
    EXPECT_TRUE(alice->state->updateRequired());
    EXPECT_FALSE(alice->state->relay().joined());
}

TEST_F(RelayLifecycleTest, DeletingTheIdentityLeavesOnlyTheRelayUrl)
{
    auto alice = client();
    // Account values from an earlier run, each loaded at start.
    const std::pair<const char*, const char*> stored[] = {{secure_keys::verified, R"(["v1"])"},
        {secure_keys::blocked, R"(["b1"])"}, {secure_keys::blockFlags, R"({"b2":2})"},
        {secure_keys::muted, R"(["c1"])"}, {secure_keys::archived, R"(["a1"])"},
        {secure_keys::protectedByMe, R"(["p1"])"}, {secure_keys::protectedByPeer, R"(["p2"])"},
        {secure_keys::renamedContacts, R"(["c1"])"}, {secure_keys::peerIdKeys, R"({"a1":"k"})"},
        {secure_keys::peerSigningKeys, R"({"a1":"k"})"}, {secure_keys::peerHandles, R"({"a1":"asha"})"},
        {secure_keys::peerDevices, R"({"a1":[{"id":"d"}]})"},
        {secure_keys::contactRingtones, R"({"a1":"chime"})"}, {secure_keys::disappearing, R"({"c1":60})"},
        {secure_keys::eulaAccepted, "1"}};
    // Written straight into the stored items before boot, since boot is when they are loaded.
    for (const auto& [key, value] : stored)
        alice->items->insert(QString::fromLatin1(key), QString::fromUtf8(value));
    alice->boot();
    awaitTask(alice->state->generateIdentity());
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    // Deletion is expected to revoke this device at the relay. Without the wait the device might
    // not be there yet, and the count of 0 below would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return alice->state->devices().deviceRegistered(); }, kNetworkWaitMs));
    AppState& s = *alice->state;
    // Two samples that the stored values were really loaded; otherwise the checks for empty
    // collections after the deletion would pass without testing anything.
    EXPECT_FALSE(s.trust().verifiedContacts().isEmpty());
    EXPECT_EQ(s.conversations().disappearingTimers().value("c1"), 60);
    const QString relayUrl = s.relay().url();
    // Copied now because the deletion clears it, and the relay's record is looked up by it
    // afterwards.
    const auto accountId = s.account().accountId();

    awaitTask(s.deleteIdentity());
    EXPECT_EQ(alice->items->keys(), QStringList{QString::fromLatin1(secure_keys::relayUrl)});
    EXPECT_EQ(alice->stored(secure_keys::relayUrl), relayUrl);
    EXPECT_TRUE(alice->logged("lifecycle", "identity_wiped"));
    EXPECT_EQ(account(accountId)->devices.size(), 0u); // this device was revoked first
    EXPECT_FALSE(s.relay().channel());
    EXPECT_FALSE(s.relay().joined());
    EXPECT_FALSE(s.messageStore().isOpen());
    EXPECT_FALSE(s.account().localIdentity() || s.account().identity() || s.account().accountId()
        || s.account().shownAccountId() || s.account().handle() || s.devices().myDeviceId());
    EXPECT_TRUE(s.account().mnemonicWords().isEmpty());
    EXPECT_FALSE(s.account().onboarded());
    EXPECT_FALSE(s.relay().connectedMode());
    EXPECT_EQ(s.relay().status(), RelayStatus::offline);
    // The counters go back to their starting values, 1000 and 0, and do not carry on from the
    // deleted account.
    EXPECT_EQ(s.outbox().localCounter(), 1000);
    EXPECT_EQ(s.outbox().wireCounter(), 0);
    EXPECT_TRUE(
        s.conversations().all().isEmpty() && s.calls().callLog().isEmpty() && s.stories().items().isEmpty());
    EXPECT_TRUE(s.trust().verifiedContacts().isEmpty() && s.trust().blockedContacts().isEmpty()
        && s.trust().blockFlags().isEmpty() && s.conversations().mutedChats().isEmpty()
        && s.conversations().archivedChats().isEmpty() && s.trust().protectedByMe().isEmpty()
        && s.trust().protectedByPeer().isEmpty() && s.conversations().nicknamedContacts().isEmpty());
    EXPECT_TRUE(s.peers().idKeys().isEmpty() && s.peers().signingKeys().isEmpty()
        && s.peers().handles().isEmpty() && s.peers().devices().isEmpty()
        && s.calls().contactRingtones().isEmpty() && s.conversations().disappearingTimers().isEmpty());
    EXPECT_TRUE(s.devices().myDevices().isEmpty() && s.sessions().current().isEmpty()
        && s.inbox().seenRelayIds().isEmpty());
    EXPECT_FALSE(s.relay().pqPublished());
    EXPECT_TRUE(s.account().eulaAccepted()); // kept in memory, as the terms screen expects
    // Holds for a folder that is empty and for one that is gone.
    EXPECT_TRUE(QDir(*s.storage().root() + QStringLiteral("/media")).isEmpty());

    // With the connection off, a new identity stays on this device until the user connects.
    awaitTask(s.generateIdentity());
    EXPECT_TRUE(s.account().localIdentity());
    EXPECT_EQ(s.relay().status(), RelayStatus::offline);
    EXPECT_FALSE(s.relay().channel());
}

TEST_F(RelayLifecycleTest, RestoringAnotherIdentityAfterGeneratingReplacesChannelAndDatabase)
{
    // Bob's identity exists at the relay; Alice's device first makes its own, then restores Bob's.
    auto bob = joinedClient();
    // The phrase and the account id are copied out before Bob's state is destroyed below.
    const QString bobPhrase = bob->state->account().mnemonicWords().join(' ');
    const auto bobAccount = bob->state->account().accountId();
    awaitTask(bob->state->shutdown());
    bob->state.reset();

    auto alice = joinedClient();
    AppState& s = *alice->state;
    const std::string firstAccount = accountOf(*alice);
    Contact first{QStringLiteral("c1001"), QStringLiteral("First"), QStringLiteral("first"), false,
        std::nullopt, false};
    // Stored under the first identity, so it must have disappeared once Bob's identity takes over.
    awaitTask(s.messageStore().upsertContact(first, 1));

    // The call returns an optional error, so an empty one means that the restore succeeded.
    EXPECT_EQ(awaitTask(s.restoreFromPhrase(bobPhrase)), std::nullopt) << alice->logText();
    EXPECT_TRUE(alice->logged("lifecycle", "identity_replaced"));
    EXPECT_EQ(s.account().accountId(), bobAccount);
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    EXPECT_EQ(s.relay().channel()->accountId, *bobAccount);
    // The relay may notice the closing of the old socket a little later, so this is polled and not
    // checked once.
    EXPECT_TRUE(spinUntil([&] { return server->joinedCount(firstAccount) == 0; }, kNetworkWaitMs));
    EXPECT_TRUE(s.conversations().all().isEmpty());
    EXPECT_TRUE(s.messageStore().isOpen());
    Contact second{QStringLiteral("c1002"), QStringLiteral("Second"), QStringLiteral("second"), false,
        std::nullopt, false};
    // Written after the replacement, so the restart below can tell the two databases apart: c1002
    // alone must come back, without c1001.
    awaitTask(s.messageStore().upsertContact(second, 2));

    // At the next start the database opens with the restored identity's key: nothing is set aside.
    alice->restart();
    EXPECT_FALSE(alice->state->messageStore().wasReset());
    ASSERT_EQ(alice->state->conversations().all().size(), 1);
    EXPECT_EQ(alice->state->conversations().all()[0].contact.id, QStringLiteral("c1002"));
    EXPECT_EQ(alice->state->account().accountId(), bobAccount);
}

TEST_F(RelayLifecycleTest, TwoConnectCallsMakeOneTokenCheckAndOneChannel)
{
    auto alice = joinedClient();
    AppState& s = *alice->state;
    // Starts from no channel, and the wait below lets the relay drop the old socket, so the join
    // counted at the end can only be the new one.
    awaitTask(s.relay().setConnectedMode(false));
    EXPECT_FALSE(s.relay().channel());
    EXPECT_EQ(s.relay().status(), RelayStatus::offline);
    ASSERT_TRUE(spinUntil([&] { return server->joinedCount(accountOf(*alice)) == 0; }, kNetworkWaitMs));

    const int checks = requestsTo("GET", "/api/me");
    auto first = s.relay().setConnectedMode(true); // waits for the relay's answer to the token check
    // A QCoro task starts running when it is called, so the attempt is already under way here,
    // although nothing has awaited it yet.
    ASSERT_TRUE(s.relay().connecting());
    awaitTask(s.relay().connectChannel()); // returns at once: an attempt is running
    awaitTask(std::move(first));
    ASSERT_TRUE(alice->waitJoined());
    // Exactly one more than the baseline: a second attempt running beside the first would have
    // made it checks + 2.
    EXPECT_EQ(requestsTo("GET", "/api/me"), checks + 1);
    EXPECT_TRUE(spinUntil([&] { return server->joinedCount(accountOf(*alice)) == 1; }, kNetworkWaitMs));
}

TEST_F(RelayLifecycleTest, SwitchingOffOrDeletingDuringAConnectLeavesNoChannel)
{
    // Each pass has a client of its own, because the deleting pass leaves its client without an
    // account.
    for (const bool deleting : {false, true}) {
        auto alice = joinedClient();
        AppState& s = *alice->state;
        const std::string accountId = accountOf(*alice);
        awaitTask(s.relay().setConnectedMode(false));
        // Held without awaiting it, so the attempt is still open when the switch-off or the
        // deletion runs.
        auto connecting = s.relay().setConnectedMode(true);
        ASSERT_TRUE(s.relay().connecting());
        if (deleting)
            awaitTask(s.deleteIdentity());
        else
            awaitTask(s.relay().setConnectedMode(false));
        // Lets the interrupted attempt run to its end. When it resumes it must see that the
        // connection is no longer wanted, or it would open a channel after the switch-off.
        awaitTask(std::move(connecting));
        ASSERT_TRUE(spinUntil([&] { return !s.relay().connecting(); }, kNetworkWaitMs));
        // Time for a late join to reach the relay before both sides are checked.
        spinFor(200);
        EXPECT_FALSE(s.relay().channel()) << (deleting ? "delete" : "switch off");
        EXPECT_EQ(server->joinedCount(accountId), 0) << (deleting ? "delete" : "switch off");
    }
}

TEST_F(RelayLifecycleTest, MessagesStayAtTheRelayUntilTheyAreStored)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    bool delivered = false;
    // Connected before Bob sends, since a signal emitted earlier would be missed. The flag stays
    // set whatever events follow.
    QObject::connect(&alice->state->relay().channel()->events(), &RelayEventStream::event,
        [&](const RelayEvent& e) { delivered = delivered || e.type == RelayEventType::message; });
    // Drops the frames of the joins, so the search for an acknowledgement covers only what follows
    // the message.
    server->clearReceivedFrames();
    bob->state->relay().channel()->sendMessage(
        *alice->state->account().accountId(), QStringLiteral("sealed envelope"));
    ASSERT_TRUE(spinUntil([&] { return delivered; }, kNetworkWaitMs));
    spinFor(200);
    // Receiving comes later: until a message is stored, it is not acknowledged.
    const std::string device = alice->state->devices().myDeviceId()->toStdString();
    // The queue is counted per device, so this is the copy waiting for Alice's one device.
    EXPECT_EQ(server->queuedCount(accountOf(*alice), device), 1u);
    for (const Json& text : server->receivedFrames(accountOf(*alice)))
        EXPECT_EQ(text.get<std::string>().find("message:ack"), std::string::npos);
}

TEST_F(RelayLifecycleTest, PrekeyIsPublishedOncePerRunAndFrontendsEverySixHours)
{
    // Set before the client starts, so that its first fetch already finds an entry to store.
    server->config().frontends = {{"edge.relay.test", {"192.0.2.10", "192.0.2.11"}}};
    auto alice = joinedClient();
    ASSERT_TRUE(spinUntil([&] { return alice->logged("relay", "frontends_ok"); }, kNetworkWaitMs));
    ASSERT_TRUE(spinUntil([&] { return alice->logged("crypto", "pq_published"); }, kNetworkWaitMs));
    EXPECT_EQ(alice->stored(secure_keys::frontends),
        QStringLiteral(R"({"edge.relay.test":["192.0.2.10","192.0.2.11"]})"));
    const auto rejoin = [&](qint64 wallMs) {
        alice->clock.setWallMs(wallMs);
        // Counted before the sockets are closed; a count taken afterwards could already include
        // the new join, and the wait would then ask for one more.
        const int joins = alice->loggedCount("relay", "channel_joined");
        server->closeSockets(accountOf(*alice), true);
        ASSERT_TRUE(alice->advanceUntil([&] {
            return alice->loggedCount("relay", "channel_joined") > joins;
        })) << alice->logText();
        // A refresh that should not happen gets time to show in the log before the caller counts.
        spinFor(300);
    };
    const qint64 start = alice->clock.nowMs();
    // The minute to spare leaves room for clock time added by advanceUntil while the channel backs
    // off, so the join still falls inside the interval.
    rejoin(start + RelayLink::kFrontendsRefreshMs - 60'000); // 5 h 59 min later
    EXPECT_EQ(alice->loggedCount("relay", "frontends_ok"), 1);
    // Only 61 seconds after the previous rejoin time, yet a fetch is due: the interval counts from
    // the last fetch, and a join that skipped it does not start it again.
    rejoin(start + RelayLink::kFrontendsRefreshMs + 1000);
    ASSERT_TRUE(spinUntil([&] { return alice->loggedCount("relay", "frontends_ok") == 2; }, kNetworkWaitMs));
    // The run has had at least three joins by now, so publishing on every join would give 3 or
    // more.
    EXPECT_EQ(alice->loggedCount("crypto", "pq_published"), 1);
}

TEST_F(RelayLifecycleTest, AFailedSelfTestPublishesNoPostQuantumKey)
{
    // Set before the client starts, so that the failure is in place by the time the client would
    // publish its prekey.
    PqKatTestSeam::setResult({false, QStringLiteral("kat_fail"), QStringLiteral("vector 3")});
    auto alice = joinedClient();
    ASSERT_TRUE(spinUntil([&] { return alice->logged("crypto", "pq_kat_fail"); }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_FALSE(alice->logged("crypto", "pq_published"));
    // The client has joined all the same: the failed self-test holds back this key alone, and the
    // relay's record stays null.
    EXPECT_TRUE(account(alice->state->account().accountId())->pqPrekey.is_null());
    // The forced result does not belong to this client, so it is cleared for tests that run later
    // in the same process.
    PqKatTestSeam::reset();
}

} // namespace
