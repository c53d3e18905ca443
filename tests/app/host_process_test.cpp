// The quorvel program end to end: started under the offscreen platform with the local relay, folders
// of the test's own and a secure store that is not the user's keyring, it paints its first frame and
// shows the screens its stored account calls for, as it reports them on standard output.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "core/json.h"
#include "relay_server.h"
#include "support/event_wait.h"

namespace {

using testing_support::spinUntil;

// Generous: the program starts, loads and boots while other tests run.
constexpr int kWaitMs = 60'000;

class HostProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay::RelayConfig config;
        config.port = 0;
        server = std::make_unique<relay::RelayServer>(std::move(config));
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
    }

    void TearDown() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10'000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }

    void startHost(const QStringList& extra)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
            {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
            const QString folder = dir.path() + QLatin1Char('/') + QString::fromLatin1(name);
            ASSERT_TRUE(QDir().mkpath(folder));
            QFile::setPermissions(
                folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            env.insert(QString::fromLatin1(name), folder);
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The program goes with the test, however that ends.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) {
                const auto line = json::tryParse(process.readLine().trimmed());
                if (line && line->is_object())
                    lines.push_back(*line);
            }
        });
        process.start(QStringLiteral(QUORVEL_HOST_EXE),
            QStringList{QStringLiteral("--relay"), server->baseUrl(), QStringLiteral("--report-screens")}
                + extra);
        ASSERT_TRUE(process.waitForStarted(kWaitMs));
    }

    // Waits for a report of the screens that satisfies `wanted`; answers it (null when none came).
    Json waitScreens(const std::function<bool(const Json&)>& wanted)
    {
        Json found;
        spinUntil(
            [&] {
                for (const Json& line : lines) {
                    if (text(line, "event") == "screens" && wanted(line)) {
                        found = line;
                        return true;
                    }
                }
                return process.state() == QProcess::NotRunning;
            },
            kWaitMs);
        return found;
    }

    static std::string text(const Json& line, const char* key) { return line.value(key, std::string()); }

    static bool showsLaunch(const Json& line)
    {
        const Json layers = line.value("layers", Json::array());
        return std::find(layers.begin(), layers.end(), Json("LaunchOverlay")) != layers.end();
    }

    std::string transcript() const
    {
        std::string text;
        for (const Json& line : lines)
            text += json::dumpString(line) + "\n";
        return text;
    }

    QTemporaryDir dir;
    std::unique_ptr<relay::RelayServer> server;
    QProcess process;
    std::vector<Json> lines;
};

TEST_F(HostProcessTest, AFreshInstallPaintsTheLaunchAnimationThenShowsTheTerms)
{
    startHost({QStringLiteral("--memory-secure-store")});
    // The terms come up under the launch animation, which then leaves (at 4 s for a new user).
    const Json underLaunch
        = waitScreens([](const Json& l) { return text(l, "first") == "EulaScreen" && showsLaunch(l); });
    ASSERT_FALSE(underLaunch.is_null()) << transcript();
    const Json terms
        = waitScreens([](const Json& l) { return text(l, "first") == "EulaScreen" && !showsLaunch(l); });
    ASSERT_FALSE(terms.is_null()) << transcript();
    EXPECT_EQ(terms.at("layers"), Json::array());
    EXPECT_EQ(terms.at("routes"), 1);

    // The first frame was painted before the launch animation left, and only once.
    const auto frame = std::find_if(
        lines.begin(), lines.end(), [](const Json& l) { return text(l, "event") == "firstFrame"; });
    ASSERT_NE(frame, lines.end()) << transcript();
    EXPECT_LT(frame - lines.begin(), std::find(lines.begin(), lines.end(), terms) - lines.begin());
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(), [](const Json& l) { return text(l, "event") == "firstFrame"; }),
        1);
    EXPECT_EQ(process.state(), QProcess::Running);
}

TEST_F(HostProcessTest, AnAccountOfAnEarlierRunOpensHomeReconnectsAndAsksAboutAnOpenedLink)
{
    // The account is made by a headless client on the same data folder and secure-store file.
    const QString data = dir.path() + QStringLiteral("/account");
    QProcess headless;
    headless.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    headless.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    headless.start(QStringLiteral(QUORVEL_HEADLESS_EXE),
        {QStringLiteral("--data"), data, QStringLiteral("--relay"), server->baseUrl()});
    ASSERT_TRUE(headless.waitForStarted(kWaitMs));
    headless.write(R"({"id":1,"cmd":"generateIdentity"})"
                   "\n");
    std::optional<Json> made;
    ASSERT_TRUE(spinUntil(
        [&] {
            while (headless.canReadLine()) {
                const auto line = json::tryParse(headless.readLine().trimmed());
                if (line && line->is_object() && line->value("id", Json()) == 1)
                    made = *line;
            }
            return made.has_value() || headless.state() == QProcess::NotRunning;
        },
        kWaitMs));
    ASSERT_TRUE(made && made->value("ok", false))
        << (made ? json::dumpString(*made) : std::string("no answer"));
    const std::string accountId = made->value("accountId", std::string());
    headless.closeWriteChannel(); // the end of the input quits
    ASSERT_TRUE(spinUntil([&] { return headless.state() == QProcess::NotRunning; }, kWaitMs));

    const QString link = QStringLiteral("quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=bob");
    startHost({QStringLiteral("--data"), data, QStringLiteral("--secure-store-file"),
        data + QStringLiteral("/secure-store.json"), link});
    const Json home = waitScreens([](const Json& l) { return text(l, "first") == "HomeScreen"; });
    ASSERT_FALSE(home.is_null()) << transcript();
    // The link is not acted on without the user: a confirmation dialog stands over home.
    const Json asking = waitScreens([](const Json& l) { return text(l, "top") == "DialogRoute"; });
    ASSERT_FALSE(asking.is_null()) << transcript();
    EXPECT_EQ(asking.at("routes"), 2);
    // An existing account reconnects at launch.
    EXPECT_TRUE(spinUntil([&] { return server->joinedCount(accountId) > 0; }, kWaitMs)) << transcript();
}

