// Folders and files of the application's own data are readable by this user only: what they hold
// (diagnostics, sealed media, the database) is nobody else's business, whatever the umask says.
#pragma once

#include <QFile>
#include <QString>

namespace private_folder {

constexpr QFile::Permissions kFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kFile = QFile::ReadOwner | QFile::WriteOwner;

// Creates `path` and every missing folder above it owner-only (0700). With `closeExisting` a folder
// that is there already and belongs to this user is closed to others too (the application's own
// folders); without it (a folder the user chose) it is left as it is. False when it cannot be made.
bool make(const QString& path, bool closeExisting = true);

} // namespace private_folder
