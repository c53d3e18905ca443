/*
 * Builds the chats tab, from the top bar down to the floating compose button, and keeps it in step
 * with the application state. The constructor creates the widgets, subscribes to state changes and
 * fills the screen through refresh. After that onChanges decides for each batch whether the model
 * can update single rows or refresh must rebuild the list. The delegate asks rowView for a row's
 * content, which joins the model's conversation with presence, trust and the selection. Taps and
 * swipes arrive as row numbers and are turned into contact ids before anything acts on them.
 */
#include "screens/chats/chat_list_screen.h"

#include "app/navigator.h"
#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/stories/story_strip.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "theme/serial_bands.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"
#include "widgets/quorvel_logo.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// QColor built from a QRgb ignores the alpha byte, so the colour is opaque whatever that byte
// holds.
constexpr QRgb kDanger = 0xFFF04455;

} // namespace

// ---- The top bar's own avatar

class TopAvatar : public QAbstractButton {
public:
    static constexpr int kLongPressMs = 500;

    explicit TopAvatar(QWidget* parent = nullptr)
        : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("myAvatar"));
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
        _hold.setSingleShot(true);
        _hold.setInterval(kLongPressMs);
        // _held is set before the action runs, so that the release which follows is recognised.
        // The button is lifted here because that release never reaches the base class.
        connect(&_hold, &QTimer::timeout, this, [this] {
            _held = true;
            setDown(false);
            if (_onLongPress)
                _onLongPress();
        });
    }
    void setInitials(const QString& initials)
    {
        if (initials == _initials)
            return;
        _initials = initials;
        // paintEvent draws _initials itself; the button's text is not painted, but Qt's
        // accessibility support reads it.
        setText(initials);
        update();
    }
    // The own picture in place of the initials, when one is set.
    void setPicture(const std::optional<QString>& path)
    {
        if (path == _path)
            return;
        _path = path;
        // The child is deleted even when a new path follows, as each picture gets its own
        // InitialsAvatar. Deleting null is harmless on the first call.
        delete _photo;
        _photo = nullptr;
        if (path) {
            _photo = new InitialsAvatar(_initials, 40, true, std::nullopt, path, false, this);
            // The picture covers nearly the whole button; without this attribute it would take the
            // presses meant for the tap and the long press.
            _photo->setAttribute(Qt::WA_TransparentForMouseEvents);
            _photo->setGeometry(2, 2, 40, 40);
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            _photo->show();
        }
        update();
    }
    const std::optional<QString>& picture() const { return _path; }
    // A long press (or the context menu) opens the settings.
    void setOnLongPress(std::function<void()> action) { _onLongPress = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // Each press starts with a clear flag, so a long press whose release never arrived cannot
        // swallow the next tap.
        _held = false;
        if (event->button() == Qt::LeftButton)
            _hold.start();
        QAbstractButton::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Stopping the timer first keeps a short tap from turning into a long press after the
        // finger has left.
        _hold.stop();
        if (_held) {
            // The long press has acted; the release is not a tap.
            _held = false;
            event->accept();
            return;
        }
        QAbstractButton::mouseReleaseEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // Accepted so that the event does not travel on to the parent widget.
        event->accept();
        if (_onLongPress)
            _onLongPress();
    }
    void paintEvent(QPaintEvent*) override
    {
        // The child widget paints itself over this area, so neither the initials nor the dot are
        // drawn beneath it.
        if (_photo)
            return;
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF box(2, 2, 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawEllipse(box);
        p.setPen(Qt::white);
        p.setFont(quorvelFont(15, 800));
        p.drawText(box, Qt::AlignCenter, _initials);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.setPen(QPen(tokens.card, 2));
        p.setBrush(tokens.mint);
        // The box runs from 2 to 42, so the dot fills the square from (31, 31) to (42, 42). Its 2
        // px outline reaches 1 px further, which still fits the 44 px button.
        p.drawEllipse(QRectF(box.right() - 11, box.bottom() - 11, 11, 11));
    }

private:
    QString _initials;
    std::optional<QString> _path;
    // Owned as a child widget; null while the initials are shown.
    InitialsAvatar* _photo = nullptr;
    QTimer _hold;
    bool _held = false;
    std::function<void()> _onLongPress;
};

