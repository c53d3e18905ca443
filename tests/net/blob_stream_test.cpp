// The relay blob bodies as streams: the upload body read from a sealed file, and the download answer
// decoded as it arrives, against the whole-buffer forms they replace.
#include "net/blob_stream.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace {

QByteArray patterned(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 73 + i / 251) & 0xff);
    return out;
}

QByteArray wholeBody(const QByteArray& contentType, const QByteArray& blob)
{
    return "{\"content_type\":\"" + contentType + "\",\"ciphertext\":\"" + blob.toBase64() + "\"}";
}

struct Decoded {
    QByteArray bytes;
    QString contentType;
};

// Feeds `answer` in pieces of `step` bytes.
Decoded decode(const QByteArray& answer, qint64 step, qint64 maxBytes = 1 << 30)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    BlobAnswerReader reader(&out, maxBytes);
    for (qint64 at = 0; at < answer.size(); at += step)
        reader.feed(QByteArrayView(answer).sliced(at, qMin(step, answer.size() - at)));
    reader.finish();
    EXPECT_EQ(reader.decodedBytes(), out.data().size());
    return {out.data(), reader.contentType()};
}

} // namespace

TEST(BlobUploadBody, ReadsAsTheWholeBodyFromAnyPosition)
{
    for (const qint64 size : {0, 1, 2, 3, 4, 700'001}) {
        SCOPED_TRACE(size);
        QBuffer file;
        file.setData(patterned(size));
        file.open(QIODevice::ReadOnly);
        BlobUploadBody body(QStringLiteral("video/mp4"), &file);
        const QByteArray expected = wholeBody("video/mp4", file.data());
        ASSERT_EQ(body.size(), expected.size());
        EXPECT_EQ(body.readAll(), expected);
        // Sent again after a stale connection, or read in odd pieces from the middle of a group.
        for (const qint64 at : {qint64(0), qint64(16), qint64(33), qint64(expected.size() / 2 + 1),
                 qint64(expected.size() - 1)}) {
            if (at > expected.size())
                continue;
            ASSERT_TRUE(body.seek(at));
            QByteArray read;
            while (!body.atEnd())
                read += body.read(4097);
            EXPECT_EQ(read, expected.mid(at)) << at;
        }
    }
    // A content type is JSON-escaped, never spliced in raw.
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    BlobUploadBody odd(QStringLiteral("a\"b"), &empty);
    EXPECT_EQ(odd.readAll(), QByteArray(R"({"content_type":"a\"b","ciphertext":""})"));
}

TEST(BlobAnswerReader, DecodesTheCiphertextInAnyPieces)
{
    const QByteArray blob = patterned(100'003);
    const QByteArray b64 = blob.toBase64();
    QByteArray escaped = b64;
    escaped.replace("/", "\\/");
    struct Case {
        const char* what;
        QByteArray answer;
        QByteArray bytes;
        QString contentType;
    };
    const std::vector<Case> cases = {
        {"as the relay sends it",
            "{\"id\":\"ab12\",\"content_type\":\"video/mp4\",\"ciphertext\":\"" + b64 + "\"}", blob,
            QStringLiteral("video/mp4")},
        {"other order, spaces, members to skip",
            " {\n \"ciphertext\" : \"" + b64
                + "\" , \"n\": -1.5e3, \"x\": [1, {\"y\": \"}]\\\"\"}], \"ok\": true,"
                  " \"content_type\": \"image\\/png\\u0021\" }\n",
            blob, QStringLiteral("image/png!")},
        {"escaped slashes", "{\"ciphertext\":\"" + escaped + "\"}", blob, QString()},
        {"no padding", "{\"ciphertext\":\"" + QByteArray("YWI") + "\"}", QByteArray("ab"), QString()},
        {"empty", "{\"ciphertext\":\"\"}", QByteArray(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const qint64 step : {qint64(1), qint64(3), qint64(1000), qint64(c.answer.size())}) {
            const Decoded decoded = decode(c.answer, step);
            EXPECT_EQ(decoded.bytes, c.bytes) << step;
            EXPECT_EQ(decoded.contentType, c.contentType) << step;
        }
    }
}

TEST(BlobAnswerReader, RefusesAnswersThatAreNotABlob)
{
    for (const char* answer : {
             "",
             "[]",
             "{}",
             "{\"content_type\":\"x\"}", // no ciphertext
             "{\"ciphertext\":\"YWJj\"", // cut short
             "{\"ciphertext\":\"YWJj\"} x", // trailing text
             "{\"ciphertext\":\"YW*j\"}", // not base64
             "{\"ciphertext\":\"Y\"}", // a lone character
             "{\"ciphertext\":\"YW==YWJj\"}", // data after padding
             "{\"ciphertext\":\"Y===\"}",
             "{\"ciphertext\":\"YWJj\\n\"}", // other escapes
             "{\"ciphertext\":\"YWJj\",\"ciphertext\":\"YWJj\"}", // twice
             "{\"ciphertext\":12}",
             "{\"ciphertext\" \"YWJj\"}",
             "{\"ciphertext\":\"YWJj\",}",
         }) {
        EXPECT_THROW(decode(answer, 2), BlobFormatError) << answer;
    }
}

TEST(BlobAnswerReader, StopsAtTheLimitAsItPassesIt)
{
    const QByteArray blob = patterned(3000);
    const QByteArray answer = wholeBody("x", blob);
    EXPECT_EQ(decode(answer, 256, blob.size()).bytes, blob);
    EXPECT_THROW(decode(answer, 256, blob.size() - 1), BlobTooLargeError);
    // Refused early: a blob many times the limit is not read to its end.
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    BlobAnswerReader reader(&out, 100);
    EXPECT_THROW(reader.feed(answer.first(1000)), BlobTooLargeError);
    EXPECT_LE(out.data().size(), 100);
    // A short last group counts too.
    const QByteArray two = wholeBody("x", "ab");
    EXPECT_THROW(decode(two, 1, 1), BlobTooLargeError);
    EXPECT_LE(BlobAnswerReader::maxAnswerBytes(blob.size()) - answer.size(), 64 * 1024 + 64);
}
