/*
 * Shows a conversation as a scrolling list of bubbles and turns presses into bubble actions. The
 * model mirrors the ids of the messages held in the app state, with a typing row at the end, and
 * reports changes as row operations. The delegate measures a message into a cached Layout, places
 * it as a Geometry, and both painting and hit-testing read that same geometry. The view owns the
 * two, keeps its scroll position as a distance from the newest end, drives the entry and typing
 * animations, loads pictures and recognises taps, long presses and swipes.
 */
#include "screens/message_list.h"

#include "app/clock_animation.h"
#include "data/serial_executor.h"
#include "l10n/l10n.h"
#include "screens/attachment_models.h"
#include "screens/conversation_models.h"
#include "screens/gif_player.h"
#include "screens/mentions.h"
#include "screens/system_lines.h"
#include "screens/voice_playback.h"
#include "state/app_state.h"
#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"
#include "widgets/ambient_background.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/icons.h"
#include "widgets/message_status.h"
#include "widgets/picture_decoder.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

using conversation::Content;

namespace {

constexpr int kSide = 12; // space between the list's edges and the bubbles
constexpr int kQuickIcon = 24; // a 20 px quick icon with its touch margin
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

// Measuring and drawing share these flags. Text measured under other flags than it is drawn with
// would be cut off or leave a gap.
const int kTextFlags = Qt::TextWordWrap;

// The plain form of bodies whose controls come with later features.
QString plainBody(const Message& message, Content content, const L10n& l10n)
{
    switch (content) {
    case Content::voice:
        return l10n.t("list_voice_note");
    case Content::poll: {
        // The body is message text that may not be valid JSON, so parsing, object, key and type
        // are each checked before the value is read. Anything else falls back to the general
        // label.
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        if (body && body->is_object() && body->contains("q") && (*body)["q"].is_string())
            return QString::fromStdString((*body)["q"].get<std::string>());
        return l10n.t("attach_poll");
    }
    case Content::payment: {
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        // Stays when the amount is missing or is not a string, so the sentence still has something
        // in its place.
        QString amount = QStringLiteral("?");
        if (body && body->is_object() && body->contains("am") && (*body)["am"].is_string())
            amount = QString::fromStdString((*body)["am"].get<std::string>());
        return l10n.t("list_payment_amount").arg(amount);
    }
    case Content::location:
        return l10n.t("attach_location");
    case Content::file:
        return message.mediaName.value_or(l10n.t("attach_file"));
    default:
        return message.text;
    }
}

// The abusive-content warning: a title line with the shield, the note, then the two links.
struct WarningWords {
    explicit WarningWords(const L10n& l10n)
        : title(l10n.t("abuse_warn_title"))
        , note(l10n.t("abuse_warn_note"))
        , viewAnyway(l10n.t("abuse_view_anyway"))
        , dontWarn(l10n.t("abuse_dont_warn"))
    {
    }
    QString title;
    QString note;
    QString viewAnyway;
    QString dontWarn;
};
constexpr double kWarnLinksGap = 18;

struct WarningLayout {
    QSizeF size;
    double noteTop = 0;
    double noteHeight = 0;
    QRectF viewAnyway; // relative to the content's top left, left to right
    QRectF dontWarn;
};

// Measures the warning from top to bottom. The width is the widest of the title, the row of links
// and 180 px, capped at maxInner: a title of 154 px and links of 80 + 18 + 90 give 188 px when
// maxInner allows it. The note is then wrapped at that width and its height pushes the links down.
WarningLayout warningLayout(int maxInner, const L10n& l10n)
{
    const WarningWords words(l10n);
    WarningLayout w;
    const QFontMetrics title(quorvelFont(14, 700));
    const QFontMetrics note(quorvelFont(11.5));
    const QFontMetrics view(quorvelFont(13, 700));
    const QFontMetrics dont(quorvelFont(12));
    const double titleW = 24 + title.horizontalAdvance(words.title);
    const double linksW
        = view.horizontalAdvance(words.viewAnyway) + kWarnLinksGap + dont.horizontalAdvance(words.dontWarn);
    const double width = std::min<double>(maxInner, std::max({titleW, linksW, 180.0}));
    // The height of 100000 is simply more than a text needs, so that the width alone decides the
    // wrapping.
    const QRect noteBox = note.boundingRect(QRect(0, 0, int(width), 100000), kTextFlags, words.note);
    w.noteTop = std::max(22, title.height()) + 2;
    w.noteHeight = noteBox.height();
    const double linksTop = w.noteTop + w.noteHeight + 6;
    const double linksH = std::max(view.height(), dont.height()) + 2;
    w.viewAnyway = QRectF(0, linksTop, view.horizontalAdvance(words.viewAnyway), linksH);
    // The links are laid out from left to right here; geometryFor mirrors them for a right-to-left
    // window.
    w.dontWarn = QRectF(
        w.viewAnyway.right() + kWarnLinksGap, linksTop, dont.horizontalAdvance(words.dontWarn), linksH);
    // A single word longer than the line can make the wrapped note wider than asked for, so the
    // wider of the two counts.
    w.size = QSizeF(std::max<double>(width, noteBox.width()), linksTop + linksH);
    return w;
}

// The payment, poll, location and voice cards: their sizes and the places of their controls, shared
// by measuring, painting and hit-testing. Rectangles are relative to the card's top left.
constexpr int kBodyWidth = 244;
constexpr int kVoiceWidth = 214;
constexpr int kCardPad = 12;
constexpr int kPollRow = 36;
constexpr int kPollGap = 6;

struct PayParts {
    double amountTop = 0;
    double noteTop = 0;
    double noteHeight = 0;
    double statusTop = 0;
    QRectF pay; // the received request's buttons, empty otherwise
    QRectF copy;
    QRectF markPaid;
    double height = 0;
};

// Walks down the card with `y` and notes where each part starts. The amount begins at 12 + 22 + 6
// = 40, below the title row. The end depends on the state: 22 px for a paid request, 18 for one's
// own or an unreadable one, and 40 + 4 + 28 = 72 for the buttons of a received request. The
// painter takes its branches in matching order.
PayParts payParts(const conversation::PayBody& body, bool mine, double width, const L10n& l10n)
{
    PayParts parts;
    double y = kCardPad + 22 + 6;
    parts.amountTop = y;
    y += QFontMetrics(quorvelFont(24, 800)).height() + 2;
    if (!body.note.isEmpty()) {
        const QFontMetrics note(quorvelFont(13));
        const QRect r
            = note.boundingRect(QRect(0, 0, int(width) - 2 * kCardPad, 100000), kTextFlags, body.note);
        parts.noteTop = y;
        // At most two lines of the note get room; paintPayBody clips the text to this height.
        parts.noteHeight = std::min(r.height(), 2 * note.lineSpacing());
        y += parts.noteHeight + 4;
    }
    y += 6;
    parts.statusTop = y;
    if (body.paid) {
        y += 22;
    } else if (mine || !body.valid) {
        y += 18;
    } else {
        parts.pay = QRectF(kCardPad, y, width - 2 * kCardPad, 40);
        y += 40 + 4;
        const QFontMetrics small(quorvelFont(12.5));
        const double copyW = 15 + 6 + small.horizontalAdvance(l10n.t("pay_copy_upi")) + 8;
        const double paidW = small.horizontalAdvance(l10n.t("pay_mark_paid")) + 8;
        // Both links carry 4 px of margin on each side and are moved out by the same 4 px, so
        // their visible contents line up with the card's padding while the touch area is larger.
        // The 15 + 6 are the copy icon and the gap after it.
        parts.copy = QRectF(kCardPad - 4, y, copyW, 28);
        parts.markPaid = QRectF(width - kCardPad + 4 - paidW, y, paidW, 28);
        y += 28;
    }
    parts.height = y + kCardPad;
    return parts;
}

struct PollParts {
    double questionHeight = 0;
    QList<QRectF> rows;
    double footerTop = 0;
    double height = 0;
};

// Lays the question, the option rows and the footer below each other. With a question of 22 px the
// first row starts at 12 + 22 + 8 = 42 and the second at 42 + 36 + 6 = 84. The votes play no part,
// so measuring can do without the voter.
PollParts pollParts(const conversation::PollBody& body, double width)
{
    PollParts parts;
    const QFontMetrics question(quorvelFont(14.5, 700));
    const QRect r = question.boundingRect(
        QRect(0, 0, int(width) - 2 * kCardPad - 26, 100000), kTextFlags, body.question);
    // At least the icon's row and at most three lines of text; the painter clips a longer
    // question. The 26 px taken off the width are the room of the icon beside it.
    parts.questionHeight = std::max(22, std::min(r.height(), 3 * question.lineSpacing()));
    double y = kCardPad + parts.questionHeight + 8;
    for (qsizetype i = 0; i < body.options.size(); ++i) {
        parts.rows << QRectF(kCardPad, y, width - 2 * kCardPad, kPollRow);
        y += kPollRow + kPollGap;
    }
    parts.footerTop = y;
    parts.height = y + QFontMetrics(quorvelFont(11)).height() + kCardPad;
    return parts;
}

constexpr double kLocationHeight = 58;
constexpr double kVoiceHeight = 62;

// Gives the size of the content alone, without sender, quote, tag, time line or padding, which
// layoutFor adds. Card heights come from the same part functions the painters use, so what is
// measured and what is drawn cannot drift apart.
QSize contentSize(Content content, const Message& message, const QString& body, int maxInner, QImage picture,
    const L10n& l10n)
{
    switch (content) {
    case Content::sticker:
        return {150, 150};
    case Content::picture:
        // Scaled to 220 px wide with the height kept between 60 and 400: a picture of 440 by 330
        // gives 165, and one of 100 by 1000 would give 2200 and is held at 400. Until the picture
        // is decoded the box is 220 by 150, so the row may change height when it arrives.
        if (!picture.isNull() && picture.width() > 0)
            return {220, std::clamp(int(std::lround(220.0 * picture.height() / picture.width())), 60, 400)};
        return {220, 150};
    case Content::video:
        return {220, 150};
    case Content::file: {
        const QFontMetrics fm(quorvelFont(14, 600));
        return {std::min(kBodyWidth, maxInner), std::max(56, 20 + 2 * fm.height())};
    }
    case Content::payment: {
        const int width = std::min(kBodyWidth, maxInner);
        const conversation::PayBody body = conversation::readPayBody(message.text);
        return {width, int(std::ceil(payParts(body, message.mine, width, l10n).height))};
    }
    case Content::poll: {
        const int width = std::min(kBodyWidth, maxInner);
        const conversation::PollBody body = conversation::readPollBody(message.text, QString());
        return {width, int(std::ceil(pollParts(body, width).height))};
    }
    case Content::location:
        return {std::min(kBodyWidth, maxInner), int(kLocationHeight)};
    case Content::voice:
        return {std::min(kVoiceWidth, maxInner), int(kVoiceHeight)};
    case Content::abusive:
        // toSize rounds to the nearest pixel, so one more pixel of width keeps a rounded-down size
        // from being narrower than the text.
        return warningLayout(maxInner, l10n).size.toSize() + QSize(1, 0);
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened: {
        const QFontMetrics fm(quorvelFont(15, 600));
        // The extra 24 px hold the icon: paintRow starts this text 22 px into the content.
        return {fm.horizontalAdvance(body) + 24, std::max(22, fm.height())};
    }
    default: {
        // A deleted message is measured in the same italic font that paintRow draws it with; the
        // other texts use the normal message font.
        const QFont font = content == Content::deleted ? [] {
            QFont f = quorvelFont(14);
            f.setItalic(true);
            return f;
        }()
                                                       : textFont();
        const QRect r = QFontMetrics(font).boundingRect(QRect(0, 0, maxInner, 100000), kTextFlags, body);
        Q_UNUSED(message);
        // The extra pixel keeps textLayout, which breaks lines at exactly this width, from
        // wrapping a word that the measuring still fitted in.
        return {r.width() + 1, r.height()};
    }
    }
}

QPainterPath bubblePath(const QRectF& r, bool mine, Qt::LayoutDirection dir)
{
    // The sender's lower corner is the tight one: the right for own messages, mirrored in RTL.
    const bool tightRight = mine == (dir == Qt::LeftToRight);
    const double tl = kRadius, tr = kRadius;
    const double br = tightRight ? kTailRadius : kRadius;
    const double bl = tightRight ? kRadius : kTailRadius;
    // Goes clockwise from the top edge. Each corner is a quadratic curve whose control point is
    // the square corner itself, so the radius can differ from corner to corner.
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

// Qt's raster engine hands a blend of more than about a hundred spans to its worker threads and waits
// for them; an antialiased bubble of three lines is that already. Pictures are blitted in bands
// below that.
constexpr int kBlitBand = 64;

// Mixes what the layout of a message depends on into one number, the width in the upper half and
// the flags in low bits. Something that changes the layout but is mixed in neither here nor in
// cachedLayout would leave the old one on screen. For reactions it is enough whether there are
// some, since only the pill's height counts: the chips themselves are worked out by geometryFor,
// and kept row pictures are dropped when the row is reported changed.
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
    // The messages present at the start become rows without newestAdded, so they stand still
    // instead of entering one by one.
    if (const Conversation* c = conversation()) {
        _ids.reserve(c->messages.size());
        for (const Message& m : c->messages)
            _ids << m.id;
        _typing = c->typing;
    }
}

// Looked up by id on each call, and null when the state no longer has the conversation. Callers in
// this code use the pointer at once and do not keep it.
const Conversation* MessageListModel::conversation() const
{
    return _app.conversations().all().find(_id);
}

// The typing indicator is one more row after the last message. Because _typing counts here, it may
// change only between the begin and end calls of a row operation.
int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_ids.size()) + (_typing ? 1 : 0);
}

