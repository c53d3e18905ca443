// The attach sheet, voice notes and the payment, poll and location bodies over two real application
// states connected through the local relay, each with the other's conversation open offscreen: a voice
// note recorded from an injected tone arrives and plays, a sticker picked from the sheet arrives and
// paints, a poll made from the sheet is voted on both sides, a money request is refused for an infinite
// amount and then marked paid, and a shared location opens the map through the desktop. After each,
// nothing plain is left in the data or temporary folders.
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/account.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging_fixture.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "data/quorvel_storage.h"
#include "screen_window.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/conversation_state.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/voice_playback.h"
#include "screens/conversation/voice_recorder.h"
#include "theme/quorvel_theme.h"
#include "url_catcher.h"
#include "widgets/common.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

using namespace statetest;

namespace {

// The microphone stands in as a tone: the file exists from the start (as a recorder's would), and on
// stop GStreamer writes as many seconds of AAC in MPEG-4 as the clock moved on.
class ToneRecorder final : public VoiceRecorder {
public:
    // The clock is kept by reference and the flag by pointer, so both have to outlive the
    // recorder. The recorder belongs to the conversation's state and can be destroyed as late as
    // the closing of the window.
    explicit ToneRecorder(FakeClock& clock, bool* cancelled = nullptr)
        : _clock(clock)
        , _cancelled(cancelled)
    {
    }
    bool microphoneAllowed() override { return true; }
    bool start(const QString& path) override
    {
        _path = path;
        _startMs = _clock.nowMs();
        QFile file(path);
        // Real bytes are written, so a test that expects the file to be gone later proves that it
        // was deleted and not that it never existed.
        return file.open(QIODevice::WriteOnly) && file.write("partial") > 0;
    }
    void stop(std::function<void(std::optional<QString>)> done) override
    {
        // One buffer is 4410 samples at 44100 Hz, a tenth of a second, so 2000 ms on the clock
        // give 20 buffers and a two-second note. The minimum of one leaves the encoder something
        // to write when the clock has not moved.
        const qint64 tenths = std::max<qint64>(1, (_clock.nowMs() - _startMs) / 100);
        QProcess gst;
        // The arguments go to the program as a list without a shell, so each "!" that links two
        // pipeline elements is an argument of its own and needs no quoting.
        gst.start(QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")),
            {QStringLiteral("-q"), QStringLiteral("audiotestsrc"),
                QStringLiteral("num-buffers=%1").arg(tenths), QStringLiteral("samplesperbuffer=4410"),
                QStringLiteral("!"), QStringLiteral("audio/x-raw,rate=44100,channels=2"), QStringLiteral("!"),
                QStringLiteral("voaacenc"), QStringLiteral("bitrate=128000"), QStringLiteral("!"),
                QStringLiteral("mp4mux"), QStringLiteral("!"), QStringLiteral("filesink"),
                QStringLiteral("location=") + _path});
        // Blocks until the encoder is done, so the callback runs before stop() returns. A timeout,
        // a program that does not start and a non-zero exit code all end in an empty result.
        const bool ok = gst.waitForFinished(30'000) && gst.exitCode() == 0;
        done(ok ? std::optional<QString>(_path) : std::nullopt);
    }
    void cancel() override
    {
        // Leaves the file where it is. When a test finds it gone after a cancel, the code that
        // owns the recorder has removed it.
        if (_cancelled)
            *_cancelled = true;
    }

private:
    FakeClock& _clock;
    bool* _cancelled;
    QString _path;
    qint64 _startMs = 0;
};

// Files anywhere under `folder` (recursively).
QStringList filesUnder(const QString& folder)
{
    QStringList out;
    // Hidden files count too, so a leftover whose name starts with a dot is also found. A folder
    // that does not exist gives an empty list.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// Joins two clients and makes them contacts before each test, then leaves it to the test to call
// openBoth(), so that messages can be put into a conversation before a screen shows it. The
// helpers drive the screens by real mouse clicks and report with a bool whether the target was
// there, which lets tests also assert that a button is missing.
class AttachmentFlowTest : public MessagingTest {
protected:
    void SetUp() override
    {
        MessagingTest::SetUp();
        QuorvelThemeController::instance().setMode(ThemeMode::light, false);
        alice = joinedClient();
        bob = joinedClient();
        a = alice->state->account().accountId().value_or(QString());
        b = bob->state->account().accountId().value_or(QString());
        // Each id belongs to the book of the client named first: toBob is looked up in Alice's
        // conversations, toAlice in Bob's. They are not interchangeable.
        toBob = contact(*alice, *bob);
        toAlice = contact(*bob, *alice);
        ASSERT_FALSE(toBob.isEmpty() || toAlice.isEmpty());
    }
    void TearDown() override
    {
        // The screens work on the clients' states by reference, so the windows have to go while
        // both clients still exist. Resetting a window that a test has already closed does
        // nothing.
        aliceWindow.reset();
        bobWindow.reset();
    }

    void openBoth(const QString& aliceChat, const QString& bobChat)
    {
        aliceWindow = std::make_unique<ScreenWindow>(*alice->state);
        bobWindow = std::make_unique<ScreenWindow>(*bob->state);
        // Each screen gets its own client's fake clock, so advancing Alice's moves her recording
        // timer and leaves Bob's screen alone. The raw pointers are for use only while the windows
        // are open; after a window is reset its screen must not be touched.
        aliceScreen = new ChatDetailScreen(*alice->state, aliceChat, &alice->clock);
        bobScreen = new ChatDetailScreen(*bob->state, bobChat, &bob->clock);
        aliceWindow->navigator->push(aliceScreen);
        bobWindow->navigator->push(bobScreen);
        settle();
    }

    void settle(int steps = 8)
    {
        // Several short rounds instead of one long wait, because handling one event can queue the
        // next, as when a click closes a sheet and the sheet then opens a dialog.
        for (int i = 0; i < steps; ++i) {
            spinFor(25);
            QApplication::processEvents();
        }
    }

    QString topName(ScreenWindow& w) const { return w.navigator->top()->name(); }

    bool click(ScreenWindow& w, const QString& name)
    {
        // Looks only inside the topmost route, so a button of the same name on a screen below is
        // not clicked by mistake.
        QAbstractButton* button = w.top()->findChild<QAbstractButton*>(name);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        // The click may open or close a route, so the button may be gone from here on and is not
        // used again.
        settle();
        return true;
    }
    // Opens the attach sheet and runs one of its rows.
    bool attachRow(ScreenWindow& w, ChatDetailScreen* screen, const QString& row)
    {
        QTest::mouseClick(screen->findChild<QAbstractButton*>(QStringLiteral("attach")), Qt::LeftButton);
        settle();
        if (topName(w) != u"attachSheet")
            return false;
        // True means that the row was there and was clicked, not that its action succeeded.
        // Refusals show up in the snack text, which the callers check themselves.
        return click(w, row);
    }

    static const Message* lastOfKind(const TestClient& c, const QString& chat, MediaKind kind)
    {
        const Conversation* conv = c.state->conversations().conversationById(chat);
        if (!conv)
            return nullptr;
        // Walks from the newest message back. The pointer leads into the conversation's own list
        // and can dangle as soon as messages are added, so callers look it up again inside each
        // wait and copy the message when they need it for longer.
        for (auto it = conv->messages.crbegin(); it != conv->messages.crend(); ++it) {
            if (it->mediaKind == kind)
                return &*it;
        }
        return nullptr;
    }

    // A tap on a part of a message's bubble in a screen's list.
    bool tap(ChatDetailScreen* screen, const QString& id, BubbleHit hit, const QString& emoji = {})
    {
        MessageListView* list = screen->list();
        MessageListModel* model = list->messages();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->data(model->index(row), MessageListModel::IdRole).toString() != id)
                continue;
            // The row has to be in view first: visualRect() is relative to the viewport, and a
            // click outside the visible part would not reach the bubble.
            list->scrollTo(model->index(row));
            QApplication::processEvents();
            // The last argument tells apart several targets of the same kind. For a poll it
            // carries the option's index as text, "0" for the first option.
            const QRectF r = list->delegate()->hitRect(
                model->index(row), list->visualRect(model->index(row)), hit, emoji);
            // An empty rectangle means that the bubble does not offer this part at present. Tests
            // rely on this to show that a Pay or "mark paid" button is absent.
            if (r.isEmpty())
                return false;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center().toPoint());
            QApplication::processEvents();
            return true;
        }
        return false;
    }

