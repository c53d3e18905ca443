/*
 * Runs the application state with no user interface, driven by JSON objects, one to a line.
 * handleLine parses a line and hands it to run, which finds the handler in m_commands, awaits it
 * and sends an answer line carrying the request's id; an exception from the handler becomes an
 * answer with ok false. Meanwhile state changes reach onStateChanged, which compares them with
 * what was last reported and sends event lines through the same output. The constructor fills the
 * table and registers the listener, start loads the settings, and quit bypasses the table to shut
 * the state down and emit finished().
 */
#include "headless_client.h"

#include "crypto/quorvel_invite.h"
#include "data/message_store.h"
#include "models/conversation.h"
#include "net/relay_event.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/preferences.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/inbox.h"
#include "state/messaging/outbox.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"

#include "core/heap.h"
#include "diag/event_log.h"
#include "models/theme_mode.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <malloc.h>

namespace {

using CommandError = HeadlessClient::CommandError;

// The shortest time between two walks over the loaded messages.
constexpr int kReportIntervalMs = 20;

// Kilobyte fields of a /proc/self file ("Rss:", "Anonymous:", ...), by name without the colon.
Json procKb(const QString& path, std::initializer_list<const char*> fields)
{
    // A field that is not found is left out of the result, and a file that cannot be opened gives
    // an empty object, so a reader has to expect missing names rather than zeros.
    QFile file(path);
    Json out = Json::object();
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // Files under /proc report a size of 0, so the text is read whole and split here; a loop that
    // runs until atEnd() would stop at once.
    for (const QByteArray& line : file.readAll().split('\n')) {
        for (const char* field : fields) {
            // The colon is part of the prefix so that "Rss" does not match a longer name that
            // begins alike, such as "RssAnon". From the line "VmRSS:  1234 kB" the six characters
            // of the prefix are cut, trimming leaves "1234 kB", and the part before the first
            // space becomes the number 1234.
            const QByteArray prefix = QByteArray(field) + ':';
            if (line.startsWith(prefix))
                out[field] = line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return out;
}

// The process's resident memory by kind, and what the allocator holds: in use, free inside its
// arenas, and mapped on its own for large blocks (kilobytes).
Json memoryReport()
{
    // mallinfo2 counts in bytes with size_t fields, where the older mallinfo has int fields that
    // wrap on a large heap. The divisions below round down, so 1536 bytes show as 1 kilobyte.
    // freeChunks is a number of chunks and is therefore not divided.
    const struct mallinfo2 info = ::mallinfo2();
    return Json{
        {"status", procKb(QStringLiteral("/proc/self/status"), {"VmRSS", "VmHWM", "RssAnon", "RssFile"})},
        {"smaps",
            procKb(QStringLiteral("/proc/self/smaps_rollup"),
                {"Rss", "Pss", "Anonymous", "Private_Dirty", "Shared_Clean", "Private_Clean"})},
        {"heap",
            Json{{"arenaKb", info.arena / 1024}, {"mappedKb", info.hblkhd / 1024},
                {"inUseKb", info.uordblks / 1024}, {"freeKb", info.fordblks / 1024},
                {"topFreeKb", info.keepcost / 1024}, {"freeChunks", info.ordblks}}}};
}

// Keeps an absent text apart from an empty one: the first becomes JSON null, the second stays a
// text. Answers and events both use it, so a driver can test for null in either.
Json textOrNull(const std::optional<QString>& text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

// The parameter helpers refuse by throwing CommandError. The exception leaves the handler's
// coroutine, comes out of the co_await in run and is sent there as the error text, so handlers
// need no error path of their own. A value of the wrong type gets the same message as a missing
// one. An empty text passes and is left to the operation that receives it.
QString textParam(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string())
        throw CommandError(std::string("missing text parameter \"") + key + "\"");
    return QString::fromStdString(it->get<std::string>());
}

// Missing and null both mean that no value was given. A value of another type is refused instead
// of being dropped: {"category": 5} fails, {"category": null} does not.
std::optional<QString> optionalTextParam(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw CommandError(std::string("parameter \"") + key + "\" must be a text or null");
    return QString::fromStdString(it->get<std::string>());
}

// Takes a real JSON boolean, so 1 or "true" is refused. The optional switches "release", "fresh"
// and "video" are not read through here; for those a missing or non-boolean value counts as false.
bool boolParam(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_boolean())
        throw CommandError(std::string("missing boolean parameter \"") + key + "\"");
    return it->get<bool>();
}

// All or nothing: one element that is not a text refuses the whole list, so an operation is not
// handed a shortened one. An empty list is valid.
QStringList listParam(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_array())
        throw CommandError(std::string("missing list parameter \"") + key + "\"");
    QStringList out;
    for (const Json& element : *it) {
        if (!element.is_string())
            throw CommandError(std::string("parameter \"") + key + "\" must hold texts");
        out.append(QString::fromStdString(element.get<std::string>()));
    }
    return out;
}

// A handler's answer holds just its own fields, so plain success is an empty object; run adds the
// id and the ok mark.
Json ok(Json fields = Json::object())
{
    return fields;
}

// A restore's answer: how many messages it took in, or null with what was wrong.
Json restoreAnswer(AppState& state, const std::optional<int>& count)
{
    // The tests ask whether count holds a value, not whether it is above zero: a restore that took
    // in no messages gives count 0 with a null error. A failed restore is not thrown, so it goes
    // out with ok true and the driver has to look at "error".
    return Json{{"count", count ? Json(*count) : Json()},
        {"error", count ? Json() : textOrNull(state.backups().restoreError())}};
}

// An operation that answers an error text or none.
Json refusalOrOk(const std::optional<QString>& refusal)
{
    // The refusal becomes an exception so that it reaches the driver the same way as a bad
    // parameter: ok false with this text.
    if (refusal)
        throw CommandError(refusal->toStdString());
    return ok();
}

// The database or a media download found the disk full.
bool storageFull(const AppState& s)
{
    // Either source is enough to set the mark, so it clears only when both have cleared.
    return s.inbox().storageFull() || s.media().storageFull();
}

} // namespace

