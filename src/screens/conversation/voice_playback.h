// The one player behind every voice-note bubble of a conversation. A note's duration is read from its
// sealed file in memory (the MPEG-4 header), so showing notes leaves nothing plain on disk; only the
// note being played has a private temporary plaintext copy, made on play and deleted when playback
// ends, another note starts, or the list goes away.
#pragma once

#include "models/message.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class AppState;
class QAudioOutput;
class QMediaPlayer;

class VoicePlayback : public QObject {
    Q_OBJECT
public:
    explicit VoicePlayback(AppState& state, QObject* parent = nullptr);
    ~VoicePlayback() override;

    struct Shown {
        bool playing = false;
        qint64 positionMs = 0;
        qint64 durationMs = 0;
    };
    // What a note's card shows; starts reading the duration of an available note not yet measured.
    Shown shown(const Message& message) const;
    // Play, pause, resume, or start again from the beginning at the end (the card's button).
    void toggle(const Message& message);

    // Shows a note as if it played at `shown` (for pictures of the interface); plays nothing.
    void preview(const QString& messageId, const Shown& shown);

    const std::optional<QString>& tempPath() const { return _tmp; }
    QMediaPlayer* player() const { return _player; }

Q_SIGNALS:
    // Something a card shows changed for this message.
    void changed(const QString& messageId);

private:
    void ensurePlayer();
    void release();
    void startCopy(const Message& message);
    void probe(const Message& message) const;

    AppState& _app;
    QMediaPlayer* _player = nullptr;
    QAudioOutput* _output = nullptr;
    QString _current;
    std::optional<QString> _tmp;
    bool _fetching = false;
    bool _playing = false;
    qint64 _position = 0;
    mutable QHash<QString, qint64> _durations;
    mutable QSet<QString> _probing;
    mutable bool _playerQueued = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
