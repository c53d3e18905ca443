/*
 * All overloads end in one coroutine that stores or deletes the key and turns a std::exception
 * into a log entry; the later forms hand its task to the core.
 */
#include "state/account/settings_writer.h"

#include "core/json.h"
#include "data/secure_store.h"
#include "state/state_core.h"

namespace {

// Holds the core and the store, never the writer: a write started later may outlive the writer.
QCoro::Task<void> writeSetting(StateCore& core, SecureStore& store, QString key, SettingsWriter::Text value)
{
    // Awaiting inside the try matters: a task returned unawaited would fail outside this handler.
    try {
        if (value)
            co_await store._w(key, *value);
        else
            co_await store._d(key);
    } catch (const std::exception& error) {
        core.log(QStringLiteral("error"), QStringLiteral("secure_write_fail"),
            Json{{"key", key}, {"err", error.what()}});
    }
}

} // namespace

QCoro::Task<void> SettingsWriter::write(QString key, Text value) const
{
    // Not a coroutine itself, since its frame would then keep a pointer to this writer.
    return writeSetting(*m_core, *m_store, std::move(key), std::move(value));
}

QCoro::Task<void> SettingsWriter::write(const char* key, Text value) const
{
    // The key is copied here, so the caller's characters need not outlive the call.
    return write(QString::fromLatin1(key), std::move(value));
}

void SettingsWriter::writeLater(const QString& key, Text value) const
{
    m_core->spawn(write(key, std::move(value)));
}

void SettingsWriter::writeLater(const char* key, Text value) const
{
    writeLater(QString::fromLatin1(key), std::move(value));
}
