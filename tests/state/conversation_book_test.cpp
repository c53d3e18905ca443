// The conversation book alone, over a database, a file store and an in-memory secure store, idle lower
// parts and a stand-in for the groups and the later parts: the expiry sweep takes what has expired out
// of memory, the database and the file store and leaves the rest; the timers are read back after a
// restart; a peer's timer control names the contact; a new message unarchives its chat; a raised
// conversation goes first; and which chats count as answered, and what answering one releases.
#include "state/messaging/conversation_book.h"

#include "core/clock.h"
#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "idle_parts.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const QString kDbKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
constexpr qint64 kNow = 1'769'904'000'000;

class ConversationBookTest : public testing::Test {
protected:
    ConversationBookTest()
    {
        awaitTask(storage.init());
        awaitTask(secureStore->primeCache());
        awaitTask(database.open(kDbKey));
        book = make();
    }
    ~ConversationBookTest() override
    {
        book.reset();
        awaitTask(core.waitIdle());
        awaitTask(database.close());
    }

    std::unique_ptr<ConversationBook> make()
    {
        return std::make_unique<ConversationBook>(parts.bookParts(), upward);
    }

    // A 1:1 conversation, stored and in the book, after those already there.
    QString addChat(const QString& id, const QString& nickname, std::optional<QString> account = std::nullopt)
    {
        Contact contact;
        contact.id = id;
        contact.nickname = nickname;
        contact.accountId = std::move(account);
        awaitTask(database.upsertContact(contact, kNow));
        QList<Conversation> all = book->all().toList();
        Conversation conversation(contact, {});
        conversation.historyComplete = true;
        all.append(conversation);
        book->replaceAll(std::move(all));
        return id;
    }

