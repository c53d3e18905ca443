// The outbox alone, over a relay channel on a socket the test answers by hand, a database and an
// in-memory secure store, a conversation book with one chat and a stand-in for the sealing: a
// message turns sent only once the relay confirmed every frame of it, refusals count towards a failure
// kept across starts, a text written behind an older waiting one follows it with its timer, and ids
// never go back.
#include "state/messaging/outbox.h"

#include "core/clock.h"
#include "core/random.h"
#include "data/memory_secure_store_backend.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "idle_parts.h"
#include "net/relay_channel.h"
#include "net/relay_socket.h"
#include "state/async_gate.h"
#include "state/sessions/trust_center.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "support/event_wait.h"
#include "support/qcoro_wait.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

const QString kDbKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kMe = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const QString kPeer = QStringLiteral("5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f");
const QString kChat = QStringLiteral("c1000");

// Keeps what the channel writes; the test plays the relay.
class HandSocket : public RelaySocket {
public:
    explicit HandSocket(QStringList* written)
        : m_written(written)
    {
    }
    void open(const QString&) override { }
    void sendText(const QString& text) override { m_written->append(text); }
    void close() override { }
    void answer(const QString& text) { Q_EMIT textReceived(text); }

private:
    QStringList* m_written;
};

class OutboxTest;

// The seals stand for the peer's sessions: what they were given is kept, then handed over as one frame
// (the fan-out and the account session alike); with another own device, its copy is one more frame of
// the flight.
class FakeSealing final : public Sealing {
public:
    explicit FakeSealing(OutboxTest& test)
        : m_test(test)
    {
    }
    QCoro::Task<bool> sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight) override;
    QCoro::Task<bool> sealToAccount(QString peer, QByteArray plaintext, QString wake, QString flight) override
    {
        return sealFanOut(std::move(peer), std::move(plaintext), std::move(wake), std::move(flight));
    }
    QCoro::Task<bool> sealSelfSync(QString destination, Json payload, QString flight) override;
    bool sessionsAtHand(const QString&) const override { return true; }
    bool channelJoined() const override;
    quint64 channelJoin() const override;
    bool ownDevicesKnown() const override;
    bool otherOwnDevices() const override;

private:
    OutboxTest& m_test;
};

// What the outbox asks of media and groups: nothing of theirs is in this chat.
class IdleOutboxUpward final : public Outbox::Upward {
public:
    void notify() override { }
    void offerAvatar(const QString&) override { }
    QCoro::Task<bool> resendMedia(QString, QString, Message, QString) override { co_return false; }
    QCoro::Task<int> flushGroup(Conversation) override { co_return 0; }
};

Message ownSending(const QString& id, const QString& wire)
{
    Message message(
        id, QStringLiteral("text ") + id, true, QDateTime::fromMSecsSinceEpoch(1'767'225'600'000));
    message.status = MessageStatus::sending;
    message.wireId = wire;
    return message;
}

class OutboxTest : public testing::Test {
    friend class FakeSealing;

protected:
    OutboxTest()
    {
        awaitTask(secureStore->primeCache());
        awaitTask(database.open(kDbKey));
        core.setStoreReady(true);
        channel.setSocketFactory([this] {
            auto made = std::make_unique<HandSocket>(&written);
            socket = made.get();
            return made;
        });
        awaitTask(channel.connect());
        socket->answer(
            QStringLiteral(R"(["1","1","queue:%1","phx_reply",{"status":"ok","response":{}}])").arg(kMe));
        Contact contact;
        contact.id = kChat;
        contact.accountId = kPeer;
        Conversation conversation(contact, {});
        conversation.historyComplete = true;
        book.replaceAll({conversation});
        // This device's id, as every wire id carries it.
        device = awaitTask(devices.ensureDeviceId()).value_or(QString());
        sealGate.open();
        outbox = make();
    }
    ~OutboxTest() override
    {
        channel.dispose();
        awaitTask(core.waitIdle());
        awaitTask(database.close());
    }

    std::unique_ptr<Outbox> make()
    {
        outbox.reset();
        flights = std::make_unique<Flights>();
        return std::make_unique<Outbox>(Outbox::Parts{core, *secureStore, database, changes, trust,
                                            parts.pages, book, parts.account, devices, *flights, sealing},
            outboxUpward);
    }

