// The secure store against a real desktop keyring. CTest runs this under a private session bus with
// a fresh, unlocked keyring (run_with_keyring.sh); elsewhere it is skipped.
#include "data/secret_service_backend.h"
#include "data/secure_store.h"

#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

namespace {

class KeyringIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("QUORVEL_KEYRING_TEST") != QLatin1String("1"))
            GTEST_SKIP() << "needs the keyring session of run_with_keyring.sh";
    }
};

TEST_F(KeyringIntegration, ItemsRoundTripAndClearInOneCallEach)
{
    SecretServiceBackend backend(QStringLiteral("quorvel-test"));
    awaitTask(backend.removeAll());
    awaitTask(backend.write("quorvel.handle", "asha"));
    awaitTask(backend.write("quorvel.quick_actions", ""));
    awaitTask(backend.write("quorvel.mnemonic", "äbc déf"));
    awaitTask(backend.write("quorvel.handle", "asha2")); // replaces, does not add
    EXPECT_EQ(awaitTask(backend.read("quorvel.handle")), "asha2");
    EXPECT_EQ(awaitTask(backend.read("quorvel.quick_actions")), QString(""));
    EXPECT_EQ(awaitTask(backend.read("quorvel.absent")), std::nullopt);
    const auto all = awaitTask(backend.readAll());
    EXPECT_EQ(all,
        (QMap<QString, QString>{
            {"quorvel.handle", "asha2"}, {"quorvel.quick_actions", ""}, {"quorvel.mnemonic", "äbc déf"}}));

    // Another service's items are not ours.
    SecretServiceBackend other(QStringLiteral("quorvel-other"));
    awaitTask(other.write("quorvel.handle", "someone"));
    awaitTask(backend.remove("quorvel.mnemonic"));
    awaitTask(backend.remove("quorvel.mnemonic")); // deleting what is gone succeeds
    EXPECT_EQ(awaitTask(backend.readAll()).size(), 2);
    awaitTask(backend.removeAll());
    EXPECT_TRUE(awaitTask(backend.readAll()).isEmpty());
    EXPECT_EQ(awaitTask(other.read("quorvel.handle")), "someone");
    awaitTask(other.removeAll());
}

TEST_F(KeyringIntegration, SecureStorePrimesFromTheKeyring)
{
    {
        SecureStore writer(std::make_unique<SecretServiceBackend>(QStringLiteral("quorvel-test")));
        awaitTask(writer.clear());
        awaitTask(writer.saveAccount("acc", "tok"));
        awaitTask(writer._w(secure_keys::msgPreviews, QStringLiteral("0")));
    }
    SecureStore reader(std::make_unique<SecretServiceBackend>(QStringLiteral("quorvel-test")));
    awaitTask(reader.primeCache());
    ASSERT_TRUE(reader.isPrimed());
    EXPECT_EQ(awaitTask(reader.readToken()), "tok");
    EXPECT_EQ(awaitTask(reader._r(secure_keys::msgPreviews)), QStringLiteral("0"));
    awaitTask(reader.clear());
}

} // namespace
