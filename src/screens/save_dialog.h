// The desktop's hand-over of files: a save dialog stands in for the share sheet (a copy of a file
// the state wrote goes where the user chooses) and an open dialog picks a file to read. Tests put
// handlers of their own in place of the dialogs.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace savedialog {

// Saves a copy of `path`, offering `suggestedName`; `done` runs once with the target the copy went
// to, or none when the user cancelled or the copy failed.
using SaveHandler = std::function<void(QWidget* context, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done)>;
// Picks one existing file (`filter` as the file dialog takes it); `chosen` runs once, none on cancel.
using OpenHandler = std::function<void(QWidget* context, const QString& title, const QString& filter,
    std::function<void(std::optional<QString> path)> chosen)>;

// Null puts the dialogs back.
void setSaveHandler(SaveHandler handler);
void setOpenHandler(OpenHandler handler);

void saveCopy(QWidget* context, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done);
void openFile(QWidget* context, const QString& title, const QString& filter,
    std::function<void(std::optional<QString> path)> chosen);

// Copies `path` over `target` (replacing it); false when that failed.
bool copyOver(const QString& path, const QString& target);

} // namespace savedialog
