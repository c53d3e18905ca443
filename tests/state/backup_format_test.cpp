// The sealed backup forms under the backup key, the import's reading and id mapping, file names and
// the transcript layout.
#include "state/account/backup_format.h"

#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/quorvel_identity.h"
#include "state/vocabulary/payload_codec.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Read and parsed once, on the first call, then shared as const so that no test can alter it for
// another. If the file is missing the static stays uninitialised, so the next call tries again and
// that test fails with the same message.
const Json& known()
{
    static const Json data = [] {
        QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/state/backup_known.json"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("missing backup_known.json");
        return json::parse(file.readAll());
    }();
    return data;
}

QString text(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

// The time is fixed to UTC, so equality and the transcript times do not depend on the zone of the
// machine running the tests.
Message msg(const QString& id, const QString& body, qint64 ms, bool mine = false)
{
    return Message(id, body, mine, QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()));
}

// The handle follows from the nickname: "Ann" gives "@ann". Leaving the account out makes an
// offline contact, which an import cannot match by account.
Contact contact(const QString& id, const QString& nickname, std::optional<QString> account = std::nullopt)
{
    Contact c;
    c.id = id;
    c.nickname = nickname;
    c.handle = QStringLiteral("@") + nickname.toLower();
    c.accountId = std::move(account);
    return c;
}

TEST(BackupForms, KeyFromThePhraseOpensAFileSealedElsewhere)
{
    // Checks the derivation against a stored key first, so a failure to open the file below can be
    // told from a wrong key.
    const QString key = QuorvelIdentity::deriveBackupKey(text(known()["phrase"]));
    EXPECT_EQ(key, text(known()["backupKey"]));

    const QByteArray file = codec::fromBase64(text(known()["file_b64"]));
    const Json root = backup::open(file, key);
    EXPECT_EQ(root, json::parse(text(known()["plain"]).toUtf8()));

    const backup::Contents contents = backup::parse(root);
    ASSERT_EQ(contents.contacts.size(), 1);
    EXPECT_EQ(contents.contacts[0].accountId, QStringLiteral("acct-ann"));
    EXPECT_EQ(contents.messageCount, 2);
    // The accented letter shows that text outside ASCII comes through the sealing and the JSON
    // unchanged.
    EXPECT_EQ(contents.messages[0].second[1].text, QStringLiteral("hi \u00e9"));

    // The same bytes without the magic are a relay backup.
    EXPECT_EQ(backup::open(file.mid(6), key), root);
    const QString other = QuorvelIdentity::deriveBackupKey(text(known()["otherPhrase"]));
    // A wrong key is found out by authentication and throws; it never yields garbage that might be
    // parsed.
    EXPECT_THROW(backup::open(file, other), MediaAuthError);
}

TEST(BackupForms, AllThreeFormsRoundTripUnderOnePhraseOnly)
{
    const QString key = text(known()["backupKey"]);
    const QString other = QuorvelIdentity::deriveBackupKey(text(known()["otherPhrase"]));
    const Json data = backup::backupJson(1000, {contact(QStringLiteral("c1"), QStringLiteral("Ann"))},
        {{QStringLiteral("c1"), {msg(QStringLiteral("m1"), QStringLiteral("hi"), 5)}}},
        {{QStringLiteral("c1"), 60}});
    // These 40 bytes pin the start of the format: the version first, the order of the keys, and no
    // spaces between them.
    EXPECT_EQ(json::dump(data).left(40), QByteArray(R"({"v":1,"created":1000,"contacts":[{"id":)"));

    // The relay form has no prefix at all, so open() has to tell the forms apart by their first
    // bytes.
    const struct {
        backup::Form form;
        QByteArray prefix;
    } cases[]
        = {{backup::Form::relay, {}}, {backup::Form::file, "QVLB1\n"}, {backup::Form::archive, "QVLC1\n"}};
    for (const auto& c : cases) {
        const QByteArray sealed = backup::seal(c.form, data, key);
        EXPECT_TRUE(sealed.startsWith(c.prefix));
        // The sealed size is the prefix, the JSON and a fixed overhead, so the data is neither
        // padded nor compressed. A change to either would show here.
        EXPECT_EQ(sealed.size(), c.prefix.size() + json::dump(data).size() + MediaCrypto::kOverhead);
        EXPECT_EQ(backup::open(sealed, key), data);
        EXPECT_THROW(backup::open(sealed, other), MediaAuthError);
        QByteArray damaged = sealed;
        // Flipping a single bit in the last byte is enough to fail authentication.
        damaged[damaged.size() - 1] = char(damaged.back() ^ 1);
        EXPECT_THROW(backup::open(damaged, key), MediaAuthError);
    }
    // A sealed value that is not an object is refused.
    EXPECT_THROW(backup::open(MediaCrypto::sealWithKey("[1]", key), key), json::JsonError);
}

