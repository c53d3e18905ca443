/*
 * Builds the menus and sheets for one chat message and carries out the entry picked in them. An
 * entry is known by a short string value: a tap closes the open route with that value, and the
 * route's result handler passes it to MessageActions::run(), which calls the app state or opens a
 * further sheet or dialog. Forwarding, editing and the full emoji picker end in callbacks of their
 * own, because they need more than a value. Widgets and handlers can outlive a route or the
 * screen, so both are held through QPointer and checked before use. Sheet content is built before
 * its sheet exists, so its buttons reach the sheet through a shared slot that is filled in
 * afterwards.
 */
#include "screens/conversation/conversation_actions.h"

#include "app/dialog_host.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/emoji_sheet.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// A QColor made from a QRgb ignores the alpha byte, so both colours are drawn opaque. They are
// fixed and do not follow the theme.
constexpr QRgb kDanger = 0xFFF04455;
constexpr QRgb kTickRead = 0xFF00D9E8;

// How one entry is drawn. `danger` wins over `color`; with neither set, the glyph gets the brand
// gradient and the label the primary text colour.
struct ActionLook {
    ChatGlyph glyph;
    QString label;
    bool danger = false;
    std::optional<QColor> color = std::nullopt;
};

// Maps an action value to its glyph and its label in the reader's language. The strings must match
// those tested in MessageActions::run(), so a new action needs a branch in both places.
ActionLook lookFor(const QString& value, const L10n& l10n)
{
    if (value == QLatin1String("reply"))
        return {ChatGlyph::reply, l10n.t("reply")};
    if (value == QLatin1String("copy"))
        return {ChatGlyph::copy, l10n.t("copy")};
    if (value == QLatin1String("forward"))
        return {ChatGlyph::forward, l10n.t("quick_forward")};
    if (value == QLatin1String("edit"))
        return {ChatGlyph::edit, l10n.t("msg_action_edit")};
    if (value == QLatin1String("pin"))
        return {ChatGlyph::pinOutline, l10n.t("msg_action_pin")};
    if (value == QLatin1String("unpin"))
        return {ChatGlyph::pin, l10n.t("msg_action_unpin")};
    if (value == QLatin1String("info"))
        return {ChatGlyph::info, l10n.t("msg_info")};
    if (value == QLatin1String("delme"))
        return {ChatGlyph::deleteSweep, l10n.t("msg_delete_me")};
    if (value == QLatin1String("delthem"))
        return {ChatGlyph::personRemove, l10n.t("msg_delete_them")};
    // Reached by "unsend", and by any value without a branch above, which would then show this red
    // look while run() ignores it.
    return {ChatGlyph::deleteBin, l10n.t("msg_delete_everyone"), true};
}

