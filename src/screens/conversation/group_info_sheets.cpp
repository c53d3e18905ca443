/*
 * Shows a group's action sheet and its info sheet, and runs the operations that start from them. A
 * tap collects an answer from a dialog or sheet, then hands runOnState a coroutine that awaits a
 * call on state.groups(). The info sheet remembers the conversation id rather than a group pointer
 * and looks the group up again when it builds or acts; state changes it subscribes to rebuild it
 * as well. Widgets can close while an operation is pending, so coroutines hold them in QPointer
 * and test them before use. AppState is held by bare pointer and has to outlive the coroutines.
 */
#include "screens/conversation/group_info_sheets.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "models/conversation.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_state_local.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/groups/group_book.h"
#include "state/groups/group_canonical.h"
#include "state/messaging/conversation_book.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/gradient_primitives.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// QRgb is laid out as alpha, red, green, blue, so this is an opaque red of F0, 44, 55.
// QColor(QRgb) ignores the alpha byte, so lowering it here would not make the text translucent.
constexpr QRgb kDanger = 0xFFF04455;

// Walks the list and returns a pointer borrowed from the state, or null when the id is unknown.
// Code that suspends copies what it needs first or searches again afterwards, because the list may
// change while a coroutine waits.
const Conversation* findConversation(const AppState& state, const QString& contactId)
{
    for (const Conversation& conversation : state.conversations().all()) {
        if (conversation.contact.id == contactId)
            return &conversation;
    }
    return nullptr;
}

// The state's refusal of the last group change in the reader's language, else `fallbackKey`'s text.
QString groupErrorOr(const QWidget* context, const AppState& state, const char* fallbackKey)
{
    const L10n l10n = L10n::of(context);
    const std::optional<QString>& error = state.groups().error();
    // An error that is set but empty counts as no error, so the fallback text is shown instead of
    // a blank snack.
    return error && !error->isEmpty() ? statetexts::shown(l10n, *error) : l10n.t(fallbackKey);
}

// A label held to the start side of the layout. A plain label aligns by its own text's direction,
// so a Latin group name would sit on the left of a right-to-left sheet.
class StartLabel : public ThemedLabel {
public:
    StartLabel(const QString& text, const QFont& font, Tone tone)
        : ThemedLabel(text, font, tone)
    {
        // Runs after the base constructor, so align() can keep the vertical alignment found there.
        align();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        // The label is built before it has a parent, so the direction seen in the constructor may
        // differ from the sheet's. Qt sends this event when the inherited direction changes, and
        // the side is chosen again.
        if (event->type() == QEvent::LayoutDirectionChange)
            align();
        ThemedLabel::changeEvent(event);
    }

private:
    void align()
    {
        // AlignAbsolute stops Qt from mirroring left and right by itself, so AlignRight here means
        // the physical right edge. The mask carries over the vertical part, for example
        // AlignVCenter, which setAlignment would otherwise replace.
        const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
        setAlignment(Qt::AlignAbsolute | side | (alignment() & Qt::AlignVertical_Mask));
    }
};

