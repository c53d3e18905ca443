#include "crypto/ratchet_session.h"

#include "core/codec.h"
#include "core/json_text.h"
#include "crypto/pq_prekey.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"
#include "crypto/wire_fields.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace {

constexpr char kX3dhLabel[] = "quorvel/x3dh/v1";
constexpr char kPqxdhLabel[] = "quorvel/pqxdh/v1";
constexpr char kTypeMessage[] = "msg";
constexpr char kTypePrekey[] = "pkm";
constexpr char kNotPrekey[] = "not a prekey message";
constexpr char kPqUnavailable[] = "pq_unavailable: peer used PQ, this device cannot";
constexpr char kPqCtSize[] = "pq_ct_size: ";
constexpr qint64 kSignedPrekeyId = 1;
// Longer than any envelope a peer sends; keeps a hostile text from being
// decoded at all.
constexpr qsizetype kMaxEnvelopeLength = 1 << 24;

const QByteArray& zeroSalt()
{
    static const QByteArray salt(crypto::kKeySize, '\0');
    return salt;
}

// HKDF over F ‖ DH1 ‖ DH2 ‖ DH3 [‖ DH4], F being 32 bytes of 0xFF.
SecretBytes kdfSk(std::initializer_list<const SecretBytes*> outputs)
{
    qsizetype size = crypto::kKeySize;
    for (const SecretBytes* dh : outputs)
        size += dh->size();
    SecretBytes ikm(size);
    std::memset(ikm.data(), 0xFF, size_t(crypto::kKeySize));
    qsizetype offset = crypto::kKeySize;
    for (const SecretBytes* dh : outputs) {
        std::memcpy(ikm.data() + offset, dh->data(), size_t(dh->size()));
        offset += dh->size();
    }
    return crypto::hkdfSha256(ikm.view(), zeroSalt(), kX3dhLabel, crypto::kKeySize);
}

SecretBytes mixPq(const SecretBytes& sk, QByteArrayView pqSecret)
{
    SecretBytes ikm(sk.size() + pqSecret.size());
    std::memcpy(ikm.data(), sk.data(), size_t(sk.size()));
    std::memcpy(ikm.data() + sk.size(), pqSecret.data(), size_t(pqSecret.size()));
    return crypto::hkdfSha256(ikm.view(), zeroSalt(), kPqxdhLabel, crypto::kKeySize);
}

Json prekeyJson(const PendingPrekey& prekey)
{
    Json out = Json::object();
    out["ik"] = codec::base64(prekey.ik);
    out["ek"] = codec::base64(prekey.ek);
    out["spk"] = prekey.spk;
    out["otk"] = prekey.otk ? Json(*prekey.otk) : Json(nullptr);
    out["dspk"] = prekey.dspk;
    if (prekey.pqct)
        out["pqct"] = codec::base64(*prekey.pqct);
    return out;
}

PendingPrekey prekeyFromJson(const Json& object)
{
    PendingPrekey prekey;
    prekey.ik = crypto::wire::requireBytes(object, "ik", crypto::kKeySize);
    prekey.ek = crypto::wire::requireBytes(object, "ek", crypto::kKeySize);
    prekey.spk = crypto::wire::requireCounter(object, "spk");
    prekey.otk = crypto::wire::optionalCounter(object, "otk");
    prekey.dspk = json::isTrue(object, "dspk");
    prekey.pqct = crypto::wire::optionalBytes(object, "pqct", RatchetSession::kPqCiphertextSize);
    return prekey;
}

void appendBase64String(QByteArray& out, const QByteArray& bytes)
{
    out += '"';
    out += bytes.toBase64();
    out += '"';
}

