// Operations on an open message database: paging, search, status and contact rules, groups,
// backups, the whole-store operations and the write-error hook.
#include "data/message_store.h"

#include "db_test_support.h"
#include "support/qcoro_wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace dbtest;

namespace {

// Turns epoch milliseconds into a QDateTime, so a test can give message times as small integers
// and compare instants to the millisecond.
QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// Builds a message from the fields the tests vary most and leaves the rest at the defaults of
// Message. With no wire argument the message has no wire id at all, which the store treats
// differently from an empty one.
Message textMessage(const QString& id, const QString& text, qint64 ms, bool mine = false,
    std::optional<QString> wire = std::nullopt)
{
    Message m(id, text, mine, at(ms));
    m.wireId = std::move(wire);
    return m;
}

// Derives the text fields from the id, so a mixed-up row shows in a comparison: person("c81") has
// the nickname "Nick c81" and the account id "acc-c81".
Contact person(const QString& id)
{
    return Contact{id, "Nick " + id, "h" + id, false, "acc-" + id, false};
}

// Reduces messages to their ids in list order, so a single comparison checks which rows came back
// and how they were sorted.
QStringList ids(const QList<Message>& messages)
{
    QStringList out;
    for (const auto& m : messages)
        out.append(m.id);
    return out;
}

// Gives each test its own temporary directory with a freshly opened store in it, so no rows,
// triggers or error reports carry over from one test to the next.
class MessageStoreOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<MessageStore>(dir.filePath("data"), dir.filePath("legacy"));
        // The hook is set before the store opens, so it is in place for every write a test makes.
        // Tests that expect no failure can then check that reports stayed empty.
        store->onWriteError = [this](const QString& op, const QString& err) { reports.append({op, err}); };
        awaitTask(store->open(kKey));
    }
    // Names the database file inside the data directory handed to the store. Raw access through
    // execRaw and queryColumn goes to this file with the same kKey.
    QString dbPath() const { return dir.filePath("data/quorvel_messages.db"); }
    // Runs a change on the database behind the store's back. The store is closed first, so the raw
    // connection has the file to itself, and is opened again with the same key. Triggers made this
    // way are part of the stored schema and therefore still act on the writes that follow.
    void reopenAfter(const std::function<void()>& rawChange)
    {
        awaitTask(store->close());
        rawChange();
        awaitTask(store->open(kKey));
    }

    // Declared before the store, so it is destroyed after it: the directory still exists while the
    // store shuts down.
    QTemporaryDir dir;
    std::unique_ptr<MessageStore> store;
    // Pairs of operation name and error text, in the order the write-error hook received them.
    QList<QPair<QString, QString>> reports;
};

TEST_F(MessageStoreOpsTest, MessageRowRoundTripsEveryField)
{
    // The time ends in 123 milliseconds, so storing whole seconds would make the comparison of
    // times fail.
    Message m("m1042", "caption", true, at(1767225600123));
    m.viewOnce = true;
    m.status = MessageStatus::delivered;
    m.viewed = true;
    m.wireId = "w1-dev";
    m.senderId = "acc9";
    m.readReceiptSent = true;
    m.replyToText = "quoted";
    m.deleted = true;
    m.edited = true;
    m.reaction = "👍";
    m.reactionsBy = {{"a1", "❤"}, {"a2", "😂"}};
    m.readBy = {"a1", "a3"};
    m.mediaKind = MediaKind::video;
    m.blobId = "blob";
    m.contentType = "video/mp4";
    m.mediaName = "clip.mp4";
    // Larger than 2^32 (4294967296), so the size survives only if it is written and read back as a
    // 64-bit number.
    m.mediaSize = 123456789012;
    m.mediaPath = "/x/media/clip.enc";
    m.mediaKey = "a2V5";
    m.expiresAt = 1767229200000;
    m.system = true;
    awaitTask(store->insertMessage("c1", m));
    const auto loaded = awaitTask(store->loadAllMessages("c1"));
    ASSERT_EQ(loaded.size(), 1);
    const Message& r = loaded[0];
    EXPECT_EQ(r.id, m.id);
    EXPECT_EQ(r.text, m.text);
    EXPECT_EQ(r.time, m.time);
    EXPECT_EQ(r.mine, m.mine);
    EXPECT_EQ(r.viewOnce, m.viewOnce);
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.viewed, m.viewed);
    EXPECT_EQ(r.wireId, m.wireId);
    EXPECT_EQ(r.senderId, m.senderId);
    EXPECT_EQ(r.readReceiptSent, m.readReceiptSent);
    EXPECT_EQ(r.replyToText, m.replyToText);
    EXPECT_EQ(r.deleted, m.deleted);
    EXPECT_EQ(r.edited, m.edited);
    EXPECT_EQ(r.reaction, m.reaction);
    EXPECT_EQ(r.reactionsBy, m.reactionsBy);
    EXPECT_EQ(r.readBy, m.readBy);
    EXPECT_EQ(r.mediaKind, m.mediaKind);
    EXPECT_EQ(r.blobId, m.blobId);
    EXPECT_EQ(r.contentType, m.contentType);
    EXPECT_EQ(r.mediaName, m.mediaName);
    EXPECT_EQ(r.mediaSize, m.mediaSize);
    EXPECT_EQ(r.mediaPath, m.mediaPath);
    EXPECT_EQ(r.mediaKey, m.mediaKey);
    EXPECT_EQ(r.expiresAt, m.expiresAt);
    EXPECT_EQ(r.system, m.system);

    // Empty collections are stored as NULL, absent optionals stay absent.
    awaitTask(store->insertMessage("c1", textMessage("m1043", "plain", 5)));
    // The columns are read raw below, because loading through the store could not tell NULL from
    // an empty JSON text. The store is closed first to release the file.
    awaitTask(store->close());
    // In SQL, joining anything to NULL gives NULL, so each column is replaced by the word NULL
    // before joining. Three NULL columns give the text NULLNULLNULL.
    EXPECT_EQ(queryColumn(dbPath(), kKey,
                  "SELECT ifnull(read_by, 'NULL') || ifnull(reactions_by, 'NULL') || "
                  "ifnull(wire_id, 'NULL') FROM messages WHERE id = 'm1043'"),
        QStringList{"NULLNULLNULL"});
}

// Checks both sides of the page limit: a conversation of exactly 80 messages is loaded whole,
// while one that exceeds it is cut and marked as incomplete.
TEST_F(MessageStoreOpsTest, FirstPageHoldsEightyAndWireSetsOnlyWhenMoreRemain)
{
    for (const int count : {80, 81}) {
        const QString cid = QString("c%1").arg(count);
        // The contact starts with sort time 0, and the messages raise it: c80 ends at 1079, c81 at
        // 1080 and then at 5000 with the notice added below.
        awaitTask(store->upsertContact(person(cid), 0));
        for (int i = 0; i < count; ++i) {
            // Even numbers are own messages and odd ones received. The checks on w0 (own) and w1
            // (received) further down depend on this.
            const bool mine = i % 2 == 0;
            awaitTask(store->insertMessage(cid,
                textMessage(
                    QString("m%1").arg(1000 + i), "t", 1000 + i, mine, QString("w%1-%2").arg(i).arg(cid))));
        }
    }
    // A row without a wire id still takes a place on the page. It makes 82 rows in c81, so two
    // fall outside the newest 80.
    awaitTask(store->insertMessage("c81", textMessage("sys1", "no wire", 5000)));
    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 2);
    // Ordered by sort_ts: the conversation written last is newest.
    const Conversation& full = conversations[1];
    const Conversation& more = conversations[0];
    EXPECT_EQ(full.contact.id, "c80");
    EXPECT_EQ(full.messages.size(), 80);
    // Exactly 80 rows fill the page with nothing left behind, so a full page alone must not be
    // taken as a sign that more remain.
    EXPECT_TRUE(full.historyComplete);
    EXPECT_TRUE(full.pastWires.isEmpty());
    EXPECT_TRUE(full.pastMineWires.isEmpty());

    EXPECT_EQ(more.contact.id, "c81");
    ASSERT_EQ(more.messages.size(), 80);
    EXPECT_FALSE(more.historyComplete);
    EXPECT_EQ(more.messages.first().id, "m1002"); // oldest first; m1000 and m1001 are left out
    EXPECT_EQ(more.messages.last().id, "sys1");
    // The wire ids left in the database are not read at the load; the database answers for them.
    EXPECT_TRUE(more.pastWires.isEmpty());
    EXPECT_TRUE(more.pastMineWires.isEmpty());
    // The last argument chooses the direction, true for own and false for received. The lookup
    // goes by conversation, direction and wire id together, so the same wire id with the other
    // direction is not found.
    EXPECT_TRUE(awaitTask(store->hasWire("c81", "w0-c81", true)));
    EXPECT_TRUE(awaitTask(store->hasWire("c81", "w1-c81", false)));
    EXPECT_TRUE(awaitTask(store->hasWire("c81", "w79-c81", false))); // loaded ones included
    EXPECT_FALSE(awaitTask(store->hasWire("c81", "w0-c81", false))); // own, not received
    EXPECT_FALSE(awaitTask(store->hasWire("c80", "w0-c81", true))); // another conversation's
    EXPECT_FALSE(awaitTask(store->hasWire("c81", "w80-c81", false)));
    // Or its index, read once by fingerprint: received and own apart, every stored one, no other.
    const auto [received, own] = awaitTask(store->wireFingerprints("c81"));
    // Numbers 0 to 80 hold 40 odd and 41 even values, hence 40 received and 41 own. The notice
    // sys1 is a received row as well, but has no wire id and adds nothing; counting it would give
    // 41 here.
    EXPECT_EQ(received.size(), 40);
    EXPECT_EQ(own.size(), 41);
    EXPECT_TRUE(received.mayContain(u"w1-c81"));
    EXPECT_TRUE(received.mayContain(u"w79-c81"));
    EXPECT_FALSE(received.mayContain(u"w0-c81"));
    EXPECT_TRUE(own.mayContain(u"w0-c81"));
    EXPECT_TRUE(own.mayContain(u"w80-c81"));
    EXPECT_FALSE(own.mayContain(u"w1-c81"));
    EXPECT_EQ(more.contact.accountId, "acc-c81");
    EXPECT_FALSE(more.contact.demo);
}

