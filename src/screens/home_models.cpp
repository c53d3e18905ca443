/*
 * Holds the decisions of the home screens as plain functions without widgets: which pane and tab
 * show, how conversations fall into sections, what a chat row says, and which actions a chat,
 * group or member offers. Input comes in as models and flags, and results go back as values,
 * indices or small view structs for the widgets to draw. The tile functions and their glyph
 * functions take the same flags, so a label and its icon agree when both get the same values.
 */
#include "screens/home_models.h"

#include "widgets/common.h"

#include <QRegularExpression>

#include <cmath>

// ---- Home shell

namespace home {

// NaN compares false with everything, so it is tested by itself and counts as wide. The breakpoint
// itself is wide as well.
bool isWide(double width)
{
    return std::isnan(width) || width >= kWideBreakpoint;
}

bool tabFillsBothPanes(Tab tab)
{
    return tab == Tab::settings;
}

// An index outside the tabs gives the first tab's key instead of reading past the array.
const char* tabLabelKey(int index)
{
    static const char* const keys[kTabCount] = {"nav_chats", "nav_calls", "nav_files", "nav_settings"};
    return index >= 0 && index < kTabCount ? keys[index] : keys[0];
}

// The result is a position in `conversations`, or -1 both when nothing is selected and when the
// selected contact is no longer in the list.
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
    static const std::vector<QColor> colors{QColor(0xFF00E5A0u), QColor(0xFF1976F3u), QColor(0xFFB62BFFu),
        QColor(0xFF00D9E8u), QColor(0xFF5D3CFFu)};
    return colors;
}

QString normaliseQuery(const QString& text)
{
    return text.trimmed().toLower();
}

// The sections hold positions in `conversations`, not copies, so they are valid only for that list
// in that order. An empty query lets everything through; otherwise the display label must contain
// it, ignoring case.
Sections buildSections(
    const QList<Conversation>& conversations, const QString& searchText, const Lookup& lookup)
{
    const QString query = normaliseQuery(searchText);
    Sections sections;
    for (int i = 0; i < conversations.size(); ++i) {
        const Contact& contact = conversations[i].contact;
        if (!query.isEmpty() && !lookup.display(contact).toLower().contains(query))
            continue;
        // Blocked is asked first, so a contact that is both blocked and archived lands in the
        // blocked section alone.
        if (lookup.blocked(contact.accountId))
            sections.blocked.append(i);
        else if (lookup.archived(contact.accountId))
            sections.archived.append(i);
        else
            sections.active.append(i);
    }
    return sections;
}

QColor avatarColor(Section section, int index, const QColor& mutedText)
{
    if (section == Section::blocked)
        return mutedText;
    const auto& colors = palette();
    // The colours repeat along the list: with five colours, index 7 takes number 2. A negative
    // index counts as 0, since the cast to an unsigned type would turn it into a huge number.
    return colors[std::size_t(index < 0 ? 0 : index) % colors.size()];
}

// The handle's first two characters win over the account id's; with neither, a fixed letter keeps
// the avatar from being blank.
QString myInitials(const std::optional<QString>& handle, const std::optional<QString>& shownAccountId)
{
    if (handle && !handle->isEmpty())
        return handle->left(2).toUpper();
    if (shownAccountId && !shownAccountId->isEmpty())
        return shownAccountId->left(2).toUpper();
    return QStringLiteral("Q");
}

EmptyTexts emptyTexts(EmptyKind kind)
{
    if (kind == EmptyKind::noMatches)
        return {QStringLiteral("No matches"), QStringLiteral("Try a different name or handle.")};
    return {QStringLiteral("No conversations yet"),
        QStringLiteral("Add a contact by QR or invite link to start a private chat.")};
}

// Moves the keyboard's current row over a list where some entries are not rows. With isRow {no,
// yes, yes, no, yes} and current 2, Down skips entry 3 and gives 4; Down again finds nothing and
// stays at 4. Without a valid current row, Down starts from the top and Up from the bottom.
int keyRow(const QList<bool>& isRow, int current, int key)
{
    const int n = int(isRow.size());
    const auto firstFrom = [&](int from, int step) {
        for (int i = from; i >= 0 && i < n; i += step) {
            if (isRow[i])
                return i;
        }
        return -1;
    };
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
    // Other keys leave the current index as it was, even when it is not a row.
    default:
        return current;
    }
    // Nothing found in that direction keeps the current row, or gives -1 when there was none.
    return found >= 0 ? found : (hasCurrent ? current : -1);
}

} // namespace chatlist

