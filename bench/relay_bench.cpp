// The local relay under load: 200 clients, each sending 100 messages of about 1 KB to the next one,
// through the relay program with a state file. Reports the throughput with every message sent at once,
// and the delivery latency at 10 messages per second per client. Every message must arrive exactly
// once; a run where one does not is reported as an error.
//
// The clients run on QUORVEL_RELAY_BENCH_THREADS threads (4), as separate programs would; a single
// event loop watching all 200 sockets would measure itself more than the relay. They speak WebSocket
// with the small client below (TCP_NODELAY, like the application's): the application's own client
// keeps its timers on one process-wide clock and belongs to one thread.
// QUORVEL_RELAY_BENCH_CLIENTS and QUORVEL_RELAY_BENCH_MESSAGES shrink the run (the CTest smoke run);
// QUORVEL_RELAY_BENCH_EXE runs another build of the relay program.
//
// The baseline is a plain echo over the same WebSocket library (this program started with "--echo",
// every text frame sent straight back, flushed like the relay's): the same clients send each message
// and, once it is back, an acknowledgement of the relay's size, so the echo moves the frames a relay
// moves per message without storing or routing anything. Its CPU per message is what the relay's
// own work is measured against.
#include "core/json.h"
#include "relay_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMessageBytes = 1000;
constexpr int kIntervalMs = 100; // 10 messages per second per client in the latency run

int setting(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ensureApp()
{
    // Qt's own event dispatcher, as in the relay: GLib's wakes its loop for every write notifier
    // switched on or off, and the clients share the machine with the relay they measure.
    qputenv("QT_NO_GLIB", "1");
    static int argc = 1;
    static char name[] = "relay_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// Runs the event loop until done() holds; sleeps while nothing happens, so the clients' own work is
// all the bench spends.
bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick; // wakes the wait below now and then
    tick.start(5);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::string base64(const unsigned char* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).toBase64().toStdString();
}

// A registration bundle the relay accepts: identity key, signing key and a signed prekey.
Json registrationBundle()
{
    unsigned char signPub[crypto_sign_PUBLICKEYBYTES], signSecret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(signPub, signSecret);
    unsigned char identity[32], prekey[32], signature[crypto_sign_BYTES];
    randombytes_buf(identity, sizeof identity);
    randombytes_buf(prekey, sizeof prekey);
    crypto_sign_detached(signature, nullptr, prekey, sizeof prekey, signSecret);
    return {{"identity_key", base64(identity, sizeof identity)},
        {"signing_key", base64(signPub, sizeof signPub)}, {"registration_id", 1},
        {"signed_prekey",
            {{"key_id", 1}, {"public_key", base64(prekey, sizeof prekey)},
                {"signature", base64(signature, sizeof signature)}}},
        {"one_time_prekeys", Json::array()}};
}

// A minimal WebSocket client: the upgrade, masked text frames out, unfragmented frames in.
class BenchSocket : public QObject {
public:
    explicit BenchSocket(std::function<void(const QByteArray&)> onText)
        : onText_(std::move(onText))
    {
        connect(&socket_, &QTcpSocket::connected, this, [this] {
            socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            socket_.write(request_);
        });
        connect(&socket_, &QTcpSocket::readyRead, this, &BenchSocket::onReadable);
    }
    void open(quint16 port, const QByteArray& target)
    {
        request_ = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
              "dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n";
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    void sendText(const QByteArray& text) { send(0x1, text); }

private:
    void send(quint8 opcode, const QByteArray& payload)
    {
        QByteArray frame;
        frame.append(char(0x80 | opcode));
        const qsizetype n = payload.size();
        if (n < 126) {
            frame.append(char(0x80 | n));
        } else if (n < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char(n >> 8)).append(char(n & 0xff));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(n) >> shift) & 0xff));
        }
        const quint32 key = ++maskCounter_ * 2654435761u;
        const char mask[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
        frame.append(mask, 4);
        const qsizetype start = frame.size();
        frame.append(payload);
        for (qsizetype i = 0; i < n; ++i)
            frame[start + i] = char(frame[start + i] ^ mask[i % 4]);
        if (open_)
            socket_.write(frame);
        else
            queued_ += frame;
    }
    void onReadable()
    {
        buffer_ += socket_.readAll();
        if (!open_) {
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            if (!buffer_.startsWith("HTTP/1.1 101")) {
                socket_.abort();
                return;
            }
            buffer_.remove(0, end + 4);
            open_ = true;
            socket_.write(queued_);
            queued_.clear();
        }
        qsizetype at = 0;
        while (buffer_.size() - at >= 2) {
            const quint8 opcode = quint8(buffer_[at]) & 0x0f;
            quint64 length = quint8(buffer_[at + 1]) & 0x7f;
            qsizetype header = 2;
            if (length == 126 || length == 127) {
                const int bytes = length == 126 ? 2 : 8;
                if (buffer_.size() - at < 2 + bytes)
                    break;
                length = 0;
                for (int i = 0; i < bytes; ++i)
                    length = (length << 8) | quint8(buffer_[at + 2 + i]);
                header += bytes;
            }
            if (quint64(buffer_.size() - at - header) < length)
                break;
            const QByteArray payload = buffer_.mid(at + header, qsizetype(length));
            at += header + qsizetype(length);
            if (opcode == 0x1)
                onText_(payload);
            else if (opcode == 0x9)
                send(0xA, payload); // pong
        }
        buffer_.remove(0, at);
    }

    std::function<void(const QByteArray&)> onText_;
    QTcpSocket socket_;
    QByteArray request_;
    QByteArray buffer_;
    QByteArray queued_;
    bool open_ = false;
    quint32 maskCounter_ = 0;
};

