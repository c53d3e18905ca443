/*
 * Holds what this device has decided about its peers: who is blocked, verified, held back after a
 * key change or protected from screen capture, and when abusive text is blurred. load() and
 * loadSafety() fill the in-memory state from the secure store, and queries are answered from
 * memory. A change typically alters memory first, writes the complete new value through
 * m_settings, logs a shortened account id and calls changed(). Conversations and control messages
 * are reached through m_upward, and work that has to wait for a delivery is spawned on the core. A
 * protection wish stays in m_protectPending until its delivery succeeds, so it can be sent again
 * later.
 */
#include "state/sessions/trust_center.h"

#include "data/secure_store.h"
#include "platform/screen_security.h"
#include "safety/abuse_guard.h"
#include "state/account/settings_codec.h"
#include "state/state_core.h"
#include "state/state_text.h"

namespace {

using statetext::shortId;

// Writes one JSON object with the account as key and its mask as value; a single account "a" with
// mask 3 becomes {"a":3}, and an empty map becomes {}.
QString blockFlagsText(const OrderedMap<int>& flags)
{
    Json out = Json::object();
    for (const auto& [account, mask] : flags)
        out[json::toStd(account)] = mask;
    return QString::fromUtf8(json::dump(out));
}

} // namespace

// A null guard or screen object selects the shared instance. References are kept, not copies, so
// the objects passed in must outlive this one.
TrustCenter::TrustCenter(StateCore& core, SecureStore& secureStore, Upward& upward, AbuseGuard* abuseGuard,
    ScreenSecurity* screenSecurity)
    : m_core(core)
    , m_secureStore(secureStore)
    , m_settings(core, secureStore)
    , m_upward(upward)
    , m_abuseGuard(abuseGuard ? *abuseGuard : AbuseGuard::instance())
    , m_screenSecurity(screenSecurity ? *screenSecurity : ScreenSecurity::instance())
{
}

// --- loading and forgetting ---

QCoro::Task<void> TrustCenter::load()
{
    using namespace settings;
    namespace keys = secure_keys;
    // The reads run one after another and other code can run at each wait, so until the task
    // finishes some sets are loaded and others are not.
    m_verifiedContacts = stringSetFrom(co_await m_secureStore._r(keys::verified));
    m_keyChangeUnseen = stringSetFrom(co_await m_secureStore._r(keys::keyChangeUnseen));
    m_sendHeld = stringSetFrom(co_await m_secureStore._r(keys::sendHeld));
    m_blockedContacts = stringSetFrom(co_await m_secureStore._r(keys::blocked));
    m_blockFlags = blockFlagsFrom(co_await m_secureStore._r(keys::blockFlags));
    // A mask kept by an earlier version with all three parts set is the full block it means.
    for (const QString& account : m_blockFlags.keys()) {
        // Only the low three bits count: 7 becomes a full block, while 3 or 5 stays a partial one.
        if ((m_blockFlags.value(account).value_or(0) & 7) == 7) {
            m_blockFlags.remove(account);
            m_blockedContacts.insert(account);
        }
    }
    m_protectDefault = flagOnlyOne(co_await m_secureStore._r(keys::protectDefault));
    m_protectedByMe = stringSetFrom(co_await m_secureStore._r(keys::protectedByMe));
    m_protectedByPeer = stringSetFrom(co_await m_secureStore._r(keys::protectedByPeer));
}

QCoro::Task<void> TrustCenter::loadSafety()
{
    using namespace settings;
    namespace keys = secure_keys;
    m_safetyBlur = flagDefaultOn(co_await m_secureStore._r(keys::safetyBlur));
    m_safetyNudge = flagDefaultOn(co_await m_secureStore._r(keys::safetyNudge));
    m_safetyMutedChats = commaSetFrom(co_await m_secureStore._r(keys::safetyMuted));
}

