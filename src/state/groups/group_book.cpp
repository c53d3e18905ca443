// Groups: the group record and its conversation, creation, the management operations with their
// refusals and the queries the screens make. The metadata message and group photos are in
// group_book_meta.cpp; texts, controls and polls in group_book_messaging.cpp and
// group_book_receive.cpp.
#include "state/groups/group_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"

#include "core/clock.h"
#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "net/relay_api.h"
#include "state/account/settings_codec.h"
#include "state/groups/group_canonical.h"
#include "state/media/media_vault.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"

namespace {

using statetext::errorText;

// Used both for the upload and in the avatar record, so the two name the same content type.
constexpr const char* kGroupJpeg = "image/jpeg";

QString quoted(const QString& text)
{
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

} // namespace

GroupBook::GroupBook(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_messageStore(parts.messageStore)
    , m_storage(parts.storage)
    , m_changes(parts.changes)
    , m_trust(parts.trust)
    , m_media(parts.media)
    , m_calls(parts.calls)
    , m_notifier(parts.notifier)
    , m_conversations(parts.conversations)
    , m_account(parts.account)
    , m_peers(parts.peers)
    , m_outbox(parts.outbox)
    , m_flow(parts.flow)
    , m_relay(parts.relay)
    , m_courier(parts.courier)
    , m_upward(upward)
{
}

GroupBook::~GroupBook() = default;

// Unset while there is no account, so callers test it before dereferencing.
GroupBook::Text GroupBook::ownAccountId() const
{
    return m_account.accountId();
}

GroupBook::Text GroupBook::ownHandle() const
{
    return m_account.handle();
}

// --- state, loading and forgetting ---

void GroupBook::loadAvatars(const Text& stored)
{
    // Replaces the whole map, so records held only in memory are dropped. The text has to be in
    // the form avatarsText() and saveAvatars() produce: one JSON object keyed by gid.
    m_avatars = settings::objectMapFrom(stored);
}

// Changes memory only and tells whether a record was there; the stored copy keeps the entry until
// the map is saved again.
bool GroupBook::forgetAvatar(const QString& gid)
{
    return m_avatars.remove(gid);
}

QString GroupBook::avatarsText() const
{
    Json avatars = Json::object();
    for (const auto& [gid, record] : m_avatars)
        avatars[gid.toStdString()] = record;
    return QString::fromUtf8(json::dump(avatars));
}

// Clears what is held in memory; nothing here touches the stores.
void GroupBook::reset()
{
    m_error = std::nullopt;
    m_avatars.clear();
    m_typingSent.clear();
}

// --- the record and its conversation ---

Conversation* GroupBook::conversationOf(const QString& gid)
{
    Conversation* conversation = m_conversations.loadedById(Group::convIdFor(gid));
    return conversation && conversation->group ? conversation : nullptr;
}

// Derives the contact wholly from the group: the id and handle come from the gid and stay fixed,
// while the nickname follows the name. A gid of "abc" gives the handle "group:abc". Fields not set
// here keep their defaults, which matters where the result replaces an existing contact.
Contact GroupBook::contactFor(const Group& group)
{
    Contact contact;
    contact.id = group.convId();
    contact.nickname = group.name;
    contact.handle = QStringLiteral("group:") + group.gid;
    return contact;
}

QString GroupBook::newGid()
{
    return codec::base64Url(m_core.randomBytes(16)); // base64url without padding: 22 characters
}

// Puts the group into its held conversation, replacing any record there, and queues the group and
// contact rows for storage without waiting for the writes. The returned reference points into the
// conversation book, so copy what has to outlive later changes to it.
Conversation& GroupBook::attachConversation(const Group& group)
{
    const Contact contact = contactFor(group);
    // A conversation restored without its group gets it back.
    Conversation* conversation = &m_conversations.hold(contact);
    conversation->group = group;
    m_core.spawn(m_messageStore.upsertGroup(group));
    m_core.spawn(m_messageStore.upsertContact(contact, m_core.nowMs()));
    return *conversation;
}

void GroupBook::saveAvatars()
{
    Json avatars = Json::object();
    for (const auto& [gid, record] : m_avatars)
        avatars[gid.toStdString()] = record;
    m_core.spawn(m_secureStore.saveGroupAvatars(QString::fromUtf8(json::dump(avatars))));
}

// --- creating ---

std::optional<Conversation> GroupBook::create(const QString& name, const QStringList& memberIds)
{
    m_error.reset();
    if (!ownAccountId()) {
        m_error = QString::fromUtf8(kNoAccountText);
        return std::nullopt;
    }
    const QString trimmed = groupmeta::nameFrom(name);
    if (trimmed.isEmpty()) {
        m_error = QString::fromUtf8(kNameText);
        return std::nullopt;
    }
    const QString me = *ownAccountId();
    QStringList others;
    for (const QString& raw : memberIds) {
        // Normalising first lets the duplicate and own-account tests catch different spellings of
        // one id. A list with the same valid id twice and the user's own id leaves one entry.
        const QString id = ConversationBook::normaliseAccountId(raw);
        // Blank ids and anything that is not an account id never reach a relay path or a key map.
        if (id.isEmpty() || !ConversationBook::isValidAccountId(id)
            || id == ConversationBook::normaliseAccountId(me) || others.contains(id))
            continue;
        others.append(id);
    }
    if (others.isEmpty()) {
        m_error = QString::fromUtf8(kPickText);
        return std::nullopt;
    }
    // The creator counts towards the limit, hence the added one: three picked accounts make a
    // group of four.
    if (others.size() + 1 > groupmeta::kMaxMembers) {
        m_error = QString::fromUtf8(kTooBigText);
        return std::nullopt;
    }
    Group group;
    group.gid = newGid();
    group.name = trimmed;
    // The creator goes first and is the only admin at the start. The order of members matters
    // later, because leave() hands the admin role to the first one remaining.
    group.members = QStringList{me} + others;
    group.admins = {me};
    group.createdBy = me;
    // Starts at 1, and commitChange() adds one for each change, so the first change made here goes
    // out as epoch 2.
    group.epoch = 1;
    Conversation& conversation = attachConversation(group);
    const int n = int(group.members.size());
    m_conversations.insertSystemNotice(group.convId(),
        QStringLiteral("You created ") + quoted(trimmed)
            + QStringLiteral(" \u00b7 %1 members. End-to-end encrypted.").arg(n));
    // A copy, taken before the observers are told, so there is still something to return if the
    // conversation is no longer held afterwards.
    const Conversation result = conversation;
    m_core.log(QStringLiteral("group"), QStringLiteral("created"), Json{{"n", n}});
    m_changes.post(ChangeKind::groups);
    m_changes.conversation(result.contact.id,
        ConversationChange::added | ConversationChange::order | ConversationChange::messages);
    m_upward.notify();
    m_core.spawn(broadcastMeta(group, QStringLiteral("create")));
    // Prefers the conversation as it stands now, since the steps above may have altered it, and
    // falls back to the earlier copy.
    return conversationOf(group.gid) ? std::optional<Conversation>(*conversationOf(group.gid)) : result;
}

// --- management ---

void GroupBook::commitChange(Conversation& conversation, const QStringList& notices, const QString& action,
    Json data, const QString& op)
{
    Group& group = *conversation.group;
    group.epoch += 1;
    const QString conversationId = conversation.contact.id;
    // Copied after the epoch is raised, so storage, log and broadcast agree: a group at epoch 4 is
    // stored, logged and sent as 5, even if the live record changes meanwhile.
    const Group snapshot = group;
    m_core.spawn(m_messageStore.upsertGroup(snapshot));
    for (const QString& text : notices)
        m_conversations.insertSystemNotice(conversationId, text);
    data["e"] = snapshot.epoch;
    m_core.log(QStringLiteral("group"), action, data);
    m_changes.post(ChangeKind::groups);
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
    m_core.spawn(broadcastMeta(snapshot, op));
}

// The shared gate for admin operations. It clears the last error, then returns nullptr silently
// for an unknown conversation, one without a group or a missing account, and also for an ended
// group when `live` is set. Only a user who is not an admin gets the refusal text. On success
// ownAccountId() is known to be set, which removeMember() relies on.
Conversation* GroupBook::adminGroupFor(const QString& conversationId, const char* refusal, bool live)
{
    m_error.reset();
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId() || (live && conversation->group->ended))
        return nullptr;
    if (!conversation->group->isAdmin(*ownAccountId())) {
        m_error = QString::fromUtf8(refusal);
        return nullptr;
    }
    return conversation;
}

QCoro::Task<bool> GroupBook::rename(QString conversationId, QString name)
{
    // Passing false for `live` lets an admin rename a group that has ended.
    Conversation* conversation = adminGroupFor(conversationId, kRenameAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    const QString trimmed = groupmeta::nameFrom(name);
    if (trimmed.isEmpty()) {
        m_error = QString::fromUtf8(kNameText);
        co_return false;
    }
    // Compared after cleaning, so a name that differs only in what nameFrom() strips costs no
    // epoch and sends nothing.
    if (trimmed == group.name)
        co_return false;
    group.name = trimmed;
    // The name is held twice, in the group and as the contact's nickname, and both must change
    // together. commitChange() stores only the group, so the contact row is renamed separately.
    conversation->contact = contactFor(group);
    m_core.spawn(m_messageStore.renameContact(conversationId, trimmed));
    commitChange(*conversation, {QStringLiteral("You renamed the group to ") + quoted(trimmed)},
        QStringLiteral("rename"), Json::object(), QStringLiteral("rename"));
    co_return true;
}

QCoro::Task<bool> GroupBook::setDescription(QString conversationId, QString text)
{
    Conversation* conversation = adminGroupFor(conversationId, kDescAdminText, true);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    // Unlike a name, a description may be empty: that removes it, and only the notice differs.
    const QString trimmed = groupmeta::descriptionFrom(text);
    if (trimmed == group.description)
        co_return false;
    group.description = trimmed;
    commitChange(*conversation,
        {trimmed.isEmpty() ? QStringLiteral("You removed the group description")
                           : QStringLiteral("You updated the group description")},
        QStringLiteral("desc"), Json::object(), QStringLiteral("desc"));
    co_return true;
}

// Uploads one sealed copy for the members, seals a local one for display, and only then changes
// the group. The size, token and channel checks come first, so a refusal there uploads nothing.
QCoro::Task<bool> GroupBook::setAvatar(QString conversationId, QByteArray photoBytes)
{
    Conversation* conversation = adminGroupFor(conversationId, kPhotoAdminText, true);
    if (!conversation)
        co_return false;
    if (!m_media.guardSize(photoBytes.size(), {MediaSubject::photo}, conversationId))
        co_return false;
    const Text token = co_await m_secureStore.readToken();
    if (!token || !m_relay.hasChannel()) {
        m_error = QString::fromUtf8(kConnectText);
        co_return false;
    }
    // Copied out because the conversation pointer may not survive the waits below; the gid is what
    // finds it again.
    const QString gid = conversation->group->gid;
    Json record;
    Text path;
    try {
        // The upload carries only the sealed blob; its key goes into the avatar record next to the
        // blob id, as both are needed to open the photo.
        const SealedMedia sealed = MediaCrypto::seal(photoBytes);
        const QString blobId = co_await RelayApi(m_relay.url())
                                   .uploadBlob(*token, QString::fromLatin1(kGroupJpeg), sealed.blob);
        path = co_await m_media.sealProfileImage(
            QStringLiteral("group_") + gid + QStringLiteral(".jpg"), photoBytes);
        // Without a local file the record and the group stay as they were, and this method sets no
        // error text of its own.
        if (!path)
            co_return false;
        record = Json{{"blobId", blobId}, {"key", sealed.keyB64}, {"contentType", kGroupJpeg}};
        m_avatars.insert(gid, record);
        Json avatars = Json::object();
        for (const auto& [id, entry] : m_avatars)
            avatars[id.toStdString()] = entry;
        co_await m_secureStore.saveGroupAvatars(QString::fromUtf8(json::dump(avatars)));
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("grp_avatar_fail"), Json{{"err", errorText(error)}});
        m_error = QString::fromUtf8(kPhotoFailText);
        co_return false;
    }
    // Looked up afresh after the waits, during which the conversation may have moved or gone.
    conversation = conversationOf(gid);
    if (!conversation)
        co_return false;
    const Text previous = conversation->group->avatarPath;
    conversation->group->avatarPath = path;
    // The old file goes only when its path differs. If the new photo was written to the same path,
    // deleting the previous one would delete the new one.
    if (previous && previous != path)
        m_core.spawn(m_storage.deleteSealed(previous));
    commitChange(*conversation, {QStringLiteral("You changed the group photo")}, QStringLiteral("avatar_set"),
        Json::object(), QStringLiteral("avatar"));
    co_return true;
}

// Skips unusable ids, current members and repeats, and adds the rest. For a group of A and B, the
// list B, C, C adds only C and gives one notice.
QCoro::Task<bool> GroupBook::addMembers(QString conversationId, QStringList accountIds)
{
    Conversation* conversation = adminGroupFor(conversationId, kAddAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    QStringList added;
    for (const QString& raw : accountIds) {
        const QString id = ConversationBook::normaliseAccountId(raw);
        if (id.isEmpty() || !ConversationBook::isValidAccountId(id) || group.isMember(id)
            || added.contains(id))
            continue;
        added.append(id);
    }
    // Also reached when the list was empty or held only invalid ids, so the text is the same in
    // those cases.
    if (added.isEmpty()) {
        m_error = QString::fromUtf8(kAlreadyMembersText);
        co_return false;
    }
    // All or nothing: if the new members together would pass the limit, none is added.
    if (group.members.size() + added.size() > groupmeta::kMaxMembers) {
        m_error = QString::fromUtf8(kTooBigText);
        co_return false;
    }
    group.members += added;
    QStringList notices;
    for (const QString& id : added)
        notices << QStringLiteral("You added ") + senderLabel(id);
    commitChange(
        *conversation, notices, QStringLiteral("add"), Json{{"n", added.size()}}, QStringLiteral("add"));
    co_return true;
}

QCoro::Task<bool> GroupBook::removeMember(QString conversationId, QString accountId)
{
    Conversation* conversation = adminGroupFor(conversationId, kRemoveAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    // Removing oneself is refused here; leave() is the way out, and it also passes on the admin
    // role when needed.
    if (accountId == *ownAccountId()) {
        m_error = QString::fromUtf8(kRemoveSelfText);
        co_return false;
    }
    if (!group.isMember(accountId))
        co_return false;
    group.members.removeAll(accountId);
    // Taken off both lists, so that nobody stays an admin without being a member.
    group.admins.removeAll(accountId);
    commitChange(*conversation, {QStringLiteral("You removed ") + senderLabel(accountId)},
        QStringLiteral("remove"), Json::object(), QStringLiteral("remove"));
    co_return true;
}

QCoro::Task<bool> GroupBook::promote(QString conversationId, QString accountId)
{
    Conversation* conversation = adminGroupFor(conversationId, kPromoteAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    // Only a member who is not yet an admin qualifies, which keeps admins within the member list
    // and free of repeats. Otherwise it returns false without an error text.
    if (!group.isMember(accountId) || group.isAdmin(accountId))
        co_return false;
    group.admins.append(accountId);
    commitChange(*conversation,
        {QStringLiteral("You made ") + senderLabel(accountId) + QStringLiteral(" an admin")},
        QStringLiteral("promote"), Json::object(), QStringLiteral("promote"));
    co_return true;
}

QCoro::Task<bool> GroupBook::demote(QString conversationId, QString accountId)
{
    Conversation* conversation = adminGroupFor(conversationId, kDemoteAdminText, true);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    if (!group.isAdmin(accountId))
        co_return false;
    // The account is known to be an admin at this point, so a count of one means it is the last,
    // and the group would be left with nobody to manage it. With two admins, either can be
    // demoted, including the user.
    if (group.admins.size() == 1) {
        m_error = QString::fromUtf8(kLastAdminText);
        co_return false;
    }
    group.admins.removeAll(accountId);
    commitChange(*conversation,
        {QStringLiteral("You removed ") + senderLabel(accountId) + QStringLiteral(" as admin")},
        QStringLiteral("demote"), Json::object(), QStringLiteral("demote"));
    co_return true;
}

// Makes its own checks instead of using adminGroupFor(), so the message is looked up before the
// admin test: a missing message returns false silently, even for someone who is not an admin.
QCoro::Task<bool> GroupBook::pinMessage(QString conversationId, QString messageId, bool pin)
{
    m_error.reset();
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId() || conversation->group->ended)
        co_return false;
    const Message* message = m_conversations.messageById(conversationId, messageId);
    // Pins are kept by wire id, so a message that has none yet cannot be pinned.
    if (!message || !message->wireId)
        co_return false;
    Group& group = *conversation->group;
    if (!group.isAdmin(*ownAccountId())) {
        m_error = QString::fromUtf8(kPinAdminText);
        co_return false;
    }
    const QString wire = *message->wireId;
    // True when the request changes nothing: pinning what is pinned, or unpinning what is not. It
    // stops here, without a new epoch or a notice.
    if (pin == group.pins.contains(wire))
        co_return false;
    if (pin) {
        group.pins.append(wire);
        // New pins go to the end, so the oldest is at the front and gives way: at the limit, one
        // more pin pushes out the first.
        while (group.pins.size() > kMaxPins)
            group.pins.removeFirst();
    } else {
        group.pins.removeAll(wire);
    }
    const QString op = pin ? QStringLiteral("pin") : QStringLiteral("unpin");
    commitChange(*conversation,
        {pin ? QStringLiteral("You pinned a message") : QStringLiteral("You unpinned a message")}, op,
        Json::object(), op);
    co_return true;
}

void GroupBook::pinMessageLater(const QString& conversationId, const QString& messageId, bool pin)
{
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame; captures would die with the temporary lambda while the task was
    // suspended. The book itself must outlive the task. The result is dropped, so a refusal shows
    // only in m_error.
    m_core.spawn([](GroupBook* self, QString id, QString message, bool on) -> QCoro::Task<void> {
        co_await self->pinMessage(id, message, on);
    }(this, conversationId, messageId, pin));
}

// Open to any member, admin or not, and also in a group that has ended. A second call finds the
// user no longer a member and returns false.
QCoro::Task<bool> GroupBook::leave(QString conversationId)
{
    m_error.reset();
    Conversation* conversation = m_conversations.conversationById(conversationId);
    if (!conversation || !conversation->group || !ownAccountId())
        co_return false;
    Group& group = *conversation->group;
    const QString me = *ownAccountId();
    if (!group.isMember(me))
        co_return false;
    // The broadcast goes to the members before the change: the leave reaches everyone still listed.
    group.members.removeAll(me);
    group.admins.removeAll(me);
    // Keeps a group with members from losing its last admin. If A is the only admin of A, B and C,
    // leaving gives members B and C with B as admin. When the last member leaves, both lists end
    // up empty.
    if (group.admins.isEmpty() && !group.members.isEmpty())
        group.admins = {group.members.first()};
    commitChange(*conversation, {QStringLiteral("You left the group")}, QStringLiteral("leave"),
        Json::object(), QStringLiteral("leave"));
    co_return true;
}

QCoro::Task<bool> GroupBook::dissolve(QString conversationId)
{
    Conversation* conversation = adminGroupFor(conversationId, kEndAdminText, true);
    if (!conversation)
        co_return false;
    // The record stays, marked as ended. From then on the operations that ask for a live group,
    // such as a new description, photo, demotion or pin, return false, and so does a second call
    // here.
    conversation->group->ended = true;
    commitChange(*conversation, {QStringLiteral("You ended the group")}, QStringLiteral("dissolve"),
        Json::object(), QStringLiteral("dissolve"));
    co_return true;
}

// A conversation without a group always passes, and m_error is left alone. In a group only an
// admin passes; a refusal sets the error and announces it at once, so that the screens can show
// it.
bool GroupBook::mayChangeTimer(const Conversation& conversation)
{
    if (!conversation.group)
        return true;
    m_error.reset();
    const Text me = ownAccountId();
    if (me && conversation.group->isAdmin(*me))
        return true;
    m_error = QString::fromUtf8(kTimerAdminText);
    m_changes.conversation(conversation.contact.id, ConversationChange::details);
    m_upward.notify();
    return false;
}

// --- queries for the screens ---

QList<Contact> GroupBook::eligibleContacts() const
{
    QList<Contact> out;
    for (const Conversation& conversation : m_conversations.all()) {
        const Contact& contact = conversation.contact;
        if (!contact.accountId || contact.accountId->isEmpty() || contact.demo || contact.isGroup()
            || m_trust.isBlocked(contact.accountId))
            continue;
        out.append(contact);
    }
    return out;
}

QList<Contact> GroupBook::addEligibleContacts(const QString& conversationId) const
{
    const Conversation* conversation = nullptr;
    for (const Conversation& c : m_conversations.all()) {
        if (c.contact.id == conversationId)
            conversation = &c;
    }
    QList<Contact> out;
    for (const Contact& contact : eligibleContacts()) {
        // When the conversation is unknown or has no group, there are no members to leave out, and
        // the whole eligible list is returned.
        if (!conversation || !conversation->group || !conversation->group->isMember(*contact.accountId))
            out.append(contact);
    }
    return out;
}

// Answers for groups only: a conversation without a group gives false here, although
// mayChangeTimer() lets it pass. It sets no error, so a screen can ask freely.
bool GroupBook::canSetDisappear(const QString& conversationId) const
{
    for (const Conversation& conversation : m_conversations.all()) {
        if (conversation.contact.id == conversationId)
            return conversation.group && ownAccountId() && conversation.group->isAdmin(*ownAccountId());
    }
    return false;
}

// Tries the most telling name first: "You", then the known handle with a colon before it, then the
// contact's nickname, and last the first six characters of the id. An id "abcdefgh" with no other
// name shows as "abcdef". An unset id gives an empty string.
QString GroupBook::senderLabel(const Text& accountId) const
{
    if (!accountId)
        return QString();
    if (ownAccountId() && *accountId == *ownAccountId())
        return QStringLiteral("You");
    const QString handle = m_peers.handles().value(*accountId).value_or(QString());
    if (!handle.isEmpty())
        return QStringLiteral(":") + handle;
    for (const Conversation& conversation : m_conversations.all()) {
        if (!conversation.group && conversation.contact.accountId
            && ConversationBook::normaliseAccountId(*conversation.contact.accountId)
                == ConversationBook::normaliseAccountId(*accountId)) {
            if (!conversation.contact.nickname.isEmpty())
                return m_conversations.contactDisplay(conversation.contact);
            // The matching contact has no nickname, so the search ends and the shortened id is
            // used.
            break;
        }
    }
    return accountId->left(6);
}

QString GroupBook::pinnedPreview(const QString& conversationId, const QString& wireId) const
{
    for (const Conversation& conversation : m_conversations.all()) {
        if (conversation.contact.id != conversationId)
            continue;
        for (const Message& message : conversation.messages) {
            // A message without a wire id never matches. Plain text is shown as it is, while media
            // uses its preview.
            if (message.wireId == wireId)
                return message.mediaKind == MediaKind::none ? message.text : message.preview();
        }
    }
    // Reached when the conversation is unknown or the pinned message is not among those it holds,
    // so the pin still has a label.
    return QStringLiteral("Pinned message");
}
