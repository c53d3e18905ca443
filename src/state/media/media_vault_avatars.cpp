// Profile pictures: the own one and those of peers, sealed in the profile folder under keys kept in
// the secure store, sent to contacts once per run (again when it changes) and taken in from them.
#include "state/media/media_vault.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"

#include "crypto/media_crypto.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "data/serial_executor.h"
#include "net/relay_api.h"
#include "state/account/settings_codec.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QFile>
#include <QFileInfo>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

} // namespace

// --- loading and forgetting ---

QCoro::Task<void> MediaVault::load()
{
    using namespace settings;
    namespace keys = secure_keys;
    // Each stored value is read under its own wait, and the own path is dropped in memory when its
    // file is gone; the stored setting is not rewritten for that.
    const Text selfAvatar = co_await m_secureStore._r(keys::selfAvatar);
    m_myAvatarPath = std::nullopt;
    if (selfAvatar && !selfAvatar->isEmpty()) {
        const QString resolved = m_upward.resolvePath(*selfAvatar);
        if (QFileInfo::exists(resolved))
            m_myAvatarPath = resolved;
    }
    // Peers' paths are taken without looking for their files. One whose file is missing stays
    // listed until sealAvatarFiles picks it, or a new picture or a removal comes in.
    m_peerAvatars.clear();
    // Read into locals first: nothing awaited lives only in a loop's header.
    const auto peers = stringMapFrom(co_await m_secureStore._r(keys::peerAvatars));
    for (const auto& [peer, path] : peers)
        m_peerAvatars.insert(peer, m_upward.resolvePath(path));
    const auto avatarKeys = stringMapFrom(co_await m_secureStore._r(keys::avatarKeys));
    // Keys are filed by bare file name and go into the map m_storage reads them from; the sealed
    // pictures cannot be opened before this has run.
    for (const auto& [file, key] : avatarKeys)
        m_storage.avatarKeys.insert(file, key);
}

// Clears memory only: files, stored settings and the keys held by m_storage are left as they are.
// Held pictures go too, so a stranger's hold cannot carry over to the next account.
void MediaVault::reset()
{
    m_myAvatarPath = std::nullopt;
    m_peerAvatars.clear();
    m_avatarSentTo.clear();
    m_heldProfiles.clear();
}

// Whatever does not end in ".enc" counts as plain. sealProfileImage adds that ending, so a picture
// sealed once is passed over on later starts.
QCoro::Task<void> MediaVault::sealPlaintextAvatars()
{
    // Named, not a temporary of the awaited call: it outlives every step of the coroutine.
    const std::function<bool(const QString&)> plain
        = [](const QString& path) { return !path.endsWith(QLatin1String(".enc")); };
    co_await sealAvatarFiles(plain);
}

// The prefix is taken by value and copied into the test, because the test is still called after
// waits, when a caller's string might be gone.
QCoro::Task<void> MediaVault::sealAvatarsUnder(QString prefix)
{
    const std::function<bool(const QString&)> plain
        = [prefix](const QString& path) { return path.startsWith(prefix); };
    co_await sealAvatarFiles(plain);
}

// Seals each picked picture and only then removes its plain file, so a failed seal leaves both
// file and path as they were for another try. A path whose file has vanished is forgotten. The
// settings are written once at the end, and only for the side that changed.
QCoro::Task<void> MediaVault::sealAvatarFiles(std::function<bool(const QString& path)> plain)
{
    bool selfChanged = false;
    if (m_myAvatarPath && plain(*m_myAvatarPath)) {
        const QString path = *m_myAvatarPath;
        QFile file(path);
        if (!QFileInfo::exists(path)) {
            m_myAvatarPath = std::nullopt;
            selfChanged = true;
        } else if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            file.close();
            // The last path segment becomes the name: "/old/pics/a.jpg" is passed on as "a.jpg",
            // and sealProfileImage makes that "a.jpg.enc".
            const Text sealedPath = co_await sealProfileImage(path.section(QLatin1Char('/'), -1), bytes);
            if (sealedPath) {
                QFile::remove(path);
                m_myAvatarPath = sealedPath;
                selfChanged = true;
            }
        }
    }
    bool peersChanged = false;
    for (const QString& peer : m_peerAvatars.keys()) {
        // Looked up anew for each peer, as the entry may have been replaced or removed while an
        // earlier picture was being sealed.
        const Text current = m_peerAvatars.value(peer);
        if (!current || !plain(*current))
            continue;
        const QString path = *current;
        if (!QFileInfo::exists(path)) {
            m_peerAvatars.remove(peer);
            peersChanged = true;
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        file.close();
        const Text sealedPath = co_await sealProfileImage(path.section(QLatin1Char('/'), -1), bytes);
        if (sealedPath) {
            QFile::remove(path);
            m_peerAvatars.insert(peer, *sealedPath);
            peersChanged = true;
        }
    }
    // When the own file had vanished the path is none here, which is then what gets written to the
    // setting.
    if (selfChanged)
        co_await m_settings.write(secure_keys::selfAvatar, m_myAvatarPath);
    if (peersChanged)
        co_await m_settings.write(secure_keys::peerAvatars, settings::stringMapText(m_peerAvatars));
}

