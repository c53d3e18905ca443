#include "state/app_environment.h"

#include "calls/gst_rtc_backend.h"
#include "core/build_info.h"
#include "diag/event_log.h"

#include <QDir>
#include <QStandardPaths>

namespace {

class LazyRtcBackend final : public RtcBackend {
public:
    QCoro::Task<std::shared_ptr<RtcMediaStream>> getUserMedia(Json constraints) override
    {
        return backend().getUserMedia(std::move(constraints));
    }
    QCoro::Task<std::shared_ptr<RtcPeerConnection>> createPeerConnection(Json configuration) override
    {
        return backend().createPeerConnection(std::move(configuration));
    }

private:
    RtcBackend& backend()
    {
        if (!m_backend)
            m_backend = std::make_unique<GstRtcBackend>();
        return *m_backend;
    }
    std::unique_ptr<GstRtcBackend> m_backend;
};

} // namespace

std::shared_ptr<RtcBackend> makeLazyGstRtcBackend()
{
    return std::make_shared<LazyRtcBackend>();
}

AppEnvironment AppEnvironment::desktop()
{
    AppEnvironment env;
    env.dataDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    env.tempDir = QDir::tempPath();
    env.defaultRelayUrl = QString::fromUtf8(build_info::defaultRelayUrl());
    env.eventLog = &EventLog::instance();
    // The secure store, the notification service, the RTC stack and the ring player take their
    // defaults when the fields stay empty; the host hands in the tray it made.
    return env;
}
