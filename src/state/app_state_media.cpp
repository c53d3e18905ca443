// Media messages (photos, stickers, voice notes, videos, files), their sealed local copies and the
// background fetch of received ones, view-once burning, the media index, and the profile pictures
// that travel to contacts.
//
// The bytes never ride inside a message: they are sealed once under a fresh key, the sealed blob is
// both the local copy and the upload, and the message carries only a small descriptor with the key.
#include "state/app_state.h"

#include "core/clock.h"
#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/private_file.h"
#include "data/serial_executor.h"
#include "diag/event_log.h"
#include "state/media_resend.h"
#include "state/payload_codec.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Counts attempts in all, not retries after the first. _fetchMedia calls sleepFor with 1000 after
// the first failure and with 2000 after the second; the third failure ends the fetch without
// another wait.
constexpr int kFetchTries = 3;
// Counted in UTF-16 code units by isBlobId and inclusive: an id of 128 characters still passes,
// one of 129 does not.
constexpr int kMaxBlobIdLength = 128;

// An account id that is present but empty counts as no account. _sendMediaSealed relies on this to
// tell a purely local conversation from one with a peer to upload for.
bool hasAccount(const Conversation& conversation)
{
    return conversation.contact.accountId && !conversation.contact.accountId->isEmpty();
}

// These words go on the wire in the descriptor and are read back by _mediaKindFrom, so the two
// lists must change together. The default branch makes any kind without its own word travel as
// "image", which is also what _mediaKindFrom answers for a word it does not know.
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

// The descriptor comes from the other side, so the type is checked before the value is taken. A
// missing field, a string such as "1200" or a fraction such as 12.5 all give no value instead of
// throwing or being rounded.
std::optional<qint64> integerAt(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// Builds the "media" object of a message for both the first send and a resend, so the two cannot
// drift apart in their fields. Optional fields are left out rather than sent as false or 0: a
// video with viewOnce and a ttl of 60 gets "vo" and "ttl", while a voice note with a ttl of 0 gets
// neither.
Json mediaDescriptor(MediaKind kind, bool viewOnce, qint64 ttl, const QString& blobId, const QString& key,
    const QString& contentType, const QString& name, qint64 size)
{
    Json descriptor = Json::object();
    descriptor["kind"] = kindText(kind);
    // The flag is dropped for stickers, voice notes and files even when the caller passes viewOnce
    // as true.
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

// Reads a whole file, refusing one larger than `limit` before reading it.
struct FileRead {
    bool exists = false;
    qint64 size = 0;
    std::optional<QByteArray> bytes; // none when too large or unreadable
};

// Works on a worker thread for its callers here, so it touches nothing but its arguments. A
// directory counts as not existing. The limit is inclusive: with a limit of 100, a file of 100
// bytes is returned and one of 101 is not.
FileRead readBounded(const QString& path, qint64 limit)
{
    FileRead out;
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return out;
    out.exists = true;
    out.size = info.size();
    if (out.size > limit || !file.open(QIODevice::ReadOnly))
        return out;
    // The size may have grown since it was checked: read at most one byte past the limit.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        return out;
    // If the file grew after the check, the size becomes limit + 1 at most, since no more was
    // read. It then says "over the limit", not how long the file really is.
    out.size = bytes.size();
    if (bytes.size() <= limit)
        out.bytes = std::move(bytes);
    return out;
}

} // namespace

// --- rules ---

QString AppState::tooBigNotice(qint64 size, const QString& what)
{
    const double mib = double(size) / 1'048'576.0;
    return what + QStringLiteral(" is ") + QString::number(mib, 'f', 1)
        + QStringLiteral("MB \u2014 the limit is 20MB for now. Larger files are on the roadmap.");
}

// Does more than test: a refusal stores the notice for takeSendNotice, logs the size and notifies
// the listeners so that they can pick the notice up. Callers only have to stop when it answers
// false. A size equal to kMaxMediaBytes is accepted.
bool AppState::_guardMediaSize(qint64 size, const QString& what)
{
    if (size <= kMaxMediaBytes)
        return true;
    m_sendNotice = tooBigNotice(size, what);
    m_core->log(QStringLiteral("error"), QStringLiteral("media_too_big"), Json{{"bytes", size}});
    notifyListeners();
    return false;
}

// Hands the notice over and clears it in one step, so a refusal is shown once and a second call
// gets nothing until the next refusal.
AppState::Text AppState::takeSendNotice()
{
    return std::exchange(m_sendNotice, std::nullopt);
}

// Reverse of kindText. A missing or unknown word becomes an image, so a message with an unfamiliar
// kind is still kept and listed.
MediaKind AppState::_mediaKindFrom(const Text& kind)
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

// Answers the extension with its dot, in lower case, for use in the name of a stored copy:
// "Report.PDF" gives ".pdf". A name may come from the sender, so doubtful ones give an empty
// string, and the copy is then simply stored without an extension.
QString AppState::_extOf(const Text& name)
{
    if (!name)
        return {};
    // A dot at position 0 marks a hidden file such as ".profile", not an extension, and a dot at
    // the very end has nothing after it.
    const qsizetype dot = name->lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name->size() - 1)
        return {};
    const QString ext = name->mid(dot);
    // The ten characters include the dot, so nine letters may follow it. A slash after the last
    // dot, as in "a.b/c", would otherwise bring a path separator into the file name.
    if (ext.size() > 10 || ext.contains(QLatin1Char('/')))
        return {};
    return ext.toLower();
}

// Ids reach request paths and, in _fetchMedia, local file names, so this check has to pass before
// either use. The length is tested first, which keeps the character check short for oversized
// input.
bool AppState::isBlobId(const QString& id)
{
    return id.size() <= kMaxBlobIdLength && RelayApi::isUrlSafeId(id);
}

// Guards the deletions in this code: a path is removed only if this answers true. A path that does
// not exist has an empty canonical form and so answers false, as does everything while there is no
// storage root.
bool AppState::_insideOwnFolders(const QString& path) const
{
    const std::optional<QString> root = m_storage->root();
    if (!root || path.isEmpty())
        return false;
    // Compared after resolving links and "..", so that no path leads out of the store.
    const QString rootReal = QFileInfo(*root).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    // The added slash keeps a neighbour with the same beginning out: with the root "/data/store",
    // the path "/data/store2/x" does not match, and neither does the root itself.
    return !rootReal.isEmpty() && !real.isEmpty() && real.startsWith(rootReal + QLatin1Char('/'));
}

