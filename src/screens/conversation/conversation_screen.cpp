#include "screens/conversation/conversation_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "calls/call_engine.h"
#include "calls/group_call_engine.h"
#include "diag/event_log.h"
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
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_timers.h"
#include "screens/conversation/emoji_sheet.h"
#include "screens/conversation/mentions.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/conversation/voice_playback.h"
#include "screens/devices/link_models.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/messenger.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/icons.h"

#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

// ===================================================================== small views

GlyphButton::GlyphButton(ChatGlyph glyph, double diameter, double glyphSize, bool filled, QWidget* parent)
    : QAbstractButton(parent)
    , _glyph(glyph)
    , _diameter(diameter)
    , _glyphSize(glyphSize)
    , _filled(filled)
{
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    setFocusPolicy(Qt::NoFocus);
}

void GlyphButton::keyPressEvent(QKeyEvent* event)
{
    // Enter presses a focused button as Space does.
    if (focusPolicy() != Qt::NoFocus && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void GlyphButton::setGlyph(ChatGlyph glyph)
{
    if (glyph == _glyph)
        return;
    _glyph = glyph;
    update();
}

QSize GlyphButton::sizeHint() const
{
    const int side = int(std::ceil(_diameter));
    return {side, side};
}

void GlyphButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const QRectF glyphBox(
        box.center().x() - _glyphSize / 2, box.center().y() - _glyphSize / 2, _glyphSize, _glyphSize);
    if (!isEnabled())
        p.setOpacity(0.4);
    if (_filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawEllipse(box);
        paintChatGlyph(p, _glyph, glyphBox, QColor(Qt::white), layoutDirection());
    } else {
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(QuorvelTokens::of(this).textPrimary, 0.08));
            p.drawEllipse(box);
        }
        paintChatGlyph(p, _glyph, glyphBox, QBrush(brandGradient(glyphBox)), layoutDirection());
    }
}

ComposerField::ComposerField(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composerField"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    styleBareField(this, quorvelFont(15));
    connect(this, &QPlainTextEdit::textChanged, this, &ComposerField::fitHeight);
}

QSize ComposerField::sizeHint() const
{
    return {200, height()};
}

void ComposerField::fitHeight()
{
    // One to five visible lines; beyond that the field scrolls.
    const QFontMetrics fm(font());
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, 5);
    const int h = lines * fm.lineSpacing() + 2 * int(document()->documentMargin()) + 4;
    if (h != height())
        setFixedHeight(h);
}

