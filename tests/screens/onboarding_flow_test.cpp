// The onboarding, lock, tour and update screens in the real root view over a real application state
// connected to the local relay: a new user from the terms to home, restoring from a phrase (also
// after making an identity first), the app lock, the tour and the update demand. The interface runs
// on a virtual process clock that lives as long as the program (process-wide services arm timers on
// it), the state on a virtual clock of its own; settling moves both. The network runs for real.
#include "data/secure_store.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "net/relay_event.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/state_fixture.h"

#include "app/app_scope.h"
#include "app/app_state_root_source.h"
#include "app/navigator.h"
#include "app/quorvel_app.h"
#include "auth/biometric_auth.h"
#include "l10n/l10n.h"
#include "platform/deep_link_service.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/lock_screen.h"
#include "screens/onboarding/recovery_phrase_screen.h"
#include "screens/onboarding/restore_screen.h"
#include "screens/onboarding/tour_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "screens/settings/identity_screen.h"
#include "screens/update_screen.h"
#include "widgets/gradient_buttons.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <deque>

using namespace statetest;

namespace {

// A local-authentication service that is there and answers each prompt, after 500 ms of virtual
// time, with the next queued answer.
class FakeLocalAuth final : public LocalAuthService {
public:
    QCoro::Task<bool> isDeviceSupported() override { co_return true; }
    QCoro::Task<bool> canCheckBiometrics() override { co_return true; }
    QCoro::Task<bool> authenticate(QString, LocalAuthOptions) override
    {
        ++prompts;
        co_await sleepFor(500);
        const bool answer = !answers.empty() && answers.front();
        if (!answers.empty())
            answers.pop_front();
        co_return answer;
    }
    int prompts = 0;
    std::deque<bool> answers;
};

FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

class OnboardingFlowTest : public RelayStateTest {
protected:
    void SetUp() override
    {
        RelayStateTest::SetUp();
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
        user = client();
        Clock::setInstance(&processClock());
    }

    void TearDown() override
    {
        delete window;
        source.reset();
        user.reset();
        Clock::setInstance(nullptr);
        BiometricAuth::setService(nullptr);
        UpdateScreen::setLauncher(nullptr);
    }

    // The window with the root view; the root starts the state, which boots from empty storage.
    void startUi()
    {
        source = std::make_unique<AppStateRootSource>(*user->state);
        RootScreens screens = defaultRootScreens();
        screens.launchOverlay = nullptr;
        window = new QWidget;
        window->resize(720, 960);
        root = new QuorvelApp(*source, screens, window, &links);
        AppScope::attach(root, user->state.get());
        root->setGeometry(window->rect());
        window->show();
        ASSERT_TRUE(spinUntil([&] { return user->state->dataReady(); }, kNetworkWaitMs));
        settle();
    }

    // Moves both clocks past a page transition and lets the loop run.
    void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            user->clock.advance(50);
            processClock().advance(50);
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    AppState& state() { return *user->state; }
    Navigator* navigator() const { return root->navigator(); }
    QWidget* topPage() const { return navigator()->top() ? navigator()->top()->page() : nullptr; }
    template <typename Screen> Screen* top() const { return qobject_cast<Screen*>(topPage()); }
    template <typename Screen> Screen* layer(QuorvelApp::Layer which) const
    {
        return qobject_cast<Screen*>(root->layerScreen(which));
    }

    static void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        // The state's change notices come at the end of a pass; the layers follow them in the next.
        QApplication::processEvents();
        QApplication::processEvents();
    }
    void back()
    {
        auto* button = topPage()->findChild<QAbstractButton*>(QStringLiteral("back"));
        click(button);
        settle();
    }

