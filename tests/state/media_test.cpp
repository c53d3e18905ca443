// Media messages and profile pictures: the size guard and file-name rules, and end to end through the
// local relay: each kind from Alice to Bob with equal bytes and nothing in the clear on disk, view-once
// burning, a shared sealed copy, fetch retries on the virtual clock, hostile descriptors refused before
// any request, forwarding each kind, a profile picture reaching a contact, and what taking them in
// announces.
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "media_fixture.h"
#include "models/conversation.h"
#include "net/relay_api.h"
#include "net/relay_api_test_seam.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/peer_directory.h"

#include "core/codec.h"
#include "crypto/media_crypto.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>

using namespace statetest;

namespace {

QByteArray distinctBytes(qsizetype size, char seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(MediaRules, FileExtensions)
{
    const std::vector<std::pair<std::optional<QString>, QString>> cases = {
        {QStringLiteral("Report.PDF"), QStringLiteral(".pdf")},
        {QStringLiteral("archive.tar.gz"), QStringLiteral(".gz")},
        {QStringLiteral("README"), QString()}, // no dot
        {QStringLiteral(".bashrc"), QString()}, // leading dot only
        {QStringLiteral("name."), QString()}, // ends in a dot
        {QStringLiteral("a.abcdefghi"), QStringLiteral(".abcdefghi")}, // 10 with the dot
        {QStringLiteral("a.abcdefghij"), QString()}, // 11 with the dot
        {QStringLiteral("a.b/c"), QString()},
        {std::nullopt, QString()},
    };
    for (const auto& [name, ext] : cases)
        EXPECT_EQ(MediaVault::extensionOf(name), ext)
            << name.value_or(QStringLiteral("<none>")).toStdString();
}

TEST(MediaRules, KindsAndNoticeText)
{
    EXPECT_EQ(MediaVault::kindFrom(QStringLiteral("voice")), MediaKind::voice);
    EXPECT_EQ(MediaVault::kindFrom(QStringLiteral("sticker")), MediaKind::sticker);
    EXPECT_EQ(MediaVault::kindFrom(QStringLiteral("hologram")), MediaKind::image);
    EXPECT_EQ(MediaVault::kindFrom(std::nullopt), MediaKind::image);
    const StateNotice tooBig
        = MediaVault::tooBigNotice(20'905'985, {MediaSubject::photo}, QStringLiteral("c1"));
    EXPECT_EQ(tooBig.text,
        QStringLiteral(
            "This photo is 19.9MB \u2014 the limit is 20MB for now. Larger files are on the roadmap."));
    EXPECT_EQ(tooBig.kind, StateNotice::Kind::mediaTooBig);
    EXPECT_EQ(tooBig.bytes, 20'905'985);
    EXPECT_EQ(tooBig.conversationId, QStringLiteral("c1"));
    EXPECT_EQ(MediaVault::tooBigNotice(1, {MediaSubject::file, QStringLiteral("a.zip")}).text,
        QStringLiteral(
            "\"a.zip\" is 0.0MB \u2014 the limit is 20MB for now. Larger files are on the roadmap."));
    for (const char* id : {"0123456789abcdef0123456789abcdef", "Ab_-9"})
        EXPECT_TRUE(MediaVault::isBlobId(QString::fromLatin1(id))) << id;
    for (const char* id : {"", "../provision/abc", "a?b", "a#b", "a/b", "a%2Fb", "a b", ".."})
        EXPECT_FALSE(MediaVault::isBlobId(QString::fromLatin1(id))) << id;
    EXPECT_FALSE(MediaVault::isBlobId(QString(129, QLatin1Char('a'))));
}

class MediaTest : public PairTest { };

TEST_F(MediaTest, SizeGuardAtTheLimitAndOneByteMore)
{
    makePair();
    const QString b = accountOf(*bob);
    const auto mineCount = [&] {
        int n = 0;
        for (const Message& message : conversationWith(*alice, b)->messages)
            n += message.mine && message.mediaKind != MediaKind::none ? 1 : 0;
        return n;
    };
    awaitTask(alice->state->media().sendImage(toBob, QByteArray(MediaVault::kMaxMediaBytes, 'x'),
        QStringLiteral("image/jpeg"), QStringLiteral("big.jpg")));
    EXPECT_EQ(mineCount(), 1);
    EXPECT_FALSE(alice->state->outbox().sendNotice());
    EXPECT_EQ(conversationWith(*alice, b)->messages.last().mediaSize, MediaVault::kMaxMediaBytes);

    awaitTask(alice->state->media().sendImage(toBob, QByteArray(MediaVault::kMaxMediaBytes + 1, 'x'),
        QStringLiteral("image/jpeg"), QStringLiteral("bigger.jpg")));
    EXPECT_EQ(mineCount(), 1);
    EXPECT_EQ(alice->state->outbox().takeSendNotice(),
        QStringLiteral(
            "This photo is 19.9MB \u2014 the limit is 20MB for now. Larger files are on the roadmap."));
    EXPECT_FALSE(alice->state->outbox().sendNotice()); // taken once
    EXPECT_TRUE(alice->logged("error", "media_too_big"));

    // A file's notice names it; a video far over the limit is refused by its size, before reading.
    awaitTask(alice->state->media().sendFile(toBob, QByteArray(MediaVault::kMaxMediaBytes + 1, 'x'),
        QStringLiteral("application/zip"), QStringLiteral("a.zip")));
    EXPECT_TRUE(alice->state->outbox().takeSendNotice()->startsWith(QStringLiteral("\"a.zip\" is 19.9MB")));
    const QString huge = alice->dir.path() + QStringLiteral("/huge.mp4");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(8LL * 1024 * 1024 * 1024)); // sparse: reading it whole would fail the run
    }
    awaitTask(alice->state->media().sendVideo(toBob, huge));
    EXPECT_EQ(alice->state->outbox().takeSendNotice(),
        QStringLiteral(
            "This video is 8192.0MB \u2014 the limit is 20MB for now. Larger files are on the roadmap."));
    EXPECT_EQ(mineCount(), 1);
    EXPECT_TRUE(QFileInfo::exists(huge)); // the user's own file stays
}

