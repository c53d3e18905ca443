// The signed form of group metadata: canonical JSON bytes, signatures over them, the epoch bound and the
// bounds a peer's names and descriptions are read with.
#include "core/codec.h"
#include "crypto/quorvel_identity.h"
#include "state/groups/group_canonical.h"

#include <gtest/gtest.h>

namespace {

// Runs the groupmeta functions on plain inputs with known results, mostly as tables whose rows are
// named by SCOPED_TRACE when one fails. JSON text enters through parsed(), so the cases also cover
// what parsing does to numbers and escapes before canonicalJson, sign or verify sees the value.
// The signature cases rest on the canonical bytes: one object has to give the same bytes whatever
// its key order or number notation. Each test builds its own inputs and keys, so they can run in
// any order.
Json parsed(const char* text)
{
    return json::parse(QByteArray(text));
}

TEST(GroupCanonical, KnownAnswers)
{
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    // The number row walks the integer edges. 18446744073709551615 is the largest unsigned 64-bit
    // value and keeps every digit; one more becomes a double and comes out as
    // 18446744073709552000. 9007199254740993 (2^53 + 1) would end in 2 if it passed through a
    // double. Negative zero loses its sign, and 1e-7 keeps its exponent.
    const Case cases[] = {
        {"keys sorted at every depth, no white space", R"({"b": 1, "a": [ {"d": true, "c": null}, [2, 1] ]})",
            R"({"a":[{"c":null,"d":true},[2,1]],"b":1})"},
        {"escapes: quote, backslash, control characters; slash and non-ASCII as themselves",
            "{\"k\": \"q\\\"\\\\\\n\\t\\u0001\\u001f/\xC3\xA9\xF0\x9F\x98\x80\\u007f\"}",
            "{\"k\":\"q\\\"\\\\\\n\\t\\u0001\\u001f/\xC3\xA9\xF0\x9F\x98\x80\x7F\"}"},
        // U+1F600 (UTF-16 D83D DE00) sorts before U+FF01 by code units, after it by UTF-8 bytes.
        {"keys ordered by UTF-16 code units",
            "{\"\xEF\xBC\x81\": 1, \"\xF0\x9F\x98\x80\": 2, \"Z\": 3, \"a\": 4}",
            "{\"Z\":3,\"a\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}"},
        {"scalars", R"([true, false, null, -7, 0, "", {}, []])", R"([true,false,null,-7,0,"",{},[]])"},
        // Integers past what 64 bits hold are read as doubles: still written in decimal digits.
        {"numbers in decimal",
            "[1e21, 1000000000000000000000, 18446744073709551615, 18446744073709551616, 9007199254740993, "
            "-1.5e22, 12.0, -0.0, 0.5, 1e-7]",
            "[1000000000000000000000,1000000000000000000000,18446744073709551615,18446744073709552000,"
            "9007199254740993,-15000000000000000000000,12,0,0.5,1e-7]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupmeta::canonicalJson(parsed(c.input)), QByteArray(c.expected));
    }
}

TEST(GroupCanonical, SignAndVerify)
{
    // The key pair is new on each run, so the test checks verdicts and lengths rather than fixed
    // signature bytes.
    const QuorvelIdentity identity = QuorvelIdentity::generate();
    const QString key = codec::base64(identity.signingPub());
    const Json meta = parsed(
        R"({"name":"Trip \u00e9","members":["a","b"],"admins":["a"],"op":"rename","by":"a","desc":""})");
    const std::optional<QString> sig = groupmeta::sign(identity, meta);
    ASSERT_TRUE(sig);
    EXPECT_EQ(codec::tryFromBase64(*sig)->size(), 64);
    EXPECT_EQ(groupmeta::verify(key, meta, *sig), groupmeta::Verdict::ok);
    // The same object written in another key order is the same signed text.
    const Json reordered = parsed(
        R"({"desc":"","by":"a","op":"rename","admins":["a"],"members":["a","b"],"name":"Trip \u00e9"})");
    EXPECT_EQ(groupmeta::verify(key, reordered, *sig), groupmeta::Verdict::ok);

    // A copy, because the checks below still need the signed meta unchanged.
    Json changed = meta;
    changed["members"].push_back("c");
    EXPECT_EQ(groupmeta::verify(key, changed, *sig), groupmeta::Verdict::bad);
    // A well-formed key that did not sign gives bad; malformed is kept for input that cannot be a
    // key or signature at all.
    const QString otherKey = codec::base64(QuorvelIdentity::generate().signingPub());
    EXPECT_EQ(groupmeta::verify(otherKey, meta, *sig), groupmeta::Verdict::bad);
    EXPECT_EQ(groupmeta::verify(key, meta, QStringLiteral("not base64!")), groupmeta::Verdict::malformed);
    // Valid base64, but one byte short of the 64 a signature has.
    EXPECT_EQ(
        groupmeta::verify(key, meta, codec::base64(QByteArray(63, 'x'))), groupmeta::Verdict::malformed);
    EXPECT_EQ(
        groupmeta::verify(codec::base64(QByteArray(31, 'k')), meta, *sig), groupmeta::Verdict::malformed);

    // A signer that writes a large number in digits: its signature holds here, whatever form the
    // number took on the way.
    const QByteArray signedText = R"({"members":["a"],"n":1000000000000000000000,"name":"x"})";
    // Signs the raw bytes directly instead of going through groupmeta::sign, so verify has to
    // rebuild exactly this text: sorted keys, no spaces, and 1e21 written as 1 with 21 zeros.
    const QString outside = codec::base64(identity.sign(signedText));
    EXPECT_EQ(groupmeta::verify(key, parsed(R"({"name":"x","members":["a"],"n":1e21})"), outside),
        groupmeta::Verdict::ok);
}

TEST(GroupCanonical, EpochIsABoundedInteger)
{
    struct Case {
        Json value;
        std::optional<qint64> expected;
    };
    // Null counts as epoch 0, while a wrong type gives no value. A double passes when it is whole
    // (7.0, not 1.5), and kMaxEpoch itself is still allowed. 1e300 and the largest unsigned value
    // do not fit a qint64, so the range has to be checked before any conversion.
    const Case cases[] = {
        {Json(), 0},
        {Json(0), 0},
        {Json(7), 7},
        {Json(7.0), 7},
        {Json(groupmeta::kMaxEpoch), groupmeta::kMaxEpoch},
        {Json(groupmeta::kMaxEpoch + 1), std::nullopt},
        {Json(std::uint64_t(18446744073709551615ULL)), std::nullopt},
        {Json(1e300), std::nullopt},
        {Json(-1), std::nullopt},
        {Json(1.5), std::nullopt},
        {Json("3"), std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(groupmeta::epochFrom(c.value), c.expected);
    }
}

TEST(GroupCanonical, NamesAndDescriptionsAreReadWithinTheDialogsBounds)
{
    // Right-to-left override: shown with it, the name "invoice" + mark + "gnp.exe" would read as
    // "invoiceexe.png".
    const QString rlo(QChar(0x202E));
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    struct Case {
        const char* name;
        QString raw;
        QString expected;
    };
    // In the last row the text is one unit over the limit. A plain cut would leave half of the
    // surrogate pair, so the whole character goes and the result is one unit shorter than the
    // limit.
    const Case names[] = {
        {"plain, trimmed", QStringLiteral("  Trip  "), QStringLiteral("Trip")},
        {"an override cannot turn the name around",
            QStringLiteral("invoice") + rlo + QStringLiteral("gnp.exe"), QStringLiteral("invoicegnp.exe")},
        {"isolates, embeddings and controls dropped",
            QStringLiteral("a") + QChar(0x2067) + QChar(0x202B) + QStringLiteral("b\n\t") + QChar(0x7F)
                + QStringLiteral("c") + QChar(0x2069),
            QStringLiteral("abc")},
        {"only controls", rlo + QStringLiteral("\n "), QString()},
        {"cut at the limit", QString(135'000, QLatin1Char('x')) + rlo,
            QString(groupmeta::kMaxNameChars, QLatin1Char('x'))},
        {"never between the halves of a character",
            QString(groupmeta::kMaxNameChars - 1, QLatin1Char('x')) + face,
            QString(groupmeta::kMaxNameChars - 1, QLatin1Char('x'))},
    };
    for (const Case& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupmeta::nameFrom(c.raw), c.expected);
    }
    // A description keeps its lines, loses its direction marks and is cut at its own limit.
    EXPECT_EQ(groupmeta::descriptionFrom(QStringLiteral(" one\n") + rlo + QStringLiteral("two ")),
        QStringLiteral("one\ntwo"));
    // The limit counts UTF-16 units, as QString::size does.
    EXPECT_EQ(groupmeta::descriptionFrom(QString(10'000, QLatin1Char('d'))).size(),
        groupmeta::kMaxDescriptionChars);
}

} // namespace
