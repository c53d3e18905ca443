/*
 * Turns a tap or long press on a message bubble into its action: a menu, a reaction, a vote, a
 * payment link, a viewer, a player or a file hand-over. A tap arrives as a message id and a
 * target, the message is looked up afresh, media still to be fetched is sent for download, and a
 * switch on the target picks the action. View-once media and files go through coroutines that may
 * outlive the screen, so they hold it by QPointer and test it after a wait. The order of showing
 * and burning differs: pictures and videos are burnt after their viewer closes, texts before their
 * card opens.
 */
#include "screens/conversation/conversation_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/calls/call_models.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/bubble_delegate.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_menu.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/message_list.h"
#include "screens/conversation/voice_playback.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"

#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The wait while a view-once picture or video is fetched: a spinner that cannot be dismissed.
class SpinnerCard : public QWidget {
public:
    SpinnerCard()
    {
        setObjectName(QStringLiteral("fetchSpinner"));
        setFixedSize(56, 56);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QBrush(brandGradient(QRectF(rect()))), 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: the
        // arc starts at the top and runs 270 degrees, which leaves the top right quarter open. The
        // inset of 12 makes a circle 32 wide in the card of 56.
        p.drawArc(QRectF(rect()).adjusted(12, 12, -12, -12), 90 * 16, 270 * 16);
    }
};

// The route comes back as a QPointer because it may be gone by the time the download ends; callers
// test it before they close it.
QPointer<Route> showSpinner(QWidget* context)
{
    DialogOptions options;
    options.barrierDismissible = false;
    options.name = QStringLiteral("fetchSpinner");
    return showDialog(context, new SpinnerCard, options);
}

// A revealed view-once text: the flame, "View once", the text and "Done"; it closes by itself when
// the message expires.
class ViewOnceTextCard : public QWidget {
public:
    ViewOnceTextCard(const QString& text, qint64 expiresAt, Clock* clock)
        : _expiry(clock)
    {
        setObjectName(QStringLiteral("viewOnceText"));
        const L10n l10n = L10n::of(this);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto* flame = new GlyphButton(ChatGlyph::flame, 30, 30, false);
        // The flame is a button used as a picture, so mouse events pass through it.
        flame->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(flame, 0, Qt::AlignHCenter);
        auto* title
            = new ThemedLabel(l10n.t("view_once"), quorvelFont(18, 700), Tone::primary, Qt::AlignCenter);
        column->addWidget(title);
        auto* body = new ThemedLabel(text, quorvelFont(16), Tone::primary, Qt::AlignLeading, 1.4);
        body->setObjectName(QStringLiteral("viewOnceBody"));
        body->setWordWrap(true);
        column->addWidget(body);
        auto* done = new GradientButton(
            l10n.t("view_once_done"), [this] { finish(); }, false, std::nullopt, 44);
        done->setObjectName(QStringLiteral("viewOnceDone"));
        column->addWidget(done);
        // An expiry of 0 means the text has none, and no timer is started. A time already past is
        // clamped: expiresAt 10000 at 12500 gives a wait of 0, not -2500.
        if (expiresAt > 0) {
            Clock& c = clock ? *clock : Clock::instance();
            _expiry.start(std::max<qint64>(0, expiresAt - c.nowMs()), [this] { finish(); });
        }
    }

private:
    // Both "Done" and the expiry timer end here. The card looks for the route that holds it
    // instead of closing the top one, because the timer may run out while something else lies
    // above the card.
    void finish()
    {
        Navigator* navigator = Navigator::of(this);
        if (!navigator)
            return;
        for (Route* route : navigator->routes()) {
            // The page may be the card itself or a frame built around it, so both cases match. The
            // method returns right after closing, and touches neither the card nor the routes
            // again.
            if (route->page() == this || (route->page() && route->page()->isAncestorOf(this))) {
                route->close();
                return;
            }
        }
    }

    Timer _expiry;
};

