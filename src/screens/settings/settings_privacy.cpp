/*
 * Fills the privacy, safety and app lock sections of the settings and runs the dialogs, sheets and
 * coroutines that open from them. A builder creates its rows, connects their clicks to calls on
 * the app state and registers an update through onRefresh. A tapped switch asks the state for the
 * opposite value and does not flip by itself; it changes when an update reads the state back into
 * it. The flows that wait for a dialog or for the media state copy what they need beforehand or
 * guard the screen with a QPointer, because the screen can be destroyed in the meantime.
 */
#include "screens/settings/settings_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/chats/home_screen.h"
#include "screens/devices/devices_screen.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/settings_parts.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/gradient_primitives.h"

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace settingsparts;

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
    // The lambda captures the locals by reference, so it must not outlive this function. The
    // update registered at the end copies the returned row pointers instead.
    const auto tile = [&](const QString& name, Icon icon, QColor color, const char* title,
                          const char* subtitle = nullptr) {
        auto* row = new SettingsRow(SettingsRow::Kind::tile, icon, color, title, subtitle);
        // Replaces the object name that the SettingsRow constructor took from the title, so row()
        // finds the row by the same name in any language.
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
        // The refresh is handed to runOnState without an await, so the page opens whether or not
        // the registry has been read yet.
        runOnState(_state, _state.devices().refreshDevices());
        HomeScreen::openPage(this, new DevicesScreen(_state), QStringLiteral("devices"));
    });

    auto* protect
        = new SettingsRow(SettingsRow::Kind::toggle, Icon::shieldCheckOutline, mint, "screenshot_protection");
    protect->setObjectName(QStringLiteral("screenshotProtection"));
    rows->addWidget(protect);
    // on() is the value the last update put into the row, so a tap sends its opposite: a switch
    // shown off asks for true.
    connect(protect, &QAbstractButton::clicked, this,
        [this, protect] { runOnState(_state, _state.trust().setProtectAll(!protect->on())); });

    auto* tour = tile(QStringLiteral("replayTour"), Icon::restore, cyan, "replay_tour", "replay_tour_sub");
    // Goes through afterThisEvent instead of being called straight from the click signal, as
    // lockNow does in the app lock section.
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

    // The lambda keeps plain row pointers. That holds because the rows sit in this screen's own
    // widget tree and the update is run by the screen's refresh().
    onRefresh([this, picture, handle, devices, protect, testing] {
        const L10n l10n = L10n::of(this);
        picture->setSubtitle(
            settingsview::profilePictureSubtitle(_state.media().myAvatarPath().has_value(), l10n));
        handle->setSubtitle(settingsview::handleSubtitle(_state.account().handle(), l10n));
        // The subtitle takes both the number of devices and the cap, so it has to be worded again
        // whenever either changes.
        devices->setSubtitle(settingsview::linkedDevicesSubtitle(
            int(_state.devices().myDevices().size()), _state.devices().deviceCap(), l10n));
        const AppState& state = _state;
        // This line is worded from three inputs: the conversation list, a check made per account,
        // and the default. The switch below follows the default alone, so the two can differ for a
        // single conversation.
        protect->setSubtitle(settingsview::screenshotSubtitle(
            state.conversations().all().toList(),
            [&state](
                const std::optional<QString>& account) { return state.trust().isProtectedByMe(account); },
            state.trust().protectDefault(), l10n));
        protect->setOn(state.trust().protectDefault());
        // One preference drives both the visibility and the switch. While the testing tools are
        // off the row is hidden, so this row can turn them off but not on.
        testing->setVisible(state.preferences().testingTools());
        testing->setOn(state.preferences().testingTools());
    });
}

void SettingsScreen::openDiagnostics()
{
    // Without a navigator above the screen the tap does nothing. The page is created only after
    // that check, so none is left without an owner.
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new DiagnosticsScreen(_state), pageRoute(QStringLiteral("diagnostics")));
}

void SettingsScreen::editHandle()
{
    const L10n l10n = L10n::of(this);
    auto* fieldRow = new QWidget;
    auto* fieldLine = new QHBoxLayout(fieldRow);
    fieldLine->setContentsMargins(0, 0, 0, 0);
    fieldLine->setSpacing(6);
    // The colon is a label beside the field, not part of its text, so what is submitted holds no
    // colon unless the user types one.
    fieldLine->addWidget(new ThemedLabel(QStringLiteral(":"), quorvelFont(20, 800), Tone::purple));
    // With no handle set, the field starts empty and shows the placeholder.
    auto* field = new QLineEdit(_state.account().handle().value_or(QString()));
    field->setObjectName(QStringLiteral("handleField"));
    field->setPlaceholderText(l10n.t("handle_dialog_hint"));
    styleBareField(field, quorvelFont(16, 700));
    fieldLine->addWidget(field, 1);
    TextDialog dialog;
    dialog.name = QStringLiteral("handle");
    dialog.title = l10n.t("your_handle");
    dialog.body = l10n.t("handle_dialog_body");
    dialog.field = field;
    // The box goes around the whole row and not just the field, so the colon sits inside the
    // border too.
    dialog.boxed = fieldRow;
    dialog.boxMargins = QMargins(12, 6, 12, 6);
    dialog.errorName = QStringLiteral("handleError");
    // The result of setHandle goes straight back to the dialog, by the same contract as in
    // editRelayUrl: a text is a refusal to show, and nullopt means accepted.
    dialog.submit = [this](const QString& text) { return _state.account().setHandle(text); };
    showTextDialog(this, dialog);
}

