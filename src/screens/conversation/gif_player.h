// Plays an animated GIF one frame after another on the application clock (so tests step it),
// looping; paused it keeps showing its current frame. Frames are decoded and scaled on the thread
// pool, one ahead of the one shown, never on the interface thread.
#pragma once

#include "core/clock.h"
#include "widgets/picture_decoder.h"

#include <QByteArray>
#include <QImage>
#include <QObject>

#include <memory>
#include <optional>

class GifPlayer : public QObject {
    Q_OBJECT
public:
    // A GIF with more than one frame: a picture that moves. Blocking: call it off the interface thread.
    static bool isAnimated(const QByteArray& bytes) { return picture::Frames::isAnimated(bytes); }

    // Reads `bytes`, each frame scaled to fit `bound` when one is given. Paused until
    // setRunning(true); the first frame is current once it is decoded (frameChanged).
    explicit GifPlayer(QByteArray bytes, Clock* clock = nullptr, QObject* parent = nullptr, QSize bound = {});
    ~GifPlayer() override;

    void setRunning(bool running);
    bool running() const { return _running; }
    // Null until the first frame is decoded, and for a GIF that cannot be read.
    QImage currentFrame() const { return _current.image; }
    int currentFrameNumber() const { return _current.number; }

Q_SIGNALS:
    void frameChanged();

private:
    void fetch();
    void arrived(const picture::Frames::Frame& frame);
    void show(const picture::Frames::Frame& frame);
    void schedule();
    void step();

    // Used by one pool thread at a time: a frame is asked for only once the one before has come back.
    std::shared_ptr<picture::Frames> _frames;
    picture::Frames::Frame _current;
    std::optional<picture::Frames::Frame> _ahead;
    bool _fetching = false;
    // The current frame's time is up while the next is still being decoded: it is shown on arrival.
    bool _due = false;
    bool _ended = false;
    Timer _next;
    bool _running = false;
};