// _ids is what the view has been told, while the state may already have moved on. Comparing the id
// at the row catches that moment: the caller gets null instead of another message's content, and
// every use in the delegate and the view allows for it.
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
    // The typing row has no message, but it does get an id of its own. newestAdded reports it
    // under the same id, which lets it enter with the same animation as a message.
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

// Compares the complete id list with the rows and reports the smallest change it recognises: the
// same ids, older ones added in front, newer ones added at the end, or else a reset. With rows {c,
// d} and new ids {a, b, c, d}, the last two match the old list, so rows 0 and 1 are inserted and
// the view keeps its place.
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
        // Equal ids do not mean equal messages: an edit, a reaction or a loaded picture keeps the
        // id. All message rows are therefore reported as changed.
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
    } else if (oldCount > 0 && ids.size() > oldCount && ids.mid(ids.size() - oldCount) == _ids) {
        // Older messages came in front. newestAdded is not sent for them, so a loaded page does
        // not animate.
        const int added = int(ids.size()) - oldCount;
        beginInsertRows({}, 0, added - 1);
        _ids = ids;
        endInsertRows();
    } else if (ids.size() > oldCount && ids.mid(0, oldCount) == _ids) {
        // A typing row still shown sits at oldCount; inserting there pushes it down, so it stays
        // last.
        const QStringList added = ids.mid(oldCount);
        beginInsertRows({}, oldCount, int(ids.size()) - 1);
        _ids = ids;
        endInsertRows();
        if (oldCount > 0)
            Q_EMIT dataChanged(index(0), index(oldCount - 1));
        Q_EMIT newestAdded(added);
    } else {
        // The reset also drops the typing row, and the step below adds it again when somebody is
        // still typing. That keeps one single place where the row is added.
        beginResetModel();
        _ids = ids;
        _typing = false;
        ++_resets;
        endResetModel();
    }
    if (!_typing && typing) {
        beginInsertRows({}, int(_ids.size()), int(_ids.size()));
        _typing = true;
        endInsertRows();
        Q_EMIT newestAdded({QStringLiteral("typing")});
    }
}

// Brings the typing row in line with the state and does nothing when they already agree. It sits
// right after the messages, so its row number equals the number of ids.
void MessageListModel::syncTyping(bool typing)
{
    if (_typing && !typing) {
        beginRemoveRows({}, int(_ids.size()), int(_ids.size()));
        _typing = false;
        endRemoveRows();
    } else if (!_typing && typing) {
        beginInsertRows({}, int(_ids.size()), int(_ids.size()));
        _typing = true;
        endInsertRows();
        Q_EMIT newestAdded({QStringLiteral("typing")});
    }
}

// The entry point for the state's changes. Broad changes go to refresh, which compares everything;
// narrow ones go to applyTyped, which touches just the rows named in the change. When that cannot
// make the rows match, refresh takes over.
void MessageListModel::apply(const ConversationChange& change)
{
    if (change.id != _id)
        return;
    const Conversation* c = conversation();
    if (change.flags
        & (ConversationChange::messages | ConversationChange::added | ConversationChange::gone)) {
        refresh();
        return;
    }
    // applyTyped may have done part of its work before it gave up. That is harmless, because
    // refresh starts from whatever rows are there and each step so far was properly reported to
    // the view.
    if (!c || !applyTyped(*c, change)) {
        refresh();
        return;
    }
    // Its details show in every bubble: names, mention chips, the group's labels, the safety blur.
    if (change.flags & ConversationChange::details)
        refreshRows();
}

void MessageListModel::refreshRows()
{
    if (!_ids.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(_ids.size()) - 1));
}

// Applies one change in a fixed order: a finished typing row out, removed messages out, old
// messages off the top, new ones in, then a check, the updated rows and a new typing row.
// Positions in the message list and in _ids agree only after the earlier steps, so the order
// matters. False means that the rows do not match the conversation.
bool MessageListModel::applyTyped(const Conversation& c, const ConversationChange& change)
{
    const QList<Message>& messages = c.messages;
    // The typing row leaves first so that message rows can be counted alone.
    if (!c.typing)
        syncTyping(false);
    for (const QString& id : change.removedIds) {
        // Searched from the newest end; an id that has no row is passed over.
        const qsizetype row = _ids.lastIndexOf(id);
        if (row < 0)
            continue;
        beginRemoveRows({}, int(row), int(row));
        _ids.removeAt(row);
        endRemoveRows();
    }
    // A long conversation lets its oldest loaded messages go as new ones come: rows leave at the top.
    if (!messages.isEmpty() && !_ids.isEmpty() && _ids.first() != messages.first().id) {
        // Rows {a, b, c} with a first message c give a cut of 2, and rows 0 and 1 go. An id that
        // is not found gives -1: the list then begins with a message unknown to the rows, which
        // this path cannot place.
        const qsizetype cut = _ids.indexOf(messages.first().id);
        if (cut <= 0)
            return false;
        beginRemoveRows({}, 0, int(cut) - 1);
        _ids.remove(0, cut);
        endRemoveRows();
    }
    // New messages in their places, searched from the newest end where they nearly always are; a
    // message may sort in before newer ones of its sender's.
    QList<std::pair<qsizetype, QString>> places;
    for (const QString& id : change.appendedIds) {
        for (qsizetype i = messages.size() - 1; i >= 0; --i) {
            if (messages[i].id == id) {
                places.append({i, id});
                break;
            }
        }
    }
    // Inserted in ascending order, so that each position is right once the ones before it are in.
    // With five rows, new messages at 5 and 6 fit one after the other; taken the other way round,
    // 6 would lie beyond the end.
    std::sort(places.begin(), places.end());
    QStringList newest;
    for (const auto& [at, id] : places) {
        if (at < _ids.size() && _ids[at] == id)
            continue; // already shown
        // A position beyond the end means that a message before it has no row and was not named in
        // the change.
        if (at > _ids.size())
            return false;
        // Messages that sort in before others are inserted too, but just those that land at the
        // very end count as newest and animate in.
        const bool atEnd = at == _ids.size();
        beginInsertRows({}, int(at), int(at));
        _ids.insert(at, id);
        endInsertRows();
        if (atEnd)
            newest << id;
    }
    // A quick check by count and both ends instead of comparing every id. It can fail when a
    // message was added or removed without being named in the change.
    if (_ids.size() != messages.size()
        || (!messages.isEmpty()
            && (_ids.first() != messages.first().id || _ids.last() != messages.last().id)))
        return false;
    // Announced after the check, so the entry animation does not start for rows that a refresh is
    // about to replace.
    if (!newest.isEmpty())
        Q_EMIT newestAdded(newest);
    for (const QString& id : change.updatedIds) {
        const qsizetype row = _ids.lastIndexOf(id);
        if (row >= 0)
            Q_EMIT dataChanged(index(int(row)), index(int(row)));
    }
    if (c.typing)
        syncTyping(true);
    return true;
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
    QSizeF frame;
    QSizeF contentSize;
    double contentTop = 0; // from the top of the inner column
    double quoteHeight = 0;
    // The height of the complete row: the frame with its outer margins, the reactions pill and the
    // delivery status.
    int height = 0;
    WarningLayout warning;
    // Mentions shown as chips: the body holds a placeholder (an em space) before each mention, where
    // its small avatar is drawn; `formats` colour the mentions and widen the placeholders.
    struct Chip {
        int at = 0; // the placeholder's position in the body
        bool group = false;
        QString label;
    };
    QList<Chip> chips;
    QList<QTextLayout::FormatRange> formats;
    // The number this layout was made for. The broken text lines and the kept row picture store it
    // too, and are made anew when it differs.
    quint64 signature = 0;
};

// A message's text broken into lines once, then only drawn while the list scrolls.
struct BubbleDelegate::TextLines {
    quint64 signature = 0;
    QTextLayout layout;
};

