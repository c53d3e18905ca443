// The conversation screen over real application states. Offscreen: a conversation of 200 stored
// messages (the first page of 80 loaded) typed into and sent with Enter, Shift+Enter's line break, the
// jump button past 300 px, paging at the oldest end, the screenshot callback with and without the
// peer's protection, the blocked bar, and a sealed picture opened full screen. End to end through the
// local relay: two states, each with the conversation screen open, where a sent message appears in
// the other's list, and a stranger's file and photo that wait for a click.
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/account/preferences.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/messaging_fixture.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state/state_fixture.h"
#include "support/gif_bytes.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/group_call_engine.h"
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "ink_rows.h"
#include "l10n/l10n.h"
#include "platform/screen_security.h"
#include "screen_window.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/gif_player.h"
#include "screens/conversation/message_list.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "state/chats/messenger_test_seam.h"
#include "state/messaging/conversation_book_test_seam.h"
#include "theme/quorvel_style.h"
#include "theme/quorvel_theme.h"
#include "url_catcher.h"
#include "widgets/ambient_background.h"
#include "widgets/avatar.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/focus_ring.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <algorithm>

using namespace statetest;

namespace {

FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

constexpr const char* kPeer = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr int kStored = 200;

QByteArray pngOf(QSize size, QColor color)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(color);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

// A paint device that keeps the texts drawn on it: what a row says, read back from its paint.
class TextCatcher final : public QPaintDevice {
public:
    QStringList texts;
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 4000;
        case PdmWidthMM:
        case PdmHeightMM:
            return 1000;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return 256;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    struct Engine final : QPaintEngine {
        explicit Engine(QStringList& out)
            : out(out)
        {
        }
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override { }
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { }
        void drawTextItem(const QPointF&, const QTextItem& item) override { out.append(item.text()); }
        Type type() const override { return User; }
        QStringList& out;
    };
    mutable Engine m_engine{texts};
};

class ConversationScreenTest : public MessagingTest {
protected:
    void SetUp() override
    {
        MessagingTest::SetUp();
        Clock::setInstance(&processClock());
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
    }
    void TearDown() override
    {
        stillBackdrop.reset();
        window.reset();
        user.reset();
        Clock::setInstance(nullptr);
    }

    // The seeded chat open in a navigator over a still backdrop, above another page, as the program's
    // window holds its screens.
    ChatDetailScreen* openOverStillBackdrop()
    {
        auto* navigator = new Navigator;
        navigator->setAnimationsEnabled(false);
        stillBackdrop = std::make_unique<AmbientBackground>(navigator, true);
        stillBackdrop->resize(420, 760);
        AppScope::attach(stillBackdrop.get(), user->state.get());
        stillBackdrop->show();
        navigator->push(new QWidget);
        auto* page = new ChatDetailScreen(*user->state, QStringLiteral("c1000"), &user->clock);
        navigator->push(page);
        settle();
        return page;
    }

    // An account whose database holds one conversation of `kStored` messages, booted without a relay.
    void bootSeeded(
        bool protectedByPeer = false, bool blocked = false, int unread = 0, QList<Conversation> extra = {})
    {
        user = std::make_unique<TestClient>(QStringLiteral("http://127.0.0.1:1"));
        const QString phrase = QuorvelIdentity::generate().mnemonic();
        user->items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
        user->items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
        user->items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
        const QString peerSet = QStringLiteral("[\"%1\"]").arg(QString::fromLatin1(kPeer));
        if (protectedByPeer)
            user->items->insert(QString::fromLatin1(secure_keys::protectedByPeer), peerSet);
        if (blocked)
            user->items->insert(QString::fromLatin1(secure_keys::blocked), peerSet);
        {
            MessageStore store(user->dir.path() + QStringLiteral("/data"));
            awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
            Conversation c(Contact{QStringLiteral("c1000"), QStringLiteral("Ava"), QStringLiteral("ava"),
                               false, QString::fromLatin1(kPeer), false},
                {});
            c.unread = unread;
            for (int i = 0; i < kStored; ++i) {
                Message m(QStringLiteral("m%1").arg(2000 + i), QStringLiteral("message number %1").arg(i),
                    i % 3 == 0, QDateTime::fromMSecsSinceEpoch(kStartWallMs - qint64(kStored - i) * 60'000));
                m.status = MessageStatus::delivered;
                c.messages.append(m);
            }
            awaitTask(store.seedAll(QList<Conversation>{c} + extra));
            awaitTask(store.close());
            store.waitForIdle();
        }
        user->boot();
        ASSERT_EQ(conversation().contact.id, QStringLiteral("c1000"));
        ASSERT_EQ(conversation().messages.size(), MessageStore::kPageSize);
        ASSERT_FALSE(conversation().historyComplete);
    }

    const Conversation& conversation() const { return user->state->conversations().all().first(); }

    ChatDetailScreen* open(TestClient& c, const QString& id)
    {
        window = std::make_unique<ScreenWindow>(*c.state);
        screen = new ChatDetailScreen(*c.state, id, &c.clock);
        window->navigator->push(screen);
        settle();
        return screen;
    }

    void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            if (user)
                user->clock.advance(50);
            processClock().advance(50);
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    QString lastText(const TestClient& c, const QString& id) const
    {
        for (const Conversation& conv : c.state->conversations().all()) {
            if (conv.contact.id == id && !conv.messages.isEmpty())
                return conv.messages.last().text;
        }
        return {};
    }

    QString snackText() const
    {
        return window->snacks->current() ? window->snacks->current()->text() : QString();
    }

    // A received message added as the newest of the open conversation's loaded ones.
    Message& addReceived(const QString& id, const QString& text, int secondsAfterStart = 0)
    {
        Conversation* c = user->state->conversations().conversationById(QStringLiteral("c1000"));
        Message m(id, text, false, QDateTime::fromMSecsSinceEpoch(kStartWallMs + secondsAfterStart * 1000));
        c->messages.append(m);
        return c->messages.last();
    }

    // What a test changed in the state by hand, told to the screens as the state would.
    void changed(ConversationChange::Flags flags = ConversationChange::messages,
        const QString& id = QStringLiteral("c1000"))
    {
        user->state->changes().conversation(id, flags);
    }

    const Message* messageById(const QString& id) const
    {
        for (const Message& m : conversation().messages) {
            if (m.id == id)
                return &m;
        }
        return nullptr;
    }

    // Where a part of a message's bubble lies in the list's viewport, scrolled into view first.
    QRectF partOf(const QString& id, BubbleHit hit, const QString& emoji = {}, ChatDetailScreen* on = nullptr)
    {
        MessageListView* list = (on ? on : screen)->list();
        MessageListModel* model = list->messages();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->data(model->index(row), MessageListModel::IdRole).toString() != id)
                continue;
            list->scrollTo(model->index(row));
            QApplication::processEvents();
            return list->delegate()->hitRect(
                model->index(row), list->visualRect(model->index(row)), hit, emoji);
        }
        return {};
    }

    // A tap on a part of a message's bubble; false when the bubble has no such part.
    bool tap(const QString& id, BubbleHit hit, const QString& emoji = {}, ChatDetailScreen* on = nullptr)
    {
        const QRectF r = partOf(id, hit, emoji, on);
        if (r.isEmpty())
            return false;
        QTest::mouseClick((on ? on : screen)->list()->viewport(), Qt::LeftButton, {}, r.center().toPoint());
        QApplication::processEvents();
        return true;
    }

    QWidget* topPage() const { return window->navigator->top()->page(); }
    // Clicks the top page's button of that object name; false when it has none.
    bool tap(const char* name)
    {
        QAbstractButton* button = topPage()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        return true;
    }

    std::unique_ptr<TestClient> user;
    std::unique_ptr<ScreenWindow> window;
    std::unique_ptr<AmbientBackground> stillBackdrop; // openOverStillBackdrop's window
    ChatDetailScreen* screen = nullptr;
};

TEST_F(ConversationScreenTest, EnterSendsAndShiftEnterBreaksTheLine)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    ComposerField* field = screen->field();
    // Opening the conversation puts the focus in its composer.
    EXPECT_EQ(screen->window()->focusWidget(), field);
    QTest::keyClicks(field, QStringLiteral("hello"));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral("world"));
    EXPECT_EQ(field->toPlainText(), QStringLiteral("hello\nworld"));
    EXPECT_EQ(conversation().messages.size(), MessageStore::kPageSize); // nothing sent yet
    EXPECT_EQ(screen->findChild<GlyphButton*>(QStringLiteral("sendButton"))->glyph(), ChatGlyph::send);

    QTest::keyClick(field, Qt::Key_Return);
    MessageListModel* model = screen->list()->messages();
    const auto newestRow
        = [&] { return model->data(model->index(model->rowCount() - 1), Qt::DisplayRole).toString(); };
    // The list shows it as its newest row once the state has stored it.
    ASSERT_TRUE(spinUntil([&] { return newestRow() == QStringLiteral("hello\nworld"); }, kNetworkWaitMs));
    EXPECT_EQ(lastText(*user, QStringLiteral("c1000")), QStringLiteral("hello\nworld"));
    EXPECT_TRUE(conversation().messages.last().mine);
    EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_EQ(screen->findChild<GlyphButton*>(QStringLiteral("sendButton"))->glyph(), ChatGlyph::mic);

    // Blank text stays in the field; the keypad's Enter sends too.
    const int before = int(conversation().messages.size());
    QTest::keyClicks(field, QStringLiteral("   "));
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(conversation().messages.size(), before);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("   \n"));
    field->clear();
    QTest::keyClicks(field, QStringLiteral("from the keypad"));
    QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_TRUE(spinUntil([&] { return newestRow() == QStringLiteral("from the keypad"); }, kNetworkWaitMs));
}

TEST_F(ConversationScreenTest, OpeningMarksReadAndTypingStartsAndStops)
{
    bootSeeded(false, false, 3);
    ASSERT_EQ(conversation().unread, 3);
    open(*user, QStringLiteral("c1000"));
    EXPECT_EQ(conversation().unread, 0);
    EXPECT_TRUE(screen->state().presenceRunning());

    ComposerField* field = screen->field();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("h"));
    EXPECT_TRUE(screen->state().typingSent());
    user->clock.advance(1400);
    QTest::keyClicks(field, QStringLiteral("i"));
    user->clock.advance(1400);
    EXPECT_TRUE(screen->state().typingSent()); // 1500 ms after the last change, not the first
    user->clock.advance(150);
    EXPECT_FALSE(screen->state().typingSent());

    QTest::keyClicks(field, QStringLiteral("x"));
    EXPECT_TRUE(screen->state().typingSent());
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(screen->state().typingSent()); // emptied: the stop goes at once
}

TEST_F(ConversationScreenTest, JumpButtonPast300PixelsAndBackToTheNewest)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    ASSERT_GT(list->maxExtent(), 1000);
    EXPECT_DOUBLE_EQ(list->offset(), 0); // opens at the newest message
    EXPECT_FALSE(screen->jumpButton()->isVisible());

    list->jumpToOffset(301);
    QApplication::processEvents();
    EXPECT_TRUE(screen->jumpButton()->isVisible());
    list->jumpToOffset(300);
    QApplication::processEvents();
    EXPECT_FALSE(screen->jumpButton()->isVisible());

    list->jumpToOffset(700);
    QApplication::processEvents();
    ASSERT_TRUE(screen->jumpButton()->isVisible());
    QTest::mouseClick(screen->jumpButton(), Qt::LeftButton);
    settle(100);
    EXPECT_GT(list->offset(), 0); // still on its way after 100 ms of 250
    settle(300);
    EXPECT_DOUBLE_EQ(list->offset(), 0);
    EXPECT_FALSE(screen->jumpButton()->isVisible());
}