TEST_F(MessageStoreOpsTest, SameTimeOrdersByIdTextAndPagingNeverRepeats)
{
    // 85 messages at one instant: ids compare as text, so "m10" sorts before "m9".
    for (int i = 0; i < 85; ++i)
        awaitTask(store->insertMessage("c1", textMessage(QString("m%1").arg(i), "t", 777)));
    // loadConversations starts from contact rows, so the contact is needed even though the
    // messages could be inserted without it.
    awaitTask(store->upsertContact(person("c1"), 777));
    const auto first = awaitTask(store->loadConversations()).at(0).messages;
    ASSERT_EQ(first.size(), 80);
    QStringList all;
    for (int i = 0; i < 85; ++i)
        all.append(QString("m%1").arg(i));
    // Sorting as text gives m0, m1, m10, m11, m12, m13 and so on, which is the order the store
    // must use when times are equal.
    std::sort(all.begin(), all.end());
    // The page holds the newest 80 of 85, and among equal times the later id text counts as newer.
    // The first five in text order, m0, m1, m10, m11 and m12, are therefore left out.
    EXPECT_EQ(ids(first), all.mid(5));
    // The cursor is the time together with the id of the oldest loaded message, here 777 and m13.
    // The time alone could not separate rows of the same instant and would repeat or skip some.
    const auto older = awaitTask(store->loadOlderMessages("c1", 777, first.first().id));
    EXPECT_EQ(ids(older), all.mid(0, 5));
    // Nothing sorts before m0 at this time, so the page is empty. The row named by the cursor is
    // itself excluded, otherwise paging would never end.
    EXPECT_TRUE(awaitTask(store->loadOlderMessages("c1", 777, older.first().id)).isEmpty());
    // Guards the premise of the test: if ids compared as numbers here, the expected lists above
    // would be wrong.
    EXPECT_LT(QString("m10"), QString("m9"));
}

// The chat list can be filled in two steps, first summaries with the newest message, then pages
// for the conversations that have more. This compares both steps with the single load that reads
// everything at once.
TEST_F(MessageStoreOpsTest, NewestMessagesThenPagesGiveWhatTheWholeLoadGives)
{
    // Conversations of none, one, two, 80 and 81 messages; the last with a tie at its newest instant.
    for (const int count : {0, 1, 2, 80, 81}) {
        const QString cid = QString("c%1").arg(count);
        // The contact is stored even for count 0, so there is also a conversation without messages
        // to list.
        awaitTask(store->upsertContact(person(cid), count));
        // Times start at count * 1000, which puts the larger conversations first. In c81 the last
        // two messages share the time 81079, so the id decides that m180 is the newest. Ids run
        // from 100, so they have three digits each and their text order matches their number
        // order.
        for (int i = 0; i < count; ++i)
            awaitTask(store->insertMessage(cid,
                textMessage(QString("m%1").arg(100 + i), "t",
                    count * 1000 + (count == 81 ? std::min(i, 79) : i), i % 2 == 0)));
    }
    // Set after the messages are in, so the summaries have an unread count other than zero to
    // carry.
    awaitTask(store->setUnread("c2", 3));
    const auto whole = awaitTask(store->loadConversations());
    const auto summaries = awaitTask(store->loadConversationSummaries());
    // Asserted rather than expected, since the loop below indexes both lists with the same
    // position.
    ASSERT_EQ(summaries.size(), whole.size());
    QStringList later;
    for (qsizetype i = 0; i < whole.size(); ++i) {
        const Conversation& first = summaries[i];
        SCOPED_TRACE(first.contact.id.toStdString());
        // What the chat list shows: the order, the newest message, the unread count.
        EXPECT_EQ(first.contact.id, whole[i].contact.id);
        EXPECT_EQ(first.unread, whole[i].unread);
        // last() gives null for a conversation without messages, so both sides fall back to an
        // empty id instead of being dereferenced.
        EXPECT_EQ(
            first.last() ? first.last()->id : QString(), whole[i].last() ? whole[i].last()->id : QString());
        EXPECT_LE(first.messages.size(), 1);
        // Complete only when the newest message is all there is.
        EXPECT_EQ(first.historyComplete, whole[i].messages.size() <= 1);
        if (!first.historyComplete)
            later.append(first.contact.id);
    }
    // Newest first: 81079 for c81, 80079 for c80, 2001 for c2. The conversations with no message
    // or a single one need no second read and are missing here.
    EXPECT_EQ(later, QStringList({"c81", "c80", "c2"}));
    const auto pages = awaitTask(store->loadPages(later));
    ASSERT_EQ(pages.size(), 3);
    for (const ConversationPage& page : pages) {
        // Pages are matched by contact id instead of by position, because whole also holds the
        // conversations that were not asked for.
        const auto loaded = std::find_if(whole.begin(), whole.end(),
            [&](const Conversation& c) { return c.contact.id == page.contactId; });
        ASSERT_NE(loaded, whole.end());
        EXPECT_EQ(ids(page.messages), ids(loaded->messages)) << page.contactId.toStdString();
        // Of the three, c81 is the incomplete one: its 81 messages exceed the page by one, while
        // c80 and c2 fit.
        EXPECT_EQ(page.complete, loaded->historyComplete);
    }
    // The blocking form reads the same; a closed store reads nothing.
    const auto now = store->loadPagesNow({"c81"});
    ASSERT_EQ(now.size(), 1);
    // Relies on the pages coming back in the order they were asked for, which makes pages[0] the
    // one of c81.
    EXPECT_EQ(ids(now[0].messages), ids(pages[0].messages));
    awaitTask(store->close());
    EXPECT_TRUE(store->loadPagesNow({"c81"}).isEmpty());
    EXPECT_TRUE(awaitTask(store->loadPages({"c81"})).isEmpty());
    // Reading from a closed store yields empty lists and is not announced as a write error either.
    EXPECT_TRUE(reports.isEmpty());
}