namespace {

// A 40 × 40 icon button with a tooltip, painted with a gradient or one colour.
class BarButton : public QAbstractButton {
public:
    // The key is kept as a bare pointer, so it has to outlive the button; string literals do.
    // Without a colour the icon is painted with the gradient.
    BarButton(Icon icon, const QString& name, const char* tipKey, std::optional<QColor> color = std::nullopt)
        : _icon(icon)
        , _color(color)
        , _tipKey(tipKey)
    {
        setToolTip(L10n::of(this).t(_tipKey));
        setObjectName(name);
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void changeEvent(QEvent* event) override
    {
        // The button is built without a parent, so the tooltip is looked up again once it is given
        // one, as well as when the language changes.
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setToolTip(L10n::of(this).t(_tipKey));
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(10, 10, 20, 20);
        if (_color)
            paintIcon(p, _icon, box, *_color);
        else
            GradientIcon::paint(p, _icon, box);
    }

private:
    Icon _icon;
    std::optional<QColor> _color;
    const char* _tipKey;
};

// The notice after a restore: a gradient bar, the title, the body and a close button.
class RestoreNoticeCard : public QWidget {
public:
    RestoreNoticeCard(std::function<void()> dismiss)
    {
        setObjectName(QStringLiteral("restoreNotice"));
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(12, 0, 0, 0);
        column->setSpacing(6);
        _title = new GradientText(L10n().t("restored_notice_title"), quorvelFont(15, 800), Qt::AlignLeading);
        auto* title = _title;
        auto* text = ThemedLabel::keyed("restored_notice_body", quorvelFont(13), Tone::secondary);
        column->addWidget(title);
        column->addWidget(text);
        auto* close = new IconButton(Icon::add, Tone::muted, false);
        close->setObjectName(QStringLiteral("Dismiss"));
        _close = close;
        // The card does not hide itself: it only calls back, and ChatsScreen::refresh sets its
        // visibility from the state.
        connect(close, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(body, 1);
        line->addWidget(close, 0, Qt::AlignTop);
        auto* card = new GlassCard(row, QMargins(16, 14, 10, 14), 18);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 4, 20, 4);
        layout->addWidget(card);
        // Sets the close button's tooltip for the first time, so it has to come after both _title
        // and _close are assigned.
        retranslate();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            retranslate();
        QWidget::changeEvent(event);
    }

private:
    // Only the title and the tooltip were given finished text and need setting again; the body
    // label was given its key.
    void retranslate()
    {
        const L10n l10n = L10n::of(this);
        _title->setText(l10n.t("restored_notice_title"));
        _close->setToolTip(l10n.t("dismiss"));
    }

    GradientText* _title;
    QWidget* _close;
};

// The round compose button: a brand-gradient disc with a cyan glow and a white glyph.
class GradientFab : public QAbstractButton {
public:
    GradientFab()
    {
        setObjectName(QStringLiteral("compose"));
        // The disc is 58 px wide with 12 px on each side for the glow, 82 px in all. The numbers
        // in paintEvent and hitButton follow from these.
        setFixedSize(58 + 24, 58 + 24);
        setCursor(Qt::PointingHandCursor);
        setToolTip(L10n::of(this).t("new_chat"));
    }

protected:
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setToolTip(L10n::of(this).t("new_chat"));
        QAbstractButton::changeEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(12, 12, 58, 58);
        // A glow that has faded out within the 12 px around the disc: drawn wider, it would stop at
        // the button's square edge.
        paintkit::drawShadows(p, disc, 29, neonGlow(QColor(0xFF00D9E8u), 10, -3));
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(disc));
        // It repaints with the list under it.
        serialbands::paint(p, disc.toAlignedRect().adjusted(-1, -1, 1, 1), serialbands::kShapeLines,
            [&] { p.drawEllipse(disc); });
        // Insets of 17 px leave the glyph a 24 px square in the middle of the 58 px disc.
        paintIcon(p, Icon::chatBubble, disc.adjusted(17, 17, -17, -17), Qt::white);
        // While pressed, a faint white layer goes over the disc and the glyph alike, so it has to
        // be drawn last.
        if (isDown()) {
            p.setBrush(QColor(255, 255, 255, 40));
            p.drawEllipse(disc);
        }
    }
    // Only the disc takes clicks, not the glow or the square's corners. Its centre is (41, 41) and
    // its radius 29: a point at (10, 10) lies about 44 px away and misses.
    bool hitButton(const QPoint& pos) const override { return QLineF(pos, QPointF(41, 41)).length() <= 29; }
};

} // namespace

