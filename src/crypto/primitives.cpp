// The low-level SHA-256 calls are marked deprecated in favour of the provider interface, which
// looks the algorithm up and allocates on every call; these are the same code without that. Set
// before any header, as the library reads it once.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/primitives.h"

#include "core/random.h"
#include "crypto/media_crypto.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>

namespace crypto {
namespace {

constexpr qsizetype kHkdfMaxLength = 255 * kSha256Size;
constexpr qsizetype kShaBlock = 64;
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5c;

const unsigned char* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

void requireSize(QByteArrayView value, qsizetype size, const char* what)
{
    if (value.size() != size)
        throw CryptoError(std::string(what) + " must be " + std::to_string(size) + " bytes");
}

// HMAC-SHA256 (RFC 2104) over the library's SHA-256, which uses the processor's SHA instructions where
// it has them: several times the speed of a portable one, and every message opened or sealed runs a
// handful of these. The low-level calls keep the hash state on this stack, where it is wiped, with no
// lookup or allocation per call.
void hmacInto(QByteArrayView key, std::initializer_list<QByteArrayView> parts, unsigned char* out)
{
    unsigned char block[kShaBlock] = {};
    unsigned char inner[kSha256Size];
    SHA256_CTX ctx;
    if (key.size() > kShaBlock)
        SHA256(bytesOf(key), size_t(key.size()), block);
    else if (!key.isEmpty())
        std::memcpy(block, key.data(), size_t(key.size()));
    for (unsigned char& byte : block)
        byte ^= kInnerPad;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, block, sizeof block);
    for (const auto& part : parts) {
        if (!part.isEmpty())
            SHA256_Update(&ctx, part.data(), size_t(part.size()));
    }
    SHA256_Final(inner, &ctx);
    for (unsigned char& byte : block)
        byte ^= kInnerPad ^ kOuterPad;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, block, sizeof block);
    SHA256_Update(&ctx, inner, sizeof inner);
    SHA256_Final(out, &ctx);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

} // namespace

QByteArray sha256(QByteArrayView data)
{
    QByteArray out(kSha256Size, Qt::Uninitialized);
    SHA256(bytesOf(data), size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray sha512(QByteArrayView data)
{
    QByteArray out(kSha512Size, Qt::Uninitialized);
    crypto_hash_sha512(reinterpret_cast<unsigned char*>(out.data()), bytesOf(data), quint64(data.size()));
    return out;
}

SecretBytes hmacSha256(QByteArrayView key, QByteArrayView data)
{
    SecretBytes out(kSha256Size);
    hmacInto(key, {data}, out.data());
    return out;
}

SecretBytes hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length)
{
    if (length < 1 || length > kHkdfMaxLength)
        throw CryptoError("hkdf length out of range");
    static const QByteArray zeroSalt(kSha256Size, '\0');
    const QByteArrayView effectiveSalt = salt.isEmpty() ? QByteArrayView(zeroSalt) : salt;

    SecretBytes prk(kSha256Size);
    hmacInto(effectiveSalt, {ikm}, prk.data());

    SecretBytes out(length);
    SecretBytes block(kSha256Size);
    qsizetype filled = 0;
    for (unsigned char counter = 1; filled < length; ++counter) {
        const char counterByte = char(counter);
        const QByteArrayView previous = counter == 1 ? QByteArrayView() : block.view();
        // T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i); `block` is read before it is
        // overwritten.
        SecretBytes next(kSha256Size);
        hmacInto(prk.view(), {previous, info, QByteArrayView(&counterByte, 1)}, next.data());
        block = std::move(next);
        const qsizetype take = std::min(kSha256Size, length - filled);
        std::memcpy(out.data() + filled, block.data(), size_t(take));
        filled += take;
    }
    return out;
}

X25519KeyPair x25519FromPrivate(QByteArrayView privateKey)
{
    requireSize(privateKey, kKeySize, "X25519 private key");
    X25519KeyPair pair{SecretBytes(privateKey), QByteArray(kKeySize, Qt::Uninitialized)};
    if (crypto_scalarmult_curve25519_base(
            reinterpret_cast<unsigned char*>(pair.publicKey.data()), pair.privateKey.data())
        != 0)
        throw CryptoError("X25519 public key derivation failed");
    return pair;
}

X25519KeyPair x25519Generate()
{
    SecretBytes privateKey(kKeySize);
    rnd::fill(privateKey.data(), size_t(kKeySize));
    return x25519FromPrivate(privateKey.view());
}

SecretBytes x25519(QByteArrayView privateKey, QByteArrayView peerPublicKey)
{
    requireSize(privateKey, kKeySize, "X25519 private key");
    requireSize(peerPublicKey, kKeySize, "X25519 public key");
    SecretBytes out(kKeySize);
    if (crypto_scalarmult_curve25519(out.data(), bytesOf(privateKey), bytesOf(peerPublicKey)) != 0)
        throw CryptoError("X25519 with a small-order public key");
    return out;
}

Ed25519KeyPair ed25519FromSeed(QByteArrayView seed)
{
    requireSize(seed, kKeySize, "Ed25519 seed");
    Ed25519KeyPair pair{SecretBytes(crypto_sign_SECRETKEYBYTES), QByteArray(kKeySize, Qt::Uninitialized)};
    crypto_sign_seed_keypair(
        reinterpret_cast<unsigned char*>(pair.publicKey.data()), pair.secretKey.data(), bytesOf(seed));
    return pair;
}

QByteArray ed25519Sign(const Ed25519KeyPair& pair, QByteArrayView message)
{
    requireSize(pair.secretKey.view(), crypto_sign_SECRETKEYBYTES, "Ed25519 secret key");
    QByteArray signature(kSignatureSize, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytesOf(message),
        quint64(message.size()), pair.secretKey.data());
    return signature;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    if (publicKey.size() != kKeySize || signature.size() != kSignatureSize)
        return false;
    return crypto_sign_verify_detached(
               bytesOf(signature), bytesOf(message), quint64(message.size()), bytesOf(publicKey))
        == 0;
}

QByteArray aesGcmEncrypt(
    QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad)
{
    requireSize(key, kKeySize, "AES-256-GCM key");
    requireSize(nonce, kGcmNonceSize, "AES-GCM nonce");
    return MediaCrypto::aesGcmEncrypt(key, nonce, plaintext, aad);
}

QByteArray aesGcmDecrypt(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext,
    QByteArrayView tag, QByteArrayView aad)
{
    requireSize(key, kKeySize, "AES-256-GCM key");
    requireSize(nonce, kGcmNonceSize, "AES-GCM nonce");
    requireSize(tag, kGcmTagSize, "AES-GCM tag");
    QByteArray sealed;
    sealed.reserve(ciphertext.size() + tag.size());
    sealed.append(ciphertext);
    sealed.append(tag);
    try {
        return MediaCrypto::aesGcmDecrypt(key, nonce, sealed, aad);
    } catch (const MediaAuthError&) {
        throw AuthenticationError("message authentication failed");
    }
}

} // namespace crypto
