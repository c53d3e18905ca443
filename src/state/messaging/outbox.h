// The outbox: the ids every own message and stored row takes, the first send of a stored text, and the
// re-sending of what is still in the sending state on every join and resume. A message is in flight
// from the moment its frames go to the channel until the relay has answered each of them; it turns
// sent only then. Refusals are counted, and a message that can never go out is marked failed for good.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/account/settings_writer.h"
#include "state/keyed_lock.h"
#include "state/ordered.h"
#include "state/sessions/flights.h"
#include "state/sessions/sealing.h"
#include "state/state_changes.h"
#include "state/vocabulary/conversation_list.h"
#include "state/vocabulary/payload_codec.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

class Account;
class ConversationBook;
class ConversationPages;
class MessageStore;
class OwnDevices;
class SecureStore;
class StateCore;
class TrustCenter;

class Outbox {
public:
    using Text = std::optional<QString>;

    // What the outbox asks of the parts built after it (media, groups) and of the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
        // Sends the own picture to a peer that has not had it yet.
        virtual void offerAvatar(const QString& peer) = 0;
        // Re-sends a media message from its sealed copy; true when it went out.
        virtual QCoro::Task<bool> resendMedia(
            QString conversationId, QString peer, Message message, QString flight)
            = 0;
        // The outbox of one group conversation; the number of messages that went out.
        virtual QCoro::Task<int> flushGroup(Conversation conversation) = 0;
    };

    // An own message in flight; the flights themselves are kept apart, where the courier adds frames.
    using Flight = Flights::Flight;

    // Seconds of 2026-01-01T00:00:00Z since the epoch: the origin of the wire counter.
    static constexpr qint64 kWireEpochSeconds = 1'767'225'600;
    static constexpr qint64 kLocalCounterStart = 1000;
    static constexpr int kMaxOutboxFailed = 500;
    static constexpr int kMaxRefusals = 300;
    static constexpr int kMaxReceiptByWire = 300;
    // Copies for the other devices kept until confirmed; past this the oldest is given up.
    static constexpr int kMaxKeptCopies = 500;

    // The parts built before it, held for its lifetime: the stores, the pages (every one is in
    // before a wire id is handed out: it must not repeat a stored one), the conversations whose own
    // messages it sends (and notes refusals in), the own handle and device id the ids and payloads
    // carry, the flights and the sealing (the courier).
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        MessageStore& messageStore;
        StateChanges& changes;
        const TrustCenter& trust;
        ConversationPages& pages;
        ConversationBook& conversations;
        const Account& account;
        const OwnDevices& devices;
        Flights& flights;
        Sealing& sealing;
    };

    Outbox(Parts parts, Upward& upward);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // --- ids ---
    // A wire id: "w" + the wire counter + "-" + a random part + "-" + this device's id (or a random
    // tag of this run). The random part keeps an id from coming back should the counter ever do so
    // (the rows that held the higher ones were cleared, the clock stepped back).
    QString newWireId();
    QString wireTag();
    // Local ids on the local counter ("m", "sys", "c") and on the wire counter ("in", "ss").
    QString newLocalId(const char* prefix);
    QString newIncomingId(const char* prefix);
    qint64 wireCounter() const { return m_wireCounter; }
    qint64 localCounter() const { return m_localCounter; }
    // The counters past every id the conversations hold, and the wire counter at least the seconds
    // since its origin.
    struct CounterSeeds {
        qint64 localCounter = kLocalCounterStart;
        qint64 wireCounter = 0;
    };
    static CounterSeeds reseededCounters(const QList<Conversation>& conversations, qint64 nowSeconds);
    // Raises the counters past the loaded conversations (start-up, a restore); never lowers them.
    void reseed(const QList<Conversation>& conversations);
    // Raises them past a conversation's page that came in later; never lowers them.
    void raiseCounters(const Conversation& conversation);
    // Raises them past the largest numbers the stored ids carry (-1: none).
    void raiseCounters(qint64 localTop, qint64 wireTop);
    // The wire counter from the clock again (a new account on this device).
    void restartWireCounter();
    // The account is wiped: the wire counter back to zero.
    void zeroWireCounter() { m_wireCounter = 0; }
    // Forgets the account's receipts, local counter, wire tag and send notice.
    void resetAccount();

    // --- receipts that came before the message turned sent ---
    // Kept per sender: a receipt counts only for a message the sender was sent.
    void rememberReceipt(const QString& from, const QString& wireId, MessageStatus status);
    // The status a receipt from `from` gave the wire id, forgotten now; none when there was none.
    std::optional<int> takeReceipt(const QString& from, const QString& wireId);
    // The status of an own message in `conversation` once it is sent: sent, or what a receipt one of
    // its participants sent meanwhile says.
    MessageStatus sentStatus(const Conversation* conversation, const Text& wireId);

    // --- the notice a refused send left (a text too long, an attachment too large) ---
    const Text& sendNotice() const { return m_sendNotice; }
    // Posted as a notice about the conversation: its screen shows it once, nothing else changes.
    void setSendNotice(const StateNotice& notice);
    // The last one, for a driver to read; taken once; does not notify.
    Text takeSendNotice();

    // --- first sends ---
    static payload::TextMessage textPayload(const QString& wireId, const QString& text, bool viewOnce,
        const Text& reply, const Text& handle, qint64 ttl);
    // True when a payload of `plaintextBytes` bytes, sealed, fits in one relay frame to `to`.
    static bool sealedFits(qint64 plaintextBytes, const QString& to);
    // The encoded size of a text payload when, sealed, it would not fit in one relay frame to `to`;
    // none when it fits.
    static std::optional<qint64> textOverflow(const payload::TextMessage& message, const QString& to);
    // An own message the outbox still has to send.
    static bool waits(const Message& message);
    // A text stored this run and not handed over yet, with its timer: when it has to wait, the outbox
    // sends it as a first send (timer, self-sync copy).
    void holdFirstSend(const QString& conversationId, const QString& messageId, qint64 ttl);
    // Its timer, no longer held (0 when it was not).
    qint64 takeFirstSend(const QString& conversationId, const QString& messageId);
    // First sends of one conversation go one at a time, in the order they were written.
    KeyedLock::Awaiter sendTurn(const QString& conversationId) { return m_sendOrder(conversationId); }
    // True, with a flush asked for, when the message must follow older ones with the outbox: the
    // channel is down, a flush runs, or an older own message still waits.
    bool deferToFlush(const Conversation& conversation, const QString& messageId);
    // The same for the message at `index` in the conversation's messages.
    bool deferToFlush(const Conversation& conversation, qsizetype index);
    // The first send of a stored 1:1 text: now, or, while older ones wait or the channel is down, by
    // the outbox after them.
    QCoro::Task<void> sendTextNow(QString conversationId, QString messageId);

    // --- the flush ---
    // Sends what waits, oldest first in every conversation; a request while it runs runs it once more.
    QCoro::Task<void> flush();
    // Runs the outbox now, or once more after the running flush.
    void requestFlush();
    bool flushing() const { return m_flushing; }

    // --- flights: a message is sent once the relay has confirmed every frame of it ---
    // Opens the flight of an own message; the courier adds its frames (Flights::admit, track), and
    // the relay's answers reach the flights straight from the link.
    QString beginFlight(const QString& conversationId, const QString& messageId);
    // Closes the flight: no more frames; `handedOver` false when not all of it reached the channel.
    void endFlight(const QString& flight, bool handedOver);
    bool flightLive(const QString& conversationId, const QString& messageId) const;
    // Whether the message is in a flight begun in an earlier join of the channel: that flight will not
    // go, and nothing newer of the conversation goes before it goes again.
    bool flightBehind(const QString& conversationId, const QString& messageId) const;
    // The channel is gone: frames in flight on it are never answered, their messages wait.
    void dropFlights();
    const QHash<QString, Flight>& flights() const { return m_flights.all(); }
    // Whether the wire id was marked as never to go out.
    bool failed(const Text& wireId) const { return wireId && m_failed.contains(*wireId); }
    // --- copies for this account's other devices ---
    // The copy of an own message, sealed into the message's flight: the message turns sent once the
    // other devices' copies are confirmed too, and is sent again with them until then.
    QCoro::Task<bool> copyInFlight(QString destination, Json copy, QString flight);
    // A copy that goes with no own message (a group change, an edit, a reaction, a vote, a read
    // mark): stored before it goes, and sent again by every flush, after the messages and in the
    // order they were made, until the relay confirmed it for each of the other devices.
    QCoro::Task<void> sendCopy(QString destination, Json copy);
    // The kept copies not confirmed yet.
    int keptCopies() const { return m_copies.size(); }

    // This device can send nothing any more (the account removed it): every own message still
    // waiting, loaded or stored, is marked failed, with one notice in each conversation it was in.
    QCoro::Task<void> failAllWaiting(QString why, QString notice);
    // From now on nothing goes out from here: what waits is marked failed as above, and so is every
    // own message written later, as soon as it would wait for the channel. Until `acceptSends`.
    void refuseSends(QString why, QString notice);
    void acceptSends() { m_refusal.reset(); }

