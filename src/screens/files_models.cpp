/*
 * Turns a flat list of message and contact pairs into the three newest-first lists behind the
 * chips, and words the labels, rows and empty states shown with them. sortItems does the main
 * work: it drops messages that cannot be listed, picks a list by media kind and asks a DiskCheck
 * whether the file is there. Answers stay in the DiskCheck, so passing the same object to a later
 * sort spares the disk.
 */
#include "screens/files_models.h"

#include "widgets/common.h"

#include <QFileInfo>

#include <algorithm>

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
    // Reached by a value outside the enum: a reference must still be returned, and this one lives
    // as long as the Lists.
    return pictures;
}

// Calling an empty std::function throws, so a missing check is replaced here by a plain file
// lookup.
DiskCheck::DiskCheck(Exists exists)
    : _exists(
        exists ? std::move(exists) : Exists([](const QString& path) { return QFileInfo::exists(path); }))
{
}

bool DiskCheck::exists(const QString& path)
{
    const auto it = _known.constFind(path);
    // A remembered "missing" is an answer too: such a path is not looked for again.
    if (it != _known.cend())
        return *it;
    ++_checks;
    const bool there = _exists(path);
    _known.insert(path, there);
    return there;
}

void DiskCheck::learn(const QHash<QString, bool>& answers)
{
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        // The first answer wins: a known path is neither overwritten nor counted twice, so _checks
        // stays equal to the number of known paths.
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

Lists sortItems(const QList<Item>& items, DiskCheck& disk)
{
    Lists lists;
    for (const Item& item : items) {
        const Message& m = item.message;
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
        into->append(item);
    }
    const auto newestFirst = [](const Item& a, const Item& b) { return a.message.time > b.message.time; };
    // Stable, so messages with the same time keep the order they came in.
    std::stable_sort(lists.pictures.begin(), lists.pictures.end(), newestFirst);
    std::stable_sort(lists.files.begin(), lists.files.end(), newestFirst);
    std::stable_sort(lists.voice.begin(), lists.voice.end(), newestFirst);
    return lists;
}

QString chipLabel(Chip chip, int count)
{
    // Indexed by the enum's values: Chip::voice is 2, so with a count of 3 it reads "Voice (3)".
    static const char* names[] = {"Media", "Files", "Voice"};
    return QString::fromLatin1(names[int(chip)]) + QStringLiteral(" (") + QString::number(count)
        + QLatin1Char(')');
}

QString title(const Message& message)
{
    if (message.mediaName && !message.mediaName->isEmpty())
        return *message.mediaName;
    return QString::fromUtf8(kSharedItem);
}

QString subtitle(const Item& item, const QDateTime& now)
{
    QString text = item.contact.nickname + QStringLiteral(" \u00b7 ") + formatTime(item.message.time, now);
    if (item.message.mediaSize)
        text += QStringLiteral(" \u00b7 ") + formatByteSize(*item.message.mediaSize);
    return text;
}

QString emptyText(Chip chip)
{
    switch (chip) {
    case Chip::media:
        return QStringLiteral("Photos you send or receive\nwill appear here.");
    case Chip::files:
        return QStringLiteral("Documents and files you share\nwill appear here.");
    case Chip::voice:
        return QStringLiteral("Voice notes you exchange\nwill appear here.");
    }
    return {};
}

} // namespace filestab
