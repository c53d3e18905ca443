// A secure-store backend held in memory, for runs that must not reach the desktop keyring (tests,
// benchmarks). Several backends may share one item map, so that a state made again on the same map
// finds what the previous one stored.
#pragma once

#include "data/secure_store_backend.h"

#include <memory>

class MemorySecureStoreBackend final : public SecureStoreBackend {
public:
    using Items = QMap<QString, QString>;

    explicit MemorySecureStoreBackend(std::shared_ptr<Items> items = std::make_shared<Items>())
        : m_items(std::move(items))
    {
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto it = m_items->constFind(key);
        co_return it == m_items->cend() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        m_items->insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override
    {
        m_items->remove(key);
        co_return;
    }
    QCoro::Task<QMap<QString, QString>> readAll() override { co_return Items(*m_items); }
    QCoro::Task<void> removeAll() override
    {
        m_items->clear();
        co_return;
    }

    const std::shared_ptr<Items>& items() const { return m_items; }

private:
    std::shared_ptr<Items> m_items;
};
