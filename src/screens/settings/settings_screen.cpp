#include "screens/settings/settings_screen.h"

#include "app/app_scope.h"
#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "core/build_info.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "models/theme_mode.h"
#include "net/relay_event.h"
#include "screens/chats/home_screen.h"
#include "screens/devices/devices_screen.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/licences_screen.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/own_devices.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr QRgb kDanger = 0xFFF04455;
constexpr QRgb kBlue = 0xFF1976F3;
constexpr QRgb kAmber = 0xFFF5A623;
// The maker's site: the privacy page is its "/privacy".
constexpr auto kMakerDomain = "quorvel.app";

QColor statusColor(settingsview::StatusTone tone, const QuorvelTokens& tokens)
{
    switch (tone) {
    case settingsview::StatusTone::blue:
        return QColor(kBlue);
    case settingsview::StatusTone::mint:
        return tokens.mint;
    case settingsview::StatusTone::danger:
        return QColor(kDanger);
    case settingsview::StatusTone::muted:
        break;
    }
    return tokens.textMuted;
}

// A flat text button in one colour (dialog actions, "Test").
QPushButton* textButton(const QString& label, const QString& name, QColor color)
{
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(quorvelFont(14, 700));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
    return button;
}

QVBoxLayout* dialogColumn(QWidget* content)
{
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

QHBoxLayout* actionsRow(QVBoxLayout* column)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    column->addLayout(row);
    return row;
}

// The small divider between rows of one card.
QWidget* insetDivider()
{
    class Divider : public QWidget {
    public:
        Divider() { setFixedHeight(1); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.fillRect(rect().adjusted(16, 0, -16, 0), QuorvelTokens::of(this).hairline);
        }
    };
    return new Divider;
}

// The column inside a surface card.
QVBoxLayout* cardColumn(QWidget* inner)
{
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

// A theme tile: the selected one in the brand gradient with a glow, the others raised.
class ThemeTile : public QAbstractButton {
public:
    // Around the tile's box: its glow fades out within it, so the tile's square edge never cuts it.
    static constexpr int kGlowRoom = 8;

    ThemeTile(const QString& name, const char* key, Icon icon)
        : _key(key)
        , _icon(icon)
    {
        setText(L10n::of(this).t(key));
        setObjectName(QStringLiteral("theme") + name);
        setFixedHeight(68 + 2 * kGlowRoom);
        setCursor(Qt::PointingHandCursor);
        setCheckable(false);
    }
    void setSelected(bool selected)
    {
        if (_selected == selected)
            return;
        _selected = selected;
        update();
    }
    bool selected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF box = QRectF(rect()).adjusted(kGlowRoom, kGlowRoom, -kGlowRoom, -kGlowRoom);
        QColor ink = tokens.textPrimary;
        if (_selected) {
            paintkit::drawShadows(p, box, 16, neonGlow(QColor(0xFF00D9E8u), 6, -2));
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
            p.drawRoundedRect(box, 16, 16);
            ink = Qt::white;
        } else {
            p.setPen(QPen(tokens.hairline, 1));
            p.setBrush(tokens.raised);
            p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        }
        paintIcon(p, _icon, QRectF(box.center().x() - 11, box.top() + 12, 22, 22), ink);
        p.setPen(ink);
        p.setFont(quorvelFont(13, _selected ? 800 : 600));
        p.drawText(QRectF(box.left(), box.top() + 40, box.width(), 22), Qt::AlignCenter, text());
    }
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setText(L10n::of(this).t(_key));
        QAbstractButton::changeEvent(event);
    }

private:
    const char* _key;
    Icon _icon;
    bool _selected = false;
};

// A row of a sheet: a label, bold with a blue check when selected.
class SheetChoice : public QAbstractButton {
public:
    SheetChoice(const QString& label, bool selected, QColor color = {})
        : _selected(selected)
        , _color(color)
    {
        setText(label);
        setObjectName(label);
        setFixedHeight(52);
        setCursor(Qt::PointingHandCursor);
    }
    bool selected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (underMouse() || hasFocus())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.05));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        p.setFont(quorvelFont(15, _selected ? 800 : 500));
        p.setPen(_color.isValid() ? _color : tokens.textPrimary);
        const QRectF text(24, 0, width() - 72, height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft),
            this->text());
        if (_selected) {
            const double x = rtl ? 24 : width() - 46;
            paintIcon(p, Icon::check, QRectF(x, height() / 2.0 - 11, 22, 22), QColor(kBlue));
        }
    }

private:
    bool _selected;
    QColor _color;
};

// The identity header's avatar with its camera badge.
class HeaderAvatar : public QAbstractButton {
public:
    HeaderAvatar()
    {
        setObjectName(QStringLiteral("headerAvatar"));
        setFixedSize(56, 56);
        setCursor(Qt::PointingHandCursor);
    }
    void show(const QString& initials, const std::optional<QString>& path)
    {
        if (_avatar && initials == _initials && path == _path)
            return;
        _initials = initials;
        _path = path;
        delete _avatar;
        _avatar = new InitialsAvatar(initials, 48, false, std::nullopt, path, false, this);
        _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        _avatar->setGeometry(0, 0, 56, 56);
        _avatar->show();
        _avatar->lower();
    }
    const QString& initials() const { return _initials; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF badge(width() - 20, height() - 20, 18, 18);
        p.setPen(QPen(tokens.card, 2));
        p.setBrush(tokens.mint);
        p.drawEllipse(badge);
        paintIcon(p, Icon::add, badge.adjusted(4, 4, -4, -4), Qt::white);
    }

private:
    QString _initials;
    std::optional<QString> _path;
    InitialsAvatar* _avatar = nullptr;
};

// A bordered box on the raised fill that copies the account id when tapped.
class AccountIdBox : public QAbstractButton {
public:
    AccountIdBox()
    {
        setObjectName(QStringLiteral("accountIdBox"));
        setFixedHeight(58);
        setCursor(Qt::PointingHandCursor);
    }
    void setId(const QString& id)
    {
        setText(id);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(tokens.hairline, 1));
        p.setBrush(tokens.raised);
        p.drawRoundedRect(box, 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        const QRectF text(14, 0, width() - 56, height());
        p.setFont(quorvelFont(11.5));
        p.setPen(tokens.textMuted);
        p.drawText(QRectF(text.left(), 8, text.width(), 18), align, L10n::of(this).t("account_id_tap_copy"));
        p.setFont(quorvelFont(13.5, 700));
        p.setPen(tokens.textPrimary);
        p.drawText(QRectF(text.left(), 28, text.width(), 22), align,
            p.fontMetrics().elidedText(this->text(), Qt::ElideRight, int(text.width())));
        paintChatGlyph(p, ChatGlyph::copy, QRectF(rtl ? 14 : width() - 36, height() / 2.0 - 10, 20, 20),
            tokens.textMuted);
    }
};

// The small dot before the relay status.
class StatusDot : public QWidget {
public:
    StatusDot() { setFixedSize(10, 10); }
    void setColor(const QColor& color)
    {
        _color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_color);
        p.drawEllipse(QRectF(1, 1, 8, 8));
    }

private:
    QColor _color;
};

