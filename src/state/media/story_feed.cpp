/*
 * Keeps the short-lived stories, own and received, in one list that is mirrored in the message
 * store. A posted file is sealed and uploaded once; the story is then stored, shown and sent to
 * each contact in turn with the blob's id and key. A received story is checked, capped in lifetime
 * and stored, while its media is downloaded only when asked for. Viewing or reacting sends a small
 * control message to the author, whose own feed applies it to the story it names. The list must be
 * loaded from the store first, and expired entries are filtered out on reading.
 */
#include "state/media/story_feed.h"

#include "state/account/account.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "core/async.h"
#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "net/relay_api.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QFile>
#include <QFileInfo>

#include <type_traits>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// Counted in QString's UTF-16 units, so a character outside the basic plane takes two.
constexpr int kStoryQuoteUnits = 60;
// Image stories opened during a run are kept opened; beyond this many the oldest go.
constexpr int kMaxStoryImages = 32;

// A key that is absent or null is none; present with another type is a refusal. A number is taken
// only as a JSON integer (a fraction is refused).
template <typename T> bool optionalField(const Json& object, const char* key, std::optional<T>& out)
{
    // The check below treats anything that is not a QString as an integer, so another type would
    // be tested wrongly without this.
    static_assert(std::is_same_v<T, QString> || std::is_same_v<T, qint64>);
    const auto it = object.find(key);
    // The output is left untouched, so the caller sees none and can tell it from a value.
    if (it == object.end() || it->is_null())
        return true;
    if (std::is_same_v<T, QString> ? !it->is_string() : !it->is_number_integer())
        return false;
    out = it->get<T>();
    return true;
}

// Any kind other than video and audio, including one not known here, is given the picture type.
QString contentTypeOf(const QString& kind)
{
    if (kind == QLatin1String("video"))
        return QStringLiteral("video/mp4");
    if (kind == QLatin1String("audio"))
        return QStringLiteral("audio/mp4");
    return QStringLiteral("image/jpeg");
}

// Absent texts become SQL nulls, so they stay distinct from empty ones. The viewed mark, viewers
// and reactions are not in this row; they are written by their own store calls.
DbRow storyRow(const StoryItem& story)
{
    const auto orNull
        = [](const std::optional<QString>& text) { return text ? QVariant(*text) : QVariant(); };
    DbRow row;
    row.insert(QStringLiteral("id"), story.id);
    row.insert(QStringLiteral("author"), story.author);
    row.insert(QStringLiteral("mine"), story.mine ? 1 : 0);
    row.insert(QStringLiteral("kind"), story.kind);
    row.insert(QStringLiteral("body"), orNull(story.body));
    row.insert(QStringLiteral("blob_id"), orNull(story.blobId));
    row.insert(QStringLiteral("blob_key"), orNull(story.blobKey));
    row.insert(QStringLiteral("content_type"), orNull(story.contentType));
    row.insert(QStringLiteral("ts"), story.ts);
    row.insert(QStringLiteral("expires"), story.expires);
    return row;
}

} // namespace

