// A window as the program's holds its screens, for the screen tests over real states: a navigator whose
// first route (an empty page) never pops, a snack host, and the state attached.
#pragma once

#include "app/app_scope.h"
#include "app/navigator.h"
#include "widgets/common.h"

#include <QSize>
#include <QWidget>

struct ScreenWindow {
    explicit ScreenWindow(AppState& state, QSize size = QSize(420, 760), bool animations = true)
    {
        root = new QWidget;
        root->resize(size);
        navigator = new Navigator(root);
        navigator->setGeometry(root->rect());
        if (!animations)
            navigator->setAnimationsEnabled(false);
        snacks = new SnackHost(root);
        navigator->push(new QWidget);
        AppScope::attach(root, &state);
        root->show();
    }
    ~ScreenWindow() { delete root; }
    ScreenWindow(const ScreenWindow&) = delete;
    ScreenWindow& operator=(const ScreenWindow&) = delete;

    QWidget* top() const { return navigator->top() ? navigator->top()->page() : nullptr; }
    QString snack() const { return snacks->current() ? snacks->current()->text() : QString(); }

    QWidget* root;
    Navigator* navigator;
    SnackHost* snacks;
};
