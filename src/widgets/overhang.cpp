#include "widgets/overhang.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>

#include <cmath>

Overhang::Overhang(QWidget* target, Layer layer, double extent, PaintFn paint)
    : QWidget(nullptr)
    , _target(target)
    , _layer(layer)
    , _extent(extent)
    , _paint(std::move(paint))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
    adoptHost();
}

void Overhang::setExtent(double extent)
{
    if (extent == _extent)
        return;
    _extent = extent;
    adoptHost();
}

QWidget* Overhang::chooseHost() const
{
    QWidget* parent = _target ? _target->parentWidget() : nullptr;
    if (!parent)
        return nullptr;
    const int e = int(std::ceil(_extent));
    QWidget* host = parent;
    QRect wanted = _target->geometry().adjusted(-e, -e, e, e);
    // Climb while the drawing does not fit, stopping at a window, at a
    // scroll area's viewport, at the layer that holds the target, or at a
    // view that fills its background: hosted above it, the drawing would lie
    // under that fill (a scroll area fills the view it scrolls).
    const auto isLayerStack = [](const QWidget* w) { return w->property(kLayerStackProperty).toBool(); };
    while (!host->rect().contains(wanted) && !host->isWindow() && host->parentWidget()
        && !qobject_cast<QAbstractScrollArea*>(host->parentWidget()) && !isLayerStack(host)
        && !isLayerStack(host->parentWidget()) && !host->autoFillBackground()) {
        wanted.translate(host->pos());
        host = host->parentWidget();
    }
    return host;
}

void Overhang::adoptHost()
{
    if (_adopting)
        return;
    _adopting = true;
    for (const auto& w : _watched)
        if (w)
            w->removeEventFilter(this);
    _watched.clear();
    QWidget* host = chooseHost();
    if (host) {
        for (QWidget* w = _target; w && w != host; w = w->parentWidget()) {
            w->installEventFilter(this);
            _watched.append(w);
        }
    } else if (_target) {
        _target->installEventFilter(this);
        _watched.append(_target.data());
    }
    if (parentWidget() != host)
        setParent(host);
    _adopting = false;
    follow();
}

QWidget* Overhang::branch() const
{
    // The child of the host that holds the target.
    return _watched.isEmpty() ? nullptr : _watched.last().data();
}

void Overhang::restack()
{
    QWidget* holder = branch();
    if (_restacking || !holder || !parentWidget())
        return;
    _restacking = true;
    const QObjectList& siblings = parentWidget()->children();
    const qsizetype mine = siblings.indexOf(this);
    const qsizetype theirs = siblings.indexOf(holder);
    if (_layer == Layer::below && mine != theirs - 1) {
        stackUnder(holder);
    } else if (_layer == Layer::above && mine != theirs + 1) {
        // Right above the holder: under whichever sibling follows it.
        QWidget* next = nullptr;
        for (qsizetype i = theirs + 1; i < siblings.size() && !next; ++i) {
            auto* w = qobject_cast<QWidget*>(siblings[i]);
            if (w && w != this)
                next = w;
        }
        if (next)
            stackUnder(next);
        else
            raise();
    }
    _restacking = false;
}

void Overhang::follow()
{
    QWidget* host = parentWidget();
    if (!_target || !host) {
        hide();
        return;
    }
    const int e = int(std::ceil(_extent));
    const QPoint origin = _target->mapTo(host, QPoint(0, 0));
    setGeometry(QRect(origin, _target->size()).adjusted(-e, -e, e, e));
    restack();
    setVisible(_target->isVisibleTo(host));
    update();
}

bool Overhang::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        adoptHost();
        break;
    case QEvent::Resize:
        if (watched == _target)
            adoptHost(); // a bigger target may need a roomier host
        else
            follow();
        break;
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
        follow();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void Overhang::paintEvent(QPaintEvent*)
{
    if (!_target || !_paint)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int e = int(std::ceil(_extent));
    p.translate(e, e);
    _paint(p, QRectF(QPointF(0, 0), QSizeF(_target->size())));
}