    // From the welcome screen through identity creation to the identity view.
    IdentityScreen* createIdentity(WelcomeScreen* welcome)
    {
        click(welcome->createButton());
        settle();
        auto* identity = top<IdentityScreen>();
        EXPECT_NE(identity, nullptr);
        if (!identity)
            return nullptr;
        EXPECT_TRUE(identity->generating());
        EXPECT_TRUE(spinUntil([&] { return identity->progress().generated(); }, kNetworkWaitMs))
            << user->logText();
        settle(IdentityProgress::kMinimumMs);
        EXPECT_FALSE(identity->generating());
        return identity;
    }

    // A registered account elsewhere: its phrase and account id (its own device is gone).
    std::pair<QString, QString> otherAccount()
    {
        const auto other = joinedClient();
        return {other->state->account().mnemonicWords().join(QLatin1Char(' ')), accountOf(*other)};
    }

    void acceptTerms()
    {
        auto* eula = qobject_cast<EulaScreen*>(root->firstScreen());
        ASSERT_NE(eula, nullptr);
        click(eula->agreeButton());
        settle(50); // the new first screen shows on the next pass of the loop
    }

    // From the welcome screen (the first screen) to the restore screen.
    RestoreScreen* openRestore()
    {
        auto* welcome = qobject_cast<WelcomeScreen*>(root->firstScreen());
        EXPECT_NE(welcome, nullptr);
        if (!welcome)
            return nullptr;
        click(welcome->restoreButton());
        settle();
        auto* restore = top<RestoreScreen>();
        EXPECT_NE(restore, nullptr);
        return restore;
    }

    std::unique_ptr<TestClient> user;
    std::unique_ptr<AppStateRootSource> source;
    DeepLinkService links;
    QWidget* window = nullptr;
    QuorvelApp* root = nullptr;
};

