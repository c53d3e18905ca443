/*
 * Moves a value in a straight line to its target, arming a timer anew for each frame. animateTo()
 * records the start value, start time and duration, and tick() works out the value from the time
 * elapsed instead of adding steps, so a late frame does not lengthen the motion. The curve
 * functions at the end are separate: they shape a linear progress value.
 */
#include "app/clock_animation.h"

#include "core/clock.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

ClockAnimation::ClockAnimation(QObject* parent, Clock* clock)
    : QObject(parent)
    , _clock(clock)
    , _timer(std::make_unique<Timer>(clock))
{
}

ClockAnimation::~ClockAnimation() = default;

Clock& ClockAnimation::clock() const
{
    return _clock ? *_clock : Clock::instance();
}

bool ClockAnimation::isAnimating() const
{
    return _timer->isActive();
}

void ClockAnimation::animateTo(double target, int durationMs)
{
    target = std::clamp(target, 0.0, 1.0);
    _timer->stop();
    _from = _value;
    _to = target;
    // The time shrinks with the distance: from 0.25 to 1 at 200 ms it is 0.75 * 200 = 150 ms. A
    // target equal to the current value gives 0 and ends at once below.
    _durationMs = std::llround(std::max(0, durationMs) * std::abs(_to - _from));
    _startMs = clock().monotonicMs();
    if (_durationMs <= 0) {
        const bool moved = _value != _to;
        _value = _to;
        const QPointer<ClockAnimation> self(this); // a listener may delete the animation
        if (moved)
            Q_EMIT valueChanged(_value);
        if (self)
            Q_EMIT finished();
        return;
    }
    scheduleFrame();
}

void ClockAnimation::setValue(double value)
{
    _timer->stop();
    value = std::clamp(value, 0.0, 1.0);
    _from = _to = value;
    if (value == _value)
        return;
    _value = value;
    Q_EMIT valueChanged(_value);
}

void ClockAnimation::stop()
{
    _timer->stop();
    _to = _value;
}

void ClockAnimation::tick()
{
    const double x = std::clamp(double(clock().monotonicMs() - _startMs) / double(_durationMs), 0.0, 1.0);
    _value = x >= 1 ? _to : _from + (_to - _from) * x;
    // Armed before the signal goes out, so that a listener calling stop(), setValue() or
    // animateTo() cancels or replaces this frame; arming it afterwards would override that call.
    if (x < 1)
        scheduleFrame();
    const QPointer<ClockAnimation> self(this);
    Q_EMIT valueChanged(_value);
    if (self && x >= 1)
        Q_EMIT finished();
}

void ClockAnimation::scheduleFrame()
{
    // The last frame lands exactly on the end of the motion.
    const qint64 left = _startMs + _durationMs - clock().monotonicMs();
    // With 5 ms left the wait is 5 ms, not 16; an overdue end still waits 1 ms.
    _timer->start(std::clamp<qint64>(left, 1, kFrameMs), [this] { tick(); });
}

double easeOutCubic(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    return 1 - std::pow(1 - x, 3);
}

double easeOut(double x)
{
    return cubicBezier(0, 0, 0.58, 1, x);
}

double cubicBezier(double x1, double y1, double x2, double y2, double x)
{
    x = std::clamp(x, 0.0, 1.0);
    const auto at = [](double a, double b, double s) {
        return 3 * a * s * (1 - s) * (1 - s) + 3 * b * s * s * (1 - s) + s * s * s;
    };
    // Find the curve parameter whose x is `x` by bisection (x grows with the parameter).
    double low = 0;
    double high = 1;
    double s = x;
    // Each pass halves the interval, so 40 passes leave a width of about 1e-12.
    for (int i = 0; i < 40; ++i) {
        s = (low + high) / 2;
        if (at(x1, x2, s) < x)
            low = s;
        else
            high = s;
    }
    return at(y1, y2, s);
}
