// One joined client and groups fed by hand: creation and the member cap, the management refusals, the
// adoption roads with their authorisation and notices, and the receiving rules of group payloads.
#include "data/message_store.h"
#include "groups_fixture.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/chats/messenger_test_seam.h"
#include "state/groups/group_book.h"
#include "state/groups/group_canonical.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/peer_directory.h"

#include "models/db_row.h"
#include "state/messaging/sample_conversations.h"

using namespace statetest;

namespace {

TEST_F(GroupsTest, CreateGroupRefusalsAndTheMemberCap)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    EXPECT_FALSE(s.groups().create(QStringLiteral("   "), {newId()}));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kNameText));
    EXPECT_FALSE(s.groups().create(QStringLiteral("Trip"), {QStringLiteral(" "), mine, mine.toUpper()}));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kPickText));

    QStringList others;
    for (int i = 0; i < 31; ++i)
        others << newId();
    // Blank, repeated and own ids are dropped before counting: 31 others and me make 32.
    QStringList padded = others;
    padded << QStringLiteral("") << others.first().toUpper() << mine << QStringLiteral("  ") + others.last();
    const std::optional<Conversation> made = s.groups().create(QStringLiteral("  Trip  "), padded);
    ASSERT_TRUE(made) << s.groups().error().value_or(QString()).toStdString();
    EXPECT_FALSE(s.groups().error());
    ASSERT_TRUE(made->group);
    EXPECT_EQ(made->group->members.size(), 32);
    EXPECT_EQ(made->group->members.first(), mine);
    EXPECT_EQ(made->group->admins, QStringList{mine});
    EXPECT_EQ(made->group->epoch, 1);
    EXPECT_EQ(made->group->gid.size(), 22);
    EXPECT_EQ(made->contact.nickname, QStringLiteral("Trip"));
    EXPECT_EQ(s.conversations().all().first().contact.id, made->contact.id);
    EXPECT_EQ(notices(*me, made->group->gid),
        QStringList{QStringLiteral("You created \u201cTrip\u201d \u00b7 32 members. End-to-end encrypted.")});

    EXPECT_FALSE(s.groups().create(QStringLiteral("Big"), others + QStringList{newId()}));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kTooBigText));
    // Adding to a full group is refused the same way.
    EXPECT_FALSE(awaitTask(s.groups().addMembers(made->contact.id, {newId()})));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kTooBigText));
}

TEST_F(GroupsTest, ManagementChecksLeaveTheirTextAndRaiseTheEpoch)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString q = newId();
    const std::optional<Conversation> made = s.groups().create(QStringLiteral("Trip"), {p, q});
    ASSERT_TRUE(made);
    const QString id = made->contact.id;
    const QString gid = made->group->gid;
    const auto group = [&] { return *groupOf(*me, gid)->group; };

    EXPECT_FALSE(awaitTask(s.groups().rename(id, QStringLiteral(" Trip "))));
    EXPECT_FALSE(s.groups().error());
    EXPECT_TRUE(awaitTask(s.groups().rename(id, QStringLiteral("Beach"))));
    EXPECT_EQ(groupOf(*me, gid)->contact.nickname, QStringLiteral("Beach"));
    EXPECT_TRUE(awaitTask(s.groups().addMembers(id, {p, QStringLiteral(" ")})) == false);
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kAlreadyMembersText));
    EXPECT_FALSE(awaitTask(s.groups().removeMember(id, mine)));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kRemoveSelfText));
    EXPECT_FALSE(awaitTask(s.groups().demote(id, mine)));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kLastAdminText));
    EXPECT_TRUE(awaitTask(s.groups().promote(id, p)));
    EXPECT_TRUE(awaitTask(s.groups().demote(id, p)));
    EXPECT_TRUE(awaitTask(s.groups().setDescription(id, QStringLiteral(" sun "))));
    EXPECT_TRUE(awaitTask(s.groups().removeMember(id, q)));
    EXPECT_EQ(group().members, (QStringList{mine, p}));
    EXPECT_EQ(group().epoch, 6); // create, then five changes

    // Pins keep the newest 10.
    for (int i = 0; i < 11; ++i) {
        s.messenger().sendMessage(id, QStringLiteral("m%1").arg(i));
    }
    ASSERT_TRUE(spinUntil([&] { return groupTexts(*me, gid, true).size() == 11; }, kNetworkWaitMs));
    QStringList wires;
    QStringList messageIds;
    for (const Message& message : groupOf(*me, gid)->messages) {
        if (message.mine && !message.system) {
            messageIds << message.id;
            wires << *message.wireId;
        }
    }
    for (const QString& messageId : messageIds)
        EXPECT_TRUE(awaitTask(s.groups().pinMessage(id, messageId, true)));
    EXPECT_EQ(group().pins, wires.mid(1));
    EXPECT_EQ(s.groups().pinnedPreview(id, wires.last()), QStringLiteral("m10"));
    EXPECT_EQ(s.groups().pinnedPreview(id, QStringLiteral("nope")), QStringLiteral("Pinned message"));

    EXPECT_TRUE(awaitTask(s.groups().dissolve(id)));
    EXPECT_FALSE(awaitTask(s.groups().dissolve(id)));
    EXPECT_FALSE(awaitTask(s.groups().setDescription(id, QStringLiteral("late"))));
    // I leave: the only other member becomes the admin.
    EXPECT_TRUE(awaitTask(s.groups().leave(id)));
    EXPECT_EQ(group().members, QStringList{p});
    EXPECT_EQ(group().admins, QStringList{p});
    EXPECT_FALSE(awaitTask(s.groups().leave(id)));
    EXPECT_FALSE(awaitTask(s.groups().rename(id, QStringLiteral("Again"))));
    EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kRenameAdminText));
    s.messenger().sendMessage(id, QStringLiteral("after"));
    EXPECT_TRUE(
        spinUntil([&] { return notices(*me, gid).last() == QString::fromUtf8(GroupBook::kEndedText); },
            kNetworkWaitMs));
    EXPECT_EQ(groupTexts(*me, gid, true).size(), 11);
}

