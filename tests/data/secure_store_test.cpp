// The secure store over an in-memory keychain: pending writes before priming, priming, clearing,
// failures, the one flag it reads itself, and the stored names of its keys.
#include "data/secure_store.h"

#include "fake_secure_backend.h"
#include "support/qcoro_wait.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The tests seed the fake keychain, switch its failures on and off and count its calls through one
// pointer, while the store under test owns the object.
class SecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<FakeSecureBackend>();
        // The pointer must be taken before the move, which leaves owned empty. It stays valid for
        // as long as the store keeps the backend alive, so it must not be used after the store is
        // gone.
        backend = owned.get();
        store = std::make_unique<SecureStore>(std::move(owned));
    }
    FakeSecureBackend* backend = nullptr;
    std::unique_ptr<SecureStore> store;
};

TEST_F(SecureStoreTest, PendingWritesAndDeletesWinOverPriming)
{
    // Seeds the keychain directly, so the store knows nothing of these items until it reads them.
    backend->items = {{"quorvel.handle", "old"}, {"quorvel.upi_vpa", "x@bank"}, {"other.key", "kept"}};
    awaitTask(store->saveHandle("new"));
    EXPECT_EQ(awaitTask(store->_r("quorvel.handle")), "new");
    awaitTask(store->_d("quorvel.upi_vpa"));
    // The deleted value is put back behind the store's back. A read that asked the keychain would
    // find it, so none can come just from the remembered delete.
    backend->items.insert("quorvel.upi_vpa", "came back"); // the keychain still answers it
    EXPECT_EQ(awaitTask(store->_r("quorvel.upi_vpa")), std::nullopt);
    // Both reads were answered from pending changes. readCount covers single reads and leaves out
    // the bulk readAll, so it stays 0 after priming as well.
    EXPECT_EQ(backend->readCount(), 0);

    // Priming loads everything the keychain holds, including the value that came back. The pending
    // changes must be laid over that result: the other way round, the deleted key would reappear.
    awaitTask(store->primeCache());
    EXPECT_TRUE(store->isPrimed());
    EXPECT_EQ(awaitTask(store->_r("quorvel.handle")), "new");
    EXPECT_EQ(awaitTask(store->_r("quorvel.upi_vpa")), std::nullopt);
    EXPECT_EQ(awaitTask(store->_r("other.key")), "kept"); // unnamed keys are cached too
    EXPECT_EQ(backend->readCount(), 0);

    // Before priming, a key with nothing pending is read from the keychain.
    SecureStore fresh(std::make_unique<FakeSecureBackend>());
    // A separate store with an empty keychain: a key that is neither pending nor stored reads as
    // none, not as an error.
    EXPECT_EQ(awaitTask(fresh.readToken()), std::nullopt);
}

TEST_F(SecureStoreTest, PrimedReadsNeverTouchTheKeychainAndPrimingRunsOnce)
{
    backend->items = {{"quorvel.token", "t"}};
    awaitTask(store->primeCache());
    // Changed in the keychain after priming. The old "t" below shows that neither the second
    // priming nor the read looks there again, so changes made outside the store are not noticed.
    backend->items.insert("quorvel.token", "changed elsewhere");
    awaitTask(store->primeCache());
    EXPECT_EQ(awaitTask(store->readToken()), "t");
    // Two calls to primeCache but one readAll: the second call returns without asking the
    // keychain.
    EXPECT_EQ(backend->calls.count("readAll"), 1);
    EXPECT_EQ(backend->readCount(), 0);
}

TEST_F(SecureStoreTest, FailedPrimingIsSilentAndKeepsServingFromTheKeychain)
{
    backend->items = {{"quorvel.token", "t"}};
    // Fails the bulk read alone. primeCache swallows that error and leaves the store unprimed, so
    // reads fall back to fetching one key at a time.
    backend->failReadAll = true;
    awaitTask(store->primeCache());
    EXPECT_FALSE(store->isPrimed());
    EXPECT_EQ(awaitTask(store->readToken()), "t");
    EXPECT_EQ(backend->readCount(), 1);
    // A failing single read, unlike failed priming, throws. The caller can thus tell a keychain
    // that does not answer from a key that does not exist.
    backend->failReads = true;
    EXPECT_THROW(awaitTask(store->readToken()), SecureStoreError);
}

