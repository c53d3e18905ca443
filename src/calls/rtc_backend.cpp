#include "calls/rtc_backend.h"

#include "calls/call_bounds.h"

#include <cmath>

Json RtcSessionDescription::toJson() const
{
    return Json{{"type", type}, {"sdp", sdp}};
}

std::optional<RtcSessionDescription> RtcSessionDescription::fromControl(
    const Json& control, const char* defaultType)
{
    auto it = control.find("sdp");
    if (it == control.end() || !it->is_object())
        return std::nullopt;
    auto text = it->find("sdp");
    if (text == it->end() || !text->is_string())
        return std::nullopt;
    auto kind = it->find("type");
    return RtcSessionDescription{kind != it->end() && kind->is_string()
            ? QString::fromStdString(kind->get<std::string>())
            : QString::fromLatin1(defaultType),
        QString::fromStdString(text->get<std::string>())};
}

namespace callbounds {

bool offerTimeAcceptable(double sentSeconds, qint64 nowSeconds, qint64 maxAgeSeconds, double* age)
{
    if (!std::isfinite(sentSeconds))
        return false;
    // A time stamp beyond any clock (it would not even fit the whole seconds it stands for) is as
    // wrong as one from long ago; only its age, as a real number, is told.
    const double whole = std::trunc(sentSeconds);
    constexpr double kFarthest = 1e15; // some thirty million years either way
    if (age)
        *age = double(nowSeconds) - whole;
    if (std::fabs(whole) > kFarthest)
        return false;
    const qint64 wholeAge = nowSeconds - qint64(whole);
    return wholeAge <= maxAgeSeconds && wholeAge >= -kMaxOfferSkewSeconds;
}

bool sdpHasUsableShape(const QString& sdp)
{
    if (sdp.size() > kMaxSdpLength)
        return false;
    bool first = true;
    bool origin = false;
    bool name = false;
    int sections = 0;
    for (QStringView line : QStringView(sdp).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (first) {
            if (line != u"v=0")
                return false;
            first = false;
            continue;
        }
        if (line.size() < 2 || line[1] != u'=' || line[0] < u'a' || line[0] > u'z')
            return false;
        if (line[0] == u'o')
            origin = true;
        else if (line[0] == u's')
            name = true;
        else if (line[0] == u'm' && ++sections > kMaxSdpSections)
            return false;
    }
    return origin && name && sections > 0;
}

} // namespace callbounds

Json RtcIceCandidate::toJson() const
{
    Json map = Json::object();
    map["candidate"] = candidate ? Json(*candidate) : Json(nullptr);
    map["sdpMid"] = sdpMid ? Json(*sdpMid) : Json(nullptr);
    map["sdpMLineIndex"] = sdpMLineIndex ? Json(*sdpMLineIndex) : Json(nullptr);
    return map;
}

RtcIceCandidate RtcIceCandidate::fromJson(const Json& map)
{
    RtcIceCandidate candidate;
    if (!map.is_object())
        return candidate;
    if (auto it = map.find("candidate"); it != map.end() && it->is_string())
        candidate.candidate = QString::fromStdString(it->get<std::string>());
    if (auto it = map.find("sdpMid"); it != map.end() && it->is_string())
        candidate.sdpMid = QString::fromStdString(it->get<std::string>());
    if (auto it = map.find("sdpMLineIndex"); it != map.end() && it->is_number()) {
        const double index = it->get<double>();
        if (index >= 0 && index < 1024)
            candidate.sdpMLineIndex = int(index);
    }
    return candidate;
}

QString iceConnectionStateName(RtcIceConnectionState state)
{
    switch (state) {
    case RtcIceConnectionState::New:
        return QStringLiteral("New");
    case RtcIceConnectionState::Checking:
        return QStringLiteral("Checking");
    case RtcIceConnectionState::Connected:
        return QStringLiteral("Connected");
    case RtcIceConnectionState::Completed:
        return QStringLiteral("Completed");
    case RtcIceConnectionState::Failed:
        return QStringLiteral("Failed");
    case RtcIceConnectionState::Disconnected:
        return QStringLiteral("Disconnected");
    case RtcIceConnectionState::Closed:
        return QStringLiteral("Closed");
    }
    return QStringLiteral("New");
}

QString iceGatheringStateName(RtcIceGatheringState state)
{
    switch (state) {
    case RtcIceGatheringState::New:
        return QStringLiteral("New");
    case RtcIceGatheringState::Gathering:
        return QStringLiteral("Gathering");
    case RtcIceGatheringState::Complete:
        return QStringLiteral("Complete");
    }
    return QStringLiteral("New");
}

void RtcMediaStream::addTrack(std::shared_ptr<RtcMediaTrack> track)
{
    m_tracks.push_back(std::move(track));
    Q_EMIT tracksChanged();
}

QCoro::Task<void> RtcMediaStream::dispose()
{
    auto tracks = std::move(m_tracks);
    m_tracks.clear();
    for (auto& track : tracks)
        co_await track->stop();
    Q_EMIT tracksChanged();
}

std::vector<std::shared_ptr<RtcMediaTrack>> RtcMediaStream::ofKind(const QString& kind) const
{
    std::vector<std::shared_ptr<RtcMediaTrack>> out;
    for (const auto& track : m_tracks)
        if (track->kind() == kind)
            out.push_back(track);
    return out;
}
