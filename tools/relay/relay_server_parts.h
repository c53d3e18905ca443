// The pieces the relay server's source files share: the clock, JSON answers, and the checks of
// fields that come from outside.
#pragma once

#include "relay_http.h"
#include "relay_json.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace relay::serverparts {

qint64 nowMs();
std::string isoTime(qint64 ms);
// Never throws: bytes that are not UTF-8 (an error text quoting input) are replaced.
std::string dumpText(const Json& json);
HttpResponse jsonResponse(int status, const Json& body);
HttpResponse errorResponse(int status, const std::string& message);
bool allOf(const std::string& text, size_t maxLength, bool (*ok)(char));
bool isLowerHex(char c);
bool isBase64UrlChar(char c);
bool isDigit(char c);
// 8-4-4-4-12 lowercase hexadecimal.
bool isUuid(const std::string& id);
// Accounts get UUIDs; state files of earlier relays hold plain hexadecimal ids.
bool validAccountId(const std::string& id);
bool validDeviceId(const std::string& id);
bool validRid(const std::string& rid);
bool validBlobId(const std::string& id);
// The text at key without a copy, or null when it is absent or not text.
const std::string* textAt(const Json& object, const char* key);
std::optional<std::string> textOf(const Json& object, const char* key);
// Strict standard base64 (with padding); expected < 0 accepts any non-empty length.
std::optional<QByteArray> base64Of(const std::string& text, int expected);
std::optional<QByteArray> base64Field(const Json& object, const char* key, int expected);

} // namespace relay::serverparts
