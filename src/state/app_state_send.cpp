// Sending: 1:1 texts and the operations on sent messages, local and wire ids, expiry, the control
// sender and the outbox that re-sends what is still in the sending state on every join and resume.
#include "state/app_state.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/heap.h"
#include "diag/event_log.h"
#include "state/conversation_pages.h"
#include "state/payload_codec.h"
#include "state/peer_keys.h"
#include "state/state_text.h"

#include <QCoroTimer>
#include <QDateTime>

#include <cmath>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// A null account id and an empty one both count as no account. Callers test this before they
// dereference contact.accountId, so the two cases must stay folded together here.
bool hasAccount(const Conversation& conversation)
{
    return conversation.contact.accountId && !conversation.contact.accountId->isEmpty();
}

// Wire ids of outbox entries that can never go out, kept across starts so they are not tried again.
constexpr auto kOutboxFailedKey = "quorvel.outbox_failed";
// Sends confirmed between two returns of freed heap pages to the system. Each text sealed and sent
// leaves freed memory behind, as each one received does; the heap is the process's, so is the count.
constexpr int kConfirmsPerHeapRelease = 2000;
// The lower threshold applies when no flight is left. A burst of 3000 texts that stay in flight to
// the end releases at 2000 and again at the end with 1000 counted; a burst of 400 releases
// nothing, but its count carries over to the next one.
constexpr int kConfirmsBeforeIdleRelease = 500;
int confirmsSinceHeapRelease = 0;

// How long a send made during start-up waits for the data before it is refused.
constexpr qint64 kSendWaitForDataMs = 20'000;

// One key form serves both m_flights and m_firstSendTtl: conversation "c1" and message "m7" give
// "c1/m7". _olderWaiting builds the same form from an empty message id and appends to it, so the
// message id has to stay the last part.
QString flightKey(const QString& conversationId, const QString& messageId)
{
    return conversationId + QLatin1Char('/') + messageId;
}

// Waiting texts read from the store at a time by the outbox.
constexpr int kStoredWaitingPage = 200;

// An own message the outbox still has to send.
bool waitsInOutbox(const Message& message)
{
    // The wire id test keeps out the texts sendMessage stores for contacts without an account:
    // they stay in the sending state with no wire id, so the outbox passes them by. Code that gets
    // past this test may dereference wireId.
    return message.mine && message.status == MessageStatus::sending && message.wireId && !message.deleted;
}

} // namespace

// --- payloads (the plaintext of a 1:1 text) ---

namespace {

// Shared by the first send, the re-send and the size probe in sendText, so the three encode the
// same fields. An empty handle is left unset. The ttl is in seconds, and a re-send passes 0.
payload::TextMessage textPayload(const QString& wireId, const QString& text, bool viewOnce,
    const AppState::Text& reply, const AppState::Text& handle, qint64 ttl)
{
    payload::TextMessage message;
    message.mid = wireId;
    message.text = text;
    message.viewOnce = viewOnce;
    message.reply = reply;
    if (handle && !handle->isEmpty())
        message.handle = handle;
    message.ttl = ttl;
    return message;
}

} // namespace

// --- lookups ---

Conversation* AppState::conversationById(const QString& id)
{
    // Whoever asks for a conversation may read or change its messages: its page comes in first.
    m_pages->loadNow(id);
    // The result points into m_conversations and holds only until that list changes. Coroutines
    // therefore look the conversation up again after a co_await instead of keeping the pointer
    // across it.
    for (Conversation& conversation : m_conversations) {
        if (conversation.contact.id == id)
            return &conversation;
    }
    return nullptr;
}

// Searches the messages held in memory, so null can also mean that the message exists only as a
// stored row; _markConfirmed handles that case. The pointer is into the conversation's list and
// does not outlive a change to it, so copy what is needed before removing, trimming or waiting.
Message* AppState::messageById(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return nullptr;
    for (Message& message : conversation->messages) {
        if (message.id == messageId)
            return &message;
    }
    return nullptr;
}

// --- ids and expiry ---

QString AppState::_wireTag()
{
    // Drawn once and then kept in the member, so wire ids made without a device id share one tag
    // while this state lives. Six random bytes become eight base64url characters.
    if (!m_wireTag)
        m_wireTag = codec::base64Url(m_core->randomBytes(6));
    return *m_wireTag;
}

QString AppState::_newWireId()
{
    // Peers see wire ids: the counter must have seen every page before it hands one out.
    m_pages->loadAllNow();
    // The number makes ids from this device differ from each other, and the suffix makes them
    // differ from ids made elsewhere. Counter 41 gives "w41-" followed by the device id, or by the
    // random tag while there is no device id. The counter moves on even if the message is never
    // sent.
    const qint64 counter = m_wireCounter++;
    return QStringLiteral("w%1-").arg(counter)
        + (m_devices->myDeviceId() ? *m_devices->myDeviceId() : _wireTag());
}

// Takes a duration in seconds and measures it from the core's clock, the same clock that stamps
// new messages.
qint64 AppState::_expiryFrom(qint64 seconds) const
{
    return payload::expiryMs(m_core->nowMs(), seconds);
}

AppState::Text AppState::takeSendNotice()
{
    // Reading the notice also clears it, so one refusal is shown once even when several listeners
    // react to the same notification.
    return std::exchange(m_sendNotice, std::nullopt);
}

// --- sending texts ---

