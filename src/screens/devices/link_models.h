// The rules of the linking screens, the devices list, the scanners, the safety number screen and the
// block sheet as plain values, without widgets: which line the new device shows, when its code turns
// stale, what a scanned code is, how the primary device's scanner ends, the slots line and each device
// row, and the block sheet's switches. The screens lay out and paint what these say.
#pragma once

#include "core/json.h"
#include "l10n/l10n.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace linking {

inline constexpr int kPollMs = 2000;
inline constexpr int kStaleTick = 45;
inline constexpr int kShortCodeLength = 6;

inline constexpr const char* kNewDeviceTitle = "Link to your other device";
inline constexpr const char* kScanTitle = "Link a new device";
inline constexpr const char* kScanFromPrimary = "Scan this from your other device";
inline constexpr const char* kScanFromPrimaryHow
    = "On your other device: Settings \u2192 Linked devices \u2192 Link a new device, then point it at "
      "this code.";
inline constexpr const char* kWaiting = "Waiting for your other device\u2026";
inline constexpr const char* kStaleText
    = "Still waiting \u2014 make sure both devices are online and that you scanned THIS code. Tap "
      "Regenerate for a fresh code.";
inline constexpr const char* kFailedText = "Linking failed \u2014 regenerate and rescan.";
inline constexpr const char* kRegenerate = "Regenerate code";
inline constexpr const char* kKeyNote = "The link key lives only in this QR \u2014 it never touches the "
                                        "network. The relay only ever sees ciphertext.";
inline constexpr const char* kMatchPrompt = "Your primary device will show this code before it sends "
                                            "anything. Link only if both match:";
inline constexpr const char* kSending = "Sending your identity securely\u2026";
inline constexpr const char* kScanHint = "Point at the QR on the device you\u2019re linking";
inline constexpr const char* kConfirmTitle = "Does your new device show this code?";
inline constexpr const char* kConfirmBody
    = "Your new device shows a code under its QR. Send your identity only if it is exactly this one "
      "\u2014 anyone whose code you scan gets your whole account.";
inline constexpr const char* kConfirmSend = "They match \u2014 send";
inline constexpr const char* kConfirmReject = "They don\u2019t match";
inline constexpr const char* kCancelledText = "Nothing was sent \u2014 linking was cancelled.";
inline constexpr const char* kMismatchText = "Nothing was sent \u2014 the codes didn\u2019t match.";
inline constexpr const char* kSentText = "Sent securely \u2014 your other device is linking now.";
// Without a camera the code travels as text: copied on the new device, pasted on this one.
inline constexpr const char* kCopyCode = "Copy code";
inline constexpr const char* kCodeCopied
    = "Code copied \u2014 paste it on the device that holds your account.";
inline constexpr const char* kLinkPasteHint = "No camera? Paste the code copied on your new device.";

// The link scanner's camera error view: what it says for a scanner error code name.
struct ScanErrorText {
    QString title;
    QString body;
};
ScanErrorText linkScanError(const QString& code, const L10n& l10n = L10n());

// ---- The new device

// The line under the code: an error text wins, then the stale text, then the waiting spinner.
struct WaitingLine {
    enum class Kind { waiting, stale, error } kind = Kind::waiting;
    QString text;
    bool regenerate = false; // "Regenerate code" shows
};
WaitingLine waitingLine(const std::optional<QString>& error, bool stale);

// "Code <code>  ·  checked <polls>×", or the empty text while there is no code.
QString codeLine(const std::optional<QString>& code, int polls);

// The poll ticks of one link session. A tick that finds a poll running is dropped and not counted;
// the 45th counted tick turns the code stale (polling goes on).
class PollTicks {
public:
    // Whether the tick starts a poll.
    bool tick();
    void pollDone() { _busy = false; }
    void reset()
    {
        _ticks = 0;
        _stale = false;
        _busy = false;
    }
    void markFailed() { _stale = true; }
    int ticks() const { return _ticks; }
    bool stale() const { return _stale; }
    bool busy() const { return _busy; }

private:
    int _ticks = 0;
    bool _stale = false;
    bool _busy = false;
};