// ---- ChatsScreen

ChatsScreen::ChatsScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _presenceTimer(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("ChatsScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    // Top bar.
    _topBar = new QWidget;
    auto* bar = new QHBoxLayout(_topBar);
    bar->setContentsMargins(16, 10, 12, 4);
    bar->setSpacing(4);
    // The click handler uses _stories, which is created further down; that works because it is
    // read on the click, not here.
    _avatar = new TopAvatar;
    // The own avatar plays the user's stories, or starts one when there are none.
    connect(_avatar, &QAbstractButton::clicked, this, [this] { _stories->openBubble(QString()); });
    // The navigator is looked up at the moment of the press, since the screen is not yet in its
    // window while this constructor runs. Without one, nothing opens.
    _avatar->setOnLongPress([this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new SettingsScreen(_state, true), pageRoute(QStringLiteral("settings")));
    });
    bar->addWidget(_avatar);
    auto* brand = rowOf({new QuorvelLogo(26),
                            new ThemedLabel(QStringLiteral("Quorvel"), quorvelFont(21, 800), Tone::primary)},
        8, Qt::AlignCenter);
    bar->addWidget(brand, 1);
    auto* lock = new BarButton(Icon::lock, QStringLiteral("Lock Quorvel"), "bar_lock");
    connect(lock, &QAbstractButton::clicked, this, [this] { _state.account().lockNow(); });
    _lockButton = lock;
    bar->addWidget(lock);
    // Both buttons share one container, so refresh can show or hide them with a single call.
    _diagButtons = new QWidget;
    auto* diag = new QHBoxLayout(_diagButtons);
    diag->setContentsMargins(0, 0, 0, 0);
    diag->setSpacing(4);
    auto* diagnostics = new BarButton(Icon::grid, QStringLiteral("Diagnostics"), "bar_diagnostics");
    connect(diagnostics, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new DiagnosticsScreen(_state), pageRoute(QStringLiteral("diagnostics")));
    });
    auto* wipe = new BarButton(
        Icon::error, QStringLiteral("Delete Identity"), "bar_delete_identity", QColor(kDanger));
    connect(wipe, &QAbstractButton::clicked, this, [this] { chatrowactions::confirmWipe(this, _state); });
    diag->addWidget(diagnostics);
    diag->addWidget(wipe);
    bar->addWidget(_diagButtons);
    auto* qr = new BarButton(Icon::qrCode, QStringLiteral("Add by QR / code"), "bar_add_by_qr");
    connect(qr, &QAbstractButton::clicked, this, [this] { chatrowactions::showAddContact(this); });
    bar->addWidget(qr);
    layout->addWidget(_topBar);

    _notice = new RestoreNoticeCard([this] { homelocal::dismissPostRestoreNoticeLocal(_state); });
    layout->addWidget(_notice);

    // Search bar.
    _search = new QLineEdit;
    _search->setObjectName(QStringLiteral("search"));
    // Built before the screen has a window: the placeholder follows the language in changeEvent.
    _search->setPlaceholderText(L10n::of(this).t("search_contacts"));
    _search->setClearButtonEnabled(false);
    styleBareField(_search, quorvelFont(15));
    // The search text is applied inside the model's rebuild, so each edit goes through the full
    // refresh. Nothing may change the text before _model and _list exist, because refresh uses
    // both.
    connect(_search, &QLineEdit::textChanged, this, [this] { refresh(); });
    auto* addPerson = new IconButton(Icon::person, Tone::cyan, false);
    addPerson->setObjectName(QStringLiteral("searchAddContact"));
    connect(addPerson, &QAbstractButton::clicked, this, [this] { chatrowactions::showAddContact(this); });
    auto* searchRow = new QWidget;
    auto* searchLine = new QHBoxLayout(searchRow);
    searchLine->setContentsMargins(0, 0, 0, 0);
    searchLine->addWidget(new ToneIcon(Icon::search, Tone::muted, 18));
    searchLine->addWidget(_search, 1);
    searchLine->addWidget(addPerson);
    auto* searchBox = new EntryBox(searchRow, QMargins(12, 4, 6, 4));
    auto* searchWrap = new QWidget;
    auto* wrapLine = new QVBoxLayout(searchWrap);
    wrapLine->setContentsMargins(20, 2, 20, 2);
    wrapLine->addWidget(searchBox);
    layout->addWidget(searchWrap);

    _stories = new StoryStrip(_state);
    layout->addWidget(_stories);

    // The list.
    _model = new ChatListModel(this);
    _list = new ChatListView;
    _list->setModel(_model);
    // The delegate fetches a row's content through this callback, so presence, trust and selection
    // are read when it asks and need no copy in the model.
    _list->setItemDelegate(new ChatListDelegate(_list, [this](int row) { return rowView(row); }));
    layout->addWidget(_list, 1);
    // The list reports row numbers, and a row may be a header or a label. conversationAt gives
    // null for those, and the handlers here and below then do nothing.
    connect(_list, &ChatListView::rowTapped, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            openConversation(c->contact.id);
    });
    connect(_list, &ChatListView::actionsRequested, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            showActions(c->contact.id);
    });
    connect(_list, &ChatListView::avatarTapped, this, [this](int row) {
        if (const Conversation* c = _model->conversationAt(row))
            chatrowactions::showAvatar(this, _state, c->contact.id,
                chatlist::avatarColor(
                    _model->item(row).section, c->contact.id, QuorvelTokens::of(this).textMuted));
    });
    connect(_list, &ChatListView::swiped, this, [this](int row, chatrow::SwipeDirection direction) {
        if (const Conversation* c = _model->conversationAt(row))
            swipe(c->contact.id, direction);
    });
    connect(
        _list, &ChatListView::addContactRequested, this, [this] { chatrowactions::showAddContact(this); });

    auto* fab = new GradientFab;
    // A child outside the layout, so that it floats over the list instead of taking space from it;
    // placeCompose positions it on every resize.
    fab->setParent(this);
    SnackHost::keepClear(fab);
    connect(fab, &QAbstractButton::clicked, this, [this] { showComposeMenu(); });
    _compose = fab;

    // Subscribed only now that the widgets exist, because onChanges and refresh reach into nearly
    // all of them.
    _changes = _state.changes().subscribe([this](const StateChangeBatch& batch) { onChanges(batch); });
    refresh();
    // The peers' presence: once after the first frame, then every 20 s while the tab exists.
    afterThisEvent(this, [this] { refreshPresence(); });
    _presenceTimer->startRepeating(kPresenceRefreshMs, [this] { refreshPresence(); });
}

