#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionSlider>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "theme/quorvel_style.h"
#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"

namespace {

QRgb argb(const QColor& c)
{
    return c.rgba();
}

TEST(QuorvelTokens, DarkAndLightValues)
{
    const QuorvelTokens dark = QuorvelTheme::dark().tokens;
    const QuorvelTokens light = QuorvelTheme::light().tokens;
    const struct {
        const char* name;
        QColor dark, light;
        QRgb expectedDark, expectedLight;
    } cases[] = {
        {"bg", dark.bg, light.bg, 0xFF000000, 0xFFF8FAFD},
        {"card", dark.card, light.card, 0xE007111F, 0xE0FFFFFF},
        {"raised", dark.raised, light.raised, 0xF00A1526, 0xF5FFFFFF},
        {"textPrimary", dark.textPrimary, light.textPrimary, 0xFFFFFFFF, 0xFF071426},
        {"textSecondary", dark.textSecondary, light.textSecondary, 0xFFAAB4C8, 0xFF52627A},
        {"textMuted", dark.textMuted, light.textMuted, 0xFF7F8BA3, 0xFF6C7C94},
        {"hairline", dark.hairline, light.hairline, 0x57486FAE, 0x3D4174B8},
        {"mint", dark.mint, light.mint, 0xFF00E5A0, 0xFF029D62},
        {"purple", dark.purple, light.purple, 0xFFB62BFF, 0xFF8A1FD6},
        {"cyan", dark.cyan, light.cyan, 0xFF00D9E8, 0xFF0090A8},
        {"danger", dark.danger, light.danger, 0xFFF04455, 0xFFCE3040},
        {"shadowTint", dark.shadowTint, light.shadowTint, 0x85000000, 0x29254475},
        {"bubbleStart", dark.bubbleStart, light.bubbleStart, 0xFF1976F3, 0xFFC9DCFF},
        {"bubbleEnd", dark.bubbleEnd, light.bubbleEnd, 0xFFB62BFF, 0xFFE6D5FF},
        {"onBubble", dark.onBubble, light.onBubble, 0xFFFFFFFF, 0xFF071426},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(argb(c.dark), c.expectedDark);
        EXPECT_EQ(argb(c.light), c.expectedLight);
    }
    EXPECT_DOUBLE_EQ(dark.glowStrength, 0.92);
    EXPECT_DOUBLE_EQ(light.glowStrength, 0.48);
}

TEST(QuorvelTokens, LerpAtBothEndsAndHalfway)
{
    const QuorvelTokens dark = QuorvelTheme::dark().tokens;
    const QuorvelTokens light = QuorvelTheme::light().tokens;
    EXPECT_EQ(dark.lerp(light, 0), dark);
    EXPECT_EQ(dark.lerp(light, 1), light);
    const QuorvelTokens half = dark.lerp(light, 0.5);
    EXPECT_NEAR(half.glowStrength, 0.70, 1e-9);
    // Per channel, alpha included: black to #F8FAFD, and #57486FAE to #3D4174B8.
    EXPECT_EQ(argb(half.bg), 0xFF7C7D7Fu);
    EXPECT_EQ(half.hairline.alpha(), 0x4A);
    EXPECT_EQ(half.hairline.red(), (0x48 + 0x41 + 1) / 2);
    // Anything that is not a set of tokens leaves them as they are.
    EXPECT_EQ(dark.lerp(nullptr, 0.5), dark);
    EXPECT_EQ(dark.lerp(&light, 0.5), half);
}

TEST(QuorvelTheme, OpaqueSurfacesAreTokensBlendedOverTheCanvas)
{
    const QuorvelTheme dark = QuorvelTheme::dark();
    // #07111F at 0.88 over black.
    EXPECT_EQ(dark.dialogFill.alpha(), 255);
    EXPECT_EQ(argb(dark.dialogFill), qRgb(6, 15, 27));
    EXPECT_EQ(dark.sheetFill, dark.dialogFill);
    EXPECT_EQ(dark.snackFill.alpha(), 255);
    EXPECT_EQ(dark.popupFill, dark.snackFill);
    const QuorvelTheme light = QuorvelTheme::light();
    EXPECT_EQ(light.dialogFill.alpha(), 255);
    // White at 0.88 over #F8FAFD.
    EXPECT_EQ(argb(light.dialogFill), qRgb(254, 254, 255));
}

TEST(QuorvelTheme, ScreensAndTopBarsAreTransparentAndRolesFollowTheScheme)
{
    for (const QuorvelTheme& theme : {QuorvelTheme::light(), QuorvelTheme::dark()}) {
        EXPECT_EQ(theme.screenBackground.alpha(), 0);
        EXPECT_EQ(theme.topBarBackground.alpha(), 0);
        EXPECT_EQ(theme.topBarForeground, theme.tokens.textPrimary);
        EXPECT_EQ(theme.topBarTitle.weight(), QFont::Bold);
        EXPECT_EQ(theme.bodyTextColor, theme.tokens.textSecondary);
        EXPECT_EQ(theme.displayTextColor, theme.tokens.textPrimary);
        EXPECT_EQ(theme.divider.alpha(), qRound(0.6 * 255));
        EXPECT_EQ(argb(theme.scheme.primary), 0xFF1976F3u);
        EXPECT_EQ(theme.palette().color(QPalette::Window), theme.tokens.bg);
        EXPECT_EQ(theme.palette().color(QPalette::Text), theme.tokens.textPrimary);
    }
    EXPECT_TRUE(QuorvelTheme::dark().lightStatusBar);
    EXPECT_FALSE(QuorvelTheme::light().lightStatusBar);
    EXPECT_EQ(argb(QuorvelTheme::dark().scheme.onPrimary), 0xFF000000u);
    EXPECT_EQ(argb(QuorvelTheme::light().scheme.onPrimary), 0xFFFFFFFFu);
}

TEST(QuorvelFont, EmojiFallBackToTheColourFaceAheadOfPlainSymbols)
{
    const QStringList families = quorvelFont(14).families();
    const qsizetype emoji = families.indexOf(QString::fromLatin1(kEmojiFamily));
    ASSERT_GE(emoji, 0);
    EXPECT_GT(emoji, families.indexOf(QStringLiteral("Noto Sans")));
    EXPECT_LT(emoji, families.indexOf(QStringLiteral("DejaVu Sans")));
}

TEST(Contrast, AccentTextIsDarkenedOnLightSurfacesOnlyAsFarAsNeeded)
{
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(contrastRatio(QColor(0xFF00E5A0), QColor(0xFFF8FAFD)), 1.58, 0.01);
    const QuorvelTheme light = QuorvelTheme::light();
    const QuorvelTheme dark = QuorvelTheme::dark();
    const QColor lightCard = blendOver(light.tokens.card, light.tokens.bg);
    struct Case {
        const char* name;
        QColor color;
        QColor background;
        bool changed;
    };
    const Case cases[] = {
        {"brand mint on the light canvas", QColor(0xFF00E5A0), light.tokens.bg, true},
        {"light-theme mint on a light card", light.tokens.mint, lightCard, true},
        {"light-theme cyan on the light canvas", light.tokens.cyan, light.tokens.bg, true},
        {"primary text on the light canvas", light.tokens.textPrimary, light.tokens.bg, false},
        {"brand mint on the dark canvas", QColor(0xFF00E5A0), dark.tokens.bg, false},
        {"dark blue on the dark canvas", QColor(0xFF102060), dark.tokens.bg, true},
    };
    for (const Case& c : cases) {
        const QColor out = readableOn(c.color, c.background);
        EXPECT_GE(contrastRatio(out, c.background), 4.5) << c.name;
        EXPECT_EQ(out != c.color, c.changed) << c.name;
        if (c.changed) {
            // The hue is kept, and the step is small: just past the line.
            EXPECT_NEAR(out.hslHueF(), c.color.hslHueF(), 0.02) << c.name;
            EXPECT_LT(contrastRatio(out, c.background), 5.2) << c.name;
        }
    }
}

TEST(BrandGradient, FourColoursAcrossTheBoundsClampedOutside)
{
    const QLinearGradient g = brandGradient(QRectF(10, 20, 200, 40));
    EXPECT_EQ(g.start(), QPointF(10, 40));
    EXPECT_EQ(g.finalStop(), QPointF(210, 40));
    const QGradientStops stops = g.stops();
    ASSERT_EQ(stops.size(), 4);
    EXPECT_EQ(stops[0], QGradientStop(0.0, QColor(0xFF00E5A0)));
    EXPECT_EQ(stops[1], QGradientStop(0.33, QColor(0xFF00D9E8)));
    EXPECT_EQ(stops[2], QGradientStop(0.66, QColor(0xFF1976F3)));
    EXPECT_EQ(stops[3], QGradientStop(1.0, QColor(0xFFB62BFF)));
    EXPECT_EQ(g.spread(), QGradient::PadSpread);
}

class ThemeControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Clock::setInstance(&clock);
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    }
    void TearDown() override
    {
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
        Clock::setInstance(nullptr);
    }
    FakeClock clock;
};

