/*
 * Holds the decisions of the story viewer and composer and draws nothing. Free functions answer
 * single questions (page kind, tap side, wording, end of playback) and Timeline ties several of
 * them together. A tap or the timer ends in next() or prev(), which go through moveTo(): the index
 * changes, the pick is cleared, the changed hook runs, and shown() then marks the story and arms
 * the timer. Once stop() has run, the index no longer moves and no timer starts.
 */
#include "screens/stories/story_models.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace storyview {

Page pageFor(const QString& kind)
{
    if (kind == QLatin1String("image"))
        return Page::image;
    if (kind == QLatin1String("video"))
        return Page::video;
    if (kind == QLatin1String("audio"))
        return Page::audio;
    return Page::text;
}

bool advancesByItself(Page page)
{
    return page == Page::video || page == Page::audio;
}

const QStringList& reactionEmoji()
{
    static const QStringList emoji{
        QStringLiteral("\u2764\ufe0f"),
        QStringLiteral("\U0001F602"),
        QStringLiteral("\U0001F62E"),
        QStringLiteral("\U0001F622"),
        QStringLiteral("\U0001F44D"),
        QStringLiteral("\U0001F525"),
        QStringLiteral("\U0001F64F"),
        QStringLiteral("\U0001F44F"),
    };
    return emoji;
}

Tap tapAt(double x, double width)
{
    // With a width of 300, x = 99 goes back and x = 100 already goes forward.
    return x < width / 3 ? Tap::back : Tap::forward;
}

QString ago(qint64 postedMs, qint64 nowMs, const L10n& l10n)
{
    // A posting time ahead of nowMs counts as zero minutes. Divisions round down: 5,400,000 ms is
    // 90 minutes and reads as 1 hour.
    const qint64 minutes = std::max<qint64>(0, nowMs - postedMs) / 60'000;
    if (minutes < 1)
        return l10n.t("story_just_now");
    if (minutes >= 60)
        return l10n.t("story_hours_ago").arg(minutes / 60);
    return l10n.t("story_minutes_ago").arg(minutes);
}

QString footerText(const StoryItem& story, const L10n& l10n)
{
    // Each name keeps its own direction: an English name in an Arabic line, or the reverse.
    QStringList viewers;
    for (const QString& viewer : story.viewers)
        viewers << L10n::isolate(viewer);
    // Both values go into one arg() call, so a "%2" inside a viewer's name is not taken for a
    // placeholder.
    QString text = story.viewers.isEmpty()
        ? l10n.t("story_no_views")
        : l10n.t("story_seen_by")
              .arg(QString::number(story.viewers.size()), viewers.join(QStringLiteral(", ")));
    if (!story.reactions.isEmpty()) {
        QStringList reactions;
        for (auto it = story.reactions.cbegin(); it != story.reactions.cend(); ++it)
            reactions.append(it.value() + QLatin1Char(' ') + L10n::isolate(it.key()));
        text += QLatin1Char('\n') + reactions.join(QStringLiteral("  "));
    }
    return text;
}

std::optional<int> indexAfterDelete(int index, int remaining)
{
    if (remaining <= 0)
        return std::nullopt;
    // Deleting index 2 of three leaves two, so min(2, 1) shows index 1. Deleting index 0 keeps 0,
    // which is now the story that followed.
    return std::min(index, remaining - 1);
}

bool playbackEnded(bool initialised, bool playing, qint64 positionMs, qint64 durationMs)
{
    // Without the duration check, a clip of unknown length (0) would count as finished at position
    // 0.
    return initialised && durationMs > 0 && !playing && positionMs >= durationMs;
}

double videoAspect(double reported)
{
    return reported > 0 ? reported : 0.5625;
}

// ---- Timeline

Timeline::Timeline(Hooks hooks, Clock* clock)
    : _hooks(std::move(hooks))
    , _timer(clock)
{
}

std::optional<StoryItem> Timeline::current() const
{
    const QList<StoryItem> stories = _hooks.stories();
    // The list may have shrunk since the index was set.
    if (_index < 0 || _index >= stories.size())
        return std::nullopt;
    return stories[_index];
}

void Timeline::shown()
{
    _timer.stop();
    if (_stopped)
        return;
    const std::optional<StoryItem> story = current();
    if (!story)
        return;
    if (!story->mine && _hooks.markViewed)
        _hooks.markViewed(*story);
    if (advancesByItself(pageFor(story->kind)))
        return;
    _timer.start(kItemMs, [this] { next(); });
}

void Timeline::moveTo(int index)
{
    _index = index;
    _picked.reset();
    if (_hooks.changed)
        _hooks.changed();
    shown();
}

void Timeline::next()
{
    if (_stopped)
        return;
    if (_index + 1 < _hooks.stories().size()) {
        moveTo(_index + 1);
        return;
    }
    // Stopped before the hook runs, so a late timer or tap cannot ask to close again.
    stop();
    if (_hooks.close)
        _hooks.close();
}

void Timeline::prev()
{
    // On the first story this does nothing, and a running timer keeps the time it has left.
    if (_stopped || _index <= 0)
        return;
    moveTo(_index - 1);
}

void Timeline::tap(double x, double width)
{
    if (tapAt(x, width) == Tap::back)
        prev();
    else
        next();
}

void Timeline::hold()
{
    _timer.stop();
}

void Timeline::pick(const QString& emoji)
{
    _picked = emoji;
    if (_hooks.changed)
        _hooks.changed();
}

void Timeline::deleted()
{
    if (_stopped)
        return;
    // The size is taken as what remains, so the story must have left the list before this is
    // called.
    const std::optional<int> at = indexAfterDelete(_index, int(_hooks.stories().size()));
    if (!at) {
        stop();
        if (_hooks.close)
            _hooks.close();
        return;
    }
    moveTo(*at);
}

void Timeline::stop()
{
    _stopped = true;
    _timer.stop();
}

} // namespace storyview

namespace storycomposer {

QString clampText(const QString& text)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) {
        // The position is a UTF-16 offset at the end of the 280th grapheme, so it can be well
        // above 280 when the text has emoji.
        if (++count == kMaxChars) {
            return text.left(graphemes.position());
        }
    }
    return text;
}

std::optional<QString> postable(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QSize scaledSize(const QSize& size, int maxWidth)
{
    if (size.width() <= maxWidth || size.width() <= 0)
        return size;
    // 4000 x 3000 becomes 1600 x 1200. A strip of 10000 x 2 would round to height 0, hence the
    // minimum of 1.
    const int height = std::max(1, int(std::lround(double(size.height()) * maxWidth / size.width())));
    return QSize(maxWidth, height);
}

QImage scaledPicture(const QImage& picture, int maxWidth)
{
    const QSize target = scaledSize(picture.size(), maxWidth);
    if (target == picture.size())
        return picture;
    return picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace storycomposer
