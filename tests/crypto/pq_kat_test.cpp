// The ML-KEM-768 self-test: the shipped vectors pass, every broken engine is caught with its own
// message, a missing or damaged vector file is reported, and the result is computed once.
#include "crypto/pq_kat.h"

#include "core/json.h"
#include "crypto/pq_kat_test_seam.h"
#include "support/qcoro_wait.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>

// Readable failures: {ok, code, detail}.
void PrintTo(const PqKatResult& result, std::ostream* out)
{
    *out << "{" << (result.ok ? "true" : "false") << ", " << result.code.toStdString() << ", "
         << result.detail.toStdString() << "}";
}

namespace {

const QString kAsset = QString::fromLatin1(PqKat::kAssetPath);

const PqKatResult kOk{true, QStringLiteral("kat_ok"), QStringLiteral("FIPS 203 vectors verified")};
const PqKatResult kNoVectors{
    false, QStringLiteral("kat_novectors"), QStringLiteral("FIPS 203 vectors absent and required")};

PqKatResult failure(const std::string& detail)
{
    return {false, QStringLiteral("kat_fail"), QString::fromStdString(detail)};
}

Json shippedVectors()
{
    QFile f(kAsset);
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    return json::parse(f.readAll());
}

class PqKatTest : public testing::Test {
protected:
    void SetUp() override { PqKatTestSeam::reset(); }
    void TearDown() override { PqKatTestSeam::reset(); }

