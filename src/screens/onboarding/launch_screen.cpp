/*
 * Paints the launch animation as a function of elapsed seconds and takes it away once the
 * application is ready. A clock drives LaunchOverlay: its ticks repaint through LaunchPainter and
 * ask launchDismissReason whether to leave, and state changes and taps ask the same. The first
 * reason starts a fade, whose end hides the overlay and frees the pictures. LaunchPainter keeps no
 * state between frames but the cache of blurred discs. Its coordinates are nested: logo units
 * inside design units inside the window.
 */
#include "screens/onboarding/launch_screen.h"

#include "app/clock_animation.h"
#include "app/root_state.h"
#include "diag/event_log.h"
#include "theme/quorvel_theme.h"
#include "widgets/paint_kit.h"

#include <QFontMetricsF>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

// The order of the tests is the rule: nothing dismisses before booted, only the cap can pass
// without dataReady, and the tap comes last because it merely shortens the wait for a state that
// is already ready.
std::optional<QString> launchDismissReason(double t, bool booted, bool dataReady, bool onboarded, bool tapped)
{
    if (!booted)
        return std::nullopt;
    // Booted but still without data at 6.0 s gives "cap"; not booted at 7 s still stays.
    if (t >= 6.0)
        return QStringLiteral("cap");
    if (!dataReady)
        return std::nullopt;
    // At 3.2 s with the data ready, an onboarded user leaves while a new one stays until 4.0 s,
    // unless a tap ends it sooner.
    if (t >= (onboarded ? 3.0 : 4.0))
        return QStringLiteral("ready");
    if (tapped && t >= 0.5)
        return QStringLiteral("tap");
    return std::nullopt;
}

// ---- LaunchPainter

namespace {

constexpr double kLogoScale = 0.64453125; // the logo's 1024 × 840 space in design units
constexpr double kDiscBlurSigma = 18;

// Times are in seconds and lengths in logo units. The offset is where the disc starts relative to
// its centre and shrinks to nothing as it enters: the first one slides from (6, 562) to (326,
// 472).
struct Disc {
    double start;
    QPointF centre;
    double radius;
    QPointF offset;
    QColor top;
    QColor bottom;
    QColor ring;
};

// The array order is the stacking order, so the last disc lies on top although it starts first.
// The index is also part of the cache key.
const Disc kDiscs[] = {
    {0.3, {326, 472}, 220, {-320, 90}, QColor(0xFF00F5AA), QColor(0xFF004439), QColor(0xFF00F5B0)},
    {0.45, {698, 472}, 220, {320, 90}, QColor(0xFFB838FF), QColor(0xFF300897), QColor(0xFFDA5CFF)},
    {0.1, {512, 246}, 210, {0, -280}, QColor(0xFF12C3FF), QColor(0xFF1730B5), QColor(0xFF21DAFF)},
};

double clamp01(double x)
{
    return std::clamp(x, 0.0, 1.0);
}

// Multiplies the colour's own alpha instead of replacing it. Callers may pass more than 1, as the
// taglines do with 2 * d, and get the full colour.
QColor alpha(QColor color, double opacity)
{
    color.setAlphaF(float(clamp01(opacity) * color.alphaF()));
    return color;
}

QLinearGradient discGradient(const Disc& disc, double radius, double opacity)
{
    QLinearGradient gradient(QPointF(0, -radius), QPointF(0, radius));
    gradient.setColorAt(0, alpha(disc.top, opacity));
    gradient.setColorAt(1, alpha(disc.bottom, opacity));
    return gradient;
}

// The blurred discs by disc and scale: about three quarters of a megabyte in a full-HD window.
QHash<QPair<int, int>, QImage>& discCache()
{
    // No lock guards the cache, so painting and dropCaches must stay on one thread.
    static QHash<QPair<int, int>, QImage> cache;
    return cache;
}

// The disc blurred, at `pixelsPerUnit` device pixels per logo unit, centred in its image. Made once
// per disc and scale.
const QImage& blurredDisc(int index, double pixelsPerUnit)
{
    auto& cache = discCache();
    // Rounding to thousandths lets nearly equal scales share an image. The logo's breathing moves
    // the scale by up to 0.6 %, so around 0.4 the key runs from 398 to 402.
    const int scaleKey = int(std::lround(pixelsPerUnit * 1000));
    const auto key = qMakePair(index, scaleKey);
    auto it = cache.find(key);
    if (it != cache.end())
        return *it;
    // Bounds what resizing and breathing can pile up. Clearing also ends references returned
    // earlier, so a caller must finish with one image before asking for the next.
    if (cache.size() > 12)
        cache.clear();
    const Disc& disc = kDiscs[index];
    // Past three sigma a Gaussian blur has practically faded out, so this margin keeps the glow
    // from being cut off. A radius of 220 reaches 274, and at 0.4 pixels per unit the side is
    // 219.2, rounded up to 220.
    const double reach = disc.radius + 3 * kDiscBlurSigma;
    const int side = std::max(1, int(std::ceil(2 * reach * pixelsPerUnit)));
    QImage mask(side, side, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        const double r = disc.radius * pixelsPerUnit;
        p.drawEllipse(QPointF(side / 2.0, side / 2.0), r, r);
    }
    QImage blurred = paintkit::blurAlpha(mask, kDiscBlurSigma * pixelsPerUnit);
    // The tint below writes colour as well as alpha, so the image needs a format that holds both.
    blurred = blurred.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&blurred);
        // SourceIn keeps the blurred alpha and replaces the white with the gradient, so the
        // colours need no blurring of their own.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        const double r = disc.radius * pixelsPerUnit;
        QLinearGradient gradient(QPointF(0, side / 2.0 - r), QPointF(0, side / 2.0 + r));
        gradient.setColorAt(0, disc.top);
        gradient.setColorAt(1, disc.bottom);
        p.fillRect(blurred.rect(), gradient);
    }
    return *cache.insert(key, blurred);
}

