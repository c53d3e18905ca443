#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QTextLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "l10n/l10n.h"

namespace {

struct LanguageCase {
    const char* code;
    const char* navChats; // a translated key
    const char* cancel; // another one
};

const LanguageCase kLanguages[] = {
    {"en", "Chats", "Cancel"},
    {"fr", "Discussions", "Annuler"},
    {"ar", "المحادثات", "إلغاء"},
    {"es", "Chats", "Cancelar"},
    {"hi", "चैट", "रद्द करें"},
};

TEST(L10n, LooksUpTranslatedKeysFallsBackToEnglishThenToTheKey)
{
    for (const auto& c : kLanguages) {
        SCOPED_TRACE(c.code);
        const L10n l10n{QString::fromLatin1(c.code)};
        EXPECT_EQ(l10n.t("nav_chats"), QString::fromUtf8(c.navChats));
        EXPECT_EQ(l10n.t("cancel"), QString::fromUtf8(c.cancel));
        // Unknown everywhere: the key itself.
        EXPECT_EQ(l10n.t("no_such_key"), QStringLiteral("no_such_key"));
        EXPECT_EQ(l10n.t(""), QString());
    }
}

TEST(L10n, UnknownLanguageReadsEnglish)
{
    const L10n german(QStringLiteral("de"));
    EXPECT_EQ(german.t("nav_chats"), QStringLiteral("Chats"));
    EXPECT_EQ(german.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(L10n(QLocale(QStringLiteral("fr_CA"))).t("nav_chats"), QStringLiteral("Discussions"));
}

TEST(L10n, EveryKeyHasATextInAllFiveTablesWithTheSamePlaceholders)
{
    QStringList keys = L10n::keys();
    keys.sort();
    const L10n english(QStringLiteral("en"));
    const QRegularExpression placeholder(QStringLiteral("%[0-9]"));
    const auto placeholders = [&](const QString& text) {
        QStringList found;
        for (const auto& m : placeholder.globalMatch(text))
            found << m.captured();
        found.sort();
        return found;
    };
    for (const QString& code :
        {QStringLiteral("fr"), QStringLiteral("ar"), QStringLiteral("es"), QStringLiteral("hi")}) {
        SCOPED_TRACE(code.toStdString());
        QStringList own = L10n::keys(code);
        own.sort();
        EXPECT_EQ(own, keys);
        const L10n other(code);
        for (const QString& key : keys) {
            EXPECT_FALSE(other.t(key).trimmed().isEmpty()) << key.toStdString();
            // A count or a name must have a place in every language ("one member" may say it in words).
            if (!key.endsWith(u"_one")) {
                EXPECT_EQ(placeholders(other.t(key)), placeholders(english.t(key))) << key.toStdString();
            }
            EXPECT_EQ(other.t(key).count(u'\n'), english.t(key).count(u'\n')) << key.toStdString();
        }
    }
}

TEST(L10n, CountsTakeTheirFormAndNamesKeepTheirOwnDirection)
{
    struct Case {
        const char* code;
        qint64 n;
        const char* text;
    };
    const Case cases[] = {
        {"en", 1, "1 member"},
        {"en", 0, "0 members"},
        {"en", 32, "32 members"},
        {"fr", 1, "1 membre"},
        {"fr", 0, "0 membre"},
        {"fr", 2, "2 membres"},
        {"es", 5, "5 miembros"},
        {"hi", 5, "5 सदस्य"},
        {"ar", 1, "عضو واحد"},
        {"ar", 7, "الأعضاء: 7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(L10n(QString::fromLatin1(c.code)).count("members", c.n), QString::fromUtf8(c.text))
            << c.code << " " << c.n;
    }

    EXPECT_EQ(L10n::isolate(QString()), QString());
    const QString question = QStringLiteral("Lunch on Friday?");
    const QString isolated = L10n::isolate(question);
    EXPECT_EQ(isolated, QChar(0x2068) + question + QChar(0x2069));
    // Set in an Arabic line, the English question keeps its mark at its end: laid out right to
    // left, the "?" stands right of the last letter (left-to-right order inside the isolate).
    const QString line = QStringLiteral("سؤال: ") + isolated;
    QTextLayout layout(line, QFont());
    QTextOption option;
    option.setTextDirection(Qt::RightToLeft);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine textLine = layout.createLine();
    textLine.setLineWidth(1000);
    layout.endLayout();
    EXPECT_LT(textLine.cursorToX(int(line.indexOf(u'y'))), textLine.cursorToX(int(line.indexOf(u'?'))));
    // Without the isolate the paragraph's direction takes the mark to the front of the question.
    QTextLayout bare(QStringLiteral("سؤال: ") + question, QFont());
    bare.setTextOption(option);
    bare.beginLayout();
    QTextLine bareLine = bare.createLine();
    bareLine.setLineWidth(1000);
    bare.endLayout();
    const QString bareText = QStringLiteral("سؤال: ") + question;
    EXPECT_GT(
        bareLine.cursorToX(int(bareText.indexOf(u'y'))), bareLine.cursorToX(int(bareText.indexOf(u'?'))));
}

// French counts zero as one ("0 vote"): its texts for one must carry the number, not a written "1".
TEST(L10n, FrenchTextsForOneCarryTheirNumber)
{
    const L10n french(QStringLiteral("fr"));
    for (const QString& key : L10n::keys(QStringLiteral("fr"))) {
        if (key.endsWith(u"_one")) {
            EXPECT_FALSE(QString(french.t(key)).remove(QStringLiteral("%1")).contains(u'1'))
                << key.toStdString();
        }
    }
    EXPECT_EQ(french.count("timer_days", 0), QStringLiteral("0 jour"));
    EXPECT_EQ(french.count("poll_votes", 0), QStringLiteral("0 vote \u00b7 cliquez pour voter"));
}

TEST(L10n, TextsKeepTheirLineBreaks)
{
    const QString promise = L10n(QStringLiteral("en")).t("welcome_promise");
    EXPECT_EQ(promise.count(u'\n'), 1);
    EXPECT_TRUE(promise.startsWith(QStringLiteral("We don’t need to know who you are.\n")));
    QLabel label(promise);
    label.setWordWrap(false);
    const int oneLine = QLabel(QStringLiteral("We")).sizeHint().height();
    EXPECT_GE(label.sizeHint().height(), 2 * oneLine - 2);
}

TEST(L10n, ViewsReadTheLanguageOfTheNearestRegisteredAncestor)
{
    EXPECT_EQ(L10n::of(nullptr).languageCode(), QStringLiteral("en"));
    QWidget root;
    auto* middle = new QWidget(&root);
    auto* leaf = new QWidget(middle);
    // Nothing registered: English.
    EXPECT_EQ(L10n::of(leaf).t("nav_chats"), QStringLiteral("Chats"));

    L10n::install(&root, QStringLiteral("fr"));
    EXPECT_EQ(L10n::of(leaf).t("nav_chats"), QStringLiteral("Discussions"));
    EXPECT_EQ(L10n::of(leaf).t("nav_files"), QStringLiteral("Fichiers"));

    L10n::install(middle, QStringLiteral("hi"));
    EXPECT_EQ(L10n::of(leaf).languageCode(), QStringLiteral("hi"));
    EXPECT_EQ(L10n::of(&root).languageCode(), QStringLiteral("fr"));

    // An unsupported language registers English.
    L10n::install(middle, QStringLiteral("de"));
    EXPECT_EQ(L10n::of(leaf).languageCode(), QStringLiteral("en"));
}

TEST(L10n, SupportedLocalesAreTheFiveLanguages)
{
    EXPECT_EQ(L10n::supportedLanguages(),
        (QStringList{QStringLiteral("en"), QStringLiteral("hi"), QStringLiteral("es"), QStringLiteral("ar"),
            QStringLiteral("fr")}));
    EXPECT_TRUE(L10n::isSupported(QLocale(QStringLiteral("ar_EG"))));
    EXPECT_TRUE(L10n::isSupported(QLocale(QStringLiteral("hi_IN"))));
    EXPECT_FALSE(L10n::isSupported(QLocale(QStringLiteral("de_DE"))));
}

TEST(L10n, ArabicLaysTheInterfaceOutRightToLeft)
{
    QWidget window;
    window.resize(400, 60);
    auto* row = new QHBoxLayout(&window);
    auto* first = new QLabel(QStringLiteral("first"));
    auto* second = new QLabel(QStringLiteral("second"));
    row->addWidget(first);
    row->addWidget(second);

    L10n::install(&window, QStringLiteral("en"));
    window.show();
    QApplication::processEvents();
    EXPECT_LT(first->x(), second->x());

    L10n::install(&window, QStringLiteral("ar"));
    QApplication::processEvents();
    EXPECT_EQ(first->layoutDirection(), Qt::RightToLeft);
    EXPECT_GT(first->x(), second->x()); // the first item now stands on the right
    EXPECT_EQ(first->locale().language(), QLocale::Arabic);

    L10n::install(&window, QStringLiteral("hi"));
    QApplication::processEvents();
    EXPECT_LT(first->x(), second->x());
}

} // namespace

namespace {

TEST(L10n, StockTextsOfTheToolkitFollowTheLanguage)
{
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    L10n::installStockTranslations(QStringLiteral("fr"));
    EXPECT_EQ(cancel(), QStringLiteral("Annuler"));
    L10n::installStockTranslations(QStringLiteral("ar"));
    EXPECT_NE(cancel(), QStringLiteral("Cancel"));
    // No stock translation ships for Hindi: the toolkit's English stays.
    L10n::installStockTranslations(QStringLiteral("hi"));
    EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
    L10n::installStockTranslations(QStringLiteral("en"));
    EXPECT_EQ(cancel(), QStringLiteral("Cancel"));
}

} // namespace
