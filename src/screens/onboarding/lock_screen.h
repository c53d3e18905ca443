// The app-lock layer: the own avatar and name over "Quorvel is locked", and the ways to unlock — the
// platform's local authentication when it is available (tried at once), or the recovery phrase.
#pragma once

#include "screens/onboarding/onboarding_models.h"
#include "state/state_changes.h"

#include <QPointer>
#include <QWidget>

class AppState;
class GradientButton;
class GradientOutlineButton;
class QAbstractButton;
class QLineEdit;
class QStackedWidget;
class ThemedLabel;

class LockScreen : public QWidget {
    Q_OBJECT
public:
    explicit LockScreen(AppState& state, QWidget* parent = nullptr);
    ~LockScreen() override;

    const LockModel& model() const { return _model; }
    QLineEdit* phraseField() const { return _field; }
    // "Show" / "Hide": whether the phrase field shows its words.
    QAbstractButton* showPhraseButton() const { return _showPhrase; }
    GradientButton* biometricButton() const { return _biometric; }
    QAbstractButton* usePhraseButton() const;
    GradientButton* phraseUnlockButton() const { return _phraseUnlock; }
    QAbstractButton* useBiometricsButton() const { return _useBiometrics; }
    QString errorText() const;
    QString nameText() const;
    QString initials() const;

    void tryBiometric();
    void submitPhrase();
    void enterPhraseMode();
    void leavePhraseMode();
    void togglePhraseShown();

    // The answers of the local-authentication steps.
    void biometricAvailability(bool available);
    void biometricResult(bool verified);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The texts follow the window's language: the screen is built before it joins the window.
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void refreshIdentity();

    AppState& _state;
    StateChanges::Subscription _changes;
    LockModel _model;
    bool _started = false;
    QWidget* _content;
    QWidget* _avatarSlot;
    QWidget* _avatar = nullptr;
    QString _avatarKey;
    ThemedLabel* _name;
    ThemedLabel* _error;
    QWidget* _errorGap;
    QStackedWidget* _controls;
    QLineEdit* _field;
    QAbstractButton* _showPhrase;
    GradientButton* _phraseUnlock;
    QAbstractButton* _useBiometrics;
    QWidget* _useBiometricsGap;
    GradientButton* _biometric;
    QWidget* _biometricGap;
    GradientOutlineButton* _usePhrase;
};
