// Creating a new identity: the state makes the keys (and registers them with the relay) behind a
// progress view shown for at least 1.4 s, then the screen shows the ID and asks for a handle, and
// with a valid one goes on to the recovery phrase.
#pragma once

#include "core/clock.h"
#include "screens/onboarding/onboarding_models.h"
#include "state/state_changes.h"

#include <QWidget>

#include <memory>

class AppState;
class GradientButton;
class QLineEdit;
class QStackedWidget;
class ThemedLabel;

class IdentityScreen : public QWidget {
    Q_OBJECT
public:
    explicit IdentityScreen(AppState& state, QWidget* parent = nullptr);
    ~IdentityScreen() override;

    bool generating() const { return _progress.generating(); }
    const IdentityProgress& progress() const { return _progress; }
    QLineEdit* handleField() const { return _field; }
    // The text under the handle field, or empty when none shows.
    QString errorText() const;
    QString shownIdText() const;
    GradientButton* continueButton() const { return _continue; }

    // The button: stores the handle and goes on to the recovery phrase, or shows why not.
    void submit();

    // The two steps the progress view waits for: the state has made the identity, and the minimum
    // time has passed.
    void generationFinished();
    void delayFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void start();
    void refresh();
    void setError(const std::optional<QString>& error);

    AppState& _state;
    StateChanges::Subscription _changes;
    IdentityProgress _progress;
    bool _started = false;
    Timer _delay;
    QStackedWidget* _pages;
    ThemedLabel* _shownId;
    ThemedLabel* _failed;
    QLineEdit* _field;
    QWidget* _entryBox;
    ThemedLabel* _error;
    GradientButton* _continue;
};
