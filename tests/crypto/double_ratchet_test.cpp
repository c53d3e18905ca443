// The double ratchet through out-of-order delivery, its skipped-key limits,
// failures that must leave the state untouched, and its stored form.
#include "crypto/double_ratchet.h"

#include "core/codec.h"
#include "crypto/primitives.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class RatchetPair : public ::testing::Test {
protected:
    RatchetPair()
        : bobPrekey(crypto::x25519Generate())
        , alice(DoubleRatchet::initSender(QByteArray(32, 7), bobPrekey.publicKey))
        , bob(DoubleRatchet::initReceiver(
              QByteArray(32, 7), bobPrekey.privateKey.view(), bobPrekey.publicKey))
    {
    }

    QList<RatchetMessage> aliceSends(int count)
    {
        QList<RatchetMessage> out;
        for (int i = 0; i < count; ++i)
            out << alice.encrypt(QByteArray::number(i));
        return out;
    }

    static QByteArray state(const DoubleRatchet& ratchet) { return json::dump(ratchet.toJson()); }

    crypto::X25519KeyPair bobPrekey;
    DoubleRatchet alice;
    DoubleRatchet bob;
};

TEST_F(RatchetPair, ConversationBothWays)
{
    EXPECT_FALSE(bob.canSend());
    EXPECT_THROW(bob.encrypt("too early"), crypto::CryptoError);

    EXPECT_EQ(bob.decrypt(alice.encrypt("hello bob")), "hello bob");
    ASSERT_TRUE(bob.canSend());
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(alice.decrypt(bob.encrypt("from bob")), "from bob");
        EXPECT_EQ(bob.decrypt(alice.encrypt("from alice")), "from alice");
    }
    EXPECT_EQ(bob.decrypt(alice.encrypt(QByteArray())), QByteArray());
}

TEST_F(RatchetPair, OutOfOrderDeliveryWithinOneChain)
{
    const auto messages = aliceSends(5);
    EXPECT_EQ(bob.decrypt(messages[3]), "3");
    const QString dh = codec::base64(messages[0].header.dh);
    EXPECT_EQ(bob.skippedKeyIds(), (QStringList{dh + "|0", dh + "|1", dh + "|2"}));
    EXPECT_EQ(bob.decrypt(messages[0]), "0");
    EXPECT_EQ(bob.decrypt(messages[4]), "4");
    EXPECT_EQ(bob.skippedKeyIds(), (QStringList{dh + "|1", dh + "|2"}));
    EXPECT_EQ(bob.decrypt(messages[1]), "1");
    EXPECT_EQ(bob.decrypt(messages[2]), "2");
    EXPECT_TRUE(bob.skippedKeyIds().isEmpty());
}

TEST_F(RatchetPair, SkipLimitIsExactlyOneThousandPerMessage)
{
    const auto messages = aliceSends(1002);
    const QByteArray before = state(bob);
    try {
        bob.decrypt(messages[1001]);
        FAIL() << "message 1001 must be refused";
    } catch (const crypto::CryptoError& error) {
        EXPECT_STREQ(error.what(), "too many skipped messages");
    }
    EXPECT_EQ(state(bob), before);

    EXPECT_EQ(bob.decrypt(messages[1000]), "1000");
    EXPECT_EQ(bob.skippedKeyIds().size(), 1000);
    EXPECT_EQ(bob.decrypt(messages[1001]), "1001");
    EXPECT_EQ(bob.decrypt(messages[0]), "0");
}

TEST_F(RatchetPair, SkippedKeysAreCappedKeepingTheNewest)
{
    const auto messages = aliceSends(3001);
    EXPECT_EQ(bob.decrypt(messages[1000]), "1000"); // stores 0..999
    EXPECT_EQ(bob.decrypt(messages[2000]), "2000"); // stores 1001..1999
    EXPECT_EQ(bob.decrypt(messages[3000]),
        "3000"); // stores 2001..2999, drops the 998 oldest
    const QStringList ids = bob.skippedKeyIds();
    ASSERT_EQ(ids.size(), 2000);
    EXPECT_TRUE(ids.first().endsWith("|998"));
    EXPECT_TRUE(ids.last().endsWith("|2999"));

    const QByteArray before = state(bob);
    EXPECT_THROW(bob.decrypt(messages[997]), crypto::AuthenticationError);
    EXPECT_EQ(state(bob), before);
    EXPECT_EQ(bob.decrypt(messages[998]), "998");
    EXPECT_EQ(bob.decrypt(messages[2999]), "2999");
}

