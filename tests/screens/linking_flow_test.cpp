// Linking, scanning, verifying and blocking through the screens over real application states connected
// to the local relay. The QR code the new device paints is read from its picture by the other device's
// scanner (fed through an injected frame source, as a camera would); nothing is sent before the codes
// are confirmed on both screens, a cancelled scan sends nothing, and a scanned contact code asks first.
// Screen timers run on a virtual process clock; the network runs for real.
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/messaging_fixture.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "screen_window.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/home_models.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/block_sheet.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/devices_screen.h"
#include "screens/devices/link_device_screen.h"
#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"
#include "widgets/code_scanner.h"
#include "widgets/common.h"
#include "widgets/quorvel_qr.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QTest>
#include <QWheelEvent>

using namespace statetest;

namespace {

FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

// A camera that shows what the test holds in front of it.
class HeldSource final : public FrameSource {
public:
    using FrameSource::FrameSource;
    void start() override { }
    void stop() override { }
    void show(const QImage& frame) { Q_EMIT imageFrame(frame); }
};

// A camera that cannot be opened.
class RefusedSource final : public FrameSource {
public:
    using FrameSource::FrameSource;
    void start() override { Q_EMIT failed(QStringLiteral("permission_denied"), QStringLiteral("refused")); }
    void stop() override { }
};

// A desktop without a camera.
class NoCameraSource final : public FrameSource {
public:
    using FrameSource::FrameSource;
    void start() override { Q_EMIT failed(QStringLiteral("no_camera"), QStringLiteral("no camera found")); }
    void stop() override { }
};

QPointer<HeldSource>& heldSource()
{
    static QPointer<HeldSource> source;
    return source;
}

// A 1280 × 720 camera frame: a grey room with `code` held up in the middle.
QImage cameraFrame(const QImage& code)
{
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(QColor(70, 72, 80));
    QPainter p(&frame);
    p.drawImage(QPoint((1280 - code.width()) / 2, (720 - code.height()) / 2), code);
    return frame;
}

// Both codes of a frame are read, in the order found, whatever kind each is.
TEST(CodeScanner, ReadsEveryCodeInAFrame)
{
    const QString invite = QStringLiteral("quorvel://add?a=0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01&h=ava");
    const QString link = QStringLiteral(R"({"t":"quorvel-link","v":1,"rid":"abcdefgh","k":"a2V5"})");
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(QColor(60, 60, 66));
    QPainter p(&frame);
    p.fillRect(QRect(140, 180, 360, 360), Qt::white);
    p.fillRect(QRect(780, 180, 360, 360), Qt::white);
    p.translate(170, 210);
    paintQuorvelQr(p, 300, invite, Qt::black);
    p.translate(640, 0);
    paintQuorvelQr(p, 300, link, Qt::black);
    p.end();
    QStringList read = qrscan::decode(frame);
    read.sort();
    QStringList expected{invite, link};
    expected.sort();
    EXPECT_EQ(read, expected);
    EXPECT_EQ(qrscan::decode(QImage()), QStringList());
}

class LinkingFlowTest : public MessagingTest {
protected:
    LinkingFlowTest() { waitForDeviceList = true; }
    void SetUp() override
    {
        MessagingTest::SetUp();
        Clock::setInstance(&processClock());
        QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
        CodeScanner::setSourceFactory([](QObject* parent) -> FrameSource* {
            auto* source = new HeldSource(parent);
            heldSource() = source;
            return source;
        });
    }
    void TearDown() override
    {
        CodeScanner::setSourceFactory(nullptr);
        Clock::setInstance(nullptr);
    }

    // Moves the screens' clock past a page transition and lets the loop run.
    static void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            processClock().advance(50);
            QApplication::processEvents();
        }
    }
    template <typename T> static T* find(QWidget* in, const char* name)
    {
        return in ? in->findChild<T*>(QString::fromUtf8(name)) : nullptr;
    }
    static void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }
    size_t provisions() const { return server->state().provisions.size(); }

    // The devices list of `c` with the link scanner opened from its link row.
    LinkScanScreen* openScanner(ScreenWindow& w)
    {
        click(find<QAbstractButton>(w.top(), "linkRow"));
        settle();
        return qobject_cast<LinkScanScreen*>(w.top());
    }
};

