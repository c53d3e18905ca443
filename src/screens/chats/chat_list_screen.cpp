#include "screens/chats/chat_list_screen.h"

#include "app/navigator.h"
#include "app/sheet_host.h"
#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/backdrop_slice.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/stories/story_strip.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/messenger.h"
#include "state/sessions/trust_center.h"
#include "theme/serial_bands.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"
#include "widgets/quorvel_logo.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QDataStream>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace {

constexpr QRgb kBlue = 0xFF1976F3;
constexpr QRgb kPurple = 0xFFB62BFF;
constexpr QRgb kDanger = 0xFFF04455;
constexpr double kCardRadius = 20;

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
    p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    const double s = box.width() * 0.44;
    paintIcon(p, icon, QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s), color);
}

// A magnifier with a slash: the "no matches" glyph.
void paintNoMatch(QPainter& p, const QRectF& box, const QColor& color)
{
    p.setPen(QPen(color, box.width() * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const double r = box.width() * 0.28;
    const QPointF c(box.left() + box.width() * 0.42, box.top() + box.height() * 0.42);
    p.drawEllipse(c, r, r);
    p.drawLine(c + QPointF(r * 0.72, r * 0.72), QPointF(box.right(), box.bottom()));
    p.drawLine(QPointF(box.left(), box.bottom()), QPointF(box.right(), box.top()));
}

QString elided(const QString& text, const QFont& font, double width)
{
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, std::max(0.0, width));
}

// What a row shows of a conversation: all of it but the loaded history, of which the newest message
// alone. The model keeps these rather than a share of the state's own list: a list still shared is
// copied on the state's next change to it, every conversation with its wire fingerprints and the
// changed one with all its loaded messages.
Conversation rowCopy(const Conversation& c)
{
    Conversation row(c.contact, c.messages.isEmpty() ? QList<Message>() : QList<Message>{c.messages.last()});
    row.unread = c.unread;
    row.typing = c.typing;
    row.historyComplete = c.historyComplete;
    row.pastWiresKnown = c.pastWiresKnown;
    row.group = c.group;
    row.typingMembers = c.typingMembers;
    return row;
}

} // namespace

// ---- ChatListModel

ChatListModel::ChatListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void ChatListModel::rebuild(
    QList<Conversation> conversations, const chatlist::Lookup& lookup, const QString& searchText)
{
    beginResetModel();
    _conversations.clear();
    _conversations.reserve(conversations.size());
    for (const Conversation& c : std::as_const(conversations))
        _conversations.append(rowCopy(c));
    conversations.clear();
    _hasQuery = !chatlist::normaliseQuery(searchText).isEmpty();
    _lookup = lookup;
    _searchText = searchText;
    _sections = chatlist::buildSections(_conversations, searchText, lookup);
    _items = itemsOf(_sections, int(_conversations.size()));
    endResetModel();
}

QList<ChatListModel::Item> ChatListModel::itemsOf(const chatlist::Sections& sections, int conversations)
{
    QList<Item> items;
    items.reserve(conversations + 8);
    items.append({Kind::contactsHeader});
    const auto addRows = [&items](const QList<int>& rows, chatlist::Section section) {
        for (int i = 0; i < rows.size(); ++i)
            items.append({Kind::row, rows[i], section, i, int(rows.size())});
    };
    if (sections.allEmpty())
        items.append({Kind::empty});
    else
        addRows(sections.active, chatlist::Section::active);
    if (!sections.archived.isEmpty()) {
        items.append({Kind::sectionLabel, -1, chatlist::Section::archived, 0, int(sections.archived.size())});
        addRows(sections.archived, chatlist::Section::archived);
    }
    if (!sections.blocked.isEmpty()) {
        items.append({Kind::sectionLabel, -1, chatlist::Section::blocked, 0, int(sections.blocked.size())});
        addRows(sections.blocked, chatlist::Section::blocked);
    }
    items.append({Kind::privacyFooter});
    items.append({Kind::hero});
    items.append({Kind::bottomMargin});
    return items;
}

bool ChatListModel::reorderRows(const ConversationList& conversations, const QStringList& changed)
{
    // The same conversations in another order (a message moved one to the top): the rows keep their
    // places and kinds, and those from the first row that shows another conversation to the last one
    // are reported changed, so that only they are painted again.
    QHash<QString, int> was;
    was.reserve(_conversations.size());
    for (qsizetype i = 0; i < _conversations.size(); ++i)
        was.insert(_conversations[i].contact.id, int(i));
    if (was.size() != _conversations.size())
        return false;
    QList<Conversation> next;
    next.reserve(conversations.size());
    for (const Conversation& c : conversations) {
        const auto at = was.constFind(c.contact.id);
        if (at == was.cend())
            return false;
        next.append(changed.contains(c.contact.id) ? rowCopy(c) : _conversations[*at]);
    }
    chatlist::Sections sections = chatlist::buildSections(next, _searchText, _lookup);
    QList<Item> items = itemsOf(sections, int(next.size()));
    if (items.size() != _items.size())
        return false;
    int first = -1;
    int last = -1;
    for (qsizetype row = 0; row < items.size(); ++row) {
        const Item& a = _items[row];
        const Item& b = items[row];
        if (a.kind != b.kind || a.section != b.section || a.indexInSection != b.indexInSection
            || a.sectionSize != b.sectionSize)
            return false;
        if (b.kind != Kind::row)
            continue;
        const QString& id = next[b.conversation].contact.id;
        if (id != _conversations[a.conversation].contact.id || changed.contains(id)) {
            first = first < 0 ? int(row) : first;
            last = int(row);
        }
    }
    _conversations = std::move(next);
    _sections = std::move(sections);
    _items = std::move(items);
    if (first >= 0)
        Q_EMIT dataChanged(index(first), index(last));
    return true;
}

