// The rules behind the attach sheet, the payment, poll and location bodies, voice notes and stickers,
// without widgets.
#include "screens/conversation/attachment_models.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace conversation;

TEST(AttachmentModels, AttachRowsOfEachConversationKind)
{
    const auto labels = [](bool group) {
        QStringList out;
        for (const AttachRow& row : attachRows(group))
            out << row.label;
        return out;
    };
    // The parentheses around the braced list are needed: without them the preprocessor would split
    // its commas into extra macro arguments.
    EXPECT_EQ(labels(false), (QStringList{"Photo", "GIF", "Sticker", "File", "Location", "Request money"}));
    EXPECT_EQ(
        labels(true), (QStringList{"Photo", "GIF", "Sticker", "File", "Location", "Poll", "Request money"}));
    // Only the group list has the poll, placed before the money request, so index 5 is the poll
    // here while in a one-to-one chat it would be the money request.
    const QList<AttachRow> rows = attachRows(true);
    EXPECT_EQ(rows[5].subtitle, QStringLiteral("Ask the group \u2014 encrypted, live tally"));
    EXPECT_EQ(rows[5].routine, AttachRoutine::poll);
    EXPECT_EQ(rows[6].subtitle, QStringLiteral("UPI request \u2014 paid in their own UPI app"));
    EXPECT_EQ(rows[0].subtitle, QStringLiteral("Photos & GIFs from your files"));
}

TEST(AttachmentModels, PickerLimitAtTheLimitAndOneByteOver)
{
    // The limit is inclusive: 19,995,904 bytes still pass and one more is refused.
    EXPECT_FALSE(overPickerLimit(19'995'904));
    EXPECT_TRUE(overPickerLimit(19'995'905));
    // Sizes are shown in decimal megabytes with one digit: 19,995,905 / 1,000,000 = 19.995905,
    // which rounds to 20.0. A file just over the limit can therefore read as exactly 20.0 MB.
    EXPECT_EQ(pickerLimitText(19'995'905),
        QStringLiteral("Files up to 20 MB can be sent \u2014 this one is 20.0 MB."));
    EXPECT_EQ(pickerLimitText(20'500'000),
        QStringLiteral("Files up to 20 MB can be sent \u2014 this one is 20.5 MB."));
}