// There is no default case, which lets a compiler warn when RelayStatus gains a value without a
// name here. The return after the switch covers a number outside the enumeration.
QString relayStatusName(RelayStatus status)
{
    switch (status) {
    case RelayStatus::offline:
        return QStringLiteral("offline");
    case RelayStatus::registering:
        return QStringLiteral("registering");
    case RelayStatus::registered:
        return QStringLiteral("registered");
    case RelayStatus::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("offline");
}

// The order of the steps matters: the handlers bind to *m_state, so the state has to exist before
// addCommands runs, and the listener comes last. Loading the settings is left to start(), which
// gives the owner time to connect to finished() first.
HeadlessClient::HeadlessClient(AppEnvironment environment, Output output, QObject* parent)
    : QObject(parent)
    , m_output(std::move(output))
    , m_state(std::make_unique<AppState>(std::move(environment)))
{
    addCommands();
    m_state->addListener([this] { onStateChanged(); });
}

HeadlessClient::~HeadlessClient() = default;

void HeadlessClient::start()
{
    // boot is spawned on the state's core and not awaited, so start can return while the settings
    // are still loading. The "booted" event tells the driver when the state is up.
    m_state->core().spawn(boot());
}

QCoro::Task<void> HeadlessClient::boot()
{
    co_await m_state->loadSettings();
}

// Blank lines are skipped without an answer. A line that is not a JSON object is answered with a
// null id, because there is no request to take one from. A command is spawned and not waited for
// here, so a driver should match an answer to its request by the id and not by the order of the
// lines.
void HeadlessClient::handleLine(const QByteArray& line)
{
    if (line.trimmed().isEmpty())
        return;
    const auto request = json::tryParse(line);
    if (!request || !request->is_object()) {
        m_output(Json{{"id", nullptr}, {"ok", false}, {"error", "a command is a JSON object on one line"}});
        return;
    }
    // quit is picked out by name here and has no entry in m_commands. Were it spawned like the
    // others, it would wait for itself: the shutdown for the spawned step to end, and the step for
    // the shutdown. A QCoro task runs on after its handle is dropped, so the coroutine outlives
    // the return below.
    const auto cmd = request->find("cmd");
    if (cmd != request->end() && cmd->is_string() && cmd->get<std::string>() == "quit") {
        // Not one of the state's running steps: shutting down waits for those.
        auto quitting = quit(request->contains("id") ? (*request)["id"] : Json(nullptr));
        return;
    }
    m_state->core().spawn(run(*request));
}

// Takes the request by value, so that the coroutine owns it: the reference passed to the handler
// then stays valid across suspensions, after handleLine has returned and its parsed line is gone.
QCoro::Task<void> HeadlessClient::run(Json request)
{
    // The id may be any JSON value and is given back unchanged; a request without one is answered
    // with null.
    const Json id = request.contains("id") ? request["id"] : Json(nullptr);
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
        m_output(Json{{"id", id}, {"ok", false}, {"error", "missing \"cmd\""}});
        co_return;
    }
    const std::string name = cmd->get<std::string>();
    // The handlers are lambda coroutines, which read their captures through the closure stored in
    // m_commands. An entry must therefore not be replaced or erased while one of its calls is
    // suspended. The table is filled in the constructor and just read here.
    const auto command = m_commands.find(name);
    if (command == m_commands.end()) {
        m_output(Json{{"id", id}, {"ok", false}, {"error", "unknown command: " + name}});
        co_return;
    }
    Json answer;
    std::optional<std::string> failure;
    // Besides CommandError this takes in other exceptions derived from std::exception, such as
    // those the JSON library throws for a value of the wrong type. They end as an error answer,
    // and the client goes on with the next command.
    try {
        answer = co_await command->second(request);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        m_output(Json{{"id", id}, {"ok", false}, {"error", *failure}});
        co_return;
    }
    Json line{{"id", id}, {"ok", true}};
    // The handler's fields are laid over the line, so one named "id" or "ok" would replace the
    // value set above; a handler must not use these names at the top level of its answer. For id
    // 7, {"result": true} goes out as {"id": 7, "ok": true, "result": true}.
    for (const auto& [key, value] : answer.items())
        line[key] = value;
    m_output(line);
}

// The flag is set before the wait, so shutdown is entered once; a second quit returns without an
// answer of its own. The answer goes out ahead of finished(), since whoever receives that signal
// may end the program.
QCoro::Task<void> HeadlessClient::quit(Json id)
{
    // Answered once the state is shut down: its data is then on disk.
    if (m_quitting)
        co_return;
    m_quitting = true;
    co_await m_state->shutdown();
    m_output(Json{{"id", id}, {"ok", true}});
    Q_EMIT finished();
}

// Read without a suspension in between, so the values belong to one moment of the state.
// "storageFull" is the same joined mark that the event of that name carries.
Json HeadlessClient::stateSnapshot() const
{
    const AppState& s = *m_state;
    return Json{{"booted", s.booted()}, {"dataReady", s.dataReady()},
        {"eulaAccepted", s.account().eulaAccepted()}, {"onboarded", s.account().onboarded()},
        {"locked", s.account().locked()}, {"tourSeen", s.account().tourSeen()},
        {"accountId", textOrNull(s.account().accountId())},
        {"shownAccountId", textOrNull(s.account().shownAccountId())},
        {"handle", textOrNull(s.account().handle())},
        {"hasIdentity", s.account().localIdentity().has_value()}, {"relayUrl", s.relay().url()},
        {"relayStatus", relayStatusName(s.relay().status())}, {"relayError", textOrNull(s.relay().error())},
        {"connectedMode", s.relay().connectedMode()}, {"channelJoined", s.relay().joined()},
        {"updateRequired", s.updateRequired()}, {"deviceRemoved", s.relay().deviceRemoved()},
        {"deviceId", textOrNull(s.devices().myDeviceId())}, {"devices", s.devices().myDevices().size()},
        {"pqPublished", s.relay().pqPublished()}, {"localCounter", s.outbox().localCounter()},
        {"wireCounter", s.outbox().wireCounter()}, {"conversations", s.conversations().all().size()},
        {"storageFull", storageFull(s)}};
}

