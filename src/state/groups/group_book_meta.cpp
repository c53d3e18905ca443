// The signed group metadata message: built, signed and sent to the members with every change,
// verified and adopted when a member's arrives, and the group photo it names fetched.
//
// A peer's metadata is adopted only when its actor ("by") is the account that sent the envelope, whose
// identity the pairwise session has proven, and its signature holds when it carries one: an old signed
// change relayed by someone else (a removed member, say) is refused whatever its epoch.
#include "state/groups/group_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"

#include "core/codec.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "net/relay_api.h"
#include "state/groups/group_canonical.h"
#include "state/media/media_vault.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

namespace {

using statetext::errorText;
using statetext::textAt;

// An empty list still gives an array, so "members" and "admins" are lists in the metadata whatever
// they hold.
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

// Order and repeats do not count: [a, b] equals [b, a, a].
bool sameSet(const QStringList& a, const QStringList& b)
{
    return QSet<QString>(a.cbegin(), a.cend()) == QSet<QString>(b.cbegin(), b.cend());
}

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
    // A missing or null list reads as empty, not as malformed. Callers take an empty list as "not
    // given": newGroupFrom fills in defaults, applyUpdate keeps the held admins, and adoptMeta
    // ignores an update to a held group without members.
    if (it == meta.end() || it->is_null())
        return QStringList();
    if (!it->is_array())
        return std::nullopt;
    QStringList out;
    for (const Json& item : *it) {
        const QString id = PayloadCodec::textForm(item);
        if (!ConversationBook::isValidAccountId(id))
            return std::nullopt;
        // Brought to one spelling before the comparison, so the same account written in two ways
        // counts once, here and against the member limit in adoptMeta.
        const QString normal = ConversationBook::normaliseAccountId(id);
        if (!out.contains(normal))
            out.append(normal);
    }
    return out;
}

// Builds the object that broadcastMeta both signs and sends, so the receiver verifies the very
// fields it adopts. It carries the whole state of the group and not only the change; `op` says
// which part changed and steers the notices.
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
    // Written even when empty: applyUpdate takes any text found here, so an empty one is how a
    // removed description reaches the members.
    meta["desc"] = group.description;
    if (group.ended)
        meta["ended"] = true;
    // An empty pin list is left out altogether. A receiver therefore learns that the last pin is
    // gone only from the op "unpin", which applyUpdate handles apart.
    if (!group.pins.isEmpty())
        meta["pins"] = listJson(group.pins);
    if (avatar)
        meta["av"] = *avatar;
    return meta;
}

// A null value counts as absent, so a field sent as null is not judged by its type.
bool present(const Json& meta, const char* key)
{
    return meta.contains(key) && !meta.at(key).is_null();
}

// What every kind of metadata is read for: the change, who made it and the group's name and lists.
struct MetaFields {
    QString op;
    QString actor;
    QString name;
    QStringList members;
    QStringList admins;
};

// None when the metadata is malformed.
std::optional<MetaFields> metaFieldsOf(const Json& meta)
{
    // These may be missing, but when given they must be text. A wrong type makes the whole
    // metadata malformed, which adoptMeta answers with false.
    for (const char* key : {"op", "by", "name"}) {
        if (present(meta, key) && !meta.at(key).is_string())
            return std::nullopt;
    }
    const std::optional<QStringList> parsedMembers = accountList(meta, "members");
    const std::optional<QStringList> parsedAdmins = accountList(meta, "admins");
    if (!parsedMembers || !parsedAdmins)
        return std::nullopt;
    MetaFields fields;
    fields.op = textAt(meta, "op").value_or(QString());
    fields.actor = textAt(meta, "by").value_or(QString());
    // An empty actor passes here, as it is not malformed; verifyMeta refuses it later.
    if (!fields.actor.isEmpty() && !ConversationBook::isValidAccountId(fields.actor))
        return std::nullopt;
    const std::optional<QString> nameText = textAt(meta, "name");
    // An empty name stands for "none given": a new group is then called "Group", and a held one
    // keeps its name.
    fields.name = nameText ? groupmeta::nameFrom(*nameText) : QString();
    fields.members = *parsedMembers;
    fields.admins = *parsedAdmins;
    return fields;
}

