/*
 * Turns opened URIs into contacts, with at most one question open at a time. handleUri parses a
 * link and puts it in _deferred before boot or in _queue after it; flushDeferredLinks sends the
 * deferred ones back through handleUri. One drain coroutine empties the queue through
 * handleInvite, which asks, adds and reports. The handler can be destroyed while a coroutine
 * waits, so after each co_await a QPointer is tested before a member is touched.
 */
#include "app/link_handler.h"

#include "app/root_view_model.h"
#include "app/state_texts.h"
#include "platform/deep_link_service.h"

#include <QTimer>

#include <algorithm>

ConfirmQuestion inviteQuestion(
    const QuorvelInvite& invite, bool beforeOnboarding, const L10n& l10n, bool scanned)
{
    ConfirmQuestion question;
    question.name = QStringLiteral("invite-confirm");
    question.title = l10n.t("invite_title");
    const QString handle = invite.handle() ? L10n::isolate(QStringLiteral(":") + *invite.handle())
                                           : l10n.t("invite_handle_none");
    const QString paragraph = QStringLiteral("\n\n");
    // Both values go into one arg call, so a percent sign in the account id is not taken for a
    // place marker.
    question.body = l10n.t(scanned ? "invite_asks_scanned" : "invite_asks_link") + paragraph
        + l10n.t("invite_ids").arg(invite.accountId(), handle) + paragraph + l10n.t("invite_shares");
    if (beforeOnboarding)
        question.body += QLatin1Char(' ') + l10n.t("invite_after_setup");
    question.confirmLabel = l10n.t("add_contact");
    question.cancelLabel = l10n.t("cancel");
    return question;
}

QString inviteLabel(const QuorvelInvite& invite, const L10n& l10n)
{
    return invite.handle() ? L10n::isolate(QStringLiteral(":") + *invite.handle())
                           : l10n.t("invite_this_contact");
}

LinkHandler::LinkHandler(
    RootStateSource& state, DeepLinkService& links, Confirm confirm, Snack snack, QObject* parent)
    : QObject(parent)
    , _state(state)
    , _links(&links)
    , _confirm(std::move(confirm))
    , _snack(std::move(snack))
{
}

void LinkHandler::start()
{
    if (!_links)
        return;
    // The start-up links go first, ahead of those that arrive through the signal.
    const QStringList initial = _links->takeInitialLinks();
    for (const QString& link : initial)
        handleUri(link);
    connect(_links, &DeepLinkService::linkOpened, this, &LinkHandler::handleUri);
}

void LinkHandler::handleUri(const QString& uri)
{
    const std::optional<QuorvelInvite> invite = QuorvelInvite::tryParse(uri);
    if (!invite)
        return;
    if (!_state.flags().booted) {
        // A repeated link moves to the end: A, B, then A again leaves B, A. The raw URI is kept
        // and parsed again on the flush.
        _deferred.removeAll(uri);
        _deferred.append(uri);
        while (_deferred.size() > kMaxWaitingLinks)
            _deferred.removeFirst();
        return;
    }
    // The account id alone decides, so a second link to the same account with another handle is
    // dropped too.
    const auto same = [&](const QuorvelInvite& other) { return other.accountId() == invite->accountId(); };
    if ((_asking && same(*_asking)) || std::any_of(_queue.begin(), _queue.end(), same))
        return;
    _queue.append(*invite);
    while (_queue.size() > kMaxWaitingLinks)
        _queue.removeFirst();
    // A running drain picks up the new entry itself; a second one would open two questions at
    // once.
    if (!_draining)
        drain();
}

void LinkHandler::flushDeferredLinks()
{
    if (_deferred.isEmpty() || _flushScheduled || !_state.flags().booted)
        return;
    // After the next frame, so that the first screen stands before any question or message.
    _flushScheduled = true;
    QTimer::singleShot(0, this, [this] {
        _flushScheduled = false;
        // Emptied first, because handleUri may put links back into _deferred.
        const QStringList links = std::exchange(_deferred, {});
        for (const QString& link : links)
            handleUri(link);
    });
}

QCoro::Task<> LinkHandler::drain()
{
    _draining = true;
    QPointer<LinkHandler> self(this);
    while (!_queue.isEmpty()) {
        const QuorvelInvite invite = _queue.takeFirst();
        // Out of the queue but still remembered, so the same link opened during its question is
        // not queued again.
        _asking = invite;
        auto handling = handleInvite(invite);
        co_await std::move(handling);
        if (!self)
            co_return;
        _asking.reset();
    }
    _draining = false;
}

// Takes the invite by value so that the coroutine keeps its own copy while suspended. A yes given
// before onboarding is carried in confirmed, so the question is not repeated.
QCoro::Task<> LinkHandler::handleInvite(QuorvelInvite invite)
{
    QPointer<LinkHandler> self(this);
    bool confirmed = false;
    if (!_state.flags().onboarded) {
        auto asking = _confirm(invite, true);
        confirmed = co_await std::move(asking);
        if (!self || !confirmed)
            co_return;
        if (!_state.flags().onboarded) {
            // Added by the state when onboarding completes; a later link replaces it.
            _state.setPendingInvite(invite);
            co_return;
        }
        // Onboarding finished while the question was open: go on as for an onboarded user.
    }
    // Read afresh, since the flags may have changed during the first question.
    const RootFlags flags = _state.flags();
    if ((flags.accountId && invite.accountId() == *flags.accountId)
        || (flags.shownId && invite.accountId() == *flags.shownId)) {
        snack(language().t("invite_own_link"), SnackKind::info);
        co_return;
    }
    const QString label = inviteLabel(invite, language());
    if (_state.hasContact(invite.accountId())) {
        snack(language().t("invite_already_chat").arg(label), SnackKind::info);
        co_return;
    }
    if (!confirmed) {
        auto asking = _confirm(invite, false);
        confirmed = co_await std::move(asking);
        if (!self || !confirmed)
            co_return;
        // The state may have moved on while the question was open.
        if (_state.hasContact(invite.accountId())) {
            snack(language().t("invite_already_chat").arg(label), SnackKind::info);
            co_return;
        }
    }
    auto adding = _state.addContactFromInvite(invite);
    const std::optional<QString> error = co_await std::move(adding);
    if (!self)
        co_return;
    // An empty optional means success; otherwise it holds the error to show.
    if (error)
        snack(statetexts::shown(language(), *error), SnackKind::error);
    else
        snack(language().t("invite_added").arg(label), SnackKind::success);
}

L10n LinkHandler::language() const
{
    // Built on each call, so a changed locale applies to the next message.
    return L10n(languageFor(_state.flags().locale));
}

void LinkHandler::snack(const QString& text, SnackKind kind)
{
    if (_snack)
        _snack(text, kind);
}