// Shows the recovery words as a numbered grid. The words are copied into labels when the dialog is
// built, so it does not follow later changes of the state.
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
        // The number counts from one while the grid position uses the index from zero: i = 4 gives
        // "5." in row 1, column 1. The phrase therefore reads along the rows, three words to a
        // row.
        auto* chip = new ThemedLabel(
            QStringLiteral("%1. %2").arg(i + 1).arg(words[i]), quorvelFont(13, 600), Tone::primary);
        chip->setObjectName(QStringLiteral("phraseChip"));
        // Keeps the number and its word together on one line.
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
    // The button is connected after this call because its handler needs the route. A null route
    // means no dialog was opened, and there is nothing to close.
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        return;
    // The route is also the connection's context object, so the connection ends with it and the
    // lambda cannot use a deleted route.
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
    // Read once when the sheet opens. It decides both the wording of the first choice and whether
    // the remove choice exists at all.
    const bool hasPicture = _state.media().myAvatarPath().has_value();
    auto* choose = new SheetChoice(l10n.t(hasPicture ? "photo_change" : "photo_choose"), false);
    auto* browse = new SheetChoice(l10n.t("photo_browse"), false);
    column->addWidget(choose);
    column->addWidget(browse);
    // Stays null when there is no picture, which is why the connection at the end tests it first.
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
    // The sheet's handlers belong to the route and not to this screen, so they can still run after
    // the screen is gone. They check this pointer before they touch it.
    QPointer<SettingsScreen> self(this);
    // Shared by both choices. The sheet is closed before the file dialog opens, and the screen is
    // checked after the close because closing may have side effects on it.
    const auto pick = [self, route, l10n] {
        route->close();
        if (!self)
            return;
        savedialog::openFile(self, l10n.t("profile_picture"), l10n.t("photo_file_filter"),
            [self](std::optional<QString> path) {
                // The screen is checked again because it may have gone while the file dialog was
                // open. An optional without a path starts nothing and leaves the picture as it
                // was.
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

// The path is taken by value so that the coroutine frame owns it across the suspension. Everything
// used after the await is a local copy or a guarded pointer, so the flow finishes even if the
// screen is destroyed while the picture is being stored.
QCoro::Task<void> SettingsScreen::setAvatarFlow(QString path)
{
    const L10n l10n = L10n::of(this);
    QPointer<SnackHost> host = SnackHost::of(this);
    AppState* state = &_state;
    // Creating the QFile does not open it, so the size test runs first. A missing file has size 0,
    // passes that test and then fails to open, which leads to the same error snack.
    QFile file(path);
    // A picture larger than any attachment is not read at all.
    if (QFileInfo(path).size() > MediaVault::kMaxMediaBytes || !file.open(QIODevice::ReadOnly)) {
        if (host)
            messengerBrandSnack(host, l10n.t("photo_failed"), SnackKind::error);
        co_return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // An empty file ends the flow before the state is asked for anything, and no snack is shown.
    if (bytes.isEmpty())
        co_return;
    // A failure to store the picture ends here as a snack, so it does not travel on to the caller
    // of the task.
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

// Like setAvatarFlow it keeps nothing of the screen past the await. There is no catch, so an
// exception from the state skips the snack and leaves through the task.
QCoro::Task<void> SettingsScreen::removeAvatarFlow()
{
    const L10n l10n = L10n::of(this);
    QPointer<SnackHost> host = SnackHost::of(this);
    AppState* state = &_state;
    co_await state->media().removeMyAvatar();
    if (host)
        messengerBrandSnack(host, l10n.t("photo_removed"), SnackKind::success);
}

// Asks before loading the sample chats. The coroutine sleeps for as long as the dialog is open, so
// the screen is held by a QPointer and tested once the answer arrives.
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
    const DialogActions actions
        = cancelAndConfirm(column, this, l10n.t("sample_chats_show"), QStringLiteral("confirmButton"));
    DialogOptions options;
    options.name = QStringLiteral("sampleChats");
    DialogRoute* route = showDialog(this, content, options);
    if (!route)
        co_return;
    connect(actions.cancel, &QAbstractButton::clicked, route, [route] { route->close(false); });
    connect(actions.confirm, &QAbstractButton::clicked, route, [route] { route->close(true); });
    const QVariant answer = co_await route->result();
    // An invalid QVariant converts to false, so an answer without a value counts as a cancel.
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
    // Both switches go straight into the section's column without a card. Their clicks and their
    // values pass through the trust state.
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
    // The tap handlers read on() from these rows, so this update also sets which value the next
    // tap will send.
    onRefresh([this, blur, nudge] {
        blur->setOn(_state.trust().safetyBlur());
        nudge->setOn(_state.trust().safetyNudge());
    });
}

// ---- App lock

void SettingsScreen::buildAppLock()
{
    section(QStringLiteral("APP LOCK"), "section_app_lock");
    auto* inner = new QWidget;
    auto* column = cardColumn(inner);
    const QColor mint = QuorvelTokens::of(this).mint;
    // addRow gives the row its lookup name, so row("appLock") finds it whatever its translated
    // title is.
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
    // With the lock disabled, only the switch is left in the card: the divider and the lock-now
    // row are hidden, and a box layout gives hidden widgets no space.
    onRefresh([this, lock, divider, now] {
        lock->setOn(_state.account().appLockEnabled());
        divider->setVisible(_state.account().appLockEnabled());
        now->setVisible(_state.account().appLockEnabled());
    });
}
