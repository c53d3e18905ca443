// Mentions as tables: the word at the caret, what the composer offers for it, the completion and its
// caret, and which parts of a text become chips.
#include "screens/conversation/mentions.h"

#include <gtest/gtest.h>

using namespace mentions;

namespace {

using Candidate = ConversationBook::MentionCandidate;

TEST(Mentions, WordAtTheCaret)
{
    struct Case {
        QString text;
        int anchor, caret;
        std::optional<int> start;
        QString word;
    };
    const QString arabic = QStringLiteral("\u0645\u0631\u062D\u0628\u0627 :\u0633\u0627\u0631\u0629");
    const Case cases[] = {
        {QStringLiteral(":ann"), 4, 4, 0, QStringLiteral(":ann")},
        {QStringLiteral("hi :a"), 5, 5, 3, QStringLiteral(":a")},
        // The middle of the text: only up to the caret.
        {QStringLiteral("hi :annabel there"), 7, 7, 3, QStringLiteral(":ann")},
        {QStringLiteral("line\n:b"), 7, 7, 5, QStringLiteral(":b")},
        {QStringLiteral("a:b"), 3, 3, 0, QStringLiteral("a:b")},
        {QStringLiteral("hi "), 3, 3, 3, QString()},
        // Right-to-left text is walked in logical order like any other.
        {arabic, int(arabic.size()), int(arabic.size()), 6, arabic.mid(6)},
        // A selection, or a caret outside the text, opens nothing.
        {QStringLiteral(":ann"), 1, 4, std::nullopt, {}},
        {QStringLiteral(":ann"), 9, 9, std::nullopt, {}},
        {QStringLiteral(":ann"), -1, -1, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const std::optional<Word> word = wordAt(c.text, c.anchor, c.caret);
        ASSERT_EQ(word.has_value(), c.start.has_value()) << c.text.toStdString();
        if (word) {
            EXPECT_EQ(word->start, *c.start) << c.text.toStdString();
            EXPECT_EQ(word->text, c.word) << c.text.toStdString();
        }
    }
}

TEST(Mentions, SuggestionsKeepEachAccountAndTheGroupFlag)
{
    const QList<Candidate> members{{QStringLiteral("acct-1"), QStringLiteral("Sam")},
        {QStringLiteral("acct-2"), QStringLiteral("Sam")},
        {QStringLiteral("acct-3"), QStringLiteral("sara")}};
    QStringList asked;
    const auto candidates = [&](const QString& prefix) {
        asked << prefix;
        QList<Candidate> out;
        for (const Candidate& c : members) {
            if (c.handle.toLower().startsWith(prefix.toLower()))
                out << c;
        }
        return out;
    };
    // Two members share a handle: each suggestion keeps its own account.
    const QList<MentionItem> sams
        = suggestionsFor(QStringLiteral(":sam"), QStringLiteral("Friends"), candidates);
    ASSERT_EQ(sams.size(), 2);
    EXPECT_EQ(sams[0],
        (MentionItem{QStringLiteral("Sam"), QStringLiteral("Sam"), QStringLiteral("acct-1"), false}));
    EXPECT_EQ(sams[1].accountId, QStringLiteral("acct-2"));
    EXPECT_EQ(suggestionsFor(QStringLiteral(":"), QStringLiteral("Friends"), candidates).size(), 3);

    // "::" offers the group (in a group only) and never falls back to people.
    EXPECT_EQ(suggestionsFor(QStringLiteral("::fr"), QStringLiteral("Friends"), candidates),
        (QList<MentionItem>{{QStringLiteral("Friends"), QStringLiteral("Friends"), std::nullopt, true}}));
    EXPECT_EQ(suggestionsFor(QStringLiteral("::"), QStringLiteral("Friends"), candidates).size(), 1);
    EXPECT_TRUE(suggestionsFor(QStringLiteral("::x"), QStringLiteral("Friends"), candidates).isEmpty());
    EXPECT_TRUE(suggestionsFor(QStringLiteral("::"), std::nullopt, candidates).isEmpty());
    EXPECT_TRUE(suggestionsFor(QStringLiteral("hello"), QStringLiteral("Friends"), candidates).isEmpty());
    EXPECT_EQ(asked, (QStringList{QStringLiteral("sam"), QString()}));
}

TEST(Mentions, CompletionReplacesTheWordAndPlacesTheCaret)
{
    const MentionItem ann{QStringLiteral("Ann"), QStringLiteral("Ann"), QStringLiteral("acct"), false};
    const MentionItem group{QStringLiteral("Friends"), QStringLiteral("Friends"), std::nullopt, true};
    struct Case {
        QString text;
        int anchor, caret;
        MentionItem item;
        std::optional<QString> result;
        int newCaret;
    };
    const Case cases[] = {
        {QStringLiteral("hi :a"), 3, 5, ann, QStringLiteral("hi :Ann "), 8},
        {QStringLiteral(":a and more"), 0, 2, ann, QStringLiteral(":Ann  and more"), 5},
        {QStringLiteral("::fr"), 0, 4, group, QStringLiteral("::Friends "), 10},
        // The caret before the word, past the text, or no word open: nothing changes.
        {QStringLiteral("hi :a"), 3, 2, ann, std::nullopt, 0},
        {QStringLiteral("hi :a"), 3, 9, ann, std::nullopt, 0},
        {QStringLiteral("hi :a"), -1, 5, ann, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const std::optional<Applied> applied = apply(c.text, c.anchor, c.caret, c.item);
        ASSERT_EQ(applied.has_value(), c.result.has_value()) << c.text.toStdString();
        if (applied) {
            EXPECT_EQ(applied->text, *c.result);
            EXPECT_EQ(applied->caret, c.newCaret);
        }
    }
}

TEST(Mentions, ChipsOfKnownHandlesAndTheGroup)
{
    const QMap<QString, QString> both{
        {QStringLiteral("ann"), QStringLiteral("a1")}, {QStringLiteral("annabel"), QStringLiteral("a2")}};
    const QMap<QString, QString> annOnly{{QStringLiteral("ann"), QStringLiteral("a1")}};
    struct Case {
        QString text;
        QMap<QString, QString> handles;
        std::optional<QString> group;
        QList<Span> spans;
    };
    const Case cases[] = {
        {QStringLiteral("hello :ANN"), annOnly, std::nullopt, {{6, 4, false, QStringLiteral("a1")}}},
        {QStringLiteral(":annabel"), both, std::nullopt, {{0, 8, false, QStringLiteral("a2")}}},
        // Only "ann" known: the chip covers ":ann", "abel" stays plain.
        {QStringLiteral(":annabel"), annOnly, std::nullopt, {{0, 4, false, QStringLiteral("a1")}}},
        {QStringLiteral("a:ann"), annOnly, std::nullopt, {}},
        {QStringLiteral("x\n:ann y"), annOnly, std::nullopt, {{2, 4, false, QStringLiteral("a1")}}},
        {QStringLiteral("hi ::friends and :ann"), annOnly, QStringLiteral("Friends"),
            {{3, 9, true, QString()}, {17, 4, false, QStringLiteral("a1")}}},
        // "::" outside a group, or with another name, is no chip.
        {QStringLiteral("::friends"), annOnly, std::nullopt, {}},
        {QStringLiteral("::family"), annOnly, QStringLiteral("Friends"), {}},
        {QStringLiteral(":bob says :: hi"), {}, std::nullopt, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spansOf(c.text, c.handles, c.group), c.spans) << c.text.toStdString();
}

} // namespace
