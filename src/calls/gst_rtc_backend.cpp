#define GST_USE_UNSTABLE_API
#include "calls/gst_rtc_backend.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QUrl>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <coroutine>
#include <mutex>

namespace {

constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
constexpr const char* kOpusCaps
    = "application/"
      "x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2";
constexpr const char* kVp8Caps
    = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";

void ensureGstreamer()
{
    static std::once_flag once;
    std::call_once(once, []() { gst_init(nullptr, nullptr); });
}

// Runs `work` on the Qt event loop; safe from any thread.
void onLoop(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

QString takeString(gchar* text)
{
    QString out = QString::fromUtf8(text ? text : "");
    g_free(text);
    return out;
}

// Emits a webrtcbin action with a promise and resumes the coroutine on the event loop once the
// promise has its reply.
struct PromiseAwaiter {
    GstElement* webrtc;
    const char* action;
    GstWebRTCSessionDescription* description; // the argument of the set-*-description actions
    GstPromise* promise = nullptr;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        promise = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                const auto resume = *static_cast<std::coroutine_handle<>*>(data);
                onLoop([resume]() { resume.resume(); });
            },
            new std::coroutine_handle<>(handle),
            [](gpointer data) { delete static_cast<std::coroutine_handle<>*>(data); });
        // The create-* actions take an options structure (none here), the set-* ones a description.
        g_signal_emit_by_name(webrtc, action, description, promise);
    }
    GstPromise* await_resume() const noexcept { return promise; }
};

// Throws the error a promise reply carries, if any.
void throwOnError(GstPromise* promise, const char* what)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        throw RtcError(std::string(what) + " interrupted");
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* error = nullptr;
    if (reply && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const std::string message = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw RtcError(std::string(what) + " failed: " + message);
    }
}

// The media ids of an SDP text, by m-line.
QStringList midsOf(const QString& sdp)
{
    QStringList mids;
    int current = -1;
    for (const QString& line : sdp.split(QStringLiteral("\n"))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("m="))) {
            ++current;
            mids.append(QString());
        } else if (current >= 0 && trimmed.startsWith(QLatin1String("a=mid:"))) {
            mids[current] = trimmed.mid(6);
        }
    }
    return mids;
}

GstElement* firstDevice(const char* deviceClass)
{
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    GstElement* element = nullptr;
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        if (devices)
            element = gst_device_create_element(GST_DEVICE(devices->data), nullptr);
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return element;
}

QList<GstDevice*> listDevices(const char* deviceClass)
{
    QList<GstDevice*> out;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, deviceClass, nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* it = devices; it; it = it->next)
            out.append(GST_DEVICE(gst_object_ref(it->data)));
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}

int idealOf(const Json& video, const char* key, int fallback)
{
    if (!video.is_object())
        return fallback;
    auto it = video.find(key);
    if (it == video.end())
        return fallback;
    if (it->is_number())
        return int(it->get<double>());
    if (it->is_object() && it->contains("ideal") && (*it)["ideal"].is_number())
        return int((*it)["ideal"].get<double>());
    return fallback;
}

// Hands decoded frames from an appsink's streaming thread to a track on the event loop.
struct FrameRelay {
    std::mutex mutex;
    std::weak_ptr<RtcMediaTrack> track;
};

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data)
{
    const auto relay = *static_cast<std::shared_ptr<FrameRelay>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && buffer
        && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const int width = GST_VIDEO_INFO_WIDTH(&info);
        const int height = GST_VIDEO_INFO_HEIGHT(&info);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        QImage frame(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height && qsizetype(y) * stride + width * 4 <= qsizetype(map.size); ++y)
            memcpy(frame.scanLine(y), map.data + qsizetype(y) * stride, size_t(width) * 4);
        gst_buffer_unmap(buffer, &map);
        std::weak_ptr<RtcMediaTrack> target;
        {
            std::lock_guard lock(relay->mutex);
            target = relay->track;
        }
        onLoop([target, frame]() {
            if (auto track = target.lock())
                Q_EMIT track->frameReady(frame);
        });
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void attachAppSink(GstElement* appsink, const std::shared_ptr<FrameRelay>& relay)
{
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<FrameRelay>(relay),
        [](gpointer data) { delete static_cast<std::shared_ptr<FrameRelay>*>(data); });
}

GstElement* parseBin(const QString& description)
{
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (error) {
        const std::string message = error->message;
        g_error_free(error);
        if (bin)
            gst_object_unref(bin);
        throw RtcError("media pipeline: " + message);
    }
    return bin;
}

void dropElement(GstElement* pipeline, GstElement* element)
{
    // Locked first: the pipeline finishes some state changes later, on a thread of its own, and would
    // otherwise start an element again after it was stopped here (and then free it running).
    gst_element_set_locked_state(element, TRUE);
    gst_element_set_state(element, GST_STATE_NULL);
    if (GST_OBJECT_PARENT(element) == GST_OBJECT(pipeline))
        gst_bin_remove(GST_BIN(pipeline), element);
}

