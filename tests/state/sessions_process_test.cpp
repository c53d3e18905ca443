// Sessions between two headless clients as separate programs, through the relay: both sides starting a
// session at once, restarts and kills after that, an old envelope delivered again, a message that
// never opens delivered at every start, a sender or a receiver killed in the middle of a burst, and a
// stranger's start the relay hands over as a contact's.
#include "crypto/ratchet_session.h"
#include "headless_process.h"

#include "core/codec.h"
#include "relay_state.h"
#include "state/account/account.h"
#include "state/chats/messenger.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <memory>

using namespace statetest;

namespace {

class SessionsProcessTest : public ProcessRelayTest {
protected:
    // Queues a message from `from` for every device of `to`, as the relay does with a sent one, and
    // hands it to those joined now.
    void queueMessage(const std::string& to, const std::string& from, const QString& ciphertext)
    {
        relay::Account* target = server->state().account(to);
        ASSERT_TRUE(target);
        Json message{{"id", relay::randomHex(12)}, {"from", from}, {"ciphertext", ciphertext.toStdString()},
            {"type", "seal"}, {"ts", QDateTime::currentMSecsSinceEpoch()}};
        const std::vector<std::string> keys = server->state().deliveryKeys(*target);
        server->state().apply(relay::RelayState::messageRecord(to, keys, keys.empty(), std::move(message)));
        server->redeliver(to);
    }
    // The envelopes `from` handed to the relay for `to`, in the order they were sent.
    std::vector<QString> envelopesSent(const std::string& from, const std::string& to)
    {
        std::vector<QString> out;
        for (const Json& frame : server->receivedFrames(from)) {
            const auto parsed = json::tryParse(QByteArray::fromStdString(frame.get<std::string>()));
            if (!parsed || !parsed->is_array() || parsed->size() < 5 || (*parsed)[3] != "message:send")
                continue;
            const Json& payload = (*parsed)[4];
            if (payload.value("to", "") == to)
                out.push_back(QString::fromStdString(payload.value("ciphertext", "")));
        }
        return out;
    }
    // Alice adds Bob and sends him "hello": her conversation with him and his with her.
    static std::pair<std::string, std::string> helloToBob(
        HeadlessProcess& alice, HeadlessProcess& bob, const std::string& b)
    {
        const auto added = alice.call(Json{{"cmd", "addContactById"}, {"accountId", b}});
        EXPECT_TRUE(added && (*added)["ok"] == true) << alice.stderrText();
        if (!added || (*added)["ok"] != true)
            return {};
        const std::string toBob = (*added)["conversation"].get<std::string>();
        alice.send(Json{{"cmd", "sendMessage"}, {"conversation", toBob}, {"text", "hello"}});
        const auto first = bob.waitEvent("message");
        EXPECT_TRUE(first) << bob.stderrText();
        return {toBob, first ? (*first)["conversation"].get<std::string>() : std::string()};
    }
};

QStringList numbered(const QString& prefix, int from, int count)
{
    QStringList out;
    for (int i = from; i < from + count; ++i)
        out << prefix + QString::number(i);
    return out;
}

void sendTexts(HeadlessProcess& client, const std::string& conversation, const QStringList& texts)
{
    for (const QString& text : texts)
        client.send(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", text.toStdString()}});
}

struct RestartCase {
    const char* name;
    bool restartBob; // else Alice restarts
    bool kill; // else a clean quit
};

class MutualAddRestart : public SessionsProcessTest, public ::testing::WithParamInterface<RestartCase> { };

// Both add each other at once, so both start a session at the same moment; one side restarts after
// the first text; everything sent afterwards, both ways, still arrives.
TEST_P(MutualAddRestart, EverythingSentAfterTheRestartArrives)
{
    const RestartCase c = GetParam();
    auto alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(alice->boot(true), "");
    ASSERT_EQ(bob->boot(true), "");
    const std::string a = alice->accountId();
    const std::string b = bob->accountId();

    // Both add each other while neither is joined: each seals its first message (the device list the
    // add sends) before the other's can arrive, so both start a session.
    server->switches().apply(Json{{"join", "delay"}, {"join_delay_ms", 4000}});
    server->closeSockets("", false);
    ASSERT_TRUE(alice->waitCount("disconnected", 1) && bob->waitCount("disconnected", 1));
    const int aliceAdds = alice->send(Json{{"cmd", "addContactById"}, {"accountId", b}});
    const int bobAdds = bob->send(Json{{"cmd", "addContactById"}, {"accountId", a}});
    const auto answerTo
        = [](int id) { return [id](const Json& line) { return line.value("id", -1) == id; }; };
    const auto aliceAdded = alice->waitFor(answerTo(aliceAdds));
    const auto bobAdded = bob->waitFor(answerTo(bobAdds));
    ASSERT_TRUE(aliceAdded && (*aliceAdded)["ok"] == true) << alice->stderrText();
    ASSERT_TRUE(bobAdded && (*bobAdded)["ok"] == true) << bob->stderrText();
    const std::string toBob = (*aliceAdded)["conversation"].get<std::string>();
    const std::string toAlice = (*bobAdded)["conversation"].get<std::string>();
    ASSERT_TRUE(alice->waitCount("connected", 2) && bob->waitCount("connected", 2));
    server->switches().apply(Json{{"join", "normal"}});
    const auto firstType = [&](const std::string& from, const std::string& to) {
        const std::vector<QString> sent = envelopesSent(from, to);
        return sent.empty() ? QString() : RatchetSession::typeOf(sent.front());
    };
    ASSERT_TRUE(
        spinUntil([&] { return !firstType(a, b).isEmpty() && !firstType(b, a).isEmpty(); }, kNetworkWaitMs));
    EXPECT_EQ(firstType(a, b), QStringLiteral("pkm"));
    EXPECT_EQ(firstType(b, a), QStringLiteral("pkm"));

    sendTexts(*alice, toBob, {QStringLiteral("first")});
    ASSERT_EQ(bob->waitStored(toAlice, 1), QStringList{QStringLiteral("first")});

    std::unique_ptr<HeadlessProcess>& restarting = c.restartBob ? bob : alice;
    const QString folder = c.restartBob ? dir("bob") : dir("alice");
    if (c.kill)
        restarting->kill();
    else
        ASSERT_EQ(restarting->quit(), "");
    restarting = std::make_unique<HeadlessProcess>(folder, base);
    ASSERT_EQ(restarting->boot(false), "");

    const QStringList fromAlice = numbered(QStringLiteral("a"), 0, 20);
    sendTexts(*alice, toBob, fromAlice);
    const QStringList atBob = bob->waitStored(toAlice, 1 + fromAlice.size());
    EXPECT_EQ(atBob, QStringList{QStringLiteral("first")} + fromAlice);

    const QStringList fromBob = numbered(QStringLiteral("b"), 0, 5);
    sendTexts(*bob, toAlice, fromBob);
    EXPECT_EQ(alice->waitStored(toBob, fromBob.size()), fromBob);

    // And once more after a second restart of the same side.
    ASSERT_EQ(restarting->quit(), "");
    restarting = std::make_unique<HeadlessProcess>(folder, base);
    ASSERT_EQ(restarting->boot(false), "");
    sendTexts(*alice, toBob, {QStringLiteral("last")});
    EXPECT_EQ(
        bob->waitStored(toAlice, 2 + fromAlice.size()).value(1 + fromAlice.size()), QStringLiteral("last"));
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

INSTANTIATE_TEST_SUITE_P(EitherSide, MutualAddRestart,
    ::testing::Values(RestartCase{"BobQuits", true, false}, RestartCase{"BobIsKilled", true, true},
        RestartCase{"AliceQuits", false, false}, RestartCase{"AliceIsKilled", false, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// After a few texts each way, the relay delivers every envelope Alice sent so far once more, under new
// relay ids: her first message, those of older chains and of the current one. None is taken for a
// broken session; what Alice sends next arrives, also after Bob restarts and gets them all again.
TEST_F(SessionsProcessTest, OldEnvelopesDeliveredAgainAreDroppedAndNothingAfterThemIsLost)
{
    auto alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(alice->boot(true), "");
    ASSERT_EQ(bob->boot(true), "");
    const std::string a = alice->accountId();
    const std::string b = bob->accountId();
    const auto added = alice->call(Json{{"cmd", "addContactById"}, {"accountId", b}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << alice->stderrText();
    const std::string toBob = (*added)["conversation"].get<std::string>();

    // Alternating, so that each turn starts a new chain.
    std::string toAlice;
    QStringList expectedAtBob;
    for (int turn = 0; turn < 3; ++turn) {
        const QString mine = QStringLiteral("a-early%1").arg(turn);
        sendTexts(*alice, toBob, {mine});
        expectedAtBob << mine;
        if (toAlice.empty()) {
            const auto list = bob->waitEvent("message");
            ASSERT_TRUE(list) << bob->stderrText();
            toAlice = (*list)["conversation"].get<std::string>();
        }
        ASSERT_EQ(bob->waitStored(toAlice, expectedAtBob.size()), expectedAtBob);
        sendTexts(*bob, toAlice, {QStringLiteral("b-early%1").arg(turn)});
        ASSERT_EQ(alice->waitStored(toBob, turn + 1).size(), turn + 1);
    }
    const std::vector<QString> early = envelopesSent(a, b);
    ASSERT_GE(early.size(), 3u);

    const auto replayAll = [&] {
        for (const QString& envelope : early)
            queueMessage(b, a, envelope);
        ASSERT_TRUE(spinUntil([&] { return queuedFor(b) == 0; }, kNetworkWaitMs)) << "replays not taken in";
    };
    replayAll();
    const QStringList burst = numbered(QStringLiteral("a"), 0, 30);
    sendTexts(*alice, toBob, burst);
    expectedAtBob += burst;
    EXPECT_EQ(bob->waitStored(toAlice, expectedAtBob.size()), expectedAtBob);
    EXPECT_EQ(bob->loggedCount("device", "legacy_reinit"), 0);
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 0);

    ASSERT_EQ(bob->quit(), "");
    bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(bob->boot(false), "");
    replayAll();
    const QStringList more = numbered(QStringLiteral("a"), 30, 10);
    sendTexts(*alice, toBob, more);
    expectedAtBob += more;
    EXPECT_EQ(bob->waitStored(toAlice, expectedAtBob.size()), expectedAtBob);
    EXPECT_EQ(bob->loggedCount("device", "legacy_reinit"), 0);
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 0);
    // And Bob's answer still opens at Alice's.
    sendTexts(*bob, toAlice, {QStringLiteral("b-late")});
    EXPECT_TRUE(alice->waitStored(toBob, 4).contains(QStringLiteral("b-late")));
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

// An envelope without a sender device that never opens waits at the relay and comes again at every
// start of Bob's client. The account session is restarted once, not at every start; the message is
// dropped on its third failure, across restarts; Alice's texts after it still arrive.
TEST_F(SessionsProcessTest, APoisonMessageIsDroppedOnItsThirdFailureAcrossStartsWithOneRestartOfTheSession)
{
    auto alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(alice->boot(true), "");
    ASSERT_EQ(bob->boot(true), "");
    const std::string a = alice->accountId();
    const std::string b = bob->accountId();
    const auto added = alice->call(Json{{"cmd", "addContactById"}, {"accountId", b}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << alice->stderrText();
    const std::string toBob = (*added)["conversation"].get<std::string>();
    sendTexts(*alice, toBob, {QStringLiteral("hello")});
    const auto first = bob->waitEvent("message");
    ASSERT_TRUE(first) << bob->stderrText();
    const std::string toAlice = (*first)["conversation"].get<std::string>();
    QStringList expected{QStringLiteral("hello")};
    ASSERT_EQ(bob->waitStored(toAlice, 1), expected);
    ASSERT_TRUE(spinUntil([&] { return queuedFor(b) == 0; }, kNetworkWaitMs));
    ASSERT_EQ(bob->quit(), "");

    // A well-formed envelope of the account session that no session of Bob's opens.
    const auto random = [](int n) {
        QByteArray bytes(n, '\0');
        for (char& c : bytes)
            c = char(QRandomGenerator::global()->bounded(256));
        return codec::base64(bytes).toStdString();
    };
    const Json poison{{"t", "msg"},
        {"msg",
            {{"h", {{"dh", random(32)}, {"pn", 0}, {"n", 0}}}, {"n", random(12)}, {"ct", random(20)},
                {"mac", random(16)}}}};
    queueMessage(b, a, codec::base64(json::dump(poison)));

    int restarts = 0;
    for (int start = 1; start <= 3; ++start) {
        bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
        ASSERT_EQ(bob->boot(false), "") << "start " << start;
        ASSERT_TRUE(bob->waitLogged("error", "decrypt_fail")) << "start " << start;
        // What Alice sends now opens, whether she has taken Bob's new session yet or not.
        const QString text = QStringLiteral("after%1").arg(start);
        sendTexts(*alice, toBob, {text});
        expected << text;
        EXPECT_EQ(bob->waitStored(toAlice, expected.size()), expected) << "start " << start;
        restarts += bob->loggedCount("device", "legacy_reinit");
        if (start == 3) {
            EXPECT_EQ(bob->loggedCount("error", "poison_dropped"), 1);
            EXPECT_TRUE(spinUntil([&] { return queuedFor(b) == 0; }, kNetworkWaitMs));
        }
        ASSERT_EQ(bob->quit(), "");
    }
    EXPECT_LE(restarts, 1);

    // Nothing comes again at the next start, and the two still talk both ways.
    bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(bob->boot(false), "");
    sendTexts(*alice, toBob, {QStringLiteral("again")});
    expected << QStringLiteral("again");
    EXPECT_EQ(bob->waitStored(toAlice, expected.size()), expected);
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 0);
    sendTexts(*bob, toAlice, {QStringLiteral("reply")});
    EXPECT_EQ(alice->waitStored(toBob, 1), QStringList{QStringLiteral("reply")});
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

// Alice is killed in the middle of a burst, while her session's saves run behind what she seals. No
// envelope Bob got may have been sealed by a session state newer than the one on Alice's disk: after
// her restart every text she stored reaches Bob once and in order, and what she sends next still opens
// there (sealed again with a state Bob has already passed, it would be dropped as a repeat). The burst
// is longer than the page a conversation loads at start: the texts still waiting before that page are
// sent too, before the ones in it.
TEST_F(SessionsProcessTest, ASenderKilledDuringABurstLosesNothingAndWhatItSendsNextOpens)
{
    auto alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    HeadlessProcess bob(dir("bob"), base);
    ASSERT_EQ(alice->boot(true), "");
    ASSERT_EQ(bob.boot(true), "");
    const std::string a = alice->accountId();
    const std::string b = bob.accountId();
    const auto added = alice->call(Json{{"cmd", "addContactById"}, {"accountId", b}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << alice->stderrText();
    const std::string toBob = (*added)["conversation"].get<std::string>();
    sendTexts(*alice, toBob, {QStringLiteral("first")});
    const auto arrived = bob.waitEvent("message");
    ASSERT_TRUE(arrived) << bob.stderrText();
    const std::string toAlice = (*arrived)["conversation"].get<std::string>();
    ASSERT_EQ(bob.waitStored(toAlice, 1), QStringList{QStringLiteral("first")});

    const size_t before = envelopesSent(a, b).size();
    sendTexts(*alice, toBob, numbered(QStringLiteral("a"), 0, 400));
    ASSERT_TRUE(spinUntil([&] { return envelopesSent(a, b).size() >= before + 15; }, kNetworkWaitMs));
    alice->kill();
    alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    ASSERT_EQ(alice->boot(false), "");

    // What Alice stored before the kill goes out from her outbox; nothing else was ever shown.
    const QStringList stored = alice->storedTexts(toBob, false);
    ASSERT_GE(stored.size(), 16) << "the burst had been stored up to its sent part at least";
    EXPECT_EQ(stored.join(u' ').toStdString(),
        (QStringList{QStringLiteral("first")} + numbered(QStringLiteral("a"), 0, int(stored.size()) - 1))
            .join(u' ')
            .toStdString());
    EXPECT_EQ(
        bob.waitStored(toAlice, stored.size()).join(u' ').toStdString(), stored.join(u' ').toStdString());

    const QStringList next = numbered(QStringLiteral("after"), 0, 10);
    sendTexts(*alice, toBob, next);
    EXPECT_EQ(bob.waitStored(toAlice, stored.size() + next.size()).join(u' ').toStdString(),
        (stored + next).join(u' ').toStdString());
    EXPECT_EQ(bob.loggedCount("error", "decrypt_fail"), 0);
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob.quit(), "");
}

// Bob's client is killed while it takes in a backlog, whose session state it saves once per batch of
// texts: after his restart every text Alice sent is there exactly once and in order (none stored
// without the session having passed it, none taken for a repeat of one that was not stored), and what
// she sends next still opens.
TEST_F(SessionsProcessTest, AReceiverKilledDuringABacklogLosesNothingAndWhatComesNextOpens)
{
    HeadlessProcess alice(dir("alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(alice.boot(true), "");
    ASSERT_EQ(bob->boot(true), "");
    const std::string b = bob->accountId();
    const auto added = alice.call(Json{{"cmd", "addContactById"}, {"accountId", b}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << alice.stderrText();
    const std::string toBob = (*added)["conversation"].get<std::string>();
    sendTexts(alice, toBob, {QStringLiteral("first")});
    const auto arrived = bob->waitEvent("message");
    ASSERT_TRUE(arrived) << bob->stderrText();
    const std::string toAlice = (*arrived)["conversation"].get<std::string>();
    ASSERT_EQ(bob->waitStored(toAlice, 1), QStringList{QStringLiteral("first")});
    ASSERT_TRUE(spinUntil([&] { return queuedFor(b) == 0; }, kNetworkWaitMs));
    EXPECT_EQ(bob->quit(), "");

    constexpr int kBacklog = 600;
    const QStringList backlog = numbered(QStringLiteral("b"), 0, kBacklog);
    sendTexts(alice, toBob, backlog);
    ASSERT_TRUE(spinUntil([&] { return queuedFor(b) >= size_t(kBacklog); }, kNetworkWaitMs)) << queuedFor(b);
    bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(bob->boot(false), "");
    ASSERT_TRUE(bob->waitCount("message", kBacklog / 4)) << bob->stderrText();
    bob->kill();
    ASSERT_GT(queuedFor(b), 0u) << "killed before the backlog was taken in";

    bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    ASSERT_EQ(bob->boot(false), "");
    const QStringList expected = QStringList{QStringLiteral("first")} + backlog;
    EXPECT_EQ(bob->waitStored(toAlice, expected.size()).join(u' ').toStdString(),
        expected.join(u' ').toStdString());
    const QStringList next = numbered(QStringLiteral("after"), 0, 10);
    sendTexts(alice, toBob, next);
    EXPECT_EQ(bob->waitStored(toAlice, expected.size() + next.size()).join(u' ').toStdString(),
        (expected + next).join(u' ').toStdString());
    EXPECT_TRUE(spinUntil([&] { return queuedFor(b) == 0; }, kNetworkWaitMs));
    EXPECT_EQ(bob->loggedCount("error", "decrypt_fail"), 0);
    EXPECT_EQ(alice.quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

// A relay hands Alice a start made by a brand-new identity as her contact Bob's. It is taken (a
// contact may restore on a new install), yet Bob's session stays beside it: Bob's own next text still
// opens, and Alice's reply to it goes on his session and reaches him.
TEST_F(SessionsProcessTest, AStartUnderAnotherIdentityLeavesTheContactsSessionToTheContact)
{
    auto alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(dir("bob"), base);
    auto mallory = std::make_unique<HeadlessProcess>(dir("mallory"), base);
    ASSERT_EQ(alice->boot(true), "");
    ASSERT_EQ(bob->boot(true), "");
    ASSERT_EQ(mallory->boot(true), "");
    const std::string a = alice->accountId();
    const std::string b = bob->accountId();
    const std::string m = mallory->accountId();
    const auto chats = helloToBob(*alice, *bob, b);
    const std::string toBob = chats.first;
    const std::string toAlice = chats.second;
    ASSERT_FALSE(toAlice.empty());
    sendTexts(*bob, toAlice, {QStringLiteral("hi")});
    ASSERT_EQ(alice->waitStored(toBob, 1), QStringList{QStringLiteral("hi")});
    const auto verified = alice->call(Json{{"cmd", "setVerified"}, {"accountId", b}, {"on", true}});
    ASSERT_TRUE(verified && (*verified)["ok"] == true);

    // Mallory's envelopes for Alice, taken out of her queues while she is away and queued as Bob's.
    ASSERT_EQ(alice->quit(), "");
    const auto toAliceFromMallory = mallory->call(Json{{"cmd", "addContactById"}, {"accountId", a}});
    ASSERT_TRUE(toAliceFromMallory && (*toAliceFromMallory)["ok"] == true) << mallory->stderrText();
    const std::string malloryChat = (*toAliceFromMallory)["conversation"].get<std::string>();
    const QString forged = QStringLiteral("new phone, same Bob");
    sendTexts(*mallory, malloryChat, {forged});
    const auto queuedFromMallory = [&] {
        std::vector<std::pair<std::string, Json>> out;
        if (const relay::Account* target = server->state().account(a)) {
            for (const auto& [key, queue] : target->queues) {
                for (const Json& message : queue) {
                    if (message.value("from", "") == m)
                        out.emplace_back(key, message);
                }
            }
        }
        return out;
    };
    const auto sent = [&] {
        const auto listed = mallory->call(Json{{"cmd", "messages"}, {"conversation", malloryChat}});
        if (!listed)
            return false;
        for (const Json& message : (*listed)["messages"]) {
            if (message.value("text", "") == forged.toStdString())
                return message.value("status", "") != "sending";
        }
        return false;
    };
    ASSERT_TRUE(spinUntil(sent, kNetworkWaitMs));
    std::vector<QString> relabelled;
    for (const auto& [key, message] : queuedFromMallory()) {
        const QString envelope = QString::fromStdString(message.value("ciphertext", ""));
        if (std::find(relabelled.begin(), relabelled.end(), envelope) == relabelled.end())
            relabelled.push_back(envelope);
        server->state().apply(relay::RelayState::ackRecord(a, key, message.value("id", "")));
    }
    ASSERT_FALSE(relabelled.empty());
    ASSERT_TRUE(queuedFromMallory().empty());
    for (const QString& envelope : relabelled)
        queueMessage(a, b, envelope);

    alice = std::make_unique<HeadlessProcess>(dir("alice"), base);
    ASSERT_EQ(alice->boot(false), "");
    ASSERT_TRUE(spinUntil([&] { return alice->storedTexts(toBob).contains(forged); }, kNetworkWaitMs))
        << alice->storedTexts(toBob).join(u'|').toStdString();
    // Never in silence: the chat says so at once, its row is marked, and the verified mark is gone.
    const auto changeLines = [&] {
        return alice->storedTexts(toBob, false).filter(QStringLiteral("'s safety number has changed")).size();
    };
    EXPECT_GE(changeLines(), 1);
    const auto change = alice->call(Json{{"cmd", "keyChange"}, {"accountId", b}});
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["unseen"], true);
    EXPECT_EQ((*change)["verified"], false);
    EXPECT_EQ((*change)["held"], true);

    // Bob's own next text opens, on the session Alice held before.
    sendTexts(*bob, toAlice, {QStringLiteral("still me")});
    ASSERT_TRUE(spinUntil(
        [&] { return alice->storedTexts(toBob).contains(QStringLiteral("still me")); }, kNetworkWaitMs))
        << alice->storedTexts(toBob).join(u'|').toStdString();

    // Bob was verified: Alice's reply waits for her choice, then goes on his session again.
    const auto held
        = alice->call(Json{{"cmd", "sendMessage"}, {"conversation", toBob}, {"text", "too soon"}});
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["error"], Messenger::kSendHeldError);
    ASSERT_TRUE(alice->call(Json{{"cmd", "sendAnyway"}, {"accountId", b}}));
    const auto reply = alice->call(Json{{"cmd", "sendMessage"}, {"conversation", toBob}, {"text", "reply"}});
    ASSERT_TRUE(reply && (*reply)["ok"] == true) << alice->stderrText();
    EXPECT_TRUE(spinUntil(
        [&] { return bob->storedTexts(toAlice).contains(QStringLiteral("reply")); }, kNetworkWaitMs))
        << bob->storedTexts(toAlice).join(u'|').toStdString();
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
    EXPECT_EQ(mallory->quit(), "");
}

} // namespace
