/*
 * Turns the plain facts of a call (its phase, its end reason, a length of time) into English text,
 * colours, sizes and lists of controls for the one-to-one call, the group call and the call
 * history. The functions work from their arguments and keep nothing between calls, so their order
 * does not matter. The ring and dot animations share wrap01 to fold their position into one turn,
 * and the status of an active call takes its clock from elapsedText. In the history, line joins a
 * label already chosen by result with the texts of when and duration.
 */
#include "screens/call_models.h"

#include "calls/call_failure.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace callui {

namespace {

// Folds a finite number into one turn, from 0 upwards to 1. std::fmod keeps the sign of its input,
// so a negative remainder is raised by one: 1.25 gives 0.25 and -0.22 gives 0.78.
double wrap01(double x)
{
    const double m = std::fmod(x, 1.0);
    return m < 0 ? m + 1.0 : m;
}

// Pads with a zero to at least two digits: 7 gives 07, while a longer number keeps all its digits.
QString twoDigits(qint64 n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

// The flag beside the text is true just for the three phases before the call is active. An idle
// call gets a default-built status.
PhaseStatus phaseStatus(CallPhase phase, bool video, std::optional<CallEndReason> endReason,
    std::optional<qint64> elapsedMs, const std::optional<QString>& failure)
{
    switch (phase) {
    case CallPhase::outgoing:
        return {QStringLiteral("Ringing"), true};
    case CallPhase::incoming:
        return {video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming call"), true};
    case CallPhase::connecting:
        return {QStringLiteral("Connecting"), true};
    case CallPhase::active:
        return {elapsedMs ? elapsedText(*elapsedMs) : QStringLiteral("Connected"), false};
    case CallPhase::ended:
        // An ended call with no reason given is treated as a hangup, which leaves this switch for
        // the plain closing text below it.
        switch (endReason.value_or(CallEndReason::hangup)) {
        case CallEndReason::declined:
            return {QStringLiteral("Call declined"), false};
        case CallEndReason::busy:
            return {QStringLiteral("Busy on another call"), false};
        case CallEndReason::noAnswer:
            return {QStringLiteral("No answer"), false};
        case CallEndReason::failed:
            if (failure)
                return {
                    QStringLiteral("Couldn't connect: ") + callMediaFailureReason(video, *failure), false};
            return {QStringLiteral("Couldn't connect"), false};
        case CallEndReason::unreachable:
            return {QString::fromUtf8(kUnreachable), false};
        case CallEndReason::hangup:
            break;
        }
        return {QStringLiteral("Call ended"), false};
    case CallPhase::idle:
        break;
    }
    return {};
}

// Hiding concerns incoming calls alone: there the name needs both callerShows and hideCallers off,
// so either side can withhold it.
bool identityShown(bool incoming, bool callerShows, bool hideCallers)
{
    return !incoming || (callerShows && !hideCallers);
}

// A withheld identity and a caller without a contact name give the same anonymous name, so the
// text does not reveal which of the two it was.
QString callerName(bool shown, const std::optional<QString>& contactDisplay)
{
    return shown && contactDisplay ? *contactDisplay : QString::fromLatin1(kAnonymousName);
}

// Drops the part below a whole second and counts a negative time as zero. The hours appear only
// from the first full hour on: 65000 ms gives 01:05, and 3725000 ms gives 1:02:05.
QString elapsedText(qint64 elapsedMs)
{
    const qint64 total = std::max<qint64>(0, elapsedMs) / 1000;
    const qint64 hours = total / 3600;
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    if (hours == 0)
        return twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
    return QString::number(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':')
        + twoDigits(seconds);
}

// An active voice call gets mute, video, end, speaker; a video call gets mute, camera, end, flip,
// speaker, already while it rings or connects. Idle and ended calls get an empty list.
QList<Control> overlayControls(CallPhase phase, bool video)
{
    switch (phase) {
    case CallPhase::incoming:
        return {Control::decline, Control::accept};
    case CallPhase::outgoing:
    case CallPhase::connecting:
    case CallPhase::active: {
        QList<Control> shown{Control::mute};
        if (!video && phase == CallPhase::active)
            shown << Control::video;
        if (video)
            shown << Control::camera;
        shown << Control::end;
        if (video)
            shown << Control::flip;
        shown << Control::speaker;
        return shown;
    }
    case CallPhase::ended:
    case CallPhase::idle:
        break;
    }
    return {};
}

// False just for an active video call, so this and showsRemoteVideo are never true together.
bool showsStage(CallPhase phase, bool video)
{
    return !(phase == CallPhase::active && video);
}

bool showsRemoteVideo(CallPhase phase, bool video, bool hasRemoteRenderer)
{
    return video && hasRemoteRenderer && phase == CallPhase::active;
}

bool showsLocalTile(bool video, bool hasLocalRenderer, bool videoOn)
{
    return video && hasLocalRenderer && videoOn;
}

// Spaces the rings a third of a turn apart and grows each from 68 to just under 2 short of half
// the width. At width 300, ring 1 with v at 0.5 has m = 0.833 and a radius of 68 + 0.833 * 80,
// about 134.7.
double ringRadius(int ring, double v, double width)
{
    const double m = wrap01(ring / 3.0 + v);
    return 68 + m * (width / 2 - 70);
}

// Uses the same m as ringRadius, so a ring fades as it grows: its opacity is 0.38 at the smallest
// radius and nears 0 at the largest. Both formulas must keep the same offset, or the fading would
// no longer follow the size.
QColor ringColor(int ring, double v)
{
    static const QColor colours[] = {kAcceptGreen, kAccentBlue, kAccentPurple};
    const double m = wrap01(ring / 3.0 + v);
    // The clamp keeps the index inside the table of three; the colour is copied, so the alpha set
    // next does not alter the shared table.
    QColor colour = colours[std::clamp(ring, 0, 2)];
    colour.setAlphaF(float((1 - m) * 0.38));
    return colour;
}

// Swings between 0.98 and 1.02 once per unit of v: 1.02 at v = 0.25 and 0.98 at v = 0.75.
double breathScale(double v, bool active)
{
    return active ? 1 + 0.02 * std::sin(2 * std::numbers::pi * v) : 1.0;
}

// Each dot trails the one before it by 0.22 of a pulse, and its opacity stays between 0.3 and 1.
// For dot 1 at v = 0, m is 0.78, b is 0.44 and the result is about 0.61.
double dotOpacity(int dot, double v, bool reducedMotion)
{
    if (reducedMotion)
        return 1.0;
    const double m = wrap01(1.5 * v - 0.22 * dot);
    // A triangle wave: b rises to 1 at the middle of the turn and falls back at the same rate.
    const double b = std::clamp(m < 0.5 ? 2 * m : 2 - 2 * m, 0.0, 1.0);
    return 0.3 + 0.7 * b;
}

} // namespace callui

namespace groupcallui {

QString title(const QString& groupName)
{
    return QStringLiteral("::") + groupName;
}

// The count leaves out this user, hence the one added: two others read as 3 in the call.
QString stateLine(int connectedOthers)
{
    if (connectedOthers < 1)
        return QString::fromUtf8(kWaiting);
    return QString::number(connectedOthers + 1) + QStringLiteral(" in the call \u00b7 end-to-end encrypted");
}

int gridColumns(int legs)
{
    return legs >= 2 ? 2 : 1;
}

// Drops every colon before looking for the first character, so a title such as ::team gives T. A
// label of colons and spaces alone gives a question mark, which also keeps at(0) below off an
// empty string.
QString tileInitials(const QString& label)
{
    QString bare = label;
    bare.remove(QLatin1Char(':'));
    bare = bare.trimmed();
    if (bare.isEmpty())
        return QStringLiteral("?");
    // One whole character, a surrogate pair included.
    const int length = bare.at(0).isHighSurrogate() && bare.size() > 1 ? 2 : 1;
    return bare.left(length).toUpper();
}

QList<Control> controls(bool video, int cameraCount)
{
    QList<Control> shown{Control::microphone, Control::speaker};
    if (video) {
        shown << Control::camera;
        if (cameraCount > 1)
            shown << Control::flip;
    }
    shown << Control::end;
    return shown;
}

QString controlLabel(Control control, bool muted, bool cameraOn)
{
    switch (control) {
    case Control::microphone:
        return muted ? QStringLiteral("Unmute") : QStringLiteral("Mute");
    case Control::speaker:
        return QStringLiteral("Speaker");
    case Control::camera:
        return cameraOn ? QStringLiteral("Camera") : QStringLiteral("Cam off");
    case Control::flip:
        return QStringLiteral("Flip");
    case Control::end:
        return QStringLiteral("End");
    }
    return {};
}

} // namespace groupcallui

namespace callhistory {

// An unlisted reason falls back to Missed for an incoming call and Cancelled for an outgoing one.
// The reason counts only while connected is false, so a call that connected keeps its plain
// Incoming or Outgoing label.
Result result(
    bool incoming, bool connected, const QString& reason, bool video, const std::optional<QString>& failure)
{
    const bool failed = !connected && reason == QLatin1String("failed");
    // The device where it failed says why; the other only that it failed.
    const QString failedHere
        = failure ? QStringLiteral("Failed: ") + callMediaFailureReason(video, *failure) : QString();
    if (incoming) {
        if (failed)
            return {failure ? failedHere : QStringLiteral("Failed"), kRed, ResultIcon::missed};
        if (!connected)
            return {
                reason == QLatin1String("declined") ? QStringLiteral("Declined") : QStringLiteral("Missed"),
                kRed, ResultIcon::missed};
        return {QStringLiteral("Incoming"), kGreen, ResultIcon::received};
    }
    if (connected)
        return {QStringLiteral("Outgoing"), kBlue, ResultIcon::made};
    // An outgoing failure without details passes on to the chain below, where it becomes the
    // "Didn't connect" label.
    if (failed && failure)
        return {failedHere, kIndigo, ResultIcon::made};
    QString label = QStringLiteral("Cancelled");
    if (reason == QLatin1String("declined"))
        label = QStringLiteral("Declined");
    else if (reason == QLatin1String("busy"))
        label = QStringLiteral("Busy");
    else if (reason == QLatin1String("noAnswer"))
        label = QStringLiteral("No answer");
    else if (reason == QLatin1String("failed"))
        label = QStringLiteral("Didn't connect");
    else if (reason == QLatin1String("unreachable"))
        label = QStringLiteral("Not reachable yet");
    return {label, kIndigo, ResultIcon::made};
}

QString rowName(const std::optional<QString>& contactDisplay, const QString& peer)
{
    if (contactDisplay)
        return *contactDisplay;
    return QStringLiteral("quorvel:") + (peer.size() > 6 ? peer.left(6) : peer);
}

// Matches the cases in which result picks kRed, so the name and the label turn red together.
bool nameIsRed(bool incoming, bool connected)
{
    return incoming && !connected;
}

QString when(const QDateTime& time, const QDateTime& now)
{
    const QDateTime local = time.toLocalTime();
    const QString clock = local.toString(QStringLiteral("HH:mm"));
    // Calendar days, not 24-hour steps back from midnight: the day before a change to or from
    // summer time is 23 or 25 hours long.
    const QDate day = local.date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return clock;
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday ") + clock;
    return QStringLiteral("%1/%2/%3 ").arg(day.day()).arg(day.month()).arg(day.year()) + clock;
}

// Brings its own leading separator, so an unconnected call adds nothing to the line. Minutes are
// not split into hours: 59 gives 59s, 125 gives 2m 5s and 3725 gives 62m 5s.
QString duration(bool connected, qint64 seconds)
{
    if (!connected)
        return {};
    const QString separator = QStringLiteral(" \u00b7 ");
    if (seconds < 60)
        return separator + QString::number(seconds) + QLatin1Char('s');
    return separator + QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60)
        + QLatin1Char('s');
}

QString line(
    const Result& result, const QDateTime& time, const QDateTime& now, bool connected, qint64 seconds)
{
    return result.label + QStringLiteral(" \u00b7 ") + when(time, now) + duration(connected, seconds);
}

ChangeFilter shows()
{
    return {ChangeKind::account | ChangeKind::calls | ChangeKind::contacts,
        ConversationChange::details | ConversationChange::added | ConversationChange::gone};
}

} // namespace callhistory
