#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

#include "widget_testing.h"
#include "widgets/ambient_background.h"

namespace {

// A transparent screen above the backdrop that records what it had to repaint.
class RecordingScreen : public QWidget {
public:
    QRegion painted;
    int paints = 0;
    qint64 area = 0; // summed over every paint

protected:
    void paintEvent(QPaintEvent* event) override
    {
        painted += event->region();
        ++paints;
        for (const QRect& r : event->region())
            area += qint64(r.width()) * r.height();
    }
};

class AmbientTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        screen = new RecordingScreen;
        backdrop = std::make_unique<AmbientBackground>(screen, false);
        backdrop->resize(640, 400);
        backdrop->show();
        QApplication::processEvents();
    }

    std::unique_ptr<AmbientBackground> backdrop;
    RecordingScreen* screen = nullptr;
};

TEST(AmbientParticles, SameLayoutInEveryRun)
{
    const auto a = AmbientBackground::makeParticles();
    const auto b = AmbientBackground::makeParticles();
    ASSERT_EQ(a.size(), 34);
    const QList<QColor> palette{
        QColor(0xFF00E5A0), QColor(0xFF00D9E8), QColor(0xFF1976F3), QColor(0xFFB62BFF)};
    QSet<QRgb> colours;
    for (int i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y0, b[i].y0);
        EXPECT_EQ(a[i].color, b[i].color);
        EXPECT_TRUE(palette.contains(a[i].color));
        colours.insert(a[i].color.rgba());
        EXPECT_GE(a[i].radius, 0.6);
        EXPECT_LT(a[i].radius, 2.1);
        EXPECT_GE(a[i].speed, 0.06);
        EXPECT_LT(a[i].speed, 0.28);
        EXPECT_GE(a[i].sway, 0.004);
        EXPECT_LT(a[i].sway, 0.016);
    }
    EXPECT_GE(colours.size(), 3);
}

TEST(AmbientParticles, RiseAndWrapFromTheTopToTheBottom)
{
    const AmbientParticle p{0.5, 0.05, 1, 0.2, 0.01, 0, Qt::white};
    EXPECT_NEAR(AmbientBackground::particlePosition(p, 0).y(), 0.05, 1e-12);
    EXPECT_NEAR(AmbientBackground::particlePosition(p, 0.1).y(), 0.03, 1e-12);
    // 0.05 − 0.2 × 0.5 = −0.05: wrapped to the bottom.
    EXPECT_NEAR(AmbientBackground::particlePosition(p, 0.5).y(), 0.95, 1e-12);
    // Sway: sin(2π·0.25) × 0.01 to the right at a quarter loop.
    EXPECT_NEAR(AmbientBackground::particlePosition(p, 0.25).x(), 0.51, 1e-12);
}

TEST_F(AmbientTest, RepaintsAroundAParticleOnlyOnceItsMoveCanBeSeen)
{
    ASSERT_TRUE(backdrop->running());
    const auto particles = AmbientBackground::makeParticles();
    // What repainting every particle's old and new area twenty times a second would cost.
    qint64 everyFrame = 0;
    for (int i = 0; i < 20; ++i) {
        for (const QRect& r : AmbientBackground::particleRegion(backdrop->size(), i * 50.0 / 48000, particles)
                + AmbientBackground::particleRegion(backdrop->size(), (i + 1) * 50.0 / 48000, particles))
            everyFrame += qint64(r.width()) * r.height();
    }
    screen->painted = QRegion();
    screen->area = 0;
    const int before = backdrop->framesPainted();
    for (int i = 0; i < 20; ++i) {
        clock.advance(50);
        QApplication::processEvents();
    }
    EXPECT_NEAR(backdrop->loopValue(), 1000.0 / 48000.0, 1e-9);
    EXPECT_GT(backdrop->framesPainted(), before); // it moves
    EXPECT_GT(screen->area, 0);
    // The screen above repaints small areas, a fraction of what every frame would repaint.
    EXPECT_LT(screen->area, everyFrame / 4) << everyFrame;

    // Over a few seconds every particle has been shown where it now is.
    screen->painted = QRegion();
    for (int i = 0; i < 100; ++i) {
        clock.advance(50);
        QApplication::processEvents();
    }
    const double v = backdrop->loopValue();
    for (const AmbientParticle& p : particles) {
        EXPECT_TRUE(screen->painted.intersects(AmbientBackground::particleRect(backdrop->size(), p, v)));
    }
}

