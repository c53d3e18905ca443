#include "gallery_attach.h"

#include "calls/fake_rtc_backend.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/conversation_state.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/voice_playback.h"
#include "screens/conversation/voice_recorder.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoroTask>

namespace {

constexpr qint64 kNowMs = 1'767'258'000'000;
constexpr const char* kPeer = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

struct AttachGallery {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
    FakeClock clock{kNowMs};
};

AttachGallery*& holder()
{
    static AttachGallery* current = nullptr;
    return current;
}

Message at(const QString& id, const QString& text, bool mine, int minutesAgo, MediaKind kind)
{
    Message m(id, text, mine, QDateTime::fromMSecsSinceEpoch(kNowMs - qint64(minutesAgo) * 60'000));
    m.status = MessageStatus::read;
    m.wireId = QStringLiteral("w-") + id;
    m.readReceiptSent = true;
    m.mediaKind = kind;
    return m;
}

// The bodies: a received request with its buttons, my request paid, a poll with my vote, a voice
// note playing and one still downloading, a location and one that is not a place.
QList<Message> bodyMessages(bool arabic)
{
    QList<Message> out;
    out << at(QStringLiteral("b1"),
        arabic ? QStringLiteral(R"({"vpa":"ava@bank","am":"250.00","note":"عشاء الجمعة","paid":false})")
               : QStringLiteral(R"({"vpa":"ava@bank","am":"250.00","note":"Friday dinner","paid":false})"),
        false, 50, MediaKind::pay);
    out << at(QStringLiteral("b2"),
        QStringLiteral(R"({"vpa":"me@bank","am":"1200.50","note":"","paid":true})"), true, 45,
        MediaKind::pay);
    out << at(QStringLiteral("b3"),
        arabic ? QStringLiteral(R"({"q":"أين نلتقي؟","o":["البحر","الجبال","المدينة"],"v":{}})")
               : QStringLiteral(R"({"q":"Where do we meet?","o":["Sea","Hills","Town"],"v":{}})"),
        false, 40, MediaKind::poll);
    Message voice = at(QStringLiteral("b4"), QString(), false, 30, MediaKind::voice);
    voice.mediaPath = QStringLiteral("media/voice.enc");
    out << voice;
    out << at(QStringLiteral("b5"), QString(), true, 25, MediaKind::voice);
    out << at(QStringLiteral("b6"), QStringLiteral("52.520008,13.404954"), false, 10, MediaKind::location);
    out << at(QStringLiteral("b7"), QStringLiteral("nan,200"), true, 5, MediaKind::location);
    return out;
}

AppState& attachState()
{
    if (holder())
        return *holder()->state;
    auto* g = new AttachGallery;
    holder() = g;
    const QString dataDir = g->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    {
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QList<Conversation> conversations;
        int n = 3000;
        for (bool arabic : {false, true})
            conversations << Conversation(
                Contact{QStringLiteral("c%1").arg(n++),
                    arabic ? QStringLiteral("أفا") : QStringLiteral("Ava"), QStringLiteral("ava"), false,
                    QString::fromLatin1(kPeer), false},
                bodyMessages(arabic));
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
    items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = g->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    g->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *g->state;
    QCoro::waitFor(state.loadSettings());
    for (int i = 0; i < 500 && !state.dataReady(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return state;
}

// A recorder that records nothing: the composer shows its recording row.
class SilentRecorder final : public VoiceRecorder {
public:
    bool microphoneAllowed() override { return true; }
    bool start(const QString& path) override
    {
        _path = path;
        return true;
    }
    void stop(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    void cancel() override { QFile::remove(_path); }

private:
    QString _path;
};

// A sheet's content on its rounded panel, as the sheet host shows it.
class SheetFrame : public QWidget {
public:
    SheetFrame(QWidget* content, bool card)
        : _card(card)
    {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 18, 0, 0);
        column->addWidget(content);
        setFixedWidth(364);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 30), 22, 22);
        p.fillPath(panel, _card ? tokens.card : QuorvelTheme::of(this).sheetFill);
        p.setPen(Qt::NoPen);
        p.setBrush(tokens.hairline);
        p.drawRoundedRect(QRectF(width() / 2.0 - 20, 8, 40, 4), 2, 2);
    }

private:
    bool _card;
};

QWidget* screenFor(const L10n& l10n, bool recording)
{
    AppState& state = attachState();
    const bool arabic = l10n.languageCode() == u"ar";
    const QString id = arabic ? QStringLiteral("c3001") : QStringLiteral("c3000");
    // The recording's seconds run on a clock of the page's own; the list keeps the process clock.
    auto* screen = new ChatDetailScreen(state, id, recording ? &holder()->clock : nullptr);
    screen->setFixedSize(380, recording ? 360 : 1180);
    if (recording) {
        screen->state().setRecorder(std::make_unique<SilentRecorder>());
        screen->state().startRecording();
        for (int i = 0; i < 7; ++i)
            holder()->clock.advance(1000);
    } else if (Conversation* c = state.conversations().conversationById(id)) {
        // My vote and two others', under this account's id.
        const std::string me = state.account().accountId().value_or(QStringLiteral("me")).toStdString();
        for (Message& m : c->messages) {
            if (m.mediaKind == MediaKind::poll) {
                Json poll = json::parse(m.text.toUtf8());
                poll["v"] = Json{{me, 0}, {kPeer, 0}, {"5e1d2c3b", 2}};
                m.text = QString::fromUtf8(json::dump(poll));
            }
        }
        screen->list()->messages()->refresh();
        for (const Message& m : c->messages) {
            if (m.id == u"b4")
                screen->list()->voice()->preview(m.id, {true, 14'000, 41'000});
        }
    }
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return screen;
}

} // namespace

std::vector<GalleryView> attachViews()
{
    return {
        {QStringLiteral("attach-sheet"),
            [](const L10n& l10n) -> QWidget* {
                return new SheetFrame(attach::attachSheetContent(false, l10n), false);
            }},
        {QStringLiteral("attach-sheet-group"),
            [](const L10n& l10n) -> QWidget* {
                return new SheetFrame(attach::attachSheetContent(true, l10n), false);
            }},
        {QStringLiteral("sticker-sheet"),
            [](const L10n&) -> QWidget* { return new SheetFrame(attach::stickerSheetContent(), true); }},
        {QStringLiteral("attach-recording"), [](const L10n& l10n) { return screenFor(l10n, true); }},
        {QStringLiteral("attach-bodies"), [](const L10n& l10n) { return screenFor(l10n, false); }},
    };
}

void releaseAttachState()
{
    AttachGallery* g = holder();
    if (!g)
        return;
    QCoro::waitFor(g->state->shutdown());
    delete g;
    holder() = nullptr;
}
