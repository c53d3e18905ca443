// Media messages: the size rules, sending each kind, the outbox's resend, taking in received ones and
// their background fetch, viewing, view-once burning and the media index. The profile pictures are
// in media_vault_avatars.cpp.
#include "state/media/media_vault.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/message_flow.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"

#include "core/clock.h"
#include "crypto/media_crypto.h"
#include "crypto/private_file.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "data/serial_executor.h"
#include "diag/event_log.h"
#include "models/file_name.h"
#include "net/relay_api.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Tries within one call of fetch; a later call for the same message starts counting again.
constexpr int kFetchTries = 3;
// Room a download of unknown size must at least find on the disk; with less, a failed download is
// taken as one the disk refused.
constexpr qint64 kFetchMinimumRoom = 1024 * 1024;
constexpr int kMaxBlobIdLength = 128;

// Whether the disk of `folder` has less than `bytes` left for this user.
bool lacksRoom(const QString& folder, qint64 bytes)
{
    const QStorageInfo disk(folder);
    // A disk that cannot be examined answers false, so a failed download is put down to a full
    // disk only when the free space is really known.
    return disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() < bytes;
}

// The counterpart of kindFrom: a kind added to one has to be added to the other, or it goes out as
// "image" and is read back as an image.
QString kindText(MediaKind kind)
{
    switch (kind) {
    case MediaKind::sticker:
        return QStringLiteral("sticker");
    case MediaKind::video:
        return QStringLiteral("video");
    case MediaKind::voice:
        return QStringLiteral("voice");
    case MediaKind::file:
        return QStringLiteral("file");
    default:
        return QStringLiteral("image");
    }
}

// A missing key, a text and a number written with a fraction all read as absent, so 12.0 gives
// nothing while 12 gives 12.
std::optional<qint64> integerAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// Builds what describe reads on the receiving side, so the key names must match there. "vo" and
// "ttl" are written only when they apply: a view-once flag on a voice note or file is dropped, and
// a ttl of 0 leaves no timer in the message. The result holds the key that opens the blob and must
// stay out of the logs.
Json mediaDescriptor(MediaKind kind, bool viewOnce, qint64 ttl, const QString& blobId, const QString& key,
    const QString& contentType, const QString& name, qint64 size)
{
    Json descriptor = Json::object();
    descriptor["kind"] = kindText(kind);
    if (viewOnce && (kind == MediaKind::image || kind == MediaKind::video))
        descriptor["vo"] = true;
    if (ttl > 0)
        descriptor["ttl"] = ttl;
    descriptor["blobId"] = blobId;
    descriptor["key"] = key;
    descriptor["contentType"] = contentType;
    descriptor["name"] = name;
    descriptor["size"] = size;
    return descriptor;
}

} // namespace

