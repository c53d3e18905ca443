// The files tab with 5,000 shared items on a booted account (3,000 sealed pictures, 1,500 files and
// 500 voice notes, every one on disk): opening it (the screen made, the stored index read and sorted,
// the first frame painted) and one scroll frame of the picture grid at 420 × 860; and the story viewer
// showing the next picture story once its picture has been fetched. Opening is timed to the first
// screen of tiles painted, the first time and again. Targets: under 50 ms to open,
// under 8 ms a frame, under 50 ms to the next picture.
//   QT_QPA_PLATFORM=offscreen build/bench/files_tab_bench
#include "app/app_scope.h"
#include "calls/fake_rtc_backend.h"
#include "core/clock.h"
#include "crypto/media_crypto.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "screens/chats/files_screen.h"
#include "screens/stories/story_screens.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/media/story_feed.h"
#include "state/state_core.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace {

constexpr int kPictures = 3000;
constexpr int kFiles = 1500;
constexpr int kVoice = 500;
constexpr int kContacts = 20;
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const QSize kWindow(420, 860);

bool spinUntil(const std::function<bool()>& cond, int timeoutMs = 120'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QByteArray picture(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((seed * 37) % 360, 160, 220));
    QPainter p(&image);
    p.fillRect(QRect(0, size.height() / 2, size.width(), size.height() / 2), QColor(20, 40, 90));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// One booted account whose database and media folder hold the shared items.
struct Account {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    QWidget window;
};

Account* built = nullptr;

Account& account()
{
    if (built)
        return *built;
    built = [] {
        auto* a = new Account;
        const QString dataDir = a->dir.path() + QStringLiteral("/data");
        const QString media = dataDir + QStringLiteral("/quorvel/media");
        QDir().mkpath(media);
        const QByteArray sample = picture(QSize(640, 480), 1);
        const QDateTime base = QDateTime::currentDateTime();
        QList<Conversation> conversations;
        for (int c = 0; c < kContacts; ++c) {
            Contact contact{QStringLiteral("c%1").arg(c), QStringLiteral("Person %1").arg(c), QString(),
                false, QStringLiteral("00000000-0000-4000-8000-%1").arg(c, 12, 10, QLatin1Char('0')), false};
            conversations.append(Conversation(contact, {}));
        }
        for (int i = 0; i < kPictures + kFiles + kVoice; ++i) {
            const MediaKind kind = i < kPictures ? MediaKind::image
                : i < kPictures + kFiles         ? MediaKind::file
                                                 : MediaKind::voice;
            const SealedMedia sealed
                = MediaCrypto::seal(kind == MediaKind::image ? sample : QByteArray(2048, 'x'));
            const QString path = media + QStringLiteral("/m%1.enc").arg(i);
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(sealed.blob) != sealed.blob.size())
                qFatal("cannot write the sample media");
            Message m(QStringLiteral("m%1").arg(i), QString(), i % 2 == 0, base.addSecs(-60LL * i));
            m.wireId = QStringLiteral("w%1").arg(i);
            m.mediaKind = kind;
            m.mediaPath = path;
            m.mediaKey = sealed.keyB64;
            m.mediaSize = 2048 + i;
            if (kind == MediaKind::file)
                m.mediaName = QStringLiteral("Document %1.pdf").arg(i);
            conversations[i % kContacts].messages.append(m);
        }
        const QString phrase = QString::fromLatin1(kPhrase);
        {
            MessageStore store(dataDir);
            QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
            QCoro::waitFor(store.seedAll(conversations));
            QCoro::waitFor(store.close());
            store.waitForIdle();
        }
        auto items = std::make_shared<MemorySecureStoreBackend::Items>();
        items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
        items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
        items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
        items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
        items->insert(QString::fromLatin1(secure_keys::accountId),
            QStringLiteral("7a3c9e10-2b4d-4f6a-8c1e-0d2f3a4b5c6d"));
        AppEnvironment env;
        env.dataDir = dataDir;
        env.tempDir = a->dir.path() + QStringLiteral("/tmp");
        env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
        env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
        env.rtcBackend = std::make_shared<FakeRtcBackend>();
        env.fallbackIceServers = Json::array();
        env.installProcessHooks = false;
        a->state = std::make_unique<AppState>(std::move(env));
        QCoro::waitFor(a->state->loadSettings());
        // Its conversations' pages loaded too: until then the start-up's reads share the store with
        // the tab's.
        if (!spinUntil(
                [&] { return a->state->booted() && a->state->dataReady() && a->state->core().storeReady(); }))
            qFatal("the account did not start");
        AppScope::attach(&a->window, a->state.get());
        a->window.resize(kWindow);
        a->window.show();
        return a;
    }();
    return *built;
}