bool ComposerField::event(QEvent* event)
{
    // Tab moves the focus before keyPressEvent sees it; a shown suggestion takes it first.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && keyFilter && keyFilter(key)) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposerField::keyPressEvent(QKeyEvent* event)
{
    if (keyFilter && keyFilter(event)) {
        event->accept();
        return;
    }
    if (conversation::sendsOnKey(event->key(), event->modifiers())) {
        event->accept();
        Q_EMIT sendRequested();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & Qt::ShiftModifier)) {
        // A line break, never a paragraph separator from the rich-text path.
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

namespace {

// Starts a call in a group and opens its page; a refusal means one already runs there, which the
// band joins.
QCoro::Task<void> startGroupCall(QPointer<QWidget> context, AppState* app, QString gid, QString name,
    bool video, std::function<void(const QString&)> snack)
{
    bool started = false;
    try {
        auto starting = app->calls().groupEngine().start(gid, video);
        started = co_await std::move(starting);
    } catch (const std::exception& error) {
        // The microphone or camera would not open: nothing started, and the user reads why.
        if (context)
            snack(callui::groupCallNotStarted(video, QString::fromUtf8(error.what()), L10n::of(context)));
        co_return;
    }
    if (!context)
        co_return;
    if (started) {
        GroupCallScreen::push(context, *app, name);
        co_return;
    }
    snack(L10n::of(context).t("call_running_notice"));
}

QCoro::Task<void> joinGroupCall(QPointer<QWidget> context, AppState* app, QString gid, QString name,
    bool video, std::function<void(const QString&)> snack)
{
    GroupCallEngine& engine = app->calls().groupEngine();
    if (engine.phase == GroupCallPhase::active && engine.gid == gid) {
        // Already in this call ("Return"): its page again, without joining twice.
        GroupCallScreen::push(context, *app, name);
        co_return;
    }
    bool joined = false;
    try {
        auto joining = engine.join(gid);
        joined = co_await std::move(joining);
    } catch (const std::exception& error) {
        if (context)
            snack(callui::groupCallNotStarted(video, QString::fromUtf8(error.what()), L10n::of(context)));
        co_return;
    }
    if (!context)
        co_return;
    if (joined) {
        GroupCallScreen::push(context, *app, name);
        co_return;
    }
    snack(conversation::callFullNotice(video, L10n::of(context)));
}

} // namespace

// The header: back, avatar, name with its marks, status line, call and menu buttons.
class ConversationHeader : public QWidget {
public:
    ConversationHeader(AppState& app, QString id, std::function<void(const QString&)> snack)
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
        _texts->installEventFilter(this);
        _avatarSlot->installEventFilter(this);
        _avatarSlot->setCursor(Qt::PointingHandCursor);
    }

    const QString& title() const { return _title; }
    const conversation::StatusLine& status() const { return _status; }

    // Takes the conversation anew; the lines are painted again when they read differently, or
    // always with `repaint` (the look or the language may have changed).
    void refresh(bool repaint = true)
    {
        const Conversation* c = find();
        if (!c)
            return;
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
            const std::optional<PresenceInfo> presence
                = _app.conversations().presenceFor(c->contact.accountId);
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
        const bool online = presence ? presence->online : c->contact.online;
        const QString initials = homelocal::contactInitialsLocal(_app, c->contact);
        const std::optional<QString> photo = group ? (c->group ? c->group->avatarPath : std::nullopt)
                                                   : _app.media().peerAvatarPathFor(c->contact.accountId);
        const QString avatarKey = initials + QString::number(online) + photo.value_or(QString());
        if (avatarKey != _avatarKey) {
            _avatarKey = avatarKey;
            if (QLayoutItem* old = _avatarSlot->layout()->takeAt(0)) {
                delete old->widget();
                delete old;
            }
            _avatarSlot->layout()->addWidget(
                new InitialsAvatar(initials, 38, online, std::nullopt, photo, group));
        }
        if (repaint || _title != title || _verified != verified || _timer != timer
            || _status.text != status.text || _status.look != status.look)
            _texts->update();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        // Built before the screen joins its window: the status line follows the window's language.
        if (event->type() == QEvent::LocaleChange)
            refresh();
        QWidget::changeEvent(event);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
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

private:
    const Conversation* find() const
    {
        for (const Conversation& c : _app.conversations().all()) {
            if (c.contact.id == _id)
                return &c;
        }
        return nullptr;
    }

    // The contact's picture full size, or the initials when there is no picture file.
    void showAvatar()
    {
        const Conversation* c = find();
        if (!c)
            return;
        std::optional<QString> photo = _app.media().peerAvatarPathFor(c->contact.accountId);
        if (photo && !QFileInfo::exists(_app.resolveMedia(*photo)))
            photo.reset();
        if (photo)
            photo = _app.resolveMedia(*photo);
        ProfilePicViewer::open(this, photo, homelocal::contactInitialsLocal(_app, c->contact),
            _app.conversations().contactDisplay(c->contact), QColor(0xFF1976F3));
    }

    void call(bool video)
    {
        const Conversation* c = find();
        if (!c)
            return;
        if (c->contact.isGroup()) {
            if (c->group && !c->group->ended)
                runOnState(_app, startGroupCall(this, &_app, c->group->gid, c->group->name, video, _snack));
            return;
        }
        if (!c->contact.accountId || c->contact.accountId->isEmpty()) {
            _snack(L10n::of(this).t("calls_need_contact"));
            return;
        }
        runOnState(_app, placeDirectCall(this, &_app, *c->contact.accountId, video, _snack));
    }

    void paintTexts()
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
        if (_verified)
            marks += 20;
        if (_timer > 0)
            marks += 18 + QFontMetrics(markFont).horizontalAdvance(timerLabel) + 4;
        const int titleWidth = std::min(tfm.horizontalAdvance(_title) + 2, int(area.width() - marks));
        const QString shown = tfm.elidedText(_title, Qt::ElideRight, std::max(0, titleWidth));
        const int titleTop = area.center().y() - tfm.height();
        QRect titleRect(rtl ? area.right() - titleWidth : area.left(), titleTop, titleWidth, tfm.height());
        p.setFont(titleFont);
        p.setPen(tokens.textPrimary);
        drawOwnDirectionLine(p, titleRect, shown, rtl ? Qt::RightToLeft : Qt::LeftToRight);
        double x = rtl ? titleRect.left() - 4 : titleRect.right() + 4;
        const auto place = [&](double w) {
            const double left = rtl ? x - w : x;
            x = rtl ? x - w - 4 : x + w + 4;
            return left;
        };
        if (_verified)
            paintIcon(p, Icon::shieldCheck, QRectF(place(16), titleRect.center().y() - 8, 16, 16),
                QColor(0xFF00E5A0));
        if (_timer > 0) {
            paintChatGlyph(
                p, ChatGlyph::timer, QRectF(place(14), titleRect.center().y() - 7, 14, 14), tokens.purple);
            p.setFont(markFont);
            p.setPen(tokens.purple);
            const double w = QFontMetrics(markFont).horizontalAdvance(timerLabel);
            p.drawText(
                QRectF(place(w), titleRect.top(), w, titleRect.height()), Qt::AlignVCenter, timerLabel);
        }
        const QFont statusFont = quorvelFont(12.5);
        const QFontMetrics sfm(statusFont);
        const QRect statusRect(area.left(), area.center().y() + 1, area.width(), sfm.height());
        const QString status = sfm.elidedText(_status.text, Qt::ElideRight, statusRect.width());
        p.setFont(statusFont);
        if (_status.look == conversation::StatusLine::Look::typing) {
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

    AppState& _app;
    QString _id;
    std::function<void(const QString&)> _snack;
    QWidget* _avatarSlot;
    QWidget* _texts;
    GlyphButton* _voice;
    GlyphButton* _video;
    QString _title;
    bool _verified = false;
    qint64 _timer = 0;
    conversation::StatusLine _status;
    QString _avatarKey;
};

namespace {

// A band under the header: an icon and a centred line on a tinted strip.
class Band : public QWidget {
public:
    // `key` names a translated text that follows the window's language; else `text` is shown.
    Band(QString text, const char* key, QColor color, double tint, bool spinner)
        : _text(std::move(text))
        , _key(key)
        , _color(color)
        , _tint(tint)
        , _spinner(spinner)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setText(QString text)
    {
        _text = std::move(text);
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        const int w = std::max(200, width());
        const QRect r = QFontMetrics(quorvelFont(12))
                            .boundingRect(QRect(0, 0, w - 60, 1000), Qt::TextWordWrap, shown());
        return {w, r.height() + 12};
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        return QFontMetrics(quorvelFont(12))
                   .boundingRect(QRect(0, 0, std::max(60, w - 60), 1000), Qt::TextWordWrap, shown())
                   .height()
            + 12;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), withOpacity(_color, _tint));
        p.setFont(quorvelFont(12));
        const QFontMetrics fm(p.font());
        const QRect textRect
            = fm.boundingRect(rect().adjusted(40, 6, -20, -6), Qt::TextWordWrap | Qt::AlignCenter, shown());
        const QRectF iconBox(textRect.left() - 20, rect().center().y() - 7, 14, 14);
        const QColor ink = QuorvelTheme::of(this).ink(_color);
        if (_spinner) {
            p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
            p.drawArc(iconBox.adjusted(1, 1, -1, -1), 90 * 16, 270 * 16);
        } else {
            paintIcon(p, Icon::lock, iconBox, ink);
        }
        p.setPen(ink);
        p.drawText(rect().adjusted(40, 6, -20, -6), Qt::TextWordWrap | Qt::AlignCenter, shown());
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            fit();
        QWidget::changeEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }
    // The band is as tall as its wrapped text at its width.
    void fit()
    {
        const int h = heightForWidth(width());
        if (h != height())
            setFixedHeight(h);
        update();
    }

private:
    QString shown() const { return _key ? L10n::of(this).t(_key) : _text; }

    QString _text;
    const char* _key;
    QColor _color;
    double _tint;
    bool _spinner;
};

} // namespace

// The band of a call running in the group: its kind, who is in it, and "Join" or "Return".
class GroupCallBand : public QWidget {
public:
    explicit GroupCallBand(std::function<void()> join)
    {
        setObjectName(QStringLiteral("groupCallBanner"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 6, 10, 6);
        row->setSpacing(8);
        _icon = new GlyphButton(ChatGlyph::phone, 18, 18, false);
        _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(_icon);
        _line = new ThemedLabel(
            QString(), quorvelFont(12.5, 600), Tone::primary, Qt::AlignLeading | Qt::AlignVCenter);
        _line->setObjectName(QStringLiteral("groupCallLine"));
        row->addWidget(_line, 1);
        _button = new GradientButton(QString(), std::move(join), false, std::nullopt, 30);
        _button->setObjectName(QStringLiteral("groupCallJoin"));
        _button->setFixedWidth(84);
        row->addWidget(_button);
    }
    void show(const GroupCallInfo& call, bool activeHere)
    {
        _icon->setGlyph(call.video ? ChatGlyph::videocam : ChatGlyph::phone);
        const L10n l10n = L10n::of(this);
        _line->setText(conversation::groupCallLine(call.video, int(call.participants.size()), l10n));
        _button->setLabel(conversation::groupCallButton(activeHere, l10n), std::nullopt);
        setVisible(true);
    }
    QString buttonText() const { return _button->label(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), withOpacity(QuorvelTokens::of(this).purple, 0.12));
    }

private:
    GlyphButton* _icon;
    ThemedLabel* _line;
    GradientButton* _button;
};

// The group's newest pin: a pin, one line of its preview, and how many more pins there are.
class PinnedBar : public QWidget {
public:
    PinnedBar()
    {
        setObjectName(QStringLiteral("pinnedBar"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 6, 14, 6);
        row->setSpacing(8);
        auto* icon = new GlyphButton(ChatGlyph::pin, 16, 16, false);
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(icon);
        _preview
            = new ThemedLabel(QString(), quorvelFont(13), Tone::primary, Qt::AlignLeading | Qt::AlignVCenter);
        _preview->setObjectName(QStringLiteral("pinnedPreview"));
        _preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(_preview, 1);
        _more = new ThemedLabel(QString(), quorvelFont(12, 700), Tone::muted);
        _more->setObjectName(QStringLiteral("pinnedMore"));
        row->addWidget(_more);
    }
    void show(const QString& preview, int pins)
    {
        _full = preview.simplified();
        _more->setText(conversation::morePinsLabel(pins));
        _more->setVisible(pins > 1);
        elide();
        setVisible(true);
    }
    const QString& preview() const { return _full; }
    QString more() const { return _more->isVisible() ? _more->text() : QString(); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        elide();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.fillRect(rect(), withOpacity(tokens.cyan, 0.08));
        p.fillRect(QRect(0, height() - 1, width(), 1), tokens.hairline);
    }

private:
    void elide()
    {
        _preview->setText(
            QFontMetrics(_preview->font()).elidedText(_full, Qt::ElideRight, std::max(0, _preview->width())));
    }

    ThemedLabel* _preview;
    ThemedLabel* _more;
    QString _full;
};

// The composer: attach, timer, the text field and the send-or-record button; the reply strip above.
class ComposerBar : public QWidget {
public:
    explicit ComposerBar(ConversationState& state)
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
        _field->setDocument(state.text());
        _field->fitHeight();
        _box = new EntryBox(_field, QMargins(12, 6, 12, 6));
        _emoji = new GlyphButton(ChatGlyph::emoji, 40, 22, false);
        _emoji->setObjectName(QStringLiteral("emojiButton"));
        _action = new GlyphButton(ChatGlyph::mic, 44, 22, true);
        _action->setObjectName(QStringLiteral("sendButton"));
        for (GlyphButton* button : {_attach, _timer, _emoji, _action})
            button->setFocusPolicy(Qt::TabFocus);
        row->addWidget(_attach, 0, Qt::AlignBottom);
        row->addWidget(_timer, 0, Qt::AlignBottom);
        row->addWidget(_box, 1, Qt::AlignBottom);
        row->addWidget(_emoji, 0, Qt::AlignBottom);
        row->addWidget(_action, 0, Qt::AlignBottom);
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
        connect(
            _mentions, &mentions::SuggestionPanel::picked, this, [this](const mentions::MentionItem& item) {
                const std::optional<int> caret = _state.applyMention(item, _field->textCursor().position());
                if (caret) {
                    QTextCursor cursor = _field->textCursor();
                    cursor.setPosition(std::min(*caret, _state.text()->characterCount() - 1));
                    _field->setTextCursor(cursor);
                }
                _field->setFocus();
            });
        AppState* app = &state.app();
        const QString id = state.conversationId();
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
        _built = true;
        refresh();
    }

    QAbstractButton* emojiButton() const { return _emoji; }

    // Puts an emoji at the caret (in place of a selection).
    void insertEmoji(const QString& text)
    {
        QTextCursor cursor = _field->textCursor();
        cursor.insertText(text);
        _field->setTextCursor(cursor);
        _field->setFocus();
    }

    ComposerField* field() const { return _field; }
    QAbstractButton* attachButton() const { return _attach; }
    QAbstractButton* timerButton() const { return _timer; }

    void refreshAction()
    {
        _action->setGlyph(conversation::hasContent(_state.plainText()) ? ChatGlyph::send : ChatGlyph::mic);
    }

    void refresh()
    {
        _timer->setGlyph(
            _state.viewOnce() || _state.nextMessageTimer() > 0 ? ChatGlyph::timerFilled : ChatGlyph::timer);
        _reply->setVisible(_state.replyTarget().has_value());
        if (_state.replyTarget()) {
            const L10n l10n = L10n::of(this);
            const QString quoted = conversation::quotedText(*_state.replyTarget(), l10n);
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
        _inputRow->setVisible(!_state.recording());
        _recordingRow->setVisible(_state.recording());
        if (_state.recording())
            _recordingLabel->setPlainText(conversation::recordingText(_state.recordingSeconds()));
        refreshAction();
    }

    QString recordingText() const { return _recordingRow->isHidden() ? QString() : _recordingLabel->text(); }

protected:
    void changeEvent(QEvent* event) override
    {
        // Built before the screen joins its window: the hint and tooltips follow the window's language.
        if (_built && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
            refresh();
        QWidget::changeEvent(event);
    }

private:
    ConversationState& _state;
    GlyphButton* _attach;
    QWidget* _reply;
    ThemedLabel* _replyLabel;
    GlyphButton* _timer;
    ComposerField* _field;
    EntryBox* _box;
    mentions::SuggestionPanel* _mentions;
    GlyphButton* _emoji;
    GlyphButton* _action;
    QWidget* _inputRow;
    QWidget* _recordingRow;
    GlyphButton* _cancelRecording;
    ThemedLabel* _recordingLabel;
    bool _built = false;
};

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
    _jump = new GlyphButton(ChatGlyph::arrowDown, 40, 22, true, this);
    _jump->setObjectName(QStringLiteral("jumpToNewest"));
    _jump->hide();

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

    ConversationState::View view;
    view.snack = [this](const QString& text) { snack(text); };
    view.snackOf = [this](const QString& text, SnackKind kind, std::optional<int> ms) {
        showQuorvelSnack(this, text, kind, ms);
    };
    view.language = [this] { return L10n::of(this); };
    view.scrollToBottom = [this] { _list->scrollToNewest(); };
    view.changed = [this] {
        _jump->setVisible(_state->showJumpButton());
        if (_state->showJumpButton())
            placeJump();
        _composer->refresh();
    };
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
    _actions = std::make_unique<MessageActions>(this, state, _id, [this](const Message& m) {
        _state->setReplyTarget(m);
        _composer->field()->setFocus();
    });

    connect(_list, &MessageListView::scrolled, this,
        [this](double offset, double maxExtent) { _state->onScroll(offset, maxExtent); });
    connect(_list, &MessageListView::bubbleTapped, this, &ChatDetailScreen::onBubbleTap);
    connect(_list, &MessageListView::bubbleLongPressed, this, &ChatDetailScreen::onBubbleLongPress);
    connect(_list, &MessageListView::bubbleContextMenu, this, [this](const QString& id, QPoint at) {
        if (const std::optional<Message> m = findMessage(id))
            _actions->showDropdown(*m, at, true);
    });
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
    if (auto* menu = _header->findChild<QAbstractButton*>(QStringLiteral("menu"))) {
        connect(menu, &QAbstractButton::clicked, this, [this, menu] {
            const QPoint corner = layoutDirection() == Qt::RightToLeft ? menu->rect().bottomLeft()
                                                                       : menu->rect().bottomRight();
            conversationmenu::show(this, _app, _id, menu->mapToGlobal(corner));
        });
    }
    connect(_composer->timerButton(), &QAbstractButton::clicked, this,
        [this] { conversationsheets::showTimerMenu(this, *_state); });
    connect(_composer->emojiButton(), &QAbstractButton::clicked, this, [this] {
        QPointer<ChatDetailScreen> self(this);
        emojisheet::showFullEmojiPicker(this, _app.preferences(), [self](std::optional<QString> emoji) {
            if (self && emoji)
                self->_composer->insertEmoji(*emoji);
        });
    });
    connect(_composer->attachButton(), &QAbstractButton::clicked, this, [this] {
        const auto showSheet = [this] { attach::showAttachSheet(this, *_state, *_attachServices); };
        if (!_state->heldForChoice(showSheet))
            showSheet();
    });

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
    rebuild();
}

ChatDetailScreen::~ChatDetailScreen()
{
    _changes.reset();
    _conversationChanges.reset();
    // The composer's field shows the state's text document: it goes before the state does.
    delete _bottom;
}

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

void ChatDetailScreen::setAttachServices(attach::Services services)
{
    *_attachServices = std::move(services);
}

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

void ChatDetailScreen::onConversationChanged(const ConversationChange& change)
{
    using Change = ConversationChange;
    // A group's header names who types; a contact's reads the same whether or not it types.
    const Conversation* c = _state->conversation();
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

void ChatDetailScreen::refreshBands()
{
    const Conversation* c = _state->conversation();
    const Group* group = c && c->contact.isGroup() && c->group ? &*c->group : nullptr;
    const std::optional<GroupCallInfo> call
        = group ? _app.calls().groupEngine().infoFor(group->gid) : std::optional<GroupCallInfo>();
    if (call) {
        const GroupCallEngine& engine = _app.calls().groupEngine();
        _callBand->show(*call, engine.phase == GroupCallPhase::active && engine.gid == group->gid);
    } else {
        _callBand->hide();
    }
    if (group && !group->pins.isEmpty())
        _pinned->show(pinnedPreview(group->pins.last()), int(group->pins.size()));
    else
        _pinned->hide();
}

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

void ChatDetailScreen::refreshComposer()
{
    const Conversation* c = _state->conversation();
    const bool blocked = c && _app.trust().isBlocked(c->contact.accountId);
    _blocked->setVisible(blocked);
    _composer->setVisible(!blocked);
    _composer->refresh();
}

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

namespace {

// The wait while a view-once picture or video is fetched: a spinner that cannot be dismissed.
class SpinnerCard : public QWidget {
public:
    SpinnerCard()
    {
        setObjectName(QStringLiteral("fetchSpinner"));
        setFixedSize(56, 56);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QBrush(brandGradient(QRectF(rect()))), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(rect()).adjusted(12, 12, -12, -12), 90 * 16, 270 * 16);
    }
};

QPointer<Route> showSpinner(QWidget* context)
{
    DialogOptions options;
    options.barrierDismissible = false;
    options.name = QStringLiteral("fetchSpinner");
    return showDialog(context, new SpinnerCard, options);
}

// A revealed view-once text: the flame, "View once", the text and "Done"; it closes by itself when
// the message expires.
class ViewOnceTextCard : public QWidget {
public:
    ViewOnceTextCard(const QString& text, qint64 expiresAt, Clock* clock)
        : _expiry(clock)
    {
        setObjectName(QStringLiteral("viewOnceText"));
        const L10n l10n = L10n::of(this);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto* flame = new GlyphButton(ChatGlyph::flame, 30, 30, false);
        flame->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(flame, 0, Qt::AlignHCenter);
        auto* title
            = new ThemedLabel(l10n.t("view_once"), quorvelFont(18, 700), Tone::primary, Qt::AlignCenter);
        column->addWidget(title);
        auto* body = new ThemedLabel(text, quorvelFont(16), Tone::primary, Qt::AlignLeading, 1.4);
        body->setObjectName(QStringLiteral("viewOnceBody"));
        body->setWordWrap(true);
        column->addWidget(body);
        auto* done = new GradientButton(
            l10n.t("view_once_done"), [this] { finish(); }, false, std::nullopt, 44);
        done->setObjectName(QStringLiteral("viewOnceDone"));
        column->addWidget(done);
        if (expiresAt > 0) {
            Clock& c = clock ? *clock : Clock::instance();
            _expiry.start(std::max<qint64>(0, expiresAt - c.nowMs()), [this] { finish(); });
        }
    }

private:
    void finish()
    {
        Navigator* navigator = Navigator::of(this);
        if (!navigator)
            return;
        for (Route* route : navigator->routes()) {
            if (route->page() == this || (route->page() && route->page()->isAncestorOf(this))) {
                route->close();
                return;
            }
        }
    }

    Timer _expiry;
};

QCoro::Task<void> revealPicture(
    QPointer<ChatDetailScreen> self, AppState& app, QString conversationId, Message m)
{
    auto reading = app.media().mediaBytes(m);
    std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes) {
        if (!self)
            co_return;
        QPointer<Route> spinner = showSpinner(self);
        auto fetching = app.media().ensureMediaBytes(conversationId, m);
        bytes = co_await std::move(fetching);
        if (spinner)
            spinner->close();
        if (!bytes) {
            if (self)
                showQuorvelSnack(self, L10n::of(self).t("conv_photo_failed"), SnackKind::error);
            co_return;
        }
    }
    if (!self)
        co_return;
    Route* viewer = FullScreenMedia::open(self, app, std::nullopt, std::nullopt, bytes, m.expiresAt);
    if (!viewer)
        co_return;
    co_await viewer->result();
    app.media().burnViewOnce(conversationId, m.id);
}

QCoro::Task<void> revealVideo(
    QPointer<ChatDetailScreen> self, AppState& app, QString conversationId, Message m)
{
    if (!m.mediaPath) {
        if (!self)
            co_return;
        QPointer<Route> spinner = showSpinner(self);
        auto fetching = app.media().ensureMediaLocal(conversationId, m);
        const std::optional<QString> path = co_await std::move(fetching);
        if (spinner)
            spinner->close();
        if (!path) {
            if (self)
                showQuorvelSnack(self, L10n::of(self).t("conv_video_failed"), SnackKind::error);
            co_return;
        }
    }
    if (!self)
        co_return;
    Route* player = VideoPlayerScreen::open(self, app, conversationId, m.id);
    if (!player)
        co_return;
    co_await player->result();
    app.media().burnViewOnce(conversationId, m.id);
}

QCoro::Task<void> openSealedFile(
    QPointer<ChatDetailScreen> self, AppState& app, Message m, ChatDetailScreen::FileHandler handler)
{
    auto copying = app.media().mediaTmpPlain(m);
    const std::optional<QString> path = co_await std::move(copying);
    if (!path)
        co_return;
    AppState* state = &app;
    const QString tmp = *path;
    auto release = [state, tmp] { state->media().releaseTmpLater(tmp); };
    if (!self || !handler) {
        release();
        co_return;
    }
    handler(self, tmp, m.mediaName.value_or(L10n::of(self).t("file_unnamed")), std::move(release));
}

// A save dialog that copies the plaintext where the user chooses.
void saveWithDialog(QWidget* context, const QString& path, const QString& name, std::function<void()> done)
{
    // The copy goes whatever the answer, once the dialog has answered.
    savedialog::saveCopy(context, L10n::of(context).t("file_save"), path, name,
        [done = std::move(done)](const std::optional<QString>&) { done(); });
}

// The desktop's hand-over of a received file: "Open" in the default application, or "Save file".
void openOrSave(QWidget* context, const QString& path, const QString& name, std::function<void()> done)
{
    const L10n l10n = L10n::of(context);
    const QList<PopupMenuEntry> entries{
        {QStringLiteral("open"), l10n.t("file_open"), ChatGlyph::file, std::nullopt},
        {QStringLiteral("save"), l10n.t("file_save"), ChatGlyph::download, std::nullopt},
    };
    PopupMenuRoute* menu = showPopupMenu(context, QCursor::pos(), entries, QStringLiteral("fileChoice"));
    if (!menu) {
        saveWithDialog(context, path, name, std::move(done));
        return;
    }
    QPointer<QWidget> guard(context);
    menu->onResult([guard, path, name, done = std::move(done)](const QVariant& value) mutable {
        const QString choice = value.toString();
        if (choice == QLatin1String("save") && guard) {
            saveWithDialog(guard, path, name, std::move(done));
        } else if (choice == QLatin1String("open")) {
            // The other application reads the private copy whenever it likes: it stays until the
            // file store sweeps its temporary folder at the next start.
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
                if (guard)
                    showQuorvelSnack(guard, L10n::of(guard).t("no_app_opens_file"), SnackKind::error);
                done();
            }
        } else {
            done();
        }
    });
}

} // namespace

