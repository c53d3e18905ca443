#include "widgets/ambient_background.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/clock.h"
#include "theme/quorvel_theme.h"
#include "widgets/paint_kit.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kHaloScale = 3.2;
constexpr double kHaloSigma = 6;
constexpr QRgb kParticleColors[] = {0xFF00E5A0, 0xFF00D9E8, 0xFF1976F3, 0xFFB62BFF};

struct Glow {
    double cx, cy; // fractions of width and height
    QRgb color;
    double opacity; // × strength
    double radius; // × width
};

constexpr Glow kGlows[] = {
    {0.14, 0.10, 0xFF00E5A0, 0.16, 0.95},
    {0.92, 0.88, 0xFFB62BFF, 0.16, 1.05},
    {0.88, 0.06, 0xFF1976F3, 0.10, 0.72},
    {0.06, 0.92, 0xFF00D9E8, 0.08, 0.72},
};

// The cached glows are kept at this fraction of the device resolution and drawn scaled up: they
// change by well under a level across a few pixels, and a full-window image would cost width ×
// height × 4 bytes beside the window's own backing store.
constexpr int kGlowScaleDown = 4;

// Qt's raster painter hands a fill of about a hundred lines or more to its painting threads and
// waits for them; a fill of fewer lines stays on the calling thread.
constexpr int kSerialFillLines = 64;

// A particle is shown again once it has moved this far (device pixels) or its core's opacity has
// changed by this much: smaller steps cannot be seen, and each showing repaints the views above it.
constexpr double kShowStepPixels = 1.0;
constexpr double kShowStepOpacity = 2.5 / 255;

double twinkle(const AmbientParticle& p, double v)
{
    return std::sin(kTwoPi * p.phase + 1.3 * kTwoPi * v);
}

// How far a particle's halo reaches from its centre.
double haloReach(const AmbientParticle& p)
{
    return kHaloScale * p.radius + 3 * kHaloSigma + 1;
}

// A particle's halo, blurred once per colour, radius and scale.
QImage haloSprite(const AmbientParticle& p, double dpr)
{
    const double reach = haloReach(p);
    const int side = int(std::ceil(2 * reach * dpr));
    QImage alpha(side, side, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter painter(&alpha);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        const double r = kHaloScale * p.radius * dpr;
        painter.drawEllipse(QPointF(side / 2.0, side / 2.0), r, r);
    }
    const QImage blurred = paintkit::blurAlpha(alpha, kHaloSigma * dpr);
    QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.fill(Qt::transparent);
    QPainter painter(&sprite);
    painter.drawImage(0, 0, blurred);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(sprite.rect(), p.color);
    painter.end();
    sprite.setDevicePixelRatio(dpr);
    return sprite;
}

struct SpriteCache {
    double dpr = 0;
    QVector<QImage> sprites;
};

const QVector<QImage>& spritesFor(const QVector<AmbientParticle>& particles, double dpr)
{
    // One set per scale: the particle list is the same for every backdrop.
    static SpriteCache cache;
    if (cache.dpr != dpr || cache.sprites.size() != particles.size()) {
        cache.dpr = dpr;
        cache.sprites.clear();
        for (const auto& p : particles)
            cache.sprites.append(haloSprite(p, dpr));
    }
    return cache.sprites;
}

// Dither noise: a tile of random bytes, one per channel and pixel, repeated across the image. At
// half a level either way its repetition cannot be seen.
constexpr int kNoiseTile = 64;

const std::array<quint32, kNoiseTile * kNoiseTile>& noiseTile()
{
    static const auto tile = [] {
        std::array<quint32, kNoiseTile * kNoiseTile> out{};
        std::mt19937 engine(11);
        for (quint32& n : out)
            n = quint32(engine());
        return out;
    }();
    return tile;
}