StoryFeed::StoryFeed(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_messageStore(parts.messageStore)
    , m_storage(parts.storage)
    , m_conversations(parts.conversations)
    , m_trust(parts.trust)
    , m_peers(parts.peers)
    , m_account(parts.account)
    , m_relay(parts.relay)
    , m_media(parts.media)
    , m_courier(parts.courier)
    , m_upward(upward)
{
}

StoryFeed::Text StoryFeed::ownHandle() const
{
    return m_account.handle();
}

// Worked out anew for each post, so blocking a contact takes effect from the next story on. Groups
// and contacts without an account id are left out.
QStringList StoryFeed::audience() const
{
    QStringList audience;
    for (const Conversation& conversation : m_conversations.all()) {
        const Text peer = conversation.contact.accountId;
        if (!conversation.group && peer && !peer->isEmpty() && !m_trust.isBlocked(peer))
            audience.append(*peer);
    }
    return audience;
}

// Tries the nickname, then the handle, then the first six characters of the account id: "a1b2c3d4"
// gives "a1b2c3". applyControl files views and reactions under this text, not under the account
// id.
QString StoryFeed::viewerName(const QString& account) const
{
    for (const Conversation& conversation : m_conversations.all()) {
        if (!conversation.group && conversation.contact.accountId == account) {
            if (!conversation.contact.nickname.isEmpty())
                return conversation.contact.nickname;
            // The first 1:1 conversation decides; one without a nickname goes straight on to the
            // handle.
            break;
        }
    }
    if (const QString handle = m_peers.handleOf(account); !handle.isEmpty())
        return handle;
    return account.left(6);
}

// --- rules ---

bool StoryFeed::isStoryId(const QString& id)
{
    // Exactly the form newId makes: 16 digits or letters a to f, lower case only. Neither a
    // separator nor a dot can pass, which matters because fetchMediaTmp puts the id into a file
    // name.
    if (id.size() != 16)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// Each random byte gives one digit from its low four bits, so 0xA7 gives "7", and 16 bytes make 64
// random bits. A change of length or alphabet must be made in isStoryId too, or receivers drop the
// stories.
QString StoryFeed::newId() const
{
    static const char* digits = "0123456789abcdef";
    const QByteArray draws = m_core.randomBytes(16);
    QString id;
    id.reserve(16);
    for (const char draw : draws)
        id.append(QLatin1Char(digits[static_cast<unsigned char>(draw) & 0x0F]));
    return id;
}

// A story is still shown in the very millisecond it expires; handleIncoming compares the same way.
bool StoryFeed::expired(const StoryItem& story) const
{
    return story.expires < m_core.nowMs();
}

// The quote line above a reply: an image story gives "Status · image status", a text story its own
// words, or "status" when it has none.
QString StoryFeed::replyText(const StoryItem& story)
{
    QString quote;
    if (story.kind == QLatin1String("text"))
        quote = story.body && !story.body->isEmpty() ? *story.body : QStringLiteral("status");
    else
        quote = story.kind + QStringLiteral(" status");
    // A text of 60 units stays whole; one of 61 is cut to 60 and gets the ellipsis on top.
    if (quote.size() > kStoryQuoteUnits)
        quote = quote.left(kStoryQuoteUnits) + QStringLiteral("\u2026");
    return QStringLiteral("Status \u00b7 ") + quote;
}

// --- posting ---

QCoro::Task<void> StoryFeed::postText(QString text)
{
    // Text of nothing but white space posts nothing, and what is sent carries no white space at
    // either end.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return;
    Json fields = Json::object();
    fields["kind"] = "text";
    fields["text"] = trimmed;
    co_await post(fields);
}

QCoro::Task<void> StoryFeed::postImage(QString file)
{
    co_await postMedia(file, QStringLiteral("image"));
}

QCoro::Task<void> StoryFeed::postVideo(QString file)
{
    co_await postMedia(file, QStringLiteral("video"));
}

QCoro::Task<void> StoryFeed::postAudio(QString file)
{
    co_await postMedia(file, QStringLiteral("audio"));
}

// The story is made only after the upload has answered with a blob id, so a failed read or upload
// throws to the caller and leaves no half-made story behind.
QCoro::Task<void> StoryFeed::postMedia(QString file, QString kind)
{
    const Text token = co_await m_secureStore.readToken();
    if (!token)
        co_return;
    // Every story file is bounded before it is read: a picture too, since it is read whole.
    const qint64 size = QFileInfo(file).size();
    // A video or audio file that is too large leaves a notice through guardSize and ends quietly;
    // a picture throws instead, so callers must expect both.
    if (kind == QLatin1String("video") && !m_media.guardSize(size, {MediaSubject::video}))
        co_return;
    if (kind == QLatin1String("audio") && !m_media.guardSize(size, {MediaSubject::audio}))
        co_return;
    if (kind == QLatin1String("image") && size > kMaxFileBytes)
        throw std::runtime_error("picture too large");
    auto reading = offThread([file] {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the file");
        // Asks for one byte more than allowed: if the file grew after its size was taken, that
        // extra byte shows it and the read is refused, rather than a cut-off file being posted.
        QByteArray bytes = in.read(kMaxFileBytes + 1);
        if (in.error() != QFileDevice::NoError || bytes.size() > kMaxFileBytes)
            throw std::runtime_error("cannot read the file");
        // Sealed in the same background step as the read, so neither the disk nor the encryption
        // holds up the calling thread.
        return MediaCrypto::seal(bytes);
    });
    const SealedMedia sealed = co_await std::move(reading);
    const QString contentType = contentTypeOf(kind);
    const QString blobId = co_await RelayApi(m_relay.url()).uploadBlob(*token, contentType, sealed.blob);
    Json fields = Json::object();
    fields["kind"] = kind;
    fields["blobId"] = blobId;
    fields["key"] = sealed.keyB64;
    fields["ct"] = contentType;
    co_await post(fields);
    if (kind == QLatin1String("image"))
        m_imageCache.clear();
}

// Puts the story in the list, the store and the view before sending it, so the author sees it even
// if no contact can be reached. The fields sent and the local item share one id, time stamp and
// expiry.
QCoro::Task<void> StoryFeed::post(Json fields)
{
    const QString id = newId();
    const qint64 ts = m_core.nowMs();
    fields["id"] = id;
    fields["ts"] = ts;
    fields["exp"] = ts + kLifetimeMs;

    StoryItem story;
    story.id = id;
    story.mine = true;
    story.kind = textAt(fields, "kind").value_or(QString());
    story.body = textAt(fields, "text");
    story.blobId = textAt(fields, "blobId");
    story.blobKey = textAt(fields, "key");
    story.contentType = textAt(fields, "ct");
    story.ts = ts;
    story.expires = ts + kLifetimeMs;
    // The list gets a copy and the code below goes on with the local one, since a reference into
    // the list could go stale during the waits.
    m_stories.append(story);
    co_await m_messageStore.insertStory(storyRow(story));
    m_upward.changed();

    const QStringList audience = this->audience();
    // Encoded once: every contact gets the same payload and thus the same blob and key, unlike
    // profile pictures, which are uploaded per peer.
    const QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::encode(payload::StoryMessage{fields}));
    int sent = 0;
    for (const QString& peer : audience) {
        // Caught per contact, so one failure does not keep the story from the rest. Only fan-outs
        // that went through whole are counted in the log.
        try {
            QCoro::Task<bool> sending = m_courier.sealFanOut(peer, plaintext, QStringLiteral("none"));
            if (co_await std::move(sending))
                ++sent;
        } catch (const std::exception& error) {
            m_core.log(QStringLiteral("error"), QStringLiteral("story_send_fail"),
                Json{{"to", shortId(peer)}, {"err", errorText(error)}});
        }
    }
    m_core.log(QStringLiteral("story"), QStringLiteral("posted"), Json{{"kind", story.kind}, {"to", sent}});
}

// Takes the story out of the list before the wait, so a second call for it finds nothing and
// stops. This works on the local list and store only; no message goes to the contacts from here.
QCoro::Task<void> StoryFeed::deleteMine(StoryItem story)
{
    if (!story.mine)
        co_return;
    const qsizetype removed
        = m_stories.removeIf([&](const StoryItem& item) { return item.mine && item.id == story.id; });
    if (removed == 0)
        co_return;
    co_await m_messageStore.deleteStory(story.id);
    m_core.log(QStringLiteral("story"), QStringLiteral("deleted_mine"));
    m_upward.changed();
}

// --- reading ---

QList<StoryItem> StoryFeed::storiesOf(const QString& author) const
{
    // An empty author asks for the own stories, which post leaves without one. Comparing the mine
    // flag as well keeps a received story with an empty sender from showing up among them.
    QList<StoryItem> out;
    for (const StoryItem& story : m_stories) {
        if (story.author == author && story.mine == author.isEmpty() && !expired(story))
            out.append(story);
    }
    return out;
}

QList<StoryItem> StoryFeed::mine() const
{
    return storiesOf(QString());
}

// Authors with something unviewed come first, then the others, both in order of first appearance.
// For A viewed, B unviewed, A unviewed, C viewed, the unviewed list is B, A and the full one A, B,
// C, so the answer is B, A, C.
QStringList StoryFeed::authors() const
{
    QStringList unviewed;
    QStringList all;
    for (const StoryItem& story : m_stories) {
        if (story.mine || expired(story))
            continue;
        if (!all.contains(story.author))
            all.append(story.author);
        if (!story.viewed && !unviewed.contains(story.author))
            unviewed.append(story.author);
    }
    QStringList out = unviewed;
    for (const QString& author : all) {
        if (!unviewed.contains(author))
            out.append(author);
    }
    return out;
}

bool StoryFeed::hasUnviewedFrom(const QString& author) const
{
    for (const StoryItem& story : m_stories) {
        if (!story.mine && story.author == author && !story.viewed && !expired(story))
            return true;
    }
    return false;
}

// --- viewing, reacting, replying ---

QCoro::Task<void> StoryFeed::markViewed(StoryItem story)
{
    // The argument is a copy, so the live entry is looked up by id and author; one deleted
    // meanwhile is simply not found.
    StoryItem* live = nullptr;
    for (StoryItem& item : m_stories) {
        if (!item.mine && item.id == story.id && item.author == story.author) {
            live = &item;
            break;
        }
    }
    if (!live || live->viewed)
        co_return;
    // Set before the first wait, so a second call in the meantime stops above and the author gets
    // one receipt at most. A receipt that fails to go out is not tried again.
    live->viewed = true;
    // Copied because the pointer into the list may no longer hold after the wait, when stories may
    // have been added or removed.
    const QString author = live->author;
    co_await m_messageStore.markStoryViewed(story.id);
    m_upward.changed();
    const Json control{{"op", "story_view"}, {"target", story.id}};
    if (!author.isEmpty())
        co_await sendControl(author, control);
}

// Nothing is kept locally: the reaction exists only as the control message, which the author's
// applyControl records.
QCoro::Task<void> StoryFeed::react(StoryItem story, QString emoji)
{
    if (story.mine || story.author.isEmpty() || emoji.isEmpty())
        co_return;
    const Json control{{"op", "story_react"}, {"target", story.id}, {"emoji", emoji}};
    co_await sendControl(story.author, control);
    m_core.log(QStringLiteral("story"), QStringLiteral("react_sent"), Json{{"emoji", emoji}});
}

void StoryFeed::reply(const StoryItem& story, const QString& text)
{
    if (story.mine || story.author.isEmpty() || text.trimmed().isEmpty())
        return;
    // Goes to the author through m_upward with the quote beside it. The text is passed as typed;
    // trimming only serves the emptiness check.
    m_upward.reply(story.author, text, replyText(story));
    m_core.log(QStringLiteral("story"), QStringLiteral("reply_sent"), Json::object());
}

// Wraps the control under "ctl", with the own handle under "h" when there is one. Failures end
// here, so callers go on as if it had been sent.
QCoro::Task<void> StoryFeed::sendControl(QString author, Json control)
{
    try {
        Json message{{"ctl", control}};
        if (const Text handle = ownHandle(); handle && !handle->isEmpty())
            message["h"] = *handle;
        // Receipts and reactions go without a wake hint.
        QCoro::Task<bool> sending = m_courier.sealFanOut(author, PayloadCodec::bytes(message), QString());
        co_await std::move(sending);
    } catch (const std::exception&) {
        // A lost receipt or reaction costs nothing the user relies on.
    }
}

void StoryFeed::applyControl(const QString& peer, const Json& control)
{
    const Text op = textAt(control, "op");
    const Text target = textAt(control, "target");
    if (!op || !target)
        return;
    StoryItem* story = nullptr;
    // Only own stories are searched, so a control that names someone else's story, or one already
    // deleted, changes nothing.
    for (StoryItem& item : m_stories) {
        if (item.mine && item.id == *target) {
            story = &item;
            break;
        }
    }
    if (!story)
        return;
    const QString display = viewerName(peer);
    if (*op == QLatin1String("story_view")) {
        // A repeated receipt under the same name is neither stored nor announced again.
        if (story->viewers.contains(display))
            return;
        story->viewers.append(display);
        // Stored as a single text: Ana and then Ben gives "Ana,Ben". The write runs in the
        // background, as this method cannot wait.
        m_core.spawn(m_messageStore.setStoryViewers(story->id, story->viewers.join(QLatin1Char(','))));
        m_core.log(QStringLiteral("story"), QStringLiteral("view_receipt"), Json{{"from", shortId(peer)}});
    } else if (*op == QLatin1String("story_react")) {
        const Text emoji = textAt(control, "emoji");
        if (!emoji || emoji->isEmpty() || emoji->size() > payload::kMaxStoryEmojiUnits)
            return;
        // A later reaction under the same name replaces the earlier one, and the whole map is then
        // written as one JSON object.
        story->reactions.insert(display, *emoji);
        Json reactions = Json::object();
        for (auto it = story->reactions.cbegin(); it != story->reactions.cend(); ++it)
            reactions[it.key().toStdString()] = it.value().toStdString();
        m_core.spawn(m_messageStore.setStoryReactions(story->id, QString::fromUtf8(json::dump(reactions))));
        m_core.log(QStringLiteral("story"), QStringLiteral("react_recv"), Json{{"from", shortId(peer)}});
    } else {
        // An unknown operation leaves before the change is announced.
        return;
    }
    m_upward.changed();
}

// --- receiving ---

QCoro::Task<void> StoryFeed::handleIncoming(QString sender, Json story)
{
    std::optional<QString> id, kind, text, blobId, key, ct;
    std::optional<qint64> exp, ts;
    // One field of the wrong type drops the whole story. Missing fields are accepted except for
    // the id and the kind.
    if (!story.is_object() || !optionalField(story, "id", id) || !optionalField(story, "kind", kind)
        || !optionalField(story, "text", text) || !optionalField(story, "blobId", blobId)
        || !optionalField(story, "key", key) || !optionalField(story, "ct", ct)
        || !optionalField(story, "exp", exp) || !optionalField(story, "ts", ts) || !id || !kind)
        co_return;
    // The id names a temporary file later: only the form this system makes is taken.
    if (!isStoryId(*id)) {
        m_core.log(QStringLiteral("story"), QStringLiteral("bad_id_drop"), Json{{"from", shortId(sender)}});
        co_return;
    }
    // An id already in the list is dropped whoever sent it, so a second delivery neither doubles a
    // story nor alters the first.
    for (const StoryItem& item : m_stories) {
        if (item.id == *id)
            co_return;
    }
    const qint64 now = m_core.nowMs();
    // Without a time stamp the story counts as posted now, and without an expiry it gets the full
    // lifetime from now.
    const qint64 posted = ts.value_or(now);
    qint64 expires = exp.value_or(now + kLifetimeMs);
    if (expires < now)
        co_return;
    // No story outlives a day from its time stamp (or from now, for a stamp in the future).
    expires = std::min(expires, std::min(posted, now) + kLifetimeMs);
    // Checked again because the cap may have moved the expiry into the past. A story stamped 30
    // hours ago that claims one more hour is capped to 24 hours after its stamp, six hours ago,
    // and dropped. One stamped two hours ahead with an expiry 26 hours ahead is kept, but ends 24
    // hours from now.
    if (expires < now)
        co_return;
    // Only the id is dropped, not the story: its text still shows, and both fetch methods answer
    // none for it.
    if (blobId && !MediaVault::isBlobId(*blobId))
        blobId.reset();

    StoryItem item;
    item.id = *id;
    // The author is the sender the message came from; the payload has no say in it.
    item.author = sender;
    item.kind = *kind;
    item.body = text;
    item.blobId = blobId;
    item.blobKey = key;
    item.contentType = ct;
    item.ts = posted;
    item.expires = expires;
    // Added before the store write is awaited, so the same story arriving during that wait is
    // caught by the duplicate check above.
    m_stories.append(item);
    co_await m_messageStore.insertStory(storyRow(item));
    m_core.log(
        QStringLiteral("story"), QStringLiteral("recv"), Json{{"from", shortId(sender)}, {"kind", *kind}});
    m_upward.changed();
}

// --- media ---

QCoro::Task<std::optional<QByteArray>> StoryFeed::fetchImage(StoryItem story)
{
    // A picture already opened in this run needs no token and no download.
    if (const std::optional<QByteArray> cached = m_imageCache.value(story.id))
        co_return QByteArray(*cached);
    if (!story.blobId || !story.blobKey || !isStoryId(story.id))
        co_return std::nullopt;
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token)
            co_return std::nullopt;
        const QPair<QByteArray, QByteArray> opened
            = co_await m_media.downloadOpened(*token, *story.blobId, *story.blobKey);
        // Only successes are kept, so a failed picture is downloaded again at the next request.
        // The 33rd picture pushes out the oldest.
        m_imageCache.insert(story.id, opened.second);
        m_imageCache.trimTo(kMaxStoryImages);
        co_return QByteArray(opened.second);
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("story_fetch_fail"), Json{{"err", errorText(error)}});
    }
    co_return std::nullopt;
}

