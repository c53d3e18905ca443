/*
 * Flattens the conversations into the one list of rows the chat list shows: a header, the active
 * rows, labelled archived and blocked sections, and closing entries. An item points into
 * _conversations by index, so the copies, the sections and the items are replaced together.
 * rebuild resets everything and remembers the search text and the lookup; updateRows then tries to
 * apply later changes without a reset. When it returns false the model is as it was, and the
 * caller has to rebuild.
 */
#include "screens/chats/chat_list_screen.h"

#include "models/conversation.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"

namespace {

// What a row shows of a conversation: all of it but the loaded history, of which the newest message
// alone. The model keeps these rather than a share of the state's own list: a list still shared is
// copied on the state's next change to it, every conversation with its wire fingerprints and the
// changed one with all its loaded messages.
Conversation rowCopy(const Conversation& c)
{
    Conversation row(c.contact, c.messages.isEmpty() ? QList<Message>() : QList<Message>{c.messages.last()});
    row.unread = c.unread;
    row.typing = c.typing;
    row.historyComplete = c.historyComplete;
    row.pastWiresKnown = c.pastWiresKnown;
    row.group = c.group;
    row.typingMembers = c.typingMembers;
    return row;
}

} // namespace

// ---- ChatListModel

ChatListModel::ChatListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void ChatListModel::rebuild(
    QList<Conversation> conversations, const chatlist::Lookup& lookup, const QString& searchText)
{
    beginResetModel();
    _conversations.clear();
    _conversations.reserve(conversations.size());
    // Without as_const the loop would detach a shared list, copying it whole just to read it.
    for (const Conversation& c : std::as_const(conversations))
        _conversations.append(rowCopy(c));
    conversations.clear();
    // Tested after normalising, so text that normalises to nothing counts as no search.
    _hasQuery = !chatlist::normaliseQuery(searchText).isEmpty();
    _lookup = lookup;
    _searchText = searchText;
    _sections = chatlist::buildSections(_conversations, searchText, lookup);
    _items = itemsOf(_sections, int(_conversations.size()));
    endResetModel();
}

// Two active conversations, one archived and none blocked give eight items: the header at 0, rows
// at 1 and 2, the archived label at 3, its row at 4, then the three closing entries. Empty
// sections get no label.
QList<ChatListModel::Item> ChatListModel::itemsOf(const chatlist::Sections& sections, int conversations)
{
    QList<Item> items;
    items.reserve(conversations + 8);
    items.append({Kind::contactsHeader});
    const auto addRows = [&items](const QList<int>& rows, chatlist::Section section) {
        for (int i = 0; i < rows.size(); ++i)
            items.append({Kind::row, rows[i], section, i, int(rows.size())});
    };
    if (sections.allEmpty())
        items.append({Kind::empty});
    else
        addRows(sections.active, chatlist::Section::active);
    if (!sections.archived.isEmpty()) {
        // The index is -1 because a label has no conversation: check the kind before using it.
        items.append({Kind::sectionLabel, -1, chatlist::Section::archived, 0, int(sections.archived.size())});
        addRows(sections.archived, chatlist::Section::archived);
    }
    if (!sections.blocked.isEmpty()) {
        items.append({Kind::sectionLabel, -1, chatlist::Section::blocked, 0, int(sections.blocked.size())});
        addRows(sections.blocked, chatlist::Section::blocked);
    }
    items.append({Kind::privacyFooter});
    items.append({Kind::hero});
    items.append({Kind::bottomMargin});
    return items;
}

