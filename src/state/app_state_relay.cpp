// The relay connection: at most one channel while connected mode is on, the token check with re-login
// or registration, post-quantum prekey publication, the frontends list, the connection switch and
// relay URL, and the lifecycle events of the channel. Data events (messages, receipts, typing,
// presence) wait until the database is open; nothing is acknowledged before it is stored or
// deliberately dropped.
#include "state/app_state.h"

#include "core/build_info.h"
#include "core/codec.h"
#include "crypto/pq_kat.h"
#include "crypto/pq_prekey.h"
#include "diag/event_log.h"
#include "net/quorvel_http.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <QHostAddress>
#include <QUrl>

namespace {

using statetext::errorText;

// Takes the relay connection from stored credentials to a joined channel. connectChannel reads
// account, token and phrase, has the token checked or renewed, then builds the one RelayChannel,
// whose events come back through _onRelayEvent. Data events go on to the inbox and the handlers,
// or wait in m_heldEvents until _releaseHeldEvents replays them; the others update the connection
// state. The connecting coroutines note the link generation before they wait and give up when it
// has moved on, so an outdated attempt yields no channel.
bool isDataEvent(RelayEventType type)
{
    return type == RelayEventType::message || type == RelayEventType::typing
        || type == RelayEventType::receipt || type == RelayEventType::presence;
}

} // namespace

// --- connecting ---

QCoro::Task<void> AppState::connectChannel()
{
    // m_connecting covers the stretch before m_channel is set, when the waits let other calls in;
    // without it two attempts could each build a channel. A failure is logged and not thrown on,
    // so the flag is cleared and a later call can try again.
    if (m_channel || m_connecting)
        co_return;
    m_connecting = true;
    try {
        co_await _connectChannelInner();
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("connect_fail"), Json{{"err", errorText(error)}});
    }
    m_connecting = false;
}

QCoro::Task<void> AppState::_connectChannelInner()
{
    if (m_channel || !m_connectedMode)
        co_return;
    // Every wait below may see the identity deleted or replaced, or the connection switched off: the
    // generation then moves on and this attempt ends without a channel.
    const quint64 generation = m_core->linkGeneration();
    const Text account = co_await m_secureStore->readAccountId();
    const Text token = co_await m_secureStore->readToken();
    const Text phrase = co_await m_secureStore->readMnemonic();
    // The phrase is needed even with a working token: it rebuilds the identity that signs a new
    // login if the relay rejects the token.
    if (!account || !token || !phrase || generation != m_core->linkGeneration())
        co_return;
    m_account->setIdentity(QuorvelIdentity::fromMnemonic(*phrase));
    co_await m_devices->ensureDeviceId();
    if (generation != m_core->linkGeneration())
        co_return;

    const RelayApi api(m_relayUrl);
    const std::optional<RelayCredentials> credentials = co_await _ensureValidToken(api, *account, *token);
    if (!credentials || generation != m_core->linkGeneration() || m_channel || !m_connectedMode)
        co_return;

    auto channel
        = std::make_unique<RelayChannel>(credentials->accountId, m_relayUrl, credentials->token, &m_core->clock());
    channel->deviceId = m_devices->myDeviceId();
    if (m_env.channelTimings)
        channel->setTimings(*m_env.channelTimings);
    m_peers->fillChannel(*channel);
    connect(&channel->events(), &RelayEventStream::event, this, [this, generation](const RelayEvent& event) {
        // Late events of a channel that was disposed meanwhile are not ours any more.
        if (generation == m_core->linkGeneration())
            _onRelayEvent(event);
    });
    // Stored before connect() is awaited: calls that come in during the wait find the channel
    // taken, and _disposeChannel can reach it.
    m_channel = std::move(channel);
    co_await m_channel->connect();
    m_core->spawn(m_devices->ensureDeviceRecord());
}

void AppState::_disposeChannel()
{
    m_channelJoined = false;
    m_heldEvents.clear();
    m_inbox->dropQueued(); // unacknowledged: the relay delivers them again after the next join
    // Frames in flight on this channel are never answered now: their messages wait in the outbox.
    m_outbox->dropFlights();
    if (!m_channel)
        return;
    // Moved out first: whatever dispose() sets off finds m_channel empty and cannot dispose the
    // same channel twice.
    std::unique_ptr<RelayChannel> channel = std::move(m_channel);
    channel->dispose();
    QObject::disconnect(&channel->events(), nullptr, this, nullptr);
    // Its event may be on the stack right now.
    channel.release()->deleteLater();
}

