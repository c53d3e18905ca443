// The parts a component under test leans on, built for real over the test's stores and left idle:
// the conversation pages, trust, the account and the peers (and, over stores of their own, the
// conversation book and the own devices too), and stand-ins that do nothing and answer nothing for
// what trust, the account, a conversation book and the own devices ask of the parts built after them.
#pragma once

#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/conversation_pages.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"

#include <QCoroTask>
#include <QTemporaryDir>

#include <stdexcept>

class IdleTrustUpward final : public TrustCenter::Upward {
public:
    void changed() override { }
    const ConversationList& conversations() override { return m_none; }
    const Conversation* conversationFor(const QString&) override { return nullptr; }
    const Conversation* connectedConversation(const QString&) override { return nullptr; }
    QCoro::Task<void> sendControl(QString, Json) override { co_return; }
    QCoro::Task<bool> deliverControl(QString, Json) override { co_return false; }
    QString contactDisplay(const Contact& contact) override { return contact.nickname; }
    void insertSystemNotice(const QString&, const QString&) override { }

private:
    ConversationList m_none;
};

// What the account asks of the listeners and the conversations: nothing heard, no invite taken.
class IdleAccountUpward final : public Account::Upward {
public:
    void changed(ChangeKinds) override { }
    QCoro::Task<Account::Text> addContactFromInvite(QuorvelInvite) override
    {
        co_return QStringLiteral("no conversations here");
    }
};

class IdleConversationsUpward : public ConversationBook::Upward {
public:
    void notify() override { }
    QString newLocalId(const char* prefix) override
    {
        return QString::fromLatin1(prefix) + QString::number(++m_ids);
    }
    RelayChannel* channel() override { return nullptr; }
    bool mayChangeTimer(const Conversation&) override { return true; }
    QCoro::Task<void> sendControl(QString, Json) override { co_return; }
    void forgetGroupPicture(const Group&) override { }
    void forgetSession(const QString&) override { }
    void contactAdded(const QString&) override { }
    void chatsAnswered(const QStringList&) override { }
    void stopDemoReplies() override { }

private:
    int m_ids = 0;
};

// What the devices ask of the later parts: a fixed relay, no channel, controls that all arrive.
class IdleDevicesUpward final : public OwnDevices::Upward {
public:
    void changed() override { }
    QString relayUrl() override { return QStringLiteral("https://relay.example"); }
    RelayChannel* channel() override { return nullptr; }
    QCoro::Task<bool> deliverControl(QString, Json) override { co_return true; }
    void restartAccountSessions() override { }
    QCoro::Task<OwnDevices::Text> restoreFromLink(OwnDevices::ProvisionPayload) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<void> adoptLinkedHandle(OwnDevices::Text) override { co_return; }
    QCoro::Task<void> undoLink() override { co_return; }
    void removedByAccount() override { }
    void devicesListed() override { }
};

// What the peers ask of the later parts: no relay, no channel, no own device revoked.
class IdlePeersUpward final : public PeerDirectory::Upward {
public:
    void handlesChanged() override { }
    QCoro::Task<Json> fetchBundle(QString) override
    {
        throw std::runtime_error("no relay");
        co_return Json();
    }
    RelayChannel* channel() override { return nullptr; }
    bool ownDeviceRevoked(const QString&) override { return false; }
    void replyWithDeviceList(const QString&) override { }
};

// Built in the order the application builds them, over the test's stores; the peers ask `peersUpward`
// when given (a test that hands out bundles), else no relay.
struct IdleParts {
    IdleParts(StateCore& core, SecureStore& store, MessageStore& database, QuorvelStorage& storage,
        StateChanges& changes, PeerDirectory::Upward* peersUpward = nullptr)
        : core(core)
        , store(store)
        , database(database)
        , storage(storage)
        , changes(changes)
        , pages(database, [](ConversationPage) {})
        , trust(core, store, trustUpward)
        , account(core, store, accountUpward)
        , peers(PeerDirectory::Parts{core, store, account, trust}, peersUpward ? *peersUpward : idlePeers)
    {
    }

    // What a conversation book over these parts is built with.
    ConversationBook::Parts bookParts()
    {
        return ConversationBook::Parts{core, store, database, storage, changes, pages, account, peers, trust};
    }

    StateCore& core;
    SecureStore& store;
    MessageStore& database;
    QuorvelStorage& storage;
    StateChanges& changes;
    IdleTrustUpward trustUpward;
    ConversationPages pages;
    TrustCenter trust;
    IdleAccountUpward accountUpward;
    Account account;
    IdlePeersUpward idlePeers;
    PeerDirectory peers;
};

// The same up to the own devices, over stores of their own in a temporary folder (an in-memory secure
// store, the database left closed): what a part built after the devices leans on.
struct IdleDeviceParts {
    explicit IdleDeviceParts(StateCore& core, PeerDirectory::Upward* peersUpward = nullptr)
        : parts(core, store, database, storage, changes, peersUpward)
        , conversations(parts.bookParts(), conversationsUpward)
        , devices(OwnDevices::Parts{core, store, parts.account, conversations}, devicesUpward)
    {
    }

    QTemporaryDir dir;
    SecureStore store{std::make_unique<MemorySecureStoreBackend>()};
    MessageStore database{dir.path()};
    QuorvelStorage storage{dir.path()};
    StateChanges changes;
    IdleParts parts;
    IdleConversationsUpward conversationsUpward;
    ConversationBook conversations;
    IdleDevicesUpward devicesUpward;
    OwnDevices devices;
};
