/*
 * Renders pictures of the chat list and the pages around it to PNG files, from two application
 * states: one seeded with sample chats, one empty. renderHomeGallery installs a fake clock, starts
 * both states, then lets a Renderer run through the four combinations of theme and direction, with
 * a window of its own for each scene. The states outlive the windows, so what one scene changes in
 * them is still there for the next. The clock has to be in place before the states start and stays
 * until both were told to shut down. Problems are printed and counted, and the counts go back to
 * the caller.
 */
#include "gallery_home.h"
#include "gallery_window.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "calls/fake_rtc_backend.h"
#include "core/clock.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/group_info_sheets.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_strip.h"
#include "state/app_state.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Sample messages, stories and the fake clock all start from this value; moving only one of them
// would shift the ages shown in the list.
constexpr qint64 kNowMs = 1'767'258'000'000; // a fixed afternoon, so every run shows the same times
// Real milliseconds, measured with QElapsedTimer, so advancing the fake clock does not use up this
// limit.
constexpr int kWaitMs = 30'000;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kNarrow(420, 860);
const QSize kWide(1280, 800);

// These ids tie the sample together: contacts, group members, story authors and the lists in the
// secure store all refer to a person by the same constant.
constexpr const char* kMe = "7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d";
constexpr const char* kAva = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kMarco = "1c8d7f9b-2e3a-4d4c-8b9f-6a7e8d9cab12";
constexpr const char* kPriya = "2d9e8a0c-3f4b-4e5d-9c0a-7b8f9eadbc23";
constexpr const char* kKenji = "3eaf9b1d-4a5c-4f6e-8d1b-8c9a0fbecd34";
constexpr const char* kLena = "4fb0ac2e-5b6d-4a7f-9e2c-9dab1acfde45";
constexpr const char* kOmar = "50c1bd3f-6c7e-4b8a-8f3d-aebc2bd0ef56";