void AppState::sendMessage(
    const QString& conversationId, const QString& text, qint64 msgTtlSec, Text replyToText, bool viewOnce)
{
    const QString trimmed = text.trimmed();
    Conversation* conversation = conversationById(conversationId);
    if (trimmed.isEmpty())
        return;
    // An unknown conversation takes this path too, because during start-up it may simply not be
    // loaded yet. sendText then waits for the data and decides.
    if (!conversation || conversation->group || hasAccount(*conversation)) {
        // Waits for the data, refuses what cannot go out with a notice.
        m_core->spawn([](AppState* self, QString id, QString body, qint64 ttl, Text reply,
                   bool once) -> QCoro::Task<void> {
            // The lambda captures nothing: the lambda object is gone once this statement ends,
            // while its parameters are copied into the coroutine's frame and last as long as the
            // task. A captured value would dangle after the first wait.
            co_await self->sendText(id, body, ttl, reply, once);
        }(this, conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce));
        return;
    }
    // A sample contact answers here; a contact without an account keeps the message, never sent.
    const bool demo = conversation->contact.demo;
    // No wire id is given to this message. That is what keeps it out of the outbox, even when its
    // status stays at sending.
    Message message(
        QStringLiteral("m%1").arg(m_localCounter++), trimmed, true, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.status = demo ? MessageStatus::sent : MessageStatus::sending;
    message.replyToText = replyToText;
    message.viewOnce = viewOnce;
    conversation->messages.append(message);
    _raiseConversation(conversationId);
    m_core->spawn(m_messageStore->insertMessage(conversationId, message));
    m_changes->appended(conversationId, message.id);
    notifyListeners();
    if (demo)
        _playDemoReply(conversationId, message.id, trimmed);
}

// Gives the reason a send cannot go ahead, or nothing when it can. It may wait, so callers have to
// look the conversation up after it, not before.
QCoro::Task<AppState::Text> AppState::_sendTarget(QString conversationId)
{
    const auto loading = [this] { return !m_dataReady || m_pages->loading(); };
    if (!m_core->storeReady() && !m_core->closing() && loading()) {
        // Start-up is still loading the conversations: the send waits for them, within a bound.
        Timer limit(&m_core->clock());
        bool waited = false;
        // The timer does not end the wait itself. It sets the flag and wakes the waiters, and the
        // loop below then finds the flag set. Without the wake the coroutine would sleep on until
        // some other store signal came.
        limit.start(kSendWaitForDataMs, [this, &waited] {
            waited = true;
            m_core->wakeStoreWaiters();
        });
        // The signal says only that something changed, so the conditions are tested again after
        // each wake. The loop ends when the store is ready, the core is closing, loading is over
        // or the time is up.
        while (!m_core->storeReady() && !m_core->closing() && loading() && !waited)
            co_await m_core->storeSignal();
    }
    Conversation* conversation = conversationById(conversationId);
    // The same missing conversation has two meanings: with the store ready it does not exist, and
    // before that it may still be unloaded. The error text follows that difference.
    if (!conversation)
        co_return QString::fromUtf8(m_core->storeReady() ? kNoConversationError : kNotLoadedError);
    if ((conversation->group || hasAccount(*conversation)) && !m_core->storeReady())
        co_return QString::fromUtf8(kNotLoadedError); // would be lost: nothing could store it
    co_return std::nullopt;
}

// Works out the largest frame a plaintext can become, before anything is sealed. For 100 bytes:
// 100 + 256 = 356, in base64 476; with the 4096 of JSON that is 4572, in base64 6096. That figure
// goes to sendFrameBound, which also takes the recipient, and the result is held against the frame
// limit.
bool AppState::sealedFits(qint64 plaintextBytes, const QString& to)
{
    // The franking stamp, then the ciphertext in base64 inside the envelope's JSON (with the largest
    // header: a first message with every prekey field), and the envelope in base64 again.
    constexpr qint64 kStampBytes = 256;
    constexpr qint64 kEnvelopeJsonBytes = 4096;
    // Base64 with padding: every started group of three bytes takes four characters, so 1 and 3
    // bytes both give 4, and 4 bytes give 8.
    const auto base64 = [](qint64 n) { return 4 * ((n + 2) / 3); };
    const qint64 envelope = base64(kEnvelopeJsonBytes + base64(plaintextBytes + kStampBytes));
    return RelayChannel::sendFrameBound(envelope, to) <= RelayChannel::kMaxFrameBytes;
}

// Returns the reason for a refusal, or nothing once the text is accepted. Accepted means stored
// and queued, not delivered: for an account contact _sendReal returns after the insert and the
// sealing runs on as its own task.
QCoro::Task<AppState::Text> AppState::sendText(
    QString conversationId, QString text, qint64 msgTtlSec, Text replyToText, bool viewOnce)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return QStringLiteral("the message is empty");
    if (const Text refusal = co_await _sendTarget(conversationId)) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"), Json{{"why", *refusal}});
        co_return refusal;
    }
    // Looked up only now because _sendTarget may have waited, and the list of conversations may
    // have changed meanwhile.
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return QString::fromUtf8(kNoConversationError);
    const Text account = conversation->contact.accountId;
    if (m_trust->isBlocked(account))
        co_return QStringLiteral("the contact is blocked");
    if (conversation->group || hasAccount(*conversation)) {
        // Refused before it enters the outbox: a frame the relay cannot take would never go out.
        payload::TextMessage probe = textPayload(QStringLiteral("w0-") + _wireTag(), trimmed, viewOnce,
            replyToText, m_handle, std::max<qint64>(msgTtlSec, 0));
        // The group address is part of the plaintext, so it has to be in the probe before the
        // bytes are counted.
        if (conversation->group)
            probe.grp = payload::GroupAddress{conversation->group->gid, conversation->group->epoch};
        const qint64 bytes = PayloadCodec::bytes(PayloadCodec::encode(probe)).size();
        if (!sealedFits(bytes, account.value_or(QString()))) {
            // The notice is set before the listeners are told, since they fetch it with
            // takeSendNotice. The same text is returned to a caller that awaits the send.
            m_sendNotice = QString::fromUtf8(kTextTooLongNotice);
            m_core->log(QStringLiteral("error"), QStringLiteral("text_too_long"), Json{{"bytes", bytes}});
            notifyListeners();
            co_return QString::fromUtf8(kTextTooLongNotice);
        }
        if (conversation->group)
            co_await m_groups->sendText(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
        else
            co_await _sendReal(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
        co_return std::nullopt;
    }
    // Reached only for a conversation that is neither a group nor tied to an account. sendMessage
    // handles exactly that case itself, so the two methods do not call each other in a circle.
    sendMessage(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce);
    co_return std::nullopt;
}

QString AppState::demoReplyFor(const QString& sentText)
{
    static const char* const replies[]
        = {"got it \U0001F44D", "nice \u2014 this is encrypted end to end, right?", "yep, works on my end",
            "sending that over now", "talk in a bit", "\U0001F512"};
    // The length of the text picks the reply, so the same text gets the same answer. "hello" has 5
    // characters and takes the last entry, a text of 6 wraps round to the first. The divisor must
    // match the number of entries.
    return QString::fromUtf8(replies[sentText.size() % 6]);
}

// Plays the answer on two timers: after 600 ms the message turns delivered and the contact is
// shown typing, after 1500 ms it turns read and the reply is added. Finished timers are dropped at
// the next call, not when they fire.
void AppState::_playDemoReply(
    const QString& conversationId, const QString& messageId, const QString& sentText)
{
    // Timers owned by the state: destroying the state cancels a reply still to come.
    std::erase_if(m_demoTimers, [](const std::shared_ptr<Timer>& timer) { return !timer->isActive(); });
    auto delivered = std::make_shared<Timer>(m_env.clock);
    auto replied = std::make_shared<Timer>(m_env.clock);
    m_demoTimers.push_back(delivered);
    m_demoTimers.push_back(replied);
    // Captures ids instead of pointers: the message may be deleted or moved before a timer fires.
    // If it is gone, the status step is skipped, while the typing flag is still set or cleared.
    const auto setStatus = [this, conversationId, messageId](MessageStatus status, bool typing) {
        Conversation* conversation = conversationById(conversationId);
        if (Message* message = messageById(conversationId, messageId)) {
            message->status = status;
            m_core->spawn(m_messageStore->updateMessageStatus(conversationId, messageId, status));
        }
        if (conversation)
            conversation->typing = typing;
    };
    delivered->start(600, [this, setStatus, conversationId, messageId] {
        setStatus(MessageStatus::delivered, true);
        m_changes->updated(conversationId, messageId);
        m_changes->conversation(conversationId, ConversationChange::typing);
        notifyListeners();
    });
    replied->start(1500, [this, setStatus, conversationId, messageId, sentText] {
        setStatus(MessageStatus::read, false);
        if (Conversation* conversation = conversationById(conversationId)) {
            Message reply(QStringLiteral("m%1").arg(m_localCounter++), demoReplyFor(sentText), false,
                QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
            reply.status = MessageStatus::read;
            conversation->messages.append(reply);
            m_core->spawn(m_messageStore->insertMessage(conversationId, reply));
            m_changes->appended(conversationId, reply.id);
        }
        m_changes->updated(conversationId, messageId);
        m_changes->conversation(conversationId, ConversationChange::typing);
        notifyListeners();
    });
}

// Adds and stores the text, then leaves the sending to its own task. The order counts: the row is
// in the store before the send is spawned, so a text whose sending is cut short can still be found
// by the outbox.
QCoro::Task<void> AppState::_sendReal(
    QString conversationId, QString text, qint64 ttl, Text reply, bool viewOnce)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !hasAccount(*conversation))
        co_return;
    // A negative ttl asks for the conversation's own disappearing timer. Zero is kept as given and
    // means no timer, even where the conversation has one.
    if (ttl < 0)
        ttl = m_disappearingTimers.valueOr(conversationId, 0);
    const Message message = _newOutgoingText(text, reply, viewOnce, ttl);
    const QString messageId = message.id;
    conversation->messages.append(message);
    _raiseConversation(conversationId);
    _trimLoadedMessages(*conversation);
    // Remembered before the insert is awaited, because a flush running during that wait can
    // already meet the message in memory. With the entry present it takes the first-send path and
    // carries the timer; without it the text would go out as a re-send with timer 0.
    m_firstSendTtl.insert(flightKey(conversationId, messageId), ttl);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, messageId);
    notifyListeners();
    // Stored: from here the send runs on its own and the outbox keeps the text until it is confirmed.
    m_core->spawn(_sendTextNow(conversationId, messageId));
}

