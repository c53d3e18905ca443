// Message notifications: one per conversation while the window is not in front, with a running count,
// cleared when the conversation is read; and the actions taken on them (reply, mark read, open). Owns
// the notification id and the count of each conversation and whether the window is in front; shows
// and cancels through the notification service. Used on the event-loop thread only.
#pragma once

#include "models/conversation.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"
#include "state/vocabulary/notification_body.h"

#include <QList>
#include <QString>

#include <optional>

class Preferences;
class StateCore;
class TrustCenter;

class MessageNotifier {
public:
    using Text = std::optional<QString>;

    static constexpr const char* kNoPreviewText = "New message";
    // The count after the preview, from the second message on (%1: the count).
    static constexpr const char* kCountText = "%1 new";

    // What the notifications read of the chats and do in them: the root answers from the conversations
    // and 1:1 messaging (built after the notifications), a test from a list of its own.
    class Chats {
    public:
        virtual ~Chats() = default;
        virtual const ConversationList& conversations() = 0;
        // The conversation of this contact id, or null.
        virtual const Conversation* conversationFor(const QString& conversationId) = 0;
        virtual bool isMuted(const QString& conversationId) = 0;
        // The title a conversation's notification carries.
        virtual QString displayName(const Contact& contact) = 0;
        virtual void markRead(const QString& conversationId) = 0;
        // Sends a text into the conversation (in the background, nothing answered).
        virtual void sendText(const QString& conversationId, const QString& text) = 0;
        // The notification's own words in the user's language (the English given when there is none).
        virtual QString word(const char* key, const char* english) = 0;
    };

    MessageNotifier(StateCore& core, const Preferences& preferences, const TrustCenter& trust, Chats& chats);
    MessageNotifier(const MessageNotifier&) = delete;
    MessageNotifier& operator=(const MessageNotifier&) = delete;

    // Whether the window is in front (the host reports it); nothing is notified while it is.
    bool appInFront() const { return m_appInFront; }
    void setAppInFront(bool inFront) { m_appInFront = inFront; }

    // The notification id of each conversation's key (kept for the run) and the messages counted on
    // the one showing now.
    const OrderedMap<int>& idByChat() const { return m_idByChat; }
    const OrderedMap<int>& countByChat() const { return m_countByChat; }

    // Shows or updates the conversation's notification; a body with neither content nor word shows no
    // preview. Nothing shows in front, for a muted conversation or for a peer whose messages are blocked.
    void notifyMessage(const QString& conversationId, NotificationBody body);
    // Takes down the notification of the key and starts its count again.
    void clear(const QString& key);
    void clearAll();
    // A notification action ("msg_read", "msg_reply", "open") on the payload "msg:<key>".
    void handleAction(const QString& action, const Text& payload, const Text& input);
    // Forgets the ids and counts (identity deletion and replacement).
    void reset();

    // The key of a conversation's notification: the peer's account id, or a group's id.
    static Text keyOf(const Conversation& conversation);
    // The body shown: the preview (or "New message") and, from the second message on, the count; the
    // notification's own words through `word`, the message's text as it is.
    static QString messageText(
        const NotificationBody& body, int count, bool previews, const WordLookup& word = {});

private:
    StateCore& m_core;
    const Preferences& m_preferences;
    const TrustCenter& m_trust;
    Chats& m_chats;

    OrderedMap<int> m_idByChat;
    OrderedMap<int> m_countByChat;
    bool m_appInFront = false;
};