TEST_F(GroupsTest, AdoptionRoadsAuthorisationAndNotices)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString q = newId();
    const QString r = newId();
    const QString gid = QStringLiteral("g1234567890123456789ab");
    const auto group = [&] { return groupOf(*me, gid) ? groupOf(*me, gid)->group : std::nullopt; };
    const auto updates = [&] { return me->loggedCount("group", "adopt_update"); };

    // Road B: a new group, with handles for a member and a stranger.
    Json first = meta(QStringLiteral("add"), p, {p, mine, q}, {p});
    first["hs"] = Json{{p.toStdString(), "pat"}, {r.toStdString(), "stranger"}};
    ASSERT_TRUE(adopt(*me, p, gid, 3, first));
    ASSERT_TRUE(group());
    EXPECT_EQ(group()->epoch, 3);
    EXPECT_EQ(group()->createdBy, p);
    EXPECT_EQ(s.peers().handles().value(p), QStringLiteral("pat"));
    EXPECT_FALSE(s.peers().handles().contains(r)); // only members' handles are learnt
    EXPECT_EQ(notices(*me, gid).last(),
        QStringLiteral(":pat added you to \u201cTrip\u201d \u00b7 3 members. End-to-end encrypted."));

    struct Refused {
        const char* name;
        QString sender;
        qint64 epoch;
        Json meta;
        const char* why; // nullptr: ignored without a log
    };
    Json removesP = meta(QStringLiteral("remove"), q, {mine, q}, {q});
    removesP["hs"] = Json{{q.toStdString(), "evil"}};
    const Refused refused[] = {
        {"same epoch", p, 3, meta(QStringLiteral("rename"), p, {p, mine, q}, {p}, QStringLiteral("Same")),
            nullptr},
        {"empty members", p, 4, meta(QStringLiteral("rename"), p, {}, {p}, QStringLiteral("Empty")), nullptr},
        {"unsigned actor is not the sender", q, 4, meta(QStringLiteral("rename"), p, {p, mine, q}, {p}),
            "actor_not_sender"},
        {"a non-admin removing another", q, 4, removesP, "unauthorized"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const int before = updates();
        const int logged = c.why ? me->loggedCount("group", "adopt_reject") : 0;
        EXPECT_TRUE(adopt(*me, c.sender, gid, c.epoch, c.meta));
        EXPECT_EQ(updates(), before);
        EXPECT_EQ(group()->epoch, 3);
        EXPECT_EQ(group()->name, QStringLiteral("Trip"));
        if (c.why) {
            EXPECT_EQ(me->loggedCount("group", "adopt_reject"), logged + 1);
        }
    }
    EXPECT_FALSE(s.peers().handles().contains(q)); // refused metadata teaches no handle

    // Malformed: the whole message is dropped; too many members: refused.
    Json badId = meta(QStringLiteral("add"), p, {p, mine, QStringLiteral("../../x")}, {p});
    EXPECT_FALSE(adopt(*me, p, gid, 4, badId));
    Json badBy = meta(QStringLiteral("add"), p, {p, mine}, {p});
    badBy["by"] = 5;
    EXPECT_FALSE(adopt(*me, p, gid, 4, badBy));
    QStringList crowd{p, mine};
    while (crowd.size() < 33)
        crowd << newId();
    EXPECT_TRUE(adopt(*me, p, gid, 4, meta(QStringLiteral("add"), p, crowd, {p})));
    EXPECT_EQ(group()->members.size(), 3);

    // An admin adds R; Q leaves on its own (no admin change): accepted.
    ASSERT_TRUE(adopt(*me, p, gid, 4, meta(QStringLiteral("add"), p, {p, mine, q, r}, {p})));
    EXPECT_EQ(notices(*me, gid).last(), QStringLiteral(":pat added ") + r.left(6));
    // A non-admin's leave that also removes someone else is not a leave.
    EXPECT_TRUE(adopt(*me, q, gid, 5, meta(QStringLiteral("leave"), q, {p, mine}, {p})));
    EXPECT_EQ(group()->members.size(), 4);
    EXPECT_TRUE(me->logged("group", "adopt_reject"));
    ASSERT_TRUE(adopt(*me, q, gid, 5, meta(QStringLiteral("leave"), q, {p, mine, r}, {p})));
    EXPECT_EQ(group()->members, (QStringList{p, mine, r}));
    EXPECT_EQ(notices(*me, gid).last(), q.left(6) + QStringLiteral(" left"));
    // Q is gone: its replay of an admin's change (as actor or relayed) is refused.
    EXPECT_TRUE(adopt(*me, q, gid, 9, meta(QStringLiteral("add"), q, {p, mine, r, q}, {p, q})));
    EXPECT_TRUE(adopt(*me, q, gid, 9, meta(QStringLiteral("add"), p, {p, mine, r, q}, {p})));
    EXPECT_EQ(group()->members, (QStringList{p, mine, r}));

    // The sole admin leaves, naming the first remaining member (me) admin: accepted as the admin's.
    ASSERT_TRUE(adopt(*me, p, gid, 6, meta(QStringLiteral("leave"), p, {mine, r}, {mine})));
    EXPECT_EQ(group()->admins, QStringList{mine});
    EXPECT_EQ(notices(*me, gid).mid(notices(*me, gid).size() - 2),
        (QStringList{QStringLiteral(":pat left"), QStringLiteral("You are now an admin")}));
    EXPECT_TRUE(s.groups().canSetDisappear(Group::convIdFor(gid)));

    // Metadata that leaves me out is ignored (a removed member is not told).
    const int before = updates();
    EXPECT_TRUE(adopt(*me, mine, gid, 7, meta(QStringLiteral("remove"), mine, {r}, {r})));
    EXPECT_EQ(updates(), before);
}

