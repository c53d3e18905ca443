// The application state's side of its own devices: the account part
// of linking (the new device adopts the relay, the phrase and the handle it was handed), and the
// account sessions restarted once a device is gone.
#include "state/app_state.h"
#include "state/app_state_parts.h"
#include "state/state_text.h"

#include "diag/event_log.h"

#include <QUrl>

namespace {

using statetext::errorText;

} // namespace

// --- the account part of linking: the new device takes over what the other one handed it ---

QCoro::Task<AppState::Text> AppState::_restoreFromLink(ProvisionPayload payload)
{
    try {
        if (payload.relay && *payload.relay != m_relay->url()) {
            m_relay->setUrlUnsaved(*payload.relay);
            co_await m_secureStore->saveRelayUrl(m_relay->url());
            m_core->log(QStringLiteral("device"), QStringLiteral("link_adopt_relay"),
                Json{{"host", QUrl(m_relay->url()).host()}});
        }
        co_await m_secureStore->saveLinkedDevice();
        if (!m_relay->connectedMode()) {
            m_relay->setConnectedModeUnsaved(true);
            co_await m_secureStore->saveConnected(true);
            m_core->log(QStringLiteral("relay"), QStringLiteral("connect_on"), Json{{"why", "device_link"}});
        }
    } catch (const std::exception& error) {
        m_core->log(
            QStringLiteral("error"), QStringLiteral("link_restore_fail"), Json{{"err", errorText(error)}});
        co_return errorText(error);
    }

    const Text refusal = co_await restoreFromPhrase(payload.phrase);
    if (refusal)
        m_core->log(QStringLiteral("error"), QStringLiteral("link_restore_fail"), Json{{"err", *refusal}});
    co_return refusal;
}

QCoro::Task<void> AppState::_adoptLinkedHandle(Text handle)
{
    if (handle && !handle->isEmpty() && (!m_account->handle() || m_account->handle()->isEmpty())) {
        m_account->setStoredHandle(handle);
        co_await m_secureStore->saveHandle(*handle);
        m_changes->post(ChangeKind::account);
        notifyListeners();
    }
}

void AppState::_restartAccountSessions()
{
    // Every device of the account shares its identity, so any of them may have started the account
    // session a contact holds with it. Once one of them is gone, a contact may hold the gone device's
    // session: the next message to each contact starts one afresh, which the contact takes in and
    // answers on, so that its answers open here.
    OrderedSet peers;
    for (const Conversation& conversation : m_conversations->all()) {
        if (conversation.group) {
            for (const QString& member : conversation.group->members) {
                if (member != m_account->accountId())
                    peers.insert(member);
            }
        } else if (conversation.hasAccount()) {
            peers.insert(*conversation.contact.accountId);
        }
    }
    m_peers->restartAccountSessions(peers);
}

// --- this device removed by the account ---

void AppState::_onDeviceRemoved()
{
    m_devices->forgetRegistration();
    // Also what is written from now on: the channel that would send it never joins again.
    m_outbox->refuseSends(QStringLiteral("device_removed"), QString::fromUtf8(kRemovedNoticeText));
}

QCoro::Task<void> AppState::restoreRemovedDevice()
{
    if (!m_relay->deviceRemoved())
        co_return;
    // The removed device id is refused for good: this device comes back under a new one, as a new
    // device of the account (which the relay may refuse when the account is full).
    co_await m_devices->forgetDeviceSeed();
    m_relay->clearDeviceRemoved();
    m_outbox->acceptSends();
    m_core->log(QStringLiteral("device"), QStringLiteral("restore_removed"));
    m_changes->post(ChangeKind::account | ChangeKind::connection);
    notifyListeners();
    co_await m_relay->connectChannel();
}

void AppState::restoreRemovedDeviceLater()
{
    m_core->spawn(restoreRemovedDevice());
}
