/*
 * Shows the call history as a list of rows, or an explanatory page when the log is empty, under a
 * title bar whose menu clears the log. State changes run refresh, which compares a key of what the
 * rows show and, if it differs, deletes the whole body and builds a new one. A row copies its
 * entry and its contact's details when it is constructed, so later changes reach it only through
 * such a rebuild. Taps, keys and menus on a row end in a call or in the removal of its entry. As a
 * rebuild can delete a row at any such moment, answers that arrive later work on copies, not on
 * the row.
 */
#include "screens/calls/calls_screen.h"

#include "app/dialog_host.h"
#include "calls/call_engine.h"
#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/calls/call_actions.h"
#include "screens/calls/call_glyphs.h"
#include "screens/calls/call_models.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// How long the left button must stay down before the row's sheet opens.
constexpr int kLongPressMs = 500;
constexpr int kAvatarSize = 46;

CallGlyph resultGlyph(callhistory::ResultIcon icon)
{
    switch (icon) {
    case callhistory::ResultIcon::missed:
        return CallGlyph::callMissed;
    case callhistory::ResultIcon::received:
        return CallGlyph::callReceived;
    case callhistory::ResultIcon::made:
        break;
    }
    // Reached for a made call, and also for a value outside the three cases.
    return CallGlyph::callMade;
}

// Scans the conversations in order and returns the first whose contact has this account id, or
// null when there is none. Callers read the result at once and keep only values taken from it, not
// the pointer.
const Conversation* contactFor(const AppState& state, const QString& peer)
{
    for (const Conversation& conversation : state.conversations().all()) {
        if (conversation.contact.accountId == peer)
            return &conversation;
    }
    return nullptr;
}

// The app bar's more-options button, a gradient glyph.
class MoreButton : public QAbstractButton {
public:
    MoreButton()
    {
        setObjectName(QStringLiteral("callsMenu"));
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
        setToolTip(L10n::of(this).t("more_options"));
    }

protected:
    void changeEvent(QEvent* event) override
    {
        // The constructor runs without a parent, so the tooltip is looked up again once the button
        // joins the bar, and after each language change.
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setToolTip(L10n::of(this).t("more_options"));
        QAbstractButton::changeEvent(event);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QRectF box(8, 8, 24, 24);
        paintChatGlyph(p, ChatGlyph::moreVert, box, QBrush(brandGradient(box)));
    }
};

// Builds the page without a parent; refresh hands it to the layout, which takes it over. Its
// object name matters, because emptyStateShown recognises the page by it.
QWidget* emptyState()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("callsEmpty"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 8, 20, 20);
    column->setSpacing(0);

    auto* text = new QWidget;
    auto* textColumn = new QVBoxLayout(text);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    auto* title = ThemedLabel::keyed("p2p_title", quorvelFont(15, 700), Tone::primary);
    auto* body = ThemedLabel::keyed("p2p_body", quorvelFont(13), Tone::secondary);
    body->setWordWrap(true);
    textColumn->addWidget(title);
    textColumn->addWidget(body);
    auto* cardRow = new QWidget;
    auto* row = new QHBoxLayout(cardRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(new IconOrb(Icon::hub, callhistory::kGreen, 44), 0, Qt::AlignTop);
    row->addWidget(text, 1);
    column->addWidget(new GlassCard(cardRow, QMargins(16, 14, 16, 14), 18, callhistory::kGreen, false));

    // Together with the stretch of 2 at the end, this puts a third of the spare height above the
    // icon: of 300 px, 100 go above and 200 below.
    column->addStretch(1);
    column->addWidget(new IconOrb(Icon::chatBubble, callhistory::kBlue, 84), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(
        ThemedLabel::keyed("no_recent_calls", quorvelFont(18, 700), Tone::primary, Qt::AlignHCenter));
    column->addSpacing(6);
    column->addWidget(ThemedLabel::keyed("start_from_chat", quorvelFont(14), Tone::muted, Qt::AlignHCenter));
    column->addStretch(2);
    return page;
}

} // namespace

