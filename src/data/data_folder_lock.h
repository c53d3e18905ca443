// The claim one running copy holds on its data folder: an exclusive lock on a file in it, taken before
// the database opens and held until the process ends, so that a second copy on the same folder (another
// desktop session, or the headless client) stops instead of advancing the same ratchets. Taking it also
// checks that the folder can be written at all.
#pragma once

#include <QString>

class DataFolderLock {
public:
    enum class Outcome {
        held, // this process holds the folder
        inUse, // another process holds it
        notWritable, // the folder cannot be written (read-only, no permission, missing)
    };

    static constexpr const char* kFileName = "quorvel.lock";

    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Creates the lock file in `folder` if need be, locks it without waiting, and checks that a new
    // file can be made in the folder.
    Outcome take(const QString& folder);
    // The system's reason when the outcome is notWritable ("Read-only file system").
    const QString& reason() const { return m_reason; }

private:
    int m_fd = -1;
    QString m_reason;
};
