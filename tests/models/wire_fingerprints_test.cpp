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

TEST(WireFingerprints, MergeKeepsBothSidesAndCountsOverlapOnce)
{
    WireFingerprints loadedLater;
    WireFingerprints fromStore;
    for (int i = 0; i < 3'000; ++i)
        fromStore.insert(QStringLiteral("w%1-a").arg(i));
    for (int i = 2'000; i < 2'100; ++i)
        loadedLater.insert(QStringLiteral("w%1-a").arg(i)); // also in the store's set
    loadedLater.insert(u"w9-b");
    loadedLater.merge(fromStore); // grows the smaller table several times over
    EXPECT_EQ(loadedLater.size(), 3'001);
    for (int i = 0; i < 3'000; ++i)
        ASSERT_TRUE(loadedLater.mayContain(QStringLiteral("w%1-a").arg(i))) << i;
    EXPECT_TRUE(loadedLater.mayContain(u"w9-b"));

    WireFingerprints empty;
    empty.merge(fromStore);
    EXPECT_EQ(empty.size(), 3'000);
    EXPECT_TRUE(empty.mayContain(u"w0-a"));
}
