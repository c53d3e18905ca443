// How this device names itself in the account's device registry: the system it runs and, where the
// platform gives one, the machine's name ("Linux · studio").
#pragma once

#include <QString>

namespace devicename {

// The label from a kernel type as QSysInfo gives it ("linux", "darwin", "winnt", ...) and a host name;
// the host is left out when empty or "localhost".
QString label(const QString& kernelType, const QString& hostName);

// This machine's label.
QString thisDevice();

} // namespace devicename
