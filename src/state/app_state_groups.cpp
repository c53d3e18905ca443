// Groups: the group record and its conversation, creation, the management operations with their
// refusals, the signed metadata message (built, signed, verified and adopted) and group photos. Group
// texts, controls and polls are in app_state_group_messaging.cpp.
//
// A peer's metadata is adopted only when its actor ("by") is the account that sent the envelope, whose
// identity the pairwise session has proven, and its signature holds when it carries one: an old signed
// change relayed by someone else (a removed member, say) is refused whatever its epoch.
#include "state/app_state.h"

#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "diag/event_log.h"
#include "state/group_canonical.h"
#include "state/payload_codec.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QDateTime>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

constexpr const char* kGroupJpeg = "image/jpeg";

// Builds a JSON array in the order of the list. An empty list gives an empty array, not null, so a
// reader can tell "nobody" from a missing field.
Json listJson(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& item : list)
        out.push_back(item);
    return out;
}

QString quoted(const QString& text)
{
    return QStringLiteral("\u201c") + text + QStringLiteral("\u201d");
}

// Compares as sets, so order and repeats don't count: [A, B, B] equals [B, A]. The authorisation
// of a leave relies on this, because two devices may hold the same members in a different order.
bool sameSet(const QStringList& a, const QStringList& b)
{
    return QSet<QString>(a.cbegin(), a.cend()) == QSet<QString>(b.cbegin(), b.cend());
}

// Takes the list by value and edits that copy, so the caller's list, such as the old member list
// during adoption, stays intact.
QStringList without(QStringList list, const QString& id)
{
    list.removeAll(id);
    return list;
}

// A list of account ids as read from a peer: none when it is not a list or holds anything but valid
// account ids; repeats are dropped, first occurrence kept.
std::optional<QStringList> accountList(const Json& meta, const char* key)
{
    const auto it = meta.find(key);
    // A missing or null field gives an empty list, which means "not stated" to the caller. Only a
    // present but invalid field gives nullopt, which makes _adoptGroupMeta drop the message.
    if (it == meta.end() || it->is_null())
        return QStringList();
    if (!it->is_array())
        return std::nullopt;
    QStringList out;
    for (const Json& item : *it) {
        const QString id = PayloadCodec::textForm(item);
        if (!AppState::isValidAccountId(id))
            return std::nullopt;
        // The repeat test runs on the normalised form, so two spellings of one account collapse
        // into a single entry. The member limit in _adoptGroupMeta is checked against this reduced
        // list.
        const QString normal = AppState::normaliseAccountId(id);
        if (!out.contains(normal))
            out.append(normal);
    }
    return out;
}

} // namespace

// --- the record and its conversation ---

Conversation* AppState::_groupConvo(const QString& gid)
{
    // Finds the conversation that belongs to a group id. A conversation that exists but has lost
    // its group record also gives null, so adoption treats that group as not held and
    // _attachGroupConversation can restore it. The pointer leads into m_conversations and must be
    // looked up again after any suspension, since the list can change meanwhile.
    const QString id = Group::convIdFor(gid);
    for (Conversation& conversation : m_conversations) {
        if (conversation.contact.id == id)
            return conversation.group ? &conversation : nullptr;
    }
    return nullptr;
}

// Derives the contact entry from the group record, with the name copied into the nickname. That
// copy doesn't follow later changes, so code that alters group.name has to rebuild the contact as
// well. No account id is set, because a group isn't an account.
Contact AppState::_groupContact(const Group& group)
{
    Contact contact;
    contact.id = group.convId();
    contact.nickname = group.name;
    contact.handle = QStringLiteral("group:") + group.gid;
    return contact;
}

QString AppState::_newGid()
{
    return codec::base64Url(m_core->randomBytes(16)); // base64url without padding: 22 characters
}

// Ties a group record to its conversation, creating one at the top of the list when none exists,
// and queues both for storage. An existing conversation keeps its messages and its place. The
// returned reference points into m_conversations, so it must not be kept across anything that adds
// or moves conversations.
Conversation& AppState::_attachGroupConversation(const Group& group)
{
    const Contact contact = _groupContact(group);
    Conversation* conversation = nullptr;
    for (Conversation& existing : m_conversations) {
        if (existing.contact.id == contact.id)
            conversation = &existing;
    }
    if (!conversation) {
        Conversation fresh;
        fresh.contact = contact;
        m_conversations.prepend(fresh);
        // The address is taken after the prepend, from the list itself. Pointing at the local
        // object would leave changes in a copy that dies with this block.
        conversation = &m_conversations.first();
    } else {
        conversation->contact = contact; // a conversation restored without its group gets it back
    }
    conversation->group = group;
    m_core->spawn(m_messageStore->upsertGroup(group));
    m_core->spawn(m_messageStore->upsertContact(contact, m_core->nowMs()));
    return *conversation;
}

// Writes the whole avatar map each time, not one entry, so m_groupAvatars must already hold the
// new record when this is called. The save is only started here; callers don't wait for it.
void AppState::_saveGroupAvatars()
{
    Json avatars = Json::object();
    for (const auto& [gid, record] : m_groupAvatars)
        avatars[gid.toStdString()] = record;
    m_core->spawn(m_secureStore->saveGroupAvatars(QString::fromUtf8(json::dump(avatars))));
}

// --- creating ---

