// The database-backed and the in-memory session rows.
#include "state/sessions/session_store.h"

#include <stdexcept>

QCoro::Task<std::optional<SessionStore::Row>> DatabaseSessionStore::loadRow(QString key)
{
    return m_store.loadSessionRow(std::move(key));
}

quint64 DatabaseSessionStore::failedMessageWrites() const
{
    return m_store.failedMessageWrites();
}

QCoro::Task<void> DatabaseSessionStore::saveState(
    QString key, QString state, std::optional<QString> local, quint64 fence)
{
    return m_store.saveSession(std::move(key), std::move(state), std::move(local), fence);
}

QCoro::Task<void> DatabaseSessionStore::saveRow(QString key, Row row, quint64 fence)
{
    return m_store.saveSessionRow(std::move(key), std::move(row), fence);
}

QCoro::Task<void> DatabaseSessionStore::remove(QString key)
{
    return m_store.deleteSession(std::move(key));
}

QCoro::Task<void> DatabaseSessionStore::removeStartingWith(QString prefix)
{
    return m_store.deleteSessionsStartingWith(std::move(prefix));
}

// Without a fence, as in loads and removals, only `failing` is tested. With one, the counts must
// be equal: a fence of 2 against failedWrites 3 throws, 3 against 3 passes.
void InMemorySessionStore::check(std::optional<quint64> fence) const
{
    if (failing)
        throw std::runtime_error("session store closed");
    if (fence && *fence != failedWrites)
        throw std::runtime_error("session not saved: a message write failed before it");
}

QCoro::Task<std::optional<SessionStore::Row>> InMemorySessionStore::loadRow(QString key)
{
    check();
    // constFind adds nothing for an unknown key, so a load that finds no row leaves rows() as it
    // was.
    const auto it = m_rows.constFind(key);
    co_return it == m_rows.cend() ? std::nullopt : std::optional<Row>(*it);
}

QCoro::Task<void> InMemorySessionStore::saveState(
    QString key, QString state, std::optional<QString> local, quint64 fence)
{
    // Checked before the row is touched, so a refused save changes nothing; the exception is held
    // in the task and reaches whoever awaits it.
    check(fence);
    // operator[] creates an empty row for a new key; for a known key the parts other than state
    // and local keep their values.
    Row& row = m_rows[key];
    row.state = std::move(state);
    row.local = std::move(local);
    co_return;
}

QCoro::Task<void> InMemorySessionStore::saveRow(QString key, Row row, quint64 fence)
{
    check(fence);
    // Replaces the whole row, unlike saveState.
    m_rows.insert(key, std::move(row));
    co_return;
}

QCoro::Task<void> InMemorySessionStore::remove(QString key)
{
    check();
    m_rows.remove(key);
    co_return;
}

QCoro::Task<void> InMemorySessionStore::removeStartingWith(QString prefix)
{
    check();
    // An empty prefix matches every key and so empties the store.
    m_rows.removeIf([&](const auto& row) { return row.key().startsWith(prefix); });
    co_return;
}