// A record without both a blob id and a key could be neither downloaded nor opened, so it counts
// as no photo. It does not make the rest of the metadata malformed.
std::optional<Json> avatarRecordOf(const Json& meta)
{
    const auto it = meta.find("av");
    if (it == meta.end() || !it->is_object() || !textAt(*it, "blobId") || !textAt(*it, "key"))
        return std::nullopt;
    return *it;
}

// None and an empty list differ for applyUpdate: none leaves the held pins alone unless the op is
// "unpin", while an empty list clears them. Single entries that are empty or too long are skipped
// without refusing the others.
std::optional<QStringList> pinsOf(const Json& meta)
{
    const auto it = meta.find("pins");
    if (it == meta.end() || !it->is_array())
        return std::nullopt;
    // The newest pins come last; as many as a group holds, each a short message id.
    QStringList pins;
    for (const Json& item : *it) {
        const QString pin = PayloadCodec::textForm(item);
        if (!pin.isEmpty() && pin.size() <= groupmeta::kMaxPinIdChars)
            pins << pin;
    }
    // With 12 pins this starts at 2 and keeps the last 10; with 4 the difference is -6 and max
    // turns it into 0, which keeps all of them.
    return pins.mid(std::max<qsizetype>(0, pins.size() - GroupBook::kMaxPins));
}

// A group first heard of in metadata: without a member list, the sender and this account; without
// admins, the sender.
Group newGroupFrom(const QString& gid, const MetaFields& fields, const Json& meta, const QString& sender,
    const std::optional<QString>& me, qint64 epoch)
{
    Group group;
    group.gid = gid;
    group.name = fields.name.isEmpty() ? QStringLiteral("Group") : fields.name;
    group.members = fields.members;
    if (group.members.isEmpty()) {
        if (me)
            group.members << *me;
        group.members << sender;
    }
    group.admins = fields.admins.isEmpty() ? QStringList{sender} : fields.admins;
    // Goes through the same clean-up as a later update, so the description follows one set of
    // limits however the group was first heard of.
    group.description = groupmeta::descriptionFrom(textAt(meta, "desc").value_or(QString()));
    // A group may be first heard of after it ended; it is then held as ended from the start, and
    // sendText refuses to write into it.
    group.ended = json::isTrue(meta, "ended");
    group.pins = pinsOf(meta).value_or(QStringList());
    group.createdBy = fields.actor.isEmpty() ? sender : fields.actor;
    group.epoch = epoch;
    return group;
}

// Whether the actor may make this change to a group held as `old`: an admin may; before the first
// metadata (a group a text made) a member naming itself admin may set the group up; an account the
// group does not hold may not take it over. A member may leave, handing the admin role on when it was
// the last admin.
bool authorisedUpdate(const Group& old, const MetaFields& fields)
{
    const QString& actor = fields.actor;
    const QStringList& newMembers = fields.members;
    const QStringList& newAdmins = fields.admins;
    // The second case is for a group still at epoch 0, so it closes with the first adopted
    // metadata, which raises the epoch. Being a member is not enough there: an admin list that is
    // given must name the actor.
    bool authorised = old.isAdmin(actor)
        || (old.epoch == 0 && old.isMember(actor) && (newAdmins.isEmpty() || newAdmins.contains(actor)));
    // Reached only by an actor that is not an admin, as an admin has passed above. The member list
    // must be the old one without the actor and nothing else. With members A, B, C and admin A, B
    // may leave with members A, C and admins A; naming C as admin, dropping A or leaving the
    // admins out is refused.
    if (!authorised && fields.op == QStringLiteral("leave") && old.isMember(actor)
        && sameSet(newMembers, without(old.members, actor))) {
        const QStringList remaining = without(old.admins, actor);
        if (remaining.isEmpty()) {
            // No admin is left in the held group: the leaver may name none or one, and that one
            // must be among the remaining members.
            authorised = newAdmins.size() <= 1;
            for (const QString& admin : newAdmins)
                authorised = authorised && newMembers.contains(admin);
        } else {
            authorised = sameSet(newAdmins, remaining);
        }
    }
    return authorised;
}

