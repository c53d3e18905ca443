// The encrypted message database: contacts, messages, ratchet sessions, call log, stories and groups.
// Every operation is asynchronous; the database work runs on one worker thread, one job at a time,
// in the order the operations were called. While the database is closed, reads answer empty results
// and writes are dropped.
#pragma once

#include "core/secret.h"
#include "data/serial_executor.h"
#include "models/contact.h"
#include "models/conversation.h"
#include "models/db_row.h"
#include "models/group.h"
#include "models/message.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class SqlDatabase;
struct LoadedPages;

// One conversation's newest page of messages, oldest first; `complete` when nothing older is stored.
struct ConversationPage {
    QString contactId;
    QList<Message> messages;
    bool complete = true;
};

class MessageStore {
public:
    static constexpr int kSchemaVersion = 15;
    static constexpr int kPageSize = 80;
    static constexpr int kSearchLimit = 200;
    static constexpr int kCallLogLimit = 300;
    static constexpr int kRelayIdLookback = 2000;
    static constexpr auto kFileName = "quorvel_messages.db";
    static constexpr auto kNotOpenText = "db_not_open \u2014 write dropped";

    using WriteErrorHook = std::function<void(const QString& operation, const QString& error)>;

    // `dataDir` is the application's private data folder (QStandardPaths::AppDataLocation when
    // empty); `legacyDir` is where earlier releases kept the file (`dataDir` + "/databases" when
    // empty).
    explicit MessageStore(QString dataDir = {}, QString legacyDir = {});
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // State read by the application after start-up.
    bool isOpen() const { return m_open; }
    const std::optional<QString>& path() const { return m_path; }
    bool existed() const { return m_existed; }
    bool wasReset() const { return m_wasReset; }
    const std::optional<QString>& openError() const { return m_openError; }
    bool migrated() const { return m_migrated; }
    bool skipReported() const { return m_skipReported; }
    // Conversations whose stored messages could not all be read at the last loadConversations
    // (damaged pages of the file); each was reported to onWriteError once.
    const QStringList& damagedConversations() const { return m_damaged; }

    WriteErrorHook onWriteError;
    // A new message whose id a different stored row has already: that row is kept and the message
    // was stored under `newId` (on the caller's thread, once written).
    std::function<void(const QString& contactId, const Message& message, const QString& newId)> onIdTaken;
    // Runs before each sync on the caller's thread; a throw stands for a disk that refuses it (tests
    // of a disk that fills and frees up).
    std::function<void()> beforeSync;

    // Opens, creates or upgrades the database with the 64-hex-character database key as passphrase.
    // `rawKeyItem` is the key item rawKeyItemToKeep gave at an earlier open: when it belongs to this
    // passphrase and opens the file, no key derivation runs; otherwise the passphrase opens it.
    // Throws DbError when it cannot be opened; the store then stays closed.
    QCoro::Task<void> open(QString key, QString rawKeyItem = {});
    // After an open that the passphrase had to make: the key item for the next open, which the caller
    // keeps as secret as the passphrase (given once, then empty).
    std::optional<QString> takeRawKeyItem() { return std::exchange(m_rawKeyItemToKeep, std::nullopt); }
    // The key item: the derived raw key, bound to the passphrase it came from, so that an item left
    // from another phrase is never tried. The raw key of an item that is not the passphrase's is empty.
    static QString _rawKeyItem(const SecretBytes& rawKey, const SecretBytes& passphrase);
    static SecretBytes _rawKeyOfItem(const QString& item, const SecretBytes& passphrase);
    // What the start reads before the data is ready: whether the database has no conversation, and
    // otherwise each conversation's newest message (loadConversationSummaries).
    // The largest numbers the stored ids carry, over every row (none: -1): on the local counter
    // ("m", "sys" and "c" + digits), and on the wire counter ("in" and "ss" + digits, and the wire
    // ids "w" + digits, then "-" or the end). Numbers past 2^53 - 1 are not counted.
    struct CounterTops {
        qint64 local = -1;
        qint64 wire = -1;
    };
    QCoro::Task<CounterTops> counterTops();
    struct StartRead {
        bool empty = true;
        QList<Conversation> summaries;
        CounterTops tops;
    };
    // What the start's open job found; finishStartOpen applies it.
    struct StartOpened;
    // The start's open: queues at once a job of the database thread that derives the key with
    // `deriveKey`, opens as open() does and reads the StartRead, so that the steps never wait for the
    // calling thread in between (it is busy building the first screens then). Nothing of it counts
    // until finishStartOpen: the store stays closed to everyone meanwhile.
    QCoro::Task<std::shared_ptr<StartOpened>> startOpen(
        std::function<QString()> deriveKey, QString rawKeyItem = {});
    // Applies what startOpen's job found as open() would, and gives what it read. Throws what open()
    // or the reading threw.
    QCoro::Task<StartRead> finishStartOpen(std::shared_ptr<StartOpened> opened);
    // When what startOpen's job found is not wanted: the database it opened is closed again.
    QCoro::Task<void> discardStartOpen(std::shared_ptr<StartOpened> opened);
    QCoro::Task<void> close();
    // Gives back the pages a burst of work left in the database's cache (after a backlog).
    QCoro::Task<void> releaseCache();

