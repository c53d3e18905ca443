// The story screens and the files tab over real application states connected to the local relay:
// Alice posts a text and a picture from the composer, Bob's strip rings, his viewer plays them on the
// clock (the picture fetched once however often the viewer rebuilds), he reacts and replies, Alice
// sees who has seen it and gets the reply as a text, and the stories are gone a day later. The files
// tab lists a sent picture, voice note and file under their chips and opens each.
#include "data/message_store.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/state_fixture.h"

#include "app/app_scope.h"
#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/files_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/conversation_media.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_screens.h"
#include "screens/stories/story_strip.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <list>

using namespace statetest;

namespace {

FakeClock& processClock()
{
    static FakeClock clock(kStartWallMs);
    return clock;
}

// A small picture to send, as PNG bytes.
QByteArray greenPng()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// One client's window: the home screen on a navigator, with a snack host.
struct Screen {
    QWidget* window = nullptr;
    Navigator* navigator = nullptr;
    HomeScreen* home = nullptr;

    QString topRoute() const { return navigator->top() ? navigator->top()->name() : QString(); }
    template <typename T> T* top() const
    {
        return navigator->top() ? navigator->top()->page()->findChild<T*>() : nullptr;
    }
    StoryStrip* strip() const { return qobject_cast<ChatsScreen*>(home->tabScreen(0))->storyStrip(); }
};

class StoryFilesFlowTest : public RelayStateTest {
protected:
    void SetUp() override
    {
        RelayStateTest::SetUp();
        Clock::setInstance(&processClock());
        alice = joinedClient();
        bob = joinedClient();
        aliceChat = befriend(*alice, *bob, QStringLiteral("Bob"));
        bobChat = befriend(*bob, *alice, QStringLiteral("Alice"));
    }

    void TearDown() override
    {
        setStoryPickers({});
        setFullEmojiPicker({});
        for (Screen& s : screens)
            delete s.window;
        screens.clear();
        bob.reset();
        alice.reset();
        Clock::setInstance(nullptr);
    }

    // `from` adds `to` as a contact; the contact id.
    static QString befriend(TestClient& from, TestClient& to, const QString& nickname)
    {
        const auto refusal = awaitTask(from.state->conversations().addContactById(accountOf(to), nickname));
        EXPECT_FALSE(refusal);
        for (const Conversation& conversation : from.state->conversations().all()) {
            if (conversation.contact.accountId == accountOf(to))
                return conversation.contact.id;
        }
        return {};
    }

    Screen& show(TestClient& c)
    {
        Screen s;
        s.window = new QWidget;
        s.window->resize(420, 860);
        new SnackHost(s.window);
        AppScope::attach(s.window, c.state.get());
        s.navigator = new Navigator(s.window);
        s.navigator->setGeometry(s.window->rect());
        s.home = new HomeScreen(*c.state);
        s.navigator->push(s.home, RouteOptions{});
        s.window->show();
        screens.push_back(s);
        settle();
        return screens.back();
    }

    // Moves every clock on by `ms` in small steps while the event loop runs.
    void settle(int ms = 400)
    {
        for (int step = 0; step < ms; step += 50) {
            alice->clock.advance(50);
            bob->clock.advance(50);
            processClock().advance(50);
            QApplication::processEvents();
        }
        QApplication::processEvents();
    }

    // Waits for the network without moving the states' clocks, so story timers stand still.
    static bool waitFor(const std::function<bool()>& cond)
    {
        return spinUntil(
            [&] {
                QApplication::processEvents();
                return cond();
            },
            kNetworkWaitMs);
    }

    static void click(QAbstractButton* button)
    {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        QApplication::processEvents();
    }

    QString widePicture()
    {
        const QString path = files.path() + QStringLiteral("/wide.png");
        QImage picture(4000, 1000, QImage::Format_RGB32);
        picture.fill(QColor(0x1976F3));
        EXPECT_TRUE(picture.save(path));
        return path;
    }

