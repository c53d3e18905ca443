/*
 * Turns camera frames or single images into QR texts and a preview. A source emits frames, take()
 * starts a job or parks the frame, startJob() decodes and scales on a pool with one thread, and
 * finished() runs back on the widget's thread, where it stores the preview, starts the parked
 * frame and reports the codes. The widget's state is touched on its own thread only; the worker
 * gets copies of what it needs.
 */
#include "widgets/code_scanner.h"

// Texts come back as UTF-8 (the form the decoder moves to).
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QResizeEvent>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QVideoSink>
#include <QtConcurrent>

// ---- Decoding

namespace qrscan {

// A null image gives an empty list. Other formats are converted first, because the view below
// reads one byte of brightness per pixel.
QStringList decode(const QImage& image)
{
    QStringList out;
    if (image.isNull())
        return out;
    const QImage gray = image.format() == QImage::Format_Grayscale8
        ? image
        : image.convertToFormat(QImage::Format_Grayscale8);
    // The view only points into `gray`, which must outlive the decoding. The line length is passed
    // separately because QImage pads its lines to 4 bytes: 101 pixels take 104.
    const ZXing::ImageView view(
        gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum, int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setMaxNumberOfSymbols(4);
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
        if (result.isValid())
            out.append(QString::fromStdString(result.text()));
    }
    return out;
}

} // namespace qrscan

// ---- The camera

struct CameraFrameSource::Parts {
    QMediaCaptureSession session;
    QVideoSink sink;
    std::unique_ptr<QCamera> camera;
};

// The sink is connected once and stays with the session; open() and stop() exchange only the
// camera.
CameraFrameSource::CameraFrameSource(QObject* parent)
    : FrameSource(parent)
    , _parts(new Parts)
{
    connect(&_parts->sink, &QVideoSink::videoFrameChanged, this,
        [this](const QVideoFrame& frame) { Q_EMIT videoFrame(frame); });
    _parts->session.setVideoSink(&_parts->sink);
}

CameraFrameSource::~CameraFrameSource()
{
    stop();
    delete _parts;
}

// Without any camera it reports the failure and leaves the camera unset, so a later start() tries
// again.
void CameraFrameSource::open(bool front)
{
    const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
    if (inputs.isEmpty()) {
        Q_EMIT failed(QStringLiteral("no_camera"), QStringLiteral("no camera found on this computer"));
        return;
    }
    // The default stands when no device reports the wanted side; otherwise the first match wins.
    QCameraDevice chosen = QMediaDevices::defaultVideoInput();
    for (const QCameraDevice& device : inputs) {
        if (device.position() == (front ? QCameraDevice::FrontFace : QCameraDevice::BackFace)) {
            chosen = device;
            break;
        }
    }
    _parts->camera = std::make_unique<QCamera>(chosen);
    connect(
        _parts->camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error, const QString& message) {
            Q_EMIT failed(QStringLiteral("camera_error"), message);
        });
    // The session gets a plain pointer while Parts keeps ownership, which is why stop() detaches
    // the camera before destroying it.
    _parts->session.setCamera(_parts->camera.get());
    _parts->camera->start();
    Q_EMIT capabilitiesChanged();
}

// Does nothing while a camera is set, even one that has reported an error; stop() has to come
// first.
void CameraFrameSource::start()
{
    if (!_parts->camera)
        open(_front);
}

void CameraFrameSource::stop()
{
    if (_parts->camera) {
        _parts->camera->stop();
        _parts->session.setCamera(nullptr);
        _parts->camera.reset();
    }
}

bool CameraFrameSource::hasTorch() const
{
    return _parts->camera && _parts->camera->isTorchModeSupported(QCamera::TorchOn);
}

bool CameraFrameSource::torchOn() const
{
    return _parts->camera && _parts->camera->torchMode() == QCamera::TorchOn;
}

void CameraFrameSource::setTorch(bool on)
{
    if (hasTorch())
        _parts->camera->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
}

bool CameraFrameSource::canFlip() const
{
    return QMediaDevices::videoInputs().size() > 1;
}

void CameraFrameSource::flip()
{
    if (!canFlip())
        return;
    // The chosen side is remembered, so a later start() opens the same one.
    _front = !_front;
    stop();
    open(_front);
}

// ---- The scanner

namespace {

CodeScanner::SourceFactory& sourceFactory()
{
    // An empty factory stands for the real camera; the constructor checks for it.
    static CodeScanner::SourceFactory factory;
    return factory;
}

// The scanners' own worker: decoding never waits behind the application's other background work, and
// two scanners never decode at once.
QThreadPool& decodePool()
{
    // The pool is created on first use and not destroyed, so program exit does not wait for it.
    // Its idle thread ends after five seconds and is started again on demand.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(5000);
        return p;
    }();
    return *pool;
}

