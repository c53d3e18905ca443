// Helpers of the group tests: fresh account ids, a client's group conversation and its notices, and
// metadata or group payloads handed straight to a client as if a peer's envelope had carried them.
#pragma once

#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"

#include "state/vocabulary/payload_codec.h"

#include <QUuid>

namespace statetest {

class GroupsTest : public MessagingTest {
protected:
    static QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }
    static const Conversation* groupOf(const TestClient& c, const QString& gid)
    {
        for (const Conversation& conversation : c.state->conversations().all()) {
            if (conversation.contact.id == Group::convIdFor(gid))
                return &conversation;
        }
        return nullptr;
    }
    static QStringList notices(const TestClient& c, const QString& gid)
    {
        QStringList out;
        if (const Conversation* conversation = groupOf(c, gid)) {
            for (const Message& message : conversation->messages) {
                if (message.system)
                    out << message.text;
            }
        }
        return out;
    }
    static QStringList groupTexts(
        const TestClient& c, const QString& gid, std::optional<bool> mine = std::nullopt)
    {
        QStringList out;
        if (const Conversation* conversation = groupOf(c, gid)) {
            for (const Message& message : conversation->messages) {
                if (!message.system && (!mine || message.mine == *mine))
                    out << message.text;
            }
        }
        return out;
    }
    static Json list(const QStringList& items)
    {
        Json out = Json::array();
        for (const QString& item : items)
            out.push_back(item);
        return out;
    }
    static Json meta(const QString& op, const QString& by, const QStringList& members,
        const QStringList& admins, const QString& name = QStringLiteral("Trip"))
    {
        return Json{{"name", name}, {"members", list(members)}, {"admins", list(admins)}, {"op", op},
            {"by", by}, {"desc", ""}};
    }
    // Adoption of an unsigned metadata object sent by `sender`; false when it was malformed.
    static bool adopt(TestClient& c, const QString& sender, const QString& gid, qint64 epoch, const Json& m)
    {
        return awaitTask(c.state->groups().adoptMeta(sender, gid, epoch, m, std::nullopt));
    }
    // A decrypted group payload from `sender`, handled as the receiving pipeline does.
    static void incoming(TestClient& c, const QString& sender, const Json& payload)
    {
        const std::optional<payload::Incoming> in = PayloadCodec::decode(json::dump(payload));
        ASSERT_TRUE(in);
        awaitTask(c.state->groups().takeIn(sender, *in));
    }
};

} // namespace statetest
