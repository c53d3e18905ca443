// Groups and group messaging: the group record and its conversation, creation and the management
// operations with their refusals, the signed metadata message (built, signed, verified and adopted),
// group photos, and the texts, controls and polls that go to every other member by pairwise fan-out
// (with a self-sync copy to my other devices), the outbox's resends and the receiving side. Owns the
// last refusal shown to the user, the group photo records, when a typing notice last went to each
// group and the timers that end the members' typing.
//
// The group itself lives in its conversation (Conversation::group); the conversations list is that
// of ConversationBook.
#pragma once

#include "core/json.h"
#include "crypto/quorvel_identity.h"
#include "models/conversation.h"
#include "state/keyed_lock.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"
#include "state/vocabulary/received_message.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class CallGlue;
class ConversationBook;
class Courier;
class MediaVault;
class MessageFlow;
class MessageNotifier;
class MessageStore;
class Outbox;
class PeerDirectory;
class QuorvelStorage;
class RelayLink;
class SecureStore;
class StateChanges;
class StateCore;
class Timer;
class TrustCenter;
namespace payload {
struct Incoming;
}

class GroupBook {
public:
    using Text = std::optional<QString>;

    // The longest poll question and option the create dialog takes; a received poll is cut to them.
    static constexpr int kMaxPollQuestionChars = 300;
    static constexpr int kMaxPollOptionChars = 100;

    // The parts built before groups, held for their lifetime.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        MessageStore& messageStore;
        QuorvelStorage& storage;
        StateChanges& changes;
        const TrustCenter& trust;
        MediaVault& media;
        CallGlue& calls;
        MessageNotifier& notifier;
        ConversationBook& conversations;
        const Account& account;
        PeerDirectory& peers;
        Outbox& outbox;
        // The receiving tail, the append for own sends and the controls to a 1:1 peer.
        MessageFlow& flow;
        const RelayLink& relay;
        // Seals a payload for every device of a member's account; true when the whole of it went out.
        Courier& courier;
    };

    // What groups ask of the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void notify() = 0;
    };

    // Every management operation first clears error() and leaves in it the text of a refusal.
    static constexpr const char* kNoAccountText = "Connect to the relay before creating a group.";
    static constexpr const char* kNameText = "Give the group a name.";
    static constexpr const char* kPickText = "Pick at least one contact to add.";
    static constexpr const char* kTooBigText = "A group can have up to 32 members (including you).";
    static constexpr const char* kRenameAdminText = "Only an admin can rename the group.";
    static constexpr const char* kDescAdminText = "Only an admin can edit the description.";
    static constexpr const char* kPhotoAdminText = "Only an admin can change the group photo.";
    static constexpr const char* kConnectText = "Connect to the relay first.";
    static constexpr const char* kPhotoFailText = "Could not upload the photo. Try again.";
    static constexpr const char* kAddAdminText = "Only an admin can add members.";
    static constexpr const char* kAlreadyMembersText = "Those contacts are already members.";
    static constexpr const char* kRemoveAdminText = "Only an admin can remove members.";
    static constexpr const char* kRemoveSelfText = "Use \u201cLeave group\u201d to remove yourself.";
    static constexpr const char* kPromoteAdminText = "Only an admin can promote members.";
    static constexpr const char* kDemoteAdminText = "Only an admin can change admins.";
    static constexpr const char* kLastAdminText = "A group needs at least one admin.";
    static constexpr const char* kPinAdminText = "Only an admin can pin messages.";
    static constexpr const char* kEndAdminText = "Only an admin can end the group.";
    static constexpr const char* kTimerAdminText = "Only an admin can change disappearing messages.";
    static constexpr const char* kEndedText = "This group has ended.";
    static constexpr const char* kNotMemberText = "You are no longer a member of this group.";
    static constexpr int kMaxPins = 10;

    GroupBook(Parts parts, Upward& upward);
    ~GroupBook();
    GroupBook(const GroupBook&) = delete;
    GroupBook& operator=(const GroupBook&) = delete;

    // --- state, loading and forgetting ---
    const Text& error() const { return m_error; }
    const OrderedMap<Json>& avatars() const { return m_avatars; }
    // The photo records as stored (start-up).
    void loadAvatars(const Text& stored);
    // Forgets the photo record of a group (its conversation is deleted); true when there was one.
    bool forgetAvatar(const QString& gid);
    // The photo records in their stored form.
    QString avatarsText() const;
    // The user answered these chats: the photos of the groups among them, held back until now, are
    // fetched.
    void releaseHeldPictures(const QStringList& conversationIds);
    // Forgets the account's groups state in memory (identity deletion and replacement).
    void reset();

    // --- the record and its conversation ---
    // The conversation of a group this device holds (a group conversation without its group, as a
    // backup restores it, does not count: it takes the unknown-group road and gets its group back).
    Conversation* conversationOf(const QString& gid);

    // --- creating and managing ---
    // The new group conversation (already at the front of the list), or none with error() set. The
    // metadata goes out in the background.
    std::optional<Conversation> create(const QString& name, const QStringList& memberIds);
    // True when the change was made (its broadcast then runs in the background).
    QCoro::Task<bool> rename(QString conversationId, QString name);
    QCoro::Task<bool> setDescription(QString conversationId, QString text);
    QCoro::Task<bool> setAvatar(QString conversationId, QByteArray photoBytes);
    QCoro::Task<bool> addMembers(QString conversationId, QStringList accountIds);
    QCoro::Task<bool> removeMember(QString conversationId, QString accountId);
    QCoro::Task<bool> promote(QString conversationId, QString accountId);
    QCoro::Task<bool> demote(QString conversationId, QString accountId);
    QCoro::Task<bool> pinMessage(QString conversationId, QString messageId, bool pin);
    // The same, started in the background (a refusal shows as the group's error).
    void pinMessageLater(const QString& conversationId, const QString& messageId, bool pin);
    QCoro::Task<bool> leave(QString conversationId);
    QCoro::Task<bool> dissolve(QString conversationId);
    // Whether I may change the group conversation's disappearing timer; when not, kTimerAdminText is
    // left in error() and the conversation's details are announced.
    bool mayChangeTimer(const Conversation& conversation);

    // --- queries for the screens ---
    QList<Contact> eligibleContacts() const;
    QList<Contact> addEligibleContacts(const QString& conversationId) const;
    bool canSetDisappear(const QString& conversationId) const;
    QString senderLabel(const Text& accountId) const;
    QString pinnedPreview(const QString& conversationId, const QString& wireId) const;

    // --- sending ---
    // Answers why the text was not stored (and so not sent); none once it is stored.
    QCoro::Task<Text> sendText(
        QString conversationId, QString text, qint64 ttlSec, Text reply, bool viewOnce);
    QCoro::Task<void> sendControl(QString conversationId, Json ctl, QString wake = {});
    // A typing notice: only the start travels, to groups of at most 16, at most once every 4 s.
    void sendTyping(const QString& conversationId, bool on);
    QCoro::Task<void> createPoll(QString conversationId, QString question, QStringList options);
    // Votes in a poll, or takes the vote back when it is the same option (1:1 polls too).
    void votePoll(const QString& conversationId, const QString& messageId, int option);
    // Seals `bytes` for every member but me, one after the other; true when any member was reached.
    QCoro::Task<bool> fanOut(QStringList members, QByteArray bytes, QString wake, QString flight = {});
    // The outbox of one group conversation; the number of messages that went out.
    QCoro::Task<int> flushOutbox(Conversation conversation);

    // --- receiving ---
    // A group payload opened from a member's envelope.
    QCoro::Task<void> takeIn(QString sender, payload::Incoming in);
    // A self-sync copy of what my other device sent into a group.
    QCoro::Task<void> takeInSelfSync(Json grp, Json ss);
    // A metadata message from `sender`. False when the metadata is malformed: the rest of its message
    // is dropped too.
    QCoro::Task<bool> adoptMeta(QString sender, QString gid, qint64 epoch, Json meta, Text sig);

