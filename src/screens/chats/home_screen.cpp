/*
 * Builds the signed-in shell either as a rail with list and detail panes or as tabs over a bottom
 * bar, and rebuilds it when its width crosses the breakpoint. The current tab and the selected
 * contact id belong to the screen, while the widgets are disposable views that refreshTabs and
 * refreshDetail bring in line with those two values. Opening or closing a conversation changes the
 * selection and ends in refreshDetail, which replaces the pane's content only when the id to show
 * differs. Conversations found pushed above the screen in a wide window are taken off the
 * navigator and become the selection.
 */
#include "screens/chats/home_screen.h"

#include "app/navigator.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/calls/calls_screen.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/files_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/devices/devices_screen.h"
#include "screens/screen_parts.h"
#include "screens/settings/settings_screen.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"
#include "widgets/quorvel_logo.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The glyphs of the four tabs, outlined or filled, drawn on a 24-unit grid.
void paintTabGlyph(QPainter& p, int tab, bool filled, const QRectF& box, const QBrush& brush)
{
    // The transform, pen and brush set below must not leak out, since the tab item goes on to draw
    // its label with the same painter.
    p.save();
    p.translate(box.topLeft());
    // The scale applies to the outline as well: the 1.8 pen is 1.8 px wide in a 24-px box and
    // would be 3.6 px in a 48-px one.
    p.scale(box.width() / 24.0, box.height() / 24.0);
    QPainterPath path;
    switch (tab) {
    case 0: // chat bubble
        path.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
        path.moveTo(7, 16);
        path.lineTo(7, 21);
        path.lineTo(12, 16.5);
        break;
    case 1: // phone
        path.moveTo(6.5, 3);
        path.lineTo(10, 3);
        path.lineTo(11, 8);
        path.lineTo(8.5, 9.5);
        path.cubicTo(9.8, 12.3, 11.7, 14.2, 14.5, 15.5);
        path.lineTo(16, 13);
        path.lineTo(21, 14);
        path.lineTo(21, 17.5);
        path.cubicTo(21, 19.5, 19.5, 21, 17.5, 21);
        path.cubicTo(9.5, 20.5, 3.5, 14.5, 3, 6.5);
        path.cubicTo(3, 4.5, 4.5, 3, 6.5, 3);
        path.closeSubpath();
        break;
    case 2: // folder
        path.moveTo(3, 6);
        path.lineTo(9, 6);
        path.lineTo(11, 8);
        path.lineTo(21, 8);
        path.lineTo(21, 19);
        path.lineTo(3, 19);
        path.closeSubpath();
        break;
    default: { // gear
        const QPointF c(12, 12);
        // Sixteen points, 22.5 degrees apart, alternate between radius 9.5 and 7.5, which gives
        // eight teeth. Point 0 lies at (21.5, 12), point 1 at about (18.9, 14.9).
        for (int i = 0; i < 16; ++i) {
            const double a = i * M_PI / 8;
            const double r = (i % 2 == 0) ? 9.5 : 7.5;
            const QPointF point(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        path.closeSubpath();
        // A painter path fills by the odd-even rule unless told otherwise, so this circle inside
        // the outline becomes the hole of the filled gear.
        path.addEllipse(c, 3, 3);
        break;
    }
    }
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(brush);
        p.drawPath(path);
    } else {
        p.setPen(QPen(brush, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    p.restore();
}

// The stand-in conversation page: the contact id, a field standing for the composer, and a way back
// in the narrow layout.
class ConversationStandIn : public QWidget {
public:
    ConversationStandIn(const QString& contactId, QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("ChatDetailScreen"));
        // adoptPushedChats reads this property to recognise a pushed conversation, and a page
        // without it is left on the navigator. A page from another factory needs it too.
        setProperty("contactId", contactId);
        // The widgets below are made without a parent; adding them to this layout makes them
        // children of the page, which then owns them.
        auto* column = new QVBoxLayout(this);
        auto* back = new IconButton(Icon::arrowForward, Tone::primary, true);
        back->setObjectName(QStringLiteral("back"));
        // The navigator is looked up at the click and not in the constructor, because the detail
        // pane creates the page with a null parent and places it afterwards.
        connect(back, &QAbstractButton::clicked, this, [this] {
            if (Navigator* navigator = Navigator::of(this))
                navigator->maybePop();
        });
        column->addWidget(back, 0, Qt::AlignLeading);
        column->addStretch();
        auto* title = new ThemedLabel(contactId, quorvelFont(16, 700), Tone::primary, Qt::AlignCenter);
        title->setObjectName(QStringLiteral("title"));
        column->addWidget(title);
        column->addStretch();
        auto* composer = new QLineEdit;
        composer->setObjectName(QStringLiteral("composer"));
        composer->setPlaceholderText(L10n::of(parent).t("message_hint"));
        column->addWidget(composer);
    }
};

// What the detail pane shows with no conversation open.
class DetailPlaceholder : public QWidget {
public:
    DetailPlaceholder()
    {
        setObjectName(QStringLiteral("DetailPlaceholder"));
        auto* column = new QVBoxLayout(this);
        column->addStretch();
        column->addWidget(new QuorvelLogo(84), 0, Qt::AlignHCenter);
        column->addSpacing(8);
        column->addWidget(new GradientText(QStringLiteral("Quorvel"), quorvelFont(26, 900), Qt::AlignCenter));
        column->addSpacing(6);
        column->addWidget(
            ThemedLabel::keyed("home_select_chat", quorvelFont(14), Tone::secondary, Qt::AlignCenter));
        column->addSpacing(4);
        column->addWidget(rowOf({new ToneIcon(Icon::lock, Tone::muted, 12),
                                    ThemedLabel::keyed("home_e2e_note", quorvelFont(12), Tone::muted)},
            5));
        column->addStretch();
    }
};

} // namespace

// One tab item of the rail or the bottom bar.
class TabItem : public QAbstractButton {
public:
    TabItem(int index, bool rail)
        : _index(index)
        , _rail(rail)
    {
        setObjectName(QStringLiteral("tab:") + QString::fromLatin1(home::tabLabelKey(index)));
        setCursor(Qt::PointingHandCursor);
        setCheckable(true);
        setFixedHeight(rail ? 62 : 58);
        // The 12 px are the rail column's left and right margins of 6 px each, so an item fills
        // the rest of the rail exactly. Change the two together.
        if (rail)
            setFixedWidth(home::kRailWidth - 12);
    }
    QSize sizeHint() const override { return {60, _rail ? 62 : 58}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const bool selected = isChecked();
        if (selected && _rail) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(tokens.raised, 0.5));
            p.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 12, 12);
        }
        const double cx = width() / 2.0;
        // The 5-px slot: a glowing gradient dot on the selected item.
        if (selected) {
            // The dot ends at y 9, the icon takes 11 to 35 and the label 37 to 55, which fits both
            // item heights, 62 on the rail and 58 in the bar.
            const QRectF dot(cx - 2.5, 4, 5, 5);
            paintkit::drawShadows(
                p, dot, 2.5, {paintkit::BoxShadow{withOpacity(tokens.cyan, 0.7), {}, 6, 0}});
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(dot));
            p.drawEllipse(dot);
        }
        const QRectF icon(cx - 12, 11, 24, 24);
        const QString label = L10n::of(this).t(home::tabLabelKey(_index));
        const QFont font = quorvelFont(_rail ? 10.5 : 11.5, selected ? 800 : 500);
        const QRectF text(0, 37, width(), 18);
        if (selected) {
            paintkit::drawWithGradient(p, icon, brandGradient(icon),
                [&](QPainter& q) { paintTabGlyph(q, _index, true, icon, Qt::white); });
            GradientText::paint(p, text, Qt::AlignHCenter | Qt::AlignVCenter, label, font);
        } else {
            paintTabGlyph(p, _index, false, icon, tokens.textMuted);
            p.setFont(font);
            p.setPen(tokens.textMuted);
            p.drawText(text, Qt::AlignCenter, label);
        }
    }
    void changeEvent(QEvent* event) override
    {
        // The label is looked up anew in each paint and the size hint does not depend on it, so a
        // repaint is enough to show another language.
        if (event->type() == QEvent::LocaleChange)
            update();
        QAbstractButton::changeEvent(event);
    }

