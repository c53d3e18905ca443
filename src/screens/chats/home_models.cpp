/*
 * Turns conversations, contacts, messages and groups into what the home screen and its sheets
 * show: indices, texts, colours, glyph ids and tile lists. Results are returned as values and no
 * call changes anything a later one reads. `rowView` is where the chat row comes together:
 * initials come from `avatarInitials`, and the second line runs through `previewText`,
 * `previewOf`, `previewKey` and `oneLine`. The tile lists and the glyph functions take the same
 * flags (archived, blocked, muted), so a caller must pass both the same values or label and
 * picture disagree. Indices point into the list that was passed in and go stale once it changes.
 */
#include "screens/chats/home_models.h"

#include "screens/conversation/system_lines.h"
#include "widgets/common.h"

#include <QRegularExpression>

#include <cmath>

// ---- Home shell

namespace home {

// NaN compares false with everything, so without its own test it would come out narrow; infinity
// passes the comparison by itself. 879.5 is narrow.
bool isWide(double width)
{
    return std::isnan(width) || width >= kWideBreakpoint;
}

bool tabFillsBothPanes(Tab tab)
{
    return tab == Tab::settings;
}

const char* tabLabelKey(int index)
{
    // The order follows the values of `Tab`: 2 gives "nav_files". If `kTabCount` grows without a
    // key here, the last entry is null. An index outside the range falls back to the chats' key.
    static const char* const keys[kTabCount] = {"nav_chats", "nav_calls", "nav_files", "nav_settings"};
    return index >= 0 && index < kTabCount ? keys[index] : keys[0];
}

int selectedConversation(const QList<Conversation>& conversations, const std::optional<QString>& selectedId)
{
    if (!selectedId)
        return -1;
    for (int i = 0; i < conversations.size(); ++i) {
        if (conversations[i].contact.id == *selectedId)
            return i;
    }
    return -1;
}

} // namespace home

// ---- Chat list

namespace chatlist {

const std::vector<QColor>& palette()
{
    // Built on the first call and kept, so the returned reference stays valid. The number and
    // order of the colours feed `avatarColor`: adding, removing or moving one recolours existing
    // contacts.
    static const std::vector<QColor> colors{QColor(0xFF00E5A0u), QColor(0xFF1976F3u), QColor(0xFFB62BFFu),
        QColor(0xFF00D9E8u), QColor(0xFF5D3CFFu)};
    return colors;
}

QString normaliseQuery(const QString& text)
{
    return text.trimmed().toLower();
}

// Each index lands in at most one list, in rising order. With 0 plain, 1 both blocked and
// archived, and 2 archived, the result is active {0}, archived {2}, blocked {1}. The `blocked` and
// `archived` functions must be set, since calling an empty std::function throws; `display` is
// called only when there is a query.
Sections buildSections(
    const QList<Conversation>& conversations, const QString& searchText, const Lookup& lookup)
{
    const QString query = normaliseQuery(searchText);
    Sections sections;
    for (int i = 0; i < conversations.size(); ++i) {
        const Contact& contact = conversations[i].contact;
        // Both sides are lower-cased, so the match ignores case. An empty query lets every
        // conversation through without asking for its label.
        if (!query.isEmpty() && !lookup.display(contact).toLower().contains(query))
            continue;
        if (lookup.blocked(contact.accountId))
            sections.blocked.append(i);
        else if (lookup.archived(contact.accountId))
            sections.archived.append(i);
        else
            sections.active.append(i);
    }
    return sections;
}

QColor avatarColor(Section section, const QString& contactId, const QColor& mutedText)
{
    // Tested before hashing, so a blocked contact loses its own colour and gets it back once
    // unblocked.
    if (section == Section::blocked)
        return mutedText;
    // FNV-1a over the id: the same colour in every run and on every device, whatever the order.
    quint32 hash = 2166136261u;
    // Mixes whole UTF-16 units, xor first and then multiply; the product must wrap at 32 bits, so
    // a wider type would change the colours. An empty id keeps the start value, and 2166136261 % 5
    // = 1 picks the second colour; the id "a" hashes to 0xE40C292C, which is 0 modulo 5 and picks
    // the first.
    for (const QChar c : contactId) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    const auto& colors = palette();
    return colors[hash % colors.size()];
}

QString myInitials(const std::optional<QString>& handle, const std::optional<QString>& shownAccountId)
{
    // A handle that is set but empty falls through to the account id. `left(2)` accepts shorter
    // text, so "ann" gives "AN" and "x" gives "X".
    if (handle && !handle->isEmpty())
        return handle->left(2).toUpper();
    if (shownAccountId && !shownAccountId->isEmpty())
        return shownAccountId->left(2).toUpper();
    return QStringLiteral("Q");
}

EmptyTexts emptyTexts(EmptyKind kind, const L10n& l10n)
{
    if (kind == EmptyKind::noMatches)
        return {l10n.t("empty_no_matches"), l10n.t("empty_no_matches_body")};
    return {l10n.t("empty_no_chats"), l10n.t("empty_no_chats_body")};
}

int keyRow(const QList<bool>& isRow, int current, int key)
{
    const int n = int(isRow.size());
    // Looks for a chat row from `from` onwards in steps of +1 or -1. A start outside the list (-1,
    // or n) ends the loop at once with -1, so the callers below need no bounds checks, even for an
    // empty list.
    const auto firstFrom = [&](int from, int step) {
        for (int i = from; i >= 0 && i < n; i += step) {
            if (isRow[i])
                return i;
        }
        return -1;
    };
    // A `current` that is past the end or stands on a header counts as none: Down then starts at
    // the top and Up at the bottom. With isRow {no, yes, no, yes}, Down from 1 gives 3, Down from
    // 3 finds nothing and stays, and Up from -1 gives 3.
    const bool hasCurrent = current >= 0 && current < n && isRow[current];
    int found = -1;
    switch (key) {
    case Qt::Key_Down:
        found = hasCurrent ? firstFrom(current + 1, 1) : firstFrom(0, 1);
        break;
    case Qt::Key_Up:
        found = hasCurrent ? firstFrom(current - 1, -1) : firstFrom(n - 1, -1);
        break;
    case Qt::Key_Home:
        found = firstFrom(0, 1);
        break;
    case Qt::Key_End:
        found = firstFrom(n - 1, -1);
        break;
    default:
        // Handed back unchecked, even when it is not a chat row.
        return current;
    }
    return found >= 0 ? found : (hasCurrent ? current : -1);
}

} // namespace chatlist

