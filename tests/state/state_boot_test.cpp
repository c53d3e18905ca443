// The state on its own (no relay reachable): construction, start-up from stored settings, the
// settings operations, the observable, process hooks, the database start with its time limit, held
// relay events, sweeps and migrations (the app lock on its own: account_test.cpp).
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "net/relay_event.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/preferences.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state_fixture.h"

#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "push/push_service.h"
#include "state/account/settings_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace statetest;

namespace {

// Nothing listens here: connection attempts fail at once.
const QString kUnreachableRelay = QStringLiteral("http://127.0.0.1:1");

// The client comes back unbooted, so a test can fill its key store with put() before boot() reads
// it. The hooks argument is passed on to the fixture.
std::unique_ptr<TestClient> offlineClient(bool hooks = false)
{
    return std::make_unique<TestClient>(kUnreachableRelay, hooks);
}

// Each call generates a new identity. A test that needs the same phrase twice, once for the key
// store and once for deriveDbKey, must keep the returned string.
QString newPhrase()
{
    return QuorvelIdentity::generate().mnemonic();
}

// Writes straight into the map behind the key store, past the state, so a value looks like one
// left by an earlier run. Used after the start has begun, it changes what a later read finds,
// which the replaced phrase case below depends on.
void put(TestClient& c, const char* key, const QString& value)
{
    c.items->insert(QString::fromLatin1(key), value);
}

// boot() is not called here, so these are the values the constructor gives, before anything is
// read from the key store. The stored settings test below relies on several of them as the
// defaults it must see overwritten.
TEST(StateConstruction, FreshStateHasItsInitialValues)
{
    auto c = offlineClient();
    const AppState& s = *c->state;
    EXPECT_FALSE(s.booted());
    EXPECT_FALSE(s.dataReady());
    EXPECT_TRUE(s.relay().connectedMode());
    EXPECT_EQ(s.relay().status(), RelayStatus::offline);
    EXPECT_TRUE(s.account().tourSeen());
    EXPECT_TRUE(s.preferences().showMessagePreviews());
    EXPECT_TRUE(s.calls().noiseCancellation());
    EXPECT_TRUE(s.trust().safetyBlur());
    EXPECT_TRUE(s.trust().safetyNudge());
    EXPECT_EQ(s.devices().deviceCap(), 2);
    EXPECT_EQ(s.outbox().localCounter(), 1000);
    // 2026-02-01 is 31 days after the wire counter's origin.
    EXPECT_EQ(s.outbox().wireCounter(), 31 * 86400);
    EXPECT_EQ(s.relay().url(), kUnreachableRelay);
    EXPECT_EQ(s.preferences().themeMode(), ThemeMode::system);
    EXPECT_FALSE(s.preferences().localeCode());
    EXPECT_FALSE(s.messageStore().isOpen());
    EXPECT_FALSE(s.relay().channel());
    EXPECT_TRUE(s.conversations().all().isEmpty());
    // One check covers five flags: a failure shows that at least one of them is set, but not
    // which.
    EXPECT_FALSE(s.account().eulaAccepted() || s.account().onboarded() || s.account().locked()
        || s.account().appLockEnabled() || s.updateRequired());
}

TEST(StateBoot, StoredSettingsLoadAsTheirFields)
{
    auto c = offlineClient();
    put(*c, secure_keys::themeMode, "dark");
    put(*c, secure_keys::eulaAccepted, "1");
    put(*c, secure_keys::locale, "hi");
    put(*c, secure_keys::quickActions, "reply,react");
    // Only p3 survives loading: a flag of 0 means nothing is blocked for p0, and the text given
    // for px is not a number. Neither bad entry costs the good one beside it.
    put(*c, secure_keys::blockFlags, R"({"p0":0,"p3":3,"px":"x"})");
    put(*c, secure_keys::blocked, R"(["b1","b2"])");
    put(*c, secure_keys::muted, R"(["c1"])");
    // Previews, the tour flag and the safety blur start out true, so a stored 0 proves that the
    // value was read and not just left at its default.
    put(*c, secure_keys::msgPreviews, "0");
    put(*c, secure_keys::tourSeen, "0");
    put(*c, secure_keys::calmMode, "1");
    put(*c, secure_keys::safetyBlur, "0");
    put(*c, secure_keys::safetyMuted, "p1,p2");
    // Despite the padding and the capitals this still counts as a local address, so the URL
    // expected below is the fixture's and not this one.
    put(*c, secure_keys::relayUrl, " http://LOCALHOST:4000 ");
    // An empty ringtone name counts as none, so p2 is dropped and only p1 is left in the map.
    put(*c, secure_keys::contactRingtones, R"({"p1":"chime","p2":""})");
    put(*c, secure_keys::lastRelayBackup, "1769900000000");
    put(*c, secure_keys::peerHandles, R"({"p1":"asha"})");
    c->boot();
    const AppState& s = *c->state;
    EXPECT_TRUE(s.booted());
    EXPECT_EQ(s.preferences().themeMode(), ThemeMode::dark);
    EXPECT_TRUE(s.account().eulaAccepted());
    EXPECT_EQ(s.preferences().localeCode(), QStringLiteral("hi"));
    EXPECT_EQ(s.preferences().quickActions(), (QStringList{"reply", "react"}));
    EXPECT_EQ(s.trust().blockFlags().keys(), QStringList{"p3"});
    EXPECT_EQ(s.trust().blockedContacts().values(), (QStringList{"b1", "b2"}));
    EXPECT_EQ(s.conversations().mutedChats().values(), QStringList{"c1"});
    EXPECT_FALSE(s.preferences().showMessagePreviews());
    EXPECT_FALSE(s.account().tourSeen());
    EXPECT_TRUE(s.preferences().calmMode());
    EXPECT_FALSE(s.trust().safetyBlur());
    // Nothing was stored for the nudge, so it keeps its initial true while the blur beside it
    // follows the stored 0.
    EXPECT_TRUE(s.trust().safetyNudge());
    EXPECT_EQ(s.trust().safetyMutedChats().values(), (QStringList{"p1", "p2"}));
    EXPECT_EQ(s.relay().url(), kUnreachableRelay); // a local relay is not kept across a start
    EXPECT_EQ(s.calls().contactRingtones().keys(), QStringList{"p1"});
    EXPECT_EQ(s.backups().lastRelayBackup(), 1769900000000);
    EXPECT_EQ(s.peers().handles().value("p1"), QStringLiteral("asha"));
    // No identity: nothing is onboarded, nothing connects.
    EXPECT_FALSE(s.account().onboarded());
    EXPECT_FALSE(s.relay().channel());
    EXPECT_TRUE(c->logged("lifecycle", "settings_hydrated"));
}

TEST(StateBoot, APhraseMarksOnboardedAndTheAppLockAlwaysStartsLocked)
{
    auto c = offlineClient();
    const QString phrase = newPhrase();
    put(*c, secure_keys::mnemonic, phrase);
    put(*c, secure_keys::appLock, "1");
    put(*c, secure_keys::locked, "0"); // unlocked before quitting: not read
    put(*c, secure_keys::connected, "0");
    c->boot();
    const AppState& s = *c->state;
    // The onboarded key was not stored. The phrase alone leads to the flag, and the start writes
    // it back to the key store as 1.
    EXPECT_TRUE(s.account().onboarded());
    EXPECT_EQ(c->stored(secure_keys::onboarded), QStringLiteral("1"));
    EXPECT_TRUE(s.account().locked());
    EXPECT_EQ(s.account().mnemonicWords().join(' '), phrase);
    // With no account id stored, the id shown to the user is the fingerprint of the identity
    // derived from the phrase.
    EXPECT_EQ(s.account().shownAccountId(), s.account().localIdentity()->fingerprint());
    // The database opened with the phrase's key.
    EXPECT_TRUE(s.messageStore().isOpen());
    EXPECT_TRUE(s.core().storeReady());
}

TEST(StateBoot, AnExistingAccountAlwaysReconnectsAtLaunch)
{
    auto c = offlineClient();
    put(*c, secure_keys::mnemonic, newPhrase());
    put(*c, secure_keys::accountId, "7d9f1e2a-1b2c-4d3e-8f90-123456789abc");
    put(*c, secure_keys::token, "tok");
    // Connection was switched off in the earlier run. With a phrase, an account id and a token
    // present, the start overrides this 0 and also writes 1 back, so the next launch reads the new
    // value.
    put(*c, secure_keys::connected, "0");
    c->boot();
    EXPECT_TRUE(c->state->relay().connectedMode());
    EXPECT_EQ(c->stored(secure_keys::connected), QStringLiteral("1"));
    EXPECT_TRUE(c->logged("relay", "reconnect_on_launch"));
    // The relay cannot be reached: the stored token is kept and the channel opens with it.
    ASSERT_TRUE(spinUntil([&] { return c->state->relay().channel() != nullptr; }, kNetworkWaitMs))
        << c->logText();
    EXPECT_TRUE(c->logged("relay", "token_check_skipped_offline"));
    // The status becomes registered although the relay never answered: a token check that cannot
    // be made is skipped and not taken as a refusal, so being offline does not cost the user the
    // account.
    EXPECT_EQ(c->state->relay().status(), RelayStatus::registered);
    EXPECT_EQ(c->stored(secure_keys::token), QStringLiteral("tok"));
}

// The phrase gives an identity, but without a token there is nothing to open a channel with. The
// connect task must still finish, or awaitTask would not return normally, and it leaves the status
// at offline.
TEST(StateBoot, WithoutATokenConnectingDoesNothing)
{
    auto c = offlineClient();
    put(*c, secure_keys::mnemonic, newPhrase());
    c->boot();
    awaitTask(c->state->relay().connectChannel());
    EXPECT_FALSE(c->state->relay().channel());
    EXPECT_EQ(c->state->relay().status(), RelayStatus::offline);
}

TEST(StateSettings, OperationsStoreLogAndNotify)
{
    auto c = offlineClient();
    c->boot();
    AppState& s = *c->state;
    int notifications = 0;
    // Added after boot(), so notifications from the start are not counted and the total below
    // belongs to the seven operations alone.
    s.addListener([&] { ++notifications; });

    s.account().acceptEula();
    s.preferences().setThemeMode(ThemeMode::light);
    s.preferences().setCalmMode(true);
    // iw is the old language code for Hebrew. The region is cut off and the code replaced, so
    // iw_IL is both stored and reported as he.
    awaitTask(s.preferences().setLocale(QStringLiteral("iw_IL")));
    awaitTask(s.preferences().setShowMessagePreviews(false));
    // An empty list is stored as the word none, which keeps a deliberate empty choice distinct
    // from a key that was never written.
    awaitTask(s.preferences().setQuickActions({}));
    awaitTask(s.preferences().setTestingTools(true));
    // The first three operations return no task to wait for, so their writes may still be under
    // way. This lets the event loop finish them before the stored values are compared.
    spinFor(20);
    EXPECT_EQ(notifications, 7);
    EXPECT_EQ(c->stored(secure_keys::eulaAccepted), QStringLiteral("1"));
    EXPECT_EQ(c->stored(secure_keys::themeMode), QStringLiteral("light"));
    EXPECT_EQ(c->stored(secure_keys::calmMode), QStringLiteral("1"));
    EXPECT_EQ(c->stored(secure_keys::locale), QStringLiteral("he"));
    EXPECT_EQ(s.preferences().localeCode(), QStringLiteral("he"));
    EXPECT_EQ(c->stored(secure_keys::msgPreviews), QStringLiteral("0"));
    EXPECT_EQ(c->stored(secure_keys::quickActions), QStringLiteral("none"));
    EXPECT_EQ(c->stored(secure_keys::testingTools), QStringLiteral("1"));
    // The first entry spells out std::pair because the element type of the list is deduced from
    // it. The braced entries after it have no type of their own and are converted to that one.
    for (const auto& [category, action] : {std::pair{"lifecycle", "eula_accepted"}, {"ui", "theme_mode"},
             {"ui", "msg_previews"}, {"ui", "quick_actions_set"}, {"lifecycle", "testing_tools_on"}})
        EXPECT_TRUE(c->logged(category, action)) << action;

    // Passing no locale removes the key instead of storing an empty value, so the next start finds
    // nothing stored, as on a fresh install.
    awaitTask(s.preferences().setLocale(std::nullopt));
    EXPECT_FALSE(c->stored(secure_keys::locale));

    // A tour already seen: nothing written, nobody told.
    c->items->remove(QString::fromLatin1(secure_keys::tourSeen));
    // A new baseline, so the checks below do not depend on how often the locale change above
    // notified.
    const int before = notifications;
    s.account().markTourSeen();
    spinFor(20);
    EXPECT_EQ(notifications, before);
    // Absence is a usable proof only because the key was removed first: with an old 1 still there,
    // a needless rewrite would look the same.
    EXPECT_FALSE(c->stored(secure_keys::tourSeen));
    // Replaying clears the seen flag, so the markTourSeen after it has something to change. Each
    // of the two calls notifies once, which gives the 2 expected below.
    s.account().replayTour();
    s.account().markTourSeen();
    spinFor(20);
    EXPECT_EQ(notifications, before + 2);
    EXPECT_EQ(c->stored(secure_keys::tourSeen), QStringLiteral("1"));
}

// The calls are compared without letting the event loop run, so this also fixes that listeners are
// called before the setter returns. A listener removed during a round must not make the one behind
// it miss its turn.
TEST(StateObservable, ListenersRunInOrderAndMayRemoveThemselves)
{
    auto c = offlineClient();
    AppState& s = *c->state;
    QStringList calls;
    int steps = 0;
    // Declared ahead of the listener because the lambda needs its own id, which is known only once
    // addListener has returned. The capture is by reference, so the id is in place by the time the
    // listener first runs.
    quint64 second = 0;
    s.addListener([&] { calls.append("first"); });
    second = s.addListener([&] {
        calls.append("second");
        s.removeListener(second);
    });
    s.addListener([&] { calls.append("third"); });
    s.addListener([&] { ++steps; });
    // Two steps of the state, each notifying once.
    s.preferences().setCalmMode(true);
    s.preferences().setCalmMode(false);
    // The second listener removes itself in the first round, yet third still runs in that round.
    // In the second round only first and third are left.
    EXPECT_EQ(calls, (QStringList{"first", "second", "third", "first", "third"}));
    EXPECT_EQ(steps, 2);
}

TEST(StateHooks, WakeTapRequestsTheChatListOnceAndWriteErrorsAreLogged)
{
    auto c = offlineClient(true);
    c->boot();
    ASSERT_TRUE(PushService::onWakeTap);
    PushService::onWakeTap();
    EXPECT_TRUE(c->state->account().navToChatsPending());
    // Taking the request also clears it, so the chat list is opened once for each tap: the first
    // call returns true and the next one false.
    EXPECT_TRUE(c->state->account().takeNavToChats());
    EXPECT_FALSE(c->state->account().takeNavToChats());
    // The tap's handler returns before the generic notification is cancelled, so the test waits
    // for the cancel to arrive.
    ASSERT_TRUE(spinUntil([&] { return c->notifications->cancels.contains(PushService::kGenericId); }));
    EXPECT_TRUE(c->logged("notif", "wake_tap"));

    // No identity, so no database: a write is dropped and reported once.
    Message m(QStringLiteral("m1"), QStringLiteral("x"), true, QDateTime::currentDateTime());
    awaitTask(c->state->messageStore().insertMessage(QStringLiteral("c1"), m));
    awaitTask(c->state->messageStore().insertMessage(QStringLiteral("c1"), m));
    EXPECT_EQ(c->loggedCount("error", "db_write_fail"), 1);
    // Kept in a local of its own, so the iterator found below stays valid whatever is logged
    // later.
    const auto events = c->state->eventLog().events();
    const auto fail = std::find_if(
        events.begin(), events.end(), [](const DiagEvent& e) { return e.action == "db_write_fail"; });
    ASSERT_NE(fail, events.end());
    EXPECT_EQ((*fail->data)["err"], MessageStore::kNotOpenText);

    // The hooks leave with their state.
    awaitTask(c->state->shutdown());
    c->state.reset();
    // The hook is a static of PushService and could outlive the state it calls into, so it must be
    // empty once the state is gone. A hook left set would be called on a destroyed object.
    EXPECT_FALSE(PushService::onWakeTap);
}

// A keychain that holds the database start's read of the phrase until the test lets it go.
class HeldPhraseBackend final : public SecureStoreBackend {
public:
    // The items are shared with the client, so put() still changes what this backend reads. The
    // gate stays the test's own and must exist whenever the phrase is read for the second time.
    explicit HeldPhraseBackend(std::shared_ptr<MemorySecureStoreBackend::Items> items, AsyncGate* gate)
        : m_inner(std::move(items))
        , m_gate(gate)
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The counter moves only for the phrase, because the key is compared first. Read 1 is the
        // early open from loadSettings and passes; read 2 is the database start and waits; later
        // reads pass again. If the start read the phrase once more or once less, the gate would
        // hold the wrong read.
        if (key == QLatin1String(secure_keys::mnemonic) && ++m_phraseReads == 2)
            co_await m_gate->wait();
        // The inner read comes after the wait, so a phrase put while the gate was closed is the
        // one returned. The replaced phrase case needs this order.
        co_return co_await m_inner.read(key);
    }
    QCoro::Task<void> write(QString key, QString value) override { return m_inner.write(key, value); }
    QCoro::Task<void> remove(QString key) override { return m_inner.remove(key); }
    // Reads go to the keychain one by one: the cache is never primed.
    QCoro::Task<QMap<QString, QString>> readAll() override
    {
        // The co_return below is never reached, but it makes this function a coroutine. The
        // exception is therefore kept in the task and thrown where the task is awaited, as with a
        // real failed read, and not at the call.
        throw SecureStoreError("locked");
        co_return {};
    }
    QCoro::Task<void> removeAll() override { return m_inner.removeAll(); }

private:
    MemorySecureStoreBackend m_inner;
    AsyncGate* m_gate;
    int m_phraseReads = 0;
};

