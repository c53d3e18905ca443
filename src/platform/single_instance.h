// One running instance per user. The first start holds a lock file and listens on a local socket,
// both in a private folder of the user's runtime directory; a later start hands its arguments (the
// links it was asked to open) to that instance, in order, and exits. Many links go over in parts,
// one message per connection, each answered as it is taken.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int kHandOffTimeoutMs = 10000;
    static constexpr int kConnectAttemptMs = 500;
    static constexpr int kConnectionTimeoutMs = 5000;
    static constexpr qint64 kMaxMessageBytes = 1 << 20;
    static constexpr int kMaxLinks = 64;
    static constexpr const char* kSocketName = "instance.sock";
    static constexpr const char* kLockName = "instance.lock";

    enum class Role {
        primary, // this is the running instance; links from later starts arrive as linksReceived
        handedOff, // another instance took the arguments; this start should end
        noAnswer, // another instance holds the lock but did not take the arguments in time
        standalone, // no private folder could be used: runs alone, without hand-off
    };

    // `folder` holds the lock and the socket; created private (0700) when missing.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The folder for this user: "quorvel" in $XDG_RUNTIME_DIR, else "quorvel-<uid>" in the
    // temporary folder (claim refuses it unless it is private to the user).
    static QString defaultFolder();

    // Becomes the running instance, or hands `links` to the one that runs. Blocks for at most
    // kHandOffTimeoutMs; called once at start, before the interface exists.
    Role claim(const QStringList& links, int timeoutMs = kHandOffTimeoutMs);
    Role role() const { return _role; }
    QString socketPath() const;

    // The hand-off message: {"links":[...]} and a newline.
    static QByteArray encode(const QStringList& links);
    // The links in the order given, cut into parts that each fit one message (at least one part,
    // empty when there are no links); a link too long for any message is left out.
    static std::vector<QStringList> split(const QStringList& links);
    // The links of one message; none when it is not a well-formed hand-off message.
    static std::optional<QStringList> decode(const QByteArray& line);

Q_SIGNALS:
    // A later start handed over its links (possibly none: it only asked to be shown).
    void linksReceived(const QStringList& links);

private:
    bool ensureFolder() const;
    bool listen();
    enum class HandOff { notReached, taken, noAnswer };
    // One attempt: connect within `connectMs`; once the links are written, wait for the answer
    // until `deadline` and never write them again, so none arrives twice.
    HandOff handOff(const QStringList& links, int connectMs, const QDeadlineTimer& deadline);
    void accept();
    void read(QLocalSocket* socket);

    QString _folder;
    Role _role = Role::standalone;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer* _server = nullptr;
};