// One entry of the menu or the sheet: a glyph, a gap and the label.
class ActionRow : public QAbstractButton {
public:
    // `value` becomes the object name, which identifies the entry from outside. `glyphSize` also
    // picks the scale of the row: above 20 it uses the larger font and the wider gap of the sheet,
    // otherwise those of the menu.
    ActionRow(const QString& value, const ActionLook& look, double glyphSize, int height)
        : _look(look)
        , _glyphSize(glyphSize)
    {
        setObjectName(value);
        setText(look.label);
        setFixedHeight(height);
        setMinimumWidth(200);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

    // Wide enough for the whole label: a menu is sized to its longest entry.
    QSize sizeHint() const override
    {
        // With an 18 px glyph the text starts at 44. A label 180.3 wide gives 44 + 180.3 + 16 + 1
        // = 241.3, rounded up to 242, while one of 100 gives 161 and is raised to the minimum of
        // 200. Rounding up and the extra pixel keep a fitting label from being elided in
        // paintEvent().
        const double text = QFontMetricsF(labelFont()).horizontalAdvance(_look.label);
        return QSize(std::max(minimumWidth(), int(std::ceil(textStart() + text + kPad + 1))), height());
    }
    // Narrower than sizeHint() for a long label, so a layout may squeeze the row in a small
    // window; paintEvent() then elides the text.
    QSize minimumSizeHint() const override { return QSize(minimumWidth(), height()); }

protected:
    static constexpr double kPad = 16;
    QFont labelFont() const { return quorvelFont(_glyphSize > 20 ? 15 : 14, 600); }
    // Distance from the leading edge to the label: 16 + 18 + 10 = 44 in a menu, 16 + 24 + 16 = 56
    // in the action sheet. sizeHint() and paintEvent() both rely on it, so measured and drawn
    // widths agree.
    double textStart() const { return kPad + _glyphSize + (_glyphSize > 20 ? 16 : 10); }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (isDown() || underMouse())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, isDown() ? 0.08 : 0.04));
        // Mirroring is done by hand here. In a row 200 wide with an 18 px glyph, left to right
        // puts the glyph at 16 to 34 and the text at 44 to 184; right to left puts the glyph at
        // 166 to 184 and the text at 16 to 156.
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const double pad = kPad;
        const double y = (height() - _glyphSize) / 2;
        const QRectF glyphBox(rtl ? width() - pad - _glyphSize : pad, y, _glyphSize, _glyphSize);
        // An empty optional here means the gradient for the glyph and the theme's text colour for
        // the label.
        const std::optional<QColor> color = _look.danger ? QColor(kDanger) : _look.color;
        const QBrush brush = color ? QBrush(*color) : QBrush(brandGradient(glyphBox));
        paintChatGlyph(p, _look.glyph, glyphBox, brush, layoutDirection());
        const double start = textStart();
        const QRectF textBox(rtl ? pad : start, 0, width() - start - pad, height());
        p.setFont(labelFont());
        p.setPen(color ? *color : tokens.textPrimary);
        // Where the window is narrower than the label, it ends in an ellipsis rather than a cut.
        const QString label = QFontMetricsF(labelFont())
                                  .elidedText(_look.label, Qt::ElideRight, std::max(0.0, textBox.width()));
        // AlignAbsolute stops Qt from swapping left and right in a right-to-left layout. The side
        // is already chosen by `rtl`, and a second swap would undo it.
        p.drawText(
            textBox, Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), label);
    }

private:
    ActionLook _look;
    double _glyphSize;
};

// A quick reaction (an emoji) or the plus that asks for any other one.
class ReactionButton : public QAbstractButton {
public:
    // An empty `emoji` makes this the plus. The button is a square of 1.45 times the glyph size,
    // cut to whole pixels: 22 gives 31, 26 gives 37.
    ReactionButton(const QString& emoji, double size)
        : _size(size)
    {
        // The object name doubles as the value sent on a click: the prefix plus the emoji, which
        // run() takes apart again, or the separate value of the plus.
        setObjectName(emoji.isEmpty() ? QString::fromLatin1(conversation::kReactMore)
                                      : QString::fromLatin1(conversation::kReactPrefix) + emoji);
        setText(emoji);
        setFixedSize(int(size * 1.45), int(size * 1.45));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(QuorvelTokens::of(this).textPrimary, 0.08));
            p.drawEllipse(QRectF(rect()));
        }
        // The plus has no text, so it is painted as a glyph in a centred box of `_size`, and the
        // font code below is skipped.
        if (text().isEmpty()) {
            const QRectF box((width() - _size) / 2.0, (height() - _size) / 2.0, _size, _size);
            paintChatGlyph(p, ChatGlyph::addCircle, box, QBrush(brandGradient(box)));
            return;
        }
        QFont font = p.font();
        font.setPixelSize(int(_size));
        p.setFont(font);
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    double _size;
};

