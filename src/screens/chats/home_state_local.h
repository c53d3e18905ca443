// The home screens' way to the application state: thin adapters over the state's own operations.
#pragma once

#include "models/contact.h"
#include "models/conversation.h"
#include "models/presence_info.h"

#include <QCoroTask>

#include <optional>

class AppState;

namespace homelocal {

// The display label: "::" + group name for a group; ":" + nickname when renamed, else ":" + the known
// handle, else ":" + nickname (empty for no nickname).
QString contactDisplayLocal(const AppState& state, const Contact& contact);
// The avatar letters of that label (a known handle's, not the account id's).
QString contactInitialsLocal(const AppState& state, const Contact& contact);
bool isArchivedLocal(const AppState& state, const std::optional<QString>& account);
bool isMutedChatLocal(const AppState& state, const QString& contactId);
bool isBlockedLocal(const AppState& state, const std::optional<QString>& account);
bool postRestoreNoticeLocal(const AppState& state);
std::optional<PresenceInfo> presenceForLocal(const AppState& state, const std::optional<QString>& account);
std::optional<QString> peerAvatarPathForLocal(const AppState& state, const std::optional<QString>& account);

void setArchivedLocal(AppState& state, const QString& account, bool archived);
void toggleMuteLocal(AppState& state, const QString& contactId);
void setBlockedLocal(AppState& state, const QString& account, bool blocked);
void renameContactLocal(AppState& state, const QString& contactId, const QString& name);
void dismissPostRestoreNoticeLocal(AppState& state);
QCoro::Task<void> deleteConversationLocal(AppState& state, QString contactId);

// The conversations as the screens list them.
QList<Conversation> conversationsLocal(const AppState& state);

} // namespace homelocal