// Clears memory only: no write is queued and changed() is not called.
void TrustCenter::reset()
{
    m_verifiedContacts.clear();
    m_keyChangeUnseen.clear();
    m_sendHeld.clear();
    m_blockedContacts.clear();
    m_blockFlags.clear();
    m_protectedByMe.clear();
    m_protectedByPeer.clear();
    m_screenshotAlert = std::nullopt;
    m_safetyMutedChats.clear();
    m_revealedFlagged.clear();
}

// --- blocking ---

void TrustCenter::saveBlocks(bool set, bool flags)
{
    // The two arguments name the entries the caller altered, so an untouched one is not rewritten.
    if (set)
        m_settings.writeLater(secure_keys::blocked, settings::stringSetText(m_blockedContacts));
    if (flags)
        m_settings.writeLater(secure_keys::blockFlags, blockFlagsText(m_blockFlags));
}

void TrustCenter::setBlocked(const QString& account, bool on)
{
    if (on) {
        // A full block is stronger than every partial bit: the bits go.
        m_blockedContacts.insert(account);
        m_blockFlags.remove(account);
        // Both entries are saved because both may have changed. Unblocking later does not bring
        // the earlier partial block back, as its bits are gone.
        saveBlocks(true, true);
    } else {
        m_blockedContacts.remove(account);
        saveBlocks(true, false);
    }
    m_core.log(QStringLiteral("trust"), on ? QStringLiteral("blocked") : QStringLiteral("unblocked"),
        Json{{"acct", shortId(account)}});
    changed();
}

void TrustCenter::setBlockFlag(const QString& account, int bit, bool on)
{
    // Any other bit is ignored without a write, a log line or a change signal.
    if (bit != kBlockMessages && bit != kBlockAudio && bit != kBlockVideo)
        return;
    // Only the given bit moves and the other parts stay: a mask of 1 with bit 2 turned on becomes
    // 3, and turning bit 1 off then leaves 2.
    const int mask = on ? (flagsFor(account) | bit) : (flagsFor(account) & ~bit);
    if (mask == (kBlockMessages | kBlockAudio | kBlockVideo)) {
        // All three parts blocked is a full block: the chat goes to the blocked section and nothing
        // is sent to the peer any more.
        setBlocked(account, true);
        // setBlocked has already saved, logged and signalled. Going on would put the full mask
        // into m_blockFlags beside the full block.
        return;
    }
    // A mask of zero removes the entry instead of being stored as 0.
    if (mask != 0) {
        m_blockFlags.insert(account, mask);
        // Choosing a partial block on a fully blocked peer turns the full block into that one.
        if (m_blockedContacts.remove(account))
            saveBlocks(true, false);
    } else {
        m_blockFlags.remove(account);
    }
    saveBlocks(false, true);
    m_core.log(QStringLiteral("trust"), QStringLiteral("block_flags"),
        Json{{"acct", shortId(account)}, {"f", mask}});
    changed();
}

// Lifts the full and the partial block together, whichever is set, where setBlocked with false
// lifts only the full one.
void TrustCenter::clearAllBlocks(const QString& account)
{
    m_blockedContacts.remove(account);
    m_blockFlags.remove(account);
    saveBlocks(true, true);
    m_core.log(QStringLiteral("trust"), QStringLiteral("unblocked"), Json{{"acct", shortId(account)}});
    changed();
}

void TrustCenter::reportContact(const QString& account, const QString& reason)
{
    // Kept on this device: nothing goes to the relay.
    m_core.log(QStringLiteral("trust"), QStringLiteral("reported"),
        Json{{"acct", shortId(account)}, {"reason", reason}});
    // The report ends in a full block; setBlocked does the saving and signals the change.
    setBlocked(account, true);
}

// --- verification ---

