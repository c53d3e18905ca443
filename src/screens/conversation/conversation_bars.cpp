/*
 * Builds the fixed parts around a conversation's messages: the header with name, status and call
 * buttons, the tinted bands for notices, group calls and pins, and the composer. Header and
 * composer take what they show from application state. Their refresh methods copy that state into
 * the widgets, while clicks go the other way, into a state operation or a coroutine run on the
 * state. Texts depend on the window's language, so change events refresh or measure them again
 * once the widget has its window. Coroutines hold the screen through a QPointer, because it can be
 * gone when a call has finished starting.
 */
#include "screens/conversation/conversation_bars.h"

#include "app/navigator.h"
#include "calls/group_call_engine.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/presence_info.h"
#include "screens/calls/call_actions.h"
#include "screens/calls/call_models.h"
#include "screens/calls/group_call_screen.h"
#include "screens/chats/home_models.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/mentions.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/icons.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace conversationbars {
namespace {

// Starts or joins (`enter`) the group's call named `name` and opens its page once in it; answered
// false, the user reads `refused`.
QCoro::Task<void> enterGroupCall(QPointer<QWidget> context, AppState* app, QString name, bool video,
    std::function<QCoro::Task<bool>()> enter, std::function<QString(const L10n&)> refused,
    std::function<void(const QString&)> snack)
{
    bool entered = false;
    try {
        // The call to enter stands inside the try together with the await, so an exception thrown
        // while the task is made and one rethrown by the await reach the same handler. Everything
        // the coroutine uses later was passed by value and lives in its frame, not in the
        // caller's.
        auto entering = enter();
        entered = co_await std::move(entering);
    } catch (const std::exception& error) {
        // The microphone or camera would not open: nothing started, and the user reads why.
        if (context)
            snack(callui::groupCallNotStarted(video, QString::fromUtf8(error.what()), L10n::of(context)));
        co_return;
    }
    // The user may have left the screen while the call was starting. The QPointer is then null, so
    // neither a page nor a notice has a place to go. This path doesn't undo a call that was
    // entered.
    if (!context)
        co_return;
    if (entered) {
        GroupCallScreen::push(context, *app, name);
        co_return;
    }
    snack(refused(L10n::of(context)));
}

// Starts a call in a group and opens its page; a refusal means one already runs there, which the
// band joins.
QCoro::Task<void> startGroupCall(QPointer<QWidget> context, AppState* app, QString gid, QString name,
    bool video, std::function<void(const QString&)> snack)
{
    // Named first: GCC 12 mishandles a coroutine's class-type arguments made from temporaries.
    const std::function<QCoro::Task<bool>()> enter
        = [app, gid, video] { return app->calls().groupEngine().start(gid, video); };
    const std::function<QString(const L10n&)> refused
        = [](const L10n& l10n) { return l10n.t("call_running_notice"); };
    co_await enterGroupCall(context, app, name, video, enter, refused, snack);
}

} // namespace

QCoro::Task<void> joinGroupCall(QPointer<QWidget> context, AppState* app, QString gid, QString name,
    bool video, std::function<void(const QString&)> snack)
{
    // The phase and the group are tested together. An active call in another group doesn't count
    // as "already here" and goes on to join, whose answer then decides between opening the page
    // and showing the notice.
    GroupCallEngine& engine = app->calls().groupEngine();
    if (engine.phase == GroupCallPhase::active && engine.gid == gid) {
        // Already in this call ("Return"): its page again, without joining twice.
        GroupCallScreen::push(context, *app, name);
        co_return;
    }
    const std::function<QCoro::Task<bool>()> enter = [&engine, gid] { return engine.join(gid); };
    const std::function<QString(const L10n&)> refused
        = [video](const L10n& l10n) { return conversation::callFullNotice(video, l10n); };
    co_await enterGroupCall(context, app, name, video, enter, refused, snack);
}

// ---- Band

