// Starts the local relay in-process and talks to it with Qt's own HTTP and
// WebSocket clients, so the relay is checked independently of ours.
#pragma once

#include "relay_server.h"
#include "support/event_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <functional>
#include <memory>

namespace relaytest {

using relay::Json;

// How long a socket's wait for a frame the relay owes it lasts. Generous: a sanitized build on a busy
// machine can fall seconds behind while megabytes of messages go through the relay in this process. A
// wait that is meant to see nothing passes its own short limit.
constexpr int kFrameWaitMs = 15'000;

struct Reply {
    int status = 0; // 0 = no answer (connection dropped or timed out)
    // Holds a discarded value when the answer was empty or not JSON, so check status, or use raw,
    // before reading fields from it.
    Json body;
    QByteArray raw;
};

using testing_support::spinFor;
using testing_support::spinUntil;

// An Ed25519 key pair and an X25519-sized identity key, enough to register.
struct TestIdentity {
    unsigned char signPub[crypto_sign_PUBLICKEYBYTES];
    unsigned char signSecret[crypto_sign_SECRETKEYBYTES];
    // 32 random bytes rather than a computed public key, so it serves for registration but has no
    // private half to do key agreement with.
    QByteArray identityKey;

    TestIdentity()
    {
        crypto_sign_keypair(signPub, signSecret);
        identityKey = QByteArray(32, '\0');
        randombytes_buf(identityKey.data(), 32);
    }
    // Produces a detached Ed25519 signature of 64 bytes, without the message attached.
    QByteArray sign(const QByteArray& message) const
    {
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
            reinterpret_cast<const unsigned char*>(message.constData()),
            static_cast<unsigned long long>(message.size()), signSecret);
        return sig;
    }
    std::string signingKeyB64() const
    {
        return QByteArray(reinterpret_cast<const char*>(signPub), sizeof signPub).toBase64().toStdString();
    }
    std::string identityKeyB64() const { return identityKey.toBase64().toStdString(); }

    // Makes fresh prekeys on every call, so two bundles from one identity share the identity and
    // signing keys but differ in the rest. One-time key ids run from 1 to oneTimeCount; a count of
    // 0 gives an empty list.
    Json bundle(int oneTimeCount = 3) const
    {
        QByteArray spk(32, '\0');
        randombytes_buf(spk.data(), 32);
        Json otks = Json::array();
        for (int i = 1; i <= oneTimeCount; ++i) {
            QByteArray k(32, '\0');
            randombytes_buf(k.data(), 32);
            otks.push_back({{"key_id", i}, {"public_key", k.toBase64().toStdString()}});
        }
        // The prekey signature covers the raw 32 bytes of the key, not the base64 text that is
        // sent beside it.
        return {{"identity_key", identityKeyB64()}, {"signing_key", signingKeyB64()},
            {"registration_id", 1234},
            {"signed_prekey",
                {{"key_id", 1}, {"public_key", spk.toBase64().toStdString()},
                    {"signature", sign(spk).toBase64().toStdString()}}},
            {"one_time_prekeys", otks}};
    }
};

// A device key pair and its signed record, as a client registers it.
struct TestDevice {
    unsigned char pub[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    std::string id;
    std::string pubB64;

    TestDevice()
    {
        crypto_sign_keypair(pub, secret);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, pub, sizeof pub);
        // The id is derived from the public key: the first 9 bytes of its SHA-256 digest, which
        // base64url turns into exactly 12 characters. The same key therefore always gives the same
        // id.
        id = QByteArray(reinterpret_cast<const char*>(digest), 9)
                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                 .toStdString();
        pubB64 = QByteArray(reinterpret_cast<const char*>(pub), sizeof pub).toBase64().toStdString();
    }
    Json record(const TestIdentity& owner, const std::string& label, bool primary) const
    {
        // The owner's account key signs this text, not the device's own key. The order of the
        // parts and the bars between them are part of what is signed, and the label has to be the
        // same one sent in the record.
        const QByteArray text
            = QByteArray::fromStdString("quorvel.device.v1|" + id + "|" + pubB64 + "|" + label);
        return {{"device_id", id}, {"device_pub", pubB64},
            {"signature", owner.sign(text).toBase64().toStdString()}, {"label", label},
            {"is_primary", primary}};
    }
};

