#include "screens/conversation/message_list.h"

#include "app/clock_animation.h"
#include "data/serial_executor.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/backdrop_slice.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/bubble_parts.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/gif_player.h"
#include "screens/conversation/voice_playback.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_style.h"
#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"
#include "widgets/focus_ring.h"
#include "widgets/picture_decoder.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace {

// The typing indicator's key among the entering items (no message id reads so).
QString typingEntry()
{
    return QStringLiteral("typing");
}

// The list's scroll bar: it lies over the list, so each repaint of it repaints the strip of the list
// under it. The repaint that ends a flash (the pass after every scroll) is left out where the style
// draws the bar the same either way; its size hint is kept until the style or font changes.
class ListScrollBar final : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

    // Kept: the scroll area asks for it several times with every change of the list's range (and
    // each time it sets up a style option and asks the style, through the list's style sheet).
    QSize sizeHint() const override
    {
        if (!_sizeHint.isValid())
            _sizeHint = QScrollBar::sizeHint();
        return _sizeHint;
    }

protected:
    bool event(QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
        case QEvent::StyleChange:
        case QEvent::FontChange:
        case QEvent::LayoutDirectionChange:
        case QEvent::EnabledChange:
        case QEvent::DynamicPropertyChange:
            _sizeHint = QSize();
            break;
        default:
            break;
        }
        // A held press repeats on a timer of its own, and moves the thumb.
        if (event->type() != QEvent::Timer || repeatAction() != SliderNoAction
            || !style()->styleHint(QuorvelStyle::kBarsAlikeFlashed, nullptr, this) || !updatesEnabled())
            return QScrollBar::event(event);
        setAttribute(Qt::WA_UpdatesDisabled, true);
        const bool handled = QScrollBar::event(event);
        setAttribute(Qt::WA_UpdatesDisabled, false);
        return handled;
    }

private:
    mutable QSize _sizeHint;
};

} // namespace

