// Contacts: adding them by account id or invite, the names the screens show, local renames and
// mention suggestions.
#include "state/messaging/conversation_book.h"

#include "state/account/account.h"
#include "state/messaging/conversation_pages.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "data/message_store.h"
#include "data/secure_store.h"
#include "state/account/settings_codec.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

using statetext::shortId;

constexpr auto kNewContactName = "New contact";
constexpr auto kHandlePrefix = "quorvel:";
constexpr auto kUnknownShortId = "new\u2026id";

// The pattern is compiled on the first call and shared afterwards. It takes hex digits of either
// case in groups of 8-4-4-4-12. Its $ would also match before a final newline, so isValidAccountId
// trims the text first.
const QRegularExpression& accountIdPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern;
}

// The peer of a 1:1 chat, or the members of a group.
QStringList accountsOf(const Conversation& conversation)
{
    if (conversation.group)
        return conversation.group->members;
    // A contact added without an account id gives an empty list, so its chat offers nobody to
    // mention.
    if (conversation.contact.accountId)
        return {*conversation.contact.accountId};
    return {};
}

// Case-blind, so that a contact stored before ids were lower-cased is still found.
bool hasAccount(const Conversation& conversation, const QString& account)
{
    // A blank account matches nothing, even a contact whose stored id is blank too.
    const QString wanted = account.trimmed();
    return !wanted.isEmpty() && conversation.contact.accountId
        && conversation.contact.accountId->trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
}

// Keeps the first six characters, so 3f2a91bc-... becomes 3f2a91; shorter text comes back whole.
QString shortAccount(const QString& account)
{
    return account.size() <= 6 ? account : account.left(6);
}

} // namespace

// --- adding ---

bool ConversationBook::isValidAccountId(const QString& text)
{
    return accountIdPattern().match(text.trimmed()).hasMatch();
}

// Only trims and lower-cases; it does not check the form, so text from outside goes through
// isValidAccountId as well.
QString ConversationBook::normaliseAccountId(const QString& text)
{
    return text.trimmed().toLower();
}

// Returns nothing on success, or the text that says why the contact was refused. The three checks
// (form, own account, duplicate) need an account id; without one they are skipped and a contact is
// made every time.
QCoro::Task<ConversationBook::Text> ConversationBook::addContact(
    QString nickname, QString handle, Text accountId)
{
    if (accountId) {
        if (!isValidAccountId(*accountId)) {
            m_core.log(QStringLiteral("contact"), QStringLiteral("bad_id_blocked"));
            co_return QString::fromUtf8(kBadIdText);
        }
        // From here on the id is in its stored form. mentionCandidates compares accounts exactly,
        // so mixed case kept here would make one account look like two.
        accountId = normaliseAccountId(*accountId);
        const Text own = m_account.accountId();
        if (own && normaliseAccountId(*own) == *accountId) {
            m_core.log(QStringLiteral("contact"), QStringLiteral("self_blocked"));
            co_return QString::fromUtf8(kOwnIdText);
        }
        if (const Conversation* existing = findConnected(*accountId)) {
            // Adding the account of a stranger's chat answers that chat.
            markAnswered(existing->contact.id);
            m_core.log(QStringLiteral("contact"), QStringLiteral("dup_blocked"),
                Json{{"acct", shortId(*accountId)}});
            co_return QString::fromUtf8(kDuplicateContactText);
        }
        m_core.log(QStringLiteral("contact"), QStringLiteral("added"), Json{{"acct", shortId(*accountId)}});
    } else {
        m_core.log(QStringLiteral("contact"), QStringLiteral("added"));
    }

    // With no nickname or handle, account 3f2a91bc-... gets the nickname "3f2a91" and the handle
    // "quorvel:3f2a91". Without an account they are "New contact" and the prefix followed by the
    // unknown-id text. A nickname set here is not entered in m_nicknamedContacts, so
    // contactDisplay prefers a learned handle to it until the contact is marked there.
    Contact contact;
    contact.id = m_upward.newLocalId("c");
    const QString shortForm = accountId ? shortAccount(*accountId) : QString();
    contact.nickname = !nickname.isEmpty() ? nickname
        : accountId                        ? shortForm
                                           : QString::fromUtf8(kNewContactName);
    // The unknown-id text holds an ellipsis, which Latin-1 lacks, so it is decoded as UTF-8; the
    // prefix is plain ASCII.
    contact.handle = !handle.isEmpty()
        ? handle
        : QString::fromLatin1(kHandlePrefix) + (accountId ? shortForm : QString::fromUtf8(kUnknownShortId));
    contact.accountId = accountId;
    // Goes into memory before the awaited write: a second add of the same account that runs while
    // this one is suspended finds it and is refused as a duplicate. It goes to the front, hence
    // the order flag below.
    m_conversations.prepend(Conversation(contact, {}));
    co_await m_messageStore.upsertContact(contact, m_core.nowMs());
    m_changes.conversation(contact.id, ConversationChange::added | ConversationChange::order);
    m_upward.notify();

    if (accountId)
        m_upward.contactAdded(*accountId);
    co_return std::nullopt;
}