TEST_F(ConversationScreenTest, ScrollingToTheOldestLoadsTheNextPageOnce)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    const QString shownId = QStringLiteral("m%1").arg(2000 + kStored - MessageStore::kPageSize);
    // To the oldest end, with several scroll notifications while the page loads.
    list->verticalScrollBar()->setValue(5);
    list->verticalScrollBar()->setValue(0);
    list->verticalScrollBar()->setValue(1);
    ASSERT_TRUE(spinUntil(
        [&] { return conversation().messages.size() == 2 * MessageStore::kPageSize; }, kNetworkWaitMs));
    settle();
    EXPECT_EQ(conversation().messages.size(), 2 * MessageStore::kPageSize);
    EXPECT_EQ(user->loggedCount(QStringLiteral("perf"), QStringLiteral("older_page")), 1);
    EXPECT_FALSE(conversation().historyComplete);
    // What was at the top stays in view: the new page came in above it.
    const QModelIndex top = list->indexAt(QPoint(10, 10));
    ASSERT_TRUE(top.isValid());
    EXPECT_GE(top.row(), MessageStore::kPageSize - 1);
    EXPECT_LE(std::abs(top.row() - int(MessageStore::kPageSize)), 2) << shownId.toStdString();

    // The last page is shorter than 80: the history is then complete and nothing more is asked.
    list->verticalScrollBar()->setValue(0);
    ASSERT_TRUE(spinUntil([&] { return conversation().historyComplete; }, kNetworkWaitMs));
    settle();
    EXPECT_EQ(conversation().messages.size(), kStored);
    list->verticalScrollBar()->setValue(0);
    settle();
    EXPECT_EQ(user->loggedCount(QStringLiteral("perf"), QStringLiteral("older_page")), 2);
}

