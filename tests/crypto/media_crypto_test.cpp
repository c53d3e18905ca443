#include "crypto/media_crypto.h"

#include "core/codec.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

TEST(MediaCrypto, AesGcmKnownAnswer)
{
    // NIST GCM test case 14 (AES-256, 96-bit IV, zero key, one zero block).
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    const QByteArray plain(16, '\0');
    const QByteArray out = MediaCrypto::aesGcmEncrypt(key, nonce, plain);
    EXPECT_EQ(codec::hex(out),
        QStringLiteral("cea7403d4d606b6e074ec5d3baf39d18"
                       "d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(MediaCrypto::aesGcmDecrypt(key, nonce, out), plain);
}

TEST(MediaCrypto, SealOpenRoundTrips)
{
    const auto empty = MediaCrypto::seal(QByteArray());
    EXPECT_EQ(empty.blob.size(), 28);
    EXPECT_EQ(MediaCrypto::open(empty.blob, empty.keyB64), QByteArray());

    const QByteArray photo(100000, 'p');
    const auto sealed = MediaCrypto::seal(photo);
    EXPECT_EQ(sealed.keyB64.size(), 44);
    EXPECT_TRUE(sealed.keyB64.endsWith(QLatin1Char('=')));
    EXPECT_EQ(sealed.blob.size(), photo.size() + 28);
    EXPECT_EQ(MediaCrypto::open(sealed.blob, sealed.keyB64), photo);

    const QByteArray again1 = MediaCrypto::sealWithKey("same", sealed.keyB64);
    const QByteArray again2 = MediaCrypto::sealWithKey("same", sealed.keyB64);
    EXPECT_NE(again1, again2);
    EXPECT_EQ(MediaCrypto::open(again1, sealed.keyB64), QByteArray("same"));
    EXPECT_EQ(MediaCrypto::open(again2, sealed.keyB64), QByteArray("same"));
}

TEST(MediaCrypto, RefusesShortTamperedAndWrongKey)
{
    const auto sealed = MediaCrypto::seal("attack at dawn");
    try {
        MediaCrypto::open(QByteArray(27, 'x'), sealed.keyB64);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "blob too short");
    }
    for (qsizetype byte = 0; byte < sealed.blob.size(); ++byte) {
        for (int bit = 0; bit < 8; bit += 3) {
            QByteArray flipped = sealed.blob;
            flipped[byte] = char(flipped[byte] ^ (1 << bit));
            EXPECT_THROW(MediaCrypto::open(flipped, sealed.keyB64), MediaAuthError) << byte;
        }
    }
    EXPECT_THROW(MediaCrypto::open(sealed.blob, MediaCrypto::seal("x").keyB64), MediaAuthError);
    EXPECT_THROW(MediaCrypto::open(sealed.blob.left(sealed.blob.size() - 1), sealed.keyB64), MediaAuthError);
    EXPECT_THROW(MediaCrypto::open(sealed.blob, QStringLiteral("not base64!")), std::invalid_argument);
    EXPECT_THROW(MediaCrypto::sealWithKey("x", codec::base64(QByteArray(16, 'k'))), std::invalid_argument);
}

namespace {

// Serves its bytes a few at a time, as a pipe or socket may: the streamed forms must not assume
// that a read fills its buffer.
class TrickleDevice final : public QIODevice {
public:
    TrickleDevice(QByteArray bytes, qint64 step)
        : m_bytes(std::move(bytes))
        , m_step(step)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min({maxSize, m_step, m_bytes.size() - m_at});
        std::memcpy(data, m_bytes.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_step;
    qint64 m_at = 0;
};

QByteArray patterned(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 977) & 0xff);
    return out;
}

} // namespace

