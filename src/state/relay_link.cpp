/*
 * Keeps this device connected to the relay: it checks or renews the stored login, opens one
 * channel, and turns what arrives on it into state changes or calls to its owner. Connecting reads
 * the stored credentials, makes sure the identity and device id are there, checks the token and
 * only then creates the channel. Every wait may let other work run, so the long tasks remember the
 * link generation and give up when it has moved on. Messages, typing, receipts and presence wait
 * in a bounded queue until the database is open and no hold is left, while connection events are
 * handled at once. The switch, the relay URL and a refused or removed device all act through the
 * same channel and status fields.
 */
#include "state/relay_link.h"

#include "state/account/account.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/flights.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/trust_center.h"

#include "core/async.h"
#include "core/build_info.h"
#include "core/codec.h"
#include "crypto/pq_kat.h"
#include "crypto/pq_prekey.h"
#include "data/secure_store.h"
#include "diag/event_log.h"
#include "net/quorvel_http.h"
#include "state/account/settings_codec.h"
#include "state/state_changes.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <QHostAddress>
#include <QStringList>
#include <QUrl>

namespace {

using statetext::errorText;

// These are the types takeEvent may hold back; any other type is handled on arrival. A type added
// here also needs a case in _dispatchRelayEvent, which ignores those it does not list.
bool isDataEvent(RelayEventType type)
{
    return type == RelayEventType::message || type == RelayEventType::typing
        || type == RelayEventType::receipt || type == RelayEventType::presence;
}

// Hosts the relay URL policy never keeps across a restart: development relays on this machine or an
// emulator's host, and public tunnels.
const QStringList kLocalRelayWords = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
    QStringLiteral("10.0.2.2"), QStringLiteral("ngrok"), QStringLiteral("trycloudflare")};
// The relay host of earlier releases, retired.
constexpr auto kRetiredRelayHost = "relay-v1.quorvel.app";

} // namespace

// m_url is copied from the member m_defaultUrl because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so m_defaultUrl has to stay declared
// before m_url.
RelayLink::RelayLink(Parts parts, QString defaultUrl, std::optional<RelayChannelTimings> timings,
    Events& events, Upward& upward)
    : m_core(parts.core)
    , m_secureStore(parts.secureStore)
    , m_changes(parts.changes)
    , m_account(parts.account)
    , m_devices(parts.devices)
    , m_peers(parts.peers)
    , m_flights(parts.flights)
    , m_trust(parts.trust)
    , m_settings(parts.core, parts.secureStore)
    , m_defaultUrl(std::move(defaultUrl))
    , m_timings(std::move(timings))
    , m_events(events)
    , m_upward(upward)
    , m_url(m_defaultUrl)
{
}

RelayLink::~RelayLink() = default;

// For changes to the connection alone. Callers that also touch the account or calls post their own
// combination of kinds and then notify.
void RelayLink::_changed()
{
    m_changes.post(ChangeKind::connection);
    m_events.notify();
}

// Announces nothing: a caller that wants the new status shown has to post the change itself.
void RelayLink::setStatus(RelayStatus status, Text error)
{
    m_status = status;
    m_error = std::move(error);
}

// Resets what belonged to the old account. Clearing the removal mark lets connectChannel work
// again, and clearing the two prekey flags lets the next identity publish or withdraw its own. It
// neither closes a channel nor announces the change.
void RelayLink::forgetAccount()
{
    m_status = RelayStatus::offline;
    m_error = std::nullopt;
    m_joined = false;
    m_deviceRemoved = false;
    m_pqPublished = false;
    m_pqDepublished = false;
}

// --- connecting ---

QCoro::Task<void> RelayLink::connectChannel()
{
    // m_channel is set only late in an attempt, so m_connecting covers the waits before that and
    // keeps two overlapping calls from each building a channel. A removed device stays offline
    // until clearDeviceRemoved or forgetAccount.
    if (m_channel || m_connecting || m_deviceRemoved)
        co_return;
    m_connecting = true;
    try {
        co_await _connectChannelInner();
    } catch (const std::exception& error) {
        m_core.log(QStringLiteral("error"), QStringLiteral("connect_fail"), Json{{"err", errorText(error)}});
    }
    // Reached after success, an early return and a logged failure alike, so a failed attempt does
    // not block the next one.
    m_connecting = false;
}

