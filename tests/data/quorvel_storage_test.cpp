// The sealed-file store: folders, the tmp sweep, safe names, the plaintext cache and its limits,
// and wiping.
#include "data/quorvel_storage.h"

#include "crypto/media_crypto.h"
#include "support/qcoro_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>

namespace {

// Gives a test its own temporary directory with an initialised store in it, so files and cache
// entries never carry over from one test to the next.
class QuorvelStorageTest : public ::testing::Test {
protected:
    // The store gets the parent directory and makes its root beneath it. A fatal assertion in
    // SetUp makes the framework skip the test body, so the tests can use the store without
    // checking its root again.
    void SetUp() override
    {
        storage = std::make_unique<QuorvelStorage>(dir.path());
        awaitTask(storage->init());
        ASSERT_TRUE(storage->root().has_value());
    }
    // Spells the path out instead of asking the store, so the path checks compare the store's
    // answers with an independent value.
    QString root() const { return dir.path() + "/quorvel"; }
    // Seals `plain` under a new key into media/<name>; returns {path, key}.
    std::pair<QString, QString> sealed(const QString& name, const QByteArray& plain)
    {
        // The new key is returned to the caller and is needed for a later read. If the store has
        // no folder, writeSealedBlob answers none and value() throws, which ends the test at once.
        const SealedMedia s = MediaCrypto::seal(plain);
        const auto path = awaitTask(storage->writeSealedBlob("media", name, s.blob));
        return {path.value(), s.keyB64};
    }