bool ChatListModel::updateRows(const ConversationList& conversations, const QStringList& changed, bool placed)
{
    if (conversations.size() != _conversations.size())
        return false;
    if (placed)
        return reorderRows(conversations, changed);
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        if (conversations[i].contact.id != _conversations[i].contact.id)
            return false;
    }
    for (const QString& id : changed) {
        const int row = rowOf(id);
        if (row < 0)
            continue;
        const int at = _items[row].conversation;
        _conversations[at] = rowCopy(conversations[at]);
        Q_EMIT dataChanged(index(row), index(row));
    }
    return true;
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_items.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _items.size())
        return {};
    const Item& it = _items[index.row()];
    switch (role) {
    case KindRole:
        return int(it.kind);
    case ContactIdRole:
    case Qt::DisplayRole:
        return it.kind == Kind::row ? _conversations[it.conversation].contact.id : QString();
    default:
        return {};
    }
}

const Conversation* ChatListModel::conversationAt(int row) const
{
    if (row < 0 || row >= _items.size() || _items[row].kind != Kind::row)
        return nullptr;
    return &_conversations[_items[row].conversation];
}

int ChatListModel::rowOf(const QString& contactId) const
{
    for (int row = 0; row < _items.size(); ++row) {
        if (_items[row].kind == Kind::row && _conversations[_items[row].conversation].contact.id == contactId)
            return row;
    }
    return -1;
}

QStringList ChatListModel::contactIds(chatlist::Section section) const
{
    QStringList ids;
    for (const Item& it : _items) {
        if (it.kind == Kind::row && it.section == section)
            ids.append(_conversations[it.conversation].contact.id);
    }
    return ids;
}

// ---- ChatRowGeometry

QRect ChatRowGeometry::card(const QRect& rowRect)
{
    return rowRect.adjusted(kSideMargin, 0, -kSideMargin, 0);
}

QRectF ChatRowGeometry::avatar(const QRect& rowRect, bool rtl)
{
    const QRect c = card(rowRect);
    return mirrored(QRectF(c.left() + 14, c.top() + (kHeight - kAvatar) / 2.0, kAvatar, kAvatar), c, rtl);
}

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
        _layers.remove(row);
        paintRow(p, rect, row, it);
        return;
    }
    const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Everything the drawing depends on.
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const chatrow::RowView view = _rows(row);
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
    RowLayer& layer = _layers[row];
    layer.rect = rect;
    if (layer.key != key || layer.pixmap.isNull()) {
        layer.key = key;
        layer.pixmap = QPixmap((QSizeF(rect.size()) * dpr).toSize());
        layer.pixmap.setDevicePixelRatio(dpr);
        layer.pixmap.fill(Qt::transparent);
        QPainter q(&layer.pixmap);
        q.setRenderHints(p.renderHints());
        q.translate(-rect.topLeft());
        paintRow(q, rect, row, it);
        ++_rowsDrawn;
    }
    p.drawPixmap(rect.topLeft(), layer.pixmap);
    // Only rows on screen keep their layers.
    const QRect shown = _view->viewport()->rect();
    if (_layers.size() > shown.height() / std::max(1, rect.height()) + 3) {
        for (auto i = _layers.begin(); i != _layers.end();)
            i = i->rect.intersects(shown) ? std::next(i) : _layers.erase(i);
    }
}