QCoro::Task<void> RelayLink::_connectChannelInner()
{
    if (m_channel || !m_connectedMode)
        co_return;
    // Every wait below may see the identity deleted or replaced, or the connection switched off: the
    // generation then moves on and this attempt ends without a channel.
    const quint64 generation = m_core.linkGeneration();
    // All three values are needed: the account id and token for the channel, and the phrase to log
    // in again should the token be rejected. With one missing the attempt ends quietly, leaving
    // the status as it was.
    const Text account = co_await m_secureStore.readAccountId();
    const Text token = co_await m_secureStore.readToken();
    const Text phrase = co_await m_secureStore.readMnemonic();
    if (!account || !token || !phrase || generation != m_core.linkGeneration())
        co_return;
    // The start has usually derived the identity from this phrase already; a new derivation (a
    // phrase changed meanwhile) runs off the interface's thread.
    const std::optional<QuorvelIdentity>& held = m_account.identity();
    // The stored phrase is trimmed before the comparison, so spaces around it do not cause a
    // needless derivation.
    if (!held || held->mnemonic() != phrase->trimmed()) {
        // The phrase is copied into the lambda, which gives the worker thread its own string.
        auto deriving = offThread([p = *phrase] { return QuorvelIdentity::fromMnemonic(p); });
        QuorvelIdentity derived = co_await std::move(deriving);
        if (generation != m_core.linkGeneration())
            co_return;
        // Set before the token check, because _ensureValidToken takes the identity from m_account
        // when it has to log in again.
        m_account.setIdentity(std::move(derived));
    }
    co_await m_devices.ensureDeviceId();
    if (generation != m_core.linkGeneration())
        co_return;

    const RelayApi api(m_url);
    const std::optional<RelayCredentials> credentials = co_await _ensureValidToken(api, *account, *token);
    // The token check may have waited on the network, so besides the generation this looks again
    // for a channel opened meanwhile and for the switch being turned off.
    if (!credentials || generation != m_core.linkGeneration() || m_channel || !m_connectedMode)
        co_return;

    // Uses the returned credentials rather than those read above: the token may have been renewed,
    // and the account id may be the one the relay named.
    auto channel
        = std::make_unique<RelayChannel>(credentials->accountId, m_url, credentials->token, &m_core.clock());
    channel->deviceId = m_devices.myDeviceId();
    if (m_timings)
        channel->setTimings(*m_timings);
    m_peers.fillChannel(*channel);
    // Connected before connect() starts, so that no early event, the join included, is missed. The
    // lambda keeps the generation of this attempt.
    QObject::connect(&channel->events(), &RelayEventStream::event, &m_receiver,
        [this, generation](const RelayEvent& event) {
            // Late events of a channel that was disposed meanwhile are not ours any more.
            if (generation == m_core.linkGeneration())
                takeEvent(event);
        });
    // Stored before the wait below, so that disposeChannel can find and close a channel that is
    // still connecting.
    m_channel = std::move(channel);
    co_await m_channel->connect();
    m_core.spawn(m_devices.ensureDeviceRecord());
}

// Asks the channel itself, whereas m_joined follows the events that have reached takeEvent.
bool RelayLink::channelJoined() const
{
    return m_channel && m_channel->joined();
}

void RelayLink::disposeChannel()
{
    // This part runs even without a channel, so held events and the joined flag are reset in every
    // case.
    m_joined = false;
    m_heldEvents.clear();
    // Unacknowledged messages come again after the next join; frames in flight on this channel are
    // never answered now: their messages wait in the outbox.
    m_events.channelGone();
    if (!m_channel)
        return;
    // Taken out of the member first: anything that dispose() sets off already sees no channel, and
    // a nested disposeChannel returns early.
    std::unique_ptr<RelayChannel> channel = std::move(m_channel);
    channel->dispose();
    QObject::disconnect(&channel->events(), nullptr, &m_receiver, nullptr);
    // Its event may be on the stack right now.
    channel.release()->deleteLater();
}

