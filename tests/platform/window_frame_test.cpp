// The window comes back where it was: the stored frame, what counts as a usable one, and a window
// saved and restored through the keeper.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include "platform/window_frame.h"

namespace {

TEST(WindowFrameStore, RoundTripsAndRejectsFilesThatMakeNoSense)
{
    QTemporaryDir dir;
    const WindowFrameStore store(dir.path() + QStringLiteral("/config/window.json"));
    EXPECT_EQ(store.load(), std::nullopt);
    const WindowFrame frame{QRect(-40, 30, 900, 700), true};
    ASSERT_TRUE(store.save(frame));
    EXPECT_EQ(store.load(), frame);

    const auto loadOf = [&](const QByteArray& text) {
        QFile file(store.path());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        return store.load();
    };
    for (const QByteArray& bad : {QByteArray("not json"), QByteArray("[]"),
             QByteArray(R"({"x":1,"y":2,"width":3})"), QByteArray(R"({"x":"1","y":2,"width":3,"height":4})"),
             QByteArray(R"({"x":1,"y":2,"width":0,"height":4})"),
             QByteArray(R"({"x":1,"y":2,"width":3,"height":4000000})")})
        EXPECT_EQ(loadOf(bad), std::nullopt) << bad.constData();
    EXPECT_EQ(loadOf(R"({"x":1,"y":2,"width":3,"height":4})"), (WindowFrame{QRect(1, 2, 3, 4), false}));
}

TEST(WindowFrameKeeper, UsesAFrameOnlyWhenEnoughOfItIsOnAScreen)
{
    const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    EXPECT_TRUE(WindowFrameKeeper::fitsOnScreens(QRect(100, 100, 800, 600), screens));
    EXPECT_TRUE(WindowFrameKeeper::fitsOnScreens(QRect(3000, 900, 800, 600), screens)); // the second screen
    EXPECT_TRUE(WindowFrameKeeper::fitsOnScreens(QRect(-736, 100, 800, 600), screens)); // 64 px show
    EXPECT_FALSE(WindowFrameKeeper::fitsOnScreens(QRect(-737, 100, 800, 600), screens));
    EXPECT_FALSE(WindowFrameKeeper::fitsOnScreens(QRect(5000, 100, 800, 600), screens)); // unplugged
}

TEST(WindowFrameKeeper, SavesTheFrameAndPutsItBack)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/window.json");
    {
        QWidget window;
        WindowFrameKeeper keeper(&window, WindowFrameStore(path));
        EXPECT_FALSE(keeper.restore()); // nothing saved yet
        window.setGeometry(120, 140, 760, 580);
        window.show();
        QApplication::processEvents();
        window.hide(); // closing hides the window: the frame is saved then
    }
    ASSERT_TRUE(WindowFrameStore(path).load().has_value());
    QWidget again;
    WindowFrameKeeper keeper(&again, WindowFrameStore(path));
    EXPECT_FALSE(keeper.restore());
    EXPECT_EQ(again.geometry().size(), QSize(760, 580));
    EXPECT_EQ(again.geometry(), WindowFrameStore(path).load()->geometry);
}

} // namespace
