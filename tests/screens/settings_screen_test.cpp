// The settings and diagnostics screens over real application states connected to the local relay:
// theme, language and the app lock followed by the root view (the lock also after a restart); a
// backup to the relay restored on a fresh client from the phrase, and a backup file taken in on a
// third; a chat transcript through the save dialog's handler; the diagnostics list following the
// log live with nothing secret in its export; the seven taps and the relay URL rule in the dialog.
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/messaging_fixture.h"
#include "state/relay_link.h"

#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/navigator.h"
#include "app/quorvel_app.h"
#include "core/build_info.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/home_screen.h"
#include "screens/root_screens.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/settings_screen.h"
#include "widgets/avatar.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace statetest;

namespace {

// One clock for the whole test process, made on first use at kStartWallMs. It is never reset, so
// time moved in one test is still moved in the next. Clients carry their own clocks, which
// settle() and waitSnack() advance next to this one.
FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

// Keeps at most one window open at a time, over one of the clients held in `owned`. Tests show a
// page or the root view, press buttons by object name, and let settle() or waitSnack() drive
// timers and events.
class SettingsScreenTest : public MessagingTest {
protected:
    // The theme controller is shared by the process, so each test starts from dark whatever the
    // one before it chose.
    void SetUp() override
    {
        MessagingTest::SetUp();
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
        Clock::setInstance(&processClock());
    }

    // The order matters: the window's widgets refer to client states, so the window goes before
    // the clients, and the process clock stays installed until the clients are gone too.
    void TearDown() override
    {
        closeWindow();
        owned.clear();
        // The handlers are lambdas that capture a test's local variables by reference, so they
        // must not be carried over into the next test.
        savedialog::setSaveHandler(nullptr);
        savedialog::setOpenHandler(nullptr);
        Clock::setInstance(nullptr);
    }

    // Deleting the window takes its child widgets with it, the root view included. `source` is
    // released last because the root was built on a reference to it. Calling this with no window
    // open is harmless, as deleting null does nothing.
    void closeWindow()
    {
        delete window;
        window = nullptr;
        root = nullptr;
        source.reset();
    }

    // A window with a navigator whose first page is `page` (the settings screen, or another).
    void showPage(TestClient& c, QWidget* page)
    {
        // One window at a time: whatever an earlier call showed is deleted here, so pointers to
        // its screens and fields must not be used after this.
        closeWindow();
        current = &c;
        window = new QWidget;
        window->resize(720, 1000);
        // The window owns this host as its parent. snackText() finds it again through the window
        // when no root view is shown.
        new SnackHost(window);
        AppScope::attach(window, c.state.get());
        navigator = new Navigator(window);
        navigator->setGeometry(window->rect());
        navigator->push(page, RouteOptions{});
        window->show();
        settle();
    }
    // The returned pointer is good only while this window is open; the next showPage(), showRoot()
    // or closeWindow() deletes the screen.
    SettingsScreen* showSettings(TestClient& c)
    {
        auto* screen = new SettingsScreen(*c.state, true);
        showPage(c, screen);
        return screen;
    }

    // The real root view over `c`'s state.
    void showRoot(TestClient& c)
    {
        closeWindow();
        current = &c;
        source = std::make_unique<AppStateRootSource>(*c.state);
        RootScreens screens = defaultRootScreens();
        // No launch overlay is built, so the tests meet the first screen or the lock layer
        // directly.
        screens.launchOverlay = nullptr;
        window = new QWidget;
        window->resize(720, 1000);
        root = new QuorvelApp(*source, screens, window);
        // Here the scope hangs on the root view, where showPage() puts it on the plain window.
        AppScope::attach(root, c.state.get());
        root->setGeometry(window->rect());
        window->show();
        settle();
        // The navigator is the root's own and is read only after the events have run. topPage()
        // and onTop() work through it just as they do after showPage().
        navigator = root->navigator();
    }

