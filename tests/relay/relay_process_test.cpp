#include "relay_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <set>
#include <sys/prctl.h>

using namespace relaytest;

// The program itself: it prints the port it picked, serves on it, and keeps its state when told to stop.
TEST(RelayProcessTest, PicksAPortServesAndSavesItsStateOnTerminate)
{
    QTemporaryDir dir;
    const QString statePath = dir.filePath(QStringLiteral("relay.json"));
    QProcess process;
    process.start(
        QStringLiteral(QUORVEL_RELAY_EXE), {QStringLiteral("0"), QStringLiteral("--state"), statePath});
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray line;
    ASSERT_TRUE(spinUntil([&] {
        line += process.readAllStandardOutput();
        return line.contains('\n');
    }));
    const QByteArray prefix = "quorvel-relay listening on http://127.0.0.1:";
    ASSERT_TRUE(line.startsWith(prefix)) << line.toStdString();
    const int port = line.mid(prefix.size()).trimmed().toInt();
    EXPECT_GT(port, 0);

    QNetworkAccessManager nam;
    auto get = [&](const QString& path) {
        QNetworkReply* reply
            = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
        spinUntil([reply] { return reply->isFinished(); });
        const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
        delete reply;
        return body;
    };
    EXPECT_EQ(get(QStringLiteral("/api/pow"))["bits"], 0);

    TestIdentity alice;
    QNetworkRequest reg(QUrl(QStringLiteral("http://127.0.0.1:%1/api/register").arg(port)));
    reg.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* registered = nam.post(reg, QByteArray::fromStdString(alice.bundle().dump()));
    spinUntil([registered] { return registered->isFinished(); });
    EXPECT_EQ(registered->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
    const Json account = Json::parse(registered->readAll().toStdString(), nullptr, false);
    delete registered;

    process.terminate();
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    QFile state(statePath);
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        state.readAll().contains(QByteArray::fromStdString(account["account_id"].get<std::string>())));
}

TEST(RelayProcessTest, RefusesAddressesOffLoopbackAndBadFlags)
{
    for (const QStringList& args : {QStringList{"--listen", "0.0.0.0"}, QStringList{"--pow-bits", "40"},
             QStringList{"--join", "sideways"}, QStringList{"--snapshot-log-bytes", "0"},
             QStringList{"notaport"}}) {
        QProcess process;
        process.start(QStringLiteral(QUORVEL_RELAY_EXE), args);
        ASSERT_TRUE(process.waitForFinished(5000));
        EXPECT_NE(process.exitCode(), 0) << args.join(' ').toStdString();
    }
}

namespace {

// quorvel-relay as a child process on a port of its choosing.
class RelayChild {
public:
    bool start(const QStringList& args)
    {
        // The relay goes with the test, however that ends.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start(QStringLiteral(QUORVEL_RELAY_EXE), QStringList{QStringLiteral("0")} + args);
        if (!process.waitForStarted(5000))
            return false;
        QByteArray line;
        if (!spinUntil(
                [&] {
                    line += process.readAllStandardOutput();
                    return line.contains('\n');
                },
                10000))
            return false;
        port = line.mid(line.lastIndexOf(':') + 1).trimmed().toInt();
        return port > 0;
    }
    QString url(const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
    }

    QProcess process;
    int port = 0;
};

struct Account {
    std::string id;
    std::string token;
};

Account registerAt(const QString& base, const TestIdentity& who)
{
    QNetworkAccessManager nam;
    QNetworkRequest request(QUrl(base + QStringLiteral("/api/register")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(who.bundle().dump()));
    spinUntil([reply] { return reply->isFinished(); });
    const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
    delete reply;
    if (!body.is_object() || !body.contains("token"))
        return {};
    return {body["account_id"], body["token"]};
}

QString socketUrl(const RelayChild& relay, const Account& who)
{
    return relay.url(QStringLiteral("ws")) + QStringLiteral("/socket/websocket?token=")
        + QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(who.token)))
        + QStringLiteral("&vsn=2.0.0");
}

} // namespace

// A kill -9 while a client streams messages: every message the relay confirmed is delivered after
// the restart. With a small log limit the log is folded into snapshots (and its files switched) while
// the messages stream, so the kill may come at any step of that too.
class RelayKillTest : public ::testing::TestWithParam<int> { }; // the log limit in bytes; 0: the default

