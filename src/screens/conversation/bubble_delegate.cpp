/*
 * Measures, places, paints and hit-tests the message rows of a conversation list. layoutFor turns
 * a message into sizes and texts, cachedLayout keeps that result per message id under a signature,
 * and geometryFor turns it into rectangles inside a given row. Painting, the focus ring and the
 * hit tests go through these same steps, so a tap lands on what was drawn. Around them sit caches
 * for row heights, broken text lines, bubble frames, whole rows and status glyphs. Row heights
 * carry no signature, so forgetHeights, rowsInserted and rowsRemoved have to follow the model's
 * changes, while layouts and pictures check themselves when used.
 */
#include "screens/conversation/bubble_delegate.h"

#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/bubble_painters.h"
#include "screens/conversation/bubble_parts.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/mentions.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/system_lines.h"
#include "screens/conversation/voice_playback.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"
#include "widgets/common.h"
#include "widgets/message_status.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

using namespace bubble;

// A message's text broken into lines once, then only drawn while the list scrolls.
struct BubbleDelegate::TextLines {
    // The signature of the Layout these lines were broken for; another value makes them stale.
    quint64 signature = 0;
    QTextLayout layout;
};

// The returned reference points into _texts, which owns the lines and may delete them on a later
// insert, so use it at once and don't store it. The font is not part of the check: for one
// signature, callers have to pass the same font.
const QTextLayout& BubbleDelegate::textLayout(const Message& m, const Layout& l, const QFont& font) const
{
    TextLines* cached = _texts.object(m.id);
    if (cached && cached->signature == l.signature)
        return cached->layout;
    auto* lines = new TextLines;
    lines->signature = l.signature;
    QString text = l.body;
    // QTextLayout breaks a line at a line separator, not at a plain newline. One character
    // replaces one, so the positions in l.formats still fit.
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
    // Keeps the shaped glyphs between draws, so that scrolling doesn't shape the text again.
    lines->layout.setCacheEnabled(true);
    lines->layout.beginLayout();
    double y = 0;
    // createLine returns an invalid line once the text is used up, which ends the loop. A line has
    // no place of its own until it is positioned, so y adds up the heights of the lines before it.
    for (QTextLine line = lines->layout.createLine(); line.isValid(); line = lines->layout.createLine()) {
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

bool BubbleDelegate::FrameKey::operator==(const FrameKey& o) const
{
    // The sizes and phases are compared exactly. A frame that differs by a tiny fraction just
    // misses the cache and gets a picture of its own.
    return width == o.width && height == o.height && scale == o.scale && phaseX == o.phaseX
        && phaseY == o.phaseY && mine == o.mine && rtl == o.rtl && fill == o.fill && fillEnd == o.fillEnd
        && edge == o.edge && shadow == o.shadow;
}

// Covers the same fields as operator==. A new field that changes the look belongs in both: left
// out of the comparison, two different frames would share one picture, and put in the hash alone,
// equal keys could miss each other.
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
    // A fully transparent edge becomes no pen at all, so the shape is filled without being
    // stroked.
    p.setPen(edge.alpha() > 0 ? QPen(edge, 1) : QPen(Qt::NoPen));
}

// The shadow goes first, without a pen, and the frame then covers it except for the strip that
// sticks out below. The painter is left with the frame's pen and brush, a state that paintFrame
// restores after a blit.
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

// Bubbles with equal size, scale, subpixel phase, side and colours share one picture from _frames.
// The shapes are drawn straight onto the painter when pictures are off, when the transform doesn't
// suit a blit or when the picture would be too large to keep.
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
    // The 2.5 below is the shadow's 1.5 plus 1 for antialiasing. At scale 1 a 64 by 34 frame at
    // (14.5, 4) gives bounds from (13.5, 3) to (79.5, 40.5), so the picture starts at (13, 3),
    // measures 67 by 38 and has a phase of 0.5 across and 0 down.
    const QRectF bounds = device.mapRect(frame.adjusted(-1, -1, 1, 2.5));
    const QPoint at(int(std::floor(bounds.left())), int(std::floor(bounds.top())));
    const QSize size(int(std::ceil(bounds.right())) - at.x(), int(std::ceil(bounds.bottom())) - at.y());
    // The cache cost in KiB at four bytes a pixel; the added 1 keeps a tiny picture from costing
    // nothing. A picture of 67 by 38 costs 9 + 1 = 10.
    const qsizetype kib = qsizetype(size.width()) * size.height() * 4 / 1024 + 1;
    // One large bubble must not push out many small ones. The limit also guarantees that the
    // insert below keeps the picture: a QCache deletes at once an object that costs more than its
    // whole capacity, and the pointer is still used after the insert.
    if (size.isEmpty() || kib > _frames.maxCost() / 4) {
        direct();
        return;
    }
    // The key holds only the fraction of the position, not the position itself, so a bubble that
    // scrolls by whole pixels finds its picture again. A frame without a gradient gets 0 as its
    // end colour instead of whatever an invalid colour would report.
    const FrameKey key{frame.width(), frame.height(), scale, bounds.left() - at.x(), bounds.top() - at.y(),
        mine, dir == Qt::RightToLeft, look.fill.rgba(), look.fillEnd.isValid() ? look.fillEnd.rgba() : 0u,
        look.edge.rgba(), look.shadow.rgba()};
    const QImage* picture = _frames.object(key);
    if (!picture) {
        auto image = std::make_unique<QImage>(size, QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        QPainter ip(image.get());
        ip.setRenderHint(QPainter::Antialiasing);
        // Maps the frame's own coordinates to device pixels and then moves the picture's corner to
        // (0, 0). The shape can thus be drawn with the unchanged frame and keeps its phase.
        ip.setTransform(QTransform(scale, 0, 0, scale, device.dx() - at.x(), device.dy() - at.y()));
        paintFrameShape(ip, frame, mine, dir, look.fill, look.fillEnd, look.edge, look.shadow);
        ip.end();
        picture = image.get();
        // The cache takes ownership here; `picture` stays good for this call because nothing else
        // is inserted into _frames before the blit.
        _frames.insert(key, image.release(), kib);
    }
    // One device pixel per picture pixel, at `at`.
    p.save();
    // device.inverted() cancels the painter's whole mapping, scale included, so what remains is a
    // plain move to `at` in device pixels. Without it the picture would be scaled a second time.
    p.setWorldTransform(QTransform::fromTranslate(at.x(), at.y()) * device.inverted() * p.worldTransform());
    serialbands::paint(p, picture->rect(), kBlitBand, [&] { p.drawImage(QPoint(0, 0), *picture); });
    p.restore();
    // What follows finds the pen and brush the shapes would have left.
    setFramePen(p, frame, look.fill, look.fillEnd, look.edge);
}

// Rebuilds the body from the message text with a widened placeholder before each mention, where
// the avatar is to go. Formats and chips hold positions in this new body, not in m.text. For "hi
// :bob" with a span at 3 of length 4, the placeholder lands at 3, the bold run covers 4 to 7 and
// the chip's label is "bob". Without mentions the layout is left untouched.
void BubbleDelegate::addMentionChips(Layout& l, const Message& m, const Conversation& c) const
{
    const QList<mentions::Span> spans = mentions::spansOf(
        m.text, _view->app().conversations().mentionHandleToAccount(c.contact.id), mentions::groupNameOf(c));
    if (spans.isEmpty())
        return;
    const QFont font = textFont();
    const double spaceWidth = QFontMetricsF(font).horizontalAdvance(kChipPlaceholder);
    QString shown;
    // The end of the text copied so far. The loop moves only forward, so the spans have to come in
    // ascending order without overlapping.
    int from = 0;
    for (const mentions::Span& span : spans) {
        shown += m.text.mid(from, span.start - from);
        const int at = int(shown.size());
        shown += kChipPlaceholder;
        QTextLayout::FormatRange room;
        room.start = at;
        room.length = 1;
        room.format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        // Letter spacing is added to the character's natural advance, so that width is subtracted
        // first. The placeholder then takes exactly 1 + kChipAvatar + 2: with an avatar of 16 and
        // a natural width of 4, the spacing would be 15.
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
        // A whole-group mention starts with two marker characters and a personal one with a single
        // one; the label drops them, and mentionChips puts them back.
        l.chips.append(Layout::Chip{at, span.wholeGroup, label.mid(span.wholeGroup ? 2 : 1)});
        from = span.start + span.length;
    }
    // The text behind the last mention; without this step the message would end there.
    shown += m.text.mid(from);
    l.body = shown;
}

BubbleDelegate::BubbleDelegate(MessageListView* view)
    : QStyledItemDelegate(view)
    , _view(view)
{
}

// Defined here rather than inline because the caches delete TextLines and RowPicture objects,
// whose definitions stand in this file.
BubbleDelegate::~BubbleDelegate() = default;

// Takes the row width already reduced by both side margins. The content is measured first, then
// each further part widens innerW and raises innerH, and the parts above the content also raise
// contentTop. geometryFor repeats the same offsets when it places things, so a number changed here
// has to change there too.
BubbleDelegate::Layout BubbleDelegate::layoutFor(const Message& m, const Conversation& c, int width) const
{
    Layout l;
    const L10n l10n = L10n::of(_view);
    l.mine = m.mine;
    l.content = conversation::contentFor(m, blurred(m, c));
    // A notice has just a text, a frame and a height, and leaves early with the other fields at
    // their defaults. That is why callers test for systemNotice before they ask for a geometry. At
    // width 400 the frame may reach 320 and the text wraps at 280; a text 15 high gives a frame of
    // 29 and a row of 45.
    if (l.content == Content::systemNotice) {
        const QString body = systemline::shown(l10n, m.text);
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
    // A quick test that spares ordinary texts the search for mentions. cachedLayout makes the same
    // test before it mixes the handles into the signature, so the two have to stay alike.
    if (l.content == Content::text && m.text.contains(QLatin1Char(':')))
        addMentionChips(l, m, c);
    l.time = conversation::timeLine(m, l10n.t("edited"), formatTime(m.time, l10n));
    // At width 400 a bubble may be 288 wide. The floor of 120 keeps the inner width usable in a
    // very narrow window.
    const int maxFrame = std::max(120, int(width * 0.72));
    const int maxInner = maxFrame - 2 * kPadX;
    // The sender's name is shown for other people's messages in a group, and only when the
    // sender's id is known.
    l.showSender = c.contact.isGroup() && !m.mine && m.senderId.has_value();
    if (l.showSender)
        l.sender = _view->app().groups().senderLabel(m.senderId);
    l.showQuote = !m.deleted && m.replyToText.has_value();
    if (l.showQuote)
        l.quote = conversation::quoteShown(*m.replyToText, l10n);
    // The view-once tag marks one's own messages; a received one shows its state through the
    // content itself.
    l.showTag = m.mine && m.viewOnce && !m.deleted;
    l.pill = !m.deleted && conversation::hasReactions(m);
    l.status = m.mine && !m.deleted;
    const QImage picture = l.content == Content::picture ? _view->pictureFor(m) : QImage();
    // The content keeps clear of the chevron's corner even in a bubble of the greatest width.
    const int chevronRoom = m.deleted ? 0 : 14;
    l.contentSize = contentSize(l.content, m, l.body, maxInner - chevronRoom, picture, l10n);
    if (!l.formats.isEmpty()) {
        // Bold mentions and widened placeholders: measured as they are drawn.
        QString text = l.body;
        // The same swap of newlines as in textLayout, so that the measured lines and the drawn
        // lines break at the same places.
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
            // Lines may use the full room here, and the widest one then sets the content's width.
            line.setLineWidth(maxInner - chevronRoom);
            line.setPosition(QPointF(0, h));
            h += line.height();
            w = std::max(w, line.naturalTextWidth());
        }
        measure.endLayout();
        // textLayout later breaks the text at exactly this width, so the spare pixel keeps
        // rounding from pushing the last word of the widest line onto a new one. A width of 100.3
        // and a height of 37.5 give 102 by 38.
        l.contentSize = QSizeF(std::ceil(w) + 1, std::ceil(h));
    }
    if (l.content == Content::abusive)
        l.warning = warningLayout(maxInner, l10n);

    const QFontMetrics small(smallFont());
    double innerW = l.contentSize.width();
    double innerH = l.contentSize.height();
    // Other contents get their time on a line of its own, 3 px below. paintBubble decides with the
    // same condition whether to draw that line; if they differed, the time would overlap something
    // or leave a gap.
    if (l.content != Content::voice || m.deleted) {
        innerW = std::max(innerW, double(small.horizontalAdvance(l.time)));
        innerH += 3 + small.height();
    }
    // A long name counts only up to maxInner, so it can't widen the bubble beyond its limit. The
    // 20 px go into both innerH and contentTop, because the name stands above the content.
    if (l.showSender) {
        innerW = std::max(
            innerW, std::min<double>(maxInner, 21 + QFontMetrics(senderFont()).horizontalAdvance(l.sender)));
        innerH += 20;
        l.contentTop += 20;
    }
    if (l.showQuote) {
        // The height of 100000 stands for no limit, so the text wraps by width alone.
        const QRect q
            = QFontMetrics(quoteFont()).boundingRect(QRect(0, 0, maxInner - 16, 100000), kTextFlags, l.quote);
        // A quote shows at most two lines. With a line spacing of 15, a quote of four lines
        // measures 60 but gets 30 + 10 = 40, and with the gap of 6 it moves the content down by
        // 46.
        l.quoteHeight = std::min(q.height(), 2 * QFontMetrics(quoteFont()).lineSpacing()) + 10;
        innerW = std::max(innerW, std::min<double>(maxInner, q.width() + 16));
        innerH += l.quoteHeight + 6;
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
    // 4 px above the frame and 4 below it. The lower gap goes when there is a pill, which hangs
    // from the frame's bottom edge.
    double h = 4 + l.frame.height() + (l.pill ? 0 : 4);
    // The pill overlaps the frame by 6 px, so only the rest of its height is added.
    if (l.pill)
        h += kPillHeight - 6;
    // One pixel above the status glyph and one below it; geometryFor places it 1 px under what
    // comes before.
    if (l.status)
        h += kStatusSize + 2;
    l.height = int(std::ceil(h));
    return l;
}

// The local date as a Julian day number. It is asked for every time a layout is looked up, so the
// bounds of the current day are kept and a call usually costs two comparisons. A clock set back
// before the day's start also leads to a new computation.
qint64 BubbleDelegate::today() const
{
    const qint64 now = Clock::instance().nowMs();
    if (now < _todayFromMs || now >= _todayUntilMs) {
        const QDate date = QDateTime::fromMSecsSinceEpoch(now).date();
        _today = date.toJulianDay();
        _todayFromMs = date.startOfDay().toMSecsSinceEpoch();
        // The start of the next date rather than 24 hours later, since a day on which the clocks
        // change is longer or shorter.
        _todayUntilMs = date.addDays(1).startOfDay().toMSecsSinceEpoch();
    }
    return _today;
}

// Whatever changes a row's look or size has to enter the signature, or the old layout stays in
// use. The reference stays good while other messages are added, because each Layout lives behind
// its own pointer, but it ends when the same message gets a new signature.
const BubbleDelegate::Layout& BubbleDelegate::cachedLayout(
    const Message& m, const Conversation& c, int rowWidth) const
{
    // Tells whether the picture can be shown yet, so a message is laid out again once its image
    // arrives.
    const bool picture = m.mediaKind == MediaKind::image && !_view->pictureFor(m).isNull();
    // The day is part of the key: the time labels read differently from one day to the next.
    const bool held = _view->app().media().awaitsFetch(m);
    quint64 sig = signatureOf(m, rowWidth, c.contact.isGroup(), picture) ^ (quint64(today()) << 40)
        ^ (quint64(blurred(m, c)) << 13) ^ (quint64(held) << 14);
    // A handle learned later turns an old mention into a chip.
    if (m.text.contains(QLatin1Char(':'))) {
        const QMap<QString, QString> handles
            = _view->app().conversations().mentionHandleToAccount(c.contact.id);
        // XOR makes the result independent of the order of the pairs, and hashing handle and
        // account together means that a handle moved to another account changes the signature as
        // well.
        for (auto it = handles.begin(); it != handles.end(); ++it)
            sig ^= qHash(it.key()) * 31 + qHash(it.value());
        sig ^= qHash(mentions::groupNameOf(c).value_or(QString())) << 1;
    }
    auto it = _layouts.find(m.id);
    if (it == _layouts.end() || it->first != sig) {
        // The signature was made from the full row width, while the layout gets the width between
        // the side margins.
        auto layout = std::make_shared<Layout>(layoutFor(m, c, rowWidth - 2 * kSide));
        layout->signature = sig;
        layout->held = held;
        it = _layouts.insert(m.id, {sig, std::move(layout)});
    }
    return *it->second;
}

// Looks for a kept height by row, then by id, and lays the message out only when both fail. A kept
// height is trusted on its width alone, without comparing signatures, which makes these lookups
// cheap and forgetHeights necessary.
QSize BubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const int width = std::max(200, _view->viewport()->width());
    const int row = index.row();
    // During a pass over many rows beginRowsLayout has already checked the day, so it isn't
    // repeated for each row.
    if (!_layingOut)
        checkDay();
    // Every row is measured on each layout of the list: a kept height is found by the row first,
    // then by its id (a height is forgotten whenever its row is reported changed).
    const QString& id = model->idAt(row);
    // Compares the address of the characters, not the characters. The id kept for a row is a copy
    // that shares its buffer with the model's string, so the same address and length mean the same
    // text. An equal text in another buffer merely falls through to the lookup by id.
    const auto sameId = [&id](const QString& kept) {
        return kept.constData() == id.constData() && kept.size() == id.size();
    };
    if (row >= 0 && size_t(row) < _rowHeights.size()) {
        const RowHeight& kept = _rowHeights[size_t(row)];
        if (kept.width == width && sameId(kept.id))
            return {width, kept.height};
    }
    int height = 0;
    if (const auto kept = _heights.constFind(id); kept != _heights.cend() && kept->width == width) {
        height = kept->height;
    } else {
        const Message* m = model->messageAt(row);
        const Conversation* c = model->conversation();
        // Without a message or conversation the row gets a height of 1 that isn't kept, so it is
        // measured properly when asked again.
        if (!m || !c)
            return {width, 1};
        height = cachedLayout(*m, *c, width).height;
        _heights.insert(m->id, {width, height});
    }
    if (row >= 0 && !id.isEmpty()) {
        // Rows may be asked for out of order; the resize fills the gap up to this row with blank
        // entries.
        if (size_t(row) >= _rowHeights.size())
            _rowHeights.resize(size_t(row) + 1);
        _rowHeights[size_t(row)] = {id, width, height};
    }
    return {width, height};
}

// Time labels change at midnight and may wrap differently, so the heights of the day before are
// dropped. The generation counter goes up here and in forgetHeights, the two places where kept
// heights are thrown away.
void BubbleDelegate::checkDay() const
{
    if (const qint64 day = today(); day != _heightsDay) {
        _heights.clear();
        _rowHeights.clear();
        ++_heightsGeneration;
        _heightsDay = day;
    }
}

// To be called before a pass that measures many rows: the day is checked once, and sizeHint skips
// the check while _layingOut is set.
void BubbleDelegate::beginRowsLayout() const
{
    checkDay();
    _layingOut = true;
}

// Shifts the heights kept by row so that they stay with their messages. With five kept, inserting
// rows 2 to 3 moves the entries 2, 3, 4 to 4, 5, 6 and leaves blanks in between. An insertion
// behind the last entry has nothing to shift, as sizeHint extends the list when needed.
void BubbleDelegate::rowsInserted(int first, int last)
{
    if (first < 0 || last < first || size_t(first) >= _rowHeights.size())
        return;
    _rowHeights.insert(_rowHeights.begin() + first, size_t(last - first + 1), RowHeight{});
}

// The counterpart for removed rows. The range may reach past what is kept: with five entries,
// removing rows 3 to 7 erases just 3 and 4.
void BubbleDelegate::rowsRemoved(int first, int last)
{
    if (first < 0 || last < first || size_t(first) >= _rowHeights.size())
        return;
    const size_t end = std::min(_rowHeights.size(), size_t(last) + 1);
    _rowHeights.erase(_rowHeights.begin() + first, _rowHeights.begin() + ptrdiff_t(end));
}

// Drops heights and row pictures for a range of changed rows. It reads the ids from the model, so
// the rows must still be there. Layouts stay, since their signature shows whether they are out of
// date.
void BubbleDelegate::forgetHeights(const QModelIndex& from, const QModelIndex& to)
{
    const auto* model = _view->messages();
    ++_heightsGeneration;
    // An invalid index means the whole list. A range at least as long as the number of kept
    // heights is also cleared in one go, instead of being looked up row by row.
    if (!from.isValid() || !to.isValid() || to.row() - from.row() + 1 >= _heights.size()) {
        _heights.clear();
        _rowHeights.clear();
        _pictures.clear();
        return;
    }
    for (int row = from.row(); row <= to.row(); ++row) {
        const QString& id = model->idAt(row);
        _heights.remove(id);
        _pictures.remove(id);
        if (size_t(row) < _rowHeights.size())
            _rowHeights[size_t(row)] = {};
    }
}

// Gives back the mentions as they are written in the text, with two colons for the whole group and
// one for a person. It uses the width that sizeHint uses, so it normally finds the layout already
// made.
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

// Asked both for the signature and inside layoutFor. The answer can change without the message
// changing, so it has to be part of the cache key.
bool BubbleDelegate::blurred(const Message& m, const Conversation& c) const
{
    return _view->app().trust().shouldBlurAbusive(conversation::safetyKey(c.contact), m);
}

// Turns sizes into rectangles in the coordinates of `row`. Parts that a message doesn't have keep
// an empty rectangle, which the hit tests and paintKept check for. It must not be used for a
// system notice, whose layout lacks what is needed here.
BubbleDelegate::Geometry BubbleDelegate::geometryFor(
    const Layout& l, const Message& m, const QRect& row) const
{
    Geometry g;
    const bool ltr = _view->layoutDirection() == Qt::LeftToRight;
    // Own messages stand on the right in a left-to-right window and on the left in a right-to-left
    // one; other people's stand opposite. Comparing the two flags covers all four cases.
    g.right = l.mine == ltr;
    const double fx = g.right ? row.right() - kSide - l.frame.width() : row.left() + kSide;
    g.frame = QRectF(fx, row.top() + 4, l.frame.width(), l.frame.height());
    // The room kept for the chevron lies at the top corner, beside the column's end.
    const double chevronRoom = m.deleted ? 0 : 14;
    g.inner = g.frame.adjusted(kPadX, kPadY, -kPadX - chevronRoom, -kPadY);
    // The frame's width is capped in layoutFor, so the inner column could come out narrower than
    // the content; it is widened to hold it.
    g.inner.setWidth(std::max(g.inner.width(), l.contentSize.width()));
    g.content = QRectF(l.mine ? g.inner.right() - l.contentSize.width() : g.inner.left(),
        g.inner.top() + l.contentTop, l.contentSize.width(), l.contentSize.height());
    if (!m.deleted)
        g.chevron = QRectF(g.frame.right() - 6 - 16, g.frame.top() + 5, 16, 16);
    // The quick icons stand 4 px beside the frame, on the side away from the list's edge.
    const QStringList quick = conversation::quickIcons(m, _view->app().preferences().quickActions());
    // The icons form one strip. To the left of the frame it has to start a whole strip's width
    // further out, so the width is needed before the first icon is placed.
    const double quickWidth = kQuickIcon * double(quick.size());
    double qx = g.right ? g.frame.left() - 4 - quickWidth : g.frame.right() + 4;
    for (const QString& action : quick) {
        g.quick.append({action, QRectF(qx, g.frame.center().y() - kQuickIcon / 2.0, kQuickIcon, kQuickIcon)});
        qx += kQuickIcon;
    }
    if (l.content == Content::abusive) {
        // The warning's buttons are measured from the left of the content; from right to left they
        // are mirrored inside it. In a content 200 wide, a button from 10 to 80 then starts at 200
        // - 80 = 120.
        const auto place = [&](const QRectF& r) {
            const double x = ltr ? r.left() : g.content.width() - r.right();
            return QRectF(g.content.left() + x, g.content.top() + r.top(), r.width(), r.height());
        };
        g.viewAnyway = place(l.warning.viewAnyway);
        g.dontWarn = place(l.warning.dontWarn);
    }
    // The lower edge of what has been placed so far; the pill moves it down, and the status glyph
    // hangs from it.
    double below = g.frame.bottom() + (l.pill ? 0 : 4);
    if (l.pill) {
        const QFontMetrics fm(quorvelFont(14));
        const QList<conversation::ReactionChip> chips = conversation::reactionChips(m);
        const double space = fm.horizontalAdvance(QLatin1Char(' '));
        // 8 px of padding at each end. Chips 20 and 30 wide with a space of 4 make a pill of 16 +
        // 50 + 4 = 70.
        double w = 16;
        for (const conversation::ReactionChip& chip : chips)
            w += fm.horizontalAdvance(chip.text());
        w += space * std::max<qsizetype>(0, chips.size() - 1);
        g.pill = QRectF(g.right ? g.frame.right() - w : g.frame.left(), g.frame.bottom() - 6, w, kPillHeight);
        // Written in reading order: from the left, or from the right in a right-to-left window.
        double x = ltr ? g.pill.left() + 8 : g.pill.right() - 8;
        for (const conversation::ReactionChip& chip : chips) {
            const double cw = fm.horizontalAdvance(chip.text());
            // x is the edge where the next chip begins in reading order: its left edge from left
            // to right, its right edge from right to left.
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
// The tappable parts of a payment, poll, location or voice card, in list coordinates.
QList<QPair<BubbleTarget, QRectF>> bodyTargets(
    Content content, const Message& m, const QRectF& card, Qt::LayoutDirection dir, const L10n& l10n)
{
    QList<QPair<BubbleTarget, QRectF>> targets;
    const QPointF at = card.topLeft();
    switch (content) {
    case Content::voice:
        // Without a media path there is nothing to play, so the button is no target.
        if (m.mediaPath)
            targets.append({{BubbleHit::voiceButton, {}, {}}, placed(voiceButtonRect(card), card, dir)});
        break;
    case Content::payment: {
        const PayParts parts = payParts(conversation::readPayBody(m.text), m.mine, card.width(), l10n);
        // An empty pay rectangle means the card offers no payment actions, and then none of the
        // three targets exists. The parts are measured from the card's corner, so they are moved
        // to the card before being mirrored.
        if (!parts.pay.isEmpty()) {
            targets.append({{BubbleHit::payButton, {}, {}}, parts.pay.translated(at)});
            targets.append({{BubbleHit::copyUpi, {}, {}}, placed(parts.copy.translated(at), card, dir)});
            targets.append({{BubbleHit::markPaid, {}, {}}, placed(parts.markPaid.translated(at), card, dir)});
        }
        break;
    }
    case Content::poll: {
        const PollParts parts = pollParts(conversation::readPollBody(m.text, QString()), card.width());
        // The option's number travels as text in the target's emoji field; hitRect compares
        // against it there.
        for (qsizetype i = 0; i < parts.rows.size(); ++i)
            targets.append({{BubbleHit::pollOption, QString::number(i), {}}, parts.rows[i].translated(at)});
        break;
    }
    case Content::location:
        // A location text that can't be parsed gives a card that doesn't react to taps.
        if (conversation::parseLocation(m.text))
            targets.append({{BubbleHit::locationCard, {}, {}}, card});
        break;
    default:
        break;
    }
    return targets;
}

} // namespace

// Despite its name this is the rectangle of the whole bubble, not of the content inside it.
QRectF BubbleDelegate::contentRect(const QModelIndex& index, const QRect& rowRect) const
{
    return hitRect(index, rowRect, BubbleHit::frame);
}

// The reverse of hitTest: from a target to its rectangle, empty when the row doesn't have it.
// `emoji` picks one among several: the reaction's emoji, the quick icon's action or the poll
// option's number as text.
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
            // The rows of a poll share one kind of hit, so the number decides as well; the other
            // kinds occur at most once in a card.
            if (target.hit == hit && (hit != BubbleHit::pollOption || target.emoji == emoji))
                return rect;
        }
        return {};
    }
    return {};
}

