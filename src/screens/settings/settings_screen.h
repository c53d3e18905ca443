// The settings screen: who the user is, what the system knows of them (nothing), and every setting
// in captioned sections. It owns no data: each control shows one field of the application state and
// calls one of its operations; the screen follows every change notification. It is the home shell's
// Settings tab, and a page of its own when opened from the chat list's own avatar.
#pragma once

#include "screens/settings/settings_models.h"
#include "state/state_changes.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <vector>

class AppState;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class ScrollColumn;
class ThemedLabel;

// One row of a list: a leading orb, a title and a subtitle, and at its end a chevron or a switch.
// A switch row shows the value it is given and reports a tap as the wish to turn it over.
class SettingsRow : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { tile, toggle };
    SettingsRow(Kind kind, Icon icon, QColor color, const QString& title, const QString& subtitle = {},
        QWidget* parent = nullptr);
    // A row whose texts are localisation keys, shown in the window's language.
    SettingsRow(Kind kind, Icon icon, QColor color, const char* titleKey, const char* subtitleKey = nullptr,
        QWidget* parent = nullptr);
    void setSubtitle(const QString& subtitle);
    // The subtitle from now on is the text of `key` in the window's language, `args` in its placeholders.
    void setSubtitleKey(const char* key, const QStringList& args = {});
    QString subtitle() const;
    QString title() const;
    void setOn(bool on);
    bool on() const { return _on; }
    void setDanger(bool danger);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyMargins();

    Kind _kind;
    QHBoxLayout* _line = nullptr;
    bool _on = false;
    ThemedLabel* _title;
    ThemedLabel* _subtitle;
    const char* _titleKey = nullptr;
};

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    // `page`: pushed as a page of its own (a back button in its top bar).
    explicit SettingsScreen(AppState& state, bool page = false, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // The rows and cards by their object names, for tests and the gallery.
    SettingsRow* row(const QString& name) const;
    QStringList visibleSections() const;
    ScrollColumn* scroll() const { return _scroll; }
    // Scrolls so that the section with this caption is at the top (the gallery's pictures).
    void scrollToSection(const QString& caption);
    // Re-reads every shown value from the state.
    void refresh();

    // The flows behind the rows (also run by tests and the gallery).
    void showRecoveryPhrase();
    void showLanguagePicker();
    void editHandle();
    void editRelayUrl();
    void editProfilePicture();
    void tapVersion();
    void openDiagnostics();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* section(const QString& caption, const char* key = nullptr);
    SettingsRow* addRow(QVBoxLayout* into, const QString& name, SettingsRow* row);
    void onRefresh(std::function<void()> update) { _updates.push_back(std::move(update)); }
    void snack(const settingsview::Snack& snack, std::optional<int> durationMs = {});
    void buildHeader();
    void buildConnection();
    void buildPrivacy();
    void buildSafety();
    void buildBackup();
    void buildCalls();
    void buildAppLock();
    void buildLanguage();
    void buildAppearance();
    void buildChat();
    void buildNotifications();
    void buildAbout();
    void buildDanger();

    QCoro::Task<void> testRelayFlow();
    QCoro::Task<void> exportBackupFlow();
    void restoreBackupFile();
    QCoro::Task<void> importBackupFlow(QString path);
    QCoro::Task<void> backupToRelayFlow();
    QCoro::Task<void> restoreFromRelayFlow();
    QCoro::Task<void> demoChatsFlow();
    QCoro::Task<void> deleteFlow();
    QCoro::Task<void> setAvatarFlow(QString path);
    QCoro::Task<void> removeAvatarFlow();

    AppState& _state;
    StateChanges::Subscription _changes;
    bool _stale = false; // a change came while hidden: shown again, it reads the state afresh
    ScrollColumn* _scroll = nullptr;
    QVBoxLayout* _column = nullptr;
    QMap<QString, QWidget*> _sections;
    std::vector<std::function<void()>> _updates;
    settingsview::VersionTaps _taps;
};
