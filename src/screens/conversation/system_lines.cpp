/*
 * Translates the English system lines that a conversation stores into the reader's language at
 * display time. A stored line is tried against an ordered table of patterns; the first that
 * matches the whole line gives the translation key, and its captures become the arguments of the
 * translated text. Timer lengths inside a line are translated in the same way by a small pattern
 * of their own. Text that nothing recognises is passed through as it is.
 */
#include "screens/conversation/system_lines.h"

#include "l10n/l10n.h"

#include <QRegularExpression>

#include <array>

namespace systemline {

namespace {

// What each capture of a pattern holds: a person's label, a group's name, a timer's length, or a
// number of members.
enum class Part { person, group, timer, members };

// parts[i] tells what capture i + 1 holds. Unused places read as person, the enum's first value,
// so only count tells how many are real.
struct Pattern {
    const char* expression; // over the whole stored line
    const char* key;
    std::array<Part, 3> parts;
    int count;
};

// The state's own wording of its lines. "You" forms come before the general one they would also
// match; longer endings ("… as admin", "… the group description") before the shorter ones.
constexpr const char* kPerson = "(.+?)";
// Holds a capture of its own, so a pattern ending in %T must list members as its last part.
constexpr const char* kGroupTail = " \u00b7 (\\d+) members\\. End-to-end encrypted\\.";

// Compiled on the first call and kept for the life of the program; callers get a reference to the
// one list.
const QList<std::pair<QRegularExpression, Pattern>>& patterns()
{
    using P = Part;
    // The first match wins, so the order matters. If "%P removed (.+)" stood before its "as admin"
    // form, "Ann removed Bob as admin" would be read as removing someone called "Bob as admin". %P
    // stands for a captured person and %T for the group tail, and each adds one capture that parts
    // and count must include. A new line must go above any general pattern that would also match
    // it.
    static const Pattern table[] = {
        {"A message was not sent: it is too long\\.", "sys_not_sent_too_long", {}, 0},
        {"A message was not sent: the relay refused it\\.", "sys_not_sent_refused", {}, 0},
        {"A message was not sent: this device was removed from your account\\.", "sys_not_sent_removed", {},
            0},
        {"This group has ended\\.", "sys_group_ended", {}, 0},
        {"You are no longer a member of this group\\.", "sys_not_member", {}, 0},
        {"You set disappearing messages to (.+)", "sys_you_timer_set", {P::timer}, 1},
        {"You turned off disappearing messages", "sys_you_timer_off", {}, 0},
        {"You created \u201c(.*)\u201d%T", "sys_you_created", {P::group, P::members}, 2},
        {"You were added to \u201c(.*)\u201d%T", "sys_you_were_added", {P::group, P::members}, 2},
        {"You renamed the group to \u201c(.*)\u201d", "sys_you_renamed", {P::group}, 1},
        {"You removed the group description", "sys_you_desc_removed", {}, 0},
        {"You updated the group description", "sys_you_desc_updated", {}, 0},
        {"You removed (.+) as admin", "sys_you_removed_admin", {P::person}, 1},
        {"You made (.+) an admin", "sys_you_made_admin", {P::person}, 1},
        {"You added (.+)", "sys_you_added", {P::person}, 1},
        {"You removed (.+)", "sys_you_removed", {P::person}, 1},
        {"You left the group", "sys_you_left_group", {}, 0},
        {"You are now an admin", "sys_you_now_admin", {}, 0},
        {"You ended the group", "sys_you_ended", {}, 0},
        {"You changed the group photo", "sys_you_photo", {}, 0},
        {"You pinned a message", "sys_you_pinned", {}, 0},
        {"You unpinned a message", "sys_you_unpinned", {}, 0},
        // A call or a departure from the user's own other device.
        {"You started a video call", "sys_you_video_call_started", {}, 0},
        {"You started a call", "sys_you_call_started", {}, 0},
        {"You left", "sys_you_left", {}, 0},
        {"Group updated", "sys_group_updated", {}, 0},
        {"%P set disappearing messages to (.+)", "sys_timer_set", {P::person, P::timer}, 2},
        {"%P turned off disappearing messages", "sys_timer_off", {P::person}, 1},
        {"%P's safety number has changed", "sys_safety_changed", {P::person}, 1},
        {"%P added you to \u201c(.*)\u201d%T", "sys_added_you_to", {P::person, P::group, P::members}, 3},
        {"%P renamed the group to \u201c(.*)\u201d", "sys_renamed", {P::person, P::group}, 2},
        {"%P removed the group description", "sys_desc_removed", {P::person}, 1},
        {"%P updated the group description", "sys_desc_updated", {P::person}, 1},
        // The state names the reader "You" wherever a person goes.
        {"%P removed You as admin", "sys_removed_you_admin", {P::person}, 1},
        {"%P made You an admin", "sys_made_you_admin", {P::person}, 1},
        {"%P added You", "sys_added_you", {P::person}, 1},
        {"%P removed You", "sys_removed_you", {P::person}, 1},
        {"%P removed (.+) as admin", "sys_removed_admin", {P::person, P::person}, 2},
        {"%P made (.+) an admin", "sys_made_admin", {P::person, P::person}, 2},
        {"%P added (.+)", "sys_added", {P::person, P::person}, 2},
        {"%P removed (.+)", "sys_removed", {P::person, P::person}, 2},
        {"%P is now an admin", "sys_now_admin", {P::person}, 1},
        {"%P ended the group", "sys_ended", {P::person}, 1},
        {"%P changed the group photo", "sys_photo", {P::person}, 1},
        {"%P unpinned a message", "sys_unpinned", {P::person}, 1},
        {"%P pinned a message", "sys_pinned", {P::person}, 1},
        {"%P started a video call", "sys_video_call_started", {P::person}, 1},
        {"%P started a call", "sys_call_started", {P::person}, 1},
        {"%P left", "sys_left", {P::person}, 1},
    };
    static const QList<std::pair<QRegularExpression, Pattern>> compiled = [] {
        QList<std::pair<QRegularExpression, Pattern>> out;
        for (const Pattern& pattern : table) {
            QString expression = QString::fromUtf8(pattern.expression);
            // The person's capture is lazy and ends at the first place where the rest fits: "Ann
            // added Bob added Cy" gives "Ann" and "Bob added Cy".
            expression.replace(QStringLiteral("%P"), QString::fromLatin1(kPerson));
            expression.replace(QStringLiteral("%T"), QString::fromUtf8(kGroupTail));
            // The anchors demand the whole line, so a phrase inside a longer text does not match;
            // \z, unlike $, does not overlook a final line break. The dot option lets names
            // containing line breaks match too.
            out.append({QRegularExpression(QStringLiteral("\\A") + expression + QStringLiteral("\\z"),
                            QRegularExpression::DotMatchesEverythingOption),
                pattern});
        }
        return out;
    }();
    return compiled;
}

} // namespace

// Takes a length as the stored lines word it, such as "5 minutes", and gives it in the reader's
// language; any other wording comes back unchanged.
QString timerLength(const L10n& l10n, const QString& english)
{
    static const QRegularExpression length(QStringLiteral("\\A(\\d+) (day|hour|minute|second)s?\\z"));
    const QRegularExpressionMatch match = length.match(english);
    if (!match.hasMatch())
        return english;
    bool ok = false;
    const qint64 n = match.captured(1).toLongLong(&ok);
    // Digits too many for a 64-bit number fail here, and the English text stays.
    if (!ok)
        return english;
    // The pattern leaves the plural s out of the capture and the key adds it back, so "1 day" and
    // "3 days" both use "timer_days", with counts 1 and 3.
    const QByteArray key = "timer_" + match.captured(2).toLatin1() + "s";
    return l10n.count(key.constData(), n);
}

QString shown(const L10n& l10n, const QString& stored)
{
    // Tried in table order until one matches, so a line that fits no pattern costs a pass through
    // the whole table.
    for (const auto& [expression, pattern] : patterns()) {
        const QRegularExpressionMatch match = expression.match(stored);
        if (!match.hasMatch())
            continue;
        QString text = l10n.t(pattern.key);
        // Every argument at once: a name holding "%1" must stay a name.
        QStringList arguments;
        // For "Ann set disappearing messages to 1 hour" the captures are "Ann" and "1 hour": the
        // first goes in as a name, the second through timerLength as "timer_hours" with count 1.
        for (int i = 0; i < pattern.count; ++i) {
            // Capture 0 is the whole line, so the parts start at capture 1.
            const QString captured = match.captured(i + 1);
            switch (pattern.parts[size_t(i)]) {
            case Part::person:
            case Part::group:
                arguments << L10n::isolate(captured);
                break;
            case Part::timer:
                arguments << L10n::isolate(timerLength(l10n, captured));
                break;
            case Part::members:
                arguments << l10n.count("members", captured.toLongLong());
                break;
            }
        }
        // The form of arg that takes several strings fills all places in one pass. Chained calls
        // would search the filled-in text again, and a group named "%2" would then swallow the
        // next argument. The default branch serves three arguments, the most that parts can hold.
        switch (arguments.size()) {
        case 0:
            return text;
        case 1:
            return text.arg(arguments[0]);
        case 2:
            return text.arg(arguments[0], arguments[1]);
        default:
            return text.arg(arguments[0], arguments[1], arguments[2]);
        }
    }
    // A line in any other wording is still shown, as stored.
    return stored;
}

} // namespace systemline