QCoro::Task<void> revealPicture(
    QPointer<ChatDetailScreen> self, AppState& app, QString conversationId, Message m)
{
    // Bytes that can be read at once need no spinner; the download below runs when this read
    // yields nothing.
    auto reading = app.media().mediaBytes(m);
    std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes) {
        if (!self)
            co_return;
        QPointer<Route> spinner = showSpinner(self);
        auto fetching = app.media().ensureMediaBytes(conversationId, m);
        bytes = co_await std::move(fetching);
        // The spinner goes before the result is looked at, so success and failure both clear it.
        // It cannot be dismissed by the user, and a path that skipped this would leave it over the
        // screen.
        if (spinner)
            spinner->close();
        // A failed download returns before the burn, so the message can be tapped and tried again.
        if (!bytes) {
            if (self)
                showQuorvelSnack(self, L10n::of(self).t("conv_photo_failed"), SnackKind::error);
            co_return;
        }
    }
    // The screen may have been closed during either wait. The picture was not shown then, so the
    // coroutine ends without burning it.
    if (!self)
        co_return;
    // The bytes are handed over directly, with no path or key, so the viewer decodes them from
    // memory. A null route means that no navigator was found and nothing was shown.
    Route* viewer = FullScreenMedia::open(self, app, std::nullopt, std::nullopt, bytes, m.expiresAt);
    if (!viewer)
        co_return;
    // The coroutine sleeps until the viewer's route gives its result, and burns the message then.
    // The burn needs the app state and two ids but not the screen, so `self` is not tested again.
    co_await viewer->result();
    app.media().burnViewOnce(conversationId, m.id);
}

QCoro::Task<void> revealVideo(
    QPointer<ChatDetailScreen> self, AppState& app, QString conversationId, Message m)
{
    // A video with a local path skips the download and goes straight to the player.
    if (!m.mediaPath) {
        if (!self)
            co_return;
        QPointer<Route> spinner = showSpinner(self);
        auto fetching = app.media().ensureMediaLocal(conversationId, m);
        // The path just tells whether the download worked. The player gets the message id and
        // looks the path up itself, because `m` is a copy taken before the download and its own
        // mediaPath is still empty.
        const std::optional<QString> path = co_await std::move(fetching);
        if (spinner)
            spinner->close();
        if (!path) {
            if (self)
                showQuorvelSnack(self, L10n::of(self).t("conv_video_failed"), SnackKind::error);
            co_return;
        }
    }
    if (!self)
        co_return;
    Route* player = VideoPlayerScreen::open(self, app, conversationId, m.id);
    if (!player)
        co_return;
    // As with a picture, the burn follows the closing of the player; a failed download or a closed
    // screen returns earlier and leaves the message as it was.
    co_await player->result();
    app.media().burnViewOnce(conversationId, m.id);
}

QCoro::Task<void> openSealedFile(
    QPointer<ChatDetailScreen> self, AppState& app, Message m, ChatDetailScreen::FileHandler handler)
{
    // The stored file is sealed, so a plain temporary copy is made for the hand-over. Without a
    // copy there is nothing to release, and the coroutine just ends.
    auto copying = app.media().mediaTmpPlain(m);
    const std::optional<QString> path = co_await std::move(copying);
    if (!path)
        co_return;
    AppState* state = &app;
    const QString tmp = *path;
    // The release captures the app state and the path, not the screen, so the handler may call it
    // long after the conversation has been closed.
    auto release = [state, tmp] { state->media().releaseTmpLater(tmp); };
    // From here on somebody must answer for the temporary copy: with no screen or no handler it is
    // released on the spot, otherwise the duty passes to the handler along with `release`.
    if (!self || !handler) {
        release();
        co_return;
    }
    handler(self, tmp, m.mediaName.value_or(L10n::of(self).t("file_unnamed")), std::move(release));
}

// A save dialog that copies the plaintext where the user chooses.
void saveWithDialog(QWidget* context, const QString& path, const QString& name, std::function<void()> done)
{
    // The copy goes whatever the answer, once the dialog has answered.
    savedialog::saveCopy(context, L10n::of(context).t("file_save"), path, name,
        [done = std::move(done)](const std::optional<QString>&) { done(); });
}