private:
    int _index;
    bool _rail;
};

namespace {

// A panel on the card colour at 96 % opacity, with a hairline on one edge.
class BarPanel : public QWidget {
public:
    explicit BarPanel(Qt::Edge hairline)
        : _edge(hairline)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.fillRect(rect(), withOpacity(tokens.card, 0.96));
        // Painting coordinates are not mirrored with the layout direction, so the right-edge line
        // is moved to x 0 by hand.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        switch (_edge) {
        case Qt::TopEdge:
            p.fillRect(QRect(0, 0, width(), 1), tokens.hairline);
            break;
        case Qt::RightEdge:
            p.fillRect(QRect(rtl ? 0 : width() - 1, 0, 1, height()), tokens.hairline);
            break;
        // Other edges draw no line. The rail passes the left edge and so lands here; its visible
        // border is the separate Hairline widget beside it.
        default:
            break;
        }
    }

private:
    Qt::Edge _edge;
};

class Hairline : public QWidget {
public:
    Hairline() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QuorvelTokens::of(this).hairline);
    }
};

} // namespace

ConversationFactory defaultConversationFactory()
{
    return [](const QString& contactId, QWidget* parent) -> QWidget* {
        return new ConversationStandIn(contactId, parent);
    };
}

// ---- TwoPaneScope

