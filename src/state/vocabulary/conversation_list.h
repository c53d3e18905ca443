// The conversations in their shown order, each kept in one place for as long as it is held: a
// pointer to one stays valid while the order changes and others come and go.
#pragma once

#include "models/conversation.h"

#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <unordered_map>

class ConversationList {
    using Order = QList<Conversation*>;

public:
    // Walks the order; yields the conversations themselves.
    template <typename Value> class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Conversation;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        explicit Iterator(Order::const_iterator at)
            : m_at(at)
        {
        }
        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        Iterator& operator++()
        {
            ++m_at;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_at;
            return before;
        }
        bool operator==(const Iterator& other) const { return m_at == other.m_at; }

    private:
        Order::const_iterator m_at;
    };
    using iterator = Iterator<Conversation>;
    using const_iterator = Iterator<const Conversation>;

    ConversationList() = default;
    explicit ConversationList(QList<Conversation> conversations) { replace(std::move(conversations)); }
    ConversationList(ConversationList&&) = default;
    ConversationList& operator=(ConversationList&&) = default;
    ConversationList(const ConversationList&) = delete;
    ConversationList& operator=(const ConversationList&) = delete;

    qsizetype size() const { return m_order.size(); }
    bool isEmpty() const { return m_order.isEmpty(); }
    const Conversation& at(qsizetype i) const { return *m_order.at(i); }
    const Conversation& operator[](qsizetype i) const { return *m_order.at(i); }
    const Conversation& first() const { return *m_order.first(); }
    Conversation& first() { return *m_order.first(); }
    const Conversation& front() const { return first(); }

    const_iterator begin() const { return const_iterator(m_order.cbegin()); }
    const_iterator end() const { return const_iterator(m_order.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return iterator(m_order.cbegin()); }
    iterator end() { return iterator(m_order.cend()); }

    // The conversation with this contact id, or null.
    Conversation* find(const QString& id);
    const Conversation* find(const QString& id) const;

    // Adds a conversation first (prepend) or last (append). One with the same contact id already held
    // takes its place (its pointer stays valid) and moves there: an id names one conversation.
    Conversation& prepend(Conversation conversation);
    Conversation& append(Conversation conversation);
    // Puts the conversation first; false when it is not held or first already.
    bool raise(const QString& id);
    // Removes the conversations that match; pointers to them are stale afterwards. Answers how many.
    qsizetype removeIf(const std::function<bool(const Conversation&)>& match);
    void clear();
    // Everything replaced (the database's summaries, a restore): every pointer held before is stale.
    void replace(QList<Conversation> conversations);
    // A copy in the shown order.
    QList<Conversation> toList() const;

private:
    Conversation& add(Conversation conversation, bool first);

    std::unordered_map<QString, std::unique_ptr<Conversation>> m_byId;
    Order m_order;
};