TEST_F(MediaTest, ImageVoiceAndFileArriveEqualAndNeverInTheClear)
{
    makePair();
    const QString a = accountOf(*alice);
    const QByteArray image = distinctBytes(300'000, 1);
    const QByteArray voice = distinctBytes(70'000, 2);
    const QByteArray file = distinctBytes(123'457, 3);

    awaitTask(
        alice->state->media().sendImage(toBob, image, QStringLiteral("image/jpeg"), QStringLiteral("p.jpg")));
    // The recorder writes into the store's own folder: that copy goes once sealed.
    const QString recorded
        = *alice->state->storage().dirFor(QStringLiteral("tmp")) + QStringLiteral("/rec.m4a");
    writeFile(recorded, voice);
    awaitTask(alice->state->media().sendVoice(toBob, recorded));
    EXPECT_FALSE(QFileInfo::exists(recorded));
    awaitTask(alice->state->media().sendFile(
        toBob, file, QStringLiteral("application/pdf"), QStringLiteral("Tax.PDF")));

    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 4; }, kNetworkWaitMs)) << bob->logText();
    const Conversation* atBob = conversationWith(*bob, a);
    ASSERT_TRUE(spinUntil(
        [&] {
            int withPath = 0;
            for (const Message& message : atBob->messages)
                withPath += message.mediaPath ? 1 : 0;
            return withPath == 3;
        },
        kNetworkWaitMs))
        << bob->logText();
    const std::vector<std::pair<MediaKind, QByteArray>> expected
        = {{MediaKind::image, image}, {MediaKind::voice, voice}, {MediaKind::file, file}};
    int index = 0;
    for (const Message& message : atBob->messages) {
        if (message.mediaKind == MediaKind::none)
            continue;
        ASSERT_LT(index, 3);
        SCOPED_TRACE(index);
        EXPECT_EQ(message.mediaKind, expected[size_t(index)].first);
        const auto bytes = awaitTask(bob->state->media().ensureMediaBytes(atBob->contact.id, message));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, expected[size_t(index)].second);
        ++index;
    }
    const Message& received = atBob->messages.last();
    EXPECT_TRUE(received.mediaPath->endsWith(*received.blobId + QStringLiteral(".pdf.enc")));
    EXPECT_TRUE(received.mediaPath->contains(QStringLiteral("/files/")));
    EXPECT_EQ(received.mediaName, QStringLiteral("Tax.PDF"));
    for (const Message& message : conversationWith(*alice, accountOf(*bob))->messages) {
        if (message.mediaKind == MediaKind::file) {
            EXPECT_TRUE(message.mediaPath->endsWith(QStringLiteral(".pdf.enc")));
        }
    }
    // A plaintext copy for a viewer sits in tmp and goes when released.
    const auto tmp = awaitTask(bob->state->media().mediaTmpPlain(received));
    ASSERT_TRUE(tmp);
    EXPECT_TRUE(tmp->contains(QStringLiteral("/tmp/")));
    awaitTask(bob->state->media().releaseTmp(tmp));
    EXPECT_FALSE(QFileInfo::exists(*tmp));
    const auto index2 = awaitTask(bob->state->media().loadMediaIndex());
    EXPECT_EQ(index2.size(), 3);

    for (TestClient* c : {alice.get(), bob.get()}) {
        for (const QByteArray* plain : {&image, &voice, &file})
            EXPECT_FALSE(anyFileContains(c->dir.path(), plain->mid(1000, 64)));
    }
}