    std::unique_ptr<TestClient> alice;
    std::unique_ptr<TestClient> bob;
    QString aliceChat; // Alice's conversation with Bob
    QString bobChat;
    std::list<Screen> screens; // stable references
    QTemporaryDir files;
};

TEST_F(StoryFilesFlowTest, StoriesPostedFromTheComposerPlayOnTheClockAndCarryReactionsAndReplies)
{
    Screen& a = show(*alice);
    // Alice: the own bubble opens the composer; a blank text posts nothing, a text posts.
    click(a.strip()->findChild<StoryBubble*>(QStringLiteral("myStatus")));
    settle();
    ASSERT_EQ(a.topRoute(), u"storyComposer");
    auto* composer = a.top<StoryComposer>();
    ASSERT_NE(composer, nullptr);
    composer->setText(QStringLiteral("   "));
    click(composer->findChild<QAbstractButton*>(QStringLiteral("postStory")));
    settle();
    EXPECT_EQ(a.topRoute(), u"storyComposer");
    composer->setText(QString(281, QLatin1Char('z')));
    EXPECT_EQ(composer->text().size(), 280);
    composer->setText(QStringLiteral("Sunny in Lisbon"));
    click(composer->findChild<QAbstractButton*>(QStringLiteral("postStory")));
    settle();
    EXPECT_NE(a.topRoute(), u"storyComposer");
    ASSERT_TRUE(waitFor([&] { return alice->state->stories().mine().size() == 1; }));

    // A picture wider than 1600 px is posted scaled; a cancelled picker posts nothing.
    const QString wide = widePicture();
    bool answer = false;
    setStoryPickers({[&answer, wide](QWidget*, std::function<void(const QString&)> chosen) {
                         if (answer)
                             chosen(wide);
                     },
        {}, {}});
    a.strip()->openComposer();
    settle();
    composer = a.top<StoryComposer>();
    ASSERT_NE(composer, nullptr);
    click(composer->findChild<QAbstractButton*>(QStringLiteral("Photo status")));
    settle();
    EXPECT_EQ(a.topRoute(), u"storyComposer");
    answer = true;
    click(composer->findChild<QAbstractButton*>(QStringLiteral("Photo status")));
    settle();
    EXPECT_NE(a.topRoute(), u"storyComposer");
    ASSERT_TRUE(waitFor([&] { return alice->state->stories().mine().size() == 2; })) << alice->logText();

    // Bob's strip rings with Alice's stories.
    Screen& b = show(*bob);
    const QString aliceAccount = accountOf(*alice);
    StoryBubble* bubble = nullptr;
    ASSERT_TRUE(waitFor([&] {
        b.strip()->refresh();
        bubble = b.strip()->findChild<StoryBubble*>(QStringLiteral("story-") + aliceAccount);
        return bubble && bob->state->stories().storiesOf(aliceAccount).size() == 2;
    })) << bob->logText();
    EXPECT_EQ(bubble->bubble().ring, storystrip::Ring::unseen);
    click(bubble);
    settle(50);
    ASSERT_EQ(b.topRoute(), u"storyViewer");
    auto* viewer = qobject_cast<StoryViewer*>(b.navigator->top()->page());
    ASSERT_NE(viewer, nullptr);
    auto* text = qobject_cast<StoryTextPage*>(viewer->page());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), u"Sunny in Lisbon");
    EXPECT_TRUE(bob->state->stories().storiesOf(aliceAccount)[0].viewed);

    // Taps on the page: the right two thirds go forward, the left third back; a tap on the reaction
    // panel does neither; a long press holds the story past its 5 s.
    settle(RouteOptions::kPageTransitionMs);
    const int middle = viewer->height() / 2;
    QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(viewer->width() * 2 / 5, middle));
    EXPECT_EQ(viewer->timeline().index(), 1);
    QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(viewer->width() / 4, middle));
    EXPECT_EQ(viewer->timeline().index(), 0);
    QWidget* panel = viewer->findChild<QWidget*>(QStringLiteral("reactionPanel"));
    ASSERT_NE(panel, nullptr);
    QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(panel->width() - 4, 8));
    EXPECT_EQ(viewer->timeline().index(), 0);
    QTest::mousePress(viewer, Qt::LeftButton, {}, QPoint(viewer->width() / 2, middle));
    bob->clock.advance(StoryViewer::kLongPressMs + 10);
    bob->clock.advance(2 * storyview::kItemMs);
    EXPECT_EQ(viewer->timeline().index(), 0);
    QTest::mouseRelease(viewer, Qt::LeftButton, {}, QPoint(viewer->width() / 2, middle));
    EXPECT_EQ(viewer->timeline().index(), 0);
    EXPECT_TRUE(viewer->timeline().timerRunning());

    // Pictures are fetched once per story while the viewer is open.
    int fetches = 0;
    AppState* bobState = bob->state.get();
    viewer->setImageFetcher([&fetches, bobState](StoryItem story) {
        ++fetches;
        return bobState->stories().fetchImage(std::move(story));
    });

    // 5 s after the release the picture follows.
    bob->clock.advance(storyview::kItemMs - 1);
    EXPECT_EQ(viewer->timeline().index(), 0);
    bob->clock.advance(1);
    ASSERT_EQ(viewer->timeline().index(), 1);
    auto* picture = qobject_cast<StoryImagePage*>(viewer->page());
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(waitFor([&] { return picture->phase() != StoryImagePage::Phase::loading; }))
        << bob->logText();
    EXPECT_EQ(picture->phase(), StoryImagePage::Phase::shown);
    const std::optional<QByteArray> posted
        = awaitTask(bob->state->stories().fetchImage(bob->state->stories().storiesOf(aliceAccount)[1]));
    ASSERT_TRUE(posted);
    EXPECT_EQ(QImage::fromData(*posted).size(), QSize(1600, 400));
    // Rebuilds and a return to the picture reuse what was fetched.
    viewer->timeline().hold();
    bob->state->changes().post(ChangeKind::stories);
    bob->state->changes().deliverNow();
    viewer->timeline().prev();
    viewer->timeline().next();
    settle(50);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(qobject_cast<StoryImagePage*>(viewer->page())->phase(), StoryImagePage::Phase::shown);

    // The plus chip holds the story while the emoji sheet is open and reacts with what it returns.
    std::function<void(std::optional<QString>)> answerSheet;
    setFullEmojiPicker([&answerSheet](QWidget*, std::function<void(std::optional<QString>)> done) {
        answerSheet = std::move(done);
    });
    click(viewer->findChild<QAbstractButton*>(QStringLiteral("reactMore")));
    ASSERT_TRUE(answerSheet);
    EXPECT_FALSE(viewer->timeline().timerRunning());
    answerSheet(QStringLiteral("🙏"));
    EXPECT_EQ(viewer->timeline().picked(), QStringLiteral("🙏"));
    EXPECT_TRUE(viewer->timeline().timerRunning());

    // A reaction chip shows as picked and reaches Alice.
    viewer->timeline().hold();
    const QString thumbs = QStringLiteral("\U0001F44D");
    auto* chip = viewer->findChild<QAbstractButton*>(QStringLiteral("react-") + thumbs);
    click(chip);
    EXPECT_EQ(viewer->timeline().picked(), thumbs);

    // The reply dialog: blank sends nothing, a text is sent as a 1:1 message with "Reply sent".
    click(viewer->findChild<QAbstractButton*>(QStringLiteral("replyToStatus")));
    ASSERT_EQ(b.topRoute(), u"storyReply");
    EXPECT_FALSE(viewer->timeline().timerRunning());
    auto* field = b.navigator->top()->page()->findChild<QPlainTextEdit*>(QStringLiteral("replyField"));
    ASSERT_NE(field, nullptr);
    field->setPlainText(QStringLiteral("  "));
    click(b.navigator->top()->page()->findChild<QAbstractButton*>(QStringLiteral("replySend")));
    settle();
    EXPECT_EQ(b.topRoute(), u"storyViewer");
    EXPECT_EQ(SnackHost::of(viewer)->current(), nullptr);
    EXPECT_TRUE(viewer->timeline().timerRunning());
    click(viewer->findChild<QAbstractButton*>(QStringLiteral("replyToStatus")));
    field = b.navigator->top()->page()->findChild<QPlainTextEdit*>(QStringLiteral("replyField"));
    ASSERT_NE(field, nullptr);
    field->setPlainText(QStringLiteral("Looks lovely"));
    click(b.navigator->top()->page()->findChild<QAbstractButton*>(QStringLiteral("replySend")));
    settle(50);
    ASSERT_NE(SnackHost::of(viewer)->current(), nullptr);
    EXPECT_EQ(SnackHost::of(viewer)->current()->text(), u"Reply sent");

    ASSERT_TRUE(waitFor([&] {
        const QList<StoryItem> mine = alice->state->stories().mine();
        if (mine.size() != 2 || mine[1].reactions.isEmpty())
            return false;
        for (const Conversation& conversation : alice->state->conversations().all()) {
            for (const Message& message : conversation.messages) {
                if (!message.mine && message.text == u"Looks lovely")
                    return true;
            }
        }
        return false;
    })) << alice->logText();

    // Alice's own viewer: who has seen it and who reacted, no reaction panel, and delete.
    a.strip()->openBubble(QString());
    settle(50);
    ASSERT_EQ(a.topRoute(), u"storyViewer");
    auto* own = qobject_cast<StoryViewer*>(a.navigator->top()->page());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->findChild<QWidget*>(QStringLiteral("reactionPanel")), nullptr);
    EXPECT_EQ(own->footerText(), QStringLiteral("Seen by 1 \u00b7 \u2068Bob\u2069"));
    own->timeline().next();
    EXPECT_EQ(own->footerText(),
        QStringLiteral("Seen by 1 \u00b7 \u2068Bob\u2069\n") + thumbs + QStringLiteral(" \u2068Bob\u2069"));
    own->deleteShown();
    // Deleting the last of two shows the new last one.
    ASSERT_TRUE(
        waitFor([&] { return alice->state->stories().mine().size() == 1 && own->timeline().index() == 0; }));
    EXPECT_EQ(own->footerText(), QStringLiteral("Seen by 1 · \u2068Bob\u2069"));
    own->closeViewer();
    settle();

    // A day later Bob has nothing of Alice's, and a viewer opened on her closes itself.
    b.navigator->top()->close();
    settle();
    bob->clock.advance(StoryFeed::kLifetimeMs + 1000);
    EXPECT_TRUE(bob->state->stories().storiesOf(aliceAccount).isEmpty());
    b.strip()->openBubble(aliceAccount);
    settle(100);
    EXPECT_NE(b.topRoute(), u"storyViewer");
}