// The invite's handle is not stored in the contact but taught to the peer directory, where
// contactDisplay and the mentions look it up. The invite is taken by value because it is read
// again after the co_await.
QCoro::Task<ConversationBook::Text> ConversationBook::addContactFromInvite(
    QuorvelInvite invite, QString nickname)
{
    const QString account = invite.accountId();
    const Text refusal = co_await addContact(std::move(nickname), QString(), account);
    // A refused invite teaches nothing. The key is normalised like the id addContact stored, so
    // that a lookup by the contact's account finds the handle.
    if (!refusal)
        m_peers.learnHandle(normaliseAccountId(account), invite.handle());
    co_return refusal;
}

// Unlike addContact, an account that already has a chat counts as success here: the chat is marked
// answered, renamed if a name was given, and nothing is returned. An empty id is still passed on
// as an id, so addContact refuses it as malformed instead of making a contact without an account.
QCoro::Task<ConversationBook::Text> ConversationBook::addContactById(QString accountId, QString nickname)
{
    nickname = nickname.trimmed();
    if (Conversation* existing = findConnected(accountId)) {
        // The id is copied so that nothing below needs the pointer, which a change to
        // m_conversations could leave dangling.
        const QString conversationId = existing->contact.id;
        markAnswered(conversationId);
        if (!nickname.isEmpty())
            co_await renameContact(conversationId, nickname);
        co_return std::nullopt;
    }
    co_return co_await addContact(nickname, QString(), accountId);
}

bool ConversationBook::hasContact(const QString& account) const
{
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
        [&](const Conversation& conversation) { return hasAccount(conversation, account); });
}

// The result points into m_conversations: use it before the list changes or a coroutine suspends.
// Null when no chat has the account.
Conversation* ConversationBook::findConnected(const QString& account)
{
    for (Conversation& conversation : m_conversations) {
        if (hasAccount(conversation, account))
            return &conversation;
    }
    return nullptr;
}

// --- names ---

QString ConversationBook::contactDisplay(const Contact& contact) const
{
    // The first name that applies wins: a group's own, a nickname marked in m_nicknamedContacts,
    // the handle learned for the account, then the stored nickname. A contact stored as "3f2a91"
    // whose learned handle is "mira" shows as ":mira"; once renamed to "Mum" it shows as ":Mum".
    if (contact.isGroup())
        return QStringLiteral("::")
            + (contact.nickname.isEmpty() ? QStringLiteral("Group") : contact.nickname);
    if (m_nicknamedContacts.contains(contact.id) && !contact.nickname.isEmpty())
        return QLatin1Char(':') + contact.nickname;
    if (contact.accountId) {
        const QString learned = m_peers.handleOf(*contact.accountId);
        if (!learned.isEmpty())
            return QLatin1Char(':') + learned;
    }
    // An empty nickname stays empty, so no lone colon is shown.
    return contact.nickname.isEmpty() ? contact.nickname : QLatin1Char(':') + contact.nickname;
}

