// The relay's state file: what the relay confirmed is on disk at that moment (a copy of the files taken
// while it runs stands for a crash), snapshots fold the log away, spent proofs of work stay spent,
// files are owner-only, and files of earlier relays still load.
#include "relay_fixture.h"
#include "support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <set>
#include <sys/stat.h>

using namespace relaytest;

namespace {

// Copies every file of `from` into `to`, as a crash at this moment would leave them.
void copyFiles(const QString& from, const QString& to)
{
    for (const QString& name : QDir(from).entryList(QDir::Files)) {
        QFile::remove(to + '/' + name);
        ASSERT_TRUE(QFile::copy(from + '/' + name, to + '/' + name)) << name.toStdString();
    }
}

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

class RelayStateStoreTest : public RelayFixture {
protected:
    relay::RelayConfig configure() override
    {
        relay::RelayConfig config = RelayFixture::configure();
        config.statePath = (stateFolder.isEmpty() ? dir.path() : stateFolder) + QStringLiteral("/relay.json");
        config.powKey = "a fixed key, as a deployment would keep it";
        config.stateLimits.snapshotLogBytes = snapshotLogBytes;
        return config;
    }
    // A second relay on the files in `folder`.
    std::unique_ptr<relay::RelayServer> relayOn(const QTemporaryDir& folder)
    {
        relay::RelayConfig config;
        config.statePath = folder.filePath(QStringLiteral("relay.json"));
        auto other = std::make_unique<relay::RelayServer>(std::move(config));
        QString error;
        EXPECT_TRUE(other->start(&error)) << error.toStdString();
        return other;
    }
    // A relay whose log is folded every 4 KB (a few messages), and two joined accounts: b sends to a.
    struct Pair {
        Registered a, b;
        std::unique_ptr<WsClient> receiver, sender; // null when the join failed
    };
    Pair startPair()
    {
        server.reset();
        snapshotLogBytes = 4096;
        startRelay();
        TestIdentity alice, bob;
        Pair pair{registerAccount(alice), registerAccount(bob), nullptr, nullptr};
        pair.receiver = connectClient(pair.a.token);
        pair.sender = connectClient(pair.b.token);
        if (!pair.receiver->join(pair.a.accountId, "dev_a") || !pair.sender->join(pair.b.accountId, "dev_b"))
            pair.receiver.reset();
        return pair;
    }
    QStringList logFiles() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("relay.json.log.*")}, QDir::Files);
    }

    qint64 snapshotLogBytes = 8 * 1024 * 1024;
    QTemporaryDir dir;
    QString stateFolder; // in place of dir's
};

TEST_F(RelayStateStoreTest, EverythingConfirmedIsOnDiskAtThatMoment)
{
    TestIdentity alice, bob;
    const auto a = registerAccount(alice);
    const auto b = registerAccount(bob);
    TestDevice phone;
    ASSERT_EQ(http("POST", "/api/devices", phone.record(alice, "Phone", true), a.token).status, 200);
    ASSERT_EQ(http("PUT", "/api/backup", Json{{"ciphertext", "YmFja3Vw"}}, a.token).status, 200);
    auto sender = connectClient(b.token);
    ASSERT_TRUE(sender->join(b.accountId, "dev_b"));
    for (int i = 0; i < 20; ++i) {
        const auto reply = sender->waitReply(sender->push(
            b.accountId, "message:send", {{"to", a.accountId}, {"ciphertext", "m" + std::to_string(i)}}));
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)[4]["status"], "ok");
    }
    // The moment the last confirmation arrived, nothing more is written: take the files as they are.
    QTemporaryDir crashed;
    copyFiles(dir.path(), crashed.path());
    // Each record is one line in the same form as the record's own dump (some are written out in
    // pieces); a record cut short while it was written (never confirmed) is skipped.
    for (const QString& name : QDir(crashed.path()).entryList({QStringLiteral("relay.json.log.*")})) {
        QFile log(crashed.filePath(name));
        ASSERT_TRUE(log.open(QIODevice::ReadWrite | QIODevice::Append));
        log.seek(0);
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.isEmpty()) {
                EXPECT_EQ(Json::parse(line.toStdString()).dump(), line.toStdString());
            }
        }
        log.write("{\"op\":\"message\",\"acc");
    }
    server.reset();

    auto revived = relayOn(crashed);
    base = revived->baseUrl();
    EXPECT_EQ(http("GET", "/api/me", std::nullopt, a.token).status, 200);
    EXPECT_EQ(http("GET", "/api/backup", std::nullopt, a.token).body["ciphertext"], "YmFja3Vw");
    EXPECT_EQ(http("GET", "/api/devices", std::nullopt, a.token).body["devices"].size(), 1u);
    EXPECT_EQ(revived->queuedCount(a.accountId, phone.id), 20u);
    auto receiver = connectClient(a.token);
    ASSERT_TRUE(receiver->join(a.accountId, phone.id));
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 20; }));
    EXPECT_EQ(receiver->messages().back()["ciphertext"], "m19");
    EXPECT_EQ(receiver->messages().back()["from"], b.accountId);
}