std::optional<Conversation> AppState::createGroup(const QString& name, const QStringList& memberIds)
{
    // The error is cleared on entry, so after a call m_groupError speaks of this attempt and not
    // of an earlier one.
    m_groupError.reset();
    if (!m_accountId) {
        m_groupError = QString::fromUtf8(kGroupNoAccountText);
        return std::nullopt;
    }
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        m_groupError = QString::fromUtf8(kGroupNameText);
        return std::nullopt;
    }
    const QString me = *m_accountId;
    QStringList others;
    for (const QString& raw : memberIds) {
        const QString id = normaliseAccountId(raw);
        // Blank ids and anything that is not an account id never reach a relay path or a key map.
        if (id.isEmpty() || !isValidAccountId(id) || id == normaliseAccountId(me) || others.contains(id))
            continue;
        others.append(id);
    }
    if (others.isEmpty()) {
        m_groupError = QString::fromUtf8(kGroupPickText);
        return std::nullopt;
    }
    // The list holds only the others, so one is added for the creator. With a limit of N, N - 1
    // invited accounts still pass and N are refused. Blank, invalid and repeated ids were dropped
    // before and don't count.
    if (others.size() + 1 > groupmeta::kMaxMembers) {
        m_groupError = QString::fromUtf8(kGroupTooBigText);
        return std::nullopt;
    }
    Group group;
    group.gid = _newGid();
    group.name = trimmed;
    group.members = QStringList{me} + others;
    group.admins = {me};
    group.createdBy = me;
    // Numbering starts at 1, and each later change adds one. Epoch 0 has a meaning of its own in
    // _adoptGroupMeta, where a record at 0 may take its first admins from the incoming message, so
    // a new group must not start there.
    group.epoch = 1;
    Conversation& conversation = _attachGroupConversation(group);
    const int n = int(group.members.size());
    _insertSystemNotice(group.convId(),
        QStringLiteral("You created ") + quoted(trimmed)
            + QStringLiteral(" \u00b7 %1 members. End-to-end encrypted.").arg(n));
    const Conversation result = conversation;
    m_core->log(QStringLiteral("group"), QStringLiteral("created"), Json{{"n", n}});
    m_changes->post(ChangeKind::groups);
    m_changes->conversation(result.contact.id,
        ConversationChange::added | ConversationChange::order | ConversationChange::messages);
    notifyListeners();
    // The group is complete on this device before anything is sent. The broadcast gets its own
    // copy of the record and runs on by itself, so creation doesn't wait for the network.
    m_core->spawn(_broadcastGroupMeta(group, QStringLiteral("create")));
    // The listeners have just run and may have changed the conversation, so it is read afresh. The
    // earlier copy serves only if it is no longer in the list.
    return _groupConvo(group.gid) ? std::optional<Conversation>(*_groupConvo(group.gid)) : result;
}

// --- management ---

void AppState::_commitGroupChange(Conversation& conversation, const QStringList& notices,
    const QString& action, Json data, const QString& op)
{
    Group& group = *conversation.group;
    group.epoch += 1;
    const QString conversationId = conversation.contact.id;
    // The copy is taken after the epoch is raised, because storing and sending go on after this
    // method returns. Two quick changes from epoch 5 therefore go out as 6 and 7, each with its
    // own state, and not twice with the latest one.
    const Group snapshot = group;
    m_core->spawn(m_messageStore->upsertGroup(snapshot));
    for (const QString& text : notices)
        _insertSystemNotice(conversationId, text);
    data["e"] = snapshot.epoch;
    m_core->log(QStringLiteral("group"), action, data);
    m_changes->post(ChangeKind::groups);
    m_changes->conversation(conversationId, ConversationChange::details | ConversationChange::messages);
    notifyListeners();
    m_core->spawn(_broadcastGroupMeta(snapshot, op));
}

// The gate the admin operations pass first. Null has two meanings: without an error text, the
// conversation, group or own account is missing, or the group has ended while live is set; with
// the refusal text, this account isn't an admin. Callers return false in both cases and leave
// m_groupError as it was set here.
Conversation* AppState::_adminGroupFor(const QString& conversationId, const char* refusal, bool live)
{
    m_groupError.reset();
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId || (live && conversation->group->ended))
        return nullptr;
    if (!conversation->group->isAdmin(*m_accountId)) {
        m_groupError = QString::fromUtf8(refusal);
        return nullptr;
    }
    return conversation;
}

QCoro::Task<bool> AppState::groupRename(QString conversationId, QString name)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupRenameAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        m_groupError = QString::fromUtf8(kGroupNameText);
        co_return false;
    }
    // An unchanged name returns false without an error text. No epoch is used and no notice
    // appears. The trimmed form is compared, so adding spaces around the name doesn't count as a
    // rename.
    if (trimmed == group.name)
        co_return false;
    group.name = trimmed;
    // The conversation shows the contact's copy of the name, so it is rebuilt along with the
    // record, and the stored contact is renamed too. Leaving either out would keep the old title
    // on screen or bring it back after a restart.
    conversation->contact = _groupContact(group);
    m_core->spawn(m_messageStore->renameContact(conversationId, trimmed));
    _commitGroupChange(*conversation, {QStringLiteral("You renamed the group to ") + quoted(trimmed)},
        QStringLiteral("rename"), Json::object(), QStringLiteral("rename"));
    co_return true;
}

QCoro::Task<bool> AppState::groupSetDescription(QString conversationId, QString text)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupDescAdminText, true);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    const QString trimmed = text.trimmed();
    if (trimmed == group.description)
        co_return false;
    // An empty text is a valid value here and removes the description, unlike in groupRename,
    // where an empty name is refused.
    group.description = trimmed;
    _commitGroupChange(*conversation,
        {trimmed.isEmpty() ? QStringLiteral("You removed the group description")
                           : QStringLiteral("You updated the group description")},
        QStringLiteral("desc"), Json::object(), QStringLiteral("desc"));
    co_return true;
}

