/*
 * Turns mouse, touchpad and keyboard input over the chat list into signals that carry a row
 * number; what a signal leads to is left to its receivers. A press records the row and starts the
 * long-press timer, the moves after it decide between a tap, a long press and a swipe, and the
 * release reports the outcome. Mouse drags and horizontal wheel events share one swipe row and
 * offset and both end in finishSwipe(), which clears them before it emits. Each paint takes one
 * clock reading and draws the backdrop before the rows.
 */
#include "screens/chats/chat_list_screen.h"

#include "core/clock.h"
#include "screens/backdrop_slice.h"
#include "screens/devices/link_models.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

// ---- ChatListView

ChatListView::ChatListView(QWidget* parent)
    : QListView(parent)
    , _longPress(std::make_unique<Timer>())
    , _touchpadIdle(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("chatList"));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(false);
    setMouseTracking(false);
    // The view, its viewport and its style sheet all stay unfilled, so the backdrop drawn in
    // paintEvent() is what shows behind the rows.
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);
    _backdropSlice = new BackdropSlice(viewport());
}

// Defined here because the header only forward-declares Timer, and unique_ptr needs the complete
// type to delete it.
ChatListView::~ChatListView() = default;

void ChatListView::dataChanged(
    const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    // A row's height never follows what it shows: the changed rows are painted again and nothing is
    // laid out anew (the list's own handling repaints the whole view for one row).
    if (!topLeft.isValid() || !bottomRight.isValid()) {
        // Invalid indexes give no range of rows to walk, so the base class handles them.
        QListView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    QRect area;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        area |= visualRect(model()->index(row, 0));
    // Rows scrolled out of sight have rectangles outside the viewport; the intersection drops
    // them, and a change wholly out of view repaints nothing.
    viewport()->update(area & viewport()->rect());
}

void ChatListView::paintEvent(QPaintEvent* event)
{
    // One reading of the clock for every row of the pass: each reading in local time makes the C
    // library look at the time zone again.
    _passNow = Clock::instance().now().toLocalTime();
    _backdropSlice->paintUnder(event);
    QListView::paintEvent(event);
    // Cleared again so that code running between paints cannot take an old reading for the current
    // time.
    _passNow = QDateTime();
}

ChatListModel* ChatListView::chatModel() const
{
    // The cast is unchecked: only a ChatListModel may be set on this view. Without a model it
    // gives null, which isRow() tests for.
    return static_cast<ChatListModel*>(model());
}

// Accepts any number, including the -1 that indexAt() gives for empty space. The range is tested
// on each call because a remembered row may outlive a change of the list.
bool ChatListView::isRow(int row) const
{
    return row >= 0 && chatModel() && row < chatModel()->rowCount()
        && chatModel()->item(row).kind == ChatListModel::Kind::row;
}

void ChatListView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    _pressed = true;
    _swiping = false;
    _longPressed = false;
    _pressPos = event->position().toPoint();
    _pressRow = indexAt(_pressPos).row();
    if (isRow(_pressRow)) {
        const int row = _pressRow;
        _longPress->start(kLongPressMs, [this, row] {
            // Tested again when the timer fires: the press must still be held, on the same row,
            // and not have become a swipe.
            if (_pressed && !_swiping && _pressRow == row) {
                // Set before the signal, so the release that follows is swallowed instead of
                // counting as a tap too.
                _longPressed = true;
                Q_EMIT actionsRequested(row);
            }
        });
    }
    // The base class never sees a left press, so a click neither moves the current row nor starts
    // a selection.
    event->accept();
}

void ChatListView::mouseMoveEvent(QMouseEvent* event)
{
    if (!_pressed) {
        QListView::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->position().toPoint() - _pressPos;
    // A swipe needs more than 10 pixels sideways and more sideways than vertical movement: (14, 6)
    // starts one, (14, 20) does not but still cancels the long press below. Once started, later
    // vertical drift does not end it.
    if (!_swiping && isRow(_pressRow) && std::abs(delta.x()) > 10
        && std::abs(delta.x()) > std::abs(delta.y())) {
        _swiping = true;
        _longPress->stop();
        _swipeRow = _pressRow;
    }
    if (!_swiping && std::abs(delta.y()) > 10)
        _longPress->stop();
    if (_swiping) {
        // Measured from the press point, so dragging back there brings the offset to 0 and the
        // release does nothing.
        _swipeOffset
            = std::clamp(double(delta.x()), -double(viewport()->width()), double(viewport()->width()));
        viewport()->update();
    }
    event->accept();
}

void ChatListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_pressed || event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    _pressed = false;
    _longPress->stop();
    if (_swiping) {
        _swiping = false;
        finishSwipe();
        event->accept();
        return;
    }
    if (_longPressed) {
        _longPressed = false;
        return;
    }
    const QPoint pos = event->position().toPoint();
    const int row = indexAt(pos).row();
    // A tap ends on the row it began on, within 10 pixels counted as x plus y: a move of (6, 5)
    // makes 11 and is dropped. A press and release on empty space both give -1 and match, hence
    // the last test.
    if (row != _pressRow || (pos - _pressPos).manhattanLength() > 10 || row < 0)
        return;
    const auto kind = chatModel()->item(row).kind;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect rect = visualRect(model()->index(row, 0));
    if (kind == ChatListModel::Kind::contactsHeader) {
        // "Add Contact" sits on the end half of the header line.
        const QRect card = ChatRowGeometry::card(rect);
        const bool endHalf = rtl ? pos.x() < card.center().x() : pos.x() > card.center().x();
        if (endHalf)
            Q_EMIT addContactRequested();
        return;
    }
    if (kind != ChatListModel::Kind::row)
        return;
    // The avatar and the dots lie inside the row, so they are tried before the row itself; the
    // avatar takes taps up to 4 pixels outside its edge.
    if (ChatRowGeometry::avatar(rect, rtl).adjusted(-4, -4, 4, 4).contains(pos))
        Q_EMIT avatarTapped(row);
    else if (ChatRowGeometry::triDot(rect, rtl).contains(pos))
        Q_EMIT actionsRequested(row);
    else
        Q_EMIT rowTapped(row);
}

