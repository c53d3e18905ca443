#include "screens/conversation/gif_player.h"

#include <QImageReader>
#include <QMovie>

#include <algorithm>

namespace {

// Frames without a delay of their own are shown this long, as browsers do.
constexpr int kDefaultDelayMs = 100;
// Shorter delays are raised to this: a GIF cannot make the interface repaint without pause.
constexpr int kMinDelayMs = 20;

} // namespace

bool GifPlayer::isAnimated(const QByteArray& bytes)
{
    if (!bytes.startsWith("GIF8"))
        return false;
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    return reader.supportsAnimation() && reader.imageCount() > 1;
}

GifPlayer::GifPlayer(QByteArray bytes, Clock* clock, QObject* parent)
    : QObject(parent)
    , _bytes(std::move(bytes))
    , _next(clock)
{
    _buffer.setBuffer(&_bytes);
    _buffer.open(QIODevice::ReadOnly);
    _movie = std::make_unique<QMovie>(&_buffer, QByteArray("gif"));
    _movie->setCacheMode(QMovie::CacheNone);
    _movie->jumpToFrame(0);
}

GifPlayer::~GifPlayer() = default;

void GifPlayer::setRunning(bool running)
{
    if (running == _running)
        return;
    _running = running;
    if (!running) {
        _next.stop();
        return;
    }
    const int delay = _movie->nextFrameDelay();
    _next.start(delay > 0 ? std::max(delay, kMinDelayMs) : kDefaultDelayMs, [this] { step(); });
}

QImage GifPlayer::currentFrame() const
{
    return _movie->currentImage();
}

int GifPlayer::currentFrameNumber() const
{
    return _movie->currentFrameNumber();
}

void GifPlayer::step()
{
    const int before = _movie->currentFrameNumber();
    // At the end the reader starts over from the first frame: the picture loops.
    if (!_movie->jumpToNextFrame() || _movie->currentFrameNumber() <= before)
        _movie->jumpToFrame(0);
    Q_EMIT frameChanged();
    if (!_running)
        return;
    const int delay = _movie->nextFrameDelay();
    _next.start(delay > 0 ? std::max(delay, kMinDelayMs) : kDefaultDelayMs, [this] { step(); });
}
