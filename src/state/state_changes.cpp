/*
 * Gathers posted changes into one pending batch and hands it to the subscribers from a queued
 * call. The posting methods mark kinds, flags and ids in the batch and call schedule(), which
 * keeps one delivery queued at a time; deliver() swaps the batch out and walks the subscribers in
 * order. StateChanges owns the registry of subscribers and a Subscription holds it weakly, so a
 * Subscription may outlive the StateChanges that made it.
 */
#include "state/state_changes.h"

#include <QMetaObject>

#include <algorithm>

// Subscribers sit behind shared pointers so that the copy deliver() takes keeps a callback alive
// even when it ends its own subscription while running. Ids start at 1, which leaves 0 for a
// Subscription that holds nothing.
struct StateChanges::Subscription::Registry {
    std::vector<std::pair<quint64, std::shared_ptr<Subscriber>>> subscribers;
    quint64 nextId = 1;

    bool has(quint64 id) const
    {
        return std::any_of(
            subscribers.begin(), subscribers.end(), [id](const auto& entry) { return entry.first == id; });
    }
};

// --- the batch ---

const ConversationChange* StateChangeBatch::conversation(const QString& id) const
{
    for (const ConversationChange& change : _conversations) {
        if (change.id == id)
            return &change;
    }
    return nullptr;
}

bool StateChangeBatch::touches(const QString& id, ConversationChange::Flags flags) const
{
    const ConversationChange* change = conversation(id);
    return change && (change->flags & flags);
}

bool StateChangeBatch::touchesAny(ConversationChange::Flags flags) const
{
    return std::any_of(_conversations.begin(), _conversations.end(),
        [flags](const ConversationChange& change) { return bool(change.flags & flags); });
}

// --- subscriptions ---

StateChanges::Subscription::Subscription(std::weak_ptr<Registry> registry, quint64 id)
    : _registry(std::move(registry))
    , _id(id)
{
}

StateChanges::Subscription::Subscription(Subscription&& other) noexcept
    : _registry(std::move(other._registry))
    , _id(std::exchange(other._id, 0))
{
}

