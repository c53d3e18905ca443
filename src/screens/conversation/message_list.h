// The conversation's message list: a view that keeps its place counted from the newest end (so older
// pages come in above without moving what is shown), pages older messages in near the oldest end, and
// lets new items slide in, over the list's model (message_list_model.h) and its delegate
// (bubble_delegate.h). The typing indicator stands below the rows without being one of them.
#pragma once

#include "core/clock.h"
#include "screens/conversation/bubble_delegate.h"
#include "screens/conversation/message_list_model.h"

#include <QHash>
#include <QImage>
#include <QListView>
#include <QPointer>
#include <QSet>

#include <memory>

class AppState;
class VoicePlayback;
class ClockAnimation;
class GifPlayer;
class AmbientBackground;
class BackdropSlice;

class MessageListView : public QListView {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 500;

    MessageListView(
        AppState& state, QString conversationId, Clock* clock = nullptr, QWidget* parent = nullptr);

    MessageListModel* messages() const { return _model; }
    AppState& app() const { return _app; }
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
    // Where the typing indicator stands in the viewport, right below the newest row; empty while
    // the peer does not type.
    QRect typingRect() const;
    // A row's place as the view gives it, kept from one call to the next until the rows are laid
    // out again or may measure differently: the view's own answer sets up a whole item option and
    // measures the row each time, and every paint asks it for each row it crosses.
    QRect visualRect(const QModelIndex& index) const override;
    void doItemsLayout() override;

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
    void setPaintsBackdrop(bool on);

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
    void focusInEvent(QFocusEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void playGif(const QString& id, const QByteArray& bytes);
    void showGifFrame(const QString& id);
    bool motionReduced() const;
    void onRange(int min, int max);
    void onValue(int value);
    void startEntry(const QStringList& ids);
    // Shows or hides the typing indicator: the list's end moves by its height (and the list with it
    // while it shows its newest end); only the indicator's strip is painted anew.
    void showTyping(bool on);
    void tick();
    void ensureTicking();
    qint64 nowMs() const;

    AppState& _app;
    MessageListModel* _model;
    BubbleDelegate* _delegate;
    Clock* _clock;
    double _offset = 0;
    bool _adjusting = false;
    QHash<QString, qint64> _entering;
    bool _typing = false; // the indicator shows below the rows
    // Rows' places by row, unscrolled, and what they were found for.
    struct RowPlacesKey {
        quint64 heights = 0;
        QSize viewport;
        int horizontalOffset = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        bool operator==(const RowPlacesKey&) const = default;
    };
    mutable QHash<int, QRect> _rowPlaces;
    mutable RowPlacesKey _rowPlacesKey;
    bool _placesHoldOverLayout = false; // only rows appended at the end since the last layout
    bool _laidOut = false; // laid out since the last paint (which then paints all of the list)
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
    // The still backdrop under the list, painted by the list itself while nothing else shows through.
    BackdropSlice* _backdropSlice;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
