// The user's decisions about other people: full and partial blocks, reports, verification by safety
// number, screen-capture protection asked of a peer, screenshot alerts, and the abusive-text
// safeguards. The immediate operations change memory, log and notify at once and save in the
// background; the asynchronous setters wait for their save first.
#include "state/app_state.h"

#include "core/codec.h"
#include "crypto/safety_number.h"
#include "diag/event_log.h"
#include "safety/abuse_guard.h"
#include "state/settings_codec.h"
#include "state/state_text.h"

namespace {

using statetext::shortId;
using statetext::textAt;

QString blockFlagsText(const OrderedMap<int>& flags)
{
    Json out = Json::object();
    for (const auto& [account, mask] : flags)
        out[json::toStd(account)] = mask;
    return QString::fromUtf8(json::dump(out));
}

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

} // namespace

// --- blocking ---

void AppState::_saveBlocks(bool set, bool flags)
{
    if (set)
        _writeSettingLater(key(secure_keys::blocked), settings::stringSetText(m_blockedContacts));
    if (flags)
        _writeSettingLater(key(secure_keys::blockFlags), blockFlagsText(m_blockFlags));
}

void AppState::setBlocked(const QString& account, bool on)
{
    if (on) {
        // A full block is stronger than every partial bit: the bits go.
        m_blockedContacts.insert(account);
        m_blockFlags.remove(account);
        _saveBlocks(true, true);
    } else {
        m_blockedContacts.remove(account);
        _saveBlocks(true, false);
    }
    m_core->log(QStringLiteral("trust"), on ? QStringLiteral("blocked") : QStringLiteral("unblocked"),
        Json{{"acct", shortId(account)}});
    notifyListeners();
}

void AppState::setBlockFlag(const QString& account, int bit, bool on)
{
    if (bit != kBlockMessages && bit != kBlockAudio && bit != kBlockVideo)
        return;
    const int mask = on ? (flagsFor(account) | bit) : (flagsFor(account) & ~bit);
    if (mask == (kBlockMessages | kBlockAudio | kBlockVideo)) {
        // All three parts blocked is a full block: the chat goes to the blocked section and nothing
        // is sent to the peer any more.
        setBlocked(account, true);
        return;
    }
    if (mask != 0) {
        m_blockFlags.insert(account, mask);
        // Choosing a partial block on a fully blocked peer turns the full block into that one.
        if (m_blockedContacts.remove(account))
            _saveBlocks(true, false);
    } else {
        m_blockFlags.remove(account);
    }
    _saveBlocks(false, true);
    m_core->log(QStringLiteral("trust"), QStringLiteral("block_flags"),
        Json{{"acct", shortId(account)}, {"f", mask}});
    notifyListeners();
}

void AppState::clearAllBlocks(const QString& account)
{
    m_blockedContacts.remove(account);
    m_blockFlags.remove(account);
    _saveBlocks(true, true);
    m_core->log(QStringLiteral("trust"), QStringLiteral("unblocked"), Json{{"acct", shortId(account)}});
    notifyListeners();
}

void AppState::reportContact(const QString& account, const QString& reason)
{
    // Kept on this device: nothing goes to the relay.
    m_core->log(QStringLiteral("trust"), QStringLiteral("reported"),
        Json{{"acct", shortId(account)}, {"reason", reason}});
    setBlocked(account, true);
}

// --- verification ---