private:
    static constexpr int kMinPollOptions = 2;
    static constexpr int kMaxPollOptions = 10;
    // A poll as its message text keeps it: the question, the options (both cut to the dialog's
    // lengths) and no votes yet.
    static Json pollRecord(const QString& question, const QStringList& options);
    static Contact contactFor(const Group& group);
    QString newGid();
    // The group conversation being created from an incoming message or adopted metadata.
    Conversation& attachConversation(const Group& group);
    void saveAvatars();
    // The group conversation when the user may manage it; otherwise none, with `refusal` as the error
    // for a non-admin. `live` also refuses a group that has ended.
    Conversation* adminGroupFor(const QString& conversationId, const char* refusal, bool live);
    // The tail every management change shares: epoch + 1, store, notices, log, notify, broadcast.
    void commitChange(Conversation& conversation, const QStringList& notices, const QString& action,
        Json data, const QString& op);
    QCoro::Task<void> broadcastMeta(Group group, QString op);
    QCoro::Task<bool> verifyMeta(QString sender, Json meta, Text sig);
    QCoro::Task<void> fetchAvatar(QString gid, Json record);
    QCoro::Task<bool> resendPending(
        QString conversationId, Group group, QString myId, Message message, QString flight = {});
    void applyControl(
        const QString& sender, const QString& conversationId, const Json& ctl, bool selfSync = false);
    void applyGroupCallControl(
        const QString& sender, const QString& conversationId, const Group& group, const Json& ctl);
    void applyTypingControl(
        const QString& sender, const QString& conversationId, Conversation& conversation, const Json& ctl);
    void applyGroupReadControl(const QString& sender, const QString& conversationId,
        Conversation& conversation, const Group& group, const Json& ctl);
    void applyDisappearControl(const QString& sender, const QString& conversationId, const Group& group,
        const Json& ctl, bool selfSync);
    void applyMessageControl(const QString& sender, const QString& conversationId, Conversation& conversation,
        const QString& op, const Json& ctl, bool selfSync);
    // Copies, as an answer the account may change under after a wait.
    Text ownAccountId() const;
    Text ownHandle() const;
    QCoro::Task<void> applyControlToDb(
        QString conversationId, QString sender, Json ctl, QString target, bool selfSync);

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    QuorvelStorage& m_storage;
    StateChanges& m_changes;
    const TrustCenter& m_trust;
    MediaVault& m_media;
    CallGlue& m_calls;
    MessageNotifier& m_notifier;
    ConversationBook& m_conversations;
    const Account& m_account;
    PeerDirectory& m_peers;
    Outbox& m_outbox;
    MessageFlow& m_flow;
    const RelayLink& m_relay;
    Courier& m_courier;
    Upward& m_upward;

    Text m_error;
    OrderedMap<Json> m_avatars; // gid -> {blobId, key, contentType}
    OrderedMap<qint64> m_typingSent; // gid -> when my last typing notice went
    std::vector<std::shared_ptr<Timer>> m_typingTimers;
};
