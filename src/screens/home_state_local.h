// The home screens' way to the application state. Most functions are thin adapters over the
// state's own operations; the group ones stand in for the groups concern, which is not built yet:
// their changes refuse with a sentence kept in a small overlay owned by the state, and notify the
// state's listeners. Replace those bodies with the real operations when groups arrive.
#pragma once

#include "models/contact.h"
#include "models/presence_info.h"
#include "state/app_state.h"

#include <QCoroTask>

#include <optional>

namespace homelocal {

// The display label: "::" + group name for a group; ":" + nickname when renamed, else ":" + the known
// handle, else ":" + nickname (empty for no nickname).
QString contactDisplayLocal(const AppState& state, const Contact& contact);
bool isArchivedLocal(const AppState& state, const std::optional<QString>& account);
bool isMutedChatLocal(const AppState& state, const QString& contactId);
bool isBlockedLocal(const AppState& state, const std::optional<QString>& account);
bool postRestoreNoticeLocal(const AppState& state);
std::optional<PresenceInfo> presenceForLocal(const AppState& state, const std::optional<QString>& account);
std::optional<QString> peerAvatarPathForLocal(const AppState& state, const std::optional<QString>& account);
// "You" for my own id, ":" + handle when known, else the 1:1 label when renamed, else the short id.
QString groupSenderLabelLocal(const AppState& state, const std::optional<QString>& account);
// The 1:1 contacts that may join a group and are not members of `group` yet.
QList<Contact> groupAddEligibleContactsLocal(const AppState& state, const Group& group);
// The group error text the overlay set (the state's own one otherwise).
std::optional<QString> groupErrorLocal(const AppState& state);

void setArchivedLocal(AppState& state, const QString& account, bool archived);
void toggleMuteLocal(AppState& state, const QString& contactId);
void setBlockedLocal(AppState& state, const QString& account, bool blocked);
void renameContactLocal(AppState& state, const QString& contactId, const QString& name);
void dismissPostRestoreNoticeLocal(AppState& state);
QCoro::Task<void> deleteConversationLocal(AppState& state, QString contactId);
// The group operations: refused with a sentence until the groups concern exists.
QCoro::Task<bool> groupOperationLocal(AppState& state, QString what);

// The conversations as the screens list them.
QList<Conversation> conversationsLocal(const AppState& state);

} // namespace homelocal
