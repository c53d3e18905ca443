/*
 * Keeps the ids of the shown messages as the rows and brings them into line with the conversation,
 * either by comparing the whole list (refresh) or by replaying the ids that a change names
 * (apply). The messages themselves are not kept here: a read looks them up in the conversation at
 * that moment and checks that the id still fits the row. Once the constructor has filled the ids,
 * they change only between a begin and an end call of the Qt model. The signals for new rows and
 * for typing follow after the rows are in place.
 */
#include "screens/conversation/message_list_model.h"

#include "state/messaging/conversation_book.h"

#include <algorithm>

MessageListModel::MessageListModel(ConversationBook& conversations, QString conversationId, QObject* parent)
    : QAbstractListModel(parent)
    , _conversations(conversations)
    , _id(std::move(conversationId))
{
    if (const Conversation* c = conversation()) {
        _ids.reserve(c->messages.size());
        for (const Message& m : c->messages)
            _ids << m.id;
        _typing = c->typing;
    }
}

const Conversation* MessageListModel::conversation() const
{
    return _conversations.all().find(_id);
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_ids.size());
}

const Message* MessageListModel::messageAt(int row) const
{
    const Conversation* c = conversation();
    // The ids can lag behind the conversation, so the row is checked against both lists.
    if (!c || row < 0 || row >= _ids.size() || row >= c->messages.size())
        return nullptr;
    const Message& m = c->messages[row];
    // If the messages moved before the rows followed, another message may stand at this index;
    // null is better than showing it in the wrong row.
    return m.id == _ids[row] ? &m : nullptr;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const Message* m = messageAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m->text;
    case IdRole:
        return m->id;
    default:
        return {};
    }
}

void MessageListModel::refresh()
{
    const Conversation* c = conversation();
    QStringList ids;
    bool typing = false;
    if (c) {
        ids.reserve(c->messages.size());
        for (const Message& m : c->messages)
            ids << m.id;
        typing = c->typing;
    }
    const int oldCount = int(_ids.size());
    // The same ids may still carry edited contents, so all rows are reported changed.
    if (ids == _ids) {
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
    } else if (oldCount > 0 && ids.size() > oldCount && ids.mid(ids.size() - oldCount) == _ids) {
        // The old ids are the tail of the new ones: with 50 rows shown and 80 messages now, rows 0
        // to 29 are inserted. An empty list takes the append branch instead.
        const int added = int(ids.size()) - oldCount;
        beginInsertRows({}, 0, added - 1);
        _ids = ids;
        endInsertRows();
    } else if (ids.size() > oldCount && ids.mid(0, oldCount) == _ids) {
        const QStringList added = ids.mid(oldCount);
        beginInsertRows({}, oldCount, int(ids.size()) - 1);
        _ids = ids;
        endInsertRows();
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
        Q_EMIT newestAdded(added);
    } else {
        beginResetModel();
        _ids = ids;
        ++_resets;
        endResetModel();
    }
    syncTyping(typing);
}

void MessageListModel::syncTyping(bool typing)
{
    // Both update paths end here, so the signal goes out only when the value really changes.
    if (_typing == typing)
        return;
    _typing = typing;
    Q_EMIT typingChanged(typing);
}

void MessageListModel::apply(const ConversationChange& change)
{
    if (change.id != _id)
        return;
    const Conversation* c = conversation();
    if (change.flags
        & (ConversationChange::messages | ConversationChange::added | ConversationChange::gone)) {
        // These flags name no single rows, so the whole list is compared.
        refresh();
        return;
    }
    // applyTyped may already have moved some rows when it gives up; refresh compares with whatever
    // the ids then are. A conversation that is gone leaves no rows.
    if (!c || !applyTyped(*c, change)) {
        refresh();
        return;
    }
    // Its details show in every bubble: names, mention chips, the group's labels, the safety blur.
    if (change.flags & ConversationChange::details)
        refreshRows();
}

void MessageListModel::refreshRows()
{
    if (!_ids.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_ids.size()) - 1));
}

bool MessageListModel::applyTyped(const Conversation& c, const ConversationChange& change)
{
    const QList<Message>& messages = c.messages;
    for (const QString& id : change.removedIds) {
        // Removals come first, since the positions below are those in the updated messages. Ids
        // that are not shown are skipped.
        const qsizetype row = _ids.lastIndexOf(id);
        if (row < 0)
            continue;
        beginRemoveRows({}, int(row), int(row));
        _ids.removeAt(row);
        endRemoveRows();
    }
    // A long conversation lets its oldest loaded messages go as new ones come: rows leave at the top.
    if (!messages.isEmpty() && !_ids.isEmpty() && _ids.first() != messages.first().id) {
        // Shown a, b, c, d and messages now starting at c: cut is 2, and rows 0 and 1 leave. If
        // the first message is not shown at all, cut is -1 and refresh takes over.
        const qsizetype cut = _ids.indexOf(messages.first().id);
        if (cut <= 0)
            return false;
        beginRemoveRows({}, 0, int(cut) - 1);
        _ids.remove(0, cut);
        endRemoveRows();
    }
    // New messages in their places, searched from the newest end where they nearly always are; a
    // message may sort in before newer ones of its sender's.
    QList<std::pair<qsizetype, QString>> places;
    for (const QString& id : change.appendedIds) {
        for (qsizetype i = messages.size() - 1; i >= 0; --i) {
            if (messages[i].id == id) {
                places.append({i, id});
                break;
            }
        }
    }
    // Ascending order lets each row go in at its final index. With a, c shown and b, d new at 1
    // and 3, b goes in first, and 3 is then the end; d first would lie beyond it.
    std::sort(places.begin(), places.end());
    QStringList newest;
    for (const auto& [at, id] : places) {
        if (at < _ids.size() && _ids[at] == id)
            continue; // already shown
        if (at > _ids.size())
            return false;
        const bool atEnd = at == _ids.size();
        beginInsertRows({}, int(at), int(at));
        _ids.insert(at, id);
        endInsertRows();
        if (atEnd)
            newest << id;
    }
    // The signal for new rows waits until the size and both ends agree.
    if (_ids.size() != messages.size()
        || (!messages.isEmpty()
            && (_ids.first() != messages.first().id || _ids.last() != messages.last().id)))
        return false;
    if (!newest.isEmpty())
        Q_EMIT newestAdded(newest);
    for (const QString& id : change.updatedIds) {
        const qsizetype row = _ids.lastIndexOf(id);
        if (row >= 0)
            Q_EMIT dataChanged(index(int(row)), index(int(row)));
    }
    syncTyping(c.typing);
    return true;
}