// --- the own picture ---

MediaVault::Text MediaVault::peerAvatarPathFor(const Text& account) const
{
    if (!account)
        return std::nullopt;
    return m_peerAvatars.value(*account);
}

// Seals first, so a failure leaves the old picture in place and tells nobody. After that the order
// matters: new path in memory, then in the settings, and only then is the old file deleted.
QCoro::Task<void> MediaVault::setMyAvatar(QByteArray bytes)
{
    // Taken before the bytes are moved into the seal call, for the log line below.
    const qint64 size = bytes.size();
    const Text path = co_await sealProfileImage(
        QStringLiteral("self_avatar_%1.jpg").arg(m_core.nowMs()), std::move(bytes));
    if (!path)
        co_return;
    const Text previous = m_myAvatarPath;
    m_myAvatarPath = path;
    co_await m_settings.write(secure_keys::selfAvatar, path);
    // The file name holds the time in milliseconds, so two changes within the same one could give
    // the same path; without the comparison the new picture would be deleted as the old one.
    if (previous && previous != path)
        co_await deleteAvatarFile(previous);
    // Every contact counts as not having the new picture. Without a connection now, resyncProfile
    // relies on this empty set to send it after the next join.
    m_avatarSentTo.clear();
    m_core.log(QStringLiteral("profile"), QStringLiteral("avatar_set"), Json{{"bytes", size}});
    m_changes.post(ChangeKind::account);
    m_upward.notify();
    if (m_relay.connectedMode())
        co_await broadcastAvatar();
}

QCoro::Task<void> MediaVault::removeMyAvatar()
{
    // Path and old value are swapped before the first wait, so nothing that runs meanwhile still
    // sees the picture. An empty path is also what makes sendAvatarTo send a removal in the
    // broadcast below.
    const Text previous = std::exchange(m_myAvatarPath, std::nullopt);
    co_await m_settings.write(secure_keys::selfAvatar, std::nullopt);
    co_await deleteAvatarFile(previous);
    m_avatarSentTo.clear();
    m_core.log(QStringLiteral("profile"), QStringLiteral("avatar_removed"));
    m_changes.post(ChangeKind::account);
    m_upward.notify();
    if (m_relay.connectedMode())
        co_await broadcastAvatar();
}

// Answers none, with no key recorded, when the sealed file could not be written. Otherwise the
// key's write is awaited before the path is returned, so callers store a path only after its key.
QCoro::Task<MediaVault::Text> MediaVault::sealProfileImage(QString name, QByteArray bytes)
{
    const std::optional<SealedFile> sealed
        = co_await m_storage.sealAndWrite(name + QStringLiteral(".enc"), bytes);
    if (!sealed)
        co_return std::nullopt;
    // Filed under the bare file name rather than the path, so the key is still found when the
    // folder resolves to another place on this device.
    m_storage.avatarKeys.insert(sealed->path.section(QLatin1Char('/'), -1), sealed->keyB64);
    co_await persistAvatarKeys();
    co_return sealed->path;
}

// Writes the whole map each time, from a copy made before the wait, so changes made during the
// write cannot disturb it.
QCoro::Task<void> MediaVault::persistAvatarKeys()
{
    OrderedMap<QString> keys;
    for (auto it = m_storage.avatarKeys.cbegin(); it != m_storage.avatarKeys.cend(); ++it)
        keys.insert(it.key(), it.value());
    co_await m_settings.write(secure_keys::avatarKeys, settings::stringMapText(keys));
}

// Forgets the key, then deletes the file. None is accepted, so callers may pass a previous path
// unchecked. A path outside the store's own folders loses its key entry, if it had one, but its
// file is not touched.
QCoro::Task<void> MediaVault::deleteAvatarFile(Text path)
{
    if (!path)
        co_return;
    if (m_storage.avatarKeys.remove(path->section(QLatin1Char('/'), -1)) > 0)
        co_await persistAvatarKeys();
    if (insideOwnFolders(*path))
        co_await m_storage.deleteSealed(path);
}

