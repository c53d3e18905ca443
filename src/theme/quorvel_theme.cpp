/*
 * Turns two fixed sets of tokens, one dark and one light, into complete themes, blends between
 * them and applies the result to the application. A mode or platform change picks a target theme;
 * timer frames then rebuild the shown theme from interpolated tokens, each published as palettes,
 * a font and a signal. Views read the one shared current theme by reference, so they follow a
 * transition as it runs. The application object has to exist before the controller is first asked
 * for.
 */
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "theme/quorvel_style.h"

// Channels are mixed as they stand, not premultiplied by alpha, and rounded to the nearest: 10 to
// 20 at 0.25 gives 12.5, so 13.
QColor lerpColor(const QColor& a, const QColor& b, double t)
{
    const auto mix = [t](int x, int y) { return std::clamp(int(std::lround(x + (y - x) * t)), 0, 255); };
    return QColor(
        mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

// Weights each colour by its own coverage and divides by the combined alpha, since QColor's
// channels are not premultiplied. Over an opaque bottom the result is opaque: red 255 at alpha 224
// over red 248 gives 254.
QColor blendOver(const QColor& top, const QColor& bottom)
{
    const double ta = top.alpha() / 255.0;
    const double ba = bottom.alpha() / 255.0;
    const double outA = ta + ba * (1 - ta);
    // Two fully transparent colours would make channel() divide by zero.
    if (outA <= 0)
        return QColor(0, 0, 0, 0);
    const auto channel = [&](int t, int b) {
        return std::clamp(int(std::lround((t * ta + b * ba * (1 - ta)) / outA)), 0, 255);
    };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
        channel(top.blue(), bottom.blue()), std::clamp(int(std::lround(outA * 255)), 0, 255));
}

QColor withOpacity(QColor color, double opacity)
{
    color.setAlpha(std::clamp(int(std::lround(opacity * 255)), 0, 255));
    return color;
}

QColor scaleOpacity(QColor color, double opacity)
{
    color.setAlpha(std::clamp(int(std::lround(color.alpha() * opacity)), 0, 255));
    return color;
}

namespace {

// Undoes the sRGB transfer curve before weighting the channels, as luminance adds up only in
// linear light. Alpha is ignored, so a translucent colour has to be composited first.
double relativeLuminance(const QColor& c)
{
    const auto linear
        = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

} // namespace

// Sorting the two luminances makes the argument order irrelevant. The 0.05 keeps black from
// dividing by zero: white on black is 1.05 / 0.05 = 21.
double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour is tested as composited, but one that passes is returned with its own alpha; an
// adjusted one is opaque. Luminance 0.18 is about where black and white contrast equally (some
// 4.6:1), so the direction chosen can reach the default minimum. A higher minimum may be out of
// reach, and the walk then ends at black or white.
QColor readableOn(const QColor& color, const QColor& background, double minimum)
{
    const QColor opaqueColor = blendOver(color, background);
    if (contrastRatio(opaqueColor, background) >= minimum)
        return color;
    // Walk the lightness away from the background's in small steps, keeping hue and saturation.
    const bool darken = relativeLuminance(background) > 0.18;
    float h = 0, s = 0, l = 0, a = 0;
    opaqueColor.getHslF(&h, &s, &l, &a);
    QColor out = opaqueColor;
    for (int step = 1; step <= 100; ++step) {
        const float lightness = darken ? l * (1 - step / 100.0f) : l + (1 - l) * (step / 100.0f);
        out = QColor::fromHslF(h, s, std::clamp(lightness, 0.0f, 1.0f), 1.0f);
        if (contrastRatio(out, background) >= minimum)
            break;
    }
    out.setAlpha(255);
    return out;
}

QLinearGradient brandGradient(const QRectF& bounds)
{
    QLinearGradient g(
        QPointF(bounds.left(), bounds.center().y()), QPointF(bounds.right(), bounds.center().y()));
    g.setColorAt(0.0, QColor(0xFF00E5A0));
    g.setColorAt(0.33, QColor(0xFF00D9E8));
    g.setColorAt(0.66, QColor(0xFF1976F3));
    g.setColorAt(1.0, QColor(0xFFB62BFF));
    g.setSpread(QGradient::PadSpread);
    return g;
}

QFont quorvelFont(double pixelSize, int weight, double letterSpacing)
{
    QFont font;
    // Noto Sans for Latin, with the Arabic and Devanagari faces of the same
    // family behind it so that every interface language renders alike, then
    // the colour emoji face (before DejaVu, whose plain symbols would win).
    font.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans Arabic"),
        QStringLiteral("Noto Sans Devanagari"), QString::fromLatin1(kEmojiFamily),
        QStringLiteral("DejaVu Sans")});
    // Sizes are logical pixels; QFont::setPixelSize takes whole numbers only,
    // so go through points at the screen's logical resolution.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(pixelSize * 72.0 / dpi);
    font.setWeight(QFont::Weight(std::clamp(weight, 100, 900)));
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Every field has to be listed: one left out would keep its default, an invalid colour or zero, in
// the frames between two themes, while both ends would still look right because QuorvelTheme::lerp
// returns them whole.
QuorvelTokens QuorvelTokens::lerp(const QuorvelTokens& o, double t) const
{
    QuorvelTokens r;
    r.bg = lerpColor(bg, o.bg, t);
    r.card = lerpColor(card, o.card, t);
    r.raised = lerpColor(raised, o.raised, t);
    r.textPrimary = lerpColor(textPrimary, o.textPrimary, t);
    r.textSecondary = lerpColor(textSecondary, o.textSecondary, t);
    r.textMuted = lerpColor(textMuted, o.textMuted, t);
    r.hairline = lerpColor(hairline, o.hairline, t);
    r.mint = lerpColor(mint, o.mint, t);
    r.purple = lerpColor(purple, o.purple, t);
    r.cyan = lerpColor(cyan, o.cyan, t);
    r.danger = lerpColor(danger, o.danger, t);
    r.shadowTint = lerpColor(shadowTint, o.shadowTint, t);
    r.glowStrength = glowStrength + (o.glowStrength - glowStrength) * t;
    r.bubbleStart = lerpColor(bubbleStart, o.bubbleStart, t);
    r.bubbleEnd = lerpColor(bubbleEnd, o.bubbleEnd, t);
    r.onBubble = lerpColor(onBubble, o.onBubble, t);
    return r;
}

QuorvelTokens QuorvelTokens::lerp(const QuorvelTokens* other, double t) const
{
    return other ? lerp(*other, t) : *this;
}

// The reference points into the controller's current theme, which each frame overwrites in place;
// copy the tokens to compare them with later ones.
const QuorvelTokens& QuorvelTokens::of(const QWidget* context)
{
    return QuorvelTheme::of(context).tokens;
}

namespace {

// The alpha byte of `rgb` is ignored and replaced by `opacity`, so the result is opaque only at
// the default: 0.88 gives alpha 224.
QColor opaque(QRgb rgb, double opacity = 1.0)
{
    return withOpacity(QColor::fromRgb(rgb), opacity);
}

QuorvelTokens darkTokens()
{
    QuorvelTokens t;
    t.bg = QColor(0xFF000000);
    t.card = opaque(0x07111F, 0.88);
    t.raised = opaque(0x0A1526, 0.94);
    t.textPrimary = QColor(Qt::white);
    t.textSecondary = QColor(0xFFAAB4C8);
    t.textMuted = QColor(0xFF7F8BA3);
    // fromRgba is needed here, as the QColor constructor from a QRgb drops the alpha byte and
    // would make the line opaque.
    t.hairline = QColor::fromRgba(0x57486FAE);
    t.mint = QColor(0xFF00E5A0);
    t.purple = QColor(0xFFB62BFF);
    t.cyan = QColor(0xFF00D9E8);
    t.danger = QColor(0xFFF04455);
    t.shadowTint = QColor::fromRgba(0x85000000);
    t.glowStrength = 0.92;
    t.bubbleStart = QColor(0xFF1976F3);
    t.bubbleEnd = QColor(0xFFB62BFF);
    t.onBubble = QColor(Qt::white);
    return t;
}

QuorvelTokens lightTokens()
{
    QuorvelTokens t;
    t.bg = QColor(0xFFF8FAFD);
    t.card = opaque(0xFFFFFF, 0.88);
    t.raised = opaque(0xFFFFFF, 0.96);
    t.textPrimary = QColor(0xFF071426);
    t.textSecondary = QColor(0xFF52627A);
    t.textMuted = QColor(0xFF6C7C94);
    t.hairline = QColor::fromRgba(0x3D4174B8);
    t.mint = QColor(0xFF029D62);
    t.purple = QColor(0xFF8A1FD6);
    t.cyan = QColor(0xFF0090A8);
    t.danger = QColor(0xFFCE3040);
    t.shadowTint = QColor::fromRgba(0x29254475);
    t.glowStrength = 0.48;
    t.bubbleStart = QColor(0xFFC9DCFF);
    t.bubbleEnd = QColor(0xFFE6D5FF);
    t.onBubble = QColor(0xFF071426);
    return t;
}

} // namespace

QuorvelTheme QuorvelTheme::dark()
{
    QuorvelColorScheme s;
    s.brightness = Brightness::dark;
    s.primary = QColor(0xFF1976F3);
    s.onPrimary = QColor(Qt::black);
    s.secondary = QColor(0xFFB62BFF);
    s.onSecondary = QColor(Qt::black);
    s.error = QColor(0xFFF04455);
    s.onError = QColor(Qt::black);
    s.surface = QColor(0xFF07111F);
    s.onSurface = QColor(Qt::white);
    return _base(s, Brightness::dark, darkTokens());
}

QuorvelTheme QuorvelTheme::light()
{
    QuorvelColorScheme s;
    s.brightness = Brightness::light;
    s.primary = QColor(0xFF1976F3);
    s.onPrimary = QColor(Qt::white);
    s.secondary = QColor(0xFFB62BFF);
    s.onSecondary = QColor(Qt::black);
    s.error = QColor(0xFFF04455);
    s.onError = QColor(Qt::white);
    s.surface = QColor(Qt::white);
    s.onSurface = QColor(0xFF071426);
    return _base(s, Brightness::light, lightTokens());
}

// Popups, dialogs, sheets and snacks composite the translucent tokens over the canvas, so their
// fills are opaque, while cardColor keeps its alpha. Both fixed themes and every blended frame
// pass through here, so a value derived here also follows a transition.
QuorvelTheme QuorvelTheme::_base(
    const QuorvelColorScheme& scheme, Brightness brightness, const QuorvelTokens& tokens)
{
    QuorvelTheme t;
    t.brightness = brightness;
    t.scheme = scheme;
    t.tokens = tokens;
    t.screenBackground = QColor(Qt::transparent);
    t.topBarBackground = QColor(Qt::transparent);
    t.topBarForeground = tokens.textPrimary;
    t.topBarTitle = quorvelFont(19, 700, -0.2);
    t.topBarTitleColor = tokens.textPrimary;
    t.lightStatusBar = brightness == Brightness::dark;
    t.divider = withOpacity(tokens.hairline, 0.6);
    t.popupFill = blendOver(tokens.raised, tokens.bg);
    t.popupRadius = 14;
    t.popupText = quorvelFont(14, 600);
    t.dialogFill = blendOver(tokens.card, tokens.bg);
    t.dialogRadius = 24;
    t.dialogTitle = quorvelFont(18, 800);
    t.dialogTitleColor = tokens.textPrimary;
    t.dialogBody = quorvelFont(14.5);
    t.dialogBodyColor = tokens.textSecondary;
    t.dialogBodyLineHeight = 1.45;
    t.sheetFill = blendOver(tokens.card, tokens.bg);
    t.sheetTopRadius = 24;
    t.snackFill = blendOver(tokens.raised, tokens.bg);
    t.snackRadius = 14;
    t.snackText = quorvelFont(13.5);
    t.cardColor = tokens.card;
    t.bodyTextColor = tokens.textSecondary;
    t.displayTextColor = tokens.textPrimary;
    return t;
}

// Interpolates the tokens alone and lets _base derive the rest, so popup and dialog fills stay
// opaque between the themes. At exactly 0.5 the scheme is already that of `to`.
QuorvelTheme QuorvelTheme::lerp(const QuorvelTheme& from, const QuorvelTheme& to, double t)
{
    if (t <= 0)
        return from;
    if (t >= 1)
        return to;
    // The structure (scheme, brightness) switches at once; the colours travel.
    const auto& shape = t < 0.5 ? from : to;
    return _base(shape.scheme, shape.brightness, from.tokens.lerp(to.tokens, t));
}

QColor QuorvelTheme::ink(const QColor& color) const
{
    if (brightness == Brightness::dark)
        return color;
    return readableOn(color, blendOver(tokens.card, tokens.bg));
}

QPalette QuorvelTheme::palette() const
{
    const auto& k = tokens;
    QPalette p;
    const QColor base = blendOver(k.card, k.bg);
    const QColor button = blendOver(k.raised, k.bg);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? k.textMuted : k.textPrimary;
        p.setColor(group, QPalette::Window, k.bg);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, blendOver(k.hairline, base));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, k.textMuted);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, scheme.onError);
        p.setColor(group, QPalette::Highlight, scheme.primary);
        p.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
        p.setColor(group, QPalette::ToolTipBase, popupFill);
        p.setColor(group, QPalette::ToolTipText, k.textPrimary);
        p.setColor(group, QPalette::Link, k.cyan);
        p.setColor(group, QPalette::LinkVisited, k.purple);
        p.setColor(group, QPalette::Light, blendOver(k.hairline, button));
        p.setColor(group, QPalette::Midlight, blendOver(k.hairline, button));
        p.setColor(group, QPalette::Mid, blendOver(k.hairline, k.bg));
        p.setColor(group, QPalette::Dark, blendOver(k.hairline, k.bg));
        p.setColor(group, QPalette::Shadow, k.shadowTint);
    }
    return p;
}

