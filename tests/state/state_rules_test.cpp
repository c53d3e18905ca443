// The application state's reading rules as tables: stored settings, counter reseeding, media path
// resolution and the message port.
#include "models/conversation.h"
#include "models/theme_mode.h"
#include "state/account/settings_codec.h"
#include "state/app_state.h"
#include "state/messaging/outbox.h"
#include "state/ordered.h"
#include "state/vocabulary/payload_codec.h"

#include <gtest/gtest.h>

using namespace settings;

namespace {

// Wraps a literal as a present Text, so that a table can tell a stored empty text, t(""), from
// std::nullopt, a key that was not stored.
Text t(const char* value)
{
    return QString::fromUtf8(value);
}

// Three readings of the same stored text, which differ in what they make of an absent key and of a
// text other than "0" or "1". The first is true for "1" alone, the second false for "0" alone, and
// the third true for "1" and for an absent key, so an empty text turns it off.
TEST(SettingsCodec, FlagsAndTheirDefaults)
{
    struct Case {
        Text stored;
        bool onlyOne, unlessZero, defaultOn;
    };
    const Case cases[] = {
        {std::nullopt, false, true, true},
        {t("1"), true, true, true},
        {t("0"), false, false, false},
        {t(""), false, true, false},
        {t("true"), false, true, false},
    };
    for (const Case& c : cases) {
        // An absent key prints as <absent>, since a stored empty text already prints as nothing.
        const std::string label = c.stored ? c.stored->toStdString() : "<absent>";
        EXPECT_EQ(flagOnlyOne(c.stored), c.onlyOne) << label;
        EXPECT_EQ(flagUnlessZero(c.stored), c.unlessZero) << label;
        EXPECT_EQ(flagDefaultOn(c.stored), c.defaultOn) << label;
    }
}

TEST(SettingsCodec, ThemeLocaleAndQuickActions)
{
    EXPECT_EQ(themeModeFrom(t("light")), ThemeMode::light);
    EXPECT_EQ(themeModeFrom(t("dark")), ThemeMode::dark);
    // The match is case-sensitive: "Dark" is an unknown word and reads as the system theme, just
    // like an absent key.
    EXPECT_EQ(themeModeFrom(t("Dark")), ThemeMode::system);
    EXPECT_EQ(themeModeFrom(std::nullopt), ThemeMode::system);

    // The old code for Hebrew, "iw", becomes "he". A region after "_" or "-" is dropped and the
    // rest lowered, so "HI-in" gives "hi". A blank text has no language at all and gives
    // std::nullopt.
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("iw")), QStringLiteral("he"));
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("pt_BR")), QStringLiteral("pt"));
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral("HI-in")), QStringLiteral("hi"));
    EXPECT_EQ(canonicalLanguageCode(QStringLiteral(" ")), std::nullopt);

    // An empty list is written as the word "none" and read back as empty, so "none" must not come
    // out as an action of that name.
    EXPECT_EQ(quickActionsFrom(t("none")), QStringList());
    EXPECT_EQ(quickActionsFrom(t("reply,react")), (QStringList{"reply", "react"}));
    EXPECT_EQ(quickActionsFrom(std::nullopt), QStringList());
    EXPECT_EQ(quickActionsFrom(t("")), QStringList());
    EXPECT_EQ(quickActionsText({}), QStringLiteral("none"));
    EXPECT_EQ(quickActionsText({"forward", "reply"}), QStringLiteral("forward,reply"));
}