// Hands out the broken lines from the cache, or breaks the text again when the signature differs.
// The cache owns the object, so the reference is for use right away and not for keeping across
// another call, which may push it out.
const QTextLayout& BubbleDelegate::textLayout(const Message& m, const Layout& l, const QFont& font) const
{
    TextLines* cached = _texts.object(m.id);
    if (cached && cached->signature == l.signature)
        return cached->layout;
    auto* lines = new TextLines;
    lines->signature = l.signature;
    QString text = l.body;
    // QTextLayout does not break at a newline character but does at a line separator. One
    // character replaces one, so the positions in `formats` and `chips` still fit.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    lines->layout.setText(text);
    lines->layout.setFont(font);
    if (!l.formats.isEmpty())
        lines->layout.setFormats(l.formats);
    // The same breaking as the measuring: at word boundaries, or anywhere in a word too long for a line.
    QTextOption option(Qt::AlignLeading);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The text reads in its own direction (an English message in an Arabic window keeps its
    // punctuation at its end) and starts at its own start side.
    option.setTextDirection(textDirectionOf(l.body, _view->layoutDirection()));
    lines->layout.setTextOption(option);
    lines->layout.setCacheEnabled(true);
    lines->layout.beginLayout();
    double y = 0;
    for (QTextLine line = lines->layout.createLine(); line.isValid(); line = lines->layout.createLine()) {
        // The width is the measured one, not the widest allowed, so the lines fall as contentSize
        // or layoutFor counted them.
        line.setLineWidth(l.contentSize.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    lines->layout.endLayout();
    _texts.insert(m.id, lines);
    return lines->layout;
}

// How a bubble's frame looks: its fill (a gradient from corner to corner when `fillEnd` is valid),
// its edge (none when transparent) and the soft shadow 1.5 px below it (none when transparent).
struct BubbleDelegate::FrameLook {
    QColor fill;
    QColor fillEnd;
    QColor edge;
    QColor shadow;
};

// Compares sizes, scale and phases exactly: a frame that differs by a fraction of a pixel has
// other edge pixels and needs its own picture.
bool BubbleDelegate::FrameKey::operator==(const FrameKey& o) const
{
    return width == o.width && height == o.height && scale == o.scale && phaseX == o.phaseX
        && phaseY == o.phaseY && mine == o.mine && rtl == o.rtl && fill == o.fill && fillEnd == o.fillEnd
        && edge == o.edge && shadow == o.shadow;
}

// Hashes the same fields that the equality compares. A field added to one belongs in the other, or
// equal keys could hash differently and a picture would not be found again.
size_t qHash(const BubbleDelegate::FrameKey& k, size_t seed)
{
    return qHashMulti(seed, k.width, k.height, k.scale, k.phaseX, k.phaseY, k.mine, k.rtl, k.fill, k.fillEnd,
        k.edge, k.shadow);
}

namespace {

// Sets the pen and brush of the frame's fill and edge.
void setFramePen(
    QPainter& p, const QRectF& frame, const QColor& fill, const QColor& fillEnd, const QColor& edge)
{
    if (fillEnd.isValid()) {
        QLinearGradient g(frame.topLeft(), frame.bottomRight());
        g.setColorAt(0, fill);
        g.setColorAt(1, fillEnd);
        p.setBrush(g);
    } else {
        p.setBrush(fill);
    }
    // A transparent edge means no pen at all, so nothing is stroked.
    p.setPen(edge.alpha() > 0 ? QPen(edge, 1) : QPen(Qt::NoPen));
}

// The shadow is the same shape drawn first and 1.5 px lower; the fill then covers all of it but a
// thin rim at the bottom.
void paintFrameShape(QPainter& p, const QRectF& frame, bool mine, Qt::LayoutDirection dir, const QColor& fill,
    const QColor& fillEnd, const QColor& edge, const QColor& shadow)
{
    const QPainterPath shape = bubblePath(frame, mine, dir);
    if (shadow.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        p.drawPath(shape.translated(0, 1.5));
    }
    setFramePen(p, frame, fill, fillEnd, edge);
    p.drawPath(shape);
}

} // namespace

// Draws a bubble's frame from a kept picture when one with the same size, scale, phase, side and
// colours exists, and makes that picture otherwise. Bubbles of equal size can share one. When a
// picture will not do, because of the painter's transform or the size, the shapes are drawn
// directly.
void BubbleDelegate::paintFrame(
    QPainter& p, const QRectF& frame, bool mine, Qt::LayoutDirection dir, const FrameLook& look) const
{
    const auto direct
        = [&] { paintFrameShape(p, frame, mine, dir, look.fill, look.fillEnd, look.edge, look.shadow); };
    const QTransform device = p.deviceTransform();
    // A turned or sheared painter (never the list's own) draws the shapes themselves.
    if (!_framePictures || device.type() > QTransform::TxScale || device.m11() <= 0
        || !qFuzzyCompare(device.m11(), device.m22())) {
        direct();
        return;
    }
    // The frame in device pixels, with room for the edge's antialiasing and for the shadow. The
    // picture keeps the frame's phase within a pixel, so a blit of it is the same as the shapes drawn
    // in place.
    const double scale = device.m11();
    // One pixel more on the sides and the top for the edge, and 2.5 below: the shadow's 1.5 and
    // one for its own edge.
    const QRectF bounds = device.mapRect(frame.adjusted(-1, -1, 1, 2.5));
    // Rounded outwards to whole pixels: bounds from 10.25 to 210.75 start at 10 and are 211 - 10 =
    // 201 wide. The 0.25 left over is the phase and goes into the key.
    const QPoint at(int(std::floor(bounds.left())), int(std::floor(bounds.top())));
    const QSize size(int(std::ceil(bounds.right())) - at.x(), int(std::ceil(bounds.bottom())) - at.y());
    // The cost in KiB at four bytes a pixel: 200 by 100 gives 80000 / 1024 + 1 = 79. The added one
    // keeps a tiny picture from costing nothing. A frame that would take over a quarter of the
    // cache is not kept, since it would push out many others.
    const qsizetype kib = qsizetype(size.width()) * size.height() * 4 / 1024 + 1;
    if (size.isEmpty() || kib > _frames.maxCost() / 4) {
        direct();
        return;
    }
    const FrameKey key{frame.width(), frame.height(), scale, bounds.left() - at.x(), bounds.top() - at.y(),
        mine, dir == Qt::RightToLeft, look.fill.rgba(), look.fillEnd.isValid() ? look.fillEnd.rgba() : 0u,
        look.edge.rgba(), look.shadow.rgba()};
    const QImage* picture = _frames.object(key);
    if (!picture) {
        auto image = std::make_unique<QImage>(size, QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        QPainter ip(image.get());
        ip.setRenderHint(QPainter::Antialiasing);
        // The same scale as the painter's, with the origin moved by `at`, so the frame lands in
        // the picture with the fraction of a pixel it has on the screen.
        ip.setTransform(QTransform(scale, 0, 0, scale, device.dx() - at.x(), device.dy() - at.y()));
        paintFrameShape(ip, frame, mine, dir, look.fill, look.fillEnd, look.edge, look.shadow);
        ip.end();
        picture = image.get();
        // The cache takes ownership. An object that costs more than the whole cache would be
        // deleted on insertion, leaving `picture` dangling; the limit of a quarter checked above
        // rules that out.
        _frames.insert(key, image.release(), kib);
    }
    // One device pixel per picture pixel, at `at`.
    p.save();
    // The inverse of the device transform cancels what the painter does on the way to the device,
    // so what remains is a plain shift to `at` and the picture is not resampled.
    p.setWorldTransform(QTransform::fromTranslate(at.x(), at.y()) * device.inverted() * p.worldTransform());
    serialbands::paint(p, picture->rect(), kBlitBand, [&] { p.drawImage(QPoint(0, 0), *picture); });
    p.restore();
    // What follows finds the pen and brush the shapes would have left.
    setFramePen(p, frame, look.fill, look.fillEnd, look.edge);
}

struct BubbleDelegate::Geometry {
    bool right = false; // the bubble sits at the right edge of the list
    QRectF frame;
    QRectF inner;
    QRectF content;
    QRectF chevron;
    QRectF pill;
    QList<QPair<conversation::ReactionChip, QRectF>> chips;
    QList<QPair<QString, QRectF>> quick; // the quick icons' actions and their touch areas
    QRectF status;
    QRectF viewAnyway;
    QRectF dontWarn;
};

namespace {

// The placeholder of a chip's avatar: an em space widened to 1 + 15 + 2 px.
constexpr QChar kChipPlaceholder(0x2003);
constexpr double kChipAvatar = 15;

} // namespace

// Rewrites the body so that a placeholder stands before each mention, and records the formats and
// chips at positions in the new text, not in the message's. In "hi :ann ok" the mention starts at
// 3 with length 4: the placeholder goes to 3, the mention moves to 4, and the chip is labelled
// "ann". Without mentions the layout stays as it was.
void BubbleDelegate::addMentionChips(Layout& l, const Message& m, const Conversation& c) const
{
    const QList<mentions::Span> spans = mentions::spansOf(m.text,
        _view->messages()->app().conversations().mentionHandleToAccount(c.contact.id),
        mentions::groupNameOf(c));
    if (spans.isEmpty())
        return;
    const QFont font = textFont();
    const double spaceWidth = QFontMetricsF(font).horizontalAdvance(kChipPlaceholder);
    QString shown;
    int from = 0;
    for (const mentions::Span& span : spans) {
        shown += m.text.mid(from, span.start - from);
        const int at = int(shown.size());
        shown += kChipPlaceholder;
        QTextLayout::FormatRange room;
        room.start = at;
        room.length = 1;
        room.format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        // Letter spacing is added to the character's own width, so that width is taken off first:
        // an em space of 15 px gets 3 more and ends up 18 wide, which is 1 + 15 + 2.
        room.format.setFontLetterSpacing(1 + kChipAvatar + 2 - spaceWidth);
        l.formats.append(room);
        QTextLayout::FormatRange mention;
        mention.start = int(shown.size());
        mention.length = span.length;
        mention.format.setFontWeight(QFont::Bold);
        mention.format.setForeground(span.wholeGroup ? mentions::kGroupColor : mentions::kPersonColor);
        l.formats.append(mention);
        const QString label = m.text.mid(span.start, span.length);
        shown += label;
        // The label loses its marker, two characters for the whole group and one for a person.
        // mentionChips puts the same markers back.
        l.chips.append(Layout::Chip{at, span.wholeGroup, label.mid(span.wholeGroup ? 2 : 1)});
        from = span.start + span.length;
    }
    shown += m.text.mid(from);
    l.body = shown;
}

// Draws the avatars into the gaps the placeholders left. The lines must come from the same layout
// as the chips, since `at` is a position in its body.
void BubbleDelegate::paintMentionChips(
    QPainter& p, const QTextLayout& lines, const Layout& l, QPointF origin) const
{
    for (const Layout::Chip& chip : l.chips) {
        const QTextLine line = lines.lineForTextPosition(chip.at);
        if (!line.isValid())
            continue;
        const double a = line.cursorToX(chip.at);
        const double b = line.cursorToX(chip.at + 1);
        const double centre = origin.x() + (a + b) / 2;
        // The gap has 1 px before the avatar and 2 after it, so the disc's centre lies at 1 + 7.5
        // = 8.5 of 18, half a pixel before the middle. In right-to-left text the second cursor
        // position is the smaller one and the half pixel goes the other way.
        const QRectF disc(centre - kChipAvatar / 2 + (b >= a ? -0.5 : 0.5),
            origin.y() + line.y() + (line.height() - kChipAvatar) / 2, kChipAvatar, kChipAvatar);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(disc));
        p.drawEllipse(disc);
        if (chip.group) {
            paintIcon(p, Icon::group, disc.adjusted(2.5, 2.5, -2.5, -2.5), Qt::white);
        } else {
            p.setFont(quorvelFont(kChipAvatar * 0.55, 700));
            p.setPen(Qt::white);
            p.drawText(disc, Qt::AlignCenter, conversation::handleInitial(chip.label));
        }
        p.restore();
    }
}

BubbleDelegate::BubbleDelegate(MessageListView* view)
    : QStyledItemDelegate(view)
    , _view(view)
{
}

BubbleDelegate::~BubbleDelegate() = default;

// Measures a message for a row whose side margins are already taken off. It settles the body text
// and which extras show, measures the content, then adds the extras to the inner width and height,
// and last the padding and what stands below the frame. The places themselves are left to
// geometryFor, so the same layout serves the row wherever it is scrolled to.
BubbleDelegate::Layout BubbleDelegate::layoutFor(const Message& m, const Conversation& c, int width) const
{
    Layout l;
    const L10n l10n = L10n::of(_view);
    l.mine = m.mine;
    l.content = conversation::contentFor(m, blurred(m, c));
    if (l.content == Content::systemNotice) {
        const QString body = systemline::shown(l10n, m.text);
        // A notice takes up to 80 percent of the width. Its 40 px beside the text are 30 for the
        // icon and 10 at the end, the 14 are 7 above and below, and the 16 outside leave 8 px on
        // both sides of the pill; paintRow uses the same numbers.
        const int maxW = std::max(80, int(width * 0.8));
        const QRect r
            = QFontMetrics(quorvelFont(12.5)).boundingRect(QRect(0, 0, maxW - 40, 100000), kTextFlags, body);
        l.body = body;
        l.frame = QSizeF(r.width() + 40, r.height() + 14);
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
        l.body = l10n.t("abuse_warn_title");
        break;
    default:
        l.body = plainBody(m, l.content, l10n);
    }
    // Mentions start with a colon, so a text without one is spared the lookup of handles.
    if (l.content == Content::text && m.text.contains(QLatin1Char(':')))
        addMentionChips(l, m, c);
    l.time = conversation::timeLine(m, l10n.t("edited"), formatTime(m.time, l10n));
    // A bubble takes up to 72 percent of the width: of 500 px that is 360, which leaves 336 inside
    // the padding and 322 beside the chevron.
    const int maxFrame = std::max(120, int(width * 0.72));
    const int maxInner = maxFrame - 2 * kPadX;
    l.showSender = c.contact.isGroup() && !m.mine && m.senderId.has_value();
    if (l.showSender)
        l.sender = _view->messages()->app().groups().senderLabel(m.senderId);
    l.showQuote = !m.deleted && m.replyToText.has_value();
    l.showTag = m.mine && m.viewOnce && !m.deleted;
    l.pill = !m.deleted && conversation::hasReactions(m);
    l.status = m.mine && !m.deleted;
    // Asking for the picture also starts loading it when it is not there yet; a null image then
    // gives the placeholder size.
    const QImage picture = l.content == Content::picture ? _view->pictureFor(m) : QImage();
    // The content keeps clear of the chevron's corner even in a bubble of the greatest width.
    const int chevronRoom = m.deleted ? 0 : 14;
    l.contentSize = contentSize(l.content, m, l.body, maxInner - chevronRoom, picture, l10n);
    if (!l.formats.isEmpty()) {
        // Bold mentions and widened placeholders: measured as they are drawn.
        QString text = l.body;
        // textLayout makes the same replacement and uses the same wrapping, so the lines counted
        // here are the lines drawn.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout measure(text, textFont());
        measure.setFormats(l.formats);
        QTextOption option(Qt::AlignLeading);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        measure.setTextOption(option);
        measure.beginLayout();
        double w = 0;
        double h = 0;
        for (QTextLine line = measure.createLine(); line.isValid(); line = measure.createLine()) {
            line.setLineWidth(maxInner - chevronRoom);
            line.setPosition(QPointF(0, h));
            h += line.height();
            w = std::max(w, line.naturalTextWidth());
        }
        measure.endLayout();
        // Rounded up with one pixel to spare, so that breaking the text again at this width gives
        // the same lines.
        l.contentSize = QSizeF(std::ceil(w) + 1, std::ceil(h));
    }
    if (l.content == Content::abusive)
        l.warning = warningLayout(maxInner, l10n);

    const QFontMetrics small(smallFont());
    double innerW = l.contentSize.width();
    double innerH = l.contentSize.height();
    // A voice card shows the time inside itself, so it gets no line below; paintRow leaves the
    // line out on the same condition.
    if (l.content != Content::voice || m.deleted) {
        innerW = std::max(innerW, double(small.horizontalAdvance(l.time)));
        innerH += 3 + small.height();
    }
    if (l.showSender) {
        // The 21 px are the 16 px avatar and a gap of 5. A longer name does not widen the bubble
        // past its limit: it is elided when painted.
        innerW = std::max(
            innerW, std::min<double>(maxInner, 21 + QFontMetrics(senderFont()).horizontalAdvance(l.sender)));
        innerH += 20;
        l.contentTop += 20;
    }
    if (l.showQuote) {
        const QRect q = QFontMetrics(quoteFont())
                            .boundingRect(QRect(0, 0, maxInner - 16, 100000), kTextFlags, *m.replyToText);
        // Two lines of the quote at most, with 5 px above and below. The 16 px taken off the width
        // are the 10 and 6 px beside the text.
        l.quoteHeight = std::min(q.height(), 2 * QFontMetrics(quoteFont()).lineSpacing()) + 10;
        innerW = std::max(innerW, std::min<double>(maxInner, q.width() + 16));
        innerH += l.quoteHeight + 6;
        // contentTop adds up sender, quote and tag in the order paintRow stacks them. The 20,
        // quoteHeight + 6 and 20 must equal the steps `y` takes there, or the content would
        // overlap what stands above it.
        l.contentTop += l.quoteHeight + 6;
    }
    if (l.showTag) {
        innerW = std::max(innerW, 90.0);
        innerH += 20;
        l.contentTop += 20;
    }
    // Room for the chevron at the top corner.
    innerW = std::max(innerW + chevronRoom, 40.0);
    l.frame = QSizeF(std::min<double>(maxFrame, innerW + 2 * kPadX), innerH + 2 * kPadY);
    // 4 px above the frame and 4 below. With reactions the pill overlaps the frame by 6 and adds
    // 24 - 6 = 18 instead of the lower margin. An own message of 40 px without reactions takes 4 +
    // 40 + 4 + 15 + 2 = 65.
    double h = 4 + l.frame.height() + (l.pill ? 0 : 4);
    if (l.pill)
        h += kPillHeight - 6;
    if (l.status)
        h += kStatusSize + 2;
    l.height = int(std::ceil(h));
    return l;
}

// The local date as a day number, worked out again only when the clock leaves the day's span. The
// span ends at the start of the next day rather than 24 hours later, so days with a clock change
// are right as well.
qint64 BubbleDelegate::today() const
{
    const qint64 now = Clock::instance().nowMs();
    if (now < _todayFromMs || now >= _todayUntilMs) {
        const QDate date = QDateTime::fromMSecsSinceEpoch(now).date();
        _today = date.toJulianDay();
        _todayFromMs = date.startOfDay().toMSecsSinceEpoch();
        _todayUntilMs = date.addDays(1).startOfDay().toMSecsSinceEpoch();
    }
    return _today;
}

// Returns the kept layout of a message, or measures it again when the signature differs. The
// signature covers the message, the row width, the day, the blur and the known mention handles.
// The layout sits behind a shared pointer, so the reference stays valid while other messages are
// added to the map, but not once this message is measured anew.
const BubbleDelegate::Layout& BubbleDelegate::cachedLayout(
    const Message& m, const Conversation& c, int rowWidth) const
{
    const bool picture = m.mediaKind == MediaKind::image && !_view->pictureFor(m).isNull();
    // The day is part of the key: the time labels read differently from one day to the next.
    quint64 sig = signatureOf(m, rowWidth, c.contact.isGroup(), picture) ^ (quint64(today()) << 40)
        ^ (quint64(blurred(m, c)) << 13);
    // A handle learned later turns an old mention into a chip.
    if (m.text.contains(QLatin1Char(':'))) {
        const QMap<QString, QString> handles
            = _view->messages()->app().conversations().mentionHandleToAccount(c.contact.id);
        for (auto it = handles.begin(); it != handles.end(); ++it)
            sig ^= qHash(it.key()) * 31 + qHash(it.value());
        sig ^= qHash(mentions::groupNameOf(c).value_or(QString())) << 1;
    }
    auto it = _layouts.find(m.id);
    if (it == _layouts.end() || it->first != sig) {
        // The row's width counts in the signature; the layout gets it without the margins at both
        // sides.
        auto layout = std::make_shared<Layout>(layoutFor(m, c, rowWidth - 2 * kSide));
        layout->signature = sig;
        it = _layouts.insert(m.id, {sig, std::move(layout)});
    }
    return *it->second;
}

QSize BubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    // Widths under 200 px are measured as 200. mentionChips applies the same floor, so both arrive
    // at the same cached layout.
    const int width = std::max(200, _view->viewport()->width());
    if (model->isTypingRow(index.row()))
        return {width, 4 + 34 + 4};
    // The kept heights hold for one day, because the time labels they were measured with do too.
    if (const qint64 day = today(); day != _heightsDay) {
        _heights.clear();
        _heightsDay = day;
    }
    // Every row is measured on each layout of the list: a kept height is found by the row's id
    // alone (a height is forgotten whenever its row is reported changed).
    const auto kept = _heights.constFind(model->idAt(index.row()));
    if (kept != _heights.cend() && kept->width == width)
        return {width, kept->height};
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    // A row whose message cannot be found still gets a height, since an empty one could confuse
    // the list; it is not kept, so the right height follows later.
    if (!m || !c)
        return {width, 1};
    const int height = cachedLayout(*m, *c, width).height;
    _heights.insert(m->id, {width, height});
    return {width, height};
}

// Drops the kept heights and row pictures of a range of rows. Invalid indices, as sent after a
// reset, or a range as large as the kept set clear everything, which is cheaper than going row by
// row. The ids are read from the model, so the rows must still exist.
void BubbleDelegate::forgetHeights(const QModelIndex& from, const QModelIndex& to)
{
    const auto* model = _view->messages();
    if (!from.isValid() || !to.isValid() || to.row() - from.row() + 1 >= _heights.size()) {
        _heights.clear();
        _pictures.clear();
        return;
    }
    for (int row = from.row(); row <= to.row(); ++row) {
        const QString id = model->idAt(row);
        _heights.remove(id);
        _pictures.remove(id);
    }
}

QStringList BubbleDelegate::mentionChips(const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return {};
    QStringList out;
    for (const Layout::Chip& chip : cachedLayout(*m, *c, std::max(200, _view->viewport()->width())).chips)
        out << (chip.group ? QStringLiteral("::") : QStringLiteral(":")) + chip.label;
    return out;
}

bool BubbleDelegate::blurred(const Message& m, const Conversation& c) const
{
    return _view->messages()->app().trust().shouldBlurAbusive(conversation::safetyKey(c.contact), m);
}

// Places a layout into its row: the results are in the coordinates of `row` and already mirrored
// for the reading direction. Painting and hit-testing both call this with the same layout, which
// is why a part is tapped exactly where it is drawn.
BubbleDelegate::Geometry BubbleDelegate::geometryFor(
    const Layout& l, const Message& m, const QRect& row) const
{
    Geometry g;
    const bool ltr = _view->layoutDirection() == Qt::LeftToRight;
    // Own messages sit on the right in a left-to-right window and on the left in a right-to-left
    // one; others' the other way round.
    g.right = l.mine == ltr;
    const double fx = g.right ? row.right() - kSide - l.frame.width() : row.left() + kSide;
    g.frame = QRectF(fx, row.top() + 4, l.frame.width(), l.frame.height());
    // The room kept for the chevron lies at the top corner, beside the column's end.
    const double chevronRoom = m.deleted ? 0 : 14;
    g.inner = g.frame.adjusted(kPadX, kPadY, -kPadX - chevronRoom, -kPadY);
    // The frame's greatest width can leave the column narrower than the content; the content's
    // width wins, so that text is not squeezed.
    g.inner.setWidth(std::max(g.inner.width(), l.contentSize.width()));
    g.content = QRectF(l.mine ? g.inner.right() - l.contentSize.width() : g.inner.left(),
        g.inner.top() + l.contentTop, l.contentSize.width(), l.contentSize.height());
    if (!m.deleted)
        g.chevron = QRectF(g.frame.right() - 6 - 16, g.frame.top() + 5, 16, 16);
    // The quick icons stand 4 px beside the frame, on the side away from the list's edge.
    const QStringList quick
        = conversation::quickIcons(m, _view->messages()->app().preferences().quickActions());
    const double quickWidth = kQuickIcon * double(quick.size());
    // For a bubble on the right the icons end 4 px before the frame: two icons take 48 px and
    // start 52 px to its left. On the other side they start 4 px after it.
    double qx = g.right ? g.frame.left() - 4 - quickWidth : g.frame.right() + 4;
    for (const QString& action : quick) {
        g.quick.append({action, QRectF(qx, g.frame.center().y() - kQuickIcon / 2.0, kQuickIcon, kQuickIcon)});
        qx += kQuickIcon;
    }
    if (l.content == Content::abusive) {
        // Moves a link from the content's own coordinates into the list. From right to left, the
        // distance to the left edge becomes the distance to the right: in a content 200 px wide, a
        // link from 0 to 80 lands at 120 to 200.
        const auto place = [&](const QRectF& r) {
            const double x = ltr ? r.left() : g.content.width() - r.right();
            return QRectF(g.content.left() + x, g.content.top() + r.top(), r.width(), r.height());
        };
        g.viewAnyway = place(l.warning.viewAnyway);
        g.dontWarn = place(l.warning.dontWarn);
    }
    // `below` follows the height counted in layoutFor: 4 px under the frame, or the pill's lower
    // edge, which lies 24 - 6 = 18 px under it. The status then fits into the 17 px kept for it.
    double below = g.frame.bottom() + (l.pill ? 0 : 4);
    if (l.pill) {
        const QFontMetrics fm(quorvelFont(14));
        const QList<conversation::ReactionChip> chips = conversation::reactionChips(m);
        const double space = fm.horizontalAdvance(QLatin1Char(' '));
        // 8 px at both ends of the pill; the chips are separated by the width of a space, so one
        // chip adds none.
        double w = 16;
        for (const conversation::ReactionChip& chip : chips)
            w += fm.horizontalAdvance(chip.text());
        w += space * std::max<qsizetype>(0, chips.size() - 1);
        g.pill = QRectF(g.right ? g.frame.right() - w : g.frame.left(), g.frame.bottom() - 6, w, kPillHeight);
        // Written in reading order: from the left, or from the right in a right-to-left window.
        double x = ltr ? g.pill.left() + 8 : g.pill.right() - 8;
        for (const conversation::ReactionChip& chip : chips) {
            const double cw = fm.horizontalAdvance(chip.text());
            const double left = ltr ? x : x - cw;
            g.chips.append({chip, QRectF(left, g.pill.top(), cw, g.pill.height())});
            x = ltr ? x + cw + space : x - cw - space;
        }
        below = g.pill.bottom();
    }
    if (l.status)
        g.status = QRectF(
            g.right ? g.frame.right() - kStatusSize : g.frame.left(), below + 1, kStatusSize, kStatusSize);
    return g;
}

namespace {

// A part of a card placed for the reading direction: mirrored inside `box` from right to left.
QRectF placed(const QRectF& r, const QRectF& box, Qt::LayoutDirection dir)
{
    if (dir != Qt::RightToLeft)
        return r;
    // The distance to one edge becomes the distance to the other: in a box from 0 to 200, a part
    // from 10 to 40 lands at 160 to 190. Applying it twice gives the first place again.
    return QRectF(box.left() + box.right() - r.right(), r.top(), r.width(), r.height());
}

// The place in left-to-right reading; callers pass it through `placed` for the other direction.
QRectF voiceButtonRect(const QRectF& content)
{
    return QRectF(content.left() + 8, content.top() + 8, 34, 34);
}

// The tappable parts of a payment, poll, location or voice card, in list coordinates.
QList<QPair<BubbleTarget, QRectF>> bodyTargets(
    Content content, const Message& m, const QRectF& card, Qt::LayoutDirection dir, const L10n& l10n)
{
    // The targets come from the same payParts and pollParts as the painting. A part that is not
    // offered gives no target, so hitTest then reports the plain frame under it.
    QList<QPair<BubbleTarget, QRectF>> targets;
    const QPointF at = card.topLeft();
    switch (content) {
    case Content::voice:
        if (m.mediaPath)
            targets.append({{BubbleHit::voiceButton, {}, {}}, placed(voiceButtonRect(card), card, dir)});
        break;
    case Content::payment: {
        const PayParts parts = payParts(conversation::readPayBody(m.text), m.mine, card.width(), l10n);
        // An empty rectangle is how payParts says that this request has no buttons: it is paid,
        // one's own or unreadable.
        if (!parts.pay.isEmpty()) {
            targets.append({{BubbleHit::payButton, {}, {}}, parts.pay.translated(at)});
            targets.append({{BubbleHit::copyUpi, {}, {}}, placed(parts.copy.translated(at), card, dir)});
            targets.append({{BubbleHit::markPaid, {}, {}}, placed(parts.markPaid.translated(at), card, dir)});
        }
        break;
    }
    case Content::poll: {
        const PollParts parts = pollParts(conversation::readPollBody(m.text, QString()), card.width());
        for (qsizetype i = 0; i < parts.rows.size(); ++i)
            targets.append({{BubbleHit::pollOption, QString::number(i), {}}, parts.rows[i].translated(at)});
        break;
    }
    case Content::location:
        // Only a location that can be read is tappable; the card of another one says that it is
        // unavailable.
        if (conversation::parseLocation(m.text))
            targets.append({{BubbleHit::locationCard, {}, {}}, card});
        break;
    default:
        break;
    }
    return targets;
}

} // namespace

QRectF BubbleDelegate::contentRect(const QModelIndex& index, const QRect& rowRect) const
{
    return hitRect(index, rowRect, BubbleHit::frame);
}

// Answers where a given part is, the reverse of hitTest. `emoji` tells parts of the same kind
// apart: the emoji of a reaction, the action of a quick icon or the number of a poll option. A
// part the message does not have gives an empty rectangle.
QRectF BubbleDelegate::hitRect(
    const QModelIndex& index, const QRect& rowRect, BubbleHit hit, const QString& emoji) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return {};
    const Layout& l = cachedLayout(*m, *c, rowRect.width());
    if (l.content == Content::systemNotice)
        return {};
    const Geometry g = geometryFor(l, *m, rowRect);
    switch (hit) {
    case BubbleHit::none:
        return {};
    case BubbleHit::frame:
        return g.frame;
    case BubbleHit::chevron:
        return g.chevron;
    case BubbleHit::reaction:
        for (const auto& [chip, rect] : g.chips) {
            if (chip.emoji == emoji)
                return rect;
        }
        return {};
    case BubbleHit::quickIcon:
        for (const auto& [action, rect] : g.quick) {
            if (action == emoji)
                return rect;
        }
        return {};
    case BubbleHit::viewOnce:
        return l.content == Content::viewOnceToOpen ? g.content : QRectF();
    case BubbleHit::viewAnyway:
        return g.viewAnyway;
    case BubbleHit::dontWarn:
        return g.dontWarn;
    case BubbleHit::videoCard:
        return l.content == Content::video ? g.content : QRectF();
    case BubbleHit::fileCard:
        return l.content == Content::file ? g.content : QRectF();
    case BubbleHit::voiceButton:
    case BubbleHit::payButton:
    case BubbleHit::copyUpi:
    case BubbleHit::markPaid:
    case BubbleHit::pollOption:
    case BubbleHit::locationCard:
        for (const auto& [target, rect] :
            bodyTargets(l.content, *m, g.content, _view->layoutDirection(), L10n::of(_view))) {
            if (target.hit == hit && (hit != BubbleHit::pollOption || target.emoji == emoji))
                return rect;
        }
        return {};
    }
    return {};
}

// Finds the part under a point, the small parts first and the frame last: the frame encloses most
// of them and would otherwise take their taps. Quick icons and reactions reach outside the frame,
// so they are asked before it as well. A point beside the bubble gives no hit, which also keeps it
// from starting a swipe.
BubbleTarget BubbleDelegate::hitTest(const QModelIndex& index, const QRect& rowRect, QPointF point) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return {};
    const Layout& l = cachedLayout(*m, *c, rowRect.width());
    if (l.content == Content::systemNotice)
        return {};
    const Geometry g = geometryFor(l, *m, rowRect);
    // Small targets get a few pixels of slack around what is drawn.
    const auto near = [&](const QRectF& r, double slack) {
        return !r.isEmpty() && r.adjusted(-slack, -slack, slack, slack).contains(point);
    };
    // The chevron is 16 px wide and gets 6 more on every side, which makes 28 px to aim at.
    if (near(g.chevron, 6))
        return {BubbleHit::chevron, {}, {}};
    for (const auto& [chip, rect] : g.chips) {
        if (near(rect, 2))
            return {BubbleHit::reaction, chip.emoji, {}};
    }
    for (const auto& [action, rect] : g.quick) {
        // No slack here: the touch areas already include a margin around the icon and stand side
        // by side, so wider ones would overlap.
        if (rect.contains(point))
            return {BubbleHit::quickIcon, action, {}};
    }
    if (l.content == Content::viewOnceToOpen && g.content.contains(point))
        return {BubbleHit::viewOnce, {}, {}};
    if (near(g.viewAnyway, 3))
        return {BubbleHit::viewAnyway, {}, {}};
    if (near(g.dontWarn, 3))
        return {BubbleHit::dontWarn, {}, {}};
    if (l.content == Content::video && g.content.contains(point))
        return {BubbleHit::videoCard, {}, {}};
    if (l.content == Content::file && g.content.contains(point))
        return {BubbleHit::fileCard, {}, {}};
    for (const auto& [target, rect] :
        bodyTargets(l.content, *m, g.content, _view->layoutDirection(), L10n::of(_view))) {
        if (rect.contains(point))
            return target;
    }
    if (g.frame.contains(point))
        return {BubbleHit::frame, {}, {}};
    return {};
}

