/*
 * Builds a fixed set of chats from literal tables: seedConversations lists them, and sample turns
 * each one into a contact marked as demo and messages dated back from the `nowMs` passed in, with
 * no state kept between calls.
 */
#include "state/messaging/sample_conversations.h"

#include <QDateTime>

namespace {

struct Line {
    bool mine;
    int minutesAgo;
    const char* text;
    MessageStatus status = MessageStatus::read;
    bool viewOnce = false;
};

// Messages keep the order of `lines`, which is not sorted here, so a table must run from oldest to
// newest. `unread` is taken as given, not counted from the lines.
Conversation sample(qint64 nowMs, const char* id, const char* name, const char* handle, bool online,
    int unread, std::initializer_list<Line> lines)
{
    Contact contact;
    contact.id = QString::fromLatin1(id);
    contact.nickname = QString::fromUtf8(name);
    contact.handle = QString::fromUtf8(handle);
    contact.online = online;
    contact.demo = true;
    QList<Message> messages;
    // Counts from 1 in each conversation, so an id such as "1" repeats across them and names a
    // message only together with its conversation.
    int n = 0;
    for (const Line& line : lines) {
        Message message(QString::number(++n), QString::fromUtf8(line.text), line.mine,
            QDateTime::fromMSecsSinceEpoch(nowMs - qint64(line.minutesAgo) * 60'000));
        message.status = line.status;
        message.viewOnce = line.viewOnce;
        messages.append(message);
    }
    Conversation conversation(contact, messages);
    conversation.unread = unread;
    return conversation;
}

} // namespace

QList<Conversation> seedConversations(qint64 nowMs)
{
    return {
        sample(nowMs, "c1", "Ava", "quorvel:7Qx9\u2026kR2", true, 2,
            {
                {false, 58, "hey \u2014 did the QR link work?"},
                {true, 55, "yep, added you \U0001F44D this is very clean"},
                {false, 54, "right? no phone number, no email, nothing"},
                {true, 52, "exactly the point", MessageStatus::delivered},
                {false, 4, "sending you the file now"},
                {false, 2, "it says end-to-end encrypted at the top \u2728"},
            }),
        sample(nowMs, "c2", "Marco", "quorvel:3Fb1\u20269Lm", false, 0,
            {
                {false, 4 * 60, "call me when you land"},
                {true, 3 * 60 + 52, "will do \u2014 boarding now"},
                {false, 3 * 60 + 50, "safe travels \u2708\uFE0F"},
            }),
        sample(nowMs, "c3", "Priya", "quorvel:8Zt4\u2026Qw7", true, 1,
            {
                {false, 15, "this one disappears after you read it", MessageStatus::read, true},
                {true, 12, "got it, opened once"},
                {false, 10, "perfect"},
            }),
        sample(nowMs, "c4", "Kenji", "quorvel:1Np6\u2026Ax3", false, 0,
            {
                {false, 24 * 60, "voice note 0:14"},
                {true, 23 * 60 + 55, "haha yes \u2014 talk tomorrow"},
            }),
    };
}
