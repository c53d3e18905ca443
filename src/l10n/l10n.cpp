#include "l10n/l10n.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <QVariant>
#include <QWidget>

namespace {

// Property on a view that carries the language of its subtree.
constexpr char kLanguageProperty[] = "quorvelLanguage";

#include "l10n/l10n_tables.inc"

const QHash<QString, QString>* tableFor(const QString& code)
{
    if (code == u"en")
        return &englishTexts();
    if (code == u"fr")
        return &frenchTexts();
    if (code == u"ar")
        return &arabicTexts();
    if (code == u"es")
        return &spanishTexts();
    if (code == u"hi")
        return &hindiTexts();
    return nullptr;
}

QString languageOf(const QLocale& locale)
{
    // QLocale::name() is "ll_CC"; the language part is what the tables key on.
    return locale.name().section(u'_', 0, 0);
}

} // namespace

L10n::L10n(QString languageCode)
    : _languageCode(std::move(languageCode))
{
}

L10n::L10n(const QLocale& locale)
    : _languageCode(languageOf(locale))
{
}

QString L10n::t(const QString& key) const
{
    if (const auto* table = tableFor(_languageCode)) {
        const auto it = table->constFind(key);
        if (it != table->constEnd())
            return *it;
    }
    const auto& english = englishTexts();
    const auto it = english.constFind(key);
    return it != english.constEnd() ? *it : key;
}

QString L10n::count(const char* key, qint64 n) const
{
    const QString base = QString::fromLatin1(key);
    // French counts nothing as one ("0 vote"); the others use the plural for everything but one.
    const bool one = n == 1 || (n == 0 && _languageCode == u"fr");
    const QString text = t(base + (one ? QStringLiteral("_one") : QStringLiteral("_other")));
    // A language may say "one" in words, with no place for the number.
    return text.contains(QStringLiteral("%1")) ? text.arg(n) : text;
}

QString L10n::isolate(const QString& text)
{
    if (text.isEmpty())
        return text;
    return QChar(0x2068) + text + QChar(0x2069);
}

Qt::LayoutDirection L10n::layoutDirection() const
{
    return _languageCode == u"ar" ? Qt::RightToLeft : Qt::LeftToRight;
}

L10n L10n::of(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        const QVariant code = w->property(kLanguageProperty);
        if (code.isValid())
            return L10n(code.toString());
    }
    return L10n(QStringLiteral("en"));
}

void L10n::install(QWidget* root, const QString& languageCode)
{
    const QString code = isSupported(languageCode) ? languageCode : QStringLiteral("en");
    const L10n l10n(code);
    root->setProperty(kLanguageProperty, code);
    root->setLocale(QLocale(code));
    root->setLayoutDirection(l10n.layoutDirection());
}

void L10n::installStockTranslations(const QString& languageCode)
{
    static QPointer<QTranslator> current;
    if (current) {
        QCoreApplication::removeTranslator(current);
        delete current;
    }
    if (!isSupported(languageCode) || languageCode == u"en")
        return;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QLocale(languageCode), QStringLiteral("qtbase"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        current = translator;
    } else {
        delete translator;
    }
}

const QStringList& L10n::supportedLanguages()
{
    static const QStringList codes{QStringLiteral("en"), QStringLiteral("hi"), QStringLiteral("es"),
        QStringLiteral("ar"), QStringLiteral("fr")};
    return codes;
}

bool L10n::isSupported(const QLocale& locale)
{
    return isSupported(languageOf(locale));
}

bool L10n::isSupported(const QString& languageCode)
{
    return supportedLanguages().contains(languageCode);
}

QStringList L10n::keys(const QString& languageCode)
{
    const auto* table = tableFor(languageCode);
    return table ? table->keys() : QStringList();
}
