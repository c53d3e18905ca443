// The identity derived from a recovery phrase, checked against values computed
// by an independent implementation, and BIP-39 against the published English
// vectors.
#include "core/random_test_seam.h"
#include "crypto/bip39.h"
#include "crypto/quorvel_identity.h"

#include "core/random.h"
#include "crypto_test_util.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <cstring>

#include <gtest/gtest.h>

using cryptotest::hex;

namespace {

QString text(const Json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

TEST(Bip39, WordListIsThePublishedOne)
{
    const QStringList& words = bip39::englishWords();
    ASSERT_EQ(words.size(), 2048);
    EXPECT_EQ(words.first(), "abandon");
    EXPECT_EQ(words.last(), "zoo");
    QFile file(QStringLiteral(":/crypto/bip39_english.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex(),
        "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(Bip39, PublishedVectors)
{
    const Json vectors = cryptotest::loadJson("bip39_vectors.json");
    for (const Json& v : vectors["valid"]) {
        const QString phrase = text(v["mnemonic"]);
        SCOPED_TRACE(phrase.toStdString());
        EXPECT_EQ(bip39::entropyToMnemonic(hex(v["entropy"].get<std::string>().c_str())), phrase);
        EXPECT_TRUE(QuorvelIdentity::isValidMnemonic(phrase));
        EXPECT_EQ(bip39::phraseSeed(phrase).toByteArray(), hex(v["seed"].get<std::string>().c_str()));
    }
    for (const Json& v : vectors["invalid"])
        EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(text(v["mnemonic"]))) << v["why"];
}

TEST(Bip39, ValidationEdges)
{
    const QString twelve = QStringLiteral("legal winner thank year wave sausage worth useful legal "
                                          "winner thank yellow");
    EXPECT_TRUE(QuorvelIdentity::isValidMnemonic(QStringLiteral("  ") + twelve + QStringLiteral("\n")));
    // A doubled space makes an empty word.
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(
        QString(twelve).replace(QStringLiteral("legal winner"), QStringLiteral("legal  winner"))));
    const QString twentyFour = bip39::entropyToMnemonic(QByteArray(32, char(0x7f)));
    EXPECT_EQ(twentyFour.split(' ').size(), 24);
    EXPECT_TRUE(QuorvelIdentity::isValidMnemonic(twentyFour));
    EXPECT_TRUE(QuorvelIdentity::isValidMnemonic(bip39::entropyToMnemonic(QByteArray(20, 3))));
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(
        QString(twelve).replace(QStringLiteral("yellow"), QStringLiteral("year"))));
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(QStringLiteral("zoo zoo zoo zoo zoo zoo zoo zoo zoo")));
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(QString()));
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(twelve.toUpper()));
    EXPECT_THROW(bip39::entropyToMnemonic(QByteArray(15, 0)), std::invalid_argument);
}

class IdentityGoldens : public ::testing::TestWithParam<int> {
protected:
    static const Json& goldens()
    {
        static const Json data = cryptotest::loadJson("identity_goldens.json");
        return data;
    }
};

TEST_P(IdentityGoldens, EveryDerivedValueMatches)
{
    const Json& g = goldens()[size_t(GetParam())];
    const QString phrase = text(g["phrase"]);
    QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(phrase);

    EXPECT_EQ(identity.mnemonic(), phrase.trimmed());
    EXPECT_EQ(bip39::phraseSeed(identity.mnemonic()).toByteArray(),
        hex(g["phrase_seed_hex"].get<std::string>().c_str()));
    EXPECT_EQ(codec::base64(identity.identityPub()), text(g["identityPub_b64"]));
    EXPECT_EQ(codec::base64(identity.signingPub()), text(g["signingPub_b64"]));
    EXPECT_EQ(identity.registrationId(), g["registrationId"].get<int>());
    EXPECT_EQ(identity.fingerprint(), text(g["fingerprint"]));
    EXPECT_EQ(identity.fingerprint().size(), 16);
    EXPECT_EQ(codec::base64(identity.signedPreKeyPair().publicKey), text(g["signedPrekeyPub_b64"]));
    EXPECT_EQ(codec::base64(identity.oneTimePreKeyPair(7).publicKey), text(g["oneTimePrekey7Pub_b64"]));
    EXPECT_EQ(codec::hex(identity.pqPreKeySeed().view()), text(g["pqPreKeySeed_hex"]));
    EXPECT_EQ(QuorvelIdentity::deriveDbKey(phrase), text(g["dbKey"]));
    EXPECT_EQ(QuorvelIdentity::deriveBackupKey(phrase), text(g["backupKey"]));
    EXPECT_EQ(identity.identityKeyPair().publicKey, identity.identityPub());
    EXPECT_EQ(identity.signingKeyPair().publicKey, identity.signingPub());

    const RegistrationBundle bundle = identity.buildRegistrationBundle(std::nullopt);
    EXPECT_EQ(bundle.signedPrekey.signature, text(g["signedPrekeySignature_b64"]));
    EXPECT_EQ(
        json::dump(bundle.toJson()), QByteArray::fromStdString(g["bundle_json_compact"].get<std::string>()));

    // Without a device seed the device signed prekey is the account one; with it,
    // the golden value.
    EXPECT_EQ(identity.deviceSignedPreKeyPub(), identity.signedPreKeyPair().publicKey);
    identity.setDeviceSeed(hex(g["deviceSeed_hex"].get<std::string>().c_str()));
    EXPECT_EQ(codec::base64(identity.deviceSignedPreKeyPub()), text(g["deviceSignedPrekeyPub_b64"]));
    EXPECT_NE(identity.deviceSignedPreKeyPub(), identity.signedPreKeyPair().publicKey);
}