TEST_F(OnboardingFlowTest, ANewUserGoesFromTheTermsThroughIdentityAndPhraseToHomeAndTheTour)
{
    startUi();
    ASSERT_EQ(root->firstScreen()->objectName(), u"EulaScreen");
    acceptTerms();
    // The root changes its first screen; nothing is pushed or popped.
    auto* welcome = qobject_cast<WelcomeScreen*>(root->firstScreen());
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(navigator()->depth(), 1);

    click(welcome->createButton());
    settle(50);
    auto* identity = top<IdentityScreen>();
    ASSERT_NE(identity, nullptr);
    // Generation (with the registration) ends long before 1.4 s of interface time: the progress view
    // stays until then.
    ASSERT_TRUE(spinUntil([&] { return identity->progress().generated(); }, kNetworkWaitMs))
        << user->logText();
    EXPECT_EQ(state().relay().status(), RelayStatus::registered);
    EXPECT_TRUE(identity->generating());
    settle(IdentityProgress::kMinimumMs - 100);
    EXPECT_TRUE(identity->generating());
    settle(100);
    EXPECT_FALSE(identity->generating());
    EXPECT_EQ(identity->shownIdText(), state().account().accountId().value_or(QStringLiteral("none")));

    // Refused handles stay in the field with the reason under it; nothing is stored.
    const QString empty = QString::fromUtf8(Account::kHandleEmptyText);
    const QString invalid = QString::fromUtf8(Account::kHandleInvalidText);
    const std::pair<QString, QString> refused[] = {{QString(), empty}, {QStringLiteral("::"), empty},
        {QStringLiteral("a"), invalid}, {QStringLiteral("no way"), invalid},
        {QStringLiteral("caf\u00e9"), invalid}, {QString(21, QLatin1Char('a')), invalid}};
    for (const auto& [typed, reason] : refused) {
        identity->handleField()->setText(typed);
        click(identity->continueButton());
        EXPECT_EQ(identity->errorText(), reason) << typed.toStdString();
        EXPECT_EQ(identity->handleField()->text(), typed);
        EXPECT_EQ(topPage(), identity);
        EXPECT_FALSE(state().account().handle());
    }
    QTest::keyClicks(identity->handleField(), QStringLiteral("x")); // typing clears the reason at once
    EXPECT_EQ(identity->errorText(), QString());

    identity->handleField()->setText(QStringLiteral("  ::nova_7 "));
    click(identity->continueButton());
    EXPECT_EQ(state().account().handle(), QStringLiteral("nova_7"));
    settle();
    auto* phrase = top<RecoveryPhraseScreen>();
    ASSERT_NE(phrase, nullptr);
    EXPECT_EQ(phrase->grid()->sizeHint().height() > 0, true);

    // The check waits for the reveal; the start button waits for the check.
    EXPECT_FALSE(phrase->startButton()->isEnabled());
    click(phrase->savedCheck());
    EXPECT_FALSE(phrase->model().saved());
    QTest::mouseClick(phrase->grid(), Qt::LeftButton);
    EXPECT_TRUE(phrase->grid()->revealed());
    click(phrase->savedCheck());
    EXPECT_TRUE(phrase->startButton()->isEnabled());
    click(phrase->savedCheck());
    EXPECT_FALSE(phrase->startButton()->isEnabled());
    click(phrase->savedCheck());
    settle(SavedCheck::kAnimationMs);

    click(phrase->startButton());
    settle();
    // Home is the only route: no way back into onboarding.
    EXPECT_EQ(navigator()->depth(), 1);
    EXPECT_EQ(topPage()->objectName(), u"HomeScreen");
    EXPECT_FALSE(navigator()->maybePop());
    EXPECT_TRUE(state().account().onboarded());
    EXPECT_NE(account(state().account().accountId()), nullptr);

    // The first-run tour above home: slide 0 of four, the first dot wide.
    auto* tour = layer<TourOverlay>(QuorvelApp::Layer::tour);
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->model().index(), 0);
    EXPECT_DOUBLE_EQ(tour->dots()->dotWidth(0), 22);
    EXPECT_DOUBLE_EQ(tour->dots()->dotWidth(1), 7);
    for (int i = 0; i < 3; ++i) {
        click(tour->nextButton());
        settle(TourDots::kAnimationMs);
    }
    EXPECT_EQ(tour->titleText(), u"Everything in one place");
    EXPECT_EQ(tour->nextButton()->label(), u"Start messaging");
    EXPECT_DOUBLE_EQ(tour->dots()->dotWidth(3), 22);
    EXPECT_DOUBLE_EQ(tour->dots()->dotWidth(0), 7);
    click(tour->nextButton());
    EXPECT_EQ(root->layer(QuorvelApp::Layer::tour), nullptr);
    EXPECT_TRUE(state().account().tourSeen());

    // Replayed from the settings, it starts at slide 0 again and "Skip" ends it.
    state().account().replayTour();
    QApplication::processEvents();
    QApplication::processEvents();
    tour = layer<TourOverlay>(QuorvelApp::Layer::tour);
    ASSERT_NE(tour, nullptr);
    EXPECT_EQ(tour->model().index(), 0);
    click(tour->skipButton());
    EXPECT_EQ(root->layer(QuorvelApp::Layer::tour), nullptr);
}