MessageListView::MessageListView(AppState& state, QString conversationId, Clock* clock, QWidget* parent)
    : QListView(parent)
    , _app(state)
    , _model(new MessageListModel(state.conversations(), std::move(conversationId), this))
    , _delegate(new BubbleDelegate(this))
    , _clock(clock)
    , _frames(clock)
    , _scrollAnim(new ClockAnimation(this, clock))
    , _longPress(clock)
    , _voice(new VoicePlayback(state, this))
{
    setObjectName(QStringLiteral("messageList"));
    // Both bars (the scroll area sizes the viewport by the hidden one too), with the view's own
    // hooks on the bars it was built with.
    setVerticalScrollBar(new ListScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new ListScrollBar(Qt::Horizontal));
    connect(
        verticalScrollBar(), &QScrollBar::actionTriggered, this, &MessageListView::verticalScrollbarAction);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
        &MessageListView::verticalScrollbarValueChanged);
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
        &MessageListView::horizontalScrollbarAction);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
        &MessageListView::horizontalScrollbarValueChanged);
    setModel(_model);
    setItemDelegate(_delegate);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::NoSelection);
    // A Tab stop: the arrow keys move along the messages, the menu key opens one's actions. The
    // window's ring stays off the list; the delegate rings the message the keyboard is on.
    setFocusPolicy(Qt::TabFocus);
    setProperty(FocusRing::kOwnRingProperty, true);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setLayoutMode(QListView::SinglePass);
    viewport()->setAutoFillBackground(false);
    _backdropSlice = new BackdropSlice(viewport());
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    verticalScrollBar()->setSingleStep(24);

    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &MessageListView::onRange);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageListView::onValue);
    connect(_model, &MessageListModel::newestAdded, this, &MessageListView::startEntry);
    connect(_model, &MessageListModel::typingChanged, this, &MessageListView::showTyping);
    // A row's kept height goes with every report that it may look different, and with the row.
    connect(_model, &QAbstractItemModel::dataChanged, _delegate,
        [this](const QModelIndex& from, const QModelIndex& to) { _delegate->forgetHeights(from, to); });
    connect(_model, &QAbstractItemModel::rowsAboutToBeRemoved, _delegate,
        [this](const QModelIndex&, int first, int last) {
            _delegate->forgetHeights(_model->index(first), _model->index(last));
        });
    connect(_model, &QAbstractItemModel::modelReset, _delegate, [this] { _delegate->forgetHeights({}, {}); });
    connect(_model, &QAbstractItemModel::rowsInserted, _delegate,
        [this](const QModelIndex&, int first, int last) { _delegate->rowsInserted(first, last); });
    connect(_model, &QAbstractItemModel::rowsRemoved, _delegate,
        [this](const QModelIndex&, int first, int last) { _delegate->rowsRemoved(first, last); });
    // Rows that come, go or move are laid out again before their places are asked for; until then
    // none of the kept ones holds. Rows appended below the last one move none above them.
    const auto dropPlaces = [this] {
        _rowPlaces.clear();
        _placesHoldOverLayout = false;
    };
    connect(_model, &QAbstractItemModel::rowsInserted, this,
        [this, dropPlaces](const QModelIndex&, int, int last) {
            if (last == _model->rowCount() - 1)
                _placesHoldOverLayout = true;
            else
                dropPlaces();
        });
    connect(_model, &QAbstractItemModel::rowsRemoved, this, dropPlaces);
    connect(_model, &QAbstractItemModel::rowsMoved, this, dropPlaces);
    connect(_model, &QAbstractItemModel::modelReset, this, dropPlaces);
    connect(_model, &QAbstractItemModel::layoutChanged, this, dropPlaces);
    connect(_voice, &VoicePlayback::changed, viewport(), [this] { viewport()->update(); });
    connect(_scrollAnim, &ClockAnimation::valueChanged, this,
        [this](double v) { jumpToOffset(_scrollFrom * (1 - easeOut(v))); });
    _typing = _model->typing();
    if (_typing)
        ensureTicking();
}

qint64 MessageListView::nowMs() const
{
    return (_clock ? *_clock : Clock::instance()).monotonicMs();
}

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
    _offset = std::clamp(offset, 0.0, maxExtent());
    verticalScrollBar()->setValue(verticalScrollBar()->maximum() - int(std::lround(_offset)));
}

void MessageListView::scrollToNewest()
{
    _scrollFrom = offset();
    if (_scrollFrom <= 0)
        return;
    _scrollAnim->setValue(0);
    _scrollAnim->animateTo(1, conversation::kScrollToNewestMs);
}

void MessageListView::onRange(int, int max)
{
    // Keep the distance from the newest end: older pages grow the list above what is shown.
    _adjusting = true;
    verticalScrollBar()->setValue(max - int(std::lround(std::min<double>(_offset, max))));
    _adjusting = false;
    Q_EMIT scrolled(offset(), maxExtent());
}

void MessageListView::onValue(int)
{
    if (!_adjusting)
        _offset = offset();
    Q_EMIT scrolled(offset(), maxExtent());
}

void MessageListView::setPaintsBackdrop(bool on)
{
    _backdropSlice->setEnabled(on);
}

void MessageListView::paintEvent(QPaintEvent* event)
{
    _laidOut = false;
    QWidget* port = viewport();
    _backdropSlice->paintUnder(event);
    QListView::paintEvent(event);
    if (const QRect area = typingRect(); !area.isEmpty() && event->region().intersects(area)) {
        QPainter p(port);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // It comes in as a new row would: fading in and sliding up.
        const conversation::EntryPose pose = conversation::entryPose(entryValue(typingEntry()));
        p.setOpacity(pose.opacity);
        p.translate(0, pose.shift * area.height());
        _delegate->paintTyping(p, area, pose.opacity);
    }
}

