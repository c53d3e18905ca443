// A data folder on a small disk that fills up, with headless clients as separate programs through the
// relay: what a full disk refuses is never sent or acknowledged as if it were stored, and once the
// space comes back (and the client starts again) nothing is lost and the sessions go on.
#include "headless_process.h"
#include "small_disk.h"

#include "relay_state.h"
#include "state/account/account.h"

#include <memory>

using namespace statetest;

namespace {

constexpr qint64 kDiskBytes = 48 * 1024 * 1024;

class DiskFullProcessTest : public ProcessRelayTest {
protected:
    void SetUp() override
    {
        ProcessRelayTest::SetUp();
        if (!disk.mounted())
            GTEST_SKIP() << "no small file system can be mounted here";
    }

    // Two clients that know each other and have each heard back on their session: Alice's folder is
    // `aliceDir`, Bob's `bobDir`. Answers the conversation ids, each on its own side.
    struct Pair {
        std::unique_ptr<HeadlessProcess> alice;
        std::unique_ptr<HeadlessProcess> bob;
        std::string a;
        std::string b;
        std::string toBob;
        std::string toAlice;
    };
    void introduce(Pair& p, const QString& aliceDir, const QString& bobDir)
    {
        p.alice = std::make_unique<HeadlessProcess>(aliceDir, base);
        p.bob = std::make_unique<HeadlessProcess>(bobDir, base);
        ASSERT_EQ(p.alice->boot(true), "");
        ASSERT_EQ(p.bob->boot(true), "");
        p.a = p.alice->accountId();
        p.b = p.bob->accountId();
        const auto added = p.alice->call(Json{{"cmd", "addContactById"}, {"accountId", p.b}});
        ASSERT_TRUE(added && (*added)["ok"] == true) << p.alice->stderrText();
        p.toBob = (*added)["conversation"].get<std::string>();
        ASSERT_TRUE(send(*p.alice, p.toBob, QStringLiteral("hello")));
        const auto list = p.bob->waitEvent("message");
        ASSERT_TRUE(list) << p.bob->stderrText();
        p.toAlice = (*list)["conversation"].get<std::string>();
        ASSERT_EQ(p.bob->waitStored(p.toAlice, 1), QStringList{QStringLiteral("hello")});
        ASSERT_TRUE(send(*p.bob, p.toAlice, QStringLiteral("hi")));
        ASSERT_EQ(p.alice->waitStored(p.toBob, 1), QStringList{QStringLiteral("hi")});
    }

    static bool send(HeadlessProcess& client, const std::string& conversation, const QString& text)
    {
        const auto answer = client.call(
            Json{{"cmd", "sendMessage"}, {"conversation", conversation}, {"text", text.toStdString()}});
        return answer && (*answer)["ok"] == true;
    }

    // A clean stop and a new start on the same folder. The database's write-ahead log goes away at a
    // clean stop, so that what the new run writes needs fresh space on the disk.
    static void restart(std::unique_ptr<HeadlessProcess>& client, const QString& folder, const QString& relay)
    {
        ASSERT_EQ(client->quit(), "");
        client = std::make_unique<HeadlessProcess>(folder, relay);
        ASSERT_EQ(client->boot(false), "");
    }

    // Bob is away while Alice sends `backlog`; he comes back with room on his disk for part of it
    // only, and is left once the disk has refused a message of it.
    void backlogOnAFullDisk(Pair& p, const QStringList& backlog)
    {
        ASSERT_NO_FATAL_FAILURE(introduce(p, dir("alice"), disk.path("bob")));
        ASSERT_EQ(p.bob->quit(), "");
        for (const QString& text : backlog)
            p.alice->send(
                Json{{"cmd", "sendMessage"}, {"conversation", p.toBob}, {"text", text.toStdString()}});
        ASSERT_TRUE(spinUntil([&] { return queuedFor(p.b) >= size_t(backlog.size()); }, kNetworkWaitMs * 2));

        ASSERT_TRUE(disk.fill(192 * 1024));
        p.bob = std::make_unique<HeadlessProcess>(disk.path("bob"), base);
        ASSERT_TRUE(p.bob->waitEvent("dataReady")) << p.bob->stderrText();
        ASSERT_TRUE(p.bob->waitEvent("connected")) << p.bob->stderrText();
        ASSERT_TRUE(p.bob->waitLogged("error", "db_write_fail")) << p.bob->stderrText();
    }

