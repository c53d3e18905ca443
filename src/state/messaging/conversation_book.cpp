// Conversation housekeeping: lookups, deleting and clearing chats, searching one, paging older
// messages in, muting, archiving, the per-conversation disappearing timer and the sweep of expired
// messages, the system notices that record changes inside a conversation, the peers' presence, the
// samples, and the order of the list: a new message puts its chat first.
#include "state/messaging/conversation_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_pages.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "core/clock.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "net/relay_channel.h"
#include "state/account/settings_codec.h"
#include "state/account/settings_writer.h"
#include "state/messaging/sample_conversations.h"
#include "state/messaging/sender_order.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QDateTime>

#include <algorithm>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

QString timerText(const OrderedMap<qint64>& timers)
{
    Json out = Json::object();
    for (const auto& [id, seconds] : timers)
        out[id.toStdString()] = seconds;
    return QString::fromUtf8(json::dump(out));
}

// The seconds of a received "disappear" control as the payload rules read them (absent counts as
// 0, a whole number is cut to 0..365 days); none for a "sec" that is not a whole number.
std::optional<qint64> controlSeconds(const Json& control)
{
    const std::optional<payload::Control> decoded = PayloadCodec::decodeControl(control);
    const auto* disappear = decoded ? std::get_if<payload::control::Disappear>(&*decoded) : nullptr;
    return disappear ? std::optional<qint64>(disappear->sec) : std::nullopt;
}

// Deletes the sealed files once their list is read. (A coroutine of its own rather than a capturing
// lambda: a lambda's captures would die with the lambda before the work ends.)
QCoro::Task<void> deleteSealedFiles(QuorvelStorage* storage, QCoro::Task<QStringList> pending)
{
    const QStringList files = co_await std::move(pending);
    for (const QString& path : files)
        co_await storage->deleteSealed(path);
}

} // namespace

ConversationBook::ConversationBook(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_messageStore(parts.messageStore)
    , m_storage(parts.storage)
    , m_changes(parts.changes)
    , m_pages(parts.pages)
    , m_account(parts.account)
    , m_peers(parts.peers)
    , m_trust(parts.trust)
    , m_upward(upward)
{
}

ConversationBook::~ConversationBook() = default;

void ConversationBook::writeLater(const char* key, Text value)
{
    SettingsWriter(m_core, m_secureStore).writeLater(QString::fromLatin1(key), std::move(value));
}

// --- loading and forgetting ---

void ConversationBook::loadMuted(const Text& stored)
{
    m_mutedChats = settings::stringSetFrom(stored);
}

void ConversationBook::loadArchived(const Text& stored)
{
    m_archivedChats = settings::stringSetFrom(stored);
}

void ConversationBook::loadNicknamed(const Text& stored)
{
    m_nicknamedContacts = settings::stringSetFrom(stored);
}

void ConversationBook::loadAnswered(const Text& stored)
{
    m_answeredChats = settings::stringSetFrom(stored);
}

QCoro::Task<OrderedMap<qint64>> ConversationBook::readTimers()
{
    try {
        const Text stored = co_await m_secureStore.readDisappearing();
        co_return settings::disappearingFrom(stored);
    } catch (const std::exception&) {
        co_return OrderedMap<qint64>();
    }
}

void ConversationBook::reset()
{
    // A screen still showing one of them hears that it went.
    for (const Conversation& conversation : m_conversations)
        m_changes.conversation(conversation.contact.id, ConversationChange::gone);
    m_conversations.clear();
    m_mutedChats.clear();
    m_archivedChats.clear();
    m_nicknamedContacts.clear();
    m_answeredChats.clear();
    m_disappearingTimers.clear();
    m_presence.clear();
}

// --- lookups ---

Conversation* ConversationBook::conversationById(const QString& id)
{
    // Whoever asks for a conversation may read or change its messages: its page comes in first.
    m_pages.loadNow(id);
    return loadedById(id);
}

Conversation* ConversationBook::loadedById(const QString& id)
{
    return m_conversations.find(id);
}

Message* ConversationBook::messageById(const QString& conversationId, const QString& messageId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return nullptr;
    QList<Message>& messages = conversation->messages;
    const qsizetype size = messages.size();
    // Sends and their confirmations ask in the order the messages were written: most often the
    // message is where an earlier lookup found one, or right after it. A hint is only where to look
    // first (the list changes under it), so each is checked.
    for (qsizetype& hint : m_lookupHints) {
        for (const qsizetype at : {hint + 1, hint}) {
            if (at >= 0 && at < size && messages.at(at).id == messageId) {
                hint = at;
                return &messages[at];
            }
        }
    }
    // Otherwise from the newest: what is asked about is mostly recent.
    for (qsizetype at = size - 1; at >= 0; --at) {
        if (messages.at(at).id == messageId) {
            m_lookupHints[m_nextHint] = at;
            m_nextHint = (m_nextHint + 1) % m_lookupHints.size();
            return &messages[at];
        }
    }
    return nullptr;
}

QString ConversationBook::connectedConversationFor(const QString& account)
{
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId == account)
            return conversation.contact.id;
    }
    Contact contact;
    contact.id = QStringLiteral("c") + account;
    contact.nickname = account.left(6);
    contact.handle = QStringLiteral("quorvel:") + contact.nickname;
    contact.accountId = account;
    Conversation conversation;
    conversation.contact = contact;
    m_conversations.prepend(conversation);
    m_core.spawn(m_messageStore.upsertContact(contact, m_core.nowMs()));
    m_core.log(QStringLiteral("msg"), QStringLiteral("convo_auto"), Json{{"from", shortId(account)}});
    m_changes.conversation(contact.id, ConversationChange::added | ConversationChange::order);
    m_upward.notify();
    return contact.id;
}

