// The message database's schema: the tables of the current version and the upgrade steps from every
// earlier version. Statement texts only; no value ever reaches them from outside.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace schema {

inline constexpr auto kContacts = "CREATE TABLE contacts ("
                                  "id TEXT PRIMARY KEY, "
                                  "nickname TEXT NOT NULL, "
                                  "handle TEXT NOT NULL, "
                                  "online INTEGER NOT NULL DEFAULT 0, "
                                  "account_id TEXT, "
                                  "unread INTEGER NOT NULL DEFAULT 0, "
                                  "sort_ts INTEGER NOT NULL DEFAULT 0)";

inline constexpr auto kMessages = "CREATE TABLE messages ("
                                  "id TEXT NOT NULL, "
                                  "contact_id TEXT NOT NULL, "
                                  "body TEXT NOT NULL, "
                                  "mine INTEGER NOT NULL, "
                                  "ts INTEGER NOT NULL, "
                                  "view_once INTEGER NOT NULL DEFAULT 0, "
                                  "viewed INTEGER NOT NULL DEFAULT 0, "
                                  "status INTEGER NOT NULL DEFAULT 3, "
                                  "wire_id TEXT, "
                                  "sender_id TEXT, "
                                  "read_receipt_sent INTEGER NOT NULL DEFAULT 0, "
                                  "server_id TEXT, "
                                  "reply_text TEXT, "
                                  "deleted INTEGER NOT NULL DEFAULT 0, "
                                  "edited INTEGER NOT NULL DEFAULT 0, "
                                  "reaction TEXT, "
                                  "media_kind INTEGER NOT NULL DEFAULT 0, "
                                  "blob_id TEXT, "
                                  "content_type TEXT, "
                                  "media_name TEXT, "
                                  "media_size INTEGER, "
                                  "media_path TEXT, "
                                  "media_key TEXT, "
                                  "expires_at INTEGER NOT NULL DEFAULT 0, "
                                  "system INTEGER NOT NULL DEFAULT 0, "
                                  "read_by TEXT, "
                                  "reactions_by TEXT, "
                                  "PRIMARY KEY (contact_id, id))";

inline constexpr auto kIndexContact
    = "CREATE INDEX IF NOT EXISTS idx_messages_contact ON messages (contact_id, ts)";
inline constexpr auto kIndexWire = "CREATE INDEX IF NOT EXISTS idx_messages_wire ON messages (wire_id)";
// Answers a duplicate check from the index alone.
inline constexpr auto kIndexWireMine
    = "CREATE INDEX IF NOT EXISTS idx_messages_contact_wire ON messages (contact_id, wire_id, mine)";
// Only the few messages that expire: the sweep every 20 s reads these instead of the whole table.
inline constexpr auto kIndexExpires
    = "CREATE INDEX IF NOT EXISTS idx_messages_expires ON messages (expires_at) WHERE expires_at > 0";
// Everything a search in one conversation looks at, newest first, so that the search reads these
// entries alone: a small part of the pages of the rows, and each page read costs a decryption. The
// time comes after the two flags so that reads by time keep to idx_messages_contact.
inline constexpr auto kIndexSearch = "CREATE INDEX IF NOT EXISTS idx_messages_search ON messages "
                                     "(contact_id, deleted, view_once, ts, body, media_name)";

inline constexpr auto kSessions = "CREATE TABLE IF NOT EXISTS sessions ("
                                  "account_id TEXT PRIMARY KEY, "
                                  "state TEXT NOT NULL, "
                                  "local TEXT, "
                                  "previous TEXT, "
                                  "prekey_eks TEXT)";
// Relay messages that failed to open, with the number of failures so far (a bounded few).
inline constexpr auto kDecryptFailures = "CREATE TABLE IF NOT EXISTS decrypt_failures ("
                                         "relay_id TEXT PRIMARY KEY, "
                                         "count INTEGER NOT NULL)";

inline constexpr auto kCallLog = "CREATE TABLE IF NOT EXISTS call_log ("
                                 "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                 "peer TEXT NOT NULL, "
                                 "video INTEGER NOT NULL DEFAULT 0, "
                                 "incoming INTEGER NOT NULL DEFAULT 0, "
                                 "reason TEXT NOT NULL, "
                                 "connected INTEGER NOT NULL DEFAULT 0, "
                                 "ts INTEGER NOT NULL, "
                                 "duration INTEGER NOT NULL DEFAULT 0)";