MediaVault::MediaVault(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_messageStore(parts.messageStore)
    , m_storage(parts.storage)
    , m_changes(parts.changes)
    , m_trust(parts.trust)
    , m_conversations(parts.conversations)
    , m_account(parts.account)
    , m_outbox(parts.outbox)
    , m_flow(parts.flow)
    , m_relay(parts.relay)
    , m_courier(parts.courier)
    , m_settings(parts.core, parts.secureStore)
    , m_upward(upward)
{
}

MediaVault::Text MediaVault::ownAccountId() const
{
    return m_account.accountId();
}

MediaVault::Text MediaVault::ownHandle() const
{
    return m_account.handle();
}

// --- rules ---

std::optional<QByteArray> MediaVault::readBounded(const QString& path, qint64 limit)
{
    // Runs on a worker thread when sendFromFile uses it, so it must not touch members. A missing
    // file, a folder, a failed read and a file over the limit all give the same empty answer; a
    // file of exactly the limit is read.
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.size() > limit || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The size may have grown since it was checked: read at most one byte past the limit.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

StateNotice MediaVault::tooBigNotice(qint64 size, const MediaSubject& what, const QString& conversationId)
{
    // 26214400 bytes become 25.0. The "20MB" in the text below is written out, so it has to be
    // changed by hand together with kMaxMediaBytes.
    const double mib = double(size) / 1'048'576.0;
    StateNotice notice;
    notice.conversationId = conversationId;
    notice.text = what.english() + QStringLiteral(" is ") + QString::number(mib, 'f', 1)
        + QStringLiteral("MB \u2014 the limit is 20MB for now. Larger files are on the roadmap.");
    notice.kind = StateNotice::Kind::mediaTooBig;
    notice.subject = what;
    notice.bytes = size;
    return notice;
}

// A refusal has side effects: it leaves the conversation's send notice, logs and notifies, so
// callers simply return on false. A size equal to the limit passes. forward checks the size itself
// because it hands the notice back as its answer.
bool MediaVault::guardSize(qint64 size, const MediaSubject& what, const QString& conversationId)
{
    if (size <= kMaxMediaBytes)
        return true;
    m_outbox.setSendNotice(tooBigNotice(size, what, conversationId));
    m_core.log(QStringLiteral("error"), QStringLiteral("media_too_big"), Json{{"bytes", size}});
    m_upward.notify();
    return false;
}

// A missing or unknown kind is taken as an image, so a message of a kind this build does not know
// still gets a place in the conversation.
MediaKind MediaVault::kindFrom(const Text& kind)
{
    if (kind == QLatin1String("file"))
        return MediaKind::file;
    if (kind == QLatin1String("voice"))
        return MediaKind::voice;
    if (kind == QLatin1String("video"))
        return MediaKind::video;
    if (kind == QLatin1String("sticker"))
        return MediaKind::sticker;
    return MediaKind::image;
}

QString MediaVault::extensionOf(const Text& name)
{
    if (!name)
        return {};
    // "Report.PDF" gives ".pdf" and "a.tar.gz" gives ".gz". A name that starts with its only dot,
    // or ends with a dot, has no extension. The text goes into file names in the store, so one
    // longer than ten characters with its dot, or one with a slash as in "dir.d/file", is dropped.
    const qsizetype dot = name->lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name->size() - 1)
        return {};
    const QString ext = name->mid(dot);
    if (ext.size() > 10 || ext.contains(QLatin1Char('/')))
        return {};
    return ext.toLower();
}

bool MediaVault::isBlobId(const QString& id)
{
    // The id goes into a request and, in fetch, into the name of the sealed copy. describe,
    // forward, fetch and downloadOpened test it here before using it.
    return id.size() <= kMaxBlobIdLength && RelayApi::isUrlSafeId(id);
}

bool MediaVault::insideOwnFolders(const QString& path) const
{
    const std::optional<QString> root = m_storage.root();
    if (!root || path.isEmpty())
        return false;
    // Compared after resolving links and "..", so that no path leads out of the store.
    const QString rootReal = QFileInfo(*root).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    // The slash keeps a sibling folder out: with a root of /data/store, /data/store2/x does not
    // match. The root itself does not match either. A path that does not exist resolves to an
    // empty text and counts as outside.
    return !rootReal.isEmpty() && !real.isEmpty() && real.startsWith(rootReal + QLatin1Char('/'));
}

// --- sending ---

QCoro::Task<bool> MediaVault::mayGoTo(QString conversationId)
{
    if (const Text refusal = co_await m_flow.sendRefusal(conversationId)) {
        // Before the data is loaded the media would go nowhere: refused, and said so.
        m_core.log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return false;
    }
    // Looked up after the wait, as the conversation may have gone or moved in the meantime.
    const Conversation* conversation = m_conversations.conversationById(conversationId);
    co_return conversation && !m_trust.isBlocked(conversation->contact.accountId);
}

QCoro::Task<void> MediaVault::sendImage(QString conversationId, QByteArray bytes, QString contentType,
    QString name, MediaKind kind, qint64 msgTtlSec, bool viewOnce)
{
    const bool open = co_await mayGoTo(conversationId);
    if (!open)
        co_return;
    // Whatever kind the caller gave, this path sends an image or a sticker, and a sticker loses
    // the view-once flag. Both are settled before the size check so that nothing further down
    // meets another combination.
    if (kind != MediaKind::sticker)
        kind = MediaKind::image;
    if (kind == MediaKind::sticker)
        viewOnce = false;
    if (!guardSize(bytes.size(), {MediaSubject::photo}, conversationId))
        co_return;
    co_await sendLocal(conversationId, std::move(bytes), kind, contentType, name, msgTtlSec, viewOnce);
}

QCoro::Task<void> MediaVault::sendSticker(QString conversationId, QByteArray bytes, QString name)
{
    co_await sendImage(
        conversationId, std::move(bytes), QStringLiteral("image/webp"), name, MediaKind::sticker);
}

QCoro::Task<void> MediaVault::sendVoice(QString conversationId, QString path)
{
    const bool open = co_await mayGoTo(conversationId);
    if (!open)
        co_return;
    // The -1 asks sendSealed for the conversation's own disappearing timer. The file at path is
    // also passed on as the source to remove once it is sealed.
    co_await sendFromFile(conversationId, path, {MediaSubject::voiceNote}, MediaKind::voice,
        QStringLiteral("audio/mp4"), QStringLiteral("voice.m4a"), -1, false);
}

QCoro::Task<void> MediaVault::sendVideo(QString conversationId, QString path, qint64 msgTtlSec, bool viewOnce)
{
    const bool open = co_await mayGoTo(conversationId);
    if (!open)
        co_return;
    co_await sendFromFile(conversationId, path, {MediaSubject::video}, MediaKind::video,
        QStringLiteral("video/mp4"), QStringLiteral("video.mp4"), msgTtlSec, viewOnce);
}

QCoro::Task<void> MediaVault::sendFile(
    QString conversationId, QByteArray bytes, QString contentType, QString name)
{
    const bool open = co_await mayGoTo(conversationId);
    if (!open)
        co_return;
    if (!guardSize(bytes.size(), {MediaSubject::file, name}, conversationId))
        co_return;
    co_await sendLocal(conversationId, std::move(bytes), MediaKind::file, contentType, name, 0, false);
}

namespace {

// Where a sent item's sealed copy goes: "files" for files, "media" for every other kind.
std::pair<QString, QString> sentCopyPlace(MediaKind kind, const QString& wireId, const QString& name)
{
    // For the wire id w1 a voice note goes to media/local_w1.m4a.enc, an image to
    // media/local_w1.enc and a file named Report.PDF to files/local_w1.pdf.enc. Naming copies by
    // wire id keeps two sends of the same file apart.
    QString folder = QStringLiteral("media");
    QString fileName = QStringLiteral("local_") + wireId;
    if (kind == MediaKind::voice)
        fileName += QStringLiteral(".m4a");
    else if (kind == MediaKind::video)
        fileName += QStringLiteral(".mp4");
    else if (kind == MediaKind::file) {
        folder = QStringLiteral("files");
        fileName += MediaVault::extensionOf(name);
    }
    return {folder, fileName + QStringLiteral(".enc")};
}

// What the sealing worker in sendFromFile hands back. When the source outgrew the limit the key
// stays empty and plainBytes is one past the limit, which makes the guardSize call after it refuse
// the send.
struct SealedCopy {
    QString keyB64;
    qint64 plainBytes = 0;
};

} // namespace

// Seals bytes held in memory and passes them on to sendSealed. False means the conversation was
// gone. True means the message was placed in it, not that it has been uploaded or delivered.
// Errors from sealing or from writing the copy reach the caller, and forward turns them into its
// own refusal.
QCoro::Task<bool> MediaVault::sendLocal(QString conversationId, QByteArray bytes, MediaKind kind,
    QString contentType, QString name, qint64 ttl, bool viewOnce, QString sourceToDelete)
{
    const QString wireId = m_outbox.newWireId();
    // Taken before the bytes are moved into the worker below, after which their size is lost.
    const qint64 size = bytes.size();
    auto sealing = offThread([plain = std::move(bytes)] { return MediaCrypto::seal(plain); });
    SealedMedia sealed = co_await std::move(sealing);
    const auto [folder, fileName] = sentCopyPlace(kind, wireId, name);
    // A failing write ends the send with its error: nothing has been added to the conversation.
    const Text path = co_await m_storage.writeSealedBlob(folder, fileName, sealed.blob);
    // With a copy on disk the upload reads it from there; only without one is the blob kept here.
    if (path)
        sealed.blob = QByteArray();
    co_return co_await sendSealed(conversationId, wireId, path, sealed.keyB64, size, kind, contentType, name,
        ttl, viewOnce, sourceToDelete, std::move(sealed.blob));
}

QCoro::Task<void> MediaVault::sendFromFile(QString conversationId, QString source, MediaSubject what,
    MediaKind kind, QString contentType, QString name, qint64 ttl, bool viewOnce)
{
    // A source that is missing or is not a plain file ends the send without a notice.
    const QFileInfo info(source);
    if (!info.exists() || !info.isFile())
        co_return;
    if (!guardSize(info.size(), what, conversationId))
        co_return;
    const QString wireId = m_outbox.newWireId();
    const auto [folder, fileName] = sentCopyPlace(kind, wireId, name);
    const Text dir = m_storage.dirFor(folder);
    if (!dir) {
        // No store to seal into: the file is read whole and sent from memory.
        auto reading = offThread([source] { return readBounded(source, kMaxMediaBytes); });
        std::optional<QByteArray> bytes = co_await std::move(reading);
        if (bytes)
            co_await sendLocal(
                conversationId, std::move(*bytes), kind, contentType, name, ttl, viewOnce, source);
        co_return;
    }
    // Sealed from the file into the sealed copy piece by piece: the video is never held whole.
    const QString path = *dir + QLatin1Char('/') + QuorvelStorage::_safeName(fileName);
    m_storage.evict(path);
    // The worker gets its own copies of the two paths and uses no members. An empty result means
    // the source could not be opened, and only the length error is turned into a result: other
    // failures come out of the co_await.
    auto sealing = offThread([source, path]() -> std::optional<SealedCopy> {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly))
            return std::nullopt;
        SealedCopy copy;
        try {
            copy.keyB64 = MediaCrypto::sealToFile(in, path, kMaxMediaBytes, &copy.plainBytes);
        } catch (const std::length_error&) {
            copy.plainBytes = kMaxMediaBytes + 1; // grew past the limit since it was checked
        }
        return copy;
    });
    // A failing write ends the send with its error: nothing has been added to the conversation.
    const std::optional<SealedCopy> sealed = co_await std::move(sealing);
    // The second size check uses the bytes actually sealed, which differ from the first figure
    // when the file changed in between. That count is also the size shown in the message and
    // announced to the receiver.
    if (!sealed || !guardSize(sealed->plainBytes, what, conversationId))
        co_return;
    m_storage.evict(path);
    co_await sendSealed(conversationId, wireId, path, sealed->keyB64, sealed->plainBytes, kind, contentType,
        name, ttl, viewOnce, source, QByteArray());
}

