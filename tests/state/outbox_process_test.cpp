// The outbox through separate processes: a relay killed during a stream of texts, sends made right
// after a start, and a text too long for one relay frame.
#include "headless_process.h"
#include "state/chats/messenger.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>

using namespace statetest;

namespace {

// One headless client process, with the stored messages of a conversation at hand.
class Client : public HeadlessProcess {
public:
    using HeadlessProcess::HeadlessProcess;
    // Every stored message of the conversation, oldest first.
    std::vector<Json> stored(const std::string& conversation)
    {
        const auto answered = call(Json{{"cmd", "storedMessages"}, {"conversation", conversation}});
        std::vector<Json> out;
        if (answered && answered->contains("messages"))
            for (const Json& message : (*answered)["messages"])
                out.push_back(message);
        return out;
    }
};

// The local relay as its own process, on a fixed port and state file, so it can be killed and started
// again where the clients look for it.
class RelayProcess {
public:
    RelayProcess(const QString& statePath, quint16 port)
        : m_statePath(statePath)
    {
        start(port);
    }
    ~RelayProcess() { kill(); }
    void start(quint16 port)
    {
        const QString portFile = m_statePath + QStringLiteral(".port");
        QFile::remove(portFile);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QUORVEL_RELAY_EXE),
            {"--port", QString::number(port), "--state", m_statePath, "--port-file", portFile});
        spinUntil(
            [&] {
                QFile file(portFile);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                m_port = quint16(file.readAll().trimmed().toUInt());
                return m_port != 0;
            },
            kNetworkWaitMs);
    }
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill(); // SIGKILL: nothing after the last write it finished
        m_process.waitForFinished(kNetworkWaitMs);
    }
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    QString m_statePath;
    QProcess m_process;
    quint16 m_port = 0;
};

