// Calls end to end through the local relay on the in-memory call stack: the signalling travels sealed
// like any control. A voice call rings, is answered past the lock screen and ends on both sides with a
// log entry each; a busy callee and a blocked caller; a decline and an unanswered call (missed only
// in the background); a callee with two devices; a group call of three.
#include "calls_fixture.h"
#include "models/conversation.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/message_notifier.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"

#include "models/group.h"
#include "push/push_service.h"

using namespace statetest;

// Fixture for calls that run between whole clients. The tests start a call on one side and then
// pump all clients taking part until the phases they expect are reached, since both ends need
// their loops and clocks served for the signalling to get through.
class CallsRelayTest : public CallsTest {
protected:
    CallsRelayTest() { waitForDeviceList = true; }

    // Both sides know each other as contacts.
    void befriend(TestClient& x, TestClient& y)
    {
        contact(x, y);
        contact(y, x);
    }
    // Calls an account, not a device, so every device of the callee that the caller knows of can
    // ring. Awaiting this does not mean that the other side has the offer yet; the tests wait for
    // its phase.
    void call(TestClient& from, const TestClient& to, bool video = false)
    {
        awaitTask(from.state->calls().engine().startCall(accountOf(to), video));
    }
};

TEST_F(CallsRelayTest, VoiceCallRingsIsAnsweredPastTheLockScreenAndEndsOnBothSides)
{
    // Declared before the clients, so it is destroyed after them and is still there while they
    // shut down.
    LockScreenStandIn lock;
    auto alice = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    befriend(*alice, *bob);

    call(*alice, *bob);
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] { return phaseOf(*bob) == CallPhase::incoming; }))
        << bob->logText();
    EXPECT_EQ(phaseOf(*alice), CallPhase::outgoing);
    EXPECT_TRUE(alice->state->calls().ringProbeRunning());
    EXPECT_TRUE(bob->state->calls().ringProbeRunning());
    // The signalling asked the relay to wake the callee for a call.
    const std::vector<Json> sent = sentPayloads(*alice, *bob);
    EXPECT_TRUE(
        std::any_of(sent.begin(), sent.end(), [](const Json& p) { return p.value("wake", "") == "call"; }));
    // Bob is in the background: the call shows as a notification titled with the contact.
    ASSERT_TRUE(
        spinUntil([&] { return shownWithId(*bob, PushService::kIncomingCallId) == 1; }, kNetworkWaitMs));
    EXPECT_EQ(lastShown(*bob, PushService::kIncomingCallId)->title,
        bob->state->conversations().contactDisplay(conversationWith(*bob, a)->contact));
    EXPECT_TRUE(spinUntil([&] { return lock.showWhenLocked; }, kNetworkWaitMs));

    // Locked, and the user does not unlock: the call keeps ringing.
    lock.locked = true;
    lock.dismissUnlocks = false;
    awaitTask(bob->state->calls().acceptIncoming());
    EXPECT_EQ(phaseOf(*bob), CallPhase::incoming);
    EXPECT_TRUE(bob->logged(QStringLiteral("call"), QStringLiteral("accept_unlock_prompt")));
    lock.dismissUnlocks = true;
    awaitTask(bob->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()},
        [&] { return phaseOf(*alice) == CallPhase::active && phaseOf(*bob) == CallPhase::active; }))
        << alice->logText() << bob->logText();
    // The ring probe runs on both sides while the call rings and has to stop on both once it is
    // answered.
    EXPECT_FALSE(alice->state->calls().ringProbeRunning());
    EXPECT_FALSE(bob->state->calls().ringProbeRunning());
    EXPECT_TRUE(bob->notifications->cancels.contains(PushService::kIncomingCallId));
    // The peer connections were given the relay's TURN server after the two STUN entries.
    EXPECT_TRUE(alice->state->calls().turnEntry().has_value());
    EXPECT_TRUE(alice->logged(QStringLiteral("call"), QStringLiteral("turn_creds_ok")));

    // Only Alice's clock moves, so her entry lasts 5 seconds. Bob's duration is not compared,
    // because no such time has passed on his clock.
    alice->clock.advance(5000);
    alice->state->calls().engine().hangUp();
    // The side that hangs up is idle at once, with no pumping in between; the other side has to
    // wait for the message.
    EXPECT_EQ(phaseOf(*alice), CallPhase::idle);
    ASSERT_TRUE(pumpUntil({alice.get(), bob.get()}, [&] { return phaseOf(*bob) == CallPhase::idle; }))
        << bob->logText();
    // Both logs have to settle before the entries are copied, because the id in Bob's copy is
    // compared with the stored row after his restart.
    ASSERT_TRUE(spinUntil([&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }, kNetworkWaitMs));
    const CallLogEntry out = alice->state->calls().callLog().first();
    const CallLogEntry in = bob->state->calls().callLog().first();
    EXPECT_FALSE(out.incoming);
    EXPECT_TRUE(in.incoming);
    EXPECT_EQ(out.peer, accountOf(*bob));
    EXPECT_EQ(in.peer, a);
    for (const CallLogEntry& entry : {out, in}) {
        EXPECT_TRUE(entry.connected);
        EXPECT_EQ(entry.reason, QStringLiteral("hangup"));
        EXPECT_FALSE(entry.video);
    }
    EXPECT_EQ(out.duration, 5);
    EXPECT_EQ(shownWithId(*bob, PushService::kMissedCallId), 0);
    EXPECT_TRUE(spinUntil([&] { return !lock.showWhenLocked; }, kNetworkWaitMs));

    // An equal id after the restart shows that the entry was read back from the database as the
    // same row and not recorded a second time.
    bob->restart();
    ASSERT_EQ(bob->state->calls().callLog().size(), 1);
    EXPECT_EQ(bob->state->calls().callLog().first().id, in.id);
}

