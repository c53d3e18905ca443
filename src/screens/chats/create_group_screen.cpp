/*
 * Builds a page where the user names a group, picks its contacts from a list and creates it. Taps
 * on rows, edits of the name and subscribed state changes all end in refresh(), which compares the
 * eligible contacts with the rows shown, rebuilds them when they differ, and then sets the checks,
 * the dimming, the count line and the button's handler. The picks live in the page as account ids
 * in the order they were tapped; a row holds a mere copy of its own state for painting. The limits
 * and texts come from the free functions in newgroup, which touch no widget. create() hands the
 * name and picks to the group book and then opens the conversation it gets back, or shows the
 * error.
 */
#include "screens/chats/create_group_screen.h"

#include "app/navigator.h"
#include "app/state_texts.h"
#include "models/conversation.h"
#include "screens/chats/home_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/groups/group_book.h"
#include "state/groups/group_canonical.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

// ---- Rules

namespace newgroup {

bool full(int picks)
{
    // The user counts as one member: 30 picks make 31 and leave room, 31 picks make 32 and the
    // group is full.
    return picks + 1 >= kMaxMembers;
}

bool canCreate(const QString& name, int picks)
{
    // Trimmed for the test alone, so a name of three spaces does not count however many contacts
    // are picked.
    return !name.trimmed().isEmpty() && picks >= 1;
}

QString countLine(int picks, bool anyEligible, const L10n& l10n)
{
    // With nobody to pick, a count would tell the user nothing, so this text wins even over a
    // count of 0.
    if (!anyEligible)
        return l10n.t("group_needs_contacts");
    return l10n.t("group_picks").arg(picks).arg(kMaxPicks);
}

void toggle(QStringList& picks, const QString& account)
{
    // removeOne() returns false when the account is not in the list, so one call both tests and
    // removes. An account picked again after removal goes to the end.
    if (!picks.removeOne(account))
        picks.append(account);
}

bool rowEnabled(bool isFull, bool picked)
{
    // A picked row stays enabled in a full group; otherwise no pick could be taken back to make
    // room.
    return picked || !isFull;
}

QString createError(const std::optional<QString>& groupError, const L10n& l10n)
{
    // A missing error and an empty one are treated alike, so the user does not get a blank
    // message.
    return groupError && !groupError->isEmpty() ? statetexts::shown(l10n, *groupError)
                                                : l10n.t("st_group_create_failed");
}

} // namespace newgroup

// ---- GroupPickRow

namespace {

constexpr int kRowHeight = 64;
constexpr int kAvatar = 44;
constexpr int kCheck = 24;
constexpr int kSide = 16;

} // namespace

// The round check at the row's end: the brand gradient with a white mark when picked, else a ring.
class PickCheck : public QWidget {
public:
    explicit PickCheck(GroupPickRow* row)
        : _row(row)
    {
        // The mouse passes through to the row beneath, so a tap on the check counts as a tap on
        // the row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kCheck, kCheck);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0, 0, kCheck, kCheck);
        // The state is read from the row at paint time and not stored here, which is why
        // setPicked() must ask this widget to repaint.
        if (_row->picked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
            p.drawEllipse(box);
            // Five pixels off each side of the 24 pixel circle leave a 14 pixel mark.
            paintIcon(p, Icon::check, box.adjusted(5, 5, -5, -5), Qt::white);
        } else {
            p.setPen(QPen(QuorvelTokens::of(this).hairline, 2));
            p.setBrush(Qt::NoBrush);
            // The pen is 2 wide and centred on the outline, so moving the outline in by 1 keeps
            // the whole ring inside the widget.
            p.drawEllipse(box.adjusted(1, 1, -1, -1));
        }
    }

private:
    GroupPickRow* _row;
};

// A hairline between rows, under the names and not under the avatars.
class PickDivider : public QWidget {
public:
    explicit PickDivider(QWidget* parent)
        : QWidget(parent)
    {
        // rebuildPicker() finds the dividers by this name, so both places must use the same one.
        setObjectName(QStringLiteral("divider"));
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The last 14 is the spacing of the row's layout: 16 + 44 + 14 = 74, where the names
        // begin. A change to the row's spacing has to be made here too.
        const int inset = kSide + kAvatar + 14;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The gap belongs on the avatar's side: from the left edge normally, and at the right edge
        // when the layout is mirrored.
        p.fillRect(QRect(rtl ? 0 : inset, 0, width() - inset, 1), QuorvelTokens::of(this).hairline);
    }
};