QCoro::Task<StoryFeed::Text> StoryFeed::fetchMediaTmp(StoryItem story)
{
    // The id is checked again right where it is about to become part of a path, whatever way the
    // story came into the list.
    if (!story.blobId || !story.blobKey || !isStoryId(story.id))
        co_return std::nullopt;
    const Text tmp = m_storage.dirFor(QStringLiteral("tmp"));
    if (!tmp)
        co_return std::nullopt;
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token)
            co_return std::nullopt;
        const QPair<QByteArray, QByteArray> opened
            = co_await m_media.downloadOpened(*token, *story.blobId, *story.blobKey);
        // The name depends only on id and kind, so fetching the same story again overwrites its
        // file instead of adding another. Anything but audio gets the video ending.
        const QString path = *tmp + QStringLiteral("/story_") + story.id
            + (story.kind == QLatin1String("audio") ? QStringLiteral(".m4a") : QStringLiteral(".mp4"));
        auto writing = offThread([path, bytes = opened.second] {
            QFile out(path);
            // Flushing pushes QFile's buffer out, so a write that fails only then, for instance on
            // a full disk, is reported too and no path is returned.
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()
                || !out.flush())
                throw std::runtime_error("cannot write the temporary file");
            out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        });
        co_await std::move(writing);
        co_return path;
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("story_fetch_fail"), Json{{"err", errorText(error)}});
    }
    co_return std::nullopt;
}

// --- loading and forgetting ---

QCoro::Task<bool> StoryFeed::loadStored(quint64 generation)
{
    // Expired stories are deleted from the store first, so they are not among the rows read next.
    co_await m_messageStore.purgeExpiredStories(m_core.nowMs());
    const QList<DbRow> rows = co_await m_messageStore.loadStories();
    // If the store was replaced during the waits, these rows belong to the old one. They are
    // discarded and the current list stays, which is why it is cleared only below.
    if (generation != m_core.storeGeneration())
        co_return false;
    m_stories.clear();
    for (const DbRow& row : rows) {
        // A row that cannot be turned into a story is skipped, so it does not keep the others from
        // loading.
        try {
            m_stories.append(StoryItem::fromRow(row));
        } catch (const std::exception&) {
        }
    }
    co_return true;
}

// Clears memory only, not the stored rows. The cache has to go with the list, since it holds
// opened pictures of the account being forgotten.
void StoryFeed::forgetAccount()
{
    m_stories.clear();
    m_imageCache.clear();
}