Band::Band(QString text, const char* key, QColor color, double tint, bool spinner)
    : _text(std::move(text))
    , _key(key)
    , _color(color)
    , _tint(tint)
    , _spinner(spinner)
{
    // The vertical policy is Fixed because the band sets its own height in fit, from the lines its
    // text wraps to at the current width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Band::setText(QString text)
{
    _text = std::move(text);
    updateGeometry();
    update();
}

QSize Band::sizeHint() const
{
    // The 60 px taken off the width are the 40 left and 20 right insets of paintEvent, and the 12
    // added to the height are its 6 above and below. At a width of 360 the text wraps at 300, and
    // two lines of 15 px give 42. The floor of 200 keeps a band not yet laid out from wrapping
    // into a tall column.
    const int w = std::max(200, width());
    const QRect r
        = QFontMetrics(quorvelFont(12)).boundingRect(QRect(0, 0, w - 60, 1000), Qt::TextWordWrap, shown());
    return {w, r.height() + 12};
}

int Band::heightForWidth(int w) const
{
    // Uses the same insets as sizeHint, but for the width asked about. The inner floor of 60 keeps
    // the wrap width positive on very narrow bands: a width of 40 measures at 60, not at -20.
    return QFontMetrics(quorvelFont(12))
               .boundingRect(QRect(0, 0, std::max(60, w - 60), 1000), Qt::TextWordWrap, shown())
               .height()
        + 12;
}

void Band::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), withOpacity(_color, _tint));
    p.setFont(quorvelFont(12));
    const QFontMetrics fm(p.font());
    // This is the box the centred text really fills, not the band's width, so the icon can stand
    // right before the words. The icon starts 20 px to the left and is 14 wide, which leaves a gap
    // of 6. When the text fills the whole width it begins at 40 and the icon at 20, still inside
    // the band.
    const QRect textRect
        = fm.boundingRect(rect().adjusted(40, 6, -20, -6), Qt::TextWordWrap | Qt::AlignCenter, shown());
    const QRectF iconBox(textRect.left() - 20, rect().center().y() - 7, 14, 14);
    const QColor ink = QuorvelTheme::of(this).ink(_color);
    if (_spinner) {
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. The
        // arc starts at the top and runs 270 degrees, which leaves the upper right quarter open.
        p.drawArc(iconBox.adjusted(1, 1, -1, -1), 90 * 16, 270 * 16);
    } else {
        paintIcon(p, Icon::lock, iconBox, ink);
    }
    p.setPen(ink);
    p.drawText(rect().adjusted(40, 6, -20, -6), Qt::TextWordWrap | Qt::AlignCenter, shown());
}

void Band::changeEvent(QEvent* event)
{
    // A new parent or language can change the text and so the number of lines it wraps to. The
    // height is measured again even though the width stayed the same.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        fit();
    QWidget::changeEvent(event);
}

void Band::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fit();
}

void Band::fit()
{
    const int h = heightForWidth(width());
    // Setting the height causes another resize event, which calls fit again. The comparison ends
    // that: on the second pass the measured height equals the current one and nothing more is set.
    if (h != height())
        setFixedHeight(h);
    update();
}

// ---- TintedStrip

TintedStrip::TintedStrip(const QString& name, const QString& lineName, const Look& look)
    : _color(look.color)
    , _tint(look.tint)
    , _hairline(look.hairline)
{
    setObjectName(name);
    _row = new QHBoxLayout(this);
    _row->setContentsMargins(look.margins);
    _row->setSpacing(8);
    _icon = new GlyphButton(look.glyph, look.glyphSize, look.glyphSize, false);
    // The glyph is a button class used as a plain picture. Letting mouse events through keeps it
    // from taking presses or showing a pressed state, and they reach the strip below it.
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    _row->addWidget(_icon);
    _line = new ThemedLabel(QString(), look.lineFont, Tone::primary, Qt::AlignLeading | Qt::AlignVCenter);
    _line->setObjectName(lineName);
    _row->addWidget(_line, 1);
}

void TintedStrip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The strip keeps a pointer to a member of the tokens, not a colour, and looks it up in the
    // current tokens at each paint. A change of theme therefore needs a repaint and no new strip.
    // The hairline is drawn over the tint in the last pixel row, so it adds no height.
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    p.fillRect(rect(), withOpacity(tokens.*_color, _tint));
    if (_hairline)
        p.fillRect(QRect(0, height() - 1, width(), 1), tokens.hairline);
}

} // namespace conversationbars

// ---- ConversationHeader

