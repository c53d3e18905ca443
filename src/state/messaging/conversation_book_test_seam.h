// What tests and benchmarks reach of the conversations without a relay: a presence report taken in
// as the relay sends it. For tests only: under src/, only conversation_book.cpp includes it (the
// build's tests check).
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

class ConversationBook;

struct ConversationBookTestSeam {
    // A presence report for `account` as the relay sends it.
    static void takeInPresence(ConversationBook& conversations, const QString& account, bool online,
        const std::optional<QDateTime>& lastSeen);
};
