// The message notifications alone, with a fake in place of the conversations and the sending path and
// the recording notification service: who is never notified (in front, muted, blocked, no key), the
// text a hidden preview or a flagged message shows, and that an action or a clear touches only its
// own conversation; the notification's own words in the user's language, the message as written.
#include "state/messaging/message_notifier.h"

#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "push/push_service.h"
#include "push/recording_notification_backend.h"
#include "state/account/preferences.h"
#include "state/media/media_vault.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Account ids: the notifier's count and id maps and the "msg:" payload are keyed by these, whereas
// a chat's own id is "c" followed by the account, so a test that mixes the two up finds nothing.
const QString kAsha = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const QString kRavi = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// What the trust center reads of the conversations: the fixture's list.
class TrustConversations final : public TrustCenter::Upward {
public:
    // Keeps a reference, not a copy, so chats a test adds later are seen here too; the list has to
    // outlive this object.
    explicit TrustConversations(const ConversationList& conversations)
        : m_conversations(conversations)
    {
    }
    void changed() override { }
    const ConversationList& conversations() override { return m_conversations; }
    // Linear search by contact id. The pointer leads into the fixture's own list, so it should not
    // be kept across a call that adds a chat; an unknown id gives null.
    const Conversation* conversationFor(const QString& id) override
    {
        for (const Conversation& c : m_conversations) {
            if (c.contact.id == id)
                return &c;
        }
        return nullptr;
    }
    // With no connected conversation and control messages that go nowhere, blocking in these tests
    // acts on local state alone; deliverControl reports false, as nothing was delivered.
    const Conversation* connectedConversation(const QString&) override { return nullptr; }
    QCoro::Task<void> sendControl(QString, Json) override { co_return; }
    QCoro::Task<bool> deliverControl(QString, Json) override { co_return false; }
    QString contactDisplay(const Contact& contact) override { return contact.nickname; }
    void insertSystemNotice(const QString&, const QString&) override { }

private:
    const ConversationList& m_conversations;
};

class IdlePreferencesUpward final : public Preferences::Upward {
public:
    void changed() override { }
};

// Builds a real notifier on real preferences and a real trust center, and replaces only the edges:
// the secure store lives in memory, the notification backend records, and Chats answers from the
// fixture's fields. Tests change those fields directly, send through notify(), then read what the
// backend and the fixture recorded.
class MessageNotifierTest : public testing::Test {
protected:
    // The chats as the fixture holds them; what the notifier does in them is recorded.
    class Chats final : public MessageNotifier::Chats {
    public:
        // Runs while the fixture is still being built, before muted, read, sent and words exist,
        // so it may only store the reference.
        explicit Chats(MessageNotifierTest& test)
            : t(test)
        {
        }
        const ConversationList& conversations() override { return t.conversations; }
        const Conversation* conversationFor(const QString& id) override { return t.find(id); }
        bool isMuted(const QString& id) override { return t.muted.contains(id); }
        QString displayName(const Contact& contact) override
        {
            // The prefix makes the display name differ from the raw contact id, so a title built
            // from the wrong one shows up.
            return QStringLiteral("name of ") + contact.id;
        }
        void markRead(const QString& id) override { t.read.append(id); }
        void sendText(const QString& id, const QString& text) override { t.sent.append({id, text}); }
        QString word(const char* key, const char* english) override
        {
            // Looks the key up in words and falls back to the English text passed in: with
            // "notif_photo" mapped to "Foto" the result is "Foto", with an empty table it is the
            // English word.
            return t.words.value(QString::fromLatin1(key), QString::fromUtf8(english));
        }

    private:
        MessageNotifierTest& t;
    };