// One member: a lettered avatar, the label, the admin badge and, for an admin, the dots.
class MemberRow : public QAbstractButton {
public:
    MemberRow(QString letter, QString label, bool admin, bool tappable)
        : _letter(std::move(letter))
        , _admin(admin)
        , _tappable(tappable)
    {
        // The full label is kept as the button's text; paintEvent shortens it only for drawing.
        setText(label);
        setObjectName(QStringLiteral("member:") + label);
        setFixedHeight(54);
        // A disabled button emits no clicked signal, so a row without dots cannot open the member
        // actions.
        setEnabled(tappable);
        setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    QSize sizeHint() const override { return {300, 54}; }
    bool tappable() const { return _tappable; }
    const QString& letter() const { return _letter; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // Takes coordinates as for a left-to-right row and mirrors them for right-to-left. In a
        // row 300 wide the avatar at x 4 with width 38 has its right edge at 42, so it moves to
        // 300 - 42 = 258 and again ends 4 pixels from the border.
        const auto place = [&](double x, double y, double w, double h) {
            QRectF r(x, y, w, h);
            if (rtl)
                r.moveLeft(width() - r.right());
            return r;
        };
        const QRectF avatar = place(4, 8, 38, 38);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(avatar));
        p.drawEllipse(avatar);
        p.setPen(Qt::white);
        p.setFont(quorvelFont(15, 800));
        p.drawText(avatar, Qt::AlignCenter, _letter);
        const QFont font = quorvelFont(15);
        // The 160 pixels held back leave room for the avatar, the badge and the dots. In a row 300
        // wide a long name gets 140 pixels and ends at 194, the badge runs from 202 to 252 and the
        // dots' area starts at 276. A short name takes its own width plus 2, so the badge follows
        // it closely.
        const double labelWidth
            = std::min(QFontMetricsF(font).horizontalAdvance(text()) + 2, width() - 160.0);
        p.setFont(font);
        p.setPen(tokens.textPrimary);
        p.drawText(place(54, 0, labelWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetricsF(font).elidedText(text(), Qt::ElideRight, labelWidth));
        if (_admin) {
            const QRectF badge = place(54 + labelWidth + 8, 18, 50, 18);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(tokens.cyan, 0.14));
            p.drawRoundedRect(badge, 9, 9);
            p.setFont(quorvelFont(11, 700));
            p.setPen(tokens.cyan);
            p.drawText(badge, Qt::AlignCenter, L10n::of(this).t("group_admin_badge"));
        }
        if (_tappable) {
            p.setPen(Qt::NoPen);
            p.setBrush(tokens.textMuted);
            const QRectF dots = place(width() - 24, 0, 20, height());
            // With the row height of 54 the centres lie at 20, 27 and 34, so the middle dot sits
            // on the row's centre line.
            for (int i = 0; i < 3; ++i)
                p.drawEllipse(QPointF(dots.center().x(), height() / 2.0 - 7 + i * 7), 2, 2);
        }
    }

private:
    QString _letter;
    bool _admin;
    bool _tappable;
};

// A full-width text row of the info sheet ("End group for everyone", "Leave group"), named by its
// English text.
QPushButton* dangerRow(const QString& name, const QString& label)
{
    // The button has no parent yet; the layout it is added to gives it one, and it then goes with
    // the sheet's body.
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // Works on a copy and changes the text colour alone, so the other palette roles stay as they
    // were.
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(kDanger));
    button->setPalette(palette);
    button->setFont(quorvelFont(15, 700));
    return button;
}

// Asks for confirmation, leaves the group and reports the outcome in a snack on `context`. The
// result is true only when the state's leave() succeeded: a vanished context, an unknown
// conversation, a dialog that did not open and a declined question give false just as a failure
// does. The parameters are taken by value so that the coroutine frame keeps them across each
// suspension.
QCoro::Task<bool> leaveFlow(QPointer<QWidget> context, AppState* state, QString contactId)
{
    const Conversation* conversation = findConversation(*state, contactId);
    if (!context || !conversation)
        co_return false;
    // Copied before the first suspension, because the closing text needs the group after leave()
    // may have removed it. A conversation without a group passes null to the text helpers.
    const std::optional<Group> group = conversation->group;
    ConfirmQuestion question;
    question.title = groupinfo::leaveTitle(group ? &*group : nullptr, L10n::of(context));
    question.body = L10n::of(context).t("leave_group_body");
    question.confirmLabel = L10n::of(context).t("leave_confirm");
    question.destructive = true;
    question.name = QStringLiteral("leaveGroup");
    DialogRoute* route = showConfirmDialog(context, question);
    if (!route)
        co_return false;
    // Suspends until the dialog delivers its result. An invalid QVariant reads as false in
    // toBool(), so a dialog closed without a value counts as a refusal.
    const QVariant answer = co_await route->result();
    if (!answer.toBool())
        co_return false;
    const bool ok = co_await state->groups().leave(contactId);
    // The leave has been decided by now; a closed context costs just the snack, and the caller
    // still gets the result.
    if (context) {
        if (ok)
            showQuorvelSnack(
                context, groupinfo::leftText(group ? &*group : nullptr, L10n::of(context)), SnackKind::info);
        else
            showQuorvelSnack(context, L10n::of(context).t("group_leave_failed"), SnackKind::error);
    }
    co_return ok;
}

} // namespace