// Tests the delivery glyph, which hitTest doesn't report. The 3 px around it make the small glyph
// easier to reach.
bool BubbleDelegate::onStatus(const QModelIndex& index, const QRect& rowRect, QPointF point) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    const Conversation* c = model->conversation();
    if (!m || !c)
        return false;
    const Layout& l = cachedLayout(*m, *c, rowRect.width());
    if (!l.status || l.content == Content::systemNotice)
        return false;
    return geometryFor(l, *m, rowRect).status.adjusted(-3, -3, 3, 3).contains(point);
}

// The order of the tests decides where areas overlap. Specific targets come first and the frame
// last, since it encloses most of them and would otherwise swallow their taps.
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
        // The check for an empty rectangle must come before the widening: a part that is not there
        // lies at (0, 0), and 6 px of slack would turn it into a 12 by 12 target in the list's
        // corner.
        return !r.isEmpty() && r.adjusted(-slack, -slack, slack, slack).contains(point);
    };
    if (near(g.chevron, 6))
        return {BubbleHit::chevron, {}, {}};
    // The pill overlaps the frame's lowest 6 px, so a tap there has to be tried on the reactions
    // before the frame.
    for (const auto& [chip, rect] : g.chips) {
        if (near(rect, 2))
            return {BubbleHit::reaction, chip.emoji, {}};
    }
    for (const auto& [action, rect] : g.quick) {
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

// The bodies whose look follows only from the message, the layout and the theme: a row of one of
// them is painted once into a picture and blitted from it while the list moves.
bool keepsPicture(Content content)
{
    // Voice is left out, for one, because its playback state is asked anew on each paint and a
    // kept picture would freeze it. A content whose look depends on more than the message, layout
    // and theme must stay out of this list.
    switch (content) {
    case Content::text:
    case Content::deleted:
    case Content::systemNotice:
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened:
    case Content::abusive:
        return true;
    default:
        return false;
    }
}

} // namespace

