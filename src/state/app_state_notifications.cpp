// Message notifications: one per conversation while the app is not in front, with a running count,
// cleared when the conversation is read; and the actions taken on them (reply, mark read, open).
#include "state/app_state.h"

#include "push/push_service.h"
#include "safety/abuse_guard.h"
#include "state/state_text.h"

namespace {

using statetext::shortId;

// Turns an incoming message into a notification keyed by conversation, and maps an action on it
// back to that conversation. Two maps share the key: one holds a notification id that stays for
// the run, the other the number of messages since the last clear. The key also travels in the
// payload, so _handleMessageAction can find the conversation from the payload alone.
constexpr const char* kNoPreviewText = "New message";

} // namespace

// Only the suffix goes through arg(), so a "%1" in the message itself stays as typed. With
// previews on, "Hi" and a count of 3 give "Hi  ·  3 new"; with previews off, a count of 1 gives
// just the neutral text.
QString AppState::messageNotificationText(const Text& body, int count, bool previews)
{
    QString text = previews && body && !body->isEmpty() ? *body : QString::fromLatin1(kNoPreviewText);
    if (count > 1)
        text += QStringLiteral("  \u00B7  %1 new").arg(count);
    return text;
}

// The contact's account id wins; a group without one falls back to its conversation id, and a 1:1
// chat without one gets no notification.
AppState::Text AppState::_notifKeyOf(const Conversation& conversation)
{
    if (conversation.contact.accountId && !conversation.contact.accountId->isEmpty())
        return conversation.contact.accountId;
    if (conversation.group)
        return conversation.contact.id;
    return std::nullopt;
}

void AppState::setAppInFront(bool inFront)
{
    m_appInFront = inFront;
}

void AppState::_maybeNotifyMessage(const QString& conversationId, Text body)
{
    const Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    // A flagged body is dropped, not the message: it is still counted and announced, under the
    // neutral text.
    if (body && m_trust->safetyBlur() && AbuseGuard::instance().flags(*body))
        body.reset();
    if (m_appInFront || m_mutedChats.contains(conversationId))
        return;
    const Text key = _notifKeyOf(*conversation);
    if (!key)
        return;
    // Ids count up from kFirstMessageId by map size: the first conversation gets +0, the second
    // +1. Entries must therefore stay in the map, or a later insert could repeat an id in use.
    if (!m_notifIdByChat.contains(*key))
        m_notifIdByChat.insert(*key, PushService::kFirstMessageId + m_notifIdByChat.size());
    const int id = *m_notifIdByChat.value(*key);
    const int count = m_notifCountByChat.valueOr(*key, 0) + 1;
    m_notifCountByChat.insert(*key, count);
    m_core->spawn(PushService::cancelById(PushService::kGenericId));
    const QString text = messageNotificationText(body, count, m_preferences->showMessagePreviews());
    m_core->spawn(
        PushService::showNewMessage(text, id, QString::fromLatin1(PushService::kMessagePayloadPrefix) + *key,
            contactDisplay(conversation->contact)));
    m_core->log(QStringLiteral("notif"), QStringLiteral("msg_shown"), Json{{"from", shortId(*key)}, {"n", count}});
}

void AppState::_clearMsgNotif(const QString& key)
{
    m_notifCountByChat.remove(key);
    // The id stays with the conversation for the run.
    if (const std::optional<int> id = m_notifIdByChat.value(key))
        m_core->spawn(PushService::cancelById(*id));
}

void AppState::_clearAllMsgNotifs()
{
    if (m_notifCountByChat.isEmpty())
        return;
    for (const auto& [key, id] : m_notifIdByChat)
        m_core->spawn(PushService::cancelById(id));
    m_notifCountByChat.clear();
}

void AppState::_handleMessageAction(const QString& action, const Text& payload, const Text& input)
{
    const QString prefix = QString::fromLatin1(PushService::kMessagePayloadPrefix);
    if (!payload || !payload->startsWith(prefix))
        return;
    const QString key = payload->mid(prefix.size());
    QString conversationId;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId == key) {
            conversationId = conversation.contact.id;
            break;
        }
    }
    // Group notifications and conversations deleted meanwhile take no action.
    if (conversationId.isEmpty())
        return;
    if (action == QLatin1String("msg_read")) {
        markRead(conversationId);
        _clearMsgNotif(key);
        m_core->log(QStringLiteral("notif"), QStringLiteral("msg_read_action"), Json{{"to", shortId(key)}});
    } else if (action == QLatin1String("msg_reply")) {
        // A blank reply sends nothing and does not mark the chat read, yet the notification is
        // still cleared.
        const QString reply = input.value_or(QString()).trimmed();
        if (!reply.isEmpty()) {
            sendMessage(conversationId, reply);
            markRead(conversationId);
            m_core->log(QStringLiteral("notif"), QStringLiteral("msg_reply_action"), Json{{"to", shortId(key)}});
        }
        _clearMsgNotif(key);
    } else if (action == QLatin1String("open")) {
        _clearMsgNotif(key);
    }
}