TEST(MediaCrypto, StreamedSealIsTheWholeSealPieceByPiece)
{
    const QByteArray key
        = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const QByteArray nonce = QByteArray::fromHex("cafebabefacedbaddecaf888");
    const QString keyB64 = codec::base64(key);
    const qint64 chunk = MediaCrypto::kStreamChunk;
    for (const qint64 size :
        {qint64(0), qint64(1), qint64(15), chunk - 16, chunk, chunk + 17, 2 * chunk + 5}) {
        SCOPED_TRACE(size);
        const QByteArray plain = patterned(size);
        // The whole-buffer form with the same key and nonce is the reference layout.
        const QByteArray whole = nonce + MediaCrypto::aesGcmEncrypt(key, nonce, plain);

        for (const qint64 step : {qint64(7), chunk + 100}) {
            TrickleDevice in(plain, step);
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            EXPECT_EQ(MediaCrypto::sealStream(in, out, key, nonce), size);
            ASSERT_EQ(out.data(), whole) << "step " << step;
        }
        EXPECT_EQ(MediaCrypto::open(whole, keyB64), plain);

        // Opening in pieces gives the plaintext back whatever the reads deliver; null only checks.
        for (const qint64 step : {qint64(5), qint64(16), chunk + 16, 3 * chunk}) {
            TrickleDevice in(whole, step);
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            EXPECT_EQ(MediaCrypto::openStream(in, &out, keyB64), size);
            EXPECT_EQ(out.data(), plain) << "step " << step;
        }
        TrickleDevice checkOnly(whole, 1000);
        EXPECT_EQ(MediaCrypto::openStream(checkOnly, nullptr, keyB64), size);
    }
}

TEST(MediaCrypto, StreamedOpenRefusesWhatOpenRefuses)
{
    const SealedMedia sealed = MediaCrypto::seal(patterned(MediaCrypto::kStreamChunk + 40));
    const auto openPieces = [](const QByteArray& blob, const QString& key) {
        TrickleDevice in(blob, 4096);
        return MediaCrypto::openStream(in, nullptr, key);
    };
    try {
        openPieces(QByteArray(27, 'x'), sealed.keyB64);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "blob too short");
    }
    // A flipped bit in the nonce, the first and last ciphertext byte and the tag, one byte cut off,
    // another key.
    const qsizetype last = sealed.blob.size() - 1;
    for (const qsizetype byte : {qsizetype(0), qsizetype(12), last - 16, last - 15, last}) {
        QByteArray flipped = sealed.blob;
        flipped[byte] = char(flipped[byte] ^ 0x10);
        EXPECT_THROW(openPieces(flipped, sealed.keyB64), MediaAuthError) << byte;
    }
    EXPECT_THROW(openPieces(sealed.blob.chopped(1), sealed.keyB64), MediaAuthError);
    EXPECT_THROW(openPieces(sealed.blob, MediaCrypto::seal("x").keyB64), MediaAuthError);
    EXPECT_THROW(openPieces(sealed.blob, QStringLiteral("not base64!")), std::invalid_argument);
}

TEST(MediaCrypto, SealToFileWritesWholeOrNothing)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/copy.enc");
    const QByteArray plain = patterned(MediaCrypto::kStreamChunk * 2 + 3);
    QBuffer in;
    in.setData(plain);
    in.open(QIODevice::ReadOnly);
    qint64 plainBytes = 0;
    const QString key = MediaCrypto::sealToFile(in, path, plain.size(), &plainBytes);
    EXPECT_EQ(plainBytes, plain.size());
    QFile sealed(path);
    ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
    EXPECT_EQ(MediaCrypto::open(sealed.readAll(), key), plain);
    EXPECT_EQ(sealed.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    // Over the limit, found before or while reading: no file, not even a partial one beside it.
    const QString refused = dir.path() + QStringLiteral("/refused.enc");
    in.seek(0);
    EXPECT_THROW(MediaCrypto::sealToFile(in, refused, plain.size() - 1), std::length_error);
    TrickleDevice growing(plain, 1 << 16);
    EXPECT_THROW(MediaCrypto::sealToFile(growing, refused, plain.size() - 1), std::length_error);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("copy.enc")});
}
