/*
 * Joins the one-to-one and group call engines to the rest of the app. The engines reach out
 * through callbacks set up once at construction: signals leave through m_upward, ICE servers come
 * from a cached relay answer, and ended calls become log entries and notifications. The log is
 * kept in memory first and written to the database by spawned tasks, so entries live for a while
 * without a row id, and deletion has to cope with that. Coroutines that touch the log compare the
 * store generation after waiting, so results for a replaced store are dropped.
 */
#include "state/call_glue.h"

#include "calls/ice_config.h"
#include "core/clock.h"
#include "data/message_store.h"
#include "data/secure_store.h"
#include "net/relay_api.h"
#include "platform/keyguard.h"
#include "push/push_service.h"
#include "state/account/settings_codec.h"
#include "state/app_environment.h"
#include "state/state_core.h"
#include "state/state_text.h"

#include <cmath>

namespace {

using statetext::shortId;

namespace keys = secure_keys;

// The names a ring tone may have. ringtoneAssetFor builds a file name from them, so a stored text
// outside this list never becomes part of a path; a new tone needs an entry here and an asset
// named audio/ring_<name>.wav.
const QStringList& knownRingtones()
{
    static const QStringList names{
        QStringLiteral("pulse"), QStringLiteral("chime"), QStringLiteral("rise"), QStringLiteral("ripple")};
    return names;
}

// Two entries stand for the same call when every field but the row id matches; entries that match
// in every field are interchangeable.
bool sameCall(const CallLogEntry& a, const CallLogEntry& b)
{
    return a.peer == b.peer && a.video == b.video && a.incoming == b.incoming && a.reason == b.reason
        && a.connected == b.connected && a.ts == b.ts && a.duration == b.duration && a.failure == b.failure;
}

// The STUN servers come first and the relay's entry, if there is one, is added at the end. Without
// it the result is still a usable list, which is what callers get when no credentials can be had.
Json withTurn(const std::optional<Json>& turn)
{
    Json servers = ice::defaultStunServers();
    if (turn)
        servers.push_back(*turn);
    return servers;
}

// A text element of `answer`, or none when absent or of another type.
std::optional<std::string> textField(const Json& answer, const char* key)
{
    const auto it = answer.find(key);
    if (it == answer.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

CallGlue::CallGlue(StateCore& core, SecureStore& secureStore, MessageStore& messageStore,
    const AppEnvironment& environment, Upward& upward)
    : m_core(core)
    , m_secureStore(secureStore)
    , m_settings(core, secureStore)
    , m_messageStore(messageStore)
    , m_upward(upward)
    , m_clock(environment.clock)
{
    // Comes after the initialisers because the callbacks made inside use the core, the settings
    // and m_upward through this.
    createEngines(environment);
}

CallGlue::~CallGlue() = default;

void CallGlue::createEngines(const AppEnvironment& environment)
{
    // Both engines share this one backend, whether it is injected by the environment or made here.
    std::shared_ptr<RtcBackend> backend
        = environment.rtcBackend ? environment.rtcBackend : makeLazyGstRtcBackend();

    CallEngine::Callbacks calls;
    calls.sendCtl = [this](const QString& peer, const Json& control) {
        m_upward.sendToPeer(peer, control, QStringLiteral("call"));
    };
    calls.log = [this](const QString& category, const QString& action, std::optional<Json> data) {
        m_core.log(category, action, std::move(data));
    };
    // The flags are read when the engine asks, not copied at construction, so a changed setting
    // counts without rebuilding the engine.
    calls.hideMyIdentity = [this] { return m_hideMyIdentity; };
    calls.noiseSuppression = [this] { return m_noiseCancellation; };
    calls.iceServers = [this] { return iceServers(); };
    calls.onRaiseSurface = [this] { raiseSurface(); };
    calls.onLowerSurface = [this] { lowerSurface(); };
    calls.onCallEnded = [this](const CallSession& session, CallEndReason reason, qint64 duration) {
        recordCall(session, reason, duration);
    };
    calls.ringtoneFor = [this](const QString& caller, bool show) { return ringtoneAssetFor(caller, show); };
    CallEngine::Options callOptions;
    callOptions.clock = environment.clock;
    // ringPlayer is a factory: it is called once here, and when it is empty the engine's own
    // default option stands.
    if (environment.ringPlayer)
        callOptions.ringPlayer = environment.ringPlayer();
    callOptions.fallbackIceServers = environment.fallbackIceServers;
    m_engine = std::make_unique<CallEngine>(backend, std::move(calls), std::move(callOptions));
    // The engine is also the context object, so the connection ends with the engine and the lambda
    // cannot run for one that is gone.
    QObject::connect(m_engine.get(), &CallEngine::changed, m_engine.get(), [this] { onEngineChange(); });

    GroupCallEngine::Callbacks group;
    group.iceServers = [this] { return iceServers(); };
    group.log = [this](const QString& category, const QString& action, std::optional<Json> data) {
        m_core.log(category, action, std::move(data));
    };
    group.myAccountId = [this] { return m_upward.accountId(); };
    group.sendCtl = [this](const QString& groupId, const Json& control, std::optional<QString> wake) {
        signalGroup(groupId, control, wake);
    };
    GroupCallEngine::Options groupOptions;
    groupOptions.clock = environment.clock;
    groupOptions.fallbackIceServers = environment.fallbackIceServers;
    m_groupEngine = std::make_unique<GroupCallEngine>(backend, std::move(group), std::move(groupOptions));
    // Group calls need only the announcement: the ring probe and the keyguard handling in
    // onEngineChange follow the one-to-one engine alone.
    QObject::connect(
        m_groupEngine.get(), &GroupCallEngine::changed, m_groupEngine.get(), [this] { m_upward.changed(); });
}

// --- signalling ---

void CallGlue::sendBusy(const QString& peer, const QString& callId)
{
    m_upward.sendToPeer(
        peer, Json{{"op", "call"}, {"kind", "busy"}, {"callId", callId}}, QStringLiteral("call"));
}

void CallGlue::signalGroup(const QString& groupId, const Json& control, const Text& wake)
{
    // Builds a new object because control is borrowed. Its fields are copied in flat beside the
    // op, so {"kind": "x"} leaves as {"op": "gcall", "kind": "x"}.
    Json ctl = Json::object();
    ctl["op"] = "gcall";
    for (const auto& [key, value] : control.items())
        ctl[key] = value;
    m_upward.sendToGroup(groupId, ctl, wake.value_or(QStringLiteral("none")));
}

QCoro::Task<void> CallGlue::endCalls()
{
    // The one-to-one engine shuts down within the call, while the group engine is awaited, so the
    // task is complete only after the group shutdown. An idle engine is left alone.
    if (m_engine->phase != CallPhase::idle)
        m_engine->shutdown();
    if (m_groupEngine->phase == GroupCallPhase::active)
        co_await m_groupEngine->shutdown();
}

// --- ICE servers ---

QCoro::Task<Json> CallGlue::iceServers()
{
    // Within the fresh period the cached entry is used without reading the token or asking the
    // relay.
    if (m_turnEntry && m_turnFreshUntil && m_core.nowMs() < *m_turnFreshUntil)
        co_return withTurn(m_turnEntry);
    QString why;
    try {
        const Text token = co_await m_secureStore.readToken();
        // Without a token the relay is not asked, but an entry from an earlier answer may still
        // serve until it goes stale.
        if (!token)
            co_return staleTurnFallback(QStringLiteral("no_token"));
        const std::optional<Json> answer = co_await RelayApi(m_upward.relayUrl()).turnCredentials(*token);
        if (!answer || !answer->is_object())
            co_return staleTurnFallback(QStringLiteral("unavailable"));
        const auto uris = answer->find("uris");
        if (uris == answer->end() || !uris->is_array() || uris->empty())
            co_return staleTurnFallback(QStringLiteral("unavailable"));
        qint64 ttl = kTurnDefaultTtlSeconds;
        if (const auto it = answer->find("ttl"); it != answer->end()) {
            if (!it->is_number() || !std::isfinite(it->get<double>()))
                throw std::runtime_error("ttl is not a number");
            // Fractions are cut, so 3599.9 counts as 3599. The limit of one year, 31,536,000
            // seconds, keeps both the conversion to qint64 and the later multiplication by 1000
            // well within range.
            const double whole = std::trunc(it->get<double>());
            if (whole < 0 || whole > 365.0 * 24 * 3600)
                throw std::runtime_error("ttl out of range");
            ttl = qint64(whole);
        }
        Json urls = Json::array();
        for (const Json& uri : *uris) {
            // One wrong element rejects the whole answer. Nothing has been stored yet at this
            // point, so the earlier cache entry remains for the fallback.
            if (!uri.is_string())
                throw std::runtime_error("uri is not a text");
            urls.push_back(uri);
        }
        const std::optional<std::string> username = textField(*answer, "username");
        const std::optional<std::string> credential = textField(*answer, "credential");
        if (!username || !credential)
            throw std::runtime_error("credentials are not texts");
        Json entry = Json::object();
        entry["urls"] = std::move(urls);
        entry["username"] = *username;
        entry["credential"] = *credential;
        // Answers of two calls' connections may cross; the last one wins the cache.
        const qint64 now = m_core.nowMs();
        m_turnEntry = std::move(entry);
        // An entry is renewed 300 seconds before it ends, so a call does not start on credentials
        // about to lapse. A ttl of 3600 is fresh for 3300 seconds and usable as a fallback until
        // 3600. Up to 360 the whole ttl counts as fresh, since the margin would leave little or
        // nothing.
        m_turnFreshUntil = now + (ttl > 360 ? ttl - 300 : ttl) * 1000;
        m_turnStaleUntil = now + ttl * 1000;
        m_core.log(QStringLiteral("call"), QStringLiteral("turn_creds_ok"), Json{{"ttl", ttl}});
        co_return withTurn(m_turnEntry);
    } catch (const std::exception&) {
        // The throws above and standard exceptions from the awaited calls end here, so a failed
        // fetch never stops a call from getting a server list.
        why = QStringLiteral("fetch_fail");
    }
    co_return staleTurnFallback(why);
}

Json CallGlue::staleTurnFallback(const QString& why)
{
    // The second limit applies here: an entry past its fresh period but before its ttl is still
    // offered. Past that, the STUN servers alone are returned, and the log tells a failed fetch
    // from an answer that was missing or unusable.
    if (m_turnEntry && m_turnStaleUntil && m_core.nowMs() < *m_turnStaleUntil) {
        m_core.log(QStringLiteral("call"), QStringLiteral("turn_creds_stale"), Json{{"why", why}});
        return withTurn(m_turnEntry);
    }
    m_core.log(QStringLiteral("call"),
        why == QStringLiteral("fetch_fail") ? QStringLiteral("turn_creds_fail")
                                            : QStringLiteral("turn_unavailable"));
    return withTurn(std::nullopt);
}

// --- the incoming-call surface and ring tones ---

QString CallGlue::callTitle(const std::optional<CallSession>& session) const
{
    const QString anonymous = m_upward.word("notif_call_title", kAnonymousCallTitle);
    // The name is withheld when there is no session, when the session is not to be shown, or when
    // the user hides peer identities. A contact without a name gets the same title.
    if (!session || !session->show || m_hidePeerIdentity)
        return anonymous;
    return m_upward.contactName(session->peer).value_or(anonymous);
}

void CallGlue::raiseSurface()
{
    // Done before the check for the app being in front, because the call screen must be able to
    // show over the lock screen in that case too. Only the notification is skipped.
    m_core.spawn(Keyguard::showWhenLocked(true));
    if (m_upward.appInFront())
        return;
    const std::optional<CallSession>& session = m_engine->session;
    const bool video = session ? session->video : false;
    const QString body = video
        ? m_upward.word("notif_incoming_video_call", PushService::kIncomingVideoCallText)
        : m_upward.word("notif_incoming_call", PushService::kIncomingCallText);
    m_core.spawn(PushService::showIncomingCall(callTitle(session), video, body));
}

void CallGlue::lowerSurface()
{
    m_core.spawn(PushService::cancelIncomingCall());
    // Lowering the surface also happens when a call is answered. In the connecting and active
    // phases the window stays above the lock screen; onEngineChange takes that back once the call
    // ends.
    const CallPhase phase = m_engine->phase;
    if (phase != CallPhase::connecting && phase != CallPhase::active)
        m_core.spawn(Keyguard::showWhenLocked(false));
}

QString CallGlue::ringtoneAssetFor(const QString& caller, bool show) const
{
    const QString standard = QString::fromLatin1(CallEngine::kRingtoneAsset);
    // A personal tone would give the caller away by ear, so hiding the identity also forces the
    // standard tone.
    if (!show || m_hidePeerIdentity)
        return standard;
    const QString name = m_contactRingtones.valueOr(caller, QString());
    if (!knownRingtones().contains(name))
        return standard;
    return QStringLiteral("audio/ring_") + name + QStringLiteral(".wav");
}

void CallGlue::setContactRingtone(const QString& peer, const QString& name)
{
    // "default" is stored as the absence of an entry, so the map holds only contacts with a tone
    // of their own. Other names are kept as given and checked when the tone is looked up.
    if (name == QStringLiteral("default"))
        m_contactRingtones.remove(peer);
    else
        m_contactRingtones.insert(peer, name);
    m_settings.writeLater(keys::contactRingtones, settings::stringMapText(m_contactRingtones));
    m_upward.changed();
}

// --- the call log ---

void CallGlue::recordCall(const CallSession& session, CallEndReason reason, qint64 durationSeconds)
{
    if (session.handledElsewhere) {
        // The call is in the log of the device that answered or declined it; here it was not missed.
        m_core.log(QStringLiteral("call"), QStringLiteral("handled_elsewhere"),
            Json{{"peer", shortId(session.peer)}});
        return;
    }
    CallLogEntry entry;
    entry.peer = session.peer;
    entry.video = session.video;
    entry.incoming = session.incoming;
    entry.reason = callEndReasonName(reason);
    entry.connected = session.connectedAt.has_value();
    entry.ts = m_core.nowMs();
    entry.duration = durationSeconds;
    // The failure is copied only for this reason, so entries that ended in another way carry none.
    if (reason == CallEndReason::failed)
        entry.failure = session.failure;
    appendLog(entry);
    // A call that failed after the user answered it was not missed.
    const bool missed = entry.incoming && !entry.connected && reason != CallEndReason::declined
        && reason != CallEndReason::failed;
    if (!missed || m_upward.appInFront())
        return;
    const QString body = session.video
        ? m_upward.word("notif_missed_video_call", PushService::kMissedVideoCallText)
        : m_upward.word("notif_missed_call", PushService::kMissedCallText);
    m_core.spawn(PushService::showMissedCall(callTitle(session), session.video, body));
}

// Logs an incoming call that never had a session here. Unlike recordCall it posts no notification,
// and the fields not set keep the defaults of CallLogEntry.
void CallGlue::recordUnreachableCall(const QString& peer, bool video)
{
    CallLogEntry entry;
    entry.peer = peer;
    entry.video = video;
    entry.incoming = true;
    entry.reason = callEndReasonName(CallEndReason::unreachable);
    entry.ts = m_core.nowMs();
    appendLog(entry);
}

// Lets one offer per stranger through in each window. No value means the offer is to be dropped; a
// number means it is admitted and tells how many were folded in that peer's previous window. Four
// offers, three in one window and one after it, give 0, none, none and 2.
std::optional<int> CallGlue::admitStrangerOffer(const QString& peer)
{
    // The monotonic clock keeps a change of the system time from stretching or cutting a window.
    const qint64 now = m_core.clock().monotonicMs();
    const auto expired = [now](const StrangerOffers& offers) {
        return now - offers.windowStartMs >= kStrangerOfferWindowMs;
    };
    auto it = m_strangerOffers.find(peer);
    if (it == m_strangerOffers.end()) {
        // The table is bounded, so many different senders cannot grow it without end. Expired
        // entries are removed only when it is full; if none can go, a new stranger is refused
        // while those already tracked keep their windows.
        if (m_strangerOffers.size() >= kMaxStrangersTracked) {
            m_strangerOffers.removeIf(
                [&](QHash<QString, StrangerOffers>::iterator entry) { return expired(entry.value()); });
            if (m_strangerOffers.size() >= kMaxStrangersTracked) {
                ++m_strangerOffersFolded;
                return std::nullopt;
            }
        }
        m_strangerOffers.insert(peer, StrangerOffers{now, 0});
        return 0;
    }
    // A folded offer leaves the window's start where it was, so a steady stream still gets one
    // offer through per window and cannot keep it closed.
    if (!expired(*it)) {
        ++it->folded;
        ++m_strangerOffersFolded;
        return std::nullopt;
    }
    const int folded = it->folded;
    *it = StrangerOffers{now, 0};
    return folded;
}

void CallGlue::appendLog(const CallLogEntry& entry)
{
    // Newest first, and without a row id: the entry is visible at once and insertLogRow fills in
    // the id later. The store generation is taken now, so the task can tell whether the store was
    // replaced meanwhile.
    m_callLog.prepend(entry);
    m_core.log(QStringLiteral("call"), QStringLiteral("logged"),
        Json{{"dir", entry.incoming ? "in" : "out"}, {"v", entry.video}, {"why", entry.reason},
            {"dur", entry.duration}});
    m_core.spawn(insertLogRow(entry, m_core.storeGeneration()));
    m_upward.changed();
}

QCoro::Task<void> CallGlue::insertLogRow(CallLogEntry entry, quint64 generation)
{
    const qint64 id = co_await m_messageStore.insertCallLog(entry.peer, entry.video, entry.incoming,
        entry.reason, entry.connected, entry.ts, entry.duration, entry.failure);
    // The store changed while the row was being written, so the id means nothing for the present
    // list and must not be attached to an entry in it.
    if (generation != m_core.storeGeneration())
        co_return;
    // Deleted while the row was being written: it goes now that its id is known, or it would come
    // back with the next start.
    for (qsizetype i = 0; i < m_callLogDeletedPending.size(); ++i) {
        if (sameCall(m_callLogDeletedPending[i], entry)) {
            m_callLogDeletedPending.removeAt(i);
            // A negative id stands for no row, so there is nothing to delete.
            if (id >= 0)
                co_await m_messageStore.deleteCallLogEntry(id);
            co_return;
        }
    }
    for (CallLogEntry& listed : m_callLog) {
        // Only entries still without an id are candidates. Two equal calls therefore get one id
        // each, and an id already given is not overwritten.
        if (!listed.id && sameCall(listed, entry)) {
            listed.id = id;
            co_return;
        }
    }
}

QCoro::Task<void> CallGlue::clearLog()
{
    m_callLog = QList<CallLogEntry>();
    // Rows still being inserted are written before the clearing runs: the database takes its work in
    // order.
    m_callLogDeletedPending.clear();
    co_await m_messageStore.clearCallLog();
    m_core.log(QStringLiteral("call"), QStringLiteral("log_cleared"));
    m_upward.changed();
}

QCoro::Task<void> CallGlue::deleteLogEntry(CallLogEntry entry)
{
    std::optional<CallLogEntry> removed;
    for (qsizetype i = 0; i < m_callLog.size(); ++i) {
        const CallLogEntry& listed = m_callLog[i];
        // The caller's copy may be older than the id. If it has none, the fields decide, and the
        // listed entry is still found even when its id has arrived since.
        const bool match = entry.id ? listed.id == entry.id : sameCall(listed, entry);
        if (match) {
            // Copied before removal, and the listed entry's id is used from here on, not the
            // caller's. A copy taken without an id can so still delete row 42 if the list has
            // learned that number.
            removed = listed;
            m_callLog.removeAt(i);
            break;
        }
    }
    if (removed) {
        // The row is still being written and cannot be addressed. The entry waits here until
        // insertLogRow gets the id and deletes the row itself.
        if (!removed->id)
            m_callLogDeletedPending.append(*removed);
        else if (*removed->id >= 0)
            co_await m_messageStore.deleteCallLogEntry(*removed->id);
    }
    m_upward.changed();
}

QCoro::Task<bool> CallGlue::loadLog(quint64 generation)
{
    const QList<DbRow> rows = co_await m_messageStore.loadCallLog();
    // False means the rows belong to a store no longer in use. The present list is then left
    // untouched, as it is cleared only after this check.
    if (generation != m_core.storeGeneration())
        co_return false;
    m_callLog.clear();
    for (const DbRow& row : rows) {
        try {
            m_callLog.append(CallLogEntry::fromRow(row));
        } catch (const std::exception&) {
            // A row that cannot be read is left out of the list.
        }
    }
    co_return true;
}

// --- the one-to-one engine's phases and the ring probe ---

void CallGlue::onEngineChange()
{
    const CallPhase phase = m_engine->phase;
    // The engine announces more than phase changes. The probe and the keyguard react only to a new
    // phase, while the announcement upward goes out each time.
    if (phase != m_lastPhase) {
        m_lastPhase = phase;
        syncRingProbe(phase);
        if (phase == CallPhase::ended || phase == CallPhase::idle)
            m_core.spawn(Keyguard::showWhenLocked(false));
    }
    m_upward.changed();
}

void CallGlue::syncRingProbe(CallPhase phase)
{
    if (phase != CallPhase::outgoing && phase != CallPhase::incoming) {
        m_ringProbeTimer.reset();
        return;
    }
    // A timer already running is kept, so a repeated call does not restart its interval.
    if (m_ringProbeTimer)
        return;
    // While a call rings, a relay link that died quietly would lose the answer: probe it.
    m_ringProbeTimer = std::make_unique<Timer>(m_clock);
    m_ringProbeTimer->startRepeating(kRingProbeMs, [this] { m_upward.probeLink(); });
}

// --- answering and notification actions ---

QCoro::Task<void> CallGlue::acceptIncoming()
{
    if (!m_engine->session || !m_engine->session->incoming)
        co_return;
    // With the setting on, the keyguard is not even asked and the call is accepted directly.
    if (!m_answerWithoutUnlock && co_await Keyguard::isLocked()) {
        m_core.log(QStringLiteral("call"), QStringLiteral("accept_unlock_prompt"));
        const bool dismissed = co_await Keyguard::dismiss();
        // The caller may hang up while the user unlocks. The phase is checked again after the
        // wait, so that a call that is over is not accepted.
        if (!dismissed || m_engine->phase != CallPhase::incoming)
            co_return;
    }
    co_await m_engine->accept();
}

void CallGlue::handleCallAction(const QString& action)
{
    if (action == QStringLiteral("decline")) {
        m_core.log(QStringLiteral("call"), QStringLiteral("notif_decline"));
        m_engine->reject();
        m_core.spawn(PushService::cancelIncomingCall());
    } else if (action == QStringLiteral("answer")) {
        m_core.log(QStringLiteral("call"), QStringLiteral("notif_answer"));
        // Goes through acceptIncoming and not straight to the engine, so the notification button
        // obeys the same unlock rule. Actions other than these two are ignored.
        m_core.spawn(acceptIncoming());
    }
}

// --- settings ---

QCoro::Task<void> CallGlue::setNoiseCancellation(bool on)
{
    // Set before the write is awaited, so the engine sees the new value at once. Listeners are
    // told after the write; the three setters below keep this order.
    m_noiseCancellation = on;
    co_await m_settings.write(keys::noiseCancel, settings::flagText(on));
    m_upward.changed();
}

QCoro::Task<void> CallGlue::setAnswerWithoutUnlock(bool on)
{
    m_answerWithoutUnlock = on;
    co_await m_settings.write(keys::answerNoUnlock, settings::flagText(on));
    m_core.log(QStringLiteral("call"),
        on ? QStringLiteral("answer_no_unlock_on") : QStringLiteral("answer_no_unlock_off"));
    m_upward.changed();
}

QCoro::Task<void> CallGlue::setHidePeerIdentity(bool on)
{
    m_hidePeerIdentity = on;
    co_await m_settings.write(keys::callHidePeerId, settings::flagText(on));
    m_core.log(
        QStringLiteral("call"), on ? QStringLiteral("hide_peer_id_on") : QStringLiteral("hide_peer_id_off"));
    m_upward.changed();
}

QCoro::Task<void> CallGlue::setHideMyIdentity(bool on)
{
    m_hideMyIdentity = on;
    co_await m_settings.write(keys::callHideMyId, settings::flagText(on));
    m_core.log(
        QStringLiteral("call"), on ? QStringLiteral("hide_my_id_on") : QStringLiteral("hide_my_id_off"));
    m_upward.changed();
}

// Reads the values one after another and announces nothing, so a caller that needs the views
// refreshed has to do that itself. Noise suppression is parsed by a different rule from the other
// flags.
QCoro::Task<void> CallGlue::loadSettings()
{
    using namespace settings;
    m_hideMyIdentity = flagOnlyOne(co_await m_secureStore._r(keys::callHideMyId));
    m_noiseCancellation = flagUnlessZero(co_await m_secureStore._r(keys::noiseCancel));
    m_hidePeerIdentity = flagOnlyOne(co_await m_secureStore._r(keys::callHidePeerId));
    m_contactRingtones = ringtonesFrom(co_await m_secureStore._r(keys::contactRingtones));
    m_answerWithoutUnlock = flagOnlyOne(co_await m_secureStore._r(keys::answerNoUnlock));
}

// --- lifecycle ---

void CallGlue::forgetAccount()
{
    m_ringProbeTimer.reset();
    m_callLog.clear();
    m_strangerOffers.clear();
    m_contactRingtones.clear();
    m_turnEntry = std::nullopt;
    m_turnFreshUntil = std::nullopt;
    m_turnStaleUntil = std::nullopt;
}

void CallGlue::shutdown()
{
    // Stops only the repeating probe, whose callback uses this object. Ending running calls is the
    // work of endCalls.
    m_ringProbeTimer.reset();
}
