// Linked devices as separate headless processes through the local relay: once the first device
// revokes the linked one, the linked one neither reaches the account's contacts nor gets what they
// send to the account, says it was removed and fails what waits to go out and what is written later,
// also after a restart; a link past the account's device cap is refused with the reason.
#include "headless_process.h"
#include "state/account/account.h"

#include <algorithm>

using namespace statetest;

namespace {

class DevicesProcessTest : public ProcessRelayTest {
protected:
    static std::string field(HeadlessProcess& p, const char* key)
    {
        const auto state = p.call(Json{{"cmd", "state"}});
        return state && state->contains(key) && (*state)[key].is_string() ? (*state)[key].get<std::string>()
                                                                          : std::string();
    }
    static std::string conversationWith(HeadlessProcess& p, const std::string& account)
    {
        const auto added = p.call(Json{{"cmd", "addContactById"}, {"accountId", account}});
        EXPECT_TRUE(added && added->value("ok", false)) << (added ? added->dump() : p.stderrText());
        return added ? added->value("conversation", "") : std::string();
    }
    static std::optional<Json> waitMessage(HeadlessProcess& p, const std::string& text)
    {
        return p.waitFor([&](const Json& line) {
            return line.value("event", "") == "message" && line["message"].value("text", "") == text;
        });
    }
    static std::vector<std::string> storedTexts(HeadlessProcess& p, const std::string& conversation)
    {
        std::vector<std::string> out;
        const auto stored = p.call(Json{{"cmd", "storedMessages"}, {"conversation", conversation}});
        if (stored && stored->value("messages", Json::array()).is_array()) {
            for (const Json& message : stored->value("messages", Json::array()))
                out.push_back(message.value("text", ""));
        }
        return out;
    }
    static bool loggedAction(HeadlessProcess& p, const char* category, const char* action)
    {
        const auto events = p.call(Json{{"cmd", "events"}, {"category", category}, {"limit", 2000}});
        if (!events)
            return false;
        for (const Json& event : events->value("events", Json::array())) {
            if (event.value("action", "") == action)
                return true;
        }
        return false;
    }

