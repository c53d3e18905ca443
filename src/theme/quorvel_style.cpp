/*
 * Draws the widgets in the theme's colours with rounded panels, and leaves whatever it does not
 * handle to Qt's Fusion style beneath. The drawing methods look up the theme for the widget they
 * are given, so no colours are kept here. Size and placement go together: what sizeFromContents
 * adds to fields and combo boxes is the room that subElementRect and subControlRect then keep
 * clear of the rounded ends. For scroll bars, subControlRect works out the thumb,
 * drawComplexControl paints it, and paintThumb keeps a few finished pictures in _thumbs, the one
 * state that drawing changes.
 */
#include "theme/quorvel_style.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"

namespace {

constexpr double kButtonRadius = 14;
constexpr double kFieldRadius = 14;
constexpr int kScrollBarExtent = 10;
// The device lines of one band of a scroll bar thumb's straight middle (see serial_bands.h).
constexpr int kThumbBand = 64;
// How far the text of a field or combo box sits from the rounded ends of its panel, and the room
// above and below it.
constexpr int kFieldPaddingH = 12;
constexpr int kFieldPaddingV = 4;
// What the base style already leaves: the frame, plus the two pixels a line edit keeps inside its
// contents, plus the one a combo box's label keeps.
constexpr int kFrameWidth = 2;
constexpr int kLineEditInnerMargin = 2;
constexpr int kComboLabelMargin = 1;

// The outline is moved in by half a pixel because a pen one wide is centred on its path: an edge
// at 0 is drawn along 0.5 and fills the first pixel row instead of smearing over two. A border
// with no alpha means no pen at all, so only the fill is drawn. The painter is handed back as it
// came.
void roundedPanel(QPainter* p, const QRectF& rect, double radius, const QColor& fill, const QColor& border)
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    p->setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
    p->setBrush(fill);
    // A list's scroll bar repaints with every change of the list.
    serialbands::paint(*p, rect.toAlignedRect().adjusted(-1, -1, 1, 1), serialbands::kShapeLines,
        [&] { p->drawRoundedRect(r, radius, radius); });
    p->restore();
}

} // namespace

// The proxy takes ownership of the Fusion style created here.
QuorvelStyle::QuorvelStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
}

void QuorvelStyle::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    // Menus and tool tips have rounded corners: let what lies behind show.
    if (qobject_cast<QMenu*>(widget) || widget->inherits("QTipLabel")) {
        // Without this the corners outside the rounded panel would show as an opaque square.
        widget->setAttribute(Qt::WA_TranslucentBackground);
        widget->setWindowFlag(Qt::NoDropShadowWindowHint);
    }
    // Hover tracking makes Qt repaint on enter and leave; drawPrimitive picks its fill from
    // State_MouseOver, which would otherwise go stale.
    if (qobject_cast<QPushButton*>(widget) || qobject_cast<QComboBox*>(widget))
        widget->setAttribute(Qt::WA_Hover);
    if (qobject_cast<QDialog*>(widget))
        widget->setAutoFillBackground(true);
}

void QuorvelStyle::unpolish(QWidget* widget)
{
    // The test has to stay the same as the one in polish, so that the widgets made translucent
    // there are the ones reset here.
    if (qobject_cast<QMenu*>(widget) || widget->inherits("QTipLabel"))
        widget->setAttribute(Qt::WA_TranslucentBackground, false);
    QProxyStyle::unpolish(widget);
}

