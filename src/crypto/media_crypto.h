// Sealed blobs: the one format for bytes kept or moved outside a ratchet session (media, stored files,
// backups, chat archives, device-link provisioning). AES-256-GCM, a fresh random 12-byte nonce per
// sealing, no associated data: nonce ‖ ciphertext ‖ 16-byte tag.
#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

#include <stdexcept>

struct SealedMedia {
    QByteArray blob;
    QString keyB64; // 32-byte key, standard base64 with padding (44 characters)
};

// A tag that does not verify: wrong key, truncated or altered blob.
struct MediaAuthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MediaCrypto {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;
    static constexpr int kOverhead = kNonceSize + kTagSize;

    // Seals under a new random key.
    static SealedMedia seal(QByteArrayView plaintext);
    // Seals under a key the caller holds. Throws std::invalid_argument for a key that is not
    // base64 of 32 bytes.
    static QByteArray sealWithKey(QByteArrayView plaintext, const QString& keyB64);
    // Throws std::invalid_argument("blob too short") below 28 bytes, std::invalid_argument for a bad
    // key, MediaAuthError when the tag does not verify.
    static QByteArray open(QByteArrayView blob, const QString& keyB64);

    // Streamed forms for files too large to hold in memory more than once; they read and write in
    // chunks of kStreamChunk bytes and give the same sealed layout as seal/open.
    static constexpr qint64 kStreamChunk = 1 << 20;

    // Seals everything `in` still holds into `out` (nonce, ciphertext, tag) under the raw 32-byte
    // `key` and the 12-byte `nonce`. Returns the plaintext length. Throws std::length_error when the
    // input holds more than `maxPlainBytes` (-1 = no limit), std::runtime_error when a read or write
    // fails; `out` then holds a partial blob that the caller discards.
    static qint64 sealStream(
        QIODevice& in, QIODevice& out, QByteArrayView key, QByteArrayView nonce, qint64 maxPlainBytes = -1);
    // Opens the sealed blob that `in` holds (to its end) and writes the plaintext to `out`, or only
    // checks it when `out` is null. Returns the plaintext length. Throws as open() does, and
    // std::runtime_error when a read or write fails. The plaintext is written before the tag is
    // checked: on any throw the caller must discard what `out` received.
    static qint64 openStream(QIODevice& in, QIODevice* out, const QString& keyB64);

    // Seals what `in` still holds under a new random key into a new file at `sealedPath` that only
    // this user may read, flushed to disk and renamed over any old one, so that a failure leaves no
    // partial file. Returns the key; `plainBytes` receives the plaintext length. Throws
    // std::length_error for more than `maxPlainBytes`, std::runtime_error when reading or writing fails.
    static QString sealToFile(
        QIODevice& in, const QString& sealedPath, qint64 maxPlainBytes, qint64* plainBytes = nullptr);

    // The raw AES-256-GCM operations under a 32-byte key (no nonce handling, no associated data).
    static QByteArray aesGcmEncrypt(
        QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView aad = {});
    static QByteArray aesGcmDecrypt(
        QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertextAndTag, QByteArrayView aad = {});
};