// The six quick reactions and the plus, spaced evenly; `chosen` gets the button's value.
QWidget* reactionRow(double size, std::function<void(const QString&)> chosen)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("reactionRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(0);
    QStringList entries = conversation::quickReactions();
    // The empty string becomes the plus at the end of the row.
    entries << QString();
    for (const QString& emoji : entries) {
        auto* button = new ReactionButton(emoji, size);
        // The value is copied out of the button when connecting, so the handler does not refer to
        // the button itself.
        QObject::connect(button, &QAbstractButton::clicked, row,
            [chosen, value = button->objectName()] { chosen(value); });
        // A stretch before each button and one after the last give equal gaps between the buttons
        // and at both ends, inside the 8 px margins.
        layout->addStretch(1);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return row;
}

// A mid grey at alpha 60 of 255, about 24 percent, blends with whatever lies below, so the line
// needs no theme colour.
QWidget* hairline()
{
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(false);
    line->setAttribute(Qt::WA_StyledBackground, true);
    line->setStyleSheet(QStringLiteral("background: rgba(128, 128, 128, 60);"));
    return line;
}

// The menu's card: the theme's card colour, rounded corners and a hairline.
class MenuCard : public QWidget {
public:
    // A default name, kept by showDropdown(); showPopupMenu() replaces it with the caller's.
    MenuCard() { setObjectName(QStringLiteral("messageMenu")); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Opaque, like every menu: what lies below must not read through.
        const QuorvelTheme& theme = QuorvelTheme::of(this);
        p.setPen(QPen(theme.tokens.hairline, 1));
        p.setBrush(theme.popupFill);
        // The half-pixel inset puts the 1 px outline on pixel centres, which keeps it sharp and
        // inside the widget on all four sides.
        p.drawRoundedRect(
            QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme.popupRadius, theme.popupRadius);
    }
};

// The row of a forward target or a member of the message-info sheet.
class PersonRow : public QAbstractButton {
public:
    // `leading` and `trailing` may be null. Widgets that are given become children of the row
    // through its layout. The label takes the spare width, which pushes `trailing` to the far end.
    PersonRow(const QString& name, QWidget* leading, QWidget* trailing)
    {
        setObjectName(name);
        setText(name);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 6, 16, 6);
        layout->setSpacing(12);
        if (leading)
            layout->addWidget(leading);
        auto* label = new ThemedLabel(name, quorvelFont(14.5, 600), Tone::primary);
        // The label covers most of the row; without this, a press on the name would land on the
        // label first instead of going straight to the button.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label, 1);
        if (trailing)
            layout->addWidget(trailing);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!isDown())
            return;
        QPainter p(this);
        p.fillRect(rect(), withOpacity(QuorvelTokens::of(this).textPrimary, 0.06));
    }
};

// A single (sent) or double (read) tick at the end of a member's row.
class TickMark : public QWidget {
public:
    explicit TickMark(bool read)
        : _read(read)
    {
        setObjectName(read ? QStringLiteral("readTick") : QStringLiteral("sentTick"));
        setFixedSize(22, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color = _read ? QColor(kTickRead) : QuorvelTokens::of(this).textMuted;
        p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // One tick spans x from 2 to 13. The second is shifted by 6 and ends at 19, so with the
        // pen's width both fit in the 22 px widget.
        const auto tick = [&](double dx) {
            p.drawPolyline(QPolygonF({QPointF(2 + dx, 8), QPointF(6 + dx, 12), QPointF(13 + dx, 4)}));
        };
        tick(0);
        if (_read)
            tick(6);
    }

private:
    bool _read;
};

// A heading row for a sheet. The icon is a button type used as decoration here, so it is made
// transparent to the mouse.
QWidget* sheetTitle(ChatGlyph glyph, const QString& text, int weight)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 4, 20, 4);
    layout->setSpacing(10);
    auto* icon = new GlyphButton(glyph, 20, 20, false);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(icon);
    layout->addWidget(new ThemedLabel(text, quorvelFont(16, weight), Tone::primary), 1);
    return row;
}

// Searches by contact id and returns null when there is no such conversation. showDropdown() then
// goes on without a group, while showSheet() and messageInfo() give up. Callers read the result at
// once and do not keep it for handlers that run later.
const Conversation* findConversation(const AppState& app, const QString& id)
{
    for (const Conversation& c : app.conversations().all()) {
        if (c.contact.id == id)
            return &c;
    }
    return nullptr;
}

} // namespace

// ===================================================================== popup route

namespace {
// Not opaque and with a transparent barrier, so the conversation stays visible and undimmed behind
// the menu.
RouteOptions popupOptions(QString name)
{
    RouteOptions options;
    options.opaque = false;
    options.barrierColor = Qt::transparent;
    options.barrierDismissible = true;
    options.transitionMs = 120;
    options.name = std::move(name);
    return options;
}
} // namespace