TEST_F(ThemeControllerTest, SwitchingThemeInterpolatesOver200Milliseconds)
{
    auto& controller = QuorvelThemeController::instance();
    int changes = 0;
    const auto connection
        = QObject::connect(&controller, &QuorvelThemeController::changed, [&] { ++changes; });
    controller.setMode(ThemeMode::light);
    EXPECT_TRUE(controller.animating());
    clock.advance(100);
    const QColor mid = controller.current().tokens.bg;
    EXPECT_GT(mid.red(), 0x10);
    EXPECT_LT(mid.red(), 0xF0);
    const double midStrength = controller.current().tokens.glowStrength;
    EXPECT_GT(midStrength, 0.48);
    EXPECT_LT(midStrength, 0.92);
    clock.advance(100);
    EXPECT_FALSE(controller.animating());
    EXPECT_EQ(controller.current().tokens, QuorvelTheme::light().tokens);
    EXPECT_EQ(controller.current().brightness, Brightness::light);
    EXPECT_GE(changes, 5);
    // The same mode again does nothing.
    changes = 0;
    controller.setMode(ThemeMode::light);
    clock.advance(300);
    EXPECT_EQ(changes, 0);
    QObject::disconnect(connection);
}

TEST_F(ThemeControllerTest, SystemModeFollowsThePlatformBrightness)
{
    auto& controller = QuorvelThemeController::instance();
    controller.setSystemBrightness(Brightness::light);
    controller.setMode(ThemeMode::system, false);
    EXPECT_EQ(controller.current().brightness, Brightness::light);
    controller.setSystemBrightness(Brightness::dark);
    clock.advance(250);
    EXPECT_EQ(controller.current().tokens, QuorvelTheme::dark().tokens);
}

