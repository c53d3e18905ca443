#include "crypto/double_ratchet.h"

#include "core/codec.h"
#include "core/random.h"
#include "crypto/primitives.h"
#include "crypto/wire_fields.h"

#include <cstring>

namespace {

constexpr char kRootLabel[] = "quorvel/ratchet/rk/v1";
constexpr char kAeadLabel[] = "quorvel/ratchet/aead/v1";
constexpr char kMessageKeyByte = 0x01;
constexpr char kChainKeyByte = 0x02;
constexpr char kTooManySkipped[] = "too many skipped messages";

struct RootStep {
    SecretBytes rootKey;
    SecretBytes chainKey;
};

struct ChainStep {
    SecretBytes messageKey;
    SecretBytes chainKey;
};

RootStep kdfRk(const SecretBytes& rootKey, const SecretBytes& dhOutput)
{
    const SecretBytes out
        = crypto::hkdfSha256(dhOutput.view(), rootKey.view(), kRootLabel, 2 * crypto::kKeySize);
    return {
        SecretBytes(out.view().first(crypto::kKeySize)), SecretBytes(out.view().sliced(crypto::kKeySize))};
}

ChainStep kdfCk(const SecretBytes& chainKey)
{
    return {crypto::hmacSha256(chainKey.view(), QByteArrayView(&kMessageKeyByte, 1)),
        crypto::hmacSha256(chainKey.view(), QByteArrayView(&kChainKeyByte, 1))};
}

SecretBytes aeadKey(const SecretBytes& messageKey)
{
    return crypto::hkdfSha256(messageKey.view(), {}, kAeadLabel, crypto::kKeySize);
}

std::string skippedKeyId(QByteArrayView dh, qint64 n)
{
    return codec::base64(dh).toStdString() + "|" + std::to_string(n);
}

QByteArray openMessage(const SecretBytes& messageKey, const RatchetMessage& message)
{
    const SecretBytes key = aeadKey(messageKey);
    return crypto::aesGcmDecrypt(
        key.view(), message.nonce, message.ciphertext, message.mac, message.header.aad());
}

SecretBytes secretField(const Json& object, const char* key)
{
    QByteArray bytes = crypto::wire::requireBytes(object, key, crypto::kKeySize);
    return SecretBytes::takeFrom(bytes);
}

std::optional<SecretBytes> optionalSecretField(const Json& object, const char* key)
{
    auto bytes = crypto::wire::optionalBytes(object, key, crypto::kKeySize);
    if (!bytes)
        return std::nullopt;
    return SecretBytes::takeFrom(*bytes);
}

Json secretJson(const std::optional<SecretBytes>& value)
{
    return value ? Json(codec::base64(value->view())) : Json(nullptr);
}

void checkHeader(const RatchetHeader& header)
{
    if (header.dh.size() != crypto::kKeySize)
        throw crypto::CryptoError("field \"dh\" has the wrong length");
    if (header.pn < 0 || header.n < 0 || header.pn > crypto::wire::kMaxCounter
        || header.n > crypto::wire::kMaxCounter)
        throw crypto::CryptoError("message counter out of range");
}

} // namespace

QByteArray RatchetHeader::aad() const
{
    return codec::base64(dh).toLatin1() + '|' + QByteArray::number(pn) + '|' + QByteArray::number(n);
}

Json RatchetHeader::toJson() const
{
    Json out = Json::object();
    out["dh"] = codec::base64(dh);
    out["pn"] = pn;
    out["n"] = n;
    return out;
}

RatchetHeader RatchetHeader::fromJson(const Json& object)
{
    RatchetHeader header;
    header.dh = crypto::wire::requireBytes(object, "dh", crypto::kKeySize);
    header.pn = crypto::wire::requireCounter(object, "pn");
    header.n = crypto::wire::requireCounter(object, "n");
    return header;
}

Json RatchetMessage::toJson() const
{
    Json out = Json::object();
    out["h"] = header.toJson();
    out["n"] = codec::base64(nonce);
    out["ct"] = codec::base64(ciphertext);
    out["mac"] = codec::base64(mac);
    return out;
}

RatchetMessage RatchetMessage::fromJson(const Json& object)
{
    RatchetMessage message;
    message.header = RatchetHeader::fromJson(crypto::wire::requireObject(object, "h"));
    message.nonce = crypto::wire::requireBytes(object, "n", crypto::kGcmNonceSize);
    message.ciphertext = crypto::wire::requireBytes(object, "ct", -1);
    message.mac = crypto::wire::requireBytes(object, "mac", crypto::kGcmTagSize);
    return message;
}

// --- skipped keys ---

DoubleRatchet::SkippedKeys::SkippedKeys(const SkippedKeys& other)
    : m_order(other.m_order)
{
    rebuildIndex();
}

DoubleRatchet::SkippedKeys& DoubleRatchet::SkippedKeys::operator=(const SkippedKeys& other)
{
    if (this != &other) {
        m_order = other.m_order;
        rebuildIndex();
    }
    return *this;
}

