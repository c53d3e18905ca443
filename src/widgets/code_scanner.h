// The camera code scanner both scan pages use: a live preview that covers the view, frames decoded for
// QR codes on a worker thread (never on the event loop; a frame that arrives while one is being
// decoded replaces any frame still waiting, so the scanner never falls behind), torch and camera flip
// where the camera has them, and an error view in place of the preview when no camera can be used.
// Images fed by hand (a pasted picture of a code) take the same path as camera frames.
#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QVideoFrame>
#include <QWidget>

#include <functional>
#include <optional>

namespace qrscan {

// The text of every QR code in `image`, in the order the decoder finds them; empty when none.
QStringList decode(const QImage& image);

} // namespace qrscan

// Where frames come from: the camera, or an injected source (tests, the gallery).
class FrameSource : public QObject {
    Q_OBJECT
public:
    explicit FrameSource(QObject* parent = nullptr)
        : QObject(parent)
    {
    }
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool hasTorch() const { return false; }
    virtual bool torchOn() const { return false; }
    virtual void setTorch(bool) { }
    virtual bool canFlip() const { return false; }
    virtual void flip() { }

Q_SIGNALS:
    void videoFrame(const QVideoFrame& frame);
    void imageFrame(const QImage& frame);
    // The camera cannot be used: a short code name ("no_camera", "permission_denied", …) and a message.
    void failed(const QString& code, const QString& message);
    void capabilitiesChanged();
};

// The first camera of this machine through Qt Multimedia.
class CameraFrameSource : public FrameSource {
    Q_OBJECT
public:
    explicit CameraFrameSource(QObject* parent = nullptr);
    ~CameraFrameSource() override;
    void start() override;
    void stop() override;
    bool hasTorch() const override;
    bool torchOn() const override;
    void setTorch(bool on) override;
    bool canFlip() const override;
    void flip() override;

private:
    void open(bool front);
    struct Parts;
    Parts* _parts;
    bool _front = false;
};

class CodeScanner : public QWidget {
    Q_OBJECT
public:
    using SourceFactory = std::function<FrameSource*(QObject* parent)>;
    // The view shown instead of the preview when the camera fails.
    using ErrorView = std::function<QWidget*(const QString& code, const QString& message)>;

    // Replaces the camera for every scanner made afterwards (tests, the gallery); null restores it.
    static void setSourceFactory(SourceFactory factory);

    explicit CodeScanner(ErrorView errorView, QWidget* parent = nullptr);
    ~CodeScanner() override;

    FrameSource* source() const { return _source; }
    // Decodes `image` as if the camera had seen it.
    void feed(const QImage& image);
    bool showsError() const { return _error != nullptr; }
    bool decoding() const { return _watcher.isRunning(); }
    // Frames decoded so far (tests and the benchmark).
    int decodedFrames() const { return _decoded; }
    void stop();

Q_SIGNALS:
    // The codes of one frame, when it held any.
    void detected(const QStringList& codes);
    void errorShown(const QString& code, const QString& message);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Job {
        QVideoFrame video;
        QImage image;
    };
    struct Outcome {
        QStringList codes;
        QImage preview;
    };
    void take(Job job);
    void startJob(Job job);
    void finished();
    void showError(const QString& code, const QString& message);

    ErrorView _errorView;
    FrameSource* _source = nullptr;
    QFutureWatcher<Outcome> _watcher;
    std::optional<Job> _pending;
    QImage _preview;
    QPointer<QWidget> _error;
    QString _errorCode;
    int _decoded = 0;
    bool _stopped = false;
};