// Sends in flight together are confirmed together once their records are on disk, each with its own
// message's id; a send whose record the disk refuses is refused, never confirmed, and once there is
// room again sends are confirmed as before.
TEST_F(RelayStateStoreTest, EachSendIsConfirmedOnceStoredAndRefusedWhenItsRecordCannotBeWritten)
{
    testing_support::SmallDisk disk(2 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here";
    server.reset();
    stateFolder = disk.path();
    startRelay();
    TestIdentity alice, bob;
    const auto a = registerAccount(alice);
    const auto b = registerAccount(bob);
    auto receiver = connectClient(a.token);
    auto sender = connectClient(b.token);
    ASSERT_TRUE(receiver->join(a.accountId, "dev_a"));
    ASSERT_TRUE(sender->join(b.accountId, "dev_b"));
    // Records larger than a page, so a full disk cannot take one into the last page of the log.
    auto sendAll = [&](int count, const std::string& tag) {
        std::vector<std::string> refs;
        for (int i = 0; i < count; ++i) {
            refs.push_back(sender->push(b.accountId, "message:send",
                {{"to", a.accountId}, {"ciphertext", tag + std::to_string(i) + std::string(8000, 'y')}}));
        }
        return refs;
    };

    std::set<std::string> confirmed;
    for (const std::string& ref : sendAll(30, "a")) {
        const auto reply = sender->waitReply(ref);
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)[4]["status"], "ok") << reply->dump();
        confirmed.insert((*reply)[4]["response"]["id"].get<std::string>());
    }
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 30; }));
    std::set<std::string> delivered;
    for (const Json& message : receiver->messages())
        delivered.insert(message["id"].get<std::string>());
    EXPECT_EQ(confirmed, delivered);

    disk.fill();
    for (const std::string& ref : sendAll(3, "b")) {
        const auto reply = sender->waitReply(ref);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)[4], Json({{"status", "error"}, {"response", {{"reason", "not_stored"}}}}));
    }

    disk.free();
    const auto reply = sender->waitReply(sendAll(1, "c").front());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4]["status"], "ok");
    server.reset(); // its last snapshot goes to the disk before the disk goes
}

