/*
 * Looks each key up through an L10n built for that call's language.
 */
#include "app/interface_texts.h"

#include "l10n/l10n.h"

std::function<QString(const QString& languageCode, const QString& key)> interfaceTexts()
{
    return [](const QString& languageCode, const QString& key) { return L10n(languageCode).t(key); };
}