// Scales the painter by `factor` about `pivot`.
void scaleAbout(QPainter& painter, const QPointF& pivot, double factor)
{
    painter.translate(pivot);
    painter.scale(factor, factor);
    painter.translate(-pivot);
}

void drawDiscs(QPainter& painter, double t)
{
    // Read before any disc applies its own pop scale, so the growing disc stretches one cached
    // image instead of asking for a new size each frame. The world transform leaves out the device
    // pixel ratio, hence the factor.
    const double pixelsPerUnit = painter.worldTransform().m11() * paintkit::devicePixelRatio(painter);
    for (int i = 0; i < 3; ++i) {
        const Disc& disc = kDiscs[i];
        const double e = LaunchPainter::enter(t, disc.start, 0.8);
        // Kept above zero so that the transform stays invertible.
        const double k = std::max(0.001, LaunchPainter::pop(t, disc.start, 0.8));
        const double a = LaunchPainter::fadeIn(t, disc.start, 0.5);
        if (a <= 0.001)
            continue;
        painter.save();
        // Moves the origin to the disc's centre, so that the scale and the drawing below are about
        // (0, 0).
        painter.translate(disc.centre + disc.offset * (1 - e));
        painter.scale(k, k);
        const QImage& glow = blurredDisc(i, std::max(0.01, pixelsPerUnit));
        const double reach = disc.radius + 3 * kDiscBlurSigma;
        painter.setOpacity(a);
        painter.drawImage(QRectF(-reach, -reach, 2 * reach, 2 * reach), glow);
        // The gradient and the ring carry the fade in their own alpha. Left on the painter as
        // well, it would count twice: 0.5 would show as 0.25.
        painter.setOpacity(1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(discGradient(disc, disc.radius, a));
        painter.drawEllipse(QPointF(0, 0), disc.radius, disc.radius);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(alpha(disc.ring, a), 8));
        painter.drawEllipse(QPointF(0, 0), disc.radius, disc.radius);
        painter.restore();
    }
}

// One pop-in group: scaled by the pop curve about its pivot, at opacity 2p.
template <typename Draw>
void popIn(QPainter& painter, double t, double start, const QPointF& pivot, double duration, Draw draw)
{
    const double p = LaunchPainter::pop(t, start, duration);
    // Before the start the curve gives 0 give or take rounding, so the test uses a small
    // threshold; it also avoids a zero scale.
    if (p <= 0.001)
        return;
    painter.save();
    scaleAbout(painter, pivot, p);
    painter.setOpacity(painter.opacity() * clamp01(2 * p));
    // The draw functions rely on this: the shield and the bubbles set no pen. What they change,
    // transforms included, is undone by the restore below.
    painter.setPen(Qt::NoPen);
    draw(painter);
    painter.restore();
}

void drawShield(QPainter& painter)
{
    scaleAbout(painter, QPointF(512, 215), 0.82);
    const QPointF outline[] = {{512, 132}, {442, 166}, {452, 275}, {512, 324}, {572, 275}, {582, 166}};
    painter.setBrush(Qt::white);
    painter.drawPolygon(outline, 6);
    painter.setBrush(QColor(0xFF153EB0));
    painter.drawEllipse(QPointF(512, 220), 15, 15);
    painter.drawRoundedRect(QRectF(QPointF(505, 225), QPointF(519, 262)), 5, 5);
}

