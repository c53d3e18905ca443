// Message ids across restarts, through separate headless programs and the relay: a clock set back, a
// cleared chat, a contact deleted and added again, and rows that all expired. After each, nothing
// stored goes missing and the contact stores every new text, whether the rows at stake were received
// or written on the side that restarts.
#include "headless_process.h"
#include "models/conversation.h"

#include <memory>
#include <set>

using namespace statetest;

namespace {

enum class Act { clockBack, clearChat, deleteAndAdd, allExpired };

struct IdCase {
    const char* name;
    Act act;
    bool own; // the side that restarts wrote the texts (else it received them)
};

constexpr int kTexts = 30;
constexpr qint64 kFiveMinutesBackMs = -5 * 60 * 1000;
constexpr qint64 kTwoHoursOnMs = 2 * 3600 * 1000;
constexpr qint64 kTimerSeconds = 3600;

QStringList numbered(const QString& prefix, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << prefix + QString::number(i);
    return out;
}

// The texts of a conversation that start with `prefix`, in order; mine, received, or both.
QStringList textsWith(HeadlessProcess& client, const std::string& conversation, const QString& prefix,
    std::optional<bool> mine = std::nullopt)
{
    QStringList out;
    const auto stored = client.call(Json{{"cmd", "storedMessages"}, {"conversation", conversation}});
    if (!stored || !(*stored)["messages"].is_array())
        return out;
    for (const Json& message : (*stored)["messages"]) {
        const QString text = QString::fromStdString(message.value("text", std::string()));
        if (text.startsWith(prefix) && (!mine || message.value("mine", false) == *mine))
            out << text;
    }
    out.sort();
    return out;
}

QStringList sorted(QStringList texts)
{
    texts.sort();
    return texts;
}

class MessageIdsProcessTest : public ProcessRelayTest, public ::testing::WithParamInterface<IdCase> {
protected:
    std::string start(std::unique_ptr<HeadlessProcess>& client, const char* name, bool fresh,
        const QStringList& extraArgs = {})
    {
        client.reset();
        client = std::make_unique<HeadlessProcess>(dir(name), base, extraArgs);
        return client->boot(fresh);
    }
    std::string add(HeadlessProcess& client, const std::string& account)
    {
        const auto added = client.call(Json{{"cmd", "addContactById"}, {"accountId", account}});
        return added && (*added)["ok"] == true ? (*added)["conversation"].get<std::string>() : "";
    }
    void sendAll(HeadlessProcess& from, const std::string& conversation, const QStringList& texts)
    {
        for (const QString& text : texts)
            from.send(
                Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", text.toStdString()}});
    }
    bool waitTexts(HeadlessProcess& client, const std::string& conversation, const QString& prefix, bool mine,
        qsizetype count)
    {
        return spinUntil(
            [&] {
                if (textsWith(client, conversation, prefix, mine).size() >= count)
                    return true;
                spinFor(100);
                return false;
            },
            kNetworkWaitMs);
    }
};

// Alice is the side that restarts; Bob stays up. The texts at stake go from Bob to Alice (received) or
// from Alice to Bob (own), quickly, so that the wire counter runs ahead of the clock; the last message
// of the chat before the restart is one the other way.
TEST_P(MessageIdsProcessTest, NothingStoredGoesAndEveryNewTextArrives)
{
    const IdCase c = GetParam();
    std::unique_ptr<HeadlessProcess> alice;
    std::unique_ptr<HeadlessProcess> bob;
    ASSERT_EQ(start(alice, "alice", true), "");
    ASSERT_EQ(start(bob, "bob", true), "");
    const std::string a = alice->accountId();
    const std::string b = bob->accountId();
    std::string toBob = add(*alice, b);
    const std::string toAlice = add(*bob, a);
    ASSERT_FALSE(toBob.empty());
    ASSERT_FALSE(toAlice.empty());

    HeadlessProcess* sender = c.own ? alice.get() : bob.get();
    const auto senderChat = [&] { return c.own ? toBob : toAlice; };
    if (c.act == Act::allExpired) {
        const auto timed = sender->call(
            Json{{"cmd", "setDisappearing"}, {"conversation", senderChat()}, {"seconds", kTimerSeconds}});
        ASSERT_TRUE(timed && (*timed)["ok"] == true);
    }
    const QStringList first = numbered(QStringLiteral("first "), kTexts);
    sendAll(*sender, senderChat(), first);
    HeadlessProcess& receiver = c.own ? *bob : *alice;
    const std::string receiverChat = c.own ? toAlice : toBob;
    ASSERT_TRUE(waitTexts(receiver, receiverChat, QStringLiteral("first "), false, kTexts));
    sendAll(receiver, receiverChat, {QStringLiteral("tail")});
    ASSERT_TRUE(waitTexts(*sender, senderChat(), QStringLiteral("tail"), false, 1));

    QStringList aliceKeeps = textsWith(*alice, toBob, QStringLiteral("first "));
    ASSERT_EQ(aliceKeeps, sorted(first));
    QStringList restartArgs;
    switch (c.act) {
    case Act::clockBack:
        restartArgs = {QStringLiteral("--clock-shift-ms"), QString::number(kFiveMinutesBackMs)};
        break;
    case Act::clearChat:
        ASSERT_TRUE(alice->call(Json{{"cmd", "clearChat"}, {"conversation", toBob}}));
        ASSERT_TRUE(spinUntil([&] { return textsWith(*alice, toBob, QString()).isEmpty(); }, kNetworkWaitMs));
        aliceKeeps.clear();
        break;
    case Act::deleteAndAdd: {
        const auto deleted = alice->call(Json{{"cmd", "deleteConversation"}, {"conversation", toBob}});
        ASSERT_TRUE(deleted && (*deleted)["ok"] == true);
        toBob = add(*alice, b);
        ASSERT_FALSE(toBob.empty());
        // Once Bob has read this, he writes on the session Alice started anew.
        sendAll(*alice, toBob, {QStringLiteral("again")});
        ASSERT_TRUE(waitTexts(*bob, toAlice, QStringLiteral("again"), false, 1));
        aliceKeeps.clear();
        break;
    }
    case Act::allExpired:
        // A run with the clock two hours on sweeps every row away; the next starts at the right time.
        ASSERT_EQ(alice->quit(), "");
        ASSERT_EQ(start(alice, "alice", false,
                      {QStringLiteral("--clock-shift-ms"), QString::number(kTwoHoursOnMs)}),
            "");
        ASSERT_TRUE(spinUntil(
            [&] { return textsWith(*alice, toBob, QStringLiteral("first ")).isEmpty(); }, kNetworkWaitMs));
        aliceKeeps.clear();
        break;
    }
    ASSERT_EQ(alice->quit(), "");
    ASSERT_EQ(start(alice, "alice", false, restartArgs), "");
    sender = c.own ? alice.get() : bob.get();

    const QStringList second = numbered(QStringLiteral("second "), kTexts);
    sendAll(*sender, senderChat(), second);
    HeadlessProcess& receiverNow = c.own ? *bob : *alice;
    const std::string receiverChatNow = c.own ? toAlice : toBob;
    EXPECT_TRUE(waitTexts(receiverNow, receiverChatNow, QStringLiteral("second "), false, kTexts));
    // The contact stores every new text; the restarted side keeps what it had and stores its new ones.
    EXPECT_EQ(textsWith(receiverNow, receiverChatNow, QStringLiteral("second "), false), sorted(second));
    EXPECT_EQ(textsWith(*alice, toBob, QStringLiteral("second ")), sorted(second));
    EXPECT_EQ(textsWith(*alice, toBob, QStringLiteral("first ")), aliceKeeps);
    EXPECT_EQ(textsWith(*bob, toAlice, QStringLiteral("first ")), sorted(first));
    // No two stored rows of a chat share an id.
    for (const auto& [client, chat] : {std::pair{alice.get(), toBob}, std::pair{bob.get(), toAlice}}) {
        const auto stored = client->call(Json{{"cmd", "storedMessages"}, {"conversation", chat}});
        ASSERT_TRUE(stored);
        std::set<std::string> ids;
        for (const Json& message : (*stored)["messages"]) {
            const std::string id = message.value("id", std::string());
            EXPECT_TRUE(ids.insert(id).second) << id;
        }
    }
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

INSTANTIATE_TEST_SUITE_P(Restarts, MessageIdsProcessTest,
    ::testing::Values(IdCase{"ClockBackReceived", Act::clockBack, false},
        IdCase{"ClockBackOwn", Act::clockBack, true}, IdCase{"ClearChatReceived", Act::clearChat, false},
        IdCase{"ClearChatOwn", Act::clearChat, true},
        IdCase{"DeleteAndAddReceived", Act::deleteAndAdd, false},
        IdCase{"DeleteAndAddOwn", Act::deleteAndAdd, true},
        IdCase{"AllExpiredReceived", Act::allExpired, false}, IdCase{"AllExpiredOwn", Act::allExpired, true}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

} // namespace