TEST_F(StoryFilesFlowTest, ClipPagesOwnTheirTemporaryCopyAndAFailedClipWaitsForATap)
{
    // Alice posts a video story (bytes no player can play); Bob also holds an audio story of hers
    // whose blob the relay never had.
    const QString clip = files.path() + QStringLiteral("/clip.mp4");
    {
        QFile out(clip);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(4096, 'c'));
    }
    awaitTask(alice->state->stories().postVideo(clip));
    const QString aliceAccount = accountOf(*alice);
    ASSERT_TRUE(waitFor([&] { return bob->state->stories().storiesOf(aliceAccount).size() == 1; }))
        << bob->logText();
    const Json audio{{"id", "00000000000000f1"}, {"kind", "audio"},
        {"blobId", "0123456789abcdef0123456789abcdef"}, {"key", "AAAA"}, {"ts", bob->clock.nowMs()}};
    awaitTask(bob->state->stories().handleIncoming(aliceAccount, audio));

    Screen& b = show(*bob);
    b.strip()->openBubble(aliceAccount);
    settle(50);
    auto* viewer = qobject_cast<StoryViewer*>(b.navigator->top()->page());
    ASSERT_NE(viewer, nullptr);
    auto* video = qobject_cast<StoryClipPage*>(viewer->page());
    ASSERT_NE(video, nullptr);
    EXPECT_FALSE(video->audio());
    // No timer runs for a clip.
    EXPECT_FALSE(viewer->timeline().timerRunning());
    ASSERT_TRUE(waitFor([&] { return video->tempPath().has_value(); })) << bob->logText();
    const QString copy = *video->tempPath();
    EXPECT_TRUE(QFile::exists(copy));

    // Leaving the video before it ends releases its copy.
    viewer->timeline().next();
    ASSERT_EQ(viewer->timeline().index(), 1);
    EXPECT_TRUE(waitFor([&] { return !QFile::exists(copy); }));

    // The audio clip cannot be fetched: it says so and stays until the user taps on.
    auto* sound = qobject_cast<StoryClipPage*>(viewer->page());
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->audio());
    ASSERT_TRUE(waitFor([&] { return sound->failed(); }));
    settle(2 * storyview::kItemMs);
    EXPECT_EQ(viewer->timeline().index(), 1);
    EXPECT_FALSE(sound->finished());
    EXPECT_EQ(b.topRoute(), u"storyViewer");
}

