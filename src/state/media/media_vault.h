// Media messages (photos, stickers, voice notes, videos, files) and profile pictures: sending them,
// their sealed local copies, the background fetch of received ones, viewing and view-once burning,
// the media index, and the pictures that travel between contacts. Owns the own and the peers'
// picture paths, who has been sent the own one, and the strangers' pictures held back until the user
// answers them.
//
// The bytes never ride inside a message: they are sealed once under a fresh key, the sealed blob is
// both the local copy and the upload, and the message carries only a small descriptor with the key.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/account/settings_writer.h"
#include "state/async_gate.h"
#include "state/ordered.h"
#include "state/state_changes.h"
#include "state/vocabulary/conversation_list.h"
#include "state/vocabulary/notification_body.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Account;
class ConversationBook;
class Courier;
class MessageFlow;
class MessageStore;
class Outbox;
class QuorvelStorage;
class RelayLink;
class SecureStore;
class StateCore;
class TrustCenter;

class MediaVault {
public:
    using Text = std::optional<QString>;

    // The parts built before media, held for their lifetime.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        MessageStore& messageStore;
        QuorvelStorage& storage;
        StateChanges& changes;
        const TrustCenter& trust;
        ConversationBook& conversations;
        const Account& account;
        Outbox& outbox;
        // Why nothing can be sent into a conversation, and the one append for own sends.
        MessageFlow& flow;
        RelayLink& relay;
        // Seals a payload for every device of a peer's account (as texts go) and hands it to the
        // channel, into the outbox flight when one is named; true when the whole of it went out.
        Courier& courier;
    };

    // What media asks of the parts built after it (groups) and of the root.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
        // Seals `bytes` for every member but me; true when any member was reached.
        virtual QCoro::Task<bool> groupFanOut(
            QStringList members, QByteArray bytes, QString wake, QString flight)
            = 0;
        // The stored path of a picture as it is on this device now.
        virtual QString resolvePath(const QString& path) = 0;
    };

    // What a forward that did not happen answers (a too large item answers the size notice).
    static constexpr const char* kForwardNotMedia = "This message cannot be forwarded.";
    static constexpr const char* kForwardTargetRefused = "This chat cannot take it now.";
    static constexpr const char* kForwardUnreadable
        = "This media is not on this device and could not be downloaded.";
    static constexpr const char* kForwardNotSaved = "The copy could not be saved on this device.";

    // The largest attachment read whole into memory and sent (19.9375 MiB).
    static constexpr qint64 kMaxMediaBytes = 20'905'984;
    // The largest sealed blob accepted from the relay: the send limit plus the seal's nonce and tag.
    static constexpr qint64 kMaxBlobBytes = kMaxMediaBytes + 28;

    MediaVault(Parts parts, Upward& upward);
    MediaVault(const MediaVault&) = delete;
    MediaVault& operator=(const MediaVault&) = delete;

    // --- profile pictures, loading and forgetting ---
    const Text& myAvatarPath() const { return m_myAvatarPath; }
    const OrderedMap<QString>& peerAvatars() const { return m_peerAvatars; }
    const OrderedSet& avatarSentTo() const { return m_avatarSentTo; }
    Text peerAvatarPathFor(const Text& account) const;
    // The pictures and their keys, from the primed secure store.
    QCoro::Task<void> load();
    // Pictures that earlier versions kept in plain files are sealed (start-up), and so are those
    // still in the legacy media folder under `prefix` (its migration).
    QCoro::Task<void> sealPlaintextAvatars();
    QCoro::Task<void> sealAvatarsUnder(QString prefix);
    // Forgets the account's pictures in memory (identity deletion and replacement).
    void reset();

    // --- sending (the conversation is named by its contact id) ---
    QCoro::Task<void> sendImage(QString conversationId, QByteArray bytes, QString contentType, QString name,
        MediaKind kind = MediaKind::image, qint64 msgTtlSec = -1, bool viewOnce = false);
    QCoro::Task<void> sendSticker(QString conversationId, QByteArray bytes, QString name);
    QCoro::Task<void> sendVoice(QString conversationId, QString path);
    QCoro::Task<void> sendVideo(
        QString conversationId, QString path, qint64 msgTtlSec = -1, bool viewOnce = false);
    QCoro::Task<void> sendFile(QString conversationId, QByteArray bytes, QString contentType, QString name);
    // The same three, started in the background.
    void sendImageLater(const QString& conversationId, const QByteArray& bytes, const QString& contentType,
        const QString& name, MediaKind kind, qint64 msgTtlSec, bool viewOnce);
    void sendVideoLater(const QString& conversationId, const QString& path, qint64 msgTtlSec, bool viewOnce);
    void sendFileLater(const QString& conversationId, const QByteArray& bytes, const QString& contentType,
        const QString& name);
    // The size guard's notice for `size` bytes of `what` (a photo, a video, a file by its name).
    static StateNotice tooBigNotice(
        qint64 size, const MediaSubject& what, const QString& conversationId = {});
    // False, with the send notice left and notified, when `size` is over the limit; the notice is
    // about `conversationId` (none for a story).
    bool guardSize(qint64 size, const MediaSubject& what, const QString& conversationId = {});
    // The outbox's resend of a media message still in the sending state: uploaded from its sealed
    // local copy when it has no relay blob yet, then announced again. True when it went out.
    QCoro::Task<bool> resendFromCopy(
        QString conversationId, QString peer, Message message, QString flight = {});
    // Forwards a received or sent photo, sticker, voice note, video or file into another conversation
    // as my own new message: its bytes (from the sealed copy, or downloaded when there is none yet)
    // are sealed anew under a fresh key into a copy of its own, uploaded once and announced like any
    // send, so the relay cannot tie the two blobs together. Answers why nothing was forwarded, or none.
    QCoro::Task<ForwardRefusal> forward(QString conversationId, Message message);

    // --- receiving ---
    // Fills a received message's media fields from a descriptor (a kind it does not know is a photo,
    // a blob id that is not one plain path segment is dropped). False when a blob id was dropped.
    static bool describe(Message& message, const Json& descriptor, qint64 nowMs);
    // What a received media message's notification says: none for view-once.
    static NotificationBody notificationText(const Message& message);
    // A profile message: the peer's new picture, or its removal. A stranger's picture (see
    // ConversationBook::answeredAccount) is held back, in memory only, until the user answers it.
    QCoro::Task<void> takeInProfile(QString sender, Json profile);
    // The user answered these chats: their media not here is fetched, and so are the held pictures of
    // the accounts that are no strangers now.
    void releaseHeld(const QStringList& conversationIds);
    // The strangers whose picture is held back at most: the oldest hold goes first.
    static constexpr int kMaxHeldProfiles = 64;
    // Downloads the message's blob into its sealed copy (a few tries); the copy's path, or none. The
    // message is announced changed when the download starts and when it ends; a second fetch of a
    // message being downloaded waits for the first.
    QCoro::Task<Text> fetch(QString conversationId, QString messageId, Text key);
    // Whether the last download failed for want of disk space (until one goes through again).
    bool storageFull() const { return m_storageFull; }
    // The same, started in the background.
    void fetchLater(const QString& conversationId, const QString& messageId, const Text& key);
    // A received media message whose blob is not here and that no download runs for: a stranger's,
    // held back, or one whose downloads failed. It is fetched when the user asks.
    bool awaitsFetch(const Message& message) const;
    // Downloads and opens a relay blob under the received-size cap; throws on any failure.
    QCoro::Task<QPair<QByteArray, QByteArray>> downloadOpened(QString token, QString blobId, QString key);
    static MediaKind kindFrom(const Text& kind);
    // A kind's name in a descriptor: "image", "sticker", "video", "voice" or "file".
    static QString kindName(MediaKind kind);
    // A file name's extension in lower case with its dot, or empty when it has none that fits a path.
    static QString extensionOf(const Text& name);
    // A relay blob id as it may go into a URL path: one segment of base64url letters, bounded.
    static bool isBlobId(const QString& id);

    // --- viewing ---
    QCoro::Task<QList<QPair<Message, Contact>>> loadMediaIndex();
    QCoro::Task<std::optional<QByteArray>> mediaBytes(Message message);
    QCoro::Task<Text> ensureMediaLocal(QString conversationId, Message message);
    QCoro::Task<std::optional<QByteArray>> ensureMediaBytes(QString conversationId, Message message);
    QCoro::Task<Text> mediaTmpPlain(Message message);
    QCoro::Task<void> releaseTmp(Text path);
    // The same, started in the background.
    void releaseTmpLater(const Text& path);
    // A sealed file's plain bytes (none when it cannot be read or opened), and a plain copy of it in
    // the temporary folder under `name` (released with releaseTmp).
    QCoro::Task<std::optional<QByteArray>> readSealed(QString path, Text key);
    QCoro::Task<Text> tmpPlainCopy(QString path, Text key, QString name);
    // The folder plain temporary files go to (a recording, a capture), made when missing; none when
    // it cannot be made.
    Text tmpDir() const;
    void burnViewOnce(const QString& conversationId, const QString& messageId);
    // Deletes a message's sealed copy once no stored or loaded message refers to it any more, and
    // never a file outside the store's own folders.
    QCoro::Task<void> releaseFile(Text path);

    // --- the own picture ---
    QCoro::Task<void> setMyAvatar(QByteArray bytes);
    QCoro::Task<void> removeMyAvatar();
    // Sends the own picture to a peer that has not had it yet (in the background).
    void offerAvatarTo(const QString& peer);
    // After a join: the own picture to every contact that has not had it this run.
    void resyncProfile();
    // Seals a picture into the profile folder under a fresh key (kept with the avatar keys); its path.
    QCoro::Task<Text> sealProfileImage(QString name, QByteArray bytes);

