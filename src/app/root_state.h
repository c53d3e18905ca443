// What the root view reads of the application state and what it asks of it. The root, the link
// handler and the launch overlay see the state only through this interface: AppStateRootSource binds
// it to the application state, and MemoryRootState serves tests that need no state behind it.
#pragma once

#include "crypto/quorvel_invite.h"
#include "theme/quorvel_theme.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The fields of the application state that the shell reads, under the state's own names.
struct RootFlags {
    bool booted = false;
    bool dataReady = false;
    bool eulaAccepted = false;
    bool onboarded = false;
    bool appLockEnabled = false;
    bool locked = false;
    bool updateRequired = false;
    // The account removed this device: it can neither send nor receive.
    bool deviceRemoved = false;
    bool tourSeen = true;
    bool calmMode = false;
    bool answerCallsWithoutUnlock = false;
    // The one-to-one call engine's phase is not idle.
    bool callActive = false;
    ThemeMode themeMode = ThemeMode::system;
    // A language code, or none for the system default (which means English).
    std::optional<QString> locale;
    std::optional<QString> accountId;
    std::optional<QString> shownId;

    bool operator==(const RootFlags&) const = default;
};

class RootStateSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual RootFlags flags() const = 0;

    // Starts loading the settings; ends, whatever happens, with booted set and a change signal.
    virtual void loadSettings() = 0;
    // The window came back to the foreground / went to the background.
    virtual void onAppResumed() = 0;
    virtual void maybeAutoBackup() = 0;
    // Whether the window is in front now (reported at the first state and on every change).
    virtual void setInFront(bool inFront) { Q_UNUSED(inFront); }

    // Links: whether a conversation with this account exists; adding the contact an invite names
    // (none on success, else the error text to show); keeping an invite until onboarding is done.
    virtual bool hasContact(const QString& accountId) const = 0;
    virtual QCoro::Task<std::optional<QString>> addContactFromInvite(QuorvelInvite invite) = 0;
    virtual void setPendingInvite(const QuorvelInvite& invite) = 0;

    // The flag changes the screens the root shows make (they never close themselves).
    virtual void acceptEula() = 0;
    virtual void completeOnboarding() = 0;
    virtual void unlock() = 0;
    virtual void markTourSeen() = 0;

Q_SIGNALS:
    // Any of the flags may have changed.
    void changed();
};

// A state held in memory: flags set by hand, operations recorded.
class MemoryRootState : public RootStateSource {
    Q_OBJECT
public:
    explicit MemoryRootState(RootFlags flags = {}, QObject* parent = nullptr);

    RootFlags flags() const override { return _flags; }
    // Changes some flags and signals once.
    template <typename Change> void update(Change&& change)
    {
        change(_flags);
        Q_EMIT changed();
    }

    // loadSettings boots after this long on the application clock (with data ready at once),
    // or never when negative.
    void setBootDelayMs(int ms) { _bootDelayMs = ms; }
    void loadSettings() override;
    void onAppResumed() override { ++resumedCount; }
    void maybeAutoBackup() override { ++autoBackupCount; }

    bool hasContact(const QString& accountId) const override;
    QCoro::Task<std::optional<QString>> addContactFromInvite(QuorvelInvite invite) override;
    void setPendingInvite(const QuorvelInvite& invite) override;

    void acceptEula() override;
    void completeOnboarding() override;
    void unlock() override;
    void markTourSeen() override;

    int resumedCount = 0;
    int autoBackupCount = 0;
    int loadSettingsCount = 0;
    QList<QuorvelInvite> added; // contacts added from invites, in order
    std::optional<QuorvelInvite> pendingInvite;
    // The error the next add returns (none: it succeeds).
    std::optional<QString> addError;

private:
    RootFlags _flags;
    int _bootDelayMs = 0;
};