TwoPaneScope::TwoPaneScope(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("TwoPaneScope"));
}

TwoPaneScope* TwoPaneScope::maybeOf(const QWidget* context)
{
    // The scope test comes before the navigator test at each step up. A pane navigator carries the
    // marker property, so the walk passes through it to the scope around it, while an unmarked
    // navigator ends the search.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* scope = qobject_cast<TwoPaneScope*>(const_cast<QWidget*>(w)))
            return scope;
        // Routes pushed above the home screen are outside every scope; the pane's own are inside.
        if (qobject_cast<const Navigator*>(w) && !w->property(kPaneNavigatorProperty).toBool())
            return nullptr;
    }
    return nullptr;
}

void TwoPaneScope::setSelectedId(const std::optional<QString>& id)
{
    if (id == _selectedId)
        return;
    // The new id is stored before the signal goes out, so slots that read selectedId() see the new
    // value.
    _selectedId = id;
    Q_EMIT selectedIdChanged();
}

void TwoPaneScope::onOpen(const QString& contactId) const
{
    // A scope without callbacks ignores the request. In the home screen these lead to
    // openConversation and closePane, which in turn report back through setSelectedId.
    if (_open)
        _open(contactId);
}

void TwoPaneScope::onClose() const
{
    if (_close)
        _close();
}

void TwoPaneScope::setCallbacks(std::function<void(const QString&)> open, std::function<void()> close)
{
    _open = std::move(open);
    _close = std::move(close);
}

// ---- HomeScreen

HomeScreen::HomeScreen(AppState& state, ConversationFactory factory, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _factory(factory ? std::move(factory) : defaultConversationFactory())
{
    setObjectName(QStringLiteral("HomeScreen"));
    // This layout has to exist before buildLayout, which casts layout() to a QVBoxLayout and adds
    // the content to it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The width may not be the final one yet; resizeEvent rebuilds if the real width falls on the
    // other side of the breakpoint.
    buildLayout(home::isWide(width()));
    // The wake tap's request comes as an account change; the pane follows conversations coming or going.
    _changes = _state.changes().subscribe(
        ChangeFilter{ChangeKind::account | ChangeKind::contacts | ChangeKind::groups,
            ConversationChange::added | ConversationChange::gone},
        [this](const StateChangeBatch& batch) { onChanges(batch); });
    refresh();
}

HomeScreen::~HomeScreen() = default;

ConversationFactory HomeScreen::factoryFor(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* home = qobject_cast<const HomeScreen*>(w))
            return home->factory();
    }
    // Pages pushed above the home screen are not inside it: find the home screen of the navigator.
    if (Navigator* navigator = Navigator::of(context)) {
        // The first home screen in the route list wins. A route without a page is harmless, since
        // qobject_cast of null gives null.
        for (Route* route : navigator->routes()) {
            if (auto* home = qobject_cast<HomeScreen*>(route->page()))
                return home->factory();
        }
    }
    return defaultConversationFactory();
}