// --- sending ---

namespace {

struct SendShape {
    MediaKind kind;
    QString contentType;
    QString name;
    QString folder;
    QString fileName;
};

} // namespace

// Serves photos and stickers from bytes already in memory. The checks run from the general to the
// particular (target, conversation, block, size), and nothing is stored or shown in the
// conversation until all have passed.
QCoro::Task<void> AppState::sendImage(QString conversationId, QByteArray bytes, QString contentType,
    QString name, MediaKind kind, qint64 msgTtlSec, bool viewOnce)
{
    if (const Text refusal = co_await _sendTarget(conversationId)) {
        // Before the data is loaded the media would go nowhere: refused, and said so.
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return;
    }
    // Looked up only after the await above, because conversations can change while this coroutine
    // is suspended.
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    // Any other kind is forced to image here, so a caller cannot send a video or a file through
    // this route and miss the handling those have in sendVideo and sendFile.
    if (kind != MediaKind::sticker)
        kind = MediaKind::image;
    // Stickers cannot be viewed once; mediaDescriptor would leave the flag out anyway, and
    // clearing it here keeps the sender's own message in line with what is sent.
    if (kind == MediaKind::sticker)
        viewOnce = false;
    if (!_guardMediaSize(bytes.size(), QStringLiteral("This photo")))
        co_return;
    co_await _sendMediaLocal(conversationId, std::move(bytes), kind, contentType, name, msgTtlSec, viewOnce);
}

QCoro::Task<void> AppState::sendSticker(QString conversationId, QByteArray bytes, QString name)
{
    co_await sendImage(
        conversationId, std::move(bytes), QStringLiteral("image/webp"), name, MediaKind::sticker);
}

QCoro::Task<void> AppState::sendVoice(QString conversationId, QString path)
{
    if (const Text refusal = co_await _sendTarget(conversationId)) {
        // Before the data is loaded the media would go nowhere: refused, and said so.
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return;
    }
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    // The -1 asks _sendMediaSealed to use the conversation's own disappearing timer. Voice notes
    // have no timer parameter and are not view-once, so both are fixed here. The size is checked
    // further down, once the file has been looked at.
    co_await _sendMediaFile(conversationId, path, QStringLiteral("This voice note"), MediaKind::voice,
        QStringLiteral("audio/mp4"), QStringLiteral("voice.m4a"), -1, false);
}

QCoro::Task<void> AppState::sendVideo(QString conversationId, QString path, qint64 msgTtlSec, bool viewOnce)
{
    if (const Text refusal = co_await _sendTarget(conversationId)) {
        // Before the data is loaded the media would go nowhere: refused, and said so.
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return;
    }
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    // The timer is passed through as given: a negative value falls back to the conversation's
    // timer, 0 means that the video does not expire, and a positive value is its own lifetime.
    co_await _sendMediaFile(conversationId, path, QStringLiteral("This video"), MediaKind::video,
        QStringLiteral("video/mp4"), QStringLiteral("video.mp4"), msgTtlSec, viewOnce);
}

QCoro::Task<void> AppState::sendFile(
    QString conversationId, QByteArray bytes, QString contentType, QString name)
{
    if (const Text refusal = co_await _sendTarget(conversationId)) {
        // Before the data is loaded the media would go nowhere: refused, and said so.
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return;
    }
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    // The notice quotes the file's name, so a refusal for notes.zip begins with "notes.zip" in
    // quotation marks, where the other kinds use a fixed phrase.
    if (!_guardMediaSize(bytes.size(), QLatin1Char('"') + name + QLatin1Char('"')))
        co_return;
    co_await _sendMediaLocal(conversationId, std::move(bytes), MediaKind::file, contentType, name, 0, false);
}

namespace {

// Where a sent item's sealed copy goes: "files" for files, "media" for every other kind.
std::pair<QString, QString> sentCopyPlace(MediaKind kind, const QString& wireId, const QString& name)
{
    QString folder = QStringLiteral("media");
    QString fileName = QStringLiteral("local_") + wireId;
    if (kind == MediaKind::voice)
        fileName += QStringLiteral(".m4a");
    else if (kind == MediaKind::video)
        fileName += QStringLiteral(".mp4");
    else if (kind == MediaKind::file) {
        folder = QStringLiteral("files");
        fileName += AppState::_extOf(name);
    }
    return {folder, fileName + QStringLiteral(".enc")};
}

// What the worker thread hands back after sealing straight to disk: the key, and the number of
// plaintext bytes actually read, which is checked against the limit once more.
struct SealedCopy {
    QString keyB64;
    qint64 plainBytes = 0;
};

} // namespace

// Path for media held in memory. It seals on a worker thread, writes the sealed copy, then passes
// on to _sendMediaSealed, which adds the message and uploads. The size limit must have been
// checked by the caller, since it is not tested here.
QCoro::Task<void> AppState::_sendMediaLocal(QString conversationId, QByteArray bytes, MediaKind kind,
    QString contentType, QString name, qint64 ttl, bool viewOnce, QString sourceToDelete)
{
    const QString wireId = _newWireId();
    // Read before the bytes are moved into the lambda; afterwards the array would no longer give
    // the plaintext size that the descriptor announces.
    const qint64 size = bytes.size();
    auto sealing = offThread([plain = std::move(bytes)] { return MediaCrypto::seal(plain); });
    SealedMedia sealed = co_await std::move(sealing);
    const auto [folder, fileName] = sentCopyPlace(kind, wireId, name);
    // A failing write ends the send with its error: nothing has been added to the conversation.
    const Text path = co_await m_storage->writeSealedBlob(folder, fileName, sealed.blob);
    // With a copy on disk the upload reads it from there; only without one is the blob kept here.
    if (path)
        sealed.blob = QByteArray();
    co_await _sendMediaSealed(conversationId, wireId, path, sealed.keyB64, size, kind, contentType, name, ttl,
        viewOnce, sourceToDelete, std::move(sealed.blob));
}

