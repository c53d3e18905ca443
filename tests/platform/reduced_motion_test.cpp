// The desktop portal's enable-animations value, as it arrives wrapped in variants.
#include <QDBusVariant>

#include <gtest/gtest.h>

#include "platform/reduced_motion.h"

namespace {

TEST(ReducedMotionSetting, ReadsTheAnimationsSwitchThroughItsVariants)
{
    const auto wrapped = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(QVariant(false)), true);
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(QVariant(true)), false);
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(wrapped(false)), true);
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(wrapped(wrapped(false))), true);
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(wrapped(QStringLiteral("false"))), std::nullopt);
    EXPECT_EQ(ReducedMotionSetting::reducesFrom(QVariant()), std::nullopt);
}

} // namespace