TEST_F(ConversationScreenTest, ScreenshotInAProtectedChatNotifiesThePeer)
{
    bootSeeded(true);
    open(*user, QStringLiteral("c1000"));
    EXPECT_TRUE(ScreenSecurity::instance().on());
    ASSERT_TRUE(ScreenSecurity::instance().onScreenshot);
    ScreenSecurity::instance().onScreenshot();
    settle();
    EXPECT_EQ(user->loggedCount(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert")), 1);
    EXPECT_EQ(snackText(), QString::fromUtf8(ConversationState::kScreenshotNotice));

    // Closing the screen lifts the protection and the callback.
    window->navigator->pop();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the page goes with the route
    EXPECT_EQ(window->navigator->findChild<ChatDetailScreen*>(), nullptr);
    EXPECT_FALSE(ScreenSecurity::instance().on());
    EXPECT_FALSE(ScreenSecurity::instance().onScreenshot);
}

TEST_F(ConversationScreenTest, ScreenshotInAnUnprotectedChatDoesNothing)
{
    bootSeeded(false);
    open(*user, QStringLiteral("c1000"));
    EXPECT_FALSE(ScreenSecurity::instance().on());
    ASSERT_TRUE(ScreenSecurity::instance().onScreenshot);
    ScreenSecurity::instance().onScreenshot();
    settle();
    EXPECT_EQ(user->loggedCount(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert")), 0);
    EXPECT_TRUE(snackText().isEmpty());
}

TEST_F(ConversationScreenTest, HeaderShowsTheHandleAndOpensTheAvatar)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    // No presence record and an offline contact: the handle.
    EXPECT_EQ(screen->statusText(), QStringLiteral("ava"));
    EXPECT_FALSE(screen->reconnectingShown() && !user->state->relay().connectedMode());
    // The peer's presence as it comes: online, then gone with a time last seen.
    ConversationBookTestSeam::takeInPresence(
        user->state->conversations(), QString::fromLatin1(kPeer), true, std::nullopt);
    settle();
    EXPECT_EQ(screen->statusText(), QStringLiteral("online"));
    ConversationBookTestSeam::takeInPresence(
        user->state->conversations(), QString::fromLatin1(kPeer), false, QDateTime::currentDateTime());
    settle();
    EXPECT_TRUE(screen->statusText().startsWith(QStringLiteral("last seen")))
        << screen->statusText().toStdString();

    auto* avatar = screen->findChild<InitialsAvatar*>();
    ASSERT_NE(avatar, nullptr);
    QTest::mouseClick(avatar->parentWidget(), Qt::LeftButton);
    settle();
    auto* viewer = qobject_cast<ProfilePicViewer*>(window->navigator->top()->page());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->zoom(), nullptr); // no picture: the initials
    QTest::mouseClick(
        viewer->findChild<QAbstractButton*>(QStringLiteral("closeProfilePicture")), Qt::LeftButton);
    settle();
    EXPECT_EQ(window->navigator->top()->page(), screen);
}

TEST_F(ConversationScreenTest, BlockedContactShowsTheBlockedBarUntilUnblocked)
{
    bootSeeded(false, true);
    open(*user, QStringLiteral("c1000"));
    EXPECT_TRUE(screen->blockedBarShown());
    EXPECT_FALSE(screen->field()->isVisible());
    auto* unblock = screen->findChild<QWidget*>(QStringLiteral("unblock"));
    ASSERT_NE(unblock, nullptr);
    QTest::mouseClick(unblock, Qt::LeftButton);
    settle();
    EXPECT_FALSE(screen->blockedBarShown());
    EXPECT_TRUE(screen->field()->isVisible());
    EXPECT_FALSE(user->state->trust().isBlocked(QString::fromLatin1(kPeer)));
}

TEST_F(ConversationScreenTest, SealedPictureOpensFullScreenAndZooms)
{
    bootSeeded();
    const QByteArray png = pngOf(QSize(64, 48), QColor(0x1976F3));
    const std::optional<SealedFile> sealed
        = awaitTask(user->state->storage().sealAndWrite(QStringLiteral("pic.png"), png));
    ASSERT_TRUE(sealed);
    Conversation* c = user->state->conversations().conversationById(QStringLiteral("c1000"));
    Message m(QStringLiteral("m9000"), QString(), false, QDateTime::fromMSecsSinceEpoch(kStartWallMs));
    m.mediaKind = MediaKind::image;
    m.mediaPath = sealed->path;
    m.mediaKey = sealed->keyB64;
    c->messages.append(m);
    changed();
    user->state->changes().deliverNow();

    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    const QModelIndex index = list->messages()->index(list->messages()->rowCount() - 1);
    // The bubble's picture is read and decoded off the event loop.
    ASSERT_TRUE(spinUntil(
        [&] { return !list->pictureFor(*list->messages()->messageAt(index.row())).isNull(); }, 10'000));
    settle();
    const QRectF card = list->delegate()->contentRect(index, list->visualRect(index));
    ASSERT_FALSE(card.isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, card.center().toPoint());
    settle();
    auto* media = qobject_cast<FullScreenMedia*>(window->navigator->top()->page());
    ASSERT_NE(media, nullptr);
    ASSERT_TRUE(spinUntil([&] { return media->phase() == FullScreenMedia::Phase::shown; }, 10'000));
    EXPECT_EQ(media->zoom()->picture().size(), QSize(64, 48));

    QTest::mouseDClick(media->zoom(), Qt::LeftButton, {}, QPoint(100, 200));
    EXPECT_DOUBLE_EQ(media->zoom()->zoom().scale(), 2.5);
    QWheelEvent wheel(QPointF(100, 200), QPointF(100, 200), {}, QPoint(0, 120 * 20), Qt::NoButton,
        Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(media->zoom(), &wheel);
    EXPECT_DOUBLE_EQ(media->zoom()->zoom().scale(), 6);

    auto* close = media->findChild<QAbstractButton*>(QStringLiteral("closeMedia"));
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    settle();
    EXPECT_EQ(window->navigator->top()->page(), screen);
}

// An animated GIF moves in its bubble and full screen, frame after frame on the clock, and stands
// still in calm mode.
TEST_F(ConversationScreenTest, AGifMovesInTheBubbleAndFullScreenAndStandsStillInCalmMode)
{
    bootSeeded();
    const QList<QColor> colours{QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)};
    const QByteArray gif = testgif::animated(16, 12, colours, 10);
    ASSERT_TRUE(GifPlayer::isAnimated(gif));
    EXPECT_FALSE(GifPlayer::isAnimated(pngOf(QSize(4, 4), Qt::red)));
    const std::optional<SealedFile> sealed
        = awaitTask(user->state->storage().sealAndWrite(QStringLiteral("moving.gif"), gif));
    ASSERT_TRUE(sealed);
    Conversation* c = user->state->conversations().conversationById(QStringLiteral("c1000"));
    Message m(QStringLiteral("m9001"), QString(), false, QDateTime::fromMSecsSinceEpoch(kStartWallMs));
    m.mediaKind = MediaKind::image;
    m.mediaPath = sealed->path;
    m.mediaKey = sealed->keyB64;
    m.contentType = QStringLiteral("image/gif");
    c->messages.append(m);
    changed();
    user->state->changes().deliverNow();

    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    const Message* shown = list->messages()->messageAt(list->messages()->rowCount() - 1);
    ASSERT_TRUE(spinUntil([&] { return !list->pictureFor(*shown).isNull(); }, 10'000));
    const auto bubbleColour = [&] {
        const QImage picture = list->pictureFor(*shown);
        return picture.pixelColor(picture.width() / 2, picture.height() / 2);
    };
    // Each step of 100 ms shows the next frame, and the last one leads back to the first. The GIF
    // starts when its decoding comes back from the pool, which may be at any step of the screen's
    // opening: the frame it has reached by now is not fixed, only the order from there.
    // Frames are decoded on the pool: one that is late is shown when it comes back.
    QList<QColor> seen;
    for (int i = 0; i < 4; ++i) {
        seen << bubbleColour();
        settle(100);
        spinUntil([&] { return bubbleColour() != seen.last(); }, 10'000);
    }
    const qsizetype first = colours.indexOf(seen.first());
    ASSERT_NE(first, -1) << seen.first().name().toStdString();
    QList<QColor> expected;
    for (qsizetype i = 0; i < seen.size(); ++i)
        expected << colours[(first + i) % colours.size()];
    EXPECT_EQ(seen, expected);

    // Full screen it moves too.
    const QModelIndex index = list->messages()->index(list->messages()->rowCount() - 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
        list->delegate()->contentRect(index, list->visualRect(index)).center().toPoint());
    settle(50);
    auto* media = qobject_cast<FullScreenMedia*>(window->navigator->top()->page());
    ASSERT_NE(media, nullptr);
    ASSERT_TRUE(spinUntil([&] { return media->phase() == FullScreenMedia::Phase::shown; }, 10'000));
    ASSERT_NE(media->gif(), nullptr);
    const auto fullColour = [&] { return media->zoom()->picture().pixelColor(8, 6); };
    // The player's first frame comes back from the pool at any time; the next one is due a frame's
    // delay later on the test's clock, so the clock moves on while waiting for it.
    ASSERT_TRUE(spinUntil([&] { return !media->gif()->currentFrame().isNull(); }, 10'000));
    const QColor before = fullColour();
    spinUntil(
        [&] {
            settle(50);
            return fullColour() != before;
        },
        10'000);
    EXPECT_NE(fullColour(), before);
    window->navigator->top()->close();
    settle();

    // Calm mode: the bubble keeps its frame.
    user->state->preferences().setCalmMode(true);
    settle(100);
    const QColor still = bubbleColour();
    settle(300);
    EXPECT_EQ(bubbleColour(), still);
}

// Taps on the parts of bubbles reach the state: a reaction, the abusive-content warning's two links.
TEST_F(ConversationScreenTest, BubbleTapsReachTheirStateOperations)
{
    bootSeeded();
    Message& liked = addReceived(QStringLiteral("m9001"), QStringLiteral("see you at eight"), 1);
    liked.reaction = QStringLiteral("👍");
    addReceived(QStringLiteral("m9002"), QStringLiteral("you are pathetic"), 2);
    addReceived(QStringLiteral("m9003"), QStringLiteral("honestly pathetic"), 3);
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));

    // The flagged texts show the warning instead of their words; plain ones show none.
    EXPECT_TRUE(partOf(QStringLiteral("m9001"), BubbleHit::viewAnyway).isEmpty());
    ASSERT_FALSE(partOf(QStringLiteral("m9002"), BubbleHit::viewAnyway).isEmpty());

    // The reaction chip: the state's reaction with the same emoji takes it away again.
    ASSERT_TRUE(tap(QStringLiteral("m9001"), BubbleHit::reaction, QStringLiteral("👍")));
    EXPECT_FALSE(messageById(QStringLiteral("m9001"))->reaction.has_value());
    settle();
    EXPECT_TRUE(partOf(QStringLiteral("m9001"), BubbleHit::reaction, QStringLiteral("👍")).isEmpty());

    // "View anyway" shows that one message; the other stays behind its warning.
    ASSERT_TRUE(tap(QStringLiteral("m9002"), BubbleHit::viewAnyway));
    settle();
    EXPECT_EQ(user->loggedCount(QStringLiteral("safety"), QStringLiteral("revealed")), 1);
    EXPECT_TRUE(partOf(QStringLiteral("m9002"), BubbleHit::viewAnyway).isEmpty());
    EXPECT_FALSE(partOf(QStringLiteral("m9003"), BubbleHit::viewAnyway).isEmpty());

    // "Don't warn in this chat" mutes the warning for the peer.
    ASSERT_TRUE(tap(QStringLiteral("m9003"), BubbleHit::dontWarn));
    ASSERT_TRUE(spinUntil(
        [&] { return user->state->trust().safetyMutedChats().contains(QString::fromLatin1(kPeer)); },
        kNetworkWaitMs));
    settle();
    EXPECT_TRUE(partOf(QStringLiteral("m9003"), BubbleHit::dontWarn).isEmpty());

    // A press on one bubble released on another is no tap.
    Message* again
        = user->state->conversations().messageById(QStringLiteral("c1000"), QStringLiteral("m9001"));
    again->reaction = QStringLiteral("❤️");
    changed();
    user->state->changes().deliverNow();
    settle();
    const QRectF chip = partOf(QStringLiteral("m9001"), BubbleHit::reaction, QStringLiteral("❤️"));
    ASSERT_FALSE(chip.isEmpty());
    QTest::mousePress(screen->list()->viewport(), Qt::LeftButton, {}, chip.center().toPoint());
    QTest::mouseRelease(
        screen->list()->viewport(), Qt::LeftButton, {}, chip.center().toPoint() + QPoint(0, 60));
    EXPECT_EQ(messageById(QStringLiteral("m9001"))->reaction, QStringLiteral("❤️"));
}

// The chevron's menu and the long-press sheet offer what fits the message and run the chosen action.
TEST_F(ConversationScreenTest, MessageMenuAndActionSheetReachTheState)
{
    bootSeeded();
    addReceived(QStringLiteral("m9001"), QStringLiteral("see you at eight"), 1);
    Message& own = addReceived(QStringLiteral("m9002"), QStringLiteral("on my way"), 2);
    own.mine = true;
    own.wireId = QStringLiteral("w9002");
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));

    const auto entries = [&] {
        QStringList names;
        for (QAbstractButton* b : topPage()->findChildren<QAbstractButton*>()) {
            if (!b->objectName().startsWith(QStringLiteral("react:")))
                names << b->objectName();
        }
        return names.join(' ');
    };
    const auto choose = [&](const QString& value) {
        QAbstractButton* button = topPage()->findChild<QAbstractButton*>(value);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        return true;
    };

    // A received text: no edit and no deleting it for anyone else; a quick reaction reacts.
    ASSERT_TRUE(tap(QStringLiteral("m9001"), BubbleHit::chevron));
    settle();
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("messageMenu"));
    EXPECT_EQ(entries(), QStringLiteral("reply copy forward delme"));
    ASSERT_TRUE(choose(QStringLiteral("react:\U0001F44D")));
    EXPECT_EQ(messageById(QStringLiteral("m9001"))->reaction, QStringLiteral("\U0001F44D"));
    EXPECT_EQ(topPage(), screen);

    // Reply puts the message in the composer's reply target.
    ASSERT_TRUE(tap(QStringLiteral("m9001"), BubbleHit::chevron));
    settle();
    ASSERT_TRUE(choose(QStringLiteral("reply")));
    ASSERT_TRUE(screen->state().replyTarget().has_value());
    EXPECT_EQ(screen->state().replyTarget()->id, QStringLiteral("m9001"));

    // A tap beside the menu closes it without running anything.
    ASSERT_TRUE(tap(QStringLiteral("m9002"), BubbleHit::chevron));
    settle();
    EXPECT_EQ(entries(), QStringLiteral("reply copy forward edit delme delthem unsend"));
    QTest::mouseClick(window->navigator->top()->frame(), Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_EQ(topPage(), screen);
    ASSERT_NE(messageById(QStringLiteral("m9002")), nullptr);

    // A right click opens the sheet's actions as a menu where the pointer is.
    {
        const QPoint at = partOf(QStringLiteral("m9002"), BubbleHit::frame).center().toPoint();
        QWidget* viewport = screen->list()->viewport();
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &menu);
        settle();
        ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("messageMenu"));
        EXPECT_EQ(entries(), QStringLiteral("reply copy edit forward delme delthem unsend"));
        const QRect card = window->navigator->top()->page()->geometry();
        const QPoint pointer = window->navigator->mapFromGlobal(viewport->mapToGlobal(at));
        EXPECT_TRUE(card.adjusted(-4, -4, 4, 4).contains(pointer));
        QTest::mouseClick(window->navigator->top()->frame(), Qt::LeftButton, {}, QPoint(5, 5));
        settle();
        EXPECT_EQ(topPage(), screen);
    }

    // A long press on my message opens the sheet; "Delete for me" removes it.
    const QRectF frame = partOf(QStringLiteral("m9002"), BubbleHit::frame);
    ASSERT_FALSE(frame.isEmpty());
    QTest::mousePress(screen->list()->viewport(), Qt::LeftButton, {}, frame.center().toPoint());
    settle(MessageListView::kLongPressMs + 100);
    QTest::mouseRelease(screen->list()->viewport(), Qt::LeftButton, {}, frame.center().toPoint());
    settle();
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("messageActions"));
    EXPECT_EQ(entries(), QStringLiteral("reply copy edit forward delme delthem unsend"));
    ASSERT_TRUE(choose(QStringLiteral("delme")));
    EXPECT_EQ(messageById(QStringLiteral("m9002")), nullptr);
}

// The header's and the composer's controls and the messages are Tab stops in the order they stand,
// each ringed when the keyboard reaches it; on the messages the arrow keys move from one to the
// next, and the menu key or Shift+F10 opens the actions of the one the keyboard is on.
TEST_F(ConversationScreenTest, TabReachesTheControlsAndTheMessagesInTheOrderTheyStand)
{
    bootSeeded();
    addReceived(QStringLiteral("m9001"), QStringLiteral("see you at eight"), 1);
    addReceived(QStringLiteral("m9002"), QStringLiteral("on my way"), 2);
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));
    auto* ring = new FocusRing(window->root);
    MessageListView* list = screen->list();

    const auto nameOf = [&](QWidget* w) { return w == list ? QStringLiteral("messages") : w->objectName(); };
    QWidget* first = screen->findChild<QWidget*>(QStringLiteral("voiceCall"));
    ASSERT_NE(first, nullptr);
    first->setFocus(Qt::TabFocusReason);
    QStringList order;
    QHash<QString, QWidget*> ringed;
    for (int i = 0; i < 24 && QApplication::focusWidget(); ++i) {
        QWidget* focused = QApplication::focusWidget();
        order << nameOf(focused);
        ringed.insert(nameOf(focused), ring->target());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    const QStringList wanted{QStringLiteral("voiceCall"), QStringLiteral("videoCall"), QStringLiteral("menu"),
        QStringLiteral("messages"), QStringLiteral("attach"), QStringLiteral("timerButton"),
        QStringLiteral("composerField"), QStringLiteral("emojiButton"), QStringLiteral("sendButton")};
    qsizetype at = 0;
    for (const QString& name : wanted) {
        const qsizetype found = order.indexOf(name, at);
        EXPECT_GE(found, at) << name.toStdString() << " in " << order.join(' ').toStdString();
        at = std::max(at, found + 1);
    }
    for (const char* button : {"voiceCall", "menu", "attach", "sendButton"}) {
        const QString name = QString::fromLatin1(button);
        EXPECT_EQ(ringed.value(name), screen->findChild<QWidget*>(name)) << button;
    }
    // The list rings its message, not itself.
    EXPECT_EQ(ringed.value(QStringLiteral("messages")), nullptr);

    // On the messages: the newest first, Up to the one before, the menu key opens its actions.
    list->setFocus(Qt::TabFocusReason);
    settle();
    ASSERT_EQ(list->currentIndex().row(), list->model()->rowCount() - 1);
    QTest::keyClick(list, Qt::Key_Up);
    const int before = list->currentIndex().row();
    EXPECT_EQ(before, list->model()->rowCount() - 2);
    QSignalSpy menus(list, &MessageListView::bubbleContextMenu);
    QTest::keyClick(list, Qt::Key_Menu);
    settle();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.first().first().toString(), QStringLiteral("m9001"));
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("messageMenu"));
    QTest::keyClick(window->navigator->top()->page(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(topPage(), screen);
    list->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    settle();
    EXPECT_EQ(menus.size(), 2);
    EXPECT_EQ(window->navigator->top()->name(), QStringLiteral("messageMenu"));

    // Enter presses a focused header button as a click does.
    QTest::keyClick(window->navigator->top()->page(), Qt::Key_Escape);
    settle();
    auto* menuButton = screen->findChild<QAbstractButton*>(QStringLiteral("menu"));
    QSignalSpy clicks(menuButton, &QAbstractButton::clicked);
    menuButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(menuButton, Qt::Key_Return);
    EXPECT_EQ(clicks.size(), 1);
}

// My message's tick stands whole below the bubble at a size that reads, and says in words what it
// shows, in a tooltip.
TEST_F(ConversationScreenTest, TheStatusTickSaysItsStatusInATooltip)
{
    bootSeeded();
    Message& own = addReceived(QStringLiteral("m9003"), QStringLiteral("on my way"), 2);
    own.mine = true;
    own.status = MessageStatus::read;
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));
    const QRectF frame = partOf(QStringLiteral("m9003"), BubbleHit::frame);
    ASSERT_FALSE(frame.isEmpty());
    QWidget* viewport = screen->list()->viewport();

    // The glyph's ink below the bubble's end: at least 12 px high, inside the message's row.
    MessageListModel* model = screen->list()->messages();
    QRect row;
    for (int r = 0; r < model->rowCount(); ++r) {
        if (model->data(model->index(r), MessageListModel::IdRole).toString() == u"m9003")
            row = screen->list()->visualRect(model->index(r));
    }
    ASSERT_FALSE(row.isEmpty());
    const QImage shot = viewport->grab().toImage();
    const QColor ground = shot.pixelColor(
        (QPointF(frame.right() - 48, frame.bottom() + 12) * shot.devicePixelRatio()).toPoint());
    const InkRows tick = inkRows(shot,
        QRect(QPoint(int(frame.right()) - 30, int(frame.bottom()) + 1),
            QPoint(int(frame.right()), std::min(row.bottom() + 8, viewport->height() - 1))),
        ground);
    ASSERT_GE(tick.top, 0) << "no tick under the bubble";
    EXPECT_GE(tick.height(), 12);
    EXPECT_LT(tick.bottom, row.bottom());

    // The tick stands under the bubble's end.
    const QPoint onTick(int(frame.right()) - 7, int(frame.bottom()) + 8);
    QHelpEvent over(QEvent::ToolTip, onTick, viewport->mapToGlobal(onTick));
    QApplication::sendEvent(viewport, &over);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Read"));
    QToolTip::hideText();
    const QPoint inside = frame.center().toPoint();
    QHelpEvent elsewhere(QEvent::ToolTip, inside, viewport->mapToGlobal(inside));
    QApplication::sendEvent(viewport, &elsewhere);
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::text().isEmpty(); }, 5000));
}

// The quick icons stand beside every bubble the setting allows and each reaches its action; a
// sideways drag past the threshold replies or, on my editable text, opens the edit dialog.
TEST_F(ConversationScreenTest, QuickIconsAndSwipesReachTheState)
{
    bootSeeded();
    addReceived(QStringLiteral("m9001"), QStringLiteral("see you at eight"), 1);
    Message& own = addReceived(QStringLiteral("m9002"), QStringLiteral("on my way"), 2);
    own.mine = true;
    own.wireId = QStringLiteral("w9002");
    changed();
    user->state->changes().deliverNow();
    user->state->core().spawn(
        user->state->preferences().setQuickActions({QStringLiteral("reply"), QStringLiteral("react")}));
    ASSERT_TRUE(
        spinUntil([&] { return user->state->preferences().quickActions().size() == 2; }, kNetworkWaitMs));
    open(*user, QStringLiteral("c1000"));

    // "forward" is not in the setting; received icons stand right of the bubble, mine left of it.
    EXPECT_TRUE(partOf(QStringLiteral("m9001"), BubbleHit::quickIcon, QStringLiteral("forward")).isEmpty());
    const QRectF react = partOf(QStringLiteral("m9001"), BubbleHit::quickIcon, QStringLiteral("react"));
    const QRectF reply = partOf(QStringLiteral("m9001"), BubbleHit::quickIcon, QStringLiteral("reply"));
    ASSERT_FALSE(react.isEmpty());
    EXPECT_LT(react.left(), reply.left());
    EXPECT_GE(react.left(), partOf(QStringLiteral("m9001"), BubbleHit::frame).right());
    EXPECT_LE(partOf(QStringLiteral("m9002"), BubbleHit::quickIcon, QStringLiteral("reply")).right(),
        partOf(QStringLiteral("m9002"), BubbleHit::frame).left());

    ASSERT_TRUE(tap(QStringLiteral("m9001"), BubbleHit::quickIcon, QStringLiteral("reply")));
    ASSERT_TRUE(screen->state().replyTarget().has_value());
    EXPECT_EQ(screen->state().replyTarget()->id, QStringLiteral("m9001"));
    ASSERT_TRUE(tap(QStringLiteral("m9001"), BubbleHit::quickIcon, QStringLiteral("react")));
    settle();
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("reactionSheet"));
    auto* heart = topPage()->findChild<QAbstractButton*>(QStringLiteral("react:❤️"));
    ASSERT_NE(heart, nullptr);
    QTest::mouseClick(heart, Qt::LeftButton);
    settle();
    EXPECT_EQ(messageById(QStringLiteral("m9001"))->reaction, QStringLiteral("❤️"));
    EXPECT_EQ(topPage(), screen);

    // Swipes: a drag moved in steps, as a hand does.
    QWidget* viewport = screen->list()->viewport();
    const auto drag = [&](const QString& id, double dx) {
        const QPoint from = partOf(id, BubbleHit::frame).center().toPoint();
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 8; ++step) {
            const QPointF at = from + QPointF(dx * step / 8, 2);
            QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
        }
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, from + QPoint(int(dx), 2));
        settle();
    };
    const double width = viewport->width();
    screen->state().setReplyTarget(std::nullopt);
    // Short of the threshold nothing happens, and the bubble is back in its place.
    drag(QStringLiteral("m9002"), 0.2 * width);
    EXPECT_FALSE(screen->state().replyTarget().has_value());
    EXPECT_EQ(screen->list()->swipeOffset(QStringLiteral("m9002")), 0);
    drag(QStringLiteral("m9002"), 0.35 * width);
    ASSERT_TRUE(screen->state().replyTarget().has_value());
    EXPECT_EQ(screen->state().replyTarget()->id, QStringLiteral("m9002"));
    EXPECT_EQ(topPage(), screen);
    // The edit way: a received message does not move, my own text opens the edit dialog.
    drag(QStringLiteral("m9001"), -0.35 * width);
    EXPECT_EQ(topPage(), screen);
    drag(QStringLiteral("m9002"), -0.35 * width);
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("editMessage"));

    // In the edit dialog, as in the composer: Shift+Enter breaks the line, Enter saves.
    auto* field = topPage()->findChild<QPlainTextEdit*>(QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    field->moveCursor(QTextCursor::End);
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral("soon"));
    EXPECT_EQ(window->navigator->top()->name(), QStringLiteral("editMessage"));
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    EXPECT_EQ(topPage(), screen);
    EXPECT_TRUE(spinUntil(
        [&] { return messageById(QStringLiteral("m9002"))->text == u"on my way\nsoon"; }, kNetworkWaitMs));
}

