// An in-memory WebRTC stack for tests and for running the engines without devices: capture gives
// tracks that stop when asked, peer connections write a small SDP that names their tracks, gather
// loopback candidates and report connected once both descriptions and a remote candidate are in.
// Events arrive through the clock (virtual time in tests), never inside the call that causes them.
#pragma once

#include "calls/rtc_backend.h"
#include "core/clock.h"

#include <QHash>

#include <memory>
#include <vector>

class FakeMediaTrack final : public RtcMediaTrack {
    Q_OBJECT

public:
    FakeMediaTrack(QString kind, QString id)
        : m_kind(std::move(kind))
        , m_id(std::move(id))
    {
    }
    QString kind() const override { return m_kind; }
    QString id() const override { return m_id; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    QCoro::Task<void> stop() override;
    QCoro::Task<bool> switchCamera() override;

    bool stopped() const { return m_stopped; }
    bool switchable = true;
    void pushFrame(const QImage& frame) { Q_EMIT frameReady(frame); }

private:
    QString m_kind;
    QString m_id;
    bool m_enabled = true;
    bool m_stopped = false;
};

class FakeRtcBackend;

class FakePeerConnection final : public RtcPeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
public:
    FakePeerConnection(FakeRtcBackend* backend, QString id, Json configuration);

    QCoro::Task<void> addTrack(
        std::shared_ptr<RtcMediaTrack> track, std::shared_ptr<RtcMediaStream> stream) override;
    QCoro::Task<RtcSessionDescription> createOffer(const Json& constraints) override;
    QCoro::Task<RtcSessionDescription> createAnswer(const Json& constraints) override;
    QCoro::Task<void> setLocalDescription(RtcSessionDescription description) override;
    QCoro::Task<void> setRemoteDescription(RtcSessionDescription description) override;
    QCoro::Task<void> addCandidate(RtcIceCandidate candidate) override;
    QCoro::Task<void> close() override;

    // Test controls: report a connection state now.
    void reportState(RtcPeerConnectionState state);

    QString id;
    Json configuration;
    std::vector<std::pair<std::shared_ptr<RtcMediaTrack>, std::shared_ptr<RtcMediaStream>>> senders;
    std::optional<RtcSessionDescription> localDescription;
    std::optional<RtcSessionDescription> remoteDescription;
    std::vector<RtcIceCandidate> addedCandidates;
    bool closed = false;
    bool connected = false;

private:
    QString sdp(const QString& type) const;
    void later(std::function<void()> action);
    void maybeConnect();
    void gather();
    QCoro::Task<void> delay();

    FakeRtcBackend* m_backend;
    QString m_signaling = QStringLiteral("stable");
    int m_version = 0;
    QHash<QString, std::shared_ptr<RtcMediaStream>> m_remoteStreams;
    QHash<QString, std::shared_ptr<RtcMediaTrack>> m_remoteTracks;
    int m_port;
};

class FakeRtcBackend final : public RtcBackend {
public:
    explicit FakeRtcBackend(Clock* clock = nullptr)
        : m_clock(clock)
    {
    }

    QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMedia(Json constraints) override;
    QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(Json configuration) override;

    Clock& clock() const { return m_clock ? *m_clock : Clock::instance(); }

    // Failures to inject.
    bool failUserMedia = false;
    // A machine without the device: asking for it fails as the real stack does.
    bool noCamera = false;
    bool noMicrophone = false;
    bool failCreatePeerConnection = false;
    bool failCreateOffer = false;
    bool failCreateAnswer = false;
    bool failSetRemoteDescription = false;
    bool cameraSwitchable = true;
    // Every asynchronous operation waits this long on the clock first (0: completes at once).
    qint64 operationDelayMs = 0;
    int candidatesPerGathering = 1;
    bool autoConnect = true;

    // What the engines asked for.
    std::vector<Json> mediaRequests;
    std::vector<Json> configurations;
    std::vector<std::shared_ptr<FakePeerConnection>> connections;
    std::vector<std::shared_ptr<FakeMediaTrack>> capturedTracks;

    std::shared_ptr<FakePeerConnection> lastConnection() const
    {
        return connections.empty() ? nullptr : connections.back();
    }
    int liveTracks() const; // captured tracks not stopped
    int openConnections() const; // connections not closed

private:
    Clock* m_clock;
};
