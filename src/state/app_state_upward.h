// The root's answers to what the components ask of the parts built after them (1:1 messaging,
// groups, the listeners). Each is a thin forwarder: the work stays in the component it names.
#pragma once

#include "state/app_state_parts.h"

struct AppState::Upward {
    class GroupsUpward final : public GroupBook::Upward {
    public:
        explicit GroupsUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        QCoro::Task<void> takeIn(ReceivedMessage in) override;
        Message newOutgoingText(const QString& text, const Text& reply, bool viewOnce, qint64 ttl) override;
        QCoro::Task<void> sendControl(QString conversationId, Json control) override;
        QCoro::Task<bool> alreadyHave(QString conversationId, Text wireId, bool mine) override;
        void sendDelivered(const QString& to, const Text& wireId) override;

    private:
        AppState& m_state;
    };

    class MediaUpward final : public MediaVault::Upward {
    public:
        explicit MediaUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        QCoro::Task<Text> sendTarget(QString conversationId) override;
        QCoro::Task<bool> groupFanOut(
            QStringList members, QByteArray bytes, QString wake, QString flight) override;
        QString resolvePath(const QString& path) override;

    private:
        AppState& m_state;
    };

    class StoriesUpward final : public StoryFeed::Upward {
    public:
        explicit StoriesUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        void reply(const QString& account, const QString& text, const QString& quote) override;

    private:
        AppState& m_state;
    };

    class RelayUpward final : public RelayLink::Events, public RelayLink::Upward {
    public:
        explicit RelayUpward(AppState& state)
            : m_state(state)
        {
        }
        // Events
        void notify() override;
        void channelGone() override;
        void updateReadPause() override;
        void message(Json data) override;
        void typing(const Json& data) override;
        void receipt(const Json& data) override;
        void presence(const Json& data) override;
        // Upward
        QCoro::Task<void> registerWithRelay() override;
        QCoro::Task<void> endCalls() override;
        void resyncProfile() override;
        void clearRepairThrottles() override;
        void upgradeRequired() override;
        void deviceRemoved() override;

    private:
        AppState& m_state;
    };

    class DevicesUpward final : public OwnDevices::Upward {
    public:
        explicit DevicesUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        QString relayUrl() override;
        RelayChannel* channel() override;
        QCoro::Task<bool> deliverControl(QString conversationId, Json control) override;
        void restartAccountSessions() override;
        QCoro::Task<Text> restoreFromLink(OwnDevices::ProvisionPayload payload) override;
        QCoro::Task<void> adoptLinkedHandle(Text handle) override;
        QCoro::Task<void> undoLink() override;
        void removedByAccount() override;
        void devicesListed() override;

    private:
        AppState& m_state;
    };

    class TrustUpward final : public TrustCenter::Upward {
    public:
        explicit TrustUpward(AppState& state)
            : m_state(state)
        {
        }
        void changed() override;
        const ConversationList& conversations() override;
        const Conversation* conversationFor(const QString& conversationId) override;
        const Conversation* connectedConversation(const QString& account) override;
        QCoro::Task<void> sendControl(QString conversationId, Json control) override;
        QCoro::Task<bool> deliverControl(QString conversationId, Json control) override;

    private:
        AppState& m_state;
    };

    class ConversationsUpward final : public ConversationBook::Upward {
    public:
        explicit ConversationsUpward(AppState& state)
            : m_state(state)
        {
        }
        void notify() override;
        QString newLocalId(const char* prefix) override;
        RelayChannel* channel() override;
        bool mayChangeTimer(const Conversation& conversation) override;
        QCoro::Task<void> sendControl(QString id, Json control) override;
        void forgetGroupPicture(const Group& group) override;
        void forgetSession(const QString& account) override;
        void contactAdded(const QString& account) override;
        void stopDemoReplies() override;

    private:
        AppState& m_state;
    };

    explicit Upward(AppState& state)
        : groups(state)
        , media(state)
        , stories(state)
        , relay(state)
        , devices(state)
        , trust(state)
        , conversations(state)
    {
    }
    GroupsUpward groups;
    MediaUpward media;
    StoriesUpward stories;
    RelayUpward relay;
    DevicesUpward devices;
    TrustUpward trust;
    ConversationsUpward conversations;
};
