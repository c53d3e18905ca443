// quorvel-relay: the local relay for development, ./scripts/run and tests.
#include "relay_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace {

// Write end at index 1, read end at index 0. Both are global because a signal handler gets no
// argument through which it could reach them.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls, allocation and stdio are not allowed. write() is
// async-signal-safe, so the handler just sends one byte and leaves the real work to the event
// loop.
void onTerminate(int)
{
    const char byte = 1;
    // The result is taken to satisfy the compiler and then ignored: a handler has no way to report
    // a failed write.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so that the state file gets its final snapshot.
void quitOnSignals(QCoreApplication& app)
{
    // Without a pipe the handlers are not installed, so both signals keep their default action and
    // end the process at once, with no final snapshot.
    if (::pipe(g_signalPipe) != 0)
        return;
    // The app owns the notifier. The byte is never read from the pipe, since its arrival alone is
    // what calls quit.
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // Installed last, so that a signal can't reach the handler before the pipe and its notifier
    // exist.
    std::signal(SIGINT, onTerminate);
    std::signal(SIGTERM, onTerminate);
}

// The option wins over the environment variable. With neither set the result is empty, and
// RelayServer's constructor then makes a random key.
QByteArray secretSetting(
    const QCommandLineParser& args, const QCommandLineOption& option, const char* envName)
{
    if (args.isSet(option)) {
        const QString value = args.value(option);
        if (value.startsWith(QLatin1Char('@'))) { // read it from a file, away from the process list
            QFile file(value.mid(1));
            // Trimming drops the newline that editors leave at the end of a file. It also means
            // that a secret kept in a file can't begin or end with whitespace.
            if (file.open(QIODevice::ReadOnly))
                return file.readAll().trimmed();
            std::fprintf(stderr, "quorvel-relay: cannot read %s\n", qPrintable(value.mid(1)));
            // Ends here rather than falling back to the environment or a random key, which would
            // start the relay with another secret than the one asked for.
            std::exit(2);
        }
        return value.toUtf8();
    }
    return qgetenv(envName);
}

// Since it never returns, callers can go on to use the checked value without an else branch. Exit
// code 2 marks bad arguments, while main returns 1 when the relay can't start.
[[noreturn]] void usageError(const QString& message)
{
    std::fprintf(stderr, "quorvel-relay: %s\n", qPrintable(message));
    std::exit(2);
}

// The fallback is returned unchecked. toInt refuses trailing text and overflow as well, so "12x"
// and "2147483648" both end in usageError, as does "-1".
int intValue(const QCommandLineParser& args, const QCommandLineOption& option, int fallback)
{
    if (!args.isSet(option))
        return fallback;
    bool ok = false;
    const int value = args.value(option).toInt(&ok);
    if (!ok || value < 0)
        usageError(QStringLiteral("--%1 needs a non-negative number").arg(option.names().first()));
    return value;
}

// Like intValue, but for 64-bit amounts and with both bounds included: with 1 and 36500, "1" and
// "36500" pass and "0" is refused.
qint64 int64Value(const QCommandLineParser& args, const QCommandLineOption& option, qint64 fallback,
    qint64 least, qint64 most)
{
    if (!args.isSet(option))
        return fallback;
    bool ok = false;
    const qint64 value = args.value(option).toLongLong(&ok);
    if (!ok || value < least || value > most)
        usageError(QStringLiteral("--%1 needs a number from %2 to %3")
                       .arg(option.names().first())
                       .arg(least)
                       .arg(most));
    return value;
}

} // namespace