TEST_F(RelayStateStoreTest, SnapshotsFoldTheLogAwayWithoutLosingAChange)
{
    Pair pair = startPair();
    const auto &a = pair.a, &b = pair.b;
    auto &receiver = pair.receiver, &sender = pair.sender;
    ASSERT_TRUE(receiver && sender);
    std::string lastRef;
    for (int i = 0; i < 300; ++i) {
        lastRef = sender->push(b.accountId, "message:send",
            {{"to", a.accountId}, {"ciphertext", std::string(200, 'x') + std::to_string(i)}});
    }
    ASSERT_TRUE(sender->waitReply(lastRef, 20000));
    ASSERT_TRUE(spinUntil([&] { return receiver->messages().size() == 300; }, 20000));
    // Acknowledge the first hundred; the rest stay queued.
    for (int i = 0; i < 100; ++i)
        receiver->push(a.accountId, "message:ack", {{"id", receiver->messages()[size_t(i)]["id"]}});
    ASSERT_TRUE(spinUntil([&] { return server->queuedCount(a.accountId, "dev_a") == 200; }));
    ASSERT_TRUE(spinUntil([&] { return !server->stateFileBusy(); }));
    EXPECT_LE(logFiles().size(), 2) << logFiles().join(' ').toStdString();

    QTemporaryDir crashed;
    copyFiles(dir.path(), crashed.path());
    auto revived = relayOn(crashed);
    EXPECT_EQ(revived->queuedCount(a.accountId, "dev_a"), 200u);
}

// A snapshot writes the whole state, so it waits for the log to outgrow the state a few times over:
// with many messages queued, a small size limit must not turn every few changes into a full rewrite.
TEST_F(RelayStateStoreTest, SnapshotsWaitForTheLogToOutgrowTheState)
{
    Pair pair = startPair();
    const auto &a = pair.a, &b = pair.b;
    auto &receiver = pair.receiver, &sender = pair.sender;
    ASSERT_TRUE(receiver && sender);
    constexpr int kMessages = 400; // a multiple of the step below
    std::string lastRef;
    for (int i = 0; i < kMessages; ++i) {
        lastRef = sender->push(b.accountId, "message:send",
            {{"to", a.accountId}, {"ciphertext", std::string(1000, 'x') + std::to_string(i)}});
        if (i % 20 == 19) { // in steps, so each snapshot has finished before the next could start
            ASSERT_TRUE(sender->waitReply(lastRef, 20000));
        }
    }
    ASSERT_TRUE(spinUntil([&] { return !server->stateFileBusy(); }));
    // Every snapshot starts a new log file: each one's number counts the snapshots so far.
    quint64 newest = 0;
    for (const QString& name : logFiles())
        newest = std::max(newest, name.section('.', -1).toULongLong());
    // About 500 KB of log over a state that grows with it: a snapshot each time the log is four times
    // the last one, not one per 4 KB.
    EXPECT_GE(newest, 2u);
    EXPECT_LE(newest, 8u) << logFiles().join(' ').toStdString();

    QTemporaryDir crashed;
    copyFiles(dir.path(), crashed.path());
    auto revived = relayOn(crashed);
    EXPECT_EQ(revived->queuedCount(a.accountId, "dev_a"), size_t(kMessages));
}

TEST_F(RelayStateStoreTest, SpentProofsOfWorkStaySpentAfterARestart)
{
    server->config().powBits = 6;
    const Reply pow = http("GET", "/api/pow");
    ASSERT_EQ(pow.status, 200);
    const Json proof = {{"challenge", pow.body["challenge"]}, {"sig", pow.body["sig"]},
        {"nonce", solve(pow.body["challenge"], 6)}};
    TestIdentity alice, bob;
    Json first = alice.bundle();
    first["pow"] = proof;
    ASSERT_EQ(http("POST", "/api/register", first).status, 201);

    server.reset();
    startRelay();
    server->config().powBits = 6;
    Json second = bob.bundle();
    second["pow"] = proof;
    const Reply again = http("POST", "/api/register", second);
    EXPECT_EQ(again.status, 428);
    EXPECT_EQ(again.body["error"], "pow_spent");
}