class OutboxProcessTest : public ::testing::Test {
protected:
    // Two clients with an identity each; the first has added the second.
    void pair(const QString& relayUrl)
    {
        alice = std::make_unique<Client>(folders.path() + QStringLiteral("/alice"), relayUrl);
        bob = std::make_unique<Client>(folders.path() + QStringLiteral("/bob"), relayUrl);
        for (Client* c : {alice.get(), bob.get()}) {
            ASSERT_EQ(c->boot(true), "");
        }
        const std::string bobAccount = bob->accountId();
        const auto added = alice->call(Json{{"cmd", "addContactById"}, {"accountId", bobAccount}});
        ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : alice->stderrText());
        conversation = (*added)["conversation"].get<std::string>();
    }
    // Bob's texts from alice once at least `n` are stored (or the wait ran out).
    QStringList bobTexts(int n, int timeoutMs)
    {
        QStringList texts;
        spinUntil(
            [&] {
                const auto list = bob->call(Json{{"cmd", "conversations"}});
                if (!list || (*list)["conversations"].empty())
                    return false;
                texts.clear();
                for (const Json& message : bob->stored((*list)["conversations"][0]["id"].get<std::string>()))
                    texts << QString::fromStdString(message["text"].get<std::string>());
                if (texts.size() < n)
                    spinFor(200);
                return texts.size() >= n;
            },
            timeoutMs);
        return texts;
    }
    // A second device linked to alice's account, once both list two devices.
    std::unique_ptr<Client> linkSecond(const QString& relayUrl)
    {
        auto second = std::make_unique<Client>(folders.path() + QStringLiteral("/second"), relayUrl);
        EXPECT_TRUE(second->waitEvent("dataReady")) << second->stderrText();
        const auto shown = second->call(Json{{"cmd", "beginDeviceLink"}});
        EXPECT_TRUE(shown && (*shown)["qr"].is_string()) << second->stderrText();
        if (!shown || !(*shown)["qr"].is_string())
            return nullptr;
        const auto handed = alice->call(Json{{"cmd", "provisionScannedDevice"}, {"text", (*shown)["qr"]}});
        EXPECT_TRUE(handed && (*handed)["ok"] == true) << (handed ? handed->dump() : alice->stderrText());
        const auto polled = second->call(Json{{"cmd", "pollDeviceLink"}});
        EXPECT_TRUE(polled && (*polled)["completed"] == true)
            << (polled ? polled->dump() : second->stderrText());
        EXPECT_TRUE(second->waitEvent("connected")) << second->stderrText();
        const bool listed = spinUntil(
            [&] {
                const auto first = alice->call(Json{{"cmd", "refreshDevices"}});
                const auto other = second->call(Json{{"cmd", "refreshDevices"}});
                return first && other && (*first)["devices"].size() == 2 && (*other)["devices"].size() == 2;
            },
            kNetworkWaitMs);
        EXPECT_TRUE(listed);
        return listed ? std::move(second) : nullptr;
    }
    // The client's conversation of the group, once it has one.
    static std::string groupConversation(Client& c, const std::string& gid)
    {
        std::string found;
        spinUntil(
            [&] {
                const auto list = c.call(Json{{"cmd", "conversations"}});
                for (const Json& conversation : list ? (*list)["conversations"] : Json::array()) {
                    const auto group = c.call(Json{{"cmd", "group"}, {"conversation", conversation["id"]}});
                    if (group && group->value("gid", "") == gid)
                        found = conversation["id"].get<std::string>();
                }
                if (found.empty())
                    spinFor(200);
                return !found.empty();
            },
            kNetworkWaitMs);
        return found;
    }
    int bobMessageEvents() const
    {
        int n = 0;
        for (const Json& line : bob->lines)
            n += line.value("event", "") == "message";
        return n;
    }

    // Texts written while the relay is down wait in the outbox across a restart of the sender, which
    // does not know its other devices until the relay lists them again; when they go, my other
    // device's copy goes with them, and they turn sent only once that copy is confirmed too.
    void resendAfterARestart(bool group)
    {
        RelayProcess relay(folders.path() + QStringLiteral("/relay-state.json"), 0);
        ASSERT_NE(relay.port(), 0);
        pair(relay.url());
        ASSERT_FALSE(HasFatalFailure());
        const std::unique_ptr<Client> second = linkSecond(relay.url());
        ASSERT_TRUE(second);
        std::string mine = conversation;
        std::string atBob;
        std::string atSecond;
        if (group) {
            const auto made = alice->call(Json{
                {"cmd", "createGroup"}, {"name", "crew"}, {"accountIds", Json::array({bob->accountId()})}});
            ASSERT_TRUE(made && (*made)["conversation"].is_string())
                << (made ? made->dump() : alice->stderrText());
            mine = (*made)["conversation"].get<std::string>();
            const std::string gid = (*made)["gid"].get<std::string>();
            atBob = groupConversation(*bob, gid);
            atSecond = groupConversation(*second, gid);
        } else {
            const auto added = second->call(Json{{"cmd", "addContactById"}, {"accountId", bob->accountId()}});
            ASSERT_TRUE(added && (*added)["ok"] == true) << (added ? added->dump() : second->stderrText());
            atSecond = (*added)["conversation"].get<std::string>();
        }
        const char* send = group ? "sendGroupMessage" : "sendMessage";
        // The texts of the test, without the group's notices.
        const auto texts = [](Client& c, const std::string& id, bool receivedOnly) {
            QStringList out = c.storedTexts(id, receivedOnly);
            out.removeIf(
                [](const QString& text) { return text != "before" && !text.startsWith("while down"); });
            return out;
        };
        const auto waitTexts = [&](Client& c, const std::string& id, bool receivedOnly, qsizetype n) {
            QStringList out;
            spinUntil(
                [&] {
                    out = texts(c, id, receivedOnly);
                    if (out.size() < n)
                        spinFor(200);
                    return out.size() >= n;
                },
                kNetworkWaitMs * 2);
            return out;
        };
        alice->call(Json{{"cmd", send}, {"conversation", mine}, {"text", "before"}});
        if (!group) {
            // The contact's conversation comes with the first text.
            spinUntil(
                [&] {
                    const auto list = bob->call(Json{{"cmd", "conversations"}});
                    if (list && !(*list)["conversations"].empty())
                        atBob = (*list)["conversations"][0]["id"].get<std::string>();
                    if (atBob.empty())
                        spinFor(200);
                    return !atBob.empty();
                },
                kNetworkWaitMs);
        }
        ASSERT_FALSE(atBob.empty());
        ASSERT_FALSE(atSecond.empty());
        ASSERT_EQ(waitTexts(*bob, atBob, true, 1), QStringList{"before"});
        ASSERT_EQ(waitTexts(*second, atSecond, false, 1), QStringList{"before"});

        // Written with the relay down, then the sender restarts before it is back.
        const quint16 port = relay.port();
        relay.kill();
        for (const char* text : {"while down 1", "while down 2"})
            alice->call(Json{{"cmd", send}, {"conversation", mine}, {"text", text}});
        ASSERT_EQ(alice->quit(), "");
        alice.reset();
        relay.start(port);
        ASSERT_EQ(relay.port(), port);
        alice = std::make_unique<Client>(folders.path() + QStringLiteral("/alice"), relay.url());
        ASSERT_EQ(alice->boot(false), "");

        const QStringList expected{"before", "while down 1", "while down 2"};
        EXPECT_EQ(waitTexts(*bob, atBob, true, 3), expected);
        EXPECT_EQ(waitTexts(*second, atSecond, false, 3), expected);
        EXPECT_TRUE(spinUntil(
            [&] {
                for (const Json& message : alice->stored(mine)) {
                    if (message.value("status", "") == "sending")
                        return false;
                }
                return true;
            },
            kNetworkWaitMs));
        EXPECT_EQ(alice->quit(), "");
        EXPECT_EQ(second->quit(), "");
        EXPECT_EQ(bob->quit(), "");
    }

    QTemporaryDir folders;
    std::unique_ptr<Client> alice;
    std::unique_ptr<Client> bob;
    std::string conversation;
};

} // namespace

