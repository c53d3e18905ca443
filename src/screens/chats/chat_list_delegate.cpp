/*
 * Paints each item of the chat list by hand and tells the view how tall it is. A paint call
 * switches on the item's kind; conversation rows go through a store of pixmaps, so an unchanged
 * row is copied instead of drawn again, while the other kinds are drawn directly. Positions are
 * worked out as for a left-to-right layout and then mirrored inside the card when the view runs
 * right to left. The heights returned to the view and the offsets used when painting describe the
 * same layouts, so they have to change together.
 */
#include "screens/chats/chat_list_screen.h"

#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/devices/link_models.h"
#include "theme/serial_bands.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/icons.h"
#include "widgets/paint_kit.h"

#include <QDataStream>
#include <QFontMetricsF>
#include <QIODevice>
#include <QPainter>

#include <cmath>

namespace {

// Fixed colours that do not come from the theme's tokens: they are the same in light and dark,
// which is why the row cache key does not list them.
constexpr QRgb kBlue = 0xFF1976F3;
constexpr QRgb kPurple = 0xFFB62BFF;
constexpr QRgb kDanger = 0xFFF04455;
// Radius of the card's fill. The ring's outer edge uses this plus its 1.25 px width, and paintRow
// clips the end rows of a section with the same radius, so the three have to stay in step.
constexpr double kCardRadius = 20;

// Reflects a box inside `within`, so its distance from the left edge becomes its distance from the
// right edge. The + 1 is needed because QRect::right() is the last pixel inside, not the edge.
// With `within` at left 16 and 300 wide, right() is 315; a box from 30 to 80 moves to 16 + 315 + 1
// - 80 = 252 and ends at 302, 14 px from the edge at 316, as it was 14 px from 16 before.
QRectF mirrored(const QRectF& box, const QRect& within, bool rtl)
{
    if (!rtl)
        return box;
    QRectF out = box;
    out.moveLeft(within.left() + within.right() + 1 - box.right());
    return out;
}

// A card painted behind list items: the glass fill and its ring.
void paintCard(QPainter& p, const QRectF& card, const QuorvelTokens& tokens, bool dark)
{
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(tokens.card, dark ? 0.86 : 0.94));
    // The fill is inset by the ring's 1.25 px and the ring's outer radius is larger by the same
    // amount, so both corners share a centre and fill and ring meet without a gap. The painted
    // area is one pixel larger on every side to leave room for smoothed edges.
    serialbands::paint(p, card.toAlignedRect().adjusted(-1, -1, 1, 1), serialbands::kShapeLines, [&] {
        p.drawPath(paintkit::roundedRect(card.adjusted(1.25, 1.25, -1.25, -1.25), kCardRadius));
        paintkit::fillRing(p, card, kCardRadius + 1.25, 1.25,
            dark ? QBrush(withOpacity(QColor(kBlue), 0.45)) : QBrush(tokens.hairline));
    });
}

// A round orb with a glyph (the painted form of the icon orb).
void paintOrb(QPainter& p, const QRectF& box, Icon icon, const QColor& color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(color, 0.16));
    p.drawEllipse(box);
    p.setPen(QPen(withOpacity(color, 0.45), 1));
    p.setBrush(Qt::NoBrush);
    // Half a pixel of inset keeps the 1 px outline inside the box, since a pen is centred on the
    // shape it strokes.
    p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    const double s = box.width() * 0.44;
    paintIcon(p, icon, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), color);
}

