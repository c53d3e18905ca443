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

// The dialog is titled "Save"; a copy that fails is said in a snack, and the target stays as it was.
void saveCopy(QWidget* context, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done);
// The same under another title.
void saveCopy(QWidget* context, const QString& title, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done);
void openFile(QWidget* context, const QString& title, const QString& filter,
    std::function<void(std::optional<QString> path)> chosen);

// Copies `path` over `target` (replacing it only once the copy is whole); false when that failed,
// and `target` is then as it was.
bool copyOver(const QString& path, const QString& target);

} // namespace savedialog
