// The rules of the call screens as tables: the overlay's phase texts and animated flag for every end
// reason, the identity rule, the elapsed-time texts (never negative), the controls of each phase and
// kind, the animation curves; the group page's state line, grid, initials and controls (Flip only with
// a second camera); the history's results, names, durations and day labels across both 2026 clock
// changes in Berlin.
#include "screens/calls/call_models.h"
#include "widgets/common.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <cstdlib>
#include <ctime>

namespace {

// Puts the whole process in one time zone for as long as the object lives. at() builds local
// times, so a ZoneScope has to stand before the first at() of a test, tables included. The setting
// is process-wide: two scopes nest, but tests on parallel threads would disturb each other.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
        : _old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // Changing the variable alone is not enough: tzset() makes the C library read TZ again, so
        // that later local-time conversions use the new zone.
        tzset();
    }
    // Runs on every way out of the test body, an early return from a failed ASSERT included, so
    // the zone doesn't leak into the next test.
    ~ZoneScope()
    {
        // qgetenv() gives an empty array for a variable that was not set. Putting that back as an
        // empty TZ could select UTC instead of the system's own zone, so the variable is removed.
        if (_old.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", _old);
        tzset();
    }

private:
    QByteArray _old;
};

// A local time in the zone in force at the moment of the call; months count from 1. The same
// arguments name another instant under another ZoneScope.
QDateTime at(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}

} // namespace

