// The database file: where it lives, encryption, the version handshake from every earlier layout,
// healing, setting an unreadable file aside, and the closed state.
#include "data/message_store.h"
#include "data/sql_database.h"

#include "core/clock.h"
#include "db_test_support.h"
#include "support/qcoro_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

using namespace dbtest;

namespace {

const QSet<QString> kMessageColumns = {"id", "contact_id", "body", "mine", "ts", "view_once", "viewed",
    "status", "wire_id", "sender_id", "read_receipt_sent", "server_id", "reply_text", "deleted", "edited",
    "reaction", "media_kind", "blob_id", "content_type", "media_name", "media_size", "media_path",
    "media_key", "expires_at", "system", "read_by", "reactions_by"};
const QSet<QString> kGroupColumns
    = {"gid", "name", "epoch", "created_by", "description", "avatar_path", "ended", "pins"};

QSet<QString> asSet(const QStringList& list)
{
    return QSet<QString>(list.begin(), list.end());
}

void touch(const QString& path, const QByteArray& bytes = {})
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

struct Reports {
    QList<QPair<QString, QString>> items;
    MessageStore::WriteErrorHook hook()
    {
        return [this](const QString& op, const QString& err) { items.append({op, err}); };
    }
};

class MessageStoreFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
    QString legacyDir() const { return dir.filePath(QStringLiteral("legacy")); }
    QString dbPath() const { return dataDir() + QStringLiteral("/quorvel_messages.db"); }
    std::unique_ptr<MessageStore> makeStore()
    {
        return std::make_unique<MessageStore>(dataDir(), legacyDir());
    }
    void placeFixture(const QString& name)
    {
        QDir().mkpath(dataDir());
        buildDatabase(dbPath(), kKey, fixtureSql(name));
    }
};

TEST_F(MessageStoreFileTest, FirstStartCreatesAnEncryptedVersion15File)
{
    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_TRUE(store->isOpen());
    EXPECT_EQ(store->path(), dbPath());
    EXPECT_FALSE(store->existed());
    EXPECT_FALSE(store->migrated());
    EXPECT_FALSE(store->wasReset());
    awaitTask(store->upsertContact(Contact{"c1", "Asha", "asha", false, "acc1", false}, 5));
    awaitTask(store->close());

    // Encrypted on disk: a plain SQLite file starts with its magic header.
    EXPECT_FALSE(fileHead(dbPath(), 16).startsWith("SQLite format 3"));
    EXPECT_EQ(fileHead(dbPath(), 16).size(), 16);
    EXPECT_EQ(userVersion(dbPath(), kKey), 15);
    EXPECT_EQ(asSet(columnsOf(dbPath(), kKey, "messages")), kMessageColumns);
    EXPECT_EQ(asSet(columnsOf(dbPath(), kKey, "groups")), kGroupColumns);
    EXPECT_EQ(asSet(queryColumn(dbPath(), kKey,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                  "name LIKE 'idx_%'")),
        (QSet<QString>{"idx_messages_contact", "idx_messages_wire", "idx_messages_contact_wire",
            "idx_messages_expires", "idx_messages_search"}));
    // The other key cannot read it.
    EXPECT_EQ(userVersion(dbPath(), kOtherKey), -1);
}

TEST_F(MessageStoreFileTest, FileInTheEarlierFolderMovesWithItsCompanion)
{
    QDir().mkpath(legacyDir());
    const QString old = legacyDir() + "/quorvel_messages.db";
    buildDatabase(old, kKey, fixtureSql("v9.sql"));
    touch(old + "-wal"); // an empty log, as left by a clean shutdown in log mode
    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_TRUE(store->migrated());
    EXPECT_TRUE(store->existed());
    EXPECT_EQ(store->path(), dbPath());
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_FALSE(QFileInfo::exists(old + "-wal"));
    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 1);
    EXPECT_EQ(conversations[0].messages.at(0).text, "report");
}

TEST_F(MessageStoreFileTest, FailedMoveFromTheEarlierFolderOpensItWhereItIs)
{
    QDir().mkpath(legacyDir());
    QDir().mkpath(dataDir());
    const QString old = legacyDir() + "/quorvel_messages.db";
    buildDatabase(old, kKey, fixtureSql("v9.sql"));
    touch(old + "-wal");
    touch(dbPath() + "-wal", "stray"); // the companion's new name is taken
    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_FALSE(store->migrated());
    EXPECT_EQ(store->path(), old);
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).size(), 1);
}