void drawPadlock(QPainter& painter)
{
    painter.translate(-34, 0);
    scaleAbout(painter, QPointF(298, 505), 0.82);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(QPointF(237, 458), QPointF(360, 585)), 14, 14);
    QPainterPath shackle(QPointF(264, 474));
    shackle.lineTo(264, 434);
    // From 180 degrees a sweep of -180 runs over the top, from (264, 434) to (336, 434), where the
    // second leg begins. Both legs end at 474, inside the body whose top is at 458, so no gap
    // shows.
    shackle.arcTo(QRectF(264, 398, 72, 72), 180, -180);
    shackle.lineTo(336, 474);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 22));
    painter.drawPath(shackle);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF005746));
    painter.drawEllipse(QPointF(300, 515), 12, 12);
    painter.drawRoundedRect(QRectF(QPointF(294, 522), QPointF(306, 550)), 4, 4);
}

void drawKeyBar(QPainter& painter)
{
    painter.translate(22, -6);
    painter.setPen(QPen(Qt::white, 16, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(722, 540), QPointF(780, 456));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(QPointF(684, 540), QPointF(730, 586)), 9, 9);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 14));
    painter.drawRoundedRect(QRectF(QPointF(774, 406), QPointF(818, 450)), 9, 9);
}

void drawBubble(QPainter& painter, const QColor& color, const QSizeF& ellipse, const QPointF (&tail)[3])
{
    painter.setBrush(color);
    painter.drawEllipse(QPointF(512, 488), ellipse.width() / 2, ellipse.height() / 2);
    painter.drawPolygon(tail, 3);
}

void drawWordMark(QPainter& painter, double t, double e)
{
    const double w = LaunchPainter::enter(t, 2.98, 0.6);
    if (w <= 0.01)
        return;
    const QFont font = quorvelFont(168, 700);
    const QString word = QStringLiteral("Quorvel");
    const QFontMetricsF metrics(font);
    const double width = metrics.horizontalAdvance(word);
    // A font without usable metrics would otherwise divide by zero below.
    if (width <= 0)
        return;
    // Rises with the logo through e and by its own 46 units through w, coming to rest at 999.
    const double yw = 1035 - 36 * e + 46 * (1 - w);
    painter.save();
    painter.setOpacity(painter.opacity() * clamp01(1.4 * w));
    // The right edge of the clip runs from 280 to 860 and uncovers the word from left to right. It
    // is set before the translate and scale because its numbers are in design units.
    painter.setClipRect(QRectF(QPointF(250, yw - 60), QPointF(280 + 580 * w, yw + 240)));
    painter.translate(276, yw);
    // Fits the word to 528 units whatever the font measures, so it spans 276 to 804, the same
    // edges the taglines align to.
    const double scale = 528 / width;
    painter.scale(scale, scale);
    QPainterPath text;
    text.addText(QPointF(0, metrics.ascent()), font, word);
    painter.setPen(Qt::NoPen);
    painter.setBrush(brandGradient(QRectF(0, 0, 820, metrics.height())));
    painter.drawPath(text);
    painter.restore();
}

void drawTaglines(QPainter& painter, double t, double e)
{
    struct Tagline {
        const char* text;
        QColor color;
        double delay;
    };
    const Tagline lines[] = {
        {"Private", QColor(0xFF00E5A0), 0.0},
        {"Secure", QColor(0xFF1976F3), 0.16},
        {"Direct", QColor(0xFFB62BFF), 0.32},
    };
    const QFont font = quorvelFont(38, 500, 0.8);
    const QFontMetricsF metrics(font);
    for (int i = 0; i < 3; ++i) {
        // The lines start 0.16 s apart, and the last one settles at 3.32 + 0.32 + 0.45 = 4.09 s.
        const double d = LaunchPainter::pop(t, 3.32 + lines[i].delay, 0.45);
        if (d <= 0.001)
            continue;
        const QString text = QString::fromLatin1(lines[i].text);
        const double textWidth = metrics.horizontalAdvance(text);
        // The 34 units before the text hold the 18-unit dot and a gap of 16.
        const double itemWidth = textWidth + 34;
        // The first item starts at 276, the second is centred on 540 and the third ends at 804.
        const double left = i == 0 ? 276 : (i == 1 ? 540 - itemWidth / 2 : 804 - itemWidth);
        const double top = 1268 - 36 * e + 24 * (1 - d);
        const QRectF item(left, top, itemWidth, metrics.height());
        const QColor color = alpha(lines[i].color, 2 * d);
        painter.save();
        scaleAbout(painter, item.center(), std::max(0.001, d));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(left + 9, top + metrics.height() / 2), 9, 9);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QPointF(left + 34, top + metrics.ascent()), text);
        painter.restore();
    }
}

} // namespace

