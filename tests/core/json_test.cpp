#include "core/json.h"
#include "core/json_depth.h"

#include <QFile>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

TEST(Json, CompactOutputKeepsInsertionOrderAndUtf8)
{
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = QStringLiteral("h\u00e9llo \u0905");
    j["m"] = Json::array({true, nullptr, 2.5});
    j["i"] = qint64(1767225600000);
    EXPECT_EQ(json::dump(j),
        QByteArray(
            "{\"z\":1,\"a\":\"h\xc3\xa9llo \xe0\xa4\x85\",\"m\":[true,null,2.5],\"i\":1767225600000}"));
    // Re-encoding what was parsed gives the same bytes.
    EXPECT_EQ(json::dump(json::parse(json::dump(j))), json::dump(j));
    EXPECT_EQ(json::parse(json::dump(j))["a"].get<QString>(), QStringLiteral("h\u00e9llo \u0905"));
}

TEST(Json, NumbersTakeTheFormOfWritersApart)
{
    QFile file(QStringLiteral(QUORVEL_TEST_DATA_DIR "/core/number_forms.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json known = json::parse(file.readAll());
    ASSERT_GE(known["cases"].size(), 30u);
    for (const Json& c : known["cases"]) {
        const std::string in = c["in"].get<std::string>();
        const Json value = json::parse(QByteArray::fromStdString(in));
        ASSERT_TRUE(value.is_number_float()) << in;
        const double number = value.get<double>();
        EXPECT_EQ(json::numberText(number), c["json"].get<std::string>()) << in;
        EXPECT_EQ(json::numberText(number, true), c["plainInteger"].get<std::string>()) << in;
        // Inside a value, and read back to the same number.
        const QByteArray dumped = json::dump(Json::array({number, Json{{"x", number}}}));
        EXPECT_EQ(dumped.toStdString(),
            "[" + c["json"].get<std::string>() + ",{\"x\":" + c["json"].get<std::string>() + "}]");
        const double back = json::parse(dumped)[0].get<double>();
        EXPECT_EQ(back, number == 0 ? 0.0 : number) << in;
    }
    EXPECT_EQ(json::numberText(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json::numberText(std::numeric_limits<double>::infinity()), "null");
    // Integers keep their integer form; texts and keys keep their escapes.
    EXPECT_EQ(json::dump(Json{{"a\n", 1.5}, {"b", Json::array({qint64(-9007199254740993), "\x01"})}}),
        QByteArray(R"({"a\n":1.5,"b":[-9007199254740993,"\u0001"]})"));
    Json bad = Json::array({0.5, std::string("\xff")});
    EXPECT_THROW(json::dump(bad), json::JsonError);
}

TEST(Json, WithoutFloatsTheOutputIsTheLibrarysOwn)
{
    // Plain strings are copied by hand; every other string, key and value goes through the library.
    const std::string awkward[]
        = {"", "plain base64+/=", "quote\"", "back\\slash", "slash/", "tab\t", std::string("nul\0in", 6),
            "\x1f", "\x7f del", "h\xc3\xa9llo", "\xe0\xa4\x85", "\xf0\x9f\x98\x80", " ~"};
    Json all = Json::object();
    Json list = Json::array();
    for (const std::string& text : awkward) {
        all[text] = text;
        list.push_back(Json{{text, Json::array({text, nullptr, true, -1, qint64(1) << 60})}});
    }
    all["list"] = list;
    all["empty"] = Json::object({{"o", Json::object()}, {"a", Json::array()}});
    for (const Json& value : {all, list, Json("x"), Json(awkward[3]), Json(nullptr), Json(false)}) {
        EXPECT_EQ(json::dumpString(value), value.dump(-1, ' ', false, Json::error_handler_t::strict));
        EXPECT_EQ(json::parse(json::dump(value)), value);
    }
    // Invalid UTF-8 is refused in a key as in a value.
    EXPECT_THROW(json::dump(Json{{"\xc3", 1}}), json::JsonError);
    EXPECT_THROW(json::dump(Json::array({"ok", "\xe0\xa4"})), json::JsonError);
}

TEST(Json, MalformedInputIsAClearError)
{
    EXPECT_THROW(json::parse("{\"a\":"), json::JsonError);
    EXPECT_FALSE(json::tryParse("[1,2"));
    EXPECT_TRUE(json::tryParse("[1,2]"));
    Json bad = std::string("\xff\xfe");
    EXPECT_THROW(json::dump(bad), json::JsonError);
}

TEST(Json, TypedReadersTellAbsentFromWrongType)
{
    const Json j
        = json::parse(R"({"s":"x","n":3.9,"neg":-3.9,"big":1e300,"u":18446744073709551615,"b":1,"t":true})");
    EXPECT_EQ(json::optString(j, "s"), QStringLiteral("x"));
    EXPECT_FALSE(json::optString(j, "missing"));
    EXPECT_THROW(json::optString(j, "n"), json::JsonError);
    EXPECT_EQ(json::optInteger(j, "n"), 3);
    EXPECT_EQ(json::optInteger(j, "neg"), -3);
    EXPECT_THROW(json::optInteger(j, "big"), json::JsonError);
    EXPECT_THROW(json::optInteger(j, "u"), json::JsonError);
    EXPECT_THROW(json::optInteger(j, "s"), json::JsonError);
    // The saturating reader takes the nearest end of the range instead.
    EXPECT_EQ(json::optIntegerSaturated(j, "big"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(json::optIntegerSaturated(j, "u"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(
        json::optIntegerSaturated(json::parse(R"({"x":-1e300})"), "x"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(json::optIntegerSaturated(j, "neg"), -3);
    EXPECT_FALSE(json::optIntegerSaturated(j, "missing"));
    EXPECT_THROW(json::optIntegerSaturated(j, "s"), json::JsonError);
    EXPECT_FALSE(json::isTrue(j, "b"));
    EXPECT_TRUE(json::isTrue(j, "t"));
}

TEST(Json, DeepNestingIsRefusedBeforeAnyValueIsBuilt)
{
    auto nested
        = [](int depth, char open, char close) { return QByteArray(depth, open) + QByteArray(depth, close); };
    // Deep enough to exhaust the stack when such a value is copied or written out.
    for (const QByteArray& deep :
        {nested(100000, '[', ']'), QByteArray("{\"a\":").repeated(100000) + "1" + QByteArray(100000, '}')}) {
        EXPECT_THROW(json::parse(deep), json::JsonError);
        EXPECT_FALSE(json::tryParse(deep));
    }
    EXPECT_TRUE(json::tryParse(nested(64, '[', ']')));
    EXPECT_FALSE(json::tryParse(nested(65, '[', ']')));
    // Brackets inside strings, escaped quotes included, are text.
    const QByteArray inText = "[\"" + QByteArray(200, '[') + "\\\"" + QByteArray(200, '{') + "\"]";
    ASSERT_TRUE(json::tryParse(inText));
    EXPECT_EQ(json::tryParse(inText)->at(0).get<std::string>().size(), 401u);
}

namespace {

// The library's own verdict on `text`, with the same depth guard.
std::optional<Json> libraryReads(const QByteArray& text)
{
    if (json::nestsDeeperThan(std::string_view(text.data(), size_t(text.size()))))
        return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// Equal values of the same types (an unsigned 5 and a signed 5 compare equal otherwise), keys in
// the same order.
bool sameValue(const Json& a, const Json& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !sameValue(x.value(), y.value()))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

void expectSameVerdict(const QByteArray& text)
{
    const std::optional<Json> expected = libraryReads(text);
    const std::optional<Json> read = json::tryParse(text);
    ASSERT_EQ(read.has_value(), expected.has_value()) << text.toHex().toStdString();
    if (expected) {
        ASSERT_TRUE(sameValue(*read, *expected)) << text.toHex().toStdString();
        EXPECT_TRUE(sameValue(json::parse(text), *expected));
    } else {
        EXPECT_THROW(json::parse(text), json::JsonError);
    }
}

} // namespace

// The reader takes the forms this system writes itself and hands everything else to the library:
// every text reads as the library reads it, to the same values of the same types, or is refused.
TEST(Json, ReadsEveryTextAsTheLibraryDoes)
{
    const QByteArray frame = R"(["1","7","queue:acc","message:new",{"id":"r-1","from":"acc2","dev":"d1",)"
                             R"("ciphertext":"eyJ0IjoibXNnIiwibXNnIjp7fX0=","ts":1767225600000}])";
    const std::vector<QByteArray> cases{frame, "{}", "[]", " \t\r\n[ 1 , -2 , 0 , -0 ] \n",
        "{\"a\":1,\"a\":[2]}", "{\"b\":1,\"a\":2,\"b\":3}", "\"x\"", "123", "-9223372036854775808",
        "18446744073709551615", "18446744073709551616", "999999999999999999", "1000000000000000000",
        "-999999999999999999", "1.5", "1e3", "-1E-2", "01", "-", "-a", "[1,]", "{\"a\":1,}", "{,}", "[,1]",
        "{\"a\" 1}", "{\"a\":}", "[1 2]", "tru", "true false", "nul", "nullx", "[true,false,null]",
        "\xef\xbb\xbf{}", "\xef\xbb{}", "", "   ", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
        "[\"\\u0000\\u0041\\u00e9\\u20AC\\uffff\"]", "[\"\\ud83d\\ude00\"]", "[\"\\ud83d\"]", "[\"\\ude00\"]",
        "[\"\\u12\"]", "[\"\\x\"]", "[\"\\\"]", "[\"a\x01\"]", "[\"a\x7f\"]", "[\"\x1f\"]",
        "[\"h\xc3\xa9llo \xe0\xa4\x85 \xf0\x9f\x98\x80\"]", "[\"\xc0\xaf\"]", "[\"\xc1\xbf\"]",
        "[\"\xe0\x80\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf0\x80\x80\x80\"]", "[\"\xf4\x90\x80\x80\"]",
        "[\"\xf5\x80\x80\x80\"]", "[\"\xc3\"]", "[\"\xe0\xa4\"]", "[\"\x80\"]", "[\"\xff\"]",
        "\"unterminated", "[1]x", QByteArray("[1]\0", 4), QByteArray("[\"a\0b\"]", 7), "{\"a\":{\"b\":{}}}",
        "{\"\":\"\"}", "[{}]{}"};
    for (const QByteArray& text : cases)
        expectSameVerdict(text);
    // Up to the depth limit and one past it, in arrays and objects.
    for (const int depth : {63, 64, 65}) {
        expectSameVerdict(QByteArray(depth, '[') + QByteArray(depth, ']'));
        expectSameVerdict(QByteArray("{\"a\":").repeated(depth) + "1" + QByteArray(depth, '}'));
    }

    // Random damage to texts of every form: each byte dropped, changed or added, and slices repeated.
    const std::vector<QByteArray> seeds{frame,
        R"({"v":2,"type":"text","text":"h\u00e9 \"q\" \\ \n","mid":"m-1","ttl":-5,"vo":false,"n":null,)"
        R"("f":[1.25,-3e2,0.0],"big":123456789012345678901234,"x":{"y":[[],{}]}})",
        "{ \"a\" : [ 1 , \"\xe2\x82\xac\xf0\x9f\x98\x80\" , { \"b\" : true } ] }",
        // Long texts, read eight bytes at a time between the bytes that need a look.
        R"(["eyJ0IjoibXNnIiwibXNnIjp7fX0eyJ0IjoibXNnIiwibXNnIjp7fX0+/w==","abcdefgh\"ijklmnopqrstuvwx\u00e9yz)"
        "0123456789\xc3\xa9" "ABCDEFGHIJKLMNOP\"]"};
    const QByteArray alphabet
        = QByteArray("{}[],:\"\\ -0123456789eE.+tfnul/bru\x01\x7f\x80\xc3\xed\xf0\xff", 40);
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        QByteArray text = seeds[random() % seeds.size()];
        for (int edits = 1 + int(random() % 3); edits > 0 && !text.isEmpty(); --edits) {
            const qsizetype at = qsizetype(random() % quint32(text.size()));
            const char byte = alphabet[qsizetype(random() % quint32(alphabet.size()))];
            switch (random() % 4) {
            case 0:
                text.remove(at, 1);
                break;
            case 1:
                text[at] = byte;
                break;
            case 2:
                text.insert(at, byte);
                break;
            default:
                text.insert(at, text.mid(at, qsizetype(random() % 8)));
                break;
            }
        }
        expectSameVerdict(text);
        if (HasFatalFailure())
            return;
    }
}
