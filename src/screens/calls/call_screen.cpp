/*
 * Draws the overlay of a one-to-one call and turns its buttons into call operations. A state
 * change, or the one-second timer during an active call, leads to refresh(), which reads the
 * engine's session and phase and pushes texts, avatar, video surfaces and button looks into the
 * child widgets. A separate frame timer runs while something moves and feeds one shared value to
 * the stage and the status dots. Clicks travel the other way, through later() to run(), after the
 * click event has finished. The layers must all exist before the first refresh(), which touches
 * them without checks.
 */
#include "screens/calls/call_screen.h"

#include "app/navigator.h"
#include "calls/call_engine.h"
#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/calls/call_glyphs.h"
#include "screens/calls/call_video.h"
#include "screens/chats/home_state_local.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"
#include "widgets/icons.h"
#include "widgets/paint_kit.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

#include <cmath>

using callui::Control;

namespace {

// About 112 frames make up one animation period of 1800 ms.
constexpr int kFrameMs = 16;
constexpr int kSafeMargin = 16;
// Fill of a control whose device is switched off here: the muted microphone and the stopped
// camera.
const QColor kToggledPurple = callui::kAccentPurple;

// Runs `action` once the current event has been handled, unless `guard` is gone by then. The action
// may lead the root view to delete the overlay, so it is not run from the overlay's own event.
void later(QObject* guard, std::function<void()> action)
{
    // The actions capture a raw `this`, so the guard is tracked weakly and tested when the queued
    // call runs, not when it is posted.
    QPointer<QObject> alive(guard);
    // The call is posted to the application object, which outlives the overlay; the weak pointer
    // above decides whether the action still runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive, action = std::move(action)] {
            if (alive)
                action();
        },
        Qt::QueuedConnection);
}

