#include "crypto/private_file.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

[[noreturn]] void failed(const char* what, const QString& path, int error)
{
    throw std::runtime_error(
        std::string(what) + " " + QFileInfo(path).fileName().toStdString() + ": " + std::strerror(error));
}

} // namespace

PrivateFile::PrivateFile(const QString& destination)
    : m_destination(destination)
{
    QByteArray temporary = QFile::encodeName(destination) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        failed("cannot write", destination, errno);
    m_temporary = QFile::decodeName(temporary);
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(temporary.constData());
        failed("cannot write", destination, EIO);
    }
}

PrivateFile::~PrivateFile()
{
    if (m_committed)
        return;
    m_file.close();
    ::unlink(QFile::encodeName(m_temporary).constData());
}

void PrivateFile::commit()
{
    if (!m_file.flush())
        failed("cannot write", m_destination, EIO);
    if (::fsync(m_file.handle()) != 0)
        failed("cannot write", m_destination, errno);
    m_file.close();
    if (::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_destination).constData())
        != 0)
        failed("cannot write", m_destination, errno);
    m_committed = true;
}
