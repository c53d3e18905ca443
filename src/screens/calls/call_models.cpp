/*
 * Turns the facts of a call into what its screens show in the reader's language, with the texts
 * looked up by key in the L10n passed in. A media failure takes one path wherever it appears:
 * callMediaFailureReason words it in English, reasonText swaps that phrase for a translated one,
 * and the caller sets it into a sentence of its own. The group call borrows its control labels
 * from the one-to-one call, and the history's line joins the label from result with when and
 * duration. Apart from constant tables nothing is kept between calls, so a new language takes
 * effect with the next L10n passed in.
 */
#include "screens/calls/call_models.h"

#include "calls/call_failure.h"
#include "widgets/common.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace callui {

namespace {

// Brings a finite position on the animation's loop into a single turn. The correction for negative
// remainders matters to dotOpacity, whose offset for later dots takes the value below zero near
// the start.
double wrap01(double x)
{
    const double m = std::fmod(x, 1.0);
    return m < 0 ? m + 1.0 : m;
}

// Pads to a minimum width of two, so 5 gives 05 and 120 stays 120.
QString twoDigits(qint64 n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// Why the capture failed, in the reader's language: the calls layer words it in English, one of a
// few fixed phrases.
QString reasonText(const QString& english, const L10n& l10n)
{
    static const QHash<QString, const char*> keys{
        {QStringLiteral("no camera found"), "call_reason_no_camera"},
        {QStringLiteral("no microphone found"), "call_reason_no_microphone"},
        {QStringLiteral("no camera or microphone found"), "call_reason_no_device"},
        {QStringLiteral("the camera could not be opened"), "call_reason_camera_failed"},
        {QStringLiteral("the microphone could not be opened"), "call_reason_microphone_failed"},
        {QStringLiteral("the camera or microphone could not be opened"), "call_reason_device_failed"},
    };
    // The whole phrase must match a key of the table exactly. One that was reworded or added
    // elsewhere is shown in English as it came, rather than lost.
    const char* key = keys.value(english, nullptr);
    return key ? l10n.t(key) : english;
}

// The single route from a raw failure to translated words; the group call, the phase status and
// the history all use it, so the same failure reads alike in each.
QString failureReason(bool video, const QString& failure, const L10n& l10n)
{
    return reasonText(callMediaFailureReason(video, failure), l10n);
}

} // namespace

// The translated sentence needs a %1 for the reason, as QString::arg has nowhere else to put it.
// The same holds for the other texts here that are filled with arg.
QString groupCallNotStarted(bool video, const QString& error, const L10n& l10n)
{
    return l10n.t("call_not_started").arg(failureReason(video, error, l10n));
}

QString videoNotice(const QString& notice, const L10n& l10n)
{
    // The engine's two notices, each its English lead-in and a reason phrase.
    static const std::pair<QLatin1String, const char*> leads[] = {
        {QLatin1String("Video didn't start on their side: "), "video_not_started_theirs"},
        {QLatin1String("Video didn't start: "), "video_not_started"},
    };
    // The colon keeps either lead-in from being the start of the other, so their order is free.
    // "Video didn't start: no camera found" matches the second, and the rest, "no camera found",
    // goes through reasonText. A notice with neither lead-in is returned unchanged.
    for (const auto& [lead, key] : leads) {
        if (notice.startsWith(lead))
            return l10n.t(key).arg(reasonText(notice.mid(lead.size()), l10n));
    }
    return notice;
}

// The flag is true while the call is ringing, incoming or connecting and false once it is active
// or over. Idle gives a default-built status.
PhaseStatus phaseStatus(CallPhase phase, bool video, std::optional<CallEndReason> endReason,
    std::optional<qint64> elapsedMs, const std::optional<QString>& failure, const L10n& l10n)
{
    switch (phase) {
    case CallPhase::outgoing:
        return {l10n.t("call_ringing"), true};
    case CallPhase::incoming:
        return {l10n.t(video ? "call_incoming_video" : "call_incoming"), true};
    case CallPhase::connecting:
        return {l10n.t("call_connecting"), true};
    case CallPhase::active:
        // Without an elapsed time an active call shows the word for connected instead of a clock
        // that starts at zero.
        return {elapsedMs ? elapsedText(*elapsedMs) : l10n.t("call_connected"), false};
    case CallPhase::ended:
        // A missing reason counts as a hangup and gets the neutral text for an ended call.
        switch (endReason.value_or(CallEndReason::hangup)) {
        case CallEndReason::declined:
            return {l10n.t("call_declined"), false};
        case CallEndReason::busy:
            return {l10n.t("call_busy"), false};
        case CallEndReason::noAnswer:
            return {l10n.t("call_no_answer"), false};
        case CallEndReason::failed:
            // The failure is optional even when the reason is failed, so it must be checked before
            // it is read.
            if (failure)
                return {l10n.t("call_failed_because").arg(failureReason(video, *failure, l10n)), false};
            return {l10n.t("call_failed"), false};
        case CallEndReason::unreachable:
            return {l10n.t("call_unreachable"), false};
        case CallEndReason::hangup:
            break;
        }
        return {l10n.t("call_ended"), false};
    case CallPhase::idle:
        break;
    }
    return {};
}

// For an outgoing call both flags are ignored. For an incoming one a single refusal, the caller's
// or this user's, is enough to hide the identity.
bool identityShown(bool incoming, bool callerShows, bool hideCallers)
{
    return !incoming || (callerShows && !hideCallers);
}

QString callerName(bool shown, const std::optional<QString>& contactDisplay, const L10n& l10n)
{
    return shown && contactDisplay ? *contactDisplay : l10n.t("call_anonymous");
}

// The mute label names what a press will do (unmute while muted), while the camera label tells the
// present state. The other controls ignore both flags.
QString overlayControlLabel(Control control, bool muted, bool cameraOn, const L10n& l10n)
{
    switch (control) {
    case Control::mute:
        return l10n.t(muted ? "call_unmute" : "call_mute");
    case Control::video:
        return l10n.t("call_video");
    case Control::camera:
        return l10n.t(cameraOn ? "call_camera" : "call_cam_off");
    case Control::end:
        return l10n.t("call_end");
    case Control::flip:
        return l10n.t("call_flip");
    case Control::speaker:
        return l10n.t("call_speaker");
    case Control::decline:
        return l10n.t("call_decline");
    case Control::accept:
        return l10n.t("call_accept");
    }
    return {};
}

// The clock has the same form in each language. Its remainders are taken from whole seconds:
// 3599999 ms is 3599 s and gives 59:59, and one more millisecond gives 1:00:00. Negative input
// gives 00:00.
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

// An active voice call gets mute, video, end; a video call gets mute, camera, end, flip from its
// first ringing on. Before it is active, a voice call has just mute and end.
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
        // No speaker toggle: a computer has no earpiece to switch from, and the toggle routed nothing.
        return shown;
    }
    case CallPhase::ended:
    case CallPhase::idle:
        break;
    }
    return {};
}

