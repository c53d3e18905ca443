/*
 * Runs the full-screen story viewer and its controls. StoryViewer owns a Timeline whose hooks read
 * the author's list from the feed and call rebuild() when the index or the pick changes; rebuild()
 * swaps the page, starts picture fetches and refreshes the segments, age, footer and chips. Mouse
 * and arrow keys act through the timeline. The emoji sheet, the reply dialog and a deletion hold
 * it first and let it go on afterwards. Fetched pictures are kept by story id. An empty author
 * means the user's own stories, which get a footer and a delete button instead of the reaction
 * panel.
 */
#include "screens/stories/story_screens.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "core/async.h"
#include "l10n/l10n.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/emoji_sheet.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_parts.h"
#include "screens/stories/story_strip.h"
#include "state/app_state.h"
#include "state/media/story_feed.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/picture_decoder.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

using storyparts::storyGradient;

namespace {

// One picker for the whole process, created on first use. While it is empty, openEmojiSheet() uses
// the built-in sheet.
FullEmojiPicker& emojiPicker()
{
    static FullEmojiPicker picker;
    return picker;
}

// An eye: the almond outline and the pupil.
QPainterPath eyePath(const QRectF& box)
{
    QPainterPath path;
    const QPointF c = box.center();
    const double w = box.width() / 2, h = box.height() * 0.32;
    // A quadratic curve reaches only half way to its control point, so a control point at 2 * h
    // puts the lid at h. In a 16 x 12 box h is 3.84 and the pupil's radius 2.72.
    path.moveTo(c.x() - w, c.y());
    path.quadTo(c.x(), c.y() - 2 * h, c.x() + w, c.y());
    path.quadTo(c.x(), c.y() + 2 * h, c.x() - w, c.y());
    path.addEllipse(c, box.width() * 0.17, box.width() * 0.17);
    return path;
}

// A glyph button of the viewer: white or in the brand gradient, on nothing.
class ViewerGlyphButton : public QAbstractButton {
public:
    // `onDisc`: white on a dark disc, which stays visible on every story's colours (a gradient glyph
    // vanishes on a gradient page).
    ViewerGlyphButton(ChatGlyph glyph, double size, bool onDisc, QWidget* parent)
        : QAbstractButton(parent)
        , _glyph(glyph)
        , _size(size)
        , _onDisc(onDisc)
    {
        // The button is larger than its glyph (22 or 24 px) to give the finger or pointer more
        // room.
        setFixedSize(40, 40);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box((width() - _size) / 2, (height() - _size) / 2, _size, _size);
        if (_onDisc) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, isDown() ? 150 : 110));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        paintChatGlyph(p, _glyph, box, QBrush(Qt::white), layoutDirection());
    }

private:
    ChatGlyph _glyph;
    double _size;
    bool _onDisc;
};

// A 44 px reaction chip: an emoji, or the gradient plus that opens the full sheet.
class ReactionChip : public QAbstractButton {
public:
    ReactionChip(QString emoji, QWidget* parent)
        : QAbstractButton(parent)
        , _emoji(std::move(emoji))
    {
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
        // The highlight is not the button's own toggle: it follows the timeline's pick, which
        // rebuild() passes in through setPicked().
        setCheckable(false);
        // paintEvent() draws _emoji or the plus glyph itself; this text names the button for
        // whatever reads it, such as assistive tools.
        setText(_emoji.isEmpty() ? QStringLiteral("+") : _emoji);
        setObjectName(_emoji.isEmpty() ? QStringLiteral("reactMore") : QStringLiteral("react-") + _emoji);
    }
    void setPicked(bool picked)
    {
        // rebuild() calls this for each quick reaction every time, so an unchanged chip skips its
        // repaint.
        if (_picked == picked)
            return;
        _picked = picked;
        update();
    }
    bool picked() const { return _picked; }
    const QString& emoji() const { return _emoji; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_picked ? QColor(255, 255, 255, int(0.24 * 255)) : QColor(0, 0, 0, int(0.38 * 255)));
        p.drawEllipse(QRectF(rect()));
        const QRectF glyph((width() - 22) / 2.0, (height() - 22) / 2.0, 22, 22);
        if (_emoji.isEmpty()) {
            paintChatGlyph(p, ChatGlyph::addCircle, glyph, QBrush(storyGradient(glyph)));
            return;
        }
        QFont font = p.font();
        font.setPixelSize(22);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(rect(), Qt::AlignCenter, _emoji);
    }

