// Received messages keep their sender's order: a sender numbers its wire ids ("w" + counter + "-" +
// device tag) in the order it writes them, so a message that arrives after later ones of the same
// device (resent after an outage) is placed before them instead of at the end.
#pragma once

#include "models/message.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace senderorder {

struct WireSequence {
    qint64 counter = 0;
    QStringView tag;
};

// The counter and device tag of a wire id; none for any other form.
inline std::optional<WireSequence> wireSequence(const QString& wireId)
{
    if (wireId.size() < 3 || wireId[0] != QLatin1Char('w'))
        return std::nullopt;
    const qsizetype dash = wireId.indexOf(QLatin1Char('-'));
    if (dash < 2 || dash > 19 || dash + 1 >= wireId.size())
        return std::nullopt;
    bool ok = false;
    const qint64 counter = QStringView(wireId).sliced(1, dash - 1).toLongLong(&ok);
    if (!ok || counter < 0)
        return std::nullopt;
    return WireSequence{counter, QStringView(wireId).sliced(dash + 1)};
}

// Adds a received message at its sender's place: after the loaded messages, or before the first later
// one of the same sender device among the newest. Its time is moved just before that one's, so the
// stored order (by time) is the same after a restart.
// Answers where it went.
inline qsizetype insertBySender(QList<Message>& messages, Message message)
{
    constexpr qsizetype kLookBack = 500; // a late message is late by an outage, not by a history
    qsizetype at = messages.size();
    const std::optional<WireSequence> own = message.wireId ? wireSequence(*message.wireId) : std::nullopt;
    if (own) {
        for (qsizetype i = messages.size() - 1; i >= 0 && messages.size() - i <= kLookBack; --i) {
            const Message& other = messages[i];
            if (other.mine || other.senderId != message.senderId || !other.wireId)
                continue;
            const std::optional<WireSequence> seq = wireSequence(*other.wireId);
            if (!seq || seq->tag != own->tag)
                continue;
            if (seq->counter < own->counter)
                break;
            if (seq->counter > own->counter)
                at = i;
        }
    }
    if (at < messages.size()) {
        QDateTime time = messages[at].time.addMSecs(-1);
        if (at > 0 && messages[at - 1].time > time)
            time = messages[at - 1].time;
        if (time < message.time)
            message.time = time;
    }
    messages.insert(at, std::move(message));
    return at;
}

} // namespace senderorder