    // Moves virtual time in steps of 50 ms and handles events after each, without sleeping: the
    // default 400 makes 8 steps. A value between steps rounds up, so 120 gives 3 steps, or 150 ms.
    // Stepping lets a timer started by one step come due in a later one.
    void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            if (current)
                current->clock.advance(50);
            processClock().advance(50);
            QApplication::processEvents();
        }
        // One more pass, for events posted while the last step was being handled.
        QApplication::processEvents();
    }

    // Asks the root view for its host when there is one, else the window, and then tries the
    // navigator. The result is an empty string when there is no host or no snack is up.
    QString snackText() const
    {
        SnackHost* host = SnackHost::of(root ? static_cast<QWidget*>(root) : window);
        if (!host)
            host = SnackHost::of(navigator);
        return host && host->current() ? host->current()->text() : QString();
    }
    // Waits for the snack with the virtual clocks following real time: a backup or a restore waits on
    // the relay, and the connection's deadlines run on the process clock, which must not race ahead
    // of the relay's answer however fast the loop spins.
    bool waitSnack(const QString& text)
    {
        QElapsedTimer real;
        real.start();
        // The real milliseconds already handed to the clocks. Each round passes on only the
        // difference: if 12 ms and then 30 ms have elapsed, the clocks move by 12 and then by 18.
        qint64 moved = 0;
        const bool seen = spinUntil(
            [&] {
                const qint64 step = real.elapsed() - moved;
                moved += step;
                if (current)
                    current->clock.advance(step);
                processClock().advance(step);
                QApplication::processEvents();
                // The whole text has to match, so a progress or error snack shown first does not
                // end the wait.
                return snackText() == text;
            },
            kNetworkWaitMs);
        // Reports the snack that was up when time ran out. The result is returned as well, so that
        // a caller can stop its test with ASSERT_TRUE, which this function, returning a value,
        // cannot use itself.
        EXPECT_TRUE(seen) << "snack shown: " << snackText().toStdString();
        return seen;
    }

    // The null check ends only this function, not the test that called it, so a test that goes on
    // to use the button must check the pointer itself.
    void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        // A row further down the settings list is scrolled into view before the click. Windows
        // without such a list skip this step.
        if (auto* list = button->window()->findChild<ScrollColumn*>(QStringLiteral("settingsList")))
            list->ensureWidgetVisible(button);
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    QWidget* topPage() const { return navigator->top() ? navigator->top()->page() : nullptr; }
    // Searches the top page only, by object name. Pickers and edit dialogs are pages on the
    // navigator too, so a null result can also show that a dialog has closed.
    template <typename T> T* onTop(const QString& name) const
    {
        return topPage() ? topPage()->findChild<T*>(name) : nullptr;
    }

    // Brings back the account but not its messages; tests restore those through the settings rows.
    // Failures are recorded with EXPECT because ASSERT needs a function that returns void.
    std::unique_ptr<TestClient> restoredClient(const QString& phrase)
    {
        auto c = client();
        c->boot();
        EXPECT_EQ(awaitTask(c->state->restoreFromPhrase(phrase)), std::nullopt);
        EXPECT_TRUE(c->waitJoined()) << c->logText();
        return c;
    }
    static QString phraseOf(TestClient& c)
    {
        return awaitTask(c.state->secureStore().readMnemonic()).value_or(QString());
    }
    // Adds up the messages of every conversation, sent and received alike.
    static int messageCount(const TestClient& c)
    {
        int n = 0;
        for (const Conversation& conversation : c.state->conversations().all())
            n += int(conversation.messages.size());
        return n;
    }

    // Clients live until the window over them has gone.
    TestClient& own(std::unique_ptr<TestClient> c)
    {
        owned.push_back(std::move(c));
        return *owned.back();
    }

    std::vector<std::unique_ptr<TestClient>> owned;
    // Stands in for the folder a person would pick in the save dialog; it is removed together with
    // the fixture.
    QTemporaryDir saves;
    // The client whose clock settle() and waitSnack() advance. It is null until something is
    // shown, and then only the process clock moves.
    TestClient* current = nullptr;
    QWidget* window = nullptr;
    // Set by showRoot() only. While it is null, snackText() looks on the plain window instead.
    QuorvelApp* root = nullptr;
    Navigator* navigator = nullptr;
    std::unique_ptr<AppStateRootSource> source;
};

