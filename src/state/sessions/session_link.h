// What the sessions ask of the relay link, which is built before them: this device's id (what the
// channel joins as), whether a channel is there to take what is sealed, and the withdrawal of the
// post-quantum prekey this device can no longer open.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class SessionLink {
public:
    virtual ~SessionLink() = default;
    // None until this device has an id.
    virtual const std::optional<QString>& myDeviceId() const = 0;
    virtual bool hasChannel() const = 0;
    // Withdraws the post-quantum prekey once; a later call does nothing.
    virtual QCoro::Task<void> depublishPqPrekey() = 0;
};