// A magnifier with a slash: the "no matches" glyph.
void paintNoMatch(QPainter& p, const QRectF& box, const QColor& color)
{
    p.setPen(QPen(color, box.width() * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // All sizes are shares of the box, so the glyph scales with it. In a 26 px box the lens has a
    // radius of 7.28 around a point 10.92 px in from the left and top. The handle starts 0.72 of
    // the radius along both axes, which on the diagonal is just about the lens's rim.
    const double r = box.width() * 0.28;
    const QPointF c(box.left() + box.width() * 0.42, box.top() + box.height() * 0.42);
    p.drawEllipse(c, r, r);
    p.drawLine(c + QPointF(r * 0.72, r * 0.72), QPointF(box.right(), box.bottom()));
    p.drawLine(QPointF(box.left(), box.bottom()), QPointF(box.right(), box.top()));
}

// A negative width, which a very narrow view can produce, is treated as 0 before it reaches the
// metrics.
QString elided(const QString& text, const QFont& font, double width)
{
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, std::max(0.0, width));
}

// The card's slice behind one row, clipped to the row: the whole card on the first and last rows of
// a section (`rounded`), a plain band with the ring's two sides on the rows between.
void paintRowCard(QPainter& p, const QRect& cardClip, const QRectF& card, bool rounded,
    const QuorvelTokens& tokens, bool dark)
{
    p.save();
    // The card handed in can be taller than the row, so this clip is what cuts off the parts
    // belonging to the neighbouring rows.
    p.setClipRect(cardClip);
    if (rounded) {
        paintCard(p, card, tokens, dark);
    } else {
        // Opacity, ring width and ring colour repeat those of paintCard. If one side changes
        // alone, a seam shows where a middle row meets the first or last row of the section.
        p.fillRect(
            QRectF(cardClip).adjusted(1.25, 0, -1.25, 0), withOpacity(tokens.card, dark ? 0.86 : 0.94));
        const QColor ring = dark ? withOpacity(QColor(kBlue), 0.45) : tokens.hairline;
        p.fillRect(QRectF(cardClip.left(), cardClip.top(), 1.25, cardClip.height()), ring);
        p.fillRect(QRectF(cardClip.right() + 1 - 1.25, cardClip.top(), 1.25, cardClip.height()), ring);
    }
    p.restore();
}

// Avatar: a glow in the row's colour, the brand disc with initials or the group glyph, the dot.
void paintRowAvatar(QPainter& p, const QRectF& avatar, const QColor& color, const chatrow::RowView& view,
    const QuorvelTokens& tokens, bool rtl)
{
    // Fonts are made once: building them per row costs more than painting it.
    static const QFont initialsFont = quorvelFont(16, 800);
    p.setPen(Qt::NoPen);
    QLinearGradient disc(avatar.topLeft(), avatar.bottomRight());
    disc.setColorAt(0, color);
    disc.setColorAt(1, lerpColor(color, QColor(kPurple), 0.55));
    // The glow reaches 3 px beyond the avatar, so the area passed here is grown by 4 px to hold it
    // with its smoothed edge.
    serialbands::paint(p, avatar.toAlignedRect().adjusted(-4, -4, 4, 4), serialbands::kShapeLines, [&] {
        p.setBrush(withOpacity(color, 0.22));
        p.drawEllipse(avatar.adjusted(-3, -3, 3, 3));
        p.setBrush(disc);
        p.drawEllipse(avatar);
    });
    p.setBrush(disc);
    if (view.group) {
        const QRectF glyph = avatar.adjusted(12, 12, -12, -12);
        paintIcon(p, Icon::group, glyph, Qt::white);
    } else {
        p.setPen(Qt::white);
        p.setFont(initialsFont);
        p.drawText(avatar, Qt::AlignCenter, view.initials);
    }
    if (view.online) {
        // The avatar's box is already mirrored when it arrives, so the dot picks its side directly
        // instead of being mirrored again. Its 2 px outline in the card's colour sets it apart
        // from the disc.
        const QRectF dot(rtl ? avatar.left() : avatar.right() - 12, avatar.bottom() - 12, 12, 12);
        p.setPen(QPen(tokens.card, 2));
        p.setBrush(tokens.mint);
        p.drawEllipse(dot);
    }
}

// A row's text column, between the avatar and the dot button, mirrored for right-to-left.
struct RowColumn {
    // The row's card without the section's top and bottom padding. `textStart` and `textEnd` are
    // left-to-right positions even in a right-to-left layout; a box turns to the real side only in
    // place(), so widths can be added up from the start side in both layouts.
    QRect cardRow;
    bool rtl;
    double textStart;
    double textEnd;

    QRectF place(double x, double y, double w, double h) const
    {
        return mirrored(QRectF(x, y, w, h), cardRow, rtl);
    }
};

// The text column's two lines: the name with its marks and the time; then presence, the block mark,
// the preview and the unread badge.
void paintRowTexts(QPainter& p, const RowColumn& column, const chatrow::RowView& view,
    const QuorvelTheme& theme, const QWidget* widget)
{
    // Fonts and their metrics are made once: building them per row costs more than painting it.
    static const QFont nameFont = quorvelFont(16, 700);
    static const QFont timeFont = quorvelFont(12, 600);
    static const QFont previewFont = quorvelFont(13.5);
    static const QFont onlineFont = quorvelFont(13, 700);
    static const QFont badgeFont = quorvelFont(11.5, 800);
    static const QFontMetricsF nameMetrics(nameFont);
    static const QFontMetricsF timeMetrics(timeFont);
    static const QFontMetricsF previewMetrics(previewFont);
    static const QFontMetricsF onlineMetrics(onlineFont);
    static const QFontMetricsF badgeMetrics(badgeFont);
    const QuorvelTokens& tokens = theme.tokens;
    const double textStart = column.textStart;
    const double textEnd = column.textEnd;
    const double textWidth = textEnd - textStart;
    // Includes the 8 px gap between name and time; with no time the name gets that room too.
    const double timeWidth = view.time.isEmpty() ? 0 : timeMetrics.horizontalAdvance(view.time) + 8;
    const double top = column.cardRow.top() + 16;
    const auto place = [&](double x, double y, double w, double h) { return column.place(x, y, w, h); };
    // Each mark takes 18 px: a 14 px icon and a 4 px gap. With a 220 px column, a time of 40 + 8
    // px and both marks, the name may use 220 - 48 - 36 = 136 px. The second mark then ends at 136
    // + 4 + 18 + 14 = 172, exactly where the time's box begins.
    const double verifiedWidth = (view.verified ? 18 : 0) + (view.keyChanged ? 18 : 0);
    const QString name = nameMetrics.elidedText(
        view.label, Qt::ElideRight, std::max(0.0, textWidth - timeWidth - verifiedWidth));
    const double nameWidth = nameMetrics.horizontalAdvance(name);
    p.setFont(nameFont);
    p.setPen(tokens.textPrimary);
    const Qt::LayoutDirection window = column.rtl ? Qt::RightToLeft : Qt::LeftToRight;
    drawOwnDirectionLine(p, place(textStart, top, nameWidth + 1, 20), name, window);
    // The marks follow the elided name's real width, not the column's end, so they stay next to a
    // short name.
    double markAt = textStart + nameWidth + 4;
    if (view.verified) {
        paintIcon(p, Icon::checkCircle, place(markAt, top + 3, 14, 14), tokens.mint);
        markAt += 18;
    }
    if (view.keyChanged)
        paintIcon(p, Icon::error, place(markAt, top + 3, 14, 14), tokens.danger);
    if (!view.time.isEmpty()) {
        p.setFont(timeFont);
        p.setPen(view.timeHighlighted ? theme.ink(tokens.mint) : tokens.textMuted);
        p.drawText(
            place(textEnd - timeWidth, top, timeWidth, 20), Qt::AlignVCenter | Qt::AlignRight, view.time);
    }
    // The second line is filled from the start: each part that is present moves `x` on by its
    // width and an 8 px gap, and the preview takes what is left before the badge.
    double x = textStart;
    const double line2 = top + 24;
    if (view.online) {
        const QString online = L10n::of(widget).t("chat_online");
        const double w = onlineMetrics.horizontalAdvance(online);
        p.setFont(onlineFont);
        p.setPen(theme.ink(tokens.mint));
        p.drawText(place(x, line2, w + 1, 20), Qt::AlignVCenter | Qt::AlignLeft, online);
        x += w + 8;
    }
    if (!view.blockMark.isEmpty()) {
        const double w = onlineMetrics.horizontalAdvance(view.blockMark);
        p.setFont(onlineFont);
        p.setPen(QColor(0xF0, 0x44, 0x55));
        p.drawText(place(x, line2, w + 1, 20), Qt::AlignVCenter | Qt::AlignLeft, view.blockMark);
        x += w + 8;
    }
    double badgeWidth = 0;
    // At least 20 px wide, equal to its height, so a short count sits in a circle: text of 7 px
    // gives 19, raised to 20, while text of 15 px gives a 27 px pill. A width of 0 means there is
    // no badge and gives its gap back to the preview.
    if (!view.badge.isEmpty())
        badgeWidth = std::max(20.0, badgeMetrics.horizontalAdvance(view.badge) + 12);
    p.setFont(previewFont);
    p.setPen(tokens.textSecondary);
    // Presence text, block mark and badge can together be wider than the column, which makes this
    // negative; the elided text is therefore computed for at least 0.
    const double previewWidth = textEnd - x - (badgeWidth > 0 ? badgeWidth + 8 : 0);
    drawOwnDirectionLine(p, place(x, line2, previewWidth, 20),
        previewMetrics.elidedText(view.preview, Qt::ElideRight, std::max(0.0, previewWidth)), window);
    if (badgeWidth > 0) {
        const QRectF pill = place(textEnd - badgeWidth, line2, badgeWidth, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(pill));
        p.drawRoundedRect(pill, 10, 10);
        p.setFont(badgeFont);
        p.setPen(Qt::white);
        p.drawText(pill, Qt::AlignCenter, view.badge);
    }
}

// The dot button: mint, blue and purple dots, 5 px, 3 px apart.
void paintRowDots(QPainter& p, const QRectF& dots)
{
    const QColor dotColors[] = {QColor(0xFF00E5A0u), QColor(kBlue), QColor(kPurple)};
    // Three dots and two gaps are 21 px high, so the stack starts 10.5 px above the centre, and
    // the step of 8 is one dot plus one gap. For a centre at 40 the dots start at 29.5, 37.5 and
    // 45.5.
    const double dotsTop = dots.center().y() - (3 * 5 + 2 * 3) / 2.0;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(dotColors[i]);
        p.drawEllipse(QRectF(dots.center().x() - 2.5, dotsTop + i * 8, 5, 5));
    }
}
} // namespace