ConversationHeader::ConversationHeader(AppState& app, QString id, std::function<void(const QString&)> snack)
    : _app(app)
    , _id(std::move(id))
    , _snack(std::move(snack))
{
    setObjectName(QStringLiteral("conversationHeader"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 8, 8, 8);
    row->setSpacing(8);
    auto* back = new IconButton(Icon::arrowForward, Tone::primary, true);
    back->setObjectName(QStringLiteral("back"));
    // The navigator is looked up at the click, because the header is built before it stands in a
    // window. Without a navigator the click does nothing.
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (Navigator* nav = Navigator::of(this))
            nav->maybePop();
    });
    row->addWidget(back);
    _avatarSlot = new QWidget;
    _avatarSlot->setFixedSize(42, 42);
    new QHBoxLayout(_avatarSlot);
    _avatarSlot->layout()->setContentsMargins(0, 0, 0, 0);
    row->addWidget(_avatarSlot);
    _texts = new QWidget;
    _texts->setMinimumHeight(40);
    _texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(_texts, 1);
    _voice = new GlyphButton(ChatGlyph::phone, 38, 21, false);
    _voice->setObjectName(QStringLiteral("voiceCall"));
    _video = new GlyphButton(ChatGlyph::videocam, 38, 22, false);
    _video->setObjectName(QStringLiteral("videoCall"));
    auto* menu = new GlyphButton(ChatGlyph::moreVert, 38, 22, false);
    menu->setObjectName(QStringLiteral("menu"));
    // Tab stops in the order they stand; the window rings the one the keyboard is on.
    for (GlyphButton* button : {_voice, _video, menu})
        button->setFocusPolicy(Qt::TabFocus);
    row->addWidget(_voice);
    row->addWidget(_video);
    row->addWidget(menu);
    connect(_voice, &QAbstractButton::clicked, this, [this] { call(false); });
    connect(_video, &QAbstractButton::clicked, this, [this] { call(true); });
    // The text area and the avatar slot are plain widgets. The header watches their events to
    // paint the one and to react to a release on the other, which spares a subclass for each.
    _texts->installEventFilter(this);
    _avatarSlot->installEventFilter(this);
    _avatarSlot->setCursor(Qt::PointingHandCursor);
}

void ConversationHeader::refresh(bool repaint)
{
    const Conversation* c = find();
    if (!c)
        return;
    // The values on screen are copied before they are overwritten, so the end of the method can
    // tell whether anything painted has changed. If the conversation is no longer in the list, the
    // method has already returned and the header keeps what it last showed.
    const QString title = _title;
    const bool verified = _verified;
    const qint64 timer = _timer;
    const conversation::StatusLine status = _status;
    _title = _app.conversations().contactDisplay(c->contact);
    _verified = _app.trust().isVerified(c->contact.accountId);
    _timer = _app.conversations().disappearForId(c->contact.id);
    const bool group = c->contact.isGroup();
    if (group) {
        QStringList typing;
        for (const QString& member : conversation::typingOrder(c->typingMembers))
            typing << _app.groups().senderLabel(member);
        _status = conversation::groupStatus(typing, c->group && c->group->ended,
            c->group ? int(c->group->members.size()) : 0, L10n::of(this));
    } else {
        const std::optional<PresenceInfo> presence = _app.conversations().presenceFor(c->contact.accountId);
        // The local time reads the time zone's file: taken only for a "last seen" line, not at
        // every typing notice.
        const bool lastSeen = presence && !presence->online && presence->lastSeen;
        _status = conversation::peerStatus(presence, c->contact.online, c->contact.handle,
            lastSeen ? Clock::instance().now() : QDateTime(), L10n::of(this));
        // What this device blocks of the contact stands in the header in place of its presence.
        if (const std::optional<QString>& account = c->contact.accountId) {
            if (const std::optional<QString> block = blocksheet::summary(
                    _app.trust().isBlocked(account), _app.trust().flagsFor(*account), L10n::of(this)))
                _status = {*block, conversation::StatusLine::Look::blocked};
        }
    }
    // A group offers a call only while it lasts and no call runs in it (the band joins that one).
    const bool callable
        = !group || (c->group && !c->group->ended && !_app.calls().groupEngine().infoFor(c->group->gid));
    _voice->setVisible(callable);
    _video->setVisible(callable);
    const std::optional<PresenceInfo> presence = _app.conversations().presenceFor(c->contact.accountId);
    // A presence record decides when there is one, even if it says offline. The flag on the
    // contact counts only when no record exists.
    const bool online = presence ? presence->online : c->contact.online;
    const QString initials = homelocal::contactInitialsLocal(_app, c->contact);
    const std::optional<QString> photo = group ? (c->group ? c->group->avatarPath : std::nullopt)
                                               : _app.media().peerAvatarPathFor(c->contact.accountId);
    // The key joins everything the avatar is built from, for instance initials "AB", a 1 for
    // online and the photo's path. While it stays the same the avatar widget is kept, so a typing
    // notice doesn't build it anew. A photo replaced under the same path doesn't change the key.
    const QString avatarKey = initials + QString::number(online) + photo.value_or(QString());
    if (avatarKey != _avatarKey) {
        _avatarKey = avatarKey;
        // takeAt gives up the layout item without deleting anything, so the widget and its item
        // are deleted one by one. On the first refresh the slot is empty, takeAt returns null and
        // there is nothing to remove.
        if (QLayoutItem* old = _avatarSlot->layout()->takeAt(0)) {
            delete old->widget();
            delete old;
        }
        _avatarSlot->layout()->addWidget(
            new InitialsAvatar(initials, 38, online, std::nullopt, photo, group));
    }
    // The text area is repainted only when one of the values it paints differs from before. With
    // `repaint` the caller forces it for a change that these values don't show.
    if (repaint || _title != title || _verified != verified || _timer != timer || _status.text != status.text
        || _status.look != status.look)
        _texts->update();
}

