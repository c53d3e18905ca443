#include "core/codec.h"

#include <array>

namespace codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

QString encode(QByteArrayView bytes, const char* alphabet, bool pad)
{
    // Written straight into the string's buffer: every sealed envelope passes here, twice.
    const qsizetype whole = bytes.size() / 3;
    const qsizetype rest = bytes.size() - whole * 3;
    QString out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto put = [&o, alphabet](quint32 v, int count) {
        for (int k = 0; k < count; ++k)
            *o++ = char16_t(static_cast<unsigned char>(alphabet[(v >> (18 - 6 * k)) & 63]));
    };
    for (qsizetype i = 0; i < whole; ++i, p += 3)
        put((quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2], 4);
    if (rest == 1) {
        put(quint32(p[0]) << 16, 2);
        if (pad) {
            *o++ = u'=';
            *o++ = u'=';
        }
    } else if (rest == 2) {
        put((quint32(p[0]) << 16) | (quint32(p[1]) << 8), 3);
        if (pad)
            *o++ = u'=';
    }
    return out;
}

std::array<qint8, 128> table(const char* alphabet)
{
    std::array<qint8, 128> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = qint8(i);
    return t;
}

// Returns nullopt with a reason in *error for anything that is not exactly canonical.
std::optional<QByteArray> decode(QStringView text, const char* alphabet, bool padded, const char** error)
{
    static const auto standardTable = table(kStandard);
    static const auto urlTable = table(kUrl);
    const auto& t = alphabet == kStandard ? standardTable : urlTable;

    qsizetype len = text.size();
    int padding = 0;
    if (padded) {
        if (len % 4 != 0) {
            *error = "base64 length is not a multiple of 4";
            return std::nullopt;
        }
        while (padding < 2 && len > 0 && text[len - 1] == QLatin1Char('=')) {
            --len;
            ++padding;
        }
    } else if (len % 4 == 1) {
        *error = "base64url length is impossible";
        return std::nullopt;
    }

    QByteArray out;
    out.reserve(len * 3 / 4);
    quint32 acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < len; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 128 || t[c] < 0) {
            *error = padded ? "invalid base64 character" : "invalid base64url character";
            return std::nullopt;
        }
        acc = (acc << 6) | quint32(t[c]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, otherwise two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        *error = "non-canonical base64 ending";
        return std::nullopt;
    }
    Q_UNUSED(padding);
    return out;
}

int hexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QString base64(QByteArrayView bytes)
{
    return encode(bytes, kStandard, true);
}
QString base64Url(QByteArrayView bytes)
{
    return encode(bytes, kUrl, false);
}

std::optional<QByteArray> tryFromBase64(QStringView text)
{
    const char* error = nullptr;
    return decode(text, kStandard, true, &error);
}

QByteArray fromBase64(QStringView text)
{
    const char* error = nullptr;
    auto out = decode(text, kStandard, true, &error);
    if (!out)
        throw CodecError(error);
    return *out;
}

std::optional<QByteArray> tryFromBase64Url(QStringView text)
{
    const char* error = nullptr;
    return decode(text, kUrl, false, &error);
}

QByteArray fromBase64Url(QStringView text)
{
    const char* error = nullptr;
    auto out = decode(text, kUrl, false, &error);
    if (!out)
        throw CodecError(error);
    return *out;
}

QString hex(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 2);
    for (char b : bytes) {
        const auto v = static_cast<unsigned char>(b);
        out += QLatin1Char(digits[v >> 4]);
        out += QLatin1Char(digits[v & 15]);
    }
    return out;
}

std::optional<QByteArray> tryFromHex(QStringView text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    QByteArray out;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i].unicode());
        const int lo = hexValue(text[i + 1].unicode());
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.append(char((hi << 4) | lo));
    }
    return out;
}

QByteArray fromHex(QStringView text)
{
    if (text.size() % 2 != 0)
        throw CodecError("hex length is odd");
    auto out = tryFromHex(text);
    if (!out)
        throw CodecError("invalid hex character");
    return *out;
}

} // namespace codec