// Asks the relay who owns the token, with three outcomes. The relay names the owner, and the token
// stands; no answer comes, and the stored account and token are used as they are, so a start
// without network still gets a channel; or the relay objects, and a login with the identity must
// bring new credentials. Null tells the caller not to connect.
QCoro::Task<std::optional<RelayCredentials>> AppState::_ensureValidToken(
    RelayApi api, QString accountId, QString token)
{
    // co_await is not allowed inside a catch handler, so the handler only notes the rejection and
    // the login runs after it.
    bool rejected = false;
    try {
        const QString owner = co_await api.me(token);
        if (m_relayStatus != RelayStatus::registered) {
            m_relayStatus = RelayStatus::registered;
            m_changes->post(ChangeKind::connection);
            notifyListeners();
        }
        co_return RelayCredentials{owner, token};
    } catch (const RelayException&) {
        rejected = true;
    } catch (const std::exception&) {
        // No answer from the relay (no network, time-out, refused): the token is kept.
    }
    if (!rejected) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("token_check_skipped_offline"));
        co_return RelayCredentials{accountId, token};
    }
    if (!m_account->identity())
        co_return std::nullopt;

    const quint64 generation = m_core->linkGeneration();
    // A copy, since m_account may drop or replace its identity during the login below.
    const QuorvelIdentity identity = *m_account->identity();
    std::optional<RelayCredentials> renewed;
    Text failure;
    try {
        renewed = co_await _loginOrRegister(api, identity);
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // Checked before the outcome is looked at: a login overtaken by an identity change also ends
    // in an exception, and must not show as a relay error.
    if (generation != m_core->linkGeneration())
        co_return std::nullopt;
    if (renewed) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("reauth_ok"),
            Json{{"acct", EventLog::shortId(renewed->accountId)}});
        m_relayStatus = RelayStatus::registered;
        m_changes->post(ChangeKind::connection);
        notifyListeners();
        co_return renewed;
    }
    m_relayStatus = RelayStatus::error;
    m_relayError = QString::fromUtf8(kReauthFailedText) + failure.value_or(QString());
    m_core->log(QStringLiteral("error"), QStringLiteral("reauth_fail"), Json{{"err", failure.value_or(QString())}});
    m_changes->post(ChangeKind::connection);
    notifyListeners();
    co_return std::nullopt;
}

// Login comes first, and only the answer that the relay does not know this identity leads to
// registration; other errors pass to the caller. The credentials are stored only if the generation
// is still the one from the start, so those of an identity deleted or replaced meanwhile are not
// written back.
QCoro::Task<RelayCredentials> AppState::_loginOrRegister(RelayApi api, QuorvelIdentity identity)
{
    const quint64 generation = m_core->linkGeneration();
    std::optional<RelayCredentials> credentials;
    bool unknown = false;
    try {
        credentials = co_await _loginExisting(api, identity);
    } catch (const RelayNotRegistered&) {
        unknown = true;
    }
    if (unknown)
        credentials = co_await _registerIdentity(api, identity);
    if (generation != m_core->linkGeneration())
        throw RelayException(QStringLiteral("the identity changed during login"));
    co_await _storeCredentials(*credentials);
    co_return *credentials;
}

QCoro::Task<RelayCredentials> AppState::_loginExisting(RelayApi api, QuorvelIdentity identity)
{
    const RelayLoginChallenge challenge = co_await api.loginChallenge(codec::base64(identity.identityPub()));
    const std::optional<QByteArray> nonce = codec::tryFromBase64(challenge.nonce);
    // The key signs exactly 32 decoded bytes and no other length the relay may send. A nonce of 24
    // bytes is logged with n 24, one that does not decode with n 0, and both end the login before
    // anything is signed.
    if (!nonce || nonce->size() != 32) {
        m_core->log(QStringLiteral("security"), QStringLiteral("login_nonce_bad"),
            Json{{"n", nonce ? nonce->size() : 0}});
        throw RelayException(QString::fromUtf8(kNonceSizeText));
    }
    const QString signature = codec::base64(identity.sign(*nonce));
    co_return co_await api.loginVerify(challenge.challenge, signature);
}

// --- after the join ---

QCoro::Task<void> AppState::_publishPqPrekey()
{
    if (m_pqPublished)
        co_return;
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!m_account->identity() || !token || token->isEmpty())
            co_return; // the next join tries again
        // Set ahead of the self-test's wait: a second join in that time finds the flag and
        // returns, so the prekey is not published twice over.
        m_pqPublished = true;
        const QuorvelIdentity identity = *m_account->identity();
        const PqKatResult kat = co_await PqKat::runAsync();
        if (!kat.ok) {
            // A device whose ML-KEM fails its vectors never advertises a post-quantum prekey.
            m_core->log(QStringLiteral("crypto"), QStringLiteral("pq_") + kat.code, Json{{"d", kat.detail}});
            co_return;
        }
        const std::optional<Json> payload = PqPrekey::publishPayload(identity);
        if (!payload)
            co_return;
        const bool accepted = co_await RelayApi(m_relayUrl).putPqPrekey(*token, *payload);
        m_core->log(QStringLiteral("crypto"),
            accepted ? QStringLiteral("pq_published") : QStringLiteral("pq_publish_skip"));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("crypto"), QStringLiteral("pq_publish_fail"), Json{{"e", errorText(error)}});
    }
}