std::optional<Message> ChatDetailScreen::findMessage(const QString& messageId) const
{
    const Conversation* c = _state->conversation();
    if (!c)
        return std::nullopt;
    for (const Message& m : c->messages) {
        if (m.id == messageId)
            return m;
    }
    return std::nullopt;
}

void ChatDetailScreen::onBubbleLongPress(const QString& messageId)
{
    if (const std::optional<Message> m = findMessage(messageId))
        _actions->showSheet(*m);
}

void ChatDetailScreen::onBubbleTap(const QString& messageId, const BubbleTarget& target)
{
    const Conversation* c = _state->conversation();
    const std::optional<Message> found = findMessage(messageId);
    if (!c || !found)
        return;
    const Message m = *found;
    // A received photo, video, voice note or file that is not here (a stranger's, held back until
    // asked for) is downloaded by a tap on it.
    const bool onMedia = target.hit == BubbleHit::frame || target.hit == BubbleHit::videoCard
        || target.hit == BubbleHit::fileCard || target.hit == BubbleHit::voiceButton;
    if (onMedia && _app.media().awaitsFetch(m)) {
        _app.media().fetchLater(_id, m.id, m.mediaKey);
        return;
    }
    switch (target.hit) {
    case BubbleHit::none:
        return;
    case BubbleHit::chevron:
        _actions->showDropdown(m, target.globalPosition);
        return;
    case BubbleHit::frame:
        openPicture(m);
        return;
    case BubbleHit::reaction:
        _app.messenger().react(_id, m.id, target.emoji);
        return;
    case BubbleHit::quickIcon:
        if (target.emoji == QLatin1String("react"))
            _actions->reactionSheet(m);
        else if (target.emoji == QLatin1String("reply") || target.emoji == QLatin1String("forward"))
            _actions->run(target.emoji, m);
        return;
    case BubbleHit::viewOnce:
        revealViewOnce(m);
        return;
    case BubbleHit::viewAnyway:
        _app.trust().revealFlagged(m.id);
        return;
    case BubbleHit::dontWarn:
        if (const std::optional<QString> key = conversation::safetyKey(c->contact))
            _app.trust().muteSafetyChatLater(*key);
        return;
    case BubbleHit::videoCard:
        if (m.mediaPath)
            VideoPlayerScreen::open(this, _app, _id, m.id);
        return;
    case BubbleHit::fileCard:
        if (m.mediaPath)
            openFile(m);
        return;
    case BubbleHit::voiceButton:
        _list->voice()->toggle(m);
        return;
    case BubbleHit::payButton: {
        const conversation::PayBody pay = conversation::readPayBody(m.text);
        if (!pay.valid)
            return;
        const QUrl link(conversation::upiLink(pay.vpa, pay.amount, pay.note));
        if (!link.isValid() || !QDesktopServices::openUrl(link))
            showQuorvelSnack(this, L10n::of(this).t("no_upi_app"), SnackKind::error);
        return;
    }
    case BubbleHit::copyUpi:
        QGuiApplication::clipboard()->setText(conversation::readPayBody(m.text).vpa);
        showQuorvelSnack(this, L10n::of(this).t("upi_copied"), SnackKind::success);
        return;
    case BubbleHit::markPaid:
        _app.messenger().markPaid(_id, m.id);
        return;
    case BubbleHit::pollOption:
        _app.groups().votePoll(_id, m.id, target.emoji.toInt());
        return;
    case BubbleHit::locationCard:
        // A failed launch shows nothing.
        if (const std::optional<conversation::LatLon> at = conversation::parseLocation(m.text))
            QDesktopServices::openUrl(QUrl(conversation::mapLink(at->latitude, at->longitude)));
        return;
    }
}

