// Linked devices through the local relay: a second device linked by its QR text (same account,
// fan-out and self-sync), the device cap, revoking, a wrong link code, the refused QR texts, and how
// a new device list is announced (to the screens, and to contacts once it was sent).
#include "data/secure_store.h"
#include "messaging_fixture.h"
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "state/messaging/inbox.h"
#include "state/messaging/own_devices.h"
#include "state/ordered.h"
#include "state/relay_link.h"
#include "state/sessions/peer_directory.h"

#include "core/clock.h"
#include "core/codec.h"
#include "platform/device_name.h"
#include "state/vocabulary/payload_codec.h"

using namespace statetest;

namespace {

class DevicesTest : public MessagingTest {
protected:
    DevicesTest() { waitForDeviceList = true; }

    // Two devices per account, so that a third is refused.
    void SetUp() override
    {
        relay::RelayConfig config;
        config.admin = true;
        config.deviceCap = 2;
        config.statePath = relayStatePath();
        server = std::make_unique<relay::RelayServer>(std::move(config));
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
        base = server->baseUrl();
    }
    bool hasText(TestClient& c, const QString& account, bool mine, const QString& text)
    {
        const bool ok = spinUntil([&] { return texts(c, account, mine).contains(text); }, kNetworkWaitMs);
        EXPECT_TRUE(ok) << text.toStdString() << " not at " << accountOf(c).toStdString() << "\n"
                        << c.logText();
        return ok;
    }
    size_t relayDevices(const TestClient& c)
    {
        relay::Account* a = account(c.state->account().accountId());
        return a ? a->devices.size() : 0;
    }
};

TEST_F(DevicesTest, ScannedCodesThatAreRefusedSendNothing)
{
    auto a = joinedClient();
    const QString rid = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    const QString key = codec::base64(QByteArray(32, 'k'));
    const std::string own = base.toStdString();
    struct Case {
        const char* label;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"not JSON", "quorvel-link", OwnDevices::kNotLinkCodeText},
        {"wrong type", Json{{"t", "quorvel-invite"}, {"rid", rid}, {"k", key}}.dump(),
            OwnDevices::kNotLinkCodeText},
        {"key is a number", Json{{"t", "quorvel-link"}, {"rid", rid}, {"k", 7}}.dump(),
            OwnDevices::kNotLinkCodeText},
        {"no request id", Json{{"t", "quorvel-link"}, {"k", key}}.dump(), OwnDevices::kNotLinkCodeText},
        // Damaged codes name the code, not the connection.
        {"key not base64",
            Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", "%%%"}, {"r", own}}.dump(),
            OwnDevices::kNotLinkCodeText},
        {"key of 16 bytes",
            Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", codec::base64(QByteArray(16, 'k'))},
                {"r", own}}
                .dump(),
            OwnDevices::kNotLinkCodeText},
        {"request id with a slash",
            Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", "../devices"}, {"k", key}, {"r", own}}.dump(),
            OwnDevices::kNotLinkCodeText},
        {"endless request id",
            Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", std::string(5000, 'A')}, {"k", key}, {"r", own}}
                .dump(),
            OwnDevices::kNotLinkCodeText},
        {"another host",
            Json{
                {"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", key}, {"r", "https://relay.example.net"}}
                .dump(),
            OwnDevices::kLinkOtherRelayText},
        {"same host, another port",
            Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", key}, {"r", "http://127.0.0.1:1"}}
                .dump(),
            OwnDevices::kLinkOtherRelayText},
    };
    for (const Case& c : cases) {
        const auto refusal
            = awaitTask(a->state->devices().provisionScannedDevice(QString::fromStdString(c.text)));
        EXPECT_EQ(refusal, QString::fromUtf8(c.error)) << c.label;
    }
    EXPECT_TRUE(server->state().provisions.empty());

    // Without an identity there is nothing to hand over.
    auto empty = client();
    empty->boot();
    const std::string good
        = Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", key}, {"r", own}}.dump();
    EXPECT_EQ(awaitTask(empty->state->devices().provisionScannedDevice(QString::fromStdString(good))),
        QString::fromUtf8(OwnDevices::kNoIdentityToLinkText));
    EXPECT_TRUE(server->state().provisions.empty());
}

