// The root's answers to what the components ask of the parts built after them.
#include "state/app_state_upward.h"

// --- groups ---

void AppState::Upward::GroupsUpward::notify()
{
    m_state.notifyListeners();
}

QCoro::Task<void> AppState::Upward::GroupsUpward::takeIn(ReceivedMessage in)
{
    return m_state.m_messenger->takeIn(std::move(in));
}

Message AppState::Upward::GroupsUpward::newOutgoingText(
    const QString& text, const Text& reply, bool viewOnce, qint64 ttl)
{
    return m_state.m_messenger->newOutgoingText(text, reply, viewOnce, ttl);
}

QCoro::Task<void> AppState::Upward::GroupsUpward::sendControl(QString conversationId, Json control)
{
    return m_state.m_messenger->sendControl(std::move(conversationId), std::move(control));
}

QCoro::Task<bool> AppState::Upward::GroupsUpward::alreadyHave(QString conversationId, Text wireId, bool mine)
{
    return m_state.m_messenger->alreadyHaveWire(std::move(conversationId), std::move(wireId), mine);
}

void AppState::Upward::GroupsUpward::sendDelivered(const QString& to, const Text& wireId)
{
    m_state.m_messenger->sendDeliveredReceipt(to, wireId);
}

// --- media ---

void AppState::Upward::MediaUpward::notify()
{
    m_state.notifyListeners();
}

QCoro::Task<AppState::Text> AppState::Upward::MediaUpward::sendTarget(QString conversationId)
{
    return m_state.m_messenger->sendRefusal(std::move(conversationId));
}

QCoro::Task<bool> AppState::Upward::MediaUpward::groupFanOut(
    QStringList members, QByteArray bytes, QString wake, QString flight)
{
    return m_state.m_groups->fanOut(std::move(members), std::move(bytes), std::move(wake), std::move(flight));
}

QString AppState::Upward::MediaUpward::resolvePath(const QString& path)
{
    return m_state.resolveMedia(path);
}

// --- stories ---

void AppState::Upward::StoriesUpward::changed()
{
    m_state.m_changes->post(ChangeKind::stories);
    m_state.notifyListeners();
}

void AppState::Upward::StoriesUpward::reply(const QString& account, const QString& text, const QString& quote)
{
    m_state.m_messenger->sendMessage(
        m_state.m_conversations->connectedConversationFor(account), text, -1, quote);
}

// --- the relay link ---

void AppState::Upward::RelayUpward::notify()
{
    m_state.notifyListeners();
}

void AppState::Upward::RelayUpward::channelGone()
{
    m_state.m_inbox->dropQueued(); // unacknowledged: the relay delivers them again after the next join
    m_state.m_outbox->dropFlights();
}

void AppState::Upward::RelayUpward::updateReadPause()
{
    m_state.m_inbox->updateReadPause();
}

void AppState::Upward::RelayUpward::message(Json data)
{
    m_state.m_inbox->queue(std::move(data));
}

void AppState::Upward::RelayUpward::typing(const Json& data)
{
    m_state.m_messenger->handleTyping(data);
}

void AppState::Upward::RelayUpward::receipt(const Json& data)
{
    m_state.m_messenger->handleReceipt(data);
}

void AppState::Upward::RelayUpward::presence(const Json& data)
{
    m_state.m_conversations->takePresence(data);
}

QCoro::Task<void> AppState::Upward::RelayUpward::registerWithRelay()
{
    return m_state.registerWithRelay();
}

QCoro::Task<void> AppState::Upward::RelayUpward::endCalls()
{
    return m_state.m_calls->endCalls();
}

void AppState::Upward::RelayUpward::resyncProfile()
{
    m_state.m_media->resyncProfile();
}

void AppState::Upward::RelayUpward::clearRepairThrottles()
{
    m_state.m_sessionKeeper->clearRepairThrottles();
}

void AppState::Upward::RelayUpward::upgradeRequired()
{
    m_state.m_updateRequired = true;
}

void AppState::Upward::RelayUpward::deviceRemoved()
{
    m_state._onDeviceRemoved();
}

// --- the peer directory ---

void AppState::Upward::PeersUpward::handlesChanged()
{
    // A handle names the peer wherever it is shown: in the list, the headers, among the members.
    m_state.m_changes->post(ChangeKind::contacts);
    m_state.notifyListeners();
}

QCoro::Task<Json> AppState::Upward::PeersUpward::fetchBundle(QString peer)
{
    // The relay's client lives for the whole fetch.
    const RelayApi api(m_state.m_relay->url());
    co_return co_await api.fetchBundle(std::move(peer));
}

RelayChannel* AppState::Upward::PeersUpward::channel()
{
    return m_state.m_relay->channel();
}