    // --- messages, reading ---
    // Every conversation that can be read: a damaged page costs only the rows on it.
    QCoro::Task<QList<Conversation>> loadConversations();
    // The same with each conversation's newest message only (what the chat list shows); those with
    // more are marked not complete and get their page from loadPages.
    QCoro::Task<QList<Conversation>> loadConversationSummaries();
    QCoro::Task<QList<ConversationPage>> loadPages(QStringList contactIds);
    // The same, blocking the calling thread until the pages are read: for an operation that cannot
    // go on without them. Never called from the database's own thread.
    QList<ConversationPage> loadPagesNow(QStringList contactIds);
    QCoro::Task<QList<Message>> loadOlderMessages(QString contactId, qint64 beforeTs, QString beforeId);
    QCoro::Task<QList<Message>> loadAllMessages(QString contactId);
    // Own messages of the conversation still waiting to be sent (sending, with a wire id, not deleted)
    // in the order they were written: at most `limit` of those written after the row `afterRow` (0:
    // from the first), each with its row number, which the next call takes as `afterRow`.
    QCoro::Task<QList<QPair<qint64, Message>>> loadOwnSending(QString contactId, qint64 afterRow, int limit);
    QCoro::Task<QList<QPair<QString, Message>>> loadAllMediaMessages();
    QCoro::Task<QList<Message>> searchMessages(QString contactId, QString query);
    // Reads what a search of the conversation reads into the search cache, so that a search started
    // soon after (the search sheet was just opened) answers from memory. Never fails its caller.
    QCoro::Task<void> warmSearch(QString contactId);
    QCoro::Task<std::optional<DbRow>> messageByWire(QString contactId, QString wireId);
    // Notes the relay id a received message from `from` came under, on its row (by wire id), so
    // that a redelivery of it, which no longer opens, can be answered as the message was.
    QCoro::Task<void> noteRelayId(QString from, QString wireId, QString relayId);
    // The wire id of the received message from `from` noted under this relay id, among the newest
    // kRelayIdLookback rows; none when there is none.
    QCoro::Task<std::optional<QString>> wireOfRelayId(QString from, QString relayId);
    // Whether a message of the conversation with this wire id, own or received, is stored.
    QCoro::Task<bool> hasWire(QString contactId, QString wireId, bool mine);
    // Fingerprints of the wire ids of every stored message of the conversation: received ones first,
    // own ones second. Read from the index alone, so that repeats are told apart in memory.
    QCoro::Task<std::pair<WireFingerprints, WireFingerprints>> wireFingerprints(QString contactId);
    QCoro::Task<QStringList> mediaPathsFor(QString contactId);
    // How many stored messages, of any conversation, keep their media in the file at `path`.
    QCoro::Task<qint64> mediaPathRefs(QString path);
    QCoro::Task<QList<DbRow>> loadExpiredMessages(qint64 now);

