#include <QBuffer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "support/event_wait.h"
#include "widget_testing.h"
#include "widgets/avatar.h"

namespace {

using testing_support::spinUntil;

// Pictures are read and decoded on the pool: waits until the view has its answer.
bool settled(const AvatarPhoto& photo)
{
    return spinUntil([&] { return photo.state() != AvatarPhoto::State::pending; }, 10'000);
}

QByteArray pngOf(const QColor& color)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class AvatarTest : public KitTest {
protected:
    void TearDown() override
    {
        AvatarPhoto::setSealedReader({});
        KitTest::TearDown();
    }

    // Renders the avatar alone on a black stage with room for its halo and dot.
    QImage render(InitialsAvatar* avatar, QPoint* origin)
    {
        stage = std::make_unique<QWidget>();
        stage->resize(int(avatar->diameter()) + 80, int(avatar->diameter()) + 80);
        avatar->setParent(stage.get());
        avatar->move(40, 40);
        avatar->resize(avatar->sizeHint());
        stage->show();
        QApplication::processEvents();
        *origin = QPoint(40, 40);
        return renderOn(*stage, Qt::black);
    }

    std::unique_ptr<QWidget> stage;
};

TEST(ScallopClipper, TwentyTwoLobesBetweenNinetyOneAndAHundredPercent)
{
    const QPainterPath path = ScallopClipper::path(QSizeF(100, 100));
    EXPECT_EQ(path.elementCount(), 721); // 721 points; the last meets the first
    // The first crest points right, at the full radius.
    EXPECT_NEAR(path.elementAt(0).x, 100, 1e-9);
    EXPECT_NEAR(path.elementAt(0).y, 50, 1e-9);
    double minR = 1e9, maxR = 0;
    for (int i = 0; i < path.elementCount(); ++i) {
        const double r = std::hypot(path.elementAt(i).x - 50, path.elementAt(i).y - 50);
        minR = std::min(minR, r);
        maxR = std::max(maxR, r);
    }
    EXPECT_NEAR(maxR, 50, 1e-6);
    EXPECT_NEAR(minR, 45.5, 1e-3);
}

TEST(ScallopClipper, UsesTheSmallerHalfSideAndStaysCentredInAWideBox)
{
    const QRectF bounds = ScallopClipper::path(QSizeF(120, 60)).boundingRect();
    EXPECT_NEAR(bounds.center().x(), 60, 0.5);
    EXPECT_NEAR(bounds.center().y(), 30, 0.5);
    EXPECT_LE(bounds.width(), 60.0 + 1e-6);
    EXPECT_LE(bounds.height(), 60.0 + 1e-6);
    EXPECT_GE(bounds.width(), 59);
}

TEST_F(AvatarTest, InitialsOnTheBrandGradientCutToTheScallop)
{
    QPoint o;
    auto* avatar = new InitialsAvatar(QStringLiteral("AK"), 96);
    const QImage image = render(avatar, &o);
    // Near the left edge inside the outline: the green end of the gradient.
    EXPECT_COLOR_NEAR(image.pixelColor(o + QPoint(8, 48)), QColor(0xFF00E5A0), 30);
    // The square's corner is outside the outline: only the faint halo there.
    EXPECT_LT(image.pixelColor(o + QPoint(4, 4)).lightness(), 60);
    // White initials in the middle.
    int white = 0;
    for (int x = 20; x < 76; ++x)
        white += image.pixelColor(o + QPoint(x, 48)).lightness() > 235 ? 1 : 0;
    EXPECT_GT(white, 4);
}

TEST_F(AvatarTest, GroupAvatarShowsTheGroupIconNeverInitials)
{
    QPoint o;
    const QImage withInitials
        = render(new InitialsAvatar(QStringLiteral("XY"), 64, false, std::nullopt, std::nullopt, true), &o);
    const QImage without
        = render(new InitialsAvatar(QString(), 64, false, std::nullopt, std::nullopt, true), &o);
    const QImage person = render(new InitialsAvatar(QStringLiteral("XY"), 64), &o);
    EXPECT_EQ(withInitials, without);
    EXPECT_NE(withInitials, person);
}

TEST_F(AvatarTest, OnlineDotSticksOutOnePixelAndIsNotClipped)
{
    // Light theme: the dot's 2-px border in the canvas colour stands out on the black stage.
    useTheme(Brightness::light);
    QPoint o;
    const double d = 100;
    const QImage offline = render(new InitialsAvatar(QStringLiteral("A"), d, false), &o);
    const QImage online = render(new InitialsAvatar(QStringLiteral("A"), d, true), &o);
    const double dot = 0.28 * d;
    // The dot's centre, 1 px beyond the square towards the bottom right.
    const QPoint centre = o + QPoint(int(d + 1 - dot / 2), int(d + 1 - dot / 2));
    EXPECT_COLOR_NEAR(online.pixelColor(centre), tokens().mint, 10);
    // Just outside the square's right edge, level with the dot's centre: the
    // dot's border, drawn although it lies outside the avatar's square.
    const QPoint outside = o + QPoint(int(d), int(d + 1 - dot / 2));
    EXPECT_GT(online.pixelColor(outside).lightness(), 150);
    EXPECT_LT(offline.pixelColor(outside).lightness(), 80);
    // And nothing beyond the extra pixel.
    EXPECT_LT(online.pixelColor(o + QPoint(int(d) + 3, int(d + 1 - dot / 2))).lightness(), 80);
}

TEST_F(AvatarTest, PlainPhotoFillsTheFaceAndAMissingFileFallsBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("face.png"));
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(path));
    QPoint o;
    auto* photo = new InitialsAvatar(QStringLiteral("P"), 80, false, std::nullopt, path);
    ASSERT_TRUE(settled(*photo->photo()));
    QImage image = render(photo, &o);
    EXPECT_EQ(photo->photo()->state(), AvatarPhoto::State::picture);
    EXPECT_COLOR_NEAR(image.pixelColor(o + QPoint(40, 40)), QColor(Qt::red), 2);

