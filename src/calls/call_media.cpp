// The media half of the one-to-one call engine: capture, the peer connection and its events, ICE
// candidates in both directions, the video upgrade, ring tones and the in-call toggles.
#include "calls/call_engine.h"

#include "calls/call_bounds.h"
#include "calls/call_failure.h"
#include "calls/ice_config.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// QCoro tasks start at once and run on after their Task object is dropped, so callers may start
// this and not await it. The by-value pointer keeps the stream alive until then, and errors end
// here because nobody is left to receive them.
QCoro::Task<void> disposeQuietly(std::shared_ptr<RtcMediaStream> stream)
{
    try {
        if (stream)
            co_await stream->dispose();
    } catch (...) {
    }
}

QCoro::Task<void> closeQuietly(std::shared_ptr<RtcPeerConnection> pc)
{
    try {
        if (pc)
            co_await pc->close();
    } catch (...) {
    }
}

// Takes shares of the objects by value, so they outlive the engine members that held them. Tracks
// are stopped before their stream is disposed, and the connection closes last.
QCoro::Task<void> releaseMedia(std::shared_ptr<RtcPeerConnection> pc, std::shared_ptr<RtcMediaStream> stream,
    std::shared_ptr<VideoRenderer> local, std::shared_ptr<VideoRenderer> remote)
{
    try {
        if (stream) {
            for (const auto& track : stream->tracks())
                co_await track->stop();
            co_await stream->dispose();
        }
        if (pc)
            co_await pc->close();
    } catch (...) {
    }
    // A separate block, so that an error while stopping media does not keep the renderers from
    // being detached and disposed. Both lose their source before either is disposed.
    try {
        if (local)
            local->setSource(nullptr);
        if (remote)
            remote->setSource(nullptr);
        if (local)
            local->dispose();
        if (remote)
            remote->dispose();
    } catch (...) {
    }
}

// The player is a plain pointer and is not owned here, so it must outlive the playback that is
// awaited.
QCoro::Task<void> playQuietly(RingPlayer* player, QString asset)
{
    try {
        co_await player->play(asset);
    } catch (...) {
    }
}

QCoro::Task<void> stopQuietly(RingPlayer* player)
{
    try {
        co_await player->stop();
    } catch (...) {
    }
}

// An absent callback and a failing one both give an empty array, which _createPc then replaces
// with the fallback servers. A failed lookup therefore does not stop the call.
QCoro::Task<Json> fetchIceServers(std::function<QCoro::Task<Json>()> callback)
{
    if (!callback)
        co_return Json::array();
    try {
        Json list = co_await callback();
        co_return list;
    } catch (...) {
        co_return Json::array();
    }
}

// What a candidate costs while it waits in the queue.
qint64 candidateBytes(const RtcIceCandidate& candidate)
{
    // QString holds two-byte units: a candidate of 100 characters with a one-character sdpMid
    // costs 200 + 2 bytes plus the size of the struct. Absent texts cost nothing beyond the
    // struct.
    return (candidate.candidate ? candidate.candidate->size() : 0) * qint64(sizeof(QChar))
        + (candidate.sdpMid ? candidate.sdpMid->size() : 0) * qint64(sizeof(QChar))
        + qint64(sizeof(candidate));
}

// Whether `map`'s `key` is a text of more than `limit` bytes.
bool textLongerThan(const Json& map, const char* key, int limit)
{
    // Measures the UTF-8 bytes inside the JSON value by reference, without copying. A missing key
    // or a value that is not a string counts as not too long.
    const auto it = map.find(key);
    return it != map.end() && it->is_string() && it->get_ref<const std::string&>().size() > size_t(limit);
}

// Whether `candidate` still fits the queue of those that wait for the remote description.
bool fitsQueue(const std::vector<RtcIceCandidate>& queue, const RtcIceCandidate& candidate)
{
    // Two limits apply: the number of entries, and the bytes of the whole queue with the new
    // candidate included. The count must still be below its maximum, while a byte total exactly at
    // the limit is accepted.
    if (int(queue.size()) >= callbounds::kMaxQueuedCandidates)
        return false;
    qint64 bytes = candidateBytes(candidate);
    for (const RtcIceCandidate& queued : queue)
        bytes += candidateBytes(queued);
    return bytes <= callbounds::kMaxQueuedCandidateBytes;
}

} // namespace