    MessageNotifierTest()
    {
        // The backend is set for the whole PushService, not for one notifier, so it is in place
        // before the notifier is made and the destructor takes it out again.
        PushService::setBackend(backend);
        store = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
        // Each load is awaited before the next object is built on it, so a test body starts with
        // the cache, preferences, blocks and safety settings already read.
        awaitTask(store->primeCache());
        preferences = std::make_unique<Preferences>(core, *store, preferencesUpward);
        awaitTask(preferences->load());
        trust = std::make_unique<TrustCenter>(core, *store, trustUpward);
        awaitTask(trust->load());
        awaitTask(trust->loadSafety());

        notifier = std::make_unique<MessageNotifier>(core, *preferences, *trust, chats);
    }
    ~MessageNotifierTest() override
    {
        // Runs before any member is destroyed, so work still pending in the core ends while the
        // notifier, the stores and the backend it may use are alive.
        awaitTask(core.waitIdle());
        PushService::setBackend(nullptr);
    }

    // Also serves Chats::conversationFor, so null here is what the notifier gets for a chat that
    // does not exist.
    const Conversation* find(const QString& id) const
    {
        for (const Conversation& c : conversations) {
            if (c.contact.id == id)
                return &c;
        }
        return nullptr;
    }
    // A 1:1 chat "c<account>", or with no account a chat that has no notification key.
    QString addChat(const std::optional<QString>& account)
    {
        Contact contact;
        // The account kAsha gives "c" plus that id; without an account the id is "c-none", so a
        // second chat without one would share the id and find() would return the first.
        contact.id = QStringLiteral("c") + account.value_or(QStringLiteral("-none"));
        contact.accountId = account;
        conversations.append(Conversation(contact, {}));
        return contact.id;
    }
    // Waits for the core to go idle, so the caller can check the backend's records and the
    // notifier's counts right after the call.
    void notify(const QString& chat, NotificationBody body)
    {
        notifier->notifyMessage(chat, std::move(body));
        awaitTask(core.waitIdle());
    }
    // Bodies in the order they were shown. A notification that updates an earlier one under the
    // same id adds an entry here and does not replace it.
    QStringList bodies() const
    {
        QStringList out;
        for (const LocalNotification& shown : backend->shows)
            out.append(shown.body);
        return out;
    }