double LaunchPainter::ease(double x)
{
    return 1 - std::pow(1 - clamp01(x), 3);
}

double LaunchPainter::enter(double t, double start, double duration)
{
    return ease((t - start) / duration);
}

double LaunchPainter::fadeIn(double t, double start, double duration)
{
    const double x = clamp01((t - start) / duration);
    return 1 - (1 - x) * (1 - x);
}

// An ease-out that overshoots: 0 at the start, a peak of about 1.1 at 58 % of the duration, then
// back to 1. Callers that use it as an opacity have to clamp it.
double LaunchPainter::pop(double t, double start, double duration)
{
    const double y = clamp01((t - start) / duration) - 1;
    return 1 + 2.70158 * y * y * y + 1.70158 * y * y;
}

// The smaller ratio wins, so the whole design fits. A window of the design height and twice its
// width gives 1, and designOrigin then leaves half a design width free on either side.
double LaunchPainter::designScale(const QSizeF& size)
{
    return std::min(size.width() / kDesignWidth, size.height() / kDesignHeight);
}

QPointF LaunchPainter::designOrigin(const QSizeF& size)
{
    const double s = designScale(size);
    return QPointF((size.width() - kDesignWidth * s) / 2, (size.height() - kDesignHeight * s) / 2);
}

void LaunchPainter::paint(QPainter& painter, const QSizeF& size, double t, bool dark)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Filled before the design transform, so the colour also covers the margins around the design
    // area.
    painter.fillRect(QRectF(QPointF(0, 0), size), dark ? QColor(Qt::black) : QColor(0xFFF8FAFD));

    const double s = designScale(size);
    painter.translate(designOrigin(size));
    painter.scale(s, s);
    scaleAbout(painter, QPointF(540, 850), 0.9);

    const double e = enter(t, 2.9, 0.6);
    // Between 2.9 s and 3.5 s the logo and its glow rise from 850 to 730, making room for the word
    // and the taglines.
    const double y0 = 850 - 120 * e;

    // The glow behind the logo. Its gradient is already transparent well inside its edge, so the
    // soft blur it is drawn with changes nothing that shows and is left out.
    const double v = fadeIn(t, 0.2, 1.2);
    // Once faded in, the strength swings between 0.45 and 0.65.
    const double g = clamp01(v * (0.55 + 0.1 * std::sin(1.6 * t)));
    if (g > 0) {
        QRadialGradient glow(QPointF(540, y0), 520);
        glow.setColorAt(0, alpha(QColor(0xFF1976F3), 0.28 * g));
        glow.setColorAt(0.45, alpha(QColor(0xFF00E5A0), 0.14 * g));
        glow.setColorAt(0.65, alpha(QColor(0xFFB62BFF), 0.10 * g));
        glow.setColorAt(0.75, Qt::transparent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(QPointF(540, y0), 520, 520);
    }

    // The logo, breathing.
    painter.save();
    scaleAbout(painter, QPointF(540, y0), 1 + 0.006 * std::sin(1.8 * t));
    painter.translate(540, y0);
    painter.scale(kLogoScale, kLogoScale);
    // The middle of the 1024 × 840 logo space lands on (540, y0), so the logo grows and breathes
    // about its own centre.
    painter.translate(-512, -420);
    drawDiscs(painter, t);
    popIn(painter, t, 1.35, {512, 215}, 0.5, drawShield);
    popIn(painter, t, 1.5, {300, 505}, 0.5, drawPadlock);
    popIn(painter, t, 1.65, {751, 495}, 0.5, drawKeyBar);
    popIn(painter, t, 2.0, {512, 510}, 0.5, [](QPainter& p) {
        const QPointF tail[3] = {{418, 565}, {376, 700}, {508, 616}};
        drawBubble(p, QColor(0xFF040914), QSizeF(348, 276), tail);
    });
    // Smaller than the dark bubble and drawn over it, which leaves a dark rim of 38 units at the
    // sides and 39 at the top and bottom.
    popIn(painter, t, 2.12, {512, 510}, 0.45, [](QPainter& p) {
        const QPointF tail[3] = {{438, 548}, {414, 645}, {501, 579}};
        drawBubble(p, Qt::white, QSizeF(272, 198), tail);
    });
    const double dots[][2] = {{2.35, 450}, {2.47, 512}, {2.59, 574}};
    for (const auto& dot : dots) {
        const QPointF pivot(dot[1], 495);
        popIn(painter, t, dot[0], pivot, 0.4, [pivot](QPainter& p) {
            p.setBrush(QColor(0xFF071223));
            p.drawEllipse(pivot, 17, 17);
        });
    }
    painter.restore();

    drawWordMark(painter, t, e);
    drawTaglines(painter, t, e);
    painter.restore();
}

