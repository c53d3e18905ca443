#include "calls/call_engine.h"

#include "calls/call_bounds.h"
#include "calls/call_failure.h"
#include "calls/ice_config.h"
#include "core/random.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

QString shortCallId(const QString& callId)
{
    return callId.left(8);
}

// How a call ends when the peer sends "end" with `why`, in `phase`. A ringing call the peer gave up
// on is not answered; what the peer says went wrong is kept, so that both sides log the same end.
CallEndReason endFromPeer(CallPhase phase, const QString& why)
{
    if (why == QLatin1String("failed"))
        return CallEndReason::failed;
    if (phase == CallPhase::outgoing) {
        if (why == QLatin1String(CallEngine::kUnreachableEndReason))
            return CallEndReason::unreachable;
        if (why == QLatin1String("busy"))
            return CallEndReason::busy;
        if (why == QLatin1String("declined"))
            return CallEndReason::declined;
        return CallEndReason::noAnswer;
    }
    return phase == CallPhase::incoming ? CallEndReason::noAnswer : CallEndReason::hangup;
}

QString textOf(const Json& control, const char* key)
{
    const auto it = control.find(key);
    return it != control.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                  : QString();
}

} // namespace

CallEngine::CallEngine(
    std::shared_ptr<RtcBackend> backend, Callbacks callbacks, Options options, QObject* parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_callbacks(std::move(callbacks))
    , m_clock(options.clock)
    , m_fallbackIceServers(
          options.fallbackIceServers.is_array() ? options.fallbackIceServers : ice::defaultStunServers())
    , _ringTimer(options.clock)
    , _connectTimer(options.clock)
    , _endedTimer(options.clock)
    , _iceFlushTimer(options.clock)
    , _ringPlayer(options.ringPlayer ? std::move(options.ringPlayer) : std::make_unique<QtRingPlayer>())
    , _hapticTimer(options.clock)
{
}

CallEngine::~CallEngine()
{
    // Handlers of a connection still owned here must not reach a destroyed engine.
    if (_pc)
        _pc->detachHandlers();
    _release();
}

// ---- helpers ----

void CallEngine::_log(const QString& action, std::optional<Json> data, const QString& category)
{
    if (m_callbacks.log)
        m_callbacks.log(category.isEmpty() ? QStringLiteral("call") : category, action, std::move(data));
}

void CallEngine::_send(const Json& control)
{
    if (session && m_callbacks.sendCtl)
        m_callbacks.sendCtl(session->peer, control);
}

Json CallEngine::_control(const QString& kind) const
{
    Json control = Json::object();
    control["op"] = "call";
    control["kind"] = kind;
    control["callId"] = session ? session->callId : QString();
    return control;
}

Json CallEngine::withKey(Json control, const char* key, Json value)
{
    control[key] = std::move(value);
    return control;
}

QString CallEngine::_newCallId()
{
    static constexpr char kHex[] = "0123456789abcdef";
    QString id;
    for (int i = 0; i < kCallIdLength; ++i)
        id += QLatin1Char(kHex[rnd::uniform(16)]);
    return id;
}

QString CallEngine::_shortCall() const
{
    return session ? shortCallId(session->callId) : QString();
}

Clock& CallEngine::clock() const
{
    return m_clock ? *m_clock : Clock::instance();
}

// ---- placing and answering ----

QCoro::Task<void> CallEngine::startCall(QString peer, bool video)
{
    if (phase != CallPhase::idle)
        co_return;
    _endedTimer.stop();
    endReason.reset();
    _beginCall();
    CallSession fresh;
    fresh.peer = peer;
    fresh.callId = _newCallId();
    fresh.incoming = false;
    fresh.show = !(m_callbacks.hideMyIdentity && m_callbacks.hideMyIdentity());
    fresh.video = video;
    fresh.videoOn = video;
    session = fresh;
    phase = CallPhase::outgoing;
    notify();
    const quint64 generation = _callGeneration;
    _log(QStringLiteral("start_out"), Json{{"call", _shortCall()}, {"video", video}});
    _startRing(false);

    try {
        co_await _openMedia(video, generation);
        co_await _createPc(generation);
        auto pc = _pc;
        const RtcSessionDescription offer = co_await pc->createOffer(Json::object());
        if (!_isCurrent(generation))
            co_return;
        co_await pc->setLocalDescription(offer);
        if (!_isCurrent(generation))
            co_return;
        _logFingerprint(offer.sdp);
        Json control = _control(QStringLiteral("offer"));
        control["sdp"] = offer.toJson();
        control["video"] = video;
        control["show"] = session->show;
        control["ts"] = clock().nowMs() / 1000;
        _send(control);
    } catch (const Superseded&) {
        co_return;
    } catch (const std::exception& error) {
        if (_isCurrent(generation))
            _fail(QStringLiteral("call_offer_fail"), QString::fromUtf8(error.what()));
        co_return;
    }

    _ringTimer.start(kRingTimeoutMs, [this]() {
        if (phase != CallPhase::outgoing)
            return;
        _send(_endControl(QStringLiteral("timeout")));
        _teardown(CallEndReason::noAnswer);
    });
}

QCoro::Task<void> CallEngine::accept()
{
    if (phase != CallPhase::incoming || !session || !_pendingOffer)
        co_return;
    _ringTimer.stop();
    _stopRing();
    phase = CallPhase::connecting;
    notify();
    _log(QStringLiteral("accept"), Json{{"call", _shortCall()}});
    const quint64 generation = _callGeneration;

    try {
        co_await _openMedia(session->video, generation);
        co_await _createPc(generation);
        auto pc = _pc;
        const RtcSessionDescription offer = *_pendingOffer;
        _logFingerprint(offer.sdp);
        co_await pc->setRemoteDescription(offer);
        if (!_isCurrent(generation))
            co_return;
        _pendingOffer.reset();
        co_await _drainIce();
        if (!_isCurrent(generation))
            co_return;
        const RtcSessionDescription answer = co_await pc->createAnswer(Json::object());
        if (!_isCurrent(generation))
            co_return;
        co_await pc->setLocalDescription(answer);
        if (!_isCurrent(generation))
            co_return;
        Json control = _control(QStringLiteral("answer"));
        control["sdp"] = answer.toJson();
        _send(control);
        _armConnectTimeout();
    } catch (const Superseded&) {
        co_return;
    } catch (const std::exception& error) {
        if (_isCurrent(generation))
            _fail(QStringLiteral("call_accept_fail"), QString::fromUtf8(error.what()));
    }
}

void CallEngine::_fail(const QString& errorAction, const QString& error)
{
    _log(errorAction, Json{{"err", error}}, QStringLiteral("error"));
    _send(_endControl(QStringLiteral("failed")));
    _teardown(CallEndReason::failed);
}

void CallEngine::reject()
{
    if (phase != CallPhase::incoming || !session)
        return;
    _send(_control(QStringLiteral("reject")));
    _teardown(CallEndReason::declined, true);
}

void CallEngine::hangUp()
{
    if (!session)
        return;
    _send(_endControl(QStringLiteral("hangup")));
    _teardown(CallEndReason::hangup, true);
}

void CallEngine::shutdown()
{
    if (phase == CallPhase::idle)
        return;
    if (session)
        _send(_endControl(QStringLiteral("hangup")));
    _endedTimer.stop();
    _teardown(CallEndReason::hangup, true);
}

void CallEngine::_armConnectTimeout()
{
    _connectTimer.stop();
    _connectTimer.start(kConnectTimeoutMs, [this]() {
        if (phase != CallPhase::connecting)
            return;
        _log(QStringLiteral("connect_timeout"), Json::object());
        _send(_endControl(QStringLiteral("failed")));
        _teardown(CallEndReason::failed);
    });
}

// ---- receiving ----

QCoro::Task<void> CallEngine::handleCtl(QString sender, Json control)
{
    if (!control.is_object())
        co_return;
    auto kindIt = control.find("kind");
    auto idIt = control.find("callId");
    if (kindIt == control.end() || !kindIt->is_string() || idIt == control.end() || !idIt->is_string())
        co_return;
    // A call id is a short text of this system's own making; a longer one is no call of ours and is
    // not echoed back whole in a reply.
    if (idIt->get_ref<const std::string&>().size() > size_t(callbounds::kMaxCallIdLength))
        co_return;
    const QString kind = QString::fromStdString(kindIt->get<std::string>());
    const QString callId = QString::fromStdString(idIt->get<std::string>());

    if (kind == QLatin1String("offer")) {
        _onOffer(sender, callId, control);
        co_return;
    }

    if (!session || session->callId != callId || phase == CallPhase::idle || phase == CallPhase::ended)
        co_return;
    // The call id alone is no proof: only the peer of the call may steer it.
    if (sender != session->peer)
        co_return;
    const quint64 generation = _callGeneration;

    if (kind == QLatin1String("answer")) {
        co_await _onAnswer(control, generation);
    } else if (kind == QLatin1String("ice")) {
        auto cand = control.find("cand");
        if (cand != control.end() && cand->is_object())
            co_await _addRemoteCandidate(*cand);
    } else if (kind == QLatin1String("ice_batch")) {
        auto cands = control.find("cands");
        if (cands == control.end() || !cands->is_array())
            co_return;
        // One batch holds no more than the queue does; the rest is dropped unread.
        const size_t taken = std::min(cands->size(), size_t(callbounds::kMaxQueuedCandidates));
        _candidates.dropped += int(cands->size() - taken);
        const Json list(cands->begin(), cands->begin() + std::ptrdiff_t(taken));
        for (const auto& cand : list) {
            if (!_isCurrent(generation))
                co_return;
            if (cand.is_object())
                co_await _addRemoteCandidate(cand);
        }
    } else if (kind == QLatin1String("vreq")) {
        if (phase == CallPhase::active && !session->video) {
            peerWantsVideo = true;
            _log(QStringLiteral("vreq_in"), Json{{"call", _shortCall()}});
            notify();
        }
    } else if (kind == QLatin1String("vok")) {
        if (videoRequestPending) {
            videoRequestPending = false;
            co_await _runVideoUpgrade(generation);
        }
    } else if (kind == QLatin1String("vno")) {
        if (videoRequestPending) {
            videoRequestPending = false;
            // A "vno" with a reason: the peer said yes but its camera would not open.
            const QString why = textOf(control, "reason");
            if (why.isEmpty()) {
                _log(QStringLiteral("vreq_declined"), Json::object());
            } else {
                videoNotice = peerVideoUpgradeFailureText(why);
                _log(QStringLiteral("vreq_failed_peer"), Json{{"err", why}});
            }
            notify();
        }
    } else if (kind == QLatin1String("vfail")) {
        if (phase == CallPhase::active) {
            _videoUpgradeAgreed = false;
            _dropUpgradeCapture();
            videoNotice = peerVideoUpgradeFailureText(textOf(control, "reason"));
            _log(QStringLiteral("upgrade_failed_peer"), Json{{"call", _shortCall()}});
            notify();
        }
    } else if (kind == QLatin1String("reoffer")) {
        co_await _onReoffer(control, generation);
    } else if (kind == QLatin1String("reanswer")) {
        co_await _onReanswer(control, generation);
    } else if (kind == QLatin1String("reject")) {
        if (phase == CallPhase::outgoing) {
            _send(_endControl(QStringLiteral("declined")));
            _teardown(CallEndReason::declined);
        }
    } else if (kind == QLatin1String("busy")) {
        if (phase == CallPhase::outgoing) {
            _send(_endControl(QStringLiteral("busy")));
            _teardown(CallEndReason::busy);
        }
    } else if (kind == QLatin1String("answered")) {
        if (phase == CallPhase::incoming) {
            _log(QStringLiteral("ring_cancelled"),
                Json{{"call", _shortCall()}, {"why", "answered_elsewhere"}});
            session->handledElsewhere = true;
            _teardown(CallEndReason::hangup);
        }
    } else if (kind == QLatin1String("end")) {
        const QString why = textOf(control, "reason");
        // The peer gave up ringing: its next offer right after is folded into this missed call.
        if (phase == CallPhase::incoming)
            _lastPeerEnd = PeerEnd{sender, clock().monotonicMs(), 0};
        // The caller ends a call as declined only after a device of this account declined it.
        if (phase == CallPhase::incoming && why == QLatin1String("declined"))
            session->handledElsewhere = true;
        _teardown(endFromPeer(phase, why));
    }
}

void CallEngine::_sendTo(
    const QString& peer, const QString& kind, const QString& callId, const QString& reason)
{
    if (!m_callbacks.sendCtl)
        return;
    Json control = Json::object();
    control["op"] = "call";
    control["kind"] = kind;
    control["callId"] = callId;
    if (!reason.isEmpty())
        control["reason"] = reason;
    m_callbacks.sendCtl(peer, control);
}

void CallEngine::_onOffer(const QString& sender, const QString& callId, const Json& control)
{
    if (session && phase != CallPhase::ended) {
        if (callId != session->callId) {
            _sendTo(sender, QStringLiteral("busy"), callId);
            _log(QStringLiteral("busy_reply"), Json{{"call", shortCallId(callId)}});
        }
        return;
    }
    const auto offer = RtcSessionDescription::fromControl(control, "offer");
    if (!offer)
        return;
    if (auto ts = control.find("ts"); ts != control.end()) {
        if (!ts->is_number())
            return;
        double age = std::numeric_limits<double>::quiet_NaN();
        if (!callbounds::offerTimeAcceptable(
                ts->get<double>(), clock().nowMs() / 1000, kMaxOfferAgeSeconds, &age)) {
            if (std::isfinite(age)) {
                const Json logged = std::fabs(age) > 1e15 ? Json(age) : Json(qint64(age));
                _log(age < 0 ? QStringLiteral("offer_future") : QStringLiteral("offer_stale"),
                    Json{{"age", logged}});
            }
            return;
        }
    }
    // A description that cannot work would ring for nothing and fail only when answered.
    if (!callbounds::sdpHasUsableShape(offer->sdp)) {
        _log(QStringLiteral("offer_bad_sdp"), Json{{"call", shortCallId(callId)}}, QStringLiteral("error"));
        _sendTo(sender, QStringLiteral("end"), callId, QStringLiteral("failed"));
        return;
    }
    const qint64 monotonic = clock().monotonicMs();
    if (_lastPeerEnd && _lastPeerEnd->peer == sender && monotonic - _lastPeerEnd->atMs < kRingFoldMs) {
        _lastPeerEnd->atMs = monotonic;
        const int folded = ++_lastPeerEnd->folded;
        _sendTo(sender, QStringLiteral("busy"), callId);
        // 1, 10, 100, ...: a run of offers leaves a few lines, not one each.
        int step = 1;
        while (step < folded && step <= std::numeric_limits<int>::max() / 10)
            step *= 10;
        if (step == folded)
            _log(QStringLiteral("ring_folded"), Json{{"call", shortCallId(callId)}, {"n", folded}});
        return;
    }

    _endedTimer.stop();
    endReason.reset();
    _beginCall();
    CallSession fresh;
    fresh.peer = sender;
    fresh.callId = callId;
    fresh.incoming = true;
    auto show = control.find("show");
    fresh.show = !(show != control.end() && show->is_boolean() && !show->get<bool>());
    auto video = control.find("video");
    fresh.video = video != control.end() && video->is_boolean() && video->get<bool>();
    fresh.videoOn = fresh.video;
    session = fresh;
    _pendingOffer = *offer;
    phase = CallPhase::incoming;
    notify();

    _log(QStringLiteral("ring_in"), Json{{"call", _shortCall()}});
    const QString asset = m_callbacks.ringtoneFor ? m_callbacks.ringtoneFor(sender, fresh.show)
                                                  : QString::fromLatin1(kRingtoneAsset);
    _startRing(true, asset);
    if (m_callbacks.onRaiseSurface)
        m_callbacks.onRaiseSurface();

    _ringTimer.start(kRingTimeoutMs, [this]() {
        if (phase == CallPhase::incoming)
            _teardown(CallEndReason::noAnswer);
    });
}

void CallEngine::_beginCall()
{
    ++_callGeneration;
    // Nothing of an earlier call may leak into this one.
    _pendingRemoteCandidates.clear();
    _candidates = CandidateSummary();
    _outgoingCandidates.clear();
    _iceFlushTimer.stop();
    _remoteDescriptionApplied = false;
    _pendingOffer.reset();
    _pendingRemoteStream.reset();
    _videoUpgradeAgreed = false;
    peerWantsVideo = false;
    videoRequestPending = false;
}

QCoro::Task<void> CallEngine::_onAnswer(Json control, quint64 generation)
{
    const auto answer = RtcSessionDescription::fromControl(control, "answer");
    if (!answer || !_pc)
        co_return;
    // Only a caller still waiting applies an answer; a second answer (another device of the callee
    // answering at the same moment) would only break the running negotiation.
    if (phase != CallPhase::outgoing)
        co_return;
    auto pc = _pc;
    _ringTimer.stop();
    _stopRing();
    phase = CallPhase::connecting;
    notify();
    _logFingerprint(answer->sdp);
    try {
        co_await pc->setRemoteDescription(*answer);
        if (!_isCurrent(generation))
            co_return;
        co_await _drainIce();
        if (!_isCurrent(generation))
            co_return;
    } catch (const std::exception& error) {
        if (_isCurrent(generation))
            _fail(QStringLiteral("call_answer_fail"), QString::fromUtf8(error.what()));
        co_return;
    }
    _armConnectTimeout();
    _send(_control(QStringLiteral("answered")));
}

QCoro::Task<void> CallEngine::_onReoffer(Json control, quint64 generation)
{
    const auto offer = RtcSessionDescription::fromControl(control, "offer");
    if (!offer || !_pc)
        co_return;
    // The camera goes on only after this side said yes to the peer's request.
    if (!_videoUpgradeAgreed) {
        _log(QStringLiteral("reoffer_refused"), Json{{"call", _shortCall()}});
        co_return;
    }
    _videoUpgradeAgreed = false;
    auto pc = _pc;
    try {
        co_await pc->setRemoteDescription(*offer);
        if (!_isCurrent(generation))
            co_return;
        co_await _enableLocalVideo(generation);
        const RtcSessionDescription answer = co_await pc->createAnswer(Json::object());
        if (!_isCurrent(generation))
            co_return;
        co_await pc->setLocalDescription(answer);
        if (!_isCurrent(generation))
            co_return;
        Json reply = _control(QStringLiteral("reanswer"));
        reply["sdp"] = answer.toJson();
        _send(reply);
        session->video = true;
        session->videoOn = true;
        _log(QStringLiteral("upgraded_video"), Json{{"role", "answerer"}});
        notify();
    } catch (const Superseded&) {
    } catch (const std::exception& error) {
        _log(QStringLiteral("upgrade_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
        if (_isCurrent(generation))
            _videoUpgradeFailed(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> CallEngine::_onReanswer(Json control, quint64 generation)
{
    const auto answer = RtcSessionDescription::fromControl(control, "answer");
    if (!answer || !_pc)
        co_return;
    auto pc = _pc;
    try {
        co_await pc->setRemoteDescription(*answer);
        if (!_isCurrent(generation))
            co_return;
        _log(QStringLiteral("upgraded_video"), Json{{"role", "offerer"}});
        notify();
    } catch (const std::exception& error) {
        _log(QStringLiteral("upgrade_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
    }
}

void CallEngine::_onConnectionState(RtcPeerConnectionState state)
{
    if (!session)
        return;
    if (state == RtcPeerConnectionState::Connected) {
        if (phase != CallPhase::connecting && phase != CallPhase::outgoing)
            return;
        _connectTimer.stop();
        phase = CallPhase::active;
        session->connectedAt = clock().nowMs();
        _connectedMonotonicMs = clock().monotonicMs();
        _log(QStringLiteral("connected"), Json{{"call", _shortCall()}});
        notify();
    } else if (state == RtcPeerConnectionState::Failed) {
        _log(QStringLiteral("pc_failed"), Json{{"call", _shortCall()}});
        _send(_endControl(QStringLiteral("failed")));
        _teardown(CallEndReason::failed);
    }
}

// ---- video upgrade ----

void CallEngine::requestVideoUpgrade()
{
    if (!session || phase != CallPhase::active || session->video)
        return;
    videoRequestPending = true;
    videoNotice.reset();
    _send(_control(QStringLiteral("vreq")));
    _log(QStringLiteral("vreq_out"), Json{{"call", _shortCall()}});
    notify();
}

QCoro::Task<void> CallEngine::respondVideoUpgrade(bool accept)
{
    if (!peerWantsVideo)
        co_return;
    peerWantsVideo = false;
    videoNotice.reset();
    if (accept && session && _localStream && _localStream->videoTracks().empty()) {
        // The camera opens before the yes: without one the peer hears why instead of waiting for a
        // video that never comes (a peer that does not read the reason takes it as a no).
        const quint64 generation = _callGeneration;
        try {
            auto capture = co_await m_backend->getUserMedia(upgradeConstraints());
            _upgradeCapture = std::move(capture);
            if (!_isCurrent(generation)) {
                _dropUpgradeCapture();
                co_return;
            }
        } catch (const std::exception& error) {
            if (!_isCurrent(generation))
                co_return;
            const QString why = QString::fromUtf8(error.what());
            _log(QStringLiteral("upgrade_fail"), Json{{"err", why}}, QStringLiteral("error"));
            videoNotice = videoUpgradeFailureText(why);
            _send(withKey(_control(QStringLiteral("vno")), "reason", videoFailureWireReason(why)));
            notify();
            co_return;
        }
    }
    _videoUpgradeAgreed = accept;
    _send(_control(accept ? QStringLiteral("vok") : QStringLiteral("vno")));
    notify();
}

QCoro::Task<void> CallEngine::_runVideoUpgrade(quint64 generation)
{
    if (!session || !_pc)
        co_return;
    auto pc = _pc;
    try {
        co_await _enableLocalVideo(generation);
        const RtcSessionDescription offer = co_await pc->createOffer(Json::object());
        if (!_isCurrent(generation))
            co_return;
        co_await pc->setLocalDescription(offer);
        if (!_isCurrent(generation))
            co_return;
        Json control = _control(QStringLiteral("reoffer"));
        control["sdp"] = offer.toJson();
        _send(control);
        session->video = true;
        session->videoOn = true;
        notify();
    } catch (const Superseded&) {
    } catch (const std::exception& error) {
        _log(QStringLiteral("upgrade_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
        if (_isCurrent(generation))
            _videoUpgradeFailed(QString::fromUtf8(error.what()));
    }
}

void CallEngine::_videoUpgradeFailed(const QString& error)
{
    videoNotice = videoUpgradeFailureText(error);
    _send(withKey(_control(QStringLiteral("vfail")), "reason", videoFailureWireReason(error)));
    notify();
}

// ---- teardown ----

void CallEngine::_teardown(CallEndReason reason, bool mineEnded)
{
    _ringTimer.stop();
    _connectTimer.stop();
    _iceFlushTimer.stop();
    _outgoingCandidates.clear();
    _stopRing();

    endReason = reason;
    peerWantsVideo = false;
    videoRequestPending = false;
    videoNotice.reset();
    _videoUpgradeAgreed = false;
    const bool connected = session && session->connectedAt.has_value();
    ++_callGeneration;

    if (session && session->callId != _lastEndedCallId) {
        _lastEndedCallId = session->callId;
        const qint64 duration = connected ? (clock().monotonicMs() - _connectedMonotonicMs) / 1000 : 0;
        if (m_callbacks.onCallEnded) {
            try {
                m_callbacks.onCallEnded(*session, reason, duration);
            } catch (...) {
            }
        }
    }

    _logCandidateSummary();
    _release();
    _log(QStringLiteral("ended"), Json{{"reason", callEndReasonName(reason)}});

    if (mineEnded && (connected || reason == CallEndReason::declined)) {
        _endedTimer.stop();
        phase = CallPhase::idle;
        session.reset();
        notify();
        return;
    }
    phase = CallPhase::ended;
    notify();
    _endedTimer.start(kEndedDisplayMs, [this]() {
        phase = CallPhase::idle;
        session.reset();
        endReason.reset();
        notify();
    });
}
