#include "net/relay_api.h"
#include "net/relay_api_internal.h"

#include "core/codec.h"
#include "net/blob_stream.h"
#include "net/http_client.h"
#include "net/pow_solver.h"

#include <QBuffer>
#include <QFile>

#include <QRegularExpression>

std::optional<int> relay_api_internal::g_timeoutOverrideMs;

namespace {

constexpr int kRegisterTimeoutMs = 12000;
constexpr int kLoginTimeoutMs = 12000;
constexpr int kKeysTimeoutMs = 10000;
constexpr int kDevicesTimeoutMs = 8000;
constexpr int kBlobTimeoutMs = 30000;
constexpr int kTurnTimeoutMs = 8000;
constexpr int kFrontendsTimeoutMs = 6000;
constexpr int kHealthTimeoutMs = 6000;
constexpr qsizetype kMaxIdLength = 128;

using relay_api_internal::g_timeoutOverrideMs;

const QByteArray kContentType = QByteArrayLiteral("content-type");
const QByteArray kJsonType = QByteArrayLiteral("application/json");
const QByteArray kAuthorization = QByteArrayLiteral("authorization");

QByteArray bearer(const QString& token)
{
    return QByteArrayLiteral("Bearer ") + token.toUtf8();
}

RelayHeaders jsonOnly()
{
    return {{kContentType, kJsonType}};
}
RelayHeaders authThenJson(const QString& token)
{
    return {{kAuthorization, bearer(token)}, {kContentType, kJsonType}};
}
RelayHeaders jsonThenAuth(const QString& token)
{
    return {{kContentType, kJsonType}, {kAuthorization, bearer(token)}};
}
RelayHeaders authOnly(const QString& token)
{
    return {{kAuthorization, bearer(token)}};
}

QString bodyText(const RelayHttpReply& reply)
{
    return QString::fromUtf8(reply.body);
}

[[noreturn]] void fail(const char* operation, const RelayHttpReply& reply)
{
    throw RelayException(QStringLiteral("%1 failed (%2): %3")
                             .arg(QLatin1String(operation))
                             .arg(reply.status)
                             .arg(bodyText(reply)));
}

bool isNoBackup(const RelayHttpReply& reply)
{
    const std::optional<Json> body = json::tryParse(reply.body);
    if (!body || !body->is_object())
        return false;
    const auto error = body->find("error");
    return error != body->end() && error->is_string() && error->get_ref<const std::string&>() == "no backup";
}

Json objectOf(const RelayHttpReply& reply)
{
    Json body = json::parse(reply.body);
    if (!body.is_object())
        throw json::JsonError("response is not a JSON object");
    return body;
}

// The short reason a refusal carries ({"error": "..."}), or nothing.
std::string refusalReason(const RelayHttpReply& reply)
{
    try {
        const Json body = json::parse(reply.body);
        const auto it = body.is_object() ? body.find("error") : body.end();
        return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>()
                                                                       : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

QString textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw json::JsonError(std::string("response has no text \"") + key + "\"");
    return QString::fromStdString(it->get<std::string>());
}

QString requireId(const QString& id, bool (*valid)(const QString&), const char* what)
{
    if (!valid(id))
        throw RelayArgumentError(std::string("invalid ") + what);
    return id;
}

} // namespace

bool RelayApi::isAccountId(const QString& id)
{
    // Anchored at the very end: "$" alone would also let a final line break through.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
                       "|[0-9A-Fa-f]+")));
    return !id.isEmpty() && id.size() <= kMaxIdLength && pattern.match(id).hasMatch();
}

bool RelayApi::isUrlSafeId(const QString& id)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    return !id.isEmpty() && id.size() <= kMaxIdLength && pattern.match(id).hasMatch();
}

QCoro::Task<RelayCredentials> RelayApi::registerAccount(Json bundle, std::stop_token stop) const
{
    Json body = std::move(bundle);
    // Plain locals only: GCC 12 mishandles a co_await inside an if-initialiser.
    std::optional<Json> pow = co_await PowSolver::fetchAndSolve(baseUrl, stop);
    if (pow)
        body["pow"] = *pow;
    const QString path = QStringLiteral("register");
    RelayHttpReply reply = co_await send("POST", path, jsonOnly(), json::dump(body), kRegisterTimeoutMs);
    if (reply.status == 428) {
        std::optional<Json> again = co_await PowSolver::fetchAndSolve(baseUrl, stop);
        if (again) {
            body["pow"] = *again;
            reply = co_await send("POST", path, jsonOnly(), json::dump(body), kRegisterTimeoutMs);
        }
    }
    if (reply.status == 201) {
        const Json answer = objectOf(reply);
        co_return RelayCredentials{textOf(answer, "account_id"), textOf(answer, "token")};
    }
    if (reply.status == 422 && bodyText(reply).contains(QStringLiteral("has already been taken")))
        throw RelayAlreadyRegistered();
    fail("register", reply);
}

