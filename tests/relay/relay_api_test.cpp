// The REST client end to end against the local relay.
#include "relay_fixture.h"
#include "relay_socket_factory.h"

#include "net/blob_stream.h"
#include "net/pow_solver.h"
#include "net/relay_api.h"
#include "net/relay_api_test_seam.h"
#include "support/qcoro_wait.h"

#include <QBuffer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace relaytest;

namespace {

// A limit no blob or backup of these tests comes near.
constexpr qint64 kAnyBlob = 64LL * 1024 * 1024;

// Runs a task and returns the text of what it threw, or "" when it did not throw.
template <typename Task> std::string thrown(Task&& task)
{
    try {
        awaitTask(std::forward<Task>(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

} // namespace

class RelayApiTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        RelayTransport::setInstance(&testRelayTransport());
        PowSolver::onLog = [this](const QString& event, const Json& data) {
            powLog.push_back({event, data});
        };
    }
    void TearDown() override
    {
        PowSolver::onLog = nullptr;
        RelayApiTestSeam::setTimeout(std::nullopt);
        RelayTransport::setInstance(nullptr);
    }
    RelayApi api() const { return RelayApi(base); }
    void failRoute(const std::string& method, const std::string& path, int status, int count = -1,
        const std::string& body = "{\"error\":\"injected\"}")
    {
        server->switches().failures.push_back({method, path, "status", status, body, count});
    }
    RelayCredentials registerWithApi(const TestIdentity& who)
    {
        return awaitTask(api().registerAccount(who.bundle()));
    }
    const Json& lastRequest() const { return server->receivedRequests().back(); }
    // The request's "content-type" and "authorization" headers, in the order they were sent.
    std::vector<std::string> ourHeaders() const
    {
        std::vector<std::string> names;
        for (const Json& header : lastRequest()["headers"]) {
            if (header[0] == "content-type" || header[0] == "authorization")
                names.push_back(header[0]);
        }
        return names;
    }

    std::vector<std::pair<QString, Json>> powLog;
};

TEST_F(RelayApiTest, RegistersWithAndWithoutProofOfWork)
{
    TestIdentity alice, bob;
    const RelayCredentials plain = registerWithApi(alice);
    EXPECT_FALSE(json::parse(QByteArray::fromStdString(lastRequest()["body"])).contains("pow"));
    EXPECT_TRUE(RelayApi::isAccountId(plain.accountId)) << plain.accountId.toStdString();
    EXPECT_EQ(plain.accountId.size(), 36); // the relay gives UUIDs
    EXPECT_EQ(awaitTask(api().me(plain.token)), plain.accountId);
    ASSERT_EQ(powLog.size(), 1u);
    EXPECT_EQ(powLog[0].first, QStringLiteral("skip"));
    EXPECT_EQ(powLog[0].second, (Json{{"why", "disabled"}}));

    server->config().powBits = 6;
    const RelayCredentials solved = registerWithApi(bob);
    EXPECT_FALSE(solved.token.isEmpty());
    ASSERT_EQ(powLog.size(), 2u);
    EXPECT_EQ(powLog[1].first, QStringLiteral("solved"));
    EXPECT_EQ(powLog[1].second["bits"], 6);
    EXPECT_GE(powLog[1].second["tries"].get<qint64>(), 1);
    const Json sent = json::parse(QByteArray::fromStdString(lastRequest()["body"]));
    ASSERT_TRUE(sent.contains("pow"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent["pow"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "sig", "nonce"}));
    EXPECT_EQ(ourHeaders(), (std::vector<std::string>{"content-type"}));

    try {
        registerWithApi(bob);
        FAIL() << "registered twice";
    } catch (const RelayAlreadyRegistered& e) {
        EXPECT_EQ(e.message(), QStringLiteral("identity already registered"));
    }
}

TEST_F(RelayApiTest, A428FetchesANewProofOnceAndOnlyOnce)
{
    server->config().powBits = 4;
    failRoute("POST", "/api/register", 428, 1);
    TestIdentity alice;
    EXPECT_FALSE(registerWithApi(alice).token.isEmpty());
    EXPECT_EQ(
        std::count_if(powLog.begin(), powLog.end(), [](const auto& e) { return e.first == "solved"; }), 2);

    failRoute("POST", "/api/register", 428, 2, "{\"error\":\"pow_required\"}");
    TestIdentity bob;
    EXPECT_EQ(
        thrown(api().registerAccount(bob.bundle())), "register failed (428): {\"error\":\"pow_required\"}");

    // No proof to be had: a 428 is final.
    server->config().powBits = 0;
    failRoute("POST", "/api/register", 428, 1);
    TestIdentity carol;
    EXPECT_EQ(
        thrown(api().registerAccount(carol.bundle())), "register failed (428): {\"error\":\"injected\"}");
}

TEST_F(RelayApiTest, ProofOfWorkFetchProblemsSkipItAndOversizedDemandsFail)
{
    failRoute("GET", "/api/pow", 503, 1);
    TestIdentity alice, bob, carol;
    EXPECT_FALSE(registerWithApi(alice).token.isEmpty());
    ASSERT_FALSE(powLog.empty());
    EXPECT_EQ(powLog.back().second, (Json{{"why", "http_503"}}));

    server->switches().failures = {{"GET", "/api/pow", "close", 0, "", -1}};
    EXPECT_FALSE(registerWithApi(bob).token.isEmpty());
    EXPECT_EQ(powLog.back().second, (Json{{"why", "fetch_fail"}}));
    server->switches().failures.clear();

    failRoute("GET", "/api/pow", 200, 1, "{\"bits\":\"8\",\"challenge\":\"c\",\"sig\":\"s\"}");
    EXPECT_NE(thrown(api().registerAccount(carol.bundle())), "");

    server->config().powBits = 40;
    EXPECT_EQ(thrown(api().registerAccount(carol.bundle())),
        "proof of work demands 40 bits; at most 32 can be solved");
}

TEST_F(RelayApiTest, LogsInWithASignedChallenge)
{
    TestIdentity alice, stranger;
    const RelayCredentials reg = registerWithApi(alice);

    const RelayLoginChallenge challenge
        = awaitTask(api().loginChallenge(QString::fromStdString(alice.identityKeyB64())));
    EXPECT_EQ(challenge.accountId, reg.accountId);
    const QByteArray nonce = QByteArray::fromBase64(challenge.nonce.toLatin1());
    ASSERT_EQ(nonce.size(), 32);
    const RelayCredentials login = awaitTask(
        api().loginVerify(challenge.challenge, QString::fromLatin1(alice.sign(nonce).toBase64())));
    EXPECT_EQ(login.accountId, reg.accountId);
    EXPECT_EQ(awaitTask(api().me(login.token)), reg.accountId);

    try {
        awaitTask(api().loginChallenge(QString::fromStdString(stranger.identityKeyB64())));
        FAIL() << "unknown identity accepted";
    } catch (const RelayNotRegistered& e) {
        EXPECT_EQ(e.message(), QStringLiteral("login unavailable (404)"));
    }
    const RelayLoginChallenge second
        = awaitTask(api().loginChallenge(QString::fromStdString(alice.identityKeyB64())));
    EXPECT_EQ(
        thrown(api().loginVerify(second.challenge, QString::fromLatin1(stranger.sign(nonce).toBase64()))),
        "loginVerify failed (401): {\"error\":\"bad signature\"}");
}

TEST_F(RelayApiTest, EveryOperationAgainstTheRelay)
{
    server->config().frontends = {{"a.example", {"127.0.0.2", ""}}, {"", {"127.0.0.9"}}, {"b.example", {""}}};
    TestIdentity alice;
    const RelayCredentials me = registerWithApi(alice);
    const QString t = me.token;

    const Json bundle = awaitTask(api().fetchBundle(me.accountId));
    EXPECT_EQ(bundle["identity_key"], alice.identityKeyB64());
    EXPECT_EQ(bundle["one_time_prekey"]["key_id"], 1);

    // Devices: registered with and without a signed prekey, listed, revoked.
    TestDevice mac, linked;
    const Json first = mac.record(alice, "Mac", true);
    const QString spk = QString::fromLatin1(QByteArray(32, '\x02').toBase64());
    const Json added = awaitTask(api().registerDevice(t, QString::fromStdString(mac.id),
        QString::fromStdString(mac.pubB64), true, QStringLiteral("Mac"), first["signature"], spk));
    EXPECT_EQ(added["ok"], true);
    const Json deviceBody = json::parse(QByteArray::fromStdString(lastRequest()["body"]));
    std::vector<std::string> keys;
    for (const auto& [key, value] : deviceBody.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string>{"device_id", "device_pub", "signature", "label", "is_primary", "spk"}));
    EXPECT_EQ(ourHeaders(), (std::vector<std::string>{"authorization", "content-type"}));

    const Json second = linked.record(alice, "Mac (linked)", false);
    awaitTask(
        api().registerDevice(t, QString::fromStdString(linked.id), QString::fromStdString(linked.pubB64),
            false, QStringLiteral("Mac (linked)"), second["signature"], std::nullopt));
    EXPECT_FALSE(json::parse(QByteArray::fromStdString(lastRequest()["body"])).contains("spk"));
    const Json list = awaitTask(api().listDevices(t));
    ASSERT_EQ(list["devices"].size(), 2u);
    EXPECT_EQ(list["devices"][0]["spk"], spk.toStdString());
    EXPECT_FALSE(list["devices"][1].contains("spk"));
    awaitTask(api().revokeDevice(t, QString::fromStdString(linked.id)));
    awaitTask(api().revokeDevice(t, QString::fromStdString(linked.id))); // the status is not examined
    EXPECT_EQ(awaitTask(api().listDevices(t))["devices"].size(), 1u);

    // Post-quantum prekey.
    const QByteArray pq(1184, '\x05');
    const Json payload{{"key_id", 1}, {"public_key", pq.toBase64().toStdString()},
        {"signature", alice.sign(QByteArray("quorvel/pq-spk/1/v1") + pq).toBase64().toStdString()}};
    EXPECT_TRUE(awaitTask(api().putPqPrekey(t, payload)));
    EXPECT_EQ(ourHeaders(), (std::vector<std::string>{"content-type", "authorization"}));
    EXPECT_TRUE(awaitTask(api().fetchBundle(me.accountId)).contains("pq_signed_prekey"));
    EXPECT_TRUE(awaitTask(api().deletePqPrekey(t)));
    EXPECT_FALSE(awaitTask(api().putPqPrekey(t, Json{{"key_id", 1}})));

    // Provisioning.
    EXPECT_EQ(awaitTask(api().takeProvision(QStringLiteral("rid-1"))), std::nullopt);
    awaitTask(api().putProvision(t, QStringLiteral("rid-1"), QStringLiteral("c2VhbGVk")));
    EXPECT_EQ(awaitTask(api().takeProvision(QStringLiteral("rid-1"))), QStringLiteral("c2VhbGVk"));
    EXPECT_EQ(awaitTask(api().takeProvision(QStringLiteral("rid-1"))), std::nullopt);

    // Blobs and backup, with bytes that are not text.
    const QByteArray bytes = QByteArray::fromHex("00ff10203040506070");
    const QString id = awaitTask(api().uploadBlob(t, QStringLiteral("application/octet-stream"), bytes));
    const RelayBlob blob = awaitTask(api().downloadBlob(t, id, kAnyBlob));
    EXPECT_EQ(blob.bytes, bytes);
    EXPECT_EQ(blob.contentType, QStringLiteral("application/octet-stream"));
    EXPECT_EQ(awaitTask(api().downloadBackup(t, kAnyBlob)), std::nullopt);
    awaitTask(api().uploadBackup(t, bytes));
    EXPECT_EQ(awaitTask(api().downloadBackup(t, kAnyBlob)), bytes);

    const auto turn = awaitTask(api().turnCredentials(t));
    ASSERT_TRUE(turn);
    EXPECT_TRUE((*turn)["uris"].is_array());
    EXPECT_TRUE((*turn)["username"].is_string());

    const auto fronts = awaitTask(api().frontends());
    ASSERT_TRUE(fronts);
    EXPECT_EQ(*fronts,
        (std::map<QString, QStringList>{{QStringLiteral("a.example"), {QStringLiteral("127.0.0.2")}}}));
    EXPECT_TRUE(awaitTask(api().health()));
}

TEST_F(RelayApiTest, StatusesMapToTheirFailures)
{
    TestIdentity alice;
    const RelayCredentials me = registerWithApi(alice);
    const QString t = me.token;
    const QString dev = QStringLiteral("AAAAAAAAAAAA");
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::function<std::string()> run;
        std::string expected;
    } cases[] = {
        {"GET", "/api/me", 401, [&] { return thrown(api().me(t)); },
            "me failed (401): {\"error\":\"injected\"}"},
        {"GET", "/api/keys/*", 404, [&] { return thrown(api().fetchBundle(me.accountId)); },
            "fetchBundle failed (404): {\"error\":\"injected\"}"},
        {"POST", "/api/login/challenge", 409,
            [&] { return thrown(api().loginChallenge(QString::fromStdString(alice.identityKeyB64()))); },
            "login unavailable (409)"},
        {"POST", "/api/login/challenge", 500,
            [&] { return thrown(api().loginChallenge(QString::fromStdString(alice.identityKeyB64()))); },
            "loginChallenge failed (500): {\"error\":\"injected\"}"},
        {"POST", "/api/register", 422, [&] { return thrown(api().registerAccount(TestIdentity().bundle())); },
            "register failed (422): {\"error\":\"injected\"}"},
        {"GET", "/api/devices", 500, [&] { return thrown(api().listDevices(t)); }, "devices 500"},
        {"POST", "/api/devices", 409,
            [&] { return thrown(api().registerDevice(t, dev, "p", true, "Mac", "s", std::nullopt)); },
            "device_cap"},
        {"POST", "/api/devices", 403,
            [&] { return thrown(api().registerDevice(t, dev, "p", true, "Mac", "s", std::nullopt)); },
            "device 403"},
        {"POST", "/api/provision", 500, [&] { return thrown(api().putProvision(t, "r", "b")); },
            "provision 500"},
        {"GET", "/api/provision/r", 500, [&] { return thrown(api().takeProvision("r")); }, "provision 500"},
        {"POST", "/api/blobs", 413, [&] { return thrown(api().uploadBlob(t, "a/b", "x")); },
            "uploadBlob failed (413): {\"error\":\"injected\"}"},
        {"GET", "/api/blobs/abc", 500, [&] { return thrown(api().downloadBlob(t, "abc", kAnyBlob)); },
            "downloadBlob failed (500): {\"error\":\"injected\"}"},
        {"PUT", "/api/backup", 503, [&] { return thrown(api().uploadBackup(t, "x")); },
            "uploadBackup failed (503): {\"error\":\"injected\"}"},
        {"GET", "/api/backup", 500, [&] { return thrown(api().downloadBackup(t, kAnyBlob)); },
            "downloadBackup failed (500): {\"error\":\"injected\"}"},
        // Only the relay's own "no backup" means there is none: a 404 of the route itself fails.
        {"GET", "/api/backup", 404, [&] { return thrown(api().downloadBackup(t, kAnyBlob)); },
            "downloadBackup failed (404): {\"error\":\"injected\"}"},
        {"DELETE", "/api/devices/*", 500, [&] { return thrown(api().revokeDevice(t, dev)); }, ""},
    };
    for (const Case& c : cases) {
        server->switches().failures
            = {{c.method, c.path, "status", c.status, "{\"error\":\"injected\"}", -1}};
        EXPECT_EQ(c.run(), c.expected) << c.method << " " << c.path;
    }
    // Best-effort calls answer their failure value.
    server->switches().failures = {{"", "/api/*", "status", 503, "{}", -1}};
    EXPECT_FALSE(awaitTask(api().health()));
    EXPECT_FALSE(awaitTask(api().putPqPrekey(t, Json::object())));
    EXPECT_FALSE(awaitTask(api().deletePqPrekey(t)));
    EXPECT_EQ(awaitTask(api().frontends()), std::nullopt);
    EXPECT_EQ(awaitTask(api().turnCredentials(t)), std::nullopt);
    server->switches().failures.clear();

