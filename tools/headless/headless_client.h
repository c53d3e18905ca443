// The headless client's protocol over one application state: each input line is a JSON command
// {"id": 1, "cmd": "<operation>", <parameters>...}, answered by one line {"id": 1, "ok": true, ...} or
// {"id": 1, "ok": false, "error": "..."}; what happens meanwhile comes as {"event": "...", ...} lines.
// Commands are named after the AppState operation they call, with its parameters as keys, plus a few
// readers ("state"). A later concern adds its commands to the table in headless_client.cpp.
#pragma once

#include "core/json.h"
#include "net/relay_event.h"
#include "state/app_state.h"

#include <QHash>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

class HeadlessClient : public QObject {
    Q_OBJECT

public:
    using Output = std::function<void(const Json& line)>;
    using Command = std::function<QCoro::Task<Json>(const Json& request)>;

    // A command's refusal: answered as {"ok": false, "error": message}.
    struct CommandError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    HeadlessClient(AppEnvironment environment, Output output, QObject* parent = nullptr);
    ~HeadlessClient() override;

    AppState& state() { return *m_state; }

    // Boots the state (loadSettings), as the application does at launch.
    void start();
    // Handles one input line; the answer is written when the command completes.
    void handleLine(const QByteArray& line);

Q_SIGNALS:
    // The "quit" command has been answered and the state is shut down.
    void finished();

private:
    QCoro::Task<void> run(Json request);
    QCoro::Task<void> boot();
    QCoro::Task<void> quit(Json id);
    void addCommands();
    void addMediaCommands();
    void addDeviceCommands();
    void addTrustCommands();
    void addConversationCommands();
    void addGroupCommands();
    void addCallCommands();
    void onStateChanged();
    // Reports the messages that arrived or moved on since the last walk.
    void reportMessages();
    Json stateSnapshot() const;

    Output m_output;
    std::unique_ptr<AppState> m_state;
    std::map<std::string, Command> m_commands;
    // (The storage flag is reported only once it turns on.)
    Json m_lastEvents = Json{{"storageFull", false}};
    // Messages already reported ("conversation/message" -> status), so that each gets one event.
    // Only loaded messages are kept; one paged in before the first known one is not new.
    QHash<QString, int> m_reported;
    bool m_messagesSeeded = false;
    bool m_reportQueued = false;
    bool m_quitting = false;
};

// The relay status as the protocol spells it: "offline", "registering", "registered", "error".
QString relayStatusName(RelayStatus status);