TEST_F(SettingsScreenTest, ThemeLanguageAndTheLockAreFollowedByTheRootAlsoAfterARestart)
{
    TestClient& user = own(joinedClient());
    // A handle, finished onboarding and a tour already seen are set up first, so that the root
    // view can settle on the home screen awaited below.
    ASSERT_EQ(user.state->account().setHandle(QStringLiteral("nova")), std::nullopt);
    user.state->account().completeOnboarding();
    user.state->account().markTourSeen();
    showRoot(user);
    // The condition itself calls settle(50), so each check also moves virtual time and runs
    // events. Waiting in real time alone would leave the clocks standing still.
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return qobject_cast<HomeScreen*>(root->firstScreen()) != nullptr;
        },
        kNetworkWaitMs));
    auto* home = qobject_cast<HomeScreen*>(root->firstScreen());
    home->selectTab(int(home::Tab::settings));
    settle();
    auto* settings = qobject_cast<SettingsScreen*>(home->tabScreen(int(home::Tab::settings)));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->visibleSections(), settingsview::sectionCaptions());

    click(settings->findChild<QAbstractButton*>(QStringLiteral("themeLight")));
    EXPECT_EQ(user.state->preferences().themeMode(), ThemeMode::light);
    EXPECT_EQ(QuorvelThemeController::instance().mode(), ThemeMode::light);
    click(settings->findChild<QAbstractButton*>(QStringLiteral("themeDark")));
    EXPECT_EQ(QuorvelThemeController::instance().mode(), ThemeMode::dark);

    // The picker: "System default" checked, then Arabic turns the window right to left.
    click(settings->row(QStringLiteral("language")));
    // The picker's entries are named by locale code, and the one for following the system is named
    // system_default.
    auto* arabic = onTop<QAbstractButton>(QStringLiteral("ar"));
    ASSERT_NE(arabic, nullptr);
    click(arabic);
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return root->layoutDirection() == Qt::RightToLeft;
        },
        kNetworkWaitMs));
    EXPECT_EQ(user.state->preferences().localeCode(), QStringLiteral("ar"));
    // Home and settings are looked up again after the language change, so the subtitle is read
    // from the screen the root shows now.
    home = qobject_cast<HomeScreen*>(root->firstScreen());
    ASSERT_NE(home, nullptr);
    settings = qobject_cast<SettingsScreen*>(home->tabScreen(int(home::Tab::settings)));
    EXPECT_EQ(
        settings->row(QStringLiteral("language"))->subtitle(), "\u0627\u0644\u0639\u0631\u0628\u064A\u0629");
    click(settings->row(QStringLiteral("language")));
    click(onTop<QAbstractButton>(QStringLiteral("system_default")));
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return root->layoutDirection() == Qt::LeftToRight;
        },
        kNetworkWaitMs));
    // Following the system is stored as no locale at all, not as the code of the language in use.
    EXPECT_EQ(user.state->preferences().localeCode(), std::nullopt);

    // The app lock: "Lock now" shows only while it is on; the next start opens on the lock screen.
    EXPECT_TRUE(settings->row(QStringLiteral("lockNow"))->isHidden());
    click(settings->row(QStringLiteral("appLock")));
    ASSERT_TRUE(spinUntil([&] { return user.state->account().appLockEnabled(); }, kNetworkWaitMs));
    settle();
    EXPECT_TRUE(settings->row(QStringLiteral("appLock"))->on());
    EXPECT_FALSE(settings->row(QStringLiteral("lockNow"))->isHidden());
    // The window has to go before the restart, because its root and source were built on
    // references to the state of the running client.
    closeWindow();
    user.restart();
    showRoot(user);
    EXPECT_TRUE(user.state->account().locked());
    EXPECT_NE(root->layer(QuorvelApp::Layer::lock), nullptr);
}

