#include "state/app_environment.h"

#include "calls/gst_rtc_backend.h"
#include "core/build_info.h"
#include "diag/event_log.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <string>

#include <dlfcn.h>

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
            m_backend.reset(load());
        return *m_backend;
    }
    // The stack's library lies beside this one; it stays loaded for the rest of the run.
    static RtcBackend* load()
    {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<void*>(&makeLazyGstRtcBackend), &self) == 0 || !self.dli_fname)
            throw RtcError("the call stack's library cannot be found");
        const std::string path = QFileInfo(QString::fromLocal8Bit(self.dli_fname))
                                     .absoluteDir()
                                     .filePath(QString::fromLatin1(kGstRtcLibrary))
                                     .toStdString();
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* reason = ::dlerror();
            throw RtcError(std::string("the call stack could not be loaded: ") + (reason ? reason : "?"));
        }
        using Factory = RtcBackend* (*)();
        const auto make = reinterpret_cast<Factory>(::dlsym(library, kNewGstRtcBackend));
        if (!make)
            throw RtcError("the call stack's library has no entry");
        return make();
    }
    std::unique_ptr<RtcBackend> m_backend;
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
