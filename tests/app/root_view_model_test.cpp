// The root's rules: the first screen and the layers for each state, the language, and the
// lifecycle step of the window.
#include <gtest/gtest.h>

#include "app/root_view_model.h"

namespace {

RootFlags flags(const std::function<void(RootFlags&)>& change)
{
    RootFlags f;
    change(f);
    return f;
}

void bootedOnboarded(RootFlags& f)
{
    f.booted = f.dataReady = f.eulaAccepted = f.onboarded = true;
}

struct LayerCase {
    const char* name;
    RootFlags flags;
    FirstScreen first;
    bool callUnderLock, lock, callOverLock, update, tour;
};

class RootLayerTest : public ::testing::TestWithParam<LayerCase> { };

TEST_P(RootLayerTest, ChoosesTheFirstScreenAndTheLayers)
{
    const LayerCase& c = GetParam();
    const RootLayers layers = rootLayersFor(c.flags);
    EXPECT_EQ(layers.firstScreen, c.first);
    EXPECT_EQ(layers.callUnderLock, c.callUnderLock);
    EXPECT_EQ(layers.lock, c.lock);
    EXPECT_EQ(layers.callOverLock, c.callOverLock);
    EXPECT_EQ(layers.update, c.update);
    EXPECT_EQ(layers.tour, c.tour);
}

INSTANTIATE_TEST_SUITE_P(States, RootLayerTest,
    ::testing::Values(
        // Before boot only the splash shows, whatever the other flags say.
        LayerCase{"fresh", {}, FirstScreen::splash, false, false, false, false, false},
        LayerCase{"notBootedIgnoresLockAndTour", flags([](RootFlags& f) {
                      f.onboarded = f.appLockEnabled = f.locked = true;
                      f.tourSeen = false;
                  }),
            FirstScreen::splash, false, false, false, false, false},
        LayerCase{"terms", flags([](RootFlags& f) { f.booted = true; }), FirstScreen::eula, false, false,
            false, false, false},
        LayerCase{"welcome", flags([](RootFlags& f) { f.booted = f.eulaAccepted = true; }),
            FirstScreen::welcome, false, false, false, false, false},
        LayerCase{"homeWhateverTheTerms", flags([](RootFlags& f) { f.booted = f.onboarded = true; }),
            FirstScreen::home, false, false, false, false, false},
        LayerCase{"locked", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.appLockEnabled = f.locked = true;
                  }),
            FirstScreen::home, false, true, false, false, false},
        LayerCase{"lockedButNotOnboarded",
            flags([](RootFlags& f) { f.booted = f.eulaAccepted = f.appLockEnabled = f.locked = true; }),
            FirstScreen::welcome, false, false, false, false, false},
        LayerCase{"lockFlagWithTheLockOff", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.locked = true;
                  }),
            FirstScreen::home, false, false, false, false, false},
        LayerCase{"callRingingWhileLocked", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.appLockEnabled = f.locked = f.callActive = true;
                  }),
            FirstScreen::home, true, true, false, false, false},
        LayerCase{"callAnsweredWithoutUnlock", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.appLockEnabled = f.locked = f.callActive = f.answerCallsWithoutUnlock = true;
                  }),
            FirstScreen::home, false, true, true, false, false},
        LayerCase{"updateRequiredHidesTheTour", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.updateRequired = true;
                      f.tourSeen = false;
                      f.appLockEnabled = f.locked = f.callActive = true;
                  }),
            FirstScreen::home, true, true, false, true, false},
        LayerCase{"tourAfterOnboarding", flags([](RootFlags& f) {
                      bootedOnboarded(f);
                      f.tourSeen = false;
                  }),
            FirstScreen::home, false, false, false, false, true},
        LayerCase{"noTourBeforeOnboarding", flags([](RootFlags& f) {
                      f.booted = true;
                      f.tourSeen = false;
                  }),
            FirstScreen::eula, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootViewModel, ARemovedDeviceShowsItsNoticeUnlessAnUpdateIsDue)
{
    struct Case {
        const char* name;
        RootFlags flags;
        bool removed, tour;
    };
    const Case cases[] = {
        {"removed", flags([](RootFlags& f) {
             bootedOnboarded(f);
             f.deviceRemoved = true;
             f.tourSeen = false;
         }),
            true, false},
        {"notBootedYet", flags([](RootFlags& f) { f.deviceRemoved = true; }), false, false},
        {"updateFirst", flags([](RootFlags& f) {
             bootedOnboarded(f);
             f.deviceRemoved = f.updateRequired = true;
         }),
            false, false},
        {"notRemoved", flags([](RootFlags& f) {
             bootedOnboarded(f);
             f.tourSeen = false;
         }),
            false, true},
    };
    for (const Case& c : cases) {
        const RootLayers layers = rootLayersFor(c.flags);
        EXPECT_EQ(layers.removed, c.removed) << c.name;
        EXPECT_EQ(layers.tour, c.tour) << c.name;
    }
}

TEST(RootViewModel, CalmThemeAndLanguage)
{
    EXPECT_FALSE(rootLayersFor({}).calm);
    EXPECT_TRUE(rootLayersFor(flags([](RootFlags& f) { f.calmMode = true; })).calm);
    EXPECT_TRUE(rootLayersFor({}, true).calm); // the desktop's reduced-motion setting
    EXPECT_EQ(rootLayersFor(flags([](RootFlags& f) { f.themeMode = ThemeMode::light; })).themeMode,
        ThemeMode::light);

    // No locale (the system default) is English, whatever the system speaks; unknown ones too.
    EXPECT_EQ(languageFor(std::nullopt), u"en");
    EXPECT_EQ(languageFor(QStringLiteral("ar")), u"ar");
    EXPECT_EQ(languageFor(QStringLiteral("de")), u"en");
    EXPECT_EQ(
        rootLayersFor(flags([](RootFlags& f) { f.locale = QStringLiteral("hi"); })).languageCode, u"hi");
}

TEST(RootViewModel, LifecycleOfTheWindow)
{
    EXPECT_EQ(lifecycleFor(true, false, true), AppLifecycle::resumed);
    EXPECT_EQ(lifecycleFor(true, false, false), AppLifecycle::inactive);
    EXPECT_EQ(lifecycleFor(true, true, false), AppLifecycle::paused);
    EXPECT_EQ(lifecycleFor(true, true, true), AppLifecycle::paused);
    EXPECT_EQ(lifecycleFor(false, false, true), AppLifecycle::paused);
}

} // namespace
