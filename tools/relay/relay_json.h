// The relay's JSON text: the same bytes as the JSON library's dump and the same values as its parser,
// with the common case (plain ASCII text, whole numbers) done in one pass over the bytes. The library
// goes byte by byte through its own buffers, and every message crosses its parser once and its writer
// for the log, the deliveries and the snapshots: that cost more than all of the relay's other work.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace relay {

using Json = nlohmann::ordered_json;

// Appends what json.dump(-1, ' ', false, Json::error_handler_t::replace) gives: compact, text that is
// not valid UTF-8 replaced, never refused.
void appendJson(std::string& out, const Json& json);
std::string dumpJson(const Json& json);
// The same for one text value.
void appendJsonString(std::string& out, std::string_view text);

// Empties an array or object from its innermost values out, leaving it empty. The library's destructor
// first moves every element of an array or object onto a list of its own (an allocation and a move per
// element more); emptied first, a frame or a message is freed without that. Values nested deeper than
// a frame or a message ever is are left to the library.
void releaseJson(Json& json);
// A value that is emptied so when it goes.
struct ReleasedJson {
    Json json;
    ReleasedJson() = default;
    explicit ReleasedJson(Json value)
        : json(std::move(value))
    {
    }
    ReleasedJson(const ReleasedJson&) = delete;
    ReleasedJson& operator=(const ReleasedJson&) = delete;
    ~ReleasedJson() { releaseJson(json); }
};

// What Json::parse(text, nullptr, false) gives: a discarded value for text that is not JSON.
Json parseJson(std::string_view text);
// The same for outside input, and a discarded value as well for text that nests deeper than the
// depth guard of core/json_depth.h allows.
Json parseOutsideJson(std::string_view text);

} // namespace relay
