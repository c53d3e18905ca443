// How a view finds the one application state: the root view carries it, and every widget inside the
// window reaches it by walking up its parents. Screens never own the state; they read it and call it.
#pragma once

class AppState;
class QWidget;

class AppScope {
public:
    // Makes `state` reachable from `root` and every widget below it.
    static void attach(QWidget* root, AppState* state);

    // The state above `widget`, or nullptr when none is attached (for example a widget not yet in
    // the window).
    static AppState* maybeOf(const QWidget* widget);
    // As maybeOf, for views that are only ever built inside the window.
    static AppState& of(const QWidget* widget);
};
