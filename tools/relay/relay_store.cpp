#include "relay_store.h"

#include "relay_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace relay {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A snapshot is written out in pieces of this size, through one buffer.
constexpr size_t kSnapshotPieceBytes = 1024 * 1024;

std::string lastError()
{
    return std::generic_category().message(errno);
}

// The state's file form; replay starts at this log file.
std::string snapshotOf(const RelayState& state, quint64 generation)
{
    return state.toText({{"log", generation}});
}

std::string dumpOf(const Json& json)
{
    return dumpJson(json);
}

QByteArray directoryOf(const QByteArray& path)
{
    return QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
}

// A new or renamed file is only durable once its directory entry is.
void syncDirectory(const QByteArray& directory)
{
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Written beside its place and renamed over it, so a crash leaves the old or the new snapshot whole.
// Owner-only from its creation: it holds token hashes and every queued message. `fill` writes the
// text to the file it is given; false when it could not.
bool writeSnapshot(const QByteArray& path, const std::function<bool(int fd)>& fill, std::string* error)
{
    const QByteArray temp = path + ".tmp";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = lastError();
        return false;
    }
    ::fchmod(fd, 0600); // a temporary left by a crash may carry other permissions
    bool ok = fill(fd) && ::fsync(fd) == 0;
    if (!ok)
        *error = lastError();
    ::close(fd);
    if (ok && ::rename(temp.constData(), path.constData()) != 0) {
        *error = lastError();
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.constData());
        return false;
    }
    syncDirectory(directoryOf(path));
    return true;
}

bool writeSnapshot(const QByteArray& path, const std::string& text, std::string* error)
{
    return writeSnapshot(
        path, [&text](int fd) { return writeAll(fd, text.data(), text.size()); }, error);
}

// The log files beside the snapshot, by generation.
std::map<quint64, QByteArray> logFiles(const QByteArray& path)
{
    const QFileInfo info(QFile::decodeName(path));
    const QDir dir = info.absoluteDir();
    const QString prefix = info.fileName() + QStringLiteral(".log.");
    std::map<quint64, QByteArray> files;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!name.startsWith(prefix))
            continue;
        bool ok = false;
        const quint64 generation = name.mid(prefix.size()).toULongLong(&ok);
        if (ok)
            files[generation] = QFile::encodeName(dir.filePath(name));
    }
    return files;
}

void removeLogsBefore(const QByteArray& path, quint64 generation)
{
    for (const auto& [n, file] : logFiles(path)) {
        if (n < generation)
            ::unlink(file.constData());
    }
}

} // namespace

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

StateStore::StateStore(QString path, RelayState& state, Limits limits, QObject* parent)
    : QObject(parent)
    , path_(QFile::encodeName(path))
    , state_(state)
    , limits_(limits)
{
    // The timer folds a log that has outgrown the state but not the size limit, so an idle relay
    // does not keep it for the next start to replay.
    connect(&snapshotTimer_, &QTimer::timeout, this, [this] {
        if (logBytes_ >= limits_.logPerState * snapshotBytes_)
            startSnapshot();
    });
}

StateStore::~StateStore()
{
    close();
}

QByteArray StateStore::logPath(quint64 generation) const
{
    return path_ + ".log." + QByteArray::number(generation);
}

bool StateStore::open(QString* error)
{
    auto failWith = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    quint64 base = 0;
    QFile file(QFile::decodeName(path_));
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return failWith(file.errorString());
        const QByteArray bytes = file.readAll();
        try {
            const Json json = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
            state_.fromJson(json);
            base = json.value("log", quint64(0)); // files of earlier relays have no log
        } catch (const std::exception& e) {
            return failWith(QStringLiteral("unreadable state file: ") + QString::fromUtf8(e.what()));
        }
    }
    quint64 last = base;
    bool damaged = false;
    for (const auto& [generation, log] : logFiles(path_)) {
        if (generation < base)
            continue; // folded into the snapshot already
        last = generation;
        // After a damaged record nothing can be trusted to apply; those files are kept aside.
        if (damaged || !replay(log)) {
            damaged = true;
            ::rename(log.constData(), (log + ".damaged").constData());
        }
    }
    // Start from a clean snapshot and an empty log.
    generation_ = last + 1;
    std::string failure;
    const std::string snapshot = snapshotOf(state_, generation_);
    snapshotBytes_ = qint64(snapshot.size());
    if (!writeSnapshot(path_, snapshot, &failure))
        return failWith(QStringLiteral("cannot write the state file: ") + QString::fromStdString(failure));
    removeLogsBefore(path_, generation_);
    open_ = true;
    writer_ = std::thread(&StateStore::writerLoop, this);
    snapshotTimer_.start(limits_.snapshotIntervalMs);
    return true;
}

bool StateStore::replay(const QByteArray& log)
{
    QFile file(QFile::decodeName(log));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(
            stderr, "quorvel-relay: cannot read %s: %s\n", log.constData(), qPrintable(file.errorString()));
        return false;
    }
    const QByteArray bytes = file.readAll();
    qsizetype start = 0;
    int line = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            break; // cut short by a crash while it was written: it was never confirmed
        ++line;
        const char* record = bytes.constData() + start;
        const char* recordEnd = bytes.constData() + end;
        start = end + 1;
        try {
            state_.apply(Json::parse(record, recordEnd));
        } catch (const std::exception& e) {
            std::fprintf(stderr,
                "quorvel-relay: %s line %d is damaged (%s); it and later logs are kept aside as *.damaged\n",
                log.constData(), line, e.what());
            return false;
        }
    }
    return true;
}

void StateStore::append(const Json& change)
{
    if (open_)
        appendText(dumpOf(change));
}

