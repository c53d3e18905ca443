// The bars around a conversation's messages: its header, the bands under it, the pinned message and the
// composer. The conversation screen alone builds them.
#pragma once

#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/gradient_buttons.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

class AppState;
class ConversationState;
class QHBoxLayout;
struct Conversation;
struct GroupCallInfo;

namespace mentions {
class SuggestionPanel;
}

namespace conversationbars {

// Joins the group's call (or opens its page again when this device is in it already) and opens its
// page; a call that is full, or a microphone or camera that would not open, shows in `snack`.
QCoro::Task<void> joinGroupCall(QPointer<QWidget> context, AppState* app, QString gid, QString name,
    bool video, std::function<void(const QString&)> snack);

} // namespace conversationbars

// The header: back, avatar, name with its marks, status line, call and menu buttons.
class ConversationHeader : public QWidget {
public:
    ConversationHeader(AppState& app, QString id, std::function<void(const QString&)> snack);

    const QString& title() const { return _title; }
    const conversation::StatusLine& status() const { return _status; }

    // Takes the conversation anew; the lines are painted again when they read differently, or
    // always with `repaint` (the look or the language may have changed).
    void refresh(bool repaint = true);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const Conversation* find() const;

    // The contact's picture full size, or the initials when there is no picture file.
    void showAvatar();

    void call(bool video);

    void paintTexts();

    AppState& _app;
    QString _id;
    std::function<void(const QString&)> _snack;
    QWidget* _avatarSlot;
    QWidget* _texts;
    GlyphButton* _voice;
    GlyphButton* _video;
    QString _title;
    bool _verified = false;
    qint64 _timer = 0;
    conversation::StatusLine _status;
    QString _avatarKey;
};

namespace conversationbars {

// A band under the header: an icon and a centred line on a tinted strip.
class Band : public QWidget {
public:
    // `key` names a translated text that follows the window's language; else `text` is shown.
    Band(QString text, const char* key, QColor color, double tint, bool spinner);
    void setText(QString text);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The band is as tall as its wrapped text at its width.
    void fit();

private:
    QString shown() const { return _key ? L10n::of(this).t(_key) : _text; }

    QString _text;
    const char* _key;
    QColor _color;
    double _tint;
    bool _spinner;
};

// A strip under the header: a glyph, a line that takes the width and whatever the strip adds after
// it, on a tint of one of the theme's colours (with a hairline at its foot when `hairline`).
class TintedStrip : public QWidget {
public:
    struct Look {
        QMargins margins;
        ChatGlyph glyph;
        int glyphSize;
        QFont lineFont;
        QColor QuorvelTokens::*color;
        double tint;
        bool hairline = false;
    };

    TintedStrip(const QString& name, const QString& lineName, const Look& look);

protected:
    void paintEvent(QPaintEvent*) override;

    QHBoxLayout* _row;
    GlyphButton* _icon;
    ThemedLabel* _line;

private:
    QColor QuorvelTokens::*_color;
    double _tint;
    bool _hairline;
};

} // namespace conversationbars

// The band of a call running in the group: its kind, who is in it, and "Join" or "Return".
class GroupCallBand : public conversationbars::TintedStrip {
public:
    explicit GroupCallBand(std::function<void()> join);
    void show(const GroupCallInfo& call, bool activeHere);
    QString buttonText() const { return _button->label(); }

private:
    GradientButton* _button;
};

// The group's newest pin: a pin, one line of its preview, and how many more pins there are.
class PinnedBar : public conversationbars::TintedStrip {
public:
    PinnedBar();
    void show(const QString& preview, int pins);
    const QString& preview() const { return _full; }
    QString more() const { return _more->isVisible() ? _more->text() : QString(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    ThemedLabel* _more;
    QString _full;
};

// The composer: attach, timer, the text field and the send-or-record button; the reply strip above.
class ComposerBar : public QWidget {
public:
    explicit ComposerBar(ConversationState& state);

    QAbstractButton* emojiButton() const { return _emoji; }

    // Puts an emoji at the caret (in place of a selection).
    void insertEmoji(const QString& text);

    ComposerField* field() const { return _field; }
    QAbstractButton* attachButton() const { return _attach; }
    QAbstractButton* timerButton() const { return _timer; }

    void refreshAction();

    void refresh();

    QString recordingText() const { return _recordingRow->isHidden() ? QString() : _recordingLabel->text(); }

protected:
    void changeEvent(QEvent* event) override;

private:
    ConversationState& _state;
    GlyphButton* _attach;
    QWidget* _reply;
    ThemedLabel* _replyLabel;
    GlyphButton* _timer;
    ComposerField* _field;
    EntryBox* _box;
    mentions::SuggestionPanel* _mentions;
    GlyphButton* _emoji;
    GlyphButton* _action;
    QWidget* _inputRow;
    QWidget* _recordingRow;
    GlyphButton* _cancelRecording;
    ThemedLabel* _recordingLabel;
    bool _built = false;
};
