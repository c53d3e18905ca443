#include "screens/onboarding/tour_screen.h"

#include "app/clock_animation.h"
#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr double kDotHeight = 7;
constexpr double kDotWide = 22;
constexpr double kDotNarrow = 7;
constexpr double kDotMargin = 3;
// The tour's veil: the near-black the slides' white text is drawn for, fully opaque.
const QColor kVeil(12, 12, 16);

// "Skip": semi-bold, in the muted colour.
class SkipButton : public QAbstractButton {
public:
    SkipButton()
    {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(72, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.setFont(quorvelFont(15, 600));
        p.setPen(isDown() ? tokens.textPrimary : tokens.textMuted);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// ---- TourDisc

TourDisc::TourDisc(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(96, 96);
}

void TourDisc::setIcon(Icon icon)
{
    _icon = icon;
    update();
}

void TourDisc::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(brandGradient(box));
    p.drawEllipse(box);
    paintIcon(p, _icon, QRectF(box.center() - QPointF(23, 23), QSizeF(46, 46)), Qt::white);
}

// ---- TourDots

TourDots::TourDots(int count, QWidget* parent)
    : QWidget(parent)
    , _count(count)
    , _move(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("tourDots"));
    setFixedHeight(int(kDotHeight) + 1);
    _move->setValue(1);
    connect(_move, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void TourDots::setCurrent(int index)
{
    if (index == _current)
        return;
    _previous = _current;
    _current = index;
    _move->setValue(0);
    _move->animateTo(1, kAnimationMs);
}

double TourDots::dotWidth(int index) const
{
    const double t = _move->value();
    if (index == _current)
        return kDotNarrow + (kDotWide - kDotNarrow) * t;
    if (index == _previous && _previous != _current)
        return kDotWide - (kDotWide - kDotNarrow) * t;
    return kDotNarrow;
}

QSize TourDots::sizeHint() const
{
    return {int(kDotWide + (_count - 1) * kDotNarrow + 2 * _count * kDotMargin), int(kDotHeight) + 1};
}

void TourDots::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    double total = 0;
    for (int i = 0; i < _count; ++i)
        total += dotWidth(i) + 2 * kDotMargin;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    double x = (width() - total) / 2;
    const double t = _move->value();
    for (int n = 0; n < _count; ++n) {
        const int i = rtl ? _count - 1 - n : n;
        const double w = dotWidth(i);
        const QRectF dot(x + kDotMargin, (height() - kDotHeight) / 2, w, kDotHeight);
        x += w + 2 * kDotMargin;
        // The fill moves with the width: the gradient fades in on the new dot and out on the old one.
        const double filled = i == _current ? t : (i == _previous && _previous != _current ? 1 - t : 0);
        p.setPen(Qt::NoPen);
        if (filled < 1) {
            p.setOpacity(1 - filled);
            p.setBrush(QColor(255, 255, 255, 71));
            p.drawRoundedRect(dot, 4, 4);
        }
        if (filled > 0) {
            p.setOpacity(filled);
            p.setBrush(brandGradient(dot));
            p.drawRoundedRect(dot, 4, 4);
        }
        p.setOpacity(1);
    }
}

// ---- TourOverlay

TourOverlay::TourOverlay(Account& account, QWidget* parent)
    : QWidget(parent)
    , _account(account)
{
    setObjectName(QStringLiteral("TourOverlay"));
    // The veil is opaque: nothing of the screens below shows through the slide's text.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(0);
    // "Skip" keeps to the window's top corner, however wide the slide's column is.
    _skip = new SkipButton;
    _skip->setObjectName(QStringLiteral("skip"));
    connect(_skip, &QAbstractButton::clicked, this, [this] { afterThisEvent(this, [this] { done(); }); });
    // The tour takes every key itself (Escape is "Skip", Enter the main button): its buttons take no
    // focus, and Tab does not leave it for the screens below.
    _skip->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(_skip, 0, Qt::AlignTrailing);
    auto* middle = new QHBoxLayout;
    outer->addLayout(middle, 1);
    auto* holder = new QWidget;
    holder->setMaximumWidth(520);
    middle->addWidget(holder);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch();
    _disc = new TourDisc;
    column->addWidget(_disc, 0, Qt::AlignHCenter);
    column->addSpacing(28);
    _title = new GradientText(QString(), quorvelFont(24, 800), Qt::AlignCenter);
    _title->setObjectName(QStringLiteral("tourTitle"));
    column->addWidget(_title);
    column->addSpacing(14);
    _body = new ThemedLabel(QString(), quorvelFont(15.5), Tone::white85, Qt::AlignCenter, 1.5);
    _body->setObjectName(QStringLiteral("tourBody"));
    column->addWidget(_body);
    column->addStretch();
    _dots = new TourDots(int(tourSlides().size()));
    column->addWidget(_dots);
    column->addSpacing(22);
    // Both end the tour from the event loop: the root removes this layer as the state notifies.
    _next = new GradientButton(QString(), [this] { afterThisEvent(this, [this] { next(); }); });
    _next->setObjectName(QStringLiteral("tourNext"));
    _next->setFocusPolicy(Qt::NoFocus);
    column->addWidget(_next);
    column->addSpacing(8);
    refresh();
}

QString TourOverlay::titleText() const
{
    return _title->text();
}

void TourOverlay::refresh()
{
    const L10n l10n = L10n::of(this);
    const TourSlide slide = _model.slide(l10n);
    _skip->setText(l10n.t("tour_skip"));
    _disc->setIcon(slide.icon);
    _title->setText(slide.title);
    _body->setPlainText(slide.body);
    _dots->setCurrent(_model.index());
    _next->setLabel(_model.buttonLabel(l10n), _model.buttonIcon());
}

void TourOverlay::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        refresh();
    QWidget::changeEvent(event);
}

void TourOverlay::next()
{
    if (_model.next()) {
        done();
        return;
    }
    refresh();
}

void TourOverlay::back()
{
    if (_model.back())
        refresh();
}

void TourOverlay::done()
{
    // Seen once: a second press while the root removes the tour finds it seen and changes nothing.
    _account.markTourSeen();
}

void TourOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kVeil);
}

void TourOverlay::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The keys reach the tour, not the screens below it.
    setFocus(Qt::OtherFocusReason);
}

bool TourOverlay::focusNextPrevChild(bool)
{
    return true;
}

void TourOverlay::keyPressEvent(QKeyEvent* event)
{
    switch (tourKeyAction(event->key(), event->modifiers(), layoutDirection())) {
    case TourKey::skip:
        afterThisEvent(this, [this] { done(); });
        break;
    case TourKey::press:
        afterThisEvent(this, [this] { next(); });
        break;
    case TourKey::forward:
        if (!_model.onLastSlide())
            next();
        break;
    case TourKey::back:
        back();
        break;
    case TourKey::none:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TourOverlay::mousePressEvent(QMouseEvent* event)
{
    event->accept();
}