TEST_F(AmbientTest, CalmStopsAtTheLoopStartDimmedAndResumesFromThere)
{
    clock.advance(12000);
    EXPECT_NEAR(backdrop->loopValue(), 0.25, 1e-9);
    backdrop->setCalm(true);
    EXPECT_FALSE(backdrop->running());
    EXPECT_EQ(backdrop->loopValue(), 0);
    EXPECT_NEAR(backdrop->strength(), 0.92 * 0.28, 1e-12);
    const int frames = backdrop->framesPainted();
    clock.advance(5000);
    QApplication::processEvents();
    EXPECT_LE(backdrop->framesPainted() - frames, 1);

    backdrop->setCalm(false);
    EXPECT_TRUE(backdrop->running());
    clock.advance(6000);
    EXPECT_NEAR(backdrop->loopValue(), 0.125, 1e-9);
    EXPECT_NEAR(backdrop->strength(), 0.92, 1e-12);
}

TEST_F(AmbientTest, PausesWhileHiddenOrMinimised)
{
    clock.advance(6000);
    backdrop->hide();
    EXPECT_FALSE(backdrop->running());
    clock.advance(10000);
    backdrop->show();
    EXPECT_TRUE(backdrop->running());
    EXPECT_NEAR(backdrop->loopValue(), 0.125, 1e-9); // resumed where it paused
    backdrop->setWindowState(Qt::WindowMinimized);
    QApplication::processEvents();
    EXPECT_FALSE(backdrop->running());
    backdrop->setWindowState(Qt::WindowNoState);
    QApplication::processEvents();
    EXPECT_TRUE(backdrop->running());

    // As the app holds it: inside a window, which is hidden (to the tray) or minimised.
    QWidget window;
    auto* inside = new AmbientBackground(nullptr, false, &window);
    window.resize(320, 200);
    window.show();
    QApplication::processEvents();
    EXPECT_TRUE(inside->running());
    window.hide();
    EXPECT_FALSE(inside->running());
    window.show();
    EXPECT_TRUE(inside->running());
    window.setWindowState(Qt::WindowMinimized);
    QApplication::processEvents();
    EXPECT_FALSE(inside->running());
    window.setWindowState(Qt::WindowNoState);
    QApplication::processEvents();
    EXPECT_TRUE(inside->running());
}

// The four corner glows as a 16-bit painter draws them from their table: the exact picture.
QImage referenceGlows(const QSize& size, const QColor& background, double strength)
{
    const struct {
        double cx, cy;
        QRgb color;
        double opacity, radius;
    } glows[] = {{0.14, 0.10, 0xFF00E5A0, 0.16, 0.95}, {0.92, 0.88, 0xFFB62BFF, 0.16, 1.05},
        {0.88, 0.06, 0xFF1976F3, 0.10, 0.72}, {0.06, 0.92, 0xFF00D9E8, 0.08, 0.72}};
    QImage image(size, QImage::Format_RGBA64_Premultiplied);
    image.fill(background);
    QPainter p(&image);
    for (const auto& g : glows) {
        QRadialGradient gradient(QPointF(g.cx * size.width(), g.cy * size.height()), g.radius * size.width());
        QColor c = QColor::fromRgb(g.color);
        c.setAlphaF(float(g.opacity * strength));
        gradient.setColorAt(0, c);
        c.setAlphaF(0);
        gradient.setColorAt(1, c);
        p.fillRect(image.rect(), gradient);
    }
    return image;
}

// Per 16 x 16 block: its mean green level, and whether every pixel in it has the same green.
struct Blocks {
    std::vector<double> means;
    double flatShare = 0;
};

