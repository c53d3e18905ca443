/*
 * Builds the settings screen as one scrolling column and keeps it in step with the app state. The
 * constructor runs the section builders in display order; they add widgets and register updates,
 * and refresh() then runs those updates to fill in the values. A state change refreshes a visible
 * screen at once, while a hidden one is marked stale and catches up when it is shown. Taps start
 * calls or coroutines on the state, whose results come back through the same subscription.
 * Coroutines that outlast the screen work on guarded pointers and on the state itself.
 */
#include "screens/settings/settings_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/state_texts.h"
#include "core/build_info.h"
#include "l10n/l10n.h"
#include "net/relay_event.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/screen_parts.h"
#include "screens/settings/licences_screen.h"
#include "screens/settings/settings_parts.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/glass.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace settingsparts;

namespace {

QColor statusColor(settingsview::StatusTone tone, const QuorvelTokens& tokens)
{
    // The switch has no default, so a compiler can point out a tone added later. Muted breaks out
    // to the final return, which also covers any value outside the enum.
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

// The identity header's avatar with its camera badge.
class HeaderAvatar : public QAbstractButton {
public:
    HeaderAvatar()
    {
        setObjectName(QStringLiteral("headerAvatar"));
        setFixedSize(56, 56);
        setCursor(Qt::PointingHandCursor);
    }
    // Called on every refresh, so it rebuilds the avatar only when the initials or the path
    // differ. The first call builds one even for empty initials and no path, because there is no
    // avatar yet. It hides QWidget::show(), which takes no arguments.
    void show(const QString& initials, const std::optional<QString>& path)
    {
        if (_avatar && initials == _initials && path == _path)
            return;
        _initials = initials;
        _path = path;
        // Deleting a null pointer is harmless, so the first call needs no special case.
        delete _avatar;
        _avatar = new InitialsAvatar(initials, 48, false, std::nullopt, path, false, this);
        _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
        _avatar->setGeometry(0, 0, 56, 56);
        // A child created under a parent that is already visible stays hidden until it is shown
        // explicitly.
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
        // In the 56 × 56 button this is the square from 36 to 54 on both axes, which leaves 2 at
        // the edge for the ring.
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
    // The id is kept as the button's text, so assistive tools read it in full even when the
    // painted line is shortened. The explicit update() repaints the box, since paintEvent draws
    // that text itself.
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
        // Moved in by half a pixel so that the one-pixel outline falls on whole pixels and stays
        // within the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(tokens.hairline, 1));
        p.setBrush(tokens.raised);
        p.drawRoundedRect(box, 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The side is already chosen from the layout direction. AlignAbsolute stops Qt from
        // mirroring it a second time.
        const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        const QRectF text(14, 0, width() - 56, height());
        p.setFont(quorvelFont(11.5));
        p.setPen(tokens.textMuted);
        p.drawText(QRectF(text.left(), 8, text.width(), 18), align, L10n::of(this).t("account_id_tap_copy"));
        // The font has to be set before the text is elided, because fontMetrics() measures with
        // the painter's current font.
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
        // Leaves one pixel free all round so the smoothed edge is not clipped.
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
    // A local class cannot carry Q_OBJECT, which is fine here because it only overrides
    // paintEvent. It reads the theme's tokens on each paint instead of storing a colour.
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
    // As a page of its own the screen gets a bar with a way back; otherwise it gets a plain bar of
    // fixed height that holds just the title.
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
    // Must be set before the builders run, because they append to it.
    _column = _scroll->column();
    _column->setSpacing(8);
    layout->addWidget(_scroll, 1);

    // The order of these calls is the order on screen, and also the order in which refresh() runs
    // the updates they register.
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

    // shows() selects the changes that matter to this screen. The subscription is held in a
    // member, and its callback uses the screen directly.
    _changes = _state.changes().subscribe(settingsview::shows(), [this](const StateChangeBatch&) {
        // A tab kept behind another reads the state once it shows again.
        if (isVisible())
            refresh();
        else
            _stale = true;
    });
    // Many labels are built empty, so this first run gives them their text.
    refresh();
}

SettingsScreen::~SettingsScreen() = default;

void SettingsScreen::showEvent(QShowEvent* event)
{
    // The linked-devices row counts the registry, which another device may have joined since it was
    // last read: read it again whenever the settings come up.
    if (_state.account().accountId())
        runOnState(_state, _state.devices().refreshDevices());
    // Any number of changes that arrived while the screen was hidden are caught up with in this
    // one refresh.
    if (_stale)
        refresh();
    QWidget::showEvent(event);
}

// Unlike the subscription, this refreshes a hidden screen too. While no update has been registered
// there is nothing to word again.
void SettingsScreen::changeEvent(QEvent* event)
{
    // The lines the view models word follow the window's language like the keyed labels.
    if (event->type() == QEvent::LocaleChange && !_updates.empty())
        refresh();
    QWidget::changeEvent(event);
}

void SettingsScreen::refresh()
{
    // Cleared before the updates run, so a change that marks the screen stale during them is not
    // lost.
    _stale = false;
    for (const auto& update : _updates)
        update();
}

SettingsRow* SettingsScreen::row(const QString& name) const
{
    // Searches the whole tree below the screen, cards included, and gives null when no row has
    // that name. Row names must therefore be unique within the screen.
    return findChild<SettingsRow*>(name);
}

// Lists the captions from top to bottom. Spacing and stretch items have no widget and are passed
// over. isHidden() asks whether a label itself was hidden, so the list is also right while the
// whole screen sits behind another tab.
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

// An unknown caption leaves the scroll position alone.
void SettingsScreen::scrollToSection(const QString& caption)
{
    QWidget* label = _sections.value(caption);
    if (!label)
        return;
    // The content is sized first so that the label's position is current. A label at y = 500 then
    // scrolls to 492, which leaves a little room above it, and the scroll bar limits the value to
    // its range.
    _scroll->widget()->adjustSize();
    _scroll->verticalScrollBar()->setValue(label->mapTo(_scroll->widget(), QPoint(0, 0)).y() - 8);
}

// The caption is the section's fixed identifier, stored as a property for visibleSections() and in
// _sections for scrollToSection(). What the user reads comes from the key, or from the caption
// itself when the key is null.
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

// Sets the name after construction, since the row's constructor has already used its title as one.
// The row is returned so that the caller can connect it in the same statement.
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
    // Leads to the same sheet as the profile picture row in the privacy section.
    connect(avatar, &QAbstractButton::clicked, this, [this] { editProfilePicture(); });
    onRefresh([this, avatar] { avatar->setToolTip(L10n::of(this).t("profile_picture")); });
    line->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Created empty; the update below gives the title and the id their text.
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
    // The title switches between a translated key and the user's own handle. It is set again on
    // each refresh, so gaining or losing a handle shows without rebuilding the header.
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
    // This card registers no update: its lines are keyed labels, and nothing in it depends on the
    // account.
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
    // This local hides the inherited connect() for the rest of the function, which is why the
    // connections below are written as QObject::connect.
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
    // With the Ignored policy the length of the URL has no say in the width. The label takes
    // whatever space is left, down to 40, and a long address cannot push the edit button out of
    // the card.
    url->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    urlLine->addWidget(url, 1);
    auto* edit = new IconButton(Icon::edit, Tone::cyan, false);
    edit->setObjectName(QStringLiteral("editRelayUrl"));
    // The caption and the tooltip are worded here and not at build time, so they follow a change
    // of language.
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
    // The label set here is the first one; the update at the end of this function words it again.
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
    // Copies the id from the state at the moment of the tap and not the painted text, which may be
    // shortened. Without an account nothing is copied and no snack appears.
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

    // One update covers the whole card, so the switch, the status, the error and the footnote are
    // read from the state in the same pass and agree with each other.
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
        // The dot takes a colour and the label a tone, so the same status is mapped twice. Blue
        // becomes the cyan tone for the label while the dot keeps kBlue.
        status->setTone(line.tone == settingsview::StatusTone::danger ? Tone::danger
                : line.tone == settingsview::StatusTone::mint         ? Tone::mint
                : line.tone == settingsview::StatusTone::blue         ? Tone::cyan
                                                                      : Tone::muted);
        // The box is hidden until there is an account, and is given an empty id so that it does
        // not hold on to an earlier one.
        idHolder->setVisible(_state.account().accountId().has_value());
        idBox->setId(_state.account().accountId().value_or(QString()));
        // Both conditions are needed: an error kept from before is not shown under another status,
        // and the dereference below is reached only when there is an error to read.
        const bool showError = _state.relay().status() == RelayStatus::error && _state.relay().error();
        error->setVisible(showError);
        error->setPlainText(
            showError ? statetexts::shown(L10n::of(this), *_state.relay().error()) : QString());
        footnote->setPlainText(
            settingsview::connectionFootnote(_state.preferences().testingTools(), L10n::of(this)));
    });
}

// The test may take a while, so the result is dropped if the screen has gone by then. The state
// pointer is copied before the await, so that the call does not reach through the screen.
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
    auto* field = new QLineEdit(_state.relay().url());
    field->setObjectName(QStringLiteral("relayUrlField"));
    // An empty field shows the default address as its hint.
    field->setPlaceholderText(_state.environment().defaultRelayUrl);
    styleBareField(field, quorvelFont(14));
    TextDialog dialog;
    dialog.name = QStringLiteral("relayUrl");
    dialog.title = l10n.t("relay_url_title");
    dialog.field = field;
    // Here the field is its own box, unlike in the handle dialog, where the box also holds a
    // colon.
    dialog.boxed = field;
    dialog.boxMargins = QMargins(12, 8, 12, 8);
    dialog.errorName = QStringLiteral("relayUrlError");
    dialog.errorBorder = true;
    // The dialog reads a returned text as a refusal and nullopt as accepted. Blank input skips the
    // rule and is passed on to setRelayUrl as it is.
    dialog.submit = [this](const QString& text) -> std::optional<QString> {
        // The rule is checked here first, so a refused URL keeps the dialog open with its reason.
        if (!text.trimmed().isEmpty()) {
            if (std::optional<QString> refusal = RelayLink::relayUrlError(text))
                return refusal;
        }
        // The state and the URL are passed as parameters, not captured. Captures live in the
        // lambda object, which is destroyed at the end of this statement, while parameters are
        // kept in the coroutine's frame until it finishes.
        runOnState(_state, [](AppState* state, QString url) -> QCoro::Task<void> {
            co_await state->relay().setRelayUrl(std::move(url));
        }(&_state, text));
        // Returned without waiting for setRelayUrl to finish, so the dialog's answer reflects the
        // rule check alone.
        return std::nullopt;
    };
    showTextDialog(this, dialog);
}