// Decides whether a new text is sealed at once or left to the outbox. In both cases the message
// stays in the sending state until _settleFlight sees its frames confirmed.
QCoro::Task<void> AppState::_sendTextNow(QString conversationId, QString messageId)
{
    // First sends of one conversation go one at a time, in the order they were written.
    KeyedLock::Guard order = co_await m_sendOrder(conversationId);
    Conversation* conversation = conversationById(conversationId);
    const Message* live = messageById(conversationId, messageId);
    // Asked after the lock is held, since the wait for it can be long: by now the text may have
    // been unsent, confirmed, or taken into flight by a flush. Sending it anyway would put it on
    // the wire twice.
    if (!conversation || !live || !waitsInOutbox(*live) || _flightLive(conversationId, messageId))
        co_return;
    // The entry in m_firstSendTtl is left in place on this path, so the outbox still recognises a
    // first send and passes its timer on.
    if (!m_channel || !m_channel->joined() || m_flushingOutbox || _olderWaiting(*conversation, messageId)) {
        // Older texts go first: this one follows them with the outbox.
        _requestOutboxFlush();
        co_return;
    }
    const auto ttl = m_firstSendTtl.constFind(flightKey(conversationId, messageId));
    // The seal starts now and runs until it waits. When the peer's keys and every session it uses
    // are at hand, that wait is for the session (whose waiters are served in turn) or, once sealed,
    // for the session's save: the next text can no longer be sealed before this one, so the order is
    // let go while the save runs, and the envelopes still go out in the order of their saves. A seal
    // that first fetches keys or starts a session keeps the order until it is handed over.
    const bool sealsInTurn = hasAccount(*conversation)
        && sessionsAtHand(*this, *conversation->contact.accountId,
            m_accountRestart.contains(*conversation->contact.accountId));
    // The message is passed by value, and the timer is read out of the map before the call. Both
    // matter, because _sealTextFirst removes that map entry and waits while the loaded messages
    // may change.
    QCoro::Task<void> sealing
        = _sealTextFirst(conversationId, *live, ttl != m_firstSendTtl.cend() ? *ttl : 0);
    if (sealsInTurn) {
        // One turn of the event loop first: the next text then starts from there, not inside this one.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        order.release();
    }
    co_await std::move(sealing);
}

// Does the first send of a text, for _sendTextNow as well as for the outbox. If it does not
// succeed, the message keeps its sending state and a later flush takes it up through
// _resendPending.
QCoro::Task<void> AppState::_sealTextFirst(QString conversationId, Message message, qint64 ttl)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || !hasAccount(*conversation) || !message.wireId)
        co_return;
    const QString peer = *conversation->contact.accountId;
    const QString wireId = *message.wireId;
    // The timer is used up here, whatever the outcome. A later attempt finds no entry and goes out
    // as a re-send without a timer.
    m_firstSendTtl.remove(flightKey(conversationId, message.id));
    const payload::TextMessage outgoing
        = textPayload(wireId, message.text, message.viewOnce, message.replyToText, m_handle, ttl);
    QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::encode(outgoing));
    // The flight is registered before the first wait, so a flush or another send that looks at
    // this message meanwhile sees _flightLive and leaves it alone.
    const QString flight = _beginFlight(conversationId, message.id);
    const bool sealed = co_await _sealFanOut(peer, std::move(plaintext), QStringLiteral("msg"), flight);
    // Closes the flight on success and failure alike. Confirmations may have come in during the
    // sealing already; the flight is settled here if none is outstanding.
    _endFlight(flight, sealed);
    if (!sealed) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    m_core->log(QStringLiteral("msg"), QStringLiteral("send"), Json{{"to", shortId(peer)}, {"wire", wireId}});
    m_core->spawn(_selfSyncSent(peer, PayloadCodec::selfSyncCopy(outgoing)));
    m_media->offerAvatarTo(peer);
}

