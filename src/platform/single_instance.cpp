#include "platform/single_instance.h"

#include "core/json.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRetryMs = 50;
const QByteArray kAck = QByteArrayLiteral("ok\n");

} // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent)
    , _folder(std::move(folder))
{
}

SingleInstance::~SingleInstance()
{
    if (_server)
        _server->close(); // removes the socket file
}

QString SingleInstance::defaultFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtime)).isDir())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/quorvel");
    return QDir::tempPath() + QStringLiteral("/quorvel-%1").arg(::getuid());
}

QString SingleInstance::socketPath() const
{
    return _folder + QLatin1Char('/') + QLatin1String(kSocketName);
}

bool SingleInstance::ensureFolder() const
{
    const QByteArray path = QFile::encodeName(_folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // In a shared temporary folder someone else may have made it first: use it only when it is
    // ours and closed to everyone else.
    struct stat info { };
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    return (info.st_mode & 077) == 0;
}

SingleInstance::Role SingleInstance::claim(const QStringList& links, int timeoutMs)
{
    if (!ensureFolder())
        return _role = Role::standalone;
    _lock = std::make_unique<QLockFile>(_folder + QLatin1Char('/') + QLatin1String(kLockName));
    // Only a lock whose process has died is stale, however old it is.
    _lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(timeoutMs);
    const std::vector<QStringList> parts = split(links);
    size_t handed = 0;
    while (true) {
        if (_lock->tryLock(0))
            return _role = listen() ? Role::primary : Role::standalone;
        const int connectMs = int(std::min<qint64>(deadline.remainingTime(), kConnectAttemptMs));
        switch (handOff(parts[handed], connectMs, deadline)) {
        case HandOff::taken:
            if (++handed < parts.size())
                continue; // the next part at once, on a connection of its own
            return _role = Role::handedOff;
        case HandOff::noAnswer:
            return _role = Role::noAnswer;
        case HandOff::notReached:
            break;
        }
        if (deadline.hasExpired())
            return _role = Role::noAnswer;
        // The running instance may be between taking the lock and listening.
        QThread::msleep(kRetryMs);
    }
}

bool SingleInstance::listen()
{
    QLocalServer::removeServer(socketPath()); // a socket file left by an instance that died
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(socketPath())) {
        delete _server;
        _server = nullptr;
        return false;
    }
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

SingleInstance::HandOff SingleInstance::handOff(
    const QStringList& links, int connectMs, const QDeadlineTimer& deadline)
{
    if (connectMs <= 0)
        return HandOff::notReached;
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(connectMs))
        return HandOff::notReached;
    socket.write(encode(links));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return HandOff::noAnswer;
    }
    // The answer says the links were taken, so none is lost if the instance is closing.
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (answer.size() > kAck.size()
            || !socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1))))
            return HandOff::noAnswer;
        answer += socket.readAll();
    }
    return answer == kAck ? HandOff::taken : HandOff::noAnswer;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A start that connects and then says nothing is dropped.
        QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] { socket->abort(); });
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket)
{
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        if (buffer.size() > kMaxMessageBytes)
            socket->abort();
        else
            socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("buffer", QVariant());
    socket->disconnect(this); // one message per connection
    const std::optional<QStringList> links = decode(buffer.left(end));
    if (!links) {
        socket->abort();
        return;
    }
    socket->write(kAck);
    socket->flush(); // the answer leaves now, whatever the receivers of the links do next
    socket->disconnectFromServer();
    Q_EMIT linksReceived(*links);
}

std::vector<QStringList> SingleInstance::split(const QStringList& links)
{
    std::vector<QStringList> parts(1);
    qint64 bytes = 0;
    for (const QString& link : links) {
        const qint64 size = encode({link}).size();
        if (size > kMaxMessageBytes)
            continue; // no message can carry it
        if (parts.back().size() >= kMaxLinks || bytes + size > kMaxMessageBytes) {
            parts.emplace_back();
            bytes = 0;
        }
        parts.back().append(link);
        bytes += size;
    }
    return parts;
}

QByteArray SingleInstance::encode(const QStringList& links)
{
    Json message = Json::object();
    message["links"] = Json::array();
    for (const QString& link : links)
        message["links"].push_back(link);
    return json::dump(message) + '\n';
}

std::optional<QStringList> SingleInstance::decode(const QByteArray& line)
{
    if (line.size() > kMaxMessageBytes)
        return std::nullopt;
    const std::optional<Json> message = json::tryParse(line);
    if (!message || !message->is_object() || !message->contains("links"))
        return std::nullopt;
    const Json& list = (*message)["links"];
    if (!list.is_array() || list.size() > size_t(kMaxLinks))
        return std::nullopt;
    QStringList links;
    for (const Json& link : list) {
        if (!link.is_string())
            return std::nullopt;
        links.append(QString::fromStdString(link.get<std::string>()));
    }
    return links;
}