TEST_F(RatchetPair, ReplayFailsAndChangesNothing)
{
    const auto messages = aliceSends(3);
    EXPECT_EQ(bob.decrypt(messages[2]), "2");
    EXPECT_EQ(bob.decrypt(messages[0]), "0");
    // Used keys are replays; the skipped one is not, and neither is a message yet to come.
    EXPECT_TRUE(bob.isReplay(messages[0]));
    EXPECT_TRUE(bob.isReplay(messages[2]));
    EXPECT_FALSE(bob.isReplay(messages[1]));
    EXPECT_FALSE(bob.isReplay(aliceSends(1)[0]));
    for (int i : {0, 2}) {
        const QByteArray before = state(bob);
        EXPECT_THROW(bob.decrypt(messages[i]), crypto::AuthenticationError);
        EXPECT_EQ(state(bob), before);
    }
    EXPECT_EQ(bob.decrypt(messages[1]), "1");
    EXPECT_TRUE(bob.isReplay(messages[1]));
}

TEST_F(RatchetPair, MessagesOfEarlierChainsAreKnownAsRepeatsAlsoAfterStoring)
{
    // Three turns each way; on Alice's first chain message 1 is late and still to come.
    const auto first = aliceSends(3);
    EXPECT_EQ(bob.decrypt(first[0]), "0");
    EXPECT_EQ(bob.decrypt(first[2]), "2");
    EXPECT_EQ(alice.decrypt(bob.encrypt("b1")), "b1");
    const auto second = aliceSends(2);
    EXPECT_EQ(bob.decrypt(second[0]), "0");
    EXPECT_EQ(bob.decrypt(second[1]), "1");
    EXPECT_EQ(alice.decrypt(bob.encrypt("b2")), "b2");
    const auto third = aliceSends(2);
    EXPECT_EQ(bob.decrypt(third[0]), "0");
    // A message of a chain this ratchet never saw (another session's, or forged).
    DoubleRatchet stranger = DoubleRatchet::initSender(QByteArray(32, 9), bobPrekey.publicKey);
    const RatchetMessage foreign = stranger.encrypt("x");

    struct Case {
        const char* name;
        RatchetMessage message;
        bool replay;
    };
    const std::vector<Case> cases = {
        {"first chain, taken in", first[0], true},
        {"first chain, the last one", first[2], true},
        {"first chain, skipped and still to come", first[1], false},
        {"second chain, taken in", second[1], true},
        {"current chain, taken in", third[0], true},
        {"current chain, yet to come", third[1], false},
        {"a chain never seen", foreign, false},
    };
    DoubleRatchet restored = DoubleRatchet::fromJson(json::parse(json::dump(bob.toJson())));
    restored.restorePastChains(json::parse(json::dump(bob.pastChainsJson())));
    for (const Case& c : cases) {
        EXPECT_EQ(bob.isReplay(c.message), c.replay) << c.name;
        EXPECT_EQ(restored.isReplay(c.message), c.replay) << c.name << " (stored)";
    }
    EXPECT_EQ(bob.decrypt(first[1]), "1");
    EXPECT_TRUE(bob.isReplay(first[1]));
    EXPECT_EQ(bob.decrypt(third[1]), "1");
}

TEST_F(RatchetPair, EarlierChainsAreBoundedAndKeptApartFromTheStoredState)
{
    // Kept apart from the shared stored form, which does not change.
    EXPECT_EQ(bob.decrypt(alice.encrypt("0")), "0");
    RatchetMessage oldest = alice.encrypt("1");
    EXPECT_EQ(bob.decrypt(oldest), "1");
    for (qsizetype turn = 0; turn <= DoubleRatchet::kMaxPastChains; ++turn) {
        EXPECT_EQ(alice.decrypt(bob.encrypt("b")), "b");
        EXPECT_EQ(bob.decrypt(alice.encrypt("a")), "a");
    }
    EXPECT_FALSE(bob.toJson().contains("past"));
    const Json stored = bob.pastChainsJson();
    EXPECT_EQ(qsizetype(stored.size()), DoubleRatchet::kMaxPastChains);
    // The oldest chain fell out of the memory: its message is no longer recognised as a repeat.
    EXPECT_FALSE(bob.isReplay(oldest));

    DoubleRatchet restored = DoubleRatchet::fromJson(bob.toJson());
    restored.restorePastChains(stored);
    EXPECT_EQ(restored.pastChainsJson(), stored);
    EXPECT_THROW(
        restored.restorePastChains(Json::array({Json{{"dh", "AAAA"}, {"n", 1}}})), crypto::CryptoError);
    EXPECT_THROW(restored.restorePastChains(Json::object()), crypto::CryptoError);
}

