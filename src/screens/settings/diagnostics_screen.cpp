/*
 * Shows the diagnostics event log as a live list, newest first, with buttons to copy, share and
 * clear it. The log's change signal reaches the model, which gathers bursts behind a timer, brings
 * its rows up to date and reports the new count; the screen then refreshes the count line and the
 * buttons and swaps the list for the empty note or back. The delegate paints rows straight from
 * the model's events. Sharing and clearing are coroutines run on the app state, so they can
 * outlive the screen and check for it after each wait.
 */
#include "screens/settings/diagnostics_screen.h"

#include "app/navigator.h"
#include "core/clock.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/settings_models.h"
#include "state/app_state.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/glass.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// One height for every row (the data line stays empty without data), so the list lays out in constant
// time however many rows a burst adds.
constexpr int kRowHeight = 58;

QColor categoryColor(const QString& category, const QuorvelTokens& tokens)
{
    // Three tones have fixed colours and the others follow the theme; an `other` category leaves
    // the switch and gets the muted text colour.
    switch (settingsview::categoryTone(category)) {
    case settingsview::CategoryTone::relay:
        return QColor(0xFF1976F3u);
    case settingsview::CategoryTone::msg:
        return tokens.mint;
    case settingsview::CategoryTone::media:
        return tokens.purple;
    case settingsview::CategoryTone::contact:
        return QColor(0xFFF5A623u);
    case settingsview::CategoryTone::error:
        return QColor(0xFFF04455u);
    case settingsview::CategoryTone::other:
        break;
    }
    return tokens.textMuted;
}

QFont monoFont()
{
    QFont font(QStringLiteral("monospace"));
    // The hint makes Qt pick a fixed-width font where no family is called "monospace".
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    return font;
}

// Paints one event: the dot, the action with its category chip, the data line and the time.
class EventDelegate : public QStyledItemDelegate {
public:
    // The view is the delegate's parent, since setItemDelegate() does not take ownership, and also
    // the widget whose theme the rows are painted in.
    EventDelegate(DiagnosticsModel* model, QWidget* view)
        : QStyledItemDelegate(view)
        , _model(model)
        , _view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        Q_UNUSED(index);
        // The height must not depend on the row, because the list is told that its items are
        // uniform.
        return QSize(200, kRowHeight);
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const DiagEvent& event = _model->event(index.row());
        const QuorvelTokens& tokens = QuorvelTokens::of(_view);
        const QRect r = option.rect;
        const bool rtl = option.direction == Qt::RightToLeft;
        p->save();
        p->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QColor color = categoryColor(event.cat, tokens);
        // Boxes are worked out for left-to-right and flipped within the row when needed. In a row
        // 400 px wide starting at 0, `r.right()` is 399, so the dot at 16 to 24 moves to a left
        // edge of 0 + 399 - 24 = 375.
        const auto mirror = [&](QRectF box) {
            if (rtl)
                box.moveLeft(r.left() + r.right() - box.right());
            return box;
        };
        p->setPen(Qt::NoPen);
        p->setBrush(color);
        p->drawEllipse(mirror(QRectF(r.left() + 16, r.top() + 16, 8, 8)));

        const QString time = settingsview::hhmmss(event.tUs);
        p->setFont(quorvelFont(11.5));
        // Measured with the font set just above, as the painter's metrics follow its current font.
        // The 4 px are slack around the digits.
        const int timeWidth = p->fontMetrics().horizontalAdvance(time) + 4;
        const QRectF timeBox = mirror(QRectF(r.right() - 16 - timeWidth, r.top() + 10, timeWidth, 20));
        p->setPen(tokens.textMuted);
        p->drawText(timeBox, Qt::AlignVCenter | Qt::AlignHCenter, time);