TEST_F(DevicesTest, SecondDeviceLinkedByQrReceivesAndSyncs)
{
    auto a1 = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a1);
    const QString bId = accountOf(*b);
    const QString toB = contact(*a1, *b);
    contact(*b, *a1);

    auto a2 = client();
    a2->boot();
    ASSERT_TRUE(link(*a1, *a2)) << a2->logText();
    EXPECT_EQ(a2->state->account().accountId(), aId);
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(spinUntil([&] { return relayDevices(*a1) == 2; }, kNetworkWaitMs)) << a2->logText();
    const relay::Device* linked = account(aId)->device(a2->state->devices().myDeviceId()->toStdString());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->label, devicename::thisDevice().toStdString());
    EXPECT_FALSE(linked->primary);
    EXPECT_EQ(a2->stored(secure_keys::linkSession), std::nullopt);

    // The first device finds the new one on a delayed refresh and tells its contact.
    ASSERT_TRUE(a1->advanceUntil([&] { return a1->state->devices().myDevices().size() == 2; }))
        << a1->logText();
    ASSERT_TRUE(
        spinUntil([&] { return b->state->peers().devices().value(aId).value_or(QList<Json>()).size() == 2; },
            kNetworkWaitMs))
        << b->logText();

    // A message to the account reaches both of its devices.
    b->state->messenger().sendMessage(conversationWith(*b, aId)->contact.id, QStringLiteral("to both"));
    hasText(*a1, bId, false, QStringLiteral("to both"));
    hasText(*a2, bId, false, QStringLiteral("to both"));

    // What one device sends shows on the other as its own.
    ASSERT_TRUE(spinUntil([&] { return a2->state->devices().myDevices().size() == 2; }, kNetworkWaitMs));
    a1->state->messenger().sendMessage(toB, QStringLiteral("from the first"));
    hasText(*b, aId, false, QStringLiteral("from the first"));
    hasText(*a2, bId, true, QStringLiteral("from the first"));

    // The relay holds two devices per account: a third link is refused, with the reason.
    auto a3 = client();
    a3->boot();
    std::optional<QString> refused;
    EXPECT_FALSE(link(*a1, *a3, &refused));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains(QStringLiteral("as many devices"))) << refused->toStdString();
    EXPECT_FALSE(a3->state->devices().deviceRegistered());
    EXPECT_EQ(relayDevices(*a1), 2u);
    // The third device goes away: it would take the place the revocation frees.
    awaitTask(a3->state->shutdown());

    // Revoking the second device leaves the first alone in the list.
    const QString second = *a2->state->devices().myDeviceId();
    awaitTask(a1->state->devices().revokeDevice(second));
    EXPECT_EQ(relayDevices(*a1), 1u);
    EXPECT_EQ(a1->state->devices().myDevices().size(), 1);
    EXPECT_TRUE(a1->logged(QStringLiteral("device"), QStringLiteral("revoked")));
}

// A contact sends a photo, a location and a story to an account after it linked a second device
// (and wrote to the contact from the first). The account session the contact had with the first
// device is one only that device can follow, yet every one of them is stored and shown on both
// devices, the photo fetched by itself on each.
TEST_F(DevicesTest, WhatAContactSendsBesideTextsReachesBothLinkedDevices)
{
    auto a1 = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a1);
    const QString bId = accountOf(*b);
    const QString toB = contact(*a1, *b);
    const QString toA = contact(*b, *a1);
    // One device each: both ways on the account session, which moves on with the first device's answer.
    a1->state->messenger().sendMessage(toB, QStringLiteral("hello"));
    ASSERT_TRUE(hasText(*b, aId, false, QStringLiteral("hello")));
    b->state->messenger().sendMessage(toA, QStringLiteral("hi"));
    ASSERT_TRUE(hasText(*a1, bId, false, QStringLiteral("hi")));

    auto a2 = client();
    a2->boot();
    ASSERT_TRUE(link(*a1, *a2)) << a2->logText();
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(spinUntil([&] { return relayDevices(*a1) == 2; }, kNetworkWaitMs)) << a2->logText();
    ASSERT_TRUE(a1->advanceUntil([&] { return a1->state->devices().myDevices().size() == 2; }))
        << a1->logText();
    ASSERT_TRUE(
        spinUntil([&] { return b->state->peers().devices().value(aId).value_or(QList<Json>()).size() == 2; },
            kNetworkWaitMs))
        << b->logText();
    // The second device learns whom the account answered from the copies of its messages: the next
    // text to the contact shows there as its own, and from then on the contact is no stranger there.
    ASSERT_TRUE(spinUntil([&] { return a2->state->devices().myDevices().size() == 2; }, kNetworkWaitMs));
    a1->state->messenger().sendMessage(toB, QStringLiteral("two devices now"));
    ASSERT_TRUE(hasText(*a2, bId, true, QStringLiteral("two devices now")));

    const QByteArray photo = QByteArray(40'000, 'p') + QByteArrayLiteral("end");
    awaitTask(b->state->media().sendImage(toA, photo, QStringLiteral("image/jpeg"), QStringLiteral("p.jpg")));
    awaitTask(b->state->messenger().sendLocation(toA, 12.5, 77.25));
    awaitTask(b->state->stories().postText(QStringLiteral("sunny day")));
    for (TestClient* device : {a1.get(), a2.get()}) {
        SCOPED_TRACE(device == a1.get() ? "first device" : "second device");
        const auto received = [&](MediaKind kind) -> const Message* {
            const Conversation* conversation = conversationWith(*device, bId);
            if (!conversation)
                return nullptr;
            for (const Message& message : conversation->messages) {
                if (!message.mine && message.mediaKind == kind)
                    return &message;
            }
            return nullptr;
        };
        ASSERT_TRUE(spinUntil(
            [&] {
                const Message* image = received(MediaKind::image);
                return image && image->mediaPath && received(MediaKind::location)
                    && !device->state->stories().storiesOf(bId).isEmpty();
            },
            kNetworkWaitMs))
            << device->logText();
        const Message shown = *received(MediaKind::image);
        EXPECT_EQ(awaitTask(device->state->media().ensureMediaBytes(
                      conversationWith(*device, bId)->contact.id, shown)),
            photo);
        EXPECT_EQ(device->state->stories().storiesOf(bId).first().body, QStringLiteral("sunny day"));
    }
    // Sealed for each device, none on the account session.
    EXPECT_FALSE(b->logged(QStringLiteral("msg"), QStringLiteral("fanout_legacy"))) << b->logText();
}