// Laid over a dimmed row: the page colour at .55, so the row shows at about .45.
class RowVeil : public QWidget {
public:
    explicit RowVeil(QWidget* parent)
        : QWidget(parent)
    {
        // The veil covers the row but takes no mouse events itself; what stops the taps is the
        // disabled row.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), withOpacity(QuorvelTokens::of(this).bg, 0.55));
    }
};

GroupPickRow::GroupPickRow(
    QString account, QString initials, std::optional<QString> photo, QString label, QWidget* parent)
    : QAbstractButton(parent)
    , _account(std::move(account))
{
    // Reads the member, because the parameter has already been moved from.
    setObjectName(QStringLiteral("pick:") + _account);
    // paintEvent() does not draw this text; the label below shows it.
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* avatar = new InitialsAvatar(initials, kAvatar, false, std::nullopt, std::move(photo), false);
    // Children that ignore the mouse leave the whole row as one button.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(kSide, 0, kSide, 0);
    line->setSpacing(14);
    line->addWidget(avatar);
    auto* name = new ThemedLabel(label, quorvelFont(15.5, 600), Tone::primary);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setObjectName(QStringLiteral("pickName"));
    name->setMinimumWidth(0);
    // With an ignored width hint, a long name cannot make the row wider than the list, which has
    // no horizontal scroll bar.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _name = name;
    line->addWidget(name, 1, Qt::AlignVCenter);
    _check = new PickCheck(this);
    line->addWidget(_check, 0, Qt::AlignVCenter);
    alignName();
    // Kept out of the layout, since it must cover the other children; resizeEvent() gives it its
    // size.
    _veil = new RowVeil(this);
    _veil->hide();
}

void GroupPickRow::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    // The veil does not exist until the end of the constructor.
    if (!_veil)
        return;
    _veil->setGeometry(rect());
    _veil->raise();
}

void GroupPickRow::setPicked(bool picked)
{
    // refresh() calls this for each row on every keystroke, so an unchanged state must cost no
    // repaint.
    if (picked == _picked)
        return;
    _picked = picked;
    _check->update();
}

void GroupPickRow::alignName()
{
    // A name aligns by its own text's direction unless told the side: keep it at the start.
    if (!_name)
        return;
    // AlignAbsolute matters: without it Qt mirrors left and right in a right-to-left layout, and
    // the AlignRight chosen here would end up on the left.
    const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    _name->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | side);
}

void GroupPickRow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LayoutDirectionChange)
        alignName();
    QAbstractButton::changeEvent(event);
}

void GroupPickRow::setDimmed(bool dimmed)
{
    if (dimmed == _dimmed)
        return;
    _dimmed = dimmed;
    // A disabled button emits no clicked signal, so the tap never reaches the page.
    setEnabled(!dimmed);
    _veil->setVisible(dimmed);
    _veil->raise();
}

void GroupPickRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    // The background is painted while the row is held down; at other times the page shows through.
    if (isDown())
        p.fillRect(rect(), withOpacity(tokens.raised, 0.5));
}

// ---- CreateGroupScreen

