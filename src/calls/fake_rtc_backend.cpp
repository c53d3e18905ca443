/*
 * Simulates capture devices and peer connections in memory, with no hardware or network. The
 * backend hands out streams and connections, keeps a record of them, and holds the switches that
 * make operations fail or take time. A connection follows the offer and answer states, and reports
 * itself connected once it has both descriptions and at least one remote candidate. Most events go
 * through later(), which runs them from the backend's clock after the current step. Connections
 * keep a plain pointer to their backend, so it must outlive them.
 */
#include "calls/fake_rtc_backend.h"

#include <QCryptographicHash>
#include <QStringList>

namespace {

// Shared by all backends in the process, so ids do not repeat. The constructor reads this counter
// after the id has raised it: the first connection is "pc1" with base port 40002.
int g_nextConnection = 1;
int g_nextTrack = 1;

// Derived from the id alone, so a connection shows the same fingerprint in each description: 32
// bytes as upper-case hex with colons, 95 characters.
QString fingerprintOf(const QString& id)
{
    const QByteArray hash = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(hash.toHex(':').toUpper());
}

} // namespace

QCoro::Task<void> FakeMediaTrack::stop()
{
    m_stopped = true;
    co_return;
}

QCoro::Task<bool> FakeMediaTrack::switchCamera()
{
    // Audio tracks get the switchable flag too, so the kind has to be checked as well.
    co_return switchable && !m_stopped && m_kind == QLatin1String("video");
}

// ---- peer connection ----

FakePeerConnection::FakePeerConnection(FakeRtcBackend* backend, QString id_, Json configuration_)
    : id(std::move(id_))
    , configuration(std::move(configuration_))
    , m_backend(backend)
    , m_port(40000 + g_nextConnection)
{
}

// Does not suspend when the delay is zero. Callers test `closed` after it, not before, because the
// connection can be closed during the wait.
QCoro::Task<void> FakePeerConnection::delay()
{
    if (m_backend->operationDelayMs > 0)
        co_await sleepFor(m_backend->operationDelayMs, &m_backend->clock());
}

void FakePeerConnection::later(std::function<void()> action)
{
    // A waiting event does not keep the connection alive, and it is dropped if the connection has
    // gone or closed by then. The actions capture a bare `this`, which the locked pointer holds
    // during the run.
    std::weak_ptr<FakePeerConnection> weak = weak_from_this();
    m_backend->clock().scheduleCallback(0, [weak, action = std::move(action)]() {
        auto self = weak.lock();
        if (self && !self->closed)
            action();
    });
}

QCoro::Task<void> FakePeerConnection::addTrack(
    std::shared_ptr<RtcMediaTrack> track, std::shared_ptr<RtcMediaStream> stream)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    senders.emplace_back(std::move(track), std::move(stream));
}

QString FakePeerConnection::sdp(const QString& type) const
{
    QStringList lines;
    lines << QStringLiteral("v=0") << QStringLiteral("o=- %1 %2 IN IP4 127.0.0.1").arg(id).arg(m_version)
          << QStringLiteral("s=-") << QStringLiteral("a=fingerprint:sha-256 %1").arg(fingerprintOf(id))
          << QStringLiteral("a=type:%1").arg(type);
    // The a=track line carries kind, stream id and track id, for example "a=track:audio local1
    // t2". setRemoteDescription on the other side reads it to rebuild the same tracks.
    for (const auto& [track, stream] : senders)
        lines << QStringLiteral("m=%1 9 UDP/TLS/RTP/SAVPF 96").arg(track->kind())
              << QStringLiteral("a=track:%1 %2 %3").arg(track->kind(), stream->id(), track->id());
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QCoro::Task<RtcSessionDescription> FakePeerConnection::createOffer(const Json&)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    if (m_backend->failCreateOffer)
        throw RtcError("offer failed");
    // Raised only once the offer is sure to be made, so the number in the o= line tells successive
    // descriptions apart. The signaling state does not change until setLocalDescription.
    ++m_version;
    co_return RtcSessionDescription{QStringLiteral("offer"), sdp(QStringLiteral("offer"))};
}

