// The layout the full-window notices share (update required, device removed).
#pragma once

#include "screens/screen_parts.h"

#include <QWidget>

class L10n;
class QVBoxLayout;

// A full-window notice that nothing below it can be reached through: the logo, a keyed title and
// body centred in a column at most 520 px wide, and the screen's own actions under them.
class NoticeScreen : public QWidget {
    Q_OBJECT
public:
    NoticeScreen(const char* titleKey, const char* bodyKey, QWidget* parent = nullptr);

    ThemedLabel* title() const { return _title; }

protected:
    // Puts `view` under the body, or under the view added before it.
    void addBelow(QWidget* view);
    // Words the actions in the window's language: called once the screen joins a window or its
    // language changes (the title and body follow on their own).
    virtual void retranslate(const L10n& l10n) { Q_UNUSED(l10n); }

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QVBoxLayout* _column;
    ThemedLabel* _title;
    int _added = 0;
};