// --- strangers ---

namespace {

// A 1:1 chat made when a stranger's message came in, not by adding its contact.
bool madeByStranger(const Contact& contact)
{
    return contact.accountId && contact.id == QStringLiteral("c") + *contact.accountId;
}

bool holdsOwnMessage(const Conversation& conversation)
{
    return std::any_of(conversation.messages.cbegin(), conversation.messages.cend(),
        [](const Message& message) { return message.mine && !message.system; });
}

} // namespace

bool ConversationBook::answeredByForm(const Conversation& conversation) const
{
    if (conversation.group) {
        const QString& creator = conversation.group->createdBy;
        const Text me = m_account.accountId();
        return (me && creator == *me) || answeredChatWith(creator);
    }
    return !madeByStranger(conversation.contact);
}

bool ConversationBook::answered(const Conversation& conversation) const
{
    // An own message loaded answers a chat of an earlier version that kept no mark.
    return m_answeredChats.contains(conversation.contact.id) || answeredByForm(conversation)
        || holdsOwnMessage(conversation);
}

bool ConversationBook::answeredChatWith(const QString& account) const
{
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId == account)
            return answered(conversation);
    }
    return false;
}

bool ConversationBook::answeredAccount(const QString& account) const
{
    if (answeredChatWith(account))
        return true;
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
        [&](const Conversation& c) { return c.group && c.group->isMember(account) && answered(c); });
}

void ConversationBook::markAnswered(const QString& conversationId)
{
    const Conversation* conversation = m_conversations.find(conversationId);
    // Only a chat its own form does not answer is kept in the stored set.
    if (!conversation || m_answeredChats.contains(conversationId) || answeredByForm(*conversation))
        return;
    // What the answer releases: the chat itself, and with a 1:1 chat the groups its peer made.
    QStringList released;
    if (!answered(*conversation))
        released << conversationId;
    if (!conversation->group && conversation->contact.accountId) {
        for (const Conversation& group : m_conversations) {
            if (group.group && group.group->createdBy == *conversation->contact.accountId && !answered(group))
                released << group.contact.id;
        }
    }
    m_answeredChats.insert(conversationId);
    writeLater(secure_keys::answeredChats, settings::stringSetText(m_answeredChats));
    if (!released.isEmpty())
        m_upward.chatsAnswered(released);
}