// Scales until both sides are covered, then cuts out the middle: 640 × 480 for a target of 300 ×
// 300 becomes 400 × 300 and loses 50 pixels on the left and right. An empty target gives a null
// image, which finished() ignores.
QImage coverScaled(const QImage& image, const QSize& target)
{
    if (image.isNull() || target.isEmpty())
        return QImage();
    const QImage scaled = image.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::FastTransformation);
    const QPoint offset((scaled.width() - target.width()) / 2, (scaled.height() - target.height()) / 2);
    return scaled.copy(QRect(offset, target));
}

} // namespace

void CodeScanner::setSourceFactory(SourceFactory factory)
{
    sourceFactory() = std::move(factory);
}

CodeScanner::CodeScanner(ErrorView errorView, QWidget* parent)
    : QWidget(parent)
    , _errorView(std::move(errorView))
{
    setObjectName(QStringLiteral("codeScanner"));
    // paintEvent fills the whole widget with black first, so Qt need not clear it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _source = sourceFactory() ? sourceFactory()(this) : new CameraFrameSource(this);
    connect(_source, &FrameSource::videoFrame, this, [this](const QVideoFrame& frame) { take({frame, {}}); });
    connect(_source, &FrameSource::imageFrame, this, [this](const QImage& image) { take({{}, image}); });
    connect(_source, &FrameSource::failed, this, &CodeScanner::showError);
    connect(&_watcher, &QFutureWatcher<Outcome>::finished, this, &CodeScanner::finished);
    // Started once the page stands, so that an error view replaces the preview inside the page.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // stop() may have been called before this queued call runs; the camera must then stay
            // off.
            if (!_stopped)
                _source->start();
        },
        Qt::QueuedConnection);
}

CodeScanner::~CodeScanner()
{
    stop();
    // A decode still running holds only its own copy of the frame; wait so it never reports late.
    _watcher.waitForFinished();
}

// Final for the source, as the flag is never cleared. The parked frame is dropped, but a decode
// already running still ends and reports.
void CodeScanner::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    _pending.reset();
    if (_source)
        _source->stop();
}

void CodeScanner::feed(const QImage& image)
{
    take({{}, image});
}

// If frames 2, 3 and 4 arrive while 1 is being decoded, only 4 is decoded next.
void CodeScanner::take(Job job)
{
    if (_watcher.isRunning()) {
        _pending = std::move(job);
        return;
    }
    startJob(std::move(job));
}

void CodeScanner::startJob(Job job)
{
    // The size is read here because the worker must not touch the widget.
    const QSize target = size();
    _watcher.setFuture(QtConcurrent::run(&decodePool(), [job = std::move(job), target]() mutable {
        Outcome out;
        // Converting a video frame can be slow, so it also happens on the worker.
        const QImage image = job.image.isNull() ? job.video.toImage() : job.image;
        out.codes = qrscan::decode(image);
        out.preview = coverScaled(image, target);
        return out;
    }));
}

void CodeScanner::finished()
{
    // Copied out first, since startJob() gives the watcher a new future.
    const Outcome outcome = _watcher.result();
    ++_decoded;
    if (!outcome.preview.isNull()) {
        _preview = outcome.preview;
        update();
    }
    if (_pending) {
        Job next = std::move(*_pending);
        _pending.reset();
        startJob(std::move(next));
    }
    // Emitted last, when the state is settled and the next job already runs, so a receiver may
    // call stop() or feed().
    if (!outcome.codes.isEmpty())
        Q_EMIT detected(outcome.codes);
}

void CodeScanner::showError(const QString& code, const QString& message)
{
    _errorCode = code;
    // Deleting the old view also clears the QPointer, so without a new view `_error` is null and
    // the preview stays visible.
    delete _error;
    if (_errorView) {
        _error = _errorView(code, message);
        if (_error)
            layout()->addWidget(_error);
    }
    update();
    Q_EMIT errorShown(code, message);
}

void CodeScanner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!_error && !_preview.isNull()) {
        if (_preview.size() == size()) {
            p.drawImage(QPoint(0, 0), _preview);
        } else {
            // Prepared for an earlier size (the view was resized since): cover the view until the next frame.
            const QSize covered = _preview.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
            p.drawImage(
                QRect(QPoint((width() - covered.width()) / 2, (height() - covered.height()) / 2), covered),
                _preview);
        }
    }
}

void CodeScanner::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update();
}
