// A value that moves between 0 and 1 on the application clock, one frame every 16 ms, so that every
// transition of the shell can be stepped by a test with a fake clock.
#pragma once

#include <QObject>

#include <memory>

class Clock;
class Timer;

class ClockAnimation : public QObject {
    Q_OBJECT
public:
    static constexpr int kFrameMs = 16;

    // `clock` is the process clock unless given.
    explicit ClockAnimation(QObject* parent = nullptr, Clock* clock = nullptr);
    ~ClockAnimation() override;

    double value() const { return _value; }
    double target() const { return _to; }
    bool isAnimating() const;

    // Moves to `target`; a full sweep from 0 to 1 takes `durationMs`, a shorter way proportionally
    // less. A duration of 0 jumps at once (finished is still emitted).
    void animateTo(double target, int durationMs);
    // Jumps to `value` and stops any motion (no finished signal).
    void setValue(double value);
    void stop();

Q_SIGNALS:
    void valueChanged(double value);
    // The target was reached.
    void finished();

private:
    Clock& clock() const;
    void tick();
    void scheduleFrame();

    Clock* _clock;
    std::unique_ptr<Timer> _timer;
    double _value = 0;
    double _from = 0;
    double _to = 0;
    qint64 _startMs = 0;
    qint64 _durationMs = 0;
};

// Curves shared by the shell's transitions (x clamped to 0..1).
double easeOutCubic(double x);
// The standard "ease-out" timing curve, cubic-bezier(0, 0, 0.58, 1).
double easeOut(double x);
// A timing curve through (0, 0), the two control points and (1, 1), evaluated at x.
double cubicBezier(double x1, double y1, double x2, double y2, double x);
