/*
 * Shows media over the whole window: a picture or GIF, a profile picture, and a video. Each page
 * is pushed on the navigator by its static open(), which gives null when there is no navigator,
 * and may close itself when its message expires. Loading runs in coroutines that hold a weak
 * `_alive` token beside the raw page pointer; the token must be tested after a wait before the
 * page is touched. Pictures end in the zoom widget, which turns mouse, wheel and pinch into pan
 * and zoom and reports a single tap. The video page plays a plain temporary copy and has to give
 * it back.
 */
#include "screens/conversation/conversation_media.h"

#include "app/navigator.h"
#include "data/serial_executor.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/gif_player.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/icons.h"
#include "widgets/picture_decoder.h"

#include <QApplication>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWheelEvent>

namespace {

const QColor kDimWhite = QColor(255, 255, 255, int(0.54 * 255));

// Shared by the picture and the profile viewers: a black barrier with a route that is not opaque,
// faded over 200 ms. The video page uses the ordinary page route instead.
RouteOptions viewerRoute(const QString& name)
{
    RouteOptions options;
    options.opaque = false;
    options.barrierColor = Qt::black;
    options.transitionMs = 200;
    options.name = name;
    return options;
}

void paintSpinner(QPainter& p, QPointF centre, const QColor& color)
{
    p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(centre.x() - 18, centre.y() - 18, 36, 36), 90 * 16, 270 * 16);
}

// The picture, and whether it is a GIF that moves.
QCoro::Task<std::pair<QImage, bool>> decodeOffThread(QByteArray bytes)
{
    // Whole, for zooming in, but never past what a decoded photo may hold.
    auto decoding = offThread([bytes = std::move(bytes)] {
        // Decoding runs on another thread, so this lambda owns its bytes and touches no widget.
        QImage image = picture::decode(bytes, picture::Kind::photo);
        // Worked out before the image is moved into the pair, since it reads the image. Data that
        // does not decode is therefore not reported as animated.
        const bool animated = !image.isNull() && GifPlayer::isAnimated(bytes);
        return std::make_pair(std::move(image), animated);
    });
    co_return co_await std::move(decoding);
}

} // namespace

// ===================================================================== zoom

GalleryZoom::GalleryZoom(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("galleryZoom"));
    setAttribute(Qt::WA_AcceptTouchEvents);
}

void GalleryZoom::setPicture(const QImage& picture)
{
    // The zoom is left alone, so the frames of a GIF can follow one another without losing the
    // user's place. A null picture paints nothing and lets the page behind show its spinner or
    // icon.
    _picture = picture;
    update();
}

void GalleryZoom::paintEvent(QPaintEvent*)
{
    if (_picture.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setTransform(_zoom.matrix());
    // The picture is first fitted to the widget and the zoom matrix is applied on top: 4000 by
    // 3000 in a widget of 800 by 800 becomes 800 by 600, with 100 free above and below.
    const QSizeF fitted = QSizeF(_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF box(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    p.drawImage(box, _picture);
}

void GalleryZoom::mousePressEvent(QMouseEvent* event)
{
    // The count lets the delayed tap in mouseReleaseEvent() see whether another press came after
    // it.
    ++_presses;
    _pressed = true;
    _dragged = false;
    _last = event->position();
}

void GalleryZoom::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pressed)
        return;
    const QPointF delta = event->position() - _last;
    // Movement below 4 pixels still counts as a tap. `_last` stays at the press until then, so
    // small steps add up: two moves of 2 pixels reach 4 and start the drag, and that distance is
    // panned too.
    if (!_dragged && delta.manhattanLength() < 4)
        return;
    _dragged = true;
    _last = event->position();
    _zoom.panBy(delta);
    update();
}

void GalleryZoom::mouseReleaseEvent(QMouseEvent*)
{
    // The release that ends a double click is not a tap of its own, which `_doubled` remembers.
    const bool tap = _pressed && !_dragged && !_doubled;
    _pressed = false;
    _doubled = false;
    if (!tap)
        return;
    // A single tap closes the viewer unless another press follows (the second half of a double tap).
    QPointer<GalleryZoom> self(this);
    const int serial = _presses;
    // The tap waits for the double-click interval and compares counts. After press 1 the timer
    // holds 1; a second press makes the count 2, and the timer then does nothing.
    QTimer::singleShot(QApplication::doubleClickInterval(), this, [self, serial] {
        if (self && self->_presses == serial)
            Q_EMIT self->tapped();
    });
}

void GalleryZoom::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this event in place of the second press, so the count is raised here as well;
    // otherwise the pending single tap would close the viewer in the middle of a double tap.
    ++_presses;
    _doubled = true;
    _pressed = true;
    // The position goes in first, then the double tap that uses it.
    _zoom.doubleTapDown(event->position());
    _zoom.doubleTap();
    update();
}

