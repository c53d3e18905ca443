// What a laptop's window shows of the onboarding and linking pages, and where snack bars stand:
// every part the user needs lies inside the window, and a snack bar covers neither the compose
// button nor the composer.
#include "state/messaging/conversation_book.h"
#include "state/state_fixture.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/onboarding/recovery_phrase_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/root_screens.h"
#include "screens/settings/settings_screen.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include "ink_rows.h"

#include <QApplication>
#include <QTest>

#include <algorithm>

using namespace statetest;

namespace {

// A screen of 1280 × 800 less a window's title bar and frame.
constexpr QSize kLaptopWindow(1280, 760);

class WindowFitTest : public RelayStateTest {
protected:
    void SetUp() override
    {
        RelayStateTest::SetUp();
        // The theme is the process's: a test before may have left it dark over this bare window.
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
        user = joinedClient();
    }

    void TearDown() override
    {
        delete window;
        window = nullptr;
        user.reset();
    }

    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
    }

    void open(QWidget* page, QSize size, const QString& language = QStringLiteral("en"))
    {
        delete window;
        window = new QWidget;
        window->resize(size);
        L10n::install(window, language);
        new SnackHost(window);
        AppScope::attach(window, user->state.get());
        navigator = new Navigator(window);
        navigator->setGeometry(window->rect());
        navigator->push(page, RouteOptions{});
        window->show();
        settle();
    }

    QRect inWindow(const QWidget* w) const { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

    // The named part of the page as the window shows it; empty when there is none.
    QRect part(const QString& name) const
    {
        const QWidget* w = navigator->top()->page()->findChild<QWidget*>(name);
        return w && w->isVisible() ? inWindow(w) : QRect();
    }

    std::unique_ptr<TestClient> user;
    QWidget* window = nullptr;
    Navigator* navigator = nullptr;
};

TEST_F(WindowFitTest, OnboardingAndLinkingPagesFitALaptopWindow)
{
    const struct {
        const char* page;
        std::function<QWidget*()> make;
        QStringList parts;
        QStringList languages;
    } cases[] = {
        {"welcome", [&] { return new WelcomeScreen(*user->state); }, {"create", "link", "restore"},
            {"en", "hi", "ar"}},
        {"recovery phrase", [&] { return new RecoveryPhraseScreen(*user->state); }, {"savedCheck", "start"},
            {"en", "hi", "ar"}},
        {"link this device", [&] { return makeLinkDeviceScreen(*user->state); }, {"copyCode", "keyNote"},
            {"en", "hi", "ar"}},
    };
    for (const auto& c : cases) {
        for (const QString& language : c.languages) {
            SCOPED_TRACE(std::string(c.page) + " in " + language.toStdString());
            open(c.make(), kLaptopWindow, language);
            for (const QString& name : c.parts) {
                const QRect shown = part(name);
                ASSERT_FALSE(shown.isEmpty()) << name.toStdString();
                EXPECT_TRUE(window->rect().contains(shown))
                    << name.toStdString() << " lies at y " << shown.top() << ".." << shown.bottom();
            }
        }
    }
}

TEST_F(WindowFitTest, SnackBarsStandAboveTheComposeButtonAndTheComposer)
{
    user->state->conversations().loadDemoChats();
    const auto bar = [&] {
        SnackHost* host = SnackHost::of(window);
        return host && host->current() ? inWindow(host->current()) : QRect();
    };
    for (const int width : {420, 600, 1280}) {
        SCOPED_TRACE(width);
        auto* home = new HomeScreen(*user->state);
        open(home, QSize(width, 800));
        auto* chats = qobject_cast<ChatsScreen*>(home->tabScreen(0));
        ASSERT_NE(chats, nullptr);
        showQuorvelSnack(chats, QStringLiteral("Contact added"));
        settle();
        ASSERT_FALSE(bar().isEmpty());
        EXPECT_FALSE(bar().intersects(inWindow(chats->composeButton())));
        EXPECT_TRUE(window->rect().contains(bar()));
    }

    const QString chat = user->state->conversations().all().first().contact.id;
    auto* screen = new ChatDetailScreen(*user->state, chat);
    open(screen, kLaptopWindow);
    const QRect composer = part(QStringLiteral("composer"));
    ASSERT_FALSE(composer.isEmpty());
    showQuorvelSnack(screen, QStringLiteral("Copied"));
    settle();
    ASSERT_FALSE(bar().isEmpty());
    EXPECT_LT(bar().bottom(), composer.top());
    EXPECT_TRUE(window->rect().contains(bar()));
}

// The Settings title stands in the middle of its bar, page and tab alike: the marks above a Hindi
// line keep clear of the bar's top edge.
TEST_F(WindowFitTest, TheSettingsTitleShowsWholeInHindi)
{
    for (const bool page : {true, false}) {
        SCOPED_TRACE(page ? "page" : "tab");
        delete window;
        window = new QWidget;
        window->resize(kLaptopWindow);
        L10n::install(window, QStringLiteral("hi"));
        AppScope::attach(window, user->state.get());
        navigator = new Navigator(window);
        navigator->setGeometry(window->rect());
        navigator->push(new SettingsScreen(*user->state, page), RouteOptions{});
        window->show();
        settle();
        const QRect title = part(QStringLiteral("nav_settings"));
        ASSERT_FALSE(title.isEmpty());
        const QImage shot = window->grab(title).toImage();
        // The bar's top-left corner is ground on either side the title stands (a test before may
        // have left the application right to left).
        const QColor ground = shot.pixelColor(QPoint(1, 1));
        const InkRows ink = inkRows(shot, QRect(0, 0, title.width(), title.height()), ground);
        ASSERT_GE(ink.top, 0) << "no title drawn";
        EXPECT_GE(ink.top, 4);
        EXPECT_LE(ink.bottom, title.height() - 5);
    }
}

} // namespace
