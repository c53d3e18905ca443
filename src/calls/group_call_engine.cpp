/*
 * Runs the user's part in a group call: opens the microphone and camera, keeps one peer connection
 * per other participant, and exchanges offers, answers and candidates through small JSON controls.
 * A member already in the call offers to each one whose "join" arrives, so the newcomer only
 * answers. Nearly every step suspends, and the call or a leg may be gone or replaced on resume.
 * Entering a call is therefore guarded by a generation number, and work on a leg by comparing its
 * pointer with the one now listed. State changes end in the changed signal, which the screens can
 * follow.
 */
#include "calls/group_call_engine.h"

#include "calls/call_bounds.h"
#include "calls/ice_config.h"
#include "core/codec.h"
#include "core/random.h"

#include <QCoroSignal>

#include <algorithm>
#include <exception>

namespace {

// Takes the pointer by value, so the coroutine keeps the connection alive until the close ends,
// although its callers have already dropped the leg. They do not await it, so an error would reach
// nobody and is swallowed here. Null is accepted.
QCoro::Task<void> closeQuietly(std::shared_ptr<RtcPeerConnection> pc)
{
    try {
        if (pc)
            co_await pc->close();
    } catch (...) {
    }
}

// A candidate that the connection rejects is dropped alone, and the rest of its batch still goes
// in. The connection must not be null.
QCoro::Task<void> addQuietly(std::shared_ptr<RtcPeerConnection> pc, RtcIceCandidate candidate)
{
    try {
        co_await pc->addCandidate(std::move(candidate));
    } catch (...) {
    }
}

// Owns the stream for as long as stopping takes, so the engine can forget it at once and open a
// new one. The stream must not be null.
QCoro::Task<void> stopStream(std::shared_ptr<RtcMediaStream> stream)
{
    try {
        for (const auto& track : stream->tracks())
            co_await track->stop();
        co_await stream->dispose();
    } catch (...) {
    }
}

// A missing key and a value that is not text both give nullopt, so callers need only one check for
// malformed input.
std::optional<QString> textOf(const Json& control, const char* key)
{
    auto it = control.find(key);
    if (it == control.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The length of a candidate's texts ("candidate" and "sdpMid"), read without copying them.
qint64 candidateBytes(const Json& cand)
{
    // Counts stored bytes, not characters. A missing or non-text value adds nothing: a "candidate"
    // of 120 bytes with an "sdpMid" of "0" gives 121, and without the "sdpMid" 120.
    qint64 bytes = 0;
    for (const char* key : {"candidate", "sdpMid"}) {
        const auto it = cand.find(key);
        if (it != cand.end() && it->is_string())
            bytes += qint64(it->get_ref<const std::string&>().size());
    }
    return bytes;
}

} // namespace

// A fallback that is not an array, such as the default null, becomes a list holding the first
// default STUN server. A given array is kept as it is, even an empty one.
GroupCallEngine::GroupCallEngine(
    std::shared_ptr<RtcBackend> backend, Callbacks callbacks, Options options, QObject* parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_callbacks(std::move(callbacks))
    , m_clock(options.clock)
    , m_fallbackIceServers(options.fallbackIceServers.is_array()
              ? options.fallbackIceServers
              : Json::array({ice::defaultStunServers().front()}))
{
}

// The handlers set in _ensureLeg capture this engine, and a connection can outlive it through
// another shared pointer. Detaching them keeps a late event from calling into a destroyed object.
GroupCallEngine::~GroupCallEngine()
{
    for (auto& [peer, leg] : legs)
        if (leg->pc)
            leg->pc->detachHandlers();
}

void GroupCallEngine::_log(const QString& action, std::optional<Json> data, const QString& category)
{
    if (m_callbacks.log)
        m_callbacks.log(category.isEmpty() ? QStringLiteral("gcall") : category, action, std::move(data));
}

// Addresses the control from the current gid and cid, so it must run before _teardown clears them;
// without them nothing is sent. Keys in extra are written last and would replace a fixed key of
// the same name.
void GroupCallEngine::_send(const QString& kind, Json extra, std::optional<QString> wake)
{
    if (!gid || !cid || !m_callbacks.sendCtl)
        return;
    Json control = Json::object();
    control["kind"] = kind;
    control["cid"] = *cid;
    control["gid"] = *gid;
    for (auto& [key, value] : extra.items())
        control[key] = value;
    m_callbacks.sendCtl(*gid, control, std::move(wake));
}

// Twelve random bytes are 96 bits, which base64url writes as exactly 16 characters without
// padding. Removing "=" matters only if the byte count stops being a multiple of three.
QString GroupCallEngine::_newCid()
{
    return codec::base64Url(rnd::bytes(12)).remove(QLatin1Char('='));
}

// Returns shared ownership, so a suspended coroutine can hold its leg after _closeLeg removed it.
// Comparing that pointer with a new lookup also tells a replaced leg from the old one, which the
// account id alone could not.
std::shared_ptr<GroupCallEngine::Leg> GroupCallEngine::_findLeg(const QString& peer) const
{
    for (const auto& [key, leg] : legs)
        if (key == peer)
            return leg;
    return nullptr;
}

// Gives a copy, which does not follow later changes to the table.
std::optional<GroupCallInfo> GroupCallEngine::infoFor(const QString& groupId) const
{
    auto it = calls.find(groupId);
    if (it == calls.end())
        return std::nullopt;
    return *it;
}

// Counts connections to others, not people: with three other members connected the result is 3,
// although four are in the call.
int GroupCallEngine::connectedCount() const
{
    int count = 0;
    for (const auto& [peer, leg] : legs)
        if (leg->connected)
            ++count;
    return count;
}

Json GroupCallEngine::captureConstraints(bool video)
{
    Json constraints = Json::object();
    constraints["audio"]
        = Json{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
    // The "ideal" values are wishes, so a camera that cannot give 960x540 at 20 frames may still
    // be opened with what it has. A voice call asks for no video at all.
    constraints["video"] = video ? Json{{"facingMode", "user"}, {"width", Json{{"ideal", 960}}},
                               {"height", Json{{"ideal", 540}}}, {"frameRate", Json{{"ideal", 20}}}}
                                 : Json(false);
    return constraints;
}

// ---- start, join, leave ----

QCoro::Task<void> GroupCallEngine::_openMedia(quint64 generation)
{
    // Fills _localStream and, for a video call, the local preview. The caller passes the
    // generation it took for this attempt and must have set the video flag first.
    if (!_localStream) {
        auto stream = co_await m_backend->getUserMedia(captureConstraints(video));
        // A leave, shutdown or other teardown came while the devices were opening. This stream
        // belongs to no call now, so it is stopped here; otherwise the microphone or camera would
        // stay in use.
        if (generation != _generation) {
            auto stop = stopStream(std::move(stream));
            throw Superseded();
        }
        _localStream = std::move(stream);
    }
    if (video) {
        localRenderer = std::make_shared<VideoRenderer>();
        localRenderer->initialize();
        localRenderer->setSource(_localStream);
    }
}

// Gives false without changing anything when there is no account, when a call is active or being
// entered, or when the group already has a known call, which has to be joined instead.
QCoro::Task<bool> GroupCallEngine::start(QString groupId, bool videoCall)
{
    const auto me = m_callbacks.myAccountId ? m_callbacks.myAccountId() : std::nullopt;
    if (!me || phase == GroupCallPhase::active || _entering || calls.contains(groupId))
        co_return false;
    // Marks this attempt. All state is set before the first suspension, so a second start or join
    // arriving meanwhile sees _entering and is refused.
    const quint64 generation = ++_generation;
    gid = groupId;
    cid = _newCid();
    video = videoCall;
    muted = false;
    speakerOn = true;
    cameraOn = true;
    _entering = true;
    std::exception_ptr failure;
    try {
        co_await _openMedia(generation);
    } catch (const Superseded&) {
        // Whoever raised the generation has already reset the state, and a newer attempt may have
        // filled it since. A teardown here would wipe that attempt's gid and cid.
        co_return false;
    } catch (...) {
        // The devices could not be opened: the engine stays idle and the caller gets the error.
        failure = std::current_exception();
    }
    if (failure) {
        // The error is held until the state is back to idle, so the caller can try again as soon
        // as it receives it.
        _teardown();
        std::rethrow_exception(failure);
    }
    _entering = false;
    // Another member's invite may have put a call in the table while the devices opened. This
    // start gives way to it, and as no invite was sent yet, nobody has to be told.
    if (generation != _generation || calls.contains(groupId)) {
        _teardown();
        co_return false;
    }
    GroupCallInfo info;
    info.cid = *cid;
    info.video = video;
    info.addParticipant(*me);
    calls.insert(groupId, info);
    phase = GroupCallPhase::active;
    // The "video" key is sent only when true; the receiving side reads its absence as a voice
    // call. This is the only control sent with a wake value.
    _send(QStringLiteral("invite"), video ? Json{{"video", true}} : Json::object(), QStringLiteral("call"));
    _log(QStringLiteral("start"), Json{{"cid", *cid}, {"video", video}});
    notify();
    co_return true;
}

QCoro::Task<bool> GroupCallEngine::join(QString groupId)
{
    const auto me = m_callbacks.myAccountId ? m_callbacks.myAccountId() : std::nullopt;
    if (!me || phase == GroupCallPhase::active || _entering || !calls.contains(groupId))
        co_return false;
    // A copy, because the table can change while the devices open. Its cid is compared afterwards
    // to see that the same call still runs.
    const GroupCallInfo info = calls.value(groupId);
    const int n = int(info.participants.size());
    // The count does not yet include the user: a video call with 3 participants admits a fourth,
    // and one with 4 is refused. Voice calls admit up to 8 in the same way.
    if ((info.video && n >= kMaxVideoParticipants) || (!info.video && n >= kMaxVoiceParticipants)) {
        _log(QStringLiteral("join_refused"), Json{{"why", "full"}, {"n", n}});
        co_return false;
    }
    const quint64 generation = ++_generation;
    gid = groupId;
    cid = info.cid;
    video = info.video;
    muted = false;
    speakerOn = true;
    cameraOn = true;
    _entering = true;
    std::exception_ptr failure;
    try {
        co_await _openMedia(generation);
    } catch (const Superseded&) {
        co_return false;
    } catch (...) {
        // The devices could not be opened: the engine stays idle and the caller gets the error.
        failure = std::current_exception();
    }
    if (failure) {
        _teardown();
        std::rethrow_exception(failure);
    }
    _entering = false;
    // The call may have ended or been replaced while the devices opened.
    if (generation != _generation || !calls.contains(groupId) || calls[groupId].cid != info.cid) {
        _teardown();
        co_return false;
    }
    calls[groupId].addParticipant(*me);
    phase = GroupCallPhase::active;
    // No leg is made here. Members in the call answer this control with an offer each, and
    // _onOffer builds the legs from those.
    _send(QStringLiteral("join"));
    _log(QStringLiteral("join"), Json{{"cid", *cid}, {"peers", calls[groupId].participants.size()}});
    notify();
    co_return true;
}

QCoro::Task<void> GroupCallEngine::leave()
{
    // While a start or join is still opening the devices the call has not been entered: nobody was
    // told of it, so nobody is told of a leave. The teardown makes the start or join give up.
    if (gid && cid && phase == GroupCallPhase::active) {
        _send(QStringLiteral("leave"));
        const auto me = m_callbacks.myAccountId ? m_callbacks.myAccountId() : std::nullopt;
        auto it = calls.find(*gid);
        // The table may already hold a different call for this group, which must not lose
        // participants because the user leaves this one. When the last participant goes, the call
        // is remembered as ended.
        if (me && it != calls.end() && it->cid == *cid) {
            it->participants.removeAll(*me);
            if (it->participants.isEmpty())
                _endCall(it);
        }
        _log(QStringLiteral("leave"), Json{{"cid", *cid}});
    }
    _teardown();
    co_return;
}

// Forgets all calls, running and ended, and sends no "leave". The table is cleared first, so the
// changed signal from the teardown already shows it empty.
QCoro::Task<void> GroupCallEngine::shutdown()
{
    calls.clear();
    _ended.clear();
    _teardown();
    co_return;
}

// Returns the engine to idle from any state, also halfway through entering a call. The table of
// known calls is kept, so a call that was left can be joined again.
void GroupCallEngine::_teardown()
{
    // Raised before anything is released, so that a suspended start, join or _ensureLeg finds
    // itself outdated when it resumes.
    ++_generation;
    _entering = false;
    // The ids are copied first because _closeLeg erases from legs, which would invalidate a loop
    // running over it.
    QStringList peers;
    for (const auto& [peer, leg] : legs)
        peers.append(peer);
    for (const auto& peer : peers)
        _closeLeg(peer);
    if (_localStream) {
        auto stop = stopStream(std::move(_localStream));
        _localStream.reset();
    }
    if (localRenderer) {
        localRenderer->setSource(nullptr);
        localRenderer->dispose();
        localRenderer.reset();
    }
    phase = GroupCallPhase::idle;
    gid.reset();
    cid.reset();
    video = false;
    notify();
}

// ---- receiving ----

void GroupCallEngine::_endCall(QMap<QString, GroupCallInfo>::iterator entry)
{
    // Key and cid are copied out before the erase, after which the caller's iterator is invalid
    // and must not be used again.
    _ended.push_back({entry.key(), entry->cid, clock().monotonicMs()});
    // A 65th entry pushes out the oldest, which stands first because entries are only appended.
    if (int(_ended.size()) > kMaxRecentlyEnded)
        _ended.erase(_ended.begin());
    calls.erase(entry);
}

// Drops expired entries before searching; one exactly 600,000 ms old still counts. Group and call
// id must both match, so a new call in the same group is not held back.
bool GroupCallEngine::_recentlyEnded(const QString& groupId, const QString& callId)
{
    const qint64 now = clock().monotonicMs();
    std::erase_if(_ended, [now](const EndedCall& ended) { return now - ended.atMs > kRecentlyEndedMs; });
    return std::any_of(_ended.begin(), _ended.end(),
        [&](const EndedCall& ended) { return ended.gid == groupId && ended.cid == callId; });
}

QCoro::Task<void> GroupCallEngine::handleCtl(QString sender, Json control)
{
    if (!control.is_object())
        co_return;
    const auto kind = textOf(control, "kind");
    const auto groupId = textOf(control, "gid");
    const auto callId = textOf(control, "cid");
    // Ids are checked before they can become keys or values in the table, so a malformed control
    // cannot leave an empty call id or an overlong id there.
    if (!kind || !groupId || !callId || callId->isEmpty() || callId->size() > callbounds::kMaxCallIdLength
        || groupId->size() > callbounds::kMaxCallIdLength)
        co_return;
    const auto me = m_callbacks.myAccountId ? m_callbacks.myAccountId() : std::nullopt;
    const bool inThisCall = phase == GroupCallPhase::active && cid == *callId && gid == *groupId;
    // The group the user is in keeps its call: another call named there is not it.
    const bool userInGroupCall = phase == GroupCallPhase::active && gid == *groupId;

    if (*kind == QLatin1String("invite")) {
        if (_recentlyEnded(*groupId, *callId) || (userInGroupCall && cid != *callId)) {
            _log(QStringLiteral("invite_ignored"), Json{{"cid", callId->left(6)}});
            co_return;
        }
        auto it = calls.find(*groupId);
        if (it != calls.end() && it->cid == *callId) {
            // The same call announced again (a retry or a replay) keeps who is in it.
            it->addParticipant(sender);
            notify();
            co_return;
        }
        GroupCallInfo info;
        info.cid = *callId;
        info.video
            = control.contains("video") && control["video"].is_boolean() && control["video"].get<bool>();
        info.addParticipant(sender);
        // Replaces another call known for the group. This is reached only when the user is not
        // active in that group, so the entry of a call in progress is not overwritten.
        calls.insert(*groupId, info);
        _log(QStringLiteral("invite_in"), Json{{"cid", *callId}, {"video", info.video}});
        notify();
    } else if (*kind == QLatin1String("join")) {
        auto it = calls.find(*groupId);
        if (it != calls.end() && it->cid != *callId)
            co_return; // a join for another call than the one known here
        if (it == calls.end()) {
            // With no entry, a join can itself make the call known, for instance when its invite
            // was missed. A call that ended recently is not revived this way.
            if (_recentlyEnded(*groupId, *callId) || userInGroupCall)
                co_return;
            GroupCallInfo info;
            info.cid = *callId;
            info.video = video;
            it = calls.insert(*groupId, info);
        }
        it->addParticipant(sender);
        // The user's own "join" coming back must not open a leg to the user.
        if (inThisCall && sender != me) {
            // A member joining again (after a restart, without "leave") gets a fresh leg.
            _closeLeg(sender);
            // Not awaited, so a slow negotiation with one newcomer does not hold up this control.
            // _offerTo handles its own errors.
            auto offer = _offerTo(sender);
        }
        notify();
    } else if (*kind == QLatin1String("leave")) {
        auto it = calls.find(*groupId);
        if (it != calls.end() && it->cid == *callId) {
            it->participants.removeAll(sender);
            if (it->participants.isEmpty())
                _endCall(it);
        }
        if (inThisCall) {
            _closeLeg(sender);
            // Looked up again, because _endCall above may have removed the entry and made the
            // earlier iterator invalid.
            const auto entry = calls.find(*groupId);
            const qsizetype left = entry == calls.end() ? 0 : entry->participants.size();
            // Being alone is only logged. The user stays in the call, and a later "join" gets an
            // offer as usual.
            if (left <= 1 && legs.empty())
                _log(QStringLiteral("last_out"), Json{{"cid", *callId}});
        }
        notify();
    } else if (*kind == QLatin1String("offer") || *kind == QLatin1String("answer")
        || *kind == QLatin1String("ice")) {
        // Controls go to the whole group, so "to" picks the one member meant. The others drop them
        // here.
        if (!inThisCall || !me || textOf(control, "to") != *me || sender == *me)
            co_return;
        // Only participants that joined this call may negotiate a leg with the user.
        const auto entry = calls.find(*groupId);
        if (entry == calls.end() || entry->cid != *callId || !entry->participants.contains(sender))
            co_return;
        if (*kind == QLatin1String("offer"))
            co_await _onOffer(sender, control);
        else if (*kind == QLatin1String("answer"))
            co_await _onAnswer(sender, control);
        else
            _onIce(sender, control);
    }
}

// ---- legs ----

QCoro::Task<std::shared_ptr<GroupCallEngine::Leg>> GroupCallEngine::_ensureLeg(QString peer, bool offering)
{
    // Gives the peer's leg with its connection set, creating what is lacking, or throws Superseded
    // once the leg is closed or replaced. Callers may run at the same time for one peer; only one
    // of them creates.
    auto leg = _findLeg(peer);
    if (leg && offering)
        leg->offering = true;
    // Another request is creating this leg's connection: wait for it, so that the leg ends with one.
    while (leg && !leg->pc && leg->creating) {
        // The signal fires for any peer, so the loop tests its condition again after each wake. If
        // the other request failed, creating is false and no connection exists, and this one goes
        // on to create it.
        auto ready = qCoro(this, &GroupCallEngine::legReady);
        co_await ready;
        if (_findLeg(peer) != leg)
            throw Superseded();
    }
    if (leg && leg->pc)
        co_return leg;

    // Listed before the first suspension, so that a second request finds it and candidates
    // arriving early have a queue to wait in.
    if (!leg) {
        leg = std::make_shared<Leg>();
        leg->peer = peer;
        leg->offering = offering;
        legs.emplace_back(peer, leg);
    }
    leg->creating = true;
    const quint64 generation = _generation;

    Json servers = Json::array();
    if (m_callbacks.iceServers) {
        try {
            servers = co_await m_callbacks.iceServers();
        } catch (...) {
            // A failed lookup is treated like an empty list, so the call goes on with the fallback
            // servers.
            servers = Json::array();
        }
    }
    if (!servers.is_array() || servers.empty())
        servers = m_fallbackIceServers;
    if (_findLeg(peer) != leg || generation != _generation)
        throw Superseded();

    Json configuration = Json::object();
    configuration["iceServers"] = servers;
    configuration["sdpSemantics"] = "unified-plan";
    std::shared_ptr<RtcPeerConnection> pc;
    try {
        pc = co_await m_backend->createPeerConnection(configuration);
    } catch (...) {
        // The leg stays listed without a connection. Clearing the flag before the signal lets a
        // waiting request take over the creation instead of waiting again.
        leg->creating = false;
        Q_EMIT legReady(peer);
        throw;
    }
    if (_findLeg(peer) != leg || generation != _generation) {
        // The leg was closed while the connection was being made, so _closeLeg had none to close;
        // it has to be closed here.
        auto close = closeQuietly(std::move(pc));
        throw Superseded();
    }
    leg->pc = pc;

    // A plain pointer, used only for comparison. A shared one captured in handlers that the
    // connection itself stores would keep the connection alive forever.
    RtcPeerConnection* const bound = pc.get();
    auto current = [this, peer, bound]() -> std::shared_ptr<Leg> {
        auto found = _findLeg(peer);
        return found && found->pc.get() == bound ? found : nullptr;
    };
    pc->onIceCandidate = [this, peer, current](const RtcIceCandidate& candidate) {
        auto found = current();
        // An empty candidate marks the end of gathering in WebRTC and carries no address, so it is
        // not sent.
        if (!found || !candidate.candidate || candidate.candidate->isEmpty())
            return;
        found->outgoingCandidates.push_back(candidate.toJson());
        // The first candidate starts the timer and later ones do not restart it. Candidates at 0,
        // 100 and 240 ms leave together at 250; one at 260 starts a batch that leaves at 510.
        if (!found->flushTimer) {
            found->flushTimer = std::make_unique<Timer>(m_clock);
            found->flushTimer->start(kIceBatchMs, [this, peer]() { _flushIce(peer); });
        }
    };
    pc->onConnectionState = [this, peer, current](RtcPeerConnectionState state) {
        auto found = current();
        if (!found)
            return;
        // Any state other than Connected counts as down, so a leg can go down and up again without
        // being rebuilt.
        const bool now = state == RtcPeerConnectionState::Connected;
        if (now != found->connected) {
            found->connected = now;
            _log(now ? QStringLiteral("leg_up") : QStringLiteral("leg_down"), Json{{"n", legs.size()}});
            notify();
        }
        // Only Failed removes the leg. The member stays among the participants, and a new "join"
        // or "offer" from them builds another leg.
        if (state == RtcPeerConnectionState::Failed) {
            _closeLeg(peer);
            notify();
        }
    };
    pc->onTrack = [this, current](std::shared_ptr<RtcMediaTrack> track,
                      std::vector<std::shared_ptr<RtcMediaStream>> streams) {
        auto found = current();
        if (!found || !track || track->kind() != QLatin1String("video") || streams.empty())
            return;
        found->remoteStream = streams.front();
        // Created once per leg and reused for later video tracks, so a screen holding it goes on
        // showing the right member.
        if (!found->renderer) {
            found->renderer = std::make_shared<VideoRenderer>();
            found->renderer->initialize();
        }
        found->renderer->setSource(found->remoteStream);
        notify();
    };

    if (_localStream) {
        // An own reference, because a teardown during addTrack empties _localStream while this
        // loop still uses its tracks. They are added before the leg is returned, so that the offer
        // or answer made next describes them.
        auto stream = _localStream;
        for (const auto& track : stream->tracks()) {
            co_await pc->addTrack(track, stream);
            if (_findLeg(peer) != leg)
                throw Superseded();
        }
    }
    leg->creating = false;
    Q_EMIT legReady(peer);
    co_return leg;
}

// Nobody awaits this, so errors end in the log. The leg is checked after each suspension; without
// that, an offer from a closed connection could reach a member who has a newer leg.
QCoro::Task<void> GroupCallEngine::_offerTo(QString peer)
{
    try {
        auto leg = co_await _ensureLeg(peer, true);
        auto pc = leg->pc;
        const RtcSessionDescription offer = co_await pc->createOffer(Json::object());
        if (_findLeg(peer) != leg)
            co_return;
        co_await pc->setLocalDescription(offer);
        if (_findLeg(peer) != leg)
            co_return;
        _send(QStringLiteral("offer"), Json{{"to", peer}, {"sdp", offer.toJson()}});
        _log(QStringLiteral("offer_out"), Json{{"legs", legs.size()}});
    } catch (const Superseded&) {
    } catch (const std::exception& error) {
        _log(QStringLiteral("gcall_offer_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
    }
}

QCoro::Task<void> GroupCallEngine::_onOffer(QString sender, Json control)
{
    const auto offer = RtcSessionDescription::fromControl(control, "offer");
    if (!offer || !callbounds::sdpHasUsableShape(offer->sdp))
        co_return;
    // Both sides offered at the same moment (two members joining together): the side with the smaller
    // account id keeps its offer, the other drops its own and answers.
    if (auto leg = _findLeg(sender); leg && leg->offering && !leg->remoteDescriptionSet) {
        const auto me = m_callbacks.myAccountId ? m_callbacks.myAccountId() : std::nullopt;
        // With ids "a1" and "b2", a1 ignores the offer from b2 and waits for its answer, while b2
        // closes its own leg and answers a1. Both sides compare the same two ids, so exactly one
        // offer survives.
        if (me && *me < sender)
            co_return;
        _closeLeg(sender);
    }
    try {
        // A leg that already has its remote description is reused, so a further offer from the
        // member renegotiates on the same connection.
        auto leg = co_await _ensureLeg(sender, false);
        auto pc = leg->pc;
        co_await pc->setRemoteDescription(*offer);
        if (_findLeg(sender) != leg)
            co_return;
        // Set before draining: from here _onIce hands new candidates straight to the connection,
        // and the queue stops growing while _drainIce works through it.
        leg->remoteDescriptionSet = true;
        co_await _drainIce(sender);
        if (_findLeg(sender) != leg)
            co_return;
        const RtcSessionDescription answer = co_await pc->createAnswer(Json::object());
        if (_findLeg(sender) != leg)
            co_return;
        co_await pc->setLocalDescription(answer);
        if (_findLeg(sender) != leg)
            co_return;
        _send(QStringLiteral("answer"), Json{{"to", sender}, {"sdp", answer.toJson()}});
        _log(QStringLiteral("answer_out"), Json{{"legs", legs.size()}});
    } catch (const Superseded&) {
    } catch (const std::exception& error) {
        _log(QStringLiteral("gcall_answer_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
    }
}

QCoro::Task<void> GroupCallEngine::_onAnswer(QString sender, Json control)
{
    const auto answer = RtcSessionDescription::fromControl(control, "answer");
    auto leg = _findLeg(sender);
    // An answer without a leg and connection has no offer behind it and is dropped.
    if (!answer || !leg || !leg->pc)
        co_return;
    auto pc = leg->pc;
    try {
        co_await pc->setRemoteDescription(*answer);
        if (_findLeg(sender) != leg)
            co_return;
        leg->remoteDescriptionSet = true;
        // The offer is settled, so a later offer from this member is no longer taken for a clash.
        // If setting the description throws, both flags stay as they were.
        leg->offering = false;
        co_await _drainIce(sender);
    } catch (const std::exception& error) {
        _log(QStringLiteral("gcall_answer_in_fail"), Json{{"err", QString::fromUtf8(error.what())}},
            QStringLiteral("error"));
    }
}

void GroupCallEngine::_onIce(const QString& sender, const Json& control)
{
    auto leg = _findLeg(sender);
    if (!leg)
        return;
    auto cands = control.find("cands");
    if (cands == control.end() || !cands->is_array())
        return;
    // What waits for the remote description is bounded like a ringing call's queue; more is dropped.
    qint64 pendingBytes = 0;
    for (const Json& queued : leg->pendingCandidates)
        pendingBytes += candidateBytes(queued);
    // Limits the work one control can cause, also when the description is set and nothing is
    // queued.
    const size_t taken = std::min(cands->size(), size_t(callbounds::kMaxQueuedCandidates));
    for (size_t i = 0; i < taken; ++i) {
        const Json& cand = (*cands)[i];
        if (!cand.is_object())
            continue;
        const qint64 bytes = candidateBytes(cand);
        if (bytes > callbounds::kMaxCandidateLength)
            continue;
        if (!leg->remoteDescriptionSet || !leg->pc) {
            // Skips the candidate without ending the loop, as a shorter one may still fit: with
            // 100 bytes left, one of 150 is dropped and a following one of 80 is kept.
            if (int(leg->pendingCandidates.size()) >= callbounds::kMaxQueuedCandidates
                || pendingBytes + bytes > callbounds::kMaxQueuedCandidateBytes)
                continue;
            pendingBytes += bytes;
            leg->pendingCandidates.push_back(cand);
        } else {
            auto add = addQuietly(leg->pc, RtcIceCandidate::fromJson(cand));
        }
    }
}

// Call it only after the remote description is set, since a connection cannot take candidates
// before that. An error goes to the caller, which logs it.
QCoro::Task<void> GroupCallEngine::_drainIce(QString peer)
{
    auto leg = _findLeg(peer);
    if (!leg || !leg->pc)
        co_return;
    auto pc = leg->pc;
    // A copy, because the queue can change or the leg can close during the awaits below. Only as
    // many entries as were copied are erased at the end, so one appended meanwhile would remain.
    const auto queued = leg->pendingCandidates;
    for (const auto& cand : queued) {
        co_await pc->addCandidate(RtcIceCandidate::fromJson(cand));
        if (_findLeg(peer) != leg)
            co_return;
    }
    leg->pendingCandidates.erase(
        leg->pendingCandidates.begin(), leg->pendingCandidates.begin() + qsizetype(queued.size()));
}

void GroupCallEngine::_flushIce(const QString& peer)
{
    auto leg = _findLeg(peer);
    if (!leg)
        return;
    // onIceCandidate starts a timer only when there is none, so without this reset no later batch
    // would be sent.
    leg->flushTimer.reset();
    if (leg->outgoingCandidates.empty() || !gid)
        return;
    Json cands = Json::array();
    for (const auto& cand : leg->outgoingCandidates)
        cands.push_back(cand);
    leg->outgoingCandidates.clear();
    _send(QStringLiteral("ice"), Json{{"to", peer}, {"cands", cands}});
}

// Closing an unknown peer does nothing. The changed signal is left to the caller, which often has
// more to update first.
void GroupCallEngine::_closeLeg(const QString& peer)
{
    auto it = std::find_if(legs.begin(), legs.end(), [&](const auto& entry) { return entry.first == peer; });
    if (it == legs.end())
        return;
    auto leg = it->second;
    // Erased before anything else, so that coroutines woken by the steps below no longer find the
    // leg and give up.
    legs.erase(it);
    leg->flushTimer.reset();
    if (leg->pc) {
        // Detached before closing, so that the state changes caused by the close do not come back
        // as events of a leg already removed.
        leg->pc->detachHandlers();
        auto close = closeQuietly(leg->pc);
    }
    if (leg->renderer) {
        leg->renderer->setSource(nullptr);
        leg->renderer->dispose();
    }
    // Anyone waiting for this leg's connection learns that it is gone.
    if (leg->creating)
        Q_EMIT legReady(peer);
}

// ---- toggles ----

void GroupCallEngine::toggleMute()
{
    // Tracks are switched off, not removed, so no leg has to be renegotiated. Each new start or
    // join begins unmuted.
    muted = !muted;
    if (_localStream)
        for (const auto& track : _localStream->audioTracks())
            track->setEnabled(!muted);
    notify();
}

void GroupCallEngine::toggleCamera()
{
    // A voice call has no camera track, so the flag stays untouched. In a video call the track is
    // only disabled, and turning it on again needs no new capture.
    if (!video)
        return;
    cameraOn = !cameraOn;
    if (_localStream)
        for (const auto& track : _localStream->videoTracks())
            track->setEnabled(cameraOn);
    notify();
}

// Changes only the flag and announces it; no track or leg is touched.
void GroupCallEngine::toggleSpeaker()
{
    speakerOn = !speakerOn;
    notify();
}

QCoro::Task<void> GroupCallEngine::flipCamera()
{
    co_return;
}