void GalleryZoom::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        _zoom.wheel(event->angleDelta().y(), event->position());
        update();
        event->accept();
        return;
    }
    // A usual wheel notch is 120 units, which pans by 30 pixels.
    _zoom.panBy(QPointF(event->angleDelta()) / 4);
    update();
    event->accept();
}

bool GalleryZoom::event(QEvent* event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture's value is the change in scale since the last event: 0.1 zooms by a
            // factor of 1.1.
            _zoom.zoomBy(1 + gesture->value(), gesture->position());
            update();
            return true;
        }
    }
    return QWidget::event(event);
}

// ===================================================================== full-screen picture

FullScreenMedia::FullScreenMedia(AppState& state, std::optional<QString> path, std::optional<QString> key,
    std::optional<QByteArray> bytes, qint64 expiryMs, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _zoom(new GalleryZoom(this))
    , _expiry(clock)
    , _clock(clock)
{
    setObjectName(QStringLiteral("FullScreenMedia"));
    auto* close = new GlyphButton(ChatGlyph::close, 40, 28, false, this);
    close->setObjectName(QStringLiteral("closeMedia"));
    _closeButton = close;
    // `this->` is needed because the local button pointer hides the method of the same name.
    connect(close, &QAbstractButton::clicked, this, [this] { this->close(); });
    connect(_zoom, &GalleryZoom::tapped, this, [this] { this->close(); });

    if (expiryMs > 0) {
        const qint64 now = (clock ? *clock : Clock::instance()).nowMs();
        // A moment already past is clamped to a wait of 0. An expiry of 0 starts no timer.
        _expiry.start(std::max<qint64>(0, expiryMs - now), [this] { this->close(); });
    }
    // Bytes win over a path when both are given; with neither the page goes straight to the failed
    // state.
    if (bytes) {
        shown(bytes);
    } else if (path) {
        // Read and decode off the event loop; the page shows a spinner meanwhile.
        auto load = [](AppState& app, std::weak_ptr<bool> alive, FullScreenMedia* self, QString path,
                        std::optional<QString> key) -> QCoro::Task<void> {
            auto reading = app.media().readSealed(path, key);
            const std::optional<QByteArray> plain = co_await std::move(reading);
            // The page may have been deleted while the file was read. `self` is a raw pointer, so
            // it is used only while the token can still be locked.
            if (alive.lock())
                self->shown(plain);
        };
        // The coroutine gets all it needs as parameters, which are kept in its frame. Captures
        // would live in the lambda object, which is gone when this block ends while the read is
        // still running.
        runOnState(state, load(state, _alive, this, *path, key));
    } else {
        _phase = Phase::failed;
    }
}

// Second half of loading, reached with bytes in hand or from the file read. Missing bytes mean
// failure; the rest is decoded on another thread, and the page changes once that is back.
void FullScreenMedia::shown(const std::optional<QByteArray>& bytes)
{
    if (!bytes) {
        _phase = Phase::failed;
        update();
        return;
    }
    auto decode = [](std::weak_ptr<bool> alive, FullScreenMedia* self, QByteArray data) -> QCoro::Task<void> {
        auto decoding = decodeOffThread(data);
        const std::pair<QImage, bool> decoded = co_await std::move(decoding);
        const QImage& image = decoded.first;
        // Tested before `self` is used, as the page may have closed during the decoding.
        if (!alive.lock())
            co_return;
        // The player is created while the phase is not yet `shown`, so a frame it reports at once
        // is passed over; the decoded still is set below and later frames replace it.
        if (decoded.second)
            self->play(data);
        self->_phase = image.isNull() ? Phase::failed : Phase::shown;
        self->_zoom->setPicture(image);
        self->update();
    };
    runOnState(_app, decode(_alive, this, *bytes));
}

void FullScreenMedia::play(const QByteArray& gif)
{
    // In calm mode no player is made, and the decoded still stays as the picture.
    if (_app.preferences().calmMode())
        return;
    _gif = new GifPlayer(gif, _clock, this);
    connect(_gif, &GifPlayer::frameChanged, this, [this] {
        // A null frame is skipped, since passing it on would blank the picture.
        if (_phase == Phase::shown && !_gif->currentFrame().isNull())
            _zoom->setPicture(_gif->currentFrame());
    });
    _gif->setRunning(true);
}

Route* FullScreenMedia::open(QWidget* context, AppState& state, std::optional<QString> path,
    std::optional<QString> key, std::optional<QByteArray> bytes, qint64 expiryMs)
{
    // The navigator is looked up before the page is built, so there is no ownerless widget when
    // none is found.
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    return navigator->push(
        new FullScreenMedia(state, std::move(path), std::move(key), std::move(bytes), expiryMs),
        viewerRoute(QStringLiteral("FullScreenMedia")));
}

void FullScreenMedia::close()
{
    if (Navigator* navigator = Navigator::of(this)) {
        // Just the top page may ask to be popped. Without this test a late call, such as a second
        // tap, could close the page beneath.
        if (navigator->top() && navigator->top()->page() == this)
            navigator->maybePop();
    }
}

void FullScreenMedia::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    const QPointF mid = QRectF(rect()).center();
    if (_phase == Phase::opening)
        paintSpinner(p, mid, kDimWhite);
    else if (_phase == Phase::failed)
        paintIcon(p, Icon::brokenImage, QRectF(mid.x() - 24, mid.y() - 24, 48, 48), kDimWhite);
}