void TrustCenter::setVerified(const QString& account, bool on)
{
    if (on)
        m_verifiedContacts.insert(account);
    else
        m_verifiedContacts.remove(account);
    m_settings.writeLater(secure_keys::verified, settings::stringSetText(m_verifiedContacts));
    // Verifying the new number is the other answer to a held send.
    if (on && m_sendHeld.remove(account))
        m_settings.writeLater(secure_keys::sendHeld, settings::stringSetText(m_sendHeld));
    m_core.log(QStringLiteral("trust"), on ? QStringLiteral("verified") : QStringLiteral("unverified"));
    changed();
}

void TrustCenter::dropVerification(const QString& account)
{
    // An account that was not verified ends here, so repeated calls cause no write, log line or
    // signal.
    if (!m_verifiedContacts.remove(account))
        return;
    m_settings.writeLater(secure_keys::verified, settings::stringSetText(m_verifiedContacts));
    m_core.log(QStringLiteral("trust"), QStringLiteral("verify_dropped"), Json{{"acct", shortId(account)}});
    changed();
}

// --- a changed identity key ---

void TrustCenter::identityChanged(const QString& account)
{
    // Must be read before dropVerification, which removes the account from the verified set; read
    // afterwards it would be false and no send would be held.
    const bool wasVerified = isVerified(account);
    dropVerification(account);
    m_keyChangeUnseen.insert(account);
    m_settings.writeLater(secure_keys::keyChangeUnseen, settings::stringSetText(m_keyChangeUnseen));
    // Only a peer that was verified gets its sends held; others just get the unseen mark. A second
    // key change while held finds the peer unverified and logs "held" as false, but the account
    // stays in m_sendHeld until it is released, verified again or reset.
    if (wasVerified) {
        m_sendHeld.insert(account);
        m_settings.writeLater(secure_keys::sendHeld, settings::stringSetText(m_sendHeld));
    }
    m_core.log(QStringLiteral("security"), QStringLiteral("idkey_change"),
        Json{{"acct", shortId(account)}, {"held", wasVerified}});
    // Without a connected conversation only the notice is left out; the marks above are already
    // set.
    if (const Conversation* conversation = m_upward.connectedConversation(account)) {
        m_upward.insertSystemNotice(conversation->contact.id,
            m_upward.contactDisplay(conversation->contact) + QStringLiteral("'s safety number has changed"));
    }
    changed();
}

// Lets sends go on without verifying the new number; the account stays unverified.
void TrustCenter::releaseHeldSend(const QString& account)
{
    if (!m_sendHeld.remove(account))
        return;
    m_settings.writeLater(secure_keys::sendHeld, settings::stringSetText(m_sendHeld));
    m_core.log(
        QStringLiteral("trust"), QStringLiteral("held_send_released"), Json{{"acct", shortId(account)}});
    changed();
}

// Clears the unseen mark only. A held send stays held, since seeing the change is not an answer to
// it.
void TrustCenter::seeKeyChange(const QString& account)
{
    if (!m_keyChangeUnseen.remove(account))
        return;
    m_settings.writeLater(secure_keys::keyChangeUnseen, settings::stringSetText(m_keyChangeUnseen));
    changed();
}

// --- screen-capture protection ---

void TrustCenter::setProtectOutgoing(const QString& conversationId, bool on)
{
    const Conversation* conversation = m_upward.conversationFor(conversationId);
    // Protection is kept by account id, so groups and contacts without an id are left alone.
    if (!conversation || conversation->group || !conversation->contact.accountId)
        return;
    // A copy, so the uses after changed() do not depend on the conversation still being there.
    const QString peer = *conversation->contact.accountId;
    if (on)
        m_protectedByMe.insert(peer);
    else
        m_protectedByMe.remove(peer);
    m_settings.writeLater(secure_keys::protectedByMe, settings::stringSetText(m_protectedByMe));
    m_core.log(QStringLiteral("trust"), on ? QStringLiteral("protect_on") : QStringLiteral("protect_off"),
        Json{{"acct", shortId(peer)}});
    changed();
    // Until the peer has it, the wish waits for the next join: the screen already shows it as set.
    m_protectPending.insert(peer, on);
    // The wish is recorded before the spawn because sendProtect looks it up once delivery
    // succeeds; recorded later, a delivered wish could stay pending.
    m_core.spawn(sendProtect(conversationId, peer, on));
}