// The "what we know" card's row: a block glyph, the label, and "not collected" at the end.
QWidget* nothingRow(const char* labelKey)
{
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(10);
    class Block : public QWidget {
    public:
        Block() { setFixedSize(16, 16); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            paintChatGlyph(p, ChatGlyph::block, QRectF(0, 0, 16, 16), QuorvelTokens::of(this).textMuted);
        }
    };
    line->addWidget(new Block);
    line->addWidget(ThemedLabel::keyed(labelKey, quorvelFont(13.5, 600), Tone::secondary), 1);
    QFont italic = quorvelFont(12);
    italic.setItalic(true);
    line->addWidget(ThemedLabel::keyed("not_collected", italic, Tone::muted, Qt::AlignTrailing));
    return row;
}

} // namespace

// ---- SettingsRow

SettingsRow::SettingsRow(
    Kind kind, Icon icon, QColor color, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent)
    , _kind(kind)
{
    setObjectName(title);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // A button's own policy holds it at its widest text and one height: a row wraps its texts instead.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* line = new QHBoxLayout(this);
    _line = line;
    applyMargins();
    line->setSpacing(14);
    auto* orb = new IconOrb(icon, color, 42);
    orb->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(orb, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = new ThemedLabel(title, quorvelFont(15, 600), Tone::primary);
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    _subtitle = new ThemedLabel(subtitle, quorvelFont(12.5), Tone::muted);
    _subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    line->addLayout(texts, 1);
    // Only once it has a parent: shown before, it would open as a window of its own.
    _subtitle->setHidden(subtitle.isEmpty());
}

SettingsRow::SettingsRow(
    Kind kind, Icon icon, QColor color, const char* titleKey, const char* subtitleKey, QWidget* parent)
    : SettingsRow(
        kind, icon, color, L10n().t(titleKey), subtitleKey ? L10n().t(subtitleKey) : QString(), parent)
{
    _titleKey = titleKey;
    _title->setKey(titleKey);
    if (subtitleKey)
        _subtitle->setKey(subtitleKey);
}

void SettingsRow::applyMargins()
{
    // The end side keeps room for the switch or the chevron; layouts do not mirror their margins.
    const int end = _kind == Kind::toggle ? 70 : 40;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    _line->setContentsMargins(rtl ? end : 14, 10, rtl ? 14 : end, 10);
}

void SettingsRow::changeEvent(QEvent* event)
{
    // The button's own text (what assistive tools read) follows its keyed title.
    if (_titleKey && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        setText(L10n::of(this).t(_titleKey));
    if (event->type() == QEvent::LayoutDirectionChange)
        applyMargins();
    QAbstractButton::changeEvent(event);
}

void SettingsRow::setSubtitle(const QString& subtitle)
{
    if (subtitle == _subtitle->plainText())
        return;
    _subtitle->setPlainText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
}

void SettingsRow::setSubtitleKey(const char* key, const QStringList& args)
{
    _subtitle->setKey(key, args);
    _subtitle->setVisible(!_subtitle->plainText().isEmpty());
}

QString SettingsRow::subtitle() const
{
    return _subtitle->plainText();
}

QString SettingsRow::title() const
{
    return _title->plainText();
}

void SettingsRow::setOn(bool on)
{
    if (_on == on)
        return;
    _on = on;
    update();
}

void SettingsRow::setDanger(bool danger)
{
    _title->setTone(danger ? Tone::danger : Tone::primary);
    _title->setFont(quorvelFont(15, danger ? 800 : 600));
}

QSize SettingsRow::sizeHint() const
{
    return QAbstractButton::sizeHint().expandedTo(QSize(200, 64));
}

void SettingsRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    if (isDown() || hasFocus())
        p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.04));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (_kind == Kind::tile) {
        const QRectF chevron(rtl ? 12 : width() - 32, height() / 2.0 - 10, 20, 20);
        paintIcon(p, Icon::arrowForward, chevron, tokens.textMuted, layoutDirection());
        return;
    }
    // The switch: a 44 × 26 track with its knob at the end it points to.
    const QRectF track(rtl ? 14 : width() - 58, height() / 2.0 - 13, 44, 26);
    p.setPen(_on ? Qt::NoPen : QPen(tokens.hairline, 1.5));
    if (_on)
        p.setBrush(brandGradient(track));
    else
        p.setBrush(tokens.raised);
    p.drawRoundedRect(track, 13, 13);
    const bool knobRight = _on != rtl;
    const QRectF knob(knobRight ? track.right() - 23 : track.left() + 3, track.top() + 3, 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(_on ? QColor(Qt::white) : tokens.textMuted);
    p.drawEllipse(knob);
}

// ---- SettingsScreen