// ---- ChatRowGeometry

QRect ChatRowGeometry::card(const QRect& rowRect)
{
    return rowRect.adjusted(kSideMargin, 0, -kSideMargin, 0);
}

// Expects the row without its section padding: the avatar is centred in kHeight measured from the
// rect's top, so passing the first row's full rect would place it 6 px too high.
QRectF ChatRowGeometry::avatar(const QRect& rowRect, bool rtl)
{
    const QRect c = card(rowRect);
    return mirrored(QRectF(c.left() + 14, c.top() + (kHeight - kAvatar) / 2.0, kAvatar, kAvatar), c, rtl);
}

// Takes the same unpadded row as avatar(). In left-to-right terms the box starts 30 px before the
// card's last pixel; paintRow ends the text column 36 px before it, which leaves 6 px between
// them.
QRectF ChatRowGeometry::triDot(const QRect& rowRect, bool rtl)
{
    const QRect c = card(rowRect);
    return mirrored(QRectF(c.right() - 30, c.top() + 14, 26, kHeight - 28), c, rtl);
}

// ---- ChatListDelegate

ChatListDelegate::ChatListDelegate(ChatListView* view, RowViewSource rows)
    : QStyledItemDelegate(view)
    , _view(view)
    , _rows(std::move(rows))
{
}