TEST_F(RatchetPair, TamperingAnyFieldFailsWithoutChangingState)
{
    const auto messages = aliceSends(2);
    EXPECT_EQ(bob.decrypt(messages[0]), "0");
    const RatchetMessage good = messages[1];

    const QList<std::function<void(RatchetMessage&)>> tampers = {
        [](RatchetMessage& m) { m.ciphertext[0] = char(m.ciphertext[0] ^ 1); },
        [](RatchetMessage& m) { m.ciphertext.append('x'); },
        [](RatchetMessage& m) { m.mac[15] = char(m.mac[15] ^ 0x80); },
        [](RatchetMessage& m) { m.nonce[0] = char(m.nonce[0] ^ 1); },
        [](RatchetMessage& m) { m.header.pn += 1; },
        [](RatchetMessage& m) { m.header.n += 1; },
        [](RatchetMessage& m) { m.header.dh = crypto::x25519Generate().publicKey; },
        [](RatchetMessage& m) { m.header.dh[0] = char(m.header.dh[0] ^ 1); },
    };
    for (qsizetype i = 0; i < tampers.size(); ++i) {
        SCOPED_TRACE(i);
        RatchetMessage bad = good;
        tampers[i](bad);
        const QByteArray before = state(bob);
        EXPECT_THROW(bob.decrypt(bad), crypto::CryptoError);
        EXPECT_EQ(state(bob), before);
    }
    EXPECT_EQ(bob.decrypt(good), "1");
}

TEST_F(RatchetPair, WrongSizedFieldsAreRefusedBeforeAnyPrimitive)
{
    const RatchetMessage good = alice.encrypt("x");
    const QList<std::function<void(RatchetMessage&)>> breaks = {
        [](RatchetMessage& m) { m.header.dh.chop(1); },
        [](RatchetMessage& m) { m.header.n = -1; },
        [](RatchetMessage& m) { m.header.pn = -5; },
        [](RatchetMessage& m) { m.nonce.chop(1); },
        [](RatchetMessage& m) { m.mac.append('\0'); },
    };
    for (const auto& breakIt : breaks) {
        RatchetMessage bad = good;
        breakIt(bad);
        const QByteArray before = state(bob);
        EXPECT_THROW(bob.decrypt(bad), crypto::CryptoError);
        EXPECT_EQ(state(bob), before);
    }
    EXPECT_EQ(bob.decrypt(good), "x");
}

TEST_F(RatchetPair, LateMessagesOfAnOldChainStillOpenAfterANewRatchetKey)
{
    const auto oldChain = aliceSends(3);
    EXPECT_EQ(bob.decrypt(oldChain[0]), "0");
    EXPECT_EQ(alice.decrypt(bob.encrypt("reply")), "reply");
    const RatchetMessage next = alice.encrypt("new chain");
    EXPECT_EQ(next.header.pn, 3);
    EXPECT_NE(next.header.dh, oldChain[0].header.dh);

    EXPECT_EQ(bob.decrypt(next), "new chain");
    EXPECT_EQ(bob.skippedKeyIds().size(), 2);
    EXPECT_EQ(bob.decrypt(oldChain[2]), "2");
    EXPECT_EQ(bob.decrypt(oldChain[1]), "1");
}

TEST_F(RatchetPair, MessageJsonRoundTripAndHeaderAad)
{
    const RatchetMessage message = alice.encrypt("json");
    const Json j = message.toJson();
    EXPECT_EQ(json::dump(j).left(8), "{\"h\":{\"d");
    const RatchetMessage back = RatchetMessage::fromJson(j);
    EXPECT_EQ(back.header.aad(), codec::base64(message.header.dh).toLatin1() + "|0|0");
    EXPECT_EQ(bob.decrypt(back), "json");
}

