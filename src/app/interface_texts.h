// The interface's texts handed to the application state: what the state shows outside the window (a
// notification's words, its buttons) comes from the screens' own tables, in the language chosen.
#pragma once

#include <QString>

#include <functional>

// The state's texts hook (AppEnvironment::texts) over the interface's tables: a key's text in a
// language, or the key itself when no table has it.
std::function<QString(const QString& languageCode, const QString& key)> interfaceTexts();
