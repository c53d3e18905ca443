// The rules of the onboarding, lock and tour screens as tables: what each tap changes and which
// controls show and are enabled.
#include "screens/onboarding/onboarding_models.h"

#include <gtest/gtest.h>

namespace {

using Style = RecoveryPhraseModel::LabelStyle;

// Each case replays one tap string on a fresh model. A tap on the saved check does nothing before
// the reveal, so "srs" ends ticked: the first s is ignored, r uncovers the phrase and the second s
// ticks.
TEST(RecoveryPhraseModel, TheSavedCheckWaitsForTheRevealAndGatesTheStartButton)
{
    struct Case {
        const char* taps; // r: tap the cover, s: tap the saved check
        bool revealed, saved;
        Style style;
    };
    const Case cases[] = {
        {"", false, false, Style::muted},
        {"s", false, false, Style::muted}, // ignored while covered
        {"ss", false, false, Style::muted},
        {"r", true, false, Style::secondary},
        {"rr", true, false, Style::secondary}, // the cover never comes back
        {"rs", true, true, Style::gradient},
        {"rss", true, false, Style::secondary}, // unticking disables the button again
        {"srs", true, true, Style::gradient},
    };
    for (const Case& c : cases) {
        RecoveryPhraseModel model;
        // Walks to the string's closing null, so the empty case makes no call and checks the
        // initial state.
        for (const char* tap = c.taps; *tap; ++tap) {
            if (*tap == 'r')
                model.reveal();
            else
                model.toggleSaved();
        }
        SCOPED_TRACE(c.taps);
        EXPECT_EQ(model.revealed(), c.revealed);
        EXPECT_EQ(model.saved(), c.saved);
        // The button has no column of its own: it must be enabled exactly when the check is
        // ticked.
        EXPECT_EQ(model.startEnabled(), c.saved);
        EXPECT_EQ(model.labelStyle(), c.style);
    }
}

// begin() claims the only slot and reports whether it got it, fail() releases the slot and stores
// the answer, and the next begin() drops that answer. The steps share one model, so their order
// matters.
TEST(RestoreModel, OneRestoreAtATimeAndTheAnswerShowsUntilTheNextTry)
{
    RestoreModel model;
    EXPECT_TRUE(model.buttonEnabled());
    EXPECT_TRUE(model.begin());
    EXPECT_FALSE(model.begin()); // the done key and the button in quick succession
    EXPECT_FALSE(model.buttonEnabled());
    EXPECT_FALSE(model.borderIsError());

    model.fail(QStringLiteral("That doesn't look like a valid 12-word recovery phrase."));
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(model.buttonEnabled());
    EXPECT_TRUE(model.borderIsError());
    EXPECT_EQ(model.error(), QStringLiteral("That doesn't look like a valid 12-word recovery phrase."));

    EXPECT_TRUE(model.begin()); // retry at once; the old answer goes
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(model.borderIsError());
}

// The initials are up to two characters in upper case, from the handle, else from the shown id,
// else the letter Q: nova gives NO, and a1b2c3 without a handle gives A1. The name does not use
// the shown id, so without a handle it is the product name.
TEST(LockModel, InitialsAndNameFallBackFromHandleToShownIdToTheProductLetter)
{
    struct Case {
        std::optional<QString> handle, shownId;
        const char* initials;
        const char* name;
    };
    const Case cases[] = {
        {QStringLiteral("nova"), QStringLiteral("3f2a-id"), "NO", ":nova"},
        {QStringLiteral("x"), std::nullopt, "X", ":x"},
        {QString(), QStringLiteral("a1b2c3"), "A1", "Quorvel"}, // an empty handle counts as none
        {std::nullopt, QStringLiteral("z"), "Z", "Quorvel"},
        {std::nullopt, QString(), "Q", "Quorvel"},
        {std::nullopt, std::nullopt, "Q", "Quorvel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lockInitials(c.handle, c.shownId), QString::fromUtf8(c.initials));
        EXPECT_EQ(lockName(c.handle), QString::fromUtf8(c.name));
    }
}

TEST(LockModel, ControlsFollowAvailabilityVerificationAndMode)
{
    // Without local authentication only the phrase path shows, in both views.
    LockModel none;
    EXPECT_FALSE(none.showsBiometricButton());
    none.enterPhraseMode();
    EXPECT_FALSE(none.showsUseBiometrics());
    none.phraseResult(false);
    EXPECT_EQ(none.error(), QString::fromUtf8(LockModel::kPhraseMismatchText));

    LockModel model;
    model.setBiometricAvailable(true);
    EXPECT_TRUE(model.showsBiometricButton());
    // beginVerify() returns true only for the call that starts an attempt. endVerify() has to
    // close that attempt before another can start, which the later beginVerify() relies on.
    EXPECT_TRUE(model.beginVerify());
    EXPECT_FALSE(model.beginVerify()); // Unlock while the prompt is open does nothing
    EXPECT_EQ(model.biometricLabel(), QStringLiteral("Verifying\u2026"));
    EXPECT_FALSE(model.biometricButtonEnabled());
    model.endVerify(false);
    EXPECT_EQ(model.biometricLabel(), QStringLiteral("Unlock"));
    EXPECT_TRUE(model.biometricButtonEnabled());
    EXPECT_EQ(model.error(), QString::fromUtf8(LockModel::kBiometricFailedText));

    model.enterPhraseMode(); // a switch of view clears the error
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(model.showsBiometricButton());
    EXPECT_TRUE(model.showsUseBiometrics());
    model.phraseResult(false);
    EXPECT_TRUE(model.error());
    model.leavePhraseMode();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(model.beginVerify()); // the next attempt clears it too
    model.endVerify(true);
    EXPECT_EQ(model.error(), std::nullopt);
}

// unknownWord() gives the one-based place of the first word outside the list. In "abandon ability
// able zoo zooo abandn" the first four are known, so the answer is 5 although the sixth is wrong
// too. Words are split at blanks, so the comma in "abandon," stays part of the word and makes it
// unknown.
TEST(LockModel, TheFirstWordOutsideTheWordListIsNamedByItsPlace)
{
    const struct {
        const char* typed;
        std::optional<int> unknown;
    } cases[] = {
        {"abandon ability able", std::nullopt},
        {"  ABANDON\tAbility\n able ", std::nullopt}, // any case, any blanks
        {"", std::nullopt}, // nothing typed: the mismatch says it
        {"abandon abilty able", 2},
        {"abandon ability able zoo zooo abandn", 5}, // the first one only
        {"abandon,", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LockModel::unknownWord(QString::fromUtf8(c.typed)), c.unknown) << c.typed;

    LockModel model;
    model.enterPhraseMode();
    // The error is worded when it is asked for, so this one call yields the default language and
    // French below.
    model.phraseUnknownWord(7);
    EXPECT_EQ(model.error(), L10n().t("lock_phrase_unknown_word").arg(7));
    // The comparison above would also hold for a text without a placeholder, as both sides would
    // then lack the number; this checks that the 7 is really there.
    EXPECT_TRUE(model.error()->contains(QLatin1Char('7')));
    EXPECT_EQ(model.error(L10n(QStringLiteral("fr"))),
        L10n(QStringLiteral("fr")).t("lock_phrase_unknown_word").arg(7));
    model.phraseResult(false);
    EXPECT_EQ(model.error(), QString::fromUtf8(LockModel::kPhraseMismatchText));

    // Shown only while asked, and masked again once the phrase view is left.
    EXPECT_FALSE(model.phraseShown());
    EXPECT_EQ(model.phraseToggleLabel(), u"Show");
    // Left switched on when the view is left, so that the last check has something to find masked
    // again.
    model.togglePhraseShown();
    EXPECT_TRUE(model.phraseShown());
    EXPECT_EQ(model.phraseToggleLabel(), u"Hide");
    model.leavePhraseMode();
    model.enterPhraseMode();
    EXPECT_FALSE(model.phraseShown());
}

TEST(TourModel, NextWalksFourSlidesAndTheLastOneEndsTheTour)
{
    struct Step {
        int index;
        const char* title;
        const char* button;
        Icon icon;
    };
    const Step steps[] = {
        {0, "Welcome to Quorvel", "Next", Icon::arrowForward},
        {1, "You are your recovery phrase", "Next", Icon::arrowForward},
        {2, "Start a chat", "Next", Icon::arrowForward},
        {3, "Everything in one place", "Start messaging", Icon::check},
    };
    TourModel model;
    for (const Step& step : steps) {
        EXPECT_EQ(model.index(), step.index);
        EXPECT_EQ(model.slide().title, QString::fromUtf8(step.title));
        EXPECT_EQ(model.buttonLabel(), QString::fromUtf8(step.button));
        EXPECT_EQ(model.buttonIcon(), step.icon);
        // Must stay last in the loop, because next() moves the model as well as answering: false
        // on slides 0 to 2, true on slide 3.
        EXPECT_EQ(model.next(), step.index == 3);
    }
    EXPECT_EQ(model.index(), 3); // finishing does not move past the last slide
    EXPECT_TRUE(model.next());
}

// The two signals may arrive in either order, and the first alone must not end the display. Order
// 0 finishes the identity first, order 1 the delay.
TEST(IdentityProgress, ShowsUntilBothTheIdentityAndTheMinimumTimeAreThere)
{
    for (int order = 0; order < 2; ++order) {
        IdentityProgress progress;
        EXPECT_TRUE(progress.generating());
        order == 0 ? progress.generationDone() : progress.delayDone();
        EXPECT_TRUE(progress.generating());
        order == 0 ? progress.delayDone() : progress.generationDone();
        EXPECT_FALSE(progress.generating());
    }
}

} // namespace

// Arrows follow the layout direction: Key_Right is forward in a left-to-right layout and back in a
// right-to-left one. The keypad modifier on Enter is accepted, while Control with an arrow gives
// none.
TEST(TourModel, KeysSkipPressAndStepAlongTheReadingDirection)
{
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        Qt::LayoutDirection direction;
        TourKey action;
    };
    const Case cases[] = {
        {Qt::Key_Escape, {}, Qt::LeftToRight, TourKey::skip},
        {Qt::Key_Return, {}, Qt::LeftToRight, TourKey::press},
        {Qt::Key_Enter, Qt::KeypadModifier, Qt::LeftToRight, TourKey::press},
        {Qt::Key_Right, {}, Qt::LeftToRight, TourKey::forward},
        {Qt::Key_Left, {}, Qt::LeftToRight, TourKey::back},
        {Qt::Key_Right, {}, Qt::RightToLeft, TourKey::back},
        {Qt::Key_Left, {}, Qt::RightToLeft, TourKey::forward},
        {Qt::Key_Right, Qt::ControlModifier, Qt::LeftToRight, TourKey::none},
        {Qt::Key_Space, {}, Qt::LeftToRight, TourKey::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tourKeyAction(c.key, c.modifiers, c.direction), c.action) << c.key << " " << c.direction;

    TourModel model;
    // On the first slide back() has nowhere to go and returns false. Two next() calls then reach
    // index 2, and one back() returns true and lands on 1.
    EXPECT_FALSE(model.back());
    model.next();
    model.next();
    EXPECT_TRUE(model.back());
    EXPECT_EQ(model.index(), 1);
}
