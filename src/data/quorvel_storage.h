// The one place where files are kept: sealed media, attachments and profile pictures under the
// application's private data folder, temporary plaintext copies in a private folder emptied at every
// start, and a small in-memory cache of opened files. Reads, deletes and initialisation never throw;
// writes pass file-system errors to their caller.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <list>
#include <optional>
#include <stdexcept>

// A file-system failure of a write, with the system's error number when there is one (0 otherwise).
class StorageError : public std::runtime_error {
public:
    explicit StorageError(const std::string& what, int code = 0)
        : std::runtime_error(what)
        , m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

struct SealedFile {
    QString keyB64;
    QString path;
};

class QuorvelStorage {
public:
    static constexpr int kCacheEntries = 24;
    static constexpr qint64 kCacheBytes = 50'331'648; // 48 MiB
    static inline const QStringList kFolders
        = {QStringLiteral("media"), QStringLiteral("files"), QStringLiteral("profile"),
            QStringLiteral("status"), QStringLiteral("diagnostics"), QStringLiteral("tmp")};

    static QuorvelStorage& instance();

    // `baseDir` is the application's private data folder (QStandardPaths::AppDataLocation when
    // empty); the store lives in its "quorvel" subfolder. Tests make their own stores.
    explicit QuorvelStorage(QString baseDir = {});

    std::optional<QString> root() const { return m_root; }
    QMap<QString, QString> avatarKeys; // sealed avatar file name -> its key (standard base64)

    QCoro::Task<void> init();
    std::optional<QString> dirFor(const QString& sub) const;
    QCoro::Task<std::optional<QString>> writeSealedBlob(QString sub, QString name, QByteArray blob);
    QCoro::Task<std::optional<SealedFile>> sealAndWrite(QString name, QByteArray plain);
    // Writes an exported file into "tmp" under `name`, or, when that name is taken, under "stem-2.ext",
    // "stem-3.ext", …: an earlier export is never replaced. The file is readable by this user only and
    // is on disk before it takes its name. Answers its path; none without the folder. Throws
    // StorageError when it cannot be written (a full disk leaves no file behind).
    QCoro::Task<std::optional<QString>> writeExport(QString name, QByteArray bytes);
    QCoro::Task<std::optional<QByteArray>> readSealed(QString path, std::optional<QString> keyB64);
    std::optional<QString> avatarKeyFor(const QString& path) const;
    QCoro::Task<void> deleteSealed(std::optional<QString> path);
    void evict(const QString& path);
    QCoro::Task<std::optional<QString>> tmpPlainCopy(
        QString path, std::optional<QString> keyB64, QString name);
    QCoro::Task<void> disposeTmp(std::optional<QString> path);
    QCoro::Task<void> wipeAll();

    static QString _safeName(const QString& name);
    QCoro::Task<void> _sweepTmp();
    void _cachePut(const QString& path, const QString& keyB64, const QByteArray& plain);

    // For tests: what the cache holds, least recently used first, and its byte count.
    QStringList cachedPaths() const;
    qint64 cacheBytes() const { return m_cacheBytes; }

private:
    struct CacheEntry {
        QString path;
        QString keyB64;
        QByteArray plain;
    };

    QString baseDir() const;
    // Creates the six folders; true when all exist.
    static bool makeFolders(const QString& root);

    QString m_baseDir;
    std::optional<QString> m_root;
    std::list<CacheEntry> m_cache; // front = least recently used
    QHash<QString, std::list<CacheEntry>::iterator> m_cacheIndex;
    qint64 m_cacheBytes = 0;
};
