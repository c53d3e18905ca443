/*
 * Holds what this device knows of other accounts: their identity, signing and post-quantum keys,
 * handles, devices with a prekey for each, and revoked devices. The learn functions, fetched
 * bundles and received device lists change it, and the readers derive from it whether keys are
 * still wanted and whether a message can go to each device separately. A changed map that is kept
 * in the store is written back whole, and device ids are mirrored into the open channel.
 * Post-quantum keys, fetch times and the devices set aside for a former identity key live in
 * memory only. The stored maps have to be loaded first, since loading replaces them.
 */
#include "state/sessions/peer_directory.h"

#include "core/codec.h"
#include "crypto/pq_prekey.h"
#include "data/secure_store.h"
#include "net/relay_channel.h"
#include "state/account/account.h"
#include "state/account/settings_codec.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

#include <QRegularExpression>
#include <QSet>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

namespace keys = secure_keys;

const QRegularExpression& peerHandlePattern()
{
    // Two to twenty ASCII letters, digits or underscores, over the whole text; built once and
    // reused.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{2,20}$"));
    return pattern;
}

QStringList deviceIdsOf(const QList<Json>* devices)
{
    QStringList ids;
    if (!devices)
        return ids;
    for (const Json& device : *devices) {
        // A record without an id is skipped, so the ids can be fewer than the records. A null list
        // gives no ids.
        if (const auto id = textAt(device, "id"))
            ids.append(*id);
    }
    return ids;
}

// The account's entry, moved out of the map.
template <typename V> std::optional<V> takeOut(OrderedMap<V>& map, const QString& account)
{
    V* held = map.find(account);
    if (!held)
        return std::nullopt;
    // Moved out before the removal, as the pointer into the map is of no use afterwards. No entry
    // gives none, which stays distinct from an entry that is empty.
    std::optional<V> out(std::move(*held));
    map.remove(account);
    return out;
}

} // namespace