// The desktop's hand-over of a received file: "Open" in the default application, or "Save file".
void openOrSave(QWidget* context, const QString& path, const QString& name, std::function<void()> done)
{
    const L10n l10n = L10n::of(context);
    const QList<PopupMenuEntry> entries{
        {QStringLiteral("open"), l10n.t("file_open"), ChatGlyph::file, std::nullopt},
        {QStringLiteral("save"), l10n.t("file_save"), ChatGlyph::download, std::nullopt},
    };
    PopupMenuRoute* menu = showPopupMenu(context, QCursor::pos(), entries, QStringLiteral("fileChoice"));
    // If the menu cannot be shown, the choice falls to saving, which still ends in `done`.
    if (!menu) {
        saveWithDialog(context, path, name, std::move(done));
        return;
    }
    QPointer<QWidget> guard(context);
    // The lambda is mutable because `done` is moved out of it when saving.
    menu->onResult([guard, path, name, done = std::move(done)](const QVariant& value) mutable {
        const QString choice = value.toString();
        // When "save" is chosen but the context is gone, neither named branch matches and the last
        // one releases the copy. A dismissed menu, whose value gives neither name, ends there too.
        if (choice == QLatin1String("save") && guard) {
            saveWithDialog(guard, path, name, std::move(done));
        } else if (choice == QLatin1String("open")) {
            // The other application reads the private copy whenever it likes: it stays until the
            // file store sweeps its temporary folder at the next start.
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
                if (guard)
                    showQuorvelSnack(guard, L10n::of(guard).t("no_app_opens_file"), SnackKind::error);
                done();
            }
        } else {
            done();
        }
    });
}

} // namespace

// Gives a copy, so the caller's message stays whole when the conversation changes. Empty when the
// conversation or the message no longer exists, which callers treat as nothing to do.
std::optional<Message> ChatDetailScreen::findMessage(const QString& messageId) const
{
    const Conversation* c = _state->conversation();
    if (!c)
        return std::nullopt;
    for (const Message& m : c->messages) {
        if (m.id == messageId)
            return m;
    }
    return std::nullopt;
}

void ChatDetailScreen::onBubbleLongPress(const QString& messageId)
{
    if (const std::optional<Message> m = findMessage(messageId))
        _actions->showSheet(*m);
}

