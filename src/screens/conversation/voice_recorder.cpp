/*
 * Records a voice note with Qt's capture session into a file at a path the caller chooses.
 * Stopping takes time, so during a recording stop() and cancel() only note what should follow, in
 * _done or _discard, and the handler set up in the constructor acts on it once the recorder
 * reports that it has stopped. With no recording in progress both act at once.
 */
#include "screens/conversation/voice_recorder.h"

#include "screens/conversation/attachment_models.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QFile>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QObject>
#include <QUrl>

namespace {

class DesktopVoiceRecorder final : public VoiceRecorder {
public:
    DesktopVoiceRecorder()
    {
        _session.setRecorder(&_recorder);
        // _guard is the connection's context object, which lets the destructor cut this handler
        // off.
        QObject::connect(&_recorder, &QMediaRecorder::recorderStateChanged, &_guard,
            [this](QMediaRecorder::RecorderState state) {
                if (state != QMediaRecorder::StoppedState)
                    return;
                // Both are taken out before either is acted on, so a later stop cannot act on them
                // again.
                const bool discard = std::exchange(_discard, false);
                auto done = std::exchange(_done, nullptr);
                if (discard) {
                    QFile::remove(_path);
                    return;
                }
                if (done) {
                    const bool complete
                        = _recorder.error() == QMediaRecorder::NoError && QFile::exists(_path);
                    done(complete ? std::optional<QString>(_path) : std::nullopt);
                }
            });
    }

    ~DesktopVoiceRecorder() override
    {
        // Cut off first: the stop() below could otherwise reach done while the object is being
        // destroyed.
        QObject::disconnect(&_recorder, nullptr, &_guard, nullptr);
        if (_recorder.recorderState() != QMediaRecorder::StoppedState)
            _recorder.stop();
    }

    bool microphoneAllowed() override { return !QMediaDevices::defaultAudioInput().isNull(); }

    bool start(const QString& path) override
    {
        if (_recorder.recorderState() != QMediaRecorder::StoppedState)
            return false;
        // The input is made at the first start and kept for the later ones.
        if (!_input) {
            _input = std::make_unique<QAudioInput>(QMediaDevices::defaultAudioInput());
            _session.setAudioInput(_input.get());
        }
        QMediaFormat format(QMediaFormat::Mpeg4Audio);
        format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
        _recorder.setMediaFormat(format);
        _recorder.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
        _recorder.setAudioBitRate(conversation::kRecordingBitRate);
        _recorder.setAudioSampleRate(conversation::kRecordingSampleRate);
        _recorder.setAudioChannelCount(conversation::kRecordingChannels);
        _recorder.setOutputLocation(QUrl::fromLocalFile(path));
        _path = path;
        _discard = false;
        _recorder.record();
        // record() returns nothing, so the error and the state tell whether it began.
        return _recorder.error() == QMediaRecorder::NoError
            && _recorder.recorderState() != QMediaRecorder::StoppedState;
    }

    void stop(std::function<void(std::optional<QString>)> done) override
    {
        // Already stopped, for instance after an error: no state change will follow, so done is
        // called right here.
        if (_recorder.recorderState() == QMediaRecorder::StoppedState) {
            done(QFile::exists(_path) ? std::optional<QString>(_path) : std::nullopt);
            return;
        }
        _done = std::move(done);
        _recorder.stop();
    }

    void cancel() override
    {
        // A stop() still waiting for its file loses its callback.
        _done = nullptr;
        if (_recorder.recorderState() == QMediaRecorder::StoppedState) {
            QFile::remove(_path);
            return;
        }
        // The file is still being written, so its removal waits for the stopped state.
        _discard = true;
        _recorder.stop();
    }

private:
    QObject _guard;
    QMediaCaptureSession _session;
    QMediaRecorder _recorder;
    std::unique_ptr<QAudioInput> _input;
    QString _path;
    bool _discard = false;
    std::function<void(std::optional<QString>)> _done;
};

} // namespace

std::unique_ptr<VoiceRecorder> makeDesktopVoiceRecorder()
{
    return std::make_unique<DesktopVoiceRecorder>();
}