// The characters %, _ and the backslash have a meaning in SQL patterns. Typed by a user they must
// match themselves and nothing else.
TEST_F(MessageStoreOpsTest, SearchTreatsWildcardsAsPlainCharacters)
{
    const QList<QPair<QString, QString>> bodies = {{"a", "123 apples"}, {"b", "12% off"}, {"c", "snake_case"},
        {"d", "snakeXcase"}, {"e", "back\\slash"}, {"f", "HELLO there"}};
    // The time rises by one with every message, so the letters from a to j also give the age, and
    // newest first means the later letter first.
    qint64 ts = 1;
    for (const auto& [id, body] : bodies)
        awaitTask(store->insertMessage("c1", textMessage(id, body, ts++)));
    // Has no text, so a hit on it can come only from the media name.
    Message named = textMessage("g", "", ts++);
    named.mediaName = "Report_2026.pdf";
    awaitTask(store->insertMessage("c1", named));
    // The next three messages contain 12% as well, but are view-once, deleted or in another
    // conversation. The case for 12% expects b alone, so it also proves that they are left out.
    Message burned = textMessage("h", "12% hidden", ts++);
    burned.viewOnce = true;
    awaitTask(store->insertMessage("c1", burned));
    Message gone = textMessage("i", "12% deleted", ts++);
    gone.deleted = true;
    awaitTask(store->insertMessage("c1", gone));
    awaitTask(store->insertMessage("c2", textMessage("j", "12% elsewhere", ts++)));

    // For the underscore the hits are g through its file name (time 7) and c through its text
    // (time 3). If it acted as a wildcard for one character, e_c would also find snakeXcase.
    const QList<QPair<QString, QStringList>> cases = {
        {"12%", {"b"}}, // does not find "123"
        {"12", {"b", "a"}}, // newest first
        {"_", {"g", "c"}}, // only a real underscore
        {"e_c", {"c"}},
        {"\\", {"e"}},
        {"k\\s", {"e"}},
        {"hello", {"f"}}, // ASCII letters without regard to case
        {"report_", {"g"}}, // media name
        {"   ", {}},
        {"%", {"b"}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(ids(awaitTask(store->searchMessages("c1", query))), expected) << query.toStdString();
}

// Whatever the search reads must follow each way a row can change: an edit, a removal, a
// replacement and a purge. No old text may stay findable after the row that held it is gone.
TEST_F(MessageStoreOpsTest, SearchFollowsEditsDeletionsExpiryAndConversations)
{
    // Inserts a message into c1 after letting the caller adjust it. Calling it again with the same
    // id, text and time writes the same message again, which replaces the stored row.
    const auto put = [&](const QString& id, const QString& body, qint64 ts, auto&& change) {
        Message m = textMessage(id, body, ts);
        change(m);
        awaitTask(store->insertMessage("c1", m));
    };
    const auto plain = [](Message&) {};
    put("a", "Lantern at dusk", 1, plain);
    put("b", "the LANTERN", 2, plain);
    put("c", "lanterns", 3, plain);
    put("d", "lantern gone", 4, plain);
    put("e", "lantern for everyone", 5, plain);
    // Expires at 100 and is therefore removed by the purge at 200 further down, along with its
    // text.
    put("f", "lantern expiring", 6, [](Message& m) { m.expiresAt = 100; });
    put("g", "Caf\u00e9 cr\u00e8me", 7, plain);
    // Holds lan and tern with a space between, so it must not match lantern but must match a query
    // that spans the space.
    put("h", "word edge: lan tern", 8, plain);
    put("i", "lantern secret", 9, [](Message& m) { m.viewOnce = true; });
    put("j", "", 10, [](Message& m) { m.mediaName = "Lantern.png"; });
    // One time, written in the order opposite to their texts: newest written first among them.
    put("l", "zz lantern", 11, plain);
    put("m", "aa lantern", 11, plain);
    awaitTask(store->insertMessage("c2", textMessage("k", "lantern elsewhere", 12)));
    // The first text was lanterns, which contains lantern. After the edit c must disappear from
    // those hits and be found by lamps.
    awaitTask(store->updateMessageText("c1", "c", "lamps only"));
    awaitTask(store->deleteMessage("c1", "d"));
    put("e", "lantern for everyone", 5, [](Message& m) { m.deleted = true; }); // the row is replaced
    awaitTask(store->purgeExpiredMessages(200));

    // Traced for lantern: m and l share time 11 with m written later, then j through its file name
    // at 10, b at 2 and a at 1. Of the others, c was edited, d removed, e marked deleted, f
    // purged, h has the space and i is view-once.
    const QList<QPair<QString, QStringList>> cases = {
        {"lantern", {"m", "l", "j", "b", "a"}},
        {"LANTERN", {"m", "l", "j", "b", "a"}},
        {"n t", {"h"}}, // across a word edge, and only there
        {"lamps", {"c"}}, // the edited text, not the first one
        {"gone", {}},
        {"everyone", {}},
        {"expiring", {}},
        {"secret", {}},
        {"caf\u00e9", {"g"}},
        {"CAF\u00c9", {}}, // only ASCII letters fold
        {"cafe", {}}, // accents count
        {".png", {"j"}},
        {"elsewhere", {}},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(ids(awaitTask(store->searchMessages("c1", query))), expected) << query.toStdString();
    EXPECT_EQ(ids(awaitTask(store->searchMessages("c2", "lantern"))), QStringList{"k"});
}

// Results stop at 200 hits. When the limit falls inside a group of messages with the same time,
// the order of writing decides which of them still fit.
TEST_F(MessageStoreOpsTest, SearchCutsAtTheNewestTwoHundredAcrossMessagesOfOneTime)
{
    // 195 hits of their own times, then 15 of one older time written in the order opposite to their
    // texts: the cut takes the five of them written last, newest written first.
    Conversation conversation(person("c1"), {});
    // Times 100 to 294, so n194 is the newest hit and n0 the oldest of this group.
    for (int i = 0; i < 195; ++i)
        conversation.messages.append(textMessage(QString("n%1").arg(i), QString("hit %1").arg(i), 100 + i));
    // The texts run from hit z down to hit l while the rows are written from t0 to t14. A cut made
    // by text order would therefore pick other rows than a cut made by order of writing.
    for (int i = 0; i < 15; ++i)
        conversation.messages.append(
            textMessage(QString("t%1").arg(i), QString("hit ") + QChar(u'z' - i), 50));
    // The newest message of the conversation, but no hit. It must not use up one of the 200
    // places.
    conversation.messages.append(textMessage("miss", "nothing here", 400));
    // Seeding writes the list in its order, so t14 is the row written last.
    awaitTask(store->seedAll({conversation}));

    QStringList expected;
    for (int i = 194; i >= 0; --i)
        expected.append(QString("n%1").arg(i));
    // 195 of the 200 places are taken, which leaves five for the group at time 50: t14, t13, t12,
    // t11 and t10.
    for (int i = 14; i >= 10; --i)
        expected.append(QString("t%1").arg(i));
    EXPECT_EQ(ids(awaitTask(store->searchMessages("c1", "HIT"))), expected);
}

// Delivery reports can arrive late or out of order, so a change found by wire id may only move a
// status forward, and only on a message of one's own. A change made by message id has no such
// limit.
TEST_F(MessageStoreOpsTest, StatusOnlyRisesByWireAndOnlyForOwnMessages)
{
    awaitTask(store->insertMessage("c1", [] {
        auto m = textMessage("m1", "a", 1, true, QString("w1"));
        m.status = MessageStatus::read;
        return m;
    }()));
    awaitTask(store->insertMessage("c2", [] {
        auto m = textMessage("m2", "b", 2, true, QString("w2"));
        m.status = MessageStatus::delivered;
        return m;
    }()));
    // A received message with the same wire id as the own one in c2. It shows that the direction
    // is checked as well as the wire id.
    awaitTask(store->insertMessage("c3", [] {
        auto m = textMessage("in3", "c", 3, false, QString("w2"));
        m.status = MessageStatus::sending;
        return m;
    }()));
    // m1 is already read, and delivered ranks below that, so this call must change nothing.
    awaitTask(store->upgradeStatusByWire("c1", "w1", MessageStatus::delivered));
    awaitTask(store->upgradeStatusByWire("c2", "w2", MessageStatus::read));
    awaitTask(store->upgradeStatusByWire("c3", "w2", MessageStatus::read));
    // Another conversation's message with the same wire id stays as it was.
    awaitTask(store->upgradeStatusByWire("c1", "w2", MessageStatus::read));
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).at(0).status, MessageStatus::read);
    EXPECT_EQ(awaitTask(store->loadAllMessages("c2")).at(0).status, MessageStatus::read);
    EXPECT_EQ(awaitTask(store->loadAllMessages("c3")).at(0).status, MessageStatus::sending);
    // Setting the status by message id takes the value as given, even downwards from read to sent.
    awaitTask(store->updateMessageStatus("c1", "m1", MessageStatus::sent));
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).at(0).status, MessageStatus::sent);
}

