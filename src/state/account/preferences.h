// The device's plain settings: appearance (theme, language, calm mode), message notifications
// (previews, quick actions), the testing tools, the emoji sheet's recent emoji and the payment
// address last used. Owns those fields, the secure-store keys
// they are kept under, and their reading at start-up. No setting here starts any machinery: a
// setter changes memory, saves, logs where it always did, and notifies.
#pragma once

#include "models/theme_mode.h"
#include "state/account/emoji_recents.h"
#include "state/account/settings_writer.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

class SecureStore;
class StateCore;

class Preferences {
public:
    using Text = std::optional<QString>;

    // Told when a preference changed (the listeners are told in turn).
    class Upward {
    public:
        virtual ~Upward() = default;
        virtual void changed() = 0;
    };

    Preferences(StateCore& core, SecureStore& secureStore, Upward& upward);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // --- loading, in the start-up's order, from the primed secure store ---
    // The theme, before the first screen is shown.
    QCoro::Task<void> loadThemeMode();
    // The language and the other settings.
    QCoro::Task<void> load();
    QCoro::Task<void> loadPaymentAddress();
    // Forgets what belongs to the account (identity deletion and replacement): the payment address.
    void reset();

    // --- appearance ---
    ThemeMode themeMode() const { return m_themeMode; }
    void setThemeMode(ThemeMode mode);
    const Text& localeCode() const { return m_localeCode; }
    QCoro::Task<void> setLocale(Text locale);
    // The same, started in the background.
    void setLocaleLater(const Text& locale);
    bool calmMode() const { return m_calmMode; }
    void setCalmMode(bool on);

    // --- message notifications ---
    bool showMessagePreviews() const { return m_showMessagePreviews; }
    QCoro::Task<void> setShowMessagePreviews(bool on);
    const QStringList& quickActions() const { return m_quickActions; }
    QCoro::Task<void> setQuickActions(QStringList actions);

    // --- the rest ---
    bool testingTools() const { return m_testingTools; }
    QCoro::Task<void> setTestingTools(bool on);
    // The emoji sheet's recent emoji, newest first.
    const QStringList& recentEmoji() const { return m_emojiRecents.list(); }
    // An emoji picked in the emoji sheet goes first among the recent ones (stored, notifies).
    void addRecentEmoji(const QString& emoji);
    // The payment address of the last payment request sent (filled in for the next one).
    const Text& upiVpa() const { return m_upiVpa; }
    // Keeps the address of a payment request being sent; does not notify.
    QCoro::Task<void> rememberPaymentAddress(QString vpa);

private:
    void changed() const { m_upward.changed(); }

    StateCore& m_core;
    SecureStore& m_secureStore;
    SettingsWriter m_settings;
    Upward& m_upward;

    ThemeMode m_themeMode = ThemeMode::system;
    Text m_localeCode;
    bool m_calmMode = false;
    bool m_testingTools = false;
    bool m_showMessagePreviews = true;
    QStringList m_quickActions;
    Text m_upiVpa;
    EmojiRecents m_emojiRecents;
};