void ChatListDelegate::paintRow(QPainter& p, const QRect& full, int row, const ChatListModel::Item& it) const
{
    // Fonts and their metrics are made once: building them per row costs more than painting it.
    static const QFont nameFont = quorvelFont(16, 700);
    static const QFont timeFont = quorvelFont(12, 600);
    static const QFont previewFont = quorvelFont(13.5);
    static const QFont initialsFont = quorvelFont(16, 800);
    static const QFont onlineFont = quorvelFont(13, 700);
    static const QFont badgeFont = quorvelFont(11.5, 800);
    static const QFontMetricsF nameMetrics(nameFont);
    static const QFontMetricsF timeMetrics(timeFont);
    static const QFontMetricsF previewMetrics(previewFont);
    static const QFontMetricsF onlineMetrics(onlineFont);
    static const QFontMetricsF badgeMetrics(badgeFont);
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
    p.save();
    p.setClipRect(cardClip);
    if (first || last) {
        paintCard(p, card, tokens, dark);
    } else {
        p.fillRect(
            QRectF(cardClip).adjusted(1.25, 0, -1.25, 0), withOpacity(tokens.card, dark ? 0.86 : 0.94));
        const QColor ring = dark ? withOpacity(QColor(kBlue), 0.45) : tokens.hairline;
        p.fillRect(QRectF(cardClip.left(), cardClip.top(), 1.25, cardClip.height()), ring);
        p.fillRect(QRectF(cardClip.right() + 1 - 1.25, cardClip.top(), 1.25, cardClip.height()), ring);
    }
    p.restore();

    const chatrow::RowView view = _rows(row);
    const double offset = _view->swipeOffset(row);
    p.save();
    if (first || last)
        p.setClipPath(paintkit::roundedRect(card, kCardRadius));
    p.setClipRect(cardRow, (first || last) ? Qt::IntersectClip : Qt::ReplaceClip);
    if (offset != 0)
        paintSwipeBackground(p, cardRow, row, offset, rtl);
    p.translate(offset, 0);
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

    // Avatar: a glow in the row's colour, the brand disc with initials or the group glyph, the dot.
    const QColor color = chatlist::avatarColor(it.section, view.contactId, tokens.textMuted);
    const QRectF avatar = ChatRowGeometry::avatar(rect, rtl);
    p.setPen(Qt::NoPen);
    QLinearGradient disc(avatar.topLeft(), avatar.bottomRight());
    disc.setColorAt(0, color);
    disc.setColorAt(1, lerpColor(color, QColor(kPurple), 0.55));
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
        const QRectF dot(rtl ? avatar.left() : avatar.right() - 12, avatar.bottom() - 12, 12, 12);
        p.setPen(QPen(tokens.card, 2));
        p.setBrush(tokens.mint);
        p.drawEllipse(dot);
    }

    // Text column.
    const QRectF dots = ChatRowGeometry::triDot(rect, rtl);
    const double textStart = cardRow.left() + ChatRowGeometry::kTextStart;
    const double textEnd = cardRow.right() - 36;
    const double textWidth = textEnd - textStart;
    const double timeWidth = view.time.isEmpty() ? 0 : timeMetrics.horizontalAdvance(view.time) + 8;
    const double top = cardRow.top() + 16;
    const auto place
        = [&](double x, double y, double w, double h) { return mirrored(QRectF(x, y, w, h), cardRow, rtl); };
    const double verifiedWidth = (view.verified ? 18 : 0) + (view.keyChanged ? 18 : 0);
    const QString name = nameMetrics.elidedText(
        view.label, Qt::ElideRight, std::max(0.0, textWidth - timeWidth - verifiedWidth));
    const double nameWidth = nameMetrics.horizontalAdvance(name);
    p.setFont(nameFont);
    p.setPen(tokens.textPrimary);
    const Qt::LayoutDirection window = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    drawOwnDirectionLine(p, place(textStart, top, nameWidth + 1, 20), name, window);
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
    double x = textStart;
    const double line2 = top + 24;
    if (view.online) {
        const QString online = L10n::of(_view).t("chat_online");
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
    if (!view.badge.isEmpty())
        badgeWidth = std::max(20.0, badgeMetrics.horizontalAdvance(view.badge) + 12);
    p.setFont(previewFont);
    p.setPen(tokens.textSecondary);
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

    // The dot button: mint, blue and purple dots, 5 px, 3 px apart.
    const QColor dotColors[] = {QColor(0xFF00E5A0u), QColor(kBlue), QColor(kPurple)};
    const double dotsTop = dots.center().y() - (3 * 5 + 2 * 3) / 2.0;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(dotColors[i]);
        p.drawEllipse(QRectF(dots.center().x() - 2.5, dotsTop + i * 8, 5, 5));
    }
    p.restore();

    if (!last) {
        // The divider starts under the text, not under the avatar.
        const QRectF divider = place(textStart, rect.bottom(), cardRow.right() - textStart, 1);
        p.fillRect(divider, tokens.hairline);
    }
}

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
    p.drawText(QRectF(inner.left() + 20, orb.bottom() + 44, inner.width() - 40, 40),
        Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, texts.body);
}

void ChatListDelegate::paintPrivacyFooter(QPainter& p, const QRect& rect) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const QRect card = ChatRowGeometry::card(rect).adjusted(0, 16, 0, 0);
    paintCard(p, card, tokens, theme.brightness == Brightness::dark);
    const QRectF orb = mirrored(QRectF(card.left() + 16, card.center().y() - 20, 40, 40), card, rtl);
    paintOrb(p, orb, Icon::lock, QColor(kPurple));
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
    p.drawText(line, align, elided(l10n.t("zk_body"), quorvelFont(12.5), line.width()));
}

