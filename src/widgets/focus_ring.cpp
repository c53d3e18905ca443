/*
 * Outlines the widget that holds focus inside one window, as long as the keyboard put it there. An
 * application-wide event filter turns focus changes and mouse presses into a target, and `follow`
 * hands that target to `place`, which lays this overlay around it or hides it. Moves, resizes,
 * shows and hides of the target or its ancestors run `place` again.
 */
#include "widgets/focus_ring.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

#include <algorithm>

#include "theme/quorvel_theme.h"

FocusRing::FocusRing(QWidget* window)
    : QWidget(window)
    , _window(window)
{
    setObjectName(QStringLiteral("focusRing"));
    // The overlay covers its target, so clicks have to fall through to the widget below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    qApp->installEventFilter(this);
}

bool FocusRing::showsFor(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
        || reason == Qt::ShortcutFocusReason;
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !_window || !_window->isAncestorOf(widget))
            break;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Other reasons, such as a window being activated again, keep the last mode.
        if (showsFor(reason))
            _keyboard = true;
        else if (reason == Qt::MouseFocusReason)
            _keyboard = false;
        follow(_keyboard ? widget : nullptr);
        break;
    }
    case QEvent::MouseButtonPress:
        // A pointer user does not need the ring until the keyboard moves the focus again.
        if (_keyboard && watched->isWidgetType() && _window
            && _window->isAncestorOf(static_cast<QWidget*>(watched))) {
            _keyboard = false;
            follow(nullptr);
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        if (_target && watched->isWidgetType() && watched != this) {
            auto* widget = static_cast<QWidget*>(watched);
            // An ancestor's move shifts the target in the window without sending the target a move
            // event.
            if (widget == _target || widget->isAncestorOf(_target))
                place();
        }
        break;
    default:
        break;
    }
    // Events are only observed; returning true would keep them from their receivers.
    return false;
}

void FocusRing::follow(QWidget* target)
{
    if (target && target->property(kOwnRingProperty).toBool())
        target = nullptr;
    _target = target;
    place();
}

void FocusRing::place()
{
    if (!_target || !_window || !_target->isVisible() || _target->window() != _window->window()) {
        hide();
        return;
    }
    const QPoint origin = _target->mapTo(_window, QPoint(0, 0));
    const int m = kGap + int(kWidth);
    setGeometry(QRect(origin, _target->size()).adjusted(-m, -m, m, m));
    raise();
    show();
    update();
}

void FocusRing::paintEvent(QPaintEvent*)
{
    if (!_target)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on its path, so half its width inward keeps the stroke unclipped.
    const QRectF ring = QRectF(rect()).adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2);
    // A ring 20 high gets radius 10, a full pill; from 28 up it stays 14.
    const double radius = std::min(ring.height() / 2, 14.0);
    p.setPen(QPen(QColor(0xFF1976F3), kWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, radius, radius);
}