// ---- tracks ----

// A capture track: source, processing, a gate (volume or valve) and a tee that every connection
// sending this track taps.
class GstCaptureTrack final : public RtcMediaTrack {
public:
    GstCaptureTrack(QString kind, QString id, GstElement* pipeline, GstElement* bin, GstElement* source,
        GstElement* teeElement, GstElement* preview)
        : tee(GST_ELEMENT(gst_object_ref(teeElement)))
        , m_kind(std::move(kind))
        , m_id(std::move(id))
        , m_pipeline(GST_ELEMENT(gst_object_ref(pipeline)))
        , m_bin(bin)
        , m_source(source)
        , m_preview(preview)
    {
        m_gate = gst_bin_get_by_name(GST_BIN(bin), "gate");
    }
    ~GstCaptureTrack() override
    {
        release();
        if (tee)
            gst_object_unref(tee);
        if (m_gate)
            gst_object_unref(m_gate);
        gst_object_unref(m_pipeline);
    }

    QString kind() const override { return m_kind; }
    QString id() const override { return m_id; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override
    {
        m_enabled = enabled;
        if (!m_gate)
            return;
        if (m_kind == QLatin1String("audio"))
            g_object_set(m_gate, "mute", !enabled, nullptr);
        else // a disabled camera sends black frames, as a muted microphone sends silence
            g_object_set(m_gate, "brightness", enabled ? 0.0 : -1.0, "contrast", enabled ? 1.0 : 0.0,
                "saturation", enabled ? 1.0 : 0.0, nullptr);
    }
    QCoro::Task<void> stop() override
    {
        release();
        co_return;
    }
    QCoro::Task<bool> switchCamera() override
    {
        if (m_kind != QLatin1String("video") || m_stopped || !m_fromDevice)
            co_return false;
        const QList<GstDevice*> devices = listDevices("Video/Source");
        bool switched = false;
        if (devices.size() >= 2) {
            m_deviceIndex = (m_deviceIndex + 1) % int(devices.size());
            GstElement* next = gst_device_create_element(devices[m_deviceIndex], nullptr);
            // The source feeds the processing bin through its one src pad.
            GstPad* sourcePad = gst_element_get_static_pad(m_source, "src");
            GstPad* peer = sourcePad ? gst_pad_get_peer(sourcePad) : nullptr;
            GstElement* after = peer ? gst_pad_get_parent_element(peer) : nullptr;
            if (peer)
                gst_object_unref(peer);
            if (sourcePad)
                gst_object_unref(sourcePad);
            if (next && after) {
                gst_element_set_state(m_source, GST_STATE_NULL);
                gst_element_unlink(m_source, after);
                gst_bin_remove(GST_BIN(m_bin), m_source);
                gst_bin_add(GST_BIN(m_bin), next);
                switched = gst_element_link(next, after) && gst_element_sync_state_with_parent(next);
                m_source = next;
            } else if (next) {
                gst_object_unref(gst_object_ref_sink(next));
            }
            if (after)
                gst_object_unref(after);
        }
        for (GstDevice* device : devices)
            gst_object_unref(device);
        co_return switched;
    }

    bool stopped() const { return m_stopped; }
    void markFromDevice() { m_fromDevice = true; }
    GstElement* tee = nullptr;
    std::shared_ptr<FrameRelay> relay;

private:
    void release()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        dropElement(m_pipeline, m_bin);
        dropElement(m_pipeline, tee);
        if (m_preview)
            dropElement(m_pipeline, m_preview);
    }

    QString m_kind;
    QString m_id;
    GstElement* m_pipeline;
    GstElement* m_bin;
    GstElement* m_source;
    GstElement* m_preview;
    GstElement* m_gate = nullptr;
    bool m_enabled = true;
    bool m_stopped = false;
    bool m_fromDevice = false;
    int m_deviceIndex = 0;
};

// A received track; its frames (video) arrive through a FrameRelay.
class GstRemoteTrack final : public RtcMediaTrack {
public:
    GstRemoteTrack(QString kind, QString id)
        : m_kind(std::move(kind))
        , m_id(std::move(id))
    {
    }
    QString kind() const override { return m_kind; }
    QString id() const override { return m_id; }
    bool enabled() const override { return m_enabled; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    QCoro::Task<void> stop() override { co_return; }
    QCoro::Task<bool> switchCamera() override { co_return false; }

private:
    QString m_kind;
    QString m_id;
    bool m_enabled = true;
};

std::atomic<int> g_nextId{1};

} // namespace

// ---- peer connection ----

class GstPeerConnection;

// What the streaming threads may touch: guarded by the mutex, alive as long as any callback holds it.
struct GstConnectionShared {
    std::mutex mutex;
    bool closed = false;
    GstElement* pipeline = nullptr;
    GstElement* mixer = nullptr; // received audio meets here, then plays through the echo probe
    std::vector<GstPad*> mixerPads; // our request pads on the mixer
    std::shared_ptr<std::atomic<qint64>> playedBuffers;
    std::vector<GstElement*> receivers; // decoder branches added from streaming threads
    std::weak_ptr<GstPeerConnection> owner;