inline constexpr auto kStories = "CREATE TABLE IF NOT EXISTS stories ("
                                 "id TEXT PRIMARY KEY, "
                                 "author TEXT NOT NULL, "
                                 "mine INTEGER NOT NULL DEFAULT 0, "
                                 "kind TEXT NOT NULL, "
                                 "body TEXT, "
                                 "blob_id TEXT, "
                                 "blob_key TEXT, "
                                 "content_type TEXT, "
                                 "ts INTEGER NOT NULL, "
                                 "expires INTEGER NOT NULL, "
                                 "viewed INTEGER NOT NULL DEFAULT 0, "
                                 "viewers TEXT, "
                                 "reactions TEXT)";

// The stories table as the upgrade to version 9 first made it; the one to version 12 adds `reactions`.
inline constexpr auto kStoriesV9 = "CREATE TABLE IF NOT EXISTS stories ("
                                   "id TEXT PRIMARY KEY, "
                                   "author TEXT NOT NULL, "
                                   "mine INTEGER NOT NULL DEFAULT 0, "
                                   "kind TEXT NOT NULL, "
                                   "body TEXT, "
                                   "blob_id TEXT, "
                                   "blob_key TEXT, "
                                   "content_type TEXT, "
                                   "ts INTEGER NOT NULL, "
                                   "expires INTEGER NOT NULL, "
                                   "viewed INTEGER NOT NULL DEFAULT 0, "
                                   "viewers TEXT)";

inline constexpr auto kGroups = "CREATE TABLE IF NOT EXISTS groups ("
                                "gid TEXT PRIMARY KEY, "
                                "name TEXT NOT NULL, "
                                "epoch INTEGER NOT NULL DEFAULT 0, "
                                "created_by TEXT NOT NULL, "
                                "description TEXT, "
                                "avatar_path TEXT, "
                                "ended INTEGER NOT NULL DEFAULT 0, "
                                "pins TEXT)";

// The groups table as the upgrade to version 13 first made it; the one to version 15 adds the rest.
inline constexpr auto kGroupsV13 = "CREATE TABLE IF NOT EXISTS groups ("
                                   "gid TEXT PRIMARY KEY, "
                                   "name TEXT NOT NULL, "
                                   "epoch INTEGER NOT NULL DEFAULT 0, "
                                   "created_by TEXT NOT NULL)";

inline constexpr auto kGroupMembers = "CREATE TABLE IF NOT EXISTS group_members ("
                                      "gid TEXT NOT NULL, "
                                      "account_id TEXT NOT NULL, "
                                      "is_admin INTEGER NOT NULL DEFAULT 0, "
                                      "PRIMARY KEY (gid, account_id))";

// The columns a message is written and read by, in one fixed order (a table's own order differs
// between a created and an upgraded file); `server_id` holds only the relay id a received message came
// under (noteRelayId), read by no message.
inline constexpr std::array<const char*, 26> kMessageColumnNames = {"id", "contact_id", "body", "mine", "ts",
    "view_once", "viewed", "status", "wire_id", "sender_id", "read_receipt_sent", "reply_text", "deleted",
    "edited", "reaction", "media_kind", "blob_id", "content_type", "media_name", "media_size", "media_path",
    "media_key", "expires_at", "system", "read_by", "reactions_by"};

// Positions in kMessageColumnNames.
namespace column {
enum : int {
    kId,
    kContactId,
    kBody,
    kMine,
    kTs,
    kViewOnce,
    kViewed,
    kStatus,
    kWireId,
    kSenderId,
    kReadReceiptSent,
    kReplyText,
    kDeleted,
    kEdited,
    kReaction,
    kMediaKind,
    kBlobId,
    kContentType,
    kMediaName,
    kMediaSize,
    kMediaPath,
    kMediaKey,
    kExpiresAt,
    kSystem,
    kReadBy,
    kReactionsBy,
    kCount
};
} // namespace column
static_assert(column::kCount == int(kMessageColumnNames.size()));

// The same list as SQL text.
inline constexpr auto kMessageColumns
    = "id, contact_id, body, mine, ts, view_once, viewed, status, wire_id, sender_id, read_receipt_sent, "
      "reply_text, deleted, edited, reaction, media_kind, blob_id, content_type, media_name, media_size, "
      "media_path, media_key, expires_at, system, read_by, reactions_by";

