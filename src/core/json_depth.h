// How deeply JSON text nests, found by one pass over the text before any value is built. Copying,
// comparing or writing out a value recurses once per level, so outside input nested thousands deep
// would exhaust the stack; it is refused at the door instead. Header-only and free of Qt so that
// programs outside the App library (the local relay) use the same guard.
#pragma once

#include <cstddef>
#include <string_view>

namespace json {

// Arrays and objects deeper than this are refused by every parser of outside input.
inline constexpr int kMaxDepth = 64;

// True when arrays and objects in `text` nest deeper than `limit`. Brackets inside strings do not
// count. Malformed text gives some answer; the parser refuses such text anyway.
inline bool nestsDeeperThan(std::string_view text, int limit = kMaxDepth)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace json
