// Receiving: what the inbox asks of the link and the sessions, and the route of each payload kind it
// opens to the component that takes it in (the 1:1 kinds go to Messenger).
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "state/app_state_upward.h"

#include "diag/event_log.h"
#include "net/relay_channel.h"
#include "state/state_text.h"
#include "state/vocabulary/payload_codec.h"

namespace {

using statetext::shortId;

} // namespace

// --- what the inbox asks of the link and the sessions, and its routes ---

void AppState::Upward::InboxUpward::changed()
{
    // A full disk stops the taking in from the relay: it shows where the connection does.
    m_state.m_changes->post(ChangeKind::connection);
    m_state.notifyListeners();
}

void AppState::Upward::InboxUpward::acknowledge(const QString& relayId)
{
    m_state.m_courier->acknowledge(relayId);
}

void AppState::Upward::InboxUpward::setReadPaused(bool paused)
{
    // A setting of the channel's own, not a frame.
    if (m_state.m_relay->channel())
        m_state.m_relay->channel()->setReadPaused(paused);
}

size_t AppState::Upward::InboxUpward::heldEvents()
{
    return size_t(m_state.m_relay->heldEvents());
}

QCoro::Task<std::optional<SessionKeeper::Opened>> AppState::Upward::InboxUpward::open(
    QString from, ParsedEnvelope envelope, Text sendingDevice)
{
    return m_state.m_sessionKeeper->open(std::move(from), std::move(envelope), std::move(sendingDevice));
}

QCoro::Task<void> AppState::Upward::InboxUpward::commit(
    QString from, SessionKeeper::Opened opened, SessionKeeper::SaveDone onSaved)
{
    return m_state.m_sessionKeeper->commit(std::move(from), std::move(opened), std::move(onSaved));
}

void AppState::Upward::InboxUpward::verifyFranking(const QString& from, const payload::Incoming& payload)
{
    m_state.m_sessionKeeper->verifyFranking(from, payload);
}

void AppState::Upward::InboxUpward::openFailed(const QString& from, const Text& sdev, int count)
{
    if (!sdev) {
        m_state.m_devices->maybeNudgeDevlist(from);
        // One restart of the account session per message that does not open: the same message
        // failing again (at the next start) is no news about the session.
        if (count == 1)
            m_state.m_core->spawn(m_state.m_courier->restartAccountSession(from));
        m_state.m_devices->recheckDeviceRecord();
    } else {
        m_state.m_core->spawn(m_state.m_messenger->askSessionRestart(from, *sdev));
    }
}

void AppState::Upward::InboxUpward::deliveredAgain(const QString& from, const QString& wireId)
{
    m_state.m_flow->sendDeliveredReceipt(from, wireId);
}

void AppState::Upward::InboxUpward::openedOnAccountSession(const QString& from)
{
    m_state.m_devices->maybeNudgeDevlist(from);
}

void AppState::Upward::InboxUpward::takeInAgain()
{
    m_state.m_sessionKeeper->reloadFromStore();
    if (RelayChannel* channel = m_state.m_relay->channel())
        channel->rejoin();
}

void AppState::_routeInbox()
{
    using payload::Route;
    using Delivery = Inbox::Delivery;
    m_inbox->route(Route::SelfSync, [this](Delivery in) -> QCoro::Task<void> {
        // Copies of my own sends: only from my own account and a device in my own list, and a first
        // message only under my own identity key; from a contact, dropped.
        if (in.fromOwnDevice && in.prekeyFromOwnIdentity)
            return m_messenger->handleSelfSync(*in.payload.ss);
        m_core->log(QStringLiteral("security"), QStringLiteral("selfsync_refused"),
            Json{{"sdev", in.sdev.value_or(QString())}});
        return []() -> QCoro::Task<void> { co_return; }();
    });
    m_inbox->route(
        Route::Group, [this](Delivery in) { return m_groups->takeIn(in.sender, std::move(in.payload)); });
    m_inbox->route(Route::Control,
        [this](Delivery in) { return m_messenger->applyControl(in.sender, *in.payload.ctl, in.sdev); });
    m_inbox->route(Route::Story,
        [this](Delivery in) { return m_stories->handleIncoming(in.sender, *in.payload.story); });
    const auto profile
        = [this](Delivery in) { return m_media->takeInProfile(in.sender, *in.payload.profile); };
    m_inbox->route(Route::Profile, profile);
    m_inbox->route(Route::BlockedProfile, profile);
    m_inbox->route(Route::Media, [this](Delivery in) {
        return m_messenger->handleIncomingMedia(in.sender, in.payload.mid, *in.payload.media);
    });
    m_inbox->route(Route::BlockedDrop, [this](Delivery in) -> QCoro::Task<void> {
        m_core->log(
            QStringLiteral("trust"), QStringLiteral("msg_block_drop"), Json{{"from", shortId(in.sender)}});
        co_return;
    });
    m_inbox->route(Route::Location, [this](Delivery in) {
        return m_messenger->handleIncomingLocation(
            in.sender, in.payload.mid, *in.payload.loc, in.payload.ttl);
    });
    m_inbox->route(Route::Pay, [this](Delivery in) {
        return m_messenger->handleIncomingPay(in.sender, in.payload.mid, *in.payload.pay);
    });
    m_inbox->route(Route::Text, [this](Delivery in) {
        Messenger::IncomingText text;
        text.mid = std::move(in.payload.mid);
        text.reply = std::move(in.payload.reply);
        text.ttl = in.payload.ttl;
        text.viewOnce = in.payload.viewOnce;
        text.body = std::move(in.payload.body);
        return m_messenger->storeIncomingText(std::move(in.sender), std::move(text));
    });
}