namespace {

const QColor kPaidGreen(0xFF00E5A0);
const QColor kVoteBlue(0xFF1976F3);

void drawLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
    Qt::LayoutDirection dir, int flags = Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color);
    // Cut to the box before the direction is chosen, so the direction is taken from the text that
    // is really shown.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, int(box.width()));
    // At the window's start side, but read in the text's own direction: a poll option in English keeps
    // its question mark at its end in an Arabic window.
    QTextOption option(Qt::Alignment(flags & Qt::AlignVertical_Mask) | Qt::AlignAbsolute
        | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    option.setTextDirection(textDirectionOf(shown, dir));
    option.setWrapMode((flags & Qt::TextWordWrap) ? QTextOption::WordWrap : QTextOption::NoWrap);
    p.drawText(box, shown, option);
}

void fillCard(QPainter& p, const QRectF& card, const QColor& fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(card, 12, 12);
}

// Paints the card with the parts that payParts placed for the same width. Parts that stand to one
// side go through `placed`; the pay button spans the card and needs no mirroring.
void paintPayBody(QPainter& p, const Message& m, const QRectF& card, const QColor& fill, const QColor& text,
    const QColor& muted, Qt::LayoutDirection dir, const L10n& l10n)
{
    fillCard(p, card, fill);
    const conversation::PayBody body = conversation::readPayBody(m.text);
    const PayParts parts = payParts(body, m.mine, card.width(), l10n);
    const double left = card.left() + kCardPad;
    const double width = card.width() - 2 * kCardPad;
    const QRectF icon = placed(QRectF(left, card.top() + kCardPad, 22, 22), card, dir);
    paintChatGlyph(p, ChatGlyph::rupee, icon, QBrush(brandGradient(icon)));
    drawLine(p, placed(QRectF(left + 28, icon.top(), width - 28, 22), card, dir), l10n.t("notif_payment"),
        quorvelFont(13.5, 700), text, dir);
    drawLine(p,
        QRectF(left, card.top() + parts.amountTop, width, QFontMetrics(quorvelFont(24, 800)).height()),
        QStringLiteral("\u20b9") + body.amount, quorvelFont(24, 800), text, dir);
    if (!body.note.isEmpty()) {
        p.setFont(quorvelFont(13));
        p.setPen(text);
        const QRectF noteBox(left, card.top() + parts.noteTop, width, parts.noteHeight);
        p.save();
        // The note may be longer than the two lines it has room for, and the clip cuts off the
        // rest.
        p.setClipRect(noteBox);
        p.drawText(noteBox, kTextFlags | Qt::AlignLeading, body.note);
        p.restore();
    }
    const double y = card.top() + parts.statusTop;
    // Asked in this order: a paid request says so whoever sent it, and an own one shows that it is
    // waiting even when its amount cannot be read.
    if (body.paid) {
        paintIcon(p, Icon::checkCircle, placed(QRectF(left, y + 2, 18, 18), card, dir), kPaidGreen);
        drawLine(p, placed(QRectF(left + 24, y, width - 24, 22), card, dir), l10n.t("pay_paid"),
            quorvelFont(13, 700), kPaidGreen, dir);
    } else if (m.mine) {
        drawLine(p, QRectF(left, y, width, 18), l10n.t("pay_waiting"), quorvelFont(12.5), muted, dir);
    } else if (!body.valid) {
        // Nothing to pay: an amount that is not one never reaches a payment link.
        drawLine(
            p, QRectF(left, y, width, 18), l10n.t("pay_request_invalid"), quorvelFont(12.5, 700), muted, dir);
    } else {
        const QRectF pay = parts.pay.translated(card.topLeft());
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(pay));
        p.drawRoundedRect(pay, 12, 12);
        const QFont payFont = quorvelFont(14, 700);
        const QString payLabel = l10n.t("pay_button");
        // Icon, gap and label are centred as one group. A label of 60 px makes it 18 + 6 + 60 =
        // 84, so it starts 42 px left of the middle and the text 24 px later. The group keeps this
        // order in both reading directions, hence the fixed direction of the text.
        const double labelW = 18 + 6 + QFontMetrics(payFont).horizontalAdvance(payLabel);
        const double x = pay.center().x() - labelW / 2;
        paintChatGlyph(p, ChatGlyph::rupee, QRectF(x, pay.center().y() - 9, 18, 18), Qt::white);
        drawLine(p, QRectF(x + 24, pay.top(), labelW - 24 + 2, pay.height()), payLabel, payFont, Qt::white,
            Qt::LeftToRight);
        const QRectF copy = placed(parts.copy.translated(card.topLeft()), card, dir);
        paintChatGlyph(p, ChatGlyph::copy,
            placed(QRectF(copy.left() + 4, copy.center().y() - 7.5, 15, 15), copy, dir), muted);
        drawLine(p, placed(copy.adjusted(4 + 15 + 6, 0, 0, 0), copy, dir), l10n.t("pay_copy_upi"),
            quorvelFont(12.5), muted, dir);
        // Drawn with the font and the pen that drawLine set for the copy link just before, so no
        // other drawing may come between the two.
        p.drawText(placed(parts.markPaid.translated(card.topLeft()), card, dir), Qt::AlignCenter,
            l10n.t("pay_mark_paid"));
    }
}

