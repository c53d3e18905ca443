// The ML-KEM-768 entry points' input checks and the wrapper's argument and failure handling.
#include "crypto/mlkem.h"

#include "core/codec.h"
#include "core/random.h"
#include "core/random_test_seam.h"

#include <QFile>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

const uint8_t* u8(const QByteArray& bytes)
{
    return reinterpret_cast<const uint8_t*>(bytes.constData());
}
uint8_t* u8(QByteArray& bytes)
{
    return reinterpret_cast<uint8_t*>(bytes.data());
}

QByteArray seedOf(char first)
{
    QByteArray seed(64, '\0');
    for (int i = 0; i < 64; ++i)
        seed[i] = static_cast<char>(first + i);
    return seed;
}

// Sets the 12-bit coefficient `index` (0..767) of an encoded key to `value`.
void setCoefficient(QByteArray& ek, int index, int value)
{
    const int at = (index / 2) * 3;
    if (index % 2 == 0) {
        ek[at] = static_cast<char>(value & 0xff);
        ek[at + 1] = static_cast<char>((ek[at + 1] & 0xf0) | (value >> 8));
    } else {
        ek[at + 1] = static_cast<char>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
        ek[at + 2] = static_cast<char>(value >> 4);
    }
}

// J(z || c) = SHAKE256(z || c, 32), the secret a rejected ciphertext must yield.
QByteArray rejectionSecret(const QByteArray& dk, const QByteArray& ct)
{
    QByteArray out(32, '\0');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, dk.constData() + 2400 - 32, 32);
    EVP_DigestUpdate(ctx, ct.constData(), ct.size());
    EVP_DigestFinalXOF(ctx, u8(out), out.size());
    EVP_MD_CTX_free(ctx);
    return out;
}

int g_nativeCalls = 0;

int countedKeypair(uint8_t* pk, uint8_t* sk, const uint8_t* seed)
{
    ++g_nativeCalls;
    return mlkem768_keypair_derand(pk, sk, seed);
}
int countedEnc(uint8_t* ct, uint8_t* ss, const uint8_t* pk)
{
    ++g_nativeCalls;
    return mlkem768_enc(ct, ss, pk);
}
int countedEncDerand(uint8_t* ct, uint8_t* ss, const uint8_t* pk, const uint8_t* coins)
{
    ++g_nativeCalls;
    return mlkem768_enc_derand(ct, ss, pk, coins);
}
int countedDec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk)
{
    ++g_nativeCalls;
    return mlkem768_dec(ss, ct, sk);
}
const MlKemBackend kCountingBackend{countedKeypair, countedEnc, countedEncDerand, countedDec};

