#include "screens/backdrop_slice.h"

#include "theme/quorvel_theme.h"
#include "theme/serial_bands.h"
#include "widgets/ambient_background.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Tall drawings go out in bands of this many device pixels (see serialbands).
constexpr int kBlitBand = 64;

} // namespace

BackdropSlice::BackdropSlice(QWidget* viewport)
    : QObject(viewport)
    , _viewport(viewport)
{
}

void BackdropSlice::setEnabled(bool on)
{
    _enabled = on;
    _viewport->update();
}

AmbientBackground* BackdropSlice::stillBackdropBelow()
{
    QWidget* port = _viewport;
    AmbientBackground* backdrop = nullptr;
    bool clear = true;
    _underEffect = false;
    for (QWidget* w = port; w && w->parentWidget(); w = w->parentWidget()) {
        QWidget* parent = w->parentWidget();
        // Through an effect (a page fading in) the page is drawn as one layer over what lies below.
        if (w->graphicsEffect()) {
            clear = false;
            _underEffect = true;
        }
        if (w != port && w->autoFillBackground())
            clear = false;
        backdrop = qobject_cast<AmbientBackground*>(parent);
        if (backdrop)
            break;
        // A sibling below this one that reaches under the list (the page below, while this one
        // comes in) shows through it.
        const QRect area(port->mapTo(parent, QPoint(0, 0)), port->size());
        for (QObject* child : parent->children()) {
            if (child == w)
                break;
            const auto* sibling = qobject_cast<QWidget*>(child);
            if (clear && sibling && !sibling->isWindow() && sibling->isVisible()
                && sibling->geometry().intersects(area))
                clear = false;
        }
        if (parent->isWindow())
            break;
    }
    if (backdrop != _backdrop) {
        if (_backdrop)
            disconnect(_backdrop, &AmbientBackground::runningChanged, this, nullptr);
        _backdrop = backdrop;
        // Once the backdrop moves, the list shows it through again.
        if (backdrop)
            connect(backdrop, &AmbientBackground::runningChanged, this, [this] { _viewport->update(); });
    }
    return _enabled && backdrop && clear && !backdrop->running() ? backdrop : nullptr;
}

void BackdropSlice::paintSlice(QPainter& p, AmbientBackground& backdrop, const QRegion& region)
{
    QWidget* port = _viewport;
    const double scale = port->devicePixelRatioF();
    const SliceKey key{QRect(port->mapTo(&backdrop, QPoint(0, 0)), port->size()), scale,
        QuorvelTokens::of(&backdrop).bg.rgba(), backdrop.strength(), backdrop.loopValue()};
    if (!(key == _sliceKey) || _slice.isNull()) {
        _sliceKey = key;
        _slice = QImage(
            QSize(int(std::ceil(key.area.width() * scale)), int(std::ceil(key.area.height() * scale))),
            QImage::Format_ARGB32_Premultiplied);
        _slice.setDevicePixelRatio(scale);
        _slice.fill(Qt::transparent);
        QPainter sp(&_slice);
        sp.translate(-key.area.topLeft());
        backdrop.paintArea(sp, QRegion(key.area));
    }
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Source);
    const auto inSlice = [scale](const QRect& rect) {
        return QRectF(rect.x() * scale, rect.y() * scale, rect.width() * scale, rect.height() * scale);
    };
    // At a whole scale each band is an exact copy of its own part of the slice: no clip to set up
    // for it (the strip under the scroll bar, painted with every scroll, is a dozen bands tall).
    const bool whole = scale == std::round(scale) && p.deviceTransform().type() <= QTransform::TxScale;
    const int band = std::max(1, int(kBlitBand / scale));
    for (const QRect& rect : region) {
        if (!whole) {
            serialbands::paint(p, rect, kBlitBand, [&] { p.drawImage(QRectF(rect), _slice, inSlice(rect)); });
            continue;
        }
        for (int top = rect.top(); top <= rect.bottom(); top += band) {
            const QRect part(rect.left(), top, rect.width(), std::min(band, rect.bottom() + 1 - top));
            p.drawImage(QRectF(part), _slice, inSlice(part));
        }
    }
    p.restore();
}

void BackdropSlice::paintUnder(QPaintEvent* event)
{
    QWidget* port = _viewport;
    const bool opaque = port->testAttribute(Qt::WA_OpaquePaintEvent);
    AmbientBackground* still = stillBackdropBelow();
    if (opaque) {
        // Nothing was painted under the viewport: the backdrop first, as it would have shown. When
        // it no longer lies bare under the list, this one pass paints it as it is, or nothing inside
        // an effect's layer (it starts clear, and what lies below shows through it).
        QPainter p(port);
        if (still)
            paintSlice(p, *still, event->region());
        else if (_backdrop && !_underEffect) {
            const QPoint offset = port->mapTo(_backdrop.data(), QPoint(0, 0));
            p.translate(-offset);
            _backdrop->paintArea(p, event->region().translated(offset));
        }
    }
    if ((still != nullptr) != opaque) {
        port->setAttribute(Qt::WA_OpaquePaintEvent, still != nullptr);
        port->update();
    }
}
