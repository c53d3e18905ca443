// Texts of a page that follow the language of the window it joins.
#pragma once

#include <functional>
#include <vector>

class L10n;
class QEvent;
class QWidget;

// The texts of a page that follow its window's language: each setter runs at once and again whenever
// the page joins a window or its language changes (pages are built before they join one). The page
// hands its change events to follow().
class Wording {
public:
    explicit Wording(QWidget* page)
        : _page(page)
    {
    }
    void add(std::function<void(const L10n&)> setter);
    void follow(const QEvent* event);

private:
    QWidget* _page;
    std::vector<std::function<void(const L10n&)>> _setters;
};