void MessageListView::updateGeometries()
{
    // The typing indicator lengthens the list by its height below the rows as they were laid out;
    // the rows' own extent stays what the indicator is placed by.
    const QSize rows = contentsSize();
    if (_typing)
        resizeContents(rows.width(), rows.height() + BubbleDelegate::kTypingHeight);
    QListView::updateGeometries();
    if (_typing)
        resizeContents(rows.width(), rows.height());
}

void MessageListView::scrollContentsBy(int dx, int dy)
{
    // The scroll bar lies over the viewport, and a scroll under it would repaint all of the list:
    // the part beside the bar moves by copying, the strip under the bar is painted anew.
    QWidget* port = viewport();
    QWidget* bar = verticalScrollBar()->parentWidget();
    QRect under;
    // Right after a layout all of it is painted anew anyway: nothing to copy.
    if (dx == 0 && dy != 0 && !_laidOut && bar && bar != this && bar->isVisible()
        && port->testAttribute(Qt::WA_OpaquePaintEvent))
        under = QRect(port->mapFrom(this, bar->pos()), bar->size()) & port->rect();
    if (under.isEmpty()) {
        QListView::scrollContentsBy(dx, dy);
        return;
    }
    QRect beside = port->rect();
    if (under.center().x() > beside.center().x())
        beside.setRight(under.left() - 1);
    else
        beside.setLeft(under.right() + 1);
    // The view's own pending updates go first, where they were asked for.
    QListView::scrollContentsBy(0, 0);
    port->scroll(0, dy, beside);
    port->update(QRegion(port->rect()) - beside);
}

QRect MessageListView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != _model)
        return QListView::visualRect(index);
    // A layout on its way comes first, as in the view's own answer (and drops the kept places).
    const_cast<MessageListView*>(this)->executeDelayedItemsLayout();
    const RowPlacesKey key{
        _delegate->heightsGeneration(), viewport()->size(), horizontalOffset(), layoutDirection()};
    if (!(key == _rowPlacesKey)) {
        _rowPlaces.clear();
        _rowPlacesKey = key;
    }
    const int scrolled = verticalOffset();
    auto it = _rowPlaces.constFind(index.row());
    if (it == _rowPlaces.cend()) {
        const QRect place = QListView::visualRect(index);
        if (!place.isValid())
            return place;
        it = _rowPlaces.insert(index.row(), place.translated(0, scrolled));
    }
    return it->translated(0, -scrolled);
}

void MessageListView::doItemsLayout()
{
    if (!std::exchange(_placesHoldOverLayout, false))
        _rowPlaces.clear();
    _laidOut = true;
    _delegate->beginRowsLayout();
    QListView::doItemsLayout();
    _delegate->endRowsLayout();
}

QRect MessageListView::typingRect() const
{
    if (!_typing)
        return {};
    const int rows = _model->rowCount();
    if (rows == 0)
        return {0, -verticalOffset(), viewport()->width(), BubbleDelegate::kTypingHeight};
    const QRect last = visualRect(_model->index(rows - 1));
    return {last.left(), last.bottom() + 1, last.width(), BubbleDelegate::kTypingHeight};
}

void MessageListView::showTyping(bool on)
{
    if (on == _typing)
        return;
    // Placed below the rows as they are now laid out.
    executeDelayedItemsLayout();
    const QRect was = typingRect();
    const int valueWas = verticalScrollBar()->value();
    _typing = on;
    if (on) {
        _entering.insert(typingEntry(), nowMs());
        ensureTicking();
    } else {
        _entering.remove(typingEntry());
    }
    // The range follows: the list moves with its end while that is shown, by copying.
    updateGeometries();
    if (on)
        viewport()->update(typingRect());
    else
        viewport()->update(was.translated(0, valueWas - verticalScrollBar()->value()));
}

void MessageListView::resizeEvent(QResizeEvent* event)
{
    _delegate->forget();
    QListView::resizeEvent(event);
}

void MessageListView::startEntry(const QStringList& ids)
{
    const qint64 now = nowMs();
    for (const QString& id : ids)
        _entering.insert(id, now);
    ensureTicking();
}

