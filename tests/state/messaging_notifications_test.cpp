// Message notifications end to end: what the receiver shows while it is not in front (one per
// conversation, a running count, previews, view-once, muted chats) and the actions taken on a
// notification (reply, mark read, open), on the recording notification service; and the text each
// kind of received message shows, whichever way it came in.
#include "data/secure_store.h"
#include "media_fixture.h"
#include "models/conversation.h"
#include "state/account/preferences.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/message_notifier.h"
#include "state/ordered.h"

#include "state/account/settings_codec.h"

using namespace statetest;

namespace {

// Checks the notification wording first as a plain function, then end to end: Alice or Carol sends
// through the local relay, Bob's state stores the message, and his notifier passes a notification
// to a recording service. The tests read that service's list of shows and cancels together with
// the notifier's per-chat counts. The lists only grow during a test, so the steps of a test depend
// on their order and an index into the shows counts from the test's start. To prove that nothing
// was shown, a test first waits until the message is stored, then spins briefly before comparing.
TEST(MessageNotificationText, PreviewAndCount)
{
    const QString dot = QStringLiteral("  \u00B7  ");
    struct Case {
        MessageNotifier::Text body;
        int count;
        bool previews;
        QString expected;
    };
    // The count is appended only from two up, so count 1 gives "Hi" and count 3 gives "Hi", the
    // dot and "3 new". Turning previews off replaces the text but keeps the count. An absent body
    // and an empty one both fall back to the general text.
    const Case cases[] = {
        {QStringLiteral("Hi"), 1, true, QStringLiteral("Hi")},
        {QStringLiteral("Hi"), 3, true, QStringLiteral("Hi") + dot + QStringLiteral("3 new")},
        {QStringLiteral("Hi"), 1, false, QStringLiteral("New message")},
        {QStringLiteral("Hi"), 2, false, QStringLiteral("New message") + dot + QStringLiteral("2 new")},
        {std::nullopt, 1, true, QStringLiteral("New message")}, // view-once or flagged
        {QString(), 1, true, QStringLiteral("New message")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageNotifier::messageText(c.body, c.count, c.previews), c.expected)
            << c.expected.toStdString();
}

class MessageNotificationsTest : public PairTest {
protected:
    // Notifications shown by the recording service so far (every show, in order).
    static QList<LocalNotification> shows(const TestClient& c) { return c.notifications->shows; }
    // `n` is the total since the service started recording, not the number of new shows, so
    // callers pass a running total. More shows than `n` also satisfy it; a test that must rule out
    // extras compares the size itself.
    static bool waitShows(const TestClient& c, int n)
    {
        return spinUntil([&] { return c.notifications->shows.size() >= n; }, kNetworkWaitMs);
    }
};

// Alice's count runs 1, 2, is cleared by reading, runs 1, 2, 3 and is cleared again by resuming.
// Each expected body below depends on that sequence, so a message inserted in the middle shifts
// the later counts and indexes.
TEST_F(MessageNotificationsTest, OnePerConversationWithCountPreviewsAndIds)
{
    // Bob, last, owns the process-wide notification service.
    auto alice = joinedClient();
    auto carol = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    const QString toBob = contact(*alice, *bob);
    const QString dot = QStringLiteral("  \u00B7  ");

    alice->state->messenger().sendMessage(toBob, QStringLiteral("Hi"));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("Hi again"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("Hi"), QStringLiteral("Hi again")}));
    // Waited for separately from the stored texts, because a stored message does not prove that
    // its notification has been shown.
    ASSERT_TRUE(waitShows(*bob, 2)) << bob->logText();
    EXPECT_EQ(shows(*bob)[0].id, 4000);
    EXPECT_EQ(shows(*bob)[0].body, QStringLiteral("Hi"));
    EXPECT_EQ(shows(*bob)[0].payload, QStringLiteral("msg:") + a);
    // Bob never added Alice, so his conversation comes from her message alone and the title is a
    // colon with the first six characters of her account id: "abcdefgh" would give ":abcdef".
    EXPECT_EQ(shows(*bob)[0].title, QStringLiteral(":") + a.left(6));
    EXPECT_EQ(shows(*bob)[1].id, 4000); // replaces the first
    EXPECT_EQ(shows(*bob)[1].body, QStringLiteral("Hi again") + dot + QStringLiteral("2 new"));
    // The counts are keyed by the peer's account id, while `markRead` below takes the
    // conversation's own id.
    EXPECT_EQ(bob->state->notifier().countByChat().value(a), 2);