private:
    void setStorageFull(bool full);
    // Copies, as an answer the account may change under after a wait.
    Text ownAccountId() const;
    Text ownHandle() const;
    // Whether media may go into the conversation now: the data is loaded, the conversation exists and
    // its contact is not blocked. A refusal before the data is loaded is logged.
    QCoro::Task<bool> mayGoTo(QString conversationId);
    // The steps every kind shares once its guard passed: seal, local copy, message, upload, announce.
    // True when the new message stands in the conversation.
    QCoro::Task<bool> sendLocal(QString conversationId, QByteArray bytes, MediaKind kind, QString contentType,
        QString name, qint64 ttl, bool viewOnce, QString sourceToDelete = {});
    // The same for a file on disk (size-guarded as `what`), sealed into its copy as it is read.
    QCoro::Task<void> sendFromFile(QString conversationId, QString source, MediaSubject what, MediaKind kind,
        QString contentType, QString name, qint64 ttl, bool viewOnce);
    // From the sealed copy on: message, upload (from the copy, or `blobWithoutCopy` when the store
    // had none), announce.
    QCoro::Task<bool> sendSealed(QString conversationId, QString wireId, Text path, QString keyB64,
        qint64 size, MediaKind kind, QString contentType, QString name, qint64 ttl, bool viewOnce,
        QString sourceToDelete, QByteArray blobWithoutCopy);
    QCoro::Task<void> announce(QString conversationId, QString messageId, QString wireId, Json descriptor);
    QCoro::Task<void> sendAvatarTo(QString peer);
    QCoro::Task<void> broadcastAvatar();
    QCoro::Task<void> deleteAvatarFile(Text path);
    QCoro::Task<void> persistAvatarKeys();
    QCoro::Task<void> sealAvatarFiles(std::function<bool(const QString& path)> plain);
    // Marks the peer's conversations changed in what they show of it.
    void postPeerChanged(const QString& peer);
    bool insideOwnFolders(const QString& path) const;
    // A whole file, or none when it is missing, unreadable or larger than `limit`.
    static std::optional<QByteArray> readBounded(const QString& path, qint64 limit);

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    QuorvelStorage& m_storage;
    StateChanges& m_changes;
    const TrustCenter& m_trust;
    ConversationBook& m_conversations;
    const Account& m_account;
    Outbox& m_outbox;
    MessageFlow& m_flow;
    RelayLink& m_relay;
    Courier& m_courier;
    SettingsWriter m_settings;
    Upward& m_upward;

    Text m_myAvatarPath;
    OrderedMap<QString> m_peerAvatars;
    OrderedSet m_avatarSentTo;
    bool m_storageFull = false;
    OrderedMap<Json> m_heldProfiles; // account -> {blobId, key}
    QSet<QString> m_fetching; // ids of the messages being downloaded
    AsyncGate m_fetchEnded; // pulsed whenever one of them ends
};