TEST_F(LinkingFlowTest, SecondDeviceLinkedThroughBothScreensThenRevoked)
{
    auto a1 = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a1);
    const QString bId = accountOf(*b);
    contact(*a1, *b);
    const QString toA = contact(*b, *a1);
    auto fresh = client();
    fresh->boot();

    // The new device shows its code.
    ScreenWindow newDevice(*fresh->state, QSize(480, 860));
    auto* linkScreen = new LinkDeviceScreen(*fresh->state);
    newDevice.navigator->push(linkScreen, pageRoute(QStringLiteral("link")));
    ASSERT_TRUE(spinUntil([&] { return !linkScreen->qrText().isEmpty(); }, kNetworkWaitMs));
    settle();
    const QString shownCode = find<QLabel>(linkScreen, "matchCode")->text();
    ASSERT_EQ(shownCode, fresh->state->devices().linkFingerprint());

    // The primary device's list, then its scanner in front of the new device's screen.
    awaitTask(a1->state->devices().refreshDevices());
    ScreenWindow primary(*a1->state, QSize(480, 860));
    auto* devices = new DevicesScreen(*a1->state);
    primary.navigator->push(devices, pageRoute(QStringLiteral("devices")));
    settle();
    EXPECT_EQ(find<QLabel>(devices, "slotsLine")->text(), QStringLiteral("1 of 3 device slots used"));
    LinkScanScreen* scanner = openScanner(primary);
    ASSERT_NE(scanner, nullptr);
    ASSERT_TRUE(heldSource());
    const QImage painted = linkScreen->qrView()->parentWidget()->grab().toImage();
    ASSERT_EQ(qrscan::decode(cameraFrame(painted)), QStringList{linkScreen->qrText()});
    heldSource()->show(cameraFrame(painted));
    ASSERT_TRUE(spinUntil([&] { return scanner->askedCode().has_value(); }, kNetworkWaitMs));
    EXPECT_EQ(scanner->askedCode(), shownCode);
    EXPECT_EQ(provisions(), 0u); // nothing leaves before the user confirms
    click(find<QAbstractButton>(scanner, "confirmMatch"));
    ASSERT_TRUE(spinUntil([&] { return primary.top() == devices; }, kNetworkWaitMs)) << a1->logText();
    ASSERT_TRUE(spinUntil([&] { return primary.snack() == L10n().t("link_sent"); }, kNetworkWaitMs));

    // The new device's next poll finds the account and goes home. (The relay keeps time on the same
    // clock: it moves on only between polls.)
    QPointer<LinkDeviceScreen> polling(linkScreen);
    ASSERT_TRUE(spinUntil(
        [&] {
            if (polling && !polling->ticks().busy())
                processClock().advance(linking::kPollMs);
            QApplication::processEvents();
            return qobject_cast<HomeScreen*>(newDevice.top()) != nullptr;
        },
        kNetworkWaitMs))
        << fresh->logText();
    settle();
    EXPECT_EQ(newDevice.navigator->depth(), 1);
    EXPECT_EQ(fresh->state->account().accountId(), aId);
    ASSERT_TRUE(fresh->waitJoined()) << fresh->logText();

    // It receives and sends.
    ASSERT_TRUE(a1->advanceUntil([&] { return a1->state->devices().myDevices().size() == 2; }))
        << a1->logText();
    ASSERT_TRUE(spinUntil([&] { return fresh->state->devices().myDevices().size() == 2; }, kNetworkWaitMs));
    ASSERT_TRUE(
        spinUntil([&] { return b->state->peers().devices().value(aId).value_or(QList<Json>()).size() == 2; },
            kNetworkWaitMs));
    b->state->messenger().sendMessage(toA, QStringLiteral("to both"));
    ASSERT_TRUE(spinUntil(
        [&] { return texts(*fresh, bId, false).contains(QStringLiteral("to both")); }, kNetworkWaitMs))
        << fresh->logText();
    ASSERT_TRUE(spinUntil([&] { return conversationWith(*fresh, bId) != nullptr; }, kNetworkWaitMs));
    fresh->state->messenger().sendMessage(
        conversationWith(*fresh, bId)->contact.id, QStringLiteral("from the new one"));
    ASSERT_TRUE(spinUntil(
        [&] { return texts(*b, aId, false).contains(QStringLiteral("from the new one")); }, kNetworkWaitMs))
        << b->logText();

    // Revoked from the list: the dialog closes at once, the relay drops the device and it stops.
    settle();
    EXPECT_EQ(find<QLabel>(devices, "slotsLine")->text(), QStringLiteral("2 of 3 device slots used"));
    auto* revoke = find<QAbstractButton>(devices, "revoke");
    ASSERT_NE(revoke, nullptr); // only the other device's row has one
    EXPECT_EQ(devices->findChildren<QAbstractButton*>(QStringLiteral("revoke")).size(), 1);
    click(revoke);
    settle();
    ASSERT_EQ(primary.navigator->top()->name(), QStringLiteral("revokeDevice"));
    click(find<QAbstractButton>(primary.top(), "confirmButton"));
    settle();
    EXPECT_EQ(primary.top(), devices);
    ASSERT_TRUE(spinUntil([&] { return account(aId)->devices.size() == 1; }, kNetworkWaitMs))
        << a1->logText();
    ASSERT_TRUE(spinUntil([&] { return !fresh->state->relay().joined(); }, kNetworkWaitMs))
        << fresh->logText();
    ASSERT_TRUE(spinUntil(
        [&] {
            return find<QLabel>(devices, "slotsLine")
                && find<QLabel>(devices, "slotsLine")->text() == QStringLiteral("1 of 3 device slots used");
        },
        kNetworkWaitMs));
}

