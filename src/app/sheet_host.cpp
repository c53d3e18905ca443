#include "app/sheet_host.h"

#include "app/clock_animation.h"
#include "core/clock.h"
#include "theme/quorvel_theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

const QColor kBarrier(0, 0, 0, 138); // black at 54 %

// The height the content asks for at `width`, within its own minimum and maximum.
int naturalHeight(const QWidget* content, int width)
{
    int wanted = content->sizeHint().height();
    if (content->hasHeightForWidth()) {
        const int h = content->heightForWidth(width);
        if (h >= 0)
            wanted = h;
    }
    return std::clamp(
        wanted, content->minimumHeight(), std::max(content->minimumHeight(), content->maximumHeight()));
}

} // namespace

// ---- SheetPanel

SheetPanel::SheetPanel(SheetRoute* route, QWidget* content, const SheetOptions& options)
    : _route(route)
    , _content(content)
    , _options(options)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (_options.dragHandle)
        layout->addSpacing(SheetRoute::kHandleMargin * 2 + SheetRoute::kHandleHeight);
    _scroll = new QScrollArea;
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setWidget(content);
    content->setAutoFillBackground(false);
    layout->addWidget(_scroll);
}

int SheetPanel::heightFor(int width, int available) const
{
    available = std::max(0, available);
    if (_options.height)
        return std::min(*_options.height, available);
    if (_options.heightFraction)
        return int(std::lround(available * std::clamp(*_options.heightFraction, 0.0, 1.0)));
    const int handle = _options.dragHandle ? SheetRoute::kHandleMargin * 2 + SheetRoute::kHandleHeight : 0;
    const int natural = handle + naturalHeight(_content, width);
    const double capFraction = _options.maxHeightFraction
        ? std::clamp(*_options.maxHeightFraction, 0.0, 1.0)
        : (_options.scrollControlled ? 1.0 : SheetOptions::kDefaultHeightFraction);
    return std::min(natural, int(std::lround(available * capFraction)));
}

void SheetPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    const QRectF r = rect();
    const double radius = std::min(_options.topRadius, r.width() / 2);
    QPainterPath path;
    path.moveTo(r.left(), r.bottom() + 1);
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(r.right() + 1 - radius, r.top());
    path.arcTo(QRectF(r.right() + 1 - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(r.right() + 1, r.bottom() + 1);
    path.closeSubpath();
    painter.fillPath(path, _options.fill.value_or(theme.sheetFill));
    if (_options.dragHandle) {
        const QRectF handle((r.width() - SheetRoute::kHandleWidth) / 2, SheetRoute::kHandleMargin,
            SheetRoute::kHandleWidth, SheetRoute::kHandleHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(theme.tokens.textMuted, 0.5));
        painter.drawRoundedRect(handle, 2, 2);
    }
}

void SheetPanel::mousePressEvent(QMouseEvent* event)
{
    // Presses no child took land here; they never reach the barrier behind the panel.
    event->accept();
    if (event->button() != Qt::LeftButton || !_options.enableDrag || !_route->isCurrent())
        return;
    _dragging = true;
    _pressY = _lastY = event->globalPosition().y();
    _pressValue = _route->animationValue();
    _lastMs = Clock::instance().monotonicMs();
    _velocity = 0;
}

void SheetPanel::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (!_dragging || height() <= 0)
        return;
    const double y = event->globalPosition().y();
    const qint64 now = Clock::instance().monotonicMs();
    if (now > _lastMs)
        _velocity = (y - _lastY) * 1000.0 / double(now - _lastMs);
    _lastY = y;
    _lastMs = now;
    _route->dragTo(_pressValue - (y - _pressY) / height());
}

void SheetPanel::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (!_dragging)
        return;
    _dragging = false;
    // A pause before letting go is no fling.
    const bool recent = Clock::instance().monotonicMs() - _lastMs <= 100;
    _route->releaseDrag(recent ? _velocity : 0);
}

// ---- SheetRoute

namespace {

RouteOptions sheetRouteOptions(const SheetOptions& sheet)
{
    RouteOptions options;
    options.opaque = false;
    options.barrierColor = kBarrier;
    options.barrierDismissible = sheet.dismissible;
    options.transitionMs = SheetOptions::kEnterMs;
    options.name = sheet.name;
    return options;
}

} // namespace

SheetRoute::SheetRoute(QWidget* content, SheetOptions options)
    : Route(nullptr, sheetRouteOptions(options))
    , _sheet(std::move(options))
{
    _panel = new SheetPanel(this, content, _sheet);
    setPage(_panel);
}

QRect SheetRoute::pageGeometry(const QRect& area, double t) const
{
    const int width = std::min(area.width(), SheetOptions::kMaxWidth);
    const int height = _panel->heightFor(width, area.height());
    const double shown = _linear ? std::clamp(t, 0.0, 1.0) : easeOutCubic(t);
    const int top = area.bottom() + 1 - int(std::lround(height * shown));
    return QRect(area.left() + (area.width() - width) / 2, top, width, height);
}

void SheetRoute::dragTo(double value)
{
    if (!isCurrent())
        return;
    _dragging = true;
    _linear = true;
    animation()->setValue(std::clamp(value, 0.0, 1.0));
}

void SheetRoute::releaseDrag(double velocityPxPerSecond)
{
    if (!_dragging)
        return;
    _dragging = false;
    const bool dismiss = velocityPxPerSecond > SheetOptions::kFlingPxPerSecond
        || animationValue() < SheetOptions::kDismissFraction;
    if (dismiss && _sheet.dismissible && navigator() && navigator()->maybePop())
        return;
    // Kept: back up to full height.
    const int ms = navigator() && navigator()->animationsEnabled() ? options().transitionMs : 0;
    animation()->animateTo(1, ms);
}

SheetRoute* showSheet(const QWidget* context, QWidget* content, SheetOptions options)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        delete content;
        return nullptr;
    }
    auto* route = new SheetRoute(content, std::move(options));
    navigator->push(route);
    return route;
}