// ---------------------------------------------------------------- a row

CallRow::CallRow(AppState& state, CallLogEntry entry, Clock* clock, QWidget* parent)
    : QAbstractButton(parent)
    , _app(state)
    , _entry(std::move(entry))
    , _clock(clock)
    , _longPress(std::make_unique<Timer>(clock))
{
    setObjectName(QStringLiteral("callRow"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const Conversation* conversation = contactFor(_app, _entry.peer);
    std::optional<QString> display;
    if (conversation) {
        display = _app.conversations().contactDisplay(conversation->contact);
        _accountId = conversation->contact.accountId;
        // An empty id counts as no contact, so the single check of _accountId in callBack and
        // hasContact covers both cases.
        if (_accountId && _accountId->isEmpty())
            _accountId.reset();
        _initials = homelocal::contactInitialsLocal(_app, conversation->contact);
        _photo = _app.media().peerAvatarPathFor(conversation->contact.accountId);
    }
    // Without a conversation, display stays empty and the name has to come from the entry's peer
    // alone.
    _name = callhistory::rowName(display, _entry.peer);
    _red = callhistory::nameIsRed(_entry.incoming, _entry.connected);
    retranslate();
    if (conversation)
        _avatar = new InitialsAvatar(_initials, kAvatarSize, false, std::nullopt, _photo, false, this);
    else
        _avatar = new IconOrb(Icon::person, callhistory::kBlue, kAvatarSize, this);
    // Presses on the avatar must reach the row, or they would neither click it nor start the long
    // press.
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Rows without a contact to call do not react to taps.
    if (!_accountId)
        setCursor(Qt::ArrowCursor);
    // The flag keeps the release that ends a long press from also placing a call.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!_longPressed)
            callBack();
    });
}

CallRow::~CallRow() = default;

void CallRow::retranslate()
{
    const L10n l10n = L10n::of(this);
    // The time is read only here, so the line stays as built until the next retranslate or
    // rebuild, even when the day changes meanwhile.
    const Clock& time = _clock ? *_clock : Clock::instance();
    _line = callhistory::line(callhistory::result(_entry.incoming, _entry.connected, _entry.reason,
                                  _entry.video, _entry.failure, l10n),
        QDateTime::fromMSecsSinceEpoch(_entry.ts), time.now(), _entry.connected, _entry.duration, l10n);
}

void CallRow::changeEvent(QEvent* event)
{
    // Built before the list joins its window: the line follows the window's language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange) {
        retranslate();
        update();
    }
    QAbstractButton::changeEvent(event);
}

void CallRow::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    const QSize a = _avatar->sizeHint();
    // The avatar is placed by hand, so right-to-left is handled here: in a 320 px row a 46 px
    // avatar stands at x = 20, or at 320 - 20 - 46 = 254 when mirrored. paintEvent reserves the
    // same space and must change along with this.
    const int x = layoutDirection() == Qt::RightToLeft ? width() - 20 - a.width() : 20;
    _avatar->setGeometry(x, (height() - a.height()) / 2, a.width(), a.height());
}

QSize CallRow::sizeHint() const
{
    return {320, 70};
}

void CallRow::callBack()
{
    if (!_accountId)
        return;
    // Audio and video are blocked separately, so the check follows the kind of call that would be
    // placed.
    const bool blocked
        = _entry.video ? _app.trust().blocksVideo(*_accountId) : _app.trust().blocksAudio(*_accountId);
    if (blocked) {
        // The call would go nowhere: the peer's answers are dropped while they are blocked.
        showQuorvelSnack(this, L10n::of(this).t("calllog_blocked"), SnackKind::error);
        return;
    }
    // The engine ignores it unless no call runs. A failed start rebuilds the list (the log gained an
    // entry), so the reason goes to the window's snack host, taken now, not to this row.
    QPointer<SnackHost> host = SnackHost::of(this);
    // With no snack host there is nowhere to show a reason, so the call is started on the engine
    // directly.
    if (!host) {
        runOnState(_app, _app.calls().engine().startCall(*_accountId, _entry.video));
        return;
    }
    runOnState(_app,
        placeDirectCall(host->hostView(), &_app, *_accountId, _entry.video, [host](const QString& text) {
            if (host)
                messengerBrandSnack(host, text, SnackKind::error);
        }));
}