// Checks the list of own messages that have not left yet, and how a caller walks through it with a
// row number as its cursor.
TEST_F(MessageStoreOpsTest, OwnSendingRowsComeInTheOrderWrittenAPageAtATime)
{
    // Only own rows still sending with a wire id and not deleted count, in the order they were written:
    // "m10" after "m9" at the same instant, and "m11" last although its clock read earlier.
    struct Row {
        const char* conversation;
        const char* id;
        qint64 ms;
        bool mine;
        MessageStatus status;
        bool wire;
        bool deleted;
    };
    // Each row that must be left out differs in one respect: m2 is already sent, in1 is received,
    // m3 has no wire id, m4 is deleted and m5 belongs to c2. What remains in c1 is m1, m9, m10 and
    // m11.
    const Row rows[] = {
        {"c1", "m1", 10, true, MessageStatus::sending, true, false},
        {"c1", "m2", 30, true, MessageStatus::sent, true, false},
        {"c1", "in1", 30, false, MessageStatus::sending, true, false},
        {"c1", "m3", 30, true, MessageStatus::sending, false, false},
        {"c1", "m4", 30, true, MessageStatus::sending, true, true},
        {"c2", "m5", 30, true, MessageStatus::sending, true, false},
        {"c1", "m9", 20, true, MessageStatus::sending, true, false},
        {"c1", "m10", 20, true, MessageStatus::sending, true, false},
        {"c1", "m11", 15, true, MessageStatus::sending, true, false},
    };
    for (const Row& row : rows) {
        Message m = textMessage(row.id, "t", row.ms, row.mine,
            row.wire ? std::optional<QString>(QString("w-") + row.id) : std::nullopt);
        m.status = row.status;
        m.deleted = row.deleted;
        awaitTask(store->insertMessage(row.conversation, m));
    }
    QStringList paged;
    // The cursor starts at 0, below the row number of any stored message here.
    qint64 after = 0;
    int pages = 0;
    for (;;) {
        const auto page = awaitTask(store->loadOwnSending("c1", after, 2));
        ++pages;
        for (const auto& [row, message] : page) {
            // Each row must lie strictly after the cursor, which is moved on inside the loop. This
            // checks both the order within a page and that pages do not overlap.
            EXPECT_GT(row, after);
            after = row;
            paged.append(message.id);
            EXPECT_EQ(message.wireId, "w-" + message.id);
        }
        // A page shorter than the limit means the end. Four matches read two at a time give pages
        // of 2, 2 and 0 rows, so the loop stops on the third.
        if (page.size() < 2)
            break;
    }
    EXPECT_EQ(paged, (QStringList{"m1", "m9", "m10", "m11"}));
    EXPECT_EQ(pages, 3);
    EXPECT_TRUE(awaitTask(store->loadOwnSending("c3", 0, 10)).isEmpty());
    // A limit of zero gives no rows; it does not stand for unlimited.
    EXPECT_TRUE(awaitTask(store->loadOwnSending("c1", 0, 0)).isEmpty());
}

// Applies the updates of single fields one after another to the same row, then reads it once to
// see that none of them undid another.
TEST_F(MessageStoreOpsTest, SingleMessageUpdates)
{
    Message m = textMessage("m1", "before", 10, true, QString("w1"));
    m.mediaKind = MediaKind::image;
    m.mediaPath = "/p/old.enc";
    m.mediaKey = "k0";
    awaitTask(store->insertMessage("c1", m));
    awaitTask(store->updateMessageText("c1", "m1", "after"));
    awaitTask(store->setReaction("c1", "m1", QString("🔥")));
    awaitTask(store->setReactionsBy("c1", "m1", {{"a", "x"}}));
    awaitTask(store->setReadBy("c1", "m1", {"a"}));
    awaitTask(store->markReadReceiptSent("c1", "m1"));
    // An absent value leaves the column as it is. The blob id changes while the media path given
    // at insertion stays, as checked below.
    awaitTask(store->updateMediaPath("c1", "m1", std::nullopt, QString("blob2"), std::nullopt));
    auto r = awaitTask(store->loadAllMessages("c1")).at(0);
    EXPECT_EQ(r.text, "after");
    // No call set this flag directly; changing the text marks the message as edited.
    EXPECT_TRUE(r.edited);
    EXPECT_EQ(r.reaction, "🔥");
    EXPECT_EQ(r.reactionsBy, (QMap<QString, QString>{{"a", "x"}}));
    EXPECT_EQ(r.readBy, QSet<QString>{"a"});
    EXPECT_TRUE(r.readReceiptSent);
    EXPECT_EQ(r.blobId, "blob2");
    EXPECT_EQ(r.mediaPath, "/p/old.enc");
    EXPECT_EQ(awaitTask(store->mediaPathsFor("c1")), QStringList{"/p/old.enc"});
    EXPECT_EQ(awaitTask(store->loadAllMediaMessages()).size(), 1);
    ASSERT_TRUE(awaitTask(store->messageByWire("c1", "w1")).has_value());
    // The same wire id asked for in another conversation finds nothing, since the lookup is bound
    // to the contact.
    EXPECT_FALSE(awaitTask(store->messageByWire("c2", "w1")).has_value());

    // Here an absent value clears the reaction, unlike in updateMediaPath, where it means no
    // change.
    awaitTask(store->setReaction("c1", "m1", std::nullopt));
    awaitTask(store->setReactionsBy("c1", "m1", {}));
    // Burning keeps the row but marks it as viewed, empties its text and drops the media path and
    // key. With no path left, the message also leaves the media index.
    awaitTask(store->burnMessage("c1", "m1"));
    r = awaitTask(store->loadAllMessages("c1")).at(0);
    EXPECT_FALSE(r.reaction.has_value());
    EXPECT_TRUE(r.reactionsBy.isEmpty());
    EXPECT_TRUE(r.viewed);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.mediaPath.has_value());
    EXPECT_FALSE(r.mediaKey.has_value());
    EXPECT_TRUE(awaitTask(store->loadAllMediaMessages()).isEmpty());
}

// The media index reads only what a list of shared media needs, of the kinds it lists.
TEST_F(MessageStoreOpsTest, TheMediaIndexListsPicturesFilesAndVoiceNotesNewestFirst)
{
    // Fills in a caption and a wire id as well, although the index is checked only for the media
    // fields, the time and the direction.
    const auto media = [](const QString& id, MediaKind kind, qint64 ms, const QString& path) {
        Message m = textMessage(id, "caption " + id, ms, true, QString("w" + id));
        m.mediaKind = kind;
        m.mediaPath = path;
        return m;
    };
    // The one entry with name, size and key all set, so it can show that these reach the index,
    // while pic shows that absent ones stay absent.
    Message doc = media("doc", MediaKind::file, 30, "/p/doc.enc");
    doc.mediaName = "report.pdf";
    doc.mediaSize = 2048;
    doc.mediaKey = "k-doc";
    Message deleted = media("gone", MediaKind::image, 40, "/p/gone.enc");
    deleted.deleted = true;
    Message once = media("once", MediaKind::image, 50, "/p/once.enc");
    once.viewOnce = true;
    // The messages go in out of time order and into two conversations. The sorted result must
    // therefore come from the query and not from the order of writing.
    awaitTask(store->insertMessage("c1", media("pic", MediaKind::image, 10, "/p/pic.enc")));
    awaitTask(store->insertMessage("c2", doc));
    awaitTask(store->insertMessage("c1", media("note", MediaKind::voice, 20, "/p/note.enc")));
    // At time 60 the clip is newer than every listed entry, but videos are not among the kinds
    // listed. The picture with an empty path is left out too, as there is no file to show.
    awaitTask(store->insertMessage("c1", media("clip", MediaKind::video, 60, "/p/clip.enc")));
    awaitTask(store->insertMessage("c1", media("empty", MediaKind::image, 70, "")));
    awaitTask(store->insertMessage("c1", textMessage("text", "hello", 80)));
    awaitTask(store->insertMessage("c1", deleted));
    awaitTask(store->insertMessage("c1", once));

    const auto index = awaitTask(store->loadAllMediaMessages());
    // Hides the helper function of the same name for the rest of this test; the entries need the
    // contact id in front of the message id.
    QStringList ids;
    for (const auto& [contactId, m] : index)
        ids.append(contactId + "/" + m.id);
    // Sorted by time across conversations: doc at 30, note at 20, pic at 10.
    EXPECT_EQ(ids, (QStringList{"c2/doc", "c1/note", "c1/pic"}));
    const Message& read = index.at(0).second;
    EXPECT_EQ(read.time, at(30));
    EXPECT_TRUE(read.mine);
    EXPECT_EQ(read.mediaKind, MediaKind::file);
    EXPECT_EQ(read.mediaName, "report.pdf");
    EXPECT_EQ(read.mediaSize, 2048);
    EXPECT_EQ(read.mediaPath, "/p/doc.enc");
    EXPECT_EQ(read.mediaKey, "k-doc");
    const Message& pic = index.at(2).second;
    EXPECT_FALSE(pic.mediaName.has_value());
    EXPECT_FALSE(pic.mediaSize.has_value());
    EXPECT_FALSE(pic.mediaKey.has_value());
}

// Expiry is read and purged by the same rule, so the rows a caller sees as expired are those the
// purge then removes.
TEST_F(MessageStoreOpsTest, ExpiryDeletionAndClearing)
{
    auto expiring = [](const QString& id, qint64 exp) {
        auto m = textMessage(id, "t", 1);
        m.expiresAt = exp;
        m.mediaPath = "/m/" + id;
        return m;
    };
    // An expiry of 0 means that the message never expires. A plain comparison with 100 would count
    // it as long overdue.
    awaitTask(store->insertMessage("c1", expiring("a", 0)));
    // The limit is inclusive: at time 100 a message expiring at 100 is gone, while one expiring at
    // 101 stays.
    awaitTask(store->insertMessage("c1", expiring("b", 100)));
    awaitTask(store->insertMessage("c1", expiring("c", 101)));
    const auto expired = awaitTask(store->loadExpiredMessages(100));
    ASSERT_EQ(expired.size(), 1);
    EXPECT_EQ(expired[0].value("id"), "b");
    EXPECT_EQ(expired[0].value("media_path"), "/m/b");
    // The row map has just three entries, id and media_path among them, and not the whole message.
    EXPECT_EQ(expired[0].size(), 3);
    awaitTask(store->purgeExpiredMessages(100));
    EXPECT_EQ(ids(awaitTask(store->loadAllMessages("c1"))), (QStringList{"a", "c"}));
    awaitTask(store->deleteMessage("c1", "a"));
    EXPECT_EQ(ids(awaitTask(store->loadAllMessages("c1"))), QStringList{"c"});
    awaitTask(store->clearMessages("c1"));
    EXPECT_TRUE(awaitTask(store->loadAllMessages("c1")).isEmpty());
}

