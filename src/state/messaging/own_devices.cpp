/*
 * Gives this device an id, registers it with the relay, keeps the account's device list, tells
 * contacts about it, and carries the account over to a newly linked device. A stored seed yields a
 * key pair and the id; ensureDeviceRecord signs and registers them, then refreshDevices reads the
 * list and sendDeviceList passes it on when the set of ids changed. Linking has two ends:
 * beginDeviceLink and pollDeviceLink on the new device, provisionScannedDevice on the old one.
 * Other work can run at each co_await, so flags allow one run at a time and the store generation
 * is compared after waits. Call load() before the first refresh, which filters by the revoked ids
 * it reads.
 */
#include "state/messaging/own_devices.h"

#include "state/account/account.h"
#include "state/messaging/conversation_book.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/secret.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"
#include "data/secure_store.h"
#include "net/relay_api.h"
#include "net/relay_channel.h"
#include "platform/device_name.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QSet>
#include <QUrl>

#include <algorithm>

namespace {

using statetext::errorText;
using statetext::shortId;
using statetext::textAt;

// An Ed25519 seed has 32 bytes. readOrCreateSeed treats a stored seed of another length as missing
// and replaces it.
constexpr qsizetype kSeedSize = 32;
// Nine bytes are 72 bits, so an id is 12 base64url characters with no padding needed.
constexpr qsizetype kDeviceIdBytes = 9;
constexpr qsizetype kLinkRidBytes = 24;
constexpr qsizetype kLinkKeyBytes = 32;
constexpr qsizetype kRidFingerprintLength = 6;
// Least time between two list replies to the same peer, in milliseconds.
constexpr qint64 kDevlistReplyMs = 60'000;
constexpr qint64 kDevlistNudgeMs = 60'000;
// Peers remembered for the nudge's pace; past this the oldest is forgotten.
constexpr int kMaxNudgedPeers = 500;
// recheckDeviceRecord starts at most one check in this span, however often it is called.
constexpr qint64 kDeviceRecheckMs = 30'000;

// The id depends on the seed alone: the same seed gives the same id after each start, and
// replacing the seed makes this a different device to the relay.
QString deviceIdFromSeed(const QByteArray& seed)
{
    const crypto::Ed25519KeyPair key = crypto::ed25519FromSeed(seed);
    return codec::base64Url(crypto::sha256(key.publicKey).left(kDeviceIdBytes));
}

// The short form of a link request id that both screens show and the log names.
QString ridFingerprint(const QString& rid)
{
    // An id shorter than the limit comes back whole.
    return rid.left(kRidFingerprintLength);
}

} // namespace