    // What the courier does with a frame of a flight: asks the flights, writes it, tells the refs.
    bool handOver(const QString& to, const QString& envelope, const std::optional<QString>& device,
        const QString& wake, const QString& flight)
    {
        if (!flights->admit(flight, channel.join(), to, envelope.size()))
            return false;
        handed.append(flight);
        flights->track(flight,
            channel.sendMessage(to, envelope, device, wake.isEmpty() ? std::nullopt : std::optional(wake)));
        return true;
    }

    // The one chat, as the book holds it.
    Conversation& chat() { return *book.loadedById(kChat); }
    // The texts of the notices the chat was given.
    QStringList notices()
    {
        QStringList texts;
        for (const Message& message : chat().messages) {
            if (message.system)
                texts.append(message.text);
        }
        return texts;
    }
    Message& message(const QString& id)
    {
        for (Message& message : chat().messages) {
            if (message.id == id)
                return message;
        }
        throw std::runtime_error("no such message");
    }
    // The refs of the "message:send" frames written since `from`.
    QStringList sendRefs(qsizetype from = 0) const
    {
        QStringList refs;
        for (qsizetype i = from; i < written.size(); ++i) {
            const Json frame = json::parse(written[i].toUtf8());
            if (frame[3] == "message:send")
                refs.append(QString::fromStdString(frame[1].get<std::string>()));
        }
        return refs;
    }
    // One flight of the message over the peer's devices, handed over whole.
    QStringList fly(const QString& messageId)
    {
        const qsizetype before = written.size();
        const QString flight = outbox->beginFlight(kChat, messageId);
        EXPECT_TRUE(handOver(kPeer, QStringLiteral("env"), std::nullopt, QStringLiteral("msg"), flight));
        outbox->endFlight(flight, true);
        return sendRefs(before);
    }

    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStoreBackend::Items> items
        = std::make_shared<MemorySecureStoreBackend::Items>();
    EventLog log;
    // Still: the wire counter starts from the seconds since its origin, and they do not move here.
    FakeClock clock{1'767'225'600'000 + 100LL * 86'400'000};
    StateCore core{&clock, rnd::Source([](unsigned char* out, size_t size) { rnd::fill(out, size); }), log};
    std::unique_ptr<SecureStore> secureStore
        = std::make_unique<SecureStore>(std::make_unique<MemorySecureStoreBackend>(items));
    MessageStore database{dir.path()};
    StateChanges changes;
    IdleTrustUpward trustUpward;
    TrustCenter trust{core, *secureStore, trustUpward};
    // The parts built before the outbox, idle: the pages, the account (no handle) and the own devices.
    QuorvelStorage storage{dir.path()};
    IdleParts parts{core, *secureStore, database, storage, changes};
    IdleConversationsUpward conversationsUpward;
    ConversationBook book{parts.bookParts(), conversationsUpward};
    IdleDevicesUpward devicesUpward;
    OwnDevices devices{OwnDevices::Parts{core, *secureStore, parts.account, book}, devicesUpward};
    QString device;
    // Made again with the outbox: a restart starts with nothing in flight.
    std::unique_ptr<Flights> flights;
    FakeSealing sealing{*this};
    QStringList written;
    HandSocket* socket = nullptr;
    RelayChannel channel{kMe, QStringLiteral("http://127.0.0.1:9"), QStringLiteral("token")};
    IdleOutboxUpward outboxUpward;
    QList<Json> sealed;
    bool otherOwnDevice = false;
    bool devicesKnown = true;
    QList<Json> selfSynced;
    // The flights whose frames were handed to the channel, in that order.
    QStringList handed;
    // Closed, the seals wait there before they hand their frames over.
    AsyncGate sealGate;
    int sealsWaiting = 0;
    std::unique_ptr<Outbox> outbox;
};

QCoro::Task<bool> FakeSealing::sealFanOut(QString peer, QByteArray plaintext, QString wake, QString flight)
{
    m_test.sealed.append(json::parse(plaintext));
    // A seal waiting for its session, as long as the test holds it.
    if (!m_test.sealGate.isOpen()) {
        ++m_test.sealsWaiting;
        co_await m_test.sealGate.wait();
    }
    co_return m_test.handOver(peer, QStringLiteral("env"), std::nullopt, wake, flight);
}

QCoro::Task<bool> FakeSealing::sealSelfSync(QString, Json payload, QString flight)
{
    if (!m_test.otherOwnDevice)
        co_return true;
    m_test.selfSynced.append(payload);
    co_return m_test.handOver(
        kMe, QStringLiteral("ss"), QStringLiteral("dev2"), QStringLiteral("none"), flight);
}