    GstConnectionShared() = default;
    GstConnectionShared(const GstConnectionShared&) = delete;
    GstConnectionShared& operator=(const GstConnectionShared&) = delete;
    ~GstConnectionShared()
    {
        if (mixer)
            gst_object_unref(mixer);
    }
};

class GstPeerConnection final : public RtcPeerConnection,
                                public std::enable_shared_from_this<GstPeerConnection> {
public:
    explicit GstPeerConnection(GstRtcBackend* backend);
    ~GstPeerConnection() override
    {
        shutdown();
        gst_object_unref(m_pipeline);
    }

    void init(const Json& configuration);

    QCoro::Task<void> addTrack(
        std::shared_ptr<RtcMediaTrack> track, std::shared_ptr<RtcMediaStream> stream) override;
    QCoro::Task<RtcSessionDescription> createOffer(const Json& constraints) override;
    QCoro::Task<RtcSessionDescription> createAnswer(const Json& constraints) override;
    QCoro::Task<void> setLocalDescription(RtcSessionDescription description) override;
    QCoro::Task<void> setRemoteDescription(RtcSessionDescription description) override;
    QCoro::Task<void> addCandidate(RtcIceCandidate candidate) override;
    QCoro::Task<void> close() override;

    // Event-loop side of the webrtcbin signals.
    void deliverCandidate(int mline, const QString& text);
    void deliverConnectionState(int state) { fire(onConnectionState, RtcPeerConnectionState(state)); }
    void deliverIceState(int state) { fire(onIceConnectionState, RtcIceConnectionState(state)); }
    void deliverGatheringState(int state) { fire(onIceGatheringState, RtcIceGatheringState(state)); }
    void deliverTrack(const QString& kind, const QString& id, const std::shared_ptr<FrameRelay>& relay);

    std::shared_ptr<GstConnectionShared> shared = std::make_shared<GstConnectionShared>();

private:
    QCoro::Task<RtcSessionDescription> describe(const char* action, const char* field);
    QCoro::Task<void> apply(const char* action, RtcSessionDescription description);
    void shutdown();

    struct Sender {
        GstElement* branch;
        GstElement* tee;
        GstPad* teePad;
    };

    GstElement* m_pipeline;
    GstElement* m_webrtc = nullptr;
    std::vector<Sender> m_senders;
    std::vector<std::shared_ptr<RtcMediaTrack>> m_remoteTracks;
    QString m_localSdp;
    QString m_remoteSdp;
    QStringList m_localAddresses;
    bool m_closed = false;
};

namespace {

using SharedHandle = std::shared_ptr<GstConnectionShared>;

SharedHandle* newHandle(const SharedHandle& shared)
{
    return new SharedHandle(shared);
}
void freeHandle(gpointer data, GClosure*)
{
    delete static_cast<SharedHandle*>(data);
}

// Runs `work` with the connection on the event loop, when it still exists and is open.
void withConnection(const SharedHandle& shared, std::function<void(GstPeerConnection&)> work)
{
    std::weak_ptr<GstPeerConnection> owner;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closed)
            return;
        owner = shared->owner;
    }
    onLoop([owner, work = std::move(work)]() {
        if (auto pc = owner.lock())
            work(*pc);
    });
}

void handleIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
{
    const QString text = QString::fromUtf8(candidate ? candidate : "");
    withConnection(*static_cast<SharedHandle*>(data),
        [mline, text](GstPeerConnection& pc) { pc.deliverCandidate(int(mline), text); });
}

void handleStateNotify(GObject* object, GParamSpec* pspec, gpointer data)
{
    const QByteArray name = g_param_spec_get_name(pspec);
    int state = 0;
    g_object_get(object, name.constData(), &state, nullptr);
    withConnection(*static_cast<SharedHandle*>(data), [name, state](GstPeerConnection& pc) {
        if (name == "connection-state")
            pc.deliverConnectionState(state);
        else if (name == "ice-connection-state")
            pc.deliverIceState(state);
        else if (name == "ice-gathering-state")
            pc.deliverGatheringState(state);
    });
}