// Follows the contact row through the operations that touch it: writing a message moves it up the
// list, and upserting it again resets the unread count.
TEST_F(MessageStoreOpsTest, ContactsSortResetUnreadAndRename)
{
    awaitTask(store->upsertContact(person("a"), 10));
    awaitTask(store->upsertContact(person("b"), 20));
    awaitTask(store->setUnread("a", 4));
    // With sort times 10 and 20, a is second at this point.
    EXPECT_EQ(awaitTask(store->loadConversations()).at(1).unread, 4);
    awaitTask(store->insertMessage("a", textMessage("m1", "x", 30)));
    awaitTask(store->renameContact("a", "Renamed"));
    auto conversations = awaitTask(store->loadConversations());
    EXPECT_EQ(conversations.at(0).contact.id, "a"); // its message raised its sort time
    EXPECT_EQ(conversations.at(0).contact.nickname, "Renamed");
    // The contact already exists, so this updates its row, and the unread count of 4 falls back to
    // 0.
    awaitTask(store->upsertContact(person("a"), 30));
    EXPECT_EQ(awaitTask(store->loadConversations()).at(0).unread, 0);
    EXPECT_FALSE(awaitTask(store->isEmpty()));
}

TEST_F(MessageStoreOpsTest, GroupsKeepMemberOrderDropForeignAdminsAndGoWithTheirConversation)
{
    // The members are deliberately not in sorted order, since their order has to be kept. The
    // admin called outsider is not a member.
    Group g{"g1", "Team", {"m3", "m1", "m2"}, {"m1", "outsider"}, 4, "m1", "desc", "/p/g.enc", true,
        {"w1", "w2"}};
    awaitTask(store->upsertGroup(g));
    awaitTask(store->upsertGroup(Group{"g2", "Other", {"x"}, {}, 0, "x", "", std::nullopt, false, {}}));
    // The id g: followed by the group id ties this conversation to group g1. Without such a
    // contact row the group would exist but have no conversation in the list.
    awaitTask(store->upsertContact(Contact{"g:g1", "Team", "", false, std::nullopt, false}, 5));
    awaitTask(store->insertMessage("g:g1", textMessage("m1", "hi", 5)));

    auto groups = awaitTask(store->loadGroups());
    ASSERT_EQ(groups.size(), 2);
    const Group& r = groups["g1"];
    EXPECT_EQ(r.members, (QStringList{"m3", "m1", "m2"}));
    // An admin who is not also a member is dropped, so outsider does not come back.
    EXPECT_EQ(r.admins, QStringList{"m1"});
    EXPECT_EQ(r.epoch, 4);
    EXPECT_EQ(r.description, "desc");
    EXPECT_EQ(r.avatarPath, "/p/g.enc");
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.pins, (QStringList{"w1", "w2"}));
    EXPECT_TRUE(groups["g2"].pins.isEmpty());
    const auto conversations = awaitTask(store->loadConversations());
    ASSERT_TRUE(conversations.at(0).group.has_value());
    EXPECT_EQ(conversations.at(0).group->name, "Team");

    // Removing the contact of a group conversation also removes its messages, the group and its
    // member rows. The other group stays.
    awaitTask(store->deleteContact("g:g1"));
    EXPECT_TRUE(awaitTask(store->loadConversations()).isEmpty());
    EXPECT_TRUE(awaitTask(store->loadAllMessages("g:g1")).isEmpty());
    groups = awaitTask(store->loadGroups());
    EXPECT_EQ(groups.keys(), QStringList{"g2"});
    awaitTask(store->close());
    // Leftover member rows could not be seen through loadGroups once their group is gone, so they
    // are counted directly.
    EXPECT_EQ(
        queryColumn(dbPath(), kKey, "SELECT count(*) FROM group_members WHERE gid = 'g1'"), QStringList{"0"});
}

// Damage in the JSON columns costs only the value in them. The message or group still loads, so
// one bad column does not make a whole conversation unreadable.
TEST_F(MessageStoreOpsTest, DamagedJsonColumnsReadAsEmpty)
{
    awaitTask(store->insertMessage("c1", textMessage("m1", "x", 1)));
    awaitTask(store->upsertGroup(Group{"g1", "T", {"a"}, {}, 0, "a", "", std::nullopt, false, {"w"}}));
    // Covers two kinds of damage: text that is not JSON at all, and [1], which is valid JSON but a
    // list where a map is needed.
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "UPDATE messages SET read_by = 'not json', reactions_by = '[1]'; "
            "UPDATE groups SET pins = '{oops'");
    });
    const auto m = awaitTask(store->loadAllMessages("c1")).at(0);
    EXPECT_TRUE(m.readBy.isEmpty());
    EXPECT_TRUE(m.reactionsBy.isEmpty());
    EXPECT_TRUE(awaitTask(store->loadGroups())["g1"].pins.isEmpty());
}

// Unlike damaged JSON, a missing value in a required column is not papered over with a default;
// the read throws.
TEST_F(MessageStoreOpsTest, NullInARequiredColumnFailsTheRead)
{
    awaitTask(store->insertMessage("c1", textMessage("m1", "x", 1)));
    // CREATE TABLE AS SELECT copies the columns and rows but no constraints, so the copy accepts
    // the NULL that the real table would refuse. The store must still open here, as the failure is
    // expected only from the read.
    reopenAfter([this] {
        // A row written by something else without the constraint this release relies on.
        execRaw(dbPath(), kKey,
            "CREATE TABLE m2 AS SELECT * FROM messages; DROP TABLE messages; ALTER TABLE m2 RENAME TO "
            "messages; UPDATE messages SET status = NULL");
    });
    EXPECT_ANY_THROW(awaitTask(store->loadAllMessages("c1")));
}

// Covers the smaller tables that stand beside the messages: sessions, the call log and stories.
TEST_F(MessageStoreOpsTest, SessionsCallLogAndStories)
{
    awaitTask(store->saveSession("acc1", "{\"a\":1}"));
    // Saving a session again under the same account replaces the first one.
    awaitTask(store->saveSession("acc1", "{\"a\":2}"));
    EXPECT_EQ(awaitTask(store->loadSession("acc1")), "{\"a\":2}");
    awaitTask(store->deleteSession("acc1"));
    EXPECT_FALSE(awaitTask(store->loadSession("acc1")).has_value());

    const qint64 first = awaitTask(store->insertCallLog("p1", true, false, "declined", false, 100, 0));
    const qint64 second = awaitTask(store->insertCallLog("p2", false, true, "hangup", true, 200, 42));
    // insertCallLog returns the id of the new entry, which deleteCallLogEntry takes later. Ids
    // grow, so the later call has the higher one.
    EXPECT_GT(second, first);
    auto log = awaitTask(store->loadCallLog());
    ASSERT_EQ(log.size(), 2);
    // The call log comes newest first: the call at 200 before the one at 100.
    EXPECT_EQ(log[0].value("peer"), "p2");
    EXPECT_EQ(log[0].value("duration").toLongLong(), 42);
    EXPECT_EQ(log[1].value("video").toLongLong(), 1);
    awaitTask(store->deleteCallLogEntry(second));
    EXPECT_EQ(awaitTask(store->loadCallLog()).size(), 1);

    // Keys of the row map are never column names: an unknown key is ignored, not spliced into SQL.
    DbRow story{{"id", "s1"}, {"author", ""}, {"mine", 1}, {"kind", "text"}, {"body", "hi"},
        {"blob_id", QVariant()}, {"blob_key", QVariant()}, {"content_type", QVariant()}, {"ts", 50},
        {"expires", 150}, {"viewed) VALUES (1); DROP TABLE stories; --", 1}};
    awaitTask(store->insertStory(story));
    story["body"] = "replaced?";
    awaitTask(store->insertStory(story)); // INSERT OR IGNORE keeps the first
    // Leaves out the columns it has no value for, such as body and mine. A story can be stored
    // from a partial map.
    awaitTask(store->insertStory(
        DbRow{{"id", "s0"}, {"author", "a"}, {"kind", "image"}, {"ts", 10}, {"expires", 99}}));
    awaitTask(store->markStoryViewed("s1"));
    awaitTask(store->setStoryViewers("s1", "Asha,Ben"));
    awaitTask(store->setStoryReactions("s1", "{\"Asha\":\"❤\"}"));
    auto stories = awaitTask(store->loadStories());
    ASSERT_EQ(stories.size(), 2);
    // Stories come with the oldest first, in contrast to the call log, so s0 at time 10 precedes
    // s1 although it was written later.
    EXPECT_EQ(stories[0].value("id"), "s0");
    EXPECT_EQ(stories[1].value("body"), "hi");
    EXPECT_EQ(stories[1].value("viewed").toLongLong(), 1);
    EXPECT_EQ(stories[1].value("viewers"), "Asha,Ben");
    EXPECT_EQ(stories[1].value("mine").toLongLong(), 1);
    // s0 expires at 99 and goes; s1 expires at 150 and stays.
    awaitTask(store->purgeExpiredStories(100));
    EXPECT_EQ(awaitTask(store->loadStories()).size(), 1);
    awaitTask(store->deleteStory("s1"));
    EXPECT_TRUE(awaitTask(store->loadStories()).isEmpty());
}