    // --- messages, writing ---
    QCoro::Task<void> insertMessage(QString contactId, Message message);
    // The same for a caller that cannot go on without the row (an own message about to be sent):
    // answers why it was not written, none when it was.
    QCoro::Task<std::optional<QString>> tryInsertMessage(QString contactId, Message message);
    // A received message with its conversation's sort time and unread count, in one transaction: all
    // of it is stored or none of it. Answers why it was not written (reported to onWriteError as
    // well), none when it was; kNotOpenText when the store is closed.
    QCoro::Task<std::optional<QString>> insertIncoming(QString contactId, Message message, int unread);
    QCoro::Task<void> updateMessageStatus(QString contactId, QString id, MessageStatus status);
    // Raises the status of the conversation's own sent message with that wire id.
    QCoro::Task<void> upgradeStatusByWire(QString contactId, QString wireId, MessageStatus status);
    QCoro::Task<void> updateMessageText(QString contactId, QString id, QString text);
    QCoro::Task<void> setReaction(QString contactId, QString id, std::optional<QString> reaction);
    QCoro::Task<void> setReactionsBy(QString contactId, QString id, QMap<QString, QString> reactions);
    QCoro::Task<void> setReadBy(QString contactId, QString id, QSet<QString> readBy);
    QCoro::Task<void> markReadReceiptSent(QString contactId, QString id);
    QCoro::Task<void> updateMediaPath(QString contactId, QString id, std::optional<QString> path,
        std::optional<QString> blobId = std::nullopt, std::optional<QString> mediaKey = std::nullopt);
    QCoro::Task<void> burnMessage(QString contactId, QString id);
    QCoro::Task<void> deleteMessage(QString contactId, QString id);
    QCoro::Task<void> clearMessages(QString contactId);
    QCoro::Task<void> purgeExpiredMessages(qint64 now);

    // --- contacts, groups, sessions ---
    QCoro::Task<void> upsertContact(Contact contact, qint64 sortTs);
    QCoro::Task<void> renameContact(QString contactId, QString nickname);
    QCoro::Task<void> setUnread(QString contactId, int count);
    QCoro::Task<void> deleteContact(QString contactId);
    QCoro::Task<bool> isEmpty();
    QCoro::Task<QMap<QString, Group>> loadGroups();
    QCoro::Task<void> upsertGroup(Group group);
    // A session row: the current state (its shared form) with what this device keeps beside it, the
    // session it displaced (kept for messages still on their way on it) and the prekey ephemeral keys
    // of the starts taken from the peer (a JSON list).
    struct SessionRow {
        QString state;
        std::optional<QString> local;
        std::optional<QString> previous;
        std::optional<QString> prekeyEks;
    };
    // Writes the current session and leaves the rest of the row as it is. With a `fence`, the save is
    // refused (throws) unless failedMessageWrites() still equals it when the save runs: a session is
    // never stored past a message whose row was refused before it.
    QCoro::Task<void> saveSession(QString key, QString state, std::optional<QString> local = std::nullopt,
        std::optional<quint64> fence = std::nullopt);
    QCoro::Task<void> saveSessionRow(
        QString key, SessionRow row, std::optional<quint64> fence = std::nullopt);
    // Message rows (insertMessage, insertIncoming) the database refused since it was made.
    quint64 failedMessageWrites() const;
    // Once a message row is refused, every received row queued after it is refused as well, until
    // this is called: nothing that came later is stored before the refused message, which the relay
    // delivers again. Answers whether received rows are held back now.
    bool incomingRowsHeld() const;
    void acceptIncomingRowsAgain();
    QCoro::Task<std::optional<SessionRow>> loadSessionRow(QString key);
    // Makes every commit so far survive a power cut: the write-ahead log is synced and checkpointed
    // (commits in WAL mode with synchronous=NORMAL reach the disk only at a checkpoint). Throws when
    // the store is closed or the disk refuses, so that the caller does not take the data as safe.
    QCoro::Task<void> syncToDisk();
    QCoro::Task<std::optional<QString>> loadSession(QString key);
    QCoro::Task<void> deleteSession(QString key);
    // Every session whose key starts with `prefix` (compared as text, no patterns).
    QCoro::Task<void> deleteSessionsStartingWith(QString prefix);
    // Failures to open a relay message, kept across restarts: adds one and answers the count; only
    // the newest `kMaxDecryptFailures` relay ids are kept.
    static constexpr int kMaxDecryptFailures = 200;
    QCoro::Task<int> addDecryptFailure(QString relayId);
    QCoro::Task<void> forgetDecryptFailure(QString relayId);

