// Small readers shared by the state's source files: an exception's text, a shortened id for the log,
// and a text field of an outside JSON object (none when absent or not a text).
#pragma once

#include "core/json.h"
#include "diag/event_log.h"

#include <QString>

#include <exception>
#include <optional>

namespace statetext {

inline QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

inline QString shortId(const QString& id)
{
    return EventLog::shortId(id);
}

inline std::optional<QString> textAt(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace statetext