// The sample texts hold emoji and curly quotes, which Latin-1 decoding would garble.
QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Turns the event loop until the condition holds, and gives false once the limit has passed. The
// condition is tested first, so one that is already true returns without handling any event.
bool spinUntil(const std::function<bool()>& cond)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        // The 10 ms are a ceiling for one pass: without WaitForMoreEvents the call returns as soon
        // as nothing is pending, and the condition is tested again.
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Builds a message by its age: 58 minutes gives a time of kNowMs − 3,480,000. The wire id follows
// from the id, "a1" giving "w-a1", so unique ids are enough to keep both unique.
Message at(const QString& id, const QString& text, bool mine, int minutesAgo)
{
    // Widened before the multiplication, because an int product would overflow from 35,792 minutes
    // on, a little under 25 days.
    Message m(id, text, mine, QDateTime::fromMSecsSinceEpoch(kNowMs - qint64(minutesAgo) * 60'000));
    m.status = MessageStatus::read;
    m.wireId = QStringLiteral("w-") + id;
    return m;
}

// Made as an incoming message first, so it also carries the read status and the wire id that at()
// sets; only the system flag differs.
Message notice(const QString& id, const QString& text, int minutesAgo)
{
    Message m = at(id, text, false, minutesAgo);
    m.system = true;
    return m;
}

// The fields are filled by position, so a change in the order of Contact's members must be
// followed here and in groupContact. The third is built from the name: "Ava" gives "quorvel:ava".
Contact person(const char* id, const char* name, const char* account, bool online = false)
{
    return Contact{s(id), s(name), QStringLiteral("quorvel:") + s(name).toLower(), online, s(account), false};
}

// The id comes from Group::convIdFor, as it does where the group info sheet is opened, so both
// reach the same conversation. A group has no account id, hence nullopt.
Contact groupContact(const char* gid, const char* name)
{
    return Contact{Group::convIdFor(s(gid)), s(name), QString(), false, std::nullopt, false};
}

// Takes and returns by value so that it can wrap a conversation inside the list expression. The
// count is set as given, not worked out from the messages.
Conversation withUnread(Conversation conversation, int unread)
{
    conversation.unread = unread;
    return conversation;
}

// Active chats (two of them groups), one archived and one blocked; the database lists them newest first.
QList<Conversation> sampleChats()
{
    QList<Conversation> out;
    out << withUnread(
        Conversation(person("c1", "Ava", kAva, true),
            {at(QStringLiteral("a1"), s("hey — did the QR link work?"), false, 58),
                at(QStringLiteral("a2"), s("yep, added you 👍 this is very clean"), true, 55),
                at(QStringLiteral("a3"), s("it says end-to-end encrypted at the top ✨"), false, 2)}),
        2);
    out << Conversation(groupContact("trip", "Weekend trip"),
        {notice(QStringLiteral("t1"), s("You created “Weekend trip” · 4 members. End-to-end encrypted."), 90),
            at(QStringLiteral("t2"), s("Booked the cabin 🏕"), true, 14)});
    out << Conversation(person("c2", "Marco", kMarco),
        {at(QStringLiteral("m1"), s("call me when you land"), false, 240),
            at(QStringLiteral("m2"), s("will do — boarding now\nsee you at six\n\nbring the map"), true,
                232)});
    out << withUnread(Conversation(groupContact("book", "Book club"),
                          {notice(QStringLiteral("b1"), s("Priya added you"), 600),
                              at(QStringLiteral("b2"), s("Chapter 4 for Thursday?"), false, 420)}),
        1);
    out << withUnread(Conversation(person("c3", "Priya", kPriya, true),
                          {at(QStringLiteral("p1"), s("perfect"), false, 1500)}),
        1);
    // The one sample chat without messages, for a row that has no last message to show.
    out << Conversation(person("c4", "Kenji", kKenji), {});
    // Nothing in this entry marks it as archived: startState does that by listing Lena's account
    // id in the secure store, and blocks Omar, the next one, in the same way.
    out << Conversation(
        person("c5", "Lena", kLena), {at(QStringLiteral("l1"), s("see you next week"), false, 4000)});
    out << Conversation(person("c6", "Omar", kOmar), {at(QStringLiteral("o1"), s("buy now!!"), false, 5000)});
    return out;
}

// The gid has to equal the one given to groupContact in sampleChats, since startState finds the
// conversation through it. The four members agree with the count in that chat's opening notice.
Group tripGroup()
{
    Group g;
    g.gid = QStringLiteral("trip");
    g.name = QStringLiteral("Weekend trip");
    g.members = {s(kMe), s(kAva), s(kMarco), s(kPriya)};
    g.admins = {s(kMe), s(kAva)};
    g.createdBy = s(kMe);
    g.epoch = 3;
    g.description = QStringLiteral("Cabin, hikes and who brings what. Pack for rain.");
    return g;
}

Group bookGroup()
{
    Group g;
    g.gid = QStringLiteral("book");
    g.name = QStringLiteral("Book club");
    g.members = {s(kPriya), s(kMe), s(kKenji)};
    g.admins = {s(kPriya)};
    g.createdBy = s(kPriya);
    g.epoch = 1;
    return g;
}

// One application state on a temporary folder, its database seeded before it starts.
struct SeededState {
    // Declared before the state so that it is destroyed after it: the folder is removed only when
    // the state that uses it is gone.
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

// Writes the database, fills an in-memory secure store, then boots a state on both and adds groups
// and stories. Gives null if the state is not booted with its data ready within the time limit. An
// empty list yields a state without chats or stories.
std::unique_ptr<SeededState> startState(const QList<Conversation>& conversations)
{
    auto seeded = std::make_unique<SeededState>();
    const QString dataDir = seeded->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    {
        // The block ends the store's life before the state is created on the same folder, so the
        // two never have the database open together.
        MessageStore store(dataDir);
        // The key is derived from the phrase that is stored as the mnemonic below; the two must
        // stay the same for the state to read what is seeded here.
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    // Shared with the factory below: each backend it makes works on these same items, so values
    // written through one are seen by the next.
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    const auto put
        = [&](const char* key, const QString& value) { items->insert(QString::fromLatin1(key), value); };
    put(secure_keys::mnemonic, phrase);
    put(secure_keys::eulaAccepted, QStringLiteral("1"));
    put(secure_keys::onboarded, QStringLiteral("1"));
    put(secure_keys::connected, QStringLiteral("0"));
    put(secure_keys::accountId, s(kMe));
    put(secure_keys::handle, QStringLiteral("nova"));
    // These values are JSON text. Verified, archived and blocked list account ids, muted names the
    // group as "g:book", and the peer handles map account ids to handles.
    put(secure_keys::verified, QStringLiteral("[\"%1\"]").arg(s(kAva)));
    put(secure_keys::archived, QStringLiteral("[\"%1\"]").arg(s(kLena)));
    put(secure_keys::blocked, QStringLiteral("[\"%1\"]").arg(s(kOmar)));
    put(secure_keys::muted, QStringLiteral("[\"g:book\"]"));
    put(secure_keys::peerHandles,
        QStringLiteral("{\"%1\":\"ava\",\"%2\":\"marco\",\"%3\":\"priya\"}")
            .arg(s(kAva), s(kMarco), s(kPriya)));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = seeded->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    // A loopback address, so an attempt to reach the relay stays on this machine.
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    seeded->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *seeded->state;
    QCoro::waitFor(state.loadSettings());
    if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
        return nullptr;
    // The groups' metadata is placed on their conversations as the groups concern would load it.
    for (const Group& group : {tripGroup(), bookGroup()}) {
        // The empty state has neither conversation, so the lookup gives null there and the group
        // is skipped.
        if (Conversation* conversation = state.conversations().conversationById(group.convId()))
            conversation->group = group;
    }
    // Stories for the strip: two authors with something new, one whose story has been seen.
    if (!conversations.isEmpty()) {
        const struct {
            const char* author;
            const char* id;
            const char* text;
            int minutesAgo;
        } stories[] = {{kPriya, "a1b2c3d4e5f60718", "Finished the book!", 30},
            {kAva, "b2c3d4e5f6071829", "Sunset from the roof", 95},
            {kMarco, "c3d4e5f60718293a", "Landed", 300}};
        for (const auto& story : stories) {
            // Built as the fields of a received story, with the time in milliseconds: 30 minutes
            // ago becomes kNowMs − 1,800,000.
            const Json fields{{"id", story.id}, {"kind", "text"}, {"text", story.text},
                {"ts", kNowMs - qint64(story.minutesAgo) * 60'000}};
            QCoro::waitFor(state.stories().handleIncoming(s(story.author), fields));
        }
        // Seen already: the mark is set at once; its receipt to the author goes nowhere here.
        for (const StoryItem& story : state.stories().storiesOf(s(kMarco)))
            runOnState(state, state.stories().markViewed(story));
    }
    // The groups were assigned straight to the conversations' fields, which announces nothing by
    // itself; this post tells the listeners.
    state.changes().post(kAccountWide);
    return seeded;
}

// Takes ownership, so the state and its folder are gone on return. Null counts as success, as
// there is nothing to stop.
bool shutDown(std::unique_ptr<SeededState> seeded)
{
    if (!seeded)
        return true;
    bool done = false;
    // The lambda captures nothing: the coroutine gets what it needs as parameters, which are kept
    // in its own frame.
    auto finish = [](AppState& state, bool* flag) -> QCoro::Task<void> {
        co_await state.shutdown();
        *flag = true;
    };
    // Waiting with spinUntil instead of QCoro::waitFor puts a limit on the wait, so a shutdown
    // that hangs ends in false after 30 seconds.
    auto running = finish(*seeded->state, &done);
    return spinUntil([&] { return done; });
}

// A home screen in a window of its own: the backdrop, the navigator with the home screen as its only
// page, snack bars and the state's scope, in one theme and language.
struct Window {
    // The only owner in this struct; the two pointers below just refer to their widgets. The
    // window closes when the Window leaves its scope.
    std::unique_ptr<AmbientBackground> root;
    Navigator* navigator = nullptr;
    HomeScreen* home = nullptr;

    // Relies on the chat list being tab 0; with another type there the cast gives null, which the
    // scenes do not expect.
    ChatsScreen* chats() const { return qobject_cast<ChatsScreen*>(home->tabScreen(0)); }
};

class Renderer {
public:
    Renderer(FakeClock& clock, QString outDir)
        : _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    // Moves the fake clock on by 24 × 50 = 1,200 ms. Events are handled after each step, so work
    // that one step starts still has the remaining steps to progress. The clock is never set back:
    // a full variant settles 24 times, for 10 openings and 14 shots, which is about 29 seconds, so
    // the four variants together stay under two minutes.
    void settle()
    {
        for (int i = 0; i < 24; ++i) {
            _clock.advance(50);
            QApplication::processEvents();
        }
    }

    Window open(AppState& state, QSize size, bool rtl)
    {
        Window w;
        GalleryWindow made = makeGalleryWindow(state, size, rtl);
        w.root = std::move(made.root);
        w.navigator = made.navigator;
        w.home = qobject_cast<HomeScreen*>(makeHomeScreen(state));
        w.navigator->push(w.home, RouteOptions{});
        w.root->show();
        settle();
        return w;
    }

    // Settles before saving, so a scene can change the page and shoot at once. A picture that
    // cannot be written is counted, and the run goes on.
    void shoot(Window& w, const QString& name, bool dark, bool rtl)
    {
        settle();
        const GalleryShot shot = saveGalleryShot(w.root.get(), _outDir, name, dark, rtl);
        if (shot.saved)
            ++files;
        else
            problem(QStringLiteral("cannot write ") + shot.file);
    }

    // Every picture of one theme and direction.
    void renderVariant(AppState& chats, AppState& empty, bool dark, bool rtl)
    {
        // The theme controller is one for the whole process, so it is set before the variant's
        // first window is built. The direction is given to each window instead.
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        {
            Window w = open(chats, kNarrow, rtl);
            // Three authors are seeded, and the strip is expected to hold one entry more than
            // that.
            if (w.chats()->storyStrip()->shown().size() != 4)
                problem(QStringLiteral("the story strip does not show the seeded authors"));
            shoot(w, QStringLiteral("home-narrow"), dark, rtl);
            // "ri" occurs in "Priya" and in Marco's "bring the map", while "zebra" below occurs in
            // no sample name or message.
            w.chats()->searchField()->setText(QStringLiteral("ri"));
            shoot(w, QStringLiteral("home-search"), dark, rtl);
            w.chats()->searchField()->setText(QStringLiteral("zebra"));
            shoot(w, QStringLiteral("home-nomatch"), dark, rtl);
        }
        {
            Window w = open(chats, kWide, rtl);
            if (!w.home->wide())
                problem(QStringLiteral("the wide window did not give the two-pane layout"));
            shoot(w, QStringLiteral("home-placeholder"), dark, rtl);
            // Has to come after the placeholder shot, as it opens Ava's chat in the second pane.
            w.home->openConversation(QStringLiteral("c1"));
            shoot(w, QStringLiteral("home-wide"), dark, rtl);
            // The settings take both panes beside the rail.
            w.home->selectTab(int(home::Tab::settings));
            shoot(w, QStringLiteral("home-wide-settings"), dark, rtl);
        }
        {
            Window w = open(empty, kNarrow, rtl);
            shoot(w, QStringLiteral("home-empty"), dark, rtl);
        }
        {
            Window w = open(chats, kNarrow, rtl);
            auto* screen = new CreateGroupScreen(chats);
            w.navigator->push(screen, pageRoute(QStringLiteral("createGroup")));
            screen->nameField()->setText(QStringLiteral("Climbing"));
            // People are picked by account id, not by contact ids such as "c1".
            screen->toggle(s(kAva));
            screen->toggle(s(kPriya));
            shoot(w, QStringLiteral("newgroup-picked"), dark, rtl);
        }
        {
            Window w = open(empty, kNarrow, rtl);
            w.navigator->push(new CreateGroupScreen(empty), pageRoute(QStringLiteral("createGroup")));
            shoot(w, QStringLiteral("newgroup-empty"), dark, rtl);
        }
        {
            Window w = open(chats, kNarrow, rtl);
            if (!addcontact::showAddContactSheet(w.chats(), chats))
                problem(QStringLiteral("the add-contact sheet did not open"));
            shoot(w, QStringLiteral("addcontact-sheet"), dark, rtl);
        }
        {
            Window w = open(chats, kNarrow, rtl);
            chatrowactions::showActions(w.chats(), chats, QStringLiteral("c2"), false, false);
            shoot(w, QStringLiteral("chat-actions"), dark, rtl);
        }
        {
            Window w = open(chats, kNarrow, rtl);
            w.chats()->showComposeMenu();
            shoot(w, QStringLiteral("compose-menu"), dark, rtl);
        }
        // The same sheet in two roles: the account is among the admins of "trip", but only a
        // member of "book".
        for (const auto& [gid, name] :
            {std::pair{"trip", "groupinfo-admin"}, std::pair{"book", "groupinfo-member"}}) {
            Window w = open(chats, kNarrow, rtl);
            if (!groupsheets::showGroupInfo(w.chats(), chats, Group::convIdFor(s(gid)))) {
                problem(QStringLiteral("no group info for ") + s(gid));
                continue;
            }
            shoot(w, s(name), dark, rtl);
        }
    }

    // Returns false so that a caller can report and fail in one expression. The count is what
    // makes the gallery's result show the problem.
    bool problem(const QString& what)
    {
        std::fprintf(stderr, "home: %s\n", qPrintable(what));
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

RootGalleryResult renderHomeGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // Process-wide services arm their timers on the clock of the moment and keep them armed after the
    // gallery moves on: this clock is never destroyed, so those timers never point at a freed one.
    static FakeClock* const held = new FakeClock(kNowMs);
    FakeClock& clock = *held;
    // Comes before startState, so that the timers the states arm run on the fake clock.
    Clock::setInstance(&clock);
    Renderer renderer(clock, outDir);
    auto chats = startState(sampleChats());
    auto empty = startState({});
    // Each variant needs both states, so if either is null no picture is taken at all and one
    // failure is counted.
    if (!chats || !empty) {
        renderer.problem(QStringLiteral("a seeded state did not start"));
    } else {
        for (const bool dark : {false, true}) {
            for (const bool rtl : {false, true})
                renderer.renderVariant(*chats->state, *empty->state, dark, rtl);
        }
    }
    if (!shutDown(std::move(chats)) || !shutDown(std::move(empty)))
        renderer.problem(QStringLiteral("a state did not shut down"));
    // Left until here because the states may still use the clock while they shut down.
    Clock::setInstance(nullptr);
    return {renderer.files, renderer.failures};
}
