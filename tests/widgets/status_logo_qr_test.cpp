#include <QPainter>
#include <QVBoxLayout>

#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>

#include "widget_testing.h"
#include "widgets/chat_glyphs.h"
#include "widgets/icons.h"
#include "widgets/message_status.h"
#include "widgets/quorvel_logo.h"
#include "widgets/quorvel_qr.h"

namespace {

// ---- MessageStatusIcon

TEST(MessageStatusIcon, WritesTheColourAsLowerCaseHex)
{
    EXPECT_EQ(MessageStatusIcon::hexColor(QColor(0xFFAB12CD)), QStringLiteral("#ab12cd"));
    EXPECT_EQ(MessageStatusIcon::hexColor(QColor(Qt::white)), QStringLiteral("#ffffff"));
    EXPECT_EQ(MessageStatusIcon::hexColor(QColor(Qt::black)), QStringLiteral("#000000"));
}

TEST(MessageStatusIcon, EachStatusHasItsGlyphAndDimming)
{
    const QColor colour(0xFF336699);
    const struct {
        MessageStatus status;
        const char* stroke;
        const char* opacity;
        const char* shape;
    } cases[] = {
        {MessageStatus::sending, "#336699", "0.65", R"(r="8.4")"},
        {MessageStatus::sent, "#336699", "0.75", R"(cx="18.5")"},
        {MessageStatus::delivered, "#336699", "1", "L20,7.2 L20,16"},
        {MessageStatus::read, "#8cefc9", "1", "M8.5,13.8"},
    };
    for (const auto& c : cases) {
        const QString svg = QString::fromUtf8(MessageStatusIcon::svg(c.status, colour));
        SCOPED_TRACE(svg.toStdString());
        EXPECT_TRUE(svg.contains(QStringLiteral(R"(stroke="%1")").arg(QLatin1String(c.stroke))));
        EXPECT_TRUE(svg.contains(QStringLiteral(R"(stroke-opacity="%1")").arg(QLatin1String(c.opacity))));
        EXPECT_TRUE(svg.contains(QLatin1String(c.shape)));
        EXPECT_TRUE(svg.contains(QLatin1String(R"(stroke-width="2")")));
        EXPECT_TRUE(svg.contains(QLatin1String(R"(stroke-linecap="round")")));
        EXPECT_TRUE(svg.contains(QLatin1String(R"(fill="none")")));
    }
    // The colour's own opacity carries into the stroke.
    const QString half
        = QString::fromUtf8(MessageStatusIcon::svg(MessageStatus::delivered, QColor::fromRgba(0x80FFFFFF)));
    EXPECT_TRUE(half.contains(QLatin1String(R"(stroke-opacity="0.502")"))) << half.toStdString();
}

TEST(MessageStatusIcon, ReadGlyphIsMintWhateverColourIsPassed)
{
    MessageStatusIcon icon(MessageStatus::read, 48, Qt::red);
    icon.resize(48, 48);
    const QImage image = renderOn(icon, Qt::black);
    int mint = 0, red = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            const QColor c = image.pixelColor(x, y);
            mint += colorDistance(c, QColor(0xFF8CEFC9)) < 20 ? 1 : 0;
            red += (c.red() > 150 && c.green() < 80) ? 1 : 0;
        }
    EXPECT_GT(mint, 40);
    EXPECT_EQ(red, 0);
}

TEST(MessageStatusIcon, AnimatesOnlyWhenTheStatusChanges)
{
    MessageStatusIcon icon(MessageStatus::sent, 15, Qt::white);
    EXPECT_FALSE(icon.switching());
    icon.setStatus(MessageStatus::sent);
    EXPECT_FALSE(icon.switching());
    icon.setStatus(MessageStatus::delivered);
    EXPECT_TRUE(icon.switching());
    EXPECT_EQ(icon.status(), MessageStatus::delivered);
    EXPECT_EQ(MessageStatusIcon::kSwitchMs, 260);
}

// ---- QuorvelLogo

TEST(QuorvelLogo, FillsTheWidthAndCentresVertically)
{
    const QRectF r = QuorvelLogo::fittedRect(QRectF(0, 0, 100, 100));
    EXPECT_DOUBLE_EQ(r.width(), 100);
    EXPECT_NEAR(r.height(), 100 * 840.0 / 1024.0, 1e-9);
    EXPECT_NEAR(r.top(), (100 - r.height()) / 2, 1e-9);

    QuorvelLogo logo(200);
    logo.resize(200, 200);
    const QImage image = renderOn(logo, Qt::black);
    // The bands above and below the drawing stay empty; the bubble's white
    // middle and the three discs show.
    EXPECT_EQ(image.pixelColor(100, 2), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(100, 197), QColor(Qt::black));
    EXPECT_COLOR_NEAR(image.pixelColor(100, 18 + int(0.82 * 200 * 430 / 840)), QColor(Qt::white), 10);
    const QColor blueDisc = image.pixelColor(100, 18 + int(200 * 110.0 / 1024));
    EXPECT_GT(blueDisc.blue(), 200);
}

// ---- QR