// A group's header names who types, the band follows a call running there, and the pinned bar shows
// the newest pin.
TEST_F(ConversationScreenTest, GroupHeaderBandsFollowCallsPinsAndTyping)
{
    constexpr const char* kOther = "5e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a21";
    const QString gid = QStringLiteral("crew");
    Conversation crew(
        Contact{Group::convIdFor(gid), QStringLiteral("Crew"), QString(), false, std::nullopt, false}, {});
    for (int i = 0; i < 2; ++i) {
        Message m(QStringLiteral("g%1").arg(i), QStringLiteral("group line %1").arg(i), i == 1,
            QDateTime::fromMSecsSinceEpoch(kStartWallMs - 86'400'000 + i * 60'000));
        m.wireId = QStringLiteral("w-g%1").arg(i);
        if (i == 0)
            m.senderId = QString::fromLatin1(kPeer);
        crew.messages << m;
    }
    bootSeeded(false, false, 0, {crew});
    Conversation* c = user->state->conversations().conversationById(Group::convIdFor(gid));
    ASSERT_NE(c, nullptr);
    Group group;
    group.gid = gid;
    group.name = QStringLiteral("Crew");
    group.members = {user->state->account().accountId().value_or(QStringLiteral("me")),
        QString::fromLatin1(kPeer), QString::fromLatin1(kOther)};
    group.pins = {QStringLiteral("w-g0"), QStringLiteral("w-gone"), QStringLiteral("w-g1")};
    c->group = group;
    c->typingMembers = {QString::fromLatin1(kOther), QString::fromLatin1(kPeer)};
    open(*user, Group::convIdFor(gid));

    // Two typing, named in a steady order through the group labels.
    EXPECT_EQ(screen->statusText(),
        L10n::isolate(QStringLiteral(":Ava")) + QStringLiteral(", ") + L10n::isolate(QStringLiteral("5e1d2c"))
            + QStringLiteral(" are typing\u2026"));
    EXPECT_EQ(screen->pinnedText(), QStringLiteral("group line 1 +2"));
    EXPECT_TRUE(screen->groupCallButtonText().isEmpty());
    EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("voiceCall"))->isHidden());

    // A pin whose message is not loaded; one pin shows no count.
    c = user->state->conversations().conversationById(Group::convIdFor(gid));
    c->group->pins = {QStringLiteral("w-g1"), QStringLiteral("w-gone")};
    user->state->changes().post(ChangeKind::groups);
    user->state->changes().deliverNow();
    EXPECT_EQ(screen->pinnedText(), QStringLiteral("Pinned message +1"));
    c->group->pins = {QStringLiteral("w-g0")};
    c->typingMembers = {QString::fromLatin1(kOther)};
    user->state->changes().post(ChangeKind::groups);
    changed(ConversationChange::typing, c->contact.id);
    user->state->changes().deliverNow();
    EXPECT_EQ(screen->pinnedText(), QStringLiteral("group line 0"));
    EXPECT_EQ(
        screen->statusText(), L10n::isolate(QStringLiteral("5e1d2c")) + QStringLiteral(" is typing\u2026"));

    // A call runs in the group: no call buttons, the band offers to join; once in it, to return.
    GroupCallEngine& engine = user->state->calls().groupEngine();
    engine.calls.insert(gid, GroupCallInfo{QStringLiteral("cid1"), true, {QString::fromLatin1(kPeer)}});
    user->state->changes().post(ChangeKind::calls);
    user->state->changes().deliverNow();
    EXPECT_EQ(screen->groupCallButtonText(), QStringLiteral("Join"));
    EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("voiceCall"))->isHidden());
    engine.phase = GroupCallPhase::active;
    engine.gid = gid;
    user->state->changes().post(ChangeKind::calls);
    user->state->changes().deliverNow();
    EXPECT_EQ(screen->groupCallButtonText(), QStringLiteral("Return"));
    engine.phase = GroupCallPhase::idle;
    engine.gid.reset();
    engine.calls.clear();
    user->state->changes().post(ChangeKind::calls);
    user->state->changes().deliverNow();
    EXPECT_TRUE(screen->groupCallButtonText().isEmpty());
}

// The composer's timer button reaches view once and both timers; an attached picture takes them along.
TEST_F(ConversationScreenTest, TimerSheetsAndAttachReachTheState)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    const auto click = [&](const char* name) {
        QAbstractButton* button = topPage()->findChild<QAbstractButton*>(QString::fromUtf8(name));
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        return true;
    };
    auto* timer = screen->findChild<GlyphButton*>(QStringLiteral("timerButton"));
    ASSERT_NE(timer, nullptr);

    // View once flips in place; the sheet stays open.
    QTest::mouseClick(timer, Qt::LeftButton);
    settle();
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("timerMenu"));
    ASSERT_TRUE(click("View once"));
    EXPECT_TRUE(screen->state().viewOnce());
    EXPECT_EQ(window->navigator->top()->name(), QStringLiteral("timerMenu"));
    EXPECT_EQ(timer->glyph(), ChatGlyph::timerFilled);

    // The next message's timer.
    ASSERT_TRUE(click("Disappear message"));
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("nextMessageTimer"));
    ASSERT_TRUE(click("10 seconds"));
    EXPECT_EQ(screen->state().nextMessageTimer(), 10);
    EXPECT_EQ(topPage(), screen);

    // The chat-wide timer, with its snack; choosing it again changes nothing.
    QTest::mouseClick(timer, Qt::LeftButton);
    settle();
    ASSERT_TRUE(click("Disappear chat"));
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("disappearingSheet"));
    ASSERT_TRUE(click("1 day"));
    EXPECT_EQ(snackText(), QStringLiteral("Disappearing messages set to 1 day"));
    ASSERT_TRUE(spinUntil(
        [&] { return user->state->conversations().disappearForId(QStringLiteral("c1000")) == 86400; },
        kNetworkWaitMs));

    // A picked picture goes out view-once with the timer, and the composer's options reset.
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("beach.png"));
    {
        QFile file(picture);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pngOf(QSize(40, 30), Qt::blue));
    }
    // Three picked: the middle one is one byte over the picker's limit and is refused on its own.
    attach::Services services;
    services.pickMedia = [&](QWidget*, attach::Chosen chosen) {
        chosen({attach::Picked{picture, {}, QStringLiteral("image/png"), {}, {}},
            attach::Picked{{}, QStringLiteral("huge.jpg"), {}, QByteArray(19'995'905, 'x'), {}},
            attach::Picked{picture, {}, {}, {}, {}}});
    };
    screen->setAttachServices(services);
    const int before = int(conversation().messages.size());
    QTest::mouseClick(screen->findChild<QAbstractButton*>(QStringLiteral("attach")), Qt::LeftButton);
    settle();
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("attachSheet"));
    ASSERT_TRUE(click("Photo"));
    ASSERT_TRUE(spinUntil([&] { return int(conversation().messages.size()) == before + 2; }, kNetworkWaitMs));
    EXPECT_EQ(snackText(), QStringLiteral("Files up to 20 MB can be sent \u2014 this one is 20.0 MB."));
    for (int i : {1, 2}) {
        const Message& sent = conversation().messages[before + i - 1];
        EXPECT_EQ(sent.mediaKind, MediaKind::image);
        EXPECT_EQ(sent.mediaName, QStringLiteral("beach.png"));
        EXPECT_TRUE(sent.viewOnce);
        EXPECT_GT(sent.expiresAt, 0);
    }
    EXPECT_FALSE(screen->state().viewOnce());
    EXPECT_EQ(screen->state().nextMessageTimer(), 0);

    // Through "File": a GIF by its first bytes goes as a picture, a document as a file of its type.
    services.pickFiles = [&](QWidget*, const QStringList& extensions, attach::Chosen chosen) {
        EXPECT_TRUE(extensions.isEmpty());
        chosen({attach::Picked{{}, QStringLiteral("noext"), {}, QByteArray("GIF89a") + QByteArray(40, 0), {}},
            attach::Picked{{}, QStringLiteral("report.PDF"), {}, QByteArray("%PDF-1.4"), {}}});
    };
    screen->setAttachServices(services);
    QTest::mouseClick(screen->findChild<QAbstractButton*>(QStringLiteral("attach")), Qt::LeftButton);
    settle();
    ASSERT_TRUE(click("File"));
    ASSERT_TRUE(spinUntil([&] { return int(conversation().messages.size()) == before + 4; }, kNetworkWaitMs));
    EXPECT_EQ(conversation().messages[before + 2].contentType, QStringLiteral("image/gif"));
    EXPECT_EQ(conversation().messages[before + 3].mediaKind, MediaKind::file);
    EXPECT_EQ(conversation().messages[before + 3].contentType, QStringLiteral("application/pdf"));
}

// A contact's safety number changed: the line is in the chat and the row's preview at once, and the
// row is marked until the chat is opened.
TEST_F(ConversationScreenTest, AChangedSafetyNumberIsToldInTheChatAndMarksTheRowUntilSeen)
{
    bootSeeded();
    ChatsScreen chats(*user->state);
    const auto row = [&] {
        for (int i = 0; i < 200; ++i) {
            const chatrow::RowView view = chats.rowView(i);
            if (view.contactId == QStringLiteral("c1000"))
                return view;
        }
        return chatrow::RowView();
    };
    EXPECT_FALSE(row().keyChanged);
    user->state->trust().identityChanged(QString::fromLatin1(kPeer));
    settle();
    EXPECT_TRUE(row().keyChanged);
    ASSERT_TRUE(conversation().messages.last().system);
    EXPECT_TRUE(row().preview.endsWith(QStringLiteral("\u2069's safety number has changed")))
        << row().preview.toStdString();

    open(*user, QStringLiteral("c1000"));
    EXPECT_FALSE(row().keyChanged);
}

