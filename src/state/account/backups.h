// Backups of the history: to the relay (by hand and automatically on a pause), to a file, one chat as
// an archive or a plain-text transcript, and their restore. Owns the automatic-backup setting, the
// time of the last relay backup, the hold that keeps a restored device from replacing the relay's
// copy, and the one-restore-at-a-time flag. Every encrypted form is sealed with the key the recovery
// phrase yields.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/account/backup_format.h"
#include "state/account/settings_writer.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

class MessageStore;
class QuorvelStorage;
class SecureStore;
class StateCore;

class Backups {
public:
    using Text = std::optional<QString>;

    // What backups ask of the state around them: the chats, their timers and names, the relay's address,
    // and the reload after an import (it spans the chats, the outbox and the pages). The root answers;
    // a test answers from lists of its own.
    class Upward {
    public:
        virtual ~Upward() = default;
        // The automatic-backup setting changed.
        virtual void changed() = 0;
        virtual QString relayUrl() = 0;
        virtual Text accountId() = 0;
        virtual const ConversationList& conversations() = 0;
        virtual const OrderedMap<qint64>& disappearingTimers() = 0;
        virtual QString contactDisplay(const Contact& contact) = 0;
        // Adds the imported timers (by the local conversation id) and stores the timer map.
        virtual QCoro::Task<void> mergeTimers(QList<QPair<QString, qint64>> timers) = 0;
        // The conversations as the database holds them after an import replace the loaded ones;
        // notifies.
        virtual void replaceConversations(QList<Conversation> reloaded) = 0;
        // Holds taking in received messages (returns once none is being taken in), and lets it go
        // on: what comes meanwhile waits, so that the reload drops nothing from memory.
        virtual QCoro::Task<void> holdTakeIn() = 0;
        virtual void releaseTakeIn() = 0;
        // The names a backup keeps of these contacts (and the user's own handle).
        virtual backup::Names names(const QList<Contact>& contacts) = 0;
        // Takes in the names of an import (contact ids already local); keeps what the device knows
        // already.
        virtual QCoro::Task<void> restoreNames(backup::Names names) = 0;
    };

    // The automatic backup runs on a pause at most once in this time.
    static constexpr qint64 kAutoBackupAgeMs = 86'400'000;
    // A device restored from a phrase uploads nothing while the relay holds a backup it has not
    // taken in (restored, or declined by the user), so an empty device never replaces the only one.
    static constexpr const char* kHoldKey = "quorvel.relay_backup_hold";
    // The reasons of exports that fail before any file is written.
    static constexpr const char* kNoPhraseReason = "no recovery phrase on this device";
    static constexpr const char* kNoFolderReason = "the data folder cannot be written";

    Backups(StateCore& core, SecureStore& secureStore, MessageStore& messageStore, QuorvelStorage& storage,
        Upward& upward);
    Backups(const Backups&) = delete;
    Backups& operator=(const Backups&) = delete;

    // --- loading and forgetting ---
    // The automatic-backup setting and the time of the last relay backup, from the primed store.
    QCoro::Task<void> load();
    // Forgets them in memory (identity deletion and replacement).
    void reset();

    // --- the relay backup ---
    bool relayBackupEnabled() const { return m_relayBackupEnabled; }
    qint64 lastRelayBackup() const { return m_lastRelayBackup; }
    QCoro::Task<void> setRelayBackupEnabled(bool on);
    QCoro::Task<bool> backupToRelay();
    // On a pause: a relay backup when it is on and the last one is a day old.
    void maybeAutoBackup();
    // Messages the relay's backup added to this device, 0 when it has none or all of them were
    // here already; none on failure.
    QCoro::Task<std::optional<int>> restoreFromRelay();
    // Holds relay backups until the relay's copy is restored or declined (a restore from a phrase).
    QCoro::Task<void> holdRelayBackups();
    QCoro::Task<void> declineRelayRestore();
    QCoro::Task<bool> relayBackupHeld();

    // What the last restore that answered none found wrong, in words for the user; none after one
    // that succeeded.
    static constexpr const char* kRestoreBusyText = "A restore is already running.";
    static constexpr const char* kNoPhraseText = "No recovery phrase on this device to open a backup with.";
    static constexpr const char* kNotConnectedText = "Connect to the relay first, then try again.";
    static constexpr const char* kRelayUnreachableText
        = "Couldn't reach the relay \u2014 check your connection.";
    static constexpr const char* kAnswerTooLargeText = "The relay's answer was too large.";
    static constexpr const char* kRelayRefusedText = "The relay refused to hand over the backup.";
    static constexpr const char* kRelayNotBackupText = "The relay's answer was not a backup.";
    static constexpr const char* kTooLargeText = "That backup is larger than any backup Quorvel makes.";
    static constexpr const char* kNotBackupText = "That is not a Quorvel backup.";
    static constexpr const char* kWrongPhraseText
        = "That backup only opens with the SAME recovery phrase \u2014 or it is damaged.";
    static constexpr const char* kDamagedText = "That backup is damaged: its contents cannot be read.";
    static constexpr const char* kUnreadableFileText = "Could not read that file.";
    const Text& restoreError() const { return m_restoreError; }

    // --- files ---
    // A restore (from the relay, from bytes or from a file) runs: another one answers none at once.
    bool restoring() const { return m_restoring; }
    QCoro::Task<Text> exportBackupToFile();
    // Messages the file added (not those already stored), none on failure. Contacts that are not
    // contacts (bad ids, the user's own account) and message lists under no contact are left out,
    // counted and logged, and not counted in the answer.
    QCoro::Task<std::optional<int>> importBackupFromBytes(QByteArray bytes);
    // The same for a backup file or chat archive on disk, checked before it is read (size, magic,
    // tag) and read off the event loop.
    QCoro::Task<std::optional<int>> importBackupFromFile(QString path);
    QCoro::Task<Text> exportChatArchive(QString conversationId);
    QCoro::Task<Text> exportChatTranscript(QString conversationId);
    // Why the last export answered none, in words the screen shows after its own ("No space left on
    // device"); empty after one that wrote its file.
    const QString& exportFailure() const { return m_exportFailure; }

private:
    // The backup JSON: every stored message of every conversation, not only the loaded ones.
    QCoro::Task<Json> backupData();
    // Takes in an opened backup; throws what the import reports as its failure.
    QCoro::Task<int> importBackup(Json root);
    // importBackupFromBytes without the one-restore-at-a-time check (a restore that runs calls it).
    QCoro::Task<std::optional<int>> importBackupBytes(QByteArray bytes);
    QCoro::Task<void> runAutoBackup();
    const Conversation* conversationFor(const QString& conversationId) const;

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    QuorvelStorage& m_storage;
    SettingsWriter m_settings;
    Upward& m_upward;

    bool m_relayBackupEnabled = false;
    qint64 m_lastRelayBackup = 0;
    bool m_restoring = false;
    QString m_exportFailure;
    Text m_restoreError;
};
