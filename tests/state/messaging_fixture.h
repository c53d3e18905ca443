// Helpers of the end-to-end messaging tests: contacts by account id, the texts of a conversation, what
// the relay still holds and the frames it received.
#pragma once

#include "models/conversation.h"
#include "state/account/account.h"
#include "state/messaging/conversation_book.h"
#include "state_fixture.h"

#include "core/codec.h"
#include "state/messaging/courier.h"
#include "state/messaging/own_devices.h"

namespace statetest {

// Two or three joined clients exchanging 1:1 messages through the local relay.
class MessagingTest : public RelayStateTest {
protected:
    // The conversation of `from` with `to`, made by adding `to` by its account id.
    static QString contact(TestClient& from, const TestClient& to)
    {
        const auto refusal = awaitTask(from.state->conversations().addContactById(accountOf(to)));
        EXPECT_FALSE(refusal) << refusal->toStdString();
        const Conversation* conversation = conversationWith(from, accountOf(to));
        return conversation ? conversation->contact.id : QString();
    }
    static const Conversation* conversationWith(const TestClient& c, const QString& account)
    {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (!conversation.group && conversation.contact.accountId == account)
                return &conversation;
        }
        return nullptr;
    }
    static QStringList texts(
        const TestClient& c, const QString& account, std::optional<bool> mine = std::nullopt)
    {
        QStringList out;
        if (const Conversation* conversation = conversationWith(c, account)) {
            for (const Message& message : conversation->messages) {
                if (!mine || message.mine == *mine)
                    out << message.text;
            }
        }
        return out;
    }
    static std::optional<MessageStatus> statusOf(
        const TestClient& c, const QString& account, const QString& text)
    {
        if (const Conversation* conversation = conversationWith(c, account)) {
            for (const Message& message : conversation->messages) {
                if (message.mine && message.text == text)
                    return message.status;
            }
        }
        return std::nullopt;
    }
    // Messages the relay still holds for an account (not acknowledged).
    size_t queued(const TestClient& c) { return queued(c.state->account().accountId()); }
    size_t queued(const std::optional<QString>& accountId)
    {
        relay::Account* a = account(accountId);
        if (!a)
            return 0;
        size_t n = a->backlog.size();
        for (const auto& [device, queue] : a->queues)
            n += queue.size();
        return n;
    }
    bool receive(TestClient& c, const QString& from, const QStringList& expected)
    {
        const bool ok = spinUntil([&] { return texts(c, from, false) == expected; }, kNetworkWaitMs);
        EXPECT_TRUE(ok) << texts(c, from, false).join(QLatin1Char('|')).toStdString() << "\n" << c.logText();
        return ok;
    }
    // The payloads of the "message:send" frames the relay received from `c` addressed to `to`.
    std::vector<Json> sentPayloads(const TestClient& c, const TestClient& to)
    {
        std::vector<Json> out;
        for (const Json& raw : server->receivedFrames(accountOf(c).toStdString())) {
            // Frames are kept as the text that arrived: [join, ref, topic, event, payload].
            const std::optional<Json> frame
                = raw.is_string() ? json::tryParse(QByteArray::fromStdString(raw.get<std::string>())) : raw;
            if (!frame || !frame->is_array() || frame->size() < 5 || (*frame)[3] != "message:send")
                continue;
            const Json& payload = (*frame)[4];
            if (payload.value("to", "") == accountOf(to).toStdString())
                out.push_back(payload);
        }
        return out;
    }
    // The last (or the first) ciphertext the relay received from `c` addressed to `to`.
    std::optional<QString> lastCiphertext(const TestClient& c, const TestClient& to, bool first = false)
    {
        const std::vector<Json> sent = sentPayloads(c, to);
        if (sent.empty())
            return std::nullopt;
        return QString::fromStdString((first ? sent.front() : sent.back()).value("ciphertext", ""));
    }

    // Links `fresh` to the account of `existing` by the QR text; true when the new device completed.
    // A link the new device refuses leaves its reason in `error` (without one, a refusal fails the test).
    bool link(TestClient& existing, TestClient& fresh, std::optional<QString>* error = nullptr)
    {
        const QString qr = awaitTask(fresh.state->devices().beginDeviceLink(false));
        const auto refusal = awaitTask(existing.state->devices().provisionScannedDevice(qr));
        EXPECT_FALSE(refusal) << refusal->toStdString() << "\n" << existing.logText();
        bool completed = false;
        for (int i = 0; i < 20 && !completed; ++i) {
            const OwnDevices::DeviceLinkPoll poll = awaitTask(fresh.state->devices().pollDeviceLink());
            if (poll.error && error) {
                *error = poll.error;
                return false;
            }
            EXPECT_FALSE(poll.error) << poll.error->toStdString() << "\n" << fresh.logText();
            completed = poll.completed;
        }
        return completed;
    }
};

} // namespace statetest