TEST_F(MediaTest, ViewOncePhotoIsBurntOnTheReceiver)
{
    makePair();
    const QString a = accountOf(*alice);
    awaitTask(alice->state->media().sendImage(toBob, distinctBytes(5000, 4), QStringLiteral("image/jpeg"),
        QStringLiteral("once.jpg"), MediaKind::image, -1, true));
    ASSERT_TRUE(spinUntil(
        [&] { return receivedCount(*bob, a) == 2 && lastReceived(*bob, a)->mediaPath; }, kNetworkWaitMs))
        << bob->logText();
    const Message before = *lastReceived(*bob, a);
    EXPECT_TRUE(before.viewOnce);
    const QString path = *before.mediaPath;
    EXPECT_TRUE(QFileInfo::exists(path));
    bob->state->media().burnViewOnce(toAlice, before.id);
    const Message after = *lastReceived(*bob, a);
    EXPECT_TRUE(after.viewed);
    EXPECT_FALSE(after.mediaPath);
    EXPECT_FALSE(after.mediaKey);
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(path); }, kNetworkWaitMs));
    // Burnt stays burnt after a restart, and the index never lists it.
    bob->restart();
    for (const Message& message : conversationWith(*bob, a)->messages) {
        if (message.id == before.id) {
            EXPECT_TRUE(message.viewed);
            EXPECT_FALSE(message.mediaPath);
        }
    }
}

TEST_F(MediaTest, SharedSealedCopyStaysWhileAnotherMessageRefersToIt)
{
    makePair();
    const QString a = accountOf(*alice);
    const QByteArray plain = distinctBytes(4000, 5);
    const SealedMedia sealed = MediaCrypto::seal(plain);
    const QString token = *awaitTask(alice->state->secureStore().readToken());
    const QString blobId
        = awaitTask(RelayApi(base).uploadBlob(token, QStringLiteral("image/jpeg"), sealed.blob));
    for (const char* mid : {"dup-1", "dup-2"}) {
        sendRaw(*alice, *bob,
            Json{{"mid", mid},
                {"media",
                    Json{{"kind", "image"}, {"blobId", blobId}, {"key", sealed.keyB64},
                        {"contentType", "image/jpeg"}, {"name", "p.jpg"}, {"size", plain.size()}}}});
    }
    const Conversation* atBob = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            atBob = conversationWith(*bob, a);
            int withPath = 0;
            for (const Message& message : atBob->messages)
                withPath += message.mediaPath ? 1 : 0;
            return withPath == 2;
        },
        kNetworkWaitMs))
        << bob->logText();
    const Message first = atBob->messages[atBob->messages.size() - 2];
    const Message second = atBob->messages.last();
    ASSERT_EQ(first.mediaPath, second.mediaPath);
    const QString path = *first.mediaPath;

    bob->state->messenger().deleteForMe(toAlice, first.id);
    spinFor(300);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(awaitTask(bob->state->media().mediaBytes(second)), plain);
    bob->state->messenger().deleteForMe(toAlice, second.id);
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(path); }, kNetworkWaitMs));
}

TEST_F(MediaTest, FetchTriesThreeTimesOnTheVirtualClock)
{
    makePair();
    const QString a = accountOf(*alice);
    server->switches().apply(
        Json{{"fail", Json::array({Json{{"method", "GET"}, {"path", "/api/blobs/*"}, {"status", 503}}})}});
    awaitTask(alice->state->media().sendImage(
        toBob, distinctBytes(2000, 6), QStringLiteral("image/png"), QStringLiteral("x.png")));
    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 2; }, kNetworkWaitMs)) << bob->logText();
    ASSERT_TRUE(spinUntil([&] { return bob->loggedCount("error", "download_fail") == 1; }, kNetworkWaitMs));
    // The next try waits for the clock: one second, then two.
    spinFor(300);
    EXPECT_EQ(bob->loggedCount("error", "download_fail"), 1);
    bob->clock.advance(1000);
    ASSERT_TRUE(spinUntil([&] { return bob->loggedCount("error", "download_fail") == 2; }, kNetworkWaitMs));
    bob->clock.advance(1000);
    spinFor(300);
    EXPECT_EQ(bob->loggedCount("error", "download_fail"), 2);
    bob->clock.advance(1000);
    ASSERT_TRUE(spinUntil([&] { return bob->loggedCount("error", "download_fail") == 3; }, kNetworkWaitMs));
    bob->clock.advance(10'000);
    spinFor(300);
    EXPECT_EQ(bob->loggedCount("error", "download_fail"), 3);
    EXPECT_FALSE(lastReceived(*bob, a)->mediaPath);

    // Once the relay answers again, the viewer's own fetch succeeds.
    server->switches().apply(Json{{"fail", Json::array()}});
    const auto path = awaitTask(bob->state->media().ensureMediaLocal(toAlice, *lastReceived(*bob, a)));
    EXPECT_TRUE(path);
}