// Has three outcomes. If the relay accepts the token, the account id it names is returned with it.
// If there is no answer, the stored pair is returned unchanged so that the channel can keep
// trying. If the relay rejects the token, a fresh login or registration follows, and null means
// that this failed or the identity changed.
QCoro::Task<std::optional<RelayCredentials>> RelayLink::_ensureValidToken(
    RelayApi api, QString accountId, QString token)
{
    bool rejected = false;
    try {
        const QString owner = co_await api.me(token);
        // Announced only on a real change, so repeated checks of a good token cause no extra
        // updates.
        if (m_status != RelayStatus::registered) {
            m_status = RelayStatus::registered;
            _changed();
        }
        co_return RelayCredentials{owner, token};
    } catch (const RelayException&) {
        rejected = true;
    } catch (const std::exception&) {
        // No answer from the relay (no network, time-out, refused): the token is kept.
    }
    if (!rejected) {
        m_core.log(QStringLiteral("relay"), QStringLiteral("token_check_skipped_offline"));
        co_return RelayCredentials{accountId, token};
    }
    if (!m_account.identity())
        co_return std::nullopt;

    const quint64 generation = m_core.linkGeneration();
    // A copy, since the account's identity may be replaced or removed while the login waits.
    const QuorvelIdentity identity = *m_account.identity();
    std::optional<RelayCredentials> renewed;
    Text failure;
    try {
        renewed = co_await _loginOrRegister(api, identity);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // The failure or success belongs to an earlier identity here, so status and error are left
    // alone.
    if (generation != m_core.linkGeneration())
        co_return std::nullopt;
    if (renewed) {
        m_core.log(QStringLiteral("relay"), QStringLiteral("reauth_ok"),
            Json{{"acct", EventLog::shortId(renewed->accountId)}});
        m_status = RelayStatus::registered;
        _changed();
        co_return renewed;
    }
    m_status = RelayStatus::error;
    m_error = QString::fromUtf8(kReauthFailedText) + failure.value_or(QString());
    m_core.log(
        QStringLiteral("error"), QStringLiteral("reauth_fail"), Json{{"err", failure.value_or(QString())}});
    _changed();
    co_return std::nullopt;
}

// Logs in or registers and stores the result, but only for the identity it began with. If the
// generation moved during the request it throws before saving, so the credentials of a replaced
// identity never overwrite the stored ones.
QCoro::Task<RelayCredentials> RelayLink::_loginOrRegister(RelayApi api, QuorvelIdentity identity)
{
    const quint64 generation = m_core.linkGeneration();
    const RelayCredentials credentials = co_await loginOrRegister(api, identity);
    if (generation != m_core.linkGeneration())
        throw RelayException(QStringLiteral("the identity changed during login"));
    co_await storeCredentials(credentials);
    co_return credentials;
}

// registerFirst picks which way is tried first. Only the one matching refusal leads to the other
// way: already registered leads to a login, not registered leads to a registration. Any other
// error, such as a lost network, goes to the caller without a second attempt.
QCoro::Task<RelayCredentials> RelayLink::loginOrRegister(
    RelayApi api, QuorvelIdentity identity, bool registerFirst)
{
    // Each handler only lets the other way be tried after it: a coroutine cannot wait inside one.
    if (registerFirst) {
        try {
            co_return co_await registerIdentity(api, identity);
        } catch (const RelayAlreadyRegistered&) {
        }
        m_core.log(QStringLiteral("relay"), QStringLiteral("register_recover_login"));
        co_return co_await loginExisting(api, identity);
    }
    try {
        co_return co_await loginExisting(api, identity);
    } catch (const RelayNotRegistered&) {
    }
    co_return co_await registerIdentity(api, identity);
}

// Proves possession of the identity key: the relay sends a nonce for the public key, the decoded
// nonce is signed, and the signature goes back with the challenge value unchanged.
QCoro::Task<RelayCredentials> RelayLink::loginExisting(RelayApi api, QuorvelIdentity identity)
{
    const RelayLoginChallenge challenge = co_await api.loginChallenge(codec::base64(identity.identityPub()));
    const std::optional<QByteArray> nonce = codec::tryFromBase64(challenge.nonce);
    // Checked before signing, so the identity key signs nothing here but exactly 32 bytes. A nonce
    // of 16 bytes is logged with n = 16, one that is not valid base64 with n = 0, and both end the
    // login.
    if (!nonce || nonce->size() != 32) {
        m_core.log(QStringLiteral("security"), QStringLiteral("login_nonce_bad"),
            Json{{"n", nonce ? nonce->size() : 0}});
        throw RelayException(QString::fromUtf8(kNonceSizeText));
    }
    const QString signature = codec::base64(identity.sign(*nonce));
    co_return co_await api.loginVerify(challenge.challenge, signature);
}

// The post-quantum payload is optional and is handed to the bundle even when empty, so
// registration goes ahead without one.
QCoro::Task<RelayCredentials> RelayLink::registerIdentity(RelayApi api, QuorvelIdentity identity)
{
    const std::optional<Json> pq = PqPrekey::publishPayload(identity);
    const Json bundle = identity.buildRegistrationBundle(pq).toJson();
    co_return co_await api.registerAccount(bundle, m_core.stopToken());
}

// Saved first, then shown: if the save throws, the account keeps its previous ids. The credentials
// are taken by reference and used after a wait, so the caller must keep them alive until this task
// ends.
QCoro::Task<void> RelayLink::storeCredentials(const RelayCredentials& credentials)
{
    co_await m_secureStore.saveAccount(credentials.accountId, credentials.token);
    m_account.setStoredAccountId(credentials.accountId);
    m_account.setShownAccountId(credentials.accountId);
}

// --- after the join ---

QCoro::Task<void> RelayLink::_publishPqPrekey()
{
    if (m_pqPublished)
        co_return;
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!m_account.identity() || !token || token->isEmpty())
            co_return; // the next join tries again
        // Set before the waits below, so that a second join during the self-test or the upload
        // does not start another publication.
        m_pqPublished = true;
        const QuorvelIdentity identity = *m_account.identity();
        const PqKatResult kat = co_await PqKat::runAsync();
        if (!kat.ok) {
            // A device whose ML-KEM fails its vectors never advertises a post-quantum prekey.
            m_core.log(QStringLiteral("crypto"), QStringLiteral("pq_") + kat.code, Json{{"d", kat.detail}});
            co_return;
        }
        const std::optional<Json> payload = PqPrekey::publishPayload(identity);
        if (!payload)
            co_return;
        const bool accepted = co_await RelayApi(m_url).putPqPrekey(*token, *payload);
        m_core.log(QStringLiteral("crypto"),
            accepted ? QStringLiteral("pq_published") : QStringLiteral("pq_publish_skip"));
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("crypto"), QStringLiteral("pq_publish_fail"), Json{{"e", errorText(error)}});
    }
}