SettingsScreen::SettingsScreen(AppState& state, bool page, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("SettingsScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Centred in the bar: from its top the marks above a Devanagari line would be cut off.
    auto* title = ThemedLabel::keyed("nav_settings", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary,
        Qt::AlignLeading | Qt::AlignVCenter);
    if (page) {
        layout->addWidget(backTopBar(this, title));
    } else {
        auto* bar = new QWidget;
        bar->setFixedHeight(56);
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(20, 0, 16, 0);
        title->setWordWrap(false);
        row->addWidget(title, 1);
        layout->addWidget(bar);
    }
    _scroll = new ScrollColumn(QMargins(16, 8, 16, 32), 640);
    _scroll->setObjectName(QStringLiteral("settingsList"));
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _column = _scroll->column();
    _column->setSpacing(8);
    layout->addWidget(_scroll, 1);

    buildHeader();
    buildConnection();
    buildPrivacy();
    buildSafety();
    buildBackup();
    buildCalls();
    buildAppLock();
    buildLanguage();
    buildAppearance();
    buildChat();
    buildNotifications();
    buildAbout();
    buildDanger();
    // The version shows once, in the About card: no second build line under the list.
    _column->addSpacing(24);
    _column->addStretch();

    _changes = _state.changes().subscribe(settingsview::shows(), [this](const StateChangeBatch&) {
        // A tab kept behind another reads the state once it shows again.
        if (isVisible())
            refresh();
        else
            _stale = true;
    });
    refresh();
}

SettingsScreen::~SettingsScreen() = default;

void SettingsScreen::showEvent(QShowEvent* event)
{
    // The linked-devices row counts the registry, which another device may have joined since it was
    // last read: read it again whenever the settings come up.
    if (_state.account().accountId())
        runOnState(_state, _state.devices().refreshDevices());
    if (_stale)
        refresh();
    QWidget::showEvent(event);
}

void SettingsScreen::changeEvent(QEvent* event)
{
    // The lines the view models word follow the window's language like the keyed labels.
    if (event->type() == QEvent::LocaleChange && !_updates.empty())
        refresh();
    QWidget::changeEvent(event);
}

void SettingsScreen::refresh()
{
    _stale = false;
    for (const auto& update : _updates)
        update();
}

SettingsRow* SettingsScreen::row(const QString& name) const
{
    return findChild<SettingsRow*>(name);
}

QStringList SettingsScreen::visibleSections() const
{
    QStringList out;
    for (int i = 0; i < _column->count(); ++i) {
        QWidget* widget = _column->itemAt(i)->widget();
        if (widget && !widget->isHidden() && widget->property("sectionCaption").isValid())
            out.append(widget->property("sectionCaption").toString());
    }
    return out;
}

void SettingsScreen::scrollToSection(const QString& caption)
{
    QWidget* label = _sections.value(caption);
    if (!label)
        return;
    _scroll->widget()->adjustSize();
    _scroll->verticalScrollBar()->setValue(label->mapTo(_scroll->widget(), QPoint(0, 0)).y() - 8);
}

QWidget* SettingsScreen::section(const QString& caption, const char* key)
{
    auto* label = key ? ThemedLabel::keyed(key, quorvelFont(11.5, 700, 1.2), Tone::muted)
                      : new ThemedLabel(caption, quorvelFont(11.5, 700, 1.2), Tone::muted);
    label->setContentsMargins(6, 18, 6, 2);
    label->setProperty("sectionCaption", caption);
    _sections.insert(caption, label);
    _column->addWidget(label);
    return label;
}

SettingsRow* SettingsScreen::addRow(QVBoxLayout* into, const QString& name, SettingsRow* row)
{
    row->setObjectName(name);
    into->addWidget(row);
    return row;
}

void SettingsScreen::snack(const settingsview::Snack& snack, std::optional<int> durationMs)
{
    showQuorvelSnack(this, snack.text, snack.kind, durationMs);
}

// ---- Header and what-we-know card

void SettingsScreen::buildHeader()
{
    auto* inner = new QWidget;
    auto* line = new QHBoxLayout(inner);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    auto* avatar = new HeaderAvatar;
    connect(avatar, &QAbstractButton::clicked, this, [this] { editProfilePicture(); });
    onRefresh([this, avatar] { avatar->setToolTip(L10n::of(this).t("profile_picture")); });
    line->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new ThemedLabel(QString(), quorvelFont(17, 800), Tone::primary);
    title->setObjectName(QStringLiteral("headerTitle"));
    auto* id = new ThemedLabel(QString(), quorvelFont(12), Tone::muted);
    id->setObjectName(QStringLiteral("headerId"));
    id->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(id);
    line->addLayout(texts, 1);
    line->addWidget(new ToneIcon(Icon::qrCode, Tone::muted, 22));
    _column->addWidget(new GlassCard(inner, QMargins(16, 14, 16, 14), 20));
    onRefresh([this, avatar, title, id] {
        const std::optional<QString>& handle = _state.account().handle();
        avatar->show(settingsview::selfInitials(handle), _state.media().myAvatarPath());
        if (!handle) {
            // Follows the language of the window.
            title->setKey("your_anon_identity");
        } else {
            title->setPlainText(settingsview::headerTitle(handle));
        }
        id->setPlainText(settingsview::headerSubtitle(_state.account().shownAccountId()));
    });

    auto* know = new QWidget;
    auto* column = new QVBoxLayout(know);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* heading = new QWidget;
    auto* headingLine = new QHBoxLayout(heading);
    headingLine->setContentsMargins(0, 0, 0, 4);
    headingLine->setSpacing(8);
    headingLine->addWidget(new ToneIcon(Icon::shieldCheck, Tone::mint, 18));
    headingLine->addWidget(ThemedLabel::keyed("what_we_know", quorvelFont(14.5, 800), Tone::primary), 1);
    column->addWidget(heading);
    for (const char* key : {"kv_name", "kv_age", "kv_phone", "kv_email"})
        column->addWidget(nothingRow(key));
    column->addWidget(ThemedLabel::keyed("know_nothing", quorvelFont(13, 600), Tone::mint));
    auto* card = new GlassCard(know, QMargins(16, 14, 16, 14), 20, QuorvelTokens::of(this).mint);
    card->setObjectName(QStringLiteral("whatWeKnow"));
    _column->addWidget(card);
}

// ---- Connection

void SettingsScreen::buildConnection()
{
    section(QStringLiteral("CONNECTION"), "section_connection");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    auto* connect = addRow(column, QStringLiteral("connectSwitch"),
        new SettingsRow(
            SettingsRow::Kind::toggle, Icon::hub, QColor(kBlue), "connect_relay", "connect_relay_sub"));
    QObject::connect(connect, &QAbstractButton::clicked, this,
        [this, connect] { runOnState(_state, _state.relay().setConnectedMode(!connect->on())); });

    // The relay URL (testing mode only).
    auto* urlRow = new QWidget;
    urlRow->setObjectName(QStringLiteral("relayUrlRow"));
    auto* urlLine = new QHBoxLayout(urlRow);
    urlLine->setContentsMargins(16, 4, 10, 4);
    auto* urlCaption = new ThemedLabel(QString(), quorvelFont(12.5), Tone::muted);
    urlLine->addWidget(urlCaption);
    auto* url = new ThemedLabel(QString(), quorvelFont(12.5, 700), Tone::primary);
    url->setObjectName(QStringLiteral("relayUrl"));
    url->setWordWrap(false);
    url->setMinimumWidth(40);
    url->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    urlLine->addWidget(url, 1);
    auto* edit = new IconButton(Icon::edit, Tone::cyan, false);
    edit->setObjectName(QStringLiteral("editRelayUrl"));
    onRefresh([this, urlCaption, edit] {
        const QString caption = L10n::of(this).t("relay_url_title");
        urlCaption->setText(caption + QStringLiteral("  "));
        edit->setToolTip(caption);
    });
    QObject::connect(edit, &QAbstractButton::clicked, this, [this] { editRelayUrl(); });
    urlLine->addWidget(edit);
    column->addWidget(urlRow);

    // Status and Test.
    auto* statusRow = new QWidget;
    auto* statusLine = new QHBoxLayout(statusRow);
    statusLine->setContentsMargins(16, 4, 8, 4);
    statusLine->setSpacing(8);
    auto* dot = new StatusDot;
    statusLine->addWidget(dot);
    auto* status = new ThemedLabel(QString(), quorvelFont(13.5, 700), Tone::muted);
    status->setObjectName(QStringLiteral("relayStatus"));
    status->setWordWrap(false);
    statusLine->addWidget(status, 1);
    auto* test = textButton(
        L10n::of(this).t("relay_test"), QStringLiteral("testRelay"), QuorvelTokens::of(this).cyan);
    QObject::connect(test, &QAbstractButton::clicked, this, [this] { runOnState(_state, testRelayFlow()); });
    statusLine->addWidget(test);
    column->addWidget(statusRow);

    auto* idHolder = new QWidget;
    auto* idLine = new QVBoxLayout(idHolder);
    idLine->setContentsMargins(14, 4, 14, 6);
    auto* idBox = new AccountIdBox;
    idLine->addWidget(idBox);
    QObject::connect(idBox, &QAbstractButton::clicked, this, [this] {
        if (!_state.account().accountId())
            return;
        QGuiApplication::clipboard()->setText(*_state.account().accountId());
        showQuorvelSnack(this, L10n::of(this).t("account_id_copied"), SnackKind::success, 1600);
    });
    column->addWidget(idHolder);

    auto* error = new ThemedLabel(QString(), quorvelFont(12), Tone::danger);
    error->setObjectName(QStringLiteral("relayError"));
    error->setContentsMargins(16, 0, 16, 4);
    column->addWidget(error);
    auto* footnote = new ThemedLabel(QString(), quorvelFont(11.5), Tone::muted);
    footnote->setObjectName(QStringLiteral("connectionFootnote"));
    footnote->setContentsMargins(16, 4, 16, 12);
    column->addWidget(footnote);
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));

    onRefresh([this, connect, urlRow, url, dot, status, idHolder, idBox, error, footnote, test] {
        test->setText(L10n::of(this).t("relay_test"));
        connect->setOn(_state.relay().connectedMode());
        urlRow->setVisible(_state.preferences().testingTools());
        url->setPlainText(_state.relay().url());
        const settingsview::StatusLine line = settingsview::relayStatusLine(
            _state.relay().status(), _state.relay().connectedMode(), L10n::of(this));
        status->setPlainText(line.label);
        const QColor color = statusColor(line.tone, QuorvelTokens::of(this));
        dot->setColor(color);
        status->setTone(line.tone == settingsview::StatusTone::danger ? Tone::danger
                : line.tone == settingsview::StatusTone::mint         ? Tone::mint
                : line.tone == settingsview::StatusTone::blue         ? Tone::cyan
                                                                      : Tone::muted);
        idHolder->setVisible(_state.account().accountId().has_value());
        idBox->setId(_state.account().accountId().value_or(QString()));
        const bool showError = _state.relay().status() == RelayStatus::error && _state.relay().error();
        error->setVisible(showError);
        error->setPlainText(
            showError ? statetexts::shown(L10n::of(this), *_state.relay().error()) : QString());
        footnote->setPlainText(
            settingsview::connectionFootnote(_state.preferences().testingTools(), L10n::of(this)));
    });
}

