/*
 * Decides what the conversation screen shows and allows, as functions that take state records,
 * times or plain values and return texts, flags, lists or poses. The translated words come from
 * the L10n passed in, and the current time is an argument, so lastSeenLabel gives the same answer
 * for the same input. Small predicates such as forwardable and editable feed the list builders
 * menuActions, sheetActions and quickIcons, which fix which entries appear and in what order.
 * ZoomMatrix is the one type here that keeps state between calls: each gesture composes onto, or
 * replaces, its single transform.
 */
#include "screens/conversation/conversation_models.h"

#include "app/clock_animation.h"
#include "core/json.h"
#include "screens/conversation/chat_search.h"
#include "widgets/common.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace conversation {

// The tests run from the finest unit up, and the first that fits wins. Seconds are cut to whole
// minutes, so 59 s is still "now" and 119 s is 1 minute. A time ahead of `now`, as with clocks
// that disagree, gives a negative count and also reads as "now".
QString lastSeenLabel(const QDateTime& seen, const QDateTime& now, const L10n& l10n)
{
    const QDateTime local = seen.toLocalTime();
    const QDateTime localNow = now.toLocalTime();
    const qint64 seconds = local.secsTo(localNow);
    const qint64 minutes = seconds / 60;
    if (minutes < 1)
        return l10n.t("last_seen_now");
    if (minutes < 60)
        return l10n.t("last_seen_minutes").arg(minutes);
    // Both times are already local here, so "same day" means the reader's calendar day, not the
    // last 24 hours.
    if (local.date() == localNow.date())
        return l10n.t("last_seen_at").arg(local.toString(QStringLiteral("HH:mm")));
    const qint64 days = seconds / 86400;
    if (days < 7)
        return l10n.t("last_seen_days").arg(days);
    return l10n.t("last_seen_at").arg(local.toString(QStringLiteral("yyyy-MM-dd")));
}

// The gap between 22 and 20 avoids pointless cuts: 22 characters stay whole, while 23 become 20
// and the ellipsis, 21 in all.
QString shortHandle(const QString& handle)
{
    return handle.size() > 22 ? handle.left(20) + QStringLiteral("\u2026") : handle;
}

// A presence record outranks the contact's own flag, even when it says offline; `contactOnline`
// counts only while there is no record. An offline peer without a last-seen time falls back to the
// handle.
StatusLine peerStatus(const std::optional<PresenceInfo>& presence, bool contactOnline, const QString& handle,
    const QDateTime& now, const L10n& l10n)
{
    const bool online = presence ? presence->online : contactOnline;
    if (online)
        return {l10n.t("status_online"), StatusLine::Look::online};
    if (presence && presence->lastSeen)
        return {lastSeenLabel(*presence->lastSeen, now, l10n), StatusLine::Look::muted};
    return {shortHandle(handle), StatusLine::Look::muted};
}

// Typing outranks an ended group, which outranks the member count. Two names at most are written:
// with three typing, the plural sentence names the first two, so the order given by the caller
// decides who is seen.
StatusLine groupStatus(const QStringList& typingLabels, bool ended, int memberCount, const L10n& l10n)
{
    if (!typingLabels.isEmpty()) {
        // Each name keeps its own direction: an English name in an Arabic line, or the reverse.
        QStringList names;
        for (const QString& label : typingLabels.mid(0, 2))
            names << L10n::isolate(label);
        return {l10n.t(typingLabels.size() == 1 ? "typing_one" : "typing_other")
                    .arg(names.join(QStringLiteral(", "))),
            StatusLine::Look::typing};
    }
    if (ended)
        return {l10n.t("group_ended"), StatusLine::Look::muted};
    return {l10n.count("members", memberCount), StatusLine::Look::muted};
}

// A QSet iterates in no defined order, so without the sort the names could swap places from one
// refresh to the next.
QStringList typingOrder(const QSet<QString>& typingMembers)
{
    QStringList members(typingMembers.cbegin(), typingMembers.cend());
    members.sort();
    return members;
}

QString groupCallLine(bool video, int participants, const L10n& l10n)
{
    return l10n.count(video ? "group_call_video" : "group_call_voice", participants);
}

QString groupCallButton(bool activeHere, const L10n& l10n)
{
    return l10n.t(activeHere ? "group_call_return" : "group_call_join");
}

// The caps are 4 participants for video and 8 for voice. They are literals of this notice, so a
// changed limit has to be changed here as well.
QString callFullNotice(bool video, const L10n& l10n)
{
    return l10n.t("call_full_notice").arg(video ? 4 : 8);
}