TEST_F(DevicesTest, DeviceRestoredFromThePhraseIsNotASecondPrimary)
{
    auto a1 = joinedClient();
    const QString aId = accountOf(*a1);
    auto a2 = client();
    a2->boot();
    const QString phrase = awaitTask(a1->state->secureStore().readMnemonic()).value_or(QString());
    ASSERT_EQ(awaitTask(a2->state->restoreFromPhrase(phrase)), std::nullopt);
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(spinUntil([&] { return relayDevices(*a1) == 2; }, kNetworkWaitMs)) << a2->logText();
    const relay::Device* first = account(aId)->device(a1->state->devices().myDeviceId()->toStdString());
    const relay::Device* restored = account(aId)->device(a2->state->devices().myDeviceId()->toStdString());
    ASSERT_TRUE(first && restored);
    EXPECT_TRUE(first->primary);
    EXPECT_FALSE(restored->primary);
    EXPECT_EQ(restored->label, devicename::thisDevice().toStdString());
}

TEST_F(DevicesTest, RevokedDeviceNoLongerSpeaksForTheAccount)
{
    auto a1 = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a1);
    const QString bId = accountOf(*b);
    const QString toB = contact(*a1, *b);
    contact(*b, *a1);
    auto a2 = client();
    a2->boot();
    ASSERT_TRUE(link(*a1, *a2)) << a2->logText();
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(a1->advanceUntil([&] { return a1->state->devices().myDevices().size() == 2; }))
        << a1->logText();
    ASSERT_TRUE(
        spinUntil([&] { return b->state->peers().devices().value(aId).value_or(QList<Json>()).size() == 2; },
            kNetworkWaitMs))
        << b->logText();
    const QString fromA2 = contact(*a2, *b);
    a2->state->messenger().sendMessage(fromA2, QStringLiteral("before"));
    ASSERT_TRUE(hasText(*b, aId, false, QStringLiteral("before")));

    const QString second = *a2->state->devices().myDeviceId();
    const std::string secondId = second.toStdString();
    const auto tokens = server->state().tokenHashes;
    awaitTask(a1->state->devices().revokeDevice(second));

    // At the relay the device is revoked for good: its token ends and its channel closes.
    EXPECT_EQ(account(aId)->revokedDevices.count(secondId), 1u);
    EXPECT_EQ(
        server->state().accountForToken(a2->stored(secure_keys::token).value_or(QString()).toStdString()),
        std::string());
    ASSERT_TRUE(spinUntil([&] { return !a2->state->relay().joined(); }, kNetworkWaitMs));
    // Its contact takes the list without it (as the first device's devlist control carries it).
    payload::control::DeviceList list;
    for (const Json& row : a1->state->devices().myDevices())
        list.devices.append(Json{{"id", row.value("device_id", "")}, {"pub", row.value("device_pub", "")}});
    ASSERT_EQ(list.devices.size(), 1);
    b->state->peers().applyDeviceList(aId, list);
    const OrderedSet* revoked = b->state->peers().revokedDevices().find(aId);
    ASSERT_TRUE(revoked && revoked->contains(second));

    // Restarted, it cannot put its record back.
    a2->restart();
    awaitTask(a2->state->devices().ensureDeviceRecord());
    EXPECT_FALSE(a2->state->devices().deviceRegistered());
    EXPECT_FALSE(account(aId)->device(secondId));

    // A relay that forgets the revocation takes the device back; the account's own device still leaves
    // it out, and its contact drops what it sends (its device list and its texts).
    server->state().tokenHashes = tokens;
    account(aId)->revokedDevices.clear();
    a2->restart();
    ASSERT_TRUE(a2->waitJoined()) << a2->logText();
    ASSERT_TRUE(spinUntil([&] { return relayDevices(*a1) == 2; }, kNetworkWaitMs)) << a2->logText();
    awaitTask(a1->state->devices().refreshDevices());
    EXPECT_EQ(a1->state->devices().myDevices().size(), 1);
    a2->state->messenger().sendMessage(conversationWith(*a2, bId)->contact.id, QStringLiteral("after"));
    ASSERT_TRUE(spinUntil(
        [&] {
            // Its device list (which would name it again) comes first.
            return b->loggedCount(QStringLiteral("security"), QStringLiteral("revoked_device_drop")) >= 1;
        },
        kNetworkWaitMs))
        << b->logText();
    a1->state->messenger().sendMessage(toB, QStringLiteral("from the first"));
    hasText(*b, aId, false, QStringLiteral("from the first"));
    EXPECT_FALSE(texts(*b, aId).contains(QStringLiteral("after")));
    EXPECT_EQ(b->state->peers().devices().value(aId).value_or(QList<Json>()).size(), 1);
    EXPECT_FALSE(texts(*a1, bId).contains(QStringLiteral("after"))); // nor its copy to the first
}

