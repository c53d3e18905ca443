// A secure store in one JSON file, readable by the owner only. The desktop application keeps these
// values in the keyring; the headless client (run by tests or on a server) has none and must keep its
// identity across restarts of the process, and tests and benchmarks that start the desktop program
// with an account of their own hand it such a file instead of the user's keyring.
#pragma once

#include "data/secure_store_backend.h"

class FileSecureStoreBackend final : public SecureStoreBackend {
public:
    // Reads the file when it exists; an unreadable file is an error at the first use.
    explicit FileSecureStoreBackend(QString path);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<void> removeAll() override;

private:
    void load();
    void save() const; // whole file, replaced atomically, mode 0600

    QString m_path;
    QMap<QString, QString> m_items;
    QString m_loadError;
};
