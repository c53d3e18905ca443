// What tests and benchmarks reach of the conversations without a relay: a presence report taken in as the
// relay sends it. For tests only: defined in conversation_book_test_seam.cpp, which is not part of the
// shipped library; under src/, nothing else includes it (the build's tests check).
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