QWidget* HomeScreen::tabScreen(int index) const
{
    return index >= 0 && index < home::kTabCount ? _tabScreens[size_t(index)] : nullptr;
}

void HomeScreen::selectTab(int index)
{
    // The index goes straight into the array of tab screens, so one out of range is dropped here.
    // The current tab is let through on purpose, because refreshTabs has to restore its checked
    // state after a click.
    if (index < 0 || index >= home::kTabCount)
        return;
    _tab = index;
    refreshTabs();
}

void HomeScreen::refreshTabs()
{
    if (_stack) {
        // The screen must take its place before the index is set, since swapping it in can move
        // the stack's current index.
        ensureTab(_tab);
        _stack->setCurrentIndex(_tab);
    }
    if (_wide && _detailPane) {
        // A tab that fills both panes hides the detail pane; the conversation in it stays for the
        // way back to the chats.
        const bool both = home::tabFillsBothPanes(home::Tab(_tab));
        if (both) {
            // A fixed width sets both the minimum and the maximum, so both have to be released
            // before the stack can spread over the two panes.
            _stack->setMinimumWidth(0);
            _stack->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            _stack->setFixedWidth(home::kListPaneWidth);
        }
        _stack->setSizePolicy(both ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Preferred);
        _detailPane->setVisible(!both);
        if (_paneLine)
            _paneLine->setVisible(!both);
    }
    // Clicking the current tab unchecks its button first, as with other checkable buttons. Setting
    // each item from the current tab puts that right and also clears the previously selected one.
    for (int i = 0; i < _items.size(); ++i)
        _items[i]->setChecked(i == _tab);
}

void HomeScreen::ensureTab(int index)
{
    // A reference into the array, so that the assignment in the switch records the screen and the
    // next call returns early.
    QWidget*& screen = _tabScreens[size_t(index)];
    if (screen)
        return;
    switch (home::Tab(index)) {
    case home::Tab::chats:
        screen = new ChatsScreen(_state);
        break;
    case home::Tab::calls:
        screen = new CallsScreen(_state);
        break;
    case home::Tab::files:
        screen = new FilesScreen(_state);
        break;
    case home::Tab::settings:
        screen = new SettingsScreen(_state);
        break;
    }
    // The stand-in keeps the tab's place until then.
    QWidget* standIn = _stack->widget(index);
    _stack->insertWidget(index, screen);
    _stack->removeWidget(standIn);
    delete standIn;
}