// The common tail of sendLocal and sendFromFile: settle the timer, remove the source, store the
// message as sending, upload the sealed bytes, announce them. Once the message is stored, the
// early exits and a failed upload still answer true and leave it as it is. Either path names the
// sealed copy or blobWithoutCopy holds the sealed bytes.
QCoro::Task<bool> MediaVault::sendSealed(QString conversationId, QString wireId, Text path, QString keyB64,
    qint64 size, MediaKind kind, QString contentType, QString name, qint64 ttl, bool viewOnce,
    QString sourceToDelete, QByteArray blobWithoutCopy)
{
    // A negative ttl stands for "use the conversation's setting", while 0 is an explicit "no
    // timer" and is kept.
    if (ttl < 0)
        ttl = m_conversations.disappearForId(conversationId);
    if (kind == MediaKind::file)
        ttl = 0; // files never disappear

    // The recorder's output or a copy made for sending goes; a file of the user's own stays.
    if (!sourceToDelete.isEmpty() && insideOwnFolders(sourceToDelete)) {
        auto removing = offThread([sourceToDelete] { QFile::remove(sourceToDelete); });
        co_await std::move(removing);
    }

    // Looked up only after the removal above, since a pointer held over a co_await may no longer
    // be good. Nothing has been stored yet, so leaving here leaves no message behind.
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation)
        co_return false;
    Message message(
        m_outbox.newLocalId("m"), QString(), true, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.viewOnce = viewOnce;
    message.mediaKind = kind;
    message.expiresAt = payload::expiryMs(m_core.nowMs(), ttl);
    message.contentType = contentType;
    message.mediaName = name;
    message.mediaSize = size;
    message.mediaPath = path;
    message.mediaKey = keyB64;
    // These values are copied out now because the next wait may change the list that the
    // conversation pointer leads into.
    const QString messageId = message.id;
    const bool localOnly = !conversation->hasAccount() && !conversation->group;
    const bool isGroup = conversation->group.has_value();
    const Text peer = conversation->contact.accountId;
    co_await m_flow.appendOwnStored(conversationId, message);

    // There is neither an account nor a group to send to, so the message counts as sent at once.
    // The copy in memory and the stored row are changed separately and must agree.
    if (localOnly) {
        if (Message* live = m_conversations.messageById(conversationId, messageId))
            live->status = MessageStatus::sent;
        co_await m_messageStore.updateMessageStatus(conversationId, messageId, MessageStatus::sent);
        m_changes.updated(conversationId, messageId);
        m_upward.notify();
        co_return true;
    }
    if (isGroup) {
        // Looked up again: the list may have moved while the message was stored.
        conversation = m_conversations.conversationById(conversationId);
        // Without an own account id, as a non-member or in an ended group, nothing is uploaded;
        // the message has already been stored and stays in the conversation.
        const Text me = ownAccountId();
        if (!conversation || !conversation->group || !me || !conversation->group->isMember(*me)
            || conversation->group->ended)
            co_return true;
    }
    if (!m_relay.hasChannel()) {
        m_outbox.requestFlush(); // sent after the next join, or failed when none will come
        co_return true;
    }
    const Text token = co_await m_secureStore.readToken();
    if (!token)
        co_return true;
    try {
        // The sealed copy is the upload, read from disk as the connection takes it.
        QString blobId;
        if (path)
            blobId = co_await RelayApi(m_relay.url()).uploadBlobFile(*token, contentType, *path);
        else
            blobId = co_await RelayApi(m_relay.url())
                         .uploadBlob(*token, contentType, std::move(blobWithoutCopy));
        // The blob id is kept before the announcement goes out. If announcing fails,
        // resendFromCopy finds the id and sends the descriptor again without a second upload.
        if (Message* live = m_conversations.messageById(conversationId, messageId))
            live->blobId = blobId;
        co_await m_messageStore.updateMediaPath(conversationId, messageId, path, blobId);
        const Json descriptor = mediaDescriptor(kind, viewOnce, ttl, blobId, keyB64, contentType, name, size);
        co_await announce(conversationId, messageId, wireId, descriptor);
        Json data{{"to", peer ? shortId(*peer) : QStringLiteral("group")}, {"bytes", size}};
        if (kind == MediaKind::file)
            data["kind"] = "file";
        m_core.log(QStringLiteral("media"), QStringLiteral("upload_ok"), data);
    } catch (const std::exception& error) {
        // Voice notes and videos fail quietly; the outbox tries again from the sealed copy.
        if (kind != MediaKind::voice && kind != MediaKind::video)
            m_core.log(QStringLiteral("error"), QStringLiteral("upload_fail"),
                Json{{"to", peer ? shortId(*peer) : QStringLiteral("group")}, {"err", errorText(error)}});
    }
    co_return true;
}

