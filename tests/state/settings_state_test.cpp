// The state behind the settings screen: the relay URL rule (the token follows the URL, so only
// https, or http to this machine), the sample chats beside the real ones, one restore at a time, and
// an event log that holds no phrase, token or message text after a whole session of use.
#include "crypto/quorvel_identity.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/chats/messenger.h"
#include "state/messaging/conversation_book.h"
#include "state/relay_link.h"

#include <QFile>

namespace statetest {
namespace {

class SettingsStateTest : public MessagingTest { };

TEST_F(SettingsStateTest, RelayUrlTakesHttpsOrThisMachineAndKeepsTheOldOneOtherwise)
{
    auto c = client();
    c->boot();
    const QString original = c->state->relay().url();

    const auto refused = awaitTask(c->state->relay().setRelayUrl(QStringLiteral("http://relay.example.org")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, QString::fromLatin1(RelayLink::kRelayUrlText));
    EXPECT_EQ(c->state->relay().url(), original);
    EXPECT_FALSE(c->stored(secure_keys::relayUrl));

    EXPECT_EQ(awaitTask(c->state->relay().setRelayUrl(QStringLiteral("  https://relay.example.org/base "))),
        std::nullopt);
    EXPECT_EQ(c->state->relay().url(), "https://relay.example.org/base");
    EXPECT_EQ(c->stored(secure_keys::relayUrl), QStringLiteral("https://relay.example.org/base"));

    // A refusal keeps the URL taken last, in memory and stored.
    EXPECT_TRUE(awaitTask(c->state->relay().setRelayUrl(QStringLiteral("ftp://relay.example.org"))));
    EXPECT_EQ(c->state->relay().url(), "https://relay.example.org/base");
    EXPECT_EQ(c->stored(secure_keys::relayUrl), QStringLiteral("https://relay.example.org/base"));

    // An empty text goes back to the built-in relay.
    EXPECT_EQ(awaitTask(c->state->relay().setRelayUrl(QStringLiteral("  "))), std::nullopt);
    EXPECT_EQ(c->state->relay().url(), original);
    EXPECT_FALSE(c->stored(secure_keys::relayUrl));

    // A URL stored by an earlier version against the rule is not used after a restart.
    (*c->items)[QString::fromLatin1(secure_keys::relayUrl)] = QStringLiteral("http://relay.example.org");
    c->restart();
    EXPECT_EQ(c->state->relay().url(), original);
}

TEST_F(SettingsStateTest, SampleChatsStandBesideRealOnesAndGoAlone)
{
    auto user = joinedClient();
    auto peer = joinedClient();
    contact(*user, *peer);
    const QString peerChat = contact(*peer, *user);
    ASSERT_EQ(user->state->conversations().all().size(), 1);

    user->state->conversations().loadDemoChats();
    EXPECT_TRUE(user->state->conversations().demoChatsShown());
    ASSERT_EQ(user->state->conversations().all().size(), 5);
    EXPECT_TRUE(user->state->conversations().all().front().contact.demo);
    // Loading again replaces the samples, never adds a second set.
    user->state->conversations().loadDemoChats();
    EXPECT_EQ(user->state->conversations().all().size(), 5);

    // A message from the real contact lands in its one conversation: no second one, no second row.
    awaitTask(peer->state->messenger().sendText(peerChat, QStringLiteral("hello beside the samples")));
    ASSERT_TRUE(receive(*user, accountOf(*peer), {QStringLiteral("hello beside the samples")}));
    int real = 0;
    for (const Conversation& conversation : user->state->conversations().all())
        real += conversation.contact.accountId == accountOf(*peer) ? 1 : 0;
    EXPECT_EQ(real, 1);
    EXPECT_FALSE(user->logged("msg", "convo_auto")) << user->logText();
    EXPECT_EQ(awaitTask(user->state->messageStore().loadConversations()).size(), 1);

    user->state->conversations().removeDemoChats();
    EXPECT_FALSE(user->state->conversations().demoChatsShown());
    ASSERT_EQ(user->state->conversations().all().size(), 1);
    EXPECT_EQ(user->state->conversations().all().front().contact.accountId, accountOf(*peer));
    EXPECT_EQ(texts(*user, accountOf(*peer)), QStringList{"hello beside the samples"});
}

TEST_F(SettingsStateTest, TwoQuickRestoresRunOneAtATime)
{
    auto user = joinedClient();
    auto peer = joinedClient();
    const QString chat = contact(*user, *peer);
    for (int i = 0; i < 3; ++i)
        awaitTask(user->state->messenger().sendText(chat, QStringLiteral("kept %1").arg(i)));
    ASSERT_TRUE(awaitTask(user->state->backups().backupToRelay())) << user->logText();

    // Both start before either has finished: the second answers at once and imports nothing.
    auto first = user->state->backups().restoreFromRelay();
    EXPECT_TRUE(user->state->backups().restoring());
    auto second = user->state->backups().restoreFromRelay();
    EXPECT_EQ(awaitTask(std::move(second)), std::nullopt);
    // Every message in the backup is here already: the restore runs and adds nothing.
    EXPECT_EQ(awaitTask(std::move(first)), 0);
    EXPECT_FALSE(user->state->backups().restoring());
    EXPECT_EQ(user->loggedCount("backup", "restore_busy"), 1);
    EXPECT_EQ(awaitTask(user->state->messageStore().loadAllMessages(chat)).size(), 3);

    // A file import waits for no restore; once the first has ended the next one runs.
    EXPECT_EQ(awaitTask(user->state->backups().restoreFromRelay()), 0);
}

TEST_F(SettingsStateTest, EventLogHoldsNoPhraseTokenKeyOrMessageText)
{
    auto user = joinedClient();
    auto peer = joinedClient();
    const QString chat = contact(*user, *peer);
    contact(*peer, *user);
    const QString secretText = QStringLiteral("zebra-lantern-0451 private words");
    awaitTask(user->state->messenger().sendText(chat, secretText));
    ASSERT_TRUE(receive(*peer, accountOf(*user), {secretText}));
    ASSERT_EQ(user->state->account().setHandle(QStringLiteral("quietfox")), std::nullopt);
    ASSERT_TRUE(awaitTask(user->state->backups().backupToRelay()));
    awaitTask(user->state->relay().setRelayUrl(QStringLiteral("http://relay.example.org")));

    for (TestClient* c : {user.get(), peer.get()}) {
        const QString phrase = awaitTask(c->state->secureStore().readMnemonic()).value_or(QString());
        const QString token = awaitTask(c->state->secureStore().readToken()).value_or(QString());
        ASSERT_FALSE(phrase.isEmpty());
        ASSERT_FALSE(token.isEmpty());
        QStringList secrets{phrase, token, secretText, QStringLiteral("zebra-lantern")};
        // Any three phrase words in a row would give much of the phrase away.
        const QStringList words = phrase.split(QLatin1Char(' '));
        for (int i = 0; i + 2 < words.size(); ++i)
            secrets << words.mid(i, 3).join(QLatin1Char(' '));
        if (const std::optional<QuorvelIdentity>& identity = c->state->account().identity()) {
            secrets << QString::fromLatin1(identity->identityKeyPair().privateKey.toByteArray().toBase64())
                    << QString::fromLatin1(identity->signingKeyPair().secretKey.toByteArray().toBase64())
                    << QuorvelIdentity::deriveBackupKey(phrase);
        }
        const QString shown = c->state->eventLog().exportText();
        for (const QString& secret : secrets) {
            if (!secret.isEmpty()) {
                EXPECT_FALSE(shown.contains(secret)) << "a secret in the event log";
            }
        }
        // And what the share writes to its file.
        const std::optional<QString> file = awaitTask(c->state->eventLog().saveToFile());
        ASSERT_TRUE(file);
        QFile written(*file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(written.readAll());
        EXPECT_FALSE(text.isEmpty());
        for (const QString& secret : secrets) {
            if (!secret.isEmpty()) {
                EXPECT_FALSE(text.contains(secret)) << "a secret in the exported log";
            }
        }
    }
}

} // namespace
} // namespace statetest
