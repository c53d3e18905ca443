// Pictures from bytes someone else chose: refused by the header's size before decoding, and decoded
// at the size they are shown at.
#include "widgets/picture_decoder.h"

#include "support/picture_bombs.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <array>

using picture::Kind;

namespace {

using bombs::be32;
using bombs::pngChunk;

// A PNG of a few dozen bytes whose header claims a canvas of `width` × `height` (no pixels follow).
QByteArray claimedPng(quint32 width, quint32 height)
{
    const QByteArray header = be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IEND", {});
}

// A real picture of one flat colour, as the format compresses it.
QByteArray flat(QSize size, const char* format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

} // namespace

TEST(PictureDecoder, RefusesByTheHeadersSizeForItsKind)
{
    // A header alone can claim any canvas: nothing of it is decoded.
    for (const auto& [width, height] :
        std::array<std::pair<quint32, quint32>, 3>{{{5700, 5700}, {65'535, 65'535}, {0x7FFFFFFF, 1}}}) {
        const QByteArray bomb = claimedPng(width, height);
        EXPECT_TRUE(picture::decode(bomb, Kind::sticker, QSize(440, 440)).isNull()) << width;
        EXPECT_TRUE(picture::decode(bomb, Kind::photo).isNull()) << width;
    }
    EXPECT_TRUE(picture::decode(QByteArray("not a picture"), Kind::photo).isNull());
    EXPECT_TRUE(picture::decode(QByteArray(), Kind::sticker).isNull());

    // A real WebP of 2,100 × 2,100 in a few kilobytes: too many pixels for a sticker, a fine photo.
    const QByteArray large = flat(QSize(2100, 2100), "WEBP");
    ASSERT_LT(large.size(), 64 * 1024);
    EXPECT_TRUE(picture::decode(large, Kind::sticker, QSize(440, 440)).isNull());
    EXPECT_EQ(picture::decode(large, Kind::photo, QSize(440, 440)).size(), QSize(440, 440));
}

TEST(PictureDecoder, DecodesAtTheShownSizeAndNeverEnlarges)
{
    const QByteArray sticker = flat(QSize(512, 512), "WEBP");
    EXPECT_EQ(picture::decode(sticker, Kind::sticker, QSize(440, 440)).size(), QSize(440, 440));
    EXPECT_EQ(picture::decode(sticker, Kind::sticker).size(), QSize(512, 512));
    EXPECT_EQ(picture::decode(sticker, Kind::sticker, QSize(1000, 1000)).size(), QSize(512, 512));

    const QByteArray wide = flat(QSize(800, 200), "PNG");
    EXPECT_EQ(picture::decode(wide, Kind::photo, QSize(440, 440)).size(), QSize(440, 110));
    // Covering a tile: the short side comes down to the tile's.
    EXPECT_EQ(picture::decode(wide, Kind::photo, QSize(100, 100), Qt::KeepAspectRatioByExpanding).size(),
        QSize(400, 100));
    EXPECT_EQ(picture::decode(wide, Kind::photo, QSize(300, 300), Qt::KeepAspectRatioByExpanding).size(),
        QSize(800, 200));
    const QImage photo = picture::decode(flat(QSize(1200, 900), "JPEG"), Kind::photo, QSize(400, 400));
    EXPECT_EQ(photo.size(), QSize(400, 300));
    EXPECT_NEAR(qBlue(photo.pixel(200, 150)), 200, 8);
}