// One painted row together with the conditions it was painted under. paintKept reuses it only when
// layout, signature, row size and scale agree.
struct BubbleDelegate::RowPicture {
    // Only compared and not followed, because the layout may be gone by then. The signature is
    // compared as well, since a new layout could lie at the same address.
    const Layout* layout = nullptr;
    quint64 signature = 0;
    QSize rowSize;
    double scale = 1;
    int leftPixel = 0; // where the picture starts in the row, in device pixels
    QImage image;
};

namespace {
// The window's focus ring's colour.
const QColor kFocusRingColor(0xFF1976F3);
} // namespace

// paintKept returns false when the row can't come from a picture, and it is then drawn in place.
// The ring is drawn on top and is not part of the picture, so moving the focus doesn't make
// pictures stale.
void BubbleDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!paintKept(*p, option.rect, index))
        paintRow(p, option.rect, index, true);
    // The message the keyboard is on wears the focus ring (the list itself wears none).
    if ((option.state & QStyle::State_HasFocus) && _view->hasFocus())
        paintFocus(*p, option.rect, index);
}

void BubbleDelegate::paintFocus(QPainter& p, const QRect& row, const QModelIndex& index) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    const Message* m = model->messageAt(index.row());
    if (!m || !model->conversation())
        return;
    const Layout& l = cachedLayout(*m, *model->conversation(), row.width());
    // A notice has no geometry, so its ring follows the row; elsewhere it lies 4 px outside the
    // bubble.
    const QRectF ring = l.content == Content::systemNotice
        ? QRectF(row).adjusted(8, 2, -8, -2)
        : geometryFor(l, *m, row).frame.adjusted(-4, -4, 4, 4);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kFocusRingColor, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(ring, 14, 14);
    p.restore();
}

