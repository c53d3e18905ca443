// The REST client against answers of the local relay that are unusual but allowed, or malformed:
// ids of the relay's own form, a provisioning answer without a blob, proof-of-work demands out of
// range.
#include "relay_fixture.h"
#include "relay_socket_factory.h"

#include "net/pow_solver.h"
#include "net/relay_api.h"
#include "support/qcoro_wait.h"

using namespace relaytest;

namespace {

class RelayApiAnswersTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        RelayTransport::setInstance(&testRelayTransport());
        PowSolver::onLog = [this](const QString& event, const Json& data) {
            powLog.push_back({event, data});
        };
    }
    void TearDown() override
    {
        PowSolver::onLog = nullptr;
        RelayTransport::setInstance(nullptr);
    }
    RelayApi api() const { return RelayApi(base); }
    void answer(const std::string& method, const std::string& path, int status, const std::string& body)
    {
        server->switches().failures.push_back({method, path, "status", status, body, -1});
    }

    std::vector<std::pair<QString, Json>> powLog;
};

TEST_F(RelayApiAnswersTest, UuidAccountIdReachesTheRelay)
{
    const size_t before = server->receivedRequests().size();
    answer("GET", "/api/keys/*", 200, "{\"identity_key\":\"k\"}");
    const Json bundle = awaitTask(api().fetchBundle(QStringLiteral("123e4567-e89b-12d3-a456-426614174000")));
    EXPECT_EQ(bundle, (Json{{"identity_key", "k"}}));
    ASSERT_EQ(server->receivedRequests().size(), before + 1);
    EXPECT_EQ(server->receivedRequests().back()["path"], "/api/keys/123e4567-e89b-12d3-a456-426614174000");
}

TEST_F(RelayApiAnswersTest, ProvisioningWithoutABlobIsNothingYet)
{
    for (const char* body : {"{\"blob\":null}", "{}"}) {
        server->switches().failures.clear();
        answer("GET", "/api/provision/*", 200, body);
        EXPECT_EQ(awaitTask(api().takeProvision(QStringLiteral("rid-1"))), std::nullopt) << body;
    }
    // A blob of another type is still a malformed answer.
    server->switches().failures.clear();
    answer("GET", "/api/provision/*", 200, "{\"blob\":7}");
    EXPECT_ANY_THROW(awaitTask(api().takeProvision(QStringLiteral("rid-1"))));
}

TEST_F(RelayApiAnswersTest, DemandsAtOrBelowZeroBitsAskForNoWork)
{
    for (const char* bits : {"-1", "-1e300", "-0.5"}) {
        powLog.clear();
        server->switches().failures.clear();
        answer(
            "GET", "/api/pow", 200, std::string("{\"bits\":") + bits + ",\"challenge\":\"c\",\"sig\":\"s\"}");
        EXPECT_EQ(awaitTask(PowSolver::fetchAndSolve(base)), std::nullopt) << bits;
        ASSERT_EQ(powLog.size(), 1u) << bits;
        EXPECT_EQ(powLog[0].second, (Json{{"why", "disabled"}})) << bits;
    }
}

} // namespace
