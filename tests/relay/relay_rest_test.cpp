#include "relay_fixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace relaytest;

namespace {

std::string solve(const std::string& challenge, int bits)
{
    for (quint64 n = 0;; ++n) {
        const std::string input = challenge + "." + std::to_string(n);
        unsigned char d[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        int zeros = 0;
        for (unsigned char byte : d) {
            if (byte == 0) {
                zeros += 8;
                continue;
            }
            for (int bit = 7; bit >= 0 && !(byte & (1 << bit)); --bit)
                ++zeros;
            break;
        }
        if (zeros >= bits)
            return std::to_string(n);
    }
}

} // namespace

class RelayRestTest : public RelayFixture { };

TEST_F(RelayRestTest, RegisterMeAndBundleHandOutEachOneTimePrekeyOnce)
{
    TestIdentity alice;
    const auto reg = registerAccount(alice, 2);
    ASSERT_FALSE(reg.token.empty());
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(QString::fromStdString(reg.accountId))
                    .hasMatch())
        << reg.accountId;

    const Reply me = http("GET", "/api/me", std::nullopt, reg.token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["account_id"], reg.accountId);

    std::set<int> handed;
    for (int i = 0; i < 3; ++i) {
        const Reply bundle = http("GET", "/api/keys/" + QString::fromStdString(reg.accountId));
        ASSERT_EQ(bundle.status, 200);
        EXPECT_EQ(bundle.body["identity_key"], alice.identityKeyB64());
        EXPECT_EQ(bundle.body["signing_key"], alice.signingKeyB64());
        EXPECT_EQ(bundle.body["signed_prekey"]["key_id"], 1);
        EXPECT_TRUE(bundle.body["devices"].is_array());
        if (i < 2)
            handed.insert(bundle.body["one_time_prekey"]["key_id"].get<int>());
        else
            EXPECT_FALSE(bundle.body.contains("one_time_prekey"));
    }
    EXPECT_EQ(handed, (std::set<int>{1, 2}));

    // The same identity cannot register twice.
    const Reply again = http("POST", "/api/register", alice.bundle());
    EXPECT_EQ(again.status, 422);
    EXPECT_NE(again.raw.indexOf("has already been taken"), -1);
}

TEST_F(RelayRestTest, RegistrationChecksTheSignedPrekeyAndPostQuantumSignatures)
{
    TestIdentity alice;
    Json bundle = alice.bundle();
    bundle["signed_prekey"]["signature"] = alice.sign("something else").toBase64().toStdString();
    EXPECT_EQ(http("POST", "/api/register", bundle).status, 422);

    bundle = alice.bundle();
    const QByteArray pqKey(1184, '\x07');
    bundle["pq_signed_prekey"] = {{"key_id", 1}, {"public_key", pqKey.toBase64().toStdString()},
        {"signature", alice.sign(pqKey).toBase64().toStdString()}}; // no prefix
    EXPECT_EQ(http("POST", "/api/register", bundle).status, 422);
    bundle["pq_signed_prekey"]["signature"]
        = alice.sign(QByteArray("quorvel/pq-spk/1/v1") + pqKey).toBase64().toStdString();
    const Reply ok = http("POST", "/api/register", bundle);
    ASSERT_EQ(ok.status, 201);
    const Reply keys
        = http("GET", "/api/keys/" + QString::fromStdString(ok.body["account_id"].get<std::string>()));
    EXPECT_EQ(keys.body["pq_signed_prekey"]["public_key"], pqKey.toBase64().toStdString());

    const std::string token = ok.body["token"];
    EXPECT_EQ(http("DELETE", "/api/keys/pq", std::nullopt, token).status, 200);
    const Reply after
        = http("GET", "/api/keys/" + QString::fromStdString(ok.body["account_id"].get<std::string>()));
    EXPECT_FALSE(after.body.contains("pq_signed_prekey"));
    EXPECT_EQ(http("POST", "/api/keys/pq", bundle["pq_signed_prekey"], token).status, 200);
}

