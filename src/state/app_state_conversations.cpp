// Conversation housekeeping: deleting and clearing chats, searching one, paging older messages in,
// muting, archiving, the per-conversation disappearing timer, the system notices that record
// changes inside a conversation, and the order of the list: a new message puts its chat first.
#include "state/app_state.h"

#include "state/payload_codec.h"
#include "state/sample_conversations.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QDateTime>

#include <algorithm>

namespace {

using statetext::shortId;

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

// --- deleting and clearing ---

QCoro::Task<void> AppState::deleteConversation(QString conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    const Contact contact = conversation->contact;
    const std::optional<Group> group = conversation->group;
    m_conversations.removeIf([&](const Conversation& c) { return c.contact.id == conversationId; });

    // The media paths are read before the rows go: both jobs are queued now, in this order.
    auto paths = m_messageStore->mediaPathsFor(contact.id);
    m_core->spawn(deleteSealedFiles(m_storage.get(), std::move(paths)));

    // A group's picture goes with it: its record and its sealed copy.
    if (group) {
        if (group->avatarPath)
            m_core->spawn(m_storage->deleteSealed(group->avatarPath));
        if (m_groups->forgetAvatar(group->gid))
            _writeSettingLater(QString::fromLatin1(secure_keys::groupAvatars), m_groups->avatarsText());
    }

    co_await m_messageStore->deleteContact(contact.id);

    if (contact.accountId && !contact.accountId->isEmpty()) {
        const QString account = *contact.accountId;
        m_sessionKeeper->forget(account);
        m_presence.remove(account);
        if (m_archivedChats.remove(account))
            _writeSettingLater(
                QString::fromLatin1(secure_keys::archived), settings::stringSetText(m_archivedChats));
        m_trust->forgetProtection(account);
    }
    // What was kept for its contact or group (protection, the archive mark) went with it.
    m_changes->post(group ? ChangeKind::groups : ChangeKind::contacts);
    m_changes->conversation(conversationId, ConversationChange::gone);
    notifyListeners();
}

void AppState::clearChat(const QString& conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    conversation->messages.clear();
    conversation->unread = 0;
    conversation->historyComplete = true;
    // The database runs its jobs in the order they are queued: the paths are read and the rows deleted
    // before anything that arrives after this point is written, so a message arriving meanwhile stays.
    m_core->spawn(m_messageStore->setUnread(conversationId, 0));
    auto paths = m_messageStore->mediaPathsFor(conversationId);
    m_core->spawn(m_messageStore->clearMessages(conversationId));
    m_core->spawn(deleteSealedFiles(m_storage.get(), std::move(paths)));
    m_changes->conversation(conversationId, ConversationChange::messages | ConversationChange::unread);
    notifyListeners();
}

// --- searching and paging ---

QCoro::Task<QList<Message>> AppState::searchChat(QString conversationId, QString query)
{
    query = query.trimmed();
    if (query.isEmpty())
        co_return QList<Message>();
    const QList<Message> found = co_await m_messageStore->searchMessages(conversationId, query);
    m_core->log(QStringLiteral("msg"), QStringLiteral("search"), Json{{"n", found.size()}});
    co_return found;
}

QCoro::Task<int> AppState::loadOlderMessages(QString conversationId)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || conversation->historyComplete || m_pagingOlder || conversation->messages.isEmpty())
        co_return 0;
    m_pagingOlder = true;
    const Message oldest = conversation->messages.first();
    QList<Message> page;
    try {
        page = co_await m_messageStore->loadOlderMessages(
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
        m_core->log(QStringLiteral("perf"), QStringLiteral("older_page"),
            Json{{"n", count}, {"total", conversation->messages.size()}});
        m_changes->conversation(conversationId, ConversationChange::messages);
        notifyListeners();
    }
    co_return count;
}

// --- muting and archiving ---

QCoro::Task<void> AppState::toggleMute(QString conversationId)
{
    const bool on = !m_mutedChats.remove(conversationId);
    if (on)
        m_mutedChats.insert(conversationId);
    co_await m_secureStore->saveMuted(settings::stringSetText(m_mutedChats));
    m_core->log(QStringLiteral("ui"), QStringLiteral("mute_toggle"), Json{{"on", on}});
    m_changes->conversation(conversationId, ConversationChange::details);
    notifyListeners();
}

void AppState::setArchived(const QString& account, bool on)
{
    const QString key = normaliseAccountId(account);
    if (key.isEmpty())
        return;
    if (on)
        m_archivedChats.insert(key);
    else
        m_archivedChats.remove(key);
    _writeSettingLater(QString::fromLatin1(secure_keys::archived), settings::stringSetText(m_archivedChats));
    m_core->log(QStringLiteral("contact"), on ? QStringLiteral("archived") : QStringLiteral("unarchived"),
        Json{{"acct", shortId(key)}});
    // The conversation moves between the lists; without one, nothing shown changed.
    if (const Conversation* conversation = findConnected(key))
        m_changes->conversation(conversation->contact.id, ConversationChange::order);
    else
        m_changes->post(ChangeKind::conversations);
    notifyListeners();
}

