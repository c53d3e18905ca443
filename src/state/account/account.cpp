/*
 * Keeps the account's values in memory, stores them through m_settings and reports changes through
 * m_upward. The methods that announce a change set the field first, then queue or await the write,
 * and call changed() last, so a listener that reads the account back finds the new value. The
 * invite opened early waits in m_pendingInvite until onboarding ends, when a coroutine tries to
 * add it. Adopting an identity, setting the seed and forgetting touch memory only.
 */
#include "state/account/account.h"

#include "data/secure_store.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"

#include <QRegularExpression>

namespace {

namespace keys = secure_keys;

// validateHandle() and setHandle() strip with the same pattern, so the text that was checked is
// the text that is stored.
const QRegularExpression& leadingColons()
{
    static const QRegularExpression pattern(QStringLiteral("^:+"));
    return pattern;
}

} // namespace

Account::Account(StateCore& core, SecureStore& secureStore, Upward& upward)
    : m_core(core)
    , m_settings(core, secureStore)
    , m_upward(upward)
{
}

// --- rules ---

QString Account::normalisePhrase(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return text.trimmed().toLower().replace(whitespace, QStringLiteral(" "));
}

Account::Text Account::validateHandle(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{2,20}$"));
    // Trimming comes first so that colons behind leading spaces are found: " ::tea_1 " becomes
    // "tea_1". A space after the colons stays, so ":: tea" is refused as invalid, while ":::"
    // counts as empty.
    const QString normalised = text.trimmed().remove(leadingColons());
    if (normalised.isEmpty())
        return QString::fromUtf8(kHandleEmptyText);
    if (!pattern.match(normalised).hasMatch())
        return QString::fromUtf8(kHandleInvalidText);
    return std::nullopt;
}

Account::Text Account::myInviteUri() const
{
    if (!m_accountId)
        return std::nullopt;
    return QuorvelInvite(*m_accountId, m_handle).toUri();
}

// --- handle, onboarding and the start-up flags ---

Account::Text Account::setHandle(const QString& text)
{
    if (Text refused = validateHandle(text))
        return refused;
    const QString normalised = text.trimmed().remove(leadingColons());
    m_handle = normalised;
    m_settings.writeLater(keys::handle, normalised);
    changed(ChangeKind::account);
    return std::nullopt;
}

void Account::completeOnboarding()
{
    m_onboarded = true;
    m_settings.writeLater(keys::onboarded, QStringLiteral("1"));
    // The field starts out true, so the tour has to be made due here.
    m_tourSeen = false;
    m_settings.writeLater(keys::tourSeen, QStringLiteral("0"));
    if (m_pendingInvite)
        m_core.spawn(addPendingInvite(*m_pendingInvite));
    changed(ChangeKind::account);
}

// Takes the invite by value because m_pendingInvite may be replaced during the wait. The
// comparison afterwards protects the newer one: if A is being added while B is set, B stays
// pending.
QCoro::Task<void> Account::addPendingInvite(QuorvelInvite invite)
{
    const Text refused = co_await m_upward.addContactFromInvite(invite);
    // Kept for a later try when the contact could not be added.
    if (!refused && m_pendingInvite == invite)
        m_pendingInvite = std::nullopt;
}

void Account::acceptEula()
{
    m_eulaAccepted = true;
    m_settings.writeLater(keys::eulaAccepted, QStringLiteral("1"));
    m_core.log(QStringLiteral("lifecycle"), QStringLiteral("eula_accepted"));
    changed(ChangeKind::account);
}

void Account::replayTour()
{
    m_tourSeen = false;
    m_settings.writeLater(keys::tourSeen, QStringLiteral("0"));
    changed(ChangeKind::account);
}

void Account::markTourSeen()
{
    if (m_tourSeen)
        return;
    m_tourSeen = true;
    m_settings.writeLater(keys::tourSeen, QStringLiteral("1"));
    changed(ChangeKind::account);
}