// Gives the message two ids: the local one, used for lookups, the store and change events, and the
// wire id, which later edits, reactions and unsends name as their target.
Message AppState::_newOutgoingText(const QString& text, const Text& reply, bool viewOnce, qint64 ttlSec)
{
    Message message(
        QStringLiteral("m%1").arg(m_localCounter++), text, true, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.viewOnce = viewOnce;
    message.status = MessageStatus::sending;
    message.wireId = _newWireId();
    message.replyToText = reply;
    message.expiresAt = _expiryFrom(ttlSec);
    return message;
}

// A receipt can arrive before the relay's own confirmation; m_receiptByWire holds it until then.
// The value is kept between sent and read, so a message with no early receipt comes out as sent.
// The entry is removed, so it counts once.
MessageStatus AppState::_sentStatus(const Text& wireId)
{
    if (!wireId)
        return MessageStatus::sent;
    const int seen = m_receiptByWire.valueOr(*wireId, 0);
    m_receiptByWire.remove(*wireId);
    return MessageStatus(std::max(int(MessageStatus::sent), std::min(seen, int(MessageStatus::read))));
}

// Sends an operation such as an edit, a reaction or an unsend. On the 1:1 path no flight is passed
// and no message row is written, so the outbox does not repeat it; without a channel the operation
// is dropped here.
QCoro::Task<void> AppState::_sendControl(QString conversationId, Json control, QString wake)
{
    Conversation* conversation = conversationById(conversationId);
    if (conversation && conversation->group) {
        co_await m_groups->sendControl(conversationId, std::move(control), wake);
        co_return;
    }
    if (!conversation || !hasAccount(*conversation) || !m_channel)
        co_return;
    const QString peer = *conversation->contact.accountId;
    // An empty wake becomes "none", so a control does not ask for a wake unless the caller names
    // one.
    if (wake.isEmpty())
        wake = QStringLiteral("none");
    QByteArray plaintext = json::dump(Json{{"ctl", control}});
    co_await _sealFanOut(peer, std::move(plaintext), wake);
}

// --- reading and typing ---

void AppState::markRead(const QString& conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    if (const Text key = MessageNotifier::keyOf(*conversation))
        m_notifier->clear(*key);
    // Tracks the unread count alone. Receipts are looked at even when the count was already 0, but
    // they do not by themselves notify the listeners.
    bool changed = false;
    if (conversation->unread != 0) {
        conversation->unread = 0;
        m_core->spawn(m_messageStore->setUnread(conversationId, 0));
        changed = true;
    }
    if (conversation->group && m_channel && m_accountId && conversation->group->isMember(*m_accountId)
        && !conversation->group->ended) {
        // Each author hears only of its own messages: {"grp", "ctl": grp_read} to that member alone.
        QMap<QString, QStringList> byAuthor;
        // With two messages from A and one from B this gives two envelopes, one to A with two
        // targets and one to B with one. Own messages, those without a wire id or sender, and
        // those already reported are passed over.
        for (Message& message : conversation->messages) {
            if (message.mine || !message.wireId || message.readReceiptSent || !message.senderId)
                continue;
            byAuthor[*message.senderId].append(*message.wireId);
            // Marked in memory at once, before the store write finishes, so a second markRead in
            // the meantime does not report the same message again.
            message.readReceiptSent = true;
            m_core->spawn(m_messageStore->markReadReceiptSent(conversationId, message.id));
        }
        const Json grp = PayloadCodec::groupAddress(
            payload::GroupAddress{conversation->group->gid, conversation->group->epoch});
        for (auto it = byAuthor.cbegin(); it != byAuthor.cend(); ++it) {
            Json targets = Json::array();
            for (const QString& wire : it.value())
                targets.push_back(wire);
            Json body = Json::object();
            body["grp"] = grp;
            body["ctl"] = Json{{"op", "grp_read"}, {"targets", targets}};
            // The recipient and bytes go in as parameters, not captures, so they live in the
            // coroutine's frame after the lambda and the loop's iterator are gone.
            m_core->spawn([](AppState* self, QString to, QByteArray bytes) -> QCoro::Task<void> {
                co_await self->_sealFanOut(to, std::move(bytes), QStringLiteral("none"));
            }(this, it.key(), PayloadCodec::bytes(body)));
        }
    }
    if (!conversation->group && hasAccount(*conversation) && m_channel) {
        const QString peer = *conversation->contact.accountId;
        int sent = 0;
        for (Message& message : conversation->messages) {
            if (message.mine || !message.wireId || message.readReceiptSent)
                continue;
            // Unlike the group case, a 1:1 receipt goes straight through the channel, with one
            // call for each message.
            m_channel->receipt(peer, *message.wireId, QStringLiteral("read"));
            message.readReceiptSent = true;
            m_core->spawn(m_messageStore->markReadReceiptSent(conversationId, message.id));
            ++sent;
        }
        if (sent > 0)
            m_core->log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
                Json{{"to", shortId(peer)}, {"kind", "read"}, {"n", sent}});
    }
    if (changed) {
        m_changes->conversation(conversationId, ConversationChange::unread);
        notifyListeners();
    }
}

void AppState::sendTyping(const QString& conversationId, bool on)
{
    Conversation* conversation = conversationById(conversationId);
    if (conversation && conversation->group) {
        m_groups->sendTyping(conversationId, on);
        return;
    }
    if (!conversation || !hasAccount(*conversation) || !m_channel)
        return;
    m_channel->typing(*conversation->contact.accountId, on);
}

// --- changing sent messages ---

void AppState::editMessage(const QString& conversationId, const QString& messageId, const QString& newText)
{
    const QString text = newText.trimmed();
    Message* message = messageById(conversationId, messageId);
    // Only an own, plain text that is neither deleted nor view-once can be edited. Empty and
    // unchanged text is ignored, so trailing spaces alone cause no write and no control.
    if (!message || !message->mine || message->deleted || message->viewOnce
        || message->mediaKind != MediaKind::none || text.isEmpty() || text == message->text)
        return;
    message->text = text;
    message->edited = true;
    const Text wire = message->wireId;
    m_core->spawn(m_messageStore->updateMessageText(conversationId, messageId, text));
    m_changes->updated(conversationId, messageId);
    notifyListeners();
    // Looked up again because the listeners have just run and may have changed the list. For the
    // same reason the wire id was copied beforehand.
    Conversation* conversation = conversationById(conversationId);
    if (wire && conversation && (conversation->group || hasAccount(*conversation)))
        m_core->spawn(_sendControl(conversationId, Json{{"op", "edit"}, {"target", *wire}, {"text", text}}));
    m_core->log(QStringLiteral("msg"), QStringLiteral("edit"), Json{{"wire", wire.value_or(QString())}});
}

void AppState::react(const QString& conversationId, const QString& messageId, Text emoji)
{
    Message* message = messageById(conversationId, messageId);
    Conversation* conversation = conversationById(conversationId);
    if (!message || !conversation || message->deleted)
        return;
    if (conversation->group) {
        // One reaction per member, kept by account id.
        if (!m_accountId || !message->wireId)
            return;
        // Choosing the same reaction twice takes it back, as does a null or empty one. The first
        // tap on a heart stores it and sends the heart; the second removes it and sends null.
        if (message->reactionsBy.value(*m_accountId) == emoji.value_or(QString()) || !emoji
            || emoji->isEmpty()) {
            message->reactionsBy.remove(*m_accountId);
            emoji.reset();
        } else {
            message->reactionsBy.insert(*m_accountId, *emoji);
        }
        const QString wire = *message->wireId;
        m_core->spawn(m_messageStore->setReactionsBy(conversationId, messageId, message->reactionsBy));
        m_changes->updated(conversationId, messageId);
        notifyListeners();
        m_core->spawn(_sendControl(conversationId,
            Json{{"op", "react"}, {"target", wire}, {"emoji", emoji ? Json(*emoji) : Json(nullptr)}}));
        return;
    }
    // In a 1:1 chat there is a single reaction field. Equal to the present value means take it
    // back; a different one replaces it. A message without a wire id keeps the reaction locally.
    if (message->reaction == emoji)
        emoji.reset();
    message->reaction = emoji;
    const Text wire = message->wireId;
    m_core->spawn(m_messageStore->setReaction(conversationId, messageId, emoji));
    m_changes->updated(conversationId, messageId);
    notifyListeners();
    if (!hasAccount(*conversation) || !wire)
        return;
    m_core->spawn(_sendControl(conversationId,
        Json{{"op", "react"}, {"target", *wire}, {"emoji", emoji ? Json(*emoji) : Json(nullptr)}}));
}

// Removes an own message here and tells the other side. deleteForThem sends the same control but
// keeps the local copy, and deleteForMe removes the local copy without telling anyone, for
// received messages too.
void AppState::unsend(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = conversationById(conversationId);
    Message* message = messageById(conversationId, messageId);
    if (!conversation || !message || !message->mine || message->deleted)
        return;
    const Text wire = message->wireId;
    // The wire id and media path are copied first, because removeIf destroys the message that the
    // pointer refers to.
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    m_core->spawn(m_messageStore->deleteMessage(conversationId, messageId));
    m_core->spawn(m_media->releaseFile(mediaPath));
    m_changes->removed(conversationId, messageId);
    notifyListeners();
    conversation = conversationById(conversationId);
    if (wire && conversation && (conversation->group || hasAccount(*conversation)))
        m_core->spawn(_sendControl(conversationId, Json{{"op", "unsend"}, {"target", *wire}}));
}