TEST_F(MediaTest, HostileDescriptorsAreRefused)
{
    makePair();
    const QString a = accountOf(*alice);
    const QString token = *awaitTask(alice->state->secureStore().readToken());
    server->clearReceivedFrames();
    const size_t requestsBefore = server->receivedRequests().size();

    // Blob ids that would leave the blob route: never requested.
    int sent = 0;
    for (const char* id : {"../provision/abc", "x?y=1", "x#frag", "a/../../provision/abc"}) {
        sendRaw(*alice, *bob,
            Json{{"mid", "bad-" + std::to_string(sent++)},
                {"media", Json{{"kind", "file"}, {"blobId", id}, {"key", MediaCrypto::seal("k").keyB64}}}});
    }
    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 1 + sent; }, kNetworkWaitMs))
        << bob->logText();
    spinFor(300);
    for (size_t i = requestsBefore; i < server->receivedRequests().size(); ++i) {
        const std::string path = server->receivedRequests()[i].value("path", "");
        EXPECT_EQ(path.find("provision"), std::string::npos) << path;
        EXPECT_EQ(path.find("/api/blobs/"), std::string::npos) << path;
    }
    for (const Message& message : conversationWith(*bob, a)->messages)
        EXPECT_FALSE(message.mediaPath && message.mediaKind == MediaKind::file);
    EXPECT_TRUE(bob->logged("security", "bad_blob_id"));

    // A blob over the received-size cap, and one whose announced size is wrong: no copy is kept.
    const SealedMedia big = MediaCrypto::seal(QByteArray(MediaVault::kMaxMediaBytes + 1, 'b'));
    // The relay runs in this process: its reading of the 28 MB upload counts against the client's
    // time limit, which a sanitized build on a busy machine can outrun.
    RelayApiTestSeam::setTimeout(300'000);
    const auto restoreTimeout = qScopeGuard([] { RelayApiTestSeam::setTimeout(std::nullopt); });
    const QString bigId = awaitTask(RelayApi(base).uploadBlob(token, QStringLiteral("video/mp4"), big.blob));
    const SealedMedia small = MediaCrypto::seal(QByteArray(100, 's'));
    const QString smallId
        = awaitTask(RelayApi(base).uploadBlob(token, QStringLiteral("image/jpeg"), small.blob));
    sendRaw(*alice, *bob,
        Json{{"mid", "big"}, {"media", Json{{"kind", "video"}, {"blobId", bigId}, {"key", big.keyB64}}}});
    sendRaw(*alice, *bob,
        Json{{"mid", "liar"},
            {"media", Json{{"kind", "image"}, {"blobId", smallId}, {"key", small.keyB64}, {"size", 99}}}});
    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 3 + sent; }, kNetworkWaitMs));
    // Three tries of each, every one streaming megabytes from the relay in this process before it is
    // cut off: under a sanitizer on a busy machine a step of the clock can take over a second.
    ASSERT_TRUE(bob->advanceUntil(
        [&] { return bob->loggedCount("error", "download_fail") >= 6; }, 1000, kNetworkWaitMs * 4))
        << bob->logText();
    for (const Message& message : conversationWith(*bob, a)->messages) {
        if (message.wireId == QStringLiteral("big") || message.wireId == QStringLiteral("liar")) {
            EXPECT_FALSE(message.mediaPath);
        }
    }
    // Both were refused as they streamed in: not even a partial download is left behind.
    const QString media = *bob->state->storage().dirFor(QStringLiteral("media"));
    EXPECT_EQ(QDir(media).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(MediaTest, ReceivedFileNamesAreKeptAsNamesOnly)
{
    makePair();
    const QString a = accountOf(*alice);
    // What a sender may write as a file's name, and what Bob keeps of it.
    const std::vector<std::pair<QString, std::optional<QString>>> names = {
        {QStringLiteral("../.config/autostart/evil.desktop"), QStringLiteral("evil.desktop")},
        {QStringLiteral("/etc/cron.d/job"), QStringLiteral("job")},
        {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoicefdp.exe")},
        {QStringLiteral("line\nbreak\u0000.txt"), QStringLiteral("linebreak.txt")},
        {QString(10240, QLatin1Char('a')) + QStringLiteral(".pdf"),
            QString(196, QLatin1Char('a')) + QStringLiteral(".pdf")},
        {QStringLiteral(".."), std::nullopt},
    };
    for (size_t i = 0; i < names.size(); ++i) {
        sendRaw(*alice, *bob,
            Json{{"mid", "name-" + std::to_string(i)},
                {"media", Json{{"kind", "file"}, {"name", names[i].first.toStdString()}}}});
    }
    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 1 + int(names.size()); }, kNetworkWaitMs))
        << bob->logText();
    for (size_t i = 0; i < names.size(); ++i) {
        const QString wireId = QStringLiteral("name-") + QString::number(i);
        const auto& messages = conversationWith(*bob, a)->messages;
        const auto it = std::find_if(messages.cbegin(), messages.cend(),
            [&](const Message& message) { return message.wireId == wireId; });
        ASSERT_NE(it, messages.cend()) << i;
        EXPECT_EQ(it->mediaName, names[i].second) << i;
    }
}