// The arguments are taken by value because the task can outlive the caller's strings. If "on" is
// being delivered and the user switches to "off", the pending entry no longer equals this call's
// value and is kept for the second send.
QCoro::Task<void> TrustCenter::sendProtect(QString conversationId, QString peer, bool on)
{
    Json control{{"op", "protect"}, {"on", on}};
    const bool sent = co_await m_upward.deliverControl(conversationId, std::move(control));
    // A later change meanwhile is the one still owed.
    if (sent && m_protectPending.value(peer) == on)
        m_protectPending.remove(peer);
}

QCoro::Task<void> TrustCenter::sendPendingProtect()
{
    // Works on a copy, since sendProtect removes entries and a new wish may be added during the
    // wait, either of which would disturb a loop over the live map.
    const OrderedMap<bool> pending = m_protectPending;
    for (const auto& [peer, on] : pending) {
        const Conversation* conversation = m_upward.connectedConversation(peer);
        // With no connected conversation for the peer there is nowhere to send the wish, so it is
        // dropped.
        if (!conversation) {
            m_protectPending.remove(peer);
            continue;
        }
        // Sent one at a time; a delivery that fails leaves its entry for the next call.
        co_await sendProtect(conversation->contact.id, peer, on);
    }
}

QCoro::Task<void> TrustCenter::setProtectAll(bool on)
{
    m_protectDefault = on;
    co_await m_settings.write(secure_keys::protectDefault, settings::flagText(on));
    QStringList toChange;
    // Taken after the write has been awaited, so no reference to the list is held across a
    // suspension.
    const ConversationList& conversations = m_upward.conversations();
    for (const Conversation& conversation : conversations) {
        if (!conversation.group && conversation.contact.accountId
            && isProtectedByMe(conversation.contact.accountId) != on)
            toChange.append(conversation.contact.id);
    }
    // The ids are gathered first because setProtectOutgoing signals a change, and a listener might
    // alter the list being walked. With five direct chats, two of them already on, turning all on
    // sends three controls.
    for (const QString& id : toChange)
        setProtectOutgoing(id, on);
    // The count is the whole conversation list, including groups and chats that needed no change.
    m_core.log(QStringLiteral("trust"),
        on ? QStringLiteral("protect_all_on") : QStringLiteral("protect_all_off"),
        Json{{"n", m_upward.conversations().size()}});
    changed();
}

// Records the peer's wish, which shouldSecure reads; it neither logs nor calls changed().
void TrustCenter::setProtectedByPeer(const QString& peer, bool on)
{
    if (on)
        m_protectedByPeer.insert(peer);
    else
        m_protectedByPeer.remove(peer);
    m_settings.writeLater(secure_keys::protectedByPeer, settings::stringSetText(m_protectedByPeer));
}

// Drops both directions of protection, and writes only the set that held the account.
void TrustCenter::forgetProtection(const QString& account)
{
    if (m_protectedByMe.remove(account))
        m_settings.writeLater(secure_keys::protectedByMe, settings::stringSetText(m_protectedByMe));
    if (m_protectedByPeer.remove(account))
        m_settings.writeLater(secure_keys::protectedByPeer, settings::stringSetText(m_protectedByPeer));
}

// The peer's wish decides, not this device's own setting for the chat. Groups and unknown
// conversation ids give false.
bool TrustCenter::shouldSecure(const QString& conversationId) const
{
    for (const Conversation& conversation : m_upward.conversations()) {
        if (conversation.contact.id == conversationId)
            return !conversation.group && isProtectedByPeer(conversation.contact.accountId);
    }
    return false;
}

