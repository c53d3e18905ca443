#include "relay_json.h"

#include "core/json_depth.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace relay {

namespace {

std::string libraryDump(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Eight bytes at a time: a message's text is a kilobyte or more, and it is looked through on the way
// in and on every way out.
constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t word(const char* at)
{
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// Whether some byte of w is below n (n at most 0x80).
bool anyBelow(std::uint64_t w, unsigned n)
{
    return ((w - kEachByte * n) & ~w & kHighBits) != 0;
}

bool anyEqual(std::uint64_t w, unsigned char byte)
{
    return anyBelow(w ^ (kEachByte * byte), 1);
}

// Whether some byte of w is a control character, a quote, a backslash or outside ASCII: the bytes that
// end or stop a plain string.
bool anyStop(std::uint64_t w)
{
    return (w & kHighBits) != 0 || anyBelow(w, 0x20) || anyEqual(w, '"') || anyEqual(w, '\\');
}

// Bytes at the start of `size` bytes, in whole blocks of sixteen, without a byte anyStop finds (nor
// 0x7f, with `del`); where the processor has no such blocks, none.
size_t plainBlocks(const char* data, size_t size, bool del)
{
    size_t at = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i delete_ = _mm_set1_epi8(0x7f);
    for (; at + 16 <= size; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        // Compared as signed bytes, those outside ASCII are below a space as well.
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, space));
        if (del)
            stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, delete_));
        if (_mm_movemask_epi8(stop) != 0)
            break;
    }
#else
    (void)data;
    (void)size;
    (void)del;
#endif
    return at;
}

// Text the library writes as it is: printable ASCII without quote or backslash.
bool plain(std::string_view text)
{
    size_t at = plainBlocks(text.data(), text.size(), true);
    for (; at + 8 <= text.size(); at += 8) {
        const std::uint64_t w = word(text.data() + at);
        if (anyStop(w) || anyEqual(w, 0x7f))
            return false;
    }
    bool ok = true;
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        ok &= byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
    }
    return ok;
}

} // namespace

void appendJsonString(std::string& out, std::string_view text)
{
    if (!plain(text)) {
        out += libraryDump(Json(std::string(text))); // escapes and replacements as the library writes them
        return;
    }
    out += '"';
    out.append(text);
    out += '"';
}

namespace {

// A frame is an array of five; a payload or a message has up to eight fields.
constexpr size_t kFewElements = 8;

template <typename Number> void appendNumber(std::string& out, Number number)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// A parser for the subset of JSON the relay's frames are made of. It gives up (false) on anything
// else: escapes, bytes outside ASCII, fractions, exponents, long numbers, malformed text. The
// library's parser then decides, so the result is always the library's.
class FastParser {
public:
    // Values nested deeper than maxDepth are given up on.
    FastParser(std::string_view text, int maxDepth)
        : text_(text)
        , maxDepth_(maxDepth)
    {
    }