// The caller's name, large and centred on one line, with a dark shadow over video.
class NameLine : public QWidget {
public:
    NameLine()
    {
        setObjectName(QStringLiteral("callName"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(40);
    }
    void set(const QString& text, bool shadow)
    {
        // refresh() comes here at least once a second during an active call, so an unchanged name
        // must not cost a repaint.
        if (text == _text && shadow == _shadow)
            return;
        _text = text;
        _shadow = shadow;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        // One font serves both measuring and painting, or the elided text could overflow. The text
        // is shortened before it is isolated, so that the cut cannot remove the closing direction
        // mark.
        const QFont font = quorvelFont(28, 700);
        p.setFont(font);
        // A name from outside keeps its own direction (":bilal" stays so in an Arabic window).
        const QString shown
            = L10n::isolate(QFontMetricsF(font).elidedText(_text, Qt::ElideRight, width() - 8));
        const QRectF box = QRectF(rect());
        // The shadow is the same text, 2 px lower and painted first, so that the name lands on top
        // of it.
        if (_shadow) {
            p.setPen(QColor(0, 0, 0, 160));
            p.drawText(box.translated(0, 2), Qt::AlignCenter, shown);
        }
        p.setPen(_shadow ? QColor(Qt::white) : QuorvelTokens::of(this).textPrimary);
        p.drawText(box, Qt::AlignCenter, shown);
    }

private:
    QString _text;
    bool _shadow = false;
};

// The status: gradient text followed by the three animated dots, or plain text in one colour.
class StatusLine : public QWidget {
public:
    StatusLine()
    {
        setObjectName(QStringLiteral("callStatus"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(26);
    }
    void set(const QString& text, bool animated, bool mint)
    {
        _text = text;
        _animated = animated;
        _mint = mint;
        update();
    }
    // Both values are stored even while plain text shows, so that dots appearing later start from
    // the current position; the repaint is spared because plain text does not use them.
    void setDots(double v, bool still)
    {
        if (v == _v && still == _still)
            return;
        _v = v;
        _still = still;
        if (_animated)
            update();
    }
    bool still() const { return _still; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFont font = quorvelFont(16, 600);
        const QFontMetricsF fm(font);
        const double textWidth = fm.horizontalAdvance(_text);
        // Plain text ends here: it is centred by itself, without keeping room for dots.
        if (!_animated) {
            const QuorvelTokens& tokens = QuorvelTokens::of(this);
            p.setFont(font);
            p.setPen(_mint ? tokens.mint : tokens.textMuted);
            p.drawText(QRectF(rect()), Qt::AlignCenter, _text);
            return;
        }
        const QFont dotFont = quorvelFont(20, 900);
        const double dotWidth = QFontMetricsF(dotFont).horizontalAdvance(QLatin1Char('.'));
        // Text, a 4 px gap and three dots are centred as one group. With a 100 px text and 5 px
        // dots the total is 119, so in a 319 px line the text starts at 100 and the dots at 204,
        // 209 and 214.
        const double total = textWidth + 4 + 3 * dotWidth;
        const double x0 = (width() - total) / 2;
        // One pixel more than the measured width leaves room for a fraction of a pixel lost in
        // rounding.
        GradientText::paint(
            p, QRectF(x0, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, _text, font);
        static const QColor colours[] = {callui::kAcceptGreen, callui::kAccentBlue, callui::kAccentPurple};
        p.setFont(dotFont);
        // The baseline comes from the text's metrics, not from the larger dot font, so that the
        // dots stand on the same line as the words. In the 26 px line an ascent of 15 and a
        // descent of 4 give (26 + 15 - 4) / 2 = 18.5.
        const double baseline = (height() + fm.ascent() - fm.descent()) / 2;
        for (int i = 0; i < 3; ++i) {
            QColor c = colours[i];
            c.setAlphaF(float(callui::dotOpacity(i, _v, _still)));
            p.setPen(c);
            p.drawText(QPointF(x0 + textWidth + 4 + i * dotWidth, baseline), QStringLiteral("."));
        }
    }

private:
    QString _text;
    bool _animated = false;
    bool _mint = false;
    double _v = 0;
    bool _still = false;
};

// A pill of the video-request card: outlined, or filled with the brand gradient.
class PillButton : public QAbstractButton {
public:
    PillButton(const QString& text, bool filled)
        : _filled(filled)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(44);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // Inset by 1 px so that the 1.2 px outline is not clipped at the widget's edge. The 44 px
        // height leaves 42, and half of that, 21, rounds the ends fully.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        const double r = box.height() / 2;
        if (_filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
            p.drawRoundedRect(box, r, r);
        } else {
            p.setPen(QPen(tokens.hairline, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, r, r);
        }
        p.setFont(quorvelFont(15, 600));
        p.setPen(_filled ? QColor(Qt::white) : tokens.textPrimary);
        p.drawText(box, Qt::AlignCenter, text());
    }

private:
    bool _filled;
};

// The raised, outlined box around the video request. Adding the content to the layout makes it a
// child of the card, which then deletes it.
class RequestCard : public QWidget {
public:
    explicit RequestCard(QWidget* content)
    {
        setObjectName(QStringLiteral("videoRequestCard"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 14, 16, 14);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half of the 1.5 px pen lies outside the path, so the path is inset by 0.75 and the
        // stroke ends exactly at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        p.setPen(QPen(callui::kAccentBlue, 1.5));
        p.setBrush(QuorvelTokens::of(this).raised);
        p.drawRoundedRect(box, 18, 18);
    }
};

// A gradient camera beside the card's title.
class GradientGlyph : public QWidget {
public:
    GradientGlyph(CallGlyph glyph, double size)
        : _glyph(glyph)
    {
        setFixedSize(int(size), int(size));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QRectF box = QRectF(rect());
        paintCallGlyph(p, _glyph, box, QBrush(brandGradient(box)));
    }

private:
    CallGlyph _glyph;
};

} // namespace

// ---------------------------------------------------------------- the stage

// The 230 px square behind the name: the pulse rings while the call rings or connects, and the
// avatar on top (the contact's, or the anonymous disc), breathing while the call is active.
class CallStage : public QWidget {
public:
    CallStage()
    {
        setObjectName(QStringLiteral("callStage"));
        setFixedSize(callui::kStageSide, callui::kStageSide);
    }
    // The contact's avatar, or none for the anonymous disc. The stage takes the avatar and keeps it
    // out of every window: it is painted here (scaled while it breathes), never shown, so none of
    // its own layers (the halo) appears either.
    void setAvatar(InitialsAvatar* avatar)
    {
        // Deletes the avatar held so far; null leaves the stage with the anonymous disc.
        _avatar.reset(avatar);
        if (avatar) {
            // No layout holds this avatar, so nothing else would give it a size before it is
            // rendered.
            avatar->resize(avatar->sizeHint());
            // The avatar is in no window, so its own updates never reach the screen; the stage has
            // to repaint when the photo's content changes.
            if (AvatarPhoto* photo = avatar->photo())
                connect(photo, &AvatarPhoto::contentChanged, this, qOverload<>(&QWidget::update));
        }
        update();
    }
    // Rings and breathing are separate switches: refresh() asks for rings while the status is
    // animated and for breathing in the active phase.
    void setState(bool rings, bool breathing)
    {
        if (rings == _rings && breathing == _breathing)
            return;
        _rings = rings;
        _breathing = breathing;
        update();
    }
    void setValue(double v)
    {
        // Nothing to repaint when the value did not move or nothing follows it.
        if (v == _v)
            return;
        // The value is kept even when nothing follows it, so that a later change of state paints
        // from the latest position.
        _v = v;
        if (_rings || _breathing)
            update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        // The rings are painted before the painter is moved and scaled, so they keep the radii of
        // the model and lie behind the avatar.
        if (_rings) {
            for (int i = 0; i < 3; ++i) {
                const double r = callui::ringRadius(i, _v, width());
                p.setPen(QPen(callui::ringColor(i, _v), 2.4));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(centre, r, r);
            }
        }
        const double scale = callui::breathScale(_v, _breathing);
        // With the origin at the centre, the scale grows the picture evenly in all directions;
        // everything painted below uses coordinates relative to that centre.
        p.translate(centre);
        p.scale(scale, scale);
        // Must match the size of 128 that refresh() gives the InitialsAvatar, or the avatar would
        // sit off centre.
        constexpr double side = 128;
        const QRectF box(-side / 2, -side / 2, side, side);
        if (_avatar) {
            // render() paints from the avatar's top left corner, so the origin moves to (-64, -64)
            // to centre it.
            p.translate(box.topLeft());
            // Passing DrawChildren alone leaves out the window background that render() would
            // otherwise fill behind the avatar.
            _avatar->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
            return;
        }
        // The anonymous disc: a blue glow, the scalloped gradient disc and a white padlock.
        QRadialGradient glow(QPointF(0, 0), side * 0.75);
        // The glow's radius is 128 * 0.75 = 96 px. Its stop at 0.55 lies near 53 px, beneath the
        // disc's 64, so what shows is the part already fading, which reaches nothing at 96, inside
        // the stage's half side of 115.
        glow.setColorAt(0.55, withOpacity(callui::kAccentBlue, 0.35));
        glow.setColorAt(1, withOpacity(callui::kAccentBlue, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(QPointF(0, 0), side * 0.75, side * 0.75);
        QPainterPath disc = ScallopClipper::path(box.size());
        disc.translate(box.topLeft());
        p.setBrush(brandGradient(box));
        p.drawPath(disc);
        // The handset sits up and to the left, and the padlock painted after it overlaps its lower
        // right corner.
        paintCallGlyph(p, CallGlyph::phone, QRectF(-30, -30, 44, 44), QBrush(Qt::white));
        paintIcon(p, Icon::lock, QRectF(4, 2, 30, 30), Qt::white);
    }

private:
    std::unique_ptr<InitialsAvatar> _avatar;
    bool _rings = false;
    bool _breathing = false;
    // Outside the range of 0 to 1 that tickAnimation() produces, so the first value it sends
    // counts as a move.
    double _v = -1;
};

// ---------------------------------------------------------------- round actions

RoundAction::RoundAction(const Look& look, QWidget* parent)
    : QAbstractButton(parent)
    , _look(look)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // The painting takes the label from the look; the button's own text is kept equal to it
    // because that is what accessibility tools read as the button's name.
    setText(look.label);
    setFixedSize(sizeHint());
}

void RoundAction::setLook(const Look& look)
{
    if (look == _look)
        return;
    _look = look;
    setText(look.label);
    // The size follows the diameter, so a new look may need a new fixed size.
    setFixedSize(sizeHint());
    update();
}

QSize RoundAction::sizeHint() const
{
    // Room for the label below the circle; five controls fit a 420 px window.
    return {int(diameter()) + 10, int(diameter()) + 44};
}

// The label and the space around the circle count as part of the target, not only the circle
// itself.
bool RoundAction::hitButton(const QPoint& position) const
{
    return rect().contains(position);
}

void RoundAction::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const double d = diameter();
    // The circle starts 10 px down, which leaves space for the glow. Of the 44 px beyond the
    // diameter, 34 remain below it: a 6 px gap, a 20 px label and 8 px to spare.
    const QRectF circle((width() - d) / 2, 10, d, d);
    // Plain controls get a thin outline instead of the glow in their fill colour.
    if (!_look.plain)
        paintkit::drawShadows(p, circle, d / 2, neonGlow(_look.fill, 18));
    p.setPen(_look.plain ? QPen(tokens.hairline, 1) : Qt::NoPen);
    p.setBrush(isDown() ? _look.fill.darker(115) : _look.fill);
    p.drawEllipse(circle);
    const double glyph = _look.big ? 34 : 26;
    // The look stores the glyph as an int, so it is turned back into a CallGlyph here; refresh()
    // fills it with CallGlyph values.
    paintCallGlyph(p, CallGlyph(_look.glyph),
        QRectF(circle.center().x() - glyph / 2, circle.center().y() - glyph / 2, glyph, glyph),
        QBrush(_look.iconColor));
    p.setFont(quorvelFont(12.5, 500));
    p.setPen(tokens.textMuted);
    p.drawText(QRectF(0, circle.bottom() + 6, width(), 20), Qt::AlignHCenter | Qt::AlignTop, _look.label);
}

// ---------------------------------------------------------------- the overlay

CallOverlay::CallOverlay(AppState& state, Clock* clock, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _clock(clock ? clock : &state.core().clock())
{
    // Without a clock of its own the overlay uses the state's; both timers and the animation read
    // that same clock.
    setObjectName(QStringLiteral("CallOverlay"));
    // Between calls paintEvent() draws nothing, so Qt must not assume that this widget covers all
    // its pixels.
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    _remote = new VideoSurface(this);
    _remote->setObjectName(QStringLiteral("remoteVideo"));
    _remote->setShade(true);

    _column = new QWidget(this);
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(8, 8, 8, 12);
    column->setSpacing(0);
    _badge = new SecureBadge(L10n::of(this).t("call_secure_badge"));
    column->addWidget(_badge, 0, Qt::AlignHCenter);
    // One share of the spare height goes above the stage and two go below the name block: of 300
    // spare pixels 100 lie above and 200 below, which keeps the caller above the middle.
    column->addStretch(1);
    _stage = new CallStage;
    column->addWidget(_stage, 0, Qt::AlignHCenter);
    column->addSpacing(18);
    _name = new NameLine;
    column->addWidget(_name);
    column->addSpacing(6);
    _statusLine = new StatusLine;
    column->addWidget(_statusLine);
    auto* hidden = ThemedLabel::keyed("call_identity_hidden", quorvelFont(13), Tone::muted, Qt::AlignHCenter);
    hidden->setObjectName(QStringLiteral("identityHidden"));
    _hidden = hidden;
    column->addSpacing(4);
    column->addWidget(_hidden);
    column->addStretch(2);

    auto* cardContent = new QWidget;
    auto* cardColumn = new QVBoxLayout(cardContent);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(12);
    auto* title = ThemedLabel::keyed("call_video_request_title", quorvelFont(16, 600), Tone::primary);
    title->setWordWrap(false);
    cardColumn->addWidget(rowOf({new GradientGlyph(CallGlyph::videocam, 24), title}, 10, Qt::AlignLeading));
    auto* no = new PillButton(L10n::of(this).t("call_not_now"), false);
    no->setObjectName(QStringLiteral("videoRequestNo"));
    auto* yes = new PillButton(L10n::of(this).t("call_accept"), true);
    yes->setObjectName(QStringLiteral("videoRequestYes"));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(no, 1);
    buttons->addWidget(yes, 1);
    cardColumn->addLayout(buttons);
    _card = new RequestCard(cardContent);
    _cardNo = no;
    _cardYes = yes;
    // Answering the request changes the state that decides whether this card shows, so the answer
    // waits until the click has been handled.
    connect(no, &QAbstractButton::clicked, this, [this] {
        later(this, [this] { runOnState(_app, _app.calls().engine().respondVideoUpgrade(false)); });
    });
    connect(yes, &QAbstractButton::clicked, this, [this] {
        later(this, [this] { runOnState(_app, _app.calls().engine().respondVideoUpgrade(true)); });
    });
    column->addWidget(_card);
    _sent = new GradientText(
        L10n::of(this).t("call_video_request_sent"), quorvelFont(14, 600), Qt::AlignHCenter);
    _sent->setObjectName(QStringLiteral("videoRequestSent"));
    column->addSpacing(8);
    column->addWidget(_sent);
    _videoNotice = new ThemedLabel(QString(), quorvelFont(13), Tone::muted, Qt::AlignHCenter);
    _videoNotice->setObjectName(QStringLiteral("videoNotice"));
    _videoNotice->setWordWrap(true);
    column->addWidget(_videoNotice);
    column->addSpacing(8);

    _controlRow = new QWidget;
    _controlRow->setObjectName(QStringLiteral("callControls"));
    // An ended call keeps the big button's height, so that nothing moves.
    _controlRow->setMinimumHeight(74 + 44);
    _controlLayout = new QHBoxLayout(_controlRow);
    _controlLayout->setContentsMargins(0, 0, 0, 0);
    _controlLayout->setSpacing(0);
    column->addWidget(_controlRow);

    _local = new VideoSurface(this);
    _local->setObjectName(QStringLiteral("localVideo"));
    _local->setRadius(16);
    _local->setFixedSize(callui::kLocalTileWidth, callui::kLocalTileHeight);

    // The timers run on the overlay's clock, so elapsed time and animation follow whichever clock
    // was handed in.
    _second = std::make_unique<Timer>(_clock);
    _second->startRepeating(1000, [this] {
        // Only the elapsed time moves on its own, and only while the call is active.
        if (_app.calls().engine().phase == CallPhase::active)
            refresh();
    });
    _frame = std::make_unique<Timer>(_clock);
    // The origin of the animation is set once and not at each start, so a stopped and restarted
    // frame timer continues the same cycle.
    _animStartMs = _clock->monotonicMs();

    // Subscribed only after the layers and timers exist, because refresh() uses them all.
    // changeEvent() also takes an active subscription as the sign that construction is over.
    _changes = _app.changes().subscribe(
        screenchanges::callOverlay(), [this](const StateChangeBatch&) { refresh(); });
    refresh();
}

CallOverlay::~CallOverlay()
{
    // The subscription ends first, so that no state change can call refresh() while the members
    // are being destroyed.
    _changes.reset();
}

// These queries test isHidden(), which reflects what refresh() set, and not isVisible(), which is
// also false while the window itself is not shown. `_shown` is needed too: between calls refresh()
// returns early and the children keep the flags of the last call.
bool CallOverlay::identityHiddenShown() const
{
    return _shown && !_hidden->isHidden();
}

bool CallOverlay::stageShown() const
{
    return _shown && !_stage->isHidden();
}

bool CallOverlay::videoRequestCardShown() const
{
    return _shown && !_card->isHidden();
}

bool CallOverlay::requestSentShown() const
{
    return _shown && !_sent->isHidden();
}

RoundAction* CallOverlay::control(Control which) const
{
    // `_controls` and `_buttons` run in parallel. Between calls the first is empty while the old
    // buttons may remain, so the search finds nothing and the result is null.
    const int index = int(_controls.indexOf(which));
    return index >= 0 && index < _buttons.size() ? _buttons[index].data() : nullptr;
}

QAbstractButton* CallOverlay::videoRequestButton(bool accept) const
{
    return accept ? _cardYes : _cardNo;
}

bool CallOverlay::dotsStill() const
{
    return static_cast<StatusLine*>(_statusLine)->still();
}

// Either source is enough: the calm mode preference, or a navigator with its animations off. An
// overlay without a navigator counts as animated unless calm mode is on.
bool CallOverlay::reducedMotion() const
{
    if (_app.preferences().calmMode())
        return true;
    const Navigator* navigator = Navigator::of(this);
    return navigator && !navigator->animationsEnabled();
}

// Recomputes everything from the engine, so it can run at any time and any number of times; the
// setters and comparisons below keep repeated runs cheap.
void CallOverlay::refresh()
{
    const CallEngine& engine = _app.calls().engine();
    const CallPhase phase = engine.phase;
    // Both are needed: the code below dereferences the session, and an idle phase shows nothing
    // even if a session is present.
    _shown = engine.session && phase != CallPhase::idle;
    _column->setVisible(_shown);
    if (!_shown) {
        // Between calls the layer draws nothing.
        _remote->hide();
        _local->hide();
        // Hiding alone would leave the surfaces attached to the renderers of the call that is
        // over.
        _remote->setRenderer(nullptr);
        _local->setRenderer(nullptr);
        // The next call that has controls then differs from this empty list and gets fresh
        // buttons.
        _controls.clear();
        syncAnimation(false);
        update();
        return;
    }
    const CallSession& session = *engine.session;

    // Stays null when no conversation matches the peer; the name and the avatar then fall back to
    // the anonymous ones.
    const Conversation* found = nullptr;
    for (const Conversation& conversation : _app.conversations().all()) {
        if (conversation.contact.accountId == session.peer) {
            found = &conversation;
            break;
        }
    }
    const bool shown = callui::identityShown(session.incoming, session.show, _app.calls().hidePeerIdentity());
    _nameText = callui::callerName(shown,
        found ? std::optional<QString>(_app.conversations().contactDisplay(found->contact)) : std::nullopt,
        L10n::of(this));
    _status = callui::phaseStatus(
        phase, session.video, engine.endReason, engine.connectedElapsedMs(), session.failure, L10n::of(this));

    // The avatar changes only with the person or the photo: rebuilt only then.
    const bool contactAvatar = shown && found;
    // Looked up only when the contact may be shown, so a hidden caller's photo never enters the
    // key or the stage.
    const QString photo
        = contactAvatar ? _app.media().peerAvatarPathFor(session.peer).value_or(QString()) : QString();
    const QString avatarKey = contactAvatar
        ? homelocal::contactInitialsLocal(_app, found->contact) + QLatin1Char('\n') + photo
        : QString();
    // The key catches new initials or a new photo. The second test catches a change of kind:
    // `_anonymous` is normally the opposite of contactAvatar, so true and true means that the disc
    // stands where a contact's avatar belongs.
    if (avatarKey != _avatarKey || _anonymous == contactAvatar) {
        _avatarKey = avatarKey;
        _anonymous = !contactAvatar;
        // The initials the chat list shows for the same contact.
        _stage->setAvatar(contactAvatar
                ? new InitialsAvatar(homelocal::contactInitialsLocal(_app, found->contact), 128, false,
                    std::nullopt, photo.isEmpty() ? std::nullopt : std::optional<QString>(photo))
                : nullptr);
    }

    // Video lies behind the name in this case, so the name turns white with a shadow instead of
    // taking the theme's text colour.
    const bool activeVideo = phase == CallPhase::active && session.video;
    _stage->setVisible(callui::showsStage(phase, session.video));
    _stage->setState(_status.animated, phase == CallPhase::active);
    static_cast<NameLine*>(_name)->set(_nameText, activeVideo);
    static_cast<StatusLine*>(_statusLine)->set(_status.text, _status.animated, phase == CallPhase::active);
    _hidden->setVisible(session.incoming && !shown);
    _card->setVisible(engine.peerWantsVideo);
    _sent->setVisible(engine.videoRequestPending);
    // Without a notice the text is emptied as well as hidden, so an old one cannot reappear.
    _videoNotice->setPlainText(callui::videoNotice(engine.videoNotice.value_or(QString()), L10n::of(this)));
    _videoNotice->setVisible(engine.videoNotice.has_value());

    const bool remote = callui::showsRemoteVideo(phase, session.video, bool(engine.remoteRenderer));
    // A surface that should not show also gives up its renderer, so hiding and detaching go
    // together for both videos.
    _remote->setRenderer(remote ? engine.remoteRenderer : nullptr);
    _remote->setVisible(remote);
    const bool local = callui::showsLocalTile(session.video, bool(engine.localRenderer), session.videoOn);
    _local->setRenderer(local ? engine.localRenderer : nullptr);
    // Mirrored for the front camera only, as people expect to see themselves; the back camera's
    // picture keeps its sides.
    _local->setMirrored(session.frontCamera);
    _local->setVisible(local);

    // The controls and how each looks in the current state.
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const L10n l10n = L10n::of(this);
    QList<std::pair<Control, RoundAction::Look>> looks;
    // The model decides which controls stand and in what order; this loop only gives them their
    // looks. Muted, camera off and speaker on take a solid accent with a white glyph, while their
    // resting states take the theme's raised colour.
    for (const Control control : callui::overlayControls(phase, session.video)) {
        RoundAction::Look look;
        const QString label = callui::overlayControlLabel(control, session.muted, session.videoOn, l10n);
        switch (control) {
        case Control::mute:
            look = session.muted
                ? RoundAction::Look{kToggledPurple, int(CallGlyph::micOff), Qt::white, label, false, false}
                : RoundAction::Look{
                    tokens.raised, int(CallGlyph::mic), tokens.textPrimary, label, false, true};
            break;
        case Control::video:
            look = {tokens.raised, int(CallGlyph::videocam), tokens.textPrimary, label, false, true};
            break;
        case Control::camera:
            look = session.videoOn ? RoundAction::Look{tokens.raised, int(CallGlyph::videocam),
                       tokens.textPrimary, label, false, true}
                                   : RoundAction::Look{kToggledPurple, int(CallGlyph::videocamOff), Qt::white,
                                       label, false, false};
            break;
        case Control::end:
            look = {callui::kEndRed, int(CallGlyph::endCall), Qt::white, label, true, false};
            break;
        case Control::flip:
            look = {tokens.raised, int(CallGlyph::cameraSwitch), tokens.textPrimary, label, false, true};
            break;
        case Control::speaker:
            look = session.speakerOn ? RoundAction::Look{callui::kAccentBlue, int(CallGlyph::volumeUp),
                       Qt::white, label, false, false}
                                     : RoundAction::Look{tokens.raised, int(CallGlyph::volumeDown),
                                         tokens.textPrimary, label, false, true};
            break;
        case Control::decline:
            look = {callui::kEndRed, int(CallGlyph::endCall), Qt::white, label, false, false};
            break;
        case Control::accept:
            look = {callui::kAcceptGreen, int(CallGlyph::phone), Qt::white, label, true, false};
            break;
        }
        looks.append({control, look});
    }
    rebuildControls(looks);

    // Something moves while the call rings or connects (rings and dots) and while a voice call is
    // active (the breathing avatar).
    syncAnimation(_status.animated || (phase == CallPhase::active && !session.video));
    // Sets the dots at once, so that a change of calm mode shows even when no frame timer is
    // running.
    static_cast<StatusLine*>(_statusLine)->setDots(_v, reducedMotion());
    layoutLayers();
    update();
}

// Keeps the existing buttons while the same controls stand in the same order, and builds the row
// anew otherwise. Toggling mute changes one look and leaves the list equal, so the button keeps
// its focus and any press in progress.
void CallOverlay::rebuildControls(const QList<std::pair<Control, RoundAction::Look>>& looks)
{
    QList<Control> wanted;
    for (const auto& [control, look] : looks)
        wanted.append(control);
    if (wanted == _controls) {
        for (int i = 0; i < looks.size(); ++i) {
            if (_buttons[i])
                _buttons[i]->setLook(looks[i].second);
        }
        return;
    }
    _controls = wanted;
    // Deleted at once, not later. Clicks reach run() through later(), so an operation started by a
    // button does not run inside that button's own event.
    for (const QPointer<RoundAction>& button : _buttons)
        delete button.data();
    _buttons.clear();
    // takeAt() hands over ownership, so the items left in the layout, such as the stretches, must
    // be deleted here.
    while (QLayoutItem* item = _controlLayout->takeAt(0))
        delete item;
    // One stretch before the first button and one after each spreads them evenly: three 84 px
    // buttons in 400 px leave 148, shared by four gaps of 37.
    _controlLayout->addStretch(1);
    for (const auto& [control, look] : looks) {
        auto* button = new RoundAction(look);
        // Indexed by the value of callui::Control, so the names must keep the order of that enum,
        // and a new control needs its name at the same position.
        static const char* names[]
            = {"mute", "video", "camera", "end", "flip", "speaker", "decline", "accept"};
        button->setObjectName(QStringLiteral("call_") + QLatin1String(names[int(control)]));
        // A plain copy for the lambda, since older language standards do not let a structured
        // binding be captured.
        const Control which = control;
        connect(button, &QAbstractButton::clicked, this,
            [this, which] { later(this, [this, which] { run(which); }); });
        // Aligned at the bottom, so that the labels of small and big buttons stand on one line.
        _controlLayout->addWidget(button, 0, Qt::AlignBottom);
        _controlLayout->addStretch(1);
        _buttons.append(button);
    }
}

// Reached from the queued click, so the call may have changed phase since the press. Switching the
// camera and accepting go through runOnState(); the other operations are called directly.
void CallOverlay::run(Control control)
{
    // One engine or state operation per control; the engine ignores what it cannot honour.
    CallEngine& engine = _app.calls().engine();
    switch (control) {
    case Control::mute:
        engine.toggleMute();
        break;
    case Control::video:
        engine.requestVideoUpgrade();
        break;
    case Control::camera:
        engine.toggleVideo();
        break;
    case Control::end:
        engine.hangUp();
        break;
    case Control::flip:
        runOnState(_app, engine.switchCamera());
        break;
    case Control::speaker:
        engine.toggleSpeaker();
        break;
    case Control::decline:
        engine.reject();
        break;
    case Control::accept:
        runOnState(_app, _app.calls().acceptIncoming());
        break;
    }
}

void CallOverlay::syncAnimation(bool animating)
{
    // refresh() calls this on every pass; returning when nothing changes keeps it from restarting
    // a running timer.
    if (animating == _frame->isActive())
        return;
    if (animating)
        _frame->startRepeating(kFrameMs, [this] { tickAnimation(); });
    else
        _frame->stop();
}

void CallOverlay::tickAnimation()
{
    const qint64 now = _clock->monotonicMs();
    // Derived from the clock and not from a count of frames, so late frames skip ahead instead of
    // slowing the motion. 2250 ms after the start, 2250 % 1800 = 450, which gives 0.25.
    _v = double((now - _animStartMs) % callui::kAnimationPeriodMs) / callui::kAnimationPeriodMs;
    _stage->setValue(_v);
    static_cast<StatusLine*>(_statusLine)->setDots(_v, reducedMotion());
}

// The layers overlap, so they are placed by hand and not by a layout. In a 420 px wide overlay the
// local tile stands at x = 420 - 16 - 104 = 300 and y = 24.
void CallOverlay::layoutLayers()
{
    _remote->setGeometry(rect());
    _column->setGeometry(rect().adjusted(kSafeMargin, kSafeMargin, -kSafeMargin, -kSafeMargin));
    _local->move(width() - kSafeMargin - callui::kLocalTileWidth, kSafeMargin + 8);
    // Keeps the stacking order: remote video at the bottom, the column with texts and controls
    // over it, the local tile on top.
    _remote->lower();
    _local->raise();
}

void CallOverlay::resizeEvent(QResizeEvent*)
{
    layoutLayers();
}

void CallOverlay::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The language is looked up through the widget, so a move to another parent can change it just
    // as a locale change can.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate();
    // The control looks take the theme's colours, their labels the window's language.
    if (_changes.active()
        && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
            || event->type() == QEvent::LocaleChange))
        refresh();
}

// Sets again the texts that the constructor handed over as finished strings; those that depend on
// the call come from refresh().
void CallOverlay::retranslate()
{
    // Events may come while the constructor still builds the layers.
    if (!_badge || !_cardNo || !_cardYes || !_sent)
        return;
    const L10n l10n = L10n::of(this);
    _badge->setLabel(l10n.t("call_secure_badge"));
    _cardNo->setText(l10n.t("call_not_now"));
    _cardYes->setText(l10n.t("call_accept"));
    _sent->setText(l10n.t("call_video_request_sent"));
}

void CallOverlay::paintEvent(QPaintEvent*)
{
    if (!_shown)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    p.fillRect(box, QuorvelTokens::of(this).bg);
    // Two soft glows reaching in from opposite corners.
    const double reach = std::max(box.width(), box.height()) * 0.7;
    // The reach is 0.7 of the longer side. At 420 by 800 that is 560 px, more than half of the
    // diagonal of about 904, so the two glows overlap faintly in the middle.
    QRadialGradient blue(box.topLeft(), reach);
    blue.setColorAt(0, withOpacity(callui::kAccentBlue, 0.28));
    blue.setColorAt(1, withOpacity(callui::kAccentBlue, 0));
    p.fillRect(box, blue);
    QRadialGradient purple(box.bottomRight(), reach);
    purple.setColorAt(0, withOpacity(callui::kAccentPurple, 0.24));
    purple.setColorAt(1, withOpacity(callui::kAccentPurple, 0));
    p.fillRect(box, purple);
}
