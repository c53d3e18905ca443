// Call glue: the call engines' callbacks (signalling sealed through the relay, the ICE servers with the
// relay's TURN credentials, the incoming-call surface, ring tones, the call log), answering and the
// notification call actions, and the call settings.
#include "state/app_state.h"

#include "calls/ice_config.h"
#include "core/clock.h"
#include "platform/keyguard.h"
#include "push/push_service.h"
#include "state/payload_codec.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

#include <cmath>

namespace {

using statetext::shortId;

namespace keys = secure_keys;

// The names for which _ringtoneAssetFor will build an asset path; any other stored name gets the
// standard tone.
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
    // Used while a log entry has no row id yet, which is the time between _recordCall and the end
    // of its insert. The id is left out because one side may have it and the other not.
    return a.peer == b.peer && a.video == b.video && a.incoming == b.incoming && a.reason == b.reason
        && a.connected == b.connected && a.ts == b.ts && a.duration == b.duration;
}

// The STUN servers are always in the list; without a TURN entry they are all the call gets.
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

// --- signalling ---

void AppState::_sendCallCtl(const QString& peer, const Json& control)
{
    // Without a connected conversation or a channel the control is dropped silently; nothing is
    // queued for later.
    const Conversation* conversation = findConnected(peer);
    if (!conversation || !m_channel)
        return;
    m_core->spawn(_sendControl(conversation->contact.id, control, QStringLiteral("call")));
}

// Sends a group call control to the other members. Nothing goes out unless this account is a
// member and the group has not ended.
void AppState::_sendGroupCallCtl(const QString& groupId, const Json& control, const Text& wake)
{
    const Conversation* conversation = _groupConvo(groupId);
    if (!conversation || !conversation->group || !m_accountId || !m_channel)
        return;
    const Group& group = *conversation->group;
    if (!group.isMember(*m_accountId) || group.ended)
        return;
    Json ctl = Json::object();
    ctl["op"] = "gcall";
    // The control's own fields are laid beside "op". They are copied after it, so an "op" inside
    // the control would replace "gcall".
    for (const auto& [key, value] : control.items())
        ctl[key] = value;
    Json body = Json::object();
    // The address carries the epoch as well as the group id, both read from the group as it stands
    // now.
    body["grp"] = PayloadCodec::groupAddress(payload::GroupAddress{group.gid, group.epoch});
    body["ctl"] = std::move(ctl);
    // The lambda captures nothing and takes everything as parameters, which are kept in the
    // coroutine's frame. Captures would die with the temporary lambda at the end of this
    // statement, while the fan-out is still running.
    m_core->spawn([](AppState* self, QStringList members, QByteArray bytes,
               QString wakeHint) -> QCoro::Task<void> {
        co_await self->_groupFanOut(std::move(members), std::move(bytes), std::move(wakeHint));
    }(this, group.othersExcept(*m_accountId), PayloadCodec::bytes(body),
                                     wake.value_or(QStringLiteral("none"))));
}

// --- ICE servers ---