// The time limit runs on the fixture's clock, so no real twelve seconds pass. The state is built
// by hand because the backend in its environment has to be replaced before construction.
TEST(StateStore, ASlowDatabaseStartGivesUpWaitingAfterTwelveSeconds)
{
    TestClient c(kUnreachableRelay);
    AsyncGate gate;
    put(c, secure_keys::mnemonic, newPhrase());
    put(c, secure_keys::connected, "0");
    AppEnvironment env = c.environment();
    env.secureStoreBackend = [&] { return std::make_unique<HeldPhraseBackend>(c.items, &gate); };
    c.state = std::make_unique<AppState>(std::move(env));
    awaitTask(c.state->loadSettings());
    // Settings and database finish separately: loadSettings returns and the state counts as booted
    // while the database start is still held at the gate.
    EXPECT_TRUE(c.state->booted());
    spinFor(50);
    EXPECT_FALSE(c.state->dataReady());
    // The limit is approached in two steps, one millisecond short of it and then exactly on it.
    // This catches a wait that ends too early as well as one that needs more than the limit.
    c.clock.advance(AppState::kStoreBootLimitMs - 1);
    spinFor(20);
    EXPECT_FALSE(c.state->dataReady());
    c.clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return c.state->dataReady(); }));
    EXPECT_TRUE(c.logged("error", "boot_store_timeout"));
    EXPECT_FALSE(c.logged("lifecycle", "boot_store_ok"));

    // The start goes on in the background and completes.
    int notified = 0;
    // Added only after the wait was given up, so what it counts comes from the late completion.
    // Without that notification the interface would not learn that the database had opened after
    // all.
    c.state->addListener([&] { ++notified; });
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return c.state->core().storeReady(); }, kNetworkWaitMs));
    EXPECT_TRUE(c.state->messageStore().isOpen());
    EXPECT_GT(notified, 0);
    // The data was declared ready once, when the wait ran out. The late completion must not
    // declare it a second time.
    EXPECT_EQ(c.loggedCount("lifecycle", "data_ready"), 1);
}