TEST(SettingsCodec, StoredSetsAndMaps)
{
    // Arrays keep the elements before the first that is not a text.
    EXPECT_EQ(stringSetFrom(t(R"(["a","b","a"])")).values(), (QStringList{"a", "b"}));
    EXPECT_EQ(stringSetFrom(t(R"(["a",2,"c"])")).values(), QStringList{"a"});
    // JSON of the wrong shape and text that is not JSON both read as an empty set; neither may
    // throw.
    EXPECT_TRUE(stringSetFrom(t(R"({"a":1})")).isEmpty());
    EXPECT_TRUE(stringSetFrom(t("not json")).isEmpty());
    EXPECT_EQ(stringSetText(OrderedSet{"x", "y"}), QStringLiteral(R"(["x","y"])"));

    // Maps of texts are all or nothing.
    EXPECT_EQ(stringMapFrom(t(R"({"b":"2","a":"1"})")).keys(), (QStringList{"b", "a"}));
    EXPECT_TRUE(stringMapFrom(t(R"({"a":"1","b":2})")).isEmpty());
    EXPECT_TRUE(stringMapFrom(t(R"(["a"])")).isEmpty());

    // Block flags: only non-zero integers.
    const OrderedMap<int> flags = blockFlagsFrom(t(R"({"p0":0,"p3":3,"px":"7","pf":2.5})"));
    // "p0" is zero, "px" is a text although it holds a digit, and "pf" is a fraction, so each is
    // dropped on its own and "p3" stays.
    EXPECT_EQ(flags.keys(), QStringList{"p3"});
    EXPECT_EQ(flags.value("p3"), 3);

    // Ring tones: texts only, and not empty ones.
    EXPECT_EQ(ringtonesFrom(t(R"({"a":"chime","b":"","c":4})")).keys(), QStringList{"a"});
    EXPECT_TRUE(ringtonesFrom(t("")).isEmpty());

    // Peer devices: only the object elements.
    const auto devices = peerDevicesFrom(t(R"({"acc":[{"id":"d1"},"junk",{"id":"d2"}],"bad":"x"})"));
    // A bad element costs only itself, so "acc" keeps two of its three entries. A value that is no
    // array costs the whole key, so "bad" is missing rather than present with an empty list.
    EXPECT_EQ(devices.keys(), QStringList{"acc"});
    EXPECT_EQ(devices.value("acc")->size(), 2);
    const auto spks = peerDeviceSpkFrom(t(R"({"acc":{"d1":"k1","d2":5}})"));
    // Unlike the maps of texts above, one wrong value does not empty the map: "d2" goes and "d1"
    // stays.
    EXPECT_EQ(spks.value("acc")->keys(), QStringList{"d1"});

    EXPECT_EQ(commaSetFrom(t("a,b,a")).values(), (QStringList{"a", "b"}));
    EXPECT_TRUE(commaSetFrom(t("")).isEmpty());
    EXPECT_EQ(millisecondsFrom(t("1767225600000")), 1767225600000);
    EXPECT_EQ(millisecondsFrom(t("soon")), 0);
}