    QString write(const QByteArray& content)
    {
        const QString path = dir.filePath(QStringLiteral("kat_%1.json").arg(++files));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    QTemporaryDir dir;
    int files = 0;
};

// ---- broken engines, one per structural check ----------------------------------------------------

// A backend that is the native one except for the entries given.
std::shared_ptr<const MlKemNativeKem> engineWith(MlKemBackend changes)
{
    static std::vector<std::unique_ptr<MlKemBackend>> tables; // outlive every engine made here
    auto table = std::make_unique<MlKemBackend>(MlKemBackend::native());
    if (changes.keypairDerand)
        table->keypairDerand = changes.keypairDerand;
    if (changes.enc)
        table->enc = changes.enc;
    if (changes.encDerand)
        table->encDerand = changes.encDerand;
    if (changes.dec)
        table->dec = changes.dec;
    tables.push_back(std::move(table));
    return std::make_shared<MlKemNativeKem>(*tables.back());
}

class ShortPublicKey : public MlKemNativeKem {
public:
    PqKeyPair keygenFromSeed(QByteArrayView seed) const override
    {
        PqKeyPair pair = MlKemNativeKem::keygenFromSeed(seed);
        pair.publicKey.chop(1);
        return pair;
    }
};

class ShortCiphertext : public MlKemNativeKem {
public:
    PqEncapsulation encaps(QByteArrayView publicKey, std::optional<QByteArrayView> coins) const override
    {
        PqEncapsulation enc = MlKemNativeKem::encaps(publicKey, coins);
        enc.ciphertext.chop(1);
        return enc;
    }
};

int g_keygenCalls = 0;

int keygenWithSeedHalvesSwapped(uint8_t* pk, uint8_t* sk, const uint8_t* seed)
{
    uint8_t swapped[64];
    std::memcpy(swapped, seed + 32, 32);
    std::memcpy(swapped + 32, seed, 32);
    return mlkem768_keypair_derand(pk, sk, swapped);
}

struct BrokenEngine {
    const char* name;
    std::shared_ptr<const MlKemNativeKem> kem;
    PqKatResult expected;
};

std::vector<BrokenEngine> brokenEngines()
{
    MlKemBackend nonDeterministic;
    nonDeterministic.keypairDerand = [](uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
        uint8_t changed[64];
        std::memcpy(changed, seed, 64);
        changed[0] = static_cast<uint8_t>(changed[0] ^ ++g_keygenCalls);
        return mlkem768_keypair_derand(pk, sk, changed);
    };
    MlKemBackend seedIgnored;
    seedIgnored.keypairDerand = [](uint8_t* pk, uint8_t* sk, const uint8_t*) {
        const uint8_t fixed[64] = {};
        return mlkem768_keypair_derand(pk, sk, fixed);
    };
    MlKemBackend zeroSecret;
    zeroSecret.enc = [](uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
        const int rc = mlkem768_enc(ct, ss, pk);
        std::memset(ss, 0, 32);
        return rc;
    };
    MlKemBackend lossyDecaps;
    lossyDecaps.dec = [](uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
        const int rc = mlkem768_dec(ss, ct, sk);
        ss[31] ^= 0x80;
        return rc;
    };
    // A "KEM" whose secret is read off the ciphertext: any key opens it.
    MlKemBackend keyIgnored;
    keyIgnored.enc = [](uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
        const int rc = mlkem768_enc(ct, ss, pk);
        std::memcpy(ss, ct, 32);
        return rc;
    };
    keyIgnored.dec = [](uint8_t* ss, const uint8_t* ct, const uint8_t*) {
        std::memcpy(ss, ct, 32);
        return 0;
    };
    MlKemBackend failingKeygen;
    failingKeygen.keypairDerand = [](uint8_t*, uint8_t*, const uint8_t*) { return -5; };
    MlKemBackend failingDecaps;
    failingDecaps.dec = [](uint8_t*, const uint8_t*, const uint8_t*) { return 9; };
    static const MlKemBackend notLoaded{};
    MlKemBackend swappedBinding;
    swappedBinding.keypairDerand = keygenWithSeedHalvesSwapped;

    return {
        {"short public key", std::make_shared<ShortPublicKey>(),
            failure("self-test: wrong sizes ek=1183 dk=2400")},
        {"non-deterministic keygen", engineWith(nonDeterministic),
            failure("self-test: keygen not deterministic for a fixed seed")},
        {"seed ignored", engineWith(seedIgnored), failure("self-test: keygen ignores its seed")},
        {"short ciphertext", std::make_shared<ShortCiphertext>(), failure("self-test: wrong encaps sizes")},
        {"zero secret", engineWith(zeroSecret), failure("self-test: shared secret all-zero")},
        {"lossy decaps", engineWith(lossyDecaps), failure("self-test: round-trip mismatch")},
        {"key ignored", engineWith(keyIgnored), failure("self-test: decaps succeeds with the wrong key")},
        {"keygen error", engineWith(failingKeygen), failure("self-test: mlkem768_keypair_derand failed: -5")},
        {"decaps error", engineWith(failingDecaps), failure("self-test: mlkem768_dec failed: 9")},
        {"library missing", std::make_shared<MlKemNativeKem>(notLoaded),
            failure("self-test: mlkem768_keypair_derand not loaded")},
        // Sound in itself, so only the vectors show the seed halves are the wrong way round.
        {"seed halves swapped", engineWith(swappedBinding),
            failure(
                "vectors: keygen tc1: ek mismatch (binding wants z‖d, not d‖z — swap in MlKemNativeKem)")},
    };
}

} // namespace

TEST_F(PqKatTest, ShippedVectorsPass)
{
    const Json vectors = shippedVectors();
    ASSERT_TRUE(vectors.is_object()) << "asset missing from the library's resources";
    for (const char* list : {"keygen", "encap", "decap"})
        EXPECT_EQ(vectors.at(list).size(), 10u) << list;
    EXPECT_EQ(PqKat::runWith(MlKemNativeKem(), kAsset), kOk);
    EXPECT_EQ(PqKat::run(), kOk);
}

TEST_F(PqKatTest, BrokenEnginesAreCaught)
{
    for (const BrokenEngine& engine : brokenEngines()) {
        SCOPED_TRACE(engine.name);
        const PqKatResult result = PqKat::runWith(*engine.kem, kAsset);
        EXPECT_EQ(result.code, engine.expected.code);
        EXPECT_EQ(result.detail, engine.expected.detail);
        EXPECT_FALSE(result.ok);
    }
}

TEST_F(PqKatTest, MissingOrDamagedVectorFile)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        PqKatResult expected;
    };
    const auto setHex = [](Json& value, int at) {
        std::string text = value.get<std::string>();
        text[at] = text[at] == '0' ? '1' : '0';
        value = text;
    };
    const Case cases[] = {
        {"empty decap list", [](Json& v) { v["decap"] = Json::array(); },
            failure("vectors: vector file incomplete")},
        {"no keygen list", [](Json& v) { v.erase("keygen"); }, failure("vectors: vector file incomplete")},
        {"encap not a list", [](Json& v) { v["encap"] = Json::object(); },
            failure("vectors: vector file incomplete")},
        {"seed stored as z then d",
            [](Json& v) {
                const std::string seed = v["keygen"][2]["seed"].get<std::string>();
                v["keygen"][2]["seed"] = seed.substr(64) + seed.substr(0, 64);
            },
            failure(
                "vectors: keygen tc3: ek mismatch (binding wants z‖d, not d‖z — swap in MlKemNativeKem)")},
        {"ek changed", [&](Json& v) { setHex(v["keygen"][0]["ek"], 100); },
            failure("vectors: keygen tc1: ek mismatch")},
        {"dk changed", [&](Json& v) { setHex(v["keygen"][1]["dk"], 4799); },
            failure("vectors: keygen tc2: dk mismatch")},
        {"c changed", [&](Json& v) { setHex(v["encap"][0]["c"], 2175); },
            failure("vectors: encap tc11: c mismatch")},
        {"encap k changed", [&](Json& v) { setHex(v["encap"][4]["k"], 0); },
            failure("vectors: encap tc19: k mismatch")},
        {"decap k changed", [&](Json& v) { setHex(v["decap"][7]["k"], 10); },
            failure("vectors: decap tc26 (modified ciphertext (implicit rejection)): k mismatch")},
        {"seed not text", [](Json& v) { v["keygen"][0]["seed"] = 5; },
            failure("vectors: field \"seed\" is not hex text")},
        {"hex wrapped, spaced and upper case",
            [](Json& v) {
                std::string ek;
                const std::string flat = v["keygen"][0]["ek"].get<std::string>();
                for (size_t i = 0; i < flat.size(); i += 64)
                    ek += flat.substr(i, 64) + (i % 128 ? "\r\n" : " ");
                for (char& c : ek)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                v["keygen"][0]["ek"] = ek;
                v["encap"][0]["m"] = v["encap"][0]["m"].get<std::string>() + "f"; // odd last digit
            },
            kOk},
    };
    const Json shipped = shippedVectors();
    ASSERT_TRUE(shipped.is_object());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json changed = shipped;
        c.change(changed);
        EXPECT_EQ(PqKat::runWith(MlKemNativeKem(), write(json::dump(changed))), c.expected);
    }

    EXPECT_EQ(PqKat::runWith(MlKemNativeKem(), dir.filePath(QStringLiteral("absent.json"))), kNoVectors);
    for (const QByteArray& content :
        {QByteArray(), QByteArray("[1, 2]"), QByteArray("{\"keygen\": ["), QByteArray("\"x\"")})
        EXPECT_EQ(PqKat::runWith(MlKemNativeKem(), write(content)), kNoVectors) << content.constData();
}

