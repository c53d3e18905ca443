// The language chosen in the program reaches what the state shows outside the window: the program's
// texts hook is built into a client's environment, and a message taken in notifies in that language,
// its body's words and its open button alike; with no language chosen they stay English.
#include "app/interface_texts.h"
#include "l10n/l10n.h"
#include "push/push_service.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/messaging_fixture.h"

using namespace statetest;

namespace {

class InterfaceTextsTest : public MessagingTest { };

TEST_F(InterfaceTextsTest, ANotificationSpeaksTheLanguageChosenInTheProgram)
{
    auto alice = joinedClient();
    // Bob, last, owns the process-wide notification service; he starts as the program does.
    auto bob = joinedClient(/*hooks=*/true);
    bob->texts = interfaceTexts();
    bob->restart();
    ASSERT_TRUE(bob->waitJoined()) << bob->logText();
    const QString toBob = contact(*alice, *bob);
    const auto shows = [&] { return bob->notifications->shows; };

    // English until a language is chosen; previews off, so the body is the state's own words.
    awaitTask(bob->state->preferences().setShowMessagePreviews(false));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("first"));
    ASSERT_TRUE(spinUntil([&] { return shows().size() >= 1; }, kNetworkWaitMs)) << bob->logText();
    EXPECT_EQ(shows()[0].body, QStringLiteral("New message"));
    EXPECT_EQ(shows()[0].openLabel, QStringLiteral("Open"));

    struct Case {
        const char* code;
        int count; // this conversation's notifications so far
    };
    for (const Case& c : {Case{"fr", 2}, Case{"ar", 3}}) {
        SCOPED_TRACE(c.code);
        const L10n l10n(QString::fromLatin1(c.code));
        awaitTask(bob->state->preferences().setLocale(l10n.languageCode()));
        alice->state->messenger().sendMessage(toBob, QStringLiteral("again"));
        ASSERT_TRUE(spinUntil([&] { return shows().size() >= c.count; }, kNetworkWaitMs)) << bob->logText();
        const LocalNotification& shown = shows().last();
        const QString expected = l10n.t("notif_new_message") + QStringLiteral("  \u00B7  ")
            + l10n.t("notif_new_count").arg(c.count);
        EXPECT_EQ(shown.body, expected);
        EXPECT_NE(shown.body, QStringLiteral("New message  \u00B7  %1 new").arg(c.count));
        EXPECT_EQ(shown.openLabel, l10n.t("notif_open"));
        EXPECT_NE(shown.openLabel, QStringLiteral("Open"));
    }
}

} // namespace
