/*
 * Turns a message into a conversation's notification, and an action on that notification back into
 * a call on the chats. Both directions meet in the key: notifyMessage puts it in the payload after
 * a fixed prefix, and handleAction cuts it out again to find the conversation. Two maps under that
 * key carry the state: ids last until reset, while counts go as soon as a notification is cleared.
 */
#include "state/messaging/message_notifier.h"

#include "push/push_service.h"
#include "state/account/preferences.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state/state_text.h"

using statetext::shortId;

MessageNotifier::MessageNotifier(
    StateCore& core, const Preferences& preferences, const TrustCenter& trust, Chats& chats)
    : m_core(core)
    , m_preferences(preferences)
    , m_trust(trust)
    , m_chats(chats)
{
}

QString MessageNotifier::messageText(
    const NotificationBody& body, int count, bool previews, const WordLookup& word)
{
    QString text;
    // Empty content counts as none, so the word is tried next and the general text last.
    if (previews && body.content && !body.content->isEmpty())
        text = *body.content;
    else if (previews && body.isWord())
        text = wordOf(word, body.key, body.english);
    else
        text = wordOf(word, "notif_new_message", kNoPreviewText);
    // The number is filled into the count words alone, so a "%1" typed in a message stays as it
    // is. In English, "Hi" with count 3 gives "Hi  ·  3 new".
    if (count > 1)
        text += QStringLiteral("  \u00B7  ") + wordOf(word, "notif_new_count", kCountText).arg(count);
    return text;
}

MessageNotifier::Text MessageNotifier::keyOf(const Conversation& conversation)
{
    // An empty account id counts as none; a 1:1 conversation without one has no key and so no
    // notification.
    if (conversation.contact.accountId && !conversation.contact.accountId->isEmpty())
        return conversation.contact.accountId;
    if (conversation.group)
        return conversation.contact.id;
    return std::nullopt;
}

void MessageNotifier::notifyMessage(const QString& conversationId, NotificationBody body)
{
    const Conversation* conversation = m_chats.conversationFor(conversationId);
    if (!conversation)
        return;
    // Only this call's copy of the body loses its content; the notification still shows, without
    // the flagged text.
    if (body.content && m_trust.safetyBlur() && m_trust.flagsAbusive(*body.content))
        body.content.reset();
    // Leaving before the count is raised keeps these messages out of the number shown later.
    if (m_appInFront || m_chats.isMuted(conversationId))
        return;
    // A blocked peer's messages are dropped before they get here; one that raced the block still
    // shows nothing.
    if (!conversation->group && conversation->contact.accountId
        && m_trust.blocksMessages(*conversation->contact.accountId))
        return;
    const Text key = keyOf(*conversation);
    if (!key)
        return;
    // The map's size serves as the next offset: three conversations get the first id plus 0, 1 and
    // 2. This stays unique only because single entries are not removed.
    if (!m_idByChat.contains(*key))
        m_idByChat.insert(*key, PushService::kFirstMessageId + m_idByChat.size());
    const int id = *m_idByChat.value(*key);
    const int count = m_countByChat.valueOr(*key, 0) + 1;
    m_countByChat.insert(*key, count);
    m_core.spawn(PushService::cancelById(PushService::kGenericId));
    const QString text = messageText(body, count, m_preferences.showMessagePreviews(),
        [this](const char* wordKey, const char* english) { return m_chats.word(wordKey, english); });
    m_core.spawn(
        PushService::showNewMessage(text, id, QString::fromLatin1(PushService::kMessagePayloadPrefix) + *key,
            m_chats.displayName(conversation->contact)));
    m_core.log(
        QStringLiteral("notif"), QStringLiteral("msg_shown"), Json{{"from", shortId(*key)}, {"n", count}});
}

void MessageNotifier::clear(const QString& key)
{
    m_countByChat.remove(key);
    // The id stays with the conversation for the run.
    if (const std::optional<int> id = m_idByChat.value(key))
        m_core.spawn(PushService::cancelById(*id));
}

void MessageNotifier::clearAll()
{
    // Each notification shown leaves a count, so no counts means nothing to take down.
    if (m_countByChat.isEmpty())
        return;
    for (const auto& [key, id] : m_idByChat)
        m_core.spawn(PushService::cancelById(id));
    m_countByChat.clear();
}

void MessageNotifier::handleAction(const QString& action, const Text& payload, const Text& input)
{
    const QString prefix = QString::fromLatin1(PushService::kMessagePayloadPrefix);
    if (!payload || !payload->startsWith(prefix))
        return;
    const QString key = payload->mid(prefix.size());
    QString conversationId;
    for (const Conversation& conversation : m_chats.conversations()) {
        // A contact without an account id never equals the key.
        if (!conversation.group && conversation.contact.accountId == key) {
            conversationId = conversation.contact.id;
            break;
        }
    }
    // Group notifications and conversations deleted meanwhile take no action.
    if (conversationId.isEmpty())
        return;
    if (action == QLatin1String("msg_read")) {
        m_chats.markRead(conversationId);
        clear(key);
        m_core.log(QStringLiteral("notif"), QStringLiteral("msg_read_action"), Json{{"to", shortId(key)}});
    } else if (action == QLatin1String("msg_reply")) {
        // A blank reply sends nothing and leaves the conversation unread, yet its notification is
        // still cleared.
        const QString reply = input.value_or(QString()).trimmed();
        if (!reply.isEmpty()) {
            m_chats.sendText(conversationId, reply);
            m_chats.markRead(conversationId);
            m_core.log(
                QStringLiteral("notif"), QStringLiteral("msg_reply_action"), Json{{"to", shortId(key)}});
        }
        clear(key);
    } else if (action == QLatin1String("open")) {
        clear(key);
    }
}

void MessageNotifier::reset()
{
    // Cancels nothing itself, and afterwards the ids needed for cancelling are gone; numbering
    // starts over from the first id.
    m_idByChat.clear();
    m_countByChat.clear();
}
