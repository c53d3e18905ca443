// Groups end to end through the local relay: three application states create a group, talk in it,
// change it (add, remove, promote, leave, photo), vote in a poll, and refuse what a removed member
// still sends; a group a stranger's text made stays closed to a third account until its creator names it;
// a stranger's group keeps its photo and media back until the user writes in it.
#include "groups_fixture.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/courier.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/peer_directory.h"

using namespace statetest;

namespace {

TEST_F(GroupsTest, ThreeMembersCreateTalkChangeAndVote)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    auto carol = joinedClient();
    const QString a = accountOf(*alice);
    const QString b = accountOf(*bob);
    const QString c = accountOf(*carol);

    const std::optional<Conversation> made = alice->state->groups().create(QStringLiteral("Trip"), {b, c});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    const QString id = made->contact.id;
    const QString added
        = QStringLiteral("You were added to \u201cTrip\u201d \u00b7 3 members. End-to-end encrypted.");
    for (TestClient* member : {bob.get(), carol.get()}) {
        ASSERT_TRUE(spinUntil([&] { return groupOf(*member, gid) != nullptr; }, kNetworkWaitMs))
            << member->logText();
        EXPECT_EQ(notices(*member, gid), QStringList{added});
        EXPECT_EQ(groupOf(*member, gid)->group->members, (QStringList{a, b, c}));
        EXPECT_TRUE(member->logged("group", "sig_ok")) << member->logText();
    }

    alice->state->messenger().sendMessage(id, QStringLiteral("hello all"));
    for (TestClient* member : {bob.get(), carol.get()}) {
        ASSERT_TRUE(spinUntil(
            [&] { return groupTexts(*member, gid, false) == QStringList{QStringLiteral("hello all")}; },
            kNetworkWaitMs))
            << member->logText();
        EXPECT_EQ(groupOf(*member, gid)->messages.last().senderId, a);
        EXPECT_EQ(groupOf(*member, gid)->unread, 1);
    }
    EXPECT_TRUE(
        spinUntil([&] { return groupOf(*alice, gid)->messages.last().status != MessageStatus::sending; },
            kNetworkWaitMs));
    bob->state->messenger().sendMessage(Group::convIdFor(gid), QStringLiteral("hi from bob"));
    ASSERT_TRUE(spinUntil(
        [&] {
            return groupTexts(*alice, gid, false) == QStringList{QStringLiteral("hi from bob")}
            && groupTexts(*carol, gid, false).size() == 2;
        },
        kNetworkWaitMs));

