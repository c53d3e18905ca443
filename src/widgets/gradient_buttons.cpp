/*
 * Three hand-painted buttons built on one press ripple and one centred row layout. Each forwards
 * QAbstractButton's clicked signal to a stored callback and starts its Ripple in
 * mousePressEvent(); the ripple's animation then makes the button repaint, and paintEvent() draws
 * the current frame between background and content. The sizeHint() methods use the same fonts,
 * icon sizes and gaps as the painting, so the two must be changed together. GradientButton also
 * derives its enabled state, spinner and glow from its callback and busy flag, in refresh().
 */
#include "widgets/gradient_buttons.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

#include "theme/quorvel_theme.h"
#include "widgets/glass.h"
#include "widgets/overhang.h"
#include "widgets/paint_kit.h"

namespace {

constexpr int kRippleMs = 420;
constexpr double kButtonRadius = 28;

// Lays out an optional leading icon, a label and an optional trailing icon as
// one centred row, mirrored right to left.
struct Row {
    QRectF leading, label, trailing;
};

// A missing icon is passed as size 0 with gap 0, so it takes no room. In a box from 0 to 200 with
// a 16 icon, a gap of 6 and a 60 label, the total is 82 and the row starts at 59: icon 59 to 75,
// label 81 to 141. The label keeps the full box height and is centred vertically when drawn.
Row centredRow(const QRectF& box, double leadingSize, double gapAfterLeading, double labelWidth,
    double gapBeforeTrailing, double trailingSize, bool rtl)
{
    const double total = leadingSize + gapAfterLeading + labelWidth + gapBeforeTrailing + trailingSize;
    double x = box.center().x() - total / 2;
    const double cy = box.center().y();
    Row row;
    row.leading = QRectF(x, cy - leadingSize / 2, leadingSize, leadingSize);
    x += leadingSize + gapAfterLeading;
    row.label = QRectF(x, box.top(), labelWidth, box.height());
    x += labelWidth + gapBeforeTrailing;
    row.trailing = QRectF(x, cy - trailingSize / 2, trailingSize, trailingSize);
    if (rtl) {
        const auto mirror = [&](QRectF r) {
            // Reflects the rectangle about the middle of the box. In the example above the icon's
            // right edge at 75 becomes a left edge at 125, and the label moves to 59, so the row
            // stays centred with its order reversed.
            r.moveLeft(box.left() + box.right() - r.right());
            return r;
        };
        row.leading = mirror(row.leading);
        row.label = mirror(row.label);
        row.trailing = mirror(row.trailing);
    }
    return row;
}

QString elided(const QString& text, const QFont& font, double width)
{
    return QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
}

} // namespace

// ---- Ripple

Ripple::Ripple(QWidget* host)
    : QObject(host)
    , _host(host)
    , _animation(new QVariantAnimation(this))
{
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    _animation->setDuration(kRippleMs);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_animation, &QVariantAnimation::valueChanged, host, qOverload<>(&QWidget::update));
    // By the time this repaint is painted active() is false, so nothing of the last ripple frame
    // stays behind.
    connect(_animation, &QVariantAnimation::finished, host, qOverload<>(&QWidget::update));
}

void Ripple::start(const QPointF& origin)
{
    _origin = origin;
    // Starting a running animation does nothing, so it is stopped first; a second press within the
    // 420 ms then begins again from its own origin.
    _animation->stop();
    _animation->start();
}

bool Ripple::active() const
{
    return _animation->state() == QAbstractAnimation::Running;
}

void Ripple::paint(QPainter& painter, const QPainterPath& clip, const QColor& color) const
{
    if (!active())
        return;
    const double t = _animation->currentValue().toDouble();
    const QRectF bounds = clip.boundingRect();
    // The diagonal is the longest distance inside the bounds, so the full circle covers the shape
    // wherever the press landed. For 200 × 56 it is about 208.
    const double reach = std::hypot(bounds.width(), bounds.height());
    painter.save();
    // The clip keeps the circle inside the button's outline. It replaces the painter's own clip,
    // so the state is saved around it and the label drawn afterwards is unaffected.
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);
    // Opacity falls as the radius grows: at t = 0.5 the circle has half its reach and the colour's
    // opacity is scaled by 0.5, and at 1 it has faded out.
    painter.setBrush(scaleOpacity(color, 1 - t));
    painter.drawEllipse(_origin, reach * t, reach * t);
    painter.restore();
}

// ---- GradientButton

