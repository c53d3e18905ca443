// The preferences alone, over an in-memory secure store: what a start reads back (an empty language
// is none), and a keyring that refuses a write: the setting still holds for this run, the listeners
// are told, and the failure is logged, never thrown at the caller.
#include "state/account/preferences.h"

#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Refuses every write while `refuse` is set.
class RefusingBackend final : public SecureStoreBackend {
public:
    RefusingBackend(std::shared_ptr<MemorySecureStoreBackend::Items> items, const bool& refuse)
        : m_inner(std::move(items))
        , m_refuse(refuse)
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override { return m_inner.read(std::move(key)); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        if (m_refuse)
            throw SecureStoreError("the keyring is locked");
        return m_inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override { return m_inner.remove(std::move(key)); }
    QCoro::Task<QMap<QString, QString>> readAll() override { return m_inner.readAll(); }
    QCoro::Task<void> removeAll() override { return m_inner.removeAll(); }

private:
    MemorySecureStoreBackend m_inner;
    const bool& m_refuse;
};

class PreferencesTest : public testing::Test {
protected:
    PreferencesTest() { start(); }
    ~PreferencesTest() override { awaitTask(core.waitIdle()); }

    void start()
    {
        if (prefs)
            awaitTask(core.waitIdle());
        store = std::make_unique<SecureStore>(std::make_unique<RefusingBackend>(items, refuse));
        awaitTask(store->primeCache());
        prefs = std::make_unique<Preferences>(core, *store, upward);
        awaitTask(prefs->loadThemeMode());
        awaitTask(prefs->load());
        awaitTask(prefs->loadPaymentAddress());
    }

    void put(const char* key, const char* value)
    {
        items->insert(QString::fromLatin1(key), QString::fromUtf8(value));
    }

    int logged(const QString& action) const
    {
        int n = 0;
        for (const DiagEvent& event : log.events())
            n += event.action == action ? 1 : 0;
        return n;
    }

    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    bool refuse = false;
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> store;
    // Counts the notices.
    class Upward final : public Preferences::Upward {
    public:
        explicit Upward(int& changes)
            : m_changes(changes)
        {
        }
        void changed() override { ++m_changes; }

    private:
        int& m_changes;
    };

    int changes = 0;
    Upward upward{changes};
    std::unique_ptr<Preferences> prefs;
};

TEST_F(PreferencesTest, AStartReadsBackWhatWasKept)
{
    EXPECT_EQ(prefs->themeMode(), ThemeMode::system);
    EXPECT_FALSE(prefs->localeCode());
    EXPECT_TRUE(prefs->showMessagePreviews());
    EXPECT_FALSE(prefs->testingTools());

    prefs->setThemeMode(ThemeMode::dark);
    prefs->addRecentEmoji(QStringLiteral("a"));
    prefs->addRecentEmoji(QStringLiteral("b"));
    awaitTask(prefs->setLocale(QStringLiteral("pt_BR")));
    awaitTask(prefs->setTestingTools(true));
    awaitTask(prefs->rememberPaymentAddress(QStringLiteral("me@bank")));
    EXPECT_EQ(changes, 5); // the payment address is kept quietly
    start();
    EXPECT_EQ(prefs->themeMode(), ThemeMode::dark);
    EXPECT_EQ(prefs->recentEmoji(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(prefs->localeCode(), QStringLiteral("pt"));
    EXPECT_TRUE(prefs->testingTools());
    EXPECT_EQ(prefs->upiVpa(), QStringLiteral("me@bank"));

    // An empty stored language is none; the account's payment address goes with the account.
    put(secure_keys::locale, "");
    start();
    EXPECT_FALSE(prefs->localeCode());
    prefs->reset();
    EXPECT_FALSE(prefs->upiVpa());
    EXPECT_TRUE(prefs->testingTools());
}

TEST_F(PreferencesTest, ARefusedWriteKeepsTheSettingForThisRunAndIsLogged)
{
    refuse = true;
    awaitTask(prefs->setShowMessagePreviews(false));
    prefs->setCalmMode(true);
    // The payment address too: a refused write must not stop the payment request being sent.
    awaitTask(prefs->rememberPaymentAddress(QStringLiteral("me@bank")));
    awaitTask(core.waitIdle());
    EXPECT_FALSE(prefs->showMessagePreviews());
    EXPECT_TRUE(prefs->calmMode());
    EXPECT_EQ(prefs->upiVpa(), QStringLiteral("me@bank"));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(logged(QStringLiteral("secure_write_fail")), 3);
    EXPECT_EQ(logged(QStringLiteral("msg_previews")), 1);

    // Nothing reached the keyring: the next start has the defaults.
    refuse = false;
    start();
    EXPECT_TRUE(prefs->showMessagePreviews());
    EXPECT_FALSE(prefs->calmMode());
    EXPECT_FALSE(prefs->upiVpa());
}

} // namespace
