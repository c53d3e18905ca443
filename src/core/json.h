// JSON for every wire and stored format. Key order is part of those formats, so everything uses the
// insertion-ordered variant, and compact output is canonical: no spaces, UTF-8 kept as is.
#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

namespace json {

struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compact canonical encoding: keys in insertion order, no spaces, UTF-8 as is, integers as integers,
// other numbers as numberText writes them. Throws JsonError when a string holds invalid UTF-8.
QByteArray dump(const Json& value);
std::string dumpString(const Json& value);

// A floating-point JSON number as every writer of this system puts it: the fewest digits that read
// back as the same value; a whole number without a fraction ("12", never "12.0"); zero without a
// sign; an exponent only below 1e-6 and from 1e21 up ("1e-7", "1.5e+300"), otherwise plain digits
// ("0.000001", "123456789012345680000"). This is the form the JSON writers of web platforms use, so
// peers written apart put the same bytes. With `plainIntegers` a whole number is written in decimal
// digits at any size (1e21 as "1" and 21 zeros: the shortest digits, then zeros). Not finite: "null".
std::string numberText(double value, bool plainIntegers = false);

// Parses UTF-8 JSON text. Throws JsonError with a short reason on malformed input, and on arrays or
// objects nested deeper than json::kMaxDepth (64), which are refused before any value is built.
Json parse(QByteArrayView text);
std::optional<Json> tryParse(QByteArrayView text);

inline std::string toStd(const QString& text)
{
    return text.toStdString();
}
inline QString toQString(const std::string& text)
{
    return QString::fromStdString(text);
}

// Typed readers that tolerate absence but not a wrong type: an absent key gives nullopt, a key of
// another type throws JsonError naming the key.
std::optional<QString> optString(const Json& object, const char* key);
std::optional<qint64> optInteger(const Json& object, const char* key);
// The same, except that a number beyond the 64-bit range reads as the nearest end of that range.
std::optional<qint64> optIntegerSaturated(const Json& object, const char* key);
bool isTrue(const Json& object, const char* key);

} // namespace json

// QString converts to and from JSON strings directly.
namespace nlohmann {
template <> struct adl_serializer<QString> {
    static void to_json(ordered_json& j, const QString& value) { j = value.toStdString(); }
    static void to_json(json& j, const QString& value) { j = value.toStdString(); }
    template <typename BasicJson> static void from_json(const BasicJson& j, QString& value)
    {
        value = QString::fromStdString(j.template get<std::string>());
    }
};
} // namespace nlohmann