// A verified contact's safety number changed: Enter asks rather than sends. The text stays through
// "Verify" (the safety number opens); "Send anyway" sends it.
TEST_F(ConversationScreenTest, AHeldSendAsksAndKeepsTheTextUntilTheUserChooses)
{
    bootSeeded();
    const QString peer = QString::fromLatin1(kPeer);
    user->state->trust().setVerified(peer, true);
    user->state->trust().identityChanged(peer);
    open(*user, QStringLiteral("c1000"));
    ComposerField* field = screen->field();
    QTest::keyClicks(field, QStringLiteral("are you there?"));
    const auto enterAsks = [&] {
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        return window->navigator->top()->name() == QStringLiteral("heldSend");
    };
    ASSERT_TRUE(enterAsks());
    ASSERT_TRUE(tap("cancelButton"));
    EXPECT_EQ(window->navigator->top()->name(), QStringLiteral("safetyNumber"));
    window->navigator->maybePop();
    settle();
    EXPECT_EQ(field->toPlainText(), QStringLiteral("are you there?"));
    EXPECT_FALSE(conversation().messages.last().mine);

    ASSERT_TRUE(enterAsks());
    ASSERT_TRUE(tap("confirmButton"));
    EXPECT_TRUE(spinUntil(
        [&] { return lastText(*user, QStringLiteral("c1000")) == QStringLiteral("are you there?"); },
        kNetworkWaitMs));
    EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_FALSE(user->state->trust().sendHeld(peer));
}

// A block, whole or in part, shows in the header, on the chat row and in the menu, which offers to
// lift it; the sheet says blocks are this device's own.
TEST_F(ConversationScreenTest, ABlockShowsInTheHeaderTheRowAndTheMenu)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    const QString peer = QString::fromLatin1(kPeer);
    ChatsScreen chats(*user->state);
    const auto rowMark = [&] {
        for (int row = 0; row < 200; ++row) {
            const chatrow::RowView view = chats.rowView(row);
            if (view.contactId == QStringLiteral("c1000"))
                return view.blockMark;
        }
        return QStringLiteral("(no row)");
    };
    const auto menuLabels = [&] {
        QTest::mouseClick(screen->findChild<QAbstractButton*>(QStringLiteral("menu")), Qt::LeftButton);
        settle();
        QStringList out;
        for (QAbstractButton* b : topPage()->findChildren<QAbstractButton*>())
            out << b->text();
        return out;
    };
    const QString before = screen->statusText();
    EXPECT_EQ(rowMark(), QString());

    struct Step {
        const char* name;
        std::function<void()> act;
        QString shown; // in the header and on the row; empty: no block
    };
    const Step steps[] = {
        {"audio calls", [&] { user->state->trust().setBlockFlag(peer, TrustCenter::kBlockAudio, true); },
            QStringLiteral("Audio calls blocked")},
        {"and messages", [&] { user->state->trust().setBlockFlag(peer, TrustCenter::kBlockMessages, true); },
            QStringLiteral("Messages and audio calls blocked")},
        {"everything", [&] { user->state->trust().setBlocked(peer, true); }, QStringLiteral("Blocked")},
        {"lifted", [&] { user->state->trust().clearAllBlocks(peer); }, QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        settle();
        EXPECT_EQ(screen->statusText(), step.shown.isEmpty() ? before : step.shown);
        EXPECT_EQ(rowMark(), step.shown);
        const QStringList labels = menuLabels();
        EXPECT_EQ(labels.contains(QStringLiteral("Unblock")), !step.shown.isEmpty())
            << labels.join('|').toStdString();
        EXPECT_EQ(labels.contains(QStringLiteral("Block")), step.shown.isEmpty());
        window->navigator->maybePop();
        settle();
    }

    // The sheet says in one line that the block is this device's.
    conversationmenu::run(screen, *user->state, QStringLiteral("c1000"), QStringLiteral("block"));
    settle();
    auto* note = topPage()->findChild<ThemedLabel*>(QStringLiteral("perDeviceNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->plainText(), L10n().t("block_per_device"));
}

// The header's menu: its items follow the chat's state, protection toggles with its snack, and
// clearing asks first.
TEST_F(ConversationScreenTest, HeaderMenuTogglesProtectionAndClearsAfterAsking)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    auto* menu = screen->findChild<QAbstractButton*>(QStringLiteral("menu"));
    ASSERT_NE(menu, nullptr);
    const auto openMenu = [&] {
        QTest::mouseClick(menu, Qt::LeftButton);
        settle();
        return window->navigator->top()->name() == QStringLiteral("chatMenu");
    };
    const auto labels = [&] {
        QStringList out;
        for (QAbstractButton* b : topPage()->findChildren<QAbstractButton*>())
            out << b->text();
        return out.join(QStringLiteral(" | "));
    };
    const auto choose = [&](const char* name) {
        QAbstractButton* button = topPage()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        return true;
    };

    ASSERT_TRUE(openMenu());
    EXPECT_EQ(labels(),
        QStringLiteral(
            "Edit name | Search chat | Verify safety number | Block | Report | Disable Screen Shot | "
            "Disappearing messages | Ringtone | Clear chat | Delete conversation"));
    ASSERT_TRUE(choose("protect"));
    EXPECT_TRUE(user->state->trust().isProtectedByMe(QString::fromLatin1(kPeer)));
    EXPECT_TRUE(snackText().startsWith(QStringLiteral("Screenshot protection on")));
    ASSERT_TRUE(openMenu());
    EXPECT_TRUE(labels().contains(QStringLiteral("Enable Screen Shot")));

    // Clearing: "Cancel" keeps the messages, the confirmation removes them and the screen stays.
    ASSERT_TRUE(choose("clear"));
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("clearChat"));
    ASSERT_TRUE(choose("cancelButton"));
    EXPECT_FALSE(conversation().messages.isEmpty());
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(choose("clear"));
    ASSERT_TRUE(choose("confirmButton"));
    EXPECT_TRUE(conversation().messages.isEmpty());
    EXPECT_EQ(topPage(), screen);

    // The ringtone sheet stays open while the mark moves; "Default" removes the contact's entry.
    const QString peer = QString::fromLatin1(kPeer);
    const auto marked = [&](const char* name) {
        auto* row = topPage()->findChild<QAbstractButton*>(QString::fromLatin1(name));
        return row && row->isChecked();
    };
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(choose("ringtone"));
    ASSERT_EQ(window->navigator->top()->name(), QStringLiteral("ringtoneSheet"));
    EXPECT_TRUE(marked("ringtone:default"));
    ASSERT_TRUE(choose("ringtone:pulse"));
    EXPECT_EQ(user->state->calls().contactRingtones().valueOr(peer, QString()), QStringLiteral("pulse"));
    EXPECT_EQ(window->navigator->top()->name(), QStringLiteral("ringtoneSheet"));
    EXPECT_TRUE(marked("ringtone:pulse"));
    EXPECT_FALSE(marked("ringtone:default"));
    ASSERT_TRUE(choose("ringtone:default"));
    EXPECT_TRUE(user->state->calls().contactRingtones().valueOr(peer, QString()).isEmpty());
    EXPECT_TRUE(marked("ringtone:default"));
}

// The list follows typed changes row by row: the peer's typing adds no row (its indicator stands
// below them), a received text comes in as one row in its place, an edit and a reaction report one
// row changed each and a delete removes one; nothing resets the list or reports every row changed.
TEST_F(ConversationScreenTest, TypedChangesTouchOnlyTheirRows)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListModel* model = screen->list()->messages();
    const auto idAt
        = [&](int row) { return model->data(model->index(row), MessageListModel::IdRole).toString(); };
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    const int rows = model->rowCount();
    const QString peer = QString::fromLatin1(kPeer);

    MessengerTestSeam::takeInTyping(user->state->messenger(), peer, true);
    settle(50);
    EXPECT_EQ(model->rowCount(), rows);
    EXPECT_TRUE(model->typing());
    EXPECT_FALSE(screen->list()->typingRect().isEmpty());
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_TRUE(changed.isEmpty());

    // The text ends the typing: the indicator goes, the text is the newest row.
    awaitTask(MessengerTestSeam::takeInText(
        user->state->messenger(), peer, QStringLiteral("w-typed-1"), QStringLiteral("just in")));
    settle(50);
    ASSERT_EQ(model->rowCount(), rows + 1);
    EXPECT_FALSE(model->typing());
    EXPECT_TRUE(screen->list()->typingRect().isEmpty());
    ASSERT_NE(model->messageAt(rows), nullptr);
    EXPECT_EQ(model->messageAt(rows)->text, QStringLiteral("just in"));
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(changed.isEmpty());

    const QString mine = QStringLiteral("m2198");
    ASSERT_EQ(idAt(rows - 2), mine);
    user->state->messenger().editMessage(QStringLiteral("c1000"), mine, QStringLiteral("said better"));
    settle(50);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), rows - 2);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), rows - 2);
    EXPECT_EQ(model->messageAt(rows - 2)->text, QStringLiteral("said better"));

    // A reaction reports its own row changed, and no other.
    const QString theirs = QStringLiteral("m2199");
    ASSERT_EQ(idAt(rows - 1), theirs);
    user->state->messenger().react(QStringLiteral("c1000"), theirs, QStringLiteral("\U0001F44D"));
    settle(50);
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[1][0].value<QModelIndex>().row(), rows - 1);
    EXPECT_EQ(changed[1][1].value<QModelIndex>().row(), rows - 1);

    user->state->messenger().deleteForMe(QStringLiteral("c1000"), mine);
    settle(50);
    EXPECT_EQ(model->rowCount(), rows);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(idAt(rows - 2), theirs);
    EXPECT_EQ(changed.size(), 2);
    EXPECT_TRUE(resets.isEmpty());

    // The open conversation marked the received text read.
    settle(100);
    EXPECT_EQ(conversation().unread, 0);
}

// While the peer types, the indicator stands right below the newest row; a message arriving
// meanwhile goes above it.
TEST_F(ConversationScreenTest, TypingIndicatorStaysBelowTheNewestRow)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    MessageListModel* model = list->messages();
    const auto idAt
        = [&](int row) { return model->data(model->index(row), MessageListModel::IdRole).toString(); };
    const auto below = [&](int row) { return list->visualRect(model->index(row)).bottom() + 1; };
    const int messages = model->rowCount();
    EXPECT_TRUE(list->typingRect().isEmpty());
    user->state->conversations().conversationById(QStringLiteral("c1000"))->typing = true;
    changed(ConversationChange::typing);
    user->state->changes().deliverNow();
    ASSERT_EQ(model->rowCount(), messages);
    EXPECT_EQ(list->typingRect().top(), below(messages - 1));
    EXPECT_EQ(list->typingRect().height(), BubbleDelegate::kTypingHeight);
    EXPECT_EQ(idAt(messages - 1), conversation().messages.last().id);

    addReceived(QStringLiteral("m9100"), QStringLiteral("almost there"), 5);
    user->state->changes().appended(QStringLiteral("c1000"), QStringLiteral("m9100"));
    user->state->changes().deliverNow();
    settle(50);
    ASSERT_EQ(model->rowCount(), messages + 1);
    EXPECT_EQ(idAt(messages), QStringLiteral("m9100"));
    EXPECT_EQ(list->typingRect().top(), below(messages));
    EXPECT_EQ(list->offset(), 0);

    user->state->conversations().conversationById(QStringLiteral("c1000"))->typing = false;
    changed(ConversationChange::typing);
    user->state->changes().deliverNow();
    ASSERT_EQ(model->rowCount(), messages + 1);
    EXPECT_EQ(idAt(messages), QStringLiteral("m9100"));
    EXPECT_TRUE(list->typingRect().isEmpty());
}

// Rows keep their measured heights from one layout to the next (every new row lays them all out
// again), but not past a change: a message edited into a longer text, or the list made narrower, is
// measured again.
TEST_F(ConversationScreenTest, ARowIsMeasuredAgainAfterItChanges)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    MessageListModel* model = list->messages();
    const QString mine = QStringLiteral("m2198");
    const auto height = [&] {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->idAt(row) == mine)
                return list->visualRect(model->index(row)).height();
        }
        return -1;
    };
    const QString peer = QString::fromLatin1(kPeer);
    const int before = height();
    ASSERT_GT(before, 0);

    user->state->messenger().editMessage(
        QStringLiteral("c1000"), mine, QStringLiteral("one\ntwo\nthree\nfour\nfive"));
    settle(50);
    awaitTask(MessengerTestSeam::takeInText(
        user->state->messenger(), peer, QStringLiteral("w-measure-1"), QStringLiteral("after the edit")));
    settle(50);
    const int edited = height();
    EXPECT_GT(edited, before);

    // Narrower, the long text wraps onto more lines.
    user->state->messenger().editMessage(
        QStringLiteral("c1000"), mine, QStringLiteral("word ").repeated(60).trimmed());
    settle(50);
    awaitTask(MessengerTestSeam::takeInText(
        user->state->messenger(), peer, QStringLiteral("w-measure-2"), QStringLiteral("wider")));
    settle(50);
    const int wide = height();
    window->root->resize(300, 760);
    window->navigator->setGeometry(window->root->rect());
    settle(50);
    EXPECT_GT(height(), wide);
}

