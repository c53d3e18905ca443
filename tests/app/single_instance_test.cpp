// One instance per user: the hand-off message, and a second start of the real program handing its
// links to the running instance over the local socket, in order.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/single_instance.h"

namespace {

TEST(SingleInstanceMessage, RoundTripsAndRefusesAnythingElse)
{
    const QStringList links{
        QStringLiteral("quorvel://add?a=abcdef&h=b%C3%B6b"), QStringLiteral("é ü"), QString()};
    const QByteArray message = SingleInstance::encode(links);
    EXPECT_TRUE(message.endsWith('\n'));
    EXPECT_EQ(SingleInstance::decode(message.chopped(1)), links);
    EXPECT_EQ(SingleInstance::decode(R"({"links":[]})"), QStringList());

    QStringList tooMany;
    for (int i = 0; i <= SingleInstance::kMaxLinks; ++i)
        tooMany.append(QStringLiteral("x"));
    for (const QByteArray& bad : {QByteArray(), QByteArray("{}"), QByteArray(R"({"links":"x"})"),
             QByteArray(R"({"links":[1]})"), QByteArray("[\"x\"]"), QByteArray("{\"links\":[\"x\""),
             SingleInstance::encode(tooMany).chopped(1)})
        EXPECT_EQ(SingleInstance::decode(bad), std::nullopt) << bad.constData();
}

TEST(SingleInstanceMessage, ManyLinksAreCutIntoPartsThatEachFitAMessage)
{
    EXPECT_EQ(SingleInstance::split({}), std::vector<QStringList>{QStringList()}) << "one empty part: show";
    QStringList links;
    for (int i = 0; i < 150; ++i)
        links.append(QStringLiteral("quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=n%1").arg(i));
    const QString huge(int(SingleInstance::kMaxMessageBytes), QLatin1Char('x'));
    QStringList given = links;
    given.insert(70, huge); // fits no message: left out
    const std::vector<QStringList> parts = SingleInstance::split(given);
    ASSERT_EQ(parts.size(), 3u);
    QStringList joined;
    for (const QStringList& part : parts) {
        EXPECT_LE(part.size(), SingleInstance::kMaxLinks);
        EXPECT_EQ(SingleInstance::decode(SingleInstance::encode(part).chopped(1)), part);
        joined += part;
    }
    EXPECT_EQ(joined, links);
    // Long links are cut by size too.
    const QStringList longLinks(8, QString(int(SingleInstance::kMaxMessageBytes / 3), QLatin1Char('l')));
    for (const QStringList& part : SingleInstance::split(longLinks))
        EXPECT_TRUE(SingleInstance::decode(SingleInstance::encode(part).chopped(1))) << part.size();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    QString folder() const { return dir.path() + QStringLiteral("/quorvel"); }

    QProcess* startHost(const QStringList& args)
    {
        auto* process = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A first start runs the application: never on the user's keyring.
        process->start(
            QStringLiteral(QUORVEL_HOST_EXE), QStringList{QStringLiteral("--memory-secure-store")} + args);
        processes.emplace_back(process);
        return process;
    }

    void TearDown() override
    {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsLinksToTheRunningInstanceInOrderAndEnds)
{
    SingleInstance running(folder());
    ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
    QSignalSpy received(&running, &SingleInstance::linksReceived);

    const QStringList links{QStringLiteral("quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=one"),
        QStringLiteral("quorvel://add?a=11111111-2222-4333-8444-555555555555&h=two")};
    QProcess* second = startHost(links);
    ASSERT_TRUE(received.wait(15000));
    EXPECT_EQ(received.takeFirst().at(0).toStringList(), links);
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    // A plain second start asks only to be shown.
    QProcess* third = startHost({});
    ASSERT_TRUE(received.wait(15000));
    EXPECT_EQ(received.takeFirst().at(0).toStringList(), QStringList());
    ASSERT_TRUE(third->waitForFinished(15000));
    EXPECT_EQ(third->exitCode(), 0);
}

TEST_F(SingleInstanceTest, AStartWithManyLinksHandsThemAllOverInTime)
{
    SingleInstance running(folder());
    ASSERT_EQ(running.claim({}), SingleInstance::Role::primary);
    QSignalSpy received(&running, &SingleInstance::linksReceived);

    QStringList links;
    for (int i = 0; i < 100; ++i)
        links.append(QStringLiteral("quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=n%1").arg(i));
    QProcess* second = startHost(links);
    QStringList got;
    while (got.size() < links.size() && (!received.isEmpty() || received.wait(15000))) {
        while (!received.isEmpty())
            got += received.takeFirst().at(0).toStringList();
    }
    EXPECT_EQ(got, links);
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0) << "it said the running instance did not answer";
}

TEST_F(SingleInstanceTest, AnInstanceThatDiedLeavesNothingThatBlocksTheNextStart)
{
    QProcess* first = startHost({});
    const QString socket = folder() + QLatin1Char('/') + QLatin1String(SingleInstance::kSocketName);
    for (int i = 0; i < 300 && !QFile::exists(socket); ++i)
        QThread::msleep(50);
    ASSERT_TRUE(QFile::exists(socket));
    first->kill(); // no chance to clean up its lock or socket
    ASSERT_TRUE(first->waitForFinished(5000));

    SingleInstance next(folder());
    EXPECT_EQ(next.claim({}, 2000), SingleInstance::Role::primary);
}

TEST_F(SingleInstanceTest, AFolderOthersCanReachIsNotUsed)
{
    ASSERT_TRUE(QDir().mkpath(folder()));
    ::chmod(QFile::encodeName(folder()).constData(), 0755);
    SingleInstance instance(folder());
    EXPECT_EQ(instance.claim({}), SingleInstance::Role::standalone);
    EXPECT_FALSE(QFile::exists(instance.socketPath()));
}

} // namespace