TEST_F(RatchetPair, MalformedMessageJsonIsRefused)
{
    const Json good = alice.encrypt("x").toJson();
    const QList<std::function<void(Json&)>> breaks = {
        [](Json& j) { j.erase("mac"); },
        [](Json& j) { j["n"] = codec::base64(QByteArray(11, 1)).toStdString(); },
        [](Json& j) { j["mac"] = codec::base64(QByteArray(17, 1)).toStdString(); },
        [](Json& j) { j["ct"] = "not base64!"; },
        [](Json& j) { j["ct"] = 5; },
        [](Json& j) { j["h"] = "header"; },
        [](Json& j) { j["h"]["dh"] = codec::base64(QByteArray(31, 1)).toStdString(); },
        [](Json& j) { j["h"]["n"] = -1; },
        [](Json& j) { j["h"]["n"] = 1.5; },
        [](Json& j) { j["h"]["pn"] = "0"; },
        [](Json& j) { j["h"]["n"] = 9007199254740992ULL; },
        [](Json& j) { j["h"].erase("pn"); },
    };
    for (qsizetype i = 0; i < breaks.size(); ++i) {
        Json bad = good;
        breaks[i](bad);
        EXPECT_THROW(RatchetMessage::fromJson(bad), crypto::CryptoError) << i;
    }
}

TEST_F(RatchetPair, StateJsonRoundTripMidConversation)
{
    const auto messages = aliceSends(6);
    EXPECT_EQ(bob.decrypt(messages[5]), "5");
    EXPECT_EQ(bob.decrypt(messages[1]), "1");
    const Json stored = bob.toJson();
    const std::vector<std::string> keys
        = {"dhs_priv", "dhs_pub", "dhr", "rk", "cks", "ckr", "ns", "nr", "pn", "skipped"};
    std::vector<std::string> actual;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        actual.push_back(it.key());
    EXPECT_EQ(actual, keys);

    DoubleRatchet restored = DoubleRatchet::fromJson(json::parse(json::dump(stored)));
    EXPECT_EQ(restored.skippedKeyIds(), bob.skippedKeyIds());
    EXPECT_EQ(json::dump(restored.toJson()), json::dump(stored));
    EXPECT_EQ(restored.decrypt(messages[3]), "3");
    EXPECT_EQ(alice.decrypt(restored.encrypt("restored")), "restored");
    EXPECT_EQ(restored.decrypt(alice.encrypt("again")), "again");

    // A receiver that has not received anything stores nulls for its chains and
    // peer key.
    const Json fresh
        = DoubleRatchet::initReceiver(QByteArray(32, 1), bobPrekey.privateKey.view(), bobPrekey.publicKey)
              .toJson();
    EXPECT_TRUE(fresh["dhr"].is_null());
    EXPECT_TRUE(fresh["cks"].is_null());
    EXPECT_EQ(json::dump(DoubleRatchet::fromJson(fresh).toJson()), json::dump(fresh));
}

TEST_F(RatchetPair, MalformedStateJsonIsRefused)
{
    const Json good = bob.toJson();
    const QList<std::function<void(Json&)>> breaks = {
        [](Json& j) { j.erase("rk"); },
        [](Json& j) { j["skipped"] = nullptr; },
        [](Json& j) {
            j["skipped"] = Json::array({Json{{"k", "x|1"}}});
        },
        [](Json& j) {
            j["skipped"]
                = Json::array({Json{{"k", 3}, {"mk", codec::base64(QByteArray(32, 1)).toStdString()}}});
        },
        [](Json& j) { j["rk"] = codec::base64(QByteArray(16, 1)).toStdString(); },
        [](Json& j) { j["dhr"] = codec::base64(QByteArray(33, 1)).toStdString(); },
        [](Json& j) { j["ns"] = -1; },
        [](Json& j) { j["nr"] = 2.0; },
        [](Json& j) { j.erase("pn"); },
    };
    for (qsizetype i = 0; i < breaks.size(); ++i) {
        Json bad = good;
        breaks[i](bad);
        EXPECT_THROW(DoubleRatchet::fromJson(bad), crypto::CryptoError) << i;
    }
    EXPECT_THROW(DoubleRatchet::fromJson(Json::array()), crypto::CryptoError);
}

} // namespace