QCoro::Task<void> SettingsScreen::testRelayFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    const bool reachable = co_await state->relay().testRelay();
    if (!self)
        co_return;
    self->snack(settingsview::relayTestSnack(reachable, state->relay().url(), L10n::of(self)));
}

void SettingsScreen::editRelayUrl()
{
    const L10n l10n = L10n::of(this);
    auto* content = new QWidget;
    auto* column = dialogColumn(content);
    column->addWidget(new ThemedLabel(l10n.t("relay_url_title"), quorvelFont(18, 800), Tone::primary));
    auto* field = new QLineEdit(_state.relay().url());
    field->setObjectName(QStringLiteral("relayUrlField"));
    field->setPlaceholderText(_state.environment().defaultRelayUrl);
    styleBareField(field, quorvelFont(14));
    auto* box = new EntryBox(field, QMargins(12, 8, 12, 8));
    column->addWidget(box);
    auto* error = new ThemedLabel(QString(), quorvelFont(12.5), Tone::danger);
    error->setObjectName(QStringLiteral("relayUrlError"));
    error->hide();
    column->addWidget(error);
    auto* actions = actionsRow(column);
    auto* cancel
        = textButton(l10n.t("cancel"), QStringLiteral("cancelButton"), QuorvelTokens::of(this).textSecondary);
    auto* save
        = textButton(l10n.t("dialog_save"), QStringLiteral("saveButton"), QuorvelTokens::of(this).mint);
    actions->addWidget(cancel);
    actions->addWidget(save);
    DialogOptions options;
    options.name = QStringLiteral("relayUrl");
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        return;
    field->setFocus(Qt::OtherFocusReason);
    connect(cancel, &QAbstractButton::clicked, route, [route] { route->close(); });
    QPointer<DialogRoute> guard(route);
    const auto submit = [this, guard, field, box, error] {
        if (!guard)
            return;
        // The rule is checked here first, so a refused URL keeps the dialog open with its reason.
        const std::optional<QString> refusal
            = field->text().trimmed().isEmpty() ? std::nullopt : RelayLink::relayUrlError(field->text());
        if (refusal) {
            error->setPlainText(statetexts::shown(L10n::of(this), *refusal));
            error->show();
            box->setErrorBorder(true);
            return;
        }
        runOnState(_state, [](AppState* state, QString text) -> QCoro::Task<void> {
            co_await state->relay().setRelayUrl(std::move(text));
        }(&_state, field->text()));
        guard->close();
    };
    connect(save, &QAbstractButton::clicked, route, submit);
    connect(field, &QLineEdit::returnPressed, route, submit);
    connect(field, &QLineEdit::textEdited, route, [error, box] {
        error->hide();
        box->setErrorBorder(false);
    });
}

// ---- Privacy & security

void SettingsScreen::buildPrivacy()
{
    section(QStringLiteral("PRIVACY & SECURITY"), "section_privacy");
    auto* holder = new QWidget;
    auto* rows = cardColumn(holder);
    rows->setSpacing(8);
    const QColor purple = QuorvelTokens::of(this).purple;
    const QColor mint = QuorvelTokens::of(this).mint;
    const QColor cyan = QuorvelTokens::of(this).cyan;
    const auto tile = [&](const QString& name, Icon icon, QColor color, const char* title,
                          const char* subtitle = nullptr) {
        auto* row = new SettingsRow(SettingsRow::Kind::tile, icon, color, title, subtitle);
        row->setObjectName(name);
        rows->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
        return row;
    };
    auto* picture = tile(QStringLiteral("profilePicture"), Icon::person, purple, "profile_picture");
    connect(picture, &QAbstractButton::clicked, this, [this] { editProfilePicture(); });
    auto* handle = tile(QStringLiteral("handle"), Icon::edit, cyan, "your_handle");
    connect(handle, &QAbstractButton::clicked, this, [this] { editHandle(); });
    auto* phrase = tile(
        QStringLiteral("recoveryPhrase"), Icon::key, mint, "recovery_phrase_item", "recovery_phrase_sub");
    connect(phrase, &QAbstractButton::clicked, this, [this] { showRecoveryPhrase(); });
    auto* devices = tile(QStringLiteral("linkedDevices"), Icon::devices, QColor(kBlue), "linked_devices");
    connect(devices, &QAbstractButton::clicked, this, [this] {
        runOnState(_state, _state.devices().refreshDevices());
        HomeScreen::openPage(this, new DevicesScreen(_state), QStringLiteral("devices"));
    });

    auto* protect
        = new SettingsRow(SettingsRow::Kind::toggle, Icon::shieldCheckOutline, mint, "screenshot_protection");
    protect->setObjectName(QStringLiteral("screenshotProtection"));
    rows->addWidget(protect);
    connect(protect, &QAbstractButton::clicked, this,
        [this, protect] { runOnState(_state, _state.trust().setProtectAll(!protect->on())); });

    auto* tour = tile(QStringLiteral("replayTour"), Icon::restore, cyan, "replay_tour", "replay_tour_sub");
    connect(tour, &QAbstractButton::clicked, this,
        [this] { afterThisEvent(this, [this] { _state.account().replayTour(); }); });
    auto* diagnostics
        = tile(QStringLiteral("diagnostics"), Icon::grid, QColor(kAmber), "diagnostics", "diagnostics_sub");
    connect(diagnostics, &QAbstractButton::clicked, this, [this] { openDiagnostics(); });

    auto* testing
        = new SettingsRow(SettingsRow::Kind::toggle, Icon::hub, purple, "testing_tools", "testing_tools_sub");
    testing->setObjectName(QStringLiteral("testingTools"));
    rows->addWidget(testing);
    connect(testing, &QAbstractButton::clicked, this,
        [this, testing] { runOnState(_state, _state.preferences().setTestingTools(!testing->on())); });

    auto* samples
        = tile(QStringLiteral("sampleChats"), Icon::chatBubble, purple, "sample_chats", "sample_chats_sub");
    connect(samples, &QAbstractButton::clicked, this, [this] { runOnState(_state, demoChatsFlow()); });
    _column->addWidget(holder);

    onRefresh([this, picture, handle, devices, protect, testing] {
        const L10n l10n = L10n::of(this);
        picture->setSubtitle(
            settingsview::profilePictureSubtitle(_state.media().myAvatarPath().has_value(), l10n));
        handle->setSubtitle(settingsview::handleSubtitle(_state.account().handle(), l10n));
        devices->setSubtitle(settingsview::linkedDevicesSubtitle(
            int(_state.devices().myDevices().size()), _state.devices().deviceCap(), l10n));
        const AppState& state = _state;
        protect->setSubtitle(settingsview::screenshotSubtitle(
            state.conversations().all().toList(),
            [&state](
                const std::optional<QString>& account) { return state.trust().isProtectedByMe(account); },
            state.trust().protectDefault(), l10n));
        protect->setOn(state.trust().protectDefault());
        testing->setVisible(state.preferences().testingTools());
        testing->setOn(state.preferences().testingTools());
    });
}