// Depends on phase and kind alone, not on whether a renderer exists; showsRemoteVideo makes that
// check for itself.
bool showsStage(CallPhase phase, bool video)
{
    return !(phase == CallPhase::active && video);
}

bool showsRemoteVideo(CallPhase phase, bool video, bool hasRemoteRenderer)
{
    return video && hasRemoteRenderer && phase == CallPhase::active;
}

// Unlike the remote picture this does not wait for the active phase, so the user's own camera can
// show while the call still rings.
bool showsLocalTile(bool video, bool hasLocalRenderer, bool videoOn)
{
    return video && hasLocalRenderer && videoOn;
}

// At width 400 a ring grows from 68 towards 198, 2 units inside the edge. The three rings start at
// 0, 1/3 and 2/3 of that way, so with v at 0 ring 1 has a radius of about 111.3.
double ringRadius(int ring, double v, double width)
{
    const double m = wrap01(ring / 3.0 + v);
    return 68 + m * (width / 2 - 70);
}

// Shares its position in the loop with ringRadius: halfway out the opacity is 0.19, and it nears 0
// at the edge, so a ring has faded out before it starts again at the centre.
QColor ringColor(int ring, double v)
{
    static const QColor colours[] = {kAcceptGreen, kAccentBlue, kAccentPurple};
    const double m = wrap01(ring / 3.0 + v);
    QColor colour = colours[std::clamp(ring, 0, 2)];
    colour.setAlphaF(float((1 - m) * 0.38));
    return colour;
}

