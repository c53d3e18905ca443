/*
 * Shows a conversation as a scrolling list of bubbles with the newest message at the bottom. The
 * model keeps only message ids and looks the messages up in the app state when asked; refresh()
 * compares the ids with the state and announces the difference. The delegate measures a bubble
 * into a cached layout that both sizeHint() and paint() use, so layoutFor() and paint() have to
 * stay in step. The view holds its distance from the newest end, times the animations, and loads
 * pictures in the background, refreshing the model when one arrives.
 */
#include "screens/conversation_list.h"

#include "app/clock_animation.h"
#include "data/serial_executor.h"
#include "l10n/l10n.h"
#include "screens/conversation_models.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/icons.h"
#include "widgets/message_status.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSvgRenderer>

#include <cmath>

using conversation::Content;

namespace {

constexpr int kSide = 12; // space between the list's edges and the bubbles
constexpr int kPadX = 12;
constexpr int kPadY = 8;
constexpr double kRadius = 18;
constexpr double kTailRadius = 5;
constexpr int kPillHeight = 24;
constexpr int kStatusSize = 15;
constexpr int kMaxPictureSide = 440; // decoded pictures are kept at twice their bubble width at most

QFont textFont()
{
    return quorvelFont(15);
}
QFont smallFont()
{
    return quorvelFont(10.5);
}
QFont senderFont()
{
    return quorvelFont(12.5, 700);
}
QFont quoteFont()
{
    return quorvelFont(12.5);
}

// Shared by measuring and drawing, so that a text wraps in paint() at the same places as in
// layoutFor().
const int kTextFlags = Qt::TextWordWrap;

// Own messages read "You"; others get their known handle after a colon, or else the first six
// characters of the account id.
QString senderLabel(const AppState& app, const QString& account)
{
    if (app.accountId() && *app.accountId() == account)
        return QStringLiteral("You");
    const QString handle = app.peerHandles().valueOr(account, QString());
    if (!handle.isEmpty())
        return QStringLiteral(":") + handle;
    return account.left(6);
}

// The plain form of bodies whose controls come with later features.
QString plainBody(const Message& message, Content content)
{
    switch (content) {
    case Content::voice:
        return QStringLiteral("Voice note");
    case Content::poll: {
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        // The type checks come before the value is read, so a body that is not JSON, or has no
        // text under "q", falls through to the plain word.
        if (body && body->is_object() && body->contains("q") && (*body)["q"].is_string())
            return QString::fromStdString((*body)["q"].get<std::string>());
        return QStringLiteral("Poll");
    }
    case Content::payment: {
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        // The question mark stays when the body cannot be parsed or its amount is not a string.
        QString amount = QStringLiteral("?");
        if (body && body->is_object() && body->contains("am") && (*body)["am"].is_string())
            amount = QString::fromStdString((*body)["am"].get<std::string>());
        return QStringLiteral("Payment request \u00b7 \u20b9") + amount;
    }
    case Content::location:
        return QStringLiteral("Location");
    case Content::file:
        return message.mediaName.value_or(QStringLiteral("File"));
    default:
        return message.text;
    }
}

// Gives the size of the box that paint() draws the content into, without sender, quote, tag or
// time. Only texts and cards depend on maxInner; pictures, videos and stickers have a fixed width.
QSize contentSize(Content content, const Message& message, const QString& body, int maxInner, QImage picture)
{
    switch (content) {
    case Content::sticker:
        return {150, 150};
    case Content::picture:
        // The height follows the picture's shape at a width of 220: 440 by 330 gives 165. Very
        // tall or flat pictures are held between 60 and 400, so 88 by 440 gives 400 instead of
        // 1100.
        if (!picture.isNull() && picture.width() > 0)
            return {220, std::clamp(int(std::lround(220.0 * picture.height() / picture.width())), 60, 400)};
        // The size of the placeholder until the picture is decoded, or for good if it cannot be.
        return {220, 150};
    case Content::video:
        return {220, 150};
    case Content::file:
    case Content::poll:
    case Content::payment:
    case Content::location:
    case Content::voice: {
        const QFontMetrics fm(quorvelFont(14, 600));
        const int lines = content == Content::file ? 2 : 1;
        // With a line height of 20, a file card is 20 + 2 * 20 = 60 high, while a one-line card
        // gives 40 and is raised to 56.
        return {std::min(244, maxInner), std::max(56, 20 + lines * fm.height())};
    }
    case Content::abusive:
        return {std::min(260, maxInner), 70};
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened: {
        const QFontMetrics fm(quorvelFont(15, 600));
        // paint() starts this text 22 pixels in, after the glyph; the 24 added here cover that.
        return {fm.horizontalAdvance(body) + 24, std::max(22, fm.height())};
    }
    default: {
        // The italic font has to match the one paint() sets for deleted messages, or the text
        // would not fit its box.
        const QFont font = content == Content::deleted ? [] {
            QFont f = quorvelFont(14);
            f.setItalic(true);
            return f;
        }()
                                                       : textFont();
        // The height of 100000 stands for no limit, so only the width makes the text wrap.
        const QRect r = QFontMetrics(font).boundingRect(QRect(0, 0, maxInner, 100000), kTextFlags, body);
        Q_UNUSED(message);
        return {r.width() + 1, r.height()};
    }
    }
}

// Builds a rounded outline with one tighter lower corner, on the side where the bubble sits. An
// own message in a left-to-right layout compares true with true and gets the tight corner on the
// right; in a right-to-left layout it compares true with false and gets it on the left.
QPainterPath bubblePath(const QRectF& r, bool mine, Qt::LayoutDirection dir)
{
    // The sender's lower corner is the tight one: the right for own messages, mirrored in RTL.
    const bool tightRight = mine == (dir == Qt::LeftToRight);
    const double tl = kRadius, tr = kRadius;
    const double br = tightRight ? kTailRadius : kRadius;
    const double bl = tightRight ? kRadius : kTailRadius;
    QPainterPath p;
    p.moveTo(r.left() + tl, r.top());
    p.lineTo(r.right() - tr, r.top());
    p.quadTo(r.right(), r.top(), r.right(), r.top() + tr);
    p.lineTo(r.right(), r.bottom() - br);
    p.quadTo(r.right(), r.bottom(), r.right() - br, r.bottom());
    p.lineTo(r.left() + bl, r.bottom());
    p.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bl);
    p.lineTo(r.left(), r.top() + tl);
    p.quadTo(r.left(), r.top(), r.left() + tl, r.top());
    p.closeSubpath();
    return p;
}