QCoro::Task<void> AppState::_depublishPqPrekey()
{
    if (m_pqDepublished)
        co_return;
    m_pqDepublished = true;
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token || token->isEmpty())
            co_return;
        const bool confirmed = co_await RelayApi(m_relayUrl).deletePqPrekey(*token);
        m_core->log(QStringLiteral("security"),
            confirmed ? QStringLiteral("pq_depublished") : QStringLiteral("pq_depublish_fail"));
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("security"), QStringLiteral("pq_depublish_fail"), Json{{"e", errorText(error)}});
    }
}

QCoro::Task<void> AppState::_refreshFrontends()
{
    // Each join asks for a refresh, but a list fetched less than kFrontendsRefreshMs ago is left
    // alone. The time is noted only once a list has arrived, so a fetch that failed or brought
    // none is tried again at the next join.
    if (m_frontendsFetchedAt && m_core->nowMs() - *m_frontendsFetchedAt < kFrontendsRefreshMs)
        co_return;
    try {
        const auto frontends = co_await RelayApi(m_relayUrl).frontends();
        if (!frontends) {
            m_core->log(QStringLiteral("relay"), QStringLiteral("frontends_skip"), Json{{"why", "none"}});
            co_return;
        }
        m_frontendsFetchedAt = m_core->nowMs();
        QuorvelHttp::PinTable pins;
        qsizetype addresses = 0;
        for (const auto& [host, ips] : *frontends) {
            pins.insert(host, ips);
            addresses += ips.size();
        }
        QuorvelHttp::applyFrontends(pins);
        co_await m_secureStore->saveFrontends(settings::frontendsText(*frontends));
        m_core->log(QStringLiteral("relay"), QStringLiteral("frontends_ok"),
            Json{{"hosts", frontends->size()}, {"ips", addresses}});
    } catch (const std::exception&) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("frontends_skip"), Json{{"why", "fetch_fail"}});
    }
}

// --- the connection switch and the relay URL ---

QCoro::Task<void> AppState::setConnectedMode(bool on)
{
    // The flag and the generation change before the first wait, so a connection attempt already
    // under way sees the switch as soon as it resumes.
    m_connectedMode = on;
    if (!on)
        m_core->advanceLinkGeneration(); // an attempt under way ends without a channel
    co_await _writeSetting(QString::fromLatin1(secure_keys::connected), settings::flagText(on));
    m_core->log(QStringLiteral("relay"), on ? QStringLiteral("connect_on") : QStringLiteral("connect_off"));
    if (on) {
        if (m_account->localIdentity())
            co_await registerWithRelay();
        co_await connectChannel();
    } else {
        // Calls end while the channel still exists, and a failure there is only logged, so it
        // cannot keep the channel open.
        try {
            co_await m_calls->endCalls();
        } catch (const std::exception& error) {
            m_core->log(QStringLiteral("error"), QStringLiteral("call_shutdown_fail"),
                Json{{"err", errorText(error)}});
        }
        if (!m_connectedMode) {
            _disposeChannel();
            m_relayStatus = RelayStatus::offline;
        }
    }
    m_changes->post(ChangeKind::connection | ChangeKind::calls);
    notifyListeners();
}

// Null means the URL is accepted; otherwise the result is the text to show. https passes with any
// host, http only when the host is the name localhost or a literal loopback address: another host
// name parses to a null QHostAddress and is refused. User info in the URL is refused for both
// schemes.
AppState::Text AppState::relayUrlError(const QString& url)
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