INSTANTIATE_TEST_SUITE_P(TwoPhrases, IdentityGoldens, ::testing::Values(0, 1));

TEST(Identity, SurroundingWhiteSpaceIsIgnoredButInnerSpacingIsNot)
{
    const QString phrase = QStringLiteral("inner mandate fog keep table busy skill abandon toe size "
                                          "volume someone");
    const auto plain = QuorvelIdentity::fromMnemonic(phrase);
    const auto padded
        = QuorvelIdentity::fromMnemonic(QStringLiteral(" \n\t") + phrase + QStringLiteral("  \r\n"));
    EXPECT_EQ(padded.identityPub(), plain.identityPub());
    EXPECT_EQ(padded.registrationId(), plain.registrationId());
    EXPECT_EQ(padded.fingerprint(), plain.fingerprint());
    EXPECT_EQ(padded.words().size(), 12);
    EXPECT_EQ(
        QuorvelIdentity::deriveDbKey(phrase + QStringLiteral("\n")), QuorvelIdentity::deriveDbKey(phrase));

    const QString doubled = QString(phrase).replace(QStringLiteral("fog keep"), QStringLiteral("fog  keep"));
    EXPECT_NE(QuorvelIdentity::fromMnemonic(doubled).identityPub(), plain.identityPub());
    EXPECT_FALSE(QuorvelIdentity::isValidMnemonic(doubled));
}

TEST(Identity, RegistrationIdKeepsFourteenBits)
{
    EXPECT_EQ(QuorvelIdentity::registrationIdFrom(QByteArray(2, char(0xff))), 16383);
    EXPECT_EQ(QuorvelIdentity::registrationIdFrom(QByteArray::fromHex("4001")), 1);
    EXPECT_EQ(QuorvelIdentity::registrationIdFrom(QByteArray::fromHex("07f6")), 2038);
    EXPECT_THROW(QuorvelIdentity::registrationIdFrom(QByteArray(3, 1)), std::invalid_argument);
}

TEST(Identity, AnyTextGivesAnIdentity)
{
    const auto identity = QuorvelIdentity::fromMnemonic(QStringLiteral("not a phrase at all"));
    EXPECT_EQ(identity.identityPub().size(), 32);
    EXPECT_GE(identity.registrationId(), 0);
    EXPECT_LE(identity.registrationId(), 16383);
}

TEST(Identity, BundleShapeAndKeyFormats)
{
    const auto identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("legal winner thank year wave sausage worth useful legal "
                       "winner thank yellow"));
    const RegistrationBundle bundle = identity.buildRegistrationBundle(std::nullopt);
    const Json j = bundle.toJson();
    EXPECT_FALSE(j.contains("pq_signed_prekey"));
    ASSERT_EQ(j["one_time_prekeys"].size(), 50u);
    for (int n = 1; n <= 50; ++n)
        EXPECT_EQ(j["one_time_prekeys"][size_t(n - 1)]["key_id"], n);
    // The signature covers exactly the 32 raw bytes of the signed prekey.
    EXPECT_TRUE(crypto::ed25519Verify(identity.signingPub(), codec::fromBase64(bundle.signedPrekey.publicKey),
        codec::fromBase64(bundle.signedPrekey.signature)));

    const Json pq = {{"key_id", 1}, {"public_key", "AA=="}, {"signature", "AA=="}};
    const Json withPq = identity.buildRegistrationBundle(pq).toJson();
    EXPECT_EQ(withPq["pq_signed_prekey"], pq);
    EXPECT_EQ(std::prev(withPq.end()).key(), "pq_signed_prekey");

    const QString dbKey = QuorvelIdentity::deriveDbKey(identity.mnemonic());
    EXPECT_EQ(dbKey.size(), 64);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(dbKey).hasMatch());
    const QString backupKey = QuorvelIdentity::deriveBackupKey(identity.mnemonic());
    EXPECT_EQ(backupKey.size(), 44);
    EXPECT_TRUE(backupKey.endsWith('='));
    EXPECT_NE(identity.oneTimePreKeyPair(7).publicKey, identity.oneTimePreKeyPair(70).publicKey);
    EXPECT_THROW(QuorvelIdentity(identity).setDeviceSeed(QByteArray(31, 1)), std::invalid_argument);
}

TEST(Identity, GenerateMakesAValidTwelveWordPhrase)
{
    // All-0xFF entropy: the last word carries the checksum of that entropy.
    rnd::TestSeam::setSource([](unsigned char* out, size_t size) { std::memset(out, 0xff, size); });
    const auto identity = QuorvelIdentity::generate();
    rnd::TestSeam::setSource({});
    EXPECT_EQ(identity.mnemonic(), "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
    EXPECT_FALSE(identity.deviceSeed().has_value());

    const auto fresh = QuorvelIdentity::generate();
    EXPECT_EQ(fresh.words().size(), 12);
    EXPECT_TRUE(QuorvelIdentity::isValidMnemonic(fresh.mnemonic()));
}

} // namespace