// `anchor` is in the navigator's coordinates: both openers below map it from the global position
// first, and pageGeometry() compares it directly with the area.
PopupMenuRoute::PopupMenuRoute(QWidget* card, QPoint anchor, QString name)
    : Route(card, popupOptions(std::move(name)))
    , _anchor(anchor)
{
}

QRect PopupMenuRoute::pageGeometry(const QRect& area, double) const
{
    // Opens at the touch, kept inside the window: moved left or up when it would run past an edge.
    QSize size = page() ? page()->sizeHint() : QSize();
    // Leaves 4 px on each side. Width is capped before the position is computed, since x depends
    // on it.
    size.setWidth(std::min(size.width(), area.width() - 8));
    // In an area of 400 by 800 at the origin, right() is 399 and bottom() 799. A card of 240 by
    // 300 opened at (350, 600) moves to x = 399 - 240 - 4 = 155 and y = 799 - 300 - 4 = 495.
    int x = std::min(_anchor.x(), area.right() - size.width() - 4);
    int y = std::min(_anchor.y(), area.bottom() - size.height() - 4);
    // The left and top limits come last so that they win when the card does not fit. A card 900
    // high in an area of 800 gets y = -105 above, is brought back to 4 here and is cut to 792
    // below.
    x = std::max(area.left() + 4, x);
    y = std::max(area.top() + 4, y);
    return QRect(x, y, size.width(), std::min(size.height(), area.height() - 8));
}

// A general menu over the navigator of `context`. It attaches no result handler: the caller does
// that on the returned route, whose result is the value of the tapped entry. Returns null when
// there is no navigator or no entry, so the result must be checked.
PopupMenuRoute* showPopupMenu(
    QWidget* context, QPoint globalPosition, const QList<PopupMenuEntry>& entries, const QString& name)
{
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator || entries.isEmpty())
        return nullptr;
    auto* card = new MenuCard;
    card->setObjectName(name);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);
    auto* route = new PopupMenuRoute(card, navigator->mapFromGlobal(globalPosition), name);
    // The rows live in the card and may still be clicked when the route is already gone; the guard
    // turns such a click into nothing.
    QPointer<PopupMenuRoute> guard(route);
    for (const PopupMenuEntry& entry : entries) {
        auto* row
            = new ActionRow(entry.value, ActionLook{entry.glyph, entry.label, false, entry.color}, 18, 48);
        QObject::connect(row, &QAbstractButton::clicked, card, [guard, value = entry.value] {
            if (guard)
                guard->close(value);
        });
        column->addWidget(row);
    }
    navigator->push(route);
    return route;
}

// ===================================================================== actions

MessageActions::MessageActions(
    QWidget* screen, AppState& app, QString conversationId, std::function<void(const Message&)> reply)
    : _screen(screen)
    , _app(app)
    , _id(std::move(conversationId))
    , _reply(std::move(reply))
{
}

