// The message-level engine of a pairwise session: a symmetric chain per
// direction, a fresh X25519 exchange at every change of speaker, AES-256-GCM
// per message, and the keys of skipped messages for out-of-order delivery. A
// failed decryption leaves the state exactly as it was.
#pragma once

#include "core/json.h"
#include "core/secret.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <list>
#include <optional>
#include <string>
#include <unordered_map>

struct RatchetHeader {
    QByteArray dh; // the sender's current ratchet public key, 32 bytes
    qint64 pn = 0; // length of the sender's previous sending chain
    qint64 n = 0; // number of this message on its chain

    // "<base64 dh>|<pn>|<n>", bound into every message's tag.
    QByteArray aad() const;
    Json toJson() const;
    // Throws crypto::CryptoError on a missing field, a wrong type or length, or a
    // negative counter.
    static RatchetHeader fromJson(const Json& object);
};

struct RatchetMessage {
    RatchetHeader header;
    QByteArray nonce; // 12 bytes
    QByteArray ciphertext; // as long as the plaintext
    QByteArray mac; // 16-byte GCM tag

    Json toJson() const;
    static RatchetMessage fromJson(const Json& object);
};

class DoubleRatchet {
public:
    static constexpr qint64 kMaxSkipPerMessage = 1000;
    static constexpr qsizetype kMaxSkippedKeys = 2000;
    // Receiving chains the peer has moved on from, remembered (newest last) so that a message of one
    // of them delivered again is known for a repeat rather than taken for a broken session.
    static constexpr qsizetype kMaxPastChains = 32;

    // The initiator's ratchet: it can send at once.
    static DoubleRatchet initSender(QByteArrayView sharedSecret, QByteArrayView peerRatchetKey);
    // The responder's ratchet over its signed prekey pair: it can send after its
    // first decryption.
    static DoubleRatchet initReceiver(
        QByteArrayView sharedSecret, QByteArrayView ownPrivateKey, QByteArrayView ownPublicKey);

    // Throws crypto::CryptoError when there is no sending chain yet.
    RatchetMessage encrypt(QByteArrayView plaintext);
    // Throws crypto::AuthenticationError for a message that does not open,
    // crypto::CryptoError with "too many skipped messages" and for other
    // refusals; the state is unchanged after any failure.
    QByteArray decrypt(const RatchetMessage& message);
    // True for a message that can never open again because this ratchet has moved past it: on the
    // current receiving chain its counter is below the chain's, or it belongs to a remembered earlier
    // chain (whose messages were all taken in or skipped); either way without a skipped key kept for it.
    bool isReplay(const RatchetMessage& message) const;

    Json toJson() const;
    // Throws crypto::CryptoError on a missing or malformed field.
    static DoubleRatchet fromJson(const Json& object);
    // The earlier chains are kept apart from the state above, whose form is shared: a list of
    // {"dh", "n"}, oldest first. Restoring throws crypto::CryptoError on a malformed list.
    Json pastChainsJson() const;
    void restorePastChains(const Json& list);

    bool canSend() const { return m_cks.has_value(); }
    // False until a message from the peer has opened (the initiator before the first answer).
    bool hasReceived() const { return m_ckr.has_value(); }
    const QByteArray& ratchetPublicKey() const { return m_dhs.pub; }
    // Skipped-key texts, oldest first.
    QStringList skippedKeyIds() const;

private:
    struct DhPair {
        SecretBytes priv;
        QByteArray pub;
    };

    // Message keys of skipped messages, in insertion order with lookup by text.
    class SkippedKeys {
    public:
        SkippedKeys() = default;
        SkippedKeys(const SkippedKeys& other);
        SkippedKeys& operator=(const SkippedKeys& other);
        SkippedKeys(SkippedKeys&&) = default;
        SkippedKeys& operator=(SkippedKeys&&) = default;

        const SecretBytes* find(const std::string& key) const;
        // A key already present keeps its place and takes the new value.
        void insert(const std::string& key, SecretBytes messageKey);
        void remove(const std::string& key);
        void dropOldest();
        qsizetype size() const { return qsizetype(m_order.size()); }
        const std::list<std::pair<std::string, SecretBytes>>& entries() const { return m_order; }

    private:
        void rebuildIndex();
        std::list<std::pair<std::string, SecretBytes>> m_order;
        std::unordered_map<std::string, std::list<std::pair<std::string, SecretBytes>>::iterator> m_index;
    };

    DoubleRatchet() = default;
    QByteArray decryptInto(const RatchetMessage& message);
    void skipMessageKeys(qint64 until);
    void dhRatchet(const RatchetHeader& header);

    DhPair m_dhs;
    std::optional<QByteArray> m_dhr;
    SecretBytes m_rk;
    std::optional<SecretBytes> m_cks;
    std::optional<SecretBytes> m_ckr;
    qint64 m_ns = 0;
    qint64 m_nr = 0;
    qint64 m_pn = 0;
    SkippedKeys m_skipped;
    struct PastChain {
        QByteArray dh; // the peer's ratchet key of that chain
        qint64 reached = 0; // messages of it taken in or skipped
    };
    QList<PastChain> m_pastChains;
};