TEST_F(StoryFilesFlowTest, TheFilesTabListsSentMediaUnderTheirChipsAndOpensEach)
{
    const QByteArray png = greenPng();
    awaitTask(alice->state->media().sendImage(
        aliceChat, png, QStringLiteral("image/png"), QStringLiteral("g.png")));
    const QString voicePath = files.path() + QStringLiteral("/note.m4a");
    {
        QFile voice(voicePath);
        ASSERT_TRUE(voice.open(QIODevice::WriteOnly));
        voice.write(QByteArray(3000, 'v'));
    }
    awaitTask(alice->state->media().sendVoice(aliceChat, voicePath));
    awaitTask(alice->state->media().sendFile(aliceChat, QByteArray("quarterly numbers"),
        QStringLiteral("application/pdf"), QStringLiteral("report.pdf")));

    Screen& a = show(*alice);
    a.home->selectTab(2);
    settle();
    auto* tab = qobject_cast<FilesScreen*>(a.home->tabScreen(2));
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitFor([&] { return tab->indexArrived(); }));
    EXPECT_EQ(tab->chipButton(filestab::Chip::media)->text(), u"Media (1)");
    EXPECT_EQ(tab->chipButton(filestab::Chip::files)->text(), u"Files (1)");
    EXPECT_EQ(tab->chipButton(filestab::Chip::voice)->text(), u"Voice (1)");
    // Each item was looked for on disk once, however often the state notified since.
    for (int i = 0; i < 5; ++i) {
        alice->state->changes().post(kAccountWide);
        alice->state->changes().deliverNow();
    }
    EXPECT_EQ(tab->diskChecks(), 3);

    // The picture opens in the full-screen viewer.
    EXPECT_EQ(tab->grid()->model()->rowCount(), 1);
    // A click on the tile itself (the grid's rows hold three tiles each).
    QTest::mouseClick(tab->grid()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    settle();
    EXPECT_EQ(a.topRoute(), u"FullScreenMedia");
    a.navigator->top()->close();
    settle();

    // Files and voice notes go to the save dialog as a plaintext copy, released when it closes.
    QString handed;
    QString handedName;
    QByteArray handedBytes;
    std::function<void()> release;
    tab->setSaver([&](QWidget*, const QString& path, const QString& name, std::function<void()> done) {
        handed = path;
        handedName = name;
        QFile copy(path);
        if (copy.open(QIODevice::ReadOnly))
            handedBytes = copy.readAll();
        release = std::move(done);
    });
    click(tab->chipButton(filestab::Chip::files));
    EXPECT_EQ(tab->chip(), filestab::Chip::files);
    EXPECT_EQ(tab->rows()->model()->rowCount(), 1);
    EXPECT_EQ(tab->rows()->model()->index(0, 0).data().toString(), u"report.pdf");
    EXPECT_TRUE(
        tab->rows()->model()->index(0, 0).data(Qt::ToolTipRole).toString().startsWith(u"Bob \u00b7 "));
    tab->openRow(0);
    ASSERT_TRUE(waitFor([&] { return !handed.isEmpty(); }));
    EXPECT_EQ(handedName, u"report.pdf");
    EXPECT_EQ(handedBytes, QByteArray("quarterly numbers"));
    ASSERT_TRUE(release);
    release();
    EXPECT_TRUE(waitFor([&] { return !QFile::exists(handed); }));

    handed.clear();
    click(tab->chipButton(filestab::Chip::voice));
    tab->openRow(0);
    ASSERT_TRUE(waitFor([&] { return !handed.isEmpty(); }));
    EXPECT_EQ(handedBytes, QByteArray(3000, 'v'));
    release();

    // What is sent or deleted after the tab was built shows there too.
    awaitTask(alice->state->media().sendFile(
        aliceChat, QByteArray("minutes"), QStringLiteral("text/plain"), QStringLiteral("minutes.txt")));
    EXPECT_TRUE(waitFor([&] { return tab->chipButton(filestab::Chip::files)->text() == u"Files (2)"; }))
        << tab->chipButton(filestab::Chip::files)->text().toStdString();
    QString reportId;
    for (const Message& message : alice->state->conversations().conversationById(aliceChat)->messages) {
        if (message.mediaName == QStringLiteral("report.pdf"))
            reportId = message.id;
    }
    ASSERT_FALSE(reportId.isEmpty());
    alice->state->messenger().deleteForMe(aliceChat, reportId);
    EXPECT_TRUE(waitFor([&] { return tab->chipButton(filestab::Chip::files)->text() == u"Files (1)"; }))
        << tab->chipButton(filestab::Chip::files)->text().toStdString();
    click(tab->chipButton(filestab::Chip::files));
    EXPECT_EQ(tab->rows()->model()->index(0, 0).data().toString(), u"minutes.txt");
}

