// What the message list's bubbles measure: their fonts and sizes, the parts of the warning and of the
// payment, poll, location and voice cards, and where each part of a row lies. Shared by the delegate's
// measuring and hit-testing and by the painters of each bubble kind.
#pragma once

#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_models.h"

#include <QFont>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>

namespace bubble {

using conversation::Content;

inline constexpr int kSide = 12; // space between the list's edges and the bubbles
inline constexpr int kQuickIcon = 24; // a 20 px quick icon with its touch margin
inline constexpr int kPadX = 12;
inline constexpr int kPadY = 8;
inline constexpr double kRadius = 18;
inline constexpr double kTailRadius = 5;
inline constexpr int kPillHeight = 24;
inline constexpr int kStatusSize = 18; // the status glyph's box: its drawing reads at about 13 px
inline constexpr int kMaxPictureSide = 440; // decoded pictures are kept at twice their bubble width at most
inline constexpr int kTextFlags = Qt::TextWordWrap;

QFont textFont();
QFont smallFont();
QFont senderFont();
QFont quoteFont();
QFont deletedFont(); // the italic note a deleted message leaves

// The plain form of bodies whose controls come with later features.
QString plainBody(const Message& message, Content content, const L10n& l10n);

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
inline constexpr double kWarnLinksGap = 18;

struct WarningLayout {
    QSizeF size;
    double noteTop = 0;
    double noteHeight = 0;
    QRectF viewAnyway; // relative to the content's top left, left to right
    QRectF dontWarn;
};

WarningLayout warningLayout(int maxInner, const L10n& l10n);

// The payment, poll, location and voice cards: their sizes and the places of their controls, shared
// by measuring, painting and hit-testing. Rectangles are relative to the card's top left.
inline constexpr int kBodyWidth = 244;
inline constexpr int kVoiceWidth = 214;
inline constexpr int kCardPad = 12;
inline constexpr int kPollRow = 36;
inline constexpr int kPollGap = 6;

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

PayParts payParts(const conversation::PayBody& body, bool mine, double width, const L10n& l10n);

struct PollParts {
    double questionHeight = 0;
    QList<QRectF> rows;
    double footerTop = 0;
    double height = 0;
};

PollParts pollParts(const conversation::PollBody& body, double width);

inline constexpr double kLocationHeight = 58;
inline constexpr double kVoiceHeight = 62;

QSize contentSize(Content content, const Message& message, const QString& body, int maxInner, QImage picture,
    const L10n& l10n);

QPainterPath bubblePath(const QRectF& r, bool mine, Qt::LayoutDirection dir);

// Qt's raster engine hands a blend of more than about a hundred spans to its worker threads and waits
// for them; an antialiased bubble of three lines is that already. Pictures are blitted in bands
// below that.
inline constexpr int kBlitBand = 64;

quint64 signatureOf(const Message& m, int width, bool group, bool picture);

// A part of a card placed for the reading direction: mirrored inside `box` from right to left.
QRectF placed(const QRectF& r, const QRectF& box, Qt::LayoutDirection dir);

QRectF voiceButtonRect(const QRectF& content);

// The placeholder of a chip's avatar: an em space widened to 1 + 15 + 2 px.
inline constexpr QChar kChipPlaceholder(0x2003);
inline constexpr double kChipAvatar = 15;

} // namespace bubble

// What a message's row shows, measured once per message, width and look.
struct BubbleLayout {
    conversation::Content content = conversation::Content::text;
    QString body;
    QString time;
    bool mine = false;
    bool showSender = false;
    QString sender;
    bool showQuote = false;
    QString quote; // the quoted reply text as shown
    bool showTag = false;
    bool pill = false;
    bool status = false;
    // A received photo, video, voice note or file that is not here and not downloading: its body is
    // a tile to download it with a tap.
    bool held = false;
    QSizeF frame;
    QSizeF contentSize;
    double contentTop = 0; // from the top of the inner column
    double quoteHeight = 0;
    int height = 0;
    bubble::WarningLayout warning;
    // Mentions shown as chips: the body holds a placeholder (an em space) before each mention, where
    // its small avatar is drawn; `formats` colour the mentions and widen the placeholders.
    struct Chip {
        int at = 0; // the placeholder's position in the body
        bool group = false;
        QString label;
    };
    QList<Chip> chips;
    QList<QTextLayout::FormatRange> formats;
    quint64 signature = 0;
};

// Where each part of a message's row lies: shared by painting and hit-testing.
struct BubbleGeometry {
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
