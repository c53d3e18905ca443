// End to end through the local relay: two application states exchange 1:1 messages with receipts,
// first messages with and without a one-time prekey, offline delivery, restarts, replays, poison
// messages, session repair and the receiver's rules for edits. Also the fan-out route decision.
#include "crypto/quorvel_identity.h"
#include "crypto/ratchet_session.h"
#include "data/message_store.h"
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/inbox.h"
#include "state/messaging/inbox_test_seam.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"

#include "net/relay_channel.h"
#include "state/vocabulary/payload_codec.h"

#include <QTimer>

using namespace statetest;

namespace {

TEST_F(MessagingTest, TextsBothWaysWithReceiptsAndAcks)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);

    alice->state->messenger().sendMessage(toBob, QStringLiteral("  hello bob  "));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("   ")); // only spaces: nothing
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("hello bob")}));
    const Conversation* atBob = conversationWith(*bob, a);
    ASSERT_TRUE(atBob);
    EXPECT_EQ(atBob->unread, 1);
    EXPECT_TRUE(atBob->contact.id.startsWith(QLatin1Char('c')));
    EXPECT_TRUE(spinUntil(
        [&] { return statusOf(*alice, b, QStringLiteral("hello bob")) == MessageStatus::delivered; },
        kNetworkWaitMs))
        << alice->logText();
    EXPECT_EQ(texts(*alice, b, true).size(), 1);

    bob->state->messenger().markRead(atBob->contact.id);
    EXPECT_TRUE(
        spinUntil([&] { return statusOf(*alice, b, QStringLiteral("hello bob")) == MessageStatus::read; },
            kNetworkWaitMs));

    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("hi alice"));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("how are you"));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("hi alice")}));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("hello bob"), QStringLiteral("how are you")}));
    // Everything stored was acknowledged, after the database reached the disk.
    EXPECT_TRUE(spinUntil([&] { return queued(*alice) == 0 && queued(*bob) == 0; }, kNetworkWaitMs));
    EXPECT_TRUE(bob->logged("security", "frank_ok"));
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
}

TEST_F(MessagingTest, FirstMessageWithAndWithoutOneTimePrekeyAndPostQuantumKey)
{
    struct Case {
        bool oneTime;
        bool pq;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.oneTime ? "one-time prekey" : "no one-time prekey")
            + (c.pq ? ", ML-KEM" : ", no ML-KEM"));
        auto alice = joinedClient();
        auto bob = joinedClient();
        relay::Account* bobAtRelay = account(bob->state->account().accountId());
        ASSERT_TRUE(bobAtRelay);
        // Published means the relay accepted it (the flag is raised when the attempt starts).
        ASSERT_TRUE(spinUntil([&] { return bob->logged("crypto", "pq_published"); }, kNetworkWaitMs))
            << bob->logText();
        ASSERT_FALSE(bobAtRelay->pqPrekey.is_null());
        const size_t before = bobAtRelay->oneTimePrekeys.size();
        if (!c.oneTime)
            bobAtRelay->oneTimePrekeys.clear();
        else
            ASSERT_GT(before, 0u);
        if (!c.pq)
            bobAtRelay->pqPrekey = Json();
        alice->state->messenger().sendMessage(contact(*alice, *bob), QStringLiteral("first"));
        ASSERT_TRUE(receive(*bob, accountOf(*alice), {QStringLiteral("first")}));
        if (c.oneTime) {
            EXPECT_EQ(bobAtRelay->oneTimePrekeys.size(), before - 1);
        }
        // The first envelope (the text, or the device list that went out first) carries the
        // post-quantum ciphertext exactly when Bob published a key.
        const std::optional<QString> first = lastCiphertext(*alice, *bob, true);
        ASSERT_TRUE(first);
        EXPECT_EQ(RatchetSession::typeOf(*first), QStringLiteral("pkm"));
        EXPECT_EQ(RatchetSession::prekeyHasPq(*first), c.pq);
        // The answer travels on the session the first message started.
        bob->state->messenger().sendMessage(
            conversationWith(*bob, accountOf(*alice))->contact.id, QStringLiteral("back"));
        ASSERT_TRUE(receive(*alice, accountOf(*bob), {QStringLiteral("back")}));
        EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
    }
}