bool ChatListModel::reorderRows(const ConversationList& conversations, const QStringList& changed)
{
    // The same conversations in another order (a message moved one to the top): the rows keep their
    // places and kinds, and those from the first row that shows another conversation to the last one
    // are reported changed, so that only they are painted again.
    QHash<QString, int> was;
    was.reserve(_conversations.size());
    for (qsizetype i = 0; i < _conversations.size(); ++i)
        was.insert(_conversations[i].contact.id, int(i));
    // Repeated ids collapse into one hash entry, which would leave a conversation's old position
    // ambiguous.
    if (was.size() != _conversations.size())
        return false;
    QList<Conversation> next;
    next.reserve(conversations.size());
    for (const Conversation& c : conversations) {
        const auto at = was.constFind(c.contact.id);
        if (at == was.cend())
            return false;
        // An unchanged conversation reuses the model's own copy; a changed one is copied afresh
        // from the state.
        next.append(changed.contains(c.contact.id) ? rowCopy(c) : _conversations[*at]);
    }
    chatlist::Sections sections = chatlist::buildSections(next, _searchText, _lookup);
    QList<Item> items = itemsOf(sections, int(next.size()));
    if (items.size() != _items.size())
        return false;
    int first = -1;
    int last = -1;
    for (qsizetype row = 0; row < items.size(); ++row) {
        const Item& a = _items[row];
        const Item& b = items[row];
        // A section that grew or shrank moves labels and changes the rows' places within it, which
        // needs a full reset.
        if (a.kind != b.kind || a.section != b.section || a.indexInSection != b.indexInSection
            || a.sectionSize != b.sectionSize)
            return false;
        if (b.kind != Kind::row)
            continue;
        const QString& id = next[b.conversation].contact.id;
        // With A, B, C, D in rows 1 to 4 and C moved to the top, rows 1 to 3 now differ and row 4
        // still shows D, so 1 to 3 are reported.
        if (id != _conversations[a.conversation].contact.id || changed.contains(id)) {
            first = first < 0 ? int(row) : first;
            last = int(row);
        }
    }
    // The members are swapped before the signal, because a view may read the model while handling
    // it.
    _conversations = std::move(next);
    _sections = std::move(sections);
    _items = std::move(items);
    if (first >= 0)
        Q_EMIT dataChanged(index(first), index(last));
    return true;
}

bool ChatListModel::updateRows(const ConversationList& conversations, const QStringList& changed, bool placed)
{
    if (conversations.size() != _conversations.size())
        return false;
    if (placed)
        return reorderRows(conversations, changed);
    // The items refer to conversations by position, so the order must match in full before a row
    // is written.
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        if (conversations[i].contact.id != _conversations[i].contact.id)
            return false;
    }
    for (const QString& id : changed) {
        const int row = rowOf(id);
        if (row < 0)
            continue;
        const int at = _items[row].conversation;
        _conversations[at] = rowCopy(conversations[at]);
        Q_EMIT dataChanged(index(row), index(row));
    }
    return true;
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_items.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    const Item& it = _items[index.row()];
    switch (role) {
    case KindRole:
        return int(it.kind);
    case ContactIdRole:
    case Qt::DisplayRole:
        return it.kind == Kind::row ? _conversations[it.conversation].contact.id : QString();
    default:
        return {};
    }
}

// The pointer leads into _conversations and holds only until the model next changes. Rows without
// a conversation and rows out of range, including the -1 that rowOf returns, give null.
const Conversation* ChatListModel::conversationAt(int row) const
{
    if (row < 0 || row >= _items.size() || _items[row].kind != Kind::row)
        return nullptr;
    return &_conversations[_items[row].conversation];
}

// Searches the items rather than the conversations, so one without a row at present gives -1.
int ChatListModel::rowOf(const QString& contactId) const
{
    for (int row = 0; row < _items.size(); ++row) {
        if (_items[row].kind == Kind::row && _conversations[_items[row].conversation].contact.id == contactId)
            return row;
    }
    return -1;
}

QStringList ChatListModel::contactIds(chatlist::Section section) const
{
    QStringList ids;
    for (const Item& it : _items) {
        if (it.kind == Kind::row && it.section == section)
            ids.append(_conversations[it.conversation].contact.id);
    }
    return ids;
}