TEST_F(StoryFilesFlowTest, TheFilesTabListsTheLoadedConversationsOnlyWhileItsIndexIsLate)
{
    const QByteArray png = greenPng();
    awaitTask(alice->state->media().sendImage(
        aliceChat, png, QStringLiteral("image/png"), QStringLiteral("g.png")));
    awaitTask(alice->state->media().sendFile(aliceChat, QByteArray("quarterly numbers"),
        QStringLiteral("application/pdf"), QStringLiteral("report.pdf")));
    Screen& a = show(*alice);

    // A tab made and shown at once (the home screen laid out again on it); no event has run, so its
    // index cannot have arrived.
    auto* tab = new FilesScreen(*alice->state, a.window);
    tab->setGeometry(a.window->rect());
    tab->show();
    auto* empty = tab->findChild<ThemedLabel*>(QStringLiteral("filesEmpty"));
    ASSERT_NE(empty, nullptr);
    // Waiting for it: the chips carry their names alone and nothing says the tab is empty.
    processClock().advance(FilesScreen::kIndexWaitMs - 1);
    EXPECT_FALSE(tab->listed());
    EXPECT_EQ(tab->chipButton(filestab::Chip::media)->text(), u"Media");
    EXPECT_EQ(tab->chipButton(filestab::Chip::files)->text(), u"Files");
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(tab->grid()->model()->rowCount(), 0);

    // Late: what the loaded conversations hold is listed meanwhile, then the index takes over.
    processClock().advance(1);
    EXPECT_TRUE(tab->listed());
    EXPECT_FALSE(tab->indexArrived());
    EXPECT_EQ(tab->chipButton(filestab::Chip::media)->text(), u"Media (1)");
    EXPECT_EQ(tab->chipButton(filestab::Chip::files)->text(), u"Files (1)");
    EXPECT_EQ(tab->grid()->model()->rowCount(), 1);
    ASSERT_TRUE(waitFor([&] { return tab->indexArrived(); }));
    EXPECT_EQ(tab->chipButton(filestab::Chip::media)->text(), u"Media (1)");
    EXPECT_EQ(tab->chipButton(filestab::Chip::files)->text(), u"Files (1)");
    EXPECT_EQ(tab->diskChecks(), 2);
    delete tab;
}