TEST(AttachmentModels, ContentTypesAndKindsByName)
{
    // Extensions match in either case, the newer Office names share the type of the older ones,
    // and a name outside the table, such as md, falls back to application/octet-stream.
    const std::pair<const char*, const char*> types[] = {{"pdf", "application/pdf"},
        {"PDF", "application/pdf"}, {"docx", "application/msword"}, {"xls", "application/vnd.ms-excel"},
        {"pptx", "application/vnd.ms-powerpoint"}, {"txt", "text/plain"}, {"csv", "text/csv"},
        {"json", "application/json"}, {"zip", "application/zip"}, {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"},
        {"png", "image/png"}, {"JPEG", "image/jpeg"}, {"md", "application/octet-stream"},
        {"noext", "application/octet-stream"}};
    for (const auto& [ext, type] : types)
        EXPECT_EQ(contentTypeForExt(QString::fromUtf8(ext)), QString::fromUtf8(type)) << ext;
    // The text after the last dot is returned with its case kept. A name without a dot comes back
    // whole, so it ends in the octet-stream fallback unless it happens to equal a listed
    // extension.
    EXPECT_EQ(extensionOf(QStringLiteral("report.final.PDF")), QStringLiteral("PDF"));
    EXPECT_EQ(extensionOf(QStringLiteral("README")), QStringLiteral("README"));
    EXPECT_EQ(lastPathPart(QStringLiteral("/a/b/clip.MOV")), QStringLiteral("clip.MOV"));

    // Either the name or the declared type is enough, so a missing type or an extensionless name
    // does not hide a video.
    EXPECT_TRUE(isVideoFile(QStringLiteral("clip.MOV"), QString()));
    EXPECT_TRUE(isVideoFile(QStringLiteral("noname"), QStringLiteral("video/quicktime")));
    EXPECT_FALSE(isVideoFile(QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg")));
    EXPECT_TRUE(isGifFile(QStringLiteral("anim.GIF"), QString()));
    EXPECT_TRUE(isGifFile(QStringLiteral("x"), QStringLiteral("image/gif")));
    // With neither a telling name nor a type, the leading bytes decide. The three letters GIF
    // alone are too short to count as a signature.
    EXPECT_TRUE(isGifFile(QStringLiteral("noext"), QString(), QByteArray("GIF89a")));
    EXPECT_FALSE(isGifFile(QStringLiteral("noext"), QString(), QByteArray("GIF")));
    EXPECT_FALSE(isGifFile(QStringLiteral("noext"), QString(), QByteArray("PNG\r\n")));
}

TEST(AttachmentModels, MoneyRequestAmountsAndAddresses)
{
    const QString vpa = QStringLiteral("asha@okbank");
    // Surrounding spaces are trimmed before parsing. The accepted range includes both ends, 0.01
    // and 10,000,000.
    EXPECT_EQ(payAmount(QStringLiteral(" 12.5 "), vpa), 12.5);
    EXPECT_EQ(payAmount(QStringLiteral("0.01"), vpa), 0.01);
    EXPECT_EQ(payAmount(QStringLiteral("10000000"), vpa), 10'000'000);
    // Refused: nothing, zero, negative, words, sub-paisa, and what toDouble reads as infinite or huge.
    for (const char* bad :
        {"", "0", "-3", "abc", "0.001", "inf", "Infinity", "nan", "1e400", "10000000.01", "1e300"})
        EXPECT_FALSE(payAmount(QString::fromUtf8(bad), vpa).has_value()) << bad;
    // A good amount is not enough: the address must hold an @, and one of spaces only counts as
    // missing.
    EXPECT_FALSE(payAmount(QStringLiteral("12.5"), QStringLiteral("asha.okbank")).has_value());
    EXPECT_FALSE(payAmount(QStringLiteral("12.5"), QStringLiteral("  ")).has_value());
}

TEST(AttachmentModels, UpiQueryOrderAndEncoding)
{
    // An empty note drops the tn field entirely instead of sending it blank.
    EXPECT_EQ(upiQuery(QStringLiteral("asha@okbank"), QStringLiteral("250.00"), QString()),
        QStringLiteral("pa=asha%40okbank&am=250.00&cu=INR"));
    EXPECT_EQ(upiLink(QStringLiteral("a@b"), QStringLiteral("12.50"), QStringLiteral("rent & food")),
        QStringLiteral("upi://pay?pa=a%40b&am=12.50&cu=INR&tn=rent%20%26%20food"));
    // Spaces become %20, not a plus sign, while parentheses and the exclamation mark stay as they
    // are.
    EXPECT_EQ(upiQuery(QStringLiteral("x@y"), QStringLiteral("1.00"), QStringLiteral("tea (2)!")),
        QStringLiteral("pa=x%40y&am=1.00&cu=INR&tn=tea%20(2)!"));
}

TEST(AttachmentModels, PaymentBodyReadsDefaultsFromDamagedTexts)
{
    const PayBody full
        = readPayBody(QStringLiteral(R"({"vpa":"a@b","am":"250.00","note":"rent","paid":true})"));
    EXPECT_EQ(full.vpa, QStringLiteral("a@b"));
    EXPECT_EQ(full.amount, QStringLiteral("250.00"));
    EXPECT_EQ(full.note, QStringLiteral("rent"));
    EXPECT_TRUE(full.paid);
    // Four kinds of damage: empty text, text that is not JSON, JSON that is not an object, and a
    // field of the wrong type. The text "true" must not count as the boolean, or a request would
    // show as paid.
    for (const char* damaged : {"", "not json", "[1,2]", R"({"paid":"true"})"}) {
        const PayBody body = readPayBody(QString::fromUtf8(damaged));
        EXPECT_EQ(body.amount, QStringLiteral("?")) << damaged;
        EXPECT_TRUE(body.vpa.isEmpty());
        EXPECT_FALSE(body.paid);
    }
}

TEST(AttachmentModels, PaymentBodyOffersOnlyRealAmounts)
{
    const auto body = [](const QString& amount) {
        // The amount goes in as raw JSON, so the quotes inside the raw strings below matter: "7"
        // with quotes is a text, 12.5 without them is a number.
        return readPayBody(QStringLiteral(R"({"vpa":"a@b","am":%1,"note":"","paid":false})").arg(amount));
    };
    for (const char* good : {R"("250.00")", R"("0.01")", R"("7")", R"("10000000.00")", "12.5", "3"})
        EXPECT_TRUE(body(QString::fromUtf8(good)).valid) << good;
    // Reading a received amount is stricter than payAmount: a leading space is refused here but
    // trimmed there. Exponents in texts, a third decimal, zero, negatives, values above 10,000,000
    // and other JSON types are refused too.
    for (const char* bad : {R"({"x":1})", R"("NaN")", R"("-5.00")", "-1e308", "1e308", R"("1e3")",
             R"("0.00")", R"("12.345")", R"(" 5.00")", R"("10000000.01")", R"("")", "null", "[1]", "true"})
        EXPECT_FALSE(body(QString::fromUtf8(bad)).valid) << bad;
    // A text of 100,000 nines must neither pass as an amount nor reach the screen at full length.
    const PayBody digits = body(QStringLiteral("\"%1\"").arg(QString(100'000, QLatin1Char('9'))));
    EXPECT_FALSE(digits.valid);
    EXPECT_LE(digits.amount.size(), 17); // shown cut, never whole
    EXPECT_FALSE(readPayBody(QStringLiteral(R"({"vpa":"a@b"})")).valid);
}

TEST(AttachmentModels, PollCountsSkipMalformedVotes)
{
    // Votes map a voter to an option index. The valid ones are me and a for 1, b for 0, and f,
    // whose 2.9 is cut to 2. Index 7 is past the three options, -1 is below them and "1" is a
    // text, so c, d and e are skipped. That leaves counts 1, 2, 1 and a total of 4.
    const QString text = QStringLiteral(
        R"({"q":"Lunch?","o":["Dosa","Idli","Poha"],"v":{"me":1,"a":1,"b":0,"c":7,"d":"1","e":-1,"f":2.9}})");
    const PollBody poll = readPollBody(text, QStringLiteral("me"));
    EXPECT_EQ(poll.question, QStringLiteral("Lunch?"));
    EXPECT_EQ(poll.options, (QStringList{"Dosa", "Idli", "Poha"}));
    EXPECT_EQ(poll.counts, (QList<int>{1, 2, 1}));
    EXPECT_EQ(poll.total, 4);
    EXPECT_EQ(poll.myVote, 1);
    // An empty user id matches no voter, so the counts can be read without an own vote.
    EXPECT_FALSE(readPollBody(text, QString()).myVote.has_value());
    EXPECT_FALSE(readPollBody(text, QStringLiteral("d")).myVote.has_value()); // a text, not a number

    const PollBody damaged = readPollBody(QStringLiteral("{]"), QStringLiteral("me"));
    EXPECT_EQ(damaged.question, QStringLiteral("Poll"));
    EXPECT_TRUE(damaged.options.isEmpty());
    EXPECT_EQ(damaged.total, 0);
    EXPECT_EQ(pollFooter(0), QStringLiteral("0 votes \u00b7 click to vote"));
    EXPECT_EQ(pollFooter(1), QStringLiteral("1 vote \u00b7 click to vote"));
    EXPECT_EQ(pollFooter(12), QStringLiteral("12 votes \u00b7 click to vote"));
    // The whole sentence is translated, not just its words: Arabic puts the number after the
    // label, and Spanish has its own singular.
    EXPECT_EQ(pollFooter(3, L10n(QStringLiteral("ar"))), QStringLiteral("الأصوات: 3 · انقر للتصويت"));
    EXPECT_EQ(pollFooter(1, L10n(QStringLiteral("es"))), QStringLiteral("1 voto · haz clic para votar"));
    EXPECT_EQ(kPollDialogMaxOptions, 6);
}

TEST(AttachmentModels, LocationsOnlyWithinTheEarthsRanges)
{
    EXPECT_EQ(parseLocation(QStringLiteral("12.500000,77.250000")), (LatLon{12.5, 77.25}));
    // Spaces around either number are accepted, and the bounds themselves, such as 90 and -180,
    // are valid positions.
    EXPECT_EQ(parseLocation(QStringLiteral(" -33.9 , 151.2 ")), (LatLon{-33.9, 151.2}));
    EXPECT_EQ(parseLocation(QStringLiteral("90,-180")), (LatLon{90, -180}));
    // NaN needs its own refusal, because it compares false with both bounds and would slip past a
    // test that only looks for values outside them.
    for (const char* bad : {"12.5", "abc,def", "", "nan,1", "1,nan", "inf,0", "0,-inf", "90.000001,0",
             "-91,0", "0,180.5", "0,-181", "1e400,0"})
        EXPECT_FALSE(parseLocation(QString::fromUtf8(bad)).has_value()) << bad;
    EXPECT_EQ(
        mapLink(12.5, 77.25), QStringLiteral("https://www.google.com/maps/search/?api=1&query=12.5,77.25"));
    // A whole number keeps one decimal, so 12 is written as 12.0; other values use only the digits
    // they need.
    EXPECT_EQ(shortestDecimal(12), QStringLiteral("12.0"));
    EXPECT_EQ(shortestDecimal(-0.1), QStringLiteral("-0.1"));
    EXPECT_EQ(shortestDecimal(12.345678), QStringLiteral("12.345678"));
}

TEST(AttachmentModels, VoiceNoteTimesAndTheRecordingRow)
{
    // Minutes are not carried into hours, so 3661 seconds read 61:01, and a negative time is shown
    // as 0:00.
    const std::pair<qint64, const char*> durations[]
        = {{0, "0:00"}, {5, "0:05"}, {65, "1:05"}, {600, "10:00"}, {3661, "61:01"}, {-4, "0:00"}};
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(fmtDur(seconds), QString::fromUtf8(text)) << seconds;
    EXPECT_EQ(recordingText(7), QStringLiteral("Recording\u2026  0:07"));
    EXPECT_TRUE(recordingTooShort(0));
    EXPECT_FALSE(recordingTooShort(1));
    EXPECT_EQ(kMaxRecordingSeconds, 300);
    EXPECT_EQ(recordingPath(QStringLiteral("/s/tmp"), 1700000000123),
        QStringLiteral("/s/tmp/voice_1700000000123.m4a"));

    // A duration of zero, as before it is known, gives 0 instead of a division by zero. A position
    // past the end is held at 1.
    EXPECT_EQ(voiceProgress(0, 0), 0);
    EXPECT_EQ(voiceProgress(500, 2000), 0.25);
    EXPECT_EQ(voiceProgress(3000, 2000), 1);
    // Paused part way shows the position; idle shows the duration.
    EXPECT_EQ(voiceShownSeconds(false, 0, 65'400), 65);
    // At position 0 the playing flag decides: playing shows 0, idle shows the duration.
    // Milliseconds are cut to whole seconds, so 65,400 gives 65 and 12,900 gives 12.
    EXPECT_EQ(voiceShownSeconds(true, 0, 65'400), 0);
    EXPECT_EQ(voiceShownSeconds(false, 12'900, 65'400), 12);
}

namespace {

// Builds one MP4 box: a 32-bit big-endian size, a type that must be four characters, then the
// payload. The size counts its own 8 header bytes, so a 16-byte payload is written as 24. Boxes
// nest by passing one as the payload of another.
QByteArray box(const char* type, const QByteArray& payload)
{
    QByteArray out;
    const quint32 size = quint32(8 + payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((size >> shift) & 0xff));
    return out + QByteArray(type) + payload;
}

// Writes the low width bytes of the value, highest byte first: be(1000, 4) gives 00 00 03 E8. Bits
// above the width are dropped silently.
QByteArray be(quint64 value, int width)
{
    QByteArray out;
    for (int i = width - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xff));
    return out;
}

} // namespace

TEST(AttachmentModels, Mp4DurationFromTheMovieHeader)
{
    // Version 0: timescale 1000, duration 65,400; version 1 with a 64-bit duration at 44.1 kHz.
    const QByteArray v0 = box("ftyp", "M4A \0\0\0\0") + box("mdat", QByteArray(16, '\1'))
        + box("moov",
            box("mvhd", be(0, 4) + be(0, 4) + be(0, 4) + be(1000, 4) + be(65'400, 4) + QByteArray(80, 0)));
    EXPECT_EQ(mp4DurationMs(v0), 65'400);
    // The leading 0x01000000 holds version 1 in its top byte, which widens both timestamps and the
    // duration to 8 bytes while the timescale stays at 4. The trak box in front means the header
    // must be searched for, not assumed first. 132,300 / 44,100 is 3 seconds.
    const QByteArray v1 = box("moov",
        box("trak", QByteArray(4, 0))
            + box("mvhd", be(0x01000000, 4) + be(0, 8) + be(0, 8) + be(44'100, 4) + be(44'100 * 3, 8)));
    EXPECT_EQ(mp4DurationMs(v1), 3000);
    EXPECT_FALSE(mp4DurationMs(QByteArray()).has_value());
    EXPECT_FALSE(mp4DurationMs(box("moov", QByteArray())).has_value());
    // The cut takes only the trailing filler, so timescale and duration are still there; what no
    // longer fits is the size that the boxes declare.
    EXPECT_FALSE(mp4DurationMs(v0.left(v0.size() - 30)).has_value()); // cut inside the header
    // The length is passed explicitly because the data starts with zero bytes, where a plain C
    // string would end.
    EXPECT_FALSE(mp4DurationMs(QByteArray("\0\0\0\xff"
                                          "moov",
                                   8))
                     .has_value()); // a size past the end

    // Crafted durations: a day or more is not a voice note, and none may overflow on the way to ms.
    const auto v1With = [](quint64 timescale, quint64 duration) {
        return box("moov",
            box("mvhd", be(0x01000000, 4) + be(0, 8) + be(0, 8) + be(timescale, 4) + be(duration, 8)));
    };
    EXPECT_EQ(mp4DurationMs(v1With(1, 86'399)), 86'399'000);
    // The largest timescale with a long but valid duration: 600 times as many units is 600
    // seconds, so big raw numbers alone are no reason to refuse.
    EXPECT_EQ(mp4DurationMs(v1With(0xFFFFFFFFu, 0xFFFFFFFFull * 600)), 600'000);
    // The first pair is exactly one day, the first refused value. The 64-bit ones would turn
    // negative if read as signed, or wrap when multiplied by 1000 before the division.
    for (const auto& [timescale, duration] : {std::pair<quint64, quint64>{1, 86'400}, {1, 0xFFFFFFFEu},
             {1, 0x8000000000000000ull}, {3, 0x7FFFFFFFFFFFFFFFull}, {1000, 0xFFFFFFFFFFFFFFFEull}}) {
        EXPECT_FALSE(mp4DurationMs(v1With(timescale, duration)).has_value()) << timescale << " " << duration;
    }

    // A file written by GStreamer's encoder and muxer: 3 s of tone, as the recorder writes them.
    const QString gst = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    // Skipping ends the test here, so this part comes last, after the checks that need no outside
    // program.
    if (gst.isEmpty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.m4a"));
    QProcess process;
    // 30 buffers of 4410 samples are 132,300 samples, which is 3 seconds at 44,100 per second. The
    // arguments go to the program directly, without a shell, so the exclamation marks need no
    // quoting.
    process.start(gst,
        {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("num-buffers=30"),
            QStringLiteral("samplesperbuffer=4410"), QStringLiteral("!"),
            QStringLiteral("audio/x-raw,rate=44100,channels=2"), QStringLiteral("!"),
            QStringLiteral("voaacenc"), QStringLiteral("bitrate=128000"), QStringLiteral("!"),
            QStringLiteral("mp4mux"), QStringLiteral("!"), QStringLiteral("filesink"),
            QStringLiteral("location=") + path});
    ASSERT_TRUE(process.waitForFinished(30'000));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::optional<qint64> ms = mp4DurationMs(file.readAll());
    // Must be an ASSERT, since the next line dereferences the value. The 100 ms tolerance there
    // leaves room for the encoder working in whole frames.
    ASSERT_TRUE(ms.has_value());
    EXPECT_NEAR(double(*ms), 3000.0, 100.0);
}

TEST(AttachmentModels, OneStickerPackOfTwelveInItsOrder)
{
    const QList<StickerPack> packs = stickerPacks();
    // The size checks are ASSERTs because the indexing below would run out of bounds on a shorter
    // list.
    ASSERT_EQ(packs.size(), 1);
    EXPECT_EQ(packs[0].label, QStringLiteral("Quorvel"));
    ASSERT_EQ(packs[0].assets.size(), 12);
    EXPECT_EQ(packs[0].assets.first(), QStringLiteral("assets/stickers/quorvel_v1/happy.webp"));
    // The first, ninth and last entries together catch a reordering that the count alone would
    // miss.
    EXPECT_EQ(packs[0].assets[8], QStringLiteral("assets/stickers/quorvel_v1/thumbs_up.webp"));
    EXPECT_EQ(packs[0].assets.last(), QStringLiteral("assets/stickers/quorvel_v1/party.webp"));
}