        const double textLeft = r.left() + 34;
        // Leaves a gap of 8 px before the time box, which starts at `r.right() - 16 - timeWidth`.
        const double textRight = r.right() - 24 - timeWidth;
        p->setFont(quorvelFont(13.5, 700));
        const QString chip = event.cat;
        QFont chipFont = quorvelFont(10.5, 700);
        // The chip is measured through its own metrics because the painter keeps the action's font
        // until the chip is drawn. The 14 px give 7 px of padding on either side.
        const int chipWidth = QFontMetrics(chipFont).horizontalAdvance(chip) + 14;
        // The action gets what the chip and the gap before it leave over. With `r.right()` at 399,
        // a time width of 60 and a chip of 50, the text runs from 34 to 315 and the action may
        // take 315 - 34 - 50 - 8 = 223 px. The floor of 20 keeps the width positive in a very
        // narrow row.
        const double actionMax = std::max(20.0, textRight - textLeft - chipWidth - 8);
        const QString action = p->fontMetrics().elidedText(event.action, Qt::ElideRight, int(actionMax));
        const int actionWidth = p->fontMetrics().horizontalAdvance(action);
        p->setPen(tokens.textPrimary);
        // The side is already chosen here; AlignAbsolute stops Qt from swapping it again in a
        // right-to-left row.
        const int align = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        p->drawText(mirror(QRectF(textLeft, r.top() + 10, actionWidth + 2, 20)), align, action);
        // The chip follows the action as it was shortened, so it sits 8 px after the visible text
        // and not in a fixed column.
        const QRectF chipBox = mirror(QRectF(textLeft + actionWidth + 8, r.top() + 11, chipWidth, 18));
        p->setPen(Qt::NoPen);
        p->setBrush(withOpacity(color, 0.14));
        p->drawRoundedRect(chipBox, 9, 9);
        p->setFont(chipFont);
        p->setPen(color);
        p->drawText(chipBox, Qt::AlignCenter, chip);

        // Without data the second line stays blank and the row keeps its height.
        if (event.data) {
            p->setFont(monoFont());
            p->setPen(tokens.textSecondary);
            const QString data = p->fontMetrics().elidedText(
                settingsview::dataText(*event.data), Qt::ElideRight, int(r.right() - 16 - textLeft));
            p->drawText(mirror(QRectF(textLeft, r.top() + 31, r.right() - 16 - textLeft, 20)), align, data);
        }
        p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), tokens.hairline);
        // Puts back the font, pen and brush, which the painter would otherwise carry into the next
        // row.
        p->restore();
    }

private:
    DiagnosticsModel* _model;
    QWidget* _view;
};

// A pill button with a glyph: filled with the brand gradient, or outlined. Faded when disabled.
class PillButton : public QAbstractButton {
public:
    PillButton(const QString& label, ChatGlyph glyph, bool filled)
        : _glyph(glyph)
        , _filled(filled)
    {
        setText(label);
        // The object name keeps this first label when the text is translated later, and
        // paintEvent() tells the icon-only button by it.
        setObjectName(label);
        setToolTip(label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(40);
        setMinimumWidth(label.isEmpty() ? 40 : 104);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        // Set before anything is drawn, so that the shape, glyph and text fade together.
        if (!isEnabled())
            p.setOpacity(0.4);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        QColor ink = tokens.textPrimary;
        // Depends on the name given in the constructor: renaming the "Clear" button would give it
        // an outline and a text.
        const bool iconOnly = !_filled && objectName() == QLatin1String("Clear");
        if (_filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
            p.drawRoundedRect(box, 20, 20);
            ink = Qt::white;
        } else if (!iconOnly) {
            p.setPen(QPen(tokens.hairline, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, 20, 20);
        }
        if (iconOnly) {
            paintChatGlyph(
                p, _glyph, QRectF(box.center().x() - 11, box.center().y() - 11, 22, 22), tokens.textMuted);
            return;
        }
        p.setFont(quorvelFont(14, 700));
        const int textWidth = p.fontMetrics().horizontalAdvance(text());
        // Glyph and text are centred as one block, where 26 is the 18 px glyph plus a gap of 8.
        // With a text width of 40 and the centre at 52, the glyph starts at 19 and the text at 45.
        const double start = box.center().x() - (textWidth + 26) / 2.0;
        paintChatGlyph(p, _glyph, QRectF(start, box.center().y() - 9, 18, 18), ink);
        p.setPen(ink);
        p.drawText(QRectF(start + 26, box.top(), textWidth + 2, box.height()), Qt::AlignVCenter, text());
    }

private:
    ChatGlyph _glyph;
    bool _filled;
};

} // namespace

// ---- DiagnosticsModel

DiagnosticsModel::DiagnosticsModel(EventLog& log, QObject* parent)
    : QAbstractListModel(parent)
    , _log(log)
{
    _timer.setSingleShot(true);
    _timer.setInterval(kCoalesceMs);
    connect(&_timer, &QTimer::timeout, this, &DiagnosticsModel::sync);
    connect(&_log, &EventLog::changed, this, &DiagnosticsModel::schedule);
    // The log's order is turned round, so that row 0 is the newest event.
    const QList<DiagEvent> events = _log.events();
    _rows.reserve(events.size());
    for (auto it = events.crbegin(); it != events.crend(); ++it)
        _rows.append(*it);
    // These two marks say what the rows already cover: sync() asks for events after `_seen` and
    // rebuilds when the clear count differs from `_clears`.
    _seen = _log.sequence();
    _clears = _log.clearCount();
}

int DiagnosticsModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant DiagnosticsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const DiagEvent& event = _rows[index.row()];
    if (role == Qt::DisplayRole)
        return event.action;
    if (role == Qt::ToolTipRole)
        return event.line();
    return {};
}