namespace {

// A number outside the enumeration reads as "sending". The same names appear in message answers
// and in "status" events, so a driver can compare the two directly.
QString statusName(MessageStatus status)
{
    switch (status) {
    case MessageStatus::sending:
        return QStringLiteral("sending");
    case MessageStatus::sent:
        return QStringLiteral("sent");
    case MessageStatus::delivered:
        return QStringLiteral("delivered");
    case MessageStatus::read:
        return QStringLiteral("read");
    }
    return QStringLiteral("sending");
}

// The one-to-one call as the "call" event and the "callState" reader give it.
Json callJson(const CallEngine& calls)
{
    // The session's fields are there only while the engine holds a session, and "endReason" only
    // when one is set, so a driver has to test for the keys.
    Json out{{"event", "call"}, {"phase", callPhaseName(calls.phase)}};
    if (calls.session) {
        out["peer"] = calls.session->peer;
        out["incoming"] = calls.session->incoming;
        out["video"] = calls.session->video;
    }
    if (calls.endReason)
        out["endReason"] = callEndReasonName(*calls.endReason);
    return out;
}

Json callLogJson(const QList<CallLogEntry>& log)
{
    // Keeps the order in which the log is handed in. An entry without an id is still listed, with
    // null in that place.
    Json out = Json::array();
    for (const CallLogEntry& entry : log) {
        out.push_back(Json{{"id", entry.id ? Json(*entry.id) : Json(nullptr)}, {"peer", entry.peer},
            {"video", entry.video}, {"incoming", entry.incoming}, {"reason", entry.reason},
            {"connected", entry.connected}, {"ts", entry.ts}, {"duration", entry.duration}});
    }
    return out;
}

// The short form of a message, shared by the events and by the readers of loaded, stored and found
// messages so that their fields agree. The time is in milliseconds since the epoch, counted in
// UTC.
Json messageJson(const Message& message)
{
    return Json{{"id", message.id}, {"mine", message.mine}, {"text", message.text},
        {"status", statusName(message.status)}, {"wireId", textOrNull(message.wireId)},
        {"senderId", textOrNull(message.senderId)}, {"time", message.time.toMSecsSinceEpoch()}};
}

// A stored message with every field the database keeps; a media key only as its presence.
Json storedMessageJson(const Message& message)
{
    Json reactions = Json::object();
    for (auto it = message.reactionsBy.begin(); it != message.reactionsBy.end(); ++it)
        reactions[it.key().toStdString()] = it.value();
    // Sorted so that two dumps of equal data read the same, whatever order the container gives its
    // readers in.
    QStringList readers(message.readBy.begin(), message.readBy.end());
    readers.sort();
    Json readBy = Json::array();
    for (const QString& reader : readers)
        readBy.push_back(reader.toStdString());
    // mediaKind goes out as the enumeration's number, not as a name as in "listMedia", so a value
    // inserted into the middle of MediaKind shifts the numbers in later dumps. A message without a
    // valid time gets 0.
    return Json{{"id", message.id}, {"mine", message.mine}, {"text", message.text},
        {"time", message.time.isValid() ? message.time.toMSecsSinceEpoch() : qint64(0)},
        {"status", statusName(message.status)}, {"viewOnce", message.viewOnce}, {"viewed", message.viewed},
        {"wireId", textOrNull(message.wireId)}, {"senderId", textOrNull(message.senderId)},
        {"readReceiptSent", message.readReceiptSent}, {"replyToText", textOrNull(message.replyToText)},
        {"deleted", message.deleted}, {"edited", message.edited}, {"reaction", textOrNull(message.reaction)},
        {"reactionsBy", reactions}, {"readBy", readBy}, {"mediaKind", int(message.mediaKind)},
        {"blobId", textOrNull(message.blobId)}, {"contentType", textOrNull(message.contentType)},
        {"mediaName", textOrNull(message.mediaName)},
        {"mediaSize", message.mediaSize ? Json(*message.mediaSize) : Json(nullptr)},
        {"mediaPath", textOrNull(message.mediaPath)}, {"mediaKey", message.mediaKey.has_value()},
        {"expiresAt", message.expiresAt}, {"system", message.system}};
}

// A database row read back as is; the columns that hold keys only as their presence.
Json storedRowJson(const DbRow& row)
{
    Json out = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
        const QVariant& value = it.value();
        const std::string column = it.key().toStdString();
        // The name is tested before the type, so the content of a column ending in "_key" is left
        // out whatever it is; a new column with a key has to follow that ending. Null comes next
        // because the typed branches would turn it into 0 or an empty text. Bytes go out as
        // Base64, since JSON has no raw bytes, and a type not named here goes out in QVariant's
        // text form.
        if (column.ends_with("_key"))
            out[column] = !value.isNull();
        else if (value.isNull())
            out[column] = nullptr;
        else if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
            out[column] = value.toLongLong();
        else if (value.typeId() == QMetaType::Double)
            out[column] = value.toDouble();
        else if (value.typeId() == QMetaType::QByteArray)
            out[column] = value.toByteArray().toBase64().toStdString();
        else
            out[column] = value.toString().toStdString();
    }
    return out;
}

} // namespace

// The state calls this on a change without saying what changed, and it may do so very often, so
// the work is kept small: a handful of values is compared here, and after the first walk over the
// messages the later ones are left to a timer.
void HeadlessClient::onStateChanged()
{
    // One event per change of what a driver waits for.
    const AppState& s = *m_state;
    // The test for the key lets a first value through even when it is false or null, so the first
    // call reports the relay status, account, connection, lock, storage and call phase as a
    // starting point. The new value is stored before the output runs: should that lead to another
    // state change, the nested call finds nothing new to report.
    const auto emitOnChange = [this](const char* key, const Json& value, const Json& event) {
        if (m_lastEvents.contains(key) && m_lastEvents[key] == value)
            return;
        m_lastEvents[key] = value;
        m_output(event);
    };
    // The compared value is the constant true, so the event goes out once in a run, and
    // "onboarded" tells the condition at that moment. The same holds for "dataReady",
    // "updateRequired" and "deviceRemoved" below, which give no event when their condition ends.
    if (s.booted())
        emitOnChange("booted", true, Json{{"event", "booted"}, {"onboarded", s.account().onboarded()}});
    // Drivers read the messages once the data is ready: the pages too.
    if (s.dataReady() && !s.loadingPages())
        emitOnChange(
            "dataReady", true, Json{{"event", "dataReady"}, {"convos", s.conversations().all().size()}});
    const QString status = relayStatusName(s.relay().status());
    // Compared by the status name alone; the error text is detail for the event and does not set
    // one off.
    emitOnChange("relayStatus", status.toStdString(),
        Json{{"event", "relayStatus"}, {"status", status}, {"error", textOrNull(s.relay().error())}});
    emitOnChange("account", textOrNull(s.account().accountId()),
        Json{{"event", "account"}, {"accountId", textOrNull(s.account().accountId())}});
    emitOnChange(
        "joined", s.relay().joined(), Json{{"event", s.relay().joined() ? "connected" : "disconnected"}});
    if (s.updateRequired())
        emitOnChange("updateRequired", true, Json{{"event", "updateRequired"}});
    if (s.relay().deviceRemoved())
        emitOnChange("deviceRemoved", true, Json{{"event", "deviceRemoved"}});
    emitOnChange(
        "locked", s.account().locked(), Json{{"event", s.account().locked() ? "locked" : "unlocked"}});
    emitOnChange("storageFull", storageFull(s), Json{{"event", "storageFull"}, {"on", storageFull(s)}});
    const CallEngine& calls = s.calls().engine();
    // Compared by phase alone. The event carries whatever session and end reason the engine holds
    // at the moment the phase moves.
    emitOnChange("callPhase", callPhaseName(calls.phase).toStdString(), callJson(calls));

    // One "message" event per message that reaches the store during this run (those loaded at start
    // were reported by an earlier run), and a "status" event when one of mine moves on. The walk over
    // the loaded messages runs at most once per short interval, not once per change: a run of
    // thousands of messages changes the state thousands of times.
    if (!s.dataReady() || s.loadingPages() || m_reportQueued)
        return;
    // The first walk just records what is loaded and announces nothing. It runs at once because,
    // put off by the interval, it would also record a message that arrived in the meantime, and
    // that one would get no event.
    if (!m_messagesSeeded) {
        reportMessages();
        return;
    }
    m_reportQueued = true;
    // One timer stands for all changes until it fires, so a message that goes from sending to
    // delivered within those 20 ms shows up once, with its last status. The flag is cleared before
    // the walk, so that a change set off by the walk's own output can queue another one. With the
    // client as context object, the timer does not fire after the client is destroyed.
    QTimer::singleShot(kReportIntervalMs, this, [this] {
        m_reportQueued = false;
        reportMessages();
    });
}