// Returns true when the row is finished, even if no pixel of it was visible, and false when the
// caller has to paint it. A picture is made on the first paint and remade when one of its
// conditions changes.
bool BubbleDelegate::paintKept(QPainter& p, const QRect& row, const QModelIndex& index) const
{
    if (!_rowPictures || row.isEmpty())
        return false;
    const auto* model = static_cast<const MessageListModel*>(index.model());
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
    // At a fraction of a pixel the blit would have to blend neighbouring pixels and blur the text.
    if (at.x() != std::round(at.x()) || at.y() != std::round(at.y()))
        return false;
    const Layout& l = cachedLayout(*m, *c, row.width());
    if (!keepsPicture(l.content))
        return false;
    // A new theme or direction paints every row anew.
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    // Colours and mirrored positions are baked into the pictures, and neither is compared when a
    // picture is looked up, so a change of theme or direction clears them together.
    if (!(tokens == _picturedTokens) || dir != _picturedDirection) {
        _pictures.clear();
        _picturedTokens = tokens;
        _picturedDirection = dir;
    }
    const RowPicture* kept = _pictures.object(m->id);
    if (!kept || kept->layout != &l || kept->signature != l.signature || kept->rowSize != row.size()
        || kept->scale != scale) {
        // Only the part of the row the bubble paints (with its shadow, quick icons, reactions and
        // status), in whole device pixels: a wide window's rows are mostly empty.
        int leftPixel = 0;
        int rightPixel = int(std::ceil(row.width() * scale));
        // A notice keeps the full row; the narrowing below needs a geometry, which a notice
        // doesn't have.
        if (l.content != Content::systemNotice) {
            const Geometry g = geometryFor(l, *m, row);
            QRectF used = g.frame.adjusted(-3, 0, 3, 0);
            for (const auto& [action, rect] : g.quick)
                used |= rect;
            if (!g.pill.isEmpty())
                used |= g.pill.adjusted(-1, 0, 1, 0);
            if (!g.status.isEmpty())
                used |= g.status;
            // Rounded outwards with one more pixel on each side and limited to the row. In a row
            // from 0 to 400, parts reaching from 200.4 to 388 give the pixels 199 to 389, a
            // picture 190 wide.
            leftPixel = std::max(leftPixel, int(std::floor((used.left() - row.left()) * scale)) - 1);
            rightPixel = std::min(rightPixel, int(std::ceil((used.right() - row.left()) * scale)) + 1);
        }
        if (rightPixel <= leftPixel)
            return false;
        const QSize pixels(rightPixel - leftPixel, int(std::ceil(row.height() * scale)));
        const qsizetype kib = qsizetype(pixels.width()) * pixels.height() * 4 / 1024 + 1;
        // The same limit as in paintFrame, for the same two reasons: a large row doesn't empty the
        // cache, and `kept` is still valid after the insert.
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
        // Moves the first kept pixel to the picture's left edge and the row's top to 0, so
        // paintRow can draw with the row's own coordinates.
        ip.translate(-(row.left() + leftPixel / scale), -row.top());
        // Without the entry pose: fading and sliding are applied at the blit, so one picture
        // serves the whole animation.
        paintRow(&ip, row, index, false);
        ip.end();
        kept = picture.get();
        ++_picturesPainted;
        _pictures.insert(m->id, picture.release(), kib);
    }
    // A row coming in fades in and slides up as one layer, by whole device pixels.
    const conversation::EntryPose pose = conversation::entryPose(_view->entryValue(m->id));
    // Rounded so that a sliding row still lands on whole pixels, as the blit requires.
    const double shift = std::round(pose.shift * row.height() * scale);
    // Only the part of the picture inside what this paint reaches (a strip under the scroll bar, a
    // strip the list scrolled into view) is blitted: often none of it.
    QRect pixels = kept->image.rect();
    // The system clip is in device pixels, so it is moved into the picture's coordinates. With a
    // picture 50 high at y 100 and a clip that starts at y 140, only the picture's rows 40 to 49
    // are blitted.
    if (const QPaintEngine* engine = p.paintEngine(); engine && !engine->systemClip().isEmpty()) {
        const QPoint corner(int(at.x()) + kept->leftPixel, int(at.y() + shift));
        pixels = (engine->systemClip() & pixels.translated(corner)).boundingRect().translated(-corner);
        // Nothing of the row is visible, which still counts as painted; false would make the
        // caller draw it in place for nothing.
        if (pixels.isEmpty())
            return true;
    }
    p.save();
    p.setOpacity(pose.opacity);
    // As in paintFrame, the painter's own mapping is cancelled so that one unit is one device
    // pixel.
    p.setWorldTransform(QTransform::fromTranslate(at.x() + kept->leftPixel, at.y() + shift)
        * device.inverted() * p.worldTransform());
    serialbands::paint(
        p, pixels, kBlitBand, [&] { p.drawImage(QRectF(pixels), kept->image, QRectF(pixels)); });
    p.restore();
    return true;
}

