/*
 * Stores the state as an untyped pointer in a dynamic property of the root widget, and finds it
 * again by climbing from a widget, itself included, through its parents to the nearest one that
 * carries the property.
 */
#include "app/app_scope.h"

#include <QVariant>
#include <QWidget>

#include <stdexcept>

namespace {
constexpr char kProperty[] = "quorvelAppState";
}

void AppScope::attach(QWidget* root, AppState* state)
{
    // The pointer goes in as void*, and the reading side must cast it back to the same AppState
    // type.
    root->setProperty(kProperty, QVariant::fromValue(static_cast<void*>(state)));
}

AppState* AppScope::maybeOf(const QWidget* widget)
{
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QVariant value = w->property(kProperty);
        if (value.isValid())
            return static_cast<AppState*>(value.value<void*>());
    }
    return nullptr;
}

AppState& AppScope::of(const QWidget* widget)
{
    AppState* state = maybeOf(widget);
    if (state == nullptr)
        throw std::logic_error("AppScope::of: no application state above this widget");
    return *state;
}