TEST(CallOverlayRules, PhaseStatusAndAnimation)
{
    using callui::phaseStatus;
    // A {} in the reason or elapsed column is an empty optional: active without a time reads
    // "Connected", ended without a reason reads "Call ended". Times are milliseconds: 3'725'000 is
    // 3725 s, that is 1 h, 2 min and 5 s. The failure column has a default, so only the rows that
    // test it spell it out.
    const struct {
        CallPhase phase;
        bool video;
        std::optional<CallEndReason> reason;
        std::optional<qint64> elapsed;
        const char* text;
        bool animated;
        const char* failure = nullptr; // the capture error of this device
    } cases[] = {
        {CallPhase::outgoing, false, {}, {}, "Ringing", true},
        {CallPhase::incoming, false, {}, {}, "Incoming call", true},
        {CallPhase::incoming, true, {}, {}, "Incoming video call", true},
        {CallPhase::connecting, true, {}, {}, "Connecting", true},
        {CallPhase::active, false, {}, {}, "Connected", false},
        {CallPhase::active, false, {}, 5'000, "00:05", false},
        {CallPhase::active, true, {}, 3'725'000, "1:02:05", false},
        {CallPhase::ended, false, CallEndReason::declined, {}, "Call declined", false},
        {CallPhase::ended, false, CallEndReason::busy, {}, "Busy on another call", false},
        {CallPhase::ended, false, CallEndReason::noAnswer, {}, "No answer", false},
        {CallPhase::ended, false, CallEndReason::failed, {}, "Couldn't connect", false},
        {CallPhase::ended, false, CallEndReason::failed, {}, "Couldn't connect: no microphone found", false,
            "no microphone"},
        {CallPhase::ended, true, CallEndReason::failed, {}, "Couldn't connect: no camera found", false,
            "no camera"},
        {CallPhase::ended, false, CallEndReason::unreachable, {},
            "They can't be reached until they write to you or add you", false},
        {CallPhase::ended, false, CallEndReason::hangup, {}, "Call ended", false},
        {CallPhase::ended, false, {}, {}, "Call ended", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A null pointer has to become nullopt. Passed through fromLatin1() it would be an
        // optional holding an empty string, which is a different input from no capture error.
        const std::optional<QString> failure
            = c.failure ? std::optional<QString>(QString::fromLatin1(c.failure)) : std::nullopt;
        const callui::PhaseStatus status = phaseStatus(c.phase, c.video, c.reason, c.elapsed, failure);
        EXPECT_EQ(status.text, QString::fromUtf8(c.text));
        EXPECT_EQ(status.animated, c.animated);
    }
}

TEST(CallOverlayRules, IdentityRule)
{
    using callui::callerName;
    using callui::identityShown;
    // incoming, caller shows, user hides callers -> shown
    EXPECT_TRUE(identityShown(false, false, true)); // a call placed here always shows the callee
    // The incoming cases need both conditions: the caller shows the identity and the user doesn't
    // hide callers. Either one failing is enough to hide it.
    EXPECT_TRUE(identityShown(true, true, false));
    EXPECT_FALSE(identityShown(true, false, false));
    EXPECT_FALSE(identityShown(true, true, true));
    EXPECT_EQ(callerName(true, QStringLiteral("Ava")), QStringLiteral("Ava"));
    // The name is known here and must still not come through, since the identity isn't shown.
    EXPECT_EQ(callerName(false, QStringLiteral("Ava")), QStringLiteral("Quorvel call"));
    EXPECT_EQ(callerName(true, std::nullopt), QStringLiteral("Quorvel call")); // no conversation
}

TEST(CallOverlayRules, ElapsedTexts)
{
    // Part seconds are cut, not rounded: 5'999 ms still reads 00:05. The hour field appears from
    // 3'600'000 ms on and isn't padded, while minutes and seconds keep two digits: 43'449 s is 12
    // h (43'200 s) plus 249 s, so 12:04:09. The second negative row lies more than an hour back,
    // so the hour field is covered as well.
    const struct {
        qint64 ms;
        const char* text;
    } cases[] = {
        {0, "00:00"},
        {5'000, "00:05"},
        {5'999, "00:05"},
        {3'599'000, "59:59"},
        {3'600'000, "1:00:00"},
        {43'449'000, "12:04:09"},
        // A wall clock stepped back before the connection must not show a negative time.
        {-4'000, "00:00"},
        {-3'700'000, "00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(callui::elapsedText(c.ms), QString::fromLatin1(c.text));
    }
}

TEST(CallOverlayRules, ControlsByPhaseAndKind)
{
    using C = callui::Control;
    using callui::overlayControls;
    // Lists compare in order, so these fix the sequence of the buttons as well as their presence.
    // The switch to video is offered only once a voice call is active; a ringing or connecting one
    // has just mute and end.
    const QList<C> voiceActive{C::mute, C::video, C::end};
    const QList<C> voiceRinging{C::mute, C::end};
    const QList<C> video{C::mute, C::camera, C::end, C::flip};
    EXPECT_EQ(overlayControls(CallPhase::active, false), voiceActive);
    EXPECT_EQ(overlayControls(CallPhase::outgoing, false), voiceRinging);
    EXPECT_EQ(overlayControls(CallPhase::connecting, false), voiceRinging);
    for (CallPhase phase : {CallPhase::outgoing, CallPhase::connecting, CallPhase::active})
        EXPECT_EQ(overlayControls(phase, true), video);
    EXPECT_EQ(overlayControls(CallPhase::incoming, false), (QList<C>{C::decline, C::accept}));
    EXPECT_EQ(overlayControls(CallPhase::incoming, true), (QList<C>{C::decline, C::accept}));
    EXPECT_TRUE(overlayControls(CallPhase::ended, false).isEmpty());
    EXPECT_TRUE(overlayControls(CallPhase::idle, true).isEmpty());

    // The stage leaves for an active video call even before the peer's video arrives.
    EXPECT_FALSE(callui::showsStage(CallPhase::active, true));
    EXPECT_TRUE(callui::showsStage(CallPhase::connecting, true));
    EXPECT_TRUE(callui::showsStage(CallPhase::active, false));
    // Same flags as the next line, so the phase alone decides: no remote video before the call is
    // active.
    EXPECT_FALSE(callui::showsRemoteVideo(CallPhase::connecting, true, true));
    EXPECT_TRUE(callui::showsRemoteVideo(CallPhase::active, true, true));
    EXPECT_FALSE(callui::showsRemoteVideo(CallPhase::active, true, false));
    EXPECT_FALSE(callui::showsLocalTile(true, true, false)); // camera off
    EXPECT_TRUE(callui::showsLocalTile(true, true, true));
}

TEST(CallOverlayRules, AnimationCurves)
{
    // Ring 0 grows from 68 px to 113 px over the 230 px stage; ring 1 is a third of a period ahead.
    EXPECT_DOUBLE_EQ(callui::ringRadius(0, 0, 230), 68);
    // Just short of a full period. The radius then lacks 45 × 0.000001 = 0.000045 px of 113, well
    // inside the tolerance.
    EXPECT_NEAR(callui::ringRadius(0, 0.999999, 230), 113, 1e-3);
    // A third of the 45 px growth is 15, so ring 1 starts at 83 px.
    EXPECT_NEAR(callui::ringRadius(1, 0, 230), 68 + 45.0 / 3, 1e-9);
    // Ring 2 is two thirds ahead: 2/3 + 0.5 = 1.167, which wraps to 0.167 and gives 68 + 7.5 =
    // 75.5 px.
    EXPECT_NEAR(callui::ringRadius(2, 0.5, 230), 68 + 45 * (2.0 / 3 + 0.5 - 1), 1e-9); // wrapped
    // The alpha fades in step with the growth, 0.38 at the start and half of it at half the
    // period. The tolerance leaves room for an alpha stored in steps of 1/255, about 0.004.
    EXPECT_NEAR(callui::ringColor(0, 0).alphaF(), 0.38, 0.005);
    EXPECT_NEAR(callui::ringColor(0, 0.5).alphaF(), 0.19, 0.005);
    // rgb() leaves the alpha out, so only the colour is compared, however far ring 2 has faded.
    EXPECT_EQ(callui::ringColor(2, 0).rgb(), callui::kAccentPurple.rgb());

    // 0.25 is the peak of the breath, so a scale of exactly 1 shows that the false flag stops the
    // movement. With true the scale swings 0.02 either way, highest at 0.25 and lowest at 0.75.
    EXPECT_DOUBLE_EQ(callui::breathScale(0.25, false), 1);
    EXPECT_NEAR(callui::breathScale(0.25, true), 1.02, 1e-12);
    EXPECT_NEAR(callui::breathScale(0.75, true), 0.98, 1e-12);

    // Dot 0 at v = 1/3: m = 0.5, b = 1, full; at v = 0 it is faintest; dots lag one another.
    EXPECT_NEAR(callui::dotOpacity(0, 1.0 / 3, false), 1.0, 1e-9);
    EXPECT_NEAR(callui::dotOpacity(0, 0, false), 0.3, 1e-9);
    // Dot 1 lags by 0.22, so m = -0.22 wraps to 0.78. Past the middle b falls as 2 - 2m = 0.44,
    // and the opacity is 0.3 + 0.7 × 0.44 = 0.608.
    EXPECT_NEAR(callui::dotOpacity(1, 0, false), 0.3 + 0.7 * (2 - 2 * 0.78), 1e-9); // m wraps to 0.78
    for (double v : {0.0, 0.3, 0.9})
        EXPECT_DOUBLE_EQ(callui::dotOpacity(2, v, true), 1.0); // reduced motion: full and still
}

TEST(GroupCallRules, StateLineGridInitialsControls)
{
    using groupcallui::Control;
    EXPECT_EQ(groupcallui::title(QStringLiteral("Trip")), QStringLiteral("::Trip"));
    // The argument counts the others, without this user: 0 means alone, and 1 reads as "2 in the
    // call".
    EXPECT_EQ(groupcallui::stateLine(0), QStringLiteral("Waiting for others to join\u2026"));
    EXPECT_EQ(groupcallui::stateLine(1), QStringLiteral("2 in the call \u00b7 end-to-end encrypted"));
    EXPECT_EQ(groupcallui::stateLine(2), QStringLiteral("3 in the call \u00b7 end-to-end encrypted"));
    // An empty grid still has one column.
    EXPECT_EQ(groupcallui::gridColumns(0), 1);
    EXPECT_EQ(groupcallui::gridColumns(1), 1);
    EXPECT_EQ(groupcallui::gridColumns(2), 2);
    EXPECT_EQ(groupcallui::gridColumns(4), 2);

    // Leading colons are dropped and the first character is put in upper case; "?" stands in when
    // nothing is left. The emoji takes two UTF-16 units in a QString, so cutting one QChar would
    // leave half a character.
    const struct {
        const char* label;
        const char* initials;
    } labels[] = {{":ana", "A"}, {"bo", "B"}, {"::", "?"}, {"", "?"}, {":\U0001F600x", "\U0001F600"}};
    for (const auto& c : labels)
        EXPECT_EQ(groupcallui::tileInitials(QString::fromUtf8(c.label)), QString::fromUtf8(c.initials))
            << c.label;

    // A voice call gets neither camera nor flip, even with two cameras.
    EXPECT_EQ(groupcallui::controls(false, 2), (QList<Control>{Control::microphone, Control::end}));
    // A desktop with one camera has nothing to flip to.
    EXPECT_EQ(
        groupcallui::controls(true, 1), (QList<Control>{Control::microphone, Control::camera, Control::end}));
    // The camera button follows the kind of call, not the count: it stays even with no camera
    // found.
    EXPECT_EQ(
        groupcallui::controls(true, 0), (QList<Control>{Control::microphone, Control::camera, Control::end}));
    EXPECT_EQ(groupcallui::controls(true, 2),
        (QList<Control>{Control::microphone, Control::camera, Control::flip, Control::end}));

    // Labels, as under the one-to-one call's controls.
    using groupcallui::controlLabel;
    EXPECT_EQ(controlLabel(Control::microphone, false, true), QStringLiteral("Mute"));
    // The microphone's label names what a press will do, whereas "Cam off" below names the state
    // the camera is in.
    EXPECT_EQ(controlLabel(Control::microphone, true, true), QStringLiteral("Unmute"));
    EXPECT_EQ(controlLabel(Control::camera, false, true), QStringLiteral("Camera"));
    EXPECT_EQ(controlLabel(Control::camera, false, false), QStringLiteral("Cam off"));
    EXPECT_EQ(controlLabel(Control::speaker, false, true), QStringLiteral("Speaker"));
    EXPECT_EQ(controlLabel(Control::flip, false, true), QStringLiteral("Flip"));
    EXPECT_EQ(controlLabel(Control::end, false, true), QStringLiteral("End"));
}

TEST(CallHistoryRules, ResultsByDirectionConnectionAndReason)
{
    using callhistory::ResultIcon;
    // Colour and icon follow from direction and connection alone; the reason changes only the
    // label, and only for a call that never connected. So a connected call that ended with
    // "failed" still reads "Incoming". The reason is a string, which lets "somethingNew" stand for
    // a value this build doesn't know: an outgoing call then falls back to "Cancelled".
    const struct {
        bool incoming;
        bool connected;
        const char* reason;
        const char* label;
        QColor colour;
        ResultIcon icon;
        const char* failure = nullptr; // the capture error when the call failed on this device
    } cases[] = {
        {true, false, "declined", "Declined", callhistory::kRed, ResultIcon::missed},
        {true, false, "noAnswer", "Missed", callhistory::kRed, ResultIcon::missed},
        {true, false, "hangup", "Missed", callhistory::kRed, ResultIcon::missed},
        {true, true, "hangup", "Incoming", callhistory::kGreen, ResultIcon::received},
        {true, true, "failed", "Incoming", callhistory::kGreen, ResultIcon::received},
        {false, true, "hangup", "Outgoing", callhistory::kBlue, ResultIcon::made},
        {false, false, "declined", "Declined", callhistory::kIndigo, ResultIcon::made},
        {false, false, "busy", "Busy", callhistory::kIndigo, ResultIcon::made},
        {false, false, "noAnswer", "No answer", callhistory::kIndigo, ResultIcon::made},
        {false, false, "failed", "Didn't connect", callhistory::kIndigo, ResultIcon::made},
        {false, false, "hangup", "Cancelled", callhistory::kIndigo, ResultIcon::made},
        {false, false, "somethingNew", "Cancelled", callhistory::kIndigo, ResultIcon::made},
        // An answered call that failed was not missed; the device where it failed says why.
        {true, false, "failed", "Failed", callhistory::kRed, ResultIcon::missed},
        {true, false, "failed", "Failed: no microphone found", callhistory::kRed, ResultIcon::missed,
            "no microphone"},
        {false, false, "failed", "Failed: no microphone found", callhistory::kIndigo, ResultIcon::made,
            "no microphone"},
        // A call from an account that never wrote to this one: missed here, not reachable there.
        {true, false, "unreachable", "Missed", callhistory::kRed, ResultIcon::missed},
        {false, false, "unreachable", "Not reachable yet", callhistory::kIndigo, ResultIcon::made},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(c.reason) + (c.incoming ? " in" : " out") + (c.connected ? " connected" : ""));
        const std::optional<QString> failure
            = c.failure ? std::optional<QString>(QString::fromLatin1(c.failure)) : std::nullopt;
        const callhistory::Result r
            = callhistory::result(c.incoming, c.connected, QString::fromLatin1(c.reason), false, failure);
        EXPECT_EQ(r.label, QString::fromLatin1(c.label));
        EXPECT_EQ(r.color, c.colour);
        EXPECT_EQ(r.icon, c.icon);
    }
    // Arguments are incoming and connected: red marks an unanswered incoming call, not an outgoing
    // one that failed to connect.
    EXPECT_TRUE(callhistory::nameIsRed(true, false));
    EXPECT_FALSE(callhistory::nameIsRed(true, true));
    EXPECT_FALSE(callhistory::nameIsRed(false, false));
}

TEST(CallHistoryRules, NamesAndDurations)
{
    EXPECT_EQ(
        callhistory::rowName(QStringLiteral("Ava"), QStringLiteral("abcdef123")), QStringLiteral("Ava"));
    // Without a name the row shows the first six characters of the id; the next two cases are an
    // id shorter than that and one of exactly six.
    EXPECT_EQ(callhistory::rowName(std::nullopt, QStringLiteral("abcdef0123456789")),
        QStringLiteral("quorvel:abcdef"));
    EXPECT_EQ(callhistory::rowName(std::nullopt, QStringLiteral("abc")), QStringLiteral("quorvel:abc"));
    EXPECT_EQ(callhistory::rowName(std::nullopt, QStringLiteral("abcdef")), QStringLiteral("quorvel:abcdef"));

    // Seconds are ignored for a call that never connected, while a connected call of 0 s still
    // shows its duration. The text brings its own separator, so an empty result leaves no stray
    // dot in the line.
    EXPECT_EQ(callhistory::duration(false, 42), QString());
    EXPECT_EQ(callhistory::duration(true, 0), QStringLiteral(" \u00b7 0s"));
    EXPECT_EQ(callhistory::duration(true, 42), QStringLiteral(" \u00b7 42s"));
    EXPECT_EQ(callhistory::duration(true, 60), QStringLiteral(" \u00b7 1m 0s"));
    // Minutes run on past 59: 62 × 60 + 5 = 3725.
    EXPECT_EQ(callhistory::duration(true, 3725), QStringLiteral(" \u00b7 62m 5s"));
    EXPECT_EQ(callhistory::duration(true, 4503), QStringLiteral(" \u00b7 75m 3s")); // no hour unit
    // The units are the reader's.
    EXPECT_EQ(
        callhistory::duration(true, 65, L10n(QStringLiteral("fr"))), QStringLiteral(" \u00b7 1 min 5 s"));
    EXPECT_EQ(callhistory::duration(true, 14, L10n(QStringLiteral("ar"))), QStringLiteral(" \u00b7 14 ث"));

    const ZoneScope zone("Europe/Berlin");
    const callhistory::Result out = callhistory::result(false, true, QStringLiteral("hangup"));
    EXPECT_EQ(callhistory::line(out, at(2026, 6, 3, 9, 5), at(2026, 6, 3, 18, 0), true, 42),
        QStringLiteral("Outgoing \u00b7 9:05 AM \u00b7 42s"));
}

TEST(CallHistoryRules, DayLabelsByCalendarDay)
{
    // Before the table, because its at() calls are evaluated as the table is built.
    const ZoneScope zone("Europe/Berlin");
    // The calendar date decides, not the distance. Two minutes across midnight are "Yesterday",
    // and so are 47 h 59 min from 00:00 to 23:59 the next day, but 24 h 2 min over two midnights
    // give a date. Counting back 24 hours would fail around the clock changes: 28 March 23:30
    // would pass for yesterday, and 25 October 00:30 would not.
    const struct {
        QDateTime time;
        QDateTime now;
        const char* text;
    } cases[] = {
        {at(2026, 6, 3, 9, 5), at(2026, 6, 3, 18, 0), "9:05 AM"},
        {at(2026, 6, 2, 23, 59), at(2026, 6, 3, 0, 1), "Yesterday 11:59 PM"},
        {at(2026, 6, 2, 0, 0), at(2026, 6, 3, 23, 59), "Yesterday 12:00 AM"},
        {at(2026, 6, 1, 23, 59), at(2026, 6, 3, 0, 1), "6/1/26 11:59 PM"},
        {at(2026, 7, 3, 9, 5), at(2026, 7, 20, 9, 0), "7/3/26 9:05 AM"},
        // Clocks go forward on 29 March: that day has 23 hours, and today's midnight less 24 hours
        // is 28 March 23:00, not the start of yesterday.
        {at(2026, 3, 29, 12, 0), at(2026, 3, 30, 10, 0), "Yesterday 12:00 PM"},
        {at(2026, 3, 29, 0, 30), at(2026, 3, 30, 10, 0), "Yesterday 12:30 AM"},
        {at(2026, 3, 28, 23, 30), at(2026, 3, 30, 10, 0), "3/28/26 11:30 PM"},
        // Clocks go back on 25 October: that day has 25 hours (midnight less 24 hours is 01:00).
        {at(2026, 10, 25, 0, 30), at(2026, 10, 26, 10, 0), "Yesterday 12:30 AM"},
        {at(2026, 10, 25, 12, 0), at(2026, 10, 26, 10, 0), "Yesterday 12:00 PM"},
        {at(2026, 10, 24, 23, 30), at(2026, 10, 26, 10, 0), "10/24/26 11:30 PM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(callhistory::when(c.time, c.now), QString::fromUtf8(c.text));
    }
    // The clock and the date order follow the reader's language, as the chats' times do.
    const L10n french(QStringLiteral("fr"));
    EXPECT_EQ(callhistory::when(at(2026, 6, 3, 9, 5), at(2026, 6, 3, 18, 0), french),
        formatTime(at(2026, 6, 3, 9, 5), at(2026, 6, 3, 18, 0), french));
    // 21:05 is passed to the evening pattern as hour 9. The minutes go in as the text "05", since
    // the number 5 would lose its zero.
    EXPECT_EQ(callhistory::when(at(2026, 7, 3, 21, 5), at(2026, 7, 20, 9, 0), french),
        QStringLiteral("03/07/2026 ") + french.t("time_pm").arg(9).arg(QStringLiteral("05")));
}