// Adds a branch fed by `feed` (and, for audio, feeding the mixer) from a streaming thread, unless the
// connection closed meanwhile. It is all done under the connection's lock, so that closing never
// meets a branch that is half set up: it either drops a running branch, or the branch is never added.
bool attachReceiver(GstConnectionShared& shared, GstElement* branch, GstPad* feed, bool toMixer)
{
    std::lock_guard lock(shared.mutex);
    if (shared.closed) {
        gst_object_unref(gst_object_ref_sink(branch));
        return false;
    }
    gst_bin_add(GST_BIN(shared.pipeline), branch);
    shared.receivers.push_back(branch);
    if (toMixer) {
        if (GstPad* mixerPad = gst_element_request_pad_simple(shared.mixer, "sink_%u")) {
            gst_pad_add_probe(
                mixerPad, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo*, gpointer data) {
                    ++**static_cast<std::shared_ptr<std::atomic<qint64>>*>(data);
                    return GST_PAD_PROBE_OK;
                },
                new std::shared_ptr<std::atomic<qint64>>(shared.playedBuffers),
                [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<qint64>>*>(data); });
            GstPad* branchSrc = gst_element_get_static_pad(branch, "src");
            gst_pad_link(branchSrc, mixerPad);
            gst_object_unref(branchSrc);
            shared.mixerPads.push_back(mixerPad);
        }
    }
    // Running before it is fed (see the senders).
    gst_element_sync_state_with_parent(branch);
    GstPad* sinkPad = gst_element_get_static_pad(branch, "sink");
    gst_pad_link(feed, sinkPad);
    gst_object_unref(sinkPad);
    return true;
}

void onDecodedPad(GstElement*, GstPad* pad, gpointer data)
{
    const SharedHandle shared = *static_cast<SharedHandle*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const QString media = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
    gst_caps_unref(caps);
    const bool video = media.startsWith(QLatin1String("video/"));
    // A decoded pad left unlinked would stop the whole bundled transport, so anything this side cannot
    // use is still consumed.
    const auto discard = [&]() {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        if (!sink)
            return;
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        attachReceiver(*shared, sink, pad, false);
    };
    if (!video && !media.startsWith(QLatin1String("audio/"))) {
        discard();
        return;
    }

    GstElement* branch = nullptr;
    std::shared_ptr<FrameRelay> relay;
    try {
        if (video) {
            branch = parseBin(
                QStringLiteral("queue ! videoconvert ! video/x-raw,format=BGRx ! "
                               "appsink name=frames sync=false async=false max-buffers=1 drop=true"));
            relay = std::make_shared<FrameRelay>();
            GstElement* appsink = gst_bin_get_by_name(GST_BIN(branch), "frames");
            attachAppSink(appsink, relay);
            gst_object_unref(appsink);
        } else {
            branch = parseBin(QStringLiteral(
                "queue ! audioconvert ! audioresample ! "
                "capsfilter caps=\"audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved\""));
        }
    } catch (...) {
        discard();
        return;
    }
    if (!attachReceiver(*shared, branch, pad, !video))
        return;

    const QString id = QStringLiteral("remote-%1").arg(g_nextId++);
    const QString kind = video ? QStringLiteral("video") : QStringLiteral("audio");
    withConnection(shared, [kind, id, relay](GstPeerConnection& pc) { pc.deliverTrack(kind, id, relay); });
}

void handlePadAdded(GstElement*, GstPad* pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const SharedHandle shared = *static_cast<SharedHandle*>(data);
    GstElement* decoder = gst_element_factory_make("decodebin", nullptr);
    if (!decoder)
        return;
    g_signal_connect_data(
        decoder, "pad-added", G_CALLBACK(onDecodedPad), newHandle(shared), freeHandle, GConnectFlags(0));
    attachReceiver(*shared, decoder, pad, false);
}

QString turnUrl(const QString& url, const QString& username, const QString& credential)
{
    // "turn:host:port?transport=udp" -> "turn://user:pass@host:port?transport=udp"
    const int colon = url.indexOf(QLatin1Char(':'));
    const QString scheme = url.left(colon);
    const QString rest = url.mid(colon + 1);
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString pass = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return scheme + QStringLiteral("://") + user + QLatin1Char(':') + pass + QLatin1Char('@') + rest;
}

} // namespace

GstPeerConnection::GstPeerConnection(GstRtcBackend* backend)
    : m_pipeline(GST_ELEMENT(gst_object_ref(backend->pipeline())))
{
    shared->pipeline = m_pipeline;
    shared->mixer = GST_ELEMENT(gst_object_ref(backend->mixer()));
    shared->playedBuffers = backend->playedBuffers();
    m_localAddresses = backend->options().localAddresses;
}