void DiagnosticsModel::schedule()
{
    // A clear shows at once; a stream of new lines waits for the next beat.
    if (_log.clearCount() != _clears) {
        sync();
        return;
    }
    // A running timer is not restarted. Restarting it on each line would hold the list back for as
    // long as lines kept coming.
    if (!_timer.isActive())
        _timer.start();
}

void DiagnosticsModel::sync()
{
    // A clear calls this directly, so a beat still pending is cancelled.
    _timer.stop();
    // Clears are checked first, since asking for newer events alone would not tell that the old
    // rows are gone. The rows are rebuilt from what the log holds now, which may already include
    // events logged after the clear.
    if (_log.clearCount() != _clears) {
        beginResetModel();
        _rows.clear();
        const QList<DiagEvent> events = _log.events();
        for (auto it = events.crbegin(); it != events.crend(); ++it)
            _rows.append(*it);
        _seen = _log.sequence();
        _clears = _log.clearCount();
        endResetModel();
        Q_EMIT countChanged(int(_rows.size()));
        return;
    }
    const QList<DiagEvent> fresh = _log.eventsAfter(_seen);
    _seen = _log.sequence();
    if (fresh.isEmpty())
        return;
    // When the new events alone fill the ring, no old row would survive, so a reset replaces
    // inserting and trimming.
    if (fresh.size() >= EventLog::kRingSize) {
        beginResetModel();
        _rows.clear();
        for (auto it = fresh.crbegin(); it != fresh.crend(); ++it)
            _rows.append(*it);
        endResetModel();
    } else {
        const int added = int(fresh.size());
        // Views must be told of the range before `_rows` changes. Three new events take rows 0 to
        // 2: 7, 8 and 9 arriving over 6, 5 give 9, 8, 7, 6, 5.
        beginInsertRows(QModelIndex(), 0, added - 1);
        // Building a new list puts the whole batch in front at once, instead of shifting the old
        // rows for every event.
        QList<DiagEvent> rows;
        rows.reserve(added + _rows.size());
        for (auto it = fresh.crbegin(); it != fresh.crend(); ++it)
            rows.append(*it);
        rows.append(std::move(_rows));
        _rows = std::move(rows);
        endInsertRows();
        // The oldest rows are at the end and go first. A full list that gained three loses its
        // last three, in a removal of its own after the insertion has been closed.
        if (_rows.size() > EventLog::kRingSize) {
            beginRemoveRows(QModelIndex(), EventLog::kRingSize, int(_rows.size()) - 1);
            _rows.resize(EventLog::kRingSize);
            endRemoveRows();
        }
    }
    // Sent after the trim, so that listeners get the final number of rows.
    Q_EMIT countChanged(int(_rows.size()));
}

