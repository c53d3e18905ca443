// The outbox's ids and counters, the receipts that came before a message turned sent, and the send
// notice.
#include "state/messaging/outbox.h"

#include "core/codec.h"
#include "state/messaging/conversation_pages.h"
#include "state/messaging/own_devices.h"
#include "state/state_core.h"

namespace {

// Random bytes in every wire id (as hex).
constexpr int kWireIdRandomBytes = 4;

// The largest counter value we take from a stored id: beyond it, arithmetic on it is not exact.
constexpr qint64 kMaxCounter = 9'007'199'254'740'991; // 2^53 - 1

QString receiptKey(const QString& from, const QString& wireId)
{
    return from + QLatin1Char('\n') + wireId;
}

// The number in an id of the form prefix + digits (+ "-" + anything, when `dashTail`), or none. Written
// out rather than with a regular expression: it runs over every loaded message at each start.
std::optional<qint64> counterIn(QStringView id, QLatin1StringView prefix, bool dashTail = false)
{
    if (!id.startsWith(prefix))
        return std::nullopt;
    const QStringView rest = id.mid(prefix.size());
    qint64 value = 0;
    qsizetype digits = 0;
    for (const QChar c : rest) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (value > (kMaxCounter - (c.unicode() - '0')) / 10)
                return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
            ++digits;
            continue;
        }
        if (dashTail && c == QLatin1Char('-') && digits > 0)
            return value;
        return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    return value;
}

} // namespace

// --- ids and counters ---

QString Outbox::wireTag()
{
    if (!m_wireTag)
        m_wireTag = codec::base64Url(m_core.randomBytes(6));
    return *m_wireTag;
}

QString Outbox::newWireId()
{
    // Peers see wire ids: the counter must have seen every page before it hands one out.
    m_pages.loadAllNow();
    const qint64 counter = m_wireCounter++;
    const Text& device = m_devices.myDeviceId();
    const QString unique = QString::fromLatin1(m_core.randomBytes(kWireIdRandomBytes).toHex());
    return QStringLiteral("w%1-%2-").arg(counter).arg(unique) + (device ? *device : wireTag());
}

QString Outbox::newLocalId(const char* prefix)
{
    return QString::fromLatin1(prefix) + QString::number(m_localCounter++);
}

QString Outbox::newIncomingId(const char* prefix)
{
    return QString::fromLatin1(prefix) + QString::number(m_wireCounter++);
}

Outbox::CounterSeeds Outbox::reseededCounters(const QList<Conversation>& conversations, qint64 nowSeconds)
{
    // Every id family that shares a counter: "m", "sys" and "c" (contacts added by hand) the local one;
    // "in", "ss" and the wire ids ("w" + counter, then "-" and the device or nothing) the wire one.
    qint64 local = kLocalCounterStart - 1;
    qint64 wireMax = -1;
    const auto raise = [](qint64& top, std::optional<qint64> value) {
        if (value && *value > top)
            top = *value;
    };
    for (const Conversation& conversation : conversations) {
        raise(local, counterIn(conversation.contact.id, QLatin1StringView("c")));
        for (const Message& message : conversation.messages) {
            raise(local, counterIn(message.id, QLatin1StringView("m")));
            raise(local, counterIn(message.id, QLatin1StringView("sys")));
            raise(wireMax, counterIn(message.id, QLatin1StringView("in")));
            raise(wireMax, counterIn(message.id, QLatin1StringView("ss")));
            if (message.wireId)
                raise(wireMax, counterIn(*message.wireId, QLatin1StringView("w"), true));
        }
    }
    return CounterSeeds{local + 1, std::max(wireMax + 1, nowSeconds - kWireEpochSeconds)};
}

void Outbox::reseed(const QList<Conversation>& conversations)
{
    // Only ever up: an id handed out before (a text taken in while a restore reloads) stays behind.
    const CounterSeeds seeds = reseededCounters(conversations, m_core.nowMs() / 1000);
    m_localCounter = std::max(m_localCounter, seeds.localCounter);
    m_wireCounter = std::max(m_wireCounter, seeds.wireCounter);
    // Other conversations (a start, a restore): what was found clear in the old ones says nothing.
    m_clearMarks.clear();
}

void Outbox::raiseCounters(const Conversation& conversation)
{
    // The counters as a start that read every page at once would have set them.
    const CounterSeeds seeds = reseededCounters({conversation}, m_core.nowMs() / 1000);
    m_localCounter = std::max(m_localCounter, seeds.localCounter);
    m_wireCounter = std::max(m_wireCounter, seeds.wireCounter);
}

void Outbox::raiseCounters(qint64 localTop, qint64 wireTop)
{
    if (localTop >= 0 && localTop < kMaxCounter)
        m_localCounter = std::max(m_localCounter, localTop + 1);
    if (wireTop >= 0 && wireTop < kMaxCounter)
        m_wireCounter = std::max(m_wireCounter, wireTop + 1);
}

void Outbox::restartWireCounter()
{
    m_wireCounter = m_core.nowMs() / 1000 - kWireEpochSeconds;
}

// --- receipts and the send notice ---

void Outbox::rememberReceipt(const QString& from, const QString& wireId, MessageStatus status)
{
    const QString key = receiptKey(from, wireId);
    const int earlier = m_receiptByWire.valueOr(key, 0);
    m_receiptByWire.insertNewest(key, std::max(earlier, int(status)));
    m_receiptByWire.trimTo(kMaxReceiptByWire);
}

std::optional<int> Outbox::takeReceipt(const QString& from, const QString& wireId)
{
    const QString key = receiptKey(from, wireId);
    const std::optional<int> seen = m_receiptByWire.value(key);
    if (seen)
        m_receiptByWire.remove(key);
    return seen;
}

MessageStatus Outbox::sentStatus(const Conversation* conversation, const Text& wireId)
{
    if (!wireId || !conversation)
        return MessageStatus::sent;
    QStringList senders;
    if (conversation->group)
        senders = conversation->group->members;
    else if (conversation->contact.accountId)
        senders.append(*conversation->contact.accountId);
    int seen = 0;
    for (const QString& sender : senders)
        seen = std::max(seen, takeReceipt(sender, *wireId).value_or(0));
    return MessageStatus(std::max(int(MessageStatus::sent), std::min(seen, int(MessageStatus::read))));
}

void Outbox::setSendNotice(const StateNotice& notice)
{
    m_sendNotice = notice.text;
    m_changes.notice(notice);
}

Outbox::Text Outbox::takeSendNotice()
{
    return std::exchange(m_sendNotice, std::nullopt);
}