struct UpgradeCase {
    const char* fixture;
    const char* keptText;
};

class MessageStoreUpgradeTest : public MessageStoreFileTest,
                                public ::testing::WithParamInterface<UpgradeCase> { };

TEST_P(MessageStoreUpgradeTest, UpgradesToTheFullSchemaAndKeepsRows)
{
    placeFixture(GetParam().fixture);
    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->open(kKey));
    // Running a step twice would fail on a duplicate column and set the file aside.
    EXPECT_FALSE(store->wasReset());
    EXPECT_TRUE(store->existed());
    EXPECT_TRUE(reports.items.isEmpty()) << reports.items.value(0).second.toStdString();

    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 1);
    EXPECT_EQ(conversations[0].messages.last().text, GetParam().keptText);
    awaitTask(
        store->upsertGroup(Group{"g1", "Team", {"a", "b"}, {"a"}, 1, "a", "d", std::nullopt, false, {"w1"}}));
    awaitTask(store->saveSession("acc1|dev", "{}"));
    EXPECT_NE(awaitTask(store->insertCallLog("acc1", false, true, "hangup", false, 1, 0)), -1);
    awaitTask(store->close());

    EXPECT_EQ(userVersion(dbPath(), kKey), 15);
    EXPECT_EQ(asSet(columnsOf(dbPath(), kKey, "messages")), kMessageColumns);
    EXPECT_EQ(asSet(columnsOf(dbPath(), kKey, "groups")), kGroupColumns);
    EXPECT_TRUE(columnsOf(dbPath(), kKey, "stories").contains("reactions"));
    EXPECT_EQ(columnsOf(dbPath(), kKey, "group_members").size(), 3);
    // An older file gets the duplicate-check, expiry and search indexes at its open.
    EXPECT_EQ(
        queryColumn(dbPath(), kKey, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_messages_%'"),
        QStringList{"5"});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MessageStoreUpgradeTest,
    ::testing::Values(
        UpgradeCase{"v1.sql", "reply"}, UpgradeCase{"v9.sql", "report"}, UpgradeCase{"v12.sql", "timer set"}),
    [](const auto& info) { return QString(info.param.fixture).section('.', 0, 0).toStdString(); });

TEST_F(MessageStoreFileTest, Version1RowsReadWithDefaultsForNewColumns)
{
    placeFixture("v1.sql");
    auto store = makeStore();
    awaitTask(store->open(kKey));
    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 1);
    const Message& first = conversations[0].messages.first();
    EXPECT_EQ(first.id, "m1000");
    EXPECT_EQ(first.status, MessageStatus::delivered);
    EXPECT_EQ(first.wireId, "w1-dev");
    EXPECT_FALSE(first.viewed);
    EXPECT_EQ(first.mediaKind, MediaKind::none);
    EXPECT_EQ(first.expiresAt, 0);
    EXPECT_TRUE(first.readBy.isEmpty());
    EXPECT_EQ(conversations[0].unread, 2);
}

TEST_F(MessageStoreFileTest, HealingAddsLateColumnsAndReportsEach)
{
    placeFixture("v15_missing_late.sql");
    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->open(kKey));
    EXPECT_FALSE(store->wasReset());
    EXPECT_EQ(reports.items,
        (QList<QPair<QString, QString>>{{"heal_schema", "added missing messages.read_by TEXT"},
            {"heal_schema", "added missing groups.pins TEXT"}}));
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).size(), 1);
    awaitTask(store->close());
    EXPECT_EQ(asSet(columnsOf(dbPath(), kKey, "messages")), kMessageColumns);

    // A complete database reports nothing on the next open.
    reports.items.clear();
    awaitTask(store->open(kKey));
    EXPECT_TRUE(reports.items.isEmpty());
}

