// A hostile relay's answer to "restore from relay": a 200 whose body is a 250 MiB JSON object of
// base64 that opens under no key (QUORVEL_BENCH_ANSWER_MIB changes the size). The answer is served
// by a separate process on 127.0.0.1 so that only the client's memory is measured: the download as
// the restore makes it, then the opening of the sealed backup. Prints the time, the peak resident
// memory above the start, what the restore was told, and the machine's load.
//   build/bench/backup_answer_bench
#include "crypto/quorvel_identity.h"
#include "net/relay_api.h"
#include "state/account/backup_format.h"

#include "process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>

namespace {

using benchmem::resetPeak;
using benchmem::statusMb;

// Answers every request with the body, written a megabyte at a time, then closes.
constexpr const char* kServer = R"(
import socket, sys
port, mib = int(sys.argv[1]), int(sys.argv[2])
head, tail = b'{"ciphertext":"', b'"}'
size = mib * 1024 * 1024
body = size - len(head) - len(tail)
body -= body % 4
chunk = b'QUJD' * (1024 * 256)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(4)
print('ready', flush=True)
while True:
    c, _ = s.accept()
    data = b''
    while b'\r\n\r\n' not in data:
        more = c.recv(65536)
        if not more:
            break
        data += more
    try:
        c.sendall(b'HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n' % (len(head) + body + len(tail)))
        c.sendall(head)
        left = body
        while left > 0:
            n = min(left, len(chunk))
            c.sendall(chunk[:n])
            left -= n
        c.sendall(tail)
    except OSError:
        pass
    c.close()
)";

QCoro::Task<QString> restore(QString url, QString key)
{
    try {
        const std::optional<QByteArray> bytes
            = co_await RelayApi(url).downloadBackup(QStringLiteral("token"), backup::kMaxSealedBytes);
        if (!bytes)
            co_return QStringLiteral("no backup");
        backup::open(*bytes, key);
        co_return QStringLiteral("opened");
    } catch (const std::exception& error) {
        co_return QString::fromUtf8(error.what());
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int mib = qEnvironmentVariableIsSet("QUORVEL_BENCH_ANSWER_MIB")
        ? qEnvironmentVariableIntValue("QUORVEL_BENCH_ANSWER_MIB")
        : 250;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("server.py"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) || file.write(kServer) < 0)
        return 1;
    file.close();
    QProcess server;
    server.start(QStringLiteral("python3"), {script, QString::number(port), QString::number(mib)});
    if (!server.waitForReadyRead(10'000)) {
        std::fprintf(stderr, "the answering process did not start\n");
        return 1;
    }
    const QString key = QuorvelIdentity::deriveBackupKey(QuorvelIdentity::generate().mnemonic());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);

    const double startMb = statusMb("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const QString outcome = QCoro::waitFor(restore(url, key));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double peakMb = statusMb("VmHWM:");

    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QByteArray load = loadavg.open(QIODevice::ReadOnly) ? loadavg.readAll().trimmed() : QByteArray("?");
    std::printf("answer of %d MiB: %.1f s, resident %.1f MiB at the start, peak %.1f MiB (+%.1f); told: %s\n",
        mib, seconds, startMb, peakMb, peakMb - startMb, outcome.toUtf8().constData());
    std::printf("load average: %s\n", load.constData());
    server.kill();
    server.waitForFinished();
    return 0;
}