TEST_F(OnboardingFlowTest, GoingBackFromANewIdentityAndRestoringLeavesNothingOfTheFirst)
{
    const auto [phrase, restoredAccount] = otherAccount();
    startUi();
    acceptTerms();
    auto* welcome = qobject_cast<WelcomeScreen*>(root->firstScreen());
    ASSERT_NE(welcome, nullptr);
    IdentityScreen* identity = createIdentity(welcome);
    ASSERT_NE(identity, nullptr);
    const QString firstAccount = state().account().accountId().value_or(QString());
    ASSERT_FALSE(firstAccount.isEmpty());
    ASSERT_TRUE(user->waitJoined()) << user->logText();
    identity->handleField()->setText(QStringLiteral("first"));
    click(identity->continueButton());
    settle();
    ASSERT_NE(top<RecoveryPhraseScreen>(), nullptr);
    back();
    // The handle stays stored while the user walks back.
    EXPECT_EQ(top<IdentityScreen>(), identity);
    EXPECT_EQ(state().account().handle(), QStringLiteral("first"));
    back();
    EXPECT_EQ(topPage(), navigator()->routes().first()->page());
    EXPECT_EQ(root->firstScreen(), welcome); // the same, unchanged welcome screen

    click(welcome->restoreButton());
    settle();
    auto* restore = top<RestoreScreen>();
    ASSERT_NE(restore, nullptr);
    // Typed in capitals with tabs, line breaks and double spaces, and blanks around it.
    QStringList words = phrase.toUpper().split(QLatin1Char(' '));
    restore->phraseField()->setPlainText(QStringLiteral("  ") + words.mid(0, 4).join(QStringLiteral("\t"))
        + QStringLiteral("\n\n") + words.mid(4, 4).join(QStringLiteral("  ")) + QStringLiteral(" \n")
        + words.mid(8).join(QLatin1Char(' ')) + QStringLiteral("  "));
    click(restore->restoreButton());
    EXPECT_TRUE(restore->model().busy());
    EXPECT_TRUE(restore->restoreButton()->busy());
    ASSERT_TRUE(
        spinUntil([&] { return topPage() && topPage()->objectName() == u"HomeScreen"; }, kNetworkWaitMs))
        << restore->errorText().toStdString() << user->logText();
    settle();
    EXPECT_EQ(navigator()->depth(), 1);
    EXPECT_TRUE(state().account().onboarded());
    ASSERT_TRUE(spinUntil([&] { return state().account().postRestoreNotice(); }, kNetworkWaitMs));
    EXPECT_EQ(user->stored(secure_keys::postRestoreNotice), QStringLiteral("1"));
    EXPECT_NE(layer<TourOverlay>(QuorvelApp::Layer::tour), nullptr);

    // The restored account, and nothing left of the first one.
    EXPECT_EQ(state().account().accountId(), restoredAccount);
    EXPECT_EQ(state().account().mnemonicWords().join(QLatin1Char(' ')), phrase);
    EXPECT_EQ(user->stored(secure_keys::accountId), restoredAccount);
    EXPECT_FALSE(state().account().handle());
    EXPECT_EQ(user->stored(secure_keys::handle), std::nullopt);
    EXPECT_TRUE(user->logged(QStringLiteral("lifecycle"), QStringLiteral("identity_replaced")));
    ASSERT_TRUE(user->waitJoined()) << user->logText();
    EXPECT_EQ(state().relay().channel()->accountId, restoredAccount);
    EXPECT_TRUE(
        spinUntil([&] { return server->joinedCount(firstAccount.toStdString()) == 0; }, kNetworkWaitMs));
}

TEST_F(OnboardingFlowTest, RestoringOnANewDeviceReceivesWhatWaitedOnTheRelay)
{
    const auto [phrase, restoredAccount] = otherAccount();
    // While the account has no device, a friend writes to it: the relay keeps the messages.
    auto friendClient = client();
    friendClient->boot();
    awaitTask(friendClient->state->generateIdentity());
    ASSERT_TRUE(friendClient->waitJoined()) << friendClient->logText();
    const QString friendAccount = friendClient->state->account().accountId().value_or(QString());
    ASSERT_FALSE(awaitTask(friendClient->state->conversations().addContactById(restoredAccount)));
    const QString chat = friendClient->state->conversations().all().first().contact.id;
    friendClient->state->messenger().sendMessage(chat, QStringLiteral("are you there?"));
    friendClient->state->messenger().sendMessage(chat, QStringLiteral("call me when you are back"));
    const auto waiting = [&] {
        relay::Account* held = account(restoredAccount);
        if (!held)
            return size_t(0);
        size_t n = held->backlog.size();
        for (const auto& [device, queue] : held->queues)
            n += queue.size();
        return n;
    };
    ASSERT_TRUE(spinUntil([&] { return waiting() >= 2; }, kNetworkWaitMs)) << friendClient->logText();

    startUi();
    acceptTerms();
    auto* restore = openRestore();
    ASSERT_NE(restore, nullptr);
    restore->phraseField()->setPlainText(phrase);
    click(restore->restoreButton());
    ASSERT_TRUE(
        spinUntil([&] { return topPage() && topPage()->objectName() == u"HomeScreen"; }, kNetworkWaitMs))
        << restore->errorText().toStdString() << user->logText();

    // The waiting messages arrive in the restored account, in order, and leave the relay.
    const auto received = [&] {
        QStringList out;
        for (const Conversation& conversation : state().conversations().all()) {
            if (conversation.contact.accountId != friendAccount)
                continue;
            for (const Message& message : conversation.messages) {
                if (!message.mine)
                    out << message.text;
            }
        }
        return out;
    };
    const QStringList expected{QStringLiteral("are you there?"), QStringLiteral("call me when you are back")};
    EXPECT_TRUE(spinUntil([&] { return received() == expected; }, kNetworkWaitMs))
        << received().join(QLatin1Char('|')).toStdString() << user->logText();
    // Acknowledged by the restored device (the lost device's queue keeps its copies).
    const std::string device = state().devices().myDeviceId().value_or(QString()).toStdString();
    EXPECT_TRUE(spinUntil(
        [&] { return server->queuedCount(restoredAccount.toStdString(), device) == 0; }, kNetworkWaitMs));
    EXPECT_EQ(state().account().accountId(), restoredAccount);
}

