/*
 * Turns the user's actions in one open conversation into calls on the application state, and state
 * changes into callbacks on the view. The conversation is looked up by id each time it is needed,
 * while the draft text, reply target, mention word and recording progress live here. Two
 * subscriptions and the text document's change signal drive the handlers, and afterFirstFrame()
 * adds presence, read marks and screenshot detection once the screen is up. Text and voice both
 * pass heldForChoice() before anything starts, and it can run the caller again after the user
 * agrees. Answers that may arrive after the screen closes check a weak pointer to _alive before
 * touching this object.
 */
#include "screens/conversation/conversation_state.h"

#include "app/state_texts.h"
#include "data/quorvel_storage.h"
#include "models/conversation.h"
#include "platform/screen_security.h"
#include "safety/abuse_guard.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/voice_recorder.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/outbox.h"
#include "state/sessions/trust_center.h"

#include <QFile>

#include <QPlainTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// Runs `action` from the event loop after the current event (and the frame it leads to).
void later(QObject* context, std::function<void()> action)
{
    // The call is tied to `context`: if that object is destroyed before the event loop gets here,
    // Qt drops the action, so it may capture the object's `this`.
    QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

} // namespace

ConversationState::ConversationState(AppState& state, QString conversationId, Clock* clock, QObject* parent)
    : QObject(parent)
    , _app(state)
    , _id(std::move(conversationId))
    , _clock(clock)
    , _text(new QTextDocument(this))
    , _typingIdle(clock)
    , _presenceTimer(clock)
    , _recordingTimer(clock)
{
    // Opened while start-up still loads the pages: this conversation's comes first.
    _app.ensureConversationPage(_id);
    // QPlainTextEdit accepts a document only if its layout is a QPlainTextDocumentLayout, so it is
    // set before a field can take the document.
    _text->setDocumentLayout(new QPlainTextDocumentLayout(_text));
    connect(_text, &QTextDocument::contentsChanged, this, &ConversationState::onTextChanged);
    _changes = _app.changes().subscribe(ChangeFilter{ChangeKind::contacts | ChangeKind::settings, {}},
        [this](const StateChangeBatch&) { onTrustChanged(); });
    using Change = ConversationChange;
    _conversationChanges = _app.changes().conversation(_id,
        Change::details | Change::added | Change::gone | Change::appended | Change::unread | Change::messages
            | Change::notice,
        [this](const ConversationChange& change) { onConversationChanged(change); });
}

ConversationState::~ConversationState()
{
    *_alive = false;
    // The handler captures this object but is stored in the application state, which goes on after
    // the screen, so it is taken out here.
    _app.trust().screenSecurity().onScreenshot = nullptr;
    _app.trust().setScreenSecureLater(false);
    _changes.reset();
    _conversationChanges.reset();
    // The document is a child object and is deleted only after this class's members are gone. Once
    // disconnected, no late change signal can reach onTextChanged().
    disconnect(_text, nullptr, this, nullptr);
    _typingIdle.stop();
    _presenceTimer.stop();
    _recordingTimer.stop();
    // A recording cut short by the screen closing is discarded: nothing plain stays behind.
    if (_recording) {
        if (_recorder)
            _recorder->cancel();
        QFile::remove(_recordingFile);
    }
    _recorder.reset();
    // No typing stop goes out when the screen closes.
}

// Searches by contact id at every call and gives null when no conversation has this id, so callers
// test the result first.
const Conversation* ConversationState::conversation() const
{
    for (const Conversation& conversation : _app.conversations().all()) {
        if (conversation.contact.id == _id)
            return &conversation;
    }
    return nullptr;
}

// True for a missing conversation as well as for a missing or empty account id. A group can be
// peerless too, which is why onTextChanged() tests for groups separately.
bool ConversationState::peerLess() const
{
    const Conversation* c = conversation();
    return !c || !c->contact.accountId || c->contact.accountId->isEmpty();
}