QSize ChatListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto kind = ChatListModel::Kind(index.data(ChatListModel::KindRole).toInt());
    const int width = option.rect.width();
    switch (kind) {
    case ChatListModel::Kind::row: {
        // The cast relies on the view showing a ChatListModel directly; a proxy model in between
        // would make it invalid.
        const auto* model = static_cast<const ChatListModel*>(index.model());
        const auto& it = model->item(index.row());
        // The first row of a card starts below the card's top edge; the last ends above its bottom.
        return {width,
            ChatRowGeometry::kHeight + (it.indexInSection == 0 ? 6 : 0)
                + (it.indexInSection == it.sectionSize - 1 ? 6 : 0)};
    }
    case ChatListModel::Kind::contactsHeader:
        return {width, 44};
    case ChatListModel::Kind::sectionLabel:
        return {width, 44};
    case ChatListModel::Kind::empty:
        // Space above, orb, gap, title, body block and space below, 230 px in total. paintEmpty
        // places its parts by the same numbers, so a change there needs one here.
        return {width, 40 + 64 + 16 + 26 + 44 + 40};
    case ChatListModel::Kind::privacyFooter:
        return {width, 16 + 76};
    case ChatListModel::Kind::hero:
        return {width, 14 + 150};
    case ChatListModel::Kind::bottomMargin:
        return {width, 100};
    }
    return {width, 0};
}

void ChatListDelegate::paint(
    QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const ChatListModel*>(index.model());
    const auto& it = model->item(index.row());
    QPainter& p = *painter;
    // The branches leave pens, brushes, fonts and clips changed; this save and the restore at the
    // end keep them from reaching the next item. The base class's paint is not called, so no
    // style-drawn selection or hover appears.
    p.save();
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    switch (it.kind) {
    case ChatListModel::Kind::row:
        paintRowLayer(p, option.rect, index.row(), it);
        break;
    case ChatListModel::Kind::contactsHeader:
        paintContactsHeader(p, option.rect);
        break;
    case ChatListModel::Kind::sectionLabel:
        paintSectionLabel(p, option.rect, it);
        break;
    case ChatListModel::Kind::empty:
        paintEmpty(p, option.rect);
        break;
    case ChatListModel::Kind::privacyFooter:
        paintPrivacyFooter(p, option.rect);
        break;
    case ChatListModel::Kind::hero:
        paintHero(p, option.rect);
        break;
    case ChatListModel::Kind::bottomMargin:
        break;
    }
    p.restore();
}

