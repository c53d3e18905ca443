#include "data/stored_time.h"

#include <mutex>
#include <optional>

#include <time.h>

namespace storedtime {

namespace {

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerDay = 86'400'000;
constexpr qint64 kEpochJulianDay = 2'440'588; // 1970-01-01

qint64 floorDiv(qint64 value, qint64 by)
{
    const qint64 quotient = value / by;
    return (value % by != 0 && (value < 0) != (by < 0)) ? quotient - 1 : quotient;
}

struct ZoneOffset {
    qint64 ms;
    bool daylight;
};

// The local zone's offset from UTC at an instant, from the library's loaded zone; none when the
// instant is out of its range.
std::optional<ZoneOffset> offsetAt(qint64 ms)
{
    static std::once_flag loaded;
    std::call_once(loaded, [] { tzset(); });
    const time_t seconds = time_t(floorDiv(ms, kMsPerSecond));
    struct tm local { };
    if (localtime_r(&seconds, &local) == nullptr)
        return std::nullopt;
    return ZoneOffset{qint64(local.tm_gmtoff) * kMsPerSecond, local.tm_isdst > 0};
}

} // namespace

QDateTime fromMillis(qint64 ms)
{
    const auto offset = offsetAt(ms);
    if (!offset)
        return QDateTime::fromMSecsSinceEpoch(ms);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, int(offset->ms / kMsPerSecond));
}

qint64 toMillis(const QDateTime& time)
{
    if (time.timeSpec() != Qt::LocalTime || !time.isValid())
        return time.toMSecsSinceEpoch();
    // The wall-clock time is stored as such; only its offset needs the zone.
    const qint64 local
        = (time.date().toJulianDay() - kEpochJulianDay) * kMsPerDay + time.time().msecsSinceStartOfDay();
    // The offset in force at the instant this local time names. Away from a change of offset (none
    // within a day either side) it is the offset at the local time read as an instant. Near a change
    // a local time may be skipped or repeated, and Qt's own rules decide.
    const auto offset = offsetAt(local);
    if (!offset)
        return time.toMSecsSinceEpoch();
    const qint64 utc = local - offset->ms;
    for (const qint64 probe : {utc, utc - kMsPerDay, utc + kMsPerDay}) {
        const auto there = offsetAt(probe);
        if (!there || there->ms != offset->ms || there->daylight != offset->daylight)
            return time.toMSecsSinceEpoch();
    }
    if (offset->daylight != time.isDaylightTime())
        return time.toMSecsSinceEpoch();
    return utc;
}

} // namespace storedtime