void ConversationState::emitChanged()
{
    if (_view.changed)
        _view.changed();
}

// --- lifecycle ---

void ConversationState::afterFirstFrame()
{
    // One pass only: a second call would restart the presence timer and repeat the sweep.
    if (_started)
        return;
    _started = true;
    startPresence();
    markRead();
    _app.conversations().sweepExpiredLater();
    applyScreenSecurity();
    _app.trust().screenSecurity().onScreenshot = [this, alive = std::weak_ptr<bool>(_alive)] {
        if (alive.lock())
            onScreenshotDetected();
    };
}

void ConversationState::onTrustChanged()
{
    applyScreenSecurity();
    const Conversation* c = conversation();
    if (!c)
        return;
    // The alert names one account. If it names another peer it is left in place, and this screen
    // shows nothing.
    const std::optional<QString>& alert = _app.trust().screenshotAlert();
    if (alert && c->contact.accountId && *alert == *c->contact.accountId) {
        const QString who = _app.conversations().contactDisplay(c->contact);
        // Clearing notifies again; the alert is gone by then.
        _app.trust().clearScreenshotAlert();
        if (_view.snack)
            _view.snack(language().t("screenshot_alert").arg(L10n::isolate(who)));
    }
}

void ConversationState::onConversationChanged(const ConversationChange& change)
{
    using Change = ConversationChange;
    // The peer's protection and screenshot alert come as its details.
    if (change.flags & (Change::details | Change::added | Change::gone))
        onTrustChanged();
    if (change.flags & Change::notice) {
        // Shown here, so the driver's copy of the last one is spent too.
        _app.outbox().takeSendNotice();
        if (_view.snack) {
            for (const StateNotice& notice : change.notices)
                _view.snack(statetexts::shown(language(), notice));
        }
    }
    const Conversation* c = conversation();
    // Only new messages or read marks can leave something unread.
    if (!c || !(change.flags & (Change::appended | Change::unread | Change::messages | Change::added)))
        return;
    // Three things count as unread: the counter, an unseen key change, and a received message
    // whose read receipt has not gone out. With a counter of 0 and one such message, a mark is
    // still scheduled.
    bool unreadLeft = c->unread > 0 || _app.trust().keyChangeUnseen(c->contact.accountId);
    if (!unreadLeft && c->contact.accountId) {
        for (const Message& message : c->messages) {
            if (!message.mine && message.wireId && !message.readReceiptSent) {
                unreadLeft = true;
                break;
            }
        }
    }
    // Several changes in one turn of the event loop lead to a single markRead(). The flag drops
    // before the call, so a change that markRead() itself causes can schedule another pass.
    if (unreadLeft && !_markScheduled) {
        _markScheduled = true;
        later(this, [this] {
            _markScheduled = false;
            markRead();
        });
    }
}

void ConversationState::markRead()
{
    const Conversation* shown = conversation();
    if (!shown)
        return;
    _app.messenger().markRead(_id);
    // The line on a changed safety number is seen with the chat; the row mark goes.
    if (!shown->group && shown->contact.accountId)
        _app.trust().seeKeyChange(*shown->contact.accountId);
}

void ConversationState::startPresence()
{
    if (peerLess())
        return;
    // peerLess() has already ruled out a null conversation, so the result can be dereferenced
    // here. The account is copied because the timer callback keeps using it.
    const std::optional<QString> account = conversation()->contact.accountId;
    if (!account)
        return;
    _app.conversations().refreshPresence(*account);
    _presenceTimer.startRepeating(
        kPresenceEveryMs, [this, account] { _app.conversations().refreshPresence(*account); });
}

// --- composer ---

QString ConversationState::plainText() const
{
    return _text->toPlainText();
}

void ConversationState::setViewOnce(bool on)
{
    _viewOnce = on;
    emitChanged();
}

void ConversationState::setNextMessageTimer(qint64 seconds)
{
    // Negative values become 0, which sendNow() treats as no timer chosen for the next message.
    _nextMessageTimer = std::max<qint64>(0, seconds);
    emitChanged();
}

