// The user's decisions about other people: full and partial blocks, reports, verification marks,
// screen-capture protection asked of a peer (and asked by one), screenshot alerts, and the
// abusive-text safeguards with their settings. Owns those fields and the secure-store keys they are
// kept under. The immediate operations change memory, log and notify at once and save in the
// background; the asynchronous setters wait for their save first.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/account/settings_writer.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class AbuseGuard;
class ScreenSecurity;
class SecureStore;
class StateCore;

class TrustCenter {
public:
    using Text = std::optional<QString>;

    // What the trust decisions ask of the conversations and the sending paths, both built after them.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void changed() = 0;
        virtual const ConversationList& conversations() = 0;
        // The conversation of this contact id, or null.
        virtual const Conversation* conversationFor(const QString& conversationId) = 0;
        // The first 1:1 conversation of this account, or null.
        virtual const Conversation* connectedConversation(const QString& account) = 0;
        // Sends a 1:1 control (in the background, nothing answered).
        virtual QCoro::Task<void> sendControl(QString conversationId, Json control) = 0;
        // Sends a 1:1 control now; true once every device of the peer got it.
        virtual QCoro::Task<bool> deliverControl(QString conversationId, Json control) = 0;
        // The contact's name as the chats show it, and a system line stored in a conversation.
        virtual QString contactDisplay(const Contact& contact) = 0;
        virtual void insertSystemNotice(const QString& conversationId, const QString& text) = 0;
    };

    // A full block is stronger than all three partial bits together.
    static constexpr int kBlockMessages = 1;
    static constexpr int kBlockAudio = 2;
    static constexpr int kBlockVideo = 4;

    // `abuseGuard` and `screenSecurity`: the environment's (null: the process's own).
    TrustCenter(StateCore& core, SecureStore& secureStore, Upward& upward, AbuseGuard* abuseGuard = nullptr,
        ScreenSecurity* screenSecurity = nullptr);
    TrustCenter(const TrustCenter&) = delete;
    TrustCenter& operator=(const TrustCenter&) = delete;

    // --- loading and forgetting ---
    // Blocks, verification and protection, from the primed secure store.
    QCoro::Task<void> load();
    // The abusive-text safeguard settings (read later in start-up than the rest).
    QCoro::Task<void> loadSafety();
    // Forgets the account's decisions in memory (identity deletion and replacement); the settings of
    // the device itself stay.
    void reset();

    // --- the queries every path checks ---
    const OrderedSet& verifiedContacts() const { return m_verifiedContacts; }
    const OrderedSet& blockedContacts() const { return m_blockedContacts; }
    const OrderedMap<int>& blockFlags() const { return m_blockFlags; }
    bool isBlocked(const Text& account) const { return account && m_blockedContacts.contains(*account); }
    int flagsFor(const QString& account) const { return m_blockFlags.value(account).value_or(0); }
    bool blocksMessages(const QString& account) const
    {
        return isBlocked(account) || (flagsFor(account) & kBlockMessages) != 0;
    }
    bool blocksAudio(const QString& account) const
    {
        return isBlocked(account) || (flagsFor(account) & kBlockAudio) != 0;
    }
    bool blocksVideo(const QString& account) const
    {
        return isBlocked(account) || (flagsFor(account) & kBlockVideo) != 0;
    }
    bool blocksEverything(const QString& account) const
    {
        return isBlocked(account) || flagsFor(account) == (kBlockMessages | kBlockAudio | kBlockVideo);
    }
    bool isVerified(const Text& account) const { return account && m_verifiedContacts.contains(*account); }

    const OrderedSet& protectedByMe() const { return m_protectedByMe; }
    const OrderedSet& protectedByPeer() const { return m_protectedByPeer; }
    bool protectDefault() const { return m_protectDefault; }
    bool isProtectedByMe(const Text& account) const { return account && m_protectedByMe.contains(*account); }
    bool isProtectedByPeer(const Text& account) const
    {
        return account && m_protectedByPeer.contains(*account);
    }
    // Protection changes the peer has not been sent yet (made offline): sent on the next join.
    const OrderedMap<bool>& protectPending() const { return m_protectPending; }
    // The account of the peer that took a screenshot of a protected chat, until cleared.
    const Text& screenshotAlert() const { return m_screenshotAlert; }

    bool safetyBlur() const { return m_safetyBlur; }
    bool safetyNudge() const { return m_safetyNudge; }
    const OrderedSet& safetyMutedChats() const { return m_safetyMutedChats; }

    // --- blocking and reports ---
    void setBlocked(const QString& account, bool on);
    // `bit` is kBlockMessages, kBlockAudio or kBlockVideo; anything else changes nothing.
    void setBlockFlag(const QString& account, int bit, bool on);
    void clearAllBlocks(const QString& account);
    void reportContact(const QString& account, const QString& reason);

    // --- verification ---
    void setVerified(const QString& account, bool on);
    // The peer's identity key changed: its verified mark goes (logged and notified when it had one).
    void dropVerification(const QString& account);

    // --- a changed identity key ---
    // The peer's identity key was replaced by another (a new install, or someone else named as the
    // peer): the verified mark goes, a line in its chat says so at once, and the chat row stays
    // marked until the chat is seen. When the contact was verified, what the user sends it next
    // waits until the user sends anyway or verifies again.
    void identityChanged(const QString& account);
    bool keyChangeUnseen(const Text& account) const
    {
        return account && m_keyChangeUnseen.contains(*account);
    }
    // The chat was seen: its row mark goes (a held send still waits).
    void seeKeyChange(const QString& account);
    bool sendHeld(const Text& account) const { return account && m_sendHeld.contains(*account); }
    // The user chose to send anyway.
    void releaseHeldSend(const QString& account);

    // --- screen-capture protection ---
    void setProtectOutgoing(const QString& conversationId, bool on);
    QCoro::Task<void> setProtectAll(bool on);
    // Sends the protection changes still owed to peers (after a join).
    QCoro::Task<void> sendPendingProtect();
    // The peer's "protect" control.
    void setProtectedByPeer(const QString& peer, bool on);
    // A deleted conversation takes both protection marks of its peer with it (no notice).
    void forgetProtection(const QString& account);
    // Whether the conversation screen must keep its window from screen capture.
    bool shouldSecure(const QString& conversationId) const;
    // The platform's screen-capture protection, and a change of it asked for in the background.
    ScreenSecurity& screenSecurity() const { return m_screenSecurity; }
    void setScreenSecureLater(bool on);
    void notifyPeerOfScreenshot(const QString& conversationId);
    // The peer's "sshot" control.
    void raiseScreenshotAlert(const QString& peer);
    void clearScreenshotAlert();

    // --- abusive-text safeguards ---
    bool shouldBlurAbusive(const Text& peer, const Message& message) const;
    // Whether the abusive-text check flags a text (what the nudge before sending asks).
    bool flagsAbusive(const QString& text) const;
    QCoro::Task<void> muteSafetyChat(QString peer);
    // The same, started in the background.
    void muteSafetyChatLater(const QString& peer);
    void revealFlagged(const QString& messageId);
    QCoro::Task<void> setSafetyBlur(bool on);
    QCoro::Task<void> setSafetyNudge(bool on);
    void logSafety(const Json& data);

private:
    void saveBlocks(bool set, bool flags);
    QCoro::Task<void> sendProtect(QString conversationId, QString peer, bool on);
    void changed() const { m_upward.changed(); }

    StateCore& m_core;
    SecureStore& m_secureStore;
    SettingsWriter m_settings;
    Upward& m_upward;
    AbuseGuard& m_abuseGuard;
    ScreenSecurity& m_screenSecurity;

    OrderedSet m_verifiedContacts;
    // Contacts whose identity key changed since their chat was last seen.
    OrderedSet m_keyChangeUnseen;
    // Verified contacts whose identity key changed since: their sends wait for the user's choice.
    OrderedSet m_sendHeld;
    OrderedSet m_blockedContacts;
    OrderedMap<int> m_blockFlags;
    OrderedSet m_protectedByMe;
    OrderedSet m_protectedByPeer;
    bool m_protectDefault = false;
    OrderedMap<bool> m_protectPending;
    Text m_screenshotAlert;
    bool m_safetyBlur = true;
    bool m_safetyNudge = true;
    OrderedSet m_safetyMutedChats;
    OrderedSet m_revealedFlagged;
};