// ---- Danger zone

void SettingsScreen::buildDanger()
{
    section(QStringLiteral("DANGER ZONE"), "section_danger");
    auto* row = new SettingsRow(
        SettingsRow::Kind::tile, Icon::error, QColor(kDanger), "delete_identity", "delete_identity_sub");
    row->setObjectName(QStringLiteral("deleteIdentity"));
    // Puts the title in the danger tone and a heavier weight, in addition to the red icon.
    row->setDanger(true);
    _column->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
    connect(row, &QAbstractButton::clicked, this, [this] { runOnState(_state, deleteFlow()); });
}

// Asks, wipes the identity and then replaces the whole page stack. A dismissed dialog yields a
// value that converts to false, so nothing is deleted without an explicit yes.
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
    // Climbs to the outermost navigator. With one navigator nested in another it starts at the
    // inner one and moves up once; replacing only the inner stack would leave the outer pages
    // standing.
    while (navigator && Navigator::of(navigator->parentWidget()))
        navigator = Navigator::of(navigator->parentWidget());
    // The host and the message are also taken before the wipe, so the closing snack does not need
    // this screen.
    QPointer<SnackHost> host = SnackHost::of(self);
    const QString done = l10n.t("identity_deleted");
    // If this throws, the lines below do not run: the current pages stay and no success is
    // reported.
    co_await state->deleteIdentity();
    if (navigator) {
        // Read after the wipe, so the choice follows what the account state says then. The casts
        // give both branches one type, which the conditional operator needs for two different
        // screen classes.
        QWidget* first = state->account().eulaAccepted()
            ? static_cast<QWidget*>(new WelcomeScreen(*state))
            : static_cast<QWidget*>(new EulaScreen(state->account()));
        navigator->replaceAll(first, pageRoute(QStringLiteral("afterWipe")));
    }
    if (host)
        messengerBrandSnack(host, done, SnackKind::success);
}