// A bubble's frame is blitted from a picture drawn once: the list looks as it does with every frame
// drawn in place, at device scales 1 and 2.
TEST_F(ConversationScreenTest, BubbleFramesFromPicturesLookAsDrawnInPlace)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    BubbleDelegate* delegate = list->delegate();
    delegate->setRowPictures(false); // each frame painted, not a row's picture blitted
    for (const double dpr : {1.0, 2.0}) {
        const auto render = [&](bool pictures) {
            delegate->setFramePictures(pictures);
            QImage image(list->viewport()->size() * dpr, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::white);
            list->viewport()->render(&image);
            return image;
        };
        const QImage inPlace = render(false);
        EXPECT_EQ(delegate->framePictureCount(), 0);
        render(true);
        // Own and received bubbles of one size each: a picture apiece, shared by the rows.
        EXPECT_GE(delegate->framePictureCount(), 2) << "scale " << dpr;
        const QImage blitted = render(true); // from the pictures kept
        int worst = 0;
        for (int y = 0; y < inPlace.height(); ++y) {
            const auto* a = reinterpret_cast<const QRgb*>(inPlace.constScanLine(y));
            const auto* b = reinterpret_cast<const QRgb*>(blitted.constScanLine(y));
            for (int x = 0; x < inPlace.width(); ++x) {
                worst = std::max({worst, std::abs(qRed(a[x]) - qRed(b[x])),
                    std::abs(qGreen(a[x]) - qGreen(b[x])), std::abs(qBlue(a[x]) - qBlue(b[x]))});
            }
        }
        // Blending the shadow and the fill into the picture first rounds differently by a step or two.
        EXPECT_LE(worst, 2) << "scale " << dpr;
    }
}

// The largest difference of a colour channel between two pictures of one size.
int worstDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    if (x.size() != y.size())
        return 255;
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            worst = std::max({worst, std::abs(qRed(p[col]) - qRed(q[col])),
                std::abs(qGreen(p[col]) - qGreen(q[col])), std::abs(qBlue(p[col]) - qBlue(q[col]))});
        }
    }
    return worst;
}

// Still rows are blitted from pictures painted once: the list looks as it does painted in place, a
// row reported changed (an edit, a reaction) or a new theme is painted anew rather than shown as it
// was, and a scaled screen paints its rows in place.
TEST_F(ConversationScreenTest, RowPicturesLookAsPaintedInPlaceAndFollowChanges)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    BubbleDelegate* delegate = list->delegate();
    const auto render = [&](bool pictures, double dpr) {
        delegate->setRowPictures(pictures);
        QImage image(list->viewport()->size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::white);
        list->viewport()->render(&image);
        return image;
    };
    const int paintedBefore = delegate->rowPicturesPainted();
    render(true, 2);
    EXPECT_EQ(delegate->rowPicturesPainted(), paintedBefore);
    const QImage inPlace = render(false, 1);
    render(true, 1);
    EXPECT_GE(delegate->rowPictureCount(), 5);
    const int painted = delegate->rowPicturesPainted();
    QImage kept = render(true, 1);
    EXPECT_EQ(delegate->rowPicturesPainted(), painted);
    EXPECT_LE(worstDifference(inPlace, kept), 2);

    const QString mine = QStringLiteral("m2198");
    const QString theirs = QStringLiteral("m2199");
    user->state->messenger().editMessage(QStringLiteral("c1000"), mine, QStringLiteral("said better"));
    user->state->messenger().react(QStringLiteral("c1000"), theirs, QStringLiteral("👍"));
    settle(50);
    kept = render(true, 1);
    EXPECT_LE(worstDifference(render(false, 1), kept), 2);
    render(true, 1);
    user->state->messenger().react(QStringLiteral("c1000"), theirs, QStringLiteral("❤️"));
    settle(50);
    kept = render(true, 1);
    EXPECT_LE(worstDifference(render(false, 1), kept), 2);

    render(true, 1);
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    settle(50);
    kept = render(true, 1);
    EXPECT_LE(worstDifference(render(false, 1), kept), 2);
}

// A received text paints its own row once it has come in; the rows already shown are blitted from
// their pictures where they now stand.
TEST_F(ConversationScreenTest, AReceivedTextPaintsOnlyItsOwnRow)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    list->viewport()->repaint();
    const int before = list->delegate()->rowPicturesPainted();
    ASSERT_GE(before, 5);
    awaitTask(MessengerTestSeam::takeInText(user->state->messenger(), QString::fromLatin1(kPeer),
        QStringLiteral("w-paint-1"), QStringLiteral("just one more")));
    settle(600); // past its entry
    list->viewport()->repaint();
    EXPECT_EQ(list->delegate()->rowPicturesPainted() - before, 1);
}

namespace {

// The regions each widget was painted in, for as long as it listens.
class PaintRecorder final : public QObject {
public:
    PaintRecorder() { qApp->installEventFilter(this); }
    ~PaintRecorder() override { qApp->removeEventFilter(this); }
    QHash<QWidget*, QRegion> painted;
    QHash<QWidget*, int> paints; // paint events each widget had

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            painted[static_cast<QWidget*>(watched)] += static_cast<QPaintEvent*>(event)->region();
            ++paints[static_cast<QWidget*>(watched)];
        }
        return false;
    }
};

} // namespace

// A message coming in slides up into its place: what the window shows once it has arrived is what a
// paint of the whole window shows, with no copy of the bubble's lower edge left in the strip below
// it that its first frames slid over.
TEST_F(ConversationScreenTest, AMessageComingInLeavesNoGhostBelowIt)
{
    bootSeeded();
    ChatDetailScreen* page = openOverStillBackdrop();
    AmbientBackground& backdrop = *stillBackdrop;
    MessageListView* list = page->list();
    ASSERT_TRUE(list->viewport()->testAttribute(Qt::WA_OpaquePaintEvent));
    const auto shown = [&] { return backdrop.screen()->grabWindow(backdrop.winId()).toImage(); };
    const auto differing = [](const QImage& a, const QImage& b) {
        if (a.size() != b.size())
            return -1;
        int count = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                const QRgb q = b.pixel(x, y);
                if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q))
                        + std::abs(qBlue(p) - qBlue(q))
                    > 24)
                    ++count;
            }
        }
        return count;
    };
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        awaitTask(MessengerTestSeam::takeInText(user->state->messenger(), QString::fromLatin1(kPeer),
            QStringLiteral("ghost-%1").arg(n),
            QStringLiteral("a longer line of text that comes in, %1").arg(n)));
        // The slide, frame by frame, and a little after it.
        for (int step = 0; step < conversation::kEntryMs / 25 + 8; ++step) {
            user->clock.advance(25);
            processClock().advance(25);
            QApplication::processEvents();
        }
        settle();
        const QImage incremental = shown();
        backdrop.repaint();
        const QImage whole = shown();
        EXPECT_EQ(differing(incremental, whole), 0);
    }
}

// The typing indicator stands below the rows: a notice that the peer types or stops paints the
// indicator's strip of the list (shown) or the strip that comes into view at the top as the rows move
// down (hidden), besides the scroll bar, and no row anew; the rows move by copying, and a list at its
// newest end stays there as the indicator shows and hides. With the scroll bar beside the list and
// over it (the program's style), in a language read left to right and one read right to left.
TEST_F(ConversationScreenTest, ATypingNoticePaintsOnlyTheIndicator)
{
    // The composer's caret blinks on a timer of its own; on a slow machine a blink falls inside the
    // pass measured here and its few pixels are no part of the typing notice.
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    const auto restoreFlash = qScopeGuard([flashTime] { QApplication::setCursorFlashTime(flashTime); });
    bootSeeded();
    ChatDetailScreen* page = openOverStillBackdrop();
    AmbientBackground& backdrop = *stillBackdrop;
    MessageListView* list = page->list();
    QWidget* port = list->viewport();
    MessageListModel* model = list->messages();
    QSignalSpy rowsInserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy rowsRemoved(model, &QAbstractItemModel::rowsRemoved);
    const QString peer = QString::fromLatin1(kPeer);
    const auto lastRow = [&] { return list->visualRect(model->index(model->rowCount() - 1)); };
    const auto inWindow
        = [&](QWidget* w, const QRegion& r) { return r.translated(w->mapTo(&backdrop, QPoint())); };
    QuorvelStyle programStyle;
    // The window as it stands (what the repaints so far left), and as it is painted whole.
    const auto shown = [&] { return backdrop.screen()->grabWindow(backdrop.winId()).toImage(); };
    const auto paintedWhole = [&] {
        backdrop.repaint();
        return shown();
    };

    for (const bool over : {false, true}) {
        if (over) {
            list->setStyle(&programStyle);
            list->verticalScrollBar()->setStyle(&programStyle);
        }
        for (const char* language : {"en", "ar"}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(over ? "over" : "beside", language).toStdString());
            L10n::install(&backdrop, QLatin1String(language));
            settle();
            backdrop.repaint();
            ASSERT_EQ(list->layoutDirection(), L10n(QLatin1String(language)).layoutDirection());
            ASSERT_TRUE(port->testAttribute(Qt::WA_OpaquePaintEvent));
            ASSERT_EQ(list->offset(), 0);
            ASSERT_EQ(lastRow().bottom(), port->height() - 1);
            QWidget* bar = list->verticalScrollBar()->parentWidget();
            ASSERT_TRUE(bar->isVisible());
            ASSERT_EQ(port->geometry().intersects(bar->geometry()), over);
            const QRegion barArea = inWindow(bar, bar->rect());

            for (const bool on : {true, false}) {
                SCOPED_TRACE(on ? "shows" : "hides");
                const int picturesBefore = list->delegate()->rowPicturesPainted();
                PaintRecorder recorder;
                MessengerTestSeam::takeInTyping(user->state->messenger(), peer, on);
                for (int i = 0; i < 4; ++i)
                    QApplication::processEvents();
                ASSERT_EQ(on, !list->typingRect().isEmpty());
                const QRect strip
                    = on ? list->typingRect() : QRect(0, 0, port->width(), BubbleDelegate::kTypingHeight);
                QRegion painted;
                for (auto it = recorder.painted.cbegin(); it != recorder.painted.cend(); ++it)
                    painted += inWindow(it.key(), it.value());
                const QRegion beyond = painted - inWindow(port, strip) - barArea;
                EXPECT_TRUE(beyond.isEmpty()) << "painted beyond: " << beyond.boundingRect().width() << "x"
                                              << beyond.boundingRect().height();
                EXPECT_FALSE(recorder.painted.value(port).isEmpty());
                // In one paint: the end of a scroll bar's flash repaints nothing when it looks the same.
                EXPECT_EQ(recorder.paints.value(port), 1);
                EXPECT_LE(recorder.paints.value(list->verticalScrollBar()), 1);
                EXPECT_EQ(list->delegate()->rowPicturesPainted(), picturesBefore);
                // What was copied and painted in part looks as the window painted whole.
                EXPECT_LE(worstDifference(shown(), paintedWhole()), 1);

                // Past its entry the list still shows its newest end: the indicator, or the newest row.
                settle(600);
                EXPECT_LE(worstDifference(shown(), paintedWhole()), 1);
                EXPECT_EQ(list->offset(), 0);
                if (on) {
                    EXPECT_EQ(list->typingRect().top(), lastRow().bottom() + 1);
                    EXPECT_EQ(list->typingRect().bottom(), port->height() - 1);
                    EXPECT_EQ(list->typingRect().left(), lastRow().left());
                    EXPECT_EQ(list->typingRect().width(), lastRow().width());
                } else {
                    EXPECT_EQ(lastRow().bottom(), port->height() - 1);
                }
            }
        }
    }
    // No row came or went for the indicator.
    EXPECT_TRUE(rowsInserted.isEmpty());
    EXPECT_TRUE(rowsRemoved.isEmpty());
    list->setStyle(nullptr);
    list->verticalScrollBar()->setStyle(nullptr);
}

