// The three brand-gradient buttons: the full-width call to action, the small
// "Unblock" pill and the outlined button.
#pragma once

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <optional>

#include "widgets/icons.h"

class Overhang;
class QVariantAnimation;

// The ink ripple a button shows when pressed.
class Ripple : public QObject {
    Q_OBJECT
public:
    explicit Ripple(QWidget* host);
    void start(const QPointF& origin);
    void paint(QPainter& painter, const QPainterPath& clip, const QColor& color) const;
    bool active() const;

private:
    QWidget* _host;
    QVariantAnimation* _animation;
    QPointF _origin;
};

// Full-width, pill-cornered call to action filled with the brand gradient.
// Enabled only with a tap handler and while not busy; disabled it shows at
// half opacity without its glow. Busy shows a spinner instead of the label.
class GradientButton : public QAbstractButton {
    Q_OBJECT
public:
    GradientButton(QString label, std::function<void()> onTap = {}, bool busy = false,
        std::optional<Icon> trailingIcon = std::nullopt, double height = 56, QWidget* parent = nullptr);

    void setOnTap(std::function<void()> onTap);
    void setBusy(bool busy);
    // A new label and trailing icon (texts that follow the language, a label that changes by state).
    void setLabel(QString label, std::optional<Icon> trailingIcon);
    bool busy() const { return _busy; }
    const QString& label() const { return _label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QString _label;
    std::function<void()> _onTap;
    bool _busy;
    std::optional<Icon> _trailingIcon;
    double _height;
    Ripple* _ripple;
    Overhang* _glow;
    QVariantAnimation* _spinner;
};

// The small "Unblock" pill with an open padlock.
class GradientMiniButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit GradientMiniButton(std::function<void()> onTap, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> _onTap;
    Ripple* _ripple;
};

// A 52-px button with a brand-gradient ring around a surface of the canvas colour.
class GradientOutlineButton : public QAbstractButton {
    Q_OBJECT
public:
    GradientOutlineButton(QString label, std::function<void()> onTap, Icon icon, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    void setLabel(const QString& label);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString _label;
    std::function<void()> _onTap;
    Icon _icon;
    Ripple* _ripple;
};
