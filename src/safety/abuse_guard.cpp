#include "safety/abuse_guard.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

// Applied in this order; an empty replacement removes the character.
const std::array<std::pair<QChar, QStringView>, 12> kSubstitutions{{
    {u'@', u"a"},
    {u'$', u"s"},
    {u'0', u"o"},
    {u'1', u"i"},
    {u'!', u"i"},
    {u'3', u"e"},
    {u'4', u"a"},
    {u'5', u"s"},
    {u'7', u"t"},
    {u'+', u"t"},
    {u'*', u""},
    {u'#', u""},
}};

// A word of the prepared text equal to one of these flags the text.
const QSet<QString>& words()
{
    static const QSet<QString> list{
        QStringLiteral("fuck"),
        QStringLiteral("fucker"),
        QStringLiteral("fucking"),
        QStringLiteral("motherfucker"),
        QStringLiteral("fck"),
        QStringLiteral("fuk"),
        QStringLiteral("bitch"),
        QStringLiteral("bitches"),
        QStringLiteral("bastard"),
        QStringLiteral("asshole"),
        QStringLiteral("arsehole"),
        QStringLiteral("dickhead"),
        QStringLiteral("cunt"),
        QStringLiteral("slut"),
        QStringLiteral("whore"),
        QStringLiteral("skank"),
        QStringLiteral("prick"),
        QStringLiteral("douchebag"),
        QStringLiteral("retard"),
        QStringLiteral("retarded"),
        QStringLiteral("faggot"),
        QStringLiteral("tranny"),
        QStringLiteral("nigger"),
        QStringLiteral("nigga"),
        QStringLiteral("dumbass"),
        QStringLiteral("jackass"),
        QStringLiteral("worthless"),
        QStringLiteral("pathetic"),
        QStringLiteral("chutiya"),
        QStringLiteral("chutiye"),
        QStringLiteral("chutia"),
        QStringLiteral("bhosdike"),
        QStringLiteral("bhosdi"),
        QStringLiteral("bhosadike"),
        QStringLiteral("madarchod"),
        QStringLiteral("maderchod"),
        QStringLiteral("behenchod"),
        QStringLiteral("bhenchod"),
        QStringLiteral("bhadwa"),
        QStringLiteral("bhadwe"),
        QStringLiteral("randi"),
        QStringLiteral("harami"),
        QStringLiteral("haramzada"),
        QStringLiteral("haramkhor"),
        QStringLiteral("kamina"),
        QStringLiteral("kamine"),
        QStringLiteral("kutiya"),
        QStringLiteral("gandu"),
        QStringLiteral("gaandu"),
        QStringLiteral("lauda"),
        QStringLiteral("laude"),
        QStringLiteral("lawda"),
        QStringLiteral("lund"),
        QStringLiteral("jhant"),
        QStringLiteral("chinal"),
        QStringLiteral("चूतिया"),
        QStringLiteral("मादरचोद"),
        QStringLiteral("बहनचोद"),
        QStringLiteral("भोसड़ीके"),
        QStringLiteral("हरामी"),
        QStringLiteral("कमीना"),
        QStringLiteral("रंडी"),
        QStringLiteral("गांडू"),
        QStringLiteral("भड़वा"),
    };
    return list;
}

// Whole phrases: matched between spaces (or the ends) of the prepared text.
const QStringList& phrases()
{
    static const QStringList list{
        QStringLiteral("kill yourself"),
        QStringLiteral("kys"),
        QStringLiteral("go die"),
        QStringLiteral("you should die"),
        QStringLiteral("end yourself"),
        QStringLiteral("i will kill you"),
        QStringLiteral("i will hurt you"),
        QStringLiteral("you deserve to die"),
        QStringLiteral("nobody loves you"),
        QStringLiteral("everyone hates you"),
        QStringLiteral("i will rape you"),
        QStringLiteral("watch your back"),
        QStringLiteral("waste of space"),
        QStringLiteral("waste of oxygen"),
        QStringLiteral("nobody would miss you"),
        QStringLiteral("no one would miss you"),
        QStringLiteral("nobody would care if you"),
        QStringLiteral("no one would care if you"),
        QStringLiteral("better off without you"),
        QStringLiteral("you are nothing"),
        QStringLiteral("excuse for a human"),
        QStringLiteral("piece of garbage"),
        QStringLiteral("piece of trash"),
        QStringLiteral("piece of shit"),
        QStringLiteral("everyone laughs at you"),
        QStringLiteral("go hang yourself"),
        QStringLiteral("hang yourself"),
        QStringLiteral("slit your wrists"),
        QStringLiteral("drink bleach"),
        QStringLiteral("i know where you live"),
        QStringLiteral("teri maa ki"),
        QStringLiteral("teri behen ki"),
        QStringLiteral("ja ke mar ja"),
        QStringLiteral("jake mar ja"),
        QStringLiteral("जाके मर जा"),
        QStringLiteral("तेरी माँ की"),
        QStringLiteral("तेरी बहन की"),
    };
    return list;
}