void ChatListDelegate::paintHero(QPainter& p, const QRect& rect) const
{
    const QuorvelTheme& theme = QuorvelTheme::of(_view);
    const QuorvelTokens& tokens = theme.tokens;
    const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
    const QRect card = ChatRowGeometry::card(rect).adjusted(0, 14, 0, 0);
    if (theme.brightness == Brightness::dark)
        paintkit::drawShadows(p, card, kCardRadius, neonGlow(QColor(0xFF00D9E8u), 26, -10));
    paintCard(p, card, tokens, theme.brightness == Brightness::dark);
    const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    const double textWidth = card.width() - 40 - 70;
    const auto place = [&](double y, double h) {
        return mirrored(QRectF(card.left() + 20, card.top() + y, textWidth, h), card, rtl);
    };
    paintIcon(p, Icon::shieldCheck, mirrored(QRectF(card.left() + 20, card.top() + 22, 16, 16), card, rtl),
        tokens.mint);
    p.setFont(quorvelFont(12.5, 700));
    p.setPen(theme.ink(tokens.mint));
    p.drawText(place(20, 20).adjusted(rtl ? 0 : 22, 0, rtl ? -22 : 0, 0), align,
        L10n::of(_view).t("hero_protected"));
    p.setFont(quorvelFont(21, 800));
    p.setPen(tokens.textPrimary);
    p.drawText(place(48, 56), align | Qt::TextWordWrap, L10n::of(_view).t("hero_title"));
    p.setFont(quorvelFont(12.5));
    p.setPen(tokens.textSecondary);
    p.drawText(place(104, 36), align | Qt::TextWordWrap, L10n::of(_view).t("hero_body"));
    const QRectF orb = mirrored(QRectF(card.right() - 20 - 52, card.center().y() - 26, 52, 52), card, rtl);
    paintOrb(p, orb, Icon::shield, tokens.cyan);
}

// ---- ChatListView

ChatListView::ChatListView(QWidget* parent)
    : QListView(parent)
    , _longPress(std::make_unique<Timer>())
    , _touchpadIdle(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("chatList"));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(false);
    setMouseTracking(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);
    _backdropSlice = new BackdropSlice(viewport());
}

ChatListView::~ChatListView() = default;

void ChatListView::dataChanged(
    const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    // A row's height never follows what it shows: the changed rows are painted again and nothing is
    // laid out anew (the list's own handling repaints the whole view for one row).
    if (!topLeft.isValid() || !bottomRight.isValid()) {
        QListView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    QRect area;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        area |= visualRect(model()->index(row, 0));
    viewport()->update(area & viewport()->rect());
}

void ChatListView::paintEvent(QPaintEvent* event)
{
    // One reading of the clock for every row of the pass: each reading in local time makes the C
    // library look at the time zone again.
    _passNow = Clock::instance().now().toLocalTime();
    _backdropSlice->paintUnder(event);
    QListView::paintEvent(event);
    _passNow = QDateTime();
}

ChatListModel* ChatListView::chatModel() const
{
    return static_cast<ChatListModel*>(model());
}

bool ChatListView::isRow(int row) const
{
    return row >= 0 && chatModel() && row < chatModel()->rowCount()
        && chatModel()->item(row).kind == ChatListModel::Kind::row;
}

void ChatListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    _pressed = true;
    _swiping = false;
    _longPressed = false;
    _pressPos = event->position().toPoint();
    _pressRow = indexAt(_pressPos).row();
    if (isRow(_pressRow)) {
        const int row = _pressRow;
        _longPress->start(kLongPressMs, [this, row] {
            if (_pressed && !_swiping && _pressRow == row) {
                _longPressed = true;
                Q_EMIT actionsRequested(row);
            }
        });
    }
    event->accept();
}

void ChatListView::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pressed) {
        QListView::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->position().toPoint() - _pressPos;
    if (!_swiping && isRow(_pressRow) && std::abs(delta.x()) > 10
        && std::abs(delta.x()) > std::abs(delta.y())) {
        _swiping = true;
        _longPress->stop();
        _swipeRow = _pressRow;
    }
    if (!_swiping && std::abs(delta.y()) > 10)
        _longPress->stop();
    if (_swiping) {
        _swipeOffset
            = std::clamp(double(delta.x()), -double(viewport()->width()), double(viewport()->width()));
        viewport()->update();
    }
    event->accept();
}

void ChatListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_pressed || event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    _pressed = false;
    _longPress->stop();
    if (_swiping) {
        _swiping = false;
        finishSwipe();
        event->accept();
        return;
    }
    if (_longPressed) {
        _longPressed = false;
        return;
    }
    const QPoint pos = event->position().toPoint();
    const int row = indexAt(pos).row();
    if (row != _pressRow || (pos - _pressPos).manhattanLength() > 10 || row < 0)
        return;
    const auto kind = chatModel()->item(row).kind;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect rect = visualRect(model()->index(row, 0));
    if (kind == ChatListModel::Kind::contactsHeader) {
        // "Add Contact" sits on the end half of the header line.
        const QRect card = ChatRowGeometry::card(rect);
        const bool endHalf = rtl ? pos.x() < card.center().x() : pos.x() > card.center().x();
        if (endHalf)
            Q_EMIT addContactRequested();
        return;
    }
    if (kind != ChatListModel::Kind::row)
        return;
    if (ChatRowGeometry::avatar(rect, rtl).adjusted(-4, -4, 4, 4).contains(pos))
        Q_EMIT avatarTapped(row);
    else if (ChatRowGeometry::triDot(rect, rtl).contains(pos))
        Q_EMIT actionsRequested(row);
    else
        Q_EMIT rowTapped(row);
}

void ChatListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click is two taps; the second press is handled like the first.
    mousePressEvent(event);
}

