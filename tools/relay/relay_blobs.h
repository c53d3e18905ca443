// The relay's blobs on disk: one owner-only file per blob in an owner-only folder (beside the state
// file, or a temporary folder for a relay kept in memory), so that their bytes never sit in the
// relay's memory or in its state file; the state keeps only who owns each, its type and size.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace relay {

class BlobFiles {
public:
    // `folder` empty: a temporary folder, removed with this object.
    explicit BlobFiles(QString folder);

    // Creates the folder (0700) and removes half-written files; false with a reason on failure.
    bool open(QString* error);
    QString folder() const { return folder_; }

    // Writes a blob's bytes under its id, whole or not at all; with `durable` it is on disk before
    // this returns. Safe to call from a worker thread (one call per id).
    bool write(const std::string& id, const QByteArray& bytes, bool durable) const;
    std::optional<QByteArray> read(const std::string& id) const;
    void remove(const std::string& id) const;
    // The ids of the blob files present.
    std::set<std::string> ids() const;

private:
    QByteArray pathOf(const std::string& id) const;

    QString folder_;
    std::unique_ptr<QTemporaryDir> temporary_;
};

} // namespace relay