TEST_F(MessageStoreFileTest, SearchIndexIsBuiltAtOpenAndAFileWithoutItIsStillSearched)
{
    const auto searchIndexes = [&] {
        return queryColumn(dbPath(), kKey,
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_messages_search'");
    };
    auto store = makeStore();
    awaitTask(store->open(kKey));
    for (int i = 0; i < 3; ++i)
        awaitTask(store->insertMessage("c1",
            Message(QString("m%1").arg(i), QString("Lantern %1").arg(i), false,
                QDateTime::fromMSecsSinceEpoch(1000 + i))));
    awaitTask(store->close());

    struct Case {
        const char* name;
        const char* before; // what an earlier build or a damaged layout left
        const char* after; // the count of search indexes after the open
    };
    const Case cases[] = {
        {"written by an earlier build", "DROP INDEX idx_messages_search", "1"},
        {"cannot take it", "DROP INDEX idx_messages_search; CREATE TABLE idx_messages_search (x)", "0"},
    };
    for (const Case& c : cases) {
        execRaw(dbPath(), kKey, c.before);
        awaitTask(store->open(kKey));
        EXPECT_EQ(searchIndexes(), QStringList{c.after}) << c.name;
        awaitTask(store->warmSearch("c1")); // with or without the index, it changes nothing
        QStringList found;
        for (const Message& m : awaitTask(store->searchMessages("c1", "lantern")))
            found.append(m.text);
        EXPECT_EQ(found, (QStringList{"Lantern 2", "Lantern 1", "Lantern 0"})) << c.name;
        awaitTask(store->close());
    }
}

TEST_F(MessageStoreFileTest, LaterVersionKeepsItsTablesAndIsStampedCurrent)
{
    placeFixture("v16.sql");
    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_FALSE(store->wasReset());
    awaitTask(store->close());
    EXPECT_EQ(userVersion(dbPath(), kKey), 15);
    EXPECT_EQ(queryColumn(dbPath(), kKey, "SELECT body FROM drafts"), QStringList{"unsent words"});
}

struct UnreadableCase {
    const char* name;
    bool garbage; // a foreign file, else a database under another key
};

class MessageStoreUnreadableTest : public MessageStoreFileTest,
                                   public ::testing::WithParamInterface<UnreadableCase> { };

TEST_P(MessageStoreUnreadableTest, IsSetAsideWithItsCompanions)
{
    QDir().mkpath(dataDir());
    if (GetParam().garbage)
        touch(dbPath(), QByteArray(8192, '\x5a'));
    else
        buildDatabase(dbPath(), kOtherKey, fixtureSql("v12.sql"));
    const QByteArray original = fileHead(dbPath(), 8192);
    touch(dbPath() + "-journal");
    touch(dbPath() + "-shm");

    FakeClock clock(1767225600123);
    Clock::setInstance(&clock);
    auto store = makeStore();
    awaitTask(store->open(kKey));
    Clock::setInstance(nullptr);

    EXPECT_TRUE(store->isOpen());
    EXPECT_TRUE(store->wasReset());
    ASSERT_TRUE(store->openError().has_value());
    EXPECT_FALSE(store->openError()->isEmpty());
    const QString aside = dbPath() + ".aside.1767225600123";
    EXPECT_EQ(fileHead(aside, 8192), original);
    EXPECT_TRUE(QFileInfo::exists(dbPath() + "-journal.aside.1767225600123"));
    EXPECT_TRUE(QFileInfo::exists(dbPath() + "-shm.aside.1767225600123"));
    EXPECT_TRUE(awaitTask(store->isEmpty()));
    awaitTask(store->close());
    EXPECT_EQ(userVersion(dbPath(), kKey), 15);
}

INSTANTIATE_TEST_SUITE_P(Files, MessageStoreUnreadableTest,
    ::testing::Values(UnreadableCase{"WrongKey", false}, UnreadableCase{"Garbage", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageStoreFileTest, FailedMoveLeavesEverythingInPlace)
{
    placeFixture("v12.sql");
    touch(dbPath() + "-journal");
    FakeClock clock(1767225600999);
    // The companion's target name is taken, so its move fails after the database itself was moved.
    touch(dbPath() + "-journal.aside.1767225600999", "taken");
    const QByteArray original = fileHead(dbPath(), 4096);
    Clock::setInstance(&clock);
    auto store = makeStore();
    EXPECT_THROW(awaitTask(store->open(kOtherKey)), DbError);
    Clock::setInstance(nullptr);

    EXPECT_FALSE(store->isOpen());
    EXPECT_EQ(fileHead(dbPath(), 4096), original);
    EXPECT_TRUE(QFileInfo::exists(dbPath() + "-journal"));
    EXPECT_FALSE(QFileInfo::exists(dbPath() + ".aside.1767225600999"));
    // The right key still opens the untouched history.
    awaitTask(store->open(kKey));
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).size(), 1);
}

TEST_F(MessageStoreFileTest, OtherOpenFailuresAreReportedNotSetAside)
{
    // A path the library cannot open as a file at all (here a folder) is an I/O fault, not a
    // foreign database: it must stay where it is.
    QDir().mkpath(dbPath());
    touch(dbPath() + "/keep");
    auto store = makeStore();
    try {
        awaitTask(store->open(kKey));
        ADD_FAILURE() << "open succeeded";
    } catch (const DbError& error) {
        EXPECT_TRUE(error.text().contains("data/quorvel_messages.db: Is a directory"))
            << error.text().toStdString();
    }
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(store->wasReset());
    EXPECT_TRUE(QFileInfo::exists(dbPath() + "/keep"));
    EXPECT_TRUE(QDir(dataDir()).entryList({"*.aside.*"}).isEmpty());
}

TEST_F(MessageStoreFileTest, FailingUpgradeStatementSetsTheFileAsideAndStartsFresh)
{
    placeFixture("v12.sql");
    // The column that the step to version 14 adds is already there, so that step fails.
    execRaw(dbPath(), kKey, "ALTER TABLE messages ADD COLUMN sender_id TEXT");
    FakeClock clock(1767225600456);
    Clock::setInstance(&clock);
    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->open(kKey));
    Clock::setInstance(nullptr);

    ASSERT_TRUE(store->isOpen());
    EXPECT_TRUE(store->wasReset());
    ASSERT_TRUE(store->openError().has_value());
    EXPECT_TRUE(store->openError()->contains("sender_id")) << store->openError()->toStdString();
    // The old file is kept aside whole; the new one takes writes instead of dropping them.
    const QString aside = dbPath() + ".aside.1767225600456";
    EXPECT_EQ(
        queryColumn(aside, kKey, "SELECT body FROM messages WHERE id = 'sys1002'"), QStringList{"timer set"});
    awaitTask(store->upsertContact(Contact{"c9", "Ravi", "ravi", false, "acc9", false}, 1));
    EXPECT_FALSE(awaitTask(store->isEmpty()));
    EXPECT_TRUE(reports.items.isEmpty());
    awaitTask(store->close());
    EXPECT_EQ(userVersion(dbPath(), kKey), 15);
}

