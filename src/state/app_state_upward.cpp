// The root's answers to what the components ask of the parts built after them and of the state as a
// whole.
#include "state/app_state_upward.h"

#include "state/messaging/conversation_pages.h"
#include "state/messaging/courier.h"
#include "state/vocabulary/payload_codec.h"

#include <algorithm>

// --- groups ---

void AppState::Upward::Groups::notify()
{
    // Only wakes the listeners and posts no ChangeKind, unlike the changed() methods further down,
    // which post what changed first. A caller that wants a particular kind announced has to post
    // it itself.
    m_state.notifyListeners();
}

// --- media ---

void AppState::Upward::MediaUpward::notify()
{
    m_state.notifyListeners();
}

// Not a coroutine: it passes on the task that fanOut returns, so the arguments are moved straight
// into that call and awaiting this result awaits the fan-out itself.
QCoro::Task<bool> AppState::Upward::MediaUpward::groupFanOut(
    QStringList members, QByteArray bytes, QString wake, QString flight)
{
    return m_state.m_groups->fanOut(std::move(members), std::move(bytes), std::move(wake), std::move(flight));
}

// Maps a stored media path onto the current folders. With the storage root "/new/quorvel", the
// path "/old/quorvel/media/a.enc" has "quorvel" third from the end and becomes
// "/new/quorvel/media/a.enc". Any other path keeps only its file name, under the legacy folder if
// one is set; without one it comes back unchanged, as an empty path does.
QString AppState::Upward::MediaUpward::resolvePath(const QString& path)
{
    return m_state.resolveMedia(path);
}

// --- stories ---

void AppState::Upward::StoriesUpward::changed()
{
    // The kind is posted before the listeners are woken, so that they find it recorded when they
    // look. The other changed() methods keep the same order.
    m_state.m_changes->post(ChangeKind::stories);
    m_state.notifyListeners();
}

// A reply to a story travels as an ordinary message in the conversation with that account, with
// the quote attached to it.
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
    // Messages are queued in the inbox, which a backup can pause through holdTakeIn; typing,
    // receipts and presence below go directly to their handlers.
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

void AppState::Upward::RelayUpward::flushOutbox()
{
    // Spawned, so the relay link carries on without waiting for the flush to end.
    m_state.m_core->spawn(m_state.m_outbox->flush());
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
    // Only the flag is set here; no change is posted and no listener is woken.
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
    // Awaited here instead of returning the task as the neighbouring methods do: a plain return
    // would destroy the local api while the fetch was still running. An exception from the fetch
    // reaches whoever awaits this.
    co_return co_await api.fetchBundle(std::move(peer));
}

// Null while the link has no channel, so the result needs a test before use, as onAppResumed and
// sendToPeer do. Ask again after a co_await, because the channel may have gone in the meantime.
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

// Uses sendControlLocal, whose task yields a bool the caller can act on; sendControl, used for the
// trust and conversation parts, yields nothing.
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

// Undoing a link deletes the whole identity through deleteIdentity, not just the device's entry in
// a list.
QCoro::Task<void> AppState::Upward::DevicesUpward::undoLink()
{
    return m_state.deleteIdentity();
}

// Enters through the relay's takeDeviceRevoked and does not call _onDeviceRemoved directly, which
// is what deviceRemoved above does.
void AppState::Upward::DevicesUpward::removedByAccount()
{
    m_state.m_relay->takeDeviceRevoked();
}