void HomeScreen::buildLayout(bool wide)
{
    // Crossing the breakpoint builds the tab screens afresh; the tab and the selection stay.
    if (_content) {
        // The old content disappears at once but is destroyed only on return to the event loop, as
        // the rebuild can start in the middle of handling an event.
        _content->hide();
        _content->deleteLater();
    }
    // These pointers refer to children of the old content and would dangle once it is deleted. The
    // tab and the selected id are left alone, and the two refresh calls at the end restore the
    // view from them.
    _escape = nullptr;
    _detail = nullptr;
    _detailPane = nullptr;
    _paneLine = nullptr;
    _detailFor.clear();
    _scope = nullptr;
    _items.clear();
    _wide = wide;
    _built = true;

    _stack = new QStackedWidget;
    _stack->setObjectName(QStringLiteral("tabs"));
    _tabScreens.fill(nullptr);
    // One empty page per tab makes stack indices equal tab numbers from the start, which lets
    // ensureTab fill them in whatever order they are visited.
    for (int i = 0; i < home::kTabCount; ++i)
        _stack->addWidget(new QWidget);

    const auto makeItem = [this](int index, bool rail) {
        auto* item = new TabItem(index, rail);
        connect(item, &QAbstractButton::clicked, this, [this, index] { selectTab(index); });
        _items.append(item);
        return item;
    };

    if (wide) {
        _scope = new TwoPaneScope;
        // The scope holds no logic of its own: a view inside it asks to open or close, and the
        // screen decides and reports the result back.
        _scope->setCallbacks([this](const QString& id) { openConversation(id); }, [this] { closePane(); });
        _content = _scope;
        auto* row = new QHBoxLayout(_scope);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* rail = new BarPanel(Qt::LeftEdge);
        rail->setObjectName(QStringLiteral("rail"));
        rail->setFixedWidth(home::kRailWidth);
        auto* railColumn = new QVBoxLayout(rail);
        railColumn->setContentsMargins(6, 18, 6, 14);
        railColumn->setSpacing(4);
        railColumn->addWidget(new QuorvelLogo(36), 0, Qt::AlignHCenter);
        railColumn->addSpacing(24);
        for (int i = 0; i < home::kTabCount; ++i)
            railColumn->addWidget(makeItem(i, true), 0, Qt::AlignHCenter);
        railColumn->addStretch();
        railColumn->addWidget(new ToneIcon(Icon::lock, Tone::muted, 14), 0, Qt::AlignHCenter);
        row->addWidget(rail);
        row->addWidget(new Hairline);
        // With its width fixed, the stack cannot use its share of the stretch and the detail pane
        // takes the remaining width. refreshTabs lifts this for tabs that fill both panes.
        _stack->setFixedWidth(home::kListPaneWidth);
        row->addWidget(_stack, 1);
        _paneLine = new Hairline;
        row->addWidget(_paneLine);
        _detailPane = new QWidget;
        _detailPane->setObjectName(QStringLiteral("detailPane"));
        auto* paneLayout = new QVBoxLayout(_detailPane);
        paneLayout->setContentsMargins(0, 0, 0, 0);
        row->addWidget(_detailPane, 1);
        // Escape closes the pane while the focus is inside it (its composer, for one), nowhere else.
        _escape = new QShortcut(QKeySequence(Qt::Key_Escape), _detailPane);
        _escape->setContext(Qt::WidgetWithChildrenShortcut);
        _escape->setAutoRepeat(true);
        connect(_escape, &QShortcut::activated, this, [this] {
            // A non-empty id means a conversation is showing and is closed. Otherwise the content
            // is the placeholder, for which the cast gives null, or a pane navigator, which goes
            // back one page if it can.
            if (!_detailFor.isEmpty())
                closePane();
            else if (auto* pages = qobject_cast<Navigator*>(_detail.data()); pages && pages->canPop())
                pages->maybePop();
        });
    } else {
        _content = new QWidget;
        auto* column = new QVBoxLayout(_content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(_stack, 1);
        auto* bar = new BarPanel(Qt::TopEdge);
        bar->setObjectName(QStringLiteral("bottomBar"));
        auto* barRow = new QHBoxLayout(bar);
        // The 1 px at the top keeps the items off the hairline that the bar paints there.
        barRow->setContentsMargins(0, 1, 0, 0);
        barRow->setSpacing(0);
        for (int i = 0; i < home::kTabCount; ++i)
            barRow->addWidget(makeItem(i, false), 1);
        column->addWidget(bar);
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(_content);
    // Both calls need the finished widgets: the first fills the current tab and sets the pane's
    // visibility, the second fills the pane for the remembered selection.
    refreshTabs();
    refreshDetail();
}

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = home::isWide(width());
    // Only a crossing of the breakpoint rebuilds. Resizing within one layout keeps the tab screens
    // and what they hold.
    if (wide != _wide)
        buildLayout(wide);
}

void HomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchNavigator();
}