// The green level, 0 to 1, of an opaque pixel of an 8- or 16-bit image.
double green(const QImage& image, int x, int y)
{
    if (image.format() == QImage::Format_RGBA64_Premultiplied)
        return reinterpret_cast<const QRgba64*>(image.constScanLine(y))[x].green() / 65535.0;
    return qGreen(reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]) / 255.0;
}

Blocks greenBlocks(const QImage& image)
{
    Blocks out;
    int flat = 0;
    for (int by = 0; by + 16 <= image.height(); by += 16) {
        for (int bx = 0; bx + 16 <= image.width(); bx += 16) {
            double sum = 0;
            bool same = true;
            const double first = green(image, bx, by);
            for (int y = by; y < by + 16; ++y)
                for (int x = bx; x < bx + 16; ++x) {
                    const double level = green(image, x, y);
                    sum += level;
                    same = same && level == first;
                }
            out.means.push_back(sum / 256 * 255);
            flat += same ? 1 : 0;
        }
    }
    out.flatShare = double(flat) / double(out.means.size());
    return out;
}

// The glows fade over hundreds of pixels through a few dozen levels: rounded to 8 bits they would
// show as rings of flat colour. Dithered, no area is flat and every area keeps its exact colour.
TEST(AmbientGlows, DitheredWithoutBandsYetTrueOnAverage)
{
    const QSize size(1280, 800);
    for (const auto& [background, strength] :
        {std::pair{QColor(Qt::black), 0.92}, std::pair{QColor(0xFFF8FAFD), 0.48}}) {
        SCOPED_TRACE(background.name().toStdString());
        QImage painted(size, QImage::Format_ARGB32_Premultiplied);
        {
            QPainter p(&painted);
            AmbientBackground::paintBackdrop(p, QSizeF(size), 0, {}, background, strength);
        }
        const QImage exact = referenceGlows(size, background, strength);
        const Blocks ours = greenBlocks(painted);
        const Blocks truth = greenBlocks(exact);
        // Plain rounding of the same picture is banded: the measure tells the two apart.
        EXPECT_GT(greenBlocks(exact.convertToFormat(QImage::Format_ARGB32_Premultiplied)).flatShare, 0.3);
        EXPECT_LT(ours.flatShare, 0.02);
        double worst = 0;
        for (size_t i = 0; i < ours.means.size(); ++i)
            worst = std::max(worst, std::abs(ours.means[i] - truth.means[i]));
        EXPECT_LT(worst, 1.0) << "levels off the exact picture";
    }
}

// The backdrop claims to be opaque, so whatever it leaves unpainted shows stale pixels: it is painted
// in bands of lines, which must meet at every scale.
TEST_F(AmbientTest, CoversEveryPixelAtEveryScale)
{
    backdrop->resize(333, 517);
    for (const double dpr : {1.0, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(dpr);
        const QImage image = renderOn(*backdrop, Qt::magenta, dpr);
        int stale = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                stale += image.pixel(x, y) == QColor(Qt::magenta).rgba() ? 1 : 0;
        }
        EXPECT_EQ(stale, 0);
    }
}

TEST_F(AmbientTest, PaintsTheCanvasWithCornerGlowsWeakerInLight)
{
    backdrop->setCalm(true);
    const QImage dark = renderOn(*backdrop);
    // Top left: the mint glow over black. Middle: mostly black.
    const QColor corner = dark.pixelColor(90, 40);
    EXPECT_GT(corner.green(), corner.red() + 5);
    EXPECT_LT(dark.pixelColor(320, 200).lightness(), 40);

    backdrop->setCalm(false);
    const QImage bright = renderOn(*backdrop);
    EXPECT_GT(bright.pixelColor(90, 40).green(), corner.green()); // calm dims to 28 %

    useTheme(Brightness::light);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(backdrop->strength(), 0.48);
    const QImage light = renderOn(*backdrop);
    const QColor lightCorner = light.pixelColor(90, 40);
    // #F8FAFD tinted towards mint at the corner.
    EXPECT_GT(lightCorner.lightness(), 200);
    EXPECT_LT(lightCorner.red(), 0xF8);
}

} // namespace