void MessageListView::ensureTicking()
{
    if (_frames.isActive())
        return;
    _frames.startRepeating(ClockAnimation::kFrameMs, [this] { tick(); });
}

void MessageListView::tick()
{
    const qint64 now = nowMs();
    QSet<QString> arrived;
    for (auto it = _entering.begin(); it != _entering.end();) {
        if (now - it.value() >= conversation::kEntryMs) {
            arrived.insert(it.key());
            it = _entering.erase(it);
        } else {
            ++it;
        }
    }
    // Repaint only what moves: the typing indicator and entering items (the newest rows), each row
    // with the strip below it that its earlier frames slid over, and once more where it comes to rest.
    const auto withSlide = [](const QRect& rect) {
        return rect.adjusted(0, 0, 0, int(std::ceil(conversation::kEntryShift * rect.height())) + 1);
    };
    const int rows = _model->rowCount();
    for (int row = rows - 1; row >= 0 && row >= rows - 8; --row) {
        const QString id = _model->idAt(row);
        if (_entering.contains(id) || arrived.contains(id))
            viewport()->update(withSlide(visualRect(_model->index(row))));
    }
    if (_typing)
        viewport()->update(typingRect());
    if (_entering.isEmpty() && !_typing)
        _frames.stop();
}

double MessageListView::entryValue(const QString& id) const
{
    const auto it = _entering.constFind(id);
    if (it == _entering.cend())
        return 1;
    return std::clamp(double(nowMs() - it.value()) / conversation::kEntryMs, 0.0, 1.0);
}

double MessageListView::typingPhase() const
{
    return double(nowMs() % conversation::kTypingCycleMs) / conversation::kTypingCycleMs;
}

namespace {

QCoro::Task<void> loadPicture(AppState& app, std::weak_ptr<bool> alive, MessageListView* view, QString id,
    QString path, std::optional<QString> key, picture::Kind kind, QHash<QString, QImage>* pictures,
    QSet<QString>* loading, std::function<void(const QByteArray&)> animated)
{
    auto reading = app.media().readSealed(path, key);
    const std::optional<QByteArray> plain = co_await std::move(reading);
    QImage image;
    bool moving = false;
    if (plain) {
        auto decoding = offThread([bytes = *plain, kind] {
            QImage still = picture::decode(bytes, kind, QSize(bubble::kMaxPictureSide, bubble::kMaxPictureSide));
            const bool animated = !still.isNull() && GifPlayer::isAnimated(bytes);
            return std::make_pair(std::move(still), animated);
        });
        std::tie(image, moving) = co_await std::move(decoding);
    }
    if (!alive.lock())
        co_return;
    loading->remove(id);
    // A picture that cannot be opened stays empty: the bubble shows its placeholder box.
    pictures->insert(id, image);
    if (moving)
        animated(*plain);
    view->messages()->refresh();
    view->viewport()->update();
}

} // namespace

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
        _loading.insert(message.id);
        auto* self = const_cast<MessageListView*>(this);
        const QString id = message.id;
        runOnState(_app,
            loadPicture(_app, _alive, self, id, _app.resolveMedia(*message.mediaPath), message.mediaKey,
                message.mediaKind == MediaKind::sticker ? picture::Kind::sticker : picture::Kind::photo,
                &self->_pictures, &self->_loading,
                [self, id](const QByteArray& bytes) { self->playGif(id, bytes); }));
    }
    return {};
}

bool MessageListView::motionReduced() const
{
    return _app.preferences().calmMode();
}