void ChatListDelegate::paintRowLayer(
    QPainter& p, const QRect& rect, int row, const ChatListModel::Item& it) const
{
    // A row being swiped moves every frame, and a scaled painter would blur a kept drawing: drawn
    // directly.
    if (_view->swipeOffset(row) != 0 || p.transform().type() > QTransform::TxTranslate) {
        // Drops the row's kept picture, so the next paint through the cache starts afresh.
        _layers.remove(row);
        paintRow(p, rect, row, it);
        return;
    }
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Everything the drawing depends on.
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const chatrow::RowView view = _rows(row);
    // The row's inputs are written into one byte string, and a different string means the picture
    // is out of date. A value that paintRow starts to depend on must be added here, or the row
    // keeps showing the old picture. Only the size of the rect is included, not its position, so
    // scrolling reuses the pixmap. Layers are stored by row number; when rows move, the contact id
    // and texts in the key force a redraw.
    QByteArray key;
    {
        QDataStream out(&key, QIODevice::WriteOnly);
        out << view.contactId << view.label << view.initials << view.group << view.online << view.verified
            << view.keyChanged << view.selected << view.time << view.timeHighlighted << view.preview
            << view.badge << view.blockMark << int(it.section) << it.indexInSection << it.sectionSize
            << rect.size() << dpr << int(theme.brightness) << tokens.card << tokens.raised << tokens.hairline
            << tokens.textPrimary << tokens.textSecondary << tokens.textMuted << tokens.mint
            << theme.ink(tokens.mint) << int(_view->layoutDirection())
            << (_view->hasFocus() && _view->currentIndex().row() == row);
    }
    // A row without a layer gets an empty one here, whose null pixmap makes the test below draw
    // it. The rect is renewed even when the picture is reused, because the clean-up at the end
    // judges by it.
    RowLayer& layer = _layers[row];
    layer.rect = rect;
    if (layer.key != key || layer.pixmap.isNull()) {
        layer.key = key;
        // The pixmap is sized in device pixels and then told its ratio, so it stays sharp: a 360 x
        // 80 row at ratio 2 gets 720 x 160 pixels. It has to be cleared because a new QPixmap has
        // undefined content and the margins beside the card are not painted.
        layer.pixmap = QPixmap((QSizeF(rect.size()) * dpr).toSize());
        layer.pixmap.setDevicePixelRatio(dpr);
        layer.pixmap.fill(Qt::transparent);
        QPainter q(&layer.pixmap);
        q.setRenderHints(p.renderHints());
        // paintRow works in the viewport's coordinates; this moves the row's corner to the
        // pixmap's origin.
        q.translate(-rect.topLeft());
        paintRow(q, rect, row, it);
        // Counts pictures drawn into layers; rows painted directly while swiped or scaled are not
        // counted.
        ++_rowsDrawn;
    }
    p.drawPixmap(rect.topLeft(), layer.pixmap);
    // Only rows on screen keep their layers.
    const QRect shown = _view->viewport()->rect();
    // Cleans up only when there are clearly more layers than rows that fit: an 800 px viewport and
    // an 80 px row allow 10 + 3 = 13. The lower bound of 1 avoids dividing by zero for a row
    // without height. The layer has to be drawn before this loop, which may remove entries from
    // the container it refers into.
    if (_layers.size() > shown.height() / std::max(1, rect.height()) + 3) {
        for (auto i = _layers.begin(); i != _layers.end();)
            i = i->rect.intersects(shown) ? std::next(i) : _layers.erase(i);
    }
}

