// The data folder as separate headless processes find it: a second copy on a folder in use stops and
// names the folder while the first runs on, and a folder that cannot be written is refused with the
// reason and left exactly as it was.
#include "headless_process.h"

#include "support/small_disk.h"

#include <QDirIterator>

#include <map>

using namespace statetest;

namespace {

// Every file under the folder with its bytes.
std::map<QString, QByteArray> snapshot(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files[QDir(folder).relativeFilePath(file.fileName())] = file.readAll();
    }
    return files;
}

class DataFolderProcessTest : public ProcessRelayTest { };

TEST_F(DataFolderProcessTest, ASecondCopyOnAFolderInUseStopsAndNamesItWhileTheFirstRunsOn)
{
    const QString data = folders.path() + QStringLiteral("/alice");
    HeadlessProcess first(data, base);
    ASSERT_EQ(first.boot(true), "");
    const std::string account = first.accountId();

    HeadlessProcess second(data, base);
    const auto refused = second.waitEvent("refused");
    ASSERT_TRUE(refused) << second.stderrText();
    EXPECT_EQ((*refused)["code"], "data_folder_in_use");
    EXPECT_TRUE(QString::fromStdString((*refused)["error"].get<std::string>()).contains(data))
        << json::dumpString(*refused);
    EXPECT_EQ(second.waitEnded(), 3);
    EXPECT_EQ(second.count("dataReady"), 0) << "the second copy opened the database";

    // The first copy is untouched: still the one joined copy of the account.
    const auto state = first.call(Json{{"cmd", "state"}});
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["channelJoined"], true);
    EXPECT_EQ(server->joinedCount(account), 1);
    EXPECT_EQ(first.quit(), "");

    // Once it has ended, the folder is free again.
    HeadlessProcess next(data, base);
    ASSERT_EQ(next.boot(false), "");
    EXPECT_EQ(next.accountId(), account);
    EXPECT_EQ(next.quit(), "");
}

TEST_F(DataFolderProcessTest, AReadOnlyFolderIsRefusedWithTheReasonAndKeepsEverything)
{
    testing_support::SmallDisk disk(32 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const QString data = disk.path() + QStringLiteral("/alice");
    std::string account;
    {
        HeadlessProcess first(data, base);
        ASSERT_EQ(first.boot(true), "");
        account = first.accountId();
        ASSERT_EQ(first.call(Json{{"cmd", "setHandle"}, {"text", "asha_k"}})->value("ok", false), true);
        EXPECT_EQ(first.quit(), "");
    }
    const auto before = snapshot(data);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(disk.setReadOnly(true));

    HeadlessProcess refusedCopy(data, base);
    const auto refused = refusedCopy.waitEvent("refused");
    ASSERT_TRUE(refused) << refusedCopy.stderrText();
    EXPECT_EQ((*refused)["code"], "data_folder_not_writable");
    const QString error = QString::fromStdString((*refused)["error"].get<std::string>());
    EXPECT_TRUE(error.contains(data)) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("Read-only file system"))) << error.toStdString();
    EXPECT_EQ(refusedCopy.waitEnded(), 3);
    EXPECT_EQ(refusedCopy.count("dataReady"), 0);

    ASSERT_TRUE(disk.setReadOnly(false));
    EXPECT_EQ(snapshot(data), before);
    HeadlessProcess again(data, base);
    ASSERT_EQ(again.boot(false), "");
    EXPECT_EQ(again.accountId(), account);
    const auto state = again.call(Json{{"cmd", "state"}});
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["handle"], "asha_k");
    EXPECT_EQ(again.quit(), "");
}

} // namespace