QCoro::Task<bool> AppState::groupSetAvatar(QString conversationId, QByteArray photoBytes)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupPhotoAdminText, true);
    if (!conversation)
        co_return false;
    if (!m_media->guardSize(photoBytes.size(), QStringLiteral("This photo")))
        co_return false;
    const Text token = co_await m_secureStore->readToken();
    if (!token || !m_channel) {
        m_groupError = QString::fromUtf8(kGroupConnectText);
        co_return false;
    }
    const QString gid = conversation->group->gid;
    Json record;
    Text path;
    try {
        // The relay receives the sealed blob and not the photo. The key goes into the record
        // below, which _broadcastGroupMeta places in the metadata so that members can open the
        // download.
        const SealedMedia sealed = MediaCrypto::seal(photoBytes);
        const QString blobId
            = co_await RelayApi(m_relayUrl).uploadBlob(*token, QString::fromLatin1(kGroupJpeg), sealed.blob);
        path = co_await m_media->sealProfileImage(
            QStringLiteral("group_") + gid + QStringLiteral(".jpg"), photoBytes);
        // Nothing has been recorded at this point. If the local copy can't be stored, the previous
        // avatar record stays in use and no change is announced, although the blob has already
        // been uploaded.
        if (!path)
            co_return false;
        record = Json{{"blobId", blobId}, {"key", sealed.keyB64}, {"contentType", kGroupJpeg}};
        // The record has to be in the map before _commitGroupChange runs, since
        // _broadcastGroupMeta takes the avatar from there and not from the group. Otherwise the
        // "avatar" message would carry the previous photo.
        m_groupAvatars.insert(gid, record);
        Json avatars = Json::object();
        for (const auto& [id, entry] : m_groupAvatars)
            avatars[id.toStdString()] = entry;
        // This save is awaited, unlike the one in _saveGroupAvatars, so an exception from it ends
        // in the catch below and the user sees the photo error instead of a success.
        co_await m_secureStore->saveGroupAvatars(QString::fromUtf8(json::dump(avatars)));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("grp_avatar_fail"), Json{{"err", errorText(error)}});
        m_groupError = QString::fromUtf8(kGroupPhotoFailText);
        co_return false;
    }
    // The awaits above gave other code the chance to change the conversation list, so the old
    // pointer is replaced by a new lookup. If the group is gone by now, the change is dropped
    // without an announcement.
    conversation = _groupConvo(gid);
    if (!conversation)
        co_return false;
    const Text previous = conversation->group->avatarPath;
    conversation->group->avatarPath = path;
    // The file name is built from the group id alone, so the new photo may have the same path as
    // the old one. Deleting without this comparison could then remove the picture just stored.
    if (previous && previous != path)
        m_core->spawn(m_storage->deleteSealed(previous));
    _commitGroupChange(*conversation, {QStringLiteral("You changed the group photo")},
        QStringLiteral("avatar_set"), Json::object(), QStringLiteral("avatar"));
    co_return true;
}

QCoro::Task<bool> AppState::groupAddMembers(QString conversationId, QStringList accountIds)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupAddAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    QStringList added;
    for (const QString& raw : accountIds) {
        const QString id = normaliseAccountId(raw);
        // Unusable ids, present members and repeats are skipped without failing the call. With A
        // already in the group, [A, B, B] adds only B and gives one notice.
        if (id.isEmpty() || !isValidAccountId(id) || group.isMember(id) || added.contains(id))
            continue;
        added.append(id);
    }
    if (added.isEmpty()) {
        m_groupError = QString::fromUtf8(kGroupAlreadyMembersText);
        co_return false;
    }
    // The limit is checked for the whole batch before the list is touched, so a batch that is too
    // large adds nobody instead of filling the group part way.
    if (group.members.size() + added.size() > groupmeta::kMaxMembers) {
        m_groupError = QString::fromUtf8(kGroupTooBigText);
        co_return false;
    }
    group.members += added;
    QStringList notices;
    for (const QString& id : added)
        notices << QStringLiteral("You added ") + groupSenderLabel(id);
    _commitGroupChange(
        *conversation, notices, QStringLiteral("add"), Json{{"n", added.size()}}, QStringLiteral("add"));
    co_return true;
}

QCoro::Task<bool> AppState::groupRemoveMember(QString conversationId, QString accountId)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupRemoveAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    if (accountId == *m_accountId) {
        m_groupError = QString::fromUtf8(kGroupRemoveSelfText);
        co_return false;
    }
    if (!group.isMember(accountId))
        co_return false;
    group.members.removeAll(accountId);
    // The account leaves both lists. An entry left among the admins would break the rule that
    // admins are members, and would let groupDemote count someone who is no longer in the group.
    group.admins.removeAll(accountId);
    _commitGroupChange(*conversation, {QStringLiteral("You removed ") + groupSenderLabel(accountId)},
        QStringLiteral("remove"), Json::object(), QStringLiteral("remove"));
    co_return true;
}

QCoro::Task<bool> AppState::groupPromote(QString conversationId, QString accountId)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupPromoteAdminText, false);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    // Only members can become admins, which keeps the admin list within the member list. Promoting
    // an existing admin changes nothing and uses no epoch.
    if (!group.isMember(accountId) || group.isAdmin(accountId))
        co_return false;
    group.admins.append(accountId);
    _commitGroupChange(*conversation,
        {QStringLiteral("You made ") + groupSenderLabel(accountId) + QStringLiteral(" an admin")},
        QStringLiteral("promote"), Json::object(), QStringLiteral("promote"));
    co_return true;
}