    // No plaintext copy, recording or download is left in either client's folders: only sealed
    // files (".enc") and the databases and logs remain in the data folder, and the temporary
    // folders are empty.
    void expectNothingPlain()
    {
        // Call this after the windows are closed, since a note opened for playing keeps a plain
        // copy until its conversation goes away.
        for (TestClient* c : {alice.get(), bob.get()}) {
            const std::optional<QString> tmp = c->state->storage().dirFor(QStringLiteral("tmp"));
            ASSERT_TRUE(tmp);
            // Deletion may finish a little later than the action that caused it, so the folder
            // gets up to ten seconds to become empty; the names of what is left are printed on
            // failure.
            EXPECT_TRUE(spinUntil([&] { return filesUnder(*tmp).isEmpty(); }, 10'000))
                << filesUnder(*tmp).join(QLatin1Char(' ')).toStdString();
            EXPECT_TRUE(filesUnder(c->dir.path() + QStringLiteral("/tmp")).isEmpty());
            for (const QString& file : filesUnder(c->dir.path() + QStringLiteral("/data"))) {
                const QString name = QFileInfo(file).fileName();
                // Judges by name: a recording by its prefix or .m4a ending, a sticker by .webp. A
                // sealed file passes because its name ends in .enc.
                EXPECT_FALSE(name.endsWith(QLatin1String(".m4a")) || name.endsWith(QLatin1String(".webp"))
                    || name.startsWith(QLatin1String("voice_")))
                    << file.toStdString();
            }
        }
    }

    // Members are destroyed in reverse order, so the windows declared below go before the clients
    // they refer to, even when TearDown() did not get to reset them.
    std::unique_ptr<TestClient> alice;
    std::unique_ptr<TestClient> bob;
    QString a, b, toBob, toAlice;
    std::unique_ptr<ScreenWindow> aliceWindow;
    std::unique_ptr<ScreenWindow> bobWindow;
    ChatDetailScreen* aliceScreen = nullptr;
    ChatDetailScreen* bobScreen = nullptr;
};

TEST_F(AttachmentFlowTest, VoiceNoteRecordedFromAToneArrivesAndPlays)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    openBoth(toBob, toAlice);
    ConversationState& state = aliceScreen->state();
    // Has to come before the click, which starts whatever recorder is set at that moment.
    state.setRecorder(std::make_unique<ToneRecorder>(alice->clock));
    // With no text typed, the send button starts a voice note instead of sending.
    QTest::mouseClick(aliceScreen->findChild<QAbstractButton*>(QStringLiteral("sendButton")), Qt::LeftButton);
    ASSERT_TRUE(state.recording());
    const QString file = state.recordingFile();
    const std::optional<QString> aliceTmp = alice->state->storage().dirFor(QStringLiteral("tmp"));
    ASSERT_TRUE(aliceTmp);
    EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(*aliceTmp).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith(QLatin1String("voice_")));
    // Four steps of 500 ms make two seconds, for the counter (0:02) as well as for the tone (20
    // buffers). The short settle after each step lets the timer's work run before the clock moves
    // on.
    for (int i = 0; i < 4; ++i) {
        alice->clock.advance(500);
        settle(2);
    }
    EXPECT_EQ(aliceScreen->recordingText(), QStringLiteral("Recording\u2026  0:02"));
    QTest::mouseClick(
        aliceScreen->findChild<QAbstractButton*>(QStringLiteral("sendRecording")), Qt::LeftButton);
    EXPECT_TRUE(aliceScreen->recordingText().isEmpty());
    ASSERT_TRUE(
        spinUntil([&] { return lastOfKind(*alice, toBob, MediaKind::voice) != nullptr; }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(file); }, 10'000));

    // Bob's card knows the duration without a tap, then plays from a private copy.
    ASSERT_TRUE(spinUntil(
        [&] {
            // The message can arrive before its file, so the wait also asks for a path. Playback
            // needs the stored file, not just the text entry.
            const Message* m = lastOfKind(*bob, toAlice, MediaKind::voice);
            return m && m->mediaPath;
        },
        kNetworkWaitMs))
        << bob->logText();
    // Copied, because the conversation's list may change during the waits that follow.
    const Message note = *lastOfKind(*bob, toAlice, MediaKind::voice);
    VoicePlayback* voice = bobScreen->list()->voice();
    ASSERT_TRUE(spinUntil([&] { return voice->shown(note).durationMs > 0; }, 10'000));
    // AAC stores whole frames of 1024 samples, about 23 ms each at 44.1 kHz, and encoders add some
    // padding, so the length comes out near 2000 ms but not exactly on it.
    EXPECT_NEAR(double(voice->shown(note).durationMs), 2000.0, 150.0);
    const std::optional<QString> bobTmp = bob->state->storage().dirFor(QStringLiteral("tmp"));
    EXPECT_TRUE(filesUnder(*bobTmp).isEmpty()); // showing a note makes no plain copy
    ASSERT_TRUE(tap(bobScreen, note.id, BubbleHit::voiceButton));
    // Both the copy and the player are needed below, and neither has to exist right after the tap.
    ASSERT_TRUE(spinUntil([&] { return voice->tempPath().has_value() && voice->player(); }, 10'000));
    const QString copy = *voice->tempPath();
    EXPECT_TRUE(copy.startsWith(*bobTmp));
    EXPECT_TRUE(spinUntil(
        [&] {
            // Any of these states proves that the copy could be opened and read. The end of the
            // media counts as well, since a two-second note may be over before the next look, and
            // audible playback is not required, as a test machine may have no sound device.
            return voice->player()->mediaStatus() == QMediaPlayer::LoadedMedia
                || voice->player()->mediaStatus() == QMediaPlayer::BufferedMedia
                || voice->player()->mediaStatus() == QMediaPlayer::EndOfMedia || voice->shown(note).playing;
        },
        10'000));

    // Closing the conversation deletes the copy.
    bobWindow.reset();
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(copy); }, 10'000));
    aliceWindow.reset();
    expectNothingPlain();
}

TEST_F(AttachmentFlowTest, RecordingsThatAreNotSentLeaveNoFile)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    openBoth(toBob, toAlice);
    ConversationState& state = aliceScreen->state();
    // The baseline for the end of the test: after three recordings that are dropped in different
    // ways, the conversation must have no more messages than now.
    const int before = int(alice->state->conversations().conversationById(toBob)->messages.size());

    // Stopped before the first tick: dropped.
    state.setRecorder(std::make_unique<ToneRecorder>(alice->clock));
    state.startRecording();
    QString file = state.recordingFile();
    // Proves that there is a file to delete; otherwise the check after the stop would pass without
    // meaning anything.
    ASSERT_TRUE(QFileInfo::exists(file));
    state.stopAndSendRecording();
    EXPECT_FALSE(state.recording());
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(file); }, 10'000));

    // Cancelled after three ticks: the recorder discards, the file goes, the seconds stay.
    bool cancelled = false;
    // A fresh recorder that reports its cancellation through the local flag. The flag is declared
    // outside so that it is still there when the recorder is cancelled from a closing window.
    state.setRecorder(std::make_unique<ToneRecorder>(alice->clock, &cancelled));
    state.startRecording();
    file = state.recordingFile();
    for (int i = 0; i < 3; ++i) {
        alice->clock.advance(1000);
        settle(1);
    }
    EXPECT_EQ(state.recordingSeconds(), 3);
    QTest::mouseClick(
        aliceScreen->findChild<QAbstractButton*>(QStringLiteral("cancelRecording")), Qt::LeftButton);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(state.recording());
    EXPECT_EQ(state.recordingSeconds(), 3);
    // Checked without waiting: a cancel has to remove the file before the click's handling is
    // over, unlike the stop above, which may take a moment.
    EXPECT_FALSE(QFileInfo::exists(file));

    // The window closes mid-recording.
    cancelled = false;
    state.setRecorder(std::make_unique<ToneRecorder>(alice->clock, &cancelled));
    state.startRecording();
    file = state.recordingFile();
    ASSERT_TRUE(QFileInfo::exists(file));
    // Destroys the screen and its state while a recording runs. From here on neither state nor
    // aliceScreen may be used, so the message count below is read from Alice's client.
    aliceWindow.reset();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(QFileInfo::exists(file));

    settle();
    EXPECT_EQ(int(alice->state->conversations().conversationById(toBob)->messages.size()), before);
    bobWindow.reset();
    expectNothingPlain();
}

// A recorder that cannot record, or whose stops fail, as the tests ask.
class BrokenRecorder final : public VoiceRecorder {
public:
    // The two switches can be flipped between recordings without installing a new recorder, and
    // the counter shows how often a stop was really asked for.
    bool allowed = true;
    bool starts = true;
    int stops = 0;
    bool microphoneAllowed() override { return allowed; }
    bool start(const QString& path) override
    {
        // The partial file is left behind even when the start is reported as failed, so that the
        // caller has something to clean up.
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("partial");
        return starts;
    }
    void stop(std::function<void(std::optional<QString>)> done) override
    {
        ++stops;
        // Answers within the call itself, so the failure has been handled by the time stop()
        // returns.
        done(std::nullopt);
    }
    void cancel() override { }
};

TEST_F(AttachmentFlowTest, RecordingRefusalsFailuresAndTheFiveMinuteCap)
{
    openBoth(toBob, toAlice);
    ConversationState& state = aliceScreen->state();
    const std::optional<QString> tmp = alice->state->storage().dirFor(QStringLiteral("tmp"));
    ASSERT_TRUE(tmp);

    auto owned = std::make_unique<BrokenRecorder>();
    // Ownership moves to the state in the next line. The raw pointer stays good for switching the
    // recorder's behaviour as long as no other recorder is set and the window stays open.
    BrokenRecorder* recorder = owned.get();
    state.setRecorder(std::move(owned));
    recorder->allowed = false;
    QTest::mouseClick(aliceScreen->findChild<QAbstractButton*>(QStringLiteral("sendButton")), Qt::LeftButton);
    EXPECT_FALSE(state.recording());
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("No microphone found \u2014 voice notes need one"));

    recorder->allowed = true;
    recorder->starts = false;
    state.startRecording();
    EXPECT_FALSE(state.recording());
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("Could not start recording"));
    // The refused start had already written a file, so an empty folder shows that the failure path
    // deletes it.
    EXPECT_TRUE(filesUnder(*tmp).isEmpty());

    // Never stopped: at 300 s it stops by itself; a failed stop sends nothing and leaves no file.
    recorder->starts = true;
    const int before = int(alice->state->conversations().conversationById(toBob)->messages.size());
    state.startRecording();
    ASSERT_TRUE(state.recording());
    // 299 steps of one second stop just short of the limit: 4 times 60 plus 59 reads as 4:59. The
    // next single second reaches 300 and triggers the stop, which pins the limit from both sides.
    for (int i = 0; i < 299; ++i)
        alice->clock.advance(1000);
    settle(1);
    EXPECT_TRUE(state.recording());
    EXPECT_EQ(aliceScreen->recordingText(), QStringLiteral("Recording\u2026  4:59"));
    alice->clock.advance(1000);
    settle(1);
    EXPECT_FALSE(state.recording());
    EXPECT_EQ(recorder->stops, 1);
    // Five more seconds would bring a second stop if the timer were still running.
    alice->clock.advance(5000);
    settle(1);
    EXPECT_EQ(recorder->stops, 1); // the ticker stopped with it
    EXPECT_TRUE(filesUnder(*tmp).isEmpty());
    EXPECT_EQ(int(alice->state->conversations().conversationById(toBob)->messages.size()), before);
}

TEST_F(AttachmentFlowTest, StickerPickedFromTheSheetArrivesAndPaints)
{
    openBoth(toBob, toAlice);
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Sticker")));
    ASSERT_EQ(topName(*aliceWindow), QStringLiteral("stickerPicker"));
    QWidget* sheet = aliceWindow->top();
    auto* note = sheet->findChild<QLabel*>(QStringLiteral("stickerNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("Sent sealed \u00b7 nothing tracked"));
    QWidget* grid = sheet->findChild<QWidget*>(QStringLiteral("stickerGrid"));
    ASSERT_NE(grid, nullptr);
    const QList<QAbstractButton*> cells = grid->findChildren<QAbstractButton*>();
    // Cells are numbered from zero in rows of four: 0 to 3, 4 to 7 and 8 to 11. So cell 8 shares
    // its top edge with the last one, and cell 4 lies below cell 3.
    ASSERT_EQ(cells.size(), 12);
    EXPECT_EQ(cells.first()->objectName(), QStringLiteral("happy"));
    // Three rows of four: the twelfth cell sits at the bottom right.
    EXPECT_EQ(cells.last()->objectName(), QStringLiteral("party"));
    EXPECT_EQ(cells.last()->geometry().top(), cells[8]->geometry().top());
    EXPECT_GT(cells[4]->geometry().top(), cells[3]->geometry().top());
    EXPECT_GT(cells.last()->height(), 80);
    ASSERT_TRUE(click(*aliceWindow, QStringLiteral("party")));
    // Picking a sticker has to close the picker and lead back to the conversation itself, with no
    // sheet left in between.
    EXPECT_TRUE(spinUntil([&] { return aliceWindow->top() == aliceScreen; }, 5000));

    ASSERT_TRUE(spinUntil(
        [&] {
            // Waits for the path too, since the picture can only be loaded once the file has been
            // stored on Bob's side.
            const Message* m = lastOfKind(*bob, toAlice, MediaKind::sticker);
            return m && m->mediaPath;
        },
        kNetworkWaitMs))
        << bob->logText();
    const Message sticker = *lastOfKind(*bob, toAlice, MediaKind::sticker);
    EXPECT_EQ(sticker.mediaName, QStringLiteral("party.webp"));
    // The first call asks for the picture, which is loaded in the background; until it is ready
    // the result is a null image, so the next line keeps asking.
    bobScreen->list()->pictureFor(sticker);
    ASSERT_TRUE(spinUntil([&] { return !bobScreen->list()->pictureFor(sticker).isNull(); }, 10'000));
    EXPECT_EQ(bobScreen->list()->pictureFor(sticker).size(), QSize(256, 256));

    // Dismissing the picker sends nothing.
    const int before = int(alice->state->conversations().conversationById(toBob)->messages.size());
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Sticker")));
    // Leaves the picker without a choice, as the back action would. The count is compared after
    // settling, so that a message sent by mistake would have had time to appear.
    aliceWindow->navigator->maybePop();
    settle();
    EXPECT_EQ(int(alice->state->conversations().conversationById(toBob)->messages.size()), before);
    aliceWindow.reset();
    bobWindow.reset();
    expectNothingPlain();
}

// A few kilobytes can hold a canvas of millions of pixels: a sticker that large is not decoded at all,
// a photo is decoded at the bubble's size.
TEST_F(AttachmentFlowTest, HugeCanvasStickerIsRefusedAndAPhotoIsDecodedSmall)
{
    openBoth(toBob, toAlice);
    // 2100 by 2100 is 4.41 million pixels, about 17.6 MB once decoded at four bytes each. A single
    // colour compresses to very little, so the size of the file gives no hint of this.
    QImage canvas(2100, 2100, QImage::Format_RGB32);
    canvas.fill(QColor(250, 200, 40));
    QByteArray webp;
    QBuffer buffer(&webp);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(canvas.save(&buffer, "WEBP"));
    canvas = QImage();
    Conversation* c = bob->state->conversations().conversationById(toAlice);
    // Seals the same bytes once per message and puts the message straight into Bob's list, without
    // the relay. The two messages differ only in id and kind, so a different outcome can come only
    // from how stickers and photos are treated.
    const auto add = [&](const QString& id, MediaKind kind) {
        const std::optional<SealedFile> sealed
            = awaitTask(bob->state->storage().sealAndWrite(id + QStringLiteral(".enc"), webp));
        EXPECT_TRUE(sealed);
        Message m(id, QString(), false, QDateTime::fromMSecsSinceEpoch(kStartWallMs));
        m.mediaKind = kind;
        m.mediaPath = sealed ? sealed->path : QString();
        m.mediaKey = sealed ? sealed->keyB64 : QString();
        c->messages.append(m);
        return m;
    };
    const Message sticker = add(QStringLiteral("bombSticker"), MediaKind::sticker);
    const Message photo = add(QStringLiteral("bigPhoto"), MediaKind::image);
    MessageListView* list = bobScreen->list();
    list->pictureFor(sticker);
    list->pictureFor(photo);
    ASSERT_TRUE(spinUntil(
        [&] {
            // A null image also means "not loaded yet". Only when both pictures have been
            // requested and none is pending does the null below prove a refusal.
            return list->pictureRequested(sticker.id) && list->pictureRequested(photo.id)
                && list->picturesPending() == 0;
        },
        10'000));
    EXPECT_TRUE(list->pictureFor(sticker).isNull());
    // The photo comes from the same 2100 by 2100 canvas but is held at 440 by 440, about a
    // twenty-third of the pixels.
    EXPECT_EQ(list->pictureFor(photo).size(), QSize(440, 440));
}

TEST_F(AttachmentFlowTest, PollFromTheSheetIsVotedOnBothSides)
{
    const std::optional<Conversation> made = alice->state->groups().create(QStringLiteral("Trip"), {b});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    // Bob learns of the group over the relay, so his screen cannot be opened before the
    // conversation exists on his side.
    ASSERT_TRUE(spinUntil(
        [&] { return bob->state->conversations().conversationById(Group::convIdFor(gid)) != nullptr; },
        kNetworkWaitMs))
        << bob->logText();
    // The same group is found by the id of the created conversation on Alice's side and by the id
    // derived from the group on Bob's.
    openBoth(made->contact.id, Group::convIdFor(gid));

    // In a group, "Request money" only says that it is 1:1 for now.
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Request money")));
    EXPECT_EQ(aliceWindow->snack(),
        QStringLiteral("Payment requests are 1:1 for now \u2014 group split is on the roadmap"));

    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Poll")));
    ASSERT_EQ(topName(*aliceWindow), QStringLiteral("createPoll"));
    QWidget* dialog = aliceWindow->top();
    auto* add = dialog->findChild<QPushButton*>(QStringLiteral("Add option"));
    ASSERT_NE(add, nullptr);
    // Each new option grows the dialog, keeps the fields' height and takes the focus.
    auto* firstOption = dialog->findChild<QLineEdit*>(QStringLiteral("option1"));
    const int fieldHeight = firstOption->height();
    int dialogHeight = dialog->height();
    for (int i = 0; i < 4; ++i) {
        QTest::mouseClick(add, Qt::LeftButton);
        settle();
        auto* added = dialog->findChild<QLineEdit*>(QStringLiteral("option%1").arg(3 + i));
        ASSERT_NE(added, nullptr);
        // Focus matters for typing: the user can write the new option at once without clicking
        // into it.
        EXPECT_EQ(dialog->window()->focusWidget(), added) << i;
        EXPECT_EQ(firstOption->height(), fieldHeight) << i;
        EXPECT_EQ(added->height(), fieldHeight) << i;
        // (The sixth option takes the button's place.)
        if (!add->isHidden()) {
            EXPECT_GE(dialog->height(), dialogHeight + fieldHeight) << i;
        }
        // Taken again after each round, so every new option is measured against the size just
        // before it and not against the first.
        dialogHeight = dialog->height();
    }
    // One field for the question and six for the options, which is the maximum: the button that
    // adds more is hidden.
    EXPECT_EQ(dialog->findChildren<QLineEdit*>().size(), 1 + 6);
    EXPECT_TRUE(add->isHidden());
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("question")), QStringLiteral("Where?"));
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("option1")), QStringLiteral("Sea"));
    QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("option2")), QStringLiteral("Hills"));
    // Options 3 to 6 are still empty. They must not travel, and Bob's copy below has only the two
    // that were filled in.
    ASSERT_TRUE(click(*aliceWindow, QStringLiteral("Create")));

    const QString bobChat = Group::convIdFor(gid);
    ASSERT_TRUE(
        spinUntil([&] { return lastOfKind(*bob, bobChat, MediaKind::poll) != nullptr; }, kNetworkWaitMs))
        << bob->logText();
    // Each side's id is taken from its own list, because a tap searches the rows of one client
    // only.
    const QString alicePoll = lastOfKind(*alice, made->contact.id, MediaKind::poll)->id;
    const QString bobPoll = lastOfKind(*bob, bobChat, MediaKind::poll)->id;
    EXPECT_EQ(conversation::readPollBody(lastOfKind(*bob, bobChat, MediaKind::poll)->text, b).options,
        (QStringList{QStringLiteral("Sea"), QStringLiteral("Hills")}));
    settle();
    ASSERT_TRUE(tap(aliceScreen, alicePoll, BubbleHit::pollOption, QStringLiteral("0")));
    ASSERT_TRUE(tap(bobScreen, bobPoll, BubbleHit::pollOption, QStringLiteral("1")));
    // Reads the poll afresh on each call, since a vote changes the message's text. The third
    // argument is the account whose own vote is reported, so the same counts give a different
    // myVote for each side.
    const auto counts = [&](TestClient& c, const QString& chat, const QString& me) {
        return conversation::readPollBody(lastOfKind(c, chat, MediaKind::poll)->text, me);
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            // Both votes have to show on both sides. Waiting for just one client would let the
            // checks below run before the other has caught up.
            return counts(*alice, made->contact.id, a).counts == QList<int>{1, 1}
            && counts(*bob, bobChat, b).counts == QList<int>{1, 1};
        },
        kNetworkWaitMs))
        << alice->logText();
    EXPECT_EQ(counts(*alice, made->contact.id, a).myVote, 0);
    EXPECT_EQ(counts(*bob, bobChat, b).myVote, 1);