// ---- Chat row

namespace chatrow {

QString previewText(const Conversation& conversation)
{
    const Message* last = conversation.last();
    if (!last)
        return QString::fromUtf8(kSayHello);
    const QString text = oneLine(last->preview());
    return last->mine ? QStringLiteral("You: ") + text : text;
}

QString oneLine(const QString& text)
{
    // Every run of blanks that holds a line or paragraph break, and every tab, becomes one space.
    static const QRegularExpression breaks(
        QStringLiteral("[ \\t]*[\\r\\n\\x{2028}\\x{2029}\\x{000B}\\x{000C}\\x{0085}][\\s]*|\\t+"));
    // "a \r\n\n b" becomes "a b", because the pattern takes the blanks on both sides of the break.
    // Two plain spaces inside a line stay two.
    QString out = text;
    out.replace(breaks, QStringLiteral(" "));
    return out.trimmed();
}

// The row's label decides the initials, not the stored nickname. Leading colons are dropped, and
// the rest goes through a temporary Contact so that the same initials rule applies. A label of
// colons or blanks alone falls back to the contact's own initials.
QString avatarInitials(const Contact& contact, const QString& label)
{
    if (contact.isGroup())
        return contact.initials();
    QString name = label;
    while (name.startsWith(QLatin1Char(':')))
        name.remove(0, 1);
    if (name.trimmed().isEmpty())
        return contact.initials();
    Contact named;
    named.nickname = name;
    return named.initials();
}

// `in.conversation` must not be null: it is followed without a check. The selection, presence and
// block mark may be absent.
RowView rowView(const RowInputs& in)
{
    RowView view;
    const Conversation& conversation = *in.conversation;
    const Contact& contact = conversation.contact;
    view.contactId = contact.id;
    view.label = in.label;
    view.initials = avatarInitials(contact, in.label);
    view.group = conversation.group.has_value() || contact.isGroup();
    // Known presence wins over the flag stored with the contact, even when it says offline.
    view.online = in.presence ? in.presence->online : contact.online;
    view.verified = in.verified;
    view.selected = in.selectedId && *in.selectedId == contact.id;
    if (const Message* last = conversation.last()) {
        view.time = formatTime(last->time, in.now);
        view.timeHighlighted = conversation.unread >= 1;
    }
    view.preview = previewText(conversation);
    view.blockMark = in.blockMark.value_or(QString());
    // A blocked contact's presence is not news.
    if (!view.blockMark.isEmpty())
        view.online = false;
    if (conversation.unread > 0)
        view.badge = QString::number(conversation.unread);
    return view;
}

// The order of the checks is the rule: deleting needs no account, so it comes first; the other
// direction does nothing without an account; and a blocked chat offers unblocking whether or not
// it is archived.
SwipeAction swipeAction(SwipeDirection direction, bool hasAccount, bool archived, bool blocked)
{
    if (direction == SwipeDirection::endToStart)
        return SwipeAction::askDelete;
    if (!hasAccount)
        return SwipeAction::none;
    if (blocked)
        return SwipeAction::unblock;
    return archived ? SwipeAction::unarchive : SwipeAction::archive;
}

QString swipeLabel(SwipeAction action)
{
    switch (action) {
    case SwipeAction::archive:
        return QStringLiteral("Archive");
    case SwipeAction::unarchive:
        return QStringLiteral("Unarchive");
    case SwipeAction::unblock:
        return QStringLiteral("Unblock");
    case SwipeAction::askDelete:
        return QStringLiteral("Delete");
    case SwipeAction::none:
        break;
    }
    return {};
}

// A blocked chat gets four tiles, any other six: archiving and exporting are left out while it is
// blocked.
QList<Tile> chatActionTiles(bool archived, bool blocked, bool muted)
{
    QList<Tile> tiles;
    tiles.append({ChatTile::rename, QStringLiteral("Edit name")});
    tiles.append({ChatTile::mute,
        muted ? QStringLiteral("Unmute notifications") : QStringLiteral("Mute notifications")});
    if (!blocked) {
        tiles.append({ChatTile::archive, archived ? QStringLiteral("Unarchive") : QStringLiteral("Archive")});
        tiles.append({ChatTile::exportChat, QStringLiteral("Export chat")});
    }
    tiles.append(
        {ChatTile::block, blocked ? QStringLiteral("Blocked \u00B7 options") : QStringLiteral("Block")});
    tiles.append({ChatTile::remove, QStringLiteral("Delete chat"), true});
    return tiles;
}

// The mute and archive icons show what a tap will do, not the present state: a muted chat shows
// the ringing bell.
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

QString deleteBody(const QString& label)
{
    return QStringLiteral("This removes your local history with ") + label
        + QStringLiteral(" on this device. It can\u2019t be undone. Your keys and the contact stay intact.");
}

} // namespace chatrow