QCoro::Task<bool> AppState::groupDemote(QString conversationId, QString accountId)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupDemoteAdminText, true);
    if (!conversation)
        co_return false;
    Group& group = *conversation->group;
    if (!group.isAdmin(accountId))
        co_return false;
    // The account is known to be an admin here, so a count of one means it is the last. Refusing
    // keeps at least one person able to manage the group. An admin may demote itself as long as
    // another remains.
    if (group.admins.size() == 1) {
        m_groupError = QString::fromUtf8(kGroupLastAdminText);
        co_return false;
    }
    group.admins.removeAll(accountId);
    _commitGroupChange(*conversation,
        {QStringLiteral("You removed ") + groupSenderLabel(accountId) + QStringLiteral(" as admin")},
        QStringLiteral("demote"), Json::object(), QStringLiteral("demote"));
    co_return true;
}

QCoro::Task<bool> AppState::groupPin(QString conversationId, QString messageId, bool pin)
{
    m_groupError.reset();
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId || conversation->group->ended)
        co_return false;
    const Message* message = messageById(conversationId, messageId);
    // Pins are kept by wire id, the form in which they travel in the metadata and by which
    // pinnedPreview finds the message. A message without one can't be pinned, and the call returns
    // false without an error text.
    if (!message || !message->wireId)
        co_return false;
    Group& group = *conversation->group;
    if (!group.isAdmin(*m_accountId)) {
        m_groupError = QString::fromUtf8(kGroupPinAdminText);
        co_return false;
    }
    const QString wire = *message->wireId;
    if (pin == group.pins.contains(wire))
        co_return false;
    if (pin) {
        group.pins.append(wire);
        // New pins go to the end, so the front holds the oldest, and that one gives way at the
        // limit. A loop is used because a list adopted from a peer isn't cut to kMaxGroupPins and
        // may need more than one removal.
        while (group.pins.size() > kMaxGroupPins)
            group.pins.removeFirst();
    } else {
        group.pins.removeAll(wire);
    }
    const QString op = pin ? QStringLiteral("pin") : QStringLiteral("unpin");
    _commitGroupChange(*conversation,
        {pin ? QStringLiteral("You pinned a message") : QStringLiteral("You unpinned a message")}, op,
        Json::object(), op);
    co_return true;
}

QCoro::Task<bool> AppState::groupLeave(QString conversationId)
{
    m_groupError.reset();
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !conversation->group || !m_accountId)
        co_return false;
    Group& group = *conversation->group;
    const QString me = *m_accountId;
    if (!group.isMember(me))
        co_return false;
    // The broadcast goes to the members before the change: the leave reaches everyone still listed.
    group.members.removeAll(me);
    group.admins.removeAll(me);
    // If the last admin leaves, the first remaining member takes over. With members [A, B, C] and
    // only A as admin, A's leaving gives members [B, C] and admins [B]. If nobody is left, both
    // lists stay empty. The other devices accept this choice because A was still an admin in their
    // old record.
    if (group.admins.isEmpty() && !group.members.isEmpty())
        group.admins = {group.members.first()};
    _commitGroupChange(*conversation, {QStringLiteral("You left the group")}, QStringLiteral("leave"),
        Json::object(), QStringLiteral("leave"));
    co_return true;
}

QCoro::Task<bool> AppState::groupDissolve(QString conversationId)
{
    Conversation* conversation = _adminGroupFor(conversationId, kGroupEndAdminText, true);
    if (!conversation)
        co_return false;
    // Ending sets a flag and nothing more: members, pins and messages stay, and the flag travels
    // in the metadata. In adoption it can be switched on for a held group but not off again.
    conversation->group->ended = true;
    _commitGroupChange(*conversation, {QStringLiteral("You ended the group")}, QStringLiteral("dissolve"),
        Json::object(), QStringLiteral("dissolve"));
    co_return true;
}

// --- queries for the screens ---

QList<Contact> AppState::groupEligibleContacts() const
{
    QList<Contact> out;
    for (const Conversation& conversation : m_conversations) {
        const Contact& contact = conversation.contact;
        if (!contact.accountId || contact.accountId->isEmpty() || contact.demo || contact.isGroup()
            || m_trust->isBlocked(contact.accountId))
            continue;
        out.append(contact);
    }
    return out;
}

QList<Contact> AppState::groupAddEligibleContacts(const QString& conversationId) const
{
    const Conversation* conversation = nullptr;
    for (const Conversation& c : m_conversations) {
        if (c.contact.id == conversationId)
            conversation = &c;
    }
    QList<Contact> out;
    for (const Contact& contact : groupEligibleContacts()) {
        // An unknown conversation, or one without a group, excludes nobody and gives the full list
        // of eligible contacts.
        if (!conversation || !conversation->group || !conversation->group->isMember(*contact.accountId))
            out.append(contact);
    }
    return out;
}

// False for an unknown conversation and for an ordinary chat as well, since only a group with this
// account among its admins qualifies.
bool AppState::groupCanSetDisappear(const QString& conversationId) const
{
    for (const Conversation& conversation : m_conversations) {
        if (conversation.contact.id == conversationId)
            return conversation.group && m_accountId && conversation.group->isAdmin(*m_accountId);
    }
    return false;
}

// Picks a name for notices in a fixed order: "You" for the own account, then the known handle with
// a colon, then the nickname from a direct chat, and last the first six characters of the id.
// Account abcdef1234 with no handle or nickname appears as "abcdef".
QString AppState::groupSenderLabel(const Text& accountId) const
{
    if (!accountId)
        return QString();
    if (m_accountId && *accountId == *m_accountId)
        return QStringLiteral("You");
    const QString handle = m_peers->handleOf(*accountId);
    if (!handle.isEmpty())
        return QStringLiteral(":") + handle;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId
            && normaliseAccountId(*conversation.contact.accountId) == normaliseAccountId(*accountId)) {
            if (!conversation.contact.nickname.isEmpty())
                return contactDisplay(conversation.contact);
            break;
        }
    }
    return accountId->left(6);
}