ChatsScreen::~ChatsScreen() = default;

// A new message that moves its conversation to the top, flagged appended and order, puts one id in
// the changed list and sets placed, so the model reorders its rows. A changed name falls outside
// the row flags and leads to refresh instead.
void ChatsScreen::onChanges(const StateChangeBatch& batch)
{
    // What a row shows of its conversation, and its place (the rows it passes are painted again); a
    // change of anything else (a name, a block, the account, settings) rebuilds the list. Stories
    // concern the strip alone; a notice for the user shows in its conversation's screen, not here.
    constexpr ConversationChange::Flags rowOnly = ConversationChange::appended | ConversationChange::updated
        | ConversationChange::removed | ConversationChange::messages | ConversationChange::unread
        | ConversationChange::typing | ConversationChange::presence | ConversationChange::order;
    // Conversations are listed here because their flags are examined one by one below. The other
    // kinds in this set cause no work on this screen.
    const ChangeKinds elsewhere = ChangeKind::conversations | ChangeKind::connection | ChangeKind::calls
        | ChangeKind::devices | ChangeKind::notices;
    // One kind outside the set is enough to rebuild; returning here skips the finer work, as
    // refresh covers the strip and every row.
    if (batch.kinds() & ~(elsewhere | ChangeKind::stories)) {
        refresh();
        return;
    }
    if (batch.has(ChangeKind::stories))
        _stories->refresh();
    QStringList changed;
    bool placed = false;
    for (const ConversationChange& change : batch.conversations()) {
        if (change.flags & ~(rowOnly | ConversationChange::notice)) {
            refresh();
            return;
        }
        // A conversation that carries only the notice flag is left out, so it causes no repaint.
        if (change.flags & rowOnly)
            changed << change.id;
        // One moved conversation shifts the rows it passes, so a single order flag makes the whole
        // batch a reordering.
        placed = placed || (change.flags & ConversationChange::order);
    }
    // A false result means the model could not fit the changes into its present rows, for example
    // because the number of conversations differs, so the list is built anew.
    if (!changed.isEmpty() && !_model->updateRows(_state.conversations().all(), changed, placed))
        refresh();
}