TEST_F(ThemeControllerTest, StockWidgetsTakeTheHouseShapesAndColours)
{
    auto& controller = QuorvelThemeController::instance();
    controller.applyToApplication();
    ASSERT_NE(qobject_cast<QuorvelStyle*>(QApplication::style()), nullptr);

    QPushButton button(QStringLiteral("Cancel"));
    button.resize(120, 40);
    QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QuorvelTheme& theme = controller.current();
    const QColor fill = blendOver(theme.tokens.raised, theme.tokens.bg);
    // The panel is filled with the raised surface and its corners are round:
    // the very corner pixel keeps the backdrop.
    const QColor inside = image.pixelColor(10, 20);
    EXPECT_NEAR(inside.red(), fill.red(), 3);
    EXPECT_NEAR(inside.blue(), fill.blue(), 3);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));

    controller.setMode(ThemeMode::light, false);
    QLineEdit field;
    field.resize(200, 36);
    QImage light(field.size(), QImage::Format_ARGB32_Premultiplied);
    light.fill(Qt::red);
    field.render(&light, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor base = blendOver(controller.current().tokens.card, controller.current().tokens.bg);
    EXPECT_NEAR(light.pixelColor(100, 18).green(), base.green(), 3);
    EXPECT_EQ(light.pixelColor(0, 0), QColor(Qt::red)); // rounded corner

    // A dialog in the dark theme is opaque: #07111F at 0.88 over black.
    controller.setMode(ThemeMode::dark, false);
    QDialog dialog;
    dialog.resize(100, 60);
    QImage darkDialog(dialog.size(), QImage::Format_ARGB32_Premultiplied);
    darkDialog.fill(Qt::red);
    dialog.render(&darkDialog);
    EXPECT_EQ(darkDialog.pixelColor(50, 30), QColor(6, 15, 27));
}