TEST_F(CallsRelayTest, BusyCalleeAndBlockedCallerAreAnsweredBusy)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString c = accountOf(*carol);
    befriend(*alice, *bob);
    befriend(*carol, *bob);
    const auto all = {alice.get(), bob.get(), carol.get()};

    call(*alice, *bob);
    ASSERT_TRUE(pumpUntil(all, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    awaitTask(bob->state->calls().acceptIncoming());
    // The second call only meets a busy callee if the first has really been answered, so this has
    // to hold before Carol calls.
    ASSERT_TRUE(pumpUntil(all, [&] { return phaseOf(*alice) == CallPhase::active; })) << alice->logText();

    call(*carol, *bob);
    ASSERT_TRUE(pumpUntil(all, [&] { return !carol->state->calls().callLog().isEmpty(); }))
        << carol->logText();
    EXPECT_EQ(carol->state->calls().callLog().first().reason, QStringLiteral("busy"));
    EXPECT_TRUE(bob->logged(QStringLiteral("call"), QStringLiteral("busy_reply")));
    // Answering Carol must not touch the running call: Bob stays active and his session still
    // belongs to Alice.
    EXPECT_EQ(phaseOf(*bob), CallPhase::active);
    EXPECT_EQ(bob->state->calls().engine().session->peer, accountOf(*alice));
    alice->state->calls().engine().hangUp();
    // Carol is waited for too. Her refused call takes a while to go back to idle, and she has to
    // be there before she can call again.
    ASSERT_TRUE(pumpUntil(
        all, [&] { return phaseOf(*bob) == CallPhase::idle && phaseOf(*carol) == CallPhase::idle; }));

    // Voice calls from Carol are blocked: the state answers busy and Bob never rings.
    bob->state->trust().setBlockFlag(c, TrustCenter::kBlockAudio, true);
    call(*carol, *bob);
    ASSERT_TRUE(pumpUntil(all, [&] { return carol->state->calls().callLog().size() == 2; }))
        << carol->logText();
    EXPECT_EQ(carol->state->calls().callLog().first().reason, QStringLiteral("busy"));
    EXPECT_TRUE(bob->logged(QStringLiteral("trust"), QStringLiteral("call_block_busy")));
    // The one ring is Alice's. Neither of Carol's calls rang, the first because Bob was busy and
    // the second because she is blocked, and neither is in his log.
    EXPECT_EQ(bob->loggedCount(QStringLiteral("call"), QStringLiteral("ring_in")), 1);
    EXPECT_EQ(bob->state->calls().callLog().size(), 1);
}

TEST_F(CallsRelayTest, CallFromAStrangerDoesNotRingButTellsTheCallerAndIsLogged)
{
    auto alice = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    contact(*alice, *bob); // Alice knows Bob; Bob never wrote to or added Alice
    const auto both = {alice.get(), bob.get()};

    call(*alice, *bob);
    // Waits for ended rather than idle, so that the end reason is read while the engine still
    // shows the finished call.
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*alice) == CallPhase::ended; })) << alice->logText();
    EXPECT_EQ(alice->state->calls().engine().endReason, CallEndReason::unreachable);
    ASSERT_TRUE(pumpUntil(both, [&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }))
        << bob->logText();
    EXPECT_EQ(alice->state->calls().callLog().first().reason, QStringLiteral("unreachable"));
    const CallLogEntry missed = bob->state->calls().callLog().first();
    EXPECT_EQ(missed.peer, a);
    EXPECT_TRUE(missed.incoming);
    EXPECT_FALSE(missed.connected);
    // Nothing rang and no conversation was made.
    EXPECT_EQ(bob->loggedCount(QStringLiteral("call"), QStringLiteral("ring_in")), 0);
    EXPECT_EQ(shownWithId(*bob, PushService::kIncomingCallId), 0);
    EXPECT_EQ(phaseOf(*bob), CallPhase::idle);
    // A missed entry alone must not create a conversation, or an unknown caller could put itself
    // into Bob's chat list.
    EXPECT_FALSE(conversationWith(*bob, a));
    // The entry is stored, not only listed.
    EXPECT_TRUE(awaitTask(bob->state->calls().loadLog(bob->state->core().storeGeneration())));
    ASSERT_EQ(bob->state->calls().callLog().size(), 1);
    EXPECT_EQ(bob->state->calls().callLog().first().peer, a);
}

