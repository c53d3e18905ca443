// The block sheet: block a contact wholly or in part (messages, audio calls, video calls). The blocked
// side is never told. Each switch reads the state at every change and calls one state operation; a full
// block leaves only "Block everything" to change.
#pragma once

#include "screens/wording.h"
#include "state/state_changes.h"

#include <QList>
#include <QString>
#include <QWidget>

class AppState;
class SheetRoute;
class ToggleSwitch;

class BlockSheet : public QWidget {
    Q_OBJECT
public:
    BlockSheet(AppState& state, QString accountId, QWidget* parent = nullptr);
    ~BlockSheet() override;

    // The switches in the order of the rows: everything, messages, audio calls, video calls.
    const QList<ToggleSwitch*>& switches() const { return _switches; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void toggled(int row, bool on);

    Wording _wording{this};
    AppState& _state;
    QString _account;
    StateChanges::Subscription _changes;
    QList<ToggleSwitch*> _switches;
};

// Opens the sheet for `accountId` and returns at once.
SheetRoute* showBlockSheet(QWidget* context, AppState& state, const QString& accountId);
