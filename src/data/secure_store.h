// The account, the recovery phrase, the relay token, the device seed, the peer key maps and every
// setting, as text values in the platform keychain (one item per key). Reads go through a cache
// filled once at start-up; writes go to the keychain first, then to the cache. Values are plain text:
// callers encode flags, numbers, lists and maps themselves, most through the primitives by key.
#pragma once

#include "data/secure_store_backend.h"

#include <QCoroTask>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace secure_keys {
inline constexpr auto mnemonic = "quorvel.mnemonic";
// The message database's derived raw key, bound to the phrase's database key: as secret as the phrase.
inline constexpr auto dbRawKey = "quorvel.db_raw_key";
inline constexpr auto accountId = "quorvel.account_id";
inline constexpr auto token = "quorvel.token";
inline constexpr auto handle = "quorvel.handle";
inline constexpr auto deviceSeed = "quorvel.device_seed";
inline constexpr auto isLinked = "quorvel.is_linked";
inline constexpr auto linkSession = "quorvel.link_session";
inline constexpr auto relayUrl = "quorvel.relay_url";
inline constexpr auto frontends = "quorvel.frontends";
inline constexpr auto connected = "quorvel.connected";
inline constexpr auto relayBackup = "quorvel.relay_backup";
inline constexpr auto lastRelayBackup = "quorvel.last_relay_backup";
inline constexpr auto eulaAccepted = "quorvel.eula_accepted";
inline constexpr auto onboarded = "quorvel.onboarded";
inline constexpr auto tourSeen = "quorvel.tour_seen";
inline constexpr auto postRestoreNotice = "quorvel.post_restore_notice";
inline constexpr auto themeMode = "quorvel.theme_mode";
inline constexpr auto locale = "quorvel.locale";
inline constexpr auto calmMode = "quorvel.calm_mode";
inline constexpr auto testingTools = "quorvel.testing_tools";
inline constexpr auto quickActions = "quorvel.quick_actions";
inline constexpr auto msgPreviews = "quorvel.msg_previews";
inline constexpr auto appLock = "quorvel.app_lock";
inline constexpr auto locked = "quorvel.locked";
inline constexpr auto noiseCancel = "quorvel.noise_cancel";
inline constexpr auto answerNoUnlock = "quorvel.call_answer_no_unlock";
inline constexpr auto callHidePeerId = "quorvel.call_hide_peer_id";
inline constexpr auto callHideMyId = "quorvel.call_hide_my_id";
inline constexpr auto contactRingtones = "quorvel.contact_ringtones";
inline constexpr auto safetyBlur = "quorvel.safety_blur";
inline constexpr auto safetyNudge = "quorvel.safety_nudge";
inline constexpr auto safetyMuted = "quorvel.safety_muted";
inline constexpr auto protectDefault = "quorvel.protect_default";
inline constexpr auto protectedByMe = "quorvel.protected_me";
inline constexpr auto protectedByPeer = "quorvel.protected_peer";
inline constexpr auto blocked = "quorvel.blocked";
inline constexpr auto blockFlags = "quorvel.block_flags";
inline constexpr auto muted = "quorvel.muted";
inline constexpr auto archived = "quorvel.archived";
inline constexpr auto verified = "quorvel.verified";
// Contacts whose identity key changed since their chat was last seen.
inline constexpr auto keyChangeUnseen = "quorvel.key_change_unseen";
// Verified contacts whose identity key changed: what is sent to them waits for the user's choice.
inline constexpr auto sendHeld = "quorvel.send_held";
inline constexpr auto renamedContacts = "quorvel.renamed_contacts";
// The chats a stranger started that the user has answered since (their conversation ids).
inline constexpr auto answeredChats = "quorvel.answered_chats";
inline constexpr auto disappearing = "quorvel.disappearing";
inline constexpr auto upiVpa = "quorvel.upi_vpa";
inline constexpr auto peerIdKeys = "quorvel.peer_idkeys";
inline constexpr auto peerSigningKeys = "quorvel.peer_signkeys";
inline constexpr auto peerHandles = "quorvel.peer_handles";
inline constexpr auto peerDevices = "quorvel.peer_devices";
inline constexpr auto peerDeviceSpk = "quorvel.peer_device_spk";
inline constexpr auto revokedDevices = "quorvel.revoked_devices";
inline constexpr auto peerRevokedDevices = "quorvel.peer_revoked_devices";
// Peers whose account session starts afresh at its next use (one of this account's devices was dropped).
inline constexpr auto accountRestart = "quorvel.account_restart";
inline constexpr auto selfAvatar = "quorvel.self_avatar";
inline constexpr auto peerAvatars = "quorvel.peer_avatars";
inline constexpr auto avatarKeys = "quorvel.avatar_keys";
inline constexpr auto groupAvatars = "quorvel.group_avatars";
inline constexpr auto emojiRecents = "quorvel.emoji_recents";
} // namespace secure_keys

class SecureStore {
public:
    using Text = std::optional<QString>;

    // Without a backend the desktop keyring is used.
    explicit SecureStore(std::unique_ptr<SecureStoreBackend> backend = nullptr);
    ~SecureStore();

    // --- the primitives ---
    QCoro::Task<void> _w(QString key, QString value);
    QCoro::Task<Text> _r(QString key);
    QCoro::Task<void> _d(QString key);
    // Fills the cache with one read of every item; a failure leaves the store unprimed, silently.
    QCoro::Task<void> primeCache();
    // Deletes every item; the store is then primed and empty.
    QCoro::Task<void> clear();
    bool isPrimed() const { return m_cache.has_value(); }

    // --- account and identity ---
    QCoro::Task<void> saveIdentity(QString phrase);
    QCoro::Task<Text> readMnemonic();
    QCoro::Task<void> saveAccount(QString accountId, QString token);
    QCoro::Task<void> clearAccount();
    QCoro::Task<Text> readAccountId();
    QCoro::Task<Text> readToken();
    QCoro::Task<void> saveHandle(QString handle);
    QCoro::Task<void> saveDeviceSeed(QString seed);
    QCoro::Task<Text> readDeviceSeed();
    QCoro::Task<void> saveLinkedDevice();
    QCoro::Task<bool> readLinkedDevice();
    QCoro::Task<void> saveLinkSession(QString session);
    QCoro::Task<void> clearLinkSession();
    QCoro::Task<Text> readLinkSession();

    // --- relay ---
    QCoro::Task<void> saveRelayUrl(QString url);
    QCoro::Task<void> saveFrontends(QString json);
    QCoro::Task<void> saveConnected(bool on);

    // --- chat lists ---
    QCoro::Task<void> saveMuted(QString json);
    QCoro::Task<void> saveRenamedContacts(QString json);
    QCoro::Task<void> saveDisappearing(QString json);
    QCoro::Task<Text> readDisappearing();

    // --- pictures ---
    QCoro::Task<void> saveGroupAvatars(QString json);

private:
    QCoro::Task<void> writeFlag(const char* key, bool on);
    QCoro::Task<Text> read(const char* key);
    // "1" only is true.
    QCoro::Task<bool> readStrict(const char* key);

    std::unique_ptr<SecureStoreBackend> m_backend;
    std::optional<QMap<QString, QString>> m_cache;
    QMap<QString, std::optional<QString>> m_pending;
};