void HeadlessClient::reportMessages()
{
    const AppState& s = *m_state;
    qsizetype loaded = 0;
    for (const Conversation& conversation : s.conversations().all()) {
        // The conversation's id is part of the key, so that equal message ids in two conversations
        // are kept apart.
        const QString prefix = conversation.contact.id + QLatin1Char('/');
        loaded += conversation.messages.size();
        // Messages paged in from the store go before the first one already known: not new.
        bool anyKnown = false;
        for (const Message& message : conversation.messages) {
            if (m_reported.contains(prefix + message.id)) {
                anyKnown = true;
                break;
            }
        }
        // Without a known message the conversation itself is new, and all its messages count as
        // new. Otherwise those ahead of the first known one are older history. Say m3 and m4 are
        // known and the list runs from m1 to m5: m1 and m2 are recorded silently, m3 turns
        // afterKnown on, and m5 gives an event.
        bool afterKnown = !anyKnown;
        for (const Message& message : conversation.messages) {
            const QString key = prefix + message.id;
            const auto known = m_reported.constFind(key);
            const int status = int(message.status);
            if (known == m_reported.cend()) {
                m_reported.insert(key, status);
                if (m_messagesSeeded && afterKnown)
                    m_output(Json{{"event", "message"}, {"conversation", conversation.contact.id},
                        {"message", messageJson(message)}});
                continue;
            }
            afterKnown = true;
            // The table holds the status the driver was last told or could read, so a difference
            // in either direction is reported, and the table is brought up to date before the
            // event goes out.
            if (*known != status) {
                m_reported.insert(key, status);
                m_output(Json{{"event", "status"}, {"conversation", conversation.contact.id},
                    {"id", message.id}, {"status", statusName(message.status)}});
            }
        }
    }
    m_messagesSeeded = true;
    // Messages no longer loaded are forgotten now and then, so that a long run does not keep them.
    if (m_reported.size() > 2 * loaded + 1000) {
        QHash<QString, int> kept;
        for (const Conversation& conversation : s.conversations().all()) {
            const QString prefix = conversation.contact.id + QLatin1Char('/');
            for (const Message& message : conversation.messages)
                kept.insert(prefix + message.id, int(message.status));
        }
        m_reported = std::move(kept);
    }
}

void HeadlessClient::addCommands()
{
    // A handler's reference capture of s refers to the state object itself, not to this local
    // name, so it stays valid for as long as the client keeps m_state. Assigning a name twice
    // silently keeps the later handler, so command names have to be unique across all the
    // functions that fill the table.
    AppState& s = *m_state;
    auto& c = m_commands;
    addConversationCommands();
    addGroupCommands();
    addCallCommands();

    // --- readers ---
    c["state"] = [this](const Json&) -> QCoro::Task<Json> { co_return stateSnapshot(); };
    c["mnemonicWords"] = [&s](const Json&) -> QCoro::Task<Json> {
        Json words = Json::array();
        for (const QString& word : s.account().mnemonicWords())
            words.push_back(word.toStdString());
        co_return Json{{"words", words}};
    };
    c["events"] = [&s](const Json& request) -> QCoro::Task<Json> {
        // The newest diagnostic events, optionally of one category: {"category", "limit"}.
        const std::optional<QString> category = optionalTextParam(request, "category");
        const auto limitIt = request.find("limit");
        const int limit
            = limitIt != request.end() && limitIt->is_number_integer() ? limitIt->get<int>() : 200;
        Json out = Json::array();
        const auto events = s.eventLog().events();
        // limit cuts the window first and the category is matched inside it, so with a category
        // fewer than limit events can come back. With 500 events and the default of 200 the loop
        // begins at index 300; with 50 events the lower bound of 0 replaces what would be -150.
        for (qsizetype i = std::max<qsizetype>(0, events.size() - limit); i < events.size(); ++i) {
            if (!category || events[i].cat == *category)
                out.push_back(events[i].toJson());
        }
        co_return Json{{"events", out}};
    };

    c["memory"] = [](const Json& request) -> QCoro::Task<Json> {
        // Where the resident memory is: {"release": true} first hands the heap's free pages back.
        const auto release = request.find("release");
        // The pages are handed back before the report is made, so the numbers show the effect.
        // Without "release" the command just measures.
        if (release != request.end() && release->is_boolean() && release->get<bool>())
            heap::releaseFreePages();
        co_return memoryReport();
    };

    // --- start-up, settings, resume ---
    c["loadSettings"] = [&s](const Json&) -> QCoro::Task<Json> {
        // A handler that awaits its operation answers after the operation has ended. One that just
        // calls it, like "onAppResumed" below, answers at once, and its ok says no more than that
        // the call was made. Both kinds occur throughout the table, so after the second kind a
        // driver should wait for an event or ask a reader.
        co_await s.loadSettings();
        co_return ok();
    };
    c["onAppResumed"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.onAppResumed();
        co_return ok();
    };
    c["maybeAutoBackup"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.backups().maybeAutoBackup();
        co_return ok();
    };
    c["acceptEula"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().acceptEula();
        co_return ok();
    };
    c["setCalmMode"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.preferences().setCalmMode(boolParam(r, "on"));
        co_return ok();
    };
    c["setLocale"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // A missing or null locale is passed on as no locale and is not refused.
        co_await s.preferences().setLocale(optionalTextParam(r, "locale"));
        co_return ok();
    };
    c["replayTour"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().replayTour();
        co_return ok();
    };
    c["markTourSeen"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().markTourSeen();
        co_return ok();
    };
    c["setThemeMode"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString mode = textParam(r, "mode");
        // An unknown word is refused before a setter runs, so the theme in force stays as it is.
        if (mode == QLatin1String("light"))
            s.preferences().setThemeMode(ThemeMode::light);
        else if (mode == QLatin1String("dark"))
            s.preferences().setThemeMode(ThemeMode::dark);
        else if (mode == QLatin1String("system"))
            s.preferences().setThemeMode(ThemeMode::system);
        else
            throw CommandError("mode is \"light\", \"dark\" or \"system\"");
        co_return ok();
    };
    c["setShowMessagePreviews"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.preferences().setShowMessagePreviews(boolParam(r, "on"));
        co_return ok();
    };
    c["setQuickActions"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.preferences().setQuickActions(listParam(r, "list"));
        co_return ok();
    };
    c["setTestingTools"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.preferences().setTestingTools(boolParam(r, "on"));
        co_return ok();
    };
    c["takeNavToChats"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_return Json{{"result", s.account().takeNavToChats()}};
    };

    // --- account and app lock ---
    c["generateIdentity"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.generateIdentity();
        co_return Json{{"shownAccountId", textOrNull(s.account().shownAccountId())},
            {"accountId", textOrNull(s.account().accountId())}};
    };
    c["validateHandle"] = [](const Json& r) -> QCoro::Task<Json> {
        // Calls the static check alone and captures no state, so a text can be tried without being
        // set as the handle.
        co_return refusalOrOk(Account::validateHandle(textParam(r, "text")));
    };
    c["setHandle"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_return refusalOrOk(s.account().setHandle(textParam(r, "text")));
    };
    c["completeOnboarding"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().completeOnboarding();
        co_return ok();
    };
    c["registerWithRelay"] = [&s](const Json&) -> QCoro::Task<Json> {
        // A registration that does not succeed is not by itself a failed command: the outcome is
        // in relayStatus and relayError, read after the attempt has ended, and the driver has to
        // look there and not at ok.
        co_await s.registerWithRelay();
        co_return Json{{"relayStatus", relayStatusName(s.relay().status())},
            {"relayError", textOrNull(s.relay().error())}};
    };
    c["restoreFromPhrase"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const std::optional<QString> refusal = co_await s.restoreFromPhrase(textParam(r, "text"));
        co_return refusalOrOk(refusal);
    };
    c["deleteIdentity"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.deleteIdentity();
        co_return ok();
    };
    c["setAppLockEnabled"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.account().setAppLockEnabled(boolParam(r, "on"));
        co_return ok();
    };
    c["lockNow"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().lockNow();
        co_return ok();
    };
    c["unlock"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.account().unlock();
        co_return ok();
    };
    c["tryUnlockWithPhrase"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // ok tells that the phrase was tried; whether it was accepted is in "result". "testRelay"
        // answers in the same way.
        co_return Json{{"result", s.account().tryUnlockWithPhrase(textParam(r, "text"))}};
    };

    // --- relay ---
    c["connectChannel"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.relay().connectChannel();
        co_return ok();
    };
    c["setConnectedMode"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.relay().setConnectedMode(boolParam(r, "on"));
        co_return ok();
    };
    c["setRelayUrl"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const AppState::Text refusal = co_await s.relay().setRelayUrl(textParam(r, "url"));
        co_return refusalOrOk(refusal);
    };
    c["testRelay"] = [&s](const Json&) -> QCoro::Task<Json> {
        const bool healthy = co_await s.relay().testRelay();
        co_return Json{{"result", healthy}};
    };

    // --- contacts and messages ---
    c["addContactById"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString account = textParam(r, "accountId");
        const std::optional<QString> nickname = optionalTextParam(r, "nickname");
        const std::optional<QString> refusal
            = co_await s.conversations().addContactById(account, nickname.value_or(QString()));
        if (refusal)
            throw CommandError(refusal->toStdString());
        // The operation gives back a refusal or nothing, not the conversation, so that is looked
        // up afterwards. The given id is normalised before the comparison, or one typed in another
        // form would not match the contact's. Groups are passed over because the answer has to
        // name a one-to-one chat.
        for (const Conversation& conversation : s.conversations().all()) {
            if (!conversation.group
                && conversation.contact.accountId == ConversationBook::normaliseAccountId(account))
                co_return Json{{"conversation", conversation.contact.id}};
        }
        throw CommandError("could not add the contact");
    };
    c["sendMessage"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Answered once the text is in the outbox, or with why it is not.
        co_return refusalOrOk(
            co_await s.messenger().sendText(textParam(r, "conversation"), textParam(r, "text")));
    };
    c["markRead"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.messenger().markRead(textParam(r, "conversation"));
        co_return ok();
    };
    c["conversations"] = [&s](const Json&) -> QCoro::Task<Json> {
        Json out = Json::array();
        // "messages" counts those loaded at the moment, which can be fewer than the conversation
        // has in the database; "storedMessages" reads the latter.
        for (const Conversation& conversation : s.conversations().all()) {
            out.push_back(Json{{"id", conversation.contact.id}, {"nickname", conversation.contact.nickname},
                {"accountId", textOrNull(conversation.contact.accountId)}, {"unread", conversation.unread},
                {"messages", conversation.messages.size()}});
        }
        co_return Json{{"conversations", out}};
    };
    c["messages"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString id = textParam(r, "conversation");
        // The handler does not suspend inside the loop, so the reference into the conversation
        // list cannot go stale. One that has to wait while it needs a message copies it first, as
        // "fetchMedia" does.
        for (const Conversation& conversation : s.conversations().all()) {
            if (conversation.contact.id != id)
                continue;
            Json out = Json::array();
            for (const Message& message : conversation.messages)
                out.push_back(messageJson(message));
            co_return Json{{"messages", out}};
        }
        throw CommandError("no such conversation");
    };
    // Every stored message of a conversation, oldest first, straight from the database (the loaded
    // page holds only the newest ones).
    c["storedMessages"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QList<Message> messages
            = co_await s.messageStore().loadAllMessages(textParam(r, "conversation"));
        Json out = Json::array();
        for (const Message& message : messages)
            out.push_back(messageJson(message));
        co_return Json{{"messages", out}};
    };

    // What the database holds, read only, for comparing the stored data of two runs: every
    // conversation's contact and unread count, all its messages oldest first, the groups, the call
    // log and the stories. The sessions' keys are left out.
    c["dump"] = [&s](const Json&) -> QCoro::Task<Json> {
        // Each load is awaited on its own, so the dump is not one snapshot: something written in
        // between can show up in a later part and be absent from an earlier one. Two runs compare
        // best when both are idle.
        MessageStore& store = s.messageStore();
        Json conversations = Json::array();
        for (const Conversation& conversation : co_await store.loadConversations()) {
            Json messages = Json::array();
            for (const Message& message : co_await store.loadAllMessages(conversation.contact.id))
                messages.push_back(storedMessageJson(message));
            const Contact& contact = conversation.contact;
            conversations.push_back(
                Json{{"id", contact.id}, {"nickname", contact.nickname}, {"handle", contact.handle},
                    {"online", contact.online}, {"accountId", textOrNull(contact.accountId)},
                    {"unread", conversation.unread}, {"messages", messages}});
        }
        Json groups = Json::array();
        for (const Group& group : co_await store.loadGroups())
            groups.push_back(group.toJson());
        Json callLog = Json::array();
        for (const DbRow& row : co_await store.loadCallLog())
            callLog.push_back(storedRowJson(row));
        Json stories = Json::array();
        for (const DbRow& row : co_await store.loadStories())
            stories.push_back(storedRowJson(row));
        co_return Json{
            {"conversations", conversations}, {"groups", groups}, {"callLog", callLog}, {"stories", stories}};
    };

    // --- devices ---
    c["refreshDevices"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.devices().refreshDevices();
        // Read after the refresh has ended, so the list and the cap are those it left behind. The
        // device records are passed on in the form the state holds them.
        Json devices = Json::array();
        for (const Json& device : s.devices().myDevices())
            devices.push_back(device);
        co_return Json{{"devices", devices}, {"deviceCap", s.devices().deviceCap()}};
    };

    // The devices of a peer's account as this client knows them (what it seals for).
    c["peerDevices"] = [&s](const Json& in) -> QCoro::Task<Json> {
        Json devices = Json::array();
        for (const QString& id :
            s.peers().deviceIds(QString::fromStdString(in.value("accountId", std::string()))))
            devices.push_back(id.toStdString());
        co_return Json{{"devices", devices}};
    };

    addMediaCommands();
    addDeviceCommands();
    addTrustCommands();
}