Json CallEngine::videoConstraints()
{
    return Json{{"facingMode", "user"}, {"width", Json{{"ideal", 1280}}}, {"height", Json{{"ideal", 720}}},
        {"frameRate", Json{{"ideal", 24}}}};
}

Json CallEngine::callConstraints(bool video) const
{
    // Asked anew for each capture and off when no callback is set, so a changed setting takes
    // effect the next time devices are opened.
    const bool noise = m_callbacks.noiseSuppression && m_callbacks.noiseSuppression();
    Json constraints = Json::object();
    constraints["audio"]
        = Json{{"echoCancellation", true}, {"noiseSuppression", noise}, {"autoGainControl", true}};
    constraints["video"] = video ? videoConstraints() : Json(false);
    return constraints;
}

// Measures on the monotonic clock, so a change of the system's wall time during the call does not
// shift the duration. connectedAt serves only as the sign that the call has connected.
std::optional<qint64> CallEngine::connectedElapsedMs() const
{
    if (!session || !session->connectedAt)
        return std::nullopt;
    return std::max<qint64>(0, clock().monotonicMs() - _connectedMonotonicMs);
}

// Asks for the camera alone: the call already has its microphone in _localStream, and
// _enableLocalVideo adds the new video track to that stream.
Json CallEngine::upgradeConstraints()
{
    Json constraints = Json::object();
    constraints["audio"] = false;
    constraints["video"] = videoConstraints();
    return constraints;
}

// Opens the devices and, for video, the renderers. It has to finish before _createPc, which sends
// the tracks of _localStream and shows remote video in remoteRenderer. The generation marks the
// call this work belongs to; if another has taken over during the wait, Superseded is thrown.
QCoro::Task<void> CallEngine::_openMedia(bool video, quint64 generation)
{
    // A stream that is already open is reused, so a second pass does not ask for the devices
    // again.
    if (!_localStream) {
        std::shared_ptr<RtcMediaStream> stream;
        try {
            stream = co_await m_backend->getUserMedia(callConstraints(video));
        } catch (const RtcError& error) {
            // No device, or one that would not open: logged, so the screen can say why the call ended.
            if (_isCurrent(generation)) {
                const QString why = QString::fromUtf8(error.what());
                _log(QString::fromLatin1(kMediaFailAction), Json{{"video", video}, {"err", why}},
                    QStringLiteral("error"));
                // Kept with the call: its end and its history line say why.
                if (session)
                    session->failure = why;
            }
            // The error still goes to the caller, even when the call is no longer current and
            // nothing was logged.
            throw;
        }
        if (!_isCurrent(generation)) {
            // The call ended while the devices opened: close them again at once.
            auto dispose = disposeQuietly(std::move(stream));
            throw Superseded();
        }
        _localStream = std::move(stream);
    }
    if (video) {
        localRenderer = std::make_shared<VideoRenderer>();
        localRenderer->initialize();
        localRenderer->setSource(_localStream);
        remoteRenderer = std::make_shared<VideoRenderer>();
        remoteRenderer->initialize();
        if (session)
            session->speakerOn = true;
    }
}

