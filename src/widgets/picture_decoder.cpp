#include "widgets/picture_decoder.h"

#include <QIODevice>
#include <QImageReader>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace picture {

namespace {

// ---- the bytes before a reader sees them

quint32 be32At(const QByteArray& bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16
        | quint32(quint8(bytes[at + 2])) << 8 | quint32(quint8(bytes[at + 3]));
}

int be16At(const QByteArray& bytes, qsizetype at)
{
    return int(quint8(bytes[at])) << 8 | int(quint8(bytes[at + 1]));
}

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The ancillary chunks kept: each a few bytes that change how the picture looks. Everything else
// (text, compressed text, ICC profiles, Exif, animation) libpng would inflate or keep for nothing.
constexpr std::array<const char*, 7> kKeptPngChunks{"tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "pHYs"};
// The largest of them, a palette's transparency, holds 256 bytes.
constexpr quint32 kMaxKeptChunkBytes = 1024;

std::optional<Checked> checkPng(const QByteArray& bytes)
{
    QByteArray kept = kPngSignature;
    qsizetype at = kPngSignature.size();
    while (at + 12 <= bytes.size()) {
        const quint32 length = be32At(bytes, at);
        if (length > quint32(bytes.size() - at - 12))
            break; // cut short: the reader finds what is missing
        const QByteArray type = bytes.mid(at + 4, 4);
        const bool critical = (quint8(type[0]) & 0x20) == 0;
        const bool small = length <= kMaxKeptChunkBytes
            && std::any_of(kKeptPngChunks.begin(), kKeptPngChunks.end(),
                [&](const char* name) { return type == QByteArray(name); });
        if (critical || small)
            kept.append(bytes.constData() + at, qsizetype(length) + 12);
        at += qsizetype(length) + 12;
        if (type == "IEND")
            break;
    }
    return Checked{kept, "png"};
}

// The frame header of a JPEG: what its coefficients take when they are all kept.
struct JpegFrame {
    int width = 0;
    int height = 0;
    struct Component {
        int h = 1;
        int v = 1;
    };
    QList<Component> components;

    qint64 coefficientBytes() const
    {
        int hMax = 1;
        int vMax = 1;
        for (const Component& c : components) {
            hMax = std::max(hMax, c.h);
            vMax = std::max(vMax, c.v);
        }
        const auto roundUp = [](qint64 value, qint64 step) { return (value + step - 1) / step * step; };
        qint64 total = 0;
        for (const Component& c : components) {
            const qint64 across = roundUp((qint64(width) * c.h + 8LL * hMax - 1) / (8LL * hMax), c.h);
            const qint64 down = roundUp((qint64(height) * c.v + 8LL * vMax - 1) / (8LL * vMax), c.v);
            total += across * down * 64 * 2;
        }
        return total;
    }
};

bool isFrameMarker(int marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers: every scan is counted before a decoder spends a pass over the picture on it.
std::optional<Checked> checkJpeg(const QByteArray& bytes)
{
    const auto* b = reinterpret_cast<const quint8*>(bytes.constData());
    const qsizetype n = bytes.size();
    JpegFrame frame;
    int scans = 0;
    qsizetype at = 2;
    while (at < n) {
        // Skip to the next marker (a decoder passes over stray bytes too), and past its fill bytes.
        while (at < n && b[at] != 0xFF)
            ++at;
        while (at < n && b[at] == 0xFF)
            ++at;
        if (at >= n)
            break;
        const int marker = b[at++];
        if (marker == 0xD9)
            break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;
        if (at + 2 > n)
            break;
        const int length = be16At(bytes, at);
        if (length < 2)
            return std::nullopt;
        if (isFrameMarker(marker) && at + 8 <= n) {
            frame.height = be16At(bytes, at + 3);
            frame.width = be16At(bytes, at + 5);
            const int count = b[at + 7];
            frame.components.clear();
            for (int i = 0; i < count && at + 8 + 3 * i + 2 < n; ++i) {
                const int sampling = b[at + 8 + 3 * i + 1];
                frame.components.append({std::max(1, sampling >> 4), std::max(1, sampling & 0x0F)});
            }
        }
        at += length;
        if (marker != 0xDA)
            continue;
        if (++scans > kMaxJpegScans)
            return std::nullopt;
        // The scan's coded data runs to the next marker other than a restart or a stuffed zero.
        while (at + 1 < n) {
            if (b[at] == 0xFF && b[at + 1] != 0 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7)
                && b[at + 1] != 0xFF)
                break;
            ++at;
        }
    }
    if (scans > 1 && frame.coefficientBytes() > kMaxJpegCoefficientBytes)
        return std::nullopt;
    return Checked{bytes, "jpeg"};
}

// ---- decoding within a budget

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The bytes as a device that stops giving them once the decoding thread has spent its budget: the
// decoders read as they go, so a decode past its time runs out of input and ends. Not a QBuffer: a
// reader that finds one takes all of its bytes at once.
class BudgetedDevice final : public QIODevice {
public:
    explicit BudgetedDevice(const QByteArray& bytes)
        : _bytes(bytes)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        restartBudget();
    }

    void restartBudget()
    {
        _start = threadCpuNs();
        _expired = false;
    }
    bool expired() const { return _expired; }
    bool isSequential() const override { return false; }
    qint64 size() const override { return _bytes.size(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (_expired || threadCpuNs() - _start > std::chrono::nanoseconds(kDecodeBudget).count()) {
            _expired = true;
            return -1;
        }
        const qint64 count = std::clamp<qint64>(_bytes.size() - pos(), 0, maxSize);
        std::memcpy(data, _bytes.constData() + pos(), size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray _bytes;
    qint64 _start = 0;
    bool _expired = false;
};

bool isGif(const QByteArray& bytes)
{
    return bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a");
}

qint64 maxPixelsOf(const QByteArray& format, Kind kind)
{
    const qint64 ofFormat = format == "jpeg" ? kMaxJpegPixels : format == "gif" ? kMaxGifPixels : kMaxPhotoPixels;
    return std::min(ofFormat, maxPixels(kind));
}

// What the reader itself may allocate for one image, in MiB: the largest picture decoded, at
// four bytes a pixel, and room for sixteen bits a channel.
int allocationLimitMiB(qint64 pixels)
{
    return int(std::min<qint64>(pixels * 8 / (1024 * 1024) + 1, std::numeric_limits<int>::max()));
}

// The size to decode a `size` picture at: within the bound when one is given, never above
// kMaxDecodedPixels. A JPEG above that is decoded at a multiple of an eighth, which its decoder
// reaches without first decoding it whole.
QSize decodedSize(QSize size, const QByteArray& format, QSize bound, Qt::AspectRatioMode mode)
{
    QSize target = size;
    if (bound.isValid() && !bound.isEmpty()) {
        const QSize shown = size.scaled(bound, mode);
        if (shown.width() < size.width() && shown.height() < size.height())
            target = shown.expandedTo(QSize(1, 1));
    }
    const qint64 pixels = qint64(target.width()) * target.height();
    if (pixels <= kMaxDecodedPixels)
        return target;
    const double factor = std::sqrt(double(kMaxDecodedPixels) / double(pixels));
    if (format == "jpeg" && target == size) {
        const int eighths = std::max(1, int(std::floor(8 * factor)));
        return QSize(std::max(1, size.width() * eighths / 8), std::max(1, size.height() * eighths / 8));
    }
    return QSize(std::max(1, int(target.width() * factor)), std::max(1, int(target.height() * factor)));
}

} // namespace

qint64 maxPixels(Kind kind)
{
    return kind == Kind::sticker ? kMaxStickerPixels : kMaxJpegPixels;
}

std::optional<Checked> check(const QByteArray& bytes)
{
    if (bytes.startsWith(kPngSignature))
        return checkPng(bytes);
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return checkJpeg(bytes);
    if (isGif(bytes)) {
        // The reader reports the first frame's size; the screen every frame is composed on is this.
        if (bytes.size() < 10)
            return std::nullopt;
        const qint64 width = quint8(bytes[6]) | quint8(bytes[7]) << 8;
        const qint64 height = quint8(bytes[8]) | quint8(bytes[9]) << 8;
        if (width * height > kMaxGifPixels)
            return std::nullopt;
        return Checked{bytes, "gif"};
    }
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return Checked{bytes, "webp"};
    if (bytes.startsWith("BM"))
        return Checked{bytes, "bmp"};
    return std::nullopt;
}

QImage decode(const QByteArray& bytes, Kind kind, QSize bound, Qt::AspectRatioMode mode)
{
    const std::optional<Checked> checked = check(bytes);
    if (!checked)
        return {};
    BudgetedDevice device(checked->bytes);
    QImageReader reader(&device, checked->format);
    reader.setAutoDetectImageFormat(false);
    // A header of a few bytes can claim any canvas: its size decides before anything is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxPixelsOf(checked->format, kind))
        return {};
    const QSize target = decodedSize(size, checked->format, bound, mode);
    // Whatever the header said, the reader itself never allocates more than a decoded picture may hold.
    const qint64 whole = checked->format == "jpeg" ? qint64(target.width()) * target.height() * 2
                                                   : qint64(size.width()) * size.height();
    reader.setAllocationLimit(allocationLimitMiB(std::min(whole, kMaxPhotoPixels)));
    if (target != size)
        reader.setScaledSize(target);
    QImage image = reader.read();
    if (device.expired())
        return {};
    return image;
}

// ---- animations

struct Frames::Reader {
    explicit Reader(const QByteArray& bytes)
        : device(bytes)
        , reader(&device, "gif")
    {
        reader.setAutoDetectImageFormat(false);
        reader.setAllocationLimit(allocationLimitMiB(kMaxGifPixels));
    }
    BudgetedDevice device;
    QImageReader reader;
};

Frames::Frames(QByteArray bytes, QSize bound)
    : _bytes(std::move(bytes))
    , _bound(bound)
{
}

Frames::~Frames() = default;

bool Frames::restart()
{
    _reader.reset();
    _number = -1;
    if (!isGif(_bytes) || !check(_bytes))
        return false;
    auto reader = std::make_unique<Reader>(_bytes);
    const QSize size = reader->reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxGifPixels)
        return false;
    _reader = std::move(reader);
    return true;
}

Frames::Frame Frames::next()
{
    // At the end the reader starts over from the first frame: the picture loops.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!_reader && !restart())
            return {};
        _reader->device.restartBudget();
        QImage image = _reader->reader.canRead() ? _reader->reader.read() : QImage();
        if (_reader->device.expired()) {
            // A frame past its budget: the GIF is given up, not tried again at every step.
            _reader.reset();
            _bytes.clear();
            return {};
        }
        if (!image.isNull()) {
            const int delay = _reader->reader.nextImageDelay();
            if (_bound.isValid() && !_bound.isEmpty()
                && (image.width() > _bound.width() || image.height() > _bound.height()))
                image = image.scaled(_bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            return {image, ++_number, std::max(0, delay)};
        }
        if (_number < 0)
            return {}; // not even a first frame
        _reader.reset();
    }
    return {};
}

bool Frames::isAnimated(const QByteArray& bytes)
{
    if (!isGif(bytes) || !check(bytes))
        return false;
    Reader reader(bytes);
    const QSize size = reader.reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxGifPixels)
        return false;
    return reader.reader.supportsAnimation() && reader.reader.imageCount() > 1 && !reader.device.expired();
}

} // namespace picture