QCoro::Task<RelayLoginChallenge> RelayApi::loginChallenge(QString identityKey) const
{
    const Json body{{"identity_key", identityKey}};
    const RelayHttpReply reply = co_await send(
        "POST", QStringLiteral("login/challenge"), jsonOnly(), json::dump(body), kLoginTimeoutMs);
    if (reply.status == 200) {
        const Json answer = objectOf(reply);
        co_return RelayLoginChallenge{
            textOf(answer, "account_id"), textOf(answer, "challenge"), textOf(answer, "nonce")};
    }
    if (reply.status == 404 || reply.status == 409)
        throw RelayNotRegistered(reply.status);
    fail("loginChallenge", reply);
}

QCoro::Task<RelayCredentials> RelayApi::loginVerify(QString challenge, QString signature) const
{
    const Json body{{"challenge", challenge}, {"signature", signature}};
    const RelayHttpReply reply = co_await send(
        "POST", QStringLiteral("login/verify"), jsonOnly(), json::dump(body), kLoginTimeoutMs);
    if (reply.status != 200)
        fail("loginVerify", reply);
    const Json answer = objectOf(reply);
    co_return RelayCredentials{textOf(answer, "account_id"), textOf(answer, "token")};
}

QCoro::Task<QString> RelayApi::me(QString token) const
{
    const RelayHttpReply reply
        = co_await send("GET", QStringLiteral("me"), authOnly(token), {}, kKeysTimeoutMs);
    if (reply.status != 200)
        fail("me", reply);
    co_return textOf(objectOf(reply), "account_id");
}

QCoro::Task<Json> RelayApi::fetchBundle(QString accountId) const
{
    const QString path = QStringLiteral("keys/") + requireId(accountId, isAccountId, "account id");
    const RelayHttpReply reply = co_await send("GET", path, {}, {}, kKeysTimeoutMs);
    if (reply.status != 200)
        fail("fetchBundle", reply);
    co_return objectOf(reply);
}

