#include "screens/save_dialog.h"

#include "l10n/l10n.h"
#include "models/file_name.h"
#include "widgets/common.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <memory>

namespace savedialog {

namespace {

SaveHandler& saveHandler()
{
    static SaveHandler handler;
    return handler;
}

OpenHandler& openHandler()
{
    static OpenHandler handler;
    return handler;
}

QString startFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !downloads.isEmpty() && QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

// Calls `callback` once: with the answer, or with none when the dialog goes without one.
template <typename Answer> struct Once {
    std::function<void(Answer)> callback;
    bool called = false;
    void operator()(Answer answer)
    {
        if (called)
            return;
        called = true;
        callback(std::move(answer));
    }
};

} // namespace

void setSaveHandler(SaveHandler handler)
{
    saveHandler() = std::move(handler);
}

void setOpenHandler(OpenHandler handler)
{
    openHandler() = std::move(handler);
}

bool copyOver(const QString& path, const QString& target)
{
    if (QFileInfo(path).canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return QFileInfo(path).isFile();
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // Written beside the target and moved over it only once whole: a copy that fails halfway leaves
    // the file the user had there as it was.
    QSaveFile copy(target);
    if (!copy.open(QIODevice::WriteOnly))
        return false;
    constexpr qint64 kChunk = 1 << 20;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(kChunk);
        if (chunk.isEmpty() || copy.write(chunk) != chunk.size()) {
            copy.cancelWriting();
            return false;
        }
    }
    return copy.commit();
}

void saveCopy(QWidget* context, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done)
{
    saveCopy(context, L10n::of(context).t("dialog_save"), path, suggestedName, std::move(done));
}

void saveCopy(QWidget* context, const QString& title, const QString& path, const QString& suggestedName,
    std::function<void(std::optional<QString> target)> done)
{
    // A name that came with a received file never picks the folder: only its last component is
    // offered, inside the downloads folder.
    const QString name = filename::received(suggestedName).value_or(L10n::of(context).t("file_unnamed"));
    if (saveHandler()) {
        saveHandler()(context, path, name, std::move(done));
        return;
    }
    const QString folder = startFolder();
    auto* dialog = new QFileDialog(context, title, folder);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDirectory(folder);
    dialog->selectFile(name);
    auto once = std::make_shared<Once<std::optional<QString>>>();
    once->callback = std::move(done);
    QPointer<QWidget> guard(context);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [once, path, guard](const QString& target) {
        if (copyOver(path, target)) {
            (*once)(target);
            return;
        }
        // The user chose where it goes: say that nothing went there.
        if (guard)
            showQuorvelSnack(guard, L10n::of(guard).t("st_forward_not_saved"), SnackKind::error);
        (*once)(std::nullopt);
    });
    // Cancelled or closed: the answer is none once the dialog has gone.
    QObject::connect(dialog, &QObject::destroyed, [once] { (*once)(std::nullopt); });
    dialog->open();
}

void openFile(QWidget* context, const QString& title, const QString& filter,
    std::function<void(std::optional<QString> path)> chosen)
{
    if (openHandler()) {
        openHandler()(context, title, filter, std::move(chosen));
        return;
    }
    auto* dialog = new QFileDialog(context, title, startFolder(), filter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    auto once = std::make_shared<Once<std::optional<QString>>>();
    once->callback = std::move(chosen);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
        [once](const QString& path) { (*once)(std::optional<QString>(path)); });
    QObject::connect(dialog, &QObject::destroyed, [once] { (*once)(std::nullopt); });
    dialog->open();
}

} // namespace savedialog