QCoro::Task<void> CallEngine::_createPc(quint64 generation)
{
    // The connection is built in steps with waits between them. After a wait the generation is
    // checked again, because the call may have ended meanwhile and its members may belong to
    // another one.
    Json servers = co_await fetchIceServers(m_callbacks.iceServers);
    if (!servers.is_array() || servers.empty())
        servers = m_fallbackIceServers;
    if (!_isCurrent(generation))
        throw Superseded();
    _log(QStringLiteral("ice_cfg"), Json{{"turn", ice::hasTurn(servers)}});

    Json configuration = Json::object();
    configuration["iceServers"] = servers;
    configuration["sdpSemantics"] = "unified-plan";
    auto pc = co_await m_backend->createPeerConnection(configuration);
    if (!_isCurrent(generation)) {
        // This connection was not yet stored in _pc, so _release cannot know of it and it has to
        // be closed here.
        auto close = closeQuietly(std::move(pc));
        throw Superseded();
    }
    _pc = pc;
    // A new connection has no remote description yet. Until _drainIce sets this flag,
    // _addRemoteCandidate queues what the peer sends.
    _remoteDescriptionApplied = false;

    // Each handler is bound to this connection: once it is no longer the engine's, its late events
    // are dropped.
    RtcPeerConnection* const bound = pc.get();
    // The handlers hold a raw pointer used only for comparison. A shared one, stored inside the
    // connection's own handlers, would keep the connection alive through itself.
    pc->onIceConnectionState = [this, bound](RtcIceConnectionState state) {
        if (_pc.get() == bound)
            _log(QStringLiteral("ice_state"), Json{{"s", iceConnectionStateName(state)}});
    };
    pc->onIceGatheringState = [this, bound](RtcIceGatheringState state) {
        if (_pc.get() == bound)
            _log(QStringLiteral("ice_gather"), Json{{"s", iceGatheringStateName(state)}});
    };
    pc->onIceCandidate = [this, bound](const RtcIceCandidate& candidate) {
        // An empty candidate is WebRTC's mark for the end of gathering; it is neither counted nor
        // sent.
        if (_pc.get() != bound || !session || !candidate.candidate || candidate.candidate->isEmpty())
            return;
        _countCandidate(false, candidate.candidate);
        _outgoingCandidates.push_back(candidate.toJson());
        // The first candidate of a batch starts the timer and later ones join without restarting
        // it, so a steady stream of candidates cannot postpone sending beyond kIceBatchMs.
        if (!_iceFlushTimer.isActive())
            _iceFlushTimer.start(kIceBatchMs, [this]() { _flushIce(); });
    };
    pc->onConnectionState = [this, bound](RtcPeerConnectionState state) {
        if (_pc.get() == bound)
            _onConnectionState(state);
    };
    pc->onTrack = [this, bound](std::shared_ptr<RtcMediaTrack> track,
                      std::vector<std::shared_ptr<RtcMediaStream>> streams) {
        // Audio tracks are passed over here; only video needs a renderer.
        if (_pc.get() != bound || !track || track->kind() != QLatin1String("video") || streams.empty())
            return;
        if (remoteRenderer) {
            remoteRenderer->setSource(streams.front());
            _log(QStringLiteral("remote_video"));
            notify();
        } else {
            // The peer's video can arrive before this side has a renderer, as in an upgrade of a
            // voice call. The stream is kept until _enableLocalVideo makes one and attaches it.
            _pendingRemoteStream = streams.front();
            _log(QStringLiteral("remote_video_pending"));
        }
    };

    if (_localStream) {
        // The local copy keeps the stream alive across the waits, during which _release may empty
        // _localStream.
        auto stream = _localStream;
        for (const auto& track : stream->tracks()) {
            co_await pc->addTrack(track, stream);
            if (!_isCurrent(generation))
                throw Superseded();
        }
    }
}

QCoro::Task<void> CallEngine::_addRemoteCandidate(Json map)
{
    // A candidate beyond its length is dropped before anything is copied out of the control.
    if (textLongerThan(map, "candidate", callbounds::kMaxCandidateLength)
        || textLongerThan(map, "sdpMid", callbounds::kMaxCandidateMidLength)) {
        ++_candidates.dropped;
        co_return;
    }
    RtcIceCandidate candidate = RtcIceCandidate::fromJson(map);
    // Candidates can overtake the description they belong to, and a connection cannot take them
    // before it. They wait here until _drainIce hands them over.
    const bool queued = !_remoteDescriptionApplied || !_pc;
    if (queued && !fitsQueue(_pendingRemoteCandidates, candidate)) {
        ++_candidates.dropped;
        co_return;
    }
    // Counted only once accepted, so a candidate shows up in the summary either under its type or
    // as dropped, not both.
    _countCandidate(true, candidate.candidate);
    if (queued) {
        _pendingRemoteCandidates.push_back(std::move(candidate));
        co_return;
    }
    auto pc = _pc;
    try {
        // A refused candidate is ignored: the others may still give a working path, so one failure
        // must not end the call.
        co_await pc->addCandidate(candidate);
    } catch (...) {
    }
}

// To be called once the remote description has been applied. Hands over the waiting candidates in
// the order they came.
QCoro::Task<void> CallEngine::_drainIce()
{
    // Set before the first wait, so candidates arriving during the loop go straight to the
    // connection. Left until the end, they would join a queue that has already been taken.
    _remoteDescriptionApplied = true;
    auto queued = std::move(_pendingRemoteCandidates);
    _pendingRemoteCandidates.clear();
    auto pc = _pc;
    if (!pc)
        co_return;
    for (const auto& candidate : queued) {
        // The call can end or get another connection during a wait; the remaining candidates
        // belong to the old one and are given up.
        if (_pc != pc)
            co_return;
        try {
            co_await pc->addCandidate(candidate);
        } catch (...) {
        }
    }
}

