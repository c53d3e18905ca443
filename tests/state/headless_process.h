// A headless client run as its own process: commands go to its standard input as JSON lines, and
// every line it writes (answers and events) is kept for the test to wait on. Tests of such clients
// keep their data folders under one temporary folder.
#pragma once

#include "state/account/account.h"
#include "state_fixture.h"

#include <QProcess>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace statetest {

class HeadlessProcess {
public:
    // `extraArgs` go after the folder and the relay (a moved clock: "--clock-shift-ms", "-300000").
    HeadlessProcess(const QString& dataDir, const QString& relayUrl, const QStringList& extraArgs = {})
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine()) {
                const auto line = json::tryParse(m_process.readLine().trimmed());
                if (line)
                    lines.push_back(*line);
            }
        });
        m_process.start(QStringLiteral(QUORVEL_HEADLESS_EXE),
            QStringList{"--data", dataDir, "--relay", relayUrl} + extraArgs);
    }
    ~HeadlessProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    int send(Json command)
    {
        command["id"] = ++m_nextId;
        m_process.write(json::dump(command) + '\n');
        return m_nextId;
    }
    // The answer to a command; none when it did not come in time.
    // The answer to the command sent as `id`; none when it did not come in time.
    std::optional<Json> answer(int id, int timeoutMs = kNetworkWaitMs)
    {
        return waitFor([id](const Json& line) { return line.contains("id") && line["id"] == id; }, timeoutMs);
    }
    std::optional<Json> call(Json command, int timeoutMs = kNetworkWaitMs)
    {
        return answer(send(std::move(command)), timeoutMs);
    }
    bool running() const { return m_process.state() == QProcess::Running; }
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match, int timeoutMs = kNetworkWaitMs)
    {
        std::optional<Json> found;
        spinUntil(
            [&] {
                for (const Json& line : lines) {
                    if (match(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    std::optional<Json> waitEvent(const std::string& name, int timeoutMs = kNetworkWaitMs)
    {
        return waitFor([&](const Json& line) { return line.value("event", "") == name; }, timeoutMs);
    }
    // Empty when the client answered "quit" and ended cleanly; else what went wrong.
    std::string quit()
    {
        const auto answer = call(Json{{"cmd", "quit"}});
        if (!answer || (*answer)["ok"] != true)
            return "no answer to quit: " + stderrText();
        // (waitForFinished answers false for a process that has already ended.)
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(kNetworkWaitMs))
            return "still running after quit";
        if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
            return "ended with status " + std::to_string(int(m_process.exitStatus())) + " code "
                + std::to_string(m_process.exitCode()) + ": " + stderrText();
        return {};
    }
    std::string stderrText() { return m_process.readAllStandardError().toStdString(); }
    // Waits for the process to end by itself; answers its exit code, none while it still runs.
    std::optional<int> waitEnded(int timeoutMs = kNetworkWaitMs)
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
            return std::nullopt;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    void kill()
    {
        m_process.kill(); // SIGKILL: no shutdown, no last write
        m_process.waitForFinished(kNetworkWaitMs);
    }
    int count(const std::string& event) const
    {
        int n = 0;
        for (const Json& line : lines)
            n += line.value("event", "") == event;
        return n;
    }
    bool waitCount(const std::string& event, int atLeast)
    {
        return spinUntil([&] { return count(event) >= atLeast; }, kNetworkWaitMs);
    }
    // Waits for the data and the relay: a fresh folder gets a new identity first. Empty when it came
    // up; else what went wrong.
    std::string boot(bool fresh)
    {
        if (!waitEvent("dataReady"))
            return "no dataReady: " + stderrText();
        if (fresh) {
            const auto made = call(Json{{"cmd", "generateIdentity"}});
            if (!made || (*made)["ok"] != true)
                return "no identity: " + stderrText();
        }
        if (!waitEvent("connected"))
            return "not connected: " + stderrText();
        return {};
    }
    std::string accountId()
    {
        const auto state = call(Json{{"cmd", "state"}});
        return state && (*state)["accountId"].is_string() ? (*state)["accountId"].get<std::string>() : "";
    }
    // The texts of a conversation as stored in the database, oldest first: those received, or all.
    QStringList storedTexts(const std::string& conversation, bool receivedOnly = true)
    {
        QStringList out;
        const auto stored = call(Json{{"cmd", "storedMessages"}, {"conversation", conversation}});
        if (!stored || !(*stored)["messages"].is_array())
            return out;
        for (const Json& message : (*stored)["messages"]) {
            if (!receivedOnly || message.value("mine", true) == false)
                out << QString::fromStdString(message.value("text", std::string()));
        }
        return out;
    }
    // Waits until the conversation holds at least `count` received texts; answers what it holds.
    QStringList waitStored(const std::string& conversation, qsizetype count, int timeoutMs = kNetworkWaitMs)
    {
        QStringList texts;
        spinUntil(
            [&] {
                texts = storedTexts(conversation);
                if (texts.size() < count)
                    spinFor(100);
                return texts.size() >= count;
            },
            timeoutMs);
        return texts;
    }
    // How many diagnostic events of this category and action the client holds.
    int loggedCount(const std::string& category, const std::string& action)
    {
        const auto answer = call(Json{{"cmd", "events"}, {"category", category}, {"limit", 5000}});
        int n = 0;
        if (answer && (*answer)["events"].is_array()) {
            for (const Json& event : (*answer)["events"])
                n += event.value("action", "") == action;
        }
        return n;
    }
    bool waitLogged(const std::string& category, const std::string& action, int atLeast = 1)
    {
        return spinUntil(
            [&] {
                if (loggedCount(category, action) >= atLeast)
                    return true;
                spinFor(50);
                return false;
            },
            kNetworkWaitMs);
    }

    std::vector<Json> lines;

private:
    QProcess m_process;
    int m_nextId = 0;
};

// A test with the local relay in-process and headless clients on folders of their own.
class ProcessRelayTest : public RelayStateTest {
protected:
    QString dir(const char* name) const { return folders.path() + QLatin1Char('/') + QLatin1String(name); }

    // Every message the relay still holds for the account, over all its queues.
    size_t queuedFor(const std::string& accountId)
    {
        size_t n = 0;
        if (const relay::Account* a = server->state().account(accountId)) {
            for (const auto& [key, queue] : a->queues)
                n += queue.size();
        }
        return n;
    }

    QTemporaryDir folders;
};

} // namespace statetest