// The rows of the chip shown, top to bottom: each row's title and subtitle.
QStringList rowsOf(FilesScreen* tab)
{
    QStringList rows;
    QAbstractItemModel* model = tab->rows()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        rows.append(model->index(row, 0).data().toString() + QStringLiteral(" | ")
            + model->index(row, 0)
                  .data(Qt::ToolTipRole)
                  .toString()
                  .section(QStringLiteral(" \u00b7 "), 0, 0));
    }
    return rows;
}

TEST_F(StoryFilesFlowTest, ALaterFilesTabListsTheKeptIndexAtOnceUntilWhatItListsMoves)
{
    for (const char* name : {"first.pdf", "second.pdf"}) {
        awaitTask(alice->state->media().sendFile(
            aliceChat, QByteArray(name), QStringLiteral("application/pdf"), QString::fromLatin1(name)));
        settle(1000);
    }
    Screen& a = show(*alice);
    const auto open = [&] {
        auto* tab = new FilesScreen(*alice->state, a.window);
        tab->setGeometry(a.window->rect());
        tab->show();
        tab->selectChip(filestab::Chip::files);
        return tab;
    };
    FilesScreen* first = open();
    ASSERT_TRUE(waitFor([&] { return first->indexArrived(); }));
    const QStringList newestFirst{QStringLiteral("second.pdf | Bob"), QStringLiteral("first.pdf | Bob")};
    EXPECT_EQ(rowsOf(first), newestFirst);
    delete first;

    // Nothing moved: the next tab lists the same items in the same order before any event runs.
    FilesScreen* again = open();
    EXPECT_TRUE(again->indexArrived());
    EXPECT_EQ(again->chipButton(filestab::Chip::files)->text(), u"Files (2)");
    EXPECT_EQ(rowsOf(again), newestFirst);

    // A contact renamed: the open tab reads the index again and shows the new name.
    awaitTask(alice->state->conversations().renameContact(aliceChat, QStringLiteral("Robert")));
    EXPECT_TRUE(waitFor([&] { return rowsOf(again).value(0) == u"second.pdf | Robert"; }))
        << rowsOf(again).join(u", ").toStdString();
    delete again;

    // A file sent since: a tab built after does not take the kept index, and lists it first.
    awaitTask(alice->state->media().sendFile(
        aliceChat, QByteArray("third"), QStringLiteral("application/pdf"), QStringLiteral("third.pdf")));
    settle();
    FilesScreen* later = open();
    EXPECT_FALSE(later->indexArrived());
    ASSERT_TRUE(waitFor([&] { return later->indexArrived(); }));
    EXPECT_EQ(rowsOf(later),
        (QStringList{QStringLiteral("third.pdf | Robert"), QStringLiteral("second.pdf | Robert"),
            QStringLiteral("first.pdf | Robert")}));
    delete later;
}