QString AppState::pinnedPreview(const QString& conversationId, const QString& wireId) const
{
    for (const Conversation& conversation : m_conversations) {
        if (conversation.contact.id != conversationId)
            continue;
        for (const Message& message : conversation.messages) {
            if (message.wireId == wireId)
                return message.mediaKind == MediaKind::none ? message.text : message.preview();
        }
    }
    // Reached when the pinned message isn't in the loaded conversation, for instance for someone
    // who joined after it was sent. A pin can therefore be shown without its message being held.
    return QStringLiteral("Pinned message");
}

// --- the metadata message ---

namespace {

// Writes the full state of the group and not just the change; op and by only say what happened and
// who did it. A member who missed some epochs can thus take the newest message alone. Some fields
// are left out when empty, and _adoptGroupMeta has to read their absence the same way.
Json metaFor(const Group& group, const QString& op, const QString& by, const Json& hs,
    const std::optional<Json>& avatar)
{
    Json meta = Json::object();
    meta["name"] = group.name;
    meta["members"] = listJson(group.members);
    meta["admins"] = listJson(group.admins);
    meta["op"] = op;
    meta["by"] = by;
    if (!hs.empty())
        meta["hs"] = hs;
    // Written even when empty, because on the receiving side a missing description means "keep
    // what you have". Leaving it out would make a removed description stay with the other members.
    meta["desc"] = group.description;
    if (group.ended)
        meta["ended"] = true;
    // An empty pin list is left out altogether. The receiver therefore sees no pins field when the
    // last one is removed, and clears its list because op is "unpin".
    if (!group.pins.isEmpty())
        meta["pins"] = listJson(group.pins);
    if (avatar)
        meta["av"] = *avatar;
    return meta;
}

} // namespace

// Sends one state of the group to its members and then to this account's other devices. The record
// is passed by value because the task outlives the caller and may be suspended while the live
// group changes again. The recipients come from that same snapshot, so they are the members after
// the change.
QCoro::Task<void> AppState::_broadcastGroupMeta(Group group, QString op)
{
    if (!m_accountId)
        co_return;
    const QString me = *m_accountId;
    Json hs = Json::object();
    for (const QString& member : group.members) {
        QString handle = member == me ? m_handle.value_or(QString()) : m_peers->handleOf(member);
        // Handles travel without the leading colon, so ":ana" goes out as "ana". groupSenderLabel
        // adds a colon itself, and without this step the receiver would show two. Members whose
        // handle isn't known here are left out of the map.
        while (handle.startsWith(QLatin1Char(':')))
            handle.remove(0, 1);
        if (!handle.isEmpty())
            hs[member.toStdString()] = handle;
    }
    const Json meta = metaFor(group, op, me, hs, m_groupAvatars.value(group.gid));
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    std::optional<QString> sig;
    // The signature covers this exact metadata, so meta must not be altered below this line.
    // Without a loaded identity the message goes out unsigned and carries no sig field.
    if (m_identity)
        sig = groupmeta::sign(*m_identity, meta);
    Json message = Json::object();
    message["grp"] = grp;
    message["grp_meta"] = meta;
    if (sig)
        message["sig"] = *sig;
    if (m_handle && !m_handle->isEmpty())
        message["h"] = *m_handle;
    const QStringList others = group.othersExcept(me);
    co_await _groupFanOut(others, PayloadCodec::bytes(message), QStringLiteral("none"));
    // The own devices get the same address, metadata and signature, but under the key "meta" where
    // members get "grp_meta". It is sent after the fan-out has finished.
    Json copy = Json::object();
    copy["grp"] = grp;
    copy["meta"] = meta;
    if (sig)
        copy["sig"] = *sig;
    co_await _selfSyncSent(QString(), copy);
    m_core->log(QStringLiteral("group"), QStringLiteral("meta_sent"),
        Json{{"op", op}, {"to", others.size()}, {"e", group.epoch}});
}

// Decides whether metadata comes from the one it names as its author. It says nothing about that
// person's rights in the group; _adoptGroupMeta checks those separately. It may suspend for a key
// download, so callers must look up the group and compare epochs again afterwards.
QCoro::Task<bool> AppState::_verifyGroupMeta(QString sender, Json meta, Text sig)
{
    const QString op = textAt(meta, "op").value_or(QString());
    const QString actor = textAt(meta, "by").value_or(QString());
    if (actor.isEmpty())
        co_return false;
    // Only the actor itself may hand over its change: a relayed or replayed copy is refused even when
    // its signature holds.
    if (actor != sender) {
        m_core->log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
            Json{{"why", "actor_not_sender"}, {"op", op}});
        co_return false;
    }
    Text key = m_peers->signingKeys().value(actor);
    // Changes made on another device of this account may have no entry in the peer key table, so
    // the own identity supplies the public key for them.
    if (!key && m_accountId && actor == *m_accountId && m_identity)
        key = codec::base64(m_identity->signingPub());
    // The key is fetched only when there is a signature to check and the app is connected.
    // Unsigned metadata causes no request. A failed download leaves the key empty and doesn't
    // raise an error to the caller.
    if (!key && sig && m_connectedMode) {
        try {
            const Json bundle = co_await RelayApi(m_relayUrl).fetchBundle(actor);
            m_peers->learnSigningKey(actor, textAt(bundle, "signing_key"));
            key = m_peers->signingKeys().value(actor);
        } catch (const std::exception&) {
            key.reset();
        }
    }
    if (key && sig) {
        switch (groupmeta::verify(*key, meta, *sig)) {
        case groupmeta::Verdict::ok:
            m_core->log(QStringLiteral("group"), QStringLiteral("sig_ok"), Json{{"op", op}});
            co_return true;
        case groupmeta::Verdict::bad:
            m_core->log(QStringLiteral("group"), QStringLiteral("sig_bad"), Json{{"op", op}});
            co_return false;
        case groupmeta::Verdict::malformed:
            m_core->log(QStringLiteral("group"), QStringLiteral("sig_bad"), Json{{"op", op}, {"why", "malformed"}});
            co_return false;
        }
    }
    // The pairwise session has proven the sender, and the sender is the actor.
    m_core->log(QStringLiteral("group"), QStringLiteral("sig_fallback"),
        Json{{"ok", true}, {"why", key ? "no_sig" : "no_key"}});
    co_return true;
}

