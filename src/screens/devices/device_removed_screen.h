// The notice shown once the account removed this device: it can no longer send or receive, and the
// two ways on are offered: back as a new device of the account, or erasing the account from here.
#pragma once

#include <QWidget>

class AppState;
class QAbstractButton;

class DeviceRemovedScreen : public QWidget {
    Q_OBJECT
public:
    explicit DeviceRemovedScreen(AppState& state, QWidget* parent = nullptr);

    QAbstractButton* restoreButton() const { return _restore; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    AppState& _state;
    QAbstractButton* _restore;
    QAbstractButton* _erase;
};
