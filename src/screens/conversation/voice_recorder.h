// The microphone behind voice notes: records AAC-LC in an MPEG-4 audio file at 128 kbit/s, 44.1 kHz,
// two channels. The desktop recorder uses Qt Multimedia's capture session; tests and benchmarks give
// the conversation a recorder of their own (an injected audio source).
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class VoiceRecorder {
public:
    virtual ~VoiceRecorder() = default;
    // Whether a microphone may be used (false when the machine has none).
    virtual bool microphoneAllowed() = 0;
    // Starts recording into `path`; false when recording could not start.
    virtual bool start(const QString& path) = 0;
    // Stops; `done` gets the path of the complete file, or none when stopping failed. `done` is not
    // called once the recorder is gone.
    virtual void stop(std::function<void(std::optional<QString>)> done) = 0;
    // Stops and discards what was recorded; no recording is left in progress.
    virtual void cancel() = 0;
};

// The desktop's recorder (Qt Multimedia, the default audio input).
std::unique_ptr<VoiceRecorder> makeDesktopVoiceRecorder();
