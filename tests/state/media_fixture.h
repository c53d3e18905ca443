// Two joined application states that know each other, and a way to hand one of them a payload
// written by hand (as a modified or hostile peer would send it).
#pragma once

#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/chats/messenger.h"
#include "state/relay_link.h"
#include "state/sessions/session_keeper.h"
#include "state/vocabulary/payload_codec.h"

#include <QDirIterator>
#include <QFile>

namespace statetest {

class PairTest : public MessagingTest {
protected:
    // Alice and Bob, each with the other as a contact, and a first text each way so that both hold
    // the session.
    void makePair()
    {
        alice = joinedClient();
        bob = joinedClient();
        toBob = contact(*alice, *bob);
        toAlice = contact(*bob, *alice);
        alice->state->messenger().sendMessage(toBob, QStringLiteral("hi"));
        ASSERT_TRUE(spinUntil([&] { return receivedCount(*bob, accountOf(*alice)) == 1; }, kNetworkWaitMs))
            << bob->logText();
    }

    static int receivedCount(const TestClient& c, const QString& from)
    {
        const Conversation* conversation = conversationWith(c, from);
        if (!conversation)
            return 0;
        int n = 0;
        for (const Message& message : conversation->messages)
            n += message.mine ? 0 : 1;
        return n;
    }
    static std::optional<Message> lastReceived(const TestClient& c, const QString& from)
    {
        const Conversation* conversation = conversationWith(c, from);
        if (!conversation)
            return std::nullopt;
        for (auto it = conversation->messages.crbegin(); it != conversation->messages.crend(); ++it) {
            if (!it->mine)
                return *it;
        }
        return std::nullopt;
    }

    // Seals `payload` from `from` to `to` on their session and hands it to the relay.
    static void sendRaw(TestClient& from, const TestClient& to, const Json& payload)
    {
        const auto envelope
            = awaitTask(from.state->sessions().encrypt(accountOf(to), PayloadCodec::bytes(payload)));
        ASSERT_TRUE(envelope) << from.logText();
        ASSERT_TRUE(from.state->relay().channel());
        from.state->relay().channel()->sendMessage(
            accountOf(to), *envelope, std::nullopt, QStringLiteral("msg"));
    }

    // Whether any file under `folder` holds `needle` in the clear.
    static bool anyFileContains(const QString& folder, const QByteArray& needle)
    {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
                return true;
        }
        return false;
    }

    std::unique_ptr<TestClient> alice;
    std::unique_ptr<TestClient> bob;
    QString toBob;
    QString toAlice;
};

} // namespace statetest
