// Design tokens and the light and dark themes built from them, the brand
// gradient, and the controller that switches and animates the theme.
#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QObject>
#include <QPalette>

#include <memory>

#include "core/clock.h"
#include "models/theme_mode.h"

class QWidget;

enum class Brightness { light, dark };

// The sixteen values every view takes its colours from.
struct QuorvelTokens {
    QColor bg;
    QColor card;
    QColor raised;
    QColor textPrimary;
    QColor textSecondary;
    QColor textMuted;
    QColor hairline;
    QColor mint;
    QColor purple;
    QColor cyan;
    QColor danger;
    QColor shadowTint;
    double glowStrength = 0;
    QColor bubbleStart;
    QColor bubbleEnd;
    QColor onBubble;

    // Every colour interpolated per channel, glowStrength linearly.
    QuorvelTokens lerp(const QuorvelTokens& other, double t) const;
    // As above; when `other` is not a set of tokens (null) this one unchanged.
    QuorvelTokens lerp(const QuorvelTokens* other, double t) const;

    // The tokens of the theme that paints `context` (the application's
    // current theme, mid-animation values included).
    static const QuorvelTokens& of(const QWidget* context);

    bool operator==(const QuorvelTokens&) const = default;
};

// Per-channel linear interpolation of two colours (alpha included).
QColor lerpColor(const QColor& a, const QColor& b, double t);
// Source-over compositing of `top` onto `bottom`.
QColor blendOver(const QColor& top, const QColor& bottom);
// `color` with its alpha replaced by `opacity` (0..1).
QColor withOpacity(QColor color, double opacity);
// `color` with its alpha multiplied by `opacity`.
QColor scaleOpacity(QColor color, double opacity);

// The contrast ratio of two opaque colours (1 to 21), by their relative luminance.
double contrastRatio(const QColor& a, const QColor& b);
// `color` as text on `background`: unchanged when it reads at `minimum` contrast, else the same hue
// darkened (on a light background) or lightened (on a dark one) just enough. Text in the light theme
// meets 4.5:1 this way while accents keep their hue.
QColor readableOn(const QColor& color, const QColor& background, double minimum = 4.5);

// The four-colour horizontal brand gradient laid across `bounds`, from the
// centre of its left edge to the centre of its right edge.
QLinearGradient brandGradient(const QRectF& bounds);

// The colour emoji face every text falls back to for emoji.
inline constexpr const char* kEmojiFamily = "Noto Color Emoji";

// A font of the house family at a size in logical pixels.
QFont quorvelFont(double pixelSize, int weight = 400, double letterSpacing = 0);

struct QuorvelColorScheme {
    Brightness brightness = Brightness::dark;
    QColor primary, onPrimary;
    QColor secondary, onSecondary;
    QColor error, onError;
    QColor surface, onSurface;
};

// A complete theme: the colour scheme, the tokens and what the stock views
// derive from them.
struct QuorvelTheme {
    Brightness brightness = Brightness::dark;
    QuorvelColorScheme scheme;
    QuorvelTokens tokens;

    QColor screenBackground; // transparent: only the ambient background paints
    QColor topBarBackground; // transparent
    QColor topBarForeground;
    QFont topBarTitle;
    QColor topBarTitleColor;
    bool lightStatusBar = false; // light glyphs on the status bar (dark theme)
    QColor divider;
    QColor popupFill;
    double popupRadius = 14;
    QFont popupText;
    QColor dialogFill;
    double dialogRadius = 24;
    QFont dialogTitle;
    QColor dialogTitleColor;
    QFont dialogBody;
    QColor dialogBodyColor;
    double dialogBodyLineHeight = 1.45;
    QColor sheetFill;
    double sheetTopRadius = 24;
    QColor snackFill;
    double snackRadius = 14;
    QFont snackText;
    QColor cardColor;
    QColor bodyTextColor;
    QColor displayTextColor;

    static QuorvelTheme light();
    static QuorvelTheme dark();
    // The theme between two others, as shown while the theme animates.
    static QuorvelTheme lerp(const QuorvelTheme& from, const QuorvelTheme& to, double t);

    // The palette the stock views are drawn with.
    QPalette palette() const;

    // `color` as it is drawn for text: in the light theme darkened where needed to read at 4.5:1 on
    // the lightest surface (a card over the canvas); in the dark theme as it is.
    QColor ink(const QColor& color) const;

    // The theme that paints `context`.
    static const QuorvelTheme& of(const QWidget* context);

private:
    static QuorvelTheme _base(
        const QuorvelColorScheme& scheme, Brightness brightness, const QuorvelTokens& tokens);
};

// Holds the theme mode and the theme shown; moves between light and dark over
// 200 ms and pushes the palette and style to the application.
class QuorvelThemeController : public QObject {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 200;
    static constexpr int kFrameMs = 16;

    static QuorvelThemeController& instance();

    ThemeMode mode() const { return _mode; }
    // Switches the mode; the theme animates to the new brightness unless
    // `animate` is false.
    void setMode(ThemeMode mode, bool animate = true);
    // What the operating system prefers; consulted in system mode.
    void setSystemBrightness(Brightness brightness);

    const QuorvelTheme& current() const { return _current; }
    Brightness targetBrightness() const;
    bool animating() const;

    // Installs the house style and the current palette on the application.
    void applyToApplication();

Q_SIGNALS:
    void changed();

private:
    QuorvelThemeController();
    void startTransition(bool animate);
    void tick();
    void scheduleFrame();
    void publish();

    ThemeMode _mode = ThemeMode::system;
    Brightness _systemBrightness = Brightness::dark;
    QuorvelTheme _from;
    QuorvelTheme _to;
    QuorvelTheme _current;
    qint64 _startMs = 0;
    std::unique_ptr<Timer> _timer;
    bool _applied = false;
};
