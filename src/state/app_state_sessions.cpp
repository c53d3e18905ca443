// What the peer directory is built with.
#include "state/app_state.h"

PeerDirectory::Hooks AppState::_peerDirectoryHooks()
{
    PeerDirectory::Hooks hooks;
    // A handle shows in every list and conversation: an untyped notice.
    // A handle names the peer wherever it is shown: in the list, the headers, among the members.
    hooks.handlesChanged = [this] {
        m_changes->post(ChangeKind::contacts);
        notifyListeners();
    };
    hooks.fetchBundle = [this](QString peer) {
        // The relay's client lives for the whole fetch.
        return [](QString url, QString account) -> QCoro::Task<Json> {
            co_return co_await RelayApi(std::move(url)).fetchBundle(std::move(account));
        }(m_relay->url(), std::move(peer));
    };
    hooks.channel = [this] { return m_relay->channel(); };
    hooks.accountId = [this] { return m_account->accountId(); };
    hooks.ownDeviceRevoked
        = [this](const QString& device) { return m_devices->revokedDevices().contains(device); };
    hooks.dropVerification = [this](const QString& account) { m_trust->dropVerification(account); };
    hooks.replyWithDeviceList = [this](const QString& peer) { m_devices->replyWithDeviceList(peer); };
    return hooks;
}