// Path for voice notes and videos, which start out as files. The size is checked twice: from the
// file information before any work, and again from the bytes really sealed, since the file may
// still have been growing. A source that is missing or is not a regular file ends the send.
QCoro::Task<void> AppState::_sendMediaFile(QString conversationId, QString source, QString what,
    MediaKind kind, QString contentType, QString name, qint64 ttl, bool viewOnce)
{
    const QFileInfo info(source);
    if (!info.exists() || !info.isFile())
        co_return;
    if (!_guardMediaSize(info.size(), what))
        co_return;
    const QString wireId = _newWireId();
    const auto [folder, fileName] = sentCopyPlace(kind, wireId, name);
    const Text dir = m_storage->dirFor(folder);
    if (!dir) {
        // No store to seal into: the file is read whole and sent from memory.
        auto reading = offThread([source] { return readBounded(source, kMaxMediaBytes); });
        FileRead read = co_await std::move(reading);
        // The source goes along as sourceToDelete, so that a recorder's output is removed here
        // just as it is after sealing from the file.
        if (read.bytes)
            co_await _sendMediaLocal(
                conversationId, std::move(*read.bytes), kind, contentType, name, ttl, viewOnce, source);
        co_return;
    }
    // Sealed from the file into the sealed copy piece by piece: the video is never held whole.
    const QString path = *dir + QLatin1Char('/') + QuorvelStorage::_safeName(fileName);
    // sealToFile writes to the path directly and not through m_storage, so the storage is told to
    // evict that path before the write and again after it.
    m_storage->evict(path);
    auto sealing = offThread([source, path]() -> std::optional<SealedCopy> {
        QFile in(source);
        if (!in.open(QIODevice::ReadOnly))
            return std::nullopt;
        SealedCopy copy;
        try {
            copy.keyB64 = MediaCrypto::sealToFile(in, path, kMaxMediaBytes, &copy.plainBytes);
        } catch (const std::length_error&) {
            // Turned into an ordinary result so that the guard after the await raises the usual
            // notice on the caller's side, instead of touching application state from the worker
            // thread. One byte over is enough to fail the check.
            copy.plainBytes = kMaxMediaBytes + 1; // grew past the limit since it was checked
        }
        return copy;
    });
    // A failing write ends the send with its error: nothing has been added to the conversation.
    const std::optional<SealedCopy> sealed = co_await std::move(sealing);
    // An empty result means that the source could not be opened, and the send ends there. The
    // guard sees the bytes that were counted while sealing, not the size read earlier.
    if (!sealed || !_guardMediaSize(sealed->plainBytes, what))
        co_return;
    m_storage->evict(path);
    co_await _sendMediaSealed(conversationId, wireId, path, sealed->keyB64, sealed->plainBytes, kind,
        contentType, name, ttl, viewOnce, source, QByteArray());
}

