/*
 * Renders the story viewer, the story composer and the files tab into picture files, over two
 * application states: one seeded with conversations, stories and media, the other left without
 * content. Conversations are written straight into the message store before the state opens, while
 * stories and media go in through the running state. A Renderer then opens a fresh home window for
 * each picture and steers it to the wanted page. Both states live side by side with their own
 * folder and secure store entries, but share the fake clock and the application theme. Ages of the
 * sample data count back from kNowMs, the time at which that clock starts.
 */
#include "gallery_stories.h"
#include "gallery_window.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "core/clock.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "screens/chats/files_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_screens.h"
#include "state/app_state.h"
#include "state/media/story_feed.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr qint64 kNowMs = 1'767'258'000'000;
// Applies to each call of spinUntil separately, in real time.
constexpr int kWaitMs = 30'000;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kNarrow(420, 860);

constexpr const char* kMe = "7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d";
constexpr const char* kAva = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kMarco = "1c8d7f9b-2e3a-4d4c-8b9f-6a7e8d9cab12";
constexpr const char* kPriya = "2d9e8a0c-3f4b-4e5d-9c0a-7b8f9eadbc23";

// Decodes as UTF-8 because some sample texts hold emoji, which a Latin-1 conversion would turn
// into several wrong characters.
QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Runs events until the condition is true or the limit passes. It never advances the fake clock,
// so a condition that depends on that clock moving would time out here.
bool spinUntil(const std::function<bool()>& cond)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Draws a gradient with a pale disc and dark hills and returns it as PNG bytes. Shapes are placed
// by fractions of the size, so the same scene fits any format: at 480 × 360 the disc is centred at
// (336, 108) with a radius of 43.2.
QByteArray samplePicture(QSize size, QColor from, QColor to)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    p.fillRect(image.rect(), gradient);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(
        QPointF(size.width() * 0.7, size.height() * 0.3), size.height() * 0.12, size.height() * 0.12);
    p.setBrush(QColor(0, 0, 0, 90));
    QPolygonF hills;
    hills << QPointF(0, size.height()) << QPointF(size.width() * 0.35, size.height() * 0.55)
          << QPointF(size.width() * 0.6, size.height() * 0.75)
          << QPointF(size.width() * 0.8, size.height() * 0.6) << QPointF(size.width(), size.height());
    p.drawPolygon(hills);
    // The painter must let go of the image before it is saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The third field is derived from the name: "Ava" gives "quorvel:ava".
Contact person(const char* id, const char* name, const char* account)
{
    return Contact{s(id), s(name), QStringLiteral("quorvel:") + s(name).toLower(), false, s(account), false};
}

