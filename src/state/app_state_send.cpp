// Sending: 1:1 texts and the operations on sent messages, local and wire ids, expiry, the control
// sender and the outbox that re-sends what is still in the sending state on every join and resume.
#include "state/app_state.h"

#include "core/codec.h"
#include "diag/event_log.h"
#include "state/payload_codec.h"
#include "state/state_text.h"

#include <QDateTime>

namespace {

using statetext::errorText;
using statetext::shortId;

bool hasAccount(const Conversation& conversation)
{
    return conversation.contact.accountId && !conversation.contact.accountId->isEmpty();
}

} // namespace

// --- payloads (the plaintext of a 1:1 text) ---

namespace {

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

Conversation* AppState::_conversationById(const QString& id)
{
    for (Conversation& conversation : m_conversations) {
        if (conversation.contact.id == id)
            return &conversation;
    }
    return nullptr;
}

Message* AppState::_messageById(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = _conversationById(conversationId);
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
    if (!m_wireTag)
        m_wireTag = codec::base64Url(randomBytes(6));
    return *m_wireTag;
}

QString AppState::_newWireId()
{
    const qint64 counter = m_wireCounter++;
    return QStringLiteral("w%1-").arg(counter) + (m_myDeviceId ? *m_myDeviceId : _wireTag());
}

qint64 AppState::_expiryFrom(qint64 seconds) const
{
    return seconds < 1 ? 0 : nowMs() + seconds * 1000;
}

// --- sending texts ---

void AppState::sendMessage(
    const QString& conversationId, const QString& text, qint64 msgTtlSec, Text replyToText, bool viewOnce)
{
    const QString trimmed = text.trimmed();
    Conversation* conversation = _conversationById(conversationId);
    if (trimmed.isEmpty() || !conversation)
        return;
    const Text account = conversation->contact.accountId;
    if (account && m_blockedContacts.contains(*account))
        return;
    if (conversation->group) {
        _log(QStringLiteral("group"), QStringLiteral("send_unavailable"));
        return;
    }
    if (account && !account->isEmpty()) {
        _spawn(_sendReal(conversationId, trimmed, msgTtlSec, std::move(replyToText), viewOnce));
        return;
    }
    // A contact without an account: kept here, never sent.
    Message message(
        QStringLiteral("m%1").arg(m_localCounter++), trimmed, true, QDateTime::fromMSecsSinceEpoch(nowMs()));
    message.status = MessageStatus::sending;
    message.replyToText = replyToText;
    message.viewOnce = viewOnce;
    conversation->messages.append(message);
    _spawn(m_messageStore->insertMessage(conversationId, message));
    notifyListeners();
}

QCoro::Task<void> AppState::_sendReal(
    QString conversationId, QString text, qint64 ttl, Text reply, bool viewOnce)
{
    Conversation* conversation = _conversationById(conversationId);
    if (!conversation || !hasAccount(*conversation))
        co_return;
    const QString peer = *conversation->contact.accountId;
    if (ttl < 0)
        ttl = m_disappearingTimers.valueOr(conversationId, 0);
    const QString wireId = _newWireId();
    Message message(
        QStringLiteral("m%1").arg(m_localCounter++), text, true, QDateTime::fromMSecsSinceEpoch(nowMs()));
    message.viewOnce = viewOnce;
    message.status = MessageStatus::sending;
    message.wireId = wireId;
    message.replyToText = reply;
    message.expiresAt = _expiryFrom(ttl);
    const QString messageId = message.id;
    conversation->messages.append(message);
    co_await m_messageStore->insertMessage(conversationId, message);
    notifyListeners();

    const payload::TextMessage outgoing = textPayload(wireId, text, viewOnce, reply, m_handle, ttl);
    QByteArray plaintext = PayloadCodec::bytes(PayloadCodec::encode(outgoing));
    const bool sealed = co_await _sealFanOut(peer, std::move(plaintext), QStringLiteral("msg"));
    if (!sealed) {
        _log(QStringLiteral("error"), QStringLiteral("send_no_session"), Json{{"to", shortId(peer)}});
        co_return;
    }
    _markSentIfLive(conversationId, messageId);
    _log(QStringLiteral("msg"), QStringLiteral("send"), Json{{"to", shortId(peer)}, {"wire", wireId}});
    _spawn(_selfSyncSent(peer, PayloadCodec::selfSyncCopy(outgoing)));
    _spawn(_maybeSendAvatar(peer));
}

void AppState::_markSentIfLive(const QString& conversationId, const QString& messageId)
{
    if (!m_channel || !m_channel->joined())
        return;
    Message* message = _messageById(conversationId, messageId);
    if (!message || message->status != MessageStatus::sending)
        return;
    message->status = MessageStatus::sent;
    _spawn(m_messageStore->updateMessageStatus(conversationId, messageId, MessageStatus::sent));
    notifyListeners();
}

QCoro::Task<void> AppState::_sendControl(QString conversationId, Json control, QString wake)
{
    Conversation* conversation = _conversationById(conversationId);
    if (!conversation || conversation->group || !hasAccount(*conversation) || !m_channel)
        co_return;
    const QString peer = *conversation->contact.accountId;
    if (wake.isEmpty())
        wake = QStringLiteral("none");
    QByteArray plaintext = json::dump(Json{{"ctl", control}});
    co_await _sealFanOut(peer, std::move(plaintext), wake);
}

// --- reading and typing ---

void AppState::markRead(const QString& conversationId)
{
    Conversation* conversation = _conversationById(conversationId);
    if (!conversation)
        return;
    bool changed = false;
    if (conversation->unread != 0) {
        conversation->unread = 0;
        _spawn(m_messageStore->setUnread(conversationId, 0));
        changed = true;
    }
    if (!conversation->group && hasAccount(*conversation) && m_channel) {
        const QString peer = *conversation->contact.accountId;
        int sent = 0;
        for (Message& message : conversation->messages) {
            if (message.mine || !message.wireId || message.readReceiptSent)
                continue;
            m_channel->receipt(peer, *message.wireId, QStringLiteral("read"));
            message.readReceiptSent = true;
            _spawn(m_messageStore->markReadReceiptSent(conversationId, message.id));
            ++sent;
        }
        if (sent > 0)
            _log(QStringLiteral("msg"), QStringLiteral("receipt_out"),
                Json{{"to", shortId(peer)}, {"kind", "read"}, {"n", sent}});
    }
    if (changed)
        notifyListeners();
}

void AppState::sendTyping(const QString& conversationId, bool on)
{
    Conversation* conversation = _conversationById(conversationId);
    if (!conversation || conversation->group || !hasAccount(*conversation) || !m_channel)
        return;
    m_channel->typing(*conversation->contact.accountId, on);
}

// --- changing sent messages ---

void AppState::editMessage(const QString& conversationId, const QString& messageId, const QString& newText)
{
    const QString text = newText.trimmed();
    Message* message = _messageById(conversationId, messageId);
    if (!message || !message->mine || message->deleted || message->viewOnce
        || message->mediaKind != MediaKind::none || text.isEmpty() || text == message->text)
        return;
    message->text = text;
    message->edited = true;
    const Text wire = message->wireId;
    _spawn(m_messageStore->updateMessageText(conversationId, messageId, text));
    notifyListeners();
    Conversation* conversation = _conversationById(conversationId);
    if (wire && conversation && (conversation->group || hasAccount(*conversation)))
        _spawn(_sendControl(conversationId, Json{{"op", "edit"}, {"target", *wire}, {"text", text}}));
    _log(QStringLiteral("msg"), QStringLiteral("edit"), Json{{"wire", wire.value_or(QString())}});
}

void AppState::react(const QString& conversationId, const QString& messageId, Text emoji)
{
    Message* message = _messageById(conversationId, messageId);
    Conversation* conversation = _conversationById(conversationId);
    if (!message || !conversation || message->deleted || conversation->group)
        return;
    if (message->reaction == emoji)
        emoji.reset();
    message->reaction = emoji;
    const Text wire = message->wireId;
    _spawn(m_messageStore->setReaction(conversationId, messageId, emoji));
    notifyListeners();
    if (!hasAccount(*conversation) || !wire)
        return;
    _spawn(_sendControl(conversationId,
        Json{{"op", "react"}, {"target", *wire}, {"emoji", emoji ? Json(*emoji) : Json(nullptr)}}));
}

void AppState::unsend(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = _conversationById(conversationId);
    Message* message = _messageById(conversationId, messageId);
    if (!conversation || !message || !message->mine || message->deleted)
        return;
    const Text wire = message->wireId;
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    if (mediaPath)
        _spawn(m_storage->deleteSealed(*mediaPath));
    _spawn(m_messageStore->deleteMessage(conversationId, messageId));
    notifyListeners();
    conversation = _conversationById(conversationId);
    if (wire && conversation && (conversation->group || hasAccount(*conversation)))
        _spawn(_sendControl(conversationId, Json{{"op", "unsend"}, {"target", *wire}}));
}

void AppState::deleteForThem(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = _conversationById(conversationId);
    Message* message = _messageById(conversationId, messageId);
    if (!conversation || !message || !message->mine || message->deleted || !message->wireId
        || !(conversation->group || hasAccount(*conversation)))
        return;
    const QString wire = *message->wireId;
    _spawn(_sendControl(conversationId, Json{{"op", "unsend"}, {"target", wire}}));
    _log(QStringLiteral("msg"), QStringLiteral("delete_for_them"), Json{{"wire", wire}});
}

void AppState::deleteForMe(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = _conversationById(conversationId);
    Message* message = _messageById(conversationId, messageId);
    if (!conversation || !message)
        return;
    const Text mediaPath = message->mediaPath;
    conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; });
    if (mediaPath)
        _spawn(m_storage->deleteSealed(*mediaPath));
    _spawn(m_messageStore->deleteMessage(conversationId, messageId));
    notifyListeners();
}