void AppState::deleteForThem(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = conversationById(conversationId);
    Message* message = messageById(conversationId, messageId);
    // A wire id is required here, as it is the only name under which the other side can find the
    // message.
    if (!conversation || !message || !message->mine || message->deleted || !message->wireId
        || !(conversation->group || hasAccount(*conversation)))
        return;
    const QString wire = *message->wireId;
    m_core->spawn(_sendControl(conversationId, Json{{"op", "unsend"}, {"target", wire}}));
    m_core->log(QStringLiteral("msg"), QStringLiteral("delete_for_them"), Json{{"wire", wire}});
}

void AppState::deleteForMe(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = conversationById(conversationId);
    Message* message = messageById(conversationId, messageId);
    if (!conversation || !message)
        return;
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    m_core->spawn(m_messageStore->deleteMessage(conversationId, messageId));
    m_core->spawn(m_media->releaseFile(mediaPath));
    m_changes->removed(conversationId, messageId);
    notifyListeners();
}

// --- the outbox ---

void AppState::_requestOutboxFlush()
{
    // Two flushes at once could send a text twice or out of order. A request during a running
    // flush therefore only asks that flush for one more pass; several requests become one pass.
    if (m_flushingOutbox) {
        m_outboxAgain = true;
        return;
    }
    m_core->spawn(_flushOutbox());
}

// Re-sends what still waits, conversation by conversation, while the channel stays joined. It
// begins flights but does not wait for their confirmations: a message leaves the sending state
// later, through _onSendResult and _settleFlight.
QCoro::Task<void> AppState::_flushOutbox()
{
    // The outbox lives in the database: nothing is resent before it is open.
    if (!co_await m_core->awaitStoreReady())
        co_return;
    // Must be read before the first pass, or messages given up in an earlier run would be tried
    // again.
    if (!m_outboxFailedLoaded)
        co_await _loadOutboxFailed();
    // Tested again although the caller did so: several flushes can be spawned while none is
    // running and then wait above together. There is no wait between this test and setting the
    // flag, so one of them gets through.
    if (m_flushingOutbox) {
        m_outboxAgain = true;
        co_return;
    }
    if (!m_channel || !m_channel->joined())
        co_return;
    m_flushingOutbox = true;
    int count = 0;
    // The first pass also reads, from the store, the waiting texts older than the loaded page: a
    // restart loads only the newest page. Later passes are for texts written during this flush,
    // which are loaded (waiting texts are never let go from memory).
    bool readStored = true;
    do {
        // Cleared at the start of the pass, not at its end, so a request that comes in while the
        // pass is waiting is still seen by the loop's condition.
        m_outboxAgain = false;
        try {
            // Oldest first in every conversation, and each conversation's waiting texts before any new
            // one: new sends wait while a flush runs.
            const QList<Conversation> conversations = m_conversations;
            for (const Conversation& conversation : conversations) {
                if (!m_channel || !m_channel->joined())
                    break;
                if (conversation.group) {
                    // The stored texts that are not loaded are all older than the loaded ones.
                    const Conversation* current = conversationById(conversation.contact.id);
                    bool storedLeft = readStored && current && !current->historyComplete;
                    qint64 afterRow = 0;
                    // Reads page by page, with afterRow as the cursor. A full page means there may
                    // be more: 450 waiting rows come as 200, 200 and 50, and the short page ends
                    // the loop; exactly 400 take a third, empty read.
                    while (storedLeft && m_channel && m_channel->joined()) {
                        const QList<QPair<qint64, Message>> rows = co_await m_messageStore->loadOwnSending(
                            conversation.contact.id, afterRow, kStoredWaitingPage);
                        storedLeft = rows.size() == kStoredWaitingPage;
                        // The group sender takes a whole conversation, so it gets a copy holding
                        // just the rows of this page that are not in memory. The loaded messages
                        // follow in a call of their own, which keeps the older ones first.
                        Conversation older = conversation;
                        older.messages.clear();
                        for (const auto& [row, message] : rows) {
                            afterRow = row;
                            if (!messageById(conversation.contact.id, message.id))
                                older.messages.append(message);
                        }
                        count += co_await m_groups->flushOutbox(std::move(older));
                    }
                    count += co_await m_groups->flushOutbox(conversation);
                    continue;
                }
                if (!hasAccount(conversation) || conversation.contact.demo
                    || m_trust->isBlocked(conversation.contact.accountId))
                    continue;
                const QString conversationId = conversation.contact.id;
                const QString peer = *conversation.contact.accountId;
                const Conversation* current = conversationById(conversationId);
                if (!current)
                    continue;
                // Stored rows that are not loaded a page at a time, in the order they were written, then
                // the loaded ones.
                bool storedLeft = readStored && !current->historyComplete;
                bool loadedLeft = true;
                qint64 afterRow = 0;
                QSet<QString> taken; // tried in this pass already
                while (storedLeft || loadedLeft) {
                    // Fixed before the read below changes storedLeft, since the rest of the pass
                    // needs to know where this batch came from.
                    const bool stored = storedLeft;
                    QList<Message> batch;
                    if (stored) {
                        const QList<QPair<qint64, Message>> rows = co_await m_messageStore->loadOwnSending(
                            conversationId, afterRow, kStoredWaitingPage);
                        storedLeft = rows.size() == kStoredWaitingPage;
                        batch.reserve(rows.size());
                        for (const auto& [row, message] : rows) {
                            afterRow = row;
                            batch.append(message);
                        }
                    } else {
                        loadedLeft = false;
                        // Fetched again after the store reads, so the batch holds the messages
                        // loaded by now and not those of the snapshot taken before them.
                        current = conversationById(conversationId);
                        if (current)
                            batch = current->messages;
                    }
                    for (const Message& message : batch) {
                        // The batch is a copy and may be out of date, so this is a first sieve. It
                        // also leaves out wire ids already given up, and messages whose frames are
                        // still awaiting an answer.
                        if (!waitsInOutbox(message) || taken.contains(message.id)
                            || _outboxFailed(message.wireId) || _flightLive(conversationId, message.id))
                            continue;
                        try {
                            // Stored rows that are loaded wait for the loaded ones: those are all newer
                            // than the rows not loaded, and are sent as they are now.
                            const Message* live = messageById(conversationId, message.id);
                            // The two kinds of batch need opposite answers. A stored row is
                            // skipped when it is also loaded, since the loaded batch will bring
                            // it; a loaded one is skipped when it has gone or stopped waiting
                            // since the batch was copied.
                            if ((stored ? live != nullptr : !live || !waitsInOutbox(*live))
                                || _flightLive(conversationId, message.id))
                                continue;
                            // Copied because the send below waits. The live version is preferred,
                            // so a text edited while it was waiting goes out in its new wording.
                            const Message sending = live ? *live : message;
                            taken.insert(sending.id);
                            const auto first
                                = m_firstSendTtl.constFind(flightKey(conversationId, sending.id));
                            if (first != m_firstSendTtl.cend() && sending.mediaKind == MediaKind::none) {
                                // Written this run and held back behind older ones: its first send.
                                co_await _sealTextFirst(conversationId, sending, *first);
                                ++count;
                                continue;
                            }
                            const QString flight = _beginFlight(conversationId, sending.id);
                            bool handed = false;
                            try {
                                handed = co_await _resendPending(conversationId, peer, sending, flight);
                            } catch (...) {
                                // Without this an exception would leave the flight open for good:
                                // _flightLive would stay true and the outbox would pass over the
                                // message from then on. Closed as failed, it remains waiting for
                                // the next flush.
                                _endFlight(flight, false);
                                throw;
                            }
                            _endFlight(flight, handed);
                            if (handed)
                                ++count;
                        } catch (const std::exception& error) {
                            m_core->log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                                Json{{"wire", *message.wireId}, {"err", errorText(error)}});
                        }
                    }
                    if (!m_channel || !m_channel->joined())
                        break;
                }
            }
        } catch (const std::exception& error) {
            m_core->log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                Json{{"err", errorText(error)}});
        }
        readStored = false;
    } while (m_outboxAgain && m_channel && m_channel->joined() && !m_core->closing());
    m_flushingOutbox = false;
    m_outboxAgain = false;
    if (count > 0) {
        m_core->log(QStringLiteral("msg"), QStringLiteral("outbox_flushed"), Json{{"count", count}});
        notifyListeners();
    }
}