// A held group takes what the metadata sets; a list left empty or a field left out stays as it was.
void applyUpdate(Group& group, const MetaFields& fields, const Json& meta, qint64 epoch)
{
    if (!fields.name.isEmpty())
        group.name = fields.name;
    // Replaced without a check for empty, because adoptMeta has already turned away an update that
    // brings no members.
    group.members = fields.members;
    if (!fields.admins.isEmpty())
        group.admins = fields.admins;
    group.epoch = epoch;
    // A description that is present but empty clears the held one; only a missing field keeps it.
    if (const std::optional<QString> desc = textAt(meta, "desc"))
        group.description = groupmeta::descriptionFrom(*desc);
    // Works in one direction: no later metadata turns an ended group back into a live one.
    if (json::isTrue(meta, "ended"))
        group.ended = true;
    // Removing the last pin arrives without "pins", since metaFor omits an empty list. Without the
    // second branch that pin would stay on the members' devices for good.
    if (const std::optional<QStringList> pins = pinsOf(meta))
        group.pins = *pins;
    else if (fields.op == QStringLiteral("unpin"))
        group.pins.clear();
}

// The lines a conversation shows for an adopted change, from the group before (`old`) and after it.
QStringList updateNotices(const Group& old, const Group& group, const MetaFields& fields,
    const std::optional<QString>& me, const std::function<QString(const QString&)>& labelOf)
{
    // The op picks the wording, but names and counts mostly come from comparing the two groups. An
    // "add" that brings nobody new therefore gives no line, and one that brings three gives three.
    const QString& op = fields.op;
    const QString& actor = fields.actor;
    const QString label = labelOf(actor);
    QStringList notices;
    // Admins that `old` did not have, leaving out the actor, so nobody is reported as having
    // promoted themselves.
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
                notices << label + QStringLiteral(" added ") + labelOf(member);
        }
    } else if (op == QStringLiteral("remove")) {
        for (const QString& member : old.members) {
            if (!group.isMember(member))
                notices << label + QStringLiteral(" removed ") + labelOf(member);
        }
    } else if (op == QStringLiteral("leave")) {
        notices << label + QStringLiteral(" left");
        // When an admin leaves and hands the role on, the successor gets a line of its own, worded
        // differently when it is me.
        for (const QString& admin : newAdminsNotActor())
            notices << (me && admin == *me ? QStringLiteral("You are now an admin")
                                           : labelOf(admin) + QStringLiteral(" is now an admin"));
    } else if (op == QStringLiteral("promote")) {
        for (const QString& admin : newAdminsNotActor())
            notices << label + QStringLiteral(" made ") + labelOf(admin) + QStringLiteral(" an admin");
    } else if (op == QStringLiteral("demote")) {
        for (const QString& admin : old.admins) {
            if (!group.isAdmin(admin))
                notices << label + QStringLiteral(" removed ") + labelOf(admin) + QStringLiteral(" as admin");
        }
    } else if (op == QStringLiteral("desc")) {
        notices << label
                + (group.description.isEmpty() ? QStringLiteral(" removed the group description")
                                               : QStringLiteral(" updated the group description"));
    } else if (op == QStringLiteral("dissolve")) {
        // Told only on the step from live to ended, so a second "dissolve" for the same group adds
        // no line.
        if (!old.ended && group.ended)
            notices << label + QStringLiteral(" ended the group");
    } else if (op == QStringLiteral("avatar")) {
        notices << label + QStringLiteral(" changed the group photo");
    } else if (op == QStringLiteral("pin")) {
        // Compared with >= and not >, because a full list keeps its length: the eleventh pin
        // pushes out the oldest and the count goes from 10 to 10. A "pin" that leaves fewer pins
        // than before gives no line.
        if (group.pins.size() >= old.pins.size())
            notices << label + QStringLiteral(" pinned a message");
    } else if (op == QStringLiteral("unpin")) {
        notices << label + QStringLiteral(" unpinned a message");
    } else if (group.name != old.name) {
        notices << label + QStringLiteral(" renamed the group to ") + quoted(group.name);
    } else if (group.description != old.description) {
        notices << label + QStringLiteral(" updated the group description");
    } else {
        // Reached with an op not listed above when neither the name nor the description differs,
        // so that an adopted change still leaves a trace in the conversation.
        notices << QStringLiteral("Group updated");
    }
    return notices;
}
} // namespace

