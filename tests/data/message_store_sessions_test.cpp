// Session rows (the current session with the previous one and the accepted starts) and the counts of
// relay messages that failed to open, in databases of every layout.
#include "data/message_store.h"

#include "db_test_support.h"
#include "support/qcoro_wait.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace dbtest;

namespace {

// GoogleTest builds this anew for each test, so no test sees another's database. The helpers that
// take dbPath() open the file themselves, and the tests call them only while no store is open on
// it.
class MessageStoreSessionsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
    QString dbPath() const { return dataDir() + QStringLiteral("/quorvel_messages.db"); }
    // Returns only once open() has finished, so the caller can use the store at once.
    std::unique_ptr<MessageStore> openStore()
    {
        auto store = std::make_unique<MessageStore>(dataDir(), dir.filePath(QStringLiteral("legacy")));
        awaitTask(store->open(kKey));
        return store;
    }
};

// A session stored before the row had more than its state keeps opening; the rest comes on demand.
TEST_F(MessageStoreSessionsTest, AnOlderDatabaseGainsTheColumnsAndKeepsItsSessions)
{
    for (const char* fixture : {"v9.sql", "v12.sql", "v16.sql"}) {
        SCOPED_TRACE(fixture);
        // The rounds share one directory, so the database upgraded in the round before has to go
        // before the next fixture is built at the same path.
        QDir(dataDir()).removeRecursively();
        QDir().mkpath(dataDir());
        buildDatabase(dbPath(), kKey, fixtureSql(QString::fromLatin1(fixture)));
        // Every round needs a row for acc1, so v9.sql has to bring its own. The insert names no
        // columns and gives two values, which SQLite accepts only for a table of exactly two
        // columns.
        if (QByteArray(fixture) != "v9.sql")
            execRaw(dbPath(), kKey, QStringLiteral("INSERT INTO sessions VALUES ('acc1', '{\"v\":1}')"));
        auto store = openStore();
        // A freshly made database would pass the column checks too; this and the row read back
        // show that the old contents were carried over.
        EXPECT_FALSE(store->wasReset());
        const auto row = awaitTask(store->loadSessionRow(QStringLiteral("acc1")));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, QStringLiteral("{\"v\":1}"));
        EXPECT_FALSE(row->local);
        EXPECT_FALSE(row->previous);
        EXPECT_FALSE(row->prekeyEks);
        EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("r1"))), 1);
        awaitTask(store->close());
        const QStringList columns = columnsOf(dbPath(), kKey, QStringLiteral("sessions"));
        EXPECT_TRUE(columns.contains(QStringLiteral("previous")));
        EXPECT_TRUE(columns.contains(QStringLiteral("prekey_eks")));
        EXPECT_EQ(userVersion(dbPath(), kKey), MessageStore::kSchemaVersion);
        // The next open finds everything in place.
        auto again = openStore();
        EXPECT_FALSE(again->wasReset());
        // Going on from 1 to 2 shows that the count was stored in the file and that the second
        // open left it alone.
        EXPECT_EQ(awaitTask(again->addDecryptFailure(QStringLiteral("r1"))), 2);
        awaitTask(again->close());
    }
}

TEST_F(MessageStoreSessionsTest, TheCurrentStateIsWrittenAloneAndTheWholeRowTogether)
{
    auto store = openStore();
    awaitTask(store->saveSessionRow(QStringLiteral("acc|dev"),
        {QStringLiteral("s1"), QStringLiteral("l1"), QStringLiteral("p1"), QStringLiteral("[\"ek\"]")}));
    // Every message moves the current session on; the previous one and the starts stay.
    awaitTask(store->saveSession(QStringLiteral("acc|dev"), QStringLiteral("s2"), QStringLiteral("l2")));
    // s2 and l2 come from the second call, p1 and the starts from the first; a save that replaced
    // the whole row would lose the last two.
    auto row = awaitTask(store->loadSessionRow(QStringLiteral("acc|dev")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, QStringLiteral("s2"));
    EXPECT_EQ(row->local, QStringLiteral("l2"));
    EXPECT_EQ(row->previous, QStringLiteral("p1"));
    EXPECT_EQ(row->prekeyEks, QStringLiteral("[\"ek\"]"));
    EXPECT_EQ(awaitTask(store->loadSession(QStringLiteral("acc|dev"))), QStringLiteral("s2"));
    // A session first stored alone has neither.
    awaitTask(store->saveSession(QStringLiteral("other"), QStringLiteral("o1")));
    row = awaitTask(store->loadSessionRow(QStringLiteral("other")));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->previous);
    awaitTask(store->deleteSession(QStringLiteral("acc|dev")));
    EXPECT_FALSE(awaitTask(store->loadSessionRow(QStringLiteral("acc|dev"))));
}

TEST_F(MessageStoreSessionsTest, FailureCountsSurviveAReopenAndOnlyTheNewestAreKept)
{
    auto store = openStore();
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("poison"))), 1);
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("poison"))), 2);
    awaitTask(store->close());
    store = openStore();
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("poison"))), 3);
    awaitTask(store->forgetDecryptFailure(QStringLiteral("poison")));
    // This entry is now the oldest. With it the loop below makes one id more than the bound, just
    // enough to push it out, hence the 1 after the reopen.
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("poison"))), 1);

    // The oldest relay ids go once more than the bound have failed.
    for (int i = 0; i < MessageStore::kMaxDecryptFailures; ++i)
        awaitTask(store->addDecryptFailure(QStringLiteral("r%1").arg(i)));
    awaitTask(store->close());
    EXPECT_EQ(queryColumn(dbPath(), kKey, QStringLiteral("SELECT count(*) FROM decrypt_failures")),
        QStringList{QString::number(MessageStore::kMaxDecryptFailures)});
    store = openStore();
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("poison"))), 1);
    // r199 exists only if the bound is at least 200; a smaller one would give 1 here.
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("r199"))), 2);
    awaitTask(store->clearAll());
    EXPECT_EQ(awaitTask(store->addDecryptFailure(QStringLiteral("r199"))), 1);
}

} // namespace
