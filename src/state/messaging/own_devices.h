// This account's own devices: this device's id (from its seed) and its signed record at the relay, the
// account's device list and how contacts learn it (the devlist control), linking a new device by its
// QR code (both sides), and revoking a device. Owns those fields and the revoked devices' key in the
// secure store. The account and the conversations are held by reference; the channel, the controls
// and restoring the account are asked of the parts built later through Upward.
#pragma once

#include "core/json.h"
#include "models/conversation.h"
#include "state/account/settings_writer.h"
#include "state/async_gate.h"
#include "state/ordered.h"
#include "state/vocabulary/conversation_list.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Account;
class ConversationBook;
class QuorvelIdentity;
class RelayChannel;
class SecureStore;
class StateCore;
class Timer;

// What the new device reads from an opened provisioning payload. Outside the class so that the root's
// header can name it without this one.
struct ProvisionPayload {
    QString phrase;
    std::optional<QString> handle;
    std::optional<QString> relay; // only an https URL
};

class OwnDevices {
public:
    using Text = std::optional<QString>;

    static constexpr const char* kLinkMismatchText
        = "This link code didn't match \u2014 regenerate and rescan.";
    static constexpr const char* kNotLinkCodeText = "That QR isn't a Quorvel device-link code.";
    static constexpr const char* kNoIdentityToLinkText = "No identity on this device to link.";
    static constexpr const char* kConnectFirstText = "Connect to the relay first, then try again.";
    static constexpr const char* kLinkSendFailedText
        = "Couldn't send the link \u2014 check your connection and retry.";
    static constexpr const char* kLinkOtherRelayText
        = "That code is for another relay. Set both devices to the same relay, then try again.";
    static constexpr const char* kDeviceCapText = "This account already has as many devices as it can have. "
                                                  "Remove one on your other device, then link again.";
    // The relay's cap until it has told its own.
    static constexpr int kDefaultDeviceCap = 2;

    using ProvisionPayload = ::ProvisionPayload;

    struct DeviceLinkPoll {
        bool completed = false;
        Text error; // the link failed: the text to show
    };

    // The parts built before the devices, held for their lifetime: the identity, the phrase's words,
    // the handle and the device seed; the conversations the device list goes to.
    struct Parts {
        StateCore& core;
        SecureStore& secureStore;
        Account& account;
        ConversationBook& conversations;
    };

    // What the devices ask of the parts built after them (the relay link, 1:1 messaging, the root).
    class Upward {
    public:
        virtual ~Upward() = default;
        // Announces a change of the device list or of linking.
        virtual void changed() = 0;
        virtual QString relayUrl() = 0;
        virtual RelayChannel* channel() = 0;
        // Sends a 1:1 control now; true once every device of the peer got it.
        virtual QCoro::Task<bool> deliverControl(QString conversationId, Json control) = 0;
        // Another device of this account is gone: the account sessions with every contact and group
        // member start afresh at their next use.
        virtual void restartAccountSessions() = 0;
        // The new device's side, once the payload opened: adopts the relay it names and restores the
        // account from the phrase. The text of a failure, or none.
        virtual QCoro::Task<Text> restoreFromLink(ProvisionPayload payload) = 0;
        // ... and, once the link is done, takes the handle that came with it when this device has none.
        virtual QCoro::Task<void> adoptLinkedHandle(Text handle) = 0;
        // The relay refused this device a slot: the account restored for the link leaves it again.
        virtual QCoro::Task<void> undoLink() = 0;
        // The relay refused this device's record: the account removed it.
        virtual void removedByAccount() = 0;
        // The relay listed the account's devices for the first time this run (or since a restore):
        // copies for the other devices that waited for it can be addressed now.
        virtual void devicesListed() = 0;
    };

    OwnDevices(Parts parts, Upward& upward);
    ~OwnDevices();
    OwnDevices(const OwnDevices&) = delete;
    OwnDevices& operator=(const OwnDevices&) = delete;

    // --- loading and forgetting ---
    // The devices revoked from here, from the primed secure store.
    QCoro::Task<void> load();
    // Forgets the account's devices in memory (identity deletion and replacement).
    void reset();
    // A restored account registers this device again and reads its list afresh.
    void forgetRegistration();
    // The account removed this device, whose id is refused from then on: a new seed makes a new one.
    QCoro::Task<void> forgetDeviceSeed();

