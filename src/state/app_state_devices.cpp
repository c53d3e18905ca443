// This device's id and its signed record at the relay, the account's device list and how contacts
// learn it (the devlist control), linking a new device by its QR code, and revoking a device.
#include "state/app_state.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include "core/clock.h"
#include "core/codec.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "diag/event_log.h"

#include <QUrl>

#include <algorithm>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

constexpr qsizetype kSeedSize = 32;
constexpr qsizetype kDeviceIdBytes = 9;
constexpr qsizetype kLinkRidBytes = 24;
constexpr qsizetype kLinkKeyBytes = 32;
constexpr qsizetype kRidFingerprintLength = 6;
constexpr qint64 kDevlistNudgeMs = 60'000;

} // namespace

QString AppState::_deviceIdFromSeed(const QByteArray& seed) const
{
    const crypto::Ed25519KeyPair key = crypto::ed25519FromSeed(seed);
    return codec::base64Url(crypto::sha256(key.publicKey).left(kDeviceIdBytes));
}

QCoro::Task<std::optional<QByteArray>> AppState::_readOrCreateSeed()
{
    // Single flight from the read on: two callers that both read "no seed" would each draw and store
    // one, and the device id would change at the next start.
    while (m_seedCreating)
        co_await m_seedIdle.wait();
    m_seedCreating = true;
    m_seedIdle.close();
    std::optional<QByteArray> seed;
    try {
        const Text stored = co_await m_secureStore->readDeviceSeed();
        if (stored) {
            const std::optional<QByteArray> decoded = codec::tryFromBase64(*stored);
            if (decoded && decoded->size() == kSeedSize)
                seed = decoded;
        }
        if (!seed) {
            const QByteArray drawn = m_core->randomBytes(kSeedSize);
            co_await m_secureStore->saveDeviceSeed(codec::base64(drawn));
            seed = drawn;
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("device_seed_fail"), Json{{"err", errorText(error)}});
    }
    m_seedCreating = false;
    m_seedIdle.open();
    co_return seed;
}

QCoro::Task<AppState::Text> AppState::_ensureDeviceId()
{
    try {
        const std::optional<QByteArray> seed = co_await _readOrCreateSeed();
        if (!seed)
            co_return Text(m_myDeviceId);
        if (m_identity)
            m_identity->setDeviceSeed(*seed);
        if (m_localIdentity)
            m_localIdentity->setDeviceSeed(*seed);
        if (!m_myDeviceId)
            m_myDeviceId = _deviceIdFromSeed(*seed);
    } catch (const std::exception&) {
    }
    co_return Text(m_myDeviceId);
}

QCoro::Task<void> AppState::_ensureDeviceRecord()
{
    if (m_deviceRegistered || m_deviceRecordRunning)
        co_return;
    if (!m_localIdentity) {
        m_core->log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_identity"}});
        co_return;
    }
    m_deviceRecordRunning = true;
    const quint64 generation = m_core->storeGeneration();
    try {
        const std::optional<QByteArray> seed = co_await _readOrCreateSeed();
        if (!seed || !m_localIdentity || generation != m_core->storeGeneration())
            throw std::runtime_error("no device seed");
        const crypto::Ed25519KeyPair key = crypto::ed25519FromSeed(*seed);
        const QString deviceId = _deviceIdFromSeed(*seed);
        const QString devicePub = codec::base64(key.publicKey);
        m_myDeviceId = deviceId;
        if (m_channel)
            m_channel->deviceId = deviceId;
        const bool linked = co_await m_secureStore->readLinkedDevice();
        const QString label = linked ? QStringLiteral("Mac (linked)") : QStringLiteral("Mac");
        const QString record = QStringLiteral("quorvel.device.v1|") + deviceId + QLatin1Char('|') + devicePub
            + QLatin1Char('|') + label;
        if (!m_localIdentity)
            throw std::runtime_error("identity gone");
        const QString signature = codec::base64(m_localIdentity->sign(record.toUtf8()));
        const Text token = co_await m_secureStore->readToken();
        if (!token) {
            m_core->log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_token"}});
        } else {
            co_await _ensureDeviceId();
            Text spk;
            try {
                if (m_localIdentity)
                    spk = codec::base64(m_localIdentity->deviceSignedPreKeyPub());
            } catch (const std::exception&) {
            }
            co_await RelayApi(m_relayUrl)
                .registerDevice(*token, deviceId, devicePub, !linked, label, signature, spk);
            if (generation == m_core->storeGeneration()) {
                m_deviceRegistered = true;
                m_core->log(QStringLiteral("device"), QStringLiteral("registered"), Json{{"id", deviceId}});
                co_await refreshDevices();
            }
        }
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("device_register_fail"), Json{{"err", errorText(error)}});
    }
    m_deviceRecordRunning = false;
}

