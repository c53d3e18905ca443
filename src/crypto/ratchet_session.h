// One pairwise encrypted channel with a peer account or peer device: an X3DH
// key agreement over the peer's prekeys, mixed with an ML-KEM-768 secret when
// both sides can, then a double ratchet whose messages travel in the session
// envelope ("msg", or "pkm" while the peer has not answered a session started here).
#pragma once

#include "core/json.h"
#include "crypto/double_ratchet.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>

class QuorvelIdentity;

// An envelope on its way in, decoded once: its type, sending device, start keys and message, so that
// choosing a session, the replay checks and opening it read the base64 and the JSON no more.
class ParsedEnvelope {
public:
    // Throws crypto::CryptoError on what RatchetSession::typeOf refuses (not base64, not a JSON
    // object, no text "t"). A "msg" member that cannot be read is kept as its error, thrown where
    // the message is needed, as opening the text would.
    static ParsedEnvelope parse(const QString& text);
    // The same over the text's UTF-8 bytes, as a relay frame carries them.
    static ParsedEnvelope parseUtf8(std::string_view text);

    const Json& object() const { return m_object; }
    const QString& type() const { return m_type; }
    const std::optional<QString>& sdev() const { return m_sdev; }
    const std::optional<QString>& prekeyIk() const { return m_ik; }
    const std::optional<QString>& prekeyEk() const { return m_ek; }
    bool hasPq() const;
    // The message of the "msg" member; throws what reading it threw.
    const RatchetMessage& message() const;

private:
    static ParsedEnvelope fromObject(Json object);

    Json m_object;
    QString m_type;
    std::optional<QString> m_sdev;
    std::optional<QString> m_ik;
    std::optional<QString> m_ek;
    std::optional<RatchetMessage> m_message;
    std::exception_ptr m_messageError;
};

// The prekey header of a session this device initiated, until its first message
// is sent.
struct PendingPrekey {
    QByteArray ik; // own identity public key
    QByteArray ek; // public half of the ephemeral key
    qint64 spk = 1; // the peer's signed prekey id
    std::optional<qint64> otk; // the peer's one-time prekey id, when one was used
    bool dspk = false; // the peer's device signed prekey was used
    std::optional<QByteArray> pqct; // the 1088-byte ML-KEM ciphertext, with the post-quantum mix
};

struct InitiateOptions {
    bool deviceSpk = false;
    // Both or neither: one without the other is taken as neither.
    std::optional<qint64> theirOneTimePreKeyId;
    std::optional<QByteArray> theirOneTimePreKeyPub;
};

struct SessionResponse;

class RatchetSession {
public:
    static constexpr qsizetype kPqPublicKeySize = 1184;
    static constexpr qsizetype kPqCiphertextSize = 1088;

    // `peerPqKey` is the peer's verified ML-KEM-768 public key (any other length
    // than 1184 bytes is ignored and the session is classical). The signed prekey
    // must already be verified.
    static RatchetSession initiate(const QuorvelIdentity& own, QByteArrayView peerIdentityKey,
        const std::optional<QByteArray>& peerPqKey, QByteArrayView peerSignedPrekey,
        const InitiateOptions& options = {});
    // Builds the responder's session from a "pkm" envelope and opens its first
    // message. Throws crypto::CryptoError ("not a prekey message", "pq_ct_size:
    // <n>", "pq_unavailable: ...", a decoding error) or
    // crypto::AuthenticationError; no session comes out of a failure.
    static SessionResponse respond(const QuorvelIdentity& own, const QString& envelope);
    static SessionResponse respond(const QuorvelIdentity& own, const ParsedEnvelope& envelope);

    // The next envelope; "pkm" for the messages of an initiated session until a
    // message from the peer opens on it, "msg" afterwards.
    QString encrypt(QByteArrayView plaintext, const std::optional<QString>& sdev = std::nullopt);
    // Opens the "msg" member of either envelope type; the session is unchanged
    // after a failure. A message opened ends the repeats of this side's start.
    QByteArray decrypt(const QString& envelope);
    QByteArray decrypt(const ParsedEnvelope& envelope);
    // True when the envelope repeats a message this session already opened (see
    // DoubleRatchet::isReplay); false for anything that cannot be decoded.
    bool isReplay(const QString& envelope) const;
    bool isReplay(const ParsedEnvelope& envelope) const;

    Json toJson() const;
    static RatchetSession fromJson(const Json& object);

    // Peeks at an envelope before a session is chosen. All but prekeyHasPq throw
    // crypto::CryptoError on an envelope that cannot be decoded.
    static QString typeOf(const QString& envelope);
    static std::optional<QString> sdevOf(const QString& envelope);
    static std::optional<QString> prekeyIk(const QString& envelope);
    static std::optional<QString> prekeyEk(const QString& envelope);
    static bool prekeyHasPq(const QString& envelope);

    const DoubleRatchet& ratchet() const { return m_ratchet; }
    // The start before the first message is sent (kept in the shared form), and the start repeated
    // on later envelopes until the peer answers (kept in the local form).
    const std::optional<PendingPrekey>& pending() const { return m_pending; }
    const std::optional<PendingPrekey>& unanswered() const { return m_unanswered; }
    const std::optional<QString>& originEk() const { return m_originEk; }
    // The ephemeral key (standard base64, as in the "ek" of the first envelope) that started the
    // session, on either side: the origin key of a session the peer started, the own one of a
    // session started here (none for one stored before it was kept).
    std::optional<QString> startEk() const { return m_originEk ? m_originEk : m_ownStartEk; }

    // What this device keeps besides the shared stored form (toJson): the key of an own start, the
    // start still repeated, and the earlier receiving chains. Restoring ignores nothing it knows and throws
    // crypto::CryptoError on a malformed field.
    Json localJson() const;
    void restoreLocal(const Json& object);

private:
    static SessionResponse respondTo(
        const QuorvelIdentity& own, const Json& env, const std::function<const RatchetMessage&()>& first);
    QByteArray decryptMessage(const RatchetMessage& message);

    explicit RatchetSession(DoubleRatchet ratchet)
        : m_ratchet(std::move(ratchet))
    {
    }

    DoubleRatchet m_ratchet;
    std::optional<PendingPrekey> m_pending;
    std::optional<PendingPrekey> m_unanswered;
    std::optional<QString> m_originEk;
    std::optional<QString> m_ownStartEk;
};

struct SessionResponse {
    QByteArray plaintext;
    RatchetSession session;
};

// Envelope coding: standard base64 of the compact JSON text, and back (the
// result must be an object). Decoding throws crypto::CryptoError.
namespace envelope {
QString encode(const Json& object);
Json decode(const QString& text);
} // namespace envelope