    // A second conversation gets the next id; a view-once message shows no preview.
    carol->state->messenger().sendMessage(
        contact(*carol, *bob), QStringLiteral("secret"), -1, std::nullopt, true);
    ASSERT_TRUE(waitShows(*bob, 3)) << bob->logText();
    EXPECT_EQ(shows(*bob)[2].id, 4001);
    // No count is appended although this is Bob's third message: it is the first one in Carol's
    // conversation, and counts are kept per conversation.
    EXPECT_EQ(shows(*bob)[2].body, QStringLiteral("New message"));

    // Read: cancelled, the count starts again, the id stays.
    bob->state->messenger().markRead(conversationWith(*bob, a)->contact.id);
    EXPECT_TRUE(spinUntil([&] { return bob->notifications->cancels.contains(4000); }, kNetworkWaitMs));
    EXPECT_FALSE(bob->state->notifier().countByChat().contains(a));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("third"));
    ASSERT_TRUE(waitShows(*bob, 4)) << bob->logText();
    EXPECT_EQ(shows(*bob)[3].id, 4000);
    // The bare text shows that the count restarted at 1; had reading not cleared it, this body
    // would end in "3 new".
    EXPECT_EQ(shows(*bob)[3].body, QStringLiteral("third"));

    // Previews off: no text, the count still shows. Locations and payment requests name their kind.
    awaitTask(bob->state->preferences().setShowMessagePreviews(false));
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hidden"));
    ASSERT_TRUE(waitShows(*bob, 5));
    EXPECT_EQ(shows(*bob)[4].body, QStringLiteral("New message") + dot + QStringLiteral("2 new"));
    // Awaited so that the setting is in force before the location arrives; with previews still off
    // its body would start with "New message".
    awaitTask(bob->state->preferences().setShowMessagePreviews(true));
    awaitTask(alice->state->messenger().sendLocation(toBob, 12.5, 77.25));
    ASSERT_TRUE(waitShows(*bob, 6));
    // The stored text of a location is its coordinates, but the notification names only the kind.
    // The count is 3 because "third", "hidden" and this one came after the last read.
    EXPECT_EQ(shows(*bob)[5].body, QStringLiteral("Location") + dot + QStringLiteral("3 new"));

    // In front: nothing shown and nothing counted. Resuming clears every count.
    bob->state->onAppResumed();
    EXPECT_TRUE(bob->state->notifier().countByChat().isEmpty());
    // Taken after resuming, so that only what happens while Bob is in front is compared.
    const qsizetype before = shows(*bob).size();
    alice->state->messenger().sendMessage(toBob, QStringLiteral("while in front"));
    ASSERT_TRUE(spinUntil(
        [&] { return texts(*bob, a, false).contains(QStringLiteral("while in front")); }, kNetworkWaitMs));
    // The message is already stored here; the short spin gives a late notification the chance to
    // appear before its absence is checked.
    spinFor(50);
    EXPECT_EQ(shows(*bob).size(), before);
    EXPECT_TRUE(bob->state->notifier().countByChat().isEmpty());
}

TEST_F(MessageNotificationsTest, MutedConversationIsNeverNotified)
{
    auto alice = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    // Bob mutes the conversation the first message will make.
    bob->items->insert(QString::fromLatin1(secure_keys::muted),
        settings::stringSetText(OrderedSet{QStringLiteral("c") + a}));
    // The muted set was written straight into the stored items, so the state has to start again to
    // load it. The entry is "c" followed by the account id, the id the conversation will get,
    // which lets it be muted before it exists.
    bob->restart();
    ASSERT_TRUE(bob->waitJoined());
    alice->state->messenger().sendMessage(contact(*alice, *bob), QStringLiteral("shh"));
    // Muting must not stop delivery: the message is stored as usual, and only the notification and
    // its count are left out.
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("shh")}));
    spinFor(50);
    EXPECT_TRUE(bob->notifications->shows.isEmpty());
    EXPECT_TRUE(bob->state->notifier().countByChat().isEmpty());
}