// A restore only adds what is missing, so it cannot damage newer data on the device. Seeding
// writes its rows over existing ones.
TEST_F(MessageStoreOpsTest, RestoreBackupNeverOverwritesAndSeedAllReplaces)
{
    awaitTask(store->upsertContact(person("a"), 999));
    awaitTask(store->setUnread("a", 3));
    awaitTask(store->insertMessage("a", textMessage("m1", "original", 999)));
    // Brings one message whose id is already stored in a, one that is new there, and a contact
    // that does not exist yet with its messages in reverse time order.
    awaitTask(store->restoreBackup({person("a"), person("b")},
        {{"a", {textMessage("m1", "from backup", 5), textMessage("m2", "new", 6)}},
            {"b", {textMessage("m9", "b1", 70), textMessage("m8", "b0", 60)}}}));
    auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 2);
    // a keeps its sort time of 999, ahead of b, whose newest message is at 70.
    EXPECT_EQ(conversations[0].contact.id, "a");
    EXPECT_EQ(conversations[0].unread, 3);
    // The restored m2 has the time 6 and so goes before the existing m1 at 999. Messages are
    // placed by their own time, not by when they were restored.
    EXPECT_EQ(ids(conversations[0].messages), (QStringList{"m2", "m1"}));
    EXPECT_EQ(conversations[0].messages.last().text, "original");
    EXPECT_EQ(conversations[1].messages.size(), 2);

    Conversation seeded(person("s"), {textMessage("m1", "x", 5000)});
    seeded.unread = 2;
    awaitTask(store->seedAll({seeded}));
    conversations = awaitTask(store->loadConversations());
    // The seeded message at 5000 puts its conversation ahead of a at 999.
    EXPECT_EQ(conversations[0].contact.id, "s");
    EXPECT_EQ(conversations[0].unread, 2);
}

// Seeding replaces a message by its key, leaves rows it does not mention alone, and runs as one
// unit that is undone on failure.
TEST_F(MessageStoreOpsTest, SeedAllReplacesRowsWithTheirKeyAndAFailureRestoresThem)
{
    awaitTask(store->upsertContact(person("a"), 1));
    // Reaction and status are set so that anything carried over from the old row into the new one
    // would show.
    Message old = textMessage("m1", "original", 100, true, "w-old");
    old.reaction = "x";
    old.status = MessageStatus::read;
    awaitTask(store->insertMessage("a", old));
    awaitTask(store->insertMessage("a", textMessage("m0", "kept", 50)));

    // Same id, but another direction and wire id. insertMessage would keep both rows in such a
    // case; seeding overwrites.
    Message fresh = textMessage("m1", "replaced", 200, false, "w-new");
    awaitTask(store->seedAll({Conversation(person("a"), {fresh, textMessage("m2", "added", 300)})}));
    auto messages = awaitTask(store->loadAllMessages("a"));
    // m0 was not part of the seed and is still there, so seeding does not clear the conversation
    // first.
    ASSERT_EQ(ids(messages), (QStringList{"m0", "m1", "m2"}));
    EXPECT_EQ(messages[1].text, "replaced");
    EXPECT_EQ(messages[1].wireId, "w-new");
    EXPECT_FALSE(messages[1].mine);
    EXPECT_FALSE(messages[1].reaction.has_value()); // the whole row is new, nothing carried over
    EXPECT_EQ(messages[1].status, fresh.status);
    // A lookup by the old wire id must not lead to the replaced row.
    EXPECT_FALSE(awaitTask(store->messageByWire("a", "w-old")).has_value());

    // A seed that fails part-way keeps the rows it had already replaced or removed.
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_b BEFORE INSERT ON messages WHEN NEW.contact_id = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    // The refused row belongs to b, while m1 of a is part of the same seed. Afterwards a must show
    // its earlier text, and not third.
    EXPECT_ANY_THROW(awaitTask(store->seedAll({Conversation(person("a"), {textMessage("m1", "third", 400)}),
        Conversation(person("b"), {textMessage("m5", "y", 5)})})));
    messages = awaitTask(store->loadAllMessages("a"));
    ASSERT_EQ(ids(messages), (QStringList{"m0", "m1", "m2"}));
    EXPECT_EQ(messages[1].text, "replaced");
    // The contact b is undone as well, which leaves one conversation.
    EXPECT_EQ(awaitTask(store->loadConversations()).size(), 1);
}

// The same rule for a restore into an empty store: the rows of a are fine by themselves, but must
// not remain when those of b are refused.
TEST_F(MessageStoreOpsTest, FailedTransactionLeavesNothing)
{
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_b BEFORE INSERT ON messages WHEN NEW.contact_id = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    EXPECT_ANY_THROW(awaitTask(store->restoreBackup({person("a"), person("b")},
        {{"a", {textMessage("m1", "x", 1)}}, {"b", {textMessage("m2", "y", 2)}}})));
    // No contact row was left either, so the store counts as empty again.
    EXPECT_TRUE(awaitTask(store->isEmpty()));
    EXPECT_TRUE(awaitTask(store->loadAllMessages("a")).isEmpty());
}

TEST_F(MessageStoreOpsTest, InsertErrorGoesToTheHookAndSkipsTheSortTime)
{
    awaitTask(store->upsertContact(person("a"), 1));
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); "
            "END");
    });
    // insertMessage does not throw here. The failure reaches the caller through the hook, which is
    // why the reports are counted next.
    awaitTask(store->insertMessage("a", textMessage("m1", "x", 500)));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].first, "insertMessage");
    EXPECT_TRUE(reports[0].second.contains("disk says no"));
    awaitTask(store->close());
    // The refused message had the time 500. The contact still sorts at 1, so it does not move up
    // for a message that was never stored.
    EXPECT_EQ(queryColumn(dbPath(), kKey, "SELECT sort_ts FROM contacts"), QStringList{"1"});
}

TEST_F(MessageStoreOpsTest, IncomingMessageGoesInWithItsContactRowOrNotAtAll)
{
    awaitTask(store->upsertContact(person("a"), 10));
    awaitTask(store->upsertContact(person("b"), 20));
    // The last argument is the unread count to store with the message. The message, the count and
    // the sort time are written together.
    awaitTask(store->insertIncoming("a", textMessage("m1", "x", 30), 3));
    auto conversations = awaitTask(store->loadConversations());
    ASSERT_EQ(conversations.size(), 2);
    EXPECT_EQ(conversations.at(0).contact.id, "a"); // its sort time rose with the message
    EXPECT_EQ(conversations.at(0).unread, 3);
    ASSERT_EQ(conversations.at(0).messages.size(), 1);
    EXPECT_EQ(conversations.at(0).messages.at(0).id, "m1");

    // The contact row refuses the change: the message that came with it is not kept either.
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_contact BEFORE UPDATE ON contacts BEGIN SELECT RAISE(ABORT, 'disk says no'); "
            "END");
    });
    awaitTask(store->insertIncoming("b", textMessage("m2", "y", 40), 1));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].first, "insertIncoming");
    EXPECT_TRUE(reports[0].second.contains("disk says no"));
    EXPECT_TRUE(awaitTask(store->loadAllMessages("b")).isEmpty());
}