TEST_F(RelayStateStoreTest, FilesAreOwnerOnlyFromTheirCreation)
{
    const mode_t previous = ::umask(0); // files are created as permissive as the process allows
    server.reset();
    startRelay();
    TestIdentity alice;
    registerAccount(alice);
    QStringList seen;
    for (const QFileInfo& file : QDir(dir.path()).entryInfoList(QDir::Files)) {
        struct stat info { };
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file.fileName().toStdString();
        seen << file.fileName();
    }
    ::umask(previous);
    EXPECT_TRUE(seen.contains(QStringLiteral("relay.json")));
    EXPECT_FALSE(logFiles().isEmpty()) << seen.join(' ').toStdString();
}

TEST_F(RelayStateStoreTest, FilesOfEarlierRelaysLoad)
{
    server.reset();
    TestIdentity alice;
    const Json bundle = alice.bundle(1);
    const std::string id = "0123456789abcdef0123456789abcdef"; // ids were plain hexadecimal then
    const std::string token = "earlier-token";
    // Blobs were kept in the state itself.
    const std::string blobId = "00112233445566778899aabbccddeeff";
    const std::string blobText = QByteArray("bytes of an earlier upload").toBase64().toStdString();
    const Json earlier = {{"version", 1},
        {"accounts",
            Json::array({{{"id", id}, {"identity_key", bundle["identity_key"]},
                {"signing_key", bundle["signing_key"]}, {"registration_id", 1234},
                {"signed_prekey", bundle["signed_prekey"]}, {"one_time_prekeys", bundle["one_time_prekeys"]},
                {"pq_signed_prekey", nullptr}, {"devices", Json::array()}, {"backup", nullptr},
                {"seen_devices", Json::array({"dev_a"})},
                {"queues", {{"dev_a", Json::array({{{"id", "m1"}, {"from", id}, {"ciphertext", "kept"}}})}}},
                {"backlog", Json::array()}, {"last_seen_ms", 0}}})},
        {"token_hashes", {{relay::sha256Hex(token), id}}},
        {"blobs", {{blobId, {{"owner", id}, {"content_type", "image/jpeg"}, {"ciphertext", blobText}}}}},
        {"provisions", Json::object()}};
    QFile file(dir.filePath(QStringLiteral("relay.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(earlier.dump()));
    file.close();

    startRelay();
    EXPECT_EQ(http("GET", "/api/keys/" + QString::fromStdString(id)).status, 200);
    auto client = connectClient(token);
    ASSERT_TRUE(client->join(id, "dev_a"));
    const auto message = client->waitEvent("message:new");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)[4]["ciphertext"], "kept");

    // The blob moved to a file of its own and left the state file.
    const Reply blob = http("GET", "/api/blobs/" + QString::fromStdString(blobId), std::nullopt, token);
    ASSERT_EQ(blob.status, 200);
    EXPECT_EQ(blob.body["ciphertext"], blobText);
    EXPECT_EQ(blob.body["content_type"], "image/jpeg");
    EXPECT_TRUE(
        QFile::exists(dir.filePath(QStringLiteral("relay.json.blobs/")) + QString::fromStdString(blobId)));
    server.reset();
    QFile state(dir.filePath(QStringLiteral("relay.json")));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_FALSE(state.readAll().contains(QByteArray::fromStdString(blobText)));
}

TEST_F(RelayStateStoreTest, ADamagedLogIsKeptAsideAndTheRelayStillStarts)
{
    server.reset();
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    QFile log(dir.filePath(QStringLiteral("relay.json.log.1")));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write("{\"op\":\"pow_spent\",\"challenge\":\"before\",\"expires_ms\":9999999999999}\n"
              "{\"op\":\"no such change\"}\n"
              "{\"op\":\"pow_spent\",\"challenge\":\"after\",\"expires_ms\":9999999999999}\n");
    log.close();
    startRelay();
    EXPECT_EQ(server->state().spentPow.count("before"), 1u);
    EXPECT_EQ(server->state().spentPow.count("after"), 0u) << "nothing after the damage is trusted";
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("relay.json.log.1.damaged"))));
    EXPECT_EQ(http("GET", "/api/health").status, 200);
}