QCoro::Task<void> AppState::refreshDevices()
{
    const quint64 generation = m_core->storeGeneration();
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token)
            co_return;
        const Json answer = co_await RelayApi(m_relayUrl).listDevices(*token);
        if (generation != m_core->storeGeneration())
            co_return;
        QList<Json> devices;
        const auto rows = answer.find("devices");
        if (rows != answer.end() && rows->is_array()) {
            for (const Json& row : *rows) {
                // A device revoked from here stays out, whatever the relay lists.
                const Text id = row.is_object() ? textAt(row, "device_id") : Text();
                if (row.is_object() && !(id && m_revokedDevices.contains(*id)))
                    devices.append(row);
            }
        }
        const auto cap = answer.find("cap");
        _restartAccountSessionsAfterDrop(m_myDevices, devices);
        m_myDevices = devices;
        m_deviceCap = cap != answer.end() && cap->is_number_integer() ? int(cap->get<qint64>()) : 2;
        const auto withSpk = std::count_if(
            devices.begin(), devices.end(), [](const Json& row) { return row.contains("spk"); });
        m_core->log(QStringLiteral("device"), QStringLiteral("devices_reg"),
            Json{{"n", devices.size()}, {"spks", withSpk}});
        m_changes->post(ChangeKind::devices);
        notifyListeners();

        QStringList ids;
        for (const Json& row : devices) {
            const auto id = row.find("device_id");
            if (id != row.end() && id->is_string())
                ids.append(QString::fromStdString(id->get<std::string>()));
        }
        std::sort(ids.begin(), ids.end());
        const QString signature = ids.join(QLatin1Char(','));
        // Remembered only once every contact was told: a list that could not go out (offline, no
        // contact yet) is announced by a later refresh.
        // (The wait stays out of the condition: GCC 12 does not short-circuit around a co_await.)
        if (signature != m_lastDeviceListSig) {
            const bool told = co_await _sendDeviceList(std::nullopt);
            if (told && generation == m_core->storeGeneration())
                m_lastDeviceListSig = signature;
        }
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("devices_refresh_fail"), Json{{"err", errorText(error)}});
    }
}

QCoro::Task<void> AppState::revokeDevice(QString deviceId)
{
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token)
            co_return;
        co_await RelayApi(m_relayUrl).revokeDevice(*token, deviceId);
        m_core->log(QStringLiteral("device"), QStringLiteral("revoked"), Json{{"id", deviceId}});
        if (m_revokedDevices.insert(deviceId))
            _writeSettingLater(
                QString::fromLatin1(secure_keys::revokedDevices), settings::stringSetText(m_revokedDevices));
        // This device's own token ended with it: there is no list left to read.
        if (m_myDeviceId && *m_myDeviceId == deviceId) {
            m_deviceRegistered = false;
            co_return;
        }
        co_await refreshDevices();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("device_revoke_fail"), Json{{"err", errorText(error)}});
    }
}

// --- the device list told to contacts ---

