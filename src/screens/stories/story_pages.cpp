/*
 * Draws one story as a widget filling the viewer: text on the gradient, a fitted picture, or a
 * clip. The text and picture pages only paint what they are given, while StoryClipPage runs its
 * own sequence. Its constructor starts fetching a temporary copy, loaded() builds the player on
 * it, the player's signals lead to watch(), and watch() calls the advance callback once at the
 * end. dispose() silences the player and gives the copy back. The pages let the mouse through, so
 * taps and long presses are handled by the viewer beneath.
 */
#include "screens/stories/story_screens.h"

#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_parts.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/picture_decoder.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

using storyparts::storyGradient;

namespace {

const QColor kDimWhite(255, 255, 255, int(0.54 * 255));

void paintSpinner(QPainter& p, QPointF centre)
{
    // QPainter counts angles in sixteenths of a degree: the arc starts at twelve o'clock (90 * 16)
    // and sweeps three quarters of a circle counter-clockwise.
    p.setPen(QPen(kDimWhite, 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(centre.x() - 18, centre.y() - 18, 36, 36), 90 * 16, 270 * 16);
}

void paintCentredText(QPainter& p, const QRect& box, const QString& text, QColor color, double size)
{
    p.setPen(color);
    p.setFont(quorvelFont(size, 500));
    p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
}

} // namespace

// ===================================================================== pages

StoryTextPage::StoryTextPage(QString text, QWidget* parent)
    : QWidget(parent)
    , _text(std::move(text))
{
    setObjectName(QStringLiteral("textStory"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StoryTextPage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.fillRect(rect(), storyGradient(QRectF(rect())));
    if (_text.isEmpty())
        return;
    const QFont font = quorvelFont(28, 800);
    p.setFont(font);
    const QRect box = rect().adjusted(36, 36, -36, -36);
    QTextOption option(Qt::AlignCenter);
    // A word wider than the box is broken inside rather than running out of the page.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(textDirectionOf(_text, layoutDirection()));
    // A soft shadow under the text.
    p.setPen(QColor(0, 0, 0, int(0.38 * 255 / 3)));
    // Three overlapping passes at alpha 32 add up to about a third black where they all meet, and
    // the small offsets soften the edge.
    for (const QPointF offset : {QPointF(0, 2), QPointF(1, 3), QPointF(-1, 3)})
        p.drawText(QRectF(box).translated(offset), _text, option);
    p.setPen(Qt::white);
    p.drawText(QRectF(box), _text, option);
}

StoryImagePage::StoryImagePage(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("imageStory"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A null picture is how a failed fetch or decode is reported: it turns the spinner into the
// failure text.
void StoryImagePage::setPicture(const QImage& picture)
{
    _picture = picture;
    _phase = picture.isNull() ? Phase::failed : Phase::shown;
    update();
}

void StoryImagePage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    switch (_phase) {
    case Phase::loading:
        paintSpinner(p, QRectF(rect()).center());
        break;
    case Phase::failed:
        paintCentredText(p, rect(), L10n::of(this).t("story_load_failed"), kDimWhite, 15);
        break;
    case Phase::shown: {
        // Small pictures are enlarged too: 100 x 100 on a 400 x 800 page is drawn 400 x 400,
        // starting at y = 200.
        const QSizeF fitted = QSizeF(_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        p.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
            _picture);
        break;
    }
    }
}

StoryClipPage::StoryClipPage(AppState& app, StoryItem story, std::function<void()> advance, QWidget* parent)
    : QWidget(parent)
    , _app(app)
    , _story(std::move(story))
    , _advance(std::move(advance))
    , _audio(storyview::pageFor(_story.kind) == storyview::Page::audio)
{
    setObjectName(_audio ? QStringLiteral("audioStory") : QStringLiteral("videoStory"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The lambda captures nothing and takes its values as parameters, because a coroutine's
    // parameters live in its frame while captures would go with the lambda object. The weak
    // pointer tells whether the page still exists before self is used.
    auto load = [](AppState& app, std::weak_ptr<bool> alive, StoryClipPage* self,
                    StoryItem story) -> QCoro::Task<void> {
        auto fetching = app.stories().fetchMediaTmp(story);
        const std::optional<QString> path = co_await std::move(fetching);
        if (!alive.lock()) {
            // The page went while the copy was made: the copy is released here.
            if (path)
                co_await app.media().releaseTmp(path);
            co_return;
        }
        self->loaded(path);
    };
    runOnState(app, load(app, _alive, this, _story));
}

StoryClipPage::~StoryClipPage()
{
    dispose();
}

// Called by the viewer when it replaces the page and again by the destructor, so it must bear
// being run twice. The player is disconnected before stop(), whose state change would otherwise
// run watch(). Resetting _tmp keeps the second call from releasing the copy again.
void StoryClipPage::dispose()
{
    *_alive = false;
    _advance = nullptr;
    if (_player) {
        _player->disconnect(this);
        _player->stop();
    }
    if (_tmp) {
        runOnState(_app, _app.media().releaseTmp(_tmp));
        _tmp.reset();
    }
}

// The flag is not cleared again, and watch() ignores a failed clip, so the page stays with its
// message until the user moves on.
void StoryClipPage::fail()
{
    _failed = true;
    update();
}

void StoryClipPage::loaded(std::optional<QString> path)
{
    if (!path) {
        fail();
        return;
    }
    _tmp = path;
    _player = new QMediaPlayer(this);
    _player->setLoops(1);
    // The audio page gets a sound output and no sink; the video page gets a sink and no sound
    // output, so it plays silently.
    if (_audio) {
        _player->setAudioOutput(new QAudioOutput(_player));
    } else {
        _sink = new QVideoSink(this);
        _player->setVideoSink(_sink);
        connect(_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            // Only the latest frame is kept; paintEvent() draws it at the next repaint.
            _frame = frame.toImage();
            update();
        });
    }
    connect(_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
        if (error != QMediaPlayer::NoError)
            fail();
    });
    // Either signal can be the one that completes the end condition, so both lead to watch(). They
    // are connected before the source is set, so that no early change is missed.
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this] { watch(); });
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this] { watch(); });
    _player->setSource(QUrl::fromLocalFile(*path));
    _player->play();
    update();
}