TEST_F(GroupsTest, APeersNameDescriptionAndPinsAreReadWithinBounds)
{
    auto me = joinedClient();
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString gid = QStringLiteral("boundedGroupIdAbcdef12");
    const QString rlo(QChar(0x202E));
    Json pins = Json::array();
    pins.push_back(std::string(5000, 'w'));
    for (int i = 0; i < 40; ++i)
        pins.push_back("w" + std::to_string(i));
    Json first = meta(QStringLiteral("add"), p, {p, mine}, {p},
        QStringLiteral("x") + rlo + QString(135'000, QLatin1Char('y')));
    first["desc"] = QString(10'000, QLatin1Char('d')).toStdString();
    first["pins"] = pins;
    ASSERT_TRUE(adopt(*me, p, gid, 1, first));
    const Group* group = &*groupOf(*me, gid)->group;
    EXPECT_EQ(group->name, QStringLiteral("x") + QString(groupmeta::kMaxNameChars - 1, QLatin1Char('y')));
    EXPECT_EQ(group->description.size(), groupmeta::kMaxDescriptionChars);
    ASSERT_EQ(group->pins.size(), GroupBook::kMaxPins); // the newest ones
    EXPECT_EQ(group->pins.first(), QStringLiteral("w30"));
    EXPECT_EQ(group->pins.last(), QStringLiteral("w39"));

    // A change to a group held is read the same way.
    ASSERT_TRUE(adopt(*me, p, gid, 2,
        meta(QStringLiteral("rename"), p, {p, mine}, {p}, QString(300, QLatin1Char('z')) + rlo)));
    group = &*groupOf(*me, gid)->group;
    EXPECT_EQ(group->name, QString(groupmeta::kMaxNameChars, QLatin1Char('z')));
    EXPECT_EQ(groupOf(*me, gid)->contact.nickname, group->name);
    EXPECT_EQ(notices(*me, gid).last(),
        p.left(6) + QStringLiteral(" renamed the group to \u201c") + group->name + QStringLiteral("\u201d"));
}

TEST_F(GroupsTest, GroupsKnownFromMessagesAndRestoredConversations)
{
    auto me = joinedClient();
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString q = newId();
    const QString gid = QStringLiteral("fromMessagesGroupId12");
    const Json grp{{"id", gid}, {"e", 0}};

    // Without text a payload for an unknown group is dropped; a text makes the group "Group".
    incoming(*me, p, Json{{"grp", grp}, {"mid", "w1"}, {"poll", {{"q", "?"}, {"o", {"a", "b"}}}}});
    EXPECT_FALSE(groupOf(*me, gid));
    incoming(*me, p, Json{{"grp", grp}, {"mid", "w2"}, {"text", "hi"}});
    ASSERT_TRUE(groupOf(*me, gid));
    EXPECT_EQ(groupOf(*me, gid)->group->name, QStringLiteral("Group"));
    EXPECT_EQ(groupOf(*me, gid)->group->epoch, 0);
    EXPECT_EQ(groupOf(*me, gid)->group->admins, QStringList{p});
    // Before any metadata only its first sender is heard: a third account can neither write in it nor
    // take it over by naming itself admin, whatever the epoch it claims.
    incoming(*me, q, Json{{"grp", grp}, {"mid", "w3"}, {"text", "me too"}});
    incoming(*me, q, Json{{"grp", {{"id", gid}, {"e", 1}}}, {"mid", "w3b"}, {"text", "me too"}});
    EXPECT_EQ(me->loggedCount("group", "drop_nonmember"), 2);
    EXPECT_TRUE(
        adopt(*me, q, gid, 1, meta(QStringLiteral("create"), q, {q, mine}, {q}, QStringLiteral("Ours"))));
    EXPECT_TRUE(me->logged("group", "adopt_reject"));
    EXPECT_EQ(groupOf(*me, gid)->group->name, QStringLiteral("Group"));
    EXPECT_EQ(groupOf(*me, gid)->group->admins, QStringList{p});
    EXPECT_EQ(groupTexts(*me, gid), QStringList{QStringLiteral("hi")});
    // The first sender's metadata is taken, and the member it names is heard from then on.
    ASSERT_TRUE(
        adopt(*me, p, gid, 1, meta(QStringLiteral("create"), p, {p, mine, q}, {p}, QStringLiteral("Real"))));
    EXPECT_EQ(groupOf(*me, gid)->group->name, QStringLiteral("Real"));
    incoming(*me, q, Json{{"grp", grp}, {"mid", "w4"}, {"text", "me too"}});
    EXPECT_EQ(groupTexts(*me, gid), (QStringList{QStringLiteral("hi"), QStringLiteral("me too")}));
    // Once P has left, it is no longer heard.
    ASSERT_TRUE(adopt(*me, p, gid, 2, meta(QStringLiteral("leave"), p, {mine, q}, {q})));
    incoming(*me, p, Json{{"grp", grp}, {"mid", "w4b"}, {"text", "still here?"}});
    EXPECT_EQ(me->loggedCount("group", "drop_nonmember"), 3);
    EXPECT_EQ(groupTexts(*me, gid).size(), 2);
    // Bad wrappers drop the payload.
    incoming(*me, q, Json{{"grp", {{"id", gid}, {"e", 1.5}}}, {"mid", "w5"}, {"text", "x"}});
    incoming(*me, q, Json{{"grp", {{"id", gid}, {"e", 1e30}}}, {"mid", "w6"}, {"text", "x"}});
    incoming(*me, q, Json{{"grp", {{"id", 7}, {"e", 1}}}, {"mid", "w7"}, {"text", "x"}});
    EXPECT_EQ(groupTexts(*me, gid).size(), 2);

    // A group conversation stored without its group (as a backup restores it) comes back without it;
    // a group message then gives it its group instead of a second conversation.
    const QString restored = QStringLiteral("restoredGroupIdAbcdef1");
    Contact contact;
    contact.id = Group::convIdFor(restored);
    contact.nickname = QStringLiteral("Old");
    contact.handle = QStringLiteral("group:") + restored;
    awaitTask(me->state->messageStore().upsertContact(contact, 1));
    me->restart();
    ASSERT_TRUE(groupOf(*me, restored));
    EXPECT_FALSE(groupOf(*me, restored)->group);
    EXPECT_FALSE(awaitTask(me->state->groups().rename(contact.id, QStringLiteral("x"))));
    me->state->messenger().sendMessage(contact.id, QStringLiteral("nobody hears"));
    incoming(*me, p, Json{{"grp", {{"id", restored}, {"e", 2}}}, {"ctl", {{"op", "typing"}, {"on", true}}}});
    incoming(*me, p, Json{{"grp", {{"id", restored}, {"e", 2}}}, {"mid", "r1"}, {"text", "back"}});
    int count = 0;
    for (const Conversation& conversation : me->state->conversations().all())
        count += conversation.contact.id == contact.id ? 1 : 0;
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(groupOf(*me, restored)->group);
    EXPECT_EQ(groupTexts(*me, restored, false), QStringList{QStringLiteral("back")});
}

TEST_F(GroupsTest, PollsReactionsAndControlsFromMembers)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString q = newId();
    const QString gid = QStringLiteral("pollsGroupIdAbcdefghij");
    ASSERT_TRUE(adopt(*me, p, gid, 1, meta(QStringLiteral("create"), p, {p, mine, q}, {p})));
    const QString id = Group::convIdFor(gid);
    const Json grp{{"id", gid}, {"e", 1}};
    const auto message = [&](const QString& wire) -> const Message* {
        for (const Message& m : groupOf(*me, gid)->messages) {
            if (m.wireId == wire)
                return &m;
        }
        return nullptr;
    };

    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i)
        twelve.push_back("o" + std::to_string(i));
    incoming(*me, p, Json{{"grp", grp}, {"mid", "poll12"}, {"poll", {{"q", "Where?"}, {"o", twelve}}}});
    incoming(*me, p, Json{{"grp", grp}, {"mid", "poll1"}, {"poll", {{"q", "Lonely?"}, {"o", {"yes"}}}}});
    ASSERT_TRUE(message(QStringLiteral("poll12")));
    EXPECT_FALSE(message(QStringLiteral("poll1")));
    const Json stored = json::parse(message(QStringLiteral("poll12"))->text.toUtf8());
    EXPECT_EQ(stored["o"].size(), 10u);
    EXPECT_EQ(stored["v"], Json::object());
    EXPECT_EQ(message(QStringLiteral("poll12"))->mediaKind, MediaKind::poll);

    // Votes: mine replace and retract; a member's arrives as a control.
    const QString pollId = message(QStringLiteral("poll12"))->id;
    s.groups().votePoll(id, pollId, 3);
    s.groups().votePoll(id, pollId, 4);
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "poll_vote"}, {"target", "poll12"}, {"opt", 1}}}});
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "poll_vote"}, {"target", "poll12"}, {"opt", 10}}}});
    // Votes that are no option index leave the member's vote as it was, never withdraw it.
    for (const Json& bad : {Json(1e300), Json("3"), Json(9'223'372'036'854'775'808ull), Json(1.5), Json()}) {
        incoming(
            *me, q, Json{{"grp", grp}, {"ctl", {{"op", "poll_vote"}, {"target", "poll12"}, {"opt", bad}}}});
        EXPECT_EQ(json::parse(message(QStringLiteral("poll12"))->text.toUtf8())["v"][q.toStdString()], 1)
            << bad.dump();
    }
    Json votes = json::parse(message(QStringLiteral("poll12"))->text.toUtf8())["v"];
    EXPECT_EQ(votes, (Json{{mine.toStdString(), 4}, {q.toStdString(), 1}}));
    s.groups().votePoll(id, pollId, 4);
    votes = json::parse(message(QStringLiteral("poll12"))->text.toUtf8())["v"];
    EXPECT_EQ(votes, (Json{{q.toStdString(), 1}}));

    // Creating polls: 2 to 10 non-empty options.
    const int before = int(groupOf(*me, gid)->messages.size());
    QStringList eleven;
    for (int i = 0; i < 11; ++i)
        eleven << QStringLiteral("x%1").arg(i);
    awaitTask(s.groups().createPoll(id, QStringLiteral("Q"), eleven));
    awaitTask(s.groups().createPoll(id, QStringLiteral("Q"), {QStringLiteral("only"), QStringLiteral("  ")}));
    EXPECT_EQ(int(groupOf(*me, gid)->messages.size()), before);
    awaitTask(s.groups().createPoll(id, QStringLiteral(" Q "), {QStringLiteral(" a "), QStringLiteral("b")}));
    EXPECT_EQ(int(groupOf(*me, gid)->messages.size()), before + 1);
    EXPECT_EQ(groupOf(*me, gid)->messages.last().text.toStdString(), R"({"q":"Q","o":["a","b"],"v":{}})");
    // A received poll is cut to the dialog's lengths, never mid-character.
    const std::string huge(400'000, 'x');
    incoming(*me, p,
        Json{{"grp", grp}, {"mid", "pollHuge"},
            {"poll", {{"q", std::string(299, 'q') + "\xF0\x9F\x98\x80"}, {"o", {huge, "b"}}}}});
    ASSERT_TRUE(message(QStringLiteral("pollHuge")));
    const Json cut = json::parse(message(QStringLiteral("pollHuge"))->text.toUtf8());
    EXPECT_EQ(cut["q"].get<std::string>(), std::string(299, 'q'));
    EXPECT_EQ(cut["o"], (Json{std::string(GroupBook::kMaxPollOptionChars, 'x'), "b"}));

    // Reactions: one per member, 1 to 8 UTF-16 units; empty clears.
    incoming(*me, p, Json{{"grp", grp}, {"mid", "t1"}, {"text", "hello"}});
    const std::string nineUnits = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x";
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "t1"}, {"emoji", nineUnits}}}});
    EXPECT_TRUE(message(QStringLiteral("t1"))->reactionsBy.isEmpty());
    incoming(*me, q,
        Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "t1"}, {"emoji", "\xF0\x9F\x91\x8D"}}}});
    EXPECT_EQ(message(QStringLiteral("t1"))->reactionsBy.value(q), QStringLiteral("\U0001F44D"));
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "t1"}, {"emoji", ""}}}});
    EXPECT_TRUE(message(QStringLiteral("t1"))->reactionsBy.isEmpty());
    // Only the author unsends or edits; a non-admin cannot change the timer.
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "unsend"}, {"target", "t1"}}}});
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "edit"}, {"target", "t1"}, {"text", "forged"}}}});
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "disappear"}, {"sec", 60}}}});
    EXPECT_EQ(message(QStringLiteral("t1"))->text, QStringLiteral("hello"));
    EXPECT_EQ(s.conversations().disappearForId(id), 0);
    incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "edit"}, {"target", "t1"}, {"text", "hello!"}}}});
    EXPECT_EQ(message(QStringLiteral("t1"))->text, QStringLiteral("hello!"));
    incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "disappear"}, {"sec", 60}}}});
    EXPECT_EQ(s.conversations().disappearForId(id), 60);
    incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "unsend"}, {"target", "t1"}}}});
    EXPECT_FALSE(message(QStringLiteral("t1")));

    // Typing: each "on" shows the member for 6 s.
    incoming(*me, q, Json{{"grp", grp}, {"ctl", {{"op", "typing"}, {"on", true}}}});
    EXPECT_TRUE(groupOf(*me, gid)->typing);
    me->clock.advance(4000);
    spinFor(20);
    EXPECT_TRUE(groupOf(*me, gid)->typing);
    ASSERT_TRUE(me->advanceUntil([&] { return !groupOf(*me, gid)->typing; }, 500));
}