// Draws a row with its shapes and text, either into the list or into a picture for paintKept.
// `posed` is false for the picture, where an entry animation would otherwise be frozen in. The
// save and restore here also undo the shift paintBubble makes for a swipe.
void BubbleDelegate::paintRow(QPainter* p, const QRect& row, const QModelIndex& index, bool posed) const
{
    const auto* model = static_cast<const MessageListModel*>(index.model());
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);

    const QString id = index.data(MessageListModel::IdRole).toString();
    const conversation::EntryPose pose
        = posed ? conversation::entryPose(_view->entryValue(id)) : conversation::EntryPose{};
    p->setOpacity(pose.opacity);
    // The pose's shift is a fraction of the row's height, so tall rows travel further.
    p->translate(0, pose.shift * row.height());

    if (const Message* m = model->messageAt(index.row()); m && model->conversation()) {
        const Layout& l = cachedLayout(*m, *model->conversation(), row.width());
        if (l.content == Content::systemNotice)
            paintNotice(*p, QuorvelTokens::of(_view), row, l);
        else
            paintBubble(*p, row, *m, l);
    }
    p->restore();
}

// Draws the typing bubble, which belongs to no row and has no Layout, on the side of received
// messages. The painter is not saved, so it comes back with the last dot's opacity, pen and brush.
void BubbleDelegate::paintTyping(QPainter& p, const QRect& area, double opacity) const
{
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    const QRectF frame = dir == Qt::LeftToRight ? QRectF(area.left() + kSide, area.top() + 4, 64, 34)
                                                : QRectF(area.right() - kSide - 64, area.top() + 4, 64, 34);
    paintFrame(p, frame, false, dir, FrameLook{tokens.card, {}, tokens.hairline, Qt::transparent});
    const double t = _view->typingPhase();
    // The dots run 0.2 of the phase apart. Their centres lie at 20, 32 and 44, which puts the
    // middle one in the centre of the 64 px frame.
    for (int i = 0; i < 3; ++i) {
        const conversation::DotPose dot = conversation::typingDot(t, 0.2 * i);
        const double cx = frame.left() + 20 + i * 12;
        // setOpacity replaces the painter's value instead of multiplying it, so the fade of the
        // whole has to be multiplied in here.
        p.setOpacity(opacity * dot.opacity);
        p.setPen(Qt::NoPen);
        p.setBrush(tokens.textMuted);
        p.drawEllipse(QPointF(cx, frame.center().y() - dot.lift), 3.5, 3.5);
    }
}

