// The account's device registry as the relay lists it: the slots line, one row per device with a
// revoke button on every device but this one, pull (or F5) to refresh, and the entry that links a new
// device through the scanner. It keeps no state of its own beyond the pull gesture.
#pragma once

#include "state/state_changes.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class AppState;
class ArcSpinner;
class QScrollArea;
class QVBoxLayout;
class Route;

class DevicesScreen : public QWidget {
    Q_OBJECT
public:
    // A pull further than this at the top of the list refreshes it.
    static constexpr int kPullPx = 64;

    explicit DevicesScreen(AppState& state, QWidget* parent = nullptr);
    ~DevicesScreen() override;

    // The link row's action: the scanner when a slot is free, else a snack bar.
    void openLinkScanner();
    void confirmRevoke(const QString& deviceId, const QString& label);
    // The pull-to-refresh action.
    void refreshFromPull();
    bool refreshing() const { return _refreshing; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    QCoro::Task<void> linkFlow(Route* route);
    QCoro::Task<void> pullFlow();

    AppState& _state;
    StateChanges::Subscription _changes;
    QScrollArea* _scroll = nullptr;
    QVBoxLayout* _rows = nullptr;
    ArcSpinner* _spinner;
    QString _shown; // what the rows were built from
    bool _refreshing = false;
    double _pull = 0;
    std::optional<double> _pressY;
};
