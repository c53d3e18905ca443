/*
 * Supplies the views for device linking, code scanning, safety numbers and blocking, on
 * application states that talk to a relay started by this process. The first view to be built
 * makes gallery() set up the relay, a primary device with a linked one, two contacts and a device
 * still to be linked; later views share that set through holder(). Some views change the primary's
 * trust data, so views showing opposite states use different contacts. Screens hold on to these
 * states, so they have to be destroyed before releaseLinkingState frees the set.
 */
#include "gallery_linking.h"

#include "calls/fake_rtc_backend.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "relay_server.h"
#include "screens/conversation/block_sheet.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/devices/devices_screen.h"
#include "screens/devices/link_device_screen.h"
#include "screens/devices/scan_screen.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/sessions/trust_center.h"
#include "widgets/code_scanner.h"
#include "widgets/common.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoroTask>

#include <cstdio>
#include <memory>

namespace {

constexpr QSize kScreenSize(364, 700);
constexpr int kWaitMs = 20'000;

struct Client {
    // Outlives the state, since members are destroyed in reverse order, so the folder is still
    // there while the state is taken down.
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

struct LinkingGallery {
    // First member, therefore destroyed last: the clients go before the relay they are connected
    // to.
    std::unique_ptr<relay::RelayServer> relay;
    std::unique_ptr<Client> primary;
    std::unique_ptr<Client> linked;
    std::unique_ptr<Client> contact;
    std::unique_ptr<Client> second; // a contact not verified
    std::unique_ptr<Client> fresh;
    QString contactConversation;
    QString secondConversation;
};

// Returns a reference to the pointer itself, so gallery() can fill it and releaseLinkingState can
// clear it. After a release the next call to gallery() builds a new set.
LinkingGallery*& holder()
{
    static LinkingGallery* current = nullptr;
    return current;
}

// Keeps the event loop turning so that the states' queued work can go on during the wait. False
// means that the time ran out.
bool spinUntil(const std::function<bool()>& done, int ms = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Blocks until the task is done while events go on being handled. Unlike spinUntil it has no time
// limit.
template <typename T> T finish(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}
// For a void task both overloads match, and the one that is not a template is preferred.
void finish(QCoro::Task<void>&& task)
{
    QCoro::waitFor(std::move(task));
}

// Starts a client with nothing stored but the accepted terms, so it has no identity yet. It gets
// one from joined(), or by being linked to the primary.
std::unique_ptr<Client> makeClient(const QString& relayUrl)
{
    auto c = std::make_unique<Client>();
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    AppEnvironment env;
    env.dataDir = c->dir.path() + QStringLiteral("/data");
    env.tempDir = c->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = relayUrl;
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    c->state = std::make_unique<AppState>(std::move(env));
    finish(c->state->loadSettings());
    spinUntil([&] { return c->state->dataReady(); });
    return c;
}

// The identity comes first, then the handle, then the wait for the relay, so callers can read the
// account id and add the client as a contact.
std::unique_ptr<Client> joined(const QString& relayUrl, const QString& handle)
{
    auto c = makeClient(relayUrl);
    finish(c->state->generateIdentity());
    c->state->account().setHandle(handle);
    spinUntil([&] { return c->state->relay().joined(); });
    return c;
}

// The primary device with a linked second device and one contact, and a device still to be linked.
LinkingGallery& gallery()
{
    if (holder())
        return *holder();
    // Set for the whole process, and before the first client exists, so that no client starts with
    // another backend.
    PushService::setBackend(std::make_shared<RecordingNotificationBackend>());
    auto* g = new LinkingGallery;
    // Stored before the relay starts, so releaseLinkingState also finds a set whose start failed;
    // it skips the clients that are still null.
    holder() = g;
    g->relay = std::make_unique<relay::RelayServer>(relay::RelayConfig{});
    QString error;
    if (!g->relay->start(&error)) {
        std::fprintf(stderr, "linking: the local relay did not start: %s\n", qPrintable(error));
        return *g;
    }
    const QString url = g->relay->baseUrl();
    g->primary = joined(url, QStringLiteral("nova"));
    g->contact = joined(url, QStringLiteral("ava"));
    const std::optional<QString> contactId = g->contact->state->account().accountId();
    if (contactId) {
        finish(g->primary->state->conversations().addContactById(*contactId));
        for (const Conversation& c : g->primary->state->conversations().all()) {
            // The conversation id is found by account id and kept for the safety number screen.
            // contactId holds a value here, so conversations whose contact has no account id
            // cannot match.
            if (c.contact.accountId == contactId)
                g->contactConversation = c.contact.id;
        }
    }
    g->second = joined(url, QStringLiteral("leo"));
    if (const std::optional<QString> secondId = g->second->state->account().accountId()) {
        finish(g->primary->state->conversations().addContactById(*secondId));
        for (const Conversation& c : g->primary->state->conversations().all()) {
            if (c.contact.accountId == secondId)
                g->secondConversation = c.contact.id;
        }
    }
    g->linked = makeClient(url);
    // Linking without a camera: the new device makes the code, and its text goes straight to the
    // primary. The new device then has to poll to complete its side, with ten tries at most.
    const QString qr = finish(g->linked->state->devices().beginDeviceLink(false));
    finish(g->primary->state->devices().provisionScannedDevice(qr));
    for (int i = 0; i < 10; ++i) {
        if (finish(g->linked->state->devices().pollDeviceLink()).completed)
            break;
    }
    spinUntil([&] { return g->linked->state->devices().deviceRegistered(); });
    // Comes after the new device has registered, so that the primary's device list can include it.
    finish(g->primary->state->devices().refreshDevices());
    // Left unlinked on purpose: the views that show a linking code, or ask about one, take it from
    // this client.
    g->fresh = makeClient(url);
    return *g;
}

QWidget* sized(QWidget* screen)
{
    screen->setFixedSize(kScreenSize);
    return screen;
}

// A camera that shows one picture, or none at all.
class PictureSource final : public FrameSource {
public:
    PictureSource(QImage picture, QObject* parent)
        : FrameSource(parent)
        , _picture(std::move(picture))
    {
    }
    // Emits within the call itself, and once only: a single frame, or the failure when the picture
    // is null. Passing QImage() is therefore how a view asks for the error page.
    void start() override
    {
        if (_picture.isNull())
            Q_EMIT failed(QStringLiteral("no_camera"), QStringLiteral("no camera found on this computer"));
        else
            Q_EMIT imageFrame(_picture);
    }
    // Nothing keeps running after start(), so there is nothing to end.
    void stop() override { }

private:
    QImage _picture;
};

// A desk seen by the camera: nothing to read on it.
QImage deskPicture()
{
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient shade(0, 0, 1280, 720);
    shade.setColorAt(0, QColor(58, 62, 74));
    shade.setColorAt(1, QColor(22, 24, 30));
    p.fillRect(image.rect(), shade);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 84, 76));
    p.drawRoundedRect(QRect(380, 160, 520, 400), 28, 28);
    return image;
}

// Builds a scanning screen on a PictureSource and returns it once its scanner shows an error or
// has decoded a frame, or after three seconds. The factory is process-wide and in place only
// during the constructor, so the screen has to create its source there.
template <typename Screen, typename... Args> Screen* withCamera(QImage picture, Args&&... args)
{
    CodeScanner::setSourceFactory(
        [picture](QObject* parent) -> FrameSource* { return new PictureSource(picture, parent); });
    auto* screen = new Screen(std::forward<Args>(args)...);
    // Taken away at once, so that scanners created later do not get this picture.
    CodeScanner::setSourceFactory(nullptr);
    // The camera starts once the page stands; its first picture is decoded off the event loop.
    spinUntil(
        [&] { return screen->scanner()->showsError() || screen->scanner()->decodedFrames() > 0; }, 3000);
    return screen;
}

// Returns the screen once it has a code to show. The stale variant does not wait for time to pass
// but calls tick() by hand until the screen's own count says stale.
QWidget* linkDevice(bool stale)
{
    LinkingGallery& g = gallery();
    auto* screen = new LinkDeviceScreen(*g.fresh->state);
    spinUntil([&] { return !screen->qrText().isEmpty(); });
    if (stale) {
        while (!screen->ticks().stale()) {
            screen->tick();
            // A tick can leave work running, so the next one waits until the screen is no longer
            // busy.
            spinUntil([&] { return !screen->ticks().busy(); });
        }
    }
    return sized(screen);
}

// Feeds the fresh device's code to the primary's scan screen through the paste field, as the desk
// picture holds no code. The code is only submitted; nothing here goes on to confirm it.
QWidget* linkScanAsking()
{
    LinkingGallery& g = gallery();
    auto* screen = withCamera<LinkScanScreen>(deskPicture(), *g.primary->state);
    const QString qr = finish(g.fresh->state->devices().beginDeviceLink(false));
    screen->pasteField()->setText(qr);
    screen->submitPasted();
    return sized(screen);
}

// The block sheet as it lies on its sheet: the sheet colour behind it.
class SheetSurface : public QWidget {
public:
    explicit SheetSurface(QWidget* content)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 16, 0, 0);
        layout->addWidget(content);
        // Takes up the spare height, so the content stays at the top of the fixed 420 pixels.
        layout->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QuorvelTokens::of(this).card);
        // Drawn 24 pixels past the bottom, so only the top corners look rounded: with a height of
        // 420 the shape ends at 444, and its lower curves begin at 422, outside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 24), 22, 22);
    }
};

