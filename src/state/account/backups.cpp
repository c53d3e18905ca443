/*
 * Makes sealed backups of the chats for the relay, for a file or for one chat's archive, writes
 * plain transcripts, and merges a backup back into this device's chats. A sealed export gathers
 * contacts, messages, timers and names as JSON and seals it under a key derived from the stored
 * phrase. Each way to restore ends in importBackup(), which compares the contents with the stored
 * history before it writes. Restores share m_restoring, so one runs at a time, and leave their
 * error text in m_restoreError; exports use m_exportFailure. A stored hold mark stops uploads
 * while the relay has a backup that was neither restored nor declined.
 */
#include "state/account/backups.h"

#include "core/async.h"
#include "crypto/media_crypto.h"
#include "crypto/quorvel_identity.h"
#include "data/file_errors.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "net/blob_stream.h"
#include "net/http_client.h"
#include "net/relay_api.h"
#include "state/account/backup_format.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <stdexcept>

namespace {

using statetext::errorText;
namespace keys = secure_keys;

// What the screen shows as the reason an export failed: the system's own words for a file that
// cannot be written ("No space left on device"), else the failure's text.
QString failureReason(const std::exception& error)
{
    // A StorageError with code 0 carries no system error to describe, so it falls through to its
    // own text like other exceptions.
    if (const auto* storage = dynamic_cast<const StorageError*>(&error); storage && storage->code() != 0)
        return systemReason(storage->code());
    return errorText(error);
}

// What a failed restore tells the user: what was wrong with the backup or the relay's answer.
QString refusalText(const std::exception& error)
{
    // The first matching test decides the text. A new exception type has to be tested before any
    // of its base classes that appear here, or the base class's text is shown instead.
    if (dynamic_cast<const RelayAnswerTooLarge*>(&error))
        return QString::fromUtf8(Backups::kAnswerTooLargeText);
    // Something answered, only not in HTTP: what came back is at fault, not the connection.
    if (dynamic_cast<const NetProtocolError*>(&error))
        return QString::fromUtf8(Backups::kRelayNotBackupText);
    if (dynamic_cast<const NetError*>(&error))
        return QString::fromUtf8(Backups::kRelayUnreachableText);
    if (dynamic_cast<const MediaAuthError*>(&error))
        return QString::fromUtf8(Backups::kWrongPhraseText);
    if (dynamic_cast<const json::JsonError*>(&error))
        return QString::fromUtf8(Backups::kDamagedText);
    // backup::openFile() reports a file over the size limit with this type and a file that is not
    // a backup with std::invalid_argument. Both derive from std::logic_error but not from each
    // other, so their order does not matter.
    if (dynamic_cast<const std::length_error*>(&error))
        return QString::fromUtf8(Backups::kTooLargeText);
    if (dynamic_cast<const std::invalid_argument*>(&error))
        return QString::fromUtf8(Backups::kNotBackupText);
    // The relay's own words are not shown: a hostile relay could write anything there.
    if (dynamic_cast<const RelayException*>(&error) || dynamic_cast<const RelayFailure*>(&error))
        return QString::fromUtf8(Backups::kRelayRefusedText);
    if (dynamic_cast<const BlobFormatError*>(&error))
        return QString::fromUtf8(Backups::kRelayNotBackupText);
    // openFile() throws a plain std::runtime_error for a file it cannot read, a type too general
    // to test for, so the message itself is compared. The two wordings must stay identical, or the
    // user gets the general text below.
    if (error.what() == std::string_view("cannot read the backup file"))
        return QString::fromUtf8(Backups::kUnreadableFileText);
    // The failure's text is cut to 80 UTF-16 units, so a long one cannot fill the screen.
    return QStringLiteral("Restore failed: %1").arg(QString::fromUtf8(error.what()).left(80));
}

// Clears the running-restore flag when the restore ends, however it ends.
struct RestoreRun {
    // Create it after testing the flag and with no co_await in between, or a second restore could
    // pass the same test.
    explicit RestoreRun(bool& flag)
        : running(flag)
    {
        running = true;
    }
    // The object lives in the coroutine's frame, so this runs on co_return, on an exception and
    // when a suspended coroutine is destroyed.
    ~RestoreRun() { running = false; }
    // A copy would clear the flag as soon as the first of the two objects died, while the restore
    // was still running.
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
    bool& running;
};

} // namespace

