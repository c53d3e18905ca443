// A device's queue on the relay: acknowledgements in any order on a long queue drop exactly the
// acknowledged messages and keep every other one in order, also through the state file's forms.
#include "relay_state.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <thread>

namespace {

using relay::Json;
using relay::RelayState;

const std::string kAccount = "acc";
const std::string kDevice = "dev_a";

std::string idOf(int i)
{
    return "r" + std::to_string(i);
}

std::vector<std::string> queuedIds(const RelayState& state)
{
    std::vector<std::string> ids;
    const auto& queues = state.accounts.at(kAccount).queues;
    const auto queue = queues.find(kDevice);
    if (queue == queues.end())
        return ids;
    for (const Json& message : queue->second)
        ids.push_back(message.at("id").get<std::string>());
    EXPECT_EQ(ids.size(), queue->second.size());
    return ids;
}

class RelayQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay::Account account;
        account.id = kAccount;
        state.apply(RelayState::registerRecord(account));
    }
    void queue(int count)
    {
        for (int i = 0; i < count; ++i) {
            Json message
                = {{"id", idOf(i)}, {"from", "peer"}, {"ciphertext", "c" + std::to_string(i)}, {"ts", i}};
            state.apply(RelayState::messageRecord(kAccount, {kDevice}, false, std::move(message)));
        }
    }
    void ack(const std::string& id) { state.apply(RelayState::ackRecord(kAccount, kDevice, id)); }

    RelayState state;
};

} // namespace

TEST_F(RelayQueueTest, AcknowledgementsInAnyOrderKeepEveryOtherMessageInOrder)
{
    constexpr int kCount = 20'000;
    queue(kCount);
    // Every third message stays; the others are acknowledged out of order, some twice, mixed with ids
    // the queue never held. The front stays unacknowledged for a while, so holes pile up behind it.
    std::vector<int> acked;
    for (int i = 0; i < kCount; ++i) {
        if (i % 3 != 0)
            acked.push_back(i);
    }
    std::shuffle(acked.begin(), acked.end(), std::mt19937(7));
    for (size_t n = 0; n < acked.size(); ++n) {
        ack(idOf(acked[n]));
        if (n % 5 == 0)
            ack(idOf(acked[n / 2])); // a repeat
        if (n % 7 == 0)
            ack("unknown" + std::to_string(n));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; i += 3)
        expected.push_back(idOf(i));
    ASSERT_EQ(queuedIds(state), expected);
    EXPECT_EQ(state.queuedCount(kAccount, kDevice), expected.size());

    // The state file's form holds the same messages, and a relay started from it acknowledges them.
    RelayState reloaded;
    reloaded.fromJson(state.toJson());
    EXPECT_EQ(queuedIds(reloaded), expected);
    reloaded.apply(RelayState::ackRecord(kAccount, kDevice, idOf(0)));
    expected.erase(expected.begin());
    EXPECT_EQ(queuedIds(reloaded), expected);

    // Acknowledged from the front, the queue empties; messages queued afterwards are kept and found.
    for (const std::string& id : expected)
        ack(id);
    ack(idOf(0));
    EXPECT_TRUE(queuedIds(state).empty());
    Json late = {{"id", "late"}, {"from", "peer"}, {"ciphertext", "x"}, {"ts", 1}};
    state.apply(RelayState::messageRecord(kAccount, {kDevice}, false, late));
    EXPECT_EQ(queuedIds(state), std::vector<std::string>{"late"});
    EXPECT_TRUE(state.accounts.at(kAccount).queues.at(kDevice).contains("late"));
    EXPECT_FALSE(state.accounts.at(kAccount).queues.at(kDevice).contains(idOf(1)));
}

TEST_F(RelayQueueTest, AQueuedMessageIsKeptOnceAndAFileWithANonObjectMessageIsRefused)
{
    queue(3);
    state.apply(RelayState::messageRecord(
        kAccount, {kDevice}, false, {{"id", idOf(1)}, {"from", "peer"}, {"ciphertext", "again"}}));
    EXPECT_EQ(queuedIds(state), (std::vector<std::string>{idOf(0), idOf(1), idOf(2)}));
    ack(idOf(1));
    EXPECT_EQ(queuedIds(state), (std::vector<std::string>{idOf(0), idOf(2)}));

    Json file = state.toJson();
    file["accounts"][0]["queues"][kDevice].push_back(nullptr);
    RelayState broken;
    EXPECT_THROW(broken.fromJson(file), std::exception);
}