    // --- call log and stories ---
    // `failure`: why the call failed on this device ("no microphone"), none otherwise.
    QCoro::Task<qint64> insertCallLog(QString peer, bool video, bool incoming, QString reason, bool connected,
        qint64 ts, qint64 duration, std::optional<QString> failure = std::nullopt);
    QCoro::Task<QList<DbRow>> loadCallLog();
    QCoro::Task<void> deleteCallLogEntry(qint64 id);
    QCoro::Task<void> clearCallLog();
    // Takes the fixed story columns from `row`; other keys of the map are ignored.
    QCoro::Task<void> insertStory(DbRow row);
    QCoro::Task<QList<DbRow>> loadStories();
    QCoro::Task<void> purgeExpiredStories(qint64 now);
    QCoro::Task<void> markStoryViewed(QString id);
    QCoro::Task<void> setStoryViewers(QString id, QString viewers);
    QCoro::Task<void> setStoryReactions(QString id, QString json);
    QCoro::Task<void> deleteStory(QString id);

    // --- whole store ---
    QCoro::Task<void> seedAll(QList<Conversation> conversations);
    QCoro::Task<void> restoreBackup(
        QList<Contact> contacts, QList<QPair<QString, QList<Message>>> messagesByContact);
    QCoro::Task<void> clearAll();

    // Row mappings, public for the backup code and tests.
    static Message _messageFromRow(const DbRow& row);
    static std::vector<QVariant> _contactRow(const Contact& contact, int unread, qint64 sortTs);
    // The LIKE pattern for a search query (already trimmed).
    static QString _searchPattern(const QString& query);

    // The database file's path, moving it in from the earlier folder when only that one has it;
    // the flag says whether it was moved.
    static std::pair<QString, bool> _resolveDesktopPath(const QString& dataDir, const QString& legacyDir);
    // Creation and upgrade handlers of the version handshake, and the healing of late columns
    // (answers one report per column added).
    static void _onCreate(SqlDatabase& db);
    static void _onUpgrade(SqlDatabase& db, int oldVersion);
    static QStringList _healSchema(SqlDatabase& db);

    // Blocks until queued database work is done (tests and shutdown).
    void waitForIdle() { m_executor.waitForIdle(); }

private:
    struct Core; // worker-thread state: the connection and its statement texts

    template <typename R, typename F> QCoro::Task<R> onDb(R closedResult, F fn);
    template <typename F> QCoro::Task<void> onDbVoid(F fn);

    void _reportSkip(const QString& operation);
    QList<ConversationPage> _takePages(LoadedPages loaded);
    void reportWriteError(const QString& operation, const QString& error);
    QCoro::Task<void> reportingWriteError(QString operation, QCoro::Task<std::optional<QString>> task);
    QCoro::Task<std::optional<QString>> reportedRefusal(
        QString operation, QCoro::Task<std::optional<QString>> task);
    QCoro::Task<std::optional<QString>> _answeringMoved(QCoro::Task<std::optional<QString>> write,
        QString contactId, Message message, std::shared_ptr<std::optional<QString>> movedTo);
    QCoro::Task<std::optional<QString>> _insertMessageJob(
        QString contactId, Message message, std::optional<QString> closedResult);

    QString m_dataDir;
    QString m_legacyDir;
    std::shared_ptr<Core> m_core;
    bool m_open = false;
    quint64 m_incomingFence = 0; // failedMessageWrites() when received rows were last accepted
    std::optional<QString> m_path;
    bool m_existed = false;
    bool m_wasReset = false;
    std::optional<QString> m_openError;
    std::optional<QString> m_rawKeyItemToKeep;
    bool m_migrated = false;
    bool m_skipReported = false;
    QStringList m_damaged;
    quint64 m_closeCount = 0;
    SerialExecutor m_executor; // last, so it drains before the rest goes away
};
