#include "crypto/media_crypto.h"

#include "core/codec.h"
#include "core/random.h"
#include "core/secret.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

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
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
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
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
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
