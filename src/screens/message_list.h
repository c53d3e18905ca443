// The conversation's message list: a model over the loaded messages (oldest first, the typing
// indicator as the last row while the peer types), a delegate that paints each bubble kind, and a
// view that keeps its place counted from the newest end (so older pages come in above without moving
// what is shown), pages older messages in near the oldest end, and lets new items slide in.
#pragma once

#include "core/clock.h"
#include "models/conversation.h"
#include "state/state_changes.h"
#include "theme/quorvel_theme.h"

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class AppState;
class QTextLayout;
class VoicePlayback;
class ClockAnimation;
class GifPlayer;
class MessageListView;
class AmbientBackground;

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TypingRole };

    MessageListModel(AppState& state, QString conversationId, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Follows the application state: older pages come in as rows inserted at the top, new messages
    // as rows appended, the typing row at the end; anything else resets the model. Every row is
    // reported changed.
    void refresh();
    // Follows one change of this conversation: rows inserted, updated or removed for the messages it
    // names, the typing row for a typing change, every row for a change of its details. Falls back to
    // refresh() when the loaded messages changed wholesale or the rows do not line up.
    void apply(const ConversationChange& change);
    // Every row reported changed, none moved: what all bubbles show of names or settings changed.
    void refreshRows();
    // How often the model was reset (rows thrown away and read anew), for tests.
    int resets() const { return _resets; }

    const Conversation* conversation() const;
    // The message of a row; null for the typing row or a row out of date.
    const Message* messageAt(int row) const;
    bool isTypingRow(int row) const { return _typing && row == int(_ids.size()); }
    // The message id a row stands for (empty for the typing row), even while the row is out of date.
    QString idAt(int row) const { return row >= 0 && row < _ids.size() ? _ids[row] : QString(); }
    AppState& app() const { return _app; }

Q_SIGNALS:
    // Rows appended at the newest end after the first fill (what the entry animation runs on).
    void newestAdded(const QStringList& ids);

private:
    // The typed path of apply(); false when the rows no longer line up with the messages.
    bool applyTyped(const Conversation& conversation, const ConversationChange& change);
    void syncTyping(bool typing);

    AppState& _app;
    QString _id;
    QStringList _ids;
    bool _typing = false;
    int _resets = 0;
};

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

// Paints one row: a bubble, a system notice or the typing indicator.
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
    // The mentions a row's text shows as chips (":name" or "::group", as written in the message).
    QStringList mentionChips(const QModelIndex& index) const;
    void forget()
    {
        _layouts.clear();
        _texts.clear();
        _heights.clear();
        _frames.clear();
        _pictures.clear();
    }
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
    // Off, the frames are drawn as shapes in place (what the pictures are compared with); the number
    // of pictures kept.
    void setFramePictures(bool on)
    {
        _framePictures = on;
        _frames.clear();
    }
    int framePictureCount() const { return int(_frames.size()); }

private:
    struct Layout;
    struct Geometry;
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
    void paintMentionChips(
        QPainter& painter, const QTextLayout& lines, const Layout& layout, QPointF origin) const;
    struct FrameLook;
    struct RowPicture;
    // Blits the row's kept picture, painting it first when the row looks different now; false (and
    // nothing painted) for a row that is painted in place: swiped, the typing dots, or of a body
    // that changes on its own (pictures, voice notes) or is rarely still (cards).
    bool paintKept(QPainter& painter, const QRect& row, const QModelIndex& index) const;
    // `posed`: as the row stands in its entry animation (else as it stands once in).
    void paintRow(QPainter* painter, const QRect& row, const QModelIndex& index, bool posed) const;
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
    // new message, the typing row), and the signature behind _layouts costs hashing the text, the
    // safety check and the date per row: a height is kept until its row is reported changed, the
    // width changes or the day turns (the time labels read differently then).
    struct Height {
        int width = 0;
        int height = 0;
    };
    mutable QHash<QString, Height> _heights;
    mutable qint64 _heightsDay = 0; // the day the kept heights were measured on
    mutable qint64 _today = 0;
    mutable qint64 _todayFromMs = 0;
    mutable qint64 _todayUntilMs = 0;
};

size_t qHash(const BubbleDelegate::FrameKey& key, size_t seed = 0);

class MessageListView : public QListView {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 500;

    MessageListView(
        AppState& state, QString conversationId, Clock* clock = nullptr, QWidget* parent = nullptr);