// Tells _sendTextNow whether a new text would overtake one that is neither in flight nor given up.
// If the message is not in the list, the index runs below zero and the answer is no.
bool AppState::_olderWaiting(const Conversation& conversation, const QString& messageId) const
{
    // From the message back to the newest own message already confirmed: what is before that went
    // through the outbox already (and waits only because it could not be sealed).
    constexpr qsizetype kLookBack = 2000;
    const QList<Message>& messages = conversation.messages;
    qsizetype i = messages.size() - 1;
    while (i >= 0 && messages[i].id != messageId)
        --i;
    // One key for the whole walk: in a burst most texts before this one are still in flight, and
    // the walk runs once per text.
    QString key = flightKey(conversation.contact.id, QString());
    const qsizetype prefix = key.size();
    // The distance is measured from the end of the list: with 5000 loaded messages the walk stops
    // below index 3000. This bounds the cost for each text in a long run of sends.
    for (--i; i >= 0 && messages.size() - i <= kLookBack; --i) {
        const Message& message = messages[i];
        if (waitsInOutbox(message)) {
            // A message that was given up must not count as older and waiting, or every later text
            // in the conversation would be turned over to the outbox because of it.
            if (_outboxFailed(message.wireId))
                continue;
            key.truncate(prefix);
            key.append(message.id);
            // An older text in flight is no obstacle, as it is already on its way. One without a
            // flight would be overtaken.
            if (!m_flights.contains(key))
                return true;
        } else if (message.mine && !message.deleted && message.status != MessageStatus::sending) {
            return false;
        }
    }
    return false;
}

// --- flights: a message is sent once the relay has confirmed every frame of it ---

QString AppState::_beginFlight(const QString& conversationId, const QString& messageId)
{
    const QString key = flightKey(conversationId, messageId);
    OutboxFlight flight;
    flight.conversationId = conversationId;
    flight.messageId = messageId;
    m_flights.insert(key, flight);
    return key;
}

bool AppState::_flightLive(const QString& conversationId, const QString& messageId) const
{
    return m_flights.contains(flightKey(conversationId, messageId));
}

// Gives one sealed envelope to the channel and, for a tracked message, notes the references to
// wait for. It may run several times for one flight. False means nothing was sent, and the flight
// records why when it is too large or the channel is not joined.
bool AppState::_handOver(
    const QString& to, const QString& envelope, const Text& dev, const QString& wake, const QString& flight)
{
    if (!m_channel)
        return false;
    // Controls and receipts come without a flight: they are sent with no record, so no later
    // answer changes a message because of them.
    if (flight.isEmpty()) {
        m_channel->sendMessage(to, envelope, dev, wake);
        return true;
    }
    const auto it = m_flights.find(flight);
    if (it == m_flights.end())
        return false;
    if (!m_channel->joined()) {
        // Not queued in the channel: the outbox sends it after the next join, in its place.
        it->lost = true;
        return false;
    }
    if (RelayChannel::sendFrameBound(envelope.size(), to) > RelayChannel::kMaxFrameBytes) {
        it->tooBig = true;
        return false;
    }
    for (const QString& ref : m_channel->sendMessage(to, envelope, dev, wake)) {
        // The reference is stored both ways: in the flight, which is complete when its set is
        // empty, and in m_flightOfRef, so that _onSendResult can find the flight from the
        // reference alone.
        it->awaiting.insert(ref);
        m_flightOfRef.insert(ref, flight);
    }
    it->handed = true;
    return true;
}

void AppState::_endFlight(const QString& flight, bool handedOver)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end())
        return;
    // Until now the flight could not settle, even with nothing outstanding. If the first of two
    // envelopes is confirmed while the second is still being sealed, the set is empty for a
    // moment, and without this flag the message would be marked sent too early.
    it->open = false;
    if (!handedOver)
        it->failed = true;
    _settleFlight(flight);
}

void AppState::_onSendResult(const Json& data)
{
    const Text ref = textAt(data, "ref");
    if (!ref)
        return;
    // Taking the reference out makes a repeated answer harmless: the second one finds no flight.
    // Answers for untracked sends end here in the same way.
    const QString flight = m_flightOfRef.take(*ref);
    const auto it = m_flights.find(flight);
    if (it == m_flights.end() || !it->awaiting.remove(*ref))
        return;
    // Anything but an explicit true counts as not accepted, a missing field included. A lost frame
    // is kept apart from a refusal, because a loss does not count towards giving the message up.
    if (data.value("ok", Json(false)) != Json(true)) {
        if (data.value("lost", Json(false)) == Json(true))
            it->lost = true;
        else
            it->refusal = textAt(data, "reason").value_or(QStringLiteral("refused"));
    }
    _settleFlight(flight);
}

// Runs after every event that could complete a flight and acts once it is closed and no reference
// is outstanding. The outcomes are tested from worst to best: too big, refused, incomplete,
// confirmed. One refused frame therefore outweighs any number of confirmed ones.
void AppState::_settleFlight(const QString& flight)
{
    const auto it = m_flights.find(flight);
    if (it == m_flights.end() || it->open || !it->awaiting.isEmpty())
        return;
    // Copied and erased before the outcome is handled, so what follows sees the message as no
    // longer in flight and a later call cannot settle it twice.
    const OutboxFlight done = *it;
    m_flights.erase(it);
    const Message* message = messageById(done.conversationId, done.messageId);
    const QString wire = message && message->wireId ? *message->wireId : QString();
    if (done.tooBig) {
        if (message)
            _markOutboxFailed(done.conversationId, *message, QStringLiteral("too_big"));
        return;
    }
    if (done.refusal) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_refused"),
            Json{{"wire", wire}, {"why", *done.refusal}});
        // A relay that could not store it may take it later; any other refusal, twice, is final.
        if (message && !wire.isEmpty() && *done.refusal != QLatin1String("not_stored")) {
            // Counted by wire id across flights: the first refusal leaves the message waiting, and
            // the next flush tries it once more. If that is refused as well, the count reaches 2
            // and the message is given up. A confirmation clears the count.
            const int refusals = m_refusals.valueOr(wire, 0) + 1;
            m_refusals.insertNewest(wire, refusals);
            m_refusals.trimTo(kMaxRefusals);
            if (refusals >= 2)
                _markOutboxFailed(done.conversationId, *message, *done.refusal);
        }
        return;
    }
    if (done.failed || done.lost || !done.handed)
        return; // stays in the outbox for the next flush
    _markConfirmed(done.conversationId, done.messageId);
    // Now and then during a long run of sends, and once every send is confirmed.
    ++confirmsSinceHeapRelease;
    if (confirmsSinceHeapRelease >= kConfirmsPerHeapRelease
        || (m_flights.isEmpty() && confirmsSinceHeapRelease >= kConfirmsBeforeIdleRelease)) {
        confirmsSinceHeapRelease = 0;
        heap::releaseFreePages();
    }
}