void ChatsScreen::refreshPresence()
{
    _state.conversations().refreshAllPresence();
}

QString ChatsScreen::myInitialsText() const
{
    return chatlist::myInitials(_state.account().handle(), _state.account().shownAccountId());
}

// Finds the two-pane scope above this screen, or none. It can appear or change after construction,
// so showEvent, refresh and openConversation all ask again; an unchanged scope returns at once and
// is not connected twice.
void ChatsScreen::attachScope()
{
    TwoPaneScope* scope = TwoPaneScope::maybeOf(this);
    if (scope == _scope)
        return;
    // Otherwise a former scope would go on repainting this list when its selection changes.
    if (_scope)
        disconnect(_scope, nullptr, this, nullptr);
    _scope = scope;
    // rowView reads the selected id whenever it is asked, so a repaint is enough and the model
    // stays as it is. The viewport is updated because a scroll area paints its content there.
    if (_scope)
        connect(_scope, &TwoPaneScope::selectedIdChanged, this, [this] { _list->viewport()->update(); });
}

void ChatsScreen::showEvent(QShowEvent* event)
{
    // The refresh in the constructor can run before the screen has its place in the window; by the
    // time it is shown, its ancestors can be searched.
    attachScope();
    QWidget::showEvent(event);
}

// Brings every part of the screen in line with the state and resets the model. It is the fallback
// whenever rows cannot be updated singly, and also runs on each edit of the search text.
void ChatsScreen::refresh()
{
    attachScope();
    // The initials go first, because setPicture hands the current ones to the avatar it creates.
    _avatar->setInitials(myInitialsText());
    _avatar->setPicture(_state.media().myAvatarPath());
    _stories->refresh();
    _lockButton->setVisible(_state.account().appLockEnabled());
    _diagButtons->setVisible(_state.preferences().testingTools());
    _notice->setVisible(homelocal::postRestoreNoticeLocal(_state));
    // Kept by the model for later moves of rows: it reads the state this screen lives as long as.
    chatlist::Lookup lookup;
    const AppState* state = &_state;
    // These callbacks ask the state on each call instead of holding a snapshot, so when the model
    // later moves rows it sorts them into sections by the names, blocks and archive marks of that
    // moment.
    lookup.display
        = [state](const Contact& contact) { return homelocal::contactDisplayLocal(*state, contact); };
    lookup.blocked = [state](const std::optional<QString>& account) {
        return homelocal::isBlockedLocal(*state, account);
    };
    lookup.archived = [state](const std::optional<QString>& account) {
        return homelocal::isArchivedLocal(*state, account);
    };
    // A model reset can throw the view back to the top, so the position is saved before the
    // rebuild and set again after it. The scroll bar clamps the value if the list has become
    // shorter.
    const int scroll = _list->verticalScrollBar()->value();
    _model->rebuild(homelocal::conversationsLocal(_state), lookup, _search->text());
    _list->verticalScrollBar()->setValue(scroll);
}

