#include "screens/screen_changes.h"

#include <algorithm>

namespace screenchanges {

namespace {

// A conversation's name or picture changed, or one came or went: names shown for accounts may follow.
bool namesMayChange(const StateChangeBatch& batch)
{
    return std::any_of(batch.conversations().begin(), batch.conversations().end(), [](const auto& change) {
        return bool(change.flags
            & (ConversationChange::details | ConversationChange::added | ConversationChange::gone));
    });
}

} // namespace

bool callOverlay(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::calls | ChangeKind::contacts | ChangeKind::settings)
        || namesMayChange(batch);
}

bool groupCall(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::calls);
}

bool blockSheet(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::contacts);
}

bool safetyNumber(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::contacts);
}

bool addContact(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::account);
}

bool lockScreen(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::account | ChangeKind::lock);
}

bool createGroup(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::account | ChangeKind::contacts) || namesMayChange(batch);
}

bool groupInfo(const StateChangeBatch& batch)
{
    return batch.has(ChangeKind::account | ChangeKind::contacts | ChangeKind::groups)
        || namesMayChange(batch);
}

} // namespace screenchanges
