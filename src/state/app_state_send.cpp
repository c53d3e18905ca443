// Sending: the outbox and its flush on every join and resume.
#include "state/app_state.h"

QCoro::Task<void> AppState::_flushOutbox()
{
    // The outbox lives in the database: nothing is resent before it is open. Until sending is built
    // there is no outbox to flush.
    const bool ready = co_await _awaitStoreReady();
    Q_UNUSED(ready);
}
