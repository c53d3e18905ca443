#include "crypto/media_crypto.h"

#include "core/codec.h"
#include "core/random.h"
#include "core/secret.h"
#include "crypto/private_file.h"

#include <QIODevice>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Looked up once for the process: named by its old handle, the cipher is looked up again in every
// set-up, about a quarter of the cost of sealing or opening a short text.
const EVP_CIPHER* aes256Gcm()
{
    static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

SecretBytes decodeKey(const QString& keyB64)
{
    auto key = codec::tryFromBase64(keyB64);
    if (!key)
        throw std::invalid_argument("media key is not base64");
    if (key->size() != MediaCrypto::kKeySize) {
        wipe(*key);
        throw std::invalid_argument("media key must be 32 bytes");
    }
    return SecretBytes::takeFrom(*key);
}

void checkSizes(QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != MediaCrypto::kKeySize)
        throw std::invalid_argument("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != MediaCrypto::kNonceSize)
        throw std::invalid_argument("AES-GCM nonce must be 12 bytes");
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

} // namespace

namespace {

// Encrypts into `out` (room for the plaintext and the tag). Throws on any failure.
void encryptInto(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad,
    unsigned char* out)
{
    checkSizes(key, nonce);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, MediaCrypto::kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
    if (ok && !aad.isEmpty())
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1;
    if (ok && !plaintext.isEmpty()) {
        ok = EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plaintext), int(plaintext.size())) == 1;
        total = len;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, MediaCrypto::kTagSize, out + total) == 1;
    if (!ok)
        throw std::runtime_error("AES-GCM encryption failed");
}

// nonce ‖ ciphertext ‖ tag, written once into its final buffer.
QByteArray sealInto(QByteArrayView key, QByteArrayView plaintext)
{
    const QByteArray nonce = rnd::bytes(MediaCrypto::kNonceSize);
    QByteArray blob(MediaCrypto::kNonceSize + plaintext.size() + MediaCrypto::kTagSize, Qt::Uninitialized);
    std::memcpy(blob.data(), nonce.constData(), size_t(MediaCrypto::kNonceSize));
    encryptInto(
        key, nonce, plaintext, {}, reinterpret_cast<unsigned char*>(blob.data()) + MediaCrypto::kNonceSize);
    return blob;
}

} // namespace

QByteArray MediaCrypto::aesGcmEncrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad)
{
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    encryptInto(key, nonce, plaintext, aad, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray MediaCrypto::aesGcmDecrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad)
{
    checkSizes(key, nonce);
    if (ciphertextAndTag.size() < kTagSize)
        throw MediaAuthError("authentication failed");
    const qsizetype ctLen = ciphertextAndTag.size() - kTagSize;
    QByteArray tag(ciphertextAndTag.data() + ctLen, kTagSize);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray out(ctLen, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
    if (ok && !aad.isEmpty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1;
    if (ok && ctLen > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), o, &len, bytes(ciphertextAndTag), int(ctLen)) == 1;
        total = len;
    }
    if (!ok)
        throw std::runtime_error("AES-GCM decryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
        wipe(out);
        throw MediaAuthError("authentication failed");
    }
    return out;
}

SealedMedia MediaCrypto::seal(QByteArrayView plaintext)
{
    QByteArray key = rnd::bytes(kKeySize);
    SealedMedia sealed;
    sealed.keyB64 = codec::base64(key);
    sealed.blob = sealInto(key, plaintext);
    wipe(key);
    return sealed;
}

QByteArray MediaCrypto::sealWithKey(QByteArrayView plaintext, const QString& keyB64)
{
    const SecretBytes key = decodeKey(keyB64);
    return sealInto(key.view(), plaintext);
}

QByteArray MediaCrypto::open(QByteArrayView blob, const QString& keyB64)
{
    if (blob.size() < kOverhead)
        throw std::invalid_argument("blob too short");
    const SecretBytes key = decodeKey(keyB64);
    return aesGcmDecrypt(key.view(), blob.first(kNonceSize), blob.sliced(kNonceSize));
}

// --- streamed forms ---

namespace {

void writeAll(QIODevice& out, const void* data, qint64 size)
{
    if (size > 0 && out.write(static_cast<const char*>(data), size) != size)
        throw std::runtime_error("cannot write the sealed data: " + out.errorString().toStdString());
}

// Reads up to `size` bytes; 0 only at the end. Throws when the read fails.
qint64 readSome(QIODevice& in, char* data, qint64 size)
{
    const qint64 n = in.read(data, size);
    if (n < 0)
        throw std::runtime_error("cannot read: " + in.errorString().toStdString());
    return n;
}

// Fills `data` as far as the input allows (a device may answer a read with fewer bytes than it has).
qint64 readFull(QIODevice& in, char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 n = readSome(in, data + done, size - done);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

CipherContext gcmContext(bool encrypt, QByteArrayView key, QByteArrayView nonce)
{
    checkSizes(key, nonce);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const bool ok = ctx && init(ctx.get(), aes256Gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, MediaCrypto::kNonceSize, nullptr) == 1
        && init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
    if (!ok)
        throw std::runtime_error("AES-GCM set-up failed");
    return ctx;
}

} // namespace

qint64 MediaCrypto::sealStream(
    QIODevice& in, QIODevice& out, QByteArrayView key, QByteArrayView nonce, qint64 maxPlainBytes)
{
    CipherContext ctx = gcmContext(true, key, nonce);
    writeAll(out, nonce.data(), nonce.size());
    QByteArray plain(kStreamChunk, Qt::Uninitialized);
    QByteArray sealed(kStreamChunk + kTagSize, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(sealed.data());
    qint64 total = 0;
    for (;;) {
        const qint64 n = readFull(in, plain.data(), plain.size());
        if (n == 0)
            break;
        total += n;
        if (maxPlainBytes >= 0 && total > maxPlainBytes) {
            wipe(plain);
            throw std::length_error("input larger than the limit");
        }
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), o, &len, bytes(QByteArrayView(plain).first(n)), int(n)) != 1)
            throw std::runtime_error("AES-GCM encryption failed");
        writeAll(out, o, len);
    }
    wipe(plain);
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), o, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + len) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    writeAll(out, o, len + kTagSize);
    return total;
}