QString morePinsLabel(int pins)
{
    return pins > 1 ? QStringLiteral("+%1").arg(pins - 1) : QString();
}

QList<TimerOption> timerOptions(bool wholeChat, const L10n& l10n)
{
    QList<TimerOption> options;
    for (const qint64 seconds : {0, 10, 20, 30, 60, 3600, 86400})
        options << TimerOption{timerLabel(seconds, l10n), seconds};
    // The week is offered as a week, though the chat's label says it in days.
    if (wholeChat)
        options << TimerOption{l10n.t("timer_one_week"), 604800};
    return options;
}

// Picks the largest unit that divides the length exactly, so nothing is rounded away: 7200 reads
// as 2 hours, 5400 as 90 minutes and 90 as 90 seconds. The test for off must stay first, because 0
// is divisible by 86400 and would otherwise read as zero days.
QString timerLabel(qint64 seconds, const L10n& l10n)
{
    if (seconds < 1)
        return l10n.t("timer_off");
    if (seconds % 86'400 == 0)
        return l10n.count("timer_days", seconds / 86'400);
    if (seconds % 3600 == 0)
        return l10n.count("timer_hours", seconds / 3600);
    if (seconds % 60 == 0)
        return l10n.count("timer_minutes", seconds / 60);
    return l10n.count("timer_seconds", seconds);
}

// A non-empty refusal wins over both success texts, so a group that rejected the timer never reads
// as if it had been set. An empty refusal counts as none.
QString disappearingSnack(
    qint64 seconds, const QString& wordedPeriod, const std::optional<QString>& groupError, const L10n& l10n)
{
    if (groupError && !groupError->isEmpty())
        return *groupError;
    if (seconds <= 0)
        return l10n.t("disappear_snack_off");
    return l10n.t("disappear_snack_set").arg(wordedPeriod);
}

// Only the part after the last dot counts, in lower case: "trip.old.PNG" is an image. The check
// for a dot is needed because section() returns the whole name when there is none, and a file
// called just "png" would pass as a picture.
MediaKind attachmentKind(const QString& fileName)
{
    const QString ext = fileName.section(QLatin1Char('.'), -1).toLower();
    static const QStringList pictures{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
        QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("heic")};
    static const QStringList films{
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"), QStringLiteral("webm")};
    if (!fileName.contains(QLatin1Char('.')))
        return MediaKind::file;
    if (pictures.contains(ext))
        return MediaKind::image;
    if (films.contains(ext))
        return MediaKind::video;
    return MediaKind::file;
}

bool hasContent(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
}

// Shift is the only modifier that matters: Shift+Enter is left for a line break, while Enter with
// Ctrl or with the keypad flag still sends.
bool sendsOnKey(int key, Qt::KeyboardModifiers modifiers)
{
    return (key == Qt::Key_Return || key == Qt::Key_Enter) && !(modifiers & Qt::ShiftModifier);
}

// A relative path is refused before exists() is asked, since QDir would resolve it against the
// working directory. The empty string needs the same refusal, because QDir takes it as the current
// directory. `home` is returned unchecked.
QString saveFolder(const QString& downloads, const QString& home)
{
    if (!downloads.isEmpty() && QDir::isAbsolutePath(downloads) && QDir(downloads).exists())
        return downloads;
    return home;
}

QString pickFolder(QStandardPaths::StandardLocation kind)
{
    return saveFolder(QStandardPaths::writableLocation(kind), QDir::homePath());
}

// No target and a target without words are different answers: nullopt means the message is not a
// reply, the placeholder means it is one with nothing to quote. The placeholder is a fixed
// untranslated word, which quoteShown turns into the reader's language.
std::optional<QString> replyTextFor(const Message* target)
{
    if (!target)
        return std::nullopt;
    if (target->deleted || target->text.isEmpty())
        return QString::fromLatin1(kReplyPlaceholder);
    return target->text;
}

qint64 ttlForSend(qint64 nextMessageTimer)
{
    return nextMessageTimer > 0 ? nextMessageTimer : -1;
}

bool wantsJumpButton(double offset)
{
    return offset > kJumpButtonOffsetPx;
}

// Offsets grow towards older messages, so the far end is the oldest loaded one. With an extent of
// 2000 the next page is wanted from offset 1400 on; with an extent under 600 it is wanted at once,
// which fills a short list.
bool wantsOlderPage(bool historyComplete, double offset, double maxExtent)
{
    return !historyComplete && offset >= maxExtent - kOlderPageMarginPx;
}

// The order of the tests is the rule: a deleted message hides its media, and the abusive blur
// covers everything below it, view-once included. My own view-once message that is not yet viewed
// matches neither view-once case and falls through to its media kind.
Content contentFor(const Message& message, bool blurAbusive)
{
    if (message.system)
        return Content::systemNotice;
    if (message.deleted)
        return Content::deleted;
    if (blurAbusive)
        return Content::abusive;
    if (message.viewOnce && !message.mine && !message.viewed)
        return Content::viewOnceToOpen;
    if (message.viewOnce && message.viewed)
        return Content::viewOnceOpened;
    switch (message.mediaKind) {
    case MediaKind::voice:
        return Content::voice;
    case MediaKind::sticker:
        return Content::sticker;
    case MediaKind::image:
        return Content::picture;
    case MediaKind::video:
        return Content::video;
    case MediaKind::poll:
        return Content::poll;
    case MediaKind::pay:
        return Content::payment;
    case MediaKind::location:
        return Content::location;
    case MediaKind::file:
        return Content::file;
    case MediaKind::none:
        break;
    }
    return Content::text;
}

std::optional<QString> safetyKey(const Contact& contact)
{
    if (contact.accountId && !contact.accountId->isEmpty())
        return contact.accountId;
    if (contact.isGroup())
        return contact.id;
    return std::nullopt;
}

QString fmtBytes(std::optional<qint64> size)
{
    if (!size)
        return {};
    return formatByteSize(*size);
}

QString ReactionChip::text() const
{
    return count > 1 ? emoji + QString::number(count) : emoji;
}

// A non-empty `reactionsBy` replaces the single `reaction`, which is then ignored. Reactions A, B,
// A give A with 2 and then B with 1. Emoji are compared as exact strings, so two spellings of one
// picture make two chips.
QList<ReactionChip> reactionChips(const Message& message)
{
    QList<ReactionChip> chips;
    if (message.reactionsBy.isEmpty()) {
        if (message.reaction && !message.reaction->isEmpty())
            chips.append({*message.reaction, 1});
        return chips;
    }
    // Counted in the order each emoji was first met among the members' reactions.
    for (const QString& emoji : message.reactionsBy) {
        auto it = std::find_if(
            chips.begin(), chips.end(), [&](const ReactionChip& c) { return c.emoji == emoji; });
        if (it == chips.end())
            chips.append({emoji, 1});
        else
            ++it->count;
    }
    return chips;
}

QString reactionLabel(const Message& message)
{
    QStringList parts;
    for (const ReactionChip& chip : reactionChips(message))
        parts << chip.text();
    return parts.join(QLatin1Char(' '));
}

bool hasReactions(const Message& message)
{
    return message.reaction.has_value() || !message.reactionsBy.isEmpty();
}

QString timeLine(const Message& message, const QString& editedWord, const QString& time)
{
    return message.edited ? editedWord + QStringLiteral(" \u00b7 ") + time : time;
}

// The switch has no default, so a compiler can point out a new status that lacks a word. The empty
// text after it covers only a value outside the enumeration.
QString statusText(MessageStatus status, const L10n& l10n)
{
    switch (status) {
    case MessageStatus::sending:
        return l10n.t("status_sending");
    case MessageStatus::sent:
        return l10n.t("status_sent");
    case MessageStatus::delivered:
        return l10n.t("status_delivered");
    case MessageStatus::read:
        return l10n.t("status_read");
    }
    return {};
}

// Deletion is tested before the media kind, so a deleted picture reads as the general word and not
// as a picture. The kind is tested before the empty text, so media without a caption still gets
// its label.
QString quotedText(const Message& target, const L10n& l10n)
{
    if (target.deleted)
        return l10n.t("reply_quote_message");
    if (target.mediaKind != MediaKind::none)
        return chatsearch::hitLabel(target, l10n);
    if (target.text.isEmpty())
        return l10n.t("reply_quote_message");
    return target.text;
}

QString quoteShown(const QString& replyText, const L10n& l10n)
{
    return replyText == QLatin1String(kReplyPlaceholder) ? l10n.t("reply_quote_message") : replyText;
}

// Each dot runs the same curve, shifted by its phase. The sum wraps into one cycle, then rises
// over the first half and falls over the second: t 0.75 with phase 0.5 gives m 0.25 and a 0.5,
// halfway up. Eased, that spans a lift of 0 to 4 px and an opacity of 0.4 to 1. The sum must not
// be negative, as fmod keeps the sign.
DotPose typingDot(double t, double phase)
{
    const double m = std::fmod(t + phase, 1.0);
    const double a = m < 0.5 ? 2 * m : 2 - 2 * m;
    const double e = cubicBezier(0.42, 0, 0.58, 1, a);
    return {4 * e, 0.4 + 0.6 * e};
}

// One eased value drives both parts, so the row becomes opaque exactly as it reaches its place: 0
// gives opacity 0 and a shift of 0.14, 1 gives opacity 1 and no shift. Values outside 0 to 1 are
// held at the ends.
EntryPose entryPose(double v)
{
    const double c = easeOutCubic(std::clamp(v, 0.0, 1.0));
    return {c, kEntryShift * (1 - c)};
}

// Measures how long each unit axis becomes, which stays right for a rotated matrix, where m11
// alone would not.
double ZoomMatrix::scale() const
{
    const double sx = std::hypot(_matrix.m11(), _matrix.m12());
    const double sy = std::hypot(_matrix.m21(), _matrix.m22());
    return std::max(sx, sy);
}

// Toggles between fitted and zoomed. The margin of 0.01 keeps rounding left by earlier zooming
// from counting as zoomed in. Both branches replace the matrix, so an earlier pan is dropped. A
// tap at x 100 maps to 250 − 150 = 100. Without a recorded tap the picture grows from the origin.
void ZoomMatrix::doubleTap()
{
    if (scale() > 1.01) {
        _matrix = QTransform();
    } else if (_tapDown) {
        const double x = _tapDown->x();
        const double y = _tapDown->y();
        // Translate, then scale: a point p goes to 2.5 p − 1.5 (x, y), so the tapped point stays put.
        _matrix = QTransform(kDoubleTapScale, 0, 0, kDoubleTapScale, -1.5 * x, -1.5 * y);
    } else {
        _matrix = QTransform::fromScale(kDoubleTapScale, kDoubleTapScale);
    }
}

// The limit applies to the resulting scale, not the factor: at scale 4 a factor of 2 aims for 8,
// is held at 6, and so f is 1.5. At scale 1 a shrinking factor gives f = 1 and changes nothing.
// The guard also keeps the division from meeting a zero scale.
void ZoomMatrix::zoomBy(double factor, QPointF anchor)
{
    const double now = scale();
    if (now <= 0 || factor <= 0)
        return;
    const double target = std::clamp(now * factor, 1.0, kMaxScale);
    const double f = target / now;
    // Scale around the anchor: the content point under it stays under it.
    _matrix = _matrix * QTransform(f, 0, 0, f, anchor.x() * (1 - f), anchor.y() * (1 - f));
}

// One notch of 120 multiplies the scale by 1.2 and the opposite notch divides by it, so the two
// cancel unless a limit cut one short. The power makes partial turns of fine wheels add up to the
// same zoom.
void ZoomMatrix::wheel(int angleDelta, QPointF anchor)
{
    zoomBy(std::pow(1.2, angleDelta / 120.0), anchor);
}

// Multiplied on the right, so the move comes after the zoom and `delta` is in view pixels at every
// scale.
void ZoomMatrix::panBy(QPointF delta)
{
    _matrix = _matrix * QTransform::fromTranslate(delta.x(), delta.y());
}

// Colons go before the trim, because removing one can expose a space: ": bob" gives "B".
QString handleInitial(const QString& label)
{
    QString bare = label;
    bare.remove(QLatin1Char(':'));
    bare = bare.trimmed();
    if (bare.isEmpty())
        return QStringLiteral("?");
    // A character outside the basic plane is two code units: keep them together.
    const int length = bare.at(0).isHighSurrogate() && bare.size() > 1 ? 2 : 1;
    return bare.left(length).toUpper();
}

// --- the conversation menu ---

QStringList chatMenuItems(bool peer, bool canSetDisappear)
{
    QStringList out{QStringLiteral("rename"), QStringLiteral("search")};
    if (peer)
        out << QStringLiteral("verify") << QStringLiteral("block") << QStringLiteral("report")
            << QStringLiteral("protect");
    if (peer || canSetDisappear)
        out << QStringLiteral("disappear");
    if (peer)
        out << QStringLiteral("ringtone");
    out << QStringLiteral("clear") << QStringLiteral("delete");
    return out;
}

QString blockItemLabel(bool blocked, const L10n& l10n)
{
    return l10n.t(blocked ? "action_unblock" : "action_block");
}

// The label names what a tap will do, not the present state: while my protection is on, the entry
// offers to enable screenshots again. protectSnack instead confirms the state that was reached.
QString protectItemLabel(bool protectedByMe, const L10n& l10n)
{
    return l10n.t(protectedByMe ? "menu_screenshot_enable" : "menu_screenshot_disable");
}

QString disappearItemLabel(qint64 seconds, const QString& wordedPeriod, const L10n& l10n)
{
    return seconds > 0 ? l10n.t("disappear_item_set").arg(wordedPeriod) : l10n.t("disappear_title");
}

QString protectSnack(bool on, const L10n& l10n)
{
    return l10n.t(on ? "protect_snack_on" : "protect_snack_off");
}

// --- message actions ---

const QStringList& quickReactions()
{
    static const QStringList six{QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"),
        QStringLiteral("\U0001F602"), QStringLiteral("\U0001F62E"), QStringLiteral("\U0001F622"),
        QStringLiteral("\U0001F64F")};
    return six;
}

// Videos, stickers, polls, payments and locations are left out along with view-once messages.
// Deletion is not checked here; menuActions, sheetActions and quickIcons rule it out first.
bool forwardable(const Message& m)
{
    return !m.viewOnce
        && (m.mediaKind == MediaKind::none || m.mediaKind == MediaKind::image
            || m.mediaKind == MediaKind::file || m.mediaKind == MediaKind::voice);
}

bool editable(const Message& m)
{
    return m.mine && !m.viewOnce && m.mediaKind == MediaKind::none;
}

bool copyableInMenu(const Message& m)
{
    return !m.viewOnce && m.mediaKind == MediaKind::none;
}

bool copyableInSheet(const Message& m)
{
    return !m.viewOnce;
}

// The checks on `group` and `wireId` also protect sheetActions, which dereferences both as soon as
// this returns true. Pins are stored by wire id, so a message without one cannot be pinned.
bool pinnable(const Message& m, const Group* group, const QString& me)
{
    return group && m.wireId && !m.wireId->isEmpty() && !m.system && group->isAdmin(me);
}

bool hasInfo(const Message& m, bool group)
{
    return group && m.mine && !m.system;
}

bool canDeleteForThem(const Message& m)
{
    return m.mine && m.wireId && !m.wireId->isEmpty();
}

// A peer's plain text gives reply, copy, forward, delme; mine adds edit, unsend and, once it has a
// wire id, delthem.
QStringList menuActions(const Message& m)
{
    if (m.deleted || m.system)
        return {};
    QStringList out{QStringLiteral("reply")};
    if (copyableInMenu(m))
        out << QStringLiteral("copy");
    if (forwardable(m))
        out << QStringLiteral("forward");
    if (editable(m))
        out << QStringLiteral("edit");
    out << QStringLiteral("delme");
    if (canDeleteForThem(m))
        out << QStringLiteral("delthem");
    if (m.mine)
        out << QStringLiteral("unsend");
    return out;
}

// Differs from menuActions in more than the group entries: edit comes before forward, and copy is
// offered for media too.
QStringList sheetActions(const Message& m, const Group* group, const QString& me)
{
    if (m.deleted || m.system)
        return {};
    QStringList out{QStringLiteral("reply")};
    if (copyableInSheet(m))
        out << QStringLiteral("copy");
    if (editable(m))
        out << QStringLiteral("edit");
    if (forwardable(m))
        out << QStringLiteral("forward");
    if (pinnable(m, group, me))
        out << (group->pins.contains(*m.wireId) ? QStringLiteral("unpin") : QStringLiteral("pin"));
    if (hasInfo(m, group != nullptr))
        out << QStringLiteral("info");
    out << QStringLiteral("delme");
    if (canDeleteForThem(m))
        out << QStringLiteral("delthem");
    if (m.mine)
        out << QStringLiteral("unsend");
    return out;
}

QStringList quickIcons(const Message& m, const QStringList& setting)
{
    if (m.deleted || m.system)
        return {};
    QStringList out;
    if (setting.contains(QStringLiteral("react")))
        out << QStringLiteral("react");
    if (setting.contains(QStringLiteral("reply")))
        out << QStringLiteral("reply");
    if (setting.contains(QStringLiteral("forward")) && forwardable(m))
        out << QStringLiteral("forward");
    return out;
}

QString readByLine(const Message& m, const QStringList& members, const QString& me, const L10n& l10n)
{
    int listed = 0;
    for (const QString& member : members) {
        if (member != me)
            ++listed;
    }
    return l10n.t("read_by").arg(m.readBy.size()).arg(listed);
}

} // namespace conversation