TEST(SettingsCodec, DisappearingTimersAndFrontends)
{
    const auto timers = disappearingFrom(t(R"({"c1":30.7,"c2":86400})"));
    // Fractions are cut off, not rounded: 30.7 becomes 30.
    EXPECT_EQ(timers.value("c1"), 30);
    EXPECT_EQ(timers.value("c2"), 86400);
    // A bad entry costs only itself; a timer past the longest one is cut to it.
    const auto kept
        = disappearingFrom(t(R"({"c1":30,"c2":"day","c3":-9223372036854775808,"c4":0,"c5":1e300})"));
    // "c2" is a text, "c3" the lowest 64-bit integer and "c4" zero, so none of them is a timer.
    // "c5" is far beyond the range of any integer type and must be compared with the limit before
    // it is converted.
    EXPECT_EQ(kept.keys(), (QStringList{"c1", "c5"}));
    EXPECT_EQ(kept.value("c1"), 30);
    EXPECT_EQ(kept.value("c5"), payload::kMaxTimerSeconds);
    EXPECT_TRUE(disappearingFrom(t("[]")).isEmpty());

    const auto frontends = frontendsFrom(t(R"({"a.example":["192.0.2.1",7,"192.0.2.2"],"b.example":[]})"));
    ASSERT_TRUE(frontends);
    // The number in the first list is skipped, and a host whose list is empty is left out. When no
    // host remains, as in the next check, the result is std::nullopt and not an empty map.
    EXPECT_EQ(frontends->keys(), QStringList{"a.example"});
    EXPECT_EQ(frontends->value("a.example"), (QStringList{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(frontendsFrom(t(R"({"b.example":[]})")), std::nullopt);
    EXPECT_EQ(frontendsFrom(t("[1]")), std::nullopt);
}

// Builds a conversation from pairs of message id and optional wire id. Text and time are the same
// in every message, as the table below varies ids only.
Conversation conversation(const QString& contactId, std::initializer_list<std::pair<QString, Text>> messages)
{
    Conversation c;
    c.contact.id = contactId;
    for (const auto& [id, wire] : messages) {
        Message m(id, QStringLiteral("x"), true, QDateTime::fromMSecsSinceEpoch(0));
        m.wireId = wire;
        c.messages.append(m);
    }
    return c;
}

TEST(CounterReseeding, EveryIdFamilyThatSharesACounterRaisesIt)
{
    // Without stored ids the wire counter starts at the seconds since kWireEpochSeconds. Setting
    // now 100 past it makes 100 the floor in every row.
    const qint64 now = Outbox::kWireEpochSeconds + 100;
    struct Case {
        const char* what;
        QList<Conversation> conversations;
        qint64 local, wire;
    };
    const QString uuidContact = QStringLiteral("c7d9f1e2a-1b2c-4d3e-8f90-123456789abc");
    // Ids with "m", "c" and "sys" raise the local counter, whose floor is 1000; ids with "in",
    // "ss" and "w" raise the wire counter. A counter becomes the highest number found plus one, if
    // that is above its floor: m1200 gives 1201, while m998 gives 999 and leaves 1000. The last
    // row's numbers do not fit and are ignored, not cut to a maximum.
    const Case cases[] = {
        {"nothing stored", {}, 1000, 100},
        {"own ids below 999", {conversation("c1", {{"m5", std::nullopt}, {"m998", std::nullopt}})}, 1000,
            100},
        {"own ids", {conversation("c1", {{"m1200", std::nullopt}})}, 1201, 100},
        {"a contact added by hand", {conversation("c2500", {{"m1200", std::nullopt}})}, 2501, 100},
        {"a notice", {conversation("c1", {{"sys3000", std::nullopt}})}, 3001, 100},
        {"an incoming id above every wire id", {conversation("c1", {{"in5000000000", t("w10-dev")}})}, 1000,
            5000000001},
        {"a self-sync copy", {conversation("c1", {{"ss700", std::nullopt}})}, 1000, 701},
        {"wire ids with and without a device",
            {conversation("c1", {{"m1", t("w900-abc")}, {"m2", t("w950")}})}, 1000, 951},
        {"contacts named after account ids", {conversation(uuidContact, {}), conversation("cabc", {})}, 1000,
            100},
        {"numbers beyond exact arithmetic",
            {conversation("c123456789012345678901234567890", {{"in99999999999999999999", std::nullopt}})},
            1000, 100},
    };
    for (const Case& c : cases) {
        const auto seeds = Outbox::reseededCounters(c.conversations, now);
        // Both counters are checked in each row, so an id that raises the wrong one fails as well.
        EXPECT_EQ(seeds.localCounter, c.local) << c.what;
        EXPECT_EQ(seeds.wireCounter, c.wire) << c.what;
    }
}

TEST(MediaPaths, ResolutionTable)
{
    const Text root = t("/new/data/quorvel");
    const Text legacy = t("/new/docs/quorvel_media");
    struct Case {
        QString path;
        Text root, legacy;
        QString expected;
    };
    // A path is moved to the current root from its last "/quorvel/" that is followed by media or
    // files, so the second row keeps only "files/doc.pdf.enc". Without a root or such a folder,
    // the bare file name goes under the legacy folder. With no legacy folder either, the path
    // comes back unchanged, as in the last row, where "quorvel" alone is not enough.
    const Case cases[] = {
        {"", root, legacy, ""},
        {"/old/container/quorvel/media/a.jpg.enc", root, legacy, "/new/data/quorvel/media/a.jpg.enc"},
        {"/old/quorvel/x/quorvel/files/doc.pdf.enc", root, legacy, "/new/data/quorvel/files/doc.pdf.enc"},
        {"/old/container/quorvel/media/a.jpg.enc", std::nullopt, legacy, "/new/docs/quorvel_media/a.jpg.enc"},
        {"/elsewhere/photo.jpg", root, legacy, "/new/docs/quorvel_media/photo.jpg"},
        {"/elsewhere/photo.jpg", root, std::nullopt, "/elsewhere/photo.jpg"},
        {"/old/quorvel/a.jpg", root, std::nullopt, "/old/quorvel/a.jpg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppState::resolveMediaPath(c.path, c.root, c.legacy), c.expected) << c.path.toStdString();
}

TEST(MessagePort, TextsAreCallActionsMapsMessageActionsTheRestIsDropped)
{
    struct Seen {
        QStringList calls;
        QList<std::tuple<QString, Text, Text>> messages;
    };
    // Routes one value with two recording callbacks, so the result shows which of them ran, how
    // often and with what.
    const auto route = [](const Json& value) {
        Seen seen;
        AppState::routePortMessage(
            value, [&](const QString& action) { seen.calls.append(action); },
            [&](const QString& action, const Text& payload, const Text& input) {
                seen.messages.append({action, payload, input});
            });
        return seen;
    };
    EXPECT_EQ(route(Json("decline")).calls, QStringList{"decline"});
    const Seen mapped = route(Json{{"payload", "msg:c1"}, {"input", "on my way"}});
    ASSERT_EQ(mapped.messages.size(), 1);
    EXPECT_EQ(mapped.messages[0], std::make_tuple(QString(), t("msg:c1"), t("on my way")));
    // A null action counts like a missing one: the message is still delivered, with an empty
    // action text.
    const Seen nullAction = route(Json{{"action", nullptr}, {"payload", "msg:c2"}});
    ASSERT_EQ(nullAction.messages.size(), 1);
    EXPECT_EQ(std::get<0>(nullAction.messages[0]), QString());
    // The array holds a text that would be a call action on its own; it is not unwrapped.
    for (const Json& ignored : {Json(42), Json::array({"answer"}), Json(nullptr), Json(true)}) {
        const Seen none = route(ignored);
        EXPECT_TRUE(none.calls.isEmpty() && none.messages.isEmpty()) << ignored.dump();
    }
}

} // namespace
