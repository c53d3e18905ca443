// Sharing one's invite on this desktop: "Share invite" offers "Copy link" (the web link to the
// clipboard) and "Save image…" (the 768 px invite image through the save dialog), each with a snack;
// a cancelled or failed save says so or nothing. The snacks read in the window's language.
#include "data/secure_store.h"
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/state_fixture.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "crypto/quorvel_identity.h"
#include "l10n/l10n.h"
#include "screens/chats/add_contact_sheet.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTest>

using namespace statetest;

namespace {

// Drives the share menu of the add-contact sheet with real mouse clicks, then checks the
// clipboard, the written picture and the snack. The fixture seeds a client's store, boots it, and
// shows the sheet in a root window that carries a navigator and a snack host. Each test goes
// through choose(), which relies on settle() to move the shared fake clock and run the event loop.
// The window is set to Hindi, so snack texts are compared with the Hindi table and must differ
// from the default one.
constexpr const char* kMe = "7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d";

// Process-wide services keep timers armed on the clock of the moment: it outlives every test.
FakeClock& uiClock()
{
    // Time only moves forward here: a second test starts where the first left the clock, not at
    // kStartWallMs again.
    static FakeClock clock(kStartWallMs);
    return clock;
}

class InviteShareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the client and the widgets exist, so that what they do while starting already
        // runs on the fake clock.
        Clock::setInstance(&uiClock());
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
        user = std::make_unique<TestClient>(QStringLiteral("http://127.0.0.1:1"));
        user->items->insert(
            QString::fromLatin1(secure_keys::mnemonic), QuorvelIdentity::generate().mnemonic());
        user->items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
        user->items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
        user->items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
        user->items->insert(QString::fromLatin1(secure_keys::accountId), QString::fromLatin1(kMe));
        user->items->insert(QString::fromLatin1(secure_keys::handle), QStringLiteral("nova"));
        user->boot();
        // The tests dereference this optional without checking. A fatal failure in SetUp() keeps
        // the test body from running.
        ASSERT_TRUE(user->state->account().myInviteUri());

        root = new QWidget;
        root->resize(420, 760);
        L10n::install(root, language.languageCode());
        navigator = new Navigator(root);
        navigator->setGeometry(root->rect());
        snacks = new SnackHost(root);
        page = new QWidget;
        navigator->push(page);
        AppScope::attach(root, user->state.get());
        root->show();
        ASSERT_TRUE(addcontact::showAddContactSheet(page, *user->state));
        settle();
        sheet = navigator->top()->page()->findChild<AddContactSheet*>();
        ASSERT_NE(sheet, nullptr);
    }
    void TearDown() override
    {
        // The chooser set by a test captures that test's locals by reference, and they are gone by
        // now. TearDown() also runs after a failed ASSERT, so the callback never outlives its
        // test.
        addcontact::setSavePathChooser({});
        // The sheet was built on *user->state, so the widgets go before the client, and the clock
        // goes last.
        delete root;
        user.reset();
        Clock::setInstance(nullptr);
    }
    void settle()
    {
        // Eight steps of 50 ms make 400 ms of fake time. Events run after each step, so a timer
        // armed during one step can still fire in a later one.
        for (int i = 0; i < 8; ++i) {
            uiClock().advance(50);
            QApplication::processEvents();
        }
    }
    // Opens the share menu and picks one of its entries.
    void choose(const char* value)
    {
        QTest::mouseClick(qobject_cast<QAbstractButton*>(sheet->shareButton()), Qt::LeftButton);
        settle();
        // A failed ASSERT here returns from choose() only; the calling test carries on with its
        // next line.
        ASSERT_EQ(navigator->top()->name(), QStringLiteral("shareInvite"));
        auto* entry = navigator->top()->page()->findChild<QAbstractButton*>(QString::fromLatin1(value));
        ASSERT_NE(entry, nullptr);
        QTest::mouseClick(entry, Qt::LeftButton);
        settle();
    }
    // Empty when no snack is up, so a missing snack fails the text comparison instead of
    // dereferencing null.
    QString snack() const { return snacks->current() ? snacks->current()->text() : QString(); }

    std::unique_ptr<TestClient> user;
    QWidget* root = nullptr;
    Navigator* navigator = nullptr;
    SnackHost* snacks = nullptr;
    QWidget* page = nullptr;
    AddContactSheet* sheet = nullptr;
    const L10n language{QStringLiteral("hi")};
};

TEST_F(InviteShareTest, CopyLinkPutsTheWebLinkOnTheClipboard)
{
    QApplication::clipboard()->clear();
    choose("copy");
    const QString link = addcontact::shareLink(*user->state->account().myInviteUri());
    EXPECT_TRUE(link.startsWith(QLatin1String("http"))) << link.toStdString();
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    EXPECT_EQ(snack(), language.t("invite_link_copied"));
    // Without this, a lookup that fell back to the default text on both sides would pass the check
    // above.
    EXPECT_NE(snack(), L10n().t("invite_link_copied"));
    // The sheet stays open under the closed menu.
    EXPECT_EQ(navigator->top()->name(), QStringLiteral("addContact"));
}

TEST_F(InviteShareTest, SaveImageWritesTheInviteImageWhereChosen)
{
    QTemporaryDir folder;
    QString suggested;
    QString answer = folder.filePath(QStringLiteral("mine.png"));
    addcontact::setSavePathChooser(
        [&](QWidget*, const QString& offered, std::function<void(const QString&)> chosen) {
            // Both locals are captured by reference, so changing `answer` later redirects the
            // chooser already installed.
            suggested = offered;
            chosen(answer);
        });
    choose("save");
    EXPECT_TRUE(suggested.endsWith(QLatin1String("/quorvel_invite.png"))) << suggested.toStdString();
    const QImage saved(answer);
    EXPECT_EQ(saved.size(), QSize(768, 768));
    EXPECT_EQ(saved.pixelColor(10, 10), QColor(Qt::white));
    // QImage equality also compares the pixel format, and the PNG reader may pick another one than
    // the drawn image has.
    EXPECT_EQ(saved,
        addcontact::inviteImage(*user->state->account().myInviteUri()).convertToFormat(saved.format()));
    EXPECT_EQ(snack(), language.t("invite_image_saved"));
    EXPECT_NE(snack(), L10n().t("invite_image_saved"));

    // A folder that cannot be written says so; a cancelled dialog says nothing.
    answer = folder.filePath(QStringLiteral("missing/mine.png"));
    // The folder "missing" is never created, so the file cannot be opened for writing.
    choose("save");
    EXPECT_EQ(snack(), language.t("invite_image_failed"));
    EXPECT_NE(snack(), L10n().t("invite_image_failed"));
    SnackBar* shown = snacks->current();
    answer.clear();
    choose("save");
    // An empty path stands for a cancelled dialog. Comparing pointers shows that no new snack
    // replaced the failure one, which also has to outlast the 800 ms that choose() spends in its
    // two settle() calls.
    EXPECT_EQ(snacks->current(), shown);
}

} // namespace