void SettingsScreen::openDiagnostics()
{
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new DiagnosticsScreen(_state), pageRoute(QStringLiteral("diagnostics")));
}

void SettingsScreen::editHandle()
{
    const L10n l10n = L10n::of(this);
    auto* content = new QWidget;
    auto* column = dialogColumn(content);
    column->addWidget(new ThemedLabel(l10n.t("your_handle"), quorvelFont(18, 800), Tone::primary));
    column->addWidget(new ThemedLabel(l10n.t("handle_dialog_body"), quorvelFont(13.5), Tone::secondary));
    auto* fieldRow = new QWidget;
    auto* fieldLine = new QHBoxLayout(fieldRow);
    fieldLine->setContentsMargins(0, 0, 0, 0);
    fieldLine->setSpacing(6);
    fieldLine->addWidget(new ThemedLabel(QStringLiteral(":"), quorvelFont(20, 800), Tone::purple));
    auto* field = new QLineEdit(_state.account().handle().value_or(QString()));
    field->setObjectName(QStringLiteral("handleField"));
    field->setPlaceholderText(l10n.t("handle_dialog_hint"));
    styleBareField(field, quorvelFont(16, 700));
    fieldLine->addWidget(field, 1);
    column->addWidget(new EntryBox(fieldRow, QMargins(12, 6, 12, 6)));
    auto* error = new ThemedLabel(QString(), quorvelFont(12.5), Tone::danger);
    error->setObjectName(QStringLiteral("handleError"));
    error->hide();
    column->addWidget(error);
    auto* actions = actionsRow(column);
    auto* cancel
        = textButton(l10n.t("cancel"), QStringLiteral("cancelButton"), QuorvelTokens::of(this).textSecondary);
    auto* save
        = textButton(l10n.t("dialog_save"), QStringLiteral("saveButton"), QuorvelTokens::of(this).mint);
    actions->addWidget(cancel);
    actions->addWidget(save);
    DialogOptions options;
    options.name = QStringLiteral("handle");
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        return;
    field->setFocus(Qt::OtherFocusReason);
    connect(cancel, &QAbstractButton::clicked, route, [route] { route->close(); });
    QPointer<DialogRoute> guard(route);
    const auto submit = [this, guard, field, error] {
        if (!guard)
            return;
        const std::optional<QString> refusal = _state.account().setHandle(field->text());
        if (refusal) {
            error->setPlainText(statetexts::shown(L10n::of(this), *refusal));
            error->show();
            return;
        }
        guard->close();
    };
    connect(save, &QAbstractButton::clicked, route, submit);
    connect(field, &QLineEdit::returnPressed, route, submit);
    connect(field, &QLineEdit::textEdited, route, [error] { error->hide(); });
}

void SettingsScreen::showRecoveryPhrase()
{
    const L10n l10n = L10n::of(this);
    auto* content = new QWidget;
    auto* column = dialogColumn(content);
    column->addWidget(ThemedLabel::keyed("recovery_phrase_item", quorvelFont(18, 800), Tone::primary));
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("phraseChips"));
    auto* grid = new QGridLayout(chips);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(6);
    const QStringList& words = _state.account().mnemonicWords();
    for (int i = 0; i < words.size(); ++i) {
        auto* chip = new ThemedLabel(
            QStringLiteral("%1. %2").arg(i + 1).arg(words[i]), quorvelFont(13, 600), Tone::primary);
        chip->setObjectName(QStringLiteral("phraseChip"));
        chip->setWordWrap(false);
        chip->setContentsMargins(10, 6, 10, 6);
        auto* box = new EntryBox(chip, QMargins(0, 0, 0, 0));
        grid->addWidget(box, i / 3, i % 3);
    }
    column->addWidget(chips);
    column->addWidget(new ThemedLabel(l10n.t("recovery_keep_offline"), quorvelFont(12), Tone::muted));
    auto* actions = actionsRow(column);
    auto* done
        = textButton(l10n.t("dialog_done"), QStringLiteral("doneButton"), QuorvelTokens::of(this).mint);
    actions->addWidget(done);
    DialogOptions options;
    options.name = QStringLiteral("recoveryPhrase");
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        return;
    connect(done, &QAbstractButton::clicked, route, [route] { route->close(); });
}

void SettingsScreen::editProfilePicture()
{
    const L10n l10n = L10n::of(this);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(0);
    auto* note = new QWidget;
    auto* noteLine = new QHBoxLayout(note);
    noteLine->setContentsMargins(24, 8, 24, 12);
    noteLine->setSpacing(10);
    noteLine->addWidget(new ToneIcon(Icon::lock, Tone::mint, 18), 0, Qt::AlignTop);
    noteLine->addWidget(new ThemedLabel(l10n.t("photo_sheet_note"), quorvelFont(13), Tone::secondary), 1);
    column->addWidget(note);
    const bool hasPicture = _state.media().myAvatarPath().has_value();
    auto* choose = new SheetChoice(l10n.t(hasPicture ? "photo_change" : "photo_choose"), false);
    auto* browse = new SheetChoice(l10n.t("photo_browse"), false);
    column->addWidget(choose);
    column->addWidget(browse);
    SheetChoice* remove = nullptr;
    if (hasPicture) {
        remove = new SheetChoice(l10n.t("photo_remove"), false, QColor(kDanger));
        column->addWidget(remove);
    }
    SheetOptions options;
    options.dragHandle = true;
    options.name = QStringLiteral("profilePicture");
    SheetRoute* route = showSheet(this, content, options);
    if (!route)
        return;
    QPointer<SettingsScreen> self(this);
    const auto pick = [self, route, l10n] {
        route->close();
        if (!self)
            return;
        savedialog::openFile(self, l10n.t("profile_picture"), l10n.t("photo_file_filter"),
            [self](std::optional<QString> path) {
                if (self && path)
                    runOnState(self->_state, self->setAvatarFlow(*path));
            });
    };
    connect(choose, &QAbstractButton::clicked, route, pick);
    connect(browse, &QAbstractButton::clicked, route, pick);
    if (remove) {
        connect(remove, &QAbstractButton::clicked, route, [self, route] {
            route->close();
            if (self)
                runOnState(self->_state, self->removeAvatarFlow());
        });
    }
}

QCoro::Task<void> SettingsScreen::setAvatarFlow(QString path)
{
    const L10n l10n = L10n::of(this);
    QPointer<SnackHost> host = SnackHost::of(this);
    AppState* state = &_state;
    QFile file(path);
    // A picture larger than any attachment is not read at all.
    if (QFileInfo(path).size() > MediaVault::kMaxMediaBytes || !file.open(QIODevice::ReadOnly)) {
        if (host)
            messengerBrandSnack(host, l10n.t("photo_failed"), SnackKind::error);
        co_return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.isEmpty())
        co_return;
    try {
        co_await state->media().setMyAvatar(bytes);
    } catch (const std::exception&) {
        if (host)
            messengerBrandSnack(host, l10n.t("photo_failed"), SnackKind::error);
        co_return;
    }
    if (host)
        messengerBrandSnack(host, l10n.t("photo_updated"), SnackKind::success);
}

