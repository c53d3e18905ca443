#include "core/json.h"

#include "core/json_depth.h"

#include <cmath>
#include <limits>

namespace json {

std::string dumpString(const Json& value)
{
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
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

bool isTrue(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace json
