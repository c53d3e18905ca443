// Strict byte-to-text codecs: standard base64 with padding, base64url without padding, lowercase hex.
// Decoding refuses any character outside the alphabet and any wrong padding.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string_view>

namespace codec {

struct CodecError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

QString base64(QByteArrayView bytes);
QByteArray fromBase64(QStringView text); // throws CodecError
std::optional<QByteArray> tryFromBase64(QStringView text);
// The same over the bytes of UTF-8 text (a JSON string as it was read), without a conversion first.
std::optional<QByteArray> tryFromBase64Utf8(std::string_view text);

QString base64Url(QByteArrayView bytes); // no padding
QByteArray fromBase64Url(QStringView text); // throws CodecError; padding is refused
std::optional<QByteArray> tryFromBase64Url(QStringView text);

QString hex(QByteArrayView bytes); // lowercase
QByteArray fromHex(QStringView text); // throws CodecError; either case accepted
std::optional<QByteArray> tryFromHex(QStringView text);

} // namespace codec
