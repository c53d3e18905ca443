// The painters of the message list's rows, one per bubble kind (texts, pictures and videos, voice
// notes, the payment, poll, location and file cards, the warnings, system notices) and for the parts
// around a bubble's body. The delegate measures a row and hands each painter what it draws.
#pragma once

#include "screens/conversation/bubble_parts.h"
#include "screens/conversation/voice_playback.h"
#include "theme/quorvel_theme.h"

#include <QColor>
#include <QPainter>

namespace bubble {

// What a body painter draws with: the message, its layout, the body's place and the bubble's colours.
struct BodyPaint {
    QPainter& p;
    const QuorvelTokens& tokens;
    Qt::LayoutDirection dir;
    const L10n& l10n;
    const Message& m;
    const BubbleLayout& l;
    QRectF content;
    QColor text; // the body's text on this bubble
    QColor muted;
    QColor cardFill; // a card's fill on this bubble
};

// The bodies, by kind.
void paintTextBody(const BodyPaint& b, const QTextLayout& lines);
void paintDeletedBody(const BodyPaint& b, const QTextLayout& lines);
void paintViewOnceBody(const BodyPaint& b);
// A picture, sticker or video: the decoded picture (null while it loads, and for a video), or its
// placeholder.
void paintMediaBody(const BodyPaint& b, const QImage& picture);
void paintWarningBody(const BodyPaint& b, const BubbleGeometry& g);
void paintPayBody(const BodyPaint& b);
// `me`: this account's id, whose vote the poll marks.
void paintPollBody(const BodyPaint& b, const QString& me);
void paintLocationBody(const BodyPaint& b);
void paintVoiceBody(const BodyPaint& b, const VoicePlayback::Shown& shown);
void paintFileBody(const BodyPaint& b);

// The small avatars before the mentions a text shows as chips.
void paintMentionChips(QPainter& p, const QTextLayout& lines, const BubbleLayout& l, QPointF origin);

// A system notice: a centred pill across the row.
void paintNotice(QPainter& p, const QuorvelTokens& tokens, const QRect& row, const BubbleLayout& l);

// The hint a swiped bubble slides over: "Reply" at the start, "Edit" at the end.
void paintSwipeHint(QPainter& p, const QRect& row, const BubbleLayout& l, double swipe,
    Qt::LayoutDirection dir, const L10n& l10n);

// Above the body, in the inner column from `y` on: the sender of a group message, the quoted message
// and the view-once tag. Returns where the column goes on.
double paintSender(QPainter& p, const QuorvelTokens& tokens, const QRectF& inner, double y,
    const QString& sender, Qt::LayoutDirection dir);
double paintQuote(QPainter& p, const QuorvelTokens& tokens, const QRectF& inner, double y,
    const BubbleLayout& l, const QString& quoted, const QColor& muted, Qt::LayoutDirection dir);
double paintViewOnceTag(QPainter& p, const QRectF& inner, double y, const QColor& text, const L10n& l10n);

// Around the body: the time line under it (`y`: the body's end), the menu chevron, the quick icons
// beside the bubble and the reactions pill below it.
void paintTime(QPainter& p, const QRectF& inner, double y, const BubbleLayout& l, const QColor& muted);
void paintChevronAndQuickIcons(
    QPainter& p, const BubbleGeometry& g, const QColor& muted, Qt::LayoutDirection dir);
void paintReactions(QPainter& p, const QuorvelTokens& tokens, const BubbleGeometry& g);

} // namespace bubble