struct Client {
    int index = 0;
    std::string accountId;
    std::string token;
    std::string to; // the next client's account
    std::unique_ptr<BenchSocket> socket;
    int nextRef = 1;
    std::map<std::string, qint64> sentAt; // ref -> when
    int sent = 0;

    void sendFrame(const Json& frame) { socket->sendText(json::dump(frame)); }
    void sendMessage(int seq)
    {
        const qint64 at = nowNs();
        std::string text = std::to_string(index) + '.' + std::to_string(seq) + '.' + std::to_string(at) + '.';
        text.resize(kMessageBytes, 'x');
        const std::string ref = std::to_string(++nextRef);
        sentAt[ref] = at;
        sendFrame(Json::array({"1", ref, "queue:" + accountId, "message:send",
            {{"to", to}, {"ciphertext", text}, {"type", "seal"}}}));
        ++sent;
    }
};

// Some of the clients on a thread of their own, as separate client processes would be: no event loop
// watches all 200 sockets.
struct Worker {
    Worker()
    {
        thread.start();
        context = new QObject;
        context->moveToThread(&thread);
    }
    ~Worker()
    {
        run([this] {
            timers.clear();
            for (Client* c : clients)
                c->socket.reset();
        });
        thread.quit();
        thread.wait();
        delete context;
    }
    // Runs work on the thread and waits for it: also the barrier after which its figures can be read.
    void run(std::function<void()> work)
    {
        QMetaObject::invokeMethod(context, std::move(work), Qt::BlockingQueuedConnection);
    }
    void post(std::function<void()> work)
    {
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
    }

    QThread thread;
    QObject* context = nullptr;
    std::vector<Client*> clients;
    std::vector<std::unique_ptr<QTimer>> timers;
    std::vector<double> deliveryMs;
    std::vector<double> confirmMs;
};

