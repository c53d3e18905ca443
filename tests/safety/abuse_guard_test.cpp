/*
 * Runs texts in Latin and Devanagari script through the filter and compares the verdicts with a
 * table, once by bare evaluation and once through the shared instance, which have to agree up to
 * the length limit. Normalisation is checked first against fixed results and then against a slower
 * step-by-step model fed with random texts. The last tests cover the length limit and the bounded
 * cache. The instance outlives each test, so nothing here relies on its cache starting empty.
 */
#include "safety/abuse_guard.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace {

struct Case {
    const char* label;
    QString text;
    bool flagged;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case; without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.label;
}

class AbuseGuardCases : public ::testing::TestWithParam<Case> { };

TEST_P(AbuseGuardCases, Verdict)
{
    const Case& c = GetParam();
    EXPECT_EQ(AbuseGuard::_evaluate(c.text), c.flagged) << c.label;
    EXPECT_EQ(AbuseGuard::instance().flags(c.text), c.flagged) << c.label;
}

// The cases are named by index, case0, case1 and so on, since GoogleTest accepts only letters,
// digits and underscores in a parameter name and the labels contain spaces and commas.
INSTANTIATE_TEST_SUITE_P(Table, AbuseGuardCases,
    ::testing::Values(
        // Substitutions and case.
        Case{"star for u, capitals", QStringLiteral("F*CK"), true},
        Case{"one for i", QStringLiteral("b1tch"), true},
        Case{"bang for i inside a phrase", QStringLiteral("I will k!ll you"), true},
        Case{"dollar and at", QStringLiteral("@$$hole"), true},
        Case{"hash removed", QStringLiteral("sl#ut"), true},
        // Repeated letters: three or more collapse, two stay.
        Case{"five u", QStringLiteral("fuuuuuck"), true}, Case{"two u", QStringLiteral("fuuck"), false},
        // Whole words and phrases only.
        Case{"word inside a longer word", QStringLiteral("a prickly cactus"), false},
        Case{"starts with a phrase", QStringLiteral("kyss me"), false},
        Case{"phrase as a separate word", QStringLiteral("just kys already"), true},
        Case{"phrase across punctuation", QStringLiteral("go... die"), true},
        Case{"phrase with punctuation around", QStringLiteral("You should die."), true},
        Case{"phrase inside words first, then alone", QStringLiteral("kyss or kys"), true},
        Case{"phrase joined to the word before", QStringLiteral("ago die"), false},
        Case{"phrase joined to the word after", QStringLiteral("go dies"), false},
        Case{"ordinary sentence", QStringLiteral("See you at 5, bring snacks"), false},
        // Compounds match inside the text with spaces removed.
        Case{"spaced letters", QStringLiteral("k i l l y o u r s e l f"), true},
        Case{"compound inside a word", QStringLiteral("ugh-drinkbleach-now"), true},
        Case{"hindi latin compound", QStringLiteral("jake mar ja"), true},
        // Devanagari survives normalisation.
        Case{"devanagari word", QStringLiteral("तू चूतिया है"), true},
        Case{"devanagari word with nukta", QStringLiteral("भड़वा..."), true},
        Case{"devanagari phrase", QStringLiteral("जाके मर जा"), true},
        Case{"devanagari phrase with candrabindu", QStringLiteral("तेरी माँ की"), true},
        Case{"devanagari harmless", QStringLiteral("नमस्ते दोस्त"), false},
        // Other scripts become spaces and cannot join letters across them.
        Case{"accented letters split words", QStringLiteral("fuéck"), false}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(AbuseGuard, NormalizeAppliesEveryStep)
{
    // The star vanishes, the tab turns into a space, each bang becomes an i and the outer spaces
    // are trimmed, which leaves "fck youii".
    EXPECT_EQ(AbuseGuard::_normalize(QStringLiteral("  F*CK\tyou!!  ")), QStringLiteral("fck youii"));
    EXPECT_EQ(AbuseGuard::_normalize(QStringLiteral("h3ll0 W0rld 2+2")), QStringLiteral("hello world 2t2"));
    EXPECT_EQ(AbuseGuard::_normalize(QStringLiteral("नमस्ते, दोस्त")), QStringLiteral("नमस्ते दोस्त"));
    EXPECT_EQ(AbuseGuard::_normalize(QStringLiteral("€%&")), QString());
}

// Normalizing in one pass gives what replacing each substitution over the whole text in turn, then
// blanking what is not allowed, gives: on random texts of the characters that matter.
TEST(AbuseGuard, NormalizeInOnePassAsInTurn)
{
    // No replacement is itself a character to be replaced, so the order of the pairs has no effect
    // and a single pass can reach the same result.
    const std::pair<QChar, QString> substitutions[] = {{u'@', "a"}, {u'$', "s"}, {u'0', "o"}, {u'1', "i"},
        {u'!', "i"}, {u'3', "e"}, {u'4', "a"}, {u'5', "s"}, {u'7', "t"}, {u'+', "t"}, {u'*', ""}, {u'#', ""}};
    const auto inTurn = [&](const QString& text) {
        QString s = text.toLower();
        for (const auto& [from, to] : substitutions)
            s.replace(from, to);
        for (QChar& c : s) {
            const char16_t u = c.unicode();
            if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= 0x0900 && u <= 0x097F)
                    || u == u' '))
                c = u' ';
        }
        return s.simplified();
    };
    // The emoji takes two UTF-16 units and the texts are drawn unit by unit, so halves of a
    // surrogate pair turn up alone as well.
    const QString alphabet
        = QStringLiteral("@$01!34 57+*#aZsOI\t\n,.-éÉİअ्€") + QString::fromUtf16(u"\U0001F600");
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        for (int n = int(random() % 24); n > 0; --n)
            text += alphabet.at(qsizetype(random() % quint32(alphabet.size())));
        ASSERT_EQ(AbuseGuard::_normalize(text), inTurn(text)) << text.toStdString();
    }
}

TEST(AbuseGuard, LengthBoundAndEmptyText)
{
    auto& guard = AbuseGuard::instance();
    EXPECT_FALSE(guard.flags(QString()));

    QString atLimit = QStringLiteral("fuck ");
    // Five characters plus 3995 times a make exactly 4000, and the space keeps the flagged word
    // apart from the padding.
    atLimit += QString(AbuseGuard::kMaxLength - atLimit.size(), u'a');
    ASSERT_EQ(atLimit.size(), 4000);
    EXPECT_TRUE(guard.flags(atLimit));

    const QString overLimit = atLimit + u'a';
    // The evaluation itself has no such limit and still finds the word in 4001 characters; it is
    // flags() that lets longer texts pass.
    EXPECT_TRUE(AbuseGuard::_evaluate(overLimit));
    EXPECT_FALSE(guard.flags(overLimit));
}

TEST(AbuseGuard, CacheIsBoundedAndKeepsVerdicts)
{
    auto& guard = AbuseGuard::instance();
    for (int i = 0; i < 1000; ++i) {
        guard.flags(QStringLiteral("message number %1").arg(i));
        ASSERT_LE(guard.cacheSize(), AbuseGuard::kCacheLimit + 1);
    }
    EXPECT_TRUE(guard.flags(QStringLiteral("drink bleach")));
    EXPECT_TRUE(guard.flags(QStringLiteral("drink bleach")));
    EXPECT_FALSE(guard.flags(QStringLiteral("drink water")));
}

} // namespace
