// The one-to-one call engine: at most one voice or video call at a time, driven through CallPhase by
// the user's operations and by the peer's "call" controls, with the call's media and peer connection
// (call_media.cpp). Every effect outside the engine goes through the callbacks it is given; it knows
// nothing of the relay, the sessions or the screens.
#pragma once

#include "calls/call_types.h"
#include "calls/ring_player.h"
#include "calls/rtc_backend.h"
#include "calls/video_renderer.h"
#include "core/clock.h"
#include "core/json.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct CallEngineOptions {
    Clock* clock = nullptr; // the process clock when none
    std::unique_ptr<RingPlayer> ringPlayer; // a QtRingPlayer when none
    // Used when iceServers fails or gives an empty list (null: the two public STUN defaults). Tests
    // that must not reach outside the machine set it to an empty list.
    Json fallbackIceServers = Json(nullptr);
};

class CallEngine : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kRingTimeoutMs = 45'000;
    static constexpr qint64 kConnectTimeoutMs = 30'000;
    static constexpr qint64 kEndedDisplayMs = 2'200;
    static constexpr qint64 kIceBatchMs = 250;
    static constexpr qint64 kHapticIntervalMs = 1'200;
    static constexpr qint64 kMaxOfferAgeSeconds = 90;
    static constexpr int kCallIdLength = 16;
    // An offer from the peer whose "end" came this recently does not ring again: it is answered
    // "busy", and a run of such offers stays one missed call.
    static constexpr qint64 kRingFoldMs = 2'000;
    static constexpr const char* kRingtoneAsset = "audio/ringtone.wav";
    static constexpr const char* kRingbackAsset = "audio/ringback.wav";
    // The "end" reason that tells a caller this account takes calls only from accounts it wrote to or
    // added. Peers that do not know it still end the call, as for any other reason.
    static constexpr const char* kUnreachableEndReason = "unreachable";

    struct Callbacks {
        std::function<void(const QString& peer, const Json& control)> sendCtl;
        std::function<void(const QString& category, const QString& action, std::optional<Json> data)> log;
        std::function<bool()> hideMyIdentity;
        std::function<bool()> noiseSuppression;
        std::function<QCoro::Task<Json>()> iceServers;
        std::function<void()> onRaiseSurface;
        std::function<void()> onLowerSurface;
        std::function<void(const CallSession& session, CallEndReason reason, qint64 durationSeconds)>
            onCallEnded;
        std::function<QString(const QString& caller, bool show)> ringtoneFor;
    };

    using Options = CallEngineOptions;

    CallEngine(std::shared_ptr<RtcBackend> backend, Callbacks callbacks, Options options = {},
        QObject* parent = nullptr);
    ~CallEngine() override;

    // Public state, read by the screens.
    CallPhase phase = CallPhase::idle;
    std::optional<CallSession> session;
    std::optional<CallEndReason> endReason;
    bool peerWantsVideo = false; // the peer asked to go to video; the user has not answered
    bool videoRequestPending = false; // the user asked the peer; no answer yet
    // Why the last video upgrade did not start, on this side or the peer's; cleared by the next
    // request and by the end of the call.
    std::optional<QString> videoNotice;
    std::shared_ptr<VideoRenderer> localRenderer;
    std::shared_ptr<VideoRenderer> remoteRenderer;

    QCoro::Task<void> handleCtl(QString sender, Json control);
    QCoro::Task<void> startCall(QString peer, bool video = false);
    QCoro::Task<void> accept();
    void reject();
    void hangUp();
    void shutdown();
    void requestVideoUpgrade();
    QCoro::Task<void> respondVideoUpgrade(bool accept);

    void toggleMute();
    void toggleVideo();
    void toggleSpeaker();
    QCoro::Task<void> switchCamera();

    // Constraints handed to the capture for a call start or answer, and for the video upgrade.
    Json callConstraints(bool video) const;
    static Json upgradeConstraints();
    // Time since the call connected on the monotonic clock, so that a step of the wall clock does
    // not move it; none before the call connected.
    std::optional<qint64> connectedElapsedMs() const;
    static Json videoConstraints();

Q_SIGNALS:
    void changed();