void AppState::_markConfirmed(const QString& conversationId, const QString& messageId)
{
    Message* message = messageById(conversationId, messageId);
    if (!message) {
        // Not in memory any more: the stored row is still sending (receipts never move those).
        m_core->spawn(m_messageStore->updateMessageStatus(conversationId, messageId, MessageStatus::sent));
        return;
    }
    // Something else may have moved the status on already. Leaving here keeps a later state from
    // being set back.
    if (message->status != MessageStatus::sending)
        return;
    message->status = _sentStatus(message->wireId);
    if (message->wireId)
        m_refusals.remove(*message->wireId);
    // The status is handed over before the trimming below, which may drop this very message from
    // memory. After that only the ids are used.
    m_core->spawn(m_messageStore->updateMessageStatus(conversationId, messageId, message->status));
    // Sent, it may go back to the store with the older ones, as received messages do.
    if (Conversation* conversation = conversationById(conversationId))
        _trimLoadedMessages(*conversation);
    m_changes->updated(conversationId, messageId);
    notifyListeners();
}

void AppState::_markOutboxFailed(const QString& conversationId, const Message& message, const QString& why)
{
    // The insert fails when the wire id is already listed, so the log entry and the notice in the
    // chat appear once per message. The message itself keeps the sending status; it is this list
    // that makes the outbox skip it.
    if (!message.wireId || !m_outboxFailed.insert(*message.wireId))
        return;
    m_outboxFailed.trimTo(kMaxOutboxFailed);
    Json list = Json::array();
    for (const QString& wire : m_outboxFailed.values())
        list.push_back(wire);
    // The whole list is written as one JSON array of wire ids, the form _loadOutboxFailed reads
    // back.
    _writeSettingLater(QString::fromLatin1(kOutboxFailedKey), QString::fromUtf8(json::dump(list)));
    m_core->log(QStringLiteral("error"), QStringLiteral("outbox_failed"),
        Json{{"wire", *message.wireId}, {"why", why}});
    _insertSystemNotice(conversationId,
        why == QLatin1String("too_big") ? QStringLiteral("A message was not sent: it is too long.")
                                        : QStringLiteral("A message was not sent: the relay refused it."));
    notifyListeners();
}

QCoro::Task<void> AppState::_loadOutboxFailed()
{
    const Text stored = co_await m_secureStore->_r(QString::fromLatin1(kOutboxFailedKey));
    // Set before the value is examined, so an absent or unreadable list counts as empty and is not
    // read again at each flush. The ids are added to the set, which keeps those given up during
    // this run.
    m_outboxFailedLoaded = true;
    const std::optional<Json> list = stored ? json::tryParse(stored->toUtf8()) : std::nullopt;
    if (!list || !list->is_array())
        co_return;
    for (const Json& wire : *list) {
        if (wire.is_string())
            m_outboxFailed.insert(QString::fromStdString(wire.get<std::string>()));
    }
    m_outboxFailed.trimTo(kMaxOutboxFailed);
}

// Builds the payload anew from the message, under its old wire id. True means an envelope was
// handed to the channel, not that it arrived. False leaves the message waiting, unless the flight
// was marked too big.
QCoro::Task<bool> AppState::_resendPending(
    QString conversationId, QString peer, Message message, QString flight)
{
    if (!m_channel || !m_channel->joined() || !message.wireId)
        co_return false;
    const Text handle = m_handle && !m_handle->isEmpty() ? m_handle : std::nullopt;
    Json payload;
    switch (message.mediaKind) {
    case MediaKind::none:
        // The timer is not sent again: the receiver's copy would outlive the sender's.
        payload = PayloadCodec::encode(
            textPayload(*message.wireId, message.text, message.viewOnce, message.replyToText, handle, 0));
        break;
    case MediaKind::location: {
        // The text holds latitude and longitude with a comma between: "52.5,13.4" gives 52.5 and
        // 13.4. One part, three parts or a part that is not a number ends the attempt, so no
        // made-up position is sent.
        const QStringList parts = message.text.split(QLatin1Char(','));
        bool okLat = false;
        bool okLon = false;
        const double lat = parts.size() == 2 ? parts[0].trimmed().toDouble(&okLat) : 0;
        const double lon = parts.size() == 2 ? parts[1].trimmed().toDouble(&okLon) : 0;
        if (!okLat || !okLon)
            co_return false;
        payload::LocationMessage location;
        location.mid = *message.wireId;
        location.handle = handle;
        location.loc = payload::Location{lat, lon};
        payload = PayloadCodec::encode(location);
        break;
    }
    case MediaKind::pay: {
        // The request was stored as a JSON object in the message text. Only the three fields of
        // the request are taken from it; the paid mark set by markPaid is not sent along. A
        // missing field is sent as empty text.
        const std::optional<Json> stored = json::tryParse(message.text.toUtf8());
        if (!stored || !stored->is_object())
            co_return false;
        payload::PayMessage pay;
        pay.mid = *message.wireId;
        pay.handle = handle;
        pay.pay = payload::PayRequest{PayloadCodec::textForm(stored->value("vpa", Json(""))),
            PayloadCodec::textForm(stored->value("am", Json(""))),
            PayloadCodec::textForm(stored->value("note", Json("")))};
        payload = PayloadCodec::encode(pay);
        break;
    }
    case MediaKind::image:
    case MediaKind::sticker:
    case MediaKind::voice:
    case MediaKind::video:
    case MediaKind::file:
        co_return co_await m_media->resendFromCopy(conversationId, peer, message, flight);
    default:
        // Polls are re-sent by their own concern.
        co_return false;
    }
    QByteArray plaintext = PayloadCodec::bytes(payload);
    // The size can be noted only on a flight, so without one the test is skipped. With tooBig set,
    // _settleFlight gives the message up instead of leaving it to the next flush.
    if (!flight.isEmpty() && !sealedFits(plaintext.size(), peer)) {
        // Never sealed: it could not go out, this time or any other.
        if (const auto it = m_flights.find(flight); it != m_flights.end())
            it->tooBig = true;
        co_return false;
    }
    const Text envelope = co_await m_sessionKeeper->encrypt(peer, std::move(plaintext));
    if (!envelope)
        co_return false;
    co_return _handOver(peer, *envelope, std::nullopt, QStringLiteral("msg"), flight);
}

// --- locations, payment requests and forwarding ---

