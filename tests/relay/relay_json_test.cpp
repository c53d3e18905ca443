// The relay's own JSON reading and writing give exactly what the JSON library gives: the same value
// and value types for every text, malformed ones included, and the same bytes for every value.
#include "relay_json.h"
#include "relay_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using relay::Json;

namespace {

// Equal values of the same types all the way down (5 read as unsigned is not 5 read as signed).
bool sameValue(const Json& a, const Json& b)
{
    if (a.type() != b.type() || a != b)
        return false;
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i]))
                return false;
        }
    }
    if (a.is_object()) {
        auto x = a.begin();
        for (auto y = b.begin(); y != b.end(); ++x, ++y) {
            if (x.key() != y.key() || !sameValue(x.value(), y.value()))
                return false;
        }
    }
    return true;
}

std::string libraryDump(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const std::vector<std::string> kTexts = {
    // frames as clients send them
    R"(["1","2","queue:3f1c","message:send",{"to":"ab-cd","ciphertext":"AAAA+/==","type":"seal"}])",
    R"(["1","7","queue:x","message:ack",{"id":"0a1b"}])",
    R"([null,"3","phoenix","heartbeat",{}])",
    " \t\r\n[ 1 , -2 , 0 , -0 , true , false , null , [ ] , { } ] \n",
    R"({"a":1,"b":{"c":[1,2,{"d":"e"}]},"a":2})", // a repeated key
    R"(999999999999999999)",
    R"(-999999999999999999)",
    // what the library alone reads
    R"(["é","\u00e9","tab\there","quote\"","back\\slash"])",
    R"([1.5,1e3,-2E-2,12345678901234567890,-12345678901234567890,0.0])",
    "\xEF\xBB\xBF[1]", // a byte order mark
    // malformed text
    "",
    "   ",
    "[1,]",
    "[01]",
    "[-]",
    "[1 2]",
    R"({"a" 1})",
    R"({"a":1,})",
    R"({1:2})",
    "[\"a\x01b\"]", // a control character inside text
    "[\"\xC3\"]", // cut-off UTF-8
    "[1]x",
    "[1]]",
    "tru",
    "nul",
    "[\"open",
    std::string("[\"a\0b\"]", 7),
};

TEST(RelayJson, ReadsEveryTextAsTheLibraryDoes)
{
    for (const std::string& text : kTexts) {
        const Json library = Json::parse(text, nullptr, false);
        const Json ours = relay::parseJson(text);
        EXPECT_EQ(ours.is_discarded(), library.is_discarded()) << text;
        if (!library.is_discarded()) {
            EXPECT_TRUE(sameValue(ours, library)) << text;
        }
    }
}

TEST(RelayJson, WritesEveryValueAsTheLibraryDoes)
{
    std::vector<Json> values;
    for (const std::string& text : kTexts) {
        const Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded())
            values.push_back(parsed);
    }
    Json message = {{"id", "0a1b2c"}, {"from", "3f1c"}, {"ciphertext", std::string(1000, 'x') + "+/="},
        {"type", "seal"}, {"ts", std::int64_t(1765000000000)}};
    values.push_back(message);
    values.push_back(Json::array({"plain", "ctl\x01\x1f", "del\x7f", "invalid \xFF\xC3 utf-8",
        "\"\\/\b\f\n\r\t", "naïve ✓", std::string("nul\0in", 6)}));
    values.push_back({{"ké\xFFy", 1}, {"", Json::object()}, {"k\"", Json::array()}});
    values.push_back(Json(std::numeric_limits<std::int64_t>::min()));
    values.push_back(Json(std::numeric_limits<std::uint64_t>::max()));
    values.push_back(Json(-0.0));
    values.push_back(Json(3.14159));
    values.push_back(Json::binary({1, 2, 3}));
    for (const Json& value : values)
        EXPECT_EQ(relay::dumpJson(value), libraryDump(value)) << libraryDump(value);
}

} // namespace

