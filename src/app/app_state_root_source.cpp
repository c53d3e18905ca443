/*
 * Adapts the application state to the interface the root view works against. The subscription made
 * in the constructor turns each matching batch of state changes into one changed() signal, which
 * carries no data: a listener calls flags() again to get the new values. The operations hand over
 * to the part of the state concerned and keep nothing here.
 */
#include "app/app_state_root_source.h"

#include "crypto/quorvel_invite.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/message_notifier.h"
#include "state/relay_link.h"
#include "state/state_core.h"

AppStateRootSource::AppStateRootSource(AppState& state, QObject* parent)
    : RootStateSource(parent)
    , _state(state)
{
    // The root's flags are the account's start-up and lock state, the connection, and the appearance
    // and call settings: messages and conversations never change them.
    _changes = _state.changes().subscribe(
        ChangeFilter{ChangeKind::account | ChangeKind::lock | ChangeKind::connection | ChangeKind::settings
                | ChangeKind::calls,
            {}},
        [this](const StateChangeBatch&) { Q_EMIT changed(); });
}

AppStateRootSource::~AppStateRootSource() = default;

RootFlags AppStateRootSource::flags() const
{
    // Read anew at each call, with nothing cached. A flag added here must come from one of the
    // change kinds subscribed to in the constructor, or no changed() signal follows when it
    // changes.
    RootFlags flags;
    flags.booted = _state.booted();
    flags.dataReady = _state.dataReady();
    flags.eulaAccepted = _state.account().eulaAccepted();
    flags.onboarded = _state.account().onboarded();
    flags.appLockEnabled = _state.account().appLockEnabled();
    flags.locked = _state.account().locked();
    flags.updateRequired = _state.updateRequired();
    flags.deviceRemoved = _state.relay().deviceRemoved();
    flags.tourSeen = _state.account().tourSeen();
    flags.calmMode = _state.preferences().calmMode();
    flags.answerCallsWithoutUnlock = _state.calls().answerWithoutUnlock();
    // Any phase but idle counts as a call, so a phase added to CallPhase sets this flag without a
    // change here.
    flags.callActive = _state.calls().engine().phase != CallPhase::idle;
    flags.themeMode = _state.preferences().themeMode();
    flags.locale = _state.preferences().localeCode();
    flags.accountId = _state.account().accountId();
    flags.shownId = _state.account().shownAccountId();
    return flags;
}

void AppStateRootSource::loadSettings()
{
    // This method is no coroutine and cannot await the task, so the core takes it over.
    _state.core().spawn(_state.loadSettings());
}

void AppStateRootSource::onAppResumed()
{
    _state.onAppResumed();
}

void AppStateRootSource::setInFront(bool inFront)
{
    _state.notifier().setAppInFront(inFront);
}

void AppStateRootSource::maybeAutoBackup()
{
    _state.backups().maybeAutoBackup();
}

bool AppStateRootSource::hasContact(const QString& accountId) const
{
    // Only the wanted id is trimmed, but both sides are lowered: " C1000 " finds a contact stored
    // as "c1000".
    const QString wanted = accountId.trimmed().toLower();
    for (const Conversation& conversation : _state.conversations().all()) {
        const auto& id = conversation.contact.accountId;
        // A contact may have no id; it is passed over, so even an empty wanted id does not match
        // it.
        if (id && id->toLower() == wanted)
            return true;
    }
    return false;
}

QCoro::Task<std::optional<QString>> AppStateRootSource::addContactFromInvite(QuorvelInvite invite)
{
    // The invite is taken by value, so it lives in this coroutine's own frame until it is moved
    // on.
    co_return co_await _state.conversations().addContactFromInvite(std::move(invite));
}

void AppStateRootSource::setPendingInvite(const QuorvelInvite& invite)
{
    _state.account().setPendingInvite(invite);
}

void AppStateRootSource::acceptEula()
{
    _state.account().acceptEula();
}

void AppStateRootSource::completeOnboarding()
{
    _state.account().completeOnboarding();
}

void AppStateRootSource::unlock()
{
    _state.account().unlock();
}

void AppStateRootSource::markTourSeen()
{
    _state.account().markTourSeen();
}