// Takes the group by value: the broadcast runs in the background, and the members, lists and epoch
// it sends must belong to one state even if the group changes meanwhile.
QCoro::Task<void> GroupBook::broadcastMeta(Group group, QString op)
{
    if (!ownAccountId())
        co_return;
    const QString me = *ownAccountId();
    Json hs = Json::object();
    for (const QString& member : group.members) {
        QString handle = member == me ? ownHandle().value_or(QString())
                                      : m_peers.handles().value(member).value_or(QString());
        // Strips all leading colons, so "::abc" is sent as "abc"; a handle made of colons alone
        // ends up empty and is left out.
        while (handle.startsWith(QLatin1Char(':')))
            handle.remove(0, 1);
        if (!handle.isEmpty())
            hs[member.toStdString()] = handle;
    }
    // The photo record is not part of Group and has to be added from m_avatars. It goes with every
    // change, which is why adoptMeta compares blob ids before it downloads.
    const Json meta = metaFor(group, op, me, hs, m_avatars.value(group.gid));
    const Json grp = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    std::optional<QString> sig;
    // Without an identity at hand the message goes out unsigned, and verifyMeta on the other side
    // takes its road without a signature.
    if (m_account.identity())
        sig = groupmeta::sign(*m_account.identity(), meta);
    Json message = Json::object();
    message["grp"] = grp;
    message["grp_meta"] = meta;
    if (sig)
        message["sig"] = *sig;
    if (ownHandle() && !ownHandle()->isEmpty())
        message["h"] = *ownHandle();
    const QStringList others = group.othersExcept(me);
    // The result is not used: the copy to my other devices follows even when no member was
    // reached.
    co_await fanOut(others, PayloadCodec::bytes(message), QStringLiteral("none"));
    Json copy = Json::object();
    // My other devices get the metadata under "meta" and the members under "grp_meta". The content
    // and the signature are the same in both.
    copy["grp"] = grp;
    copy["meta"] = meta;
    if (sig)
        copy["sig"] = *sig;
    co_await m_outbox.sendCopy(QString(), copy);
    m_core.log(QStringLiteral("group"), QStringLiteral("meta_sent"),
        Json{{"op", op}, {"to", others.size()}, {"e", group.epoch}});
}

// First the actor must be the sender; then a signing key is sought among the known ones, in my own
// identity and on the relay, in that order; then the signature is checked. It may wait on the
// network, so callers must look the group up again afterwards.
QCoro::Task<bool> GroupBook::verifyMeta(QString sender, Json meta, Text sig)
{
    const QString op = textAt(meta, "op").value_or(QString());
    const QString actor = textAt(meta, "by").value_or(QString());
    if (actor.isEmpty())
        co_return false;
    // Only the actor itself may hand over its change: a relayed or replayed copy is refused even when
    // its signature holds.
    if (actor != sender) {
        m_core.log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
            Json{{"why", "actor_not_sender"}, {"op", op}});
        co_return false;
    }
    Text key = m_peers.signingKeys().value(actor);
    // For a change from another device of mine: my own key need not be among the peers' keys, so
    // it is taken from the identity in the same text form.
    if (!key && ownAccountId() && actor == *ownAccountId() && m_account.identity())
        key = codec::base64(m_account.identity()->signingPub());
    // The relay is asked only when there is a signature to check. The key goes through
    // learnSigningKey and is read back from the directory, so what is used is what the directory
    // accepted.
    if (!key && sig && m_relay.connectedMode()) {
        try {
            const Json bundle = co_await RelayApi(m_relay.url()).fetchBundle(actor);
            m_peers.learnSigningKey(actor, textAt(bundle, "signing_key"));
            key = m_peers.signingKeys().value(actor);
        } catch (const std::exception&) {
            key.reset();
        }
    }
    if (key && sig) {
        // Each verdict returns, so the lines after this block are reached only when the key or the
        // signature is missing.
        switch (groupmeta::verify(*key, meta, *sig)) {
        case groupmeta::Verdict::ok:
            m_core.log(QStringLiteral("group"), QStringLiteral("sig_ok"), Json{{"op", op}});
            co_return true;
        case groupmeta::Verdict::bad:
            m_core.log(QStringLiteral("group"), QStringLiteral("sig_bad"), Json{{"op", op}});
            co_return false;
        case groupmeta::Verdict::malformed:
            m_core.log(
                QStringLiteral("group"), QStringLiteral("sig_bad"), Json{{"op", op}, {"why", "malformed"}});
            co_return false;
        }
    }
    // The pairwise session has proven the sender, and the sender is the actor.
    m_core.log(QStringLiteral("group"), QStringLiteral("sig_fallback"),
        Json{{"ok", true}, {"why", key ? "no_sig" : "no_key"}});
    co_return true;
}

