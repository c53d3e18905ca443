// The story screens: the viewer that plays one author's stories (its pages for text, picture, video
// and audio stories, the progress segments, the header, the own footer or the reaction panel), and
// the composer sheet that posts a new story. The rules live in story_models.h.
#pragma once

#include "core/clock.h"
#include "models/story_item.h"
#include "screens/stories/story_models.h"
#include "state/state_changes.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <QCoroTask>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class GradientButton;
class ThemedLabel;
class QLabel;
class QMediaPlayer;
class QVideoSink;
class QAbstractButton;

// What the plus chip opens: given the viewer and a callback with the emoji picked (or none when it
// was dismissed). The emoji sheet unless a picker is set here (tests set their own).
using FullEmojiPicker
    = std::function<void(QWidget* context, std::function<void(std::optional<QString>)> done)>;
void setFullEmojiPicker(FullEmojiPicker picker);

// ---- Pages

class StoryTextPage : public QWidget {
    Q_OBJECT
public:
    explicit StoryTextPage(QString text, QWidget* parent = nullptr);
    const QString& text() const { return _text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
};

// The picture of a story, fit inside the page; a spinner while it is fetched, a text when it failed.
class StoryImagePage : public QWidget {
    Q_OBJECT
public:
    enum class Phase { loading, shown, failed };
    explicit StoryImagePage(QWidget* parent = nullptr);
    void setPicture(const QImage& picture); // a null picture means it failed
    Phase phase() const { return _phase; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage _picture;
    Phase _phase = Phase::loading;
};

// A video or audio story: fetched into a temporary plaintext file that the page owns until it goes,
// played once, and the viewer told (once) when playback has ended.
class StoryClipPage : public QWidget {
    Q_OBJECT
public:
    StoryClipPage(AppState& app, StoryItem story, std::function<void()> advance, QWidget* parent = nullptr);
    ~StoryClipPage() override;

    bool failed() const { return _failed; }
    bool finished() const { return _finished; }
    const std::optional<QString>& tempPath() const { return _tmp; }
    bool audio() const { return _audio; }
    // Stops playback and releases the copy at once (the page itself may go later); also on destruction.
    void dispose();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void loaded(std::optional<QString> path);
    void fail();
    void watch();

    AppState& _app;
    StoryItem _story;
    std::function<void()> _advance;
    bool _audio;
    QMediaPlayer* _player = nullptr;
    QVideoSink* _sink = nullptr;
    QImage _frame;
    std::optional<QString> _tmp;
    bool _failed = false;
    bool _finished = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// ---- Viewer

class StoryViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLongPressMs = 500;
    using ImageFetcher = std::function<QCoro::Task<std::optional<QByteArray>>(StoryItem)>;

    // `author` is an account id, or empty for the user's own stories. Its timers run on `clock`, the
    // state's clock unless given.
    StoryViewer(AppState& app, QString author, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~StoryViewer() override;

    // Pushes the viewer as an ordinary page ("storyViewer").
    static StoryViewer* open(QWidget* context, AppState& app, const QString& author);

    const QString& author() const { return _author; }
    storyview::Timeline& timeline() { return _timeline; }
    QWidget* page() const { return _page; }
    QString footerText() const;
    // Where pictures come from (the state's fetch, unless a test counts them).
    void setImageFetcher(ImageFetcher fetcher);
    // The picture of a story has been fetched and opened (or failed) while the viewer is open.
    bool hasPicture(const QString& storyId) const { return _pictures.contains(storyId); }

    // The user's actions, also reached from tests.
    void react(const QString& emoji);
    void openEmojiSheet();
    void openReply();
    void deleteShown();
    void addStory();
    void closeViewer();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    storyview::Timeline::Hooks timelineHooks();
    void rebuild();
    void layoutChrome();
    void retranslate();
    void showPicture(const QString& id);
    void startFetch(const StoryItem& story);
    QCoro::Task<void> fetchPicture(StoryItem story);
    QList<StoryItem> stories() const;

    AppState& _app;
    QString _author;
    Clock* _clock;
    storyview::Timeline _timeline;
    ImageFetcher _fetcher;
    // Pictures fetched while the viewer is open, by story id; a null image is a failed fetch.
    QHash<QString, QImage> _pictures;
    QSet<QString> _fetching;
    quint64 _fetchGeneration = 0;
    QWidget* _page = nullptr;
    QString _pageFor;
    QLabel* _name;
    QLabel* _age;
    QAbstractButton* _delete;
    QAbstractButton* _closeButton;
    QWidget* _footer = nullptr;
    QLabel* _footerLabel = nullptr;
    QWidget* _panel = nullptr;
    QList<QAbstractButton*> _chips;
    Timer _longPress;
    bool _longPressed = false;
    bool _pressed = false;
    StateChanges::Subscription _changes;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// ---- Composer

// The platform pickers the composer asks: each calls `chosen` with a local path, or never when the
// user cancels. Tests put their own in.
struct StoryPickers {
    std::function<void(QWidget* context, std::function<void(const QString&)> chosen)> picture;
    std::function<void(QWidget* context, std::function<void(const QString&)> chosen)> video;
    std::function<void(QWidget* context, std::function<void(const QString&)> chosen)> audio;
};
void setStoryPickers(StoryPickers pickers);

class StoryComposer : public QWidget {
    Q_OBJECT
public:
    StoryComposer(AppState& app, QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);

    void post();
    void pickPicture();
    void pickVideo();
    void pickAudio();

protected:
    void changeEvent(QEvent* event) override;

private:
    void closeSheet();
    void retranslate();

    AppState& _app;
    ThemedLabel* _title = nullptr;
    ThemedLabel* _subtitle = nullptr;
    class QPlainTextEdit* _field = nullptr;
    std::array<QAbstractButton*, 3> _orbs{};
    GradientButton* _postButton = nullptr;
};

// Opens the composer as a bottom sheet that may take the height it needs ("storyComposer").
void showStoryComposer(QWidget* context, AppState& app);