// A Phoenix client over QWebSocket that records every frame it receives.
class WsClient {
public:
    explicit WsClient(const QString& url)
    {
        // The handlers capture this, so a client must stay at one address for its whole life. That
        // is why connectClient() hands it out through a unique_ptr.
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            // Parsing is told not to throw; bad input comes back as a discarded value instead.
            Json frame = Json::parse(text.toStdString(), nullptr, false);
            if (frame.is_discarded())
                frame = Json(text.toStdString()); // kept raw: a malformed frame
            frames.push_back(frame);
        });
        QObject::connect(&socket_, &QWebSocket::disconnected, [this] { closed = true; });
        // Opening is asynchronous, so the constructor returns before the handshake is done. Call
        // waitConnected() before sending anything.
        socket_.open(QUrl(url));
    }
    bool waitConnected()
    {
        // A disconnect also ends the wait, so a refused handshake need not run to the time limit.
        // The second check of closed then tells refusal from success.
        return spinUntil([this] { return socket_.state() == QAbstractSocket::ConnectedState || closed; })
            && !closed;
    }
    void send(const Json& frame) { socket_.sendTextMessage(QString::fromStdString(frame.dump())); }
    void sendText(const QString& text) { socket_.sendTextMessage(text); }

    // Waits for the first unread frame matching pred and consumes everything up to it.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& pred, int timeoutMs = kFrameWaitMs)
    {
        std::optional<Json> found;
        spinUntil(
            [&] {
                // The position is kept between calls, so a frame passed over here is not seen by a
                // later wait, whether it matched or not. Tests have to wait for frames in the
                // order they arrive.
                while (next_ < frames.size()) {
                    const Json& f = frames[next_++];
                    if (pred(f)) {
                        found = f;
                        return true;
                    }
                }
                // Reached once the recorded frames are used up. A closed socket will bring no
                // more, so the wait stops and found stays empty.
                return closed;
            },
            timeoutMs);
        return found;
    }
    std::optional<Json> waitEvent(const std::string& event, int timeoutMs = kFrameWaitMs)
    {
        // A channel frame has five parts: join ref, ref, topic, event and payload. The shape is
        // checked before indexing because frames may also hold raw strings or arrays of another
        // length.
        return waitFor(
            [&](const Json& f) { return f.is_array() && f.size() == 5 && f[3] == event; }, timeoutMs);
    }
    std::optional<Json> waitReply(const std::string& ref, int timeoutMs = kFrameWaitMs)
    {
        return waitFor(
            [&](const Json& f) {
                return f.is_array() && f.size() == 5 && f[3] == "phx_reply" && f[1] == ref;
            },
            timeoutMs);
    }
    // Joins the account's queue topic; returns the reply payload.
    std::optional<Json> join(
        const std::string& accountId, const std::optional<std::string>& deviceId, int timeoutMs = kFrameWaitMs)
    {
        // The build number matters to tests that raise the relay's minimum: with minBuild at 154,
        // this 153 is refused.
        Json payload = {{"build", 153}, {"platform", "ios"}};
        if (deviceId)
            payload["device_id"] = *deviceId;
        // Each join reuses ref "1". A second join on the same socket still finds its own reply,
        // because the wait for the first one moved past the earlier reply.
        send(Json::array({"1", "1", "queue:" + accountId, "phx_join", payload}));
        auto reply = waitReply("1", timeoutMs);
        if (!reply)
            return std::nullopt;
        return (*reply)[4];
    }
    // Sends without waiting and returns the ref, which the caller can pass to waitReply() when the
    // answer matters.
    std::string push(const std::string& accountId, const std::string& event, const Json& payload)
    {
        const std::string ref = std::to_string(++ref_);
        send(Json::array({"1", ref, "queue:" + accountId, event, payload}));
        return ref;
    }
    // Reads the whole record and leaves the waiting position alone, so it can be called
    // repeatedly. Redelivered messages appear again, which makes the count grow over the life of
    // the socket.
    std::vector<Json> messages() const
    {
        std::vector<Json> out;
        for (const Json& f : frames) {
            if (f.is_array() && f.size() == 5 && f[3] == "message:new")
                out.push_back(f[4]);
        }
        return out;
    }
    void close() { socket_.close(); }
    QWebSocket& socket() { return socket_; }

    // Declared before socket_ and so destroyed after it. A signal raised while the socket is being
    // torn down still finds these members alive.
    std::vector<Json> frames;
    bool closed = false;

