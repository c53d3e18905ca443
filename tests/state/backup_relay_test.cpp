// Backups end to end: a full history to the relay and back onto a fresh device, the files, the hold
// on a device restored from a phrase, imports into a database that already has chats, and the
// automatic backup on pause.
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/peer_directory.h"
#include "state/state_core.h"

#include "state/account/backup_format.h"
#include "state/vocabulary/payload_codec.h"

#include <QFile>
#include <QTemporaryDir>

#include <limits>

namespace statetest {
namespace {

// The helpers come in two kinds, and the tests compare them: storedCount and hasStored load the
// whole history from the database, while byId looks at the list the running state keeps in memory.
// A chat can be right in one and wrong in the other, so an import is checked on both sides.
class BackupTest : public MessagingTest {
protected:
    // Gives an empty string when no phrase is stored. It needs a live state, so the tests read the
    // phrase before they shut the first device down.
    static QString phraseOf(TestClient& c)
    {
        return awaitTask(c.state->secureStore().readMnemonic()).value_or(QString());
    }
    static int storedCount(TestClient& c, const QString& contactId)
    {
        return int(awaitTask(c.state->messageStore().loadAllMessages(contactId)).size());
    }
    // Matches the exact text. Sending stores a message asynchronously, so tests poll this inside
    // spinUntil before they rely on the message being in the database.
    static bool hasStored(TestClient& c, const QString& contactId, const QString& text)
    {
        for (const Message& m : awaitTask(c.state->messageStore().loadAllMessages(contactId))) {
            if (m.text == text)
                return true;
        }
        return false;
    }
    // A failed export hands in no path; that becomes an empty file name, the open fails and the
    // result is empty. The startsWith checks on the exports then fail cleanly instead of reading
    // through an empty optional.
    static QByteArray readAll(const std::optional<QString>& path)
    {
        QFile file(path.value_or(QString()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The pointer leads into the state's own list, which an import or a restart replaces, so look
    // the chat up again after either instead of keeping the pointer.
    static const Conversation* byId(const TestClient& c, const QString& id)
    {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (conversation.contact.id == id)
                return &conversation;
        }
        return nullptr;
    }
    // Stores `chats` conversations of `perChat` messages each straight into the database.
    static void seed(TestClient& c, int chats, int perChat)
    {
        QList<Contact> contacts;
        backup::MessagesByContact messages;
        for (int i = 0; i < chats; ++i) {
            Contact contact;
            // Ids run from c2000 upward, so chat i is c(2000 + i): "Friend 3" is c2003.
            contact.id = QStringLiteral("c%1").arg(2000 + i);
            contact.nickname = QStringLiteral("Friend %1").arg(i);
            contact.handle = QStringLiteral("@friend%1").arg(i);
            QList<Message> list;
            for (int n = 0; n < perChat; ++n) {
                // Message ids start again at m10000 in every chat, so the same id occurs once per
                // chat and a restore has to tell messages apart by chat as well. Even n are the
                // user's own. Times are a second apart and in the past: with 2000 messages the
                // last is 1,999,000 ms after the first, still 8,001,000 ms before the start time.
                list << Message(QStringLiteral("m%1").arg(10'000 + n),
                    QStringLiteral("chat %1 line %2").arg(i).arg(n), n % 2 == 0,
                    QDateTime::fromMSecsSinceEpoch(kStartWallMs - 10'000'000 + n * 1000));
            }
            contacts << contact;
            messages.append({contact.id, list});
        }
        // This writes to the database only. The conversations in memory don't learn of it, so a
        // caller restarts the client to see the seeded chats.
        awaitTask(c.state->messageStore().restoreBackup(contacts, messages));
    }
};

TEST_F(BackupTest, FullHistoryGoesToTheRelayAndBackOntoAFreshDevice)
{
    constexpr int kChats = 5;
    constexpr int kPerChat = 2000;
    auto first = joinedClient();
    seed(*first, kChats, kPerChat);
    // The restart makes the client load its chats from the database, where seed put them.
    first->restart();
    ASSERT_TRUE(first->waitJoined()) << first->logText();
    ASSERT_EQ(first->state->conversations().all().size(), kChats);
    // Only the newest page of each chat is in memory; the backup still holds all of them.
    EXPECT_LT(first->state->conversations().all()[0].messages.size(), kPerChat);

    const QString phrase = phraseOf(*first);
    const QString archiveChat = QStringLiteral("c2003");
    const QByteArray archive = readAll(awaitTask(first->state->backups().exportChatArchive(archiveChat)));
    const QByteArray file = readAll(awaitTask(first->state->backups().exportBackupToFile()));
    // The two forms carry different first lines, QVLC1 for one chat and QVLB1 for the whole
    // backup. An export that failed reads as empty and stops the test here too.
    ASSERT_TRUE(archive.startsWith("QVLC1\n")) << first->logText();
    ASSERT_TRUE(file.startsWith("QVLB1\n")) << first->logText();
    ASSERT_TRUE(awaitTask(first->state->backups().backupToRelay())) << first->logText();
    // The client runs on the test's clock, which stands still unless a test advances it, so the
    // time can be compared exactly, both in memory and as stored.
    EXPECT_EQ(first->state->backups().lastRelayBackup(), first->clock.nowMs());
    EXPECT_EQ(first->stored(secure_keys::lastRelayBackup), QString::number(first->clock.nowMs()));
    // The relay's copy as it is now is the yardstick for the rest of the test: equal later means
    // untouched, different means replaced.
    const std::string uploaded = account(first->state->account().accountId())->backup.value_or(std::string());
    ASSERT_FALSE(uploaded.empty());
    // The first device finishes its shutdown before the second one boots on the same account, so
    // nothing it does later can alter the relay's copy.
    awaitTask(first->state->shutdown());
    first->state.reset();

    auto fresh = client();
    fresh->boot();
    ASSERT_EQ(awaitTask(fresh->state->restoreFromPhrase(phrase)), std::nullopt);
    ASSERT_TRUE(fresh->waitJoined()) << fresh->logText();

    // Not restored yet: nothing may replace the relay's copy, not even turning backups on.
    EXPECT_FALSE(awaitTask(fresh->state->backups().backupToRelay()));
    awaitTask(fresh->state->backups().setRelayBackupEnabled(true));
    // The direct call above accounts for one held entry and turning the setting on starts an
    // upload of its own for the second. That upload may outlast the awaited task, hence the wait.
    EXPECT_TRUE(spinUntil([&] { return fresh->loggedCount("backup", "relay_held") == 2; }, kNetworkWaitMs));
    EXPECT_EQ(account(fresh->state->account().accountId())->backup, uploaded);

    // A chat archive restores its one conversation.
    EXPECT_EQ(awaitTask(fresh->state->backups().importBackupFromBytes(archive)), kPerChat);
    ASSERT_EQ(fresh->state->conversations().all().size(), 1);
    EXPECT_EQ(storedCount(*fresh, archiveChat), kPerChat);

    // The relay backup restores every conversation and message, the archived chat once: the answer
    // counts what was added, not the archived chat's messages again.
    EXPECT_EQ(awaitTask(fresh->state->backups().restoreFromRelay()), (kChats - 1) * kPerChat)
        << fresh->logText();
    ASSERT_EQ(fresh->state->conversations().all().size(), kChats);
    for (int i = 0; i < kChats; ++i) {
        const QString id = QStringLiteral("c%1").arg(2000 + i);
        ASSERT_TRUE(byId(*fresh, id)) << id.toStdString();
        EXPECT_EQ(byId(*fresh, id)->contact.nickname, QStringLiteral("Friend %1").arg(i));
        EXPECT_EQ(storedCount(*fresh, id), kPerChat) << id.toStdString();
    }
    const auto all = awaitTask(fresh->state->messageStore().loadAllMessages(QStringLiteral("c2001")));
    EXPECT_EQ(all.front().text, QStringLiteral("chat 1 line 0"));
    EXPECT_EQ(all.back().text, QStringLiteral("chat 1 line %1").arg(kPerChat - 1));

    // The file is the same backup: it adds nothing and says so.
    EXPECT_EQ(awaitTask(fresh->state->backups().importBackupFromBytes(file)), 0);
    EXPECT_EQ(storedCount(*fresh, QStringLiteral("c2000")), kPerChat);

    // Restored: uploads go through again.
    EXPECT_TRUE(awaitTask(fresh->state->backups().backupToRelay())) << fresh->logText();
    // A changed copy on the relay proves that the upload arrived, beyond the call having answered
    // true.
    EXPECT_NE(account(fresh->state->account().accountId())->backup, uploaded);
}

TEST_F(BackupTest, RestoredDeviceUploadsWhenTheRelayHasNoBackup)
{
    // This device never makes a backup, so the relay knows the account but has nothing that an
    // upload could overwrite.
    auto first = joinedClient();
    const QString phrase = phraseOf(*first);
    awaitTask(first->state->shutdown());
    first->state.reset();

    auto fresh = client();
    fresh->boot();
    ASSERT_EQ(awaitTask(fresh->state->restoreFromPhrase(phrase)), std::nullopt);
    ASSERT_TRUE(fresh->waitJoined()) << fresh->logText();
    // Restoring from the phrase sets the hold by itself. The upload below then finds no copy on
    // the relay to protect and lifts it, where the previous test, with a copy present, was
    // refused.
    EXPECT_EQ(fresh->stored(Backups::kHoldKey), QStringLiteral("1"));
    EXPECT_TRUE(awaitTask(fresh->state->backups().backupToRelay())) << fresh->logText();
    // The key is gone altogether after the hold is lifted, not stored as a zero, so its presence
    // is what counts.
    EXPECT_FALSE(fresh->stored(Backups::kHoldKey));
    EXPECT_FALSE(fresh->logged("backup", "relay_held"));
}

// A device restored from the phrase shows the names the first one showed: the handle learnt for a
// contact, the name the user gave another, and the user's own handle.
TEST_F(BackupTest, ARestoreBringsBackTheHandlesAndNamesTheBackupHolds)
{
    const QString bob = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
    const QString may = QStringLiteral("6a1f9e2d-3c4b-4d5e-8f9a-1b2c3d4e5f6a");
    auto first = joinedClient();
    ASSERT_EQ(first->state->account().setHandle(QStringLiteral("asha_k")), std::nullopt);
    ASSERT_EQ(awaitTask(first->state->conversations().addContactById(bob)), std::nullopt);
    ASSERT_EQ(awaitTask(first->state->conversations().addContactById(may)), std::nullopt);
    first->state->peers().learnHandle(bob, QStringLiteral("bob_r"));
    first->state->peers().learnHandle(may, QStringLiteral("may_t"));
    const Conversation* mayChat = conversationWith(*first, may);
    ASSERT_TRUE(mayChat);
    awaitTask(first->state->conversations().renameContact(mayChat->contact.id, QStringLiteral("Aunt May")));
    // Finds the chat by account and not by chat id, so the same check works on both devices
    // whatever local id each gave the contact. A missing chat gives an empty string, which fails
    // the comparison without a crash.
    const auto shown = [](const TestClient& c, const QString& account) {
        const Conversation* chat = conversationWith(c, account);
        return chat ? c.state->conversations().contactDisplay(chat->contact) : QString();
    };
    ASSERT_EQ(shown(*first, bob), QStringLiteral(":bob_r"));
    // The name the user gave wins over the learnt handle may_t.
    ASSERT_EQ(shown(*first, may), QStringLiteral(":Aunt May"));
    const QByteArray file = readAll(awaitTask(first->state->backups().exportBackupToFile()));
    ASSERT_TRUE(file.startsWith("QVLB1\n")) << first->logText();
    const QString phrase = phraseOf(*first);
    awaitTask(first->state->shutdown());
    first->state.reset();

    auto fresh = client();
    fresh->boot();
    ASSERT_EQ(awaitTask(fresh->state->restoreFromPhrase(phrase)), std::nullopt);
    ASSERT_TRUE(fresh->waitJoined()) << fresh->logText();
    // The answer counts messages, and neither chat has one, so 0 is right here even though
    // contacts, names and the handle are restored.
    ASSERT_EQ(awaitTask(fresh->state->backups().importBackupFromBytes(file)), 0) << fresh->logText();
    EXPECT_EQ(shown(*fresh, bob), QStringLiteral(":bob_r"));
    EXPECT_EQ(shown(*fresh, may), QStringLiteral(":Aunt May"));
    EXPECT_EQ(fresh->state->account().handle(), QStringLiteral("asha_k"));

    // Kept across a restart.
    awaitTask(fresh->state->core().waitIdle());
    fresh->restart();
    ASSERT_TRUE(fresh->waitJoined()) << fresh->logText();
    EXPECT_EQ(shown(*fresh, bob), QStringLiteral(":bob_r"));
    EXPECT_EQ(shown(*fresh, may), QStringLiteral(":Aunt May"));
    EXPECT_EQ(fresh->state->account().handle(), QStringLiteral("asha_k"));
}

TEST_F(BackupTest, ImportIntoChatsThatShareIdsKeepsEveryoneApart)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString bobChat = contact(*alice, *bob); // c1000 on Alice's device
    alice->state->messenger().sendMessage(bobChat, QStringLiteral("to bob"));
    ASSERT_TRUE(
        spinUntil([&] { return hasStored(*alice, bobChat, QStringLiteral("to bob")); }, kNetworkWaitMs));

    // Another device of Alice's account wrote a backup where c1000 is Carol and its messages reuse
    // the ids of Alice's own.
    QString mineId;
    // The id is given out when the message is sent, so it is looked up here to build the clash on
    // purpose.
    for (const Message& m : byId(*alice, bobChat)->messages) {
        if (m.text == QStringLiteral("to bob"))
            mineId = m.id;
    }
    Contact carolContact;
    carolContact.id = bobChat;
    carolContact.nickname = QStringLiteral("Carol");
    // The account id is what tells the import that this c1000 is someone other than Bob; the chat
    // id and the message id both match his.
    carolContact.accountId = accountOf(*carol);
    Message carolMessage(
        mineId, QStringLiteral("from carol"), false, QDateTime::fromMSecsSinceEpoch(kStartWallMs - 5000));
    // The timer of 600 seconds is filed under the backup's c1000 and has to follow Carol to the id
    // she gets on this device.
    const Json data = backup::backupJson(1, {carolContact}, {{bobChat, {carolMessage}}}, {{bobChat, 600}});
    const QByteArray bytes
        = backup::seal(backup::Form::file, data, QuorvelIdentity::deriveBackupKey(phraseOf(*alice)));

    // The second import of the same bytes adds nothing.
    for (int round = 0; round < 2; ++round) {
        // The first round adds Carol's one message. In the second she already lives under another
        // id, so the import has to find her by account and her message in that chat, or it would
        // add both again.
        EXPECT_EQ(awaitTask(alice->state->backups().importBackupFromBytes(bytes)), round == 0 ? 1 : 0)
            << alice->logText();
        ASSERT_EQ(alice->state->conversations().all().size(), 2);
        EXPECT_EQ(texts(*alice, accountOf(*bob), true), QStringList{QStringLiteral("to bob")});
        EXPECT_EQ(texts(*alice, accountOf(*carol)), QStringList{QStringLiteral("from carol")});
    }
    const Conversation* carolChat = conversationWith(*alice, accountOf(*carol));
    ASSERT_TRUE(carolChat);
    EXPECT_NE(carolChat->contact.id, bobChat);
    EXPECT_EQ(
        alice->state->conversations().disappearingTimers().value(carolChat->contact.id).value_or(0), 600);
    // Had the timer been taken over by chat id alone, it would have landed on Bob, whose chat has
    // none.
    EXPECT_FALSE(alice->state->conversations().disappearingTimers().value(bobChat));

    // Under another phrase nothing opens and nothing changes.
    const QByteArray foreign
        = backup::seal(backup::Form::file, data, QuorvelIdentity::deriveBackupKey(phraseOf(*bob)));
    // The contents are the same as before and only the key differs, so the refusal comes from the
    // phrase. It answers nullopt, not 0.
    EXPECT_EQ(awaitTask(alice->state->backups().importBackupFromBytes(foreign)), std::nullopt);
    EXPECT_TRUE(alice->logged("backup", "import_fail"));
    EXPECT_EQ(alice->state->conversations().all().size(), 2);
}

// Texts keep arriving while backups are imported one after another: every one of them is stored once
// and stays in the chat in memory, however the imports' reloads fall between them.
TEST_F(BackupTest, TextsArrivingDuringAnImportAreAllKept)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    contact(*alice, *bob);
    const QString toAlice = contact(*bob, *alice);
    bob->state->messenger().sendMessage(toAlice, QStringLiteral("hello"));
    // Waits for the first text so that Alice's chat with Bob works before the imports begin to
    // compete with it.
    ASSERT_TRUE(spinUntil([&] { return texts(*alice, accountOf(*bob), false).size() == 1; }, kNetworkWaitMs));

    Contact other;
    other.id = QStringLiteral("c5000");
    other.nickname = QStringLiteral("Other");
    QList<Message> history;
    for (int i = 0; i < 200; ++i)
        history.append(Message(QStringLiteral("m%1").arg(9000 + i), QStringLiteral("old %1").arg(i), true,
            QDateTime::fromMSecsSinceEpoch(kStartWallMs - 100000 + i)));
    const QByteArray bytes
        = backup::seal(backup::Form::file, backup::backupJson(1, {other}, {{other.id, history}}, {}),
            QuorvelIdentity::deriveBackupKey(phraseOf(*alice)));

    constexpr int kTexts = 60;
    // The list holds what was sent, in order, and is also the expected result: 61 texts, the
    // greeting and 60 more.
    QStringList sent{QStringLiteral("hello")};
    for (int i = 0; i < kTexts; ++i) {
        sent << QStringLiteral("during %1").arg(i);
        bob->state->messenger().sendMessage(toAlice, sent.last());
    }
    int imports = 0;
    // Ends once all texts are in or after 200 imports, so a lost text leads to the failure below
    // and not to an endless loop.
    while (texts(*alice, accountOf(*bob), false).size() < sent.size() && imports < 200) {
        // This tests that there is an answer, not that it is above zero: the first import adds 200
        // messages and the repeats answer 0, which passes as well.
        ASSERT_TRUE(awaitTask(alice->state->backups().importBackupFromBytes(bytes))) << alice->logText();
        ++imports;
    }
    // Memory and database fill at different moments, so both are waited for. The comparison is "at
    // least", so a duplicate doesn't hang the wait but shows up in the exact checks that follow.
    ASSERT_TRUE(spinUntil(
        [&] {
            return texts(*alice, accountOf(*bob), false).size() >= sent.size()
                && storedCount(*alice, conversationWith(*alice, accountOf(*bob))->contact.id) >= sent.size();
        },
        kNetworkWaitMs))
        << texts(*alice, accountOf(*bob), false).size() << " after " << imports << " imports";
    EXPECT_EQ(texts(*alice, accountOf(*bob), false), sent);
    const QString chat = conversationWith(*alice, accountOf(*bob))->contact.id;
    QStringList stored;
    // A set drops repeats, so its size equals the number sent only if each stored text has an id
    // of its own.
    QSet<QString> ids;
    for (const Message& m : awaitTask(alice->state->messageStore().loadAllMessages(chat))) {
        if (!m.mine) {
            stored << m.text;
            ids.insert(m.id);
        }
    }
    EXPECT_EQ(stored, sent);
    EXPECT_EQ(ids.size(), sent.size());
}

TEST_F(BackupTest, ImportTakesOnlyContactsAndTimersThatHoldAcrossARestart)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString bobChat = contact(*alice, *bob);
    const QString carolChat = contact(*alice, *carol);
    // The backup says nothing of this timer, so it shows whether an import leaves existing timers
    // alone.
    awaitTask(alice->state->conversations().setDisappearing(carolChat, 3600));