void CallRow::showMenu()
{
    AppState* app = &_app;
    // Copied because the sheet can outlive this row: a refresh while it is open deletes the row,
    // and the tile's action then still has its entry and the application state.
    const CallLogEntry entry = _entry;
    chatrowactions::showTileSheet(this, QString(),
        {chatrowactions::SheetTile{L10n::of(this).t("calllog_remove"), true,
            [app, entry] { runOnState(*app, app->calls().deleteLogEntry(entry)); }, ChatGlyph::deleteBin}},
        QStringLiteral("callRowSheet"));
}

void CallRow::mousePressEvent(QMouseEvent* event)
{
    // Cleared at each press, so that a long press does not swallow the click of the next one.
    _longPressed = false;
    if (event->button() == Qt::LeftButton) {
        _longPress->start(kLongPressMs, [this] {
            _longPressed = true;
            // Lifting the button ends the pressed look, and a release on a button that is not down
            // emits no click.
            setDown(false);
            showMenu();
        });
    }
    QAbstractButton::mousePressEvent(event);
}

void CallRow::mouseReleaseEvent(QMouseEvent* event)
{
    // A release before 500 ms cancels the sheet and leaves an ordinary click; after that the timer
    // has already fired.
    _longPress->stop();
    QAbstractButton::mouseReleaseEvent(event);
}

