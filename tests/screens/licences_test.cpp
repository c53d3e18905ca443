// The licences table is what the system's packages ship: each linked library's text is its Debian
// package's copyright file as installed, and each of those packages is one the setup installs.
#include "screens/settings/licences_screen.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

QSet<QString> setupPackages()
{
    QSet<QString> packages;
    const QDir dir(QStringLiteral(QUORVEL_SOURCE_DIR "/scripts/packages"));
    for (const QString& name : dir.entryList({QStringLiteral("*.txt")}, QDir::Files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (QString line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            line = line.section(u'#', 0, 0).trimmed();
            if (!line.isEmpty())
                packages.insert(line);
        }
    }
    return packages;
}

TEST(Licences, EachLinkedLibraryShowsItsPackagesCopyrightFile)
{
    const QList<licences::Licence>& all = licences::linked();
    QStringList names;
    const QSet<QString> installed = setupPackages();
    for (const licences::Licence& licence : all) {
        SCOPED_TRACE(licence.package.toStdString());
        names << licence.name;
        EXPECT_TRUE(installed.contains(licence.package));
        QFile copyright(QStringLiteral("/usr/share/doc/") + licence.package + QStringLiteral("/copyright"));
        ASSERT_TRUE(copyright.open(QIODevice::ReadOnly));
        EXPECT_EQ(licence.text, QString::fromUtf8(copyright.readAll()));
        // A licence, not an empty or truncated file.
        EXPECT_TRUE(licence.text.contains(QRegularExpression(QStringLiteral("^License:"),
            QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption)))
            << "no License field";
    }
    // The libraries the program links beyond the toolkit and the crypto.
    for (const char* library : {"libsecret", "libqrencode", "ZXing-C++", "SQLCipher", "libsodium", "OpenSSL",
             "QCoro", "nlohmann::json", "GStreamer"}) {
        EXPECT_TRUE(names.contains(QString::fromUtf8(library))) << library;
    }
    EXPECT_TRUE(names.filter(QStringLiteral("Qt 6")).size() == 1);
}

} // namespace