constexpr bool columnTextMatchesNames()
{
    const char* p = kMessageColumns;
    for (std::size_t i = 0; i < kMessageColumnNames.size(); ++i) {
        if (i > 0 && (*p++ != ',' || *p++ != ' '))
            return false;
        for (const char* n = kMessageColumnNames[i]; *n != 0; ++n) {
            if (*p++ != *n)
                return false;
        }
    }
    return *p == 0;
}
static_assert(columnTextMatchesNames());

// A new database, in this order.
inline const std::vector<const char*> kCreate
    = {kContacts, kMessages, kIndexContact, kIndexWire, kIndexWireMine, kIndexExpires, kSessions, kCallLog,
        kStories, kGroups, kGroupMembers, kDecryptFailures, kIndexSearch};

struct UpgradeStep {
    int version;
    std::vector<const char*> statements;
};

// Each step brings a database of the version before it up to `version`.
inline const std::vector<UpgradeStep> kUpgrades = {
    {2, {kSessions}},
    {3, {"ALTER TABLE messages ADD COLUMN viewed INTEGER NOT NULL DEFAULT 0"}},
    {4,
        {"ALTER TABLE messages ADD COLUMN reply_text TEXT",
            "ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0",
            "ALTER TABLE messages ADD COLUMN reaction TEXT"}},
    {5,
        {"ALTER TABLE messages ADD COLUMN media_kind INTEGER NOT NULL DEFAULT 0",
            "ALTER TABLE messages ADD COLUMN blob_id TEXT",
            "ALTER TABLE messages ADD COLUMN content_type TEXT",
            "ALTER TABLE messages ADD COLUMN media_name TEXT",
            "ALTER TABLE messages ADD COLUMN media_size INTEGER",
            "ALTER TABLE messages ADD COLUMN media_path TEXT"}},
    {6, {"ALTER TABLE messages ADD COLUMN media_key TEXT"}},
    {7, {"ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0"}},
    {8, {kCallLog}},
    {9, {kStoriesV9}},
    {10,
        {"ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0",
            "ALTER TABLE messages ADD COLUMN system INTEGER NOT NULL DEFAULT 0"}},
    {11, {kIndexContact, kIndexWire}},
    {12, {"ALTER TABLE stories ADD COLUMN reactions TEXT"}},
    {13, {kGroupsV13, kGroupMembers}},
    {14, {"ALTER TABLE messages ADD COLUMN sender_id TEXT"}},
    {15,
        {"ALTER TABLE messages ADD COLUMN read_by TEXT", "ALTER TABLE messages ADD COLUMN reactions_by TEXT",
            "ALTER TABLE groups ADD COLUMN description TEXT",
            "ALTER TABLE groups ADD COLUMN avatar_path TEXT",
            "ALTER TABLE groups ADD COLUMN ended INTEGER DEFAULT 0",
            "ALTER TABLE groups ADD COLUMN pins TEXT"}},
};

// Added at every open when missing, without a version of their own and without a report: a database
// of any earlier layout (or one stamped back from a later release) gains them in place, and an older
// release ignores them.
inline constexpr std::array<const char*, 1> kLateTables = {kDecryptFailures};
inline constexpr std::array<std::pair<const char*, const char*>, 4> kLateColumns = {{
    {"sessions", "local TEXT"},
    {"sessions", "previous TEXT"},
    {"sessions", "prekey_eks TEXT"},
    // Why a call failed on this device; builds before it neither write nor read it.
    {"call_log", "failure TEXT"},
}};

struct HealColumn {
    const char* table;
    const char* definition;
};

// Indexes added without a change of version (a database of an earlier build gets them at its next
// open; an earlier build opening a database that has them simply does not use them).
inline constexpr std::array<const char*, 3> kHealIndexes = {kIndexWireMine, kIndexExpires, kIndexSearch};

// Columns of late versions that a database may lack even when it claims the current version.
inline constexpr std::array<HealColumn, 6> kHealColumns = {{
    {"messages", "read_by TEXT"},
    {"messages", "reactions_by TEXT"},
    {"groups", "description TEXT"},
    {"groups", "avatar_path TEXT"},
    {"groups", "ended INTEGER NOT NULL DEFAULT 0"},
    {"groups", "pins TEXT"},
}};

} // namespace schema