void BubbleDelegate::paintBubble(QPainter& p, const QRect& row, const Message& m, const Layout& l) const
{
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const Qt::LayoutDirection dir = _view->layoutDirection();
    const L10n l10n = L10n::of(_view);

    // A bubble being swiped slides over its hint.
    if (const double swipe = _view->swipeOffset(m.id); swipe != 0) {
        // Painted before the painter is moved, so the hint stays in place while the bubble slides.
        // The direction of the slide is mirrored in a right-to-left window.
        paintSwipeHint(p, row, l, swipe, dir, l10n);
        p.translate(dir == Qt::LeftToRight ? swipe : -swipe, 0);
    }

    const Geometry geo = geometryFor(l, m, row);
    const QColor textColor = l.mine ? tokens.onBubble : tokens.textPrimary;
    const QColor mutedColor = l.mine ? withOpacity(tokens.onBubble, 0.7) : tokens.textMuted;

    // A sticker stands on the list's background without a frame. The tinted edge is left to
    // received bubbles other than pictures.
    if (l.content != Content::sticker) {
        const QColor shadow = withOpacity(tokens.shadowTint, 0.10);
        const QColor edge = !l.mine && l.content != Content::picture ? withOpacity(tokens.mint, 0.45)
                                                                     : QColor(Qt::transparent);
        paintFrame(p, geo.frame, l.mine, dir,
            l.mine ? FrameLook{tokens.bubbleStart, tokens.bubbleEnd, edge, shadow}
                   : FrameLook{tokens.card, {}, edge, shadow});
    }

    // The inner column: what stands above the body, the body, its time line.
    double y = geo.inner.top();
    // Each helper returns where the next part begins. The body doesn't use that y, as its place
    // comes from contentTop, so the helpers have to fit into the heights layoutFor set aside.
    if (l.showSender)
        y = paintSender(p, tokens, geo.inner, y, l.sender, dir);
    if (l.showQuote)
        y = paintQuote(p, tokens, geo.inner, y, l, l.quote, mutedColor, dir);
    if (l.showTag)
        paintViewOnceTag(p, geo.inner, y, textColor, l10n);
    paintBody(p, m, l, geo, textColor, mutedColor);
    if (l.content != Content::voice || m.deleted)
        paintTime(p, geo.inner, geo.content.top() + l.contentSize.height(), l, mutedColor);
    paintChevronAndQuickIcons(p, geo, mutedColor, dir);

    // Below the bubble: the reactions pill, then the delivery status of own messages.
    if (l.pill)
        paintReactions(p, tokens, geo);
    if (l.status)
        paintStatus(p, m, geo.status);
}