// The background colour with the four glows over it, `pixels` large at `dpr` device pixels per
// logical one. The glows are very soft (a few dozen levels across most of the window), so plain
// 8-bit rounding would show them as rings of flat colour: each channel is worked out exactly and
// rounded up or down at random in proportion to its fraction, which keeps every area's average
// colour exact and leaves no edges. The exact colour changes by well under a tenth of a level
// across a few pixels, so it is worked out once per small block and dithered per pixel.
QImage glowLayer(const QSize& pixels, double dpr, const QColor& background, double strength)
{
    constexpr int kBlock = 4; // device pixels
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    struct DeviceGlow {
        float cx, cy, inverseRadius, alpha, r, g, b; // colour 0..255
    };
    std::array<DeviceGlow, std::size(kGlows)> glows{};
    const double w = pixels.width() / dpr; // logical size
    const double h = pixels.height() / dpr;
    for (size_t i = 0; i < std::size(kGlows); ++i) {
        const Glow& g = kGlows[i];
        const QColor c = QColor::fromRgb(g.color);
        const double radius = std::max(1e-6, g.radius * w * dpr);
        glows[i] = {float(g.cx * w * dpr), float(g.cy * h * dpr), float(1 / radius),
            float(std::clamp(g.opacity * strength, 0.0, 1.0)), float(c.red()), float(c.green()),
            float(c.blue())};
    }
    const float bgA = float(background.alphaF());
    const std::array<float, 4> base{float(background.red()) * bgA, float(background.green()) * bgA,
        float(background.blue()) * bgA, bgA * 255.0f};

    // Premultiplied r, g, b, a of each block of the current block row, in 256ths of a level.
    const int blocksAcross = (pixels.width() + kBlock - 1) / kBlock;
    std::vector<std::array<quint32, 4>> row(static_cast<size_t>(blocksAcross));
    for (int by = 0; by < pixels.height(); by += kBlock) {
        const float py = float(by) + kBlock / 2.0f;
        for (int i = 0; i < blocksAcross; ++i) {
            const float px = float(i * kBlock) + kBlock / 2.0f;
            std::array<float, 4> c = base;
            for (const DeviceGlow& glow : glows) {
                const float dx = px - glow.cx;
                const float dy = py - glow.cy;
                // The glow's coverage here: it fades linearly to nothing at its radius.
                const float k
                    = glow.alpha * std::max(0.0f, 1.0f - std::sqrt(dx * dx + dy * dy) * glow.inverseRadius);
                c[0] += (glow.r - c[0]) * k;
                c[1] += (glow.g - c[1]) * k;
                c[2] += (glow.b - c[2]) * k;
                c[3] += (255.0f - c[3]) * k;
            }
            for (int ch = 0; ch < 4; ++ch)
                row[size_t(i)][size_t(ch)] = quint32(std::clamp(c[size_t(ch)], 0.0f, 255.0f) * 256.0f);
        }
        for (int y = by; y < std::min(by + kBlock, pixels.height()); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            const quint32* noiseRow = noiseTile().data() + (y % kNoiseTile) * kNoiseTile;
            for (int x = 0; x < pixels.width(); ++x) {
                const std::array<quint32, 4>& c = row[size_t(x / kBlock)];
                const quint32 noise = noiseRow[x % kNoiseTile];
                // floor(value + u), u a random fraction: the value on average.
                const quint32 alpha = std::min((c[3] + (noise >> 24)) >> 8, 255u);
                const quint32 r = std::min((c[0] + (noise & 0xFFu)) >> 8, alpha);
                const quint32 g = std::min((c[1] + ((noise >> 8) & 0xFFu)) >> 8, alpha);
                const quint32 b = std::min((c[2] + ((noise >> 16) & 0xFFu)) >> 8, alpha);
                line[x] = (alpha << 24) | (r << 16) | (g << 8) | b; // premultiplied ARGB
            }
        }
    }
    return image;
}

// `shownAt`, when given, holds each particle's own loop position (the one it was last shown at);
// otherwise every particle is at v.
void paintParticles(QPainter& painter, const QSizeF& size, double frameV,
    const QVector<AmbientParticle>& particles, double strength, const QRegion* only,
    const QVector<double>* shownAt = nullptr)
{
    const double dpr = paintkit::devicePixelRatio(painter);
    const auto& sprites = spritesFor(particles, dpr);
    painter.setPen(Qt::NoPen);
    for (qsizetype i = 0; i < particles.size(); ++i) {
        const AmbientParticle& p = particles[i];
        const double v = shownAt && i < shownAt->size() ? (*shownAt)[i] : frameV;
        const QPointF f = AmbientBackground::particlePosition(p, v);
        const QPointF centre(f.x() * size.width(), f.y() * size.height());
        const double reach = haloReach(p);
        if (only
            && !only->intersects(
                QRectF(centre - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach)).toAlignedRect()))
            continue;
        const double k = 0.5 + 0.5 * twinkle(p, v);
        painter.setOpacity(std::clamp((0.05 + 0.1 * k) * strength, 0.0, 1.0));
        const QImage& sprite = sprites[i];
        const QSizeF spriteSize(sprite.width() / dpr, sprite.height() / dpr);
        painter.drawImage(
            QRectF(centre - QPointF(spriteSize.width() / 2, spriteSize.height() / 2), spriteSize), sprite);
        painter.setOpacity(std::clamp((0.12 + 0.3 * k) * strength, 0.0, 1.0));
        painter.setBrush(p.color);
        painter.drawEllipse(centre, p.radius, p.radius);
    }
    painter.setOpacity(1);
}

} // namespace