TEST_F(OnboardingFlowTest, LeavingTheIdentityScreenWhileItGeneratesLetsGenerationFinishQuietly)
{
    startUi();
    acceptTerms();
    auto* welcome = qobject_cast<WelcomeScreen*>(root->firstScreen());
    ASSERT_NE(welcome, nullptr);
    click(welcome->createButton());
    settle(50);
    QPointer<IdentityScreen> identity = top<IdentityScreen>();
    ASSERT_TRUE(identity);
    ASSERT_TRUE(identity->generating());
    back();
    EXPECT_EQ(topPage(), navigator()->routes().first()->page());
    ASSERT_TRUE(
        spinUntil([&] { return state().relay().status() == RelayStatus::registered; }, kNetworkWaitMs))
        << user->logText();
    settle(IdentityProgress::kMinimumMs);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the popped route's page
    EXPECT_FALSE(identity);
    EXPECT_EQ(navigator()->depth(), 1);
    EXPECT_FALSE(state().account().onboarded());
    EXPECT_EQ(root->firstScreen(), welcome);
}

TEST_F(OnboardingFlowTest, ARestoreThatTheStateRefusesShowsItsAnswerAndKeepsTheText)
{
    user->items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    startUi();
    auto* restore = openRestore();
    ASSERT_NE(restore, nullptr);
    EXPECT_FALSE(restore->phraseBox()->errorBorder());

    const QString valid
        = QStringLiteral("abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                         "abandon abandon about");
    const QString refusals[] = {
        QString(), valid.section(QLatin1Char(' '), 0, 10), // eleven words
        QString(valid).replace(QStringLiteral("about"), QStringLiteral("aboutt")), // not in the list
        QString(valid).replace(QStringLiteral("about"), QStringLiteral("abandon")), // wrong checksum word
    };
    for (const QString& typed : refusals) {
        restore->phraseField()->setPlainText(typed);
        click(restore->restoreButton());
        ASSERT_TRUE(spinUntil([&] { return !restore->model().busy(); }, kNetworkWaitMs));
        EXPECT_EQ(restore->errorText(), QString::fromUtf8(Account::kBadPhraseText)) << typed.toStdString();
        EXPECT_TRUE(restore->phraseBox()->errorBorder());
        EXPECT_EQ(restore->phraseField()->toPlainText(), typed);
        EXPECT_EQ(topPage(), restore);
        EXPECT_FALSE(state().account().localIdentity());
    }

    // The done key and the button in quick succession: one restore (the second finds it busy).
    restore->phraseField()->setPlainText(valid);
    QTest::keyClick(restore->phraseField(), Qt::Key_Return);
    EXPECT_TRUE(restore->model().busy());
    EXPECT_FALSE(restore->restoreButton()->isEnabled());
    EXPECT_EQ(restore->errorText(), QString());
    EXPECT_FALSE(restore->phraseBox()->errorBorder());
    ASSERT_TRUE(
        spinUntil([&] { return topPage() && topPage()->objectName() == u"HomeScreen"; }, kNetworkWaitMs))
        << user->logText();
    EXPECT_EQ(state().account().mnemonicWords().join(QLatin1Char(' ')), valid);
}

TEST_F(OnboardingFlowTest, TheAppLockOpensWithTheRightPhraseOnlyWhenNoBiometricsExist)
{
    startUi();
    awaitTask(state().generateIdentity());
    state().account().setHandle(QStringLiteral("nova"));
    state().account().completeOnboarding();
    state().account().markTourSeen();
    awaitTask(state().account().setAppLockEnabled(true));
    state().account().lockNow();
    settle();
    auto* lock = layer<LockScreen>(QuorvelApp::Layer::lock);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->nameText(), u":nova");
    EXPECT_EQ(lock->initials(), u"NO");

    // This desktop has no local authentication: only the phrase path.
    EXPECT_FALSE(lock->biometricButton()->isVisible());
    EXPECT_TRUE(lock->usePhraseButton()->isVisible());
    click(lock->usePhraseButton());
    EXPECT_TRUE(lock->model().phraseMode());
    EXPECT_TRUE(lock->phraseField()->isVisible());
    EXPECT_FALSE(lock->useBiometricsButton()->isVisible());

    // The Unlock button glows beside it, fading out with no hard edge.
    settle();
    const QImage shot = window->grab().toImage();
    const QWidget* unlock = lock->phraseUnlockButton();
    const QPoint edge = unlock->mapTo(window, QPoint(0, unlock->height() / 2));
    // The page's colour, beyond the glow's reach.
    ASSERT_GE(edge.x(), 70);
    const QColor bg = shot.pixelColor(edge.x() - 70, edge.y());
    const auto glowAt = [&](int x) {
        const QColor c = shot.pixelColor(x, edge.y());
        return std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green())
            + std::abs(c.blue() - bg.blue());
    };
    EXPECT_GE(glowAt(edge.x() - 3), 12);
    for (int x = edge.x() - 3; x > edge.x() - 60; --x) {
        EXPECT_LE(glowAt(x - 1), glowAt(x) + 2) << x;
        EXPECT_LE(glowAt(x) - glowAt(x - 1), 8) << x;
    }
    EXPECT_LE(glowAt(edge.x() - 60), 2);

    // The phrase is masked as it is typed, and shown only while the user asks.
    QLineEdit* field = lock->phraseField();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(lock->showPhraseButton()->text(), L10n().t("lock_phrase_show"));
    click(lock->showPhraseButton());
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(lock->showPhraseButton()->text(), L10n().t("lock_phrase_hide"));
    click(lock->showPhraseButton());
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    const QStringList words = state().account().mnemonicWords();
    QStringList reversed = words;
    std::reverse(reversed.begin(), reversed.end());
    QStringList typo = words;
    typo[3] = typo[3].left(2) + QStringLiteral("zq");
    const struct {
        QString typed;
        QString error;
    } wrongTries[] = {
        {reversed.join(QLatin1Char(' ')), QString::fromUtf8(LockModel::kPhraseMismatchText)},
        {QString(), QString::fromUtf8(LockModel::kPhraseMismatchText)},
        {typo.join(QLatin1Char(' ')), L10n().t("lock_phrase_unknown_word").arg(4)},
        {QStringLiteral("  ") + words.mid(0, 11).join(QLatin1Char(' ')) + QStringLiteral(" Zzz"),
            L10n().t("lock_phrase_unknown_word").arg(12)},
    };
    for (const auto& wrong : wrongTries) {
        SCOPED_TRACE(wrong.error.toStdString());
        field->setText(wrong.typed);
        click(lock->phraseUnlockButton());
        EXPECT_EQ(lock->errorText(), wrong.error);
        EXPECT_TRUE(state().account().locked());
        // The words stay, still masked, for the user to correct; the field keeps the focus.
        EXPECT_EQ(field->text(), wrong.typed);
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        ASSERT_EQ(lock->window()->focusWidget(), field);
        QTest::keyClicks(lock->window()->focusWidget(), QStringLiteral("ab"));
        EXPECT_EQ(field->text(), wrong.typed + QStringLiteral("ab"));
    }
    // Enter submits as the button does.
    field->setText(reversed.join(QLatin1Char(' ')));
    QTest::keyClick(field, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(lock->errorText(), QString::fromUtf8(LockModel::kPhraseMismatchText));
    // Capitals, runs of spaces, blanks around: it opens.
    field->setText(QStringLiteral(" ") + words.mid(0, 6).join(QStringLiteral("   ")).toUpper()
        + QStringLiteral("\t") + words.mid(6).join(QLatin1Char(' ')) + QStringLiteral("  "));
    click(lock->phraseUnlockButton());
    EXPECT_FALSE(state().account().locked());
    EXPECT_EQ(root->layer(QuorvelApp::Layer::lock), nullptr);

    // Locked again: the screen is made afresh, back in its first view.
    state().account().lockNow();
    settle();
    lock = layer<LockScreen>(QuorvelApp::Layer::lock);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(lock->model().phraseMode());
    EXPECT_EQ(lock->errorText(), QString());
}