// Turns the command line into a RelayConfig, starts the server and runs the event loop. The two
// process settings come first because Qt picks its event dispatcher when the application object is
// made, and the allocator setting should hold from the first allocations on.
int main(int argc, char** argv)
{
    // No fast bins: with them, every allocation of a kilobyte or more (each message, each frame) first
    // sweeps the small blocks freed since into the heap. Small blocks still come from the per-thread cache.
    ::mallopt(M_MXFAST, 0);
    // Qt's own event dispatcher rather than GLib's: GLib wakes its loop and rebuilds its poll list
    // each time a socket's write notifier is switched on or off, which Qt does for every frame sent.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-relay"));

    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral("Local relay for Quorvel development and tests."));
    args.addHelpOption();
    const QCommandLineOption portOpt(
        QStringList{"p", "port"}, "Port to listen on (0 picks a free one).", "port", "0");
    const QCommandLineOption listenOpt("listen", "Loopback address to listen on.", "address", "127.0.0.1");
    const QCommandLineOption portFileOpt("port-file", "Write the chosen port to this file.", "file");
    const QCommandLineOption stateOpt("state",
        "Keep the relay's state in this JSON file, and blobs as owner-only files in the folder FILE.blobs "
        "(without it: in memory, blobs in a temporary folder).",
        "file");
    const QCommandLineOption snapshotOpt("snapshot-log-bytes",
        "Fold the state file's log into a new snapshot once it is this long and four times the last "
        "snapshot (default: 8388608, 8 MiB).",
        "bytes");
    const QCommandLineOption blobQuotaOpt(
        "blob-quota", "Bytes of blobs each account may keep (default: 1073741824, 1 GiB).", "bytes");
    const QCommandLineOption blobDaysOpt(
        "blob-days", "Days a blob is kept after its upload, then removed (default: 30).", "days");
    const QCommandLineOption powBitsOpt(
        "pow-bits", "Proof-of-work bits demanded at registration (0 = off).", "bits");
    const QCommandLineOption powKeyOpt("pow-key",
        "MAC key of proof-of-work challenges, or @file (default: "
        "QUORVEL_RELAY_POW_KEY, else random).",
        "key");
    const QCommandLineOption capOpt("device-cap", "Devices allowed per account.", "n");
    const QCommandLineOption maxBodyOpt("max-body", "Largest request body in bytes.", "bytes");
    const QCommandLineOption turnSecretOpt("turn-secret",
        "Shared TURN secret, or @file (default: QUORVEL_RELAY_TURN_SECRET, "
        "else random).",
        "secret");
    const QCommandLineOption turnUriOpt("turn-uri", "TURN URI handed out (repeatable).", "uri");
    const QCommandLineOption frontendOpt("frontend", "Frontend entry host=ip[,ip...] (repeatable).", "entry");
    const QCommandLineOption minBuildOpt(
        "min-build", "Refuse joins of older builds with upgrade_required.", "n");
    const QCommandLineOption adminOpt("admin", "Enable the /admin/ routes for test switches.");
    const QCommandLineOption recordOpt("record",
        "Keep the newest received frames and requests for tests, up to this many bytes of each (default: "
        "none).",
        "bytes");
    const QCommandLineOption joinOpt(
        "join", "Join handling: normal, upgrade_required, drop or delay:<ms>.", "mode");
    const QCommandLineOption swallowOpt("swallow-heartbeats", "Never answer heartbeats.");
    const QCommandLineOption duplicateOpt("duplicate", "Deliver every message twice.");
    const QCommandLineOption reorderOpt("reorder", "Deliver messages out of order.");
    const QCommandLineOption failOpt("fail",
        "Answer a route abnormally: METHOD:PATH:STATUS[:COUNT], status may be "
        "'close' or 'hang' (repeatable).",
        "rule");
    args.addOptions({portOpt, listenOpt, portFileOpt, stateOpt, snapshotOpt, blobQuotaOpt, blobDaysOpt,
        powBitsOpt, powKeyOpt, capOpt, maxBodyOpt, turnSecretOpt, turnUriOpt, frontendOpt, minBuildOpt,
        adminOpt, recordOpt, joinOpt, swallowOpt, duplicateOpt, reorderOpt, failOpt});
    args.addPositionalArgument("port", "Port to listen on (same as --port).", "[port]");
    // Ends the process itself for --help and for options it does not know, so the code below sees
    // known options. Their values are still unchecked text.
    args.process(app);

    relay::RelayConfig config;
    QString portText = args.value(portOpt);
    // The positional port wins when both forms are given.
    if (!args.positionalArguments().isEmpty())
        portText = args.positionalArguments().first();
    bool portOk = false;
    const uint port = portText.toUInt(&portOk);
    // Checked before the cast, which would wrap: 65536 would become 0 and quietly pick a free
    // port.
    if (!portOk || port > 65535)
        usageError(QStringLiteral("bad port: %1").arg(portText));
    config.port = static_cast<quint16>(port);
    // Takes an IP address, not a host name. Text that does not parse, such as "localhost", gives a
    // null address, which start() refuses because it is not loopback.
    config.address = QHostAddress(args.value(listenOpt));
    config.statePath = args.value(stateOpt);
    // The bounds are 1 byte and 2^40 bytes (1 TiB). The config's own default serves as the
    // fallback.
    config.stateLimits.snapshotLogBytes
        = int64Value(args, snapshotOpt, config.stateLimits.snapshotLogBytes, 1, qint64(1) << 40);
    config.blobQuotaBytes = int64Value(args, blobQuotaOpt, config.blobQuotaBytes, 0, qint64(1) << 50);
    // The option counts days and the config milliseconds: 30 days become 30 * 86,400,000 =
    // 2,592,000,000, already too much for 32 bits, hence the 64-bit helper. The default is divided
    // into days first so that it takes the same path.
    config.blobLifetimeMs
        = int64Value(args, blobDaysOpt, config.blobLifetimeMs / 86'400'000, 1, 36'500) * 86'400'000;
    config.powBits = intValue(args, powBitsOpt, 0);
    if (config.powBits > 32)
        usageError(QStringLiteral("--pow-bits above 32 cannot be solved by the client"));
    config.powKey = secretSetting(args, powKeyOpt, "QUORVEL_RELAY_POW_KEY");
    config.deviceCap = intValue(args, capOpt, config.deviceCap);
    // Read as an int, so the largest limit that can be set here is 2,147,483,647 bytes.
    config.maxBodyBytes = intValue(args, maxBodyOpt, static_cast<int>(config.maxBodyBytes));
    config.turnSecret = secretSetting(args, turnSecretOpt, "QUORVEL_RELAY_TURN_SECRET");
    if (args.isSet(turnUriOpt)) {
        // The first --turn-uri replaces the config's default list instead of adding to it; without
        // the option the defaults stay.
        config.turnUris.clear();
        for (const QString& uri : args.values(turnUriOpt))
            config.turnUris.push_back(uri.toStdString());
    }
    for (const QString& entry : args.values(frontendOpt)) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        if (eq <= 0)
            usageError(QStringLiteral("bad --frontend: %1").arg(entry));
        std::vector<std::string> ips;
        for (const QString& ip : entry.mid(eq + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            ips.push_back(ip.trimmed().toStdString());
        config.frontends.emplace_back(entry.left(eq).toStdString(), ips);
    }
    config.minBuild = intValue(args, minBuildOpt, 0);
    config.admin = args.isSet(adminOpt);
    config.recordBytes = intValue(args, recordOpt, 0);

    // The switches are gathered as a JSON patch, so that RelaySwitches::apply does the checking
    // and options that are not given keep their defaults.
    relay::Json switches = relay::Json::object();
    if (args.isSet(joinOpt)) {
        const QString mode = args.value(joinOpt);
        if (mode.startsWith(QStringLiteral("delay:"))) {
            switches["join"] = "delay";
            // "delay:" is six characters long, so "delay:250" gives the mode delay and 250 ms.
            switches["join_delay_ms"] = mode.mid(6).toInt();
        } else {
            // Passed on unchecked: apply() throws for a mode it does not know, which ends in
            // usageError below.
            switches["join"] = mode.toStdString();
        }
    }
    if (args.isSet(swallowOpt))
        switches["swallow_heartbeats"] = true;
    if (args.isSet(duplicateOpt))
        switches["duplicate"] = true;
    if (args.isSet(reorderOpt))
        switches["reorder"] = true;
    if (args.isSet(failOpt)) {
        relay::Json rules = relay::Json::array();
        for (const QString& rule : args.values(failOpt)) {
            // "POST:/x:503:2" gives method POST, path /x, status 503 and count 2. ":/x:close" has
            // an empty method, which matches any method. A path can't contain a colon, as it would
            // be split too.
            const QStringList parts = rule.split(QLatin1Char(':'));
            if (parts.size() < 3 || parts.size() > 4)
                usageError(QStringLiteral("bad --fail rule: %1").arg(rule));
            relay::Json r = {{"method", parts[0].toStdString()}, {"path", parts[1].toStdString()}};
            // close and hang become the rule's mode; anything else is a status under the default
            // mode. Text that is not a number turns into 0, which apply() refuses as out of range.
            if (parts[2] == QStringLiteral("close") || parts[2] == QStringLiteral("hang"))
                r["mode"] = parts[2].toStdString();
            else
                r["status"] = parts[2].toInt();
            if (parts.size() == 4)
                r["count"] = parts[3].toInt();
            rules.push_back(r);
        }
        switches["fail"] = rules;
    }
    try {
        // Throws std::invalid_argument for bad values and the JSON library's own exceptions for
        // wrong types; the catch below takes both through their common base.
        config.switches.apply(switches);
    } catch (const std::exception& e) {
        usageError(QString::fromUtf8(e.what()));
    }

    // The config is moved from here on and must not be read again; the code below asks the server
    // for its port and address.
    relay::RelayServer server(std::move(config));
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "quorvel-relay: %s\n", qPrintable(error));
        return 1;
    }
    // Written after start(), because with port 0 the real number is known only once the socket
    // listens. The file is flushed and closed at the end of this block, before the listening line
    // is printed.
    if (args.isSet(portFileOpt)) {
        QFile file(args.value(portFileOpt));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "quorvel-relay: cannot write %s\n", qPrintable(args.value(portFileOpt)));
            return 1;
        }
        file.write(QByteArray::number(server.port()) + '\n');
    }
    quitOnSignals(app);
    std::printf("quorvel-relay listening on %s\n", qPrintable(server.baseUrl()));
    // Output to a pipe or file is buffered in blocks, so without the flush a script waiting for
    // this line might not see it while the loop runs.
    std::fflush(stdout);
    // After quit, locals are destroyed in reverse order: the server goes before the app, and its
    // destructor closes the state store while Qt is still up.
    return app.exec();
}
