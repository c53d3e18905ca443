// Restoring an identity from its recovery phrase: the user types or pastes the twelve words, the
// state re-derives the keys and logs in at the relay, and on success onboarding ends on the home
// screen with the restored notice raised.
#pragma once

#include "screens/onboarding/onboarding_models.h"

#include <QWidget>

class AppState;
class EntryBox;
class GradientButton;
class QPlainTextEdit;
class ThemedLabel;

class RestoreScreen : public QWidget {
    Q_OBJECT
public:
    explicit RestoreScreen(AppState& state, QWidget* parent = nullptr);

    const RestoreModel& model() const { return _model; }
    QPlainTextEdit* phraseField() const { return _field; }
    GradientButton* restoreButton() const { return _button; }
    EntryBox* phraseBox() const { return _box; }
    QString errorText() const;

    // Starts one restore with the field's text as typed (nothing while one runs).
    void restore();

    // The state's answers.
    void restoreFailed(const QString& answer);
    void restored();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    AppState& _state;
    RestoreModel _model;
    QPlainTextEdit* _field;
    EntryBox* _box;
    QWidget* _errorRow;
    ThemedLabel* _error;
    GradientButton* _button;
};
