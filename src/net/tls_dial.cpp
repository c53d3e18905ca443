#include "net/tls_dial.h"

#include "core/clock.h"
#include "net/net_wait.h"

#include <QObject>
#include <QSslSocket>

namespace tlsdial {

namespace {

// Owns its socket until it is ready (handed to the future) or failed (aborted); then goes.
class Attempt : public QObject {
public:
    Attempt(SocketFuture future, QSslSocket* socket, QString verifyName, bool secure, Limits limits)
        : future_(std::move(future))
        , socket_(socket)
        , verifyName_(std::move(verifyName))
        , secure_(secure)
        , limits_(limits)
    {
        connections_ << connect(socket_, &QSslSocket::connected, this, &Attempt::onConnected);
        connections_ << connect(socket_, &QSslSocket::encrypted, this, [this]() { succeed(); });
        connections_ << connect(
            socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
                QStringList texts;
                for (const QSslError& e : errors)
                    texts << e.errorString();
                fail(NetTransportError("TLS verification failed: " + texts.join("; ")));
            });
        connections_ << connect(socket_, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { fail(NetTransportError(socket_->errorString())); });
        connections_ << connect(socket_, &QSslSocket::disconnected, this,
            [this]() { fail(NetTransportError("connection closed while connecting")); });
        // A holder that gives up (cancel) settles the future first; stop then.
        future_.onSettled([guard = QPointer<Attempt>(this)]() {
            if (guard)
                guard->fail(NetTransportError("cancelled"));
        });
        const qint64 start = netwait::nowMs();
        stepDeadline_ = limits_.tcpMs > 0 ? start + limits_.tcpMs : 0;
        totalDeadline_ = limits_.totalMs > 0 ? start + limits_.totalMs : 0;
        arm();
    }

    ~Attempt() override
    {
        for (const auto& c : connections_)
            disconnect(c);
    }

private:
    void arm()
    {
        const qint64 at = netwait::earliest(stepDeadline_, totalDeadline_);
        timer_.reset();
        if (at > 0)
            timer_ = netwait::startTimer(at - netwait::nowMs(), [this]() {
                fail(NetTimeoutError(socket_ && socket_->state() == QAbstractSocket::ConnectedState
                        ? QStringLiteral("TLS handshake timed out")
                        : QStringLiteral("connection timed out")));
            });
    }

    void onConnected()
    {
        // Requests and frames are small writes that must leave at once, not wait for an ACK.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (!secure_) {
            succeed();
            return;
        }
        if (!verifyName_.isEmpty()) {
            stepDeadline_ = limits_.tlsMs > 0 ? netwait::nowMs() + limits_.tlsMs : 0;
            arm();
            // SNI and certificate check against the host name, never the IP we dialled.
            socket_->setPeerVerifyName(verifyName_);
            socket_->startClientEncryption();
        }
    }

    void succeed()
    {
        if (done_)
            return;
        done_ = true;
        timer_.reset();
        for (const auto& c : connections_)
            disconnect(c);
        connections_.clear();
        QSslSocket* socket = std::exchange(socket_, nullptr);
        future_.resolve(SocketPtr(socket)); // destroyed there when the future was settled already
        deleteLater();
    }

    void fail(const NetError& error)
    {
        if (done_)
            return;
        done_ = true;
        timer_.reset();
        for (const auto& c : connections_)
            disconnect(c);
        connections_.clear();
        SocketPtr dropped(std::exchange(socket_, nullptr));
        future_.reject(error);
        deleteLater();
    }

    SocketFuture future_;
    QSslSocket* socket_;
    QString verifyName_;
    bool secure_;
    Limits limits_;
    qint64 stepDeadline_ = 0;
    qint64 totalDeadline_ = 0;
    bool done_ = false;
    std::unique_ptr<Timer> timer_;
    QList<QMetaObject::Connection> connections_;
};

} // namespace

SocketFuture dial(const QHostAddress& address, quint16 port, const QString& verifyName,
    const QSslConfiguration& ssl, Limits limits)
{
    SocketFuture future;
    auto* socket = new QSslSocket;
    socket->setSslConfiguration(ssl);
    new Attempt(future, socket, verifyName, true, limits);
    socket->connectToHost(address, port);
    return future;
}

SocketFuture dialHost(const QString& host, quint16 port, bool secure, const QSslConfiguration& ssl)
{
    SocketFuture future;
    auto* socket = new QSslSocket;
    socket->setSslConfiguration(ssl);
    // The host name doubles as server name; Qt's own connect path resolves it.
    new Attempt(future, socket, secure ? host : QString(), secure, {});
    socket->connectToHost(host, port);
    return future;
}

} // namespace tlsdial
