/*
 * Draws the horizontal row of story bubbles, the user's own first and then one per author, and
 * opens the viewer or the composer from it. StoryStrip::refresh gathers the state into an Inputs
 * value, and storystrip::bubbles turns that into a plain list without touching widgets. Only when
 * this list differs from the one on display does rebuild replace the StoryBubble widgets. A tap or
 * long press comes back from a bubble as a signal, which the strip answers. An empty author id
 * stands for the user throughout.
 */
#include "screens/stories/story_strip.h"

#include "app/navigator.h"
#include "app/sheet_host.h"
#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/home_models.h"
#include "screens/chats/home_state_local.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_parts.h"
#include "screens/stories/story_screens.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/paint_kit.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

// ---- Rules

namespace storystrip {

// The first conversation with this account gives the name through display, which must be callable
// once there is a match. Without one, the id is cut to six characters: "a1b2c3d4e5" becomes
// "quorvel:a1b2c3", and a shorter id is kept whole.
QString nameFor(const QList<Conversation>& conversations,
    const std::function<QString(const Contact&)>& display, const QString& account)
{
    for (const Conversation& conversation : conversations) {
        if (conversation.contact.accountId == account)
            return display(conversation.contact);
    }
    return QStringLiteral("quorvel:") + account.left(6);
}

// A handle "mara" gives "M"; an absent or empty one gives "Q".
QString selfInitials(const std::optional<QString>& handle)
{
    if (!handle || handle->isEmpty())
        return QStringLiteral("Q");
    return handle->left(1).toUpper();
}

// The result is never empty, since the own bubble goes in before any author is looked at. Authors
// keep the order of the input, and a repeated id would give a repeated bubble.
QList<Bubble> bubbles(const Inputs& in)
{
    static const QList<Conversation> none;
    const QList<Conversation>& conversations = in.conversations ? *in.conversations : none;
    QList<Bubble> out;
    out.reserve(in.authors.size() + 1);
    Bubble own;
    own.label = in.ownLabel;
    own.initials = selfInitials(in.handle);
    own.photo = in.ownPhoto;
    // The own ring is either lit or absent; the seen ring is for other authors.
    own.ring = in.hasOwnStories ? Ring::unseen : Ring::none;
    out.append(own);
    for (const QString& author : in.authors) {
        // An empty id would make a second bubble that opens as the user's own.
        if (author.isEmpty())
            continue;
        Bubble bubble;
        bubble.author = author;
        bubble.label = nameFor(conversations, in.display, author);
        // Stays for an author with no conversation.
        bubble.initials = QStringLiteral("?");
        for (const Conversation& conversation : conversations) {
            if (conversation.contact.accountId == author) {
                // The letters the chat list shows for the same person.
                bubble.initials = chatrow::avatarInitials(conversation.contact, bubble.label);
                break;
            }
        }
        // peerPhoto and hasUnviewed may be left unset: the bubble then has no photo, or a seen
        // ring.
        if (in.peerPhoto)
            bubble.photo = in.peerPhoto(author);
        bubble.ring = in.hasUnviewed && in.hasUnviewed(author) ? Ring::unseen : Ring::seen;
        out.append(bubble);
    }
    return out;
}

OwnTap ownTap(bool hasOwnStories)
{
    return hasOwnStories ? OwnTap::openViewer : OwnTap::openComposer;
}

} // namespace storystrip

// ---- StoryBubble

namespace {

// The own bubble's badge: a brand-gradient circle with a border in the page colour and a plus.
class PlusBadge : public QWidget {
public:
    explicit PlusBadge(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(1, 1, 20, 20);
        // The 2 px pen straddles the edge of the 20 px box, 1 px to each side, so the circle with
        // its border just fills the 22 px widget.
        p.setPen(QPen(QuorvelTokens::of(this).bg, 2));
        p.setBrush(brandGradient(box));
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = box.center();
        p.drawLine(c - QPointF(4.5, 0), c + QPointF(4.5, 0));
        p.drawLine(c - QPointF(0, 4.5), c + QPointF(0, 4.5));
    }
};

// The avatar plus a gap and a ring on both sides; ringBox, the avatar's inset and the painting
// must agree on these sizes.
constexpr int kRingDiameter = StoryBubble::kAvatar + 2 * (StoryBubble::kGap + StoryBubble::kRingWidth);
constexpr int kLabelHeight = 16;
constexpr int kTop = 4;

} // namespace