// An inactive call keeps scale 1 whatever v is; an active one moves by at most 2 percent either
// way and is back at 1 at each half unit of v.
double breathScale(double v, bool active)
{
    return active ? 1 + 0.02 * std::sin(2 * std::numbers::pi * v) : 1.0;
}

// One unit of v is one and a half pulses. Dot 0 is at 0.3 for v = 0 and at full opacity for v =
// 1/3, where m reaches 0.5. With reduced motion the dots stay fully visible.
double dotOpacity(int dot, double v, bool reducedMotion)
{
    if (reducedMotion)
        return 1.0;
    const double m = wrap01(1.5 * v - 0.22 * dot);
    const double b = std::clamp(m < 0.5 ? 2 * m : 2 - 2 * m, 0.0, 1.0);
    return 0.3 + 0.7 * b;
}

} // namespace callui

namespace groupcallui {

QString title(const QString& groupName)
{
    return QStringLiteral("::") + groupName;
}

// Adds this user to the others before filling in the number, so one other person makes a call of
// 2.
QString stateLine(int connectedOthers, const L10n& l10n)
{
    if (connectedOthers < 1)
        return l10n.t("group_call_waiting");
    return l10n.t("group_call_state").arg(connectedOthers + 1);
}

int gridColumns(int legs)
{
    return legs >= 2 ? 2 : 1;
}

// Colons go first, then outer spaces, so the prefix added by title never becomes the initial: "::
// red" gives R. If nothing is left the tile shows a question mark.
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

// Flip is offered only beside the camera control and only with more than one camera to change
// between.
QList<Control> controls(bool video, int cameraCount)
{
    QList<Control> shown{Control::microphone};
    if (video) {
        shown << Control::camera;
        if (cameraCount > 1)
            shown << Control::flip;
    }
    shown << Control::end;
    return shown;
}

QString controlLabel(Control control, bool muted, bool cameraOn, const L10n& l10n)
{
    // The one-to-one call's own labels.
    using One = callui::Control;
    switch (control) {
    case Control::microphone:
        return callui::overlayControlLabel(One::mute, muted, cameraOn, l10n);
    case Control::speaker:
        return callui::overlayControlLabel(One::speaker, muted, cameraOn, l10n);
    case Control::camera:
        return callui::overlayControlLabel(One::camera, muted, cameraOn, l10n);
    case Control::flip:
        return callui::overlayControlLabel(One::flip, muted, cameraOn, l10n);
    case Control::end:
        return callui::overlayControlLabel(One::end, muted, cameraOn, l10n);
    }
    return {};
}

} // namespace groupcallui