void DoubleRatchet::SkippedKeys::rebuildIndex()
{
    m_index.clear();
    m_index.reserve(m_order.size());
    for (auto it = m_order.begin(); it != m_order.end(); ++it)
        m_index.emplace(it->first, it);
}

const SecretBytes* DoubleRatchet::SkippedKeys::find(const std::string& key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &it->second->second;
}

void DoubleRatchet::SkippedKeys::insert(const std::string& key, SecretBytes messageKey)
{
    const auto it = m_index.find(key);
    if (it != m_index.end()) {
        it->second->second = std::move(messageKey);
        return;
    }
    m_order.emplace_back(key, std::move(messageKey));
    m_index.emplace(key, std::prev(m_order.end()));
}

void DoubleRatchet::SkippedKeys::remove(const std::string& key)
{
    const auto it = m_index.find(key);
    if (it == m_index.end())
        return;
    m_order.erase(it->second);
    m_index.erase(it);
}

void DoubleRatchet::SkippedKeys::dropOldest()
{
    if (m_order.empty())
        return;
    m_index.erase(m_order.front().first);
    m_order.pop_front();
}

// --- ratchet ---

DoubleRatchet DoubleRatchet::initSender(QByteArrayView sharedSecret, QByteArrayView peerRatchetKey)
{
    if (sharedSecret.size() != crypto::kKeySize || peerRatchetKey.size() != crypto::kKeySize)
        throw crypto::CryptoError("ratchet keys must be 32 bytes");
    DoubleRatchet ratchet;
    auto pair = crypto::x25519Generate();
    ratchet.m_dhs = {std::move(pair.privateKey), pair.publicKey};
    RootStep step
        = kdfRk(SecretBytes(sharedSecret), crypto::x25519(ratchet.m_dhs.priv.view(), peerRatchetKey));
    ratchet.m_rk = std::move(step.rootKey);
    ratchet.m_cks = std::move(step.chainKey);
    ratchet.m_dhr = peerRatchetKey.toByteArray();
    return ratchet;
}

DoubleRatchet DoubleRatchet::initReceiver(
    QByteArrayView sharedSecret, QByteArrayView ownPrivateKey, QByteArrayView ownPublicKey)
{
    if (sharedSecret.size() != crypto::kKeySize || ownPrivateKey.size() != crypto::kKeySize
        || ownPublicKey.size() != crypto::kKeySize)
        throw crypto::CryptoError("ratchet keys must be 32 bytes");
    DoubleRatchet ratchet;
    ratchet.m_dhs = {SecretBytes(ownPrivateKey), ownPublicKey.toByteArray()};
    ratchet.m_rk = SecretBytes(sharedSecret);
    return ratchet;
}

RatchetMessage DoubleRatchet::encrypt(QByteArrayView plaintext)
{
    if (!m_cks)
        throw crypto::CryptoError("no sending chain");
    ChainStep step = kdfCk(*m_cks);
    RatchetMessage message;
    message.header = {m_dhs.pub, m_pn, m_ns};
    message.nonce = rnd::bytes(crypto::kGcmNonceSize);
    const SecretBytes key = aeadKey(step.messageKey);
    QByteArray sealed = crypto::aesGcmEncrypt(key.view(), message.nonce, plaintext, message.header.aad());
    message.mac = sealed.sliced(sealed.size() - crypto::kGcmTagSize);
    sealed.truncate(sealed.size() - crypto::kGcmTagSize);
    message.ciphertext = std::move(sealed);
    m_cks = std::move(step.chainKey);
    m_ns += 1;
    return message;
}

QByteArray DoubleRatchet::decrypt(const RatchetMessage& message)
{
    checkHeader(message.header);
    if (message.nonce.size() != crypto::kGcmNonceSize || message.mac.size() != crypto::kGcmTagSize)
        throw crypto::CryptoError("nonce or tag has the wrong length");
    DoubleRatchet working(*this);
    QByteArray plaintext = working.decryptInto(message);
    *this = std::move(working);
    return plaintext;
}

QByteArray DoubleRatchet::decryptInto(const RatchetMessage& message)
{
    const RatchetHeader& header = message.header;
    const std::string key = skippedKeyId(header.dh, header.n);
    if (const SecretBytes* messageKey = m_skipped.find(key)) {
        QByteArray plaintext = openMessage(*messageKey, message);
        m_skipped.remove(key);
        return plaintext;
    }
    if (!m_dhr || !constantTimeEquals(*m_dhr, header.dh)) {
        skipMessageKeys(header.pn);
        dhRatchet(header);
    }
    skipMessageKeys(header.n);
    if (!m_ckr)
        throw crypto::CryptoError("no receiving chain");
    ChainStep step = kdfCk(*m_ckr);
    m_ckr = std::move(step.chainKey);
    m_nr += 1;
    return openMessage(step.messageKey, message);
}