// m_settings is built on the same secure store that load() and relayBackupHeld() read directly, so
// what is written through it is what they find.
Backups::Backups(StateCore& core, SecureStore& secureStore, MessageStore& messageStore,
    QuorvelStorage& storage, Upward& upward)
    : m_core(core)
    , m_secureStore(secureStore)
    , m_messageStore(messageStore)
    , m_storage(storage)
    , m_settings(core, secureStore)
    , m_upward(upward)
{
}

// --- loading and forgetting ---

QCoro::Task<void> Backups::load()
{
    // maybeAutoBackup() decides from these two cached values alone, so they have to be loaded
    // before it can give a useful answer.
    m_relayBackupEnabled = settings::flagOnlyOne(co_await m_secureStore._r(keys::relayBackup));
    m_lastRelayBackup = settings::millisecondsFrom(co_await m_secureStore._r(keys::lastRelayBackup));
}

// Forgets the values in memory only; the stored settings are not touched here, so a later load()
// brings back whatever they still hold.
void Backups::reset()
{
    m_relayBackupEnabled = false;
    m_lastRelayBackup = 0;
}

// Null when there is no such conversation. The pointer leads into the live list, which an import
// replaces, so callers copy what they need before their next co_await.
const Conversation* Backups::conversationFor(const QString& conversationId) const
{
    return m_upward.conversations().find(conversationId);
}

// --- the relay backup ---

QCoro::Task<Json> Backups::backupData()
{
    // Taken as a separate list because the loop suspends for each chat, and the live conversations
    // may change meanwhile.
    const QList<Conversation> conversations = m_upward.conversations().toList();
    QList<Contact> contacts;
    backup::MessagesByContact messages;
    for (const Conversation& conversation : conversations) {
        if (conversation.contact.demo)
            continue;
        // The database holds the whole history; the loaded messages add what is not stored yet.
        QList<Message> all = co_await m_messageStore.loadAllMessages(conversation.contact.id);
        // Messages are matched by id, and the stored copy wins. With m1 and m2 stored and m2 and
        // m3 loaded, only m3 is appended.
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
        // The loaded messages were appended at the end, so the order by time has to be restored.
        // The sort is stable: at the same millisecond, a stored message stays ahead of one that
        // was only in memory.
        if (added) {
            std::stable_sort(all.begin(), all.end(), [](const Message& a, const Message& b) {
                return a.time.toMSecsSinceEpoch() < b.time.toMSecsSinceEpoch();
            });
        }
        contacts.append(conversation.contact);
        // A chat without messages still gets an entry, so the contact list and the message list
        // run in step.
        messages.append({conversation.contact.id, std::move(all)});
    }
    QList<QPair<QString, qint64>> timers;
    for (const auto& [id, seconds] : m_upward.disappearingTimers())
        timers.append({id, seconds});
    Json data = backup::backupJson(m_core.nowMs(), contacts, messages, timers);
    backup::putNames(data, m_upward.names(contacts));
    co_return data;
}

// Exactly "1" means held; a missing or different value means not held.
QCoro::Task<bool> Backups::relayBackupHeld()
{
    co_return (co_await m_secureStore._r(QString::fromLatin1(kHoldKey))) == QStringLiteral("1");
}

// Makes the next backupToRelay() look at the relay first and upload nothing while a backup is
// there. The mark is cleared by a successful restore, by declineRelayRestore(), or when the relay
// turns out to have no backup.
QCoro::Task<void> Backups::holdRelayBackups()
{
    co_await m_settings.write(kHoldKey, QStringLiteral("1"));
}

// Without the mark, the next backupToRelay() uploads without looking at what the relay holds.
QCoro::Task<void> Backups::declineRelayRestore()
{
    co_await m_settings.write(kHoldKey, std::nullopt);
    m_core.log(QStringLiteral("backup"), QStringLiteral("restore_declined"));
}

