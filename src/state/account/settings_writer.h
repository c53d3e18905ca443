// How every part of the state writes one setting to the secure store: the value under its key, or
// the key removed when there is no value. A refused write never reaches the caller: it is logged
// ("secure_write_fail" with the key) and the setting keeps its value in memory for this run.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class SecureStore;
class StateCore;

class SettingsWriter {
public:
    using Text = std::optional<QString>;

    SettingsWriter(StateCore& core, SecureStore& store)
        : m_core(&core)
        , m_store(&store)
    {
    }

    // Completes once the store has the value (or the failure is logged).
    QCoro::Task<void> write(QString key, Text value) const;
    QCoro::Task<void> write(const char* key, Text value) const;
    // The same write, started without waiting for it (the core's shutdown waits for it).
    void writeLater(const QString& key, Text value) const;
    void writeLater(const char* key, Text value) const;

private:
    StateCore* m_core;
    SecureStore* m_store;
};