// Applies a peer's or own device's metadata in one of three ways: own leave, new group, or update
// of a held group. False is returned only for malformed content. Metadata that is stale,
// unverified or not permitted gives true, meaning it was dealt with, although nothing changed.
QCoro::Task<bool> AppState::_adoptGroupMeta(QString sender, QString gid, qint64 epoch, Json meta, Text sig)
{
    // Malformed metadata drops the whole message.
    const auto present = [&](const char* key) { return meta.contains(key) && !meta.at(key).is_null(); };
    for (const char* key : {"op", "by", "name"}) {
        // Null counts as absent. Anything else that isn't text is malformed, and is caught here
        // before a wrong type could be mistaken for a missing value further down.
        if (present(key) && !meta.at(key).is_string())
            co_return false;
    }
    const std::optional<QStringList> parsedMembers = accountList(meta, "members");
    const std::optional<QStringList> parsedAdmins = accountList(meta, "admins");
    if (!parsedMembers || !parsedAdmins)
        co_return false;
    const QString op = textAt(meta, "op").value_or(QString());
    const QString actor = textAt(meta, "by").value_or(QString());
    if (!actor.isEmpty() && !isValidAccountId(actor))
        co_return false;
    const Text nameText = textAt(meta, "name");
    const QString name = nameText ? nameText->trimmed() : QString();
    const QStringList newMembers = *parsedMembers;
    const QStringList newAdmins = *parsedAdmins;
    const Text me = m_accountId;

    // Learns handles for members only, skips the own account and doesn't replace a handle already
    // known. One member's metadata can therefore fill gaps but not rename people. It has to run
    // before the notices are written, so that groupSenderLabel can use what it learned.
    const auto learnHandles = [&](const Group& group) {
        const auto it = meta.find("hs");
        if (it == meta.end() || !it->is_object())
            return;
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            const QString account = normaliseAccountId(QString::fromStdString(entry.key()));
            if ((me && account == *me) || !group.isMember(account) || !entry->is_string())
                continue;
            if (m_peers->handleOf(account).isEmpty())
                m_peers->learnHandle(account, QString::fromStdString(entry->get<std::string>()));
        }
    };
    // A record without both blob id and key can't be downloaded and opened, so it counts as no
    // avatar. The rest of the metadata is still adopted.
    const auto avatarRecord = [&]() -> std::optional<Json> {
        const auto it = meta.find("av");
        if (it == meta.end() || !it->is_object() || !textAt(*it, "blobId") || !textAt(*it, "key"))
            return std::nullopt;
        return *it;
    };
    // Keeps apart two cases that the update treats differently: nullopt when no list was sent, and
    // an empty list when one was sent with nothing in it.
    const auto pinsFrom = [&]() -> std::optional<QStringList> {
        const auto it = meta.find("pins");
        if (it == meta.end() || !it->is_array())
            return std::nullopt;
        QStringList pins;
        for (const Json& item : *it)
            pins << PayloadCodec::textForm(item);
        return pins;
    };
    if (newMembers.size() > groupmeta::kMaxMembers) {
        m_core->log(QStringLiteral("group"), QStringLiteral("adopt_reject"), Json{{"why", "too_many"}, {"op", op}});
        co_return true;
    }

    // A: I am not listed. Only my own leave, from my other device, is applied.
    if (me && !newMembers.isEmpty() && !newMembers.contains(*me)) {
        Conversation* conversation = _groupConvo(gid);
        if (op != QStringLiteral("leave") || actor != *me || sender != *me || !conversation
            || conversation->group->epoch >= epoch)
            co_return true;
        if (!co_await _verifyGroupMeta(sender, meta, sig))
            co_return true;
        conversation = _groupConvo(gid);
        // Checked a second time because verification may have suspended, and another message could
        // have moved the group on. Without it, an older state could overwrite a newer one.
        if (!conversation || conversation->group->epoch >= epoch)
            co_return true;
        Group& group = *conversation->group;
        group.members = newMembers;
        if (!newAdmins.isEmpty())
            group.admins = newAdmins;
        group.epoch = epoch;
        m_core->spawn(m_messageStore->upsertGroup(group));
        _insertSystemNotice(conversation->contact.id, QStringLiteral("You left the group"));
        m_core->log(QStringLiteral("group"), QStringLiteral("adopt_update"),
            Json{{"e", epoch}, {"op", "leave_self"}});
        m_changes->post(ChangeKind::groups);
        m_changes->conversation(
            conversation->contact.id, ConversationChange::details | ConversationChange::messages);
        notifyListeners();
        co_return true;
    }

    // B: a group I do not hold yet.
    if (!_groupConvo(gid)) {
        // Rejected as malformed before verification, so a broken description doesn't cost a key
        // download.
        if (present("desc") && !meta.at("desc").is_string())
            co_return false;
        if (!co_await _verifyGroupMeta(sender, meta, sig))
            co_return true;
        // There is no earlier state to judge by, so the message must at least agree with itself:
        // if it lists admins, its author has to be one of them. With no list given, the sender
        // becomes the admin below.
        if (!actor.isEmpty() && !newAdmins.isEmpty() && !newAdmins.contains(actor)) {
            m_core->log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
                Json{{"why", "actor_not_admin"}, {"op", op}});
            co_return true;
        }
        if (_groupConvo(gid))
            co_return true; // made meanwhile by another message of the group: that one wins
        Group group;
        group.gid = gid;
        group.name = name.isEmpty() ? QStringLiteral("Group") : name;
        group.members = newMembers;
        // Without a member list the smallest sensible group is assumed, this account and the
        // sender, so an envelope from B to A gives [A, B].
        if (group.members.isEmpty()) {
            if (me)
                group.members << *me;
            group.members << sender;
        }
        group.admins = newAdmins.isEmpty() ? QStringList{sender} : newAdmins;
        group.description = textAt(meta, "desc").value_or(QString()).trimmed();
        group.ended = json::isTrue(meta, "ended");
        group.pins = pinsFrom().value_or(QStringList());
        group.createdBy = actor.isEmpty() ? sender : actor;
        group.epoch = epoch;
        const std::optional<Json> avatar = avatarRecord();
        if (avatar) {
            m_groupAvatars.insert(gid, *avatar);
            _saveGroupAvatars();
        }
        Conversation& conversation = _attachGroupConversation(group);
        const QString conversationId = conversation.contact.id;
        learnHandles(group);
        const int n = int(group.members.size());
        const QString tail = QStringLiteral(" \u00b7 %1 members. End-to-end encrypted.").arg(n);
        _insertSystemNotice(conversationId,
            op == QStringLiteral("add") ? groupSenderLabel(group.createdBy) + QStringLiteral(" added you to ")
                    + quoted(group.name) + tail
                                        : QStringLiteral("You were added to ") + quoted(group.name) + tail);
        m_core->log(QStringLiteral("group"), QStringLiteral("adopt_create"), Json{{"n", n}, {"op", op}});
        m_changes->post(ChangeKind::groups);
        m_changes->conversation(conversationId,
            ConversationChange::added | ConversationChange::order | ConversationChange::messages);
        notifyListeners();
        // The group appears first and its photo follows when the download is done. A slow or
        // failed download thus doesn't hold up the new conversation.
        if (avatar)
            m_core->spawn(_fetchGroupAvatar(gid, *avatar));
        co_return true;
    }

    // C: a group I hold.
    {
        const Conversation* conversation = _groupConvo(gid);
        // Only a strictly higher epoch counts. Holding 4, another 4 is ignored, while 5 and also 7
        // are taken, since each message carries the full state. An empty member list isn't
        // accepted for a held group, as it would empty it.
        if (epoch <= conversation->group->epoch || newMembers.isEmpty())
            co_return true;
    }
    if (!co_await _verifyGroupMeta(sender, meta, sig))
        co_return true;
    Conversation* conversation = _groupConvo(gid);
    if (!conversation || epoch <= conversation->group->epoch)
        co_return true; // a newer change was adopted meanwhile
    Group& group = *conversation->group;
    // The state before the change is needed twice: rights are judged by it, so that a message
    // can't make its own author an admin, and the notices below are found by comparing it with the
    // new state.
    const Group old = group;
    // Normally only an admin of the old state may change the group. A record still at epoch 0 is
    // the exception: there the author may also be an admin by the message's own list, or no list
    // may be given.
    bool authorised
        = old.isAdmin(actor) || (old.epoch == 0 && (newAdmins.isEmpty() || newAdmins.contains(actor)));
    // A plain member may remove itself and nothing else. With members A, B, C and admin A, a leave
    // by B must bring exactly {A, C} as members and {A} as admins. Dropping C as well, or naming C
    // an admin, makes it unauthorised.
    if (!authorised && op == QStringLiteral("leave") && old.isMember(actor)
        && sameSet(newMembers, without(old.members, actor))) {
        const QStringList remaining = without(old.admins, actor);
        // B wasn't an admin, so this holds only if the old record had no admins at all. At most
        // one successor may then be named, and it must be among the remaining members.
        if (remaining.isEmpty()) {
            authorised = newAdmins.size() <= 1;
            for (const QString& admin : newAdmins)
                authorised = authorised && newMembers.contains(admin);
        } else {
            authorised = sameSet(newAdmins, remaining);
        }
    }
    if (!authorised) {
        m_core->log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
            Json{{"why", "unauthorized"}, {"op", op}});
        co_return true;
    }
    if (!name.isEmpty())
        group.name = name;
    group.members = newMembers;
    if (!newAdmins.isEmpty())
        group.admins = newAdmins;
    group.epoch = epoch;
    if (const Text desc = textAt(meta, "desc"))
        group.description = desc->trimmed();
    // The flag is only ever switched on here. Metadata without it leaves an ended group ended.
    if (json::isTrue(meta, "ended"))
        group.ended = true;
    // A missing pins field is ambiguous, because metaFor leaves out an empty list. With op "unpin"
    // it means the last pin was removed, so the list is cleared. With any other op the held pins
    // stay.
    if (const std::optional<QStringList> pins = pinsFrom())
        group.pins = *pins;
    else if (op == QStringLiteral("unpin"))
        group.pins.clear();
    std::optional<Json> newAvatar;
    if (const std::optional<Json> avatar = avatarRecord()) {
        const std::optional<Json> held = m_groupAvatars.value(gid);
        // Each metadata message repeats the current avatar, even for a rename. Comparing blob ids
        // limits the save and the download to photos that are really new.
        if (!held || textAt(*held, "blobId") != textAt(*avatar, "blobId")) {
            m_groupAvatars.insert(gid, *avatar);
            _saveGroupAvatars();
            newAvatar = avatar;
        }
    }
    const QString conversationId = conversation->contact.id;
    conversation->contact = _groupContact(group);
    m_core->spawn(m_messageStore->upsertGroup(group));
    m_core->spawn(m_messageStore->renameContact(conversationId, group.name));
    learnHandles(group);

    const QString label = groupSenderLabel(actor);
    QStringList notices;
    // Compares the new admins with the old ones and leaves out the author. If the last admin A
    // leaves and B takes over, B reads "You are now an admin" and C reads the same about B.
    const auto newAdminsNotActor = [&] {
        QStringList out;
        for (const QString& admin : group.admins) {
            if (!old.isAdmin(admin) && admin != actor)
                out << admin;
        }
        return out;
    };
    if (op == QStringLiteral("rename")) {
        notices << label + QStringLiteral(" renamed the group to ") + quoted(group.name);
    } else if (op == QStringLiteral("add")) {
        for (const QString& member : group.members) {
            if (!old.isMember(member))
                notices << label + QStringLiteral(" added ") + groupSenderLabel(member);
        }
    } else if (op == QStringLiteral("remove")) {
        for (const QString& member : old.members) {
            if (!group.isMember(member))
                notices << label + QStringLiteral(" removed ") + groupSenderLabel(member);
        }
    } else if (op == QStringLiteral("leave")) {
        notices << label + QStringLiteral(" left");
        for (const QString& admin : newAdminsNotActor())
            notices << (me && admin == *me ? QStringLiteral("You are now an admin")
                                           : groupSenderLabel(admin) + QStringLiteral(" is now an admin"));
    } else if (op == QStringLiteral("promote")) {
        for (const QString& admin : newAdminsNotActor())
            notices << label + QStringLiteral(" made ") + groupSenderLabel(admin)
                    + QStringLiteral(" an admin");
    } else if (op == QStringLiteral("demote")) {
        for (const QString& admin : old.admins) {
            if (!group.isAdmin(admin))
                notices << label + QStringLiteral(" removed ") + groupSenderLabel(admin)
                        + QStringLiteral(" as admin");
        }
    } else if (op == QStringLiteral("desc")) {
        notices << label
                + (group.description.isEmpty() ? QStringLiteral(" removed the group description")
                                               : QStringLiteral(" updated the group description"));
    } else if (op == QStringLiteral("dissolve")) {
        if (!old.ended && group.ended)
            notices << label + QStringLiteral(" ended the group");
    } else if (op == QStringLiteral("avatar")) {
        notices << label + QStringLiteral(" changed the group photo");
    } else if (op == QStringLiteral("pin")) {
        // At the pin limit a new pin pushes out the oldest, so the count stays equal, and equality
        // has to count as pinned too. A list that became shorter gives no notice.
        if (group.pins.size() >= old.pins.size())
            notices << label + QStringLiteral(" pinned a message");
    } else if (op == QStringLiteral("unpin")) {
        notices << label + QStringLiteral(" unpinned a message");
    } else if (group.name != old.name) {
        notices << label + QStringLiteral(" renamed the group to ") + quoted(group.name);
    } else if (group.description != old.description) {
        notices << label + QStringLiteral(" updated the group description");
    } else {
        notices << QStringLiteral("Group updated");
    }
    for (const QString& text : notices)
        _insertSystemNotice(conversationId, text);
    m_core->log(QStringLiteral("group"), QStringLiteral("adopt_update"),
        Json{{"e", epoch}, {"n", group.members.size()}, {"op", op}});
    m_changes->post(ChangeKind::groups);
    m_changes->conversation(conversationId, ConversationChange::details | ConversationChange::messages);
    notifyListeners();
    if (newAvatar)
        m_core->spawn(_fetchGroupAvatar(gid, *newAvatar));
    co_return true;
}

