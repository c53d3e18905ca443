/*
 * Gives the home screens free functions over AppState, so they need not call it directly. Most
 * pass straight through; the sender label and the list of addable contacts are worked out here
 * from several of the state's answers. The group operation writes its refusal into an Overlay, a
 * child object of the state, and notifies the listeners, after which groupErrorLocal reads that
 * text back.
 */
#include "screens/home_state_local.h"

#include <QHash>
#include <QSet>

namespace homelocal {

namespace {

// The group error the stand-in group operations set, owned by the state so that it ends with it.
class Overlay : public QObject {
public:
    explicit Overlay(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QStringLiteral("homeLocalOverlay"));
    }
    std::optional<QString> groupError;
};

// Looks without creating, so reading the error leaves a const state untouched. Overlay has no
// meta-object of its own, so the object name is what identifies it: no other direct child of the
// state may carry that name.
const Overlay* overlayOf(const AppState& state)
{
    return state.findChild<Overlay*>(QStringLiteral("homeLocalOverlay"), Qt::FindDirectChildrenOnly);
}

// Created at the first write and parented to the state, which deletes it.
Overlay& overlayFor(AppState& state)
{
    if (auto* overlay
        = state.findChild<Overlay*>(QStringLiteral("homeLocalOverlay"), Qt::FindDirectChildrenOnly))
        return *overlay;
    return *new Overlay(&state);
}

} // namespace

QString contactDisplayLocal(const AppState& state, const Contact& contact)
{
    return state.contactDisplay(contact);
}

bool isArchivedLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.isArchived(account);
}

bool isMutedChatLocal(const AppState& state, const QString& contactId)
{
    return state.isMutedChat(contactId);
}

bool isBlockedLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.isBlocked(account);
}

bool postRestoreNoticeLocal(const AppState& state)
{
    return state.postRestoreNotice();
}

std::optional<PresenceInfo> presenceForLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.presenceFor(account);
}

std::optional<QString> peerAvatarPathForLocal(const AppState& state, const std::optional<QString>& account)
{
    return state.peerAvatarPathFor(account);
}

QString groupSenderLabelLocal(const AppState& state, const std::optional<QString>& account)
{
    if (!account)
        return {};
    if (state.accountId() && *state.accountId() == *account)
        return QStringLiteral("You");
    const QString handle = state.peerHandles().value(*account).value_or(QString());
    if (!handle.isEmpty())
        return QStringLiteral(":") + handle;
    for (const Conversation& conversation : state.conversations()) {
        // A conversation with an empty nickname is passed over, so the label falls through to the
        // short id.
        if (conversation.contact.accountId == account && !conversation.contact.nickname.isEmpty())
            return contactDisplayLocal(state, conversation.contact);
    }
    // Ids of up to six characters are shown whole; longer ones are cut to their first six.
    return account->size() < 7 ? *account : account->left(6);
}

// Contacts without an account, demo contacts, groups and blocked contacts are left out first, then
// those already in the group.
QList<Contact> groupAddEligibleContactsLocal(const AppState& state, const Group& group)
{
    QList<Contact> contacts;
    for (const Conversation& conversation : conversationsLocal(state)) {
        const Contact& contact = conversation.contact;
        if (!contact.accountId || contact.demo || contact.isGroup()
            || isBlockedLocal(state, contact.accountId))
            continue;
        if (!group.isMember(*contact.accountId))
            contacts.append(contact);
    }
    return contacts;
}

std::optional<QString> groupErrorLocal(const AppState& state)
{
    // The refusal kept in the overlay hides the state's own error.
    if (const Overlay* overlay = overlayOf(state); overlay && overlay->groupError)
        return overlay->groupError;
    return state.groupError();
}

void setArchivedLocal(AppState& state, const QString& account, bool archived)
{
    state.setArchived(account, archived);
}

void toggleMuteLocal(AppState& state, const QString& contactId)
{
    // The task is handed over to run; this function returns without waiting for its outcome.
    state._spawn(state.toggleMute(contactId));
}

void setBlockedLocal(AppState& state, const QString& account, bool blocked)
{
    state.setBlocked(account, blocked);
}

void renameContactLocal(AppState& state, const QString& contactId, const QString& name)
{
    state._spawn(state.renameContact(contactId, name));
}

void dismissPostRestoreNoticeLocal(AppState& state)
{
    state.dismissPostRestoreNotice();
}

// The id is taken by value because a coroutine can outlive its caller's string. The state is a
// reference and must outlive the task.
QCoro::Task<void> deleteConversationLocal(AppState& state, QString contactId)
{
    co_await state.deleteConversation(contactId);
}

QCoro::Task<bool> groupOperationLocal(AppState& state, QString what)
{
    // Set before the notification, so that listeners reading the error at once find it.
    overlayFor(state).groupError = what + QStringLiteral(" is not available on this build yet.");
    state.notifyListeners();
    co_return false;
}

QList<Conversation> conversationsLocal(const AppState& state)
{
    return state.conversations();
}

} // namespace homelocal