void HomeScreen::watchNavigator()
{
    Navigator* navigator = Navigator::of(this);
    // Showing the screen again under the same navigator stops here, so the filter and the
    // connection are not added twice.
    if (navigator == _navigator)
        return;
    if (_navigator) {
        // After a move to another navigator the old one must no longer trigger adoption for this
        // screen.
        _navigator->removeEventFilter(this);
        disconnect(_navigator, nullptr, this, nullptr);
    }
    _navigator = navigator;
    if (!_navigator)
        return;
    _navigator->installEventFilter(this);
    // After the push or replace has finished: the stack is not changed inside its own signal.
    connect(_navigator, &Navigator::stackChanged, this,
        [this] { afterThisEvent(this, [this] { adoptPushedChats(); }); });
}

bool HomeScreen::eventFilter(QObject* watched, QEvent* event)
{
    // Widening the window changes no route, so stackChanged alone would miss conversations already
    // pushed in a narrow one.
    if (watched == _navigator && event->type() == QEvent::Resize)
        afterThisEvent(this, [this] { adoptPushedChats(); });
    return QWidget::eventFilter(watched, event);
}

void HomeScreen::adoptPushedChats()
{
    // The navigator's width counts here, as this screen may not have been given its new size yet.
    if (!_navigator || !home::isWide(_navigator->width()))
        return;
    const QList<Route*> routes = _navigator->routes();
    // Stays -1 when this screen is not among the routes, in which case nothing is above it to
    // adopt.
    qsizetype mine = -1;
    for (qsizetype i = 0; i < routes.size(); ++i) {
        if (routes[i]->page() == this)
            mine = i;
    }
    if (mine < 0)
        return;
    QList<Route*> chats;
    QString shown;
    for (qsizetype i = mine + 1; i < routes.size(); ++i) {
        Route* route = routes[i];
        const QString id = route->page() ? route->page()->property("contactId").toString() : QString();
        // Anything else above (a sheet, a settings page) stays as the user left it.
        if (route->name() != QLatin1String("chat") || id.isEmpty())
            return;
        // With routes home, chat a, chat b, both chats are collected and b, the last, is the one
        // to show. With a sheet above chat a the loop returns before a single route has been
        // removed.
        chats.append(route);
        shown = id;
    }
    if (chats.isEmpty())
        return;
    // Removal runs from the top down, on a list completed beforehand, so no index into the
    // navigator's own routes is used while they change.
    for (qsizetype i = chats.size() - 1; i >= 0; --i)
        _navigator->removeRoute(chats[i]);
    _selectedId = shown;
    // If this screen is still narrow although the navigator is wide, refreshDetail does nothing
    // and the selection waits for the resize that builds the wide layout.
    const bool wide = home::isWide(width());
    if (wide != _wide)
        buildLayout(wide);
    else
        refreshDetail();
}

void HomeScreen::refresh()
{
    if (_state.account().takeNavToChats())
        _tab = 0;
    refreshTabs();
    refreshDetail();
}

void HomeScreen::onChanges(const StateChangeBatch& batch)
{
    // A tap on a notification asks for the chats tab, whatever else the pass changed.
    if (_state.account().takeNavToChats()) {
        // Only the tab changes; the selected conversation stays in the pane.
        _tab = 0;
        refreshTabs();
    }
    // The pane follows the selected conversation: only a conversation coming or going (or a change
    // of account, contacts or groups that may make one) can change what it shows.
    if (batch.has(ChangeKind::account | ChangeKind::contacts | ChangeKind::groups)
        || batch.touchesAny(ConversationChange::added | ConversationChange::gone))
        refreshDetail();
}