TEST_F(SettingsScreenTest, BackupsGoToTheRelayAndToAFileAndComeBackOnOtherClients)
{
    TestClient& user = own(joinedClient());
    TestClient& peer = own(joinedClient());
    const QString chat = contact(user, peer);
    const QString peerChat = contact(peer, user);
    for (int i = 0; i < 3; ++i)
        awaitTask(user.state->messenger().sendText(chat, QStringLiteral("mine %1").arg(i)));
    awaitTask(peer.state->messenger().sendText(peerChat, QStringLiteral("theirs")));
    // The peer's message must have arrived before the backup is made; otherwise the backup would
    // hold 3 messages and the counts of 4 below would fail.
    ASSERT_TRUE(receive(user, accountOf(peer), {QStringLiteral("theirs")}));
    const QString phrase = phraseOf(user);

    // Back up now, on the first client.
    SettingsScreen* settings = showSettings(user);
    click(settings->row(QStringLiteral("backupNow")));
    ASSERT_TRUE(waitSnack(QStringLiteral("Backed up to relay \u2713"))) << user.logText();

    // The backup file through the save dialog's handler.
    std::optional<QString> saved;
    // Plays the person's part: copies the export into the test's folder under the suggested name,
    // then answers with the new path, or with nothing if the copy failed. `saved` is set only on
    // success, so the wait below cannot end on a failed copy.
    savedialog::setSaveHandler([&](QWidget*, const QString& path, const QString& name, auto done) {
        const QString target = QDir(saves.path()).filePath(name);
        saved = savedialog::copyOver(path, target) ? std::optional<QString>(target) : std::nullopt;
        done(saved);
    });
    click(settings->row(QStringLiteral("exportBackup")));
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return saved.has_value();
        },
        kNetworkWaitMs));
    EXPECT_TRUE(QFile::exists(*saved));

    // A fresh client from the phrase restores every message from the relay.
    TestClient& fresh = own(restoredClient(phrase));
    settings = showSettings(fresh);
    click(settings->row(QStringLiteral("restoreRelay")));
    // A second tap while it runs starts nothing.
    click(settings->row(QStringLiteral("restoreRelay")));
    // Three messages sent plus one received make 4.
    ASSERT_TRUE(waitSnack(QStringLiteral("Restored 4 messages from relay \u2713"))) << fresh.logText();
    EXPECT_EQ(fresh.loggedCount("backup", "relay_restore_empty"), 0);
    EXPECT_EQ(messageCount(fresh), 4);

    // A third client takes the file in, chosen through the open dialog's handler.
    TestClient& third = own(restoredClient(phrase));
    // Answers at once with the file exported earlier, so this client gets its messages from the
    // file and not through the relay row.
    savedialog::setOpenHandler([&](QWidget*, const QString&, const QString&, auto chosen) { chosen(saved); });
    settings = showSettings(third);
    click(settings->row(QStringLiteral("restoreBackup")));
    ASSERT_TRUE(waitSnack(QStringLiteral("Restored 4 messages from backup."))) << third.logText();
    EXPECT_EQ(messageCount(third), 4);

    // A file larger than any backup is refused before it is read.
    const QString huge = QDir(saves.path()).filePath(QStringLiteral("huge.quorvel"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(settingsview::maxImportBytes() + 1)); // sparse: nothing is written
    }
    savedialog::setOpenHandler(
        [&](QWidget*, const QString&, const QString&, auto chosen) { chosen(std::optional<QString>(huge)); });
    click(settings->row(QStringLiteral("restoreBackup")));
    ASSERT_TRUE(waitSnack(*settingsview::importRefusal(settingsview::maxImportBytes() + 1)));
    // A refusal by size is not logged as a failed import, which shows that the import itself never
    // began.
    EXPECT_FALSE(third.logged("backup", "import_fail"));
}

TEST_F(SettingsScreenTest, AChatTranscriptIsSavedThroughTheSaveDialog)
{
    TestClient& user = own(joinedClient());
    TestClient& peer = own(joinedClient());
    const QString chat = contact(user, peer);
    awaitTask(user.state->messenger().sendText(chat, QStringLiteral("a line worth keeping")));
    auto* home = new HomeScreen(*user.state);
    showPage(user, home);

    std::optional<QString> handed;
    QString savedText;
    bool released = false;
    // Notes the temporary path as well as copying the file: the path is needed later to check that
    // the file goes away. The copy is made before done() is called, since the answer is what
    // allows the removal.
    savedialog::setSaveHandler([&](QWidget*, const QString& path, const QString& name, auto done) {
        handed = path;
        const QString target = QDir(saves.path()).filePath(name);
        EXPECT_TRUE(savedialog::copyOver(path, target));
        QFile file(target);
        if (file.open(QIODevice::ReadOnly))
            savedText = QString::fromUtf8(file.readAll());
        done(target);
    });
    chatrowactions::showExport(home, *user.state, chat);
    settle();
    // The archive's way back names the row the settings really have.
    auto* archive = onTop<QAbstractButton>(QStringLiteral("Encrypted archive (.quorvel)"));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->accessibleDescription(), "Restore later via Settings \u2192 Restore from backup");
    click(onTop<QAbstractButton>(QStringLiteral("Readable transcript (.txt)")));
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return handed.has_value();
        },
        kNetworkWaitMs))
        << snackText().toStdString();
    EXPECT_TRUE(savedText.contains(QStringLiteral("a line worth keeping"))) << savedText.toStdString();
    // The temporary file goes once the dialog has answered.
    released = spinUntil([&] { return !QFile::exists(*handed); }, kNetworkWaitMs);
    EXPECT_TRUE(released);
    EXPECT_FALSE(snackText().startsWith(QStringLiteral("Could not export this chat")));
}

