// The rules of the story viewer and composer without widgets: which page a story gets, where a tap
// goes, the age and footer texts, the composer's limits, and the timeline that moves through one
// author's stories on the application clock (5 s per text or picture, held while something else has
// the page, closed after the last one).
#pragma once

#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/story_item.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace storyview {

inline constexpr qint64 kItemMs = 5000;

enum class Page { text, image, video, audio };
// "image", "video" and "audio" get their own page; every other kind is shown as a text story.
Page pageFor(const QString& kind);
// Video and audio pages move on when their playback ends; the others on the timer.
bool advancesByItself(Page page);

// The eight quick reactions, in the order the panel shows them.
const QStringList& reactionEmoji();

enum class Tap { back, forward };
// Left of one third of the width goes back, anything else forward (in either direction of text).
Tap tapAt(double x, double width);

// "Just now", "12m ago", "3h ago": whole minutes from posting to now.
QString ago(qint64 postedMs, qint64 nowMs, const L10n& l10n = L10n());

// The own story's footer: "Seen by N · names" or "No views yet", and on a second line each reaction
// as the emoji, a space and the reactor's name, joined by two spaces. Each name is isolated in its
// own direction.
QString footerText(const StoryItem& story, const L10n& l10n = L10n());

// After deleting the story at `index`, `remaining` stories are left: the index to show, or none to
// close the viewer.
std::optional<int> indexAfterDelete(int index, int remaining);

// The video page's end: playing once, it has finished when its position reached a positive duration
// while it no longer plays.
bool playbackEnded(bool initialised, bool playing, qint64 positionMs, qint64 durationMs);
// The shape of a video that reports no usable aspect ratio.
double videoAspect(double reported);

// Moves through the stories of one author. The list is asked afresh at every use (stories expire
// and are deleted while the viewer is open); the timer runs on the clock it is given.
class Timeline {
public:
    struct Hooks {
        std::function<QList<StoryItem>()> stories;
        std::function<void(const StoryItem&)> markViewed; // someone else's story shown
        std::function<void()> changed; // the index or the pick moved
        std::function<void()> close;
    };

    Timeline(Hooks hooks, Clock* clock = nullptr);

    int index() const { return _index; }
    const std::optional<QString>& picked() const { return _picked; }
    bool timerRunning() const { return _timer.isActive(); }
    std::optional<StoryItem> current() const;

    // Shows the story at the index: marks it viewed (not one's own), then runs the 5 s timer for a
    // text or picture story.
    void shown();
    void next();
    void prev();
    void tap(double x, double width);
    // Something else holds the page (a long press, the reply dialog, the emoji sheet): no timer.
    void hold();
    // The hold is over: the story is shown again with a fresh timer.
    void release() { shown(); }
    void pick(const QString& emoji);
    // The story at the index was deleted: keep the index, or move it to the new last story, or close.
    void deleted();
    // The viewer closes (or has gone): nothing more runs.
    void stop();

private:
    void moveTo(int index);

    Hooks _hooks;
    Timer _timer;
    int _index = 0;
    std::optional<QString> _picked;
    bool _stopped = false;
};

} // namespace storyview

namespace storycomposer {

inline constexpr int kMaxChars = 280;
inline constexpr int kMaxPictureWidth = 1600;

// The first 280 characters (whole characters as the user sees them, so an emoji is never cut).
QString clampText(const QString& text);
// The text that "Post" sends: trimmed; none when nothing is left.
std::optional<QString> postable(const QString& text);
// A picture's size once scaled down to at most 1600 px wide (its shape kept); smaller ones stay.
QSize scaledSize(const QSize& size, int maxWidth = kMaxPictureWidth);
// The picture to post: the same picture when it is narrow enough, else a scaled copy.
QImage scaledPicture(const QImage& picture, int maxWidth = kMaxPictureWidth);

} // namespace storycomposer