    // Written by a device or program that put numbers out of every range, the user's own account, an
    // account id that is a path, and a message list under no contact.
    const Json contacts = Json::array({Json{{"id", "cB"}, {"nickname", "Bob"}, {"account", accountOf(*bob)}},
        Json{{"id", "cSelf"}, {"nickname", "Me"}, {"account", accountOf(*alice).toUpper()}},
        Json{{"id", "cBad"}, {"nickname", "X"}, {"account", "../../keys"}}});
    Json messages = Json::object();
    // Built as raw JSON because the values are not ones the typed backup builder could carry. The
    // status numbers are absurd, yet the message itself is good and has to be kept.
    messages["cB"] = Json::array({Json{{"id", "m1"}, {"text", "old line"}, {"mine", true},
        {"t", kStartWallMs - 60'000}, {"st", 1e300}, {"mk", -1e300}}});
    messages["cSelf"] = Json::array({Json{{"id", "m2"}, {"text", "to myself"}}});
    messages["cBad"] = Json::array({Json{{"id", "m3"}, {"text", "bad"}}});
    messages["ghost"] = Json::array({Json{{"id", "m4"}, {"text", "invisible"}}});
    const Json data{{"v", 1}, {"created", 1}, {"contacts", contacts}, {"messages", messages},
        {"disappearing", Json{{"cB", 1e300}, {"cSelf", 60}}}};
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("b.quorvel"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            backup::seal(backup::Form::file, data, QuorvelIdentity::deriveBackupKey(phraseOf(*alice))));
    }
    // Of the four messages only Bob's "old line" counts. It lands in his existing chat because cB
    // carries his account.
    EXPECT_EQ(awaitTask(alice->state->backups().importBackupFromFile(path)), 1) << alice->logText();
    EXPECT_TRUE(alice->logged("backup", "import_skipped"));
    ASSERT_EQ(alice->state->conversations().all().size(), 2);
    EXPECT_TRUE(hasStored(*alice, bobChat, QStringLiteral("old line")));
    for (const char* id : {"cSelf", "cBad", "ghost"})
        EXPECT_EQ(storedCount(*alice, QString::fromLatin1(id)), 0) << id;

    // Goes through the client's state at each call, so it also works after a restart.
    const auto timers = [&] { return alice->state->conversations().disappearingTimers(); };
    // 1e300 is cut down to the longest timer allowed instead of being dropped, and that value must
    // load again after a restart.
    EXPECT_EQ(timers().value(bobChat), payload::kMaxTimerSeconds);
    EXPECT_EQ(timers().value(carolChat), 3600);
    alice->restart();
    ASSERT_TRUE(alice->waitJoined()) << alice->logText();
    EXPECT_EQ(timers().value(bobChat), payload::kMaxTimerSeconds);
    EXPECT_EQ(timers().value(carolChat), 3600);
    // Changing one timer and restarting shows that saving it does not lose the imported one.
    awaitTask(alice->state->conversations().setDisappearing(carolChat, 60));
    alice->restart();
    EXPECT_EQ(timers().value(bobChat), payload::kMaxTimerSeconds);
    EXPECT_EQ(timers().value(carolChat), 60);

    // A file far larger than any backup is refused before it is read.
    {
        QFile huge(dir.filePath(QStringLiteral("huge.quorvel")));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        huge.write("QVLB1\n");
        // The first line is that of a real backup and the file is stretched to 1 GiB, so only its
        // size gives it away.
        ASSERT_TRUE(huge.resize(qint64(1) << 30));
    }
    EXPECT_EQ(
        awaitTask(alice->state->backups().importBackupFromFile(dir.filePath(QStringLiteral("huge.quorvel")))),
        std::nullopt);
    EXPECT_TRUE(alice->logged("backup", "import_fail"));
}

TEST_F(BackupTest, ARelayWithoutTheBackupRouteIsAFailureNotAnEmptyBackup)
{
    auto c = joinedClient();
    // This client was not restored from a phrase, so the hold is set by hand.
    awaitTask(c->state->backups().holdRelayBackups());
    server->switches().failures = {{"GET", "/api/backup", "status", 404, "<html>Not Found</html>", -1}};
    // An HTML 404 comes from a server that doesn't know the route. Taking it for "no backup" would
    // answer 0 and lift the hold, and an upload could then replace a copy that does exist.
    EXPECT_EQ(awaitTask(c->state->backups().restoreFromRelay()), std::nullopt);
    EXPECT_TRUE(c->logged("backup", "relay_restore_fail"));
    EXPECT_EQ(c->state->backups().restoreError(), QString::fromUtf8(Backups::kRelayRefusedText));
    EXPECT_FALSE(c->logged("backup", "relay_restore_empty"));
    // An answer that is no backup, or more than any backup, is named as such.
    for (const auto& [body, why] :
        {std::pair<std::string, const char*>{"{\"ciphertext\":\"@@@\"}", Backups::kRelayNotBackupText},
            {"{\"ciphertext\":\"AAAA\"}", Backups::kNotBackupText}}) {
        // The first body is already refused as an answer of the relay; the second passes that
        // stage and is refused as a backup, so each has its own text.
        server->switches().failures = {{"GET", "/api/backup", "status", 200, body, -1}};
        EXPECT_EQ(awaitTask(c->state->backups().restoreFromRelay()), std::nullopt) << body;
        EXPECT_EQ(c->state->backups().restoreError(), QString::fromUtf8(why)) << body;
    }
    server->switches().failures = {{"GET", "/api/backup", "status", 404, "<html>Not Found</html>", -1}};
    // None of the failed attempts may lift the hold.
    EXPECT_EQ(c->stored(Backups::kHoldKey), QStringLiteral("1"));

    // The relay's own answer for an account without a backup still means there is none.
    server->switches().failures.clear();
    EXPECT_EQ(awaitTask(c->state->backups().restoreFromRelay()), 0) << c->logText();
    EXPECT_TRUE(c->logged("backup", "relay_restore_empty"));
    EXPECT_FALSE(c->stored(Backups::kHoldKey));
}

TEST_F(BackupTest, AutomaticBackupRunsOnAPauseADayAfterTheLastOne)
{
    auto c = joinedClient();
    awaitTask(c->state->backups().setRelayBackupEnabled(true));
    EXPECT_EQ(c->stored(secure_keys::relayBackup), QStringLiteral("1"));
    // Turning the setting on uploads at once, which gives the starting time for the rest of the
    // test.
    ASSERT_TRUE(spinUntil([&] { return c->loggedCount("backup", "relay_ok") == 1; }, kNetworkWaitMs))
        << c->logText();
    const qint64 last = c->state->backups().lastRelayBackup();
    ASSERT_EQ(last, c->clock.nowMs());

    // One millisecond short of the age, the first call must do nothing. The next millisecond makes
    // the age exact, and that is already enough for the second call.
    ASSERT_TRUE(c->advanceOffline(Backups::kAutoBackupAgeMs - 1)) << c->logText();
    c->state->backups().maybeAutoBackup();
    c->clock.advance(1);
    c->state->backups().maybeAutoBackup();
    ASSERT_TRUE(spinUntil([&] { return c->loggedCount("backup", "relay_ok") >= 2; }, kNetworkWaitMs));
    // The wait gives a wrong third upload time to show itself before the exact count.
    spinFor(300);
    EXPECT_EQ(c->loggedCount("backup", "relay_ok"), 2);
    // Had the first call uploaded, this would be one millisecond less.
    EXPECT_EQ(c->state->backups().lastRelayBackup(), last + Backups::kAutoBackupAgeMs);

    // Turned off, a pause long after does nothing.
    awaitTask(c->state->backups().setRelayBackupEnabled(false));
    ASSERT_TRUE(c->advanceOffline(2 * Backups::kAutoBackupAgeMs)) << c->logText();
    c->state->backups().maybeAutoBackup();
    // There is no event to wait for when nothing should happen, so the test allows time for an
    // unwanted upload.
    spinFor(300);
    // (The session log keeps no events that old; the time of the last backup tells.)
    EXPECT_EQ(c->state->backups().lastRelayBackup(), last + Backups::kAutoBackupAgeMs);

    // A stored time at the far end of the range is simply long ago, not a difference that runs over.
    awaitTask(c->state->backups().setRelayBackupEnabled(true));
    // The upload started by turning the setting on must be done first, or it could write its own
    // time over the value stored next.
    ASSERT_TRUE(
        spinUntil([&] { return c->state->backups().lastRelayBackup() == c->clock.nowMs(); }, kNetworkWaitMs))
        << c->logText();
    // Written straight to the store, behind the component's back, so a restart is needed before it
    // takes notice.
    awaitTask(c->state->secureStore()._w(
        secure_keys::lastRelayBackup, QString::number(std::numeric_limits<qint64>::min())));
    c->restart();
    ASSERT_TRUE(c->waitJoined()) << c->logText();
    ASSERT_EQ(c->state->backups().lastRelayBackup(), std::numeric_limits<qint64>::min());
    // The current time minus the smallest 64-bit number doesn't fit in 64 bits. The age has to be
    // judged without that subtraction, and the backup is due.
    c->state->backups().maybeAutoBackup();
    EXPECT_TRUE(
        spinUntil([&] { return c->state->backups().lastRelayBackup() == c->clock.nowMs(); }, kNetworkWaitMs))
        << c->logText();
}

TEST_F(BackupTest, TranscriptOfAConversationIsWrittenToTmp)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString chat = contact(*alice, *bob);
    alice->state->messenger().sendMessage(chat, QStringLiteral("line one"));
    ASSERT_TRUE(
        spinUntil([&] { return hasStored(*alice, chat, QStringLiteral("line one")); }, kNetworkWaitMs));
    const auto path = awaitTask(alice->state->backups().exportChatTranscript(chat));
    ASSERT_TRUE(path) << alice->logText();
    EXPECT_TRUE(path->contains(QStringLiteral("/tmp/quorvel_chat_")));
    const QString text = QString::fromUtf8(readAll(path));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Quorvel \u2014 chat export\n")));
    // Only the end of the line is compared, so the time in front of the bracket can be anything.
    // The user's own messages appear under "Me".
    EXPECT_TRUE(text.endsWith(QStringLiteral("] Me: line one\n"))) << text.toStdString();
    EXPECT_TRUE(alice->logged("msg", "export_chat"));
}

} // namespace
} // namespace statetest