void ChatListView::wheelEvent(QWheelEvent* event)
{
    // A horizontal touchpad scroll over a row swipes it; anything else scrolls the list.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    const double dx = !pixels.isNull() ? pixels.x() : angle.x() / 4.0;
    const double dy = !pixels.isNull() ? pixels.y() : angle.y() / 4.0;
    const bool horizontal = std::abs(dx) > std::abs(dy);
    if (_swipeRow < 0 && !horizontal) {
        QListView::wheelEvent(event);
        return;
    }
    if (_swipeRow < 0) {
        const int row = indexAt(event->position().toPoint()).row();
        if (!isRow(row)) {
            event->ignore();
            return;
        }
        _swipeRow = row;
        _swipeOffset = 0;
    }
    // Scrolling content left reveals the end side, as a drag to the left does.
    if (event->inverted())
        _swipeOffset -= dx;
    else
        _swipeOffset += dx;
    _swipeOffset = std::clamp(_swipeOffset, -double(viewport()->width()), double(viewport()->width()));
    viewport()->update();
    event->accept();
    if (event->phase() == Qt::ScrollEnd || event->phase() == Qt::ScrollMomentum) {
        _touchpadIdle->stop();
        finishSwipe();
        return;
    }
    // Wheels and touchpads without phases end the gesture after a short pause.
    _touchpadIdle->start(kTouchpadIdleMs, [this] { finishSwipe(); });
}

void ChatListView::contextMenuEvent(QContextMenuEvent* event)
{
    const int row = indexAt(event->pos()).row();
    if (isRow(row))
        Q_EMIT actionsRequested(row);
    event->accept();
}

void ChatListView::keyPressEvent(QKeyEvent* event)
{
    const int current = currentIndex().row();
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isRow(current)) {
        Q_EMIT rowTapped(current);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Menu && isRow(current)) {
        Q_EMIT actionsRequested(current);
        event->accept();
        return;
    }
    QList<bool> rows;
    const int count = chatModel() ? chatModel()->rowCount() : 0;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows.append(isRow(i));
    const int next = chatlist::keyRow(rows, current, event->key());
    if (next == current && event->key() != Qt::Key_Up && event->key() != Qt::Key_Down
        && event->key() != Qt::Key_Home && event->key() != Qt::Key_End) {
        QListView::keyPressEvent(event);
        return;
    }
    if (next >= 0) {
        setCurrentIndex(model()->index(next, 0));
        scrollTo(currentIndex());
        viewport()->update();
    }
    event->accept();
}

void ChatListView::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    viewport()->update();
}

void ChatListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

void ChatListView::finishSwipe()
{
    const int row = _swipeRow;
    const double offset = _swipeOffset;
    resetSwipe();
    if (!isRow(row) || std::abs(offset) < kSwipeThreshold * viewport()->width())
        return;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const bool startToEnd = rtl ? offset < 0 : offset > 0;
    Q_EMIT swiped(
        row, startToEnd ? chatrow::SwipeDirection::startToEnd : chatrow::SwipeDirection::endToStart);
}

void ChatListView::resetSwipe()
{
    // The row always slides back: a swipe runs its action but never removes the row itself.
    _swipeRow = -1;
    _swipeOffset = 0;
    viewport()->update();
}

// ---- The top bar's own avatar

class TopAvatar : public QAbstractButton {
public:
    static constexpr int kLongPressMs = 500;

    explicit TopAvatar(QWidget* parent = nullptr)
        : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("myAvatar"));
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
        _hold.setSingleShot(true);
        _hold.setInterval(kLongPressMs);
        connect(&_hold, &QTimer::timeout, this, [this] {
            _held = true;
            setDown(false);
            if (_onLongPress)
                _onLongPress();
        });
    }
    void setInitials(const QString& initials)
    {
        if (initials == _initials)
            return;
        _initials = initials;
        setText(initials);
        update();
    }
    // The own picture in place of the initials, when one is set.
    void setPicture(const std::optional<QString>& path)
    {
        if (path == _path)
            return;
        _path = path;
        delete _photo;
        _photo = nullptr;
        if (path) {
            _photo = new InitialsAvatar(_initials, 40, true, std::nullopt, path, false, this);
            _photo->setAttribute(Qt::WA_TransparentForMouseEvents);
            _photo->setGeometry(2, 2, 40, 40);
            _photo->show();
        }
        update();
    }
    const std::optional<QString>& picture() const { return _path; }
    // A long press (or the context menu) opens the settings.
    void setOnLongPress(std::function<void()> action) { _onLongPress = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        _held = false;
        if (event->button() == Qt::LeftButton)
            _hold.start();
        QAbstractButton::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        _hold.stop();
        if (_held) {
            // The long press has acted; the release is not a tap.
            _held = false;
            event->accept();
            return;
        }
        QAbstractButton::mouseReleaseEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        event->accept();
        if (_onLongPress)
            _onLongPress();
    }
    void paintEvent(QPaintEvent*) override
    {
        if (_photo)
            return;
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF box(2, 2, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawEllipse(box);
        p.setPen(Qt::white);
        p.setFont(quorvelFont(15, 800));
        p.drawText(box, Qt::AlignCenter, _initials);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.setPen(QPen(tokens.card, 2));
        p.setBrush(tokens.mint);
        p.drawEllipse(QRectF(box.right() - 11, box.bottom() - 11, 11, 11));
    }

private:
    QString _initials;
    std::optional<QString> _path;
    InitialsAvatar* _photo = nullptr;
    QTimer _hold;
    bool _held = false;
    std::function<void()> _onLongPress;
};