    // Declared before the store because members are destroyed in reverse order: the store goes
    // first, then the directory is removed.
    QTemporaryDir dir;
    std::unique_ptr<QuorvelStorage> storage;
};

TEST_F(QuorvelStorageTest, InitBuildsTheFoldersOnceAndEmptiesTmp)
{
    for (const QString& sub : QuorvelStorage::kFolders)
        EXPECT_TRUE(QFileInfo(root() + "/" + sub).isDir()) << sub.toStdString();
    const auto groupOrOther = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    // Masks out the owner's bits and expects nothing to remain, so one permission for the group or
    // for others is enough to fail.
    EXPECT_EQ(QFileInfo(root() + "/tmp").permissions() & groupOrOther, QFile::Permissions());
    EXPECT_EQ(storage->dirFor("media"), root() + "/media");

    // A file two folders down makes the sweep recursive: removing just the plain files in tmp
    // would leave sub behind.
    QDir().mkpath(root() + "/tmp/sub/deeper");
    QFile(root() + "/tmp/sub/deeper/f").open(QIODevice::WriteOnly);
    QFile(root() + "/tmp/plain.jpg").open(QIODevice::WriteOnly);
    awaitTask(storage->init()); // already ready: nothing happens
    // Counts the direct children of tmp, which are sub and plain.jpg, so the nested file adds
    // nothing to the 2.
    EXPECT_EQ(QDir(root() + "/tmp").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 2);

    // A second store on the same directory stands for the next start of the program. It is not
    // ready yet, so its init does the sweep that the first store skipped.
    QuorvelStorage next(dir.path());
    awaitTask(next.init());
    EXPECT_TRUE(QDir(root() + "/tmp").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(QuorvelStorageTest, StoreWithoutAFolderAnswersNone)
{
    QTemporaryDir other;
    QFile blocker(other.path() + "/quorvel");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the root folder should be
    QuorvelStorage broken(other.path());
    awaitTask(broken.init());
    // A missing root is not an exception: init completes, and later calls answer none. Callers
    // must therefore check the optional, as a failed write into an existing store throws instead.
    EXPECT_FALSE(broken.root().has_value());
    EXPECT_EQ(broken.dirFor("media"), std::nullopt);
    EXPECT_EQ(awaitTask(broken.writeSealedBlob("media", "x", "blob")), std::nullopt);
    EXPECT_EQ(awaitTask(broken.sealAndWrite("x", "plain")), std::nullopt);
    // Reads of existing paths still work: they need no root.
    const auto [path, key] = sealed("kept.enc", "hello");
    // The path lies under the fixture's directory, not under the broken store's, so this read
    // depends on nothing but the path and key it is given.
    EXPECT_EQ(awaitTask(broken.readSealed(path, key)), QByteArray("hello"));
}

TEST_F(QuorvelStorageTest, OutsideNamesNeverLeaveTheirFolder)
{
    // Letters, digits, dots, dashes and underscores stay, and each other character becomes one
    // underscore. In "../../etc/passwd" the dots survive but the three slashes do not, so the
    // result is a single file name that climbs nowhere.
    const QList<QPair<QString, QString>> cases
        = {{"a b/c", "a_b_c"}, {"../../etc/passwd", ".._.._etc_passwd"}, {"fötø.jpg", "f_t_.jpg"},
            {"ok-name_1.enc", "ok-name_1.enc"}, {"a\\b", "a_b"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(QuorvelStorage::_safeName(in), out) << in.toStdString();
    // Repeats the check through a real write, which shows that the write itself cleans the name
    // and that the returned path is where the file really is.
    const auto path = awaitTask(storage->writeSealedBlob("files", "../../escape", "bytes"));
    EXPECT_EQ(path, root() + "/files/.._.._escape");
    EXPECT_TRUE(QFileInfo::exists(*path));
}

TEST_F(QuorvelStorageTest, FailedWriteNamesTheFileAndTheSystemsReason)
{
    struct Case {
        const char* why;
        QString sub;
        QString name;
        const char* expected;
    };
    // Common file systems limit a name to 255 bytes, so 300 plain letters pass the name cleaning
    // unchanged and are then refused by the system.
    const QString longName(300, 'n');
    const Case cases[] = {
        {"name too long", "media", longName, "File name too long"},
        {"folder missing", "gone", "a.enc", "gone/a.enc: No such file or directory"},
    };
    // The expected text is matched as a part of the message. The "gone" case also shows that a
    // write does not create a missing folder. ADD_FAILURE does not stop the test, so the second
    // case runs even if the first one fails.
    for (const Case& c : cases) {
        try {
            awaitTask(storage->writeSealedBlob(c.sub, c.name, "sealed bytes"));
            ADD_FAILURE() << c.why << ": the write succeeded";
        } catch (const StorageError& error) {
            const QString text = QString::fromUtf8(error.what());
            EXPECT_TRUE(text.contains(QString::fromLatin1(c.expected)))
                << c.why << ": " << text.toStdString();
            EXPECT_FALSE(text.contains("Unknown error")) << c.why;
        }
    }
    // Files may grow no further: the write fails part-way, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit applies to the whole process, so the old value is kept and put back after the
    // write; otherwise later tests could not write large files either.
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    rlimit capped = original;
    // Lowers just the soft limit. An unprivileged process may raise that again up to the hard
    // limit, but could not raise a lowered hard limit.
    capped.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &capped);
    try {
        // 1 << 20 is 1,048,576 bytes, far above the cap of 4096. With SIGXFSZ ignored, the system
        // reports an error for the write instead of ending the process.
        awaitTask(storage->writeSealedBlob("profile", "big.enc", QByteArray(1 << 20, 'x')));
        ADD_FAILURE() << "the large write succeeded";
    } catch (const StorageError& error) {
        const QString text = QString::fromUtf8(error.what());
        EXPECT_TRUE(text.contains("profile/big.enc: File too large")) << text.toStdString();
    }
    setrlimit(RLIMIT_FSIZE, &original);
    // Hidden files are listed too, so a partial or temporary file under a dot name would also be
    // found. A failed write must leave nothing in the folder.
    EXPECT_TRUE(QDir(root() + "/media").entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(QDir(root() + "/profile").entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(QuorvelStorageTest, SealAndWriteThenReadBack)
{
    const auto file = awaitTask(storage->sealAndWrite("self_avatar_1.jpg.enc", "picture"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, root() + "/profile/self_avatar_1.jpg.enc");
    QFile raw(file->path);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    // "picture" has 7 bytes, and sealing adds a fixed overhead. The exact size shows that nothing
    // else is stored with the blob.
    EXPECT_EQ(raw.size(), 7 + MediaCrypto::kOverhead);
    EXPECT_FALSE(raw.readAll().contains("picture"));
    EXPECT_EQ(awaitTask(storage->readSealed(file->path, file->keyB64)), QByteArray("picture"));

    // The map is keyed by the bare file name while the lookup takes a full path, so avatarKeyFor
    // has to reduce the path to its last part. An unknown name gives none.
    storage->avatarKeys.insert("self_avatar_1.jpg.enc", file->keyB64);
    EXPECT_EQ(storage->avatarKeyFor(file->path), file->keyB64);
    EXPECT_EQ(storage->avatarKeyFor("/elsewhere/unknown.enc"), std::nullopt);
}

TEST_F(QuorvelStorageTest, FailedReadsAnswerNoneAndCacheNothing)
{
    const auto [path, key] = sealed("a.enc", "secret");
    // A well-formed key that belongs to another blob, so that read fails on opening the content
    // and not on decoding the key.
    const auto other = MediaCrypto::seal("x").keyB64;
    EXPECT_EQ(awaitTask(storage->readSealed(path, std::nullopt)), std::nullopt);
    EXPECT_EQ(awaitTask(storage->readSealed(path, other)), std::nullopt);
    EXPECT_EQ(awaitTask(storage->readSealed(path, "not base64!")), std::nullopt);
    EXPECT_EQ(awaitTask(storage->readSealed(root() + "/media/missing.enc", key)), std::nullopt);
    // writeSealedBlob stores bytes as they come, without checking that they are a sealed blob. The
    // four bytes are therefore written, and the fault shows up at the read, as none.
    const auto shortBlob = awaitTask(storage->writeSealedBlob("media", "short.enc", "tiny"));
    EXPECT_EQ(awaitTask(storage->readSealed(*shortBlob, key)), std::nullopt);
    EXPECT_TRUE(storage->cachedPaths().isEmpty());
}

TEST_F(QuorvelStorageTest, CacheHitRequiresTheSameKey)
{
    const auto [path, key] = sealed("a.enc", "secret");
    EXPECT_EQ(awaitTask(storage->readSealed(path, key)), QByteArray("secret"));
    EXPECT_EQ(storage->cachedPaths(), QStringList{path});
    // The plaintext is in memory at this point, so a lookup by path alone would hand it out for
    // the wrong key. The right key must still work afterwards, whether memory or the file serves
    // it.
    const auto wrong = MediaCrypto::seal("x").keyB64;
    EXPECT_EQ(awaitTask(storage->readSealed(path, wrong)), std::nullopt);
    EXPECT_EQ(awaitTask(storage->readSealed(path, key)), QByteArray("secret"));
}

TEST_F(QuorvelStorageTest, RepeatedCacheHitsKeepThePlaintext)
{
    const auto [path, key] = sealed("again.enc", "picture bytes");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(awaitTask(storage->readSealed(path, key)), QByteArray("picture bytes")) << "read " << i;
    // Three reads of 13 bytes must count as 13, not 39: a hit may neither add to the byte total
    // nor empty the stored entry.
    EXPECT_EQ(storage->cacheBytes(), QByteArray("picture bytes").size());
}

TEST_F(QuorvelStorageTest, RewritingAPathEvictsItsPlaintext)
{
    const auto [path, key] = sealed("a.enc", "first");
    EXPECT_EQ(awaitTask(storage->readSealed(path, key)), QByteArray("first"));
    // The same key is used again on purpose. A changed key would miss the cache anyway, whereas
    // here a stale entry would answer "first".
    const QByteArray replacement = MediaCrypto::sealWithKey("second", key);
    awaitTask(storage->writeSealedBlob("media", "a.enc", replacement));
    EXPECT_TRUE(storage->cachedPaths().isEmpty());
    EXPECT_EQ(awaitTask(storage->readSealed(path, key)), QByteArray("second"));
}

TEST_F(QuorvelStorageTest, CacheKeepsTheTwentyFourMostRecent)
{
    std::vector<std::pair<QString, QString>> files;
    for (int i = 0; i < 25; ++i)
        files.push_back(sealed(QString("f%1.enc").arg(i), QByteArray::number(i)));
    // Fills the cache to its 24 entries in the order f0 to f23, leaving f24 unread for the step
    // that goes over the limit.
    for (int i = 0; i < 24; ++i)
        awaitTask(storage->readSealed(files[i].first, files[i].second));
    EXPECT_EQ(storage->cachedPaths().size(), 24);
    // Touching the first makes the second the least recently used.
    awaitTask(storage->readSealed(files[0].first, files[0].second));
    // The 25th file pushes out f1, since f0 has just been moved to the recent end.
    awaitTask(storage->readSealed(files[24].first, files[24].second));
    const QStringList cached = storage->cachedPaths();
    EXPECT_EQ(cached.size(), 24);
    EXPECT_TRUE(cached.contains(files[0].first));
    EXPECT_FALSE(cached.contains(files[1].first));
    // cachedPaths lists the least recently used first, so the newest entry is last. The byte total
    // below is 9 + 30 = 39, which shows that an evicted entry's size is taken off.
    EXPECT_EQ(cached.last(), files[24].first);
    EXPECT_EQ(storage->cacheBytes(), 9 * 1 + 15 * 2); // "0", "2".."9" and "10".."24"
}

TEST_F(QuorvelStorageTest, ByteLimitIsFortyEightMebibytes)
{
    const auto [small, smallKey] = sealed("small.enc", "abc");
    awaitTask(storage->readSealed(small, smallKey));

    // One byte over the limit: the caller still gets the whole plaintext, but it is not cached,
    // and the small entry is not evicted for it.
    const auto [over, overKey] = sealed("over.enc", QByteArray(QuorvelStorage::kCacheBytes + 1, 'o'));
    const auto overPlain = awaitTask(storage->readSealed(over, overKey));
    ASSERT_TRUE(overPlain.has_value());
    EXPECT_EQ(overPlain->size(), QuorvelStorage::kCacheBytes + 1);
    EXPECT_EQ(storage->cachedPaths(), QStringList{small});

    // Exactly the limit is allowed. Together with the 3 bytes of the small file it would be over,
    // so the small entry has to go and the total ends at the limit.
    const auto [exact, exactKey] = sealed("exact.enc", QByteArray(QuorvelStorage::kCacheBytes, 'e'));
    awaitTask(storage->readSealed(exact, exactKey));
    EXPECT_EQ(storage->cachedPaths(), QStringList{exact});
    EXPECT_EQ(storage->cacheBytes(), QuorvelStorage::kCacheBytes);
}

TEST_F(QuorvelStorageTest, DeleteSealedEvictsEvenWhenTheFileIsGone)
{
    const auto [path, key] = sealed("a.enc", "x");
    awaitTask(storage->readSealed(path, key));
    // Removes the file without telling the store, so deleteSealed finds nothing on disk and must
    // still drop the plaintext from memory. It also accepts a path of none.
    QFile::remove(path);
    awaitTask(storage->deleteSealed(path));
    EXPECT_TRUE(storage->cachedPaths().isEmpty());
    EXPECT_EQ(storage->cacheBytes(), 0);
    awaitTask(storage->deleteSealed(std::nullopt));
}

TEST_F(QuorvelStorageTest, TmpPlainCopiesArePrivateAndDisposable)
{
    const auto [path, key] = sealed("a.enc", "plain bytes");
    const auto copy = awaitTask(storage->tmpPlainCopy(path, key, "my photo.jpg"));
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(copy->startsWith(root() + "/tmp/"));
    // The requested name is cleaned, with the space turned into an underscore, and follows an
    // underscore at the end of the copy's name, so the extension is kept.
    EXPECT_TRUE(copy->endsWith("_my_photo.jpg"));
    QFile file(*copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "plain bytes");
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    awaitTask(storage->disposeTmp(*copy));
    EXPECT_FALSE(QFileInfo::exists(*copy));

    const auto wrong = MediaCrypto::seal("x").keyB64;
    EXPECT_EQ(awaitTask(storage->tmpPlainCopy(path, wrong, "n")), std::nullopt);
    // The first copy was disposed of and the second never opened, so a failed copy must not leave
    // even an empty file in tmp.
    EXPECT_TRUE(QDir(root() + "/tmp").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(QuorvelStorageTest, WipeAllEmptiesEverythingAndDropsTheCache)
{
    const auto [path, key] = sealed("a.enc", "x");
    awaitTask(storage->readSealed(path, key));
    awaitTask(storage->sealAndWrite("p.enc", "y"));
    // These two folders lie beside the root, not in it, so emptying the root's folders would miss
    // them. The nested one needs a recursive removal.
    QDir().mkpath(dir.path() + "/quorvel_media/old");
    QDir().mkpath(dir.path() + "/quorvel_diag");
    awaitTask(storage->wipeAll());
    for (const QString& sub : QuorvelStorage::kFolders) {
        EXPECT_TRUE(QFileInfo(root() + "/" + sub).isDir());
        EXPECT_TRUE(QDir(root() + "/" + sub).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/quorvel_media"));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/quorvel_diag"));
    EXPECT_TRUE(storage->cachedPaths().isEmpty());
    // The key is right and the plaintext was cached before, so none proves that both the file and
    // the cache entry are gone. The write that follows shows that the store stays usable without
    // another init.
    EXPECT_EQ(awaitTask(storage->readSealed(path, key)), std::nullopt);
    EXPECT_TRUE(awaitTask(storage->writeSealedBlob("media", "new.enc", "b")).has_value());
}

} // namespace
