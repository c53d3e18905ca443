// Ratchet sessions checked against conversations recorded by an independent
// implementation: with the same deterministic random bytes, every envelope and
// every stored session must come out byte for byte. Round trips through our
// own code cannot catch a label, key order or draw order that is wrong the same
// way on both sides; these can.
#include "core/random_test_seam.h"
#include "crypto/pq_kat.h"
#include "crypto/pq_kat_test_seam.h"
#include "crypto/pq_prekey.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"
#include "crypto/ratchet_session.h"

#include "core/codec.h"
#include "core/random.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using cryptotest::hex;

namespace {

// The recorded random stream: block i is HMAC-SHA256 keyed with the seed over
// "quorvel-ref/rng" followed by i as a 64-bit big-endian number; the blocks are
// consumed in order. It counts what was drawn, so that a draw too many or too
// few shows up even where it changes no output.
class RecordedStream {
public:
    explicit RecordedStream(const std::string& seedHex)
        : m_seed(hex(seedHex.c_str()))
    {
        rnd::TestSeam::setSource([this](unsigned char* out, size_t size) { draw(out, size); });
    }
    ~RecordedStream() { rnd::TestSeam::setSource({}); }
    RecordedStream(const RecordedStream&) = delete;
    RecordedStream& operator=(const RecordedStream&) = delete;

    qsizetype drawn() const { return m_drawn; }

private:
    void draw(unsigned char* out, size_t size)
    {
        while (m_buffer.size() < qsizetype(size)) {
            QByteArray message("quorvel-ref/rng");
            for (int shift = 56; shift >= 0; shift -= 8)
                message.append(char((m_counter >> shift) & 0xFF));
            ++m_counter;
            m_buffer.append(crypto::hmacSha256(m_seed, message).toByteArray());
        }
        std::memcpy(out, m_buffer.constData(), size);
        m_buffer.remove(0, qsizetype(size));
        m_drawn += qsizetype(size);
    }