    // A success whose body is not what the operation reads is a parsing failure, not a result.
    server->switches().failures = {{"GET", "/api/me", "status", 200, "[]", 1}};
    EXPECT_NE(thrown(api().me(t)), "");
}

// Each route takes no more than it can carry: past that the answer is refused, whatever the relay sends.
TEST_F(RelayApiTest, AnswersPastWhatTheirRouteCarriesAreRefused)
{
    TestIdentity alice;
    const QString t = registerWithApi(alice).token;
    const QByteArray sealed(100, '\x5a');
    const std::string answer = Json{{"ciphertext", sealed.toBase64().toStdString()}}.dump();
    const std::string tooLarge = "the relay's answer was too large";
    failRoute("GET", "/api/backup", 200, -1, answer);
    EXPECT_EQ(awaitTask(api().downloadBackup(t, 100)), sealed);
    EXPECT_EQ(thrown(api().downloadBackup(t, 99)), tooLarge);
    // Padding around the ciphertext counts too: the answer itself is bounded.
    server->switches().failures
        = {{"GET", "/api/backup", "status", 200, "{\"pad\":\"" + std::string(200'000, ' ') + "\"}", -1}};
    EXPECT_EQ(thrown(api().downloadBackup(t, 100)), tooLarge);
    const std::string blobAnswer
        = Json{{"content_type", "a/b"}, {"ciphertext", sealed.toBase64().toStdString()}}.dump();
    server->switches().failures = {{"GET", "/api/blobs/abc", "status", 200, blobAnswer, -1}};
    EXPECT_EQ(awaitTask(api().downloadBlob(t, "abc", 100)).bytes, sealed);
    EXPECT_EQ(thrown(api().downloadBlob(t, "abc", 99)), tooLarge);
    // A plain JSON route: a few megabytes of anything is no answer of it.
    server->switches().failures = {{"GET", "/api/me", "status", 200,
        "{\"id\":\"" + std::string(RelayApi::kMaxAnswerBytes, 'a') + "\"}", -1}};
    EXPECT_EQ(thrown(api().me(t)), tooLarge);
    server->switches().failures.clear();
}

TEST_F(RelayApiTest, BlobsStreamFromAndIntoFilesAsTheWholeFormsDo)
{
    TestIdentity alice;
    const QString t = registerWithApi(alice).token;
    QTemporaryDir dir;
    QByteArray bytes(1'000'001, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 29 + i / 1009) & 0xff);
    const QString path = dir.path() + QStringLiteral("/sealed.enc");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Streamed up, fetched whole; sent whole, streamed down: the same bytes either way.
    const QString streamedUp = awaitTask(api().uploadBlobFile(t, QStringLiteral("video/mp4"), path));
    const RelayBlob whole = awaitTask(api().downloadBlob(t, streamedUp, kAnyBlob));
    EXPECT_TRUE(whole.bytes == bytes);
    EXPECT_EQ(whole.contentType, QStringLiteral("video/mp4"));
    const QString wholeUp = awaitTask(api().uploadBlob(t, QStringLiteral("image/jpeg"), bytes));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EXPECT_EQ(awaitTask(api().downloadBlobTo(t, wholeUp, &out, bytes.size())), QStringLiteral("image/jpeg"));
    EXPECT_TRUE(out.data() == bytes);

    // One byte over the cap: refused while it streams, before the answer has been read through.
    QBuffer capped;
    capped.open(QIODevice::WriteOnly);
    EXPECT_THROW(awaitTask(api().downloadBlobTo(t, wholeUp, &capped, bytes.size() - 1)), BlobTooLargeError);
    EXPECT_LT(capped.data().size(), bytes.size());

    // Relay refusals read as the whole forms' do; a success that is not a blob is a format failure.
    server->switches().failures = {{"POST", "/api/blobs", "status", 413, "{\"error\":\"injected\"}", -1}};
    EXPECT_EQ(thrown(api().uploadBlobFile(t, QStringLiteral("a/b"), path)),
        "uploadBlob failed (413): {\"error\":\"injected\"}");
    server->switches().failures = {{"GET", "/api/blobs/*", "status", 200, "[]", -1}};
    QBuffer refused;
    refused.open(QIODevice::WriteOnly);
    EXPECT_THROW(awaitTask(api().downloadBlobTo(t, wholeUp, &refused, bytes.size())), BlobFormatError);
    server->switches().failures.clear();
    EXPECT_THROW(awaitTask(api().uploadBlobFile(t, QStringLiteral("x"), path + QStringLiteral(".gone"))),
        std::runtime_error);
}

TEST_F(RelayApiTest, TransportFailuresAndTimeOutsAreNeverRelayAnswers)
{
    TestIdentity alice;
    const RelayCredentials me = registerWithApi(alice);
    RelayApiTestSeam::setTimeout(300);

    auto kindOf = [](auto task) -> std::string {
        try {
            awaitTask(std::move(task));
        } catch (const RelayException&) {
            return "relay answer";
        } catch (const std::exception&) {
            return "transport";
        }
        return "none";
    };
    server->switches().failures = {{"", "/api/*", "close", 0, "", -1}};
    EXPECT_EQ(kindOf(api().me(me.token)), "transport");
    EXPECT_EQ(kindOf(api().revokeDevice(me.token, QStringLiteral("AAAA"))), "transport");
    EXPECT_EQ(kindOf(api().turnCredentials(me.token)), "transport");
    server->switches().failures = {{"", "/api/*", "hang", 0, "", -1}};
    EXPECT_EQ(kindOf(api().me(me.token)), "transport");
    EXPECT_FALSE(awaitTask(api().health()));
    EXPECT_EQ(awaitTask(api().frontends()), std::nullopt);

    // Nobody listening at all.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString deadUrl = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    EXPECT_FALSE(awaitTask(RelayApi(deadUrl).health()));
    EXPECT_EQ(kindOf(RelayApi(deadUrl).me(me.token)), "transport");
}

TEST_F(RelayApiTest, IdsOutsideTheirAlphabetNeverReachTheRelay)
{
    const size_t before = server->receivedRequests().size();
    for (const QString& bad :
        {QStringLiteral("../me"), QStringLiteral("ab/cd"), QStringLiteral("a?b"), QStringLiteral("a#b"),
            QStringLiteral(""), QStringLiteral("a%2Fb"), QStringLiteral("x").repeated(200)}) {
        EXPECT_THROW(awaitTask(api().fetchBundle(bad)), RelayArgumentError) << bad.toStdString();
        EXPECT_THROW(awaitTask(api().revokeDevice(QStringLiteral("t"), bad)), RelayArgumentError);
        EXPECT_THROW(awaitTask(api().takeProvision(bad)), RelayArgumentError);
        EXPECT_THROW(awaitTask(api().downloadBlob(QStringLiteral("t"), bad, kAnyBlob)), RelayArgumentError);
    }
    EXPECT_THROW(awaitTask(api().fetchBundle(QStringLiteral("abcdefg"))), RelayArgumentError)
        << "not hexadecimal";
    EXPECT_EQ(server->receivedRequests().size(), before);
}