TEST_F(MessageStoreFileTest, LogLeftBehindBySetAsideFollowsItsDatabase)
{
    // A crash between the renames of a set-aside: the database went aside, its log did not.
    QDir().mkpath(dataDir());
    const QString scratch = dir.filePath("scratch.db");
    buildDatabase(scratch, kOtherKey, fixtureSql("v12.sql"));
    const QString aside = dbPath() + ".aside.1767225600111";
    copyWithUnfoldedLog(scratch, kOtherKey,
        "INSERT INTO messages (id, contact_id, body, mine, ts) VALUES ('m9', 'c1', 'newest', 1, 9)", aside,
        dbPath() + "-wal");
    const QByteArray log = fileHead(dbPath() + "-wal", 1 << 20);

    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_TRUE(store->isOpen());
    EXPECT_FALSE(store->wasReset());
    EXPECT_TRUE(awaitTask(store->isEmpty()));
    const QString asideLog = dbPath() + "-wal.aside.1767225600111";
    EXPECT_EQ(fileHead(asideLog, 1 << 20), log);
    awaitTask(store->close());

    // The pair set aside still holds the newest message under its own key.
    const QString check = dir.filePath("check.db");
    QFile::copy(aside, check);
    QFile::copy(asideLog, check + "-wal");
    EXPECT_EQ(
        queryColumn(check, kOtherKey, "SELECT body FROM messages WHERE id = 'm9'"), QStringList{"newest"});
}

TEST_F(MessageStoreFileTest, LogLeftInTheEarlierFolderFollowsItsDatabase)
{
    // A crash in the move-in from the earlier folder: the database arrived, its log stayed.
    QDir().mkpath(dataDir());
    QDir().mkpath(legacyDir());
    const QString scratch = dir.filePath("scratch.db");
    buildDatabase(scratch, kKey, fixtureSql("v12.sql"));
    copyWithUnfoldedLog(scratch, kKey,
        "INSERT INTO messages (id, contact_id, body, mine, ts) VALUES ('m9', 'c1', 'newest', 1, "
        "1800000000000)",
        dbPath(), legacyDir() + "/quorvel_messages.db-wal");

    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_EQ(store->path(), dbPath());
    EXPECT_FALSE(QFileInfo::exists(legacyDir() + "/quorvel_messages.db-wal"));
    const auto messages = awaitTask(store->loadAllMessages("c1"));
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().text, "newest");
}