private:
    QWebSocket socket_;
    size_t next_ = 0;
    // Starts high so that pushes use "101" onwards and stay clear of the join ref "1" and the
    // small refs tests pick for heartbeats.
    int ref_ = 100;
};

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override { startRelay(); }

    void startRelay()
    {
        relay::RelayConfig config = configure();
        server = std::make_unique<relay::RelayServer>(std::move(config));
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
        base = server->baseUrl();
    }
    // Override to start the relay with other settings. It is called from SetUp() rather than a
    // constructor, so the derived version is the one that runs.
    virtual relay::RelayConfig configure()
    {
        relay::RelayConfig config;
        config.admin = true;
        config.recordBytes = 16 * 1024 * 1024;
        return config;
    }

    Reply http(const QByteArray& method, const QString& path, const std::optional<Json>& body = std::nullopt,
        const std::string& token = {}, const QByteArray& rawBody = {})
    {
        QNetworkRequest request(QUrl(base + path));
        // Shorter than the 8 second wait below, so a stalled request finishes with an error of its
        // own before the loop gives up on it.
        request.setTransferTimeout(5000);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        if (!token.empty())
            request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
        // rawBody allows sending bytes that are not valid JSON; it is used only when body is
        // absent.
        QByteArray payload = rawBody;
        if (body) {
            payload = QByteArray::fromStdString(body->dump());
        }
        if (!payload.isEmpty() || method == "POST" || method == "PUT")
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = nam.sendCustomRequest(request, method, payload);
        spinUntil([reply] { return reply->isFinished(); }, 8000);
        Reply out;
        // Without a response the attribute is unset and converts to 0, which is the "no answer"
        // value of Reply.
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.raw = reply->readAll();
        out.body = Json::parse(out.raw.constData(), out.raw.constData() + out.raw.size(), nullptr, false);
        reply->deleteLater();
        return out;
    }

    struct Registered {
        std::string accountId;
        std::string token;
    };
    Registered registerAccount(const TestIdentity& identity, int oneTimeCount = 3)
    {
        const Reply r = http("POST", "/api/register", identity.bundle(oneTimeCount));
        EXPECT_EQ(r.status, 201) << r.raw.toStdString();
        // Returns empty strings on failure, after recording it, instead of reading fields that an
        // error answer may not have.
        if (r.status != 201)
            return {};
        return {r.body["account_id"].get<std::string>(), r.body["token"].get<std::string>()};
    }

    QString socketUrl(const std::string& token) const
    {
        QString url = base;
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        // The token is percent-encoded so that characters with a meaning in a query, such as + or
        // &, arrive unchanged. The upgrade test edits the path and the vsn text by plain
        // replacement, so if either is changed here, that test must change too, or its replacement
        // does nothing.
        return url + QStringLiteral("/socket/websocket?token=")
            + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(token)))
            + QStringLiteral("&vsn=2.0.0");
    }
    std::unique_ptr<WsClient> connectClient(const std::string& token)
    {
        auto client = std::make_unique<WsClient>(socketUrl(token));
        // A failed connection is recorded but the client is still returned, so the caller never
        // gets a null pointer.
        EXPECT_TRUE(client->waitConnected());
        return client;
    }
    void admin(const QString& what, const Json& body)
    {
        const Reply r = http("POST", "/admin/" + what, body);
        // ASSERT_EQ needs a function that returns void. A failure here leaves only this helper;
        // the calling test is marked failed but keeps running.
        ASSERT_EQ(r.status, 200) << r.raw.toStdString();
    }

    QNetworkAccessManager nam;
    std::unique_ptr<relay::RelayServer> server;
    QString base;
};

} // namespace relaytest