TEST_F(OnboardingFlowTest, WithLocalAuthenticationTheLockPromptsAtOnceAndFallsBackToThePhrase)
{
    auto auth = std::make_shared<FakeLocalAuth>();
    auth->answers = {false, true};
    BiometricAuth::setService(auth);
    startUi();
    awaitTask(state().generateIdentity());
    state().account().completeOnboarding();
    state().account().markTourSeen();
    awaitTask(state().account().setAppLockEnabled(true));
    state().account().lockNow();
    QApplication::processEvents();
    auto* lock = layer<LockScreen>(QuorvelApp::Layer::lock);
    ASSERT_NE(lock, nullptr);
    // Without a handle: the product name, and the shown ID's first two characters.
    EXPECT_EQ(lock->nameText(), u"Quorvel");
    EXPECT_EQ(lock->initials(), state().account().shownAccountId()->left(2).toUpper());

    // The prompt opens without a tap; Unlock does nothing while it is open.
    ASSERT_TRUE(spinUntil([&] { return auth->prompts == 1; }));
    EXPECT_EQ(lock->biometricButton()->label(), QStringLiteral("Verifying\u2026"));
    EXPECT_FALSE(lock->biometricButton()->isEnabled());
    QTest::mouseClick(lock->biometricButton(), Qt::LeftButton);
    EXPECT_EQ(auth->prompts, 1);
    settle(500);
    EXPECT_EQ(lock->errorText(), QString::fromUtf8(LockModel::kBiometricFailedText));
    EXPECT_EQ(lock->biometricButton()->label(), u"Unlock");
    EXPECT_TRUE(state().account().locked());

    // The phrase view offers the way back, which clears the error and prompts again.
    click(lock->usePhraseButton());
    EXPECT_EQ(lock->errorText(), QString());
    EXPECT_TRUE(lock->useBiometricsButton()->isVisible());
    lock->phraseField()->setText(QStringLiteral("wrong"));
    click(lock->phraseUnlockButton());
    EXPECT_FALSE(lock->errorText().isEmpty());
    click(lock->useBiometricsButton());
    EXPECT_FALSE(lock->model().phraseMode());
    EXPECT_EQ(lock->errorText(), QString());
    EXPECT_EQ(auth->prompts, 2);
    settle(500);
    EXPECT_FALSE(state().account().locked());
    EXPECT_EQ(root->layer(QuorvelApp::Layer::lock), nullptr);
}