// The text of a field or combo box keeps clear of the panel's rounded ends, on the leading side in
// either direction, and the control grows to hold it.
TEST_F(ThemeControllerTest, FieldAndComboTextKeepsClearOfTheRoundedEnds)
{
    auto& controller = QuorvelThemeController::instance();
    controller.applyToApplication();
    controller.setMode(ThemeMode::light, false);
    const QColor panel = blendOver(controller.current().tokens.card, controller.current().tokens.bg);
    // Columns from the leading edge to the first ink of the text, in the middle rows.
    const auto gap = [&](QWidget& control, Qt::LayoutDirection direction) {
        // Text of the interface's own direction: Latin text in a right-to-left field stays on the left.
        const QString text = direction == Qt::LeftToRight ? QStringLiteral("Hello") : QStringLiteral("مرحبا");
        if (auto* field = qobject_cast<QLineEdit*>(&control))
            field->setText(text);
        else if (auto* combo = qobject_cast<QComboBox*>(&control))
            combo->setItemText(0, text);
        control.setLayoutDirection(direction);
        control.resize(control.sizeHint().expandedTo(QSize(220, 0)));
        QImage image(control.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(panel);
        control.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const int mid = image.height() / 2;
        for (int i = 2; i < image.width() / 2; ++i) {
            const int x = direction == Qt::LeftToRight ? i : image.width() - 1 - i;
            for (int y = mid - 3; y <= mid + 3; ++y)
                if (qGray(image.pixel(x, y)) < 110)
                    return i;
        }
        return -1;
    };
    QLineEdit field(QStringLiteral("Hello"));
    QComboBox combo;
    combo.addItem(QStringLiteral("Hello"));
    QComboBox editable;
    editable.setEditable(true);
    editable.addItem(QStringLiteral("Hello"));
    for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        for (QWidget* control : std::initializer_list<QWidget*>{&field, &combo, &editable}) {
            SCOPED_TRACE(control == &field ? "field"
                    : control == &combo    ? "combo box"
                                           : "editable combo box");
            const int g = gap(*control, direction);
            EXPECT_GE(g, 11);
            EXPECT_LE(g, 18);
        }
    }
    // Room above and below the text.
    EXPECT_GE(field.sizeHint().height(), field.fontMetrics().height() + 12);
    EXPECT_GE(combo.sizeHint().height(), combo.fontMetrics().height() + 12);
}

} // namespace

