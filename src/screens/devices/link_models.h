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
// `error` is the state's text, shown in the reader's language.
WaitingLine waitingLine(const std::optional<QString>& error, bool stale, const L10n& l10n = L10n());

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
// link was sent, a text when it failed or was refused (the state's text, or mismatchResult()),
// nothing when the user left it.
struct LinkOutcome {
    enum class Kind { sent, failed, cancelled } kind = Kind::cancelled;
    QString text; // the snack bar's text
};
QVariant sentResult();
QVariant mismatchResult();
LinkOutcome linkOutcome(const QVariant& result, const L10n& l10n = L10n());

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

// The number as shown: groups of five, two spaces apart, four groups a line.
QString grouped(const QString& number);

} // namespace safetyview

namespace blocksheet {

struct Row {
    enum class Kind { everything, messages, audio, video } kind;
    QString title;
    int bit = 0; // 0 for "Block everything"
    bool on = false;
    bool enabled = true;
    const char* titleKey = nullptr;
};
// The four rows for a peer's block state. Under a full block the partial rows show off and cannot be
// changed: only "Block everything" lifts it.
QList<Row> rows(bool fullBlock, int mask, const L10n& l10n = L10n());

// How a block shows on the chat row and in the header: "Blocked" for a full block, else what is
// blocked ("Messages blocked", "Audio and video calls blocked", ...); none without a block.
std::optional<QString> summary(bool fullBlock, int mask, const L10n& l10n = L10n());

} // namespace blocksheet
