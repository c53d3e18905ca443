// The account's identity, derived entirely from its 12-word recovery phrase.
// The object keeps only public values; every private key is derived again from
// the phrase when an operation needs it and wiped afterwards.
#pragma once

#include "core/json.h"
#include "core/secret.h"
#include "crypto/primitives.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

struct SignedPrekeyRecord {
    int keyId = 1;
    QString publicKey; // standard base64
    QString signature; // standard base64 of the Ed25519 signature over the 32 raw
                       // key bytes
};

struct OneTimePrekeyRecord {
    int keyId = 0;
    QString publicKey; // standard base64
};

// The body the account registers with: public keys only.
struct RegistrationBundle {
    QString identityKey;
    QString signingKey;
    int registrationId = 0;
    SignedPrekeyRecord signedPrekey;
    QList<OneTimePrekeyRecord> oneTimePrekeys;
    std::optional<Json> pqSignedPrekey;

    Json toJson() const;
};

class QuorvelIdentity {
public:
    static constexpr int kSignedPrekeyId = 1;
    static constexpr int kPublishedOneTimePrekeys = 50;
    static constexpr int kRegistrationIdMask = 0x3FFF;
    static constexpr qsizetype kDeviceSeedSize = 32;
    static constexpr qsizetype kPqSeedSize = 64;

    // A new phrase from 16 random bytes.
    static QuorvelIdentity generate();
    // Never rejects text: any phrase gives an identity. Validate user input with
    // isValidMnemonic.
    static QuorvelIdentity fromMnemonic(const QString& phrase);
    static bool isValidMnemonic(const QString& phrase);

    // The 14-bit registration id from the two derived bytes b0, b1: ((b0 << 8) | b1) & 0x3FFF.
    static int registrationIdFrom(QByteArrayView twoBytes);

    // The database passphrase: 64 lowercase hexadecimal characters.
    static QString deriveDbKey(const QString& phrase);
    // The backup key: standard base64 of 32 bytes.
    static QString deriveBackupKey(const QString& phrase);

    QString mnemonic() const;
    QStringList words() const;
    const QByteArray& identityPub() const { return m_identityPub; }
    const QByteArray& signingPub() const { return m_signingPub; }
    int registrationId() const { return m_registrationId; }
    const QString& fingerprint() const { return m_fingerprint; }

    const std::optional<SecretBytes>& deviceSeed() const { return m_deviceSeed; }
    // Throws std::invalid_argument unless the seed is 32 bytes.
    void setDeviceSeed(QByteArrayView seed);

    crypto::X25519KeyPair identityKeyPair() const;
    crypto::Ed25519KeyPair signingKeyPair() const;
    crypto::X25519KeyPair signedPreKeyPair() const;
    // From the device seed when it is set, otherwise exactly signedPreKeyPair().
    crypto::X25519KeyPair deviceSignedPreKeyPair() const;
    QByteArray deviceSignedPreKeyPub() const;
    crypto::X25519KeyPair oneTimePreKeyPair(int n) const;
    SecretBytes pqPreKeySeed() const;
    QByteArray sign(QByteArrayView message) const;

    // `pqSignedPrekey` is the post-quantum prekey payload, or none.
    RegistrationBundle buildRegistrationBundle(const std::optional<Json>& pqSignedPrekey) const;

private:
    QuorvelIdentity() = default;
    SecretBytes seed() const;
    QStringView phraseView() const;

    SecretBytes m_mnemonic; // UTF-8 of the trimmed phrase
    QByteArray m_identityPub;
    QByteArray m_signingPub;
    int m_registrationId = 0;
    QString m_fingerprint;
    std::optional<SecretBytes> m_deviceSeed;
};