namespace groupsheets {

// Turns each entry of groupActionTiles into a sheet tile with a closure to run. The closures
// outlive this call, so they carry the id by value, the context as a QPointer and the state as a
// pointer, and none of them keeps the conversation found here.
void showGroupActions(QWidget* context, AppState& state, const QString& contactId)
{
    const Conversation* conversation = findConversation(state, contactId);
    if (!conversation)
        return;
    const std::optional<Group> group = conversation->group;
    const QString title = homelocal::contactDisplayLocal(state, conversation->contact);
    // Read once for the whole sheet, so the label and the glyph of the mute tile describe the same
    // moment.
    const bool muted = homelocal::isMutedChatLocal(state, contactId);
    QPointer<QWidget> guard = context;
    AppState* s = &state;
    QList<chatrowactions::SheetTile> tiles;
    for (const groupinfo::Tile& tile : groupinfo::groupActionTiles(
             group ? &*group : nullptr, state.account().accountId(), muted, L10n::of(context))) {
        std::function<void()> run;
        switch (tile.id) {
        case groupinfo::GroupTile::info:
            run = [guard, s, contactId] {
                if (guard)
                    showGroupInfo(guard, *s, contactId);
            };
            break;
        case groupinfo::GroupTile::mute:
            // No widget is needed here, so the toggle goes ahead even if the context has closed.
            run = [s, contactId] { homelocal::toggleMuteLocal(*s, contactId); };
            break;
        case groupinfo::GroupTile::leave:
            run = [guard, s, contactId] {
                // The coroutine lambda captures nothing on purpose: parameters are copied into the
                // coroutine frame, while captures would stay in the closure object, which is gone
                // once `run` returns. The other tasks below follow the same pattern. The bool from
                // leaveFlow is dropped because there is no info sheet to close or rebuild here.
                auto task = [](QPointer<QWidget> g, AppState* st, QString id) -> QCoro::Task<void> {
                    co_await leaveFlow(g, st, id);
                };
                auto running = task(guard, s, contactId);
                runOnState(*s, std::move(running));
            };
            break;
        case groupinfo::GroupTile::remove:
            run = [guard, s, contactId] {
                if (guard)
                    chatrowactions::deleteWithQuestion(guard, *s, contactId);
            };
            break;
        }
        tiles.append({tile.label, tile.danger, run, groupinfo::tileGlyph(tile.id, muted), std::nullopt});
    }
    chatrowactions::showTileSheet(context, title, tiles, QStringLiteral("groupActions"));
}

// `context` serves twice: the sheet is shown from it, and it is passed on as the row on which
// leave() later puts its question and snack.
SheetRoute* showGroupInfo(QWidget* context, AppState& state, const QString& contactId)
{
    const Conversation* conversation = findConversation(state, contactId);
    if (!conversation || !conversation->group)
        return nullptr;
    auto* sheet = new GroupInfoSheet(state, contactId, context);
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.maxHeightFraction = 0.8;
    options.name = QStringLiteral("groupInfo");
    return showSheet(context, sheet, options);
}

} // namespace groupsheets

// ---- GroupInfoSheet