QCoro::Task<bool> AppState::_sendControlLocal(QString conversationId, Json control)
{
    // As _sendControl, but answers whether the control went out to every device of the peer.
    Conversation* conversation = conversationById(conversationId);
    if (!conversation || conversation->group || !conversation->contact.accountId || !m_channel)
        co_return false;
    const QString peer = *conversation->contact.accountId;
    QByteArray plaintext = json::dump(Json{{"ctl", control}});
    co_return co_await _sealFanOut(peer, std::move(plaintext), QStringLiteral("none"));
}

QCoro::Task<void> AppState::_broadcastDeviceList(Text toPeer)
{
    co_await _sendDeviceList(std::move(toPeer));
}

QCoro::Task<bool> AppState::_sendDeviceList(Text toPeer)
{
    if (!m_channel || m_myDevices.isEmpty())
        co_return false;
    Json devices = Json::array();
    for (const Json& row : m_myDevices) {
        const Text id = textAt(row, "device_id");
        const Text pub = textAt(row, "device_pub");
        if (!id || !pub)
            continue;
        const auto primary = row.find("is_primary");
        Json entry{{"id", *id}, {"pub", *pub},
            {"primary", primary != row.end() && primary->is_boolean() && primary->get<bool>()}};
        if (const Text spk = textAt(row, "spk"))
            entry["spk"] = *spk;
        devices.push_back(std::move(entry));
    }
    if (devices.empty())
        co_return false;

    QStringList targets;
    if (toPeer) {
        if (const Conversation* conversation = findConnected(*toPeer))
            targets.append(conversation->contact.id);
    } else {
        for (const Conversation& conversation : m_conversations) {
            if (!conversation.group && conversation.contact.accountId)
                targets.append(conversation.contact.id);
        }
    }
    if (targets.isEmpty())
        co_return false;

    Json control{{"op", "devlist"}, {"devices", devices}};
    if (m_myDeviceId)
        control["sdev"] = *m_myDeviceId;
    bool withSpk = false;
    if (m_identity && m_myDeviceId) {
        try {
            control["spk"] = codec::base64(m_identity->deviceSignedPreKeyPub());
            withSpk = true;
        } catch (const std::exception&) {
        }
    }
    int sent = 0;
    for (const QString& target : targets) {
        if (co_await _sendControlLocal(target, control))
            ++sent;
    }
    m_core->log(QStringLiteral("device"), QStringLiteral("devlist_sent"),
        Json{{"n", devices.size()}, {"peers", targets.size()}, {"spk", withSpk}});
    co_return sent == targets.size();
}

void AppState::_restartAccountSessionsAfterDrop(const QList<Json>& before, const QList<Json>& now)
{
    // Every device of the account shares its identity, so any of them may have started the account
    // session a contact holds with it. Once one of them is gone, a contact may hold the gone device's
    // session: the next message to each contact starts one afresh, which the contact takes in and
    // answers on, so that its answers open here.
    // Only a list that names this device tells which others are gone (one read while this device
    // registers again may name none).
    QSet<QString> listed;
    for (const Json& row : now) {
        if (const Text id = textAt(row, "device_id"))
            listed.insert(*id);
    }
    if (!m_myDeviceId || !listed.contains(*m_myDeviceId))
        return;
    const bool dropped = std::any_of(before.begin(), before.end(), [&](const Json& row) {
        const Text id = textAt(row, "device_id");
        return id && id != m_myDeviceId && !listed.contains(*id);
    });
    if (!dropped)
        return;
    OrderedSet peers = m_accountRestart;
    for (const Conversation& conversation : m_conversations) {
        if (conversation.group) {
            for (const QString& member : conversation.group->members) {
                if (member != m_accountId)
                    peers.insert(member);
            }
        } else if (conversation.contact.accountId && !conversation.contact.accountId->isEmpty()) {
            peers.insert(*conversation.contact.accountId);
        }
    }
    if (peers.size() == m_accountRestart.size())
        return;
    m_accountRestart = std::move(peers);
    _writeSettingLater(
        QString::fromLatin1(secure_keys::accountRestart), settings::stringSetText(m_accountRestart));
    m_core->log(QStringLiteral("device"), QStringLiteral("account_restart_due"),
        Json{{"n", m_accountRestart.size()}});
}

