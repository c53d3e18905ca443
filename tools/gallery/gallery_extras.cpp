/*
 * Drives the sheets, dialogs and suggestion panels of a conversation and saves a shot of each, in
 * light and dark and in both directions. The entry function installs a fake clock, starts a seeded
 * AppState on a temporary folder and passes it to a Renderer, which opens a new window for each
 * scene, checks that the expected widget appeared and takes the picture. A missing widget is
 * counted as a failure and the run goes on. The clock must be in place before the state starts,
 * and stays until the shutdown has been waited for.
 */
#include "gallery_extras.h"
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
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/conversation_state.h"
#include "screens/conversation/emoji_sheet.h"
#include "screens/conversation/mentions.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/common.h"
#include "widgets/emoji_picker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>

#include <QCoroTask>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Message times are counted back from this moment and the fake clock starts at it, so message ages
// fit the app's own time.
constexpr qint64 kNowMs = 1'767'258'000'000;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kSize(420, 860);
// Stored as the account id and also listed as the group's member, admin and creator, so the app
// finds itself in the group.
constexpr const char* kMe = "7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d";
constexpr const char* kAva = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kMarco = "1c8d7f9b-2e3a-4d4c-8b9f-6a7e8d9cab12";
constexpr const char* kPriya = "2d9e8a0c-3f4b-4e5d-9c0a-7b8f9eadbc23";

QString s(const char* text)
{
    return QString::fromUtf8(text);
}