// --- media: send a file as each kind, list media messages, fetch one into a file ---

namespace {

QString mediaKindName(MediaKind kind)
{
    // Kinds outside these five, including values added later, read as "other". "sendMedia" accepts
    // the same five names, so what it sends can be found again in "listMedia" by name.
    switch (kind) {
    case MediaKind::image:
        return QStringLiteral("image");
    case MediaKind::sticker:
        return QStringLiteral("sticker");
    case MediaKind::voice:
        return QStringLiteral("voice");
    case MediaKind::video:
        return QStringLiteral("video");
    case MediaKind::file:
        return QStringLiteral("file");
    default:
        return QStringLiteral("other");
    }
}

// A file the driver names, read whole but never more than one byte past the send limit (the state's
// size guard then refuses it with its notice).
QByteArray readForSending(const QString& path)
{
    // A file of exactly the limit comes back whole. A longer one comes back cut at one byte more,
    // which is enough for the size check and keeps a huge file out of memory.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HeadlessClient::CommandError("cannot read " + path.toStdString());
    return file.read(MediaVault::kMaxMediaBytes + 1);
}

} // namespace

void HeadlessClient::addMediaCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;

    // {"conversation", "path", "kind": "image"|"sticker"|"voice"|"video"|"file", "contentType"?,
    //  "viewOnce"?}; answers the size guard's notice when it refused.
    c["sendMedia"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString conversation = textParam(r, "conversation");
        const QString path = textParam(r, "path");
        const QString kind = textParam(r, "kind");
        const QString name = QFileInfo(path).fileName();
        // A missing viewOnce means false, but one that is given has to be a boolean. It is handed
        // on for images and videos and has no effect on the other kinds; in the same way
        // contentType reaches images and files alone.
        const bool viewOnce = r.contains("viewOnce") && boolParam(r, "viewOnce");
        const QString contentType
            = optionalTextParam(r, "contentType").value_or(QStringLiteral("application/octet-stream"));
        // Asked before the file is opened, so a conversation that cannot be sent to gives its
        // reason without a read.
        if (const std::optional<QString> refusal = co_await s.flow().sendRefusal(conversation))
            throw CommandError(refusal->toStdString());
        // Voice and video hand over the path, the other kinds the bytes, so the cut made by
        // readForSending concerns images, stickers and files.
        if (kind == QLatin1String("image"))
            co_await s.media().sendImage(
                conversation, readForSending(path), contentType, name, MediaKind::image, -1, viewOnce);
        else if (kind == QLatin1String("sticker"))
            co_await s.media().sendSticker(conversation, readForSending(path), name);
        else if (kind == QLatin1String("voice"))
            co_await s.media().sendVoice(conversation, path);
        else if (kind == QLatin1String("video"))
            co_await s.media().sendVideo(conversation, path, -1, viewOnce);
        else if (kind == QLatin1String("file"))
            co_await s.media().sendFile(conversation, readForSending(path), contentType, name);
        else
            throw CommandError("kind is \"image\", \"sticker\", \"voice\", \"video\" or \"file\"");
        // Taken after the send, because it is the send that may leave a notice. A file turned down
        // for its size thus answers ok true with a text in "notice", and null there means that no
        // notice was left.
        co_return ok(Json{{"notice", textOrNull(s.outbox().takeSendNotice())}});
    };
    // {"conversation"}: its media messages, oldest first.
    c["listMedia"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString id = textParam(r, "conversation");
        for (const Conversation& conversation : s.conversations().all()) {
            if (conversation.contact.id != id)
                continue;
            Json out = Json::array();
            for (const Message& message : conversation.messages) {
                // The test names the kinds to leave out, so a kind added to MediaKind is listed
                // without a change here, under the name "other" until mediaKindName knows it.
                if (message.mediaKind == MediaKind::none || message.mediaKind == MediaKind::location
                    || message.mediaKind == MediaKind::pay || message.mediaKind == MediaKind::poll)
                    continue;
                out.push_back(Json{{"id", message.id}, {"mine", message.mine},
                    {"kind", mediaKindName(message.mediaKind)}, {"name", textOrNull(message.mediaName)},
                    {"size", message.mediaSize ? Json(*message.mediaSize) : Json(nullptr)},
                    {"viewOnce", message.viewOnce}, {"viewed", message.viewed},
                    {"local", message.mediaPath.has_value()}});
            }
            co_return Json{{"media", out}};
        }
        throw CommandError("no such conversation");
    };
    // {"conversation", "messageId", "out"}: fetches the media when needed and writes its plaintext to
    // "out".
    c["fetchMedia"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString conversationId = textParam(r, "conversation");
        const QString id = textParam(r, "messageId");
        const QString out = textParam(r, "out");
        // A copy and not a pointer: ensureMediaBytes is awaited, and the conversation's messages
        // can change or move in memory while this handler is suspended.
        std::optional<Message> found;
        for (const Conversation& conversation : s.conversations().all()) {
            if (conversation.contact.id != conversationId)
                continue;
            for (const Message& message : conversation.messages) {
                if (message.id == id)
                    found = message;
            }
        }
        if (!found)
            throw CommandError("no such message");
        const std::optional<QByteArray> bytes = co_await s.media().ensureMediaBytes(conversationId, *found);
        if (!bytes)
            throw CommandError(s.media().storageFull() ? "the disk is full: the media could not be fetched"
                                                       : "the media could not be fetched");
        // Opened once the bytes are there, so a failed fetch leaves a file already at this path
        // untouched. The count that write returns is compared with the size, so that a short write
        // is not answered as success.
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(*bytes) != bytes->size())
            throw CommandError("cannot write " + out.toStdString());
        co_return ok(Json{{"bytes", bytes->size()}});
    };
}