// --- changing a conversation ---

Conversation& ConversationBook::hold(const Contact& contact)
{
    if (Conversation* held = m_conversations.find(contact.id)) {
        held->contact = contact;
        return *held;
    }
    return m_conversations.prepend(Conversation(contact, {}));
}

bool ConversationBook::raiseStatus(
    const QString& conversationId, const QString& messageId, MessageStatus status)
{
    Conversation* conversation = m_conversations.find(conversationId);
    if (!conversation)
        return false;
    for (Message& message : conversation->messages) {
        if (message.id == messageId) {
            if (int(status) <= int(message.status))
                return false;
            message.status = status;
            return true;
        }
    }
    return false;
}

void ConversationBook::setTyping(const QString& conversationId, bool on)
{
    if (Conversation* conversation = m_conversations.find(conversationId))
        conversation->typing = on;
}

void ConversationBook::mapMediaPaths(const std::function<QString(const QString& path)>& resolve)
{
    for (Conversation& conversation : m_conversations) {
        for (Message& message : conversation.messages) {
            if (message.mediaPath && !message.mediaPath->isEmpty())
                message.mediaPath = resolve(*message.mediaPath);
        }
    }
}

bool ConversationBook::setMediaFile(
    const QString& conversationId, const QString& messageId, const QString& path, const Text& key)
{
    Conversation* conversation = m_conversations.find(conversationId);
    if (!conversation)
        return false;
    for (Message& message : conversation->messages) {
        if (message.id == messageId) {
            message.mediaPath = path;
            message.mediaKey = key;
            return true;
        }
    }
    return false;
}

// --- taking messages in, own sends ---

std::optional<ConversationBook::Placed> ConversationBook::placeReceived(
    const QString& conversationId, Message message, const QString& from, bool own)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return std::nullopt;
    if (own)
        markAnswered(conversationId);
    Placed placed;
    placed.message
        = conversation->messages.at(senderorder::insertBySender(conversation->messages, std::move(message)));
    if (!own) {
        conversation->typingMembers.remove(from);
        conversation->typing = !conversation->typingMembers.isEmpty();
        conversation->unread += 1;
    }
    placed.unread = conversation->unread;
    trimLoaded(*conversation);
    raise(conversationId);
    return placed;
}

bool ConversationBook::withdrawReceived(const QString& conversationId, const QString& messageId, bool own)
{
    Conversation* conversation = loadedById(conversationId);
    if (!conversation
        || conversation->messages.removeIf([&](const Message& m) { return m.id == messageId; }) == 0)
        return false;
    if (!own && conversation->unread > 0)
        conversation->unread -= 1;
    return true;
}

bool ConversationBook::appendOwn(const QString& conversationId, const Message& message)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return false;
    markAnswered(conversationId);
    conversation->messages.append(message);
    trimLoaded(*conversation);
    raise(conversationId);
    return true;
}

void ConversationBook::trimLoaded(Conversation& conversation)
{
    QList<Message>& messages = conversation.messages;
    // Trimmed a page at a time; never while an older page is on its way (it goes before the oldest).
    if (messages.size() <= kLoadedMessages + MessageStore::kPageSize || m_pagingOlder)
        return;
    qsizetype cut = messages.size() - kLoadedMessages;
    // Own messages still waiting to be sent stay, with everything after them: the outbox sends from
    // the loaded messages, and paging goes on from the oldest loaded one.
    for (qsizetype i = 0; i < cut; ++i) {
        if (messages[i].mine && messages[i].status == MessageStatus::sending) {
            cut = i;
            break;
        }
    }
    if (cut == 0)
        return;
    // Their wire ids stay known by fingerprint, so that a repeat of one of them is still recognised.
    // With the whole history loaded until now, those are then every stored message not loaded.
    if (conversation.historyComplete)
        conversation.pastWiresKnown = true;
    for (qsizetype i = 0; i < cut; ++i) {
        if (messages[i].wireId)
            (messages[i].mine ? conversation.pastMineWires : conversation.pastWires)
                .insert(*messages[i].wireId);
    }
    messages.remove(0, cut);
    conversation.historyComplete = false;
}

