// The conversations and what belongs to each of them here: the list in its shown order (a new
// message puts its chat first), muted and archived chats, contacts renamed on this device, the
// disappearing timer per conversation and the sweep of expired messages, the peers' presence, the
// system notices, the sample conversations, adding, naming and mentioning contacts, and which chats
// the user has answered.
// Owns those fields and their stored forms. The pages, the account, the peers' handles and the trust
// marks are held by reference; the relay channel, the group rules and the control sender are asked
// of the parts built later through Upward.
#pragma once

#include "core/json.h"
#include "crypto/quorvel_invite.h"
#include "models/conversation.h"
#include "models/presence_info.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class Account;
class ConversationPages;
class MessageStore;
class PeerDirectory;
class QuorvelStorage;
class RelayChannel;
class SecureStore;
class StateChanges;
class StateCore;
class Timer;
class TrustCenter;

class ConversationBook {
public:
    using Text = std::optional<QString>;

    static constexpr qint64 kSweepIntervalMs = 20'000;
    // Messages kept loaded per conversation as new ones arrive or go out; older ones go back to the
    // database (they page in again on demand), so that a long backlog or a long run of sends does not
    // stay in memory.
    static constexpr int kLoadedMessages = 400;

    // Account ids are kept in lower case: the same id typed in another case is the same contact.
    static constexpr const char* kBadIdText
        = "That Account ID looks incomplete. Copy the full ID from the other "
          "device (Settings \u2192 Connection \u2192 tap to copy).";
    static constexpr const char* kOwnIdText
        = "That\u2019s your own Account ID \u2014 paste the other device\u2019s ID.";
    static constexpr const char* kDuplicateContactText = "You already have a chat with this contact.";