bool DoubleRatchet::isReplay(const RatchetMessage& message) const
{
    const RatchetHeader& header = message.header;
    const bool kept = m_skipped.find(skippedKeyId(header.dh, header.n)) != nullptr;
    if (m_dhr && constantTimeEquals(*m_dhr, header.dh))
        return header.n < m_nr && !kept;
    // An earlier chain ended where the peer's next chain said it did: everything on it below that was
    // taken in or skipped, and nothing beyond it was ever sent.
    for (const PastChain& chain : m_pastChains) {
        if (constantTimeEquals(chain.dh, header.dh))
            return !kept;
    }
    return false;
}

void DoubleRatchet::skipMessageKeys(qint64 until)
{
    if (!m_ckr)
        return;
    if (m_nr + kMaxSkipPerMessage < until)
        throw crypto::CryptoError(kTooManySkipped);
    while (m_nr < until) {
        ChainStep step = kdfCk(*m_ckr);
        m_skipped.insert(skippedKeyId(*m_dhr, m_nr), std::move(step.messageKey));
        m_ckr = std::move(step.chainKey);
        m_nr += 1;
    }
    while (m_skipped.size() > kMaxSkippedKeys)
        m_skipped.dropOldest();
}

void DoubleRatchet::dhRatchet(const RatchetHeader& header)
{
    if (m_dhr && m_ckr) {
        m_pastChains.append(PastChain{*m_dhr, m_nr});
        while (m_pastChains.size() > kMaxPastChains)
            m_pastChains.removeFirst();
    }
    m_pn = m_ns;
    m_ns = 0;
    m_nr = 0;
    m_dhr = header.dh;
    RootStep receiving = kdfRk(m_rk, crypto::x25519(m_dhs.priv.view(), *m_dhr));
    m_rk = std::move(receiving.rootKey);
    m_ckr = std::move(receiving.chainKey);
    auto pair = crypto::x25519Generate();
    m_dhs = {std::move(pair.privateKey), pair.publicKey};
    RootStep sending = kdfRk(m_rk, crypto::x25519(m_dhs.priv.view(), *m_dhr));
    m_rk = std::move(sending.rootKey);
    m_cks = std::move(sending.chainKey);
}

QStringList DoubleRatchet::skippedKeyIds() const
{
    QStringList out;
    for (const auto& entry : m_skipped.entries())
        out << QString::fromStdString(entry.first);
    return out;
}

Json DoubleRatchet::toJson() const
{
    Json out = Json::object();
    out["dhs_priv"] = codec::base64(m_dhs.priv.view());
    out["dhs_pub"] = codec::base64(m_dhs.pub);
    out["dhr"] = m_dhr ? Json(codec::base64(*m_dhr)) : Json(nullptr);
    out["rk"] = codec::base64(m_rk.view());
    out["cks"] = secretJson(m_cks);
    out["ckr"] = secretJson(m_ckr);
    out["ns"] = m_ns;
    out["nr"] = m_nr;
    out["pn"] = m_pn;
    Json skipped = Json::array();
    for (const auto& [key, messageKey] : m_skipped.entries()) {
        Json item = Json::object();
        item["k"] = key;
        item["mk"] = codec::base64(messageKey.view());
        skipped.push_back(std::move(item));
    }
    out["skipped"] = std::move(skipped);
    return out;
}

Json DoubleRatchet::pastChainsJson() const
{
    Json past = Json::array();
    for (const PastChain& chain : m_pastChains)
        past.push_back(Json{{"dh", codec::base64(chain.dh)}, {"n", chain.reached}});
    return past;
}

void DoubleRatchet::restorePastChains(const Json& list)
{
    if (!list.is_array())
        throw crypto::CryptoError("earlier chains are not a list");
    QList<PastChain> chains;
    for (const Json& item : list)
        chains.append(PastChain{crypto::wire::requireBytes(item, "dh", crypto::kKeySize),
            crypto::wire::requireCounter(item, "n")});
    while (chains.size() > kMaxPastChains)
        chains.removeFirst();
    m_pastChains = std::move(chains);
}

DoubleRatchet DoubleRatchet::fromJson(const Json& object)
{
    if (!object.is_object())
        throw crypto::CryptoError("ratchet state is not an object");
    const auto skippedIt = object.find("skipped");
    if (skippedIt == object.end() || !skippedIt->is_array())
        throw crypto::CryptoError("field \"skipped\" is not a list");
    DoubleRatchet ratchet;
    for (const Json& item : *skippedIt) {
        const QString key = crypto::wire::requireString(item, "k");
        ratchet.m_skipped.insert(key.toStdString(), secretField(item, "mk"));
    }
    ratchet.m_dhs.priv = secretField(object, "dhs_priv");
    ratchet.m_dhs.pub = crypto::wire::requireBytes(object, "dhs_pub", crypto::kKeySize);
    ratchet.m_rk = secretField(object, "rk");
    ratchet.m_dhr = crypto::wire::optionalBytes(object, "dhr", crypto::kKeySize);
    ratchet.m_cks = optionalSecretField(object, "cks");
    ratchet.m_ckr = optionalSecretField(object, "ckr");
    ratchet.m_ns = crypto::wire::requireCounter(object, "ns");
    ratchet.m_nr = crypto::wire::requireCounter(object, "nr");
    ratchet.m_pn = crypto::wire::requireCounter(object, "pn");
    return ratchet;
}