// Matched anywhere in the prepared text with its spaces removed, so spaced-out letters are caught.
const QStringList& compounds()
{
    static const QStringList list{
        QStringLiteral("killyourself"),
        QStringLiteral("motherfucker"),
        QStringLiteral("madarchod"),
        QStringLiteral("behenchod"),
        QStringLiteral("bhosdike"),
        QStringLiteral("nigger"),
        QStringLiteral("faggot"),
        QStringLiteral("iwillkillyou"),
        QStringLiteral("iwillrapeyou"),
        QStringLiteral("hangyourself"),
        QStringLiteral("slityourwrists"),
        QStringLiteral("drinkbleach"),
        QStringLiteral("jakemarja"),
        QStringLiteral("wasteofspace"),
    };
    return list;
}

bool isAllowed(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= 0x0900 && u <= 0x097F) || u == u' ';
}

// Runs of three or more equal UTF-16 units become one; runs of two stay.
QString collapseRepeats(QString text)
{
    // Most texts have no such run: they are returned as they are, without a copy.
    const auto runOfThree = [&] {
        for (qsizetype i = 2; i < text.size(); ++i) {
            if (text.at(i) == text.at(i - 1) && text.at(i) == text.at(i - 2))
                return true;
        }
        return false;
    };
    if (!runOfThree())
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype j = i + 1;
        while (j < text.size() && text.at(j) == text.at(i))
            ++j;
        const qsizetype run = j - i;
        out.append(QStringView(text).mid(i, run >= 3 ? 1 : run));
        i = j;
    }
    return out;
}

} // namespace

AbuseGuard& AbuseGuard::instance()
{
    static AbuseGuard guard;
    return guard;
}

bool AbuseGuard::flags(const QString& text)
{
    if (text.isEmpty() || text.size() > kMaxLength)
        return false;
    const auto cached = m_cache.constFind(text);
    if (cached != m_cache.constEnd())
        return *cached;
    const bool verdict = _evaluate(text);
    if (m_cache.size() > kCacheLimit)
        m_cache.clear();
    m_cache.insert(text, verdict);
    return verdict;
}

QString AbuseGuard::_normalize(const QString& text)
{
    // One pass: no substitution yields a character another one replaces, so replacing each
    // character in turn gives what replacing one substitution after the other over the whole text did.
    static const std::array<qint8, 128> substitutionOf = [] {
        std::array<qint8, 128> index;
        index.fill(-1);
        for (size_t k = 0; k < kSubstitutions.size(); ++k)
            index[kSubstitutions[k].first.unicode()] = qint8(k);
        return index;
    }();
    // A text of ASCII alone (most are) is lowered on the way below, without a lowered copy first;
    // any other goes through the full case mapping, which may change its length.
    const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const QString lowered = ascii ? text : text.toLower();
    // Written straight into a buffer of the text's size (no substitution lengthens it), with runs of
    // spaces collapsed and the ends trimmed on the way: only the space survives as white space.
    QString s(lowered.size(), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(s.data());
    char16_t* out = begin;
    const auto put = [&](char16_t u) {
        if (u == u' ' && (out == begin || out[-1] == u' '))
            return;
        *out++ = u;
    };
    for (const QChar c : lowered) {
        char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            u = char16_t(u + (u'a' - u'A'));
        if (u < 128 && substitutionOf[u] >= 0) {
            for (const QChar to : kSubstitutions[size_t(substitutionOf[u])].second)
                put(isAllowed(to) ? to.unicode() : u' ');
            continue;
        }
        put(isAllowed(QChar(u)) ? u : u' ');
    }
    if (out != begin && out[-1] == u' ')
        --out;
    s.truncate(out - begin);
    return s;
}

bool AbuseGuard::_evaluate(const QString& text)
{
    const QString prepared = collapseRepeats(_normalize(text));
    const QStringView view(prepared);

    // Views of the list's own strings, which live as long as the program: a token is looked up
    // without being copied out of the text.
    static const std::unordered_set<std::u16string_view> wordViews = [] {
        std::unordered_set<std::u16string_view> set;
        for (const QString& word : words())
            set.insert(
                std::u16string_view(reinterpret_cast<const char16_t*>(word.utf16()), size_t(word.size())));
        return set;
    }();
    for (const QStringView token : view.tokenize(u' ', Qt::SkipEmptyParts)) {
        if (wordViews.contains(std::u16string_view(token.utf16(), size_t(token.size()))))
            return true;
    }

    // A phrase counts between spaces or the ends of the prepared text (which has single spaces and
    // no space at either end).
    const auto atWordEdges = [&](QStringView phrase) {
        for (qsizetype from = view.indexOf(phrase); from >= 0; from = view.indexOf(phrase, from + 1)) {
            const qsizetype end = from + phrase.size();
            if ((from == 0 || view.at(from - 1) == u' ') && (end == view.size() || view.at(end) == u' '))
                return true;
        }
        return false;
    };
    for (const QString& phrase : phrases()) {
        if (atWordEdges(phrase))
            return true;
    }

    QString joined = prepared;
    joined.remove(u' ');
    for (const QString& compound : compounds()) {
        if (joined.contains(compound))
            return true;
    }
    return false;
}