QCoro::Task<void> SettingsScreen::removeAvatarFlow()
{
    const L10n l10n = L10n::of(this);
    QPointer<SnackHost> host = SnackHost::of(this);
    AppState* state = &_state;
    co_await state->media().removeMyAvatar();
    if (host)
        messengerBrandSnack(host, l10n.t("photo_removed"), SnackKind::success);
}

QCoro::Task<void> SettingsScreen::demoChatsFlow()
{
    QPointer<SettingsScreen> self(this);
    const L10n l10n = L10n::of(this);
    auto* content = new QWidget;
    auto* column = dialogColumn(content);
    auto* heading = new QWidget;
    auto* headingLine = new QHBoxLayout(heading);
    headingLine->setContentsMargins(0, 0, 0, 0);
    headingLine->setSpacing(10);
    headingLine->addWidget(new GradientIcon(Icon::chatBubble, 24));
    headingLine->addWidget(new ThemedLabel(l10n.t("sample_chats"), quorvelFont(18, 800), Tone::primary), 1);
    column->addWidget(heading);
    column->addWidget(new ThemedLabel(l10n.t("sample_chats_body"), quorvelFont(13.5), Tone::secondary));
    auto* actions = actionsRow(column);
    auto* cancel
        = textButton(l10n.t("cancel"), QStringLiteral("cancelButton"), QuorvelTokens::of(this).textSecondary);
    auto* show = textButton(
        l10n.t("sample_chats_show"), QStringLiteral("confirmButton"), QuorvelTokens::of(this).mint);
    actions->addWidget(cancel);
    actions->addWidget(show);
    DialogOptions options;
    options.name = QStringLiteral("sampleChats");
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        co_return;
    connect(cancel, &QAbstractButton::clicked, route, [route] { route->close(false); });
    connect(show, &QAbstractButton::clicked, route, [route] { route->close(true); });
    const QVariant answer = co_await route->result();
    if (!self || !answer.toBool())
        co_return;
    self->_state.conversations().loadDemoChats();
    showQuorvelSnack(self, l10n.t("sample_chats_loaded"), SnackKind::success);
}

// ---- Safety

void SettingsScreen::buildSafety()
{
    section(QStringLiteral("SAFETY"), "section_safety");
    const QColor mint = QuorvelTokens::of(this).mint;
    auto* blur
        = new SettingsRow(SettingsRow::Kind::toggle, Icon::shield, mint, "safety_blur", "safety_blur_sub");
    blur->setObjectName(QStringLiteral("safetyBlur"));
    auto* nudge = new SettingsRow(SettingsRow::Kind::toggle, Icon::checkCircleOutline, QColor(0xFFFF5C8Au),
        "safety_nudge", "safety_nudge_sub");
    nudge->setObjectName(QStringLiteral("safetyNudge"));
    _column->addWidget(blur);
    _column->addWidget(nudge);
    connect(blur, &QAbstractButton::clicked, this,
        [this, blur] { runOnState(_state, _state.trust().setSafetyBlur(!blur->on())); });
    connect(nudge, &QAbstractButton::clicked, this,
        [this, nudge] { runOnState(_state, _state.trust().setSafetyNudge(!nudge->on())); });
    onRefresh([this, blur, nudge] {
        blur->setOn(_state.trust().safetyBlur());
        nudge->setOn(_state.trust().safetyNudge());
    });
}

// ---- Backup & restore

void SettingsScreen::buildBackup()
{
    section(QStringLiteral("BACKUP & RESTORE"), "section_backup");
    auto* holder = new QWidget;
    auto* rows = cardColumn(holder);
    rows->setSpacing(8);
    const QColor mint = QuorvelTokens::of(this).mint;
    const QColor cyan = QuorvelTokens::of(this).cyan;
    const auto tile
        = [&](const QString& name, Icon icon, QColor color, const char* title, const char* subtitle) {
              auto* row = new SettingsRow(SettingsRow::Kind::tile, icon, color, title, subtitle);
              row->setObjectName(name);
              rows->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
              return row;
          };
    auto* exportRow
        = tile(QStringLiteral("exportBackup"), Icon::lock, mint, "export_backup", "export_backup_sub");
    connect(exportRow, &QAbstractButton::clicked, this, [this] { runOnState(_state, exportBackupFlow()); });
    auto* importRow
        = tile(QStringLiteral("restoreBackup"), Icon::restore, cyan, "restore_backup", "restore_backup_sub");
    connect(importRow, &QAbstractButton::clicked, this, [this] { restoreBackupFile(); });
    auto* autoBackup = new SettingsRow(
        SettingsRow::Kind::toggle, Icon::hub, QColor(kBlue), "auto_backup", "auto_backup_sub");
    autoBackup->setObjectName(QStringLiteral("autoBackup"));
    rows->addWidget(autoBackup);
    connect(autoBackup, &QAbstractButton::clicked, this, [this, autoBackup] {
        runOnState(_state, _state.backups().setRelayBackupEnabled(!autoBackup->on()));
    });
    auto* now = tile(
        QStringLiteral("backupNow"), Icon::arrowForward, QColor(kBlue), "backup_now", "backup_now_sub");
    connect(now, &QAbstractButton::clicked, this, [this] { runOnState(_state, backupToRelayFlow()); });
    auto* pull = tile(
        QStringLiteral("restoreRelay"), Icon::restore, QColor(kBlue), "restore_relay", "restore_relay_sub");
    connect(pull, &QAbstractButton::clicked, this, [this] { runOnState(_state, restoreFromRelayFlow()); });
    _column->addWidget(holder);
    onRefresh([this, autoBackup] { autoBackup->setOn(_state.backups().relayBackupEnabled()); });
}

QCoro::Task<void> SettingsScreen::exportBackupFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    showQuorvelSnack(this, L10n::of(this).t("backup_preparing"), SnackKind::info);
    const std::optional<QString> path = co_await state->backups().exportBackupToFile();
    if (!self) {
        if (path)
            state->media().releaseTmpLater(path);
        co_return;
    }
    if (!path) {
        showQuorvelSnack(self,
            L10n::of(self)
                .t(QStringLiteral("export_backup_failed"))
                .arg(statetexts::shown(L10n::of(self), state->backups().exportFailure())),
            SnackKind::error);
        co_return;
    }
    // The save dialog stands in for the share sheet; the temporary copy goes once it has answered.
    const QString tmp = *path;
    savedialog::saveCopy(self, tmp, QFileInfo(tmp).fileName(),
        [state, tmp](const std::optional<QString>&) { state->media().releaseTmpLater(tmp); });
}

void SettingsScreen::restoreBackupFile()
{
    QPointer<SettingsScreen> self(this);
    savedialog::openFile(
        this, L10n::of(this).t("restore_backup"), QString(), [self](std::optional<QString> path) {
            if (self && path)
                runOnState(self->_state, self->importBackupFlow(*path));
        });
}

QCoro::Task<void> SettingsScreen::importBackupFlow(QString path)
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        showQuorvelSnack(this, L10n::of(this).t("st_unreadable_file"), SnackKind::error);
        co_return;
    }
    // Refused before a byte of it is read: no backup is this large.
    if (const std::optional<QString> refusal = settingsview::importRefusal(info.size(), L10n::of(this))) {
        showQuorvelSnack(this, *refusal, SnackKind::error);
        co_return;
    }
    if (state->backups().restoring()) {
        showQuorvelSnack(this, L10n::of(this).t("st_restore_busy"), SnackKind::info);
        co_return;
    }
    const std::optional<int> restored = co_await state->backups().importBackupFromFile(path);
    if (!self)
        co_return;
    self->snack(settingsview::fileRestoreSnack(
        restored, statetexts::shown(L10n::of(self), state->backups().restoreError()), L10n::of(self)));
}