// The snapshot's text is written piece by piece; it must be the file form's dump byte for byte (older
// relays and tools read the same file), and load back to the same state.
TEST_F(RelayQueueTest, TheSnapshotTextIsTheFileFormWrittenOut)
{
    queue(5);
    ack(idOf(1)); // a hole inside the queue
    ack(idOf(0)); // and one swept from its front
    state.apply(RelayState::messageRecord(kAccount, {"dev_b"}, false,
        {{"id", "bad"}, {"from", "peer"}, {"ciphertext", std::string("not utf-8 \xff\xfe")}, {"ts", 9}}));
    relay::Account second;
    second.id = "acc \"quoted\"";
    second.seenDevices = {"d1"};
    second.revokedDevices = {"d0"};
    state.apply(RelayState::registerRecord(second));
    state.apply(RelayState::messageRecord(second.id, {}, true, {{"id", "early"}, {"ciphertext", "b"}}));
    relay::Account empty;
    empty.id = "acc empty";
    state.apply(RelayState::registerRecord(empty));
    state.tokenHashes["hash"] = kAccount;
    state.tokenDevices["hash"] = kDevice;
    state.apply(RelayState::blobRecord("blob1", {"acc", "image/png", 12, 34, {}}));
    state.apply(RelayState::provisionRecord("rid", {"blob1", 56}));
    state.apply(RelayState::powSpentRecord("challenge", 78));

    Json expected = state.toJson();
    expected["log"] = 7;
    const std::string text = state.toText({{"log", 7}});
    EXPECT_EQ(text, expected.dump(-1, ' ', false, Json::error_handler_t::replace));

    RelayState reloaded;
    reloaded.fromJson(Json::parse(text));
    EXPECT_EQ(reloaded.toText(), state.toText());

    // Nothing at all yet: still a whole file.
    EXPECT_EQ(RelayState().toText(), RelayState().toJson().dump());
}

// A snapshot is taken at the moment the log is switched and written out on a worker while the relay
// goes on: what it writes is the state of that moment, whatever is queued, acknowledged, copied to a
// joining device or dropped with a revoked one meanwhile. A message queued for several devices is one
// message shared by their queues: acknowledged by one device, it stays queued for the others.
TEST_F(RelayQueueTest, ASnapshotWritesTheStateOfItsMomentWhileTheStateGoesOn)
{
    for (int i = 0; i < 2000; ++i) {
        Json message = {{"id", idOf(i)}, {"from", "peer"}, {"ciphertext", std::string(100, 'c')}, {"ts", i}};
        state.apply(RelayState::messageRecord(kAccount, {kDevice, "dev_b"}, false, std::move(message)));
    }
    const std::string before = state.toText({{"log", 3}});
    const relay::StateSnapshot snapshot = state.snapshot({{"log", 3}});

    // Written out in pieces, as the state file's worker does.
    std::string written;
    size_t pieces = 0;
    std::thread worker([&] {
        snapshot.writeTo(
            [&](std::string_view piece) {
                written += piece;
                ++pieces;
                return true;
            },
            4096);
    });
    for (int i = 0; i < 2000; ++i) {
        ack(idOf(i));
        if (i % 2 == 0)
            state.apply(RelayState::ackRecord(kAccount, "dev_b", idOf(i)));
        state.apply(RelayState::messageRecord(
            kAccount, {kDevice}, false, {{"id", "new" + std::to_string(i)}, {"from", "peer"}, {"ts", i}}));
    }
    state.apply(RelayState::deviceSeenRecord(kAccount, "dev_c")); // gets dev_b's copies
    state.apply(RelayState::deviceDroppedRecord(kAccount, "dev_b"));
    worker.join();

    EXPECT_EQ(written, before);
    EXPECT_GT(pieces, before.size() / 8192);
    EXPECT_EQ(snapshot.toText(), before);
    // A piece that cannot be written stops the rest.
    size_t tried = 0;
    EXPECT_FALSE(snapshot.writeTo(
        [&](std::string_view) {
            ++tried;
            return false;
        },
        4096));
    EXPECT_EQ(tried, 1u);
    EXPECT_NE(state.toText({{"log", 3}}), before);
    EXPECT_EQ(state.queuedCount(kAccount, kDevice), 2000u);
    EXPECT_EQ(state.queuedCount(kAccount, "dev_c"), 3000u); // the new ones and the odd ones dev_b had left
    RelayState reloaded;
    reloaded.fromJson(Json::parse(written));
    EXPECT_EQ(reloaded.queuedCount(kAccount, kDevice), 2000u);
    EXPECT_EQ(reloaded.queuedCount(kAccount, "dev_b"), 2000u);
    EXPECT_EQ(queuedIds(reloaded).front(), idOf(0));
}
