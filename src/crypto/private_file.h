// A file written in pieces and put in place whole: a new file beside its destination that only this
// user may read, flushed to disk and renamed over the destination on commit. A file that is never
// committed is removed, so a failure leaves the old file (or none) and no partial one.
#pragma once

#include <QFile>
#include <QString>

class PrivateFile {
public:
    // Throws std::runtime_error (naming the file and the system's reason) when it cannot be created.
    explicit PrivateFile(const QString& destination);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    QFile& file() { return m_file; }
    const QString& destination() const { return m_destination; }
    QString temporaryPath() const { return m_temporary; }

    // Flushes to disk and renames over the destination. Throws std::runtime_error on failure (the
    // temporary file is then removed).
    void commit();

private:
    QString m_destination;
    QString m_temporary;
    QFile m_file;
    bool m_committed = false;
};