// ---- DiagnosticsScreen

DiagnosticsScreen::DiagnosticsScreen(AppState& state, QWidget* parent)
    : DiagnosticsScreen(state.eventLog(), &state, parent)
{
}

// `state` may be null: the list and copying still work, while sharing, clearing and the page
// routines line do without it.
DiagnosticsScreen::DiagnosticsScreen(EventLog& log, AppState* state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _log(log)
{
    setObjectName(QStringLiteral("DiagnosticsScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = ThemedLabel::keyed("diag_title", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary);
    layout->addWidget(backTopBar(this, title));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 4, 16, 0);
    column->setSpacing(10);
    auto* info = new QWidget;
    auto* infoLine = new QHBoxLayout(info);
    infoLine->setContentsMargins(0, 0, 0, 0);
    infoLine->setSpacing(10);
    infoLine->addWidget(new ToneIcon(Icon::shieldCheck, Tone::mint, 20), 0, Qt::AlignTop);
    infoLine->addWidget(ThemedLabel::keyed("diag_note", quorvelFont(13), Tone::secondary), 1);
    column->addWidget(new GlassCard(info, QMargins(14, 12, 14, 12), 18, QuorvelTokens::of(this).mint));
    // A library update that turned the page routines off is seen here, not only in the log.
    _pageRoutines = new ThemedLabel(QString(), quorvelFont(12.5), Tone::secondary);
    _pageRoutines->setObjectName(QStringLiteral("pageRoutines"));
    _pageRoutines->setWordWrap(true);
    column->addWidget(_pageRoutines);

    auto* controls = new QWidget;
    auto* controlLine = new QHBoxLayout(controls);
    controlLine->setContentsMargins(0, 0, 0, 0);
    controlLine->setSpacing(8);
    // These English labels become the object names; changeEvent() puts the translated texts on the
    // buttons.
    _copy = new PillButton(QStringLiteral("Copy"), ChatGlyph::copy, true);
    _share = new PillButton(QStringLiteral("Share"), ChatGlyph::share, false);
    _clear = new PillButton(QStringLiteral("Clear"), ChatGlyph::deleteBin, false);
    // Overrides the minimum width of 104 that the label gave the button, as it shows just its
    // glyph.
    _clear->setFixedWidth(40);
    controlLine->addWidget(_copy);
    controlLine->addWidget(_share);
    controlLine->addStretch();
    controlLine->addWidget(_clear);
    column->addWidget(controls);
    _count = new ThemedLabel(QString(), quorvelFont(12), Tone::muted);
    _count->setObjectName(QStringLiteral("eventCount"));
    column->addWidget(_count);

    _model = new DiagnosticsModel(_log, this);
    _list = new QListView;
    _list->setObjectName(QStringLiteral("events"));
    _list->setModel(_model);
    _list->setItemDelegate(new EventDelegate(_model, _list));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setAttribute(Qt::WA_TranslucentBackground);
    _list->viewport()->setAutoFillBackground(false);
    _list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // Lets the view measure one row and use that size for all, which holds because the delegate
    // returns a fixed height.
    _list->setUniformItemSizes(true);

    auto* emptyHolder = new QWidget;
    auto* emptyColumn = new QVBoxLayout(emptyHolder);
    emptyColumn->addStretch();
    auto* empty = ThemedLabel::keyed("diag_no_events", quorvelFont(13.5), Tone::muted, Qt::AlignCenter);
    empty->setObjectName(QStringLiteral("noEvents"));
    emptyColumn->addWidget(empty);
    emptyColumn->addStretch();
    _empty = emptyHolder;
    // The list and the empty note share one place, with one of them shown at a time.
    auto* stack = new QWidget;
    auto* stacked = new QStackedLayout(stack);
    stacked->addWidget(_list);
    stacked->addWidget(_empty);
    column->addWidget(stack, 1);
    layout->addWidget(body, 1);

    connect(_copy, &QAbstractButton::clicked, this, &DiagnosticsScreen::copy);
    connect(_share, &QAbstractButton::clicked, this, &DiagnosticsScreen::share);
    connect(_clear, &QAbstractButton::clicked, this, &DiagnosticsScreen::clear);
    connect(_model, &DiagnosticsModel::countChanged, this, [this, stacked](int count) {
        refreshCount(count);
        stacked->setCurrentWidget(count > 0 ? static_cast<QWidget*>(_list) : _empty);
    });
    // The model loaded its first rows in its constructor, before countChanged was connected, so
    // the first state is set by hand.
    refreshCount(_model->rowCount());
    refreshPageRoutines();
    stacked->setCurrentWidget(_model->rowCount() > 0 ? static_cast<QWidget*>(_list) : _empty);
}

void DiagnosticsScreen::changeEvent(QEvent* event)
{
    // Built before it joins its window: the buttons and the count follow the window's language.
    if (_count && _model
        && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)) {
        const L10n l10n = L10n::of(this);
        // The buttons keep their English labels as object names.
        for (const auto& [button, key] :
            {std::pair{_copy, "copy"}, std::pair{_share, "diag_share"}, std::pair{_clear, "diag_clear"}}) {
            button->setText(l10n.t(key));
            // For the clear button the tooltip is the only place where its text can be seen.
            button->setToolTip(l10n.t(key));
        }
        refreshCount(_model->rowCount());
        refreshPageRoutines();
    }
    QWidget::changeEvent(event);
}

void DiagnosticsScreen::refreshCount(int count)
{
    _count->setPlainText(settingsview::eventCountText(count, L10n::of(this)));
    // With no events there is nothing to copy, share or clear.
    _copy->setEnabled(count > 0);
    _share->setEnabled(count > 0);
    _clear->setEnabled(count > 0);
}

void DiagnosticsScreen::refreshPageRoutines()
{
    const QString text
        = _state ? settingsview::pageRoutinesText(_state->core().pageRoutines(), L10n::of(this)) : QString();
    _pageRoutines->setPlainText(text);
    // A hidden line gives up its space in the column, so no gap is left when there is nothing to
    // say.
    _pageRoutines->setVisible(!text.isEmpty());
}

void DiagnosticsScreen::copy()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        showQuorvelSnack(this, L10n::of(this).t("diag_copy_failed"), SnackKind::info);
        return;
    }
    // Taken from the log and not from the rows, so it includes events still waiting for the
    // model's next beat.
    clipboard->setText(_log.exportText());
    showQuorvelSnack(this, L10n::of(this).t("diag_copied"), SnackKind::info);
}