const QuorvelTheme& QuorvelTheme::of(const QWidget*)
{
    return QuorvelThemeController::instance().current();
}

// Built on first use and then kept. The constructor reads the platform palette, so a first call
// before the application object exists would leave the system brightness at its dark default.
QuorvelThemeController& QuorvelThemeController::instance()
{
    static QuorvelThemeController controller;
    return controller;
}

QuorvelThemeController::QuorvelThemeController()
{
    // The toolkit offers no colour-scheme query here: judge the platform's
    // preference by the window colour of its own palette, read before ours
    // replaces it.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const bool darkPlatform = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
        _systemBrightness = darkPlatform ? Brightness::dark : Brightness::light;
    }
    _to = targetBrightness() == Brightness::light ? QuorvelTheme::light() : QuorvelTheme::dark();
    _from = _to;
    _current = _to;
}

Brightness QuorvelThemeController::targetBrightness() const
{
    switch (_mode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::dark:
        return Brightness::dark;
    case ThemeMode::system:
        break;
    }
    return _systemBrightness;
}

bool QuorvelThemeController::animating() const
{
    return _timer && _timer->isActive();
}

void QuorvelThemeController::setMode(ThemeMode mode, bool animate)
{
    _mode = mode;
    startTransition(animate);
}

// In a fixed mode the value is only stored, for the next switch to system.
void QuorvelThemeController::setSystemBrightness(Brightness brightness)
{
    _systemBrightness = brightness;
    startTransition(true);
}

