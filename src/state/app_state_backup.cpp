// Backups to the relay and to files, chat archives and transcripts.
#include "state/app_state.h"

#include "data/serial_executor.h"
#include "state/backup_format.h"
#include "state/conversation_pages.h"
#include "state/state_text.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace {

using statetext::errorText;
namespace keys = secure_keys;

// Writes the file in full or throws.
QString writeFile(const QString& dir, const QString& name, QByteArrayView bytes)
{
    // The name is joined onto dir, so callers pass a bare file name, and the returned path is what
    // the export methods hand back to their own callers.
    const QString path = QDir(dir).filePath(name);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it under the final name only in commit(). A
    // failed open, a short write or a failed commit therefore throws without leaving a
    // half-written backup at path, and a file already there keeps its content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), bytes.size()) != bytes.size()
        || !file.commit())
        throw std::runtime_error("cannot write " + name.toStdString());
    return path;
}

// Clears the running-restore flag when the restore ends, however it ends.
struct RestoreRun {
    // Takes a reference to the flag itself, so the flag must outlive this object. The callers pass
    // m_restoring, a member of the AppState that runs the restore.
    explicit RestoreRun(bool& flag)
        : running(flag)
    {
        running = true;
    }
    ~RestoreRun() { running = false; }
    // A copy would clear the flag as soon as the first of the two objects died, while the restore
    // was still running.
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
    bool& running;
};

} // namespace

// Collects what both full backups contain: contacts, their messages and the disappearing timers.
// backupToRelay and exportBackupToFile seal the same result in different forms.
QCoro::Task<Json> AppState::_backupData()
{
    // The loop suspends at each database read, and m_conversations may be changed or replaced
    // meanwhile, so it walks a copy.
    const QList<Conversation> conversations = m_conversations;
    QList<Contact> contacts;
    backup::MessagesByContact messages;
    for (const Conversation& conversation : conversations) {
        // The sample chats are not the user's data and stay out of the backup.
        if (conversation.contact.demo)
            continue;
        // The database holds the whole history; the loaded messages add what is not stored yet.
        QList<Message> all = co_await m_messageStore->loadAllMessages(conversation.contact.id);
        // The ids already read from the database, so that a message both stored and loaded goes in
        // once.
        QSet<QString> stored;
        for (const Message& message : all)
            stored.insert(message.id);
        bool added = false;
        for (const Message& message : conversation.messages) {
            if (!stored.contains(message.id)) {
                all.append(message);
                added = true;
            }
        }
        // Only appended messages can break the time order. With stored times 1000 and 2000 and a
        // loaded one at 1500, the list is 1000, 2000, 1500 before the sort and 1000, 1500, 2000
        // after it. The sort is stable, so on equal times a stored message stays ahead of an added
        // one.
        if (added) {
            std::stable_sort(all.begin(), all.end(), [](const Message& a, const Message& b) {
                return a.time.toMSecsSinceEpoch() < b.time.toMSecsSinceEpoch();
            });
        }
        contacts.append(conversation.contact);
        messages.append({conversation.contact.id, std::move(all)});
    }
    QList<QPair<QString, qint64>> timers;
    for (const auto& [id, seconds] : m_disappearingTimers)
        timers.append({id, seconds});
    co_return backup::backupJson(m_core->nowMs(), contacts, messages, timers);
}

// Only the exact text "1" counts as held; an absent setting or any other text means that uploads
// may go ahead.
QCoro::Task<bool> AppState::relayBackupHeld()
{
    co_return (co_await m_secureStore->_r(QString::fromLatin1(kBackupHoldKey))) == QStringLiteral("1");
}

// Sets the mark that makes backupToRelay look at the relay before uploading. It is lifted by a
// completed restore, by a refusal in declineRelayRestore, or when the relay turns out to hold no
// backup.
QCoro::Task<void> AppState::_holdRelayBackups()
{
    co_await _writeSetting(QString::fromLatin1(kBackupHoldKey), QStringLiteral("1"));
}

// Lifts the hold without importing anything, so the next backupToRelay uploads without first
// asking what the relay has.
QCoro::Task<void> AppState::declineRelayRestore()
{
    co_await _writeSetting(QString::fromLatin1(kBackupHoldKey), std::nullopt);
    m_core->log(QStringLiteral("backup"), QStringLiteral("restore_declined"));
}