// Common end of all media sends. It settles the timer, removes a temporary source, adds the
// message in memory and in the store, and only then tries the network. A failed upload therefore
// leaves a stored message in the sending state. Either path names a sealed copy or blobWithoutCopy
// holds the blob.
QCoro::Task<void> AppState::_sendMediaSealed(QString conversationId, QString wireId, Text path,
    QString keyB64, qint64 size, MediaKind kind, QString contentType, QString name, qint64 ttl, bool viewOnce,
    QString sourceToDelete, QByteArray blobWithoutCopy)
{
    // Only a negative value means "not given". An explicit 0 stays 0 even when the conversation
    // has a timer.
    if (ttl < 0)
        ttl = m_disappearingTimers.valueOr(conversationId, 0);
    if (kind == MediaKind::file)
        ttl = 0; // files never disappear

    // The recorder's output or a copy made for sending goes; a file of the user's own stays.
    if (!sourceToDelete.isEmpty() && _insideOwnFolders(sourceToDelete)) {
        auto removing = offThread([sourceToDelete] { QFile::remove(sourceToDelete); });
        co_await std::move(removing);
    }

    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    // The local id comes from a counter and names the message within this application; the wire id
    // made earlier is the one the peer sees and the one that stays the same on a resend.
    Message message(QStringLiteral("m%1").arg(m_localCounter++), QString(), true,
        QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.viewOnce = viewOnce;
    message.mediaKind = kind;
    message.expiresAt = _expiryFrom(ttl);
    message.contentType = contentType;
    message.mediaName = name;
    message.mediaSize = size;
    message.mediaPath = path;
    message.mediaKey = keyB64;
    const QString messageId = message.id;
    // A conversation with neither an account nor a group has nobody to send to. Its message is
    // marked as sent at once and is never uploaded.
    const bool localOnly = !hasAccount(*conversation) && !conversation->group;
    const bool isGroup = conversation->group.has_value();
    const Text peer = conversation->contact.accountId;
    conversation->messages.append(message);
    // Stored before any network step, so that the key and the path of the sealed copy are on
    // record if the upload fails or the application stops.
    co_await m_messageStore->insertMessage(conversationId, message);
    notifyListeners();

    if (localOnly) {
        // Found again by its id, because the message may have been moved or removed while the
        // insert was awaited.
        if (Message* live = messageById(conversationId, messageId))
            live->status = MessageStatus::sent;
        co_await m_messageStore->updateMessageStatus(conversationId, messageId, MessageStatus::sent);
        notifyListeners();
        co_return;
    }
    // A group takes a message only while this account is known, is a member and the group has not
    // ended. The check comes after the insert, so the message remains in the local history either
    // way.
    if (isGroup
        && (!m_accountId || !conversation->group->isMember(*m_accountId) || conversation->group->ended))
        co_return;
    if (!m_channel)
        co_return;
    const Text token = co_await m_secureStore->readToken();
    if (!token)
        co_return;
    try {
        // The sealed copy is the upload, read from disk as the connection takes it.
        QString blobId;
        if (path)
            blobId = co_await RelayApi(m_relayUrl).uploadBlobFile(*token, contentType, *path);
        else
            blobId
                = co_await RelayApi(m_relayUrl).uploadBlob(*token, contentType, std::move(blobWithoutCopy));
        if (Message* live = messageById(conversationId, messageId))
            live->blobId = blobId;
        // The blob id is saved before the announcement. If announcing fails, resendFromLocalCopy
        // finds the id and announces the existing blob instead of uploading it again.
        co_await m_messageStore->updateMediaPath(conversationId, messageId, path, blobId);
        const Json descriptor = mediaDescriptor(kind, viewOnce, ttl, blobId, keyB64, contentType, name, size);
        co_await _announceMedia(conversationId, messageId, wireId, descriptor);
        Json data{{"to", peer ? shortId(*peer) : QStringLiteral("group")}, {"bytes", size}};
        if (kind == MediaKind::file)
            data["kind"] = "file";
        m_core->log(QStringLiteral("media"), QStringLiteral("upload_ok"), data);
    } catch (const std::exception& error) {
        // Voice notes and videos fail quietly; the outbox tries again from the sealed copy.
        if (kind != MediaKind::voice && kind != MediaKind::video)
            m_core->log(QStringLiteral("error"), QStringLiteral("upload_fail"),
                Json{{"to", peer ? shortId(*peer) : QStringLiteral("group")}, {"err", errorText(error)}});
    }
}

// Tells the receivers where the uploaded blob is, as one fan-out to a group or one envelope to a
// peer. Only the descriptor is encrypted here, never the media itself. The conversation is looked
// up afresh because the upload before this call can take long; if it is gone, nothing is
// announced.
QCoro::Task<void> AppState::_announceMedia(
    QString conversationId, QString messageId, QString wireId, Json descriptor)
{
    Conversation* conversation = conversationById(conversationId);
    if (conversation && conversation->group) {
        // Copied by value, since the member list is used across awaits during which the
        // conversation may change.
        const Group group = *conversation->group;
        payload::MediaMessage outgoing;
        outgoing.mid = wireId;
        if (m_handle && !m_handle->isEmpty())
            outgoing.handle = m_handle;
        outgoing.media = descriptor;
        outgoing.grp = payload::GroupAddress{group.gid, group.epoch};
        // The flight is opened before the fan-out and closed with its result, so the same
        // identifier covers the whole attempt.
        const QString flight = _beginFlight(conversationId, messageId);
        _endFlight(flight,
            co_await _groupFanOut(group.members, PayloadCodec::bytes(PayloadCodec::encode(outgoing)),
                QStringLiteral("msg"), flight));
        Json copy = Json::object();
        copy["grp"] = PayloadCodec::groupAddress(*outgoing.grp);
        copy["mid"] = wireId;
        copy["media"] = descriptor;
        m_core->spawn(_selfSyncSent(QString(), copy));
        co_return;
    }
    if (!conversation || !hasAccount(*conversation))
        co_return;
    const QString peer = *conversation->contact.accountId;
    payload::MediaMessage outgoing;
    outgoing.mid = wireId;
    if (m_handle && !m_handle->isEmpty())
        outgoing.handle = m_handle;
    outgoing.media = descriptor;
    const QString flight = _beginFlight(conversationId, messageId);
    const Text envelope
        = co_await m_sessionKeeper->encrypt(peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)));
    // A failed encryption gives no envelope; the condition then stops before _handOver and the
    // flight is closed with false. Dereferencing the envelope depends on that order of evaluation.
    _endFlight(flight, envelope && _handOver(peer, *envelope, std::nullopt, QStringLiteral("msg"), flight));
    // Run on its own so that the message does not wait for a picture upload. It does nothing once
    // this peer is in m_avatarSentTo.
    m_core->spawn(_maybeSendAvatar(peer));
}

// Sends a stored message again to one peer without the plaintext: the sealed copy and the key in
// the message are enough. It answers false when something needed is missing or nothing was handed
// over. An upload or encryption that throws is left to the caller.
QCoro::Task<bool> media::resendFromLocalCopy(
    AppState& state, QString conversationId, QString peer, Message message, QString flight)
{
    if (!message.mediaPath || !message.mediaKey || !message.wireId || !state.channel())
        co_return false;
    const AppState::Text token = co_await state.secureStore().readToken();
    if (!token)
        co_return false;
    const QString contentType = message.contentType.value_or(QStringLiteral("application/octet-stream"));
    AppState::Text blobId = message.blobId;
    // An id that is already known means that the upload succeeded earlier, so only the
    // announcement is repeated. The size is checked against the blob limit, not the media limit,
    // because the sealed copy is longer than its plaintext.
    if (!blobId) {
        // Uploaded from the sealed local copy as it is: the key in the message still opens it.
        const QFileInfo copy(*message.mediaPath);
        if (!copy.isFile() || copy.size() > AppState::kMaxBlobBytes)
            co_return false;
        blobId = co_await RelayApi(state.relayUrl()).uploadBlobFile(*token, contentType, *message.mediaPath);
        if (Message* live = state.messageById(conversationId, message.id))
            live->blobId = blobId;
        co_await state.messageStore().updateMediaPath(conversationId, message.id, message.mediaPath, blobId);
    }
    // As with texts, the timer is not sent again: the receiver's copy would outlive the sender's.
    payload::MediaMessage outgoing;
    // The original wire id is kept on purpose. A receiver that already has the message recognises
    // it in _handleIncomingMedia and answers with a receipt instead of showing it twice.
    outgoing.mid = *message.wireId;
    if (state.handle() && !state.handle()->isEmpty())
        outgoing.handle = state.handle();
    outgoing.media = mediaDescriptor(message.mediaKind, message.viewOnce, 0, *blobId, *message.mediaKey,
        contentType, message.mediaName.value_or(QString()), message.mediaSize.value_or(0));
    const AppState::Text envelope
        = co_await state.sessions().encrypt(peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)));
    if (!envelope)
        co_return false;
    co_return state._handOver(peer, *envelope, std::nullopt, QStringLiteral("msg"), flight);
}

// --- receiving ---

