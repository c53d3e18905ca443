// The state behind one open conversation: the composer's text and per-message options, the list's
// scroll flags, and the duties that keep the conversation live while it is shown (marking read,
// presence every 15 s, typing start and stop, paging older messages, screen-capture protection).
//
// Each feature of the screen keeps its fields and operations here in its own group below; the widgets
// only show what this holds and call its operations. Everything runs on the event loop and on the
// application clock.
#pragma once

#include "core/clock.h"
#include "models/conversation.h"
#include "screens/conversation/mentions.h"
#include "state/state_changes.h"
#include "widgets/common.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class QTextDocument;
class VoiceRecorder;

class ConversationState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kTypingIdleMs = 1500;
    static constexpr qint64 kPresenceEveryMs = 15'000;
    static constexpr const char* kScreenshotNotice
        = "This chat is screenshot-protected \u2014 the sender has been notified.";

    // What the screen around the state provides. Every hook may be left empty.
    struct View {
        std::function<void(const QString&)> snack;
        // Animates the list to the newest message.
        std::function<void()> scrollToBottom;
        // The fields changed: repaint what shows them.
        std::function<void()> changed;
        // Asks before a flagged text goes out; the answer is true for "Send anyway".
        std::function<void(std::function<void(bool)>)> confirmNudge;
        // A verified contact's safety number changed and its sends wait: asks the user, who may send
        // anyway (the callback) or go verify the new number; the text stays in the composer until then.
        std::function<void(std::function<void()>)> askHeldSend;
        // A snack of a given kind and length (the voice notes' notices).
        std::function<void(const QString&, SnackKind, std::optional<int>)> snackOf;
        // The reader's language for the notices (English when empty).
        std::function<L10n()> language;
    };

    ConversationState(
        AppState& state, QString conversationId, Clock* clock = nullptr, QObject* parent = nullptr);
    ~ConversationState() override;

    void setView(View view) { _view = std::move(view); }

    AppState& app() const { return _app; }
    L10n language() const { return _view.language ? _view.language() : L10n(); }
    const QString& conversationId() const { return _id; }
    // The conversation as the application state holds it now; null once it is gone.
    const Conversation* conversation() const;

    // ===== Lifecycle =====
    // Runs once after the screen's first frame: presence, marking read, the expiry sweep, protection.
    void afterFirstFrame();
    bool started() const { return _started; }

    // ===== Composer and sending =====
    QTextDocument* text() const { return _text; }
    QString plainText() const;
    bool typingSent() const { return _typingSent; }
    bool viewOnce() const { return _viewOnce; }
    void setViewOnce(bool on);
    qint64 nextMessageTimer() const { return _nextMessageTimer; }
    void setNextMessageTimer(qint64 seconds);
    const std::optional<Message>& replyTarget() const { return _replyTarget; }
    void setReplyTarget(std::optional<Message> target);
    // Sends the composer's text (after the user's choice when the contact's sends are held, and after
    // the safety nudge when it applies).
    void send();
    // Whether the contact's sends are held since its safety number changed: then the user is asked,
    // and `then` runs once the user chose to send anyway.
    bool heldForChoice(std::function<void()> then);

    // ===== The message list =====
    bool showJumpButton() const { return _showJumpButton; }
    // A scroll notification: `offset` from the newest end, `maxExtent` the furthest offset.
    void onScroll(double offset, double maxExtent);

    // ===== Mentions =====
    // The suggestions for the word at the caret and where that word starts (-1 while none is open).
    const QList<mentions::MentionItem>& mentionSuggestions() const { return _mentionSuggestions; }
    // Looks at the word before the caret; runs after every change of the composer's text or selection.
    void scanMentions(int anchor, int caret);
    // Completes the open word with a suggestion in one edit; the caret's new place, or none when no
    // completion is open or the caret lies outside the word.
    std::optional<int> applyMention(const mentions::MentionItem& item, int caret);
    void clearMentions();

    // ===== Voice notes (filled in by their feature) =====
    bool recording() const { return _recording; }
    int recordingSeconds() const { return _recordingSeconds; }
    // The microphone (the desktop's unless one was given; made on the first recording).
    void setRecorder(std::unique_ptr<VoiceRecorder> recorder);
    // Records into the store's private temporary folder, so the plain file goes once it is sealed,
    // and never outlives a cancel, a failure or the screen.
    void startRecording();
    // Sends the note (dropped when stopped before its first full second); at 300 s it runs by itself.
    void stopAndSendRecording();
    void cancelRecording();
    // The file being recorded, empty while idle.
    const QString& recordingFile() const { return _recordingFile; }
    // Animates the list to the newest message (after an attachment went out).
    void scrollToBottom();

    // ===== Background duties =====
    void markRead();
    void applyScreenSecurity();
    void onScreenshotDetected();
    bool presenceRunning() const { return _presenceTimer.isActive(); }

private:
    // Blocks, protection and the safety switches; the peer's screenshot alert.
    void onTrustChanged();
    // This conversation's own changes: its details, new messages and read marks, its notices.
    void onConversationChanged(const ConversationChange& change);
    void startPresence();
    void onTextChanged();
    void stopTyping();
    void sendNow(const QString& text);
    void emitChanged();
    bool peerLess() const;

    AppState& _app;
    QString _id;
    Clock* _clock;
    View _view;
    bool _started = false;

    // In the order the screen's fields are listed.
    QTextDocument* _text;
    Timer _typingIdle;
    Timer _presenceTimer;
    bool _typingSent = false;
    bool _viewOnce = false;
    qint64 _nextMessageTimer = 0;
    std::optional<Message> _replyTarget;
    bool _showJumpButton = false;
    QList<mentions::MentionItem> _mentionSuggestions;
    int _mentionStart = -1;
    bool _recording = false;
    int _recordingSeconds = 0;
    Timer _recordingTimer;
    std::unique_ptr<VoiceRecorder> _recorder;
    QString _recordingFile;
    StateChanges::Subscription _changes;
    StateChanges::Subscription _conversationChanges;
    bool _markScheduled = false;
    int _olderPageRequests = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