TEST_F(MessageStoreFileTest, DamagedPageCostsOnlyItsRows)
{
    // Three conversations, each with small messages and one large enough to fill pages of its own.
    {
        auto creating = makeStore();
        awaitTask(creating->open(kKey));
        awaitTask(creating->close());
    }
    QList<qint64> pagesAfter;
    for (const QString& c : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        QString sql
            = QStringLiteral("PRAGMA journal_mode = DELETE; INSERT INTO contacts (id, nickname, handle, "
                             "sort_ts) VALUES ('%1', 'N%1', 'h%1', %2);")
                  .arg(c)
                  .arg(c == "a"      ? 3
                          : c == "b" ? 2
                                     : 1);
        for (int i = 0; i < 5; ++i)
            sql += QStringLiteral(
                "INSERT INTO messages (id, contact_id, body, mine, ts) VALUES ('m%1', '%2', "
                "'small %1', 0, %1);")
                       .arg(i)
                       .arg(c);
        sql += QStringLiteral("INSERT INTO messages (id, contact_id, body, mine, ts) VALUES ('big', '%1', "
                              "substr(hex(zeroblob(20000)), 1, 40000), 1, 10);")
                   .arg(c);
        execRaw(dbPath(), kKey, sql);
        pagesAfter.append(QFileInfo(dbPath()).size() / 1024);
    }
    // The middle of what the second conversation added is its large message's overflow chain.
    damagePage(dbPath(), (pagesAfter[0] + pagesAfter[1]) / 2 + 1);

    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->open(kKey));
    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 3);
    EXPECT_EQ(conversations[0].contact.id, "a");
    EXPECT_EQ(conversations[0].messages.size(), 6);
    EXPECT_EQ(conversations[2].messages.size(), 6);
    // The damaged conversation keeps its place and every message that can still be read.
    EXPECT_EQ(conversations[1].contact.id, "b");
    EXPECT_EQ(conversations[1].messages.size(), 5);
    EXPECT_EQ(conversations[1].messages.last().text, "small 4");
    EXPECT_EQ(store->damagedConversations(), QStringList{"b"});
    ASSERT_EQ(reports.items.size(), 1);
    EXPECT_EQ(reports.items[0].first, "loadConversations");
    EXPECT_TRUE(reports.items[0].second.startsWith("damaged conversation b: "))
        << reports.items[0].second.toStdString();
    // Never a reason to set the file aside.
    EXPECT_FALSE(store->wasReset());
    EXPECT_TRUE(QDir(dataDir()).entryList({"*.aside.*"}).isEmpty());
}

TEST_F(MessageStoreFileTest, DatabaseAndCompanionsAreReadableByTheOwnerOnly)
{
    auto store = makeStore();
    awaitTask(store->open(kKey));
    awaitTask(store->upsertContact(Contact{"c1", "A", "a", false, std::nullopt, false}, 1));
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(modeOf(dbPath() + suffix), 0600) << suffix;
    awaitTask(store->close());

    // A file an earlier release left open to others is closed to them.
    QFile::setPermissions(
        dbPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    ASSERT_EQ(modeOf(dbPath()), 0644);
    awaitTask(store->open(kKey));
    EXPECT_EQ(modeOf(dbPath()), 0600);
}

TEST_F(MessageStoreFileTest, ErrorsNameTheFileAndTheSystemsReason)
{
    // The data folder is a file: the database cannot be created under it.
    touch(dataDir(), "not a folder");
    auto store = makeStore();
    try {
        awaitTask(store->open(kKey));
        ADD_FAILURE() << "open succeeded";
    } catch (const DbError& error) {
        EXPECT_TRUE(error.text().contains("data/quorvel_messages.db: Not a directory"))
            << error.text().toStdString();
    }
}

TEST_F(MessageStoreFileTest, FailedWriteNamesTheFileAndTheSystemsReason)
{
    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->open(kKey));
    // Files may grow no further: the next write of the log fails as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    rlimit capped = original;
    capped.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &capped);
    awaitTask(store->insertMessage(
        "c1", Message("m1", QString(200000, 'x'), true, QDateTime::fromMSecsSinceEpoch(1))));
    setrlimit(RLIMIT_FSIZE, &original);

    ASSERT_EQ(reports.items.size(), 1);
    EXPECT_EQ(reports.items[0].first, "insertMessage");
    EXPECT_TRUE(reports.items[0].second.contains("data/quorvel_messages.db-wal: File too large"))
        << reports.items[0].second.toStdString();
}