// True only after the upload went through and its time was stored. Without a phrase, which gives
// the key, or a token, which the relay calls need, it returns false and logs nothing.
QCoro::Task<bool> Backups::backupToRelay()
{
    const Text phrase = co_await m_secureStore.readMnemonic();
    const Text token = co_await m_secureStore.readToken();
    if (!phrase || !token)
        co_return false;
    try {
        // A failed download throws to the catch below, so when the relay cannot answer, the mark
        // stays and nothing is uploaded.
        if (co_await relayBackupHeld()) {
            // Held only while the relay has a backup this device has not taken in.
            if (co_await RelayApi(m_upward.relayUrl()).downloadBackup(*token, backup::kMaxSealedBytes)) {
                m_core.log(QStringLiteral("backup"), QStringLiteral("relay_held"));
                co_return false;
            }
            // The relay answered that it has no backup, so there is nothing to protect and later
            // runs can skip the download.
            co_await m_settings.write(kHoldKey, std::nullopt);
        }
        const Json data = co_await backupData();
        const QByteArray blob
            = backup::seal(backup::Form::relay, data, QuorvelIdentity::deriveBackupKey(*phrase));
        co_await RelayApi(m_upward.relayUrl()).uploadBackup(*token, blob);
        // Recorded only after the upload succeeded. A failed one leaves the old time in place, so
        // maybeAutoBackup() still finds a backup due.
        m_lastRelayBackup = m_core.nowMs();
        co_await m_settings.write(keys::lastRelayBackup, QString::number(m_lastRelayBackup));
        m_core.log(QStringLiteral("backup"), QStringLiteral("relay_ok"), Json{{"bytes", blob.size()}});
        co_return true;
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("relay_fail"), Json{{"err", errorText(error)}});
        co_return false;
    }
}

// The test is the same as "now minus last is at least the age". With an age of 1000 and now at
// 5000 the bound is 4001: a last backup at 4000 is due, one at 4001 is not. A last time of 0, as
// reset() leaves it, counts as long overdue.
void Backups::maybeAutoBackup()
{
    // Compared without subtracting the stored time: a stored value at the far end of the range cannot
    // run the difference over.
    if (m_relayBackupEnabled && m_lastRelayBackup < m_core.nowMs() - (kAutoBackupAgeMs - 1))
        m_core.spawn(runAutoBackup());
}

// Drops the result of backupToRelay(), which has already logged how it went, so that the task can
// be spawned with nobody waiting for an answer.
QCoro::Task<void> Backups::runAutoBackup()
{
    co_await backupToRelay();
}

// The cached flag changes before the first suspension, so maybeAutoBackup() follows the new choice
// at once. Switching on starts a backup whatever the age of the last one; switching off leaves the
// relay's backup and the stored time alone.
QCoro::Task<void> Backups::setRelayBackupEnabled(bool on)
{
    m_relayBackupEnabled = on;
    co_await m_settings.write(keys::relayBackup, on ? QStringLiteral("1") : QStringLiteral("0"));
    m_upward.changed();
    if (on)
        m_core.spawn(runAutoBackup());
}

// No value means failure, with the reason in m_restoreError. 0 is a success: the relay has no
// backup, or the backup held nothing new. Otherwise it is the number of messages added.
QCoro::Task<std::optional<int>> Backups::restoreFromRelay()
{
    if (m_restoring) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        m_restoreError = QString::fromUtf8(kRestoreBusyText);
        co_return std::nullopt;
    }
    const RestoreRun run(m_restoring);
    m_restoreError.reset();
    const Text token = co_await m_secureStore.readToken();
    if (!token) {
        m_restoreError = QString::fromUtf8(kNotConnectedText);
        co_return std::nullopt;
    }
    std::optional<QByteArray> bytes;
    try {
        // No more than the largest backup this system seals can come back.
        bytes = co_await RelayApi(m_upward.relayUrl()).downloadBackup(*token, backup::kMaxSealedBytes);
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("backup"), QStringLiteral("relay_restore_fail"), Json{{"err", errorText(error)}});
        m_restoreError = refusalText(error);
        co_return std::nullopt;
    }
    // An empty relay is not an error, and with nothing there to overwrite the hold has no more
    // purpose.
    if (!bytes) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("relay_restore_empty"));
        co_await m_settings.write(kHoldKey, std::nullopt);
        co_return 0;
    }
    // Calls the inner function, because importBackupFromBytes() would find m_restoring already set
    // by this restore and refuse it as busy.
    const std::optional<int> count = co_await importBackupBytes(std::move(*bytes));
    // Tests for a value, not for a number above 0, so a restore that added nothing also ends the
    // hold. After a failure, such as a wrong phrase, the mark stays and the relay's backup is not
    // uploaded over.
    if (count)
        co_await m_settings.write(kHoldKey, std::nullopt);
    co_return count;
}

// --- files ---

