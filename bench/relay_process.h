// The relay program in a process of its own, for the benchmarks that run against it: started on a
// free port of 127.0.0.1, waited for until it says where it listens, and stopped with the benchmark
// (or when the benchmark ends in any other way).
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/prctl.h>

namespace bench {

class RelayProcess {
public:
    struct Options {
        // Another build of the relay, or a stand-in that starts and answers the same way (the relay
        // benchmark's echo).
        QString program = QStringLiteral(QUORVEL_RELAY_EXE);
        bool freePort = true; // the port argument ("0") goes first; a stand-in may choose its own
        bool forwardErrors = false; // the relay's error output goes to the benchmark's own
        int timeoutMs = 10'000; // for the start and for the address that follows it
    };

    RelayProcess() = default;
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
    ~RelayProcess() { stop(); }

    // Starts the relay with these arguments after its port ("--state <file>", "--admin", …) and waits
    // for its first line ("… http://127.0.0.1:<port>"); the address, or empty when it did not start.
    QString start(const QStringList& arguments = {}) { return start(arguments, Options()); }
    QString start(const QStringList& arguments, const Options& options)
    {
        if (options.forwardErrors)
            m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The relay goes with the benchmark, however that ends.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(
            options.program, options.freePort ? QStringList{QStringLiteral("0")} + arguments : arguments);
        if (!m_process.waitForStarted(options.timeoutMs))
            return {};
        QByteArray line;
        const QDeadlineTimer deadline(options.timeoutMs);
        while (!line.contains('\n')) {
            if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime())))
                return {};
            line += m_process.readAllStandardOutput();
        }
        line.truncate(line.indexOf('\n'));
        const qsizetype at = line.indexOf("http://");
        m_base = at < 0 ? QString() : QString::fromUtf8(line.mid(at).trimmed());
        return m_base;
    }

    // "http://127.0.0.1:<port>" once started.
    const QString& base() const { return m_base; }
    qint64 processId() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QString m_base;
};

} // namespace bench
