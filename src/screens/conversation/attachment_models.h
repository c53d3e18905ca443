// The rules of what the conversation sends besides text, without widgets: the attach sheet's rows, the
// picker's size limit and its refusal, content types by extension, the money request's checks and UPI
// link, the payment, poll and location bodies as the bubble reads them, the map link, voice-note times
// and the recorder's limits, and the built-in sticker pack.
#pragma once

#include "l10n/l10n.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace conversation {

// --- the attach sheet ---

enum class AttachRoutine { photo, gif, sticker, file, location, poll, pay };
struct AttachRow {
    QString label;
    QString subtitle;
    AttachRoutine routine = AttachRoutine::photo;
    bool operator==(const AttachRow&) const = default;
};
// The sheet's rows in order, in the language of `l10n`; the poll row only in a group conversation.
QList<AttachRow> attachRows(bool group, const L10n& l10n = L10n());

// A photo, GIF or file larger than this is refused by the screen (20,000,000 − 4,096 bytes).
inline constexpr qint64 kPickerLimitBytes = 19'995'904;
bool overPickerLimit(qint64 bytes);
// "Files up to 20 MB can be sent — this one is 20.5 MB." (units of 1,000,000 bytes, one decimal).
QString pickerLimitText(qint64 bytes, const L10n& l10n = L10n());

// The content type of a file sent through "File", by its extension (compared in lower case).
QString contentTypeForExt(const QString& extension);
// The part of a name after its last "." (the whole name when it has none).
QString extensionOf(const QString& name);
// The last "/"-separated part of a path.
QString lastPathPart(const QString& path);
bool isVideoFile(const QString& name, const QString& mimeType);
bool isGifFile(const QString& name, const QString& mimeType, const std::optional<QByteArray>& bytes = {});

// --- money requests ---

// The largest amount a request may carry, in rupees: anything above is a typing slip, and amounts
// beyond the double's exact range would not survive being written with two decimals.
inline constexpr double kMaxPayAmount = 10'000'000;
inline constexpr int kPayNoteMax = 60;
// The amount to request from the dialog's texts, or none ("Enter a valid amount and UPI ID"): a finite
// decimal number worth at least one paisa and at most kMaxPayAmount, and a payee address with "@".
std::optional<double> payAmount(const QString& amountText, const QString& vpa);

// "pa=<vpa>&am=<amount>&cu=INR" and "&tn=<note>" when there is a note, URI-component encoded.
QString upiQuery(const QString& vpa, const QString& amount, const QString& note);
QString upiLink(const QString& vpa, const QString& amount, const QString& note);

// --- bodies kept in the message text ---

struct PayBody {
    QString amount = QStringLiteral("?");
    QString note;
    QString vpa;
    bool paid = false;
    // The amount is an amount (see payAmountText): only then is the request offered for paying.
    bool valid = false;
};
PayBody readPayBody(const QString& text);
// A received amount as rupees: plain digits with at most two decimals, from one paisa to
// kMaxPayAmount. Objects, "NaN", signs, exponents and endless digits are not amounts.
bool payAmountText(const QString& amount);

struct PollBody {
    QString question = QStringLiteral("Poll");
    QStringList options;
    QList<int> counts; // one per option
    int total = 0;
    std::optional<int> myVote;
};
// `me` is the account id (empty when unknown). Votes out of range or not numbers count nowhere.
PollBody readPollBody(const QString& text, const QString& me);
// "1 vote · tap to vote", else "<n> votes · tap to vote".
QString pollFooter(int total, const L10n& l10n = L10n());
// The create dialog offers at most this many option fields.
inline constexpr int kPollDialogMaxOptions = 6;

struct LatLon {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const LatLon&) const = default;
};
// "12.5,77.25" (spaces around either number accepted): a position only for finite numbers with the
// latitude within ±90 and the longitude within ±180.
std::optional<LatLon> parseLocation(const QString& text);
// The web map's search link: ".../maps/search/?api=1&query=<lat>,<lon>", shortest decimal forms.
QString mapLink(double latitude, double longitude);
// A number in its shortest decimal form; a whole number keeps ".0".
QString shortestDecimal(double value);

// --- voice notes ---

inline constexpr int kMaxRecordingSeconds = 300;
inline constexpr int kRecordingBitRate = 128'000;
inline constexpr int kRecordingSampleRate = 44'100;
inline constexpr int kRecordingChannels = 2;
// "0:05", "61:01": whole minutes, then seconds as two digits.
QString fmtDur(qint64 seconds);
// "Recording…  0:07".
QString recordingText(int seconds);
// Stopped before the ticker's first tick: dropped, never sent.
bool recordingTooShort(int elapsedSeconds);
// "voice_<ms>.m4a" in `folder`.
QString recordingPath(const QString& folder, qint64 nowMs);
// The progress bar's value: position over duration in whole milliseconds, within 0..1 (0 without one).
double voiceProgress(qint64 positionMs, qint64 durationMs);
// The seconds the label shows: the position while playing or once above zero, else the duration.
qint64 voiceShownSeconds(bool playing, qint64 positionMs, qint64 durationMs);
// A voice note is recorded for at most five minutes; a header that claims a day or more is made up.
inline constexpr qint64 kMaxPlausibleVoiceSeconds = 86'400;
// The duration written in an MPEG-4 file's movie header, in milliseconds; none when there is none or
// when it is not plausible.
std::optional<qint64> mp4DurationMs(const QByteArray& bytes);

// --- stickers ---

inline constexpr int kStickerColumns = 4;
struct StickerPack {
    QString label;
    QStringList assets; // asset paths, in the grid's order
};
QList<StickerPack> stickerPacks();

} // namespace conversation