TEST_F(SecureStoreTest, FailedWritesReachTheCallerAndChangeNothing)
{
    backend->items = {{"quorvel.handle", "old"}};
    // The first two failures happen before priming, where a change would be remembered as pending.
    // It may be remembered only once the keychain has accepted it.
    backend->failWrites = true;
    EXPECT_THROW(awaitTask(store->saveHandle("new")), SecureStoreError);
    EXPECT_THROW(awaitTask(store->_d("quorvel.locale")), SecureStoreError);
    backend->failWrites = false;
    // Had the failed save stayed pending, this would read "new", a value that was never stored.
    EXPECT_EQ(awaitTask(store->_r("quorvel.handle")), "old"); // nothing pending: read from the keychain
    awaitTask(store->primeCache());
    // The same check after priming, where the cache could get ahead of the keychain. The failed
    // clear must not empty the cache either, so "old" is still served at the end.
    backend->failWrites = true;
    EXPECT_THROW(awaitTask(store->saveHandle("newer")), SecureStoreError);
    EXPECT_THROW(awaitTask(store->clear()), SecureStoreError);
    EXPECT_EQ(awaitTask(store->_r("quorvel.handle")), "old");
}

TEST_F(SecureStoreTest, ReadDuringAWaitingWriteSeesTheValueBeforeIt)
{
    awaitTask(store->primeCache());
    awaitTask(store->_w("quorvel.theme_mode", "light"));
    // The gate must outlive the write that waits on it, so the write is awaited before the test
    // ends.
    Gate gate;
    backend->holdWrites = &gate;
    // The task starts running at once and stops at the gate inside the keychain write. It is kept
    // in a variable and not awaited here, so a read can run in between.
    auto write = store->_w("quorvel.theme_mode", "dark");
    // The cache changes after the keychain write is finished, not before, so a waiting write shows
    // the old value. Updating first would show "dark" even if the write then failed.
    EXPECT_EQ(awaitTask(store->_r("quorvel.theme_mode")), "light");
    gate.open();
    // Takes the task over and runs it to its end; without this wait the next read could still come
    // before the cache update.
    awaitTask(std::move(write));
    EXPECT_EQ(awaitTask(store->_r("quorvel.theme_mode")), "dark");
}

TEST_F(SecureStoreTest, ClearLeavesAPrimedEmptyStore)
{
    backend->items = {{"quorvel.mnemonic", "a b c"}, {"quorvel.msg_previews", "0"}};
    // Leaves a pending write in a store that was never primed. clear has to drop it too, or the
    // handle would survive in memory.
    awaitTask(store->saveHandle("h")); // pending
    awaitTask(store->clear());
    // Nobody called primeCache. After clear the contents are known to be empty, so the store
    // counts as primed and answers the reads below without a single keychain read.
    EXPECT_TRUE(store->isPrimed());
    EXPECT_TRUE(backend->items.isEmpty());
    EXPECT_EQ(awaitTask(store->readMnemonic()), std::nullopt);
    EXPECT_EQ(awaitTask(store->_r("quorvel.handle")), std::nullopt);
    EXPECT_EQ(awaitTask(store->_r("quorvel.msg_previews")), std::nullopt);
    EXPECT_EQ(backend->readCount(), 0);
    awaitTask(store->saveRelayUrl("https://relay.example"));
    EXPECT_EQ(awaitTask(store->_r("quorvel.relay_url")), "https://relay.example");
}

TEST_F(SecureStoreTest, AccountKeysAreWrittenAndDeletedInOrder)
{
    awaitTask(store->saveAccount("acc", "tok"));
    awaitTask(store->clearAccount());
    // Compares the complete list of calls, so an extra read, a repeated write or a changed order
    // fails too. The account id comes before the token in both operations.
    EXPECT_EQ(backend->calls,
        (QStringList{"write:quorvel.account_id", "write:quorvel.token", "remove:quorvel.account_id",
            "remove:quorvel.token"}));
}

