/*
 * Builds one list of emoji entries from the compiled-in table and answers lookups by category,
 * search words and text. The constructor does the work in a single pass: a plain row becomes an
 * entry, while a skin-toned row is folded into the entry of its base. Positions in the entry list
 * are the shared currency: the category lists, the text index and search results all hold them.
 * Nothing changes after construction, so lookups only read.
 */
#include "widgets/emoji_catalog.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

namespace emoji {

namespace {

// The two numbers index kEmojiGroups and kEmojiSubgroups. The sequence must end in a zero code
// point, because fromUcs4 is given no length.
struct RawEmoji {
    int group;
    int subgroup;
    const char32_t* sequence;
    const char* name;
};

#include "emoji_data.inc"

// The test file's groups, by name, in the sheet's categories; the components (skin tones and hair
// alone) are not emoji one sends.
std::optional<Category> categoryOf(const QString& group)
{
    static const QHash<QString, Category> map{{QStringLiteral("Smileys & Emotion"), Category::smileys},
        {QStringLiteral("People & Body"), Category::smileys},
        {QStringLiteral("Animals & Nature"), Category::animals},
        {QStringLiteral("Food & Drink"), Category::food},
        {QStringLiteral("Activities"), Category::activities},
        {QStringLiteral("Travel & Places"), Category::travel}, {QStringLiteral("Objects"), Category::objects},
        {QStringLiteral("Symbols"), Category::symbols}, {QStringLiteral("Flags"), Category::flags}};
    const auto it = map.find(group);
    return it == map.end() ? std::nullopt : std::optional<Category>(*it);
}

// Gives the slot in Entry::tones, 0 for light to 4 for dark, or -1 for a part that names no tone,
// such as "red hair". The list must keep the order of that array.
int toneOf(const QString& part)
{
    static const QStringList tones{QStringLiteral("light skin tone"),
        QStringLiteral("medium-light skin tone"), QStringLiteral("medium skin tone"),
        QStringLiteral("medium-dark skin tone"), QStringLiteral("dark skin tone")};
    return int(tones.indexOf(part));
}

// Puts a space before and after each word so that search can match word starts. Name "waving hand"
// with subgroup "hand-fingers" gives " waving hand hand fingers ".
QString wordsOf(const QString& name, const QString& subgroup)
{
    static const QRegularExpression separators(QStringLiteral("[^\\p{L}\\p{N}]+"));
    QString out(QLatin1Char(' '));
    for (const QString& source : {name, subgroup}) {
        for (const QString& word : source.toLower().split(separators, Qt::SkipEmptyParts))
            out += word + QLatin1Char(' ');
    }
    return out;
}

} // namespace

Catalog::Catalog()
{
    const int rows = int(sizeof(kEmojiRows) / sizeof(kEmojiRows[0]));
    _entries.reserve(rows);
    // Lets a toned row find its base by name, so the base row has to come first; a toned row whose
    // base is not here yet is dropped.
    QHash<QString, int> byName;
    for (int i = 0; i < rows; ++i) {
        const RawEmoji& raw = kEmojiRows[i];
        const std::optional<Category> category = categoryOf(QString::fromUtf8(kEmojiGroups[raw.group]));
        if (!category)
            continue;
        const QString text = QString::fromUcs4(raw.sequence);
        const QString name = QString::fromUtf8(raw.name);
        // "waving hand: light skin tone", "man: medium skin tone, red hair": a toned variant of the
        // emoji named without its tone. Variants with two different tones have no single base and
        // are left out.
        const qsizetype colon = name.indexOf(QStringLiteral(": "));
        if (colon > 0) {
            // "man: medium skin tone, red hair" gives tone 2 and the rest "red hair", so the base
            // name is "man: red hair". With nothing left over, as in "waving hand: light skin
            // tone", it is plain "waving hand".
            QStringList rest;
            int tone = -1;
            bool mixed = false;
            for (const QString& part : name.mid(colon + 2).split(QStringLiteral(", "))) {
                const int t = toneOf(part);
                if (t < 0)
                    rest << part;
                else if (tone >= 0 && t != tone)
                    mixed = true;
                else
                    tone = t;
            }
            if (tone >= 0) {
                const QString baseName = name.left(colon)
                    + (rest.isEmpty() ? QString() : QStringLiteral(": ") + rest.join(QStringLiteral(", ")));
                const auto base = byName.find(baseName);
                if (!mixed && base != byName.end()) {
                    _entries[*base].tones[size_t(tone)] = text;
                    // The toned text leads to its base entry, which is how withTone can swap one
                    // tone for another.
                    _index.insert(text, *base);
                }
                continue;
            }
        }
        Entry entry;
        entry.text = text;
        entry.name = name;
        entry.category = *category;
        entry.words = wordsOf(name, QString::fromUtf8(kEmojiSubgroups[raw.subgroup]));
        // The size before the append is the index the new entry will get, so these three records
        // must be made first.
        byName.insert(name, int(_entries.size()));
        _index.insert(text, int(_entries.size()));
        _byCategory[size_t(*category)].append(int(_entries.size()));
        _entries.append(std::move(entry));
    }
    // An emoji with only some of its tones in the file is offered without tones.
    for (Entry& entry : _entries) {
        // After this the tones are all set or all empty, which is why hasTones() need look at the
        // first one only.
        if (std::any_of(entry.tones.begin(), entry.tones.end(), [](const QString& t) { return t.isEmpty(); }))
            entry.tones = {};
    }
}

const Catalog& Catalog::instance()
{
    static const Catalog catalog;
    return catalog;
}

const QList<int>& Catalog::inCategory(Category category) const
{
    return _byCategory[size_t(category)];
}

QList<int> Catalog::search(const QString& query) const
{
    QStringList needles;
    for (const QString& word :
        query.left(kMaxSearchChars).toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The leading space ties the match to a word's start: " han" is found in " waving hand ",
        // " and" is not.
        const QString needle = QLatin1Char(' ') + word;
        if (!needles.contains(needle))
            needles << needle;
    }
    QList<int> out;
    // all_of is true for an empty list, so without this return a blank query would match every
    // entry.
    if (needles.isEmpty())
        return out;
    for (int i = 0; i < _entries.size(); ++i) {
        const QString& words = _entries[i].words;
        if (std::all_of(needles.begin(), needles.end(), [&](const QString& n) { return words.contains(n); }))
            out.append(i);
    }
    return out;
}

int Catalog::indexOf(const QString& text) const
{
    return _index.value(text, -1);
}

QString Catalog::withTone(const QString& text, int tone) const
{
    const int index = indexOf(text);
    // A toned text is accepted too: light waving hand with tone 4 gives the dark one. Out-of-range
    // tones return the text unchanged.
    if (index < 0 || tone < 0 || tone >= kToneCount || !_entries[index].hasTones())
        return text;
    return _entries[index].tones[size_t(tone)];
}

QString categoryLabel(Category category, const L10n& l10n)
{
    switch (category) {
    case Category::recent:
        return l10n.t("emoji_recent");
    case Category::smileys:
        return l10n.t("emoji_smileys");
    case Category::animals:
        return l10n.t("emoji_animals");
    case Category::food:
        return l10n.t("emoji_food");
    case Category::activities:
        return l10n.t("emoji_activities");
    case Category::travel:
        return l10n.t("emoji_travel");
    case Category::objects:
        return l10n.t("emoji_objects");
    case Category::symbols:
        return l10n.t("emoji_symbols");
    case Category::flags:
        return l10n.t("emoji_flags");
    }
    return {};
}

} // namespace emoji
