// Client of the relay's REST interface: one operation per endpoint under "<baseUrl>/api/", with the
// paths, headers, bodies, time-outs and status handling the relay expects.
#pragma once

#include "core/json.h"
#include "net/relay_transport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

// A relay answer that is a failure: "<operation> failed (<status>): <body>".
class RelayException : public std::runtime_error {
public:
    explicit RelayException(const QString& message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    const QString& message() const { return m_message; }

private:
    QString m_message;
};

// The identity is already registered (the relay answered 422 "has already been taken").
class RelayAlreadyRegistered : public RelayException {
public:
    RelayAlreadyRegistered()
        : RelayException(QStringLiteral("identity already registered"))
    {
    }
};

// The relay does not know the identity (login challenge answered 404 or 409).
class RelayNotRegistered : public RelayException {
public:
    explicit RelayNotRegistered(int status)
        : RelayException(QStringLiteral("login unavailable (%1)").arg(status))
    {
    }
};

// A relay refusal reported by a short code: "device_cap", "devices 500", "device 403", "provision 500".
struct RelayFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The relay refused this device's record because the account removed the device: it is refused for
// good (the token used is ended with it).
struct RelayDeviceRevoked : RelayFailure {
    RelayDeviceRevoked()
        : RelayFailure("device_revoked")
    {
    }
};

// The relay's answer passed what its route can carry; refused as soon as it did, nothing kept.
struct RelayAnswerTooLarge : std::runtime_error {
    RelayAnswerTooLarge()
        : std::runtime_error("the relay's answer was too large")
    {
    }
};

// A request argument that would change which route the request reaches (an id outside its alphabet).
struct RelayArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct RelayCredentials {
    QString accountId;
    QString token;
};

struct RelayLoginChallenge {
    QString accountId;
    QString challenge;
    QString nonce;
};

struct RelayBlob {
    QByteArray bytes;
    QString contentType;
};

class RelayApi {
public:
    // The largest answer of a route that answers plain JSON (keys, devices, provisioning, turn,
    // frontends): far above any genuine one, far below what would strain memory.
    static constexpr qint64 kMaxAnswerBytes = 4LL * 1024 * 1024;

    explicit RelayApi(QString baseUrl)
        : baseUrl(std::move(baseUrl))
    {
    }

    QString baseUrl;

    // "register" is a reserved word: the registration is registerAccount.
    QCoro::Task<RelayCredentials> registerAccount(Json bundle, std::stop_token stop = {}) const;
    QCoro::Task<RelayLoginChallenge> loginChallenge(QString identityKey) const;
    QCoro::Task<RelayCredentials> loginVerify(QString challenge, QString signature) const;
    QCoro::Task<QString> me(QString token) const;
    QCoro::Task<Json> fetchBundle(QString accountId) const;
    QCoro::Task<bool> putPqPrekey(QString token, Json payload) const;
    QCoro::Task<bool> deletePqPrekey(QString token) const;
    QCoro::Task<Json> listDevices(QString token) const;
    QCoro::Task<Json> registerDevice(QString token, QString deviceId, QString devicePub, bool primary,
        QString label, QString signature, std::optional<QString> signedPrekey) const;
    QCoro::Task<void> revokeDevice(QString token, QString deviceId) const;
    QCoro::Task<void> putProvision(QString token, QString rid, QString blob) const;
    QCoro::Task<std::optional<QString>> takeProvision(QString rid) const;
    QCoro::Task<QString> uploadBlob(QString token, QString contentType, QByteArray bytes) const;
    // A blob of more than `maxBytes` is refused as soon as the answer passes what can carry it
    // (RelayAnswerTooLarge).
    QCoro::Task<RelayBlob> downloadBlob(QString token, QString id, qint64 maxBytes) const;
    // The same two for blobs kept in files: the body is produced from the sealed file at `path` as
    // it is sent, and the downloaded blob is decoded into `out` as it arrives. A blob of more than
    // `maxBytes` is refused as soon as the download passes that (BlobTooLargeError) and the
    // connection dropped; `out` then holds a partial blob for the caller to discard. Answers the
    // blob's content type.
    QCoro::Task<QString> uploadBlobFile(QString token, QString contentType, QString path) const;
    QCoro::Task<QString> downloadBlobTo(QString token, QString id, QIODevice* out, qint64 maxBytes) const;
    QCoro::Task<void> uploadBackup(QString token, QByteArray bytes) const;
    // None when the relay says it holds no backup (404 with {"error": "no backup"}); any other
    // answer but 200 throws, a 404 without that body included. The ciphertext is decoded as the
    // answer arrives; a backup of more than `maxBytes` throws RelayAnswerTooLarge as soon as the
    // answer passes that.
    QCoro::Task<std::optional<QByteArray>> downloadBackup(QString token, qint64 maxBytes) const;
    QCoro::Task<std::optional<Json>> turnCredentials(QString token) const;
    QCoro::Task<std::optional<std::map<QString, QStringList>>> frontends() const;
    QCoro::Task<bool> health() const;

    // Alphabets of the ids that go into a URL path.
    static bool isAccountId(const QString& id); // a UUID (8-4-4-4-12 hexadecimal digits) or hexadecimal
    static bool isUrlSafeId(const QString& id); // base64url letters (device, blob and provisioning ids)

    // Sends one request to baseUrl + "/api/" + path through the relay transport. Transport failures
    // and time-outs are thrown as the transport reports them, never as a relay answer.
    // An answer body past `maxResponseBytes` is refused as RelayAnswerTooLarge.
    QCoro::Task<RelayHttpReply> send(QByteArray method, QString path, RelayHeaders headers, QByteArray body,
        int timeoutMs, qint64 maxResponseBytes = kMaxAnswerBytes) const;
};