TEST(BackupImport, ReadsContactsMessagesAndTimers)
{
    // Mixes good entries with ones of the wrong type: the contact 7, the message 3, the list
    // "junk" and the timer "x". Each is passed over without losing its neighbours.
    const Json root = json::parse(R"({"contacts":[{"id":"c1"},{"id":"c2","nickname":"Bo","account":"acc2"},7],
        "messages":{"c1":[{"id":"m1","t":5},3],"c2":"junk"},
        "disappearing":{"c1":30.9,"c2":0,"c3":-5,"c4":"x"}})");
    const backup::Contents contents = backup::parse(root);
    ASSERT_EQ(contents.contacts.size(), 2);
    // A contact with only an id is still taken; its nickname falls back to "Contact" and its
    // handle stays empty.
    EXPECT_EQ(contents.contacts[0].nickname, QStringLiteral("Contact"));
    EXPECT_EQ(contents.contacts[0].handle, QString());
    EXPECT_FALSE(contents.contacts[0].accountId);
    EXPECT_EQ(contents.contacts[1].accountId, QStringLiteral("acc2"));
    EXPECT_EQ(contents.messageCount, 1);
    ASSERT_EQ(contents.messages.size(), 2);
    // "junk" is not a list, yet c2 keeps its entry, with no messages in it.
    EXPECT_TRUE(contents.messages[1].second.isEmpty());
    // Zero and negative timers leave the conversation's timer as it was.
    ASSERT_EQ(contents.disappearing.size(), 1);
    // 30.9 is cut down to whole seconds, not rounded up to 31.
    EXPECT_EQ(contents.disappearing[0], (QPair<QString, qint64>{QStringLiteral("c1"), 30}));

    // Two faults do end the import: no contacts list at all, and a contact whose id is not text.
    // Compare the contact 7 above, which is only skipped.
    EXPECT_THROW(backup::parse(json::parse(R"({"messages":{}})")), json::JsonError);
    EXPECT_THROW(backup::parse(json::parse(R"({"contacts":[{"id":5}]})")), json::JsonError);
}