TEST_F(MessageStoreFileTest, ClosedStoreDropsWritesReportsOnceAndReadsEmpty)
{
    auto store = makeStore();
    Reports reports;
    store->onWriteError = reports.hook();
    awaitTask(store->insertMessage("c1", Message("m1", "x", true, QDateTime::fromMSecsSinceEpoch(1))));
    awaitTask(store->upsertContact(Contact{"c1", "A", "a", false, std::nullopt, false}, 0));
    awaitTask(store->insertMessage("c1", Message("m2", "y", true, QDateTime::fromMSecsSinceEpoch(2))));
    EXPECT_EQ(reports.items,
        (QList<QPair<QString, QString>>{{"insertMessage", "db_not_open \u2014 write dropped"}}));
    EXPECT_TRUE(store->skipReported());
    EXPECT_EQ(awaitTask(store->insertCallLog("p", false, false, "hangup", false, 1, 0)), -1);
    EXPECT_TRUE(awaitTask(store->loadConversations()).isEmpty());
    EXPECT_TRUE(awaitTask(store->isEmpty()));
    EXPECT_FALSE(awaitTask(store->loadSession("k")).has_value());
    EXPECT_FALSE(QFileInfo::exists(dataDir()));

    // After open and close, the store is closed again and nothing was written meanwhile.
    awaitTask(store->open(kKey));
    awaitTask(store->close());
    awaitTask(store->deleteMessage("c1", "m1"));
    EXPECT_TRUE(awaitTask(store->loadAllMessages("c1")).isEmpty());
}

TEST_F(MessageStoreFileTest, CloseCalledDuringOpenWins)
{
    auto store = makeStore();
    auto opening = store->open(kKey);
    auto closing = store->close();
    awaitTask(std::move(opening));
    awaitTask(std::move(closing));
    EXPECT_FALSE(store->isOpen());
    EXPECT_TRUE(awaitTask(store->loadConversations()).isEmpty());
    awaitTask(store->open(kKey));
    EXPECT_TRUE(store->isOpen());
}

} // namespace

// After a backlog the page cache hands its pages back; what they held is read again as needed.
TEST_F(MessageStoreFileTest, ThePageCacheGivesItsPagesBack)
{
    QDir().mkpath(dataDir());
    auto db = SqlDatabase::open(dbPath(), SecretBytes(kKey.toUtf8()));
    db->exec("CREATE TABLE t (v TEXT)");
    {
        SqlTransaction transaction(*db);
        for (int i = 0; i < 2000; ++i)
            db->run("INSERT INTO t (v) VALUES (?)", {QString(1000, QChar(u'a' + i % 26))});
        transaction.commit();
    }
    const auto count = [&] { return db->query("SELECT count(*) AS n FROM t").front().value("n").toInt(); };
    EXPECT_EQ(count(), 2000);
    const qint64 full = db->cacheUsedBytes();
    EXPECT_GT(full, 1'000'000);
    db->releaseCache();
    EXPECT_LT(db->cacheUsedBytes(), full / 10);
    EXPECT_EQ(count(), 2000);
}