// Mixes inputs of the layout into one number, so that cachedLayout() notices when a message has to
// be measured again. The width goes into the upper half and the flags into low bits. The picture
// flag matters because a decoded picture changes the bubble's height.
quint64 signatureOf(const Message& m, int width, bool group, bool picture)
{
    return qHash(m.text) ^ (quint64(width) << 32) ^ (quint64(m.deleted) << 1) ^ (quint64(m.edited) << 2)
        ^ (quint64(m.viewed) << 3) ^ (quint64(m.reaction.has_value() || !m.reactionsBy.isEmpty()) << 4)
        ^ (quint64(m.mediaPath.has_value()) << 5) ^ (quint64(group) << 6) ^ (quint64(picture) << 7)
        ^ (quint64(m.status) << 8) ^ qHash(m.replyToText.value_or(QString()));
}

} // namespace

// ===================================================================== model

MessageListModel::MessageListModel(AppState& state, QString conversationId, QObject* parent)
    : QAbstractListModel(parent)
    , _app(state)
    , _id(std::move(conversationId))
{
    // The first rows are filled in directly, without insert signals, and newestAdded is not
    // emitted, so messages already there do not play the entry animation.
    if (const Conversation* c = conversation()) {
        _ids.reserve(c->messages.size());
        for (const Message& m : c->messages)
            _ids << m.id;
        _typing = c->typing;
    }
}

// _convIndex is only a hint from the last lookup: it is used when the id at that place still
// matches, and otherwise the whole list is searched. The pointer leads into the app state's own
// list, so use it at once and do not keep it over a change of that list.
const Conversation* MessageListModel::conversation() const
{
    const QList<Conversation>& all = _app.conversations();
    if (_convIndex >= 0 && _convIndex < all.size() && all[_convIndex].contact.id == _id)
        return &all[_convIndex];
    for (int i = 0; i < all.size(); ++i) {
        if (all[i].contact.id == _id) {
            _convIndex = i;
            return &all[i];
        }
    }
    _convIndex = -1;
    return nullptr;
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    // The typing row comes after all messages, so its row number equals _ids.size().
    return parent.isValid() ? 0 : int(_ids.size()) + (_typing ? 1 : 0);
}

// The state can change before refresh() has run, so a row counts only if its id still matches. If
// an older message "a" was put before "b" in the state while _ids still starts with "b", row 0
// gives null and not the wrong message. Callers have to handle null.
const Message* MessageListModel::messageAt(int row) const
{
    const Conversation* c = conversation();
    if (!c || row < 0 || row >= _ids.size() || row >= c->messages.size())
        return nullptr;
    const Message& m = c->messages[row];
    return m.id == _ids[row] ? &m : nullptr;
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The typing row has no message behind it, so it is answered before messageAt(). Its fixed id
    // is the one refresh() passes to newestAdded, which lets the entry animation find this row as
    // well.
    if (isTypingRow(index.row()))
        return role == TypingRole ? QVariant(true)
            : role == IdRole      ? QVariant(QStringLiteral("typing"))
                                  : QVariant();
    const Message* m = messageAt(index.row());
    if (!m)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m->text;
    case IdRole:
        return m->id;
    case TypingRole:
        return false;
    default:
        return {};
    }
}

// Brings the rows in line with the state using the smallest change it recognises: same ids, older
// messages put in front, newer ones added at the end, or a full reset for the rest. Inserting
// instead of resetting is what lets the view keep its place and animate just the new rows. Each
// change of _ids or _typing has to lie between its begin and end call.
void MessageListModel::refresh()
{
    const Conversation* c = conversation();
    QStringList ids;
    bool typing = false;
    if (c) {
        ids.reserve(c->messages.size());
        for (const Message& m : c->messages)
            ids << m.id;
        typing = c->typing;
    }
    // The typing row leaves first so that message rows can be compared alone.
    if (_typing && !typing) {
        beginRemoveRows({}, int(_ids.size()), int(_ids.size()));
        _typing = false;
        endRemoveRows();
    }
    const int oldCount = int(_ids.size());
    if (ids == _ids) {
        // The ids are the same, but texts, statuses or reactions may not be, so all message rows
        // are announced as changed.
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
    } else if (oldCount > 0 && ids.size() > oldCount && ids.mid(ids.size() - oldCount) == _ids) {
        // An older page: with rows c, d and a state of a, b, c, d, the last two ids match the old
        // list and two rows go in at 0. newestAdded is not emitted, so these rows appear without
        // animation.
        const int added = int(ids.size()) - oldCount;
        beginInsertRows({}, 0, added - 1);
        _ids = ids;
        endInsertRows();
    } else if (ids.size() > oldCount && ids.mid(0, oldCount) == _ids) {
        // Messages at the newest end. An empty list also comes here, since zero old ids match any
        // start, so the first message of a conversation is animated too.
        const QStringList added = ids.mid(oldCount);
        beginInsertRows({}, oldCount, int(ids.size()) - 1);
        _ids = ids;
        endInsertRows();
        // The earlier rows are announced as well, as their contents may have changed along with
        // the arrival.
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
        Q_EMIT newestAdded(added);
    } else {
        // Removed, reordered or replaced messages, or growth at both ends at once. The typing row
        // is dropped with the reset and, if still wanted, added again below.
        beginResetModel();
        _ids = ids;
        _typing = false;
        endResetModel();
    }
    // Added last, when _ids is final, so that the row number is right.
    if (!_typing && typing) {
        beginInsertRows({}, int(_ids.size()), int(_ids.size()));
        _typing = true;
        endInsertRows();
        Q_EMIT newestAdded({QStringLiteral("typing")});
    }
}