QCoro::Task<void> AppState::_handleIncomingMedia(QString sender, Text wireId, Json descriptor)
{
    _maybeUnarchive(sender);
    const QString conversationId = _connectedConversationFor(sender);
    const bool known = co_await _alreadyHaveWire(conversationId, wireId);
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    // A repeat is acknowledged again but not stored: the sender may be repeating it because the
    // first receipt did not arrive.
    if (known) {
        _sendDeliveredReceipt(sender, wireId);
        co_return;
    }
    const MediaKind kind = _mediaKindFrom(textAt(descriptor, "kind"));
    Message message(QStringLiteral("in%1").arg(m_wireCounter++), QString(), false,
        QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.wireId = wireId;
    // Compared with a JSON true, so 1 or "true" does not count. The is_object test comes first
    // because value() throws on anything but an object.
    message.viewOnce = descriptor.is_object() && descriptor.value("vo", Json(false)) == Json(true);
    message.mediaKind = kind;
    // A blob id that is not one plain path segment never reaches a request: the message keeps no blob.
    const Text blobId = textAt(descriptor, "blobId");
    message.blobId = blobId && isBlobId(*blobId) ? blobId : std::nullopt;
    message.mediaKey = textAt(descriptor, "key");
    message.contentType = textAt(descriptor, "contentType");
    message.mediaName = textAt(descriptor, "name");
    message.mediaSize = integerAt(descriptor, "size");
    // The descriptor carries a duration, not a point in time, so the expiry is worked out from the
    // receiver's own clock at arrival and does not depend on the sender's.
    message.expiresAt = payload::expiryMs(m_core->nowMs(), PayloadCodec::descriptorTtl(descriptor));
    // Separates a malformed id, which is logged, from an absent one, which is not.
    if (blobId && !message.blobId)
        m_core->log(QStringLiteral("security"), QStringLiteral("bad_blob_id"), Json{{"from", shortId(sender)}});
    const QString messageId = message.id;
    const Text key = message.mediaKey;
    conversation->messages.append(message);
    conversation->typing = false;
    conversation->unread += 1;
    // Copied out so that the store gets the number belonging to this message even if the
    // conversation is changed or moved during the awaits below.
    const int unread = conversation->unread;
    _raiseConversation(conversationId);
    co_await m_messageStore->insertMessage(conversationId, message);
    co_await m_messageStore->setUnread(conversationId, unread);
    notifyListeners();
    m_core->log(QStringLiteral("msg"), QStringLiteral("recv"),
        Json{{"from", shortId(sender)}, {"wire", wireId.value_or(QString())}, {"media", kindText(kind)}});
    // Spawned instead of awaited, so the delivered receipt below does not wait for the download.
    // It confirms the message, not the media. Without a key nothing could be opened, so no fetch
    // is started.
    if (key)
        m_core->spawn([](AppState* self, QString c, QString m, Text k) -> QCoro::Task<void> {
            // The lambda captures nothing and takes its values as parameters, because parameters
            // are copied into the coroutine's frame. Captures would live in the temporary lambda
            // object, which is gone after this statement while the coroutine may still be
            // suspended.
            co_await self->_fetchMedia(c, m, k);
        }(this, conversationId, messageId, key));
    _sendDeliveredReceipt(sender, wireId);
}

namespace {

// Downloads a blob straight into its sealed copy at `path`: decoded into a private file beside it as
// it arrives (refused as soon as it passes the cap, the announced size when there is one), opened
// piece by piece to check its tag and length, and only then put in place. Answers the plaintext
// length; throws on any failure, leaving no file behind.
QCoro::Task<qint64> downloadSealedCopy(QString relayUrl, QString token, QString blobId, QString key,
    std::optional<qint64> announced, QString path)
{
    // The cap applies to the sealed blob, which is longer than the plaintext by kOverhead; an
    // announced size of 1000 allows 1000 + kOverhead bytes. The caller must already have refused
    // negative and oversized announcements, as _fetchMedia does.
    const qint64 cap = announced ? *announced + MediaCrypto::kOverhead : AppState::kMaxBlobBytes;
    // Shared because the worker lambda uses the file as well and has to keep it alive until the
    // check is done.
    auto file = std::make_shared<PrivateFile>(path);
    co_await RelayApi(relayUrl).downloadBlobTo(token, blobId, &file->file(), cap);
    auto checking = offThread([file, key, announced] {
        // The check opens the file a second time by its path, so bytes still in the first handle's
        // buffer have to be written out first or the blob would look cut short.
        if (!file->file().flush())
            throw std::runtime_error("cannot write the downloaded blob");
        QFile sealed(file->temporaryPath());
        if (!sealed.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the downloaded blob");
        // With no output device the plaintext is not written anywhere; this pass only
        // authenticates the blob and counts its bytes.
        const qint64 plainBytes = MediaCrypto::openStream(sealed, nullptr, key);
        if (announced && *announced != plainBytes)
            throw std::runtime_error("size differs from the announced size");
        // Last step on purpose: anything that throws above leaves the final path without this
        // download.
        file->commit();
        return plainBytes;
    });
    co_return co_await std::move(checking);
}

} // namespace

// In-memory counterpart of downloadSealedCopy, used for profile pictures. It answers the sealed
// bytes first and the plaintext second, and reports every failure by throwing, so the caller needs
// a surrounding try.
QCoro::Task<QPair<QByteArray, QByteArray>> AppState::_downloadOpened(
    QString token, QString blobId, QString key)
{
    // Checked here because _handleIncomingProfile passes on the id exactly as the sender wrote it.
    if (!isBlobId(blobId))
        throw std::invalid_argument("bad blob id");
    const RelayBlob blob = co_await RelayApi(m_relayUrl).downloadBlob(token, blobId);
    if (blob.bytes.size() > kMaxBlobBytes)
        throw std::runtime_error("blob too large");
    auto opening = offThread([sealed = blob.bytes, key] { return MediaCrypto::open(sealed, key); });
    QByteArray plain = co_await std::move(opening);
    co_return QPair<QByteArray, QByteArray>(blob.bytes, plain);
}

// Answers the path of the sealed local copy, downloading it when needed, or nothing if it cannot
// be had. Calling it again is cheap: an existing copy is returned at once. It serves both the
// background fetch after receipt and a later request from the viewer through ensureMediaLocal.
QCoro::Task<AppState::Text> AppState::_fetchMedia(QString conversationId, QString messageId, Text key)
{
    const Message* found = messageById(conversationId, messageId);
    if (!found)
        co_return std::nullopt;
    if (found->mediaPath && QFileInfo::exists(*found->mediaPath))
        co_return QString(*found->mediaPath);
    // Everything needed later is copied now, because the pointer may no longer be valid after the
    // first await.
    const Text blobId = found->blobId;
    const MediaKind kind = found->mediaKind;
    const Text mediaName = found->mediaName;
    const std::optional<qint64> announced = found->mediaSize;
    if (!key)
        key = found->mediaKey;
    // The id is checked again although received messages were filtered on arrival, since it
    // becomes both a request path and a file name below.
    if (!blobId || !key || !isBlobId(*blobId))
        co_return std::nullopt;
    // An announced size over the send limit is refused before anything is downloaded.
    if (announced && (*announced < 0 || *announced > kMaxMediaBytes))
        co_return std::nullopt;
    const Text token = co_await m_secureStore->readToken();
    if (!token)
        co_return std::nullopt;
    // Remembered before the download and compared after it. If the store was replaced in the
    // meantime, the result belongs to the old one and must not be written into the new.
    const quint64 generation = m_core->storeGeneration();
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        // Carries the error text out of the catch block, because co_await is not allowed inside a
        // handler and the wait between attempts has to be awaited. Each way through the try either
        // returns or throws, so the text is set whenever the log line below is reached.
        std::optional<QString> failure;
        try {
            QString ext;
            if (kind == MediaKind::voice)
                ext = QStringLiteral(".m4a");
            else if (kind == MediaKind::file)
                ext = _extOf(mediaName);
            const QString folder
                = kind == MediaKind::file ? QStringLiteral("files") : QStringLiteral("media");
            const Text dir = m_storage->dirFor(folder);
            // Thrown rather than returned, so that an unavailable store counts as a failed attempt
            // and is tried again after the pause.
            if (!dir)
                throw std::runtime_error("storage unavailable");
            // The name comes from the blob id, so every attempt aims at the same path. Unlike
            // sentCopyPlace, a video gets no inner extension here.
            const Text path
                = *dir + QLatin1Char('/') + QuorvelStorage::_safeName(*blobId + ext + QStringLiteral(".enc"));
            m_storage->evict(*path);
            const qint64 plainBytes
                = co_await downloadSealedCopy(m_relayUrl, *token, *blobId, *key, announced, *path);
            m_storage->evict(*path);
            if (generation != m_core->storeGeneration())
                co_return std::nullopt;
            Message* live = messageById(conversationId, messageId);
            if (live) {
                live->mediaPath = path;
                // A key already in the message is kept; the one passed in only fills a gap.
                if (!live->mediaKey)
                    live->mediaKey = key;
            }
            co_await m_messageStore->updateMediaPath(conversationId, messageId, path, std::nullopt, key);
            notifyListeners();
            m_core->log(QStringLiteral("media"), QStringLiteral("download_ok"),
                Json{{"bytes", plainBytes}, {"try", attempt}});
            co_return path;
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        m_eventLog->log(QStringLiteral("error"), QStringLiteral("download_fail"),
            Json{{"try", attempt}, {"err", *failure}});
        // Closing is tested on both sides of the pause: before it, so that shutdown is not delayed
        // by a wait, and after it, so that no new attempt starts if closing began meanwhile.
        if (attempt + 1 < kFetchTries && !m_core->closing())
            co_await sleepFor(attempt == 0 ? 1000 : 2000, &m_core->clock());
        if (m_core->closing())
            break;
    }
    co_return std::nullopt;
}

// --- viewing ---

QCoro::Task<std::optional<QByteArray>> AppState::mediaBytes(Message message)
{
    if (!message.mediaPath)
        co_return std::nullopt;
    co_return co_await m_storage->readSealed(*message.mediaPath, message.mediaKey);
}

QCoro::Task<AppState::Text> AppState::ensureMediaLocal(QString conversationId, Message message)
{
    co_return co_await _fetchMedia(conversationId, message.id, message.mediaKey);
}

QCoro::Task<std::optional<QByteArray>> AppState::ensureMediaBytes(QString conversationId, Message message)
{
    const Text path = co_await ensureMediaLocal(conversationId, message);
    if (!path)
        co_return std::nullopt;
    // The message is the caller's copy and may be older than the fetch, so the key in the live
    // message is preferred when there is one.
    Text key = message.mediaKey;
    if (const Message* live = messageById(conversationId, message.id); live && live->mediaKey)
        key = live->mediaKey;
    co_return co_await m_storage->readSealed(*path, key);
}

// Needs a local copy and does not fetch one. The name keeps the real extension: without a media
// name, local_W.mp4.enc yields local_W.mp4.
QCoro::Task<AppState::Text> AppState::mediaTmpPlain(Message message)
{
    if (!message.mediaPath)
        co_return std::nullopt;
    QString name = message.mediaName.value_or(QString());
    if (name.isEmpty()) {
        name = QFileInfo(*message.mediaPath).fileName();
        if (name.endsWith(QLatin1String(".enc")))
            name.chop(4);
    }
    co_return co_await m_storage->tmpPlainCopy(*message.mediaPath, message.mediaKey, name);
}

QCoro::Task<void> AppState::releaseTmp(Text path)
{
    co_await m_storage->disposeTmp(path);
}

// Acts once per message: a message that is not view-once or was already viewed is left alone. The
// state in memory changes at once, while the store and the file follow in spawned tasks.
void AppState::burnViewOnce(const QString& conversationId, const QString& messageId)
{
    Message* message = messageById(conversationId, messageId);
    if (!message || !message->viewOnce || message->viewed)
        return;
    // Taken before the reset, as the file still has to be released. The reset itself matters too:
    // _releaseMediaFile would otherwise find this very message still pointing at the path and keep
    // the file.
    const Text path = message->mediaPath;
    message->viewed = true;
    message->text.clear();
    message->mediaPath.reset();
    message->mediaKey.reset();
    // The row is burnt first: the file goes only when no other message still refers to it.
    m_core->spawn(m_messageStore->burnMessage(conversationId, messageId));
    m_core->spawn(_releaseMediaFile(path));
    notifyListeners();
}

// Deletes a sealed copy only when nothing refers to it any more. It looks through the messages in
// memory first, which needs no query, and then asks the store, which may hold rows that are not
// loaded. The caller must have dropped its own reference before the call.
QCoro::Task<void> AppState::_releaseMediaFile(Text path)
{
    if (!path || path->isEmpty())
        co_return;
    for (const Conversation& conversation : m_conversations) {
        for (const Message& message : conversation.messages) {
            if (message.mediaPath == path)
                co_return;
        }
    }
    // Queued behind the caller's delete or burn of its own row.
    const qint64 refs = co_await m_messageStore->mediaPathRefs(*path);
    if (refs > 0)
        co_return;
    // The path comes from a stored message, so it is checked before deletion; a file outside the
    // store is left in place and the refusal is logged.
    if (!_insideOwnFolders(*path)) {
        m_core->log(QStringLiteral("media"), QStringLiteral("delete_outside_refused"));
        co_return;
    }
    co_await m_storage->deleteSealed(path);
}

// Only the media fields of each message are read: the list of shared media needs no more.
QCoro::Task<QList<QPair<Message, Contact>>> AppState::loadMediaIndex()
{
    // Copied before the await, so the result does not depend on conversations staying where they
    // are while the rows are loaded. Demo contacts are left out, and the lookup below then drops
    // their rows along with those of contacts that no longer exist.
    QHash<QString, Contact> contacts;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.contact.demo)
            contacts.insert(conversation.contact.id, conversation.contact);
    }
    QList<QPair<QString, Message>> rows = co_await m_messageStore->loadAllMediaMessages();
    QList<QPair<Message, Contact>> out;
    out.reserve(rows.size());
    for (auto& [contactId, message] : rows) {
        const auto it = contacts.constFind(contactId);
        if (it != contacts.cend())
            out.append({std::move(message), *it});
    }
    co_return out;
}

