// The rules of the call screens, without widgets: the in-call overlay's phase texts, identity rule,
// elapsed time, controls and animation curves; the group-call page's state line, grid and controls;
// and what one row of the call history shows. The screens only lay out and paint what these say.
#pragma once

#include "calls/call_types.h"
#include "l10n/l10n.h"
#include "state/state_changes.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// ---- In-call overlay

namespace callui {

inline constexpr int kAnimationPeriodMs = 1800;
inline constexpr int kStageSide = 230;
inline constexpr int kLocalTileWidth = 104;
inline constexpr int kLocalTileHeight = 148;

inline const QColor kEndRed{0xF0, 0x44, 0x55};
inline const QColor kAcceptGreen{0x00, 0xE5, 0xA0};
inline const QColor kAccentBlue{0x19, 0x76, 0xF3};
inline const QColor kAccentPurple{0xB6, 0x2B, 0xFF};

struct PhaseStatus {
    QString text;
    bool animated = false;
};

// The status line of a phase and whether the animated presentation (gradient text, dots, rings) is
// used. `elapsedMs` is the time since the call connected, none before it did; `failure` the capture
// error that ended the call on this device.
PhaseStatus phaseStatus(CallPhase phase, bool video, std::optional<CallEndReason> endReason,
    std::optional<qint64> elapsedMs, const std::optional<QString>& failure = std::nullopt,
    const L10n& l10n = L10n());

// A group call that did not start because the microphone or camera would not open (`error` is the
// capture's error), in the reader's language.
QString groupCallNotStarted(bool video, const QString& error, const L10n& l10n = L10n());
// The call engine's notice that video did not start, here or on the peer's side, in the reader's
// language; any other text as it is.
QString videoNotice(const QString& notice, const L10n& l10n = L10n());

// Whether the caller's identity may be shown: always for a call placed here; for an incoming call
// only when the caller chose to show it and the user does not hide callers.
bool identityShown(bool incoming, bool callerShows, bool hideCallers);

// The name line: the contact's display name when the identity shows and a contact was found, else
// the anonymous title.
QString callerName(bool shown, const std::optional<QString>& contactDisplay, const L10n& l10n = L10n());

// The elapsed time: "mm:ss" under an hour, else "h:mm:ss". Never negative: a time before the
// connection reads 00:00.
QString elapsedText(qint64 elapsedMs);

enum class Control { mute, video, camera, end, flip, speaker, decline, accept };
// The label under a control of the one-to-one call: "Mute" / "Unmute", "Video", "Camera" / "Cam off",
// "End", "Flip", "Speaker", "Decline", "Accept".
QString overlayControlLabel(Control control, bool muted, bool cameraOn, const L10n& l10n = L10n());

// The controls of a phase in the order they stand; none once the call ended (or idle).
QList<Control> overlayControls(CallPhase phase, bool video);

// Whether the avatar stage shows: left out during the active phase of a video call.
bool showsStage(CallPhase phase, bool video);
// Whether the remote video fills the overlay.
bool showsRemoteVideo(CallPhase phase, bool video, bool hasRemoteRenderer);
// Whether the mirrored local tile shows (any phase).
bool showsLocalTile(bool video, bool hasLocalRenderer, bool videoOn);

// The animation curves over the controller's value v (0 to 1).
// Ring i (0, 1, 2) of a painted area of width w: its radius and its colour (alpha included).
double ringRadius(int ring, double v, double width);
QColor ringColor(int ring, double v);
// The avatar's scale: breathing during the active phase only.
double breathScale(double v, bool active);
// Dot i (0, 1, 2) of the animated dots; full and still with reduced motion.
double dotOpacity(int dot, double v, bool reducedMotion);

} // namespace callui

// ---- Group-call page

namespace groupcallui {

inline const QColor kPageBackground{0x04, 0x09, 0x14};
inline const QColor kConnectedDot{0x00, 0xE5, 0xA0};
inline const QColor kConnectingDot{0x00, 0xD9, 0xE8};
inline constexpr double kCellAspect = 0.9; // width to height

// "::" and the group's name.
QString title(const QString& groupName);
// "3 in the call · end-to-end encrypted" (the connected others plus this device), or the waiting text.
QString stateLine(int connectedOthers, const L10n& l10n = L10n());
// Two columns from two legs on, else one.
int gridColumns(int legs);
// The tile's initials: the first character of the label without its ":" marks, upper-cased; "?"
// when nothing remains.
QString tileInitials(const QString& label);

enum class Control { microphone, speaker, camera, flip, end };
// The controls in order. Flip only in a video call with more than one camera to flip between.
QList<Control> controls(bool video, int cameraCount);
// The label under a control, as the one-to-one call names its own: "Mute" / "Unmute", "Speaker",
// "Camera" / "Cam off", "Flip", "End".
QString controlLabel(Control control, bool muted, bool cameraOn, const L10n& l10n = L10n());

} // namespace groupcallui

// ---- Call history

namespace callhistory {

inline constexpr const char* kRemoveItem = "Remove from call history";
// A tap on the row of a contact the user blocked: nothing is placed, and this says why.
inline constexpr const char* kBlockedNotice = "You blocked this contact \u2014 unblock them to call.";
inline const QColor kRed{0xF0, 0x44, 0x55};
inline const QColor kGreen{0x00, 0xE5, 0xA0};
inline const QColor kBlue{0x19, 0x76, 0xF3};
inline const QColor kIndigo{0x5D, 0x3C, 0xFF};

enum class ResultIcon { missed, received, made };
struct Result {
    QString label;
    QColor color;
    ResultIcon icon;
};
// The result of one call: label, colour and icon by direction, connection and end reason. `failure`
// is the capture error that made the call fail on this device: the label then says why.
Result result(bool incoming, bool connected, const QString& reason, bool video = false,
    const std::optional<QString>& failure = std::nullopt, const L10n& l10n = L10n());

// The row's name: the contact's display name, else "quorvel:" and the peer id (its first 6
// characters when longer).
QString rowName(const std::optional<QString>& contactDisplay, const QString& peer);
// Red for an incoming call that never connected.
bool nameIsRed(bool incoming, bool connected);

// When the call ended, in local time and the reader's words, as the chats write times: "9:05 AM"
// today, "Yesterday 9:05 AM" on the calendar day before, else the locale's short date and the time
// ("7/3/26 9:05 AM" in English).
QString when(const QDateTime& time, const QDateTime& now, const L10n& l10n = L10n());
// " · 42s", " · 75m 3s" in the reader's units, or empty for a call that never connected.
QString duration(bool connected, qint64 seconds, const L10n& l10n = L10n());
// The whole line under the name: label, " · ", time and duration.
QString line(const Result& result, const QDateTime& time, const QDateTime& now, bool connected,
    qint64 seconds, const L10n& l10n = L10n());

// The state changes that may change the list: the call log, the account, or the names and
// pictures of the contacts the rows show (a conversation's details, one coming or going).
ChangeFilter shows();

} // namespace callhistory
