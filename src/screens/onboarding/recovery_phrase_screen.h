// The recovery phrase: the twelve words behind a cover that a tap lifts, a check the user ticks once
// they have saved them, and the button that ends onboarding.
#pragma once

#include "screens/onboarding/onboarding_models.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

class AppState;
class ClockAnimation;
class GradientButton;

// The words in two columns with the reveal cover over them until it is tapped.
class WordGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGap = 12;
    static constexpr double kCellRatio = 3.4;
    // A word's tile grows no taller than this in a wide column, so that the page fits a laptop's
    // window with its confirmation and its button.
    static constexpr double kMaxCellHeight = 52;

    explicit WordGrid(QWidget* parent = nullptr);
    void setWords(const QStringList& words);
    void setRevealed(bool revealed);
    bool revealed() const { return _revealed; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void coverTapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList _words;
    bool _revealed = false;
};

// The "I've saved my recovery phrase" row: the animated box and the label.
class SavedCheck : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 240;

    explicit SavedCheck(QWidget* parent = nullptr);
    void setModel(const RecoveryPhraseModel& model);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString label() const;
    QRectF labelRect(double width) const;

    RecoveryPhraseModel::LabelStyle _style = RecoveryPhraseModel::LabelStyle::muted;
    bool _saved = false;
    ClockAnimation* _fill;
};

class RecoveryPhraseScreen : public QWidget {
    Q_OBJECT
public:
    explicit RecoveryPhraseScreen(AppState& state, QWidget* parent = nullptr);
    ~RecoveryPhraseScreen() override;

    const RecoveryPhraseModel& model() const { return _model; }
    WordGrid* grid() const { return _grid; }
    SavedCheck* savedCheck() const { return _check; }
    GradientButton* startButton() const { return _start; }

    void reveal();
    void toggleSaved();
    // Ends onboarding and leaves the home screen as the only route.
    void start();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    AppState& _state;
    StateChanges::Subscription _changes;
    RecoveryPhraseModel _model;
    WordGrid* _grid;
    SavedCheck* _check;
    GradientButton* _start;
};