TEST_F(MessagingTest, AStartWhoseFirstEnvelopeNeverArrivedStillOpens)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    // Bob is away, and what Alice sends first is lost before he could have it (as when she quits or
    // crashes after her session was saved, before the relay took the envelope).
    server->switches().apply(Json{{"join", "drop"}});
    server->closeSockets(accountOf(*bob).toStdString(), false);
    ASSERT_TRUE(spinUntil([&] { return !bob->state->relay().joined(); }, kNetworkWaitMs));
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("lost"));
    // Sent means the relay has it (the device list that went out first may be there sooner).
    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* conversation = conversationWith(*alice, accountOf(*bob));
            return conversation && !conversation->messages.isEmpty()
                && conversation->messages.last().text == QStringLiteral("lost")
                && conversation->messages.last().status != MessageStatus::sending;
        },
        kNetworkWaitMs));
    relay::Account* bobAtRelay = account(bob->state->account().accountId());
    ASSERT_TRUE(bobAtRelay);
    bobAtRelay->backlog.clear();
    for (auto& [device, queue] : bobAtRelay->queues)
        queue = relay::MessageQueue();
    ASSERT_EQ(queued(*bob), 0u);

    // Her next envelopes repeat the start, so the first of them that arrives opens the session.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("second"));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("third"));
    ASSERT_TRUE(spinUntil([&] { return queued(*bob) >= 2; }, kNetworkWaitMs));
    server->switches().apply(Json{{"join", "normal"}});
    ASSERT_TRUE(bob->advanceUntil([&] { return bob->state->relay().joined(); })) << bob->logText();
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("second"), QStringLiteral("third")}));
    EXPECT_EQ(RatchetSession::typeOf(*lastCiphertext(*alice, *bob)), QStringLiteral("pkm"));

    // Bob's answer ends the repeats.
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("back"));
    ASSERT_TRUE(receive(*alice, accountOf(*bob), {QStringLiteral("back")}));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("plain"));
    ASSERT_TRUE(
        receive(*bob, a, {QStringLiteral("second"), QStringLiteral("third"), QStringLiteral("plain")}));
    EXPECT_EQ(RatchetSession::typeOf(*lastCiphertext(*alice, *bob)), QStringLiteral("msg"));
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
}

TEST_F(MessagingTest, OfflineDeliveryAndRestartMidConversation)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("one"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("one")}));
    ASSERT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));

    // Bob goes away; what Alice sends meanwhile waits at the relay.
    awaitTask(bob->state->shutdown());
    for (const char* text : {"two", "three", "four"})
        alice->state->messenger().sendMessage(toBob, QString::fromLatin1(text));
    ASSERT_TRUE(spinUntil([&] { return queued(*bob) == 3; }, kNetworkWaitMs));
    bob->state.reset();
    bob->make();
    bob->boot();
    ASSERT_TRUE(bob->waitJoined());
    ASSERT_TRUE(receive(*bob, a, {"one", "two", "three", "four"}));
    EXPECT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));

    // Alice restarts: her sessions come back from the database and the talk goes on both ways.
    alice->restart();
    ASSERT_TRUE(alice->waitJoined());
    alice->state->messenger().sendMessage(toBob, QStringLiteral("five"));
    ASSERT_TRUE(receive(*bob, a, {"one", "two", "three", "four", "five"}));
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("six"));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("six")}));
    EXPECT_FALSE(alice->logged("error", "decrypt_fail")) << alice->logText();
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
}

TEST_F(MessagingTest, ALongBacklogIsReadInStepsAndNothingIsLost)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("first"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("first")}));

    // While Bob is away a backlog well past the reading bound piles up at the relay.
    awaitTask(bob->state->shutdown());
    constexpr int kBacklog = 700;
    QStringList expected{QStringLiteral("first")};
    for (int i = 0; i < kBacklog; ++i) {
        expected << QStringLiteral("%1 ").arg(i).append(QString(1000, QLatin1Char('x')));
        alice->state->messenger().sendMessage(toBob, expected.back());
    }
    // Every text handed to the relay (it holds device-list notes and the like besides).
    const QString b = accountOf(*bob);
    ASSERT_TRUE(spinUntil(
        [&] {
            const QList<Message>& sent = conversationWith(*alice, b)->messages;
            return std::none_of(sent.begin(), sent.end(), [](const Message& m) {
                return m.mine && m.status == MessageStatus::sending;
            }) && queued(*bob) >= size_t(kBacklog);
        },
        4 * kNetworkWaitMs))
        << queued(*bob);

    bob->state.reset();
    bob->make();
    // Held workers stand for messages arriving faster than they are handled: the backlog piles up
    // here until the channel stops reading.
    InboxTestSeam::holdWorkers(bob->state->inbox(), true);
    bob->boot();
    ASSERT_TRUE(bob->waitJoined());
    ASSERT_TRUE(spinUntil([&] { return bob->state->relay().channel()->readPaused(); }, 4 * kNetworkWaitMs))
        << "reading stops while the backlog waits to be handled";
    InboxTestSeam::holdWorkers(bob->state->inbox(), false);
    // Acknowledged only once stored: an empty queue at the relay means everything is in the database.
    ASSERT_TRUE(spinUntil(
        [&] { return queued(*bob) == 0 && bob->state->inbox().pendingAckCount() == 0; }, 4 * kNetworkWaitMs))
        << queued(*bob);
    EXPECT_FALSE(bob->state->relay().channel()->readPaused());
    QStringList stored;
    for (const Message& message :
        awaitTask(bob->state->messageStore().loadAllMessages(conversationWith(*bob, a)->contact.id))) {
        if (!message.mine)
            stored << message.text;
    }
    // Each once (rows of the same millisecond may come back in any order) ...
    stored.sort();
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(stored, sorted) << "every message once";
    // ... and the loaded ones in the order they were sent.
    const QStringList loaded = texts(*bob, a, false);
    ASSERT_FALSE(loaded.isEmpty());
    EXPECT_EQ(loaded, expected.mid(expected.size() - loaded.size()));
}