    std::shared_ptr<RecordingNotificationBackend> backend = std::make_shared<RecordingNotificationBackend>();
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    // Members are built in this order and destroyed in reverse: log comes before the core that
    // takes it, conversations before trustUpward, which refers to it, and notifier last of the
    // objects that work on the others.
    EventLog log;
    StateCore core{nullptr, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> store;
    ConversationList conversations;
    TrustConversations trustUpward{conversations};
    IdlePreferencesUpward preferencesUpward;
    std::unique_ptr<Preferences> preferences;
    std::unique_ptr<TrustCenter> trust;
    Chats chats{*this};
    std::unique_ptr<MessageNotifier> notifier;
    OrderedSet muted;
    QStringList read;
    QList<QPair<QString, QString>> sent;
    // The user's language, as the interface's texts give it (empty: English).
    QHash<QString, QString> words;
};

TEST_F(MessageNotifierTest, NothingShowsInFrontMutedBlockedOrWithoutKey)
{
    const QString asha = addChat(kAsha);
    const QString keyless = addChat(std::nullopt);
    struct Case {
        const char* label;
        std::function<void()> arrange;
        QString chat;
        bool shows;
    };
    // The arrange steps only run in the loop below, after the reset, so each row describes a
    // single change from the plain state.
    const Case cases[] = {
        {"plain", [] {}, asha, true},
        {"in front", [&] { notifier->setAppInFront(true); }, asha, false},
        {"muted", [&] { muted.insert(asha); }, asha, false},
        {"blocked", [&] { trust->setBlocked(kAsha, true); }, asha, false},
        {"messages blocked", [&] { trust->setBlockFlag(kAsha, TrustCenter::kBlockMessages, true); }, asha,
            false},
        // Blocking calls only leaves messages notified; so does blocking someone else.
        {"audio blocked", [&] { trust->setBlockFlag(kAsha, TrustCenter::kBlockAudio, true); }, asha, true},
        {"other blocked", [&] { trust->setBlocked(kRavi, true); }, asha, true},
        {"no key", [] {}, keyless, false},
        {"unknown chat", [] {}, QStringLiteral("cgone"), false},
    };
    for (const Case& c : cases) {
        // All cases share one notifier, so everything an earlier row may have set is undone first.
        // Without this the mute would still hold in the "audio blocked" row, and counts would grow
        // past one chat's single message.
        notifier->setAppInFront(false);
        muted.clear();
        trust->clearAllBlocks(kAsha);
        trust->clearAllBlocks(kRavi);
        notifier->clearAll();
        backend->shows.clear();
        c.arrange();
        notify(c.chat, QStringLiteral("hello"));
        EXPECT_EQ(backend->shows.size(), c.shows ? 1 : 0) << c.label;
        // A suppressed message must not be counted either, or the next one shown would carry too
        // high a number.
        EXPECT_EQ(notifier->countByChat().size(), c.shows ? 1 : 0) << c.label;
    }
}

// All four messages go to one chat with no clear between them, so the count runs from 1 to 4.
// Hidden texts count as well, and a count of 1 adds no suffix.
TEST_F(MessageNotifierTest, HiddenPreviewsAndFlaggedTextShowNoText)
{
    const QString asha = addChat(kAsha);
    const QString dot = QStringLiteral("  \u00B7  ");
    notify(asha, QStringLiteral("see you at 6"));
    notify(asha, QStringLiteral("F*CK")); // flagged: hidden while the blur is on
    awaitTask(trust->setSafetyBlur(false));
    notify(asha, QStringLiteral("F*CK"));
    // With previews off even harmless text is replaced, though the same words were shown in the
    // first message.
    awaitTask(preferences->setShowMessagePreviews(false));
    notify(asha, QStringLiteral("see you at 6"));
    EXPECT_EQ(bodies(),
        (QStringList{QStringLiteral("see you at 6"),
            QStringLiteral("New message") + dot + QStringLiteral("2 new"),
            QStringLiteral("F*CK") + dot + QStringLiteral("3 new"),
            QStringLiteral("New message") + dot + QStringLiteral("4 new")}));
    EXPECT_EQ(backend->shows.last().title, QStringLiteral("name of ") + asha);
    // The payload carries the account id, not the chat id; handleAction gets this string back and
    // has to find the chat from it.
    EXPECT_EQ(backend->shows.last().payload, QStringLiteral("msg:") + kAsha);
}

TEST_F(MessageNotifierTest, ActionsAndClearsTouchOnlyTheirOwnChat)
{
    const QString asha = addChat(kAsha);
    const QString ravi = addChat(kRavi);
    notify(asha, QStringLiteral("one"));
    notify(ravi, QStringLiteral("two"));
    notify(asha, QStringLiteral("three"));
    // Ids are given out in order of each chat's first message: Asha gets the first, Ravi the next,
    // and Asha's second message reuses hers. The checks below rest on these two values.
    ASSERT_EQ(notifier->idByChat().value(kAsha), PushService::kFirstMessageId);
    ASSERT_EQ(notifier->idByChat().value(kRavi), PushService::kFirstMessageId + 1);

    // Drops earlier cancels, so the list compared below holds just what the reply caused.
    backend->cancels.clear();
    // A reply from Ravi's notification goes to Ravi's chat only, trimmed, and reads it.
    notifier->handleAction(
        QStringLiteral("msg_reply"), QStringLiteral("msg:") + kRavi, QStringLiteral(" ok "));
    awaitTask(core.waitIdle());
    EXPECT_EQ(sent, (QList<QPair<QString, QString>>{{ravi, QStringLiteral("ok")}}));
    EXPECT_EQ(read, QStringList{ravi});
    EXPECT_EQ(backend->cancels, QList<int>{PushService::kFirstMessageId + 1});
    EXPECT_FALSE(notifier->countByChat().contains(kRavi));
    EXPECT_EQ(notifier->countByChat().value(kAsha), 2);

    // A payload that names no 1:1 chat, or is not a message's, does nothing.
    for (const QString& payload : {QStringLiteral("msg:g:nogroup"), QStringLiteral("wake"), QString()})
        notifier->handleAction(QStringLiteral("msg_read"), payload, std::nullopt);
    EXPECT_EQ(read, QStringList{ravi});
    EXPECT_EQ(notifier->countByChat().value(kAsha), 2);

    // The id stays with the chat after a clear; a reset forgets it.
    notifier->clear(kAsha);
    notify(asha, QStringLiteral("four"));
    EXPECT_EQ(backend->shows.last().id, PushService::kFirstMessageId);
    // The count starts over at 1 although the id was kept, so clearing forgets the messages but
    // not the chat's slot.
    EXPECT_EQ(notifier->countByChat().value(kAsha), 1);
    notifier->reset();
    notify(ravi, QStringLiteral("five"));
    // Ravi held the second id before; as the first chat to be notified after the reset he now gets
    // the first one.
    EXPECT_EQ(backend->shows.last().id, PushService::kFirstMessageId);
}

TEST_F(MessageNotifierTest, TheNotificationsOwnWordsComeInTheUsersLanguageAndTheMessageAsWritten)
{
    const QString asha = addChat(kAsha);
    const QString dot = QStringLiteral("  \u00B7  ");
    words = {{QStringLiteral("notif_photo"), QStringLiteral("Foto")},
        {QStringLiteral("notif_new_count"), QStringLiteral("%1 nuevos")},
        {QStringLiteral("notif_new_message"), QStringLiteral("Mensaje nuevo")}};
    Message photo(QStringLiteral("m1"), QString(), false, QDateTime());
    photo.mediaKind = MediaKind::image;
    notify(asha, MediaVault::notificationText(photo));
    // A file's name is the sender's text: shown as written, even when it reads like a word of ours.
    Message file(QStringLiteral("m2"), QString(), false, QDateTime());
    file.mediaKind = MediaKind::file;
    file.mediaName = QStringLiteral("Photo");
    notify(asha, MediaVault::notificationText(file));
    notify(asha, QStringLiteral("hola"));
    awaitTask(preferences->setShowMessagePreviews(false));
    notify(asha, MediaVault::notificationText(photo));
    // One chat again, so the counts run to 4. The translated pattern's %1 takes the number, and
    // the last photo loses even the word "Foto" because previews are off by then.
    EXPECT_EQ(bodies(),
        (QStringList{QStringLiteral("Foto"), QStringLiteral("Photo") + dot + QStringLiteral("2 nuevos"),
            QStringLiteral("hola") + dot + QStringLiteral("3 nuevos"),
            QStringLiteral("Mensaje nuevo") + dot + QStringLiteral("4 nuevos")}));

    // Without a language the words are English; a view-once message and a nameless file say no more.
    words.clear();
    backend->shows.clear();
    // Puts the count back to none, so the next message has no suffix; previews must also be on
    // again, or all three bodies would read "New message".
    notifier->clearAll();
    awaitTask(preferences->setShowMessagePreviews(true));
    Message viewOnce = photo;
    viewOnce.viewOnce = true;
    Message nameless = file;
    // Without a name there is no sender's text to show, so the body falls back to the word "File".
    nameless.mediaName.reset();
    notify(asha, MediaVault::notificationText(photo));
    notify(asha, MediaVault::notificationText(nameless));
    notify(asha, MediaVault::notificationText(viewOnce));
    EXPECT_EQ(bodies(),
        (QStringList{QStringLiteral("Photo"), QStringLiteral("File") + dot + QStringLiteral("2 new"),
            QStringLiteral("New message") + dot + QStringLiteral("3 new")}));
}

} // namespace