void CallRow::keyPressEvent(QKeyEvent* event)
{
    // The list moves with the arrow keys; Enter calls back; the menu key opens the row's sheet.
    const int key = event->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
        const QList<CallRow*> rows = parentWidget()
            ? parentWidget()->findChildren<CallRow*>(Qt::FindDirectChildrenOnly)
            : QList<CallRow*>();
        // Up on the first of three rows gives -1 and Down on the last gives 3; both fall outside
        // the list, so the focus stays, but the key is still consumed.
        const qsizetype at = rows.indexOf(this) + (key == Qt::Key_Down ? 1 : -1);
        if (at >= 0 && at < rows.size())
            rows[at]->setFocus(Qt::TabFocusReason);
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        callBack();
        event->accept();
        return;
    }
    if (key == Qt::Key_Menu) {
        showMenu();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void CallRow::contextMenuEvent(QContextMenuEvent* event)
{
    // A right click opens the row's one action as a menu at the pointer.
    AppState* app = &_app;
    // A copy for the same reason as in showMenu: the menu's answer may come after this row is
    // gone.
    const CallLogEntry entry = _entry;
    PopupMenuRoute* menu = showPopupMenu(this, event->globalPos(),
        {PopupMenuEntry{QStringLiteral("remove"), L10n::of(this).t("calllog_remove"), ChatGlyph::deleteBin,
            callhistory::kRed}},
        QStringLiteral("callRowMenu"));
    if (menu) {
        menu->onResult([app, entry](const QVariant& value) {
            if (value.toString() == QLatin1String("remove"))
                runOnState(*app, app->calls().deleteLogEntry(entry));
        });
    }
    event->accept();
}

void CallRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(tokens.textPrimary, 0.06));
        p.drawRoundedRect(QRectF(rect()).adjusted(8, 2, -8, -2), 14, 14);
    }
    const int pad = 20;
    const QSize a = _avatar->sizeHint();

    const double trailing = 24;
    // The text lies between the avatar and the trailing icon. In a 320 px row with a 46 px avatar
    // it runs from 80 to 264, and mirrored from 56 to 240, 184 px wide both times. In a very
    // narrow row the width stops at 0 instead of turning negative.
    const double textLeft = rtl ? pad + trailing + 12 : pad + a.width() + 14;
    const double textRight = rtl ? width() - pad - a.width() - 14 : width() - pad - trailing - 12;
    const QRectF text(textLeft, 0, std::max(0.0, textRight - textLeft), height());
    // Absolute: the painter mirrors a plain left or right in a right-to-left row a second time.
    const Qt::Alignment align = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);

    const QFont nameFont = quorvelFont(16, 600);
    p.setFont(nameFont);
    p.setPen(_red ? callhistory::kRed : tokens.textPrimary);
    // The name is shortened before it is isolated, so the measuring works on the bare name.
    p.drawText(QRectF(text.left(), 12, text.width(), 22), align | Qt::AlignVCenter,
        L10n::isolate(QFontMetricsF(nameFont).elidedText(_name, Qt::ElideRight, text.width())));

    // Worked out again on each paint for its icon and colour; the words of the result are already
    // part of _line.
    const callhistory::Result result = callhistory::result(
        _entry.incoming, _entry.connected, _entry.reason, _entry.video, _entry.failure, L10n::of(this));
    const double iconSize = 16;
    const QRectF icon(rtl ? text.right() - iconSize : text.left(), 39, iconSize, iconSize);
    paintCallGlyph(p, resultGlyph(result.icon), icon, QBrush(result.color));
    const QFont lineFont = quorvelFont(13);
    p.setFont(lineFont);
    p.setPen(tokens.textMuted);
    // Leaves room for the 16 px icon and a 6 px gap on the side where the text begins: a text area
    // from 80 to 264 gives a line from 102 to 264. Mirrored, 56 to 240 gives 56 to 218, with the
    // icon at 224.
    const QRectF lineBox(rtl ? text.left() : text.left() + iconSize + 6, 36, text.width() - iconSize - 6, 22);
    p.drawText(lineBox, align | Qt::AlignVCenter,
        QFontMetricsF(lineFont).elidedText(_line, Qt::ElideRight, lineBox.width()));

    const QRectF kind(rtl ? pad : width() - pad - trailing, (height() - trailing) / 2, trailing, trailing);
    paintCallGlyph(
        p, _entry.video ? CallGlyph::videocam : CallGlyph::phone, kind, QBrush(brandGradient(kind)));
}

// ---------------------------------------------------------------- the tab