qint64 MediaCrypto::openStream(QIODevice& in, QIODevice* out, const QString& keyB64)
{
    QByteArray nonce(kNonceSize, Qt::Uninitialized);
    if (readFull(in, nonce.data(), kNonceSize) < kNonceSize)
        throw std::invalid_argument("blob too short");
    // The tag is the last 16 bytes: the chunk buffer always keeps them back until the input ends.
    QByteArray buffer(kStreamChunk + kTagSize, Qt::Uninitialized);
    qint64 held = readFull(in, buffer.data(), buffer.size());
    if (held < kTagSize)
        throw std::invalid_argument("blob too short");
    const SecretBytes key = decodeKey(keyB64);
    CipherContext ctx = gcmContext(false, key.view(), nonce);
    QByteArray plain(kStreamChunk + kTagSize, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    qint64 total = 0;
    const auto decrypt = [&](qint64 n) {
        int len = 0;
        if (n > 0
            && EVP_DecryptUpdate(ctx.get(), p, &len, bytes(QByteArrayView(buffer).first(n)), int(n)) != 1)
            throw std::runtime_error("AES-GCM decryption failed");
        if (out)
            writeAll(*out, p, len);
        total += len;
    };
    // A full buffer may have more behind it: all but its last 16 bytes are ciphertext.
    while (held == buffer.size()) {
        const qint64 ready = held - kTagSize;
        decrypt(ready);
        std::memmove(buffer.data(), buffer.constData() + ready, size_t(kTagSize));
        held = kTagSize + readFull(in, buffer.data() + kTagSize, buffer.size() - kTagSize);
    }
    decrypt(held - kTagSize);
    int len = 0;
    const bool ok
        = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, buffer.data() + (held - kTagSize))
            == 1
        && EVP_DecryptFinal_ex(ctx.get(), p, &len) == 1;
    wipe(plain);
    if (!ok)
        throw MediaAuthError("authentication failed");
    return total;
}

QString MediaCrypto::sealToFile(
    QIODevice& in, const QString& sealedPath, qint64 maxPlainBytes, qint64* plainBytes)
{
    if (maxPlainBytes >= 0 && !in.isSequential() && in.size() - in.pos() > maxPlainBytes)
        throw std::length_error("input larger than the limit");
    PrivateFile out(sealedPath);
    QByteArray key = rnd::bytes(kKeySize);
    const QByteArray nonce = rnd::bytes(kNonceSize);
    qint64 total = 0;
    try {
        total = sealStream(in, out.file(), key, nonce, maxPlainBytes);
    } catch (...) {
        wipe(key);
        throw;
    }
    const QString keyB64 = codec::base64(key);
    wipe(key);
    out.commit();
    if (plainBytes)
        *plainBytes = total;
    return keyB64;
}
