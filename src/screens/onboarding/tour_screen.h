// The first-run tour: four slides over an opaque dark veil, moved on with "Next", Enter or the arrows
// and ended with "Start messaging", "Skip" or Escape, which mark it seen (the root then removes it).
#pragma once

#include "screens/onboarding/onboarding_models.h"

#include <QWidget>

class Account;
class ClockAnimation;
class GradientButton;
class GradientText;
class QAbstractButton;
class ThemedLabel;

// The slide's icon in white on a brand-gradient disc.
class TourDisc : public QWidget {
    Q_OBJECT
public:
    explicit TourDisc(QWidget* parent = nullptr);
    void setIcon(Icon icon);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon _icon = Icon::lock;
};

// One dot per slide; the current one wide and filled with the brand gradient. Moves over 220 ms.
class TourDots : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 220;

    explicit TourDots(int count, QWidget* parent = nullptr);
    void setCurrent(int index);
    int current() const { return _current; }
    // The width a dot has now (for tests).
    double dotWidth(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _count;
    int _current = 0;
    int _previous = 0;
    ClockAnimation* _move;
};

class TourOverlay : public QWidget {
    Q_OBJECT
public:
    explicit TourOverlay(Account& account, QWidget* parent = nullptr);

    const TourModel& model() const { return _model; }
    GradientButton* nextButton() const { return _next; }
    QAbstractButton* skipButton() const { return _skip; }
    TourDots* dots() const { return _dots; }
    QString titleText() const;

    void next();
    void back();
    void done();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    // The slide follows the window's language: the tour is built before it joins the window.
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    Account& _account;
    TourModel _model;
    QAbstractButton* _skip;
    TourDisc* _disc;
    GradientText* _title;
    ThemedLabel* _body;
    TourDots* _dots;
    GradientButton* _next;
};