// `allActions` offers the longer list of the sheet in menu form. A missing conversation or a 1:1
// chat gives a null group, and a missing account id is passed as an empty string. Returns null
// when there is nothing to offer or nowhere to show it.
PopupMenuRoute* MessageActions::showDropdown(const Message& message, QPoint globalPosition, bool allActions)
{
    const Conversation* c = findConversation(_app, _id);
    const Group* group = c && c->contact.isGroup() && c->group ? &*c->group : nullptr;
    const QStringList values = allActions
        ? conversation::sheetActions(message, group, _app.account().accountId().value_or(QString()))
        : conversation::menuActions(message);
    // Checked before any widget is created, so an early return leaves nothing behind to delete.
    Navigator* navigator = _screen ? Navigator::of(_screen) : nullptr;
    if (values.isEmpty() || !navigator)
        return nullptr;
    auto* card = new MenuCard;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(0);
    auto* route
        = new PopupMenuRoute(card, navigator->mapFromGlobal(globalPosition), QStringLiteral("messageMenu"));
    QPointer<PopupMenuRoute> guard(route);
    // Shared by the reactions and the action rows, so both kinds of choice arrive at the same
    // result handler.
    const auto close = [guard](const QString& value) {
        if (guard)
            guard->close(value);
    };
    QWidget* reactions = reactionRow(22, close);
    reactions->setFixedHeight(48);
    column->addWidget(reactions);
    column->addWidget(hairline());
    const L10n l10n = L10n::of(_screen);
    for (const QString& value : values) {
        auto* row = new ActionRow(value, lookFor(value, l10n), 18, 48);
        QObject::connect(row, &QAbstractButton::clicked, card, [close, value] { close(value); });
        column->addWidget(row);
    }
    navigator->push(route);
    // The choice runs only while the screen that opened the menu is still shown.
    const Message m = message;
    QPointer<QWidget> screen = _screen;
    // The message is captured as a copy, because the caller's reference may be gone by the time of
    // the choice. `this` is captured directly and only the screen is checked, so this object must
    // live at least as long as the screen.
    route->onResult([this, screen, m](const QVariant& value) {
        if (screen && value.isValid())
            run(value.toString(), m);
    });
    return route;
}

// Opens a sheet whose result goes to run(). `route` is the slot that the buttons in `content`
// already hold; it is filled here, once the sheet exists. Until then, and after the sheet is
// destroyed, a click finds it empty and does nothing.
SheetRoute* MessageActions::showRunning(QWidget* content, const SheetOptions& options,
    const std::shared_ptr<QPointer<SheetRoute>>& route, const Message& message)
{
    // The leading :: is needed because the member showSheet() hides the free function of that name
    // inside this class.
    SheetRoute* sheet = ::showSheet(_screen, content, options);
    if (!sheet)
        return nullptr;
    *route = sheet;
    QPointer<QWidget> screen = _screen;
    sheet->onResult([this, screen, m = message](const QVariant& value) {
        if (screen && value.isValid())
            run(value.toString(), m);
    });
    return sheet;
}

