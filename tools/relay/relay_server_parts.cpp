/*
 * Turns outside text into checked values and Json into HTTP answers, keeping no state of its own.
 * A field check takes two steps: textAt finds a string member without throwing, then a character
 * or length test accepts or refuses it. Failures come back as false, null or an empty optional, so
 * a caller has to test the result before using it. Character tests compare plain ASCII ranges and
 * do not depend on the locale.
 */
#include "relay_server_parts.h"

#include "relay_json.h"

#include <QDateTime>

#include <algorithm>

namespace relay::serverparts {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::string isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::string dumpText(const Json& json)
{
    return dumpJson(json);
}

HttpResponse jsonResponse(int status, const Json& body)
{
    HttpResponse r;
    r.status = status;
    r.body = QByteArray::fromStdString(dumpText(body));
    return r;
}

HttpResponse errorResponse(int status, const std::string& message)
{
    return jsonResponse(status, Json{{"error", message}});
}

// Empty text fails here, so the validators built on this refuse it too. maxLength is inclusive: 64
// characters pass a limit of 64, 65 do not.
bool allOf(const std::string& text, size_t maxLength, bool (*ok)(char))
{
    if (text.empty() || text.size() > maxLength)
        return false;
    return std::all_of(text.begin(), text.end(), ok);
}

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool isBase64UrlChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isUuid(const std::string& id)
{
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !isLowerHex(id[i]))
            return false;
    }
    return true;
}

bool validAccountId(const std::string& id)
{
    return isUuid(id) || allOf(id, 64, isLowerHex);
}
bool validDeviceId(const std::string& id)
{
    return allOf(id, 64, isBase64UrlChar);
}
bool validRid(const std::string& rid)
{
    return allOf(rid, 128, isBase64UrlChar);
}
bool validBlobId(const std::string& id)
{
    return id.size() == 32 && allOf(id, 32, isLowerHex);
}

// The pointer leads into object and is valid only while that member stays unchanged; textOf makes
// a copy for callers that need the text longer.
const std::string* textAt(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<std::string> textOf(const Json& object, const char* key)
{
    const std::string* text = textAt(object, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Padding makes the length a multiple of four, so 32 expected bytes take 44 characters. expected
// counts decoded bytes, not characters.
std::optional<QByteArray> base64Of(const std::string& text, int expected)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    if (expected >= 0 && result.decoded.size() != expected)
        return std::nullopt;
    if (result.decoded.isEmpty())
        return std::nullopt;
    return result.decoded;
}

std::optional<QByteArray> base64Field(const Json& object, const char* key, int expected)
{
    const auto text = textOf(object, key);
    return text ? base64Of(*text, expected) : std::nullopt;
}

} // namespace relay::serverparts
