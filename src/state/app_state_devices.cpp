// This device's id and its signed record at the relay, and the account's device list. Linking a new
// device, the device-list broadcast and the nudges come with the linked-devices concern.
#include "state/app_state.h"
#include "state/state_text.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "diag/event_log.h"

#include <algorithm>

namespace {

using statetext::errorText;

constexpr qsizetype kSeedSize = 32;
constexpr qsizetype kDeviceIdBytes = 9;

} // namespace

QString AppState::_deviceIdFromSeed(const QByteArray& seed) const
{
    const crypto::Ed25519KeyPair key = crypto::ed25519FromSeed(seed);
    return codec::base64Url(crypto::sha256(key.publicKey).left(kDeviceIdBytes));
}

QCoro::Task<std::optional<QByteArray>> AppState::_readOrCreateSeed()
{
    // One creation at a time: two callers drawing a seed each would change the device id.
    while (m_seedCreating)
        co_await m_seedIdle.wait();
    const Text stored = co_await m_secureStore->readDeviceSeed();
    if (stored) {
        const std::optional<QByteArray> seed = codec::tryFromBase64(*stored);
        if (seed && seed->size() == kSeedSize)
            co_return seed;
    }
    m_seedCreating = true;
    m_seedIdle.close();
    std::optional<QByteArray> created;
    try {
        const QByteArray seed = randomBytes(kSeedSize);
        co_await m_secureStore->saveDeviceSeed(codec::base64(seed));
        created = seed;
    } catch (const std::exception& error) {
        _log(QStringLiteral("error"), QStringLiteral("device_seed_fail"), Json{{"err", errorText(error)}});
    }
    m_seedCreating = false;
    m_seedIdle.open();
    co_return created;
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
        _log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_identity"}});
        co_return;
    }
    m_deviceRecordRunning = true;
    const quint64 generation = m_storeGeneration;
    try {
        const std::optional<QByteArray> seed = co_await _readOrCreateSeed();
        if (!seed || !m_localIdentity || generation != m_storeGeneration)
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
            _log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_token"}});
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
            if (generation == m_storeGeneration) {
                m_deviceRegistered = true;
                _log(QStringLiteral("device"), QStringLiteral("registered"), Json{{"id", deviceId}});
                co_await refreshDevices();
            }
        }
    } catch (const std::exception& error) {
        _log(
            QStringLiteral("error"), QStringLiteral("device_register_fail"), Json{{"err", errorText(error)}});
    }
    m_deviceRecordRunning = false;
}

QCoro::Task<void> AppState::refreshDevices()
{
    const quint64 generation = m_storeGeneration;
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token)
            co_return;
        const Json answer = co_await RelayApi(m_relayUrl).listDevices(*token);
        if (generation != m_storeGeneration)
            co_return;
        QList<Json> devices;
        const auto rows = answer.find("devices");
        if (rows != answer.end() && rows->is_array()) {
            for (const Json& row : *rows) {
                if (row.is_object())
                    devices.append(row);
            }
        }
        const auto cap = answer.find("cap");
        m_myDevices = devices;
        m_deviceCap = cap != answer.end() && cap->is_number_integer() ? int(cap->get<qint64>()) : 2;
        const auto withSpk = std::count_if(
            devices.begin(), devices.end(), [](const Json& row) { return row.contains("spk"); });
        _log(QStringLiteral("device"), QStringLiteral("devices_reg"),
            Json{{"n", devices.size()}, {"spks", withSpk}});
        notifyListeners();

        QStringList ids;
        for (const Json& row : devices) {
            const auto id = row.find("device_id");
            if (id != row.end() && id->is_string())
                ids.append(QString::fromStdString(id->get<std::string>()));
        }
        std::sort(ids.begin(), ids.end());
        // The broadcast remembers the list it announced.
        if (ids.join(QLatin1Char(',')) != m_lastDeviceListSig)
            co_await _broadcastDeviceList();
    } catch (const std::exception& error) {
        _log(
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
        _log(QStringLiteral("device"), QStringLiteral("revoked"), Json{{"id", deviceId}});
        if (m_myDeviceId && *m_myDeviceId == deviceId)
            m_deviceRegistered = false;
        co_await refreshDevices();
    } catch (const std::exception& error) {
        _log(QStringLiteral("error"), QStringLiteral("device_revoke_fail"), Json{{"err", errorText(error)}});
    }
}

QCoro::Task<void> AppState::_broadcastDeviceList(Text toPeer)
{
    // The device-list control travels on the sessions, which come with the sending concern; until then
    // nothing is sent and nothing is remembered as announced.
    Q_UNUSED(toPeer);
    co_return;
}