const std::optional<QString>& RelayLink::myDeviceId() const
{
    return m_devices.myDeviceId();
}

QCoro::Task<void> RelayLink::depublishPqPrekey()
{
    if (m_pqDepublished)
        co_return;
    // Set before the first wait, so that an overlapping call returns at once instead of sending a
    // second request.
    m_pqDepublished = true;
    try {
        const Text token = co_await m_secureStore.readToken();
        if (!token || token->isEmpty())
            co_return;
        const bool confirmed = co_await RelayApi(m_url).deletePqPrekey(*token);
        m_core.log(QStringLiteral("security"),
            confirmed ? QStringLiteral("pq_depublished") : QStringLiteral("pq_depublish_fail"));
    } catch (const std::exception& error) {
        m_core.log(
            QStringLiteral("security"), QStringLiteral("pq_depublish_fail"), Json{{"e", errorText(error)}});
    }
}

QCoro::Task<void> RelayLink::_refreshFrontends()
{
    // Joins can follow each other quickly on a poor network, and this limits the fetches. The time
    // is recorded only once the relay has returned a list, so after a failed fetch or an empty
    // answer the next join asks again.
    if (m_frontendsFetchedAt && m_core.nowMs() - *m_frontendsFetchedAt < kFrontendsRefreshMs)
        co_return;
    try {
        const auto frontends = co_await RelayApi(m_url).frontends();
        if (!frontends) {
            m_core.log(QStringLiteral("relay"), QStringLiteral("frontends_skip"), Json{{"why", "none"}});
            co_return;
        }
        m_frontendsFetchedAt = m_core.nowMs();
        QuorvelHttp::PinTable pins;
        qsizetype addresses = 0;
        // Builds the pin table and counts the addresses for the log: two hosts with 2 and 3
        // addresses are logged as hosts 2 and ips 5.
        for (const auto& [host, ips] : *frontends) {
            pins.insert(host, ips);
            addresses += ips.size();
        }
        // Applied before the save, so the running process uses the new table without waiting for
        // the store.
        QuorvelHttp::applyFrontends(pins);
        co_await m_secureStore.saveFrontends(settings::frontendsText(*frontends));
        m_core.log(QStringLiteral("relay"), QStringLiteral("frontends_ok"),
            Json{{"hosts", frontends->size()}, {"ips", addresses}});
    } catch (const std::exception&) {
        m_core.log(QStringLiteral("relay"), QStringLiteral("frontends_skip"), Json{{"why", "fetch_fail"}});
    }
}