// A blank name or an unknown conversation changes nothing. The name changes in memory first, then
// in both stores, and listeners are told last.
QCoro::Task<void> ConversationBook::renameContact(QString conversationId, QString name)
{
    name = name.trimmed();
    Conversation* conversation = conversationById(conversationId);
    if (name.isEmpty() || !conversation)
        co_return;
    conversation->contact.nickname = name;
    const QString contactId = conversation->contact.id;
    // Without this mark contactDisplay would go on showing the learned handle over the new name.
    // The whole set is saved as one text below.
    m_nicknamedContacts.insert(contactId);
    co_await m_messageStore.renameContact(contactId, name);
    co_await m_secureStore.saveRenamedContacts(settings::stringSetText(m_nicknamedContacts));
    m_core.log(QStringLiteral("contact"), QStringLiteral("renamed"), Json::object());
    m_changes.conversation(contactId, ConversationChange::details);
    m_upward.notify();
}

// Saves once for the whole list, and only if some id was new. The ids are not checked against the
// existing conversations.
QCoro::Task<void> ConversationBook::markNicknamed(QStringList conversationIds)
{
    bool changed = false;
    for (const QString& id : conversationIds) {
        if (!m_nicknamedContacts.contains(id)) {
            m_nicknamedContacts.insert(id);
            changed = true;
        }
    }
    if (changed)
        co_await m_secureStore.saveRenamedContacts(settings::stringSetText(m_nicknamedContacts));
}

// --- mentions ---

QList<ConversationBook::MentionCandidate> ConversationBook::mentionCandidates(
    const QString& conversationId, const QString& prefix) const
{
    QList<MentionCandidate> out;
    const Conversation* conversation = m_conversations.find(conversationId);
    if (!conversation)
        return out;
    const QStringList accounts = accountsOf(*conversation);
    // An empty prefix matches every handle, so all members with a known handle are offered.
    const QString wanted = prefix.toLower();
    const Text own = m_account.accountId();
    QSet<QString> seen;
    for (const QString& account : accounts) {
        if (account.isEmpty() || (own && account == *own) || seen.contains(account))
            continue;
        const QString handle = m_peers.handleOf(account);
        if (handle.isEmpty() || !handle.toLower().startsWith(wanted))
            continue;
        seen.insert(account);
        out.append(MentionCandidate{account, handle});
    }
    // Compared in lower case so that "anna" comes before "Ben"; a plain comparison puts capitals
    // first. Handles that differ only in case come in no fixed order.
    std::sort(out.begin(), out.end(), [](const MentionCandidate& a, const MentionCandidate& b) {
        return a.handle.toLower() < b.handle.toLower();
    });
    return out;
}

// The keys are lower case, so a handle must be lower-cased before it is looked up. If two members
// share a handle, the later one in the list replaces the earlier.
QMap<QString, QString> ConversationBook::mentionHandleToAccount(const QString& conversationId) const
{
    QMap<QString, QString> out;
    const Conversation* conversation = m_conversations.find(conversationId);
    if (!conversation)
        return out;
    const QStringList accounts = accountsOf(*conversation);
    const Text own = m_account.accountId();
    for (const QString& account : accounts) {
        if (own && account == *own)
            continue;
        const QString handle = m_peers.handleOf(account);
        if (!handle.isEmpty())
            out.insert(handle.toLower(), account);
    }
    // The own handle comes from the account, not the peer directory, and goes in last, so it wins
    // over a member with the same handle.
    const Text handle = m_account.handle();
    if (own && handle && !handle->isEmpty())
        out.insert(handle->toLower(), *own);
    return out;
}