    Message message(const QString& id, qint64 expiresAt, std::optional<QString> mediaPath = std::nullopt)
    {
        Message made(id, QStringLiteral("text ") + id, false, QDateTime::fromMSecsSinceEpoch(kNow - 60'000));
        made.expiresAt = expiresAt;
        made.mediaPath = std::move(mediaPath);
        return made;
    }

    QStringList loadedIds(const QString& id)
    {
        QStringList out;
        for (const Message& message : book->conversationById(id)->messages)
            out.append(message.id);
        return out;
    }

    QStringList storedIds(const QString& id)
    {
        QStringList out;
        for (const Message& message : awaitTask(database.loadAllMessages(id)))
            out.append(message.id);
        out.sort(); // rows of the same millisecond come back in any order
        return out;
    }

    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    EventLog log;
    FakeClock clock{kNow};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> secureStore
        = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
    MessageStore database{dir.path()};
    QuorvelStorage storage{dir.path()};
    StateChanges changes;
    // Counts the notices and keeps what answers released; new ids are counted up.
    struct CountingUpward final : IdleConversationsUpward {
        void notify() override { ++notified; }
        void chatsAnswered(const QStringList& conversationIds) override { released << conversationIds; }
        int notified = 0;
        QList<QStringList> released;
    } upward;
    int& notified = upward.notified;
    IdleParts parts{core, *secureStore, database, storage, changes};
    std::unique_ptr<ConversationBook> book;
};

TEST_F(ConversationBookTest, TheSweepTakesExpiredMessagesOutOfMemoryTheStoreAndTheFiles)
{
    const QString a = addChat(QStringLiteral("c1"), QStringLiteral("Ann"), kPeer);
    const QString b = addChat(QStringLiteral("c2"), QStringLiteral("Ben"));
    const std::optional<QString> file = awaitTask(
        storage.writeSealedBlob(QStringLiteral("media"), QStringLiteral("gone.enc"), QByteArray("sealed")));
    ASSERT_TRUE(file);
    struct Row {
        QString conversation;
        Message message;
    };
    const QList<Row> rows{
        {a, message(QStringLiteral("past"), kNow - 1)},
        {a, message(QStringLiteral("now"), kNow)}, // due at the very millisecond
        {a, message(QStringLiteral("later"), kNow + 1)},
        {a, message(QStringLiteral("never"), 0)},
        {b, message(QStringLiteral("picture"), kNow - 5000, file)},
        {b, message(QStringLiteral("kept"), kNow + 60'000)},
    };
    QList<Conversation> all = book->all().toList();
    for (const Row& row : rows) {
        awaitTask(database.insertMessage(row.conversation, row.message));
        for (Conversation& conversation : all) {
            if (conversation.contact.id == row.conversation)
                conversation.messages.append(row.message);
        }
    }
    book->replaceAll(std::move(all));

    awaitTask(book->sweepExpired());
    awaitTask(core.waitIdle());

    EXPECT_EQ(loadedIds(a), (QStringList{QStringLiteral("later"), QStringLiteral("never")}));
    EXPECT_EQ(loadedIds(b), QStringList{QStringLiteral("kept")});
    EXPECT_EQ(storedIds(a), (QStringList{QStringLiteral("later"), QStringLiteral("never")}));
    EXPECT_EQ(storedIds(b), QStringList{QStringLiteral("kept")});
    EXPECT_FALSE(QFile::exists(*file));
    EXPECT_EQ(notified, 1);

    // Nothing left to take: no notification.
    awaitTask(book->sweepExpired());
    EXPECT_EQ(notified, 1);
}

TEST_F(ConversationBookTest, TimersAreReadBackAfterARestartAndAPeersControlNamesTheContact)
{
    const QString a = addChat(QStringLiteral("c1"), QStringLiteral("Ann"), kPeer);
    const QString b = addChat(QStringLiteral("c2"), QStringLiteral("Ben"));
    book->setTimer(a, 3600);
    book->setTimer(b, 60);
    book->setTimer(b, 0); // cleared again
    awaitTask(book->mergeTimers({{QStringLiteral("c9"), 30}}));
    awaitTask(core.waitIdle());

    auto restarted = make();
    EXPECT_TRUE(restarted->disappearingTimers().isEmpty());
    restarted->setTimers(awaitTask(restarted->readTimers()));
    EXPECT_EQ(restarted->disappearForId(a), 3600);
    EXPECT_EQ(restarted->disappearForId(b), 0);
    EXPECT_EQ(restarted->disappearForId(QStringLiteral("c9")), 30);

    // A control whose seconds are not a whole number changes nothing; a valid one sets the timer and
    // records who set it.
    book->applyDisappearControl(a, Json{{"op", "disappear"}, {"sec", "soon"}});
    EXPECT_EQ(book->disappearForId(a), 3600);
    EXPECT_TRUE(book->conversationById(a)->messages.isEmpty());
    book->applyDisappearControl(a, Json{{"op", "disappear"}, {"sec", 86'400}});
    EXPECT_EQ(book->disappearForId(a), 86'400);
    ASSERT_EQ(book->conversationById(a)->messages.size(), 1);
    const Message notice = book->conversationById(a)->messages.first();
    EXPECT_EQ(notice.text, QStringLiteral(":Ann set disappearing messages to 1 day"));
    EXPECT_TRUE(notice.system);
    awaitTask(core.waitIdle());
    EXPECT_EQ(storedIds(a), QStringList{notice.id});
    EXPECT_EQ(awaitTask(make()->readTimers()).value(a), 86'400);
}

// A conversation held by pointer stays itself while others are raised, added and removed; a peer's
// message counts unread, clears the typing and puts it first, a copy of my own only puts it first.
TEST_F(ConversationBookTest, AHeldConversationStaysItselfWhileTheOrderChanges)
{
    const QString a = addChat(QStringLiteral("c1"), QStringLiteral("Ann"), kPeer);
    const QString b = addChat(QStringLiteral("c2"), QStringLiteral("Ben"));
    const QString c = addChat(QStringLiteral("c3"), QStringLiteral("Cid"));
    Conversation* held = book->loadedById(c);
    ASSERT_NE(held, nullptr);

    book->raise(a);
    book->connectedConversationFor(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    book->loadDemoChats();
    book->removeDemoChats();
    book->raise(b);
    EXPECT_EQ(held, book->loadedById(c));
    EXPECT_EQ(held->contact.nickname, QStringLiteral("Cid"));
    EXPECT_NE(book->all().first().contact.id, c);

    held->typing = true;
    Message in(QStringLiteral("in1"), QStringLiteral("hello"), false, QDateTime::fromMSecsSinceEpoch(kNow));
    in.wireId = QStringLiteral("w1-dev1");
    const auto placed = book->placeReceived(c, in, kPeer, false);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->unread, 1);
    EXPECT_EQ(held->unread, 1);
    EXPECT_FALSE(held->typing);
    EXPECT_EQ(book->all().first().contact.id, c);

    book->raise(b);
    Message mine(
        QStringLiteral("ss1"), QStringLiteral("sent elsewhere"), true, QDateTime::fromMSecsSinceEpoch(kNow));
    const auto copied = book->placeReceived(c, mine, kPeer, true);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->unread, 1);
    EXPECT_EQ(book->all().first().contact.id, c);
    EXPECT_EQ(held->messages.size(), 2);
    EXPECT_FALSE(book->placeReceived(QStringLiteral("none"), in, kPeer, false));
}

// Lookups start where recent ones found their message: whatever moves the messages around them, each
// finds its own message or none.
TEST_F(ConversationBookTest, AMessageIsFoundWhateverMovedTheMessagesAroundIt)
{
    const QString a = addChat(QStringLiteral("c1"), QStringLiteral("Ann"), kPeer);
    const QString b = addChat(QStringLiteral("c2"), QStringLiteral("Ben"));
    QList<Message>& messages = book->loadedById(a)->messages;
    QList<Message>& other = book->loadedById(b)->messages;
    for (int i = 1; i <= 10; ++i) {
        messages.append(message(QStringLiteral("m%1").arg(i), 0));
        other.append(message(QStringLiteral("o%1").arg(i), 0));
    }
    const auto everyOneFound = [&](const char* what) {
        for (const auto& [conversation, list] : {std::pair{a, &messages}, std::pair{b, &other}}) {
            // In order, against it, and twice each: as sends, confirmations and receipts ask.
            QStringList ids;
            for (const Message& m : *list)
                ids.append(m.id);
            QStringList asked = ids;
            std::reverse(ids.begin(), ids.end());
            asked += ids;
            for (const QString& id : asked) {
                for (int twice = 0; twice < 2; ++twice) {
                    const Message* found = book->messageById(conversation, id);
                    ASSERT_NE(found, nullptr) << what << " " << id.toStdString();
                    EXPECT_EQ(found->id, id) << what;
                    EXPECT_EQ(found, &*std::find_if(list->begin(), list->end(), [&](const Message& m) {
                        return m.id == id;
                    })) << what;
                }
            }
        }
        for (const QString& gone : {QStringLiteral("m0"), QStringLiteral("o5x"), QStringLiteral("x")})
            EXPECT_EQ(book->messageById(a, gone), nullptr) << what;
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"as added", [] {}},
        {"an older page put first", [&] { messages.prepend(message(QStringLiteral("m-1"), 0)); }},
        {"the oldest let go", [&] { messages.remove(0, 3); }},
        {"one in the middle removed", [&] { messages.removeAt(3); }},
        {"one put in the middle", [&] { messages.insert(2, message(QStringLiteral("m20"), 0)); }},
        {"appended", [&] { messages.append(message(QStringLiteral("m21"), 0)); }},
        {"the other chat emptied", [&] { other.clear(); }},
        {"the last removed", [&] { messages.removeLast(); }},
    };
    for (const auto& step : steps) {
        step.change();
        everyOneFound(step.what);
    }
    // A found message's removal leaves nothing behind it to find.
    ASSERT_NE(book->messageById(a, QStringLiteral("m7")), nullptr);
    messages.removeIf([](const Message& m) { return m.id == QStringLiteral("m7"); });
    EXPECT_EQ(book->messageById(a, QStringLiteral("m7")), nullptr);
    EXPECT_EQ(book->messageById(QStringLiteral("none"), QStringLiteral("m8")), nullptr);
}

TEST_F(ConversationBookTest, ANewMessageUnarchivesItsChatAndRaisingPutsAChatFirst)
{
    const QString a = addChat(QStringLiteral("c1"), QStringLiteral("Ann"), kPeer);
    const QString b = addChat(QStringLiteral("c2"), QStringLiteral("Ben"));
    const QString c = addChat(QStringLiteral("c3"), QStringLiteral("Cid"));
    const auto order = [this] {
        QStringList out;
        for (const Conversation& conversation : book->all())
            out.append(conversation.contact.id);
        return out;
    };

    book->setArchived(kPeer.toUpper(), true);
    EXPECT_TRUE(book->isArchived(kPeer));
    book->unarchiveOnMessage(kPeer);
    EXPECT_FALSE(book->isArchived(kPeer));
    awaitTask(core.waitIdle());
    EXPECT_EQ(items->value(QString::fromLatin1(secure_keys::archived)), QStringLiteral("[]"));
    book->unarchiveOnMessage(kPeer); // not archived: nothing to write
    EXPECT_FALSE(book->isArchived(kPeer));

    book->raise(c);
    EXPECT_EQ(order(), (QStringList{c, a, b}));
    book->raise(c); // first already
    book->raise(QStringLiteral("none"));
    EXPECT_EQ(order(), (QStringList{c, a, b}));
    book->raise(b);
    EXPECT_EQ(order(), (QStringList{b, c, a}));

    // A message from an account without a chat opens one, first, once.
    const QString other = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const QString opened = book->connectedConversationFor(other);
    EXPECT_EQ(book->connectedConversationFor(other), opened);
    EXPECT_EQ(order(), (QStringList{opened, b, c, a}));
    EXPECT_EQ(book->connectedConversationFor(kPeer), a);
}

// A chat a stranger's message made is not answered until the user sends into it or marks it; a group
// follows the one who made it. Marking releases the chat and that peer's groups, once, and the mark is
// read back after a restart.
TEST_F(ConversationBookTest, WhoIsAStrangerAndWhatAnsweringReleases)
{
    const QString me = QStringLiteral("me-account");
    const QString friendAccount = QStringLiteral("friend-account");
    const QString other = QStringLiteral("other-account");
    parts.account.setStoredAccountId(me);
    const QString added = addChat(QStringLiteral("c7"), QStringLiteral("Ann"), friendAccount);
    const QString stranger = book->connectedConversationFor(kPeer);
    const QString replied = book->connectedConversationFor(other);
    const auto group = [&](const QString& gid, const QString& by) {
        Group made;
        made.gid = gid;
        made.name = gid;
        made.createdBy = by;
        made.members = {me, by};
        Contact contact;
        contact.id = made.convId();
        contact.nickname = gid;
        QList<Conversation> all = book->all().toList();
        Conversation conversation(contact, {});
        conversation.group = made;
        conversation.historyComplete = true;
        all.append(conversation);
        book->replaceAll(std::move(all));
        return contact.id;
    };
    const QString mine = group(QStringLiteral("mine"), me);
    const QString friends = group(QStringLiteral("friends"), friendAccount);
    const QString strangers = group(QStringLiteral("strangers"), kPeer);
    Message received(QStringLiteral("m1"), QStringLiteral("hi"), false, QDateTime::fromMSecsSinceEpoch(kNow));
    ASSERT_TRUE(book->placeReceived(stranger, received, kPeer, false));
    Message copy(QStringLiteral("m2"), QStringLiteral("hello"), true, QDateTime::fromMSecsSinceEpoch(kNow));
    ASSERT_TRUE(book->placeReceived(replied, copy, other, true)); // an own copy from another device

    const auto answered = [&](const QString& id) { return book->answered(*book->conversationById(id)); };
    struct Case {
        QString id;
        bool answered;
    };
    for (const Case& c : {Case{added, true}, Case{stranger, false}, Case{replied, true}, Case{mine, true},
             Case{friends, true}, Case{strangers, false}})
        EXPECT_EQ(answered(c.id), c.answered) << c.id.toStdString();
    EXPECT_TRUE(book->answeredAccount(friendAccount));
    EXPECT_FALSE(book->answeredAccount(kPeer));
    EXPECT_EQ(upward.released, (QList<QStringList>{{replied}}));

    // Answering the stranger's chat releases it and the group its peer made; a second time nothing.
    upward.released.clear();
    book->markAnswered(stranger);
    book->markAnswered(stranger);
    book->markAnswered(added); // answered by its form: nothing stored, nothing released
    EXPECT_EQ(upward.released, (QList<QStringList>{{stranger, strangers}}));
    EXPECT_TRUE(answered(stranger));
    EXPECT_TRUE(answered(strangers));
    EXPECT_TRUE(book->answeredAccount(kPeer));

    // Read back after a restart, without the own copy in memory.
    awaitTask(core.waitIdle());
    const std::optional<QString> stored
        = awaitTask(secureStore->_r(QString::fromLatin1(secure_keys::answeredChats)));
    ASSERT_TRUE(stored);
    book = make();
    book->loadAnswered(stored);
    for (const QString& id : {added, stranger, replied})
        addChat(id, id, id == added ? friendAccount : id == stranger ? kPeer : other);
    EXPECT_TRUE(answered(stranger));
    EXPECT_TRUE(answered(replied));
}

} // namespace
