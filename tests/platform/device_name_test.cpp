// How this device names itself in the device registry.
#include "platform/device_name.h"

#include <gtest/gtest.h>

TEST(DeviceName, TheSystemAndTheMachinesName)
{
    struct Case {
        const char* kernel;
        const char* host;
        const char* label;
    };
    const Case cases[] = {
        {"linux", "studio", "Linux \u00B7 studio"},
        {"linux", "", "Linux"},
        {"linux", "localhost", "Linux"},
        {"darwin", "air", "macOS \u00B7 air"},
        {"winnt", "desk", "Windows \u00B7 desk"},
        {"freebsd", " box ", "Freebsd \u00B7 box"},
        {"", "", "Desktop"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devicename::label(QString::fromUtf8(c.kernel), QString::fromUtf8(c.host)),
            QString::fromUtf8(c.label))
            << c.kernel << "/" << c.host;
    EXPECT_EQ(devicename::label(QStringLiteral("linux"), QString(60, QLatin1Char('h'))).size(),
        QStringLiteral("Linux \u00B7 ").size() + 40);
    EXPECT_FALSE(devicename::thisDevice().isEmpty());
}