// ---- Chat row

namespace chatrow {

QString previewText(const Conversation& conversation, const L10n& l10n)
{
    const Message* last = conversation.last();
    if (!last)
        return l10n.t("preview_say_hello");
    // Comes before the "You:" step, so a system line never gets that prefix, even when `mine` is
    // set.
    if (last->system)
        return oneLine(systemline::shown(l10n, last->text));
    const QString text = oneLine(previewOf(*last, l10n));
    // What was written keeps its own direction beside "You:" in either language.
    return last->mine ? l10n.t("preview_you").arg(L10n::isolate(text)) : text;
}

const char* previewKey(const Message& message)
{
    // Comes before the kind, so a deleted photo reads as deleted rather than as a photo.
    if (message.deleted)
        return "msg_deleted";
    switch (message.mediaKind) {
    case MediaKind::poll:
        return "preview_poll";
    case MediaKind::sticker:
        return "preview_sticker";
    case MediaKind::pay:
        return "preview_payment";
    case MediaKind::video:
        return "preview_video";
    case MediaKind::location:
        return "preview_location";
    case MediaKind::voice:
        return "preview_voice";
    case MediaKind::image:
        // Only the exact type "image/gif" counts as a GIF; a missing type is shown as a photo.
        return message.contentType && *message.contentType == QLatin1String("image/gif") ? "preview_gif"
                                                                                         : "preview_photo";
    case MediaKind::file:
        return message.mediaName ? nullptr : "preview_file";
    case MediaKind::none:
        break;
    }
    return nullptr;
}

QString previewOf(const Message& message, const L10n& l10n)
{
    if (const char* key = previewKey(message))
        return l10n.t(key);
    // Reached by a file only when it has a name, since `previewKey` gives a key for the others;
    // the two conditions must change together.
    if (message.mediaKind == MediaKind::file && message.mediaName)
        return QStringLiteral("\U0001F4CE ") + L10n::isolate(*message.mediaName);
    return message.preview();
}

// "a", two spaces, a line break, "b", a tab and "c" become "a b c". Repeated plain spaces inside a
// line are kept.
QString oneLine(const QString& text)
{
    // Every run of blanks that holds a line or paragraph break, and every tab, becomes one space.
    static const QRegularExpression breaks(
        QStringLiteral("[ \\t]*[\\r\\n\\x{2028}\\x{2029}\\x{000B}\\x{000C}\\x{0085}][\\s]*|\\t+"));
    QString out = text;
    out.replace(breaks, QStringLiteral(" "));
    return out.trimmed();
}

QString avatarInitials(const Contact& contact, const QString& label)
{
    if (contact.isGroup())
        return contact.initials();
    // Drops only leading colons, so "::ann" becomes "ann" while "a:b" stays. A label of nothing
    // but colons and blanks falls back to the contact's own initials.
    QString name = label;
    while (name.startsWith(QLatin1Char(':')))
        name.remove(0, 1);
    if (name.trimmed().isEmpty())
        return contact.initials();
    // A throwaway contact that carries just the name, so the label goes through the same
    // `initials()` rule as a real contact instead of a second copy of it.
    Contact named;
    named.nickname = name;
    return named.initials();
}

RowView rowView(const RowInputs& in)
{
    RowView view;
    // `in.conversation` must be set: it is dereferenced without a test, although its default is
    // null.
    const Conversation& conversation = *in.conversation;
    const Contact& contact = conversation.contact;
    view.contactId = contact.id;
    view.label = in.label;
    view.initials = avatarInitials(contact, in.label);
    view.group = conversation.group.has_value() || contact.isGroup();
    // Presence, when given, wins over the contact's stored flag, also when it says offline. The
    // block mark below can still clear the result, so that step has to stay after this one.
    view.online = in.presence ? in.presence->online : contact.online;
    view.verified = in.verified;
    view.keyChanged = in.keyChanged;
    view.selected = in.selectedId && *in.selectedId == contact.id;
    if (const Message* last = conversation.last()) {
        view.time = formatTime(last->time, in.now, in.l10n);
        view.timeHighlighted = conversation.unread >= 1;
    }
    view.preview = previewText(conversation, in.l10n);
    view.blockMark = in.blockMark.value_or(QString());
    // A blocked contact's presence is not news.
    if (!view.blockMark.isEmpty())
        view.online = false;
    // The plain number without a cap: 1200 unread shows "1200".
    if (conversation.unread > 0)
        view.badge = QString::number(conversation.unread);
    return view;
}

SwipeAction swipeAction(SwipeDirection direction, bool hasAccount, bool archived, bool blocked)
{
    // Deleting needs no account, so it is decided first; a chat without one has no action in the
    // other direction. Blocked is tested before archived, as in `buildSections`, so a row in the
    // blocked section offers to unblock even if it is archived too.
    if (direction == SwipeDirection::endToStart)
        return SwipeAction::askDelete;
    if (!hasAccount)
        return SwipeAction::none;
    if (blocked)
        return SwipeAction::unblock;
    return archived ? SwipeAction::unarchive : SwipeAction::archive;
}

QString swipeLabel(SwipeAction action, const L10n& l10n)
{
    switch (action) {
    case SwipeAction::archive:
        return l10n.t("action_archive");
    case SwipeAction::unarchive:
        return l10n.t("action_unarchive");
    case SwipeAction::unblock:
        return l10n.t("action_unblock");
    case SwipeAction::askDelete:
        return l10n.t("action_delete");
    case SwipeAction::none:
        break;
    }
    return {};
}

QList<Tile> chatActionTiles(bool archived, bool blocked, bool muted, const L10n& l10n)
{
    QList<Tile> tiles;
    tiles.append({ChatTile::rename, l10n.t("action_edit_name")});
    tiles.append({ChatTile::mute, l10n.t(muted ? "action_unmute" : "action_mute")});
    // A blocked contact gets four tiles instead of six.
    if (!blocked) {
        tiles.append({ChatTile::archive, l10n.t(archived ? "action_unarchive" : "action_archive")});
        tiles.append({ChatTile::exportChat, l10n.t("action_export_chat")});
    }
    // The id stays `block` in both states, so whoever handles the tile has to look at the blocked
    // state itself.
    tiles.append({ChatTile::block, l10n.t(blocked ? "action_blocked_options" : "action_block")});
    tiles.append({ChatTile::remove, l10n.t("action_delete_chat"), true});
    return tiles;
}

ChatGlyph tileGlyph(ChatTile id, bool archived, bool blocked, bool muted)
{
    switch (id) {
    case ChatTile::rename:
        return ChatGlyph::edit;
    case ChatTile::mute:
        return muted ? ChatGlyph::bell : ChatGlyph::bellOff;
    case ChatTile::archive:
        return archived ? ChatGlyph::unarchive : ChatGlyph::archive;
    case ChatTile::exportChat:
        return ChatGlyph::share;
    case ChatTile::block:
        return blocked ? ChatGlyph::shield : ChatGlyph::block;
    case ChatTile::remove:
        return ChatGlyph::deleteBin;
    }
    return ChatGlyph::info;
}

QString deleteBody(const QString& label, const L10n& l10n)
{
    return l10n.t("delete_chat_body").arg(L10n::isolate(label));
}

} // namespace chatrow

