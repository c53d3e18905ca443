#include "widgets/picture_decoder.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <limits>

namespace picture {

qint64 maxPixels(Kind kind)
{
    return kind == Kind::sticker ? kMaxStickerPixels : kMaxPhotoPixels;
}

QImage decode(const QByteArray& bytes, Kind kind, QSize bound, Qt::AspectRatioMode mode)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A header of a few bytes can claim any canvas: its size decides before anything is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxPixels(kind))
        return {};
    // Whatever the header said, the decoder itself never allocates more than the kind allows.
    const qint64 limitMiB = maxPixels(kind) * 4 / (1024 * 1024) + 1;
    reader.setAllocationLimit(int(std::min<qint64>(limitMiB, std::numeric_limits<int>::max())));
    if (bound.isValid() && !bound.isEmpty()) {
        const QSize shown = size.scaled(bound, mode);
        if (shown.width() < size.width() && shown.height() < size.height())
            reader.setScaledSize(shown.expandedTo(QSize(1, 1)));
    }
    return reader.read();
}

} // namespace picture