// ---- Group actions and group info

namespace groupinfo {

// Leaving is offered only when the group is known and counts the own account as a member; deleting
// the chat is offered in every case.
QList<Tile> groupActionTiles(const Group* group, const std::optional<QString>& ownAccount, bool muted)
{
    QList<Tile> tiles;
    tiles.append({GroupTile::info, QStringLiteral("Group info")});
    tiles.append({GroupTile::mute,
        muted ? QStringLiteral("Unmute notifications") : QStringLiteral("Mute notifications")});
    if (group && group->isMember(ownAccount.value_or(QString())))
        tiles.append({GroupTile::leave, QStringLiteral("Leave group"), true});
    tiles.append({GroupTile::remove, QStringLiteral("Delete chat"), true});
    return tiles;
}

// Without an own account the viewer is neither admin nor member, so the view offers no end button
// and no prompt to a non-admin.
InfoView infoView(const Group& group, const std::optional<QString>& ownAccount)
{
    InfoView view;
    view.admin = ownAccount && group.isAdmin(*ownAccount);
    view.member = ownAccount && group.isMember(*ownAccount);
    view.membersLine
        = QString::number(group.members.size()) + QStringLiteral(" members \u00B7 end-to-end encrypted");
    // Admins see the description row even when it is empty, because it then holds the prompt to
    // add one; others see the row only with a real description.
    view.showDescription = !group.description.isEmpty() || view.admin;
    view.descriptionIsPrompt = group.description.isEmpty();
    view.description
        = view.descriptionIsPrompt ? QStringLiteral("Add a group description") : group.description;
    view.showEndGroup = view.admin && !group.ended;
    // An ended group says so even to somebody who has also left it: the two notes exclude each
    // other and this one is asked first.
    if (group.ended)
        view.footerNote = QStringLiteral("This group has ended \u2014 read-only history.");
    else if (!view.member)
        view.footerNote = QStringLiteral("You are no longer a member of this group.");
    return view;
}

// Colons are removed wherever they stand, so "::team" gives "T". A label with nothing else gives
// "?".
QString memberLetter(const QString& label)
{
    QString text = label;
    text.remove(QLatin1Char(':'));
    text = text.trimmed();
    if (text.isEmpty())
        return QStringLiteral("?");
    // A letter outside the basic plane is two code units: keep them together.
    const int length = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return text.left(length).toUpper();
}

QList<MemberAction> memberActions(bool memberIsAdmin)
{
    QList<MemberAction> actions;
    if (memberIsAdmin)
        actions.append({MemberTile::demote, QStringLiteral("Remove as admin")});
    else
        actions.append({MemberTile::promote, QStringLiteral("Make admin")});
    actions.append({MemberTile::removeMember, QStringLiteral("Remove from group"), true});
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

// Only 1 takes the singular: "Added 1 member", but "Added 0 members".
QString addedMembersText(int count)
{
    return QStringLiteral("Added ") + QString::number(count) + QStringLiteral(" member")
        + (count == 1 ? QString() : QStringLiteral("s"));
}

// A null group is allowed here and in leftText; the sentence then uses a general wording in place
// of the name.
QString leaveTitle(const Group* group)
{
    return QStringLiteral("Leave ::") + (group ? group->name : QStringLiteral("this group"))
        + QStringLiteral("?");
}

QString leftText(const Group* group)
{
    return QStringLiteral("You left ::") + (group ? group->name : QStringLiteral("this group"));
}

} // namespace groupinfo
