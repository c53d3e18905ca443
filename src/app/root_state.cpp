/*
 * Holds the root's state in plain fields so that callers can set flags and read back what was
 * asked for. Operations that alter flags go through update(), which emits changed once per call.
 */
#include "app/root_state.h"

#include "core/clock.h"

#include <QPointer>

MemoryRootState::MemoryRootState(RootFlags flags, QObject* parent)
    : RootStateSource(parent)
    , _flags(std::move(flags))
{
}

void MemoryRootState::loadSettings()
{
    ++loadSettingsCount;
    // The call is counted even when a negative delay means the state never boots.
    if (_bootDelayMs < 0)
        return;
    // The callback can outlive this object, so it goes through a guarded pointer.
    QPointer<MemoryRootState> self(this);
    Clock::instance().scheduleCallback(_bootDelayMs, [self] {
        if (self)
            self->update([](RootFlags& f) { f.booted = f.dataReady = true; });
    });
}

bool MemoryRootState::hasContact(const QString& accountId) const
{
    for (const QuorvelInvite& invite : added) {
        if (invite.accountId() == accountId)
            return true;
    }
    return false;
}

QCoro::Task<std::optional<QString>> MemoryRootState::addContactFromInvite(QuorvelInvite invite)
{
    if (addError) {
        // A copy: co_return of a named member would move out of it.
        const std::optional<QString> error = addError;
        // addError stays set, so later adds fail as well until it is cleared.
        co_return error;
    }
    added.append(invite);
    // Emitted by hand because the contact list isn't part of the flags that update() changes.
    Q_EMIT changed();
    co_return std::nullopt;
}

void MemoryRootState::setPendingInvite(const QuorvelInvite& invite)
{
    pendingInvite = invite;
}

void MemoryRootState::acceptEula()
{
    update([](RootFlags& f) { f.eulaAccepted = true; });
}

void MemoryRootState::completeOnboarding()
{
    // Moved over before update(), so listeners to changed already find the contact through
    // hasContact().
    if (pendingInvite) {
        added.append(*pendingInvite);
        pendingInvite.reset();
    }
    update([](RootFlags& f) {
        f.onboarded = true;
        f.tourSeen = false;
    });
}

void MemoryRootState::unlock()
{
    // Unlocking twice signals once.
    if (_flags.locked)
        update([](RootFlags& f) { f.locked = false; });
}

void MemoryRootState::markTourSeen()
{
    if (!_flags.tourSeen)
        update([](RootFlags& f) { f.tourSeen = true; });
}
