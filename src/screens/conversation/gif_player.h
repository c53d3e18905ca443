// Plays an animated GIF with the toolkit's movie reader, one frame after another on the application
// clock (so tests step it), looping; paused it keeps showing its current frame.
#pragma once

#include "core/clock.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QObject>

#include <memory>

class QMovie;

class GifPlayer : public QObject {
    Q_OBJECT
public:
    // A GIF with more than one frame: a picture that moves.
    static bool isAnimated(const QByteArray& bytes);

    // Reads `bytes`; the first frame is current. Paused until setRunning(true).
    explicit GifPlayer(QByteArray bytes, Clock* clock = nullptr, QObject* parent = nullptr);
    ~GifPlayer() override;

    void setRunning(bool running);
    bool running() const { return _running; }
    QImage currentFrame() const;
    int currentFrameNumber() const;

Q_SIGNALS:
    void frameChanged();

private:
    void step();

    QByteArray _bytes;
    QBuffer _buffer;
    std::unique_ptr<QMovie> _movie;
    Timer _next;
    bool _running = false;
};
