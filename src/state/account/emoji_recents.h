// The emoji picked most recently in the emoji sheet, newest first: at most 28, each once. Kept as a
// device setting (a JSON array of texts) so that the sheet opens on them in the next run too.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class EmojiRecents {
public:
    static constexpr int kMax = 28;
    // Longer texts are no emoji: a stored value holding one is cut off there.
    static constexpr int kMaxUnits = 32;

    const QStringList& list() const { return _list; }
    // Puts an emoji first (moving it there when it is already listed) and drops the oldest past the
    // cap; false, and nothing changes, for an empty or over-long text.
    bool add(const QString& emoji);

    QString toText() const;
    // A stored value; anything unreadable gives an empty list, unusable items are skipped.
    static EmojiRecents fromText(const std::optional<QString>& stored);

private:
    QStringList _list;
};
