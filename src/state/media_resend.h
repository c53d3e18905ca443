// The outbox's resend of a media message still in the sending state: uploaded from its sealed local
// copy when it has no relay blob yet, then announced again. True when it went out.
#pragma once

#include "models/message.h"

#include <QCoroTask>
#include <QString>

class AppState;

namespace media {

QCoro::Task<bool> resendFromLocalCopy(
    AppState& state, QString conversationId, QString peer, Message message, QString flight = {});

} // namespace media