void AppState::_setAccountRestart(const QString& peer, bool on)
{
    const bool changed = on ? m_accountRestart.insert(peer) : m_accountRestart.remove(peer);
    if (changed)
        _writeSettingLater(
            QString::fromLatin1(secure_keys::accountRestart), settings::stringSetText(m_accountRestart));
}

void AppState::_savePeerRevokedDevices()
{
    Json out = Json::object();
    for (const auto& [peer, devices] : m_peerRevokedDevices) {
        Json list = Json::array();
        for (const QString& device : devices.values())
            list.push_back(json::toStd(device));
        out[json::toStd(peer)] = list;
    }
    _writeSettingLater(
        QString::fromLatin1(secure_keys::peerRevokedDevices), QString::fromUtf8(json::dump(out)));
}

bool AppState::_fromRevokedDevice(const QString& account, const Text& device) const
{
    if (!device)
        return false;
    if (m_accountId && account == *m_accountId)
        return m_revokedDevices.contains(*device);
    const OrderedSet* revoked = m_peerRevokedDevices.find(account);
    return revoked && revoked->contains(*device);
}

void AppState::_maybeNudgeDevlist(const QString& peer)
{
    if (m_myDevices.size() < 2)
        return;
    const std::optional<qint64> last = m_devlistNudgeAt.value(peer);
    const qint64 now = m_core->nowMs();
    if (last && now - *last < kDevlistNudgeMs)
        return;
    m_devlistNudgeAt.insert(peer, now);
    m_core->spawn(_broadcastDeviceList(peer));
    m_core->log(QStringLiteral("device"), QStringLiteral("devlist_nudge"), Json{{"to", shortId(peer)}});
}

// --- linking a new device: this side shows the code and waits ---

QString AppState::_ridFp(const QString& rid)
{
    return rid.left(kRidFingerprintLength);
}

QString AppState::_linkQrText() const
{
    const Json qr{{"t", "quorvel-link"}, {"v", 1}, {"rid", m_linkRid.value_or(QString())},
        {"k", m_linkKey.value_or(QString())}, {"r", m_relayUrl}};
    return QString::fromUtf8(json::dump(qr));
}

QCoro::Task<QString> AppState::beginDeviceLink(bool fresh)
{
    if (!fresh) {
        Text session;
        try {
            session = co_await m_secureStore->readLinkSession();
        } catch (const std::exception&) {
        }
        const qsizetype bar = session ? session->indexOf(QLatin1Char('|')) : -1;
        if (bar >= 0) {
            m_linkRid = session->left(bar);
            m_linkKey = session->mid(bar + 1);
            m_linkTicks = 0;
            m_linkFingerprint = _ridFp(*m_linkRid);
            m_linkStatus.reset();
            m_core->log(QStringLiteral("device"), QStringLiteral("link_resume"), Json{{"rid", *m_linkFingerprint}});
            co_return _linkQrText();
        }
    }
    const QString rid = codec::base64Url(m_core->randomBytes(kLinkRidBytes));
    const QString key = codec::base64(m_core->randomBytes(kLinkKeyBytes));
    m_linkRid = rid;
    m_linkKey = key;
    m_linkTicks = 0;
    m_linkFingerprint = _ridFp(rid);
    m_linkStatus.reset();
    try {
        co_await m_secureStore->saveLinkSession(rid + QLatin1Char('|') + key);
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("secure_write_fail"),
            Json{{"key", secure_keys::linkSession}, {"err", errorText(error)}});
    }
    m_core->log(QStringLiteral("device"), QStringLiteral("link_begin"), Json{{"rid", _ridFp(rid)}});
    co_return _linkQrText();
}