// False is kept for malformed metadata. A change that is refused, stale or not meant for this
// device answers true, so the caller still handles the rest of the message. There are three roads:
// a list without me (A), an unknown group (B) and a held one (C). Each one verifies before it
// changes anything and looks the group up again after that wait.
QCoro::Task<bool> GroupBook::adoptMeta(QString sender, QString gid, qint64 epoch, Json meta, Text sig)
{
    // Malformed metadata drops the whole message.
    const std::optional<MetaFields> fields = metaFieldsOf(meta);
    if (!fields)
        co_return false;
    const QString& op = fields->op;
    const QString& actor = fields->actor;
    const QStringList& newMembers = fields->members;
    const QStringList& newAdmins = fields->admins;
    const Text me = ownAccountId();

    // Takes handles only for members of the adopted group other than me, and only where none is
    // known yet, so a peer's metadata cannot replace a handle already learnt. It runs after the
    // group has its new member list, as isMember decides who counts.
    const auto learnHandles = [&](const Group& group) {
        const auto it = meta.find("hs");
        if (it == meta.end() || !it->is_object())
            return;
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            const QString account = ConversationBook::normaliseAccountId(QString::fromStdString(entry.key()));
            if ((me && account == *me) || !group.isMember(account) || !entry->is_string())
                continue;
            if (m_peers.handles().value(account).value_or(QString()).isEmpty())
                m_peers.learnHandle(account, QString::fromStdString(entry->get<std::string>()));
        }
    };
    // Counted after repeats were dropped. The change is ignored, but the metadata is well formed,
    // so the answer is still true.
    if (newMembers.size() > groupmeta::kMaxMembers) {
        m_core.log(
            QStringLiteral("group"), QStringLiteral("adopt_reject"), Json{{"why", "too_many"}, {"op", op}});
        co_return true;
    }

    // A: I am not listed. Only my own leave, from my other device, is applied.
    if (me && !newMembers.isEmpty() && !newMembers.contains(*me)) {
        // The cheap checks come before the signature, so a stale or foreign change costs no
        // request to the relay.
        Conversation* conversation = conversationOf(gid);
        if (op != QStringLiteral("leave") || actor != *me || sender != *me || !conversation
            || conversation->group->epoch >= epoch)
            co_return true;
        if (!co_await verifyMeta(sender, meta, sig))
            co_return true;
        // The wait may have let another change in. With epoch 4 held and 5 arriving here, a 5
        // adopted meanwhile makes this one stale.
        conversation = conversationOf(gid);
        if (!conversation || conversation->group->epoch >= epoch)
            co_return true;
        Group& group = *conversation->group;
        // The conversation and its history stay. With me off the member list, sendText,
        // sendControl and flushOutbox refuse to send into the group from now on.
        group.members = newMembers;
        if (!newAdmins.isEmpty())
            group.admins = newAdmins;
        group.epoch = epoch;
        m_core.spawn(m_messageStore.upsertGroup(group));
        m_conversations.insertSystemNotice(conversation->contact.id, QStringLiteral("You left the group"));
        m_core.log(QStringLiteral("group"), QStringLiteral("adopt_update"),
            Json{{"e", epoch}, {"op", "leave_self"}});
        m_changes.post(ChangeKind::groups);
        m_changes.conversation(conversation->contact.id, ConversationChange::details);
        m_upward.notify();
        co_return true;
    }

    // B: a group I do not hold yet.
    if (!conversationOf(gid)) {
        // Checked here, before the wait, because the new group takes its description from this
        // field.
        if (present(meta, "desc") && !meta.at("desc").is_string())
            co_return false;
        if (!co_await verifyMeta(sender, meta, sig))
            co_return true;
        // An actor that gives an admin list must be on it. Without a list the check does not
        // apply, and newGroupFrom makes the sender the only admin.
        if (!actor.isEmpty() && !newAdmins.isEmpty() && !newAdmins.contains(actor)) {
            m_core.log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
                Json{{"why", "actor_not_admin"}, {"op", op}});
            co_return true;
        }
        if (conversationOf(gid))
            co_return true; // made meanwhile by another message of the group: that one wins
        const Group group = newGroupFrom(gid, *fields, meta, sender, me, epoch);
        const std::optional<Json> avatar = avatarRecordOf(meta);
        if (avatar) {
            // The record is stored before any download, so that a photo held back by fetchAvatar
            // can be fetched later by releaseHeldPictures.
            m_avatars.insert(gid, *avatar);
            saveAvatars();
        }
        Conversation& conversation = attachConversation(group);
        const QString conversationId = conversation.contact.id;
        learnHandles(group);
        const int n = int(group.members.size());
        // For a group named Trip with three members added by its creator, the notice ends in:
        // added you to “Trip” · 3 members. End-to-end encrypted.
        const QString tail = QStringLiteral(" \u00b7 %1 members. End-to-end encrypted.").arg(n);
        m_conversations.insertSystemNotice(conversationId,
            op == QStringLiteral("add")
                ? senderLabel(group.createdBy) + QStringLiteral(" added you to ") + quoted(group.name) + tail
                : QStringLiteral("You were added to ") + quoted(group.name) + tail);
        m_core.log(QStringLiteral("group"), QStringLiteral("adopt_create"), Json{{"n", n}, {"op", op}});
        m_changes.post(ChangeKind::groups);
        m_changes.conversation(conversationId,
            ConversationChange::added | ConversationChange::order | ConversationChange::messages);
        m_upward.notify();
        // Started only once the conversation exists, as fetchAvatar looks it up to see whether the
        // user has answered it.
        if (avatar)
            m_core.spawn(fetchAvatar(gid, *avatar));
        co_return true;
    }

    // C: a group I hold.
    {
        // The pointer lives in this block alone, so it cannot be carried over the wait that
        // follows. An equal epoch is refused as well: when two admins each make an epoch 5 out of
        // 4, the one that arrives first stays.
        const Conversation* conversation = conversationOf(gid);
        if (epoch <= conversation->group->epoch || newMembers.isEmpty())
            co_return true;
    }
    if (!co_await verifyMeta(sender, meta, sig))
        co_return true;
    Conversation* conversation = conversationOf(gid);
    if (!conversation || epoch <= conversation->group->epoch)
        co_return true; // a newer change was adopted meanwhile
    Group& group = *conversation->group;
    // A full copy taken before the update: both the permission check and the notices need the
    // group as it was, while `group` refers to the live one.
    const Group old = group;
    // Judged against the group held now, after the wait, so someone who lost the admin role
    // meanwhile is no longer let through.
    if (!authorisedUpdate(old, *fields)) {
        m_core.log(QStringLiteral("group"), QStringLiteral("adopt_reject"),
            Json{{"why", "unauthorized"}, {"op", op}});
        co_return true;
    }
    applyUpdate(group, *fields, meta, epoch);
    std::optional<Json> newAvatar;
    if (const std::optional<Json> avatar = avatarRecordOf(meta)) {
        const std::optional<Json> held = m_avatars.value(gid);
        // Metadata repeats the photo record with every change, so a rename brings it too. Only a
        // different blob id counts as a new photo; without this test each change would download
        // the picture again. Metadata without a photo leaves the held record alone.
        if (!held || textAt(*held, "blobId") != textAt(*avatar, "blobId")) {
            m_avatars.insert(gid, *avatar);
            saveAvatars();
            newAvatar = avatar;
        }
    }
    // Copied first, because the next line replaces the whole contact, the id's owner, with one
    // built from the updated group.
    const QString conversationId = conversation->contact.id;
    conversation->contact = contactFor(group);
    m_core.spawn(m_messageStore.upsertGroup(group));
    m_core.spawn(m_messageStore.renameContact(conversationId, group.name));
    learnHandles(group);

    const QStringList notices = updateNotices(
        old, group, *fields, me, [this](const QString& account) { return senderLabel(account); });
    for (const QString& text : notices)
        m_conversations.insertSystemNotice(conversationId, text);
    m_core.log(QStringLiteral("group"), QStringLiteral("adopt_update"),
        Json{{"e", epoch}, {"n", group.members.size()}, {"op", op}});
    m_changes.post(ChangeKind::groups);
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
    if (newAvatar)
        m_core.spawn(fetchAvatar(gid, *newAvatar));
    co_return true;
}