// Shapes painted a band at a time come out as one fill would paint them: the same pixels at every
// height (shorter than a band, a band and a few lines, many bands) and at device scales 1 and 2.
TEST(SerialBands, ABandedShapeHasThePixelsOfOneFill)
{
    for (const double dpr : {1.0, 2.0}) {
        for (const int height : {10, 19, 37, 200}) {
            const QRectF shape(3.5, 2.25, 41, height);
            const auto paint = [&](bool banded) {
                QImage image(QSize(50, height + 8) * dpr, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(dpr);
                image.fill(Qt::white);
                QPainter p(&image);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(QPen(QColor(20, 120, 220, 200), 1));
                p.setBrush(QColor(200, 40, 90, 140));
                const auto draw = [&] { p.drawRoundedRect(shape, 9, 9); };
                if (banded)
                    serialbands::paint(
                        p, shape.toAlignedRect().adjusted(-1, -1, 1, 1), serialbands::kShapeLines, draw);
                else
                    draw();
                p.end();
                return image;
            };
            EXPECT_EQ(paint(true), paint(false)) << "scale " << dpr << ", height " << height;
        }
    }
}

// A vertical scroll bar's thumb comes from a picture of its ends and one straight row: it looks as the
// rounded shape drawn whole, at any length, resting or hovered, at scales 1 and 2.
TEST_F(ThemeControllerTest, AScrollBarThumbFromItsPictureLooksAsDrawnWhole)
{
    QuorvelThemeController::instance().applyToApplication();
    auto* style = qobject_cast<QuorvelStyle*>(QApplication::style());
    ASSERT_NE(style, nullptr);
    const QuorvelTokens& k = QuorvelThemeController::instance().current().tokens;
    for (const double dpr : {1.0, 2.0}) {
        for (const int maximum : {0, 40, 333, 5000, 100'000}) {
            for (const bool hovered : {false, true}) {
                QStyleOptionSlider bar;
                bar.orientation = Qt::Vertical;
                bar.rect = QRect(20, 6, 10, 300);
                bar.minimum = 0;
                bar.maximum = maximum;
                bar.pageStep = 280;
                bar.sliderPosition = maximum / 3;
                bar.sliderValue = maximum / 3;
                bar.state = QStyle::State_Enabled | (hovered ? QStyle::State_MouseOver : QStyle::State_None);
                const auto paint = [&](bool whole) {
                    QImage image(QSize(40, 320) * dpr, QImage::Format_ARGB32_Premultiplied);
                    image.setDevicePixelRatio(dpr);
                    image.fill(QColor(30, 90, 60));
                    QPainter p(&image);
                    if (whole) {
                        const QRectF thumb = QRectF(
                            style->subControlRect(QStyle::CC_ScrollBar, &bar, QStyle::SC_ScrollBarSlider))
                                                 .adjusted(2, 2, -2, -2);
                        const double radius = std::min(thumb.width(), thumb.height()) / 2;
                        p.setRenderHint(QPainter::Antialiasing);
                        p.setPen(Qt::NoPen);
                        p.setBrush(withOpacity(k.textMuted, hovered ? 0.7 : 0.4));
                        p.drawRoundedRect(thumb.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
                    } else {
                        style->drawComplexControl(QStyle::CC_ScrollBar, &bar, &p);
                    }
                    p.end();
                    return image.convertToFormat(QImage::Format_ARGB32);
                };
                const QImage whole = paint(true);
                const QImage pieces = paint(false);
                int worst = 0;
                for (int y = 0; y < whole.height(); ++y) {
                    const auto* a = reinterpret_cast<const QRgb*>(whole.constScanLine(y));
                    const auto* b = reinterpret_cast<const QRgb*>(pieces.constScanLine(y));
                    for (int x = 0; x < whole.width(); ++x) {
                        worst = std::max({worst, std::abs(qRed(a[x]) - qRed(b[x])),
                            std::abs(qGreen(a[x]) - qGreen(b[x])), std::abs(qBlue(a[x]) - qBlue(b[x]))});
                    }
                }
                // The picture's fill is blended once more: a step or two of rounding.
                EXPECT_LE(worst, 2) << "scale " << dpr << ", maximum " << maximum << ", hovered " << hovered;
            }
        }
    }
}