// Sends the collected candidates as one "ice_batch" control. Stopping the timer first means a
// direct call leaves no later flush pending for the same batch. Without a session the candidates
// are discarded, so they cannot leak into the next call.
void CallEngine::_flushIce()
{
    _iceFlushTimer.stop();
    if (!session || _outgoingCandidates.empty()) {
        _outgoingCandidates.clear();
        return;
    }
    Json cands = Json::array();
    for (auto& candidate : _outgoingCandidates)
        cands.push_back(std::move(candidate));
    _outgoingCandidates.clear();
    Json control = _control(QStringLiteral("ice_batch"));
    control["cands"] = std::move(cands);
    _send(control);
}

void CallEngine::_countCandidate(bool incoming, const std::optional<QString>& text)
{
    if (!text)
        return;
    static const QRegularExpression typ(QStringLiteral("typ (\\w+)"));
    const auto match = typ.match(*text);
    // Only the known types are kept apart: what a peer names is not a key of the summary.
    static const QStringList known{
        QStringLiteral("host"), QStringLiteral("srflx"), QStringLiteral("prflx"), QStringLiteral("relay")};
    // "typ srflx" counts as srflx, "typ foo" as "other", and a text with no type as "?". The keys
    // thus stay limited to six whatever the peer sends.
    const QString name = match.hasMatch() && known.contains(match.captured(1)) ? match.captured(1)
        : match.hasMatch()                                                     ? QStringLiteral("other")
                                                                               : QStringLiteral("?");
    ++(incoming ? _candidates.in : _candidates.out)[name];
    if (text->contains(QStringLiteral(".local")))
        ++_candidates.mdns;
}

void CallEngine::_logCandidateSummary()
{
    if (_candidates.any()) {
        const auto counts = [](const QMap<QString, int>& byType) {
            Json map = Json::object();
            for (auto it = byType.begin(); it != byType.end(); ++it)
                map[it.key().toStdString()] = it.value();
            return map;
        };
        _log(QStringLiteral("cands"),
            Json{{"call", _shortCall()}, {"in", counts(_candidates.in)}, {"out", counts(_candidates.out)},
                {"mdns", _candidates.mdns}, {"dropped", _candidates.dropped}});
    }
    // Reset even when there was nothing to log, so the next call starts from zero.
    _candidates = CandidateSummary();
}

void CallEngine::_logFingerprint(const std::optional<QString>& sdp)
{
    if (!sdp)
        return;
    static const QRegularExpression fingerprint(QStringLiteral("a=fingerprint:\\S+ ([0-9A-Fa-f:]+)"));
    const auto match = fingerprint.match(*sdp);
    if (!match.hasMatch())
        return;
    // Eleven characters are the first four bytes with their colons, as in "AB:CD:EF:01": enough to
    // compare the logs of two devices by eye.
    _log(QStringLiteral("dtls_fp"), Json{{"fp", match.captured(1).left(11)}});
}

// Adds the camera to a running voice call. It does nothing without a stream and a connection, or
// when the stream already has video, so a repeated call adds no second track. Sending the new
// offer or answer is left to the caller.
QCoro::Task<void> CallEngine::_enableLocalVideo(quint64 generation)
{
    if (!_localStream || !_pc || !_localStream->videoTracks().empty())
        co_return;
    auto pc = _pc;
    auto stream = _localStream;
    // The responder opened its camera when it agreed; the requester opens it now.
    std::shared_ptr<RtcMediaStream> capture = std::move(_upgradeCapture);
    _upgradeCapture.reset();
    if (!capture)
        capture = co_await m_backend->getUserMedia(upgradeConstraints());
    if (!_isCurrent(generation)) {
        // The capture is not part of _localStream yet, so the release of the call did not cover
        // it.
        auto dispose = disposeQuietly(std::move(capture));
        throw Superseded();
    }
    const auto videos = capture->videoTracks();
    if (videos.empty())
        throw RtcError("no video track");
    const auto track = videos.front();
    // The track joins the call's own stream, so toggleVideo, switchCamera and _release find it
    // there like one opened at the start.
    stream->addTrack(track);
    co_await pc->addTrack(track, stream);
    if (!_isCurrent(generation))
        throw Superseded();

    if (!localRenderer) {
        localRenderer = std::make_shared<VideoRenderer>();
        localRenderer->initialize();
    }
    localRenderer->setSource(stream);
    if (!remoteRenderer) {
        remoteRenderer = std::make_shared<VideoRenderer>();
        remoteRenderer->initialize();
    }
    // Remote video that came before the renderer existed is attached now; onTrack will not report
    // it again.
    if (_pendingRemoteStream) {
        remoteRenderer->setSource(_pendingRemoteStream);
        _pendingRemoteStream.reset();
        _log(QStringLiteral("remote_video"));
    }
    if (session)
        session->speakerOn = true;
}