GradientButton::GradientButton(QString label, std::function<void()> onTap, bool busy,
    std::optional<Icon> trailingIcon, double height, QWidget* parent)
    : QAbstractButton(parent)
    , _label(std::move(label))
    , _onTap(std::move(onTap))
    , _busy(busy)
    , _trailingIcon(trailingIcon)
    , _height(height)
    , _ripple(new Ripple(this))
    , _spinner(new QVariantAnimation(this))
{
    // paintEvent() draws _label, not this text. The base class gets a copy because assistive tools
    // read a button's name from there.
    setText(_label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(int(std::ceil(_height)));
    setCursor(Qt::PointingHandCursor);
    _spinner->setStartValue(0.0);
    _spinner->setEndValue(360.0);
    _spinner->setDuration(1000);
    _spinner->setLoopCount(-1);
    connect(_spinner, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Both members are read at click time, so a callback set later is the one that runs.
        // Calling an empty std::function would throw, hence the test.
        if (_onTap && !_busy)
            _onTap();
    });
    _glow = new Overhang(this, Overhang::Layer::below, 0, [this](QPainter& p, const QRectF& r) {
        if (isEnabled())
            paintkit::drawShadows(p, r, kButtonRadius, neonGlow(QColor(0xFF00D9E8), 30));
    });
    // Blur and spread are fixed, so the extent is set once. It is taken from the same glow the
    // callback above draws; change both together.
    _glow->setExtent(paintkit::shadowExtent(neonGlow(QColor(0xFF00D9E8), 30).first()));
    refresh();
}

void GradientButton::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    refresh();
}

void GradientButton::setLabel(QString label, std::optional<Icon> trailingIcon)
{
    _label = std::move(label);
    _trailingIcon = trailingIcon;
    setText(_label);
    updateGeometry();
    update();
}

void GradientButton::setBusy(bool busy)
{
    _busy = busy;
    refresh();
}

void GradientButton::refresh()
{
    // The enabled state belongs to this method: a value set from outside lasts only until the next
    // setOnTap() or setBusy().
    setEnabled(_onTap && !_busy);
    if (_busy)
        _spinner->start();
    else
        _spinner->stop();
    _glow->update();
    update();
}

QSize GradientButton::sizeHint() const
{
    const QFontMetricsF fm(quorvelFont(17, 700));
    // 28 is the 20 icon plus its gap of 8, and 48 is side room. Painting reserves just 32 at the
    // sides, so at this width the label is not shortened: a 100 label with icon gives 176, which
    // leaves 116 for the text.
    const double w = fm.horizontalAdvance(_label) + (_trailingIcon ? 28 : 0) + 48;
    return {int(std::ceil(w)), int(std::ceil(_height))};
}

void GradientButton::changeEvent(QEvent* event)
{
    // Also reached when a parent is disabled or enabled, which does not pass through refresh();
    // the glow has to follow then too.
    if (event->type() == QEvent::EnabledChange)
        _glow->update();
    QAbstractButton::changeEvent(event);
}

void GradientButton::mousePressEvent(QMouseEvent* event)
{
    if (isEnabled())
        _ripple->start(event->position());
    QAbstractButton::mousePressEvent(event);
}

void GradientButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    if (!isEnabled())
        p.setOpacity(0.5);
    const QRectF r = rect();
    // At the default height of 56 the radius is exactly half, which makes the ends semicircles.
    const QPainterPath shape = paintkit::roundedRect(r, kButtonRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(brandGradient(r));
    p.drawPath(shape);
    _ripple->paint(p, shape, withOpacity(Qt::white, 0.28));

    if (_busy) {
        const double side = 22;
        const QRectF box(r.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
        QPen pen(Qt::white, 2.4);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const double angle = _spinner->currentValue().toDouble();
        // Qt counts arc angles in sixteenths of a degree, anticlockwise. The negative start
        // therefore turns the arc clockwise, and the 270° span leaves a quarter open. The inset of
        // 1.2 is half the pen width, so the stroke stays within the 22 box.
        p.drawArc(box.adjusted(1.2, 1.2, -1.2, -1.2), int(-angle * 16), 270 * 16);
        return;
    }
    const QFont font = quorvelFont(17, 700);
    const double iconSize = _trailingIcon ? 20 : 0;
    const double gap = _trailingIcon ? 8 : 0;
    const double available = r.width() - 32 - iconSize - gap;
    const QString text = elided(_label, font, available);
    // Measured after shortening, so that a cut label is centred by the width it really has.
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    const Row row = centredRow(r, 0, 0, textWidth, gap, iconSize, layoutDirection() == Qt::RightToLeft);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(row.label, Qt::AlignCenter, text);
    if (_trailingIcon)
        paintIcon(p, *_trailingIcon, row.trailing, Qt::white, layoutDirection());
}

// ---- GradientMiniButton

namespace {

QFont miniFont()
{
    return quorvelFont(14, 700);
}

// Measuring and painting both take the text from here, so they cannot drift apart.
const QString& unblockLabel()
{
    static const QString label = QStringLiteral("Unblock");
    return label;
}

} // namespace

GradientMiniButton::GradientMiniButton(std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent)
    , _onTap(std::move(onTap))
    , _ripple(new Ripple(this))
{
    setText(unblockLabel());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
    auto* glow = new Overhang(this, Overhang::Layer::below, 0, [this](QPainter& p, const QRectF& r) {
        paintkit::drawShadows(p, r, 999, neonGlow(QColor(0xFF00D9E8), 16, -8));
    });
    glow->setExtent(paintkit::shadowExtent(neonGlow(QColor(0xFF00D9E8), 16, -8).first()));
}

QSize GradientMiniButton::sizeHint() const
{
    const QFontMetricsF fm(miniFont());
    // Side room, icon, gap, label, side room: a 60 label gives 118. The 16 and the 6 are repeated
    // in paintEvent().
    const double w = 18 + 16 + 6 + fm.horizontalAdvance(unblockLabel()) + 18;
    // The taller of icon and text sets the height, with 9 above and below; text 17 high gives 35.
    const double h = 9 + std::max(16.0, fm.height()) + 9;
    return {int(std::ceil(w)), int(std::ceil(h))};
}

void GradientMiniButton::mousePressEvent(QMouseEvent* event)
{
    _ripple->start(event->position());
    QAbstractButton::mousePressEvent(event);
}

void GradientMiniButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QRectF r = rect();
    const QPainterPath shape = paintkit::roundedRect(r, 999);
    p.setPen(Qt::NoPen);
    p.setBrush(brandGradient(r));
    p.drawPath(shape);
    _ripple->paint(p, shape, withOpacity(Qt::white, 0.28));
    const QFont font = miniFont();
    const double textWidth = QFontMetricsF(font).horizontalAdvance(unblockLabel());
    const Row row = centredRow(r, 16, 6, textWidth, 0, 0, layoutDirection() == Qt::RightToLeft);
    // The padlock looks the same in both reading directions; only its place in the row changes.
    paintIcon(p, Icon::lockOpen, row.leading, Qt::white);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(row.label, Qt::AlignCenter, unblockLabel());
}