QCoro::Task<AppState::DeviceLinkPoll> AppState::pollDeviceLink()
{
    if (!m_linkRid || !m_linkKey)
        co_return DeviceLinkPoll{};
    const QString rid = *m_linkRid;
    const QString key = *m_linkKey;
    const QString fingerprint = _ridFp(rid);
    ++m_linkTicks;
    if (m_linkTicks == 1 || m_linkTicks % 10 == 0)
        m_core->log(QStringLiteral("device"), QStringLiteral("link_poll"),
            Json{{"rid", fingerprint}, {"n", m_linkTicks}});

    std::optional<QString> blob;
    try {
        blob = co_await RelayApi(m_relayUrl).takeProvision(rid);
    } catch (const std::exception& error) {
        m_linkStatus = QStringLiteral("network unreachable \u2014 retrying");
        m_core->log(QStringLiteral("device"), QStringLiteral("link_poll_err"), Json{{"err", errorText(error)}});
        m_changes->post(ChangeKind::devices);
        notifyListeners();
        co_return DeviceLinkPoll{};
    }
    if (!blob) {
        m_linkStatus = QStringLiteral("waiting for the other phone to scan");
        co_return DeviceLinkPoll{};
    }
    m_core->log(QStringLiteral("device"), QStringLiteral("link_received"), Json{{"rid", fingerprint}});
    m_linkStatus = QStringLiteral("received \u2014 restoring your identity");
    m_changes->post(ChangeKind::devices);
    notifyListeners();

    QString opened;
    try {
        const QByteArray sealed = codec::fromBase64(*blob);
        const QByteArray plain = MediaCrypto::open(sealed, key);
        opened = QString::fromUtf8(plain);
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("link_open_fail"), Json{{"err", errorText(error)}});
        co_return DeviceLinkPoll{false, QString::fromUtf8(kLinkMismatchText)};
    }

    const ProvisionPayload payload = readProvisionPayload(opened);
    try {
        if (payload.relay && *payload.relay != m_relayUrl) {
            m_relayUrl = *payload.relay;
            co_await m_secureStore->saveRelayUrl(m_relayUrl);
            m_core->log(QStringLiteral("device"), QStringLiteral("link_adopt_relay"),
                Json{{"host", QUrl(m_relayUrl).host()}});
        }
        co_await m_secureStore->saveLinkedDevice();
        if (!m_connectedMode) {
            m_connectedMode = true;
            co_await m_secureStore->saveConnected(true);
            m_core->log(QStringLiteral("relay"), QStringLiteral("connect_on"), Json{{"why", "device_link"}});
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("link_restore_fail"), Json{{"err", errorText(error)}});
        co_return DeviceLinkPoll{false, errorText(error)};
    }

    const Text refusal = co_await restoreFromPhrase(payload.phrase);
    if (refusal) {
        m_core->log(QStringLiteral("error"), QStringLiteral("link_restore_fail"), Json{{"err", *refusal}});
        co_return DeviceLinkPoll{false, refusal};
    }
    m_linkRid.reset();
    m_linkKey.reset();
    try {
        co_await m_secureStore->clearLinkSession();
        if (payload.handle && !payload.handle->isEmpty() && (!m_handle || m_handle->isEmpty())) {
            m_handle = payload.handle;
            co_await m_secureStore->saveHandle(*payload.handle);
            m_changes->post(ChangeKind::account);
            notifyListeners();
        }
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("secure_write_fail"), Json{{"err", errorText(error)}});
    }
    m_core->log(QStringLiteral("device"), QStringLiteral("link_complete"),
        Json{{"handle", payload.handle.has_value()}});
    co_return DeviceLinkPoll{true, std::nullopt};
}

void AppState::cancelDeviceLink()
{
    // The stored session stays: beginning again without `fresh` shows the same code.
    m_linkRid.reset();
    m_linkKey.reset();
}