private:
    QCoro::Task<void> sealTextFirst(QString conversationId, Message message, qint64 ttl);
    QCoro::Task<bool> resendPending(QString conversationId, QString peer, Message message, QString flight);
    // The messages of one 1:1 conversation that wait: the stored ones not loaded (on the first pass),
    // then the loaded ones; `count` goes up by each that went out.
    QCoro::Task<void> flushConversation(Conversation conversation, bool readStored, int& count);
    // The same for a group: its stored waiting messages not loaded, then its loaded ones.
    QCoro::Task<void> flushGroupConversation(Conversation conversation, bool readStored, int& count);
    // What a settled flight means for its message or copy.
    void settleFlight(const Flight& done);
    void markConfirmed(const QString& conversationId, const QString& messageId);
    // An outbox entry that cannot go out: marked failed (kept, shown with a notice, never retried).
    void markFailed(const QString& conversationId, const Message& message, const QString& why);
    void saveFailed();
    // Reads the failed list and the kept copies once.
    QCoro::Task<void> loadFailed();
    // Sends one kept copy in a flight of its own.
    QCoro::Task<void> sendKeptCopy(QString id);
    // The kept copies not in flight, oldest first.
    QCoro::Task<void> flushCopies();
    void settleCopy(const Flight& done);
    QCoro::Task<void> saveCopies();
    // True when an own message before the one at `index` still waits in the outbox.
    bool olderWaiting(const Conversation& conversation, qsizetype index);
    bool joined() const;

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    StateChanges& m_changes;
    const TrustCenter& m_trust;
    ConversationPages& m_pages;
    ConversationBook& m_conversations;
    const Account& m_account;
    const OwnDevices& m_devices;
    Flights& m_flights;
    Sealing& m_sealing;
    SettingsWriter m_settings;
    Upward& m_upward;

    qint64 m_wireCounter = 0;
    qint64 m_localCounter = kLocalCounterStart;
    Text m_wireTag;
    OrderedMap<int> m_receiptByWire; // sender + wire id -> the highest status its receipts gave it
    Text m_sendNotice;
    bool m_flushing = false;
    bool m_flushAgain = false; // a flush was asked for while one ran
    QHash<QString, qint64> m_firstSendTtl; // "conversation/message" -> timer
    OrderedSet m_failed; // wire ids
    // Why nothing goes out any more, and the notice it leaves; none while sends go out.
    struct Refusal {
        QString why;
        QString notice;
    };
    std::optional<Refusal> m_refusal;
    bool m_failedLoaded = false;
    OrderedMap<int> m_refusals; // wire id (or kept copy id) -> refusals by the relay
    OrderedMap<Json> m_copies; // kept copy id -> {"to", "copy"}, oldest first
    KeyedLock m_sendOrder; // per conversation: one first send at a time, in the order they were written
    // What the last look for older waiting messages in a conversation found clear: nothing waited out of
    // flight before `messageId` (at `position` of `size` messages), back to the confirmed own message at
    // `stop` (or the end of the look). Valid while the generation stands.
    struct ClearMark {
        QString messageId;
        qsizetype position = -1;
        qsizetype size = 0;
        qsizetype stop = -1;
        QString stopId;
        quint64 generation = 0;
        quint64 join = 0; // the channel's join it was made in: flights of an earlier one do not go
    };
    QHash<QString, ClearMark> m_clearMarks;
    // Raised whenever a message may wait out of flight again: a flight ended unconfirmed, the flights
    // were dropped, the failed list changed.
    quint64 m_waitingGeneration = 0;
};