    // --- what the rest reads ---
    const Text& myDeviceId() const { return m_myDeviceId; }
    const QList<Json>& myDevices() const { return m_myDevices; }
    // Whether `myDevices` is the relay's list of this run. Until it is, this device cannot tell which
    // other devices a copy of what it sends is for, so nothing it sends counts as sent.
    bool devicesKnown() const { return m_devicesKnown; }
    // Own devices revoked from here: never listed again, and what they send is dropped.
    const OrderedSet& revokedDevices() const { return m_revokedDevices; }
    int deviceCap() const { return m_deviceCap; }
    bool deviceRegistered() const { return m_deviceRegistered; }
    // The sorted ids of the last list every contact was told.
    const QString& lastDeviceListSig() const { return m_lastDeviceListSig; }
    const OrderedMap<qint64>& devlistReplyAt() const { return m_devlistReplyAt; }
    const OrderedMap<qint64>& devlistNudgeAt() const { return m_devlistNudgeAt; }
    const Text& linkRid() const { return m_linkRid; }
    const Text& linkKey() const { return m_linkKey; }
    int linkTicks() const { return m_linkTicks; }
    const Text& linkFingerprint() const { return m_linkFingerprint; }
    const Text& linkStatus() const { return m_linkStatus; }

    // --- this device and the account's list ---
    // This device's id, drawn from its seed (made and stored on first use); the seed also goes into
    // both identities. None when the seed cannot be read or stored.
    QCoro::Task<Text> ensureDeviceId();
    // Registers this device's signed record at the relay once per run, then reads the list.
    QCoro::Task<void> ensureDeviceRecord();
    // Whether the relay lists a primary device of this account other than `deviceId`.
    QCoro::Task<bool> anotherPrimaryListed(QString token, QString deviceId);
    // A message without a device id did not open while this account has several devices: this
    // device's record is checked again (at most every 30 s).
    void recheckDeviceRecord();
    QCoro::Task<void> refreshDevices();
    QCoro::Task<void> revokeDevice(QString deviceId);
    // The same, started in the background.
    void revokeDeviceLater(const QString& deviceId);

    // --- the list told to contacts ---
    // To one peer, or to every 1:1 contact.
    QCoro::Task<void> broadcastDeviceList(Text toPeer = std::nullopt);
    // A peer's device list came: it is answered with this account's (at most once a minute per peer).
    void replyWithDeviceList(const QString& peer);
    // A message from `peer` came on the account session (it named no device of its sender) while
    // this account has several devices: the peer seals for one device only, so it is sent the list
    // (at most once a minute per peer).
    void maybeNudgeDevlist(const QString& peer);
    // Whether the list `now`, which names `myDeviceId`, leaves out a device other than it that
    // `before` named. A list without this device (as read while it registers again) tells nothing.
    static bool droppedAnother(const QList<Json>& before, const QList<Json>& now, const Text& myDeviceId);

    // --- linking: the new device's side ---
    // The QR text to show (the pending code again unless `fresh`), then a poll every 2 s until the
    // other device has left the account there.
    QCoro::Task<QString> beginDeviceLink(bool fresh);
    QCoro::Task<DeviceLinkPoll> pollDeviceLink();
    void cancelDeviceLink();
    static ProvisionPayload readProvisionPayload(const QString& text);

    // --- linking: the existing device's side ---
    // Hands the account to the device that shows `text`. An error text, or none.
    QCoro::Task<Text> provisionScannedDevice(QString text);
    // Whether two relay URLs name the same host and port.
    static bool sameRelayHost(const QString& a, const QString& b);

private:
    QCoro::Task<std::optional<QByteArray>> readOrCreateSeed();
    QCoro::Task<bool> sendDeviceList(Text toPeer); // true when every target got it
    QString linkQrText() const;
    void changed() const { m_upward.changed(); }
    // The identities as pointers (null: none), and the handle as a copy.
    const QuorvelIdentity* identity() const;
    const QuorvelIdentity* localIdentity() const;
    Text ownHandle() const;

    StateCore& m_core;
    SecureStore& m_secureStore;
    Account& m_account;
    ConversationBook& m_conversations;
    SettingsWriter m_settings;
    Upward& m_upward;

    Text m_myDeviceId;
    QList<Json> m_myDevices;
    bool m_devicesKnown = false;
    int m_deviceCap = kDefaultDeviceCap;
    bool m_deviceRegistered = false;
    QString m_lastDeviceListSig;
    qint64 m_deviceRecheckAt = 0;
    OrderedSet m_revokedDevices;
    OrderedMap<qint64> m_devlistReplyAt;
    OrderedMap<qint64> m_devlistNudgeAt;
    // The seed is read or drawn by one caller at a time; the record is registered by one.
    bool m_seedCreating = false;
    bool m_deviceRecordRunning = false;
    AsyncGate m_recordIdle;
    // Why the last registration of this device failed ("device_cap" when the account is full).
    Text m_registerFailure;
    AsyncGate m_seedIdle;

    Text m_linkRid;
    Text m_linkKey;
    int m_linkTicks = 0;
    Text m_linkFingerprint;
    Text m_linkStatus;
    std::vector<std::unique_ptr<Timer>> m_provisionRefreshTimers;
};