// ===================================================================== delegate

struct BubbleDelegate::Layout {
    Content content = Content::text;
    QString body;
    QString time;
    bool mine = false;
    bool showSender = false;
    QString sender;
    bool showQuote = false;
    bool showTag = false;
    bool pill = false;
    bool status = false;
    // The bubble alone, without the margins of the row, the reactions pill or the delivery status.
    QSizeF frame;
    QSizeF contentSize;
    // Height of the quote box, without the 6 pixels of space that follow it.
    double quoteHeight = 0;
    // Height of the whole row, as sizeHint() reports it.
    int height = 0;
};

BubbleDelegate::BubbleDelegate(MessageListView* view)
    : QStyledItemDelegate(view)
    , _view(view)
{
}

// Measures everything paint() needs for one message. The width is that of the row without the two
// side margins. The heights added here are the same steps by which paint() moves down the bubble,
// so a number changed in one place has to change in the other.
BubbleDelegate::Layout BubbleDelegate::layoutFor(const Message& m, const Conversation& c, int width) const
{
    Layout l;
    const L10n l10n = L10n::of(_view);
    l.mine = m.mine;
    l.content = conversation::contentFor(m, false);
    if (l.content == Content::systemNotice) {
        // A notice takes at most 80% of the width. The 40 pixels are 30 for the timer glyph on the
        // left and 10 on the right, and the 14 are 7 above and 7 below the text, as paint() insets
        // it.
        const int maxW = std::max(80, int(width * 0.8));
        const QRect r = QFontMetrics(quorvelFont(12.5))
                            .boundingRect(QRect(0, 0, maxW - 40, 100000), kTextFlags, m.text);
        l.body = m.text;
        l.frame = QSizeF(r.width() + 40, r.height() + 14);
        // 8 pixels of space above the notice and 8 below it.
        l.height = int(l.frame.height()) + 16;
        return l;
    }
    switch (l.content) {
    case Content::deleted:
        l.body = l10n.t("msg_deleted");
        break;
    case Content::viewOnceToOpen:
        l.body = l10n.t("view_once_tap");
        break;
    case Content::viewOnceOpened:
        l.body = l10n.t("view_once_opened");
        break;
    case Content::abusive:
        l.body = QStringLiteral("May contain abusive content");
        break;
    default:
        l.body = plainBody(m, l.content);
    }
    l.time = conversation::timeLine(m, l10n.t("edited"), formatTime(m.time));
    // A row 400 wide arrives here as 376; 72% of it gives a frame of at most 270 and an inner
    // width of at most 246.
    const int maxFrame = std::max(120, int(width * 0.72));
    const int maxInner = maxFrame - 2 * kPadX;
    // Names appear only in groups, on messages of others whose sender is known.
    l.showSender = c.contact.isGroup() && !m.mine && m.senderId.has_value();
    if (l.showSender)
        l.sender = senderLabel(_view->messages()->app(), *m.senderId);
    l.showQuote = !m.deleted && m.replyToText.has_value();
    l.showTag = m.mine && m.viewOnce && !m.deleted;
    l.pill = !m.deleted && conversation::hasReactions(m);
    l.status = m.mine && !m.deleted;
    // Asking for the picture also starts loading it. Until it is there the image is null and the
    // bubble gets its placeholder size.
    const QImage picture = l.content == Content::picture ? _view->pictureFor(m) : QImage();
    l.contentSize = contentSize(l.content, m, l.body, maxInner, picture);

    const QFontMetrics small(smallFont());
    double innerW = l.contentSize.width();
    double innerH = l.contentSize.height();
    // A voice card carries the time inside, in place of the line below the content. paint() tests
    // the same condition.
    if (l.content != Content::voice || m.deleted) {
        innerW = std::max(innerW, double(small.horizontalAdvance(l.time)));
        innerH += 3 + small.height();
    }
    if (l.showSender) {
        // 21 is the 16-pixel disc plus a gap of 5. A name too long for the bubble does not widen
        // it further; paint() shortens it.
        innerW = std::max(
            innerW, std::min<double>(maxInner, 21 + QFontMetrics(senderFont()).horizontalAdvance(l.sender)));
        innerH += 20;
    }
    if (l.showQuote) {
        const QRect q = QFontMetrics(quoteFont())
                            .boundingRect(QRect(0, 0, maxInner - 16, 100000), kTextFlags, *m.replyToText);
        // At most two lines of the quote are shown, with 5 pixels above and below: at a line
        // spacing of 16, a three-line quote gets 32 + 10 = 42.
        l.quoteHeight = std::min(q.height(), 2 * QFontMetrics(quoteFont()).lineSpacing()) + 10;
        innerW = std::max(innerW, std::min<double>(maxInner, q.width() + 16));
        innerH += l.quoteHeight + 6;
    }
    if (l.showTag) {
        innerW = std::max(innerW, 90.0);
        innerH += 20;
    }
    // Room for the chevron at the top corner.
    innerW = std::max(innerW + (m.deleted ? 0 : 14), 40.0);
    // The limit is applied after the chevron's room is added, so a full-width text gives 246 + 14
    // + 24 = 284 and is cut to 270. paint() makes up for this when it sets its inner column.
    l.frame = QSizeF(std::min<double>(maxFrame, innerW + 2 * kPadX), innerH + 2 * kPadY);
    // 4 pixels lie above the frame and 4 below it, unless a pill follows, which overlaps the frame
    // by 6 and so adds 18. A frame of 50 with pill and status gives 4 + 50 + 18 + 17 = 89.
    double h = 4 + l.frame.height() + (l.pill ? 0 : 4);
    if (l.pill)
        h += kPillHeight - 6;
    if (l.status)
        h += kStatusSize + 2;
    l.height = int(std::ceil(h));
    return l;
}