void HomeScreen::refreshDetail()
{
    // In the narrow layout there is no pane, but the selection is still remembered and shown when
    // a wide layout is built.
    if (!_wide || !_detailPane)
        return;
    // A selection whose conversation is gone shows the placeholder, and again the conversation
    // should one with the same contact id come back.
    const QList<Conversation> conversations = homelocal::conversationsLocal(_state);
    const int found = home::selectedConversation(conversations, _selectedId);
    const QString shown = found >= 0 ? conversations[found].contact.id : QString();
    // The scope hears of the conversation actually found, not of the remembered id, so the list
    // does not mark one that is gone. This comes before the early return, and listeners run while
    // the old content is still in place.
    _scope->setSelectedId(found >= 0 ? std::optional<QString>(shown) : std::nullopt);
    // Keeps the existing page, with any text being typed in it, when the change concerned
    // something else. With "a" showing and another contact added, both ids are "a" and nothing is
    // rebuilt.
    if (_detail && shown == _detailFor)
        return;
    if (_detail) {
        // Deletion is deferred because the call can come from inside this very widget, for example
        // from Escape pressed in its composer.
        _detail->hide();
        _detail->deleteLater();
    }
    _detailFor = shown;
    // The factory gets no parent; adding the result to the pane's layout below gives it one.
    QWidget* detail = shown.isEmpty() ? new DetailPlaceholder : _factory(shown, nullptr);
    detail->setProperty("paneKey", shown.isEmpty() ? QString() : QStringLiteral("pane-") + shown);
    _detailPane->layout()->addWidget(detail);
    _detail = detail;
}

void HomeScreen::openConversation(const QString& contactId)
{
    // The id need not have a conversation yet. Until one appears the pane gets no conversation
    // page, and the state change that adds it runs refreshDetail again.
    _selectedId = contactId;
    refreshDetail();
}

void HomeScreen::closePane()
{
    // With a page from showInPane in the pane this changes nothing, since no id is shown either
    // before or after; such a page is left through its own navigator.
    _selectedId.reset();
    refreshDetail();
}

Route* HomeScreen::showInPane(QWidget* page, const QString& name)
{
    // The method takes ownership of the page even when it cannot show it, so a caller that gets
    // null must not touch the page again.
    if (!_wide || !_detailPane) {
        delete page;
        return nullptr;
    }
    // Were the selection kept, the next refreshDetail would replace the page with that
    // conversation.
    _selectedId.reset();
    _scope->setSelectedId(std::nullopt);
    if (_detail) {
        _detail->hide();
        _detail->deleteLater();
    }
    // No conversation is shown: a later refresh without a selection keeps the page.
    _detailFor.clear();
    // A new navigator is made on each call, so a second page replaces the first and its history
    // instead of stacking on it. Pages that should stack are pushed on the pane's navigator.
    auto* pages = new Navigator;
    pages->setObjectName(QStringLiteral("paneNavigator"));
    // Without this marker maybeOf would stop at this navigator, and pages in the pane would not
    // find the scope.
    pages->setProperty(TwoPaneScope::kPaneNavigatorProperty, true);
    if (Navigator* window = Navigator::of(this))
        pages->setAnimationsEnabled(window->animationsEnabled());
    RouteOptions still = pageRoute(QStringLiteral("placeholder"));
    still.transitionMs = 0;
    // The placeholder is the bottom route, so going back from the page uncovers it and leaves no
    // empty pane. Its transition time is zero because only the page itself should move in.
    pages->push(new DetailPlaceholder, still);
    _detailPane->layout()->addWidget(pages);
    _detail = pages;
    return pages->push(page, pageRoute(name));
}

Route* HomeScreen::openPage(const QWidget* context, QWidget* page, const QString& name)
{
    // A context inside the home screen is settled by its parents alone; the routes are searched
    // only when that finds nothing.
    HomeScreen* home = nullptr;
    for (const QWidget* w = context; w && !home; w = w->parentWidget())
        home = qobject_cast<HomeScreen*>(const_cast<QWidget*>(w));
    Navigator* navigator = Navigator::of(context);
    if (!home && navigator) {
        // A sheet or dialog over the home screen: the home screen is what shows beneath it, unless
        // a page covers it.
        for (Route* route : navigator->routes()) {
            // The list runs from bottom to top. With home and a sheet the home screen is kept;
            // with home, an opaque page and a sheet the page clears it, and the new page is pushed
            // over the window.
            if (auto* found = qobject_cast<HomeScreen*>(route->page()))
                home = found;
            else if (home && route->isOpaque())
                home = nullptr;
        }
    }
    if (home && home->wide())
        return home->showInPane(page, name);
    if (!navigator) {
        delete page;
        return nullptr;
    }
    return navigator->push(page, pageRoute(name));
}