void GstPeerConnection::init(const Json& configuration)
{
    shared->owner = weak_from_this();
    m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!m_webrtc)
        throw RtcError("webrtcbin is not installed");
    g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // ICE servers: the first STUN entry and every TURN entry. An empty list means host candidates
    // only; nothing public is added here.
    bool stunSet = false;
    const Json servers = configuration.value("iceServers", Json::array());
    for (const auto& server : servers) {
        if (!server.is_object() || !server.contains("urls"))
            continue;
        std::vector<std::string> urls;
        if (server["urls"].is_string())
            urls.push_back(server["urls"].get<std::string>());
        else if (server["urls"].is_array())
            for (const auto& url : server["urls"])
                if (url.is_string())
                    urls.push_back(url.get<std::string>());
        for (const auto& raw : urls) {
            const QString url = QString::fromStdString(raw);
            if (url.startsWith(QLatin1String("stun:")) && !stunSet) {
                g_object_set(m_webrtc, "stun-server", ("stun://" + url.mid(5)).toUtf8().constData(), nullptr);
                stunSet = true;
            } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
                const QString user = QString::fromStdString(server.value("username", std::string()));
                const QString pass = QString::fromStdString(server.value("credential", std::string()));
                gboolean added = FALSE;
                g_signal_emit_by_name(
                    m_webrtc, "add-turn-server", turnUrl(url, user, pass).toUtf8().constData(), &added);
            }
        }
    }

    if (!m_localAddresses.isEmpty()) {
        GstObject* agent = nullptr;
        g_object_get(m_webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            for (const QString& address : m_localAddresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(agent, "add-local-ip-address", address.toUtf8().constData(), &added);
            }
            g_object_set(agent, "ice-tcp", FALSE, nullptr);
            gst_object_unref(agent);
        }
    }

    g_signal_connect_data(m_webrtc, "on-ice-candidate", G_CALLBACK(handleIceCandidate), newHandle(shared),
        freeHandle, GConnectFlags(0));
    g_signal_connect_data(
        m_webrtc, "pad-added", G_CALLBACK(handlePadAdded), newHandle(shared), freeHandle, GConnectFlags(0));
    for (const char* property :
        {"notify::connection-state", "notify::ice-connection-state", "notify::ice-gathering-state"})
        g_signal_connect_data(m_webrtc, property, G_CALLBACK(handleStateNotify), newHandle(shared),
            freeHandle, GConnectFlags(0));

    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    if (gst_element_sync_state_with_parent(m_webrtc) == FALSE)
        throw RtcError("webrtcbin did not start");
}

void GstPeerConnection::deliverCandidate(int mline, const QString& text)
{
    if (m_closed || text.isEmpty())
        return;
    RtcIceCandidate candidate;
    candidate.candidate = text;
    candidate.sdpMLineIndex = mline;
    const QStringList mids = midsOf(m_localSdp);
    if (mline >= 0 && mline < mids.size() && !mids[mline].isEmpty())
        candidate.sdpMid = mids[mline];
    fire(onIceCandidate, candidate);
}

void GstPeerConnection::deliverTrack(
    const QString& kind, const QString& id, const std::shared_ptr<FrameRelay>& relay)
{
    if (m_closed)
        return;
    auto track = std::make_shared<GstRemoteTrack>(kind, id);
    if (relay) {
        std::lock_guard lock(relay->mutex);
        relay->track = track;
    }
    m_remoteTracks.push_back(track);
    auto stream = std::make_shared<RtcMediaStream>(id);
    stream->addTrack(track);
    fire(
        onTrack, std::shared_ptr<RtcMediaTrack>(track), std::vector<std::shared_ptr<RtcMediaStream>>{stream});
}