private:
    // Thrown inside an operation whose call was torn down while it waited; the operation stops quietly.
    struct Superseded : std::exception {
        const char* what() const noexcept override { return "call superseded"; }
    };

    void notify() { Q_EMIT changed(); }
    void _log(const QString& action, std::optional<Json> data = std::nullopt, const QString& category = {});
    void _send(const Json& control);
    Json _control(const QString& kind) const;
    Json _endControl(const QString& reason) const
    {
        return withKey(_control(QStringLiteral("end")), "reason", reason);
    }
    static Json withKey(Json control, const char* key, Json value);
    static QString _newCallId();
    QString _shortCall() const;
    bool _isCurrent(quint64 generation) const { return generation == _callGeneration && session.has_value(); }
    void _teardown(CallEndReason reason, bool mineEnded = false);
    void _fail(const QString& errorAction, const QString& error);
    void _armConnectTimeout();
    void _beginCall();
    void _onOffer(const QString& sender, const QString& callId, const Json& control);
    // A reply outside the current call (to an offer that does not ring).
    void _sendTo(const QString& peer, const QString& kind, const QString& callId, const QString& reason = {});
    Clock& clock() const;
    QCoro::Task<void> _runVideoUpgrade(quint64 generation);
    QCoro::Task<void> _onAnswer(Json control, quint64 generation);
    QCoro::Task<void> _onReoffer(Json control, quint64 generation);
    QCoro::Task<void> _onReanswer(Json control, quint64 generation);
    void _onConnectionState(RtcPeerConnectionState state);

    // Media half.
    QCoro::Task<void> _openMedia(bool video, quint64 generation);
    QCoro::Task<void> _createPc(quint64 generation);
    QCoro::Task<void> _drainIce();
    QCoro::Task<void> _addRemoteCandidate(Json map);
    void _flushIce();
    // Counts a candidate into the call's summary: one log line when the call ends, not one each.
    void _countCandidate(bool incoming, const std::optional<QString>& text);
    void _logCandidateSummary();
    void _logFingerprint(const std::optional<QString>& sdp);
    QCoro::Task<void> _enableLocalVideo(quint64 generation);
    // A video upgrade failed here: the user reads why and the peer is told ("vfail").
    void _videoUpgradeFailed(const QString& error);
    void _dropUpgradeCapture();
    void _startRing(bool incoming, const QString& asset = {});
    void _stopRing();
    void _release();

    std::shared_ptr<RtcBackend> m_backend;
    Callbacks m_callbacks;
    Clock* m_clock;
    Json m_fallbackIceServers;

    std::optional<QString> _lastEndedCallId;
    Timer _ringTimer;
    Timer _connectTimer;
    Timer _endedTimer;
    // Counts calls and teardowns, so that an operation resuming after a wait can tell whether the call
    // it worked for is still the current one.
    quint64 _callGeneration = 0;
    qint64 _connectedMonotonicMs = 0;
    bool _videoUpgradeAgreed = false; // this side sent "vok" and waits for the peer's re-offer
    // The camera opened when the user agreed to the peer's request, used by the re-offer's answer.
    std::shared_ptr<RtcMediaStream> _upgradeCapture;

    std::shared_ptr<RtcPeerConnection> _pc;
    std::shared_ptr<RtcMediaStream> _localStream;
    std::shared_ptr<RtcMediaStream> _pendingRemoteStream;
    std::optional<RtcSessionDescription> _pendingOffer;
    std::vector<RtcIceCandidate> _pendingRemoteCandidates;
    // The candidates of the current call by type, both ways, for its one summary line.
    struct CandidateSummary {
        QMap<QString, int> in;
        QMap<QString, int> out;
        int mdns = 0;
        int dropped = 0;
        bool any() const { return !in.isEmpty() || !out.isEmpty() || dropped > 0; }
    };
    CandidateSummary _candidates;
    // The last "end" a peer sent, on the monotonic clock, and how many offers were folded since.
    struct PeerEnd {
        QString peer;
        qint64 atMs = 0;
        int folded = 0;
    };
    std::optional<PeerEnd> _lastPeerEnd;
    bool _remoteDescriptionApplied = false;
    std::vector<Json> _outgoingCandidates;
    Timer _iceFlushTimer;
    std::unique_ptr<RingPlayer> _ringPlayer;
    Timer _hapticTimer;
    bool _ringing = false;
};
