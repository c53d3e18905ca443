#include "core/json.h"

#include "core/json_depth.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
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

} // namespace

Json parse(QByteArrayView text)
{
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

} // namespace json
