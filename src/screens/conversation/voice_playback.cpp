/*
 * Plays voice notes through a single media player and tells the cards when what they show has
 * changed. A tap in toggle() either pauses or resumes the current note, or has a plain copy of it
 * made and plays that once it is ready. Durations come separately: shown() answers with what is
 * known so far and starts a background read for the rest. Both coroutines may finish after the
 * object is gone, so they check a weak pointer to _alive before touching it; the copy also
 * compares _current, since another note may have been tapped meanwhile.
 */
#include "screens/conversation/voice_playback.h"

#include "data/quorvel_storage.h"
#include "data/serial_executor.h"
#include "models/conversation.h"
#include "screens/conversation/attachment_models.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

VoicePlayback::VoicePlayback(AppState& state, QObject* parent)
    : QObject(parent)
    , _app(state)
{
}

VoicePlayback::~VoicePlayback()
{
    *_alive = false;
    if (_player)
        _player->stop();
    release();
}

void VoicePlayback::ensurePlayer()
{
    // Reached from the queued call in shown() and from startCopy(), whichever comes first; the
    // later call finds the player and leaves.
    if (_player)
        return;
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    connect(_player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        // A length of zero or less is dropped, so that a length already measured is not
        // overwritten.
        if (_current.isEmpty() || ms <= 0)
            return;
        _durations.insert(_current, ms);
        Q_EMIT changed(_current);
    });
    connect(_player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        if (_current.isEmpty())
            return;
        _position = ms;
        Q_EMIT changed(_current);
    });
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        _playing = state == QMediaPlayer::PlayingState;
        if (!_current.isEmpty())
            Q_EMIT changed(_current);
    });
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::EndOfMedia && status != QMediaPlayer::InvalidMedia)
            return;
        // Played to the end (or unplayable): back to the start, and the plain copy goes.
        _playing = false;
        _position = 0;
        // The player lets go of the file before release() hands it over for deletion. With _tmp
        // empty, the next toggle() of this note makes a new copy.
        _player->setSource(QUrl());
        release();
        if (!_current.isEmpty())
            Q_EMIT changed(_current);
    });
}

void VoicePlayback::release()
{
    // The path is taken out of _tmp first, so a second call has nothing left to release.
    if (const std::optional<QString> tmp = std::exchange(_tmp, std::nullopt))
        _app.media().releaseTmpLater(tmp);
}

VoicePlayback::Shown VoicePlayback::shown(const Message& message) const
{
    Shown shown;
    shown.durationMs = _durations.value(message.id, 0);
    if (message.id == _current) {
        shown.playing = _playing;
        shown.positionMs = _position;
    }
    if (message.mediaPath && !_durations.contains(message.id))
        probe(message);
    // The player is made once a playable note is on screen (after the frame that shows it), so the
    // first tap finds it ready.
    if (message.mediaPath && !_player && !_playerQueued) {
        // Set at once, so that repeated calls before the event loop runs queue a single call.
        _playerQueued = true;
        auto* self = const_cast<VoicePlayback*>(this);
        QMetaObject::invokeMethod(
            self, [self] { self->ensurePlayer(); }, Qt::QueuedConnection);
    }
    return shown;
}

void VoicePlayback::probe(const Message& message) const
{
    if (_probing.contains(message.id))
        return;
    _probing.insert(message.id);
    // Nothing is captured: a coroutine lambda's captures die with the lambda object, while its
    // parameters are kept until the coroutine ends.
    auto read = [](AppState& app, std::weak_ptr<bool> alive, VoicePlayback* self, QString id, QString path,
                    std::optional<QString> key) -> QCoro::Task<void> {
        auto reading = app.media().readSealed(path, key);
        const std::optional<QByteArray> plain = co_await std::move(reading);
        std::optional<qint64> duration;
        if (plain) {
            auto parsing = offThread([bytes = *plain] { return conversation::mp4DurationMs(bytes); });
            duration = co_await std::move(parsing);
        }
        if (!alive.lock())
            co_return;
        // An unreadable note keeps 0:00 until it is played; it is not read again meanwhile.
        if (duration)
            self->_durations.insert(id, *duration);
        Q_EMIT self->changed(id);
    };
    runOnState(_app,
        read(_app, _alive, const_cast<VoicePlayback*>(this), message.id,
            _app.resolveMedia(*message.mediaPath), message.mediaKey));
}

void VoicePlayback::toggle(const Message& message)
{
    if (!message.mediaPath)
        return;
    if (message.id == _current && _tmp && _player) {
        if (_playing) {
            _player->pause();
        } else {
            const qint64 duration = _player->duration();
            // Resumes only from inside the note: with a duration of 4000, position 1500 goes on
            // from there, while 0 or 4000 starts from the beginning.
            if (!(_position > 0 && _position < duration))
                _player->setPosition(0);
            _player->play();
        }
        return;
    }
    // A second tap while the copy is being made must not start another one.
    if (message.id == _current && _fetching)
        return;
    // Another note: the one playing stops and its copy goes.
    if (_player) {
        _player->stop();
        _player->setSource(QUrl());
    }
    release();
    // _current changes before the copy starts, because startCopy() compares its id with it when
    // the copy is ready.
    const QString previous = std::exchange(_current, message.id);
    _playing = false;
    _position = 0;
    if (!previous.isEmpty() && previous != message.id)
        Q_EMIT changed(previous);
    startCopy(message);
}

void VoicePlayback::startCopy(const Message& message)
{
    _fetching = true;
    auto copy = [](AppState& app, std::weak_ptr<bool> alive, VoicePlayback* self, QString id, QString path,
                    std::optional<QString> key) -> QCoro::Task<void> {
        std::optional<QString> tmp;
        try {
            auto copying = app.media().tmpPlainCopy(path, key, QStringLiteral("voice.m4a"));
            tmp = co_await std::move(copying);
        } catch (...) {
            // A failed copy ends like a missing one: there is no path, and _fetching is cleared
            // below so that the note can be tapped again.
            tmp.reset();
        }
        if (!alive.lock() || self->_current != id) {
            // The list went away or another note was chosen meanwhile: the copy goes at once.
            if (tmp) {
                auto releasing = app.media().releaseTmp(tmp);
                co_await std::move(releasing);
            }
            if (alive.lock() && self->_current == id)
                self->_fetching = false;
            co_return;
        }
        self->_fetching = false;
        if (!tmp)
            co_return; // cannot be opened: the player stays without a source
        self->_tmp = tmp;
        self->ensurePlayer();
        self->_player->setSource(QUrl::fromLocalFile(*tmp));
        self->_player->play();
    };
    runOnState(
        _app, copy(_app, _alive, this, message.id, _app.resolveMedia(*message.mediaPath), message.mediaKey));
}

// No copy is made, so a later toggle() of the previewed note starts one. The stored duration, even
// 0, keeps shown() from probing the note.
void VoicePlayback::preview(const QString& messageId, const Shown& shown)
{
    _current = messageId;
    _playing = shown.playing;
    _position = shown.positionMs;
    _durations.insert(messageId, shown.durationMs);
    Q_EMIT changed(messageId);
}