TEST_F(MessageNotificationsTest, EveryKindTakenInShowsItsText)
{
    auto alice = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("hi")); // makes the session
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("hi")}));
    // Lets the notification of "hi" arrive before the table starts; arriving later, it could be
    // taken for the one of the first case.
    ASSERT_TRUE(waitShows(*bob, 1));
    const std::optional<Conversation> group = alice->state->groups().create(QStringLiteral("Trip"), {b});
    ASSERT_TRUE(group);
    const QString groupId = group->contact.id;
    // The group cases use Bob's copy of the conversation without a null check, so it has to exist
    // before the loop.
    ASSERT_TRUE(spinUntil(
        [&] { return bob->state->conversations().conversationById(groupId) != nullptr; }, kNetworkWaitMs))
        << bob->logText();

    int n = 0;
    // The id is given when the table is built, not when the case is sent, so each payload has its
    // own: "n1", "n2" and so on. A repeated id would be dropped as a duplicate and the wait for a
    // stored message would time out. The returned function copies `payload`, which is local to
    // this call and gone by the time the case is sent.
    const auto raw = [&](Json payload) {
        payload["mid"] = QStringLiteral("n%1").arg(++n);
        return [&, payload] { sendRaw(*alice, *bob, payload); };
    };
    const auto media = [&](const char* kind, const char* type, const char* name, bool viewOnce = false) {
        // No key: nothing is fetched, the notification is all there is to see.
        Json descriptor{{"kind", kind}, {"contentType", type}, {"size", 10}};
        if (name)
            descriptor["name"] = name;
        // For media the view-once mark sits inside the descriptor; the view-once text case has it
        // at the top level of the payload.
        if (viewOnce)
            descriptor["vo"] = true;
        return raw(Json{{"media", descriptor}});
    };
    struct Case {
        const char* what;
        std::function<void()> send;
        bool inGroup;
        std::optional<QString> shown; // none: nothing is shown
    };
    // Despite its name this is a text that is shown: the general wording for messages whose
    // content is withheld. A case that shows nothing has an empty `shown` instead.
    const QString none = QString::fromLatin1(MessageNotifier::kNoPreviewText);
    const std::vector<Case> cases = {
        {"text", raw(Json{{"text", "Hello"}}), false, QStringLiteral("Hello")},
        {"view-once text", raw(Json{{"text", "secret"}, {"vo", true}}), false, none},
        {"photo", media("image", "image/jpeg", "p.jpg"), false, QStringLiteral("Photo")},
        {"gif", media("image", "image/gif", "a.gif"), false, QStringLiteral("GIF")},
        {"unknown kind", media("hologram", "image/png", "h.png"), false, QStringLiteral("Photo")},
        {"sticker", media("sticker", "image/webp", "s.webp"), false, QStringLiteral("Sticker")},
        {"voice note", media("voice", "audio/mp4", "voice.m4a"), false, QStringLiteral("Voice message")},
        {"video", media("video", "video/mp4", "video.mp4"), false, QStringLiteral("Video")},
        {"file", media("file", "application/pdf", "Tax.pdf"), false, QStringLiteral("Tax.pdf")},
        {"file without a name", media("file", "application/pdf", nullptr), false, QStringLiteral("File")},
        {"view-once photo", media("image", "image/jpeg", "p.jpg", true), false, none},
        {"location", raw(Json{{"loc", Json{{"lat", 1.5}, {"lon", 2.5}}}}), false, QStringLiteral("Location")},
        {"payment request", raw(Json{{"pay", Json{{"vpa", "a@upi"}, {"am", "5.00"}, {"note", "tea"}}}}),
            false, QStringLiteral("Payment request")},
        {"group text", [&] { alice->state->messenger().sendMessage(groupId, QStringLiteral("all of us")); },
            true, QStringLiteral("all of us")},
        {"group gif",
            [&] {
                // Sent by Alice's own media code rather than as a hand-made descriptor, so the GIF
                // wording is also checked for a real send to a group.
                awaitTask(alice->state->media().sendImage(
                    groupId, QByteArray(100, 'g'), QStringLiteral("image/gif"), QStringLiteral("a.gif")));
            },
            true, QStringLiteral("GIF")},
        {"copy of my own message from my other device",
            [&] {
                // Handed directly to Bob's state, as no second device takes part. The copy is
                // stored in the conversation with Alice as Bob's own message, so the wait for a
                // new message still ends, but nothing may be shown.
                awaitTask(bob->state->messenger().handleSelfSync(
                    Json{{"to", a}, {"mid", "w1-other"}, {"text", "from my laptop"}}));
            },
            false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString conversationAtBob = c.inGroup ? groupId : conversationWith(*bob, a)->contact.id;
        // Read first: each notification counts one message and shows its text alone.
        bob->state->messenger().markRead(conversationAtBob);
        // Both baselines are taken after reading and before sending; taken later, they could
        // already include the new message and the waits would never end.
        const qsizetype before = shows(*bob).size();
        const int stored
            = int(bob->state->conversations().conversationById(conversationAtBob)->messages.size());
        c.send();
        ASSERT_TRUE(spinUntil(
            [&] {
                // The conversation is looked up again on each poll instead of keeping a pointer
                // while events that may change the list are processed.
                return bob->state->conversations().conversationById(conversationAtBob)->messages.size()
                    > stored;
            },
            kNetworkWaitMs))
            << bob->logText();
        if (!c.shown) {
            spinFor(50);
            EXPECT_EQ(shows(*bob).size(), before);
            continue;
        }
        ASSERT_TRUE(waitShows(*bob, int(before) + 1)) << bob->logText();
        EXPECT_EQ(shows(*bob).last().body, *c.shown);
    }
}