private:
    QString _emoji;
    bool _picked = false;
};

// The full-width "Reply to status" button: rounded ends, white at 10 % with a white-at-24 % border.
class ReplyButton : public QAbstractButton {
public:
    explicit ReplyButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        // retranslate() finds the button by this name, so the two must change together.
        setObjectName(QStringLiteral("replyToStatus"));
        setText(L10n::of(parent).t("story_reply_title"));
        setFixedHeight(46);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        // Half a pixel inwards, so that the 1 px border falls on whole pixels and is not cut at
        // the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(QColor(255, 255, 255, int(0.24 * 255)), 1));
        p.setBrush(QColor(255, 255, 255, isDown() ? 50 : int(0.10 * 255)));
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QFont font = quorvelFont(14.5, 600);
        const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
        // Icon, gap and text are centred as one block. With a width of 300 and a text of 100 the
        // block is 126 wide from x = 87: the icon at 87 and the text at 113, or in a right-to-left
        // layout the text at 87 and the icon at 195.
        const double total = 18 + 8 + textWidth;
        const double left = (width() - total) / 2;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRectF icon(rtl ? left + textWidth + 8 : left, (height() - 18) / 2.0, 18, 18);
        paintChatGlyph(p, ChatGlyph::reply, icon, QBrush(Qt::white), layoutDirection());
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(rtl ? left : left + 26, 0, textWidth + 1, height()), Qt::AlignCenter, text());
    }
};

