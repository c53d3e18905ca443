// Pictures decoded from bytes a peer, a relay or a file chose: the header's size is read first, a
// picture past what its kind can sensibly hold is refused before a pixel of it is decoded, and the
// rest is decoded at the size it is shown at rather than whole.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace picture {

enum class Kind { sticker, photo };

// A sticker is drawn at most a bubble wide: 2048 × 2048 is far beyond any a pack holds.
inline constexpr qint64 kMaxStickerPixels = 2048LL * 2048;
// A photo: 64 million pixels, what the image decoder's own allocation limit holds at four bytes a pixel.
inline constexpr qint64 kMaxPhotoPixels = 64LL * 1024 * 1024;
qint64 maxPixels(Kind kind);

// The picture in `bytes`, no larger than fits `bound` (Qt::KeepAspectRatio) or covers it
// (Qt::KeepAspectRatioByExpanding), never enlarged; an empty bound keeps the picture's own size.
// A null image for bytes that hold no picture, a header without a size, or more pixels than the
// kind allows. Blocking: call it off the interface thread.
QImage decode(
    const QByteArray& bytes, Kind kind, QSize bound = {}, Qt::AspectRatioMode mode = Qt::KeepAspectRatio);

} // namespace picture