// Runs the event loop until the condition holds, or gives up after 30 seconds and returns false.
// The limit is measured in real time, so it works even while the fake clock stands still. A
// condition that already holds returns at once, without handling events.
bool spinUntil(const std::function<bool()>& cond)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > 30'000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The sender is given only for group messages from others; for my own messages and the direct chat
// it is left unset.
Message at(const QString& id, const QString& text, bool mine, int minutesAgo, const char* sender = nullptr)
{
    Message m(id, text, mine, QDateTime::fromMSecsSinceEpoch(kNowMs - qint64(minutesAgo) * 60'000));
    m.status = MessageStatus::read;
    m.wireId = QStringLiteral("w-") + id;
    if (sender)
        m.senderId = s(sender);
    return m;
}

// Gives equal values on each call, so it can also be used just to get the chat id. It has four
// members: this account and three others, the number the mention check expects.
Group crew()
{
    Group g;
    g.gid = QStringLiteral("crew");
    g.name = QStringLiteral("Crew");
    g.members = {s(kMe), s(kAva), s(kMarco), s(kPriya)};
    g.admins = {s(kMe)};
    g.createdBy = s(kMe);
    g.epoch = 1;
    return g;
}

// The wording is tied to the scenes. "lantern" occurs in chat c1 in two texts and a file name,
// while "zebra" occurs nowhere, and the group texts use the ":name" and "::crew" forms. Change a
// word here and the search scenes may fail.
QList<Conversation> sample()
{
    Conversation group(Contact{Group::convIdFor(QStringLiteral("crew")), QStringLiteral("Crew"), QString(),
                           false, std::nullopt, false},
        {});
    group.messages
        << at(QStringLiteral("g1"), QStringLiteral("::crew the cabin is booked for Friday"), false, 50, kAva)
        << at(QStringLiteral("g2"), QStringLiteral(":nova can you bring the lantern?"), false, 40, kMarco)
        << at(QStringLiteral("g3"), QStringLiteral("sure :marco, and the stove"), true, 30)
        << at(QStringLiteral("g4"), QStringLiteral("the lantern needs new batteries"), false, 20, kPriya);
    Conversation ava(
        Contact{QStringLiteral("c1"), QStringLiteral("Ava"), QStringLiteral("ava"), false, s(kAva), false},
        {});
    ava.messages << at(QStringLiteral("a1"), QStringLiteral("did you pack the lantern?"), false, 300)
                 << at(QStringLiteral("a2"), QStringLiteral("lantern and tent are in the car"), true, 290);
    Message photo = at(QStringLiteral("a3"), QString(), false, 200);
    photo.mediaKind = MediaKind::file;
    photo.mediaName = QStringLiteral("lantern-manual.pdf");
    ava.messages << photo << at(QStringLiteral("a4"), QStringLiteral("see you at 9"), true, 100);
    return {ava, group};
}

// The folder comes first so that it is destroyed last, after the state that uses it.
struct SeededState {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

// Writes the sample chats, fills the secure store, starts the state and waits for it. Returns null
// if it has not booted with its data ready in time.
std::unique_ptr<SeededState> startState()
{
    auto seeded = std::make_unique<SeededState>();
    const QString dataDir = seeded->dir.path() + QStringLiteral("/data");
    const QString phrase = s(kPhrase);
    {
        // Closed and destroyed at the end of this block, before AppState is pointed at the same
        // folder.
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QCoro::waitFor(store.seedAll(sample()));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    const auto put = [&](const char* key, const QString& value) { items->insert(s(key), value); };
    put(secure_keys::mnemonic, phrase);
    put(secure_keys::eulaAccepted, QStringLiteral("1"));
    put(secure_keys::onboarded, QStringLiteral("1"));
    put(secure_keys::connected, QStringLiteral("0"));
    put(secure_keys::accountId, s(kMe));
    put(secure_keys::handle, QStringLiteral("nova"));
    // A JSON map from account id to handle. The handles are the names written after the colon in
    // the sample group texts; this account's own, "nova", is stored separately above.
    put(secure_keys::peerHandles,
        QStringLiteral("{\"%1\":\"ava\",\"%2\":\"marco\",\"%3\":\"priya\"}")
            .arg(s(kAva), s(kMarco), s(kPriya)));
    // Gives the picker's recent category five entries to show.
    put(secure_keys::emojiRecents,
        QStringLiteral("[\"\U0001F44D\",\"\u2764\uFE0F\",\"\U0001F602\",\"\U0001F389\",\"\U0001F680\"]"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = seeded->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    seeded->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *seeded->state;
    QCoro::waitFor(state.loadSettings());
    // Loading the settings is not enough: the scenes look up chats, so both the boot and the data
    // have to be done.
    if (!spinUntil([&] { return state.booted() && state.dataReady(); }))
        return nullptr;
    // The seeded chat carries no group details, so they are added to the loaded one. The check for
    // an existing group keeps a repeated call from replacing it.
    const auto placeGroup = [&state] {
        if (Conversation* c = state.conversations().conversationById(crew().convId()); c && !c->group)
            c->group = crew();
    };
    placeGroup();
    state.addListener(placeGroup);
    // Setting the group field directly tells nobody, so the change is announced here.
    state.changes().post(kAccountWide);
    return seeded;
}

// Only the root is owned here. Do not use the other two pointers once it is gone.
struct Window {
    std::unique_ptr<AmbientBackground> root;
    Navigator* navigator = nullptr;
    ChatDetailScreen* screen = nullptr;
};

// Counts written files and failures over all variants. It keeps a reference to the clock, which
// therefore has to outlive it.
class Renderer {
public:
    Renderer(FakeClock& clock, QString outDir)
        : _clock(clock)
        , _outDir(std::move(outDir))
    {
    }

    // Moves the fake clock on by 24 steps of 50 ms, 1.2 seconds in all, and handles events after
    // each step, so that work timed by the clock proceeds in stages rather than in one jump.
    void settle()
    {
        for (int i = 0; i < 24; ++i) {
            _clock.advance(50);
            QApplication::processEvents();
        }
    }

    Window open(AppState& state, const QString& conversationId, bool rtl)
    {
        Window w;
        GalleryWindow made = makeGalleryWindow(state, kSize, rtl);
        w.root = std::move(made.root);
        w.navigator = made.navigator;
        // An empty page goes in first, so the conversation is not the bottom page of the
        // navigator.
        w.navigator->push(new QWidget, RouteOptions{});
        w.screen = new ChatDetailScreen(state, conversationId);
        w.navigator->push(w.screen, pageRoute(QStringLiteral("ChatDetailScreen")));
        w.root->show();
        settle();
        return w;
    }

    // Settles first, so callers may change the screen and shoot straight away. A shot that cannot
    // be written counts as a failure.
    void shoot(Window& w, const QString& name, bool dark, bool rtl)
    {
        settle();
        const GalleryShot shot = saveGalleryShot(w.root.get(), _outDir, name, dark, rtl);
        if (shot.saved)
            ++files;
        else
            problem(QStringLiteral("cannot write ") + shot.file);
    }

    // Sets the theme before any window is made, then plays the scenes one after another. Windows
    // live in their own block or loop round, so an open sheet or typed text does not carry over to
    // the next scene.
    void renderVariant(AppState& state, bool dark, bool rtl)
    {
        auto& theme = QuorvelThemeController::instance();
        theme.setMode(dark ? ThemeMode::dark : ThemeMode::light, false);
        theme.applyToApplication();
        const QString group = crew().convId();
        {
            Window w = open(state, group, rtl);
            w.screen->field()->setFocus();
            w.screen->field()->insertPlainText(QStringLiteral("thanks "));
            w.screen->field()->insertPlainText(QStringLiteral(":"));
            settle();
            // The group has four members, and three are expected here because this account is not
            // offered to itself.
            auto* panel = w.screen->findChild<mentions::SuggestionPanel*>();
            if (!panel || panel->items().size() != 3)
                problem(QStringLiteral("the mention suggestions do not list the members"));
            shoot(w, QStringLiteral("mentions-suggestions"), dark, rtl);
            // A second colon turns the text into "::", the form that addresses the whole group in
            // the sample texts.
            w.screen->field()->insertPlainText(QStringLiteral(":"));
            settle();
            shoot(w, QStringLiteral("mentions-group"), dark, rtl);
        }
        for (const auto& [query, name] : {std::pair{"lantern", "search-hits"},
                 std::pair{"zebra", "search-none"}, std::pair{"", "search-note"}}) {
            Window w = open(state, QStringLiteral("c1"), rtl);
            conversationmenu::run(w.screen, state, QStringLiteral("c1"), QStringLiteral("search"));
            settle();
            // The sheet is a page on top of the navigator, so the search starts from the top page
            // and not from the conversation screen.
            auto* field = w.navigator->top()->page()->findChild<QLineEdit*>(QStringLiteral("searchField"));
            if (!field) {
                problem(QStringLiteral("the search sheet did not open"));
                continue;
            }
            field->setText(s(query));
            settle();
            // Chooses the widget that shows the search has answered: "lantern" must bring up the
            // hits and "zebra" the no-matches view.
            const QString shown = *query == 0 ? QStringLiteral("searchNote")
                : s(query) == u"zebra"        ? QStringLiteral("noMatches")
                                              : QStringLiteral("searchHits");
            // Results may arrive later than settle() waits. The widget is looked up again each
            // round, and must be visible, since existing is not enough. The shot is taken even if
            // the wait fails.
            if (!spinUntil([&] {
                    auto* view = w.navigator->top()->page()->findChild<QWidget*>(shown);
                    return view && view->isVisible();
                }))
                problem(QStringLiteral("the search sheet did not show ") + shown);
            shoot(w, s(name), dark, rtl);
        }
        for (int c = 0; c < emoji::kCategoryCount; ++c) {
            Window w = open(state, QStringLiteral("c1"), rtl);
            emojisheet::showFullEmojiPicker(w.screen, state.preferences(), {});
            settle();
            auto* picker = w.navigator->top()->page()->findChild<emoji::EmojiPicker*>();
            if (!picker) {
                problem(QStringLiteral("the emoji sheet did not open"));
                continue;
            }
            // The bar and the grid are set separately, so both calls are needed for them to agree.
            picker->categoryBar()->setCurrent(emoji::Category(c));
            picker->grid()->scrollToCategory(emoji::Category(c));
            // Indexed by category number, so it needs one name per category, in the same order as
            // the categories.
            static const char* const names[] = {"recent", "smileys", "animals", "food", "activities",
                "travel", "objects", "symbols", "flags"};
            shoot(w, QStringLiteral("emoji-") + s(names[c]), dark, rtl);
            if (c == 0) {
                // The keyboard's ring, two cells on and one row down.
                picker->grid()->setFocus();
                for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Down}) {
                    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                    // Delivered directly and handled before the call returns, so the check after
                    // the loop already sees the result.
                    QApplication::sendEvent(picker->grid(), &press);
                }
                if (picker->grid()->currentEmoji().isEmpty())
                    problem(QStringLiteral("the emoji grid took no keys"));
                shoot(w, QStringLiteral("emoji-keyboard"), dark, rtl);
            }
            // Done in one round only. The same picker serves both searches, and shoot() lets each
            // new text settle before the picture.
            if (c == 1) {
                picker->showSearch();
                picker->searchField()->setText(QStringLiteral("heart"));
                shoot(w, QStringLiteral("emoji-search"), dark, rtl);
                picker->searchField()->setText(QStringLiteral("zzqx"));
                shoot(w, QStringLiteral("emoji-search-none"), dark, rtl);
            }
        }
        {
            // Create poll after two presses of "Add option": the dialog has grown by two fields.
            Window w = open(state, crew().convId(), rtl);
            attach::showPollDialog(w.screen, w.screen->state());
            settle();
            auto* add = w.navigator->top()->page()->findChild<QAbstractButton*>(QStringLiteral("Add option"));
            if (!add) {
                problem(QStringLiteral("the poll dialog did not open"));
            } else {
                add->click();
                add->click();
                settle();
                // Counts every line edit in the dialog: three at the start plus two added. A new
                // field elsewhere in the dialog would change this number.
                if (w.navigator->top()->page()->findChildren<QLineEdit*>().size() != 5)
                    problem(QStringLiteral("the poll dialog did not add its options"));
                shoot(w, QStringLiteral("poll-dialog"), dark, rtl);
            }
        }
        {
            Window w = open(state, QStringLiteral("c1"), rtl);
            if (!addcontact::showAddContactSheet(w.screen, state)) {
                problem(QStringLiteral("the add-contact sheet did not open"));
            } else {
                settle();
                auto* sheet = w.navigator->top()->page()->findChild<AddContactSheet*>();
                if (sheet)
                    sheet->share();
                settle();
                // The share choices open as a page of their own, so the name of the top page tells
                // whether they came up.
                if (!sheet || w.navigator->top()->name() != u"shareInvite")
                    problem(QStringLiteral("the share choices did not open"));
                shoot(w, QStringLiteral("share-choices"), dark, rtl);
            }
        }
    }

    // Reports to standard error and counts the failure without stopping the run. The result is
    // always false.
    bool problem(const QString& what)
    {
        std::fprintf(stderr, "conversation extras: %s\n", qPrintable(what));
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

// Runs the four variants on one state and returns the counts. If the state does not start, no
// shots are taken and one failure is returned.
RootGalleryResult renderConversationExtrasGallery(const QString& outDir)
{
    QDir().mkpath(outDir);
    // Created once and never deleted, so a late use of the clock still finds it. A second call
    // would go on from the time already reached rather than from kNowMs.
    static FakeClock* const held = new FakeClock(kNowMs);
    Clock::setInstance(held);
    Renderer renderer(*held, outDir);
    auto seeded = startState();
    if (!seeded) {
        renderer.problem(QStringLiteral("the seeded state did not start"));
    } else {
        for (const bool dark : {false, true}) {
            for (const bool rtl : {false, true})
                renderer.renderVariant(*seeded->state, dark, rtl);
        }
        bool done = false;
        // The state and the flag are passed as parameters, not captured, so the coroutine does not
        // depend on the lambda object. Waiting on the flag with spinUntil() puts a limit on the
        // wait, so a shutdown that hangs is reported.
        auto finish = [](AppState& state, bool* flag) -> QCoro::Task<void> {
            co_await state.shutdown();
            *flag = true;
        };
        auto running = finish(*seeded->state, &done);
        if (!spinUntil([&] { return done; }))
            renderer.problem(QStringLiteral("the state did not shut down"));
    }
    Clock::setInstance(nullptr);
    return {renderer.files, renderer.failures};
}