    // The device's last diagnostic lines, for a failure's message.
    static std::string recentEvents(HeadlessProcess& p)
    {
        const auto events = p.call(Json{{"cmd", "events"}, {"limit", 60}});
        return events ? events->dump() : p.stderrText();
    }
};

TEST_F(DevicesProcessTest, RevokedDeviceIsRefusedBothWaysAlsoAfterARestart)
{
    const QString secondDir = folders.path() + QStringLiteral("/second");
    HeadlessProcess first(folders.path() + QStringLiteral("/first"), base);
    HeadlessProcess bob(folders.path() + QStringLiteral("/bob"), base);
    auto second = std::make_unique<HeadlessProcess>(secondDir, base);
    for (HeadlessProcess* p : {&first, &bob}) {
        ASSERT_EQ(p->boot(true), "");
    }
    ASSERT_TRUE(second->waitEvent("dataReady")) << second->stderrText();
    const auto shown = second->call(Json{{"cmd", "beginDeviceLink"}});
    ASSERT_TRUE(shown && shown->value("qr", Json()).is_string()) << second->stderrText();
    const auto handed = first.call(Json{{"cmd", "provisionScannedDevice"}, {"text", (*shown)["qr"]}});
    ASSERT_TRUE(handed && handed->value("ok", false)) << (handed ? handed->dump() : first.stderrText());
    const auto polled = second->call(Json{{"cmd", "pollDeviceLink"}});
    ASSERT_TRUE(polled && polled->value("completed", false))
        << (polled ? polled->dump() : second->stderrText());
    ASSERT_TRUE(second->waitEvent("connected")) << second->stderrText();

    const std::string account = field(first, "accountId");
    const std::string bobAccount = field(bob, "accountId");
    std::string secondId;
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto listed = first.call(Json{{"cmd", "refreshDevices"}});
            secondId = field(*second, "deviceId");
            return listed && listed->value("devices", Json::array()).size() == 2 && !secondId.empty();
        },
        kNetworkWaitMs));
    // One side starts the conversation and the other answers on it, so the sessions in use are settled
    // before the revocation (two starts crossing with a linked device in play are another matter).
    const std::string firstToBob = conversationWith(first, bobAccount);
    first.send(Json{{"cmd", "sendMessage"}, {"conversation", firstToBob}, {"text", "hello"}});
    ASSERT_TRUE(waitMessage(bob, "hello")) << bob.stderrText();
    const std::string bobToAccount = conversationWith(bob, account);
    bob.send(Json{{"cmd", "sendMessage"}, {"conversation", bobToAccount}, {"text", "hello back"}});
    ASSERT_TRUE(waitMessage(first, "hello back")) << first.stderrText();
    const std::string secondToBob = conversationWith(*second, bobAccount);

    // Before the revocation the linked device speaks for the account.
    second->send(Json{{"cmd", "sendMessage"}, {"conversation", secondToBob}, {"text", "before"}});
    ASSERT_TRUE(waitMessage(bob, "before")) << bob.stderrText();

    const int disconnects = second->count("disconnected");
    const auto revoked = first.call(Json{{"cmd", "revokeDevice"}, {"deviceId", secondId}});
    ASSERT_TRUE(revoked && revoked->value("ok", false)) << (revoked ? revoked->dump() : first.stderrText());
    // The relay closes its channel at once.
    ASSERT_TRUE(second->waitFor([&](const Json&) { return second->count("disconnected") > disconnects; }));

    // Refused both ways: what it sends goes nowhere, and what the account is sent does not reach it.
    second->send(
        Json{{"cmd", "sendMessage"}, {"conversation", secondToBob}, {"text", "after the revocation"}});
    // It learns it was removed (its token is refused, a new login is refused the join) instead of
    // reconnecting for ever, and the text that waited is marked failed with a notice.
    ASSERT_TRUE(second->waitEvent("deviceRemoved")) << recentEvents(*second);
    EXPECT_EQ(field(*second, "relayError"), "This device was removed from your account");
    ASSERT_TRUE(spinUntil(
        [&] {
            const std::vector<std::string> texts = storedTexts(*second, secondToBob);
            return std::count(texts.begin(), texts.end(),
                       "A message was not sent: this device was removed from your account.")
                == 1;
        },
        kNetworkWaitMs))
        << second->stderrText();
    EXPECT_TRUE(loggedAction(*second, "error", "outbox_failed"));
    first.send(Json{{"cmd", "sendMessage"}, {"conversation", firstToBob}, {"text", "from the first"}});
    ASSERT_TRUE(waitMessage(bob, "from the first")) << bob.stderrText();
    // What a contact sends the account still reaches the device that stays, on its first try.
    bob.send(Json{{"cmd", "sendMessage"}, {"conversation", bobToAccount}, {"text", "to the account"}});
    ASSERT_TRUE(waitMessage(first, "to the account")) << first.stderrText();

    // Restarted, it is still refused: no channel, no record, no queue, and it says so again.
    second->kill();
    second = std::make_unique<HeadlessProcess>(secondDir, base);
    ASSERT_TRUE(second->waitEvent("dataReady")) << second->stderrText();
    second->send(Json{{"cmd", "sendMessage"}, {"conversation", secondToBob}, {"text", "after the restart"}});
    ASSERT_TRUE(second->waitEvent("deviceRemoved")) << recentEvents(*second);
    EXPECT_EQ(second->count("connected"), 0);
    const auto listed = first.call(Json{{"cmd", "refreshDevices"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->value("devices", Json::array()).size(), 1u);
    const relay::Account* relayAccount = server->state().account(account);
    ASSERT_TRUE(relayAccount);
    EXPECT_FALSE(relayAccount->device(secondId));
    EXPECT_EQ(relayAccount->queues.count(secondId), 0u);

    // What is written once it knows fails as well, with the same notice: no channel will send it. The
    // text of the restart and these three are each marked failed (the one of the first run may be
    // again, should the kill have come before its mark was stored).
    for (const char* text : {"queued one", "queued two", "queued three"}) {
        const auto answer
            = second->call(Json{{"cmd", "sendMessage"}, {"conversation", secondToBob}, {"text", text}});
        ASSERT_TRUE(answer && answer->value("ok", false)) << (answer ? answer->dump() : second->stderrText());
    }
    const auto failedHere = [&] {
        int n = 0;
        const auto events = second->call(Json{{"cmd", "events"}, {"category", "error"}, {"limit", 2000}});
        for (const Json& event : events ? events->value("events", Json::array()) : Json::array()) {
            if (event.value("action", "") == "outbox_failed")
                n += event.value("data", Json::object()).value("n", 0);
        }
        return n;
    };
    EXPECT_TRUE(spinUntil([&] { return failedHere() >= 4; }, kNetworkWaitMs)) << recentEvents(*second);

    const std::vector<std::string> atBob = storedTexts(bob, bobToAccount);
    EXPECT_EQ(std::count(atBob.begin(), atBob.end(), "before"), 1);
    EXPECT_EQ(std::count(atBob.begin(), atBob.end(), "after the revocation"), 0);
    EXPECT_EQ(std::count(atBob.begin(), atBob.end(), "after the restart"), 0);
    const std::vector<std::string> atSecond = storedTexts(*second, secondToBob);
    EXPECT_EQ(std::count(atSecond.begin(), atSecond.end(), "to the account"), 0);
    EXPECT_EQ(std::count(atSecond.begin(), atSecond.end(), "from the first"), 0);

    EXPECT_EQ(first.quit(), "");
    EXPECT_EQ(bob.quit(), "");
    EXPECT_EQ(second->quit(), "");
}

TEST_F(DevicesProcessTest, ALinkPastTheDeviceCapIsRefusedWithTheReason)
{
    HeadlessProcess first(folders.path() + QStringLiteral("/first"), base);
    HeadlessProcess second(folders.path() + QStringLiteral("/second"), base);
    ASSERT_EQ(first.boot(true), "");
    const std::string account = field(first, "accountId");
    ASSERT_TRUE(spinUntil(
        [&] {
            const relay::Account* a = server->state().account(account);
            return a && a->devices.size() == 1;
        },
        kNetworkWaitMs));
    server->config().deviceCap = 1;

    ASSERT_TRUE(second.waitEvent("dataReady")) << second.stderrText();
    const auto shown = second.call(Json{{"cmd", "beginDeviceLink"}});
    ASSERT_TRUE(shown && shown->value("qr", Json()).is_string()) << second.stderrText();
    const auto handed = first.call(Json{{"cmd", "provisionScannedDevice"}, {"text", (*shown)["qr"]}});
    ASSERT_TRUE(handed && handed->value("ok", false)) << (handed ? handed->dump() : first.stderrText());
    const auto polled = second.call(Json{{"cmd", "pollDeviceLink"}});
    ASSERT_TRUE(polled) << second.stderrText();
    EXPECT_FALSE(polled->value("completed", false)) << polled->dump();
    EXPECT_NE(polled->dump().find("as many devices as it can have"), std::string::npos) << polled->dump();
    EXPECT_TRUE(loggedAction(second, "device", "link_refused"));
    // The account does not stay on the refused device, and the relay lists only the first.
    EXPECT_EQ(field(second, "accountId"), "");
    const auto state = second.call(Json{{"cmd", "state"}});
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->value("hasIdentity", true));
    EXPECT_EQ(server->state().account(account)->devices.size(), 1u);

    EXPECT_EQ(first.quit(), "");
    EXPECT_EQ(second.quit(), "");
}

} // namespace
