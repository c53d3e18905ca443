#include "models/wire_fingerprints.h"

#include <QString>

#include <gtest/gtest.h>

TEST(WireFingerprints, EveryInsertedIdIsFoundAndOthersAlmostNever)
{
    WireFingerprints set;
    EXPECT_FALSE(set.mayContain(u"w1"));
    // Through several growths of the table.
    for (int i = 0; i < 20'000; ++i)
        set.insert(QStringLiteral("w%1-device").arg(i));
    set.insert(u"w7-device"); // a repeat counts once
    EXPECT_EQ(set.size(), 20'000);
    for (int i = 0; i < 20'000; ++i)
        ASSERT_TRUE(set.mayContain(QStringLiteral("w%1-device").arg(i))) << i;
    // 32-bit fingerprints: about 20,000 × 20,000 / 2^32 ≈ 0.1 false matches expected here.
    int falseMatches = 0;
    for (int i = 0; i < 20'000; ++i)
        falseMatches += set.mayContain(QStringLiteral("w%1-other").arg(i)) ? 1 : 0;
    EXPECT_LE(falseMatches, 2);
    EXPECT_FALSE(set.mayContain(u""));
}