bool FakeSealing::channelJoined() const
{
    return m_test.channel.joined();
}

quint64 FakeSealing::channelJoin() const
{
    return m_test.channel.join();
}

bool FakeSealing::ownDevicesKnown() const
{
    return m_test.devicesKnown;
}

bool FakeSealing::otherOwnDevices() const
{
    return m_test.otherOwnDevice;
}

TEST_F(OutboxTest, AMessageTurnsSentOnlyOnceEveryFrameIsConfirmed)
{
    ASSERT_TRUE(channel.joined());
    channel.peerDevices[kPeer] = {QStringLiteral("d1"), QStringLiteral("d2")};
    struct Case {
        const char* what;
        Json second; // the answer to the second frame (the first is confirmed)
        MessageStatus status;
    };
    const Case cases[] = {
        {"both confirmed: sent, with the receipt that came meanwhile", Json{{"ok", true}},
            MessageStatus::delivered},
        {"the second lost with the connection", Json{{"ok", false}, {"lost", true}}, MessageStatus::sending},
        {"the second not stored by the relay", Json{{"ok", false}, {"reason", "not_stored"}},
            MessageStatus::sending},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString id = QStringLiteral("m%1").arg(++n);
        const QString wire = QStringLiteral("w%1-dev1").arg(n);
        chat().messages.append(ownSending(id, wire));
        outbox->rememberReceipt(kPeer, wire, MessageStatus::delivered);
        const QStringList refs = fly(id);
        ASSERT_EQ(refs.size(), 2) << c.what;
        EXPECT_TRUE(outbox->flightLive(kChat, id)) << c.what;

        flights->answer(Json{{"ref", refs[0]}, {"ok", true}});
        flights->answer(Json{{"ref", "unknown"}, {"ok", true}});
        EXPECT_EQ(message(id).status, MessageStatus::sending) << c.what;
        Json second = c.second;
        second["ref"] = refs[1];
        flights->answer(second);
        EXPECT_EQ(message(id).status, c.status) << c.what;
        EXPECT_FALSE(outbox->flightLive(kChat, id)) << c.what;
        EXPECT_FALSE(outbox->failed(wire)) << c.what;
        // The receipt counts once, when the message turns sent.
        EXPECT_EQ(outbox->takeReceipt(kPeer, wire).has_value(), c.status == MessageStatus::sending) << c.what;
    }
    EXPECT_TRUE(notices().isEmpty());
}

TEST_F(OutboxTest, TwoRefusalsMarkAMessageFailedAndTheNextStartDoesNotTryItAgain)
{
    chat().messages.append(ownSending(QStringLiteral("m1"), QStringLiteral("w1-dev1")));
    const auto refuse = [this](const QString& why) {
        const QStringList refs = fly(QStringLiteral("m1"));
        ASSERT_EQ(refs.size(), 1);
        flights->answer(Json{{"ref", refs[0]}, {"ok", false}, {"reason", why}});
    };
    // A relay that could not store it may take it later: never counted.
    for (int i = 0; i < 3; ++i)
        refuse(QStringLiteral("not_stored"));
    refuse(QStringLiteral("rate_limited"));
    EXPECT_FALSE(outbox->failed(QStringLiteral("w1-dev1")));
    EXPECT_TRUE(notices().isEmpty());
    refuse(QStringLiteral("rate_limited"));
    EXPECT_TRUE(outbox->failed(QStringLiteral("w1-dev1")));
    EXPECT_EQ(notices(), QStringList{QStringLiteral("A message was not sent: the relay refused it.")});
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sending); // kept, shown with the notice

    // The next start reads the failed list before its first flush and leaves the message alone.
    ASSERT_TRUE(spinUntil([this] { return items->contains(QStringLiteral("quorvel.outbox_failed")); }));
    outbox = make();
    const qsizetype before = written.size();
    awaitTask(outbox->flush());
    EXPECT_TRUE(outbox->failed(QStringLiteral("w1-dev1")));
    EXPECT_TRUE(sendRefs(before).isEmpty());
    EXPECT_TRUE(sealed.isEmpty());
}