// Returns null on success, or the refusal text, in which case neither the stored setting nor the
// address in use changes. Blank input goes back to the default address and stores no value. An
// open channel is not rebuilt here; requests made from now on use the new address.
QCoro::Task<AppState::Text> AppState::setRelayUrl(QString url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty()) {
        m_relayUrl = m_env.defaultRelayUrl;
        co_await _writeSetting(QString::fromLatin1(secure_keys::relayUrl), std::nullopt);
        m_core->log(QStringLiteral("relay"), QStringLiteral("relay_url_default"));
        m_changes->post(ChangeKind::connection);
        notifyListeners();
        co_return std::nullopt;
    }
    if (Text refusal = relayUrlError(trimmed)) {
        m_core->log(QStringLiteral("relay"), QStringLiteral("relay_url_refused"));
        co_return refusal;
    }
    m_relayUrl = trimmed;
    co_await _writeSetting(QString::fromLatin1(secure_keys::relayUrl), m_relayUrl);
    m_core->log(QStringLiteral("relay"), QStringLiteral("relay_url_set"));
    m_changes->post(ChangeKind::connection);
    notifyListeners();
    co_return std::nullopt;
}

QCoro::Task<bool> AppState::testRelay()
{
    try {
        co_return co_await RelayApi(m_relayUrl).health();
    } catch (const std::exception&) {
        co_return false;
    }
}

// --- relay events ---

void AppState::_onRelayEvent(const RelayEvent& event)
{
    if (isDataEvent(event.type)) {
        if (!m_core->storeReady()) {
            // Handled once the database is open. Beyond the bound they are dropped unacknowledged:
            // the relay delivers them again after the next join.
            if (int(m_heldEvents.size()) < kMaxHeldRelayEvents)
                m_heldEvents.push_back(event);
            // Called after each held or dropped event, so the inbox can take the queue into
            // account when it decides whether reading should pause; _releaseHeldEvents calls it
            // again after the replay.
            m_inbox->updateReadPause();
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
        // Only the joined flag falls; m_channel stays, so connectChannel still returns early and
        // no second channel is built beside it.
        m_channelJoined = false;
        const QString action = event.type == RelayEventType::error ? QStringLiteral("channel_error")
                                                                   : QStringLiteral("channel_closed");
        if (event.msg.isEmpty())
            m_core->log(QStringLiteral("relay"), action);
        else
            m_core->log(QStringLiteral("relay"), action, Json{{"msg", event.msg}});
        m_changes->post(ChangeKind::connection);
        notifyListeners();
        return;
    }
    case RelayEventType::reconnecting: {
        m_channelJoined = false;
        const auto in = event.data.find("in");
        m_core->log(QStringLiteral("relay"), QStringLiteral("channel_reconnecting"),
            Json{{"in", in != event.data.end() ? *in : Json(nullptr)}});
        m_changes->post(ChangeKind::connection);
        notifyListeners();
        return;
    }
    case RelayEventType::sendResult:
        m_outbox->onSendResult(event.data);
        return;
    case RelayEventType::upgradeRequired:
        m_updateRequired = true;
        m_channelJoined = false;
        m_core->log(QStringLiteral("relay"), QStringLiteral("upgrade_required"),
            Json{{"build", build_info::kBuildNumber}});
        m_changes->post(ChangeKind::account | ChangeKind::connection);
        notifyListeners();
        return;
    default:
        return;
    }
}

// Runs on each joined event, so what it starts has to bear repetition: the prekey and the
// frontends list are guarded by their own flag and time stamp. The network tasks are spawned, not
// awaited, so a slow one holds up neither the others nor the event handler.
void AppState::_onJoined()
{
    m_channelJoined = true;
    m_relayStatus = RelayStatus::registered;
    m_core->log(QStringLiteral("relay"), QStringLiteral("channel_joined"));
    m_changes->post(ChangeKind::connection);
    notifyListeners();
    m_media->resyncProfile();
    m_core->spawn(_publishPqPrekey());
    m_core->spawn(m_outbox->flush());
    m_sessionKeeper->clearRepairThrottles();
    m_core->spawn(m_devices->ensureDeviceRecord());
    m_core->spawn(_refreshFrontends());
    m_core->spawn(m_trust->sendPendingProtect());
}

void AppState::_releaseHeldEvents()
{
    // Swapped out before the replay: should a handler lead to _disposeChannel, which clears
    // m_heldEvents, the loop still runs over a container nobody else touches.
    std::deque<RelayEvent> held;
    std::swap(held, m_heldEvents);
    for (const RelayEvent& event : held)
        _dispatchRelayEvent(event);
    m_inbox->updateReadPause();
}

// Expects the database to be open. The kinds here must match isDataEvent: one added there but not
// here would reach the default branch and be lost without a trace.
void AppState::_dispatchRelayEvent(const RelayEvent& event)
{
    switch (event.type) {
    case RelayEventType::message:
        m_inbox->queue(event.data);
        return;
    case RelayEventType::typing:
        _handleTyping(event.data);
        return;
    case RelayEventType::receipt:
        _handleReceipt(event.data);
        return;
    case RelayEventType::presence:
        m_conversations->takePresence(event.data);
        return;
    default:
        return;
    }
}