TEST_F(CallsRelayTest, AnsweredCallThatFailsIsLoggedAsFailedOnBothSides)
{
    auto alice = joinedClient();
    // Put together by hand because the backend without a microphone has to be in place before
    // make() builds the state. The steps after it bring Bob to where the other clients start:
    // booted, with an identity, joined and with his device registered.
    auto bob = client();
    auto bobStack = std::make_shared<FakeRtcBackend>(&bob->clock);
    bobStack->noMicrophone = true;
    bob->rtcBackend = bobStack;
    bob->make();
    bob->boot();
    awaitTask(bob->state->generateIdentity());
    ASSERT_TRUE(bob->waitJoined()) << bob->logText();
    // A caller needs Bob's device list to reach him, so the test waits for the registration to be
    // logged before it makes the contacts.
    ASSERT_TRUE(
        spinUntil([&] { return bob->logged(QStringLiteral("device"), QStringLiteral("devices_reg")); },
            kNetworkWaitMs));
    befriend(*alice, *bob);
    const auto both = {alice.get(), bob.get()};

    call(*alice, *bob);
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    // Accepting is where the microphone is needed, so the call rings normally and fails only now,
    // on Bob's side.
    awaitTask(bob->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil(both, [&] { return logSettled(*alice, 1) && logSettled(*bob, 1); }))
        << alice->logText() << bob->logText();
    const CallLogEntry callee = bob->state->calls().callLog().first();
    EXPECT_EQ(callee.reason, QStringLiteral("failed"));
    EXPECT_EQ(callee.failure, QStringLiteral("no microphone"));
    const CallLogEntry caller = alice->state->calls().callLog().first();
    EXPECT_EQ(caller.reason, QStringLiteral("failed"));
    EXPECT_FALSE(caller.failure); // the device that failed says why; the other only that it failed
    // The reason survives a restart of the log.
    EXPECT_TRUE(awaitTask(bob->state->calls().loadLog(bob->state->core().storeGeneration())));
    EXPECT_EQ(bob->state->calls().callLog().first().failure, QStringLiteral("no microphone"));
}

