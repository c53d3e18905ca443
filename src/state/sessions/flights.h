// The frames of own messages in flight: which flight each frame handed to the channel belongs to, and
// what the relay answered. A flight settles once it is closed and every frame of it was answered; the
// outbox opens and closes flights and decides what a settled one means, the courier adds its frames.
#pragma once

#include "core/json.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Flights {
public:
    using Text = std::optional<QString>;

    // An own message in flight: handed to the channel and waiting for the relay to confirm each of its
    // frames. It turns sent once all are confirmed; a refusal or the loss of the connection leaves it
    // in the outbox.
    struct Flight {
        QString conversationId;
        QString messageId;
        QSet<QString> awaiting; // refs of frames not yet answered
        bool open = true; // frames may still be handed over
        bool handed = false; // at least one frame was
        bool failed = false; // not all of it reached the channel
        bool lost = false; // the connection ended first
        bool tooBig = false; // a frame would not fit
        bool copy = false; // the flight of a kept copy (messageId is its id), not of a message
        // The channel's join it began in (0: none). Its place among the conversation's sends was
        // decided then: older ones that were lost with that join go again first, with the outbox.
        quint64 join = 0;
        Text refusal; // the relay's reason

        // Every frame reached the channel and the relay confirmed each of them.
        bool confirmed() const { return !tooBig && !refusal && !failed && !lost && handed; }
    };

    Flights() = default;
    Flights(const Flights&) = delete;
    Flights& operator=(const Flights&) = delete;

    // The name of the flight of a message ("conversation/message"; a kept copy has no conversation).
    static QString key(const QString& conversationId, const QString& messageId);

    // Opens the flight of a message (or, with `copy`, of a kept copy) in the channel's `join` (0: not
    // joined); its name.
    QString begin(const QString& conversationId, const QString& messageId, quint64 join, bool copy = false);
    bool live(const QString& flight) const { return m_flights.contains(flight); }
    bool isEmpty() const { return m_flights.isEmpty(); }
    // The flight, or null when it is not (or no longer) open.
    const Flight* find(const QString& flight) const;
    // A frame of it would not fit: the flight is too big, whatever else is handed over.
    void markTooBig(const QString& flight);

    // Whether a frame of `envelopeBytes` to `to` may join the flight now, the channel being in `join`
    // (0: not joined): not when the flight is not there, the channel is not in the join the flight
    // began in (the flight is lost: it goes again with the outbox, behind what was lost before it) or
    // the frame would not fit (the flight is too big). Asked before the frame is written.
    bool admit(const QString& flight, quint64 join, const QString& to, qsizetype envelopeBytes);
    // The refs the channel gave a frame of the flight: the flight waits for the relay's answer to each.
    void track(const QString& flight, const QStringList& refs);

    // Who hears of each flight that settled (the outbox); none: nobody.
    void onSettled(std::function<void(const Flight& done)> listener) { m_settled = std::move(listener); }
    // Closes the flight: no more frames; `handedOver` false when not all of it reached the channel.
    void end(const QString& flight, bool handedOver);
    // The relay's answer to one frame.
    void answer(const Json& data);
    // The channel is gone: frames in flight on it are never answered.
    void drop();

    const QHash<QString, Flight>& all() const { return m_flights; }

private:
    // Tells the listener when the flight is closed and every frame of it was answered.
    void settle(const QString& flight);

    std::function<void(const Flight& done)> m_settled;

    QHash<QString, Flight> m_flights; // "conversation/message" -> flight
    QHash<QString, QString> m_flightOfRef; // frame ref -> flight
};
