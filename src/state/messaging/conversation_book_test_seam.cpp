/*
 * Builds a presence report as Json and hands it to the book's takePresence.
 */
#include "state/messaging/conversation_book_test_seam.h"

#include "state/messaging/conversation_book.h"

void ConversationBookTestSeam::takeInPresence(ConversationBook& conversations, const QString& account,
    bool online, const std::optional<QDateTime>& lastSeen)
{
    Json data{{"account_id", account}, {"online", online}};
    // With no time given, the key is absent rather than null.
    if (lastSeen)
        data["last_seen"] = lastSeen->toUTC().toString(Qt::ISODateWithMs);
    conversations.takePresence(data);
}