namespace callhistory {

// Splits by direction first. An incoming call that did not connect is red whatever the reason, an
// outgoing one is indigo, and a connected call ignores both reason and failure.
Result result(bool incoming, bool connected, const QString& reason, bool video,
    const std::optional<QString>& failure, const L10n& l10n)
{
    const bool failed = !connected && reason == QLatin1String("failed");
    // The device where it failed says why; the other only that it failed.
    const QString failedHere = failure
        ? l10n.t("calllog_failed_because").arg(callui::failureReason(video, *failure, l10n))
        : QString();
    if (incoming) {
        if (failed)
            return {failure ? failedHere : l10n.t("calllog_failed"), kRed, ResultIcon::missed};
        if (!connected)
            return {l10n.t(reason == QLatin1String("declined") ? "calllog_declined" : "calllog_missed"), kRed,
                ResultIcon::missed};
        return {l10n.t("calllog_incoming"), kGreen, ResultIcon::received};
    }
    if (connected)
        return {l10n.t("calllog_outgoing"), kBlue, ResultIcon::made};
    // Only a failure with details ends here; one without them reaches the key chain below and
    // reads as not connected.
    if (failed && failure)
        return {failedHere, kIndigo, ResultIcon::made};
    // The text for an outgoing call whose reason is none of those below, an empty one included.
    const char* key = "calllog_cancelled";
    if (reason == QLatin1String("declined"))
        key = "calllog_declined";
    else if (reason == QLatin1String("busy"))
        key = "calllog_busy";
    else if (reason == QLatin1String("noAnswer"))
        key = "calllog_no_answer";
    else if (reason == QLatin1String("failed"))
        key = "calllog_not_connected";
    else if (reason == QLatin1String("unreachable"))
        key = "calllog_unreachable";
    return {l10n.t(key), kIndigo, ResultIcon::made};
}

// A contact name wins even when it is empty. Otherwise the row shows a fixed prefix and at most
// the first six characters of the peer.
QString rowName(const std::optional<QString>& contactDisplay, const QString& peer)
{
    if (contactDisplay)
        return *contactDisplay;
    return QStringLiteral("quorvel:") + (peer.size() > 6 ? peer.left(6) : peer);
}

// The same condition under which result chooses kRed, so the two must change together.
bool nameIsRed(bool incoming, bool connected)
{
    return incoming && !connected;
}

QString when(const QDateTime& time, const QDateTime& now, const L10n& l10n)
{
    const QDateTime local = time.toLocalTime();
    // The clock as the chats write it: the same day's time of day in the reader's words.
    const QString clock = formatTime(local, local, l10n);
    // Calendar days, not 24-hour steps back from midnight: the day before a change to or from
    // summer time is 23 or 25 hours long.
    const QDate day = local.date();
    const QDate today = now.toLocalTime().date();
    if (day == today)
        return clock;
    if (day == today.addDays(-1))
        return l10n.t("calllog_yesterday_at").arg(clock);
    // The short date follows the language chosen in the app, not the system's. A day after today
    // also ends up here.
    return QLocale(l10n.languageCode()).toString(day, QLocale::ShortFormat) + QLatin1Char(' ') + clock;
}

QString duration(bool connected, qint64 seconds, const L10n& l10n)
{
    if (!connected)
        return {};
    const QString separator = QStringLiteral(" \u00b7 ");
    // A negative length counts as zero seconds, so the row never shows a minus sign.
    seconds = std::max<qint64>(seconds, 0);
    if (seconds < 60)
        return separator + l10n.t("calllog_duration_seconds").arg(seconds);
    // Minutes run past sixty without becoming hours: 3725 seconds are passed on as 62 and 5. The
    // first arg fills the lowest-numbered place in the translated text and the second the next.
    return separator + l10n.t("calllog_duration_minutes").arg(seconds / 60).arg(seconds % 60);
}

// The separator before the duration comes from duration itself, so the line of an unconnected call
// ends with its time and no stray dot.
QString line(const Result& result, const QDateTime& time, const QDateTime& now, bool connected,
    qint64 seconds, const L10n& l10n)
{
    return result.label + QStringLiteral(" \u00b7 ") + when(time, now, l10n)
        + duration(connected, seconds, l10n);
}

ChangeFilter shows()
{
    return {ChangeKind::account | ChangeKind::calls | ChangeKind::contacts,
        ConversationChange::details | ConversationChange::added | ConversationChange::gone};
}

} // namespace callhistory