QCoro::Task<void> GstPeerConnection::addTrack(
    std::shared_ptr<RtcMediaTrack> track, std::shared_ptr<RtcMediaStream>)
{
    if (m_closed)
        throw RtcError("connection closed");
    auto capture = std::dynamic_pointer_cast<GstCaptureTrack>(track);
    if (!capture || capture->stopped() || !capture->tee)
        throw RtcError("not a capture track of this stack");
    const bool video = capture->kind() == QLatin1String("video");
    // The queue cuts the leg off from the capture that every leg and the preview share: webrtcbin
    // holds a leg's media until the leg is negotiated, and an encoder may fall behind. A leaky queue
    // drops this leg's oldest frames then, where a full one would stall the shared tee.
    GstElement* branch = parseBin(video
            ? QStringLiteral("queue leaky=downstream max-size-buffers=4 max-size-bytes=0 max-size-time=0 ! "
                             "videoconvert ! vp8enc deadline=1 keyframe-max-dist=60 ! rtpvp8pay pt=%1 ! "
                             "capsfilter caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=%1\"")
                  .arg(kVp8Payload)
            : QStringLiteral(
                "queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! "
                "audioconvert ! audioresample ! opusenc ! rtpopuspay pt=%1 ! "
                "capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=%1\"")
                  .arg(kOpusPayload));
    gst_bin_add(GST_BIN(m_pipeline), branch);

    // A new transceiver for the track. On a renegotiation that the peer started, webrtcbin pairs it
    // with the m-line the peer's offer added.
    GstPad* webrtcPad = gst_element_request_pad_simple(m_webrtc, "sink_%u");
    GstPad* branchSrc = gst_element_get_static_pad(branch, "src");
    const bool linked = webrtcPad && gst_pad_link(branchSrc, webrtcPad) == GST_PAD_LINK_OK;
    gst_object_unref(branchSrc);
    if (linked) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(webrtcPad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // Codec preferences let an offer name the codec before any media has flowed.
            GstCaps* caps = gst_caps_from_string(video ? kVp8Caps : kOpusCaps);
            g_object_set(transceiver, "codec-preferences", caps, "direction",
                GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
            gst_caps_unref(caps);
            gst_object_unref(transceiver);
        }
    }
    if (webrtcPad)
        gst_object_unref(webrtcPad);
    // The branch runs before the running tee feeds it: a buffer pushed into a branch that is still
    // stopped comes back as "flushing", and the tee hands that to the capture source, which then
    // stops for good, for every leg.
    const bool running = linked && gst_element_sync_state_with_parent(branch);
    GstPad* teePad = running ? gst_element_request_pad_simple(capture->tee, "src_%u") : nullptr;
    GstPad* branchSink = gst_element_get_static_pad(branch, "sink");
    // A queue answers a serialized query (the tee asks every branch about buffer allocation when one
    // is added) only once its own thread has passed everything before it on, and that thread waits
    // in webrtcbin until the leg is negotiated: the capture's thread would wait with it. Such queries
    // are refused at a leg's door instead; the capture then allocates as it would alone.
    gst_pad_add_probe(
        branchSink, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_QUERY_IS_SERIALIZED(GST_PAD_PROBE_INFO_QUERY(info)) ? GST_PAD_PROBE_DROP
                                                                           : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    const bool fed = teePad && gst_pad_link(teePad, branchSink) == GST_PAD_LINK_OK;
    gst_object_unref(branchSink);
    if (!fed) {
        if (teePad) {
            gst_element_release_request_pad(capture->tee, teePad);
            gst_object_unref(teePad);
        }
        dropElement(m_pipeline, branch);
        throw RtcError("could not attach the track");
    }
    m_senders.push_back({branch, GST_ELEMENT(gst_object_ref(capture->tee)), teePad});
    co_return;
}

QCoro::Task<RtcSessionDescription> GstPeerConnection::describe(const char* action, const char* field)
{
    if (m_closed)
        throw RtcError("connection closed");
    PromiseAwaiter awaiter{m_webrtc, action, nullptr};
    GstPromise* promise = co_await awaiter;
    try {
        throwOnError(promise, action);
    } catch (...) {
        gst_promise_unref(promise);
        throw;
    }
    GstWebRTCSessionDescription* description = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply)
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    gst_promise_unref(promise);
    if (!description)
        throw RtcError(std::string(action) + " gave no description");
    RtcSessionDescription out{
        QString::fromLatin1(field), takeString(gst_sdp_message_as_text(description->sdp))};
    gst_webrtc_session_description_free(description);
    co_return out;
}

QCoro::Task<RtcSessionDescription> GstPeerConnection::createOffer(const Json&)
{
    co_return co_await describe("create-offer", "offer");
}

QCoro::Task<RtcSessionDescription> GstPeerConnection::createAnswer(const Json&)
{
    co_return co_await describe("create-answer", "answer");
}

QCoro::Task<void> GstPeerConnection::apply(const char* action, RtcSessionDescription description)
{
    if (m_closed)
        throw RtcError("connection closed");
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else
        throw RtcError("unknown description type");
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.toUtf8();
    if (gst_sdp_message_parse_buffer(
            reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), sdp)
            != GST_SDP_OK
        || gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        throw RtcError("malformed sdp");
    }
    GstWebRTCSessionDescription* native = gst_webrtc_session_description_new(type, sdp);
    PromiseAwaiter awaiter{m_webrtc, action, native};
    GstPromise* promise = co_await awaiter;
    gst_webrtc_session_description_free(native);
    try {
        throwOnError(promise, action);
    } catch (...) {
        gst_promise_unref(promise);
        throw;
    }
    gst_promise_unref(promise);
    if (QByteArray(action) == "set-local-description")
        m_localSdp = description.sdp;
    else
        m_remoteSdp = description.sdp;
}

QCoro::Task<void> GstPeerConnection::setLocalDescription(RtcSessionDescription description)
{
    co_await apply("set-local-description", std::move(description));
}

QCoro::Task<void> GstPeerConnection::setRemoteDescription(RtcSessionDescription description)
{
    co_await apply("set-remote-description", std::move(description));
}

QCoro::Task<void> GstPeerConnection::addCandidate(RtcIceCandidate candidate)
{
    if (m_closed)
        throw RtcError("connection closed");
    if (!candidate.candidate || candidate.candidate->isEmpty())
        throw RtcError("empty candidate");
    if (m_remoteSdp.isEmpty())
        throw RtcError("no remote description");
    int mline = 0;
    if (candidate.sdpMLineIndex) {
        mline = *candidate.sdpMLineIndex;
    } else if (candidate.sdpMid) {
        const int found = int(midsOf(m_remoteSdp).indexOf(*candidate.sdpMid));
        if (found >= 0)
            mline = found;
    }
    g_signal_emit_by_name(
        m_webrtc, "add-ice-candidate", guint(mline), candidate.candidate->toUtf8().constData());
    co_return;
}

QCoro::Task<void> GstPeerConnection::close()
{
    shutdown();
    co_return;
}