void StateStore::appendText(std::string line)
{
    appendPieces({line});
}

void StateStore::appendPieces(std::initializer_list<std::string_view> pieces)
{
    if (!open_)
        return;
    size_t size = 1; // the line break
    for (std::string_view piece : pieces)
        size += piece.size();
    logBytes_ += static_cast<qint64>(size);
    const quint64 seq = ++appended_;
    {
        const std::lock_guard lock(mutex_);
        // Records gather in chunks of a bounded size, allocated once: a batch that grows while the
        // last one is synced is not copied again and again into ever larger (fresh, faulting) memory.
        if (queue_.empty() || queue_.back().generation != generation_
            || queue_.back().bytes.size() + size > kChunkBytes) {
            Chunk chunk{generation_, {}, seq};
            chunk.bytes.reserve(std::max(kChunkBytes, size));
            queue_.push_back(std::move(chunk));
        }
        Chunk& chunk = queue_.back();
        for (std::string_view piece : pieces)
            chunk.bytes += piece;
        chunk.bytes += '\n';
        chunk.lastSeq = seq;
    }
    wake_.notify_one();
    // A snapshot costs as much as the whole state: it waits for the log to be a few times that, so
    // its share of each change stays small however much is queued.
    if (logBytes_ >= std::max(limits_.snapshotLogBytes, limits_.logPerState * snapshotBytes_))
        startSnapshot();
}

void StateStore::whenDurable(std::function<void(bool)> done)
{
    if (!open_ || written_ >= appended_) {
        done(true);
        return;
    }
    waiting_.emplace_back(appended_, std::move(done));
}

void StateStore::writerLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            break; // stopping, and everything is written
        // Everything appended while the last batch was synced goes out as one batch.
        std::deque<Chunk> batch;
        batch.swap(queue_);
        lock.unlock();
        bool stored = true;
        for (const Chunk& chunk : batch)
            stored = writeChunk(chunk) && stored;
        if (fd_ < 0 || ::fdatasync(fd_) != 0)
            stored = false;
        const quint64 last = batch.back().lastSeq;
        QMetaObject::invokeMethod(
            this, [this, last, stored] { onWritten(last, stored); }, Qt::QueuedConnection);
        lock.lock();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool StateStore::writeChunk(const Chunk& chunk)
{
    if (fd_ < 0 || chunk.generation != fileGeneration_) {
        if (fd_ >= 0) {
            ::fdatasync(fd_);
            ::close(fd_);
        }
        fd_ = ::open(logPath(chunk.generation).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::fprintf(stderr, "quorvel-relay: cannot open the state log: %s\n", lastError().c_str());
            return false;
        }
        fileGeneration_ = chunk.generation;
        syncDirectory(directoryOf(path_));
    }
    const off_t before = ::lseek(fd_, 0, SEEK_END);
    if (writeAll(fd_, chunk.bytes.data(), chunk.bytes.size()))
        return true;
    std::fprintf(stderr, "quorvel-relay: cannot write the state log: %s\n", lastError().c_str());
    // A half-written record would hide every record after it from the replay.
    if (before >= 0 && ::ftruncate(fd_, before) != 0)
        std::fprintf(stderr, "quorvel-relay: cannot trim the state log: %s\n", lastError().c_str());
    return false;
}

void StateStore::onWritten(quint64 lastSeq, bool stored)
{
    written_ = std::max(written_, lastSeq);
    while (!waiting_.empty() && waiting_.front().first <= written_) {
        auto done = std::move(waiting_.front().second);
        waiting_.pop_front();
        done(stored);
    }
    if (durableHook_)
        durableHook_(written_, stored);
}

void StateStore::startSnapshot()
{
    if (!open_ || snapshotRunning_ || logBytes_ == 0)
        return;
    if (snapshotThread_.joinable())
        snapshotThread_.join(); // the last one has finished
    snapshotRunning_ = true;
    // Changes from now on go to a new log file; the snapshot holds everything before it.
    ++generation_;
    logBytes_ = 0;
    // Taken here, at the moment the log is switched, and written out on the worker: the event loop pays
    // a pointer per queued message (the messages are shared, never changed), not the whole state's text.
    snapshotThread_ = std::thread(
        [this, snapshot = state_.snapshot({{"log", generation_}}), generation = generation_]() mutable {
            qint64 bytes = 0;
            std::string failure;
            const bool ok = writeSnapshot(
                path_,
                [&snapshot, &bytes](int fd) {
                    return snapshot.writeTo(
                        [fd, &bytes](std::string_view piece) {
                            bytes += qint64(piece.size());
                            return writeAll(fd, piece.data(), piece.size());
                        },
                        kSnapshotPieceBytes);
                },
                &failure);
            snapshot = {}; // the messages it held may go now
            if (ok)
                removeLogsBefore(path_, generation);
            else // the older snapshot and its logs stay, and are replayed at the next start
                std::fprintf(stderr, "quorvel-relay: cannot write the state file: %s\n", failure.c_str());
            QMetaObject::invokeMethod(
                this,
                [this, bytes] {
                    snapshotBytes_ = bytes;
                    snapshotRunning_ = false;
                },
                Qt::QueuedConnection);
        });
}

void StateStore::close()
{
    if (!open_)
        return;
    open_ = false;
    snapshotTimer_.stop();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
    if (snapshotThread_.joinable())
        snapshotThread_.join();
    ++generation_;
    std::string failure;
    if (writeSnapshot(path_, snapshotOf(state_, generation_), &failure))
        removeLogsBefore(path_, generation_);
    else
        std::fprintf(stderr, "quorvel-relay: cannot write the state file: %s\n", failure.c_str());
    waiting_.clear();
}

} // namespace relay