// A sealed message's envelope, written straight as the text envelope::encode() gives for its tree:
// {"t", the start's members while it goes along, "sdev" when given, "msg"}.
QString encodeSealed(
    const RatchetMessage& message, const PendingPrekey* start, const std::optional<QString>& sdev)
{
    const RatchetHeader& header = message.header;
    QByteArray text;
    text.reserve(400 + (message.ciphertext.size() + 2) / 3 * 4 + (sdev ? sdev->size() : 0)
        + (start && start->pqct ? (start->pqct->size() + 2) / 3 * 4 : 0));
    text += "{\"t\":\"";
    text += start ? kTypePrekey : kTypeMessage;
    text += '"';
    if (start) {
        text += ",\"ik\":";
        appendBase64String(text, start->ik);
        text += ",\"ek\":";
        appendBase64String(text, start->ek);
        text += ",\"spk\":";
        text += QByteArray::number(start->spk);
        text += ",\"otk\":";
        text += start->otk ? QByteArray::number(*start->otk) : QByteArray("null");
        if (start->dspk)
            text += ",\"dspk\":true";
        if (start->pqct) {
            text += ",\"pqct\":";
            appendBase64String(text, *start->pqct);
        }
    }
    if (sdev) {
        text += ",\"sdev\":";
        json::appendString(text, *sdev);
    }
    text += ",\"msg\":{\"h\":{\"dh\":";
    appendBase64String(text, header.dh);
    text += ",\"pn\":";
    text += QByteArray::number(header.pn);
    text += ",\"n\":";
    text += QByteArray::number(header.n);
    text += "},\"n\":";
    appendBase64String(text, message.nonce);
    text += ",\"ct\":";
    appendBase64String(text, message.ciphertext);
    text += ",\"mac\":";
    appendBase64String(text, message.mac);
    text += "}}";
    return QString::fromLatin1(text.toBase64()); // the standard, padded form codec::base64 writes
}

std::optional<QString> optionalText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

} // namespace

namespace envelope {

QString encode(const Json& object)
{
    return codec::base64(json::dump(object));
}

// The envelope's text as UTF-16, or as the UTF-8 bytes a relay frame carries it in. Base64 is ASCII,
// so the verdict is the same either way; only which error names a long text that is not base64 may
// differ.
template <typename Text> Json decodeText(const Text& text)
{
    if (qsizetype(text.size()) > kMaxEnvelopeLength)
        throw crypto::CryptoError("envelope too long");
    std::optional<QByteArray> bytes;
    if constexpr (std::is_same_v<Text, std::string_view>)
        bytes = codec::tryFromBase64Utf8(text);
    else
        bytes = codec::tryFromBase64(text);
    if (!bytes)
        throw crypto::CryptoError("envelope is not base64");
    auto parsed = json::tryParse(*bytes);
    if (!parsed || !parsed->is_object())
        throw crypto::CryptoError("envelope is not a JSON object");
    return std::move(*parsed);
}

Json decode(const QString& text)
{
    return decodeText(text);
}

Json decodeUtf8(std::string_view text)
{
    return decodeText(text);
}

} // namespace envelope

RatchetSession RatchetSession::initiate(const QuorvelIdentity& own, QByteArrayView peerIdentityKey,
    const std::optional<QByteArray>& peerPqKey, QByteArrayView peerSignedPrekey,
    const InitiateOptions& options)
{
    if (peerIdentityKey.size() != crypto::kKeySize || peerSignedPrekey.size() != crypto::kKeySize)
        throw crypto::CryptoError("peer keys must be 32 bytes");
    const bool withOneTime = options.theirOneTimePreKeyId && options.theirOneTimePreKeyPub;
    if (withOneTime && options.theirOneTimePreKeyPub->size() != crypto::kKeySize)
        throw crypto::CryptoError("peer keys must be 32 bytes");

    const crypto::X25519KeyPair identity = own.identityKeyPair();
    const crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
    const SecretBytes dh1 = crypto::x25519(identity.privateKey.view(), peerSignedPrekey);
    const SecretBytes dh2 = crypto::x25519(ephemeral.privateKey.view(), peerIdentityKey);
    const SecretBytes dh3 = crypto::x25519(ephemeral.privateKey.view(), peerSignedPrekey);
    SecretBytes sk;
    if (withOneTime) {
        const SecretBytes dh4 = crypto::x25519(ephemeral.privateKey.view(), *options.theirOneTimePreKeyPub);
        sk = kdfSk({&dh1, &dh2, &dh3, &dh4});
    } else {
        sk = kdfSk({&dh1, &dh2, &dh3});
    }

    std::optional<QByteArray> pqct;
    if (peerPqKey && peerPqKey->size() == kPqPublicKeySize && PqKat::run().ok) {
        const PqEncapsulation encapsulation = MlKemNativeKem().encaps(*peerPqKey);
        sk = mixPq(sk, encapsulation.sharedSecret.view());
        pqct = encapsulation.ciphertext;
    }

    RatchetSession session(DoubleRatchet::initSender(sk.view(), peerSignedPrekey));
    session.m_pending = PendingPrekey{own.identityPub(), ephemeral.publicKey, kSignedPrekeyId,
        withOneTime ? options.theirOneTimePreKeyId : std::nullopt, options.deviceSpk, pqct};
    session.m_ownStartEk = codec::base64(ephemeral.publicKey);
    return session;
}

ParsedEnvelope ParsedEnvelope::parse(const QString& text)
{
    return fromObject(envelope::decode(text));
}