template <typename Fn> std::string errorOf(Fn fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(MlKemNative, EncapsulationKeyModulusCheck)
{
    const MlKemNativeKem kem;
    const QByteArray ek = kem.keygenFromSeed(seedOf(1)).publicKey;
    QByteArray ct(MLKEM768_CIPHERTEXTBYTES, '\0'), ss(32, '\0'), coins(32, 'm');

    struct Case {
        int index;
        int value;
        int expected;
    };
    const Case cases[] = {
        {0, 3328, MLKEM768_OK}, // q - 1 is a valid coefficient
        {0, 3329, MLKEM768_ERR_BAD_PUBLIC_KEY}, {1, 4095, MLKEM768_ERR_BAD_PUBLIC_KEY},
        {767, 3329, MLKEM768_ERR_BAD_PUBLIC_KEY}, // the last coefficient of the last polynomial
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        QByteArray bad = ek;
        setCoefficient(bad, c.index, c.value);
        EXPECT_EQ(mlkem768_enc_derand(u8(ct), u8(ss), u8(bad), u8(coins)), c.expected);
        EXPECT_EQ(mlkem768_enc(u8(ct), u8(ss), u8(bad)), c.expected);
    }
    QByteArray bad = ek;
    setCoefficient(bad, 5, 3329);
    EXPECT_EQ(errorOf([&] { kem.encaps(bad); }), "mlkem768_enc failed: -2");
    // The seed rho after the coefficients may be any bytes.
    QByteArray otherRho = ek;
    otherRho[1183] = static_cast<char>(0xff);
    EXPECT_EQ(mlkem768_enc(u8(ct), u8(ss), u8(otherRho)), MLKEM768_OK);
}

TEST(MlKemNative, DecapsulationKeyHashCheck)
{
    const MlKemNativeKem kem;
    const PqKeyPair pair = kem.keygenFromSeed(seedOf(2));
    const PqEncapsulation enc = kem.encaps(pair.publicKey);
    QByteArray dk = pair.secretKey.toByteArray();
    dk[1152 + 10] = static_cast<char>(dk[1152 + 10] ^ 1); // inside the embedded encapsulation key
    QByteArray ss(32, '\0');
    EXPECT_EQ(mlkem768_dec(u8(ss), u8(enc.ciphertext), u8(dk)), MLKEM768_ERR_BAD_SECRET_KEY);
    EXPECT_EQ(errorOf([&] { kem.decaps(enc.ciphertext, dk); }), "mlkem768_dec failed: -3");
}

TEST(MlKemNative, NullBuffersAreRefused)
{
    QByteArray buf(4096, '\0');
    uint8_t* p = u8(buf);
    EXPECT_EQ(mlkem768_keypair_derand(nullptr, p, p), MLKEM768_ERR_NULL_ARGUMENT);
    EXPECT_EQ(mlkem768_keypair_derand(p, p, nullptr), MLKEM768_ERR_NULL_ARGUMENT);
    EXPECT_EQ(mlkem768_enc(p, nullptr, p), MLKEM768_ERR_NULL_ARGUMENT);
    EXPECT_EQ(mlkem768_enc_derand(p, p, p, nullptr), MLKEM768_ERR_NULL_ARGUMENT);
    EXPECT_EQ(mlkem768_dec(p, nullptr, p), MLKEM768_ERR_NULL_ARGUMENT);
}

TEST(MlKemNative, RandomisedEncapsulationRoundTrips)
{
    const MlKemNativeKem kem;
    const PqKeyPair pair = kem.keygenFromSeed(seedOf(3));
    const PqEncapsulation a = kem.encaps(pair.publicKey);
    const PqEncapsulation b = kem.encaps(pair.publicKey);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_NE(a.sharedSecret.toByteArray(), b.sharedSecret.toByteArray());
    EXPECT_EQ(kem.decaps(a.ciphertext, pair.secretKey.view()).toByteArray(), a.sharedSecret.toByteArray());
    EXPECT_EQ(kem.decaps(b.ciphertext, pair.secretKey.view()).toByteArray(), b.sharedSecret.toByteArray());
}

TEST(MlKemNative, EncapsulationDrawsItsCoinsFromTheRandomSource)
{
    struct Restore {
        ~Restore() { rnd::TestSeam::setSource({}); }
    } restore;
    rnd::TestSeam::setSource([](unsigned char* out, size_t size) { std::memset(out, 0x5a, size); });
    const MlKemNativeKem kem;
    const QByteArray ek = kem.keygenFromSeed(seedOf(6)).publicKey;
    const PqEncapsulation drawn = kem.encaps(ek);
    const PqEncapsulation given = kem.encaps(ek, QByteArray(32, 0x5a));
    EXPECT_EQ(drawn.ciphertext, given.ciphertext);
    EXPECT_EQ(drawn.sharedSecret.toByteArray(), given.sharedSecret.toByteArray());
}

// A change anywhere in the ciphertext, including its last byte, must lead to implicit rejection.
TEST(MlKemNative, EveryCiphertextByteIsCompared)
{
    const MlKemNativeKem kem;
    const PqKeyPair pair = kem.keygenFromSeed(seedOf(4));
    const QByteArray dk = pair.secretKey.toByteArray();
    const PqEncapsulation enc = kem.encaps(pair.publicKey, QByteArray(32, 'c'));
    for (int at : {0, 319, 960, 1087}) {
        SCOPED_TRACE(at);
        QByteArray tampered = enc.ciphertext;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        const QByteArray k = kem.decaps(tampered, dk).toByteArray();
        EXPECT_NE(k, enc.sharedSecret.toByteArray());
        EXPECT_EQ(k, rejectionSecret(dk, tampered));
    }
}

TEST(MlKemNativeKem, RefusesWrongSizesWithoutANativeCall)
{
    const MlKemNativeKem kem(kCountingBackend);
    const PqKeyPair pair = kem.keygenFromSeed(seedOf(5));
    const PqEncapsulation enc = kem.encaps(pair.publicKey);
    g_nativeCalls = 0;

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    const std::string seedError = "ML-KEM keygen seed must be 64 bytes (d‖z)";
    const Case cases[] = {
        {"seed 63", [&] { kem.keygenFromSeed(QByteArray(63, 's')); }, seedError},
        {"seed 65", [&] { kem.keygenFromSeed(QByteArray(65, 's')); }, seedError},
        {"seed empty", [&] { kem.keygenFromSeed(QByteArray()); }, seedError},
        {"ek 1183", [&] { kem.encaps(pair.publicKey.left(1183)); }, "ML-KEM public key must be 1184 bytes"},
        {"coins 31", [&] { kem.encaps(pair.publicKey, QByteArray(31, 'c')); },
            "ML-KEM coins must be 32 bytes"},
        {"coins 33", [&] { kem.encaps(pair.publicKey, QByteArray(33, 'c')); },
            "ML-KEM coins must be 32 bytes"},
        {"ct 1087", [&] { kem.decaps(enc.ciphertext.left(1087), pair.secretKey.view()); },
            "ML-KEM ciphertext must be 1088 bytes"},
        {"dk 2401", [&] { kem.decaps(enc.ciphertext, pair.secretKey.toByteArray() + 'x'); },
            "ML-KEM secret key must be 2400 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(c.call(), std::invalid_argument);
        EXPECT_EQ(errorOf(c.call), c.error);
    }
    EXPECT_EQ(g_nativeCalls, 0);
}

TEST(MlKemNativeKem, LibraryFailuresBecomeErrors)
{
    static const MlKemBackend failing{
        [](uint8_t*, uint8_t*, const uint8_t*) { return -7; },
        [](uint8_t*, uint8_t*, const uint8_t*) { return 1; },
        [](uint8_t*, uint8_t*, const uint8_t*, const uint8_t*) { return -1; },
        [](uint8_t*, const uint8_t*, const uint8_t*) { return 42; },
    };
    static const MlKemBackend missing{};
    const MlKemNativeKem bad(failing);
    const MlKemNativeKem absent(missing);
    const QByteArray ek(1184, '\0'), ct(1088, '\0'), dk(2400, '\0');

    EXPECT_EQ(errorOf([&] { bad.keygenFromSeed(seedOf(0)); }), "mlkem768_keypair_derand failed: -7");
    EXPECT_EQ(errorOf([&] { bad.encaps(ek); }), "mlkem768_enc failed: 1");
    EXPECT_EQ(errorOf([&] { bad.encaps(ek, QByteArray(32, 'c')); }), "mlkem768_enc_derand failed: -1");
    EXPECT_EQ(errorOf([&] { bad.decaps(ct, dk); }), "mlkem768_dec failed: 42");
    EXPECT_THROW(bad.keygenFromSeed(seedOf(0)), std::runtime_error);

    EXPECT_EQ(errorOf([&] { absent.keygenFromSeed(seedOf(0)); }), "mlkem768_keypair_derand not loaded");
    EXPECT_EQ(errorOf([&] { absent.encaps(ek); }), "mlkem768_enc not loaded");
    EXPECT_EQ(errorOf([&] { absent.decaps(ct, dk); }), "mlkem768_dec not loaded");
}