// Returns true only once the upload and the note of its time have both gone through. A missing
// phrase or token gives false without a log line; a hold or an error gives false with one.
QCoro::Task<bool> AppState::backupToRelay()
{
    const Text phrase = co_await m_secureStore->readMnemonic();
    const Text token = co_await m_secureStore->readToken();
    if (!phrase || !token)
        co_return false;
    try {
        // If the download throws, control goes to the catch below: the hold stays and nothing is
        // uploaded, because it is not known whether the relay has a backup. Only an answer of no
        // backup lifts the hold.
        if (co_await relayBackupHeld()) {
            // Held only while the relay has a backup this device has not taken in.
            if (co_await RelayApi(m_relayUrl).downloadBackup(*token)) {
                m_core->log(QStringLiteral("backup"), QStringLiteral("relay_held"));
                co_return false;
            }
            co_await _writeSetting(QString::fromLatin1(kBackupHoldKey), std::nullopt);
        }
        const Json data = co_await _backupData();
        // The key comes from the recovery phrase, by the same derivation the import uses, so a
        // device with the same phrase can open the blob.
        const QByteArray blob
            = backup::seal(backup::Form::relay, data, QuorvelIdentity::deriveBackupKey(*phrase));
        co_await RelayApi(m_relayUrl).uploadBackup(*token, blob);
        // Noted after the upload has returned, so a failed attempt leaves the time of the last
        // good backup as it was.
        m_lastRelayBackup = m_core->nowMs();
        co_await _writeSetting(
            QString::fromLatin1(keys::lastRelayBackup), QString::number(m_lastRelayBackup));
        m_core->log(QStringLiteral("backup"), QStringLiteral("relay_ok"), Json{{"bytes", blob.size()}});
        co_return true;
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("relay_fail"), Json{{"err", errorText(error)}});
        co_return false;
    }
}

// Returns none when the restore could not run or failed, 0 when the relay has no backup, and
// otherwise the message count from _importBackup.
QCoro::Task<std::optional<int>> AppState::restoreFromRelay()
{
    // Nothing suspends between this test and the RestoreRun below, so a second restore started
    // while the first one waits finds the flag set and gives up.
    if (m_restoring) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        co_return std::nullopt;
    }
    // Lives in the coroutine's frame, so the flag stays set across every co_await and is cleared
    // on each way out, exceptions included.
    const RestoreRun run(m_restoring);
    const Text token = co_await m_secureStore->readToken();
    if (!token)
        co_return std::nullopt;
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await RelayApi(m_relayUrl).downloadBackup(*token);
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("relay_restore_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
    // With no backup on the relay there is nothing left to protect from an upload, so the hold
    // goes as well.
    if (!bytes) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("relay_restore_empty"));
        co_await _writeSetting(QString::fromLatin1(kBackupHoldKey), std::nullopt);
        co_return 0;
    }
    const std::optional<int> count = co_await _importBackupBytes(std::move(*bytes));
    // Tests whether there is a count, not its size: an import of 0 messages still lifts the hold,
    // while a failed one keeps it so that the relay's backup is not passed over.
    if (count)
        co_await _writeSetting(QString::fromLatin1(kBackupHoldKey), std::nullopt);
    co_return count;
}