// The account's state is shut down before the application goes, so no worker outlives it.
void closeAccount()
{
    if (!built)
        return;
    QCoro::waitFor(built->state->shutdown());
    delete built;
    built = nullptr;
}

FilesScreen* openTab(Account& a)
{
    auto* tab = new FilesScreen(*a.state, &a.window);
    tab->setGeometry(a.window.rect());
    tab->show();
    return tab;
}

QImage paint(QWidget* widget)
{
    QImage frame(widget->size(), QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::black);
    widget->render(&frame);
    return frame;
}

// From the screen made to its first screen of tiles painted; the whole index is waited for after,
// untimed, and checked. The first open reads the stored index (the kept one forgotten each time);
// a later one lists what the last tab read.
void openAndCheck(benchmark::State& state, Account& a, bool kept)
{
    if (!kept)
        FilesIndexKeeper::of(*a.state).forget();
    const auto start = std::chrono::steady_clock::now();
    FilesScreen* tab = openTab(a);
    if (!spinUntil([&] { return tab->listed() && tab->grid()->model()->rowCount() > 0; }))
        state.SkipWithError("nothing was listed");
    benchmark::DoNotOptimize(paint(tab));
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!spinUntil([&] { return tab->indexArrived(); }))
        state.SkipWithError("the index did not arrive");
    if (tab->lists().pictures.size() != kPictures || tab->lists().files.size() != kFiles)
        state.SkipWithError("the tab does not list every item");
    delete tab;
    QApplication::processEvents();
}

void BM_FilesTabOpens(benchmark::State& state)
{
    Account& a = account();
    for (auto _ : state)
        openAndCheck(state, a, false);
}
BENCHMARK(BM_FilesTabOpens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FilesTabOpensAgain(benchmark::State& state)
{
    Account& a = account();
    openAndCheck(state, a, false);
    for (auto _ : state)
        openAndCheck(state, a, true);
}
BENCHMARK(BM_FilesTabOpensAgain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FilesTabScrollFrame(benchmark::State& state)
{
    Account& a = account();
    FilesScreen* tab = openTab(a);
    spinUntil([&] { return tab->indexArrived(); });
    QListView* grid = tab->grid();
    QScrollBar* bar = grid->verticalScrollBar();
    // The pictures near the top are opened once, as a user scrolling back would find them.
    paint(tab);
    spinUntil([] { return false; }, 500);
    int offset = 0;
    for (auto _ : state) {
        offset = (offset + 120) % std::max(1, bar->maximum());
        bar->setValue(offset);
        benchmark::DoNotOptimize(paint(grid->viewport()));
    }
    delete tab;
    QApplication::processEvents();
}
BENCHMARK(BM_FilesTabScrollFrame)->Unit(benchmark::kMillisecond);

void BM_StoryViewerNextPicture(benchmark::State& state)
{
    Account& a = account();
    const QString author = QStringLiteral("00000000-0000-4000-8000-000000000001");
    if (a.state->stories().storiesOf(author).isEmpty()) {
        const qint64 now = a.state->core().nowMs();
        for (const char* id : {"00000000000000a1", "00000000000000a2"}) {
            const Json story{{"id", id}, {"kind", "image"}, {"blobId", "0123456789abcdef0123456789abcdef"},
                {"key", "AAAA"}, {"ts", now}};
            QCoro::waitFor(a.state->stories().handleIncoming(author, story));
        }
    }
    // A phone-sized picture, already fetched.
    const QByteArray fetched = picture(QSize(1080, 1920), 7);
    for (auto _ : state) {
        auto* viewer = new StoryViewer(*a.state, author, nullptr, &a.window);
        viewer->setGeometry(a.window.rect());
        viewer->setImageFetcher([fetched](StoryItem) -> QCoro::Task<std::optional<QByteArray>> {
            co_return QByteArray(fetched);
        });
        viewer->show();
        viewer->timeline().hold();
        // Fetched: the viewer has the next picture in hand, as after a story's 5 s.
        const QString nextId = a.state->stories().storiesOf(author).value(1).id;
        if (!spinUntil([&] { return viewer->hasPicture(nextId); }))
            state.SkipWithError("the next picture was not fetched");
        const auto start = std::chrono::steady_clock::now();
        viewer->timeline().next();
        viewer->timeline().hold();
        auto* page = qobject_cast<StoryImagePage*>(viewer->page());
        if (!page || !spinUntil([&] { return page->phase() == StoryImagePage::Phase::shown; }))
            state.SkipWithError("the next picture was not shown");
        benchmark::DoNotOptimize(paint(viewer));
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        delete viewer;
        QApplication::processEvents();
    }
}
BENCHMARK(BM_StoryViewerNextPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made here rather than as a static: Qt's own objects must go before the application does.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    closeAccount();
    return 0;
}