namespace {

// A 40 × 40 icon button with a tooltip, painted with a gradient or one colour.
class BarButton : public QAbstractButton {
public:
    BarButton(Icon icon, const QString& name, const char* tipKey, std::optional<QColor> color = std::nullopt)
        : _icon(icon)
        , _color(color)
        , _tipKey(tipKey)
    {
        setToolTip(L10n::of(this).t(_tipKey));
        setObjectName(name);
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setToolTip(L10n::of(this).t(_tipKey));
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(10, 10, 20, 20);
        if (_color)
            paintIcon(p, _icon, box, *_color);
        else
            GradientIcon::paint(p, _icon, box);
    }

private:
    Icon _icon;
    std::optional<QColor> _color;
    const char* _tipKey;
};

// The notice after a restore: a gradient bar, the title, the body and a close button.
class RestoreNoticeCard : public QWidget {
public:
    RestoreNoticeCard(std::function<void()> dismiss)
    {
        setObjectName(QStringLiteral("restoreNotice"));
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(12, 0, 0, 0);
        column->setSpacing(6);
        _title = new GradientText(L10n().t("restored_notice_title"), quorvelFont(15, 800), Qt::AlignLeading);
        auto* title = _title;
        auto* text = ThemedLabel::keyed("restored_notice_body", quorvelFont(13), Tone::secondary);
        column->addWidget(title);
        column->addWidget(text);
        auto* close = new IconButton(Icon::add, Tone::muted, false);
        close->setObjectName(QStringLiteral("Dismiss"));
        _close = close;
        connect(close, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(body, 1);
        line->addWidget(close, 0, Qt::AlignTop);
        auto* card = new GlassCard(row, QMargins(16, 14, 10, 14), 18);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 4, 20, 4);
        layout->addWidget(card);
        retranslate();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            retranslate();
        QWidget::changeEvent(event);
    }

private:
    void retranslate()
    {
        const L10n l10n = L10n::of(this);
        _title->setText(l10n.t("restored_notice_title"));
        _close->setToolTip(l10n.t("dismiss"));
    }

    GradientText* _title;
    QWidget* _close;
};

// The round compose button: a brand-gradient disc with a cyan glow and a white glyph.
class GradientFab : public QAbstractButton {
public:
    GradientFab()
    {
        setObjectName(QStringLiteral("compose"));
        setFixedSize(58 + 24, 58 + 24);
        setCursor(Qt::PointingHandCursor);
        setToolTip(L10n::of(this).t("new_chat"));
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setToolTip(L10n::of(this).t("new_chat"));
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(12, 12, 58, 58);
        // A glow that has faded out within the 12 px around the disc: drawn wider, it would stop at
        // the button's square edge.
        paintkit::drawShadows(p, disc, 29, neonGlow(QColor(0xFF00D9E8u), 10, -3));
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(disc));
        // It repaints with the list under it.
        serialbands::paint(p, disc.toAlignedRect().adjusted(-1, -1, 1, 1), serialbands::kShapeLines,
            [&] { p.drawEllipse(disc); });
        paintIcon(p, Icon::chatBubble, disc.adjusted(17, 17, -17, -17), Qt::white);
        if (isDown()) {
            p.setBrush(QColor(255, 255, 255, 40));
            p.drawEllipse(disc);
        }
    }
    bool hitButton(const QPoint& pos) const override { return QLineF(pos, QPointF(41, 41)).length() <= 29; }
};

} // namespace

// ---- ChatsScreen