// --- profile pictures ---

AppState::Text AppState::peerAvatarPathFor(const Text& account) const
{
    if (!account)
        return std::nullopt;
    return m_peerAvatars.value(*account);
}

// The order protects the stored state: the new picture is sealed, then the setting points to it,
// and only then is the old file deleted. Stopping in between leaves a spare file rather than a
// setting that names a missing one. If sealing gives no path, the old picture stays.
QCoro::Task<void> AppState::setMyAvatar(QByteArray bytes)
{
    const qint64 size = bytes.size();
    // The time in the name gives each picture its own file, so the new one does not overwrite the
    // one still in use.
    const Text path
        = co_await _sealProfileImage(QStringLiteral("self_avatar_%1.jpg").arg(m_core->nowMs()), std::move(bytes));
    if (!path)
        co_return;
    const Text previous = m_myAvatarPath;
    m_myAvatarPath = path;
    co_await _writeSetting(QString::fromLatin1(secure_keys::selfAvatar), path);
    if (previous && previous != path)
        co_await _deleteAvatarFile(previous);
    // Everyone on this list has the previous picture. Emptying it makes _maybeSendAvatar and
    // _resyncProfileOnConnect send again to peers that the broadcast below does not reach.
    m_avatarSentTo.clear();
    m_core->log(QStringLiteral("profile"), QStringLiteral("avatar_set"), Json{{"bytes", size}});
    m_changes->post(ChangeKind::account);
    notifyListeners();
    if (m_connectedMode)
        co_await _broadcastAvatarToConnected();
}