void paintPollBody(QPainter& p, const QuorvelTokens& tokens, const Message& m, const QRectF& card,
    const QColor& fill, const QColor& text, const QColor& muted, const QString& me, Qt::LayoutDirection dir,
    const L10n& l10n)
{
    fillCard(p, card, fill);
    // Read with the own account this time, so that myVote can mark the chosen row; the measuring
    // left it out.
    const conversation::PollBody body = conversation::readPollBody(m.text, me);
    const PollParts parts = pollParts(body, card.width());
    const double left = card.left() + kCardPad;
    const double width = card.width() - 2 * kCardPad;
    const QRectF icon = placed(QRectF(left, card.top() + kCardPad + 2, 18, 18), card, dir);
    paintChatGlyph(p, ChatGlyph::poll, icon, QBrush(brandGradient(icon)));
    p.setFont(quorvelFont(14.5, 700));
    p.setPen(text);
    const QRectF question
        = placed(QRectF(left + 26, card.top() + kCardPad, width - 26, parts.questionHeight), card, dir);
    p.save();
    // The question has room for three lines at most, and the clip cuts off the rest.
    p.setClipRect(question);
    QTextOption questionOption(
        Qt::AlignVCenter | Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    questionOption.setTextDirection(textDirectionOf(body.question, dir));
    questionOption.setWrapMode(QTextOption::WordWrap);
    p.drawText(question, body.question, questionOption);
    p.restore();
    for (qsizetype i = 0; i < body.options.size(); ++i) {
        const QRectF row = parts.rows[i].translated(card.topLeft());
        // The option's position is its identity: votes, counts and tap targets all refer to it.
        const bool mine = body.myVote == int(i);
        p.setPen(QPen(mine ? kVoteBlue : tokens.hairline, 1));
        p.setBrush(mine ? withOpacity(kVoteBlue, 0.12) : QColor(Qt::transparent));
        // Moved in by half a pixel, so that the 1 px line lies on whole pixels and stays sharp.
        p.drawRoundedRect(row.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        const QRectF mark = placed(QRectF(row.left() + 10, row.center().y() - 8, 16, 16), row, dir);
        if (mine) {
            paintIcon(p, Icon::checkCircle, mark, kVoteBlue);
        } else {
            p.setPen(QPen(muted, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(mark.adjusted(1.5, 1.5, -1.5, -1.5));
        }
        const QString count = QString::number(body.counts.value(i));
        const QFont countFont = quorvelFont(12, 700);
        // The count is measured first and the option's text gets what is left. In a row of 220 px
        // with a count of 10, the text starts at 34 and has 158 px, which ends it at 192, 8 px
        // before the count at 200.
        const double countW = QFontMetrics(countFont).horizontalAdvance(count) + 2;
        drawLine(p, placed(QRectF(row.right() - 10 - countW, row.top(), countW, row.height()), row, dir),
            count, countFont, muted, dir);
        drawLine(p,
            placed(QRectF(row.left() + 10 + 16 + 8, row.top(), row.width() - 16 - 8 - 10 - countW - 8 - 10,
                       row.height()),
                row, dir),
            body.options[i], quorvelFont(13.5), text, dir);
    }
    drawLine(p, QRectF(left, card.top() + parts.footerTop, width, QFontMetrics(quorvelFont(11)).height()),
        conversation::pollFooter(body.total, l10n), quorvelFont(11), muted, dir);
}

void paintLocationBody(QPainter& p, const Message& m, const QRectF& card, const QColor& fill,
    const QColor& text, const QColor& muted, Qt::LayoutDirection dir, const L10n& l10n)
{
    fillCard(p, card, fill);
    const QRectF pin = placed(QRectF(card.left() + 10, card.center().y() - 15, 30, 30), card, dir);
    paintChatGlyph(p, ChatGlyph::location, pin, QBrush(brandGradient(pin)));
    const double left = card.left() + 50;
    const double width = card.right() - 10 - left;
    drawLine(p, placed(QRectF(left, card.top() + 9, width, 22), card, dir), l10n.t("attach_location"),
        quorvelFont(14, 600), text, dir);
    drawLine(p, placed(QRectF(left, card.top() + 31, width, 18), card, dir),
        l10n.t(conversation::parseLocation(m.text) ? "location_open_maps" : "location_unavailable"),
        quorvelFont(11.5), muted, dir);
}

// Paints the button, the track and a line with the length and the time. `shown` holds what the
// playback reports for this message, so the same function draws a resting and a playing note.
void paintVoiceBody(QPainter& p, const QuorvelTokens& tokens, const Message& m, const QRectF& card,
    const QColor& fill, const QColor& text, const QColor& muted, const QString& time,
    const VoicePlayback::Shown& shown, Qt::LayoutDirection dir, const L10n& l10n)
{
    fillCard(p, card, fill);
    const QColor accent = m.mine ? tokens.onBubble : tokens.purple;
    const QRectF button = placed(voiceButtonRect(card), card, dir);
    const bool available = m.mediaPath.has_value();
    if (!available) {
        const QRectF spin = button.adjusted(2, 2, -2, -2);
        p.setPen(QPen(accent, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Angles count in sixteenths of a degree: from the top, three quarters of a circle. This
        // ring takes the button's place while the note has no file.
        p.drawArc(spin.adjusted(3, 3, -3, -3), 90 * 16, 270 * 16);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(accent, 0.16));
        p.drawEllipse(button);
        paintChatGlyph(p, shown.playing ? ChatGlyph::pause : ChatGlyph::play, button.adjusted(6, 6, -6, -6),
            accent, Qt::LeftToRight);
    }
    const QRectF ltrButton = voiceButtonRect(card);
    // Worked out for left-to-right reading first: in a card of 214 px the button ends at 42, so
    // the track runs from 52 to 202. Afterwards it is mirrored as a whole.
    const QRectF track = placed(QRectF(ltrButton.right() + 10, button.center().y() - 2,
                                    card.right() - 12 - ltrButton.right() - 10, 4),
        card, dir);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(m.mine ? tokens.onBubble : tokens.textMuted, 0.25));
    p.drawRoundedRect(track, 3, 3);
    const double progress = conversation::voiceProgress(shown.positionMs, shown.durationMs);
    if (progress > 0) {
        // The played part is mirrored inside the track, so it grows from the right in a
        // right-to-left window.
        p.setBrush(accent);
        p.drawRoundedRect(
            placed(QRectF(track.left(), track.top(), track.width() * progress, track.height()), track, dir),
            3, 3);
    }
    const double y = button.bottom() + 4;
    paintChatGlyph(
        p, ChatGlyph::musicNote, placed(QRectF(card.left() + 10, y + 1, 16, 16), card, dir), muted);
    const QString label = available ? conversation::fmtDur(conversation::voiceShownSeconds(
                              shown.playing, shown.positionMs, shown.durationMs))
                                    : l10n.t("list_voice_note");
    drawLine(p, placed(QRectF(card.left() + 32, y, 100, 18), card, dir), label, quorvelFont(11.5), text, dir);
    p.setFont(quorvelFont(10.5));
    p.setPen(muted);
    // The time stands at the opposite end of the line from the length. This is the reason why
    // layoutFor keeps no time line under a voice note.
    p.drawText(placed(QRectF(card.left() + 32, y, card.width() - 32 - 12, 18), card, dir),
        Qt::AlignVCenter | Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight),
        time);
}

} // namespace

namespace {

// The bodies whose look follows only from the message, the layout and the theme: a row of one of
// them is painted once into a picture and blitted from it while the list moves.
bool keepsPicture(Content content)
{
    switch (content) {
    case Content::text:
    case Content::deleted:
    case Content::systemNotice:
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened:
    case Content::abusive:
        return true;
    // A playing voice note or a GIF changes without a new layout signature, so a kept picture of
    // its row would stand still.
    default:
        return false;
    }
}

} // namespace

struct BubbleDelegate::RowPicture {
    // Used for comparing addresses and not followed, since the layout it points to may have been
    // replaced and freed.
    const Layout* layout = nullptr;
    quint64 signature = 0;
    QSize rowSize;
    double scale = 1;
    int leftPixel = 0; // where the picture starts in the row, in device pixels
    QImage image;
};

// Takes the kept picture when there can be one, and paints the row in place otherwise.
void BubbleDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!paintKept(*p, option.rect, index))
        paintRow(p, option.rect, index, true);
}

