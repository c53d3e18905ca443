// Typed change notices: what changed in the application state, per kind and, for conversations, per
// conversation (messages appended or updated and which, unread, typing, details, order, a notice for
// the user). Changes are gathered and delivered once per pass of the event loop, so a subscriber gets
// one batch however many changes a pass made, and can update only what the batch names. Every change
// is typed: a subscriber asks for the kinds, or the conversation and its flags, it shows and hears
// nothing else.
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
    notices = 1u << 10, // a notice for the user to see once (a text too long, a file too large)
};
Q_DECLARE_FLAGS(ChangeKinds, ChangeKind)
Q_DECLARE_OPERATORS_FOR_FLAGS(ChangeKinds)

// What the account holds, all of it: posted when it is loaded, replaced or wiped.
inline constexpr ChangeKinds kAccountWide = ChangeKind::account | ChangeKind::lock | ChangeKind::connection
    | ChangeKind::contacts | ChangeKind::groups | ChangeKind::stories | ChangeKind::calls
    | ChangeKind::devices | ChangeKind::settings | ChangeKind::conversations;

// What a notice about a file names: a photo, a voice note, a video, an audio, or a file by its name.
struct MediaSubject {
    enum Kind { photo, voiceNote, video, audio, file };
    MediaSubject(Kind kind_ = photo, QString fileName_ = {})
        : kind(kind_)
        , fileName(std::move(fileName_))
    {
    }
    Kind kind = photo;
    QString fileName; // a file's
    // The English subject: "This photo", "This voice note" … or the file's name in quotes.
    QString english() const;
};

// A notice for the user: a send refused (a text too long, a file too large, a message not saved). The
// kind and its values let a screen say it in the reader's language; `text` is the English form (what
// the log and a driver read, and what a screen shows of a notice it does not know).
struct StateNotice {
    enum class Kind { text, textTooLong, notSaved, mediaTooBig };
    StateNotice(QString conversationId_ = {}, QString text_ = {}, Kind kind_ = Kind::text)
        : conversationId(std::move(conversationId_))
        , text(std::move(text_))
        , kind(kind_)
    {
    }
    QString conversationId; // empty when it concerns no conversation
    QString text;
    Kind kind = Kind::text;
    MediaSubject subject; // mediaTooBig: what was too large, and its size
    qint64 bytes = 0;
};

// Why a forward did not happen, as a notice about the target conversation: a fixed English text, or
// a too large item by its subject and size. None: it went.
using ForwardRefusal = std::optional<StateNotice>;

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
        notice = 1u << 11, // a notice about it for the user to see once (texts in notices)
    };
    Q_DECLARE_FLAGS(Flags, Flag)

    QString id;
    Flags flags;
    QStringList appendedIds;
    QStringList updatedIds;
    QStringList removedIds;
    QList<StateNotice> notices;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(ConversationChange::Flags)

// The changes of one pass of the event loop.
class StateChangeBatch {
public:
    ChangeKinds kinds() const { return _kinds; }
    // Whether any of `kinds` changed.
    bool has(ChangeKinds kinds) const { return bool(_kinds & kinds); }
    const QList<ConversationChange>& conversations() const { return _conversations; }
    // The change of one conversation, or null when the batch names none for it.
    const ConversationChange* conversation(const QString& id) const;
    // Whether the conversation changed in any of `flags`.
    bool touches(const QString& id, ConversationChange::Flags flags) const;
    // Whether any conversation changed in any of `flags`.
    bool touchesAny(ConversationChange::Flags flags) const;
    // The notices for the user, in the order they came.
    const QList<StateNotice>& notices() const { return _notices; }
    bool empty() const { return !_kinds; }

private:
    friend class StateChanges;
    ChangeKinds _kinds;
    QList<ConversationChange> _conversations;
    QList<StateNotice> _notices;
};

// What a subscriber hears of: a batch with any of `kinds`, or one changing any conversation in any of
// `conversations`.
struct ChangeFilter {
    ChangeKinds kinds;
    ConversationChange::Flags conversations;
    bool matches(const StateChangeBatch& batch) const
    {
        return batch.has(kinds) || (conversations && batch.touchesAny(conversations));
    }
};

class StateChanges : public QObject {
    Q_OBJECT
public:
    using Subscriber = std::function<void(const StateChangeBatch&)>;
    using ConversationSubscriber = std::function<void(const ConversationChange&)>;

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
    // subscription while it runs (an ended one is not called again). This one hears every batch:
    // for a view of everything (the list of conversations, a driver).
    [[nodiscard]] Subscription subscribe(Subscriber subscriber);
    // Hears only the batches `filter` matches.
    [[nodiscard]] Subscription subscribe(ChangeFilter filter, Subscriber subscriber);
    // Hears only the changes of conversation `id` in any of `flags`, once per pass: what a screen
    // showing one conversation follows.
    [[nodiscard]] Subscription conversation(
        const QString& id, ConversationChange::Flags flags, ConversationSubscriber subscriber);
    // The subscriptions that are active (a closed screen leaves none behind).
    int subscriptionCount() const;

    // --- posting (the state's components) ---
    void post(ChangeKinds kinds);
    void conversation(const QString& id, ConversationChange::Flags flags);
    void appended(const QString& id, const QString& messageId);
    void updated(const QString& id, const QString& messageId);
    void removed(const QString& id, const QString& messageId);
    // A notice for the user to see once; about a conversation when `conversationId` is not empty.
    void notice(const QString& conversationId, const QString& text);
    void notice(const StateNotice& notice);

    // Delivers what is gathered now instead of at the end of the pass (nothing when none is).
    void deliverNow();
    bool pending() const { return !_batch.empty(); }

private:
    ConversationChange& entry(const QString& id);
    void schedule();
    void deliver();

    std::shared_ptr<Subscription::Registry> _registry;
    StateChangeBatch _batch;
    bool _scheduled = false;
};