// Tells the receivers about a blob that is already uploaded. A group gets one payload fanned out
// to its members and then a copy for the own devices; a single contact gets a payload sealed
// through the courier. Both branches open a flight before sending and close it with the outcome,
// so beginFlight and endFlight have to stay paired.
QCoro::Task<void> MediaVault::announce(
    QString conversationId, QString messageId, QString wireId, Json descriptor)
{
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (conversation && conversation->group) {
        // A copy, because the members and the epoch are needed across the waits below and the
        // conversation may change during them.
        const Group group = *conversation->group;
        payload::MediaMessage outgoing;
        outgoing.mid = wireId;
        if (const Text handle = ownHandle(); handle && !handle->isEmpty())
            outgoing.handle = handle;
        outgoing.media = descriptor;
        outgoing.grp = payload::GroupAddress{group.gid, group.epoch};
        Json copy = Json::object();
        copy["grp"] = PayloadCodec::groupAddress(*outgoing.grp);
        copy["mid"] = wireId;
        copy["media"] = descriptor;
        const QString flight = m_outbox.beginFlight(conversationId, messageId);
        bool reached = co_await m_upward.groupFanOut(group.members,
            PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("msg"), flight);
        // My other devices' copy rides in the same flight: it is sent once they have it too.
        if (reached)
            reached = co_await m_outbox.copyInFlight(QString(), copy, flight);
        m_outbox.endFlight(flight, reached);
        co_return;
    }
    // The conversation may have gone, or have no account to send to; no flight has been opened
    // yet, so there is nothing to close.
    if (!conversation || !conversation->hasAccount())
        co_return;
    const QString peer = *conversation->contact.accountId;
    payload::MediaMessage outgoing;
    outgoing.mid = wireId;
    if (const Text handle = ownHandle(); handle && !handle->isEmpty())
        outgoing.handle = handle;
    outgoing.media = descriptor;
    const QString flight = m_outbox.beginFlight(conversationId, messageId);
    // Sealed for each device of the peer: a copy on the account session opens only on the device
    // that holds that session.
    QCoro::Task<bool> sealing = m_courier.sealFanOut(
        peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("msg"), flight);
    m_outbox.endFlight(flight, co_await std::move(sealing));
    // Runs whether or not the flight succeeded, as its outcome is not looked at here.
    offerAvatarTo(peer);
}

// Sends a stored message again to one peer, within a flight the caller has opened and has to
// close. False means something needed was missing or the sealing reported failure. Unlike
// sendSealed it lets errors from the upload and the sealing through to the caller.
QCoro::Task<bool> MediaVault::resendFromCopy(
    QString conversationId, QString peer, Message message, QString flight)
{
    if (!message.mediaPath || !message.mediaKey || !message.wireId || !m_relay.hasChannel())
        co_return false;
    const Text token = co_await m_secureStore.readToken();
    if (!token)
        co_return false;
    const QString contentType = message.contentType.value_or(QStringLiteral("application/octet-stream"));
    Text blobId = message.blobId;
    if (!blobId) {
        // Uploaded from the sealed local copy as it is: the key in the message still opens it.
        const QFileInfo copy(*message.mediaPath);
        // The copy on disk is ciphertext, so it is measured against the blob limit and not against
        // kMaxMediaBytes, which counts plaintext.
        if (!copy.isFile() || copy.size() > kMaxBlobBytes)
            co_return false;
        blobId = co_await RelayApi(m_relay.url()).uploadBlobFile(*token, contentType, *message.mediaPath);
        // Stored at once, so that when the sealing below fails, the next attempt skips the upload.
        if (Message* live = m_conversations.messageById(conversationId, message.id))
            live->blobId = blobId;
        co_await m_messageStore.updateMediaPath(conversationId, message.id, message.mediaPath, blobId);
    }
    // As with texts, the timer is not sent again: the receiver's copy would outlive the sender's.
    payload::MediaMessage outgoing;
    outgoing.mid = *message.wireId;
    if (const Text handle = ownHandle(); handle && !handle->isEmpty())
        outgoing.handle = handle;
    outgoing.media = mediaDescriptor(message.mediaKind, message.viewOnce, 0, *blobId, *message.mediaKey,
        contentType, message.mediaName.value_or(QString()), message.mediaSize.value_or(0));
    QCoro::Task<bool> sealing = m_courier.sealFanOut(
        peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("msg"), flight);
    co_return co_await std::move(sealing);
}

