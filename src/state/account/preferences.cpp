/*
 * Holds the device's settings in memory and mirrors them to the secure store. The loaders fill the
 * fields from stored texts through the settings codec and do not notify. A setter changes memory
 * first, then saves through the settings writer, and the owner hears of it last. Some setters wait
 * for the write before they notify, others leave it to run later and notify at once.
 */
#include "state/account/preferences.h"

#include "data/secure_store.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"

Preferences::Preferences(StateCore& core, SecureStore& secureStore, Upward& upward)
    : m_core(core)
    , m_secureStore(secureStore)
    , m_settings(core, secureStore)
    , m_upward(upward)
{
}

// --- loading ---

QCoro::Task<void> Preferences::loadThemeMode()
{
    m_themeMode = settings::themeModeFrom(co_await m_secureStore._r(secure_keys::themeMode));
}

QCoro::Task<void> Preferences::load()
{
    using namespace settings;
    namespace keys = secure_keys;
    const Text locale = co_await m_secureStore._r(keys::locale);
    // An empty stored text counts as no language chosen, the same as a missing one.
    m_localeCode = locale && !locale->isEmpty() ? locale : std::nullopt;
    m_testingTools = flagOnlyOne(co_await m_secureStore._r(keys::testingTools));
    m_calmMode = flagOnlyOne(co_await m_secureStore._r(keys::calmMode));
    m_quickActions = quickActionsFrom(co_await m_secureStore._r(keys::quickActions));
    // Unlike the two flags above, this one is on when nothing is stored; only "0" turns it off.
    m_showMessagePreviews = flagUnlessZero(co_await m_secureStore._r(keys::msgPreviews));
    m_emojiRecents = EmojiRecents::fromText(co_await m_secureStore._r(keys::emojiRecents));
}

QCoro::Task<void> Preferences::loadPaymentAddress()
{
    m_upiVpa = co_await m_secureStore._r(secure_keys::upiVpa);
}

void Preferences::reset()
{
    // Clears memory only: the stored address is not touched here, so loadPaymentAddress would
    // bring back one still in the store.
    m_upiVpa = std::nullopt;
}

// --- appearance ---

void Preferences::setThemeMode(ThemeMode mode)
{
    m_themeMode = mode;
    const QString text = settings::themeModeText(mode);
    m_settings.writeLater(secure_keys::themeMode, text);
    m_core.log(QStringLiteral("ui"), QStringLiteral("theme_mode"), Json{{"mode", text}});
    changed();
}

QCoro::Task<void> Preferences::setLocale(Text locale)
{
    // The code is reduced before it is kept, so "en-US" is held and stored as "en"; a blank text
    // becomes none.
    m_localeCode = locale ? settings::canonicalLanguageCode(*locale) : std::nullopt;
    co_await m_settings.write(secure_keys::locale, m_localeCode);
    changed();
}

void Preferences::setLocaleLater(const Text& locale)
{
    // setLocale takes its argument by value, so the background task keeps its own copy and does
    // not depend on the caller's reference.
    m_core.spawn(setLocale(locale));
}

void Preferences::setCalmMode(bool on)
{
    m_calmMode = on;
    m_settings.writeLater(secure_keys::calmMode, settings::flagText(on));
    changed();
}

// --- message notifications ---

QCoro::Task<void> Preferences::setShowMessagePreviews(bool on)
{
    m_showMessagePreviews = on;
    // While this write is awaited the getter already answers the new value, but the listeners are
    // told only afterwards.
    co_await m_settings.write(secure_keys::msgPreviews, settings::flagText(on));
    m_core.log(QStringLiteral("ui"), QStringLiteral("msg_previews"), Json{{"on", on}});
    changed();
}

QCoro::Task<void> Preferences::setQuickActions(QStringList actions)
{
    m_quickActions = actions;
    // An empty list becomes "none" here, and the log gets that same text.
    const QString stored = settings::quickActionsText(actions);
    co_await m_settings.write(secure_keys::quickActions, stored);
    m_core.log(QStringLiteral("ui"), QStringLiteral("quick_actions_set"), Json{{"v", stored}});
    changed();
}

// --- the rest ---

QCoro::Task<void> Preferences::setTestingTools(bool on)
{
    m_testingTools = on;
    co_await m_settings.write(secure_keys::testingTools, settings::flagText(on));
    m_core.log(QStringLiteral("lifecycle"),
        on ? QStringLiteral("testing_tools_on") : QStringLiteral("testing_tools_off"));
    changed();
}

void Preferences::addRecentEmoji(const QString& emoji)
{
    // A refused text changed nothing, so there is nothing to save or announce. Picking the emoji
    // that is already first is accepted, and so still saves and notifies.
    if (!m_emojiRecents.add(emoji))
        return;
    m_settings.writeLater(secure_keys::emojiRecents, m_emojiRecents.toText());
    changed();
}

QCoro::Task<void> Preferences::rememberPaymentAddress(QString vpa)
{
    m_upiVpa = vpa;
    // A refused write is logged like any other setting's: the payment request still goes out.
    co_await m_settings.write(secure_keys::upiVpa, vpa);
}