StoryBubble::StoryBubble(const storystrip::Bubble& bubble, QWidget* parent)
    : QAbstractButton(parent)
    , _bubble(bubble)
    , _longPress(std::make_unique<Timer>())
{
    setObjectName(bubble.own() ? QStringLiteral("myStatus") : QStringLiteral("story-") + bubble.author);
    setText(bubble.label);
    setToolTip(bubble.label);
    setCursor(Qt::PointingHandCursor);
    // Must come before ringBox, which centres the ring by the widget's width.
    setFixedSize(kLabelBox + 2 * kSideSpace, StoryStrip::kHeight);
    const QRectF ring = ringBox();
    auto* avatar
        = new InitialsAvatar(bubble.initials, kAvatar, false, std::nullopt, bubble.photo, false, this);
    // Presses fall through to the bubble, which would otherwise miss those on its avatar.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    const int inset = kGap + kRingWidth;
    avatar->setGeometry(int(ring.left()) + inset, int(ring.top()) + inset, kAvatar, kAvatar);
    if (bubble.own()) {
        auto* badge = new PlusBadge(this);
        // At the avatar's lower right, 3 px outside its edge, in either direction.
        const QRect a = avatar->geometry();
        // QRect::right() is one less than the true edge, hence the + 1. For an avatar at x 10 and
        // 60 wide, right() is 69, so the badge starts at 69 + 1 + 3 - 22 = 51 and ends at 73, 3 px
        // past the edge at 70.
        badge->move(a.right() + 1 + 3 - badge->width(), a.bottom() + 1 + 3 - badge->height());
        badge->raise();
    }
}

// Deleting the Timer held by the unique_ptr needs its full type, which is known here.
StoryBubble::~StoryBubble() = default;

QRectF StoryBubble::ringBox() const
{
    return QRectF((width() - kRingDiameter) / 2.0, kTop, kRingDiameter, kRingDiameter);
}

void StoryBubble::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const QRectF ring = ringBox();
    if (_bubble.ring != storystrip::Ring::none) {
        const QBrush brush
            = _bubble.ring == storystrip::Ring::unseen ? QBrush(storyparts::storyGradient(ring)) : QBrush(tokens.hairline);
        paintkit::fillRing(p, ring, kRingDiameter / 2.0, kRingWidth, brush);
    }
    // Fills everything inside the ring with the page colour; the avatar child paints over it
    // later, leaving the gap visible between the two.
    p.setPen(Qt::NoPen);
    p.setBrush(tokens.bg);
    p.drawEllipse(ring.adjusted(kRingWidth, kRingWidth, -kRingWidth, -kRingWidth));
    static const QFont labelFont = quorvelFont(11.5, 500);
    p.setFont(labelFont);
    p.setPen(tokens.textSecondary);
    const QRectF label((width() - kLabelBox) / 2.0, ring.bottom() + 4, kLabelBox, kLabelHeight);
    p.drawText(label, Qt::AlignCenter,
        QFontMetricsF(labelFont).elidedText(_bubble.label, Qt::ElideRight, kLabelBox));
    if (isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 30));
        p.drawEllipse(ring);
    }
}

void StoryBubble::mousePressEvent(QMouseEvent* event)
{
    // Cleared on each press, so that a long press whose release never arrived cannot swallow the
    // next tap.
    _longPressed = false;
    // Only the own bubble answers a long press.
    if (_bubble.own() && event->button() == Qt::LeftButton) {
        _longPress->start(kLongPressMs, [this] {
            _longPressed = true;
            setDown(false);
            Q_EMIT longPressed();
        });
    }
    QAbstractButton::mousePressEvent(event);
}

