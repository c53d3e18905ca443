#include "screens/chats/files_models.h"

#include "widgets/common.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <filesystem>

namespace filestab {

const QList<Item>& Lists::of(Chip chip) const
{
    switch (chip) {
    case Chip::media:
        return pictures;
    case Chip::files:
        return files;
    case Chip::voice:
        return voice;
    }
    return pictures;
}

namespace {

// The names in a folder, read without looking at each entry: its kind comes with the listing. Links
// are left out (a link whose target is gone does not exist), as is everything when the folder
// cannot be read. A name read in another form than the path's is not found, and so looked for.
QSet<QString> entriesOf(const QString& folder)
{
    QSet<QString> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(QFile::encodeName(folder).toStdString(), error);
    for (const auto end = std::filesystem::directory_iterator(); !error && entries != end;
         entries.increment(error)) {
        if (!entries->is_symlink(error) && !error)
            names.insert(QString::fromStdString(entries->path().filename().string()));
    }
    if (error)
        names.clear();
    return names;
}

} // namespace

DiskCheck::DiskCheck(Exists exists)
    : _exists(std::move(exists))
{
}

bool DiskCheck::exists(const QString& path)
{
    const auto it = _known.constFind(path);
    if (it != _known.cend())
        return *it;
    ++_checks;
    const bool there = _exists ? _exists(path) : QFileInfo::exists(path);
    _known.insert(path, there);
    return there;
}

void DiskCheck::lookFor(const QStringList& paths)
{
    QStringList unknown;
    for (const QString& path : paths) {
        if (!_known.contains(path))
            unknown.append(path);
    }
    if (unknown.isEmpty())
        return;
    if (_exists) {
        for (const QString& path : std::as_const(unknown))
            exists(path);
        return;
    }
    // A folder is read when it holds enough of the paths to be cheaper than a look at each.
    constexpr int kReadFolderFrom = 32;
    QHash<QString, QStringList> byFolder;
    for (const QString& path : std::as_const(unknown)) {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        byFolder[slash > 0 ? path.left(slash) : QString()].append(path);
    }
    _known.reserve(_known.size() + unknown.size());
    for (auto group = byFolder.cbegin(); group != byFolder.cend(); ++group) {
        const QString& folder = group.key();
        auto listing = _folders.constFind(folder);
        if (listing == _folders.cend() && !folder.isEmpty() && group->size() >= kReadFolderFrom)
            listing = _folders.insert(folder, entriesOf(folder));
        for (const QString& path : *group) {
            if (_known.contains(path))
                continue;
            ++_checks;
            // Only a name the listing shows is taken from it; anything else asks the disk itself.
            const bool listed = listing != _folders.cend()
                && listing->contains(QStringView(path).mid(folder.size() + 1).toString());
            _known.insert(path, listed || QFileInfo::exists(path));
        }
    }
}

void DiskCheck::adopt(DiskCheck&& later, int checksThen)
{
    // Nothing asked here since the copy was made: its answers are a superset of ours.
    if (_checks == checksThen) {
        *this = std::move(later);
        return;
    }
    learn(later._known);
}

void DiskCheck::learn(const QHash<QString, bool>& answers)
{
    _known.reserve(_known.size() + answers.size());
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        if (_known.contains(it.key()))
            continue;
        _known.insert(it.key(), it.value());
        ++_checks;
    }
}

bool listable(const Message& m)
{
    if (m.deleted || m.viewOnce || !m.mediaPath || m.mediaPath->isEmpty())
        return false;
    return m.mediaKind == MediaKind::image || m.mediaKind == MediaKind::file
        || m.mediaKind == MediaKind::voice;
}

bool alreadyResolved(const QString& path, const std::optional<QString>& storageRoot)
{
    // The root's own folder name: a path whose folder or file is named so resolves otherwise.
    static const QString kRootName = QStringLiteral("quorvel");
    if (!storageRoot || !storageRoot->endsWith(QLatin1Char('/') + kRootName))
        return false;
    const QString& root = *storageRoot;
    if (path.size() <= root.size() + 1 || !path.startsWith(root) || path[root.size()] != QLatin1Char('/'))
        return false;
    const QStringView rest = QStringView(path).mid(root.size() + 1);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash <= 0 || slash == rest.size() - 1 || rest.indexOf(QLatin1Char('/'), slash + 1) >= 0)
        return false;
    return rest.left(slash) != kRootName && rest.mid(slash + 1) != kRootName;
}