// Returns the stored layout while the signature matches and measures again when it does not. The
// reference points into the cache, so it should not be held past the next change of that message's
// entry.
const BubbleDelegate::Layout& BubbleDelegate::cachedLayout(
    const Message& m, const Conversation& c, int rowWidth) const
{
    // Part of the signature, so that the bubble is measured again once its picture is decoded.
    const bool picture = m.mediaKind == MediaKind::image && !_view->pictureFor(m).isNull();
    // The day is part of the key: the time labels read differently from one day to the next.
    const quint64 sig = signatureOf(m, rowWidth, c.contact.isGroup(), picture)
        ^ (quint64(Clock::instance().now().date().toJulianDay()) << 40);
    auto it = _layouts.find(m.id);
    // Inserting under the same id replaces the outdated layout, so a message has one entry
    // whatever its history of widths and edits.
    if (it == _layouts.end() || it->first != sig)
        it = _layouts.insert(m.id, {sig, std::make_shared<Layout>(layoutFor(m, c, rowWidth - 2 * kSide))});
    return *it->second;
}

QSize BubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    // Before the first real layout the viewport can be very narrow; 200 keeps the measuring
    // sensible.
    const int width = std::max(200, _view->viewport()->width());
    // The typing bubble is 34 high with 4 pixels above and below, as drawn in paint().
    if (model->isTypingRow(index.row()))
        return {width, 4 + 34 + 4};
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    // No matching message for now: the row keeps a height of one pixel.
    if (!m || !c)
        return {width, 1};
    return {width, cachedLayout(*m, *c, width).height};
}

// Gives the bubble's frame within its row, by the same rule paint() uses, so that a tap can be
// told from one beside the bubble. It is empty for the typing row and for a row without a message.
QRectF BubbleDelegate::contentRect(const QModelIndex& index, const QRect& rowRect) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return {};
    const Layout& l = cachedLayout(*m, *c, rowRect.width());
    const bool right = m->mine == (_view->layoutDirection() == Qt::LeftToRight);
    const double x = right ? rowRect.right() - kSide - l.frame.width() : rowRect.left() + kSide;
    return QRectF(x, rowRect.top() + 4, l.frame.width(), l.frame.height());
}

