// The safety number of a 1:1 conversation, to compare with the contact over a channel both trust, and
// the verified mark to set or clear. The number is computed once when the page opens; the mark is read
// live, so the page follows a change of it at once (also one the state makes when the peer's identity
// key changes).
#pragma once

#include "screens/wording.h"
#include "state/state_changes.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class AppState;
class GlassCard;
class IconOrb;
class QLabel;
class QStackedWidget;
class GradientButton;
class GradientOutlineButton;
class ThemedLabel;

class SafetyNumberScreen : public QWidget {
    Q_OBJECT
public:
    enum class NumberState { computing, none, shown };

    SafetyNumberScreen(AppState& state, QString conversationId, QWidget* parent = nullptr);
    ~SafetyNumberScreen() override;

    NumberState numberState() const { return _numberState; }
    // The number as shown (grouped), empty unless shown.
    QString shownNumber() const;
    QWidget* actionButton() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> compute();
    void refresh();

    Wording _wording{this};
    AppState& _state;
    QString _conversationId;
    std::optional<QString> _account;
    StateChanges::Subscription _changes;
    NumberState _numberState = NumberState::computing;
    std::optional<bool> _shownVerified;

    QStackedWidget* _orbs;
    ThemedLabel* _name;
    ThemedLabel* _explanation;
    QStackedWidget* _area;
    GlassCard* _card;
    QLabel* _number;
    QStackedWidget* _actions;
    GradientButton* _mark;
    GradientOutlineButton* _clear;
};
