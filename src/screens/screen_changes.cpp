#include "screens/screen_changes.h"

namespace screenchanges {

namespace {

// A conversation's name or picture changed, or one came or went: names shown for accounts may follow.
constexpr ConversationChange::Flags namesMayChange
    = ConversationChange::details | ConversationChange::added | ConversationChange::gone;

} // namespace

ChangeFilter callOverlay()
{
    return {ChangeKind::calls | ChangeKind::contacts | ChangeKind::settings, namesMayChange};
}

ChangeFilter groupCall()
{
    return {ChangeKind::calls, {}};
}

ChangeFilter blockSheet()
{
    return {ChangeKind::contacts, {}};
}

ChangeFilter safetyNumber()
{
    return {ChangeKind::contacts, {}};
}

ChangeFilter addContact()
{
    return {ChangeKind::account, {}};
}

ChangeFilter lockScreen()
{
    return {ChangeKind::account | ChangeKind::lock, {}};
}

ChangeFilter createGroup()
{
    return {ChangeKind::account | ChangeKind::contacts, namesMayChange};
}

ChangeFilter groupInfo()
{
    return {ChangeKind::account | ChangeKind::contacts | ChangeKind::groups, namesMayChange};
}

} // namespace screenchanges