TEST_F(OutboxProcessTest, RelayKilledTwiceDuringAStreamLosesNoTextAndKeepsTheirOrder)
{
    constexpr int kTexts = 400;
    RelayProcess relay(folders.path() + QStringLiteral("/relay-state.json"), 0);
    ASSERT_NE(relay.port(), 0);
    pair(relay.url());
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < kTexts; ++i)
        alice->send(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", "a" + std::to_string(i)}});

    // Killed twice while the texts flow, and started again on its state file at the same address.
    for (const int seen : {40, 160}) {
        ASSERT_TRUE(spinUntil([&] { return bobMessageEvents() >= seen; }, kNetworkWaitMs * 2))
            << bobMessageEvents() << " arrived";
        const quint16 port = relay.port();
        relay.kill();
        relay.start(port);
        ASSERT_EQ(relay.port(), port);
    }

    // Every text exactly once, in the order it was written.
    const QStringList texts = bobTexts(kTexts, kNetworkWaitMs * 4);
    QStringList expected;
    for (int i = 0; i < kTexts; ++i)
        expected << QStringLiteral("a%1").arg(i);
    // On a difference, where it starts: the printed lists end after a few dozen texts.
    qsizetype first = 0;
    while (first < std::min(texts.size(), expected.size()) && texts[first] == expected[first])
        ++first;
    EXPECT_EQ(texts, expected) << texts.size() << " texts; from index " << first << ": "
                               << texts.mid(first, 12).join(u' ').toStdString();

    // The sender shows each as sent (or beyond) once the relay has it; none stays behind.
    std::vector<Json> mine;
    ASSERT_TRUE(spinUntil(
        [&] {
            mine = alice->stored(conversation);
            return mine.size() == size_t(kTexts) && std::all_of(mine.begin(), mine.end(), [](const Json& m) {
                return m["status"] != "sending";
            });
        },
        kNetworkWaitMs));
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

TEST_F(OutboxProcessTest, SendsRightAfterAStartAreStoredOrRefused)
{
    RelayProcess relay(folders.path() + QStringLiteral("/relay-state.json"), 0);
    ASSERT_NE(relay.port(), 0);
    pair(relay.url());
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(alice->quit(), "");

    // Started again, and sent to at once: before the data is loaded.
    const QString file = folders.path() + QStringLiteral("/note.txt");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("a small file");
    }
    alice = std::make_unique<Client>(folders.path() + QStringLiteral("/alice"), relay.url());
    std::vector<int> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back(alice->send(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", "r" + std::to_string(i)}}));
    const int media = alice->send(Json{{"cmd", "sendMedia"}, {"conversation", conversation},
        {"path", file.toStdString()}, {"kind", "file"}});
    int accepted = 0;
    for (const int id : ids) {
        const auto answered = alice->answer(id);
        ASSERT_TRUE(answered) << alice->stderrText();
        if ((*answered)["ok"] == true)
            ++accepted;
        else
            EXPECT_TRUE((*answered)["error"].is_string());
    }
    const auto mediaAnswer = alice->answer(media);
    ASSERT_TRUE(mediaAnswer);

    // Every text answered ok is stored (and reaches the peer); a refusal said why.
    int stored = 0;
    for (const Json& message : alice->stored(conversation))
        stored += message["text"].get<std::string>().rfind('r', 0) == 0;
    EXPECT_EQ(stored, accepted);
    EXPECT_EQ(accepted, 50) << "the sends wait for the data while it loads";
    const QStringList texts = bobTexts(accepted + ((*mediaAnswer)["ok"] == true ? 1 : 0), kNetworkWaitMs * 2);
    EXPECT_EQ(texts.filter(QRegularExpression(QStringLiteral("^r\\d+$"))).size(), accepted);
    if ((*mediaAnswer)["ok"] == true) {
        const auto listed = alice->call(Json{{"cmd", "listMedia"}, {"conversation", conversation}});
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)["media"].size(), 1u);
    }
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

TEST_F(OutboxProcessTest, ATextTooLongForOneFrameIsRefusedAndLaterTextsStillGo)
{
    RelayProcess relay(folders.path() + QStringLiteral("/relay-state.json"), 0);
    ASSERT_NE(relay.port(), 0);
    pair(relay.url());
    ASSERT_FALSE(HasFatalFailure());
    const auto refused = alice->call(
        Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", std::string(600'000, 'x')}});
    ASSERT_TRUE(refused) << alice->stderrText();
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], Messenger::kTextTooLongNotice);
    // Nothing entered the outbox; the client lives on and the next texts go.
    for (const char* text : {"after one", "after two"}) {
        const auto sent
            = alice->call(Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", text}});
        ASSERT_TRUE(sent && (*sent)["ok"] == true) << alice->stderrText();
    }
    EXPECT_EQ(bobTexts(2, kNetworkWaitMs * 2), QStringList({"after one", "after two"}));
    EXPECT_TRUE(alice->running());
    EXPECT_EQ(alice->stored(conversation).size(), 2u);
    // A restart finds nothing to resend.
    EXPECT_EQ(alice->quit(), "");
    alice = std::make_unique<Client>(folders.path() + QStringLiteral("/alice"), relay.url());
    ASSERT_TRUE(alice->waitEvent("connected")) << alice->stderrText();
    spinFor(500);
    EXPECT_TRUE(alice->running());
    EXPECT_EQ(alice->quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

TEST_F(OutboxProcessTest, TwoLinkedDevicesStreamingThroughRelayRestartsLoseNoTextAnywhere)
{
    constexpr int kTexts = 60; // from each device
    RelayProcess relay(folders.path() + QStringLiteral("/relay-state.json"), 0);
    ASSERT_NE(relay.port(), 0);
    pair(relay.url());
    ASSERT_FALSE(HasFatalFailure());
    Client& first = *alice;
    const std::unique_ptr<Client> linked = linkSecond(relay.url());
    ASSERT_TRUE(linked);
    Client& second = *linked;

    // The sessions in use settle before the stream: the contact answers the account.
    const std::string account = first.accountId();
    const std::string bobAccount = bob->accountId();
    const auto added = bob->call(Json{{"cmd", "addContactById"}, {"accountId", account}});
    ASSERT_TRUE(added && (*added)["ok"] == true);
    const std::string bobToAccount = (*added)["conversation"].get<std::string>();
    first.call(Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", "hello"}});
    ASSERT_EQ(bob->waitStored(bobToAccount, 1), QStringList{"hello"});
    // The contact answers once it has the account's list of two devices (a text sealed before it
    // arrives goes on the account session, which only the device holding that session can open).
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto known = bob->call(Json{{"cmd", "peerDevices"}, {"accountId", account}});
            return known && (*known)["devices"].size() == 2;
        },
        kNetworkWaitMs));
    bob->call(Json{{"cmd", "sendMessage"}, {"conversation", bobToAccount}, {"text", "hello back"}});
    const auto secondAdded = second.call(Json{{"cmd", "addContactById"}, {"accountId", bobAccount}});
    ASSERT_TRUE(secondAdded && (*secondAdded)["ok"] == true);
    const std::string secondToBob = (*secondAdded)["conversation"].get<std::string>();
    ASSERT_EQ(second.waitStored(secondToBob, 1), QStringList{"hello back"});

    // Both devices stream texts to the contact while the relay is killed twice and started again on
    // its state file.
    QStringList expected{"hello"};
    for (int i = 0; i < kTexts; ++i) {
        const std::string f = "f" + std::to_string(i);
        const std::string s = "s" + std::to_string(i);
        first.send(Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", f}});
        second.send(Json{{"cmd", "sendMessage"}, {"conversation", secondToBob}, {"text", s}});
        expected << QString::fromStdString(f) << QString::fromStdString(s);
    }
    for (const int seen : {20, 70}) {
        ASSERT_TRUE(spinUntil([&] { return bobMessageEvents() >= seen; }, kNetworkWaitMs * 2))
            << bobMessageEvents() << " arrived";
        const quint16 port = relay.port();
        relay.kill();
        relay.start(port);
        ASSERT_EQ(relay.port(), port);
    }
    expected.sort();

    // The contact has every text once; each device's history has every text either device sent once,
    // and none of them waits.
    const auto settled = [&](Client& c, const std::string& id, bool mineOnly) {
        QStringList texts;
        const bool done = spinUntil(
            [&] {
                texts.clear();
                bool waiting = false;
                for (const Json& message : c.stored(id)) {
                    if (mineOnly && message.value("mine", false) == false)
                        continue;
                    texts << QString::fromStdString(message.value("text", std::string()));
                    waiting = waiting || message.value("status", "") == "sending";
                }
                texts.sort();
                if (texts != expected || waiting) {
                    spinFor(200);
                    return false;
                }
                return true;
            },
            kNetworkWaitMs * 4);
        EXPECT_TRUE(done) << texts.size() << " of " << expected.size();
        return texts;
    };
    EXPECT_EQ(bob->waitStored(bobToAccount, expected.size(), kNetworkWaitMs * 4).size(), expected.size());
    QStringList atBob = bob->storedTexts(bobToAccount);
    atBob.sort();
    EXPECT_EQ(atBob, expected);
    EXPECT_EQ(settled(first, conversation, true), expected);
    EXPECT_EQ(settled(second, secondToBob, true), expected);
    EXPECT_EQ(first.quit(), "");
    EXPECT_EQ(second.quit(), "");
    EXPECT_EQ(bob->quit(), "");
}

TEST_F(OutboxProcessTest, AGroupTextResentAfterARestartReachesMyOtherDeviceToo)
{
    resendAfterARestart(true);
}

TEST_F(OutboxProcessTest, AOneToOneTextResentAfterARestartReachesMyOtherDeviceToo)
{
    resendAfterARestart(false);
}