TEST_F(SecureStoreTest, EmptyValueIsNotAbsent)
{
    awaitTask(store->_w("quorvel.quick_actions", ""));
    // The optional holds an empty string, which differs from none. The first read comes before
    // priming and the second after it, so both ways of answering must keep that difference.
    EXPECT_EQ(awaitTask(store->_r("quorvel.quick_actions")), QString(""));
    awaitTask(store->primeCache());
    EXPECT_EQ(awaitTask(store->_r("quorvel.quick_actions")), QString(""));
}

TEST_F(SecureStoreTest, TheLinkedFlagIsSetByOneOnly)
{
    // With nothing stored the flag reads as false, so a missing key needs no special handling by
    // the caller.
    EXPECT_FALSE(awaitTask(store->readLinkedDevice()));
    // The comparison is with the exact text "1": "true" gives false, as do "0" and the empty
    // string. A write in any other form would therefore read as not linked.
    for (const auto& [value, expected] :
        std::vector<std::pair<QString, bool>>{{"1", true}, {"0", false}, {"", false}, {"true", false}}) {
        awaitTask(store->_w("quorvel.is_linked", value));
        EXPECT_EQ(awaitTask(store->readLinkedDevice()), expected) << value.toStdString();
    }
    // Switching a flag off stores "0" and does not remove the key, so "off" stays distinct from
    // "never set".
    awaitTask(store->saveConnected(false));
    EXPECT_EQ(backend->items.value("quorvel.connected"), "0");
}