// A second copy on a data folder in use, here the headless client's, stops before it opens anything
// there and says which folder it is.
TEST_F(HostProcessTest, ACopyOnADataFolderInUseStopsAndNamesTheFolder)
{
    const QString data = dir.path() + QStringLiteral("/account");
    QProcess headless;
    headless.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    headless.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    headless.start(QStringLiteral(QUORVEL_HEADLESS_EXE),
        {QStringLiteral("--data"), data, QStringLiteral("--relay"), server->baseUrl()});
    ASSERT_TRUE(headless.waitForStarted(kWaitMs));
    bool ready = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            while (headless.canReadLine()) {
                const auto line = json::tryParse(headless.readLine().trimmed());
                ready = ready || (line && line->is_object() && line->value("event", "") == "dataReady");
            }
            return ready || headless.state() == QProcess::NotRunning;
        },
        kWaitMs));
    ASSERT_TRUE(ready);

    startHost({QStringLiteral("--memory-secure-store"), QStringLiteral("--data"), data});
    ASSERT_TRUE(process.waitForFinished(kWaitMs));
    EXPECT_EQ(process.exitCode(), 1);
    while (process.canReadLine()) {
        const auto line = json::tryParse(process.readLine().trimmed());
        if (line && line->is_object())
            lines.push_back(*line);
    }
    const auto refused = std::find_if(
        lines.begin(), lines.end(), [](const Json& l) { return text(l, "event") == "refused"; });
    ASSERT_NE(refused, lines.end()) << transcript();
    EXPECT_NE(text(*refused, "reason").find(data.toStdString()), std::string::npos) << transcript();

    headless.closeWriteChannel();
    EXPECT_TRUE(headless.waitForFinished(kWaitMs));
}

} // namespace

namespace {

mode_t modeOf(const QString& path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every file under the folder, relative to it.
QStringList filesUnder(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    return files;
}

} // namespace

TEST_F(HostProcessTest, WithADataFolderEverythingGoesThereOwnerOnly)
{
    const QString data = dir.path() + QStringLiteral("/chosen");
    startHost({QStringLiteral("--memory-secure-store"), QStringLiteral("--data"), data});
    ASSERT_FALSE(waitScreens([](const Json& l) { return text(l, "first") == "EulaScreen"; }).is_null())
        << transcript();
    const QString diagnostics = data + QStringLiteral("/quorvel/diagnostics");
    ASSERT_TRUE(spinUntil(
        [&] {
            return !QDir(diagnostics).entryList({QStringLiteral("session_*.log")}, QDir::Files).isEmpty();
        },
        kWaitMs))
        << "no session log under the chosen folder";
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(kWaitMs));

    // Nothing in the user's own folders.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const QStringList stray = filesUnder(dir.path() + QLatin1Char('/') + QString::fromLatin1(name));
        EXPECT_TRUE(stray.isEmpty()) << name << ": " << stray.join(QLatin1Char(' ')).toStdString();
    }
    // Folders 0700, files 0600.
    QDirIterator folders(data, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int folderCount = 0;
    while (folders.hasNext()) {
        const QString folder = folders.next();
        ++folderCount;
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
    }
    EXPECT_GE(folderCount, 2);
    const QStringList files = filesUnder(data);
    EXPECT_FALSE(files.isEmpty());
    for (const QString& file : files)
        EXPECT_EQ(modeOf(data + QLatin1Char('/') + file) & 077, mode_t(0)) << file.toStdString();
}

// The switches are read before any window system is reached: --help answers on a machine without a
// display (no platform plug-in at all), and a wrong switch is refused the same way.
TEST(HostSwitches, HelpAndAWrongSwitchAnswerWithoutADisplay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const auto run = [&](const QStringList& arguments) {
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QUORVEL_HOST_EXE), arguments);
        EXPECT_TRUE(program.waitForFinished(60'000));
        return std::make_tuple(program.exitCode(), QString::fromLocal8Bit(program.readAllStandardOutput()),
            QString::fromLocal8Bit(program.readAllStandardError()));
    };
    const auto [helpCode, helpOut, helpErr] = run({QStringLiteral("--help")});
    EXPECT_EQ(helpCode, 0) << helpErr.toStdString();
    EXPECT_TRUE(helpOut.startsWith(QStringLiteral("Usage: quorvel"))) << helpOut.toStdString();
    EXPECT_TRUE(helpOut.contains(QStringLiteral("--relay <url>"))) << helpOut.toStdString();
    const auto [wrongCode, wrongOut, wrongErr] = run({QStringLiteral("--no-such-switch")});
    EXPECT_EQ(wrongCode, 1);
    EXPECT_TRUE(wrongErr.contains(QStringLiteral("no-such-switch"))) << wrongErr.toStdString();
}
