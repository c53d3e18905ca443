// The post-quantum prekey: publication, acceptance of a peer's key, and sessions that mix in an
// ML-KEM-768 secret.
#include "crypto/pq_prekey.h"

#include "core/codec.h"
#include "crypto/pq_kat_test_seam.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"
#include "crypto/ratchet_session.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Built on the first call and kept for the whole run, so the tests share one set of keys. The
// const reference keeps a test from changing the identity for the tests that follow.
const QuorvelIdentity& alice()
{
    static const QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow"));
    return identity;
}

const QuorvelIdentity& bob()
{
    static const QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("letter advice cage absurd amount doctor acoustic avoid letter advice cage above"));
    return identity;
}

// Ready-made self-test results that the tests put in through PqKatTestSeam. Tests that need real
// ML-KEM work reset the seam and call PqKat::run() instead.
const PqKatResult kPassed{true, QStringLiteral("kat_ok"), QStringLiteral("FIPS 203 vectors verified")};
const PqKatResult kFailed{false, QStringLiteral("kat_fail"), QStringLiteral("self-test: forced")};

// One captured call of the log callback. The data stays optional so that an entry without data can
// be told from one with an empty object.
struct LogEntry {
    QString action;
    std::optional<Json> data;
};

// Every test starts from a known self-test result and leaves the process as it found it.
class PqPrekeyTest : public ::testing::Test {
protected:
    void SetUp() override { PqKatTestSeam::setResult(kPassed); }
    // The self-test result outlives a single test. Without this reset a test that forced kFailed
    // would leave the next user of the process without post-quantum keys.
    void TearDown() override { PqKatTestSeam::reset(); }

    // The callback captures the fixture, so it must not outlive the test. Each call makes a new
    // callback, but they all append to the same log, which is why tests clear it before they count
    // entries.
    PqPrekey::LogCallback logger()
    {
        return [this](const QString& action, const std::optional<Json>& data) {
            log.push_back({action, data});
        };
    }

    // A record signed by a signing key of our own over an arbitrary 1184-byte key.
    static Json signedRecord(const crypto::Ed25519KeyPair& signer, const QByteArray& publicKey)
    {
        // The signature covers the prefix followed by the raw key bytes, not their base64 text.
        // The length is not checked here, so a test can get a validly signed key of the wrong
        // size.
        QByteArray message(PqPrekey::kSignaturePrefix);
        message.append(publicKey);
        return Json{{"key_id", 1}, {"public_key", codec::base64(publicKey).toStdString()},
            {"signature", codec::base64(crypto::ed25519Sign(signer, message)).toStdString()}};
    }

    std::vector<LogEntry> log;
};

TEST_F(PqPrekeyTest, PeerKeyIsAcceptedOnlyWithAValidSignature)
{
    const auto signer = crypto::ed25519FromSeed(QByteArray(32, 9));
    QByteArray key(1184, '\0');
    // The pattern wraps at 256, so key[100] is 700 - 512 = 188. Neighbouring bytes differ, so a
    // shifted or shortened key would not compare equal.
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i * 7);
    const Json record = signedRecord(signer, key);

    EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, record), key);
    EXPECT_TRUE(log.empty());

    Json flipped = record;
    QByteArray otherKey = key;
    // One flipped bit turns 188 into 189 and keeps the length at 1184, so the refusal has to come
    // from the signature check.
    otherKey[100] = char(otherKey[100] ^ 1);
    flipped["public_key"] = codec::base64(otherKey).toStdString();
    EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, flipped), std::nullopt);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log.back().action, "pq_sig_bad");

    // This key is one byte short but properly signed, so the size is what gets it refused, and the
    // log carries the size found.
    const Json shortKey = signedRecord(signer, key.left(1183));
    EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, shortKey), std::nullopt);
    EXPECT_EQ(log.back().action, "pq_ek_size");
    EXPECT_EQ(log.back().data, (Json{{"n", 1183}}));

    // With no signing key, or one of 31 bytes, there is nothing to check the signature against.
    // That is logged apart from a signature that was checked and found wrong.
    for (const auto& signingKey :
        {std::optional<QByteArray>(), std::optional<QByteArray>(QByteArray(31, 1))}) {
        EXPECT_EQ(PqPrekey::peerEk(logger(), signingKey, record), std::nullopt);
        EXPECT_EQ(log.back().action, "pq_unverifiable");
    }

    // Each edit damages the form of the record: text that is not base64, a number in place of
    // text, a missing field, a 63-byte signature, and an array in place of the object.
    const QList<std::function<void(Json&)>> breaks = {
        [](Json& j) { j["public_key"] = "***"; },
        [](Json& j) { j["signature"] = 12; },
        [](Json& j) { j.erase("signature"); },
        [](Json& j) { j["signature"] = codec::base64(QByteArray(63, 1)).toStdString(); },
        [](Json& j) { j = Json::array(); },
    };
    for (const auto& breakIt : breaks) {
        Json bad = record;
        breakIt(bad);
        log.clear();
        EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, bad), std::nullopt);
        // Exactly one entry per refusal; this count relies on the clear() just before the call.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log.back().action, "pq_prekey_bad");
        // The left operand guards the dereference. The key "e" must be there, but its text is left
        // open.
        EXPECT_TRUE(log.back().data && log.back().data->contains("e"));
    }

    // No record, or no passed self-test: none, and nothing to log.
    log.clear();
    EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, std::nullopt), std::nullopt);
    PqKatTestSeam::setResult(kFailed);
    // The same record was accepted at the top of the test, so the forced self-test result alone
    // explains this refusal.
    EXPECT_EQ(PqPrekey::peerEk(logger(), signer.publicKey, record), std::nullopt);
    EXPECT_TRUE(log.empty());
}