TEST_F(MessagingTest, SealingFailureStaysInTheOutboxUntilTheNextJoin)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString toBob = contact(*alice, *bob);
    // Bob's bundle cannot be fetched: nothing is sealed and the message stays in the sending state.
    server->switches().apply(Json{{"fail", Json::array({Json{{"path", "/api/keys/*"}, {"status", 503}}})}});
    alice->state->messenger().sendMessage(toBob, QStringLiteral("later"));
    ASSERT_TRUE(spinUntil([&] { return alice->logged("error", "send_no_session"); }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_EQ(statusOf(*alice, accountOf(*bob), QStringLiteral("later")), MessageStatus::sending);
    server->switches().apply(Json{{"fail", Json::array()}});
    // The next join flushes the outbox.
    alice->restart();
    ASSERT_TRUE(alice->waitJoined());
    ASSERT_TRUE(receive(*bob, accountOf(*alice), {QStringLiteral("later")}));
    EXPECT_TRUE(spinUntil(
        [&] { return statusOf(*alice, accountOf(*bob), QStringLiteral("later")) >= MessageStatus::sent; },
        kNetworkWaitMs));
    EXPECT_TRUE(spinUntil([&] { return alice->logged("msg", "outbox_flushed"); }, kNetworkWaitMs));
}

TEST_F(MessagingTest, AFanOutThatMissesOneDeviceIsNotSentUntilTheOutboxReachesThemAll)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    ASSERT_TRUE(spinUntil([&] { return bob->logged("device", "devices_reg"); }, kNetworkWaitMs));
    // Bob's second device published a prekey nothing can be sealed to.
    relay::Account* atRelay = account(bob->state->account().accountId());
    ASSERT_TRUE(atRelay);
    atRelay->devices.push_back(relay::Device{"broken-device", "", "", "AAAA", false, 0});
    const QString toBob = contact(*alice, *bob);
    awaitTask(alice->state->peers().ensureDeviceBundles(b));
    ASSERT_EQ(alice->state->peers().devices().value(b).value_or(QList<Json>()).size(), 2);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("half"));
    ASSERT_TRUE(spinUntil([&] { return alice->logged("msg", "fanout_partial"); }, kNetworkWaitMs))
        << alice->logText();
    // The device that could be reached has it; the message is not taken for sent.
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("half")}));
    spinFor(200);
    EXPECT_EQ(statusOf(*alice, b, QStringLiteral("half")), MessageStatus::sending);
    // The outbox sends it again on the account's session, which reaches every device; Bob keeps one.
    alice->restart();
    ASSERT_TRUE(alice->waitJoined());
    EXPECT_TRUE(spinUntil(
        [&] { return statusOf(*alice, b, QStringLiteral("half")) >= MessageStatus::sent; }, kNetworkWaitMs))
        << alice->logText();
    // The status moves on before the flush has written it down; the flush's line comes at its end.
    EXPECT_TRUE(spinUntil([&] { return alice->logged("msg", "outbox_flushed"); }, kNetworkWaitMs));
    // The receipt of the first copy counts now, or the one of the repeat Bob dropped.
    EXPECT_TRUE(
        spinUntil([&] { return statusOf(*alice, b, QStringLiteral("half")) == MessageStatus::delivered; },
            kNetworkWaitMs));
    EXPECT_EQ(texts(*bob, a, false), QStringList{QStringLiteral("half")});
}