TEST_F(LinkingFlowTest, WithoutACameraTheCodeIsCopiedOnTheNewDeviceAndPastedOnThePrimary)
{
    CodeScanner::setSourceFactory([](QObject* parent) -> FrameSource* { return new NoCameraSource(parent); });
    auto a1 = joinedClient();
    const QString aId = accountOf(*a1);
    auto fresh = client();
    fresh->boot();

    ScreenWindow newDevice(*fresh->state, QSize(480, 860));
    auto* linkScreen = new LinkDeviceScreen(*fresh->state);
    newDevice.navigator->push(linkScreen, pageRoute(QStringLiteral("link")));
    ASSERT_TRUE(spinUntil([&] { return !linkScreen->qrText().isEmpty(); }, kNetworkWaitMs));
    settle();
    // Beside the button, before anything is copied: the code carries the link key and belongs only on
    // the user's own other device.
    auto* warning = find<QLabel>(linkScreen, "copyWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(), L10n().t("link_copy_warning"));
    QGuiApplication::clipboard()->clear();
    click(find<QAbstractButton>(linkScreen, "copyCode"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), linkScreen->qrText());
    EXPECT_EQ(newDevice.snack(), L10n().t("link_code_copied"));

    // A poll that finds nothing says so in the words of a computer, with no counter of polls.
    linkScreen->tick();
    ASSERT_TRUE(spinUntil([&] { return !linkScreen->ticks().busy(); }, kNetworkWaitMs));
    settle();
    auto* status = find<QLabel>(linkScreen, "linkStatus");
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), L10n().t("st_link_waiting_scan"));
    for (const QLabel* label : linkScreen->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("phone"), Qt::CaseInsensitive))
            << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QStringLiteral("checked"))) << label->text().toStdString();
    }

    // The primary's scanner says there is no camera rather than asking for a permission.
    awaitTask(a1->state->devices().refreshDevices());
    ScreenWindow primary(*a1->state, QSize(480, 860));
    auto* devices = new DevicesScreen(*a1->state);
    primary.navigator->push(devices, pageRoute(QStringLiteral("devices")));
    settle();
    LinkScanScreen* scanner = openScanner(primary);
    ASSERT_NE(scanner, nullptr);
    ASSERT_NE(find<QLabel>(scanner, "errorTitle"), nullptr);
    EXPECT_EQ(find<QLabel>(scanner, "errorTitle")->text(), QStringLiteral("No camera found"));
    EXPECT_FALSE(find<QLabel>(scanner, "errorBody")->text().contains(QStringLiteral("Allow")));
    EXPECT_EQ(scanner->pasteField()->placeholderText(), L10n().t("link_paste_hint"));

    // Pasted into the field with the keyboard, the code is read as the camera would have read it, at
    // once; the field then holds the short code only, and undo does not bring the key back.
    QLineEdit* field = scanner->pasteField();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return scanner->askedCode().has_value(); }, kNetworkWaitMs));
    EXPECT_EQ(scanner->askedCode(), fresh->state->devices().linkFingerprint());
    EXPECT_EQ(field->text(), *scanner->askedCode());
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->text(), *scanner->askedCode());
    auto* question = find<QWidget>(scanner, "matchQuestion");
    EXPECT_TRUE(question->autoFillBackground());
    EXPECT_EQ(question->palette().color(QPalette::Window).alpha(), 255);
    click(find<QAbstractButton>(scanner, "confirmMatch"));
    ASSERT_TRUE(spinUntil([&] { return primary.top() == devices; }, kNetworkWaitMs)) << a1->logText();

    QPointer<LinkDeviceScreen> polling(linkScreen);
    ASSERT_TRUE(spinUntil(
        [&] {
            if (polling && !polling->ticks().busy())
                processClock().advance(linking::kPollMs);
            QApplication::processEvents();
            return qobject_cast<HomeScreen*>(newDevice.top()) != nullptr;
        },
        kNetworkWaitMs))
        << fresh->logText();
    EXPECT_EQ(fresh->state->account().accountId(), aId);
    // The code carried the link key: it does not stay on the clipboard.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