// The list keeps its rows' places between paints; each change that may move or resize a row drops
// them, so that they always read as the view itself places the rows.
TEST_F(ConversationScreenTest, KeptRowPlacesReadAsTheViewPlacesTheRows)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    MessageListView* list = screen->list();
    MessageListModel* model = list->messages();
    const QString peer = QString::fromLatin1(kPeer);
    const auto askAll = [&] {
        for (int row = 0; row < model->rowCount(); ++row)
            list->visualRect(model->index(row));
    };
    // The first row whose kept place differs from the view's own, or -1.
    const auto firstDiffering = [&] {
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row);
            if (list->visualRect(index) != list->QListView::visualRect(index))
                return row;
        }
        return -1;
    };
    // The first row whose kept height differs from the one it measures with nothing kept, or -1.
    const auto firstStale = [&] {
        std::vector<int> kept;
        for (int row = 0; row < model->rowCount(); ++row)
            kept.push_back(list->visualRect(model->index(row)).height());
        list->delegate()->forget();
        list->doItemsLayout();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (list->visualRect(model->index(row)).height() != kept[size_t(row)])
                return row;
        }
        return -1;
    };
    const int width = list->viewport()->width();
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"edited longer",
            [&] {
                user->state->messenger().editMessage(QStringLiteral("c1000"), QStringLiteral("m2198"),
                    QStringLiteral("a text long enough to take several lines of the bubble, and then a few "
                                   "more words so that it surely wraps again"));
            }},
        {"received",
            [&] {
                awaitTask(MessengerTestSeam::takeInText(user->state->messenger(), peer,
                    QStringLiteral("w-places-1"), QStringLiteral("one more")));
            }},
        {"typing", [&] { MessengerTestSeam::takeInTyping(user->state->messenger(), peer, true); }},
        // Reported changed, a row is measured anew.
        {"measured anew",
            [&] {
                Conversation* c = user->state->conversations().conversationById(QStringLiteral("c1000"));
                c->messages[c->messages.size() - 3].text = QStringLiteral("grown ").repeated(40);
                model->refreshRows();
            }},
        {"older page above",
            [&] {
                const qsizetype loaded = conversation().messages.size();
                list->verticalScrollBar()->setValue(0);
                ASSERT_TRUE(
                    spinUntil([&] { return conversation().messages.size() > loaded; }, kNetworkWaitMs));
            }},
        {"scrolled", [&] { list->jumpToOffset(300); }},
        {"narrower", [&] { window->navigator->resize(360, window->navigator->height()); }},
        {"right to left", [&] { window->root->setLayoutDirection(Qt::RightToLeft); }},
        {"deleted",
            [&] { user->state->messenger().deleteForMe(QStringLiteral("c1000"), QStringLiteral("m2190")); }},
        {"day turned", [&] { processClock().advance(24 * 3600 * 1000); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        list->viewport()->repaint();
        askAll();
        change();
        settle(50);
        EXPECT_EQ(firstDiffering(), -1);
        list->viewport()->repaint();
        EXPECT_EQ(firstDiffering(), -1);
        EXPECT_EQ(firstStale(), -1);
    }
    EXPECT_LT(list->viewport()->width(), width);
}

// Over a still backdrop with nothing else below it, the list paints the backdrop's slice itself and
// is opaque (a change repaints the rows, not the glows under them); the window looks the same as
// with the list see-through. Once the backdrop moves, the list shows it through again.
TEST_F(ConversationScreenTest, TheListPaintsTheStillBackdropUnderItselfUnchanged)
{
    bootSeeded();
    ChatDetailScreen* page = openOverStillBackdrop();
    AmbientBackground& backdrop = *stillBackdrop;
    QWidget* port = page->list()->viewport();
    const auto shown = [&] {
        backdrop.repaint();
        settle(50);
        backdrop.repaint();
        return backdrop.grab().toImage();
    };
    const QImage own = shown();
    EXPECT_TRUE(port->testAttribute(Qt::WA_OpaquePaintEvent));
    page->list()->setPaintsBackdrop(false);
    const QImage through = shown();
    EXPECT_FALSE(port->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_LE(worstDifference(own, through), 1);

    page->list()->setPaintsBackdrop(true);
    shown();
    ASSERT_TRUE(port->testAttribute(Qt::WA_OpaquePaintEvent));
    backdrop.setCalm(false);
    ASSERT_TRUE(backdrop.running());
    shown();
    EXPECT_FALSE(port->testAttribute(Qt::WA_OpaquePaintEvent));
}

// The chat list keeps what its rows show, not a share of the state's conversations: a share makes
// the state copy the changed one's loaded messages at its next change.
TEST_F(ConversationScreenTest, TheChatListKeepsNoShareOfTheConversations)
{
    bootSeeded();
    open(*user, QStringLiteral("c1000"));
    auto* chats = new ChatsScreen(*user->state, window->root);
    settle(50);
    const QString peer = QString::fromLatin1(kPeer);
    for (int i = 0; i < 2; ++i) {
        awaitTask(MessengerTestSeam::takeInText(user->state->messenger(), peer,
            QStringLiteral("w-share-%1").arg(i), QStringLiteral("shared %1").arg(i)));
        settle(50);
        const Conversation* row
            = chats->model()->conversationAt(chats->model()->rowOf(QStringLiteral("c1000")));
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->last(), nullptr);
        EXPECT_EQ(row->last()->text, QStringLiteral("shared %1").arg(i));
        EXPECT_FALSE(row->messages.isSharedWith(conversation().messages));
    }
}

