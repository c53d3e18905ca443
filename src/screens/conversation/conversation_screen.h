// The screen of one conversation: the header with the peer's name, marks, status and call buttons;
// the encryption and reconnecting bands; the message list with its jump-to-newest button; and the
// composer (or the blocked bar). It owns no data: it reads the conversation from the application
// state at every notification and calls one state operation per user action.
#pragma once

#include "core/clock.h"
#include "screens/conversation/conversation_state.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class MessageActions;
class ConversationHeader;
class GroupCallBand;
class PinnedBar;
class ComposerBar;
class MessageListView;
class Navigator;
class Route;
class ThemedLabel;
struct BubbleTarget;
enum class ChatGlyph;
namespace attach {
struct Services;
}

// A round button holding one glyph; `filled` draws it on a brand-gradient disc in white.
class GlyphButton : public QAbstractButton {
    Q_OBJECT
public:
    GlyphButton(ChatGlyph glyph, double diameter, double glyphSize, bool filled, QWidget* parent = nullptr);
    void setGlyph(ChatGlyph glyph);
    ChatGlyph glyph() const { return _glyph; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ChatGlyph _glyph;
    double _diameter;
    double _glyphSize;
    bool _filled;
};

// The composer's text field: one to five lines, then it scrolls; Enter sends, Shift+Enter breaks.
class ComposerField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerField(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    void fitHeight();
    // Sees each key first; a key it takes (true) goes no further.
    std::function<bool(QKeyEvent*)> keyFilter;

Q_SIGNALS:
    void sendRequested();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class ChatDetailScreen : public QWidget {
    Q_OBJECT
public:
    // `clock` drives the screen's timers and animations (the process clock unless given).
    ChatDetailScreen(
        AppState& state, QString conversationId, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~ChatDetailScreen() override;

    // Pushes the conversation's screen on the navigator that holds `context`.
    static Route* open(QWidget* context, AppState& state, const QString& conversationId);

    ConversationState& state() const { return *_state; }
    MessageListView* list() const { return _list; }
    ComposerField* field() const;
    QWidget* jumpButton() const { return _jump; }
    ConversationHeader* header() const { return _header; }
    // The text shown under the name.
    QString statusText() const;
    bool blockedBarShown() const;
    bool reconnectingShown() const;
    // The group-call band's button text ("Join" or "Return"); empty while the band is hidden.
    QString groupCallButtonText() const;
    // The pinned bar's preview and its "+n", joined by a space; empty while the bar is hidden.
    QString pinnedText() const;
    // The dropdown menu, the action sheet and what follows them for this conversation's messages.
    MessageActions& actions() const { return *_actions; }

    // Hands a temporary plaintext copy of a received file to the system (by default a menu of "Open",
    // in the desktop's default application, and "Save file", a save dialog);
    // `done` is called once the system no longer needs the copy, which is then deleted.
    using FileHandler = std::function<void(
        QWidget* context, const QString& path, const QString& name, std::function<void()> done)>;
    void setFileHandler(FileHandler handler) { _fileHandler = std::move(handler); }
    // The pickers and position source behind the attach sheet (by default the desktop's).
    void setAttachServices(attach::Services services);
    // The recording row's text ("Recording…  0:03"); empty while not recording.
    QString recordingText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Everything from the state, once when it opens; then only the parts whose data a change names.
    void rebuild();
    // Names, groups, calls, settings and the connection: what the screen shows of them.
    void onKindsChanged(const StateChangeBatch& batch);
    // This conversation's own changes.
    void onConversationChanged(const ConversationChange& change);
    void refreshConnection();
    void refreshBands();
    void refreshComposer();
    // The pinned bar's text for the newest pin, in the reader's language.
    QString pinnedPreview(const QString& wireId) const;
    void placeJump();
    void onBubbleTap(const QString& messageId, const BubbleTarget& target);
    void onBubbleLongPress(const QString& messageId);
    std::optional<Message> findMessage(const QString& messageId) const;
    void openPicture(const Message& message);
    void revealViewOnce(const Message& message);
    void openFile(const Message& message);
    void snack(const QString& text);

    AppState& _app;
    QString _id;
    Clock* _clock;
    ConversationState* _state;
    ConversationHeader* _header;
    QWidget* _connectionBand;
    GroupCallBand* _callBand;
    PinnedBar* _pinned;
    MessageListView* _list;
    GlyphButton* _jump;
    QWidget* _bottom;
    ComposerBar* _composer;
    QWidget* _blocked;
    FileHandler _fileHandler;
    std::unique_ptr<attach::Services> _attachServices;
    std::unique_ptr<MessageActions> _actions;
    StateChanges::Subscription _changes;
    StateChanges::Subscription _conversationChanges;
    bool _firstFrameDone = false;
};