void TrustCenter::setScreenSecureLater(bool on)
{
    m_core.spawn(m_screenSecurity.setSecure(on));
}

void TrustCenter::notifyPeerOfScreenshot(const QString& conversationId)
{
    const Conversation* conversation = m_upward.conversationFor(conversationId);
    if (!conversation || conversation->group || !isProtectedByPeer(conversation->contact.accountId))
        return;
    m_core.log(QStringLiteral("trust"), QStringLiteral("sent_screenshot_alert"),
        Json{{"acct", shortId(*conversation->contact.accountId)}});
    // Sent once and not recorded as pending, unlike a protection wish.
    m_core.spawn(m_upward.sendControl(conversationId, Json{{"op", "sshot"}}));
}

// Only the latest peer is kept: a second alert replaces the first. changed() is not called here.
void TrustCenter::raiseScreenshotAlert(const QString& peer)
{
    m_screenshotAlert = peer;
}

void TrustCenter::clearScreenshotAlert()
{
    if (!m_screenshotAlert)
        return;
    m_screenshotAlert.reset();
    changed();
}

// --- abusive-text safeguards ---

bool TrustCenter::shouldBlurAbusive(const Text& peer, const Message& message) const
{
    // Only plain text received from the other side can be blurred. The cheap exemptions come
    // first, so the guard scans the text only when none applies.
    if (!m_safetyBlur || message.mine || message.deleted || message.mediaKind != MediaKind::none
        || message.viewOnce)
        return false;
    if (m_revealedFlagged.contains(message.id))
        return false;
    // A missing peer cannot be muted, so its message still goes to the guard.
    if (peer && m_safetyMutedChats.contains(*peer))
        return false;
    return m_abuseGuard.flags(message.text);
}

// Asks the guard alone; the blur switch, muted chats and revealed messages play no part.
bool TrustCenter::flagsAbusive(const QString& text) const
{
    return m_abuseGuard.flags(text);
}

void TrustCenter::muteSafetyChatLater(const QString& peer)
{
    m_core.spawn(muteSafetyChat(peer));
}

QCoro::Task<void> TrustCenter::muteSafetyChat(QString peer)
{
    m_safetyMutedChats.insert(peer);
    // The stored form is comma-separated, so it relies on no id containing a comma.
    const QString joined = m_safetyMutedChats.values().join(QLatin1Char(','));
    co_await m_settings.write(secure_keys::safetyMuted, joined);
    m_core.log(QStringLiteral("safety"), QStringLiteral("chat_muted"), Json::object());
    changed();
}

void TrustCenter::revealFlagged(const QString& messageId)
{
    // Kept in memory only, so after a reset or restart the message can be blurred again.
    m_revealedFlagged.insert(messageId);
    m_core.log(QStringLiteral("safety"), QStringLiteral("revealed"), Json::object());
    changed();
}

QCoro::Task<void> TrustCenter::setSafetyBlur(bool on)
{
    // Set before the wait, so shouldBlurAbusive follows the new value while the write is still
    // running; the change signal comes after it.
    m_safetyBlur = on;
    co_await m_settings.write(secure_keys::safetyBlur, settings::flagText(on));
    m_core.log(QStringLiteral("safety"), QStringLiteral("blur_set"), Json{{"on", on}});
    changed();
}

// Separate from the blur switch: shouldBlurAbusive does not read this flag.
QCoro::Task<void> TrustCenter::setSafetyNudge(bool on)
{
    m_safetyNudge = on;
    co_await m_settings.write(secure_keys::safetyNudge, settings::flagText(on));
    m_core.log(QStringLiteral("safety"), QStringLiteral("nudge_set"), Json{{"on", on}});
    changed();
}

// The data is logged as given, so the caller decides what ends up in the log.
void TrustCenter::logSafety(const Json& data)
{
    m_core.log(QStringLiteral("safety"), QStringLiteral("send_nudge"), data);
}