TEST_F(GroupsTest, ControlsOnMessagesThatAreNotLoadedGoToTheDatabase)
{
    auto me = joinedClient();
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString gid = QStringLiteral("dbGroupIdAbcdefghijklm");
    ASSERT_TRUE(adopt(*me, p, gid, 1, meta(QStringLiteral("create"), p, {p, mine}, {p})));
    const QString id = Group::convIdFor(gid);
    const Json grp{{"id", gid}, {"e", 1}};
    incoming(*me, p, Json{{"grp", grp}, {"mid", "old"}, {"text", "old text"}});
    // Unloaded: the chat is emptied in memory only for what follows (the row stays stored).
    me->restart();
    Conversation* conversation = me->state->conversations().conversationById(id);
    ASSERT_TRUE(conversation);
    conversation->messages.clear();

    const auto row
        = [&] { return awaitTask(me->state->messageStore().messageByWire(id, QStringLiteral("old"))); };
    incoming(
        *me, p, Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "old"}, {"emoji", "123456789"}}}});
    incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "old"}, {"emoji", "ok"}}}});
    ASSERT_TRUE(spinUntil([&] { return me->loggedCount("group", "ctl_db_apply") == 1; }, kNetworkWaitMs));
    ASSERT_TRUE(row());
    EXPECT_EQ(dbrow::optionalText(*row(), "reaction"), QStringLiteral("ok"));
    incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "edit"}, {"target", "old"}, {"text", "new text"}}}});
    ASSERT_TRUE(spinUntil([&] { return me->loggedCount("group", "ctl_db_apply") == 2; }, kNetworkWaitMs));
    EXPECT_EQ(dbrow::optionalText(*row(), "body"), QStringLiteral("new text"));
}