TEST_F(LinkingFlowTest, NewDeviceCodeTurnsStaleRegeneratesAndSurvivesReopening)
{
    auto fresh = client();
    fresh->boot();
    ScreenWindow w(*fresh->state, QSize(480, 860));
    auto* screen = new LinkDeviceScreen(*fresh->state);
    w.navigator->push(screen, pageRoute(QStringLiteral("link")));
    ASSERT_TRUE(spinUntil([&] { return !screen->qrText().isEmpty(); }, kNetworkWaitMs));
    settle();
    const QString first = screen->qrText();
    auto* line = find<QLabel>(screen, "waitingLine");
    auto* regenerate = find<QAbstractButton>(screen, "regenerate");
    EXPECT_FALSE(line->isVisible());
    EXPECT_FALSE(regenerate->isVisible());

    // Nothing arrives: at the 45th poll the code is stale, and polling goes on. (The ticks are the
    // timer's, run here one poll at a time.)
    ASSERT_TRUE(spinUntil(
        [&] {
            if (screen->ticks().busy())
                return false;
            if (screen->ticks().ticks() > linking::kStaleTick)
                return true;
            screen->tick();
            return false;
        },
        kNetworkWaitMs));
    EXPECT_TRUE(screen->ticks().stale());
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), L10n().t("link_stale"));
    EXPECT_TRUE(regenerate->isVisible());
    EXPECT_GT(fresh->state->devices().linkTicks(), linking::kStaleTick);

    // Regenerate: a new code, counting again from nothing.
    click(regenerate);
    ASSERT_TRUE(
        spinUntil([&] { return screen->qrText() != first && !screen->qrText().isEmpty(); }, kNetworkWaitMs));
    const QString second = screen->qrText();
    EXPECT_FALSE(screen->ticks().stale());
    EXPECT_FALSE(regenerate->isVisible());
    EXPECT_EQ(fresh->state->devices().linkTicks(), 0);
    EXPECT_EQ(find<QLabel>(screen, "matchCode")->text(),
        linking::shortCode(QString::fromStdString(json::parse(second.toUtf8())["rid"].get<std::string>())));

    // Leaving and opening again shows the same code.
    w.navigator->maybePop();
    settle();
    auto* again = new LinkDeviceScreen(*fresh->state);
    w.navigator->push(again, pageRoute(QStringLiteral("link")));
    ASSERT_TRUE(spinUntil([&] { return !again->qrText().isEmpty(); }, kNetworkWaitMs));
    EXPECT_EQ(again->qrText(), second);
}

