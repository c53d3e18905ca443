/*
 * Builds the backup section of the settings page and carries out its actions: export to and
 * restore from a file, and upload to and restore from the relay. Taps start coroutines through
 * runOnState, except that a file restore first asks for a path in a dialog. The page may be closed
 * while a flow waits, so each flow keeps a guarded pointer to it and checks that before showing
 * the result as a snack. The two restores share the state's restoring() flag, which they test
 * before they begin.
 */
#include "screens/settings/settings_screen.h"

#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/settings_parts.h"
#include "state/account/backups.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QFileInfo>
#include <QVBoxLayout>

using namespace settingsparts;

// ---- Backup & restore

void SettingsScreen::buildBackup()
{
    section(QStringLiteral("BACKUP & RESTORE"), "section_backup");
    auto* holder = new QWidget;
    auto* rows = cardColumn(holder);
    rows->setSpacing(8);
    const QColor mint = QuorvelTokens::of(this).mint;
    const QColor cyan = QuorvelTokens::of(this).cyan;
    // Captures rows and this function's other locals by reference, so it may only be called while
    // the section is being built. It returns the row so that the caller can connect its click.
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
    // Requests the opposite of what the row shows: with on() true it asks for false. The refresh
    // hook below sets the row from the stored setting.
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
    // Taken before the await, because _state is a member and cannot be reached once the screen is
    // gone. The state itself has to outlive the flow.
    AppState* state = &_state;
    showQuorvelSnack(this, L10n::of(this).t("backup_preparing"), SnackKind::info);
    const std::optional<QString> path = co_await state->backups().exportBackupToFile();
    // With the page closed there is nowhere to open a save dialog, so a finished export is handed
    // back for removal at once.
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
    // The callback captures the state and the path by value and not the screen, since it may run
    // after this coroutine has ended. It ignores its argument, so the temporary file is released
    // whether or not a copy was saved.
    savedialog::saveCopy(self, tmp, QFileInfo(tmp).fileName(),
        [state, tmp](const std::optional<QString>&) { state->media().releaseTmpLater(tmp); });
}

void SettingsScreen::restoreBackupFile()
{
    QPointer<SettingsScreen> self(this);
    // The page can be closed while the dialog is open, and the path is empty when no file was
    // chosen; either way nothing starts.
    savedialog::openFile(
        this, L10n::of(this).t("restore_backup"), QString(), [self](std::optional<QString> path) {
            if (self && path)
                runOnState(self->_state, self->importBackupFlow(*path));
        });
}

// The path is taken by value so that the coroutine frame owns it across the await; a reference
// could outlive the caller's string.
QCoro::Task<void> SettingsScreen::importBackupFlow(QString path)
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    const QFileInfo info(path);
    // isFile() is false for a missing path and for a folder, so both end here with the same
    // message.
    if (!info.isFile() || !info.isReadable()) {
        showQuorvelSnack(this, L10n::of(this).t("st_unreadable_file"), SnackKind::error);
        co_return;
    }
    // Refused before a byte of it is read: no backup is this large.
    if (const std::optional<QString> refusal = settingsview::importRefusal(info.size(), L10n::of(this))) {
        showQuorvelSnack(this, *refusal, SnackKind::error);
        co_return;
    }
    // Tested here and not before the dialog, because another restore may have started while the
    // user was choosing a file.
    if (state->backups().restoring()) {
        showQuorvelSnack(this, L10n::of(this).t("st_restore_busy"), SnackKind::info);
        co_return;
    }
    const std::optional<int> restored = co_await state->backups().importBackupFromFile(path);
    if (!self)
        co_return;
    // An empty result is passed on too, together with the error text, and fileRestoreSnack()
    // chooses the message.
    self->snack(settingsview::fileRestoreSnack(
        restored, statetexts::shown(L10n::of(self), state->backups().restoreError()), L10n::of(self)));
}

QCoro::Task<void> SettingsScreen::backupToRelayFlow()
{
    QPointer<SettingsScreen> self(this);
    AppState* state = &_state;
    showQuorvelSnack(this, L10n::of(this).t("relay_backing_up"), SnackKind::info);
    const bool uploaded = co_await state->backups().backupToRelay();
    // Closing the page drops only the message: by this point the upload attempt has already ended.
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
    // Shown before the await, so the tap is answered at once however long the relay takes.
    showQuorvelSnack(this, L10n::of(this).t("restoring_from_relay"), SnackKind::info);
    const std::optional<int> restored = co_await state->backups().restoreFromRelay();
    if (!self)
        co_return;
    // The error is read after the await, so it belongs to the restore that has just ended, and its
    // text uses the page's current language.
    self->snack(settingsview::relayRestoreSnack(
        restored, statetexts::shown(L10n::of(self), state->backups().restoreError()), L10n::of(self)));
}