QVector<AmbientParticle> AmbientBackground::makeParticles()
{
    // A fixed seed and a fixed order of draws place the particles the same way
    // in every run; the numbers are taken straight from the engine so that no
    // library's distribution code enters into it.
    std::mt19937 engine(7);
    const auto uniform = [&engine] { return double(engine()) / 4294967296.0; };
    QVector<AmbientParticle> particles;
    particles.reserve(kParticleCount);
    for (int i = 0; i < kParticleCount; ++i) {
        const double u1 = uniform(), u2 = uniform(), u3 = uniform(), u4 = uniform(), u5 = uniform(),
                     u6 = uniform();
        const int c = int(engine() % 4);
        particles.append({u1, u2, 0.6 + 1.5 * u3, 0.06 + 0.22 * u4, 0.004 + 0.012 * u5, u6,
            QColor::fromRgb(kParticleColors[c])});
    }
    return particles;
}

QPointF AmbientBackground::particlePosition(const AmbientParticle& p, double v)
{
    double y = std::fmod(p.y0 - p.speed * v, 1.0);
    if (y < 0)
        y += 1.0;
    const double x = p.x + std::sin(kTwoPi * v + kTwoPi * p.phase) * p.sway;
    return {x, y};
}

void AmbientBackground::paintBackdrop(QPainter& painter, const QSizeF& size, double v,
    const QVector<AmbientParticle>& particles, const QColor& background, double strength)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double dpr = paintkit::devicePixelRatio(painter);
    const QSize pixels(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
    painter.drawImage(QRectF(QPointF(0, 0), size), glowLayer(pixels, dpr, background, strength));
    paintParticles(painter, size, v, particles, strength, nullptr);
    painter.restore();
}

AmbientBackground::AmbientBackground(QWidget* child, bool calm, QWidget* parent)
    : QWidget(parent)
    , _calm(calm)
    , _particles(makeParticles())
    , _timer(std::make_unique<Timer>())
{
    // Everything under the backdrop is covered by it: no need to clear first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setChild(child);
}

AmbientBackground::~AmbientBackground() = default;

void AmbientBackground::setChild(QWidget* child)
{
    if (_child == child)
        return;
    if (_child)
        _child->setParent(nullptr);
    _child = child;
    if (_child) {
        _child->setParent(this);
        _child->setGeometry(rect());
        _child->show();
    }
}

void AmbientBackground::setCalm(bool calm)
{
    if (calm == _calm)
        return;
    _calm = calm;
    // Calm stops at the loop's start; leaving calm starts the loop again from there.
    _v = 0;
    _loopStartMs = Clock::instance().monotonicMs();
    updateRunning();
    update();
}

double AmbientBackground::loopValue() const
{
    return _calm ? 0 : _v;
}

bool AmbientBackground::running() const
{
    return _timer->isActive();
}

double AmbientBackground::strength() const
{
    const double s = QuorvelTokens::of(this).glowStrength;
    return _calm ? s * kCalmStrength : s;
}

void AmbientBackground::updateRunning()
{
    const QWidget* win = window();
    const bool minimised = win && (win->windowState() & Qt::WindowMinimized);
    const bool shouldRun = !_calm && isVisible() && !minimised;
    if (shouldRun == running())
        return;
    if (shouldRun) {
        // Resume where the loop stood when it paused.
        _loopStartMs = Clock::instance().monotonicMs() - qint64(_v * kLoopMs);
        _timer->startRepeating(kFrameMs, [this] { tick(); });
    } else {
        _timer->stop();
    }
    Q_EMIT runningChanged(shouldRun);
}

QRect AmbientBackground::particleRect(const QSize& size, const AmbientParticle& p, double v)
{
    const QPointF f = particlePosition(p, v);
    const QPointF centre(f.x() * size.width(), f.y() * size.height());
    const double reach = haloReach(p);
    return QRectF(centre - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach))
        .toAlignedRect()
        .adjusted(-1, -1, 1, 1);
}