void GstPeerConnection::shutdown()
{
    if (m_closed)
        return;
    m_closed = true;
    detachHandlers();
    std::vector<GstElement*> receivers;
    {
        std::lock_guard lock(shared->mutex);
        shared->closed = true;
        receivers = std::move(shared->receivers);
        shared->receivers.clear();
        for (GstPad* pad : shared->mixerPads) {
            gst_element_release_request_pad(shared->mixer, pad);
            gst_object_unref(pad);
        }
        shared->mixerPads.clear();
    }
    // First off the shared capture, so that nothing this connection does from here on reaches it.
    for (const Sender& sender : m_senders) {
        GstPad* peer = gst_pad_get_peer(sender.teePad);
        if (peer) {
            gst_pad_unlink(sender.teePad, peer);
            gst_object_unref(peer);
        }
        gst_element_release_request_pad(sender.tee, sender.teePad);
        gst_object_unref(sender.teePad);
        gst_object_unref(sender.tee);
    }
    // A sender branch's streaming thread may be held inside webrtcbin: by its input until the leg is
    // negotiated, or in a clock wait on the way out. Stopping the branch waits for that thread, so
    // it is let go first by flushing webrtcbin's input; the connection is closing anyway.
    for (const Sender& sender : m_senders) {
        GstPad* out = gst_element_get_static_pad(sender.branch, "src");
        GstPad* into = out ? gst_pad_get_peer(out) : nullptr;
        if (into) {
            gst_pad_send_event(into, gst_event_new_flush_start());
            gst_object_unref(into);
        }
        if (out)
            gst_object_unref(out);
    }
    if (m_webrtc) {
        g_signal_handlers_disconnect_matched(
            m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)handleIceCandidate, nullptr);
        g_signal_handlers_disconnect_matched(
            m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)handlePadAdded, nullptr);
        g_signal_handlers_disconnect_matched(
            m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)handleStateNotify, nullptr);
        dropElement(m_pipeline, m_webrtc);
        m_webrtc = nullptr;
    }
    for (const Sender& sender : m_senders)
        dropElement(m_pipeline, sender.branch);
    m_senders.clear();
    for (GstElement* receiver : receivers)
        dropElement(m_pipeline, receiver);
    m_remoteTracks.clear();
}

// ---- backend ----

GstRtcBackend::GstRtcBackend(GstRtcOptions options)
    : m_options(std::move(options))
{
    ensureGstreamer();
    m_pipeline = gst_pipeline_new(nullptr);
    // Nobody polls this bus: drop every message as it is posted so that none pile up, and report
    // element errors (a device that vanished, a codec that failed) as warnings. A dropped message is
    // the handler's to free; one kept would keep its source element, and so every element and
    // thread of every call, alive.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gchar* details = nullptr;
                gst_message_parse_error(message, &error, &details);
                qWarning("media element %s failed: %s (%s)", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                    error ? error->message : "unknown", details ? details : "");
                if (error)
                    g_error_free(error);
                g_free(details);
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    // Playback: every received audio stream is mixed and passes the echo probe on its way to the
    // speaker, so that the capture's echo canceller hears what the speaker plays. The mixer runs on
    // the clock from the start, with or without streams.
    m_probeName = QStringLiteral("echo_probe_%1").arg(g_nextId++);
    m_mixerInput = gst_element_factory_make_full("audiomixer", "force-live", TRUE, "ignore-inactive-pads",
        TRUE, "min-upstream-latency", guint64(500 * GST_MSECOND), nullptr);
    m_mixer = parseBin(QStringLiteral("webrtcechoprobe name=%1 ! audioconvert ! audioresample ! %2")
                           .arg(m_probeName, m_options.audioSink));
    gst_object_ref(m_mixerInput);
    gst_bin_add_many(GST_BIN(m_pipeline), m_mixerInput, m_mixer, nullptr);
    gst_element_link(m_mixerInput, m_mixer);
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
}

GstRtcBackend::~GstRtcBackend()
{
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_mixerInput);
    gst_object_unref(m_pipeline);
}

int GstRtcBackend::elementCount() const
{
    // The playback chain stays for the backend's life.
    return int(GST_BIN(m_pipeline)->numchildren) - 2;
}

