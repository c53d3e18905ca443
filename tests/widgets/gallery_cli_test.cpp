// The gallery's command line: options are options, never output folders.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct GalleryRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program at QUORVEL_GALLERY_PATH and gathers its exit code and both output streams. The
// wait blocks, so a test needs no event loop of its own.
GalleryRun runGallery(const QStringList& arguments, const QString& workingDir)
{
    QProcess process;
    process.setWorkingDirectory(workingDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the gallery start on a machine without a display; the rest of
    // the environment is passed on as it is.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QUORVEL_GALLERY_PATH), arguments);
    if (!process.waitForFinished(120000))
        process.kill();
    // A crash is reported as -1, so a row that expects success fails on it.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError())};
}

// Runs the gallery once per row. A refused row must exit with a nonzero code and also name its
// reason on standard error: for "--measure-ambient -1" that is "number of seconds".
TEST(GalleryCommandLine, OptionsAreNeverTakenForFolders)
{
    const struct {
        QStringList arguments;
        bool ok;
        const char* says; // on standard output when ok, else on standard error
    } cases[] = {
        {{"--help"}, true, "--measure-ambient <seconds>"},
        {{"-h"}, true, "[folder]"},
        {{"--bogus"}, false, "bogus"},
        {{"one", "two"}, false, "one output folder at most"},
        {{"--measure-ambient"}, false, "measure-ambient"},
        {{"--measure-ambient", "soon"}, false, "number of seconds"},
        {{"--measure-ambient", "-1"}, false, "number of seconds"},
        {{"--measure-ambient", "1", "out"}, false, "no folder is taken"},
        {{"--measure-ambient", "0.2"}, true, "ambient background 1280x800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        // Each row gets a new directory as its working directory, so a relative folder such as
        // "--bogus" would turn up here, and no row sees another's leftovers.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const GalleryRun run = runGallery(c.arguments, dir.path());
        if (c.ok)
            EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        else
            EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE((c.ok ? run.out : run.err).contains(QString::fromUtf8(c.says)))
            << run.out.toStdString() << run.err.toStdString();
        // Nothing was written: no folder named after an option, no default folder.
        EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
}

} // namespace