    // Promote Bob, remove Carol.
    ASSERT_TRUE(awaitTask(alice->state->groups().promote(id, b)));
    ASSERT_TRUE(awaitTask(alice->state->groups().removeMember(id, c)));
    ASSERT_TRUE(spinUntil(
        [&] {
            return groupOf(*bob, gid)->group->members == QStringList{a, b};
        },
        kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(groupOf(*bob, gid)->group->admins, (QStringList{a, b}));
    EXPECT_TRUE(notices(*bob, gid).contains(a.left(6) + QStringLiteral(" made You an admin")));
    EXPECT_TRUE(notices(*bob, gid).contains(a.left(6) + QStringLiteral(" removed ") + c.left(6)));
    // Carol is never told: her copy still lists her, and what she sends is dropped.
    EXPECT_EQ(groupOf(*carol, gid)->group->members, (QStringList{a, b, c}));
    carol->state->messenger().sendMessage(Group::convIdFor(gid), QStringLiteral("still here?"));
    ASSERT_TRUE(spinUntil([&] { return bob->logged("group", "drop_nonmember"); }, kNetworkWaitMs))
        << bob->logText();
    // Her replay of Alice's old metadata, relayed by her with a higher epoch, and her own claim.
    const auto replay = [&](const QString& by) {
        Json message{{"grp", {{"id", gid}, {"e", 50}}},
            {"grp_meta", meta(QStringLiteral("add"), by, {a, b, c}, {a, c}, QStringLiteral("Ours"))}};
        return awaitTask(carol->state->courier().sealFanOut(b, json::dump(message), QStringLiteral("none")));
    };
    const int rejects = bob->loggedCount("group", "adopt_reject");
    ASSERT_TRUE(replay(a));
    ASSERT_TRUE(replay(c));
    ASSERT_TRUE(
        spinUntil([&] { return bob->loggedCount("group", "adopt_reject") == rejects + 2; }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(groupOf(*bob, gid)->group->members, (QStringList{a, b}));
    EXPECT_EQ(groupOf(*bob, gid)->group->name, QStringLiteral("Trip"));
    EXPECT_EQ(groupTexts(*bob, gid, false), QStringList{QStringLiteral("hello all")});

    // A poll voted by both members: each copy holds both votes.
    awaitTask(alice->state->groups().createPoll(
        id, QStringLiteral("Where?"), {QStringLiteral("Sea"), QStringLiteral("Hills")}));
    const auto pollAt = [&](TestClient& member) -> const Message* {
        for (const Message& m : groupOf(member, gid)->messages) {
            if (m.mediaKind == MediaKind::poll)
                return &m;
        }
        return nullptr;
    };
    ASSERT_TRUE(spinUntil([&] { return pollAt(*bob) != nullptr; }, kNetworkWaitMs)) << bob->logText();
    alice->state->groups().votePoll(id, pollAt(*alice)->id, 0);
    bob->state->groups().votePoll(Group::convIdFor(gid), pollAt(*bob)->id, 1);
    const Json both{{a.toStdString(), 0}, {b.toStdString(), 1}};
    const auto votes = [&](TestClient& member) {
        Json v = json::parse(pollAt(member)->text.toUtf8())["v"];
        return v.contains(a.toStdString()) && v.contains(b.toStdString())
            ? v[a.toStdString()].get<int>() * 10 + v[b.toStdString()].get<int>()
            : -1;
    };
    EXPECT_TRUE(spinUntil([&] { return votes(*alice) == 1 && votes(*bob) == 1; }, kNetworkWaitMs))
        << alice->logText();

    // A group photo reaches Bob as a sealed local copy.
    ASSERT_TRUE(awaitTask(alice->state->groups().setAvatar(id, QByteArray(2048, 'j'))))
        << alice->state->groups().error().value_or(QString()).toStdString() << alice->logText();
    EXPECT_TRUE(spinUntil([&] { return groupOf(*bob, gid)->group->avatarPath.has_value(); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_TRUE(bob->state->groups().avatars().contains(gid));

    // Alice leaves: Bob, the remaining admin, sees it and the group is his alone.
    ASSERT_TRUE(awaitTask(alice->state->groups().leave(id)));
    ASSERT_TRUE(
        spinUntil([&] { return groupOf(*bob, gid)->group->members == QStringList{b}; }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(notices(*bob, gid).last(), a.left(6) + QStringLiteral(" left"));
    alice->state->messenger().sendMessage(id, QStringLiteral("gone"));
    EXPECT_TRUE(
        spinUntil([&] { return notices(*alice, gid).last() == QString::fromUtf8(GroupBook::kNotMemberText); },
            kNetworkWaitMs));
}

TEST_F(GroupsTest, AMemberWithTwoDevices)
{
    auto a1 = joinedClient();
    auto b = joinedClient();
    const QString a = accountOf(*a1);
    const QString bId = accountOf(*b);
    // Contacts hear of a new device from the account's device list.
    contact(*a1, *b);
    contact(*b, *a1);
    auto a2 = client();
    a2->boot();
    const QString qr = awaitTask(a2->state->devices().beginDeviceLink(false));
    ASSERT_FALSE(awaitTask(a1->state->devices().provisionScannedDevice(qr)));
    ASSERT_TRUE(
        spinUntil([&] { return awaitTask(a2->state->devices().pollDeviceLink()).completed; }, kNetworkWaitMs))
        << a2->logText();
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(a1->advanceUntil([&] { return a1->state->devices().myDevices().size() == 2; }))
        << a1->logText();
    ASSERT_TRUE(spinUntil([&] { return a2->state->devices().myDevices().size() == 2; }, kNetworkWaitMs));

    // The group made on one device appears on the other from its self-sync copy.
    const std::optional<Conversation> made = a1->state->groups().create(QStringLiteral("Both"), {bId});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    ASSERT_TRUE(spinUntil([&] { return groupOf(*a2, gid) && groupOf(*b, gid); }, kNetworkWaitMs))
        << a2->logText() << b->logText();
    EXPECT_EQ(groupOf(*a2, gid)->group->members, (QStringList{a, bId}));
    EXPECT_EQ(groupOf(*a2, gid)->group->admins, QStringList{a});
    ASSERT_TRUE(
        spinUntil([&] { return b->state->peers().devices().value(a).value_or(QList<Json>()).size() == 2; },
            kNetworkWaitMs))
        << b->logText();

    // A member's text reaches both devices; one device's text shows on the other as its own.
    b->state->messenger().sendMessage(Group::convIdFor(gid), QStringLiteral("to both"));
    for (TestClient* device : {a1.get(), a2.get()}) {
        EXPECT_TRUE(spinUntil(
            [&] { return groupTexts(*device, gid, false) == QStringList{QStringLiteral("to both")}; },
            kNetworkWaitMs))
            << device->logText();
    }
    a2->state->messenger().sendMessage(Group::convIdFor(gid), QStringLiteral("from the second"));
    EXPECT_TRUE(
        spinUntil([&] { return groupTexts(*b, gid, false).contains(QStringLiteral("from the second")); },
            kNetworkWaitMs));
    EXPECT_TRUE(spinUntil(
        [&] { return groupTexts(*a1, gid, true) == QStringList{QStringLiteral("from the second")}; },
        kNetworkWaitMs))
        << a1->logText();
    // A change made on the second device is adopted by the first as its own.
    ASSERT_TRUE(awaitTask(a2->state->groups().rename(Group::convIdFor(gid), QStringLiteral("Renamed"))));
    EXPECT_TRUE(spinUntil(
        [&] {
            return groupOf(*a1, gid)->group->name == QStringLiteral("Renamed")
                && groupOf(*b, gid)->group->name == QStringLiteral("Renamed");
        },
        kNetworkWaitMs))
        << a1->logText();
}

TEST_F(GroupsTest, AGroupAStrangersTextMadeIsNotTakenOverByAnother)
{
    auto bob = joinedClient();
    auto carol = joinedClient();
    auto dave = joinedClient();
    const QString b = accountOf(*bob);
    const QString c = accountOf(*carol);
    const QString d = accountOf(*dave);
    const QString gid = newId();
    const auto send = [&](TestClient& from, qint64 epoch, Json message) {
        message["grp"] = Json{{"id", gid}, {"e", epoch}};
        return awaitTask(from.state->courier().sealFanOut(b, json::dump(message), QStringLiteral("msg")));
    };

    // Carol's text makes the group on Bob's side.
    ASSERT_TRUE(send(*carol, 0, Json{{"mid", "c1"}, {"text", "join us"}}));
    ASSERT_TRUE(spinUntil([&] { return groupOf(*bob, gid) != nullptr; }, kNetworkWaitMs)) << bob->logText();
    EXPECT_EQ(groupOf(*bob, gid)->group->members, (QStringList{b, c}));

    // Dave, never named, writes in it and claims it at the next epoch as its sole admin.
    ASSERT_TRUE(send(*dave, 0, Json{{"mid", "d1"}, {"text", "mine now"}}));
    ASSERT_TRUE(send(*dave, 1,
        Json{{"grp_meta", meta(QStringLiteral("create"), d, {d, b}, {d}, QStringLiteral("Taken"))}}));
    ASSERT_TRUE(spinUntil(
        [&] { return bob->logged("group", "drop_nonmember") && bob->logged("group", "adopt_reject"); },
        kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(groupOf(*bob, gid)->group->name, QStringLiteral("Group"));
    EXPECT_EQ(groupOf(*bob, gid)->group->admins, QStringList{c});
    EXPECT_EQ(groupTexts(*bob, gid), QStringList{QStringLiteral("join us")});

    // Once Carol names Dave, he is heard.
    ASSERT_TRUE(send(*carol, 1,
        Json{{"grp_meta", meta(QStringLiteral("create"), c, {c, b, d}, {c}, QStringLiteral("Ours"))}}));
    ASSERT_TRUE(spinUntil([&] { return groupOf(*bob, gid)->group->members.size() == 3; }, kNetworkWaitMs))
        << bob->logText();
    ASSERT_TRUE(send(*dave, 1, Json{{"mid", "d2"}, {"text", "hello"}}));
    EXPECT_TRUE(spinUntil(
        [&] {
            return groupTexts(*bob, gid) == QStringList{QStringLiteral("join us"), QStringLiteral("hello")};
        },
        kNetworkWaitMs))
        << bob->logText();
    EXPECT_EQ(groupOf(*bob, gid)->group->name, QStringLiteral("Ours"));
}

// Alice, whom Bob never added, makes a group with him, gives it a photo and sends a picture into it:
// both wait until Bob writes in the group.
TEST_F(GroupsTest, AStrangersGroupKeepsItsPhotoAndMediaUntilAnswered)
{
    auto alice = joinedClient();
    auto bob = joinedClient();
    const QString b = accountOf(*bob);
    const std::optional<Conversation> made = alice->state->groups().create(QStringLiteral("Deals"), {b});
    ASSERT_TRUE(made);
    const QString gid = made->group->gid;
    ASSERT_TRUE(spinUntil([&] { return groupOf(*bob, gid) != nullptr; }, kNetworkWaitMs)) << bob->logText();
    ASSERT_TRUE(awaitTask(alice->state->groups().setAvatar(made->contact.id, QByteArray(2048, 'j'))))
        << alice->logText();
    awaitTask(alice->state->media().sendImage(
        made->contact.id, QByteArray(30'000, 'p'), QStringLiteral("image/jpeg"), QStringLiteral("p.jpg")));
    ASSERT_TRUE(spinUntil(
        [&] { return bob->logged("group", "avatar_held") && bob->logged("media", "held"); }, kNetworkWaitMs))
        << bob->logText();
    EXPECT_FALSE(groupOf(*bob, gid)->group->avatarPath);
    EXPECT_FALSE(bob->logged("media", "download_ok"));

    bob->state->messenger().sendMessage(Group::convIdFor(gid), QStringLiteral("who are you all?"));
    EXPECT_TRUE(spinUntil(
        [&] {
            return groupOf(*bob, gid)->group->avatarPath.has_value() && bob->logged("media", "download_ok");
        },
        kNetworkWaitMs))
        << bob->logText();
}

} // namespace