TEST(QuorvelQr, ChoosesTheSmallestVersionForByteModeLevelM)
{
    // Byte-mode capacities at level M: 14, 26, 42, 62 bytes for versions 1 to 4.
    const struct {
        int length;
        int version;
    } cases[] = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {42, 3}, {43, 4}, {62, 4}, {2331, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const QrMatrix m = encodeQr(QString(c.length, QLatin1Char('a')));
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.size, 17 + 4 * c.version);
    }
    // Non-Latin text counts its UTF-8 bytes: six Devanagari code points are 18 bytes.
    EXPECT_EQ(encodeQr(QStringLiteral("नमस्ते")).version, 2);
    // Too long for any version: nothing.
    const QrMatrix tooLong = encodeQr(QString(2332, QLatin1Char('a')));
    EXPECT_EQ(tooLong.size, 0);
    QImage image(100, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    paintQuorvelQr(p, 100, QString(3000, QLatin1Char('a')), Qt::black);
    p.end();
    EXPECT_EQ(image.pixelColor(50, 50), QColor(Qt::white));
}

TEST(QuorvelQr, PaintsModuleByModuleEdgeToEdge)
{
    const QString data = QStringLiteral("quorvel://add?a=acc1"); // 20 bytes: version 2, 25 modules
    const QrMatrix m = encodeQr(data);
    ASSERT_EQ(m.size, 25);
    QuorvelQr view(data, 250, QColor(0xFF0A0B11));
    view.resize(250, 250);
    const QImage image = renderOn(view, Qt::red);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) {
            const QColor c = image.pixelColor(j * 10 + 5, i * 10 + 5);
            ASSERT_EQ(c, m.isDark(i, j) ? QColor(0xFF0A0B11) : QColor(Qt::white)) << i << "," << j;
        }
    // No quiet zone of its own: the finder pattern starts at the very corner,
    // and the box is white wherever no module is dark.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0xFF0A0B11));
    EXPECT_EQ(image.pixelColor(249, 0), QColor(0xFF0A0B11));
    EXPECT_EQ(image.pixelColor(245, 245), m.isDark(24, 24) ? QColor(0xFF0A0B11) : QColor(Qt::white));
}

std::string decode(const QImage& source)
{
    const QImage gray = source.convertToFormat(QImage::Format_Grayscale8);
    const ZXing::ImageView view(
        gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum, int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    return result.isValid() ? ZXing::TextUtfEncoding::ToUtf8(result.text()) : std::string();
}

TEST(QuorvelQr, ScansBackWithAQuietZoneAroundIt)
{
    const QString link = QStringLiteral("quorvel://add?a=acc_7Hq2LmX9pRt4&h=rosa");
    // As the add-contact sheet shares it: 640 px of code with a 64 px white margin.
    QImage invite(768, 768, QImage::Format_RGB32);
    invite.fill(Qt::white);
    QPainter p(&invite);
    p.translate(64, 64);
    paintQuorvelQr(p, 640, link, QColor(0xFF0A0B11));
    p.end();
    EXPECT_EQ(decode(invite), link.toStdString());

    // As the view shows it on a dark screen inside a narrow white margin.
    QWidget tile;
    tile.resize(168 + 24, 168 + 24);
    auto* qr = new QuorvelQr(link, 168, QColor(0xFF0A0B11), &tile);
    qr->move(12, 12);
    QImage shown(tile.size() + QSize(40, 40), QImage::Format_RGB32);
    shown.fill(Qt::black);
    {
        QPainter s(&shown);
        s.fillRect(QRect(QPoint(20, 20), tile.size()), Qt::white);
    }
    tile.render(&shown, QPoint(20, 20), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(decode(shown), link.toStdString());
}

} // namespace

// How much of a 24 × 24 glyph box two shapes cover differently, sampled on a half-pixel grid.
static int differingSamples(const QPainterPath& a, const QPainterPath& b)
{
    int differing = 0;
    for (double y = 0.25; y < 24; y += 0.5) {
        for (double x = 0.25; x < 24; x += 0.5)
            differing += a.contains(QPointF(x, y)) != b.contains(QPointF(x, y)) ? 1 : 0;
    }
    return differing;
}

// One shape, one meaning: forward is not the reply arrow turned round, the theme choices show a sun
// and a moon, and a photo is a picture, not a video camera.
TEST(Glyphs, EachActionHasAShapeOfItsOwn)
{
    const QPainterPath turnedReply = QTransform(-1, 0, 0, 1, 24, 0).map(chatGlyphPath(ChatGlyph::reply));
    EXPECT_GT(differingSamples(chatGlyphPath(ChatGlyph::forward), turnedReply), 100);
    EXPECT_GT(differingSamples(chatGlyphPath(ChatGlyph::photo), chatGlyphPath(ChatGlyph::videocam)), 200);
    EXPECT_GT(differingSamples(iconPath(Icon::sun), iconPath(Icon::info)), 200);
    EXPECT_GT(differingSamples(iconPath(Icon::moon), iconPath(Icon::shield)), 200);
    EXPECT_GT(differingSamples(iconPath(Icon::sun), iconPath(Icon::moon)), 200);
    for (const QPainterPath& shape :
        {iconPath(Icon::sun), iconPath(Icon::moon), chatGlyphPath(ChatGlyph::photo)})
        EXPECT_TRUE(QRectF(0, 0, 24, 24).contains(shape.boundingRect()));
}