// Downloads and opens a group photo in the background, stores a sealed local copy and sets the
// path. The epoch isn't raised and nothing is broadcast, because only this device's copy changes.
// On a failure the group keeps the photo it had.
QCoro::Task<void> AppState::_fetchGroupAvatar(QString gid, Json record)
{
    const Text token = co_await m_secureStore->readToken();
    const Text blobId = textAt(record, "blobId");
    const Text key = textAt(record, "key");
    if (!token || !blobId || !key)
        co_return;
    try {
        const QPair<QByteArray, QByteArray> opened = co_await m_media->downloadOpened(*token, *blobId, *key);
        const Text path = co_await m_media->sealProfileImage(
            QStringLiteral("group_") + gid + QStringLiteral(".jpg"), opened.second);
        if (!path)
            co_return;
        // Looked up only after the downloads, since the group may have been removed while they
        // ran. In that case the path isn't set anywhere.
        Conversation* conversation = _groupConvo(gid);
        if (!conversation)
            co_return;
        const Text previous = conversation->group->avatarPath;
        conversation->group->avatarPath = path;
        if (previous && previous != path)
            m_core->spawn(m_storage->deleteSealed(previous));
        m_core->spawn(m_messageStore->upsertGroup(*conversation->group));
        m_core->log(QStringLiteral("group"), QStringLiteral("avatar_ok"), Json::object());
        m_changes->post(ChangeKind::groups);
        m_changes->conversation(conversation->contact.id, ConversationChange::details);
        notifyListeners();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("grp_avatar_dl_fail"), Json{{"err", errorText(error)}});
    }
}
