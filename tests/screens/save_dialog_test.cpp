// The save dialog offered for a received file: whatever name the sender wrote, it opens in the
// downloads folder with only a plain file name selected, and a file bubble shows that name set apart
// from the text around it.
#include "screens/conversation/bubble_parts.h"
#include "screens/save_dialog.h"

#include "l10n/l10n.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Where the dialog must open: the downloads folder, or the home folder on a desktop without one.
QString downloadsFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return QFileInfo(!downloads.isEmpty() && QFileInfo(downloads).isDir() ? downloads : QDir::homePath())
        .absoluteFilePath();
}

} // namespace

TEST(SaveDialog, AReceivedNameNeverPicksTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("plain"));
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    QWidget context;
    const struct {
        QString sent;
        QString offered;
    } cases[] = {
        {QStringLiteral("../.config/autostart/evil.desktop"), QStringLiteral("evil.desktop")},
        {QDir::homePath() + QStringLiteral("/.config/autostart/evil.desktop"),
            QStringLiteral("evil.desktop")},
        {QStringLiteral("/etc/cron.d/job"), QStringLiteral("job")},
        {QStringLiteral("bad\u0007\nname.txt"), QStringLiteral("badname.txt")},
        {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
        {QString(10240, QLatin1Char('a')) + QStringLiteral(".pdf"),
            QString(196, QLatin1Char('a')) + QStringLiteral(".pdf")},
        {QString(), L10n().t("file_unnamed")},
        {QStringLiteral(".."), L10n().t("file_unnamed")},
        {QStringLiteral("../"), L10n().t("file_unnamed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.left(60).toStdString());
        auto answers = std::make_shared<QList<std::optional<QString>>>();
        savedialog::saveCopy(
            &context, plain, c.sent, [answers](std::optional<QString> target) { answers->append(target); });
        auto* dialog = context.findChild<QFileDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(QFileInfo(dialog->directory().absolutePath()).absoluteFilePath(), downloadsFolder());
        ASSERT_EQ(dialog->selectedFiles().size(), 1);
        const QFileInfo selected(dialog->selectedFiles().first());
        EXPECT_EQ(selected.fileName(), c.offered);
        EXPECT_EQ(selected.absolutePath(), downloadsFolder());
        // Cancelled: the answer is none.
        dialog->reject();
        delete dialog;
        ASSERT_EQ(answers->size(), 1);
        EXPECT_FALSE(answers->first().has_value());
    }

    // A handler standing in for the dialog is offered the same plain name.
    QString offered;
    savedialog::setSaveHandler([&offered](QWidget*, const QString&, const QString& name,
                                   std::function<void(std::optional<QString>)> done) {
        offered = name;
        done(std::nullopt);
    });
    savedialog::saveCopy(&context, plain, QStringLiteral("../../x\u202E.sh"), [](std::optional<QString>) {});
    savedialog::setSaveHandler(nullptr);
    EXPECT_EQ(offered, u"x.sh");
}

TEST(SaveDialog, AFileBubbleShowsTheSendersNameIsolated)
{
    Message message(QStringLiteral("m1"), QString(), false, QDateTime::fromMSecsSinceEpoch(0));
    message.mediaKind = MediaKind::file;
    message.mediaName = QStringLiteral("\u0631\u0633\u0627\u0644\u0629.pdf");
    EXPECT_EQ(bubble::plainBody(message, bubble::Content::file, L10n()), L10n::isolate(*message.mediaName));
    message.mediaName.reset();
    EXPECT_EQ(bubble::plainBody(message, bubble::Content::file, L10n()), L10n().t("attach_file"));
}