ParsedEnvelope ParsedEnvelope::parseUtf8(std::string_view text)
{
    return fromObject(envelope::decodeUtf8(text));
}

ParsedEnvelope ParsedEnvelope::fromObject(Json object)
{
    ParsedEnvelope parsed;
    parsed.m_object = std::move(object);
    const Json& env = parsed.m_object;
    parsed.m_type = crypto::wire::requireString(env, "t");
    parsed.m_sdev = optionalText(env, "sdev");
    parsed.m_ik = optionalText(env, "ik");
    parsed.m_ek = optionalText(env, "ek");
    try {
        parsed.m_message = RatchetMessage::fromJson(crypto::wire::requireObject(env, "msg"));
    } catch (...) {
        parsed.m_messageError = std::current_exception();
    }
    return parsed;
}

bool ParsedEnvelope::hasPq() const
{
    const auto it = m_object.find("pqct");
    return it != m_object.end() && !it->is_null();
}

const RatchetMessage& ParsedEnvelope::message() const
{
    if (!m_message)
        std::rethrow_exception(m_messageError);
    return *m_message;
}

SessionResponse RatchetSession::respond(const QuorvelIdentity& own, const QString& text)
{
    const Json env = envelope::decode(text);
    std::optional<RatchetMessage> first;
    return respondTo(own, env, [&]() -> const RatchetMessage& {
        first = RatchetMessage::fromJson(crypto::wire::requireObject(env, "msg"));
        return *first;
    });
}

SessionResponse RatchetSession::respond(const QuorvelIdentity& own, const ParsedEnvelope& parsed)
{
    return respondTo(own, parsed.object(), [&]() -> const RatchetMessage& { return parsed.message(); });
}

SessionResponse RatchetSession::respondTo(
    const QuorvelIdentity& own, const Json& env, const std::function<const RatchetMessage&()>& readFirst)
{
    const auto type = env.find("t");
    if (type == env.end() || !type->is_string() || type->get_ref<const std::string&>() != kTypePrekey)
        throw crypto::CryptoError(kNotPrekey);

    const QString ekText = crypto::wire::requireString(env, "ek");
    const QByteArray peerIdentity = crypto::wire::requireBytes(env, "ik", crypto::kKeySize);
    const QByteArray peerEphemeral = crypto::wire::decodeBytes(ekText, crypto::kKeySize, "ek");
    const std::optional<qint64> otk = crypto::wire::optionalCounter(env, "otk");
    if (otk && *otk > std::numeric_limits<int>::max())
        throw crypto::CryptoError("field \"otk\" is out of range");
    const bool deviceSpk = json::isTrue(env, "dspk");

    std::optional<QByteArray> pqct = crypto::wire::optionalBytes(env, "pqct", -1);
    std::optional<PqKeyPair> pqPair;
    if (pqct) {
        if (pqct->size() != kPqCiphertextSize)
            throw crypto::CryptoError(kPqCtSize + std::to_string(pqct->size()));
        pqPair = PqPrekey::keyPair(own);
        if (!pqPair)
            throw crypto::CryptoError(kPqUnavailable);
    }
    // The first message is read before any key is derived: a malformed one costs
    // nothing.
    const RatchetMessage& first = readFirst();

    const crypto::X25519KeyPair identity = own.identityKeyPair();
    const crypto::X25519KeyPair signedPrekey
        = deviceSpk ? own.deviceSignedPreKeyPair() : own.signedPreKeyPair();
    const SecretBytes dh1 = crypto::x25519(signedPrekey.privateKey.view(), peerIdentity);
    const SecretBytes dh2 = crypto::x25519(identity.privateKey.view(), peerEphemeral);
    const SecretBytes dh3 = crypto::x25519(signedPrekey.privateKey.view(), peerEphemeral);
    SecretBytes sk;
    if (otk) {
        const crypto::X25519KeyPair oneTime = own.oneTimePreKeyPair(int(*otk));
        const SecretBytes dh4 = crypto::x25519(oneTime.privateKey.view(), peerEphemeral);
        sk = kdfSk({&dh1, &dh2, &dh3, &dh4});
    } else {
        sk = kdfSk({&dh1, &dh2, &dh3});
    }
    if (pqPair) {
        const SecretBytes pqSecret = MlKemNativeKem().decaps(*pqct, pqPair->secretKey.view());
        sk = mixPq(sk, pqSecret.view());
    }

    RatchetSession session(
        DoubleRatchet::initReceiver(sk.view(), signedPrekey.privateKey.view(), signedPrekey.publicKey));
    session.m_originEk = ekText;
    QByteArray plaintext = session.m_ratchet.decrypt(first);
    return {std::move(plaintext), std::move(session)};
}