// --- the connection switch and the relay URL ---

QCoro::Task<void> RelayLink::setConnectedMode(bool on)
{
    // Changed before the first wait, so a connection attempt already under way sees the new value
    // at its next check.
    m_connectedMode = on;
    if (!on)
        m_core.advanceLinkGeneration(); // an attempt under way ends without a channel
    co_await m_settings.write(QString::fromLatin1(secure_keys::connected), settings::flagText(on));
    m_core.log(QStringLiteral("relay"), on ? QStringLiteral("connect_on") : QStringLiteral("connect_off"));
    if (on) {
        // Registration comes before connecting, because _connectChannelInner gives up when no
        // account id or token is stored.
        if (m_account.localIdentity().has_value())
            co_await m_upward.registerWithRelay();
        co_await connectChannel();
    } else {
        // Calls are ended while the channel still exists. An error here is only logged, so the
        // channel is still closed afterwards.
        try {
            co_await m_upward.endCalls();
        } catch (const std::exception& error) {
            m_core.log(QStringLiteral("error"), QStringLiteral("call_shutdown_fail"),
                Json{{"err", errorText(error)}});
        }
        // The switch may have been turned on again during the waits above, in which case the
        // channel must stay.
        if (!m_connectedMode) {
            disposeChannel();
            m_status = RelayStatus::offline;
        }
    }
    m_changes.post(ChangeKind::connection | ChangeKind::calls);
    m_events.notify();
}

// Returns null for an acceptable URL, otherwise the text to show. Any host may use https; plain
// http passes only for localhost or a loopback address. A host name that is no address makes an
// invalid QHostAddress, which is not loopback and so is refused. User names or passwords in the
// URL are refused under both schemes.
RelayLink::Text RelayLink::relayUrlError(const QString& url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty() || !parsed.userInfo().isEmpty())
        return QString::fromLatin1(kRelayUrlText);
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return std::nullopt;
    if (scheme == QLatin1String("http")) {
        const QString host = parsed.host().toLower();
        if (host == QLatin1String("localhost") || QHostAddress(host).isLoopback())
            return std::nullopt;
    }
    return QString::fromLatin1(kRelayUrlText);
}

// Stricter than relayUrlError: an http URL on localhost is accepted by setRelayUrl for the present
// run, yet becomes the default here.
QString RelayLink::effectiveRelayUrl(const Text& stored, const QString& defaultUrl)
{
    const QString trimmed = stored ? stored->trimmed() : QString();
    if (trimmed.isEmpty())
        return defaultUrl;
    const QString lower = trimmed.toLower();
    // The words are searched for in the whole lower-cased text, not only the host, so a URL with
    // "ngrok" in its path also falls back to the default.
    for (const QString& word : kLocalRelayWords) {
        if (lower.contains(word))
            return defaultUrl;
    }
    if (lower.contains(QLatin1String(kRetiredRelayHost)))
        return defaultUrl;
    // A URL stored before the rule for new ones (or written by hand) gets the same check.
    if (relayUrlError(trimmed))
        return defaultUrl;
    return trimmed;
}

