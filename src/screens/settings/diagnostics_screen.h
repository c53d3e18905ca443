// The diagnostics screen: the event log of this run as a live list, newest first, with copy, save
// and clear. The list is a model of its own that takes in only the new events, at most every
// kCoalesceMs, so a burst of thousands of log lines costs one update.
#pragma once

#include "diag/event_log.h"

#include <QAbstractListModel>
#include <QTimer>
#include <QWidget>

#include <QCoroTask>

class AppState;
class QAbstractButton;
class QListView;
class ThemedLabel;

class DiagnosticsModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kCoalesceMs = 200;

    explicit DiagnosticsModel(EventLog& log, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Row 0 is the newest event.
    const DiagEvent& event(int row) const { return _rows[row]; }
    // Takes in what was logged since the last time (also called by the coalescing timer).
    void sync();
    bool pending() const { return _timer.isActive(); }

Q_SIGNALS:
    void countChanged(int count);

private:
    void schedule();

    EventLog& _log;
    QList<DiagEvent> _rows; // newest first
    quint64 _seen = 0;
    quint64 _clears = 0;
    QTimer _timer;
};

class DiagnosticsScreen : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticsScreen(AppState& state, QWidget* parent = nullptr);
    // Over a log of its own; without a state, share and clear do nothing and the page routines' line
    // stays hidden (benchmarks).
    DiagnosticsScreen(EventLog& log, AppState* state, QWidget* parent = nullptr);

    DiagnosticsModel* model() const { return _model; }
    QListView* list() const { return _list; }
    QAbstractButton* copyButton() const { return _copy; }
    QAbstractButton* shareButton() const { return _share; }
    QAbstractButton* clearButton() const { return _clear; }
    ThemedLabel* countLine() const { return _count; }
    // Shown only while the database's page routines are off.
    ThemedLabel* pageRoutinesLine() const { return _pageRoutines; }

    void copy();
    void share();
    void clear();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshCount(int count);
    void refreshPageRoutines();
    QCoro::Task<void> shareFlow();
    QCoro::Task<void> clearFlow();

    AppState* _state;
    EventLog& _log;
    DiagnosticsModel* _model = nullptr;
    QListView* _list;
    QWidget* _empty;
    QAbstractButton* _copy = nullptr;
    QAbstractButton* _share = nullptr;
    QAbstractButton* _clear = nullptr;
    ThemedLabel* _count = nullptr;
    ThemedLabel* _pageRoutines = nullptr;
};