// With m_myAvatarPath empty, the broadcast at the end makes _sendAvatarTo send a removal instead
// of a picture. The setting is cleared before the file is deleted, so it does not point at a
// missing file in between.
QCoro::Task<void> AppState::removeMyAvatar()
{
    const Text previous = std::exchange(m_myAvatarPath, std::nullopt);
    co_await _writeSetting(QString::fromLatin1(secure_keys::selfAvatar), std::nullopt);
    co_await _deleteAvatarFile(previous);
    m_avatarSentTo.clear();
    m_core->log(QStringLiteral("profile"), QStringLiteral("avatar_removed"));
    m_changes->post(ChangeKind::account);
    notifyListeners();
    if (m_connectedMode)
        co_await _broadcastAvatarToConnected();
}

// The key is filed under the bare file name, the part after the last slash, which is also how
// _deleteAvatarFile finds it. Keys are saved before the path is returned, so a caller does not
// record a picture whose key is not yet stored.
QCoro::Task<AppState::Text> AppState::_sealProfileImage(QString name, QByteArray bytes)
{
    const std::optional<SealedFile> sealed
        = co_await m_storage->sealAndWrite(name + QStringLiteral(".enc"), bytes);
    if (!sealed)
        co_return std::nullopt;
    m_storage->avatarKeys.insert(sealed->path.section(QLatin1Char('/'), -1), sealed->keyB64);
    co_await _persistAvatarKeys();
    co_return sealed->path;
}

// Own and peer pictures share this one map, and it is written whole each time, so it has to be
// called after every insertion or removal.
QCoro::Task<void> AppState::_persistAvatarKeys()
{
    OrderedMap<QString> keys;
    for (auto it = m_storage->avatarKeys.cbegin(); it != m_storage->avatarKeys.cend(); ++it)
        keys.insert(it.key(), it.value());
    co_await _writeSetting(QString::fromLatin1(secure_keys::avatarKeys), settings::stringMapText(keys));
}

QCoro::Task<void> AppState::_deleteAvatarFile(Text path)
{
    if (!path)
        co_return;
    // Keys are rewritten only if one was really removed. This happens even when the file itself
    // lies outside the store and is left alone below.
    if (m_storage->avatarKeys.remove(path->section(QLatin1Char('/'), -1)) > 0)
        co_await _persistAvatarKeys();
    if (_insideOwnFolders(*path))
        co_await m_storage->deleteSealed(path);
}