QCoro::Task<AppState::Text> AppState::computeSafetyNumber(QString peer)
{
    const std::optional<QuorvelIdentity>& own = m_identity ? m_identity : m_localIdentity;
    if (!own || peer.isEmpty())
        co_return std::nullopt;
    const QString ownId = m_accountId.value_or(own->fingerprint());
    const QByteArray ownKey = own->identityPub();
    Text peerKey = m_peerIdKeys.value(peer);
    if (!peerKey && m_connectedMode) {
        // First use: the key the relay publishes for the peer, learnt as a session would.
        try {
            const Json bundle = co_await RelayApi(m_relayUrl).fetchBundle(peer);
            if (const Text fetched = textAt(bundle, "identity_key")) {
                learnPeerIdKey(peer, fetched);
                peerKey = m_peerIdKeys.value(peer);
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

void AppState::setVerified(const QString& account, bool on)
{
    if (on)
        m_verifiedContacts.insert(account);
    else
        m_verifiedContacts.remove(account);
    _writeSettingLater(key(secure_keys::verified), settings::stringSetText(m_verifiedContacts));
    m_core->log(QStringLiteral("trust"), on ? QStringLiteral("verified") : QStringLiteral("unverified"));
    notifyListeners();
}

// --- screen-capture protection ---

void AppState::setProtectOutgoing(const QString& conversationId, bool on)
{
    const Conversation* conversation = conversationById(conversationId);
    if (!conversation || conversation->group || !conversation->contact.accountId)
        return;
    const QString peer = *conversation->contact.accountId;
    if (on)
        m_protectedByMe.insert(peer);
    else
        m_protectedByMe.remove(peer);
    _writeSettingLater(key(secure_keys::protectedByMe), settings::stringSetText(m_protectedByMe));
    m_core->log(QStringLiteral("trust"), on ? QStringLiteral("protect_on") : QStringLiteral("protect_off"),
        Json{{"acct", shortId(peer)}});
    notifyListeners();
    // Until the peer has it, the wish waits for the next join: the screen already shows it as set.
    m_protectPending.insert(peer, on);
    m_core->spawn(_sendProtect(conversationId, peer, on));
}

QCoro::Task<void> AppState::_sendProtect(QString conversationId, QString peer, bool on)
{
    if (!m_channel)
        co_return;
    Json control{{"op", "protect"}, {"on", on}};
    const bool sent = co_await _sendControlLocal(conversationId, std::move(control));
    // A later change meanwhile is the one still owed.
    if (sent && m_protectPending.value(peer) == on)
        m_protectPending.remove(peer);
}

QCoro::Task<void> AppState::_sendPendingProtect()
{
    const OrderedMap<bool> pending = m_protectPending;
    for (const auto& [peer, on] : pending) {
        const Conversation* conversation = findConnected(peer);
        if (!conversation) {
            m_protectPending.remove(peer);
            continue;
        }
        co_await _sendProtect(conversation->contact.id, peer, on);
    }
}

QCoro::Task<void> AppState::setProtectAll(bool on)
{
    m_protectDefault = on;
    co_await _writeSetting(key(secure_keys::protectDefault), settings::flagText(on));
    QStringList changed;
    for (const Conversation& conversation : m_conversations) {
        if (!conversation.group && conversation.contact.accountId
            && isProtectedByMe(conversation.contact.accountId) != on)
            changed.append(conversation.contact.id);
    }
    for (const QString& id : changed)
        setProtectOutgoing(id, on);
    m_core->log(QStringLiteral("trust"), on ? QStringLiteral("protect_all_on") : QStringLiteral("protect_all_off"),
        Json{{"n", m_conversations.size()}});
    notifyListeners();
}

bool AppState::shouldSecure(const QString& conversationId) const
{
    for (const Conversation& conversation : m_conversations) {
        if (conversation.contact.id == conversationId)
            return !conversation.group && isProtectedByPeer(conversation.contact.accountId);
    }
    return false;
}

void AppState::notifyPeerOfScreenshot(const QString& conversationId)
{
    const Conversation* conversation = conversationById(conversationId);
    if (!conversation || conversation->group || !isProtectedByPeer(conversation->contact.accountId))
        return;
    m_core->log(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert"),
        Json{{"acct", shortId(*conversation->contact.accountId)}});
    m_core->spawn(_sendControl(conversationId, Json{{"op", "sshot"}}));
}

void AppState::clearScreenshotAlert()
{
    if (!m_screenshotAlert)
        return;
    m_screenshotAlert.reset();
    notifyListeners();
}

// --- abusive-text safeguards ---

bool AppState::shouldBlurAbusive(const Text& peer, const Message& message) const
{
    if (!m_safetyBlur || message.mine || message.deleted || message.mediaKind != MediaKind::none
        || message.viewOnce)
        return false;
    if (m_revealedFlagged.contains(message.id))
        return false;
    if (peer && m_safetyMutedChats.contains(*peer))
        return false;
    return AbuseGuard::instance().flags(message.text);
}

QCoro::Task<void> AppState::muteSafetyChat(QString peer)
{
    m_safetyMutedChats.insert(peer);
    const QString joined = m_safetyMutedChats.values().join(QLatin1Char(','));
    co_await _writeSetting(key(secure_keys::safetyMuted), joined);
    m_core->log(QStringLiteral("safety"), QStringLiteral("chat_muted"), Json::object());
    notifyListeners();
}

void AppState::revealFlagged(const QString& messageId)
{
    m_revealedFlagged.insert(messageId);
    m_core->log(QStringLiteral("safety"), QStringLiteral("revealed"), Json::object());
    notifyListeners();
}

QCoro::Task<void> AppState::setSafetyBlur(bool on)
{
    m_safetyBlur = on;
    co_await _writeSetting(key(secure_keys::safetyBlur), settings::flagText(on));
    m_core->log(QStringLiteral("safety"), QStringLiteral("blur_set"), Json{{"on", on}});
    notifyListeners();
}

QCoro::Task<void> AppState::setSafetyNudge(bool on)
{
    m_safetyNudge = on;
    co_await _writeSetting(key(secure_keys::safetyNudge), settings::flagText(on));
    m_core->log(QStringLiteral("safety"), QStringLiteral("nudge_set"), Json{{"on", on}});
    notifyListeners();
}

void AppState::logSafety(const Json& data)
{
    m_core->log(QStringLiteral("safety"), QStringLiteral("send_nudge"), data);
}
