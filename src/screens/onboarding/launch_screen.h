// The launch overlay: at every start a 6.5-second animation covers the window while the state
// boots — the logo assembles piece by piece and rises, the product name wipes in and three taglines
// pop in. It leaves once the state has booted, the conversations are loaded and enough of it has
// played (at the latest at 6 s), or on a tap after 0.5 s once the data is ready; it then fades out
// over 320 ms and removes itself. Time runs on the application clock.
#pragma once

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <optional>

class ClockAnimation;
class EventLog;
class QPainter;
class RootStateSource;

// Why the overlay leaves now ("cap", "ready" or "tap"), or none while it stays. `t` in seconds.
std::optional<QString> launchDismissReason(
    double t, bool booted, bool dataReady, bool onboarded, bool tapped);

// The animation's scene at time t (seconds) over the whole of `size`.
class LaunchPainter {
public:
    static constexpr double kDesignWidth = 1080;
    static constexpr double kDesignHeight = 1920;

    static void paint(QPainter& painter, const QSizeF& size, double t, bool dark);
    // Forgets the pictures kept between frames (they are made again when painted).
    static void dropCaches();

    // The animation's curves (x clamped to 0..1 before use).
    static double ease(double x);
    static double enter(double t, double start, double duration);
    static double fadeIn(double t, double start, double duration);
    static double pop(double t, double start, double duration);
    // Where the design space lands in an area: uniform scale and top-left offset.
    static double designScale(const QSizeF& size);
    static QPointF designOrigin(const QSizeF& size);
};

class LaunchOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 6500;
    static constexpr int kFadeMs = 320;
    static constexpr double kSeconds = 6.5;

    // `log` is the process's event log unless given.
    explicit LaunchOverlay(RootStateSource& state, QWidget* parent = nullptr, EventLog* log = nullptr);
    ~LaunchOverlay() override;

    // Seconds into the animation (0 to 6.5).
    double t() const;
    bool fading() const { return _fading; }
    bool gone() const { return _gone; }
    bool tapped() const { return _tapped; }
    double opacity() const;
    // The reason it left for, once it fades.
    const std::optional<QString>& reason() const { return _reason; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void maybeDismiss();
    void fade(const QString& why);

    QPointer<RootStateSource> _state;
    EventLog* _log;
    ClockAnimation* _ctrl;
    ClockAnimation* _fadeOut;
    bool _fading = false;
    bool _gone = false;
    bool _tapped = false;
    std::optional<QString> _reason;
    QImage _layer; // the scene while it fades, so the fade dims it as one picture
};