void MessageListView::playGif(const QString& id, const QByteArray& bytes)
{
    delete _gifs.take(id);
    auto* player = new GifPlayer(bytes, _clock, this, QSize(bubble::kMaxPictureSide, bubble::kMaxPictureSide));
    _gifs.insert(id, player);
    connect(player, &GifPlayer::frameChanged, this, [this, id] { showGifFrame(id); });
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
    // Frames come already scaled to the bubble from the player's decoding thread.
    const QImage frame = player->currentFrame();
    if (frame.isNull())
        return;
    _pictures.insert(id, frame);
    // Only the bubble's own row is painted again, and only while it is in view.
    const QModelIndex first = indexAt(QPoint(0, 0));
    const QModelIndex last = indexAt(QPoint(0, viewport()->height() - 1));
    const int from = first.isValid() ? first.row() : 0;
    const int to = last.isValid() ? last.row() : _model->rowCount() - 1;
    for (int row = from; row <= to; ++row) {
        if (_model->idAt(row) == id) {
            viewport()->update(visualRect(_model->index(row)));
            return;
        }
    }
}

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
    if (_longPress.isActive() && moved.manhattanLength() >= QApplication::startDragDistance())
        _longPress.stop();
    // A mostly horizontal drag that started on a bubble (not a deleted one) swipes it.
    const Message* m
        = (event->buttons() & Qt::LeftButton) && _pressIndex.isValid() && _pressTarget.hit != BubbleHit::none
        ? _model->messageAt(_pressIndex.row())
        : nullptr;
    if (m && !m->deleted
        && (!_swipeId.isEmpty()
            || (std::abs(moved.x()) >= QApplication::startDragDistance()
                && std::abs(moved.x()) > std::abs(moved.y())))) {
        if (_swipeId.isEmpty()) {
            _swipeId = m->id;
            _swipeEditable = conversation::editable(*m);
        }
        const double towardsEnd = layoutDirection() == Qt::LeftToRight ? moved.x() : -moved.x();
        const double width = viewport()->width();
        _swipeDx = std::clamp(towardsEnd, _swipeEditable ? -width : 0.0, width);
        viewport()->update();
        event->accept();
        return;
    }
    QListView::mouseMoveEvent(event);
}

void MessageListView::focusInEvent(QFocusEvent* event)
{
    // Coming in from the keyboard, the newest message is the one the keys act on.
    if (!currentIndex().isValid() && model()->rowCount() > 0) {
        const QModelIndex newest = model()->index(model()->rowCount() - 1, 0);
        selectionModel()->setCurrentIndex(newest, QItemSelectionModel::NoUpdate);
        scrollTo(newest);
    }
    QListView::focusInEvent(event);
}

bool MessageListView::viewportEvent(QEvent* event)
{
    // The status tick says in words what it shows.
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        const Message* m = index.isValid() ? _model->messageAt(index.row()) : nullptr;
        if (m && _delegate->onStatus(index, visualRect(index), QPointF(help->pos()))) {
            QToolTip::showText(
                help->globalPos(), conversation::statusText(m->status, L10n::of(this)), viewport());
            return true;
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

void MessageListView::keyPressEvent(QKeyEvent* event)
{
    const bool menuKey = event->key() == Qt::Key_Menu
        || (event->key() == Qt::Key_F10 && (event->modifiers() & Qt::ShiftModifier));
    if (menuKey) {
        const QModelIndex index = currentIndex();
        if (const Message* m = index.isValid() ? _model->messageAt(index.row()) : nullptr) {
            scrollTo(index);
            const QRect rect = visualRect(index);
            Q_EMIT bubbleContextMenu(m->id, viewport()->mapToGlobal(rect.center()));
        }
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu key's own press opened the actions already (keyPressEvent).
    if (event->reason() == QContextMenuEvent::Keyboard) {
        event->accept();
        return;
    }
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    const BubbleTarget target = _delegate->hitTest(index, visualRect(index), QPointF(event->pos()));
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
        if (released.hit == pressed.hit && released.emoji == pressed.emoji) {
            released.globalPosition = event->globalPosition().toPoint();
            if (const Message* m = _model->messageAt(index.row()))
                Q_EMIT bubbleTapped(m->id, released);
        }
    }
    QListView::mouseReleaseEvent(event);
}
