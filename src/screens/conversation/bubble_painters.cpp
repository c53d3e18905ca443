/*
 * Paints what a conversation row shows onto a QPainter: the body of each message kind, the parts
 * above and around it, notices and the swipe hint. Body painters take a BodyPaint, which bundles
 * painter, message, layout, colours, direction and words, and place their parts by rectangles
 * measured elsewhere (payParts, pollParts, BubbleLayout, BubbleGeometry), so fonts and offsets
 * here have to agree with those measurements. The parts above a body take a y and return the y
 * below themselves, which lets them stack. Nothing is kept between calls, but the painter is
 * shared state: font, pen and brush are mostly left as last set, so a step sets its own before
 * drawing.
 */
#include "screens/conversation/bubble_painters.h"

#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/icons.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainterPath>

#include <algorithm>

namespace bubble {

namespace {

// The same two values are written out again in the play disc of paintMediaBody and in
// paintSwipeHint, so changing a constant here does not change those.
const QColor kPaidGreen(0xFF00E5A0);
const QColor kVoteBlue(0xFF1976F3);

// Draws one elided line at the side where `dir` starts. Only the vertical bits and TextWordWrap of
// `flags` count; a horizontal alignment passed in is masked off. The font and pen stay set on the
// painter afterwards, and paintPayBody relies on that for its last label.
void drawLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
    Qt::LayoutDirection dir, int flags = Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(color);
    // The conversion to int drops the fraction: a box 30.9 wide elides at 30. Callers that size a
    // box from the text's own advance therefore add 2 pixels, so that rounding cannot put an
    // ellipsis into a text that fits.
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, int(box.width()));
    // At the window's start side, but read in the text's own direction: a poll option in English keeps
    // its question mark at its end in an Arabic window.
    QTextOption option(Qt::Alignment(flags & Qt::AlignVertical_Mask) | Qt::AlignAbsolute
        | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    // This is why the alignment carries AlignAbsolute: without it Qt swaps left and right for a
    // right-to-left option, and an Arabic text in an English window would land at the far side.
    option.setTextDirection(textDirectionOf(shown, dir));
    option.setWrapMode((flags & Qt::TextWordWrap) ? QTextOption::WordWrap : QTextOption::NoWrap);
    p.drawText(box, shown, option);
}

// Leaves the painter with no pen and the card's fill as its brush; whatever is outlined or filled
// next has to set its own.
void fillCard(QPainter& p, const QRectF& card, const QColor& fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(card, 12, 12);
}

} // namespace