// Nothing records which photos were held back: every listed group that is loaded and has a photo
// record is fetched. The answer must be in place before this call, or fetchAvatar holds the photo
// back again.
void GroupBook::releaseHeldPictures(const QStringList& conversationIds)
{
    for (const QString& conversationId : conversationIds) {
        const Conversation* conversation = m_conversations.loadedById(conversationId);
        if (!conversation || !conversation->group)
            continue;
        const QString gid = conversation->group->gid;
        if (const std::optional<Json> record = m_avatars.value(gid))
            m_core.spawn(fetchAvatar(gid, *record));
    }
}

QCoro::Task<void> GroupBook::fetchAvatar(QString gid, Json record)
{
    // The photo of a group a stranger made waits until the user answers it.
    if (const Conversation* conversation = conversationOf(gid);
        conversation && !m_conversations.answered(*conversation)) {
        m_core.log(QStringLiteral("group"), QStringLiteral("avatar_held"), Json::object());
        co_return;
    }
    const Text token = co_await m_secureStore.readToken();
    const Text blobId = textAt(record, "blobId");
    const Text key = textAt(record, "key");
    if (!token || !blobId || !key)
        co_return;
    try {
        const QPair<QByteArray, QByteArray> opened = co_await m_media.downloadOpened(*token, *blobId, *key);
        // The file name comes from the group id, so each group has one photo name of its own,
        // whatever blob the picture came from.
        const Text path = co_await m_media.sealProfileImage(
            QStringLiteral("group_") + gid + QStringLiteral(".jpg"), opened.second);
        if (!path)
            co_return;
        // Looked up again after the download, during which the group may have been deleted.
        Conversation* conversation = conversationOf(gid);
        if (!conversation)
            co_return;
        const Text previous = conversation->group->avatarPath;
        conversation->group->avatarPath = path;
        // Sealing under the same name can give the same path again; deleting it then would remove
        // the photo just stored.
        if (previous && previous != path)
            m_core.spawn(m_storage.deleteSealed(previous));
        m_core.spawn(m_messageStore.upsertGroup(*conversation->group));
        m_core.log(QStringLiteral("group"), QStringLiteral("avatar_ok"), Json::object());
        m_changes.post(ChangeKind::groups);
        m_changes.conversation(conversation->contact.id, ConversationChange::details);
        m_upward.notify();
    } catch (const std::exception& error) {
        // A failed download changes nothing in the group: the earlier photo stays, and so does the
        // record in m_avatars.
        m_core.log(
            QStringLiteral("error"), QStringLiteral("grp_avatar_dl_fail"), Json{{"err", errorText(error)}});
    }
}