// --- presence ---
// Presence queries go to the channel from here, not through the courier: they carry nothing sealed
// and no message, and this part is built before the courier.

void ConversationBook::refreshAllPresence()
{
    RelayChannel* channel = m_upward.channel();
    if (!channel)
        return;
    for (const Conversation& conversation : m_conversations) {
        if (conversation.contact.accountId && !conversation.contact.accountId->isEmpty())
            channel->queryPresence(*conversation.contact.accountId);
    }
}

void ConversationBook::refreshPresence(const QString& account)
{
    RelayChannel* channel = m_upward.channel();
    if (channel && !account.isEmpty())
        channel->queryPresence(account);
}

std::optional<PresenceInfo> ConversationBook::presenceFor(const Text& account) const
{
    if (!account)
        return std::nullopt;
    return m_presence.value(*account);
}

void ConversationBook::takePresence(const Json& data)
{
    const Text account = textAt(data, "account_id");
    if (!account)
        return;
    PresenceInfo info;
    info.online = data.contains("online") && data.at("online").is_boolean() && data.at("online").get<bool>();
    if (const Text seen = textAt(data, "last_seen")) {
        const QDateTime parsed = QDateTime::fromString(*seen, Qt::ISODateWithMs);
        if (parsed.isValid())
            info.lastSeen = parsed.toLocalTime();
    }
    m_presence.insert(*account, info);
    // Only the rows and headers of this peer's conversations show it (a report that repeats the last
    // one still moves a "last seen" text along).
    bool shown = false;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.contact.isGroup() && conversation.contact.accountId == account) {
            m_changes.conversation(conversation.contact.id, ConversationChange::presence);
            shown = true;
        }
    }
    if (!shown)
        m_changes.post(ChangeKind::contacts);
    m_upward.notify();
}

// --- deleting and clearing ---

QCoro::Task<void> ConversationBook::deleteConversation(QString conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    const Contact contact = conversation->contact;
    const std::optional<Group> group = conversation->group;
    m_conversations.removeIf([&](const Conversation& c) { return c.contact.id == conversationId; });

    // The media paths are read before the rows go: both jobs are queued now, in this order.
    auto paths = m_messageStore.mediaPathsFor(contact.id);
    m_core.spawn(deleteSealedFiles(&m_storage, std::move(paths)));

    if (group)
        m_upward.forgetGroupPicture(*group);

    co_await m_messageStore.deleteContact(contact.id);

    if (contact.accountId && !contact.accountId->isEmpty()) {
        const QString account = *contact.accountId;
        m_upward.forgetSession(account);
        m_presence.remove(account);
        if (m_archivedChats.remove(account))
            writeLater(secure_keys::archived, settings::stringSetText(m_archivedChats));
        m_trust.forgetProtection(account);
    }
    if (m_answeredChats.remove(conversationId))
        writeLater(secure_keys::answeredChats, settings::stringSetText(m_answeredChats));
    // What was kept for its contact or group (protection, the archive mark) went with it.
    m_changes.post(group ? ChangeKind::groups : ChangeKind::contacts);
    m_changes.conversation(conversationId, ConversationChange::gone);
    m_upward.notify();
}

void ConversationBook::clearChat(const QString& conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    conversation->messages.clear();
    conversation->unread = 0;
    conversation->historyComplete = true;
    // The database runs its jobs in the order they are queued: the paths are read and the rows deleted
    // before anything that arrives after this point is written, so a message arriving meanwhile stays.
    m_core.spawn(m_messageStore.setUnread(conversationId, 0));
    auto paths = m_messageStore.mediaPathsFor(conversationId);
    m_core.spawn(m_messageStore.clearMessages(conversationId));
    m_core.spawn(deleteSealedFiles(&m_storage, std::move(paths)));
    m_changes.conversation(conversationId, ConversationChange::messages | ConversationChange::unread);
    m_upward.notify();
}

