// End to end against the local relay: boot, registration, login, key publication, restarts, token
// loss, a relay that is down, an upgrade demand, deletion and identity replacement.
#include "state_fixture.h"

using namespace statetest;

namespace {

class RelayLifecycleTest : public RelayStateTest { };

TEST_F(RelayLifecycleTest, FreshBootGeneratesRegistersJoinsAndPublishes)
{
    auto alice = client();
    auto bob = client();
    for (TestClient* c : {alice.get(), bob.get()}) {
        c->boot();
        EXPECT_TRUE(c->state->booted());
        EXPECT_EQ(c->state->relayStatus(), RelayStatus::offline);
        awaitTask(c->state->generateIdentity());
        EXPECT_EQ(c->state->relayStatus(), RelayStatus::registered)
            << c->state->relayError().value_or("").toStdString();
        ASSERT_TRUE(c->state->accountId());
        EXPECT_EQ(c->state->shownAccountId(), c->state->accountId());
        EXPECT_EQ(c->state->mnemonicWords().size(), 12);
        ASSERT_TRUE(c->waitJoined()) << c->logText();
        ASSERT_TRUE(spinUntil([&] { return c->logged("crypto", "pq_published"); }, kNetworkWaitMs));
        ASSERT_TRUE(spinUntil([&] { return c->state->myDevices().size() == 1; }, kNetworkWaitMs));
        EXPECT_TRUE(c->state->messageStore().isOpen());
        ASSERT_TRUE(c->state->myDeviceId());
        EXPECT_EQ(c->state->myDeviceId()->size(), 12);
    }
    EXPECT_NE(alice->state->accountId(), bob->state->accountId());
    relay::Account* a = account(alice->state->accountId());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->pqPrekey.is_null());
    ASSERT_EQ(a->devices.size(), 1u);
    EXPECT_EQ(QString::fromStdString(a->devices[0].id), *alice->state->myDeviceId());
    EXPECT_EQ(a->devices[0].label, "Mac");
    EXPECT_TRUE(a->devices[0].primary);
    EXPECT_EQ(server->joinedCount(alice->state->accountId()->toStdString()), 1);
}

} // namespace