void LaunchPainter::dropCaches()
{
    discCache().clear();
}

// ---- LaunchOverlay

LaunchOverlay::LaunchOverlay(RootStateSource& state, QWidget* parent, EventLog* log)
    : QWidget(parent)
    , _state(&state)
    , _log(log ? log : &EventLog::instance())
    , _ctrl(new ClockAnimation(this))
    , _fadeOut(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("LaunchOverlay"));
    // Spares Qt clearing what lies behind, which holds only while paint covers the whole widget
    // with an opaque colour; fade takes it back.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(_ctrl, &ClockAnimation::valueChanged, this, [this] {
        update();
        maybeDismiss();
    });
    connect(_fadeOut, &ClockAnimation::valueChanged, this, [this] { update(); });
    connect(_fadeOut, &ClockAnimation::finished, this, [this] {
        if (!_fading || _gone)
            return;
        // Nothing is drawn and nothing is hit any more.
        _gone = true;
        _layer = QImage();
        // The launch is over for this run: its pictures would only take room.
        LaunchPainter::dropCaches();
        _ctrl->stop();
        hide();
    });
    // Checked on state changes too, so that dismissal does not depend on the clock still running.
    connect(&state, &RootStateSource::changed, this, &LaunchOverlay::maybeDismiss);
    _ctrl->animateTo(1, kDurationMs);
    maybeDismiss();
}

LaunchOverlay::~LaunchOverlay() = default;

double LaunchOverlay::t() const
{
    return _ctrl->value() * kSeconds;
}

double LaunchOverlay::opacity() const
{
    if (_gone)
        return 0;
    return _fading ? 1 - easeOut(_fadeOut->value()) : 1;
}

void LaunchOverlay::maybeDismiss()
{
    // Ticks, state changes and taps all arrive here, so this keeps the first reason and prevents a
    // second fade or log entry.
    if (_fading || _gone || !_state)
        return;
    const RootFlags flags = _state->flags();
    if (const auto why = launchDismissReason(t(), flags.booted, flags.dataReady, flags.onboarded, _tapped))
        fade(*why);
}

void LaunchOverlay::fade(const QString& why)
{
    _fading = true;
    _reason = why;
    Json data = Json::object();
    data["why"] = why;
    data["ms"] = std::llround(t() * 1000);
    _log->log(QStringLiteral("lifecycle"), QStringLiteral("splash_done"), data);
    // From now on the widget is translucent, so Qt has to paint what lies beneath it first.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    _fadeOut->animateTo(1, kFadeMs);
    update();
}

void LaunchOverlay::paintEvent(QPaintEvent*)
{
    if (_gone)
        return;
    QPainter painter(this);
    const bool dark = QuorvelTheme::of(this).brightness == Brightness::dark;
    if (!_fading) {
        LaunchPainter::paint(painter, size(), t(), dark);
        return;
    }
    // Fading: the scene is drawn as one picture so that its parts do not show through each other.
    const double dpr = devicePixelRatioF();
    const QSize pixels = size() * dpr;
    // The picture is kept from frame to frame and made anew only when its pixel size changes. With
    // the pixel ratio set, it is painted and drawn back in the widget's own coordinates.
    if (_layer.size() != pixels) {
        _layer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        _layer.setDevicePixelRatio(dpr);
    }
    {
        // The picture is never cleared: paint begins by filling the area with an opaque colour,
        // which replaces the previous frame.
        QPainter scene(&_layer);
        LaunchPainter::paint(scene, size(), t(), dark);
    }
    painter.setOpacity(opacity());
    painter.drawImage(QPointF(0, 0), _layer);
}

void LaunchOverlay::mousePressEvent(QMouseEvent* event)
{
    // Every tap stops here, also while fading.
    event->accept();
    // The tap is remembered: one at 0.2 s with everything ready takes effect at the first tick
    // from 0.5 s on, and one made before the data is there counts once it arrives.
    _tapped = true;
    maybeDismiss();
}

void LaunchOverlay::mouseReleaseEvent(QMouseEvent* event)
{
    // QWidget's own handler would ignore the release and let it travel on to the parent.
    event->accept();
}