// Sends the current picture, or its removal, to one peer. Each call seals and uploads anew, so
// each peer gets a blob of its own. Errors are logged and not passed on, which lets
// _broadcastAvatarToConnected go on to the next peer.
QCoro::Task<void> AppState::_sendAvatarTo(QString peer)
{
    if (!m_channel)
        co_return;
    try {
        Json picture;
        if (!m_myAvatarPath) {
            picture = Json{{"remove", true}};
        } else {
            // A copy, so that the read below uses the same picture that was checked even if the
            // avatar is changed during an await.
            const QString path = *m_myAvatarPath;
            if (!QFileInfo::exists(path))
                co_return;
            const Text token = co_await m_secureStore->readToken();
            if (!token)
                co_return;
            std::optional<QByteArray> plain;
            // A path without ".enc" is a plain file and is read directly, with the media limit
            // applied; only a sealed one has a key to look up.
            if (path.endsWith(QLatin1String(".enc"))) {
                plain = co_await m_storage->readSealed(path, m_storage->avatarKeyFor(path));
            } else {
                auto reading = offThread([path] { return readBounded(path, kMaxMediaBytes).bytes; });
                plain = co_await std::move(reading);
            }
            if (!plain)
                co_return;
            const SealedMedia sealed = MediaCrypto::seal(*plain);
            const QString blobId
                = co_await RelayApi(m_relayUrl).uploadBlob(*token, QStringLiteral("image/jpeg"), sealed.blob);
            picture = Json::object();
            picture["blobId"] = blobId;
            picture["key"] = sealed.keyB64;
            picture["contentType"] = "image/jpeg";
            picture["size"] = plain->size();
        }
        payload::ProfileMessage outgoing;
        outgoing.profile = picture;
        if (m_handle && !m_handle->isEmpty())
            outgoing.handle = m_handle;
        const Text envelope
            = co_await m_sessionKeeper->encrypt(peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)));
        // The channel was there at the start but may have gone during the upload or the
        // encryption. The peer is recorded only after the message has been passed on, so a failed
        // attempt is not taken as done.
        if (envelope && m_channel) {
            m_channel->sendMessage(peer, *envelope, std::nullopt, QStringLiteral("none"));
            m_avatarSentTo.insert(peer);
            m_core->log(QStringLiteral("profile"), QStringLiteral("avatar_sent"), Json{{"to", shortId(peer)}});
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("avatar_send_fail"),
            Json{{"to", shortId(peer)}, {"err", errorText(error)}});
    }
}

QCoro::Task<void> AppState::_maybeSendAvatar(QString peer)
{
    if (!m_myAvatarPath || m_avatarSentTo.contains(peer))
        co_return;
    m_core->spawn(_sendAvatarTo(peer));
}

// Sends the picture to contacts that are not yet in m_avatarSentTo. The sends are spawned, so the
// loop over the conversations is never suspended halfway.
QCoro::Task<void> AppState::_resyncProfileOnConnect()
{
    if (!m_myAvatarPath)
        co_return;
    for (const Conversation& conversation : m_conversations) {
        const Text peer = conversation.contact.accountId;
        if (conversation.group || !peer || peer->isEmpty() || m_trust->isBlocked(peer)
            || m_avatarSentTo.contains(*peer))
            continue;
        m_core->spawn(_sendAvatarTo(*peer));
    }
}

// Unlike _resyncProfileOnConnect, this does not consult m_avatarSentTo, since both callers have
// just changed the picture and cleared it.
QCoro::Task<void> AppState::_broadcastAvatarToConnected()
{
    // Peers are collected first because the sends are awaited one after another, and the
    // conversation list may change during those waits.
    QStringList peers;
    for (const Conversation& conversation : m_conversations) {
        const Text peer = conversation.contact.accountId;
        if (!conversation.group && peer && !peer->isEmpty() && !m_trust->isBlocked(peer))
            peers.append(*peer);
    }
    for (const QString& peer : peers)
        co_await _sendAvatarTo(peer);
}

// Handles both forms that _sendAvatarTo produces: a removal, or a blob id with its key. A picture
// is downloaded, opened and sealed again under a local key before the map is touched, so a failed
// download or a wrong key leaves the previous picture in place.
QCoro::Task<void> AppState::_handleIncomingProfile(QString sender, Json profile)
{
    if (!profile.is_object())
        co_return;
    if (profile.value("remove", Json(false)) == Json(true)) {
        const Text previous = m_peerAvatars.value(sender);
        m_peerAvatars.remove(sender);
        co_await _deleteAvatarFile(previous);
        co_await _writeSetting(
            QString::fromLatin1(secure_keys::peerAvatars), settings::stringMapText(m_peerAvatars));
        m_core->log(QStringLiteral("profile"), QStringLiteral("peer_avatar_removed"),
            Json{{"from", shortId(sender)}});
        notifyListeners();
        co_return;
    }
    const Text blobId = textAt(profile, "blobId");
    const Text key = textAt(profile, "key");
    if (!blobId || !key)
        co_return;
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token)
            co_return;
        const QPair<QByteArray, QByteArray> opened = co_await _downloadOpened(*token, *blobId, *key);
        // The earlier limit was on the sealed blob; this one applies the media limit to the
        // picture itself.
        if (opened.second.size() > kMaxMediaBytes)
            throw std::runtime_error("picture too large");
        const Text path = co_await _sealProfileImage(
            QStringLiteral("avatar_%1_%2.jpg").arg(sender).arg(m_core->nowMs()), opened.second);
        if (!path)
            co_return;
        // Read only after the download and sealing, so that it names the picture being replaced
        // now and not one that was current when the message came in.
        const Text previous = m_peerAvatars.value(sender);
        m_peerAvatars.insert(sender, *path);
        if (previous && previous != path)
            co_await _deleteAvatarFile(previous);
        co_await _writeSetting(
            QString::fromLatin1(secure_keys::peerAvatars), settings::stringMapText(m_peerAvatars));
        m_core->log(QStringLiteral("profile"), QStringLiteral("peer_avatar_set"), Json{{"from", shortId(sender)}});
        notifyListeners();
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("avatar_download_fail"), Json{{"err", errorText(error)}});
    }
}
