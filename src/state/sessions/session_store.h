// Where the session keeper keeps its rows: the database in the application, memory in tests. A row is
// the current session with what this device keeps beside it, the session it displaced and the
// prekey ephemeral keys of the starts taken from the peer, in the database's stored form.
#pragma once

#include "data/message_store.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

class SessionStore {
public:
    using Row = MessageStore::SessionRow;

    virtual ~SessionStore() = default;
    virtual QCoro::Task<std::optional<Row>> loadRow(QString key) = 0;
    // Message rows the store refused so far. A save is given the count its caller last saw as its
    // `fence`, and throws when more were refused before it runs: the session may then have moved
    // past a message that is not stored.
    virtual quint64 failedMessageWrites() const = 0;
    // Writes the current session and leaves the rest of the row as it is.
    virtual QCoro::Task<void> saveState(
        QString key, QString state, std::optional<QString> local, quint64 fence)
        = 0;
    virtual QCoro::Task<void> saveRow(QString key, Row row, quint64 fence) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
    // Every row whose key starts with `prefix`.
    virtual QCoro::Task<void> removeStartingWith(QString prefix) = 0;
};

// The rows in the message database, whose jobs run in call order on its thread.
class DatabaseSessionStore : public SessionStore {
public:
    explicit DatabaseSessionStore(MessageStore& store)
        : m_store(store)
    {
    }
    QCoro::Task<std::optional<Row>> loadRow(QString key) override;
    quint64 failedMessageWrites() const override;
    QCoro::Task<void> saveState(
        QString key, QString state, std::optional<QString> local, quint64 fence) override;
    QCoro::Task<void> saveRow(QString key, Row row, quint64 fence) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeStartingWith(QString prefix) override;

private:
    MessageStore& m_store;
};

// The rows in memory, for tests of the session rules; `failing` makes every call throw as a closed
// database does, and `failedWrites` stands for the message rows a database refused.
class InMemorySessionStore : public SessionStore {
public:
    QCoro::Task<std::optional<Row>> loadRow(QString key) override;
    quint64 failedMessageWrites() const override { return failedWrites; }
    QCoro::Task<void> saveState(
        QString key, QString state, std::optional<QString> local, quint64 fence) override;
    QCoro::Task<void> saveRow(QString key, Row row, quint64 fence) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeStartingWith(QString prefix) override;

    const QHash<QString, Row>& rows() const { return m_rows; }
    bool failing = false;
    quint64 failedWrites = 0;

private:
    void check(std::optional<quint64> fence = std::nullopt) const;
    QHash<QString, Row> m_rows;
};