// Qt sends this event in place of the second press; without it the second release would find no
// press and be lost.
void ChatListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click is two taps; the second press is handled like the first.
    mousePressEvent(event);
}

void ChatListView::wheelEvent(QWheelEvent* event)
{
    // A horizontal touchpad scroll over a row swipes it; anything else scrolls the list.
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // Pixel deltas are used when the device gives them. Otherwise a usual wheel notch of 120 angle
    // units becomes 30 pixels.
    const double dx = !pixels.isNull() ? pixels.x() : angle.x() / 4.0;
    const double dy = !pixels.isNull() ? pixels.y() : angle.y() / 4.0;
    const bool horizontal = std::abs(dx) > std::abs(dy);
    // Only the start of a swipe needs a mostly horizontal event; while one is under way, vertical
    // events stay with it and do not scroll the list.
    if (_swipeRow < 0 && !horizontal) {
        QListView::wheelEvent(event);
        return;
    }
    if (_swipeRow < 0) {
        const int row = indexAt(event->position().toPoint()).row();
        if (!isRow(row)) {
            event->ignore();
            return;
        }
        _swipeRow = row;
        _swipeOffset = 0;
    }
    // Scrolling content left reveals the end side, as a drag to the left does.
    if (event->inverted())
        _swipeOffset -= dx;
    else
        _swipeOffset += dx;
    _swipeOffset = std::clamp(_swipeOffset, -double(viewport()->width()), double(viewport()->width()));
    viewport()->update();
    event->accept();
    // Momentum events come after the fingers have left the touchpad, so they end the gesture just
    // as ScrollEnd does.
    if (event->phase() == Qt::ScrollEnd || event->phase() == Qt::ScrollMomentum) {
        _touchpadIdle->stop();
        finishSwipe();
        return;
    }
    // Wheels and touchpads without phases end the gesture after a short pause.
    _touchpadIdle->start(kTouchpadIdleMs, [this] { finishSwipe(); });
}

void ChatListView::contextMenuEvent(QContextMenuEvent* event)
{
    const int row = indexAt(event->pos()).row();
    if (isRow(row))
        Q_EMIT actionsRequested(row);
    event->accept();
}

void ChatListView::keyPressEvent(QKeyEvent* event)
{
    const int current = currentIndex().row();
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isRow(current)) {
        Q_EMIT rowTapped(current);
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Menu && isRow(current)) {
        Q_EMIT actionsRequested(current);
        event->accept();
        return;
    }
    QList<bool> rows;
    const int count = chatModel() ? chatModel()->rowCount() : 0;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows.append(isRow(i));
    const int next = chatlist::keyRow(rows, current, event->key());
    // A navigation key that finds nowhere to go is still consumed here, so the base class cannot
    // move the current index onto a label or a card.
    if (next == current && event->key() != Qt::Key_Up && event->key() != Qt::Key_Down
        && event->key() != Qt::Key_Home && event->key() != Qt::Key_End) {
        QListView::keyPressEvent(event);
        return;
    }
    if (next >= 0) {
        setCurrentIndex(model()->index(next, 0));
        scrollTo(currentIndex());
        viewport()->update();
    }
    event->accept();
}

void ChatListView::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    viewport()->update();
}

void ChatListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

// Ends a swipe from either input. The state is copied and reset before the signal, so a receiver
// that opens a dialog or changes the list finds no swipe in progress. In a view 400 pixels wide
// the threshold is 160: an offset of 150 does nothing, 160 emits.
void ChatListView::finishSwipe()
{
    const int row = _swipeRow;
    const double offset = _swipeOffset;
    resetSwipe();
    if (!isRow(row) || std::abs(offset) < kSwipeThreshold * viewport()->width())
        return;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Right to left, the start is the right edge, so a drag to the left runs from start to end.
    const bool startToEnd = rtl ? offset < 0 : offset > 0;
    Q_EMIT swiped(
        row, startToEnd ? chatrow::SwipeDirection::startToEnd : chatrow::SwipeDirection::endToStart);
}

void ChatListView::resetSwipe()
{
    // The row always slides back: a swipe runs its action but never removes the row itself.
    _swipeRow = -1;
    _swipeOffset = 0;
    viewport()->update();
}