void ConversationState::setReplyTarget(std::optional<Message> target)
{
    _replyTarget = std::move(target);
    emitChanged();
}

// --- mentions ---

void ConversationState::scanMentions(int anchor, int caret)
{
    const Conversation* c = conversation();
    const std::optional<mentions::Word> word
        = c ? mentions::wordAt(plainText(), anchor, caret) : std::nullopt;
    QList<mentions::MentionItem> items;
    // Only a word starting with a colon is looked up. Otherwise the list stays empty and any open
    // suggestions are closed below.
    if (word && word->text.startsWith(QLatin1Char(':'))) {
        AppState* app = &_app;
        const QString id = _id;
        items = mentions::suggestionsFor(word->text, mentions::groupNameOf(*c),
            [app, id](const QString& prefix) { return app->conversations().mentionCandidates(id, prefix); });
    }
    if (items.isEmpty()) {
        clearMentions();
        return;
    }
    // The start is compared as well as the items: the same suggestions can belong to another word,
    // and applyMention() replaces text from _mentionStart.
    if (items == _mentionSuggestions && word->start == _mentionStart)
        return;
    _mentionSuggestions = items;
    _mentionStart = word->start;
    emitChanged();
}

std::optional<int> ConversationState::applyMention(const mentions::MentionItem& item, int caret)
{
    if (_mentionStart < 0)
        return std::nullopt;
    const std::optional<mentions::Applied> applied = mentions::apply(plainText(), _mentionStart, caret, item);
    if (!applied) {
        clearMentions();
        return std::nullopt;
    }
    // One edit of the word alone, so the rest of the text (and the undo history) stays.
    const int start = _mentionStart;
    QTextCursor cursor(_text);
    cursor.setPosition(start);
    cursor.setPosition(caret, QTextCursor::KeepAnchor);
    // The applied text is the whole new draft, so only the part from the word's start to the new
    // caret is inserted. If "hi :an ok" with start 3 and caret 6 becomes "hi :anna ok" with caret
    // 8, the five characters ":anna" replace ":an".
    cursor.insertText(applied->text.mid(start, applied->caret - start));
    clearMentions();
    return applied->caret;
}

void ConversationState::clearMentions()
{
    // Nothing is announced when no word is open, so scanMentions() can call this repeatedly
    // without refreshing the view.
    if (_mentionSuggestions.isEmpty() && _mentionStart == -1)
        return;
    _mentionSuggestions.clear();
    _mentionStart = -1;
    emitChanged();
}

void ConversationState::onTextChanged()
{
    const Conversation* c = conversation();
    if (!c || (peerLess() && !c->contact.isGroup()))
        return;
    const bool nonEmpty = conversation::hasContent(plainText());
    // The typing start goes out once per burst, not per key. _typingSent stays set until the idle
    // timer fires, the text is emptied or stopTyping() runs; the next edit with content then sends
    // a new start.
    if (nonEmpty && !_typingSent) {
        _typingSent = true;
        _app.messenger().sendTyping(_id, true);
    }
    // Every edit restarts the countdown, so the stop goes out only after kTypingIdleMs without a
    // change.
    _typingIdle.stop();
    if (nonEmpty) {
        _typingIdle.start(kTypingIdleMs, [this] {
            _typingSent = false;
            _app.messenger().sendTyping(_id, false);
        });
    } else if (_typingSent) {
        _typingSent = false;
        _app.messenger().sendTyping(_id, false);
    }
}

void ConversationState::stopTyping()
{
    _typingIdle.stop();
    if (_typingSent) {
        _typingSent = false;
        _app.messenger().sendTyping(_id, false);
    }
}

