// Avatar views open sealed profile pictures through the sealed-file store, with its key for them.
#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "app/sealed_avatars.h"
#include "data/quorvel_storage.h"
#include "support/qcoro_wait.h"
#include "widgets/avatar.h"

using testing_support::awaitTask;

namespace {

TEST(SealedAvatars, AvatarViewsReadSealedPicturesWithTheStoresKey)
{
    QTemporaryDir dir;
    QuorvelStorage storage(dir.path());
    awaitTask(storage.init());
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const auto sealed = awaitTask(storage.sealAndWrite(QStringLiteral("self_avatar_1.jpg.enc"), png));
    ASSERT_TRUE(sealed.has_value());
    installSealedAvatarReader(storage);

    const auto load = [](const QString& path) {
        AvatarPhoto photo(path, ImageFit::cover, [](QPainter&, const QRectF&) {});
        EXPECT_TRUE(QTest::qWaitFor([&] { return photo.state() != AvatarPhoto::State::pending; }, 30000));
        return photo.state();
    };
    // Without its key the store opens nothing: the avatar shows its fallback.
    EXPECT_EQ(load(sealed->path), AvatarPhoto::State::fallback);
    storage.avatarKeys.insert(sealed->path.section(QLatin1Char('/'), -1), sealed->keyB64);
    EXPECT_EQ(load(sealed->path), AvatarPhoto::State::picture);
    AvatarPhoto::setSealedReader({});
}

} // namespace
