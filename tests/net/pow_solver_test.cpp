#include "net/pow_solver.h"

#include "support/qcoro_wait.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

int zeroBitsOf(const std::string& challenge, const std::string& nonce)
{
    const std::string text = challenge + "." + nonce;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return powLeadingZeroBits(QByteArrayView(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace

TEST(PowSolverTest, CountsLeadingZeroBitsFromTheFirstByte)
{
    struct Case {
        QByteArray digest;
        int bits;
    } cases[] = {
        {QByteArray::fromHex("001f00ff"), 11},
        {QByteArray::fromHex("80"), 0},
        {QByteArray::fromHex("01ff"), 7},
        {QByteArray::fromHex("0000000001"), 39},
        {QByteArray(32, '\0'), 256},
        {QByteArray::fromHex("40000000"), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(powLeadingZeroBits(c.digest), c.bits) << c.digest.toHex().toStdString();
}

TEST(PowSolverTest, FindsTheFirstNonceThatMeetsTheBits)
{
    // Bits 0: the very first nonce is taken.
    EXPECT_EQ(solvePowChallenge({{"challenge", "c"}, {"bits", 0}}), (Json{{"nonce", "0"}, {"tries", 1}}));

    const std::string challenge = "v1.10.1767225600000.00ff";
    const Json out = solvePowChallenge({{"challenge", challenge}, {"bits", 10}});
    const std::string nonce = out["nonce"];
    EXPECT_GE(zeroBitsOf(challenge, nonce), 10);
    EXPECT_EQ(out["tries"], std::stoll(nonce) + 1);
    for (long long n = 0; n < std::stoll(nonce); ++n)
        ASSERT_LT(zeroBitsOf(challenge, std::to_string(n)), 10)
            << "nonce " << n << " was good enough already";
}

TEST(PowSolverTest, RefusesDemandsOverThirtyTwoBits)
{
    try {
        solvePowChallenge({{"challenge", "c"}, {"bits", 33}});
        FAIL() << "no error";
    } catch (const PowError& e) {
        EXPECT_STREQ(e.what(), "proof of work demands 33 bits; at most 32 can be solved");
    }
    EXPECT_NO_THROW(solvePowChallenge({{"challenge", "c"}, {"bits", 1}}));
}

TEST(PowSolverTest, RefusesChallengesWithoutAWholeDemand)
{
    const Json cases[] = {
        Json{{"challenge", "c"}},
        Json{{"challenge", "c"}, {"bits", nullptr}},
        Json{{"challenge", "c"}, {"bits", -1}},
        Json{{"challenge", "c"}, {"bits", -1e300}},
        Json{{"challenge", "c"}, {"bits", 2.5}},
        Json{{"challenge", "c"}, {"bits", "8"}},
        Json{{"bits", 4}},
        Json{{"challenge", 5}, {"bits", 4}},
    };
    for (const Json& input : cases) {
        try {
            solvePowChallenge(input);
            ADD_FAILURE() << input.dump() << " was solved";
        } catch (const PowError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("proof-of-work challenge ")) << e.what();
        }
    }
    try {
        solvePowChallenge({{"challenge", "c"}, {"bits", 18446744073709551615ull}});
        ADD_FAILURE() << "a huge demand was solved";
    } catch (const PowError& e) {
        EXPECT_STREQ(e.what(), "proof of work demands 18446744073709551615 bits; at most 32 can be solved");
    }
}

TEST(PowSolverTest, WorkerSearchCanBeCancelled)
{
    std::stop_source stop;
    QElapsedTimer elapsed;
    elapsed.start();
    const Json hard{{"challenge", "never"}, {"bits", 32}};
    auto task = [&]() -> QCoro::Task<QString> {
        try {
            co_await PowSolver::solveOnWorker(hard, stop.get_token());
            co_return QString::fromLatin1("solved");
        } catch (const PowCancelled& e) {
            co_return QString::fromUtf8(e.what());
        }
    };
    QTimer::singleShot(20, [&] { stop.request_stop(); });
    EXPECT_EQ(awaitTask(task()), QStringLiteral("proof of work cancelled"));
    EXPECT_LT(elapsed.elapsed(), 5000);
}
