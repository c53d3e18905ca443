#include "core/codec.h"

#include <array>
#include <string_view>
#include <type_traits>

namespace codec {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

QString encode(QByteArrayView bytes, const char* alphabet, bool pad)
{
    const qsizetype whole = bytes.size() / 3;
    const qsizetype rest = bytes.size() - whole * 3;
    const qsizetype size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
    QString out(size, Qt::Uninitialized);
    QChar* next = out.data();
    const auto put = [&](quint32 sixBits) { *next++ = QLatin1Char(alphabet[sixBits & 63]); };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    qsizetype i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const quint32 v = (quint32(p[i]) << 16) | (quint32(p[i + 1]) << 8) | p[i + 2];
        put(v >> 18);
        put(v >> 12);
        put(v >> 6);
        put(v);
    }
    if (rest == 1) {
        const quint32 v = quint32(p[i]) << 16;
        put(v >> 18);
        put(v >> 12);
        if (pad) {
            *next++ = QLatin1Char('=');
            *next++ = QLatin1Char('=');
        }
    } else if (rest == 2) {
        const quint32 v = (quint32(p[i]) << 16) | (quint32(p[i + 1]) << 8);
        put(v >> 18);
        put(v >> 12);
        put(v >> 6);
        if (pad)
            *next++ = QLatin1Char('=');
    }
    return out;
}

// Every byte's six bits; -1 for every byte outside the alphabet (all from 128 up among them).
std::array<qint8, 256> table(const char* alphabet)
{
    std::array<qint8, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = qint8(i);
    return t;
}

// Returns nullopt with a reason in *error for anything that is not exactly canonical.
// Over UTF-16 text or over the bytes of UTF-8 text: outside ASCII nothing is in the alphabet.
template <typename Text>
std::optional<QByteArray> decode(const Text& text, const char* alphabet, bool padded, const char** error)
{
    static const auto standardTable = table(kStandard);
    static const auto urlTable = table(kUrl);
    const auto& t = alphabet == kStandard ? standardTable : urlTable;

    qsizetype len = qsizetype(text.size());
    int padding = 0;
    if (padded) {
        if (len % 4 != 0) {
            *error = "base64 length is not a multiple of 4";
            return std::nullopt;
        }
        while (padding < 2 && len > 0 && text[len - 1] == '=') {
            --len;
            ++padding;
        }
    } else if (len % 4 == 1) {
        *error = "base64url length is impossible";
        return std::nullopt;
    }

    // Every character carries six bits: the bytes are known before the first is written.
    QByteArray out(len * 3 / 4, Qt::Uninitialized);
    char* next = out.data();
    const auto sixBits = [&](qsizetype i) -> qint32 {
        const auto c = static_cast<std::make_unsigned_t<std::remove_cvref_t<decltype(text[i])>>>(text[i]);
        if constexpr (sizeof(c) > 1) {
            if (c > 255)
                return -1;
        }
        return t[c];
    };
    // Whole groups of four characters make three bytes; any character outside the alphabet makes
    // the group's value negative.
    qsizetype i = 0;
    for (const qsizetype whole = len - len % 4; i < whole; i += 4) {
        const qint32 a = sixBits(i);
        const qint32 b = sixBits(i + 1);
        const qint32 c = sixBits(i + 2);
        const qint32 d = sixBits(i + 3);
        if ((a | b | c | d) < 0) {
            *error = padded ? "invalid base64 character" : "invalid base64url character";
            return std::nullopt;
        }
        const quint32 v = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6) | quint32(d);
        next[0] = char(v >> 16);
        next[1] = char(v >> 8);
        next[2] = char(v);
        next += 3;
    }
    // The last two or three characters.
    quint32 acc = 0;
    int bits = 0;
    for (; i < len; ++i) {
        const qint32 value = sixBits(i);
        if (value < 0) {
            *error = padded ? "invalid base64 character" : "invalid base64url character";
            return std::nullopt;
        }
        acc = (acc << 6) | quint32(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *next++ = char((acc >> bits) & 0xff);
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
    return decode(std::u16string_view(text.utf16(), size_t(text.size())), kStandard, true, &error);
}

std::optional<QByteArray> tryFromBase64Utf8(std::string_view text)
{
    const char* error = nullptr;
    return decode(text, kStandard, true, &error);
}

QByteArray fromBase64(QStringView text)
{
    const char* error = nullptr;
    auto out = decode(std::u16string_view(text.utf16(), size_t(text.size())), kStandard, true, &error);
    if (!out)
        throw CodecError(error);
    return *out;
}

std::optional<QByteArray> tryFromBase64Url(QStringView text)
{
    const char* error = nullptr;
    return decode(std::u16string_view(text.utf16(), size_t(text.size())), kUrl, false, &error);
}

QByteArray fromBase64Url(QStringView text)
{
    const char* error = nullptr;
    auto out = decode(std::u16string_view(text.utf16(), size_t(text.size())), kUrl, false, &error);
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
