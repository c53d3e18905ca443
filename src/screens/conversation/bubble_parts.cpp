/*
 * Turns a message and a width limit into sizes and rectangles by asking font metrics how large the
 * texts come out; it draws nothing and keeps nothing between calls. contentSize picks the rule for
 * the kind of body, and for the warning, payment and poll it takes the size from the same function
 * that places the links, buttons or rows, so a changed font or gap moves both together. Those
 * parts come out in left-to-right places, and placed mirrors a rectangle for the other direction.
 */
#include "screens/conversation/bubble_parts.h"

#include "core/json.h"
#include "screens/conversation/system_lines.h"
#include "theme/quorvel_theme.h"

#include <QFontMetrics>

#include <algorithm>
#include <cmath>

namespace bubble {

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
QFont deletedFont()
{
    QFont f = quorvelFont(14);
    f.setItalic(true);
    return f;
}

QString plainBody(const Message& message, Content content, const L10n& l10n)
{
    switch (content) {
    case Content::voice:
        return l10n.t("list_voice_note");
    case Content::poll: {
        // A body that does not parse, is no object or lacks a string `q` falls to the general poll
        // label. The order of the checks matters: looking up a missing key in a constant Json, or
        // getting a string from another type, is an error.
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        if (body && body->is_object() && body->contains("q") && (*body)["q"].is_string())
            return QString::fromStdString((*body)["q"].get<std::string>());
        return l10n.t("attach_poll");
    }
    case Content::payment: {
        const std::optional<Json> body = json::tryParse(message.text.toUtf8());
        QString amount = QStringLiteral("?");
        if (body && body->is_object() && body->contains("am") && (*body)["am"].is_string())
            amount = QString::fromStdString((*body)["am"].get<std::string>());
        return l10n.t("list_payment_amount").arg(amount);
    }
    case Content::location:
        return l10n.t("attach_location");
    case Content::file:
        // The sender's name keeps to itself: it cannot reorder the bubble's text around it.
        return message.mediaName ? L10n::isolate(*message.mediaName) : l10n.t("attach_file");
    default:
        return message.text;
    }
}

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
    // The wider of the title line and the links line sets the width, with 180 as the least and
    // maxInner as the most: 200 and 170 px under a limit of 240 give 200. The note wraps inside
    // that width, so its height can be measured only now.
    const double width = std::min<double>(maxInner, std::max({titleW, linksW, 180.0}));
    const QRect noteBox = note.boundingRect(QRect(0, 0, int(width), 100000), kTextFlags, words.note);
    w.noteTop = std::max(22, title.height()) + 2;
    w.noteHeight = noteBox.height();
    const double linksTop = w.noteTop + w.noteHeight + 6;
    const double linksH = std::max(view.height(), dont.height()) + 2;
    w.viewAnyway = QRectF(0, linksTop, view.horizontalAdvance(words.viewAnyway), linksH);
    w.dontWarn = QRectF(
        w.viewAnyway.right() + kWarnLinksGap, linksTop, dont.horizontalAdvance(words.dontWarn), linksH);
    // Word wrap does not split a single long word, so the note's box can come out wider than the
    // width it was given.
    w.size = QSizeF(std::max<double>(width, noteBox.width()), linksTop + linksH);
    return w;
}

// y walks down the card and each part takes the place reached so far, so a new part must add its
// height before the next is placed. The walk ends with 22 px when paid, 18 for an own or invalid
// request, and 72 for a received one: the 40 px button, a gap of 4 and the 28 px pair below.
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
        parts.copy = QRectF(kCardPad - 4, y, copyW, 28);
        parts.markPaid = QRectF(width - kCardPad + 4 - paidW, y, paidW, 28);
        y += 28;
    }
    parts.height = y + kCardPad;
    return parts;
}

// The question gets three lines at most and 22 px at least. The gap follows the last row too: a 22
// px question puts three rows at 42, 84 and 126 and the footer at 168.
PollParts pollParts(const conversation::PollBody& body, double width)
{
    PollParts parts;
    const QFontMetrics question(quorvelFont(14.5, 700));
    const QRect r = question.boundingRect(
        QRect(0, 0, int(width) - 2 * kCardPad - 26, 100000), kTextFlags, body.question);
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

QSize contentSize(Content content, const Message& message, const QString& body, int maxInner, QImage picture,
    const L10n& l10n)
{
    switch (content) {
    case Content::sticker:
        return {150, 150};
    case Content::picture:
        // The height follows the picture's proportions at a width of 220, held between 60 and 400:
        // 400 by 300 gives 165, while 100 by 1000 would give 2200 and is cut to 400. Without a
        // picture it is 150, so the row can change height when one arrives.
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
        // toSize rounds to the nearest pixel, so 200.4 becomes 200; the extra pixel keeps the box
        // from being narrower than its words.
        return warningLayout(maxInner, l10n).size.toSize() + QSize(1, 0);
    case Content::viewOnceToOpen:
    case Content::viewOnceOpened: {
        const QFontMetrics fm(quorvelFont(15, 600));
        return {fm.horizontalAdvance(body) + 24, std::max(22, fm.height())};
    }
    default: {
        const QFont font = content == Content::deleted ? deletedFont() : textFont();
        const QRect r = QFontMetrics(font).boundingRect(QRect(0, 0, maxInner, 100000), kTextFlags, body);
        Q_UNUSED(message);
        return {r.width() + 1, r.height()};
    }
    }
}

// Runs clockwise, with each corner of the rectangle as the control point of its curve. It expects
// at least 36 px, two full radii, in both directions; below that the straight edges would run
// backwards.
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

// Mixes what a layout depends on into one number: flags in bits 1 to 7, the status from bit 8 and
// the width from bit 32, with the text hashes laid over them. The casts precede the shifts because
// an int has no bit 32. Of the reactions just their presence counts. A value left out here cannot
// make a row look changed.
quint64 signatureOf(const Message& m, int width, bool group, bool picture)
{
    return qHash(m.text) ^ (quint64(width) << 32) ^ (quint64(m.deleted) << 1) ^ (quint64(m.edited) << 2)
        ^ (quint64(m.viewed) << 3) ^ (quint64(m.reaction.has_value() || !m.reactionsBy.isEmpty()) << 4)
        ^ (quint64(m.mediaPath.has_value()) << 5) ^ (quint64(group) << 6) ^ (quint64(picture) << 7)
        ^ (quint64(m.status) << 8) ^ qHash(m.replyToText.value_or(QString()));
}

QRectF placed(const QRectF& r, const QRectF& box, Qt::LayoutDirection dir)
{
    if (dir != Qt::RightToLeft)
        return r;
    // In a box from 0 to 244 a part from 12 to 60 lands at 184 to 232. Both rectangles must be in
    // the same coordinates.
    return QRectF(box.left() + box.right() - r.right(), r.top(), r.width(), r.height());
}

QRectF voiceButtonRect(const QRectF& content)
{
    return QRectF(content.left() + 8, content.top() + 8, 34, 34);
}

} // namespace bubble
