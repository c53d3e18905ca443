// What each of the smaller screens and sheets hears of: whether a batch of state changes may change
// what it shows. A notice without a type reaches them all.
#pragma once

#include "state/state_changes.h"

namespace screenchanges {

// The 1:1 call layer: the call engine and call settings, the peer's name and picture, calm mode.
bool callOverlay(const StateChangeBatch& batch);
// The group call page: the group call engine (which also tells the page of its own changes).
bool groupCall(const StateChangeBatch& batch);
// The block sheet and the safety number page: a contact's blocks and verification.
bool blockSheet(const StateChangeBatch& batch);
bool safetyNumber(const StateChangeBatch& batch);
// The add-contact sheet: my invite link, made of my account and handle.
bool addContact(const StateChangeBatch& batch);
// The lock screen: my name and picture, and the lock itself.
bool lockScreen(const StateChangeBatch& batch);
// The new group page: the contacts that may be picked (a conversation coming, going or renamed).
bool createGroup(const StateChangeBatch& batch);
// The group info sheet: the group, its members' names, its own conversation's details.
bool groupInfo(const StateChangeBatch& batch);

} // namespace screenchanges
