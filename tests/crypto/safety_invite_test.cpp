// Safety numbers and invite links.
#include "core/build_info.h"
#include "core/build_info_test_seam.h"
#include "crypto/quorvel_invite.h"
#include "crypto/safety_number.h"

#include "crypto_test_util.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

// Returns count consecutive byte values starting at from, so range(32, 32) gives 0x20 to 0x3f.
// Both from + count - 1 and the first value must fit a byte, or the cast wraps.
QByteArray range(int from, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out.append(char(from + i));
    return out;
}

TEST(SafetyNumber, KnownValueAndSymmetry)
{
    // Computed separately with Python's hashlib from the same definition.
    const QString expected = QStringLiteral("239888851838118430155866332681324107218207293182918416306025");
    // The two keys share no byte, since keyB starts where keyA stops. Using the same half twice or
    // mixing up the halves therefore changes the result.
    const QByteArray keyA = range(0, 32);
    const QByteArray keyB = range(32, 32);
    EXPECT_EQ(SafetyNumber::compute("a1b2c3", keyA, "d4e5f6", keyB), expected);
    // Both people compute the number with themselves first and then compare, so swapping id and
    // key together must give the same digits.
    EXPECT_EQ(SafetyNumber::compute("d4e5f6", keyB, "a1b2c3", keyA), expected);
}

TEST(SafetyNumber, EveryInputMatters)
{
    const QByteArray keyA = range(0, 32);
    const QByteArray keyB = range(32, 32);
    const QString base = SafetyNumber::compute("a1b2c3", keyA, "d4e5f6", keyB);
    QByteArray otherA = keyA;
    // Flips the lowest bit of the last byte (0x1f becomes 0x1e), while the change to keyB flips
    // the highest bit of its first byte (0x20 becomes 0xa0). A hash that dropped either end of a
    // key would miss one of them.
    otherA[31] = char(otherA[31] ^ 1);
    QByteArray otherB = keyB;
    otherB[0] = char(otherB[0] ^ 0x80);
    EXPECT_NE(SafetyNumber::compute("a1b2c3", otherA, "d4e5f6", keyB), base);
    EXPECT_NE(SafetyNumber::compute("a1b2c3", keyA, "d4e5f6", otherB), base);
    EXPECT_NE(SafetyNumber::compute("a1b2c4", keyA, "d4e5f6", keyB), base);
    EXPECT_NE(SafetyNumber::compute("a1b2c3", keyA, "d4e5f7", keyB), base);
    // Sixty digits are twelve groups of five, the length that the layout of three lines with four
    // groups relies on.
    EXPECT_EQ(base.size(), 60);
}

TEST(SafetyNumber, GroupsAreZeroPadded)
{
    // Each group is five bytes read as a big-endian number, taken modulo 100000 and padded to five
    // digits. Byte 4 is the last of group 0, so 42 becomes 00042; group 1 gives 1099511627775 %
    // 100000 = 27775. Without padding, the groups after a small value would shift.
    QByteArray hash(64, '\0');
    hash[4] = 42; // group 0: 42
    hash.replace(5, 5, QByteArray(5, char(0xff))); // group 1: 2^40 - 1 = 1099511627775
    EXPECT_EQ(SafetyNumber::digits(hash), "000422777500000000000000000000");
}

TEST(SafetyNumber, FormatInThreeLinesOfFourGroups)
{
    const QString digits = QStringLiteral("012345678901234567890123456789012345678901234567890123456789");
    EXPECT_EQ(SafetyNumber::format(digits),
        "01234  56789  01234  56789\n"
        "01234  56789  01234  56789\n"
        "01234  56789  01234  56789");
    // An incomplete last group is kept as it is: seven digits split into 12345 and 67, with no
    // padding and no separator at the end.
    EXPECT_EQ(SafetyNumber::format("1234567"), "12345  67");
    EXPECT_EQ(SafetyNumber::format(""), "");
}

TEST(QuorvelInvite, RendersBothLinkForms)
{
    EXPECT_EQ(QuorvelInvite("ab12cd").toUri(), "quorvel://add?a=ab12cd");
    // A null handle leaves out the h parameter entirely, just as the constructor without a handle
    // does.
    EXPECT_EQ(QuorvelInvite("ab12cd", QString()).toUri(), "quorvel://add?a=ab12cd");
    // The handle mixes characters that stay literal with ones that must be escaped. A raw & or =
    // would be read as query syntax, and é becomes its two UTF-8 bytes, C3 and A9.
    const QuorvelInvite withHandle("ab12cd", QStringLiteral("ana b!*'()~_.-&=é"));
    EXPECT_EQ(withHandle.toUri(), "quorvel://add?a=ab12cd&h=ana%20b!*'()~_.-%26%3D%C3%A9");
    EXPECT_EQ(withHandle.toWebUri(),
        QStringLiteral("https://") + build_info::defaultRelayHost()
            + "/i?a=ab12cd&h=ana%20b!*'()~_.-%26%3D%C3%A9");
    // Parsing has to undo the escaping in both link forms, giving back an equal id and handle.
    EXPECT_EQ(QuorvelInvite::tryParse(withHandle.toUri()), withHandle);
    EXPECT_EQ(QuorvelInvite::tryParse(withHandle.toWebUri()), withHandle);
}

