// The rules of the files tab without widgets: which media messages are listed in which chip, newest
// first, the chips' labels, the rows' titles and subtitles, and the empty texts. Whether an item's
// sealed file is still on disk is checked once per item, when the item first enters the lists, and
// remembered for every later rebuild.
#pragma once

#include "models/contact.h"
#include "models/message.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace filestab {

enum class Chip { media = 0, files = 1, voice = 2 };
inline constexpr int kChipCount = 3;
inline constexpr const char* kTitle = "Files";
inline constexpr const char* kSharedItem = "Shared item";

struct Item {
    Message message;
    Contact contact;
};

struct Lists {
    QList<Item> pictures;
    QList<Item> files;
    QList<Item> voice;
    const QList<Item>& of(Chip chip) const;
};

// Answers whether a path exists, asking the disk once per path.
class DiskCheck {
public:
    using Exists = std::function<bool(const QString& path)>;
    explicit DiskCheck(Exists exists = {});
    bool exists(const QString& path);
    int checks() const { return _checks; }
    const QHash<QString, bool>& known() const { return _known; }
    // Answers found elsewhere (off the event loop) for paths not asked yet; each counts as a check.
    void learn(const QHash<QString, bool>& answers);

private:
    Exists _exists;
    QHash<QString, bool> _known;
    int _checks = 0;
};

// Whether a message can be listed at all, its file aside: not deleted, not view once, with a path,
// and a picture, file or voice note.
bool listable(const Message& message);

// Sorts the pairs into the three lists: deleted, view-once and path-less messages are skipped, as are
// those whose file is gone and every kind but picture, file and voice note; each list newest first.
Lists sortItems(const QList<Item>& items, DiskCheck& disk);

// "Media (3)".
QString chipLabel(Chip chip, int count);
// The row's title: the file's name, or "Shared item".
QString title(const Message& message);
// "Nickname · 3:04 PM · 2 KB" (no size part without a size).
QString subtitle(const Item& item, const QDateTime& now);
// The two centred lines shown when the chip's list is empty.
QString emptyText(Chip chip);

} // namespace filestab
