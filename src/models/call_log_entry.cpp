#include "models/call_log_entry.h"

using namespace dbrow;

CallLogEntry CallLogEntry::fromRow(const DbRow& row)
{
    CallLogEntry entry;
    if (!isNone(row, "id"))
        entry.id = integerOr(row, "id", 0);
    entry.peer = requiredText(row, "peer");
    entry.video = isOne(row, "video");
    entry.incoming = isOne(row, "incoming");
    entry.reason = optionalText(row, "reason").value_or(QStringLiteral("hangup"));
    entry.connected = isOne(row, "connected");
    entry.ts = integerOr(row, "ts", 0);
    entry.duration = integerOr(row, "duration", 0);
    entry.failure = optionalText(row, "failure");
    return entry;
}
