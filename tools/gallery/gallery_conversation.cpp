/*
 * Seeds sample chats into a message store in a temporary folder, starts an AppState over that
 * folder and builds conversation screens from it. The first view to run pays for the set-up; later
 * ones share the same state through holder() until releaseConversationState() shuts it down. A
 * screen finds its chat by an id worked out from the language and the kind, so the seeding order
 * and the arithmetic in screenFor() must agree. Group details, running calls and sealed pictures
 * are put into the live state after it has loaded.
 */
#include "gallery_conversation.h"

#include "calls/fake_rtc_backend.h"
#include "calls/group_call_engine.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_screen.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/messaging/conversation_book.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <QCoroTask>

namespace {

constexpr QSize kScreenSize(380, 900);
constexpr qint64 kNowMs = 1'767'258'000'000; // a fixed afternoon, so every run shows the same times
// The account id of the contact in every direct chat here. It is also a group member, the sender
// of g1 and g4, and the one participant in the seeded group calls.
constexpr const char* kPeer = "0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01";
constexpr const char* kOther = "5e1d2c3b-4a59-4687-9a8b-7c6d5e4f3a21";
// Used twice, to derive the key of the seeded database and as the stored mnemonic. Keep both uses
// on the same phrase.
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Members are destroyed in reverse order, so the state goes first and the folder it works in is
// removed after it. Keep the folder declared first.
struct ConversationGallery {
    QTemporaryDir dir;
    std::unique_ptr<AppState> state;
};

// Returns a reference to the pointer itself, so conversationState() can fill it and
// releaseConversationState() can set it back to null. It is a raw pointer, so nothing is destroyed
// at program exit unless the release function has run.
ConversationGallery*& holder()
{
    static ConversationGallery* current = nullptr;
    return current;
}

// Paints a diagonal gradient with a translucent white disc and returns it as PNG bytes. The disc
// scales with the picture: at 440 by 300 its centre is at (308, 105) and its radius is 48.
QByteArray samplePicture(QSize size, QColor from, QColor to)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(255, 255, 255, 160));
    p.setPen(Qt::NoPen);
    p.drawEllipse(
        QPointF(size.width() * 0.7, size.height() * 0.35), size.height() * 0.16, size.height() * 0.16);
    // Painting has to be finished before the image is encoded below.
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Counts the time back from kNowMs, so 58 minutes ago is 3,480,000 ms earlier. The wire id is
// derived from the local id ("g4" gives "w-g4"), and crewGroup() relies on that form for its pin.
// Callers override the read status where they need another one.
Message at(const QString& id, const QString& text, bool mine, int minutesAgo)
{
    Message m(id, text, mine, QDateTime::fromMSecsSinceEpoch(kNowMs - qint64(minutesAgo) * 60'000));
    m.status = MessageStatus::read;
    m.wireId = QStringLiteral("w-") + id;
    m.readReceiptSent = true;
    return m;
}

// The text kinds: plain, a reply, reactions, edited, deleted, a system notice, view-once.
QList<Message> textMessages(bool arabic)
{
    // Picks the wording by language. The literals hold Arabic and emoji, so they must be read as
    // UTF-8.
    const auto t = [arabic](const char* en, const char* ar) { return QString::fromUtf8(arabic ? ar : en); };
    QList<Message> out;
    Message notice = at(QStringLiteral("t0"),
        t("Ava set disappearing messages to 1 day", "أفا ضبطت الرسائل المؤقتة على يوم واحد"), false, 60);
    notice.system = true;
    out << notice;
    out << at(
        QStringLiteral("t1"), t("hey — did the QR link work?", "مرحبًا — هل نجح رابط الرمز؟"), false, 58);
    Message reply = at(QStringLiteral("t2"),
        t("yep, added you 👍 this is very clean", "نعم، أضفتك 👍 هذا أنيق جدًا"), true, 55);
    // The quote is a copy of the text, not a link to the message, so it has to be kept equal to
    // the wording of t1 by hand.
    reply.replyToText = t("hey — did the QR link work?", "مرحبًا — هل نجح رابط الرمز؟");
    reply.reaction = QStringLiteral("❤️");
    out << reply;
    Message edited = at(QStringLiteral("t3"),
        t("right? no phone number, no email, nothing", "صحيح؟ لا رقم هاتف ولا بريد ولا شيء"), false, 54);
    edited.edited = true;
    out << edited;
    Message deleted = at(QStringLiteral("t4"), QString(), true, 53);
    deleted.deleted = true;
    out << deleted;
    Message sending = at(QStringLiteral("t5"), t("exactly the point", "هذا هو المقصود تمامًا"), true, 52);
    // Replaces the read status from at(), so this chat shows one of my messages as sent but not
    // yet read.
    sending.status = MessageStatus::sent;
    out << sending;
    Message once = at(QStringLiteral("t6"), QString(), false, 10);
    once.viewOnce = true;
    out << once;
    out << at(QStringLiteral("t7"),
        t("it says end-to-end encrypted at the top ✨", "مكتوب في الأعلى أنها مشفّرة من طرف إلى طرف ✨"), false,
        2);
    return out;
}

// The media kinds in their plain form: picture, sticker, video, file, voice, poll, payment, location.
QList<Message> mediaMessages(bool arabic)
{
    QList<Message> out;
    // Makes a message with a kind but no text, path or name; callers add what their kind needs.
    // The picture and the sticker get their path and key later, in conversationState().
    const auto media = [](const QString& id, MediaKind kind, bool mine, int ago) {
        Message m = at(id, QString(), mine, ago);
        m.mediaKind = kind;
        return m;
    };
    out << media(QStringLiteral("p1"), MediaKind::image, false, 40);
    out << media(QStringLiteral("p2"), MediaKind::sticker, true, 39);
    Message video = media(QStringLiteral("p3"), MediaKind::video, false, 38);
    video.mediaPath = QStringLiteral("media/clip.enc");
    out << video;
    Message file = media(QStringLiteral("p4"), MediaKind::file, true, 30);
    file.mediaName = arabic ? QStringLiteral("تقرير.pdf") : QStringLiteral("report.pdf");
    file.mediaSize = 5'500'000;
    file.mediaPath = QStringLiteral("media/report.enc");
    out << file;
    // Has no path, unlike the file above it, so the chat holds a file message in both forms.
    Message pending = media(QStringLiteral("p5"), MediaKind::file, false, 29);
    pending.mediaName = QStringLiteral("notes.txt");
    pending.mediaSize = 1024;
    out << pending;
    out << media(QStringLiteral("p6"), MediaKind::voice, false, 20);
    Message poll = media(QStringLiteral("p7"), MediaKind::poll, false, 15);
    // Polls, payments and locations carry their data in the text field: JSON for the first two, a
    // comma-separated pair of coordinates for the last.
    poll.text = QStringLiteral(R"({"q":"Lunch on Friday?","o":["Yes","No"],"v":{}})");
    out << poll;
    Message pay = media(QStringLiteral("p8"), MediaKind::pay, true, 12);
    pay.text = QStringLiteral(R"({"vpa":"ava@bank","am":"250.00","note":"","paid":false})");
    out << pay;
    Message location = media(QStringLiteral("p9"), MediaKind::location, false, 5);
    location.text = QStringLiteral("52.520008,13.404954");
    out << location;
    return out;
}

// The safety and view-once kinds: the abusive-content warning, my view-once photo with its tag, an
// opened view-once message, and a reaction.
QList<Message> safetyMessages(bool arabic)
{
    const auto t = [arabic](const char* en, const char* ar) { return QString::fromUtf8(arabic ? ar : en); };
    QList<Message> out;
    // Both arguments are the same English sentence, so the Arabic chat shows it in English too.
    out << at(QStringLiteral("s1"), t("honestly you are pathetic", "honestly you are pathetic"), false, 30);
    Message liked = at(QStringLiteral("s2"), t("sorry, that was harsh 😅", "آسف، كان ذلك قاسيًا 😅"), false, 28);
    liked.reaction = QStringLiteral("🙏");
    out << liked;
    // Stays without a path: the sealing step in conversationState() visits only the two media
    // chats, not this one.
    Message photo = at(QStringLiteral("s3"), QString(), true, 20);
    photo.viewOnce = true;
    photo.mediaKind = MediaKind::image;
    out << photo;
    Message opened = at(QStringLiteral("s4"), QString(), false, 15);
    opened.viewOnce = true;
    opened.viewed = true;
    out << opened;
    Message sending = at(QStringLiteral("s5"), t("all good 👍", "كل شيء بخير 👍"), true, 1);
    // An earlier stage than the sent status of t5, so the two chats together cover both.
    sending.status = MessageStatus::sending;
    out << sending;
    return out;
}

// A group chat: received messages with their senders' lines, my own, a reply, a reaction per member
// and one pinned message.
QList<Message> groupMessages(bool arabic)
{
    const auto t = [arabic](const char* en, const char* ar) { return QString::fromUtf8(arabic ? ar : en); };
    // Works on its own copy of the message and returns it with the sender filled in. My own
    // message, g3, is added without a sender.
    const auto from = [](Message m, const char* sender) {
        m.senderId = QString::fromLatin1(sender);
        return m;
    };
    QList<Message> out;
    out << from(
        at(QStringLiteral("g1"), t("cabin is booked for Friday 🎉", "الكوخ محجوز ليوم الجمعة 🎉"), false, 50),
        kPeer);
    out << from(at(QStringLiteral("g2"), t("who brings the stove?", "من سيحضر الموقد؟"), false, 45), kOther);
    Message mine = at(QStringLiteral("g3"), t("I can, and the lantern", "أنا، والفانوس أيضًا"), true, 40);
    mine.replyToText = t("who brings the stove?", "من سيحضر الموقد؟");
    // Keyed by the member's account id, so the same emoji from two members makes two entries.
    mine.reactionsBy.insert(QString::fromLatin1(kPeer), QStringLiteral("👍"));
    mine.reactionsBy.insert(QString::fromLatin1(kOther), QStringLiteral("👍"));
    out << mine;
    out << from(
        at(QStringLiteral("g4"), t("leaving at 9 sharp", "ننطلق في التاسعة تمامًا"), false, 20), kPeer);
    return out;
}

// Builds the group details for one language. The gid ("crew" or "crew-ar") must match the one used
// for the seeded chats, the running calls and screenFor(), or the chat is not found.
Group crewGroup(bool arabic, const QString& me)
{
    Group g;
    g.gid = arabic ? QStringLiteral("crew-ar") : QStringLiteral("crew");
    g.name = arabic ? QStringLiteral("رحلة نهاية الأسبوع") : QStringLiteral("Weekend crew");
    g.members = {me, QString::fromLatin1(kPeer), QString::fromLatin1(kOther)};
    g.admins = {me};
    g.createdBy = me;
    g.epoch = 1;
    // Pins refer to wire ids, not local ids. Renaming message g4 would change its wire id and
    // leave this pin pointing at nothing.
    g.pins = {QStringLiteral("w-g4")};
    return g;
}

// Returns the shared state, building it on the first call. The order matters: the database is
// written and closed, the secure store is filled, the state is started and given time to load, and
// only then are groups, calls and pictures added to the loaded chats.
AppState& conversationState()
{
    if (holder())
        return *holder()->state;
    auto* g = new ConversationGallery;
    holder() = g;
    const QString dataDir = g->dir.path() + QStringLiteral("/data");
    const QString phrase = QString::fromLatin1(kPhrase);
    {
        // The seeding store lives only in this block. It is closed and its work has run out before
        // AppState is given the same folder.
        MessageStore store(dataDir);
        QCoro::waitFor(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        QList<Conversation> conversations;
        // Numbers the direct chats in the order they are made: c1000 and c1001 are the English
        // texts and media, c1002 and c1003 the Arabic ones, c1004 and c1005 the safety chats.
        // Adding a chat in between shifts the ids used below and in screenFor().
        int n = 1000;
        for (bool arabic : {false, true}) {
            const auto contact = [&](const QString& name) {
                return Contact{QStringLiteral("c%1").arg(n++), name, QStringLiteral("ava"), false,
                    QString::fromLatin1(kPeer), false};
            };
            conversations << Conversation(
                contact(arabic ? QStringLiteral("أفا") : QStringLiteral("Ava")), textMessages(arabic));
            conversations << Conversation(
                contact(arabic ? QStringLiteral("أفا") : QStringLiteral("Ava")), mediaMessages(arabic));
        }
        // After both languages' first two, so that their ids stay as they were.
        for (bool arabic : {false, true}) {
            conversations << Conversation(
                Contact{QStringLiteral("c%1").arg(n++),
                    arabic ? QStringLiteral("أفا") : QStringLiteral("Ava"), QStringLiteral("ava"), false,
                    QString::fromLatin1(kPeer), false},
                safetyMessages(arabic));
        }
        for (bool arabic : {false, true}) {
            // Group chats take their id from the gid, so they use no number from n, and they have
            // no account id of their own.
            conversations << Conversation(
                Contact{Group::convIdFor(arabic ? QStringLiteral("crew-ar") : QStringLiteral("crew")),
                    arabic ? QStringLiteral("رحلة نهاية الأسبوع") : QStringLiteral("Weekend crew"), QString(),
                    false, std::nullopt, false},
                groupMessages(arabic));
        }
        QCoro::waitFor(store.seedAll(conversations));
        QCoro::waitFor(store.close());
        store.waitForIdle();
    }
    // Shared, so each backend the factory below makes works on the same items, and they live as
    // long as the factory does.
    auto items = std::make_shared<MemorySecureStoreBackend::Items>();
    items->insert(QString::fromLatin1(secure_keys::mnemonic), phrase);
    items->insert(QString::fromLatin1(secure_keys::eulaAccepted), QStringLiteral("1"));
    items->insert(QString::fromLatin1(secure_keys::onboarded), QStringLiteral("1"));
    items->insert(QString::fromLatin1(secure_keys::connected), QStringLiteral("0"));
    items->insert(QString::fromLatin1(secure_keys::verified),
        QStringLiteral("[\"%1\"]").arg(QString::fromLatin1(kPeer)));
    // Maps chat ids to a time in seconds. 86400 is one day, matching the notice at the top of the
    // two text chats, c1000 and c1002.
    items->insert(
        QString::fromLatin1(secure_keys::disappearing), QStringLiteral("{\"c1000\":86400,\"c1002\":86400}"));
    AppEnvironment env;
    env.dataDir = dataDir;
    env.tempDir = g->dir.path() + QStringLiteral("/tmp");
    env.secureStoreBackend = [items] { return std::make_unique<MemorySecureStoreBackend>(items); };
    // The relay is a loopback address, the call backend is a fake and the ICE list is empty, so
    // these settings name no outside server.
    env.defaultRelayUrl = QStringLiteral("http://127.0.0.1:9");
    env.rtcBackend = std::make_shared<FakeRtcBackend>();
    env.fallbackIceServers = Json::array();
    env.installProcessHooks = false;
    g->state = std::make_unique<AppState>(std::move(env));
    AppState& state = *g->state;
    QCoro::waitFor(state.loadSettings());
    // Stops after 500 rounds even if the data is not ready. A round may end before its 10 ms when
    // no events are pending, so this limits rounds, not time. The code below skips chats it cannot
    // find.
    for (int i = 0; i < 500 && !state.dataReady(); ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    // The groups' metadata is placed on their conversations as the groups concern would load it, again
    // whenever a reload of the conversations has dropped it (before the screens hear of the change).
    const auto placeGroups = [&state] {
        for (bool arabic : {false, true}) {
            const Group group = crewGroup(arabic, state.account().accountId().value_or(QStringLiteral("me")));
            // Fills the group in only where it is missing, so running again on each notification
            // leaves details already in place alone.
            if (Conversation* c = state.conversations().conversationById(group.convId()); c && !c->group)
                c->group = group;
        }
    };
    placeGroups();
    state.addListener(placeGroups);
    // A voice call the peer has started in each group, which the band offers to join.
    for (const char* gid : {"crew", "crew-ar"})
        state.calls().groupEngine().calls.insert(QString::fromLatin1(gid),
            GroupCallInfo{QStringLiteral("gallery-call"), false, {QString::fromLatin1(kPeer)}});
    // Pictures are sealed like received ones, so the bubbles read them through the sealed store.
    for (const char* id : {"c1001", "c1003"}) {
        // These are the English and Arabic media chats. Their messages are changed in the loaded
        // state, not in the database.
        Conversation* c = state.conversations().conversationById(QString::fromLatin1(id));
        if (!c)
            continue;
        for (Message& m : c->messages) {
            if (m.mediaKind != MediaKind::image && m.mediaKind != MediaKind::sticker)
                continue;
            const bool sticker = m.mediaKind == MediaKind::sticker;
            const auto sealed = QCoro::waitFor(state.storage().sealAndWrite(m.id + QStringLiteral(".png"),
                samplePicture(sticker ? QSize(150, 150) : QSize(440, 300),
                    sticker ? QColor(0xFFB62BFF) : QColor(0xFF00D9E8),
                    sticker ? QColor(0xFF00E5A0) : QColor(0xFF1976F3))));
            // The path and the key belong together, so both are set or neither is. When sealing
            // fails, the message stays without a picture.
            if (sealed) {
                m.mediaPath = sealed->path;
                m.mediaKey = sealed->keyB64;
            }
        }
    }
    return state;
}

// Opens the chat for a kind: 0 texts, 1 media, 2 safety, 3 group. Arabic media is 1000 + 2 + 1, so
// c1003; Arabic safety is 1004 + 1, so c1005. The screen is returned without a parent, so the
// caller has to take it over.
QWidget* screenFor(const L10n& l10n, int which, bool typing)
{
    AppState& state = conversationState();
    const bool arabic = l10n.languageCode() == u"ar";
    const QString id = which == 3
        ? Group::convIdFor(arabic ? QStringLiteral("crew-ar") : QStringLiteral("crew"))
        : which == 2 ? QStringLiteral("c%1").arg(1004 + (arabic ? 1 : 0))
                     : QStringLiteral("c%1").arg(1000 + (arabic ? 2 : 0) + which);
    // Set on every call, to false as well as true, because the chat outlives the screen in the
    // shared state.
    if (Conversation* c = state.conversations().conversationById(id))
        c->typing = typing;
    auto* screen = new ChatDetailScreen(state, id);
    screen->setFixedSize(kScreenSize);
    // Let the sealed pictures open and decode before the picture is taken.
    for (int i = 0; i < 40; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    return screen;
}

} // namespace

// Only lists the views. The state is built when the first of these functions is called, not here.
std::vector<GalleryView> conversationViews()
{
    return {
        {QStringLiteral("conversation-texts"), [](const L10n& l10n) { return screenFor(l10n, 0, true); }},
        {QStringLiteral("conversation-media"), [](const L10n& l10n) { return screenFor(l10n, 1, false); }},
        {QStringLiteral("conversation-safety"), [](const L10n& l10n) { return screenFor(l10n, 2, false); }},
        {QStringLiteral("conversation-group"), [](const L10n& l10n) { return screenFor(l10n, 3, false); }},
    };
}

// Waits for the shutdown to finish before deleting the state and its folder. Does nothing if no
// view was ever built, and a view requested afterwards would build a new state. Screens were
// handed this state, so let them go first.
void releaseConversationState()
{
    ConversationGallery* g = holder();
    if (!g)
        return;
    QCoro::waitFor(g->state->shutdown());
    delete g;
    holder() = nullptr;
}