TEST_F(LinkingFlowTest, LinkScannerSendsNothingUntilTheCodesAreConfirmed)
{
    auto a1 = joinedClient();
    auto fresh = client();
    fresh->boot();
    const QString qr = awaitTask(fresh->state->devices().beginDeviceLink(false));
    awaitTask(a1->state->devices().refreshDevices());
    ScreenWindow primary(*a1->state, QSize(480, 860));
    auto* devices = new DevicesScreen(*a1->state);
    primary.navigator->push(devices, pageRoute(QStringLiteral("devices")));
    settle();

    // Pulled down at its top (here with the wheel), the short list refreshes.
    QWidget* viewport = devices->findChild<QScrollArea*>()->viewport();
    const int refreshesBefore = a1->loggedCount(QStringLiteral("device"), QStringLiteral("devices_reg"));
    for (int notch = 0; notch < 3; ++notch) {
        QWheelEvent wheel(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    EXPECT_TRUE(devices->refreshing());
    ASSERT_TRUE(spinUntil([&] { return !devices->refreshing(); }, kNetworkWaitMs));
    EXPECT_EQ(a1->loggedCount(QStringLiteral("device"), QStringLiteral("devices_reg")), refreshesBefore + 1);

    // Leaving the scanner without a scan sends nothing and says so.
    ASSERT_NE(openScanner(primary), nullptr);
    click(find<QAbstractButton>(primary.top(), "back"));
    settle();
    EXPECT_EQ(primary.top(), devices);
    EXPECT_EQ(primary.snack(), L10n().t("link_cancelled"));

    // A pasted code asks first; codes that differ send nothing.
    LinkScanScreen* scanner = openScanner(primary);
    ASSERT_NE(scanner, nullptr);
    scanner->pasteField()->setText(qr);
    scanner->submitPasted();
    ASSERT_EQ(scanner->askedCode(), fresh->state->devices().linkFingerprint());
    EXPECT_TRUE(scanner->handled());
    // The confirmation step shows the short code, never the pasted text with its key.
    EXPECT_EQ(scanner->pasteField()->text(), scanner->askedCode());
    EXPECT_FALSE(scanner->pasteField()->text().contains(QLatin1Char('{')));
    click(find<QAbstractButton>(scanner, "rejectMatch"));
    settle();
    EXPECT_EQ(primary.top(), devices);
    EXPECT_EQ(primary.snack(), L10n().t("link_mismatch"));

    // Asked and then left with the back action: nothing either.
    scanner = openScanner(primary);
    ASSERT_NE(scanner, nullptr);
    scanner->pasteField()->setText(qr);
    scanner->submitPasted();
    ASSERT_TRUE(scanner->askedCode());
    click(find<QAbstractButton>(scanner, "back"));
    settle();
    EXPECT_EQ(primary.snack(), L10n().t("link_cancelled"));
    EXPECT_EQ(provisions(), 0u);
    EXPECT_EQ(fresh->state->account().accountId(), std::nullopt);

    // Another relay's code is refused without asking.
    scanner = openScanner(primary);
    ASSERT_NE(scanner, nullptr);
    Json other = json::parse(qr.toUtf8());
    other["r"] = "https://relay.example.net";
    scanner->pasteField()->setText(QString::fromStdString(other.dump()));
    scanner->submitPasted();
    settle();
    EXPECT_EQ(primary.top(), devices);
    EXPECT_EQ(primary.snack(), QString::fromUtf8(OwnDevices::kLinkOtherRelayText));
    EXPECT_EQ(provisions(), 0u);
}

TEST_F(LinkingFlowTest, ScannedContactCodeIsAddedOnlyWhenConfirmed)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString bId = accountOf(*b);
    ASSERT_TRUE(b->state->account().myInviteUri());
    const QImage code = addcontact::inviteImage(*b->state->account().myInviteUri());
    ScreenWindow w(*a->state, QSize(480, 860));
    addcontact::showAddContactSheet(w.top(), *a->state);
    settle();
    auto* sheet = w.root->findChild<AddContactSheet*>();
    ASSERT_NE(sheet, nullptr);

    for (const bool confirm : {false, true}) {
        sheet->scan();
        settle();
        ASSERT_EQ(w.top()->objectName(), QStringLiteral("ScanScreen"));
        heldSource()->show(cameraFrame(code));
        ASSERT_TRUE(spinUntil(
            [&] { return w.navigator->top()->name() == QStringLiteral("scan-confirm"); }, kNetworkWaitMs));
        EXPECT_EQ(conversationWith(*a, bId), nullptr); // nothing added, nothing sent yet
        EXPECT_TRUE(find<QLabel>(w.top(), "dialogBody")->text().contains(bId));
        click(find<QAbstractButton>(w.top(), confirm ? "confirmButton" : "cancelButton"));
        settle();
        if (confirm) {
            ASSERT_TRUE(spinUntil([&] { return conversationWith(*a, bId) != nullptr; }, kNetworkWaitMs))
                << a->logText();
        } else {
            EXPECT_EQ(conversationWith(*a, bId), nullptr);
        }
    }
}

TEST_F(LinkingFlowTest, ScanScreenShowsTheCameraErrorAndGoesBackEmpty)
{
    CodeScanner::setSourceFactory([](QObject* parent) -> FrameSource* { return new RefusedSource(parent); });
    auto a = client();
    a->boot();
    ScreenWindow w(*a->state, QSize(480, 860));
    Route* route = w.navigator->push(new ScanScreen(*a->state), pageRoute(QStringLiteral("scan")));
    settle();
    ASSERT_NE(find<QLabel>(w.top(), "errorTitle"), nullptr);
    EXPECT_EQ(find<QLabel>(w.top(), "errorTitle")->text(), QStringLiteral("Camera permission needed"));
    EXPECT_EQ(find<QLabel>(w.top(), "errorReason")->text(),
        QStringLiteral("reason: permission_denied \u00B7 refused"));
    EXPECT_EQ(a->loggedCount(QStringLiteral("error"), QStringLiteral("scan_cam_error")), 1);
    QVariant result = QStringLiteral("unset");
    route->onResult([&](const QVariant& value) { result = value; });
    click(find<QAbstractButton>(w.top(), "errorBack"));
    settle();
    EXPECT_FALSE(result.isValid());
}

TEST_F(LinkingFlowTest, VerifiedFromTheSafetyNumberScreenUntilTheKeyChanges)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString bId = accountOf(*b);
    const QString toB = contact(*a, *b);
    ScreenWindow w(*a->state, QSize(480, 860));
    auto* page = new QWidget;
    w.navigator->push(page, pageRoute(QStringLiteral("chat")));
    settle();
    conversationmenu::run(page, *a->state, toB, QStringLiteral("verify"));
    settle();
    auto* screen = qobject_cast<SafetyNumberScreen*>(w.top());
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(spinUntil(
        [&] { return screen->numberState() != SafetyNumberScreen::NumberState::computing; }, kNetworkWaitMs));
    ASSERT_EQ(screen->numberState(), SafetyNumberScreen::NumberState::shown) << a->logText();
    EXPECT_EQ(screen->shownNumber().split(QLatin1Char('\n')).size(), 3);
    EXPECT_EQ(screen->actionButton()->objectName(), QStringLiteral("markVerified"));

    click(qobject_cast<QAbstractButton*>(screen->actionButton()));
    EXPECT_TRUE(a->state->trust().isVerified(bId));
    EXPECT_EQ(screen->actionButton()->objectName(), QStringLiteral("clearVerified"));
    EXPECT_EQ(find<ThemedLabel>(screen, "explanation")->plainText(), L10n().t("safety_verified"));

    // A new identity key for the peer drops the mark, and the open page follows.
    a->state->peers().learnIdKey(bId, codec::base64(QByteArray(32, 'z')));
    EXPECT_FALSE(a->state->trust().isVerified(bId));
    settle();
    EXPECT_EQ(screen->actionButton()->objectName(), QStringLiteral("markVerified"));
    EXPECT_EQ(find<ThemedLabel>(screen, "explanation")->plainText(), L10n().t("safety_compare"));
}