    MessageListModel* messages() const { return _model; }
    BubbleDelegate* delegate() const { return _delegate; }

    // Distance from the newest end (0 shows the newest message) and the furthest such distance.
    double offset() const;
    double maxExtent() const;
    // Jumps to an offset at once; animates back to the newest message in 250 ms.
    void jumpToOffset(double offset);
    void scrollToNewest();

    // The entry animation's value for an item (1 once it has come in) and the typing dots' phase.
    double entryValue(const QString& id) const;
    double typingPhase() const;
    bool animating() const { return !_entering.isEmpty(); }

    // How far a bubble is being swiped (px, positive towards the reading end), 0 for all but the one
    // under the pointer. A swipe past kSwipeThreshold of the row's width replies (towards the reading
    // end) or, for an editable message, edits (back towards the start); the bubble then slides back.
    static constexpr double kSwipeThreshold = 0.28;
    double swipeOffset(const QString& id) const { return id == _swipeId ? _swipeDx : 0; }

    // Pictures decoded for bubbles, by message id (empty until the sealed read has finished). An
    // animated GIF's is its current frame: it plays unless motion is reduced (calm mode).
    QImage pictureFor(const Message& message) const;
    // A picture was asked for (decoded, refused or still on its way), and how many are on their way.
    bool pictureRequested(const QString& messageId) const
    {
        return _pictures.contains(messageId) || _loading.contains(messageId);
    }
    int picturesPending() const { return int(_loading.size()); }
    // The one player of the list's voice notes.
    VoicePlayback* voice() const { return _voice; }
    // Off, the list is always see-through (what its own painting of the backdrop is compared with).
    void setPaintsBackdrop(bool on)
    {
        _paintsBackdrop = on;
        viewport()->update();
    }

Q_SIGNALS:
    void scrolled(double offset, double maxExtent);
    // A tap (press and release on the same part of one bubble, without dragging).
    void bubbleTapped(const QString& messageId, const BubbleTarget& target);
    // A long press on a bubble: the message's action sheet.
    void bubbleLongPressed(const QString& messageId);
    // A right click (or the menu key) on a bubble: the same actions as a menu at the pointer.
    void bubbleContextMenu(const QString& messageId, QPoint globalPosition);
    // A swipe past the threshold: `reply` towards the reading end, else the edit way.
    void bubbleSwiped(const QString& messageId, bool reply);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The still backdrop right under the list when nothing else shows through it (no page below, no
    // effect, no widget that paints): the list then paints that slice of it itself, and its viewport
    // is opaque, so that a change repaints the rows and not the backdrop's glows under them.
    AmbientBackground* stillBackdropBelow();
    void paintBackdropSlice(QPainter& painter, AmbientBackground& backdrop, const QRegion& region);
    void playGif(const QString& id, const QByteArray& bytes);
    void showGifFrame(const QString& id);
    bool motionReduced() const;
    void onRange(int min, int max);
    void onValue(int value);
    void startEntry(const QStringList& ids);
    void tick();
    void ensureTicking();
    qint64 nowMs() const;

    MessageListModel* _model;
    BubbleDelegate* _delegate;
    Clock* _clock;
    double _offset = 0;
    bool _adjusting = false;
    QHash<QString, qint64> _entering;
    Timer _frames;
    ClockAnimation* _scrollAnim;
    double _scrollFrom = 0;
    mutable QHash<QString, QImage> _pictures;
    mutable QSet<QString> _loading;
    QHash<QString, GifPlayer*> _gifs;
    QPointF _pressAt;
    QPersistentModelIndex _pressIndex;
    BubbleTarget _pressTarget;
    Timer _longPress;
    bool _longPressed = false;
    QString _swipeId; // the bubble being swiped, empty while none is
    bool _swipeEditable = false;
    double _swipeDx = 0;
    VoicePlayback* _voice;
    QPointer<AmbientBackground> _backdrop; // the one whose loop is followed
    bool _paintsBackdrop = true;
    bool _underEffect = false; // the list is painted through an effect's layer
    QImage _slice; // the backdrop under the viewport, as painted for _sliceKey
    struct SliceKey {
        QRect area;
        double scale = 0;
        QRgb color = 0;
        double strength = -1;
        double loop = -1;
        bool operator==(const SliceKey&) const = default;
    } _sliceKey;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