// Sends one peer the current state: a descriptor of the picture, or {"remove": true} when there is
// none. Each call seals and uploads anew, so two peers get separate blobs. A missing file, token
// or readable content ends it quietly with the peer unmarked, so a later offer or resync tries
// again.
QCoro::Task<void> MediaVault::sendAvatarTo(QString peer)
{
    if (!m_relay.hasChannel())
        co_return;
    try {
        Json picture;
        if (!m_myAvatarPath) {
            picture = Json{{"remove", true}};
        } else {
            // Copied, since the own path may change or be cleared during the waits below.
            const QString path = *m_myAvatarPath;
            if (!QFileInfo::exists(path))
                co_return;
            const Text token = co_await m_secureStore.readToken();
            if (!token)
                co_return;
            std::optional<QByteArray> plain;
            // A picture not sealed yet is read as it is, away from this thread and bounded in
            // size; a sealed one is opened with the key filed for it.
            if (path.endsWith(QLatin1String(".enc"))) {
                plain = co_await m_storage.readSealed(path, m_storage.avatarKeyFor(path));
            } else {
                auto reading = offThread([path] { return readBounded(path, kMaxMediaBytes); });
                plain = co_await std::move(reading);
            }
            if (!plain)
                co_return;
            const SealedMedia sealed = MediaCrypto::seal(*plain);
            const QString blobId = co_await RelayApi(m_relay.url())
                                       .uploadBlob(*token, QStringLiteral("image/jpeg"), sealed.blob);
            picture = Json::object();
            picture["blobId"] = blobId;
            picture["key"] = sealed.keyB64;
            picture["contentType"] = "image/jpeg";
            picture["size"] = plain->size();
        }
        payload::ProfileMessage outgoing;
        outgoing.profile = picture;
        if (const Text handle = ownHandle(); handle && !handle->isEmpty())
            outgoing.handle = handle;
        // Outside any flight: sent at once, to every device of the peer.
        QCoro::Task<bool> sending = m_courier.sealFanOut(
            peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), QStringLiteral("none"), QString());
        // The peer is marked only when the whole fan-out went through; a partial one leaves it due
        // for another send.
        if (co_await std::move(sending)) {
            m_avatarSentTo.insert(peer);
            m_core.log(QStringLiteral("profile"), QStringLiteral("avatar_sent"), Json{{"to", shortId(peer)}});
        }
    } catch (const std::exception& error) {
        // Caught here so that one peer's failure does not stop broadcastAvatar from going on to
        // the next.
        m_core.log(QStringLiteral("error"), QStringLiteral("avatar_send_fail"),
            Json{{"to", shortId(peer)}, {"err", errorText(error)}});
    }
}

// With no own picture nothing is offered, so a removal does not travel this way; broadcastAvatar
// carries it.
void MediaVault::offerAvatarTo(const QString& peer)
{
    if (!m_myAvatarPath || m_avatarSentTo.contains(peer))
        return;
    m_core.spawn(sendAvatarTo(peer));
}

void MediaVault::resyncProfile()
{
    if (!m_myAvatarPath)
        return;
    // With three contacts of whom one is already in m_avatarSentTo, two sends are started, and
    // none waits for the other.
    for (const Conversation& conversation : m_conversations.all()) {
        const Text peer = conversation.contact.accountId;
        if (conversation.group || !peer || peer->isEmpty() || m_trust.isBlocked(peer)
            || m_avatarSentTo.contains(*peer))
            continue;
        m_core.spawn(sendAvatarTo(*peer));
    }
}

QCoro::Task<void> MediaVault::broadcastAvatar()
{
    // Collected before the first send, because the conversations may change while a send waits.
    // m_avatarSentTo is not consulted here: both callers have just cleared it, and a removal must
    // reach the peers as well.
    QStringList peers;
    for (const Conversation& conversation : m_conversations.all()) {
        const Text peer = conversation.contact.accountId;
        if (!conversation.group && peer && !peer->isEmpty() && !m_trust.isBlocked(peer))
            peers.append(*peer);
    }
    for (const QString& peer : peers)
        co_await sendAvatarTo(peer);
}