    // The parts built before the book, held for its lifetime: the pages a conversation opening brings
    // in, the own account id and handle, the peers' learnt handles, and the protection marks that go
    // with a deleted chat.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        MessageStore& messageStore;
        QuorvelStorage& storage;
        StateChanges& changes;
        ConversationPages& pages;
        const Account& account;
        PeerDirectory& peers;
        TrustCenter& trust;
    };

    // What the book asks of the parts built after it (the outbox, the channel, groups, the sessions,
    // media and devices, 1:1 messaging) and of the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
        virtual QString newLocalId(const char* prefix) = 0;
        // The channel presence queries go to; null while there is none.
        virtual RelayChannel* channel() = 0;
        // Whether this device may change the conversation's timer (a group's rules).
        virtual bool mayChangeTimer(const Conversation& conversation) = 0;
        virtual QCoro::Task<void> sendControl(QString id, Json control) = 0;
        // A group conversation was deleted: its picture goes with it.
        virtual void forgetGroupPicture(const Group& group) = 0;
        // A 1:1 conversation was deleted: the sessions with the peer go (its protection marks next).
        virtual void forgetSession(const QString& account) = 0;
        // A contact was added with this account: it is offered the profile picture and the devices.
        virtual void contactAdded(const QString& account) = 0;
        // The user answered these chats of strangers: what was held back of them (media, pictures) is
        // fetched now.
        virtual void chatsAnswered(const QStringList& conversationIds) = 0;
        // The sample contact's replies still to come are dropped with the samples.
        virtual void stopDemoReplies() = 0;
    };

    ConversationBook(Parts parts, Upward& upward);
    ~ConversationBook();
    ConversationBook(const ConversationBook&) = delete;
    ConversationBook& operator=(const ConversationBook&) = delete;

    // --- what the rest reads ---
    const ConversationList& all() const { return m_conversations; }
    bool pagingOlder() const { return m_pagingOlder; }
    const OrderedSet& mutedChats() const { return m_mutedChats; }
    const OrderedSet& archivedChats() const { return m_archivedChats; }
    const OrderedSet& nicknamedContacts() const { return m_nicknamedContacts; }
    const OrderedMap<qint64>& disappearingTimers() const { return m_disappearingTimers; }
    const OrderedMap<PresenceInfo>& presence() const { return m_presence; }

    // --- loading and forgetting ---
    // The stored sets, each read by the settings load in its turn.
    void loadMuted(const Text& stored);
    void loadArchived(const Text& stored);
    void loadNicknamed(const Text& stored);
    void loadAnswered(const Text& stored);
    // The stored timers; an unreadable store gives none.
    QCoro::Task<OrderedMap<qint64>> readTimers();
    void setTimers(OrderedMap<qint64> timers) { m_disappearingTimers = std::move(timers); }
    // Replaces the whole list (the database's summaries, a restore); pointers into it are stale.
    void replaceAll(QList<Conversation> conversations) { m_conversations.replace(std::move(conversations)); }
    // Forgets every conversation and flag in memory (identity deletion and replacement).
    void reset();

    // --- lookups ---
    // The conversation with this contact id, its page brought in first (whoever asks may read or
    // change its messages); null when there is none.
    Conversation* conversationById(const QString& id);
    Message* messageById(const QString& conversationId, const QString& messageId);
    // The same without bringing a page in.
    Conversation* loadedById(const QString& id);
    // The 1:1 conversation of an account (created and announced when missing); its contact id.
    QString connectedConversationFor(const QString& account);

    // --- changing a conversation ---
    // The conversation with this contact's id, given the contact; a new empty one is put first when
    // there is none.
    Conversation& hold(const Contact& contact);
    // Raises the status of a loaded own message (never lowers it); whether it changed.
    bool raiseStatus(const QString& conversationId, const QString& messageId, MessageStatus status);
    void setTyping(const QString& conversationId, bool on);
    // Every loaded message's media path passed through `resolve`.
    void mapMediaPaths(const std::function<QString(const QString& path)>& resolve);
    // A loaded message's media moved to another file (and key); whether the message was found.
    bool setMediaFile(
        const QString& conversationId, const QString& messageId, const QString& path, const Text& key);

    // --- taking messages in, own sends ---
    struct Placed {
        Message message;
        int unread = 0;
    };
    // Puts a received message in at its sender's place; a peer's message (not `own`) clears `from`'s
    // typing and counts unread. Then the loaded messages are trimmed and the conversation raised.
    // Answers the message as placed and the unread count; none without the conversation.
    std::optional<Placed> placeReceived(
        const QString& conversationId, Message message, const QString& from, bool own);
    // Takes back a message placed by placeReceived whose row the database refused (the relay
    // delivers it again), with its unread count; false when it is not loaded.
    bool withdrawReceived(const QString& conversationId, const QString& messageId, bool own);
    // An own message appended, the loaded messages trimmed and the conversation raised; false
    // without the conversation.
    bool appendOwn(const QString& conversationId, const Message& message);
    // Lets the oldest loaded messages of a long conversation go (they stay stored).
    void trimLoaded(Conversation& conversation);

    // --- contacts (conversation_book_contacts.cpp) ---
    // An error text, or none once the contact and its empty conversation are at the front of the list.
    QCoro::Task<Text> addContact(QString nickname, QString handle, Text accountId = std::nullopt);
    QCoro::Task<Text> addContactFromInvite(QuorvelInvite invite, QString nickname = {});
    // The headless client's "add contact": like addContact, but an existing chat with the account is
    // not an error (a non-empty nickname renames it).
    QCoro::Task<Text> addContactById(QString accountId, QString nickname = {});
    static bool isValidAccountId(const QString& text);
    // Trimmed and lower-cased.
    static QString normaliseAccountId(const QString& text);
    bool hasContact(const QString& account) const;
    // The first conversation whose contact has this account id (any letter case), or null.
    Conversation* findConnected(const QString& account);
    QString contactDisplay(const Contact& contact) const;
    // Storage errors of the awaited writes end the task with that error, after the change in memory.
    QCoro::Task<void> renameContact(QString conversationId, QString name);
    // The same, started in the background.
    void renameContactLater(const QString& conversationId, const QString& name);
    // Marks chats as named by the user (their nickname shows over a learnt handle), as a restore
    // brings them back; stores the set.
    QCoro::Task<void> markNicknamed(QStringList conversationIds);
    struct MentionCandidate {
        QString account;
        QString handle;
        bool operator==(const MentionCandidate&) const = default;
    };
    QList<MentionCandidate> mentionCandidates(const QString& conversationId, const QString& prefix) const;
    QMap<QString, QString> mentionHandleToAccount(const QString& conversationId) const;

    // --- strangers ---
    // Whether the user has answered the chat: added the contact, sent into it (here or from another
    // device), or, for a group, made it or has answered the chat of the one who made it. Until then
    // nothing of the chat's media or of its peer's picture is downloaded by itself.
    bool answered(const Conversation& conversation) const;
    // Whether the account is no stranger: its 1:1 chat is answered, or it is a member of an answered
    // group.
    bool answeredAccount(const QString& account) const;
    // Marks the chat answered (stored); what it releases is fetched (see Upward::chatsAnswered).
    void markAnswered(const QString& conversationId);

    // --- presence ---
    void refreshAllPresence();
    void refreshPresence(const QString& account);
    std::optional<PresenceInfo> presenceFor(const Text& account) const;
    // A presence report from the relay ({"account_id", "online", "last_seen"}).
    void takePresence(const Json& data);

    // --- the samples ---
    // Puts the four sample conversations first, beside the real ones (never stored, gone at the next
    // start); samples shown already are replaced. removeDemoChats takes away the samples only.
    void loadDemoChats();
    void removeDemoChats();
    bool demoChatsShown() const;

    // --- housekeeping ---
    QCoro::Task<void> deleteConversation(QString conversationId);
    // Empties the chat at once; only the messages stored until now are deleted from the database.
    void clearChat(const QString& conversationId);
    QCoro::Task<QList<Message>> searchChat(QString conversationId, QString query);
    // Reads the conversation's stored texts ahead of its first search, in the background.
    void warmSearchLater(const QString& conversationId);
    // The number of older messages put before the loaded ones (0: nothing to load, or a page loading).
    QCoro::Task<int> loadOlderMessages(QString conversationId);
    QCoro::Task<void> toggleMute(QString conversationId);
    // The same two, started in the background.
    void loadOlderMessagesLater(const QString& conversationId);
    void toggleMuteLater(const QString& conversationId);
    bool isMutedChat(const QString& conversationId) const { return m_mutedChats.contains(conversationId); }
    void setArchived(const QString& account, bool on);
    bool isArchived(const Text& account) const;
    // A message from an archived chat's peer brings the chat back (announced with the message).
    void unarchiveOnMessage(const QString& account);

    // --- disappearing messages ---
    QCoro::Task<void> setDisappearing(QString conversationId, qint64 seconds);
    // The same, started in the background; its first step runs before this returns.
    void setDisappearingLater(const QString& conversationId, qint64 seconds);
    qint64 disappearForId(const QString& conversationId) const;
    static QString disappearLabel(qint64 seconds);
    // Sets or (0) clears a conversation's timer and stores the map, without a notice.
    void setTimer(const QString& conversationId, qint64 seconds);
    // Adds restored timers and stores the map.
    QCoro::Task<void> mergeTimers(QList<QPair<QString, qint64>> timers);
    // The peer's "disappear" control on a 1:1 conversation: the timer, its notice, then a notification.
    void applyDisappearControl(const QString& conversationId, const Json& control);
    // Starts the repeating sweep once (the store is open).
    void startSweep();
    void stopSweep();
    // Deletes the expired messages from the store and their files, then from memory.
    QCoro::Task<void> sweepExpired();
    void sweepExpiredLater();

    // --- notices and order ---
    // Appends and stores a notice and announces it as appended (its row alone); the caller notifies.
    void insertSystemNotice(const QString& conversationId, const QString& text);
    // Puts the conversation first, as its new message makes it in the database's order (newest
    // message first).
    void raise(const QString& conversationId);