// The open loadSettings starts early is not used when, before the database start takes it over, the
// phrase was replaced or the store's generation moved: it is closed and the current phrase's opened.
TEST(StateStore, AnEarlyOpenOvertakenByANewPhraseOrGenerationIsClosedAndOpenedAnew)
{
    enum class Overtaken { phrase, generation };
    for (const Overtaken overtaken : {Overtaken::phrase, Overtaken::generation}) {
        SCOPED_TRACE(overtaken == Overtaken::phrase ? "phrase replaced" : "generation moved");
        TestClient c(kUnreachableRelay);
        const QString phrase = newPhrase();
        put(c, secure_keys::mnemonic, phrase);
        put(c, secure_keys::connected, "0");
        {
            // Writes the database an earlier run would have left, under the key derived from the
            // stored phrase. It is closed before the state opens the same directory.
            MessageStore store(c.dir.path() + QStringLiteral("/data"));
            awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
            Conversation conversation(Contact{"a1", "Ann", "pa", false, std::nullopt, false}, {});
            conversation.messages.append(
                Message("m2000", "hi", true, QDateTime::fromMSecsSinceEpoch(1767225600000)));
            awaitTask(store.seedAll({conversation}));
            awaitTask(store.close());
        }
        AsyncGate gate; // holds the database start's read of the phrase, after the early open finished
        AppEnvironment env = c.environment();
        env.secureStoreBackend = [&] { return std::make_unique<HeldPhraseBackend>(c.items, &gate); };
        c.state = std::make_unique<AppState>(std::move(env));
        AppState& s = *c.state;
        awaitTask(s.loadSettings());
        spinFor(50);
        // Proves that the database start is really held at the gate. Otherwise the change made
        // next could come after the early open was taken over, and the case would test nothing.
        ASSERT_FALSE(s.dataReady());
        if (overtaken == Overtaken::phrase)
            put(c, secure_keys::mnemonic, newPhrase());
        else
            s.core().advanceStoreGeneration();
        gate.open();
        // Ready alone is not enough, since the data is declared ready while older messages are
        // still loading. The checks below need both to be over.
        ASSERT_TRUE(spinUntil([&] { return s.dataReady() && !s.loadingPages(); }, kNetworkWaitMs));
        // A moved generation leaves the start to whoever moved it.
        if (overtaken == Overtaken::generation) {
            EXPECT_FALSE(s.messageStore().isOpen());
            awaitTask(s.initStore());
        }
        ASSERT_TRUE(s.messageStore().isOpen());
        // Opened by its own job: an early open left behind would have been found open and its path
        // never taken.
        ASSERT_TRUE(s.messageStore().path().has_value());
        // Moving the generation leaves the phrase and so the key as they were: the seeded database
        // opens again, Ann is there and nothing was reset. Only the replaced phrase turns both
        // answers round.
        const bool hasAnn = std::any_of(s.conversations().all().begin(), s.conversations().all().end(),
            [](const Conversation& conversation) { return conversation.contact.id == "a1"; });
        // Under another phrase the database cannot be read with the old key: set aside, not shown.
        EXPECT_EQ(hasAnn, overtaken == Overtaken::generation);
        EXPECT_EQ(s.messageStore().wasReset(), overtaken == Overtaken::phrase);
    }
}

