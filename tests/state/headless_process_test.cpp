// Two headless clients as separate processes against one relay: each creates its identity, registers
// and joins; one restarts on its folder and comes back as the same account.
#include "headless_process.h"
#include "state/account/account.h"
#include "state/messaging/own_devices.h"

#include <QRandomGenerator>

using namespace statetest;

namespace {

// Runs end-to-end scenarios on real client processes that talk to one relay living inside the test
// process. A test starts clients on folders of its own, brings them up in the order dataReady,
// identity, connected, and then drives them with JSON commands. It checks the answers, the events
// and what a client reads back from its data. Lines a client wrote stay in its `lines`, so waiting
// for an event also succeeds when it came before the wait began. A folder outlives its process,
// which is how the restart, kill and offline checks reopen the same account.
class HeadlessProcessTest : public ProcessRelayTest { };

// Does by hand the steps that `boot(true)` bundles, so that the state after joining can be checked
// in between. The second half reopens the first folder without generating an identity: the account
// id can then only match if it was kept in the folder.
TEST_F(HeadlessProcessTest, TwoClientsRegisterJoinAndOneRestartsAsTheSameAccount)
{
    const QString aliceDir = folders.path() + QStringLiteral("/alice");
    std::vector<std::string> accounts;
    {
        // Both clients live in this inner block, so their processes are gone before the folder is
        // opened again below. The destructor kills a client that an early assertion left running.
        HeadlessProcess alice(aliceDir, base);
        HeadlessProcess bob(folders.path() + QStringLiteral("/bob"), base);
        for (HeadlessProcess* p : {&alice, &bob}) {
            ASSERT_TRUE(p->waitEvent("dataReady")) << p->stderrText();
            const auto made = p->call(Json{{"cmd", "generateIdentity"}});
            ASSERT_TRUE(made && (*made)["ok"] == true) << p->stderrText();
            ASSERT_TRUE(p->waitEvent("connected")) << p->stderrText();
            const auto state = p->call(Json{{"cmd", "state"}});
            ASSERT_TRUE(state);
            EXPECT_EQ((*state)["relayStatus"], "registered");
            EXPECT_EQ((*state)["channelJoined"], true);
            ASSERT_TRUE((*state)["accountId"].is_string());
            accounts.push_back((*state)["accountId"].get<std::string>());
            // Asks the relay itself, so a client that merely reports having joined would not pass.
            EXPECT_EQ(server->joinedCount(accounts.back()), 1);
        }
        EXPECT_NE(accounts[0], accounts[1]);

        // Errors come back as answers, not as a dead process.
        const auto refused = alice.call(Json{{"cmd", "setHandle"}, {"text", "no spaces please"}});
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["ok"], false);
        EXPECT_EQ((*refused)["error"], Account::kHandleInvalidText);
        // A command the client does not know must still get an answer carrying its id; otherwise
        // `call` would wait out its time and return none.
        const auto unknown = alice.call(Json{{"cmd", "flyToTheMoon"}});
        ASSERT_TRUE(unknown);
        EXPECT_EQ((*unknown)["ok"], false);

        // `quit` returns an empty string on success, so a failure prints its reason here.
        EXPECT_EQ(alice.quit(), "");
        EXPECT_EQ(bob.quit(), "");
    }
    // The process has ended, but the relay notices the lost connection in its own time, so the
    // count is polled. Waiting for zero keeps the old connection from being mistaken for the
    // restarted client's.
    ASSERT_TRUE(spinUntil([&] { return server->joinedCount(accounts[0]) == 0; }, kNetworkWaitMs));

    HeadlessProcess again(aliceDir, base);
    const auto booted = again.waitEvent("booted");
    ASSERT_TRUE(booted) << again.stderrText();
    // True without a `generateIdentity` call in this process: the identity was loaded from the
    // folder.
    EXPECT_EQ((*booted)["onboarded"], true);
    ASSERT_TRUE(again.waitEvent("connected")) << again.stderrText();
    const auto state = again.call(Json{{"cmd", "state"}});
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["accountId"], accounts[0]);
    EXPECT_EQ(again.quit(), "");
}