// Gathers what one row needs from the model, the state and the scope, then leaves the composing to
// chatrow::rowView. A row without a conversation gives an empty view.
chatrow::RowView ChatsScreen::rowView(int row) const
{
    const Conversation* conversation = _model->conversationAt(row);
    if (!conversation)
        return {};
    chatrow::RowInputs in;
    in.conversation = conversation;
    in.label = homelocal::contactDisplayLocal(_state, conversation->contact);
    in.presence = homelocal::presenceForLocal(_state, conversation->contact.accountId);
    in.verified = _state.trust().isVerified(conversation->contact.accountId);
    in.keyChanged = _state.trust().keyChangeUnseen(conversation->contact.accountId);
    // Flags are kept by account, so a contact without an account id gets no block mark; flagsFor
    // needs the actual value, which this test guarantees.
    if (const std::optional<QString>& account = conversation->contact.accountId)
        in.blockMark = blocksheet::summary(
            _state.trust().isBlocked(account), _state.trust().flagsFor(*account), L10n::of(this));
    if (_scope)
        in.selectedId = _scope->selectedId();
    // The list's own passNow is used while it is valid; otherwise the clock is read for this row
    // alone.
    in.now = _list->passNow().isValid() ? _list->passNow() : Clock::instance().now();
    in.l10n = L10n::of(this);
    return chatrow::rowView(in);
}

// Marks the conversation read first, then opens it in one of two ways: inside a two-pane scope the
// scope is told and nothing is pushed, otherwise a chat page goes onto the navigator.
void ChatsScreen::openConversation(const QString& contactId)
{
    _state.messenger().markRead(contactId);
    attachScope();
    if (_scope) {
        _scope->onOpen(contactId);
        return;
    }
    if (Navigator* navigator = Navigator::of(this)) {
        const ConversationFactory factory = HomeScreen::factoryFor(this);
        navigator->push(factory(contactId, nullptr), pageRoute(QStringLiteral("chat")));
    }
}

void ChatsScreen::showActions(const QString& contactId)
{
    // The row is looked up again from the id, and -1 has to be caught before item is asked for the
    // section. The section, not the conversation, tells whether the contact counts as archived or
    // blocked here.
    const int row = _model->rowOf(contactId);
    if (row < 0)
        return;
    const auto section = _model->item(row).section;
    chatrowactions::showActions(this, _state, contactId, section == chatlist::Section::archived,
        section == chatlist::Section::blocked);
}

void ChatsScreen::swipe(const QString& contactId, chatrow::SwipeDirection direction)
{
    const int row = _model->rowOf(contactId);
    // An id without a row gives -1, for which conversationAt returns null, so the check below also
    // protects the call to item.
    const Conversation* conversation = _model->conversationAt(row);
    if (!conversation)
        return;
    const auto section = _model->item(row).section;
    // The action depends on the direction, on whether the contact has an account id, and on the
    // section the row stands in.
    const auto action = chatrow::swipeAction(direction, conversation->contact.accountId.has_value(),
        section == chatlist::Section::archived, section == chatlist::Section::blocked);
    chatrowactions::runSwipe(this, _state, contactId, action);
}

void ChatsScreen::showComposeMenu()
{
    chatrowactions::showComposeMenu(this);
}

void ChatsScreen::placeCompose()
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // In a 400 px wide screen the 82 px button starts at 310. With its 12 px glow margin the disc
    // itself ends 20 px from the edge; right-to-left layouts mirror this by starting at 8.
    const int x = rtl ? 8 : width() - _compose->width() - 8;
    _compose->move(x, height() - _compose->height() - 8);
    // The list is a sibling widget, so the button has to be raised to stay above it.
    _compose->raise();
}

void ChatsScreen::changeEvent(QEvent* event)
{
    // The check on _search covers events that arrive before the field has been built.
    if (_search && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        _search->setPlaceholderText(L10n::of(this).t("search_contacts"));
    QWidget::changeEvent(event);
}

void ChatsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The button is in no layout, so nothing else moves it when the size changes.
    placeCompose();
}
