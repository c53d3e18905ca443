// Opened links on the application side: the links the application was started with and those that
// arrive while it runs. Each invite link (or bare account id) becomes a new contact or a short
// message. A link that arrives before the state has booted waits for it; links wait in order.
// Adding a contact shares the user's profile picture and device list with it, so no link adds one
// without the user's confirmation, which names the account id and the handle the link carries.
#pragma once

#include "app/dialog_host.h"
#include "app/root_state.h"
#include "crypto/quorvel_invite.h"
#include "l10n/l10n.h"
#include "widgets/common.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <optional>

class DeepLinkService;

// The question asked before a link (or a `scanned` code) adds a contact; `beforeOnboarding` when it
// will be added once the user has finished setting up.
ConfirmQuestion inviteQuestion(
    const QuorvelInvite& invite, bool beforeOnboarding, const L10n& l10n = L10n(), bool scanned = false);
// ":" and the handle set apart in its own direction, or "this contact" when the invite names none.
QString inviteLabel(const QuorvelInvite& invite, const L10n& l10n = L10n());

class LinkHandler : public QObject {
    Q_OBJECT
public:
    // Links opened from outside wait here at most this many at a time (before boot, and for their
    // question after it); a newer one pushes out the oldest waiting, and one that waits already (or
    // is being asked about) is not queued again.
    static constexpr int kMaxWaitingLinks = 8;

    // Asks the user; true to go on.
    using Confirm = std::function<QCoro::Task<bool>(const QuorvelInvite& invite, bool beforeOnboarding)>;
    using Snack = std::function<void(const QString& text, SnackKind kind)>;

    LinkHandler(RootStateSource& state, DeepLinkService& links, Confirm confirm, Snack snack,
        QObject* parent = nullptr);

    // Handles the links opened so far, then every later one.
    void start();
    // One opened link: ignored unless it is an invite; kept while the state has not booted.
    void handleUri(const QString& uri);
    // After a change of the state: once it has booted, the kept links are handled, in order, after
    // the next frame.
    void flushDeferredLinks();

    const QStringList& deferredLinks() const { return _deferred; }
    // Invites waiting for their turn (one question at a time).
    int queuedInvites() const { return int(_queue.size()) + (_draining ? 1 : 0); }

private:
    QCoro::Task<> drain();
    QCoro::Task<> handleInvite(QuorvelInvite invite);
    void snack(const QString& text, SnackKind kind);
    // The chosen language (the snacks come from outside any view).
    L10n language() const;

    RootStateSource& _state;
    QPointer<DeepLinkService> _links;
    Confirm _confirm;
    Snack _snack;
    QStringList _deferred;
    QList<QuorvelInvite> _queue;
    std::optional<QuorvelInvite> _asking; // the invite being handled
    bool _draining = false;
    bool _flushScheduled = false;
};