void ChatDetailScreen::onBubbleTap(const QString& messageId, const BubbleTarget& target)
{
    const Conversation* c = _state->conversation();
    const std::optional<Message> found = findMessage(messageId);
    if (!c || !found)
        return;
    const Message m = *found;
    // A received photo, video, voice note or file that is not here (a stranger's, held back until
    // asked for) is downloaded by a tap on it.
    const bool onMedia = target.hit == BubbleHit::frame || target.hit == BubbleHit::videoCard
        || target.hit == BubbleHit::fileCard || target.hit == BubbleHit::voiceButton;
    // This test stands before the switch, so a first tap on held-back media starts the download
    // and does not open anything. View-once targets are not in the list: their reveal fetches for
    // itself.
    if (onMedia && _app.media().awaitsFetch(m)) {
        _app.media().fetchLater(_id, m.id, m.mediaKey);
        return;
    }
    switch (target.hit) {
    case BubbleHit::none:
        return;
    case BubbleHit::chevron:
        _actions->showDropdown(m, target.globalPosition);
        return;
    case BubbleHit::frame:
        openPicture(m);
        return;
    case BubbleHit::reaction:
        _app.messenger().react(_id, m.id, target.emoji);
        return;
    // For the quick icons the target's `emoji` field carries an action name instead of an emoji; a
    // name not listed here does nothing.
    case BubbleHit::quickIcon:
        if (target.emoji == QLatin1String("react"))
            _actions->reactionSheet(m);
        else if (target.emoji == QLatin1String("reply") || target.emoji == QLatin1String("forward"))
            _actions->run(target.emoji, m);
        return;
    case BubbleHit::viewOnce:
        revealViewOnce(m);
        return;
    case BubbleHit::viewAnyway:
        _app.trust().revealFlagged(m.id);
        return;
    case BubbleHit::dontWarn:
        if (const std::optional<QString> key = conversation::safetyKey(c->contact))
            _app.trust().muteSafetyChatLater(*key);
        return;
    case BubbleHit::videoCard:
        if (m.mediaPath)
            VideoPlayerScreen::open(this, _app, _id, m.id);
        return;
    case BubbleHit::fileCard:
        if (m.mediaPath)
            openFile(m);
        return;
    case BubbleHit::voiceButton:
        _list->voice()->toggle(m);
        return;
    case BubbleHit::payButton: {
        // The payment details are read from the message text again at the tap, and a body that
        // does not parse opens nothing.
        const conversation::PayBody pay = conversation::readPayBody(m.text);
        if (!pay.valid)
            return;
        const QUrl link(conversation::upiLink(pay.vpa, pay.amount, pay.note));
        if (!link.isValid() || !QDesktopServices::openUrl(link))
            showQuorvelSnack(this, L10n::of(this).t("no_upi_app"), SnackKind::error);
        return;
    }
    case BubbleHit::copyUpi:
        QGuiApplication::clipboard()->setText(conversation::readPayBody(m.text).vpa);
        showQuorvelSnack(this, L10n::of(this).t("upi_copied"), SnackKind::success);
        return;
    case BubbleHit::markPaid:
        _app.messenger().markPaid(_id, m.id);
        return;
    case BubbleHit::pollOption:
        // The option's number travels as text in `emoji`: "2" votes for option 2.
        _app.groups().votePoll(_id, m.id, target.emoji.toInt());
        return;
    case BubbleHit::locationCard:
        // A failed launch shows nothing.
        if (const std::optional<conversation::LatLon> at = conversation::parseLocation(m.text))
            QDesktopServices::openUrl(QUrl(conversation::mapLink(at->latitude, at->longitude)));
        return;
    }
}

void ChatDetailScreen::openPicture(const Message& m)
{
    // Only a picture that is here; an unopened view-once picture opens only through its reveal.
    if (m.deleted || m.mediaKind != MediaKind::image || !m.mediaPath || (m.viewOnce && !m.mine && !m.viewed))
        return;
    // The picture is passed by path and key, so the viewer reads and opens the sealed file itself
    // and shows its spinner meanwhile.
    FullScreenMedia::open(this, _app, _app.resolveMedia(*m.mediaPath), m.mediaKey, {}, m.expiresAt);
}

// Opens a received view-once message for its one showing. One's own, already viewed and deleted
// messages are turned away here, since the paths below do not check again.
void ChatDetailScreen::revealViewOnce(const Message& m)
{
    if (!m.viewOnce || m.mine || m.viewed || m.deleted)
        return;
    if (m.mediaKind == MediaKind::image) {
        runOnState(_app, revealPicture(this, _app, _id, m));
        return;
    }
    if (m.mediaKind == MediaKind::video) {
        runOnState(_app, revealVideo(this, _app, _id, m));
        return;
    }
    // A text is burnt before it is shown: closing the dialog or the screen never brings it back.
    const QString text = m.text;
    const qint64 expiresAt = m.expiresAt;
    _app.media().burnViewOnce(_id, m.id);
    DialogOptions options;
    options.name = QStringLiteral("viewOnceText");
    showDialog(this, new ViewOnceTextCard(text, expiresAt, _clock), options);
}

void ChatDetailScreen::openFile(const Message& m)
{
    // A handler set on the screen takes the place of the menu with "Open" and "Save file";
    // whichever runs also takes over the release of the temporary copy.
    runOnState(_app, openSealedFile(this, _app, m, _fileHandler ? _fileHandler : FileHandler(openOrSave)));
}