    bool parse(Json& out)
    {
        skipSpace();
        if (!value(out, 0))
            return false;
        skipSpace();
        return at_ == text_.size();
    }

private:
    bool value(Json& out, int depth)
    {
        if (at_ >= text_.size())
            return false;
        switch (text_[at_]) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string_view text;
            if (!string(text))
                return false;
            out = std::string(text);
            return true;
        }
        case 't':
            return literal("true", out, Json(true));
        case 'f':
            return literal("false", out, Json(false));
        case 'n':
            return literal("null", out, Json());
        default:
            return number(out);
        }
    }

    bool object(Json& out, int depth)
    {
        if (depth > maxDepth_)
            return false;
        ++at_;
        out = Json::object();
        skipSpace();
        if (peek() == '}') {
            ++at_;
            return true;
        }
        // Room for the few fields of a frame or a message, so that they do not move as they come.
        out.get_ref<Json::object_t&>().reserve(kFewElements);
        for (;;) {
            std::string_view key;
            if (peek() != '"' || !string(key))
                return false;
            skipSpace();
            if (peek() != ':')
                return false;
            ++at_;
            skipSpace();
            Json element;
            if (!value(element, depth))
                return false;
            // A repeated key keeps its first place and takes the last value, as the library does.
            out[std::string(key)] = std::move(element);
            skipSpace();
            const char next = peek();
            ++at_;
            if (next == '}')
                return true;
            if (next != ',')
                return false;
            skipSpace();
        }
    }

    bool array(Json& out, int depth)
    {
        if (depth > maxDepth_)
            return false;
        ++at_;
        out = Json::array();
        skipSpace();
        if (peek() == ']') {
            ++at_;
            return true;
        }
        out.get_ref<Json::array_t&>().reserve(kFewElements);
        for (;;) {
            Json element;
            if (!value(element, depth))
                return false;
            out.push_back(std::move(element));
            skipSpace();
            const char next = peek();
            ++at_;
            if (next == ']')
                return true;
            if (next != ',')
                return false;
            skipSpace();
        }
    }

    // Plain text only: an escape, a control character or a byte outside ASCII gives up.
    bool string(std::string_view& out)
    {
        const size_t start = ++at_;
        at_ += plainBlocks(text_.data() + at_, text_.size() - at_, false);
        while (at_ + 8 <= text_.size() && !anyStop(word(text_.data() + at_)))
            at_ += 8;
        for (; at_ < text_.size(); ++at_) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                out = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (byte == '\\' || byte < 0x20 || byte >= 0x80)
                return false;
        }
        return false;
    }

    // Whole numbers of up to 18 digits, without a leading zero: exactly the library's value and type
    // (unsigned when not negative).
    bool number(Json& out)
    {
        const bool negative = peek() == '-';
        const size_t start = at_ + (negative ? 1 : 0);
        size_t end = start;
        while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9')
            ++end;
        const size_t digits = end - start;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0'))
            return false;
        if (end < text_.size() && (text_[end] == '.' || text_[end] == 'e' || text_[end] == 'E'))
            return false;
        std::uint64_t magnitude = 0;
        for (size_t i = start; i < end; ++i)
            magnitude = magnitude * 10 + std::uint64_t(text_[i] - '0');
        if (negative)
            out = -static_cast<std::int64_t>(magnitude);
        else
            out = magnitude;
        at_ = end;
        return true;
    }

    bool literal(std::string_view word, Json& out, Json value)
    {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void skipSpace()
    {
        while (at_ < text_.size()
            && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    std::string_view text_;
    const int maxDepth_;
    size_t at_ = 0;
};

} // namespace

void appendJson(std::string& out, const Json& json)
{
    switch (json.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += json.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        return appendNumber(out, json.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return appendNumber(out, json.get<std::uint64_t>());
    case Json::value_t::string:
        return appendJsonString(out, json.get_ref<const std::string&>());
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : json) {
            if (!first)
                out += ',';
            first = false;
            appendJson(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, it.key());
            out += ':';
            appendJson(out, it.value());
        }
        out += '}';
        return;
    }
    default: // fractions, binary values, discarded values
        out += libraryDump(json);
        return;
    }
}

namespace {

constexpr int kMaxReleaseDepth = 16;

void releaseJson(Json& json, int depth)
{
    if (depth > kMaxReleaseDepth)
        return;
    if (json.is_array()) {
        auto& elements = json.get_ref<Json::array_t&>();
        for (Json& element : elements) {
            if (element.is_structured())
                releaseJson(element, depth + 1);
        }
        elements.clear();
    } else if (json.is_object()) {
        auto& fields = json.get_ref<Json::object_t&>();
        for (auto& field : fields) {
            if (field.second.is_structured())
                releaseJson(field.second, depth + 1);
        }
        fields.clear();
    }
}

} // namespace

void releaseJson(Json& json)
{
    releaseJson(json, 0);
}

std::string dumpJson(const Json& json)
{
    std::string out;
    appendJson(out, json);
    return out;
}

Json parseJson(std::string_view text)
{
    Json out;
    // Deeper values are left to the library (the channel refuses them before they get here).
    if (FastParser(text, json::kMaxDepth).parse(out))
        return out;
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

Json parseOutsideJson(std::string_view text)
{
    Json out;
    // Text the fast parser takes nests no deeper than the guard allows: only the rest needs the
    // guard's own pass over the text.
    if (FastParser(text, json::kMaxDepth).parse(out))
        return out;
    if (json::nestsDeeperThan(text))
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

} // namespace relay
