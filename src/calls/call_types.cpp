/*
 * Gives call phases and end reasons their text names through plain switches, with a fixed name for
 * values outside the enums.
 */
#include "calls/call_types.h"

QString callPhaseName(CallPhase phase)
{
    switch (phase) {
    case CallPhase::idle:
        return QStringLiteral("idle");
    case CallPhase::outgoing:
        return QStringLiteral("outgoing");
    case CallPhase::incoming:
        return QStringLiteral("incoming");
    case CallPhase::connecting:
        return QStringLiteral("connecting");
    case CallPhase::active:
        return QStringLiteral("active");
    case CallPhase::ended:
        return QStringLiteral("ended");
    }
    // Reached only by a value that is no enumerator, such as one cast from a bad number. Without a
    // default case, compilers can warn when a new phase lacks its name.
    return QStringLiteral("idle");
}

QString callEndReasonName(CallEndReason reason)
{
    // The call log stores these strings, so a changed spelling would no longer match entries
    // already written.
    switch (reason) {
    case CallEndReason::hangup:
        return QStringLiteral("hangup");
    case CallEndReason::declined:
        return QStringLiteral("declined");
    case CallEndReason::busy:
        return QStringLiteral("busy");
    case CallEndReason::noAnswer:
        return QStringLiteral("noAnswer");
    case CallEndReason::failed:
        return QStringLiteral("failed");
    case CallEndReason::unreachable:
        return QStringLiteral("unreachable");
    }
    return QStringLiteral("hangup");
}