TEST_F(MessagingTest, ReplaysAreDroppedQuietlyAndPoisonIsDroppedOnTheThirdFailure)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("first"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("first")}));
    const std::optional<QString> prekeyEnvelope = lastCiphertext(*alice, *bob);
    ASSERT_TRUE(prekeyEnvelope);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("second"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("first"), QStringLiteral("second")}));
    const std::optional<QString> plainEnvelope = lastCiphertext(*alice, *bob);
    ASSERT_TRUE(plainEnvelope);

    // The relay hands both again under new ids: neither is stored twice, no repair starts, and the
    // session the first message made is not replaced.
    awaitTask(
        bob->state->inbox().handle(Json{{"from", a}, {"ciphertext", *prekeyEnvelope}, {"id", "replay-1"}}));
    awaitTask(
        bob->state->inbox().handle(Json{{"from", a}, {"ciphertext", *plainEnvelope}, {"id", "replay-2"}}));
    EXPECT_EQ(bob->loggedCount("msg", "replay_drop"), 2) << bob->logText();
    EXPECT_FALSE(bob->logged("error", "decrypt_fail"));
    EXPECT_FALSE(bob->logged("device", "legacy_reinit"));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("third"));
    ASSERT_TRUE(receive(*bob, a, {"first", "second", "third"}));

    // A message that never opens is counted per relay id and dropped on the third failure.
    const Json poison{
        {"from", a}, {"ciphertext", codec::base64("{\"t\":\"msg\",\"msg\":{}}")}, {"id", "poison-1"}};
    for (int i = 0; i < 3; ++i)
        awaitTask(bob->state->inbox().handle(poison));
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 3);
    EXPECT_TRUE(bob->logged("error", "poison_dropped"));
    EXPECT_TRUE(bob->state->inbox().seenRelayIds().contains(QStringLiteral("poison-1")));
    EXPECT_FALSE(bob->state->inbox().decryptFailures().contains(QStringLiteral("poison-1")));
    awaitTask(bob->state->inbox().handle(poison)); // now only acknowledged again
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 3);
}

TEST_F(MessagingTest, LostSessionIsRepairedByTheReceiver)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("before"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("before")}));
    // Alice has heard back from Bob on the session, so her envelopes no longer carry the start that
    // Bob could build it from again.
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("reply"));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("reply")}));
    ASSERT_TRUE(spinUntil(
        [&] {
            const RatchetSession* session = alice->state->sessions().current().find(b);
            return session && !session->unanswered();
        },
        kNetworkWaitMs));

    // Bob loses his session with Alice (after the relay let go of the message that made it), and
    // Alice sends on it while Bob is away. (Sent once Bob is back, it could be sealed after Alice took
    // the fresh session Bob's device list starts at every start: then it opens, and nothing needs a
    // repair.)
    ASSERT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));
    // (The session Alice's device used is kept under her account and that device as well.)
    awaitTask(bob->state->messageStore().deleteSession(a));
    awaitTask(bob->state->messageStore().deleteSession(
        SessionKeeper::sendingDeviceKey(a, *alice->state->devices().myDeviceId())));
    awaitTask(bob->state->shutdown());
    bob->state.reset();
    const size_t atRelay = queued(b);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("lost"));
    ASSERT_TRUE(spinUntil([&] { return queued(b) > atRelay; }, kNetworkWaitMs));
    bob->make();
    bob->boot();
    ASSERT_TRUE(bob->waitJoined());
    // Bob cannot open it, restarts the account session and tells Alice with a fresh first message.
    ASSERT_TRUE(spinUntil([&] { return bob->logged("device", "legacy_reinit"); }, kNetworkWaitMs))
        << bob->logText();
    // Alice still holds her old session until she has taken Bob's fresh one: what she sends before
    // that is sealed for a session Bob no longer has. She has taken it once her session is the one
    // Bob started last.
    ASSERT_TRUE(spinUntil(
        [&] {
            const RatchetSession* mine = alice->state->sessions().current().find(b);
            const RatchetSession* his = bob->state->sessions().current().find(a);
            return mine && his && his->startEk() && mine->startEk() == his->startEk();
        },
        kNetworkWaitMs));
    ASSERT_FALSE(alice->state->sessions().current().value(b)->pending());
    alice->state->messenger().sendMessage(toBob, QStringLiteral("after"));
    ASSERT_TRUE(
        spinUntil([&] { return texts(*bob, a, false).contains(QStringLiteral("after")); }, kNetworkWaitMs))
        << bob->logText();
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("ok again"));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("reply"), QStringLiteral("ok again")}));
}

