/*
 * Passes the home screens' reads and changes on to the part of AppState that owns them:
 * conversations, trust, account or media. The functions keep no state and do no checks of their
 * own, so what happens with an unknown or absent account is decided by the object called. Reads
 * take the state as const, changes take it mutable.
 */
#include "screens/chats/home_state_local.h"

#include "models/conversation.h"
#include "models/presence_info.h"
#include "screens/chats/home_models.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"

#include <QHash>
#include <QSet>

namespace homelocal {

QString contactDisplayLocal(const AppState& state, const Contact& contact)
{
    return state.conversations().contactDisplay(contact);
}

QString contactInitialsLocal(const AppState& state, const Contact& contact)
{
    // The label is resolved first and handed in, so the avatar letters and the name shown beside
    // them come from one source.
    return chatrow::avatarInitials(contact, contactDisplayLocal(state, contact));
}

bool isArchivedLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.conversations().isArchived(account);
}

bool isMutedChatLocal(const AppState& state, const QString& contactId)
{
    return state.conversations().isMutedChat(contactId);
}

bool isBlockedLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.trust().isBlocked(account);
}

bool postRestoreNoticeLocal(const AppState& state)
{
    return state.account().postRestoreNotice();
}

std::optional<PresenceInfo> presenceForLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.conversations().presenceFor(account);
}

std::optional<QString> peerAvatarPathForLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.media().peerAvatarPathFor(account);
}

void setArchivedLocal(AppState& state, const QString& account, bool archived)
{
    state.conversations().setArchived(account, archived);
}

void toggleMuteLocal(AppState& state, const QString& contactId)
{
    // A flip, not a set: the caller gives no target value, and two calls are two flips.
    state.conversations().toggleMuteLater(contactId);
}

void setBlockedLocal(AppState& state, const QString& account, bool blocked)
{
    state.trust().setBlocked(account, blocked);
}

void renameContactLocal(AppState& state, const QString& contactId, const QString& name)
{
    state.conversations().renameContactLater(contactId, name);
}

void dismissPostRestoreNoticeLocal(AppState& state)
{
    state.account().dismissPostRestoreNotice();
}

// The id is taken by value because the coroutine may suspend and outlive the caller's string.
QCoro::Task<void> deleteConversationLocal(AppState& state, QString contactId)
{
    co_await state.conversations().deleteConversation(contactId);
}

QList<Conversation> conversationsLocal(const AppState& state)
{
    // The list is returned by value, so adding or removing entries in it leaves the book as it
    // was.
    return state.conversations().all().toList();
}

} // namespace homelocal
