#include "models/message.h"

#include <algorithm>

namespace {

// The widest range of times a message may carry: ±100,000,000 days around the epoch.
constexpr qint64 kMaxTimeMs = 8'640'000'000'000'000;

const char* const kStatusNames[] = {"sending", "sent", "delivered", "read"};
const char* const kKindNames[]
    = {"none", "image", "file", "voice", "location", "video", "pay", "sticker", "poll"};

void putOptional(Json& j, const char* key, const std::optional<QString>& value)
{
    if (value)
        j[key] = *value;
}

} // namespace

QString toString(MessageStatus status)
{
    return QStringLiteral("MessageStatus.") + QLatin1String(kStatusNames[int(status)]);
}

QString toString(MediaKind kind)
{
    return QStringLiteral("MediaKind.") + QLatin1String(kKindNames[int(kind)]);
}

Json Message::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["text"] = text;
    j["mine"] = mine;
    j["t"] = time.isValid() ? time.toMSecsSinceEpoch() : qint64(0);
    j["vo"] = viewOnce;
    j["vd"] = viewed;
    j["st"] = int(status);
    putOptional(j, "w", wireId);
    putOptional(j, "sid", senderId);
    j["rr"] = readReceiptSent;
    putOptional(j, "rt", replyToText);
    j["del"] = deleted;
    j["ed"] = edited;
    putOptional(j, "rx", reaction);
    j["mk"] = int(mediaKind);
    putOptional(j, "bid", blobId);
    putOptional(j, "ct", contentType);
    putOptional(j, "mn", mediaName);
    if (mediaSize)
        j["sz"] = *mediaSize;
    putOptional(j, "mkey", mediaKey);
    if (expiresAt != 0)
        j["exp"] = expiresAt;
    if (system)
        j["sys"] = true;
    return j;
}

Message Message::fromJson(const Json& object)
{
    if (!object.is_object())
        throw json::JsonError("message must be an object");
    const auto id = json::optString(object, "id");
    if (!id)
        throw json::JsonError("\"id\" is missing");

    Message m;
    m.id = *id;
    m.text = json::optString(object, "text").value_or(QString());
    m.mine = json::isTrue(object, "mine");
    const qint64 t = json::optInteger(object, "t").value_or(0);
    if (t > kMaxTimeMs || t < -kMaxTimeMs)
        throw json::JsonError("\"t\" is out of range");
    m.time = QDateTime::fromMSecsSinceEpoch(t);
    m.viewOnce = json::isTrue(object, "vo");
    m.viewed = json::isTrue(object, "vd");
    // Numbers beyond any range are clamped like the others rather than failing the whole message.
    m.status = MessageStatus(std::clamp<qint64>(json::optIntegerSaturated(object, "st").value_or(3), 0, 3));
    m.wireId = json::optString(object, "w");
    m.senderId = json::optString(object, "sid");
    m.readReceiptSent = json::isTrue(object, "rr");
    m.replyToText = json::optString(object, "rt");
    m.deleted = json::isTrue(object, "del");
    m.edited = json::isTrue(object, "ed");
    m.reaction = json::optString(object, "rx");
    m.mediaKind = MediaKind(std::clamp<qint64>(json::optIntegerSaturated(object, "mk").value_or(0), 0, 8));
    m.blobId = json::optString(object, "bid");
    m.contentType = json::optString(object, "ct");
    m.mediaName = json::optString(object, "mn");
    m.mediaSize = json::optIntegerSaturated(object, "sz");
    m.mediaKey = json::optString(object, "mkey");
    m.expiresAt = json::optIntegerSaturated(object, "exp").value_or(0);
    m.system = json::isTrue(object, "sys");
    return m;
}

QString Message::preview() const
{
    if (deleted)
        return QStringLiteral("This message was deleted");
    switch (mediaKind) {
    case MediaKind::poll:
        return QStringLiteral("\U0001F4CA Poll");
    case MediaKind::sticker:
        return QStringLiteral("\u2728 Sticker");
    case MediaKind::pay:
        return QStringLiteral("\u20B9 Payment request");
    case MediaKind::video:
        return QStringLiteral("\U0001F3A5 Video");
    case MediaKind::location:
        return QStringLiteral("\U0001F4CD Location");
    case MediaKind::voice:
        return QStringLiteral("\U0001F3A4 Voice note");
    case MediaKind::image:
        if (contentType && *contentType == QLatin1String("image/gif"))
            return QStringLiteral("\U0001F39E GIF");
        return QStringLiteral("\U0001F4F7 Photo");
    case MediaKind::file:
        return QStringLiteral("\U0001F4CE ") + mediaName.value_or(QStringLiteral("File"));
    case MediaKind::none:
        break;
    }
    return text;
}