QCoro::Task<RtcSessionDescription> FakePeerConnection::createAnswer(const Json&)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    if (m_backend->failCreateAnswer)
        throw RtcError("answer failed");
    if (m_signaling != QLatin1String("have-remote-offer"))
        throw RtcError("no remote offer to answer");
    ++m_version;
    co_return RtcSessionDescription{QStringLiteral("answer"), sdp(QStringLiteral("answer"))};
}

QCoro::Task<void> FakePeerConnection::setLocalDescription(RtcSessionDescription description)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    if (description.type == QLatin1String("offer")) {
        // A second local offer may replace one still unanswered; with a remote offer pending it is
        // refused.
        if (m_signaling != QLatin1String("stable") && m_signaling != QLatin1String("have-local-offer"))
            throw RtcError("wrong state for a local offer");
        m_signaling = QStringLiteral("have-local-offer");
    } else if (description.type == QLatin1String("answer")) {
        if (m_signaling != QLatin1String("have-remote-offer"))
            throw RtcError("wrong state for a local answer");
        m_signaling = QStringLiteral("stable");
    } else {
        throw RtcError("unknown description type");
    }
    // Read before the assignment below. Only the first local description starts gathering, so a
    // later renegotiation yields no new candidates.
    const bool first = !localDescription.has_value();
    localDescription = description;
    if (first)
        gather();
    maybeConnect();
}

void FakePeerConnection::gather()
{
    later([this]() {
        fire(onIceGatheringState, RtcIceGatheringState::Gathering);
        for (int i = 0; i < m_backend->candidatesPerGathering; ++i) {
            RtcIceCandidate candidate;
            // Numbers start at 1 and ports at the base: with base 40002, the second candidate is
            // "candidate:2" on port 40003.
            candidate.candidate = QStringLiteral("candidate:%1 1 udp 2122260223 127.0.0.1 %2 typ host")
                                      .arg(i + 1)
                                      .arg(m_port + i);
            candidate.sdpMid = QStringLiteral("0");
            candidate.sdpMLineIndex = 0;
            fire(onIceCandidate, candidate);
        }
        fire(onIceGatheringState, RtcIceGatheringState::Complete);
    });
}

QCoro::Task<void> FakePeerConnection::setRemoteDescription(RtcSessionDescription description)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    if (m_backend->failSetRemoteDescription)
        throw RtcError("remote description refused");
    // Skipping empty parts drops the piece after the final line break, and makes an empty text
    // fail the check below.
    const QStringList lines = description.sdp.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.front() != QLatin1String("v=0"))
        throw RtcError("malformed sdp");
    if (description.type == QLatin1String("offer")) {
        // A remote offer is taken only when none is open, so two sides offering at the same time
        // get an error here.
        if (m_signaling != QLatin1String("stable"))
            throw RtcError("wrong state for a remote offer");
        m_signaling = QStringLiteral("have-remote-offer");
    } else if (description.type == QLatin1String("answer")) {
        if (m_signaling != QLatin1String("have-local-offer"))
            throw RtcError("wrong state for a remote answer");
        m_signaling = QStringLiteral("stable");
    } else {
        throw RtcError("unknown description type");
    }
    remoteDescription = description;

    // Remote tracks named in the description that are new to this connection.
    for (const QString& line : lines) {
        if (!line.startsWith(QLatin1String("a=track:")))
            continue;
        // Eight is the length of "a=track:". Tracks already known by id are passed over, so a
        // renegotiated description reports only what was added.
        const QStringList parts = line.mid(8).split(QLatin1Char(' '));
        if (parts.size() != 3 || m_remoteTracks.contains(parts[2]))
            continue;
        auto track = std::make_shared<FakeMediaTrack>(parts[0], parts[2]);
        // Tracks with the same stream id share one stream object, also across descriptions.
        auto& stream = m_remoteStreams[parts[1]];
        if (!stream)
            stream = std::make_shared<RtcMediaStream>(parts[1]);
        stream->addTrack(track);
        m_remoteTracks.insert(parts[2], track);
        later([this, track, stream]() {
            fire(onTrack, track, std::vector<std::shared_ptr<RtcMediaStream>>{stream});
        });
    }
    maybeConnect();
}