// An open with the passphrase offers the raw key it derived; an open with that key runs no key
// derivation (it offers nothing new) and is the same file: the same salt, every row, and the
// passphrase still opens it afterwards.
TEST_F(MessageStoreFileTest, TheKeptRawKeyOpensTheSameFile)
{
    auto store = makeStore();
    awaitTask(store->open(kKey));
    EXPECT_FALSE(store->takeRawKeyItem().has_value()); // a new file: the next open derives it
    awaitTask(store->close());
    awaitTask(store->open(kKey));
    const std::optional<QString> item = store->takeRawKeyItem();
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(store->takeRawKeyItem().has_value()); // given once
    awaitTask(store->upsertContact(Contact{"c1", "Asha", "asha", false, "acc1", false}, 5));
    awaitTask(store->close());
    const QByteArray salt = fileHead(dbPath(), 16);

    awaitTask(store->open(kKey, *item));
    EXPECT_TRUE(store->isOpen());
    EXPECT_FALSE(store->takeRawKeyItem().has_value());
    EXPECT_FALSE(store->wasReset());
    awaitTask(store->upsertContact(Contact{"c2", "Ravi", "ravi", false, "acc2", false}, 6));
    EXPECT_EQ(awaitTask(store->loadConversations()).size(), 2);
    awaitTask(store->close());

    EXPECT_EQ(fileHead(dbPath(), 16), salt);
    EXPECT_EQ(queryColumn(dbPath(), kKey, "SELECT id FROM contacts ORDER BY id"), QStringList({"c1", "c2"}));
    auto again = makeStore();
    awaitTask(again->open(kKey));
    EXPECT_EQ(awaitTask(again->loadConversations()).size(), 2);
    // The start's open takes the item the same way.
    awaitTask(again->close());
    auto opened = awaitTask(again->startOpen([] { return kKey; }, *item));
    const MessageStore::StartRead read = awaitTask(again->finishStartOpen(std::move(opened)));
    EXPECT_EQ(read.summaries.size(), 2);
    EXPECT_FALSE(again->takeRawKeyItem().has_value());
}

// Whatever is wrong with the kept item, the passphrase opens the file as before (never set aside),
// and a sound item is offered in its place.
TEST_F(MessageStoreFileTest, AMissingOrWrongRawKeyFallsBackToThePassphrase)
{
    QString good;
    {
        auto store = makeStore();
        awaitTask(store->open(kKey));
        awaitTask(store->close());
        awaitTask(store->open(kKey));
        good = store->takeRawKeyItem().value_or(QString());
        awaitTask(store->upsertContact(Contact{"c1", "Asha", "asha", false, "acc1", false}, 5));
        awaitTask(store->close());
    }
    ASSERT_FALSE(good.isEmpty());
    const SecretBytes passphrase(kKey.toUtf8());
    // A key that is not the file's, with a check that matches it: the item of a file made anew.
    const QString otherFiles = MessageStore::_rawKeyItem(SecretBytes(QByteArray(32, '\x5a')), passphrase);
    QString flipped = good;
    flipped[0] = flipped[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    const struct {
        const char* name;
        QString item;
    } cases[] = {
        {"missing", QString()},
        {"not an item", QStringLiteral("x'00'")},
        {"cut short", good.left(good.size() - 2)},
        {"key altered", flipped},
        {"another file's key", otherFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = makeStore();
        awaitTask(store->open(kKey, c.item));
        EXPECT_TRUE(store->isOpen());
        EXPECT_FALSE(store->wasReset());
        EXPECT_EQ(store->takeRawKeyItem(), std::optional<QString>(good));
        EXPECT_EQ(awaitTask(store->loadConversations()).size(), 1);
        awaitTask(store->close());
    }
}

// An item kept for another phrase's key is never tried: the file of this phrase is the one opened,
// and the other phrase's file cannot be reached through it.
TEST_F(MessageStoreFileTest, ARawKeyItemBelongsToItsPassphrase)
{
    QString itemOfKey;
    {
        auto store = makeStore();
        awaitTask(store->open(kKey));
        awaitTask(store->close());
        awaitTask(store->open(kKey));
        itemOfKey = store->takeRawKeyItem().value_or(QString());
        awaitTask(store->upsertContact(Contact{"c1", "Asha", "asha", false, "acc1", false}, 5));
        awaitTask(store->close());
    }
    const SecretBytes other(kOtherKey.toUtf8());
    EXPECT_TRUE(MessageStore::_rawKeyOfItem(itemOfKey, other).isEmpty());
    EXPECT_FALSE(MessageStore::_rawKeyOfItem(itemOfKey, SecretBytes(kKey.toUtf8())).isEmpty());

    // The other phrase does not open this file, with or without the item: it is set aside as before.
    auto store = makeStore();
    awaitTask(store->open(kOtherKey, itemOfKey));
    EXPECT_TRUE(store->isOpen());
    EXPECT_TRUE(store->wasReset());
    EXPECT_TRUE(awaitTask(store->loadConversations()).isEmpty());
}

TEST_F(MessageStoreFileTest, ARawKeyNeverCreatesAFile)
{
    const SecretBytes rawKey(QByteArray(32, '\x11'));
    EXPECT_THROW(SqlDatabase::openWithRawKey(dbPath(), rawKey), DbError);
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
}