// --- forwarding ---

namespace {

// The type and name a forwarded copy carries when the message had none, and what the size notice
// calls it.
struct ForwardShape {
    QString contentType;
    QString name;
    MediaSubject what;
};

ForwardShape forwardShape(const Message& message)
{
    switch (message.mediaKind) {
    // Voice notes and videos take a fixed type and name even if the message carries its own. Files
    // and the remaining kinds keep theirs and fall back to a default.
    case MediaKind::voice:
        return {QStringLiteral("audio/mp4"), QStringLiteral("voice.m4a"), {MediaSubject::voiceNote}};
    case MediaKind::video:
        return {QStringLiteral("video/mp4"), QStringLiteral("video.mp4"), {MediaSubject::video}};
    case MediaKind::file: {
        const QString name = message.mediaName.value_or(QStringLiteral("file"));
        return {message.contentType.value_or(QStringLiteral("application/octet-stream")), name,
            {MediaSubject::file, name}};
    }
    default:
        return {message.contentType.value_or(QStringLiteral("image/jpeg")),
            message.mediaName.value_or(QStringLiteral("photo.jpg")), {MediaSubject::photo}};
    }
}

} // namespace

QString MediaVault::kindName(MediaKind kind)
{
    return kindText(kind);
}

// Copies a message's media into another conversation. An empty answer is success; otherwise it is
// the notice to show. The checks run from cheap to costly: the kind, the target, then the bytes,
// so a refused target causes no download.
QCoro::Task<ForwardRefusal> MediaVault::forward(QString conversationId, Message message)
{
    // Both helpers below capture by reference. That holds across the waits because parameters and
    // locals live in the coroutine's frame until it ends.
    const auto refusal
        = [&](const char* text) { return StateNotice(conversationId, QString::fromLatin1(text)); };
    const MediaKind kind = message.mediaKind;
    if (kind != MediaKind::image && kind != MediaKind::sticker && kind != MediaKind::voice
        && kind != MediaKind::video && kind != MediaKind::file)
        co_return refusal(kForwardNotMedia);
    // A view-once item is shown once, to its receiver: it never travels on.
    if (message.viewOnce || message.deleted)
        co_return refusal(kForwardNotMedia);
    const QString kindName = kindText(kind);
    // Logs the reason and passes the answer through. The two refusals above it, for a wrong kind
    // and for view-once or deleted messages, are not logged.
    const auto failed = [&](const QString& why, StateNotice answer) -> ForwardRefusal {
        m_core.log(QStringLiteral("error"), QStringLiteral("forward_fail"), Json{{"err", why}});
        return answer;
    };
    if (!(co_await mayGoTo(conversationId)))
        co_return failed(QStringLiteral("target refused"), refusal(kForwardTargetRefused));

    // The bytes: from the sealed copy, else (not fetched yet) straight from the relay.
    std::optional<QByteArray> bytes;
    if (message.mediaPath)
        bytes = co_await m_storage.readSealed(*message.mediaPath, message.mediaKey);
    // Also reached when there is a sealed copy that could not be read. What is downloaded serves
    // this forward alone: the source message gets no path from it.
    if (!bytes && message.blobId && message.mediaKey && isBlobId(*message.blobId)) {
        if (const Text token = co_await m_secureStore.readToken()) {
            try {
                bytes = (co_await downloadOpened(*token, *message.blobId, *message.mediaKey)).second;
            } catch (const std::exception& error) {
                m_core.log(
                    QStringLiteral("error"), QStringLiteral("forward_fail"), Json{{"err", errorText(error)}});
            }
        }
    }
    if (!bytes)
        co_return failed(QStringLiteral("media not readable"), refusal(kForwardUnreadable));

    const ForwardShape shape = forwardShape(message);
    // Said in the answer, not left as the conversation's send notice: the forward sheet words it.
    if (bytes->size() > kMaxMediaBytes)
        co_return failed(
            QStringLiteral("media too big"), tooBigNotice(bytes->size(), shape.what, conversationId));
    bool placed = false;
    try {
        // The target's own timer applies, as for a text forwarded; never view-once.
        placed = co_await sendLocal(
            conversationId, std::move(*bytes), kind, shape.contentType, shape.name, -1, false);
    } catch (const std::exception& error) {
        co_return failed(errorText(error), refusal(kForwardNotSaved));
    }
    // A failed upload does not end up here, since sendLocal answers true once the message is
    // placed; only a conversation that went away in the meantime does.
    if (!placed)
        co_return failed(QStringLiteral("target gone"), refusal(kForwardTargetRefused));
    m_core.log(QStringLiteral("msg"), QStringLiteral("forward"), Json{{"kind", kindName}});
    co_return std::nullopt;
}

// --- receiving ---

bool MediaVault::describe(Message& message, const Json& descriptor, qint64 nowMs)
{
    // Fills the message from a descriptor a peer sent, so each field may be missing or of the
    // wrong type. False is returned for one case, a blob id that was sent but not accepted; a
    // descriptor without a blob id still answers true.
    message.mediaKind = kindFrom(textAt(descriptor, "kind"));
    // Only a JSON true counts: the number 1 or the text "true" leaves the message an ordinary one.
    message.viewOnce = descriptor.is_object() && descriptor.value("vo", Json(false)) == Json(true);
    // A blob id that is not one plain path segment never reaches a request: the message keeps no blob.
    const Text blobId = textAt(descriptor, "blobId");
    message.blobId = blobId && isBlobId(*blobId) ? blobId : std::nullopt;
    message.mediaKey = textAt(descriptor, "key");
    message.contentType = textAt(descriptor, "contentType");
    // The sender's name is only a name: never a path, never hidden characters, never unbounded.
    const Text sentName = textAt(descriptor, "name");
    message.mediaName = sentName ? filename::received(*sentName) : std::nullopt;
    message.mediaSize = integerAt(descriptor, "size");
    // The timer counts from the time the caller passes in, not from when the media is fetched or
    // opened.
    message.expiresAt = payload::expiryMs(nowMs, PayloadCodec::descriptorTtl(descriptor));
    return !blobId || message.blobId;
}