TEST_F(StoryFilesFlowTest, AFirstFilesTabShowsTheNewestItemsBeforeTheRestOfALargeIndex)
{
    // More stored files than the first page holds, none of them loaded.
    const int count = FilesScreen::kFirstPage + 10;
    const QString media = *alice->state->storageRoot() + QStringLiteral("/media");
    ASSERT_TRUE(QDir().mkpath(media));
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(kStartWallMs);
    for (int i = 0; i < count; ++i) {
        const QString path = media + QStringLiteral("/bulk%1.enc").arg(i);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("sealed");
        file.close();
        Message m(QStringLiteral("bulk%1").arg(i), QString(), true, base.addSecs(-60LL * (i + 1)));
        m.mediaKind = MediaKind::file;
        m.mediaPath = path;
        m.mediaName = QStringLiteral("bulk %1.pdf").arg(i);
        awaitTask(alice->state->messageStore().insertMessage(aliceChat, m));
    }
    Screen& a = show(*alice);
    auto* tab = new FilesScreen(*alice->state, a.window);
    tab->setGeometry(a.window->rect());
    tab->show();
    tab->selectChip(filestab::Chip::files);
    // What each listing of the rows showed: their number, the first, and the chip's label.
    struct Shown {
        int rows;
        QString first;
        QString chip;
        bool partial;
    };
    std::vector<Shown> shown;
    QObject::connect(tab->rows()->model(), &QAbstractItemModel::modelReset, tab, [&] {
        QAbstractItemModel* rows = tab->rows()->model();
        shown.push_back({rows->rowCount(), rows->index(0, 0).data().toString(),
            tab->chipButton(filestab::Chip::files)->text(), tab->partial()});
    });
    ASSERT_TRUE(waitFor([&] { return tab->indexArrived(); }));
    ASSERT_GE(shown.size(), 2u);
    // First the newest page alone, newest first, the chip without a count it cannot know yet.
    EXPECT_EQ(shown.front().rows, FilesScreen::kFirstPage);
    EXPECT_EQ(shown.front().first, u"bulk 0.pdf");
    EXPECT_EQ(shown.front().chip, u"Files");
    EXPECT_TRUE(shown.front().partial);
    // Then every item.
    EXPECT_EQ(shown.back().rows, count);
    EXPECT_EQ(shown.back().first, u"bulk 0.pdf");
    EXPECT_EQ(shown.back().chip, QStringLiteral("Files (%1)").arg(count));
    EXPECT_FALSE(shown.back().partial);
    // A chip with nothing says so once the index is whole.
    click(tab->chipButton(filestab::Chip::voice));
    auto* empty = tab->findChild<ThemedLabel*>(QStringLiteral("filesEmpty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    delete tab;
}

TEST_F(StoryFilesFlowTest, AnEmptyFilesTabSaysWhatWillAppear)
{
    Screen& a = show(*alice);
    a.home->selectTab(2);
    settle();
    auto* tab = qobject_cast<FilesScreen*>(a.home->tabScreen(2));
    ASSERT_NE(tab, nullptr);
    auto* empty = tab->findChild<ThemedLabel*>(QStringLiteral("filesEmpty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(tab->chipButton(filestab::Chip::media)->text(), u"Media (0)");
    EXPECT_EQ(empty->plainText(), u"Photos you send or receive\nwill appear here.");
    click(tab->chipButton(filestab::Chip::voice));
    EXPECT_EQ(empty->plainText(), u"Voice notes you exchange\nwill appear here.");
}

} // namespace
