// The Calls tab: the 1:1 calls kept on this device, newest first, each with its result, time and
// duration; a tap calls the contact back with the same kind of call, a long press or right click
// removes one entry, and the menu clears them all after asking. Without entries it explains that
// calls run peer to peer and how to start one.
#pragma once

#include "models/call_log_entry.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QWidget>

class AppState;
class Clock;
class QVBoxLayout;
class ScrollColumn;
class Timer;

// One history row.
class CallRow : public QAbstractButton {
    Q_OBJECT
public:
    CallRow(AppState& state, CallLogEntry entry, Clock* clock, QWidget* parent = nullptr);
    ~CallRow() override;

    const CallLogEntry& entry() const { return _entry; }
    QString nameText() const { return _name; }
    QString lineText() const { return _line; }
    bool nameRed() const { return _red; }
    bool hasContact() const { return _accountId.has_value(); }
    QSize sizeHint() const override;

    // Places the same kind of call to the row's contact; says why not when the contact is blocked.
    void callBack();
    // The row's sheet: "Remove from call history".
    void showMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The line under the name in the row's language.
    void retranslate();

    AppState& _app;
    CallLogEntry _entry;
    Clock* _clock;
    std::optional<QString> _accountId;
    QString _initials;
    std::optional<QString> _photo;
    QString _name;
    QString _line;
    bool _red = false;
    QWidget* _avatar;
    std::unique_ptr<Timer> _longPress;
    bool _longPressed = false;
};

class CallsScreen : public QWidget {
    Q_OBJECT
public:
    explicit CallsScreen(AppState& state, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~CallsScreen() override;

    QList<CallRow*> rows() const;
    bool emptyStateShown() const;
    QAbstractButton* menuButton() const { return _menu; }
    // Asks before clearing every entry.
    void confirmClear();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh(bool force = false);

    AppState& _app;
    Clock* _clock;
    StateChanges::Subscription _changes;
    QAbstractButton* _menu;
    QWidget* _body = nullptr;
    QVBoxLayout* _layout;
    QString _shownKey;
};
