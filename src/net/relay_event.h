// What the relay channel reports to the application state: one event type for joins, deliveries,
// errors and connection changes, and the relay status the application shows.
#pragma once

#include "core/json.h"

#include <QMetaType>
#include <QString>

enum class RelayEventType {
    joined,
    message,
    typing,
    receipt,
    presence,
    error,
    closed,
    reconnecting,
    upgradeRequired,
    sendResult,
    deviceRevoked,
    tokenRefused
};

enum class RelayStatus { offline, registering, registered, error };

struct RelayEvent {
    RelayEventType type = RelayEventType::error;
    Json data = Json::object(); // empty unless stated
    QString msg; // errors only
    // Message events: the relay's id of the delivery, to acknowledge with RelayChannel::ack once the
    // message is stored or deliberately dropped. Empty when the delivery carries no id.
    QString relayId;

    static RelayEvent joined() { return make(RelayEventType::joined); }
    static RelayEvent message(Json data);
    static RelayEvent typing(Json data) { return make(RelayEventType::typing, std::move(data)); }
    static RelayEvent receipt(Json data) { return make(RelayEventType::receipt, std::move(data)); }
    static RelayEvent presence(Json data) { return make(RelayEventType::presence, std::move(data)); }
    static RelayEvent error(QString text)
    {
        return make(RelayEventType::error, Json::object(), std::move(text));
    }
    static RelayEvent closed() { return make(RelayEventType::closed); }
    static RelayEvent reconnecting(double seconds);
    static RelayEvent upgradeRequired() { return make(RelayEventType::upgradeRequired); }
    // The outcome of one "message:send" frame: {"ref", "ok"} and, when not ok, "reason" (the relay's
    // refusal) or "lost": true (the connection ended before the relay answered).
    static RelayEvent sendResult(Json data) { return make(RelayEventType::sendResult, std::move(data)); }
    // The relay refused this device's join: the account removed it. The channel stops for good.
    static RelayEvent deviceRevoked() { return make(RelayEventType::deviceRevoked); }
    // The relay refused the connection's token (the channel keeps trying with it): a fresh token
    // check may log in anew, or find the device removed.
    static RelayEvent tokenRefused() { return make(RelayEventType::tokenRefused); }

    static RelayEvent make(RelayEventType type, Json data = Json::object(), QString msg = {})
    {
        RelayEvent event;
        event.type = type;
        event.data = std::move(data);
        event.msg = std::move(msg);
        return event;
    }
};

Q_DECLARE_METATYPE(RelayEvent)