QCoro::Task<bool> RelayApi::putPqPrekey(QString token, Json payload) const
{
    try {
        const RelayHttpReply reply = co_await send(
            "POST", QStringLiteral("keys/pq"), jsonThenAuth(token), json::dump(payload), kKeysTimeoutMs);
        co_return reply.status == 200;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> RelayApi::deletePqPrekey(QString token) const
{
    try {
        const RelayHttpReply reply
            = co_await send("DELETE", QStringLiteral("keys/pq"), authOnly(token), {}, kKeysTimeoutMs);
        co_return reply.status == 200;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<Json> RelayApi::listDevices(QString token) const
{
    const RelayHttpReply reply
        = co_await send("GET", QStringLiteral("devices"), authOnly(token), {}, kDevicesTimeoutMs);
    if (reply.status != 200)
        throw RelayFailure("devices " + std::to_string(reply.status));
    co_return objectOf(reply);
}

QCoro::Task<Json> RelayApi::registerDevice(QString token, QString deviceId, QString devicePub, bool primary,
    QString label, QString signature, std::optional<QString> signedPrekey) const
{
    Json body{{"device_id", deviceId}, {"device_pub", devicePub}, {"signature", signature}, {"label", label},
        {"is_primary", primary}};
    if (signedPrekey)
        body["spk"] = *signedPrekey;
    const RelayHttpReply reply = co_await send(
        "POST", QStringLiteral("devices"), authThenJson(token), json::dump(body), kDevicesTimeoutMs);
    if (reply.status == 409)
        throw RelayFailure("device_cap");
    if (reply.status == 403 && refusalReason(reply) == "device_revoked")
        throw RelayDeviceRevoked();
    if (reply.status != 200)
        throw RelayFailure("device " + std::to_string(reply.status));
    co_return objectOf(reply);
}

QCoro::Task<void> RelayApi::revokeDevice(QString token, QString deviceId) const
{
    const QString path = QStringLiteral("devices/") + requireId(deviceId, isUrlSafeId, "device id");
    co_await send("DELETE", path, authOnly(token), {}, kDevicesTimeoutMs); // the status is not examined
}

QCoro::Task<void> RelayApi::putProvision(QString token, QString rid, QString blob) const
{
    const Json body{{"rid", rid}, {"blob", blob}};
    const RelayHttpReply reply = co_await send(
        "POST", QStringLiteral("provision"), authThenJson(token), json::dump(body), kDevicesTimeoutMs);
    if (reply.status != 200)
        throw RelayFailure("provision " + std::to_string(reply.status));
}

QCoro::Task<std::optional<QString>> RelayApi::takeProvision(QString rid) const
{
    const QString path = QStringLiteral("provision/") + requireId(rid, isUrlSafeId, "provisioning id");
    const RelayHttpReply reply = co_await send("GET", path, {}, {}, kDevicesTimeoutMs);
    if (reply.status == 404)
        co_return std::nullopt;
    if (reply.status != 200)
        throw RelayFailure("provision " + std::to_string(reply.status));
    const Json answer = objectOf(reply);
    const auto blob = answer.find("blob");
    if (blob == answer.end() || blob->is_null())
        co_return std::nullopt;
    co_return textOf(answer, "blob");
}

QCoro::Task<QString> RelayApi::uploadBlob(QString token, QString contentType, QByteArray bytes) const
{
    // Written by hand: a blob runs to tens of megabytes, and a JSON tree would copy it several times.
    const QByteArray typeText = json::dump(Json(contentType.toStdString()));
    QByteArray body;
    body.reserve(typeText.size() + 4 * ((bytes.size() + 2) / 3) + 40);
    body += "{\"content_type\":";
    body += typeText;
    body += ",\"ciphertext\":\"";
    body += bytes.toBase64();
    body += "\"}";
    bytes = QByteArray(); // the sealed blob is no longer needed here
    const RelayHttpReply reply = co_await send(
        "POST", QStringLiteral("blobs"), authThenJson(token), std::move(body), kBlobTimeoutMs);
    if (reply.status != 201)
        fail("uploadBlob", reply);
    co_return textOf(objectOf(reply), "id");
}

QCoro::Task<RelayBlob> RelayApi::downloadBlob(QString token, QString id, qint64 maxBytes) const
{
    const QString path = QStringLiteral("blobs/") + requireId(id, isUrlSafeId, "blob id");
    const RelayHttpReply reply = co_await send(
        "GET", path, authOnly(token), {}, kBlobTimeoutMs, BlobAnswerReader::maxAnswerBytes(maxBytes));
    if (reply.status != 200)
        fail("downloadBlob", reply);
    const Json answer = objectOf(reply);
    const auto ciphertext = answer.find("ciphertext");
    if (ciphertext == answer.end() || !ciphertext->is_string())
        throw json::JsonError("response has no text \"ciphertext\"");
    // Decoded straight from the parsed text: no wide-character copy of a large blob.
    const std::string& text = ciphertext->get_ref<const std::string&>();
    QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
            QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw json::JsonError("blob ciphertext is not base64");
    if (decoded.decoded.size() > maxBytes)
        throw RelayAnswerTooLarge();
    co_return RelayBlob{std::move(decoded.decoded), textOf(answer, "content_type")};
}

QCoro::Task<QString> RelayApi::uploadBlobFile(QString token, QString contentType, QString path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the blob file");
    BlobUploadBody body(contentType, &file);
    RelayHttpRequest request;
    request.method = "POST";
    request.url = baseUrl + QStringLiteral("/api/blobs");
    request.headers = authThenJson(token);
    request.bodyDevice = &body;
    request.bodyLength = body.size();
    request.timeoutMs = g_timeoutOverrideMs ? *g_timeoutOverrideMs : kBlobTimeoutMs;
    const RelayHttpReply reply = co_await RelayTransport::instance().send(&request);
    if (reply.status != 201)
        fail("uploadBlob", reply);
    co_return textOf(objectOf(reply), "id");
}

QCoro::Task<QString> RelayApi::downloadBlobTo(
    QString token, QString id, QIODevice* out, qint64 maxBytes) const
{
    const QString path = QStringLiteral("blobs/") + requireId(id, isUrlSafeId, "blob id");
    auto reader = std::make_shared<BlobAnswerReader>(out, maxBytes);
    RelayHttpRequest request;
    request.method = "GET";
    request.url = baseUrl + QStringLiteral("/api/") + path;
    request.headers = authOnly(token);
    request.responseSink = [reader](QByteArrayView bytes) { reader->feed(bytes); };
    request.maxResponseBytes = BlobAnswerReader::maxAnswerBytes(maxBytes);
    request.timeoutMs = g_timeoutOverrideMs ? *g_timeoutOverrideMs : kBlobTimeoutMs;
    const RelayHttpReply reply = co_await RelayTransport::instance().send(&request);
    if (reply.status != 200)
        fail("downloadBlob", reply);
    reader->finish();
    co_return reader->contentType();
}

QCoro::Task<void> RelayApi::uploadBackup(QString token, QByteArray bytes) const
{
    const Json body{{"ciphertext", codec::base64(bytes)}};
    const RelayHttpReply reply = co_await send(
        "PUT", QStringLiteral("backup"), authThenJson(token), json::dump(body), kBlobTimeoutMs);
    if (reply.status != 200)
        fail("uploadBackup", reply);
}

QCoro::Task<std::optional<QByteArray>> RelayApi::downloadBackup(QString token, qint64 maxBytes) const
{
    // Decoded as it arrives into one buffer: neither the answer nor a parsed copy of it is kept.
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    auto reader = std::make_shared<BlobAnswerReader>(&out, maxBytes);
    RelayHttpRequest request;
    request.method = "GET";
    request.url = baseUrl + QStringLiteral("/api/backup");
    request.headers = authOnly(token);
    request.responseSink = [reader](QByteArrayView piece) { reader->feed(piece); };
    request.maxResponseBytes = BlobAnswerReader::maxAnswerBytes(maxBytes);
    request.timeoutMs = g_timeoutOverrideMs ? *g_timeoutOverrideMs : kBlobTimeoutMs;
    RelayHttpReply reply;
    try {
        reply = co_await RelayTransport::instance().send(&request);
    } catch (const NetBodyTooLargeError&) {
        throw RelayAnswerTooLarge();
    } catch (const BlobTooLargeError&) {
        throw RelayAnswerTooLarge();
    }
    // "No backup" is the relay's own 404, {"error": "no backup"}; any other 404 (a relay or a server
    // in front of it without this route) is a failure, not an empty backup.
    if (reply.status == 404 && isNoBackup(reply))
        co_return std::nullopt;
    if (reply.status != 200)
        fail("downloadBackup", reply);
    reader->finish();
    out.close();
    co_return bytes;
}

QCoro::Task<std::optional<Json>> RelayApi::turnCredentials(QString token) const
{
    const RelayHttpReply reply
        = co_await send("GET", QStringLiteral("turn"), authOnly(token), {}, kTurnTimeoutMs);
    if (reply.status != 200)
        co_return std::nullopt;
    co_return objectOf(reply);
}

QCoro::Task<std::optional<std::map<QString, QStringList>>> RelayApi::frontends() const
{
    try {
        const RelayHttpReply reply
            = co_await send("GET", QStringLiteral("frontends"), {}, {}, kFrontendsTimeoutMs);
        if (reply.status != 200)
            co_return std::nullopt;
        const Json answer = objectOf(reply);
        const auto list = answer.find("frontends");
        if (list == answer.end() || !list->is_array())
            co_return std::nullopt;
        std::map<QString, QStringList> hosts;
        for (const Json& entry : *list) {
            if (!entry.is_object())
                continue;
            const auto host = entry.find("host");
            const auto ips = entry.find("ips");
            if (host == entry.end() || !host->is_string() || host->get<std::string>().empty()
                || ips == entry.end() || !ips->is_array())
                continue;
            QStringList kept;
            for (const Json& ip : *ips) {
                if (ip.is_string() && !ip.get<std::string>().empty())
                    kept.push_back(QString::fromStdString(ip.get<std::string>()));
            }
            if (!kept.isEmpty())
                hosts[QString::fromStdString(host->get<std::string>())] = kept;
        }
        if (hosts.empty())
            co_return std::nullopt;
        co_return hosts;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> RelayApi::health() const
{
    try {
        const RelayHttpReply reply = co_await send("GET", QStringLiteral("health"), {}, {}, kHealthTimeoutMs);
        co_return reply.status == 200;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<RelayHttpReply> RelayApi::send(QByteArray method, QString path, RelayHeaders headers,
    QByteArray body, int timeoutMs, qint64 maxResponseBytes) const
{
    RelayHttpRequest request;
    request.method = std::move(method);
    request.url = baseUrl + QStringLiteral("/api/") + path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeoutMs = g_timeoutOverrideMs ? *g_timeoutOverrideMs : timeoutMs;
    request.maxResponseBytes = maxResponseBytes;
    try {
        co_return co_await RelayTransport::instance().send(&request);
    } catch (const NetBodyTooLargeError&) {
        throw RelayAnswerTooLarge();
    }
}