// A new message never takes the row of another under the same id: that row stays, the new one goes
// in under an id of its own, which the hook tells. The same message written again replaces its row.
TEST_F(MessageStoreOpsTest, ANewMessageNeverReplacesADifferentRowUnderItsId)
{
    // Filled by the hook below and cleared before each case, so it shows what that single write
    // caused.
    QList<QPair<QString, QString>> moved; // old id, new id
    // The hook receives the message still under the id it was given, along with the id it was
    // stored under. A caller needs both to correct its own copy.
    store->onIdTaken = [&](const QString& contactId, const Message& message, const QString& newId) {
        EXPECT_EQ(contactId, "a");
        moved.append({message.id, newId});
    };
    awaitTask(store->upsertContact(person("a"), 10));
    // One stored row of each sort: received with a wire id, own with a wire id, and a notice
    // without one.
    awaitTask(store->insertIncoming("a", textMessage("in500", "first", 100, false, "w1-x"), 1));
    awaitTask(store->insertMessage("a", textMessage("m1000", "own", 100, true, "w2-me")));
    awaitTask(store->insertMessage("a", textMessage("sys1001", "notice", 100)));

    // What counts as the same message: with a wire id, the same wire id and direction, so received
    // again replaces its row despite the time 300 instead of 100. Without a wire id, a different
    // time and text make it another message. An own message over a received one differs even
    // though both carry w1-x.
    const struct {
        const char* name;
        Message message;
        bool incoming;
        bool replaces; // the same message again
    } cases[] = {
        {"received, other wire id", textMessage("in500", "second", 200, false, "w9-x"), true, false},
        {"own, other wire id", textMessage("m1000", "later", 200, true, "w3-me"), false, false},
        {"own over received", textMessage("in500", "mine", 200, true, "w1-x"), false, false},
        {"notice, other time", textMessage("sys1001", "another", 200), false, false},
        {"received again", textMessage("in500", "first", 300, false, "w1-x"), true, true},
        {"notice again", textMessage("sys1001", "notice", 100), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moved.clear();
        const qsizetype before = awaitTask(store->loadAllMessages("a")).size();
        if (c.incoming)
            awaitTask(store->insertIncoming("a", c.message, 1));
        else
            awaitTask(store->insertMessage("a", c.message));
        const QList<Message> after = awaitTask(store->loadAllMessages("a"));
        // Moving to a new id is not a failure and must not reach the write-error hook.
        EXPECT_TRUE(reports.isEmpty());
        if (c.replaces) {
            EXPECT_EQ(after.size(), before);
            EXPECT_TRUE(moved.isEmpty());
            continue;
        }
        EXPECT_EQ(after.size(), before + 1);
        ASSERT_EQ(moved.size(), 1);
        EXPECT_EQ(moved[0].first, c.message.id);
        // The new id is the old one, a dash and a suffix, for example in500- and more, so the
        // beginning still shows where it came from.
        EXPECT_TRUE(moved[0].second.startsWith(c.message.id + "-")) << moved[0].second.toStdString();
        const auto stored = std::find_if(
            after.cbegin(), after.cend(), [&](const Message& m) { return m.id == moved[0].second; });
        ASSERT_NE(stored, after.cend());
        EXPECT_EQ(stored->text, c.message.text);
        EXPECT_EQ(stored->wireId, c.message.wireId);
    }
    // The rows that were there first are as they were.
    const QList<Message> all = awaitTask(store->loadAllMessages("a"));
    QStringList firsts;
    for (const Message& m : all) {
        if (m.id == "in500" || m.id == "m1000" || m.id == "sys1001")
            firsts.append(m.id + ":" + m.text);
    }
    // The repeated in500 was stored with the time 300, which changes its place in the list.
    // Sorting makes the comparison independent of that.
    firsts.sort();
    EXPECT_EQ(firsts, QStringList({"in500:first", "m1000:own", "sys1001:notice"}));
}

// The counters' floor comes from every stored row, whatever page or conversation holds it; ids
// outside the families, or past 2^53 - 1, do not count.
TEST_F(MessageStoreOpsTest, CounterTopsReadEveryStoredId)
{
    // With nothing stored both tops are -1, which is distinct from a stored number 0.
    MessageStore::CounterTops tops = awaitTask(store->counterTops());
    EXPECT_EQ(tops.local, -1);
    EXPECT_EQ(tops.wire, -1);
    awaitTask(store->upsertContact(person("c77"), 1));
    awaitTask(store->upsertContact(person("b"), 1));
    // Ids run from m5000 down to m4801 and wire ids from w900 down to w701, while the times rise.
    // The highest numbers thus sit in the oldest rows, and a look at the newest page alone would
    // miss them.
    for (int i = 0; i < 200; ++i) // the high ones are the oldest, well outside the first page
        awaitTask(store->insertMessage("b",
            textMessage(QString("m%1").arg(5000 - i), "t", 1000 + i, true, QString("w%1-d").arg(900 - i))));
    for (const auto& [id, wire] : std::initializer_list<std::pair<const char*, const char*>>{{"in950", "w10"},
             {"ss940", "w960-abcd1234-other"}, {"sys6000", nullptr}, {"m12x", "w99999x-d"},
             {"m99999999999999999", "w99999999999999999-d"}, {"mi0abc", "w12.5-d"}}) {
        awaitTask(store->insertMessage(
            "c77", textMessage(id, "t", 1, false, wire ? std::optional<QString>(wire) : std::nullopt)));
    }
    tops = awaitTask(store->counterTops());
    // Comes from sys6000. m12x is not a plain number and m99999999999999999 lies beyond 2^53 - 1,
    // so neither counts.
    EXPECT_EQ(tops.local, 6000);
    // Comes from w960-abcd1234-other, where the number ends at the first dash. w99999x-d and
    // w12.5-d have no plain number before the dash.
    EXPECT_EQ(tops.wire, 960);
    // Carries no wire id of its own, yet raises the wire top to 1200: the number in an id
    // beginning with in counts for that counter.
    awaitTask(store->insertMessage("c77", textMessage("in1200", "t", 1)));
    // Contact ids are read as well, so a contact without any messages raises the local top to
    // 7000.
    awaitTask(store->upsertContact(person("c7000"), 1));
    tops = awaitTask(store->counterTops());
    EXPECT_EQ(tops.local, 7000);
    EXPECT_EQ(tops.wire, 1200);
}

// Received rows and session saves queued back to back are written together, yet each is stored or
// refused on its own: a refused row leaves the rest of its batch stored, and a session save queued
// behind it is refused by its fence, as it would be alone. A received row queued behind the refused
// one is held back, so that nothing received later is stored before it, until received rows are
// accepted again.
TEST_F(MessageStoreOpsTest, WritesQueuedBackToBackAreStoredOrRefusedEachOnItsOwn)
{
    awaitTask(store->upsertContact(person("a"), 10));
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN "
            "SELECT RAISE(ABORT, 'disk says no'); END");
    });
    // The count of failed message writes before anything is queued. A session save given this
    // value is refused once the count has moved on.
    const quint64 fence = store->failedMessageWrites();
    // A QCoro task starts running when it is called, so these six writes are queued in this order
    // before any of them is awaited.
    QCoro::Task<std::optional<QString>> first = store->insertIncoming("a", textMessage("m1", "x", 30), 1);
    QCoro::Task<void> saved = store->saveSession("a", "s1", std::nullopt, fence);
    QCoro::Task<std::optional<QString>> refused = store->insertIncoming("a", textMessage("bad", "y", 40), 2);
    // Carries the same fence as the save before it, but runs after the refused row has raised the
    // count. It must therefore fail and leave s1 in place.
    QCoro::Task<void> behindTheRefusedRow = store->saveSession("a", "s2", std::nullopt, fence);
    // An own message is not held back by the refused received one, so it is stored although it
    // comes later in the queue.
    QCoro::Task<std::optional<QString>> own = store->tryInsertMessage("a", textMessage("m3", "z", 50, true));
    QCoro::Task<std::optional<QString>> heldBack = store->insertIncoming("a", textMessage("m4", "w", 60), 3);
    // An empty answer means stored; otherwise the answer holds the error text.
    EXPECT_EQ(awaitTask(std::move(first)), std::nullopt);
    awaitTask(std::move(saved));
    EXPECT_NE(awaitTask(std::move(refused)), std::nullopt);
    EXPECT_THROW(awaitTask(std::move(behindTheRefusedRow)), std::exception);
    EXPECT_EQ(awaitTask(std::move(own)), std::nullopt);
    EXPECT_NE(awaitTask(std::move(heldBack)).value_or(QString()).indexOf(QLatin1String("held back")), -1);

    // The refused row and the row held back behind it count one each. The refused session save is
    // not a message write and adds nothing.
    EXPECT_EQ(store->failedMessageWrites(), fence + 2);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0].first, "insertIncoming");
    // Hides the helper function of the same name and reads the stored rows anew at each call.
    const auto ids = [this] {
        QStringList out;
        for (const Message& message : awaitTask(store->loadAllMessages("a")))
            out << message.id;
        return out;
    };
    EXPECT_EQ(ids(), (QStringList{"m1", "m3"}));
    EXPECT_EQ(awaitTask(store->loadSession("a")), std::optional<QString>("s1"));
    // The count came with m1. The counts 2 and 3 belonged to rows that were not stored and were
    // not applied.
    EXPECT_EQ(awaitTask(store->loadConversations()).at(0).unread, 1);

    EXPECT_TRUE(store->incomingRowsHeld());
    // The hold does not end by itself; it lasts until this call. The same m4 that was turned away
    // then goes in.
    store->acceptIncomingRowsAgain();
    EXPECT_FALSE(store->incomingRowsHeld());
    EXPECT_EQ(awaitTask(store->insertIncoming("a", textMessage("m4", "w", 60), 3)), std::nullopt);
    EXPECT_EQ(ids(), (QStringList{"m1", "m3", "m4"}));
    EXPECT_EQ(awaitTask(store->loadConversations()).at(0).unread, 3);
}