// An export that cannot be written says why, in the system's words, and offers no file to save.
TEST_F(SettingsScreenTest, AChatExportThatCannotBeWrittenSaysWhy)
{
    TestClient& user = own(joinedClient());
    TestClient& peer = own(joinedClient());
    const QString chat = contact(user, peer);
    awaitTask(user.state->messenger().sendText(chat, QStringLiteral("a line worth keeping")));
    // The folder exports go to is a file now: nothing can be made in it.
    const QString tmp = *user.state->storage().dirFor(QStringLiteral("tmp"));
    // The folder has to be gone before a plain file can take its name. Opening the blocker for
    // writing creates that file, and closing it leaves it there, empty.
    ASSERT_TRUE(QDir(tmp).removeRecursively());
    QFile blocker(tmp);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto* home = new HomeScreen(*user.state);
    showPage(user, home);

    bool offered = false;
    // Only records that it was called. The export should fail before a save dialog is ever
    // offered.
    savedialog::setSaveHandler([&](QWidget*, const QString&, const QString&, auto) { offered = true; });
    chatrowactions::showExport(home, *user.state, chat);
    settle();
    click(onTop<QAbstractButton>(QStringLiteral("Readable transcript (.txt)")));
    // The last words are the system's own text for using a plain file as a folder on the way to
    // another file.
    EXPECT_TRUE(waitSnack(QStringLiteral("Could not export this chat: Not a directory")))
        << snackText().toStdString();
    EXPECT_FALSE(offered);
}

