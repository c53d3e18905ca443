// The rules of the conversation screen without widgets: the header's status line and last-seen
// texts, the composer's send rules, the list's scroll rules, what a bubble shows and how it is
// labelled, the typing dots and entry animation curves, and the picture viewer's zoom matrix.
#pragma once

#include "l10n/l10n.h"
#include "models/contact.h"
#include "models/group.h"
#include "models/message.h"
#include "models/presence_info.h"

#include <QDateTime>
#include <QPointF>
#include <QSet>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <optional>

namespace conversation {

// --- header ---

// "last seen just now", "last seen 5m ago", "last seen 09:05", "last seen 3d ago", "last seen 2026-01-07".
QString lastSeenLabel(const QDateTime& seen, const QDateTime& now, const L10n& l10n = L10n());

// A handle as the status line shows it: cut to 20 characters and "…" when longer than 22.
QString shortHandle(const QString& handle);

struct StatusLine {
    enum class Look { muted, online, typing, blocked };
    QString text;
    Look look = Look::muted;
    bool operator==(const StatusLine&) const = default;
};

// A 1:1 conversation: "online", the last-seen text, or the contact's handle.
StatusLine peerStatus(const std::optional<PresenceInfo>& presence, bool contactOnline, const QString& handle,
    const QDateTime& now, const L10n& l10n = L10n());

// A group: who types (labels of the typing members, in order), else "Group ended" or "<n> members".
StatusLine groupStatus(
    const QStringList& typingLabels, bool ended, int memberCount, const L10n& l10n = L10n());

// The members who type, in a steady order (by account id), as the status line names them.
QStringList typingOrder(const QSet<QString>& typingMembers);

// The group-call band: "Video call · 3 in the call" or "Voice call · 1 in the call".
QString groupCallLine(bool video, int participants, const L10n& l10n = L10n());
// Its button: "Return" while this device is in that group's call, else "Join".
QString groupCallButton(bool activeHere, const L10n& l10n = L10n());
// Refused joins: the cap of the call shown in the band.
QString callFullNotice(bool video, const L10n& l10n = L10n());
// The pinned bar's count after the newest pin's preview: "+2" for three pins, "" for one.
QString morePinsLabel(int pins);

// --- composer ---

// The text holds something besides white space.
bool hasContent(const QString& text);
// Enter and the keypad's Enter without Shift send; everything else goes to the text field.
bool sendsOnKey(int key, Qt::KeyboardModifiers modifiers);
// The folder a file dialog starts in: the user's folder for the kind (downloads to save, pictures or
// documents to pick) when it exists, else the home folder; never the working directory.
QString saveFolder(const QString& downloads, const QString& home);
// The same for a picker of `kind` (pictures, movies, music, documents), from the user's folders.
QString pickFolder(QStandardPaths::StandardLocation kind);
// The quoted text sent with a reply: none without a target, "message" for a deleted target or an
// empty text, else the target's text.
std::optional<QString> replyTextFor(const Message* target);
// The reply text sent for a target without a text of its own.
inline constexpr char kReplyPlaceholder[] = "message";
// The time-to-live passed with a send: the next-message timer when set, else -1 (the chat's timer).
qint64 ttlForSend(qint64 nextMessageTimer);

// The timer sheets' choices in order: the next-message list, and for the whole chat the same and a week.
struct TimerOption {
    QString label;
    qint64 seconds = 0;
    bool operator==(const TimerOption&) const = default;
};
QList<TimerOption> timerOptions(bool wholeChat, const L10n& l10n = L10n());
// A timer's length as the reader says it: "Off", else whole days, hours, minutes or seconds.
QString timerLabel(qint64 seconds, const L10n& l10n = L10n());
// The snack after choosing a chat-wide timer (`groupError` is the state's refusal text in a group).
QString disappearingSnack(qint64 seconds, const QString& wordedPeriod,
    const std::optional<QString>& groupError, const L10n& l10n = L10n());
// The kind an attached file is sent as, by its name: pictures as images, films as videos, else a file.
MediaKind attachmentKind(const QString& fileName);

// --- the message list ---

constexpr double kJumpButtonOffsetPx = 300;
constexpr double kOlderPageMarginPx = 600;
constexpr int kScrollToNewestMs = 250;

// `offset` is the distance from the newest end of the list (0 shows the newest message).
bool wantsJumpButton(double offset);
bool wantsOlderPage(bool historyComplete, double offset, double maxExtent);

// What a message's bubble shows, in order of precedence.
enum class Content {
    systemNotice,
    deleted,
    abusive,
    viewOnceToOpen,
    viewOnceOpened,
    voice,
    sticker,
    picture,
    video,
    poll,
    payment,
    location,
    file,
    text,
};
Content contentFor(const Message& message, bool blurAbusive);
// The key the abusive-content warning is muted under for a chat: the peer's account, or for a group
// its own id (a group's contact has no account); none for a chat with neither.
std::optional<QString> safetyKey(const Contact& contact);

// File sizes: "" for none, else the one size rule of every screen (formatByteSize, decimal units).
QString fmtBytes(std::optional<qint64> size);
// The reactions pill: the single reaction in a 1:1 chat; in a group each emoji with its count.
QString reactionLabel(const Message& message);
// The pill's entries in the order they are written: each emoji once, with how many reacted with it.
struct ReactionChip {
    QString emoji;
    int count = 1;
    // "👍2", or the emoji alone for one.
    QString text() const;
    bool operator==(const ReactionChip&) const = default;
};
QList<ReactionChip> reactionChips(const Message& message);
bool hasReactions(const Message& message);
// "edited · 9:05 AM" or "9:05 AM" (the time as formatTime gives it).
QString timeLine(const Message& message, const QString& editedWord, const QString& time);
// The status tick's words: "Sending", "Sent", "Delivered", "Read".
QString statusText(MessageStatus status, const L10n& l10n = L10n());
// A short line for the quoted reply target in the reply strip: the media's kind as a search hit
// names it, the reader's word for "message" for a deleted or empty target, else the target's text.
QString quotedText(const Message& target, const L10n& l10n = L10n());
// The quote a bubble shows for the reply text it carries: the reader's word for the "message" that
// stands for a deleted or media target, else the text.
QString quoteShown(const QString& replyText, const L10n& l10n = L10n());

// The letter of a small sender avatar: the label without its colons, trimmed, first character in
// upper case; "?" when nothing is left.
QString handleInitial(const QString& label);

// --- the conversation menu ---

// The header menu's values in order: "rename", "search", then for a connected peer "verify",
// "block", "report", "protect", then "disappear" for a peer or a group that lets me set it, "ringtone"
// for a peer, and "clear", "delete".
QStringList chatMenuItems(bool peer, bool canSetDisappear);
// Labels that follow the chat's state.
QString blockItemLabel(bool blocked, const L10n& l10n = L10n());
QString protectItemLabel(bool protectedByMe, const L10n& l10n = L10n());
QString disappearItemLabel(qint64 seconds, const QString& wordedPeriod, const L10n& l10n = L10n());
QString protectSnack(bool on, const L10n& l10n = L10n());

// --- message actions ---

// The quick reactions, in the order every reaction row shows them.
const QStringList& quickReactions();
// The reaction row's marker for "any other emoji" (a menu value is "react:" + emoji or "react:more").
inline constexpr const char* kReactPrefix = "react:";
inline constexpr const char* kReactMore = "react:more";

bool forwardable(const Message& message);
bool editable(const Message& message);
// Copy in the dropdown menu (a plain text only) and in the action sheet (any body but view-once).
bool copyableInMenu(const Message& message);
bool copyableInSheet(const Message& message);
// `group` is null outside a group chat; `me` is the account id ("" without one).
bool pinnable(const Message& message, const Group* group, const QString& me);
bool hasInfo(const Message& message, bool group);
bool canDeleteForThem(const Message& message);

// The dropdown menu's entries below its reaction row, as the values it closes with: "reply", "copy",
// "forward", "edit", "delme", "delthem", "unsend". None for a deleted message or a system notice.
QStringList menuActions(const Message& message);
// The action sheet's entries below its reaction row: "reply", "copy", "edit", "forward", "pin" or
// "unpin", "info", "delme", "delthem", "unsend".
QStringList sheetActions(const Message& message, const Group* group, const QString& me);
// The quick icons beside a bubble, in their fixed order whatever the setting's order.
QStringList quickIcons(const Message& message, const QStringList& setting);
// "Read by 2 of 3 members" for my group message: the members other than me, and how many read it.
QString readByLine(
    const Message& message, const QStringList& members, const QString& me, const L10n& l10n = L10n());

// --- animations ---

// One of the three typing dots at controller value t (0..1) with phase p: lift in px and opacity.
struct DotPose {
    double lift = 0;
    double opacity = 0;
};
DotPose typingDot(double t, double phase);
constexpr int kTypingCycleMs = 1100;

// The entry animation at linear value v (0..1): opacity and downward shift as a fraction of height.
struct EntryPose {
    double opacity = 1;
    double shift = 0;
};
EntryPose entryPose(double v);
constexpr int kEntryMs = 360;
// How far below its place an entering row starts, as a share of its height.
constexpr double kEntryShift = 0.14;

// --- the picture viewer's zoom ---

// The pan-and-zoom matrix of a full-screen picture: scale between 1 and the maximum, double tap to
// zoom around the tapped point and back, Ctrl+wheel and pinches around the pointer, drags unbounded.
class ZoomMatrix {
public:
    static constexpr double kMaxScale = 6;
    static constexpr double kDoubleTapScale = 2.5;

    const QTransform& matrix() const { return _matrix; }
    void setMatrix(const QTransform& matrix) { _matrix = matrix; }
    // The largest axis scale of the matrix.
    double scale() const;

    void doubleTapDown(QPointF position) { _tapDown = position; }
    void doubleTap();
    // Scales by `factor` around `anchor`, keeping the scale within 1 and the maximum.
    void zoomBy(double factor, QPointF anchor);
    // A wheel turn of `angleDelta` eighths of a degree with Ctrl held.
    void wheel(int angleDelta, QPointF anchor);
    void panBy(QPointF delta);

private:
    QTransform _matrix;
    std::optional<QPointF> _tapDown;
};

} // namespace conversation