TEST_F(GroupsTest, GroupMessagesAnnounceAChangeOfTheirConversationOnly)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString gid = QStringLiteral("typedGroupIdAbcdefghij");
    ASSERT_TRUE(adopt(*me, p, gid, 1, meta(QStringLiteral("create"), p, {p, mine}, {p})));
    const QString id = Group::convIdFor(gid);
    const Json grp{{"id", gid}, {"e", 1}};
    const auto idOf = [&](const QString& wire) {
        for (const Message& m : groupOf(*me, gid)->messages) {
            if (m.wireId == wire)
                return m.id;
        }
        return QString();
    };
    s.changes().deliverNow();
    QList<StateChangeBatch> batches;
    const auto subscription
        = s.changes().subscribe([&](const StateChangeBatch& batch) { batches.append(batch); });

    using Change = ConversationChange;
    const QString newGid = QStringLiteral("typedNewGroupIdAbcdefg");
    struct Case {
        const char* what;
        std::function<void()> act;
        QString conversation;
        Change::Flags flags;
        std::function<QStringList(const ConversationChange&)> ids; // the messages it names, when set
    };
    const auto appended = [](const ConversationChange& c) { return c.appendedIds; };
    const auto updated = [](const ConversationChange& c) { return c.updatedIds; };
    const auto removed = [](const ConversationChange& c) { return c.removedIds; };
    QString t1;
    const std::vector<Case> cases = {
        {"a member's text",
            [&] {
                incoming(*me, p, Json{{"grp", grp}, {"mid", "t1"}, {"text", "hello"}});
                t1 = idOf(QStringLiteral("t1"));
            },
            id, Change::appended | Change::unread, appended},
        {"a reaction",
            [&] {
                incoming(*me, p,
                    Json{{"grp", grp}, {"ctl", {{"op", "react"}, {"target", "t1"}, {"emoji", "ok"}}}});
            },
            id, Change::updated, updated},
        {"an edit",
            [&] {
                incoming(
                    *me, p, Json{{"grp", grp}, {"ctl", {{"op", "edit"}, {"target", "t1"}, {"text", "hi"}}}});
            },
            id, Change::updated, updated},
        {"an unsend",
            [&] {
                incoming(*me, p, Json{{"grp", grp}, {"ctl", {{"op", "unsend"}, {"target", "t1"}}}});
            },
            id, Change::removed, removed},
        {"a text that makes a group",
            [&] {
                incoming(*me, p, Json{{"grp", {{"id", newGid}, {"e", 0}}}, {"mid", "n1"}, {"text", "new"}});
            },
            Group::convIdFor(newGid), Change::added | Change::appended, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        batches.clear();
        test.act();
        s.changes().deliverNow();
        ASSERT_FALSE(batches.isEmpty());
        Change::Flags flags;
        QStringList ids;
        for (const StateChangeBatch& batch : batches) {
            // Nothing but this conversation (and, for a new group, the groups) is said to have changed.
            EXPECT_FALSE(batch.has(~ChangeKinds(ChangeKind::conversations | ChangeKind::groups)));
            for (const ConversationChange& change : batch.conversations()) {
                EXPECT_EQ(change.id, test.conversation);
                flags |= change.flags;
                if (test.ids)
                    ids << test.ids(change);
            }
        }
        EXPECT_EQ(flags & test.flags, test.flags);
        if (test.ids) {
            EXPECT_EQ(ids, QStringList{t1});
        }
    }

    // My own text is named with its conversation once it is stored (the sending around it may
    // announce other things of its own).
    batches.clear();
    s.messenger().sendMessage(id, QStringLiteral("mine"));
    ASSERT_TRUE(spinUntil([&] {
        return std::any_of(batches.begin(), batches.end(), [&](const StateChangeBatch& batch) {
            const ConversationChange* change = batch.conversation(id);
            return change && change->appendedIds.size() == 1;
        });
    }));
    EXPECT_EQ(groupTexts(*me, gid, true), QStringList{QStringLiteral("mine")});
}