// Picks the painter for the content. The deleted and text bodies draw lines kept by textLayout,
// each with its own font; anything without a case of its own is drawn as text.
void BubbleDelegate::paintBody(QPainter& p, const Message& m, const Layout& l, const Geometry& g,
    const QColor& text, const QColor& muted) const
{
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const L10n l10n = L10n::of(_view);
    const BodyPaint body{p, tokens, _view->layoutDirection(), l10n, m, l, g.content, text, muted,
        l.mine ? withOpacity(tokens.onBubble, 0.14) : tokens.raised};
    switch (l.content) {
    case Content::deleted:
        paintDeletedBody(body, textLayout(m, l, deletedFont()));
        break;
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened:
        paintViewOnceBody(body);
        break;
    case Content::picture:
    case Content::sticker:
    case Content::video:
        // A video passes an empty image, so no picture is asked for it.
        paintMediaBody(body, l.content == Content::video ? QImage() : _view->pictureFor(m));
        break;
    case Content::abusive:
        paintWarningBody(body, g);
        break;
    case Content::payment:
        paintPayBody(body);
        break;
    case Content::poll:
        paintPollBody(body, _view->app().account().accountId().value_or(QString()));
        break;
    case Content::location:
        paintLocationBody(body);
        break;
    case Content::voice:
        paintVoiceBody(body, _view->voice()->shown(m));
        break;
    case Content::file:
        paintFileBody(body);
        break;
    default:
        paintTextBody(body, textLayout(m, l, textFont()));
    }
}