    // Tapping my vote again retracts it on both sides.
    ASSERT_TRUE(tap(bobScreen, bobPoll, BubbleHit::pollOption, QStringLiteral("1")));
    ASSERT_TRUE(spinUntil(
        [&] {
            return counts(*alice, made->contact.id, a).counts == QList<int>{1, 0}
            && counts(*bob, bobChat, b).counts == QList<int>{1, 0};
        },
        kNetworkWaitMs))
        << bob->logText();
    // No value means no vote. An index would not do, because 0 already stands for the first
    // option.
    EXPECT_FALSE(counts(*bob, bobChat, b).myVote.has_value());
    aliceWindow.reset();
    bobWindow.reset();
    expectNothingPlain();
}

TEST_F(AttachmentFlowTest, MoneyRequestIsMarkedPaidAndALocationOpensTheMap)
{
    openBoth(toBob, toAlice);
    // 1:1: no poll row.
    QTest::mouseClick(aliceScreen->findChild<QAbstractButton*>(QStringLiteral("attach")), Qt::LeftButton);
    settle();
    ASSERT_EQ(topName(*aliceWindow), QStringLiteral("attachSheet"));
    EXPECT_EQ(aliceWindow->top()->findChild<QAbstractButton*>(QStringLiteral("Poll")), nullptr);
    aliceWindow->navigator->maybePop();
    settle();

    // Enter in any of the fields requests, as the button does.
    const auto request = [&](const QString& amount, const QString& vpa, const char* enterIn = nullptr) {
        // True means that the form was filled in and submitted, not that the request was accepted.
        // Callers look at the snack and the messages for that.
        if (!attachRow(*aliceWindow, aliceScreen, QStringLiteral("Request money"))
            || topName(*aliceWindow) != u"requestMoney")
            return false;
        QWidget* dialog = aliceWindow->top();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("amount")), amount);
        auto* note = dialog->findChild<QLineEdit*>(QStringLiteral("note"));
        // Ten characters of text and 70 spaces make 80, of which the field keeps 60: the text and
        // 50 spaces. After trimming only "rent & tea" is left, as the payment link further down
        // shows.
        QTest::keyClicks(note, QStringLiteral("rent & tea") + QString(70, QLatin1Char(' ')));
        // At most 60 characters can be typed; the note travels trimmed.
        EXPECT_EQ(note->text().size(), 60);
        auto* address = dialog->findChild<QLineEdit*>(QStringLiteral("vpa"));
        // Cleared first, so that the typed address is not appended to one already in the field.
        address->clear();
        QTest::keyClicks(address, vpa);
        if (enterIn) {
            QTest::keyClick(dialog->findChild<QLineEdit*>(QString::fromLatin1(enterIn)), Qt::Key_Return);
            settle();
            return true;
        }
        return click(*aliceWindow, QStringLiteral("Request"));
    };
    // Infinite and absurd amounts are refused with the dialog's text, and nothing is sent.
    for (const char* bad : {"inf", "1e400", "0", "abc"}) {
        ASSERT_TRUE(
            request(QString::fromUtf8(bad), QStringLiteral("asha@okbank"), bad[0] == 'a' ? "note" : nullptr))
            << bad;
        EXPECT_EQ(aliceWindow->snack(), QStringLiteral("Enter a valid amount and UPI ID")) << bad;
        EXPECT_EQ(lastOfKind(*alice, toBob, MediaKind::pay), nullptr) << bad;
    }
    ASSERT_TRUE(request(QStringLiteral("12.5"), QStringLiteral("asha@okbank"), "vpa"));
    ASSERT_TRUE(
        spinUntil([&] { return lastOfKind(*bob, toAlice, MediaKind::pay) != nullptr; }, kNetworkWaitMs))
        << bob->logText();
    const QString bobPay = lastOfKind(*bob, toAlice, MediaKind::pay)->id;
    const QString alicePay = lastOfKind(*alice, toBob, MediaKind::pay)->id;
    // Mine waits without buttons; Bob's has Pay, which opens the UPI link.
    settle();
    // Also shows that a false from tap() is the expected answer for the person who asked for the
    // money.
    EXPECT_FALSE(tap(aliceScreen, alicePay, BubbleHit::payButton));
    UrlCatcher catcher;
    // Sends links of this scheme to the catcher instead of an outside program. The handler has to
    // be unset again before the catcher goes out of scope, as the desktop services keep a pointer
    // to it.
    QDesktopServices::setUrlHandler(QStringLiteral("upi"), &catcher, "open");
    ASSERT_TRUE(tap(bobScreen, bobPay, BubbleHit::payButton));
    QDesktopServices::unsetUrlHandler(QStringLiteral("upi"));
    ASSERT_EQ(catcher.urls.size(), 1);
    // The amount typed as 12.5 goes out with two decimals. The ampersand in the note has to be
    // encoded as %26, as a bare one would end the note and begin another parameter.
    EXPECT_EQ(catcher.urls.first().toString(QUrl::FullyEncoded),
        QStringLiteral("upi://pay?pa=asha%40okbank&am=12.50&cu=INR&tn=rent%20%26%20tea"));
    ASSERT_TRUE(tap(bobScreen, bobPay, BubbleHit::copyUpi));
    EXPECT_EQ(bobWindow->snack(), QStringLiteral("UPI ID copied \u2014 paste in any UPI app"));
    ASSERT_TRUE(tap(bobScreen, bobPay, BubbleHit::markPaid));
    // The mark is set on Bob's side and has to reach Alice over the relay, so hers is waited for
    // while his is read directly.
    ASSERT_TRUE(spinUntil(
        [&] { return conversation::readPayBody(lastOfKind(*alice, toBob, MediaKind::pay)->text).paid; },
        kNetworkWaitMs))
        << alice->logText();
    EXPECT_TRUE(conversation::readPayBody(lastOfKind(*bob, toAlice, MediaKind::pay)->text).paid);
    settle();
    // A request that is paid cannot be marked again: the button is gone from the card.
    EXPECT_FALSE(tap(bobScreen, bobPay, BubbleHit::markPaid));

    // A location: no position service says so at once; while the position is looked for the snack says
    // so; a failed fix says that; a fix goes out and opens the map on Bob's side.
    attach::Services services;
    bool on = false;
    int asked = 0;
    attach::Permission permission = attach::Permission::denied;
    // These callbacks capture the locals by reference, so changing on or permission later changes
    // the answers without setting the services again. The locals have to live as long as the
    // screen may ask.
    services.locationEnabled = [&] { return on; };
    services.checkPermission = [&] { return permission; };
    services.requestPermission = [&] {
        ++asked;
        return attach::Permission::deniedForever;
    };
    std::function<void(std::optional<conversation::LatLon>)> answer;
    // Keeps the callback instead of answering, so the test can look at the screen while the
    // position is still being searched for and then choose the outcome.
    services.currentPosition
        = [&](std::function<void(std::optional<conversation::LatLon>)> done) { answer = std::move(done); };
    aliceScreen->setAttachServices(services);
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Location")));
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("No location service was found on this computer"));
    // With the service off, neither the permission nor the position is asked for: the service is
    // checked first.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(answer);
    on = true;
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Location")));
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("Location permission is needed to share your location"));
    // A denied permission leads to exactly one request. Its refusal ends the attempt before any
    // position is looked up, so no message appears.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(lastOfKind(*alice, toBob, MediaKind::location), nullptr);
    permission = attach::Permission::granted;
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Location")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("Finding your location\u2026"));
    // Empties answer before calling the old callback. The next check of answer can then succeed
    // only if the second attempt has stored a new one.
    std::exchange(answer, nullptr)(std::nullopt);
    EXPECT_EQ(aliceWindow->snack(), QStringLiteral("Could not get your location"));
    ASSERT_TRUE(attachRow(*aliceWindow, aliceScreen, QStringLiteral("Location")));
    ASSERT_TRUE(answer);
    answer(conversation::LatLon{12.5, 77.25});
    ASSERT_TRUE(
        spinUntil([&] { return lastOfKind(*bob, toAlice, MediaKind::location) != nullptr; }, kNetworkWaitMs))
        << bob->logText();
    settle();
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    ASSERT_TRUE(tap(bobScreen, lastOfKind(*bob, toAlice, MediaKind::location)->id, BubbleHit::locationCard));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // The catcher still holds the payment link from before, so the map link is the second entry.
    ASSERT_EQ(catcher.urls.size(), 2);
    EXPECT_EQ(catcher.urls.last().toString(),
        QStringLiteral("https://www.google.com/maps/search/?api=1&query=12.5,77.25"));
    aliceWindow.reset();
    bobWindow.reset();
    expectNothingPlain();
}