void FullScreenMedia::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The zoom widget fills the page and would cover the close button, so the button is raised
    // after it. In a right-to-left layout the button moves to the left edge.
    _zoom->setGeometry(rect());
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    _closeButton->move(rtl ? 10 : width() - 10 - _closeButton->width(), 6);
    _closeButton->raise();
}

// ===================================================================== profile picture

ProfilePicViewer::ProfilePicViewer(
    std::optional<QString> photoPath, QString initials, QString name, QColor color, QWidget* parent)
    : QWidget(parent)
    , _name(std::move(name))
{
    setObjectName(QStringLiteral("ProfilePicViewer"));
    // Exactly one of `_zoom` and `_avatar` is made here, depending on whether there is a photo;
    // resizeEvent() tests both pointers for that reason.
    if (photoPath) {
        _zoom = new GalleryZoom(this);
        connect(_zoom, &GalleryZoom::tapped, this, [this] { close(); });
        // The photo (plain or sealed) is opened by the avatar view, hidden; its picture is shown zoomable.
        auto* photo = new AvatarPhoto(*photoPath, ImageFit::contain, nullptr, this);
        photo->hide();
        const auto take = [this, photo] {
            if (photo->state() == AvatarPhoto::State::picture)
                _zoom->setPicture(photo->picture());
            _failed = photo->state() == AvatarPhoto::State::fallback;
            update();
        };
        connect(photo, &AvatarPhoto::contentChanged, this, take);
        // Run once by hand as well, because the photo may have reached its final state before the
        // signal was connected.
        take();
    } else {
        _avatar = new InitialsAvatar(initials, 220, false, color, std::nullopt, false, this);
        // Outside any layout: without its own size it would be centred as a default-sized box.
        _avatar->resize(_avatar->sizeHint());
    }
    auto* close = new GlyphButton(ChatGlyph::close, 36, 24, false, this);
    close->setObjectName(QStringLiteral("closeProfilePicture"));
    _closeButton = close;
    connect(close, &QAbstractButton::clicked, this, [this] { this->close(); });
}

Route* ProfilePicViewer::open(
    QWidget* context, std::optional<QString> photoPath, QString initials, QString name, QColor color)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    return navigator->push(
        new ProfilePicViewer(std::move(photoPath), std::move(initials), std::move(name), color),
        viewerRoute(QStringLiteral("ProfilePicViewer")));
}