OwnDevices::OwnDevices(Parts parts, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_account(parts.account)
    , m_conversations(parts.conversations)
    , m_settings(parts.core, parts.secureStore)
    , m_upward(upward)
{
    // Both events start open because nothing is running yet. pollDeviceLink waits for as long as
    // m_recordIdle is closed, so leaving it closed here would hold a link up until some
    // registration had run.
    m_seedIdle.open();
    m_recordIdle.open();
}

OwnDevices::~OwnDevices() = default;

const QuorvelIdentity* OwnDevices::identity() const
{
    // Points into the account's own optional and is null without an identity. Ask again after
    // every co_await rather than keeping the pointer: the identity can go away during the wait.
    return m_account.identity() ? &*m_account.identity() : nullptr;
}

const QuorvelIdentity* OwnDevices::localIdentity() const
{
    // Registration signs with this one, while sendDeviceList takes its prekey from identity(). The
    // same limit on keeping the pointer applies.
    return m_account.localIdentity() ? &*m_account.localIdentity() : nullptr;
}

OwnDevices::Text OwnDevices::ownHandle() const
{
    return m_account.handle();
}

// --- loading and forgetting ---

QCoro::Task<void> OwnDevices::load()
{
    // Only the revoked ids come from the store here; the device id is derived later, by
    // ensureDeviceId.
    m_revokedDevices = settings::stringSetFrom(co_await m_secureStore._r(secure_keys::revokedDevices));
}

void OwnDevices::reset()
{
    // Clears memory only; the stored seed and the stored revoked ids are not touched. The two
    // running flags are left alone on purpose: a coroutine that is still under way resets its own
    // flag and opens its event when it ends.
    m_myDeviceId = std::nullopt;
    m_myDevices.clear();
    m_devicesKnown = false;
    m_deviceCap = kDefaultDeviceCap;
    m_deviceRegistered = false;
    m_lastDeviceListSig.clear();
    m_deviceRecheckAt = 0;
    m_revokedDevices.clear();
    m_devlistReplyAt.clear();
    m_devlistNudgeAt.clear();
}

void OwnDevices::forgetRegistration()
{
    // The device id and the revoked ids stay. With the list unknown again, the next refresh counts
    // as a first list and calls devicesListed once more, and the emptied signature makes it tell
    // the contacts again.
    m_deviceRegistered = false;
    m_myDevices.clear();
    m_devicesKnown = false;
    m_lastDeviceListSig.clear();
}

QCoro::Task<void> OwnDevices::forgetDeviceSeed()
{
    // A creation under way could otherwise store its own seed after this one.
    while (m_seedCreating)
        co_await m_seedIdle.wait();
    // The new seed is saved before anything is forgotten, so a failed save throws out of here with
    // the old id and registration still in place.
    const QByteArray drawn = m_core.randomBytes(kSeedSize);
    co_await m_secureStore.saveDeviceSeed(codec::base64(drawn));
    // Needed before ensureDeviceId, which keeps an id that is already set and would go on
    // returning the one from the old seed.
    m_myDeviceId.reset();
    forgetRegistration();
    co_await ensureDeviceId();
}

// --- this device and the account's list ---

QCoro::Task<std::optional<QByteArray>> OwnDevices::readOrCreateSeed()
{
    // Single flight from the read on: two callers that both read "no seed" would each draw and store
    // one, and the device id would change at the next start.
    while (m_seedCreating)
        co_await m_seedIdle.wait();
    // Nothing suspends between the loop's last test and this line, so only one woken waiter gets
    // through; the others find the flag set again and go back to waiting.
    m_seedCreating = true;
    m_seedIdle.close();
    std::optional<QByteArray> seed;
    try {
        // Text that does not decode, or decodes to a wrong length, leaves `seed` empty and is
        // handled like no stored seed at all.
        const Text stored = co_await m_secureStore.readDeviceSeed();
        if (stored) {
            const std::optional<QByteArray> decoded = codec::tryFromBase64(*stored);
            if (decoded && decoded->size() == kSeedSize)
                seed = decoded;
        }
        if (!seed) {
            const QByteArray drawn = m_core.randomBytes(kSeedSize);
            // `seed` is set only after the save went through. If the save throws, the caller gets
            // none, rather than an id that would be gone at the next start.
            co_await m_secureStore.saveDeviceSeed(codec::base64(drawn));
            seed = drawn;
        }
    } catch (const std::exception& error) {
        // Caught here so that the flag and the event below are put back; otherwise later callers
        // would wait forever.
        m_core.log(
            QStringLiteral("error"), QStringLiteral("device_seed_fail"), Json{{"err", errorText(error)}});
    }
    // The flag goes down before the event opens, so that woken waiters see it clear.
    m_seedCreating = false;
    m_seedIdle.open();
    co_return seed;
}

QCoro::Task<OwnDevices::Text> OwnDevices::ensureDeviceId()
{
    try {
        const std::optional<QByteArray> seed = co_await readOrCreateSeed();
        // Without a seed the answer is whatever id was known before, possibly none.
        if (!seed)
            co_return Text(m_myDeviceId);
        // Handed over on every call, even when the id is already known.
        m_account.setDeviceSeed(*seed);
        if (!m_myDeviceId)
            m_myDeviceId = deviceIdFromSeed(*seed);
    } catch (const std::exception&) {
    }
    co_return Text(m_myDeviceId);
}

QCoro::Task<void> OwnDevices::ensureDeviceRecord()
{
    // A second caller returns at once and does not learn the outcome. Whoever needs it waits on
    // m_recordIdle, as pollDeviceLink does.
    if (m_deviceRecordRunning)
        co_return;
    if (m_deviceRegistered) {
        // Registered, but the list could not be read then: what waits to go out waits for it.
        if (!m_devicesKnown)
            co_await refreshDevices();
        co_return;
    }
    if (!localIdentity()) {
        m_core.log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_identity"}});
        co_return;
    }
    m_deviceRecordRunning = true;
    m_recordIdle.close();
    // Compared again after the waits: a changed generation means the answer belongs to a state
    // that has since been replaced, so it must not mark this one as registered.
    const quint64 generation = m_core.storeGeneration();
    bool readListAnyway = false;
    try {
        const std::optional<QByteArray> seed = co_await readOrCreateSeed();
        // Thrown so that this case takes the common failure path below, which notes the reason and
        // still reaches the lines that end the run.
        if (!seed || !localIdentity() || generation != m_core.storeGeneration())
            throw std::runtime_error("no device seed");
        const crypto::Ed25519KeyPair key = crypto::ed25519FromSeed(*seed);
        const QString deviceId = deviceIdFromSeed(*seed);
        const QString devicePub = codec::base64(key.publicKey);
        m_myDeviceId = deviceId;
        if (RelayChannel* channel = m_upward.channel())
            channel->deviceId = deviceId;
        const bool linked = co_await m_secureStore.readLinkedDevice();
        const QString label = devicename::thisDevice();
        // The signature covers this exact text, e.g. "quorvel.device.v1|<id>|<pub>|<label>" in
        // UTF-8. The same id, key and label are passed to registerDevice next to it, so a change
        // to one of them must be made in both places.
        const QString record = QStringLiteral("quorvel.device.v1|") + deviceId + QLatin1Char('|') + devicePub
            + QLatin1Char('|') + label;
        // Fetched anew because the wait above may have outlived the identity checked earlier.
        const QuorvelIdentity* local = localIdentity();
        if (!local)
            throw std::runtime_error("identity gone");
        const QString signature = codec::base64(local->sign(record.toUtf8()));
        const Text token = co_await m_secureStore.readToken();
        if (!token) {
            // Not counted as a failure: m_deviceRegistered stays false, so a later call tries
            // again.
            m_core.log(QStringLiteral("device"), QStringLiteral("register_skip"), Json{{"why", "no_token"}});
        } else {
            // Hands the account the seed before the identity is asked for its prekey.
            co_await ensureDeviceId();
            Text spk;
            try {
                // The prekey is optional: if it cannot be had, the device registers without one.
                if (const QuorvelIdentity* now = localIdentity())
                    spk = codec::base64(now->deviceSignedPreKeyPub());
            } catch (const std::exception&) {
            }
            // One primary per account: a device restored from the phrase joins an account whose first
            // device is still listed, and registers as linked.
            bool primary = !linked;
            // Asked only when this device is not already marked as linked, which spares a linked
            // one the extra request.
            if (primary)
                primary = !(co_await anotherPrimaryListed(*token, deviceId));
            co_await RelayApi(m_upward.relayUrl())
                .registerDevice(*token, deviceId, devicePub, primary, label, signature, spk);
            // The list is read while the run still counts as going on, so whoever waits on
            // m_recordIdle continues only after that first read was tried.
            if (generation == m_core.storeGeneration()) {
                m_deviceRegistered = true;
                m_registerFailure.reset();
                m_core.log(QStringLiteral("device"), QStringLiteral("registered"), Json{{"id", deviceId}});
                co_await refreshDevices();
            }
        }
    } catch (const RelayDeviceRevoked& error) {
        // As final as the channel's refused join, and it may come first: the refusal ends the token
        // the join would have used.
        m_registerFailure = errorText(error);
        // The failure text is kept because pollDeviceLink compares it with "device_cap" to tell a
        // full account from a passing error.
        m_core.log(QStringLiteral("error"), QStringLiteral("device_register_fail"),
            Json{{"err", *m_registerFailure}});
        if (generation == m_core.storeGeneration())
            m_upward.removedByAccount();
    } catch (const std::exception& error) {
        m_registerFailure = errorText(error);
        m_core.log(QStringLiteral("error"), QStringLiteral("device_register_fail"),
            Json{{"err", *m_registerFailure}});
        // Only noted here, since C++ allows no co_await inside a catch handler; the read follows
        // after it.
        readListAnyway = generation == m_core.storeGeneration() && !m_devicesKnown;
    }
    // The record is tried again at the next join; what waits to go out needs only the list.
    if (readListAnyway)
        co_await refreshDevices();
    // Reached on success and on caught failures alike. The flag is cleared before waiters wake, so
    // that one of them can start a new run at once.
    m_deviceRecordRunning = false;
    m_recordIdle.open();
}

QCoro::Task<bool> OwnDevices::anotherPrimaryListed(QString token, QString deviceId)
{
    // Answers false whenever the list cannot be read or has an unexpected shape, so a failed
    // request never keeps the device from registering.
    Json listed;
    try {
        listed = co_await RelayApi(m_upward.relayUrl()).listDevices(token);
    } catch (const std::exception&) {
        co_return false; // unknown: the device registers as it always did
    }
    const auto rows = listed.is_object() ? listed.find("devices") : listed.end();
    if (!listed.is_object() || rows == listed.end() || !rows->is_array())
        co_return false;
    for (const Json& row : *rows) {
        // This device's own row does not count, or a primary that registers again would find
        // itself and step down to linked.
        if (!row.is_object() || textAt(row, "device_id") == deviceId)
            continue;
        const auto primary = row.find("is_primary");
        if (primary != row.end() && primary->is_boolean() && primary->get<bool>())
            co_return true;
    }
    co_return false;
}

void OwnDevices::recheckDeviceRecord()
{
    // With one device or none in the list there is nothing to recheck. The span must be exceeded:
    // after exactly 30,000 ms nothing happens, after 30,001 it does. When the device is registered
    // and the list known, the spawned call returns at once.
    if (m_myDevices.size() >= 2 && m_core.nowMs() - m_deviceRecheckAt > kDeviceRecheckMs) {
        m_deviceRecheckAt = m_core.nowMs();
        m_core.spawn(ensureDeviceRecord());
    }
}

QCoro::Task<void> OwnDevices::refreshDevices()
{
    // Taken before the first wait. If it differs once the relay has answered, the answer is
    // dropped and the current list stays.
    const quint64 generation = m_core.storeGeneration();
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token)
            co_return;
        const Json answer = co_await RelayApi(m_upward.relayUrl()).listDevices(*token);
        if (generation != m_core.storeGeneration())
            co_return;
        QList<Json> devices;
        const auto rows = answer.find("devices");
        if (rows != answer.end() && rows->is_array()) {
            for (const Json& row : *rows) {
                // A device revoked from here stays out, whatever the relay lists.
                const Text id = row.is_object() ? textAt(row, "device_id") : Text();
                // A row without an id cannot be matched against the revoked ids and is kept.
                if (row.is_object() && !(id && m_revokedDevices.contains(*id)))
                    devices.append(row);
            }
        }
        const auto cap = answer.find("cap");
        // Has to run before m_myDevices is overwritten, as it compares the old list with the new
        // one.
        if (droppedAnother(m_myDevices, devices, m_myDeviceId))
            m_upward.restartAccountSessions();
        m_myDevices = devices;
        // Read before the flag is set. It is true once after each reset() or forgetRegistration(),
        // so devicesListed is not called on every refresh.
        const bool firstList = !m_devicesKnown;
        m_devicesKnown = true;
        m_deviceCap
            = cap != answer.end() && cap->is_number_integer() ? int(cap->get<qint64>()) : kDefaultDeviceCap;
        const auto withSpk = std::count_if(
            devices.begin(), devices.end(), [](const Json& row) { return row.contains("spk"); });
        m_core.log(QStringLiteral("device"), QStringLiteral("devices_reg"),
            Json{{"n", devices.size()}, {"spks", withSpk}});
        changed();
        if (firstList)
            m_upward.devicesListed();

        QStringList ids;
        for (const Json& row : devices) {
            const auto id = row.find("device_id");
            if (id != row.end() && id->is_string())
                ids.append(QString::fromStdString(id->get<std::string>()));
        }
        // Sorted so that the relay's order does not matter: "b,a" and "a,b" both give "a,b". Only
        // ids count, so a changed label or prekey alone does not cause a new announcement.
        std::sort(ids.begin(), ids.end());
        const QString signature = ids.join(QLatin1Char(','));
        // Remembered only once every contact was told: a list that could not go out (offline, no
        // contact yet) is announced by a later refresh.
        // (The wait stays out of the condition: GCC 12 does not short-circuit around a co_await.)
        if (signature != m_lastDeviceListSig) {
            // The generation is compared once more afterwards, since a reset during the sending
            // has cleared the signature and it must stay cleared.
            const bool told = co_await sendDeviceList(std::nullopt);
            if (told && generation == m_core.storeGeneration())
                m_lastDeviceListSig = signature;
        }
    } catch (const std::exception& error) {
        // When the request itself fails, the list from the last good refresh remains in use.
        m_core.log(
            QStringLiteral("error"), QStringLiteral("devices_refresh_fail"), Json{{"err", errorText(error)}});
    }
}

