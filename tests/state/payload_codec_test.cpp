// The message plaintext as tables: what each writer puts on the wire (exact JSON, key order
// included), every control op both ways, the receiver's type checks and dispatch order, bodies that
// are not objects or not JSON, and franking.
#include "state/vocabulary/payload_codec.h"

#include <QFile>

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace payload;
namespace ctl = payload::control;

namespace {

// Going through PayloadCodec::bytes makes the tests below compare the very bytes that are sent, so
// a changed key order, stray space or other number form fails them even where the JSON would mean
// the same.
std::string wire(const Json& payload)
{
    return PayloadCodec::bytes(payload).toStdString();
}

// The view borrows the text for the length of the call. Several tests pass a temporary string and
// read the result afterwards, so an Incoming has to own whatever it keeps. The length is given
// explicitly, so an empty string reaches the decoder as zero bytes.
std::optional<Incoming> decode(const std::string& text)
{
    return PayloadCodec::decode(QByteArrayView(text.data(), qsizetype(text.size())));
}

// Written as {"id":"g1","e":3}. In the group payloads below it comes first, ahead of mid; in a
// self-sync copy it follows "to".
const GroupAddress kGroup{"g1", 3};

// Each expected text is compared byte for byte, so the order of the keys is part of what is
// tested, not just their values.
TEST(PayloadCodec, WritersPutKeysInTheirOrder)
{
    // Keys are set in the order they must come out. "kind" stays ahead of "blobId" on the wire, so
    // Json has to keep insertion order; a map sorted by key would swap the two and break the
    // expected texts.
    Json media = Json::object();
    media["kind"] = "image";
    media["blobId"] = "b1";
    Json remove = Json::object();
    remove["remove"] = true;
    Json story = Json::object();
    story["kind"] = "text";
    story["text"] = "hey";

    // Sets every optional field of a text except grp, so one row shows where each key belongs:
    // mid, text, vo, reply, h, ttl.
    const TextMessage full{.mid = "w1-d",
        .text = "hi",
        .viewOnce = true,
        .reply = QString("earlier"),
        .handle = QString("asha"),
        .ttl = 60};
    // The handle is given but empty, so the writer has to look at its content, not just at whether
    // it was set.
    const TextMessage bare{.mid = "w1-d", .text = "hi", .handle = QString("")};
    // Differs from the full text in grp alone, so any other difference in its output comes from
    // the group branch of the writer.
    TextMessage grpText = full;
    grpText.grp = kGroup;

    struct Case {
        const char* name;
        Json payload;
        const char* expected;
    };
    // An empty value is not treated alike everywhere: an empty handle drops its key, while an
    // empty payment note is still written as "note":"". The timer is cut on the way out too:
    // 1'000'000'000'000 seconds become 31536000, which is 365 * 24 * 3600. Self-sync copies leave
    // out h, and the copy of a group text loses its ttl as well, though both were made from texts
    // that had them.
    const Case cases[] = {
        {"text with every key", PayloadCodec::encode(full),
            R"({"mid":"w1-d","text":"hi","vo":true,"reply":"earlier","h":"asha","ttl":60})"},
        {"text leaves out vo false, ttl 0 and an empty handle", PayloadCodec::encode(bare),
            R"({"mid":"w1-d","text":"hi"})"},
        {"outbox resend has no ttl",
            PayloadCodec::encode(TextMessage{.mid = "w1-d", .text = "hi", .handle = QString("asha")}),
            R"({"mid":"w1-d","text":"hi","h":"asha"})"},
        {"group text", PayloadCodec::encode(grpText),
            R"({"grp":{"id":"g1","e":3},"mid":"w1-d","text":"hi","vo":true,"reply":"earlier","h":"asha","ttl":60})"},
        {"negative ttl is not written",
            PayloadCodec::encode(TextMessage{.mid = "w1-d", .text = "hi", .ttl = -5}),
            R"({"mid":"w1-d","text":"hi"})"},
        {"ttl beyond a year is cut",
            PayloadCodec::encode(TextMessage{.mid = "w1-d", .text = "hi", .ttl = 1'000'000'000'000}),
            R"({"mid":"w1-d","text":"hi","ttl":31536000})"},
        {"location",
            PayloadCodec::encode(
                LocationMessage{.mid = "w2-d", .handle = QString("asha"), .ttl = 30, .loc = {12.5, -0.25}}),
            R"({"mid":"w2-d","h":"asha","ttl":30,"loc":{"lat":12.5,"lon":-0.25}})"},
        {"group location",
            PayloadCodec::encode(LocationMessage{.mid = "w2-d", .loc = {1.0, 2.0}, .grp = kGroup}),
            R"({"grp":{"id":"g1","e":3},"mid":"w2-d","loc":{"lat":1,"lon":2}})"},
        {"payment request",
            PayloadCodec::encode(PayMessage{"w3-d", QString("asha"), {"a@bank", "12.50", ""}}),
            R"({"mid":"w3-d","h":"asha","pay":{"vpa":"a@bank","am":"12.50","note":""}})"},
        {"media",
            PayloadCodec::encode(MediaMessage{.mid = "w4-d", .handle = QString("asha"), .media = media}),
            R"({"mid":"w4-d","h":"asha","media":{"kind":"image","blobId":"b1"}})"},
        {"group media", PayloadCodec::encode(MediaMessage{.mid = "w4-d", .media = media, .grp = kGroup}),
            R"({"grp":{"id":"g1","e":3},"mid":"w4-d","media":{"kind":"image","blobId":"b1"}})"},
        {"profile picture", PayloadCodec::encode(ProfileMessage{remove, QString("asha")}),
            R"({"h":"asha","profile":{"remove":true}})"},
        {"story", PayloadCodec::encode(StoryMessage{story}), R"({"story":{"kind":"text","text":"hey"}})"},
        {"1:1 control", PayloadCodec::encode(ctl::Edit{"w1-d", "fixed"}),
            R"({"ctl":{"op":"edit","target":"w1-d","text":"fixed"}})"},
        {"story control carries the handle after ctl",
            PayloadCodec::encode(ControlMessage{.ctl = ctl::StoryView{"s1"}, .handle = QString("asha")}),
            R"({"ctl":{"op":"story_view","target":"s1"},"h":"asha"})"},
        {"group control", PayloadCodec::encode(ControlMessage{.ctl = ctl::Typing{}, .grp = kGroup}),
            R"({"grp":{"id":"g1","e":3},"ctl":{"op":"typing","on":true}})"},
        {"repair ping", PayloadCodec::encode(ctl::RekeyPing{}), R"({"ctl":{"op":"rekey_ping"}})"},
        {"self-sync copy of a text: no h", PayloadCodec::selfSync("peer1", PayloadCodec::selfSyncCopy(full)),
            R"({"ss":{"to":"peer1","mid":"w1-d","text":"hi","vo":true,"reply":"earlier","ttl":60}})"},
        {"self-sync copy of a group text: no ttl",
            PayloadCodec::selfSync("", PayloadCodec::selfSyncCopy(grpText)),
            R"({"ss":{"to":"","grp":{"id":"g1","e":3},"mid":"w1-d","text":"hi","vo":true,"reply":"earlier"}})"},
    };
    // EXPECT, not ASSERT, so one wrong row does not hide the rows after it; the name tells which
    // one failed.
    for (const Case& c : cases)
        EXPECT_EQ(wire(c.payload), c.expected) << c.name;
}

// Goes control to JSON to control to JSON and checks both texts against the same literal, so
// writer and reader cannot drift apart together without the literal showing it.
TEST(PayloadCodec, EveryControlOpRoundTrips)
{
    Json device = Json::object();
    device["id"] = "d1";
    device["pub"] = "cHVi";
    device["primary"] = true;
    // Call and GroupCall carry their members as a ready object. The writer puts "op" in front of
    // them and keeps their order, as the two rows for these ops show.
    Json offer = Json::object();
    offer["kind"] = "offer";
    offer["callId"] = "c1";
    offer["video"] = true;
    Json gcall = Json::object();
    gcall["kind"] = "join";
    gcall["gcid"] = "x";

    struct Case {
        Control control;
        const char* expected;
    };
    // Holds the values that are easy to lose on the way: a false flag, zero seconds, a null emoji,
    // a vote of -1 and an edit text with spaces at both ends. They must be written out and read
    // back unchanged, not taken for missing or trimmed.
    const Case cases[] = {
        {ctl::Protect{true}, R"({"op":"protect","on":true})"},
        {ctl::Protect{false}, R"({"op":"protect","on":false})"},
        {ctl::Screenshot{}, R"({"op":"sshot"})"},
        {ctl::Disappear{3600}, R"({"op":"disappear","sec":3600})"},
        {ctl::Disappear{0}, R"({"op":"disappear","sec":0})"},
        {ctl::StoryView{"s1"}, R"({"op":"story_view","target":"s1"})"},
        {ctl::StoryReact{"s1", "🔥"}, R"({"op":"story_react","target":"s1","emoji":"🔥"})"},
        {ctl::DeviceList{.devices = {device}, .sdev = QString("d1"), .spk = QString("c3Br")},
            R"({"op":"devlist","devices":[{"id":"d1","pub":"cHVi","primary":true}],"sdev":"d1","spk":"c3Br"})"},
        {ctl::DeviceList{}, R"({"op":"devlist","devices":[]})"},
        {ctl::Rekey{.dev = "d1", .sdev = QString("d2")}, R"({"op":"rekey","dev":"d1","sdev":"d2"})"},
        {ctl::RekeyPing{}, R"({"op":"rekey_ping"})"},
        {ctl::Unsend{"w1"}, R"({"op":"unsend","target":"w1"})"},
        {ctl::React{"w1", QString("👍")}, R"({"op":"react","target":"w1","emoji":"👍"})"},
        {ctl::React{"w1", std::nullopt}, R"({"op":"react","target":"w1","emoji":null})"},
        {ctl::Edit{"w1", " new text "}, R"({"op":"edit","target":"w1","text":" new text "})"},
        {ctl::PayDone{"w1"}, R"({"op":"pay_done","target":"w1"})"},
        {ctl::Typing{true}, R"({"op":"typing","on":true})"},
        {ctl::GroupRead{{"w1", "w2"}}, R"({"op":"grp_read","targets":["w1","w2"]})"},
        {ctl::PollVote{"w1", -1}, R"({"op":"poll_vote","target":"w1","opt":-1})"},
        {ctl::Call{.fields = offer}, R"({"op":"call","kind":"offer","callId":"c1","video":true})"},
        {ctl::GroupCall{gcall}, R"({"op":"gcall","kind":"join","gcid":"x"})"},
        {ctl::Other{"future_op", QString("w1"), Json::object()}, R"({"op":"future_op","target":"w1"})"},
    };
    // The control is decoded from the object just written, so a row that fails on the first
    // comparison may fail on the later ones for the same reason.
    for (const Case& c : cases) {
        const Json object = PayloadCodec::controlObject(c.control);
        EXPECT_EQ(wire(object), c.expected);
        const std::optional<Control> back = PayloadCodec::decodeControl(object);
        // ASSERT because the lines below dereference the result.
        ASSERT_TRUE(back) << c.expected;
        // Equal text alone would not prove the right type. An op the decoder does not know comes
        // back as Other and is written out again unchanged, as the future_op row shows, so an
        // "unsend" read as Other would pass the text check; the variant index catches it.
        EXPECT_EQ(back->index(), c.control.index()) << c.expected;
        EXPECT_EQ(wire(PayloadCodec::controlObject(*back)), c.expected);
    }

    // What the receiver reads out of a call offer before handing it on.
    const auto call = std::get<ctl::Call>(*PayloadCodec::decodeControl(
        Json::parse(R"({"op":"call","kind":"offer","callId":"c1","video":true})")));
    // The row in the table sets just .fields, and the round trip compares written JSON, so neither
    // would notice if these three were left unfilled. They are values the decoder itself reads
    // from the same members.
    EXPECT_EQ(call.kind, QString("offer"));
    EXPECT_EQ(call.callId, QString("c1"));
    EXPECT_TRUE(call.video);
}

// Each text here is valid JSON, so a refusal comes from decodeControl's own checks and not from
// the parser.
TEST(PayloadCodec, ControlsWithMissingOrWrongFieldsAreIgnored)
{
    // Runs from values that are no object or have no usable op to single fields of the wrong type
    // or missing. true is refused as seconds even though it could be converted to 1. The emoji
    // limit counts UTF-16 units, not characters: nine digits are 9 units and refused, while the
    // four thumbs at the end of this test take two units each, 8 in total, and pass.
    const char* refused[] = {
        R"([])",
        R"({})",
        R"({"op":7})",
        R"({"op":"protect","on":"yes"})",
        R"({"op":"disappear","sec":"3600"})",
        R"({"op":"disappear","sec":1.5})",
        R"({"op":"disappear","sec":true})",
        R"({"op":"story_view"})",
        R"({"op":"story_view","target":5})",
        R"({"op":"story_react","target":"s1"})",
        R"({"op":"story_react","target":"s1","emoji":""})",
        R"({"op":"story_react","target":"s1","emoji":"123456789"})", // 9 UTF-16 units
        R"({"op":"devlist","devices":{"id":"d1"}})",
        R"({"op":"rekey"})",
        R"({"op":"rekey","dev":1})",
        R"({"op":"unsend"})",
        R"({"op":"react","target":"w1","emoji":1})",
        R"({"op":"edit","target":"w1"})",
        R"({"op":"edit","target":"w1","text":["x"]})",
        R"({"op":"pay_done","target":null})",
        R"({"op":"grp_read","targets":"w1"})",
        R"({"op":"poll_vote","target":"w1"})",
        R"({"op":"poll_vote","target":"w1","opt":"1"})",
    };
    for (const char* text : refused)
        EXPECT_FALSE(PayloadCodec::decodeControl(Json::parse(text))) << text;

    // Fields read only "when they are texts" are skipped, not fatal; device records that are not
    // objects are left out of the list.
    const auto list = std::get<ctl::DeviceList>(*PayloadCodec::decodeControl(
        Json::parse(R"({"op":"devlist","devices":[{"id":"d1"},"x",3],"sdev":9,"spk":"k"})")));
    // Of the three entries just {"id":"d1"} is an object, so one is left. The numeric sdev costs
    // the list that field alone.
    EXPECT_EQ(list.devices.size(), 1);
    EXPECT_EQ(list.sdev, std::nullopt);
    EXPECT_EQ(list.spk, QString("k"));
    // The two fields of a rekey differ in weight: a dev of the wrong type refuses the control, as
    // in the table above, while a bad sdev is read as not given.
    const auto rekey = std::get<ctl::Rekey>(
        *PayloadCodec::decodeControl(Json::parse(R"({"op":"rekey","dev":"d1","sdev":2})")));
    EXPECT_EQ(rekey.sdev, std::nullopt);

    // Absent fields with a meaning of their own.
    EXPECT_EQ(
        std::get<ctl::Disappear>(*PayloadCodec::decodeControl(Json::parse(R"({"op":"disappear"})"))).sec, 0);
    // Absent and wrong are different cases: without "on" the control reads as off, but with
    // "on":"yes" it is refused.
    EXPECT_FALSE(std::get<ctl::Protect>(*PayloadCodec::decodeControl(Json::parse(R"({"op":"protect"})"))).on);
    // A reaction without an emoji reads the same as one with null. A story reaction has no such
    // form and is refused without its emoji.
    EXPECT_EQ(
        std::get<ctl::React>(*PayloadCodec::decodeControl(Json::parse(R"({"op":"react","target":"w1"})")))
            .emoji,
        std::nullopt);
    // An 8-unit emoji sequence is the longest accepted.
    EXPECT_TRUE(
        PayloadCodec::decodeControl(Json::parse(R"({"op":"story_react","target":"s1","emoji":"👍👍👍👍"})")));
}

// The same values go through three entrances: timerSeconds itself, the ttl of a whole message and
// the sec of a disappear control. They have to agree, or a timer refused in one place would be
// taken in another.
TEST(PayloadCodec, TimersRefuseFractionsAndAreCutToAYear)
{
    struct Case {
        const char* value;
        std::optional<qint64> seconds;
    };
    // nullopt means refused, which is not the same as 0. 60.0 is whole and counts as 60.
    // 18446744073709551615 does not fit a qint64 and would turn into -1 if narrowed first, ending
    // as 0, so the range has to be checked before the conversion; 1e300 needs the same check on
    // the double.
    const Case cases[] = {
        {"60", 60},
        {"0", 0},
        {"-5", 0},
        {"60.0", 60},
        {"31536000", 31536000},
        {"31536001", 31536000},
        {"9223372036854775807", 31536000},
        {"18446744073709551615", 31536000},
        {"1e300", 31536000},
        {"-1e300", 0},
        {"60.5", std::nullopt},
        {"\"60\"", std::nullopt},
        {"true", std::nullopt},
        {"[60]", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PayloadCodec::timerSeconds(Json::parse(c.value)), c.seconds) << c.value;

        // Builds for example {"text":"x","ttl":60.5}. A refused timer takes the whole message with
        // it, text included, so a message is not shown with its timer silently lost.
        const std::optional<Incoming> message = decode(std::string(R"({"text":"x","ttl":)") + c.value + "}");
        EXPECT_EQ(message.has_value(), c.seconds.has_value()) << c.value;
        if (message) {
            EXPECT_EQ(message->ttl, *c.seconds) << c.value;
        }

        const auto control = PayloadCodec::decodeControl(
            Json::parse(std::string(R"({"op":"disappear","sec":)") + c.value + "}"));
        // As with the message, a refused value drops the control, while -5 is accepted and read as
        // 0.
        EXPECT_EQ(control.has_value(), c.seconds.has_value()) << c.value;
        if (control) {
            EXPECT_EQ(std::get<ctl::Disappear>(*control).sec, *c.seconds) << c.value;
        }
    }
}

// Covers the step from seconds to a point in time, and then the two readers that treat a bad timer
// differently from timerSeconds.
TEST(PayloadCodec, ExpiriesSaturateAndMediaTimersFollowTheOneRule)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // An expiry of 0 stands for no expiry, so zero and negative seconds both give it whatever the
    // clock says. Otherwise it is now plus seconds * 1000: 1000 and 60 give 61'000. Unless cut
    // first, 18446744073709551 * 1000 would wrap to -616 in 64 bits. In the last row the timer is
    // short but the sum passes the largest qint64, so it stops there.
    const struct {
        qint64 now, seconds, expiry;
    } sums[] = {
        {1000, 0, 0},
        {1000, -5, 0},
        {1000, 60, 61'000},
        {1000, 18446744073709551, 1000 + kMaxTimerSeconds * 1000}, // a peer's "sec" that overflowed before
        {1000, kMax, 1000 + kMaxTimerSeconds * 1000},
        {kMax - 10, 60, kMax},
    };
    for (const auto& c : sums)
        EXPECT_EQ(expiryMs(c.now, c.seconds), c.expiry) << c.now << " + " << c.seconds;

    // The descriptor of a media message: whole numbers cut to a year; anything else is no timer.
    const struct {
        const char* descriptor;
        qint64 seconds;
    } media[] = {
        {R"({"ttl":60})", 60},
        {R"({"ttl":60.0})", 60},
        {R"({"ttl":1e300})", kMaxTimerSeconds},
        {R"({"ttl":1e19})", kMaxTimerSeconds},
        {R"({"ttl":9.3e15})", kMaxTimerSeconds},
        {R"({"ttl":-3})", 0},
        {R"({"ttl":1.5})", 0},
        {R"({"ttl":"60"})", 0},
        {R"({"ttl":null})", 0},
        {R"({})", 0},
        {R"([60])", 0},
    };
    for (const auto& c : media)
        EXPECT_EQ(PayloadCodec::descriptorTtl(Json::parse(c.descriptor)), c.seconds) << c.descriptor;

    // Timers this system stored itself: fractions cut, then the same range.
    const struct {
        const char* value;
        std::optional<qint64> seconds;
    } stored[] = {{"30.7", 30}, {"1e300", kMaxTimerSeconds}, {"-1e300", 0}, {"-2", 0},
        {"18446744073709551615", kMaxTimerSeconds}, {"\"60\"", std::nullopt}, {"null", std::nullopt}};
    for (const auto& c : stored)
        EXPECT_EQ(PayloadCodec::storedTimerSeconds(Json::parse(c.value)), c.seconds) << c.value;
}

// The expected forms match what JSON.stringify writes in JavaScript: no ".0" on whole numbers, no
// padded exponent and no negative zero.
TEST(PayloadCodec, NumbersOnTheWireTakeTheirShortestForm)
{
    EXPECT_EQ(wire(PayloadCodec::encode(LocationMessage{.mid = "w2-d", .loc = {12.0, 1e-7}})),
        R"({"mid":"w2-d","loc":{"lat":12,"lon":1e-7}})");
    // Negative zero would otherwise show up as -0 or -0.0.
    EXPECT_EQ(wire(PayloadCodec::encode(LocationMessage{.mid = "w2-d", .loc = {-0.0, 28.6139}})),
        R"({"mid":"w2-d","loc":{"lat":0,"lon":28.6139}})");
    // The rule reaches into a descriptor handed in ready-made, nested arrays included: the double
    // 12.0 comes out as 12, and 2.5e-7 keeps its one-digit exponent.
    Json media = Json::object();
    media["kind"] = "voice";
    media["dur"] = 12.0;
    media["peaks"] = Json::array({0.5, 1e21, 2.5e-7});
    EXPECT_EQ(wire(PayloadCodec::encode(MediaMessage{.mid = "w3", .media = media})),
        R"({"mid":"w3","media":{"kind":"voice","dur":12,"peaks":[0.5,1e+21,2.5e-7]}})");
}

// Amounts are shown with two decimals. Rounding works on the shortest decimal text of the double,
// so the result is the one a person expects from the digits they typed.
TEST(PayloadCodec, AmountsRoundHalfAwayFromZeroOnTheirWrittenDigits)
{
    // 0.125 is an exact half and goes up to 0.13, where rounding half to even would give 0.12.
    // 99.995 carries through to 100.00. -0.001 rounds to zero and must lose its minus sign. 1e21
    // is written out in full, without an exponent, and values that are not finite give an empty
    // text.
    const struct {
        double amount;
        const char* text;
    } cases[] = {
        {0.125, "0.13"},
        {0.375, "0.38"},
        {2.675, "2.68"}, // its binary value is just below 2.675; the digits it is written with are not
        {1.005, "1.01"},
        {12.5, "12.50"},
        {250, "250.00"},
        {99.995, "100.00"},
        {0.004, "0.00"},
        {0.005, "0.01"},
        {-0.125, "-0.13"},
        {-0.001, "0.00"},
        {1e-7, "0.00"},
        {123456.789, "123456.79"},
        {1e21, "1000000000000000000000.00"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PayloadCodec::amountText(c.amount), QString::fromLatin1(c.text)) << c.amount;
}

// One key of the wrong type drops the whole message, so later code can rely on the type of any of
// these keys it finds.
TEST(PayloadCodec, AKeyOfTheWrongTypeDropsThePayload)
{
    for (const char* key : {"text", "mid", "reply", "sig", "h"})
        for (const char* value : {"1", "true", "[]", "{}"}) {
            // Gives for example {"mid":"w1","text":1}. When the key under test is mid it stands
            // twice, and the wrong second one still has to sink the payload.
            const std::string text = std::string(R"({"mid":"w1",")") + key + "\":" + value + "}";
            EXPECT_FALSE(decode(text)) << text;
        }
    // These must hold objects. An array or false is refused like any other wrong type, not taken
    // for empty or absent.
    for (const char* key :
        {"ctl", "media", "profile", "loc", "pay", "story", "ss", "grp", "grp_meta", "poll"})
        for (const char* value : {"1", "\"x\"", "[]", "false"}) {
            const std::string text = std::string(R"({"mid":"w1",")") + key + "\":" + value + "}";
            EXPECT_FALSE(decode(text)) << text;
        }

    // null counts as absent; "vo", "v" and "fr" are read leniently and never drop the payload.
    const auto lenient
        = decode(R"({"text":null,"mid":"w1","ctl":null,"ttl":null,"vo":"yes","v":"2","fr":[1]})");
    ASSERT_TRUE(lenient);
    // text keeps the fact that the key was absent, while body falls back to an empty string, so a
    // reader of body needs no check of its own.
    EXPECT_EQ(lenient->text, std::nullopt);
    EXPECT_EQ(lenient->body, QString());
    EXPECT_FALSE(lenient->ctl);
    // "yes" does not count as true, and the version "2" given as a text counts as no version at
    // all.
    EXPECT_FALSE(lenient->viewOnce);
    EXPECT_EQ(lenient->version, std::nullopt);
    EXPECT_FALSE(lenient->franking);

    const auto full = decode(
        R"({"mid":"w1","text":"hi","vo":true,"reply":"r","h":"asha","ttl":60,"sig":"s","grp":{"id":"g","e":1},"grp_meta":{},"poll":{"q":"?","o":[]}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->mid, QString("w1"));
    EXPECT_EQ(full->body, QString("hi"));
    EXPECT_TRUE(full->viewOnce);
    EXPECT_EQ(full->reply, QString("r"));
    EXPECT_EQ(full->handle, QString("asha"));
    EXPECT_EQ(full->ttl, 60);
    EXPECT_EQ(full->sig, QString("s"));
    // Presence is what counts here: an empty grp_meta object is still there, and nothing inside
    // these three is judged by decode.
    EXPECT_TRUE(full->grp && full->grpMeta && full->poll);
}

// Separates bytes that cannot be read at all, which give no message, from valid JSON that is not
// an object, which is shown as text.
TEST(PayloadCodec, BodiesThatAreNotObjectsOrNotJson)
{
    // Not UTF-8 JSON: dropped.
    const std::string refused[] = {
        "",
        "hello",
        R"({"text":"hi"} trailing)",
        R"({"text":"hi",})",
        R"({"text":"hi" /* note */})",
        "{\"text\":\"\xff\xfe\"}",
        "{\"text\":\"\xc3\"}",
        R"({"loc":{"lat":1e999,"lon":0}})", // beyond a double: refused by the parser
        std::string(65, '[') + std::string(65, ']'),
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(decode(text)) << text;

    // JSON that is not an object: every key absent, the body is its text form.
    struct Case {
        std::string text;
        const char* body;
    };
    // A JSON string loses its quotes, an array becomes compact JSON and null becomes an empty
    // body. The 64-level array has no expected body, so for it just the decoding and the route are
    // checked.
    const Case cases[] = {
        {R"("just text")", "just text"},
        {"42", "42"},
        {R"([1,"a"])", "[1,\"a\"]"},
        {"null", ""},
        {std::string(64, '[') + std::string(64, ']'), nullptr},
    };
    for (const Case& c : cases) {
        const auto in = decode(c.text);
        ASSERT_TRUE(in) << c.text;
        if (c.body) {
            EXPECT_EQ(in->body, QString::fromUtf8(c.body)) << c.text;
        }
        // None of the keys that could steer the message elsewhere may appear, which is why the
        // route below ends at Text.
        EXPECT_FALSE(in->mid || in->ctl || in->ss);
        EXPECT_EQ(PayloadCodec::route(*in, false), Route::Text) << c.text;
    }
}

TEST(PayloadCodec, FutureVersionIsFlaggedAndStillRead)
{
    const auto future = decode(R"({"mid":"w1","text":"from the future","v":7,"extra":{"x":1}})");
    ASSERT_TRUE(future);
    // A newer version is a flag beside the content, not a reason to refuse it. The unknown "extra"
    // key does no harm either.
    EXPECT_TRUE(future->futureVersion());
    EXPECT_EQ(future->version, 7);
    EXPECT_EQ(future->body, QString("from the future"));
    EXPECT_EQ(PayloadCodec::route(*future, false), Route::Text);

    EXPECT_FALSE(decode(R"({"text":"x","v":1})")->futureVersion());
    EXPECT_FALSE(decode(R"({"text":"x"})")->futureVersion());
    // 2.0 does not raise the flag, although a timer of 60.0 is taken as a whole number; the two
    // fields are read by different rules.
    EXPECT_FALSE(decode(R"({"text":"x","v":2.0})")->futureVersion());
}

// route looks at which keys are there, not at what is in them, so empty objects are enough for the
// rows below.
TEST(PayloadCodec, DispatchOrderFirstMatchWins)
{
    struct Case {
        const char* payload;
        bool blocked;
        Route route;
    };
    // The order is ss, grp, ctl, then the block, then story, profile, loc, pay, media and last
    // text. The first three win even from a blocked sender, so their own handlers have to deal
    // with the block. A blocked profile is told apart from the rest: {"story":{},"profile":{}}
    // goes to BlockedProfile when blocked, though unblocked the story would win.
    // {"ctl":{"op":"edit"}} is routed as a control even though decodeControl would refuse it for
    // its missing target.
    const Case cases[] = {
        {R"({"ss":{"to":"p"},"grp":{},"ctl":{}})", false, Route::SelfSync},
        // A copy goes where copies are taken (or refused), never read as what else it holds.
        {R"({"ss":{"to":"p"},"text":"hi"})", false, Route::SelfSync},
        {R"({"ss":{"to":"p"},"ctl":{"op":"sshot"}})", true, Route::SelfSync},
        {R"({"grp":{"id":"g","e":1},"ctl":{},"loc":{}})", false, Route::Group},
        {R"({"grp":{"id":"g","e":1}})", true, Route::Group},
        {R"({"ctl":{"op":"edit"},"text":"hi"})", false, Route::Control}, // a control only
        {R"({"ctl":{"op":"sshot"}})", true, Route::Control},
        {R"({"profile":{"remove":true},"text":"hi"})", true, Route::BlockedProfile},
        {R"({"story":{},"profile":{}})", true, Route::BlockedProfile},
        {R"({"story":{}})", true, Route::BlockedDrop},
        {R"({"text":"hi"})", true, Route::BlockedDrop},
        {R"({"story":{},"profile":{},"loc":{},"pay":{},"media":{}})", false, Route::Story},
        {R"({"profile":{},"loc":{},"pay":{},"media":{}})", false, Route::Profile},
        {R"({"loc":{},"pay":{},"media":{}})", false, Route::Location},
        {R"({"pay":{},"media":{}})", false, Route::Pay},
        {R"({"media":{},"text":"caption"})", false, Route::Media},
        {R"({"mid":"w1"})", false, Route::Text},
    };
    for (const Case& c : cases) {
        const auto in = decode(c.payload);
        ASSERT_TRUE(in) << c.payload;
        EXPECT_EQ(PayloadCodec::route(*in, c.blocked), c.route) << c.payload;
    }
}

TEST(PayloadCodec, LocationPaymentAndSelfSyncReaders)
{
    // Read with full precision; the cut to six decimals belongs to locationText below. Whole
    // numbers are accepted as coordinates too.
    EXPECT_EQ(PayloadCodec::decodeLocation(Json::parse(R"({"lat":12.3456789,"lon":-7})"))->lat, 12.3456789);
    EXPECT_EQ(PayloadCodec::decodeLocation(Json::parse(R"({"lat":12,"lon":-7})"))->lon, -7.0);
    // The limits themselves are valid: 90 passes and 90.000001 does not.
    for (const char* edge : {R"({"lat":90,"lon":180})", R"({"lat":-90,"lon":-180})"})
        EXPECT_TRUE(PayloadCodec::decodeLocation(Json::parse(edge))) << edge;
    for (const char* bad :
        {R"({"lat":"12","lon":1})", R"({"lat":1})", R"({"lat":1,"lon":null})", R"({"lat":90.000001,"lon":0})",
            R"({"lat":0,"lon":-180.5})", R"({"lat":1e308,"lon":1e308})", R"({"lat":-1e300,"lon":0})"})
        EXPECT_FALSE(PayloadCodec::decodeLocation(Json::parse(bad))) << bad;

    const auto pay = PayloadCodec::decodePay(Json::parse(R"({"vpa":"a@bank","am":12.5})"));
    ASSERT_TRUE(pay);
    // A numeric amount is taken over as its plain text, "12.5", and is not padded to two decimals
    // as amountText would do.
    EXPECT_EQ(pay->amount, QString("12.5"));
    EXPECT_EQ(pay->note, QString());
    EXPECT_EQ(PayloadCodec::decodePay(Json::parse(R"({"vpa":"a@bank","am":"3.00","note":"tea"})"))->note,
        QString("tea"));
    // A request needs a payee that is a text and not empty, and an amount; just the note may be
    // missing.
    for (const char* bad :
        {R"({"am":"1.00"})", R"({"vpa":"","am":"1.00"})", R"({"vpa":5,"am":"1.00"})", R"({"vpa":"a@bank"})"})
        EXPECT_FALSE(PayloadCodec::decodePay(Json::parse(bad))) << bad;

    const auto copy = PayloadCodec::decodeSelfSync(
        Json::parse(R"({"to":"peer","mid":"w1","text":"hi","vo":true,"ttl":60})"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->to, QString("peer"));
    EXPECT_EQ(copy->mid, QString("w1"));
    EXPECT_TRUE(copy->viewOnce);
    EXPECT_FALSE(copy->grp);
    // An empty "to" is accepted, as the writer leaves it empty for groups, but a missing or
    // numeric one is refused below. The ctl inside is carried along without being checked: this
    // edit has no target and the copy still decodes.
    const auto group = PayloadCodec::decodeSelfSync(
        Json::parse(R"({"to":"","grp":{"id":"g","e":1},"ctl":{"op":"edit"}})"));
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->grp);
    for (const char* bad : {R"({"mid":"w1"})", R"({"to":1})", R"({"to":"p","text":2})"})
        EXPECT_FALSE(PayloadCodec::decodeSelfSync(Json::parse(bad))) << bad;

    EXPECT_EQ(PayloadCodec::amountText(12.5), QString("12.50"));
    // Six decimals with rounding: 12.3456789 becomes 12.345679, and -0.5 is padded to -0.500000.
    EXPECT_EQ(PayloadCodec::locationText(12.3456789, -0.5), QString("12.345679,-0.500000"));
    // The reader is looser than the writer: it ignores spaces around the numbers and does not ask
    // for six decimals.
    const auto place = PayloadCodec::readLocationText(QStringLiteral(" 12.345679, -0.5 "));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->lat, 12.345679);
    EXPECT_EQ(place->lon, -0.5);
    // Exactly two numbers are required, so a third part is refused instead of ignored.
    for (const char* bad : {"", "12.3", "1,2,3", "north,-0.5", "12.3,"})
        EXPECT_FALSE(PayloadCodec::readLocationText(QString::fromUtf8(bad))) << bad;
    EXPECT_EQ(PayloadCodec::payStoredText({"a@bank", "12.50", "tea"}, false),
        QString(R"({"vpa":"a@bank","am":"12.50","note":"tea","paid":false})"));
}

TEST(PayloadCodec, FrankingStampsAndVerifies)
{
    // The bytes 1 to 32. Their base64 form is the "k" in the expected text below, starting with
    // AQID for 1, 2, 3.
    QByteArray key;
    for (int i = 1; i <= 32; ++i)
        key.append(char(i));
    const QByteArray plain = R"({"mid":"w1-dev","text":"hi"})";

    // Tag computed outside with: openssl dgst -sha256 -mac HMAC -macopt hexkey:0102…20
    const QByteArray stamped = PayloadCodec::stamp(plain, key);
    EXPECT_EQ(stamped.toStdString(),
        R"({"mid":"w1-dev","text":"hi","v":1,"fr":{"k":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","t":"2FdHr/bddoXkABl+NtkCozHHtYBd2MiJN+2EHzT1bJ4="}})");

    const auto in = PayloadCodec::decode(stamped);
    ASSERT_TRUE(in);
    // The key travels in the payload as fr.k, so the check needs nothing beyond the decoded
    // message. The answer has three states: true, false for a tag that does not match, and nullopt
    // when there is no usable franking to judge.
    EXPECT_EQ(PayloadCodec::verifyFranking(*in), true);

    // The change leaves valid JSON of the same length, so nothing but the tag can reveal it.
    QByteArray tampered = stamped;
    tampered.replace("\"hi\"", "\"ho\"");
    EXPECT_EQ(PayloadCodec::verifyFranking(*PayloadCodec::decode(tampered)), false);
    EXPECT_EQ(PayloadCodec::verifyFranking(*PayloadCodec::decode(plain)), std::nullopt);
    EXPECT_EQ(
        PayloadCodec::verifyFranking(*PayloadCodec::decode(R"({"v":1,"fr":{"k":"not base64!","t":"x"}})")),
        std::nullopt);

    // The members are written in after the bytes handed in, which stay as they were.
    const QByteArray spaced = "{ \"text\": \"caf\\u00e9\", \"n\": 1e-07 }\n";
    const QByteArray spacedStamp = PayloadCodec::stamp(spaced, key);
    EXPECT_TRUE(spacedStamp.startsWith("{ \"text\": \"caf\\u00e9\", \"n\": 1e-07,\"v\":1,\"fr\":{"))
        << spacedStamp.toStdString();
    EXPECT_EQ(PayloadCodec::verifyFranking(*PayloadCodec::decode(spacedStamp)), true);
    // The new members go in straight after the last value, so the original space, brace and
    // newline still close the text.
    EXPECT_TRUE(spacedStamp.endsWith("\"} }\n")) << spacedStamp.toStdString();
    // With no member before them, the new ones must not start with a comma, or the result would
    // not be JSON.
    EXPECT_EQ(PayloadCodec::stamp("{ }", key).left(10), QByteArray(R"({"v":1,"fr)"));
    EXPECT_EQ(PayloadCodec::verifyFranking(*PayloadCodec::decode(PayloadCodec::stamp("{ }", key))), true);

    // Stamped once only; what is not an object is left as it is.
    EXPECT_EQ(PayloadCodec::stamp(stamped, key), stamped);
    // A "v" of its own is enough to leave the payload alone; it then goes without a tag.
    EXPECT_EQ(PayloadCodec::stamp(R"({"v":1,"text":"x"})", key), QByteArray(R"({"v":1,"text":"x"})"));
    EXPECT_EQ(PayloadCodec::stamp("[1,2]", key), QByteArray("[1,2]"));
    EXPECT_EQ(PayloadCodec::stamp("not json", key), QByteArray("not json"));
}

TEST(PayloadCodec, FrankingHoldsOverTheBytesOfWritersApart)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/state/franking_known.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json known = json::parse(file.readAll());
    // Each stamped payload is kept in the file as a string, not as a nested object, so its
    // spacing, escapes and number forms survive the parsing of the file.
    for (const Json& c : known["cases"]) {
        const std::string stamped = c["stamped"].get<std::string>();
        const std::optional<Incoming> in = decode(stamped);
        ASSERT_TRUE(in) << stamped;
        // An empty optional equals neither true nor false, so a case expected to fail must really
        // be judged false; franking that could not be read does not pass for it.
        EXPECT_EQ(PayloadCodec::verifyFranking(*in), c["holds"].get<bool>()) << c["name"].get<std::string>();
    }
}

// Works on the text and not on a parsed copy, because the bytes that remain must be exactly those
// the sender wrote.
TEST(PayloadCodec, MembersAreCutOutOfTheBytesAsSent)
{
    const struct {
        const char* in;
        std::optional<const char*> out;
    } cases[] = {
        {R"({"a":1,"v":1,"fr":{"k":"x","t":"}"}})", R"({"a":1})"},
        {R"({"v":1,"fr":{},"a":[1,{"v":2}],"b":"\"v\""})", R"({"a":[1,{"v":2}],"b":"\"v\""})"},
        {"{ \"a\" : 1e-07 , \"v\" : 1 , \"b\" : 2 }", "{ \"a\" : 1e-07 , \"b\" : 2 }"},
        {R"({"\u0076":1,"a":"caf\u00e9"})", R"({"a":"caf\u00e9"})"},
        {R"({"v":1,"fr":2})", R"({})"},
        {R"({})", R"({})"},
        {R"([1])", std::nullopt},
        {R"({"a":)", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<QByteArray> out = PayloadCodec::withoutMembers(c.in, {"v", "fr"});
        // Checked before the texts, since *c.out may be read just when both sides have a value.
        ASSERT_EQ(out.has_value(), c.out.has_value()) << c.in;
        if (out) {
            EXPECT_EQ(out->toStdString(), std::string(*c.out)) << c.in;
        }
    }
}

} // namespace