TEST_F(MessagingTest, ReceiptsCountOnlyFromTheConversationsParticipant)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto mallory = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hello bob"));
    ASSERT_TRUE(spinUntil(
        [&] { return statusOf(*alice, b, QStringLiteral("hello bob")) == MessageStatus::delivered; },
        kNetworkWaitMs))
        << alice->logText();
    const QString wire = conversationWith(*alice, b)->messages.last().wireId.value_or(QString());
    ASSERT_FALSE(wire.isEmpty());

    // A stranger who learnt the wire id, then the same one once Alice has a conversation with it.
    for (const bool known : {false, true}) {
        if (known)
            contact(*alice, *mallory);
        const int before = alice->loggedCount(QStringLiteral("msg"), QStringLiteral("receipt_in"));
        mallory->state->relay().channel()->receipt(a, wire, QStringLiteral("read"));
        ASSERT_TRUE(spinUntil(
            [&] { return alice->loggedCount(QStringLiteral("msg"), QStringLiteral("receipt_in")) > before; },
            kNetworkWaitMs));
        QCoreApplication::processEvents();
        EXPECT_EQ(statusOf(*alice, b, QStringLiteral("hello bob")), MessageStatus::delivered) << known;
    }
    // Bob's own read receipt still counts.
    bob->state->messenger().markRead(conversationWith(*bob, a)->contact.id);
    EXPECT_TRUE(
        spinUntil([&] { return statusOf(*alice, b, QStringLiteral("hello bob")) == MessageStatus::read; },
            kNetworkWaitMs));
}

TEST_F(MessagingTest, ControlsFollowTheSendersRulesOnReceipt)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("typo"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("typo")}));
    // A payment request from Alice, then an attempt to rewrite it after delivery.
    ASSERT_TRUE(awaitTask(alice->state->courier().sealFanOut(b,
        json::dump(Json{{"mid", "wpay"}, {"pay", {{"vpa", "a@upi"}, {"am", "250.00"}, {"note", "tea"}}}}),
        QStringLiteral("msg"))));
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).size() == 2; }, kNetworkWaitMs));
    const QString payText = texts(*bob, a, false).at(1);
    EXPECT_TRUE(payText.contains(QLatin1String("\"am\":\"250.00\"")));

    QString typoId;
    for (const Message& m : alice->state->conversations().all().front().messages) {
        if (m.text == QLatin1String("typo"))
            typoId = m.id;
    }
    ASSERT_FALSE(typoId.isEmpty());
    alice->state->messenger().editMessage(toBob, typoId, QStringLiteral("fixed"));
    awaitTask(alice->state->messenger().sendControl(
        toBob, Json{{"op", "edit"}, {"target", "wpay"}, {"text", "pay me more"}}));
    // Bob's own messages are his: an unsend naming one changes nothing.
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("mine"));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("mine")}));
    const QString bobsOwnWire
        = alice->state->conversations().all().front().messages.last().wireId.value_or(QString());
    awaitTask(alice->state->messenger().sendControl(toBob, Json{{"op", "unsend"}, {"target", bobsOwnWire}}));
    alice->state->messenger().react(toBob, typoId, QStringLiteral("👍"));
    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* c = conversationWith(*bob, a);
            return c && !c->messages.isEmpty() && c->messages.front().reaction == QStringLiteral("👍");
        },
        kNetworkWaitMs));
    const Conversation* atBob = conversationWith(*bob, a);
    EXPECT_EQ(atBob->messages.front().text, QStringLiteral("fixed"));
    EXPECT_TRUE(atBob->messages.front().edited);
    EXPECT_EQ(atBob->messages.at(1).text, payText);
    EXPECT_EQ(texts(*bob, a, true), QStringList{QStringLiteral("mine")});
}

TEST_F(MessagingTest, DuplicatedAndReorderedDeliveriesAreStoredOnce)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("m0"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("m0")}));
    server->switches().apply(Json{{"duplicate", true}, {"reorder", true}});
    QStringList expected{QStringLiteral("m0")};
    for (int i = 1; i <= 6; ++i) {
        alice->state->messenger().sendMessage(toBob, QStringLiteral("m%1").arg(i));
        expected << QStringLiteral("m%1").arg(i);
    }
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).size() >= expected.size(); }, kNetworkWaitMs))
        << bob->logText();
    spinFor(300);
    QStringList got = texts(*bob, a, false);
    got.sort();
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(bob->logged("error", "decrypt_fail")) << bob->logText();
    EXPECT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));
}

