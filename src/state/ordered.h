// Insertion-ordered containers keyed by text, as the application state keeps its sets and maps: the
// order is the order of first insertion (setting an existing key keeps its place), it is the order in
// which they are saved as JSON, and the bounded ones drop their oldest entry first.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <list>
#include <optional>
#include <utility>

template <typename V> class OrderedMap {
public:
    using Entry = std::pair<QString, V>;
    using const_iterator = typename std::list<Entry>::const_iterator;
    using iterator = typename std::list<Entry>::iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& other) { *this = other; }
    OrderedMap(OrderedMap&& other) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other)
    {
        if (this != &other) {
            clear();
            for (const Entry& entry : other.m_entries)
                insert(entry.first, entry.second);
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& other) noexcept = default;

    int size() const { return int(m_index.size()); }
    bool isEmpty() const { return m_index.isEmpty(); }
    bool contains(const QString& key) const { return m_index.contains(key); }

    // Sets the value; a new key goes last, an existing one keeps its place.
    void insert(const QString& key, V value)
    {
        const auto it = m_index.constFind(key);
        if (it != m_index.cend()) {
            (*it)->second = std::move(value);
            return;
        }
        m_entries.emplace_back(key, std::move(value));
        m_index.insert(key, std::prev(m_entries.end()));
    }
    // Removes the key (when present) and appends it again as the newest entry.
    void insertNewest(const QString& key, V value)
    {
        remove(key);
        insert(key, std::move(value));
    }
    bool remove(const QString& key)
    {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        m_entries.erase(*it);
        m_index.erase(it);
        return true;
    }
    std::optional<V> value(const QString& key) const
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.cend())
            return std::nullopt;
        return (*it)->second;
    }
    V valueOr(const QString& key, V fallback) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? std::move(fallback) : (*it)->second;
    }
    // The stored value, or null.
    V* find(const QString& key)
    {
        const auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &(*it)->second;
    }
    const V* find(const QString& key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &(*it)->second;
    }
    // Drops the oldest entries until at most `limit` remain.
    void trimTo(int limit)
    {
        while (size() > limit && !m_entries.empty()) {
            m_index.remove(m_entries.front().first);
            m_entries.pop_front();
        }
    }
    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }
    QStringList keys() const
    {
        QStringList out;
        out.reserve(size());
        for (const Entry& entry : m_entries)
            out.append(entry.first);
        return out;
    }

    const_iterator begin() const { return m_entries.cbegin(); }
    const_iterator end() const { return m_entries.cend(); }
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }

    bool operator==(const OrderedMap& other) const
    {
        if (size() != other.size())
            return false;
        auto a = m_entries.cbegin();
        auto b = other.m_entries.cbegin();
        for (; a != m_entries.cend(); ++a, ++b) {
            if (a->first != b->first || !(a->second == b->second))
                return false;
        }
        return true;
    }

private:
    std::list<Entry> m_entries;
    QHash<QString, iterator> m_index;
};

class OrderedSet {
public:
    OrderedSet() = default;
    OrderedSet(std::initializer_list<QString> values)
    {
        for (const QString& value : values)
            insert(value);
    }

    int size() const { return m_map.size(); }
    bool isEmpty() const { return m_map.isEmpty(); }
    bool contains(const QString& value) const { return m_map.contains(value); }
    // True when the value was not there yet.
    bool insert(const QString& value)
    {
        if (m_map.contains(value))
            return false;
        m_map.insert(value, true);
        return true;
    }
    bool remove(const QString& value) { return m_map.remove(value); }
    void trimTo(int limit) { m_map.trimTo(limit); }
    void clear() { m_map.clear(); }
    QStringList values() const { return m_map.keys(); }
    bool operator==(const OrderedSet& other) const { return m_map == other.m_map; }

private:
    OrderedMap<bool> m_map;
};