void BubbleDelegate::paintStatus(QPainter& p, const Message& m, const QRectF& box) const
{
    const QuorvelTokens& tokens = QuorvelTokens::of(_view);
    const double dpr = p.device()->devicePixelRatioF();
    // Names whatever changes the glyph: status, colour and pixel ratio. Status 2 in #ff808080 at
    // 1.5 gives "2#ff8080801.5"; the number sign and the fixed length of the colour keep the three
    // parts apart.
    const QString key
        = QString::number(int(m.status)) + tokens.textMuted.name(QColor::HexArgb) + QString::number(dpr);
    // operator[] adds a null pixmap for an unknown key, and the reference lets it be filled in
    // place, so the SVG is rendered once per key.
    QPixmap& glyph = _statusGlyphs[key];
    if (glyph.isNull()) {
        // The pixmap holds physical pixels, twice as many each way at a ratio of 2. The ratio set
        // next brings it back to kStatusSize when drawn, sharp on a dense screen.
        glyph = QPixmap(QSize(kStatusSize, kStatusSize) * dpr);
        glyph.setDevicePixelRatio(dpr);
        glyph.fill(Qt::transparent);
        QPainter gp(&glyph);
        QSvgRenderer(MessageStatusIcon::svg(m.status, tokens.textMuted))
            .render(&gp, QRectF(0, 0, kStatusSize, kStatusSize));
    }
    p.drawPixmap(box.topLeft(), glyph);
}