TEST_F(MessagingTest, RepeatsOfMessagesNoLongerLoadedAreKnownBeforeAndAfterARestart)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    contact(*alice, *bob);
    // Texts with the wire ids the test chooses, as a sender resending after a lost answer would.
    const auto sendText = [&](const QString& mid, const QString& text) {
        payload::TextMessage message;
        message.mid = mid;
        message.text = text;
        return awaitTask(alice->state->courier().sealFanOut(
            b, PayloadCodec::bytes(PayloadCodec::encode(message)), QStringLiteral("msg")));
    };
    const auto arrived = [&](const QString& text) {
        return spinUntil([&] { return texts(*bob, a, false).contains(text); }, kNetworkWaitMs);
    };
    // Bob never reads: his unread count is the number of messages he stored.
    const auto stored = [&] {
        const Conversation* conversation = conversationWith(*bob, a);
        return conversation ? conversation->unread : 0;
    };
    // Enough for Bob to let the oldest go back to the database.
    constexpr int kCount = 500;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(sendText(QStringLiteral("w%1").arg(i), QStringLiteral("t%1").arg(i)));
    ASSERT_TRUE(spinUntil([&] { return stored() == kCount; }, kNetworkWaitMs)) << stored();
    ASSERT_NE(texts(*bob, a, false).front(), QStringLiteral("t0"));

    // Repeats of a message no longer loaded and of a loaded one, then a new one.
    ASSERT_TRUE(sendText(QStringLiteral("w0"), QStringLiteral("again 0")));
    ASSERT_TRUE(sendText(QStringLiteral("w499"), QStringLiteral("again 499")));
    ASSERT_TRUE(sendText(QStringLiteral("w500"), QStringLiteral("t500")));
    ASSERT_TRUE(arrived(QStringLiteral("t500")));
    EXPECT_EQ(stored(), kCount + 1);
    // A fingerprint that matches by chance: the database has no such message, and it is taken in.
    bob->state->conversations()
        .conversationById(conversationWith(*bob, a)->contact.id)
        ->pastWires.insert(u"w501");
    ASSERT_TRUE(sendText(QStringLiteral("w501"), QStringLiteral("t501")));
    ASSERT_TRUE(arrived(QStringLiteral("t501")));
    EXPECT_EQ(stored(), kCount + 2);

    // After a restart only the newest page is loaded; the older ones are known by fingerprint.
    ASSERT_TRUE(spinUntil([&] { return queued(*bob) == 0; }, kNetworkWaitMs));
    bob->restart();
    ASSERT_TRUE(bob->waitJoined());
    ASSERT_TRUE(sendText(QStringLiteral("w1"), QStringLiteral("again 1")));
    ASSERT_TRUE(sendText(QStringLiteral("w502"), QStringLiteral("t502")));
    ASSERT_TRUE(arrived(QStringLiteral("t502")));
    EXPECT_EQ(stored(), kCount + 3);
    const QStringList loaded = texts(*bob, a, false);
    EXPECT_FALSE(loaded.contains(QStringLiteral("again 0")) || loaded.contains(QStringLiteral("again 1"))
        || loaded.contains(QStringLiteral("again 499")));

    // Loaded ids are told apart by one character before a full comparison: ids that agree there
    // but differ elsewhere or in size, or that are of the other side, are not taken for each other.
    const QString chat = conversationWith(*bob, a)->contact.id;
    Conversation* open = bob->state->conversations().conversationById(chat);
    for (const QString& id :
        {QStringLiteral("w12-dev"), QStringLiteral("w7-devA"), QStringLiteral("w13-dev")}) {
        Message message(id, QStringLiteral("x"), false, QDateTime::currentDateTime());
        message.wireId = id;
        open->messages.append(message);
    }
    open->messages.last().mine = true;
    const struct {
        const char16_t* id;
        bool mine;
        bool known;
    } cases[] = {{u"w12-dev", false, true}, {u"w7-devA", false, true}, {u"w22-dev", false, false},
        {u"w12-deV", false, false}, {u"w2-dev", false, false}, {u"w13-dev", false, false},
        {u"w13-dev", true, true}, {u"w502", false, true}, {u"", false, false}};
    for (const auto& c : cases) {
        const bool known
            = awaitTask(bob->state->flow().alreadyHaveWire(chat, QString::fromUtf16(c.id), c.mine));
        EXPECT_EQ(known, c.known) << QString::fromUtf16(c.id).toStdString() << c.mine;
    }
}

