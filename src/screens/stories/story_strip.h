// The row of story bubbles at the top of the chat list: the user's own bubble ("My status") first,
// then one bubble per other author with unexpired stories, those with something unseen first. A ring
// in the brand gradient marks what is new, a hairline ring what has all been seen. The rules live in
// `storystrip` without widgets; the strip only lays out and paints what they say.
#pragma once

#include "models/conversation.h"

#include <QAbstractButton>
#include <QList>
#include <QScrollArea>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class Timer;

namespace storystrip {

// The own bubble's label in English; screens show the "my_status" text of the reader's language.
inline constexpr const char* kMyStatus = "My status";

enum class Ring { none, unseen, seen };

struct Bubble {
    QString author; // empty for the user's own bubble
    QString label;
    QString initials;
    std::optional<QString> photo;
    Ring ring = Ring::none;
    bool own() const { return author.isEmpty(); }
    bool operator==(const Bubble&) const = default;
};

// What the strip reads of the application state.
struct Inputs {
    const QList<Conversation>* conversations = nullptr;
    std::function<QString(const Contact&)> display;
    QStringList authors; // unseen first, as the state orders them
    std::function<bool(const QString& author)> hasUnviewed;
    bool hasOwnStories = false;
    std::optional<QString> handle;
    std::optional<QString> ownPhoto;
    std::function<std::optional<QString>(const QString& author)> peerPhoto;
    QString ownLabel = QString::fromUtf8(kMyStatus);
};

// An author's name: the display label of the first conversation with that account, else "quorvel:"
// and the first 6 characters of the account id.
QString nameFor(const QList<Conversation>& conversations,
    const std::function<QString(const Contact&)>& display, const QString& account);
// The own bubble's letter: the first character of the handle, upper-cased, else "Q".
QString selfInitials(const std::optional<QString>& handle);
QList<Bubble> bubbles(const Inputs& in);

// A tap on the own bubble plays the user's stories when there are any, else starts a new one.
enum class OwnTap { openViewer, openComposer };
OwnTap ownTap(bool hasOwnStories);

} // namespace storystrip

// One bubble: the ring, the avatar on its disc, the label; the own bubble carries a plus badge.
class StoryBubble : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kAvatar = 56;
    static constexpr int kRingWidth = 3;
    static constexpr int kGap = 2;
    static constexpr int kLabelBox = 68;
    static constexpr int kSideSpace = 7;
    static constexpr int kLongPressMs = 500;

    explicit StoryBubble(const storystrip::Bubble& bubble, QWidget* parent = nullptr);
    ~StoryBubble() override;

    const storystrip::Bubble& bubble() const { return _bubble; }

Q_SIGNALS:
    void longPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF ringBox() const;

    storystrip::Bubble _bubble;
    std::unique_ptr<Timer> _longPress;
    bool _longPressed = false;
};

class StoryStrip : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int kHeight = 96;

    explicit StoryStrip(AppState& state, QWidget* parent = nullptr);

    // Reads the state again; the bubbles are rebuilt only when what they show changed.
    void refresh();
    const QList<storystrip::Bubble>& shown() const { return _bubbles; }
    QList<StoryBubble*> bubbleWidgets() const;

    // What a tap and a long press do (also reached from tests).
    void openBubble(const QString& author);
    void openComposer();

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();

    AppState& _state;
    QWidget* _row = nullptr;
    QList<storystrip::Bubble> _bubbles;
};
