// The animated backdrop behind every screen: the canvas colour, four soft
// corner glows and 34 drifting particles on a 48-second loop. Still and dimmed
// in calm mode; paused while its window is hidden or minimised.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QVector>
#include <QWidget>

#include <memory>

class Timer;

struct AmbientParticle {
    double x; // 0..1 of the width
    double y0; // 0..1 of the height
    double radius;
    double speed; // screen heights per loop
    double sway; // 0..1 of the width
    double phase; // 0..1
    QColor color;
};

class AmbientBackground : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLoopMs = 48000;
    // Five frames a second: the fastest particle moves about a pixel between two at 1080 lines, and
    // each frame repaints the views above the particles that moved.
    static constexpr int kFrameMs = 200;
    static constexpr int kParticleCount = 34;
    static constexpr double kCalmStrength = 0.28;

    explicit AmbientBackground(QWidget* child = nullptr, bool calm = false, QWidget* parent = nullptr);
    ~AmbientBackground() override;

    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    void setCalm(bool calm);
    bool calm() const { return _calm; }

    // Loop position 0..1 (0 while calm).
    double loopValue() const;
    bool running() const;
    // The strength the glows and particles are painted with.
    double strength() const;
    const QVector<AmbientParticle>& particles() const { return _particles; }
    // Frames painted so far (for tests and measurements).
    int framesPainted() const { return _frames; }

    // The 34 particles drawn from a generator seeded with 7.
    static QVector<AmbientParticle> makeParticles();
    // Where a particle is at loop position v, as fractions of the area.
    static QPointF particlePosition(const AmbientParticle& particle, double v);
    // The areas a frame at loop position v covers: what a tick repaints.
    static QRegion particleRegion(const QSize& size, double v, const QVector<AmbientParticle>& particles);
    // The area one particle covers at loop position v.
    static QRect particleRect(const QSize& size, const AmbientParticle& particle, double v);
    // Whether a particle shown at loop position `shownV` looks different at v in an area of that
    // many device pixels: moved a pixel or more, or its brightness changed visibly.
    static bool visiblyMoved(
        const QSizeF& devicePixels, const AmbientParticle& particle, double shownV, double v);
    // Paints the area `region` (in this widget's coordinates) as the widget shows it now: what a view
    // that covers part of the backdrop paints under itself.
    void paintArea(QPainter& painter, const QRegion& region);
    // Paints the whole backdrop (used by the view and by measurements).
    static void paintBackdrop(QPainter& painter, const QSizeF& size, double v,
        const QVector<AmbientParticle>& particles, const QColor& background, double strength);

Q_SIGNALS:
    // The loop started or stopped: while it runs the backdrop changes under the views above it.
    void runningChanged(bool running);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateRunning();
    void tick();
    const QImage& staticLayer(double dpr);

    QWidget* _child = nullptr;
    bool _calm;
    QVector<AmbientParticle> _particles;
    std::unique_ptr<Timer> _timer;
    qint64 _loopStartMs = 0;
    double _v = 0;
    QVector<double> _shownV; // each particle's loop position as last painted
    QPointer<QWidget> _watchedWindow;
    QImage _static; // background colour and glows for the current size and theme, at reduced resolution
    QColor _staticColor;
    double _staticStrength = -1;
    int _frames = 0;
};
