// The own invite link (the account's id and handle).
#include "state/app_state.h"

AppState::Text AppState::myInviteUri() const
{
    if (!m_accountId)
        return std::nullopt;
    return QuorvelInvite(*m_accountId, m_handle).toUri();
}