CallsScreen::CallsScreen(AppState& state, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _clock(clock ? clock : &state.core().clock())
{
    setObjectName(QStringLiteral("CallsScreen"));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    auto* bar = new QWidget;
    bar->setFixedHeight(64);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(20, 10, 12, 0);
    auto* title = ThemedLabel::keyed("nav_calls", quorvelFont(26, 800), Tone::primary);
    title->setObjectName(QStringLiteral("callsTitle"));
    barRow->addWidget(title, 1);
    _menu = new MoreButton;
    barRow->addWidget(_menu);
    connect(_menu, &QAbstractButton::clicked, this, [this] {
        // The button's bottom right corner, in screen coordinates.
        const QPoint at = _menu->mapToGlobal(QPoint(_menu->width(), _menu->height()));
        PopupMenuRoute* menu = showPopupMenu(this, at,
            {PopupMenuEntry{QStringLiteral("clear"), L10n::of(this).t("calllog_clear_item"),
                ChatGlyph::deleteSweep, callhistory::kRed}},
            QStringLiteral("callsMenu"));
        if (!menu)
            return;
        // The menu may answer after the screen is gone; the guarded pointer then turns the answer
        // into nothing.
        QPointer<CallsScreen> self(this);
        menu->onResult([self](const QVariant& value) {
            if (self && value.toString() == QLatin1String("clear"))
                self->confirmClear();
        });
    });
    _layout->addWidget(bar);
    _changes = _app.changes().subscribe(callhistory::shows(), [this](const StateChangeBatch&) { refresh(); });
    // The first build comes last, because refresh needs the menu button to exist and appends the
    // body below the bar.
    refresh(true);
}

CallsScreen::~CallsScreen() = default;

// Searches the body at any depth; the empty page holds no rows, so it gives an empty list.
QList<CallRow*> CallsScreen::rows() const
{
    return _body ? _body->findChildren<CallRow*>() : QList<CallRow*>();
}

bool CallsScreen::emptyStateShown() const
{
    return _body && _body->objectName() == QLatin1String("callsEmpty");
}

void CallsScreen::confirmClear()
{
    const L10n l10n = L10n::of(this);
    ConfirmQuestion question;
    question.title = l10n.t("calllog_clear_title");
    question.body = l10n.t("calllog_clear_body");
    question.confirmLabel = l10n.t("calllog_clear");
    question.destructive = true;
    question.name = QStringLiteral("clearCallHistory");
    DialogRoute* dialog = showConfirmDialog(this, question);
    if (!dialog)
        return;
    // If the screen is deleted while the question is open, a yes no longer clears the log.
    QPointer<CallsScreen> self(this);
    AppState* app = &_app;
    dialog->onResult([self, app](const QVariant& value) {
        if (self && value.toBool())
            runOnState(*app, app->calls().clearLog());
    });
}

void CallsScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // "Yesterday" may have become a date while the tab was hidden.
    refresh(true);
}

void CallsScreen::refresh(bool force)
{
    // Rebuilt only when what the rows show changed: the entries, or the names and photos of their
    // contacts; the state notifies for much else.
    QString key;
    for (const CallLogEntry& entry : _app.calls().callLog()) {
        // An entry with id 7, time 1000, peer p1, contact name Ann and no photo adds
        // "7,1000,p1,Ann,;", and without a contact "7,1000,p1,;". A missing id is written as -1.
        // Anything new that a row shows and that can change must be added here, or the list keeps
        // the old state.
        key += QString::number(entry.id.value_or(-1)) + QLatin1Char(',') + QString::number(entry.ts)
            + QLatin1Char(',') + entry.peer + QLatin1Char(',');
        if (const Conversation* c = contactFor(_app, entry.peer))
            key += _app.conversations().contactDisplay(c->contact) + QLatin1Char(',')
                + _app.media().peerAvatarPathFor(c->contact.accountId).value_or(QString());
        key += QLatin1Char(';');
    }
    // The key holds no current date, so showEvent has to force the rebuild. The test of _body
    // matters for an empty log, whose key equals the initial empty _shownKey.
    if (!force && key == _shownKey && _body)
        return;
    _shownKey = key;
    // Deletes the old rows at once and takes the body out of the layout; on the first call it is
    // null and nothing happens. From here until _body is set again it must not be read.
    delete _body;
    const QList<CallLogEntry>& log = _app.calls().callLog();
    // With no entries there is nothing to clear, so the menu button goes away.
    _menu->setVisible(!log.isEmpty());
    if (log.isEmpty()) {
        _body = emptyState();
        _layout->addWidget(_body, 1);
        return;
    }
    auto* scroll = new ScrollColumn(QMargins(0, 0, 0, 12), 720);
    scroll->setObjectName(QStringLiteral("callsList"));
    auto* note = ThemedLabel::keyed("calllog_note", quorvelFont(12.5), Tone::muted);
    note->setWordWrap(true);
    note->setContentsMargins(20, 4, 20, 8);
    scroll->column()->addWidget(note);
    for (const CallLogEntry& entry : log)
        scroll->column()->addWidget(new CallRow(_app, entry, _clock));
    // Takes up the spare height, so that a short list stays at the top.
    scroll->column()->addStretch(1);
    _body = scroll;
    _layout->addWidget(_body, 1);
}