    auto* missing = new InitialsAvatar(
        QStringLiteral("P"), 80, false, std::nullopt, dir.filePath(QStringLiteral("gone.png")));
    ASSERT_TRUE(settled(*missing->photo()));
    image = render(missing, &o);
    EXPECT_EQ(missing->photo()->state(), AvatarPhoto::State::fallback);
    EXPECT_COLOR_NEAR(image.pixelColor(o + QPoint(7, 40)), QColor(0xFF00E5A0), 30);
}

TEST_F(AvatarTest, SealedPhotoShowsNothingWhilePendingThenThePicture)
{
    QStringList asked;
    AvatarPhoto::setSealedReader([&](const QString& path) -> QCoro::Task<QByteArray> {
        asked.append(path);
        co_await sleepFor(300);
        co_return pngOf(Qt::blue);
    });
    QPoint o;
    auto* avatar = new InitialsAvatar(
        QStringLiteral("S"), 80, false, std::nullopt, QStringLiteral("/profile/p1.jpg.enc"));
    QImage image = render(avatar, &o);
    EXPECT_EQ(asked, QStringList{QStringLiteral("/profile/p1.jpg.enc")});
    EXPECT_EQ(avatar->photo()->state(), AvatarPhoto::State::pending);
    // Neither the picture nor the initials disc: just the halo's faint glow.
    EXPECT_LT(image.pixelColor(o + QPoint(40, 40)).lightness(), 60);
    EXPECT_LT(image.pixelColor(o + QPoint(7, 40)).green(), 60);

    clock.advance(300);
    ASSERT_TRUE(settled(*avatar->photo()));
    image = renderOn(*stage, Qt::black);
    EXPECT_EQ(avatar->photo()->state(), AvatarPhoto::State::picture);
    EXPECT_COLOR_NEAR(image.pixelColor(o + QPoint(40, 40)), QColor(Qt::blue), 2);
}

TEST_F(AvatarTest, SealedPhotoWithoutKeyOrWithGarbageShowsTheInitialsDisc)
{
    AvatarPhoto::setSealedReader([](const QString& path) -> QCoro::Task<QByteArray> {
        // No key known for the file: nothing. A broken file: bytes that are no image.
        co_return path.contains(QLatin1String("broken")) ? QByteArray("not an image") : QByteArray();
    });
    for (const QString& path : {QStringLiteral("/p/nokey.enc"), QStringLiteral("/p/broken.enc")}) {
        SCOPED_TRACE(path.toStdString());
        QPoint o;
        auto* avatar = new InitialsAvatar(QStringLiteral("N"), 80, false, std::nullopt, path);
        ASSERT_TRUE(settled(*avatar->photo()));
        const QImage image = render(avatar, &o);
        EXPECT_EQ(avatar->photo()->state(), AvatarPhoto::State::fallback);
        EXPECT_COLOR_NEAR(image.pixelColor(o + QPoint(7, 40)), QColor(0xFF00E5A0), 30);
    }
}

TEST_F(AvatarTest, WithoutAReaderSealedPhotosFallBack)
{
    AvatarPhoto::setSealedReader({});
    AvatarPhoto photo(QStringLiteral("/p/x.enc"), ImageFit::cover, {});
    ASSERT_TRUE(settled(photo));
    EXPECT_EQ(photo.state(), AvatarPhoto::State::fallback);
}

TEST_F(AvatarTest, ALateReadForAnOldPathIsDropped)
{
    AvatarPhoto::setSealedReader([](const QString& path) -> QCoro::Task<QByteArray> {
        co_await sleepFor(path.contains(QLatin1String("old")) ? 500 : 100);
        co_return pngOf(path.contains(QLatin1String("old")) ? Qt::red : Qt::green);
    });
    AvatarPhoto photo(QStringLiteral("/p/old.enc"), ImageFit::cover, {});
    photo.setPath(QStringLiteral("/p/new.enc"));
    clock.advance(600);
    ASSERT_TRUE(settled(photo));
    ASSERT_EQ(photo.state(), AvatarPhoto::State::picture);
    EXPECT_EQ(photo.picture().pixelColor(1, 1), QColor(Qt::green));
}

} // namespace