QCoro::Task<void> OwnDevices::revokeDevice(QString deviceId)
{
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token)
            co_return;
        // The relay goes first: if it refuses or cannot be reached, the exception skips the rest
        // and the device is not marked as revoked here.
        co_await RelayApi(m_upward.relayUrl()).revokeDevice(*token, deviceId);
        m_core.log(QStringLiteral("device"), QStringLiteral("revoked"), Json{{"id", deviceId}});
        // Also written to the store, from where load() brings it back, so that the filter in
        // refreshDevices holds after a restart.
        if (m_revokedDevices.insert(deviceId))
            m_settings.writeLater(secure_keys::revokedDevices, settings::stringSetText(m_revokedDevices));
        // This device's own token ended with it: there is no list left to read.
        if (m_myDeviceId && *m_myDeviceId == deviceId) {
            m_deviceRegistered = false;
            co_return;
        }
        co_await refreshDevices();
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("device_revoke_fail"), Json{{"err", errorText(error)}});
    }
}

void OwnDevices::revokeDeviceLater(const QString& deviceId)
{
    m_core.spawn(revokeDevice(deviceId));
}

// True when a device other than this one was in the old list and is missing from the new. With
// this device A, going from A, B, C to A, C gives true; going from an empty list to A, B gives
// false.
bool OwnDevices::droppedAnother(const QList<Json>& before, const QList<Json>& now, const Text& myDeviceId)
{
    QSet<QString> listed;
    for (const Json& row : now) {
        if (const Text id = textAt(row, "device_id"))
            listed.insert(*id);
    }
    // A list that lacks this device itself, or an id not known yet, is no ground for saying that
    // another one was dropped.
    if (!myDeviceId || !listed.contains(*myDeviceId))
        return false;
    return std::any_of(before.begin(), before.end(), [&](const Json& row) {
        const Text id = textAt(row, "device_id");
        return id && id != myDeviceId && !listed.contains(*id);
    });
}