QWidget* blockSheet(bool partial, bool full)
{
    // One contact each: the switches are read live.
    LinkingGallery& g = gallery();
    const QString peer = (partial ? g.second : g.contact)->state->account().accountId().value_or(QString());
    // The trust data stays between views, so earlier blocks are cleared first; the sheet then
    // shows exactly what is set below.
    g.primary->state->trust().clearAllBlocks(peer);
    if (partial)
        g.primary->state->trust().setBlockFlag(peer, TrustCenter::kBlockMessages, true);
    if (full)
        g.primary->state->trust().setBlocked(peer, true);
    auto* surface = new SheetSurface(new BlockSheet(*g.primary->state, peer));
    surface->setFixedSize(kScreenSize.width(), 420);
    return surface;
}

QWidget* safetyNumber(bool verified)
{
    // Two contacts: the mark is read live, so one contact cannot show both states at once.
    LinkingGallery& g = gallery();
    const QString peer = (verified ? g.contact : g.second)->state->account().accountId().value_or(QString());
    // Set in both cases, not only for true, so the picture does not depend on a mark left by an
    // earlier view.
    g.primary->state->trust().setVerified(peer, verified);
    auto* screen
        = new SafetyNumberScreen(*g.primary->state, verified ? g.contactConversation : g.secondConversation);
    // The number is not ready when the constructor returns; without the wait the picture could
    // show the page still computing.
    spinUntil([&] { return screen->numberState() != SafetyNumberScreen::NumberState::computing; });
    return sized(screen);
}

} // namespace