// Compares with the theme being moved to, not the one shown: asking again for the same target lets
// a running transition go on, or ends it at once when `animate` is false.
void QuorvelThemeController::startTransition(bool animate)
{
    const QuorvelTheme target
        = targetBrightness() == Brightness::light ? QuorvelTheme::light() : QuorvelTheme::dark();
    if (target.brightness == _to.brightness) {
        if (!animate && animating()) {
            _timer->stop();
            _current = _to;
            publish();
        }
        return;
    }
    // Starting from the theme shown keeps a reversal midway from jumping; it takes the full time
    // again from those blended colours.
    _from = _current;
    _to = target;
    if (!animate) {
        // A tick still pending would put a blended theme back over the final one.
        if (_timer)
            _timer->stop();
        _current = _to;
        publish();
        return;
    }
    if (!_timer)
        _timer = std::make_unique<Timer>();
    // scheduleFrame() works out the time left from this, so it has to be set first.
    _startMs = Clock::instance().monotonicMs();
    scheduleFrame();
}

// Progress comes from the clock, not from a count of frames, so late frames skip ahead instead of
// lengthening the transition. After 50 ms t is 0.25, eased to about 0.16.
void QuorvelThemeController::tick()
{
    const double t = std::clamp(double(Clock::instance().monotonicMs() - _startMs) / kAnimationMs, 0.0, 1.0);
    // Ease in and out, as theme changes elsewhere in the interface do.
    const double eased = t * t * (3 - 2 * t);
    _current = QuorvelTheme::lerp(_from, _to, eased);
    if (t >= 1)
        _current = _to;
    else
        scheduleFrame();
    // The next frame is already scheduled here, so a changed() handler that switches without
    // animation can stop it.
    publish();
}

void QuorvelThemeController::scheduleFrame()
{
    // The last frame lands exactly on the end of the transition.
    const qint64 left = _startMs + kAnimationMs - Clock::instance().monotonicMs();
    // After 50 ms 150 are left and the wait is 16; after 190 it is 10. The lower bound covers a
    // deadline that passes between two clock readings.
    _timer->start(std::clamp<qint64>(left, 1, kFrameMs), [this] { tick(); });
}

// The style goes in once and the application owns it from then on; later calls only publish again.
// Without a QApplication _applied stays false, and publish() then emits the signal alone.
void QuorvelThemeController::applyToApplication()
{
    if (!_applied && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QApplication::setStyle(new QuorvelStyle);
        _applied = true;
    }
    publish();
}

// The palettes and font are set before changed() is emitted, so its handlers find the application
// already in the new colours.
void QuorvelThemeController::publish()
{
    if (_applied) {
        QApplication::setPalette(_current.palette());
        // Dialogs and sheets are the only opaque surfaces: card over canvas.
        QPalette dialog = _current.palette();
        dialog.setColor(QPalette::Window, _current.dialogFill);
        QApplication::setPalette(dialog, "QDialog");
        QApplication::setFont(quorvelFont(14));
    }
    Q_EMIT changed();
}