TEST_F(DevicesTest, WrongLinkKeyIsRefusedAndTheCodeIsKept)
{
    auto a1 = joinedClient();
    auto a2 = client();
    a2->boot();
    const QString qr = awaitTask(a2->state->devices().beginDeviceLink(false));
    EXPECT_EQ(awaitTask(a2->state->devices().beginDeviceLink(false)), qr); // the pending code again
    const QString rid = *a2->state->devices().linkRid();
    EXPECT_EQ(a2->state->devices().linkFingerprint(), rid.left(6));

    // Nothing there yet: waiting.
    EXPECT_FALSE(awaitTask(a2->state->devices().pollDeviceLink()).completed);
    EXPECT_EQ(a2->state->devices().linkStatus(),
        QStringLiteral(
            "Nothing received yet \u2014 scan this code or paste the copied one on your other device."));

    Json altered = *json::tryParse(qr.toUtf8());
    altered["k"] = codec::base64(QByteArray(32, 'x')).toStdString();
    EXPECT_FALSE(
        awaitTask(a1->state->devices().provisionScannedDevice(QString::fromStdString(altered.dump()))));
    const OwnDevices::DeviceLinkPoll poll = awaitTask(a2->state->devices().pollDeviceLink());
    EXPECT_FALSE(poll.completed);
    EXPECT_EQ(poll.error, QString::fromUtf8(OwnDevices::kLinkMismatchText));
    EXPECT_FALSE(a2->state->account().localIdentity());
    EXPECT_EQ(a2->stored(secure_keys::linkSession), rid + QLatin1Char('|') + *a2->state->devices().linkKey());

    const QString next = awaitTask(a2->state->devices().beginDeviceLink(true));
    EXPECT_NE(next, qr);
    EXPECT_NE(a2->stored(secure_keys::linkSession), rid + QLatin1Char('|') + *a2->state->devices().linkKey());
}

