// Draws the twelve stickers of the built-in pack as 256 × 256 WebP pictures with a transparent
// background: eight faces on a warm disc, a thumb, a heart, a flame and a party popper.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr int kSide = 256;
constexpr double kPi = 3.14159265358979323846;

const QColor kInk(0x3A, 0x22, 0x10);
const QColor kOutline(0x2B, 0x1A, 0x0C, 200);

void face(QPainter& p, QColor light = QColor(0xFF, 0xE0, 0x66), QColor dark = QColor(0xFF, 0xA9, 0x1F))
{
    QRadialGradient fill(QPointF(100, 90), 170);
    fill.setColorAt(0, light);
    fill.setColorAt(1, dark);
    p.setPen(QPen(kOutline, 6));
    p.setBrush(fill);
    p.drawEllipse(QRectF(20, 20, 216, 216));
}

void eyes(QPainter& p, double y = 100, double r = 14)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(95, y), r * 0.8, r);
    p.drawEllipse(QPointF(161, y), r * 0.8, r);
}

void smile(QPainter& p, QRectF box, int startDeg, int spanDeg, double width = 10)
{
    p.setPen(QPen(kInk, width, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(box, startDeg * 16, spanDeg * 16);
}

QPainterPath heartPath(QPointF centre, double size)
{
    QPainterPath path;
    const double s = size / 2;
    path.moveTo(centre.x(), centre.y() + s * 0.9);
    path.cubicTo(centre.x() - s * 1.6, centre.y() - s * 0.2, centre.x() - s * 0.7, centre.y() - s * 1.3,
        centre.x(), centre.y() - s * 0.45);
    path.cubicTo(centre.x() + s * 0.7, centre.y() - s * 1.3, centre.x() + s * 1.6, centre.y() - s * 0.2,
        centre.x(), centre.y() + s * 0.9);
    return path;
}

void drawHappy(QPainter& p)
{
    face(p);
    eyes(p);
    smile(p, QRectF(70, 80, 116, 100), 200, 140);
}

void drawLaugh(QPainter& p)
{
    face(p);
    smile(p, QRectF(76, 88, 36, 30), 20, 140, 9);
    smile(p, QRectF(144, 88, 36, 30), 20, 140, 9);
    QPainterPath mouth;
    mouth.moveTo(68, 140);
    mouth.lineTo(188, 140);
    mouth.arcTo(QRectF(68, 80, 120, 120), 0, -180);
    p.setPen(QPen(kInk, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0x8B, 0x1E, 0x2E));
    p.drawPath(mouth);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5E, 0xC8, 0xFF));
    p.drawEllipse(QPointF(58, 120), 10, 16);
    p.drawEllipse(QPointF(198, 120), 10, 16);
}

void drawLove(QPainter& p)
{
    face(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE8, 0x1E, 0x4B));
    p.drawPath(heartPath(QPointF(95, 104), 46));
    p.drawPath(heartPath(QPointF(161, 104), 46));
    smile(p, QRectF(80, 100, 96, 80), 210, 120);
}

void drawWink(QPainter& p)
{
    face(p);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(95, 100), 11, 14);
    smile(p, QRectF(140, 92, 42, 24), 20, 140, 9);
    smile(p, QRectF(76, 90, 110, 90), 210, 120);
}

void drawShock(QPainter& p)
{
    face(p);
    p.setPen(QPen(kInk, 5));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(95, 98), 20, 22);
    p.drawEllipse(QPointF(161, 98), 20, 22);
    eyes(p, 100, 8);
    p.setPen(QPen(kInk, 6));
    p.setBrush(QColor(0x8B, 0x1E, 0x2E));
    p.drawEllipse(QPointF(128, 168), 20, 26);
}

void drawSad(QPainter& p)
{
    face(p, QColor(0xFF, 0xE8, 0x8A), QColor(0xF2, 0xB0, 0x3A));
    eyes(p, 106, 12);
    smile(p, QRectF(84, 160, 88, 60), 30, 120);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x5E, 0xC8, 0xFF));
    QPainterPath tear;
    tear.moveTo(86, 122);
    tear.cubicTo(76, 142, 74, 152, 86, 156);
    tear.cubicTo(98, 152, 96, 142, 86, 122);
    p.drawPath(tear);
}

void drawAngry(QPainter& p)
{
    face(p, QColor(0xFF, 0x9E, 0x80), QColor(0xE5, 0x3B, 0x2E));
    eyes(p, 112, 11);
    p.setPen(QPen(kInk, 10, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(70, 80), QPointF(112, 96));
    p.drawLine(QPointF(186, 80), QPointF(144, 96));
    smile(p, QRectF(88, 164, 80, 50), 30, 120);
}

void drawCool(QPainter& p)
{
    face(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x14, 0x14, 0x1C));
    QPainterPath glasses;
    glasses.addRoundedRect(QRectF(56, 82, 66, 42), 14, 14);
    glasses.addRoundedRect(QRectF(134, 82, 66, 42), 14, 14);
    glasses.addRect(QRectF(116, 90, 24, 8));
    p.drawPath(glasses);
    p.setBrush(QColor(255, 255, 255, 120));
    p.drawRect(QRectF(66, 90, 18, 6));
    p.drawRect(QRectF(144, 90, 18, 6));
    smile(p, QRectF(92, 120, 90, 60), 220, 100);
}

