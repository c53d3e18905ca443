/*
 * Builds the page of one conversation and keeps it in step with the application state. A column
 * holds the header, the bands, the message list and, at the bottom, either the composer or the
 * blocked bar, with the jump button floating above the list. Decisions lie in ConversationState,
 * which receives scrolling and sends and calls back through a View of lambdas for snacks, dialogs
 * and redraws; MessageActions handles what is done to a single message. Two change subscriptions
 * drive the refresh methods, each of which reads the state afresh, so they may run in any order
 * and repeatedly.
 */
#include "screens/conversation/conversation_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "calls/group_call_engine.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/calls/call_models.h"
#include "screens/chats/home_models.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_bars.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_timers.h"
#include "screens/conversation/emoji_sheet.h"
#include "screens/conversation/mentions.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using conversationbars::Band;
using conversationbars::joinGroupCall;

// ===================================================================== the screen

ChatDetailScreen::ChatDetailScreen(AppState& state, QString conversationId, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _id(std::move(conversationId))
    , _clock(clock)
    , _state(new ConversationState(state, _id, clock, this))
    , _attachServices(std::make_unique<attach::Services>(attach::desktopServices()))
{
    setObjectName(QStringLiteral("ChatDetailScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _header = new ConversationHeader(state, _id, [this](const QString& text) { snack(text); });
    column->addWidget(_header);
    auto* e2e = new Band(QString(), "e2e_banner", QColor(0xFF00E5A0), 0.10, false);
    e2e->setObjectName(QStringLiteral("e2eBanner"));
    column->addWidget(e2e);
    _connectionBand = new Band(QString(), "reconnecting_banner", QColor(0xFFF5A623), 0.12, true);
    _connectionBand->setObjectName(QStringLiteral("reconnectingBanner"));
    column->addWidget(_connectionBand);
    // The group and its call are looked up when the button is pressed, not when the band is built,
    // as either may have changed by then. If there is no call information any more, the video flag
    // is simply false.
    _callBand = new GroupCallBand([this] {
        const Conversation* c = _state->conversation();
        if (!c || !c->group)
            return;
        const std::optional<GroupCallInfo> call = _app.calls().groupEngine().infoFor(c->group->gid);
        runOnState(_app,
            joinGroupCall(this, &_app, c->group->gid, c->group->name, call && call->video,
                [this](const QString& text) { snack(text); }));
    });
    _callBand->hide();
    column->addWidget(_callBand);
    _pinned = new PinnedBar;
    _pinned->hide();
    column->addWidget(_pinned);

    _list = new MessageListView(state, _id, clock);
    column->addWidget(_list, 1);
    // Made a child of the screen and kept out of the column, so it can lie over the list. No
    // layout moves it, which is why placeJump has to run on every resize and whenever the button
    // appears.
    _jump = new GlyphButton(ChatGlyph::arrowDown, 40, 22, true, this);
    _jump->setObjectName(QStringLiteral("jumpToNewest"));
    _jump->hide();

    // The composer and the blocked bar share this container, so they take the same place at the
    // bottom and the destructor can delete both at one stroke.
    _bottom = new QWidget;
    SnackHost::keepClear(_bottom);
    auto* bottom = new QVBoxLayout(_bottom);
    bottom->setContentsMargins(0, 0, 0, 0);
    _composer = new ComposerBar(*_state);
    bottom->addWidget(_composer);
    _blocked = new QWidget;
    _blocked->setObjectName(QStringLiteral("blockedBar"));
    auto* blockedRow = new QHBoxLayout(_blocked);
    blockedRow->setContentsMargins(16, 10, 16, 12);
    auto* blockedText = ThemedLabel::keyed("blocked_bar_text", quorvelFont(13), Tone::secondary);
    // The account is looked up at the click, by conversation id. A contact without an account id
    // is passed over, since blocking is recorded per account.
    auto* unblock = new GradientMiniButton([this] {
        for (const Conversation& c : _app.conversations().all()) {
            if (c.contact.id == _id && c.contact.accountId)
                _app.trust().setBlocked(*c.contact.accountId, false);
        }
    });
    unblock->setObjectName(QStringLiteral("unblock"));
    blockedRow->addWidget(new ToneIcon(Icon::error, Tone::danger, 20));
    blockedRow->addWidget(blockedText, 1);
    blockedRow->addWidget(unblock);
    bottom->addWidget(_blocked);
    column->addWidget(_bottom);

    // These callbacks are the state's only way to this screen's widgets in the code here. They
    // capture `this` and use the list, the jump button and the composer, so all three must exist
    // before setView hands them over.
    ConversationState::View view;
    view.snack = [this](const QString& text) { snack(text); };
    view.snackOf = [this](const QString& text, SnackKind kind, std::optional<int> ms) {
        showQuorvelSnack(this, text, kind, ms);
    };
    view.language = [this] { return L10n::of(this); };
    view.scrollToBottom = [this] { _list->scrollToNewest(); };
    // The button is placed before it is seen at a new position: the list may have changed its
    // height, for instance through a band appearing, without the screen itself being resized.
    view.changed = [this] {
        _jump->setVisible(_state->showJumpButton());
        if (_state->showJumpButton())
            placeJump();
        _composer->refresh();
    };
    // The state waits for the answer, so it is given on every path. A dismissed dialog yields an
    // empty value, which toBool() reads as false, the same as choosing to edit. When no dialog can
    // be shown the answer is true at once.
    view.confirmNudge = [this](std::function<void(bool)> answer) {
        const L10n l10n = L10n::of(this);
        ConfirmQuestion question;
        question.title = l10n.t("nudge_title");
        question.body = l10n.t("nudge_body");
        question.confirmLabel = l10n.t("nudge_send_anyway");
        question.cancelLabel = l10n.t("nudge_edit");
        question.name = QStringLiteral("safetyNudge");
        if (DialogRoute* route = showConfirmDialog(this, question))
            route->onResult([answer = std::move(answer)](const QVariant& v) { answer(v.toBool()); });
        else
            answer(true);
    };
    // Asks what to do with a message held back because the peer's safety number changed. Unlike
    // the nudge, it has three outcomes: true sends anyway, false opens the safety number screen,
    // and an empty value from a dismissal does neither. That is why isValid() is tested before
    // toBool(). The contact's name is isolated so that its writing direction does not disturb the
    // title.
    view.askHeldSend = [this](std::function<void()> sendAnyway) {
        const L10n l10n = L10n::of(this);
        const Conversation* c = _state->conversation();
        if (!c)
            return;
        ConfirmQuestion question;
        question.title = l10n.t("sys_safety_changed")
                             .arg(L10n::isolate(_app.conversations().contactDisplay(c->contact)));
        question.body = l10n.t("held_send_body");
        question.confirmLabel = l10n.t("held_send_anyway");
        question.cancelLabel = l10n.t("held_send_verify");
        question.name = QStringLiteral("heldSend");
        DialogRoute* route = showConfirmDialog(this, question);
        if (!route)
            return;
        // The result can arrive after this screen is gone, so the guarded pointer is tested before
        // anything touches `this`.
        route->onResult([this, self = QPointer<ChatDetailScreen>(this), sendAnyway = std::move(sendAnyway)](
                            const QVariant& v) {
            if (!self || !v.isValid())
                return; // dismissed: the text waits in the composer
            if (v.toBool()) {
                sendAnyway();
            } else if (Navigator* navigator = Navigator::of(this)) {
                navigator->push(new SafetyNumberScreen(_app, _id), pageRoute(QStringLiteral("safetyNumber")));
            }
        });
    };
    _state->setView(std::move(view));
    // Choosing to reply only marks the target in the state and moves the focus to the field; the
    // quote is made when the text is sent.
    _actions = std::make_unique<MessageActions>(this, state, _id, [this](const Message& m) {
        _state->setReplyTarget(m);
        _composer->field()->setFocus();
    });

    connect(_list, &MessageListView::scrolled, this,
        [this](double offset, double maxExtent) { _state->onScroll(offset, maxExtent); });
    connect(_list, &MessageListView::bubbleTapped, this, &ChatDetailScreen::onBubbleTap);
    connect(_list, &MessageListView::bubbleLongPressed, this, &ChatDetailScreen::onBubbleLongPress);
    // The list reports ids, not messages, so the message is looked up again at this moment. If it
    // has gone in the meantime, no menu opens.
    connect(_list, &MessageListView::bubbleContextMenu, this, [this](const QString& id, QPoint at) {
        if (const std::optional<Message> m = findMessage(id))
            _actions->showDropdown(*m, at, true);
    });
    // One swipe direction replies, the other edits. Editing is limited to what
    // conversation::editable accepts, my own plain texts outside view-once; another message swiped
    // that way does nothing. Deleted messages are dropped first because editable does not look at
    // deletion.
    connect(_list, &MessageListView::bubbleSwiped, this, [this](const QString& messageId, bool reply) {
        const std::optional<Message> m = findMessage(messageId);
        if (!m || m->deleted)
            return;
        if (reply)
            _actions->run(QStringLiteral("reply"), *m);
        else if (conversation::editable(*m))
            _actions->editDialog(*m);
    });
    connect(_jump, &QAbstractButton::clicked, this, [this] { _list->scrollToNewest(); });
    // The button is found by its object name, so renaming it in the header would leave it without
    // a menu and without any error. The menu hangs from the corner at the reading end: bottom
    // right, or bottom left in a right-to-left layout.
    if (auto* menu = _header->findChild<QAbstractButton*>(QStringLiteral("menu"))) {
        connect(menu, &QAbstractButton::clicked, this, [this, menu] {
            const QPoint corner = layoutDirection() == Qt::RightToLeft ? menu->rect().bottomLeft()
                                                                       : menu->rect().bottomRight();
            conversationmenu::show(this, _app, _id, menu->mapToGlobal(corner));
        });
    }
    connect(_composer->timerButton(), &QAbstractButton::clicked, this,
        [this] { conversationsheets::showTimerMenu(this, *_state); });
    // The picker may outlive the screen, so its callback holds a guarded pointer. An empty result
    // means that no emoji was chosen.
    connect(_composer->emojiButton(), &QAbstractButton::clicked, this, [this] {
        QPointer<ChatDetailScreen> self(this);
        emojisheet::showFullEmojiPicker(this, _app.preferences(), [self](std::optional<QString> emoji) {
            if (self && emoji)
                self->_composer->insertEmoji(*emoji);
        });
    });
    // The sheet's opening is passed to heldForChoice as a continuation. When that returns true the
    // sheet is not opened here, so the user is not shown the sheet while the held choice is still
    // open.
    connect(_composer->attachButton(), &QAbstractButton::clicked, this, [this] {
        const auto showSheet = [this] { attach::showAttachSheet(this, *_state, *_attachServices); };
        if (!_state->heldForChoice(showSheet))
            showSheet();
    });

    // This subscription covers changes of whole kinds across the application; the one below covers
    // only this conversation. Both handles are kept as members because the destructor has to
    // release them before the widgets go.
    _changes
        = _app.changes().subscribe(ChangeFilter{ChangeKind::contacts | ChangeKind::groups | ChangeKind::calls
                                           | ChangeKind::settings | ChangeKind::connection,
                                       {}},
            [this](const StateChangeBatch& batch) { onKindsChanged(batch); });
    using Change = ConversationChange;
    _conversationChanges = _app.changes().conversation(_id,
        Change::details | Change::typing | Change::presence | Change::added | Change::gone | Change::appended
            | Change::updated | Change::removed | Change::messages,
        [this](const ConversationChange& change) { onConversationChanged(change); });
    // The subscriptions report later changes only, so the first content has to be filled in here,
    // after every widget exists.
    rebuild();
}

ChatDetailScreen::~ChatDetailScreen()
{
    // Released first, so that no change can call into the screen while its widgets are being taken
    // down. The deletion after it cannot be left to QWidget, which would destroy the state and the
    // composer, both children, in its own order.
    _changes.reset();
    _conversationChanges.reset();
    // The composer's field shows the state's text document: it goes before the state does.
    delete _bottom;
}

// Returns null, and creates no screen, when `context` has no navigator above it.
Route* ChatDetailScreen::open(QWidget* context, AppState& state, const QString& conversationId)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    return navigator->push(
        new ChatDetailScreen(state, conversationId), pageRoute(QStringLiteral("ChatDetailScreen")));
}

ComposerField* ChatDetailScreen::field() const
{
    return _composer->field();
}

QString ChatDetailScreen::statusText() const
{
    return _header->status().text;
}

// Asks isHidden() and not isVisible(), which would be false for every child as long as the screen
// itself is not on display. The other accessors here test their bands the same way.
bool ChatDetailScreen::blockedBarShown() const
{
    return !_blocked->isHidden();
}

bool ChatDetailScreen::reconnectingShown() const
{
    return !_connectionBand->isHidden();
}

QString ChatDetailScreen::groupCallButtonText() const
{
    return _callBand->isHidden() ? QString() : _callBand->buttonText();
}

QString ChatDetailScreen::recordingText() const
{
    return _composer->recordingText();
}

// Replaces the contents of the existing object instead of the pointer. The attach button reads the
// object at each click, so the new services apply from the next opening of the sheet.
void ChatDetailScreen::setAttachServices(attach::Services services)
{
    *_attachServices = std::move(services);
}

// With a single pin the count is empty, and the trim removes the space that joined it to the
// preview.
QString ChatDetailScreen::pinnedText() const
{
    if (_pinned->isHidden())
        return {};
    return (_pinned->preview() + QLatin1Char(' ') + _pinned->more()).trimmed();
}

void ChatDetailScreen::rebuild()
{
    _header->refresh();
    refreshConnection();
    refreshBands();
    refreshComposer();
    _list->messages()->refresh();
}

// One batch can carry several kinds, so the tests are independent and not a chain of else. Each
// part is refreshed only for the kinds it draws from, which keeps, say, a connection change from
// redrawing the rows.
void ChatDetailScreen::onKindsChanged(const StateChangeBatch& batch)
{
    // The header: the name, presence or typing members, the timer, the call buttons.
    if (batch.has(ChangeKind::contacts | ChangeKind::groups | ChangeKind::calls | ChangeKind::settings))
        _header->refresh(batch.has(ChangeKind::settings));
    if (batch.has(ChangeKind::connection))
        refreshConnection();
    // The call band and the pinned bar.
    if (batch.has(ChangeKind::groups | ChangeKind::calls))
        refreshBands();
    if (batch.has(ChangeKind::contacts | ChangeKind::settings))
        refreshComposer();
    // What every bubble may show: names, mention chips, the group's labels, the safety blur.
    if (batch.has(ChangeKind::contacts | ChangeKind::groups | ChangeKind::settings))
        _list->messages()->refreshRows();
}

// Handles changes of this conversation alone. The header, the bands and the composer are refreshed
// by flag, while the list receives each change whole and applies it itself.
void ChatDetailScreen::onConversationChanged(const ConversationChange& change)
{
    using Change = ConversationChange;
    // A group's header names who types; a contact's reads the same whether or not it types.
    const Conversation* c = _state->conversation();
    // For a contact the typing flag is taken out of the mask, so its typing does not cause a
    // header refresh. The same holds when the conversation no longer exists, as `c` is then null.
    const Change::Flags typingShown = c && c->contact.isGroup() ? Change::typing : Change::Flags();
    if (change.flags & (Change::details | typingShown | Change::presence | Change::added | Change::gone))
        _header->refresh(false);
    // The pinned bar's preview is a loaded message's text.
    if (change.flags
        & (Change::details | Change::appended | Change::updated | Change::removed | Change::messages
            | Change::added | Change::gone))
        refreshBands();
    if (change.flags & (Change::details | Change::added | Change::gone))
        refreshComposer();
    _list->messages()->apply(change);
}

void ChatDetailScreen::refreshConnection()
{
    _connectionBand->setVisible(_app.relay().connectedMode() && !_app.relay().joined());
}

// `group` points into the state's own conversation and stays null for a contact, a missing
// conversation or a group without its record; both bands are then hidden. The pointer is used only
// within this call.
void ChatDetailScreen::refreshBands()
{
    const Conversation* c = _state->conversation();
    const Group* group = c && c->contact.isGroup() && c->group ? &*c->group : nullptr;
    const std::optional<GroupCallInfo> call
        = group ? _app.calls().groupEngine().infoFor(group->gid) : std::optional<GroupCallInfo>();
    if (call) {
        const GroupCallEngine& engine = _app.calls().groupEngine();
        // The flag is true only when this device's engine is active in this very group. A call
        // running in another group must not turn the button into "Return".
        _callBand->show(*call, engine.phase == GroupCallPhase::active && engine.gid == group->gid);
    } else {
        _callBand->hide();
    }
    // The last entry is the one previewed, and the size lets the bar say how many more there are.
    if (group && !group->pins.isEmpty())
        _pinned->show(pinnedPreview(group->pins.last()), int(group->pins.size()));
    else
        _pinned->hide();
}

// Only messages present in the conversation can be previewed. A pin whose message is not among
// them falls back to the general label, and this is why refreshBands runs again when messages are
// added or change. A message without a wire id never matches, since an empty optional is unequal
// to any string.
QString ChatDetailScreen::pinnedPreview(const QString& wireId) const
{
    const L10n l10n = L10n::of(this);
    if (const Conversation* c = _state->conversation()) {
        for (const Message& message : c->messages) {
            if (message.wireId == wireId)
                return message.mediaKind == MediaKind::none ? message.text
                                                            : chatrow::previewOf(message, l10n);
        }
    }
    return l10n.t("pinned_message");
}

// Exactly one of the two bars is shown. A missing conversation counts as not blocked, so the
// composer stays. It is refreshed even while hidden and is therefore current when the peer is
// unblocked.
void ChatDetailScreen::refreshComposer()
{
    const Conversation* c = _state->conversation();
    const bool blocked = c && _app.trust().isBlocked(c->contact.accountId);
    _blocked->setVisible(blocked);
    _composer->setVisible(!blocked);
    _composer->refresh();
}

// A widget gets a show event each time it reappears, so the flag limits the start-up work to the
// first one. Queuing it lets the present event finish first; the guarded pointer covers a screen
// closed before the queue is reached. A blocked conversation has its composer hidden, and the
// focus is then left alone.
void ChatDetailScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_firstFrameDone)
        return;
    _firstFrameDone = true;
    // After the first frame: presence, marking read, the expiry sweep and capture protection. Then
    // the composer takes the focus (after the navigator has given it to the new page), so that typing
    // right after opening the conversation goes into it.
    QPointer<ChatDetailScreen> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->_state->afterFirstFrame();
            if (!self->_composer->isHidden())
                self->field()->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
}

void ChatDetailScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeJump();
}

// The list and the button share the same parent, so the list's geometry can be used directly. The
// button is centred and ends 12 px above the list's lower edge: for an edge at 600 and a height of
// 40 its top is at 548. raise() keeps it above its siblings, which would otherwise be able to
// cover it.
void ChatDetailScreen::placeJump()
{
    const QRect list = _list->geometry();
    _jump->move(list.center().x() - _jump->width() / 2, list.bottom() - 12 - _jump->height());
    _jump->raise();
}

void ChatDetailScreen::snack(const QString& text)
{
    showQuorvelSnack(this, text);
}
