// The account alone, over an in-memory secure store: the handle and phrase rules, the app lock and
// unlocking with the phrase, the invite held until onboarding ends, and the onboarding flags as the
// next start reads them back.
#include "state/account/account.h"

#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Text = Account::Text;
namespace keys = secure_keys;

// Keeps one set of stored items while start() replaces the store and the account over it, so a
// test can act, call start() again and see only what was written to the store. The core, the log
// and the Upward recorder live on across those restarts.
class AccountTest : public testing::Test {
protected:
    // Records the notices and the invites handed on; refuses with the fixture's refusal.
    class Upward final : public Account::Upward {
    public:
        explicit Upward(AccountTest& test)
            : t(test)
        {
        }
        void changed(ChangeKinds kinds) override { t.notices.append(kinds); }
        // The invite is recorded before the refusal is returned, so added counts the tries,
        // refused ones included. The refusal is read at the time of the call, which lets a test
        // change it between two tries.
        QCoro::Task<Text> addContactFromInvite(QuorvelInvite invite) override
        {
            t.added.append(invite);
            co_return t.refusal;
        }

    private:
        AccountTest& t;
    };

    AccountTest() { start(); }
    // Writes begun by the last calls of a test may still be running; they must end while the store
    // and the account exist.
    ~AccountTest() override { awaitTask(core.waitIdle()); }

    // An account as a start makes it: the flags handed over the way start-up reads them.
    void start()
    {
        // There is no account on the first call, from the constructor. On later calls the pending
        // writes must land first, or the new store would read the values from before them.
        if (account)
            awaitTask(core.waitIdle());
        store = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
        awaitTask(store->primeCache());
        // The account takes the new store by reference, so the store has to be built and primed
        // first.
        account = std::make_unique<Account>(core, *store, upward);
        using namespace settings;
        account->setStoredEula(flagOnlyOne(awaitTask(store->_r(keys::eulaAccepted))));
        account->setStoredAppLock(flagOnlyOne(awaitTask(store->_r(keys::appLock))));
        account->setStoredOnboarded(flagOnlyOne(awaitTask(store->_r(keys::onboarded))));
        // Must follow the app lock and onboarded flags, since the account starts locked only when
        // both are set.
        account->lockAtStart();
        account->setStoredPostRestoreNotice(flagOnlyOne(awaitTask(store->_r(keys::postRestoreNotice))));
        // A missing value reads differently here: flagOnlyOne gives false for it and
        // flagUnlessZero gives true, so a device that never stored the key counts the tour as
        // seen.
        account->setStoredTourSeen(flagUnlessZero(awaitTask(store->_r(keys::tourSeen))));
        account->setStoredHandle(awaitTask(store->_r(keys::handle)));
        // Drops whatever the setup reported, so a test compares only the notices it caused itself.
        notices.clear();
    }

    // A missing key comes back as an empty string inside the optional, not as nullopt. Tests that
    // need to know whether a key is absent ask items->contains instead.
    Text stored(const char* key) const { return items->value(QString::fromLatin1(key), QString()); }

    bool logged(const QString& action) const
    {
        for (const DiagEvent& event : log.events()) {
            if (event.action == action)
                return true;
        }
        return false;
    }

    // Shared with the backend of each store the fixture makes, so the values outlive the store
    // that wrote them.
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    // The order of these members matters: the core takes the log, and the account takes the core,
    // the store and upward. Destruction runs in reverse, so the account goes first.
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> store;
    // Handed the fixture before the lists below are built. That works because its constructor only
    // keeps the reference, and start() runs after all members exist.
    Upward upward{*this};
    std::unique_ptr<Account> account;
    QList<ChangeKinds> notices;
    QList<QuorvelInvite> added;
    Text refusal;
};