// Returns null on success or the refusal text, in which case the URL in use and the stored one
// stay as they were. An open channel is not touched: the new URL serves the requests and channels
// created afterwards.
QCoro::Task<RelayLink::Text> RelayLink::setRelayUrl(QString url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty()) {
        m_url = m_defaultUrl;
        // Writes no value instead of the default's text; effectiveRelayUrl turns a missing value
        // into whatever the default then is.
        co_await m_settings.write(QString::fromLatin1(secure_keys::relayUrl), std::nullopt);
        m_core.log(QStringLiteral("relay"), QStringLiteral("relay_url_default"));
        _changed();
        co_return std::nullopt;
    }
    if (Text refusal = relayUrlError(trimmed)) {
        m_core.log(QStringLiteral("relay"), QStringLiteral("relay_url_refused"));
        co_return refusal;
    }
    m_url = trimmed;
    co_await m_settings.write(QString::fromLatin1(secure_keys::relayUrl), m_url);
    m_core.log(QStringLiteral("relay"), QStringLiteral("relay_url_set"));
    _changed();
    co_return std::nullopt;
}

// An exception counts as an unhealthy relay, so the caller gets a plain yes or no.
QCoro::Task<bool> RelayLink::testRelay()
{
    try {
        co_return co_await RelayApi(m_url).health();
    } catch (const std::exception&) {
        co_return false;
    }
}

// --- relay events ---

void RelayLink::takeEvent(const RelayEvent& event)
{
    if (isDataEvent(event.type)) {
        // Once events are held, their order is kept: they queue here and releaseHeldEvents hands
        // them out from the front.
        if (!m_core.storeReady() || m_dataHolds > 0) {
            // Handled once the database is open. Beyond the bound they are dropped unacknowledged:
            // the relay delivers them again after the next join.
            if (int(m_heldEvents.size()) < kMaxHeldRelayEvents)
                m_heldEvents.push_back(event);
            // Called also when the event was dropped, so the owner can reconsider pausing the
            // reading with the queue full.
            m_events.updateReadPause();
            return;
        }
        _dispatchRelayEvent(event);
        return;
    }
    switch (event.type) {
    case RelayEventType::joined:
        _onJoined();
        return;
    case RelayEventType::error:
    case RelayEventType::closed: {
        // Only the joined flag falls. The channel object stays, so connectChannel does not open a
        // second one beside it.
        m_joined = false;
        const QString action = event.type == RelayEventType::error ? QStringLiteral("channel_error")
                                                                   : QStringLiteral("channel_closed");
        if (event.msg.isEmpty())
            m_core.log(QStringLiteral("relay"), action);
        else
            m_core.log(QStringLiteral("relay"), action, Json{{"msg", event.msg}});
        _changed();
        return;
    }
    case RelayEventType::reconnecting: {
        m_joined = false;
        // The delay is optional in the event; without it the log carries a JSON null.
        const auto in = event.data.find("in");
        m_core.log(QStringLiteral("relay"), QStringLiteral("channel_reconnecting"),
            Json{{"in", in != event.data.end() ? *in : Json(nullptr)}});
        _changed();
        return;
    }
    case RelayEventType::sendResult:
        m_flights.answer(event.data);
        return;
    case RelayEventType::deviceRevoked:
        _onDeviceRevoked();
        return;
    case RelayEventType::tokenRefused:
        // Spawned because the check waits on the network, while this handler has to return to the
        // channel.
        m_core.spawn(_recheckToken());
        return;
    case RelayEventType::upgradeRequired:
        m_upward.upgradeRequired();
        m_joined = false;
        m_core.log(QStringLiteral("relay"), QStringLiteral("upgrade_required"),
            Json{{"build", build_info::kBuildNumber}});
        m_changes.post(ChangeKind::account | ChangeKind::connection);
        m_events.notify();
        return;
    default:
        return;
    }
}

