// This process's resident memory as the kernel reports it, for the benchmarks that measure memory.
#pragma once

#include <QByteArray>
#include <QFile>

namespace benchmem {

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; -1 when it cannot be read.
inline double statusMb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// Makes VmHWM start again from the present resident size.
inline void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

} // namespace benchmem