// Each client sends to the next one; the clients are spread over the worker threads.
std::vector<std::unique_ptr<Worker>> spreadOver(const std::vector<std::unique_ptr<Client>>& clients)
{
    const size_t count = clients.size();
    for (size_t i = 0; i < count; ++i)
        clients[i]->to = clients[(i + 1) % count]->accountId;
    const size_t threads = std::min(count, size_t(setting("QUORVEL_RELAY_BENCH_THREADS", 4)));
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t t = 0; t < threads; ++t)
        workers.push_back(std::make_unique<Worker>());
    for (const auto& client : clients)
        workers[size_t(client->index) % threads]->clients.push_back(client.get());
    return workers;
}

// CPU time (user and system, every thread) a process has used so far, in seconds.
double cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong())
        / double(sysconf(_SC_CLK_TCK));
}

void raiseTo(std::atomic<qint64>& value, qint64 candidate)
{
    qint64 current = value.load();
    while (candidate > current && !value.compare_exchange_weak(current, candidate)) { }
}

// The relay program, its accounts and one connected client per account; started once.
class Load {
public:
    static Load& instance()
    {
        ensureApp(); // before any member that needs it
        static Load load;
        return load;
    }
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int clients() const { return int(clients_.size()); }
    int messages() const { return messages_; }
    // CPU time the relay process has used so far, in seconds.
    double relayCpuSeconds() const { return cpuSecondsOf(relay_.processId()); }

    void reset()
    {
        for (auto& worker : workers_) {
            worker->run([w = worker.get()] {
                w->deliveryMs.clear();
                w->confirmMs.clear();
                for (Client* c : w->clients)
                    c->sent = 0;
            });
        }
        delivered_.assign(clients_.size(), std::vector<int>(size_t(messages_), 0));
        received = confirmed = 0;
        lastDeliveryNs = lastConfirmNs = 0;
    }
    void forEachWorker(const std::function<void(Worker&)>& work)
    {
        for (auto& worker : workers_)
            work(*worker);
    }
    // After a barrier on every worker: lost and duplicated messages, and the latencies.
    void collect(int& lost, int& duplicated, std::vector<double>& deliveryMs, std::vector<double>& confirmMs)
    {
        lost = duplicated = 0;
        for (auto& worker : workers_) {
            worker->run([] {});
            deliveryMs.insert(deliveryMs.end(), worker->deliveryMs.begin(), worker->deliveryMs.end());
            confirmMs.insert(confirmMs.end(), worker->confirmMs.begin(), worker->confirmMs.end());
        }
        for (const auto& perSender : delivered_) {
            for (int copies : perSender) {
                lost += copies == 0;
                duplicated += copies > 1;
            }
        }
    }