void ChatListDelegate::paintRow(QPainter& p, const QRect& full, int row, const ChatListModel::Item& it) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const bool dark = theme.brightness == Brightness::dark;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const bool first = it.indexInSection == 0;
    const bool last = it.indexInSection == it.sectionSize - 1;
    // The row proper, without the card's top and bottom padding.
    const QRect rect = full.adjusted(0, first ? 6 : 0, 0, last ? -6 : 0);
    const QRect cardRow = ChatRowGeometry::card(rect);
    const QRect cardClip = ChatRowGeometry::card(full);
    // The card this row belongs to: its rounded corners show on the first and last rows only, so the
    // rows between paint a plain band with the ring's two sides.
    const QRectF card
        = QRectF(cardClip).adjusted(0, first ? 0 : -kCardRadius * 2, 0, last ? 0 : kCardRadius * 2);
    // On the first of several rows the card reaches 2 * 20 = 40 px below the row, so its lower
    // corners and bottom ring fall outside `cardClip` and the side facing the next row looks open.
    // The last row does the same upwards. A section's only row is not extended and shows all four
    // corners.
    paintRowCard(p, cardClip, card, first || last, tokens, dark);

    const chatrow::RowView view = _rows(row);
    const double offset = _view->swipeOffset(row);
    p.save();
    // Keeps the swipe colour and the selection fill from covering the card's rounded corners. The
    // next clip is intersected with this one for end rows; a middle row has no corners to keep, so
    // there it simply replaces the clip.
    if (first || last)
        p.setClipPath(paintkit::roundedRect(card, kCardRadius));
    p.setClipRect(cardRow, (first || last) ? Qt::IntersectClip : Qt::ReplaceClip);
    // Drawn before the painter is moved, so the coloured background stays in place while the row's
    // content slides over it. The clip was also set before the move and stays with the card.
    if (offset != 0)
        paintSwipeBackground(p, cardRow, row, offset, rtl);
    p.translate(offset, 0);
    // Comes after the swipe background, which therefore keeps its full strength; only the blocked
    // row's own content is dimmed, until the restore below.
    if (it.section == chatlist::Section::blocked)
        p.setOpacity(0.7);

    if (view.selected) {
        p.fillRect(cardRow, withOpacity(tokens.raised, 0.45));
        const QRectF bar
            = mirrored(QRectF(cardRow.left(), cardRow.top() + 8, 3, cardRow.height() - 16), cardRow, rtl);
        p.fillRect(bar, brandGradient(bar));
    }

    // The row the keyboard is on, while the list has the focus: a ring inside the card.
    if (_view->hasFocus() && _view->currentIndex().row() == row) {
        p.setPen(QPen(QColor(kBlue), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(cardRow).adjusted(3, 3, -3, -3), 12, 12);
    }

    const QColor color = chatlist::avatarColor(it.section, view.contactId, tokens.textMuted);
    paintRowAvatar(p, ChatRowGeometry::avatar(rect, rtl), color, view, tokens, rtl);
    // The end of the column leaves room for the dot button, and both ends are left-to-right
    // positions that the column mirrors itself.
    const RowColumn column{
        cardRow, rtl, double(cardRow.left() + ChatRowGeometry::kTextStart), double(cardRow.right() - 36)};
    paintRowTexts(p, column, view, theme, _view);
    paintRowDots(p, ChatRowGeometry::triDot(rect, rtl));
    p.restore();

    // Drawn after the restore, so the divider neither slides with a swipe nor fades in a blocked
    // row. It lies on the row's last pixel line, and the last row has none because the card's ring
    // closes the section.
    if (!last) {
        // The divider starts under the text, not under the avatar.
        const QRectF divider
            = column.place(column.textStart, rect.bottom(), cardRow.right() - column.textStart, 1);
        p.fillRect(divider, tokens.hairline);
    }
}

// Called only for an offset other than 0; the offset's sign picks the side, its size is not used.
// The whole card is filled, however far the row has moved.
void ChatListDelegate::paintSwipeBackground(
    QPainter& p, const QRect& card, int row, double offset, bool rtl) const
{
    const auto* model = static_cast<const ChatListModel*>(_view->model());
    const auto& it = model->item(row);
    const Conversation* conversation = model->conversationAt(row);
    // Moving right is start to end in a left-to-right layout.
    const bool startToEnd = rtl ? offset < 0 : offset > 0;
    const bool archived = it.section == chatlist::Section::archived;
    const bool blocked = it.section == chatlist::Section::blocked;
    const auto action = chatrow::swipeAction(
        startToEnd ? chatrow::SwipeDirection::startToEnd : chatrow::SwipeDirection::endToStart,
        conversation && conversation->contact.accountId.has_value(), archived, blocked);
    // False for a missing conversation as well as for one without an account id, so both get the
    // archive label on the start side.
    const bool hasAccount = conversation && conversation->contact.accountId.has_value();
    // A group's start-to-end background still shows the archive label: the swipe then does nothing.
    const QString label = startToEnd
        ? chatrow::swipeLabel(hasAccount ? action : chatrow::SwipeAction::archive, L10n::of(_view))
        : chatrow::swipeLabel(chatrow::SwipeAction::askDelete, L10n::of(_view));
    const Icon icon = startToEnd ? (blocked ? Icon::lockOpen : Icon::restore) : Icon::error;
    if (startToEnd)
        p.fillRect(card, brandGradient(card));
    else
        p.fillRect(card, QColor(kDanger));
    const QFont font = quorvelFont(14, 800);
    const double labelWidth = QFontMetricsF(font).horizontalAdvance(label);
    p.setFont(font);
    p.setPen(Qt::white);
    // Start side: icon then label; end side: label then icon.
    const double iconSize = 20;
    // On the end side the position depends on the label's width, so the label is measured first.
    // With the card's last pixel at 335 and a 60 px label, x is 335 - 22 - 20 - 8 - 60 = 225; the
    // icon then runs from 293 to 313, 22 px before 335. `place` mirrors both afterwards.
    double x = startToEnd ? card.left() + 22 : card.right() - 22 - iconSize - 8 - labelWidth;
    const double y = card.center().y();
    const auto place
        = [&](double left, double w, double h) { return mirrored(QRectF(left, y - h / 2, w, h), card, rtl); };
    if (startToEnd) {
        paintIcon(p, icon, place(x, iconSize, iconSize), Qt::white);
        p.drawText(place(x + iconSize + 8, labelWidth + 1, 20), Qt::AlignVCenter | Qt::AlignLeft, label);
    } else {
        p.drawText(place(x, labelWidth + 1, 20), Qt::AlignVCenter | Qt::AlignLeft, label);
        paintIcon(p, icon, place(x + labelWidth + 8, iconSize, iconSize), Qt::white);
    }
}

