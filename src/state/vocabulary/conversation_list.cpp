// The conversations' stable storage and their shown order.
#include "state/vocabulary/conversation_list.h"

// The lookup goes through the map, not the order. The pointer it gives is the one m_order holds,
// so add and raise can look for a conversation's position by comparing pointers.
Conversation* ConversationList::find(const QString& id)
{
    const auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second.get();
}

const Conversation* ConversationList::find(const QString& id) const
{
    const auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second.get();
}

Conversation& ConversationList::prepend(Conversation conversation)
{
    return add(std::move(conversation), true);
}

Conversation& ConversationList::append(Conversation conversation)
{
    return add(std::move(conversation), false);
}

Conversation& ConversationList::add(Conversation conversation, bool first)
{
    // Copied out before the moves below, which may leave the conversation's own id empty.
    const QString id = conversation.contact.id;
    if (Conversation* held = find(id)) {
        *held = std::move(conversation);
        // Its old position goes before it is put in again, so m_order keeps one entry for each
        // entry of the map.
        m_order.removeOne(held);
        first ? m_order.prepend(held) : m_order.append(held);
        return *held;
    }
    auto owned = std::make_unique<Conversation>(std::move(conversation));
    // Taken while owned still holds the object: once moved from, its get() gives null.
    Conversation* added = owned.get();
    m_byId.emplace(id, std::move(owned));
    first ? m_order.prepend(added) : m_order.append(added);
    return *added;
}

bool ConversationList::raise(const QString& id)
{
    Conversation* conversation = find(id);
    const qsizetype at = conversation ? m_order.indexOf(conversation) : -1;
    if (at <= 0)
        return false;
    m_order.move(at, 0);
    return true;
}

qsizetype ConversationList::removeIf(const std::function<bool(const Conversation&)>& match)
{
    // The ids are gathered first, as copies, so that match runs over an unchanged order. Each
    // contact.id must still be the key it was added under, since the second pass looks it up
    // again.
    QList<QString> gone;
    for (const Conversation* conversation : std::as_const(m_order)) {
        if (match(*conversation))
            gone.append(conversation->contact.id);
    }
    for (const QString& id : gone) {
        const auto it = m_byId.find(id);
        m_order.removeOne(it->second.get());
        m_byId.erase(it);
    }
    return gone.size();
}

void ConversationList::clear()
{
    m_order.clear();
    m_byId.clear();
}

void ConversationList::replace(QList<Conversation> conversations)
{
    clear();
    // Going through append, a repeated id keeps its last conversation and last position: A, B, A
    // ends as B, A.
    for (Conversation& conversation : conversations)
        append(std::move(conversation));
}

QList<Conversation> ConversationList::toList() const
{
    QList<Conversation> out;
    out.reserve(m_order.size());
    for (const Conversation* conversation : m_order)
        out.append(*conversation);
    return out;
}