void QuorvelStyle::drawPrimitive(
    PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(widget);
    const QuorvelTokens& k = theme.tokens;
    switch (element) {
    case PE_PanelButtonCommand:
    case PE_PanelButtonBevel:
    case PE_PanelButtonTool: {
        if (element == PE_PanelButtonTool && !(option->state & (State_MouseOver | State_Sunken | State_On)))
            return; // flat tool buttons show only on hover or press
        QColor fill = blendOver(k.raised, k.bg);
        // Pressed or checked wins over hover: the two tints are never laid on top of each other.
        if (option->state & (State_Sunken | State_On))
            fill = blendOver(withOpacity(k.cyan, 0.18), fill);
        else if (option->state & State_MouseOver)
            fill = blendOver(withOpacity(k.textPrimary, 0.06), fill);
        // Comes last so that it fades whichever fill the state chose. The hairline border keeps
        // its strength.
        if (!(option->state & State_Enabled))
            fill = scaleOpacity(fill, 0.5);
        roundedPanel(painter, option->rect, kButtonRadius, fill, k.hairline);
        return;
    }
    case PE_FrameLineEdit:
    case PE_PanelLineEdit: {
        // The panel draws both fill and border, with focus shown by the border's colour. The
        // separate frame element is swallowed, or the base style would draw its own frame over it.
        if (element == PE_PanelLineEdit) {
            const bool focus = option->state & State_HasFocus;
            roundedPanel(
                painter, option->rect, kFieldRadius, blendOver(k.card, k.bg), focus ? k.cyan : k.hairline);
        }
        return;
    }
    case PE_PanelMenu:
    case PE_FrameMenu:
        // As with line edits, the panel brings its own border, so the frame element draws nothing.
        if (element == PE_PanelMenu)
            roundedPanel(painter, option->rect, theme.popupRadius, theme.popupFill, k.hairline);
        return;
    case PE_PanelTipLabel:
        roundedPanel(painter, option->rect, 8, theme.popupFill, k.hairline);
        return;
    case PE_FrameFocusRect:
        return; // focus shows on the control itself
    case PE_IndicatorArrowDown:
    case PE_IndicatorArrowUp:
    case PE_IndicatorArrowLeft:
    case PE_IndicatorArrowRight: {
        // The option is const and shared with the caller, so the arrow's colour is changed on a
        // copy.
        QStyleOption copy(*option);
        copy.palette.setColor(QPalette::ButtonText, k.textSecondary);
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
        return;
    }
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void QuorvelStyle::drawControl(
    ControlElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(widget);
    const QuorvelTokens& k = theme.tokens;
    switch (element) {
    case CE_MenuItem:
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
            QStyleOptionMenuItem copy(*item);
            copy.font = theme.popupText;
            copy.palette.setColor(QPalette::Text, k.textPrimary);
            copy.palette.setColor(QPalette::ButtonText, k.textPrimary);
            copy.palette.setColor(QPalette::WindowText, k.textPrimary);
            if (item->menuItemType == QStyleOptionMenuItem::Separator) {
                painter->save();
                painter->setPen(QPen(theme.divider, 1));
                // The line stops 10 short of either side: in an item 200 wide starting at 0,
                // right() is 199 and the line runs from 10 to 189.
                const int y = item->rect.center().y();
                painter->drawLine(item->rect.left() + 10, y, item->rect.right() - 10, y);
                painter->restore();
                return;
            }
            // The highlight is painted here and the flag then taken off the copy, or the base
            // style would paint its own selection over it. A disabled item gets no highlight and
            // goes on with its flag untouched.
            if (item->state & State_Selected && item->state & State_Enabled) {
                roundedPanel(painter, QRectF(item->rect).adjusted(4, 1, -4, -1), 10,
                    withOpacity(k.cyan, 0.16), Qt::transparent);
                copy.state &= ~State_Selected;
            }
            QProxyStyle::drawControl(element, &copy, painter, widget);
            return;
        }
        break;
    // Nothing is drawn, so the panel already painted underneath stays visible.
    case CE_MenuEmptyArea:
    case CE_MenuBarEmptyArea:
        return;
    default:
        break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void QuorvelStyle::drawComplexControl(
    ComplexControl control, const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const
{
    const QuorvelTokens& k = QuorvelTheme::of(widget).tokens;
    if (control == CC_ScrollBar) {
        // A slim rounded thumb on a clear track.
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            const QRect handle = subControlRect(control, bar, SC_ScrollBarSlider, widget);
            // These are the states of the whole bar, so the thumb brightens wherever on the bar
            // the pointer is.
            const bool active = bar->state & (State_MouseOver | State_Sunken);
            // Two pixels are left clear all round: a bar 10 wide gets a thumb 6 wide with a radius
            // of 3.
            QRectF thumb = QRectF(handle).adjusted(2, 2, -2, -2);
            const double radius = std::min(thumb.width(), thumb.height()) / 2;
            const QColor fill = withOpacity(k.textMuted, active ? 0.7 : 0.4);
            // paintThumb gives up before it has painted anything, so drawing the panel afterwards
            // never doubles the thumb.
            if (bar->orientation != Qt::Vertical || !paintThumb(painter, thumb, radius, fill))
                roundedPanel(painter, thumb, radius, fill, Qt::transparent);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Paints a vertical thumb from a kept picture: the two ends are copied as they are and one
// straight row is stretched between them, so a single picture serves every length. Returns false,
// with nothing painted, if the pixels would not line up or the thumb is too short.
bool QuorvelStyle::paintThumb(QPainter* p, const QRectF& thumb, double radius, const QColor& fill) const
{
    // Only where the picture's pixels fall on the device's pixels: whole positions, a whole scale.
    const QTransform& device = p->deviceTransform();
    const double scale = device.m11();
    const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-9; };
    // Turned, sheared, mirrored or unevenly scaled painters are refused, and so are fractional
    // scales such as 1.5, where copied rows would fall between device pixels.
    if (device.type() > QTransform::TxScale || device.m22() != scale || scale < 1 || !whole(scale)
        || !whole(device.dx()) || !whole(device.dy()) || !whole(thumb.x()) || !whole(thumb.y())
        || !whole(thumb.width()) || !whole(thumb.height()))
        return false;
    const int width = int(thumb.width());
    // Each end: its margin row and the rows the rounding (drawn half a pixel in) reaches.
    const int capRows = 1 + int(std::ceil(radius + 0.5));
    // For a radius of 3, an end takes 1 + ceil(3.5) = 5 rows: the rounding runs from 1.5 to 4.5,
    // so the row after the end is already straight. The picture is then 5 + 4 + 5 = 14 rows high.
    constexpr int kStraightRows = 4;
    // The two extra rows are the clear margins above and below, which the picture also has.
    const int height = int(thumb.height()) + 2;
    // At least one straight row must remain between the ends. With ends of 5 rows, a thumb of 9
    // (height 11) is the shortest that passes.
    if (height < 2 * capRows + 1)
        return false;
    // Whatever changes the picture's pixels must be compared here, or a wrong picture is reused.
    // The height is left out on purpose, since the middle is stretched to fit.
    auto it = std::find_if(_thumbs.begin(), _thumbs.end(), [&](const ThumbPicture& kept) {
        return kept.width == width && kept.radius == radius && kept.fill == fill.rgba()
            && kept.scale == int(scale);
    });
    if (it == _thumbs.end()) {
        // The hovered and the resting thumb of a scale or two.
        constexpr size_t kKept = 4;
        // The picture made first goes first; being used again does not move one back in the line.
        if (_thumbs.size() >= kKept)
            _thumbs.erase(_thumbs.begin());
        ThumbPicture made{width, radius, fill.rgba(), int(scale), capRows, {}};
        const QSize size(width + 2, 2 * capRows + kStraightRows);
        // The image is measured in device pixels, while the ratio set on it lets the painter below
        // work in logical ones: at scale 2, a picture of 8 by 14 takes 16 by 28.
        made.image = QImage(size * int(scale), QImage::Format_ARGB32_Premultiplied);
        made.image.setDevicePixelRatio(scale);
        // A new QImage holds uninitialised memory, and the margins and corners are never painted
        // over.
        made.image.fill(Qt::transparent);
        QPainter picture(&made.image);
        roundedPanel(&picture, QRectF(1, 1, width, size.height() - 2), radius, fill, Qt::transparent);
        // The painter has to let go of the image before it is moved into the list.
        picture.end();
        _thumbs.push_back(std::move(made));
        // Erasing and appending may invalidate iterators, so the position is taken anew.
        it = _thumbs.end() - 1;
    }
    const QImage& image = it->image;
    const int s = it->scale;
    // Back to logical rows. In the calls below, target rectangles are logical, while source
    // rectangles count the image's own pixels and are therefore multiplied by s.
    const int pictureRows = image.height() / s;
    const double left = thumb.x() - 1;
    const double top = thumb.y() - 1;
    const double across = width + 2;
    p->save();
    p->setRenderHint(QPainter::SmoothPixmapTransform, false);
    // The ends as drawn, and between them the first straight row, repeated.
    p->drawImage(QRectF(left, top, across, capRows), image, QRectF(0, 0, image.width(), capRows * s));
    const int middle = height - 2 * capRows;
    if (middle > 0) {
        const QRect rows(int(left), int(top) + capRows, int(across), middle);
        serialbands::paint(*p, rows, kThumbBand,
            [&] { p->drawImage(QRectF(rows), image, QRectF(0, capRows * s, image.width(), s)); });
    }
    // The lower end comes from the picture's last rows: with 14 rows and ends of 5, from row 9 on.
    p->drawImage(QRectF(left, top + height - capRows, across, capRows), image,
        QRectF(0, (pictureRows - capRows) * s, image.width(), capRows * s));
    p->restore();
    return true;
}

QRect QuorvelStyle::subElementRect(
    SubElement element, const QStyleOption* option, const QWidget* widget) const
{
    if (element == SE_LineEditContents) {
        // Only a framed field draws the rounded panel; a frameless one (inside a combo or spin box)
        // is placed by its owner.
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        if (frame && frame->lineWidth > 0) {
            // Gives 10, and the line edit's own margin of 2 brings the text to 12 from the panel's
            // edge.
            const int h = kFieldPaddingH - kLineEditInnerMargin;
            const int v = kFrameWidth;
            return option->rect.adjusted(h, v, -h, -v);
        }
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

QSize QuorvelStyle::sizeFromContents(
    ContentsType type, const QStyleOption* option, const QSize& contents, const QWidget* widget) const
{
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (type == CT_LineEdit) {
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        // Adds 2 * (12 - 2 - 2) = 16 to the width. With the base style's frame of 2 on each side
        // that makes the 20 which subElementRect takes off again; change the two together.
        if (frame && frame->lineWidth > 0)
            size += QSize(2 * (kFieldPaddingH - kLineEditInnerMargin - kFrameWidth), 2 * kFieldPaddingV);
    } else if (type == CT_ComboBox) {
        // Only one side is padded, by 12 - 2 - 1 = 9, matching the inset that subControlRect
        // applies at the leading end.
        size += QSize(kFieldPaddingH - kFrameWidth - kComboLabelMargin, 2 * kFieldPaddingV);
    }
    return size;
}

QRect QuorvelStyle::subControlRect(
    ComplexControl control, const QStyleOptionComplex* option, SubControl sub, const QWidget* widget) const
{
    if (control == CC_ComboBox && sub == SC_ComboBoxEditField) {
        // The text (or the editable field) starts clear of the panel's rounded leading end.
        QRect field = QProxyStyle::subControlRect(control, option, sub, widget);
        const int inset = kFieldPaddingH - kFrameWidth - kComboLabelMargin;
        // The base rectangle is already mirrored for right-to-left, so the leading end is then the
        // right one.
        if (option->direction == Qt::RightToLeft)
            field.setRight(field.right() - inset);
        else
            field.setLeft(field.left() + inset);
        return field;
    }
    if (control == CC_ScrollBar && (sub == SC_ScrollBarAddLine || sub == SC_ScrollBarSubLine))
        return {}; // no arrow buttons
    // With no arrow buttons, the groove takes the bar's full length.
    if (control == CC_ScrollBar && (sub == SC_ScrollBarGroove)) {
        return option->rect;
    }
    if (control == CC_ScrollBar && sub == SC_ScrollBarSlider) {
        if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const int length = horizontal ? bar->rect.width() : bar->rect.height();
            const int range = bar->maximum - bar->minimum;
            // pixelMetric reports the same 32 as PM_ScrollBarSliderMin; keep them equal.
            const int minThumb = 32;
            // The thumb's share of the bar is the page's share of the content: length 400, range
            // 600 and page 200 give 400 * 200 / 800 = 100. Value 300 then puts it at 150 of the
            // 300 left to travel. The product is taken in 64 bits because long documents could
            // overflow an int. With nothing to scroll, the thumb fills the bar.
            int thumb = range > 0 ? int(qint64(length) * bar->pageStep / (range + bar->pageStep)) : length;
            // On a bar shorter than 32 the lower bound drops to its length, since std::clamp is
            // undefined when the lower bound exceeds the upper.
            thumb = std::clamp(thumb, std::min(minThumb, length), length);
            const int pos = sliderPositionFromValue(
                bar->minimum, bar->maximum, bar->sliderPosition, length - thumb, bar->upsideDown);
            QRect r = horizontal ? QRect(bar->rect.left() + pos, bar->rect.top(), thumb, bar->rect.height())
                                 : QRect(bar->rect.left(), bar->rect.top() + pos, bar->rect.width(), thumb);
            // Mirrors a horizontal bar's thumb for right-to-left; a vertical one spans the full
            // width and stays put.
            return visualRect(bar->direction, bar->rect, r);
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

int QuorvelStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent:
        return kScrollBarExtent;
    case PM_ScrollBarSliderMin:
        return 32;
    case PM_MenuPanelWidth:
        return 1;
    case PM_MenuHMargin:
    case PM_MenuVMargin:
        return 6;
    case PM_ButtonMargin:
        return 14;
    case PM_DefaultFrameWidth:
        // Must equal kFrameWidth, which the padding sums above subtract as the frame already
        // present.
        return 2;
    default:
        break;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int QuorvelStyle::styleHint(
    StyleHint hint, const QStyleOption* option, const QWidget* widget, QStyleHintReturn* returnData) const
{
    // Holds as long as drawComplexControl reads only State_MouseOver and State_Sunken for the
    // thumb.
    if (hint == kBarsAlikeFlashed)
        return 1; // the bar is drawn without regard to State_On
    switch (hint) {
    case SH_ScrollBar_Transient:
        return 1;
    // A menu too tall for the screen scrolls instead of breaking into columns.
    case SH_Menu_Scrollable:
        return 1;
    case SH_DialogButtonBox_ButtonsHaveIcons:
        return 0;
    default:
        break;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}