TEST(StateStore, DataEventsWaitForTheDatabaseAndAreNotAcknowledged)
{
    auto c = offlineClient();
    put(*c, secure_keys::mnemonic, newPhrase());
    put(*c, secure_keys::connected, "0");
    AppState& s = *c->state;
    // Before the database is open: held, in order.
    s.relay().takeEvent(RelayEvent::message(Json{{"id", "r1"}, {"from", "p"}, {"ciphertext", "x"}}));
    s.relay().takeEvent(RelayEvent::typing(Json{{"from", "p"}, {"state", "start"}}));
    s.relay().takeEvent(RelayEvent::closed());
    // Three events went in and two are held, so not every kind waits for the database.
    EXPECT_EQ(s.relay().heldEvents(), 2);
    c->boot();
    ASSERT_TRUE(spinUntil([&] { return s.core().storeReady(); }, kNetworkWaitMs));
    EXPECT_EQ(s.relay().heldEvents(), 0);
    // Once open, events go straight to their handlers.
    s.relay().takeEvent(RelayEvent::receipt(Json{{"id", "w1"}}));
    EXPECT_EQ(s.relay().heldEvents(), 0);
}

TEST(StateStore, TheDataIsReadyWithEachNewestMessageAndOperationsBringAPageInFirst)
{
    auto c = offlineClient();
    const QString phrase = newPhrase();
    put(*c, secure_keys::mnemonic, phrase);
    put(*c, secure_keys::connected, "0");
    // Four conversations of 100 own messages each, without accounts (nothing goes out); c2 has unread.
    const QStringList chats{"c1", "c2", "c3", "c4"};
    {
        MessageStore store(c->dir.path() + QStringLiteral("/data"));
        awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QList<Conversation> seeded;
        for (int k = 0; k < chats.size(); ++k) {
            Conversation conversation(Contact{chats[k], QStringLiteral("Person %1").arg(k),
                                          QStringLiteral("p%1").arg(k), false, std::nullopt, false},
                {});
            // The ids run from m2000 to m2099 in c1, m2100 to m2199 in c2, and so on to m2399 in
            // c4. So m2150 below is index 50 of c2 and m2230 is index 30 of c3. The one exception
            // is index 98 of c3, which is m90000 instead of m2298.
            for (int i = 0; i < 100; ++i) {
                // The largest local number of all sits in c3's page, below its newest message.
                const int number = k == 2 && i == 98 ? 90'000 : 2000 + k * 100 + i;
                conversation.messages.append(
                    Message(QStringLiteral("m%1").arg(number), QStringLiteral("t%1").arg(i), true,
                        QDateTime::fromMSecsSinceEpoch(1767225600000 + k * 1'000'000 + i * 1000)));
            }
            conversation.unread = k == 1 ? 2 : 0;
            seeded.append(std::move(conversation));
        }
        awaitTask(store.seedAll(seeded));
        awaitTask(store.close());
    }

    AppState& s = *c->state;
    // Gives a pointer into the state's own list, or null if the id is unknown. The list changes
    // while the test runs, so each check looks the conversation up again instead of keeping a
    // pointer.
    const auto find = [&s](const QString& id) {
        for (const Conversation& conversation : s.conversations().all()) {
            if (conversation.contact.id == id)
                return &conversation;
        }
        // The cast gives both returns the same type. A bare nullptr would have a different one,
        // and the lambda's return type could not be deduced.
        return static_cast<const Conversation*>(nullptr);
    };
    // What the listener saw and did at the moment the data became ready.
    bool seen = false;
    bool waitedForPages = false;
    bool heldEvents = false;
    QMap<QString, qsizetype> atReady;
    int unreadAtReady = -1;
    qsizetype openedSize = 0;
    // The moment between ready and fully loaded passes inside boot(), so only a listener can
    // observe it. It records plain values for the checks after boot().
    s.addListener([&] {
        if (seen || !s.dataReady())
            return;
        // Set before the operations below, because they change the state and may notify again. A
        // nested call then returns at the guard instead of editing and sending a second time.
        seen = true;
        waitedForPages = s.loadingPages();
        heldEvents = !s.core().storeReady();
        // A missing conversation is recorded as -1, which cannot be mistaken for one that is
        // present but has no messages.
        for (const QString& id : chats)
            atReady.insert(id, find(id) ? find(id)->messages.size() : -1);
        unreadAtReady = find("c2") ? find("c2")->unread : -1;
        // A conversation opening brings its page in at once.
        s.ensureConversationPage("c1");
        // Read straight after the call, with no wait between: the page must be in memory by the
        // time ensureConversationPage returns.
        openedSize = find("c1")->messages.size();
        // Operations on messages that were not loaded yet: an edit, a delete, a send.
        s.messenger().editMessage("c2", "m2150", "changed");
        s.messenger().deleteForMe("c3", "m2230");
        s.messenger().sendMessage("c4", "hello");
    });
    c->boot();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(waitedForPages);
    EXPECT_TRUE(heldEvents); // received messages wait for every page
    for (const QString& id : chats)
        EXPECT_EQ(atReady.value(id), 1) << id.toStdString(); // the newest message only
    EXPECT_EQ(unreadAtReady, 2);
    EXPECT_EQ(openedSize, MessageStore::kPageSize);

    // Once the pages are in, each conversation holds what a start that read them all at once gives,
    // with the operations applied, in memory and in the database alike.
    EXPECT_TRUE(s.core().storeReady());
    EXPECT_EQ(find("c1")->messages.size(), MessageStore::kPageSize);
    // The conversation has 100 rows and one page holds fewer, so older messages are left and the
    // history must not be marked complete.
    EXPECT_FALSE(find("c1")->historyComplete);
    const auto edited = std::find_if(find("c2")->messages.begin(), find("c2")->messages.end(),
        [](const Message& m) { return m.id == "m2150"; });
    ASSERT_NE(edited, find("c2")->messages.end());
    EXPECT_EQ(edited->text, QStringLiteral("changed"));
    EXPECT_TRUE(edited->edited);
    // Reads every row from the database, not the page in memory, so an edit that changed only the
    // loaded copy would fail here.
    const auto stored = awaitTask(s.messageStore().loadAllMessages("c2"));
    const auto storedEdit
        = std::find_if(stored.begin(), stored.end(), [](const Message& m) { return m.id == "m2150"; });
    ASSERT_NE(storedEdit, stored.end());
    EXPECT_EQ(storedEdit->text, QStringLiteral("changed"));
    // One less than a page, because m2230 lies inside it: from index 30 to 99 there are 70
    // messages, so the page size must be at least 70 for this to hold. Loading the page late must
    // not bring the deleted message back.
    EXPECT_EQ(find("c3")->messages.size(), MessageStore::kPageSize - 1);
    EXPECT_EQ(awaitTask(s.messageStore().loadAllMessages("c3")).size(), 99);
    const Conversation* sent = find("c4");
    ASSERT_EQ(sent->messages.size(), MessageStore::kPageSize + 1);
    EXPECT_EQ(sent->messages.last().text, QStringLiteral("hello"));
    // m2399 is the newest seeded message of c4. The page loaded after the send has to go in before
    // the sent message, not behind it.
    EXPECT_EQ(sent->messages[sent->messages.size() - 2].id, QStringLiteral("m2399"));
    EXPECT_EQ(awaitTask(s.messageStore().loadAllMessages("c4")).size(), 101);
    // The counters have seen every page, as a start that read them all would have.
    EXPECT_GT(s.outbox().localCounter(), 90'000);
}

TEST(StateStore, SweepRemovesWhatHasExpiredAndTimersTruncate)
{
    auto c = offlineClient();
    const QString phrase = newPhrase();
    put(*c, secure_keys::mnemonic, phrase);
    put(*c, secure_keys::connected, "0");
    // The stored timer has a fraction on purpose: it is cut to 30, not rounded to 31.
    put(*c, secure_keys::disappearing, R"({"c1":30.7})");
    // Messages written before the start: one expires exactly now, one never.
    {
        MessageStore store(c->dir.path() + QStringLiteral("/data"));
        awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Contact contact{
            QStringLiteral("c1"), QStringLiteral("Asha"), QStringLiteral("asha"), false, std::nullopt, false};
        awaitTask(store.upsertContact(contact, 1));
        Message expiring(QStringLiteral("in5"), QStringLiteral("bye"), false, c->clock.now());
        expiring.expiresAt = c->clock.nowMs() + 60'000;
        Message kept(QStringLiteral("in6"), QStringLiteral("hi"), false, c->clock.now());
        awaitTask(store.insertMessage(QStringLiteral("c1"), expiring));
        awaitTask(store.insertMessage(QStringLiteral("c1"), kept));
        awaitTask(store.close());
    }
    c->boot();
    AppState& s = *c->state;
    EXPECT_EQ(s.conversations().disappearingTimers().value("c1"), 30);
    ASSERT_EQ(s.conversations().all().size(), 1);
    // The expiry is still 60 seconds away, so the start must load both messages.
    EXPECT_EQ(s.conversations().all()[0].messages.size(), 2);
    c->clock.advance(60'000); // the 20 s sweep runs three times; the last at exactly the expiry
    // An expiry equal to the current time has to count as expired. If only later times did, the
    // message would still be there after the run at 60 seconds and would wait for one at 80.
    ASSERT_TRUE(spinUntil([&] { return s.conversations().all()[0].messages.size() == 1; }, kNetworkWaitMs));
    EXPECT_EQ(s.conversations().all()[0].messages[0].id, QStringLiteral("in6"));
    ASSERT_TRUE(spinUntil([&] { return c->logged("msg", "disappear_purge"); }, kNetworkWaitMs));
    const auto rows = awaitTask(s.messageStore().loadAllMessages(QStringLiteral("c1")));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].id, QStringLiteral("in6"));
}