namespace {

const Message& messageOf(const Item& item)
{
    return item.message;
}

const Message& messageOf(const QPair<Message, Contact>& pair)
{
    return pair.first;
}

// Moved into place: an item is large, so it is built once, where it stays.
void moveInto(QList<Item>& list, Item& item)
{
    list.append(std::move(item));
}

void moveInto(QList<Item>& list, QPair<Message, Contact>& pair)
{
    list.emplaceBack(std::move(pair.first), std::move(pair.second));
}

template <typename Entry> Lists sortEntries(QList<Entry>& entries, DiskCheck& disk)
{
    QStringList paths;
    paths.reserve(entries.size());
    static_assert(int(MediaKind::file) == int(MediaKind::image) + 1
        && int(MediaKind::voice) == int(MediaKind::image) + 2);
    qsizetype kinds[3] = {0, 0, 0};
    for (const Entry& entry : std::as_const(entries)) {
        const Message& m = messageOf(entry);
        if (listable(m)) {
            paths.append(*m.mediaPath);
            ++kinds[int(m.mediaKind) - int(MediaKind::image)];
        }
    }
    disk.lookFor(paths);
    // Reserved up front: growing a list would move every item already in it.
    Lists lists;
    lists.pictures.reserve(kinds[0]);
    lists.files.reserve(kinds[1]);
    lists.voice.reserve(kinds[2]);
    for (Entry& entry : entries) {
        const Message& m = messageOf(entry);
        if (m.deleted || m.viewOnce || !m.mediaPath || m.mediaPath->isEmpty())
            continue;
        QList<Item>* into = nullptr;
        switch (m.mediaKind) {
        case MediaKind::image:
            into = &lists.pictures;
            break;
        case MediaKind::file:
            into = &lists.files;
            break;
        case MediaKind::voice:
            into = &lists.voice;
            break;
        default:
            break;
        }
        // The kind first: a video is never listed, so its file need not be looked for.
        if (!into || !disk.exists(*m.mediaPath))
            continue;
        moveInto(*into, entry);
    }
    const auto newestFirst = [](const Item& a, const Item& b) { return a.message.time > b.message.time; };
    // The stored index comes newest first already; sorting it again would only move every item.
    for (QList<Item>* list : {&lists.pictures, &lists.files, &lists.voice}) {
        if (!std::is_sorted(list->cbegin(), list->cend(), newestFirst))
            std::stable_sort(list->begin(), list->end(), newestFirst);
    }
    return lists;
}

} // namespace

Lists sortItems(QList<Item> items, DiskCheck& disk)
{
    return sortEntries(items, disk);
}

Lists sortItems(QList<QPair<Message, Contact>> pairs, DiskCheck& disk)
{
    return sortEntries(pairs, disk);
}

QString chipName(Chip chip, const L10n& l10n)
{
    static const char* keys[] = {"files_media", "nav_files", "files_voice"};
    return l10n.t(keys[int(chip)]);
}

QString chipLabel(Chip chip, int count, const L10n& l10n)
{
    return chipName(chip, l10n) + QStringLiteral(" (") + QString::number(count) + QLatin1Char(')');
}

QString title(const Message& message, const L10n& l10n)
{
    if (message.mediaName && !message.mediaName->isEmpty())
        return *message.mediaName;
    return l10n.t("files_shared_item");
}

QString subtitle(const Item& item, const QDateTime& now, const L10n& l10n)
{
    QString text
        = item.contact.nickname + QStringLiteral(" \u00b7 ") + formatTime(item.message.time, now, l10n);
    if (item.message.mediaSize)
        text += QStringLiteral(" \u00b7 ") + formatByteSize(*item.message.mediaSize);
    return text;
}

QString emptyText(Chip chip, const L10n& l10n)
{
    switch (chip) {
    case Chip::media:
        return l10n.t("files_empty_media");
    case Chip::files:
        return l10n.t("files_empty_files");
    case Chip::voice:
        return l10n.t("files_empty_voice");
    }
    return {};
}

ChangeFilter shows()
{
    return {ChangeKind::account | ChangeKind::contacts | ChangeKind::groups,
        ConversationChange::appended | ConversationChange::updated | ConversationChange::removed
            | ConversationChange::messages | ConversationChange::details | ConversationChange::added
            | ConversationChange::gone};
}

} // namespace filestab
