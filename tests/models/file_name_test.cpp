#include "models/file_name.h"

#include <gtest/gtest.h>

namespace {

std::optional<QString> kept(const QString& sent)
{
    return filename::received(sent);
}

qsizetype utf8Bytes(const QString& text)
{
    return text.toUtf8().size();
}

} // namespace

TEST(ReceivedFileName, PathsHiddenCharactersAndEmptyNames)
{
    const QString a200 = QString(200, QLatin1Char('a'));
    const struct {
        QString sent;
        std::optional<QString> kept;
    } cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("../.config/autostart/evil.desktop"), QStringLiteral("evil.desktop")},
        {QStringLiteral("/home/someone/.bashrc"), QStringLiteral(".bashrc")},
        {QStringLiteral("C:\\Users\\someone\\Start Menu\\run.bat"), QStringLiteral("run.bat")},
        {QStringLiteral("..\\..//x.txt"), QStringLiteral("x.txt")},
        {QStringLiteral("re\u0001po\u0000rt\n\t\u007f\u0085.pdf"), QStringLiteral("report.pdf")},
        // Shown as "invoiceexe.pdf" with the override in place.
        {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
        {QStringLiteral("\u2067a\u2069\u200E\u200F\u061C\u202A\u2028b\u2029.txt"), QStringLiteral("ab.txt")},
        // A control character cannot hide a separator: the path still goes.
        {QStringLiteral("..\u0000/..\u202E/evil.desktop"), QStringLiteral("evil.desktop")},
        {QStringLiteral("  spaced out.txt  "), QStringLiteral("spaced out.txt")},
        {QStringLiteral("caf\u00e9 \U0001F44D\U0001F3FD.png"),
            QStringLiteral("caf\u00e9 \U0001F44D\U0001F3FD.png")},
        {a200, a200},
        {QString(), std::nullopt},
        {QStringLiteral("."), std::nullopt},
        {QStringLiteral(".."), std::nullopt},
        {QStringLiteral("a/b/../.."), std::nullopt},
        {QStringLiteral("folder/"), std::nullopt},
        {QStringLiteral("/"), std::nullopt},
        {QStringLiteral("\u202E\u0007 "), std::nullopt},
        {QStringLiteral("..."), QStringLiteral("...")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept(c.sent), c.kept) << c.sent.toStdString();
}

TEST(ReceivedFileName, LongNamesAreCutKeepingTheExtension)
{
    // 10 KB of letters: the stem is cut, the extension stays.
    const std::optional<QString> letters = kept(QString(10240, QLatin1Char('a')) + QStringLiteral(".pdf"));
    ASSERT_TRUE(letters);
    EXPECT_EQ(*letters, QString(196, QLatin1Char('a')) + QStringLiteral(".pdf"));
    EXPECT_EQ(kept(QString(10240, QLatin1Char('b'))), QString(200, QLatin1Char('b')));

    // Bytes are counted, not characters, and a cut never splits a character or a grapheme.
    const std::optional<QString> accented = kept(QString(5000, QChar(0x00e9)) + QStringLiteral(".txt"));
    ASSERT_TRUE(accented);
    EXPECT_EQ(*accented, QString(98, QChar(0x00e9)) + QStringLiteral(".txt"));
    QString thumbs;
    for (int i = 0; i < 100; ++i)
        thumbs += QStringLiteral("\U0001F44D\U0001F3FD"); // 8 bytes each, one grapheme
    const std::optional<QString> emoji = kept(thumbs + QStringLiteral(".png"));
    ASSERT_TRUE(emoji);
    EXPECT_EQ(*emoji, thumbs.left(24 * 4) + QStringLiteral(".png"));

    // An "extension" too long to be one is cut with the rest.
    const std::optional<QString> longTail
        = kept(QString(300, QLatin1Char('c')) + QLatin1Char('.') + QString(50, QLatin1Char('d')));
    ASSERT_TRUE(longTail);
    EXPECT_EQ(*longTail, QString(200, QLatin1Char('c')));

    // A path in front of a long name goes first; what is left fits.
    const std::optional<QString> pathed
        = kept(QStringLiteral("../../") + QString(400, QLatin1Char('e')) + QStringLiteral(".desktop"));
    ASSERT_TRUE(pathed);
    EXPECT_EQ(utf8Bytes(*pathed), filename::kMaxBytes);
    EXPECT_TRUE(pathed->startsWith(QLatin1Char('e')));
    EXPECT_TRUE(pathed->endsWith(QStringLiteral(".desktop")));
}