// Draws one row from its cached layout: first the entry pose, then the frame, then the inner
// column from top to bottom, and last what hangs below the frame. Coordinates are mirrored by hand
// for right-to-left layouts.
void BubbleDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    const QRect row = option.rect;
    // Each way out of this method has to restore the painter, or the opacity and shift would carry
    // over to the next row.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);

    const QString id = index.data(MessageListModel::IdRole).toString();
    // A row that is not entering has an entry value of 1. The shift is a share of the row's own
    // height.
    const conversation::EntryPose pose = conversation::entryPose(_view->entryValue(id));
    p->setOpacity(pose.opacity);
    p->translate(0, pose.shift * row.height());

    if (model->isTypingRow(index.row())) {
        const QRectF frame = dir == Qt::LeftToRight ? QRectF(row.left() + kSide, row.top() + 4, 64, 34)
                                                    : QRectF(row.right() - kSide - 64, row.top() + 4, 64, 34);
        p->setPen(QPen(tokens.hairline, 1));
        p->setBrush(tokens.card);
        p->drawPath(bubblePath(frame, false, dir));
        const double t = _view->typingPhase();
        for (int i = 0; i < 3; ++i) {
            const conversation::DotPose dot = conversation::typingDot(t, 0.2 * i);
            // The dots stand at 20, 32 and 44 in a bubble 64 wide, which leaves 20 on both sides.
            // Each one runs 0.2 of a cycle apart from its neighbour.
            const double cx = frame.left() + 20 + i * 12;
            // setOpacity() replaces the earlier value, so the row's own opacity is multiplied in;
            // otherwise the dots would not fade in with their bubble.
            p->setOpacity(pose.opacity * dot.opacity);
            p->setPen(Qt::NoPen);
            p->setBrush(tokens.textMuted);
            p->drawEllipse(QPointF(cx, frame.center().y() - dot.lift), 3.5, 3.5);
        }
        p->restore();
        return;
    }

    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    // The state has moved on since the last refresh(): nothing is drawn.
    if (!m || !c) {
        p->restore();
        return;
    }
    const Layout& l = cachedLayout(*m, *c, row.width());

    if (l.content == Content::systemNotice) {
        const QRectF pill(
            row.center().x() - l.frame.width() / 2, row.top() + 8, l.frame.width(), l.frame.height());
        p->setPen(Qt::NoPen);
        p->setBrush(tokens.raised);
        p->drawRoundedRect(pill, 14, 14);
        paintChatGlyph(*p, ChatGlyph::timer, QRectF(pill.left() + 10, pill.center().y() - 7, 14, 14),
            QBrush(brandGradient(pill)));
        p->setPen(tokens.textSecondary);
        p->setFont(quorvelFont(12.5));
        p->drawText(pill.adjusted(30, 7, -10, -7), kTextFlags | Qt::AlignCenter, l.body);
        p->restore();
        return;
    }

    const bool right = l.mine == (dir == Qt::LeftToRight);
    const double fx = right ? row.right() - kSide - l.frame.width() : row.left() + kSide;
    const QRectF frame(fx, row.top() + 4, l.frame.width(), l.frame.height());
    const QColor textColor = l.mine ? tokens.onBubble : tokens.textPrimary;
    const QColor mutedColor = l.mine ? withOpacity(tokens.onBubble, 0.7) : tokens.textMuted;

    // Frame.
    const bool sticker = l.content == Content::sticker;
    // A sticker stands without a bubble, but its quote, time and chevron are still drawn where the
    // frame would be.
    if (!sticker) {
        const QPainterPath shape = bubblePath(frame, l.mine, dir);
        p->setPen(Qt::NoPen);
        // The shadow is the same shape, 1.5 pixels lower and drawn first, so that only its lower
        // rim remains visible.
        p->setBrush(withOpacity(tokens.shadowTint, 0.10));
        p->drawPath(shape.translated(0, 1.5));
        if (l.mine) {
            QLinearGradient g(frame.topLeft(), frame.bottomRight());
            g.setColorAt(0, tokens.bubbleStart);
            g.setColorAt(1, tokens.bubbleEnd);
            p->setBrush(g);
        } else {
            p->setBrush(tokens.card);
        }
        // The pen is still off from the shadow, so own bubbles and pictures stay without an
        // outline.
        if (!l.mine && l.content != Content::picture)
            p->setPen(QPen(withOpacity(tokens.mint, 0.45), 1));
        p->drawPath(shape);
    }

    // Inner column.
    const bool alignEnd = l.mine;
    // The room kept for the chevron lies at the top corner, beside the column's end.
    const double chevronRoom = m->deleted ? 0 : 14;
    QRectF inner = frame.adjusted(kPadX, kPadY, -kPadX - chevronRoom, -kPadY);
    // A frame cut to its limit leaves too little here: 270 - 24 - 14 = 232 for a text measured at
    // 246. The column is widened again to the content, which then reaches into the chevron's room.
    inner.setWidth(std::max(inner.width(), l.contentSize.width()));
    // The running top edge. Each part below moves it on by the height layoutFor() counted for that
    // part.
    double y = inner.top();
    const Qt::Alignment hAlign = alignEnd ? Qt::AlignRight : Qt::AlignLeft;
    if (l.showSender) {
        p->setPen(Qt::NoPen);
        p->setBrush(brandGradient(QRectF(inner.left(), y, 16, 16)));
        const QRectF av(dir == Qt::LeftToRight ? inner.left() : inner.right() - 16, y, 16, 16);
        p->drawEllipse(av);
        p->setPen(tokens.cyan);
        p->setFont(senderFont());
        const QRectF senderBox = dir == Qt::LeftToRight ? QRectF(inner.left() + 21, y, inner.width() - 21, 18)
                                                        : QRectF(inner.left(), y, inner.width() - 21, 18);
        // layoutFor() limits the width of a long name, so it is shortened with an ellipsis here.
        p->drawText(senderBox, Qt::AlignVCenter | Qt::AlignLeading,
            QFontMetrics(senderFont()).elidedText(l.sender, Qt::ElideRight, int(senderBox.width())));
        y += 20;
    }
    if (l.showQuote) {
        const QRectF box(inner.left(), y, inner.width(), l.quoteHeight);
        p->setPen(Qt::NoPen);
        p->setBrush(withOpacity(l.mine ? tokens.onBubble : tokens.textPrimary, 0.08));
        p->drawRoundedRect(box, 8, 8);
        p->setBrush(l.mine ? tokens.onBubble : tokens.cyan);
        // The 3-pixel bar marks the side on which reading starts.
        p->drawRect(
            QRectF(dir == Qt::LeftToRight ? box.left() : box.right() - 3, box.top(), 3, box.height()));
        p->setPen(mutedColor);
        p->setFont(quoteFont());
        // The box is at most two lines high, and drawText() clips what goes beyond it.
        p->drawText(box.adjusted(10, 5, -6, -5), kTextFlags | Qt::AlignLeading, *m->replyToText);
        y += l.quoteHeight + 6;
    }
    if (l.showTag) {
        paintChatGlyph(*p, ChatGlyph::flame, QRectF(inner.left(), y + 2, 13, 13), textColor);
        p->setPen(textColor);
        p->setFont(quorvelFont(11, 600));
        p->drawText(QRectF(inner.left() + 17, y, inner.width() - 17, 17), Qt::AlignVCenter | Qt::AlignLeading,
            L10n::of(_view).t("view_once"));
        y += 20;
    }

    // The content box can be narrower than the column, for instance when the sender's name is
    // longer than the text; own content then sits at the right end.
    const QRectF content(alignEnd ? inner.right() - l.contentSize.width() : inner.left(), y,
        l.contentSize.width(), l.contentSize.height());
    const QColor cardFill = l.mine ? withOpacity(tokens.onBubble, 0.14) : tokens.raised;
    switch (l.content) {
    case Content::deleted: {
        QFont f = quorvelFont(14);
        f.setItalic(true);
        p->setFont(f);
        p->setPen(mutedColor);
        p->drawText(content, kTextFlags | Qt::AlignLeading, l.body);
        break;
    }
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened: {
        const bool open = l.content == Content::viewOnceToOpen;
        const QColor color = open ? tokens.purple : mutedColor;
        if (open)
            paintChatGlyph(
                *p, ChatGlyph::flame, QRectF(content.left(), content.center().y() - 8.5, 17, 17), color);
        else
            paintIcon(
                *p, Icon::checkCircle, QRectF(content.left(), content.center().y() - 7.5, 15, 15), color);
        // The invitation to open is bold and upright; an opened message is lighter and italic.
        QFont f = quorvelFont(open ? 15 : 14, open ? 600 : 400);
        f.setItalic(!open);
        p->setFont(f);
        p->setPen(color);
        p->drawText(content.adjusted(22, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeading, l.body);
        break;
    }
    case Content::picture:
    case Content::sticker:
    case Content::video: {
        QPainterPath clip;
        clip.addRoundedRect(content, 12, 12);
        // Videos do not ask for a picture and go straight to the placeholder with the play button.
        const QImage picture = l.content == Content::video ? QImage() : _view->pictureFor(*m);
        if (!picture.isNull()) {
            p->save();
            p->setClipPath(clip);
            // A sticker is fitted whole into its box, while a picture fills the box and the clip
            // cuts off the excess. A decoded picture of 176 by 440 in a box of 220 by 400 is drawn
            // 220 by 550 and loses 75 pixels at the top and at the bottom.
            const QSizeF scaled = QSizeF(picture.size())
                                      .scaled(content.size(),
                                          l.content == Content::sticker ? Qt::KeepAspectRatio
                                                                        : Qt::KeepAspectRatioByExpanding);
            p->drawImage(
                QRectF(content.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), picture);
            p->restore();
        } else {
            if (!sticker) {
                p->setPen(Qt::NoPen);
                p->setBrush(cardFill);
                p->drawPath(clip);
            }
            const QPointF mid = content.center();
            // Without a media path the file is not here yet, and an open ring is shown. Qt counts
            // arcs in sixteenths of a degree, so this one starts at the top and covers three
            // quarters. A picture that has a path but no image shows just the plain box.
            if (!m->mediaPath) {
                p->setPen(QPen(mutedColor, 2.2, Qt::SolidLine, Qt::RoundCap));
                p->setBrush(Qt::NoBrush);
                p->drawArc(QRectF(mid.x() - 11, mid.y() - 11, 22, 22), 90 * 16, 270 * 16);
            } else if (l.content == Content::video) {
                const QRectF disc(mid.x() - 27, mid.y() - 27, 54, 54);
                QLinearGradient g(disc.topLeft(), disc.topRight());
                g.setColorAt(0, QColor(0xFF00E5A0));
                g.setColorAt(0.5, QColor(0xFF1976F3));
                g.setColorAt(1, QColor(0xFFB62BFF));
                p->setPen(Qt::NoPen);
                p->setBrush(g);
                p->drawEllipse(disc);
                paintChatGlyph(
                    *p, ChatGlyph::play, QRectF(mid.x() - 16, mid.y() - 16, 32, 32), Qt::white, dir);
            } else if (sticker) {
                paintChatGlyph(*p, ChatGlyph::sparkle, QRectF(mid.x() - 17, mid.y() - 17, 34, 34),
                    QBrush(brandGradient(content)));
            }
        }
        break;
    }
    case Content::file:
    case Content::poll:
    case Content::payment:
    case Content::location:
    case Content::voice:
    case Content::abusive: {
        p->setPen(Qt::NoPen);
        p->setBrush(cardFill);
        p->drawRoundedRect(content, 12, 12);
        ChatGlyph glyph = ChatGlyph::file;
        QString sub;
        if (l.content == Content::file) {
            // The file counts as downloading until the message has a media path.
            glyph = m->mediaPath ? ChatGlyph::file : ChatGlyph::download;
            sub = m->mediaPath ? conversation::fmtBytes(m->mediaSize)
                               : QStringLiteral("Downloading\u2026 ") + conversation::fmtBytes(m->mediaSize);
        } else if (l.content == Content::poll) {
            glyph = ChatGlyph::poll;
        } else if (l.content == Content::payment) {
            glyph = ChatGlyph::rupee;
        } else if (l.content == Content::location) {
            glyph = ChatGlyph::location;
        } else if (l.content == Content::voice) {
            glyph = ChatGlyph::mic;
            // The time goes here because the line below the content is left out for voice notes.
            sub = l.time;
        } else {
            glyph = ChatGlyph::block;
            sub = QStringLiteral("Checked on this device only \u2014 nothing left your phone.");
        }
        const QRectF iconBox(content.left() + 10, content.center().y() - 15, 30, 30);
        paintChatGlyph(*p, glyph, iconBox, QBrush(brandGradient(iconBox)));
        // The text starts at 50: 10 of margin, 30 for the icon and 10 of space.
        const QRectF textBox = content.adjusted(50, 8, -10, -8);
        p->setPen(textColor);
        p->setFont(quorvelFont(14, 600));
        const QFontMetrics fm(p->font());
        // The title stays on one line at the top of the box, so the second line at the bottom
        // keeps its place.
        p->drawText(textBox, Qt::AlignLeading | Qt::AlignTop,
            fm.elidedText(l.body, Qt::ElideRight, int(textBox.width())));
        if (!sub.isEmpty()) {
            p->setFont(quorvelFont(11.5));
            p->setPen(mutedColor);
            p->drawText(textBox, Qt::AlignLeading | Qt::AlignBottom,
                QFontMetrics(p->font()).elidedText(sub, Qt::ElideRight, int(textBox.width())));
        }
        break;
    }
    default:
        // Same font and flags as in contentSize(), so the text wraps as it was measured.
        p->setFont(textFont());
        p->setPen(textColor);
        p->drawText(content, kTextFlags | Qt::AlignLeading, l.body);
    }
    y += l.contentSize.height();

    // Has to be the condition layoutFor() uses, or the line would be drawn without room for it, or
    // the room left empty.
    if (l.content != Content::voice || m->deleted) {
        p->setFont(smallFont());
        p->setPen(mutedColor);
        p->drawText(QRectF(inner.left(), y + 3, inner.width(), QFontMetrics(smallFont()).height()),
            hAlign | Qt::AlignVCenter, l.time);
    }
    if (!m->deleted) {
        // The glyph begins 22 pixels from the frame's right edge, and the column normally ends 26
        // from it, which leaves a gap of 4.
        const QRectF chevron(frame.right() - 6 - 16, frame.top() + 5, 16, 16);
        paintChatGlyph(*p, ChatGlyph::chevronDown, chevron, mutedColor);
    }

    // Below the bubble: the reactions pill, then the delivery status of own messages.
    double below = frame.bottom() + (l.pill ? 0 : 4);
    if (l.pill) {
        const QString label = conversation::reactionLabel(*m);
        p->setFont(quorvelFont(14));
        const double w = QFontMetrics(p->font()).horizontalAdvance(label) + 16;
        // The pill sits on the bubble's lower edge, 6 pixels up, on the side where the bubble
        // stands. Its width is not part of the layout, only its height.
        const QRectF pill(right ? frame.right() - w : frame.left(), frame.bottom() - 6, w, kPillHeight);
        p->setPen(QPen(tokens.hairline, 1));
        p->setBrush(tokens.raised);
        p->drawRoundedRect(pill, 12, 12);
        p->setPen(tokens.textPrimary);
        p->drawText(pill, Qt::AlignCenter, label);
        below = pill.bottom();
    }
    if (l.status) {
        const double dpr = p->device()->devicePixelRatioF();
        // Status, colour and pixel ratio make up the key, so a change of theme or a move to
        // another screen gets a glyph of its own, while other rows reuse the drawn one.
        const QString key
            = QString::number(int(m->status)) + tokens.textMuted.name(QColor::HexArgb) + QString::number(dpr);
        // operator[] puts in a null pixmap for a new key, which marks a glyph not drawn yet.
        QPixmap& glyph = _statusGlyphs[key];
        if (glyph.isNull()) {
            // The pixmap is sized in device pixels: at a ratio of 2 it is 30 by 30 and still
            // covers 15 by 15 units when drawn.
            glyph = QPixmap(QSize(kStatusSize, kStatusSize) * dpr);
            glyph.setDevicePixelRatio(dpr);
            glyph.fill(Qt::transparent);
            // This painter ends with the block, before the pixmap is drawn into the row.
            QPainter gp(&glyph);
            QSvgRenderer(MessageStatusIcon::svg(m->status, tokens.textMuted))
                .render(&gp, QRectF(0, 0, kStatusSize, kStatusSize));
        }
        const QRectF box(
            right ? frame.right() - kStatusSize : frame.left(), below + 1, kStatusSize, kStatusSize);
        p->drawPixmap(box.topLeft(), glyph);
    }
    p->restore();
}