// --- the outbox ---

QCoro::Task<void> AppState::_flushOutbox()
{
    // The outbox lives in the database: nothing is resent before it is open.
    if (!co_await _awaitStoreReady())
        co_return;
    if (m_flushingOutbox || !m_channel || !m_channel->joined())
        co_return;
    m_flushingOutbox = true;
    int count = 0;
    try {
        const QList<Conversation> conversations = m_conversations;
        for (const Conversation& conversation : conversations) {
            if (conversation.group || !hasAccount(conversation) || conversation.contact.demo
                || m_blockedContacts.contains(*conversation.contact.accountId))
                continue;
            const QString peer = *conversation.contact.accountId;
            for (const Message& message : conversation.messages) {
                if (!message.mine || message.status != MessageStatus::sending || !message.wireId
                    || message.deleted)
                    continue;
                try {
                    if (!co_await _resendPending(conversation.contact.id, peer, message))
                        continue;
                    if (Message* live = _messageById(conversation.contact.id, message.id);
                        live && live->status == MessageStatus::sending)
                        live->status = MessageStatus::sent;
                    co_await m_messageStore->updateMessageStatus(
                        conversation.contact.id, message.id, MessageStatus::sent);
                    ++count;
                } catch (const std::exception& error) {
                    _log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"),
                        Json{{"wire", *message.wireId}, {"err", errorText(error)}});
                }
            }
        }
    } catch (const std::exception& error) {
        _log(QStringLiteral("error"), QStringLiteral("outbox_flush_fail"), Json{{"err", errorText(error)}});
    }
    m_flushingOutbox = false;
    if (count > 0) {
        _log(QStringLiteral("msg"), QStringLiteral("outbox_flushed"), Json{{"count", count}});
        notifyListeners();
    }
}

QCoro::Task<bool> AppState::_resendPending(QString conversationId, QString peer, Message message)
{
    Q_UNUSED(conversationId);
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
    default:
        // Media and polls are re-sent by their own concerns.
        co_return false;
    }
    QByteArray plaintext = PayloadCodec::bytes(payload);
    const Text envelope = co_await _ratchetEncrypt(peer, std::move(plaintext));
    if (!envelope || !m_channel)
        co_return false;
    m_channel->sendMessage(peer, *envelope, std::nullopt, QStringLiteral("msg"));
    co_return true;
}