void DiagnosticsScreen::share()
{
    // The flow needs the state to run on; without one the click does nothing.
    if (_state)
        runOnState(*_state, shareFlow());
}

void DiagnosticsScreen::clear()
{
    if (_state)
        runOnState(*_state, clearFlow());
}

QCoro::Task<void> DiagnosticsScreen::shareFlow()
{
    // The screen may be closed while the file is being written. What is needed across the wait is
    // held in locals, and the members are not touched afterwards.
    QPointer<DiagnosticsScreen> self(this);
    EventLog* log = &_log;
    const Clock& clock = _state ? _state->core().clock() : Clock::instance();
    const std::optional<QString> path = co_await log->saveToFile();
    // The file has been dealt with by then; without a screen there is just no one to show a dialog
    // or a snack to.
    if (!self)
        co_return;
    if (!path) {
        showQuorvelSnack(self, L10n::of(self).t("diag_prepare_failed"), SnackKind::info);
        co_return;
    }
    // The save dialog stands in for the share sheet; the file stays in the diagnostics folder.
    savedialog::saveCopy(
        self, *path, settingsview::exportName(clock.now()), [](const std::optional<QString>&) {});
}

QCoro::Task<void> DiagnosticsScreen::clearFlow()
{
    QPointer<DiagnosticsScreen> self(this);
    EventLog* log = &_log;
    // The rows are not touched here: the model drops them when the log signals a changed clear
    // count. Closing the screen during the wait costs no more than the snack.
    co_await log->clear();
    if (self)
        showQuorvelSnack(self, L10n::of(self).t("diag_cleared"), SnackKind::info);
}