TEST(StateStore, LegacyMediaMovesIntoTheStoreAndOnlyMovedFilesAreDeleted)
{
    auto c = offlineClient();
    const QString phrase = newPhrase();
    put(*c, secure_keys::mnemonic, phrase);
    put(*c, secure_keys::connected, "0");
    const QString data = c->dir.path() + QStringLiteral("/data");
    const QString legacy = data + QStringLiteral("/quorvel_media");
    ASSERT_TRUE(QDir().mkpath(legacy));
    // ASSERT_TRUE returns without a value, so the lambda has to return void; a failure ends the
    // lambda, not the test. The file is closed when the lambda ends, so its bytes are written
    // before the start looks for them.
    const auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    writeFile(legacy + QStringLiteral("/photo.jpg"), "jpeg bytes");
    writeFile(legacy + QStringLiteral("/unrelated.bin"), "someone else's"); // never loaded: stays
    writeFile(legacy + QStringLiteral("/me.jpg"), "my face");
    // The own picture is named by the key store and not by a database row, so it takes a different
    // way through the migration than the photo.
    put(*c, secure_keys::selfAvatar, legacy + QStringLiteral("/me.jpg"));
    {
        MessageStore store(data);
        awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Contact contact{
            QStringLiteral("c1"), QStringLiteral("Asha"), QStringLiteral("asha"), false, std::nullopt, false};
        awaitTask(store.upsertContact(contact, 1));
        Message photo(QStringLiteral("in7"), QString(), false, c->clock.now());
        photo.mediaKind = MediaKind::image;
        photo.mediaPath = legacy + QStringLiteral("/photo.jpg");
        // This row names a file that was never written. The migration must get past it and still
        // finish, which the log entry below confirms.
        Message missing(QStringLiteral("in8"), QString(), false, c->clock.now());
        missing.mediaKind = MediaKind::image;
        missing.mediaPath = legacy + QStringLiteral("/gone.jpg");
        awaitTask(store.insertMessage(QStringLiteral("c1"), photo));
        awaitTask(store.insertMessage(QStringLiteral("c1"), missing));
        awaitTask(store.close());
    }
    c->boot();
    AppState& s = *c->state;
    ASSERT_TRUE(c->logged("storage", "migrate_v7")) << c->logText();
    const Message& moved = s.conversations().all()[0].messages[0];
    ASSERT_TRUE(moved.mediaPath && moved.mediaKey);
    // The new name is the old one with .enc added, under the media directory of the storage root.
    EXPECT_EQ(*moved.mediaPath, *s.storage().root() + QStringLiteral("/media/photo.jpg.enc"));
    // Unsealing with the key kept on the message gives the original bytes. This matters because
    // the plain file is deleted, so the sealed copy is the only one left.
    EXPECT_EQ(awaitTask(s.storage().readSealed(*moved.mediaPath, moved.mediaKey)), QByteArray("jpeg bytes"));
    EXPECT_FALSE(QFileInfo::exists(legacy + QStringLiteral("/photo.jpg")));
    EXPECT_TRUE(QFileInfo::exists(legacy + QStringLiteral("/unrelated.bin")));
    // The own picture was sealed before the database opened, and its key kept.
    ASSERT_TRUE(s.media().myAvatarPath());
    EXPECT_TRUE(s.media().myAvatarPath()->endsWith(QStringLiteral("/profile/me.jpg.enc")));
    EXPECT_FALSE(QFileInfo::exists(legacy + QStringLiteral("/me.jpg")));
    EXPECT_EQ(c->stored(secure_keys::selfAvatar), s.media().myAvatarPath());
    // The picture has no message row to hold its key, so the key is kept in the key store under
    // the sealed file's name. Without it the picture could not be opened at the next start.
    EXPECT_TRUE(c->stored(secure_keys::avatarKeys)->contains(QStringLiteral("me.jpg.enc")));
    // The stored row points at the new place.
    const auto rows = awaitTask(s.messageStore().loadAllMessages(QStringLiteral("c1")));
    const auto row = std::find_if(rows.begin(), rows.end(), [](const Message& m) { return m.id == "in7"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->mediaPath, moved.mediaPath);
}

TEST(StateAccount, GenerateTwiceDerivesTheSameIdentityAndHandlesAreNormalised)
{
    auto c = offlineClient();
    put(*c, secure_keys::connected, "0");
    c->boot();
    AppState& s = *c->state;
    awaitTask(s.generateIdentity());
    const QString first = s.account().mnemonicWords().join(' ');
    // The second call must keep the phrase. The database key is derived from it, so a new phrase
    // would leave the existing database unreadable.
    awaitTask(s.generateIdentity());
    EXPECT_EQ(s.account().mnemonicWords().join(' '), first);
    EXPECT_EQ(c->stored(secure_keys::mnemonic), first);
    EXPECT_TRUE(s.messageStore().isOpen());
    EXPECT_EQ(s.relay().status(), RelayStatus::offline); // connection off: not registered

    // setHandle returns the error text, or nothing when the handle is accepted. The hyphen is
    // refused, while the underscore in asha_k passes.
    EXPECT_EQ(s.account().setHandle(QStringLiteral("a-b")), QString::fromUtf8(Account::kHandleInvalidText));
    EXPECT_FALSE(s.account().handle());
    // The spaces around the handle and the colons in front are stripped before it is checked and
    // stored. The result comes back at once but the write follows later, hence the short spin
    // below.
    EXPECT_EQ(s.account().setHandle(QStringLiteral("  ::asha_k ")), std::nullopt);
    EXPECT_EQ(s.account().handle(), QStringLiteral("asha_k"));
    spinFor(20);
    EXPECT_EQ(c->stored(secure_keys::handle), QStringLiteral("asha_k"));
}

TEST(StateAccount, RestoreAcceptsTheWordsInAnyCaseAndSpacing)
{
    auto c = offlineClient();
    put(*c, secure_keys::connected, "0");
    c->boot();
    const QString phrase = newPhrase();
    QString typed = phrase.toUpper();
    // Each single space becomes a tab, a space and a newline, so splitting the input at single
    // spaces would not find the words. They must be recovered in lower case with one space between
    // them, since that is the form stored.
    typed.replace(' ', QStringLiteral("\t \n"));
    EXPECT_EQ(awaitTask(c->state->restoreFromPhrase(QStringLiteral("  ") + typed)), std::nullopt);
    EXPECT_EQ(c->state->account().mnemonicWords().join(' '), phrase);
    EXPECT_EQ(c->stored(secure_keys::mnemonic), phrase);
    EXPECT_TRUE(c->state->messageStore().isOpen());

    // Three words are too few for a phrase, so it is refused with a text for the user. The refusal
    // has to come before the identity or the key store is touched.
    EXPECT_EQ(awaitTask(c->state->restoreFromPhrase(QStringLiteral("abandon ability able"))),
        QString::fromUtf8(Account::kBadPhraseText));
    EXPECT_EQ(c->state->account().mnemonicWords().join(' '), phrase); // nothing changed
}

} // namespace