void StoryClipPage::watch()
{
    if (!_player || _finished || _failed)
        return;
    const QMediaPlayer::MediaStatus status = _player->mediaStatus();
    const bool initialised = status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia
        && status != QMediaPlayer::InvalidMedia;
    // The end is taken from the player's status or from its position: stopped at 8000 of 8000 ms
    // counts, paused at 3000 does not.
    const bool ended = status == QMediaPlayer::EndOfMedia
        || storyview::playbackEnded(initialised, _player->playbackState() == QMediaPlayer::PlayingState,
            _player->position(), _player->duration());
    if (!ended)
        return;
    // At most once per page: the viewer moves on.
    _finished = true;
    // A copy: moving on disposes this page, which drops its own callback.
    if (const std::function<void()> advance = _advance)
        advance();
}

void StoryClipPage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const QPointF mid = QRectF(rect()).center();
    if (_audio) {
        // The disc sits 20 px above the middle to leave room for the label under it.
        const QRectF disc(mid.x() - 59, mid.y() - 59 - 20, 118, 118);
        QLinearGradient gradient(disc.left(), 0, disc.right(), 0);
        gradient.setColorAt(0, QColor(0xFF00E5A0u));
        gradient.setColorAt(0.5, QColor(0xFF1976F3u));
        gradient.setColorAt(1, QColor(0xFFB62BFFu));
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(disc);
        // An equaliser: five bars of different heights.
        const double heights[] = {0.45, 0.8, 1.0, 0.65, 0.35};
        const QRectF icon(disc.center().x() - 28, disc.center().y() - 28, 56, 56);
        p.setBrush(Qt::white);
        for (int i = 0; i < 5; ++i) {
            // Bars are 6 px wide and 10.5 px apart, so the five run from 4 to 52 in the 56 px box.
            // The first is 48 * 0.45 = 21.6 px high.
            const double h = 48 * heights[i];
            p.drawRoundedRect(QRectF(icon.left() + 4 + i * 10.5, icon.center().y() - h / 2, 6, h), 3, 3);
        }
        p.setPen(QColor(255, 255, 255, int(0.7 * 255)));
        p.setFont(quorvelFont(15, 500));
        p.drawText(QRectF(0, disc.bottom() + 20, width(), 24), Qt::AlignHCenter | Qt::AlignTop,
            L10n::of(this).t(_failed ? "story_audio_failed" : "story_audio_label"));
        return;
    }
    if (_failed) {
        paintCentredText(p, rect(), L10n::of(this).t("story_load_failed"), kDimWhite, 15);
        return;
    }
    // The spinner stays until the first frame has arrived, not just until the player exists.
    if (!_player || _frame.isNull()) {
        paintSpinner(p, mid);
        return;
    }
    const double aspect
        = storyview::videoAspect(_frame.height() > 0 ? double(_frame.width()) / _frame.height() : 0);
    // Only the ratio matters here, the 1000 is arbitrary: a 1920 x 1080 frame on a 400 x 800 page
    // becomes 400 x 225.
    const QSizeF fitted = QSizeF(aspect * 1000, 1000).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    p.drawImage(
        QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), _frame);
}