void HeadlessClient::addDeviceCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;

    // The new device: the QR text to show, then polls until the other device has handed over.
    c["beginDeviceLink"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const auto fresh = r.find("fresh");
        const QString qr = co_await s.devices().beginDeviceLink(
            fresh != r.end() && fresh->is_boolean() && fresh->get<bool>());
        co_return Json{{"qr", qr}};
    };
    c["pollDeviceLink"] = [&s](const Json&) -> QCoro::Task<Json> {
        // One command makes one poll, and the driver repeats it until "completed" is true. Not
        // being finished yet is a normal answer; an error from the poll fails the command.
        const OwnDevices::DeviceLinkPoll poll = co_await s.devices().pollDeviceLink();
        if (poll.error)
            throw CommandError(poll.error->toStdString());
        co_return Json{{"completed", poll.completed}, {"status", textOrNull(s.devices().linkStatus())}};
    };
    c["cancelDeviceLink"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.devices().cancelDeviceLink();
        co_return ok();
    };
    // The existing device: hands the account to the device showing the scanned QR text.
    c["provisionScannedDevice"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const std::optional<QString> refusal
            = co_await s.devices().provisionScannedDevice(textParam(r, "text"));
        co_return refusalOrOk(refusal);
    };
    c["revokeDevice"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.devices().revokeDevice(textParam(r, "deviceId"));
        co_return ok();
    };
    // After this device was removed from the account: back as a new device.
    c["restoreRemovedDevice"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.restoreRemovedDevice();
        co_return ok();
    };
}

void HeadlessClient::addTrustCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;

    // The commands of this group name the other side by account id, except "setProtectOutgoing",
    // which takes a conversation, and "setProtectAll", which takes neither.
    c["setBlocked"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.trust().setBlocked(textParam(r, "accountId"), boolParam(r, "on"));
        co_return ok();
    };
    c["setBlockFlag"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const auto bit = r.find("bit");
        if (bit == r.end() || !bit->is_number_integer())
            throw CommandError("missing integer parameter \"bit\"");
        const QString account = textParam(r, "accountId");
        s.trust().setBlockFlag(account, bit->get<int>(), boolParam(r, "on"));
        // The flags are read back after the change, so the answer shows what now holds for the
        // account and not just the bit that was named.
        co_return Json{{"flags", s.trust().flagsFor(account)}};
    };
    c["clearAllBlocks"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.trust().clearAllBlocks(textParam(r, "accountId"));
        co_return ok();
    };
    c["reportContact"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.trust().reportContact(
            textParam(r, "accountId"), optionalTextParam(r, "reason").value_or(QString()));
        co_return ok();
    };
    c["computeSafetyNumber"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // When there is no number to give, the answer is null with ok true and not an error.
        const std::optional<QString> number = co_await s.computeSafetyNumber(textParam(r, "accountId"));
        co_return Json{{"number", textOrNull(number)}};
    };
    c["setVerified"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.trust().setVerified(textParam(r, "accountId"), boolParam(r, "on"));
        co_return ok();
    };
    // After a contact's identity key changed: whether its chat row is marked and its sends are held, and
    // its verified mark.
    c["keyChange"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const std::optional<QString> account = textParam(r, "accountId");
        co_return Json{{"unseen", s.trust().keyChangeUnseen(account)}, {"held", s.trust().sendHeld(account)},
            {"verified", s.trust().isVerified(account)}};
    };
    c["sendAnyway"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Acts on what "keyChange" reports under "held"; asking that command again shows whether
        // sends to the account are still held.
        s.trust().releaseHeldSend(textParam(r, "accountId"));
        co_return ok();
    };
    c["setProtectOutgoing"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.trust().setProtectOutgoing(textParam(r, "conversation"), boolParam(r, "on"));
        co_return ok();
    };
    c["setProtectAll"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.trust().setProtectAll(boolParam(r, "on"));
        co_return ok();
    };
}

