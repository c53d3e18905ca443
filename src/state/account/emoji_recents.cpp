/*
 * Keeps a capped, newest-first list of emoji and turns it into a JSON array of texts and back,
 * with the same limits applied on reading as on adding.
 */
#include "state/account/emoji_recents.h"

#include "core/json.h"

bool EmojiRecents::add(const QString& emoji)
{
    if (emoji.isEmpty() || emoji.size() > kMaxUnits)
        return false;
    // Removing first keeps each emoji once: with a, b, c listed, adding c gives c, a, b.
    _list.removeAll(emoji);
    _list.prepend(emoji);
    while (_list.size() > kMax)
        _list.removeLast();
    return true;
}

QString EmojiRecents::toText() const
{
    Json array = Json::array();
    for (const QString& emoji : _list)
        array.push_back(emoji.toStdString());
    return QString::fromStdString(array.dump());
}

EmojiRecents EmojiRecents::fromText(const std::optional<QString>& stored)
{
    EmojiRecents out;
    if (!stored || stored->isEmpty())
        return out;
    // Malformed text gives a discarded value instead of throwing; that is no array, so the list
    // stays empty.
    const Json parsed = Json::parse(stored->toStdString(), nullptr, false);
    if (!parsed.is_array())
        return out;
    for (const Json& item : parsed) {
        if (out._list.size() >= kMax)
            break;
        if (!item.is_string())
            continue;
        const QString emoji = QString::fromStdString(item.get<std::string>());
        if (!emoji.isEmpty() && emoji.size() <= kMaxUnits && !out._list.contains(emoji))
            out._list.append(emoji);
    }
    return out;
}