void ChatListDelegate::paintSectionLabel(QPainter& p, const QRect& rect, const ChatListModel::Item& it) const
{
    const QuorvelTokens& tokens = QuorvelTheme::of(_view).tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const bool archived = it.section == chatlist::Section::archived;
    // Leaves 22 px of the 44 px item. The icon's box is 14 px wide and that high, so taking 4 px
    // off its top and bottom makes it a 14 px square.
    const QRect inner = ChatRowGeometry::card(rect).adjusted(4, 14, 0, -8);
    const auto place
        = [&](double x, double w) { return mirrored(QRectF(x, inner.top(), w, inner.height()), inner, rtl); };
    double x = inner.left();
    paintIcon(p, archived ? Icon::restore : Icon::errorOutline, place(x, 14).adjusted(0, 4, 0, -4),
        tokens.textMuted);
    x += 20;
    const QString text = L10n::of(_view).t(archived ? "chats_archived" : "chats_blocked");
    const QFont font = quorvelFont(11.5, 700, 1.2);
    const double w = QFontMetricsF(font).horizontalAdvance(text);
    p.setFont(font);
    p.setPen(tokens.textMuted);
    p.drawText(place(x, w + 2), Qt::AlignVCenter | Qt::AlignLeft, text);
    x += w + 8;
    // Only the archived label carries a count. Its pill is 22 - 4 = 18 px high and at least 18 px
    // wide, so a single digit gets a circle.
    if (archived) {
        const QString count = QString::number(it.sectionSize);
        const QFont countFont = quorvelFont(10.5, 800);
        const double cw = std::max(18.0, QFontMetricsF(countFont).horizontalAdvance(count) + 10);
        const QRectF pill = place(x, cw).adjusted(0, 2, 0, -2);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(tokens.textMuted, 0.18));
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        p.setFont(countFont);
        p.setPen(tokens.textSecondary);
        p.drawText(pill, Qt::AlignCenter, count);
    }
}

void ChatListDelegate::paintContactsHeader(QPainter& p, const QRect& rect) const
{
    const QuorvelTokens& tokens = QuorvelTheme::of(_view).tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const QRect inner = ChatRowGeometry::card(rect).adjusted(4, 10, -4, -6);
    p.setFont(quorvelFont(17, 800));
    p.setPen(tokens.textPrimary);
    // An absolute side: a relative one is mirrored again by a painter that reads right to left.
    p.drawText(inner, Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft),
        L10n::of(_view).t("contacts_header"));
    const QString add = L10n::of(_view).t("add_contact");
    const QFont font = quorvelFont(14, 700);
    const double w = QFontMetricsF(font).horizontalAdvance(add);
    // The link is laid out backwards from the card's end, so its text is measured first. The plus
    // takes 18 px and a 4 px gap before it: for an 80 px text it runs from 102 to 84 px before the
    // end.
    const QRectF text = mirrored(QRectF(inner.right() - w, inner.top(), w + 1, inner.height()), inner, rtl);
    p.setFont(font);
    p.setPen(tokens.cyan);
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, add);
    const QRectF plus = mirrored(QRectF(inner.right() - w - 22, inner.center().y() - 9, 18, 18), inner, rtl);
    paintIcon(p, Icon::add, plus, tokens.cyan);
}

void ChatListDelegate::paintEmpty(QPainter& p, const QRect& rect) const
{
    const QuorvelTokens& tokens = QuorvelTheme::of(_view).tokens;
    const auto* model = static_cast<const ChatListModel*>(_view->model());
    // A search without results and a list without conversations share this item; the model's query
    // decides which title and body are shown.
    const auto texts = chatlist::emptyTexts(
        model->hasQuery() ? chatlist::EmptyKind::noMatches : chatlist::EmptyKind::noConversations,
        L10n::of(_view));
    const QRect inner = ChatRowGeometry::card(rect);
    const QRectF orb(inner.center().x() - 32, rect.top() + 40, 64, 64);
    if (model->hasQuery()) {
        paintOrb(p, orb, Icon::info, Qt::transparent);
        paintNoMatch(p, orb.adjusted(19, 19, -19, -19), QColor(kBlue));
        p.setPen(QPen(withOpacity(QColor(kBlue), 0.45), 1));
        p.setBrush(withOpacity(QColor(kBlue), 0.16));
        p.drawEllipse(orb);
        paintNoMatch(p, orb.adjusted(19, 19, -19, -19), QColor(kBlue));
    } else {
        paintOrb(p, orb, Icon::chatBubble, QColor(kBlue));
    }
    p.setFont(quorvelFont(18, 800));
    p.setPen(tokens.textPrimary);
    p.drawText(QRectF(inner.left(), orb.bottom() + 16, inner.width(), 26), Qt::AlignCenter, texts.title);
    p.setFont(quorvelFont(14));
    p.setPen(tokens.textSecondary);
    // Starts 44 px below the orb: the 16 px gap, the 26 px title and 2 px more. A longer body
    // wraps inside 20 px side margins.
    p.drawText(QRectF(inner.left() + 20, orb.bottom() + 44, inner.width() - 40, 40),
        Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, texts.body);
}