void ConversationState::send()
{
    const QString text = plainText();
    if (!conversation::hasContent(text))
        return;
    // The retry enters send() from the top: the text is read again and the nudge check below still
    // applies.
    if (heldForChoice([this] { send(); }))
        return;
    if (_app.trust().safetyNudge() && _app.trust().flagsAbusive(text) && _view.confirmNudge) {
        _view.confirmNudge([this, text, alive = std::weak_ptr<bool>(_alive)](bool sendAnyway) {
            if (!alive.lock())
                return;
            // Declining leaves the draft in the field, since only sendNow() clears it.
            if (!sendAnyway) {
                _app.trust().logSafety(Json{{"act", "edit"}});
                return;
            }
            _app.trust().logSafety(Json{{"act", "sent"}});
            sendNow(text);
        });
        return;
    }
    sendNow(text);
}

// Returns true when the send is held, and the caller must then stop. `then` runs later, if the
// user agrees; without an askHeldSend callback the send simply stays held.
bool ConversationState::heldForChoice(std::function<void()> then)
{
    const Conversation* shown = conversation();
    const std::optional<QString> peer = shown && !shown->group ? shown->contact.accountId : std::nullopt;
    if (!_app.trust().sendHeld(peer))
        return false;
    // The state refuses it as well; asked here, nothing the user made is lost.
    if (_view.askHeldSend) {
        _view.askHeldSend(
            [this, account = *peer, then = std::move(then), alive = std::weak_ptr<bool>(_alive)] {
                if (!alive.lock())
                    return;
                // The release must come before `then`, because the retried action passes this same
                // gate and would be held again.
                _app.trust().releaseHeldSend(account);
                then();
            });
    }
    return true;
}

void ConversationState::sendNow(const QString& text)
{
    // Comes before the text is cleared: clearing fires onTextChanged() with an empty draft, which
    // would otherwise send the typing stop itself.
    stopTyping();
    // Points into _replyTarget, so it is valid only until the reset below.
    const Message* target = _replyTarget ? &*_replyTarget : nullptr;
    _app.messenger().sendMessage(_id, text, conversation::ttlForSend(_nextMessageTimer),
        conversation::replyTextFor(target), _viewOnce);
    _text->clear();
    // View-once, reply and timer apply to one message and are then reset. The view is told only if
    // one of them was set.
    if (_viewOnce || _replyTarget || _nextMessageTimer > 0) {
        _viewOnce = false;
        _replyTarget.reset();
        _nextMessageTimer = 0;
        emitChanged();
    }
    if (_view.scrollToBottom)
        _view.scrollToBottom();
}

// --- list ---

void ConversationState::onScroll(double offset, double maxExtent)
{
    const bool wanted = conversation::wantsJumpButton(offset);
    // The view hears only of a crossing of the threshold, not of each scroll step.
    if (wanted != _showJumpButton) {
        _showJumpButton = wanted;
        emitChanged();
    }
    const Conversation* c = conversation();
    if (c && conversation::wantsOlderPage(c->historyComplete, offset, maxExtent)) {
        // Counts requests made, not pages received: each scroll step within range of the older end
        // adds one.
        ++_olderPageRequests;
        _app.conversations().loadOlderMessagesLater(_id);
    }
}

// --- protection ---

void ConversationState::applyScreenSecurity()
{
    _app.trust().setScreenSecureLater(_app.trust().shouldSecure(_id));
}

void ConversationState::onScreenshotDetected()
{
    const Conversation* c = conversation();
    // A screenshot matters only when the peer has protection on; otherwise neither side is told.
    if (!c || !_app.trust().isProtectedByPeer(c->contact.accountId))
        return;
    _app.trust().notifyPeerOfScreenshot(_id);
    if (_view.snack)
        _view.snack(language().t("screenshot_notice"));
}

// --- voice notes ---

void ConversationState::setRecorder(std::unique_ptr<VoiceRecorder> recorder)
{
    _recorder = std::move(recorder);
}