TEST_F(LinkingFlowTest, BlockingEverythingFromTheSheetMovesTheRowAndRefusesTexts)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString bId = accountOf(*b);
    const QString toB = contact(*a, *b);
    ScreenWindow w(*a->state, QSize(480, 860));
    auto* page = new QWidget;
    w.navigator->push(page, pageRoute(QStringLiteral("chat")));
    settle();
    conversationmenu::run(page, *a->state, toB, QStringLiteral("block"));
    settle();
    auto* sheet = w.root->findChild<BlockSheet*>();
    ASSERT_NE(sheet, nullptr);
    const QList<ToggleSwitch*>& switches = sheet->switches();
    ASSERT_EQ(switches.size(), 4);

    const auto section = [&] {
        chatlist::Lookup lookup;
        lookup.display = [&](const Contact& c) { return a->state->conversations().contactDisplay(c); };
        lookup.blocked
            = [&](const std::optional<QString>& account) { return a->state->trust().isBlocked(account); };
        lookup.archived = [&](const std::optional<QString>& account) {
            return a->state->conversations().isArchived(account);
        };
        const chatlist::Sections sections
            = chatlist::buildSections(a->state->conversations().all().toList(), QString(), lookup);
        return sections.blocked.isEmpty() ? chatlist::Section::active : chatlist::Section::blocked;
    };

    // The three parts one after the other make the full block.
    click(switches[1]);
    click(switches[2]);
    EXPECT_FALSE(a->state->trust().isBlocked(bId));
    EXPECT_EQ(section(), chatlist::Section::active);
    click(switches[3]);
    EXPECT_TRUE(a->state->trust().isBlocked(bId));
    EXPECT_TRUE(switches[0]->isChecked());
    for (int i = 1; i < 4; ++i) {
        EXPECT_FALSE(switches[i]->isChecked()) << i;
        EXPECT_FALSE(switches[i]->isEnabled()) << i;
    }
    EXPECT_EQ(section(), chatlist::Section::blocked);
    EXPECT_EQ(awaitTask(a->state->messenger().sendText(toB, QStringLiteral("refused"))),
        QStringLiteral("the contact is blocked"));

    // "Block everything" off lifts it all.
    click(switches[0]);
    EXPECT_FALSE(a->state->trust().isBlocked(bId));
    EXPECT_EQ(a->state->trust().flagsFor(bId), 0);
    for (ToggleSwitch* s : switches) {
        EXPECT_FALSE(s->isChecked());
        EXPECT_TRUE(s->isEnabled());
    }
    EXPECT_EQ(section(), chatlist::Section::active);
    EXPECT_EQ(awaitTask(a->state->messenger().sendText(toB, QStringLiteral("allowed"))), std::nullopt);
}

} // namespace