    std::atomic<int> received = 0;
    std::atomic<int> confirmed = 0;
    std::atomic<qint64> lastDeliveryNs = 0;
    std::atomic<qint64> lastConfirmNs = 0;

private:
    Load()
        : messages_(setting("QUORVEL_RELAY_BENCH_MESSAGES", 100))
    {
        if (sodium_init() < 0) {
            error_ = "libsodium failed";
            return;
        }
        const int count = setting("QUORVEL_RELAY_BENCH_CLIENTS", 200);
        // Another build of the relay may stand in, to compare the two in one sitting.
        bench::RelayProcess::Options options;
        options.program = qEnvironmentVariable("QUORVEL_RELAY_BENCH_EXE", options.program);
        base_
            = relay_.start({QStringLiteral("--state"), dir_.filePath(QStringLiteral("relay.json"))}, options);
        if (base_.isEmpty()) {
            error_ = "the relay did not start";
            return;
        }
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<Client>();
            client->index = i;
            if (!registerClient(*client))
                return;
            clients_.push_back(std::move(client));
        }
        workers_ = spreadOver(clients_);
        const quint16 port = quint16(QUrl(base_).port());
        for (auto& worker : workers_) {
            worker->run([this, w = worker.get(), port] {
                for (Client* c : w->clients) {
                    c->socket = std::make_unique<BenchSocket>(
                        [this, w, c](const QByteArray& text) { onFrame(*w, *c, text); });
                    c->socket->open(port,
                        "/socket/websocket?token=" + QUrl::toPercentEncoding(QString::fromStdString(c->token))
                            + "&vsn=2.0.0");
                    c->sendFrame(Json::array({"1", "1", "queue:" + c->accountId, "phx_join",
                        {{"build", 153}, {"platform", "ios"},
                            {"device_id", "d" + std::to_string(c->index)}}}));
                }
            });
        }
        if (!spinUntil([&] { return joined_.load() == count; }, 30000))
            error_ = "not every client joined";
    }
    ~Load()
    {
        workers_.clear();
        clients_.clear();
        relay_.stop();
    }

    bool registerClient(Client& client)
    {
        QNetworkRequest request(QUrl(base_ + QStringLiteral("/api/register")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = nam_.post(request, json::dump(registrationBundle()));
        spinUntil([reply] { return reply->isFinished(); }, 10000);
        const auto body = json::tryParse(reply->readAll());
        delete reply;
        if (!body || !body->contains("token")) {
            error_ = "registration failed";
            return false;
        }
        client.accountId = (*body)["account_id"];
        client.token = (*body)["token"];
        return true;
    }

    // On the client's worker thread.
    void onFrame(Worker& worker, Client& client, const QByteArray& text)
    {
        const auto frame = json::tryParse(text);
        if (!frame || !frame->is_array() || frame->size() != 5)
            return;
        const Json& event = (*frame)[3];
        const Json& payload = (*frame)[4];
        if (event == "phx_reply" && (*frame)[1].is_string()) {
            const std::string ref = (*frame)[1];
            if (ref == "1") {
                if (payload["status"] == "ok")
                    ++joined_;
                return;
            }
            const auto it = client.sentAt.find(ref);
            if (it == client.sentAt.end())
                return;
            if (payload["status"] == "ok") {
                const qint64 now = nowNs();
                worker.confirmMs.push_back(double(now - it->second) / 1e6);
                raiseTo(lastConfirmNs, now);
                ++confirmed;
            }
            client.sentAt.erase(it);
        } else if (event == "message:new") {
            const qint64 now = nowNs();
            const std::string ciphertext = payload["ciphertext"];
            const QList<QByteArray> parts = QByteArray::fromStdString(ciphertext).split('.');
            const int sender = parts.value(0).toInt();
            const int seq = parts.value(1).toInt();
            if (sender >= 0 && sender < clients() && seq >= 0 && seq < messages_) {
                // Each message has one receiver, so one thread writes its cell.
                ++delivered_[size_t(sender)][size_t(seq)];
                worker.deliveryMs.push_back(double(now - parts.value(2).toLongLong()) / 1e6);
            }
            raiseTo(lastDeliveryNs, now);
            client.sendFrame(Json::array({"1", std::to_string(++client.nextRef), "queue:" + client.accountId,
                "message:ack", {{"id", payload["id"]}}}));
            ++received;
        }
    }

    const int messages_;
    QTemporaryDir dir_;
    bench::RelayProcess relay_;
    QString base_;
    QNetworkAccessManager nam_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::vector<int>> delivered_; // [sender][seq] -> copies received
    std::atomic<int> joined_ = 0;
    std::string error_;
};

// The echo program and one connected client per (made-up) account; started once.
class EchoLoad {
public:
    static EchoLoad& instance()
    {
        ensureApp();
        static EchoLoad load;
        return load;
    }
    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int total() const { return int(clients_.size()) * messages_; }
    double echoCpuSeconds() const { return cpuSecondsOf(echo_.processId()); }
    void forEachWorker(const std::function<void(Worker&)>& work)
    {
        for (auto& worker : workers_)
            work(*worker);
    }
    void reset()
    {
        for (auto& worker : workers_) {
            worker->run([w = worker.get()] {
                w->deliveryMs.clear();
                for (Client* c : w->clients)
                    c->sent = 0;
            });
        }
        received = acknowledged = 0;
    }
    std::vector<double> deliveryMs()
    {
        std::vector<double> all;
        for (auto& worker : workers_) {
            worker->run([] {});
            all.insert(all.end(), worker->deliveryMs.begin(), worker->deliveryMs.end());
        }
        return all;
    }
    int messages() const { return messages_; }

    std::atomic<int> received = 0;
    std::atomic<int> acknowledged = 0;

private:
    EchoLoad()
        : messages_(setting("QUORVEL_RELAY_BENCH_MESSAGES", 100))
    {
        const int count = setting("QUORVEL_RELAY_BENCH_CLIENTS", 200);
        // Started as the relay is, in its place.
        bench::RelayProcess::Options options;
        options.program = QCoreApplication::applicationFilePath();
        options.freePort = false;
        const QString base = echo_.start({QStringLiteral("--echo")}, options);
        if (base.isEmpty()) {
            error_ = "the echo did not start";
            return;
        }
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<Client>();
            client->index = i;
            // Ids as long as the relay's, so the frames are the same size.
            client->accountId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            clients_.push_back(std::move(client));
        }
        workers_ = spreadOver(clients_);
        const quint16 port = quint16(QUrl(base).port());
        for (auto& worker : workers_) {
            worker->run([this, w = worker.get(), port] {
                for (Client* c : w->clients) {
                    c->socket = std::make_unique<BenchSocket>(
                        [this, w, c](const QByteArray& text) { onFrame(*w, *c, text); });
                    c->socket->open(port, "/socket/websocket?vsn=2.0.0");
                    c->sendFrame(
                        Json::array({"1", "1", "queue:" + c->accountId, "phx_join", Json::object()}));
                }
            });
        }
        if (!spinUntil([&] { return joined_.load() == count; }, 30000))
            error_ = "not every client was echoed";
    }
    ~EchoLoad()
    {
        workers_.clear();
        clients_.clear();
        echo_.stop();
    }

    // On the client's worker thread: parsed as the relay's clients parse theirs.
    void onFrame(Worker& worker, Client& client, const QByteArray& text)
    {
        const auto frame = json::tryParse(text);
        if (!frame || !frame->is_array() || frame->size() != 5)
            return;
        const Json& event = (*frame)[3];
        if (event == "phx_join") {
            ++joined_;
        } else if (event == "message:send") {
            // Sent as "<sender>.<seq>.<ns>.": the round trip, as the relay's delivery time.
            const std::string ciphertext = (*frame)[4]["ciphertext"];
            const QList<QByteArray> parts = QByteArray::fromStdString(ciphertext).split('.');
            worker.deliveryMs.push_back(double(nowNs() - parts.value(2).toLongLong()) / 1e6);
            client.sendFrame(Json::array({"1", std::to_string(++client.nextRef), "queue:" + client.accountId,
                "message:ack", {{"id", randomId()}}}));
            ++received;
        } else if (event == "message:ack") {
            ++acknowledged;
        }
    }
    static std::string randomId()
    {
        unsigned char bytes[12];
        randombytes_buf(bytes, sizeof bytes);
        static const char digits[] = "0123456789abcdef";
        std::string id;
        for (unsigned char b : bytes) {
            id += digits[b >> 4];
            id += digits[b & 15];
        }
        return id;
    }

    const int messages_;
    bench::RelayProcess echo_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<int> joined_ = 0;
    std::string error_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// On the worker's thread: its clients send all their messages at once, taking turns.
void sendAll(Worker& w, int messages)
{
    for (int seq = 0; seq < messages; ++seq) {
        for (Client* c : w.clients)
            c->sendMessage(seq);
    }
}

// On the worker's thread: each of its clients sends `messages` messages, one every 100 ms, the clients
// spread evenly over the interval.
void startPaced(Worker& w, int messages)
{
    const int clients = setting("QUORVEL_RELAY_BENCH_CLIENTS", 200);
    for (Client* c : w.clients) {
        auto timer = std::make_unique<QTimer>();
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(kIntervalMs);
        QTimer* t = timer.get();
        QObject::connect(t, &QTimer::timeout, t, [c, t, messages] {
            c->sendMessage(c->sent);
            if (c->sent >= messages)
                t->stop();
        });
        QTimer::singleShot(c->index * kIntervalMs / clients, t, [c, t, messages] {
            c->sendMessage(0);
            if (c->sent < messages)
                t->start();
        });
        w.timers.push_back(std::move(timer));
    }
}

// The server's CPU time over a run, in all and per message.
void countCpu(benchmark::State& state, const std::string& server, double seconds, int messages)
{
    state.counters[server + "_cpu_s"] = seconds;
    state.counters[server + "_cpu_us_per_msg"] = seconds * 1e6 / double(messages);
}

// Waits for every message to arrive and be confirmed, then checks that each came exactly once.
bool settle(benchmark::State& state, Load& load, int timeoutMs, std::vector<double>& deliveryMs,
    std::vector<double>& confirmMs)
{
    const int expected = load.clients() * load.messages();
    spinUntil([&] { return load.received >= expected && load.confirmed >= expected; }, timeoutMs);
    spinUntil([] { return false; }, 200); // duplicates would show up now
    int lost = 0, duplicated = 0;
    load.collect(lost, duplicated, deliveryMs, confirmMs);
    state.counters["messages"] = expected;
    state.counters["lost"] = lost;
    state.counters["duplicated"] = duplicated;
    state.counters["unconfirmed"] = expected - load.confirmed;
    if (lost || duplicated || load.confirmed != expected) {
        state.SkipWithError("not every message was delivered exactly once and confirmed");
        return false;
    }
    return true;
}

// Every client sends all its messages at once.
void BM_RelayThroughput(benchmark::State& state)
{
    Load& load = Load::instance();
    if (!load.ready()) {
        state.SkipWithError(load.error().c_str());
        return;
    }
    for (auto _ : state) {
        load.reset();
        const double cpuBefore = load.relayCpuSeconds();
        const qint64 start = nowNs();
        load.forEachWorker([&](Worker& w) { w.post([&w, &load] { sendAll(w, load.messages()); }); });
        std::vector<double> deliveryMs, confirmMs;
        if (!settle(state, load, 120000, deliveryMs, confirmMs))
            return;
        const double deliveredS = double(load.lastDeliveryNs - start) / 1e9;
        const double confirmedS = double(load.lastConfirmNs - start) / 1e9;
        state.SetIterationTime(deliveredS);
        state.counters["delivered_per_s"] = double(load.clients() * load.messages()) / deliveredS;
        state.counters["confirmed_per_s"] = double(load.clients() * load.messages()) / confirmedS;
        countCpu(state, "relay", load.relayCpuSeconds() - cpuBefore, load.clients() * load.messages());
    }
}
BENCHMARK(BM_RelayThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Each client sends one message every 100 ms, the clients spread evenly over the interval.
void BM_RelayDeliveryLatency(benchmark::State& state)
{
    Load& load = Load::instance();
    if (!load.ready()) {
        state.SkipWithError(load.error().c_str());
        return;
    }
    for (auto _ : state) {
        load.reset();
        const double cpuBefore = load.relayCpuSeconds();
        const qint64 start = nowNs();
        load.forEachWorker([&](Worker& w) { w.run([&w, &load] { startPaced(w, load.messages()); }); });
        std::vector<double> deliveryMs, confirmMs;
        const bool settled
            = settle(state, load, load.messages() * kIntervalMs + 60000, deliveryMs, confirmMs);
        load.forEachWorker([](Worker& w) { w.run([&w] { w.timers.clear(); }); });
        if (!settled)
            return;
        state.SetIterationTime(double(load.lastDeliveryNs - start) / 1e9);
        state.counters["delivery_p50_ms"] = percentile(deliveryMs, 0.50);
        state.counters["delivery_p99_ms"] = percentile(deliveryMs, 0.99);
        state.counters["delivery_max_ms"] = percentile(deliveryMs, 1.0);
        state.counters["confirm_p50_ms"] = percentile(confirmMs, 0.50);
        state.counters["confirm_p99_ms"] = percentile(confirmMs, 0.99);
        countCpu(state, "relay", load.relayCpuSeconds() - cpuBefore, load.clients() * load.messages());
    }
}
BENCHMARK(BM_RelayDeliveryLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The baseline: every client sends all its messages at once through the echo.
void BM_EchoThroughput(benchmark::State& state)
{
    EchoLoad& load = EchoLoad::instance();
    if (!load.ready()) {
        state.SkipWithError(load.error().c_str());
        return;
    }
    for (auto _ : state) {
        load.reset();
        const double cpuBefore = load.echoCpuSeconds();
        const qint64 start = nowNs();
        load.forEachWorker([&](Worker& w) { w.post([&w, &load] { sendAll(w, load.messages()); }); });
        if (!spinUntil([&] { return load.acknowledged >= load.total(); }, 120000)) {
            state.SkipWithError("not every message came back");
            return;
        }
        state.SetIterationTime(double(nowNs() - start) / 1e9);
        state.counters["messages"] = load.total();
        countCpu(state, "echo", load.echoCpuSeconds() - cpuBefore, load.total());
    }
}
BENCHMARK(BM_EchoThroughput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The baseline at the latency run's pace: each client sends one message every 100 ms.
void BM_EchoDeliveryLatency(benchmark::State& state)
{
    EchoLoad& load = EchoLoad::instance();
    if (!load.ready()) {
        state.SkipWithError(load.error().c_str());
        return;
    }
    for (auto _ : state) {
        load.reset();
        const double cpuBefore = load.echoCpuSeconds();
        const qint64 start = nowNs();
        load.forEachWorker([&](Worker& w) { w.run([&w, &load] { startPaced(w, load.messages()); }); });
        const bool settled = spinUntil(
            [&] { return load.acknowledged >= load.total(); }, load.messages() * kIntervalMs + 60000);
        load.forEachWorker([](Worker& w) { w.run([&w] { w.timers.clear(); }); });
        if (!settled) {
            state.SkipWithError("not every message came back");
            return;
        }
        state.SetIterationTime(double(nowNs() - start) / 1e9);
        const std::vector<double> deliveryMs = load.deliveryMs();
        state.counters["messages"] = load.total();
        state.counters["delivery_p50_ms"] = percentile(deliveryMs, 0.50);
        state.counters["delivery_p99_ms"] = percentile(deliveryMs, 0.99);
        countCpu(state, "echo", load.echoCpuSeconds() - cpuBefore, load.total());
    }
}
BENCHMARK(BM_EchoDeliveryLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The echo program: every text frame goes straight back to its sender.
int runEcho(int argc, char** argv)
{
    qputenv("QT_NO_GLIB", "1"); // as the relay runs
    QCoreApplication app(argc, argv);
    // Sockets set up as the relay's: no delay for small writes, then handed to the WebSocket server.
    QTcpServer tcp;
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    if (!tcp.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&tcp, &QTcpServer::newConnection, &tcp, [&tcp, &server] {
        while (QTcpSocket* socket = tcp.nextPendingConnection()) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            server.handleConnection(socket);
        }
    });
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server] {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            socket->setParent(&server);
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [socket](const QString& text) {
                socket->sendTextMessage(text);
                socket->flush();
            });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    std::printf("echo listening on http://127.0.0.1:%u\n", unsigned(tcp.serverPort()));
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--echo") == 0)
        return runEcho(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