// --- searching and paging ---

QCoro::Task<QList<Message>> ConversationBook::searchChat(QString conversationId, QString query)
{
    query = query.trimmed();
    if (query.isEmpty())
        co_return QList<Message>();
    const QList<Message> found = co_await m_messageStore.searchMessages(conversationId, query);
    m_core.log(QStringLiteral("msg"), QStringLiteral("search"), Json{{"n", found.size()}});
    co_return found;
}

QCoro::Task<int> ConversationBook::loadOlderMessages(QString conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || conversation->historyComplete || m_pagingOlder || conversation->messages.isEmpty())
        co_return 0;
    m_pagingOlder = true;
    const Message oldest = conversation->messages.first();
    QList<Message> page;
    try {
        page = co_await m_messageStore.loadOlderMessages(
            conversationId, oldest.time.toMSecsSinceEpoch(), oldest.id);
    } catch (...) {
        m_pagingOlder = false;
        throw;
    }
    m_pagingOlder = false;
    // The conversation may have gone (deleted) while the page loaded.
    conversation = conversationById(conversationId);
    if (!conversation)
        co_return 0;
    if (page.size() < MessageStore::kPageSize)
        conversation->historyComplete = true;
    const int count = int(page.size());
    if (count > 0) {
        page.append(conversation->messages);
        conversation->messages = std::move(page);
        m_core.log(QStringLiteral("perf"), QStringLiteral("older_page"),
            Json{{"n", count}, {"total", conversation->messages.size()}});
        m_changes.conversation(conversationId, ConversationChange::messages);
        m_upward.notify();
    }
    co_return count;
}

// --- muting and archiving ---

QCoro::Task<void> ConversationBook::toggleMute(QString conversationId)
{
    const bool on = !m_mutedChats.remove(conversationId);
    if (on)
        m_mutedChats.insert(conversationId);
    co_await m_secureStore.saveMuted(settings::stringSetText(m_mutedChats));
    m_core.log(QStringLiteral("ui"), QStringLiteral("mute_toggle"), Json{{"on", on}});
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
}

void ConversationBook::setArchived(const QString& account, bool on)
{
    const QString key = normaliseAccountId(account);
    if (key.isEmpty())
        return;
    if (on)
        m_archivedChats.insert(key);
    else
        m_archivedChats.remove(key);
    writeLater(secure_keys::archived, settings::stringSetText(m_archivedChats));
    m_core.log(QStringLiteral("contact"), on ? QStringLiteral("archived") : QStringLiteral("unarchived"),
        Json{{"acct", shortId(key)}});
    // The conversation moves between the lists; without one, nothing shown changed.
    if (const Conversation* conversation = findConnected(key))
        m_changes.conversation(conversation->contact.id, ConversationChange::order);
    else
        m_changes.post(ChangeKind::conversations);
    m_upward.notify();
}

bool ConversationBook::isArchived(const Text& account) const
{
    return account && m_archivedChats.contains(normaliseAccountId(*account));
}

void ConversationBook::unarchiveOnMessage(const QString& account)
{
    if (m_archivedChats.remove(account)) {
        m_changes.post(ChangeKind::contacts);
        writeLater(secure_keys::archived, settings::stringSetText(m_archivedChats));
    }
}

// --- disappearing messages ---

QCoro::Task<void> ConversationBook::setDisappearing(QString conversationId, qint64 seconds)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    if (!m_upward.mayChangeTimer(*conversation))
        co_return;
    const bool sendable = conversation->group
        || (conversation->contact.accountId && !conversation->contact.accountId->isEmpty());
    seconds = payload::clampTimer(seconds);
    if (seconds > 0)
        m_disappearingTimers.insert(conversationId, seconds);
    else
        m_disappearingTimers.remove(conversationId);
    co_await saveTimers();
    insertSystemNotice(conversationId,
        seconds > 0 ? QStringLiteral("You set disappearing messages to ") + disappearLabel(seconds)
                    : QStringLiteral("You turned off disappearing messages"));
    if (sendable)
        m_core.spawn(m_upward.sendControl(conversationId, Json{{"op", "disappear"}, {"sec", seconds}}));
    m_core.log(QStringLiteral("msg"), QStringLiteral("disappear_set"), Json{{"sec", seconds}});
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
}

