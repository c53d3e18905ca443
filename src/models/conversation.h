// A chat as the screens list it: its contact, the loaded messages (oldest first) and its live state.
#pragma once

#include "models/contact.h"
#include "models/group.h"
#include "models/message.h"
#include "models/wire_fingerprints.h"

#include <QList>
#include <QSet>

#include <optional>

struct Conversation {
    Contact contact;
    QList<Message> messages;
    int unread = 0;
    bool typing = false;
    bool historyComplete = true;
    WireFingerprints pastWires; // of the wire ids of stored received messages that are not loaded
    WireFingerprints pastMineWires; // of the wire ids of stored own messages that are not loaded
    // Whether the two sets above hold every stored message that is not loaded (not only those let go
    // since the start): then an id that matches neither them nor a loaded message is new.
    bool pastWiresKnown = false;
    std::optional<Group> group;
    QSet<QString> typingMembers;

    Conversation() = default;
    Conversation(Contact contact, QList<Message> messages)
        : contact(std::move(contact))
        , messages(std::move(messages))
    {
    }

    // The newest message, none when there is none.
    const Message* last() const { return messages.isEmpty() ? nullptr : &messages.last(); }
    Message* last() { return messages.isEmpty() ? nullptr : &messages.last(); }
    // Whether it is with a known account (a sample or a contact still without one is not).
    bool hasAccount() const { return contact.accountId && !contact.accountId->isEmpty(); }
    // Whether the account takes part in it: a member of its group, else the contact's account.
    bool hasParticipant(const QString& accountId) const
    {
        return group ? group->isMember(accountId) : contact.accountId == accountId;
    }
};