bool AppState::isArchived(const Text& account) const
{
    return account && m_archivedChats.contains(normaliseAccountId(*account));
}

// --- disappearing messages ---

QCoro::Task<void> AppState::setDisappearing(QString conversationId, qint64 seconds)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        co_return;
    if (!m_groups->mayChangeTimer(*conversation))
        co_return;
    const bool sendable = conversation->group
        || (conversation->contact.accountId && !conversation->contact.accountId->isEmpty());
    seconds = payload::clampTimer(seconds);
    if (seconds > 0)
        m_disappearingTimers.insert(conversationId, seconds);
    else
        m_disappearingTimers.remove(conversationId);
    co_await _saveDisappearingMap();
    _insertSystemNotice(conversationId,
        seconds > 0 ? QStringLiteral("You set disappearing messages to ") + disappearLabel(seconds)
                    : QStringLiteral("You turned off disappearing messages"));
    if (sendable)
        m_core->spawn(sendControl(conversationId, Json{{"op", "disappear"}, {"sec", seconds}}));
    m_core->log(QStringLiteral("msg"), QStringLiteral("disappear_set"), Json{{"sec", seconds}});
    m_changes->conversation(conversationId, ConversationChange::messages | ConversationChange::details);
    notifyListeners();
}

qint64 AppState::disappearForId(const QString& conversationId) const
{
    return m_disappearingTimers.valueOr(conversationId, 0);
}

QString AppState::disappearLabel(qint64 seconds)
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

QCoro::Task<void> AppState::_saveDisappearingMap()
{
    co_await m_secureStore->saveDisappearing(timerText(m_disappearingTimers));
}

void AppState::_applyDisappearControl(const QString& conversationId, const Json& control)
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
    m_core->spawn(_writeSetting(QString::fromLatin1(secure_keys::disappearing), timerText(m_disappearingTimers)));
    const QString name = contactDisplay(conversation->contact);
    _insertSystemNotice(conversationId,
        seconds > 0 ? name + QStringLiteral(" set disappearing messages to ") + disappearLabel(seconds)
                    : name + QStringLiteral(" turned off disappearing messages"));
    m_core->log(QStringLiteral("msg"), QStringLiteral("disappear_recv"), Json{{"sec", seconds}});
    m_changes->conversation(conversationId, ConversationChange::messages | ConversationChange::details);
    notifyListeners();
}

// --- order ---

void AppState::_raiseConversation(const QString& conversationId)
{
    for (qsizetype i = 1; i < m_conversations.size(); ++i) {
        if (m_conversations[i].contact.id == conversationId) {
            m_conversations.move(i, 0);
            m_changes->note(conversationId, ConversationChange::order);
            return;
        }
    }
}

// --- system notices ---

void AppState::_insertSystemNotice(const QString& conversationId, const QString& text)
{
    Conversation* conversation = conversationById(conversationId);
    if (!conversation)
        return;
    Message notice(m_outbox->newLocalId("sys"), text, false, QDateTime::fromMSecsSinceEpoch(m_core->nowMs()));
    notice.status = MessageStatus::read;
    notice.system = true;
    conversation->messages.append(notice);
    m_core->spawn(m_messageStore->insertMessage(conversationId, notice));
}

void AppState::loadDemoChats()
{
    // The samples stand beside the real conversations rather than in place of them: a message from
    // a real contact must find its own conversation, never make a second one.
    for (const Conversation& c : m_conversations) {
        if (c.contact.demo)
            m_changes->conversation(c.contact.id, ConversationChange::gone);
    }
    m_conversations.removeIf([](const Conversation& c) { return c.contact.demo; });
    const QList<Conversation> samples = seedConversations(m_core->nowMs());
    for (qsizetype i = samples.size(); i-- > 0;) {
        m_conversations.prepend(samples[i]);
        m_changes->conversation(samples[i].contact.id, ConversationChange::added | ConversationChange::order);
    }
    m_core->log(QStringLiteral("ui"), QStringLiteral("demo_chats_loaded"), Json{{"n", samples.size()}});
    notifyListeners();
}

void AppState::removeDemoChats()
{
    m_demoTimers.clear();
    for (const Conversation& c : m_conversations) {
        if (c.contact.demo)
            m_changes->conversation(c.contact.id, ConversationChange::gone);
    }
    if (m_conversations.removeIf([](const Conversation& c) { return c.contact.demo; }) == 0)
        return;
    m_core->log(QStringLiteral("ui"), QStringLiteral("demo_chats_removed"));
    notifyListeners();
}

bool AppState::demoChatsShown() const
{
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
        [](const Conversation& c) { return c.contact.demo; });
}
