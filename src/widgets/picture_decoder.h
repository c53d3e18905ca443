// Pictures decoded from bytes a peer, a relay or a file chose. Before any image reader sees them the
// bytes are checked by their format: a PNG loses its text and metadata chunks, a JPEG with more scans
// than real files use is refused. Then the header's size is read, a picture past what its format and
// kind can sensibly hold is refused before a pixel of it is decoded, and the rest is decoded at the
// size it is shown at, within a budget of CPU time.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <chrono>
#include <memory>
#include <optional>


namespace picture {

enum class Kind { sticker, photo };

// A sticker is drawn at most a bubble wide: 2048 × 2048 is far beyond any a pack holds.
inline constexpr qint64 kMaxStickerPixels = 2048LL * 2048;
// A photo that is decoded whole before it is scaled (PNG, WebP, BMP): 12 megapixels, a camera's
// photo, 48 MiB at four bytes a pixel.
inline constexpr qint64 kMaxPhotoPixels = 12LL * 1024 * 1024;
// A JPEG photo is decoded already scaled down by the decoder itself, so its canvas may be larger.
inline constexpr qint64 kMaxJpegPixels = 64LL * 1024 * 1024;
// A GIF keeps a canvas of its own beside each frame it composes: a few megapixels at most.
inline constexpr qint64 kMaxGifPixels = 2048LL * 2048;
// No decoded picture holds more than this, whatever size it was asked at.
inline constexpr qint64 kMaxDecodedPixels = kMaxPhotoPixels;
// A progressive JPEG: real encoders write ten or twenty scans; each scan costs a pass over the picture.
inline constexpr int kMaxJpegScans = 40;
// A JPEG of several scans keeps every coefficient of the picture until the last one.
inline constexpr qint64 kMaxJpegCoefficientBytes = 96LL * 1024 * 1024;
// The CPU time one decode (or one frame of an animation) may take before it is given up. A camera's
// 12-megapixel photo at full size takes 0.3-0.5 s on an idle machine and twice that on a busy one;
// the hostile files are refused by their shape long before, so this is the last guard only.
inline constexpr std::chrono::milliseconds kDecodeBudget{2500};

qint64 maxPixels(Kind kind);

// The bytes a reader may see, and their format ("png", "jpeg", "gif", "webp", "bmp"); nothing for
// bytes of another format, or ones refused by their structure. A PNG comes back without its
// ancillary chunks other than the few small ones that change how it looks.
struct Checked {
    QByteArray bytes;
    QByteArray format;
};
std::optional<Checked> check(const QByteArray& bytes);

// The picture in `bytes`, no larger than fits `bound` (Qt::KeepAspectRatio) or covers it
// (Qt::KeepAspectRatioByExpanding), never enlarged; an empty bound keeps the picture's own size up
// to kMaxDecodedPixels. A null image for bytes that hold no picture, a header without a size, more
// pixels than the format and kind allow, or a decode past its budget. Blocking: call it off the
// interface thread.
QImage decode(
    const QByteArray& bytes, Kind kind, QSize bound = {}, Qt::AspectRatioMode mode = Qt::KeepAspectRatio);

// The frames of an animated GIF one after another, each scaled to fit `bound` (when given), from
// the first again after the last. Blocking like decode(); one thread at a time.
class Frames {
public:
    explicit Frames(QByteArray bytes, QSize bound = {});
    ~Frames();
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;

    struct Frame {
        QImage image; // null when the GIF cannot be read (or is refused)
        int number = 0;
        int delayMs = 0; // how long it is shown; 0 when the GIF does not say
    };
    Frame next();

    // A GIF with more than one frame, within the size a GIF may have.
    static bool isAnimated(const QByteArray& bytes);

private:
    bool restart();

    QByteArray _bytes;
    QSize _bound;
    struct Reader;
    std::unique_ptr<Reader> _reader;
    int _number = -1;
};

} // namespace picture