CreateGroupScreen::CreateGroupScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("CreateGroupScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 16);
    layout->setSpacing(12);

    _title = ThemedLabel::keyed("new_group", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary);
    layout->addWidget(backTopBar(this, _title));

    // The name.
    _name = new QLineEdit;
    _name->setObjectName(QStringLiteral("groupName"));
    _name->setMaxLength(groupmeta::kMaxNameChars);
    styleBareField(_name, quorvelFont(16, 600));
    // Typing can make the name valid or blank, and refresh() then gives or takes the button's
    // handler.
    connect(_name, &QLineEdit::textChanged, this, [this] { refresh(); });
    auto* nameRow = rowOf({new GradientIcon(Icon::group, 22), _name}, 10, Qt::AlignLeading);
    nameRow->layout()->setAlignment(Qt::AlignVCenter);
    // Item 1 is the text field, which takes the width the icon leaves.
    static_cast<QHBoxLayout*>(nameRow->layout())->setStretch(1, 1);
    auto* nameBox = new EntryBox(nameRow, QMargins(14, 8, 14, 8));
    auto* nameWrap = new QWidget;
    auto* nameLine = new QVBoxLayout(nameWrap);
    nameLine->setContentsMargins(16, 0, 16, 0);
    nameLine->addWidget(nameBox);
    layout->addWidget(nameWrap);

    // The count line.
    _count = new ThemedLabel(QString(), quorvelFont(12.5, 500), Tone::muted);
    _count->setObjectName(QStringLiteral("countLine"));
    _count->setWordWrap(true);
    auto* countRow = new QWidget;
    auto* countLine = new QHBoxLayout(countRow);
    countLine->setContentsMargins(20, 0, 20, 0);
    countLine->setSpacing(6);
    countLine->addWidget(new ToneIcon(Icon::group, Tone::muted, 14));
    countLine->addWidget(_count, 1);
    layout->addWidget(countRow);

    // The picker, or the empty picker.
    auto* scroll = new QScrollArea;
    _scroll = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    _picker = new QWidget;
    _pickerColumn = new QVBoxLayout(_picker);
    _pickerColumn->setContentsMargins(0, 0, 0, 0);
    _pickerColumn->setSpacing(0);
    // This stretch stays the last item: rows are inserted before it, so a short list is packed at
    // the top.
    _pickerColumn->addStretch();
    scroll->setWidget(_picker);
    // Must follow setWidget(), which turns the background fill on.
    _picker->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);

    _empty = new QWidget;
    _empty->setObjectName(QStringLiteral("emptyPicker"));
    auto* emptyColumn = new QVBoxLayout(_empty);
    emptyColumn->addStretch();
    emptyColumn->addWidget(new IconOrb(Icon::group, QColor(0xFF1976F3u), 64), 0, Qt::AlignCenter);
    emptyColumn->addSpacing(12);
    emptyColumn->addWidget(
        ThemedLabel::keyed("group_none_title", quorvelFont(17, 800), Tone::primary, Qt::AlignCenter));
    auto* emptyBody = ThemedLabel::keyed("group_none_body", quorvelFont(13.5), Tone::muted, Qt::AlignCenter);
    emptyBody->setWordWrap(true);
    emptyColumn->addWidget(emptyBody);
    emptyColumn->addStretch();
    // Has the same stretch as the scroll area. refresh() shows one of the two, and that one fills
    // the space.
    layout->addWidget(_empty, 1);

    // Made without a label; retranslate() sets it.
    _create = new GradientButton(QString(), {}, false, Icon::arrowForward, 56);
    _create->setObjectName(QStringLiteral("createGroup"));
    auto* buttonWrap = new QWidget;
    auto* buttonLine = new QVBoxLayout(buttonWrap);
    buttonLine->setContentsMargins(16, 0, 16, 0);
    buttonLine->addWidget(_create);
    layout->addWidget(buttonWrap);

    _changes = _state.changes().subscribe(
        screenchanges::createGroup(), [this](const StateChangeBatch&) { refresh(); });
    refresh();
    retranslate();
    alignTexts();
    _name->setFocus();
}

CreateGroupScreen::~CreateGroupScreen()
{
    // The callback captures this page, so the subscription ends before anything of the page is
    // torn down.
    _changes.reset();
}

void CreateGroupScreen::alignTexts()
{
    // Labels align by their own text's direction unless told the side: keep them at the start.
    const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    if (_count)
        _count->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | side);
    if (_title)
        _title->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | side);
}

void CreateGroupScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LayoutDirectionChange)
        alignTexts();
    // Built before it joins the window: the texts follow the window's language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate();
    QWidget::changeEvent(event);
}

void CreateGroupScreen::retranslate()
{
    // Change events can arrive during construction. The button is made after the name field and
    // the count line, so once it exists they do too.
    if (!_create)
        return;
    const L10n l10n = L10n::of(this);
    _name->setPlaceholderText(l10n.t("group_name_hint"));
    _create->setLabel(l10n.t("group_create"), Icon::arrowForward);
    _count->setPlainText(newgroup::countLine(int(_picks.size()), !_listed.isEmpty(), l10n));
}

QList<GroupPickRow*> CreateGroupScreen::rows() const
{
    return _picker->findChildren<GroupPickRow*>(QString(), Qt::FindDirectChildrenOnly);
}