void ChatListDelegate::paintPrivacyFooter(QPainter& p, const QRect& rect) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    // The 16 px taken off the top is the gap that sizeHint adds above this 76 px card.
    const QRect card = ChatRowGeometry::card(rect).adjusted(0, 16, 0, 0);
    paintCard(p, card, tokens, theme.brightness == Brightness::dark);
    const QRectF orb = mirrored(QRectF(card.left() + 16, card.center().y() - 20, 40, 40), card, rtl);
    paintOrb(p, orb, Icon::lock, QColor(kPurple));
    // Text starts at 68: 16 px of margin, the 40 px orb and a 12 px gap. The width gives up those
    // 68 px and 16 px at the far side.
    const QRectF title
        = mirrored(QRectF(card.left() + 68, card.top() + 16, card.width() - 84, 20), card, rtl);
    const QRectF line = mirrored(QRectF(card.left() + 68, card.top() + 38, card.width() - 84, 22), card, rtl);
    const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    p.setFont(quorvelFont(15, 800));
    p.setPen(tokens.textPrimary);
    const L10n l10n = L10n::of(_view);
    p.drawText(title, align, l10n.t("zk_title"));
    p.setFont(quorvelFont(12.5));
    p.setPen(tokens.textSecondary);
    // This line does not wrap, so it is shortened to fit; it must be measured in the font set on
    // the painter above, or the cut would land in the wrong place.
    p.drawText(line, align, elided(l10n.t("zk_body"), quorvelFont(12.5), line.width()));
}

void ChatListDelegate::paintHero(QPainter& p, const QRect& rect) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const QRect card = ChatRowGeometry::card(rect).adjusted(0, 14, 0, 0);
    // The glow belongs to the dark theme only and goes under the card, so it has to be painted
    // first.
    if (theme.brightness == Brightness::dark)
        paintkit::drawShadows(p, card, kCardRadius, neonGlow(QColor(0xFF00D9E8u), 26, -10));
    paintCard(p, card, tokens, theme.brightness == Brightness::dark);
    const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    // Gives up 20 px at each side and 70 px for the 52 px orb with its gap, so wrapped text does
    // not run under the orb.
    const double textWidth = card.width() - 40 - 70;
    const auto place = [&](double y, double h) {
        return mirrored(QRectF(card.left() + 20, card.top() + y, textWidth, h), card, rtl);
    };
    paintIcon(p, Icon::shieldCheck, mirrored(QRectF(card.left() + 20, card.top() + 22, 16, 16), card, rtl),
        tokens.mint);
    p.setFont(quorvelFont(12.5, 700));
    p.setPen(theme.ink(tokens.mint));
    // The line makes room for the 16 px shield and a 6 px gap. The box is already mirrored, so the
    // 22 px come off its right side in a right-to-left layout and off its left side otherwise.
    p.drawText(place(20, 20).adjusted(rtl ? 0 : 22, 0, rtl ? -22 : 0, 0), align,
        L10n::of(_view).t("hero_protected"));
    p.setFont(quorvelFont(21, 800));
    p.setPen(tokens.textPrimary);
    // The title's box runs from 48 to 104 and the body's from 104 to 140 within the 150 px card,
    // so making either taller also means changing the height in sizeHint.
    p.drawText(place(48, 56), align | Qt::TextWordWrap, L10n::of(_view).t("hero_title"));
    p.setFont(quorvelFont(12.5));
    p.setPen(tokens.textSecondary);
    p.drawText(place(104, 36), align | Qt::TextWordWrap, L10n::of(_view).t("hero_body"));
    const QRectF orb = mirrored(QRectF(card.right() - 20 - 52, card.center().y() - 26, 52, 52), card, rtl);
    paintOrb(p, orb, Icon::shield, tokens.cyan);
}