TEST(HandleRules, ValidationTable)
{
    const QString empty = QString::fromUtf8(Account::kHandleEmptyText);
    const QString invalid = QString::fromUtf8(Account::kHandleInvalidText);
    struct Case {
        QString typed;
        Text refusal;
    };
    // Outer spaces and leading colons come off before the length is judged, so "  ::asha_01  " is
    // taken as asha_01 and ":" counts as empty, not as too short. The two long entries sit on the
    // upper limit: 20 characters pass and 21 do not. A colon inside the name is refused.
    const Case cases[] = {
        {QStringLiteral("  ::asha_01  "), std::nullopt},
        {QStringLiteral("ab"), std::nullopt},
        {QStringLiteral("a2345678901234567890"), std::nullopt},
        {QStringLiteral(":"), empty},
        {QStringLiteral("   "), empty},
        {QStringLiteral("a"), invalid},
        {QStringLiteral("a23456789012345678901"), invalid},
        {QStringLiteral("asha-k"), invalid},
        {QStringLiteral("as ha"), invalid},
        {QStringLiteral("ásha"), invalid},
        {QStringLiteral("as:ha"), invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Account::validateHandle(c.typed), c.refusal) << c.typed.toStdString();
    EXPECT_TRUE(invalid.contains(QChar(0x2013))); // "2–20", an en dash
}

TEST(Phrases, NormalisedForRestore)
{
    // Case is folded, the ends are trimmed and each run of spaces, tabs or line breaks becomes one
    // space, so a phrase pasted over several lines still matches.
    EXPECT_EQ(Account::normalisePhrase(QStringLiteral("  Abandon\tABILITY\n\n able  about ")),
        QStringLiteral("abandon ability able about"));
}

TEST_F(AccountTest, ARefusedHandleChangesNothingAndATakenOneIsKeptWithoutItsColons)
{
    // The hyphen is refused before anything is set, hence no handle and no notice afterwards.
    EXPECT_EQ(account->setHandle(QStringLiteral("a-b")), QString::fromUtf8(Account::kHandleInvalidText));
    EXPECT_FALSE(account->handle());
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_EQ(account->setHandle(QStringLiteral("  ::asha_k ")), std::nullopt);
    EXPECT_EQ(account->handle(), QStringLiteral("asha_k"));
    EXPECT_EQ(notices, QList<ChangeKinds>{ChangeKind::account});
    EXPECT_EQ(account->myInviteUri(), std::nullopt); // no account id from the relay yet
    // The restart waits for the handle's write, then reads it back from the items; the value
    // checked next cannot come from the old account object.
    start();
    EXPECT_EQ(account->handle(), QStringLiteral("asha_k"));
}

TEST_F(AccountTest, TheAppLockNeedsOnboardingAndOpensOnlyForTheAccountsPhrase)
{
    awaitTask(account->setAppLockEnabled(true));
    // Both kinds arrive joined in one notice, not as two notices.
    EXPECT_EQ(notices, QList<ChangeKinds>{ChangeKind::lock | ChangeKind::settings});
    account->lockNow();
    EXPECT_FALSE(account->locked()); // not onboarded yet
    EXPECT_FALSE(account->tryUnlockWithPhrase(QStringLiteral("anything at all"))); // no identity

    const QuorvelIdentity identity = QuorvelIdentity::generate();
    account->adoptIdentity(identity);
    // With no account id set, the fingerprint of the identity is what is shown.
    EXPECT_EQ(account->shownAccountId(), identity.fingerprint());
    account->completeOnboarding();
    account->lockNow();
    ASSERT_TRUE(account->locked());
    // lockNow() changes the state at once but its write runs on its own, so the items may be read
    // only after the core is idle.
    awaitTask(core.waitIdle());
    EXPECT_EQ(stored(keys::locked), QStringLiteral("1"));

    const QString words = identity.mnemonic();
    // Upper case, with every space turned into two spaces and a tab. Normalising has to bring this
    // back to the exact words.
    QString spaced = QStringLiteral("  ") + words.toUpper();
    spaced.replace(' ', QStringLiteral("  \t"));
    const QString wrongWord = QString(words).replace(words.section(' ', 0, 0), QStringLiteral("zoo"));
    // Covers unrelated words, an empty phrase, one changed word, and the right phrase with a word
    // too many, so a matching beginning is not enough. Each failure must leave the lock closed.
    for (const QString& wrong : {QStringLiteral("wrong words"), QString(), wrongWord, words + " abandon"}) {
        EXPECT_FALSE(account->tryUnlockWithPhrase(wrong)) << wrong.toStdString();
        EXPECT_TRUE(account->locked());
    }
    EXPECT_TRUE(account->tryUnlockWithPhrase(spaced + "\n"));
    EXPECT_FALSE(account->locked());
    EXPECT_TRUE(account->tryUnlockWithPhrase(words)); // already open: still the right phrase
    account->lockNow();
    EXPECT_TRUE(account->tryUnlockWithPhrase(words));
    EXPECT_FALSE(account->locked());

    // Switching the lock off opens the app and keeps it open.
    account->lockNow();
    // The lock is closed when it is switched off, so this has to clear the locked state as well as
    // the setting, both in memory and in the store.
    awaitTask(account->setAppLockEnabled(false));
    EXPECT_FALSE(account->locked());
    EXPECT_EQ(stored(keys::appLock), QStringLiteral("0"));
    EXPECT_EQ(stored(keys::locked), QStringLiteral("0"));
    EXPECT_TRUE(logged(QStringLiteral("app_lock_off")));
    account->lockNow();
    EXPECT_FALSE(account->locked());
}

TEST_F(AccountTest, AnOnboardedAccountWithTheLockOnStartsLocked)
{
    awaitTask(account->setAppLockEnabled(true));
    start();
    EXPECT_TRUE(account->appLockEnabled());
    EXPECT_FALSE(account->locked()); // nothing to guard before onboarding
    account->completeOnboarding();
    start();
    EXPECT_TRUE(account->locked());
    // Opens without a phrase, and the stored "0" proves that the open state was written before the
    // restart below.
    account->unlock();
    awaitTask(core.waitIdle());
    EXPECT_EQ(stored(keys::locked), QStringLiteral("0"));
    start();
    EXPECT_TRUE(account->locked()); // the stored lock state is never read
}

TEST_F(AccountTest, OnboardingFlagsReadBackAfterARestart)
{
    // A fresh device: the licence not accepted, not onboarded, the tour counted as seen.
    EXPECT_FALSE(account->eulaAccepted());
    EXPECT_FALSE(account->onboarded());
    EXPECT_TRUE(account->tourSeen());
    EXPECT_FALSE(account->postRestoreNotice());

    account->acceptEula();
    account->completeOnboarding();
    awaitTask(account->markPostRestoreNotice());
    // One notice for each of the three calls above.
    EXPECT_EQ(notices.size(), 3);
    start();
    EXPECT_TRUE(account->eulaAccepted());
    EXPECT_TRUE(account->onboarded());
    EXPECT_FALSE(account->tourSeen()); // onboarding arms the tour
    EXPECT_TRUE(account->postRestoreNotice());

    account->markTourSeen();
    account->dismissPostRestoreNotice();
    start();
    EXPECT_TRUE(account->tourSeen());
    EXPECT_FALSE(account->postRestoreNotice());

    // Already seen, already dismissed: nothing written, nobody told.
    items->remove(QString::fromLatin1(keys::tourSeen));
    items->remove(QString::fromLatin1(keys::postRestoreNotice));
    account->markTourSeen();
    account->dismissPostRestoreNotice();
    awaitTask(core.waitIdle());
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(items->contains(QString::fromLatin1(keys::tourSeen)));
    EXPECT_FALSE(items->contains(QString::fromLatin1(keys::postRestoreNotice)));

    account->replayTour();
    start();
    // The key was removed above and a missing one reads as seen, so false here proves that
    // replayTour() wrote the flag.
    EXPECT_FALSE(account->tourSeen());
}

TEST_F(AccountTest, TheInviteOpenedBeforeOnboardingIsAddedWhenItEndsAndKeptWhenRefused)
{
    const QuorvelInvite invite(
        QStringLiteral("7d9f1e2a-1b2c-4d3e-8f90-123456789abc"), QStringLiteral("asha"));
    account->setPendingInvite(invite);
    refusal = QStringLiteral("the relay is away");
    account->completeOnboarding();
    // The invite is handed on in a task of its own, so the count is settled only once the core is
    // idle.
    awaitTask(core.waitIdle());
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added.first(), invite);
    EXPECT_EQ(account->pendingInvite(), invite); // kept for a later try

    refusal = std::nullopt;
    // Completing again tries the held invite once more. It is let go only after a try that returns
    // no refusal, hence two recorded tries and nothing pending.
    account->completeOnboarding();
    awaitTask(core.waitIdle());
    EXPECT_EQ(added.size(), 2);
    EXPECT_FALSE(account->pendingInvite());
}

TEST_F(AccountTest, TheInviteLinkCarriesTheAccountIdAndHandle)
{
    account->setStoredAccountId(QStringLiteral("7d9f1e2a-1b2c-4d3e-8f90-123456789abc"));
    ASSERT_EQ(account->setHandle(QStringLiteral("asha")), std::nullopt);
    const Text link = account->myInviteUri();
    ASSERT_TRUE(link);
    // The link is parsed back instead of compared as text, so the test ties the writer to the
    // reader and not to one spelling of the link.
    const std::optional<QuorvelInvite> parsed = QuorvelInvite::tryParse(*link);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->accountId(), QStringLiteral("7d9f1e2a-1b2c-4d3e-8f90-123456789abc"));
    EXPECT_EQ(parsed->handle(), QStringLiteral("asha"));

    // Takes the handle and the link away together.
    account->forget();
    EXPECT_FALSE(account->myInviteUri());
    EXPECT_FALSE(account->handle());
}

} // namespace
