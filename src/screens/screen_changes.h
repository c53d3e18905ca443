// What each of the smaller screens and sheets hears of: the kinds of state changes, and the changes
// of any conversation, that may change what it shows. A screen subscribes with its filter.
#pragma once

#include "state/state_changes.h"

namespace screenchanges {

// The 1:1 call layer: the call engine and call settings, the peer's name and picture, calm mode.
ChangeFilter callOverlay();
// The group call page: the group call engine (which also tells the page of its own changes).
ChangeFilter groupCall();
// The block sheet and the safety number page: a contact's blocks and verification.
ChangeFilter blockSheet();
ChangeFilter safetyNumber();
// The add-contact sheet: my invite link, made of my account and handle.
ChangeFilter addContact();
// The lock screen: my name and picture, and the lock itself.
ChangeFilter lockScreen();
// The new group page: the contacts that may be picked (a conversation coming, going or renamed).
ChangeFilter createGroup();
// The group info sheet: the group, its members' names, its own conversation's details.
ChangeFilter groupInfo();

} // namespace screenchanges