// Blits a row from its kept picture, painting that picture first when it is missing or stale. Each
// return of false comes before anything is drawn on `p`, so the caller can paint the row from the
// start.
bool BubbleDelegate::paintKept(QPainter& p, const QRect& row, const QModelIndex& index) const
{
    if (!_rowPictures || row.isEmpty())
        return false;
    const auto* model = static_cast<const MessageListModel*>(index.model());
    if (model->isTypingRow(index.row()))
        return false;
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return false;
    // A row being swiped shows its hint beside the bubble: painted in place.
    if (_view->swipeOffset(m->id) != 0)
        return false;
    // One picture pixel per device pixel, at a whole device pixel. (A scaled screen paints in place:
    // its text is placed on the device grid differently in a picture than in the list.)
    const QTransform device = p.deviceTransform();
    if (device.type() > QTransform::TxTranslate)
        return false;
    const double scale = device.m11();
    const QPointF at = device.map(QPointF(row.topLeft()));
    if (at.x() != std::round(at.x()) || at.y() != std::round(at.y()))
        return false;
    const Layout& l = cachedLayout(*m, *c, row.width());
    if (!keepsPicture(l.content))
        return false;
    // A new theme or direction paints every row anew.
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    if (!(tokens == _picturedTokens) || dir != _picturedDirection) {
        _pictures.clear();
        _picturedTokens = tokens;
        _picturedDirection = dir;
    }
    const RowPicture* kept = _pictures.object(m->id);
    // A picture is stale when the layout was made anew or the row's size or the scale changed.
    // Other changes to a message arrive as a changed row, for which forgetHeights has already
    // dropped the picture.
    if (!kept || kept->layout != &l || kept->signature != l.signature || kept->rowSize != row.size()
        || kept->scale != scale) {
        // Only the part of the row the bubble paints (with its shadow, quick icons, reactions and
        // status), in whole device pixels: a wide window's rows are mostly empty.
        int leftPixel = 0;
        int rightPixel = int(std::ceil(row.width() * scale));
        if (l.content != Content::systemNotice) {
            const Geometry g = geometryFor(l, *m, row);
            QRectF used = g.frame.adjusted(-3, 0, 3, 0);
            for (const auto& [action, rect] : g.quick)
                used |= rect;
            if (!g.pill.isEmpty())
                used |= g.pill.adjusted(-1, 0, 1, 0);
            if (!g.status.isEmpty())
                used |= g.status;
            // One pixel to spare on both sides, but not beyond the row. In a row of 800 px, a
            // frame from 428 to 728 with a quick icon from 400 gives pixels 399 to 732, so 333 are
            // kept instead of 800.
            leftPixel = std::max(leftPixel, int(std::floor((used.left() - row.left()) * scale)) - 1);
            rightPixel = std::min(rightPixel, int(std::ceil((used.right() - row.left()) * scale)) + 1);
        }
        if (rightPixel <= leftPixel)
            return false;
        const QSize pixels(rightPixel - leftPixel, int(std::ceil(row.height() * scale)));
        const qsizetype kib = qsizetype(pixels.width()) * pixels.height() * 4 / 1024 + 1;
        // A picture over a quarter of the cache is not kept. The limit also makes sure that the
        // insertion below does not delete the object `kept` points to.
        if (kib > _pictures.maxCost() / 4)
            return false;
        auto picture = std::make_unique<RowPicture>();
        picture->layout = &l;
        picture->signature = l.signature;
        picture->rowSize = row.size();
        picture->scale = scale;
        picture->leftPixel = leftPixel;
        picture->image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        picture->image.setDevicePixelRatio(scale);
        picture->image.fill(Qt::transparent);
        QPainter ip(&picture->image);
        // Moves the used part of the row to the picture's corner; paintRow goes on working in list
        // coordinates.
        ip.translate(-(row.left() + leftPixel / scale), -row.top());
        // Painted without the entry pose: the picture holds the row at rest, and the pose is
        // applied to the blit below. One picture therefore serves the whole animation and the time
        // after it.
        paintRow(&ip, row, index, false);
        ip.end();
        kept = picture.get();
        ++_picturesPainted;
        _pictures.insert(m->id, picture.release(), kib);
    }
    // A row coming in fades in and slides up as one layer, by whole device pixels.
    const conversation::EntryPose pose = conversation::entryPose(_view->entryValue(m->id));
    const double shift = std::round(pose.shift * row.height() * scale);
    p.save();
    p.setOpacity(pose.opacity);
    // The inverse cancels the painter's own transform and leaves a shift to whole device pixels,
    // so the picture is copied and not resampled.
    p.setWorldTransform(QTransform::fromTranslate(at.x() + kept->leftPixel, at.y() + shift)
        * device.inverted() * p.worldTransform());
    const QRect pixels = kept->image.rect();
    serialbands::paint(
        p, pixels, kBlitBand, [&] { p.drawImage(QRectF(pixels), kept->image, QRectF(pixels)); });
    p.restore();
    return true;
}