TEST_F(CallsRelayTest, DeclinedCallIsNotMissedAndAnUnansweredOneIsOnlyInTheBackground)
{
    auto alice = patientClient();
    auto bob = joinedClient(/*hooks=*/true);
    befriend(*alice, *bob);
    const auto both = {alice.get(), bob.get()};

    // Declined from the notification.
    call(*alice, *bob);
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    // Takes the path of the notification's button instead of calling the engine's reject()
    // directly.
    bob->state->calls().handleCallAction(QStringLiteral("decline"));
    ASSERT_TRUE(pumpUntil(both, [&] { return alice->state->calls().callLog().size() == 1; }))
        << alice->logText();
    EXPECT_EQ(alice->state->calls().callLog().first().reason, QStringLiteral("declined"));
    EXPECT_EQ(bob->state->calls().callLog().first().reason, QStringLiteral("declined"));
    EXPECT_TRUE(bob->logged(QStringLiteral("call"), QStringLiteral("notif_decline")));

    // Unanswered for 45 s while Bob is in the background: missed.
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*alice) == CallPhase::idle && phaseOf(*bob) == CallPhase::idle; }));
    call(*alice, *bob, /*video=*/true);
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    // Only Alice's clock is driven forward. Her side gives up after the ringing time, and Bob
    // learns of it from her message, so he logs noAnswer without a timeout of his own being
    // reached.
    ASSERT_TRUE(alice->advanceUntil([&] { return phaseOf(*alice) != CallPhase::outgoing; }));
    ASSERT_TRUE(pumpUntil(both, [&] { return bob->state->calls().callLog().size() == 2; })) << bob->logText();
    EXPECT_EQ(alice->state->calls().callLog().first().reason, QStringLiteral("noAnswer"));
    EXPECT_EQ(bob->state->calls().callLog().first().reason, QStringLiteral("noAnswer"));
    ASSERT_TRUE(
        spinUntil([&] { return shownWithId(*bob, PushService::kMissedCallId) == 1; }, kNetworkWaitMs));
    EXPECT_EQ(lastShown(*bob, PushService::kMissedCallId)->body, QStringLiteral("Missed video call"));
    EXPECT_EQ(lastShown(*bob, PushService::kMissedCallId)->title,
        bob->state->conversations().contactDisplay(conversationWith(*bob, accountOf(*alice))->contact));

    // The same in the foreground: neither the incoming nor the missed-call notification.
    ASSERT_TRUE(pumpUntil(
        both, [&] { return phaseOf(*alice) == CallPhase::idle && phaseOf(*bob) == CallPhase::idle; }));
    bob->state->notifier().setAppInFront(true);
    // The two earlier calls have already shown this notification, so the count is taken here and
    // must not grow.
    const int incoming = shownWithId(*bob, PushService::kIncomingCallId);
    call(*alice, *bob);
    ASSERT_TRUE(pumpUntil(both, [&] { return phaseOf(*bob) == CallPhase::incoming; })) << bob->logText();
    ASSERT_TRUE(alice->advanceUntil([&] { return phaseOf(*alice) != CallPhase::outgoing; }));
    ASSERT_TRUE(pumpUntil(both, [&] { return bob->state->calls().callLog().size() == 3; })) << bob->logText();
    // Gives a wrong notification time to appear. The missed count of 1 below is the one from the
    // call before.
    spinFor(100);
    EXPECT_EQ(shownWithId(*bob, PushService::kIncomingCallId), incoming);
    EXPECT_EQ(shownWithId(*bob, PushService::kMissedCallId), 1);
}

TEST_F(CallsRelayTest, CallAnsweredOnOneDeviceIsNotMissedOnTheOther)
{
    auto alice = joinedClient();
    auto bob1 = joinedClient();
    // Booted but given no identity of its own: it is to receive Bob's account through the link
    // below.
    auto bob2 = client(/*hooks=*/true);
    bob2->boot();
    const QString b = accountOf(*bob1);
    befriend(*alice, *bob1);

    // The new device opens the link and hands out the code, the existing device provisions it from
    // that code, and the new one then polls until the transfer is complete. An empty result from
    // the provisioning step means success, hence the ASSERT_FALSE.
    const QString qr = awaitTask(bob2->state->devices().beginDeviceLink(false));
    ASSERT_FALSE(awaitTask(bob1->state->devices().provisionScannedDevice(qr)));
    bool linked = false;
    // At most 20 polls, ending at the first that reports completion, so a link that never
    // completes fails the ASSERT below and does not hang the test.
    for (int i = 0; i < 20 && !linked; ++i)
        linked = awaitTask(bob2->state->devices().pollDeviceLink()).completed;
    ASSERT_TRUE(linked) << bob2->logText();
    ASSERT_TRUE(bob2->waitJoined()) << bob2->logText();
    // The contact made above was made on the first device. The second needs its own, or Alice's
    // call could be a stranger's call there and not ring.
    contact(*bob2, *alice);
    ASSERT_TRUE(bob1->advanceUntil([&] { return bob1->state->devices().myDevices().size() == 2; }))
        << bob1->logText();
    // Alice has to see both devices before she calls; with an older list her offer would reach the
    // first one only and the test would prove nothing about the second.
    ASSERT_TRUE(spinUntil(
        [&] { return alice->state->peers().devices().value(b).value_or(QList<Json>()).size() == 2; },
        kNetworkWaitMs))
        << alice->logText();

    const auto all = {alice.get(), bob1.get(), bob2.get()};
    call(*alice, *bob1);
    ASSERT_TRUE(pumpUntil(
        all, [&] { return phaseOf(*bob1) == CallPhase::incoming && phaseOf(*bob2) == CallPhase::incoming; }))
        << bob1->logText() << bob2->logText();
    awaitTask(bob1->state->calls().acceptIncoming());
    ASSERT_TRUE(pumpUntil(all,
        [&] {
            // One device answers and the other must stop ringing by itself, going to idle while
            // the call carries on.
            return phaseOf(*alice) == CallPhase::active && phaseOf(*bob1) == CallPhase::active
                && phaseOf(*bob2) == CallPhase::idle;
        }))
        << alice->logText() << bob2->logText();
    EXPECT_TRUE(bob2->logged(QStringLiteral("call"), QStringLiteral("handled_elsewhere")));
    EXPECT_TRUE(bob2->notifications->cancels.contains(PushService::kIncomingCallId));

    alice->state->calls().engine().hangUp();
    ASSERT_TRUE(pumpUntil(all, [&] { return phaseOf(*bob1) == CallPhase::idle; }));
    ASSERT_TRUE(spinUntil([&] { return logSettled(*bob1, 1); }, kNetworkWaitMs));
    EXPECT_TRUE(bob1->state->calls().callLog().first().connected);
    // Time for a wrong log entry or notification to turn up on the second device before both are
    // checked to be absent.
    spinFor(100);
    EXPECT_TRUE(bob2->state->calls().callLog().isEmpty());
    EXPECT_EQ(shownWithId(*bob2, PushService::kMissedCallId), 0);

    // Declined on the first device: not missed on the second either.
    ASSERT_TRUE(pumpUntil(
        all, [&] { return phaseOf(*alice) == CallPhase::idle && phaseOf(*bob2) == CallPhase::idle; }));
    call(*alice, *bob1);
    ASSERT_TRUE(pumpUntil(
        all, [&] { return phaseOf(*bob1) == CallPhase::incoming && phaseOf(*bob2) == CallPhase::incoming; }))
        << bob1->logText() << bob2->logText();
    bob1->state->calls().engine().reject();
    ASSERT_TRUE(pumpUntil(all, [&] { return phaseOf(*bob2) != CallPhase::incoming; })) << bob2->logText();
    ASSERT_TRUE(spinUntil([&] { return alice->state->calls().callLog().size() == 2; }, kNetworkWaitMs));
    EXPECT_EQ(alice->state->calls().callLog().first().reason, QStringLiteral("declined"));
    // One line for the answered call and one for the declined one: a decline on one device settles
    // the call for the other just as an answer does.
    EXPECT_EQ(bob2->loggedCount(QStringLiteral("call"), QStringLiteral("handled_elsewhere")), 2);
    spinFor(100);
    EXPECT_TRUE(bob2->state->calls().callLog().isEmpty());
    EXPECT_EQ(shownWithId(*bob2, PushService::kMissedCallId), 0);
}