TEST_F(MessagingTest, RekeyRequestsAreThrottledAndGiveUpAfterFive)
{
    // Alice's clock jumps 20 s at a time: with the usual heartbeat, reply or join limits a jump can
    // outrun an answer still on its way (a loaded machine is slow to deliver it) and read as a dead
    // socket, and the rejoin that follows starts the rekey count afresh.
    auto alice = client();
    RelayChannelTimings patient;
    patient.heartbeatMs = 3'600'000;
    patient.replyMs = 3'600'000;
    patient.joinMs = 3'600'000;
    alice->channelTimings = patient;
    alice->make();
    alice->boot();
    awaitTask(alice->state->generateIdentity());
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    auto bob = joinedClient();
    const QString b = accountOf(*bob);
    contact(*bob, *alice); // a control is applied only within a conversation
    ASSERT_TRUE(bob->state->devices().myDeviceId());
    const QString device = *bob->state->devices().myDeviceId();
    // Bob stays away while Alice counts: once a request reaches him he restarts the device session,
    // and his next envelope opening at Alice rightly starts her count afresh. A loaded machine can
    // deliver that in the middle of the count; the relay keeps the requests until he is back.
    server->switches().apply(Json{{"join", "drop"}});
    server->closeSockets(b.toStdString(), false);
    ASSERT_TRUE(spinUntil([&] { return !bob->state->relay().joined(); }, kNetworkWaitMs));
    // Five requests, each 20 s apart; calls in between are throttled.
    for (int i = 0; i < 5; ++i) {
        awaitTask(alice->state->messenger().askSessionRestart(b, device));
        awaitTask(alice->state->messenger().askSessionRestart(b, device));
        EXPECT_EQ(alice->loggedCount("device", "rekey_sent"), i + 1);
        alice->clock.advance(20'000);
    }
    EXPECT_EQ(alice->state->sessions().rekeyTries().value(b + QLatin1Char('|') + device), 5);
    for (int i = 0; i < 3; ++i) {
        awaitTask(alice->state->messenger().askSessionRestart(b, device));
        alice->clock.advance(20'000);
    }
    EXPECT_EQ(alice->loggedCount("device", "rekey_sent"), 5);
    EXPECT_EQ(alice->loggedCount("error", "rekey_giveup"), 1);
    server->switches().apply(Json{{"join", "normal"}});
    ASSERT_TRUE(bob->advanceUntil([&] { return bob->state->relay().joined(); })) << bob->logText();
    // Bob's side: each request reached him as a control naming his device, and he restarted the
    // device session (at most once per 15 s of his own clock). Alice's jumps in virtual time may
    // have made her channel reconnect meanwhile; time moves on in small steps until it has.
    ASSERT_TRUE(alice->advanceUntil([&] { return bob->loggedCount("device", "rekey_recv") == 5; }))
        << bob->logText();
    EXPECT_TRUE(spinUntil([&] { return bob->logged("device", "rekey_reinit"); }, kNetworkWaitMs))
        << bob->logText();
}

TEST_F(MessagingTest, SelfSyncOnlyFromAnOwnListedDeviceUnderTheOwnIdentity)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    ASSERT_TRUE(spinUntil([&] { return !alice->state->devices().myDevices().isEmpty(); }, kNetworkWaitMs));
    const QString ownDevice = alice->state->devices().myDeviceId().value_or(QString());
    ASSERT_FALSE(ownDevice.isEmpty());
    relay::Account* aliceAtRelay = account(alice->state->account().accountId());
    ASSERT_TRUE(aliceAtRelay);
    const QByteArray spk = codec::fromBase64(
        QString::fromStdString(aliceAtRelay->signedPrekey.value("public_key", std::string())));

    // A copy of a send to Bob, as another device of Alice's would seal it to her (the relay names
    // her account as the sender, as it does for all her devices).
    int n = 0;
    const auto deliver = [&](const QuorvelIdentity& sealer, const QString& sdev, const QString& text,
                             const QString& from) {
        RatchetSession session = RatchetSession::initiate(
            sealer, alice->state->account().identity()->identityPub(), std::nullopt, spk);
        const QByteArray plain
            = json::dump(Json{{"ss", {{"to", b}, {"mid", "wss" + std::to_string(++n)}, {"text", text}}}});
        awaitTask(alice->state->inbox().handle(Json{{"from", from},
            {"ciphertext", session.encrypt(plain, sdev)}, {"id", QStringLiteral("ss-relay-%1").arg(n)}}));
    };
    const QuorvelIdentity& own = *alice->state->account().identity();
    const QuorvelIdentity& bobs = *bob->state->account().identity();
    deliver(own, QStringLiteral("not-my-device"), QStringLiteral("rogue device"), a);
    deliver(QuorvelIdentity::generate(), ownDevice, QStringLiteral("foreign identity"), a);
    // Bob's own forgeries, also naming Alice's device: refused, and no text of his comes of them.
    deliver(bobs, QStringLiteral("bobs-device"), QStringLiteral("from Bob"), b);
    deliver(bobs, ownDevice, QStringLiteral("from Bob as Alice's device"), b);
    EXPECT_EQ(alice->loggedCount("security", "selfsync_refused"), 4) << alice->logText();
    EXPECT_EQ(conversationWith(*alice, b), nullptr) << texts(*alice, b).join(u'|').toStdString();

    deliver(own, ownDevice, QStringLiteral("from my laptop"), a);
    EXPECT_EQ(texts(*alice, b), QStringList{QStringLiteral("from my laptop")});
    EXPECT_EQ(alice->loggedCount("security", "selfsync_refused"), 4);
}

TEST_F(MessagingTest, ThreeClientsLocationsPaymentRequestsAndForwarding)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString c = accountOf(*carol);
    const QString toBob = contact(*alice, *bob);
    const QString toCarol = contact(*alice, *carol);

    // Interleaved texts to two peers and their answers: each conversation gets exactly its own.
    for (int i = 0; i < 5; ++i) {
        alice->state->messenger().sendMessage(toBob, QStringLiteral("b%1").arg(i));
        alice->state->messenger().sendMessage(toCarol, QStringLiteral("c%1").arg(i));
    }
    ASSERT_TRUE(receive(*bob, a, {"b0", "b1", "b2", "b3", "b4"}));
    ASSERT_TRUE(receive(*carol, a, {"c0", "c1", "c2", "c3", "c4"}));
    bob->state->messenger().sendMessage(conversationWith(*bob, a)->contact.id, QStringLiteral("from bob"));
    carol->state->messenger().sendMessage(
        conversationWith(*carol, a)->contact.id, QStringLiteral("from carol"));
    ASSERT_TRUE(receive(*alice, b, {"from bob"}));
    ASSERT_TRUE(receive(*alice, c, {"from carol"}));
    EXPECT_FALSE(conversationWith(*bob, c));
    EXPECT_FALSE(conversationWith(*carol, b));

    // Forwarding Bob's text to Carol sends it as Alice's own new message.
    const Message fromBob = conversationWith(*alice, b)->messages.last();
    awaitTask(alice->state->messenger().forwardMessage(toCarol, fromBob));
    ASSERT_TRUE(receive(*carol, a, {"c0", "c1", "c2", "c3", "c4", "from bob"}));

    // A location: six decimals in the text on both sides.
    awaitTask(alice->state->messenger().sendLocation(toBob, 12.5, 77.25));
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).size() == 6; }, kNetworkWaitMs))
        << bob->logText();
    const Message location = conversationWith(*bob, a)->messages.last();
    EXPECT_EQ(location.mediaKind, MediaKind::location);
    EXPECT_EQ(location.text, QStringLiteral("12.500000,77.250000"));
    EXPECT_EQ(conversationWith(*alice, b)->messages.last().text, location.text);
    // Locations and payment requests are not forwarded.
    awaitTask(
        alice->state->messenger().forwardMessage(toCarol, conversationWith(*alice, b)->messages.last()));

    // A payment request: the amount with two decimals, the address remembered; paid once.
    awaitTask(alice->state->messenger().sendPayRequest(
        toBob, QStringLiteral("tea"), QStringLiteral("alice@upi"), 250));
    EXPECT_EQ(alice->state->preferences().upiVpa(), QStringLiteral("alice@upi"));
    EXPECT_EQ(alice->stored("quorvel.upi_vpa"), QStringLiteral("alice@upi"));
    ASSERT_TRUE(spinUntil([&] { return texts(*bob, a, false).size() == 7; }, kNetworkWaitMs))
        << bob->logText();
    const Message request = conversationWith(*bob, a)->messages.last();
    EXPECT_EQ(request.mediaKind, MediaKind::pay);
    EXPECT_EQ(json::tryParse(request.text.toUtf8()),
        Json({{"vpa", "alice@upi"}, {"am", "250.00"}, {"note", "tea"}, {"paid", false}}));
    bob->state->messenger().markPaid(conversationWith(*bob, a)->contact.id, request.id);
    bob->state->messenger().markPaid(conversationWith(*bob, a)->contact.id, request.id);
    EXPECT_EQ(bob->loggedCount("pay", "mark_paid_sent"), 1);
    ASSERT_TRUE(spinUntil(
        [&] {
            const Message mine = conversationWith(*alice, b)->messages.last();
            return mine.text.contains(QLatin1String("\"paid\":true"));
        },
        kNetworkWaitMs))
        << alice->logText();
    EXPECT_TRUE(spinUntil(
        [&] {
            return statusOf(*alice, b, conversationWith(*alice, b)->messages.last().text)
                == MessageStatus::delivered;
        },
        kNetworkWaitMs));
    EXPECT_EQ(texts(*carol, a, false).size(), 6); // nothing more reached Carol
}

TEST(DemoReplies, ChosenByTheSentTextsLength)
{
    EXPECT_EQ(Messenger::demoReplyFor(QStringLiteral("12345")), QStringLiteral("\U0001F512"));
    EXPECT_EQ(Messenger::demoReplyFor(QStringLiteral("hi")), QStringLiteral("yep, works on my end"));
    EXPECT_EQ(Messenger::demoReplyFor(QStringLiteral("123456")), QStringLiteral("got it \U0001F44D"));
    EXPECT_EQ(Messenger::demoReplyFor(QStringLiteral("1")),
        QStringLiteral("nice \u2014 this is encrypted end to end, right?"));
}

} // namespace
