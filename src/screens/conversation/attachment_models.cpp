/*
 * Turns what the user picks or types, and what arrives in a message's text, into checked values,
 * and builds the strings a request or map link needs. The functions keep no state between calls
 * and touch no widget, so each can be called alone and in any order. Received bodies go through
 * one tolerant JSON reader: damaged text leaves the body's defaults in place instead of raising an
 * error. Numbers are bounded before they are narrowed, multiplied or written out. Recorded audio
 * is measured by walking its nested boxes, with lengths checked before fields are read.
 */
#include "screens/conversation/attachment_models.h"

#include "core/json.h"

#include <QRegularExpression>
#include <QUrl>

#include <charconv>
#include <cmath>

namespace conversation {

// Each row carries its routine because its index is not stable: pay is at index 5 in a direct
// conversation and at index 6 in a group, where the poll row comes before it.
QList<AttachRow> attachRows(bool group, const L10n& l10n)
{
    QList<AttachRow> rows{
        {l10n.t("attach_photo"), l10n.t("attach_photo_sub"), AttachRoutine::photo},
        {l10n.t("attach_gif"), l10n.t("attach_gif_sub"), AttachRoutine::gif},
        {l10n.t("attach_sticker"), l10n.t("attach_sticker_sub"), AttachRoutine::sticker},
        {l10n.t("attach_file"), l10n.t("attach_file_sub"), AttachRoutine::file},
        {l10n.t("attach_location"), l10n.t("attach_location_sub"), AttachRoutine::location},
    };
    if (group)
        rows.append({l10n.t("attach_poll"), l10n.t("attach_poll_sub"), AttachRoutine::poll});
    rows.append({l10n.t("attach_pay"), l10n.t("attach_pay_sub"), AttachRoutine::pay});
    return rows;
}

// A file of exactly kPickerLimitBytes still passes; one byte more is refused.
bool overPickerLimit(qint64 bytes)
{
    return bytes > kPickerLimitBytes;
}

QString pickerLimitText(qint64 bytes, const L10n& l10n)
{
    // One decimal in the reader's digits.
    QLocale locale(l10n.languageCode());
    // Without this option a large size could gain separators: 1,234,500,000 bytes is to read as
    // 1234.5 with the locale's own decimal mark.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Rounding to one decimal means that a file one byte over the limit, 19,995,905 bytes, is
    // shown as 20.0.
    return l10n.t("picker_limit").arg(locale.toString(double(bytes) / 1'000'000.0, 'f', 1));
}

// Expects the extension without its dot, as extensionOf returns it: "report.PDF" gives "PDF",
// which is lowered and matches pdf, while ".pdf" would fall through to the general binary type at
// the end.
QString contentTypeForExt(const QString& extension)
{
    const QString ext = extension.toLower();
    if (ext == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return QStringLiteral("application/msword");
    if (ext == QLatin1String("xls") || ext == QLatin1String("xlsx"))
        return QStringLiteral("application/vnd.ms-excel");
    if (ext == QLatin1String("ppt") || ext == QLatin1String("pptx"))
        return QStringLiteral("application/vnd.ms-powerpoint");
    if (ext == QLatin1String("txt"))
        return QStringLiteral("text/plain");
    if (ext == QLatin1String("csv"))
        return QStringLiteral("text/csv");
    if (ext == QLatin1String("json"))
        return QStringLiteral("application/json");
    if (ext == QLatin1String("zip"))
        return QStringLiteral("application/zip");
    if (ext == QLatin1String("mp3"))
        return QStringLiteral("audio/mpeg");
    if (ext == QLatin1String("mp4"))
        return QStringLiteral("video/mp4");
    if (ext == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    return QStringLiteral("application/octet-stream");
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Adding 1 skips the dot. A name ending in a dot gives an empty string, and "archive.tar.gz"
    // gives "gz".
    return dot < 0 ? name : name.mid(dot + 1);
}

QString lastPathPart(const QString& path)
{
    // Only the forward slash separates. A path without one comes back whole, and a path that ends
    // in one gives an empty name.
    return path.section(QLatin1Char('/'), -1);
}

// Either sign is enough: a video type decides at once, and otherwise the name's ending does, even
// when the type says something else. The type is compared as it stands, the name in lower case.
bool isVideoFile(const QString& name, const QString& mimeType)
{
    if (mimeType.startsWith(QLatin1String("video/")))
        return true;
    const QString lower = name.toLower();
    for (const char* ext : {".mp4", ".mov", ".m4v", ".3gp", ".mkv", ".webm", ".avi"}) {
        if (lower.endsWith(QLatin1String(ext)))
            return true;
    }
    return false;
}

bool isGifFile(const QString& name, const QString& mimeType, const std::optional<QByteArray>& bytes)
{
    if (mimeType == QLatin1String("image/gif") || name.toLower().endsWith(QLatin1String(".gif")))
        return true;
    // Falls back to the content's first bytes when neither type nor name tells. The data must be
    // longer than the three-letter mark itself, and absent bytes count as no match.
    return bytes && bytes->size() >= 4 && bytes->startsWith("GIF");
}

// Checks the number before the payee, and gives the same empty result for either failure, so the
// caller cannot tell which text was wrong.
std::optional<double> payAmount(const QString& amountText, const QString& vpa)
{
    bool ok = false;
    const double amount = amountText.trimmed().toDouble(&ok);
    // toDouble reads "inf" and gives infinity for "1e400": neither can be written as rupees and paise.
    if (!ok || !std::isfinite(amount) || amount > kMaxPayAmount)
        return std::nullopt;
    // Written with two decimals: an amount below half a paisa would travel as 0.00.
    if (std::round(amount * 100) < 1)
        return std::nullopt;
    if (!vpa.trimmed().contains(QLatin1Char('@')))
        return std::nullopt;
    return amount;
}

namespace {

// Escapes a value so that it cannot end its own parameter: "&" in a note becomes %26, and the "@"
// of a payee address becomes %40.
QString component(const QString& text)
{
    // The characters a URI component keeps as they are: letters, digits and -_.!~*'()
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

// Text that is not JSON, or is JSON of another kind such as a list, becomes an empty object. The
// readers below can then ask for keys without checking the kind first.
Json bodyOf(const QString& text)
{
    const std::optional<Json> body = json::tryParse(text.toUtf8());
    return body && body->is_object() ? *body : Json::object();
}

QString textOf(const Json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null())
        return QStringLiteral("null");
    return QString::fromStdString(value.dump());
}

} // namespace

QString upiQuery(const QString& vpa, const QString& amount, const QString& note)
{
    QString query = QStringLiteral("pa=") + component(vpa) + QStringLiteral("&am=") + component(amount)
        + QStringLiteral("&cu=INR");
    if (!note.isEmpty())
        query += QStringLiteral("&tn=") + component(note);
    return query;
}

QString upiLink(const QString& vpa, const QString& amount, const QString& note)
{
    return QStringLiteral("upi://pay?") + upiQuery(vpa, amount, note);
}

namespace {
// What the card shows of an amount that is not one: enough to see what came, never 100 KB of it.
constexpr qsizetype kShownInvalidAmount = 16;
} // namespace

// A key that is missing leaves the default from PayBody, so a body without "am" shows "?" and is
// not valid.
PayBody readPayBody(const QString& text)
{
    const Json body = bodyOf(text);
    PayBody pay;
    if (body.contains("am"))
        pay.amount = textOf(body["am"]);
    if (body.contains("note"))
        pay.note = textOf(body["note"]);
    if (body.contains("vpa"))
        pay.vpa = textOf(body["vpa"]);
    // Only the JSON value true counts as paid; the number 1 or the string "true" does not.
    pay.paid = body.contains("paid") && body["paid"] == Json(true);
    // The kind is checked as well as the text. The number 250 and the string "250" both pass,
    // while 1e30 is written with an exponent and fails payAmountText.
    pay.valid = body.contains("am") && (body["am"].is_string() || body["am"].is_number())
        && payAmountText(pay.amount);
    // Cutting happens after the check, so validity is judged on the full text and a shortened
    // amount is never a valid one.
    if (!pay.valid && pay.amount.size() > kShownInvalidAmount)
        pay.amount = pay.amount.left(kShownInvalidAmount) + QStringLiteral("\u2026");
    return pay;
}

bool payAmountText(const QString& amount)
{
    // Eight whole digits hold kMaxPayAmount; the length check keeps the parse below cheap.
    static const QRegularExpression form(QStringLiteral("^[0-9]{1,8}(\\.[0-9]{1,2})?$"));
    // Eleven is eight digits, the point and two decimals. The form alone admits "99999999" and
    // "0.00", which the range check below then refuses.
    if (amount.size() > 11 || !form.match(amount).hasMatch())
        return false;
    const double value = amount.toDouble();
    return value >= 0.01 && value <= kMaxPayAmount;
}

PollBody readPollBody(const QString& text, const QString& me)
{
    const Json body = bodyOf(text);
    PollBody poll;
    if (body.contains("q"))
        poll.question = textOf(body["q"]);
    if (body.contains("o") && body["o"].is_array()) {
        for (const Json& option : body["o"])
            poll.options << textOf(option);
    }
    // Must follow the reading of the options, since the votes below index this list; an early
    // return still gives one zero for each option.
    poll.counts = QList<int>(poll.options.size(), 0);
    if (!body.contains("v") || !body["v"].is_object())
        return poll;
    const Json& votes = body["v"];
    const std::string mine = me.toStdString();
    if (!me.isEmpty() && votes.contains(mine) && votes[mine].is_number()) {
        // Clamped before the conversion because a double outside int's range has no defined int
        // value. The result is not compared with the options: a vote of 9 on a three-option poll
        // stays 9 here although the tally skips it.
        const double value = votes[mine].get<double>();
        if (std::isfinite(value))
            poll.myVote = int(std::trunc(std::clamp(value, -1.0, 1e6)));
    }
    for (const auto& [voter, value] : votes.items()) {
        if (!value.is_number())
            continue;
        // Fractions are cut as for myVote, so 1.7 counts for option 1. With three options, 2 is
        // the last index accepted and 3 is skipped, which keeps the counts access in range and
        // total equal to their sum.
        const double index = std::trunc(value.get<double>());
        if (!std::isfinite(index) || index < 0 || index >= double(poll.options.size()))
            continue;
        ++poll.counts[int(index)];
        ++poll.total;
    }
    return poll;
}

QString pollFooter(int total, const L10n& l10n)
{
    return l10n.count("poll_votes", total);
}

// Reads the first two parts and ignores further ones, so "12.5, 77.25, 3" gives latitude 12.5 and
// longitude 77.25.
std::optional<LatLon> parseLocation(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() < 2)
        return std::nullopt;
    bool latOk = false;
    bool lonOk = false;
    const double lat = parts[0].trimmed().toDouble(&latOk);
    const double lon = parts[1].trimmed().toDouble(&lonOk);
    // A damaged or hostile text may hold "nan", "inf" or numbers no place on earth has.
    if (!latOk || !lonOk || !std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90
        || std::abs(lon) > 180)
        return std::nullopt;
    return LatLon{lat, lon};
}

QString shortestDecimal(double value)
{
    char buffer[64];
    // to_chars writes no terminating zero, so the text's length comes from the returned end. The
    // fixed form keeps exponents out of the map link: 12 is written "12" and gains ".0" below,
    // while 77.25 stays as it is.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    QString text
        = error == std::errc() ? QString::fromLatin1(buffer, int(end - buffer)) : QString::number(value);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString mapLink(double latitude, double longitude)
{
    return QStringLiteral("https://www.google.com/maps/search/?api=1&query=") + shortestDecimal(latitude)
        + QLatin1Char(',') + shortestDecimal(longitude);
}

QString fmtDur(qint64 seconds)
{
    // A negative time shows as 0:00; without this the remainder would be negative too.
    seconds = std::max<qint64>(0, seconds);
    return QString::number(seconds / 60) + QLatin1Char(':')
        + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString recordingText(int seconds)
{
    return QStringLiteral("Recording\u2026  ") + fmtDur(seconds);
}

bool recordingTooShort(int elapsedSeconds)
{
    return elapsedSeconds < 1;
}

QString recordingPath(const QString& folder, qint64 nowMs)
{
    return folder + QStringLiteral("/voice_") + QString::number(nowMs) + QStringLiteral(".m4a");
}

double voiceProgress(qint64 positionMs, qint64 durationMs)
{
    // Also covers a duration not known yet, and avoids dividing by zero. Past this point a
    // position beyond the end is held at 1: 1500 of 6000 gives 0.25, 7000 of 6000 gives 1.
    if (durationMs <= 0)
        return 0;
    return std::clamp(double(positionMs) / double(durationMs), 0.0, 1.0);
}

qint64 voiceShownSeconds(bool playing, qint64 positionMs, qint64 durationMs)
{
    // Whole seconds, rounded down: a note paused at 3200 ms shows 3, and one not yet started shows
    // its full length.
    return (playing || positionMs > 0 ? positionMs : durationMs) / 1000;
}

namespace {

// Does no bounds check: the caller must make sure that `width` bytes, at most 8, exist from `at`.
// The cast to quint8 stops a byte of 0x80 or above from being sign-extended over the bytes already
// gathered.
quint64 bigEndian(const QByteArray& bytes, qsizetype at, int width)
{
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

// The payload of the first box of `type` among the boxes in [from, to), as its start and end.
std::optional<std::pair<qsizetype, qsizetype>> findBox(
    const QByteArray& bytes, qsizetype from, qsizetype to, const char* type)
{
    qsizetype at = from;
    // Eight bytes are the smallest header, a 4-byte size and a 4-byte type. Only boxes directly in
    // the range are looked at; to go deeper, the caller searches again within a returned payload.
    while (at + 8 <= to) {
        quint64 size = bigEndian(bytes, at, 4);
        qsizetype header = 8;
        // Size 1 means that the real size follows the type as 8 bytes, which makes the header 16
        // bytes long. Size 0 means that the box runs to the end of the range.
        if (size == 1) {
            if (at + 16 > to)
                return std::nullopt;
            size = bigEndian(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = quint64(to - at);
        }
        // The lower bound guarantees that the loop moves forward; the upper one keeps the next
        // position within the range and makes the cast to qsizetype lossless.
        if (size < quint64(header) || size > quint64(to - at))
            return std::nullopt;
        if (bytes.mid(at + 4, 4) == QByteArray(type))
            return std::pair{at + header, at + qsizetype(size)};
        at += qsizetype(size);
    }
    return std::nullopt;
}

} // namespace

// Finds the movie box, then its header box inside it, and reads two fields there: time units per
// second and the length in those units.
std::optional<qint64> mp4DurationMs(const QByteArray& bytes)
{
    const auto moov = findBox(bytes, 0, bytes.size(), "moov");
    if (!moov)
        return std::nullopt;
    const auto mvhd = findBox(bytes, moov->first, moov->second, "mvhd");
    if (!mvhd)
        return std::nullopt;
    const qsizetype at = mvhd->first;
    const qsizetype length = mvhd->second - at;
    if (length < 1)
        return std::nullopt;
    const int version = quint8(bytes[at]);
    quint64 timescale = 0;
    quint64 duration = 0;
    // Version 1 stores its two dates and the duration in 8 bytes each, so the fields sit at 20 and
    // 24 and need 32 bytes; the other layout has them at 12 and 16 and needs 20.
    if (version == 1) {
        if (length < 4 + 16 + 4 + 8)
            return std::nullopt;
        timescale = bigEndian(bytes, at + 20, 4);
        duration = bigEndian(bytes, at + 24, 8);
    } else {
        if (length < 4 + 8 + 4 + 4)
            return std::nullopt;
        timescale = bigEndian(bytes, at + 12, 4);
        duration = bigEndian(bytes, at + 16, 4);
    }
    // A duration of all ones means that it is unknown, and a zero timescale would divide by zero
    // below.
    if (timescale == 0 || duration == 0xFFFFFFFFu || duration == ~quint64(0))
        return std::nullopt;
    // A crafted header can name any 64-bit duration: bounded in whole seconds first, the product
    // below stays far inside 64 bits (timescale < 2^32, duration < 2^49).
    if (duration / timescale >= quint64(kMaxPlausibleVoiceSeconds))
        return std::nullopt;
    // Multiplying first keeps the part below a second: 66,150 units at 44,100 per second give 1500
    // ms, not 1000.
    return qint64(duration * 1000 / timescale);
}

// The names serve as file names, and their order is the order of the grid.
QList<StickerPack> stickerPacks()
{
    StickerPack pack{QStringLiteral("Quorvel"), {}};
    for (const char* name : {"happy", "laugh", "love", "wink", "shock", "sad", "angry", "cool", "thumbs_up",
             "heart", "fire", "party"})
        pack.assets << QStringLiteral("assets/stickers/quorvel_v1/") + QLatin1String(name)
                + QStringLiteral(".webp");
    return {pack};
}

} // namespace conversation