QCoro::Task<void> SettingsScreen::backupToRelayFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    showQuorvelSnack(this, L10n::of(this).t("relay_backing_up"), SnackKind::info);
    const bool uploaded = co_await state->backups().backupToRelay();
    if (!self)
        co_return;
    self->snack(settingsview::relayBackupSnack(uploaded, L10n::of(self)));
}

QCoro::Task<void> SettingsScreen::restoreFromRelayFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    // One restore at a time: a second tap while one runs starts nothing.
    if (state->backups().restoring()) {
        showQuorvelSnack(this, L10n::of(this).t("st_restore_busy"), SnackKind::info);
        co_return;
    }
    showQuorvelSnack(this, L10n::of(this).t("restoring_from_relay"), SnackKind::info);
    const std::optional<int> restored = co_await state->backups().restoreFromRelay();
    if (!self)
        co_return;
    self->snack(settingsview::relayRestoreSnack(
        restored, statetexts::shown(L10n::of(self), state->backups().restoreError()), L10n::of(self)));
}

// ---- Calls

void SettingsScreen::buildCalls()
{
    section(QStringLiteral("CALLS"), "section_calls");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    const QColor purple = QuorvelTokens::of(this).purple;
    auto* hideMine = addRow(column, QStringLiteral("hideMyIdentity"),
        new SettingsRow(
            SettingsRow::Kind::toggle, Icon::eyeOff, purple, "hide_my_identity", "hide_my_identity_sub"));
    column->addWidget(insetDivider());
    auto* hidePeer = addRow(column, QStringLiteral("hidePeerIdentity"),
        new SettingsRow(SettingsRow::Kind::toggle, Icon::shieldCheck, purple, "hide_peer_identity",
            "hide_peer_identity_sub"));
    column->addWidget(insetDivider());
    auto* answer = addRow(column, QStringLiteral("answerWithoutUnlock"),
        new SettingsRow(
            SettingsRow::Kind::toggle, Icon::lockOpen, purple, "answer_unlocked", "answer_unlocked_sub"));
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));
    auto* noise = new SettingsRow(SettingsRow::Kind::toggle, Icon::hub, QuorvelTokens::of(this).cyan,
        "noise_cancellation", "noise_cancellation_sub");
    noise->setObjectName(QStringLiteral("noiseCancellation"));
    _column->addWidget(noise);
    connect(hideMine, &QAbstractButton::clicked, this,
        [this, hideMine] { runOnState(_state, _state.calls().setHideMyIdentity(!hideMine->on())); });
    connect(hidePeer, &QAbstractButton::clicked, this,
        [this, hidePeer] { runOnState(_state, _state.calls().setHidePeerIdentity(!hidePeer->on())); });
    connect(answer, &QAbstractButton::clicked, this,
        [this, answer] { runOnState(_state, _state.calls().setAnswerWithoutUnlock(!answer->on())); });
    connect(noise, &QAbstractButton::clicked, this,
        [this, noise] { runOnState(_state, _state.calls().setNoiseCancellation(!noise->on())); });
    onRefresh([this, hideMine, hidePeer, answer, noise] {
        hideMine->setOn(_state.calls().hideMyIdentity());
        hidePeer->setOn(_state.calls().hidePeerIdentity());
        answer->setOn(_state.calls().answerWithoutUnlock());
        noise->setOn(_state.calls().noiseCancellation());
    });
}

// ---- App lock

void SettingsScreen::buildAppLock()
{
    section(QStringLiteral("APP LOCK"), "section_app_lock");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    const QColor mint = QuorvelTokens::of(this).mint;
    auto* lock = addRow(column, QStringLiteral("appLock"),
        new SettingsRow(SettingsRow::Kind::toggle, Icon::lock, mint, "require_unlock", "require_unlock_sub"));
    auto* divider = insetDivider();
    column->addWidget(divider);
    auto* now = addRow(column, QStringLiteral("lockNow"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::lock, mint, "lock_now", "lock_now_sub"));
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));
    connect(lock, &QAbstractButton::clicked, this,
        [this, lock] { runOnState(_state, _state.account().setAppLockEnabled(!lock->on())); });
    connect(now, &QAbstractButton::clicked, this,
        [this] { afterThisEvent(this, [this] { _state.account().lockNow(); }); });
    onRefresh([this, lock, divider, now] {
        lock->setOn(_state.account().appLockEnabled());
        divider->setVisible(_state.account().appLockEnabled());
        now->setVisible(_state.account().appLockEnabled());
    });
}

// ---- Language

void SettingsScreen::buildLanguage()
{
    section(QStringLiteral("LANGUAGE"), "section_language");
    auto* row = new SettingsRow(SettingsRow::Kind::tile, Icon::grid, QColor(kBlue), "language");
    row->setObjectName(QStringLiteral("language"));
    _column->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
    connect(row, &QAbstractButton::clicked, this, [this] { showLanguagePicker(); });
    onRefresh([this, row] {
        const std::optional<QString>& locale = _state.preferences().localeCode();
        row->setSubtitle(settingsview::currentLanguageName(locale, L10n::of(this)));
    });
}

void SettingsScreen::showLanguagePicker()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(0);
    auto* heading = ThemedLabel::keyed("language", quorvelFont(17, 800), Tone::primary);
    heading->setContentsMargins(24, 4, 24, 8);
    column->addWidget(heading);
    const int selected = settingsview::selectedLanguage(_state.preferences().localeCode());
    auto* system = new SheetChoice(L10n::of(this).t("system_default"), selected == -1);
    system->setObjectName(QStringLiteral("system_default"));
    column->addWidget(system);
    QList<SheetChoice*> rows;
    for (int i = 0; i < settingsview::languages().size(); ++i) {
        auto* choice = new SheetChoice(settingsview::languages()[i].name, selected == i);
        choice->setObjectName(settingsview::languages()[i].code);
        column->addWidget(choice);
        rows.append(choice);
    }
    SheetOptions options;
    options.dragHandle = true;
    options.name = QStringLiteral("language");
    SheetRoute* route = showSheet(this, content, options);
    if (!route)
        return;
    AppState* state = &_state;
    connect(system, &QAbstractButton::clicked, route, [state, route] {
        route->close();
        state->preferences().setLocaleLater(std::nullopt);
    });
    for (int i = 0; i < rows.size(); ++i) {
        const QString code = settingsview::languages()[i].code;
        connect(rows[i], &QAbstractButton::clicked, route, [state, route, code] {
            route->close();
            state->preferences().setLocaleLater(code);
        });
    }
}

// ---- Appearance

