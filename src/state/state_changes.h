// Typed change notices: what changed in the application state, per kind and, for conversations, per
// conversation (messages appended or updated and which, unread, typing, details, order). Changes are
// gathered and delivered once per pass of the event loop, so a subscriber gets one batch however many
// changes a pass made, and can update only what the batch names.
//
// A notice without a type (the state's notifyListeners() with no typed change posted just before it)
// means "anything may have changed": the batch then says everything() and a subscriber refreshes all.
#pragma once

#include <QFlags>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

enum class ChangeKind : quint32 {
    account = 1u << 0, // identity, handle, onboarding, start-up flags, the store being ready
    lock = 1u << 1, // the app lock and its setting
    connection = 1u << 2, // the relay URL and status, the channel, connected mode
    contacts = 1u << 3, // names, presence, blocks, verification, protection
    groups = 1u << 4, // group metadata, members, pins
    stories = 1u << 5,
    calls = 1u << 6, // the call engines, the call log, call settings
    devices = 1u << 7, // own devices and linking
    settings = 1u << 8, // appearance, notifications, safety and other settings
    conversations = 1u << 9, // set with every conversation change
};
Q_DECLARE_FLAGS(ChangeKinds, ChangeKind)
Q_DECLARE_OPERATORS_FOR_FLAGS(ChangeKinds)

struct ConversationChange {
    enum Flag : quint32 {
        appended = 1u << 0, // messages came into the loaded ones (ids in appendedIds)
        updated = 1u << 1, // messages changed in place (ids in updatedIds)
        removed = 1u << 2, // messages left the loaded ones (ids in removedIds)
        messages = 1u << 3, // the loaded messages changed in a way not listed (a page, a clear, a trim)
        unread = 1u << 4, // the unread count or the read marks
        typing = 1u << 5, // the peer's or members' typing
        details = 1u << 6, // the contact or group shown with it, its timer, mute, protection
        order = 1u << 7, // its place in the list of conversations
        added = 1u << 8, // a new conversation
        gone = 1u << 9, // the conversation was deleted
        presence = 1u << 10, // its peer came online or went, or was last seen at another time
    };
    Q_DECLARE_FLAGS(Flags, Flag)

    QString id;
    Flags flags;
    QStringList appendedIds;
    QStringList updatedIds;
    QStringList removedIds;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(ConversationChange::Flags)

// The changes of one pass of the event loop.
class StateChangeBatch {
public:
    // An untyped notice came: anything may have changed.
    bool everything() const { return _everything; }
    ChangeKinds kinds() const { return _kinds; }
    // Whether any of `kinds` changed (always true for everything()).
    bool has(ChangeKinds kinds) const { return _everything || (_kinds & kinds); }
    const QList<ConversationChange>& conversations() const { return _conversations; }
    // The change of one conversation, or null when the batch names none for it.
    const ConversationChange* conversation(const QString& id) const;
    // Whether the conversation changed in any of `flags` (always true for everything()).
    bool touches(const QString& id, ConversationChange::Flags flags) const;
    bool empty() const { return !_everything && !_kinds; }

private:
    friend class StateChanges;
    bool _everything = false;
    ChangeKinds _kinds;
    QList<ConversationChange> _conversations;
};

class StateChanges : public QObject {
    Q_OBJECT
public:
    using Subscriber = std::function<void(const StateChangeBatch&)>;

    // Ends its subscription when it goes (or on reset()). Move-only.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset();
        bool active() const;

    private:
        friend class StateChanges;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, quint64 id);
        std::weak_ptr<Registry> _registry;
        quint64 _id = 0;
    };

    explicit StateChanges(QObject* parent = nullptr);
    ~StateChanges() override;

    // Subscribers run in subscription order when a batch is delivered; one may subscribe or end a
    // subscription while it runs (an ended one is not called again).
    [[nodiscard]] Subscription subscribe(Subscriber subscriber);

    // --- posting (the state, right before its notifyListeners()) ---
    void post(ChangeKinds kinds);
    void conversation(const QString& id, ConversationChange::Flags flags);
    void appended(const QString& id, const QString& messageId);
    void updated(const QString& id, const QString& messageId);
    void removed(const QString& id, const QString& messageId);
    // Records a conversation's change without typing the coming notice: for a helper whose callers
    // may still notify untyped.
    void note(const QString& id, ConversationChange::Flags flags);
    void note(ChangeKinds kinds);
    // The state's untyped notification: the changes posted since the last one make it typed;
    // without any, the batch becomes everything().
    void notice();

    // Delivers what is gathered now instead of at the end of the pass (nothing when none is).
    void deliverNow();
    bool pending() const { return !_batch.empty(); }

private:
    ConversationChange& entry(const QString& id, bool typed = true);
    void schedule();
    void deliver();

    std::shared_ptr<Subscription::Registry> _registry;
    StateChangeBatch _batch;
    bool _typedSinceNotice = false;
    bool _scheduled = false;
};