// --- the device list told to contacts ---

QCoro::Task<void> OwnDevices::broadcastDeviceList(Text toPeer)
{
    co_await sendDeviceList(std::move(toPeer));
}

QCoro::Task<bool> OwnDevices::sendDeviceList(Text toPeer)
{
    // True means that every target was reached. Having no channel, no devices or no targets gives
    // false, so that refreshDevices does not take the list for announced.
    if (!m_upward.channel() || m_myDevices.isEmpty())
        co_return false;
    Json devices = Json::array();
    for (const Json& row : m_myDevices) {
        const Text id = textAt(row, "device_id");
        const Text pub = textAt(row, "device_pub");
        // A row lacking its id or public key is left out; the remaining ones still go out.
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

    // Ids are collected first and sent to afterwards, because the conversations may change while a
    // delivery is awaited.
    QStringList targets;
    if (toPeer) {
        if (const Conversation* conversation = m_conversations.findConnected(*toPeer))
            targets.append(conversation->contact.id);
    } else {
        for (const Conversation& conversation : m_conversations.all()) {
            // Groups are passed over, and so are contacts that have no account id yet.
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
    // Adds this device's own prekey beside the per-device ones. Failing to get it does not stop
    // the list from going out.
    if (const QuorvelIdentity* own = identity(); own && m_myDeviceId) {
        try {
            control["spk"] = codec::base64(own->deviceSignedPreKeyPub());
            withSpk = true;
        } catch (const std::exception&) {
        }
    }
    int sent = 0;
    for (const QString& target : targets) {
        // One failed delivery does not stop the others.
        if (co_await m_upward.deliverControl(target, control))
            ++sent;
    }
    m_core.log(QStringLiteral("device"), QStringLiteral("devlist_sent"),
        Json{{"n", devices.size()}, {"peers", targets.size()}, {"spk", withSpk}});
    // With three targets and two deliveries this is false, and the next refresh sends to all three
    // again.
    co_return sent == targets.size();
}

void OwnDevices::replyWithDeviceList(const QString& peer)
{
    const qint64 now = m_core.nowMs();
    const std::optional<qint64> last = m_devlistReplyAt.value(peer);
    if (!last || now - *last > kDevlistReplyMs) {
        // Noted before the sending starts, so a second request that arrives meanwhile gets no
        // second reply. A failed sending uses up the span too.
        m_devlistReplyAt.insert(peer, now);
        m_core.spawn(broadcastDeviceList(peer));
    }
}

void OwnDevices::maybeNudgeDevlist(const QString& peer)
{
    // The account's own devices read the list from the relay.
    if (m_myDevices.size() < 2 || peer == m_account.accountId())
        return;
    const qint64 now = m_core.nowMs();
    const std::optional<qint64> last = m_devlistNudgeAt.value(peer);
    // Here exactly 60,000 ms is enough to nudge again, unlike in replyWithDeviceList, where the
    // span must be exceeded.
    if (last && now - *last < kDevlistNudgeMs)
        return;
    // Inserted as the newest entry so that trimTo drops the peers nudged longest ago.
    m_devlistNudgeAt.insertNewest(peer, now);
    m_devlistNudgeAt.trimTo(kMaxNudgedPeers);
    m_core.spawn(broadcastDeviceList(peer));
    m_core.log(QStringLiteral("device"), QStringLiteral("devlist_nudge"), Json{{"to", shortId(peer)}});
}

// --- linking a new device: this side shows the code and waits ---

QString OwnDevices::linkQrText() const
{
    // provisionScannedDevice on the other device reads "t", "rid", "k" and "r" from this text, so
    // those names must stay the same on both sides.
    const Json qr{{"t", "quorvel-link"}, {"v", 1}, {"rid", m_linkRid.value_or(QString())},
        {"k", m_linkKey.value_or(QString())}, {"r", m_upward.relayUrl()}};
    return QString::fromUtf8(json::dump(qr));
}

QCoro::Task<QString> OwnDevices::beginDeviceLink(bool fresh)
{
    // Unless a fresh code is asked for, a stored session is resumed, so a code that was already
    // copied or scanned keeps working after a restart.
    if (!fresh) {
        Text session;
        try {
            session = co_await m_secureStore.readLinkSession();
        } catch (const std::exception&) {
        }
        // The session is stored as "rid|key". Neither base64 alphabet contains '|', so the first
        // bar is the border: "abc|K=" splits into "abc" and "K=". No session or no bar gives -1,
        // and a new code is drawn.
        const qsizetype bar = session ? session->indexOf(QLatin1Char('|')) : -1;
        if (bar >= 0) {
            m_linkRid = session->left(bar);
            m_linkKey = session->mid(bar + 1);
            m_linkTicks = 0;
            m_linkFingerprint = ridFingerprint(*m_linkRid);
            m_linkStatus.reset();
            m_core.log(
                QStringLiteral("device"), QStringLiteral("link_resume"), Json{{"rid", *m_linkFingerprint}});
            co_return linkQrText();
        }
    }
    // The request id uses the URL-safe alphabet because the scanning side checks it with
    // isUrlSafeId; the key uses plain base64, which linkKeyFits decodes.
    const QString rid = codec::base64Url(m_core.randomBytes(kLinkRidBytes));
    const QString key = codec::base64(m_core.randomBytes(kLinkKeyBytes));
    m_linkRid = rid;
    m_linkKey = key;
    m_linkTicks = 0;
    m_linkFingerprint = ridFingerprint(rid);
    m_linkStatus.reset();
    try {
        // If this fails, the code still works for as long as the app runs; it just cannot be
        // resumed later.
        co_await m_secureStore.saveLinkSession(rid + QLatin1Char('|') + key);
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("error"), QStringLiteral("secure_write_fail"),
            Json{{"key", secure_keys::linkSession}, {"err", errorText(error)}});
    }
    m_core.log(QStringLiteral("device"), QStringLiteral("link_begin"), Json{{"rid", ridFingerprint(rid)}});
    co_return linkQrText();
}

QCoro::Task<OwnDevices::DeviceLinkPoll> OwnDevices::pollDeviceLink()
{
    // Meant to be called repeatedly. A default result means go on polling, a false one with text
    // is an error to show, and true means that the link is complete.
    if (!m_linkRid || !m_linkKey)
        co_return DeviceLinkPoll{};
    // Copied, because cancelDeviceLink can clear the members during the waits below.
    const QString rid = *m_linkRid;
    const QString key = *m_linkKey;
    const QString fingerprint = ridFingerprint(rid);
    ++m_linkTicks;
    // Logs polls 1, 10, 20, 30 and so on, to keep a long wait from filling the log.
    if (m_linkTicks == 1 || m_linkTicks % 10 == 0)
        m_core.log(QStringLiteral("device"), QStringLiteral("link_poll"),
            Json{{"rid", fingerprint}, {"n", m_linkTicks}});

    std::optional<QString> blob;
    try {
        blob = co_await RelayApi(m_upward.relayUrl()).takeProvision(rid);
    } catch (const std::exception& error) {
        // A network error does not end the link: the id and key stay set and the next poll tries
        // again.
        m_linkStatus = QStringLiteral("network unreachable \u2014 retrying");
        m_core.log(
            QStringLiteral("device"), QStringLiteral("link_poll_err"), Json{{"err", errorText(error)}});
        changed();
        co_return DeviceLinkPoll{};
    }
    if (!blob) {
        m_linkStatus = QStringLiteral(
            "Nothing received yet \u2014 scan this code or paste the copied one on your other device.");
        co_return DeviceLinkPoll{};
    }
    m_core.log(QStringLiteral("device"), QStringLiteral("link_received"), Json{{"rid", fingerprint}});
    m_linkStatus = QStringLiteral("received \u2014 restoring your identity");
    changed();

    QString opened;
    try {
        const QByteArray sealed = codec::fromBase64(*blob);
        // Fails when the blob was not sealed with the key from this code, which the user is told
        // as a mismatch.
        const QByteArray plain = MediaCrypto::open(sealed, key);
        opened = QString::fromUtf8(plain);
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("link_open_fail"), Json{{"err", errorText(error)}});
        co_return DeviceLinkPoll{false, QString::fromUtf8(kLinkMismatchText)};
    }

    const ProvisionPayload payload = readProvisionPayload(opened);
    // Refusal text ends the attempt before any registration is tried for the account.
    const Text refusal = co_await m_upward.restoreFromLink(payload);
    if (refusal)
        co_return DeviceLinkPoll{false, refusal};
    // The link holds only once the relay took this device's record: a full account refuses it, and
    // the account leaves this device again. Any other failure is tried again at the next join.
    while (!m_recordIdle.isOpen())
        co_await m_recordIdle.wait();
    // A run that was already going has just been waited for; this makes one more attempt if it did
    // not succeed.
    if (!m_deviceRegistered)
        co_await ensureDeviceRecord();
    // Only a full account undoes the link. After any other failure, such as a lost connection, the
    // steps below still complete it.
    if (!m_deviceRegistered && m_registerFailure == QLatin1String("device_cap")) {
        m_core.log(QStringLiteral("device"), QStringLiteral("link_refused"), Json{{"why", "device_cap"}});
        co_await m_upward.undoLink();
        m_linkRid.reset();
        m_linkKey.reset();
        co_return DeviceLinkPoll{false, QString::fromUtf8(kDeviceCapText)};
    }
    m_linkRid.reset();
    m_linkKey.reset();
    try {
        // A failure here is only logged: the account is already restored, so the link is still
        // reported as complete.
        co_await m_secureStore.clearLinkSession();
        co_await m_upward.adoptLinkedHandle(payload.handle);
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("secure_write_fail"), Json{{"err", errorText(error)}});
    }
    m_core.log(QStringLiteral("device"), QStringLiteral("link_complete"),
        Json{{"handle", payload.handle.has_value()}});
    co_return DeviceLinkPoll{true, std::nullopt};
}

