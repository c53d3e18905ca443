// Public state of the one-to-one call engine, read by the call screens and the call log.
#pragma once

#include <QString>

#include <optional>

// Index order is fixed.
enum class CallPhase { idle, outgoing, incoming, connecting, active, ended };

// Index order is fixed; the call log stores the name. `unreachable`: the callee takes calls only from
// accounts it has written to or added.
enum class CallEndReason { hangup, declined, busy, noAnswer, failed, unreachable };

QString callPhaseName(CallPhase phase);
// "hangup", "declined", "busy", "noAnswer", "failed", "unreachable"
QString callEndReasonName(CallEndReason reason);

// The current one-to-one call.
struct CallSession {
    QString peer; // the peer's account id
    QString callId; // 16 hexadecimal digits when placed here; an incoming call keeps the offer's id
    bool incoming = false;
    bool show = true; // the caller shows its identity
    bool video = false;
    bool videoOn = false;
    bool frontCamera = true;
    bool muted = false;
    bool speakerOn = false; // a flag only: no audio is routed
    std::optional<qint64> connectedAt; // wall time in ms since the epoch
    // Another device of this account answered or declined the call while it rang here: not missed.
    bool handledElsewhere = false;
    // The capture error that ended the call on this device ("no microphone"), none otherwise.
    std::optional<QString> failure;
};