ChatsScreen::ChatsScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _presenceTimer(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("ChatsScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    // Top bar.
    _topBar = new QWidget;
    auto* bar = new QHBoxLayout(_topBar);
    bar->setContentsMargins(16, 10, 12, 4);
    bar->setSpacing(4);
    _avatar = new TopAvatar;
    // The own avatar plays the user's stories, or starts one when there are none.
    connect(_avatar, &QAbstractButton::clicked, this, [this] { _stories->openBubble(QString()); });
    _avatar->setOnLongPress([this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new SettingsScreen(_state, true), pageRoute(QStringLiteral("settings")));
    });
    bar->addWidget(_avatar);
    auto* brand = rowOf({new QuorvelLogo(26),
                            new ThemedLabel(QStringLiteral("Quorvel"), quorvelFont(21, 800), Tone::primary)},
        8, Qt::AlignCenter);
    bar->addWidget(brand, 1);
    auto* lock = new BarButton(Icon::lock, QStringLiteral("Lock Quorvel"), "bar_lock");
    connect(lock, &QAbstractButton::clicked, this, [this] { _state.account().lockNow(); });
    _lockButton = lock;
    bar->addWidget(lock);
    _diagButtons = new QWidget;
    auto* diag = new QHBoxLayout(_diagButtons);
    diag->setContentsMargins(0, 0, 0, 0);
    diag->setSpacing(4);
    auto* diagnostics = new BarButton(Icon::grid, QStringLiteral("Diagnostics"), "bar_diagnostics");
    connect(diagnostics, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new DiagnosticsScreen(_state), pageRoute(QStringLiteral("diagnostics")));
    });
    auto* wipe = new BarButton(
        Icon::error, QStringLiteral("Delete Identity"), "bar_delete_identity", QColor(kDanger));
    connect(wipe, &QAbstractButton::clicked, this, [this] { chatrowactions::confirmWipe(this, _state); });
    diag->addWidget(diagnostics);
    diag->addWidget(wipe);
    bar->addWidget(_diagButtons);
    auto* qr = new BarButton(Icon::qrCode, QStringLiteral("Add by QR / code"), "bar_add_by_qr");
    connect(qr, &QAbstractButton::clicked, this, [this] { chatrowactions::showAddContact(this); });
    bar->addWidget(qr);
    layout->addWidget(_topBar);

    _notice = new RestoreNoticeCard([this] { homelocal::dismissPostRestoreNoticeLocal(_state); });
    layout->addWidget(_notice);

    // Search bar.
    _search = new QLineEdit;
    _search->setObjectName(QStringLiteral("search"));
    // Built before the screen has a window: the placeholder follows the language in changeEvent.
    _search->setPlaceholderText(L10n::of(this).t("search_contacts"));
    _search->setClearButtonEnabled(false);
    styleBareField(_search, quorvelFont(15));
    connect(_search, &QLineEdit::textChanged, this, [this] { refresh(); });
    auto* addPerson = new IconButton(Icon::person, Tone::cyan, false);
    addPerson->setObjectName(QStringLiteral("searchAddContact"));
    connect(addPerson, &QAbstractButton::clicked, this, [this] { chatrowactions::showAddContact(this); });
    auto* searchRow = new QWidget;
    auto* searchLine = new QHBoxLayout(searchRow);
    searchLine->setContentsMargins(0, 0, 0, 0);
    searchLine->addWidget(new ToneIcon(Icon::search, Tone::muted, 18));
    searchLine->addWidget(_search, 1);
    searchLine->addWidget(addPerson);
    auto* searchBox = new EntryBox(searchRow, QMargins(12, 4, 6, 4));
    auto* searchWrap = new QWidget;
    auto* wrapLine = new QVBoxLayout(searchWrap);
    wrapLine->setContentsMargins(20, 2, 20, 2);
    wrapLine->addWidget(searchBox);
    layout->addWidget(searchWrap);

    _stories = new StoryStrip(_state);
    layout->addWidget(_stories);

    // The list.
    _model = new ChatListModel(this);
    _list = new ChatListView;
    _list->setModel(_model);
    _list->setItemDelegate(new ChatListDelegate(_list, [this](int row) { return rowView(row); }));
    layout->addWidget(_list, 1);
    connect(_list, &ChatListView::rowTapped, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            openConversation(c->contact.id);
    });
    connect(_list, &ChatListView::actionsRequested, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            showActions(c->contact.id);
    });
    connect(_list, &ChatListView::avatarTapped, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            chatrowactions::showAvatar(this, _state, c->contact.id,
                chatlist::avatarColor(
                    _model->item(row).section, c->contact.id, QuorvelTokens::of(this).textMuted));
    });
    connect(_list, &ChatListView::swiped, this, [this](int row, chatrow::SwipeDirection direction) {
        if (const Conversation* c = _model->conversationAt(row))
            swipe(c->contact.id, direction);
    });
    connect(
        _list, &ChatListView::addContactRequested, this, [this] { chatrowactions::showAddContact(this); });

    auto* fab = new GradientFab;
    fab->setParent(this);
    SnackHost::keepClear(fab);
    connect(fab, &QAbstractButton::clicked, this, [this] { showComposeMenu(); });
    _compose = fab;

    _changes = _state.changes().subscribe([this](const StateChangeBatch& batch) { onChanges(batch); });
    refresh();
    // The peers' presence: once after the first frame, then every 20 s while the tab exists.
    afterThisEvent(this, [this] { refreshPresence(); });
    _presenceTimer->startRepeating(kPresenceRefreshMs, [this] { refreshPresence(); });
}

ChatsScreen::~ChatsScreen() = default;

void ChatsScreen::onChanges(const StateChangeBatch& batch)
{
    // What a row shows of its conversation, and its place (the rows it passes are painted again); a
    // change of anything else (a name, a block, the account, settings) rebuilds the list. Stories
    // concern the strip alone; a notice for the user shows in its conversation's screen, not here.
    constexpr ConversationChange::Flags rowOnly = ConversationChange::appended | ConversationChange::updated
        | ConversationChange::removed | ConversationChange::messages | ConversationChange::unread
        | ConversationChange::typing | ConversationChange::presence | ConversationChange::order;
    const ChangeKinds elsewhere = ChangeKind::conversations | ChangeKind::connection | ChangeKind::calls
        | ChangeKind::devices | ChangeKind::notices;
    if (batch.kinds() & ~(elsewhere | ChangeKind::stories)) {
        refresh();
        return;
    }
    if (batch.has(ChangeKind::stories))
        _stories->refresh();
    QStringList changed;
    bool placed = false;
    for (const ConversationChange& change : batch.conversations()) {
        if (change.flags & ~(rowOnly | ConversationChange::notice)) {
            refresh();
            return;
        }
        if (change.flags & rowOnly)
            changed << change.id;
        placed = placed || (change.flags & ConversationChange::order);
    }
    if (!changed.isEmpty() && !_model->updateRows(_state.conversations().all(), changed, placed))
        refresh();
}

