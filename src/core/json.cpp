#include "core/json.h"

#include "core/json_depth.h"
#include "core/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace json {

std::string numberText(double value, bool plainIntegers)
{
    if (!std::isfinite(value))
        return "null";
    if (value == 0)
        return "0";
    // The shortest digits that read back as the same value, in scientific form: "d.ddde±x".
    char buffer[64];
    const auto [end, error]
        = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    if (error != std::errc())
        return "null";
    const std::string_view scientific(buffer, size_t(end - buffer));
    const size_t e = scientific.find('e');
    std::string digits(1, scientific[0]);
    if (e > 2)
        digits.append(scientific.substr(2, e - 2));
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    // The value is 0.digits × 10^n, with k digits.
    const int k = int(digits.size());
    const int n = exponent + 1;

    std::string out = value < 0 ? "-" : "";
    if (k <= n && (n <= 21 || plainIntegers)) {
        out += digits;
        out.append(size_t(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, size_t(n));
        out += '.';
        out.append(digits, size_t(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(size_t(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += n - 1 < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

namespace {

using Serializer = nlohmann::detail::serializer<Json>;

// Printable ASCII with nothing to escape, as almost every string written here is (ids, base64, names
// of fields): the library would write it unchanged, one byte at a time through its UTF-8 checks.
bool plain(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\')
            return false;
    }
    return true;
}

void writeString(std::string& out, Serializer& serializer, const std::string& text, const Json* value)
{
    if (plain(text)) {
        out += '"';
        out += text;
        out += '"';
    } else if (value) {
        serializer.dump(*value, false, false, 0);
    } else {
        serializer.dump(Json(text), false, false, 0);
    }
}

// The library's compact form, but floating-point numbers in ours (its own form of those has "12.0"
// and "1e-07"), and plain strings copied as they are; everything else the library writes.
void write(std::string& out, Serializer& serializer, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::string:
        writeString(out, serializer, value.get_ref<const std::string&>(), &value);
        break;
    case Json::value_t::number_float:
        out += numberText(value.get<double>());
        break;
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, serializer, it.key(), nullptr);
            out += ':';
            write(out, serializer, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ',';
            first = false;
            write(out, serializer, item);
        }
        out += ']';
        break;
    }
    default:
        serializer.dump(value, false, false, 0);
    }
}

} // namespace

std::string dumpString(const Json& value)
{
    try {
        std::string out;
        Serializer serializer(
            nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::strict);
        write(out, serializer, value);
        return out;
    } catch (const Json::exception& e) {
        throw JsonError(std::string("cannot encode JSON: ") + e.what());
    }
}

QByteArray dump(const Json& value)
{
    const std::string text = dumpString(value);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

bool tooDeep(QByteArrayView text)
{
    return nestsDeeperThan(std::string_view(text.data(), size_t(text.size())));
}

// A quick reader for the JSON this system writes: compact or spaced objects, arrays, texts, integers
// and literals. The library's reader handles text one character at a time, which made the long
// base64 texts of relay frames and envelopes the largest cost of taking a message in. This one
// copies a text's plain run at once. It gives up on anything outside its subset (a number with a
// fraction or an exponent or more than 18 digits, a \u escape of a surrogate, a byte-order mark,
// any malformed input, nesting deeper than kMaxDepth) and the library then reads the whole text,
// so every verdict, error and value stays the library's own.
class QuickReader {
public:
    explicit QuickReader(QByteArrayView text)
        : m_at(reinterpret_cast<const unsigned char*>(text.data()))
        , m_end(m_at + text.size())
    {
    }

    std::optional<Json> read()
    {
        Json value;
        if (!readValue(value, 0))
            return std::nullopt;
        skipSpace();
        if (m_at != m_end)
            return std::nullopt;
        return value;
    }

private:
    // Bytes that stand for themselves inside a text: printable ASCII other than '"' and '\\'.
    static constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x80; ++c)
            plain[size_t(c)] = c != '"' && c != '\\';
        return plain;
    }();

    // Whether any of the eight bytes is not plain. Each test is exact about whether some byte
    // matches (the borrow of a lower byte may only mark a higher one that matches as well).
    static bool needsLook(quint64 word)
    {
        constexpr quint64 kOnes = 0x0101010101010101ull;
        constexpr quint64 kHigh = 0x8080808080808080ull;
        const auto hasZero = [](quint64 v) { return (v - kOnes) & ~v & kHigh; };
        const quint64 below = (word - kOnes * 0x20) & ~word & kHigh; // < 0x20
        return ((word & kHigh) | below | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'))) != 0;
    }

    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool take(char c)
    {
        if (m_at == m_end || *m_at != static_cast<unsigned char>(c))
            return false;
        ++m_at;
        return true;
    }

    bool takeWord(std::string_view word)
    {
        if (size_t(m_end - m_at) < word.size() || std::memcmp(m_at, word.data(), word.size()) != 0)
            return false;
        m_at += word.size();
        return true;
    }

    bool readValue(Json& out, int depth)
    {
        skipSpace();
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            return depth < kMaxDepth && readObject(out, depth + 1);
        case '[':
            return depth < kMaxDepth && readArray(out, depth + 1);
        case '"': {
            ++m_at;
            std::string text;
            if (!readText(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return takeWord("true");
        case 'f':
            out = false;
            return takeWord("false");
        case 'n':
            out = nullptr;
            return takeWord("null");
        default:
            return readInteger(out);
        }
    }

    bool readObject(Json& out, int depth)
    {
        ++m_at; // '{'
        out = Json::object();
        Json::object_t& object = out.get_ref<Json::object_t&>();
        skipSpace();
        if (take('}'))
            return true;
        while (true) {
            std::string key;
            Json value;
            skipSpace();
            if (!take('"') || !readText(key))
                return false;
            skipSpace();
            if (!take(':') || !readValue(value, depth))
                return false;
            // A repeated key keeps its first place and takes the last value, as the library does.
            auto it = std::find_if(
                object.begin(), object.end(), [&](const auto& member) { return member.first == key; });
            if (it != object.end())
                it->second = std::move(value);
            else
                object.emplace_back(std::move(key), std::move(value));
            skipSpace();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool readArray(Json& out, int depth)
    {
        ++m_at; // '['
        out = Json::array();
        Json::array_t& array = out.get_ref<Json::array_t&>();
        skipSpace();
        if (take(']'))
            return true;
        while (true) {
            Json value;
            if (!readValue(value, depth))
                return false;
            array.push_back(std::move(value));
            skipSpace();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }

    // An integer of up to 18 digits: the library's integer types hold it exactly.
    bool readInteger(Json& out)
    {
        const bool negative = take('-');
        const unsigned char* first = m_at;
        quint64 magnitude = 0;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            magnitude = magnitude * 10 + (*m_at++ - '0');
        const ptrdiff_t digits = m_at - first;
        if (digits == 0 || digits > 18 || (*first == '0' && digits > 1))
            return false;
        if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E'))
            return false;
        if (negative)
            out = std::int64_t(-qint64(magnitude));
        else
            out = std::uint64_t(magnitude);
        return true;
    }

    // The rest of a text after its opening quote.
    bool readText(std::string& out)
    {
        while (true) {
            const unsigned char* run = m_at;
            // Eight bytes at a time while none of them needs a look (a quote, a backslash, a control
            // character or a byte beyond ASCII): long texts (base64) are mostly such runs.
            while (m_end - m_at >= 8) {
                quint64 word;
                std::memcpy(&word, m_at, 8);
                if (needsLook(word))
                    break;
                m_at += 8;
            }
            while (m_at != m_end && kPlain[*m_at])
                ++m_at;
            out.append(reinterpret_cast<const char*>(run), size_t(m_at - run));
            if (m_at == m_end)
                return false;
            const unsigned char c = *m_at;
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                if (!readEscape(out))
                    return false;
            } else if (c >= 0x80) {
                if (!readUtf8(out))
                    return false;
            } else {
                return false; // a control character
            }
        }
    }

    bool readEscape(std::string& out)
    {
        if (m_end - m_at < 2)
            return false;
        const unsigned char c = m_at[1];
        m_at += 2;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += char(c);
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        if (m_end - m_at < 4)
            return false;
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char h = *m_at++;
            code <<= 4;
            if (h >= '0' && h <= '9')
                code |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                code |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                code |= unsigned(h - 'A' + 10);
            else
                return false;
        }
        if (code >= 0xD800 && code <= 0xDFFF)
            return false; // surrogates: left to the library
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates, nothing
    // above U+10FFFF), copied as it is.
    bool readUtf8(std::string& out)
    {
        const unsigned char lead = *m_at;
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (m_end - m_at < length)
            return false;
        for (int i = 1; i < length; ++i) {
            const unsigned char next = m_at[i];
            if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
                return false;
        }
        out.append(reinterpret_cast<const char*>(m_at), size_t(length));
        m_at += length;
        return true;
    }

    const unsigned char* m_at;
    const unsigned char* const m_end;
};

} // namespace

Json parse(QByteArrayView text)
{
    if (std::optional<Json> quick = QuickReader(text).read())
        return std::move(*quick);
    if (tooDeep(text))
        throw JsonError("malformed JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonError(std::string("malformed JSON: ") + e.what());
    }
}

std::optional<Json> tryParse(QByteArrayView text)
{
    if (std::optional<Json> quick = QuickReader(text).read())
        return quick;
    if (tooDeep(text))
        return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<QString> optString(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw JsonError(std::string("\"") + key + "\" must be text");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> optInteger(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<quint64>();
        if (value > quint64(std::numeric_limits<qint64>::max()))
            throw JsonError(std::string("\"") + key + "\" is out of range");
        return qint64(value);
    }
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Converting an out-of-range double to an integer is undefined: check first.
        if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18)
            throw JsonError(std::string("\"") + key + "\" is out of range");
        return static_cast<qint64>(std::trunc(value));
    }
    throw JsonError(std::string("\"") + key + "\" must be a number");
}

std::optional<qint64> optIntegerSaturated(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    if (it->is_number_unsigned()) {
        const auto value = it->get<quint64>();
        return value > quint64(kMax) ? kMax : qint64(value);
    }
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (std::isnan(value))
            throw JsonError(std::string("\"") + key + "\" is not a number");
        if (value >= 9.2233720368547758e18)
            return kMax;
        if (value < -9.2233720368547758e18)
            return kMin;
        return static_cast<qint64>(value);
    }
    throw JsonError(std::string("\"") + key + "\" must be a number");
}

bool isTrue(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

void appendString(QByteArray& out, QStringView text)
{
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x20 || unit >= 0x7f || unit == u'"' || unit == u'\\') {
            out += dump(Json(text.toString().toStdString()));
            return;
        }
    }
    out += '"';
    out += text.toLatin1();
    out += '"';
}

} // namespace json
