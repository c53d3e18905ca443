// Receiving: the handlers of the channel's data events. They run only once the database is open (the
// relay events before that are held, app_state_relay.cpp).
#include "state/app_state.h"

QCoro::Task<void> AppState::_handleIncoming(Json data)
{
    // Until the receiving pipeline (decryption, dispatch, storing) is built, a message is neither
    // stored nor acknowledged: the relay keeps it and delivers it again after the next join.
    Q_UNUSED(data);
    co_return;
}

void AppState::_handleTyping(const Json& data)
{
    Q_UNUSED(data);
}

void AppState::_handleReceipt(const Json& data)
{
    Q_UNUSED(data);
}

void AppState::_handlePresence(const Json& data)
{
    Q_UNUSED(data);
}
