// Video of the call screens, painted by our own view from the renderer's newest frame, so that rounded
// corners, mirroring and the layers above it are ordinary painting.
#pragma once

#include "calls/video_renderer.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

// Paints `frame` into `box`, fitted by cover (cut to the box, centred), mirrored when asked, inside
// a rounded outline of `radius` (0: square). Nothing when the frame is empty.
void paintVideoCover(QPainter& painter, const QRectF& box, const QImage& frame, bool mirrored, double radius);

// One renderer's video, repainted whenever a new frame arrives. The renderer may go away at any time
// (the engine owns it); the view then shows nothing.
class VideoSurface : public QWidget {
    Q_OBJECT
public:
    explicit VideoSurface(QWidget* parent = nullptr);

    void setRenderer(const std::shared_ptr<VideoRenderer>& renderer);
    VideoRenderer* renderer() const { return _renderer.data(); }
    void setMirrored(bool mirrored);
    bool mirrored() const { return _mirrored; }
    void setRadius(double radius);
    // Darkens the top and bottom of the picture, so that texts over it stay readable.
    void setShade(bool shade);
    // Frames painted since the renderer was set (for tests and the benchmark).
    int framesPainted() const { return _painted; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void frameArrived();

    QPointer<VideoRenderer> _renderer;
    QMetaObject::Connection _frames;
    bool _mirrored = false;
    bool _shade = false;
    double _radius = 0;
    int _painted = 0;
};