TEST_F(SettingsScreenTest, DiagnosticsFollowTheLogLiveAndItsExportHoldsNoSecret)
{
    TestClient& user = own(joinedClient());
    TestClient& peer = own(joinedClient());
    const QString chat = contact(user, peer);
    const QString secretText = QStringLiteral("plum-orchard-7731");
    awaitTask(user.state->messenger().sendText(chat, secretText));
    SettingsScreen* settings = showSettings(user);
    click(settings->row(QStringLiteral("diagnostics")));
    auto* diagnostics = qobject_cast<DiagnosticsScreen*>(topPage());
    ASSERT_NE(diagnostics, nullptr);
    DiagnosticsModel* model = diagnostics->model();
    ASSERT_GT(model->rowCount(), 0);
    EXPECT_TRUE(diagnostics->copyButton()->isEnabled());

    // New lines show at the top, a burst in one update (the state may log lines of its own meanwhile).
    const auto nearTop = [model](const std::function<bool(const DiagEvent&)>& match) {
        for (int row = 0; row < std::min(model->rowCount(), 50); ++row) {
            if (match(model->event(row)))
                return true;
        }
        return false;
    };
    user.state->eventLog().log(QStringLiteral("relay"), QStringLiteral("probe_one"));
    ASSERT_TRUE(
        spinUntil([&] { return nearTop([](const DiagEvent& e) { return e.action == u"probe_one"; }); },
            kNetworkWaitMs));
    int resets = 0;
    int inserts = 0;
    QObject::connect(model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
    // All 500 lines are logged without returning to the event loop, which gives the model the
    // chance to take them in together.
    for (int i = 0; i < 500; ++i)
        user.state->eventLog().log(QStringLiteral("msg"), QStringLiteral("burst"), Json{{"i", i}});
    // The numbers run from 0 to 499, so finding 499 near the top means the end of the burst has
    // arrived. A line without the number reads as -1 and cannot match.
    ASSERT_TRUE(spinUntil(
        [&] {
            return nearTop(
                [](const DiagEvent& e) { return e.action == u"burst" && e.data->value("i", -1) == 499; });
        },
        kNetworkWaitMs));
    // Three insertions are allowed, not one, because the state may add lines of its own around the
    // burst. No reset may happen: the list has to grow in place and not be rebuilt.
    EXPECT_LE(inserts, 3);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(diagnostics->countLine()->plainText(), settingsview::eventCountText(model->rowCount()));
    // The database's page routines are in place: no line says they are off.
    EXPECT_TRUE(diagnostics->pageRoutinesLine()->isHidden());

    // Share: the file through the save dialog holds neither the phrase, the token nor a message.
    // The name offered carries the export's time, not the session's start.
    user.clock.advance(3'600'000);
    const QDateTime exportFrom = user.clock.now();
    QString offeredName;
    std::optional<QString> saved;
    savedialog::setSaveHandler([&](QWidget*, const QString& path, const QString& name, auto done) {
        offeredName = name;
        const QString target = QDir(saves.path()).filePath(name);
        saved = savedialog::copyOver(path, target) ? std::optional<QString>(target) : std::nullopt;
        done(saved);
    });
    click(diagnostics->shareButton());
    ASSERT_TRUE(spinUntil(
        [&] {
            settle(50);
            return saved.has_value();
        },
        kNetworkWaitMs));
    // Taken as the export ran, a few of the test's clock steps later.
    QStringList namesThen;
    // Collects the names for 0 to 120 seconds after the starting point, 121 in all. The click
    // moves the clock by 400 ms and each round of waiting by 50 ms, so the exact second is not
    // known beforehand.
    for (int seconds = 0; seconds <= 120; ++seconds)
        namesThen << settingsview::exportName(exportFrom.addSecs(seconds));
    EXPECT_TRUE(namesThen.contains(offeredName)) << offeredName.toStdString();
    QFile file(*saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Proves that the file really holds the log; without this, an empty export would pass the
    // checks for secrets.
    EXPECT_TRUE(text.contains(QStringLiteral("probe_one")));
    for (const QString& secret : {phraseOf(user), secretText,
             awaitTask(user.state->secureStore().readToken()).value_or(QStringLiteral("-"))})
        EXPECT_FALSE(text.contains(secret));

    // Clear: empty, the controls off, the empty text shown.
    click(diagnostics->clearButton());
    ASSERT_TRUE(waitSnack(QStringLiteral("Diagnostics cleared")));
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(diagnostics->countLine()->plainText(), "0 events");
    EXPECT_FALSE(diagnostics->copyButton()->isEnabled());
    EXPECT_FALSE(diagnostics->shareButton()->isEnabled());
    EXPECT_FALSE(diagnostics->clearButton()->isEnabled());
    EXPECT_TRUE(diagnostics->findChild<QWidget*>(QStringLiteral("noEvents"))->isVisible());
}

TEST_F(SettingsScreenTest, SevenTapsOpenTestingModeAndTheRelayUrlDialogKeepsToTheRule)
{
    TestClient& user = own(joinedClient());
    SettingsScreen* settings = showSettings(user);
    EXPECT_TRUE(settings->row(QStringLiteral("testingTools"))->isHidden());
    EXPECT_TRUE(settings->findChild<QWidget*>(QStringLiteral("relayUrlRow"))->isHidden());
    EXPECT_EQ(settings->findChild<ThemedLabel*>(QStringLiteral("relayStatus"))->plainText(), "Registered");
    EXPECT_FALSE(settings->findChild<QWidget*>(QStringLiteral("accountIdBox"))->isHidden());

    for (int i = 0; i < 7; ++i) {
        click(settings->row(QStringLiteral("version")));
        // The loop counts from 0, so this is the fourth tap, and 7 - 4 leaves the 3 named in the
        // snack.
        if (i == 3) {
            EXPECT_EQ(snackText(), "3 more to unlock developer options");
        }
    }
    ASSERT_TRUE(waitSnack(QStringLiteral("Developer options unlocked \u2014 see Testing tools in Settings")));
    ASSERT_TRUE(spinUntil([&] { return user.state->preferences().testingTools(); }, kNetworkWaitMs));
    settle();
    EXPECT_FALSE(settings->row(QStringLiteral("testingTools"))->isHidden());
    EXPECT_FALSE(settings->findChild<QWidget*>(QStringLiteral("relayUrlRow"))->isHidden());

    const QString before = user.state->relay().url();
    // Opens the dialog by a direct call, not by a click on its row.
    settings->editRelayUrl();
    settle();
    auto* field = onTop<QLineEdit>(QStringLiteral("relayUrlField"));
    ASSERT_NE(field, nullptr);
    // A plain http address breaks the rule: the dialog stays open with the error, and the relay's
    // URL is left as it was.
    field->setText(QStringLiteral("http://relay.example.org"));
    click(onTop<QAbstractButton>(QStringLiteral("saveButton")));
    auto* error = onTop<ThemedLabel>(QStringLiteral("relayUrlError"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->plainText(), QString::fromLatin1(RelayLink::kRelayUrlText));
    EXPECT_EQ(user.state->relay().url(), before);
    // The same field is used again, since the refusal did not close the dialog. With https the
    // address is taken and the dialog goes.
    field->setText(QStringLiteral("https://relay.example.org"));
    click(onTop<QAbstractButton>(QStringLiteral("saveButton")));
    ASSERT_TRUE(
        spinUntil([&] { return user.state->relay().url() == u"https://relay.example.org"; }, kNetworkWaitMs));
    EXPECT_EQ(onTop<QLineEdit>(QStringLiteral("relayUrlField")), nullptr);

    // Testing tools off: the row and the URL go at once.
    click(settings->row(QStringLiteral("testingTools")));
    ASSERT_TRUE(spinUntil([&] { return !user.state->preferences().testingTools(); }, kNetworkWaitMs));
    settle();
    EXPECT_TRUE(settings->row(QStringLiteral("testingTools"))->isHidden());
}

TEST_F(SettingsScreenTest, TheTextsSayWhatThisDesktopDoesAndShowOneVersion)
{
    // This client is booted but never joined, so the texts are read without waiting for the relay.
    TestClient& user = own(client());
    user.boot();
    SettingsScreen* settings = showSettings(user);
    QStringList texts;
    // Gathers the rows' titles and subtitles as well as every plain label, so that text drawn
    // outside the rows is checked too.
    for (const SettingsRow* row : settings->findChildren<SettingsRow*>())
        texts << row->title() << row->subtitle();
    for (const QLabel* label : settings->findChildren<QLabel*>())
        texts << label->text();
    // Nothing promises a face or finger reader, a phone, or sample data on a real account; the version
    // shows once, and it is the build's.
    // A version, not a part of an address: three numbers with nothing numeric on either side.
    static const QRegularExpression version(QStringLiteral("(?<![\\d.])\\d+\\.\\d+\\.\\d+(?![\\d.])"));
    // Holds whole texts, not bare numbers. A row title that is also gathered from its label
    // therefore counts once, while the same version inside a different text would count as a
    // second.
    QSet<QString> versions;
    for (const QString& text : texts) {
        for (const char* untrue :
            {"Face ID", "fingerprint", "new phone", "primary phone", "mock data", "prototype"})
            EXPECT_FALSE(text.contains(QLatin1String(untrue), Qt::CaseInsensitive)) << text.toStdString();
        if (text.contains(version))
            versions.insert(text);
    }
    EXPECT_EQ(versions.size(), 1) << versions.values().join(u'|').toStdString();
    EXPECT_EQ(settings->row(QStringLiteral("version"))->title(),
        QStringLiteral("Quorvel ") + QLatin1String(build_info::kVersionLabel));
    EXPECT_EQ(
        settings->row(QStringLiteral("appLock"))->subtitle(), "Ask for your recovery phrase to open Quorvel");
}

TEST_F(SettingsScreenTest, HandlePhraseAndSampleChatsFromTheirRows)
{
    TestClient& user = own(joinedClient());
    SettingsScreen* settings = showSettings(user);
    EXPECT_EQ(settings->findChild<ThemedLabel*>(QStringLiteral("headerTitle"))->plainText(),
        "Your anonymous identity");
    EXPECT_EQ(settings->row(QStringLiteral("handle"))->subtitle(), "Set a display name others see");

    click(settings->row(QStringLiteral("handle")));
    auto* field = onTop<QLineEdit>(QStringLiteral("handleField"));
    ASSERT_NE(field, nullptr);
    // A space inside the handle is refused, and the dialog stays open for the next try.
    field->setText(QStringLiteral("a b"));
    click(onTop<QAbstractButton>(QStringLiteral("saveButton")));
    EXPECT_EQ(onTop<ThemedLabel>(QStringLiteral("handleError"))->plainText(),
        QString::fromUtf8(Account::kHandleInvalidText));
    // Outer spaces and leading colons are dropped, so "  ::nova " is stored as "nova"; the screen
    // then puts a single colon in front and shows ":nova".
    field->setText(QStringLiteral("  ::nova "));
    click(onTop<QAbstractButton>(QStringLiteral("saveButton")));
    EXPECT_EQ(user.state->account().handle(), QStringLiteral("nova"));
    EXPECT_EQ(settings->findChild<ThemedLabel*>(QStringLiteral("headerTitle"))->plainText(), ":nova");
    EXPECT_EQ(settings->row(QStringLiteral("handle"))->subtitle(), ":nova");

    click(settings->row(QStringLiteral("recoveryPhrase")));
    QStringList chips;
    for (ThemedLabel* chip : topPage()->findChildren<ThemedLabel*>(QStringLiteral("phraseChip")))
        chips << chip->plainText();
    // Stops the test here if the count is wrong, so that first() below is not called on an empty
    // list. Each chip carries its number, counted from 1, in front of the word.
    ASSERT_EQ(chips.size(), 12);
    EXPECT_EQ(chips.first(), QStringLiteral("1. ") + user.state->account().mnemonicWords().first());
    // Leaves the phrase page, so that the settings are on top again for the next row.
    click(onTop<QAbstractButton>(QStringLiteral("doneButton")));

    click(settings->row(QStringLiteral("sampleChats")));
    click(onTop<QAbstractButton>(QStringLiteral("confirmButton")));
    EXPECT_TRUE(user.state->conversations().demoChatsShown());
    EXPECT_EQ(snackText(), "Sample chats loaded \u2014 restart the app to clear");
}

TEST_F(SettingsScreenTest, TheLinkedDevicesRowCountsADeviceThatJoinedSinceTheListWasRead)
{
    TestClient& first = own(joinedClient());
    // The first device must be registered before the second joins, or the count of 2 awaited below
    // could not be relied on.
    ASSERT_TRUE(
        spinUntil([&] { return first.logged(QStringLiteral("device"), QStringLiteral("devices_reg")); },
            kNetworkWaitMs));
    const int cap = first.state->devices().deviceCap();
    // A second device of the account registers; nothing tells the first one.
    TestClient& second = own(restoredClient(phraseOf(first)));
    // The account has two devices by now while the first client's own list still holds one. That
    // gap is the starting point the test needs.
    ASSERT_TRUE(spinUntil(
        [&] { return account(first.state->account().accountId())->devices.size() == 2; }, kNetworkWaitMs))
        << second.logText();
    EXPECT_EQ(first.state->devices().myDevices().size(), 1);

    // The screen is opened only now, so the row can reach 2 only if showing the settings brings in
    // a newer count than the list already held.
    SettingsScreen* settings = showSettings(first);
    const QString two = QStringLiteral("2 of %1 device slots used").arg(cap);
    ASSERT_TRUE(spinUntil(
        [&] { return settings->row(QStringLiteral("linkedDevices"))->subtitle() == two; }, kNetworkWaitMs))
        << settings->row(QStringLiteral("linkedDevices"))->subtitle().toStdString();
}

} // namespace

// Stands after the unnamed namespace has closed; the fixture can still be used, since names in
// such a namespace stay visible for the rest of the file.
TEST_F(SettingsScreenTest, TheOwnAvatarShowsItsPictureAndALongPressOpensSettings)
{
    TestClient& user = own(joinedClient());
    auto* home = new HomeScreen(*user.state);
    showPage(user, home);
    auto* avatar = home->findChild<QAbstractButton*>(QStringLiteral("myAvatar"));
    ASSERT_NE(avatar, nullptr);
    // Without a picture the button holds no InitialsAvatar; one appears once a picture is set, and
    // the check further down relies on that difference.
    EXPECT_EQ(avatar->findChild<InitialsAvatar*>(), nullptr);

    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    // The picture is encoded in memory: the buffer writes straight into `png`, so no image file is
    // needed.
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    awaitTask(user.state->media().setMyAvatar(png));
    ASSERT_TRUE(user.state->media().myAvatarPath());
    settle();
    EXPECT_NE(avatar->findChild<InitialsAvatar*>(), nullptr);

    // Held down: the settings page, and the release is not a tap.
    QTest::mousePress(avatar, Qt::LeftButton);
    // The button is held for 700 ms with events running, long enough for the long press to be
    // noticed before the release.
    spinFor(700);
    QTest::mouseRelease(avatar, Qt::LeftButton);
    settle();
    ASSERT_NE(qobject_cast<SettingsScreen*>(topPage()), nullptr);
    EXPECT_EQ(navigator->top()->name(), u"settings");
    // Home and one settings page. Had the release counted as a tap as well, another page could
    // have been opened on top.
    EXPECT_EQ(navigator->depth(), 2);
}
