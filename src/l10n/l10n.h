// Interface texts in the five supported languages, looked up by key with
// fallback to English and then to the key itself.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

class QWidget;

class L10n {
public:
    explicit L10n(QString languageCode = QStringLiteral("en"));
    explicit L10n(const QLocale& locale);

    // The text of `key` in this object's language, else English, else the key.
    QString t(const QString& key) const;
    QString t(const char* key) const { return t(QString::fromLatin1(key)); }

    // A count in its keyed text: the text of `<key>_one` for one and of `<key>_other` otherwise, with
    // the number for %1. Counts are never glued to words in code: word order differs by language.
    QString count(const char* key, qint64 n) const;

    // A user-written text (a name, a message, a question) set apart from the text around it: it is
    // laid out in the direction of its own first strong character and leaves the surrounding
    // paragraph's order alone (first-strong isolate … pop directional isolate).
    static QString isolate(const QString& text);

    const QString& languageCode() const { return _languageCode; }
    Qt::LayoutDirection layoutDirection() const;

    // The L10n registered on the nearest ancestor of `context` (see install);
    // English when none is registered or context is null.
    static L10n of(const QWidget* context);

    // Registers a language on a view subtree: its texts, its locale and its
    // layout direction (Arabic lays out right to left). An unsupported code
    // registers English.
    static void install(QWidget* root, const QString& languageCode);

    // Swaps the application-wide translator of the toolkit's stock texts
    // (dialog buttons, context menus) to `languageCode`. Languages the system
    // ships no translation for keep the English texts.
    static void installStockTranslations(const QString& languageCode);

    // Language codes of the supported locales, in the order the settings list them.
    static const QStringList& supportedLanguages();
    static bool isSupported(const QLocale& locale);
    static bool isSupported(const QString& languageCode);

    // Every key of a language's table (English by default); each table holds the same keys.
    static QStringList keys(const QString& languageCode = QStringLiteral("en"));

private:
    QString _languageCode;
};