TEST_F(PqPrekeyTest, NothingIsPublishedWithoutAPassedSelfTest)
{
    PqKatTestSeam::setResult(kFailed);
    EXPECT_EQ(PqPrekey::keyPair(bob()), std::nullopt);
    EXPECT_EQ(PqPrekey::publishPayload(bob()), std::nullopt);
}

TEST_F(PqPrekeyTest, PublishedPayloadIsSignedByTheAccount)
{
    // Drops the pass put in by SetUp before PqKat::run() is called. If the run fails, ASSERT ends
    // the test here and prints the detail.
    PqKatTestSeam::reset();
    ASSERT_TRUE(PqKat::run().ok) << PqKat::run().detail.toStdString();
    const auto payload = PqPrekey::publishPayload(bob());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(json::dump(*payload).left(11), "{\"key_id\":1");
    const QByteArray publicKey
        = codec::fromBase64(QString::fromStdString((*payload)["public_key"].get<std::string>()));
    ASSERT_EQ(publicKey.size(), 1184);
    // keyPair() is called again here, apart from the call that built the payload, so the same
    // identity must give the same key both times.
    EXPECT_EQ(publicKey, PqPrekey::keyPair(bob())->publicKey);
    // Closes the loop: what publishPayload() writes must pass the checks that peerEk() makes on a
    // peer's record.
    EXPECT_EQ(PqPrekey::peerEk(logger(), bob().signingPub(), payload), publicKey);
    EXPECT_TRUE(log.empty());
    // It lands last in the registration bundle.
    const Json bundle = bob().buildRegistrationBundle(payload).toJson();
    EXPECT_EQ(bundle["pq_signed_prekey"], *payload);
}

TEST_F(PqPrekeyTest, SessionsMixTheKemSecret)
{
    PqKatTestSeam::reset();
    ASSERT_TRUE(PqKat::run().ok);
    const QByteArray bobPq = PqPrekey::keyPair(bob())->publicKey;
    const QByteArray bobSpk = bob().signedPreKeyPair().publicKey;

    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), bobPq, bobSpk);
    ASSERT_TRUE(a.pending() && a.pending()->pqct);
    // 1088 bytes is the ciphertext length of ML-KEM-768. The pending start is examined before
    // encrypt(), which clears it.
    EXPECT_EQ(a.pending()->pqct->size(), 1088);
    EXPECT_EQ(a.toJson()["pending"]["pqct"], codec::base64(*a.pending()->pqct).toStdString());
    const QString first = a.encrypt("post-quantum hello");
    EXPECT_TRUE(RatchetSession::prekeyHasPq(first));
    const Json env = envelope::decode(first);
    // Written as text, the envelope is still the JSON writer's text for its tree, "pqct" last of the start.
    EXPECT_EQ(envelope::encode(env), first);
    std::vector<std::string> keys;
    for (auto it = env.begin(); it != env.end(); ++it)
        keys.push_back(it.key());
    // The "otk" key is written even though no one-time prekey was used, while "dspk" and "sdev"
    // are left out altogether.
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "ik", "ek", "spk", "otk", "pqct", "msg"}));

    SessionResponse response = RatchetSession::respond(bob(), first);
    EXPECT_EQ(response.plaintext, "post-quantum hello");
    EXPECT_EQ(a.decrypt(response.session.encrypt("reply")), "reply");

    // Dropping or altering the ciphertext leaves the two sides with different secrets: no session.
    Json dropped = env;
    dropped.erase("pqct");
    EXPECT_THROW(RatchetSession::respond(bob(), envelope::encode(dropped)), crypto::AuthenticationError);
    Json nulled = env;
    nulled["pqct"] = nullptr;
    EXPECT_THROW(RatchetSession::respond(bob(), envelope::encode(nulled)), crypto::AuthenticationError);
    Json altered = env;
    QByteArray ct = codec::fromBase64(QString::fromStdString(env["pqct"].get<std::string>()));
    // The length stays 1088, so the size check passes. ML-KEM decapsulation reports no error for a
    // changed ciphertext but yields another secret, so the failure shows up when the message is
    // authenticated.
    ct[500] = char(ct[500] ^ 0x10);
    altered["pqct"] = codec::base64(ct).toStdString();
    EXPECT_THROW(RatchetSession::respond(bob(), envelope::encode(altered)), crypto::AuthenticationError);

    // A responder whose self-test did not pass cannot answer.
    PqKatTestSeam::setResult(kFailed);
    // A plain try block, because the exact text of the error is checked as well as its type.
    // FAIL() catches the case where nothing is thrown.
    try {
        RatchetSession::respond(bob(), first);
        FAIL() << "expected pq_unavailable";
    } catch (const crypto::CryptoError& error) {
        EXPECT_STREQ(error.what(), "pq_unavailable: peer used PQ, this device cannot");
    }
    // And an initiator whose self-test did not pass stays classical.
    RatchetSession classical = RatchetSession::initiate(alice(), bob().identityPub(), bobPq, bobSpk);
    // Bob's valid key was passed in, yet no ciphertext is made and no error is raised. This too
    // must be read before encrypt() clears the pending start.
    EXPECT_FALSE(classical.pending()->pqct.has_value());
    EXPECT_FALSE(RatchetSession::prekeyHasPq(classical.encrypt("plain")));
}

} // namespace