GroupInfoSheet::GroupInfoSheet(AppState& state, QString contactId, QPointer<QWidget> row)
    : _state(state)
    , _contactId(std::move(contactId))
    , _row(std::move(row))
{
    setObjectName(QStringLiteral("GroupInfoSheet"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(20, 8, 20, 16);
    rebuild();
    // Subscribed after the first build, so a change batch finds a body in place. The handler
    // captures a bare `this`, which holds only as long as the subscription in _changes ends no
    // later than the sheet.
    _changes = _state.changes().subscribe(
        screenchanges::groupInfo(), [this](const StateChangeBatch&) { rebuild(); });
}

// _column is tested because rebuild() cannot work before the constructor has made the layout.
// Comparing with _language avoids a needless second build when the sheet is moved into a window of
// the same language.
void GroupInfoSheet::changeEvent(QEvent* event)
{
    // Built before it joins the window: once it is in one (or the language changes), its texts
    // follow that window's language.
    if (_column && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        && L10n::of(this).languageCode() != _language)
        rebuild();
    // Called for every event, including those that led to a rebuild, so Qt's own handling still
    // takes place.
    QWidget::changeEvent(event);
}

GroupInfoSheet::~GroupInfoSheet()
{
    // Ended before the members are destroyed. They go in reverse order of declaration, so
    // _memberRows and _view would be gone before _changes, and a change arriving in between would
    // make rebuild() touch dead members.
    _changes.reset();
}

// Searches anew on each call, so the answer reflects the current state. The pointer is borrowed
// and not to be kept across a co_await; null means the conversation or its group is gone, and
// callers then do nothing.
const Group* GroupInfoSheet::group() const
{
    const Conversation* conversation = findConversation(_state, _contactId);
    return conversation && conversation->group ? &*conversation->group : nullptr;
}

void GroupInfoSheet::rebuild()
{
    // Deleting the body destroys its widgets and their connections, so pointers to earlier rows
    // and buttons are dead and _memberRows has to be emptied with it. On the first call _body is
    // null and the delete does nothing.
    delete _body;
    _body = new QWidget;
    _memberRows.clear();
    _column->addWidget(_body);
    const Group* g = group();
    const Conversation* conversation = findConversation(_state, _contactId);
    // When the group has vanished the sheet stays open with an empty body, and _view and _language
    // keep the values of the last full build.
    if (!g || !conversation)
        return;
    const L10n l10n = L10n::of(this);
    // Recorded for changeEvent, which rebuilds when the window's language differs from this one.
    _language = l10n.languageCode();
    // The flags in the view decide which tools appear below, so the rights are worked out in one
    // place for the whole build.
    _view = groupinfo::infoView(*g, _state.account().accountId(), l10n);
    auto* column = new QVBoxLayout(_body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // Header: the group avatar (an admin changes the photo with a tap), the label and the count.
    auto* avatar
        = new InitialsAvatar(conversation->contact.initials(), 48, false, std::nullopt, g->avatarPath, true);
    avatar->setObjectName(QStringLiteral("groupAvatar"));
    auto* avatarButton = new QPushButton;
    avatarButton->setObjectName(QStringLiteral("groupPhoto"));
    avatarButton->setFlat(true);
    avatarButton->setFixedSize(56, 56);
    auto* avatarLayout = new QVBoxLayout(avatarButton);
    avatarLayout->setContentsMargins(0, 0, 0, 0);
    avatarLayout->addWidget(avatar, 0, Qt::AlignCenter);
    // Lets mouse events through to the button underneath. The avatar covers the middle 48 of the
    // button's 56 pixels, just where a tap is aimed.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without admin rights the photo is still shown, but the disabled button emits no clicks.
    avatarButton->setEnabled(_view.admin);
    connect(avatarButton, &QPushButton::clicked, this, [this] {
        // The platform picker: a non-blocking file dialog, then the group photo operation.
        QPointer<GroupInfoSheet> self = this;
        const L10n l10n = L10n::of(this);
        auto* dialog = new QFileDialog(this, l10n.t("group_photo_title"), QString(),
            l10n.t("images_filter").arg(QStringLiteral("*.png *.jpg *.jpeg *.webp")));
        // open() returns at once, so the dialog must live beyond this handler. It deletes itself
        // on closing, and as a child of the sheet it also goes when the sheet is destroyed first.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::ExistingFile);
        connect(dialog, &QFileDialog::fileSelected, this, [self, id = _contactId](const QString& path) {
            if (!self)
                return;
            QFile file(path);
            // A file can be chosen and still fail to open, for example for lack of read
            // permission; nothing is sent then.
            if (!file.open(QIODevice::ReadOnly)) {
                showQuorvelSnack(self, L10n::of(self).t("photo_picker_failed"), SnackKind::error);
                return;
            }
            auto task = [](QPointer<GroupInfoSheet> sheet, AppState* state, QString conversationId,
                            QByteArray photo) -> QCoro::Task<void> {
                const bool ok = co_await state->groups().setAvatar(conversationId, photo);
                // The sheet may have closed while setAvatar() was pending, and then there is
                // nowhere to show a snack. This task does not rebuild the sheet itself; the header
                // takes up a new avatarPath at the next rebuild().
                if (!sheet)
                    co_return;
                if (ok)
                    showQuorvelSnack(sheet, L10n::of(sheet).t("group_photo_updated"), SnackKind::success);
                else
                    showQuorvelSnack(
                        sheet, groupErrorOr(sheet, *state, "group_photo_failed"), SnackKind::error);
            };
            // readAll() is evaluated before the coroutine starts, so the task owns the bytes and
            // no longer needs the file, which closes when this handler returns.
            auto running = task(self, &self->_state, id, file.readAll());
            runOnState(self->_state, std::move(running));
        });
        dialog->open();
    });
    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    auto* label = new StartLabel(
        homelocal::contactDisplayLocal(_state, conversation->contact), quorvelFont(18, 900), Tone::primary);
    label->setObjectName(QStringLiteral("groupLabel"));
    label->setWordWrap(false);
    auto* members = new StartLabel(_view.membersLine, quorvelFont(13), Tone::secondary);
    members->setObjectName(QStringLiteral("membersLine"));
    titleColumn->addWidget(label);
    titleColumn->addWidget(members);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(avatarButton);
    // The stretch of 1 gives the spare width to the titles, so the photo keeps its size and the
    // rename button sits at the far end.
    headerRow->addWidget(titles, 1);
    if (_view.admin) {
        auto* renameButton = new IconButton(Icon::edit, Tone::cyan, false);
        renameButton->setObjectName(QStringLiteral("Rename group"));
        renameButton->setToolTip(l10n.t("rename_group"));
        connect(renameButton, &QAbstractButton::clicked, this, [this] { rename(); });
        headerRow->addWidget(renameButton);
    }
    column->addWidget(header);

    if (_view.showDescription) {
        // A prompt is drawn in the muted tone to set it apart from a description somebody wrote.
        auto* description = new StartLabel(
            _view.description, quorvelFont(14), _view.descriptionIsPrompt ? Tone::muted : Tone::secondary);
        description->setObjectName(QStringLiteral("description"));
        // Limits the text to three lines plus 4 pixels of slack: a line spacing of 17 gives 17 * 3
        // + 4 = 55. The font has to match the label's, or the limit would cut through a line.
        description->setMaximumHeight(QFontMetrics(quorvelFont(14)).lineSpacing() * 3 + 4);
        auto* line = new QWidget;
        auto* lineRow = new QHBoxLayout(line);
        lineRow->setContentsMargins(0, 0, 0, 0);
        lineRow->addWidget(description, 1);
        if (_view.admin) {
            auto* edit = new IconButton(Icon::edit, Tone::muted, false);
            edit->setObjectName(QStringLiteral("editDescription"));
            connect(edit, &QAbstractButton::clicked, this, [this] { editDescription(); });
            lineRow->addWidget(edit);
        }
        column->addWidget(line);
    }

    auto* membersHeader = new QWidget;
    auto* membersRow = new QHBoxLayout(membersHeader);
    membersRow->setContentsMargins(0, 8, 0, 0);
    membersRow->addWidget(
        new StartLabel(l10n.t("group_members_heading"), quorvelFont(11.5, 700, 1.2), Tone::muted), 1);
    if (_view.admin) {
        auto* add = new QPushButton(l10n.t("group_add_members_button"));
        add->setObjectName(QStringLiteral("addMembers"));
        add->setFlat(true);
        connect(add, &QPushButton::clicked, this, [this] { showAddMembers(); });
        membersRow->addWidget(add);
    }
    column->addWidget(membersHeader);

    const std::optional<QString> own = _state.account().accountId();
    for (const QString& member : g->members) {
        // Without an account id no member counts as the user, and each label then comes from
        // senderLabel.
        const bool me = own && *own == member;
        // The state names the user "You" in English; the sheet names them in the reader's language.
        const QString memberLabel = me ? l10n.t("member_you") : _state.groups().senderLabel(member);
        // Admins get no actions on their own row; leaving the group is handled by leave() instead.
        const bool tappable = _view.admin && !me;
        auto* row
            = new MemberRow(groupinfo::memberLetter(memberLabel), memberLabel, g->isAdmin(member), tappable);
        // The capture copies the id, since the member list being looped over may change before the
        // tap.
        connect(row, &QAbstractButton::clicked, this, [this, member] { showMemberActions(member); });
        column->addWidget(row);
        _memberRows.append(row);
    }

    if (_view.showEndGroup) {
        auto* end = dangerRow(QStringLiteral("End group for everyone"), l10n.t("end_group_everyone"));
        connect(end, &QPushButton::clicked, this, [this] { endGroup(); });
        column->addWidget(end);
    }
    // The note takes the place of the leave row, so a view with a footer note offers no leaving
    // from this sheet.
    if (!_view.footerNote.isEmpty()) {
        auto* note = new ThemedLabel(_view.footerNote, quorvelFont(13), Tone::muted, Qt::AlignCenter);
        note->setObjectName(QStringLiteral("footerNote"));
        column->addWidget(note);
    } else {
        auto* leaveRow = dangerRow(QStringLiteral("Leave group"), l10n.t("action_leave_group"));
        connect(leaveRow, &QPushButton::clicked, this, [this] { leave(); });
        column->addWidget(leaveRow);
    }
}

// Runs leaveFlow on the chat row while that still exists, otherwise on the sheet. The row is
// preferred because the snack then belongs to a widget outside the sheet, which closes after a
// successful leave.
void GroupInfoSheet::leave()
{
    auto task = [](QPointer<GroupInfoSheet> self, QPointer<QWidget> row, AppState* state,
                    QString id) -> QCoro::Task<void> {
        const bool left = co_await leaveFlow(row ? row : QPointer<QWidget>(self.data()), state, id);
        if (!self)
            co_return;
        if (left) {
            // Closes the top route only if its page contains this sheet. Without that test,
            // another route that had come to the top during the wait would be closed in its place.
            if (Navigator* navigator = Navigator::of(self);
                navigator && navigator->top() && navigator->top()->page()->isAncestorOf(self))
                navigator->top()->close();
        } else {
            // Also reached when the question was declined, because leaveFlow gives false for both;
            // the sheet then shows whatever the state holds now.
            self->rebuild();
        }
    };
    auto running = task(this, _row, &_state, _contactId);
    runOnState(_state, std::move(running));
}

void GroupInfoSheet::endGroup()
{
    const Group* g = group();
    if (!g)
        return;
    const L10n l10n = L10n::of(this);
    // The question is filled in while `g` is known to be valid. The coroutine gets it by value and
    // does not touch the group pointer.
    ConfirmQuestion question;
    question.title = l10n.t("end_group_title").arg(L10n::isolate(g->name));
    question.body = l10n.t("end_group_body");
    question.confirmLabel = l10n.t("end_group_confirm");
    question.destructive = true;
    question.name = QStringLiteral("endGroup");
    auto task = [](QPointer<GroupInfoSheet> self, AppState* state, ConfirmQuestion q,
                    QString conversationId) -> QCoro::Task<void> {
        // The sheet is tested even before the first wait, as the task holds it only weakly. A null
        // route, from a missing sheet or a dialog that did not open, ends the task without ending
        // the group.
        DialogRoute* route = self ? showConfirmDialog(self, q) : nullptr;
        if (!route)
            co_return;
        const QVariant answer = co_await route->result();
        // A sheet that closed while the question was open counts as a no: dissolve() is not
        // called, even if the answer was yes.
        if (!self || !answer.toBool())
            co_return;
        const bool ok = co_await state->groups().dissolve(conversationId);
        if (!self)
            co_return;
        if (!ok)
            showQuorvelSnack(self, groupErrorOr(self, *state, "group_end_failed"), SnackKind::error);
        // Success has no snack of its own; the rebuilt sheet shows the result. After a failure the
        // rebuild brings the sheet back in line with the state.
        self->rebuild();
    };
    auto running = task(this, &_state, question, _contactId);
    runOnState(_state, std::move(running));
}

// Offers actions that depend on whether the member is an admin when the sheet opens. The closures
// copy `member`, because the reference can point into a row's click handler, which a rebuild()
// destroys along with the row.
void GroupInfoSheet::showMemberActions(const QString& member)
{
    const Group* g = group();
    if (!g)
        return;
    const bool admin = g->isAdmin(member);
    QPointer<GroupInfoSheet> self = this;
    AppState* state = &_state;
    QList<chatrowactions::SheetTile> tiles;
    for (const groupinfo::MemberAction& action : groupinfo::memberActions(admin, L10n::of(this))) {
        tiles.append({action.label, action.danger,
            [self, state, tile = action.id, id = _contactId, member] {
                auto task = [](QPointer<GroupInfoSheet> sheet, AppState* st, groupinfo::MemberTile t,
                                QString conversationId, QString account) -> QCoro::Task<void> {
                    bool ok = false;
                    switch (t) {
                    case groupinfo::MemberTile::promote:
                        ok = co_await st->groups().promote(conversationId, account);
                        break;
                    case groupinfo::MemberTile::demote:
                        ok = co_await st->groups().demote(conversationId, account);
                        break;
                    case groupinfo::MemberTile::removeMember:
                        ok = co_await st->groups().removeMember(conversationId, account);
                        break;
                    }
                    if (!sheet)
                        co_return;
                    const std::optional<QString>& error = st->groups().error();
                    // A failure without an error text passes silently, unlike the operations that
                    // use groupErrorOr and its fallback.
                    if (!ok && error && !error->isEmpty())
                        showQuorvelSnack(sheet, statetexts::shown(L10n::of(sheet), *error), SnackKind::error);
                    sheet->rebuild();
                };
                auto running = task(self, state, tile, id, member);
                runOnState(*state, std::move(running));
            },
            groupinfo::memberGlyph(action.id), std::nullopt});
    }
    SheetRoute* route = chatrowactions::showTileSheet(
        this, _state.groups().senderLabel(member), tiles, QStringLiteral("memberActions"));
    // Rebuilds when the tile sheet closes, whatever was picked. That can happen before the chosen
    // operation has finished, which is why its task rebuilds once more at the end.
    if (route)
        route->onResult([self](const QVariant&) {
            if (self)
                self->rebuild();
        });
}

// Ticking a box sends nothing. The ticks gather in `picked`, the button closes the sheet with
// true, and the result handler then starts a single task for the whole list.
void GroupInfoSheet::showAddMembers()
{
    const Group* g = group();
    if (!g)
        return;
    const QList<Contact> candidates = _state.groups().addEligibleContacts(_contactId);
    if (candidates.isEmpty()) {
        showQuorvelSnack(this, L10n::of(this).t("group_all_members"), SnackKind::info);
        return;
    }
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("addMembersSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 8, 20, 16);
    column->addWidget(
        new ThemedLabel(L10n::of(this).t("add_members_title"), quorvelFont(17, 800), Tone::primary));
    // Shared between the checkbox handlers and the result handler, so the list survives even if
    // the checkboxes are destroyed before the result is handled.
    auto picked = std::make_shared<QStringList>(); // in the order of ticking
    for (const Contact& contact : candidates) {
        auto* box = new QCheckBox(homelocal::contactDisplayLocal(_state, contact));
        box->setObjectName(QStringLiteral("candidate:") + *contact.accountId);
        connect(box, &QCheckBox::toggled, box, [picked, account = *contact.accountId](bool on) {
            // Removing first rules out duplicates and moves an account ticked again to the end:
            // ticking A and B, then A off and on, leaves B, A.
            picked->removeAll(account);
            if (on)
                picked->append(account);
        });
        column->addWidget(box);
    }
    auto* addButton = new QPushButton(L10n::of(this).t("add_to_group"));
    addButton->setObjectName(QStringLiteral("Add to group"));
    column->addWidget(addButton);
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.maxHeightFraction = 0.7;
    options.name = QStringLiteral("addMembers");
    SheetRoute* route = showSheet(this, content, options);
    if (!route)
        return;
    // With the route as context object the connection ends together with it, so a late click
    // cannot reach a destroyed route.
    connect(addButton, &QPushButton::clicked, route, [route] { route->close(true); });
    QPointer<GroupInfoSheet> self = this;
    AppState* state = &_state;
    route->onResult([self, state, picked](const QVariant& result) {
        // A result that is not true, such as an invalid QVariant, adds nobody, and neither does
        // pressing the button with no box ticked.
        if (!self || !result.toBool() || picked->isEmpty())
            return;
        auto task = [](QPointer<GroupInfoSheet> sheet, AppState* st, QString conversationId,
                        QStringList accounts) -> QCoro::Task<void> {
            const int count = int(accounts.size());
            const bool ok = co_await st->groups().addMembers(conversationId, accounts);
            if (!sheet)
                co_return;
            if (ok)
                showQuorvelSnack(
                    sheet, groupinfo::addedMembersText(count, L10n::of(sheet)), SnackKind::success);
            else
                showQuorvelSnack(sheet, groupErrorOr(sheet, *st, "group_add_failed"), SnackKind::error);
            sheet->rebuild();
        };
        // Dereferencing copies the list, so the task has its own and does not depend on the shared
        // one.
        auto running = task(self, state, self->_contactId, *picked);
        runOnState(*state, std::move(running));
    });
}

void GroupInfoSheet::editDescription()
{
    const Group* g = group();
    if (!g)
        return;
    chatrowactions::TextQuestion question;
    const L10n l10n = L10n::of(this);
    question.title = l10n.t("group_description_title");
    question.text = g->description;
    question.hint = l10n.t("group_description_hint");
    question.maxLength = groupmeta::kMaxDescriptionChars;
    question.multiLine = true;
    question.name = QStringLiteral("groupDescription");
    DialogRoute* route = chatrowactions::showTextDialog(this, question);
    if (!route)
        return;
    QPointer<GroupInfoSheet> self = this;
    AppState* state = &_state;
    route->onResult([self, state](const QVariant& result) {
        // An invalid result means no text was handed back. An empty string is valid and goes on to
        // setDescription(), whereas rename() stops at blank text.
        if (!self || !result.isValid())
            return;
        auto task = [](QPointer<GroupInfoSheet> sheet, AppState* st, QString conversationId,
                        QString text) -> QCoro::Task<void> {
            const bool ok = co_await st->groups().setDescription(conversationId, text);
            if (!sheet)
                co_return;
            const std::optional<QString>& error = st->groups().error();
            if (!ok && error && !error->isEmpty())
                showQuorvelSnack(sheet, statetexts::shown(L10n::of(sheet), *error), SnackKind::error);
            // Runs after failure too, so the sheet shows the description the state really holds,
            // not the one typed.
            sheet->rebuild();
        };
        auto running = task(self, state, self->_contactId, result.toString());
        runOnState(*state, std::move(running));
    });
}

void GroupInfoSheet::rename()
{
    const Group* g = group();
    if (!g)
        return;
    chatrowactions::TextQuestion question;
    const L10n l10n = L10n::of(this);
    question.title = l10n.t("rename_group");
    question.text = g->name;
    question.hint = l10n.t("group_name_hint");
    question.maxLength = groupmeta::kMaxNameChars;
    question.capitalizeWords = true;
    question.name = QStringLiteral("renameGroup");
    DialogRoute* route = chatrowactions::showTextDialog(this, question);
    if (!route)
        return;
    QPointer<GroupInfoSheet> self = this;
    AppState* state = &_state;
    route->onResult([self, state](const QVariant& result) {
        // Trimming happens before the test, so a name of spaces alone is dropped like a cancelled
        // dialog, while \"  Team  \" is sent as \"Team\".
        if (!self || !result.isValid() || result.toString().trimmed().isEmpty())
            return;
        const QString name = result.toString().trimmed();
        auto task = [](QPointer<GroupInfoSheet> sheet, AppState* st, QString conversationId,
                        QString n) -> QCoro::Task<void> {
            const bool ok = co_await st->groups().rename(conversationId, n);
            if (!sheet)
                co_return;
            // The snack repeats the name that was sent; the header label is read from the state
            // again by the rebuild below.
            if (ok)
                showQuorvelSnack(sheet,
                    L10n::of(sheet).t("renamed_to").arg(L10n::isolate(QStringLiteral("::") + n)),
                    SnackKind::success);
            else
                showQuorvelSnack(sheet, groupErrorOr(sheet, *st, "group_rename_failed"), SnackKind::error);
            sheet->rebuild();
        };
        auto running = task(self, state, self->_contactId, name);
        runOnState(*state, std::move(running));
    });
}