private:
    QCoro::Task<void> saveTimers();
    void pruneExpiredInMemory(qint64 nowMs);
    void writeLater(const char* key, Text value);
    // answered() without the stored mark and the own messages: a contact added, a group made by me or
    // by the peer of an answered chat.
    bool answeredByForm(const Conversation& conversation) const;
    // Whether the 1:1 chat with this account is answered; false when there is none.
    bool answeredChatWith(const QString& account) const;

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    QuorvelStorage& m_storage;
    StateChanges& m_changes;
    ConversationPages& m_pages;
    const Account& m_account;
    PeerDirectory& m_peers;
    TrustCenter& m_trust;
    Upward& m_upward;

    ConversationList m_conversations;
    bool m_pagingOlder = false;
    OrderedSet m_mutedChats;
    OrderedSet m_archivedChats;
    OrderedSet m_nicknamedContacts;
    OrderedSet m_answeredChats;
    OrderedMap<qint64> m_disappearingTimers;
    OrderedMap<PresenceInfo> m_presence;
    std::unique_ptr<Timer> m_sweepTimer;
    // Where recent message lookups found their message (positions in whichever conversation).
    std::array<qsizetype, 4> m_lookupHints{-1, -1, -1, -1};
    std::size_t m_nextHint = 0;
};