TEST_F(MediaTest, MediaTimersFollowTheRuleOfTexts)
{
    makePair();
    const QString a = accountOf(*alice);
    const qint64 year = payload::kMaxTimerSeconds * 1000;
    const struct {
        const char* mid;
        Json ttl;
        qint64 spanMs; // -1: no timer
    } cases[] = {
        {"t-60", 60, 60'000},
        {"t-1e300", 1e300, year},
        {"t-1e19", 1e19, year},
        {"t-9.3e15", 9.3e15, year}, // a whole number whose milliseconds overflow
        {"t-fraction", 1.5, -1},
        {"t-text", "60", -1},
        {"t-negative", -60, -1},
    };
    for (const auto& c : cases)
        sendRaw(*alice, *bob, Json{{"mid", c.mid}, {"media", Json{{"kind", "image"}, {"ttl", c.ttl}}}});
    ASSERT_TRUE(
        spinUntil([&] { return receivedCount(*bob, a) == 1 + int(std::size(cases)); }, kNetworkWaitMs))
        << bob->logText();
    const qint64 now = bob->clock.nowMs();
    for (const auto& c : cases) {
        const Message* received = nullptr;
        for (const Message& message : conversationWith(*bob, a)->messages)
            if (message.wireId == QString::fromLatin1(c.mid))
                received = &message;
        ASSERT_TRUE(received) << c.mid;
        if (c.spanMs < 0) {
            EXPECT_EQ(received->expiresAt, 0) << c.mid;
        } else {
            EXPECT_GT(received->expiresAt, now) << c.mid;
            EXPECT_LE(received->expiresAt, now + c.spanMs) << c.mid;
            EXPECT_GE(received->expiresAt, now + c.spanMs - kNetworkWaitMs) << c.mid;
        }
    }
}

TEST_F(MediaTest, FailedUploadWaitsInTheOutboxAndGoesFromTheSealedCopy)
{
    makePair();
    const QString a = accountOf(*alice);
    server->switches().apply(
        Json{{"fail", Json::array({Json{{"method", "POST"}, {"path", "/api/blobs"}, {"status", 503}}})}});
    const QByteArray file = distinctBytes(40'000, 8);
    awaitTask(alice->state->media().sendFile(
        toBob, file, QStringLiteral("text/plain"), QStringLiteral("notes.txt")));
    const Message pending = conversationWith(*alice, accountOf(*bob))->messages.last();
    EXPECT_EQ(pending.status, MessageStatus::sending);
    EXPECT_FALSE(pending.blobId);
    EXPECT_TRUE(alice->logged("error", "upload_fail"));

    server->switches().apply(Json{{"fail", Json::array()}});
    awaitTask(alice->state->outbox().flush());
    ASSERT_TRUE(spinUntil(
        [&] { return receivedCount(*bob, a) == 2 && lastReceived(*bob, a)->mediaPath; }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(awaitTask(bob->state->media().ensureMediaBytes(toAlice, *lastReceived(*bob, a))), file);
    // The relay's confirmation to Alice and its delivery to Bob race: wait for the confirmation.
    EXPECT_TRUE(spinUntil(
        [&] {
            return conversationWith(*alice, accountOf(*bob))->messages.last().status
                != MessageStatus::sending;
        },
        kNetworkWaitMs));
}

// Bob forwards what Alice sent him to Carol: every kind arrives equal, sealed anew under its own key
// and uploaded once each; a copy that is gone from Bob's disk comes from the relay. What cannot be
// forwarded says why and adds nothing.
TEST_F(MediaTest, ForwardedMediaOfEveryKindArrivesResealedAndUploadedOnce)
{
    makePair();
    const QString a = accountOf(*alice);
    auto carol = joinedClient();
    const QString b = accountOf(*bob);
    const QString toCarol = contact(*bob, *carol);
    contact(*carol, *bob); // Carol knows Bob: what he forwards is downloaded by itself

    struct Sent {
        MediaKind kind;
        QByteArray bytes;
        QString contentType;
        QString name;
    };
    const std::vector<Sent> sent = {
        {MediaKind::image, distinctBytes(30'000, 11), QStringLiteral("image/png"), QStringLiteral("p.png")},
        {MediaKind::sticker, distinctBytes(9'000, 12), QStringLiteral("image/webp"),
            QStringLiteral("s.webp")},
        {MediaKind::voice, distinctBytes(20'000, 13), QStringLiteral("audio/mp4"),
            QStringLiteral("voice.m4a")},
        {MediaKind::video, distinctBytes(50'000, 14), QStringLiteral("video/mp4"),
            QStringLiteral("video.mp4")},
        {MediaKind::file, distinctBytes(12'345, 15), QStringLiteral("application/pdf"),
            QStringLiteral("Tax.PDF")},
    };
    QTemporaryDir own; // the user's folder a video is picked from
    for (const Sent& item : sent) {
        AppState& s = *alice->state;
        if (item.kind == MediaKind::image)
            awaitTask(s.media().sendImage(toBob, item.bytes, item.contentType, item.name));
        else if (item.kind == MediaKind::sticker)
            awaitTask(s.media().sendSticker(toBob, item.bytes, item.name));
        else if (item.kind == MediaKind::file)
            awaitTask(s.media().sendFile(toBob, item.bytes, item.contentType, item.name));
        else {
            const QString path = own.path() + QLatin1Char('/') + item.name;
            writeFile(path, item.bytes);
            if (item.kind == MediaKind::voice)
                awaitTask(s.media().sendVoice(toBob, path));
            else
                awaitTask(s.media().sendVideo(toBob, path));
        }
    }
    const auto media = [](const TestClient& c, const QString& peer, bool mine) {
        QList<Message> out;
        if (const Conversation* conversation = conversationWith(c, peer)) {
            for (const Message& message : conversation->messages) {
                if (message.mine == mine && message.mediaKind != MediaKind::none)
                    out << message;
            }
        }
        return out;
    };
    const auto allFetched = [&](const TestClient& c, const QString& peer, qsizetype n) {
        const QList<Message> got = media(c, peer, false);
        return got.size() == n && std::all_of(got.cbegin(), got.cend(), [](const Message& m) {
            return m.mediaPath.has_value();
        });
    };
    ASSERT_TRUE(spinUntil([&] { return allFetched(*bob, a, 5); }, kNetworkWaitMs)) << bob->logText();
    const QList<Message> atBob = media(*bob, a, false);
    // The voice note's copy is gone from Bob's disk: it is forwarded from the relay's blob.
    ASSERT_TRUE(QFile::remove(*atBob[2].mediaPath));

    const auto blobsOf = [&](const QString& account) {
        return std::count_if(server->state().blobs.cbegin(), server->state().blobs.cend(),
            [&](const auto& entry) { return entry.second.owner == account.toStdString(); });
    };
    const auto bobsBlobs = blobsOf(b);
    for (const Message& message : atBob)
        EXPECT_EQ(awaitTask(bob->state->messenger().forwardMessage(toCarol, message)), std::nullopt)
            << bob->logText();
    EXPECT_EQ(bob->loggedCount("msg", "forward"), 5);

    ASSERT_TRUE(spinUntil([&] { return allFetched(*carol, b, 5); }, kNetworkWaitMs)) << carol->logText();
    const QList<Message> atCarol = media(*carol, b, false);
    const QString fromBob = conversationWith(*carol, b)->contact.id;
    // The relay may hand Carol the envelopes before Bob reads its answer to the send: wait for his side too.
    ASSERT_TRUE(spinUntil(
        [&] {
            const QList<Message> mine = media(*bob, accountOf(*carol), true);
            return mine.size() == 5 && std::none_of(mine.cbegin(), mine.cend(), [](const Message& m) {
                return m.status == MessageStatus::sending;
            });
        },
        kNetworkWaitMs))
        << bob->logText();
    const QList<Message> forwarded = media(*bob, accountOf(*carol), true);
    ASSERT_EQ(forwarded.size(), 5);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(int(i));
        const Message& got = atCarol[qsizetype(i)];
        EXPECT_EQ(got.mediaKind, sent[i].kind);
        EXPECT_EQ(got.contentType, sent[i].contentType);
        EXPECT_EQ(got.mediaName, sent[i].name);
        EXPECT_FALSE(got.viewOnce);
        EXPECT_EQ(awaitTask(carol->state->media().ensureMediaBytes(fromBob, got)), sent[i].bytes);
        // Bob's copy is his own, under a key of its own: nothing ties it to what Alice sent.
        const Message& copy = forwarded[qsizetype(i)];
        EXPECT_NE(copy.mediaKey, atBob[qsizetype(i)].mediaKey);
        EXPECT_NE(copy.blobId, atBob[qsizetype(i)].blobId);
        EXPECT_NE(copy.status, MessageStatus::sending);
        ASSERT_TRUE(copy.mediaPath);
        EXPECT_EQ(awaitTask(bob->state->media().mediaBytes(copy)), sent[i].bytes);
    }
    EXPECT_EQ(blobsOf(b), bobsBlobs + 5); // one upload per forward, none twice
    EXPECT_FALSE(anyFileContains(bob->dir.path(), sent[3].bytes.mid(1000, 64))); // no plain copy left

    // What cannot go says why, and nothing is added to Carol's chat.
    Message viewOnce = atBob[0];
    viewOnce.viewOnce = true;
    Message deleted = atBob[0];
    deleted.deleted = true;
    Message gone = atBob[1];
    gone.mediaPath = bob->dir.path() + QStringLiteral("/nowhere.enc");
    gone.blobId = QStringLiteral("unknownblob");
    Message location = atBob[0];
    location.mediaKind = MediaKind::location;
    const std::vector<std::pair<Message, const char*>> refused = {
        {viewOnce, MediaVault::kForwardNotMedia},
        {deleted, MediaVault::kForwardNotMedia},
        {location, MediaVault::kForwardNotMedia},
        {gone, MediaVault::kForwardUnreadable},
    };
    for (const auto& [message, why] : refused) {
        const ForwardRefusal refusal = awaitTask(bob->state->messenger().forwardMessage(toCarol, message));
        ASSERT_TRUE(refusal) << why;
        EXPECT_EQ(refusal->text, QString::fromLatin1(why));
        EXPECT_EQ(refusal->kind, StateNotice::Kind::text);
        EXPECT_EQ(refusal->conversationId, toCarol);
    }
    // A copy over the limit answers its kind, subject and size, for the sheet to word.
    Message big = atBob[4];
    const QByteArray over(int(MediaVault::kMaxMediaBytes + 1), 'x');
    const auto sealed = awaitTask(bob->state->storage().sealAndWrite(QStringLiteral("big.pdf"), over));
    ASSERT_TRUE(sealed);
    big.mediaPath = sealed->path;
    big.mediaKey = sealed->keyB64;
    const ForwardRefusal tooBig = awaitTask(bob->state->messenger().forwardMessage(toCarol, big));
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->kind, StateNotice::Kind::mediaTooBig);
    EXPECT_EQ(tooBig->bytes, MediaVault::kMaxMediaBytes + 1);
    EXPECT_EQ(tooBig->subject.kind, MediaSubject::file);
    EXPECT_EQ(tooBig->subject.fileName, QStringLiteral("Tax.PDF"));
    EXPECT_EQ(tooBig->conversationId, toCarol);
    EXPECT_EQ(media(*bob, accountOf(*carol), true).size(), 5);
}

TEST_F(MediaTest, ProfilePictureReachesAContactAndItsRemovalToo)
{
    makePair();
    const QString a = accountOf(*alice);
    const QByteArray picture = distinctBytes(9000, 7);
    awaitTask(alice->state->media().setMyAvatar(picture));
    ASSERT_TRUE(alice->state->media().myAvatarPath());
    EXPECT_TRUE(alice->state->media().avatarSentTo().contains(accountOf(*bob)));
    ASSERT_TRUE(
        spinUntil([&] { return bob->state->media().peerAvatarPathFor(a).has_value(); }, kNetworkWaitMs))
        << bob->logText();
    const QString path = *bob->state->media().peerAvatarPathFor(a);
    const auto opened
        = awaitTask(bob->state->storage().readSealed(path, bob->state->storage().avatarKeyFor(path)));
    EXPECT_EQ(opened, picture);
    EXPECT_FALSE(anyFileContains(bob->dir.path(), picture.mid(100, 64)));

    // A later text does not send it again; a removal does.
    const int sentBefore = alice->loggedCount("profile", "avatar_sent");
    alice->state->messenger().sendMessage(toBob, QStringLiteral("again"));
    ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, a) == 2; }, kNetworkWaitMs));
    spinFor(200);
    EXPECT_EQ(alice->loggedCount("profile", "avatar_sent"), sentBefore);
    awaitTask(alice->state->media().removeMyAvatar());
    ASSERT_TRUE(
        spinUntil([&] { return !bob->state->media().peerAvatarPathFor(a).has_value(); }, kNetworkWaitMs));
    EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(path); }, kNetworkWaitMs));
}

// Alice added Bob; Bob never added Alice. Her four files and her picture wait until he answers her
// chat: one comes when he asks for it, his reply brings the rest, and the mark outlives a restart.
TEST_F(MediaTest, AStrangersFilesAndPictureWaitUntilTheChatIsAnswered)
{
    alice = joinedClient();
    bob = joinedClient();
    const QString a = accountOf(*alice);
    awaitTask(alice->state->media().setMyAvatar(distinctBytes(9000, 3)));
    toBob = contact(*alice, *bob);
    const auto files = [&] {
        QList<Message> out;
        if (const Conversation* c = conversationWith(*bob, a)) {
            for (const Message& m : c->messages) {
                if (!m.mine && m.mediaKind == MediaKind::file)
                    out << m;
            }
        }
        return out;
    };
    const auto fetched = [&] {
        int n = 0;
        for (const Message& m : files())
            n += m.mediaPath ? 1 : 0;
        return n;
    };
    for (char seed : {'1', '2', '3', '4'})
        awaitTask(alice->state->media().sendFile(
            toBob, distinctBytes(200'000, seed), QStringLiteral("application/pdf"), QStringLiteral("f.pdf")));
    ASSERT_TRUE(spinUntil(
        [&] {
            return files().size() == 4 && bob->loggedCount("media", "held") == 4
                && bob->logged("profile", "held");
        },
        kNetworkWaitMs))
        << bob->logText();
    EXPECT_FALSE(bob->logged("media", "download_ok"));
    EXPECT_FALSE(bob->state->media().peerAvatarPathFor(a));
    for (const Message& m : files())
        EXPECT_TRUE(bob->state->media().awaitsFetch(m));
    EXPECT_EQ(fetched(), 0);

    // Asked for, one file comes; the chat is still not answered.
    const QString toAlice = conversationWith(*bob, a)->contact.id;
    const Message asked = files().at(1);
    bob->state->media().fetchLater(toAlice, asked.id, asked.mediaKey);
    EXPECT_FALSE(bob->state->media().awaitsFetch(files().at(1))); // downloading
    ASSERT_TRUE(spinUntil([&] { return files().at(1).mediaPath.has_value(); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(fetched(), 1);
    EXPECT_FALSE(bob->state->media().peerAvatarPathFor(a));

    // Bob replies: the other three files and her picture come.
    bob->state->messenger().sendMessage(toAlice, QStringLiteral("who is this?"));
    ASSERT_TRUE(
        spinUntil([&] { return fetched() == 4 && bob->state->media().peerAvatarPathFor(a).has_value(); },
            kNetworkWaitMs))
        << bob->logText();

    // After a restart her next file comes by itself: the chat's mark was kept.
    bob->restart();
    ASSERT_TRUE(bob->waitJoined()) << bob->logText();
    EXPECT_TRUE(bob->stored(secure_keys::answeredChats).value_or(QString()).contains(toAlice));
    awaitTask(alice->state->media().sendFile(
        toBob, distinctBytes(200'000, '5'), QStringLiteral("application/pdf"), QStringLiteral("f.pdf")));
    // The new state's log holds only what came after the restart.
    ASSERT_TRUE(spinUntil([&] { return bob->logged("media", "download_ok"); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_FALSE(bob->logged("media", "held"));
}

// What Bob takes in from Alice, a photo (with its fetch) or her picture, is announced as a change of
// their conversation alone, never as "anything may have changed".
TEST_F(MediaTest, ReceivedMediaAndPicturesAnnounceOnlyTheirConversation)
{
    makePair();
    const QString a = accountOf(*alice);
    AppState& s = *bob->state;
    // Alice's device list, sent as the contact was added, is another concern's notice: let it land.
    ASSERT_TRUE(spinUntil([&] { return s.peers().devices().contains(a); }, kNetworkWaitMs));
    spinFor(200);
    s.changes().deliverNow();

    using Change = ConversationChange;
    Change::Flags flags; // as announced for Alice's conversation in typed batches
    QStringList others; // any other conversation named
    const auto subscription = s.changes().subscribe([&](const StateChangeBatch& batch) {
        for (const ConversationChange& change : batch.conversations()) {
            if (change.id != toAlice)
                others << change.id;
            else
                flags |= change.flags;
        }
    });
    struct Case {
        const char* what;
        std::function<void()> act;
        Change::Flags flags;
    };
    const std::vector<Case> cases = {
        {"a photo and its fetch",
            [&] {
                awaitTask(alice->state->media().sendImage(
                    toBob, distinctBytes(4000, 8), QStringLiteral("image/jpeg"), QStringLiteral("p.jpg")));
            },
            Change::appended | Change::unread | Change::updated},
        {"her picture", [&] { awaitTask(alice->state->media().setMyAvatar(distinctBytes(3000, 9))); },
            Change::details},
        {"its removal", [&] { awaitTask(alice->state->media().removeMyAvatar()); }, Change::details},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        flags = {};
        test.act();
        EXPECT_TRUE(spinUntil([&] { return (flags & test.flags) == test.flags; }, kNetworkWaitMs))
            << flags.toInt() << bob->logText();
    }
    // The photo's fetch may end after the other cases (an update of its own may come first).
    EXPECT_TRUE(spinUntil(
        [&] {
            const std::optional<Message> photo = lastReceived(*bob, a);
            return photo && photo->mediaPath;
        },
        kNetworkWaitMs));
    EXPECT_TRUE(others.isEmpty()) << others.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(s.media().peerAvatarPathFor(a));
}

} // namespace
