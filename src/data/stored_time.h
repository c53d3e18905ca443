// Times of stored rows: epoch milliseconds in the file, local date-times in the records.
//
// Qt looks the local zone up again for every conversion of a local date-time, which here costs a
// file-system check per call and made the time the largest cost of reading and writing message
// rows. These conversions ask the C library's already loaded zone instead and give the same
// instants.
#pragma once

#include <QDateTime>

namespace storedtime {

// The local date-time of an instant: the local wall-clock time with the zone's offset at that
// instant (date() and time() read as local; the instant is exact).
QDateTime fromMillis(qint64 ms);

// The instant of a date-time, as QDateTime::toMSecsSinceEpoch gives it.
qint64 toMillis(const QDateTime& time);

} // namespace storedtime