QCoro::Task<void> Account::markPostRestoreNotice()
{
    m_postRestoreNotice = true;
    // Awaited rather than queued, so the notice is announced only after the write has ended.
    co_await m_settings.write(keys::postRestoreNotice, QStringLiteral("1"));
    m_core.log(QStringLiteral("ui"), QStringLiteral("restore_notice_shown"));
    changed(ChangeKind::account);
}

void Account::dismissPostRestoreNotice()
{
    if (!m_postRestoreNotice)
        return;
    m_postRestoreNotice = false;
    m_settings.writeLater(keys::postRestoreNotice, QStringLiteral("0"));
    m_core.log(QStringLiteral("ui"), QStringLiteral("restore_notice_dismissed"));
    changed(ChangeKind::account);
}

bool Account::takeNavToChats()
{
    // Read and cleared together: a second call gives false until requestNavToChats() is called
    // again.
    const bool pending = m_navToChatsPending;
    m_navToChatsPending = false;
    return pending;
}

// --- the app lock ---

QCoro::Task<void> Account::setAppLockEnabled(bool on)
{
    m_appLockEnabled = on;
    co_await m_settings.write(keys::appLock, settings::flagText(on));
    // Turning the lock off also opens it, in memory and in the store, since a leftover locked flag
    // would outlive the setting it depends on.
    if (!on) {
        m_locked = false;
        co_await m_settings.write(keys::locked, QStringLiteral("0"));
    }
    m_core.log(
        QStringLiteral("security"), on ? QStringLiteral("app_lock_on") : QStringLiteral("app_lock_off"));
    changed(ChangeKind::lock | ChangeKind::settings);
}

void Account::lockNow()
{
    // The same two conditions as lockAtStart(): without the app lock or before onboarding ends
    // there is nothing to lock.
    if (!m_appLockEnabled || !m_onboarded)
        return;
    m_locked = true;
    m_settings.writeLater(keys::locked, QStringLiteral("1"));
    m_core.log(QStringLiteral("security"), QStringLiteral("locked"));
    changed(ChangeKind::lock);
}

void Account::unlock()
{
    if (!m_locked)
        return;
    m_locked = false;
    m_settings.writeLater(keys::locked, QStringLiteral("0"));
    m_core.log(QStringLiteral("security"), QStringLiteral("unlocked"));
    changed(ChangeKind::lock);
}

bool Account::tryUnlockWithPhrase(const QString& text)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    // Splitting and joining evens out the spacing: "  One   TWO " is compared as "one two".
    const QString typed
        = text.trimmed().toLower().split(whitespace, Qt::SkipEmptyParts).join(QLatin1Char(' '));
    const QString own = m_localIdentity ? m_localIdentity->mnemonic().trimmed().toLower() : QString();
    // Without a local identity `own` is empty, and that must refuse: otherwise an empty text would
    // equal it and unlock.
    if (typed.isEmpty() || own.isEmpty() || typed != own)
        return false;
    unlock();
    return true;
}

// --- memory only ---

void Account::adoptIdentity(const QuorvelIdentity& identity, Text shownId)
{
    m_localIdentity = identity;
    m_mnemonicWords = identity.words();
    m_shownAccountId = shownId ? *shownId : identity.fingerprint();
}

void Account::setDeviceSeed(const QByteArray& seed)
{
    // Either identity may be absent, for instance before sign-in, and each present one needs the
    // seed.
    if (m_identity)
        m_identity->setDeviceSeed(seed);
    if (m_localIdentity)
        m_localIdentity->setDeviceSeed(seed);
}

// The pending invite, the start-up flags and the lock fields keep their values.
void Account::forget()
{
    m_identity = std::nullopt;
    m_localIdentity = std::nullopt;
    m_mnemonicWords.clear();
    m_shownAccountId = std::nullopt;
    m_accountId = std::nullopt;
    m_handle = std::nullopt;
}
