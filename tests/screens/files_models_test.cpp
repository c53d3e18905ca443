// The files tab's rules: what is listed in which chip and in which order, the disk asked once per
// item however often the lists are rebuilt, the chips' labels, and the rows' titles and subtitles with
// the one size rule the message bubble shares.
#include "screens/chats/files_models.h"

#include "core/clock.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_models.h"
#include "state/app_state.h"
#include "widgets/common.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

namespace {

using namespace filestab;

constexpr qint64 kNow = 1'767'258'000'000;

Item item(const QString& id, MediaKind kind, int minutesAgo, const QString& path = {})
{
    Message m(id, QString(), false, QDateTime::fromMSecsSinceEpoch(kNow - qint64(minutesAgo) * 60'000));
    m.mediaKind = kind;
    m.mediaPath = path.isEmpty() ? QStringLiteral("/media/") + id + QStringLiteral(".enc") : path;
    Contact c;
    c.id = QStringLiteral("c1");
    c.nickname = QStringLiteral("Ava");
    return {m, c};
}

QStringList ids(const QList<Item>& items)
{
    QStringList out;
    for (const Item& i : items)
        out.append(i.message.id);
    return out;
}

TEST(FilesTabRules, SortsEachKindNewestFirstAndSkipsWhatIsNotThere)
{
    Item viewOnce = item("once", MediaKind::image, 1);
    viewOnce.message.viewOnce = true;
    Item deleted = item("gone", MediaKind::image, 2);
    deleted.message.deleted = true;
    Item noPath = item("nopath", MediaKind::file, 3);
    noPath.message.mediaPath.reset();
    const QList<Item> items{
        item("old-pic", MediaKind::image, 50),
        item("new-pic", MediaKind::image, 5),
        viewOnce,
        deleted,
        noPath,
        item("removed", MediaKind::image, 4),
        item("doc", MediaKind::file, 7),
        item("note", MediaKind::voice, 8),
        item("clip", MediaKind::video, 9),
        item("sticker", MediaKind::sticker, 10),
        item("place", MediaKind::location, 11),
    };
    DiskCheck disk([](const QString& path) { return !path.contains(QLatin1String("removed")); });
    const Lists lists = sortItems(items, disk);
    EXPECT_EQ(ids(lists.pictures), (QStringList{"new-pic", "old-pic"}));
    EXPECT_EQ(ids(lists.files), QStringList{"doc"});
    EXPECT_EQ(ids(lists.voice), QStringList{"note"});
    EXPECT_EQ(chipLabel(Chip::media, int(lists.pictures.size())), u"Media (2)");
    EXPECT_EQ(chipLabel(Chip::files, int(lists.files.size())), u"Files (1)");
    EXPECT_EQ(chipLabel(Chip::voice, 0), u"Voice (0)");

    // The stored index's (message, contact) pairs are sorted by the same rules.
    QList<QPair<Message, Contact>> pairs;
    for (const Item& i : items)
        pairs.append({i.message, i.contact});
    const Lists fromPairs = sortItems(std::move(pairs), disk);
    EXPECT_EQ(ids(fromPairs.pictures), ids(lists.pictures));
    EXPECT_EQ(ids(fromPairs.files), ids(lists.files));
    EXPECT_EQ(ids(fromPairs.voice), ids(lists.voice));
    EXPECT_EQ(fromPairs.files.value(0).contact.nickname, u"Ava");
}

TEST(FilesTabRules, TheDiskIsAskedOncePerItemHoweverOftenTheListsAreBuilt)
{
    QList<Item> items;
    for (int i = 0; i < 40; ++i)
        items.append(item(QStringLiteral("p%1").arg(i), i % 2 ? MediaKind::image : MediaKind::file, i));
    items.append(item("clip", MediaKind::video, 1));
    int asked = 0;
    DiskCheck disk([&asked](const QString&) {
        ++asked;
        return true;
    });
    for (int rebuild = 0; rebuild < 5; ++rebuild)
        sortItems(items, disk);
    // Forty listed kinds, each looked for once; the video is never looked for.
    EXPECT_EQ(asked, 40);
    EXPECT_EQ(disk.checks(), 40);
    // A new item is looked for when it first comes in.
    items.append(item("late", MediaKind::voice, 0));
    EXPECT_EQ(sortItems(items, disk).voice.size(), 1);
    EXPECT_EQ(asked, 41);
}

// The disk asked for many paths at once (a folder read instead of a look at each) answers as a look
// at each would: links to files count, links to nothing do not, nor do names never there.
TEST(FilesTabRules, ReadingAFolderAnswersAsLookingForEachFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString media = dir.path() + QStringLiteral("/media");
    ASSERT_TRUE(QDir().mkpath(media + QStringLiteral("/sub")));
    QStringList paths;
    for (int i = 0; i < 40; ++i) {
        const QString path = media + QStringLiteral("/m%1.enc").arg(i);
        if (i % 5 != 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        paths.append(path);
    }
    ASSERT_TRUE(QFile::link(media + QStringLiteral("/m1.enc"), media + QStringLiteral("/to-file.enc")));
    ASSERT_TRUE(QFile::link(media + QStringLiteral("/m0.enc"), media + QStringLiteral("/to-nothing.enc")));
    paths << media + QStringLiteral("/to-file.enc") << media + QStringLiteral("/to-nothing.enc")
          << media + QStringLiteral("/sub") << media + QStringLiteral("/.hidden")
          << dir.path() + QStringLiteral("/elsewhere/x.enc") << QStringLiteral("relative.enc");
    {
        QFile hidden(media + QStringLiteral("/.hidden"));
        ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    }
    DiskCheck disk;
    disk.lookFor(paths + paths);
    EXPECT_EQ(disk.checks(), paths.size());
    for (const QString& path : std::as_const(paths))
        EXPECT_EQ(disk.exists(path), QFileInfo::exists(path)) << path.toStdString();
    EXPECT_EQ(disk.checks(), paths.size());
    // A file that comes later in a folder already read is looked for, not taken from the listing.
    const QString late = media + QStringLiteral("/late.enc");
    {
        QFile file(late);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    disk.lookFor({late});
    EXPECT_TRUE(disk.exists(late));
}

// Resolving a stored path is skipped only where it would give the same path.
TEST(FilesTabRules, APathIsTakenAsResolvedOnlyWhereResolvingKeepsIt)
{
    const std::optional<QString> root = QStringLiteral("/data/quorvel");
    const std::optional<QString> legacy = QStringLiteral("/docs/quorvel_media");
    struct Case {
        const char* path;
        bool taken;
    } cases[] = {
        {"/data/quorvel/media/a.jpg.enc", true},
        {"/data/quorvel/files/doc.pdf.enc", true},
        {"/data/quorvel/quorvel/a.enc", false},
        {"/data/quorvel/media/quorvel", false},
        {"/data/quorvel/a.enc", false},
        {"/data/quorvel/media/deeper/a.enc", false},
        {"/data/quorvel//a.enc", false},
        {"/data/quorvel/media/", false},
        {"/data/quorvelx/media/a.enc", false},
        {"/old/quorvel/media/a.enc", false},
        {"/elsewhere/photo.jpg", false},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        EXPECT_EQ(alreadyResolved(path, root), c.taken) << c.path;
        if (c.taken) {
            EXPECT_EQ(AppState::resolveMediaPath(path, root, legacy), path) << c.path;
        }
    }
    EXPECT_FALSE(alreadyResolved(QStringLiteral("/data/quorvel/media/a.enc"), std::nullopt));
    EXPECT_FALSE(alreadyResolved(QStringLiteral("/data/other/media/a.enc"), QStringLiteral("/data/other")));
}

TEST(FilesTabRules, TitlesSubtitlesAndTheSharedSizeRule)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(kNow);
    Item file = item("doc", MediaKind::file, 0);
    EXPECT_EQ(title(file.message), u"Shared item");
    file.message.mediaName = QStringLiteral("report.pdf");
    EXPECT_EQ(title(file.message), u"report.pdf");

    const QString head = QStringLiteral("Ava \u00b7 ") + formatTime(file.message.time, now);
    EXPECT_EQ(subtitle(file, now), head);
    struct Size {
        qint64 bytes;
        const char* tail;
    } sizes[] = {
        {1536, "2 KB"},
        {999'999, "1000 KB"},
        {1'000'000, "1.0 MB"},
        {2'345'678, "2.3 MB"},
        {0, "0 B"},
        {999, "999 B"},
    };
    for (const Size& s : sizes) {
        file.message.mediaSize = s.bytes;
        const QString tail = QString::fromLatin1(s.tail);
        EXPECT_EQ(subtitle(file, now), head + QStringLiteral(" \u00b7 ") + tail) << s.bytes;
        // The bubble says the same.
        EXPECT_EQ(conversation::fmtBytes(s.bytes), tail) << s.bytes;
    }

    EXPECT_EQ(emptyText(Chip::media), u"Photos you send or receive\nwill appear here.");
    EXPECT_EQ(emptyText(Chip::files), u"Documents and files you share\nwill appear here.");
    EXPECT_EQ(emptyText(Chip::voice), u"Voice notes you exchange\nwill appear here.");
}

} // namespace
