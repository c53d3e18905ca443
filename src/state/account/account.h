// The account on this device: its identity (derived from the recovery phrase) and the one signed in to
// the relay, the phrase's words, the account id and the id shown, the public handle, the invite opened
// before onboarding ended, the start-up flags (licence, onboarding, tour, the notice after a restore,
// the jump to the chats a notification asked for) and the app lock. Owns those fields and the settings
// they are kept under. Creating, restoring, registering and deleting the identity span the whole state:
// AppState does them and hands this class their results through the setters at the end.
#pragma once

#include "crypto/quorvel_identity.h"
#include "crypto/quorvel_invite.h"
#include "state/account/settings_writer.h"
#include "state/state_changes.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class SecureStore;
class StateCore;

class Account {
public:
    using Text = std::optional<QString>;

    static constexpr const char* kHandleEmptyText = "Pick a Quorvel-Handle so people know who you are.";
    static constexpr const char* kHandleInvalidText
        = "A Quorvel-Handle is 2\u201320 letters, numbers, or _ (no spaces or symbols).";
    static constexpr const char* kBadPhraseText = "That doesn't look like a valid 12-word recovery phrase.";

    // What the account asks of the listeners and of the conversations, built after it.
    class Upward {
    public:
        virtual ~Upward() = default;
        // An account value changed: the notice of these kinds is posted and the listeners are told.
        virtual void changed(ChangeKinds kinds) = 0;
        // Adds the contact of an invite; its refusal, or none once added.
        virtual QCoro::Task<Text> addContactFromInvite(QuorvelInvite invite) = 0;
    };

    Account(StateCore& core, SecureStore& secureStore, Upward& upward);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // --- rules ---
    // Trimmed, lower-cased, white space runs made single spaces.
    static QString normalisePhrase(const QString& text);
    // Why the text cannot be a handle (leading ':' dropped), or none.
    static Text validateHandle(const QString& text);

    // --- what the rest reads ---
    // The identity derived from the stored phrase, and the one signed in to the relay with it.
    const std::optional<QuorvelIdentity>& localIdentity() const { return m_localIdentity; }
    const std::optional<QuorvelIdentity>& identity() const { return m_identity; }
    const QStringList& mnemonicWords() const { return m_mnemonicWords; }
    const Text& shownAccountId() const { return m_shownAccountId; }
    const Text& accountId() const { return m_accountId; }
    const Text& handle() const { return m_handle; }
    const std::optional<QuorvelInvite>& pendingInvite() const { return m_pendingInvite; }
    bool eulaAccepted() const { return m_eulaAccepted; }
    bool onboarded() const { return m_onboarded; }
    bool tourSeen() const { return m_tourSeen; }
    bool postRestoreNotice() const { return m_postRestoreNotice; }
    bool navToChatsPending() const { return m_navToChatsPending; }
    bool appLockEnabled() const { return m_appLockEnabled; }
    bool locked() const { return m_locked; }
    // The own invite link, once the relay has given the account its id.
    Text myInviteUri() const;

    // --- handle, onboarding and the start-up flags ---
    Text setHandle(const QString& text);
    // The invite opened before onboarding ended is added as a contact when it ends.
    void setPendingInvite(std::optional<QuorvelInvite> invite) { m_pendingInvite = std::move(invite); }
    void completeOnboarding();
    void acceptEula();
    void replayTour();
    void markTourSeen();
    // Raises the notice the chat list shows once after a restore.
    QCoro::Task<void> markPostRestoreNotice();
    // Clears the notice for good (stored), so the chat list's card goes away.
    void dismissPostRestoreNotice();
    // A tap on the generic wake notification asks for the chats; does not notify.
    void requestNavToChats() { m_navToChatsPending = true; }
    // True once after such a tap; does not notify.
    bool takeNavToChats();

    // --- the app lock ---
    QCoro::Task<void> setAppLockEnabled(bool on);
    void lockNow();
    void unlock();
    // Unlocks when the text is the account's phrase (any case and spacing).
    bool tryUnlockWithPhrase(const QString& text);

    // --- memory only: values the secure store holds already (read at start-up, or saved by the
    //     operations that span the state), and the identity those operations made; nothing is
    //     written or announced ---
    void setStoredEula(bool accepted) { m_eulaAccepted = accepted; }
    void setStoredAppLock(bool enabled) { m_appLockEnabled = enabled; }
    void setStoredOnboarded(bool onboarded) { m_onboarded = onboarded; }
    void setStoredTourSeen(bool seen) { m_tourSeen = seen; }
    void setStoredPostRestoreNotice(bool shown) { m_postRestoreNotice = shown; }
    void setStoredAccountId(Text accountId) { m_accountId = std::move(accountId); }
    void setStoredHandle(Text handle) { m_handle = std::move(handle); }
    // With the app lock on, an onboarded account starts locked.
    void lockAtStart() { m_locked = m_appLockEnabled && m_onboarded; }
    // The identity of this device's phrase, its words, and the id shown (the fingerprint when none).
    void adoptIdentity(const QuorvelIdentity& identity, Text shownId = std::nullopt);
    void setShownAccountId(Text shownId) { m_shownAccountId = std::move(shownId); }
    // The identity the relay connection signs in with; none once it is detached.
    void setIdentity(std::optional<QuorvelIdentity> identity) { m_identity = std::move(identity); }
    // This device's seed, from which both identities derive their device keys.
    void setDeviceSeed(const QByteArray& seed);
    // Forgets the identities, the words, the ids and the handle (identity deletion and replacement).
    void forget();

private:
    QCoro::Task<void> addPendingInvite(QuorvelInvite invite);
    void changed(ChangeKinds kinds) const { m_upward.changed(kinds); }

    StateCore& m_core;
    SettingsWriter m_settings;
    Upward& m_upward;

    std::optional<QuorvelIdentity> m_localIdentity;
    std::optional<QuorvelIdentity> m_identity;
    QStringList m_mnemonicWords;
    Text m_shownAccountId;
    Text m_accountId;
    Text m_handle;
    std::optional<QuorvelInvite> m_pendingInvite;

    bool m_eulaAccepted = false;
    bool m_onboarded = false;
    bool m_tourSeen = true;
    bool m_postRestoreNotice = false;
    bool m_navToChatsPending = false;
    bool m_appLockEnabled = false;
    bool m_locked = false;
};