// A received location that is not a place on earth shows "Location unavailable" and ignores taps.
TEST_F(AttachmentFlowTest, OutOfRangeLocationIsNotOffered)
{
    Conversation* c = bob->state->conversations().conversationById(toAlice);
    // One text is not a number, one has a latitude beyond 90 degrees and one lacks the longitude.
    for (const char* text : {"nan,12", "91,0", "12.5"}) {
        // The list grows with each append, so its size gives every message a different id, which
        // tap() needs to find the right row.
        Message m(QStringLiteral("loc%1").arg(c->messages.size()), QString::fromUtf8(text), false,
            QDateTime::fromMSecsSinceEpoch(kStartWallMs));
        m.mediaKind = MediaKind::location;
        c->messages.append(m);
    }
    Message good(QStringLiteral("locgood"), QStringLiteral("12.5,77.25"), false,
        QDateTime::fromMSecsSinceEpoch(kStartWallMs));
    good.mediaKind = MediaKind::location;
    c->messages.append(good);
    // The messages were put into the list directly, so the change has to be announced by hand. It
    // is delivered at once, before the screens open.
    bob->state->changes().conversation(c->contact.id, ConversationChange::messages);
    bob->state->changes().deliverNow();
    openBoth(toBob, toAlice);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    for (const Message& m : bob->state->conversations().conversationById(toAlice)->messages) {
        if (m.mediaKind != MediaKind::location)
            continue;
        const bool offered = tap(bobScreen, m.id, BubbleHit::locationCard);
        // The valid location serves as a control: it shows that taps on this card work at all, so
        // the other three are ignored because of their content.
        EXPECT_EQ(offered, m.id == u"locgood") << m.text.toStdString();
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_EQ(catcher.urls.size(), 1);
}

// A received request whose amount is not an amount stays in the chat, shown as invalid, with no Pay.
TEST_F(AttachmentFlowTest, PaymentRequestWithoutAnAmountOffersNoPay)
{
    Conversation* c = bob->state->conversations().conversationById(toAlice);
    // The amount is inserted as raw JSON and the callers bring their own quotes, which makes it
    // possible to send an object where a string is expected.
    const auto add = [&](const QString& id, const QString& amount) {
        Message m(id, QStringLiteral(R"({"vpa":"asha@okbank","am":%1,"note":"","paid":false})").arg(amount),
            false, QDateTime::fromMSecsSinceEpoch(kStartWallMs));
        m.mediaKind = MediaKind::pay;
        c->messages.append(m);
    };
    add(QStringLiteral("payNaN"), QStringLiteral(R"("NaN")"));
    add(QStringLiteral("payObject"), QStringLiteral(R"({"x":1})"));
    // A string of 100,000 nines: every character is a digit, yet the value is far beyond the range
    // of a double.
    add(QStringLiteral("payDigits"), QStringLiteral("\"%1\"").arg(QString(100'000, QLatin1Char('9'))));
    add(QStringLiteral("payGood"), QStringLiteral(R"("12.50")"));
    bob->state->changes().conversation(c->contact.id, ConversationChange::messages);
    bob->state->changes().deliverNow();
    openBoth(toBob, toAlice);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("upi"), &catcher, "open");
    // Comparing with a std::string compares the characters; two plain literals would be compared
    // by address. Only the last request, with a proper amount, may offer the button.
    for (const char* id : {"payNaN", "payObject", "payDigits", "payGood"})
        EXPECT_EQ(tap(bobScreen, QString::fromLatin1(id), BubbleHit::payButton), id == std::string("payGood"))
            << id;
    QDesktopServices::unsetUrlHandler(QStringLiteral("upi"));
    // A single link, so the three taps that were turned down opened nothing either.
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_TRUE(catcher.urls.first().toString().contains(QStringLiteral("am=12.50")));
    EXPECT_EQ(bob->state->conversations().conversationById(toAlice)->messages.size(), c->messages.size());
}

} // namespace

namespace {

// In a right-to-left window the card's buttons sit mirrored, and taps still reach the right ones.
TEST_F(AttachmentFlowTest, PaymentButtonsWorkInARightToLeftWindow)
{
    Conversation* c = bob->state->conversations().conversationById(toAlice);
    Message request(QStringLiteral("payrtl"),
        QStringLiteral(R"({"vpa":"asha@okbank","am":"99.00","note":"","paid":false})"), false,
        QDateTime::fromMSecsSinceEpoch(kStartWallMs));
    request.mediaKind = MediaKind::pay;
    request.wireId = QStringLiteral("w-payrtl");
    c->messages.append(request);
    bob->state->changes().conversation(c->contact.id, ConversationChange::messages);
    bob->state->changes().deliverNow();
    openBoth(toBob, toAlice);
    // Set after the screens are open, so the bubbles laid out from left to right have to be
    // arranged again; the settle below gives them time.
    bobWindow->root->setLayoutDirection(Qt::RightToLeft);
    settle();
    const QRectF copy = [&] {
        MessageListModel* model = bobScreen->list()->messages();
        // The request was appended last, so it is in the last row.
        const QModelIndex index = model->index(model->rowCount() - 1);
        return bobScreen->list()->delegate()->hitRect(
            index, bobScreen->list()->visualRect(index), BubbleHit::copyUpi);
    }();
    const QRectF paid = [&] {
        MessageListModel* model = bobScreen->list()->messages();
        const QModelIndex index = model->index(model->rowCount() - 1);
        return bobScreen->list()->delegate()->hitRect(
            index, bobScreen->list()->visualRect(index), BubbleHit::markPaid);
    }();
    EXPECT_GT(copy.left(), paid.left()); // "Copy UPI ID" at the reading start, on the right
    ASSERT_TRUE(tap(bobScreen, QStringLiteral("payrtl"), BubbleHit::copyUpi));
    EXPECT_EQ(bobWindow->snack(), QStringLiteral("UPI ID copied \u2014 paste in any UPI app"));
    // Shows that the tap hit the copy button and not its mirrored neighbour, which would have
    // marked the request as paid.
    EXPECT_FALSE(conversation::readPayBody(lastOfKind(*bob, toAlice, MediaKind::pay)->text).paid);
    ASSERT_TRUE(tap(bobScreen, QStringLiteral("payrtl"), BubbleHit::markPaid));
    EXPECT_TRUE(conversation::readPayBody(lastOfKind(*bob, toAlice, MediaKind::pay)->text).paid);
}

} // namespace