TEST_F(OnboardingFlowTest, AnUpgradeDemandCoversHomeAndHidesTheTour)
{
    QList<QUrl> opened;
    UpdateScreen::setLauncher([&opened](const QUrl& url) { opened.append(url); });
    server->switches().join = relay::RelaySwitches::JoinMode::UpgradeRequired;
    startUi();
    awaitTask(state().generateIdentity());
    state().account().completeOnboarding(); // arms the tour
    ASSERT_TRUE(spinUntil([&] { return state().updateRequired(); }, kNetworkWaitMs)) << user->logText();
    settle();
    auto* update = layer<UpdateScreen>(QuorvelApp::Layer::update);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(update->isVisible());
    EXPECT_EQ(root->layer(QuorvelApp::Layer::tour), nullptr);
    EXPECT_FALSE(state().account().tourSeen());

    // Each press opens the download page; the screen stays.
    click(update->updateButton());
    click(update->updateButton());
    EXPECT_EQ(opened,
        (QList<QUrl>{QUrl(QStringLiteral("https://quorvel.app/get")),
            QUrl(QStringLiteral("https://quorvel.app/get"))}));
    EXPECT_EQ(layer<UpdateScreen>(QuorvelApp::Layer::update), update);
}

TEST_F(OnboardingFlowTest, TermsAgainFromSettingsAndTheWelcomeScreenInAnotherLanguage)
{
    startUi();
    acceptTerms();
    auto* welcome = qobject_cast<WelcomeScreen*>(root->firstScreen());
    ASSERT_NE(welcome, nullptr);

    // Pushed again (as the settings do): the button records the acceptance again and the screen stays.
    auto* again = new EulaScreen(state().account());
    navigator()->push(again);
    settle();
    click(again->agreeButton());
    settle();
    EXPECT_EQ(topPage(), again);
    EXPECT_EQ(user->loggedCount(QStringLiteral("lifecycle"), QStringLiteral("eula_accepted")), 2);
    navigator()->pop();
    settle();

    // Keyed texts follow the language; the product name, the pillars and the link label do not.
    awaitTask(state().preferences().setLocale(QStringLiteral("es")));
    QApplication::processEvents();
    const L10n spanish(QStringLiteral("es"));
    auto* headline = welcome->findChild<ThemedLabel*>(QStringLiteral("welcome_headline"));
    ASSERT_NE(headline, nullptr);
    EXPECT_EQ(headline->plainText(), spanish.t("welcome_headline"));
    EXPECT_NE(headline->plainText(), L10n().t("welcome_headline"));
    EXPECT_EQ(welcome->createButton()->label(), spanish.t("welcome_cta"));
    EXPECT_EQ(welcome->linkButton()->text(), QString::fromUtf8(WelcomeScreen::kLinkLabel));
    // The terms stay in English in every language.
    auto* terms = new EulaScreen(state().account());
    navigator()->push(terms);
    settle();
    EXPECT_EQ(terms->agreeButton()->label(), QString::fromUtf8(EulaScreen::kAgreeLabel));
    navigator()->pop();
    settle();

    // In a very narrow window the pillar line shrinks as a whole and stays one line.
    auto* pillars = welcome->findChild<PillarLine*>();
    ASSERT_NE(pillars, nullptr);
    EXPECT_DOUBLE_EQ(pillars->scale(), 1.0);
    window->resize(300, 600);
    root->setGeometry(window->rect());
    settle(50);
    EXPECT_LT(pillars->scale(), 1.0);
    EXPECT_EQ(pillars->height(), 22);

    // The link button opens the device-linking screen; back returns to the unchanged welcome screen.
    click(welcome->linkButton());
    settle();
    EXPECT_EQ(topPage()->objectName(), u"LinkDeviceScreen");
    navigator()->maybePop();
    settle();
    EXPECT_EQ(root->firstScreen(), welcome);
}

} // namespace