void CallEngine::_startRing(bool incoming, const QString& asset)
{
    // A ring already playing goes on unchanged, even if another asset or direction is asked for. A
    // given asset wins over the default tone, which depends on the direction.
    if (_ringing)
        return;
    _ringing = true;
    _ringPlayer->setLooping(true);
    const QString chosen = !asset.isEmpty() ? asset
        : incoming                          ? QString::fromLatin1(kRingtoneAsset)
                                            : QString::fromLatin1(kRingbackAsset);
    auto play = playQuietly(_ringPlayer.get(), chosen);
    if (incoming) {
        // The first pulse comes at once, because the repeating timer fires only after a full
        // interval.
        _ringPlayer->hapticPulse();
        _hapticTimer.startRepeating(kHapticIntervalMs, [this]() { _ringPlayer->hapticPulse(); });
    }
}

void CallEngine::_stopRing()
{
    // Does nothing unless a ring was started, so it can be called on any path out of ringing and
    // onLowerSurface runs once per ring.
    if (!_ringing)
        return;
    _ringing = false;
    if (m_callbacks.onLowerSurface)
        m_callbacks.onLowerSurface();
    _hapticTimer.stop();
    auto stop = stopQuietly(_ringPlayer.get());
}

// Empties the members first and lets the slow teardown run on by itself. With _pc already empty,
// late events of the old connection fail the check in their handlers, and a new call can fill the
// members before the old media has closed.
void CallEngine::_release()
{
    auto pc = std::move(_pc);
    auto stream = std::move(_localStream);
    auto local = std::move(localRenderer);
    auto remote = std::move(remoteRenderer);
    _pc.reset();
    _localStream.reset();
    localRenderer.reset();
    remoteRenderer.reset();
    _pendingRemoteStream.reset();
    _pendingOffer.reset();
    _pendingRemoteCandidates.clear();
    _remoteDescriptionApplied = false;
    // A camera opened for an upgrade but not yet used sits outside _localStream and needs its own
    // disposal.
    _dropUpgradeCapture();
    if (pc || stream || local || remote)
        auto release = releaseMedia(std::move(pc), std::move(stream), std::move(local), std::move(remote));
}

void CallEngine::_dropUpgradeCapture()
{
    if (_upgradeCapture)
        auto dispose = disposeQuietly(std::move(_upgradeCapture));
    _upgradeCapture.reset();
}

// ---- toggles ----

void CallEngine::toggleMute()
{
    if (!session || !_localStream)
        return;
    session->muted = !session->muted;
    // Muting disables the audio tracks and leaves them in the stream, so unmuting needs no new
    // capture.
    for (const auto& track : _localStream->audioTracks())
        track->setEnabled(!session->muted);
    notify();
}

void CallEngine::toggleVideo()
{
    // session->video says that the call has video at all, videoOn whether the camera is sending. A
    // voice call is therefore left alone here.
    if (!session || !session->video || !_localStream)
        return;
    session->videoOn = !session->videoOn;
    for (const auto& track : _localStream->videoTracks())
        track->setEnabled(session->videoOn);
    _log(session->videoOn ? QStringLiteral("video_on") : QStringLiteral("video_off"));
    notify();
}

void CallEngine::toggleSpeaker()
{
    if (!session)
        return;
    session->speakerOn = !session->speakerOn;
    notify();
}

QCoro::Task<void> CallEngine::switchCamera()
{
    if (!session || !session->video || !_localStream)
        co_return;
    const auto videos = _localStream->videoTracks();
    if (videos.empty())
        co_return;
    bool switched = false;
    try {
        switched = co_await videos.front()->switchCamera();
    } catch (...) {
        switched = false;
    }
    // The session is looked at again because the call can end while the camera changes over. The
    // flag flips only after a reported success, so it keeps matching the camera in use.
    if (!switched || !session)
        co_return;
    session->frontCamera = !session->frontCamera;
    _log(QStringLiteral("camera_flip"), Json{{"front", session->frontCamera}});
    notify();
}