TEST_F(OutboxTest, ATextWrittenBehindAWaitingOneFollowsItWithItsTimer)
{
    chat().messages.append(ownSending(QStringLiteral("m1"), QStringLiteral("w1-dev1")));
    chat().messages.append(ownSending(QStringLiteral("m2"), QStringLiteral("w2-dev1")));
    outbox->holdFirstSend(kChat, QStringLiteral("m2"), 60);

    // The older text waits outside any flight: the new one goes to the outbox behind it.
    awaitTask(outbox->sendTextNow(kChat, QStringLiteral("m2")));
    ASSERT_TRUE(spinUntil([this] { return sealed.size() == 2 && !outbox->flushing(); }));
    EXPECT_EQ(sealed[0].value("mid", Json()), "w1-dev1");
    EXPECT_FALSE(sealed[0].contains("ttl")); // a resend never carries the timer again
    EXPECT_EQ(sealed[1].value("mid", Json()), "w2-dev1");
    EXPECT_EQ(sealed[1].value("ttl", Json()), 60);
    EXPECT_EQ(outbox->takeFirstSend(kChat, QStringLiteral("m2")), 0);

    for (const QString& ref : sendRefs())
        flights->answer(Json{{"ref", ref}, {"ok", true}});
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sent);
    EXPECT_EQ(message(QStringLiteral("m2")).status, MessageStatus::sent);
    EXPECT_TRUE(outbox->flights().isEmpty());
}

TEST_F(OutboxTest, AResentTextIsSentOnlyOnceMyOtherDevicesCopyIsConfirmedToo)
{
    otherOwnDevice = true;
    chat().messages.append(ownSending(QStringLiteral("m1"), QStringLiteral("w1-dev1")));
    const auto flushOnce = [this](qsizetype from) {
        outbox->requestFlush();
        EXPECT_TRUE(spinUntil([&] { return sendRefs(from).size() == 2 && !outbox->flushing(); }));
        return sendRefs(from);
    };
    QStringList refs = flushOnce(0);
    ASSERT_EQ(refs.size(), 2);
    ASSERT_EQ(selfSynced.size(), 1);
    EXPECT_EQ(selfSynced[0].value("mid", Json()), "w1-dev1");
    const Json copyFrame = json::parse(written.last().toUtf8());
    EXPECT_EQ(copyFrame[4].value("to", ""), kMe.toStdString());
    EXPECT_EQ(copyFrame[4].value("dev", ""), "dev2");

    // The contact has it, my other device's copy was lost with the connection: still waiting.
    flights->answer(Json{{"ref", refs[0]}, {"ok", true}});
    flights->answer(Json{{"ref", refs[1]}, {"ok", false}, {"lost", true}});
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sending);
    EXPECT_FALSE(outbox->flightLive(kChat, QStringLiteral("m1")));

    // The next flush sends both again (the contact drops the repeat by its wire id).
    refs = flushOnce(written.size());
    ASSERT_EQ(refs.size(), 2);
    EXPECT_EQ(selfSynced.size(), 2);
    for (const QString& ref : refs)
        flights->answer(Json{{"ref", ref}, {"ok", true}});
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sent);
}

// A copy for my other devices that goes with no message of mine (a reaction, a group change) is stored
// before it goes and sent again, across a restart, until the relay confirmed it; a later one never
// overtakes an older one that waits.
TEST_F(OutboxTest, ACopyWithNoMessageIsKeptAcrossARestartUntilTheRelayConfirmsIt)
{
    otherOwnDevice = true;
    const Json grp{{"id", "g1"}, {"e", 1}};
    const Json liked{{"grp", grp}, {"ctl", {{"op", "react"}, {"m", "w1-dev1"}, {"emoji", "+1"}}}};
    const Json unliked{{"grp", grp}, {"ctl", {{"op", "react"}, {"m", "w1-dev1"}, {"emoji", ""}}}};
    const auto sentUntilQuiet = [this](qsizetype from, qsizetype n) {
        EXPECT_TRUE(spinUntil([&] { return sendRefs(from).size() == n && !outbox->flushing(); }));
        return sendRefs(from);
    };

    qsizetype mark = written.size();
    awaitTask(outbox->sendCopy(QString(), liked));
    QStringList refs = sentUntilQuiet(mark, 1);
    ASSERT_EQ(refs.size(), 1);
    EXPECT_EQ(json::parse(written.last().toUtf8())[4].value("dev", ""), "dev2");
    // The connection went before the relay answered: kept. The next copy goes after it, in order.
    flights->answer(Json{{"ref", refs[0]}, {"ok", false}, {"lost", true}});
    EXPECT_EQ(outbox->keptCopies(), 1);
    mark = written.size();
    awaitTask(outbox->sendCopy(QString(), unliked));
    refs = sentUntilQuiet(mark, 2);
    ASSERT_EQ(selfSynced.size(), 3);
    EXPECT_EQ(selfSynced[1], liked);
    EXPECT_EQ(selfSynced[2], unliked);

    // A restart before the relay answered: both go again from the store, in their order.
    selfSynced.clear();
    outbox = make();
    mark = written.size();
    outbox->requestFlush();
    refs = sentUntilQuiet(mark, 2);
    ASSERT_EQ(selfSynced.size(), 2);
    EXPECT_EQ(selfSynced[0], liked);
    EXPECT_EQ(selfSynced[1], unliked);
    flights->answer(Json{{"ref", refs[0]}, {"ok", true}});
    EXPECT_EQ(outbox->keptCopies(), 1);
    flights->answer(Json{{"ref", refs[1]}, {"ok", true}});
    EXPECT_EQ(outbox->keptCopies(), 0);

    // Confirmed, they are gone from the store as well; without another device nothing is kept.
    awaitTask(core.waitIdle());
    outbox = make();
    mark = written.size();
    outbox->requestFlush();
    spinFor(300);
    EXPECT_TRUE(spinUntil([&] { return !outbox->flushing(); }));
    EXPECT_EQ(sendRefs(mark).size(), 0);
    otherOwnDevice = false;
    awaitTask(outbox->sendCopy(QString(), liked));
    EXPECT_EQ(outbox->keptCopies(), 0);
    EXPECT_EQ(sendRefs(mark).size(), 0);
}