// The names follow the keys an earlier version reads, which stay as they were; a backup without them
// reads as one with no names, and what is not text among them is left out, not fatal.
TEST(BackupImport, NamesAreReadBesideTheEarlierKeysInBothDirections)
{
    const QString peer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
    const QString own = QStringLiteral("5d3c2b1a-0000-4000-8000-0000000000aa");
    const QList<Contact> contacts{contact(QStringLiteral("c1"), QStringLiteral("Bo"), peer)};
    // Taken before the names are put in, and kept as the reference for what the earlier keys must
    // still hold.
    const Json earlier = backup::backupJson(7, contacts, {{QStringLiteral("c1"), {}}}, {});
    Json data = earlier;
    backup::Names names;
    names.handles = {{peer, QStringLiteral("bo_r")}, {own, QStringLiteral("me")}};
    names.renamed = {QStringLiteral("c1"), QStringLiteral("gone")};
    names.ownHandle = QStringLiteral("asha_k");
    backup::putNames(data, names);

    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it)
        keys.push_back(it.key());
    // The order is compared too: the three new keys come after the old ones, so the beginning of
    // the JSON stays as it was.
    EXPECT_EQ(keys,
        (std::vector<std::string>{
            "v", "created", "contacts", "messages", "disappearing", "handles", "renamed", "own_handle"}));
    for (const char* key : {"v", "created", "contacts", "messages", "disappearing"})
        EXPECT_EQ(data[key], earlier[key]) << key;

    backup::Contents contents = backup::parse(data);
    EXPECT_EQ(contents.names, names);
    EXPECT_EQ(backup::parse(earlier).names, backup::Names());
    // Only the names of contacts taken in and of accounts other than the user's own.
    const backup::Skipped skipped = backup::vet(contents, own);
    // The handle stored under the user's own account is the one dropped and counted. "gone" leaves
    // the renamed list as well, because no contact in the backup has that id.
    EXPECT_EQ(skipped.handles, 1);
    EXPECT_EQ(contents.names.handles, (QList<QPair<QString, QString>>{{peer, QStringLiteral("bo_r")}}));
    EXPECT_EQ(contents.names.renamed, QStringList{QStringLiteral("c1")});
    EXPECT_EQ(contents.names.ownHandle, QStringLiteral("asha_k"));

    const Json odd
        = json::parse(R"({"contacts":[],"handles":{"a":5,"b":"bee"},"renamed":["c1",2],"own_handle":3})");
    const backup::Names oddNames = backup::parse(odd).names;
    // Entries are judged one at a time: "a" is lost for its number while "b" stays, and likewise 2
    // is lost from the renamed list beside "c1".
    EXPECT_EQ(
        oddNames.handles, (QList<QPair<QString, QString>>{{QStringLiteral("b"), QStringLiteral("bee")}}));
    EXPECT_EQ(oddNames.renamed, QStringList{QStringLiteral("c1")});
    EXPECT_FALSE(oddNames.ownHandle);
    // Here the containers themselves have the wrong type, a list for an object and the reverse,
    // and both read as holding no names.
    EXPECT_EQ(
        backup::parse(json::parse(R"({"contacts":[],"handles":[],"renamed":{}})")).names, backup::Names());
}

TEST(BackupImport, NumbersOutOfRangeAreClampedAndCostNothingElse)
{
    // The numbers cover values far beyond any integer, fractions, and 18446744073709551615, the
    // largest unsigned 64-bit value. A plain cast would turn that one into -1, so it has to be
    // compared before it is converted.
    const Json root = json::parse(R"({"contacts":[{"id":"c1"}],
        "messages":{"c1":[{"id":"m1","st":1e300,"mk":-1e300},
            {"id":"m2","st":18446744073709551615,"mk":12,"exp":1e300,"sz":1e19},
            {"id":"m3","st":-7.5,"mk":4.9}]},
        "disappearing":{"c1":1e300,"c2":-1e300,"c3":9.3e15,"c4":31536000.5,"c5":18446744073709551615,"c6":90.9}})");
    const backup::Contents contents = backup::parse(root);
    ASSERT_EQ(contents.messages.size(), 1);
    const QList<Message>& list = contents.messages[0].second;
    ASSERT_EQ(list.size(), 3);
    // Status is held to its range at both ends: 1e300 becomes read, and -7.5 in the third message
    // becomes sending.
    EXPECT_EQ(list[0].status, MessageStatus::read);
    EXPECT_EQ(list[0].mediaKind, MediaKind::none);
    EXPECT_EQ(list[1].status, MessageStatus::read);
    EXPECT_EQ(list[1].mediaKind, MediaKind::poll);
    // 1e300 and 1e19 both lie above the largest qint64, about 9.2e18, and stop there instead of
    // wrapping to a negative time or size.
    EXPECT_EQ(list[1].expiresAt, std::numeric_limits<qint64>::max());
    EXPECT_EQ(list[1].mediaSize, std::numeric_limits<qint64>::max());
    EXPECT_EQ(list[2].status, MessageStatus::sending);
    // 4.9 is cut to 4 before it is taken as a kind.
    EXPECT_EQ(list[2].mediaKind, MediaKind::location);

    // Timers as a received one is: cut to the longest timer; none at or below 0.
    const QList<QPair<QString, qint64>> timers = {{QStringLiteral("c1"), payload::kMaxTimerSeconds},
        {QStringLiteral("c3"), payload::kMaxTimerSeconds}, {QStringLiteral("c4"), payload::kMaxTimerSeconds},
        {QStringLiteral("c5"), payload::kMaxTimerSeconds}, {QStringLiteral("c6"), 90}};
    EXPECT_EQ(contents.disappearing, timers);
}

