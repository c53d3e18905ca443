#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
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
        // Untranslated outside English: the English text.
        EXPECT_EQ(l10n.t("nav_files"), QStringLiteral("Files"));
        EXPECT_EQ(l10n.t("build_sub"), QStringLiteral("UI preview — mock data"));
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

TEST(L10n, EnglishIsCompleteAndEachTranslationCoversTheSameSubset)
{
    const QStringList keys = L10n::keys();
    EXPECT_EQ(keys.size(), 87);
    const L10n english(QStringLiteral("en"));
    for (const QString& code :
        {QStringLiteral("fr"), QStringLiteral("ar"), QStringLiteral("es"), QStringLiteral("hi")}) {
        const L10n other(code);
        int translated = 0;
        for (const QString& key : keys) {
            // Every key has an English text ("edited" is its own text).
            if (key != u"edited") {
                EXPECT_NE(english.t(key), key) << key.toStdString();
            }
            translated += other.t(key) != english.t(key) ? 1 : 0;
        }
        // "message_hint" is "Message" in French too, "nav_chats" "Chats" in Spanish.
        EXPECT_GE(translated, 36) << code.toStdString();
        EXPECT_LE(translated, 37) << code.toStdString();
    }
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
    EXPECT_EQ(L10n::of(leaf).t("nav_files"), QStringLiteral("Files"));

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
