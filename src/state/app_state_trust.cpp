// The safety number of a conversation: both identity keys, the peer's fetched from the relay on first
// use. It stays with the state because it needs the account's identity and the peers' keys; the
// verification mark it leads to is kept by the trust center.
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "core/codec.h"
#include "crypto/safety_number.h"
#include "state/state_text.h"

namespace {

using statetext::textAt;

} // namespace

QCoro::Task<AppState::Text> AppState::computeSafetyNumber(QString peer)
{
    const std::optional<QuorvelIdentity>& own
        = m_account->identity() ? m_account->identity() : m_account->localIdentity();
    if (!own || peer.isEmpty())
        co_return std::nullopt;
    const QString ownId = m_account->accountId().value_or(own->fingerprint());
    const QByteArray ownKey = own->identityPub();
    Text peerKey = m_peers->idKeys().value(peer);
    if (!peerKey && m_relay->connectedMode()) {
        // First use: the key the relay publishes for the peer, learnt as a session would.
        try {
            const Json bundle = co_await RelayApi(m_relay->url()).fetchBundle(peer);
            if (const Text fetched = textAt(bundle, "identity_key")) {
                m_peers->learnIdKey(peer, fetched);
                peerKey = m_peers->idKeys().value(peer);
            }
        } catch (const std::exception&) {
        }
    }
    if (!peerKey)
        co_return std::nullopt;
    const std::optional<QByteArray> peerBytes = codec::tryFromBase64(*peerKey);
    if (!peerBytes || peerBytes->isEmpty())
        co_return std::nullopt;
    try {
        co_return SafetyNumber::compute(ownId, ownKey, peer, *peerBytes);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}