qint64 ConversationBook::disappearForId(const QString& conversationId) const
{
    return m_disappearingTimers.valueOr(conversationId, 0);
}

QString ConversationBook::disappearLabel(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("Off");
    const auto count = [](qint64 n, const char* one, const char* many) {
        return n == 1 ? QString::fromLatin1(one) : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
    };
    if (seconds % 86'400 == 0)
        return count(seconds / 86'400, "1 day", "days");
    if (seconds % 3600 == 0)
        return count(seconds / 3600, "1 hour", "hours");
    if (seconds % 60 == 0)
        return count(seconds / 60, "1 minute", "minutes");
    return count(seconds, "1 second", "seconds");
}

QCoro::Task<void> ConversationBook::saveTimers()
{
    co_await m_secureStore.saveDisappearing(timerText(m_disappearingTimers));
}

void ConversationBook::setTimer(const QString& conversationId, qint64 seconds)
{
    if (seconds > 0)
        m_disappearingTimers.insert(conversationId, seconds);
    else
        m_disappearingTimers.remove(conversationId);
    m_core.spawn(saveTimers());
}

QCoro::Task<void> ConversationBook::mergeTimers(QList<QPair<QString, qint64>> timers)
{
    // Taken in at once; only the write is awaited.
    for (const auto& [id, seconds] : timers)
        m_disappearingTimers.insert(id, seconds);
    return saveTimers();
}

void ConversationBook::applyDisappearControl(const QString& conversationId, const Json& control)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    const std::optional<qint64> received = controlSeconds(control);
    if (!received)
        return;
    const qint64 seconds = *received;
    if (seconds > 0)
        m_disappearingTimers.insert(conversationId, seconds);
    else
        m_disappearingTimers.remove(conversationId);
    m_core.spawn(SettingsWriter(m_core, m_secureStore)
                     .write(QString::fromLatin1(secure_keys::disappearing), timerText(m_disappearingTimers)));
    const QString name = contactDisplay(conversation->contact);
    insertSystemNotice(conversationId,
        seconds > 0 ? name + QStringLiteral(" set disappearing messages to ") + disappearLabel(seconds)
                    : name + QStringLiteral(" turned off disappearing messages"));
    m_core.log(QStringLiteral("msg"), QStringLiteral("disappear_recv"), Json{{"sec", seconds}});
    m_changes.conversation(conversationId, ConversationChange::details);
    m_upward.notify();
}

// --- the expiry sweep ---

void ConversationBook::startSweep()
{
    if (m_sweepTimer)
        return;
    m_sweepTimer = std::make_unique<Timer>(&m_core.clock());
    m_sweepTimer->startRepeating(kSweepIntervalMs, [this] { m_core.spawn(sweepExpired()); });
}

void ConversationBook::stopSweep()
{
    m_sweepTimer.reset();
}

QCoro::Task<void> ConversationBook::sweepExpired()
{
    const qint64 now = m_core.nowMs();
    try {
        const QList<DbRow> expired = co_await m_messageStore.loadExpiredMessages(now);
        if (!expired.isEmpty()) {
            for (const DbRow& row : expired) {
                const Text path = dbrow::optionalText(row, "media_path");
                if (path && !path->isEmpty())
                    m_core.spawn(m_storage.deleteSealed(path));
            }
            co_await m_messageStore.purgeExpiredMessages(now);
            m_core.log(QStringLiteral("msg"), QStringLiteral("disappear_purge"), Json{{"n", expired.size()}});
        }
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("disappear_sweep_fail"), Json{{"err", errorText(error)}});
    }
    pruneExpiredInMemory(now);
}