TEST(BackupImport, WhatIsNotAContactIsLeftOutAndCounted)
{
    const QString own = QStringLiteral("5d3c2b1a-0000-4000-8000-0000000000aa");
    // Six of the nine are to go: c2 for a path as its account, c3 for line breaks in it, c4
    // because it is the user's own account in upper case, then an id with a slash, one with a
    // control character, and an empty one. The group id with its colon and the short account of c7
    // are accepted.
    const Json root = json::parse(R"({"contacts":[
        {"id":"c1","account":"5d3c2b1a-0000-4000-8000-00000000000b"},
        {"id":"c2","account":"../../keys"},
        {"id":"c3","account":"00ff\r\nX-Injected: 1"},
        {"id":"c4","account":"5D3C2B1A-0000-4000-8000-0000000000AA"},
        {"id":"c/5"},
        {"id":"c6\u0007"},
        {"id":""},
        {"id":"g:team"},
        {"id":"c7","account":"00ff10"}],
        "messages":{"c1":[{"id":"m1"}],"c2":[{"id":"m1"},{"id":"m2"}],"nobody":[{"id":"m1"}],"g:team":[]},
        "disappearing":{"c1":60,"c2":60,"nobody":60}})");
    backup::Contents contents = backup::parse(root);
    // parse() takes everything in, 1 + 2 + 1 + 0 messages; leaving things out is the work of vet()
    // alone.
    ASSERT_EQ(contents.messageCount, 4);
    const backup::Skipped skipped = backup::vet(contents, own);
    EXPECT_EQ(skipped.contacts, 6);
    // The lists of c2, a dropped contact, and of "nobody", which no contact names. Together they
    // hold the three messages counted next.
    EXPECT_EQ(skipped.lists, 2);
    EXPECT_EQ(skipped.messages, 3);
    // Only the timer of c2 goes, since its contact was refused.
    EXPECT_EQ(skipped.timers, 1);
    EXPECT_TRUE(skipped.any());
    QStringList ids;
    for (const Contact& c : contents.contacts)
        ids << c.id;
    EXPECT_EQ(ids, (QStringList{"c1", "g:team", "c7"}));
    QStringList lists;
    for (const auto& entry : contents.messages)
        lists << entry.first;
    // The group's list is empty but stays, because its contact does.
    EXPECT_EQ(lists, (QStringList{"c1", "g:team"}));
    // vet() brings the count down with the lists: 4 less 3 leaves 1.
    EXPECT_EQ(contents.messageCount, 1);
    // A timer under an id the backup names no contact for may belong to a chat already here.
    EXPECT_EQ(contents.disappearing.size(), 2);

    backup::Contents clean = backup::parse(json::parse(R"({"contacts":[{"id":"c1"}],"messages":{"c1":[]}})"));
    // Without an account of the user's own there is nothing to compare against, and a sound backup
    // passes with nothing counted.
    EXPECT_FALSE(backup::vet(clean, std::nullopt).any());
}