QCoro::Task<Backups::Text> Backups::exportBackupToFile()
{
    // Cleared first, so that a reason found after an empty result belongs to this export and not
    // to an earlier one.
    m_exportFailure.clear();
    const Text phrase = co_await m_secureStore.readMnemonic();
    if (!phrase) {
        m_exportFailure = QString::fromLatin1(kNoPhraseReason);
        co_return std::nullopt;
    }
    const Json data = co_await backupData();
    try {
        const QByteArray bytes
            = backup::seal(backup::Form::file, data, QuorvelIdentity::deriveBackupKey(*phrase));
        auto writing = m_storage.writeExport(
            backup::backupFileName(QDateTime::fromMSecsSinceEpoch(m_core.nowMs())), bytes);
        const Text path = co_await std::move(writing);
        // No path without an exception is reported as a missing folder; a write that fails with an
        // exception goes to the catch below, where failureReason() picks the text.
        if (!path) {
            m_exportFailure = QString::fromLatin1(kNoFolderReason);
            co_return std::nullopt;
        }
        m_core.log(QStringLiteral("backup"), QStringLiteral("export_ok"),
            Json{{"chats", data.at("contacts").size()}});
        co_return path;
    } catch (const std::exception& error) {
        m_exportFailure = failureReason(error);
        m_core.log(QStringLiteral("backup"), QStringLiteral("export_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

// The id is taken by value so that the coroutine's frame owns it; a reference could dangle once
// the caller moves on during a suspension.
QCoro::Task<Backups::Text> Backups::exportChatArchive(QString conversationId)
{
    m_exportFailure.clear();
    const Text phrase = co_await m_secureStore.readMnemonic();
    if (!phrase) {
        m_exportFailure = QString::fromLatin1(kNoPhraseReason);
        co_return std::nullopt;
    }
    try {
        // Looked up after the phrase has been read, so the pointer is fresh. Thrown inside the
        // try, a missing chat becomes m_exportFailure like other failures.
        const Conversation* conversation = conversationFor(conversationId);
        if (!conversation)
            throw std::runtime_error("no such conversation");
        // Contact and display name are copied out before the history is loaded, because the
        // conversation pointer may not survive that suspension.
        const Contact contact = conversation->contact;
        const QString display = m_upward.contactDisplay(contact);
        QList<Message> messages = co_await m_messageStore.loadAllMessages(conversationId);
        // Counted here because the list is moved into the JSON below and the log needs the number
        // afterwards.
        const int count = int(messages.size());
        QList<QPair<QString, qint64>> timers;
        if (const qint64* seconds = m_upward.disappearingTimers().find(conversationId))
            timers.append({conversationId, *seconds});
        Json data
            = backup::backupJson(m_core.nowMs(), {contact}, {{conversationId, std::move(messages)}}, timers);
        // For a chat without a timer the key is left out altogether instead of standing there
        // empty.
        if (timers.isEmpty())
            data.erase("disappearing");
        backup::Names names = m_upward.names({contact});
        names.ownHandle.reset(); // one chat's archive carries only that chat's names
        backup::putNames(data, names);
        const QByteArray bytes
            = backup::seal(backup::Form::archive, data, QuorvelIdentity::deriveBackupKey(*phrase));
        auto writing = m_storage.writeExport(
            backup::archiveFileName(display, QDateTime::fromMSecsSinceEpoch(m_core.nowMs())), bytes);
        const Text path = co_await std::move(writing);
        if (!path) {
            m_exportFailure = QString::fromLatin1(kNoFolderReason);
            co_return std::nullopt;
        }
        m_core.log(QStringLiteral("backup"), QStringLiteral("chat_export_ok"), Json{{"msgs", count}});
        co_return path;
    } catch (const std::exception& error) {
        m_exportFailure = failureReason(error);
        m_core.log(
            QStringLiteral("backup"), QStringLiteral("chat_export_fail"), Json{{"err", errorText(error)}});
        co_return std::nullopt;
    }
}

// The text is not sealed, so unlike the other exports this one needs no phrase.
QCoro::Task<Backups::Text> Backups::exportChatTranscript(QString conversationId)
{
    m_exportFailure.clear();
    // Checked up front, so a missing folder is reported before the history is loaded and the text
    // built.
    if (!m_storage.dirFor(QStringLiteral("tmp"))) {
        m_exportFailure = QString::fromLatin1(kNoFolderReason);
        co_return std::nullopt;
    }
    const Conversation* conversation = conversationFor(conversationId);
    if (!conversation) {
        m_exportFailure = QStringLiteral("no such conversation");
        co_return std::nullopt;
    }
    const QString display = m_upward.contactDisplay(conversation->contact);
    // A copy made before the suspension below; it is used only when the store has no messages for
    // this chat.
    const QList<Message> loaded = conversation->messages;
    QList<Message> messages = co_await m_messageStore.loadAllMessages(conversationId);
    if (messages.isEmpty())
        messages = loaded;
    // Read once, so the transcript and its file name carry the same moment.
    const qint64 now = m_core.nowMs();
    const QString text = backup::transcript(
        display, messages, QDateTime::fromMSecsSinceEpoch(now), QTimeZone::systemTimeZone());
    // Counts the messages that appear in the transcript, not those loaded: of five messages, two
    // of them without a body, the log gets 3.
    int lines = 0;
    for (const Message& message : messages)
        lines += backup::transcriptBody(message) ? 1 : 0;
    try {
        auto writing = m_storage.writeExport(backup::transcriptFileName(display, now), text.toUtf8());
        const Text path = co_await std::move(writing);
        if (!path) {
            m_exportFailure = QString::fromLatin1(kNoFolderReason);
            co_return std::nullopt;
        }
        m_core.log(QStringLiteral("msg"), QStringLiteral("export_chat"), Json{{"count", lines}});
        co_return path;
    } catch (const std::exception& error) {
        m_exportFailure = failureReason(error);
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<int>> Backups::importBackupFromBytes(QByteArray bytes)
{
    if (m_restoring) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        m_restoreError = QString::fromUtf8(kRestoreBusyText);
        co_return std::nullopt;
    }
    const RestoreRun run(m_restoring);
    m_restoreError.reset();
    // The import is awaited here instead of its task being handed on, because `run` has to stay
    // alive, and the flag set, until the import has finished.
    co_return co_await importBackupBytes(std::move(bytes));
}

// Neither tests nor sets m_restoring: the caller must already hold a RestoreRun and have cleared
// m_restoreError.
QCoro::Task<std::optional<int>> Backups::importBackupBytes(QByteArray bytes)
{
    const Text phrase = co_await m_secureStore.readMnemonic();
    if (!phrase) {
        m_restoreError = QString::fromUtf8(kNoPhraseText);
        co_return std::nullopt;
    }
    try {
        // Up to the largest backup: opened off the event loop, the tag checked before any plaintext.
        const QString key = QuorvelIdentity::deriveBackupKey(*phrase);
        // The closure owns the bytes and its own copy of the key, so the work on the other thread
        // does not depend on this coroutine's variables.
        auto opening = offThread([bytes = std::move(bytes), key] { return backup::open(bytes, key); });
        Json root = co_await std::move(opening);
        // Awaited inside the try so that what importBackup() throws is caught here and turned into
        // an error text.
        co_return co_await importBackup(std::move(root));
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("import_fail"), Json{{"err", errorText(error)}});
        m_restoreError = refusalText(error);
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<int>> Backups::importBackupFromFile(QString path)
{
    if (m_restoring) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("restore_busy"));
        m_restoreError = QString::fromUtf8(kRestoreBusyText);
        co_return std::nullopt;
    }
    const RestoreRun run(m_restoring);
    m_restoreError.reset();
    const Text phrase = co_await m_secureStore.readMnemonic();
    if (!phrase) {
        m_restoreError = QString::fromUtf8(kNoPhraseText);
        co_return std::nullopt;
    }
    try {
        const QString key = QuorvelIdentity::deriveBackupKey(*phrase);
        // Path and key are copied into the closure for the other thread. Reading happens there
        // too, so a slow disk does not stall the event loop.
        auto opening = offThread([path, key] { return backup::openFile(path, key); });
        Json root = co_await std::move(opening);
        co_return co_await importBackup(std::move(root));
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("backup"), QStringLiteral("import_fail"), Json{{"err", errorText(error)}});
        m_restoreError = refusalText(error);
        co_return std::nullopt;
    }
}

// Returns the number of messages added and reports failure by throwing; its callers log it and
// choose the text. Up to restoreBackup() it only reads and plans, so a failure before that call
// leaves the stored chats as they were.
QCoro::Task<int> Backups::importBackup(Json root)
{
    backup::Contents contents = backup::parse(root);
    root = Json(); // the parsed contents are all that is needed from here on
    // Comes before the ids are mapped, so that contacts, lists and timers an import must not store
    // never reach the plan.
    const backup::Skipped skipped = backup::vet(contents, m_upward.accountId());
    if (skipped.any())
        m_core.log(QStringLiteral("backup"), QStringLiteral("import_skipped"),
            Json{{"contacts", skipped.contacts}, {"lists", skipped.lists}, {"msgs", skipped.messages},
                {"timers", skipped.timers}, {"handles", skipped.handles}});
    if (!co_await m_core.awaitStoreReady())
        throw std::runtime_error("store closed");

    // Gathered in one go without suspending, so iterating over the live conversations is sound
    // here.
    QList<Contact> local;
    QSet<QString> localIds;
    for (const Conversation& conversation : m_upward.conversations()) {
        local.append(conversation.contact);
        localIds.insert(conversation.contact.id);
    }
    // Six random bytes give twelve hex digits after the prefix: 00 0f a1 2b 3c 4d with "ci"
    // becomes "ci000fa12b3c4d".
    const auto fresh = [this](const char* prefix) {
        return QLatin1String(prefix) + QString::fromLatin1(m_core.randomBytes(6).toHex());
    };
    const QHash<QString, QString> contactIds
        = backup::mapContacts(contents.contacts, local, [&] { return fresh("ci"); });
    // The stored history of every local chat the import adds to, so that nothing is added twice.
    QHash<QString, QList<Message>> localMessages;
    for (const auto& entry : contents.messages) {
        // An id the map does not hold stands for itself: with a mapped to b, a gives b and c gives
        // c. The same fallback is used for the timers and renamed marks below.
        const QString target = contactIds.value(entry.first, entry.first);
        // A chat that is new to this device has no history to compare with, and a local chat
        // reached from several backup entries is loaded once.
        if (localIds.contains(target) && !localMessages.contains(target))
            localMessages.insert(target, co_await m_messageStore.loadAllMessages(target));
    }
    const backup::Plan plan
        = backup::plan(contents, contactIds, local, localMessages, [&] { return fresh("mi"); });
    // The first write of the import. Timers and names follow it, since they belong to chats that
    // must exist by then.
    co_await m_messageStore.restoreBackup(plan.newContacts, plan.messages);

    if (!contents.disappearing.isEmpty()) {
        QList<QPair<QString, qint64>> timers;
        // The backup names chats by its own ids, so each timer is moved to the local id before it
        // is merged.
        for (const auto& [id, seconds] : contents.disappearing)
            timers.append({contactIds.value(id, id), seconds});
        co_await m_upward.mergeTimers(std::move(timers));
    }

    // A chat already here keeps its own name; the handles are taken where the device knows none.
    QSet<QString> added;
    for (const Contact& contact : plan.newContacts)
        added.insert(contact.id);
    backup::Names names;
    names.handles = contents.names.handles;
    // A renamed mark is kept only for a chat this import created. If backup chat a was merged into
    // local chat b, its mark is dropped; if it came in as a new chat, the mark goes under its new
    // id.
    for (const QString& id : contents.names.renamed) {
        if (added.contains(contactIds.value(id, id)))
            names.renamed.append(contactIds.value(id, id));
    }
    names.ownHandle = contents.names.ownHandle;
    co_await m_upward.restoreNames(std::move(names));

    // Nothing is taken in between the read and the swap: a text stored meanwhile would be in
    // neither the reloaded chats nor, after the swap, in memory.
    co_await m_upward.holdTakeIn();
    try {
        // Memory is rebuilt from the store, so the screen shows what restoreBackup() wrote.
        m_upward.replaceConversations(co_await m_messageStore.loadConversations());
    } catch (...) {
        // The hold has to be released on this path too, or incoming messages would stay held after
        // a failed reload. The exception then goes on to the caller, which sets the error text.
        m_upward.releaseTakeIn();
        throw;
    }
    m_upward.releaseTakeIn();
    // "msgs" and "chats" count what the backup held after vet(), "added" what was new. For a
    // backup of 10 messages with 7 already stored, the log has 10 and 3, and the caller gets 3.
    m_core.log(QStringLiteral("backup"), QStringLiteral("import_ok"),
        Json{{"msgs", contents.messageCount}, {"chats", contents.contacts.size()}, {"added", plan.added}});
    // What the user is told is what this device gained, not what the file holds.
    co_return plan.added;
}