void OwnDevices::cancelDeviceLink()
{
    // The stored session stays: beginning again without `fresh` shows the same code.
    m_linkRid.reset();
    m_linkKey.reset();
}

OwnDevices::ProvisionPayload OwnDevices::readProvisionPayload(const QString& text)
{
    ProvisionPayload out;
    const std::optional<Json> parsed = json::tryParse(text.toUtf8());
    const Text phrase = parsed && parsed->is_object() ? textAt(*parsed, "phrase") : std::nullopt;
    // Text that is not a JSON object, or has no "phrase", is taken whole as the phrase, with no
    // handle or relay.
    if (!phrase) {
        out.phrase = text; // an earlier sender put the bare phrase in
        return out;
    }
    out.phrase = *phrase;
    out.handle = textAt(*parsed, "handle");
    const Text relay = textAt(*parsed, "relay");
    // A relay with any other scheme is dropped, and out.relay stays unset.
    if (relay && relay->startsWith(QLatin1String("https://")))
        out.relay = relay;
    return out;
}

// --- linking a new device: this side scanned the code and hands over the account ---

bool OwnDevices::sameRelayHost(const QString& a, const QString& b)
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

namespace {

bool linkKeyFits(const QString& keyB64)
{
    std::optional<QByteArray> key = codec::tryFromBase64(keyB64);
    const bool fits = key && key->size() == MediaCrypto::kKeySize;
    // Wipes the decoded copy, which was needed only for its length.
    if (key)
        wipe(*key);
    return fits;
}

} // namespace