TEST_F(PqKatTest, TheFirstResultStandsForTheProcess)
{
    static int keygens = 0;
    static const MlKemBackend counting{[](uint8_t* pk, uint8_t* sk, const uint8_t* seed) {
                                           ++keygens;
                                           return mlkem768_keypair_derand(pk, sk, seed);
                                       },
        mlkem768_enc, mlkem768_enc_derand, mlkem768_dec};
    PqKatTestSeam::use(
        std::make_shared<MlKemNativeKem>(counting), dir.filePath(QStringLiteral("absent.json")));
    EXPECT_EQ(PqKat::run(), kNoVectors);
    const int afterFirst = keygens;
    EXPECT_GT(afterFirst, 0);

    // The vector file appearing later changes nothing: the result is final.
    QFile::copy(kAsset, dir.filePath(QStringLiteral("absent.json")));
    EXPECT_EQ(PqKat::run(), kNoVectors);
    EXPECT_EQ(awaitTask(PqKat::runAsync()), kNoVectors);
    EXPECT_EQ(keygens, afterFirst);
}

TEST_F(PqKatTest, RunsOffTheEventLoopAndCanBeForced)
{
    EXPECT_EQ(awaitTask(PqKat::runAsync()), kOk);
    PqKatTestSeam::setResult(failure("self-test: forced"));
    EXPECT_EQ(PqKat::run(), failure("self-test: forced"));
}