void StoryBubble::mouseReleaseEvent(QMouseEvent* event)
{
    // A release before kLongPressMs cancels the pending long press and goes on as an ordinary
    // click.
    _longPress->stop();
    if (_longPressed) {
        // The long press has run; the release is not also a tap.
        _longPressed = false;
        // The base class is passed over, because QAbstractButton goes down again when the pointer
        // moves over it with the button held, and would then emit clicked on release.
        setDown(false);
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

// ---- StoryStrip

StoryStrip::StoryStrip(AppState& state, QWidget* parent)
    : QScrollArea(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("StoryStrip"));
    setFixedHeight(kHeight);
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    _row = new QWidget;
    auto* line = new QHBoxLayout(_row);
    line->setContentsMargins(2 + 18, 0, 2 + 18, 0);
    line->setSpacing(0);
    // The stretch stays last in the row and takes the spare width, so a few bubbles gather at the
    // leading side.
    line->addStretch();
    setWidget(_row);
    // Taking the row turned its background on; the strip lies on the page's own background.
    _row->setAutoFillBackground(false);
    setAutoFillBackground(false);
    refresh();
}

QList<StoryBubble*> StoryStrip::bubbleWidgets() const
{
    return _row->findChildren<StoryBubble*>(QString(), Qt::FindDirectChildrenOnly);
}

void StoryStrip::refresh()
{
    // Inputs keeps only a pointer to this list, so it has to live until bubbles() has returned.
    const QList<Conversation> conversations = homelocal::conversationsLocal(_state);
    const AppState& state = _state;
    storystrip::Inputs in;
    in.conversations = &conversations;
    in.display = [&state](const Contact& contact) { return homelocal::contactDisplayLocal(state, contact); };
    in.authors = state.stories().authors();
    in.hasUnviewed = [&state](const QString& author) { return state.stories().hasUnviewedFrom(author); };
    in.hasOwnStories = !state.stories().mine().isEmpty();
    in.handle = state.account().handle();
    in.ownPhoto = state.media().myAvatarPath();
    in.peerPhoto = [&state](const QString& author) { return state.media().peerAvatars().value(author); };
    in.ownLabel = L10n::of(this).t("my_status");
    QList<storystrip::Bubble> next = storystrip::bubbles(in);
    // Unchanged data leaves the widgets alone, and with them a press in progress. The first call,
    // from the constructor, always builds, as the new list holds at least the own bubble.
    if (next == _bubbles)
        return;
    _bubbles = std::move(next);
    rebuild();
}

// A bubble takes its label when it is made, so a new language reaches it through refresh and a
// rebuild. The row is tested because change events can come before the constructor has made it.
void StoryStrip::changeEvent(QEvent* event)
{
    // Built before the chat list joins its window: the own bubble's label follows its language.
    if (_row && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        refresh();
    QScrollArea::changeEvent(event);
}

void StoryStrip::rebuild()
{
    auto* line = static_cast<QHBoxLayout*>(_row->layout());
    for (StoryBubble* old : bubbleWidgets()) {
        // Taken out of the layout at once, so that the new bubbles are counted from index 0.
        line->removeWidget(old);
        // Deferred, because a rebuild may be reached from a signal of the very bubble being
        // removed; hiding it keeps it from showing until then.
        old->deleteLater();
        old->hide();
    }
    int at = 0;
    for (const storystrip::Bubble& bubble : _bubbles) {
        auto* widget = new StoryBubble(bubble, _row);
        // The handler keeps its own copy of the id, as _bubbles is replaced at the next change.
        const QString author = bubble.author;
        connect(widget, &QAbstractButton::clicked, this, [this, author] { openBubble(author); });
        if (bubble.own())
            connect(widget, &StoryBubble::longPressed, this, [this] { openComposer(); });
        // Inserting at a running index keeps the list's order and leaves the stretch behind the
        // last bubble.
        line->insertWidget(at++, widget);
    }
}

void StoryStrip::openBubble(const QString& author)
{
    // Asks the state at the moment of the tap rather than the ring drawn earlier. With no own
    // stories the composer opens; otherwise the empty id goes on to the viewer, which takes it as
    // the user's own.
    if (author.isEmpty()
        && storystrip::ownTap(!_state.stories().mine().isEmpty()) == storystrip::OwnTap::openComposer) {
        openComposer();
        return;
    }
    StoryViewer::open(this, _state, author);
}

// Reached by a tap on the own bubble when it has no stories, and by a long press on it in either
// case.
void StoryStrip::openComposer()
{
    showStoryComposer(this, _state);
}