// Making the list starts nothing: the relay and the clients come up when the first of these
// functions is called. Each call returns a new widget.
std::vector<GalleryView> linkingViews()
{
    return {
        {QStringLiteral("link-new-device"), [](const L10n&) { return linkDevice(false); }},
        {QStringLiteral("link-new-device-stale"), [](const L10n&) { return linkDevice(true); }},
        {QStringLiteral("link-scan-confirm"), [](const L10n&) { return linkScanAsking(); }},
        {QStringLiteral("link-scan-error"),
            [](const L10n&) {
                return sized(withCamera<LinkScanScreen>(QImage(), *gallery().primary->state));
            }},
        {QStringLiteral("devices"),
            [](const L10n&) { return sized(new DevicesScreen(*gallery().primary->state)); }},
        {QStringLiteral("scan"),
            [](const L10n&) {
                return sized(withCamera<ScanScreen>(deskPicture(), *gallery().primary->state));
            }},
        {QStringLiteral("scan-error"),
            [](const L10n&) { return sized(withCamera<ScanScreen>(QImage(), *gallery().primary->state)); }},
        {QStringLiteral("safety-number"), [](const L10n&) { return safetyNumber(false); }},
        {QStringLiteral("safety-number-verified"), [](const L10n&) { return safetyNumber(true); }},
        {QStringLiteral("block-sheet-partial"), [](const L10n&) { return blockSheet(true, false); }},
        {QStringLiteral("block-sheet-full"), [](const L10n&) { return blockSheet(false, true); }},
    };
}

// Does nothing if no view was ever built.
void releaseLinkingState()
{
    LinkingGallery* g = holder();
    if (!g)
        return;
    // Cleared first, because the shutdowns below run the event loop, and nothing handled there
    // should reach a set that is being taken down.
    holder() = nullptr;
    // The clients shut down one after another while the relay is still up; it goes only with the
    // delete.
    for (auto* c : {g->primary.get(), g->linked.get(), g->contact.get(), g->second.get(), g->fresh.get()}) {
        if (c && c->state)
            finish(c->state->shutdown());
    }
    delete g;
}
