// The root view's source of flags and operations, read from the application state.
#pragma once

#include "app/root_state.h"
#include "state/state_changes.h"

class AppState;

class AppStateRootSource : public RootStateSource {
    Q_OBJECT
public:
    // Subscribes to the state at once, so changed() can be emitted from construction on.
    explicit AppStateRootSource(AppState& state, QObject* parent = nullptr);
    ~AppStateRootSource() override;

    AppState& state() const { return _state; }

    RootFlags flags() const override;
    void loadSettings() override;
    void onAppResumed() override;
    void setInFront(bool inFront) override;
    void maybeAutoBackup() override;
    bool hasContact(const QString& accountId) const override;
    QCoro::Task<std::optional<QString>> addContactFromInvite(QuorvelInvite invite) override;
    void setPendingInvite(const QuorvelInvite& invite) override;
    void acceptEula() override;
    void completeOnboarding() override;
    void unlock() override;
    void markTourSeen() override;

private:
    // Held by reference and not owned: the state must outlive this object.
    AppState& _state;
    // Kept as a member because its callback captures this object and must not run after it is
    // gone.
    StateChanges::Subscription _changes;
};