TEST_F(RelayRestTest, LoginByChallengeNeedsTheSigningKeyAndUsesEachChallengeOnce)
{
    TestIdentity alice, mallory;
    const auto reg = registerAccount(alice);

    const Reply unknown
        = http("POST", "/api/login/challenge", Json{{"identity_key", mallory.identityKeyB64()}});
    EXPECT_EQ(unknown.status, 404);

    auto challenge = [&] {
        const Reply r = http("POST", "/api/login/challenge", Json{{"identity_key", alice.identityKeyB64()}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body["account_id"], reg.accountId);
        return r.body;
    };
    auto verify = [&](const Json& c, const TestIdentity& signer) {
        const QByteArray nonce
            = QByteArray::fromBase64(QByteArray::fromStdString(c["nonce"].get<std::string>()));
        EXPECT_EQ(nonce.size(), 32);
        return http("POST", "/api/login/verify",
            Json{{"challenge", c["challenge"]}, {"signature", signer.sign(nonce).toBase64().toStdString()}});
    };

    const Json forged = challenge();
    EXPECT_EQ(verify(forged, mallory).status, 401);
    EXPECT_EQ(verify(forged, alice).status, 401) << "a challenge is spent by its first attempt";

    const Reply ok = verify(challenge(), alice);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["account_id"], reg.accountId);
    const std::string token = ok.body["token"];
    EXPECT_NE(token, reg.token);
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, token).body["account_id"], reg.accountId);
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, reg.token).status, 200) << "earlier tokens stay valid";
}

TEST_F(RelayRestTest, RefusesBadRequestsWithoutFalling)
{
    TestIdentity alice;
    const auto reg = registerAccount(alice);
    const std::string t = reg.token;
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray raw;
        std::string token;
        int status;
    } cases[] = {
        {"unknown token", "GET", "/api/me", {}, "not-a-token", 401},
        {"no token", "GET", "/api/devices", {}, {}, 401},
        {"malformed json", "POST", "/api/register", "{\"identity_key\":", {}, 400},
        {"json array", "POST", "/api/login/challenge", "[1,2]", {}, 400},
        {"wrong types", "POST", "/api/register", "{\"identity_key\":5}", {}, 400},
        {"wrong nested types", "POST", "/api/blobs", "{\"content_type\":[],\"ciphertext\":1}", t, 400},
        {"bad base64", "PUT", "/api/backup", "{\"ciphertext\":\"!!!!\"}", t, 400},
        {"unknown route", "GET", "/api/nothing", {}, {}, 404},
        {"wrong method", "DELETE", "/api/health", {}, {}, 405},
        {"account id outside its alphabet", "GET", "/api/keys/..%2Fme", {}, {}, 404},
        {"account id as a UUID with a path after it", "GET",
            "/api/keys/" + QString::fromStdString(reg.accountId) + "%2F..%2Fme", {}, {}, 404},
        {"account id as an upper-case UUID", "GET",
            "/api/keys/" + QString::fromStdString(reg.accountId).toUpper(), {}, {}, 404},
        {"device id outside its alphabet", "DELETE", "/api/devices/a%2F..%2Fx", {}, t, 404},
        {"blob id outside its alphabet", "GET", "/api/blobs/ZZ", {}, t, 404},
        {"rid outside its alphabet", "GET", "/api/provision/a.b", {}, {}, 404},
        {"admin path outside api", "GET", "/api", {}, {}, 404},
    };
    for (const Case& c : cases) {
        const Reply r = http(c.method, c.path, std::nullopt, c.token, c.raw);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.toStdString();
    }
    EXPECT_EQ(http("GET", "/api/health").status, 200) << "still serving";
}

TEST_F(RelayRestTest, RefusesBodiesOverTheLimit)
{
    server->config().maxBodyBytes = 1024;
    TestIdentity alice;
    const QByteArray big = "{\"ciphertext\":\"" + QByteArray(2000, 'A') + "\"}";
    const auto reg = registerAccount(alice);
    EXPECT_EQ(http("PUT", "/api/backup", std::nullopt, reg.token, big).status, 413);
    EXPECT_EQ(http("GET", "/api/health").status, 200);
}

TEST_F(RelayRestTest, ProofOfWorkIsDemandedAndChecked)
{
    server->config().powBits = 8;
    TestIdentity alice;
    const Reply missing = http("POST", "/api/register", alice.bundle());
    EXPECT_EQ(missing.status, 428);

    auto fetch = [&] {
        const Reply r = http("GET", "/api/pow");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body["bits"], 8);
        return r.body;
    };
    auto withPow = [&](const Json& pow) {
        Json b = alice.bundle();
        b["pow"] = pow;
        return http("POST", "/api/register", b);
    };
    Json c = fetch();
    const std::string challenge = c["challenge"];
    const std::string nonce = solve(challenge, 8);

    // A forged signature, a nonce that falls short and a cheaper challenge are refused.
    EXPECT_EQ(withPow({{"challenge", challenge}, {"sig", QByteArray(32, 'x').toBase64().toStdString()},
                          {"nonce", nonce}})
                  .status,
        428);
    std::string weak;
    for (int n = 0; weak.empty(); ++n) {
        const std::string input = challenge + "." + std::to_string(n);
        unsigned char d[32];
        crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        if (d[0] != 0)
            weak = std::to_string(n);
    }
    EXPECT_EQ(withPow({{"challenge", challenge}, {"sig", c["sig"]}, {"nonce", weak}}).status, 428);
    std::string cheap = challenge;
    cheap.replace(0, 4, "v1.1");
    EXPECT_EQ(withPow({{"challenge", cheap}, {"sig", c["sig"]}, {"nonce", solve(cheap, 1)}}).status, 428);

    const Reply ok = withPow({{"challenge", challenge}, {"sig", c["sig"]}, {"nonce", nonce}});
    EXPECT_EQ(ok.status, 201) << ok.raw.toStdString();

    TestIdentity bob;
    Json b = bob.bundle();
    b["pow"] = {{"challenge", challenge}, {"sig", c["sig"]}, {"nonce", nonce}};
    EXPECT_EQ(http("POST", "/api/register", b).status, 428) << "a solved challenge is spent";
}