QCoro::Task<void> FakePeerConnection::addCandidate(RtcIceCandidate candidate)
{
    co_await delay();
    if (closed)
        throw RtcError("connection closed");
    // Candidates before the remote description are refused, which is why the engine queues them
    // until _drainIce.
    if (!remoteDescription)
        throw RtcError("no remote description");
    if (!candidate.candidate || candidate.candidate->isEmpty())
        throw RtcError("empty candidate");
    addedCandidates.push_back(std::move(candidate));
    maybeConnect();
}

// Called after each change that could complete the conditions, since the answering side may have
// its candidates before its local description.
void FakePeerConnection::maybeConnect()
{
    if (connected || !m_backend->autoConnect || !localDescription || !remoteDescription
        || addedCandidates.empty())
        return;
    // Set before the events are scheduled, so another call in between does not announce the
    // connection twice.
    connected = true;
    later([this]() {
        fire(onIceConnectionState, RtcIceConnectionState::Checking);
        fire(onConnectionState, RtcPeerConnectionState::Connecting);
        fire(onIceConnectionState, RtcIceConnectionState::Connected);
        fire(onConnectionState, RtcPeerConnectionState::Connected);
    });
}

// Fires at once instead of through later(), and leaves `connected` as it is.
void FakePeerConnection::reportState(RtcPeerConnectionState state)
{
    fire(onConnectionState, state);
}

QCoro::Task<void> FakePeerConnection::close()
{
    // Handlers go first, so nothing is reported from here on; events still waiting in later() are
    // dropped by the closed flag.
    detachHandlers();
    closed = true;
    co_return;
}

// ---- backend ----

QCoro::Task<std::shared_ptr<RtcMediaStream>> FakeRtcBackend::getUserMedia(Json constraints)
{
    // Recorded before the delay and the failure checks, so refused requests appear in the list
    // too.
    mediaRequests.push_back(constraints);
    if (operationDelayMs > 0)
        co_await sleepFor(operationDelayMs, &clock());
    if (failUserMedia)
        throw RtcError("no capture device");
    // Anything but false counts as a request, including an object of constraints; a missing key
    // does not.
    const auto asks = [&constraints](const char* kind) {
        const auto it = constraints.find(kind);
        return it != constraints.end() && !(it->is_boolean() && !it->get<bool>());
    };
    // Checked before the camera: with both devices missing, a video request fails with "no
    // microphone".
    if (noMicrophone && asks("audio"))
        throw RtcError("no microphone");
    if (noCamera && asks("video"))
        throw RtcError("no camera");
    // Streams and tracks draw on one counter: a first capture with audio and video gives "local1",
    // "t2" and "t3".
    auto stream = std::make_shared<RtcMediaStream>(QStringLiteral("local%1").arg(g_nextTrack++));
    for (const char* kind : {"audio", "video"}) {
        const auto it = constraints.find(kind);
        if (it == constraints.end() || (it->is_boolean() && !it->get<bool>()))
            continue;
        auto track = std::make_shared<FakeMediaTrack>(
            QString::fromLatin1(kind), QStringLiteral("t%1").arg(g_nextTrack++));
        track->switchable = cameraSwitchable;
        capturedTracks.push_back(track);
        stream->addTrack(track);
    }
    co_return stream;
}

QCoro::Task<std::shared_ptr<RtcPeerConnection>> FakeRtcBackend::createPeerConnection(Json configuration)
{
    configurations.push_back(configuration);
    if (operationDelayMs > 0)
        co_await sleepFor(operationDelayMs, &clock());
    if (failCreatePeerConnection)
        throw RtcError("peer connection refused");
    auto pc = std::make_shared<FakePeerConnection>(
        this, QStringLiteral("pc%1").arg(g_nextConnection++), configuration);
    // Closed connections stay in this list, so openConnections has to filter them by their flag.
    connections.push_back(pc);
    co_return pc;
}

// Goes by the tracks handed out, not by streams, so a track still counts after its stream is
// dropped until stop() has run on it.
int FakeRtcBackend::liveTracks() const
{
    int live = 0;
    for (const auto& track : capturedTracks)
        if (!track->stopped())
            ++live;
    return live;
}

int FakeRtcBackend::openConnections() const
{
    int open = 0;
    for (const auto& pc : connections)
        if (!pc->closed)
            ++open;
    return open;
}