// ===================================================================== view

MessageListView::MessageListView(AppState& state, QString conversationId, Clock* clock, QWidget* parent)
    : QListView(parent)
    , _model(new MessageListModel(state, std::move(conversationId), this))
    , _delegate(new BubbleDelegate(this))
    , _clock(clock)
    , _frames(clock)
    , _scrollAnim(new ClockAnimation(this, clock))
{
    setObjectName(QStringLiteral("messageList"));
    setModel(_model);
    setItemDelegate(_delegate);
    // Offsets are reckoned in pixels throughout the view, so the scroll bar has to count pixels
    // and not rows.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setLayoutMode(QListView::SinglePass);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);

    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &MessageListView::onRange);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageListView::onValue);
    connect(_model, &MessageListModel::newestAdded, this, &MessageListView::startEntry);
    // The animation runs from 0 to 1 while the offset shrinks to 0: from 800, an eased value of
    // 0.75 leaves 200.
    connect(_scrollAnim, &ClockAnimation::valueChanged, this,
        [this](double v) { jumpToOffset(_scrollFrom * (1 - easeOut(v))); });
    // A typing row present from the start was not announced by newestAdded, so its animation is
    // started here.
    if (_model->rowCount() > 0 && _model->isTypingRow(_model->rowCount() - 1))
        ensureTicking();
}