// The own story's "Add" text button with a plus.
class AddButton : public QAbstractButton {
public:
    explicit AddButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("addStory"));
        setText(L10n::of(parent).t("story_add"));
        setFixedSize(76, 36);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 30));
            p.drawRoundedRect(QRectF(rect()), 18, 18);
        }
        // The icon covers x 10 to 28 and the text 32 to 72 of the fixed 76 px.
        const QRectF icon(10, (height() - 18) / 2.0, 18, 18);
        paintIcon(p, Icon::add, icon, Qt::white);
        p.setFont(quorvelFont(14, 600));
        p.setPen(Qt::white);
        p.drawText(QRectF(32, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// A dialog's plain text action.
class DialogTextButton : public QAbstractButton {
public:
    explicit DialogTextButton(const QString& label, QWidget* parent = nullptr)
        : QAbstractButton(parent)
    {
        setText(label);
        setObjectName(QStringLiteral("replyCancel"));
        setFixedHeight(48);
        setCursor(Qt::PointingHandCursor);
    }
    // QAbstractButton computes no size from its text, so the layout needs this one.
    QSize sizeHint() const override { return QSize(96, 48); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // Keyboard focus is painted like a press, since nothing else in this button would show it.
        if (isDown() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(tokens.hairline);
            p.drawRoundedRect(QRectF(rect()), 24, 24);
        }
        p.setFont(quorvelFont(15, 600));
        p.setPen(tokens.textSecondary);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The panel under someone else's story: it takes every tap that falls on it.
class ReactionPanel : public QWidget {
public:
    explicit ReactionPanel(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("reactionPanel"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QLinearGradient fade(0, 0, 0, height());
        fade.setColorAt(0, QColor(0, 0, 0, 0));
        // The fade ends at alpha 221, dark enough for the white controls over a bright story.
        fade.setColorAt(1, QColor(0, 0, 0, int(0.87 * 255)));
        p.fillRect(rect(), fade);
    }
    // A plain QWidget ignores mouse events and they travel to the parent. There a miss between two
    // chips would be read as a tap on the story and change it.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// The eye before the footer's text.
class EyeIcon : public QWidget {
public:
    explicit EyeIcon(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, int(0.7 * 255)));
        QPainterPath path = eyePath(QRectF(rect()).adjusted(0, 2, 0, -2));
        // With the odd-even rule the pupil, lying inside the outline, becomes a hole.
        path.setFillRule(Qt::OddEvenFill);
        p.drawPath(path);
    }
};

// The progress segments across the top.
class StorySegments : public QWidget {
public:
    explicit StorySegments(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedHeight(3);
    }
    void set(int count, int index)
    {
        _count = count;
        _index = index;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Also keeps the division below from a count of zero.
        if (_count <= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Four stories in 300 px: (300 - 3 * 2) / 4 = 73.5 each, so the second starts at 75.5. In
        // a right-to-left layout the first starts at 226.5 and the row grows leftwards.
        const double each = (width() - 2.0 * (_count - 1)) / _count;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        for (int i = 0; i < _count; ++i) {
            const double x = rtl ? width() - (i + 1) * each - i * 2.0 : i * (each + 2.0);
            // The current story's segment is filled from the start; the bar does not show the time
            // within a story.
            p.setBrush(i <= _index ? QColor(Qt::white) : QColor(255, 255, 255, int(0.30 * 255)));
            p.drawRoundedRect(QRectF(x, 0, each, 3), 1.5, 1.5);
        }
    }

private:
    int _count = 0;
    int _index = 0;
};

QLabel* whiteLabel(const QString& text, const QFont& font, int alpha, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, alpha));
    label->setPalette(palette);
    // Taps on the label go to what lies beneath, so the name and age do not block the page.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

// Replaces the sheet for every viewer from the next opening on; an empty picker brings back the
// built-in one.
void setFullEmojiPicker(FullEmojiPicker picker)
{
    emojiPicker() = std::move(picker);
}

// ===================================================================== viewer

StoryViewer::StoryViewer(AppState& app, QString author, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(app)
    , _author(std::move(author))
    , _clock(clock ? clock : &app.core().clock())
    , _timeline(timelineHooks(), _clock)
    , _longPress(_clock)
{
    // Members are initialised in the order the class declares them, so _clock must stay declared
    // before _timeline and _longPress, which are given it.
    setObjectName(QStringLiteral("StoryViewer"));
    setProperty("author", _author);
    // paintEvent() fills the whole widget, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // keyPressEvent() needs the viewer to be able to take focus.
    setFocusPolicy(Qt::StrongFocus);
    _fetcher = [this](StoryItem story) { return _app.stories().fetchImage(std::move(story)); };

    new StorySegments(this);
    // StorySegments has no Q_OBJECT, so a lookup by type alone matches any QWidget child. It is
    // named here while it is the only child, and later lookups use the name.
    findChild<StorySegments*>()->setObjectName(QStringLiteral("segments"));
    const bool own = _author.isEmpty();
    const QString name = own
        ? L10n::of(this).t("my_status")
        : storystrip::nameFor(
            homelocal::conversationsLocal(_app),
            [this](const Contact& c) { return homelocal::contactDisplayLocal(_app, c); }, _author);
    _name = whiteLabel(name, quorvelFont(15, 700), 255, this);
    _name->setObjectName(QStringLiteral("storyAuthor"));
    _age = whiteLabel(QString(), quorvelFont(12, 400), int(0.8 * 255), this);
    _age->setObjectName(QStringLiteral("storyAge"));
    _delete = new ViewerGlyphButton(ChatGlyph::deleteBin, 22, false, this);
    _delete->setObjectName(QStringLiteral("deleteStory"));
    _delete->setToolTip(L10n::of(this).t("action_delete"));
    // The button exists in both cases and is hidden for other authors; layoutChrome() gives its
    // place to the name then.
    _delete->setVisible(own);
    connect(_delete, &QAbstractButton::clicked, this, [this] { deleteShown(); });
    _closeButton = new ViewerGlyphButton(ChatGlyph::close, 24, true, this);
    _closeButton->setObjectName(QStringLiteral("closeStory"));
    _closeButton->setToolTip(L10n::of(this).t("close"));
    connect(_closeButton, &QAbstractButton::clicked, this, [this] { closeViewer(); });

    // A viewer gets either the footer or the panel. Later code tests the pointers rather than the
    // author, so the unused one must stay null.
    if (own) {
        _footer = new QWidget(this);
        _footer->setObjectName(QStringLiteral("storyFooter"));
        auto* row = new QHBoxLayout(_footer);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new EyeIcon(_footer), 0, Qt::AlignVCenter);
        _footerLabel = whiteLabel(QString(), quorvelFont(12.5, 500), int(0.7 * 255), _footer);
        _footerLabel->setObjectName(QStringLiteral("storyViews"));
        _footerLabel->setWordWrap(true);
        row->addWidget(_footerLabel, 1);
        auto* add = new AddButton(_footer);
        connect(add, &QAbstractButton::clicked, this, [this] { addStory(); });
        row->addWidget(add, 0, Qt::AlignVCenter);
    } else {
        _panel = new ReactionPanel(this);
        auto* column = new QVBoxLayout(_panel);
        // These margins, the spacing and the two fixed heights add up to the panel height that
        // layoutChrome() computes by hand.
        column->setContentsMargins(12, 40, 12, 14);
        column->setSpacing(12);
        auto* scroll = new QScrollArea(_panel);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFixedHeight(44);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setStyleSheet(QStringLiteral("background: transparent"));
        auto* strip = new QWidget;
        auto* chips = new QHBoxLayout(strip);
        chips->setContentsMargins(0, 0, 0, 0);
        chips->setSpacing(8);
        for (const QString& emoji : storyview::reactionEmoji()) {
            auto* chip = new ReactionChip(emoji, strip);
            connect(chip, &QAbstractButton::clicked, this, [this, emoji] { react(emoji); });
            chips->addWidget(chip);
            // Only the quick reactions are listed. An emoji picked from the full sheet that is not
            // among them lights no chip, and neither does the plus.
            _chips.append(chip);
        }
        auto* divider = new QWidget(strip);
        divider->setFixedSize(1, 26);
        divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,61)"));
        chips->addWidget(divider, 0, Qt::AlignVCenter);
        auto* more = new ReactionChip(QString(), strip);
        connect(more, &QAbstractButton::clicked, this, [this] { openEmojiSheet(); });
        chips->addWidget(more);
        chips->addStretch();
        // The scroll area takes ownership of the strip here; until then it has no parent.
        scroll->setWidget(strip);
        scroll->setWidgetResizable(true);
        // Must come after setWidget(), which turns the background fill on and would cover the fade
        // behind the chips.
        strip->setAutoFillBackground(false);
        column->addWidget(scroll);
        auto* reply = new ReplyButton(_panel);
        connect(reply, &QAbstractButton::clicked, this, [this] { openReply(); });
        column->addWidget(reply);
    }
    // Own stories' footers follow the views and reactions that arrive while the viewer is open.
    if (own) {
        _changes = _app.changes().subscribe(
            ChangeFilter{ChangeKind::stories, {}}, [this](const StateChangeBatch&) {
                if (!_footerLabel)
                    return;
                const QString text = footerText();
                // A change to any story can arrive here, so the label is touched only when its
                // wording differs.
                if (_footerLabel->text() != text)
                    _footerLabel->setText(text);
            });
    }
    // The first story does not pass through moveTo(), so its two steps are done here in the same
    // order: build the page, then mark the story viewed and start the timer.
    rebuild();
    _timeline.shown();
}

// Runs in the constructor's initialiser list, before the viewer is complete. That works because it
// only stores lambdas, and Timeline's constructor calls none of them.
storyview::Timeline::Hooks StoryViewer::timelineHooks()
{
    storyview::Timeline::Hooks hooks;
    hooks.stories = [this] { return stories(); };
    hooks.markViewed = [this](const StoryItem& story) { runOnState(_app, _app.stories().markViewed(story)); };
    hooks.changed = [this] { rebuild(); };
    hooks.close = [this] {
        // After the tap or timer that ran out: the route is not removed under its own event.
        QPointer<StoryViewer> self(this);
        afterThisEvent(this, [self] {
            if (self)
                Navigator::closeRouteOf(self);
        });
    };
    return hooks;
}

StoryViewer::~StoryViewer()
{
    *_alive = false;
    // No timer may call back into a viewer that is being destroyed. A picture fetch still running
    // finds its weak pointer expired at its last check and stores nothing.
    _timeline.stop();
}

// Returns null when the context has no navigator, in which case no viewer is made.
StoryViewer* StoryViewer::open(QWidget* context, AppState& app, const QString& author)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    auto* viewer = new StoryViewer(app, author);
    navigator->push(viewer, pageRoute(QStringLiteral("storyViewer")));
    return viewer;
}

QList<StoryItem> StoryViewer::stories() const
{
    return _app.stories().storiesOf(_author);
}

QString StoryViewer::footerText() const
{
    const std::optional<StoryItem> story = _timeline.current();
    // In the viewer's language: a view or reaction arriving rewords the footer with this.
    return story ? storyview::footerText(*story, L10n::of(this)) : QString();
}

// Brings the whole viewer in line with the timeline's index. It runs for a new index, for a pick
// and for a new image source, so a page is rebuilt only when the story's id differs: otherwise
// choosing a reaction would restart a clip. The list is read once at the top, so page, segments
// and prefetch agree on it.
void StoryViewer::rebuild()
{
    const QList<StoryItem> all = stories();
    const int index = _timeline.index();
    if (index >= all.size()) {
        // Every story expired or was deleted: nothing to show, and the viewer goes after this frame.
        if (_page) {
            _page->deleteLater();
            _page = nullptr;
            _pageFor.clear();
        }
        QPointer<StoryViewer> self(this);
        afterThisEvent(this, [self] {
            if (self)
                self->closeViewer();
        });
        return;
    }
    const StoryItem& story = all[index];
    if (_pageFor != story.id || !_page) {
        if (_page) {
            // A clip's copy goes now; the page itself after this event (it may be the caller).
            if (auto* clip = qobject_cast<StoryClipPage*>(_page))
                clip->dispose();
            // deleteLater() waits for the event loop, so the old page is hidden at once.
            _page->hide();
            _page->deleteLater();
        }
        // Set before the page is filled, because showPicture() compares the id with it.
        _pageFor = story.id;
        switch (storyview::pageFor(story.kind)) {
        case storyview::Page::text:
            // A story without a body shows the bare gradient.
            _page = new StoryTextPage(story.body.value_or(QString()), this);
            break;
        case storyview::Page::image:
            _page = new StoryImagePage(this);
            // A picture already fetched appears at once, and startFetch() then does nothing.
            // Otherwise the page shows its spinner until fetchPicture() calls showPicture() again.
            showPicture(story.id);
            startFetch(story);
            break;
        case storyview::Page::video:
        case storyview::Page::audio: {
            QPointer<StoryViewer> self(this);
            // At the clip's end next() leads through moveTo() back into this method, which
            // replaces the very page that is calling. Hence the deferred deletion above and the
            // copied callback in StoryClipPage::watch().
            _page = new StoryClipPage(
                _app, story,
                [self] {
                    if (self)
                        self->_timeline.next();
                },
                this);
            break;
        }
        }
        _page->setGeometry(rect());
        // A new child lands on top of its siblings and stays hidden when its parent is already
        // visible, so it is put beneath the labels and buttons and shown.
        _page->lower();
        _page->show();
    }
    // The next picture is fetched and opened while this story shows, so that moving on shows it at once.
    if (index + 1 < all.size() && storyview::pageFor(all[index + 1].kind) == storyview::Page::image)
        startFetch(all[index + 1]);
    findChild<StorySegments*>(QStringLiteral("segments"))->set(int(all.size()), index);
    const L10n l10n = L10n::of(this);
    // The age is worded when the story is built or the language changes; it does not tick while
    // the story is on screen.
    _age->setText(storyview::ago(story.ts, _clock->nowMs(), l10n));
    if (_footerLabel)
        _footerLabel->setText(storyview::footerText(story, l10n));
    for (QAbstractButton* chip : _chips) {
        auto* reaction = static_cast<ReactionChip*>(chip);
        // With no pick the optional is empty and equals no emoji, so moving to another story
        // clears the highlight.
        reaction->setPicked(_timeline.picked() == reaction->emoji());
    }
    // Also raises the footer or the panel above the page.
    layoutChrome();
}

// Safe to call again for the same story: the next picture is asked for while the current story
// shows, and asked for again on arrival, and the second request is dropped. A failed fetch is
// stored as a null picture, so it is not repeated either.
void StoryViewer::startFetch(const StoryItem& story)
{
    if (_pictures.contains(story.id) || _fetching.contains(story.id))
        return;
    _fetching.insert(story.id);
    runOnState(_app, fetchPicture(story));
}

void StoryViewer::showPicture(const QString& id)
{
    auto* page = qobject_cast<StoryImagePage*>(_page);
    // A prefetched picture, or one whose story has been left, stays in _pictures and is shown when
    // its page is built.
    if (!page || _pageFor != id)
        return;
    const auto it = _pictures.constFind(id);
    if (it != _pictures.cend())
        page->setPicture(*it);
}

// Takes the story by value, so that it stays valid in the coroutine's frame while the fetch and
// the decoding are awaited.
QCoro::Task<void> StoryViewer::fetchPicture(StoryItem story)
{
    // One fetch per story for the life of the viewer: rebuilds and returns to the story reuse it.
    const std::weak_ptr<bool> alive = _alive;
    const quint64 generation = _fetchGeneration;
    auto fetching = _fetcher(story);
    const std::optional<QByteArray> bytes = co_await std::move(fetching);
    QImage picture;
    if (bytes) {
        // At most the screen's size: the viewer never shows a story larger, and keeps what it fetched.
        const QSize shown = (screen() ? screen()->size() : QSize(1920, 1080)) * devicePixelRatio();
        // Decoding would block the interface, so it runs on another thread. The lambda holds
        // copies of the bytes and the size and uses nothing of the viewer.
        auto decoding = offThread(
            [data = *bytes, shown] { return picture::decode(data, picture::Kind::photo, shown); });
        picture = co_await std::move(decoding);
    }
    // A different generation means setImageFetcher() has emptied both containers meanwhile, and
    // this picture comes from the earlier source.
    if (!alive.lock() || generation != _fetchGeneration)
        co_return;
    _fetching.remove(story.id);
    // Stored even when null, which records the failure and makes the page show its message. The
    // story's timer does not depend on the picture.
    _pictures.insert(story.id, picture);
    showPicture(story.id);
}

// Places everything over the page from the current size and direction, and can be run at any time.
// With 400 px, left to right, the close button is at 352 and the delete button at 312. The text is
// 400 - 16 - 8 - 80 - 8 = 288 wide from x = 16, ending 8 px before the buttons. Right to left, the
// buttons are at 8 and 48 and the text starts at 96.
void StoryViewer::layoutChrome()
{
    const int w = width();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (auto* segments = findChild<StorySegments*>(QStringLiteral("segments")))
        segments->setGeometry(12, 10, std::max(0, w - 24), 3);
    const int top = 24;
    const int right = w - 8;
    _closeButton->move(rtl ? 8 : right - _closeButton->width(), top);
    int used = _closeButton->width();
    // isHidden() rather than isVisible(): before the window is shown nothing is visible, yet the
    // button needs its place.
    if (!_delete->isHidden()) {
        _delete->move(rtl ? 8 + used : right - used - _delete->width(), top);
        used += _delete->width();
    }
    const int textWidth = std::max(0, w - 16 - 8 - used - 8);
    const int textLeft = rtl ? w - 16 - textWidth : 16;
    _name->setGeometry(textLeft, top + 1, textWidth, 20);
    // Absolute sides: the name sits at the reading start of the window whatever its own script.
    _name->setAlignment(Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    _age->setGeometry(textLeft, top + 21, textWidth, 16);
    _age->setAlignment(Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    if (_footer) {
        const int h = 44;
        _footer->setGeometry(16, height() - 18 - h, std::max(0, w - 32), h);
        _footer->raise();
    }
    if (_panel) {
        // Top margin, chips, spacing, reply button and bottom margin, 156 in all; it must follow
        // the values set in the constructor.
        const int h = 40 + 44 + 12 + 46 + 14;
        _panel->setGeometry(0, height() - h, w, h);
        _panel->raise();
    }
    if (_page)
        _page->setGeometry(rect());
}

// The black shows around pictures and videos that do not fill the page.
void StoryViewer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

void StoryViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutChrome();
}

void StoryViewer::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Made before it joined the window: the window's direction and language arrive later.
    if (event->type() == QEvent::LayoutDirectionChange)
        layoutChrome();
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate();
}

void StoryViewer::retranslate()
{
    const L10n l10n = L10n::of(this);
    // Only the title of the own stories is a translated text; another author's name stays.
    if (_author.isEmpty())
        _name->setText(l10n.t("my_status"));
    _delete->setToolTip(l10n.t("action_delete"));
    _closeButton->setToolTip(l10n.t("close"));
    for (const auto& [name, key] :
        {std::pair{"replyToStatus", "story_reply_title"}, std::pair{"addStory", "story_add"}}) {
        // A viewer has just one of these two buttons, so the other lookup finds nothing.
        if (auto* button = findChild<QAbstractButton*>(QString::fromLatin1(name)))
            button->setText(l10n.t(key));
    }
    // The shown story's age and footer were worded when it was built, before the window's language.
    if (const std::optional<StoryItem> story = _timeline.current()) {
        _age->setText(storyview::ago(story->ts, _clock->nowMs(), l10n));
        if (_footerLabel)
            _footerLabel->setText(storyview::footerText(*story, l10n));
    }
}

// Swaps the source and starts over. Clearing _pageFor makes rebuild() create the page anew, and
// with both containers empty it asks the new source again. Fetches still running end with the old
// generation and are dropped.
void StoryViewer::setImageFetcher(ImageFetcher fetcher)
{
    _fetcher = std::move(fetcher);
    // Pictures asked of the earlier source are asked again of this one.
    ++_fetchGeneration;
    _pictures.clear();
    _fetching.clear();
    _pageFor.clear();
    rebuild();
}

void StoryViewer::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    _pressed = true;
    _longPressed = false;
    // The story's own timer runs on until the press has lasted long enough; only then is the
    // timeline held.
    _longPress.start(kLongPressMs, [this] {
        _longPressed = true;
        _timeline.hold();
    });
}

void StoryViewer::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_pressed || event->button() != Qt::LeftButton)
        return;
    _pressed = false;
    _longPress.stop();
    // The end of a long press is not a tap: the same story goes on with a full new 5 s, whichever
    // third was pressed.
    if (_longPressed) {
        _longPressed = false;
        _timeline.release();
        return;
    }
    // Thirds of the page as the eye sees them: in a right-to-left window too, the left third goes back.
    _timeline.tap(event->position().x(), width());
}

