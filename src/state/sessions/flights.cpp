// Flights of own messages: their frames' refs and the relay's answers to them.
#include "state/sessions/flights.h"

#include "net/relay_channel.h"
#include "state/state_text.h"

QString Flights::key(const QString& conversationId, const QString& messageId)
{
    // The separator is written even without a conversation: "c1" and "m7" give "c1/m7", a kept
    // copy "m7" gives "/m7". So no flight has an empty name, which answer() relies on.
    return conversationId + QLatin1Char('/') + messageId;
}

QString Flights::begin(const QString& conversationId, const QString& messageId, quint64 join, bool copy)
{
    const QString flightKey = key(conversationId, messageId);
    Flight flight;
    flight.conversationId = conversationId;
    flight.messageId = messageId;
    flight.copy = copy;
    flight.join = join;
    m_flights.insert(flightKey, flight);
    return flightKey;
}

const Flights::Flight* Flights::find(const QString& flight) const
{
    const auto it = m_flights.constFind(flight);
    return it == m_flights.cend() ? nullptr : &*it;
}

void Flights::markTooBig(const QString& flight)
{
    if (const auto it = m_flights.find(flight); it != m_flights.end())
        it->tooBig = true;
}

bool Flights::admit(const QString& flight, quint64 join, const QString& to, qsizetype envelopeBytes)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end())
        return false;
    // A flight begun in join 3 and asked about in join 4 is lost. With join 0 nothing is admitted,
    // even when the flight itself began in 0.
    if (join == 0 || join != it->join) {
        // Not queued in the channel: the outbox sends it after the next join, in its place. A flight
        // begun before the channel joined again would overtake the older sends lost in between.
        it->lost = true;
        return false;
    }
    if (RelayChannel::sendFrameBound(envelopeBytes, to) > RelayChannel::kMaxFrameBytes) {
        it->tooBig = true;
        return false;
    }
    return true;
}

void Flights::track(const QString& flight, const QStringList& refs)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end())
        return;
    for (const QString& ref : refs) {
        it->awaiting.insert(ref);
        m_flightOfRef.insert(ref, flight);
    }
    // confirmed() asks for this, so a flight closed without a single frame tracked does not pass
    // as sent.
    it->handed = true;
}

void Flights::end(const QString& flight, bool handedOver)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end())
        return;
    it->open = false;
    if (!handedOver)
        it->failed = true;
    // The answers may all have come while the flight was open; then this call settles it.
    // Otherwise the last answer() does.
    settle(flight);
}

void Flights::answer(const Json& data)
{
    const Text ref = statetext::textAt(data, "ref");
    if (!ref)
        return;
    // Taking the ref out makes a repeated answer harmless: an unknown ref yields an empty name,
    // which matches no flight.
    const QString flight = m_flightOfRef.take(*ref);
    const auto it = m_flights.find(flight);
    if (it == m_flights.end() || !it->awaiting.remove(*ref))
        return;
    // An answer without "ok" counts as a refusal, and a refusal without a reason reads "refused".
    if (data.value("ok", Json(false)) != Json(true)) {
        if (data.value("lost", Json(false)) == Json(true))
            it->lost = true;
        else
            it->refusal = statetext::textAt(data, "reason").value_or(QStringLiteral("refused"));
    }
    settle(flight);
}

void Flights::drop()
{
    // Nothing settles here: the listener does not hear of the dropped flights.
    m_flights.clear();
    m_flightOfRef.clear();
}

void Flights::settle(const QString& flight)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end() || it->open || !it->awaiting.isEmpty())
        return;
    // Copied and erased before the listener runs, so that the listener may begin a flight of the
    // same name.
    const Flight done = *it;
    m_flights.erase(it);
    if (m_settled)
        m_settled(done);
}