TEST_F(DevicesTest, DeviceListCountsAsAnnouncedOnlyOnceSent)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString aId = accountOf(*a);
    // The first list after registration had nobody to go to, so it is not remembered either.
    ASSERT_TRUE(spinUntil([&] { return a->logged("device", "devices_reg"); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_EQ(a->state->devices().lastDeviceListSig(), QString());
    contact(*a, *b);
    contact(*b, *a);

    // Offline: the list is read but cannot go out, so it is not remembered as told. The screens hear
    // of it as a change of the devices.
    awaitTask(a->state->relay().setConnectedMode(false));
    ASSERT_FALSE(a->state->relay().channel());
    ChangeKinds heard;
    const auto listening
        = a->state->changes().subscribe([&](const StateChangeBatch& batch) { heard |= batch.kinds(); });
    awaitTask(a->state->devices().refreshDevices());
    a->state->changes().deliverNow();
    EXPECT_TRUE(heard & ChangeKind::devices);
    EXPECT_EQ(a->state->devices().myDevices().size(), 1);
    EXPECT_EQ(a->state->devices().lastDeviceListSig(), QString());

    // Back online, the next refresh announces it.
    awaitTask(a->state->relay().setConnectedMode(true));
    ASSERT_TRUE(a->waitJoined());
    awaitTask(a->state->devices().refreshDevices());
    ASSERT_TRUE(spinUntil([&] { return !a->state->devices().lastDeviceListSig().isEmpty(); }, kNetworkWaitMs))
        << a->logText();
    EXPECT_EQ(a->state->devices().lastDeviceListSig(), *a->state->devices().myDeviceId());
    EXPECT_TRUE(spinUntil([&] { return b->state->peers().devices().contains(aId); }, kNetworkWaitMs))
        << b->logText();

    // The same list again is not sent again (once the answer to the contact's own list is out).
    // Wait until the exchange has settled: both of A's lists reached B, and A has sent nothing more for
    // a while (each side answers the other's list, and an answer still to go would count as a send).
    const auto count = [](const TestClient& c) {
        return c.loggedCount(QStringLiteral("device"), QStringLiteral("devlist_sent"));
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            return a->state->devices().devlistReplyAt().contains(accountOf(*b))
                && b->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_recv")) >= 2;
        },
        kNetworkWaitMs))
        << a->logText();
    for (int quiet = 0; quiet < 3;) {
        const int before = count(*a) + count(*b);
        spinFor(300);
        quiet = count(*a) + count(*b) == before ? quiet + 1 : 0;
    }
    const int sent = a->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_sent"));
    awaitTask(a->state->devices().refreshDevices());
    EXPECT_EQ(a->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_sent")), sent) << a->logText();
}

// A message from a contact that names no device of its sender and does not open: the contact seals
// for one device of this account only, so an account of two devices sends it its list, at most once a
// minute; an account of one device has nothing to tell.
TEST_F(DevicesTest, AMessageThatDoesNotOpenOnTheAccountSessionBringsTheDeviceListAtMostOnceAMinute)
{
    auto a = joinedClient();
    auto b = joinedClient();
    const QString bId = accountOf(*b);
    contact(*a, *b);
    contact(*b, *a);
    int failures = 0;
    const auto failToOpen = [&] {
        const Json poison{{"from", bId}, {"ciphertext", codec::base64("{\"t\":\"msg\",\"msg\":{}}")},
            {"id", QStringLiteral("nudge-%1").arg(++failures)}};
        awaitTask(a->state->inbox().handle(poison));
    };
    const auto nudges
        = [&] { return a->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_nudge")); };
    const auto listsAtB
        = [&] { return b->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_recv")); };
    const auto sent
        = [&] { return a->loggedCount(QStringLiteral("device"), QStringLiteral("devlist_sent")); };

    struct Case {
        const char* label;
        bool twoDevices;
        qint64 laterMs; // between the first failure and the second
        int nudges;
    };
    const Case cases[] = {
        {"one device, again within the minute", false, 59'999, 0},
        {"one device, again a minute later", false, 60'000, 0},
        {"two devices, again within the minute", true, 59'999, 1},
        {"two devices, again a minute later", true, 60'000, 2},
    };
    std::unique_ptr<TestClient> second;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.twoDevices && !second) {
            second = client();
            second->boot();
            ASSERT_TRUE(link(*a, *second)) << second->logText();
            ASSERT_TRUE(spinUntil([&] { return relayDevices(*a) == 2; }, kNetworkWaitMs))
                << second->logText();
            awaitTask(a->state->devices().refreshDevices());
            ASSERT_EQ(a->state->devices().myDevices().size(), 2);
        }
        // What the link set off between the devices and the contact has settled.
        for (int quiet = 0; quiet < 3;) {
            const int before = listsAtB();
            spinFor(300);
            quiet = listsAtB() == before ? quiet + 1 : 0;
        }
        a->clock.advance(60'000); // the previous case's nudge is long past
        const int nudgesBefore = nudges();
        const int sentBefore = sent();
        failToOpen();
        a->clock.advance(c.laterMs);
        failToOpen();
        EXPECT_EQ(nudges() - nudgesBefore, c.nudges) << a->logText();
        if (c.nudges > 0) {
            // The list goes out to the contact.
            EXPECT_TRUE(spinUntil([&] { return sent() > sentBefore; }, kNetworkWaitMs)) << a->logText();
        }
    }
}

} // namespace