// Runs after every join, reconnections included, so the tasks started here limit themselves: the
// prekey by its flag, the frontends by their refresh time. The joined state is set and announced
// first, so the work that follows already finds it.
void RelayLink::_onJoined()
{
    m_joined = true;
    m_status = RelayStatus::registered;
    m_core.log(QStringLiteral("relay"), QStringLiteral("channel_joined"));
    _changed();
    m_upward.resyncProfile();
    m_core.spawn(_publishPqPrekey());
    m_upward.flushOutbox();
    m_upward.clearRepairThrottles();
    m_core.spawn(m_devices.ensureDeviceRecord());
    m_core.spawn(_refreshFrontends());
    m_core.spawn(m_trust.sendPendingProtect());
}

void RelayLink::_onDeviceRevoked()
{
    if (m_deviceRemoved)
        return;
    // Set before the channel is closed: a repeated event then does nothing, and connectChannel
    // refuses to open a new channel.
    m_deviceRemoved = true;
    m_status = RelayStatus::error;
    m_error = QString::fromUtf8(kDeviceRemovedText);
    m_core.log(QStringLiteral("device"), QStringLiteral("removed_here"));
    // The channel has stopped for good; what waits in the outbox can no longer go out from here.
    disposeChannel();
    m_upward.deviceRemoved();
    m_changes.post(ChangeKind::account | ChangeKind::connection);
    m_events.notify();
}

// Only lifts the block and resets the status. Connecting again and announcing the change are left
// to the caller.
void RelayLink::clearDeviceRemoved()
{
    m_deviceRemoved = false;
    m_status = RelayStatus::offline;
    m_error = std::nullopt;
}

// Confirms a refusal reported by the channel with a request of its own before giving up the
// channel. Only a RelayException counts as a rejection; a missing token or a network failure
// leaves everything as it is. The new login itself happens in _ensureValidToken during the
// reconnect.
QCoro::Task<void> RelayLink::_recheckToken()
{
    if (m_recheckingToken || !m_channel || m_deviceRemoved)
        co_return;
    m_recheckingToken = true;
    const quint64 generation = m_core.linkGeneration();
    bool rejected = false;
    try {
        const Text token = co_await m_secureStore.readToken();
        if (token)
            co_await RelayApi(m_url).me(*token);
    } catch (const RelayException&) {
        rejected = true;
    } catch (const std::exception&) {
        // No answer: the channel goes on trying with the token it has.
    }
    // Cleared before the reconnect, so a refusal on the new channel can start another check.
    m_recheckingToken = false;
    if (!rejected || generation != m_core.linkGeneration() || !m_channel)
        co_return;
    m_core.log(QStringLiteral("relay"), QStringLiteral("token_refused"));
    // Has to come before connectChannel, which returns at once while a channel is set.
    disposeChannel();
    _changed();
    co_await connectChannel();
}

// Holds are counted: with two of them the first release goes from 2 to 1 and hands out nothing,
// the second reaches 0 and does. A release without a hold is ignored, so the count never drops
// below zero here. With the database still closed the events stay queued.
void RelayLink::releaseDataEvents()
{
    if (m_dataHolds > 0 && --m_dataHolds == 0 && m_core.storeReady())
        releaseHeldEvents();
}

// Checks the holds but not the database, so a caller must have it open already, as
// releaseDataEvents makes sure.
void RelayLink::releaseHeldEvents()
{
    if (m_dataHolds > 0)
        return;
    // Swapped into a local queue, because a handler may lead to a new held event or to
    // disposeChannel, and both change m_heldEvents during the loop.
    std::deque<RelayEvent> held;
    std::swap(held, m_heldEvents);
    for (const RelayEvent& event : held)
        _dispatchRelayEvent(event);
    m_events.updateReadPause();
}

// Passes on the data types only. Connection events never need this path, since takeEvent deals
// with them before anything is queued.
void RelayLink::_dispatchRelayEvent(const RelayEvent& event)
{
    switch (event.type) {
    case RelayEventType::message:
        m_events.message(event.data);
        return;
    case RelayEventType::typing:
        m_events.typing(event.data);
        return;
    case RelayEventType::receipt:
        m_events.receipt(event.data);
        return;
    case RelayEventType::presence:
        m_events.presence(event.data);
        return;
    default:
        return;
    }
}