// The same choices as showDropdown() with all actions, in larger rows on a sheet. Unlike the menu,
// it is not shown when the conversation cannot be found.
SheetRoute* MessageActions::showSheet(const Message& message)
{
    const Conversation* c = findConversation(_app, _id);
    if (!c || !_screen)
        return nullptr;
    const Group* group = c->contact.isGroup() && c->group ? &*c->group : nullptr;
    const QStringList values
        = conversation::sheetActions(message, group, _app.account().accountId().value_or(QString()));
    if (values.isEmpty())
        return nullptr;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("messageActions"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(0);
    // A QPointer inside a shared_ptr: the shared part lets the handlers made now see a sheet
    // assigned later, and the QPointer clears itself when that sheet is deleted. It does not own
    // the sheet, so handlers and sheet do not keep each other alive.
    auto route = std::make_shared<QPointer<SheetRoute>>();
    const auto close = [route](const QString& value) {
        if (*route)
            (*route)->close(value);
    };
    QWidget* reactions = reactionRow(26, close);
    reactions->setFixedHeight(60);
    column->addWidget(reactions);
    column->addWidget(hairline());
    const L10n l10n = L10n::of(_screen);
    for (const QString& value : values) {
        auto* row = new ActionRow(value, lookFor(value, l10n), 24, 52);
        QObject::connect(row, &QAbstractButton::clicked, content, [close, value] { close(value); });
        column->addWidget(row);
    }
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.maxHeightFraction = 0.86;
    options.name = QStringLiteral("messageActions");
    return showRunning(content, options, route, message);
}

// Just the reaction row, without actions. Deleted and system messages take no reactions, so they
// get no sheet. A choice goes through run() like one from the full menu.
SheetRoute* MessageActions::reactionSheet(const Message& message)
{
    if (!_screen || message.deleted || message.system)
        return nullptr;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("reactionSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 16);
    auto route = std::make_shared<QPointer<SheetRoute>>();
    QWidget* reactions = reactionRow(30, [route](const QString& value) {
        if (*route)
            (*route)->close(value);
    });
    reactions->setFixedHeight(64);
    column->addWidget(reactions);
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("reactionSheet");
    return showRunning(content, options, route, message);
}

// Carries out a chosen value after its menu or sheet reported it. A value that matches no branch
// is ignored.
void MessageActions::run(const QString& value, const Message& message)
{
    // Tested before the prefix, so the plus cannot be mistaken for a reaction even if its value
    // begins with that prefix.
    if (value == QLatin1String(conversation::kReactMore)) {
        fullPicker(message);
    } else if (value.startsWith(QLatin1String(conversation::kReactPrefix))) {
        // Cuts off the prefix added by ReactionButton and leaves the bare emoji. The prefix is
        // Latin-1, one byte for each character, so its byte length is also the number of
        // characters to skip.
        _app.messenger().react(_id, message.id, value.mid(int(qstrlen(conversation::kReactPrefix))));
    } else if (value == QLatin1String("reply")) {
        // The callback may be empty, and calling an empty std::function throws.
        if (_reply)
            _reply(message);
    } else if (value == QLatin1String("copy")) {
        QGuiApplication::clipboard()->setText(message.text);
    } else if (value == QLatin1String("forward")) {
        forwardPicker(message);
    } else if (value == QLatin1String("edit")) {
        editDialog(message);
    } else if (value == QLatin1String("pin") || value == QLatin1String("unpin")) {
        // One call serves both values; the last argument is true for "pin" and false for "unpin".
        _app.groups().pinMessageLater(_id, message.id, value == QLatin1String("pin"));
    } else if (value == QLatin1String("info")) {
        messageInfo(message);
    } else if (value == QLatin1String("delme")) {
        _app.messenger().deleteForMe(_id, message.id);
    } else if (value == QLatin1String("delthem")) {
        _app.messenger().deleteForThem(_id, message.id);
    } else if (value == QLatin1String("unsend")) {
        _app.messenger().unsend(_id, message.id);
    }
}

// Lists the chats a message can be sent to and forwards it to the tapped one. It does not go
// through run(), because the target is needed besides the message, so each row starts the
// forwarding itself. Returns null without a screen or when the sheet cannot be shown.
SheetRoute* MessageActions::forwardPicker(const Message& message)
{
    if (!_screen)
        return nullptr;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("forwardPicker"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(4);
    const L10n l10n = L10n::of(_screen);
    column->addWidget(sheetTitle(ChatGlyph::forward, l10n.t("forward_to"), 800));
    // 1:1 chats with real peers: groups have no account id, demo chats no peer.
    QList<Conversation> targets;
    for (const Conversation& c : _app.conversations().all()) {
        if (c.contact.accountId && !c.contact.accountId->isEmpty() && !c.contact.demo)
            targets << c;
    }
    auto route = std::make_shared<QPointer<SheetRoute>>();
    // The sheet still opens without targets and says so in place of the rows.
    if (targets.isEmpty()) {
        auto* empty = new ThemedLabel(l10n.t("forward_no_targets"), quorvelFont(14), Tone::muted);
        empty->setObjectName(QStringLiteral("noTargets"));
        empty->setContentsMargins(20, 12, 20, 12);
        column->addWidget(empty);
    }
    QPointer<QWidget> screen = _screen;
    AppState* app = &_app;
    for (const Conversation& target : targets) {
        // The name is taken when the picker opens, and the same text is used later in the
        // confirmation.
        const QString name = _app.conversations().contactDisplay(target.contact);
        auto* avatar = new InitialsAvatar(homelocal::contactInitialsLocal(_app, target.contact), 38, false,
            std::nullopt, _app.media().peerAvatarPathFor(target.contact.accountId), false);
        auto* row = new PersonRow(name, avatar, nullptr);
        // Captures the state and copies of the data instead of `this`, so a forward under way does
        // not depend on this object.
        QObject::connect(row, &QAbstractButton::clicked, content,
            [route, screen, app, targetId = target.contact.id, name, message] {
                // Closes the picker first; the outcome is then reported on the screen beneath it.
                if (*route)
                    (*route)->close();
                // Said once the copy stands in the other chat, or why it does not.
                runOnState(*app,
                    [](AppState* app, QPointer<QWidget> screen, QString targetId, QString name,
                        Message message) -> QCoro::Task<void> {
                        // The coroutine lambda captures nothing and receives its data as
                        // parameters. Those are copied into the coroutine's frame and survive this
                        // wait, whereas captures would die with the temporary lambda.
                        const ForwardRefusal refusal
                            = co_await app->messenger().forwardMessage(targetId, message);
                        // The screen may have closed during the wait. The forward has finished by
                        // then and just goes unreported.
                        if (!screen)
                            co_return;
                        // Worded in the language the screen reads now, a too large item with its size.
                        const L10n l10n = L10n::of(screen);
                        // A refusal that holds a value means the message was not forwarded and
                        // carries the reason; an empty one means success.
                        if (refusal)
                            showQuorvelSnack(screen, statetexts::shown(l10n, *refusal), SnackKind::error);
                        else
                            showQuorvelSnack(
                                screen, l10n.t("forwarded_to").arg(L10n::isolate(name)), SnackKind::success);
                    }(app, screen, targetId, name, message));
            });
        column->addWidget(row);
    }
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("forwardPicker");
    SheetRoute* sheet = ::showSheet(_screen, content, options);
    *route = sheet;
    return sheet;
}

// Asks for the new text in a multi-line dialog that starts with the present one.
void MessageActions::editDialog(const Message& message)
{
    if (!_screen)
        return;
    chatrowactions::TextQuestion question;
    question.title = L10n::of(_screen).t("msg_edit_title");
    question.text = message.text;
    question.multiLine = true;
    question.name = QStringLiteral("editMessage");
    DialogRoute* route = chatrowactions::showTextDialog(_screen, question);
    if (!route)
        return;
    // The state trims the text and ignores an empty or unchanged one.
    AppState* app = &_app;
    // An invalid answer means the dialog ended without a text, which differs from an empty text
    // that was confirmed. Only ids and the state are captured, so the edit needs neither this
    // object nor the screen.
    route->onResult([app, id = _id, messageId = message.id](const QVariant& answer) {
        if (answer.isValid())
            app->messenger().editMessage(id, messageId, answer.toString());
    });
}

// Shows who in a group has read the message. Returns null for 1:1 chats and for a conversation
// without group data, as there is no member list to show.
SheetRoute* MessageActions::messageInfo(const Message& message)
{
    const Conversation* c = findConversation(_app, _id);
    if (!_screen || !c || !c->contact.isGroup() || !c->group)
        return nullptr;
    // Empty when there is no account id; the loop below then leaves out nobody with a non-empty
    // id.
    const QString me = _app.account().accountId().value_or(QString());
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("messageInfo"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(4);
    column->addWidget(sheetTitle(ChatGlyph::info, L10n::of(_screen).t("msg_info"), 700));
    auto* line = new ThemedLabel(conversation::readByLine(message, c->group->members, me, L10n::of(_screen)),
        quorvelFont(12.5), Tone::muted);
    line->setObjectName(QStringLiteral("readByLine"));
    line->setContentsMargins(20, 0, 20, 6);
    column->addWidget(line);
    // One row for each member except the reader, with no click handler. With members A, B and me,
    // and only A in `readBy`, A gets the double tick and B the single one.
    for (const QString& member : c->group->members) {
        if (member == me)
            continue;
        auto* row = new PersonRow(
            _app.groups().senderLabel(member), nullptr, new TickMark(message.readBy.contains(member)));
        row->setFocusPolicy(Qt::NoFocus);
        column->addWidget(row);
    }
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("messageInfo");
    return ::showSheet(_screen, content, options);
}

// Opens the picker behind the plus. It hands back a bare emoji without the reaction prefix, so the
// callback calls react() directly instead of run(). An empty optional means that nothing was
// picked, and the message stays as it is.
void MessageActions::fullPicker(const Message& message)
{
    if (!_screen)
        return;
    AppState* app = &_app;
    emojisheet::showFullEmojiPicker(
        _screen, _app.preferences(), [app, id = _id, messageId = message.id](std::optional<QString> emoji) {
            if (emoji)
                app->messenger().react(id, messageId, *emoji);
        });
}
