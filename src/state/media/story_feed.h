// Stories: short posts shared with every 1:1 contact at once that disappear after 24 hours. There is
// no story server: each contact gets the story as its own sealed payload, media travel as sealed
// relay blobs, and the author learns of views and reactions through two small controls. The feed
// owns the stories (own and received, as stored) and the pictures opened during the run. Used on the
// event-loop thread only.
#pragma once

#include "core/json.h"
#include "models/story_item.h"
#include "state/ordered.h"
#include "state/state_changes.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Account;
class ConversationBook;
class Courier;
class MediaVault;
class MessageStore;
class PeerDirectory;
class QuorvelStorage;
class RelayLink;
class SecureStore;
class StateCore;
class TrustCenter;

class StoryFeed {
public:
    using Text = std::optional<QString>;

    static constexpr qint64 kLifetimeMs = 86'400'000;
    // The largest story file read and sent: the attachment limit of messages.
    static constexpr qint64 kMaxFileBytes = 20'905'984;

    // The parts built before the feed, held for its lifetime.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        MessageStore& messageStore;
        QuorvelStorage& storage;
        const ConversationBook& conversations;
        const TrustCenter& trust;
        const PeerDirectory& peers;
        const Account& account;
        RelayLink& relay;
        MediaVault& media;
        // Seals a payload for every device of the peer's account (as texts go) and hands it to the
        // relay channel with the wake hint (empty: none), outside any outbox flight.
        Courier& courier;
    };

    // What the feed asks of 1:1 messaging, built after it, and of the listeners.
    class Upward {
    public:
        virtual ~Upward() = default;
        // Something shown changed.
        virtual void changed() = 0;
        // Sends `text` in the 1:1 conversation with the account, as a reply quoting `quote`.
        virtual void reply(const QString& account, const QString& text, const QString& quote) = 0;
    };

    StoryFeed(Parts parts, Upward& upward);
    StoryFeed(const StoryFeed&) = delete;
    StoryFeed& operator=(const StoryFeed&) = delete;

    // --- reading ---
    // Every story held, expired ones included until the next start.
    const QList<StoryItem>& items() const { return m_stories; }
    const OrderedMap<QByteArray>& imageCache() const { return m_imageCache; }
    // The live stories of a contact, or mine for an empty author.
    QList<StoryItem> storiesOf(const QString& author) const;
    QList<StoryItem> mine() const;
    // The authors of live stories: those with unviewed ones first.
    QStringList authors() const;
    bool hasUnviewedFrom(const QString& author) const;

    // --- posting ---
    QCoro::Task<void> postText(QString text);
    QCoro::Task<void> postImage(QString file);
    QCoro::Task<void> postVideo(QString file);
    QCoro::Task<void> postAudio(QString file);
    QCoro::Task<void> deleteMine(StoryItem story);

    // --- viewing, reacting, replying ---
    QCoro::Task<void> markViewed(StoryItem story);
    QCoro::Task<void> react(StoryItem story, QString emoji);
    void reply(const StoryItem& story, const QString& text);
    // The opened picture of an image story (kept for the run), none on failure.
    QCoro::Task<std::optional<QByteArray>> fetchImage(StoryItem story);
    // The opened video or audio of a story as a temporary file, none on failure.
    QCoro::Task<Text> fetchMediaTmp(StoryItem story);

    // --- receiving ---
    // A story a contact sent: kept when well formed and not expired, for at most a day.
    QCoro::Task<void> handleIncoming(QString sender, Json story);
    // The "story_view" and "story_react" controls of a peer on one of my stories.
    void applyControl(const QString& peer, const Json& control);

    // --- loading and forgetting ---
    // Drops the expired stored stories and reads the others; false when the store generation moved
    // meanwhile (nothing taken then).
    QCoro::Task<bool> loadStored(quint64 generation);
    // Forgets every story and picture (identity deletion and replacement).
    void forgetAccount();

    // --- rules ---
    // A fresh story id: 16 lower-case hexadecimal digits.
    QString newId() const;
    static bool isStoryId(const QString& id);
    // The reply text of a story reply ("Status · " and the quote).
    static QString replyText(const StoryItem& story);

private:
    QCoro::Task<void> post(Json fields);
    QCoro::Task<void> postMedia(QString file, QString kind);
    QCoro::Task<void> sendControl(QString author, Json control);
    bool expired(const StoryItem& story) const;
    Text ownHandle() const;
    // The accounts a new story goes to: every 1:1 contact that is not blocked.
    QStringList audience() const;
    // How an account that viewed or reacted to my story is listed.
    QString viewerName(const QString& account) const;

    StateCore& m_core;
    SecureStore& m_secureStore;
    MessageStore& m_messageStore;
    QuorvelStorage& m_storage;
    const ConversationBook& m_conversations;
    const TrustCenter& m_trust;
    const PeerDirectory& m_peers;
    const Account& m_account;
    RelayLink& m_relay;
    MediaVault& m_media;
    Courier& m_courier;
    Upward& m_upward;

    QList<StoryItem> m_stories;
    OrderedMap<QByteArray> m_imageCache;
};
