// What the sessions ask of the relay link, which is built before them: whether a channel is there to
// take what is sealed, and the withdrawal of the post-quantum prekey this device can no longer open.
#pragma once

#include <QCoro/QCoroTask>

class SessionLink {
public:
    virtual ~SessionLink() = default;
    virtual bool hasChannel() const = 0;
    // Withdraws the post-quantum prekey once; a later call does nothing.
    virtual QCoro::Task<void> depublishPqPrekey() = 0;
};