bool GstRtcBackend::available(QString* missing)
{
    ensureGstreamer();
    for (const char* name : {"webrtcbin", "nicesrc", "opusenc", "opusdec", "vp8enc", "vp8dec", "rtpopuspay",
             "rtpvp8pay", "decodebin", "appsink", "videoconvert", "audioconvert", "tee"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (!factory) {
            if (missing)
                *missing = QString::fromLatin1(name);
            return false;
        }
        gst_object_unref(factory);
    }
    return true;
}

QCoro::Task<std::shared_ptr<RtcMediaStream>> GstRtcBackend::getUserMedia(Json constraints)
{
    auto stream = std::make_shared<RtcMediaStream>(QStringLiteral("local-%1").arg(g_nextId++));
    std::vector<std::shared_ptr<GstCaptureTrack>> opened;
    auto abandon = [&]() {
        for (auto& track : opened)
            auto stop = track->stop();
    };
    try {
        for (const char* kind : {"audio", "video"}) {
            const auto it = constraints.find(kind);
            if (it == constraints.end() || (it->is_boolean() && !it->get<bool>()))
                continue;
            const bool video = QByteArray(kind) == "video";
            const QString configured = video ? m_options.videoSource : m_options.audioSource;
            GstElement* source = configured.isEmpty() ? firstDevice(video ? "Video/Source" : "Audio/Source")
                                                      : parseBin(configured);
            if (!source)
                throw RtcError(video ? "no camera" : "no microphone");

            QString chain;
            if (video) {
                int width = idealOf(*it, "width", 1280);
                int height = idealOf(*it, "height", 720);
                if (m_options.maxVideoHeight > 0 && height > m_options.maxVideoHeight) {
                    width = width * m_options.maxVideoHeight / height;
                    height = m_options.maxVideoHeight;
                }
                const int rate = idealOf(*it, "frameRate", 24);
                chain
                    = QStringLiteral("videoconvert name=after_source ! videoscale ! videorate ! "
                                     "video/x-raw,width=%1,height=%2,framerate=%3/1 ! videobalance name=gate")
                          .arg(width)
                          .arg(height)
                          .arg(rate);
            } else {
                const bool noise = it->is_object() && it->value("noiseSuppression", false);
                const bool gain = it->is_object() && it->value("autoGainControl", false);
                const bool echo = it->is_object() && it->value("echoCancellation", false);
                const auto flag
                    = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
                const QString dsp = noise || gain || echo
                    ? QStringLiteral(
                        "webrtcdsp echo-cancel=%1 noise-suppression=%2 gain-control=%3 probe=%4 ! "
                        "audioconvert ! ")
                          .arg(flag(echo), flag(noise), flag(gain), m_probeName)
                    : QString();
                chain = QStringLiteral("audioconvert name=after_source ! audioresample ! "
                                       "audio/x-raw,rate=48000,channels=1 ! %1volume name=gate")
                            .arg(dsp);
            }
            GstElement* rest = parseBin(chain);
            GstElement* bin = gst_bin_new(nullptr);
            gst_bin_add_many(GST_BIN(bin), source, rest, nullptr);
            GstPad* restSrc = gst_element_get_static_pad(rest, "src");
            gst_element_add_pad(bin, gst_ghost_pad_new("src", restSrc));
            gst_object_unref(restSrc);
            if (!gst_element_link(source, rest)) {
                gst_object_unref(gst_object_ref_sink(bin));
                throw RtcError("capture could not be linked");
            }
            GstElement* tee = gst_element_factory_make("tee", nullptr);
            g_object_set(tee, "allow-not-linked", TRUE, nullptr);
            GstElement* preview = nullptr;
            std::shared_ptr<FrameRelay> relay;
            if (video) {
                preview = parseBin(
                    QStringLiteral("queue leaky=downstream max-size-buffers=2 ! videoconvert ! "
                                   "video/x-raw,format=BGRx ! "
                                   "appsink name=preview sync=false async=false max-buffers=1 drop=true"));
                relay = std::make_shared<FrameRelay>();
                GstElement* appsink = gst_bin_get_by_name(GST_BIN(preview), "preview");
                attachAppSink(appsink, relay);
                gst_object_unref(appsink);
            }
            gst_bin_add_many(GST_BIN(m_pipeline), bin, tee, nullptr);
            if (preview)
                gst_bin_add(GST_BIN(m_pipeline), preview);
            auto track = std::make_shared<GstCaptureTrack>(QString::fromLatin1(kind),
                QStringLiteral("track-%1").arg(g_nextId++), m_pipeline, bin, source, tee, preview);
            if (configured.isEmpty())
                track->markFromDevice();
            opened.push_back(track);
            bool linked = gst_element_link(bin, tee);
            if (preview) {
                track->relay = relay;
                std::lock_guard lock(relay->mutex);
                relay->track = track;
                linked = linked && gst_element_link(tee, preview);
            }
            if (!linked)
                throw RtcError("capture could not be linked");
            if (preview)
                gst_element_sync_state_with_parent(preview);
            gst_element_sync_state_with_parent(tee);
            if (!gst_element_sync_state_with_parent(bin))
                throw RtcError(video ? "camera unavailable" : "microphone unavailable");
            stream->addTrack(track);
        }
    } catch (...) {
        abandon();
        throw;
    }
    co_return stream;
}

QCoro::Task<std::shared_ptr<RtcPeerConnection>> GstRtcBackend::createPeerConnection(Json configuration)
{
    auto pc = std::make_shared<GstPeerConnection>(this);
    pc->init(configuration);
    co_return pc;
}

RtcBackend* quorvel_new_gst_rtc_backend()
{
    return new GstRtcBackend();
}