// Contacts and conversation housekeeping; a conversation is named by its contact id.
void HeadlessClient::addConversationCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;
    c["addContact"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const std::optional<QString> nickname = optionalTextParam(r, "nickname");
        const std::optional<QString> handle = optionalTextParam(r, "handle");
        const std::optional<QString> refusal = co_await s.conversations().addContact(
            nickname.value_or(QString()), handle.value_or(QString()), optionalTextParam(r, "accountId"));
        if (refusal)
            throw CommandError(refusal->toStdString());
        // addContact does not hand the conversation back, so the first in the list is taken for
        // it, which relies on a new contact being put at the head. A search by account id, as in
        // "addContactById", would not do here because the account id is optional.
        co_return Json{{"conversation", s.conversations().all().first().contact.id}};
    };
    c["addContactFromInvite"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Parsed before the conversations are touched, so a text that is no invite gets its own
        // error, apart from a refusal to add the contact.
        const std::optional<QuorvelInvite> invite = QuorvelInvite::tryParse(textParam(r, "invite"));
        if (!invite)
            throw CommandError("not an invite");
        const std::optional<QString> nickname = optionalTextParam(r, "nickname");
        const std::optional<QString> refusal
            = co_await s.conversations().addContactFromInvite(*invite, nickname.value_or(QString()));
        if (refusal)
            throw CommandError(refusal->toStdString());
        co_return Json{{"conversation", s.conversations().all().first().contact.id}};
    };
    c["myInviteUri"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_return Json{{"uri", textOrNull(s.account().myInviteUri())}};
    };
    c["renameContact"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.conversations().renameContact(textParam(r, "conversation"), textParam(r, "name"));
        co_return ok();
    };
    c["toggleMute"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString id = textParam(r, "conversation");
        // Flips the setting, so sending the command twice ends where it began. "muted" is read
        // afterwards and tells the driver which way it went.
        co_await s.conversations().toggleMute(id);
        co_return Json{{"muted", s.conversations().isMutedChat(id)}};
    };
    c["setArchived"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Takes the contact's account id, where the commands around it take the conversation's id.
        s.conversations().setArchived(textParam(r, "accountId"), boolParam(r, "on"));
        co_return ok();
    };
    c["clearChat"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.conversations().clearChat(textParam(r, "conversation"));
        co_return ok();
    };
    c["deleteConversation"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.conversations().deleteConversation(textParam(r, "conversation"));
        co_return ok();
    };
    c["searchChat"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QList<Message> found
            = co_await s.conversations().searchChat(textParam(r, "conversation"), textParam(r, "query"));
        Json out = Json::array();
        for (const Message& message : found)
            out.push_back(messageJson(message));
        co_return Json{{"messages", out}};
    };
    c["loadOlderMessages"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Older messages come ahead of those already reported, so reportMessages records them
        // without "message" events; a driver reads them with "messages" after this answer.
        const int count = co_await s.conversations().loadOlderMessages(textParam(r, "conversation"));
        co_return Json{{"count", count}};
    };
    // Changes to a sent or received message, named by conversation and message id; answered at once,
    // the change itself then goes out and is stored as the operation does it.
    c["editMessage"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.messenger().editMessage(
            textParam(r, "conversation"), textParam(r, "messageId"), textParam(r, "text"));
        co_return ok();
    };
    c["react"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // A missing or null emoji is passed on as no emoji and is not refused, while the
        // conversation and message ids are required.
        s.messenger().react(
            textParam(r, "conversation"), textParam(r, "messageId"), optionalTextParam(r, "emoji"));
        co_return ok();
    };
    c["unsend"] = [&s](const Json& r) -> QCoro::Task<Json> {
        s.messenger().unsend(textParam(r, "conversation"), textParam(r, "messageId"));
        co_return ok();
    };
    c["setDisappearing"] = [&s](const Json& r) -> QCoro::Task<Json> {
        // Accepts JSON integers alone: 60 passes, while 60.0 and "60" are refused.
        const auto it = r.find("seconds");
        if (it == r.end() || !it->is_number_integer())
            throw CommandError("missing whole-number parameter \"seconds\"");
        co_await s.conversations().setDisappearing(textParam(r, "conversation"), it->get<qint64>());
        co_return ok();
    };

    // Backups: {"on"} for the setting; the restore answers {"count"} (null on failure) and {"error"}
    // (what was wrong, null on success).
    c["setRelayBackupEnabled"] = [&s](const Json& r) -> QCoro::Task<Json> {
        co_await s.backups().setRelayBackupEnabled(boolParam(r, "on"));
        co_return ok();
    };
    c["backupToRelay"] = [&s](const Json&) -> QCoro::Task<Json> {
        // A backup that was not stored is reported as "stored": false with ok true, so the driver
        // has to read the field.
        const bool stored = co_await s.backups().backupToRelay();
        co_return Json{{"stored", stored}};
    };
    c["restoreFromRelay"] = [&s](const Json&) -> QCoro::Task<Json> {
        const std::optional<int> count = co_await s.backups().restoreFromRelay();
        co_return restoreAnswer(s, count);
    };
    c["declineRelayRestore"] = [&s](const Json&) -> QCoro::Task<Json> {
        co_await s.backups().declineRelayRestore();
        co_return ok();
    };
    c["exportBackupToFile"] = [&s](const Json&) -> QCoro::Task<Json> {
        const std::optional<QString> path = co_await s.backups().exportBackupToFile();
        // A failed export answers ok true with a null path and the reason. On success the "error"
        // key is absent, unlike in the restore answers, where it is present as null.
        if (!path)
            co_return Json{{"path", Json()}, {"error", s.backups().exportFailure()}};
        co_return Json{{"path", *path}};
    };
    c["importBackupFile"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const std::optional<int> count = co_await s.backups().importBackupFromFile(textParam(r, "path"));
        co_return restoreAnswer(s, count);
    };
}