TEST_P(RelayKillTest, EveryConfirmedMessageOutlivesAKill)
{
    QTemporaryDir dir;
    QStringList args{QStringLiteral("--state"), dir.filePath(QStringLiteral("relay.json"))};
    if (GetParam() > 0)
        args << QStringLiteral("--snapshot-log-bytes") << QString::number(GetParam());
    RelayChild first;
    ASSERT_TRUE(first.start(args));
    TestIdentity aliceId, bobId;
    const Account alice = registerAt(first.url(), aliceId);
    const Account bob = registerAt(first.url(), bobId);
    ASSERT_FALSE(alice.token.empty());
    ASSERT_FALSE(bob.token.empty());
    {
        WsClient once(socketUrl(first, alice)); // makes alice's device known, so messages queue for it
        ASSERT_TRUE(once.waitConnected());
        ASSERT_TRUE(once.join(alice.id, "dev_a"));
    }

    WsClient sender(socketUrl(first, bob));
    ASSERT_TRUE(sender.waitConnected());
    ASSERT_TRUE(sender.join(bob.id, "dev_b"));
    std::map<std::string, std::string> pending; // ref -> text
    std::set<std::string> confirmed;
    size_t seen = 0;
    int next = 0;
    auto collect = [&] {
        for (; seen < sender.frames.size(); ++seen) {
            const Json& f = sender.frames[seen];
            if (!f.is_array() || f.size() != 5 || f[3] != "phx_reply" || !f[1].is_string())
                continue;
            const auto it = pending.find(f[1].get<std::string>());
            if (it != pending.end() && f[4]["status"] == "ok")
                confirmed.insert(it->second);
        }
    };
    QElapsedTimer streaming;
    streaming.start();
    // Keep messages in flight right up to the kill.
    while (confirmed.size() < 300 && streaming.elapsed() < 20000) {
        for (int i = 0; i < 5; ++i) {
            const std::string text = "m" + std::to_string(next++);
            pending[sender.push(bob.id, "message:send", {{"to", alice.id}, {"ciphertext", text}})] = text;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        collect();
    }
    // A relay fast enough can answer every batch within the pass above: one more batch goes out
    // unanswered, so that the kill always finds messages in flight.
    for (int i = 0; i < 5; ++i) {
        const std::string text = "m" + std::to_string(next++);
        pending[sender.push(bob.id, "message:send", {{"to", alice.id}, {"ciphertext", text}})] = text;
    }
    first.process.kill(); // SIGKILL: no chance to save anything
    ASSERT_TRUE(first.process.waitForFinished(5000));
    EXPECT_EQ(first.process.exitStatus(), QProcess::CrashExit);
    collect();
    ASSERT_GE(confirmed.size(), 300u);
    EXPECT_GT(size_t(next), confirmed.size()) << "some were still unconfirmed at the kill";

    RelayChild second;
    ASSERT_TRUE(second.start(args));
    WsClient receiver(socketUrl(second, alice));
    ASSERT_TRUE(receiver.waitConnected());
    ASSERT_TRUE(receiver.join(alice.id, "dev_a"));
    std::set<std::string> delivered;
    spinUntil(
        [&] {
            delivered.clear();
            for (const Json& m : receiver.messages())
                delivered.insert(m["ciphertext"].get<std::string>());
            return std::includes(delivered.begin(), delivered.end(), confirmed.begin(), confirmed.end());
        },
        10000);
    std::vector<std::string> lost;
    std::set_difference(
        confirmed.begin(), confirmed.end(), delivered.begin(), delivered.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " confirmed messages lost, first " << lost.front();
    second.process.terminate();
    EXPECT_TRUE(second.process.waitForFinished(5000));
}

INSTANTIATE_TEST_SUITE_P(RelayProcessTest, RelayKillTest, ::testing::Values(0, 2048),
    [](const auto& info) { return info.param == 0 ? "DefaultLog" : "SmallLog"; });

namespace {

// Resident memory of a process, in bytes.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

struct BlobClient {
    BlobClient(QString base_, std::string token_)
        : base(std::move(base_))
        , token(std::move(token_))
    {
    }
    QString base;
    std::string token;
    QNetworkAccessManager nam;

    QNetworkReply* send(const QByteArray& method, const QString& path, const QByteArray& body = {})
    {
        QNetworkRequest request(QUrl(base + path));
        request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setTransferTimeout(30000);
        return nam.sendCustomRequest(request, method, body);
    }
    static QByteArray uploadBody(const QByteArray& bytes)
    {
        return QByteArray::fromStdString(
            Json{{"content_type", "application/octet-stream"}, {"ciphertext", bytes.toBase64().toStdString()}}
                .dump());
    }
    std::optional<QByteArray> download(const std::string& id)
    {
        QNetworkReply* reply = send("GET", QStringLiteral("/api/blobs/") + QString::fromStdString(id));
        spinUntil([reply] { return reply->isFinished(); }, 30000);
        const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        if (status != 200)
            return std::nullopt;
        return QByteArray::fromBase64(QByteArray::fromStdString(body["ciphertext"].get<std::string>()));
    }
};

QByteArray randomBlob(int size)
{
    QByteArray bytes(size, '\0');
    randombytes_buf(bytes.data(), size_t(size));
    return bytes;
}

} // namespace

// Blobs live in files, not in the relay's memory: 48 MB of uploads leave it about as big as before.
TEST(RelayProcessTest, BlobsDoNotGrowTheRelaysMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing here";
#endif
    QTemporaryDir dir;
    RelayChild relay;
    ASSERT_TRUE(relay.start({QStringLiteral("--state"), dir.filePath(QStringLiteral("relay.json"))}));
    TestIdentity aliceId;
    const Account alice = registerAt(relay.url(), aliceId);
    ASSERT_FALSE(alice.token.empty());
    BlobClient client(relay.url(), alice.token);
    const qint64 before = residentBytes(relay.process.processId());
    ASSERT_GT(before, 0);
    const QByteArray body = BlobClient::uploadBody(randomBlob(4 * 1000 * 1000));
    for (int i = 0; i < 12; ++i) {
        QNetworkReply* reply = client.send("POST", QStringLiteral("/api/blobs"), body);
        ASSERT_TRUE(spinUntil([reply] { return reply->isFinished(); }, 30000));
        ASSERT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201) << i;
        delete reply;
    }
    const qint64 after = residentBytes(relay.process.processId());
    EXPECT_LT(after - before, 40 * 1000 * 1000) << before << " -> " << after;
    relay.process.terminate();
    EXPECT_TRUE(relay.process.waitForFinished(5000));
}

// A kill -9 while blobs are uploaded: every upload the relay confirmed is there after the restart.
TEST(RelayProcessTest, EveryConfirmedBlobOutlivesAKill)
{
    QTemporaryDir dir;
    const QStringList args{QStringLiteral("--state"), dir.filePath(QStringLiteral("relay.json"))};
    RelayChild first;
    ASSERT_TRUE(first.start(args));
    TestIdentity aliceId;
    const Account alice = registerAt(first.url(), aliceId);
    ASSERT_FALSE(alice.token.empty());
    BlobClient client(first.url(), alice.token);
    std::map<QNetworkReply*, QByteArray> pending;
    std::map<std::string, QByteArray> confirmed;
    auto collect = [&] {
        for (auto it = pending.begin(); it != pending.end();) {
            if (!it->first->isFinished()) {
                ++it;
                continue;
            }
            if (it->first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201) {
                const Json body = Json::parse(it->first->readAll().toStdString(), nullptr, false);
                confirmed[body["id"].get<std::string>()] = it->second;
            }
            it = pending.erase(it);
        }
    };
    QElapsedTimer uploading;
    uploading.start();
    // Keep uploads in flight right up to the kill.
    while (confirmed.size() < 30 && uploading.elapsed() < 20000) {
        while (pending.size() < 4) {
            const QByteArray bytes = randomBlob(64 * 1024);
            pending.emplace(
                client.send("POST", QStringLiteral("/api/blobs"), BlobClient::uploadBody(bytes)), bytes);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        collect();
    }
    first.process.kill();
    ASSERT_TRUE(first.process.waitForFinished(5000));
    collect();
    ASSERT_GE(confirmed.size(), 30u);

    RelayChild second;
    ASSERT_TRUE(second.start(args));
    BlobClient again(second.url(), alice.token);
    for (const auto& [id, bytes] : confirmed)
        EXPECT_EQ(again.download(id), bytes) << id;
    second.process.terminate();
    EXPECT_TRUE(second.process.waitForFinished(5000));
}