void SettingsScreen::buildAppearance()
{
    section(QStringLiteral("APPEARANCE"), "section_appearance");
    auto* inner = new QWidget;
    auto* line = new QHBoxLayout(inner);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    struct Choice {
        ThemeMode mode;
        QString name;
        const char* key;
        Icon icon;
    };
    const Choice choices[] = {{ThemeMode::system, QStringLiteral("System"), "theme_system", Icon::restore},
        {ThemeMode::light, QStringLiteral("Light"), "theme_light", Icon::sun},
        {ThemeMode::dark, QStringLiteral("Dark"), "theme_dark", Icon::moon}};
    QList<QPair<ThemeMode, ThemeTile*>> tiles;
    for (const Choice& choice : choices) {
        auto* tile = new ThemeTile(choice.name, choice.key, choice.icon);
        line->addWidget(tile, 1);
        const ThemeMode mode = choice.mode;
        connect(
            tile, &QAbstractButton::clicked, this, [this, mode] { _state.preferences().setThemeMode(mode); });
        tiles.append({mode, tile});
    }
    // The tiles' own room for their glow makes up the rest of the card's padding.
    _column->addWidget(new SurfaceCard(inner, QMargins(4, 4, 4, 4)));
    auto* calm = new SettingsRow(SettingsRow::Kind::toggle, Icon::checkCircleOutline,
        QuorvelTokens::of(this).mint, "calm_mode", "calm_mode_sub");
    calm->setObjectName(QStringLiteral("calmMode"));
    _column->addWidget(calm);
    connect(calm, &QAbstractButton::clicked, this,
        [this, calm] { _state.preferences().setCalmMode(!calm->on()); });
    onRefresh([this, tiles, calm] {
        for (const auto& [mode, tile] : tiles)
            tile->setSelected(_state.preferences().themeMode() == mode);
        calm->setOn(_state.preferences().calmMode());
    });
}

// ---- Chat

void SettingsScreen::buildChat()
{
    section(QStringLiteral("CHAT"), "section_chat");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    auto* note = ThemedLabel::keyed("quick_note", quorvelFont(12), Tone::muted);
    note->setContentsMargins(16, 10, 16, 4);
    column->addWidget(note);
    QList<QPair<QString, SettingsRow*>> rows;
    const Icon icons[] = {Icon::checkCircleOutline, Icon::arrowForward, Icon::arrowForward};
    for (int i = 0; i < settingsview::quickActions().size(); ++i) {
        const settingsview::QuickAction& action = settingsview::quickActions()[i];
        auto* row = addRow(column, QStringLiteral("quick_") + action.id,
            new SettingsRow(SettingsRow::Kind::toggle, icons[i], QuorvelTokens::of(this).cyan, action.key));
        const QString id = action.id;
        connect(row, &QAbstractButton::clicked, this, [this, row, id] {
            runOnState(_state,
                _state.preferences().setQuickActions(
                    settingsview::toggledQuickActions(_state.preferences().quickActions(), id, !row->on())));
        });
        rows.append({id, row});
    }
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));
    onRefresh([this, rows] {
        for (const auto& [id, row] : rows)
            row->setOn(_state.preferences().quickActions().contains(id));
    });
}

// ---- Notifications

void SettingsScreen::buildNotifications()
{
    section(QStringLiteral("NOTIFICATIONS"), "section_notifications");
    auto* previews = new SettingsRow(
        SettingsRow::Kind::toggle, Icon::info, QColor(kAmber), "message_previews", "message_previews_sub");
    previews->setObjectName(QStringLiteral("messagePreviews"));
    _column->addWidget(new SurfaceCard(previews, QMargins(0, 4, 0, 4)));
    connect(previews, &QAbstractButton::clicked, this, [this, previews] {
        runOnState(_state, _state.preferences().setShowMessagePreviews(!previews->on()));
    });
    onRefresh([this, previews] { previews->setOn(_state.preferences().showMessagePreviews()); });
}

// ---- About

void SettingsScreen::buildAbout()
{
    section(QStringLiteral("ABOUT"), "section_about");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    const QColor cyan = QuorvelTokens::of(this).cyan;
    auto* version = addRow(column, QStringLiteral("version"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::info, cyan,
            QStringLiteral("Quorvel ") + QLatin1String(build_info::kVersionLabel)));
    version->setSubtitleKey("about_sub");
    connect(version, &QAbstractButton::clicked, this, [this] { tapVersion(); });
    column->addWidget(insetDivider());
    auto* terms = addRow(column, QStringLiteral("terms"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::gavel, cyan, "terms_row", "terms_row_sub"));
    connect(terms, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new EulaScreen(_state.account()), pageRoute(QStringLiteral("terms")));
    });
    column->addWidget(insetDivider());
    auto* privacy = addRow(column, QStringLiteral("privacy"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::shieldCheckOutline, cyan, "privacy_row"));
    privacy->setSubtitleKey("privacy_row_sub", {QString::fromLatin1(kMakerDomain)});
    connect(privacy, &QAbstractButton::clicked, this, [] {
        QDesktopServices::openUrl(
            QUrl(QStringLiteral("https://") + QLatin1String(kMakerDomain) + QStringLiteral("/privacy")));
    });
    column->addWidget(insetDivider());
    auto* licences = addRow(column, QStringLiteral("licences"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::grid, cyan, "licences_title", "licences_sub"));
    connect(licences, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new LicencesScreen, pageRoute(QStringLiteral("licences")));
    });
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));
}

void SettingsScreen::tapVersion()
{
    const settingsview::VersionTaps::Result result
        = _taps.tap(Clock::instance().nowUs(), _state.preferences().testingTools());
    switch (result.outcome) {
    case settingsview::VersionTaps::Outcome::unlock:
        runOnState(_state, _state.preferences().setTestingTools(true));
        _state.eventLog().log(QStringLiteral("ui"), QStringLiteral("devtools_unlocked"), Json::object());
        showQuorvelSnack(this, L10n::of(this).t("devtools_unlocked"), SnackKind::success);
        break;
    case settingsview::VersionTaps::Outcome::remaining:
        showQuorvelSnack(
            this, settingsview::remainingTapsText(result.remaining, L10n::of(this)), SnackKind::info, 900);
        break;
    case settingsview::VersionTaps::Outcome::none:
        break;
    }
}

// ---- Danger zone

void SettingsScreen::buildDanger()
{
    section(QStringLiteral("DANGER ZONE"), "section_danger");
    auto* row = new SettingsRow(
        SettingsRow::Kind::tile, Icon::error, QColor(kDanger), "delete_identity", "delete_identity_sub");
    row->setObjectName(QStringLiteral("deleteIdentity"));
    row->setDanger(true);
    _column->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
    connect(row, &QAbstractButton::clicked, this, [this] { runOnState(_state, deleteFlow()); });
}

QCoro::Task<void> SettingsScreen::deleteFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    const L10n l10n = L10n::of(this);
    ConfirmQuestion question;
    question.title = l10n.t("delete_confirm_title");
    question.body = l10n.t("delete_confirm_body");
    question.cancelLabel = l10n.t("cancel");
    question.confirmLabel = l10n.t("delete_confirm_cta");
    question.destructive = true;
    question.name = QStringLiteral("deleteIdentity");
    DialogRoute* route = showConfirmDialog(this, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    if (!self || !answer.toBool())
        co_return;
    // Taken before the wipe: this screen is gone once the stack is replaced.
    QPointer<Navigator> navigator = Navigator::of(self);
    while (navigator && Navigator::of(navigator->parentWidget()))
        navigator = Navigator::of(navigator->parentWidget());
    QPointer<SnackHost> host = SnackHost::of(self);
    const QString done = l10n.t("identity_deleted");
    co_await state->deleteIdentity();
    if (navigator) {
        QWidget* first = state->account().eulaAccepted()
            ? static_cast<QWidget*>(new WelcomeScreen(*state))
            : static_cast<QWidget*>(new EulaScreen(state->account()));
        navigator->replaceAll(first, pageRoute(QStringLiteral("afterWipe")));
    }
    if (host)
        messengerBrandSnack(host, done, SnackKind::success);
}