// Groups: create one, manage its members and send to it (a text goes through "sendMessage" as well).
// A group is named by its conversation id ("g:" + group id); refusals come back as the group's error.
void HeadlessClient::addGroupCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;
    // This helper and the next are locals of a function that ends before a command runs, so the
    // handlers capture them by copy; a reference would dangle. Like listParam it refuses the whole
    // list for one element that is not a text.
    const auto ids = [](const Json& r) {
        QStringList out;
        const auto it = r.find("accountIds");
        if (it == r.end() || !it->is_array())
            throw CommandError("missing list parameter \"accountIds\"");
        for (const Json& item : *it) {
            if (!item.is_string())
                throw CommandError("\"accountIds\" holds texts");
            out << QString::fromStdString(item.get<std::string>());
        }
        return out;
    };
    // done is looked at first, so an error text still held by the groups does not turn a success
    // into a failure. A false without an error text is no failure either and answers {"changed":
    // false}.
    const auto answer = [&s](bool done) -> Json {
        if (!done && s.groups().error())
            throw CommandError(s.groups().error()->toStdString());
        return Json{{"changed", done}};
    };
    c["createGroup"] = [&s, ids](const Json& r) -> QCoro::Task<Json> {
        // Not awaited, unlike the member changes below: create hands back the new conversation
        // directly. The fallback text covers the case where nothing was made and no error was
        // left.
        const std::optional<Conversation> made = s.groups().create(textParam(r, "name"), ids(r));
        if (!made)
            throw CommandError(
                s.groups().error().value_or(QStringLiteral("could not create the group")).toStdString());
        co_return Json{{"conversation", made->contact.id}, {"gid", made->group->gid}};
    };
    c["groupAddMembers"] = [&s, ids, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(co_await s.groups().addMembers(textParam(r, "conversation"), ids(r)));
    };
    c["groupRemoveMember"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(
            co_await s.groups().removeMember(textParam(r, "conversation"), textParam(r, "accountId")));
    };
    c["groupPromote"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(
            co_await s.groups().promote(textParam(r, "conversation"), textParam(r, "accountId")));
    };
    c["groupDemote"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(co_await s.groups().demote(textParam(r, "conversation"), textParam(r, "accountId")));
    };
    c["groupRename"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(co_await s.groups().rename(textParam(r, "conversation"), textParam(r, "name")));
    };
    c["groupLeave"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(co_await s.groups().leave(textParam(r, "conversation")));
    };
    c["groupDissolve"] = [&s, answer](const Json& r) -> QCoro::Task<Json> {
        co_return answer(co_await s.groups().dissolve(textParam(r, "conversation")));
    };
    c["group"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString id = textParam(r, "conversation");
        for (const Conversation& conversation : s.conversations().all()) {
            // An id that belongs to a one-to-one chat is passed over too and ends in the same
            // error as an unknown one.
            if (conversation.contact.id != id || !conversation.group)
                continue;
            const Group& g = *conversation.group;
            Json members = Json::array();
            for (const QString& member : g.members)
                members.push_back(member.toStdString());
            Json admins = Json::array();
            for (const QString& admin : g.admins)
                admins.push_back(admin.toStdString());
            co_return Json{{"gid", g.gid.toStdString()}, {"name", g.name.toStdString()}, {"members", members},
                {"admins", admins}, {"epoch", g.epoch}, {"ended", g.ended}};
        }
        throw CommandError("no such group");
    };
    c["sendGroupMessage"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString id = textParam(r, "conversation");
        // The pointer serves for the check alone. It must not be used after the co_await below,
        // because the conversations can change while the handler is suspended.
        const Conversation* conversation = s.conversations().conversationById(id);
        if (!conversation || !conversation->group)
            throw CommandError("no such group");
        // Trimmed before the test, so a text of blanks alone is refused, and the group gets the
        // text without its outer blanks. "sendMessage" hands its text on as it came.
        const QString text = textParam(r, "text").trimmed();
        if (text.isEmpty())
            throw CommandError("empty text");
        if (const std::optional<QString> unsaved
            = co_await s.groups().sendText(id, text, -1, std::nullopt, false))
            throw CommandError(unsaved->toStdString());
        co_return ok();
    };
    c["createGroupPoll"] = [&s](const Json& r) -> QCoro::Task<Json> {
        QStringList options;
        const auto it = r.find("options");
        if (it == r.end() || !it->is_array())
            throw CommandError("missing list parameter \"options\"");
        // An option that is not a text is taken in its JSON form, so 5 becomes "5" and true
        // becomes "true". Account ids, in contrast, are refused when they are not texts.
        for (const Json& item : *it)
            options << QString::fromStdString(item.is_string() ? item.get<std::string>() : item.dump());
        co_await s.groups().createPoll(textParam(r, "conversation"), textParam(r, "question"), options);
        co_return ok();
    };
    // {"conversation", "messageId", "option"}: the option's index in the poll.
    c["votePoll"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const auto option = r.find("option");
        if (option == r.end() || !option->is_number_integer())
            throw CommandError("missing whole-number parameter \"option\"");
        const QString conversation = textParam(r, "conversation");
        const QString messageId = textParam(r, "messageId");
        const Message* poll = s.conversations().messageById(conversation, messageId);
        if (!poll || poll->mediaKind != MediaKind::poll)
            throw CommandError("no such poll");
        // The text of a poll message is itself JSON, with the options in the array "o". If it
        // cannot be read that way, count stays 0 and no option is accepted. {"o": ["a", "b"]}
        // gives count 2, so 0 and 1 pass while -1 and 2 do not.
        const std::optional<Json> body = json::tryParse(poll->text.toUtf8());
        qint64 count = 0;
        if (body && body->is_object()) {
            const auto options = body->find("o");
            if (options != body->end() && options->is_array())
                count = qint64(options->size());
        }
        // Compared in 64 bits, before the narrowing to int in the call below: 4294967296 would
        // become 0 there and count as a vote for the first option.
        if (option->get<qint64>() < 0 || option->get<qint64>() >= count)
            throw CommandError("no such option");
        s.groups().votePoll(conversation, messageId, option->get<int>());
        co_return ok();
    };
}

void HeadlessClient::addCallCommands()
{
    AppState& s = *m_state;
    auto& c = m_commands;
    // The call is placed or answered on the state's call stack; the command answers once the engine
    // has done its part (the offer sent, the answer sent), and "call" events follow the phases.
    c["startCall"] = [&s](const Json& r) -> QCoro::Task<Json> {
        const QString peer = textParam(r, "peer");
        const auto video = r.find("video");
        // Tested before the engine is asked to start, so a call in progress gives a clear error
        // and is left alone.
        if (s.calls().engine().phase != CallPhase::idle)
            throw CommandError("a call is already running");
        co_await s.calls().engine().startCall(
            peer, video != r.end() && video->is_boolean() && video->get<bool>());
        co_return ok();
    };
    c["acceptIncomingCall"] = [&s](const Json&) -> QCoro::Task<Json> {
        // Acceptance is passed on in the incoming phase alone. If the caller gave up just before
        // the command arrived, the phase has moved on and the driver gets this error.
        if (s.calls().engine().phase != CallPhase::incoming)
            throw CommandError("no call is ringing");
        co_await s.calls().acceptIncoming();
        co_return ok();
    };
    c["rejectCall"] = [&s](const Json&) -> QCoro::Task<Json> {
        // Neither this command nor "hangUp" tests the phase. Both answer straight after the call
        // into the engine, and a driver follows the outcome through the "call" events.
        s.calls().engine().reject();
        co_return ok();
    };
    c["hangUp"] = [&s](const Json&) -> QCoro::Task<Json> {
        s.calls().engine().hangUp();
        co_return ok();
    };
    c["callState"] = [&s](const Json&) -> QCoro::Task<Json> {
        Json out = callJson(s.calls().engine());
        // callJson is shared with the "call" event, so its tag has to go: with "event" left in,
        // the answer line could be taken for an event.
        out.erase("event");
        out["log"] = callLogJson(s.calls().callLog());
        co_return out;
    };
    c["clearCallLog"] = [&s](const Json&) -> QCoro::Task<Json> {
        // Awaited, so a "callState" sent after this answer reads the log as the clearing left it.
        co_await s.calls().clearLog();
        co_return ok();
    };
}
