// The message list's delegate: measures each row once (kept by message id), knows where each tappable
// part of a bubble lies, and paints a row by handing its body to the painter of its kind; still rows
// are kept as pictures and blitted while the list moves.
#pragma once

#include "models/conversation.h"
#include "theme/quorvel_theme.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <memory>
#include <vector>

class QTextLayout;
class MessageListView;
struct BubbleLayout;
struct BubbleGeometry;

// What a tap on a row lands on, most specific first: the menu chevron, a reaction in the pill, a quick
// icon beside the bubble, the "Tap to view once" line, the links of the abusive-content warning, the
// video and file cards, and otherwise the bubble's frame.
enum class BubbleHit {
    none,
    frame,
    chevron,
    reaction,
    quickIcon,
    viewOnce,
    viewAnyway,
    dontWarn,
    videoCard,
    fileCard,
    voiceButton, // play or pause of a voice note
    payButton, // "Pay" on a received payment request
    copyUpi, // "Copy UPI ID"
    markPaid, // "Mark as paid"
    pollOption, // a poll's option row; `emoji` holds its index
    locationCard // a location with a position
};
struct BubbleTarget {
    BubbleHit hit = BubbleHit::none;
    QString emoji; // the reaction tapped, or the quick icon's action ("react", "reply", "forward")
    QPoint globalPosition; // where the tap landed on the screen
};

// Paints one row (a bubble or a system notice) and the typing indicator below the rows.
class BubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // What a frame picture is drawn for: the frame's size, the device scale and the frame's phase
    // within a device pixel, its side and direction, and its colours.
    struct FrameKey {
        double width;
        double height;
        double scale;
        double phaseX;
        double phaseY;
        bool mine;
        bool rtl;
        QRgb fill;
        QRgb fillEnd;
        QRgb edge;
        QRgb shadow;
        bool operator==(const FrameKey& other) const;
    };
    // The typing indicator's height below the rows: its bubble and the space around it.
    static constexpr int kTypingHeight = 4 + 34 + 4;

    explicit BubbleDelegate(MessageListView* view);
    ~BubbleDelegate() override;

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where a message's bubble frame lies in its row.
    QRectF contentRect(const QModelIndex& index, const QRect& rowRect) const;
    // The rectangle of one tappable part of a row (empty when the row has no such part); for a
    // reaction, the entry showing `emoji`; for a quick icon, the one of the action `emoji`.
    QRectF hitRect(
        const QModelIndex& index, const QRect& rowRect, BubbleHit hit, const QString& emoji = {}) const;
    BubbleTarget hitTest(const QModelIndex& index, const QRect& rowRect, QPointF point) const;
    // Whether `point` lies on the message's status tick (mine only).
    bool onStatus(const QModelIndex& index, const QRect& rowRect, QPointF point) const;
    // The mentions a row's text shows as chips (":name" or "::group", as written in the message).
    QStringList mentionChips(const QModelIndex& index) const;
    // The typing indicator in its place (`area`, kTypingHeight high), its dots at the view's phase.
    void paintTyping(QPainter& painter, const QRect& area, double opacity) const;
    void forget()
    {
        _layouts.clear();
        _texts.clear();
        _heights.clear();
        _rowHeights.clear();
        ++_heightsGeneration;
        _frames.clear();
        _pictures.clear();
    }
    // Counts the times kept row heights were dropped: a row may measure differently after each.
    quint64 heightsGeneration() const { return _heightsGeneration; }
    // Off, every row is painted in place (what the kept pictures are compared with); the number of
    // row pictures kept, and how many were painted so far.
    void setRowPictures(bool on)
    {
        _rowPictures = on;
        if (!on)
            _pictures.clear();
    }
    int rowPictureCount() const { return int(_pictures.size()); }
    int rowPicturesPainted() const { return _picturesPainted; }
    // Drops the kept heights of rows reported changed (all of them for an invalid range).
    void forgetHeights(const QModelIndex& from, const QModelIndex& to);
    // Rows came or went: the kept heights by row move with them.
    void rowsInserted(int first, int last);
    void rowsRemoved(int first, int last);
    // Around the list's layout of every row: the day is read once for all of them.
    void beginRowsLayout() const;
    void endRowsLayout() const { _layingOut = false; }
    // Off, the frames are drawn as shapes in place (what the pictures are compared with); the number
    // of pictures kept.
    void setFramePictures(bool on)
    {
        _framePictures = on;
        _frames.clear();
    }
    int framePictureCount() const { return int(_frames.size()); }