// Writes the full backup to the "tmp" directory and returns its path, or none when the phrase or
// the directory is missing or the sealing or writing fails.
QCoro::Task<AppState::Text> AppState::exportBackupToFile()
{
    const Text phrase = co_await m_secureStore->readMnemonic();
    if (!phrase)
        co_return std::nullopt;
    const Json data = co_await _backupData();
    try {
        const QByteArray bytes
            = backup::seal(backup::Form::file, data, QuorvelIdentity::deriveBackupKey(*phrase));
        const Text dir = m_storage->dirFor(QStringLiteral("tmp"));
        if (!dir)
            co_return std::nullopt;
        const QString path
            = writeFile(*dir, backup::backupFileName(QDateTime::fromMSecsSinceEpoch(m_core->nowMs())), bytes);
        m_core->log(QStringLiteral("backup"), QStringLiteral("export_ok"),
            Json{{"chats", data.at("contacts").size()}});
        co_return path;
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("export_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

// Seals a single chat in the archive form. Unlike the full backup it takes only the stored history
// and does not add loaded messages that are not in the database yet.
QCoro::Task<AppState::Text> AppState::exportChatArchive(QString conversationId)
{
    const Text phrase = co_await m_secureStore->readMnemonic();
    if (!phrase)
        co_return std::nullopt;
    try {
        const auto it = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
            [&](const Conversation& c) { return c.contact.id == conversationId; });
        // Thrown rather than returned, so that an unknown id is logged as chat_export_fail by the
        // catch below.
        if (it == m_conversations.cend())
            throw std::runtime_error("no such conversation");
        // Copied before the co_await, since the iterator may dangle once m_conversations changes
        // during the database read.
        const Contact contact = it->contact;
        const QString display = contactDisplay(contact);
        QList<Message> messages = co_await m_messageStore->loadAllMessages(conversationId);
        // Taken now because the list is moved into the backup below and is no longer usable for
        // the log line.
        const int count = int(messages.size());
        QList<QPair<QString, qint64>> timers;
        if (const qint64* seconds = m_disappearingTimers.find(conversationId))
            timers.append({conversationId, *seconds});
        Json data = backup::backupJson(m_core->nowMs(), {contact}, {{conversationId, std::move(messages)}}, timers);
        // A chat without a timer carries no "disappearing" element at all, rather than an empty
        // one.
        if (timers.isEmpty())
            data.erase("disappearing");
        const QByteArray bytes
            = backup::seal(backup::Form::archive, data, QuorvelIdentity::deriveBackupKey(*phrase));
        const Text dir = m_storage->dirFor(QStringLiteral("tmp"));
        if (!dir)
            co_return std::nullopt;
        const QString path = writeFile(
            *dir, backup::archiveFileName(display, QDateTime::fromMSecsSinceEpoch(m_core->nowMs())), bytes);
        m_core->log(QStringLiteral("backup"), QStringLiteral("chat_export_ok"), Json{{"msgs", count}});
        co_return path;
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("chat_export_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

// Writes a readable text file, so it needs no recovery phrase and the result is not sealed. Times
// are given to the transcript in the system's time zone.
QCoro::Task<AppState::Text> AppState::exportChatTranscript(QString conversationId)
{
    const Text dir = m_storage->dirFor(QStringLiteral("tmp"));
    if (!dir)
        co_return std::nullopt;
    const auto it = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
        [&](const Conversation& c) { return c.contact.id == conversationId; });
    if (it == m_conversations.cend())
        co_return std::nullopt;
    const QString display = contactDisplay(it->contact);
    // Copied before the read suspends. The loaded messages serve only when the database returns
    // none; the two lists are not merged as in _backupData.
    const QList<Message> loaded = it->messages;
    QList<Message> messages = co_await m_messageStore->loadAllMessages(conversationId);
    if (messages.isEmpty())
        messages = loaded;
    const qint64 now = m_core->nowMs();
    const QString text = backup::transcript(
        display, messages, QDateTime::fromMSecsSinceEpoch(now), QTimeZone::systemTimeZone());
    // Counts only the messages that have a transcript body: of 10 messages with 2 that have none,
    // 8 are logged.
    int lines = 0;
    for (const Message& message : messages)
        lines += backup::transcriptBody(message) ? 1 : 0;
    try {
        const QString path = writeFile(*dir, backup::transcriptFileName(display, now), text.toUtf8());
        m_core->log(QStringLiteral("msg"), QStringLiteral("export_chat"), Json{{"count", lines}});
        co_return path;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<int>> AppState::importBackupFromBytes(QByteArray bytes)
{
    if (m_restoring) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        co_return std::nullopt;
    }
    const RestoreRun run(m_restoring);
    co_return co_await _importBackupBytes(std::move(bytes));
}

// Opens and imports bytes already in memory. It does not test m_restoring: restoreFromRelay and
// importBackupFromBytes have set it before they call, so a test here would refuse every import.
QCoro::Task<std::optional<int>> AppState::_importBackupBytes(QByteArray bytes)
{
    const Text phrase = co_await m_secureStore->readMnemonic();
    if (!phrase)
        co_return std::nullopt;
    try {
        // backup::open and _importBackup report failure by throwing; the catch turns that into a
        // log line and none for the caller.
        co_return co_await _importBackup(backup::open(bytes, QuorvelIdentity::deriveBackupKey(*phrase)));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("import_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<int>> AppState::importBackupFromFile(QString path)
{
    if (m_restoring) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        co_return std::nullopt;
    }
    const RestoreRun run(m_restoring);
    const Text phrase = co_await m_secureStore->readMnemonic();
    if (!phrase)
        co_return std::nullopt;
    try {
        const QString key = QuorvelIdentity::deriveBackupKey(*phrase);
        // Reading and opening the file runs off this thread. The lambda holds its own copies of
        // path and key and touches no member of AppState.
        auto opening = offThread([path, key] { return backup::openFile(path, key); });
        Json root = co_await std::move(opening);
        co_return co_await _importBackup(std::move(root));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("backup"), QStringLiteral("import_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

// Merges a parsed backup into the database, then rebuilds the conversation list from it. It throws
// on failure, so it must be called inside a try, as both callers do.
QCoro::Task<int> AppState::_importBackup(Json root)
{
    backup::Contents contents = backup::parse(root);
    root = Json(); // the parsed contents are all that is needed from here on
    // The account id is passed in so that the contents are checked against this account; what was
    // left out is only counted in the log.
    const backup::Skipped skipped = backup::vet(contents, m_accountId);
    if (skipped.any())
        m_core->log(QStringLiteral("backup"), QStringLiteral("import_skipped"),
            Json{{"contacts", skipped.contacts}, {"lists", skipped.lists}, {"msgs", skipped.messages},
                {"timers", skipped.timers}});
    // Nothing below may touch the database before it is ready. The throw ends as import_fail in
    // the caller.
    if (!co_await m_core->awaitStoreReady())
        throw std::runtime_error("store closed");

    // Gathered after the wait above, so the list is the current one when the backup's contacts are
    // matched against it.
    QList<Contact> local;
    QSet<QString> localIds;
    for (const Conversation& conversation : m_conversations) {
        local.append(conversation.contact);
        localIds.insert(conversation.contact.id);
    }
    const auto fresh = [this](const char* prefix) {
        return QLatin1String(prefix) + QString::fromLatin1(m_core->randomBytes(6).toHex());
    };
    // Maps ids in the backup to the ids used here, with fresh "ci" ids on request. Every later
    // lookup falls back to the backup's own id when the map has no entry.
    const QHash<QString, QString> contactIds
        = backup::mapContacts(contents.contacts, local, [&] { return fresh("ci"); });
    // The stored history of every local chat the import adds to, so that nothing is added twice.
    QHash<QString, QList<Message>> localMessages;
    for (const auto& entry : contents.messages) {
        const QString target = contactIds.value(entry.first, entry.first);
        // Two entries of the backup may lead to the same local chat; the second test loads its
        // history only once.
        if (localIds.contains(target) && !localMessages.contains(target))
            localMessages.insert(target, co_await m_messageStore->loadAllMessages(target));
    }
    const backup::Plan plan
        = backup::plan(contents, contactIds, local, localMessages, [&] { return fresh("mi"); });
    co_await m_messageStore->restoreBackup(plan.newContacts, plan.messages);

    if (!contents.disappearing.isEmpty()) {
        // Timers follow their contact: if the backup's "a" is mapped to "b" here, its timer is
        // kept under "b".
        for (const auto& [id, seconds] : contents.disappearing)
            m_disappearingTimers.insert(contactIds.value(id, id), seconds);
        co_await _saveDisappearingMap();
    }

    // The restore wrote to the database and not to m_conversations, so the list is read again in
    // full.
    QList<Conversation> reloaded = co_await m_messageStore->loadConversations();
    // Group records live apart from the chats; keep what the list had.
    for (Conversation& conversation : reloaded) {
        for (const Conversation& before : std::as_const(m_conversations)) {
            if (before.contact.id == conversation.contact.id) {
                conversation.group = before.group;
                break;
            }
        }
    }
    m_conversations = std::move(reloaded);
    // These steps follow the swap so that they meet the new list, and listeners are told last,
    // when the state is complete.
    m_pages->clear();
    _reseedCounters();
    _repairMediaPaths();
    notifyListeners();
    m_core->log(QStringLiteral("backup"), QStringLiteral("import_ok"),
        Json{{"msgs", contents.messageCount}, {"chats", contents.contacts.size()}, {"added", plan.added}});
    // This is the count of the backup's contents, not plan.added, so messages that were already
    // here may be included; the log line above shows both.
    co_return contents.messageCount;
}

QCoro::Task<void> AppState::setRelayBackupEnabled(bool on)
{
    // Set before the first co_await, so code that runs while the setting is being written already
    // sees the new choice. Turning it on also starts an automatic backup run, once the setting is
    // written.
    m_relayBackupEnabled = on;
    co_await _writeSetting(
        QString::fromLatin1(keys::relayBackup), on ? QStringLiteral("1") : QStringLiteral("0"));
    m_changes->post(ChangeKind::settings);
    notifyListeners();
    if (on)
        m_core->spawn(_runAutoBackup());
}