    QByteArray m_seed;
    quint64 m_counter = 0;
    QByteArray m_buffer;
    qsizetype m_drawn = 0;
};

const Json& vectors()
{
    static const Json file = cryptotest::loadJson(QStringLiteral("session_vectors.json"));
    return file;
}

const Json& caseNamed(const std::string& name)
{
    for (const Json& c : vectors()["cases"])
        if (c["name"] == name)
            return c;
    throw std::runtime_error("no case " + name);
}

std::string str(const Json& value)
{
    return value.get<std::string>();
}

QByteArray b64(const Json& value)
{
    return codec::tryFromBase64(QString::fromStdString(str(value))).value();
}

std::string sessionText(const RatchetSession& session)
{
    return json::dumpString(session.toJson());
}

// A device's id: base64url of the first 9 bytes of SHA-256 over the public key
// of the Ed25519 pair seeded with the device seed.
QString deviceIdOf(const QByteArray& deviceSeed)
{
    const QByteArray devicePub = crypto::ed25519FromSeed(deviceSeed).publicKey;
    return codec::base64Url(crypto::sha256(devicePub).first(9)).remove(QLatin1Char('='));
}

// The ratchet draws a new key pair only in a DH step, which shows as a new own
// ratchet public key.
qsizetype ratchetDraw(const std::string& before, const std::string& after)
{
    return json::parse(QByteArray::fromStdString(before))["ratchet"]["dhs_pub"]
            == json::parse(QByteArray::fromStdString(after))["ratchet"]["dhs_pub"]
        ? 0
        : crypto::kKeySize;
}

// A stored session reads back into the same text.
void expectReadsBack(const std::string& text)
{
    EXPECT_EQ(sessionText(RatchetSession::fromJson(json::parse(QByteArray::fromStdString(text)))), text);
}

// One-time prekey with and without the ML-KEM mix, the mix without a one-time
// prekey, and a session to one device over its device signed prekey.
constexpr const char* kCases[] = {"otk-and-mlkem", "otk-no-mlkem", "no-otk-mlkem", "device-route-mlkem"};

class SessionVectors : public ::testing::TestWithParam<const char*> { };

TEST_P(SessionVectors, EveryEnvelopeAndSessionMatches)
{
    const Json& c = caseNamed(GetParam());
    const bool pq = c["pq"].get<bool>();
    const bool deviceRoute = c.contains("bobDeviceSeedHex");

    const QuorvelIdentity alice
        = QuorvelIdentity::fromMnemonic(QString::fromStdString(str(vectors()["alicePhrase"])));
    QuorvelIdentity bob = QuorvelIdentity::fromMnemonic(QString::fromStdString(str(vectors()["bobPhrase"])));
    const Json& bundle = c["bobBundle"];
    ASSERT_EQ(codec::base64(bob.identityPub()).toStdString(), str(bundle["identity_key"]));

    // The self-test draws random bytes of its own, so it runs before any stream
    // is installed.
    PqKatTestSeam::reset();
    ASSERT_TRUE(PqKat::run().ok);
    std::optional<QByteArray> bobPqKey;
    if (pq) {
        bobPqKey = PqPrekey::peerEk([](const QString&, const std::optional<Json>&) {},
            b64(bundle["signing_key"]), bundle["pq_signed_prekey"]);
        ASSERT_TRUE(bobPqKey.has_value());
    }

    QByteArray bobSpk = b64(bundle["signed_prekey"]["public_key"]);
    InitiateOptions options;
    std::optional<QString> aliceDevice;
    if (deviceRoute) {
        const QByteArray bobSeed = hex(str(c["bobDeviceSeedHex"]).c_str());
        bob.setDeviceSeed(bobSeed);
        const Json& device = bundle["devices"][0];
        ASSERT_EQ(deviceIdOf(bobSeed).toStdString(), str(c["bobDeviceId"]));
        ASSERT_EQ(str(device["device_id"]), str(c["bobDeviceId"]));
        bobSpk = b64(device["spk"]);
        ASSERT_EQ(bobSpk, bob.deviceSignedPreKeyPub());
        options.deviceSpk = true;
        aliceDevice = deviceIdOf(hex(str(c["aliceDeviceSeedHex"]).c_str()));
    }
    if (!c["bobOneTimePrekeyId"].is_null()) {
        ASSERT_EQ(bundle["one_time_prekey"]["key_id"], c["bobOneTimePrekeyId"]);
        options.theirOneTimePreKeyId = c["bobOneTimePrekeyId"].get<qint64>();
        options.theirOneTimePreKeyPub = b64(bundle["one_time_prekey"]["public_key"]);
    }

    // Initiate and the first message share one stream: the ephemeral key, the
    // ML-KEM coins, the first ratchet key, then the nonce.
    std::optional<RatchetSession> a;
    QString firstEnvelope;
    {
        RecordedStream stream(str(c["initiateSeedHex"]));
        a = RatchetSession::initiate(alice, bob.identityPub(), bobPqKey, bobSpk, options);
        EXPECT_EQ(stream.drawn(), (pq ? 3 : 2) * crypto::kKeySize);
        firstEnvelope = a->encrypt(QByteArray::fromStdString(str(c["firstPlaintext"])), aliceDevice);
        EXPECT_EQ(stream.drawn(), (pq ? 3 : 2) * crypto::kKeySize + crypto::kGcmNonceSize);
    }
    EXPECT_EQ(firstEnvelope.toStdString(), str(c["firstEnvelope"]));
    // Recorded once the first message is out, so with "pending" already null.
    EXPECT_EQ(sessionText(*a), str(c["aliceSessionAfterInitiate"]));
    expectReadsBack(str(c["aliceSessionAfterInitiate"]));

    std::optional<RatchetSession> b;
    {
        RecordedStream stream(str(c["respondSeedHex"]));
        // The recorded envelope, so that a difference on the initiator's side
        // does not hide the responder's.
        SessionResponse response
            = RatchetSession::respond(bob, QString::fromStdString(str(c["firstEnvelope"])));
        EXPECT_EQ(response.plaintext.toStdString(), str(c["firstPlaintext"]));
        EXPECT_EQ(stream.drawn(), crypto::kKeySize);
        b = std::move(response.session);
    }
    EXPECT_EQ(sessionText(*b), str(c["bobSessionAfterRespond"]));
    expectReadsBack(str(c["bobSessionAfterRespond"]));

    std::string aliceBefore = str(c["aliceSessionAfterInitiate"]);
    std::string bobBefore = str(c["bobSessionAfterRespond"]);
    int index = 0;
    for (const Json& step : c["steps"]) {
        SCOPED_TRACE("step " + std::to_string(index++) + " from " + str(step["from"]));
        const bool fromAlice = step["from"] == "alice";
        RatchetSession& sender = fromAlice ? *a : *b;
        RatchetSession& receiver = fromAlice ? *b : *a;
        const std::string senderAfter = str(step[fromAlice ? "aliceSessionAfter" : "bobSessionAfter"]);
        const std::string receiverAfter = str(step[fromAlice ? "bobSessionAfter" : "aliceSessionAfter"]);
        const std::string receiverBefore = fromAlice ? bobBefore : aliceBefore;

        {
            RecordedStream stream(str(step["encryptSeedHex"]));
            const QString envelope = sender.encrypt(QByteArray::fromStdString(str(step["plaintext"])));
            EXPECT_EQ(stream.drawn(), crypto::kGcmNonceSize);
            EXPECT_EQ(envelope.toStdString(), str(step["envelope"]));
        }
        EXPECT_EQ(sessionText(sender), senderAfter);
        {
            RecordedStream stream(str(step["decryptSeedHex"]));
            EXPECT_EQ(receiver.decrypt(QString::fromStdString(str(step["envelope"]))).toStdString(),
                str(step["plaintext"]));
            EXPECT_EQ(stream.drawn(), ratchetDraw(receiverBefore, receiverAfter));
        }
        EXPECT_EQ(sessionText(receiver), receiverAfter);
        expectReadsBack(senderAfter);
        expectReadsBack(receiverAfter);

        (fromAlice ? aliceBefore : bobBefore) = senderAfter;
        (fromAlice ? bobBefore : aliceBefore) = receiverAfter;
    }
    EXPECT_EQ(index, 5);
}

INSTANTIATE_TEST_SUITE_P(Recorded, SessionVectors, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name = info.param;
        for (char& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

TEST(SessionVectorFile, TableCoversEveryRecordedCase)
{
    std::vector<std::string> recorded;
    for (const Json& c : vectors()["cases"])
        recorded.push_back(str(c["name"]));
    EXPECT_EQ(recorded, std::vector<std::string>(std::begin(kCases), std::end(kCases)));
}

} // namespace
