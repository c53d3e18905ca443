#include "app/link_handler.h"

#include "platform/deep_link_service.h"

#include <QTimer>

#include <algorithm>

ConfirmQuestion inviteQuestion(const QuorvelInvite& invite, bool beforeOnboarding)
{
    ConfirmQuestion question;
    question.name = QStringLiteral("invite-confirm");
    question.title = QStringLiteral("Add this contact?");
    const QString handle = invite.handle() ? QStringLiteral(":") + *invite.handle() : QStringLiteral("none");
    question.body
        = QStringLiteral("A link asks to add a contact.\n\nAccount ID: %1\nHandle: %2\n\n"
                         "Adding a contact sends them your profile picture and your list of devices.")
              .arg(invite.accountId(), handle);
    if (beforeOnboarding)
        question.body += QStringLiteral(" The contact will be added when you finish setting up.");
    question.confirmLabel = QStringLiteral("Add contact");
    question.cancelLabel = QStringLiteral("Cancel");
    return question;
}

QString inviteLabel(const QuorvelInvite& invite)
{
    return invite.handle() ? QStringLiteral(":") + *invite.handle() : QStringLiteral("this contact");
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
        _deferred.removeAll(uri);
        _deferred.append(uri);
        while (_deferred.size() > kMaxWaitingLinks)
            _deferred.removeFirst();
        return;
    }
    const auto same = [&](const QuorvelInvite& other) { return other.accountId() == invite->accountId(); };
    if ((_asking && same(*_asking)) || std::any_of(_queue.begin(), _queue.end(), same))
        return;
    _queue.append(*invite);
    while (_queue.size() > kMaxWaitingLinks)
        _queue.removeFirst();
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
        _asking = invite;
        auto handling = handleInvite(invite);
        co_await std::move(handling);
        if (!self)
            co_return;
        _asking.reset();
    }
    _draining = false;
}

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
    const RootFlags flags = _state.flags();
    if ((flags.accountId && invite.accountId() == *flags.accountId)
        || (flags.shownId && invite.accountId() == *flags.shownId)) {
        snack(
            QStringLiteral("That's your own invite link — share it with a friend instead."), SnackKind::info);
        co_return;
    }
    const QString label = inviteLabel(invite);
    if (_state.hasContact(invite.accountId())) {
        snack(QStringLiteral("You already have a chat with %1.").arg(label), SnackKind::info);
        co_return;
    }
    if (!confirmed) {
        auto asking = _confirm(invite, false);
        confirmed = co_await std::move(asking);
        if (!self || !confirmed)
            co_return;
        // The state may have moved on while the question was open.
        if (_state.hasContact(invite.accountId())) {
            snack(QStringLiteral("You already have a chat with %1.").arg(label), SnackKind::info);
            co_return;
        }
    }
    auto adding = _state.addContactFromInvite(invite);
    const std::optional<QString> error = co_await std::move(adding);
    if (!self)
        co_return;
    if (error)
        snack(*error, SnackKind::error);
    else
        snack(QStringLiteral("Added %1 — say hello").arg(label), SnackKind::success);
}

void LinkHandler::snack(const QString& text, SnackKind kind)
{
    if (_snack)
        _snack(text, kind);
}
