#include "crypto/wire_fields.h"

#include "core/codec.h"
#include "crypto/primitives.h"

namespace crypto::wire {
namespace {

[[noreturn]] void fail(const char* key, const char* problem)
{
    throw CryptoError(std::string("field \"") + key + "\" " + problem);
}

const Json& member(const Json& object, const char* key)
{
    if (!object.is_object())
        throw CryptoError("not a JSON object");
    const auto it = object.find(key);
    if (it == object.end())
        fail(key, "is missing");
    return *it;
}

} // namespace

const Json& requireObject(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_object())
        fail(key, "is not an object");
    return value;
}

QString requireString(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_string())
        fail(key, "is not text");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

QByteArray decodeBytes(const QString& text, qsizetype size, const char* field)
{
    auto bytes = codec::tryFromBase64(text);
    if (!bytes)
        fail(field, "is not base64");
    if (size >= 0 && bytes->size() != size)
        fail(field, "has the wrong length");
    return std::move(*bytes);
}

QByteArray requireBytes(const Json& object, const char* key, qsizetype size)
{
    const Json& value = member(object, key);
    if (!value.is_string())
        fail(key, "is not text");
    // Decoded from the JSON string itself: base64 is ASCII, so no text conversion is needed first.
    auto bytes = codec::tryFromBase64Utf8(value.get_ref<const std::string&>());
    if (!bytes)
        fail(key, "is not base64");
    if (size >= 0 && bytes->size() != size)
        fail(key, "has the wrong length");
    return std::move(*bytes);
}

std::optional<QByteArray> optionalBytes(const Json& object, const char* key, qsizetype size)
{
    if (!object.is_object())
        throw CryptoError("not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return requireBytes(object, key, size);
}

qint64 requireCounter(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        if (number > quint64(kMaxCounter))
            fail(key, "is out of range");
        return qint64(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<qint64>();
        if (number < 0 || number > kMaxCounter)
            fail(key, "is out of range");
        return number;
    }
    fail(key, "is not an integer");
}

std::optional<qint64> optionalCounter(const Json& object, const char* key)
{
    if (!object.is_object())
        throw CryptoError("not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return requireCounter(object, key);
}

} // namespace crypto::wire