// ---- GradientOutlineButton

namespace {

constexpr double kOutlineHeight = 52;
constexpr double kOutlineRing = 1.4;

QFont outlineFont()
{
    return quorvelFont(15.5, 700);
}

} // namespace

GradientOutlineButton::GradientOutlineButton(
    QString label, std::function<void()> onTap, Icon icon, QWidget* parent)
    : QAbstractButton(parent)
    , _label(std::move(label))
    , _onTap(std::move(onTap))
    , _icon(icon)
    , _ripple(new Ripple(this))
{
    setText(_label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(int(kOutlineHeight));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

QSize GradientOutlineButton::sizeHint() const
{
    const double w = 19 + 8 + QFontMetricsF(outlineFont()).horizontalAdvance(_label) + 48;
    return {int(std::ceil(w)), int(kOutlineHeight)};
}

void GradientOutlineButton::setLabel(const QString& label)
{
    // An unchanged label skips the layout pass and the repaint.
    if (label == _label)
        return;
    _label = label;
    setText(_label);
    updateGeometry();
    update();
}

void GradientOutlineButton::changeEvent(QEvent* event)
{
    // The surface and text colours come from the theme tokens at paint time, so a repaint is
    // enough.
    if (event->type() == QEvent::PaletteChange)
        update();
    QAbstractButton::changeEvent(event);
}

void GradientOutlineButton::mousePressEvent(QMouseEvent* event)
{
    _ripple->start(event->position());
    QAbstractButton::mousePressEvent(event);
}

void GradientOutlineButton::paintEvent(QPaintEvent*)
{
    const QuorvelTokens& k = QuorvelTokens::of(this);
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QRectF r = rect();
    paintkit::fillRing(p, r, kButtonRadius, kOutlineRing, brandGradient(r));
    const QRectF inner = r.adjusted(kOutlineRing, kOutlineRing, -kOutlineRing, -kOutlineRing);
    // The surface sits inside the ring and has a slightly smaller radius to follow its curve. It
    // is also the ripple's clip below, which keeps the ink off the ring.
    const QPainterPath surface = paintkit::roundedRect(inner, kButtonRadius - 1);
    p.setPen(Qt::NoPen);
    p.setBrush(k.bg);
    p.drawPath(surface);
    _ripple->paint(p, surface, withOpacity(k.textPrimary, 0.12));
    const QFont font = outlineFont();
    // 27 is the 19 icon plus the gap of 8, and 32 is side room, so a long label is shortened
    // before it can push the icon out of the surface.
    const QString text = elided(_label, font, inner.width() - 32 - 27);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    const Row row = centredRow(inner, 19, 8, textWidth, 0, 0, layoutDirection() == Qt::RightToLeft);
    paintIcon(p, _icon, row.leading, k.textPrimary, layoutDirection());
    p.setFont(font);
    p.setPen(k.textPrimary);
    p.drawText(row.label, Qt::AlignCenter, text);
}