// My picture, a conversation made for a stranger, the peer's controls, names, mute and archive, the
// refused sends, the timers, group management and contacts added and deleted each announce the kind
// and the one conversation they changed, never "everything".
TEST_F(GroupsTest, ProfileChatTimerAndGroupChangesAnnounceWhatTheyChanged)
{
    auto me = joinedClient();
    AppState& s = *me->state;
    const QString mine = accountOf(*me);
    const QString p = newId();
    const QString q = newId();
    s.changes().deliverNow();
    QList<StateChangeBatch> batches;
    const auto subscription
        = s.changes().subscribe([&](const StateChangeBatch& batch) { batches.append(batch); });

    using Change = ConversationChange;
    QString chat; // the 1:1 conversation made for p's first text
    QString made; // the group I create
    QString added; // the contact I add
    const QString r = newId();
    const QString gid = QStringLiteral("typedAdoptedGroupIdAbc");
    const QString adopted = Group::convIdFor(gid);
    struct Case {
        const char* what;
        std::function<void()> act;
        ChangeKinds kinds; // what it may announce besides conversations
        const QString* conversation; // the one conversation it names, or none
        Change::Flags flags;
    };
    const std::vector<Case> cases = {
        {"my picture set", [&] { awaitTask(s.media().setMyAvatar(QByteArray("picture bytes"))); },
            ChangeKind::account, nullptr, {}},
        {"my picture removed", [&] { awaitTask(s.media().removeMyAvatar()); }, ChangeKind::account, nullptr,
            {}},
        {"a text from someone with no conversation",
            [&] {
                awaitTask(MessengerTestSeam::takeInText(
                    s.messenger(), p, QStringLiteral("u1"), QStringLiteral("hello")));
                for (const Conversation& c : s.conversations().all()) {
                    if (!c.group && c.contact.accountId == p)
                        chat = c.contact.id;
                }
            },
            {}, &chat, Change::added | Change::order | Change::appended},
        {"their reaction",
            [&] {
                awaitTask(s.messenger().applyControl(
                    p, Json{{"op", "react"}, {"target", "u1"}, {"emoji", "ok"}}, std::nullopt));
            },
            {}, &chat, Change::updated},
        {"their unsend",
            [&] {
                awaitTask(
                    s.messenger().applyControl(p, Json{{"op", "unsend"}, {"target", "u1"}}, std::nullopt));
            },
            {}, &chat, Change::removed},
        {"my timer", [&] { awaitTask(s.conversations().setDisappearing(chat, 3600)); }, {}, &chat,
            Change::appended | Change::details},
        {"their timer",
            [&] {
                awaitTask(s.messenger().applyControl(p, Json{{"op", "disappear"}, {"sec", 0}}, std::nullopt));
            },
            {}, &chat, Change::appended | Change::details},
        {"their protection",
            [&] {
                awaitTask(s.messenger().applyControl(p, Json{{"op", "protect"}, {"on", true}}, std::nullopt));
            },
            {}, &chat, Change::details},
        {"their screenshot",
            [&] {
                awaitTask(s.messenger().applyControl(p, Json{{"op", "sshot"}}, std::nullopt));
            },
            {}, &chat, Change::details},
        {"their device list",
            [&] {
                awaitTask(s.messenger().applyControl(
                    p, Json{{"op", "devlist"}, {"devices", Json::array()}}, std::nullopt));
            },
            ChangeKind::contacts, nullptr, {}},
        {"their handle learnt", [&] { s.peers().learnHandle(p, QStringLiteral("pat")); },
            ChangeKind::contacts, nullptr, {}},
        {"my name for them", [&] { awaitTask(s.conversations().renameContact(chat, QStringLiteral("Pat"))); },
            {}, &chat, Change::details},
        {"my mute", [&] { awaitTask(s.conversations().toggleMute(chat)); }, {}, &chat, Change::details},
        {"my archive", [&] { s.conversations().setArchived(p, true); }, {}, &chat, Change::order},
        {"a text too long",
            [&] {
                EXPECT_EQ(awaitTask(s.messenger().sendText(chat, QString(600'000, QLatin1Char('x')))),
                    QString::fromUtf8(Messenger::kTextTooLongNotice));
            },
            ChangeKind::notices, &chat, Change::notice},
        {"an attachment too large",
            [&] {
                EXPECT_FALSE(s.media().guardSize(
                    MediaVault::kMaxMediaBytes + 1, {MediaSubject::file, QStringLiteral("plan.zip")}));
            },
            ChangeKind::notices, nullptr, {}},
        {"a group I create",
            [&] {
                const std::optional<Conversation> group = s.groups().create(QStringLiteral("Trip"), {p, q});
                ASSERT_TRUE(group);
                made = group->contact.id;
            },
            ChangeKind::groups, &made, Change::added | Change::messages},
        {"a rename", [&] { EXPECT_TRUE(awaitTask(s.groups().rename(made, QStringLiteral("Beach")))); },
            ChangeKind::groups, &made, Change::details | Change::appended},
        {"a promotion", [&] { EXPECT_TRUE(awaitTask(s.groups().promote(made, p))); }, ChangeKind::groups,
            &made, Change::details},
        {"a member removed", [&] { EXPECT_TRUE(awaitTask(s.groups().removeMember(made, q))); },
            ChangeKind::groups, &made, Change::details},
        {"my leave", [&] { EXPECT_TRUE(awaitTask(s.groups().leave(made))); }, ChangeKind::groups, &made,
            Change::details},
        {"a group I am added to",
            [&] {
                ASSERT_TRUE(adopt(*me, p, gid, 1, meta(QStringLiteral("create"), p, {p, mine}, {p})));
            },
            ChangeKind::groups, &adopted, Change::added | Change::messages},
        {"its rename by the admin",
            [&] {
                ASSERT_TRUE(adopt(*me, p, gid, 2,
                    meta(QStringLiteral("rename"), p, {p, mine}, {p}, QStringLiteral("Sea"))));
            },
            ChangeKind::groups, &adopted, Change::details | Change::appended},
        {"my timer refused where I am no admin",
            [&] {
                awaitTask(s.conversations().setDisappearing(adopted, 3600));
                EXPECT_EQ(s.groups().error(), QString::fromUtf8(GroupBook::kTimerAdminText));
                EXPECT_EQ(s.conversations().disappearForId(adopted), 0);
            },
            {}, &adopted, Change::details},
        {"a contact I add",
            [&] {
                ASSERT_EQ(
                    awaitTask(s.conversations().addContact(QStringLiteral("Rae"), {}, r)), std::nullopt);
                added = s.conversations().all()[0].contact.id;
            },
            {}, &added, Change::added | Change::order},
        {"its chat cleared", [&] { s.conversations().clearChat(added); }, {}, &added,
            Change::messages | Change::unread},
        {"its deletion", [&] { awaitTask(s.conversations().deleteConversation(added)); },
            ChangeKind::contacts, &added, Change::gone},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        batches.clear();
        test.act();
        s.changes().deliverNow();
        ASSERT_FALSE(batches.isEmpty());
        ChangeKinds kinds;
        Change::Flags flags;
        for (const StateChangeBatch& batch : batches) {
            // (The own device list may still be settling from the start: it is not counted.)
            EXPECT_FALSE(
                batch.has(~ChangeKinds(ChangeKind::conversations | ChangeKind::devices | test.kinds)))
                << batch.kinds().toInt();
            kinds |= batch.kinds();
            for (const ConversationChange& change : batch.conversations()) {
                ASSERT_TRUE(test.conversation) << change.id.toStdString();
                EXPECT_EQ(change.id, *test.conversation);
                flags |= change.flags;
            }
        }
        EXPECT_EQ(kinds & test.kinds, test.kinds);
        EXPECT_EQ(flags & test.flags, test.flags);
        // A notice it inserted is its own row, not a change of all the loaded messages.
        if (!(test.flags & Change::messages)) {
            EXPECT_FALSE(flags & Change::messages);
        }
    }
    EXPECT_EQ(groupOf(*me, gid)->contact.nickname, QStringLiteral("Sea"));

    // The sample chats come and go each by name.
    QStringList samples;
    for (const Conversation& c : seedConversations(0))
        samples << c.contact.id;
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "samples shown" : "samples removed");
        batches.clear();
        if (shown)
            s.conversations().loadDemoChats();
        else
            s.conversations().removeDemoChats();
        s.changes().deliverNow();
        ASSERT_EQ(batches.size(), 1);
        QStringList named;
        for (const ConversationChange& change : batches[0].conversations()) {
            EXPECT_TRUE(change.flags & (shown ? Change::added : Change::gone)) << change.id.toStdString();
            named << change.id;
        }
        named.sort();
        samples.sort();
        EXPECT_EQ(named, samples);
    }
}

} // namespace