void ConversationBook::pruneExpiredInMemory(qint64 nowMs)
{
    bool removed = false;
    for (Conversation& conversation : m_conversations) {
        const qsizetype before = conversation.messages.size();
        conversation.messages.removeIf(
            [nowMs](const Message& message) { return message.expiresAt > 0 && message.expiresAt <= nowMs; });
        if (conversation.messages.size() != before) {
            m_changes.conversation(conversation.contact.id, ConversationChange::messages);
            removed = true;
        }
    }
    if (removed)
        m_upward.notify();
}

// --- order ---

void ConversationBook::raise(const QString& conversationId)
{
    if (m_conversations.raise(conversationId))
        m_changes.conversation(conversationId, ConversationChange::order);
}

// --- system notices ---

void ConversationBook::insertSystemNotice(const QString& conversationId, const QString& text)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    Message notice(m_upward.newLocalId("sys"), text, false, QDateTime::fromMSecsSinceEpoch(m_core.nowMs()));
    notice.status = MessageStatus::read;
    notice.system = true;
    conversation->messages.append(notice);
    m_core.spawn(m_messageStore.insertMessage(conversationId, notice));
    m_changes.appended(conversationId, notice.id);
}

// --- the samples ---

void ConversationBook::loadDemoChats()
{
    // The samples stand beside the real conversations rather than in place of them: a message from
    // a real contact must find its own conversation, never make a second one.
    for (const Conversation& c : m_conversations) {
        if (c.contact.demo)
            m_changes.conversation(c.contact.id, ConversationChange::gone);
    }
    m_conversations.removeIf([](const Conversation& c) { return c.contact.demo; });
    const QList<Conversation> samples = seedConversations(m_core.nowMs());
    for (qsizetype i = samples.size(); i-- > 0;) {
        // A real conversation that happens to have a sample's id stays; that sample is left out.
        if (m_conversations.find(samples[i].contact.id))
            continue;
        m_conversations.prepend(samples[i]);
        m_changes.conversation(samples[i].contact.id, ConversationChange::added | ConversationChange::order);
    }
    m_core.log(QStringLiteral("ui"), QStringLiteral("demo_chats_loaded"), Json{{"n", samples.size()}});
    m_upward.notify();
}

void ConversationBook::removeDemoChats()
{
    m_upward.stopDemoReplies();
    for (const Conversation& c : m_conversations) {
        if (c.contact.demo)
            m_changes.conversation(c.contact.id, ConversationChange::gone);
    }
    if (m_conversations.removeIf([](const Conversation& c) { return c.contact.demo; }) == 0)
        return;
    m_core.log(QStringLiteral("ui"), QStringLiteral("demo_chats_removed"));
    m_upward.notify();
}

bool ConversationBook::demoChatsShown() const
{
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
        [](const Conversation& c) { return c.contact.demo; });
}

// --- started in the background (the screens fire these and forget them) ---

void ConversationBook::renameContactLater(const QString& conversationId, const QString& name)
{
    m_core.spawn(renameContact(conversationId, name));
}

void ConversationBook::warmSearchLater(const QString& conversationId)
{
    m_core.spawn(m_messageStore.warmSearch(conversationId));
}

void ConversationBook::loadOlderMessagesLater(const QString& conversationId)
{
    // A page that fails to load is asked for again when the list nears its oldest end once more.
    m_core.spawn([](ConversationBook* self, QString id) -> QCoro::Task<void> {
        try {
            co_await self->loadOlderMessages(id);
        } catch (...) {
        }
    }(this, conversationId));
}

void ConversationBook::toggleMuteLater(const QString& conversationId)
{
    m_core.spawn(toggleMute(conversationId));
}

void ConversationBook::setDisappearingLater(const QString& conversationId, qint64 seconds)
{
    m_core.spawn(setDisappearing(conversationId, seconds));
}

void ConversationBook::sweepExpiredLater()
{
    m_core.spawn(sweepExpired());
}
