#include "data/file_secure_store_backend.h"

#include "core/json.h"

#include <QFile>
#include <QSaveFile>

FileSecureStoreBackend::FileSecureStoreBackend(QString path)
    : m_path(std::move(path))
{
    load();
}

void FileSecureStoreBackend::load()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        m_loadError = QStringLiteral("cannot read %1: %2").arg(m_path, file.errorString());
        return;
    }
    const auto value = json::tryParse(file.readAll());
    if (!value || !value->is_object()) {
        m_loadError = QStringLiteral("%1 is not a JSON object").arg(m_path);
        return;
    }
    for (const auto& [key, item] : value->items()) {
        if (item.is_string())
            m_items.insert(QString::fromStdString(key), QString::fromStdString(item.get<std::string>()));
    }
}

void FileSecureStoreBackend::save() const
{
    Json object = Json::object();
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        throw SecureStoreError(
            QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()).toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(json::dump(object));
    if (!file.commit())
        throw SecureStoreError(
            QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString()).toStdString());
}

QCoro::Task<std::optional<QString>> FileSecureStoreBackend::read(QString key)
{
    if (!m_loadError.isEmpty())
        throw SecureStoreError(m_loadError.toStdString());
    const auto it = m_items.constFind(key);
    co_return it == m_items.cend() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> FileSecureStoreBackend::write(QString key, QString value)
{
    if (!m_loadError.isEmpty())
        throw SecureStoreError(m_loadError.toStdString());
    m_items.insert(key, value);
    save();
    co_return;
}

QCoro::Task<void> FileSecureStoreBackend::remove(QString key)
{
    if (!m_loadError.isEmpty())
        throw SecureStoreError(m_loadError.toStdString());
    if (m_items.remove(key) > 0)
        save();
    co_return;
}

QCoro::Task<QMap<QString, QString>> FileSecureStoreBackend::readAll()
{
    if (!m_loadError.isEmpty())
        throw SecureStoreError(m_loadError.toStdString());
    co_return QMap<QString, QString>(m_items);
}

QCoro::Task<void> FileSecureStoreBackend::removeAll()
{
    m_items.clear();
    m_loadError.clear();
    save();
    co_return;
}