TEST_F(SecureStoreTest, EveryOperationUsesItsStoredKeyName)
{
    // The names are the stored format: a typo would lose a user's setting on upgrade.
    const std::vector<std::pair<const char*, const char*>> names = {
        {secure_keys::mnemonic, "quorvel.mnemonic"},
        {secure_keys::accountId, "quorvel.account_id"},
        {secure_keys::token, "quorvel.token"},
        {secure_keys::handle, "quorvel.handle"},
        {secure_keys::deviceSeed, "quorvel.device_seed"},
        {secure_keys::isLinked, "quorvel.is_linked"},
        {secure_keys::linkSession, "quorvel.link_session"},
        {secure_keys::relayUrl, "quorvel.relay_url"},
        {secure_keys::frontends, "quorvel.frontends"},
        {secure_keys::connected, "quorvel.connected"},
        {secure_keys::relayBackup, "quorvel.relay_backup"},
        {secure_keys::lastRelayBackup, "quorvel.last_relay_backup"},
        {secure_keys::eulaAccepted, "quorvel.eula_accepted"},
        {secure_keys::onboarded, "quorvel.onboarded"},
        {secure_keys::tourSeen, "quorvel.tour_seen"},
        {secure_keys::postRestoreNotice, "quorvel.post_restore_notice"},
        {secure_keys::themeMode, "quorvel.theme_mode"},
        {secure_keys::locale, "quorvel.locale"},
        {secure_keys::calmMode, "quorvel.calm_mode"},
        {secure_keys::testingTools, "quorvel.testing_tools"},
        {secure_keys::quickActions, "quorvel.quick_actions"},
        {secure_keys::msgPreviews, "quorvel.msg_previews"},
        {secure_keys::appLock, "quorvel.app_lock"},
        {secure_keys::locked, "quorvel.locked"},
        {secure_keys::noiseCancel, "quorvel.noise_cancel"},
        {secure_keys::answerNoUnlock, "quorvel.call_answer_no_unlock"},
        {secure_keys::callHidePeerId, "quorvel.call_hide_peer_id"},
        {secure_keys::callHideMyId, "quorvel.call_hide_my_id"},
        {secure_keys::contactRingtones, "quorvel.contact_ringtones"},
        {secure_keys::safetyBlur, "quorvel.safety_blur"},
        {secure_keys::safetyNudge, "quorvel.safety_nudge"},
        {secure_keys::safetyMuted, "quorvel.safety_muted"},
        {secure_keys::protectDefault, "quorvel.protect_default"},
        {secure_keys::protectedByMe, "quorvel.protected_me"},
        {secure_keys::protectedByPeer, "quorvel.protected_peer"},
        {secure_keys::blocked, "quorvel.blocked"},
        {secure_keys::blockFlags, "quorvel.block_flags"},
        {secure_keys::muted, "quorvel.muted"},
        {secure_keys::archived, "quorvel.archived"},
        {secure_keys::verified, "quorvel.verified"},
        {secure_keys::renamedContacts, "quorvel.renamed_contacts"},
        {secure_keys::disappearing, "quorvel.disappearing"},
        {secure_keys::upiVpa, "quorvel.upi_vpa"},
        {secure_keys::peerIdKeys, "quorvel.peer_idkeys"},
        {secure_keys::peerSigningKeys, "quorvel.peer_signkeys"},
        {secure_keys::peerHandles, "quorvel.peer_handles"},
        {secure_keys::peerDevices, "quorvel.peer_devices"},
        {secure_keys::peerDeviceSpk, "quorvel.peer_device_spk"},
        {secure_keys::revokedDevices, "quorvel.revoked_devices"},
        {secure_keys::peerRevokedDevices, "quorvel.peer_revoked_devices"},
        {secure_keys::accountRestart, "quorvel.account_restart"},
        {secure_keys::selfAvatar, "quorvel.self_avatar"},
        {secure_keys::peerAvatars, "quorvel.peer_avatars"},
        {secure_keys::avatarKeys, "quorvel.avatar_keys"},
        {secure_keys::groupAvatars, "quorvel.group_avatars"},
        {secure_keys::emojiRecents, "quorvel.emoji_recents"},
    };
    // Compares the characters, not the addresses of the two literals, which could differ even when
    // the text is the same.
    for (const auto& [key, stored] : names)
        EXPECT_STREQ(key, stored);
    using Save = std::function<QCoro::Task<void>(SecureStore&)>;
    // Pairs a save method with the key it must write, as the table above checks the constants
    // alone and would not notice a method that uses the wrong one.
    const std::vector<std::pair<Save, const char*>> saves = {
        {[](SecureStore& s) { return s.saveIdentity("p"); }, "quorvel.mnemonic"},
        {[](SecureStore& s) { return s.saveHandle("p"); }, "quorvel.handle"},
        {[](SecureStore& s) { return s.saveDeviceSeed("p"); }, "quorvel.device_seed"},
        {[](SecureStore& s) { return s.saveLinkedDevice(); }, "quorvel.is_linked"},
        {[](SecureStore& s) { return s.saveLinkSession("p"); }, "quorvel.link_session"},
        {[](SecureStore& s) { return s.saveRelayUrl("p"); }, "quorvel.relay_url"},
        {[](SecureStore& s) { return s.saveFrontends("p"); }, "quorvel.frontends"},
        {[](SecureStore& s) { return s.saveConnected(true); }, "quorvel.connected"},
        {[](SecureStore& s) { return s.saveMuted("p"); }, "quorvel.muted"},
        {[](SecureStore& s) { return s.saveRenamedContacts("p"); }, "quorvel.renamed_contacts"},
        {[](SecureStore& s) { return s.saveDisappearing("p"); }, "quorvel.disappearing"},
        {[](SecureStore& s) { return s.saveGroupAvatars("p"); }, "quorvel.group_avatars"},
    };
    // The call list is emptied before each save, so it must then hold exactly one write to the
    // expected key, with no read or removal beside it.
    for (const auto& [save, key] : saves) {
        backend->calls.clear();
        awaitTask(save(*store));
        EXPECT_EQ(backend->calls, QStringList{QString("write:") + key});
    }
    awaitTask(store->saveAccount("a", "t"));
    // The single-key saves plus the two account keys.
    EXPECT_EQ(backend->items.size(), qsizetype(saves.size()) + 2);
}

} // namespace