// ---- Group actions and group info

namespace groupinfo {

QList<Tile> groupActionTiles(
    const Group* group, const std::optional<QString>& ownAccount, bool muted, const L10n& l10n)
{
    QList<Tile> tiles;
    tiles.append({GroupTile::info, l10n.t("action_group_info")});
    tiles.append({GroupTile::mute, l10n.t(muted ? "action_unmute" : "action_mute")});
    // Without a group, or for someone who is not a member, there is nothing to leave and three
    // tiles remain.
    if (group && group->isMember(ownAccount.value_or(QString())))
        tiles.append({GroupTile::leave, l10n.t("action_leave_group"), true});
    tiles.append({GroupTile::remove, l10n.t("action_delete_chat"), true});
    return tiles;
}

InfoView infoView(const Group& group, const std::optional<QString>& ownAccount, const L10n& l10n)
{
    InfoView view;
    // With no own account both flags are false without asking the group, unlike
    // `groupActionTiles`, which asks with an empty id.
    view.admin = ownAccount && group.isAdmin(*ownAccount);
    view.member = ownAccount && group.isMember(*ownAccount);
    view.membersLine = l10n.t("group_info_e2e").arg(l10n.count("members", group.members.size()));
    // Uses `view.admin`, so it must follow that line. For a non-admin and an empty description
    // this is false, yet `description` below still holds the prompt: check this flag before
    // showing it.
    view.showDescription = !group.description.isEmpty() || view.admin;
    view.descriptionIsPrompt = group.description.isEmpty();
    view.description = view.descriptionIsPrompt ? l10n.t("group_add_description") : group.description;
    view.showEndGroup = view.admin && !group.ended;
    // An ended group shows its own note, also to someone who is no longer a member.
    if (group.ended)
        view.footerNote = l10n.t("group_ended_note");
    else if (!view.member)
        view.footerNote = l10n.t("sys_not_member");
    return view;
}

QString memberLetter(const QString& label)
{
    QString text = label;
    // Removes colons anywhere, not just in front as `avatarInitials` does. ": ann" gives "A".
    text.remove(QLatin1Char(':'));
    text = text.trimmed();
    if (text.isEmpty())
        return QStringLiteral("?");
    // A letter outside the basic plane is two code units: keep them together.
    const int length = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(length).toUpper();
}

QList<MemberAction> memberActions(bool memberIsAdmin, const L10n& l10n)
{
    QList<MemberAction> actions;
    // Promote and demote exclude each other, so the sheet has two tiles in either case.
    if (memberIsAdmin)
        actions.append({MemberTile::demote, l10n.t("member_remove_admin")});
    else
        actions.append({MemberTile::promote, l10n.t("member_make_admin")});
    actions.append({MemberTile::removeMember, l10n.t("member_remove"), true});
    return actions;
}

ChatGlyph tileGlyph(GroupTile id, bool muted)
{
    switch (id) {
    case GroupTile::info:
        return ChatGlyph::info;
    case GroupTile::mute:
        return muted ? ChatGlyph::bell : ChatGlyph::bellOff;
    case GroupTile::leave:
        return ChatGlyph::leave;
    case GroupTile::remove:
        return ChatGlyph::deleteBin;
    }
    return ChatGlyph::info;
}

ChatGlyph memberGlyph(MemberTile id)
{
    switch (id) {
    case MemberTile::promote:
        return ChatGlyph::star;
    case MemberTile::demote:
        return ChatGlyph::starOutline;
    case MemberTile::removeMember:
        return ChatGlyph::personRemove;
    }
    return ChatGlyph::info;
}

QString addedMembersText(int count, const L10n& l10n)
{
    return l10n.count("members_added", count);
}

QString leaveTitle(const Group* group, const L10n& l10n)
{
    return l10n.t("leave_group_title").arg(group ? L10n::isolate(group->name) : l10n.t("this_group"));
}

QString leftText(const Group* group, const L10n& l10n)
{
    return l10n.t("left_group_text").arg(group ? L10n::isolate(group->name) : l10n.t("this_group"));
}

} // namespace groupinfo