TEST_F(MessageNotificationsTest, ActionsReplyMarkReadAndOpen)
{
    auto alice = joinedClient();
    auto bob = joinedClient(/*hooks=*/true);
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString toBob = contact(*alice, *bob);
    alice->state->messenger().sendMessage(toBob, QStringLiteral("lunch?"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("lunch?")}));
    ASSERT_TRUE(waitShows(*bob, 1));
    // One id serves the whole test, since a conversation keeps its id after its notification is
    // cancelled.
    const int id = shows(*bob)[0].id;
    const QString payload = QStringLiteral("msg:") + a;
    // Stands for the user acting on the notification. The payload carries the account id that
    // tells the notifier which conversation is meant; `input` is the typed reply and is empty for
    // actions without text.
    const auto respond = [&](const char* action, std::optional<QString> input) {
        bob->notifications->respond(NotificationResponse{id, QString::fromLatin1(action), input, payload});
    };

    // A reply of only spaces sends nothing, yet the notification goes.
    respond("msg_reply", QStringLiteral("   "));
    EXPECT_TRUE(spinUntil([&] { return bob->notifications->cancels.contains(id); }, kNetworkWaitMs));
    EXPECT_TRUE(texts(*bob, a, true).isEmpty());
    // Clearing the notification is separate from reading: the message stays unread because no
    // reply was sent.
    EXPECT_EQ(conversationWith(*bob, a)->unread, 1);

    // A real reply is sent (trimmed) and marks the conversation read.
    respond("msg_reply", QStringLiteral("  on my way "));
    ASSERT_TRUE(receive(*alice, b, {QStringLiteral("on my way")}));
    EXPECT_EQ(conversationWith(*bob, a)->unread, 0);
    // Replying also sends a read receipt, so Alice sees her own message as read and not merely
    // answered.
    EXPECT_TRUE(spinUntil(
        [&] { return statusOf(*alice, b, QStringLiteral("lunch?")) == MessageStatus::read; }, kNetworkWaitMs))
        << alice->logText();
    EXPECT_TRUE(bob->logged("notif", "msg_reply_action"));

    // Mark read from the notification.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("see you"));
    ASSERT_TRUE(receive(*bob, a, {QStringLiteral("lunch?"), QStringLiteral("see you")}));
    // The action must come after the notification was counted, or there would be nothing to clear.
    // The count is 1, not 2, because the reply cleared "lunch?".
    ASSERT_TRUE(
        spinUntil([&] { return bob->state->notifier().countByChat().value(a) == 1; }, kNetworkWaitMs));
    respond("msg_read", std::nullopt);
    // Checked without waiting: the unread number and the count change during the response itself,
    // while the receipt to Alice has to travel through the relay.
    EXPECT_EQ(conversationWith(*bob, a)->unread, 0);
    EXPECT_FALSE(bob->state->notifier().countByChat().contains(a));
    EXPECT_TRUE(
        spinUntil([&] { return statusOf(*alice, b, QStringLiteral("see you")) == MessageStatus::read; },
            kNetworkWaitMs));

    // Open only clears; an unknown key or action does nothing.
    alice->state->messenger().sendMessage(toBob, QStringLiteral("one more"));
    ASSERT_TRUE(
        spinUntil([&] { return bob->state->notifier().countByChat().value(a) == 1; }, kNetworkWaitMs));
    // The id is that of Bob's shown notification, but the payload names a group he does not have,
    // so nothing happens: the payload, not the id, selects the conversation.
    bob->notifications->respond(
        NotificationResponse{id, QStringLiteral("msg_read"), std::nullopt, QStringLiteral("msg:g:nogroup")});
    bob->notifications->respond(NotificationResponse{id, QStringLiteral("dance"), std::nullopt, payload});
    // One check covers both ignored responses. It has to come before "open", which clears the
    // count and would hide a wrong effect of either.
    EXPECT_EQ(bob->state->notifier().countByChat().value(a), 1);
    respond("open", std::nullopt);
    EXPECT_FALSE(bob->state->notifier().countByChat().contains(a));
    EXPECT_EQ(conversationWith(*bob, a)->unread, 1); // opening is not reading
}

} // namespace
