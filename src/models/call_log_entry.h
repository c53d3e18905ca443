// One line of the call history.
#pragma once

#include "models/db_row.h"

#include <QString>

#include <optional>

struct CallLogEntry {
    std::optional<qint64> id; // row id; none until the row exists
    QString peer;
    bool video = false;
    bool incoming = false;
    QString reason = QStringLiteral("hangup");
    bool connected = false;
    qint64 ts = 0;
    qint64 duration = 0; // whole seconds from connection to end
    std::optional<QString> failure; // why the call failed on this device ("no microphone")

    // Throws std::invalid_argument when "peer" is not text.
    static CallLogEntry fromRow(const DbRow& row);
};