QCoro::Task<void> AppState::sendLocation(QString conversationId, double latitude, double longitude)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    // JSON has no form for these: the peer would get nulls and drop the message.
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_location_invalid"));
        co_return;
    }
    // Checked before anything is added, so a group that has ended or that the user no longer
    // belongs to leaves no unsendable message in the chat.
    if (conversation->group
        && (!m_accountId || !conversation->group->isMember(*m_accountId) || conversation->group->ended))
        co_return;
    const qint64 ttl = m_disappearingTimers.valueOr(conversationId, 0);
    const QString wireId = _newWireId();
    Message message(QStringLiteral("m%1").arg(m_localCounter++),
        PayloadCodec::locationText(latitude, longitude), true, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.mediaKind = MediaKind::location;
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.expiresAt = _expiryFrom(ttl);
    const QString messageId = message.id;
    conversation->messages.append(message);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, messageId);
    notifyListeners();
    // The insert waited, so the earlier pointer may be stale, and the conversation may have been
    // removed meanwhile.
    conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    if (conversation->group) {
        if (!m_channel)
            co_return;
        // A copy, because the fan-out waits and the membership can change during it. The epoch in
        // the body and the list of recipients then belong to the same state of the group.
        const Group group = *conversation->group;
        Json body = Json::object();
        body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
        body["mid"] = wireId;
        if (m_handle && !m_handle->isEmpty())
            body["h"] = *m_handle;
        if (ttl > 0)
            body["ttl"] = ttl;
        body["loc"] = Json{{"lat", latitude}, {"lon", longitude}};
        const QString flight = _beginFlight(conversationId, messageId);
        // The fan-out is awaited before the flight is closed, so members served early cannot
        // settle it while others are still to come.
        _endFlight(flight,
            co_await m_groups->fanOut(
                group.members, PayloadCodec::bytes(body), QStringLiteral("msg"), flight));
        Json copy = Json::object();
        copy["grp"] = body["grp"];
        copy["mid"] = wireId;
        copy["loc"] = body["loc"];
        m_core->spawn(_selfSyncSent(QString(), copy));
        m_core->log(QStringLiteral("group"), QStringLiteral("send"), Json{{"wire", wireId}, {"kind", "loc"}});
        co_return;
    }
    if (!hasAccount(*conversation)) {
        // There is no relay to confirm anything for such a contact, so the message is marked sent
        // directly.
        _markSentLocal(conversationId, messageId);
        co_return;
    }
    if (!m_channel)
        co_return; // stays sending: the outbox sends it after the next join
    const QString peer = *conversation->contact.accountId;
    payload::LocationMessage outgoing;
    outgoing.mid = wireId;
    if (m_handle && !m_handle->isEmpty())
        outgoing.handle = m_handle;
    outgoing.ttl = ttl;
    outgoing.loc = payload::Location{latitude, longitude};
    const QString flight = _beginFlight(conversationId, messageId);
    const bool handed
        = co_await _sealAccountAndSend(peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), flight);
    _endFlight(flight, handed);
    if (!handed) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    m_media->offerAvatarTo(peer);
    m_core->log(QStringLiteral("msg"), QStringLiteral("send"),
        Json{{"to", shortId(peer)}, {"wire", wireId}, {"kind", "loc"}});
}

QCoro::Task<void> AppState::sendPayRequest(QString conversationId, QString note, QString vpa, double amount)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || m_trust->isBlocked(conversation->contact.accountId))
        co_return;
    if (!std::isfinite(amount)) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_pay_invalid"));
        co_return;
    }
    if (conversation->group) {
        m_core->log(QStringLiteral("group"), QStringLiteral("send_unavailable"), Json{{"kind", "pay"}});
        co_return;
    }
    // This wait comes before the message exists, which is why the conversation is looked up once
    // more before the append.
    co_await m_preferences->rememberPaymentAddress(vpa);
    const payload::PayRequest request{vpa, PayloadCodec::amountText(amount), note};
    const QString wireId = _newWireId();
    // The request is kept as JSON in the message text. _resendPending rebuilds the payload from it
    // and markPaid adds its mark to it, so the stored form has to stay readable to both.
    Message message(QStringLiteral("m%1").arg(m_localCounter++), PayloadCodec::payStoredText(request, false),
        true, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    message.mediaKind = MediaKind::pay;
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    const QString messageId = message.id;
    conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    conversation->messages.append(message);
    co_await m_messageStore->insertMessage(conversationId, message);
    m_changes->appended(conversationId, messageId);
    notifyListeners();
    conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    if (!hasAccount(*conversation)) {
        _markSentLocal(conversationId, messageId);
        co_return;
    }
    if (!m_channel)
        co_return;
    const QString peer = *conversation->contact.accountId;
    payload::PayMessage outgoing;
    outgoing.mid = wireId;
    if (m_handle && !m_handle->isEmpty())
        outgoing.handle = m_handle;
    outgoing.pay = request;
    const QString flight = _beginFlight(conversationId, messageId);
    const bool handed
        = co_await _sealAccountAndSend(peer, PayloadCodec::bytes(PayloadCodec::encode(outgoing)), flight);
    _endFlight(flight, handed);
    if (!handed) {
        m_core->log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    m_media->offerAvatarTo(peer);
    m_core->log(QStringLiteral("msg"), QStringLiteral("send"),
        Json{{"to", shortId(peer)}, {"wire", wireId}, {"kind", "pay"}});
}

void AppState::markPaid(const QString& conversationId, const QString& messageId)
{
    Message* message = messageById(conversationId, messageId);
    if (!message || message->mediaKind != MediaKind::pay || !message->wireId)
        return;
    std::optional<Json> pay = json::tryParse(message->text.toUtf8());
    if (!pay || !pay->is_object())
        return;
    // Makes the call repeatable: a second one neither rewrites the text nor sends another
    // pay_done.
    if (pay->value("paid", Json(false)) == Json(true))
        return;
    (*pay)["paid"] = true;
    message->text = QString::fromUtf8(json::dump(*pay));
    const QString wire = *message->wireId;
    m_core->spawn(m_messageStore->updateMessageText(conversationId, messageId, message->text));
    m_core->spawn(_sendControl(conversationId, Json{{"op", "pay_done"}, {"target", wire}}));
    m_core->log(QStringLiteral("pay"), QStringLiteral("mark_paid_sent"), Json{{"wire", wire}});
    m_changes->updated(conversationId, messageId);
    notifyListeners();
}

QCoro::Task<void> AppState::forwardMessage(QString targetConversationId, Message message)
{
    if (message.deleted)
        co_return;
    switch (message.mediaKind) {
    case MediaKind::none: {
        const QString text = message.text.trimmed();
        // Goes out as a new message with ids of its own. Only the trimmed text is passed on; the
        // quoted reply of the original is not.
        if (!text.isEmpty())
            sendMessage(targetConversationId, text);
        co_return;
    }
    case MediaKind::location:
    case MediaKind::pay:
    case MediaKind::poll:
        co_return; // tied to their conversation: never forwarded
    default:
        // Media is re-sent through the media senders, which live with the media concern.
        m_core->log(QStringLiteral("error"), QStringLiteral("forward_fail"),
            Json{{"err", "media forwarding is not available"}});
        co_return;
    }
}

// The counterpart of _markConfirmed for messages that no relay will confirm. It moves a message on
// only from the sending state, so calling it again changes nothing.
void AppState::_markSentLocal(const QString& conversationId, const QString& messageId)
{
    Message* message = messageById(conversationId, messageId);
    if (!message || message->status != MessageStatus::sending)
        return;
    message->status = _sentStatus(message->wireId);
    m_core->spawn(m_messageStore->updateMessageStatus(conversationId, messageId, message->status));
    m_changes->updated(conversationId, messageId);
    notifyListeners();
}

// Encrypts one envelope for the peer and hands it over under the given flight. The caller opens
// the flight before and closes it afterwards with the result; false covers a missing envelope as
// well as a refused handover.
QCoro::Task<bool> AppState::_sealAccountAndSend(QString peer, QByteArray plaintext, QString flight)
{
    const Text envelope = co_await m_sessionKeeper->encrypt(peer, std::move(plaintext));
    if (!envelope)
        co_return false;
    co_return _handOver(peer, *envelope, std::nullopt, QStringLiteral("msg"), flight);
}
