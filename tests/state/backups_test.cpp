// The backups component alone, over an in-memory secure store, a database and a file store in a
// temporary folder, and a fake in place of the conversations: a backup holds the loaded messages not
// stored yet and comes back through the fake, failures change nothing (a file that is no regular
// file, a relay answer that is no HTTP each named as such), and the automatic-backup setting is read
// back at the next start and forgotten with the account.
#include "state/account/backups.h"

#include "core/random.h"
#include "crypto/media_crypto.h"
#include "crypto/quorvel_identity.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "net/support/scripted_server.h"
#include "state/account/backup_format.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"
#include "support/small_disk.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

const QString kDbKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
constexpr qint64 kBaseMs = 1'767'225'600'000;

Message message(const QString& id, const QString& text, qint64 offsetMs)
{
    return Message(id, text, false, QDateTime::fromMSecsSinceEpoch(kBaseMs + offsetMs));
}

class BackupsTest : public testing::Test {
protected:
    // The chats and timers as the fixture holds them; what an import hands back is recorded.
    class Upward final : public Backups::Upward {
    public:
        explicit Upward(BackupsTest& test)
            : t(test)
        {
        }
        void changed() override { ++t.changes; }
        QString relayUrl() override { return t.relayUrl; }
        Backups::Text accountId() override { return QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"); }
        const ConversationList& conversations() override { return t.conversations; }
        const OrderedMap<qint64>& disappearingTimers() override { return t.timers; }
        QString contactDisplay(const Contact& contact) override { return contact.nickname; }
        QCoro::Task<void> mergeTimers(QList<QPair<QString, qint64>> merged) override
        {
            t.mergedTimers += merged;
            co_return;
        }
        void replaceConversations(QList<Conversation> reloaded) override
        {
            // Nothing is taken in between the reload's read and the swap.
            EXPECT_EQ(t.takeInHeld, 1);
            ++t.replaced;
            t.conversations.replace(std::move(reloaded));
        }
        QCoro::Task<void> holdTakeIn() override
        {
            ++t.takeInHeld;
            co_return;
        }
        void releaseTakeIn() override { --t.takeInHeld; }
        backup::Names names(const QList<Contact>&) override { return backup::Names(); }
        QCoro::Task<void> restoreNames(backup::Names) override { co_return; }

    private:
        BackupsTest& t;
    };

    BackupsTest()
    {
        awaitTask(secureStore->primeCache());
        awaitTask(secureStore->saveIdentity(QuorvelIdentity::generate().words().join(QLatin1Char(' '))));
        awaitTask(database.open(kDbKey));
        awaitTask(files.init());
        core.setStoreReady(true);
        backups = make();
    }
    ~BackupsTest() override
    {
        awaitTask(core.waitIdle());
        awaitTask(database.close());
    }

    std::unique_ptr<Backups> make() { return make(files); }
    std::unique_ptr<Backups> make(QuorvelStorage& storage)
    {
        return std::make_unique<Backups>(core, *secureStore, database, storage, upward);
    }

    QStringList storedTexts(const QString& contactId)
    {
        QStringList texts;
        for (const Message& m : awaitTask(database.loadAllMessages(contactId)))
            texts << m.text;
        return texts;
    }
    bool logged(const QString& action) const
    {
        for (const DiagEvent& event : log.events()) {
            if (event.action == action)
                return true;
        }
        return false;
    }

    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> secureStore
        = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
    MessageStore database{dir.path()};
    QuorvelStorage files{dir.path()};
    Upward upward{*this};
    std::unique_ptr<Backups> backups;