void ChatsScreen::refreshPresence()
{
    _state.conversations().refreshAllPresence();
}

QString ChatsScreen::myInitialsText() const
{
    return chatlist::myInitials(_state.account().handle(), _state.account().shownAccountId());
}

void ChatsScreen::attachScope()
{
    TwoPaneScope* scope = TwoPaneScope::maybeOf(this);
    if (scope == _scope)
        return;
    if (_scope)
        disconnect(_scope, nullptr, this, nullptr);
    _scope = scope;
    if (_scope)
        connect(_scope, &TwoPaneScope::selectedIdChanged, this, [this] { _list->viewport()->update(); });
}

void ChatsScreen::showEvent(QShowEvent* event)
{
    attachScope();
    QWidget::showEvent(event);
}

void ChatsScreen::refresh()
{
    attachScope();
    _avatar->setInitials(myInitialsText());
    _avatar->setPicture(_state.media().myAvatarPath());
    _stories->refresh();
    _lockButton->setVisible(_state.account().appLockEnabled());
    _diagButtons->setVisible(_state.preferences().testingTools());
    _notice->setVisible(homelocal::postRestoreNoticeLocal(_state));
    // Kept by the model for later moves of rows: it reads the state this screen lives as long as.
    chatlist::Lookup lookup;
    const AppState* state = &_state;
    lookup.display
        = [state](const Contact& contact) { return homelocal::contactDisplayLocal(*state, contact); };
    lookup.blocked = [state](const std::optional<QString>& account) {
        return homelocal::isBlockedLocal(*state, account);
    };
    lookup.archived = [state](const std::optional<QString>& account) {
        return homelocal::isArchivedLocal(*state, account);
    };
    const int scroll = _list->verticalScrollBar()->value();
    _model->rebuild(homelocal::conversationsLocal(_state), lookup, _search->text());
    _list->verticalScrollBar()->setValue(scroll);
}

chatrow::RowView ChatsScreen::rowView(int row) const
{
    const Conversation* conversation = _model->conversationAt(row);
    if (!conversation)
        return {};
    chatrow::RowInputs in;
    in.conversation = conversation;
    in.label = homelocal::contactDisplayLocal(_state, conversation->contact);
    in.presence = homelocal::presenceForLocal(_state, conversation->contact.accountId);
    in.verified = _state.trust().isVerified(conversation->contact.accountId);
    in.keyChanged = _state.trust().keyChangeUnseen(conversation->contact.accountId);
    if (const std::optional<QString>& account = conversation->contact.accountId)
        in.blockMark = blocksheet::summary(
            _state.trust().isBlocked(account), _state.trust().flagsFor(*account), L10n::of(this));
    if (_scope)
        in.selectedId = _scope->selectedId();
    in.now = _list->passNow().isValid() ? _list->passNow() : Clock::instance().now();
    in.l10n = L10n::of(this);
    return chatrow::rowView(in);
}

void ChatsScreen::openConversation(const QString& contactId)
{
    _state.messenger().markRead(contactId);
    attachScope();
    if (_scope) {
        _scope->onOpen(contactId);
        return;
    }
    if (Navigator* navigator = Navigator::of(this)) {
        const ConversationFactory factory = HomeScreen::factoryFor(this);
        navigator->push(factory(contactId, nullptr), pageRoute(QStringLiteral("chat")));
    }
}

void ChatsScreen::showActions(const QString& contactId)
{
    const int row = _model->rowOf(contactId);
    if (row < 0)
        return;
    const auto section = _model->item(row).section;
    chatrowactions::showActions(this, _state, contactId, section == chatlist::Section::archived,
        section == chatlist::Section::blocked);
}

void ChatsScreen::swipe(const QString& contactId, chatrow::SwipeDirection direction)
{
    const int row = _model->rowOf(contactId);
    const Conversation* conversation = _model->conversationAt(row);
    if (!conversation)
        return;
    const auto section = _model->item(row).section;
    const auto action = chatrow::swipeAction(direction, conversation->contact.accountId.has_value(),
        section == chatlist::Section::archived, section == chatlist::Section::blocked);
    chatrowactions::runSwipe(this, _state, contactId, action);
}

void ChatsScreen::showComposeMenu()
{
    chatrowactions::showComposeMenu(this);
}

void ChatsScreen::placeCompose()
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int x = rtl ? 8 : width() - _compose->width() - 8;
    _compose->move(x, height() - _compose->height() - 8);
    _compose->raise();
}

void ChatsScreen::changeEvent(QEvent* event)
{
    if (_search && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        _search->setPlaceholderText(L10n::of(this).t("search_contacts"));
    QWidget::changeEvent(event);
}

void ChatsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeCompose();
}
