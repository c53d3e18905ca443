// The rules of the home shell and the chat list, without widgets: the layout breakpoint, the chat
// list's search and sections, the avatar colours, what one chat row shows, what a swipe does, the
// texts of the chat and group sheets, and the user's own initials. The screens only lay out and paint
// what these say.
#pragma once

#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/presence_info.h"
#include "widgets/chat_glyphs.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// ---- Home shell

namespace home {

// From this width of the window's content the home screen shows the rail, the list and the detail
// pane side by side.
constexpr double kWideBreakpoint = 880;
constexpr int kRailWidth = 78;
constexpr int kListPaneWidth = 420;

// 880 px or more, a width that is not a number and an unbounded width are wide.
bool isWide(double width);

enum class Tab { chats = 0, calls = 1, files = 2, settings = 3 };
constexpr int kTabCount = 4;
// The localisation key of a tab's label.
const char* tabLabelKey(int index);
// In the wide layout: whether a tab takes the list and the detail pane together (the settings are a
// page of their own, not a list beside a conversation).
bool tabFillsBothPanes(Tab tab);

// The conversation the detail pane shows: the first one whose contact id is `selectedId`; -1 when
// no id is selected or none matches (a deleted conversation leaves the placeholder).
int selectedConversation(const QList<Conversation>& conversations, const std::optional<QString>& selectedId);

} // namespace home

// ---- Chat list

namespace chatlist {

// The avatar colours of the active and archived sections, in order.
const std::vector<QColor>& palette();

enum class Section { active, archived, blocked };

// The queries the sections need of the application state.
struct Lookup {
    std::function<QString(const Contact&)> display;
    std::function<bool(const std::optional<QString>& account)> blocked;
    std::function<bool(const std::optional<QString>& account)> archived;
};

// Indices into the conversations, in their stored order (the list never sorts).
struct Sections {
    QList<int> active;
    QList<int> archived;
    QList<int> blocked;
    bool allEmpty() const { return active.isEmpty() && archived.isEmpty() && blocked.isEmpty(); }
};

// The query as matched: trimmed and lower-cased.
QString normaliseQuery(const QString& text);
// Filters by the display label (lower-cased, containing the normalised query) and splits by the
// contact's account id: blocked wins over archived; a group (no account id) is always active.
Sections buildSections(
    const QList<Conversation>& conversations, const QString& searchText, const Lookup& lookup);

// The avatar colour of a contact (`contactId`), the same wherever the row stands; muted when blocked.
QColor avatarColor(Section section, const QString& contactId, const QColor& mutedText);

// The text of the user's own avatar: two letters of the handle, else of the shown account id, else "Q".
QString myInitials(const std::optional<QString>& handle, const std::optional<QString>& shownAccountId);

enum class EmptyKind { noConversations, noMatches };
struct EmptyTexts {
    QString title;
    QString body;
};
EmptyTexts emptyTexts(EmptyKind kind, const L10n& l10n = L10n());

// The row the keyboard moves to from `current` (-1: none yet) on `key` (Up, Down, Home, End),
// over the list's items of which `isRow` marks the chat rows (headers and cards are skipped).
// Stays on `current` at either end; -1 when there is no chat row; `current` for any other key.
int keyRow(const QList<bool>& isRow, int current, int key);

} // namespace chatlist

// ---- Chat row

namespace chatrow {

// What one row shows.
struct RowView {
    QString contactId;
    QString label;
    QString initials;
    bool group = false;
    bool online = false;
    bool verified = false;
    bool keyChanged = false; // the contact's safety number changed, and the chat was not seen since
    bool selected = false;
    QString time; // empty without a last message
    bool timeHighlighted = false; // mint when there is something unread
    QString preview;
    QString badge; // empty without unread messages
    QString
        blockMark; // what this device blocks of the contact ("Blocked", "Messages blocked"); empty without
};

struct RowInputs {
    const Conversation* conversation = nullptr;
    QString label; // the contact's display label
    std::optional<PresenceInfo> presence;
    bool verified = false;
    bool keyChanged = false;
    std::optional<QString> selectedId; // of the two-pane scope, when there is one
    QDateTime now;
    std::optional<QString> blockMark;
    L10n l10n; // the reader's language
};
RowView rowView(const RowInputs& in);
// A contact's avatar letters, from the name the rows show (`label`, as the state words it): a known
// handle gives its letters rather than the account id's first characters. A group keeps its own.
QString avatarInitials(const Contact& contact, const QString& label);

// The second line without the online mark, in the reader's language: always one line.
QString previewText(const Conversation& conversation, const L10n& l10n = L10n());
// A message's short form in the reader's language ("📷 Photo", the text itself).
QString previewOf(const Message& message, const L10n& l10n);
// The text key of a deleted message's or a kind of media's preview ("preview_photo" …); null for a
// text, and for a file with a name (its name is the preview). What the models store stays English.
const char* previewKey(const Message& message);
// `text` on one line: line breaks (and the blanks around them) and tabs become single spaces.
QString oneLine(const QString& text);

// What a swipe past the threshold does. Rows are never swiped away: the action runs and the row
// slides back.
enum class SwipeDirection { startToEnd, endToStart };
enum class SwipeAction { none, archive, unarchive, unblock, askDelete };
SwipeAction swipeAction(SwipeDirection direction, bool hasAccount, bool archived, bool blocked);
// The label of the background a swipe reveals.
QString swipeLabel(SwipeAction action, const L10n& l10n = L10n());

// The tiles of the 1:1 actions sheet, in order.
enum class ChatTile { rename, mute, archive, exportChat, block, remove };
struct Tile {
    ChatTile id;
    QString label;
    bool danger = false;
};
QList<Tile> chatActionTiles(bool archived, bool blocked, bool muted, const L10n& l10n = L10n());
// The glyph a chat row's action shows: each says what its action does.
ChatGlyph tileGlyph(ChatTile id, bool archived, bool blocked, bool muted);

QString deleteBody(const QString& label, const L10n& l10n = L10n());

} // namespace chatrow

// ---- Group actions and group info

namespace groupinfo {

enum class GroupTile { info, mute, leave, remove };
struct Tile {
    GroupTile id;
    QString label;
    bool danger = false;
};
// The group actions sheet: the user is a member when the own account id (or the empty text when
// none is set) is among the members.
QList<Tile> groupActionTiles(
    const Group* group, const std::optional<QString>& ownAccount, bool muted, const L10n& l10n = L10n());
ChatGlyph tileGlyph(GroupTile id, bool muted);

struct InfoView {
    bool admin = false;
    bool member = false;
    QString membersLine; // "N members · end-to-end encrypted"
    bool showDescription = false;
    QString description; // the text, or the prompt for an admin
    bool descriptionIsPrompt = false;
    bool showEndGroup = false;
    QString footerNote; // empty: a "Leave group" row instead
};
InfoView infoView(const Group& group, const std::optional<QString>& ownAccount, const L10n& l10n = L10n());

// The letter of a member's avatar: the first character of the label without ":" and blanks, upper-cased;
// "?" when nothing is left.
QString memberLetter(const QString& label);

// The member actions sheet's tiles.
enum class MemberTile { promote, demote, removeMember };
struct MemberAction {
    MemberTile id;
    QString label;
    bool danger = false;
};
QList<MemberAction> memberActions(bool memberIsAdmin, const L10n& l10n = L10n());
ChatGlyph memberGlyph(MemberTile id);

QString addedMembersText(int count, const L10n& l10n = L10n());
QString leaveTitle(const Group* group, const L10n& l10n = L10n());
QString leftText(const Group* group, const L10n& l10n = L10n());

} // namespace groupinfo