// Parses the request from the message text and draws it at the offsets payParts gives for this
// card width. Those offsets are relative to the card, hence the added card.top() and the
// translated() calls. Below the amount and the optional note comes exactly one of four states:
// paid, waiting, invalid or payable.
void paintPayBody(const BodyPaint& b)
{
    QPainter& p = b.p;
    const Message& m = b.m;
    const QRectF& card = b.content;
    const QColor& text = b.text;
    const QColor& muted = b.muted;
    const Qt::LayoutDirection dir = b.dir;
    const L10n& l10n = b.l10n;
    fillCard(p, card, b.cardFill);
    const conversation::PayBody body = conversation::readPayBody(m.text);
    const PayParts parts = payParts(body, m.mine, card.width(), l10n);
    const double left = card.left() + kCardPad;
    const double width = card.width() - 2 * kCardPad;
    const QRectF icon = placed(QRectF(left, card.top() + kCardPad, 22, 22), card, dir);
    paintChatGlyph(p, ChatGlyph::rupee, icon, QBrush(brandGradient(icon)));
    drawLine(p, placed(QRectF(left + 28, icon.top(), width - 28, 22), card, dir), l10n.t("notif_payment"),
        quorvelFont(13.5, 700), text, dir);
    // The amount's box spans the full inner width, so it needs no placing by direction: drawLine's
    // alignment alone moves the text to the starting side.
    drawLine(p,
        QRectF(left, card.top() + parts.amountTop, width, QFontMetrics(quorvelFont(24, 800)).height()),
        QStringLiteral("\u20b9") + body.amount, quorvelFont(24, 800), text, dir);
    if (!body.note.isEmpty()) {
        p.setFont(quorvelFont(13));
        p.setPen(text);
        // The note is free text that may wrap. The clip holds it to the height payParts reserved,
        // so that a long one cannot run into the status area below, and save and restore keep that
        // clip from cutting off the rest of the card.
        const QRectF noteBox(left, card.top() + parts.noteTop, width, parts.noteHeight);
        p.save();
        p.setClipRect(noteBox);
        p.drawText(noteBox, kTextFlags | Qt::AlignLeading, body.note);
        p.restore();
    }
    const double y = card.top() + parts.statusTop;
    // The order decides: paid wins for both sides, and an own request then shows as waiting before
    // its amount is even looked at. Only a received, unpaid and valid request reaches the buttons.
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
        // The pay button is used as measured in either direction, while the copy and paid links
        // below it go through placed().
        const QRectF pay = parts.pay.translated(card.topLeft());
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(pay));
        p.drawRoundedRect(pay, 12, 12);
        const QFont payFont = quorvelFont(14, 700);
        const QString payLabel = l10n.t("pay_button");
        // Glyph (18), gap (6) and label are centred as one group. With a label 30 wide, labelW is
        // 54, the glyph starts 27 left of the centre and the text 24 after that, in a box of 30 +
        // 2. Left to right is passed for the label so that it stays next to the glyph in an Arabic
        // window too.
        const double labelW = 18 + 6 + QFontMetrics(payFont).horizontalAdvance(payLabel);
        const double x = pay.center().x() - labelW / 2;
        paintChatGlyph(p, ChatGlyph::rupee, QRectF(x, pay.center().y() - 9, 18, 18), Qt::white);
        drawLine(p, QRectF(x + 24, pay.top(), labelW - 24 + 2, pay.height()), payLabel, payFont, Qt::white,
            Qt::LeftToRight);
        // Placed in two steps: first the whole link within the card, then its glyph and label
        // within the link. The label starts 25 in: 4 of margin, 15 of glyph and 6 of gap.
        const QRectF copy = placed(parts.copy.translated(card.topLeft()), card, dir);
        paintChatGlyph(p, ChatGlyph::copy,
            placed(QRectF(copy.left() + 4, copy.center().y() - 7.5, 15, 15), copy, dir), muted);
        drawLine(p, placed(copy.adjusted(4 + 15 + 6, 0, 0, 0), copy, dir), l10n.t("pay_copy_upi"),
            quorvelFont(12.5), muted, dir);
        // Drawn with the font and muted pen that the drawLine call just above left on the painter;
        // a drawing step put in between would change how this label looks.
        p.drawText(placed(parts.markPaid.translated(card.topLeft()), card, dir), Qt::AlignCenter,
            l10n.t("pay_mark_paid"));
    }
}