bool AppState::Upward::PeersUpward::ownDeviceRevoked(const QString& device)
{
    return m_state.m_devices->revokedDevices().contains(device);
}

void AppState::Upward::PeersUpward::replyWithDeviceList(const QString& peer)
{
    m_state.m_devices->replyWithDeviceList(peer);
}

// --- own devices ---

void AppState::Upward::DevicesUpward::changed()
{
    m_state.m_changes->post(ChangeKind::devices);
    m_state.notifyListeners();
}

QString AppState::Upward::DevicesUpward::relayUrl()
{
    return m_state.m_relay->url();
}

RelayChannel* AppState::Upward::DevicesUpward::channel()
{
    return m_state.m_relay->channel();
}

QCoro::Task<bool> AppState::Upward::DevicesUpward::deliverControl(QString conversationId, Json control)
{
    return m_state.m_messenger->sendControlLocal(std::move(conversationId), std::move(control));
}

void AppState::Upward::DevicesUpward::restartAccountSessions()
{
    m_state._restartAccountSessions();
}

QCoro::Task<AppState::Text> AppState::Upward::DevicesUpward::restoreFromLink(
    OwnDevices::ProvisionPayload payload)
{
    return m_state._restoreFromLink(std::move(payload));
}

QCoro::Task<void> AppState::Upward::DevicesUpward::adoptLinkedHandle(Text handle)
{
    return m_state._adoptLinkedHandle(std::move(handle));
}

QCoro::Task<void> AppState::Upward::DevicesUpward::undoLink()
{
    return m_state.deleteIdentity();
}

void AppState::Upward::DevicesUpward::removedByAccount()
{
    m_state.m_relay->takeDeviceRevoked();
}

void AppState::Upward::DevicesUpward::devicesListed()
{
    if (m_state.m_outbox)
        m_state.m_outbox->requestFlush();
}

// --- trust ---

void AppState::Upward::TrustUpward::changed()
{
    // Blocks, reports, verification and protection are the contacts'; the safety switches settings.
    m_state.m_changes->post(ChangeKind::contacts | ChangeKind::settings);
    m_state.notifyListeners();
}

const ConversationList& AppState::Upward::TrustUpward::conversations()
{
    return m_state.m_conversations->all();
}

const Conversation* AppState::Upward::TrustUpward::conversationFor(const QString& conversationId)
{
    return m_state.m_conversations->conversationById(conversationId);
}

const Conversation* AppState::Upward::TrustUpward::connectedConversation(const QString& account)
{
    return m_state.m_conversations->findConnected(account);
}

QCoro::Task<void> AppState::Upward::TrustUpward::sendControl(QString conversationId, Json control)
{
    return m_state.m_messenger->sendControl(std::move(conversationId), std::move(control));
}

QCoro::Task<bool> AppState::Upward::TrustUpward::deliverControl(QString conversationId, Json control)
{
    return m_state.m_messenger->sendControlLocal(std::move(conversationId), std::move(control));
}

// --- the conversations ---

void AppState::Upward::ConversationsUpward::notify()
{
    m_state.notifyListeners();
}

QString AppState::Upward::ConversationsUpward::newLocalId(const char* prefix)
{
    return m_state.m_outbox->newLocalId(prefix);
}

RelayChannel* AppState::Upward::ConversationsUpward::channel()
{
    return m_state.m_relay->channel();
}

bool AppState::Upward::ConversationsUpward::mayChangeTimer(const Conversation& conversation)
{
    return m_state.m_groups->mayChangeTimer(conversation);
}

QCoro::Task<void> AppState::Upward::ConversationsUpward::sendControl(QString id, Json control)
{
    return m_state.m_messenger->sendControl(std::move(id), std::move(control));
}

void AppState::Upward::ConversationsUpward::forgetGroupPicture(const Group& group)
{
    if (group.avatarPath)
        m_state.m_core->spawn(m_state.m_storage->deleteSealed(group.avatarPath));
    if (m_state.m_groups->forgetAvatar(group.gid))
        m_state._writeSettingLater(
            QString::fromLatin1(secure_keys::groupAvatars), m_state.m_groups->avatarsText());
}

void AppState::Upward::ConversationsUpward::forgetSession(const QString& account)
{
    m_state.m_sessionKeeper->forget(account);
}

void AppState::Upward::ConversationsUpward::contactAdded(const QString& account)
{
    m_state.m_media->offerAvatarTo(account);
    m_state.m_core->spawn(m_state.m_devices->broadcastDeviceList(account));
}

void AppState::Upward::ConversationsUpward::stopDemoReplies()
{
    m_state.m_messenger->stopDemoReplies();
}
