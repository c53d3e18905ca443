// The house style for the toolkit's stock views: rounded, hairline-bordered
// buttons, fields, menus and tool tips and slim scroll bars, all coloured from
// the current theme's tokens.
#pragma once

#include <QImage>
#include <QProxyStyle>

#include <vector>

class QuorvelStyle : public QProxyStyle {
    Q_OBJECT
public:
    QuorvelStyle();

    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
        const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
        const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
        const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
        QStyleHintReturn* returnData = nullptr) const override;
    // A hint of this style's own (answered through any style sheet over it): its scroll bars look the
    // same flashed or not. A transient bar flashes on each scroll and stops on the next pass, with a
    // repaint (and one of all that lies under it) that changes nothing here.
    static constexpr StyleHint kBarsAlikeFlashed = StyleHint(SH_CustomBase + 1);
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
        const QWidget* widget = nullptr) const override;
    QRect subElementRect(
        SubElement element, const QStyleOption* option, const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
        const QWidget* widget = nullptr) const override;

private:
    // A vertical scroll bar's thumb, drawn once per width, colour and scale: its rounded ends and one
    // row of its straight middle, which is every row of it. A list repaints its scroll bar with every
    // row it gains or loses, and the rounded shape, drawn whole, costs more than the rows it shows.
    struct ThumbPicture {
        int width = 0;
        double radius = 0;
        QRgb fill = 0;
        int scale = 0;
        int capRows = 0; // the rows of each end, its margin included
        QImage image;
    };
    // False when the thumb is not one this picture can stand for (it draws it then as a shape).
    bool paintThumb(QPainter* painter, const QRectF& thumb, double radius, const QColor& fill) const;
    mutable std::vector<ThumbPicture> _thumbs;
};
