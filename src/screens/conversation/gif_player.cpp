#include "screens/conversation/gif_player.h"

#include "core/async.h"

#include <QPointer>

#include <algorithm>

namespace {

// Frames without a delay of their own are shown this long, as browsers do.
constexpr int kDefaultDelayMs = 100;
// Shorter delays are raised to this: a GIF cannot make the interface repaint without pause.
constexpr int kMinDelayMs = 20;

} // namespace

GifPlayer::GifPlayer(QByteArray bytes, Clock* clock, QObject* parent, QSize bound)
    : QObject(parent)
    , _frames(std::make_shared<picture::Frames>(std::move(bytes), bound))
    , _next(clock)
{
    fetch();
}

GifPlayer::~GifPlayer() = default;

void GifPlayer::fetch()
{
    if (_fetching || _ended)
        return;
    _fetching = true;
    // The decode may outlive the player: the guard drops its result, the frames stay with the task.
    [](GifPlayer* player, std::shared_ptr<picture::Frames> frames) -> QCoro::Task<> {
        const QPointer<GifPlayer> self(player);
        auto decoding = offThread([frames] { return frames->next(); });
        const picture::Frames::Frame frame = co_await std::move(decoding);
        if (self)
            self->arrived(frame);
    }(this, _frames);
}

void GifPlayer::arrived(const picture::Frames::Frame& frame)
{
    _fetching = false;
    if (frame.image.isNull()) {
        // Unreadable, or past its budget: the frame shown stays.
        _ended = true;
        _due = false;
        return;
    }
    if (_current.image.isNull()) {
        show(frame);
        fetch();
        if (_running)
            schedule();
        return;
    }
    _ahead = frame;
    if (_due) {
        _due = false;
        step();
    }
}

void GifPlayer::show(const picture::Frames::Frame& frame)
{
    _current = frame;
    Q_EMIT frameChanged();
}

void GifPlayer::schedule()
{
    const int delay = _current.delayMs;
    _next.start(delay > 0 ? std::max(delay, kMinDelayMs) : kDefaultDelayMs, [this] { step(); });
}

void GifPlayer::setRunning(bool running)
{
    if (running == _running)
        return;
    _running = running;
    if (!running) {
        _next.stop();
        _due = false;
        return;
    }
    if (!_current.image.isNull())
        schedule();
}

void GifPlayer::step()
{
    if (!_ahead) {
        _due = !_ended;
        return;
    }
    show(*_ahead);
    _ahead.reset();
    fetch();
    if (_running)
        schedule();
}