PeerDirectory::PeerDirectory(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_settings(parts.core, parts.secureStore)
    , m_secureStore(parts.secureStore)
    , m_account(parts.account)
    , m_trust(parts.trust)
    , m_upward(upward)
{
}

// --- loading and forgetting ---

QCoro::Task<void> PeerDirectory::loadKeys()
{
    using namespace settings;
    // The stored map replaces the one in memory, so a key learned before this load is overwritten.
    m_idKeys = stringMapFrom(co_await m_secureStore._r(keys::peerIdKeys));
    m_signingKeys = stringMapFrom(co_await m_secureStore._r(keys::peerSigningKeys));
}

QCoro::Task<void> PeerDirectory::loadDevices()
{
    using namespace settings;
    m_handles = stringMapFrom(co_await m_secureStore._r(keys::peerHandles));
    m_devices = peerDevicesFrom(co_await m_secureStore._r(keys::peerDevices));
    m_deviceSpk = peerDeviceSpkFrom(co_await m_secureStore._r(keys::peerDeviceSpk));
    m_revokedDevices = peerDeviceSetsFrom(co_await m_secureStore._r(keys::peerRevokedDevices));
    m_accountRestart = stringSetFrom(co_await m_secureStore._r(keys::accountRestart));
}

void PeerDirectory::reset()
{
    // Clears memory only; the stored copies are not touched here. With the fetch times gone too,
    // the next bundle request for a peer is not held back by an earlier one.
    m_idKeys.clear();
    m_signingKeys.clear();
    m_pqKeys.clear();
    m_devices.clear();
    m_deviceSpk.clear();
    m_revokedDevices.clear();
    m_accountRestart.clear();
    m_bundleFetchedAt.clear();
    m_handles.clear();
    m_otherIdentityDevices.clear();
}

// --- reading ---

QStringList PeerDirectory::deviceIds(const QString& peer) const
{
    return deviceIdsOf(m_devices.find(peer));
}

PeerDirectory::Text PeerDirectory::deviceSpk(const QString& peer, const QString& device) const
{
    const OrderedMap<QString>* spks = m_deviceSpk.find(peer);
    return spks ? spks->value(device) : std::nullopt;
}

bool PeerDirectory::keysWanted(const QString& peer, int myDeviceCount) const
{
    const QStringList ids = deviceIds(peer);
    // With one device here and at most one known at the peer, there is nothing to fan out to. With
    // two devices here, a peer whose devices are unknown still wants keys.
    if (myDeviceCount < 2 && ids.size() < 2)
        return false;
    const OrderedMap<QString>* spks = m_deviceSpk.find(peer);
    if (!spks || !m_idKeys.contains(peer) || ids.isEmpty())
        return true;
    // One listed device without a prekey is enough, since fanOutRoute() takes the device route
    // only when none is missing.
    for (const QString& id : ids) {
        if (!spks->contains(id))
            return true;
    }
    return false;
}

PeerDirectory::FanOutRoute PeerDirectory::fanOutRoute(const QStringList& ids, const OrderedMap<QString>* spks,
    const Text& peerIdKey, int myDeviceCount, const Text& myDeviceId)
{
    FanOutRoute route;
    // Either side having a second device is enough: one id at the peer and two devices here make
    // it multi.
    route.multi = ids.size() >= 2 || myDeviceCount >= 2;
    int missing = 0;
    for (const QString& id : ids) {
        if (!spks || !spks->contains(id))
            ++missing;
    }
    // A key that is not valid base64, or decodes to nothing, rules out the device route just as a
    // missing one does.
    const std::optional<QByteArray> idKey = peerIdKey ? codec::tryFromBase64(*peerIdKey) : std::nullopt;
    route.deviceRoute = !ids.isEmpty() && route.multi && spks && missing == 0 && peerIdKey && myDeviceId
        && idKey && !idKey->isEmpty();
    if (route.deviceRoute)
        return route;
    // The first reason that fits is given. With three ids and one prekey missing it reads
    // "spk_missing:1/3". The last branch also takes what the others do not name: one device on
    // each side with all keys known gives "spk_missing:0/1".
    if (!spks || spks->isEmpty())
        route.why = QStringLiteral("no_spks");
    else if (!peerIdKey)
        route.why = QStringLiteral("no_idkey");
    else if (!myDeviceId)
        route.why = QStringLiteral("no_mydevid");
    else
        route.why = QStringLiteral("spk_missing:%1/%2").arg(missing).arg(ids.size());
    return route;
}

PeerDirectory::FanOutRoute PeerDirectory::routeFor(
    const QString& peer, int myDeviceCount, const Text& myDeviceId) const
{
    return fanOutRoute(
        deviceIds(peer), m_deviceSpk.find(peer), m_idKeys.value(peer), myDeviceCount, myDeviceId);
}

bool PeerDirectory::fromRevokedDevice(const QString& account, const Text& device) const
{
    // A sender that names no device cannot be matched to a revoked one, so it does not count as
    // revoked.
    if (!device)
        return false;
    // The revoked sets here are the peers'; for this account's own devices the answer comes from
    // Upward.
    if (const Text& own = m_account.accountId(); own && account == *own)
        return m_upward.ownDeviceRevoked(*device);
    const OrderedSet* revoked = m_revokedDevices.find(account);
    return revoked && revoked->contains(*device);
}

// --- learning ---

void PeerDirectory::learnIdKey(const QString& account, const Text& key)
{
    if (!key || key->isEmpty())
        return;
    const Text stored = m_idKeys.value(account);
    if (stored == key)
        return;
    m_idKeys.insert(account, *key);
    m_settings.writeLater(keys::peerIdKeys, settings::stringMapText(m_idKeys));
    // The first key replaces nothing: devices learned before it stay, and no identity change is
    // reported.
    if (!stored)
        return;
    // A device list speaks for the identity key it came under: what another key listed (or
    // revoked) never points the account's messages at devices of its own, nor drops those of the
    // key held before. Each key gets back what it listed once it is held again.
    IdentityDevices leaving{*stored, takeOut(m_devices, account), takeOut(m_deviceSpk, account),
        takeOut(m_revokedDevices, account)};
    // Key A lists d1 and d2, then B arrives: both are set aside and the account has no devices
    // until B lists some. When A comes back, d1 and d2 return and what B listed is set aside
    // instead.
    if (IdentityDevices* back = m_otherIdentityDevices.find(account); back && back->identityKey == *key) {
        if (back->devices)
            m_devices.insert(account, std::move(*back->devices));
        if (back->spks)
            m_deviceSpk.insert(account, std::move(*back->spks));
        if (back->revoked)
            m_revokedDevices.insert(account, std::move(*back->revoked));
    }
    // Has to follow the restore above, because it overwrites the entry that `back` points into.
    m_otherIdentityDevices.insert(account, std::move(leaving));
    saveDevices();
    saveDeviceSpk();
    saveRevokedDevices();
    // Reads the devices now in place; if nothing was restored, the channel's entry for the account
    // goes.
    syncToChannel(account);
    // Accepted (a contact may restore on a new install), never in silence: the verified mark goes and
    // the chat says so.
    m_trust.identityChanged(account);
}

void PeerDirectory::learnSigningKey(const QString& account, const Text& key)
{
    if (!key || key->isEmpty())
        return;
    const Text stored = m_signingKeys.value(account);
    if (stored == key)
        return;
    // Unlike the identity key, the first signing key stays: a different one is logged and not
    // taken, so whatever is checked against the held key keeps its footing.
    if (stored) {
        m_core.log(
            QStringLiteral("security"), QStringLiteral("signkey_change"), Json{{"from", shortId(account)}});
        return;
    }
    m_signingKeys.insert(account, *key);
    m_settings.writeLater(keys::peerSigningKeys, settings::stringMapText(m_signingKeys));
}

std::optional<QByteArray> PeerDirectory::learnPq(const QString& account, const Json& bundle)
{
    const auto recordIt = bundle.find("pq_signed_prekey");
    const std::optional<Json> record
        = recordIt != bundle.end() && recordIt->is_object() ? std::optional<Json>(*recordIt) : std::nullopt;
    // The held signing key goes before the one in the bundle, so a bundle cannot bring its own key
    // to vouch for its prekey once one is held.
    const Text signingText
        = m_signingKeys.value(account) ? m_signingKeys.value(account) : textAt(bundle, "signing_key");
    std::optional<QByteArray> signingKey;
    // A key that does not decode leaves signingKey empty, and peerEk() is called with none.
    if (signingText && !signingText->isEmpty())
        signingKey = codec::tryFromBase64(*signingText);
    const QString peerShort = shortId(account);
    const PqPrekey::LogCallback log
        = [this, peerShort](const QString& action, const std::optional<Json>& data) {
              Json entry = Json{{"peer", peerShort}};
              if (data && data->is_object()) {
                  // The fields are merged into the entry that names the peer, so each line logged
                  // by the check shows whom it concerns.
                  for (auto it = data->begin(); it != data->end(); ++it)
                      entry[it.key()] = it.value();
              }
              m_core.log(QStringLiteral("crypto"), action, entry);
          };
    const std::optional<QByteArray> key = PqPrekey::peerEk(log, signingKey, record);
    if (!key) {
        // A peer that had a usable key and now offers none is logged. The held key stays in the
        // map, but the caller gets none for this bundle.
        if (m_pqKeys.contains(account))
            m_core.log(QStringLiteral("security"), QStringLiteral("pq_downgrade"), Json{{"peer", peerShort}});
        return std::nullopt;
    }
    if (!m_pqKeys.contains(account))
        m_core.log(QStringLiteral("crypto"), QStringLiteral("pq_peer_ok"), Json{{"peer", peerShort}});
    m_pqKeys.insert(account, *key);
    return key;
}

void PeerDirectory::learnHandle(const QString& account, const Text& handle)
{
    if (!handle || account.isEmpty())
        return;
    QString text = handle->trimmed();
    // " :anna " becomes "anna". The trim comes first, so ": anna" keeps its inner space and the
    // pattern refuses it.
    while (text.startsWith(QLatin1Char(':')))
        text.remove(0, 1);
    if (text.isEmpty() || m_handles.valueOr(account, QString()) == text)
        return;
    if (!peerHandlePattern().match(text).hasMatch())
        return;
    m_handles.insert(account, text);
    m_settings.writeLater(keys::peerHandles, settings::stringMapText(m_handles));
    m_upward.handlesChanged();
}

// --- device bundles and lists ---

QCoro::Task<void> PeerDirectory::ensureDeviceBundles(QString peer)
{
    const qint64 now = m_core.nowMs();
    // The time is noted before the fetch is awaited, so a second call for the same peer during the
    // fetch returns here as well.
    if (now - m_bundleFetchedAt.valueOr(peer, 0) < kBundleThrottleMs)
        co_return;
    m_bundleFetchedAt.insert(peer, now); // a failed fetch is throttled as well
    try {
        const Json bundle = co_await m_upward.fetchBundle(peer);
        const Text identityKey = textAt(bundle, "identity_key");
        // A bundle only fills in a missing identity key; it does not replace a held one.
        if (identityKey && !m_idKeys.contains(peer))
            learnIdKey(peer, identityKey);
        // Comes before learnPq(), which prefers the held signing key to the bundle's.
        learnSigningKey(peer, textAt(bundle, "signing_key"));
        learnPq(peer, bundle);
        const auto devicesIt = bundle.find("devices");
        if (devicesIt == bundle.end() || !devicesIt->is_array())
            co_return;
        QList<Json> entries;
        for (const Json& entry : *devicesIt) {
            if (entry.is_object())
                entries.append(entry);
        }
        if (entries.isEmpty())
            co_return;
        // Makes sure the find() in the loop below has an entry to return.
        if (!m_deviceSpk.contains(peer))
            m_deviceSpk.insert(peer, OrderedMap<QString>());
        QList<Json> records;
        for (const Json& entry : entries) {
            const Text device = textAt(entry, "device_id");
            const Text spk = textAt(entry, "spk");
            // An entry counts only with both its id and its prekey; the others are passed over
            // without failing the bundle.
            if (!device || !spk)
                continue;
            m_deviceSpk.find(peer)->insert(*device, *spk);
            Json record = Json{{"id", *device}};
            if (identityKey)
                record["pub"] = *identityKey;
            record["spk"] = *spk;
            records.append(record);
        }
        if (records.isEmpty())
            co_return;
        const QList<Json>* existing = m_devices.find(peer);
        // A bundle fills an empty device list but does not change one already held. With d1 and d2
        // held and d1, d2 and d3 in the bundle, the list stays at two and only the prekeys are
        // updated.
        if (!existing || existing->isEmpty()) {
            m_devices.insert(peer, records);
            syncToChannel(peer);
            saveDevices();
        }
        saveDeviceSpk();
        m_core.log(QStringLiteral("device"), QStringLiteral("peer_bundles_fetched"),
            Json{{"to", shortId(peer)}, {"n", records.size()}});
    } catch (const std::exception& error) {
        // The failure ends here, so the caller goes on without the bundle. What was learned before
        // it stays.
        m_core.log(
            QStringLiteral("error"), QStringLiteral("peer_bundles_fail"), Json{{"err", errorText(error)}});
    }
}

void PeerDirectory::applyDeviceList(const QString& peer, const payload::control::DeviceList& list)
{
    // A device the last list named and this one does not was revoked: what it sends from now on is
    // dropped. A device this list names counts again.
    QSet<QString> named;
    for (const Json& record : list.devices) {
        if (const Text id = textAt(record, "id"))
            named.insert(*id);
    }
    OrderedSet revoked = m_revokedDevices.valueOr(peer, OrderedSet());
    bool revokedChanged = false;
    // Compares with the previous list, so it has to run before m_devices is replaced below. With
    // d1 and d2 held, a list of d2 and d3 revokes d1; a later list of d1 and d2 clears d1 and
    // revokes d3.
    for (const Json& record : m_devices.valueOr(peer, QList<Json>())) {
        const Text id = textAt(record, "id");
        // insert() stands left of the "||" so that it runs even when an earlier device already set
        // the flag.
        if (id && !named.contains(*id))
            revokedChanged = revoked.insert(*id) || revokedChanged;
    }
    for (const QString& id : named)
        revokedChanged = revoked.remove(id) || revokedChanged;
    if (revokedChanged) {
        if (revoked.isEmpty())
            m_revokedDevices.remove(peer);
        else
            m_revokedDevices.insert(peer, std::move(revoked));
        saveRevokedDevices();
    }

    // The new list replaces the old one whole, even when it is empty; syncToChannel() then takes
    // the peer out of the channel.
    m_devices.insert(peer, list.devices);
    saveDevices();
    syncToChannel(peer);

    // The prekeys of the listed devices; one for a device no longer listed is dropped.
    OrderedMap<QString> spks = m_deviceSpk.valueOr(peer, OrderedMap<QString>());
    QSet<QString> listed;
    for (const Json& record : list.devices) {
        const Text id = textAt(record, "id");
        if (!id)
            continue;
        listed.insert(*id);
        // A listed device without a prekey in its record keeps the one held before.
        if (const Text spk = textAt(record, "spk"))
            spks.insert(*id, *spk);
    }
    // Added before the stale ones are sought, so this prekey stays only if the list also names its
    // device.
    if (list.sdev && list.spk)
        spks.insert(*list.sdev, *list.spk);
    // Collected first and removed afterwards, as removing from the map while walking it would
    // upset the loop.
    QStringList stale;
    for (const auto& [id, spk] : spks) {
        if (!listed.contains(id))
            stale.append(id);
    }
    for (const QString& id : stale)
        spks.remove(id);
    // Read before the map is moved away; the log line below needs the number.
    const qsizetype kept = spks.size();
    if (spks.isEmpty())
        m_deviceSpk.remove(peer);
    else
        m_deviceSpk.insert(peer, std::move(spks));
    saveDeviceSpk();
    m_core.log(QStringLiteral("device"), QStringLiteral("devlist_recv"),
        Json{{"from", shortId(peer)}, {"n", list.devices.size()}, {"spks", kept}});

    // Answered with this account's list, at most once a minute per peer.
    m_upward.replyWithDeviceList(peer);
}

// --- the account sessions to start afresh ---

void PeerDirectory::setAccountRestart(const QString& peer, bool on)
{
    // Setting a mark that is there, or clearing one that is not, writes nothing.
    const bool changed = on ? m_accountRestart.insert(peer) : m_accountRestart.remove(peer);
    if (changed)
        saveAccountRestart();
}

void PeerDirectory::restartAccountSessions(const OrderedSet& peers)
{
    OrderedSet due = m_accountRestart;
    for (const QString& peer : peers.values())
        due.insert(peer);
    // `due` begins as a copy and only grows, so an equal size means no peer was new. With a and b
    // marked, asking for b stops here; asking for b and c leaves three marked and saves.
    if (due.size() == m_accountRestart.size())
        return;
    m_accountRestart = std::move(due);
    saveAccountRestart();
    m_core.log(QStringLiteral("device"), QStringLiteral("account_restart_due"),
        Json{{"n", m_accountRestart.size()}});
}

// --- the channel ---

void PeerDirectory::fillChannel(RelayChannel& channel) const
{
    // Copies the whole directory into a channel; later changes reach it one peer at a time through
    // syncToChannel(). Peers without a usable id get no entry.
    for (const auto& [peer, devices] : m_devices) {
        const QStringList ids = deviceIdsOf(&devices);
        if (!ids.isEmpty())
            channel.peerDevices[peer] = ids;
    }
}

void PeerDirectory::syncToChannel(const QString& peer)
{
    RelayChannel* channel = m_upward.channel();
    // Without a channel nothing is lost: the ids stay in m_devices, which fillChannel() reads.
    if (!channel)
        return;
    const QStringList ids = deviceIds(peer);
    // No ids means no entry at all rather than an empty one, as in fillChannel().
    if (ids.isEmpty())
        channel->peerDevices.erase(peer);
    else
        channel->peerDevices[peer] = ids;
}

// --- saving ---

void PeerDirectory::saveDevices()
{
    // Starts as an object, so that with no peers left "{}" is stored and replaces the earlier
    // text.
    Json out = Json::object();
    for (const auto& [peer, devices] : m_devices) {
        Json list = Json::array();
        for (const Json& device : devices)
            list.push_back(device);
        out[json::toStd(peer)] = list;
    }
    m_settings.writeLater(keys::peerDevices, QString::fromUtf8(json::dump(out)));
}

void PeerDirectory::saveDeviceSpk()
{
    // Two levels, peer and then device, each holding the prekey text.
    Json out = Json::object();
    for (const auto& [peer, spks] : m_deviceSpk) {
        Json inner = Json::object();
        for (const auto& [device, spk] : spks)
            inner[json::toStd(device)] = spk;
        out[json::toStd(peer)] = inner;
    }
    m_settings.writeLater(keys::peerDeviceSpk, QString::fromUtf8(json::dump(out)));
}

void PeerDirectory::saveRevokedDevices()
{
    // Each set is written as a plain array of device ids under its peer.
    Json out = Json::object();
    for (const auto& [peer, devices] : m_revokedDevices) {
        Json list = Json::array();
        for (const QString& device : devices.values())
            list.push_back(json::toStd(device));
        out[json::toStd(peer)] = list;
    }
    m_settings.writeLater(keys::peerRevokedDevices, QString::fromUtf8(json::dump(out)));
}

void PeerDirectory::saveAccountRestart()
{
    m_settings.writeLater(keys::accountRestart, settings::stringSetText(m_accountRestart));
}