// Uses the given clock, or the shared one when none was given. Monotonic time keeps the animations
// steady when the system time is changed.
qint64 MessageListView::nowMs() const
{
    return (_clock ? *_clock : Clock::instance()).monotonicMs();
}

// Distance from the newest end, in pixels: 0 at the very bottom, and 300 for a maximum of 1000 and
// a value of 700.
double MessageListView::offset() const
{
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

double MessageListView::maxExtent() const
{
    return verticalScrollBar()->maximum();
}

// An offset outside the scrollable range is brought back to its nearest end.
void MessageListView::jumpToOffset(double offset)
{
    _offset = std::clamp(offset, 0.0, maxExtent());
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() - int(std::lround(_offset)));
}

void MessageListView::scrollToNewest()
{
    _scrollFrom = offset();
    if (_scrollFrom <= 0)
        return;
    // Goes back to the start, so that an earlier run does not shorten this one.
    _scrollAnim->setValue(0);
    _scrollAnim->animateTo(1, conversation::kScrollToNewestMs);
}

void MessageListView::onRange(int, int max)
{
    // Keep the distance from the newest end: older pages grow the list above what is shown.
    _adjusting = true;
    // With an offset of 300, a maximum growing from 1000 to 1600 moves the value from 700 to 1300.
    // At offset 0 the list stays on the newest message. _adjusting keeps onValue() from taking
    // this move for the reader's own, so _offset survives a range that is too short for it for a
    // moment.
    verticalScrollBar()->setValue(max - int(std::lround(std::min<double>(_offset, max))));
    _adjusting = false;
    Q_EMIT scrolled(offset(), maxExtent());
}