void ConversationHeader::changeEvent(QEvent* event)
{
    // Built before the screen joins its window: the status line follows the window's language.
    if (event->type() == QEvent::LocaleChange)
        refresh();
    QWidget::changeEvent(event);
}

bool ConversationHeader::eventFilter(QObject* watched, QEvent* event)
{
    // A painter may work on a widget only during that widget's paint event, so paintTexts must be
    // called from here alone. Elsewhere, asking _texts for an update is the way to redraw it.
    // Returning true ends the event here.
    if (watched == _texts && event->type() == QEvent::Paint) {
        paintTexts();
        return true;
    }
    if (watched == _avatarSlot && event->type() == QEvent::MouseButtonRelease) {
        showAvatar();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

const Conversation* ConversationHeader::find() const
{
    // The result points into the conversation list and is good only while that list stays
    // unchanged. Each method therefore looks it up again and none stores it. Null means the
    // conversation is gone, and the callers then do nothing.
    for (const Conversation& c : _app.conversations().all()) {
        if (c.contact.id == _id)
            return &c;
    }
    return nullptr;
}

void ConversationHeader::showAvatar()
{
    const Conversation* c = find();
    if (!c)
        return;
    std::optional<QString> photo = _app.media().peerAvatarPathFor(c->contact.accountId);
    // A path can be on record while its file is missing. The path is resolved before the test, and
    // without a file the viewer gets no photo, only the initials and the name.
    if (photo && !QFileInfo::exists(_app.resolveMedia(*photo)))
        photo.reset();
    if (photo)
        photo = _app.resolveMedia(*photo);
    ProfilePicViewer::open(this, photo, homelocal::contactInitialsLocal(_app, c->contact),
        _app.conversations().contactDisplay(c->contact), QColor(0xFF1976F3));
}

void ConversationHeader::call(bool video)
{
    const Conversation* c = find();
    if (!c)
        return;
    if (c->contact.isGroup()) {
        // The coroutine receives copies of the group's id and name, and this header as a QPointer.
        // It can thus outlive the click, the conversation entry and the header itself. A group
        // that has ended starts nothing and shows no notice.
        if (c->group && !c->group->ended)
            runOnState(_app,
                conversationbars::startGroupCall(this, &_app, c->group->gid, c->group->name, video, _snack));
        return;
    }
    // A direct call is addressed to an account, and a contact can be without one. The user then
    // reads a notice instead of a call being placed to an empty id.
    if (!c->contact.accountId || c->contact.accountId->isEmpty()) {
        _snack(L10n::of(this).t("calls_need_contact"));
        return;
    }
    runOnState(_app, placeDirectCall(this, &_app, *c->contact.accountId, video, _snack));
}

void ConversationHeader::paintTexts()
{
    QPainter p(_texts);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRect area = _texts->rect();
    const QFont titleFont = quorvelFont(16, 700);
    const QFontMetrics tfm(titleFont);
    // Marks after the name: the verified seal, then the chat timer.
    double marks = 0;
    const QString timerLabel = _timer > 0 ? conversation::timerLabel(_timer, L10n::of(this)) : QString();
    const QFont markFont = quorvelFont(11.5, 600);
    // The space reserved here must match what place uses up below: 16 for the seal and 4 for its
    // gap, then 14 and 4 for the timer glyph, and the label's width and 4. If one side changes,
    // the other has to follow, or the marks run out of the area.
    if (_verified)
        marks += 20;
    if (_timer > 0)
        marks += 18 + QFontMetrics(markFont).horizontalAdvance(timerLabel) + 4;
    // The name gets its own width plus 2 px of slack, or what the marks leave if that is less. In
    // an area of 200 with only the seal, a name 250 wide is cut to 180, while one 90 wide takes 92
    // and the seal follows close behind it. In a very narrow area the width can go below zero,
    // hence the floor in the next step.
    const int titleWidth = std::min(tfm.horizontalAdvance(_title) + 2, int(area.width() - marks));
    const QString shown = tfm.elidedText(_title, Qt::ElideRight, std::max(0, titleWidth));
    const int titleTop = area.center().y() - tfm.height();
    QRect titleRect(rtl ? area.right() - titleWidth : area.left(), titleTop, titleWidth, tfm.height());
    p.setFont(titleFont);
    p.setPen(tokens.textPrimary);
    drawOwnDirectionLine(p, titleRect, shown, rtl ? Qt::RightToLeft : Qt::LeftToRight);
    double x = rtl ? titleRect.left() - 4 : titleRect.right() + 4;
    const auto place = [&](double w) {
        // Gives the left edge for a mark of width w and moves x past it and a gap of 4, in reading
        // direction. From x = 100, left to right, the seal stands at 100 and the timer at 120.
        // Right to left they stand at 84 and 66. The marks must be placed in the order they are
        // read.
        const double left = rtl ? x - w : x;
        x = rtl ? x - w - 4 : x + w + 4;
        return left;
    };
    if (_verified)
        paintIcon(
            p, Icon::shieldCheck, QRectF(place(16), titleRect.center().y() - 8, 16, 16), QColor(0xFF00E5A0));
    if (_timer > 0) {
        paintChatGlyph(
            p, ChatGlyph::timer, QRectF(place(14), titleRect.center().y() - 7, 14, 14), tokens.purple);
        p.setFont(markFont);
        p.setPen(tokens.purple);
        const double w = QFontMetrics(markFont).horizontalAdvance(timerLabel);
        p.drawText(QRectF(place(w), titleRect.top(), w, titleRect.height()), Qt::AlignVCenter, timerLabel);
    }
    const QFont statusFont = quorvelFont(12.5);
    const QFontMetrics sfm(statusFont);
    const QRect statusRect(area.left(), area.center().y() + 1, area.width(), sfm.height());
    const QString status = sfm.elidedText(_status.text, Qt::ElideRight, statusRect.width());
    p.setFont(statusFont);
    if (_status.look == conversation::StatusLine::Look::typing) {
        // The gradient is stretched over the words alone, not the whole row, so even a short
        // typing line shows its full run of colours. Right to left, the box is measured back from
        // the right edge, where the text then stands.
        const QRectF textBox(rtl ? statusRect.right() - sfm.horizontalAdvance(status) : statusRect.left(),
            statusRect.top(), sfm.horizontalAdvance(status), statusRect.height());
        p.setPen(QPen(QBrush(brandGradient(textBox)), 1));
    } else {
        if (_status.look == conversation::StatusLine::Look::blocked)
            p.setPen(QColor(0xFFF04455));
        else
            p.setPen(_status.look == conversation::StatusLine::Look::online
                    ? QuorvelTheme::of(this).ink(QColor(0xFF00E5A0))
                    : tokens.textMuted);
    }
    p.drawText(statusRect, Qt::AlignVCenter | Qt::AlignLeading, status);
}

// ---- GroupCallBand

GroupCallBand::GroupCallBand(std::function<void()> join)
    : TintedStrip(QStringLiteral("groupCallBanner"), QStringLiteral("groupCallLine"),
        {QMargins(14, 6, 10, 6), ChatGlyph::phone, 18, quorvelFont(12.5, 600), &QuorvelTokens::purple, 0.12})
{
    _button = new GradientButton(QString(), std::move(join), false, std::nullopt, 30);
    _button->setObjectName(QStringLiteral("groupCallJoin"));
    _button->setFixedWidth(84);
    _row->addWidget(_button);
}

void GroupCallBand::show(const GroupCallInfo& call, bool activeHere)
{
    _icon->setGlyph(call.video ? ChatGlyph::videocam : ChatGlyph::phone);
    const L10n l10n = L10n::of(this);
    _line->setText(conversation::groupCallLine(call.video, int(call.participants.size()), l10n));
    _button->setLabel(conversation::groupCallButton(activeHere, l10n), std::nullopt);
    // This class's show takes arguments and hides the one of QWidget, so the band is made visible
    // through setVisible. The texts are set first, in the window's current language.
    setVisible(true);
}

// ---- PinnedBar

PinnedBar::PinnedBar()
    : TintedStrip(QStringLiteral("pinnedBar"), QStringLiteral("pinnedPreview"),
        {QMargins(14, 6, 14, 6), ChatGlyph::pin, 16, quorvelFont(13), &QuorvelTokens::cyan, 0.08, true})
{
    // With the Ignored policy the label takes whatever width is left and its text doesn't count as
    // a wish for space. Otherwise a long preview would widen the strip, and elide would have no
    // true limit to cut to.
    _line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _more = new ThemedLabel(QString(), quorvelFont(12, 700), Tone::muted);
    _more->setObjectName(QStringLiteral("pinnedMore"));
    _row->addWidget(_more);
}

void PinnedBar::show(const QString& preview, int pins)
{
    // The message is flattened to a single line, with line breaks and runs of spaces turned into
    // one space. The uncut text is kept, because each elision must start from it: a bar that grows
    // wider could not win back letters from an already shortened label.
    _full = preview.simplified();
    _more->setText(conversation::morePinsLabel(pins));
    _more->setVisible(pins > 1);
    elide();
    setVisible(true);
}

void PinnedBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elide();
}

void PinnedBar::elide()
{
    _line->setText(
        QFontMetrics(_line->font()).elidedText(_full, Qt::ElideRight, std::max(0, _line->width())));
}

// ---- ComposerBar

ComposerBar::ComposerBar(ConversationState& state)
    : _state(state)
{
    setObjectName(QStringLiteral("composer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 4, 8, 8);
    column->setSpacing(4);
    _reply = new QWidget;
    _reply->setObjectName(QStringLiteral("replyStrip"));
    auto* replyRow = new QHBoxLayout(_reply);
    replyRow->setContentsMargins(10, 4, 4, 4);
    _replyLabel = new ThemedLabel(QString(), quorvelFont(12.5), Tone::secondary);
    _replyLabel->setWordWrap(false);
    auto* closeReply = new GlyphButton(ChatGlyph::close, 28, 16, false);
    closeReply->setObjectName(QStringLiteral("closeReply"));
    closeReply->setFocusPolicy(Qt::TabFocus);
    // Only the state changes here. The strip is hidden by refresh, which reads the reply target
    // back from the state.
    connect(closeReply, &QAbstractButton::clicked, this, [this] { _state.setReplyTarget(std::nullopt); });
    replyRow->addWidget(_replyLabel, 1);
    replyRow->addWidget(closeReply);
    column->addWidget(_reply);
    _mentions = new mentions::SuggestionPanel(state.app().media());
    column->addWidget(_mentions);

    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    _attach = new GlyphButton(ChatGlyph::attach, 40, 22, false);
    _attach->setObjectName(QStringLiteral("attach"));
    _timer = new GlyphButton(ChatGlyph::timer, 40, 22, false);
    _timer->setObjectName(QStringLiteral("timerButton"));
    _field = new ComposerField;
    // The field edits the state's own document, so the draft belongs to the state and not to this
    // widget. Sending, the mention scan and the glyph of the action button all read that same
    // text. The document is set before fitHeight so that a draft already in it is measured.
    _field->setDocument(state.text());
    _field->fitHeight();
    _box = new EntryBox(_field, QMargins(12, 6, 12, 6));
    _emoji = new GlyphButton(ChatGlyph::emoji, 40, 22, false);
    _emoji->setObjectName(QStringLiteral("emojiButton"));
    _action = new GlyphButton(ChatGlyph::mic, 44, 22, true);
    _action->setObjectName(QStringLiteral("sendButton"));
    // The buttons can be reached with Tab but take no focus from a click, so the caret stays in
    // the field while the user presses them.
    for (GlyphButton* button : {_attach, _timer, _emoji, _action})
        button->setFocusPolicy(Qt::TabFocus);
    row->addWidget(_attach, 0, Qt::AlignBottom);
    row->addWidget(_timer, 0, Qt::AlignBottom);
    row->addWidget(_box, 1, Qt::AlignBottom);
    row->addWidget(_emoji, 0, Qt::AlignBottom);
    row->addWidget(_action, 0, Qt::AlignBottom);
    // The input row gets a widget of its own so that refresh can hide it as a whole and show the
    // recording row in its place.
    _inputRow = new QWidget;
    _inputRow->setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_inputRow);

    // While a voice note records: cancel, a red dot, the elapsed time, and stop-and-send.
    _recordingRow = new QWidget;
    _recordingRow->setObjectName(QStringLiteral("recordingRow"));
    auto* rec = new QHBoxLayout(_recordingRow);
    rec->setContentsMargins(0, 0, 0, 0);
    rec->setSpacing(8);
    auto* cancel = new GlyphButton(ChatGlyph::deleteBin, 40, 22, false);
    cancel->setObjectName(QStringLiteral("cancelRecording"));
    _cancelRecording = cancel;
    auto* dot = new QWidget;
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QStringLiteral("background: #FFE53935; border-radius: 5px;"));
    _recordingLabel = new ThemedLabel(QString(), quorvelFont(14, 600), Tone::primary);
    _recordingLabel->setObjectName(QStringLiteral("recordingLabel"));
    auto* stop = new GlyphButton(ChatGlyph::send, 44, 22, true);
    stop->setObjectName(QStringLiteral("sendRecording"));
    cancel->setFocusPolicy(Qt::TabFocus);
    stop->setFocusPolicy(Qt::TabFocus);
    rec->addWidget(cancel);
    rec->addWidget(dot);
    rec->addWidget(_recordingLabel, 1);
    rec->addWidget(stop);
    column->addWidget(_recordingRow);
    connect(cancel, &QAbstractButton::clicked, this, [this] { _state.cancelRecording(); });
    connect(stop, &QAbstractButton::clicked, this, [this] { _state.stopAndSendRecording(); });

    connect(_field, &ComposerField::sendRequested, this, [this] { _state.send(); });
    connect(_action, &QAbstractButton::clicked, this, [this] {
        // This is the same test that picks the glyph in refreshAction, so the button does what it
        // shows: it sends when there is content and otherwise starts a voice note.
        if (conversation::hasContent(_state.plainText()))
            _state.send();
        else
            _state.startRecording();
    });
    connect(state.text(), &QTextDocument::contentsChanged, this, [this] { refreshAction(); });

    // Mentions: the word at the caret is looked at after every edit and every caret move; a
    // picked suggestion completes it and leaves the caret after the inserted space.
    const auto scan = [this] {
        const QTextCursor cursor = _field->textCursor();
        _state.scanMentions(cursor.anchor(), cursor.position());
    };
    connect(_field, &QPlainTextEdit::cursorPositionChanged, this, scan);
    connect(_field, &QPlainTextEdit::selectionChanged, this, scan);
    // While suggestions show, the arrows move through them, Enter or Tab picks, Escape closes.
    _field->keyFilter = [this](QKeyEvent* event) {
        // The filter stands aside while no suggestions show or a modifier is held, so Shift+Enter
        // stays with the field. The keypad flag is masked out because Qt sets it on the keypad's
        // Enter, which should pick as well. False leaves the key to the field, true marks it as
        // used.
        if (_mentions->items().isEmpty() || event->modifiers() & ~Qt::KeypadModifier)
            return false;
        switch (event->key()) {
        case Qt::Key_Up:
            _mentions->moveCurrent(-1);
            return true;
        case Qt::Key_Down:
            _mentions->moveCurrent(1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
            _mentions->pickCurrent();
            return true;
        case Qt::Key_Escape:
            _state.clearMentions();
            return true;
        default:
            return false;
        }
    };
    connect(_mentions, &mentions::SuggestionPanel::picked, this, [this](const mentions::MentionItem& item) {
        const std::optional<int> caret = _state.applyMention(item, _field->textCursor().position());
        if (caret) {
            QTextCursor cursor = _field->textCursor();
            // A document's character count includes the final paragraph mark, so the last valid
            // caret position is one less: five letters count as 6 and allow positions 0 to 5. Qt
            // ignores a position beyond that, hence the limit.
            cursor.setPosition(std::min(*caret, _state.text()->characterCount() - 1));
            _field->setTextCursor(cursor);
        }
        _field->setFocus();
    });
    AppState* app = &state.app();
    const QString id = state.conversationId();
    // The highlighter belongs to the state's document, which isn't owned by this bar. Its function
    // therefore captures the application and the id, never the bar, and looks up the conversation
    // at each run, so new members are seen. A text without a colon gets no spans and skips
    // building the handle map.
    mentions::highlightIn(state.text(), [app, id](const QString& text) {
        const Conversation* c = nullptr;
        for (const Conversation& conv : app->conversations().all()) {
            if (conv.contact.id == id)
                c = &conv;
        }
        if (!c || !text.contains(QLatin1Char(':')))
            return QList<mentions::Span>();
        return mentions::spansOf(
            text, app->conversations().mentionHandleToAccount(id), mentions::groupNameOf(*c));
    });
    // Qt can deliver change events while the constructor still runs, and refresh touches nearly
    // every child widget. The flag is set once all of them exist, and changeEvent holds back until
    // then.
    _built = true;
    refresh();
}

void ComposerBar::insertEmoji(const QString& text)
{
    QTextCursor cursor = _field->textCursor();
    // Inserting through the field's cursor replaces a selection, as typing would. textCursor
    // returns a copy, so it has to be set again for the caret to land after the emoji.
    cursor.insertText(text);
    _field->setTextCursor(cursor);
    _field->setFocus();
}

void ComposerBar::refreshAction()
{
    _action->setGlyph(conversation::hasContent(_state.plainText()) ? ChatGlyph::send : ChatGlyph::mic);
}

void ComposerBar::refresh()
{
    _timer->setGlyph(
        _state.viewOnce() || _state.nextMessageTimer() > 0 ? ChatGlyph::timerFilled : ChatGlyph::timer);
    _reply->setVisible(_state.replyTarget().has_value());
    if (_state.replyTarget()) {
        const L10n l10n = L10n::of(this);
        const QString quoted = conversation::quotedText(*_state.replyTarget(), l10n);
        // Only the first line of the quote is shown: "Hi\nthere" gives "Hi". The quote is isolated
        // so that text running in the other direction can't reorder the label around it.
        _replyLabel->setPlainText(l10n.t("replying") + QStringLiteral(": ")
            + L10n::isolate(quoted.section(QLatin1Char('\n'), 0, 0)));
    }
    _mentions->setItems(_state.mentionSuggestions());
    const L10n l10n = L10n::of(this);
    const QString hint = l10n.t("message_hint");
    if (_field->placeholderText() != hint) {
        // The tooltips change language with the hint.
        _field->setPlaceholderText(hint);
        _attach->setToolTip(l10n.t("attach_tooltip"));
        _timer->setToolTip(l10n.t("timer_menu_title"));
        _emoji->setToolTip(l10n.t("emoji_tooltip"));
        _cancelRecording->setToolTip(l10n.t("cancel"));
    }
    // Both rows follow the same flag, so exactly one of them is meant to show at a time. The
    // elapsed time is written here too and moves on only when refresh is called again.
    _inputRow->setVisible(!_state.recording());
    _recordingRow->setVisible(_state.recording());
    if (_state.recording())
        _recordingLabel->setPlainText(conversation::recordingText(_state.recordingSeconds()));
    refreshAction();
}

void ComposerBar::changeEvent(QEvent* event)
{
    // Built before the screen joins its window: the hint and tooltips follow the window's language.
    if (_built && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        refresh();
    QWidget::changeEvent(event);
}