bool AmbientBackground::visiblyMoved(
    const QSizeF& devicePixels, const AmbientParticle& p, double shownV, double v)
{
    const QPointF a = particlePosition(p, shownV);
    const QPointF b = particlePosition(p, v);
    // A wrap from the top edge to the bottom is a move too.
    if (std::abs(a.x() - b.x()) * devicePixels.width() >= kShowStepPixels
        || std::abs(a.y() - b.y()) * devicePixels.height() >= kShowStepPixels)
        return true;
    return std::abs(0.3 * 0.5 * (twinkle(p, shownV) - twinkle(p, v))) >= kShowStepOpacity;
}

void AmbientBackground::tick()
{
    const qint64 elapsed = Clock::instance().monotonicMs() - _loopStartMs;
    _v = double(elapsed % kLoopMs) / kLoopMs;
    // Only the particles move, each by a fraction of a pixel a frame: a particle is shown again
    // (where it was and where it is now repainted) once its move can be seen, so the views above
    // repaint those small areas a few times a second rather than at every frame.
    if (_shownV.size() != _particles.size())
        _shownV = QVector<double>(_particles.size(), _v);
    const double dpr = devicePixelRatioF();
    const QSizeF devicePixels(width() * dpr, height() * dpr);
    QRegion dirty;
    for (qsizetype i = 0; i < _particles.size(); ++i) {
        const AmbientParticle& p = _particles[i];
        if (!visiblyMoved(devicePixels, p, _shownV[i], _v))
            continue;
        dirty += particleRect(size(), p, _shownV[i]);
        _shownV[i] = _v;
        dirty += particleRect(size(), p, _v);
    }
    if (!dirty.isEmpty())
        update(dirty);
}

QRegion AmbientBackground::particleRegion(
    const QSize& size, double v, const QVector<AmbientParticle>& particles)
{
    QRegion region;
    for (const auto& p : particles)
        region += particleRect(size, p, v);
    return region;
}

const QImage& AmbientBackground::staticLayer(double dpr)
{
    const QColor bg = QuorvelTokens::of(this).bg;
    const double s = strength();
    const double scale = dpr / kGlowScaleDown;
    const QSize pixels(
        std::max(1, int(std::ceil(width() * scale))), std::max(1, int(std::ceil(height() * scale))));
    if (_static.size() != pixels || _static.devicePixelRatio() != scale || _staticColor != bg
        || _staticStrength != s) {
        _static = glowLayer(pixels, scale, bg, s);
        _staticColor = bg;
        _staticStrength = s;
    }
    return _static;
}

void AmbientBackground::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    paintArea(p, event->region());
    ++_frames;
}

void AmbientBackground::paintArea(QPainter& p, const QRegion& region)
{
    p.save();
    const double dpr = paintkit::devicePixelRatio(p);
    const QImage& layer = staticLayer(dpr);
    // The glows scaled up as one image under the clip, so that areas painted apart meet seamlessly;
    // one band of a rectangle at a time, because a fill over many lines at once is split across the
    // painting threads, and on a busy machine waiting for them to wake costs more than the fill (a
    // scroll of the chat list repaints all the backdrop under it).
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF whole(QPointF(0, 0), QSizeF(layer.width(), layer.height()) / layer.devicePixelRatio());
    const int band = std::max(1, int(kSerialFillLines / dpr));
    for (const QRect& rect : region) {
        for (int top = rect.top(); top <= rect.bottom(); top += band) {
            p.setClipRect(QRect(rect.left(), top, rect.width(), std::min(band, rect.bottom() + 1 - top)));
            p.drawImage(whole, layer);
        }
    }
    p.setClipRegion(region);
    p.setRenderHint(QPainter::Antialiasing);
    if (_shownV.size() != _particles.size() || _calm)
        _shownV = QVector<double>(_particles.size(), loopValue());
    paintParticles(p, size(), loopValue(), _particles, strength(), &region, &_shownV);
    p.restore();
}

void AmbientBackground::resizeEvent(QResizeEvent* event)
{
    if (_child)
        _child->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void AmbientBackground::showEvent(QShowEvent* event)
{
    QWidget* win = window();
    if (win != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = win;
        if (win && win != this)
            win->installEventFilter(this);
    }
    QWidget::showEvent(event);
    updateRunning();
}

void AmbientBackground::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateRunning();
}

void AmbientBackground::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange)
        updateRunning();
    else if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

bool AmbientBackground::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _watchedWindow && event->type() == QEvent::WindowStateChange)
        updateRunning();
    return QWidget::eventFilter(watched, event);
}