TEST_F(RelayRestTest, DevicesAreSignedCappedListedAndRevoked)
{
    server->config().deviceCap = 2;
    TestIdentity alice, mallory;
    const auto reg = registerAccount(alice);
    TestDevice mac, linked, third;

    Json forged = mac.record(mallory, "Mac", true);
    EXPECT_EQ(http("POST", "/api/devices", forged, reg.token).status, 422);
    Json mismatched = mac.record(alice, "Mac", true);
    mismatched["device_id"] = linked.id;
    EXPECT_EQ(http("POST", "/api/devices", mismatched, reg.token).status, 422);

    Json first = mac.record(alice, "Mac", true);
    first["spk"] = QByteArray(32, '\x01').toBase64().toStdString();
    const Reply added = http("POST", "/api/devices", first, reg.token);
    ASSERT_EQ(added.status, 200) << added.raw.toStdString();
    EXPECT_EQ(http("POST", "/api/devices", first, reg.token).status, 200) << "registering again updates";
    EXPECT_EQ(
        http("POST", "/api/devices", linked.record(alice, "Mac (linked)", false), reg.token).status, 200);
    EXPECT_EQ(http("POST", "/api/devices", third.record(alice, "Other", false), reg.token).status, 409);

    const Reply list = http("GET", "/api/devices", std::nullopt, reg.token);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body["cap"], 2);
    ASSERT_EQ(list.body["devices"].size(), 2u);
    EXPECT_EQ(list.body["devices"][0]["device_id"], mac.id);
    EXPECT_EQ(list.body["devices"][0]["is_primary"], true);
    EXPECT_EQ(list.body["devices"][1]["label"], "Mac (linked)");
    EXPECT_FALSE(list.body["devices"][1].contains("spk"));

    const Reply bundle = http("GET", "/api/keys/" + QString::fromStdString(reg.accountId));
    ASSERT_EQ(bundle.body["devices"].size(), 2u);
    EXPECT_EQ(bundle.body["devices"][0]["spk"], first["spk"]);

    EXPECT_EQ(
        http("DELETE", "/api/devices/" + QString::fromStdString(linked.id), std::nullopt, reg.token).status,
        200);
    EXPECT_EQ(
        http("DELETE", "/api/devices/" + QString::fromStdString(linked.id), std::nullopt, reg.token).status,
        404);
    EXPECT_EQ(http("POST", "/api/devices", third.record(alice, "Other", false), reg.token).status, 200);
}

