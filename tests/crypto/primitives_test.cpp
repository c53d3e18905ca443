// Known answers for the primitives: RFC 5869 (HKDF-SHA256), RFC 7748 (X25519),
// RFC 8032 (Ed25519) and AES-256 test case 16 of the original GCM paper, with
// associated data.
#include "crypto/primitives.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

using cryptotest::hex;

namespace {

// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int because a
// signed 8-bit char could not count up to 0xff and the loop would not end.
QByteArray range(int from, int to)
{
    QByteArray out;
    for (int i = from; i <= to; ++i)
        out.append(char(i));
    return out;
}

TEST(Hkdf, Rfc5869Cases)
{
    struct Case {
        QByteArray ikm, salt, info;
        int length;
        const char* okm;
    };
    // The lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42 is 32
    // + 10 and takes two blocks, 82 is 32 + 32 + 18 and takes three.
    const Case cases[] = {
        {QByteArray(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf3400720"
            "8d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a9"
            "9cac7827271cb41c65e590e09"
            "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // Case 3: the empty salt, which must mean 32 zero bytes.
        {QByteArray(22, 0x0b), QByteArray(), QByteArray(), 42,
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d20139"
            "5faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const SecretBytes okm = crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length);
        EXPECT_EQ(okm.toByteArray(), hex(c.okm));
    }
    // HMAC pads a short key with zeros up to its 64-byte block, so an empty salt and 32 zero bytes
    // lead to the same output. Spelling the zeros out pins that equality.
    EXPECT_EQ(crypto::hkdfSha256(QByteArray(22, 0x0b), QByteArray(32, '\0'), {}, 42).toByteArray(),
        hex(cases[2].okm));
    // A length of zero is refused instead of giving an empty key.
    EXPECT_THROW(crypto::hkdfSha256("k", {}, {}, 0), crypto::CryptoError);
    // HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes.
    // This asks for 8161.
    EXPECT_THROW(crypto::hkdfSha256("k", {}, {}, 255 * 32 + 1), crypto::CryptoError);
}

// RFC 4231 cases 1, 2, 4, 6 and 7 (6 and 7: a key longer than the block, hashed first), and the
// SHA-256 answers of FIPS 180-2 for "abc" and the two-block message.
TEST(Sha256, Rfc4231HmacAndFips180Digests)
{
    struct Case {
        QByteArray key, data;
        const char* mac;
    };
    // The keys lie on both sides of HMAC's 64-byte block: 4, 20 and 25 bytes are padded, 131 bytes
    // are more than a block holds. The last case also has data longer than a block.
    const Case cases[] = {
        {QByteArray(20, 0x0b), "Hi There",
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {range(0x01, 0x19), QByteArray(50, char(0xcd)),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {QByteArray(131, char(0xaa)), "Test Using Larger Than Block-Size Key - Hash Key First",
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {QByteArray(131, char(0xaa)),
            "This is a test using a larger than block-size key and a larger than block-size data. The key "
            "needs to be hashed before being used by the HMAC algorithm.",
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The data is streamed into the failure text because nothing else in the loop would tell which
    // case failed.
    for (const auto& c : cases)
        EXPECT_EQ(crypto::hmacSha256(c.key, c.data).toByteArray(), hex(c.mac)) << c.data.constData();
    EXPECT_EQ(crypto::sha256("abc"), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The message has 56 bytes. Padding adds at least one byte and an 8-byte length, 65 in all, so
    // it spills into a second 64-byte block.
    EXPECT_EQ(crypto::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
    // Empty input is valid and has a digest of its own.
    EXPECT_EQ(crypto::sha256({}), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(X25519, Rfc7748Vectors)
{
    // The scalar is given unclamped, so the answer comes out right only if x25519() clamps it: the
    // first byte a5 becomes a0 and the last byte c4 becomes 44.
    EXPECT_EQ(crypto::x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2"
                                 "244ba449ac4"),
                  hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a90"
                      "3a6d0ab1c4c"))
                  .toByteArray(),
        hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

    const auto alice
        = crypto::x25519FromPrivate(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob
        = crypto::x25519FromPrivate(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    // Only the private halves were passed in, so these two checks cover the derivation of the
    // public key.
    EXPECT_EQ(alice.publicKey, hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob.publicKey, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const QByteArray shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(crypto::x25519(alice.privateKey.view(), bob.publicKey).toByteArray(), shared);
    EXPECT_EQ(crypto::x25519(bob.privateKey.view(), alice.publicKey).toByteArray(), shared);
}

TEST(X25519, RefusesWrongSizesAndSmallOrderPoints)
{
    // A random pair will do, since the refusals below depend on the lengths and on the peer's
    // point, not on this key's value.
    const auto pair = crypto::x25519Generate();
    // One argument is wrong at a time: here the public key is a byte short, in the next call the
    // private key is a byte long. Either must throw before a secret comes back.
    EXPECT_THROW(crypto::x25519(pair.privateKey.view(), QByteArray(31, 1)), crypto::CryptoError);
    EXPECT_THROW(crypto::x25519(QByteArray(33, 1), pair.publicKey), crypto::CryptoError);
    // The all-zero point has small order: the shared secret would be all zeros.
    EXPECT_THROW(crypto::x25519(pair.privateKey.view(), QByteArray(32, '\0')), crypto::CryptoError);
}

TEST(Ed25519, Rfc8032Vectors)
{
    struct Case {
        const char *seed, *publicKey, *message, *signature;
    };
    // The messages are 0, 1 and 2 bytes long, so signing an empty message is covered too.
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821"
            "590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e"
            "43e15996e458f3613d0f11d8c"
            "387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
            "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b5"
            "38d16f290ae67f760984dc659"
            "4a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        const auto pair = crypto::ed25519FromSeed(hex(c.seed));
        EXPECT_EQ(pair.publicKey, hex(c.publicKey));
        const QByteArray message = hex(c.message);
        const QByteArray signature = crypto::ed25519Sign(pair, message);
        // Ed25519 signatures are deterministic, so the exact bytes can be compared. A randomised
        // scheme could only be checked by verifying.
        EXPECT_EQ(signature, hex(c.signature));
        EXPECT_TRUE(crypto::ed25519Verify(pair.publicKey, message, signature));
        QByteArray tampered = signature;
        // Byte 5 lies in the first half of the signature, the encoded point R. A single changed
        // bit there must be enough to fail.
        tampered[5] = char(tampered[5] ^ 1);
        EXPECT_FALSE(crypto::ed25519Verify(pair.publicKey, message, tampered));
        // A signature of the wrong length gives false and does not throw, unlike the wrong sizes
        // passed to x25519() above. Callers therefore have one result to check.
        EXPECT_FALSE(crypto::ed25519Verify(pair.publicKey, message, signature.left(63)));
    }
}

TEST(AesGcm, Aes256TestCase16WithAssociatedData)
{
    const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray nonce = hex("cafebabefacedbaddecaf888");
    // The plaintext has 60 bytes, three full AES blocks and 12 bytes more, so the partial last
    // block is exercised.
    const QByteArray plaintext
        = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95"
              "956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const QByteArray aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const QByteArray ciphertext
        = hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48"
              "590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
    const QByteArray tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");

    // aesGcmEncrypt() returns the tag appended to the ciphertext, while aesGcmDecrypt() takes the
    // two apart. A caller has to split off the last 16 bytes.
    EXPECT_EQ(crypto::aesGcmEncrypt(key, nonce, plaintext, aad), ciphertext + tag);
    EXPECT_EQ(crypto::aesGcmDecrypt(key, nonce, ciphertext, tag, aad), plaintext);
    QByteArray otherAad = aad;
    // Ciphertext, nonce and tag stay correct, and just the first byte of the associated data goes
    // from fe to 7e. The tag covers that data, so opening must fail although it is not encrypted.
    otherAad[0] = char(otherAad[0] ^ 0x80);
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, ciphertext, tag, otherAad), crypto::AuthenticationError);
    // GCM as a standard allows other nonce lengths and also 15-byte tags, but here an 11-byte
    // nonce and a 15-byte tag are both refused. Accepting a cut tag would weaken the
    // authentication.
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce.left(11), ciphertext, tag, aad), crypto::CryptoError);
    EXPECT_THROW(crypto::aesGcmDecrypt(key, nonce, ciphertext, tag.left(15), aad), crypto::CryptoError);
}

} // namespace
