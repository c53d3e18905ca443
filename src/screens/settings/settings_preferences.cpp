/*
 * Builds the calls, language, appearance, chat, notifications and about sections of the settings
 * screen, and handles the taps that unlock the testing tools. The sections that show a setting
 * work alike: a click asks the state for a new value, and a callback given to onRefresh reads the
 * state back into the rows. The value therefore lives in the state and a row only mirrors it, so a
 * new setting needs both halves. Each build function appends to the shared _column, so the order
 * in which they are called is the order on screen.
 */
#include "screens/settings/settings_screen.h"

#include "app/navigator.h"
#include "app/sheet_host.h"
#include "core/build_info.h"
#include "diag/event_log.h"
#include "l10n/l10n.h"
#include "models/theme_mode.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/screen_parts.h"
#include "screens/settings/licences_screen.h"
#include "screens/settings/settings_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/glass.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

using namespace settingsparts;

namespace {

// The maker's site: the privacy page is its "/privacy".
constexpr auto kMakerDomain = "quorvel.app";

// A theme tile: the selected one in the brand gradient with a glow, the others raised.
class ThemeTile : public QAbstractButton {
public:
    // Around the tile's box: its glow fades out within it, so the tile's square edge never cuts it.
    static constexpr int kGlowRoom = 8;

    // The key is kept beside the translated text because the tile has no parent yet at this point;
    // changeEvent translates again once it has one.
    ThemeTile(const QString& name, const char* key, Icon icon)
        : _key(key)
        , _icon(icon)
    {
        setText(L10n::of(this).t(key));
        setObjectName(QStringLiteral("theme") + name);
        // The box itself is 68 high; the glow's room above and below makes the widget 84.
        setFixedHeight(68 + 2 * kGlowRoom);
        setCursor(Qt::PointingHandCursor);
        // A click does not change the tile's look by itself. Selection comes in through
        // setSelected from the refresh callback.
        setCheckable(false);
    }
    void setSelected(bool selected)
    {
        // The refresh callback calls this for every tile each time, so an unchanged one is spared
        // a repaint.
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
        // Everything below is placed relative to this box, not the widget: a tile 100 wide and 84
        // high has a box of 84 by 68 starting at (8, 8).
        const QRectF box = QRectF(rect()).adjusted(kGlowRoom, kGlowRoom, -kGlowRoom, -kGlowRoom);
        QColor ink = tokens.textPrimary;
        if (_selected) {
            // The glow goes down first so that the gradient fill covers its middle and only the
            // part around the box stays visible.
            paintkit::drawShadows(p, box, 16, neonGlow(QColor(0xFF00D9E8u), 6, -2));
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
            p.drawRoundedRect(box, 16, 16);
            ink = Qt::white;
        } else {
            p.setPen(QPen(tokens.hairline, 1));
            p.setBrush(tokens.raised);
            // A 1-pixel pen is centred on its path, so moving in by half a pixel puts the hairline
            // on whole pixels instead of blurring it over two.
            p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        }
        // Within the 68-high box the icon takes 12 to 34 and the label 40 to 62, so changing one
        // size means checking the other.
        paintIcon(p, _icon, QRectF(box.center().x() - 11, box.top() + 12, 22, 22), ink);
        p.setPen(ink);
        p.setFont(quorvelFont(13, _selected ? 800 : 600));
        p.drawText(QRectF(box.left(), box.top() + 40, box.width(), 22), Qt::AlignCenter, text());
    }
    void changeEvent(QEvent* event) override
    {
        // A parent change matters as much as a locale change, since L10n::of may find a different
        // language once the tile sits in the screen.
        if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
            setText(L10n::of(this).t(_key));
        QAbstractButton::changeEvent(event);
    }

private:
    const char* _key;
    Icon _icon;
    bool _selected = false;
};

} // namespace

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
    // This toggle goes straight into the section's column, outside the card of the three identity
    // and answering rows, which is why it is named by hand instead of through addRow.
    _column->addWidget(noise);
    // Each handler asks for the opposite of what its row shows and does not set the row itself;
    // the refresh callback below does that from the state. A click thus does not leave the row
    // claiming a value the state did not take.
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

// ---- Language