void ProfilePicViewer::close()
{
    if (Navigator* navigator = Navigator::of(this)) {
        if (navigator->top() && navigator->top()->page() == this)
            navigator->maybePop();
    }
}

void ProfilePicViewer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (_failed) {
        const QPointF mid = QRectF(rect()).center();
        paintIcon(p, Icon::brokenImage, QRectF(mid.x() - 24, mid.y() - 24, 48, 48), kDimWhite);
    }
    // The name on the top row, beside the close button.
    const QFont font = quorvelFont(18, 800);
    p.setFont(font);
    p.setPen(Qt::white);
    // Leaves 20 at each side and 8 before the button: a page 400 wide with a button of 36 leaves
    // 316 for the name. Right to left, the row shifts by 44 to clear the button on the left.
    const QRect row(20, 14, width() - 40 - _closeButton->width() - 8, _closeButton->height());
    const QRect textRow
        = layoutDirection() == Qt::RightToLeft ? row.translated(_closeButton->width() + 8, 0) : row;
    p.drawText(textRow, Qt::AlignVCenter | Qt::AlignLeading,
        QFontMetrics(font).elidedText(_name, Qt::ElideRight, textRow.width()));
}

void ProfilePicViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (_zoom) {
        _zoom->setGeometry(rect());
        _zoom->lower();
    }
    if (_avatar)
        _avatar->move((width() - _avatar->width()) / 2, (height() - _avatar->height()) / 2);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    _closeButton->move(rtl ? 20 : width() - 20 - _closeButton->width(), 14);
    _closeButton->raise();
}

void ProfilePicViewer::mouseReleaseEvent(QMouseEvent*)
{
    close(); // a tap anywhere outside the zoomable picture
}

// ===================================================================== video

VideoPlayerScreen::VideoPlayerScreen(
    AppState& state, QString conversationId, QString messageId, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _conversationId(std::move(conversationId))
    , _messageId(std::move(messageId))
    , _expiry(clock)
{
    setObjectName(QStringLiteral("VideoPlayerScreen"));
    auto* close = new GlyphButton(ChatGlyph::close, 42, 22, false, this);
    close->setObjectName(QStringLiteral("closeVideo"));
    close->move(8, 8);
    _closeButton = close;
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->pop();
    });

    // The pointer is used in this constructor alone; what the coroutine needs is copied into its
    // parameters, so the message may change or go while the copy is made.
    const Message* message = state.conversations().messageById(_conversationId, _messageId);
    // Returns with no copy started and no expiry timer, and the page shows the broken-picture
    // icon.
    if (!message || !message->mediaPath) {
        _failed = true;
        return;
    }
    auto load = [](AppState& app, std::weak_ptr<bool> alive, VideoPlayerScreen* self, QString path,
                    std::optional<QString> key, QString name) -> QCoro::Task<void> {
        std::optional<QString> copy;
        // An exception counts as having no copy, so that loaded() still runs and the page shows
        // its failure instead of a spinner without end.
        try {
            auto copying = app.media().tmpPlainCopy(path, key, name);
            copy = co_await std::move(copying);
        } catch (...) {
            copy.reset();
        }
        if (!alive.lock()) {
            // The page went away while the copy was made: delete it at once.
            if (copy) {
                // No page is left to take over the copy, so the coroutine gives it back and waits
                // for that. When the page lives, loaded() stores the path and the destructor
                // releases it.
                auto releasing = app.media().releaseTmp(copy);
                co_await std::move(releasing);
            }
            co_return;
        }
        self->loaded(copy);
    };
    runOnState(state,
        load(state, _alive, this, state.resolveMedia(*message->mediaPath), message->mediaKey,
            message->mediaName.value_or(QStringLiteral("video.mp4"))));
    if (message->expiresAt > 0) {
        const qint64 now = (clock ? *clock : Clock::instance()).nowMs();
        _expiry.start(std::max<qint64>(0, message->expiresAt - now), [this] {
            if (Navigator* navigator = Navigator::of(this))
                navigator->maybePop();
        });
    }
}

