// The complete emoji set of the emoji sheet, made at build time from the Unicode emoji test file:
// every fully-qualified emoji in the file's order, sorted into the sheet's categories, with its name,
// search words (its name and its subgroup's words) and, for those that take one, its five skin-tone
// variants. A toned variant is not listed on its own: it is reached through its base emoji.
#pragma once

#include "l10n/l10n.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

namespace emoji {

// The category bar's tabs, in its order; `recent` holds no emoji of the set itself.
enum class Category { recent, smileys, animals, food, activities, travel, objects, symbols, flags };
inline constexpr int kCategoryCount = 9;
inline constexpr int kToneCount = 5;
// The recent emoji the sheet shows and the state keeps.
inline constexpr int kMaxRecents = 28;
// The longest search the field takes: far more than any emoji's words, and what a search costs stays
// small however much is pasted.
inline constexpr int kMaxSearchChars = 64;

struct Entry {
    QString text;
    QString name;
    Category category = Category::smileys;
    // light, medium-light, medium, medium-dark, dark; all empty for an emoji without skin tones
    std::array<QString, kToneCount> tones;
    // " " + every lower-case search word, each followed by a space
    QString words;
    bool hasTones() const { return !tones[0].isEmpty(); }
};

class Catalog {
public:
    // Built once, on first use.
    static const Catalog& instance();

    const QList<Entry>& entries() const { return _entries; }
    // Indices into entries() of one category, in the set's order (none for `recent`).
    const QList<int>& inCategory(Category category) const;
    // The entries whose search words hold a word starting with each word of `query` (any letter
    // case), in the set's order; nothing for a blank query. Only the first kMaxSearchChars of the
    // query count, and a word given twice is looked for once.
    QList<int> search(const QString& query) const;
    // The entry of an emoji or of one of its toned variants; -1 when the set does not hold it.
    int indexOf(const QString& text) const;
    // The emoji in a skin tone (0 to 4); the emoji itself for -1 or one that takes no tone.
    QString withTone(const QString& text, int tone) const;

private:
    Catalog();
    QList<Entry> _entries;
    std::array<QList<int>, kCategoryCount> _byCategory;
    QHash<QString, int> _index;
};

// The category's label ("Smileys & People", …) for tooltips and the grid's headings.
QString categoryLabel(Category category, const L10n& l10n = L10n());

} // namespace emoji