// Paints a complete row in place, from the hint of a swipe through the frame, the inner column and
// the content to the parts below the bubble. `posed` is false when it paints into a kept picture,
// which must not hold a pose. The first save is paired with a restore on every way out.
void BubbleDelegate::paintRow(QPainter* p, const QRect& row, const QModelIndex& index, bool posed) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);

    const QString id = index.data(MessageListModel::IdRole).toString();
    const conversation::EntryPose pose
        = posed ? conversation::entryPose(_view->entryValue(id)) : conversation::EntryPose{};
    p->setOpacity(pose.opacity);
    p->translate(0, pose.shift * row.height());

    if (model->isTypingRow(index.row())) {
        // The frame is 34 px high and starts 4 below the row's top, which matches the 4 + 34 + 4
        // that sizeHint reports for this row.
        const QRectF frame = dir == Qt::LeftToRight ? QRectF(row.left() + kSide, row.top() + 4, 64, 34)
                                                    : QRectF(row.right() - kSide - 64, row.top() + 4, 64, 34);
        paintFrame(*p, frame, false, dir, FrameLook{tokens.card, {}, tokens.hairline, Qt::transparent});
        const double t = _view->typingPhase();
        for (int i = 0; i < 3; ++i) {
            // Each dot runs a fifth of a cycle after the one before it. Their centres at 20, 32
            // and 44 px lie evenly around the middle of the 64 px frame.
            const conversation::DotPose dot = conversation::typingDot(t, 0.2 * i);
            const double cx = frame.left() + 20 + i * 12;
            // Multiplied with the row's own opacity, since setOpacity replaces the value and the
            // dots would otherwise show at full strength while the row fades in.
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

    // A bubble being swiped slides over its hint: "Reply" at the start, "Edit" at the end.
    if (const double swipe = _view->swipeOffset(m->id); swipe != 0) {
        const bool reply = swipe > 0;
        const QColor hintColor = reply ? QColor(0xFF00E5A0) : QColor(0xFF1976F3);
        const bool atLeft = reply == (dir == Qt::LeftToRight);
        const QFont hintFont = quorvelFont(13.5, 700);
        const QString hintText = L10n::of(_view).t(reply ? "reply" : "nudge_edit");
        const double textWidth = QFontMetrics(hintFont).horizontalAdvance(hintText);
        // At the right edge the hint's whole width is taken off: 22 for the glyph, 6 for the gap
        // and then the text, which starts 28 px after the glyph's left side.
        const double x = atLeft ? row.left() + kSide : row.right() - kSide - 22 - 6 - textWidth;
        const double cy = row.top() + l.frame.height() / 2 + 4;
        paintChatGlyph(
            *p, reply ? ChatGlyph::reply : ChatGlyph::edit, QRectF(x, cy - 11, 22, 22), hintColor, dir);
        p->setPen(hintColor);
        p->setFont(hintFont);
        p->drawText(QRectF(x + 28, cy - 11, textWidth + 2, 22), Qt::AlignLeft | Qt::AlignVCenter, hintText);
        // Moved after the hint is drawn, so the hint stays and the bubble slides away from it. The
        // offset counts towards the reading end and turns negative from right to left.
        p->translate(dir == Qt::LeftToRight ? swipe : -swipe, 0);
    }

    const Geometry geo = geometryFor(l, *m, row);
    const QRectF frame = geo.frame;
    const QColor textColor = l.mine ? tokens.onBubble : tokens.textPrimary;
    const QColor mutedColor = l.mine ? withOpacity(tokens.onBubble, 0.7) : tokens.textMuted;

    // Frame.
    const bool sticker = l.content == Content::sticker;
    // A sticker stands on the background without a bubble around it.
    if (!sticker) {
        const QColor shadow = withOpacity(tokens.shadowTint, 0.10);
        // Only others' bubbles have an edge, and not around a picture; own ones are told apart by
        // their gradient.
        const QColor edge = !l.mine && l.content != Content::picture ? withOpacity(tokens.mint, 0.45)
                                                                     : QColor(Qt::transparent);
        paintFrame(*p, frame, l.mine, dir,
            l.mine ? FrameLook{tokens.bubbleStart, tokens.bubbleEnd, edge, shadow}
                   : FrameLook{tokens.card, {}, edge, shadow});
    }

    // Inner column.
    const bool alignEnd = l.mine;
    const QRectF inner = geo.inner;
    // `y` moves down through sender, quote and tag by the same steps layoutFor added to
    // contentTop, so it arrives where geo.content begins.
    double y = inner.top();
    const Qt::Alignment hAlign = alignEnd ? Qt::AlignRight : Qt::AlignLeft;
    if (l.showSender) {
        // The sender's small avatar: the brand gradient with the label's initial.
        const QRectF av(dir == Qt::LeftToRight ? inner.left() : inner.right() - 16, y + 1, 16, 16);
        p->setPen(Qt::NoPen);
        p->setBrush(brandGradient(av));
        p->drawEllipse(av);
        p->setFont(quorvelFont(16 * 0.55, 700));
        p->setPen(Qt::white);
        p->drawText(av, Qt::AlignCenter, conversation::handleInitial(l.sender));
        p->setPen(tokens.cyan);
        p->setFont(senderFont());
        const QRectF senderBox = dir == Qt::LeftToRight ? QRectF(inner.left() + 21, y, inner.width() - 21, 18)
                                                        : QRectF(inner.left(), y, inner.width() - 21, 18);
        drawOwnDirectionLine(*p, senderBox,
            QFontMetrics(senderFont()).elidedText(l.sender, Qt::ElideRight, int(senderBox.width())), dir);
        y += 20;
    }
    if (l.showQuote) {
        const QRectF box(inner.left(), y, inner.width(), l.quoteHeight);
        p->setPen(Qt::NoPen);
        p->setBrush(withOpacity(l.mine ? tokens.onBubble : tokens.textPrimary, 0.08));
        p->drawRoundedRect(box, 8, 8);
        p->setBrush(l.mine ? tokens.onBubble : tokens.cyan);
        p->drawRect(
            QRectF(dir == Qt::LeftToRight ? box.left() : box.right() - 3, box.top(), 3, box.height()));
        p->setPen(mutedColor);
        p->setFont(quoteFont());
        // The quoted text reads in its own direction, from the window's start side.
        QTextOption quote(Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
        quote.setWrapMode(QTextOption::WordWrap);
        quote.setTextDirection(textDirectionOf(*m->replyToText, dir));
        p->save();
        // Intersected with the clip already set, not put in its place: the painter may be limited
        // to the part of the list being repainted.
        p->setClipRect(box, Qt::IntersectClip);
        p->drawText(box.adjusted(10, 5, -6, -5), *m->replyToText, quote);
        p->restore();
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

    const QRectF content = geo.content;
    y = content.top();
    const QColor cardFill = l.mine ? withOpacity(tokens.onBubble, 0.14) : tokens.raised;
    switch (l.content) {
    case Content::deleted: {
        QFont f = quorvelFont(14);
        f.setItalic(true);
        p->setPen(mutedColor);
        // Must be the italic font contentSize measured with; the line widths come from there.
        textLayout(*m, l, f).draw(p, content.topLeft());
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
        // A video does not ask for a picture: it shows its card with the play disc.
        const QImage picture = l.content == Content::video ? QImage() : _view->pictureFor(*m);
        if (!picture.isNull()) {
            p->save();
            p->setClipPath(clip);
            // A sticker is fitted whole into its box; a photo fills it and the rest is cut off by
            // the clip. A photo of 100 by 1000 in a box of 220 by 400 is drawn 2200 high around
            // the same centre, so its middle part shows.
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
            // Without a file the ring shows that it is still to come. A photo that has its file
            // but no decoded image shows the bare card.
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
    case Content::abusive: {
        const WarningWords words(L10n::of(_view));
        const bool ltr = dir == Qt::LeftToRight;
        const QRectF shield(ltr ? content.left() : content.right() - 18, content.top() + 2, 18, 18);
        paintChatGlyph(*p, ChatGlyph::shield, shield, QBrush(brandGradient(shield)));
        p->setPen(textColor);
        p->setFont(quorvelFont(14, 700));
        p->drawText(
            QRectF(ltr ? content.left() + 24 : content.left(), content.top(), content.width() - 24, 22),
            Qt::AlignVCenter | Qt::AlignLeading, words.title);
        p->setPen(mutedColor);
        p->setFont(quorvelFont(11.5));
        // The place and height come from warningLayout, which wrapped this text in the same font;
        // font sizes here and there must be changed together.
        p->drawText(
            QRectF(content.left(), content.top() + l.warning.noteTop, content.width(), l.warning.noteHeight),
            kTextFlags | Qt::AlignLeading, words.note);
        p->setPen(tokens.purple);
        p->setFont(quorvelFont(13, 700));
        // Both link rectangles are already placed and mirrored by geometryFor, and the same ones
        // are hit-tested.
        p->drawText(geo.viewAnyway, Qt::AlignCenter, words.viewAnyway);
        p->setPen(mutedColor);
        p->setFont(quorvelFont(12));
        p->drawText(geo.dontWarn, Qt::AlignCenter, words.dontWarn);
        break;
    }
    case Content::payment:
        paintPayBody(*p, *m, content, cardFill, textColor, mutedColor, dir, L10n::of(_view));
        break;
    case Content::poll:
        paintPollBody(*p, tokens, *m, content, cardFill, textColor, mutedColor,
            _view->messages()->app().account().accountId().value_or(QString()), dir, L10n::of(_view));
        break;
    case Content::location:
        paintLocationBody(*p, *m, content, cardFill, textColor, mutedColor, dir, L10n::of(_view));
        break;
    case Content::voice:
        paintVoiceBody(*p, tokens, *m, content, cardFill, textColor, mutedColor, l.time,
            _view->voice()->shown(*m), dir, L10n::of(_view));
        break;
    case Content::file: {
        p->setPen(Qt::NoPen);
        p->setBrush(cardFill);
        p->drawRoundedRect(content, 12, 12);
        const ChatGlyph glyph = m->mediaPath ? ChatGlyph::file : ChatGlyph::download;
        const QString sub = m->mediaPath
            ? conversation::fmtBytes(m->mediaSize)
            : L10n::of(_view).t("file_downloading").arg(conversation::fmtBytes(m->mediaSize));
        const QRectF iconBox(content.left() + 10, content.center().y() - 15, 30, 30);
        paintChatGlyph(*p, glyph, iconBox, QBrush(brandGradient(iconBox)));
        const QRectF textBox = content.adjusted(50, 8, -10, -8);
        p->setPen(textColor);
        p->setFont(quorvelFont(14, 600));
        const QFontMetrics fm(p->font());
        // The name is elided into one line at the top of the box and the size into one at the
        // bottom; contentSize allows for two lines of the name's font.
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
    default: {
        p->setPen(textColor);
        const QTextLayout& lines = textLayout(*m, l, textFont());
        lines.draw(p, content.topLeft());
        // After the text, into the gaps the placeholders left, with the same origin as the lines.
        paintMentionChips(*p, lines, l, content.topLeft());
    }
    }
    // The content's height, not the frame's, places the time line, which follows 3 px below.
    y += l.contentSize.height();

    if (l.content != Content::voice || m->deleted) {
        p->setFont(smallFont());
        p->setPen(mutedColor);
        p->drawText(QRectF(inner.left(), y + 3, inner.width(), QFontMetrics(smallFont()).height()),
            hAlign | Qt::AlignVCenter, l.time);
    }
    if (!geo.chevron.isEmpty())
        paintChatGlyph(*p, ChatGlyph::chevronDown, geo.chevron, mutedColor);
    for (const auto& [action, rect] : geo.quick) {
        // A name other than the two tested here is drawn as the forward icon.
        const ChatGlyph glyph = action == QLatin1String("react") ? ChatGlyph::emoji
            : action == QLatin1String("reply")                   ? ChatGlyph::reply
                                                                 : ChatGlyph::forward;
        const QRectF box = rect.adjusted(2, 2, -2, -2);
        paintChatGlyph(*p, glyph, box, QBrush(brandGradient(box)), dir);
    }

    // Below the bubble: the reactions pill, then the delivery status of own messages.
    if (l.pill) {
        p->setFont(quorvelFont(14));
        p->setPen(QPen(tokens.hairline, 1));
        p->setBrush(tokens.raised);
        p->drawRoundedRect(geo.pill, 12, 12);
        p->setPen(tokens.textPrimary);
        for (const auto& [chip, rect] : geo.chips)
            p->drawText(rect, Qt::AlignCenter, chip.text());
    }
    if (l.status) {
        const double dpr = p->device()->devicePixelRatioF();
        const QString key
            = QString::number(int(m->status)) + tokens.textMuted.name(QColor::HexArgb) + QString::number(dpr);
        // The reference points into the cache, so filling it keeps the drawn glyph. The key holds
        // status, colour and pixel ratio, so the SVG is read and rendered once for each
        // combination and a new theme gets its own.
        QPixmap& glyph = _statusGlyphs[key];
        if (glyph.isNull()) {
            // Sized in device pixels and marked with the ratio, so it is sharp and still takes 15
            // px in the list: at a ratio of 2 the pixmap is 30 by 30.
            glyph = QPixmap(QSize(kStatusSize, kStatusSize) * dpr);
            glyph.setDevicePixelRatio(dpr);
            glyph.fill(Qt::transparent);
            QPainter gp(&glyph);
            QSvgRenderer(MessageStatusIcon::svg(m->status, tokens.textMuted))
                .render(&gp, QRectF(0, 0, kStatusSize, kStatusSize));
        }
        p->drawPixmap(geo.status.topLeft(), glyph);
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
    , _longPress(clock)
    , _voice(new VoicePlayback(state, this))
{
    setObjectName(QStringLiteral("messageList"));
    setModel(_model);
    setItemDelegate(_delegate);
    // The scroll bar must count in pixels, because offsets, the jump to the newest message and the
    // kept distance are pixel distances.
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
    // A row's kept height goes with every report that it may look different, and with the row.
    connect(_model, &QAbstractItemModel::dataChanged, _delegate,
        [this](const QModelIndex& from, const QModelIndex& to) { _delegate->forgetHeights(from, to); });
    connect(_model, &QAbstractItemModel::rowsAboutToBeRemoved, _delegate,
        [this](const QModelIndex&, int first, int last) {
            // This signal comes before the rows go, while the model can still give their ids.
            _delegate->forgetHeights(_model->index(first), _model->index(last));
        });
    connect(_model, &QAbstractItemModel::modelReset, _delegate, [this] { _delegate->forgetHeights({}, {}); });
    connect(_voice, &VoicePlayback::changed, viewport(), [this] { viewport()->update(); });
    connect(_scrollAnim, &ClockAnimation::valueChanged, this,
        [this](double v) { jumpToOffset(_scrollFrom * (1 - easeOut(v))); });
    // A typing row present from the start was not announced through newestAdded, so its animation
    // has to be started here.
    if (_model->rowCount() > 0 && _model->isTypingRow(_model->rowCount() - 1))
        ensureTicking();
}

qint64 MessageListView::nowMs() const
{
    // A clock passed in wins over the shared one. The monotonic time keeps animations steady when
    // the system's time is changed.
    return (_clock ? *_clock : Clock::instance()).monotonicMs();
}

// The distance from the newest end and not from the top: with a maximum of 1000 and a value of 900
// it is 100, and 0 means that the newest message is in view.
double MessageListView::offset() const
{
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

double MessageListView::maxExtent() const
{
    return verticalScrollBar()->maximum();
}

void MessageListView::jumpToOffset(double offset)
{
    // Held between the newest end and the top of the list, so a distance beyond either end stops
    // there.
    _offset = std::clamp(offset, 0.0, maxExtent());
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() - int(std::lround(_offset)));
}

void MessageListView::scrollToNewest()
{
    _scrollFrom = offset();
    // Already at the newest end, so there is nothing to animate.
    if (_scrollFrom <= 0)
        return;
    _scrollAnim->setValue(0);
    _scrollAnim->animateTo(1, conversation::kScrollToNewestMs);
}

void MessageListView::onRange(int, int max)
{
    // Keep the distance from the newest end: older pages grow the list above what is shown.
    _adjusting = true;
    // At a distance of 100 and a maximum grown from 1000 to 1500, the value becomes 1400 and the
    // same messages stay in view. When the list is shorter than the distance, the value stops at 0
    // but _offset keeps its number for when the range grows back.
    verticalScrollBar()->setValue(max - int(std::lround(std::min<double>(_offset, max))));
    _adjusting = false;
    Q_EMIT scrolled(offset(), maxExtent());
}

void MessageListView::onValue(int)
{
    // Skipped while onRange sets the value; otherwise the limited value would overwrite the
    // distance that onRange is trying to keep.
    if (!_adjusting)
        _offset = offset();
    Q_EMIT scrolled(offset(), maxExtent());
}

// Climbs from the viewport towards the window looking for the animated background. It returns it
// only when it stands still and nothing lies between it and the list, so the list may paint it
// itself. On the way it also records _backdrop and _underEffect, which paintEvent needs, so it has
// to run first there.
AmbientBackground* MessageListView::stillBackdropBelow()
{
    QWidget* port = viewport();
    AmbientBackground* backdrop = nullptr;
    bool clear = true;
    _underEffect = false;
    for (QWidget* w = port; w && w->parentWidget(); w = w->parentWidget()) {
        QWidget* parent = w->parentWidget();
        // Through an effect (a page fading in) the page is drawn as one layer over what lies below.
        if (w->graphicsEffect()) {
            clear = false;
            _underEffect = true;
        }
        if (w != port && w->autoFillBackground())
            clear = false;
        backdrop = qobject_cast<AmbientBackground*>(parent);
        if (backdrop)
            break;
        // A sibling below this one that reaches under the list (the page below, while this one
        // comes in) shows through it.
        const QRect area(port->mapTo(parent, QPoint(0, 0)), port->size());
        // Child widgets are stacked in list order, so those before `w` lie below it, and the loop
        // stops at `w` itself.
        for (QObject* child : parent->children()) {
            if (child == w)
                break;
            const auto* sibling = qobject_cast<QWidget*>(child);
            if (clear && sibling && !sibling->isWindow() && sibling->isVisible()
                && sibling->geometry().intersects(area))
                clear = false;
        }
        if (parent->isWindow())
            break;
    }
    // The connection follows the backdrop: the old one is let go before the new one is connected,
    // so a list that moves to another page listens to one alone.
    if (backdrop != _backdrop) {
        if (_backdrop)
            disconnect(_backdrop, &AmbientBackground::runningChanged, this, nullptr);
        _backdrop = backdrop;
        // Once the backdrop moves, the list shows it through again.
        if (backdrop)
            connect(backdrop, &AmbientBackground::runningChanged, this, [this] { viewport()->update(); });
    }
    return _paintsBackdrop && backdrop && clear && !backdrop->running() ? backdrop : nullptr;
}

// Copies the part of the backdrop under the viewport from a kept picture. The picture is painted
// again when the place, size, scale, colour, strength or animation position differs, so scrolling
// over a still backdrop costs just the copy.
void MessageListView::paintBackdropSlice(QPainter& p, AmbientBackground& backdrop, const QRegion& region)
{
    QWidget* port = viewport();
    const double scale = port->devicePixelRatioF();
    const SliceKey key{QRect(port->mapTo(&backdrop, QPoint(0, 0)), port->size()), scale,
        QuorvelTokens::of(&backdrop).bg.rgba(), backdrop.strength(), backdrop.loopValue()};
    if (!(key == _sliceKey) || _slice.isNull()) {
        _sliceKey = key;
        _slice = QImage(
            QSize(int(std::ceil(key.area.width() * scale)), int(std::ceil(key.area.height() * scale))),
            QImage::Format_ARGB32_Premultiplied);
        _slice.setDevicePixelRatio(scale);
        _slice.fill(Qt::transparent);
        QPainter sp(&_slice);
        // The backdrop paints in its own coordinates; the shift brings the part under the viewport
        // to the picture's corner.
        sp.translate(-key.area.topLeft());
        backdrop.paintArea(sp, QRegion(key.area));
    }
    p.save();
    // Replaces the pixels instead of blending: an opaque viewport is not cleared before it is
    // painted, so old content would shine through.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& rect : region) {
        // The source is counted in the picture's pixels: at a scale of 1.5, a rectangle at x 20 is
        // read from x 30.
        const QRectF source(rect.x() * scale, rect.y() * scale, rect.width() * scale, rect.height() * scale);
        serialbands::paint(p, rect, kBlitBand, [&] { p.drawImage(QRectF(rect), _slice, source); });
    }
    p.restore();
}

void MessageListView::paintEvent(QPaintEvent* event)
{
    QWidget* port = viewport();
    const bool opaque = port->testAttribute(Qt::WA_OpaquePaintEvent);
    AmbientBackground* still = stillBackdropBelow();
    if (opaque) {
        // Nothing was painted under the viewport: the backdrop first, as it would have shown. When
        // it no longer lies bare under the list, this one pass paints it as it is, or nothing inside
        // an effect's layer (it starts clear, and what lies below shows through it).
        QPainter p(port);
        if (still)
            paintBackdropSlice(p, *still, event->region());
        else if (_backdrop && !_underEffect) {
            const QPoint offset = port->mapTo(_backdrop.data(), QPoint(0, 0));
            p.translate(-offset);
            _backdrop->paintArea(p, event->region().translated(offset));
        }
    }
    // The attribute takes effect from the next paint, since this one was prepared under the old
    // setting. The update makes that next paint happen, and it stops there because the two then
    // agree.
    if ((still != nullptr) != opaque) {
        port->setAttribute(Qt::WA_OpaquePaintEvent, still != nullptr);
        port->update();
    }
    QListView::paintEvent(event);
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    // Dropped before the base class lays the rows out again, so that no row is placed with what
    // was measured for the old width.
    _delegate->forget();
    QListView::resizeEvent(event);
}

// Gives the new rows one common starting time, so messages that arrive together move together.
void MessageListView::startEntry(const QStringList& ids)
{
    const qint64 now = nowMs();
    for (const QString& id : ids)
        _entering.insert(id, now);
    ensureTicking();
}

// Starts the timer unless it is running already; tick stops it when nothing moves any more.
void MessageListView::ensureTicking()
{
    if (_frames.isActive())
        return;
    _frames.startRepeating(ClockAnimation::kFrameMs, [this] { tick(); });
}

// One animation frame: finished entries are dropped, the rows still moving are repainted, and the
// timer ends itself once there is neither an entry nor a typing row.
void MessageListView::tick()
{
    const qint64 now = nowMs();
    for (auto it = _entering.begin(); it != _entering.end();) {
        if (now - it.value() >= conversation::kEntryMs)
            it = _entering.erase(it);
        else
            ++it;
    }
    // Repaint only the rows that move: entering items and the typing indicator (the newest rows).
    const int rows = _model->rowCount();
    const bool typing = rows > 0 && _model->isTypingRow(rows - 1);
    // Entering rows are the newest ones, so looking at the last eight is enough and the cost does
    // not grow with the conversation.
    for (int row = rows - 1; row >= 0 && row >= rows - 8; --row) {
        const QModelIndex index = _model->index(row);
        if (_model->isTypingRow(row) || _entering.contains(index.data(MessageListModel::IdRole).toString()))
            viewport()->update(visualRect(index));
    }
    if (_entering.isEmpty() && !typing)
        _frames.stop();
}

// Runs from 0 at the start to 1 at the end. An id that is not entering gives 1, the pose at rest,
// which is also what old messages get.
double MessageListView::entryValue(const QString& id) const
{
    const auto it = _entering.constFind(id);
    if (it == _entering.cend())
        return 1;
    return std::clamp(double(nowMs() - it.value()) / conversation::kEntryMs, 0.0, 1.0);
}

double MessageListView::typingPhase() const
{
    // The position within the typing cycle, from 0 up to but not including 1. It comes from the
    // clock alone, so nothing has to be kept between frames.
    return double(nowMs() % conversation::kTypingCycleMs) / conversation::kTypingCycleMs;
}

namespace {

// Reads a sealed picture, decodes it away from the event loop and puts the result into the view's
// maps. Strings and the key are taken by value because the coroutine outlives its caller. The view
// and the two containers are plain pointers and may be used only after `alive` has been checked.
QCoro::Task<void> loadPicture(AppState& app, std::weak_ptr<bool> alive, MessageListView* view, QString id,
    QString path, std::optional<QString> key, picture::Kind kind, QHash<QString, QImage>* pictures,
    QSet<QString>* loading, std::function<void(const QByteArray&)> animated)
{
    auto reading = app.storage().readSealed(path, key);
    const std::optional<QByteArray> plain = co_await std::move(reading);
    QImage image;
    bool moving = false;
    if (plain) {
        // The bytes are captured by value, so the decoding does not depend on a local of the
        // coroutine.
        auto decoding = offThread([bytes = *plain, kind] {
            return picture::decode(bytes, kind, QSize(kMaxPictureSide, kMaxPictureSide));
        });
        image = co_await std::move(decoding);
        moving = !image.isNull() && GifPlayer::isAnimated(*plain);
    }
    // The view may be gone after either wait, and with it the maps these pointers lead to. Nothing
    // below waits again, so one check is enough.
    if (!alive.lock())
        co_return;
    // The id leaves the loading set and enters the pictures in one go. A failed picture is entered
    // too, so pictureFor finds it and does not start reading again.
    loading->remove(id);
    // A picture that cannot be opened stays empty: the bubble shows its placeholder box.
    pictures->insert(id, image);
    if (moving)
        animated(*plain);
    // Reports the message rows as changed, so the kept heights go and the row is measured with the
    // picture's real proportions.
    view->messages()->refresh();
    view->viewport()->update();
}

} // namespace

// Returns what is there at once, null while nothing is, and starts the loading on the first
// request. It is called from measuring and painting, so it must not wait; the finished load
// triggers a new layout and repaint.
QImage MessageListView::pictureFor(const Message& message) const
{
    if (!message.mediaPath
        || (message.mediaKind != MediaKind::image && message.mediaKind != MediaKind::sticker))
        return {};
    const auto it = _pictures.constFind(message.id);
    if (it != _pictures.cend()) {
        // A GIF held still by calm mode moves again once calm mode is off.
        if (GifPlayer* player = _gifs.value(message.id); player && !player->running() && !motionReduced())
            player->setRunning(true);
        return *it;
    }
    if (!_loading.contains(message.id)) {
        // Marked before the task is started, so the many requests during painting do not start a
        // second one.
        _loading.insert(message.id);
        // The method is const for its callers, but the task fills the view's maps later and needs
        // them writable.
        auto* self = const_cast<MessageListView*>(this);
        const QString id = message.id;
        _model->app().core().spawn(loadPicture(_model->app(), _alive, self, id,
            _model->app().resolveMedia(*message.mediaPath), message.mediaKey,
            message.mediaKind == MediaKind::sticker ? picture::Kind::sticker : picture::Kind::photo,
            &self->_pictures, &self->_loading,
            [self, id](const QByteArray& bytes) { self->playGif(id, bytes); }));
    }
    return {};
}

bool MessageListView::motionReduced() const
{
    return _model->app().preferences().calmMode();
}

void MessageListView::playGif(const QString& id, const QByteArray& bytes)
{
    // A second load of the same message replaces the player; the old one must go first or it would
    // go on sending frames for this id.
    delete _gifs.take(id);
    auto* player = new GifPlayer(bytes, _clock, this);
    _gifs.insert(id, player);
    connect(player, &GifPlayer::frameChanged, this, [this, id] { showGifFrame(id); });
    // Under calm mode the player starts at rest, and the still picture that was decoded stays in
    // view.
    player->setRunning(!motionReduced());
}

void MessageListView::showGifFrame(const QString& id)
{
    GifPlayer* player = _gifs.value(id);
    if (!player)
        return;
    // Calm mode holds the picture still where it is.
    if (motionReduced()) {
        player->setRunning(false);
        return;
    }
    QImage frame = player->currentFrame();
    if (frame.isNull())
        return;
    // Frames come in the GIF's own size; they are held to the same limit as decoded pictures.
    if (std::max(frame.width(), frame.height()) > kMaxPictureSide)
        frame = frame.scaled(kMaxPictureSide, kMaxPictureSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The current frame takes the picture's place, so painting needs to know nothing about GIFs.
    _pictures.insert(id, frame);
    // Only the bubble's own row is painted again, and only while it is in view.
    const QModelIndex first = indexAt(QPoint(0, 0));
    const QModelIndex last = indexAt(QPoint(0, viewport()->height() - 1));
    // An empty spot at the top or the bottom of the viewport gives no index; the search then
    // reaches to the first or the last row.
    const int from = first.isValid() ? first.row() : 0;
    const int to = last.isValid() ? last.row() : _model->rowCount() - 1;
    for (int row = from; row <= to; ++row) {
        if (_model->idAt(row) == id) {
            viewport()->update(visualRect(_model->index(row)));
            return;
        }
    }
}

// Forgets whatever the last press left behind, then notes the place, the row and the part under
// the pointer. The move and release handlers judge the gesture by these notes.
void MessageListView::mousePressEvent(QMouseEvent* event)
{
    _pressAt = event->position();
    _pressIndex = indexAt(event->position().toPoint());
    _pressTarget = {};
    _longPressed = false;
    _longPress.stop();
    _swipeId.clear();
    _swipeDx = 0;
    if (_pressIndex.isValid() && event->button() == Qt::LeftButton) {
        _pressTarget = _delegate->hitTest(_pressIndex, visualRect(_pressIndex), event->position());
        // A long press starts on the bubble itself and not on its buttons, links or reactions,
        // which react to a tap.
        if (_pressTarget.hit == BubbleHit::frame) {
            _longPress.start(kLongPressMs, [this] {
                const Message* m = _pressIndex.isValid() ? _model->messageAt(_pressIndex.row()) : nullptr;
                if (!m)
                    return;
                // The press is spent: its release is no tap.
                _longPressed = true;
                _pressTarget = {};
                Q_EMIT bubbleLongPressed(m->id);
            });
        }
    }
    QListView::mousePressEvent(event);
}

void MessageListView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF moved = event->position() - _pressAt;
    // A pointer that has moved this far is dragging, so holding it longer must not count as a long
    // press.
    if (_longPress.isActive() && moved.manhattanLength() >= QApplication::startDragDistance())
        _longPress.stop();
    // A mostly horizontal drag that started on a bubble (not a deleted one) swipes it.
    const Message* m
        = (event->buttons() & Qt::LeftButton) && _pressIndex.isValid() && _pressTarget.hit != BubbleHit::none
        ? _model->messageAt(_pressIndex.row())
        : nullptr;
    // A swipe begins once the sideways way reaches the drag distance and is longer than the way up
    // or down. With a distance of 10, a move of 12 by 5 starts one and 12 by 15 does not. Once
    // begun it goes on whatever the direction, because _swipeId is set.
    if (m && !m->deleted
        && (!_swipeId.isEmpty()
            || (std::abs(moved.x()) >= QApplication::startDragDistance()
                && std::abs(moved.x()) > std::abs(moved.y())))) {
        if (_swipeId.isEmpty()) {
            _swipeId = m->id;
            _swipeEditable = conversation::editable(*m);
        }
        // Positive towards the reading end in both directions, so the rest of the code need not
        // know the side.
        const double towardsEnd = layoutDirection() == Qt::LeftToRight ? moved.x() : -moved.x();
        const double width = viewport()->width();
        // A message that cannot be edited has no negative side: its bubble stays at 0 when pulled
        // that way.
        _swipeDx = std::clamp(towardsEnd, _swipeEditable ? -width : 0.0, width);
        viewport()->update();
        event->accept();
        return;
    }
    QListView::mouseMoveEvent(event);
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const BubbleTarget target = _delegate->hitTest(index, visualRect(index), QPointF(event->pos()));
    // Beside a bubble the event is left alone, so no menu is asked for there.
    if (target.hit == BubbleHit::none)
        return;
    if (const Message* m = _model->messageAt(index.row()))
        Q_EMIT bubbleContextMenu(m->id, event->globalPos());
    event->accept();
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event)
{
    // A tap: released on the same part of the same bubble it was pressed on, without dragging.
    _longPress.stop();
    if (!_swipeId.isEmpty()) {
        // The bubble always slides back; past the threshold the swipe replies or edits.
        const QString id = std::exchange(_swipeId, {});
        const double dx = std::exchange(_swipeDx, 0);
        _pressTarget = {};
        viewport()->update();
        // The way is measured against a share of the viewport's width, so a wide window needs a
        // longer pull. A positive way is the reply and a negative one the edit.
        if (std::abs(dx) >= kSwipeThreshold * viewport()->width())
            Q_EMIT bubbleSwiped(id, dx > 0);
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    const BubbleTarget pressed = std::exchange(_pressTarget, {});
    if (event->button() == Qt::LeftButton && index.isValid() && index == _pressIndex
        && pressed.hit != BubbleHit::none && !_longPressed
        && (event->position() - _pressAt).manhattanLength() < QApplication::startDragDistance()) {
        BubbleTarget released = _delegate->hitTest(index, visualRect(index), event->position());
        // Kind and emoji must both agree: pressing one reaction and releasing on its neighbour has
        // the same kind but is no tap.
        if (released.hit == pressed.hit && released.emoji == pressed.emoji) {
            // The position on the screen is added at the end, as hitTest knows only list
            // coordinates; a receiver can use it to place what it opens.
            released.globalPosition = event->globalPosition().toPoint();
            if (const Message* m = _model->messageAt(index.row()))
                Q_EMIT bubbleTapped(m->id, released);
        }
    }
    QListView::mouseReleaseEvent(event);
}
