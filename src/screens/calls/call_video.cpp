/*
 * Paints a renderer's newest picture into a widget, scaled to cover it, with optional mirroring,
 * rounded corners and shade. The renderer's frameChanged signal runs frameArrived, which schedules
 * a repaint, and paintEvent then fetches whatever frame is current, so frames arriving between two
 * paints are skipped. The renderer is held weakly and tested for null before a frame is read.
 */
#include "screens/calls/call_video.h"

#include "calls/video_renderer.h"
#include "widgets/paint_kit.h"

#include <QLinearGradient>
#include <QPainter>

void paintVideoCover(QPainter& painter, const QRectF& box, const QImage& frame, bool mirrored, double radius)
{
    if (frame.isNull() || box.isEmpty())
        return;
    // Cover: the frame scaled so that it fills the box, its overflow cut off evenly on both sides.
    const double scale = std::max(box.width() / frame.width(), box.height() / frame.height());
    // The part of the frame that shows, in frame pixels. A 200x100 frame in a 100x100 box gets
    // scale max(0.5, 1) = 1, so 100x100 of it shows and the source starts at x = 50.
    const QSizeF shown(box.width() / scale, box.height() / scale);
    const QRectF source((frame.width() - shown.width()) / 2, (frame.height() - shown.height()) / 2,
        shown.width(), shown.height());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (radius > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(paintkit::roundedRect(box, radius), Qt::IntersectClip);
    }
    if (mirrored) {
        // Maps x to 2 * centre - x, so the box lands on itself and only its content is reversed.
        painter.translate(box.center().x(), 0);
        painter.scale(-1, 1);
        painter.translate(-box.center().x(), 0);
    }
    painter.drawImage(box, frame, source);
    painter.restore();
}

VideoSurface::VideoSurface(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VideoSurface::setRenderer(const std::shared_ptr<VideoRenderer>& renderer)
{
    if (renderer.get() == _renderer.data())
        return;
    QObject::disconnect(_frames);
    _renderer = renderer.get();
    _painted = 0;
    if (renderer)
        _frames = connect(renderer.get(), &VideoRenderer::frameChanged, this, &VideoSurface::frameArrived);
    frameArrived();
}

void VideoSurface::frameArrived()
{
    // A square-cornered view that has a frame covers every pixel: nothing below it is repainted with
    // each frame (the overlay's backdrop under a full-window video, for one).
    const bool covers = _radius <= 0 && _renderer && !_renderer->currentFrame().isNull();
    if (covers != testAttribute(Qt::WA_OpaquePaintEvent))
        setAttribute(Qt::WA_OpaquePaintEvent, covers);
    update();
}

void VideoSurface::setMirrored(bool mirrored)
{
    if (mirrored == _mirrored)
        return;
    _mirrored = mirrored;
    update();
}

void VideoSurface::setRadius(double radius)
{
    _radius = radius;
    // The radius decides whether the view is opaque, so that flag is worked out again along with
    // the repaint.
    frameArrived();
}

void VideoSurface::setShade(bool shade)
{
    _shade = shade;
    update();
}

void VideoSurface::paintEvent(QPaintEvent*)
{
    if (!_renderer)
        return;
    const QImage frame = _renderer->currentFrame();
    if (frame.isNull())
        return;
    QPainter p(this);
    const QRectF box = QRectF(rect());
    paintVideoCover(p, box, frame, _mirrored, _radius);
    ++_painted;
    if (_shade) {
        QLinearGradient shade(box.topLeft(), box.bottomLeft());
        // At a height of 800 px the rows from 200 to 480 stay clear.
        shade.setColorAt(0, QColor(0, 0, 0, 150));
        shade.setColorAt(0.25, QColor(0, 0, 0, 0));
        shade.setColorAt(0.6, QColor(0, 0, 0, 0));
        shade.setColorAt(1, QColor(0, 0, 0, 180));
        p.fillRect(box, shade);
    }
}