StateChanges::Subscription& StateChanges::Subscription::operator=(Subscription&& other) noexcept
{
    // The subscription held so far ends before the new one is taken. Without this check, moving an
    // object onto itself would end the subscription it should keep.
    if (this != &other) {
        reset();
        _registry = std::move(other._registry);
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

void StateChanges::Subscription::reset()
{
    if (const auto registry = _registry.lock())
        std::erase_if(registry->subscribers, [id = _id](const auto& entry) { return entry.first == id; });
    _registry.reset();
    _id = 0;
}

bool StateChanges::Subscription::active() const
{
    const auto registry = _registry.lock();
    return registry && registry->has(_id);
}

// --- posting and delivery ---

StateChanges::StateChanges(QObject* parent)
    : QObject(parent)
    , _registry(std::make_shared<Subscription::Registry>())
{
}

StateChanges::~StateChanges() = default;

StateChanges::Subscription StateChanges::subscribe(Subscriber subscriber)
{
    const quint64 id = _registry->nextId++;
    _registry->subscribers.emplace_back(id, std::make_shared<Subscriber>(std::move(subscriber)));
    return Subscription(_registry, id);
}

StateChanges::Subscription StateChanges::subscribe(ChangeFilter filter, Subscriber subscriber)
{
    return subscribe([filter, subscriber = std::move(subscriber)](const StateChangeBatch& batch) {
        if (filter.matches(batch))
            subscriber(batch);
    });
}

StateChanges::Subscription StateChanges::conversation(
    const QString& id, ConversationChange::Flags flags, ConversationSubscriber subscriber)
{
    return subscribe([id, flags, subscriber = std::move(subscriber)](const StateChangeBatch& batch) {
        // The subscriber gets the whole change, so flags it did not ask for may be set too: one
        // asking for unread also sees typing when both came in the same pass.
        if (const ConversationChange* change = batch.conversation(id); change && (change->flags & flags))
            subscriber(*change);
    });
}

int StateChanges::subscriptionCount() const
{
    return int(_registry->subscribers.size());
}

void StateChanges::post(ChangeKinds kinds)
{
    if (!kinds)
        return;
    _batch._kinds |= kinds;
    schedule();
}

// Finds or adds the conversation's entry in the pending batch, so appended() and then updated()
// for one id leave a single entry with both flags. The reference points into the list: use it
// before another entry is added. Scheduling before the caller fills it is fine, because delivery
// is queued and does not run here.
ConversationChange& StateChanges::entry(const QString& id)
{
    _batch._kinds |= ChangeKind::conversations;
    schedule();
    for (ConversationChange& change : _batch._conversations) {
        if (change.id == id)
            return change;
    }
    _batch._conversations.append(ConversationChange{id, {}, {}, {}, {}, {}});
    return _batch._conversations.last();
}

void StateChanges::conversation(const QString& id, ConversationChange::Flags flags)
{
    entry(id).flags |= flags;
}

namespace {

void addOnce(QStringList& ids, const QString& id)
{
    // A message updated three times in one pass is listed once.
    if (!ids.contains(id))
        ids.append(id);
}

} // namespace

void StateChanges::appended(const QString& id, const QString& messageId)
{
    ConversationChange& change = entry(id);
    change.flags |= ConversationChange::appended;
    addOnce(change.appendedIds, messageId);
}

void StateChanges::updated(const QString& id, const QString& messageId)
{
    ConversationChange& change = entry(id);
    change.flags |= ConversationChange::updated;
    addOnce(change.updatedIds, messageId);
}

void StateChanges::removed(const QString& id, const QString& messageId)
{
    ConversationChange& change = entry(id);
    change.flags |= ConversationChange::removed;
    addOnce(change.removedIds, messageId);
}

void StateChanges::notice(const QString& conversationId, const QString& text)
{
    notice(StateNotice{conversationId, text});
}

void StateChanges::notice(const StateNotice& notice)
{
    _batch._kinds |= ChangeKind::notices;
    _batch._notices.append(notice);
    schedule();
    // A notice about a conversation is recorded twice, in the batch's own list and in the
    // conversation's entry, so both kinds of subscriber hear it. Equal notices are not merged.
    if (notice.conversationId.isEmpty())
        return;
    ConversationChange& change = entry(notice.conversationId);
    change.flags |= ConversationChange::notice;
    change.notices.append(notice);
}

QString MediaSubject::english() const
{
    switch (kind) {
    case photo:
        return QStringLiteral("This photo");
    case voiceNote:
        return QStringLiteral("This voice note");
    case video:
        return QStringLiteral("This video");
    case audio:
        return QStringLiteral("This audio");
    case file:
        break;
    }
    return QLatin1Char('"') + fileName + QLatin1Char('"');
}

void StateChanges::schedule()
{
    if (_scheduled)
        return;
    _scheduled = true;
    QMetaObject::invokeMethod(this, &StateChanges::deliver, Qt::QueuedConnection);
}

void StateChanges::deliverNow()
{
    deliver();
}

void StateChanges::deliver()
{
    // Cleared before any subscriber runs, so that a change posted by one queues the next delivery.
    // After deliverNow() the call queued earlier still arrives; it finds the batch empty or takes
    // what was posted since.
    _scheduled = false;
    if (_batch.empty())
        return;
    const StateChangeBatch batch = std::exchange(_batch, StateChangeBatch());
    // A snapshot, so that subscribers may subscribe or leave while it runs; what they post meanwhile
    // goes into the next batch.
    const auto registry = _registry;
    const auto snapshot = registry->subscribers;
    for (const auto& [id, subscriber] : snapshot) {
        // The live registry is asked again because an earlier subscriber may have ended this one.
        // One added during the loop is not in the snapshot and first hears the next batch.
        if (registry->has(id))
            (*subscriber)(batch);
    }
}