VideoPlayerScreen::~VideoPlayerScreen()
{
    *_alive = false;
    _expiry.stop();
    // The player is stopped before its file is released, so the copy is no longer being played
    // when it goes. A destructor cannot wait on a coroutine, hence the release that runs later.
    if (_player)
        _player->stop();
    if (_tmp)
        _app.media().releaseTmpLater(_tmp);
}

Route* VideoPlayerScreen::open(
    QWidget* context, AppState& state, const QString& conversationId, const QString& messageId)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    return navigator->push(new VideoPlayerScreen(state, conversationId, messageId),
        pageRoute(QStringLiteral("VideoPlayerScreen")));
}

void VideoPlayerScreen::loaded(std::optional<QString> path)
{
    if (!path) {
        _failed = true;
        update();
        return;
    }
    // Stored before the player is set up: from here on the destructor gives the copy back, even if
    // playback fails.
    _tmp = path;
    _player = new QMediaPlayer(this);
    _sink = new QVideoSink(this);
    // Frames go to a sink rather than a video widget, so that the page can paint them itself with
    // the progress bar on top.
    _player->setVideoSink(_sink);
    _player->setLoops(QMediaPlayer::Infinite);
    connect(_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        _frame = frame.toImage();
        update();
    });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
        if (error != QMediaPlayer::NoError) {
            _failed = true;
            update();
        }
    });
    connect(_player, &QMediaPlayer::positionChanged, this, [this] { update(); });
    // The source is set after the signals are connected, so an error raised while opening the file
    // reaches the handler.
    _player->setSource(QUrl::fromLocalFile(*path));
    _player->play();
    update();
}

void VideoPlayerScreen::togglePlayback()
{
    // There is no player while the copy is being made or when it failed.
    if (!_player)
        return;
    if (_player->playbackState() == QMediaPlayer::PlayingState)
        _player->pause();
    else
        _player->play();
}

QRectF VideoPlayerScreen::videoRect() const
{
    // Until the first frame arrives the shape is taken as 9 to 16, upright. The 1000 below merely
    // turns the ratio into a size: a frame of 1920 by 1080 in a page of 800 by 800 gives 800 by
    // 450, starting at 175.
    const double aspect
        = !_frame.isNull() && _frame.height() > 0 ? double(_frame.width()) / _frame.height() : 0.5625;
    const QSizeF fitted = QSizeF(aspect * 1000, 1000).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VideoPlayerScreen::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    const QPointF mid = QRectF(rect()).center();
    // Failure is tested first because a playback error leaves `_player` set.
    if (_failed) {
        paintIcon(p, Icon::brokenImage, QRectF(mid.x() - 24, mid.y() - 24, 48, 48), kDimWhite);
    } else if (!_player) {
        paintSpinner(p, mid, Qt::white);
    } else {
        if (!_frame.isNull())
            p.drawImage(videoRect(), _frame);
        // Progress along the bottom edge: played, buffered, background.
        const QRectF bar(0, height() - 5 - 4, width(), 4);
        p.fillRect(bar, QColor(255, 255, 255, int(0.10 * 255)));
        // The duration can be 0 before the video is loaded; at least 1 keeps the division below
        // valid.
        const double duration = std::max<qint64>(1, _player->duration());
        p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * _player->bufferProgress(), bar.height()),
            QColor(255, 255, 255, int(0.24 * 255)));
        // Painted last, over the buffered part: at 15 of 60 seconds it covers a quarter of the
        // width.
        p.fillRect(QRectF(bar.left(), bar.top(), bar.width() * _player->position() / duration, bar.height()),
            QColor(0xFF00E5A0));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, int(0.4 * 255)));
    // The page paints this dark disc and the button is drawn over it as a child, so the cross
    // stays visible on a bright frame.
    p.drawEllipse(QRectF(_closeButton->geometry()));
}

void VideoPlayerScreen::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_player)
        return;
    // The bottom 20 pixels seek, a strip taller than the painted bar so that it is easier to hit.
    // With an unknown duration the tap falls through to the play and pause test.
    if (event->position().y() >= height() - 20 && _player->duration() > 0) {
        // The position follows the share of the width: x 200 of 800 in a video of 60000 ms jumps
        // to 15000.
        _player->setPosition(qint64(_player->duration() * event->position().x() / std::max(1, width())));
        return;
    }
    if (videoRect().contains(event->position()))
        togglePlayback();
}
