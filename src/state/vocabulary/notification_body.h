// What a message's notification says: the message's own text, shown as it was written, or, for a
// message with no text to show (a photo, a location), a word of the notification's own that is looked
// up in the reader's language. Neither: the notification shows no preview.
#pragma once

#include <QString>

#include <functional>
#include <optional>

struct NotificationBody {
    std::optional<QString> content;
    // The word's key and its English form (the form when no language is supplied); used without content.
    const char* key = nullptr;
    const char* english = nullptr;

    NotificationBody() = default;
    NotificationBody(std::optional<QString> text)
        : content(std::move(text))
    {
    }
    NotificationBody(QString text)
        : content(std::move(text))
    {
    }
    static NotificationBody word(const char* key, const char* english)
    {
        NotificationBody body;
        body.key = key;
        body.english = english;
        return body;
    }
    bool isWord() const { return !content && key; }
};

// Looks up a word the state shows outside the screens in the user's language: the text of `key`, or
// `english` when no lookup is supplied or it does not know the key.
using WordLookup = std::function<QString(const char* key, const char* english)>;

inline QString wordOf(const WordLookup& lookup, const char* key, const char* english)
{
    return lookup ? lookup(key, english) : QString::fromUtf8(english);
}