void drawThumbsUp(QPainter& p)
{
    QLinearGradient fill(QPointF(40, 40), QPointF(220, 220));
    fill.setColorAt(0, QColor(0xFF, 0xD5, 0x4F));
    fill.setColorAt(1, QColor(0xF5, 0x9E, 0x0B));
    p.setPen(QPen(kOutline, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    QPainterPath thumb;
    thumb.moveTo(96, 120);
    thumb.lineTo(126, 44);
    thumb.cubicTo(142, 34, 162, 44, 156, 70);
    thumb.lineTo(146, 104);
    thumb.lineTo(206, 104);
    thumb.cubicTo(226, 106, 230, 128, 214, 136);
    thumb.cubicTo(230, 144, 226, 166, 208, 168);
    thumb.cubicTo(222, 178, 214, 198, 198, 200);
    thumb.cubicTo(206, 214, 196, 228, 180, 228);
    thumb.lineTo(110, 228);
    thumb.cubicTo(100, 228, 96, 222, 96, 214);
    thumb.closeSubpath();
    p.drawPath(thumb);
    p.setBrush(QColor(0x19, 0x76, 0xF3));
    p.drawRoundedRect(QRectF(36, 112, 56, 120), 10, 10);
}

void drawHeart(QPainter& p)
{
    QLinearGradient fill(QPointF(40, 40), QPointF(220, 220));
    fill.setColorAt(0, QColor(0xFF, 0x5C, 0x8A));
    fill.setColorAt(1, QColor(0xD0, 0x10, 0x3A));
    p.setPen(QPen(kOutline, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(heartPath(QPointF(128, 138), 200));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 130));
    p.drawEllipse(QPointF(84, 96), 18, 12);
}

void drawFire(QPainter& p)
{
    QPainterPath outer;
    outer.moveTo(128, 20);
    outer.cubicTo(150, 70, 214, 100, 214, 160);
    outer.cubicTo(214, 208, 176, 238, 128, 238);
    outer.cubicTo(80, 238, 42, 208, 42, 160);
    outer.cubicTo(42, 120, 70, 100, 82, 70);
    outer.cubicTo(94, 96, 100, 110, 112, 116);
    outer.cubicTo(110, 80, 116, 48, 128, 20);
    QLinearGradient fill(QPointF(128, 20), QPointF(128, 238));
    fill.setColorAt(0, QColor(0xFF, 0xB3, 0x00));
    fill.setColorAt(1, QColor(0xE6, 0x2E, 0x12));
    p.setPen(QPen(kOutline, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(outer);
    QPainterPath inner;
    inner.moveTo(128, 120);
    inner.cubicTo(146, 150, 172, 168, 168, 194);
    inner.cubicTo(166, 214, 148, 226, 128, 226);
    inner.cubicTo(108, 226, 90, 214, 88, 194);
    inner.cubicTo(86, 170, 114, 150, 128, 120);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xE7, 0x6B));
    p.drawPath(inner);
}

void drawParty(QPainter& p)
{
    QPainterPath cone;
    cone.moveTo(36, 226);
    cone.lineTo(96, 92);
    cone.lineTo(170, 166);
    cone.closeSubpath();
    QLinearGradient fill(QPointF(36, 226), QPointF(170, 92));
    fill.setColorAt(0, QColor(0xB6, 0x2B, 0xFF));
    fill.setColorAt(1, QColor(0x19, 0x76, 0xF3));
    p.setPen(QPen(kOutline, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(cone);
    const QColor colours[] = {QColor(0x00, 0xE5, 0xA0), QColor(0xFF, 0xC1, 0x07), QColor(0xFF, 0x4D, 0x7A),
        QColor(0x19, 0x76, 0xF3)};
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 14; ++i) {
        const double angle = -kPi / 2 + (i - 6.5) * 0.13;
        const double reach = 70 + (i * 37 % 60);
        const QPointF at(
            140 + std::cos(angle + kPi / 4) * reach, 110 + std::sin(angle + kPi / 4) * reach - 40);
        p.setBrush(colours[i % 4]);
        p.save();
        p.translate(at);
        p.rotate(i * 29);
        p.drawRoundedRect(QRectF(-9, -4, 18, 8), 3, 3);
        p.restore();
    }
    p.setPen(QPen(colours[2], 8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(150, 40, 60, 60), 180 * 16, 120 * 16);
    p.setPen(QPen(colours[0], 8, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(176, 120, 50, 50), 90 * 16, 140 * 16);
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: stickers <output folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const std::pair<const char*, std::function<void(QPainter&)>> stickers[]
        = {{"happy", drawHappy}, {"laugh", drawLaugh}, {"love", drawLove}, {"wink", drawWink},
            {"shock", drawShock}, {"sad", drawSad}, {"angry", drawAngry}, {"cool", drawCool},
            {"thumbs_up", drawThumbsUp}, {"heart", drawHeart}, {"fire", drawFire}, {"party", drawParty}};
    for (const auto& [name, draw] : stickers) {
        QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            draw(p);
        }
        const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".webp");
        QImageWriter writer(path, "webp");
        writer.setQuality(88);
        if (!writer.write(image)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
            return 1;
        }
    }
    return 0;
}