void ChatDetailScreen::openPicture(const Message& m)
{
    // Only a picture that is here; an unopened view-once picture opens only through its reveal.
    if (m.deleted || m.mediaKind != MediaKind::image || !m.mediaPath || (m.viewOnce && !m.mine && !m.viewed))
        return;
    FullScreenMedia::open(this, _app, _app.resolveMedia(*m.mediaPath), m.mediaKey, {}, m.expiresAt);
}

void ChatDetailScreen::revealViewOnce(const Message& m)
{
    if (!m.viewOnce || m.mine || m.viewed || m.deleted)
        return;
    if (m.mediaKind == MediaKind::image) {
        runOnState(_app, revealPicture(this, _app, _id, m));
        return;
    }
    if (m.mediaKind == MediaKind::video) {
        runOnState(_app, revealVideo(this, _app, _id, m));
        return;
    }
    // A text is burnt before it is shown: closing the dialog or the screen never brings it back.
    const QString text = m.text;
    const qint64 expiresAt = m.expiresAt;
    _app.media().burnViewOnce(_id, m.id);
    DialogOptions options;
    options.name = QStringLiteral("viewOnceText");
    showDialog(this, new ViewOnceTextCard(text, expiresAt, _clock), options);
}

void ChatDetailScreen::openFile(const Message& m)
{
    runOnState(_app, openSealedFile(this, _app, m, _fileHandler ? _fileHandler : FileHandler(openOrSave)));
}
