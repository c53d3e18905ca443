// Contacts and conversations: adding contacts, presence queries.
#include "state/app_state.h"

QCoro::Task<AppState::Text> AppState::addContactFromInvite(QuorvelInvite invite, QString nickname)
{
    // Adding contacts comes with the contacts concern; the invite stays pending until then.
    Q_UNUSED(invite);
    Q_UNUSED(nickname);
    co_return QStringLiteral("contacts are not available yet");
}

void AppState::refreshAllPresence()
{
    if (!m_channel)
        return;
    for (const Conversation& conversation : m_conversations) {
        if (conversation.contact.accountId && !conversation.contact.accountId->isEmpty())
            m_channel->queryPresence(*conversation.contact.accountId);
    }
}