QCoro::Task<OwnDevices::Text> OwnDevices::provisionScannedDevice(QString text)
{
    // Returns none on success and otherwise the text to show. The checks run from the code itself,
    // through its relay, to this device's identity and token, and nothing is sent until all have
    // passed.
    const std::optional<Json> qr = json::tryParse(text.trimmed().toUtf8());
    const Text rid = qr && qr->is_object() ? textAt(*qr, "rid") : std::nullopt;
    const Text key = qr && qr->is_object() ? textAt(*qr, "k") : std::nullopt;
    if (!qr || !qr->is_object() || textAt(*qr, "t") != QStringLiteral("quorvel-link") || !rid || !key)
        co_return QString::fromUtf8(kNotLinkCodeText);
    // A request id the relay cannot take or a key that is no key is the code's fault, not the
    // connection's: said before anything is sent.
    if (!RelayApi::isUrlSafeId(*rid) || !linkKeyFits(*key))
        co_return QString::fromUtf8(kNotLinkCodeText);
    const QString relayUrl = m_upward.relayUrl();
    // The sealed phrase and this device's token go to this device's own relay only: a code naming
    // another host would hand both to whoever runs that host.
    const auto relayIt = qr->find("r");
    // A code that names no relay, or null, is accepted and handled by this device's own.
    if (relayIt != qr->end() && !relayIt->is_null()) {
        if (!relayIt->is_string())
            co_return QString::fromUtf8(kNotLinkCodeText);
        const QString named = QString::fromStdString(relayIt->get<std::string>());
        if (!sameRelayHost(named, relayUrl)) {
            m_core.log(QStringLiteral("security"), QStringLiteral("link_other_relay"),
                Json{{"host", QUrl(named).host()}});
            co_return QString::fromUtf8(kLinkOtherRelayText);
        }
    }
    if (m_account.mnemonicWords().isEmpty())
        co_return QString::fromUtf8(kNoIdentityToLinkText);
    Text token;
    try {
        // A token that cannot be read is treated like a missing one and leads to the same message.
        token = co_await m_secureStore.readToken();
    } catch (const std::exception&) {
    }
    if (!token)
        co_return QString::fromUtf8(kConnectFirstText);
    // The identity may have been deleted while the token was read: an empty phrase sealed for the
    // new device would leave it nothing to restore.
    const QStringList words = m_account.mnemonicWords();
    if (words.isEmpty())
        co_return QString::fromUtf8(kNoIdentityToLinkText);

    try {
        // readProvisionPayload on the new device reads these names back. The whole payload is
        // sealed with the key from the scanned code, so the relay is given only the sealed blob
        // and the request id.
        Json payload{{"phrase", words.join(QLatin1Char(' '))}};
        if (const Text handle = ownHandle(); handle && !handle->isEmpty())
            payload["handle"] = *handle;
        payload["relay"] = m_upward.relayUrl();
        const QString blob = codec::base64(MediaCrypto::sealWithKey(json::dump(payload), *key));
        co_await RelayApi(m_upward.relayUrl()).putProvision(*token, *rid, blob);
        m_core.log(QStringLiteral("device"), QStringLiteral("link_provisioned"),
            Json{{"rid", ridFingerprint(*rid)}, {"bytes", blob.size()}});
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("error"), QStringLiteral("link_provision_fail"), Json{{"err", errorText(error)}});
        co_return QString::fromUtf8(kLinkSendFailedText);
    }
    // The new device registers once it has restored; look for it a few times.
    std::erase_if(m_provisionRefreshTimers, [](const std::unique_ptr<Timer>& t) { return !t->isActive(); });
    // The delays all count from now, so the list is read about 5, 15 and 40 seconds after the
    // hand-over.
    for (const qint64 delay : {5'000LL, 15'000LL, 40'000LL}) {
        auto timer = std::make_unique<Timer>(&m_core.clock());
        timer->start(delay, [this] {
            if (!m_core.closing())
                m_core.spawn(refreshDevices());
        });
        // Kept in a member because a timer left in the loop would be destroyed before it could
        // fire. The ones that have finished are removed at the next hand-over.
        m_provisionRefreshTimers.push_back(std::move(timer));
    }
    // Success means that the relay took the blob, not that the new device has already restored
    // from it.
    co_return std::nullopt;
}
