// The WebRTC stack on GStreamer's webrtcbin. One pipeline per backend holds the capture branches
// (each ending in a tee) and one webrtcbin per peer connection, with an encoder branch per sent track
// and a decoder branch per received one. Received audio is mixed and played through an echo probe that
// the capture's echo canceller (webrtcdsp) listens to. Every GStreamer callback is moved onto the Qt
// event loop before it touches an object of ours; video frames come out of appsinks as QImages.
#pragma once

#include "calls/rtc_backend.h"

#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>

typedef struct _GstElement GstElement;

struct GstRtcOptions {
    // A GStreamer description of the capture source ("audiotestsrc is-live=true"), or empty for the
    // first microphone / camera the system lists.
    QString audioSource;
    QString videoSource;
    // Where received audio plays: a sink description.
    QString audioSink = QStringLiteral("autoaudiosink async-handling=true");
    // Caps the capture height (the width follows the asked aspect); 0: as the call asks.
    int maxVideoHeight = 0;
    // Addresses ICE gathers candidates on; empty: every interface.
    QStringList localAddresses;
};

class GstRtcBackend final : public RtcBackend {
public:
    explicit GstRtcBackend(GstRtcOptions options = {});
    ~GstRtcBackend() override;

    QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMedia(Json constraints) override;
    QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(Json configuration) override;

    // False when GStreamer or one of the elements a call needs is missing.
    static bool available(QString* missing = nullptr);

    GstElement* pipeline() const { return m_pipeline; }
    // The mixer every received audio stream feeds.
    GstElement* mixer() const { return m_mixerInput; }
    // Received audio buffers that reached the playback mixer so far.
    qint64 receivedAudioBuffers() const { return *m_playedBuffers; }
    std::shared_ptr<std::atomic<qint64>> playedBuffers() const { return m_playedBuffers; }
    // Elements in the pipeline right now: 0 once every capture and connection is released.
    int elementCount() const;
    const GstRtcOptions& options() const { return m_options; }

private:
    GstRtcOptions m_options;
    GstElement* m_pipeline = nullptr;
    GstElement* m_mixer = nullptr; // mixer, echo probe and audio output
    GstElement* m_mixerInput = nullptr; // the mixer itself
    QString m_probeName;
    std::shared_ptr<std::atomic<qint64>> m_playedBuffers = std::make_shared<std::atomic<qint64>>(0);
};

// The entry the application library looks up after loading this stack's library (at the first call):
// a new backend with the default options, owned by the caller.
inline constexpr auto kGstRtcLibrary = "libQuorvelGst.so";
inline constexpr auto kNewGstRtcBackend = "quorvel_new_gst_rtc_backend";
extern "C" RtcBackend* quorvel_new_gst_rtc_backend();