private:
    using Layout = BubbleLayout;
    using Geometry = BubbleGeometry;
    struct TextLines;
    // The laid-out lines of a text bubble's body, kept for the most recently painted rows.
    const QTextLayout& textLayout(const Message& message, const Layout& layout, const QFont& font) const;
    // Where each part of a message's row lies: shared by painting and hit-testing.
    Geometry geometryFor(const Layout& layout, const Message& message, const QRect& row) const;
    // The abusive-content check, with the chat's key for muting (the peer, or the group's own id).
    bool blurred(const Message& message, const Conversation& conversation) const;
    Layout layoutFor(const Message& message, const Conversation& conversation, int width) const;
    // The layout of a message at a row width, measured once until the message or the width changes.
    const Layout& cachedLayout(const Message& message, const Conversation& conversation, int rowWidth) const;
    // Turns the mentions of a text's known handles (and of the group) into chips.
    void addMentionChips(Layout& layout, const Message& message, const Conversation& conversation) const;
    struct FrameLook;
    struct RowPicture;
    // Blits the row's kept picture, painting it first when the row looks different now; false (and
    // nothing painted) for a row that is painted in place: swiped, or of a body
    // that changes on its own (pictures, voice notes) or is rarely still (cards).
    bool paintKept(QPainter& painter, const QRect& row, const QModelIndex& index) const;
    // `posed`: as the row stands in its entry animation (else as it stands once in).
    void paintRow(QPainter* painter, const QRect& row, const QModelIndex& index, bool posed) const;
    void paintFocus(QPainter& painter, const QRect& row, const QModelIndex& index) const;
    // A message's bubble: its frame, what sits above the body, the body by its kind, and what sits
    // around it.
    void paintBubble(QPainter& painter, const QRect& row, const Message& message, const Layout& layout) const;
    void paintBody(QPainter& painter, const Message& message, const Layout& layout, const Geometry& geometry,
        const QColor& text, const QColor& muted) const;
    // The delivery status under an own message, drawn from a glyph kept per status, colour and scale.
    void paintStatus(QPainter& painter, const Message& message, const QRectF& box) const;
    // The day's number, read from the local zone again only once the day has turned.
    qint64 today() const;
    // A bubble's frame (fill, edge and shadow) blitted from a picture drawn once per look, size and
    // pixel phase.
    void paintFrame(QPainter& painter, const QRectF& frame, bool mine, Qt::LayoutDirection dir,
        const FrameLook& look) const;

    MessageListView* _view;
    mutable QHash<QString, std::pair<quint64, std::shared_ptr<Layout>>> _layouts;
    mutable QHash<QString, QPixmap> _statusGlyphs;
    mutable QCache<QString, TextLines> _texts{512};
    // Frame pictures by look, size and phase; the cost is in KiB.
    mutable QCache<FrameKey, QImage> _frames{8 * 1024};
    bool _framePictures = true;
    // Each still row painted once: a new message then costs the list one bubble's painting, the
    // other rows a blit each. Kept by message id until the row is reported changed, the width, the
    // theme or the direction changes; the cost is in KiB.
    mutable QCache<QString, RowPicture> _pictures{8 * 1024};
    mutable QuorvelTokens _picturedTokens;
    mutable Qt::LayoutDirection _picturedDirection = Qt::LeftToRight;
    bool _rowPictures = true;
    mutable int _picturesPainted = 0;
    // Row heights by message id. The list lays every row out again whenever a row comes or goes (a
    // new message), and the signature behind _layouts costs hashing the text, the
    // safety check and the date per row: a height is kept until its row is reported changed, the
    // width changes or the day turns (the time labels read differently then).
    struct Height {
        int width = 0;
        int height = 0;
    };
    mutable QHash<QString, Height> _heights;
    // The same heights by row, for the layout's pass over every row: an entry holds while its row
    // still stands for the very same id string (no hashing or comparing of texts, no reading of the
    // message). Rows moved without a report only miss and are measured by id again.
    struct RowHeight {
        QString id;
        int width = 0;
        int height = 0;
    };
    mutable std::vector<RowHeight> _rowHeights;
    mutable bool _layingOut = false;
    // Drops every kept height when the day turned since they were measured.
    void checkDay() const;
    mutable quint64 _heightsGeneration = 0;
    mutable qint64 _heightsDay = 0; // the day the kept heights were measured on
    mutable qint64 _today = 0;
    mutable qint64 _todayFromMs = 0;
    mutable qint64 _todayUntilMs = 0;
};

size_t qHash(const BubbleDelegate::FrameKey& key, size_t seed = 0);