// Right after a start the relay has not listed my devices yet: a copy for them cannot be addressed.
// Nothing goes and nothing turns sent meanwhile (a text, a kept copy, a new text); once the list
// came, the flush sends each with its copy.
TEST_F(OutboxTest, NothingGoesBeforeMyDevicesAreKnownAndAllOfItGoesWithCopiesAfter)
{
    devicesKnown = false;
    otherOwnDevice = false; // as the empty list says until the relay answers
    chat().messages.append(ownSending(QStringLiteral("m1"), QStringLiteral("w1-dev1")));
    chat().messages.append(ownSending(QStringLiteral("m2"), QStringLiteral("w2-dev1")));
    outbox->holdFirstSend(kChat, QStringLiteral("m2"), 0);
    const Json reaction{{"grp", {{"id", "g1"}, {"e", 1}}}, {"ctl", {{"op", "react"}, {"m", "w1-dev1"}}}};

    outbox->requestFlush();
    awaitTask(outbox->sendTextNow(kChat, QStringLiteral("m2")));
    awaitTask(outbox->sendCopy(QString(), reaction));
    EXPECT_TRUE(spinUntil([&] { return !outbox->flushing(); }));
    awaitTask(core.waitIdle());
    EXPECT_TRUE(sendRefs().isEmpty());
    EXPECT_EQ(outbox->keptCopies(), 1);
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sending);
    EXPECT_EQ(message(QStringLiteral("m2")).status, MessageStatus::sending);

    // The relay lists another device of mine.
    devicesKnown = true;
    otherOwnDevice = true;
    outbox->requestFlush();
    ASSERT_TRUE(spinUntil([&] { return sendRefs().size() == 5 && !outbox->flushing(); }))
        << sendRefs().size();
    ASSERT_EQ(selfSynced.size(), 3);
    EXPECT_EQ(selfSynced[0].value("mid", Json()), "w1-dev1");
    EXPECT_EQ(selfSynced[1].value("mid", Json()), "w2-dev1");
    EXPECT_EQ(selfSynced[2], reaction);
    for (const QString& ref : sendRefs())
        flights->answer(Json{{"ref", ref}, {"ok", true}});
    EXPECT_EQ(message(QStringLiteral("m1")).status, MessageStatus::sent);
    EXPECT_EQ(message(QStringLiteral("m2")).status, MessageStatus::sent);
    EXPECT_EQ(outbox->keptCopies(), 0);
}

