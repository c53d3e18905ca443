// Which ids the relay client lets into a URL path: account ids (the relay's UUIDs, and the plain
// hexadecimal ids of earlier accounts), and device, blob and provisioning ids.
#include "net/relay_api.h"

#include <gtest/gtest.h>

namespace {

struct IdCase {
    QString id;
    bool valid;
};

TEST(RelayApiIds, AccountIdsAreUuidsOrHexadecimal)
{
    const IdCase cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"0123456789abcdef0123456789abcdef", true},
        {"abc", true},
        {QString(128, 'a'), true},
        {QString(129, 'a'), false},
        {"", false},
        {"123e4567-e89b-12d3-a456-42661417400", false}, // last group one digit short
        {"123e4567e89b-12d3-a456-426614174000", false}, // a hyphen missing
        {"123e4567-e89b-12d3-a456-426614174000-", false},
        {"-123e4567-e89b-12d3-a456-426614174000", false},
        {"123e4567--e89b-12d3-a456-42661417400", false},
        {"g23e4567-e89b-12d3-a456-426614174000", false},
        {"abcdef\n", false},
        {"abcdef\r\n", false},
        {" abcdef", false},
        {"../abcdef", false},
        {"abc/def", false},
        {"abc%2Fdef", false},
        {"abc?def", false},
        {"abc#def", false},
    };
    for (const IdCase& c : cases)
        EXPECT_EQ(RelayApi::isAccountId(c.id), c.valid) << c.id.toStdString();
}

TEST(RelayApiIds, OtherIdsAreBase64UrlLetters)
{
    const IdCase cases[] = {
        {"AAAA", true},
        {"a_b-C9", true},
        {QString(128, 'x'), true},
        {QString(129, 'x'), false},
        {"", false},
        {"abc\n", false},
        {"ab/cd", false},
        {"ab.cd", false},
        {"ab=", false},
        {"ab+c", false},
    };
    for (const IdCase& c : cases)
        EXPECT_EQ(RelayApi::isUrlSafeId(c.id), c.valid) << c.id.toStdString();
}

} // namespace