void CreateGroupScreen::toggle(const QString& account)
{
    const bool picked = _picks.contains(account);
    // Checked here as well as through the dimming, since this method can be called without a row.
    // At 31 picks a new account is ignored, while a picked one is still removed.
    if (!newgroup::rowEnabled(newgroup::full(int(_picks.size())), picked))
        return;
    newgroup::toggle(_picks, account);
    refresh();
}

void CreateGroupScreen::rebuildPicker()
{
    for (GroupPickRow* old : rows()) {
        _pickerColumn->removeWidget(old);
        // deleteLater() leaves the row a child until the event loop runs, so it is hidden at once.
        // Deletion has to wait because a row's own click can lead here through toggle() and
        // refresh().
        old->hide();
        old->deleteLater();
    }
    for (QWidget* divider :
        _picker->findChildren<QWidget*>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly)) {
        _pickerColumn->removeWidget(divider);
        divider->deleteLater();
    }
    _listed.clear();
    // Counts layout positions, dividers included: three contacts give rows at 0, 2 and 4 with
    // dividers at 1 and 3, and the stretch moves to 5.
    int at = 0;
    for (const Contact& contact : _state.groups().eligibleContacts()) {
        // The same filter as in refresh(). If they differed, the two lists would not match and
        // each refresh would rebuild the picker.
        if (!contact.accountId)
            continue;
        if (at > 0) {
            // A hairline under the names, not under the avatars.
            auto* divider = new PickDivider(_picker);
            _pickerColumn->insertWidget(at++, divider);
        }
        // Copied so that the click handler owns its id after the loop's contact is gone.
        const QString account = *contact.accountId;
        auto* row = new GroupPickRow(account, homelocal::contactInitialsLocal(_state, contact),
            homelocal::peerAvatarPathForLocal(_state, contact.accountId),
            homelocal::contactDisplayLocal(_state, contact), _picker);
        connect(row, &QAbstractButton::clicked, this, [this, account] { toggle(account); });
        _pickerColumn->insertWidget(at++, row);
        _listed.append(account);
    }
}

void CreateGroupScreen::refresh()
{
    QStringList listed;
    for (const Contact& contact : _state.groups().eligibleContacts()) {
        if (contact.accountId)
            listed.append(*contact.accountId);
    }
    // The comparison covers order as well as content, so a reordered contact list also rebuilds
    // the rows. When nothing differs the widgets are kept, and typing a name does not recreate
    // them.
    if (listed != _listed || rows().size() != listed.size())
        rebuildPicker();
    const bool any = !_listed.isEmpty();
    _empty->setVisible(!any);
    _scroll->setVisible(any);
    _count->setPlainText(newgroup::countLine(int(_picks.size()), any, L10n::of(this)));
    const bool isFull = newgroup::full(int(_picks.size()));
    for (GroupPickRow* row : rows()) {
        const bool picked = _picks.contains(row->account());
        row->setPicked(picked);
        // The 31st pick dims all unpicked rows, and taking one back lights them again.
        row->setDimmed(!newgroup::rowEnabled(isFull, picked));
    }
    // The button holds a handler just while the name and picks allow creation; an empty one takes
    // it away.
    if (newgroup::canCreate(_name->text(), int(_picks.size())))
        _create->setOnTap([this] { create(); });
    else
        _create->setOnTap({});
}

void CreateGroupScreen::create()
{
    // Repeats the button's condition, because create() is public and can be called directly.
    if (!newgroup::canCreate(_name->text(), int(_picks.size())))
        return;
    const std::optional<Conversation> made = _state.groups().create(_name->text(), _picks);
    if (!made) {
        showQuorvelSnack(
            this, newgroup::createError(_state.groups().error(), L10n::of(this)), SnackKind::error);
        // Name and picks are untouched, so the user can try again at once.
        return;
    }
    // In the wide layout this page stands in the detail pane: the conversation opens there in its place.
    if (TwoPaneScope* scope = TwoPaneScope::maybeOf(this)) {
        scope->onOpen(made->contact.id);
        // The pane does the opening here, so the navigator must not open the conversation a second
        // time.
        return;
    }
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        return;
    // The new group's conversation takes this page's place: going back leads to the chat list.
    const ConversationFactory factory = HomeScreen::factoryFor(this);
    navigator->replace(factory(made->contact.id, nullptr), pageRoute(QStringLiteral("chat")));
}