// ---- What a scanned code is

// The link session's short code both devices show: the first six characters of its request id.
QString shortCode(const QString& rid);

struct LinkCode {
    enum class Kind { link, otherRelay, notLink } kind = Kind::notLink;
    QString code; // the short code of a link code
};
// Reads a code that mentions the device link: a valid code of this relay, of another relay, or
// not a device-link code at all.
LinkCode readLinkCode(const QString& raw, const QString& ownRelayUrl);

// The first of a capture's codes that mentions the device link; none when no code does.
std::optional<QString> pickLinkCode(const QStringList& codes);

// How the primary device's scanner ended, as the value its route is popped with: true when the
// link was sent, a text when it failed or was refused, nothing when the user left it.
struct LinkOutcome {
    enum class Kind { sent, failed, cancelled } kind = Kind::cancelled;
    QString text; // the snack bar's text
};
QVariant sentResult();
LinkOutcome linkOutcome(const QVariant& result);

// ---- The devices list

QString slotsLine(int used, int cap, const L10n& l10n = L10n());
QString slotsFullText(int cap, const L10n& l10n = L10n());
// The link row opens the scanner only while a slot is free.
bool canLinkAnother(int used, int cap);

struct DeviceRow {
    QString id;
    QString label;
    bool primary = false;
    bool thisDevice = false;
    bool revocable = false;
    QString subtitle; // "Primary · id …" or "Linked · id …"
};
DeviceRow deviceRow(const Json& record, const std::optional<QString>& myDeviceId, const L10n& l10n = L10n());
QString revokeBody(const QString& label, const L10n& l10n = L10n());

} // namespace linking

namespace scanning {

inline constexpr const char* kTitle = "Scan their code";
inline constexpr const char* kHint = "Point at the other device\u2019s Quorvel QR";
inline constexpr const char* kPasteHint
    = "No camera? Paste their invite link, Account ID or a copied QR image.";
inline constexpr const char* kPasteNothing = "Nothing on the clipboard reads as a Quorvel code.";

// The camera error view's texts for a scanner error code name.
struct CameraError {
    QString title;
    QString body;
    QString reason;
};
CameraError contactCameraError(const QString& code, const QString& message, const L10n& l10n = L10n());

// The index of the first code that parses as an invite; none when none does.
std::optional<int> firstInvite(const QStringList& codes);

} // namespace scanning

namespace safetyview {

inline constexpr const char* kTitle = "Verify safety number";
inline constexpr const char* kVerifiedText = "You marked this conversation verified.";
inline constexpr const char* kCompareText
    = "Compare this number with your contact on a channel you both trust \u2014 in person, or a call you "
      "recognise. If it matches on both devices, no one is in the middle.";
inline constexpr const char* kNoNumberText
    = "Send a message first to establish the secure session \u2014 the safety number will appear once "
      "your keys have been exchanged.";
inline constexpr const char* kMark = "Mark as verified";
inline constexpr const char* kClear = "Clear verification";

// The number as shown: groups of five, two spaces apart, four groups a line.
QString grouped(const QString& number);

} // namespace safetyview

namespace blocksheet {

inline constexpr const char* kTitle = "Block \u2014 they will never know";
inline constexpr const char* kNote
    = "Blocked calls ring them as \"busy\"; blocked messages simply never appear here.";

struct Row {
    enum class Kind { everything, messages, audio, video } kind;
    QString title;
    int bit = 0; // 0 for "Block everything"
    bool on = false;
    bool enabled = true;
};
// The four rows for a peer's block state. Under a full block the partial rows show off and cannot be
// changed: only "Block everything" lifts it.
QList<Row> rows(bool fullBlock, int mask);

// Blocks are decided on each device: the sheet says so.
inline constexpr const char* kPerDeviceNote
    = "Blocks apply on this device only \u2014 your other devices keep their own.";

// How a block shows on the chat row and in the header: "Blocked" for a full block, else what is
// blocked ("Messages blocked", "Audio and video calls blocked", ...); none without a block.
std::optional<QString> summary(bool fullBlock, int mask);

} // namespace blocksheet