void AppState::Upward::DevicesUpward::devicesListed()
{
    // The outbox may not exist yet when this is called; in that case there is nothing to flush and
    // the call does nothing.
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

// Hands out a reference to the live list. A caller that suspends while walking it may find it
// changed, so work that spans a co_await should keep ids instead, as _migrateLegacyMedia does.
const ConversationList& AppState::Upward::TrustUpward::conversations()
{
    return m_state.m_conversations->all();
}

// conversationById brings the conversation's page in first if it is still waiting, so the caller
// sees its messages and not only the newest one from the start.
const Conversation* AppState::Upward::TrustUpward::conversationFor(const QString& conversationId)
{
    return m_state.m_conversations->conversationById(conversationId);
}

// Looks the conversation up by account, not by conversation id, and gives null when there is none.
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

QString AppState::Upward::TrustUpward::contactDisplay(const Contact& contact)
{
    return m_state.m_conversations->contactDisplay(contact);
}

void AppState::Upward::TrustUpward::insertSystemNotice(const QString& conversationId, const QString& text)
{
    m_state.m_conversations->insertSystemNotice(conversationId, text);
}

// --- the conversations ---

void AppState::Upward::ConversationsUpward::notify()
{
    m_state.notifyListeners();
}

// The outbox numbers the ids because its counters are raised past every stored id at the start and
// again with each page. An id from another counter could repeat one already in the database.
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

// A group's picture lives in two places, the sealed file and the entry in the stored avatar map,
// and each is removed on its own condition: a group may have one without the other.
void AppState::Upward::ConversationsUpward::forgetGroupPicture(const Group& group)
{
    if (group.avatarPath)
        m_state.m_core->spawn(m_state.m_storage->deleteSealed(group.avatarPath));
    // The setting is rewritten only if an entry was really removed. avatarsText is read after the
    // removal, so the text no longer names this group; without the write, loadAvatars would bring
    // the entry back at the next start.
    if (m_state.m_groups->forgetAvatar(group.gid))
        m_state._writeSettingLater(
            QString::fromLatin1(secure_keys::groupAvatars), m_state.m_groups->avatarsText());
}

void AppState::Upward::ConversationsUpward::forgetSession(const QString& account)
{
    m_state.m_sessionKeeper->forget(account);
}

// A new contact is offered the profile picture and sent the device list; the second runs in the
// background, so adding the contact does not wait for it.
void AppState::Upward::ConversationsUpward::contactAdded(const QString& account)
{
    m_state.m_media->offerAvatarTo(account);
    m_state.m_core->spawn(m_state.m_devices->broadcastDeviceList(account));
}

// Both the media part and the groups hold things back for chats not yet answered, so both must be
// told, with the same ids.
void AppState::Upward::ConversationsUpward::chatsAnswered(const QStringList& conversationIds)
{
    m_state.m_media->releaseHeld(conversationIds);
    m_state.m_groups->releaseHeldPictures(conversationIds);
}

void AppState::Upward::ConversationsUpward::stopDemoReplies()
{
    m_state.m_messenger->stopDemoReplies();
}

// --- preferences and the account ---

void AppState::Upward::PreferencesUpward::changed()
{
    m_state.m_changes->post(ChangeKind::settings);
    m_state.notifyListeners();
}

// The account names the kinds itself, since its changes do not all fall under one; the other
// changed() methods post a fixed set.
void AppState::Upward::AccountUpward::changed(ChangeKinds kinds)
{
    m_state.m_changes->post(kinds);
    m_state.notifyListeners();
}

QCoro::Task<AppState::Text> AppState::Upward::AccountUpward::addContactFromInvite(QuorvelInvite invite)
{
    return m_state.m_conversations->addContactFromInvite(std::move(invite));
}

// --- the message notifications ---

const ConversationList& AppState::Upward::NotifierChats::conversations()
{
    return m_state.m_conversations->all();
}

const Conversation* AppState::Upward::NotifierChats::conversationFor(const QString& conversationId)
{
    return m_state.m_conversations->conversationById(conversationId);
}

bool AppState::Upward::NotifierChats::isMuted(const QString& conversationId)
{
    return m_state.m_conversations->isMutedChat(conversationId);
}

QString AppState::Upward::NotifierChats::displayName(const Contact& contact)
{
    return m_state.m_conversations->contactDisplay(contact);
}

void AppState::Upward::NotifierChats::markRead(const QString& conversationId)
{
    m_state.m_messenger->markRead(conversationId);
}

void AppState::Upward::NotifierChats::sendText(const QString& conversationId, const QString& text)
{
    m_state.m_messenger->sendMessage(conversationId, text);
}

QString AppState::Upward::NotifierChats::word(const char* key, const char* english)
{
    return m_state._word(key, english);
}

// --- backups ---

void AppState::Upward::BackupsUpward::changed()
{
    m_state.m_changes->post(ChangeKind::settings);
    m_state.notifyListeners();
}

QString AppState::Upward::BackupsUpward::relayUrl()
{
    return m_state.m_relay->url();
}

AppState::Text AppState::Upward::BackupsUpward::accountId()
{
    return m_state.m_account->accountId();
}

const ConversationList& AppState::Upward::BackupsUpward::conversations()
{
    return m_state.m_conversations->all();
}

const OrderedMap<qint64>& AppState::Upward::BackupsUpward::disappearingTimers()
{
    return m_state.m_conversations->disappearingTimers();
}

QString AppState::Upward::BackupsUpward::contactDisplay(const Contact& contact)
{
    return m_state.m_conversations->contactDisplay(contact);
}

QCoro::Task<void> AppState::Upward::BackupsUpward::mergeTimers(QList<QPair<QString, qint64>> timers)
{
    return m_state.m_conversations->mergeTimers(std::move(timers));
}

// Swaps in the conversations read back after a restore. The order matters: the first two loops
// compare with the old list and must end before replaceAll, while the steps after it work on the
// new one.
void AppState::Upward::BackupsUpward::replaceConversations(QList<Conversation> reloaded)
{
    ConversationBook& book = *m_state.m_conversations;
    for (const Conversation& before : book.all()) {
        // With A, B and C in the list and A and C reloaded, only B is announced as gone. Matching
        // is by contact id, so a conversation whose contents changed still counts as staying.
        const bool stays = std::any_of(reloaded.cbegin(), reloaded.cend(),
            [&](const Conversation& after) { return after.contact.id == before.contact.id; });
        if (!stays)
            m_state.m_changes->conversation(before.contact.id, ConversationChange::gone);
    }
    // Group records live apart from the chats; keep what the list had.
    for (Conversation& conversation : reloaded) {
        for (const Conversation& before : book.all()) {
            // The record from the list replaces whatever the reloaded conversation carries, even
            // when the old one is empty. A conversation that is new to the list finds no match and
            // keeps its own.
            if (before.contact.id == conversation.contact.id) {
                conversation.group = before.group;
                break;
            }
        }
    }
    // reloaded is moved from here on, so the steps below read the list back from the book.
    book.replaceAll(std::move(reloaded));
    // Pages still waiting were meant for the old list, and _applyPage replaces a conversation's
    // messages outright.
    m_state.m_pages->clear();
    // The restored messages bring their own ids, so the counters are seeded again from the new
    // list before any new id is given out.
    m_state.m_outbox->reseed(book.all().toList());
    m_state._repairMediaPaths();
    // Everything the chats show may have changed.
    m_state._postAccountWide();
    m_state.notifyListeners();
}

// The relay's data events are held first, so that nothing more reaches the inbox while its pause
// is awaited. Once this completes, the caller must call releaseTakeIn, or incoming data stays
// held.
QCoro::Task<void> AppState::Upward::BackupsUpward::holdTakeIn()
{
    m_state.m_relay->holdDataEvents();
    co_await m_state.m_inbox->pauseTakeIn();
}

// Undoes holdTakeIn in reverse: the inbox takes messages in again before the relay lets go of the
// held events.
void AppState::Upward::BackupsUpward::releaseTakeIn()
{
    m_state.m_inbox->resumeTakeIn();
    m_state.m_relay->releaseDataEvents();
}

// Collects the names a backup carries. A contact can appear in both lists: one with an account, a
// handle and a nickname adds a handle pair and a renamed id.
backup::Names AppState::Upward::BackupsUpward::names(const QList<Contact>& contacts)
{
    backup::Names names;
    for (const Contact& contact : contacts) {
        // Only a contact with an account that is not a group can have a handle here; the nickname
        // test below applies to every contact, groups included.
        if (contact.accountId && !contact.isGroup()) {
            const QString handle = m_state.m_peers->handleOf(*contact.accountId);
            if (!handle.isEmpty())
                names.handles.append({*contact.accountId, handle});
        }
        if (m_state.m_conversations->nicknamedContacts().contains(contact.id))
            names.renamed.append(contact.id);
    }
    names.ownHandle = m_state.m_account->handle();
    return names;
}

QCoro::Task<void> AppState::Upward::BackupsUpward::restoreNames(backup::Names names)
{
    return m_state._restoreBackupNames(std::move(names));
}

// --- calls ---

void AppState::Upward::CallsUpward::changed()
{
    m_state.m_changes->post(ChangeKind::calls);
    m_state.notifyListeners();
}

// Without a connected conversation or a channel the control is dropped, not queued, and the caller
// is not told.
void AppState::Upward::CallsUpward::sendToPeer(const QString& peer, const Json& control, const QString& wake)
{
    const Conversation* conversation = m_state.m_conversations->findConnected(peer);
    if (!conversation || !m_state.m_relay->channel())
        return;
    m_state.m_core->spawn(m_state.m_messenger->sendControl(conversation->contact.id, control, wake));
}

// Sends a call control to the other members of a group. Nothing goes out without a channel, an own
// account id or a group record, nor when this account is no longer a member or the group has
// ended.
void AppState::Upward::CallsUpward::sendToGroup(
    const QString& groupId, const Json& control, const QString& wake)
{
    const Conversation* conversation = m_state.m_groups->conversationOf(groupId);
    const Text& own = m_state.m_account->accountId();
    if (!conversation || !conversation->group || !own || !m_state.m_relay->channel())
        return;
    const Group& group = *conversation->group;
    if (!group.isMember(*own) || group.ended)
        return;
    Json body = Json::object();
    // The address carries the group's id together with its current epoch, beside the control
    // itself under "ctl".
    body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    body["ctl"] = control;
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps its
    // parameters in its own frame, whereas captures would vanish with the temporary lambda at the
    // end of this statement. The member list and the bytes are therefore fixed now, whatever
    // happens to the group afterwards.
    m_state.m_core->spawn(
        [](AppState* self, QStringList members, QByteArray bytes, QString wakeHint) -> QCoro::Task<void> {
            // The result of fanOut is ignored: a control that did not get out is not tried again
            // from here.
            co_await self->groups().fanOut(std::move(members), std::move(bytes), std::move(wakeHint));
        }(&m_state, group.othersExcept(*own), PayloadCodec::bytes(body), wake));
}

AppState::Text AppState::Upward::CallsUpward::accountId()
{
    return m_state.m_account->accountId();
}

QString AppState::Upward::CallsUpward::relayUrl()
{
    return m_state.m_relay->url();
}

AppState::Text AppState::Upward::CallsUpward::contactName(const QString& peer)
{
    const Conversation* conversation = m_state.m_conversations->findConnected(peer);
    // Without a connected conversation the answer is empty, leaving the caller to choose what to
    // show. The explicit Text gives both branches of the conditional one type.
    return conversation ? Text(m_state.m_conversations->contactDisplay(conversation->contact)) : std::nullopt;
}

bool AppState::Upward::CallsUpward::appInFront()
{
    // The notifier may not be built yet when a call asks; until then the application counts as not
    // in front.
    return m_state.m_notifier && m_state.m_notifier->appInFront();
}

void AppState::Upward::CallsUpward::probeLink()
{
    m_state.m_courier->probe();
}

QString AppState::Upward::CallsUpward::word(const char* key, const char* english)
{
    return m_state._word(key, english);
}

// --- the outbox ---

void AppState::Upward::OutboxUpward::notify()
{
    m_state.notifyListeners();
}

void AppState::Upward::OutboxUpward::offerAvatar(const QString& peer)
{
    m_state.m_media->offerAvatarTo(peer);
}

QCoro::Task<bool> AppState::Upward::OutboxUpward::resendMedia(
    QString conversationId, QString peer, Message message, QString flight)
{
    return m_state.m_media->resendFromCopy(
        std::move(conversationId), std::move(peer), std::move(message), std::move(flight));
}

// The conversation is taken by value, so the flush works on its own copy even if the list changes
// while it waits.
QCoro::Task<int> AppState::Upward::OutboxUpward::flushGroup(Conversation conversation)
{
    return m_state.m_groups->flushOutbox(std::move(conversation));
}

// --- the message flow ---

void AppState::Upward::FlowUpward::notify()
{
    m_state.notifyListeners();
}

bool AppState::Upward::FlowUpward::loading()
{
    // Both tests are needed: the data is declared ready once the chat list can show, while older
    // pages may still be loading. In that phase m_dataReady is true and this still answers true.
    return !m_state.m_dataReady || m_state.m_pages->loading();
}

void AppState::Upward::FlowUpward::fetchMedia(
    const QString& conversationId, const QString& messageId, const Text& key)
{
    m_state.m_media->fetchLater(conversationId, messageId, key);
}

// --- 1:1 messaging ---

void AppState::Upward::MessengerUpward::notify()
{
    m_state.notifyListeners();
}
