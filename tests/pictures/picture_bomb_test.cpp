// Small files that ask a decoder for gigabytes or minutes, through every path a received picture takes
// (the bubble, full screen, a profile picture, the GIF player): each is decoded within 150 MiB of peak
// memory and a second of CPU, or refused; real pictures of a camera's size still show.
#include "screens/conversation/gif_player.h"
#include "widgets/avatar.h"
#include "widgets/picture_decoder.h"

#include "../../bench/process_memory.h"
#include "support/event_wait.h"
#include "support/gif_bytes.h"
#include "support/picture_bombs.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <optional>
#include <vector>

using picture::Kind;
using testing_support::spinUntil;

namespace {

constexpr double kMaxPeakMiB = 150;
constexpr double kMaxCpuMs = 1000;

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// What `work` cost this thread in CPU, and how far it raised the process's peak resident memory
// above what was resident before.
struct Cost {
    double peakMiB;
    double cpuMs;
};
Cost costOf(const std::function<void()>& work)
{
    benchmem::resetPeak();
    const double before = benchmem::statusMb("VmRSS:");
    const double start = threadCpuMs();
    work();
    return {benchmem::statusMb("VmHWM:") - before, threadCpuMs() - start};
}

QByteArray progressiveJpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

// The size shown: none for a picture refused.
QSize shownSize(const QImage& image)
{
    return image.isNull() ? QSize() : image.size();
}

// A lossless WebP of `side` × `side`: a header and a few kilobytes.
QByteArray losslessWebp(int side)
{
    return bombs::encoded(QSize(side, side), "WEBP", 100, false);
}

struct Bomb {
    const char* name;
    QByteArray bytes;
    // What it shows as: nothing (refused), or a picture of this size in the bubble.
    QSize inBubble;
};

const std::vector<Bomb>& hostile()
{
    // Made once for the tests of a run.
    static const std::vector<Bomb> bombs{
        // 1,000 text chunks inflating to 8 MB each: their text never reaches the decoder.
        {"PNG with 1000 zTXt chunks", bombs::pngTextBomb(1000), QSize(16, 16)},
        {"progressive JPEG 4096^2, 20000 scans", bombs::progressiveJpegBomb(4096, 20'000), {}},
        {"progressive JPEG 8000^2, 20000 scans", bombs::progressiveJpegBomb(8000, 20'000), {}},
        // Few enough scans, but every coefficient of 64 megapixels kept between them.
        {"progressive JPEG 8000^2, 30 scans", bombs::progressiveJpegBomb(8000, 30), {}},
        {"GIF with a 5700^2 screen", bombs::gifCanvasBomb(5700), {}},
        {"lossless WebP 4096^2", losslessWebp(4096), {}},
    };
    return bombs;
}

} // namespace

TEST(PictureBombs, EachIsDecodedWithinItsBoundsOrRefused)
{
    for (const Bomb& bomb : hostile()) {
        SCOPED_TRACE(bomb.name);
        const QByteArray& bytes = bomb.bytes;
        ASSERT_LT(bytes.size(), 20 * 1024 * 1024);
        for (const QSize bound : {QSize(440, 440), QSize()}) {
            QImage image;
            const Cost cost = costOf([&] { image = picture::decode(bytes, Kind::photo, bound); });
            EXPECT_LT(cost.peakMiB, kMaxPeakMiB) << bound.width();
            EXPECT_LT(cost.cpuMs, kMaxCpuMs) << bound.width();
            EXPECT_EQ(shownSize(image), bomb.inBubble) << bound.width();
        }
        EXPECT_EQ(shownSize(picture::decode(bytes, Kind::sticker, QSize(440, 440))), bomb.inBubble);
        EXPECT_FALSE(GifPlayer::isAnimated(bytes));
    }
}

TEST(PictureBombs, RealPicturesStillShow)
{
    // A camera's 12-megapixel photo, in the bubble and whole for full screen.
    const QByteArray photo = bombs::encoded(QSize(4000, 3000), "JPEG", 90);
    for (const auto& [bound, shown] : std::vector<std::pair<QSize, QSize>>{
             {QSize(440, 440), QSize(440, 330)}, {QSize(), QSize(4000, 3000)}}) {
        QImage image;
        const Cost cost = costOf([&] { image = picture::decode(photo, Kind::photo, bound); });
        EXPECT_EQ(image.size(), shown);
        EXPECT_LT(cost.peakMiB, kMaxPeakMiB) << shown.width();
    }
    // A progressive one as an encoder writes it: its scans are few.
    EXPECT_EQ(picture::decode(progressiveJpeg(QSize(1600, 1200)), Kind::photo, QSize(440, 440)).size(),
        QSize(440, 330));
    // A lossless WebP of a camera's size.
    EXPECT_EQ(picture::decode(losslessWebp(3000), Kind::photo, QSize(440, 440)).size(), QSize(440, 440));
}

TEST(PictureBombs, APngKeepsOnlyTheChunksThatChangeHowItLooks)
{
    const QByteArray png = bombs::encoded(QSize(8, 8), "PNG");
    const QByteArray ihdr = png.left(8 + 25);
    QByteArray dressed = ihdr;
    for (const char* type : {"gAMA", "tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "sRGB", "prVt"})
        dressed += bombs::pngChunk(type, QByteArray(4, '\1'));
    dressed += bombs::pngChunk("tRNS", QByteArray(2000, '\1')) + png.mid(8 + 25);
    const std::optional<picture::Checked> checked = picture::check(dressed);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->format, "png");
    for (const char* kept : {"IHDR", "IDAT", "IEND", "gAMA", "sRGB"})
        EXPECT_TRUE(checked->bytes.contains(kept)) << kept;
    for (const char* dropped : {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "prVt", "tRNS"})
        EXPECT_FALSE(checked->bytes.contains(dropped)) << dropped;
    EXPECT_EQ(picture::decode(dressed, Kind::photo).size(), QSize(8, 8));
    // Formats outside the ones a chat sends are never handed to a reader.
    EXPECT_FALSE(picture::check(QByteArray("<svg xmlns='http://www.w3.org/2000/svg'/>")));
}

TEST(PictureBombs, TheGifPlayerDecodesScaledFramesOffTheInterfaceThread)
{
    QList<QColor> colours;
    for (int i = 0; i < 4; ++i)
        colours << QColor::fromHsv(i * 90, 255, 255);
    QList<QColor> frames;
    for (int i = 0; i < 100; ++i)
        frames << colours[i % 4];
    const QByteArray gif = testgif::animated(480, 480, frames, 4);
    ASSERT_TRUE(GifPlayer::isAnimated(gif));

    FakeClock clock;
    QList<int> numbers;
    const Cost cost = costOf([&] {
        GifPlayer player(gif, &clock, nullptr, QSize(440, 440));
        // Nothing was decoded while it was being made: the first frame comes from the pool.
        EXPECT_TRUE(player.currentFrame().isNull());
        QObject::connect(&player, &GifPlayer::frameChanged, [&] { numbers << player.currentFrameNumber(); });
        ASSERT_TRUE(spinUntil([&] { return !player.currentFrame().isNull(); }, 30'000));
        EXPECT_EQ(player.currentFrame().size(), QSize(440, 440));
        player.setRunning(true);
        while (numbers.size() < 102) {
            const qsizetype before = numbers.size();
            clock.advance(40);
            ASSERT_TRUE(spinUntil([&] { return numbers.size() > before; }, 30'000)) << numbers.size();
            EXPECT_EQ(player.currentFrame().size(), QSize(440, 440));
        }
    });
    // Every frame in order, then the first again.
    ASSERT_EQ(numbers.size(), 102);
    for (int i = 0; i < 102; ++i)
        EXPECT_EQ(numbers[i], i % 100) << i;
    EXPECT_LT(cost.peakMiB, kMaxPeakMiB);

    // A screen of 5700 × 5700: no frame is ever decoded.
    picture::Frames canvas(bombs::gifCanvasBomb(5700), QSize(440, 440));
    EXPECT_TRUE(canvas.next().image.isNull());
}

TEST(PictureBombs, ProfilePicturesAreDecodedOffTheInterfaceThreadWithinBounds)
{
    QTemporaryDir dir;
    for (const Bomb& bomb : hostile()) {
        SCOPED_TRACE(bomb.name);
        const QString path = dir.filePath(QStringLiteral("face"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bomb.bytes);
        file.close();
        const Cost cost = costOf([&] {
            // Plain, and sealed as a contact's picture arrives.
            AvatarPhoto::setSealedReader([path](const QString&) -> QCoro::Task<QByteArray> {
                QFile in(path);
                co_return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
            });
            for (const QString& shown : {path, QStringLiteral("/profile/face.enc")}) {
                AvatarPhoto photo(shown, ImageFit::cover, {});
                EXPECT_EQ(photo.state(), AvatarPhoto::State::pending);
                ASSERT_TRUE(spinUntil([&] { return photo.state() != AvatarPhoto::State::pending; }, 30'000));
                EXPECT_EQ(photo.state(),
                    bomb.inBubble.isValid() ? AvatarPhoto::State::picture : AvatarPhoto::State::fallback);
            }
            AvatarPhoto::setSealedReader({});
        });
        EXPECT_LT(cost.peakMiB, kMaxPeakMiB);
    }
}