// Ends in one of three ways: a removal is applied at once, even from a stranger; a stranger's
// picture is held; anyone else's is downloaded, sealed again under a local key and swapped in.
// releaseHeld calls it again with a held descriptor.
QCoro::Task<void> MediaVault::takeInProfile(QString sender, Json profile)
{
    if (!profile.is_object())
        co_return;
    // Only the JSON value true counts as a removal; the text "true" or the number 1 does not.
    if (profile.value("remove", Json(false)) == Json(true)) {
        // Otherwise a picture held earlier would be fetched after the sender had already withdrawn
        // it.
        m_heldProfiles.remove(sender);
        const Text previous = m_peerAvatars.value(sender);
        m_peerAvatars.remove(sender);
        co_await deleteAvatarFile(previous);
        co_await m_settings.write(secure_keys::peerAvatars, settings::stringMapText(m_peerAvatars));
        m_core.log(QStringLiteral("profile"), QStringLiteral("peer_avatar_removed"),
            Json{{"from", shortId(sender)}});
        postPeerChanged(sender);
        m_upward.notify();
        co_return;
    }
    const Text blobId = textAt(profile, "blobId");
    const Text key = textAt(profile, "key");
    if (!blobId || !key || !isBlobId(*blobId))
        co_return;
    // Until the user has answered, nothing is requested from the relay for this sender. With 64
    // holds in place a further stranger makes 65, and the trim drops the oldest.
    if (!m_conversations.answeredAccount(sender)) {
        // Only what fetching it later takes is kept, for a bounded number of strangers.
        m_heldProfiles.insertNewest(sender, Json{{"blobId", *blobId}, {"key", *key}});
        m_heldProfiles.trimTo(kMaxHeldProfiles);
        m_core.log(QStringLiteral("profile"), QStringLiteral("held"), Json{{"from", shortId(sender)}});
        co_return;
    }
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token)
            co_return;
        const QPair<QByteArray, QByteArray> opened = co_await downloadOpened(*token, *blobId, *key);
        // The download cap applies to the sealed blob; this one applies to the opened picture,
        // which may be exactly kMaxMediaBytes long but not a byte more.
        if (opened.second.size() > kMaxMediaBytes)
            throw std::runtime_error("picture too large");
        const Text path = co_await sealProfileImage(
            QStringLiteral("avatar_%1_%2.jpg").arg(sender).arg(m_core.nowMs()), opened.second);
        if (!path)
            co_return;
        // Read after the download and the seal, so it is the picture being replaced now and not
        // one already replaced during those waits.
        const Text previous = m_peerAvatars.value(sender);
        m_peerAvatars.insert(sender, *path);
        if (previous && previous != path)
            co_await deleteAvatarFile(previous);
        co_await m_settings.write(secure_keys::peerAvatars, settings::stringMapText(m_peerAvatars));
        m_core.log(
            QStringLiteral("profile"), QStringLiteral("peer_avatar_set"), Json{{"from", shortId(sender)}});
        postPeerChanged(sender);
        m_upward.notify();
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("avatar_download_fail"), Json{{"err", errorText(error)}});
    }
}

void MediaVault::releaseHeld(const QStringList& conversationIds)
{
    // Gathered first: each fetch begins on this stack and announces itself.
    QList<std::pair<QString, Message>> media;
    // Only loaded conversations give media here, while every held picture is checked below,
    // whichever conversations were named.
    for (const QString& conversationId : conversationIds) {
        if (const Conversation* conversation = m_conversations.loadedById(conversationId)) {
            for (const Message& message : conversation->messages) {
                if (awaitsFetch(message))
                    media.append({conversationId, message});
            }
        }
    }
    QList<std::pair<QString, Json>> pictures;
    for (const auto& [account, held] : m_heldProfiles) {
        if (m_conversations.answeredAccount(account))
            pictures.append({account, held});
    }
    for (const auto& [account, held] : pictures) {
        // Taken out before the fetch starts: removing it afterwards could throw away a hold that
        // takeInProfile has just put back.
        m_heldProfiles.remove(account);
        m_core.spawn(takeInProfile(account, held));
    }
    for (const auto& [conversationId, message] : media)
        fetchLater(conversationId, message.id, message.mediaKey);
}

// Every 1:1 conversation with the peer is marked, not just the first one found.
void MediaVault::postPeerChanged(const QString& peer)
{
    bool named = false;
    for (const Conversation& conversation : m_conversations.all()) {
        if (!conversation.group && conversation.contact.accountId == peer) {
            m_changes.conversation(conversation.contact.id, ConversationChange::details);
            named = true;
        }
    }
    // A picture of someone without a 1:1 conversation shows only where members are listed.
    if (!named)
        m_changes.post(ChangeKind::contacts);
}