// Builds a message dated back from kNowMs: 30 minutes ago is kNowMs minus 1,800,000 ms. The cast
// makes the product 64-bit, since an int would overflow from 35,792 minutes on. The wire id
// follows from the id, so "a1" gets "w-a1".
Message textAt(const QString& id, const QString& text, bool mine, int minutesAgo)
{
    Message m(id, text, mine, QDateTime::fromMSecsSinceEpoch(kNowMs - qint64(minutesAgo) * 60'000));
    m.wireId = QStringLiteral("w-") + id;
    return m;
}

// The folder is declared first so that it is destroyed last, after the state that works in it.
struct SeededState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

// Starts an onboarded state on its own temporary folder. Without content it stops as soon as the
// state is ready; with content it goes on to add stories and media. Null means that the state did
// not become ready in time or that a media file could not be sealed.
std::unique_ptr<SeededState> startState(bool withContent)
{
    auto seeded = std::make_unique<SeededState>();
    const QString dataDir = seeded->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    QList<Conversation> conversations;
    if (withContent) {
        conversations << Conversation(
            person("c1", "Ava", kAva), {textAt("a1", s("see you at six"), false, 30)});
        conversations << Conversation(
            person("c2", "Marco", kMarco), {textAt("m1", s("landed ✈️"), false, 90)});
        conversations << Conversation(person("c3", "Priya", kPriya), {textAt("p1", s("perfect"), true, 200)});
    }
    {
        // Seeds the database before the application state exists, then closes it and waits for
        // idle, so two stores do not work on the same folder at once. The key is derived from the
        // same phrase that goes into the secure store below. The state without content takes this
        // path too, with an empty list.
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    const auto put
        = [&](const char* key, const QString& value) { items->insert(QString::fromLatin1(key), value); };
    put(secure_keys::mnemonic, phrase);
    put(secure_keys::eulaAccepted, QStringLiteral("1"));
    put(secure_keys::onboarded, QStringLiteral("1"));
    put(secure_keys::connected, QStringLiteral("0"));
    put(secure_keys::accountId, s(kMe));
    put(secure_keys::handle, QStringLiteral("nova"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = seeded->dir.path() + QStringLiteral("/tmp");
    // Captures the shared entries by value, so they stay alive after this function returns.
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    seeded->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *seeded->state;
    QCoro::waitFor(state.loadSettings());
    // Content may only be added once both flags hold, since the steps below use the stories, the
    // storage and the message store of the running state.
    if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
        return nullptr;
    if (!withContent)
        return seeded;

    // Stories: a text from Ava, a picture from Priya, a video and an audio clip from Marco.
    const struct {
        const char* author;
        const char* id;
        const char* kind;
        const char* text;
        int minutesAgo;
    } stories[] = {{kAva, "a1b2c3d4e5f60718", "text", "Sunset from the roof 🌇", 12},
        {kPriya, "b2c3d4e5f6071829", "image", nullptr, 95},
        {kMarco, "c3d4e5f60718293a", "video", nullptr, 140},
        {kMarco, "d4e5f60718293a4b", "audio", nullptr, 150}};
    // Feeds the stories in as if their authors had sent them. A row with text carries the text;
    // the others carry a blob id and a key instead, the same made-up pair for each. The age
    // becomes a timestamp: 12 minutes is kNowMs minus 720,000 ms.
    for (const auto& story : stories) {
        Json fields{
            {"id", story.id}, {"kind", story.kind}, {"ts", kNowMs - qint64(story.minutesAgo) * 60'000}};
        if (story.text)
            fields["text"] = story.text;
        else
            fields.update(Json{{"blobId", "0123456789abcdef0123456789abcdef"}, {"key", "AAAA"}});
        QCoro::waitFor(state.stories().handleIncoming(s(story.author), fields));
    }
    // The user's own story, seen by two contacts, one of whom reacted.
    QCoro::waitFor(state.stories().postText(QStringLiteral("Back from the mountains, photos soon!")));
    // The id of the user's own story is not chosen here, so it is read back from the feed and used
    // as the target of the two views and the reaction.
    for (const StoryItem& mine : state.stories().mine()) {
        state.stories().applyControl(s(kAva), Json{{"op", "story_view"}, {"target", mine.id.toStdString()}});
        state.stories().applyControl(
            s(kMarco), Json{{"op", "story_view"}, {"target", mine.id.toStdString()}});
        state.stories().applyControl(
            s(kAva), Json{{"op", "story_react"}, {"target", mine.id.toStdString()}, {"emoji", "🔥"}});
    }

    // Shared media: pictures, a file and a voice note, sealed like received ones and stored.
    const struct {
        const char* contact;
        const char* id;
        MediaKind kind;
        const char* name;
        qint64 size;
        int minutesAgo;
        QColor from;
        QColor to;
    } media[] = {
        {"c1", "f1", MediaKind::image, nullptr, 0, 20, QColor(0xFF00D9E8), QColor(0xFF1976F3)},
        {"c2", "f2", MediaKind::image, nullptr, 0, 60, QColor(0xFFB62BFF), QColor(0xFF00E5A0)},
        {"c3", "f3", MediaKind::image, nullptr, 0, 300, QColor(0xFFFFB300), QColor(0xFFE53935)},
        {"c1", "f4", MediaKind::image, nullptr, 0, 900, QColor(0xFF1976F3), QColor(0xFF00E5A0)},
        {"c2", "f5", MediaKind::file, "Cabin booking.pdf", 245'760, 45, {}, {}},
        {"c3", "f6", MediaKind::file, nullptr, 1'536, 400, {}, {}},
        {"c1", "f7", MediaKind::file, "Quarterly numbers and the long notes for the board.xlsx", 2'345'678,
            2000, {}, {}},
        {"c2", "f8", MediaKind::voice, "voice.m4a", 38'912, 70, {}, {}},
    };
    // Ids double as file names, "f1" becoming "f1.bin", so they must stay unique. The contact ids
    // must match the conversations seeded above.
    for (const auto& item : media) {
        // Pictures get real PNG bytes because their thumbnails are drawn; other kinds get 1024
        // filler bytes. The recorded size comes from the table, so the PDF is listed with 245,760
        // bytes although its content is 1 KiB.
        const QByteArray plain = item.kind == MediaKind::image
            ? samplePicture(QSize(480, 360), item.from, item.to)
            : QByteArray(1024, 'x');
        const auto sealed
            = QCoro::waitFor(state.storage().sealAndWrite(s(item.id) + QStringLiteral(".bin"), plain));
        if (!sealed)
            return nullptr;
        // An even age marks the message as the user's own. In this table that is every item but
        // f5, whose age is 45.
        Message m = textAt(s(item.id), QString(), item.minutesAgo % 2 == 0, item.minutesAgo);
        m.mediaKind = item.kind;
        // The path and the key belong together: the sealed file cannot be opened from the message
        // without both.
        m.mediaPath = sealed->path;
        m.mediaKey = sealed->keyB64;
        // Name and size are set just when the table has them, so f6 stays without a name and the
        // pictures without a size.
        if (item.name)
            m.mediaName = s(item.name);
        if (item.size)
            m.mediaSize = item.size;
        QCoro::waitFor(state.messageStore().insertMessage(s(item.contact), m));
    }
    state.changes().post(kAccountWide);
    return seeded;
}

// Runs the asynchronous shutdown to its end before the state and its folder are destroyed on
// return. Null is accepted as already shut down.
bool shutDown(std::unique_ptr<SeededState> seeded)
{
    if (!seeded)
        return true;
    bool done = false;
    auto finish = [](AppState& state, bool* flag) -> QCoro::Task<void> {
        co_await state.shutdown();
        *flag = true;
    };
    // The task is kept in a variable while the loop runs; the flag turns true only after the
    // awaited shutdown has completed.
    auto running = finish(*seeded->state, &done);
    return spinUntil([&] { return done; });
}

// Owns the root alone. The navigator and the home screen are plain pointers, to be used while the
// window is open.
struct Window {
    std::unique_ptr<AmbientBackground> root;
    Navigator* navigator = nullptr;
    HomeScreen* home = nullptr;
};

// Steers the windows and counts pictures and failures. The clock is borrowed and runs on from one
// picture to the next.
class Renderer {
public:
    Renderer(FakeClock& clock, QString outDir)
        : _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    // Runs the loop with the clock standing still (story timers wait), then moves it a little.
    void settle(int steps = 24)
    {
        // Lets queued work finish at a fixed time first. The single 300 ms step that follows keeps
        // story time short: opening a window and taking a picture costs 600 ms together.
        for (int i = 0; i < steps; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        _clock.advance(300);
        QApplication::processEvents();
    }

    Window open(AppState& state, bool rtl)
    {
        Window w;
        GalleryWindow made = makeGalleryWindow(state, kNarrow, rtl);
        w.root = std::move(made.root);
        w.navigator = made.navigator;
        // The cast gives access to the tabs and serves as the anchor for the composer.
        w.home = qobject_cast<HomeScreen*>(makeHomeScreen(state));
        w.navigator->push(w.home, RouteOptions{});
        w.root->show();
        settle();
        return w;
    }

    void shoot(Window& w, const QString& name, bool dark, bool rtl)
    {
        settle();
        const GalleryShot shot = saveGalleryShot(w.root.get(), _outDir, name, dark, rtl);
        if (shot.saved)
            ++files;
        else
            problem(QStringLiteral("cannot write ") + shot.file);
    }

    // Opens an author's stories and steps to the given position, with index 1 meaning one call of
    // next(). The fetcher is set before the page is pushed, so it is in place when the page is
    // shown. The timeline is held last, after the steps and before shoot() moves the clock.
    StoryViewer* viewer(Window& w, AppState& state, const QString& author, int index)
    {
        auto* page = new StoryViewer(state, author);
        // The picture story comes from the sample picture, not from a relay.
        page->setImageFetcher([](StoryItem) -> QCoro::Task<std::optional<QByteArray>> {
            co_return samplePicture(QSize(900, 1400), QColor(0xFF00E5A0), QColor(0xFF1976F3));
        });
        w.navigator->push(page, pageRoute(QStringLiteral("storyViewer")));
        for (int i = 0; i < index; ++i)
            page->timeline().next();
        page->timeline().hold();
        return page;
    }

    // Takes ten pictures: five story pages, the composer, three file lists and the empty files
    // tab. Over the four passes that makes 40 files when nothing fails.
    void renderVariant(AppState& full, AppState& empty, bool dark, bool rtl)
    {
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        const struct {
            const char* name;
            const char* author;
            int index;
        } views[] = {{"story-text", kAva, 0}, {"story-picture", kPriya, 0}, {"story-video", kMarco, 0},
            {"story-audio", kMarco, 1}, {"story-own", "", 0}};
        for (const auto& view : views) {
            Window w = open(full, rtl);
            StoryViewer* page = viewer(w, full, s(view.author), view.index);
            // A wrong position is reported as a failure, but the picture is still taken.
            if (page->timeline().index() != view.index)
                problem(QStringLiteral("the viewer did not reach ") + s(view.name));
            // Media pages fetch from a relay that is not there: they settle on their failed texts.
            spinUntil([&] {
                QApplication::processEvents();
                auto* clip = qobject_cast<StoryClipPage*>(page->page());
                auto* picture = qobject_cast<StoryImagePage*>(page->page());
                return (!clip || clip->failed())
                    && (!picture || picture->phase() != StoryImagePage::Phase::loading);
            });
            shoot(w, s(view.name), dark, rtl);
        }
        {
            Window w = open(full, rtl);
            showStoryComposer(w.home, full);
            shoot(w, QStringLiteral("story-composer"), dark, rtl);
        }
        for (const auto& [chip, name] :
            {std::pair{filestab::Chip::media, "files-media"}, std::pair{filestab::Chip::files, "files-files"},
                std::pair{filestab::Chip::voice, "files-voice"}}) {
            Window w = open(full, rtl);
            w.home->selectTab(2);
            // The number must name the files tab: on another tab the cast gives null and the
            // problem below is reported. The wait for the index comes before the chip is chosen,
            // so the lists have their data.
            auto* tab = qobject_cast<FilesScreen*>(w.home->tabScreen(2));
            if (!tab || !spinUntil([&] { return tab->indexArrived(); })) {
                problem(QStringLiteral("the files tab did not load"));
                // Skips this chip alone; its window closes and the next chip gets a new one.
                continue;
            }
            tab->selectChip(chip);
            // Let the thumbnails open.
            for (int i = 0; i < 6; ++i)
                settle();
            shoot(w, s(name), dark, rtl);
        }
        {
            // Uses the state without content, which has no conversations or media to list.
            Window w = open(empty, rtl);
            w.home->selectTab(2);
            shoot(w, QStringLiteral("files-empty"), dark, rtl);
        }
    }

    // Reports on stderr and counts the failure without stopping the run, so one bad picture does
    // not cost the others.
    bool problem(const QString& what)
    {
        std::fprintf(stderr, "stories: %s\n", qPrintable(what));
        ++failures;
        return false;
    }

    int files = 0;
    int failures = 0;

private:
    FakeClock& _clock;
    QString _outDir;
};

} // namespace

RootGalleryResult renderStoryGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // As in the home gallery: a clock that is never destroyed, so timers armed on it stay valid.
    static FakeClock* const held = new FakeClock(kNowMs);
    FakeClock& clock = *held;
    // Installed before the states start, so they run on the fake time from their first step.
    Clock::setInstance(&clock);
    Renderer renderer(clock, outDir);
    auto full = startState(true);
    auto empty = startState(false);
    // Both states are needed, since every pass draws from each of them; if one is null, no picture
    // is taken.
    if (!full || !empty) {
        renderer.problem(QStringLiteral("a seeded state did not start"));
    } else {
        for (const bool dark : {false, true}) {
            for (const bool rtl : {false, true})
                renderer.renderVariant(*full->state, *empty->state, dark, rtl);
        }
    }
    if (!shutDown(std::move(full)) || !shutDown(std::move(empty)))
        renderer.problem(QStringLiteral("a state did not shut down"));
    // Withdrawn last, after the shutdown calls, which still run under the fake clock.
    Clock::setInstance(nullptr);
    return {renderer.files, renderer.failures};
}