NotificationBody MediaVault::notificationText(const Message& message)
{
    using Body = NotificationBody;
    // The empty body keeps the notification from giving away what kind of view-once item arrived,
    // so this test must come before the kinds.
    if (message.viewOnce)
        return {};
    switch (message.mediaKind) {
    case MediaKind::sticker:
        return Body::word("notif_sticker", "Sticker");
    case MediaKind::image:
        // There is no separate kind for a GIF; only the content type tells it from a photo.
        return message.contentType == QStringLiteral("image/gif") ? Body::word("notif_gif", "GIF")
                                                                  : Body::word("notif_photo", "Photo");
    case MediaKind::voice:
        return Body::word("notif_voice", "Voice message");
    case MediaKind::video:
        return Body::word("notif_video", "Video");
    case MediaKind::file:
        // The sender's file name is shown as it was written.
        return message.mediaName ? Body(*message.mediaName) : Body::word("notif_file", "File");
    default:
        return Body::word("notif_media", "Media");
    }
}

void MediaVault::fetchLater(const QString& conversationId, const QString& messageId, const Text& key)
{
    // The lambda captures nothing on purpose of lifetime: captures live in the lambda object,
    // which is gone after this statement, while parameters are copied into the coroutine's frame
    // and last as long as it runs.
    m_core.spawn([](MediaVault* self, QString c, QString m, Text k) -> QCoro::Task<void> {
        co_await self->fetch(c, m, k);
    }(this, conversationId, messageId, key));
}