void SettingsScreen::buildLanguage()
{
    section(QStringLiteral("LANGUAGE"), "section_language");
    auto* row = new SettingsRow(SettingsRow::Kind::tile, Icon::grid, QColor(kBlue), "language");
    row->setObjectName(QStringLiteral("language"));
    _column->addWidget(new SurfaceCard(row, QMargins(0, 0, 0, 0)));
    connect(row, &QAbstractButton::clicked, this, [this] { showLanguagePicker(); });
    // The language is looked up on every run, not captured, so the "system default" wording is in
    // the language active at that moment.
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
    // -1 marks the system row and 0 upwards a language row. For a stored language outside the
    // table the result is -2, which matches neither, so the sheet opens with nothing checked.
    const int selected = settingsview::selectedLanguage(_state.preferences().localeCode());
    auto* system = new SheetChoice(L10n::of(this).t("system_default"), selected == -1);
    // SheetChoice names itself after its label, which here depends on the language; the fixed name
    // replaces that. The language rows below get their code as name in the same way.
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
    // The handlers capture the state instead of this screen, so picking a language does not reach
    // back into the screen. The route is their context, which ties the connections to the sheet's
    // lifetime.
    AppState* state = &_state;
    connect(system, &QAbstractButton::clicked, route, [state, route] {
        route->close();
        // No value is how the system language is stored, and selectedLanguage reads it back as -1.
        state->preferences().setLocaleLater(std::nullopt);
    });
    // rows was filled in the order of languages(), so one index serves both. The code is copied
    // into each handler because the loop variable is gone by the time of a click.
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
    // The name is a fixed part of the tile's object name, while the key yields the text the user
    // reads; translating the name would change how the tile is looked up.
    const Choice choices[] = {{ThemeMode::system, QStringLiteral("System"), "theme_system", Icon::restore},
        {ThemeMode::light, QStringLiteral("Light"), "theme_light", Icon::sun},
        {ThemeMode::dark, QStringLiteral("Dark"), "theme_dark", Icon::moon}};
    QList<QPair<ThemeMode, ThemeTile*>> tiles;
    for (const Choice& choice : choices) {
        auto* tile = new ThemeTile(choice.name, choice.key, choice.icon);
        // The same stretch for each tile lets them share the width equally, whatever the length of
        // their labels.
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
    // Compares every tile with the one stored mode, so choosing a theme also deselects the
    // previous tile without the click handler knowing which it was.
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
    // Indexed by the position in quickActions(), with no bounds check: both must have the same
    // length and order. Reply and forward share one arrow.
    const Icon icons[] = {Icon::checkCircleOutline, Icon::arrowForward, Icon::arrowForward};
    for (int i = 0; i < settingsview::quickActions().size(); ++i) {
        const settingsview::QuickAction& action = settingsview::quickActions()[i];
        auto* row = addRow(column, QStringLiteral("quick_") + action.id,
            new SettingsRow(SettingsRow::Kind::toggle, icons[i], QuorvelTokens::of(this).cyan, action.key));
        const QString id = action.id;
        // The stored list is read at the moment of the click, not when the row is built, so
        // changes made through the other rows are kept: with [react, reply] stored, switching
        // forward on saves [react, reply, forward].
        connect(row, &QAbstractButton::clicked, this, [this, row, id] {
            runOnState(_state,
                _state.preferences().setQuickActions(
                    settingsview::toggledQuickActions(_state.preferences().quickActions(), id, !row->on())));
        });
        rows.append({id, row});
    }
    _column->addWidget(new SurfaceCard(inner, QMargins(0, 4, 0, 4)));
    // Only membership counts here; the order in which the actions were switched on is kept in the
    // stored list but does not move the rows.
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
    // The section has a single row, so the row itself is the card's content and no inner column is
    // needed.
    _column->addWidget(new SurfaceCard(previews, QMargins(0, 4, 0, 4)));
    connect(previews, &QAbstractButton::clicked, this, [this, previews] {
        runOnState(_state, _state.preferences().setShowMessagePreviews(!previews->on()));
    });
    // Reads the stored choice back, so the toggle also follows a change that was made somewhere
    // other than this row.
    onRefresh([this, previews] { previews->setOn(_state.preferences().showMessagePreviews()); });
}

// ---- About

void SettingsScreen::buildAbout()
{
    section(QStringLiteral("ABOUT"), "section_about");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    const QColor cyan = QuorvelTokens::of(this).cyan;
    // The title is assembled text with the version in it, not a localisation key, so the
    // subtitle's key is set separately.
    auto* version = addRow(column, QStringLiteral("version"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::info, cyan,
            QStringLiteral("Quorvel ") + QLatin1String(build_info::kVersionLabel)));
    version->setSubtitleKey("about_sub");
    connect(version, &QAbstractButton::clicked, this, [this] { tapVersion(); });
    column->addWidget(insetDivider());
    auto* terms = addRow(column, QStringLiteral("terms"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::gavel, cyan, "terms_row", "terms_row_sub"));
    connect(terms, &QAbstractButton::clicked, this, [this] {
        // Without a navigator above this screen the click does nothing; the page is created only
        // once there is something to push it on. The licences row works the same way.
        if (Navigator* navigator = Navigator::of(this))
            navigator->push(new EulaScreen(_state.account()), pageRoute(QStringLiteral("terms")));
    });
    column->addWidget(insetDivider());
    auto* privacy = addRow(column, QStringLiteral("privacy"),
        new SettingsRow(SettingsRow::Kind::tile, Icon::shieldCheckOutline, cyan, "privacy_row"));
    // The domain is filled into the subtitle from the same constant the click handler builds its
    // address from, so what the row names and what it opens stay in step.
    privacy->setSubtitleKey("privacy_row_sub", {QString::fromLatin1(kMakerDomain)});
    // Opens the page through the desktop's handler for web addresses, outside the app, so no
    // navigator is involved and the handler captures nothing.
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

// Hands the tap and the current time to _taps, which decides, and carries out the outcome here.
// The testing setting is passed along on each tap, so once it is on, further taps stay without
// effect.
void SettingsScreen::tapVersion()
{
    const settingsview::VersionTaps::Result result
        = _taps.tap(Clock::instance().nowUs(), _state.preferences().testingTools());
    switch (result.outcome) {
    // Reached on the seventh tap of a quick series. VersionTaps has already reset its count by
    // then, so one series does not unlock twice.
    case settingsview::VersionTaps::Outcome::unlock:
        runOnState(_state, _state.preferences().setTestingTools(true));
        _state.eventLog().log(QStringLiteral("ui"), QStringLiteral("devtools_unlocked"), Json::object());
        showQuorvelSnack(this, L10n::of(this).t("devtools_unlocked"), SnackKind::success);
        break;
    // Shown for the fourth, fifth and sixth tap, with 3, 2 and 1 still to go.
    case settingsview::VersionTaps::Outcome::remaining:
        showQuorvelSnack(
            this, settingsview::remainingTapsText(result.remaining, L10n::of(this)), SnackKind::info, 900);
        break;
    // The first three taps and any tap while the testing tools are on; saying nothing keeps a
    // stray tap on the version from hinting at the unlock.
    case settingsview::VersionTaps::Outcome::none:
        break;
    }
}