// Records, in the order the writes hear back, which one answered and what.
QCoro::Task<void> noteAnswer(QCoro::Task<std::optional<QString>> write, int index, std::vector<int>* heard,
    std::vector<std::optional<QString>>* answers)
{
    (*answers)[size_t(index)] = co_await std::move(write);
    // Noted after the answer has arrived, so the list shows the order of completion. Both vectors
    // belong to the caller and must outlive the task, as only pointers to them are kept.
    heard->push_back(index);
}

// The counterpart for writes that report failure by throwing. The error is caught and kept as
// text, so a refused write still takes its place in the order and does not stop the tasks awaited
// after it.
QCoro::Task<void> noteDone(
    QCoro::Task<void> write, int index, std::vector<int>* heard, std::vector<std::optional<QString>>* answers)
{
    try {
        co_await std::move(write);
    } catch (const std::exception& e) {
        (*answers)[size_t(index)] = QString::fromUtf8(e.what());
    }
    heard->push_back(index);
}

// Own rows and status changes queued back to back are written together as well: a refused row or
// status change is answered as refused to its caller alone, everything queued around it is stored,
// and each caller hears back in the order the writes were queued (a send waits for its row, and the
// next text must not go before it).
TEST_F(MessageStoreOpsTest, OwnRowsAndStatusChangesQueuedBackToBackAreStoredOrRefusedEachOnItsOwn)
{
    awaitTask(store->upsertContact(person("a"), 10));
    Message earlier = textMessage("m0", "earlier", 20, true, "w0");
    earlier.status = MessageStatus::sent;
    awaitTask(store->insertMessage("a", earlier));
    // One trigger refuses a new row, the other a status change of m2. A refusal of each kind thus
    // falls in the middle of the queue.
    reopenAfter([this] {
        execRaw(dbPath(), kKey,
            "CREATE TRIGGER no_bad BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN "
            "SELECT RAISE(ABORT, 'disk says no'); END; "
            "CREATE TRIGGER no_status BEFORE UPDATE OF status ON messages WHEN NEW.id = 'm2' BEGIN "
            "SELECT RAISE(ABORT, 'status refused'); END");
    });
    const quint64 failedBefore = store->failedMessageWrites();
    Message own = textMessage("m1", "x", 30, true, "w1");
    own.status = MessageStatus::sending;
    std::vector<int> heard;
    // Sized up front, because the tasks write their answers by index, and in whatever order they
    // finish.
    std::vector<std::optional<QString>> answers(7);
    std::vector<QCoro::Task<std::optional<QString>>> rows;
    // The writes are numbered as queued: 0 row m1, 1 row bad, 2 status of m1, 3 row m2, 4 status
    // of m2, 5 delivery of w0, 6 row m3.
    rows.push_back(store->tryInsertMessage("a", own));
    rows.push_back(store->tryInsertMessage("a", textMessage("bad", "y", 40, true, "w2")));
    std::vector<QCoro::Task<void>> noted;
    for (int i = 0; i < 2; ++i)
        noted.push_back(noteAnswer(std::move(rows[size_t(i)]), i, &heard, &answers));
    std::vector<QCoro::Task<void>> writes;
    writes.push_back(store->updateMessageStatus("a", "m1", MessageStatus::sent));
    writes.push_back(store->insertMessage("a", textMessage("m2", "z", 50, true, "w3")));
    writes.push_back(store->updateMessageStatus("a", "m2", MessageStatus::sent));
    writes.push_back(store->upgradeStatusByWire("a", "w0", MessageStatus::delivered));
    // The first two numbers belong to the rows above, so these four become 2 to 5.
    for (int i = 0; i < 4; ++i)
        noted.push_back(noteDone(std::move(writes[size_t(i)]), i + 2, &heard, &answers));
    QCoro::Task<std::optional<QString>> last = store->tryInsertMessage("a", textMessage("m3", "w", 60, true));
    noted.push_back(noteAnswer(std::move(last), 6, &heard, &answers));
    for (QCoro::Task<void>& task : noted)
        awaitTask(std::move(task));

    EXPECT_EQ(heard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // Number 2 changes the status of a row that number 0 has only just queued, and still succeeds,
    // so writes in a batch see the effect of those before them.
    for (int i : {0, 2, 3, 5, 6})
        EXPECT_FALSE(answers[size_t(i)].has_value()) << i << ": " << answers[size_t(i)]->toStdString();
    ASSERT_TRUE(answers[1].has_value());
    EXPECT_TRUE(answers[1]->contains("disk says no"));
    ASSERT_TRUE(answers[4].has_value());
    EXPECT_TRUE(answers[4]->contains("status refused"));
    EXPECT_EQ(store->failedMessageWrites(), failedBefore + 1); // the refused row, once
    // The hook hears of the refused row, under the name insertMessage although it came through
    // tryInsertMessage. The refused status change is told to its caller but not to the hook.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].first, "insertMessage");

    const QList<Message> stored = awaitTask(store->loadAllMessages("a"));
    ASSERT_EQ(ids(stored), (QStringList{"m0", "m1", "m2", "m3"}));
    EXPECT_EQ(stored[0].status, MessageStatus::delivered);
    EXPECT_EQ(stored[1].status, MessageStatus::sent);
    // The refusal undid the status change alone: m2 is stored and has the status a newly built
    // message starts with.
    EXPECT_EQ(stored[2].status, Message("m", "", true, at(0)).status); // as written
    awaitTask(store->close());
    // The newest stored message, m3 at 60, sets the sort time; the refused row in between did not
    // disturb it.
    EXPECT_EQ(queryColumn(dbPath(), kKey, "SELECT sort_ts FROM contacts"), QStringList{"60"});
}

// Clearing the store removes contacts, messages, sessions and groups. The call log and the stories
// are separate records and remain.
TEST_F(MessageStoreOpsTest, ClearAllKeepsCallLogAndStories)
{
    awaitTask(store->upsertContact(person("a"), 1));
    awaitTask(store->insertMessage("a", textMessage("m1", "x", 1)));
    awaitTask(store->saveSession("a", "{}"));
    awaitTask(store->upsertGroup(Group{"g", "G", {"a"}, {"a"}, 0, "a", "", std::nullopt, false, {}}));
    awaitTask(store->insertCallLog("a", false, false, "hangup", false, 1, 0));
    awaitTask(
        store->insertStory(DbRow{{"id", "s"}, {"author", "a"}, {"kind", "text"}, {"ts", 1}, {"expires", 2}}));
    awaitTask(store->clearAll());
    EXPECT_TRUE(awaitTask(store->isEmpty()));
    EXPECT_TRUE(awaitTask(store->loadAllMessages("a")).isEmpty());
    EXPECT_FALSE(awaitTask(store->loadSession("a")).has_value());
    EXPECT_TRUE(awaitTask(store->loadGroups()).isEmpty());
    EXPECT_EQ(awaitTask(store->loadCallLog()).size(), 1);
    EXPECT_EQ(awaitTask(store->loadStories()).size(), 1);
}

// Callers may start writes without awaiting them. The store must then carry them out in the order
// of the calls, reads included.
TEST_F(MessageStoreOpsTest, WritesStartedWithoutWaitingRunInCallOrder)
{
    // Holds on to the tasks that have been started, so they can be awaited at the end.
    std::vector<QCoro::Task<void>> pending;
    for (int i = 0; i < 50; ++i)
        pending.push_back(store->updateMessageText("c1", "m1", QString::number(i)));
    // The updates queued before this line meet no row with this id and change nothing. None of
    // them may run after the insert, or its text would be overwritten early.
    awaitTask(store->insertMessage("c1", textMessage("m1", "first", 1)));
    for (int i = 0; i < 50; ++i)
        pending.push_back(store->updateMessageText("c1", "m1", QString::number(i)));
    // The load is queued behind the updates and sees the last of them, number 49. Another number,
    // or first, would mean that something ran out of turn.
    EXPECT_EQ(awaitTask(store->loadAllMessages("c1")).at(0).text, "49");
    // Awaited last, so that an error in one of the unattended updates still fails the test.
    for (auto& task : pending)
        awaitTask(std::move(task));
}

} // namespace