TEST_F(RelayRestTest, ProvisioningBlobsBackupsTurnAndFrontends)
{
    server->config().frontends = {{"relay.example", {"127.0.0.2", "127.0.0.3"}}};
    server->config().turnSecret = "turn-secret";
    TestIdentity alice;
    const auto reg = registerAccount(alice);
    const std::string t = reg.token;

    // Provisioning: stored with a token, taken once without one.
    EXPECT_EQ(http("GET", "/api/provision/rid_1").status, 404);
    EXPECT_EQ(http("POST", "/api/provision", Json{{"rid", "rid_1"}, {"blob", "c2VhbGVk"}}, t).status, 200);
    const Reply taken = http("GET", "/api/provision/rid_1");
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(taken.body["blob"], "c2VhbGVk");
    EXPECT_EQ(http("GET", "/api/provision/rid_1").status, 404);

    // Blobs.
    const QByteArray bytes("\x00\x01\x02sealed", 9);
    const Reply up = http("POST", "/api/blobs",
        Json{{"content_type", "image/jpeg"}, {"ciphertext", bytes.toBase64().toStdString()}}, t);
    ASSERT_EQ(up.status, 201);
    const Reply down = http(
        "GET", "/api/blobs/" + QString::fromStdString(up.body["id"].get<std::string>()), std::nullopt, t);
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body["content_type"], "image/jpeg");
    EXPECT_EQ(down.body["ciphertext"], bytes.toBase64().toStdString());
    EXPECT_EQ(http("GET", "/api/blobs/" + QString(32, QLatin1Char('0')), std::nullopt, t).status, 404);

    // Backup.
    EXPECT_EQ(http("GET", "/api/backup", std::nullopt, t).status, 404);
    EXPECT_EQ(http("PUT", "/api/backup", Json{{"ciphertext", "YmFja3Vw"}}, t).status, 200);
    EXPECT_EQ(http("GET", "/api/backup", std::nullopt, t).body["ciphertext"], "YmFja3Vw");

    // TURN credentials in the shared-secret form.
    const Reply turn = http("GET", "/api/turn", std::nullopt, t);
    ASSERT_EQ(turn.status, 200);
    const std::string username = turn.body["username"];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), "turn-secret", 11, reinterpret_cast<const unsigned char*>(username.data()),
        username.size(), mac, &length);
    EXPECT_EQ(turn.body["credential"],
        QByteArray(reinterpret_cast<const char*>(mac), static_cast<int>(length)).toBase64().toStdString());
    EXPECT_NE(username.find(":" + reg.accountId), std::string::npos);
    EXPECT_EQ(turn.body["ttl"], 3600);
    EXPECT_FALSE(turn.body["uris"].empty());

    const Reply fronts = http("GET", "/api/frontends");
    EXPECT_EQ(fronts.body,
        (Json{{"frontends", {{{"host", "relay.example"}, {"ips", {"127.0.0.2", "127.0.0.3"}}}}}}));
}

TEST_F(RelayRestTest, SwitchesAnswerRoutesAbnormally)
{
    admin("switches",
        {{"fail",
            {{{"method", "GET"}, {"path", "/api/health"}, {"status", 503}, {"count", 1}},
                {{"path", "/api/me"}, {"status", 401}}, {{"path", "/api/frontends"}, {"mode", "close"}}}}});
    EXPECT_EQ(http("GET", "/api/health").status, 503);
    EXPECT_EQ(http("GET", "/api/health").status, 200) << "a counted rule runs out";
    TestIdentity alice;
    const auto reg = registerAccount(alice);
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, reg.token).status, 401);
    EXPECT_EQ(http("GET", "/api/frontends").status, 0) << "connection dropped without an answer";

    const Reply bad = http("POST", "/admin/switches", Json{{"join", "sideways"}});
    EXPECT_EQ(bad.status, 400);
    admin("switches", {{"fail", Json::array()}});
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, reg.token).status, 200);
}

class RelayNoAdminTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override { return {}; }
};

TEST_F(RelayNoAdminTest, AdminRoutesAreOffUnlessEnabled)
{
    EXPECT_EQ(http("POST", "/admin/switches", Json{{"join", "drop"}}).status, 404);
}

class RelayStateFileTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config;
        config.statePath = dir.filePath(QStringLiteral("relay.json"));
        return config;
    }
    QTemporaryDir dir;
};

TEST_F(RelayStateFileTest, StateSurvivesARestart)
{
    TestIdentity alice, bob;
    const auto a = registerAccount(alice);
    const auto b = registerAccount(bob);
    ASSERT_EQ(http("PUT", "/api/backup", Json{{"ciphertext", "YmFja3Vw"}}, a.token).status, 200);
    {
        auto client = connectClient(b.token);
        ASSERT_TRUE(client->join(b.accountId, "dev_b"));
        client->push(
            b.accountId, "message:send", {{"to", a.accountId}, {"ciphertext", "e1"}, {"type", "seal"}});
        ASSERT_TRUE(spinUntil([&] { return server->state().accounts[a.accountId].backlog.size() == 1; }));
    }
    server.reset();
    startRelay();
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, a.token).body["account_id"], a.accountId);
    EXPECT_EQ(http("GET", "/api/backup", std::nullopt, a.token).body["ciphertext"], "YmFja3Vw");
    auto client = connectClient(a.token);
    ASSERT_TRUE(client->join(a.accountId, "dev_a"));
    const auto message = client->waitEvent("message:new");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)[4]["ciphertext"], "e1");
    EXPECT_EQ((*message)[4]["from"], b.accountId);
    EXPECT_EQ(QFile::permissions(dir.filePath(QStringLiteral("relay.json"))) & QFileDevice::ReadOther, 0);
}