QCoro::Task<Json> AppState::_callIceServers()
{
    // Fresh credentials are reused without asking the relay. Otherwise new ones are fetched, and
    // every failure on the way ends in _staleTurnFallback, so the caller still gets a server list.
    if (m_turnEntry && m_turnFreshUntil && m_core->nowMs() < *m_turnFreshUntil)
        co_return withTurn(m_turnEntry);
    QString why;
    try {
        const Text token = co_await m_secureStore->readToken();
        if (!token)
            co_return _staleTurnFallback(QStringLiteral("no_token"));
        const std::optional<Json> answer = co_await RelayApi(m_relayUrl).turnCredentials(*token);
        if (!answer || !answer->is_object())
            co_return _staleTurnFallback(QStringLiteral("unavailable"));
        const auto uris = answer->find("uris");
        if (uris == answer->end() || !uris->is_array() || uris->empty())
            co_return _staleTurnFallback(QStringLiteral("unavailable"));
        qint64 ttl = kTurnDefaultTtlSeconds;
        if (const auto it = answer->find("ttl"); it != answer->end()) {
            // The lifetime is checked as a double before the cast, since converting a value that
            // does not fit qint64 is undefined. A fraction is cut, 3600.9 to 3600, and the result
            // must lie between 0 and 365 days. An absent "ttl" keeps the default.
            if (!it->is_number() || !std::isfinite(it->get<double>()))
                throw std::runtime_error("ttl is not a number");
            const double whole = std::trunc(it->get<double>());
            if (whole < 0 || whole > 365.0 * 24 * 3600)
                throw std::runtime_error("ttl out of range");
            ttl = qint64(whole);
        }
        Json urls = Json::array();
        for (const Json& uri : *uris) {
            // One bad element rejects the whole answer. The cache is written only after all
            // checks, so the earlier entry is still there for the fallback.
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
        const qint64 now = m_core->nowMs();
        m_turnEntry = std::move(entry);
        // Longer lifetimes are renewed 300 seconds early. A ttl of 3600 is fresh for 3300 seconds
        // and usable as a fallback for 3600; a ttl of 360 or less has no margin and both times are
        // the same. With a ttl of 0 the entry is never reused.
        m_turnFreshUntil = now + (ttl > 360 ? ttl - 300 : ttl) * 1000;
        m_turnStaleUntil = now + ttl * 1000;
        m_core->log(QStringLiteral("call"), QStringLiteral("turn_creds_ok"), Json{{"ttl", ttl}});
        co_return withTurn(m_turnEntry);
    } catch (const std::exception&) {
        why = QStringLiteral("fetch_fail");
    }
    co_return _staleTurnFallback(why);
}

// The last resort of _callIceServers: the cached entry while its full lifetime lasts, otherwise
// STUN alone. With a ttl of 3600, a failed fetch 3400 seconds after the last good one still
// returns the old credentials.
Json AppState::_staleTurnFallback(const QString& why)
{
    if (m_turnEntry && m_turnStaleUntil && m_core->nowMs() < *m_turnStaleUntil) {
        m_core->log(QStringLiteral("call"), QStringLiteral("turn_creds_stale"), Json{{"why", why}});
        return withTurn(m_turnEntry);
    }
    // Only a thrown error is logged as a failed fetch; a missing token or an unusable answer
    // counts as TURN being unavailable.
    m_core->log(QStringLiteral("call"),
        why == QStringLiteral("fetch_fail") ? QStringLiteral("turn_creds_fail")
                                            : QStringLiteral("turn_unavailable"));
    return withTurn(std::nullopt);
}

// --- the incoming-call surface and ring tones ---

QString AppState::_callTitle(const std::optional<CallSession>& session)
{
    const QString anonymous = QString::fromLatin1(kAnonymousCallTitle);
    // The name is withheld when there is no session, when the session says not to show it, or when
    // the user hides callers. A peer without a connected conversation gets the same title.
    if (!session || !session->show || m_callHidePeerIdentity)
        return anonymous;
    const Conversation* conversation = findConnected(session->peer);
    return conversation ? contactDisplay(conversation->contact) : anonymous;
}

void AppState::_raiseCallSurface()
{
    m_core->spawn(Keyguard::showWhenLocked(true));
    // With the app in front no notification is posted; showing over the lock screen is asked for
    // either way.
    if (m_appInFront)
        return;
    const std::optional<CallSession>& session = m_callEngine->session;
    m_core->spawn(PushService::showIncomingCall(_callTitle(session), session ? session->video : false));
}

void AppState::_lowerCallSurface()
{
    m_core->spawn(PushService::cancelIncomingCall());
    const CallPhase phase = m_callEngine->phase;
    // The notification goes in any case, but a call that was just answered is connecting or active
    // and must stay visible over the lock screen.
    if (phase != CallPhase::connecting && phase != CallPhase::active)
        m_core->spawn(Keyguard::showWhenLocked(false));
}

QString AppState::_ringtoneAssetFor(const QString& caller, bool show)
{
    const QString standard = QString::fromLatin1(CallEngine::kRingtoneAsset);
    // A personal tone would give the caller away by ear, so it follows the same rule as the title
    // in _callTitle.
    if (!show || m_callHidePeerIdentity)
        return standard;
    const QString name = m_contactRingtones.valueOr(caller, QString());
    // setContactRingtone stores names unchecked, so the check is made here, before the name
    // becomes part of a file path.
    if (!knownRingtones().contains(name))
        return standard;
    return QStringLiteral("audio/ring_") + name + QStringLiteral(".wav");
}

void AppState::setContactRingtone(const QString& peer, const QString& name)
{
    // "default" is not stored as a name: removing the entry makes _ringtoneAssetFor fall back to
    // the standard tone.
    if (name == QStringLiteral("default"))
        m_contactRingtones.remove(peer);
    else
        m_contactRingtones.insert(peer, name);
    _writeSettingLater(
        QString::fromLatin1(keys::contactRingtones), settings::stringMapText(m_contactRingtones));
    notifyListeners();
}

// --- the call log ---

void AppState::_recordCall(const CallSession& session, CallEndReason reason, qint64 durationSeconds)
{
    if (session.handledElsewhere) {
        // The call is in the log of the device that answered or declined it; here it was not missed.
        m_core->log(QStringLiteral("call"), QStringLiteral("handled_elsewhere"),
            Json{{"peer", shortId(session.peer)}});
        return;
    }
    // The entry starts without a row id. It is listed at once, newest first, and _insertCallLogRow
    // fills in the id when the database has answered.
    CallLogEntry entry;
    entry.peer = session.peer;
    entry.video = session.video;
    entry.incoming = session.incoming;
    entry.reason = callEndReasonName(reason);
    entry.connected = session.connectedAt.has_value();
    entry.ts = m_core->nowMs();
    entry.duration = durationSeconds;
    m_callLog.prepend(entry);
    m_core->log(QStringLiteral("call"), QStringLiteral("logged"),
        Json{{"dir", entry.incoming ? "in" : "out"}, {"v", entry.video}, {"why", entry.reason},
            {"dur", durationSeconds}});
    // A missed call is an incoming one that never connected and was not declined here. With the
    // app in front no notification is needed.
    if (entry.incoming && !entry.connected && reason != CallEndReason::declined && !m_appInFront)
        m_core->spawn(PushService::showMissedCall(_callTitle(session), session.video));
    // The store generation is read now, before the insert, so that the coroutine can tell whether
    // the store changed while it waited.
    m_core->spawn(_insertCallLogRow(entry, m_core->storeGeneration()));
    notifyListeners();
}

QCoro::Task<void> AppState::_insertCallLogRow(CallLogEntry entry, quint64 generation)
{
    const qint64 id = co_await m_messageStore->insertCallLog(
        entry.peer, entry.video, entry.incoming, entry.reason, entry.connected, entry.ts, entry.duration);
    // The store has changed since the call was recorded, so the id belongs to the earlier one and
    // must not be given to an entry of the present list.
    if (generation != m_core->storeGeneration())
        co_return;
    // Deleted while the row was being written: it goes now that its id is known, or it would come
    // back with the next start.
    for (qsizetype i = 0; i < m_callLogDeletedPending.size(); ++i) {
        if (sameCall(m_callLogDeletedPending[i], entry)) {
            m_callLogDeletedPending.removeAt(i);
            // A negative id stands for no row, so there is nothing to delete. The pending mark is
            // gone either way.
            if (id >= 0)
                co_await m_messageStore->deleteCallLogEntry(id);
            co_return;
        }
    }
    for (CallLogEntry& listed : m_callLog) {
        // Only an entry still without an id may take this one. If two identical calls are being
        // inserted, the first id goes to the first match and the second id to the other.
        if (!listed.id && sameCall(listed, entry)) {
            listed.id = id;
            co_return;
        }
    }
}

QCoro::Task<void> AppState::clearCallLog()
{
    // The list is emptied before the database is, so an insert that finishes afterwards finds
    // neither a listed entry nor a pending deletion and leaves memory alone.
    m_callLog = QList<CallLogEntry>();
    // Rows still being inserted are written before the clearing runs: the database takes its work in
    // order.
    m_callLogDeletedPending.clear();
    co_await m_messageStore->clearCallLog();
    m_core->log(QStringLiteral("call"), QStringLiteral("log_cleared"));
    notifyListeners();
}

// Removes one call from the list and from the database. If its row is still being written, the
// deletion is left to _insertCallLogRow.
QCoro::Task<void> AppState::deleteCallLogEntry(CallLogEntry entry)
{
    std::optional<CallLogEntry> removed;
    for (qsizetype i = 0; i < m_callLog.size(); ++i) {
        const CallLogEntry& listed = m_callLog[i];
        // A caller's copy may have been taken before the id arrived; it is then matched by its
        // fields, even against an entry that has its id by now.
        const bool match = entry.id ? listed.id == entry.id : sameCall(listed, entry);
        if (match) {
            // Copied before removeAt, which invalidates the reference. The copy also has the
            // listed id, which the caller's entry may lack.
            removed = listed;
            m_callLog.removeAt(i);
            break;
        }
    }
    if (removed) {
        // Without an id the row cannot be named yet, so the entry waits in the pending list until
        // its insert returns.
        if (!removed->id)
            m_callLogDeletedPending.append(*removed);
        else if (*removed->id >= 0)
            co_await m_messageStore->deleteCallLogEntry(*removed->id);
    }
    notifyListeners();
}

// --- the one-to-one engine's phases and the ring probe ---

void AppState::_onCallEngineChange()
{
    const CallPhase phase = m_callEngine->phase;
    // The engine also reports changes that leave the phase as it was. The probe and the lock
    // screen are touched only on a real change of phase, while listeners are told each time.
    if (phase != m_lastCallPhase) {
        m_lastCallPhase = phase;
        _syncRingProbe(phase);
        if (phase == CallPhase::ended || phase == CallPhase::idle)
            m_core->spawn(Keyguard::showWhenLocked(false));
    }
    notifyListeners();
}

void AppState::_syncRingProbe(CallPhase phase)
{
    // Any phase but the two ringing ones ends the probing; destroying the timer stops it.
    if (phase != CallPhase::outgoing && phase != CallPhase::incoming) {
        m_ringProbeTimer.reset();
        return;
    }
    // A timer that is already running is kept, so a repeated call does not restart its interval.
    if (m_ringProbeTimer)
        return;
    // While a call rings, a relay link that died quietly would lose the answer: probe it.
    m_ringProbeTimer = std::make_unique<Timer>(m_env.clock);
    m_ringProbeTimer->startRepeating(kRingProbeMs, [this] {
        // The channel is looked up at each tick, as it may be gone or replaced while the call
        // rings.
        if (m_channel)
            m_channel->probe();
    });
}

// --- answering and notification actions ---

QCoro::Task<void> AppState::acceptIncomingCall()
{
    // Does nothing for an outgoing call or when no call is left, as when a notification is tapped
    // too late.
    if (!m_callEngine->session || !m_callEngine->session->incoming)
        co_return;
    // The preference is tested first, so the lock state is not asked for when calls may be
    // answered without unlocking.
    if (!m_preferences->answerCallsWithoutUnlock() && co_await Keyguard::isLocked()) {
        m_core->log(QStringLiteral("call"), QStringLiteral("accept_unlock_prompt"));
        const bool dismissed = co_await Keyguard::dismiss();
        // The caller may have hung up while the unlock prompt was open, so the phase is checked
        // again before accepting.
        if (!dismissed || m_callEngine->phase != CallPhase::incoming)
            co_return;
    }
    co_await m_callEngine->accept();
}

// Handles the buttons of the call notification; an action other than "decline" or "answer" is
// ignored. Answering takes the same way as in the app, with its unlock check.
void AppState::_handleCallAction(const QString& action)
{
    if (action == QStringLiteral("decline")) {
        m_core->log(QStringLiteral("call"), QStringLiteral("notif_decline"));
        m_callEngine->reject();
        m_core->spawn(PushService::cancelIncomingCall());
    } else if (action == QStringLiteral("answer")) {
        m_core->log(QStringLiteral("call"), QStringLiteral("notif_answer"));
        m_core->spawn(acceptIncomingCall());
    }
}

// --- settings ---

QCoro::Task<void> AppState::setNoiseCancellation(bool on)
{
    // Changed in memory before the write suspends, so it takes effect at once; listeners are told
    // after the write. The two settings below follow the same order.
    m_noiseCancellation = on;
    co_await _writeSetting(QString::fromLatin1(keys::noiseCancel), settings::flagText(on));
    notifyListeners();
}

QCoro::Task<void> AppState::setCallHidePeerIdentity(bool on)
{
    // Read by _callTitle and _ringtoneAssetFor each time they run, so the next title or tone
    // follows the new choice without further steps.
    m_callHidePeerIdentity = on;
    co_await _writeSetting(QString::fromLatin1(keys::callHidePeerId), settings::flagText(on));
    m_core->log(QStringLiteral("call"), on ? QStringLiteral("hide_peer_id_on") : QStringLiteral("hide_peer_id_off"));
    notifyListeners();
}

QCoro::Task<void> AppState::setCallHideMyIdentity(bool on)
{
    m_callHideMyIdentity = on;
    co_await _writeSetting(QString::fromLatin1(keys::callHideMyId), settings::flagText(on));
    m_core->log(QStringLiteral("call"), on ? QStringLiteral("hide_my_id_on") : QStringLiteral("hide_my_id_off"));
    notifyListeners();
}