void StoryViewer::keyPressEvent(QKeyEvent* event)
{
    // The keyboard's way through the stories: the arrows as the eye sees them, space forward.
    switch (event->key()) {
    case Qt::Key_Left:
        _timeline.prev();
        break;
    case Qt::Key_Right:
    case Qt::Key_Space:
        _timeline.next();
        break;
    // Other keys go to QWidget, which leaves them unaccepted, so that a parent can still handle
    // them.
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

// The chip lights up at once through pick() and rebuild(), without waiting for the feed to finish.
void StoryViewer::react(const QString& emoji)
{
    const std::optional<StoryItem> story = _timeline.current();
    if (!story)
        return;
    runOnState(_app, _app.stories().react(*story, emoji));
    _timeline.pick(emoji);
}

// The timeline is held while the sheet is open, so each way out has to release it: the callback
// does so with or without a choice, and the last branch does when no sheet opened.
void StoryViewer::openEmojiSheet()
{
    _timeline.hold();
    QPointer<StoryViewer> self(this);
    auto done = [self](std::optional<QString> emoji) {
        if (!self)
            return;
        // No value or an empty one means that nothing was chosen.
        if (emoji && !emoji->isEmpty())
            self->react(*emoji);
        self->_timeline.release();
    };
    if (const FullEmojiPicker& picker = emojiPicker()) {
        picker(this, std::move(done));
        return;
    }
    if (!emojisheet::showFullEmojiPicker(this, _app.preferences(), std::move(done)))
        _timeline.release();
}

// Holds the timeline and builds the dialog's content first, then shows it. The hold is lifted by
// the dialog's result, or here when no dialog could be shown.
void StoryViewer::openReply()
{
    const std::optional<StoryItem> story = _timeline.current();
    if (!story)
        return;
    _timeline.hold();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("storyReply"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* icon = new GradientIcon(Icon::chatBubble, 20);
    const L10n l10n = L10n::of(this);
    auto* title = new ThemedLabel(l10n.t("story_reply_title"), quorvelFont(18, 700), Tone::primary);
    column->addWidget(rowOf({icon, title}, 10, Qt::AlignLeading | Qt::AlignVCenter));
    auto* field = new QPlainTextEdit;
    field->setObjectName(QStringLiteral("replyField"));
    field->setPlaceholderText(l10n.t("story_reply_hint"));
    // Tab moves on to the buttons instead of entering a tab character.
    field->setTabChangesFocus(true);
    styleBareField(field, quorvelFont(15));
    const int line = QFontMetrics(quorvelFont(15)).lineSpacing();
    field->setMinimumHeight(line + 12);
    // The field grows from one line to three: with a line of 20 px, from 32 to 72 px.
    field->setMaximumHeight(3 * line + 12);
    column->addWidget(new EntryBox(field, QMargins(12, 6, 12, 6)));
    // The dialog's route exists only once the content is shown in it.
    auto route = std::make_shared<QPointer<DialogRoute>>();
    QPointer<StoryViewer> self(this);
    // The reply goes to the story that was on screen when the dialog opened, even if the list
    // changes while it is being written.
    const StoryItem shown = *story;
    auto* cancel = new DialogTextButton(l10n.t("cancel"));
    // The shared pointer is still empty when the buttons are made and is filled after
    // showDialog(). The QPointer inside it turns null once the route is gone, so a late click does
    // nothing.
    connect(cancel, &QAbstractButton::clicked, cancel, [route] {
        if (*route)
            (*route)->close();
    });
    auto* send = new GradientButton(
        l10n.t("send"),
        [route, self, field, shown] {
            const QString text = field->toPlainText();
            // Text of spaces alone is not sent, but the dialog closes all the same. The viewer may
            // have gone while the dialog was open, so it is checked too.
            if (self && !text.trimmed().isEmpty()) {
                self->_app.stories().reply(shown, text.trimmed());
                showQuorvelSnack(self, L10n::of(self).t("story_reply_sent"), SnackKind::success);
            }
            if (*route)
                (*route)->close();
        },
        false, std::nullopt, 48);
    send->setObjectName(QStringLiteral("replySend"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(cancel, 1);
    buttons->addWidget(send, 1);
    column->addLayout(buttons);

    DialogOptions options;
    options.name = QStringLiteral("storyReply");
    DialogRoute* dialog = showDialog(this, content, options);
    // Without a dialog no result will arrive to lift the hold.
    if (!dialog) {
        _timeline.release();
        return;
    }
    *route = dialog;
    // Neither button touches the timeline; both just close the route.
    dialog->onResult([self](const QVariant&) {
        if (self)
            self->_timeline.release();
    });
    field->setFocus();
}

// Acts on the user's own stories only. The timer is held so that it does not move the index while
// the deletion is awaited; deleted() then picks the next index from the shortened list. The task
// has its own copy of the story and goes on if the viewer closes meanwhile, in which case only the
// last step is skipped.
void StoryViewer::deleteShown()
{
    const std::optional<StoryItem> story = _timeline.current();
    if (!story || !story->mine)
        return;
    _timeline.hold();
    auto run = [](AppState& app, QPointer<StoryViewer> self, StoryItem story) -> QCoro::Task<void> {
        co_await app.stories().deleteMine(story);
        if (self)
            self->_timeline.deleted();
    };
    runOnState(_app, run(_app, QPointer<StoryViewer>(this), *story));
}

void StoryViewer::addStory()
{
    // The navigator and the app state are fetched before closing, because the viewer may not be
    // used once its route is closed. The composer then opens on the navigator.
    QWidget* host = Navigator::of(this);
    AppState* app = &_app;
    closeViewer();
    if (host)
        showStoryComposer(host, *app);
}

void StoryViewer::closeViewer()
{
    // Stopped first, so that no timer moves the story or asks to close again while the route is
    // going away.
    _timeline.stop();
    Navigator::closeRouteOf(this);
}