TEST(QuorvelInvite, WebLinkIsOnTheHostOfTheDefaultRelayUrl)
{
    const QuorvelInvite invite("123e4567-e89b-12d3-a456-426614174000");
    for (const char* url :
        {"https://relay.example.net", "http://127.0.0.1:47474", "https://r.example.org:8443/x"}) {
        build_info::TestSeam::setDefaultRelayUrl(url);
        const QString host = QUrl(QString::fromLatin1(url)).host();
        EXPECT_EQ(invite.toWebUri(), "https://" + host + "/i?a=123e4567-e89b-12d3-a456-426614174000") << url;
        EXPECT_EQ(QuorvelInvite::tryParse(invite.toWebUri()), invite) << url;
    }
    // EXPECT failures do not leave the function, so this call is reached even after a mismatch and
    // the last URL of the loop does not stay set for later tests.
    build_info::TestSeam::setDefaultRelayUrl(nullptr);
}

TEST(QuorvelInvite, ParsesWhatUsersPaste)
{
    // An expected value of nullopt means that the text must be rejected as a whole, not turned
    // into an invite with missing parts.
    struct Case {
        const char* text;
        std::optional<QuorvelInvite> expected;
    };
    // The accepted rows show that scheme case and parameter order do not matter, that a web path
    // may have a prefix before /i, and that an empty h equals no handle. In the fourth row,
    // a=%20abc123%20 is trimmed to abc123, and the pluses in h=+x+ decode to spaces.
    const Case cases[] = {
        {"quorvel://add?a=abc123&h=ana", QuorvelInvite("abc123", QStringLiteral("ana"))},
        {"QUORVEL://anything/else?h=ana&a=abc123", QuorvelInvite("abc123", QStringLiteral("ana"))},
        {"https://example.org/i?a=abc123", QuorvelInvite("abc123")},
        {"http://example.org/invite/i?a=%20abc123%20&h=+x+", QuorvelInvite("abc123", QStringLiteral(" x "))},
        {"  https://example.org/i?a=abc123&h=  ", QuorvelInvite("abc123")},
        {"quorvel://add?a=abc123&h=", QuorvelInvite("abc123")},
        {"  0123abcdef-99-ff \n", QuorvelInvite("0123abcdef-99-ff")},
        {"abcdef", QuorvelInvite("abcdef")},
        // Account ids are UUIDs: bare, in either link, in upper case.
        {" 123e4567-e89b-12d3-a456-426614174000 ", QuorvelInvite("123e4567-e89b-12d3-a456-426614174000")},
        {"quorvel://add?a=123e4567-e89b-12d3-a456-426614174000&h=ana",
            QuorvelInvite("123e4567-e89b-12d3-a456-426614174000", QStringLiteral("ana"))},
        {"https://relay.example.net/i?a=123E4567-E89B-12D3-A456-426614174000",
            QuorvelInvite("123E4567-E89B-12D3-A456-426614174000")},
        // A link's account id is an id or nothing: never text that could change a URL path.
        {"quorvel://add?a=../../keys", std::nullopt},
        {"quorvel://add?a=abcdef/../x", std::nullopt},
        {"https://example.org/i?a=abcdef%2F..%2Fx", std::nullopt},
        {"https://example.org/i?a=abcdef%3Fq%3D1", std::nullopt},
        {"quorvel://add?a=abcdef%0A", QuorvelInvite("abcdef")}, // trimmed, as the id's spaces are
        {"quorvel://add?a=abc%20def", std::nullopt},
        {"quorvel://add?a=xyz123", std::nullopt},
        {"quorvel://add?h=ana", std::nullopt},
        {"https://example.org/i?a=%20", std::nullopt},
        {"https://example.org/i?a=+&h=ana", std::nullopt},
        {"https://example.org/x?a=abc123", std::nullopt},
        {"ftp://example.org/i?a=abc123", std::nullopt},
        {"abcde", std::nullopt},
        {"abc-def12", std::nullopt},
        {"xyz123", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuorvelInvite::tryParse(QString::fromUtf8(c.text)), c.expected) << c.text;

    // A bare id may have up to 64 characters; one more is refused. The table holds the lower
    // bound: abcdef passes and abcde does not.
    EXPECT_EQ(QuorvelInvite::tryParse(QString(64, 'a')), QuorvelInvite(QString(64, 'a')));
    EXPECT_EQ(QuorvelInvite::tryParse(QString(65, 'a')), std::nullopt);
}

} // namespace
