// The relay's state file, kept safe from a crash: every change is appended to a log and made durable
// (fsync, gathered into small batches on a writer thread) before the relay confirms it; once the log
// has grown to a few times the state, the whole state is rewritten as a snapshot (taken on the event
// loop, written out and to disk on a worker thread), and at start the snapshot is read and the log replayed.
// Files: the snapshot at the given path, the log beside it as "<path>.log.<n>".
#pragma once

#include "relay_state.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace relay {

// Writes all of `data` to `fd`, going on after interrupted writes; false on an error (errno says which).
bool writeAll(int fd, const char* data, size_t size);

class StateStore : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 snapshotLogBytes = 8 * 1024 * 1024; // a log this long is folded into a new snapshot,
        qint64 logPerState = 4; // once it is also this many times the last snapshot's size;
        int snapshotIntervalMs = 60'000; // a shorter one that is so is folded this often
    };

    StateStore(QString path, RelayState& state, Limits limits, QObject* parent = nullptr);
    ~StateStore() override; // close()

    // Reads the snapshot and replays the log into the state, then writes a fresh snapshot and starts
    // an empty log. False (with a reason) when the snapshot cannot be read.
    bool open(QString* error);
    // Appends a change that has just been applied to the state.
    void append(const Json& change);
    // The same, with the change already written out as one line of JSON (no line break).
    void appendText(std::string line);
    // The same, with the line given in pieces: a message's line is not put together only to be copied.
    void appendPieces(std::initializer_list<std::string_view> pieces);
    // Runs `done` on this thread once every change appended so far is on disk (at once when it is
    // already); `stored` is false when writing the log failed.
    void whenDurable(std::function<void(bool stored)> done);
    // The count of changes appended so far: a change is on disk once the durable hook has reported
    // a count at least as high as the one right after its append.
    quint64 appendedCount() const { return appended_; }
    // Whether every change appended so far is on disk (always, once closed).
    bool allDurable() const { return !open_ || written_ >= appended_; }
    // Called on this thread after each batch is written, with the count of changes now on disk (or
    // tried: `stored` is false when writing failed). For callers with many small waiters, which keep
    // their own list instead of a callback each.
    void setDurableHook(std::function<void(quint64 durable, bool stored)> hook)
    {
        durableHook_ = std::move(hook);
    }
    // Writes what is pending and a final snapshot, blocking; the store is inert afterwards.
    void close();
    // Whether a log write or a snapshot is under way (tests wait for quiet files).
    bool busy() const { return snapshotRunning_ || written_ < appended_; }

private:
    struct Chunk {
        quint64 generation = 0; // the log file it belongs to
        std::string bytes;
        quint64 lastSeq = 0;
    };

    QByteArray logPath(quint64 generation) const;
    void writerLoop();
    bool writeChunk(const Chunk& chunk);
    void onWritten(quint64 lastSeq, bool stored);
    void startSnapshot();
    bool replay(const QByteArray& log); // false when a damaged record stopped it

    const QByteArray path_; // in the file system's encoding
    RelayState& state_;
    const Limits limits_;
    bool open_ = false;

    // Event-loop side.
    quint64 appended_ = 0;
    quint64 written_ = 0;
    quint64 generation_ = 0; // the log file new changes go to
    qint64 logBytes_ = 0; // in that file
    qint64 snapshotBytes_ = 0; // of the last snapshot written out: the state's size then
    std::deque<std::pair<quint64, std::function<void(bool)>>> waiting_;
    std::function<void(quint64, bool)> durableHook_;
    QTimer snapshotTimer_;
    bool snapshotRunning_ = false;
    std::thread snapshotThread_;

    // Shared with the writer thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Chunk> queue_;
    bool stopping_ = false;
    std::thread writer_;

    // Writer thread only.
    int fd_ = -1;
    quint64 fileGeneration_ = 0;
};

} // namespace relay