QString RatchetSession::encrypt(QByteArrayView plaintext, const std::optional<QString>& sdev)
{
    const RatchetMessage message = m_ratchet.encrypt(plaintext);
    // The start goes on every envelope until the peer's first answer, not on the first alone: that
    // one may never reach the relay (a quit or a crash after the session was saved), and without the
    // start the peer could open nothing of this session. The shared form forgets it after the first
    // message as before; this device keeps it in its local state.
    if (m_pending)
        m_unanswered = m_pending;
    const std::optional<PendingPrekey>& start = m_pending ? m_pending : m_unanswered;
    QString text = encodeSealed(message, start ? &*start : nullptr, sdev);
    m_pending.reset();
    return text;
}

QByteArray RatchetSession::decrypt(const QString& text)
{
    const Json env = envelope::decode(text);
    return decryptMessage(RatchetMessage::fromJson(crypto::wire::requireObject(env, "msg")));
}

QByteArray RatchetSession::decrypt(const ParsedEnvelope& envelope)
{
    return decryptMessage(envelope.message());
}

QByteArray RatchetSession::decryptMessage(const RatchetMessage& message)
{
    QByteArray plaintext = m_ratchet.decrypt(message);
    m_unanswered.reset(); // the peer answered on this session, so it holds the start
    return plaintext;
}

bool RatchetSession::isReplay(const QString& text) const
{
    try {
        const Json env = envelope::decode(text);
        return m_ratchet.isReplay(RatchetMessage::fromJson(crypto::wire::requireObject(env, "msg")));
    } catch (const std::exception&) {
        return false;
    }
}

bool RatchetSession::isReplay(const ParsedEnvelope& envelope) const
{
    try {
        return m_ratchet.isReplay(envelope.message());
    } catch (const std::exception&) {
        return false;
    }
}

Json RatchetSession::toJson() const
{
    Json out = Json::object();
    out["ratchet"] = m_ratchet.toJson();
    out["pending"] = m_pending ? prekeyJson(*m_pending) : Json(nullptr);
    out["origin_ek"] = m_originEk ? Json(*m_originEk) : Json(nullptr);
    return out;
}

Json RatchetSession::localJson() const
{
    Json out = Json::object();
    if (m_ownStartEk)
        out["start_ek"] = *m_ownStartEk;
    if (m_unanswered)
        out["unanswered"] = prekeyJson(*m_unanswered);
    out["past"] = m_ratchet.pastChainsJson();
    return out;
}

void RatchetSession::restoreLocal(const Json& object)
{
    if (!object.is_object())
        throw crypto::CryptoError("local session state is not an object");
    m_ownStartEk = optionalText(object, "start_ek");
    const auto unanswered = object.find("unanswered");
    if (unanswered != object.end() && !unanswered->is_null())
        m_unanswered = prekeyFromJson(*unanswered);
    const auto past = object.find("past");
    if (past != object.end())
        m_ratchet.restorePastChains(*past);
}

RatchetSession RatchetSession::fromJson(const Json& object)
{
    RatchetSession session(DoubleRatchet::fromJson(crypto::wire::requireObject(object, "ratchet")));
    const auto pendingIt = object.find("pending");
    if (pendingIt != object.end() && !pendingIt->is_null())
        session.m_pending = prekeyFromJson(*pendingIt);
    const auto originIt = object.find("origin_ek");
    if (originIt != object.end() && !originIt->is_null()) {
        if (!originIt->is_string())
            throw crypto::CryptoError("field \"origin_ek\" is not text");
        session.m_originEk = QString::fromStdString(originIt->get_ref<const std::string&>());
    }
    return session;
}

QString RatchetSession::typeOf(const QString& text)
{
    return crypto::wire::requireString(envelope::decode(text), "t");
}

std::optional<QString> RatchetSession::sdevOf(const QString& text)
{
    return optionalText(envelope::decode(text), "sdev");
}

std::optional<QString> RatchetSession::prekeyIk(const QString& text)
{
    return optionalText(envelope::decode(text), "ik");
}

std::optional<QString> RatchetSession::prekeyEk(const QString& text)
{
    return optionalText(envelope::decode(text), "ek");
}

bool RatchetSession::prekeyHasPq(const QString& text)
{
    try {
        const Json env = envelope::decode(text);
        const auto it = env.find("pqct");
        return it != env.end() && !it->is_null();
    } catch (const std::exception&) {
        return false;
    }
}
