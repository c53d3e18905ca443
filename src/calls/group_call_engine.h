// The group call engine: group voice and video calls as a full mesh, one peer connection ("leg") per
// other participant, each negotiated pairwise through "gcall" controls that the application state
// wraps with the group header and seals to every other member. It keeps the table of calls known to
// run in the user's groups. It does not ring and writes no call log.
#pragma once

#include "calls/rtc_backend.h"
#include "calls/video_renderer.h"
#include "core/clock.h"
#include "core/json.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Index order is fixed.
enum class GroupCallPhase { idle, active };

// A call known to run in one group.
struct GroupCallInfo {
    QString cid;
    bool video = false;
    QStringList participants; // account ids, insertion order, no repeats

    void addParticipant(const QString& accountId)
    {
        if (!participants.contains(accountId))
            participants.append(accountId);
    }
};

struct GroupCallEngineOptions {
    Clock* clock = nullptr; // the process clock when none
    // Used when iceServers fails or gives an empty list; null: the first public STUN default.
    Json fallbackIceServers = Json(nullptr);
};

class GroupCallEngine : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kIceBatchMs = 250;
    static constexpr int kMaxVideoParticipants = 4;
    static constexpr int kMaxVoiceParticipants = 8;
    // How long a call whose participants all left is remembered, so that a late or replayed "invite"
    // or "join" of it does not bring it back; at most this many are remembered.
    static constexpr qint64 kRecentlyEndedMs = 10 * 60'000;
    static constexpr int kMaxRecentlyEnded = 64;

    // One other participant's connection.
    struct Leg {
        QString peer;
        std::shared_ptr<RtcPeerConnection> pc; // none while it is being created
        std::shared_ptr<VideoRenderer> renderer; // created when the first video track arrives
        std::shared_ptr<RtcMediaStream> remoteStream;
        bool connected = false;
        bool remoteDescriptionSet = false;
        std::vector<Json> pendingCandidates; // received, waiting for the remote description
        std::vector<Json> outgoingCandidates; // gathered, waiting for the next "ice"
        std::unique_ptr<Timer> flushTimer;
        bool creating = false; // the peer connection is being created
        bool offering = false; // this side's offer waits for its answer
    };

    struct Callbacks {
        std::function<void(const QString& groupId, const Json& control, std::optional<QString> wake)> sendCtl;
        std::function<QCoro::Task<Json>()> iceServers;
        std::function<void(const QString& category, const QString& action, std::optional<Json> data)> log;
        std::function<std::optional<QString>()> myAccountId;
    };

    using Options = GroupCallEngineOptions;

    GroupCallEngine(std::shared_ptr<RtcBackend> backend, Callbacks callbacks, Options options = {},
        QObject* parent = nullptr);
    ~GroupCallEngine() override;

    // Public state, read by the screens.
    QMap<QString, GroupCallInfo> calls; // group id -> call known to run there
    GroupCallPhase phase = GroupCallPhase::idle;
    std::optional<QString> gid;
    std::optional<QString> cid;
    bool video = false;
    bool muted = false;
    bool speakerOn = true;
    bool cameraOn = true;
    std::shared_ptr<VideoRenderer> localRenderer;
    std::vector<std::pair<QString, std::shared_ptr<Leg>>> legs; // insertion order

    QCoro::Task<bool> start(QString groupId, bool video);
    QCoro::Task<bool> join(QString groupId);
    QCoro::Task<void> leave();
    QCoro::Task<void> shutdown();
    QCoro::Task<void> handleCtl(QString sender, Json control);
    std::optional<GroupCallInfo> infoFor(const QString& groupId) const;
    int connectedCount() const;

    void toggleMute();
    void toggleCamera();
    void toggleSpeaker();
    QCoro::Task<void> flipCamera();

    static Json captureConstraints(bool video);

Q_SIGNALS:
    void changed();
    void legReady(const QString& peer);

private:
    struct Superseded : std::exception {
        const char* what() const noexcept override { return "leg superseded"; }
    };

    void notify() { Q_EMIT changed(); }
    void _log(const QString& action, std::optional<Json> data = std::nullopt, const QString& category = {});
    void _send(const QString& kind, Json extra = Json::object(), std::optional<QString> wake = std::nullopt);
    static QString _newCid();
    std::shared_ptr<Leg> _findLeg(const QString& peer) const;
    QCoro::Task<void> _openMedia(quint64 generation);
    void _teardown();
    QCoro::Task<std::shared_ptr<Leg>> _ensureLeg(QString peer, bool offering);
    QCoro::Task<void> _offerTo(QString peer);
    QCoro::Task<void> _onOffer(QString sender, Json control);
    QCoro::Task<void> _onAnswer(QString sender, Json control);
    void _onIce(const QString& sender, const Json& control);
    QCoro::Task<void> _drainIce(QString peer);
    void _flushIce(const QString& peer);
    void _closeLeg(const QString& peer);
    // Drops the group's entry (its participants all left) and remembers its call as ended.
    void _endCall(QMap<QString, GroupCallInfo>::iterator entry);
    bool _recentlyEnded(const QString& groupId, const QString& callId);
    Clock& clock() const { return m_clock ? *m_clock : Clock::instance(); }

    std::shared_ptr<RtcBackend> m_backend;
    Callbacks m_callbacks;
    Clock* m_clock;
    Json m_fallbackIceServers;
    std::shared_ptr<RtcMediaStream> _localStream;
    quint64 _generation = 0; // bumped by every teardown and every start or join
    bool _entering = false; // a start or join is opening the media
    struct EndedCall {
        QString gid;
        QString cid;
        qint64 atMs = 0; // monotonic
    };
    std::vector<EndedCall> _ended; // oldest first
};