void MessageListView::onValue(int)
{
    // Other moves of the scroll bar set the distance that onRange() will hold from then on.
    if (!_adjusting)
        _offset = offset();
    Q_EMIT scrolled(offset(), maxExtent());
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    // Comes before the base handler, which leads to the rows being laid out for the new size.
    _delegate->forget();
    QListView::resizeEvent(event);
}

// Entries are kept by id and not by row, because an older page put in front shifts the row
// numbers. All ids of one call share a start time and move together.
void MessageListView::startEntry(const QStringList& ids)
{
    const qint64 now = nowMs();
    for (const QString& id : ids)
        _entering.insert(id, now);
    ensureTicking();
}

void MessageListView::ensureTicking()
{
    // One repeating timer serves all running animations, so a second start is not needed.
    if (_frames.isActive())
        return;
    _frames.startRepeating(ClockAnimation::kFrameMs, [this] { tick(); });
}

// One frame of the animations: drops the entries that have run their time, asks for a repaint of
// the moving rows, and ends the timer when nothing moves any more. The poses themselves are worked
// out in paint() from the clock.
void MessageListView::tick()
{
    const qint64 now = nowMs();
    for (auto it = _entering.begin(); it != _entering.end();) {
        // erase() hands back the next entry, so the loop steps on only when nothing was removed.
        if (now - it.value() >= conversation::kEntryMs)
            it = _entering.erase(it);
        else
            ++it;
    }
    // Repaint only the rows that move: entering items and the typing indicator (the newest rows).
    const int rows = _model->rowCount();
    const bool typing = rows > 0 && _model->isTypingRow(rows - 1);
    // Looks at no more than the last eight rows, for instance 19 down to 12 of 20, so a frame
    // costs the same however long the conversation is.
    for (int row = rows - 1; row >= 0 && row >= rows - 8; --row) {
        const QModelIndex index = _model->index(row);
        if (_model->isTypingRow(row) || _entering.contains(index.data(MessageListModel::IdRole).toString()))
            viewport()->update(visualRect(index));
    }
    if (_entering.isEmpty() && !typing)
        _frames.stop();
}

// How far a row's entry has come, from 0 to 1. An id that is not entering gives 1, so its row is
// drawn as arrived.
double MessageListView::entryValue(const QString& id) const
{
    const auto it = _entering.constFind(id);
    if (it == _entering.cend())
        return 1;
    return std::clamp(double(nowMs() - it.value()) / conversation::kEntryMs, 0.0, 1.0);
}

// The phase comes from the clock and not from a counted frame, so late or dropped frames do not
// slow the dots. The remainder keeps it below 1.
double MessageListView::typingPhase() const
{
    return double(nowMs() % conversation::kTypingCycleMs) / conversation::kTypingCycleMs;
}

namespace {

// Reads and decodes one picture, then puts it into the view's cache. The texts are taken by value
// so that they last across the waits. The two containers belong to the view, so they may be
// touched only after the check of alive.
QCoro::Task<void> loadPicture(AppState& app, std::weak_ptr<bool> alive, MessageListView* view, QString id,
    QString path, std::optional<QString> key, QHash<QString, QImage>* pictures, QSet<QString>* loading)
{
    auto reading = app.storage().readSealed(path, key);
    const std::optional<QByteArray> plain = co_await std::move(reading);
    QImage image;
    if (plain) {
        // Decoding and scaling run off the interface thread, on a copy of the bytes that the job
        // owns.
        auto decoding = offThread([bytes = *plain] {
            QImage decoded = QImage::fromData(bytes);
            // A picture of 4000 by 3000 is kept as 440 by 330; smaller ones stay as they are.
            if (!decoded.isNull() && std::max(decoded.width(), decoded.height()) > kMaxPictureSide)
                decoded = decoded.scaled(
                    kMaxPictureSide, kMaxPictureSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            return decoded;
        });
        image = co_await std::move(decoding);
    }
    if (!alive.lock())
        co_return;
    loading->remove(id);
    // A picture that cannot be opened stays empty: the bubble shows its placeholder box.
    pictures->insert(id, image);
    // The ids have not changed, so refresh() announces the rows as changed; the delegate then sees
    // that the picture is there and measures its bubble anew.
    view->messages()->refresh();
    view->viewport()->update();
}

} // namespace

// Returns the decoded picture, or a null image while there is none. The first request starts the
// load, and as layout and painting both ask here, a picture is loaded when its row is first
// measured or drawn.
QImage MessageListView::pictureFor(const Message& message) const
{
    if (!message.mediaPath
        || (message.mediaKind != MediaKind::image && message.mediaKind != MediaKind::sticker))
        return {};
    const auto it = _pictures.constFind(message.id);
    // An entry counts even when its image is null, so a picture that could not be opened is not
    // read again.
    if (it != _pictures.cend())
        return *it;
    // Layout and painting ask again and again while the load runs; the id in _loading holds it to
    // one.
    if (!_loading.contains(message.id)) {
        _loading.insert(message.id);
        auto* self = const_cast<MessageListView*>(this);
        _model->app()._spawn(loadPicture(_model->app(), _alive, self, message.id,
            _model->app()._resolveMedia(*message.mediaPath), message.mediaKey, &self->_pictures,
            &self->_loading));
    }
    return {};
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton) {
        const QRectF frame = _delegate->contentRect(index, visualRect(index));
        const Message* m = _model->messageAt(index.row());
        // Only a tap inside the bubble counts, on an image or video that is already here. A
        // view-once message from someone else that has not been viewed does not open this way.
        if (m && frame.contains(event->position()) && !m->deleted
            && (m->mediaKind == MediaKind::image || m->mediaKind == MediaKind::video) && m->mediaPath
            && !(m->viewOnce && !m->mine && !m->viewed))
            Q_EMIT mediaTapped(m->id);
    }
    // The base class gets the event in any case, whether or not a picture was tapped.
    QListView::mouseReleaseEvent(event);
}