namespace {

// Downloads a blob straight into its sealed copy at `path`: decoded into a private file beside it as
// it arrives (refused as soon as it passes the cap, the announced size when there is one), opened
// piece by piece to check its tag and length, and only then put in place. Answers the plaintext
// length; throws on any failure, leaving no file behind.
QCoro::Task<qint64> downloadSealedCopy(QString relayUrl, QString token, QString blobId, QString key,
    std::optional<qint64> announced, QString path)
{
    // The announced size counts plaintext, so the sealed bytes may be larger by the overhead. An
    // announced 1000 allows 1000 + kOverhead bytes before the download is refused.
    const qint64 cap = announced ? *announced + MediaCrypto::kOverhead : MediaVault::kMaxBlobBytes;
    // Shared with the worker below, which works on the same file from another thread.
    auto file = std::make_shared<PrivateFile>(path);
    co_await RelayApi(relayUrl).downloadBlobTo(token, blobId, &file->file(), cap);
    auto checking = offThread([file, key, announced] {
        // The check reads through a second handle opened by name, which would miss bytes still
        // sitting in the first handle's buffer.
        if (!file->file().flush())
            throw std::runtime_error("cannot write the downloaded blob");
        QFile sealed(file->temporaryPath());
        if (!sealed.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the downloaded blob");
        // With no output device the whole blob is checked and its plaintext length counted without
        // plaintext being written anywhere.
        const qint64 plainBytes = MediaCrypto::openStream(sealed, nullptr, key);
        if (announced && *announced != plainBytes)
            throw std::runtime_error("size differs from the announced size");
        // The last step on purpose: a throw before it leaves nothing new at path, so a file found
        // there has passed both checks.
        file->commit();
        return plainBytes;
    });
    co_return co_await std::move(checking);
}

} // namespace

// Answers the sealed bytes first and the plaintext second, both held whole in memory. It stores
// nothing, which suits a one-off use such as forward; fetch takes the streaming way through
// downloadSealedCopy.
QCoro::Task<QPair<QByteArray, QByteArray>> MediaVault::downloadOpened(
    QString token, QString blobId, QString key)
{
    if (!isBlobId(blobId))
        throw std::invalid_argument("bad blob id");
    const RelayBlob blob = co_await RelayApi(m_relay.url()).downloadBlob(token, blobId, kMaxBlobBytes);
    // Checks the bytes that really arrived, in addition to the cap given with the request.
    if (blob.bytes.size() > kMaxBlobBytes)
        throw std::runtime_error("blob too large");
    auto opening = offThread([sealed = blob.bytes, key] { return MediaCrypto::open(sealed, key); });
    QByteArray plain = co_await std::move(opening);
    co_return QPair<QByteArray, QByteArray>(blob.bytes, plain);
}

QCoro::Task<MediaVault::Text> MediaVault::fetch(QString conversationId, QString messageId, Text key)
{
    // A second caller for the same message waits for the first and then usually finds its file. It
    // has to be a loop: a pulse wakes waiters when some fetch ends, which may be another
    // message's, and another waiter may have started this one again.
    while (m_fetching.contains(messageId) && !m_core.closing())
        co_await m_fetchEnded.wait();
    const Message* found = m_conversations.messageById(conversationId, messageId);
    if (!found)
        co_return std::nullopt;
    // A path whose file has disappeared is not enough; the code goes on and downloads the blob
    // again.
    if (found->mediaPath && QFileInfo::exists(*found->mediaPath))
        co_return QString(*found->mediaPath);
    // The fields are copied because found may no longer be good after the first wait. A key given
    // by the caller goes before the one in the message.
    const Text blobId = found->blobId;
    const MediaKind kind = found->mediaKind;
    const Text mediaName = found->mediaName;
    const std::optional<qint64> announced = found->mediaSize;
    if (!key)
        key = found->mediaKey;
    if (!blobId || !key || !isBlobId(*blobId))
        co_return std::nullopt;
    // An announced size over the send limit is refused before anything is downloaded.
    if (announced && (*announced < 0 || *announced > kMaxMediaBytes))
        co_return std::nullopt;
    if (m_core.closing())
        co_return std::nullopt;
    // Shown as downloading until it ends, however it ends.
    m_fetching.insert(messageId);
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
    // Undoes the mark on each way out, errors included. The interface is told only while the same
    // store is open and nothing is closing, but the pulse goes out regardless, since waiting
    // callers would otherwise sleep on. The id is removed before the pulse so that they see it
    // gone.
    struct Running {
        MediaVault& vault;
        QString conversationId;
        QString messageId;
        quint64 generation;
        ~Running()
        {
            vault.m_fetching.remove(messageId);
            if (generation == vault.m_core.storeGeneration() && !vault.m_core.closing()) {
                vault.m_changes.updated(conversationId, messageId);
                vault.m_upward.notify();
            }
            vault.m_fetchEnded.pulse();
        }
    } const running{*this, conversationId, messageId, m_core.storeGeneration()};
    const Text token = co_await m_secureStore.readToken();
    if (!token)
        co_return std::nullopt;
    // Compared again after the download: a different number means the store was changed meanwhile,
    // and the result must not be written into the new one.
    const quint64 generation = m_core.storeGeneration();
    // A write that fails part way (the disk filled up) names no reason: the room left on the disk
    // after the partial copy is gone tells it.
    const qint64 room = announced ? *announced + MediaCrypto::kOverhead : kFetchMinimumRoom;
    // Stays empty when no folder was available, in which case the failure is not put down to a
    // full disk.
    Text folderUsed;
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        // The reason is carried out of the catch block because C++ forbids co_await inside a
        // handler, and the pause before the next try needs one.
        std::optional<QString> failure;
        try {
            QString ext;
            // A voice note of blob abc is kept as media/abc.m4a.enc and a file keeps the extension
            // of its name. The other kinds, video among them, get just abc.enc.
            if (kind == MediaKind::voice)
                ext = QStringLiteral(".m4a");
            else if (kind == MediaKind::file)
                ext = extensionOf(mediaName);
            const QString folder
                = kind == MediaKind::file ? QStringLiteral("files") : QStringLiteral("media");
            const Text dir = m_storage.dirFor(folder);
            if (!dir)
                throw std::runtime_error("storage unavailable");
            folderUsed = dir;
            const Text path
                = *dir + QLatin1Char('/') + QuorvelStorage::_safeName(*blobId + ext + QStringLiteral(".enc"));
            m_storage.evict(*path);
            const qint64 plainBytes
                = co_await downloadSealedCopy(m_relay.url(), *token, *blobId, *key, announced, *path);
            m_storage.evict(*path);
            if (generation != m_core.storeGeneration())
                co_return std::nullopt;
            // Looked up afresh, as the message may have been removed during the download. A key it
            // already has is kept, even when the caller passed one.
            Message* live = m_conversations.messageById(conversationId, messageId);
            if (live) {
                live->mediaPath = path;
                if (!live->mediaKey)
                    live->mediaKey = key;
            }
            co_await m_messageStore.updateMediaPath(conversationId, messageId, path, std::nullopt, key);
            m_changes.updated(conversationId, messageId);
            m_upward.notify();
            m_core.log(QStringLiteral("media"), QStringLiteral("download_ok"),
                Json{{"bytes", plainBytes}, {"try", attempt}});
            setStorageFull(false);
            co_return path;
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        // Asked after the failure, with the room needed for the whole blob. For an announced size
        // that is the size plus the overhead, for an unknown one the fixed minimum.
        if (folderUsed && lacksRoom(*folderUsed, room)) {
            // Trying again at once would not find more room.
            m_core.eventLog().log(QStringLiteral("error"), QStringLiteral("download_fail"),
                Json{{"try", attempt}, {"err", "disk full"}});
            setStorageFull(true);
            break;
        }
        m_core.eventLog().log(QStringLiteral("error"), QStringLiteral("download_fail"),
            Json{{"try", attempt}, {"err", *failure}});
        // Pauses 1000 after the first failure and 2000 after the second, with none after the last.
        // Closing is tested again below because it may begin during the pause.
        if (attempt + 1 < kFetchTries && !m_core.closing())
            co_await sleepFor(attempt == 0 ? 1000 : 2000, &m_core.clock());
        if (m_core.closing())
            break;
    }
    co_return std::nullopt;
}

void MediaVault::setStorageFull(bool full)
{
    // Called after each successful download too, so an unchanged state must return here or every
    // fetch would notify. Only the change to full is logged.
    if (m_storageFull == full)
        return;
    m_storageFull = full;
    if (full)
        m_core.log(QStringLiteral("error"), QStringLiteral("storage_full"), Json{{"what", "media"}});
    m_upward.notify();
}

bool MediaVault::awaitsFetch(const Message& message) const
{
    // The same bounds as in fetch, so a message that fetch would refuse for its size is not
    // reported as waiting. An unknown size fits. Unlike fetch, a recorded path is enough here,
    // whether or not its file still exists.
    const bool fits = !message.mediaSize || (*message.mediaSize >= 0 && *message.mediaSize <= kMaxMediaBytes);
    return !message.mine && !message.deleted && !message.mediaPath && message.blobId && message.mediaKey
        && fits && !m_fetching.contains(message.id);
}

// --- viewing ---

QCoro::Task<std::optional<QByteArray>> MediaVault::mediaBytes(Message message)
{
    // Reads what is already on disk and downloads nothing; ensureMediaBytes is the one that
    // fetches first.
    if (!message.mediaPath)
        co_return std::nullopt;
    co_return co_await m_storage.readSealed(*message.mediaPath, message.mediaKey);
}

QCoro::Task<MediaVault::Text> MediaVault::ensureMediaLocal(QString conversationId, Message message)
{
    co_return co_await fetch(conversationId, message.id, message.mediaKey);
}

QCoro::Task<std::optional<QByteArray>> MediaVault::ensureMediaBytes(QString conversationId, Message message)
{
    const Text path = co_await ensureMediaLocal(conversationId, message);
    if (!path)
        co_return std::nullopt;
    Text key = message.mediaKey;
    // The message passed in is a copy from before the fetch, which may since have put a key into
    // the live one. The copy's key remains the fallback when the live message is gone.
    if (const Message* live = m_conversations.messageById(conversationId, message.id); live && live->mediaKey)
        key = live->mediaKey;
    co_return co_await m_storage.readSealed(*path, key);
}

// Puts a decrypted copy in the temporary folder under a readable name. The caller has to hand the
// path back through releaseTmp or releaseTmpLater, or the plaintext stays on disk.
QCoro::Task<MediaVault::Text> MediaVault::mediaTmpPlain(Message message)
{
    if (!message.mediaPath)
        co_return std::nullopt;
    QString name = message.mediaName.value_or(QString());
    if (name.isEmpty()) {
        // Without a name the sealed copy's own is used less its ".enc", so abc.m4a.enc becomes
        // abc.m4a and a player still sees the extension.
        name = QFileInfo(*message.mediaPath).fileName();
        if (name.endsWith(QLatin1String(".enc")))
            name.chop(4);
    }
    co_return co_await m_storage.tmpPlainCopy(*message.mediaPath, message.mediaKey, name);
}

QCoro::Task<void> MediaVault::releaseTmp(Text path)
{
    co_await m_storage.disposeTmp(path);
}

void MediaVault::releaseTmpLater(const Text& path)
{
    // The coroutine takes its path by value, so the caller's reference need not outlive this call.
    m_core.spawn(releaseTmp(path));
}

QCoro::Task<std::optional<QByteArray>> MediaVault::readSealed(QString path, Text key)
{
    co_return co_await m_storage.readSealed(std::move(path), std::move(key));
}

QCoro::Task<MediaVault::Text> MediaVault::tmpPlainCopy(QString path, Text key, QString name)
{
    co_return co_await m_storage.tmpPlainCopy(std::move(path), std::move(key), std::move(name));
}

// Empty when the storage has no folder to give, so callers have to handle that case.
MediaVault::Text MediaVault::tmpDir() const
{
    return m_storage.dirFor(QStringLiteral("tmp"));
}

void MediaVault::sendImageLater(const QString& conversationId, const QByteArray& bytes,
    const QString& contentType, const QString& name, MediaKind kind, qint64 msgTtlSec, bool viewOnce)
{
    // The caller gets no result back. The arguments are copied into the coroutine's frame, which
    // is why references are enough here and in the two functions below.
    m_core.spawn(sendImage(conversationId, bytes, contentType, name, kind, msgTtlSec, viewOnce));
}

void MediaVault::sendVideoLater(
    const QString& conversationId, const QString& path, qint64 msgTtlSec, bool viewOnce)
{
    m_core.spawn(sendVideo(conversationId, path, msgTtlSec, viewOnce));
}

void MediaVault::sendFileLater(
    const QString& conversationId, const QByteArray& bytes, const QString& contentType, const QString& name)
{
    m_core.spawn(sendFile(conversationId, bytes, contentType, name));
}

void MediaVault::burnViewOnce(const QString& conversationId, const QString& messageId)
{
    Message* message = m_conversations.messageById(conversationId, messageId);
    // A second call for the same message stops here, so the row is burnt and the file released
    // once.
    if (!message || !message->viewOnce || message->viewed)
        return;
    // Saved before the reset below, because releaseFile still needs it. The message in memory
    // loses its text, path and key at once, without waiting for the store, while the message
    // itself stays in the list marked as viewed.
    const Text path = message->mediaPath;
    message->viewed = true;
    message->text.clear();
    message->mediaPath.reset();
    message->mediaKey.reset();
    // The row is burnt first: the file goes only when no other message still refers to it.
    m_core.spawn(m_messageStore.burnMessage(conversationId, messageId));
    m_core.spawn(releaseFile(path));
    m_changes.updated(conversationId, messageId);
    m_upward.notify();
}

QCoro::Task<void> MediaVault::releaseFile(Text path)
{
    if (!path || path->isEmpty())
        co_return;
    // The messages in memory are asked first: a match there ends the matter without a query. Those
    // not loaded are covered by the count from the store below.
    for (const Conversation& conversation : m_conversations.all()) {
        for (const Message& message : conversation.messages) {
            if (message.mediaPath == path)
                co_return;
        }
    }
    // Queued behind the caller's delete or burn of its own row.
    const qint64 refs = co_await m_messageStore.mediaPathRefs(*path);
    if (refs > 0)
        co_return;
    // The path comes from a message record, so it is checked before a delete: a file outside the
    // store's folders is left alone and the refusal logged.
    if (!insideOwnFolders(*path)) {
        m_core.log(QStringLiteral("media"), QStringLiteral("delete_outside_refused"));
        co_return;
    }
    co_await m_storage.deleteSealed(path);
}

// Only the media fields of each message are read: the list of shared media needs no more.
QCoro::Task<QList<QPair<Message, Contact>>> MediaVault::loadMediaIndex()
{
    // Built before the wait and holding copies, so changes to the conversations during the load do
    // not affect it. Demo contacts are left out, and with them their media.
    QHash<QString, Contact> contacts;
    for (const Conversation& conversation : m_conversations.all()) {
        if (!conversation.contact.demo)
            contacts.insert(conversation.contact.id, conversation.contact);
    }
    QList<QPair<QString, Message>> rows = co_await m_messageStore.loadAllMediaMessages();
    QList<QPair<Message, Contact>> out;
    out.reserve(rows.size());
    for (auto& [contactId, message] : rows) {
        const auto it = contacts.constFind(contactId);
        // Rows whose contact id matches none of the collected contacts are dropped; the others
        // keep the order in which the store gave them.
        if (it != contacts.cend())
            out.append({std::move(message), *it});
    }
    co_return out;
}