// A received view-once text is burnt before it is shown; its dialog closes when the message expires.
TEST_F(ConversationScreenTest, ViewOnceTextIsBurntBeforeItsDialogShows)
{
    bootSeeded();
    Message& once = addReceived(QStringLiteral("m9010"), QStringLiteral("the door code is 4711"), 1);
    once.viewOnce = true;
    once.expiresAt = kStartWallMs + 10 * 60'000; // well after the reveal
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));

    ASSERT_TRUE(tap(QStringLiteral("m9010"), BubbleHit::viewOnce));
    const Message* burnt = messageById(QStringLiteral("m9010"));
    ASSERT_NE(burnt, nullptr);
    EXPECT_TRUE(burnt->viewed);
    EXPECT_TRUE(burnt->text.isEmpty());
    settle();
    auto* body = topPage()->findChild<ThemedLabel*>(QStringLiteral("viewOnceBody"));
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->plainText(), QStringLiteral("the door code is 4711"));
    // The bubble now reads "Opened": there is nothing left to tap.
    EXPECT_TRUE(partOf(QStringLiteral("m9010"), BubbleHit::viewOnce).isEmpty());

    // Left open, the dialog goes when the message expires.
    processClock().advance(10 * 60'000);
    user->clock.advance(10 * 60'000);
    settle();
    EXPECT_EQ(topPage(), screen);
}

// A received view-once picture opens only through "Tap to view once", from memory, and is burnt when
// its viewer closes; a tap on the frame does nothing.
TEST_F(ConversationScreenTest, ViewOncePictureOpensOnceAndBurnsWhenClosed)
{
    bootSeeded();
    const std::optional<SealedFile> sealed = awaitTask(
        user->state->storage().sealAndWrite(QStringLiteral("once.png"), pngOf(QSize(40, 30), Qt::red)));
    ASSERT_TRUE(sealed);
    Message& once = addReceived(QStringLiteral("m9020"), QString(), 1);
    once.viewOnce = true;
    once.mediaKind = MediaKind::image;
    once.mediaPath = sealed->path;
    once.mediaKey = sealed->keyB64;
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));

    // The frame below the "Tap to view once" line: nothing opens.
    const QRectF frame = partOf(QStringLiteral("m9020"), BubbleHit::frame);
    const QRectF line = partOf(QStringLiteral("m9020"), BubbleHit::viewOnce);
    ASSERT_FALSE(line.isEmpty());
    const QPoint below(int(frame.center().x()), int(frame.bottom() - 4));
    ASSERT_FALSE(line.contains(below));
    QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, below);
    settle();
    EXPECT_EQ(topPage(), screen);

    ASSERT_TRUE(tap(QStringLiteral("m9020"), BubbleHit::viewOnce));
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<FullScreenMedia*>(topPage()) != nullptr; }, 10'000));
    auto* media = qobject_cast<FullScreenMedia*>(topPage());
    ASSERT_TRUE(spinUntil([&] { return media->phase() == FullScreenMedia::Phase::shown; }, 10'000));
    EXPECT_EQ(media->zoom()->picture().size(), QSize(40, 30));
    EXPECT_FALSE(messageById(QStringLiteral("m9020"))->viewed); // not while it is being looked at

    QTest::mouseClick(media->findChild<QAbstractButton*>(QStringLiteral("closeMedia")), Qt::LeftButton);
    settle();
    EXPECT_EQ(topPage(), screen);
    const Message* burnt = messageById(QStringLiteral("m9020"));
    EXPECT_TRUE(burnt->viewed);
    EXPECT_FALSE(burnt->mediaPath.has_value());
    ASSERT_TRUE(
        spinUntil([&] { return !QFileInfo::exists(user->state->resolveMedia(sealed->path)); }, 10'000));
}

// A file card hands a plaintext copy to the system and deletes the copy once the system is done.
TEST_F(ConversationScreenTest, FileCardHandsOverAPlainCopyAndDeletesIt)
{
    bootSeeded();
    const QByteArray bytes("quarterly figures\n");
    const std::optional<SealedFile> sealed
        = awaitTask(user->state->storage().sealAndWrite(QStringLiteral("report.txt"), bytes));
    ASSERT_TRUE(sealed);
    Message& file = addReceived(QStringLiteral("m9030"), QString(), 1);
    file.mediaKind = MediaKind::file;
    file.mediaName = QStringLiteral("report.txt");
    file.mediaSize = bytes.size();
    file.mediaPath = sealed->path;
    file.mediaKey = sealed->keyB64;
    // The same file sent without a name.
    Message nameless = file;
    nameless.id = QStringLiteral("m9031");
    nameless.mediaName.reset();
    nameless.time = nameless.time.addSecs(1);
    user->state->conversations().conversationById(QStringLiteral("c1000"))->messages.append(nameless);
    changed();
    user->state->changes().deliverNow();
    open(*user, QStringLiteral("c1000"));

    QString handed;
    QByteArray seen;
    std::function<void()> finish;
    screen->setFileHandler(
        [&](QWidget*, const QString& path, const QString& name, std::function<void()> done) {
            handed = name;
            QFile copy(path);
            if (copy.open(QIODevice::ReadOnly))
                seen = copy.readAll();
            finish = std::move(done);
            handed += QStringLiteral("|") + path;
        });
    ASSERT_TRUE(tap(QStringLiteral("m9030"), BubbleHit::fileCard));
    ASSERT_TRUE(spinUntil([&] { return bool(finish); }, 10'000));
    EXPECT_TRUE(handed.startsWith(QStringLiteral("report.txt|")));
    EXPECT_EQ(seen, bytes);
    const QString copyPath = handed.section(QLatin1Char('|'), 1);
    EXPECT_TRUE(QFileInfo::exists(copyPath));
    finish();
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(copyPath); }, 10'000));

    // A file without a name is handed over as a file, worded in the reader's language.
    const L10n hindi(QStringLiteral("hi"));
    L10n::install(window->root, hindi.languageCode());
    finish = nullptr;
    ASSERT_TRUE(tap(QStringLiteral("m9031"), BubbleHit::fileCard));
    ASSERT_TRUE(spinUntil([&] { return bool(finish); }, 10'000));
    EXPECT_TRUE(handed.startsWith(hindi.t("file_unnamed") + QStringLiteral("|"))) << handed.toStdString();
    EXPECT_NE(hindi.t("file_unnamed"), L10n().t("file_unnamed"));
    finish();
    L10n::install(window->root, QStringLiteral("en"));

    // Without a handler of its own the screen offers "Open" and "Save file"; "Open" hands the
    // private copy to the desktop's default application.
    screen->setFileHandler({});
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    ASSERT_TRUE(tap(QStringLiteral("m9030"), BubbleHit::fileCard));
    ASSERT_TRUE(spinUntil([&] { return window->navigator->top()->name() == u"fileChoice"; }, 10'000));
    QAbstractButton* save = topPage()->findChild<QAbstractButton*>(QStringLiteral("save"));
    QAbstractButton* openIt = topPage()->findChild<QAbstractButton*>(QStringLiteral("open"));
    ASSERT_TRUE(save && openIt);
    EXPECT_EQ(openIt->text(), u"Open");
    EXPECT_EQ(save->text(), u"Save file");
    QTest::mouseClick(openIt, Qt::LeftButton);
    settle();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.urls.size(), 1);
    const QString opened = catcher.urls.first().toLocalFile();
    EXPECT_NE(opened, sealed->path);
    QFile plain(opened);
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    EXPECT_EQ(plain.readAll(), bytes);
}

// Two states through the local relay, each with the other's conversation open.
TEST_F(ConversationScreenTest, MessageTypedInOneWindowAppearsInTheOther)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString toBob = contact(*alice, *bob);
    const QString toAlice = contact(*bob, *alice);
    ASSERT_FALSE(toBob.isEmpty() || toAlice.isEmpty());

    ScreenWindow aliceWindow(*alice->state);
    ScreenWindow bobWindow(*bob->state);
    auto* aliceScreen = new ChatDetailScreen(*alice->state, toBob, &alice->clock);
    auto* bobScreen = new ChatDetailScreen(*bob->state, toAlice, &bob->clock);
    aliceWindow.navigator->push(aliceScreen);
    bobWindow.navigator->push(bobScreen);
    for (int i = 0; i < 8; ++i) {
        processClock().advance(50);
        QApplication::processEvents();
    }

    aliceScreen->field()->setFocus();
    QTest::keyClicks(aliceScreen->field(), QStringLiteral("hi bob"));
    QTest::keyClick(aliceScreen->field(), Qt::Key_Return);
    MessageListModel* bobList = bobScreen->list()->messages();
    const auto bobShows = [&](const QString& text) {
        const int rows = bobList->rowCount();
        for (int row = 0; row < rows; ++row) {
            if (bobList->data(bobList->index(row), Qt::DisplayRole).toString() == text)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(spinUntil([&] { return bobShows(QStringLiteral("hi bob")); }, kNetworkWaitMs))
        << bob->logText();
    // Bob has it open: it is marked read, and Alice's copy moves on to read.
    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* conv = alice->state->conversations().conversationById(toBob);
            return conv && !conv->messages.isEmpty() && conv->messages.last().status == MessageStatus::read;
        },
        kNetworkWaitMs))
        << alice->logText();

    bobScreen->field()->setFocus();
    QTest::keyClicks(bobScreen->field(), QStringLiteral("hello alice"));
    QTest::keyClick(bobScreen->field(), Qt::Key_Return);
    MessageListModel* aliceList = aliceScreen->list()->messages();
    ASSERT_TRUE(spinUntil(
        [&] {
            const int rows = aliceList->rowCount();
            return rows > 0
                && aliceList->data(aliceList->index(rows - 1), Qt::DisplayRole).toString()
                == QStringLiteral("hello alice");
        },
        kNetworkWaitMs))
        << alice->logText();

    // A picture from Alice opens full screen in Bob's window once it has arrived.
    awaitTask(alice->state->media().sendImage(toBob, pngOf(QSize(48, 32), QColor(0x00E5A0)),
        QStringLiteral("image/png"), QStringLiteral("pic.png")));
    QString pictureId;
    ASSERT_TRUE(spinUntil(
        [&] {
            const Conversation* conv = bob->state->conversations().conversationById(toAlice);
            for (const Message& m : conv ? conv->messages : QList<Message>()) {
                if (m.mediaKind == MediaKind::image && m.mediaPath)
                    pictureId = m.id;
            }
            return !pictureId.isEmpty();
        },
        kNetworkWaitMs))
        << bob->logText();
    for (int i = 0; i < 8; ++i) {
        processClock().advance(50);
        QApplication::processEvents();
    }
    ASSERT_TRUE(tap(pictureId, BubbleHit::frame, {}, bobScreen));
    ASSERT_TRUE(spinUntil(
        [&] { return qobject_cast<FullScreenMedia*>(bobWindow.navigator->top()->page()) != nullptr; },
        10'000));
    auto* media = qobject_cast<FullScreenMedia*>(bobWindow.navigator->top()->page());
    ASSERT_TRUE(spinUntil([&] { return media->phase() == FullScreenMedia::Phase::shown; }, kNetworkWaitMs));
    EXPECT_EQ(media->zoom()->picture().size(), QSize(48, 32));
}

// A file and a photo from an account Bob never added or answered stay on the relay: the file card
// says that a click downloads it, and a click on either brings it here instead of opening it.
TEST_F(ConversationScreenTest, AStrangersFileAndPhotoDownloadOnAClick)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString a = alice->state->account().accountId().value_or(QString());
    const QString toBob = contact(*alice, *bob);
    ASSERT_FALSE(toBob.isEmpty());
    const QByteArray bytes(150'000, 'f');
    awaitTask(alice->state->media().sendFile(
        toBob, bytes, QStringLiteral("application/pdf"), QStringLiteral("offer.pdf")));
    awaitTask(alice->state->media().sendImage(toBob, pngOf(QSize(48, 32), QColor(0x00E5A0)),
        QStringLiteral("image/png"), QStringLiteral("pic.png")));
    const auto received = [&](MediaKind kind) -> const Message* {
        const Conversation* conv = conversationWith(*bob, a);
        for (const Message& m : conv ? conv->messages : QList<Message>()) {
            if (m.mediaKind == kind)
                return &m;
        }
        return nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return bob->loggedCount("media", "held") == 2; }, kNetworkWaitMs))
        << bob->logText();
    const QString fileId = received(MediaKind::file)->id;
    const QString photoId = received(MediaKind::image)->id;

    ScreenWindow bobWindow(*bob->state);
    auto* bobScreen = new ChatDetailScreen(*bob->state, conversationWith(*bob, a)->contact.id, &bob->clock);
    bobWindow.navigator->push(bobScreen);
    for (int i = 0; i < 8; ++i) {
        processClock().advance(50);
        QApplication::processEvents();
    }
    MessageListView* list = bobScreen->list();
    list->delegate()->setRowPictures(false); // painted in place, its texts drawn as texts
    const auto rowTexts = [&](const QString& id) {
        TextCatcher catcher;
        MessageListModel* model = list->messages();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row);
            if (model->data(index, MessageListModel::IdRole).toString() != id)
                continue;
            QPainter painter(&catcher);
            QStyleOptionViewItem option;
            option.rect = list->visualRect(index);
            list->delegate()->paint(&painter, option, index);
        }
        return catcher.texts.join(QLatin1Char('|'));
    };
    const QString size = conversation::fmtBytes(bytes.size());
    const QString offered = QStringLiteral("Click to download \u00b7 ") + size;
    EXPECT_TRUE(rowTexts(fileId).contains(offered)) << rowTexts(fileId).toStdString();

    ASSERT_TRUE(tap(fileId, BubbleHit::fileCard, {}, bobScreen));
    ASSERT_TRUE(spinUntil([&] { return received(MediaKind::file)->mediaPath.has_value(); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(bobWindow.navigator->top()->page(), bobScreen); // fetched, not opened
    ASSERT_TRUE(spinUntil([&] { return !rowTexts(fileId).contains(offered); }, 10'000));
    EXPECT_TRUE(rowTexts(fileId).contains(size));
    EXPECT_FALSE(received(MediaKind::image)->mediaPath); // the photo still waits for its own click

    ASSERT_TRUE(tap(photoId, BubbleHit::frame, {}, bobScreen));
    ASSERT_TRUE(spinUntil([&] { return received(MediaKind::image)->mediaPath.has_value(); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(bobWindow.navigator->top()->page(), bobScreen);
}

// Notices and a flush of the outbox touch only their rows: each notice comes in as one row, and the
// texts that waited for the peer's keys report their own rows changed when the outbox sends them
// again, no other row; the list is never read anew.
TEST_F(ConversationScreenTest, NoticesAndAFlushTouchOnlyTheirRows)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString toBob = contact(*alice, *bob);
    ASSERT_FALSE(toBob.isEmpty());
    // Bob's keys cannot be fetched: nothing is sealed for him.
    server->switches().apply(Json{{"fail", Json::array({Json{{"path", "/api/keys/*"}, {"status", 503}}})}});
    ScreenWindow window(*alice->state);
    auto* page = new ChatDetailScreen(*alice->state, toBob, &alice->clock);
    window.navigator->push(page);
    const auto pump = [] {
        for (int i = 0; i < 8; ++i) {
            processClock().advance(50);
            QApplication::processEvents();
        }
    };
    pump();
    MessageListModel* model = page->list()->messages();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    const int before = model->rowCount();

    awaitTask(alice->state->conversations().setDisappearing(toBob, 3600));
    awaitTask(alice->state->conversations().setDisappearing(toBob, 0));
    pump();
    ASSERT_EQ(model->rowCount(), before + 2);
    EXPECT_EQ(inserted.size(), 2);
    EXPECT_TRUE(resets.isEmpty());

    for (int i = 0; i < 3; ++i)
        alice->state->messenger().sendMessage(toBob, QStringLiteral("later %1").arg(i));
    const auto waiting = [&] {
        const Conversation* conv = alice->state->conversations().conversationById(toBob);
        int n = 0;
        for (const Message& m : conv ? conv->messages : QList<Message>())
            n += m.mine && m.status == MessageStatus::sending ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            return model->rowCount() == before + 5 && waiting() == 3 && !alice->state->outbox().flushing();
        },
        kNetworkWaitMs))
        << alice->logText();
    pump();
    inserted.clear();
    changed.clear();

    server->switches().apply(Json{{"fail", Json::array()}});
    alice->state->outbox().requestFlush();
    ASSERT_TRUE(spinUntil([&] { return waiting() == 0; }, kNetworkWaitMs)) << alice->logText();
    ASSERT_TRUE(spinUntil([&] { return alice->logged("msg", "outbox_flushed"); }, kNetworkWaitMs))
        << alice->logText();
    pump();
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_TRUE(resets.isEmpty());
    ASSERT_FALSE(changed.isEmpty());
    QSet<int> rows;
    for (const QList<QVariant>& range : changed) {
        for (int row = range[0].value<QModelIndex>().row(); row <= range[1].value<QModelIndex>().row(); ++row)
            rows.insert(row);
    }
    EXPECT_EQ(rows, (QSet<int>{before + 2, before + 3, before + 4}));
}

// A refused send's notice is about its conversation: the open conversation shows it as a snack with
// its list neither reset nor repainted, and a screen of another conversation hears nothing of it.
TEST_F(ConversationScreenTest, ATooLongTextShowsItsSnackInItsOwnConversationAlone)
{
    const Conversation other(Contact{QStringLiteral("c1001"), QStringLiteral("Ben"), QStringLiteral("ben"),
                                 false, QStringLiteral("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"), false},
        {});
    bootSeeded(false, false, 0, {other});
    open(*user, QStringLiteral("c1000"));
    MessageListModel* model = screen->list()->messages();
    const int rows = model->rowCount();
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy repainted(model, &QAbstractItemModel::dataChanged);
    const QString tooLong(800'000, QLatin1Char('x'));
    const QString notice = QString::fromUtf8(Messenger::kTextTooLongNotice);

    EXPECT_EQ(awaitTask(user->state->messenger().sendText(QStringLiteral("c1001"), tooLong)), notice);
    settle();
    EXPECT_TRUE(snackText().isEmpty());

    EXPECT_EQ(awaitTask(user->state->messenger().sendText(QStringLiteral("c1000"), tooLong)), notice);
    settle();
    EXPECT_EQ(snackText(), notice);
    EXPECT_EQ(model->resets(), 0);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(repainted.count(), 0);
    EXPECT_EQ(model->rowCount(), rows);
}

// A closed conversation screen leaves no subscription behind: its conversation's later changes reach
// nothing of it.
TEST_F(ConversationScreenTest, AClosedScreenLeavesNoSubscriptionBehind)
{
    bootSeeded();
    settle();
    const int before = user->state->changes().subscriptionCount();
    open(*user, QStringLiteral("c1000"));
    EXPECT_GT(user->state->changes().subscriptionCount(), before);
    window->navigator->pop();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(window->navigator->findChild<ChatDetailScreen*>(), nullptr);
    EXPECT_EQ(user->state->changes().subscriptionCount(), before);
    addReceived(QStringLiteral("m9500"), QStringLiteral("after it closed"), 1);
    user->state->changes().appended(QStringLiteral("c1000"), QStringLiteral("m9500"));
    user->state->changes().notice(QStringLiteral("c1000"), QStringLiteral("too long"));
    user->state->changes().deliverNow();
    settle();
    EXPECT_TRUE(snackText().isEmpty());
}

} // namespace