void ConversationState::startRecording()
{
    // The running check comes first, so a second tap while recording does not raise the held-send
    // question.
    if (_recording || heldForChoice([this] { startRecording(); }))
        return;
    // Prefers the callback that takes a kind and duration; the plain one shows the same text
    // without them.
    const auto notice = [this](const QString& text, SnackKind kind, std::optional<int> ms) {
        if (_view.snackOf)
            _view.snackOf(text, kind, ms);
        else if (_view.snack)
            _view.snack(text);
    };
    // A recorder given through setRecorder() is kept; the desktop one is made only at the first
    // recording without it.
    if (!_recorder)
        _recorder = makeDesktopVoiceRecorder();
    if (!_recorder->microphoneAllowed()) {
        // On this platform nothing is asked of the user: there is no microphone.
        notice(language().t("no_microphone_notice"), SnackKind::error, {});
        return;
    }
    // The store's own temporary folder: the send deletes the plain file once it is sealed, and the
    // folder is emptied at every start should the app stop mid-recording.
    const std::optional<QString> folder = _app.media().tmpDir();
    const QString path = folder
        ? conversation::recordingPath(*folder, (_clock ? *_clock : Clock::instance()).nowMs())
        : QString();
    // An empty path means there was no temporary folder. A failed start may have left a partial
    // file, so it is removed before the notice.
    if (path.isEmpty() || !_recorder->start(path)) {
        if (!path.isEmpty()) {
            _recorder->cancel();
            QFile::remove(path);
        }
        notice(language().t("recording_failed"), SnackKind::info, 1400);
        return;
    }
    _recordingFile = path;
    _recording = true;
    _recordingSeconds = 0;
    emitChanged();
    _recordingTimer.startRepeating(1000, [this] {
        ++_recordingSeconds;
        emitChanged();
        // Seconds are counted in timer ticks, and reaching the limit sends the recording rather
        // than discarding it.
        if (_recordingSeconds >= conversation::kMaxRecordingSeconds)
            stopAndSendRecording();
    });
}

void ConversationState::stopAndSendRecording()
{
    if (!_recording)
        return;
    _recordingTimer.stop();
    // Judged by whole ticks and before the recorder stops: a recording ended after 2.9 seconds
    // counts as 2.
    const bool tooShort = conversation::recordingTooShort(_recordingSeconds);
    // The path moves into a local, so a later cancel or a new recording cannot touch the file now
    // being sent.
    const QString file = std::exchange(_recordingFile, QString());
    _recording = false;
    emitChanged();
    std::weak_ptr<bool> alive = _alive;
    _recorder->stop([this, alive, tooShort, file](std::optional<QString> path) {
        // The recorder's answer may come after the screen has closed; the file is then deleted
        // instead of sent. Without a returned path, the one handed to start() is used.
        if (!path || tooShort || !alive.lock()) {
            // Nothing is sent: whatever was written goes.
            QFile::remove(path.value_or(file));
            return;
        }
        // The lambda captures nothing on purpose: a coroutine's parameters are copied into its
        // frame, while captures would vanish with the lambda object at the first suspension.
        auto send = [](AppState* app, std::weak_ptr<bool> alive, ConversationState* self, QString id,
                        QString path) -> QCoro::Task<void> {
            co_await app->media().sendVoice(id, path);
            // A file the send refused (blocked peer, over the limit) is not left behind either.
            QFile::remove(path);
            // `self` may be gone after the wait, so it is touched only once `alive` locks.
            if (alive.lock() && self->_view.scrollToBottom)
                self->_view.scrollToBottom();
        };
        runOnState(_app, send(&_app, alive, this, _id, *path));
    });
}

void ConversationState::cancelRecording()
{
    _recordingTimer.stop();
    // Once stopAndSendRecording() has taken over, _recording is false and a cancel no longer
    // affects that voice note.
    if (!_recording)
        return;
    if (_recorder)
        _recorder->cancel();
    QFile::remove(std::exchange(_recordingFile, QString()));
    _recording = false;
    emitChanged();
}

void ConversationState::scrollToBottom()
{
    if (_view.scrollToBottom)
        _view.scrollToBottom();
}