namespace {

// A sent message's log record is written out without building it: the same line as the record's.
TEST(RelayJson, MessageRecordTextIsTheRecordWrittenOut)
{
    const Json message = {{"id", "0a1b"}, {"from", "3f1c"}, {"ciphertext", "naïve \"quoted\""}, {"ts", 17}};
    const std::vector<std::vector<std::string>> keySets = {{}, {"dev-1"}, {"dev-1", "d\"2", ""}};
    for (const auto& keys : keySets) {
        for (const bool backlog : {false, true}) {
            EXPECT_EQ(relay::RelayState::messageRecordText("acc\xFF", keys, backlog, libraryDump(message)),
                libraryDump(relay::RelayState::messageRecord("acc\xFF", keys, backlog, message)));
        }
    }
    // So is an acknowledgement's.
    for (const std::string device : {"dev-1", "", "d\"2\xFF"}) {
        EXPECT_EQ(relay::RelayState::ackRecordText("acc\xFF", device, "0a\\1b"),
            libraryDump(relay::RelayState::ackRecord("acc\xFF", device, "0a\\1b")));
    }
}

// Text is looked through sixteen, then eight bytes at a time: a byte that must be escaped, replaced or
// left to the library is found wherever it falls in or across those blocks, in text of any length.
TEST(RelayJson, FindsEveryByteThatIsNotPlainWhereverItFalls)
{
    const std::vector<std::string> bytes
        = {std::string(1, '\0'), "\x1f", " ", "\"", "\\", "\x7f", "\x80", "\xC3\xA9", "\xFF", "~"};
    for (size_t length = 1; length <= 42; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (const std::string& byte : bytes) {
                std::string text(length, 'a');
                text.replace(at, 1, byte);
                EXPECT_EQ(relay::dumpJson(Json(text)), libraryDump(Json(text))) << length << ' ' << at;
                const std::string quoted = '"' + text + '"';
                const Json library = Json::parse(quoted, nullptr, false);
                const Json ours = relay::parseJson(quoted);
                ASSERT_EQ(ours.is_discarded(), library.is_discarded()) << length << ' ' << at;
                if (!library.is_discarded()) {
                    EXPECT_TRUE(sameValue(ours, library)) << length << ' ' << at;
                }
            }
        }
        // A string cut short at any point ends nowhere.
        EXPECT_TRUE(relay::parseJson('"' + std::string(length, 'a')).is_discarded());
    }
}

// Outside input nested deeper than the depth guard allows is refused whichever parser would read it;
// as deep as it allows is read.
TEST(RelayJson, OutsideInputIsHeldToTheDepthGuard)
{
    for (const std::string inner : {"1", "\"\\u00e9\"", "1.5"}) { // the fast parser's, then the library's
        const std::string allowed = std::string(64, '[') + inner + std::string(64, ']');
        const std::string deeper = '[' + allowed + ']';
        EXPECT_TRUE(sameValue(relay::parseOutsideJson(allowed), Json::parse(allowed))) << inner;
        EXPECT_TRUE(relay::parseOutsideJson(deeper).is_discarded()) << inner;
        EXPECT_FALSE(relay::parseJson(deeper).is_discarded()) << inner;
    }
    EXPECT_TRUE(relay::parseOutsideJson(std::string(100000, '[')).is_discarded());
    EXPECT_TRUE(relay::parseOutsideJson("[1,]").is_discarded());
}

// Emptying a value before it goes: a frame, a message and a value nested far deeper than either
// (from a state file, say) all end empty, the deep one without running out of stack.
TEST(RelayJson, ReleasingEmptiesAnyValue)
{
    std::vector<Json> values;
    values.push_back(relay::parseJson(R"(["1","2","queue:a","message:send",{"to":"b","x":[{"y":[1]}]}])"));
    values.push_back(Json{{"id", "m1"}, {"ciphertext", std::string(2000, 'c')}, {"ts", 1}});
    Json deep = Json::array();
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        outer.push_back("x");
        deep = std::move(outer);
    }
    values.push_back(std::move(deep));
    for (Json& value : values) {
        const bool array = value.is_array();
        relay::releaseJson(value);
        EXPECT_TRUE(value.empty());
        EXPECT_EQ(value.is_array(), array);
    }
    relay::ReleasedJson scalar(Json("text")); // left as it is, freed as usual
    EXPECT_EQ(scalar.json, "text");
}

} // namespace