    QString relayUrl = QStringLiteral("http://127.0.0.1:9");
    ConversationList conversations;
    OrderedMap<qint64> timers;
    QList<QPair<QString, qint64>> mergedTimers;
    int changes = 0;
    int replaced = 0;
    int takeInHeld = 0; // holds on taking in not yet released
};

TEST_F(BackupsTest, ABackupHoldsLoadedMessagesNotYetStoredAndComesBackThroughTheHooks)
{
    Contact friendContact;
    friendContact.id = QStringLiteral("c1000");
    friendContact.nickname = QStringLiteral("Friend");
    friendContact.accountId = kPeer;
    awaitTask(database.restoreBackup({friendContact},
        {{friendContact.id,
            {message(QStringLiteral("m1"), QStringLiteral("one"), 1000),
                message(QStringLiteral("m3"), QStringLiteral("three"), 3000)}}}));
    // Loaded: the newest stored message and one the database does not have yet, older than it.
    conversations.append(Conversation(friendContact,
        {message(QStringLiteral("m2"), QStringLiteral("two"), 2000),
            message(QStringLiteral("m3"), QStringLiteral("three"), 3000)}));
    Contact sample;
    sample.id = QStringLiteral("demo1");
    sample.nickname = QStringLiteral("Sample");
    sample.demo = true;
    conversations.append(Conversation(sample, {message(QStringLiteral("d1"), QStringLiteral("sample"), 0)}));
    timers.insert(friendContact.id, 600);

    const std::optional<QString> path = awaitTask(backups->exportBackupToFile());
    ASSERT_TRUE(path);
    EXPECT_TRUE(logged(QStringLiteral("export_ok")));

    // On an empty device: the three messages in time order, the timer, the list from the database.
    awaitTask(database.deleteContact(friendContact.id));
    ASSERT_TRUE(storedTexts(friendContact.id).isEmpty());
    conversations.clear();
    timers.clear();
    EXPECT_EQ(awaitTask(backups->importBackupFromFile(*path)), 3);
    EXPECT_FALSE(backups->restoring());
    EXPECT_EQ(storedTexts(friendContact.id), (QStringList{"one", "two", "three"}));
    EXPECT_TRUE(storedTexts(sample.id).isEmpty());
    EXPECT_EQ(mergedTimers, (QList<QPair<QString, qint64>>{{friendContact.id, 600}}));
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(takeInHeld, 0);
    ASSERT_EQ(conversations.size(), 1);
    EXPECT_EQ(conversations.first().contact.nickname, QStringLiteral("Friend"));
    EXPECT_TRUE(logged(QStringLiteral("import_ok")));
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every export on a disk that fills: each is written for its owner only and under a name of its own,
// never over the export before it; once the disk is full each answers none with the system's reason
// and leaves no file, and the exports made before are untouched.
TEST_F(BackupsTest, ExportsAreOwnerOnlyNeverReplaceEachOtherAndFailWithTheReasonOnAFullDisk)
{
    testing_support::SmallDisk disk(256 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    QuorvelStorage small(disk.path());
    awaitTask(small.init());
    backups = make(small);

    Contact friendContact;
    friendContact.id = QStringLiteral("c1000");
    friendContact.nickname = QStringLiteral("Friend");
    friendContact.accountId = kPeer;
    const QList<Message> history{message(QStringLiteral("m1"), QStringLiteral("one"), 1000),
        message(QStringLiteral("m2"), QStringLiteral("two"), 2000)};
    awaitTask(database.restoreBackup({friendContact}, {{friendContact.id, history}}));
    conversations.append(Conversation(friendContact, history));

    struct Export {
        const char* name;
        std::function<std::optional<QString>()> run;
    };
    const std::vector<Export> exports{
        {"backup", [&] { return awaitTask(backups->exportBackupToFile()); }},
        {"archive", [&] { return awaitTask(backups->exportChatArchive(friendContact.id)); }},
        {"transcript", [&] { return awaitTask(backups->exportChatTranscript(friendContact.id)); }},
    };
    QHash<QString, QByteArray> written;
    for (const Export& item : exports) {
        // Twice within the same minute (and for the transcript, often the same millisecond).
        for (int round = 0; round < 2; ++round) {
            const std::optional<QString> path = item.run();
            ASSERT_TRUE(path) << item.name << ": " << backups->exportFailure().toStdString();
            EXPECT_TRUE(backups->exportFailure().isEmpty());
            EXPECT_FALSE(written.contains(*path)) << item.name << " replaced " << path->toStdString();
            EXPECT_EQ(QFile::permissions(*path),
                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser)
                << item.name;
            written.insert(*path, contents(*path));
            EXPECT_FALSE(written.value(*path).isEmpty()) << item.name;
        }
    }

    disk.fill();
    for (const Export& item : exports) {
        EXPECT_EQ(item.run(), std::nullopt) << item.name;
        EXPECT_EQ(backups->exportFailure(), QStringLiteral("No space left on device")) << item.name;
    }
    EXPECT_TRUE(logged(QStringLiteral("export_fail")));
    EXPECT_TRUE(logged(QStringLiteral("chat_export_fail")));
    const QDir tmp(*small.dirFor(QStringLiteral("tmp")));
    EXPECT_EQ(tmp.entryList(QDir::Files | QDir::Hidden).size(), written.size()) << "no partial file is left";
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        EXPECT_EQ(contents(it.key()), it.value()) << it.key().toStdString();

    disk.free();
    EXPECT_TRUE(exports.front().run());
}

TEST_F(BackupsTest, FailuresAnswerNoneAndChangeNothing)
{
    EXPECT_EQ(awaitTask(backups->exportChatArchive(QStringLiteral("c404"))), std::nullopt);
    EXPECT_TRUE(logged(QStringLiteral("chat_export_fail")));
    EXPECT_EQ(awaitTask(backups->exportChatTranscript(QStringLiteral("c404"))), std::nullopt);

    EXPECT_EQ(awaitTask(backups->importBackupFromBytes(QByteArray("QVLB1\nnot a backup"))), std::nullopt);
    EXPECT_TRUE(logged(QStringLiteral("import_fail")));
    EXPECT_FALSE(backups->restoring());
    EXPECT_EQ(replaced, 0);
    EXPECT_TRUE(mergedTimers.isEmpty());

    // Without a relay login nothing is uploaded and the time of the last backup stays.
    EXPECT_FALSE(awaitTask(backups->backupToRelay()));
    EXPECT_EQ(backups->lastRelayBackup(), 0);

    // Each refusal says what was wrong with what it was given.
    const QString phrase = *awaitTask(secureStore->readMnemonic());
    const QString key = QuorvelIdentity::deriveBackupKey(phrase);
    const QString otherKey
        = QuorvelIdentity::deriveBackupKey(QuorvelIdentity::generate().words().join(QLatin1Char(' ')));
    struct Case {
        const char* label;
        QByteArray bytes;
        const char* why;
    };
    const Case cases[] = {
        {"too short to be sealed", QByteArray("QVLB1\nnot a backup"), Backups::kNotBackupText},
        {"another phrase", backup::seal(backup::Form::file, Json{{"contacts", Json::array()}}, otherKey),
            Backups::kWrongPhraseText},
        {"a list, not a backup", MediaCrypto::sealWithKey("[1]", key), Backups::kDamagedText},
        {"no contacts", MediaCrypto::sealWithKey(R"({"messages":{}})", key), Backups::kDamagedText},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(awaitTask(backups->importBackupFromBytes(c.bytes)), std::nullopt) << c.label;
        EXPECT_EQ(backups->restoreError(), QString::fromUtf8(c.why)) << c.label;
    }
    QFile file(dir.filePath(QStringLiteral("random.quorvel")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'r'));
    file.close();
    EXPECT_EQ(awaitTask(backups->importBackupFromFile(file.fileName())), std::nullopt);
    EXPECT_EQ(backups->restoreError(), QString::fromUtf8(Backups::kNotBackupText));
    EXPECT_EQ(
        awaitTask(backups->importBackupFromFile(dir.filePath(QStringLiteral("missing")))), std::nullopt);
    EXPECT_EQ(backups->restoreError(), QString::fromUtf8(Backups::kUnreadableFileText));
    // What is not a regular file is refused before it is opened: a FIFO no one writes to (its open would
    // wait for ever and hold the restore), a device, a folder.
    const QString fifo = dir.filePath(QStringLiteral("backup.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& path : {fifo, QStringLiteral("/dev/zero"), dir.path()}) {
        EXPECT_EQ(awaitTask(backups->importBackupFromFile(path)), std::nullopt) << path.toStdString();
        EXPECT_EQ(backups->restoreError(), QString::fromUtf8(Backups::kNotBackupText)) << path.toStdString();
        EXPECT_FALSE(backups->restoring());
    }
    // A good one clears what the last one found.
    EXPECT_EQ(awaitTask(backups->importBackupFromBytes(
                  MediaCrypto::sealWithKey(R"({"contacts":[],"messages":{}})", key))),
        0);
    EXPECT_FALSE(backups->restoreError());
}

TEST_F(BackupsTest, ARelayAnswerThatIsNotHttpIsNotABackupNotAnUnreachableRelay)
{
    awaitTask(secureStore->saveAccount(
        QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), QStringLiteral("t")));
    QByteArray answer;
    nettest::ScriptedServer relay(QStringLiteral("127.0.0.1"), [&](QTcpSocket* socket, int) {
        new nettest::RequestReader(socket, [socket, &answer](const QByteArray&, const QByteArray&) {
            if (answer.isEmpty()) {
                socket->close();
                return;
            }
            socket->write(answer);
            socket->disconnectFromHost();
        });
    });
    ASSERT_TRUE(relay.listening());
    relayUrl = QStringLiteral("http://127.0.0.1:%1").arg(relay.port());
    struct Case {
        const char* label;
        QByteArray answer;
        const char* why;
    };
    const Case cases[] = {
        {"bytes that are no HTTP", QByteArray("\x16\x03garbage\r\n\r\n"), Backups::kRelayNotBackupText},
        {"a broken chunk", QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
            Backups::kRelayNotBackupText},
        {"a body that is no backup", QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<html/>"),
            Backups::kRelayNotBackupText},
        {"closed without an answer", QByteArray(), Backups::kRelayUnreachableText},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        EXPECT_EQ(awaitTask(backups->restoreFromRelay()), std::nullopt) << c.label;
        EXPECT_EQ(backups->restoreError(), QString::fromUtf8(c.why)) << c.label;
    }
    // Nothing listening at all is still an unreachable relay.
    relayUrl = QStringLiteral("http://127.0.0.1:9");
    EXPECT_EQ(awaitTask(backups->restoreFromRelay()), std::nullopt);
    EXPECT_EQ(backups->restoreError(), QString::fromUtf8(Backups::kRelayUnreachableText));
}

TEST_F(BackupsTest, TheSettingIsReadBackAtTheNextStartAndForgottenWithTheAccount)
{
    awaitTask(backups->setRelayBackupEnabled(true));
    EXPECT_EQ(changes, 1);
    awaitTask(secureStore->_w(secure_keys::lastRelayBackup, QString::number(kBaseMs)));
    awaitTask(backups->holdRelayBackups());
    EXPECT_TRUE(awaitTask(backups->relayBackupHeld()));
    awaitTask(core.waitIdle());

    auto next = make();
    awaitTask(next->load());
    EXPECT_TRUE(next->relayBackupEnabled());
    EXPECT_EQ(next->lastRelayBackup(), kBaseMs);
    next->reset();
    EXPECT_FALSE(next->relayBackupEnabled());
    EXPECT_EQ(next->lastRelayBackup(), 0);

    // Declining the relay's copy lifts the hold; turning backups off is stored as such.
    awaitTask(next->declineRelayRestore());
    EXPECT_FALSE(awaitTask(next->relayBackupHeld()));
    awaitTask(next->setRelayBackupEnabled(false));
    EXPECT_EQ(items->value(QString::fromLatin1(secure_keys::relayBackup)), QStringLiteral("0"));
}

} // namespace