// Reads question, options and votes from the message text, with `me` deciding which option counts
// as the own vote. pollParts has to return a row for each option, since the loop indexes both
// lists with the same number.
void paintPollBody(const BodyPaint& b, const QString& me)
{
    QPainter& p = b.p;
    const QuorvelTokens& tokens = b.tokens;
    const Message& m = b.m;
    const QRectF& card = b.content;
    const QColor& text = b.text;
    const QColor& muted = b.muted;
    const Qt::LayoutDirection dir = b.dir;
    const L10n& l10n = b.l10n;
    fillCard(p, card, b.cardFill);
    const conversation::PollBody body = conversation::readPollBody(m.text, me);
    const PollParts parts = pollParts(body, card.width());
    const double left = card.left() + kCardPad;
    const double width = card.width() - 2 * kCardPad;
    const QRectF icon = placed(QRectF(left, card.top() + kCardPad + 2, 18, 18), card, dir);
    paintChatGlyph(p, ChatGlyph::poll, icon, QBrush(brandGradient(icon)));
    p.setFont(quorvelFont(14.5, 700));
    p.setPen(text);
    // The question starts 26 in, after the 18 wide glyph and a gap of 8, and wraps within what is
    // left of the width. It is clipped to the height pollParts gave it, so it cannot spill over
    // the first option.
    const QRectF question
        = placed(QRectF(left + 26, card.top() + kCardPad, width - 26, parts.questionHeight), card, dir);
    p.save();
    p.setClipRect(question);
    QTextOption questionOption(
        Qt::AlignVCenter | Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    questionOption.setTextDirection(textDirectionOf(body.question, dir));
    questionOption.setWrapMode(QTextOption::WordWrap);
    p.drawText(question, body.question, questionOption);
    p.restore();
    for (qsizetype i = 0; i < body.options.size(); ++i) {
        const QRectF row = parts.rows[i].translated(card.topLeft());
        // myVote is an index into the options; a value that matches none simply leaves all rows
        // unmarked.
        const bool mine = body.myVote == int(i);
        p.setPen(QPen(mine ? kVoteBlue : tokens.hairline, 1));
        p.setBrush(mine ? withOpacity(kVoteBlue, 0.12) : QColor(Qt::transparent));
        // Half a pixel inwards, because a pen one pixel wide is centred on the path: the outline
        // then stays inside the row instead of straddling its edge.
        p.drawRoundedRect(row.adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        const QRectF mark = placed(QRectF(row.left() + 10, row.center().y() - 8, 16, 16), row, dir);
        if (mine) {
            paintIcon(p, Icon::checkCircle, mark, kVoteBlue);
        } else {
            p.setPen(QPen(muted, 1.6));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(mark.adjusted(1.5, 1.5, -1.5, -1.5));
        }
        // value() yields a zero count when there is no entry for this option, where plain indexing
        // would need one to exist.
        const QString count = QString::number(body.counts.value(i));
        const QFont countFont = quorvelFont(12, 700);
        const double countW = QFontMetrics(countFont).horizontalAdvance(count) + 2;
        drawLine(p, placed(QRectF(row.right() - 10 - countW, row.top(), countW, row.height()), row, dir),
            count, countFont, muted, dir);
        // The option gets what mark and count leave over, with 8 between the parts. In a row 240
        // wide with countW 16, the text runs from 34 to 206 and the count from 214 to 230, so a
        // long option is elided before it touches the number.
        drawLine(p,
            placed(QRectF(row.left() + 10 + 16 + 8, row.top(), row.width() - 16 - 8 - 10 - countW - 8 - 10,
                       row.height()),
                row, dir),
            body.options[i], quorvelFont(13.5), text, dir);
    }
    drawLine(p, QRectF(left, card.top() + parts.footerTop, width, QFontMetrics(quorvelFont(11)).height()),
        conversation::pollFooter(body.total, l10n), quorvelFont(11), muted, dir);
}

// The pin takes 10 to 40 from the card's starting side and the two lines of text begin at 50,
// ending 10 before the other side.
void paintLocationBody(const BodyPaint& b)
{
    QPainter& p = b.p;
    const QRectF& card = b.content;
    const Qt::LayoutDirection dir = b.dir;
    fillCard(p, card, b.cardFill);
    const QRectF pin = placed(QRectF(card.left() + 10, card.center().y() - 15, 30, 30), card, dir);
    paintChatGlyph(p, ChatGlyph::location, pin, QBrush(brandGradient(pin)));
    const double left = card.left() + 50;
    const double width = card.right() - 10 - left;
    drawLine(p, placed(QRectF(left, card.top() + 9, width, 22), card, dir), b.l10n.t("attach_location"),
        quorvelFont(14, 600), b.text, dir);
    // The second line offers the maps only if the text parses as a position; otherwise it says
    // that the location is unavailable.
    drawLine(p, placed(QRectF(left, card.top() + 31, width, 18), card, dir),
        b.l10n.t(conversation::parseLocation(b.m.text) ? "location_open_maps" : "location_unavailable"),
        quorvelFont(11.5), b.muted, dir);
}

// Draws the button, the progress track and a line with duration and time. `shown` supplies the
// playback state, while whether there is anything to play is read from the message and its layout.
void paintVoiceBody(const BodyPaint& b, const VoicePlayback::Shown& shown)
{
    QPainter& p = b.p;
    const QuorvelTokens& tokens = b.tokens;
    const Message& m = b.m;
    const QRectF& card = b.content;
    const QColor& text = b.text;
    const QColor& muted = b.muted;
    const QString& time = b.l.time;
    const Qt::LayoutDirection dir = b.dir;
    const L10n& l10n = b.l10n;
    fillCard(p, card, b.cardFill);
    const QColor accent = m.mine ? tokens.onBubble : tokens.purple;
    const QRectF button = placed(voiceButtonRect(card), card, dir);
    const bool available = m.mediaPath.has_value();
    // A held note is tested first, so it offers the download whether or not a path is set. Without
    // a path and not held, it shows as loading; only a note with its file gets play or pause.
    if (b.l.held) {
        paintChatGlyph(p, ChatGlyph::download, button.adjusted(4, 4, -4, -4), accent, Qt::LeftToRight);
    } else if (!available) {
        const QRectF spin = button.adjusted(2, 2, -2, -2);
        p.setPen(QPen(accent, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // QPainter counts angles in sixteenths of a degree, counter-clockwise from three o'clock:
        // this arc starts at the top and covers three quarters of the circle.
        p.drawArc(spin.adjusted(3, 3, -3, -3), 90 * 16, 270 * 16);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(accent, 0.16));
        p.drawEllipse(button);
        paintChatGlyph(p, shown.playing ? ChatGlyph::pause : ChatGlyph::play, button.adjusted(6, 6, -6, -6),
            accent, Qt::LeftToRight);
    }
    // The track is worked out from the button before placing, then placed once as a whole;
    // starting from the placed button would apply the direction twice. With a button ending at 50
    // in a card from 0 to 240, the track starts at 60 and is 168 wide, ending 12 before the edge.
    const QRectF ltrButton = voiceButtonRect(card);
    const QRectF track = placed(QRectF(ltrButton.right() + 10, button.center().y() - 2,
                                    card.right() - 12 - ltrButton.right() - 10, 4),
        card, dir);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(m.mine ? tokens.onBubble : tokens.textMuted, 0.25));
    p.drawRoundedRect(track, 3, 3);
    const double progress = conversation::voiceProgress(shown.positionMs, shown.durationMs);
    // The played part is placed within the track, so it grows from the track's starting side: a
    // quarter of a track 168 wide fills 42. At zero nothing is drawn, since an empty bar would
    // have no width to show.
    if (progress > 0) {
        p.setBrush(accent);
        p.drawRoundedRect(
            placed(QRectF(track.left(), track.top(), track.width() * progress, track.height()), track, dir),
            3, 3);
    }
    const double y = button.bottom() + 4;
    paintChatGlyph(
        p, ChatGlyph::musicNote, placed(QRectF(card.left() + 10, y + 1, 16, 16), card, dir), muted);
    // Until the file is there, the kind of message stands in for the seconds. With it,
    // voiceShownSeconds picks the number from the playing state, the position and the duration.
    const QString label = available ? conversation::fmtDur(conversation::voiceShownSeconds(
                              shown.playing, shown.positionMs, shown.durationMs))
                                    : l10n.t("list_voice_note");
    drawLine(p, placed(QRectF(card.left() + 32, y, 100, 18), card, dir), label, quorvelFont(11.5), text, dir);
    p.setFont(quorvelFont(10.5));
    p.setPen(muted);
    // This box covers the label's as well; only the alignment to the opposite side keeps the two
    // apart. AlignAbsolute makes the chosen side literal, so Qt does not swap it a second time.
    p.drawText(placed(QRectF(card.left() + 32, y, card.width() - 32 - 12, 18), card, dir),
        Qt::AlignVCenter | Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight),
        time);
}

// `lines` has to be laid out already. The pen colours the text that has no format of its own, and
// the chips come second, with the same origin, because their discs are painted over characters of
// these lines.
void paintTextBody(const BodyPaint& b, const QTextLayout& lines)
{
    b.p.setPen(b.text);
    lines.draw(&b.p, b.content.topLeft());
    paintMentionChips(b.p, lines, b.l, b.content.topLeft());
}

// Same drawing as a text body, but muted and without mention chips.
void paintDeletedBody(const BodyPaint& b, const QTextLayout& lines)
{
    b.p.setPen(b.muted);
    lines.draw(&b.p, b.content.topLeft());
}

// One line in two looks: still to be opened it is purple, upright and semi-bold with a flame; in
// any other state it is muted and italic with a check mark. The text starts 22 in, which clears
// the wider of the two glyphs (17).
void paintViewOnceBody(const BodyPaint& b)
{
    QPainter& p = b.p;
    const QRectF& content = b.content;
    const bool open = b.l.content == Content::viewOnceToOpen;
    const QColor color = open ? b.tokens.purple : b.muted;
    if (open)
        paintChatGlyph(
            p, ChatGlyph::flame, QRectF(content.left(), content.center().y() - 8.5, 17, 17), color);
    else
        paintIcon(p, Icon::checkCircle, QRectF(content.left(), content.center().y() - 7.5, 15, 15), color);
    QFont f = quorvelFont(open ? 15 : 14, open ? 600 : 400);
    f.setItalic(!open);
    p.setFont(f);
    p.setPen(color);
    p.drawText(content.adjusted(22, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeading, b.l.body);
}

// With a picture, only the picture is drawn. Without one, the bubble shows a placeholder: a card,
// except for stickers, and on it at most one sign for the state or kind.
void paintMediaBody(const BodyPaint& b, const QImage& picture)
{
    QPainter& p = b.p;
    const QRectF& content = b.content;
    const bool sticker = b.l.content == Content::sticker;
    QPainterPath clip;
    clip.addRoundedRect(content, 12, 12);
    if (!picture.isNull()) {
        p.save();
        p.setClipPath(clip);
        // A sticker is fitted whole, anything else fills the frame and is cropped by the clip. A
        // 400 by 200 picture in a 200 by 200 frame becomes 200 by 100 as a sticker, and otherwise
        // stays 400 by 200 and loses 100 at each side.
        const QSizeF scaled
            = QSizeF(picture.size())
                  .scaled(content.size(), sticker ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
        p.drawImage(
            QRectF(content.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), picture);
        p.restore();
        // Returning here also means that a video with a picture gets no play disc from this
        // method.
        return;
    }
    if (!sticker) {
        p.setPen(Qt::NoPen);
        p.setBrush(b.cardFill);
        p.drawPath(clip);
    }
    const QPointF mid = content.center();
    // State comes before kind: held, then still without a file, and only then the sign for a video
    // or a sticker. Other media with a file but no picture keep the bare card.
    if (b.l.held) {
        const QRectF icon(mid.x() - 18, mid.y() - 18, 36, 36);
        paintChatGlyph(p, ChatGlyph::download, icon, QBrush(brandGradient(icon)));
    } else if (!b.m.mediaPath) {
        p.setPen(QPen(b.muted, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(mid.x() - 11, mid.y() - 11, 22, 22), 90 * 16, 270 * 16);
    } else if (b.l.content == Content::video) {
        const QRectF disc(mid.x() - 27, mid.y() - 27, 54, 54);
        QLinearGradient g(disc.topLeft(), disc.topRight());
        g.setColorAt(0, QColor(0xFF00E5A0));
        g.setColorAt(0.5, QColor(0xFF1976F3));
        g.setColorAt(1, QColor(0xFFB62BFF));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(disc);
        paintChatGlyph(p, ChatGlyph::play, QRectF(mid.x() - 16, mid.y() - 16, 32, 32), Qt::white, b.dir);
    } else if (sticker) {
        paintChatGlyph(p, ChatGlyph::sparkle, QRectF(mid.x() - 17, mid.y() - 17, 34, 34),
            QBrush(brandGradient(content)));
    }
}

// The two links are drawn into the rectangles of `g`, the geometry that hit-testing shares, so the
// words stand where their taps are looked for. Title and shield are set for the direction by hand:
// 18 of shield and 6 of gap make the 24 taken from the title's width.
void paintWarningBody(const BodyPaint& b, const BubbleGeometry& g)
{
    QPainter& p = b.p;
    const QRectF& content = b.content;
    const WarningWords words(b.l10n);
    const bool ltr = b.dir == Qt::LeftToRight;
    const QRectF shield(ltr ? content.left() : content.right() - 18, content.top() + 2, 18, 18);
    paintChatGlyph(p, ChatGlyph::shield, shield, QBrush(brandGradient(shield)));
    p.setPen(b.text);
    p.setFont(quorvelFont(14, 700));
    p.drawText(QRectF(ltr ? content.left() + 24 : content.left(), content.top(), content.width() - 24, 22),
        Qt::AlignVCenter | Qt::AlignLeading, words.title);
    p.setPen(b.muted);
    p.setFont(quorvelFont(11.5));
    p.drawText(
        QRectF(content.left(), content.top() + b.l.warning.noteTop, content.width(), b.l.warning.noteHeight),
        kTextFlags | Qt::AlignLeading, words.note);
    p.setPen(b.tokens.purple);
    p.setFont(quorvelFont(13, 700));
    p.drawText(g.viewAnyway, Qt::AlignCenter, words.viewAnyway);
    p.setPen(b.muted);
    p.setFont(quorvelFont(12));
    p.drawText(g.dontWarn, Qt::AlignCenter, words.dontWarn);
}

void paintFileBody(const BodyPaint& b)
{
    QPainter& p = b.p;
    const QRectF& content = b.content;
    const Message& m = b.m;
    p.setPen(Qt::NoPen);
    p.setBrush(b.cardFill);
    p.drawRoundedRect(content, 12, 12);
    // A file on disk shows its size alone. Without one, the glyph is the download arrow and the
    // second line wraps the size in a sentence: tap to download if held, downloading if not.
    const ChatGlyph glyph = m.mediaPath ? ChatGlyph::file : ChatGlyph::download;
    const QString sub = m.mediaPath ? conversation::fmtBytes(m.mediaSize)
        : b.l.held                  ? b.l10n.t("file_tap_download").arg(conversation::fmtBytes(m.mediaSize))
                                    : b.l10n.t("file_downloading").arg(conversation::fmtBytes(m.mediaSize));
    const QRectF iconBox(content.left() + 10, content.center().y() - 15, 30, 30);
    paintChatGlyph(p, glyph, iconBox, QBrush(brandGradient(iconBox)));
    // Name and second line share this box, one aligned to its top and the other to its bottom, so
    // neither needs the other's height. The 50 clears the icon (10 + 30) and a gap of 10.
    const QRectF textBox = content.adjusted(50, 8, -10, -8);
    p.setPen(b.text);
    p.setFont(quorvelFont(14, 600));
    const QFontMetrics fm(p.font());
    p.drawText(textBox, Qt::AlignLeading | Qt::AlignTop,
        fm.elidedText(b.l.body, Qt::ElideRight, int(textBox.width())));
    if (!sub.isEmpty()) {
        p.setFont(quorvelFont(11.5));
        p.setPen(b.muted);
        p.drawText(textBox, Qt::AlignLeading | Qt::AlignBottom,
            QFontMetrics(p.font()).elidedText(sub, Qt::ElideRight, int(textBox.width())));
    }
}

// Paints a small round avatar over the single character at each chip's position. `origin` has to
// be the point the lines were drawn at, or the discs drift away from their text.
void paintMentionChips(QPainter& p, const QTextLayout& lines, const BubbleLayout& l, QPointF origin)
{
    for (const BubbleLayout::Chip& chip : l.chips) {
        const QTextLine line = lines.lineForTextPosition(chip.at);
        // A position outside the laid-out lines gives an invalid line; that chip is skipped and
        // the others still get painted.
        if (!line.isValid())
            continue;
        // The character's two edges, which come in reverse order in right-to-left text. Their
        // middle is the same either way, and comparing them tells the direction for the half-pixel
        // nudge: with edges 40 and 60 and an origin at 100, the centre 150 becomes 149.5, and
        // 150.5 if the edges are swapped.
        const double a = line.cursorToX(chip.at);
        const double b = line.cursorToX(chip.at + 1);
        const double centre = origin.x() + (a + b) / 2;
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

// The pill takes its size from the measured frame and is centred across the row, 8 below its top.
// The text keeps 30 free on the left for the timer: 10 of margin, 14 of glyph and 6 of gap.
void paintNotice(QPainter& p, const QuorvelTokens& tokens, const QRect& row, const BubbleLayout& l)
{
    const QRectF pill(
        row.center().x() - l.frame.width() / 2, row.top() + 8, l.frame.width(), l.frame.height());
    p.setPen(Qt::NoPen);
    p.setBrush(tokens.raised);
    p.drawRoundedRect(pill, 14, 14);
    paintChatGlyph(p, ChatGlyph::timer, QRectF(pill.left() + 10, pill.center().y() - 7, 14, 14),
        QBrush(brandGradient(pill)));
    p.setPen(tokens.textSecondary);
    p.setFont(quorvelFont(12.5));
    p.drawText(pill.adjusted(30, 7, -10, -7), kTextFlags | Qt::AlignCenter, l.body);
}

// Shows what letting go of a swiped row would do. The sign of `swipe` picks the action, positive
// for reply and otherwise edit, so a caller has no use for this at zero.
void paintSwipeHint(QPainter& p, const QRect& row, const BubbleLayout& l, double swipe,
    Qt::LayoutDirection dir, const L10n& l10n)
{
    const bool reply = swipe > 0;
    const QColor hintColor = reply ? QColor(0xFF00E5A0) : QColor(0xFF1976F3);
    // Reply appears at the side where the window's direction starts and edit at the opposite one:
    // left to right, reply is at the left; right to left, reply is at the right and edit at the
    // left.
    const bool atLeft = reply == (dir == Qt::LeftToRight);
    const QFont hintFont = quorvelFont(13.5, 700);
    const QString hintText = l10n.t(reply ? "reply" : "nudge_edit");
    const double textWidth = QFontMetrics(hintFont).horizontalAdvance(hintText);
    // At the right, the whole group is moved in by its own width: 22 of glyph, 6 of gap and the
    // text. The glyph stands left of the words in both directions, so the text starts at x + 28
    // either way.
    const double x = atLeft ? row.left() + kSide : row.right() - kSide - 22 - 6 - textWidth;
    const double cy = row.top() + l.frame.height() / 2 + 4;
    paintChatGlyph(p, reply ? ChatGlyph::reply : ChatGlyph::edit, QRectF(x, cy - 11, 22, 22), hintColor, dir);
    p.setPen(hintColor);
    p.setFont(hintFont);
    p.drawText(QRectF(x + 28, cy - 11, textWidth + 2, 22), Qt::AlignLeft | Qt::AlignVCenter, hintText);
}

// Draws the avatar and the name beside it, and returns the y for the next part, 20 further down.
// The name loses 21 of the width to the avatar (16) and a gap (5) and is elided to the rest.
double paintSender(QPainter& p, const QuorvelTokens& tokens, const QRectF& inner, double y,
    const QString& sender, Qt::LayoutDirection dir)
{
    // The sender's small avatar: the brand gradient with the label's initial.
    const QRectF av(dir == Qt::LeftToRight ? inner.left() : inner.right() - 16, y + 1, 16, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(brandGradient(av));
    p.drawEllipse(av);
    p.setFont(quorvelFont(16 * 0.55, 700));
    p.setPen(Qt::white);
    p.drawText(av, Qt::AlignCenter, conversation::handleInitial(sender));
    p.setPen(tokens.cyan);
    p.setFont(senderFont());
    const QRectF senderBox = dir == Qt::LeftToRight ? QRectF(inner.left() + 21, y, inner.width() - 21, 18)
                                                    : QRectF(inner.left(), y, inner.width() - 21, 18);
    drawOwnDirectionLine(p, senderBox,
        QFontMetrics(senderFont()).elidedText(sender, Qt::ElideRight, int(senderBox.width())), dir);
    return y + 20;
}

// Draws a tinted box with a 3 wide bar at its starting side and returns the y for the next part, 6
// below the box. The height comes from the layout and is not measured again here.
double paintQuote(QPainter& p, const QuorvelTokens& tokens, const QRectF& inner, double y,
    const BubbleLayout& l, const QString& quoted, const QColor& muted, Qt::LayoutDirection dir)
{
    const QRectF box(inner.left(), y, inner.width(), l.quoteHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(l.mine ? tokens.onBubble : tokens.textPrimary, 0.08));
    p.drawRoundedRect(box, 8, 8);
    p.setBrush(l.mine ? tokens.onBubble : tokens.cyan);
    p.drawRect(QRectF(dir == Qt::LeftToRight ? box.left() : box.right() - 3, box.top(), 3, box.height()));
    p.setPen(muted);
    p.setFont(quoteFont());
    // The quoted text reads in its own direction, from the window's start side.
    QTextOption quote(Qt::AlignAbsolute | (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    quote.setWrapMode(QTextOption::WordWrap);
    quote.setTextDirection(textDirectionOf(quoted, dir));
    p.save();
    // Intersecting narrows a clip that is already set instead of replacing it, so quoted text that
    // is too long ends at the box and still stays within the caller's clip.
    p.setClipRect(box, Qt::IntersectClip);
    p.drawText(box.adjusted(10, 5, -6, -5), quoted, quote);
    p.restore();
    return y + l.quoteHeight + 6;
}

// Marks a bubble as view-once above its body and returns the y for the next part, 20 further down.
double paintViewOnceTag(QPainter& p, const QRectF& inner, double y, const QColor& text, const L10n& l10n)
{
    paintChatGlyph(p, ChatGlyph::flame, QRectF(inner.left(), y + 2, 13, 13), text);
    p.setPen(text);
    p.setFont(quorvelFont(11, 600));
    p.drawText(QRectF(inner.left() + 17, y, inner.width() - 17, 17), Qt::AlignVCenter | Qt::AlignLeading,
        l10n.t("view_once"));
    return y + 20;
}

// Own messages have their time at the trailing side, others at the leading one. Without
// AlignAbsolute, Qt swaps the two for a right-to-left layout.
void paintTime(QPainter& p, const QRectF& inner, double y, const BubbleLayout& l, const QColor& muted)
{
    p.setFont(smallFont());
    p.setPen(muted);
    p.drawText(QRectF(inner.left(), y + 3, inner.width(), QFontMetrics(smallFont()).height()),
        (l.mine ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, l.time);
}

void paintChevronAndQuickIcons(
    QPainter& p, const BubbleGeometry& g, const QColor& muted, Qt::LayoutDirection dir)
{
    // An empty rectangle means that the row shows no chevron.
    if (!g.chevron.isEmpty())
        paintChatGlyph(p, ChatGlyph::chevronDown, g.chevron, muted);
    for (const auto& [action, rect] : g.quick) {
        // Any action other than "react" and "reply" falls through to the forward glyph, so a new
        // quick action needs its own case here.
        const ChatGlyph glyph = action == QLatin1String("react") ? ChatGlyph::emoji
            : action == QLatin1String("reply")                   ? ChatGlyph::reply
                                                                 : ChatGlyph::forward;
        const QRectF box = rect.adjusted(2, 2, -2, -2);
        paintChatGlyph(p, glyph, box, QBrush(brandGradient(box)), dir);
    }
}

// The pill is drawn without asking whether it holds any chips, so this is for rows that have
// reactions. Each chip is centred in its own rectangle from the geometry.
void paintReactions(QPainter& p, const QuorvelTokens& tokens, const BubbleGeometry& g)
{
    p.setFont(quorvelFont(14));
    p.setPen(QPen(tokens.hairline, 1));
    p.setBrush(tokens.raised);
    p.drawRoundedRect(g.pill, 12, 12);
    p.setPen(tokens.textPrimary);
    for (const auto& [chip, rect] : g.chips)
        p.drawText(rect, Qt::AlignCenter, chip.text());
}

} // namespace bubble