TEST_F(CallsRelayTest, GroupCallOfThreeConnectsEveryPair)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const std::optional<Conversation> made
        = alice->state->groups().create(QStringLiteral("Trip"), {accountOf(*bob), accountOf(*carol)});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const auto all = {alice.get(), bob.get(), carol.get()};
    // Looks for the group in the client's conversations. Members learn of it through the relay,
    // and they have to have it before a call in it can reach them.
    const auto hasGroup = [&](const TestClient& c) {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (conversation.contact.id == Group::convIdFor(gid))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(spinUntil([&] { return hasGroup(*bob) && hasGroup(*carol); }, kNetworkWaitMs));

    ASSERT_TRUE(awaitTask(alice->state->calls().groupEngine().start(gid, false))) << alice->logText();
    // Both members need to have heard of the running call before they join, so that join() enters
    // it.
    ASSERT_TRUE(pumpUntil(all, [&] {
        return bob->state->calls().groupEngine().infoFor(gid)
            && carol->state->calls().groupEngine().infoFor(gid);
    })) << bob->logText();
    ASSERT_TRUE(awaitTask(bob->state->calls().groupEngine().join(gid))) << bob->logText();
    ASSERT_TRUE(awaitTask(carol->state->calls().groupEngine().join(gid))) << carol->logText();
    // Three members make three pairs, and each member sees two of them. Asking every client for a
    // count of 2 therefore checks each connection from both ends.
    ASSERT_TRUE(pumpUntil(all,
        [&] {
            for (TestClient* c : all) {
                if (c->state->calls().groupEngine().connectedCount() != 2)
                    return false;
            }
            return true;
        }))
        << alice->logText() << bob->logText() << carol->logText();

    // Nothing of a group call goes to the 1:1 call log.
    for (TestClient* c : all) {
        // Everyone leaves in turn, and each engine has to be idle as soon as its own leave() is
        // done, without waiting for the others.
        awaitTask(c->state->calls().groupEngine().leave());
        EXPECT_EQ(c->state->calls().groupEngine().phase, GroupCallPhase::idle);
        EXPECT_TRUE(c->state->calls().callLog().isEmpty());
    }
}