// A flush names the rows it touched: the loaded messages that waited in a conversation it sent from,
// as messages updated, never the whole conversation. A message marked failed is no change of the
// loaded ones either (its notice is announced where it is inserted).
TEST_F(OutboxTest, AFlushAndAFailureNameOnlyTheMessagesTheyTouched)
{
    QList<ConversationChange> heard;
    const StateChanges::Subscription listening = changes.conversation(
        kChat, ~ConversationChange::Flags(), [&](const ConversationChange& change) { heard.append(change); });
    Message sent = ownSending(QStringLiteral("m1"), QStringLiteral("w1-dev1"));
    sent.status = MessageStatus::sent;
    Message received(QStringLiteral("m3"), QStringLiteral("hello"), false, sent.time);
    chat().messages = {sent, ownSending(QStringLiteral("m2"), QStringLiteral("w2-dev1")), received,
        ownSending(QStringLiteral("m4"), QStringLiteral("w4-dev1")),
        ownSending(QStringLiteral("m5"), QStringLiteral("w5-dev1"))};
    changes.deliverNow();
    heard.clear();

    outbox->requestFlush();
    ASSERT_TRUE(spinUntil([&] { return sendRefs().size() == 3 && !outbox->flushing(); }));
    changes.deliverNow();
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].flags, ConversationChange::updated);
    EXPECT_EQ(heard[0].updatedIds, (QStringList{"m2", "m4", "m5"}));

    // Two refusals of one of them: failed, and nothing said of the loaded messages.
    heard.clear();
    for (int i = 0; i < 2; ++i) {
        const QStringList refs = fly(QStringLiteral("m4"));
        ASSERT_EQ(refs.size(), 1);
        flights->answer(Json{{"ref", refs[0]}, {"ok", false}, {"reason", "rate_limited"}});
    }
    ASSERT_TRUE(outbox->failed(QStringLiteral("w4-dev1")));
    ASSERT_EQ(notices().size(), 1);
    changes.deliverNow();
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].flags, ConversationChange::appended);
    EXPECT_EQ(heard[0].appendedIds, QStringList{chat().messages.last().id});

    // A flush that sends nothing says nothing.
    for (const char* id : {"m2", "m5"})
        message(QString::fromLatin1(id)).status = MessageStatus::sent;
    heard.clear();
    awaitTask(outbox->flush());
    changes.deliverNow();
    EXPECT_TRUE(heard.isEmpty());
}

// In a burst each text goes while the ones before it are in flight; one that falls out of its flight
// holds back the texts written after it until a flush sent it again, and one failed for good does not.
TEST_F(OutboxTest, ATextFallenOutOfItsFlightHoldsBackTheNextOnesAndAFailedOneDoesNot)
{
    QList<Message>& messages = chat().messages;
    const auto mid = [this](qsizetype i) { return sealed[i].value("mid", std::string()); };
    // Writes text n and waits until `seals` were made in all (by the send or by the flush it asked for).
    const auto write = [&](int n, qsizetype seals) {
        messages.append(ownSending(QStringLiteral("m%1").arg(n), QStringLiteral("w%1-dev1").arg(n)));
        awaitTask(outbox->sendTextNow(kChat, QStringLiteral("m%1").arg(n)));
        EXPECT_TRUE(spinUntil([&] { return sealed.size() >= seals && !outbox->flushing(); })) << n;
    };
    for (int n = 1; n <= 3; ++n)
        write(n, n);
    ASSERT_EQ(sealed.size(), 3);
    QStringList refs = sendRefs();
    ASSERT_EQ(refs.size(), 3);

    // m2's frame is lost: m4 waits behind it, and the flush sends m2 again first.
    flights->answer(Json{{"ref", refs[1]}, {"ok", false}, {"lost", true}});
    write(4, 5);
    ASSERT_EQ(sealed.size(), 5);
    EXPECT_EQ(mid(3), "w2-dev1");
    EXPECT_EQ(mid(4), "w4-dev1");
    // Then the next one goes at once again.
    write(5, 6);
    ASSERT_EQ(sealed.size(), 6);
    EXPECT_EQ(mid(5), "w5-dev1");

    // m5 is refused twice and failed for good: it holds back nothing.
    refs = sendRefs();
    flights->answer(Json{{"ref", refs.last()}, {"ok", false}, {"reason", "rate_limited"}});
    write(6, 8); // goes behind m5, which the flush tries once more
    ASSERT_EQ(sealed.size(), 8);
    EXPECT_EQ(mid(6), "w5-dev1");
    EXPECT_EQ(mid(7), "w6-dev1");
    refs = sendRefs();
    flights->answer(Json{{"ref", refs[refs.size() - 2]}, {"ok", false}, {"reason", "rate_limited"}});
    ASSERT_TRUE(outbox->failed(QStringLiteral("w5-dev1")));
    write(7, 9);
    ASSERT_EQ(sealed.size(), 9);
    EXPECT_EQ(mid(8), "w7-dev1");

    // Dropped flights: everything in flight waits again, and the next text goes after them.
    outbox->dropFlights();
    write(8, 16);
    QStringList order;
    for (qsizetype i = 9; i < sealed.size(); ++i)
        order.append(QString::fromStdString(mid(i)));
    EXPECT_EQ(order,
        QStringList({QStringLiteral("w1-dev1"), QStringLiteral("w2-dev1"), QStringLiteral("w3-dev1"),
            QStringLiteral("w4-dev1"), QStringLiteral("w6-dev1"), QStringLiteral("w7-dev1"),
            QStringLiteral("w8-dev1")}));
}

