// Call glue: the call engines' callbacks, notification call actions and the call log.
#include "state/app_state.h"

void AppState::_handleCallAction(const QString& action)
{
    // Answering and declining from a notification come with the call glue.
    Q_UNUSED(action);
}

void AppState::_sendCallCtl(const QString& peer, const Json& control)
{
    // Call signalling is sealed like any control message: it comes with the sending concern and the
    // call glue. Until then nothing leaves.
    Q_UNUSED(peer);
    Q_UNUSED(control);
}

void AppState::_sendGroupCallCtl(const QString& groupId, const Json& control, const Text& wake)
{
    Q_UNUSED(groupId);
    Q_UNUSED(control);
    Q_UNUSED(wake);
}

QCoro::Task<Json> AppState::_callIceServers()
{
    // The relay's TURN credentials come with the call glue; an empty list lets the engines use their
    // fallback servers.
    co_return Json::array();
}

void AppState::_raiseCallSurface() { }

void AppState::_lowerCallSurface() { }

void AppState::_recordCall(const CallSession& session, CallEndReason reason, qint64 durationSeconds)
{
    Q_UNUSED(session);
    Q_UNUSED(reason);
    Q_UNUSED(durationSeconds);
}

QString AppState::_ringtoneAssetFor(const QString& caller, bool show)
{
    Q_UNUSED(caller);
    Q_UNUSED(show);
    return QString::fromLatin1(CallEngine::kRingtoneAsset);
}

void AppState::_onCallEngineChange()
{
    m_lastCallPhase = m_callEngine->phase;
    notifyListeners();
}