    SmallDisk disk{kDiskBytes};
};

QStringList numbered(const QString& prefix, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << prefix + QString::number(i);
    return out;
}

// The sender's disk is full: a text that cannot be written is refused with the reason and never goes
// out, and the session it would have moved on stays where the stored one is. After the space comes
// back and a restart, the history holds every text the contact got, and the next texts open there.
TEST_F(DiskFullProcessTest, SendsOnAFullDiskAreRefusedAndTheSessionGoesOnAfterARestart)
{
    Pair p;
    ASSERT_NO_FATAL_FAILURE(introduce(p, disk.path("alice"), dir("bob")));
    ASSERT_NO_FATAL_FAILURE(restart(p.alice, disk.path("alice"), base));
    ASSERT_TRUE(disk.fill());

    QStringList answeredOk;
    for (const QString& text : numbered(QStringLiteral("full"), 5)) {
        const auto answer = p.alice->call(
            Json{{"cmd", "sendMessage"}, {"conversation", p.toBob}, {"text", text.toStdString()}});
        ASSERT_TRUE(answer) << p.alice->stderrText();
        if ((*answer)["ok"] == true)
            answeredOk << text;
        else
            EXPECT_NE((*answer).value("error", std::string()).find("could not be saved"), std::string::npos)
                << answer->dump();
    }
    // Whatever Bob gets of them is in Alice's history once the disk takes writes again.
    spinFor(1500);
    const QStringList gotEarly = p.bob->storedTexts(p.toAlice);

    disk.free();
    ASSERT_NO_FATAL_FAILURE(restart(p.alice, disk.path("alice"), base));
    const QStringList history = p.alice->storedTexts(p.toBob, false);
    for (const QString& text : gotEarly)
        EXPECT_TRUE(history.contains(text)) << text.toStdString() << " reached Bob but is not stored";
    for (const QString& text : answeredOk)
        EXPECT_TRUE(history.contains(text)) << text.toStdString() << " answered ok but is not stored";

    const QStringList after = numbered(QStringLiteral("after"), 4);
    for (const QString& text : after)
        ASSERT_TRUE(send(*p.alice, p.toBob, text)) << p.alice->stderrText();
    const QStringList atBob = p.bob->waitStored(p.toAlice, 1 + answeredOk.size() + after.size());
    EXPECT_EQ(atBob.mid(atBob.size() - after.size()), after) << atBob.join(u' ').toStdString();
    EXPECT_EQ(p.bob->loggedCount("msg", "replay_drop"), 0);
    EXPECT_EQ(p.alice->quit(), "");
    EXPECT_EQ(p.bob->quit(), "");
}

// A backlog comes in while the receiver's disk has too little space for it: every text is either
// stored or still at the relay; once the space comes back and the receiver starts again, all of them
// are stored, in order, and the relay holds nothing more.
TEST_F(DiskFullProcessTest, ABacklogOnAFullDiskIsStoredOrLeftAtTheRelayAndNothingIsLost)
{
    Pair p;
    const QStringList backlog = numbered(QStringLiteral("m"), 400);
    ASSERT_NO_FATAL_FAILURE(backlogOnAFullDisk(p, backlog));
    spinFor(2000);
    const QStringList whileFull = p.bob->storedTexts(p.toAlice);
    EXPECT_LT(whileFull.size(), 1 + backlog.size());

    disk.free();
    p.bob->kill();
    p.bob = std::make_unique<HeadlessProcess>(disk.path("bob"), base);
    ASSERT_EQ(p.bob->boot(false), "");
    ASSERT_TRUE(spinUntil([&] { return queuedFor(p.b) == 0; }, kNetworkWaitMs * 2)) << queuedFor(p.b);
    const QStringList stored = p.bob->waitStored(p.toAlice, 1 + backlog.size());
    EXPECT_EQ(stored, QStringList{QStringLiteral("hello")} + backlog)
        << stored.size() << " stored of " << 1 + backlog.size() << ": " << stored.join(u' ').toStdString();
    EXPECT_EQ(p.alice->quit(), "");
    EXPECT_EQ(p.bob->quit(), "");
}

// The same backlog, and the disk frees up while the receiver runs: it takes in the rest by itself,
// in order, without a restart; texts sent meanwhile come after it.
TEST_F(DiskFullProcessTest, ABacklogComesInInOrderOnceTheDiskFreesWithoutARestart)
{
    Pair p;
    const QStringList backlog = numbered(QStringLiteral("m"), 400);
    ASSERT_NO_FATAL_FAILURE(backlogOnAFullDisk(p, backlog));
    ASSERT_TRUE(p.bob->waitLogged("error", "take_in_held")) << p.bob->stderrText();
    disk.free();

    const QStringList later = numbered(QStringLiteral("later"), 3);
    for (const QString& text : later)
        ASSERT_TRUE(send(*p.alice, p.toBob, text));
    const QStringList expected = QStringList{QStringLiteral("hello")} + backlog + later;
    const QStringList stored = p.bob->waitStored(p.toAlice, expected.size(), kNetworkWaitMs * 4);
    EXPECT_EQ(stored, expected) << stored.size() << " stored of " << expected.size() << ": "
                                << stored.join(u' ').toStdString();
    EXPECT_TRUE(p.bob->waitLogged("lifecycle", "take_in_again"));
    EXPECT_TRUE(spinUntil([&] { return queuedFor(p.b) == 0; }, kNetworkWaitMs * 2)) << queuedFor(p.b);
    EXPECT_EQ(p.alice->quit(), "");
    EXPECT_EQ(p.bob->quit(), "");
}

// A media download on a disk without room for it says the disk is full (in the state, the log and the
// answer) rather than an unknown failure, and goes through once there is room again.
TEST_F(DiskFullProcessTest, AMediaFetchWithoutRoomSaysTheDiskIsFull)
{
    constexpr qint64 kFileBytes = 4 * 1024 * 1024;
    Pair p;
    ASSERT_NO_FATAL_FAILURE(introduce(p, dir("alice"), disk.path("bob")));
    const QString file = dir("file.bin");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(kFileBytes, 'f'));
    }
    // Room for the message's row, not for the file.
    ASSERT_TRUE(disk.fill(1024 * 1024));
    const auto sent = p.alice->call(Json{
        {"cmd", "sendMedia"}, {"conversation", p.toBob}, {"path", file.toStdString()}, {"kind", "file"}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : p.alice->stderrText());
    std::string id;
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto listed = p.bob->call(Json{{"cmd", "listMedia"}, {"conversation", p.toAlice}});
            if (listed && (*listed)["media"].size() == 1)
                id = (*listed)["media"][0].value("id", "");
            return !id.empty();
        },
        kNetworkWaitMs))
        << p.bob->stderrText();

    const Json fetch{{"cmd", "fetchMedia"}, {"conversation", p.toAlice}, {"messageId", id},
        {"out", dir("out.bin").toStdString()}};
    const auto refused = p.bob->call(fetch);
    ASSERT_TRUE(refused) << p.bob->stderrText();
    EXPECT_NE(refused->value("error", std::string()).find("the disk is full"), std::string::npos)
        << refused->dump();
    const auto state = p.bob->call(Json{{"cmd", "state"}});
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["storageFull"], true);
    const auto errors = p.bob->call(Json{{"cmd", "events"}, {"category", "error"}, {"limit", 5000}});
    ASSERT_TRUE(errors);
    bool saidFull = false;
    for (const Json& event : errors->value("events", Json::array())) {
        if (event.value("action", "") == "download_fail") {
            const std::string err = event.value("data", Json::object()).value("err", "");
            EXPECT_EQ(err.find("Unknown"), std::string::npos) << err;
            saidFull = saidFull || err == "disk full";
        }
    }
    EXPECT_TRUE(saidFull) << errors->dump();

    disk.free();
    const auto fetched = p.bob->call(fetch);
    ASSERT_TRUE(fetched && (*fetched)["ok"] == true) << (fetched ? fetched->dump() : p.bob->stderrText());
    EXPECT_EQ((*fetched)["bytes"], kFileBytes);
    EXPECT_TRUE(spinUntil(
        [&] {
            const auto now = p.bob->call(Json{{"cmd", "state"}});
            return now && (*now)["storageFull"] == false;
        },
        kNetworkWaitMs));
    EXPECT_EQ(p.alice->quit(), "");
    EXPECT_EQ(p.bob->quit(), "");
}

} // namespace