TEST(BackupFiles, AFileIsCheckedBeforeItIsRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = text(known()["backupKey"]);
    // The QFile closes when the lambda returns, so the bytes are on disk before openFile() reads
    // them. The check is EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };

    // The file sealed elsewhere, and an archive, open.
    const QByteArray knownFile = codec::fromBase64(text(known()["file_b64"]));
    EXPECT_EQ(backup::openFile(write("known", knownFile), key), json::parse(text(known()["plain"]).toUtf8()));
    // The smallest backup that can be read: an object with an empty contacts list.
    const Json data = Json{{"contacts", Json::array()}};
    EXPECT_EQ(backup::openFile(write("archive", backup::seal(backup::Form::archive, data, key)), key), data);

    // Refused on size alone: the file is never read (a sparse file of 1 GiB holds no data on disk).
    {
        QFile huge(dir.filePath("huge"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // The magic is right, so the size alone can be the cause of the refusal. The block closes
        // the file before it is opened again below.
        huge.write(backup::kFileMagic.toByteArray());
        ASSERT_TRUE(huge.resize(qint64(1) << 30));
    }
    EXPECT_THROW(backup::openFile(dir.filePath("huge"), key), std::length_error);
    // Refused on its first bytes: no magic, or too short to hold a sealed blob.
    EXPECT_THROW(backup::openFile(write("random", QByteArray(1 << 20, 'r')), key), std::invalid_argument);
    // These bytes are a sound relay backup that open() would accept. As a file they are refused,
    // since a file must begin with a magic.
    EXPECT_THROW(backup::openFile(write("relay", backup::seal(backup::Form::relay, data, key)), key),
        std::invalid_argument);
    // Ten bytes follow the six of the magic, too few for a sealed blob, so this fails before the
    // key is used.
    EXPECT_THROW(backup::openFile(write("short", "QVLB1\n0123456789"), key), std::invalid_argument);
    // A body that does not open under the key.
    EXPECT_THROW(
        backup::openFile(write("garbage", "QVLB1\n" + QByteArray(1 << 16, 'g')), key), MediaAuthError);
    // The two refusals above are logic errors in the standard library's hierarchy, so neither
    // would satisfy this check; a file that cannot be opened is reported as a different kind of
    // failure.
    EXPECT_THROW(backup::openFile(dir.filePath("missing"), key), std::runtime_error);
}

TEST(BackupImport, CollidingIdsGetFreshOnesAndNothingIsAddedTwice)
{
    // Local: Ann (account a) as c1000 and an offline contact Cy as c1001.
    const QList<Contact> local
        = {contact(QStringLiteral("c1000"), QStringLiteral("Ann"), QStringLiteral("acc-a")),
            contact(QStringLiteral("c1001"), QStringLiteral("Cy"))};
    // Both chats hold an "m1": message ids are unique within one chat only, so they must be
    // compared chat by chat.
    const QHash<QString, QList<Message>> localMessages
        = {{QStringLiteral("c1000"), {msg(QStringLiteral("m1"), QStringLiteral("ann says"), 100)}},
            {QStringLiteral("c1001"), {msg(QStringLiteral("m1"), QStringLiteral("cy says"), 100)}}};

    backup::Contents contents;
    contents.contacts = {
        contact(QStringLiteral("c1000"), QStringLiteral("Bob"), QStringLiteral("acc-b")), // id taken by Ann
        contact(
            QStringLiteral("c1005"), QStringLiteral("Ann"), QStringLiteral("acc-a")), // Ann under another id
        contact(QStringLiteral("c1001"), QStringLiteral("Cy")), // the same offline contact
        contact(QStringLiteral("g:team"), QStringLiteral("Team")),
    };
    contents.messages = {
        {QStringLiteral("c1000"), {msg(QStringLiteral("m1"), QStringLiteral("bob says"), 100)}},
        {QStringLiteral("c1005"),
            {msg(QStringLiteral("m1"), QStringLiteral("ann says"), 100), // already stored
                msg(QStringLiteral("m1"), QStringLiteral("ann again"), 200)}}, // same id, other message
        {QStringLiteral("c1001"), {msg(QStringLiteral("m2"), QStringLiteral("cy more"), 300)}},
        {QStringLiteral("g:team"), {msg(QStringLiteral("m1"), QStringLiteral("team"), 400)}},
    };
    int fresh = 0;
    // The first call gives c1000, which Ann already has, and later calls give c1000x. That forces
    // mapContacts() to ask again.
    const auto freshContact
        = [&] { return QStringLiteral("c1000") + (fresh++ == 0 ? QString() : QStringLiteral("x")); };
    const QHash<QString, QString> ids = backup::mapContacts(contents.contacts, local, freshContact);
    EXPECT_EQ(ids.value(QStringLiteral("c1000")), QStringLiteral("c1000x")); // a taken fresh id is skipped
    // Ann is found by her account, although the backup knows her as c1005, so her messages go to
    // the local chat c1000.
    EXPECT_EQ(ids.value(QStringLiteral("c1005")), QStringLiteral("c1000"));
    EXPECT_EQ(ids.value(QStringLiteral("c1001")), QStringLiteral("c1001"));
    EXPECT_EQ(ids.value(QStringLiteral("g:team")), QStringLiteral("g:team"));

    // The mapping has to be made first: plan() uses it to place each list and to tell new contacts
    // from known ones.
    const backup::Plan plan
        = backup::plan(contents, ids, local, localMessages, [] { return QStringLiteral("mi-fresh"); });
    // Bob and the group are new. Ann and Cy were matched to local contacts and are not added
    // again.
    ASSERT_EQ(plan.newContacts.size(), 2);
    EXPECT_EQ(plan.newContacts[0].id, QStringLiteral("c1000x"));
    EXPECT_EQ(plan.newContacts[0].nickname, QStringLiteral("Bob"));
    EXPECT_EQ(plan.newContacts[1].id, QStringLiteral("g:team"));

    QHash<QString, QStringList> landed;
    for (const auto& [id, list] : plan.messages) {
        for (const Message& m : list)
            landed[id] << m.id + QLatin1Char('=') + m.text;
    }
    EXPECT_EQ(landed.value(QStringLiteral("c1000x")), QStringList{QStringLiteral("m1=bob says")});
    // "ann says" equals the stored message and is dropped. "ann again" has the same id m1 but
    // another text and time, so it is kept under a fresh id.
    EXPECT_EQ(landed.value(QStringLiteral("c1000")), QStringList{QStringLiteral("mi-fresh=ann again")});
    EXPECT_EQ(landed.value(QStringLiteral("c1001")), QStringList{QStringLiteral("m2=cy more")});
    EXPECT_EQ(landed.value(QStringLiteral("g:team")), QStringList{QStringLiteral("m1=team")});
    // One message for each chat: Bob's, Ann's second one, Cy's and the group's.
    EXPECT_EQ(plan.added, 4);

    // After that import, the same backup adds nothing.
    QList<Contact> after = local;
    QHash<QString, QList<Message>> afterMessages = localMessages;
    // Applies the plan by hand to copies of the local data, giving the state the second import
    // meets.
    for (const Contact& c : plan.newContacts)
        after << c;
    for (const auto& [id, list] : plan.messages)
        afterMessages[id] += list;
    const QHash<QString, QString> again = backup::mapContacts(contents.contacts, after, freshContact);
    // freshContact can now give only c1000x, which is taken, so Bob has to be recognised by his
    // account for this to hold.
    EXPECT_EQ(again.value(QStringLiteral("c1000")), QStringLiteral("c1000x"));
    const backup::Plan second
        = backup::plan(contents, again, after, afterMessages, [] { return QStringLiteral("mi-2"); });
    EXPECT_TRUE(second.newContacts.isEmpty());
    // "ann again" is stored as mi-fresh while the backup still calls it m1. Adding nothing means
    // that it was recognised by more than its id; otherwise each import would add another copy.
    EXPECT_EQ(second.added, 0);
}

TEST(BackupFiles, NamesTakeTheLocalMinuteAndASafeName)
{
    // The 59 seconds are cut off, not rounded: 07:05:59 gives 0705.
    const QDateTime at(QDate(2026, 3, 9), QTime(7, 5, 59));
    EXPECT_EQ(backup::fileStamp(at), QStringLiteral("2026-03-09_0705"));
    EXPECT_EQ(backup::backupFileName(at), QStringLiteral("quorvel-backup-2026-03-09_0705.quorvel"));
    // The colon, the space, the accented letter and the slash each become one underscore, so the
    // name cannot lead to another folder.
    EXPECT_EQ(backup::archiveFileName(QStringLiteral(":Ann L\u00e9e/x"), at),
        QStringLiteral("quorvel-chat-_Ann_L_e_x-2026-03-09_0705.quorvel"));
    // Letters, digits, the hyphen and the underscore stay. The two colons become two underscores,
    // which follow the one already in the fixed part of the name.
    EXPECT_EQ(backup::transcriptFileName(QStringLiteral("::Team-1_a"), 42),
        QStringLiteral("quorvel_chat___Team-1_a_42.txt"));
}

TEST(BackupTranscript, GoldenLayout)
{
    const qint64 base = 1'769'904'000'000; // 2026-02-01T00:00Z
    QList<Message> messages;
    messages << msg(QStringLiteral("m1"), QStringLiteral("hi\nthere"), base + 60'000, true);
    messages << msg(QStringLiteral("m2"), QStringLiteral("hello"), base + 120'000);
    // The messages below are copies of this one with a field or two changed, which is why most of
    // the expected lines share the time 05:33.
    Message photo = msg(QStringLiteral("m3"), QString(), base + 180'000);
    photo.mediaKind = MediaKind::image;
    Message named = photo;
    named.mediaName = QStringLiteral("beach.jpg");
    Message file = photo;
    file.mediaKind = MediaKind::file;
    Message location = msg(QStringLiteral("m4"), QStringLiteral("12.9,77.6"), base + 240'000, true);
    location.mediaKind = MediaKind::location;
    // This one and the view-once copy below are the two that must not appear in the output.
    Message deleted = msg(QStringLiteral("m5"), QStringLiteral("gone"), base + 250'000);
    deleted.deleted = true;
    Message viewOnce = named;
    viewOnce.viewOnce = true;
    Message voice = photo;
    voice.mediaKind = MediaKind::voice;
    Message notice = msg(QStringLiteral("sys1"), QStringLiteral("Safety number changed"), base + 300'000);
    notice.system = true;
    // The list is not in order of time: the location at four minutes stands before the voice note
    // at three. The transcript keeps the order it is given and does not sort.
    messages << photo << named << file << location << deleted << viewOnce << voice << notice;
    for (MediaKind kind : {MediaKind::video, MediaKind::pay, MediaKind::sticker, MediaKind::poll}) {
        Message m = photo;
        m.mediaKind = kind;
        messages << m;
    }

    // In a zone at +05:30 the times move with it.
    const QString out = backup::transcript(QStringLiteral(":Ann"), messages,
        QDateTime::fromMSecsSinceEpoch(base + 3'600'000, QTimeZone::utc()), QTimeZone(5 * 3600 + 1800));
    // The header counts what is written, not what was passed in: 14 messages less the deleted and
    // the view-once one give 12. A line break in a message is kept as it is, and a file without a
    // name reads "attachment" where a photo without one shows only its kind.
    EXPECT_EQ(out,
        QStringLiteral(
            "Quorvel \u2014 chat export\n"
            "with:      :Ann\n"
            "exported:  2026-02-01 06:30\n"
            "messages:  12\n"
            "note: generated on-device \u00b7 view-once and unsent messages are excluded by design\n"
            "----------------------------------------\n"
            "[2026-02-01 05:31] Me: hi\nthere\n"
            "[2026-02-01 05:32] :Ann: hello\n"
            "[2026-02-01 05:33] :Ann: [photo]\n"
            "[2026-02-01 05:33] :Ann: [photo \u00b7 beach.jpg]\n"
            "[2026-02-01 05:33] :Ann: [file \u00b7 attachment]\n"
            "[2026-02-01 05:34] Me: [location \u00b7 12.9,77.6]\n"
            "[2026-02-01 05:33] :Ann: [voice note]\n"
            "[2026-02-01 05:35] :Ann: Safety number changed\n"
            "[2026-02-01 05:33] :Ann: [video]\n"
            "[2026-02-01 05:33] :Ann: [payment request]\n"
            "[2026-02-01 05:33] :Ann: [sticker]\n"
            "[2026-02-01 05:33] :Ann: [poll]\n"));
}

} // namespace
