// Contacts and conversations on one state without a relay: the account-id, handle and display-name
// rules, disappearing labels, adding contacts, search, paging, clearing, muting, archiving, timers,
// deleting, and the sample conversations.
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state_fixture.h"

#include "state/account/settings_codec.h"
#include "state/messaging/sample_conversations.h"

using namespace statetest;

namespace {

const QString kUnreachableRelay = QStringLiteral("http://127.0.0.1:1");
const QString kPeer = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// Made of digits alone, so changing its case leaves it as it is. kPeer has letters and serves for
// the case checks.
const QString kOwn = QStringLiteral("11111111-2222-4333-8444-555555555555");

TEST(ContactRules, DisappearLabels)
{
    // The label uses the largest unit that divides the time evenly, and nothing is rounded: 3660
    // is not a whole number of hours, so it becomes 61 minutes, and 90'000 is 25 times 3600 but
    // not whole days, so it stays in hours. Zero and below read "Off", and a count of one takes
    // the singular.
    const std::pair<qint64, const char*> cases[] = {
        {-5, "Off"},
        {0, "Off"},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {90, "90 seconds"},
        {3600, "1 hour"},
        {3660, "61 minutes"},
        {5400, "90 minutes"},
        {7200, "2 hours"},
        {86'400, "1 day"},
        {90'000, "25 hours"},
        {172'800, "2 days"},
        {604'800, "7 days"},
    };
    for (const auto& [seconds, label] : cases)
        EXPECT_EQ(ConversationBook::disappearLabel(seconds), QString::fromLatin1(label)) << seconds;
}

TEST(ContactRules, AccountIdsAreUuidsKeptInLowerCase)
{
    // Space around the id is trimmed before the check, but a line break inside the text is not:
    // the row with "\n0" must fail even though a full id stands before the break. The row ending
    // in "g" has the right length and hyphens but a character that is not a hex digit.
    const std::pair<const char*, bool> cases[] = {
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
        {"  0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D \n", true},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", false}, // one digit short
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d0", false},
        {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false}, // no hyphens
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g", false},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n0", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(ConversationBook::isValidAccountId(QString::fromLatin1(text)), valid) << text;
    EXPECT_EQ(ConversationBook::normaliseAccountId(QStringLiteral(" 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D ")),
        kPeer);
}

TEST(ContactRules, SampleConversations)
{
    const qint64 now = kStartWallMs;
    // The samples take their times from the value passed in, so a fixed start makes every offset
    // below exact.
    const QList<Conversation> samples = seedConversations(now);
    ASSERT_EQ(samples.size(), 4);
    const std::tuple<const char*, const char*, bool, int, int> expected[] = {
        {"c1", "Ava", true, 2, 6},
        {"c2", "Marco", false, 0, 3},
        {"c3", "Priya", true, 1, 3},
        {"c4", "Kenji", false, 0, 2},
    };
    // The table is matched by position, so the order of the samples is checked as well.
    for (int i = 0; i < 4; ++i) {
        const auto& [id, name, online, unread, count] = expected[i];
        const Conversation& c = samples[i];
        EXPECT_EQ(c.contact.id, QString::fromLatin1(id));
        EXPECT_EQ(c.contact.nickname, QString::fromLatin1(name));
        EXPECT_EQ(c.contact.online, online);
        EXPECT_TRUE(c.contact.demo);
        EXPECT_FALSE(c.contact.accountId);
        EXPECT_EQ(c.unread, unread);
        // Stops the test on a wrong count, because the lines after it index into the messages.
        ASSERT_EQ(c.messages.size(), count);
        EXPECT_EQ(c.messages[0].id, QStringLiteral("1"));
        // Times must rise strictly from one message to the next; two equal times would fail.
        for (int m = 1; m < c.messages.size(); ++m)
            EXPECT_LT(c.messages[m - 1].time, c.messages[m].time) << id;
    }
    EXPECT_EQ(samples[0].contact.handle, QStringLiteral("quorvel:7Qx9\u2026kR2"));
    EXPECT_EQ(samples[0].messages[3].status, MessageStatus::delivered);
    EXPECT_EQ(samples[0].messages[5].time.toMSecsSinceEpoch(), now - 2 * 60'000);
    EXPECT_EQ(samples[1].messages[2].text, QStringLiteral("safe travels \u2708\uFE0F"));
    EXPECT_EQ(samples[1].messages[0].time.toMSecsSinceEpoch(), now - 4 * 3'600'000);
    EXPECT_TRUE(samples[2].messages[0].viewOnce);
    EXPECT_FALSE(samples[2].messages[1].viewOnce);
}

// A state with an identity and the connection switched off: the database opens, nothing is sent.
class ContactsLocalTest : public ::testing::Test {
protected:
    // The items are placed before boot so that the state finds them at its start. Each test calls
    // boot itself, after adding any further items or stored conversations it needs.
    void SetUp() override
    {
        // The phrase is kept in the fixture because storeConversation must derive the same
        // database key from it as the state does.
        phrase = QuorvelIdentity::generate().mnemonic();
        put(secure_keys::mnemonic, phrase);
        put(secure_keys::connected, QStringLiteral("0"));
        put(secure_keys::accountId, kOwn);
    }

    void put(const char* key, const QString& value) { c.items->insert(QString::fromLatin1(key), value); }

    // Writes one conversation with `count` messages ("m0" oldest, a second apart) before the start.
    void storeConversation(const QString& id, int count, const std::function<void(Message&, int)>& shape = {})
    {
        // A separate store on the client's own data folder. It has to use that path and that key,
        // or the state would start without these messages.
        MessageStore store(c.dir.path() + QStringLiteral("/data"));
        awaitTask(store.open(QuorvelIdentity::deriveDbKey(phrase)));
        Contact contact{id, QStringLiteral("Peer"), QStringLiteral("quorvel:peer"), false, kPeer, false};
        awaitTask(store.upsertContact(contact, 1));
        for (int i = 0; i < count; ++i) {
            // Even numbers are the user's own messages and odd ones the peer's. With a count of 3
            // the times are 3000, 2000 and 1000 ms before the start, so a higher number is always
            // newer and none lies in the future.
            Message message(QStringLiteral("m%1").arg(i), QStringLiteral("message %1").arg(i), i % 2 == 0,
                QDateTime::fromMSecsSinceEpoch(kStartWallMs - (count - i) * 1000LL));
            // Runs after the defaults are set and before the insert, so a test can override any
            // field, including the text and who sent it.
            if (shape)
                shape(message, i);
            awaitTask(store.insertMessage(id, message));
        }
        // Closed before the test boots, so that the state opens the database after this store has
        // let go of it.
        awaitTask(store.close());
    }

    // Reads c.state on each call, so code after a restart reaches the current state. Don't keep
    // the reference over a restart.
    AppState& s() { return *c.state; }
    // Looks in the loaded list by contact id, which is compared exactly; null when there is no
    // such chat.
    const Conversation* conversation(const QString& id)
    {
        for (const Conversation& conversation : s().conversations().all()) {
            if (conversation.contact.id == id)
                return &conversation;
        }
        return nullptr;
    }
    // Reads the database and not the list in memory, so it also sees messages that have not been
    // paged in.
    QStringList storedIds(const QString& id)
    {
        QStringList out;
        for (const Message& message : awaitTask(s().messageStore().loadAllMessages(id)))
            out << message.id;
        return out;
    }

    TestClient c{kUnreachableRelay};
    QString phrase;
};

TEST_F(ContactsLocalTest, AddingContactsChecksTheIdAndKeepsItInLowerCase)
{
    c.boot();
    const QString mixed = QStringLiteral("  0A1B2C3D-4e5f-4A6B-8C7D-9E0F1A2B3C4D ");
    EXPECT_EQ(awaitTask(s().conversations().addContact({}, {}, mixed)), std::nullopt);
    ASSERT_EQ(s().conversations().all().size(), 1);
    // A copy, because the list changes below and the id is needed again after the restart.
    const Contact added = s().conversations().all()[0].contact;
    EXPECT_EQ(added.accountId, kPeer);
    // With no name given, the first six characters of the lower-case account id stand in, here and
    // in the handle.
    EXPECT_EQ(added.nickname, QStringLiteral("0a1b2c"));
    EXPECT_EQ(added.handle, QStringLiteral("quorvel:0a1b2c"));
    EXPECT_TRUE(added.id.startsWith(QLatin1Char('c')));
    EXPECT_TRUE(c.logged("contact", "added"));

    // The two duplicate rows rely on kPeer having been added above. The empty QString counts as an
    // id that was given and is refused as incomplete; leaving the argument out, as further down,
    // makes a local contact instead.
    const std::pair<QString, const char*> refusals[] = {
        {kPeer.toUpper(), ConversationBook::kDuplicateContactText},
        {kPeer, ConversationBook::kDuplicateContactText},
        {kPeer.chopped(1), ConversationBook::kBadIdText},
        {QString(), ConversationBook::kBadIdText},
        {QStringLiteral(" ") + kOwn.toUpper(), ConversationBook::kOwnIdText},
    };
    for (const auto& [id, text] : refusals) {
        const auto refusal = awaitTask(s().conversations().addContact(QStringLiteral("x"), {}, id));
        // Must hold before the text is read, as the optional is empty when an add succeeds.
        ASSERT_TRUE(refusal) << id.toStdString();
        EXPECT_EQ(*refusal, QString::fromUtf8(text));
    }
    EXPECT_TRUE(QString::fromUtf8(ConversationBook::kBadIdText)
                    .startsWith(QStringLiteral("That Account ID looks incomplete.")));
    // Refused adds leave the list as it was.
    EXPECT_EQ(s().conversations().all().size(), 1);
    EXPECT_TRUE(s().conversations().hasContact(kPeer.toUpper()));
    EXPECT_EQ(s().conversations().findConnected(kPeer)->contact.id, added.id);
    // The headless form takes an existing chat as it is.
    EXPECT_EQ(awaitTask(s().conversations().addContactById(kPeer.toUpper())), std::nullopt);
    // The upper-case id found the existing chat, so success here does not mean a second one was
    // made.
    EXPECT_EQ(s().conversations().all().size(), 1);

    // Without an account id: a local contact with the placeholder names, at the front.
    EXPECT_EQ(awaitTask(s().conversations().addContact({}, {})), std::nullopt);
    // The new contact goes in front, so index 0 no longer means the peer; from here on it is found
    // by its id.
    ASSERT_EQ(s().conversations().all().size(), 2);
    EXPECT_EQ(s().conversations().all()[0].contact.nickname, QStringLiteral("New contact"));
    EXPECT_EQ(s().conversations().all()[0].contact.handle, QStringLiteral("quorvel:new\u2026id"));
    EXPECT_FALSE(s().conversations().all()[0].contact.accountId);

    // What was stored comes back after a restart, in lower case.
    c.restart();
    ASSERT_EQ(s().conversations().all().size(), 2);
    EXPECT_TRUE(conversation(added.id));
    EXPECT_EQ(conversation(added.id)->contact.accountId, kPeer);
}

TEST_F(ContactsLocalTest, DisplayNamesHandlesAndMentions)
{
    c.boot();
    ASSERT_FALSE(awaitTask(s().conversations().addContact(QStringLiteral("Sam"), {}, kPeer)));
    const QString id = s().conversations().all()[0].contact.id;

    // Learned handles: leading colons go; too short, too long or with a hyphen is ignored.
    const std::pair<const char*, const char*> handles[] = {
        {"::sam_r", "sam_r"},
        {"s", "sam_r"},
        {"abcdefghijklmnopqrstu", "sam_r"},
        {"sam-r", "sam_r"},
        {" :Sammy ", "Sammy"},
    };
    // Each row starts from what the row before it left. The refused handles, of 1 and 21
    // characters and one with a hyphen, must leave "sam_r" standing, and the last row replaces it
    // with its spaces and colon gone but its capital kept.
    for (const auto& [given, kept] : handles) {
        s().peers().learnHandle(kPeer, QString::fromLatin1(given));
        EXPECT_EQ(s().peers().handles().value(kPeer), QString::fromLatin1(kept)) << given;
    }
    // learnHandle is not awaited, so the test polls until the stored copy appears.
    ASSERT_TRUE(spinUntil([&] { return c.stored(secure_keys::peerHandles).has_value(); }, kNetworkWaitMs));
    EXPECT_EQ(*c.stored(secure_keys::peerHandles), settings::stringMapText(s().peers().handles()));

    // These contacts are not in the book: the name shown is worked out from the contact's fields
    // and from what is known of its account.
    const auto contactOf = [&](const char* contactId, const char* nickname, std::optional<QString> account) {
        return Contact{
            QString::fromLatin1(contactId), QString::fromUtf8(nickname), {}, false, account, false};
    };
    // An id that starts with "g:" marks a group, shown with two colons and the word "Group" if it
    // has no name. Others get one colon, but an empty name stays empty, with no colon alone.
    const std::pair<Contact, const char*> names[] = {
        {contactOf("g:team", "", std::nullopt), "::Group"},
        {contactOf("g:team", "Team", std::nullopt), "::Team"},
        {contactOf("c7", "Sam", kPeer), ":Sammy"}, // a learned handle wins over the nickname
        {contactOf("c8", "Lee", std::nullopt), ":Lee"},
        {contactOf("c9", "", std::nullopt), ""},
    };
    for (const auto& [contact, shown] : names)
        EXPECT_EQ(s().conversations().contactDisplay(contact), QString::fromUtf8(shown))
            << contact.id.toStdString();

    // A nickname the user chose wins over the peer's handle, and outlives a restart.
    awaitTask(s().conversations().renameContact(id, QStringLiteral("   ")));
    // A blank name is not recorded as the user's choice, so the learned handle goes on being
    // shown.
    EXPECT_FALSE(s().conversations().nicknamedContacts().contains(id));
    awaitTask(s().conversations().renameContact(id, QStringLiteral("  Samantha ")));
    EXPECT_EQ(s().conversations().contactDisplay(conversation(id)->contact), QStringLiteral(":Samantha"));
    c.restart();
    EXPECT_EQ(s().conversations().contactDisplay(conversation(id)->contact), QStringLiteral(":Samantha"));

    // Mentions: the peer by its handle's prefix, in any case; the own handle maps to the own account.
    using Candidate = ConversationBook::MentionCandidate;
    // An empty prefix matches everyone in the chat who can be mentioned, which in this chat is the
    // peer alone.
    EXPECT_EQ(s().conversations().mentionCandidates(id, QString()),
        QList<Candidate>({{kPeer, QStringLiteral("Sammy")}}));
    // Case is ignored for the match only; the candidate keeps the handle as the peer wrote it.
    EXPECT_EQ(s().conversations().mentionCandidates(id, QStringLiteral("SAM")),
        QList<Candidate>({{kPeer, QStringLiteral("Sammy")}}));
    EXPECT_TRUE(s().conversations().mentionCandidates(id, QStringLiteral("x")).isEmpty());
    EXPECT_EQ(s().account().setHandle(QStringLiteral("Me_Too")), std::nullopt);
    const QMap<QString, QString> byHandle = s().conversations().mentionHandleToAccount(id);
    // Keys are in lower case, so a caller has to lower a typed mention before looking it up.
    EXPECT_EQ(byHandle.value(QStringLiteral("sammy")), kPeer);
    EXPECT_EQ(byHandle.value(s().account().handle()->toLower()), kOwn);
    EXPECT_EQ(byHandle.size(), 2);
}

TEST_F(ContactsLocalTest, SearchMatchesTheTrimmedQueryLiterally)
{
    const QStringList bodies
        = {QStringLiteral("Lunch at noon?"), QStringLiteral("50% off today"), QStringLiteral("file_name.txt"),
            QStringLiteral("filename"), QStringLiteral("secret once"), QStringLiteral("gone for good")};
    // Index i gives the id, so the bodies become m0 to m5. The fifth is marked view-once and the
    // sixth deleted, while both keep text that the queries below would otherwise find.
    storeConversation(QStringLiteral("c1"), int(bodies.size()), [&](Message& message, int i) {
        message.text = bodies[i];
        message.viewOnce = i == 4;
        message.deleted = i == 5;
    });
    c.boot();
    // In an SQL LIKE pattern "%" and "_" are wildcards; here they must count as plain characters.
    // As a wildcard, "%" would match every row, and "file_" would also find "filename", since "_"
    // stands for any one character. A query of spaces trims to nothing and finds nothing, not
    // everything.
    const std::pair<const char*, QStringList> cases[] = {
        {"  lunch ", {"m0"}},
        {"LUNCH AT", {"m0"}},
        {"50%", {"m1"}},
        {"%", {"m1"}},
        {"file_", {"m2"}},
        {"name", {"m3", "m2"}}, // newest first
        {"once", {}}, // view-once messages are never searched
        {"gone", {}}, // nor deleted ones
        {"   ", {}},
    };
    for (const auto& [query, ids] : cases) {
        QStringList found;
        for (const Message& message :
            awaitTask(s().conversations().searchChat(QStringLiteral("c1"), QString::fromUtf8(query))))
            found << message.id;
        EXPECT_EQ(found, ids) << query;
    }
    EXPECT_TRUE(c.logged("msg", "search"));
}

TEST_F(ContactsLocalTest, OlderPagesLoadOneAtATimeUntilTheHistoryIsComplete)
{
    // An exact multiple of the page size, so the last page with messages is a full one. With pages
    // of 80 that is 240 messages, m0 to m239.
    const int total = 3 * MessageStore::kPageSize;
    storeConversation(QStringLiteral("c1"), total);
    c.boot();
    ASSERT_TRUE(conversation(QStringLiteral("c1")));
    // The start loads the newest page alone, m160 to m239.
    EXPECT_EQ(conversation(QStringLiteral("c1"))->messages.size(), MessageStore::kPageSize);
    EXPECT_FALSE(conversation(QStringLiteral("c1"))->historyComplete);

    // Two quick calls: the second answers 0 while the first page loads.
    auto first = s().conversations().loadOlderMessages(QStringLiteral("c1"));
    // Already true before the task is awaited: the flag is set during the call itself, and that is
    // what turns the second call away.
    EXPECT_TRUE(s().conversations().pagingOlder());
    EXPECT_EQ(awaitTask(s().conversations().loadOlderMessages(QStringLiteral("c1"))), 0);
    // The page that was under way is not disturbed by the refused call and still brings its full
    // count.
    EXPECT_EQ(awaitTask(std::move(first)), MessageStore::kPageSize);
    EXPECT_FALSE(s().conversations().pagingOlder());
    const Conversation* loaded = conversation(QStringLiteral("c1"));
    ASSERT_EQ(loaded->messages.size(), 2 * MessageStore::kPageSize);
    // Older messages go in front: m80 to m159 now stand before the page loaded at the start.
    EXPECT_EQ(loaded->messages.first().id, QStringLiteral("m80"));
    EXPECT_EQ(loaded->messages.last().id, QStringLiteral("m239"));
    EXPECT_FALSE(loaded->historyComplete); // exactly a full page keeps it open

    // This page holds m0 to m79. It is full too, so the book cannot tell yet that nothing older is
    // left.
    EXPECT_EQ(
        awaitTask(s().conversations().loadOlderMessages(QStringLiteral("c1"))), MessageStore::kPageSize);
    EXPECT_EQ(conversation(QStringLiteral("c1"))->messages.first().id, QStringLiteral("m0"));
    EXPECT_FALSE(conversation(QStringLiteral("c1"))->historyComplete);
    EXPECT_EQ(awaitTask(s().conversations().loadOlderMessages(QStringLiteral("c1"))),
        0); // the empty page closes it
    EXPECT_TRUE(conversation(QStringLiteral("c1"))->historyComplete);
    // Once the history is complete, further calls answer 0 and add nothing.
    EXPECT_EQ(awaitTask(s().conversations().loadOlderMessages(QStringLiteral("c1"))), 0);
    EXPECT_EQ(conversation(QStringLiteral("c1"))->messages.size(), total);
    // Of the five calls, two brought messages; the one turned away, the empty page and the call
    // after completion are not logged as pages.
    EXPECT_EQ(c.loggedCount("perf", "older_page"), 2);
}

TEST_F(ContactsLocalTest, ClearingDeletesOnlyWhatWasThereWhenTheUserCleared)
{
    // A hundred messages are more than one page, so 20 of them are in the database but not in
    // memory. The clear has to delete those too.
    storeConversation(QStringLiteral("c1"), 100, [](Message& message, int) { message.mine = false; });
    c.boot();
    ASSERT_FALSE(conversation(QStringLiteral("c1"))->historyComplete);
    s().conversations().clearChat(QStringLiteral("c1"));
    EXPECT_TRUE(conversation(QStringLiteral("c1"))->messages.isEmpty());
    // Marked complete at once, so that scrolling up cannot page cleared messages back in while
    // they are still in the database.
    EXPECT_TRUE(conversation(QStringLiteral("c1"))->historyComplete);
    EXPECT_EQ(conversation(QStringLiteral("c1"))->unread, 0);
    // Something written right after the clear, before its database work ran, is kept.
    s().conversations().insertSystemNotice(QStringLiteral("c1"), QStringLiteral("after the clear"));
    // The clear was not awaited, so the restart comes while its database work may still be
    // waiting. What is loaded afterwards shows that the work was done and not lost.
    c.restart();
    ASSERT_TRUE(conversation(QStringLiteral("c1")));
    // One message out of 101: the unloaded older ones are gone as well, and the notice written
    // after the clear was spared.
    ASSERT_EQ(conversation(QStringLiteral("c1"))->messages.size(), 1);
    const Message& kept = conversation(QStringLiteral("c1"))->messages[0];
    EXPECT_EQ(kept.text, QStringLiteral("after the clear"));
    EXPECT_TRUE(kept.system);
    EXPECT_FALSE(kept.mine);
}

TEST_F(ContactsLocalTest, MuteArchiveAndTimersAreKeptAcrossRestarts)
{
    c.boot();
    ASSERT_FALSE(awaitTask(s().conversations().addContact(QStringLiteral("Sam"), {}, kPeer)));
    const QString id = s().conversations().all()[0].contact.id;

    awaitTask(s().conversations().toggleMute(id));
    EXPECT_TRUE(s().conversations().isMutedChat(id));
    awaitTask(s().conversations().toggleMute(id));
    EXPECT_FALSE(s().conversations().isMutedChat(id));
    // The third toggle leaves the chat muted, so the check after the restart has a set flag to
    // find.
    awaitTask(s().conversations().toggleMute(id));
    EXPECT_EQ(c.loggedCount("ui", "mute_toggle"), 3);

    s().conversations().setArchived(kPeer.toUpper(), true);
    EXPECT_TRUE(s().conversations().isArchived(kPeer));
    // A contact without an account id can be asked about too, and counts as not archived.
    EXPECT_FALSE(s().conversations().isArchived(std::nullopt));

    awaitTask(s().conversations().setDisappearing(id, 3600));
    EXPECT_EQ(s().conversations().disappearForId(id), 3600);
    ASSERT_FALSE(conversation(id)->messages.isEmpty());
    // A copy, so it stays valid whatever happens to the list later.
    const Message notice = conversation(id)->messages.last();
    EXPECT_EQ(notice.text, QStringLiteral("You set disappearing messages to 1 hour"));
    EXPECT_TRUE(notice.system);
    EXPECT_TRUE(notice.id.startsWith(QStringLiteral("sys")));
    // Stored as a JSON object from contact id to seconds.
    EXPECT_EQ(c.stored(secure_keys::disappearing),
        QString::fromLatin1(R"({")") + id + QStringLiteral(R"(":3600})"));

    c.restart();
    EXPECT_TRUE(s().conversations().isMutedChat(id));
    EXPECT_TRUE(s().conversations().isArchived(kPeer));
    EXPECT_EQ(s().conversations().disappearForId(id), 3600);
    EXPECT_EQ(
        conversation(id)->messages.last().text, QStringLiteral("You set disappearing messages to 1 hour"));

    awaitTask(s().conversations().setDisappearing(id, 0));
    EXPECT_EQ(s().conversations().disappearForId(id), 0);
    EXPECT_EQ(conversation(id)->messages.last().text, QStringLiteral("You turned off disappearing messages"));
    // Turning the timer off removes the entry instead of storing a zero.
    EXPECT_EQ(c.stored(secure_keys::disappearing), QStringLiteral("{}"));
    s().conversations().setArchived(kPeer, false);
    EXPECT_FALSE(s().conversations().isArchived(kPeer));
    EXPECT_TRUE(c.logged("contact", "unarchived"));
}

TEST_F(ContactsLocalTest, DeletingDropsTheChatItsSessionAndItsFlagsButNotTheBlock)
{
    // A JSON array holding the peer's account id, shared by the four flags kept per account. The
    // mute list below holds the contact id instead.
    const QString list = QStringLiteral(R"([")") + kPeer + QStringLiteral(R"("])");
    put(secure_keys::archived, list);
    put(secure_keys::protectedByMe, list);
    put(secure_keys::protectedByPeer, list);
    put(secure_keys::blocked, list);
    put(secure_keys::muted, QStringLiteral(R"(["c1"])"));
    storeConversation(QStringLiteral("c1"), 3);
    c.boot();
    // Saved after boot, since it goes through the state's own store, which has to be open. It
    // gives the delete a session to remove.
    awaitTask(s().messageStore().saveSession(kPeer, QStringLiteral("{}")));
    ASSERT_TRUE(conversation(QStringLiteral("c1")));

    awaitTask(s().conversations().deleteConversation(QStringLiteral("c1")));
    EXPECT_FALSE(conversation(QStringLiteral("c1")));
    EXPECT_FALSE(s().conversations().hasContact(kPeer));
    EXPECT_FALSE(s().conversations().isArchived(kPeer));
    EXPECT_FALSE(s().trust().isProtectedByMe(kPeer));
    EXPECT_FALSE(s().trust().isProtectedByPeer(kPeer));
    // The block belongs to the person and not to the chat, so deleting the conversation must not
    // let a blocked peer back in.
    EXPECT_TRUE(s().trust().isBlocked(kPeer));
    // The mute entry is left in place by the delete, unlike the archive and protection flags.
    EXPECT_TRUE(s().conversations().isMutedChat(QStringLiteral("c1")));
    // Checks the database itself, as an absent chat in memory does not show that its messages are
    // gone.
    EXPECT_TRUE(storedIds(QStringLiteral("c1")).isEmpty());
    EXPECT_TRUE(spinUntil([&] { return !awaitTask(s().messageStore().loadSession(kPeer)); }, kNetworkWaitMs));

    // The flags are read from storage again, so a removal made in memory alone would show up here.
    c.restart();
    EXPECT_FALSE(conversation(QStringLiteral("c1")));
    EXPECT_FALSE(s().conversations().isArchived(kPeer));
    EXPECT_FALSE(s().trust().isProtectedByMe(kPeer));
    EXPECT_TRUE(s().trust().isBlocked(kPeer));
}

} // namespace