// Kills the receiver up to three times while a batch is under way and checks that nothing is lost,
// doubled or reordered. The result is read with "messages", so the count has to stay within what a
// conversation loads at start.
TEST_F(HeadlessProcessTest, MessagesSurviveAReceiverKilledWhileTheyArrive)
{
    constexpr int kMessages = 60; // within the first page the conversation loads at start
    const QString bobDir = folders.path() + QStringLiteral("/bob");
    HeadlessProcess alice(folders.path() + QStringLiteral("/alice"), base);
    // Held by pointer because a HeadlessProcess cannot be copied or restarted; each new start is a
    // new object on the same folder.
    auto bob = std::make_unique<HeadlessProcess>(bobDir, base);
    std::string bobAccount;
    for (HeadlessProcess* p : {&alice, bob.get()}) {
        ASSERT_EQ(p->boot(true), "");
    }
    bobAccount = bob->accountId();
    const auto added = alice.call(Json{{"cmd", "addContactById"}, {"accountId", bobAccount}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : alice.stderrText());
    const std::string conversation = (*added)["conversation"].get<std::string>();
    // Uses `send`, not `call`: waiting for an answer each time would space the messages out, and
    // the kills are meant to land in the middle of the stream.
    for (int i = 0; i < kMessages; ++i)
        alice.send(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", "t" + std::to_string(i)}});

    // Bob is killed three times at random moments while the messages come in, and started again.
    for (int round = 0; round < 3; ++round) {
        // Once everything has arrived there is nothing left to interrupt.
        // The first message may take a while under the sanitizers; later rounds wait less.
        if (!bob->waitEvent("message", round == 0 ? kNetworkWaitMs : 5000))
            break;
        // Gives 0 to 199 ms, so the kill falls at a different point of the receiving work on each
        // run.
        spinFor(int(QRandomGenerator::global()->bounded(200)));
        // `kill` waits for the process to end. This must come before the next line, which starts
        // the new process on the folder before the old object is destroyed.
        bob->kill();
        // The new object begins with empty `lines`, so the next round's wait for "message" sees
        // only what arrives after this restart.
        bob = std::make_unique<HeadlessProcess>(bobDir, base);
        ASSERT_TRUE(bob->waitEvent("connected")) << bob->stderrText();
    }
    // Every message is stored exactly once, in the order it was sent.
    QStringList texts;
    const bool complete = spinUntil(
        [&] {
            // Bob's conversation id is looked up on his side. Alice is his only peer, so the first
            // entry is the right one, once the list is no longer empty.
            const auto list = bob->call(Json{{"cmd", "conversations"}});
            if (!list || (*list)["conversations"].empty())
                return false;
            const auto messages
                = bob->call(Json{{"cmd", "messages"}, {"conversation", (*list)["conversations"][0]["id"]}});
            // Each pass reads the whole list again. Without clearing, a pass with 40 texts
            // followed by one with 60 would add up to 100.
            texts.clear();
            for (const Json& message : (*messages)["messages"])
                texts << QString::fromStdString(message["text"].get<std::string>());
            // At least, not exactly: with a duplicate the wait still ends, and the comparison
            // below then shows the wrong list instead of a timeout.
            return texts.size() >= kMessages;
        },
        kNetworkWaitMs * 2);
    ASSERT_TRUE(complete) << texts.join(QLatin1Char(' ')).toStdString();
    QStringList expected;
    for (int i = 0; i < kMessages; ++i)
        expected << QStringLiteral("t%1").arg(i);
    // List equality covers count, content and order at once: t0 to t59.
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(alice.quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

// The same scenario with more messages and up to six kills. The check uses "storedMessages", which
// reads the database, because the loaded page could not hold them all.
TEST_F(HeadlessProcessTest, AThousandMessagesSurviveAReceiverKilledAtRandomMoments)
{
    constexpr int kMessages = 1000; // far beyond the page of 80 loaded at start: read from the store
    const QString bobDir = folders.path() + QStringLiteral("/bob");
    HeadlessProcess alice(folders.path() + QStringLiteral("/alice"), base);
    auto bob = std::make_unique<HeadlessProcess>(bobDir, base);
    for (HeadlessProcess* p : {&alice, bob.get()}) {
        ASSERT_EQ(p->boot(true), "");
    }
    const std::string bobAccount = bob->accountId();
    const auto added = alice.call(Json{{"cmd", "addContactById"}, {"accountId", bobAccount}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : alice.stderrText());
    const std::string conversation = (*added)["conversation"].get<std::string>();
    for (int i = 0; i < kMessages; ++i)
        alice.send(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", "m" + std::to_string(i)}});

    // Killed (SIGKILL) at random moments while the messages come in, and started again each time.
    int kills = 0;
    for (int round = 0; round < 6; ++round) {
        // The first message may take a while under the sanitizers; later rounds wait less.
        if (!bob->waitEvent("message", round == 0 ? kNetworkWaitMs : 5000))
            break; // everything arrived: nothing left to interrupt
        // Gives 0 to 399 ms, a wider spread than in the smaller test.
        spinFor(int(QRandomGenerator::global()->bounded(400)));
        bob->kill();
        ++kills;
        bob = std::make_unique<HeadlessProcess>(bobDir, base);
        ASSERT_TRUE(bob->waitEvent("connected")) << bob->stderrText();
    }
    // If no message event came in the first round, the loop ends without a kill, and a complete
    // list would prove nothing about surviving one.
    EXPECT_GT(kills, 0);

    // Every message is stored exactly once, in the order it was sent.
    QStringList texts;
    const bool complete = spinUntil(
        [&] {
            const auto list = bob->call(Json{{"cmd", "conversations"}});
            if (!list || (*list)["conversations"].empty())
                return false;
            const auto stored = bob->call(
                Json{{"cmd", "storedMessages"}, {"conversation", (*list)["conversations"][0]["id"]}});
            if (!stored)
                return false;
            texts.clear();
            for (const Json& message : (*stored)["messages"])
                texts << QString::fromStdString(message["text"].get<std::string>());
            // Each pass fetches all rows stored so far, up to a thousand, so a pause between
            // passes leaves the client time to receive.
            if (texts.size() < kMessages)
                spinFor(200);
            return texts.size() >= kMessages;
        },
        kNetworkWaitMs * 4);
    ASSERT_TRUE(complete) << texts.size() << " stored";
    QStringList expected;
    for (int i = 0; i < kMessages; ++i)
        expected << QStringLiteral("m%1").arg(i);
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(alice.quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

} // namespace

// `boot` does not fit here: the second client gets no identity of its own and connects only after
// the first has handed it the account. The order is fixed: show the code, hand over, poll,
// connect.
TEST_F(HeadlessProcessTest, SecondClientLinkedFromTheFirstByItsQrText)
{
    HeadlessProcess first(folders.path() + QStringLiteral("/first"), base);
    HeadlessProcess second(folders.path() + QStringLiteral("/second"), base);
    ASSERT_TRUE(first.waitEvent("dataReady")) << first.stderrText();
    ASSERT_TRUE(second.waitEvent("dataReady")) << second.stderrText();
    const auto made = first.call(Json{{"cmd", "generateIdentity"}});
    ASSERT_TRUE(made && (*made)["ok"] == true) << first.stderrText();
    ASSERT_TRUE(first.waitEvent("connected")) << first.stderrText();

    const auto shown = second.call(Json{{"cmd", "beginDeviceLink"}});
    ASSERT_TRUE(shown && (*shown)["qr"].is_string()) << second.stderrText();
    const auto handed = first.call(Json{{"cmd", "provisionScannedDevice"}, {"text", (*shown)["qr"]}});
    ASSERT_TRUE(handed && (*handed)["ok"] == true) << (handed ? handed->dump() : first.stderrText());
    const auto polled = second.call(Json{{"cmd", "pollDeviceLink"}});
    ASSERT_TRUE(polled && (*polled)["completed"] == true) << (polled ? polled->dump() : second.stderrText());
    ASSERT_TRUE(second.waitEvent("connected")) << second.stderrText();
    // `value_or` turns a missing answer into an empty Json, so the comparison fails instead of
    // reading an empty optional.
    EXPECT_EQ(second.call(Json{{"cmd", "state"}}).value_or(Json())["accountId"], (*made)["accountId"]);

    // Each pass asks for a fresh list, until the first client sees both itself and the linked
    // device.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto listed = first.call(Json{{"cmd", "refreshDevices"}});
            return listed && (*listed)["devices"].size() == 2;
        },
        kNetworkWaitMs));
    const auto refused = first.call(Json{{"cmd", "provisionScannedDevice"}, {"text", "not a code"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], OwnDevices::kNotLinkCodeText);
    EXPECT_EQ(first.quit(), "");
    EXPECT_EQ(second.quit(), "");
}

TEST_F(HeadlessProcessTest, TwoClientsPlaceAnswerAndEndAVoiceCall)
{
    HeadlessProcess alice(folders.path() + QStringLiteral("/alice"), base);
    HeadlessProcess bob(folders.path() + QStringLiteral("/bob"), base);
    std::vector<std::string> accounts;
    for (HeadlessProcess* p : {&alice, &bob}) {
        ASSERT_EQ(p->boot(true), "");
        accounts.push_back(p->accountId());
    }
    const auto added = alice.call(Json{{"cmd", "addContactById"}, {"accountId", accounts[1]}});
    ASSERT_TRUE(added && (*added)["ok"] == true) << alice.stderrText();
    ASSERT_TRUE(bob.call(Json{{"cmd", "addContactById"}, {"accountId", accounts[0]}}));
    // Builds a matcher for one call phase. The inner lambda captures `name` by copy because it
    // outlives the argument. The event is tested first, so "phase" is read only on call lines.
    const auto phase = [](const std::string& name) {
        return
            [name](const Json& line) { return line.value("event", "") == "call" && line["phase"] == name; };
    };

    const auto placed = alice.call(Json{{"cmd", "startCall"}, {"peer", accounts[1]}});
    ASSERT_TRUE(placed && (*placed)["ok"] == true) << alice.stderrText();
    const auto ringing = bob.waitFor(phase("incoming"));
    ASSERT_TRUE(ringing) << bob.stderrText();
    EXPECT_EQ((*ringing)["peer"], accounts[0]);
    const auto answered = bob.call(Json{{"cmd", "acceptIncomingCall"}});
    ASSERT_TRUE(answered && (*answered)["ok"] == true);
    // Both sides must report "active" before the hang-up; otherwise the log might not show a
    // connected call. Either may come first, since earlier lines are kept.
    ASSERT_TRUE(alice.waitFor(phase("active")));
    ASSERT_TRUE(bob.waitFor(phase("active")));

    ASSERT_TRUE(alice.call(Json{{"cmd", "hangUp"}}));
    ASSERT_TRUE(bob.waitFor(phase("ended")));
    for (HeadlessProcess* p : {&alice, &bob}) {
        std::optional<Json> state;
        // The log entry may appear after the "ended" event, and its numeric id later still, so it
        // is polled. The size is checked before the first entry is read. `state` keeps the last
        // answer for the checks below.
        ASSERT_TRUE(spinUntil(
            [&] {
                state = p->call(Json{{"cmd", "callState"}});
                return state && (*state)["log"].size() == 1 && (*state)["log"][0]["id"].is_number();
            },
            kNetworkWaitMs));
        EXPECT_EQ((*state)["log"][0]["connected"], true);
        // Both logs give the same reason, although only Alice hung up.
        EXPECT_EQ((*state)["log"][0]["reason"], "hangup");
    }
    EXPECT_EQ(alice.quit(), "");
    EXPECT_EQ(bob.quit(), "");
}

// An edit, a reaction and an unsend reach the peer and the database, and "dump" reads the rows back,
// also from a folder opened again while the relay is out of reach.
TEST_F(HeadlessProcessTest, EditReactionAndUnsendReachThePeerAndTheDumpReadsThemBack)
{
    const std::string kThumbsUp = "\xF0\x9F\x91\x8D";
    const QString aliceDir = folders.path() + QStringLiteral("/alice");
    HeadlessProcess alice(aliceDir, base);
    HeadlessProcess bob(folders.path() + QStringLiteral("/bob"), base);
    std::vector<std::string> accounts;
    for (HeadlessProcess* p : {&alice, &bob}) {
        ASSERT_EQ(p->boot(true), "");
        accounts.push_back(p->accountId());
    }
    const auto toBob = alice.call(Json{{"cmd", "addContactById"}, {"accountId", accounts[1]}});
    const auto toAlice = bob.call(Json{{"cmd", "addContactById"}, {"accountId", accounts[0]}});
    ASSERT_TRUE(toBob && toAlice && (*toBob)["ok"] == true && (*toAlice)["ok"] == true);
    const std::string ab = (*toBob)["conversation"].get<std::string>();
    const std::string ba = (*toAlice)["conversation"].get<std::string>();
    for (const char* text : {"one", "two"})
        ASSERT_TRUE(alice.call(Json{{"cmd", "sendMessage"}, {"conversation", ab}, {"text", text}}));
    // Bob must hold both texts before his message ids are looked up below.
    ASSERT_EQ(bob.waitStored(ba, 2), QStringList({"one", "two"}));

    // The ids of a text in a conversation's loaded messages, by its text.
    const auto idOf = [](HeadlessProcess& p, const std::string& conversation, const std::string& text) {
        const auto messages = p.call(Json{{"cmd", "messages"}, {"conversation", conversation}});
        for (const Json& m : messages ? (*messages)["messages"] : Json::array()) {
            if (m["text"] == text)
                return m["id"].get<std::string>();
        }
        return std::string();
    };
    const auto ok = [](const std::optional<Json>& answer) { return answer && (*answer)["ok"] == true; };
    const std::string one = idOf(alice, ab, "one");
    const std::string two = idOf(alice, ab, "two");
    // Bob's reaction names the message by the id his own client gives, so it is looked up there
    // and not taken from Alice.
    const std::string oneAtBob = idOf(bob, ba, "one");
    // `idOf` returns an empty string when there is no answer or no such text; stopping here keeps
    // the commands below from running with an empty id.
    ASSERT_FALSE(one.empty() || two.empty() || oneAtBob.empty());
    EXPECT_TRUE(ok(alice.call(
        Json{{"cmd", "editMessage"}, {"conversation", ab}, {"messageId", one}, {"text", "one, edited"}})));
    EXPECT_TRUE(ok(alice.call(Json{{"cmd", "unsend"}, {"conversation", ab}, {"messageId", two}})));
    EXPECT_TRUE(ok(bob.call(
        Json{{"cmd", "react"}, {"conversation", ba}, {"messageId", oneAtBob}, {"emoji", kThumbsUp}})));
    // Leaves out "messageId": the client must refuse the command with an answer and keep running.
    const auto missing = alice.call(Json{{"cmd", "editMessage"}, {"conversation", ab}, {"text", "?"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["ok"], false);

    // Each side's stored rows of the 1:1 conversation, by text: {edited, reaction}.
    const auto rows = [](HeadlessProcess& p, const std::string& conversation) {
        std::map<std::string, std::pair<bool, Json>> out;
        const auto dump = p.call(Json{{"cmd", "dump"}});
        for (const Json& c : dump ? (*dump)["conversations"] : Json::array()) {
            if (c["id"] != conversation)
                continue;
            for (const Json& m : c["messages"])
                out[m["text"].get<std::string>()] = {m["edited"].get<bool>(), m["reaction"]};
        }
        return out;
    };
    using Rows = std::map<std::string, std::pair<bool, Json>>;
    // One row is expected, because the unsent "two" must be gone from the dump. The edit came from
    // Alice and the reaction from Bob, so equal rows on both sides show that each change crossed
    // over.
    const Rows atBob{{"one, edited", {true, kThumbsUp}}};
    const Rows atAlice{{"one, edited", {true, kThumbsUp}}};
    EXPECT_TRUE(spinUntil(
        [&] {
            if (rows(bob, ba) == atBob && rows(alice, ab) == atAlice)
                return true;
            spinFor(100);
            return false;
        },
        kNetworkWaitMs))
        << "bob: " << rows(bob, ba).size() << " rows, alice: " << rows(alice, ab).size() << " rows";
    // Alice has to end before the reader opens the same folder.
    EXPECT_EQ(alice.quit(), "");

    HeadlessProcess reader(aliceDir, QStringLiteral("http://127.0.0.1:9"));
    // Waits for the data alone; "connected" cannot come with the relay out of reach, so `boot`
    // would fail here.
    ASSERT_TRUE(reader.waitEvent("dataReady")) << reader.stderrText();
    EXPECT_EQ(rows(reader, ab), atAlice);
    EXPECT_EQ(reader.quit(), "");
    EXPECT_EQ(bob.quit(), "");
}
