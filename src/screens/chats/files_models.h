// The rules of the files tab without widgets: which media messages are listed in which chip, newest
// first, the chips' labels, the rows' titles and subtitles, and the empty texts. Whether an item's
// sealed file is still on disk is checked once per item, when the item first enters the lists, and
// remembered for every later rebuild.
#pragma once

#include "l10n/l10n.h"
#include "models/contact.h"
#include "models/message.h"
#include "state/state_changes.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace filestab {

enum class Chip { media = 0, files = 1, voice = 2 };
inline constexpr int kChipCount = 3;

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
    // Without `exists`, the disk itself is asked.
    explicit DiskCheck(Exists exists = {});
    bool exists(const QString& path);
    // Asks at once for every path not asked yet: on the disk, a folder holding many of them is read
    // once instead of looking for each file, and its listing kept for later asks until forgotten.
    void lookFor(const QStringList& paths);
    void forgetFolders() { _folders.clear(); }
    int checks() const { return _checks; }
    const QHash<QString, bool>& known() const { return _known; }
    // Answers found elsewhere (off the event loop) for paths not asked yet; each counts as a check.
    void learn(const QHash<QString, bool>& answers);
    // Takes what `later`, a copy of this one made when it had asked `checksThen` times, found out
    // since.
    void adopt(DiskCheck&& later, int checksThen);

private:
    Exists _exists;
    QHash<QString, bool> _known;
    // The entries of each folder read, links left out.
    QHash<QString, QSet<QString>> _folders;
    int _checks = 0;
};

// Whether a message can be listed at all, its file aside: not deleted, not view once, with a path,
// and a picture, file or voice note.
bool listable(const Message& message);

// Whether a stored path already is what resolving it against the storage root gives (the root, one
// folder and the file's name), as most are: resolving splits a path into its parts, which for
// thousands of items costs more than reading them.
bool alreadyResolved(const QString& path, const std::optional<QString>& storageRoot);

// Sorts the pairs into the three lists: deleted, view-once and path-less messages are skipped, as are
// those whose file is gone and every kind but picture, file and voice note; each list newest first.
// Items handed over as a temporary are moved into the lists rather than copied.
Lists sortItems(QList<Item> items, DiskCheck& disk);
// The same for (message, contact) pairs, as the stored index comes: each pair listed is moved once,
// into its list.
Lists sortItems(QList<QPair<Message, Contact>> pairs, DiskCheck& disk);

// "Media": the chip's name alone, shown until its list is known.
QString chipName(Chip chip, const L10n& l10n = L10n());
// "Media (3)".
QString chipLabel(Chip chip, int count, const L10n& l10n = L10n());
// The row's title: the file's name, or "Shared item".
QString title(const Message& message, const L10n& l10n = L10n());
// "Nickname · 3:04 PM · 2 KB" (no size part without a size).
QString subtitle(const Item& item, const QDateTime& now, const L10n& l10n = L10n());
// The two centred lines shown when the chip's list is empty.
QString emptyText(Chip chip, const L10n& l10n = L10n());

// The state changes that may change the lists: messages taken in, changed or gone (a file
// fetched, a message deleted), a conversation coming or going, the names of contacts and groups, or
// the account.
ChangeFilter shows();

} // namespace filestab