AppState::ProvisionPayload AppState::readProvisionPayload(const QString& text)
{
    ProvisionPayload out;
    const std::optional<Json> parsed = json::tryParse(text.toUtf8());
    const Text phrase = parsed && parsed->is_object() ? textAt(*parsed, "phrase") : std::nullopt;
    if (!phrase) {
        out.phrase = text; // an earlier sender put the bare phrase in
        return out;
    }
    out.phrase = *phrase;
    out.handle = textAt(*parsed, "handle");
    const Text relay = textAt(*parsed, "relay");
    if (relay && relay->startsWith(QLatin1String("https://")))
        out.relay = relay;
    return out;
}

// --- linking a new device: this side scanned the code and hands over the account ---

bool AppState::sameRelayHost(const QString& a, const QString& b)
{
    const QUrl left(a.trimmed());
    const QUrl right(b.trimmed());
    if (!left.isValid() || !right.isValid() || left.host().isEmpty())
        return false;
    const auto port = [](const QUrl& url) {
        return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    return left.host().compare(right.host(), Qt::CaseInsensitive) == 0 && port(left) == port(right);
}

QCoro::Task<AppState::Text> AppState::provisionScannedDevice(QString text)
{
    const std::optional<Json> qr = json::tryParse(text.trimmed().toUtf8());
    const Text rid = qr && qr->is_object() ? textAt(*qr, "rid") : std::nullopt;
    const Text key = qr && qr->is_object() ? textAt(*qr, "k") : std::nullopt;
    if (!qr || !qr->is_object() || textAt(*qr, "t") != QStringLiteral("quorvel-link") || !rid || !key)
        co_return QString::fromUtf8(kNotLinkCodeText);
    // The sealed phrase and this device's token go to this device's own relay only: a code naming
    // another host would hand both to whoever runs that host.
    const auto relayIt = qr->find("r");
    if (relayIt != qr->end() && !relayIt->is_null()) {
        if (!relayIt->is_string())
            co_return QString::fromUtf8(kNotLinkCodeText);
        const QString named = QString::fromStdString(relayIt->get<std::string>());
        if (!sameRelayHost(named, m_relayUrl)) {
            m_core->log(QStringLiteral("security"), QStringLiteral("link_other_relay"),
                Json{{"host", QUrl(named).host()}});
            co_return QString::fromUtf8(kLinkOtherRelayText);
        }
    }
    if (m_mnemonicWords.isEmpty())
        co_return QString::fromUtf8(kNoIdentityToLinkText);
    Text token;
    try {
        token = co_await m_secureStore->readToken();
    } catch (const std::exception&) {
    }
    if (!token)
        co_return QString::fromUtf8(kConnectFirstText);

    try {
        Json payload{{"phrase", m_mnemonicWords.join(QLatin1Char(' '))}};
        if (m_handle && !m_handle->isEmpty())
            payload["handle"] = *m_handle;
        payload["relay"] = m_relayUrl;
        const QString blob = codec::base64(MediaCrypto::sealWithKey(json::dump(payload), *key));
        co_await RelayApi(m_relayUrl).putProvision(*token, *rid, blob);
        m_core->log(QStringLiteral("device"), QStringLiteral("link_provisioned"),
            Json{{"rid", _ridFp(*rid)}, {"bytes", blob.size()}});
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("link_provision_fail"), Json{{"err", errorText(error)}});
        co_return QString::fromUtf8(kLinkSendFailedText);
    }
    // The new device registers once it has restored; look for it a few times.
    std::erase_if(m_provisionRefreshTimers, [](const std::unique_ptr<Timer>& t) { return !t->isActive(); });
    for (const qint64 delay : {5'000LL, 15'000LL, 40'000LL}) {
        auto timer = std::make_unique<Timer>(&m_core->clock());
        timer->start(delay, [this] {
            if (!m_core->closing())
                m_core->spawn(refreshDevices());
        });
        m_provisionRefreshTimers.push_back(std::move(timer));
    }
    co_return std::nullopt;
}