// A text whose seal began before the connection ended goes behind what was lost with that connection:
// its frame is not handed over once the channel has joined again, and the flush that follows the join
// does not pass over it either. Each round: the seals of `held` wait for their sessions while the
// channel joins again, then the join's flush starts and `written` is written; then the seals go on.
TEST_F(OutboxTest, ASealBegunBeforeTheChannelJoinedAgainGoesBehindWhatWasLostWithTheConnection)
{
    QList<Message>& messages = chat().messages;
    const auto write = [&](const QString& id) {
        messages.append(ownSending(id, QStringLiteral("w%1-dev1").arg(id.mid(1))));
        core.spawn(outbox->sendTextNow(kChat, id));
    };
    const struct Round {
        const char* what;
        QString lost; // sent before and lost with the connection (none: confirmed)
        QString held;
        QString written;
    } rounds[] = {
        {"an older text lost: it goes first", QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")},
        {"nothing lost: the held one goes again before the newer one", QString(), QStringLiteral("m5"),
            QStringLiteral("m6")},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        const QString first = round.lost.isEmpty() ? QStringLiteral("m4") : round.lost;
        const qsizetype sent = handed.size();
        write(first);
        ASSERT_TRUE(spinUntil([&] { return handed.size() == sent + 1 && !outbox->flushing(); }));
        const QString ref = sendRefs().last();
        if (round.lost.isEmpty())
            flights->answer(Json{{"ref", ref.toStdString()}, {"ok", true}});

        sealGate.close();
        sealsWaiting = 0;
        write(round.held);
        ASSERT_TRUE(spinUntil([&] { return sealsWaiting == 1; }));
        const quint64 join = channel.join();
        channel.rejoin();
        if (!round.lost.isEmpty())
            flights->answer(Json{{"ref", ref.toStdString()}, {"ok", false}, {"lost", true}});
        socket->answer(
            QStringLiteral(R"(["1","1","queue:%1","phx_reply",{"status":"ok","response":{}}])").arg(kMe));
        ASSERT_TRUE(channel.joined());
        ASSERT_NE(channel.join(), join);

        const qsizetype from = handed.size();
        outbox->requestFlush();
        write(round.written);
        spinFor(50);
        sealGate.open();
        QStringList expected;
        for (const QString& id : {round.lost, round.held, round.written}) {
            if (!id.isEmpty())
                expected << kChat + QLatin1Char('/') + id;
        }
        ASSERT_TRUE(spinUntil([&] { return handed.size() >= from + expected.size() && !outbox->flushing(); }))
            << handed.mid(from).join(u' ').toStdString();
        spinFor(50);
        EXPECT_EQ(handed.mid(from), expected);
        // All confirmed before the next round.
        for (const QString& id : sendRefs(0))
            flights->answer(Json{{"ref", id.toStdString()}, {"ok", true}});
        ASSERT_TRUE(spinUntil([&] { return !outbox->flushing() && flights->isEmpty(); }));
    }
}

// The measure taken before a text goes: most texts are far below a frame and are not encoded for it;
// near the limit the answer is the encoded size's, whatever the characters.
TEST(OutboxSizeTest, ATextIsRefusedExactlyWhenItsEncodedPayloadWouldNotFit)
{
    qint64 limit = 0; // the largest payload that fits
    for (qint64 step = qint64(1) << 24; step > 0; step /= 2) {
        if (Outbox::sealedFits(limit + step, kPeer))
            limit += step;
    }
    const struct {
        const char* what;
        QString unit;
    } kinds[] = {{"ascii", QStringLiteral("a")}, {"quote", QStringLiteral("\"")},
        {"control", QString(QChar(0x1f))}, {"accent", QStringLiteral("\u00e9")},
        {"ideograph", QStringLiteral("\u6f22")}, {"emoji", QStringLiteral("\U0001F600")}};
    for (const auto& kind : kinds) {
        payload::TextMessage message = Outbox::textPayload(
            QStringLiteral("w0-tag"), QString(), false, QStringLiteral("re"), QStringLiteral("handle"), 60);
        const qint64 unitBytes = PayloadCodec::bytes(Json(kind.unit.toStdString())).size() - 2;
        const qint64 around = (limit - 64) / unitBytes;
        for (qint64 units :
            {qint64(1), qint64(1000), around - 3, around - 1, around, around + 1, around + 3}) {
            message.text = kind.unit.repeated(units);
            const qint64 bytes = PayloadCodec::bytes(PayloadCodec::encode(message)).size();
            const std::optional<qint64> expected
                = Outbox::sealedFits(bytes, kPeer) ? std::nullopt : std::optional(bytes);
            EXPECT_EQ(Outbox::textOverflow(message, kPeer), expected) << kind.what << " " << units;
        }
    }
}

TEST_F(OutboxTest, IdsNeverGoBackAcrossPagesAndReseeds)
{
    // A wire id is "w", the counter, "-", eight hex digits drawn at random, "-" and the device.
    ASSERT_FALSE(device.isEmpty());
    const auto wireCounterOf = [this](const QString& wireId) -> qint64 {
        const QRegularExpression shape(QStringLiteral("^w(\\d+)-[0-9a-f]{8}-")
            + QRegularExpression::escape(device) + QStringLiteral("$"));
        const QRegularExpressionMatch match = shape.match(wireId);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    };
    const qint64 wireAt = outbox->wireCounter();
    EXPECT_EQ(wireAt, 100 * 86'400);
    EXPECT_EQ(wireCounterOf(outbox->newWireId()), wireAt);
    EXPECT_EQ(outbox->newIncomingId("in"), QStringLiteral("in%1").arg(wireAt + 1));
    EXPECT_EQ(outbox->newLocalId("m"), QStringLiteral("m1000"));
    EXPECT_EQ(outbox->newLocalId("sys"), QStringLiteral("sys1001"));

    // A page of older ids leaves the counters; one with newer ids raises them past its own.
    Conversation page = chat();
    page.messages = {ownSending(QStringLiteral("m5"), QStringLiteral("w3-dev1"))};
    outbox->raiseCounters(page);
    EXPECT_EQ(outbox->newLocalId("m"), QStringLiteral("m1002"));
    EXPECT_EQ(wireCounterOf(outbox->newWireId()), wireAt + 2);
    page.messages = {ownSending(QStringLiteral("m4000"), QStringLiteral("w%1-peer").arg(wireAt + 50))};
    outbox->raiseCounters(page);
    EXPECT_EQ(outbox->newLocalId("c"), QStringLiteral("c4001"));
    EXPECT_EQ(wireCounterOf(outbox->newWireId()), wireAt + 51);

    // A reseed from everything loaded starts past every id it holds, and lowers nothing (a restore
    // reloads while texts come in).
    chat().messages = {ownSending(QStringLiteral("m4001"), QStringLiteral("w%1-dev1").arg(wireAt + 51))};
    outbox->reseed(book.all().toList());
    EXPECT_EQ(outbox->newLocalId("m"), QStringLiteral("m4002"));
    EXPECT_EQ(outbox->newIncomingId("ss"), QStringLiteral("ss%1").arg(wireAt + 52));
    chat().messages = {ownSending(QStringLiteral("m7"), QStringLiteral("w7-dev1"))};
    outbox->reseed(book.all().toList());
    EXPECT_EQ(outbox->newLocalId("m"), QStringLiteral("m4003"));
    EXPECT_EQ(outbox->newIncomingId("in"), QStringLiteral("in%1").arg(wireAt + 53));

    // The largest stored numbers, whatever was loaded; none (-1) and those past 2^53 - 1 change nothing.
    outbox->raiseCounters(9000, wireAt + 900);
    outbox->raiseCounters(-1, -1);
    outbox->raiseCounters(9'007'199'254'740'991, 9'007'199'254'740'991);
    EXPECT_EQ(outbox->newLocalId("m"), QStringLiteral("m9001"));
    EXPECT_EQ(wireCounterOf(outbox->newWireId()), wireAt + 901);

    // Should the counter ever come back, the wire id does not.
    outbox->zeroWireCounter();
    const QString first = outbox->newWireId();
    outbox->zeroWireCounter();
    const QString again = outbox->newWireId();
    EXPECT_EQ(wireCounterOf(first), 0);
    EXPECT_EQ(wireCounterOf(again), 0);
    EXPECT_NE(first, again);
}

} // namespace
