/*
 * Keeps a page's text setters, runs each when it is added, and runs them again when the page's
 * language or parent changes.
 */
#include "screens/wording.h"

#include "l10n/l10n.h"

#include <QEvent>
#include <QWidget>

void Wording::add(std::function<void(const L10n&)> setter)
{
    setter(L10n::of(_page));
    _setters.push_back(std::move(setter));
}

void Wording::follow(const QEvent* event)
{
    if (event->type() != QEvent::LocaleChange && event->type() != QEvent::ParentChange)
        return;
    const L10n l10n = L10n::of(_page);
    for (const auto& setter : _setters)
        setter(l10n);
}
