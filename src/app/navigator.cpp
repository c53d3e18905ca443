/*
 * Keeps a stack of routes and moves them in and out of view. attach puts a route on _stack, builds
 * its frame and starts the enter transition; a popped route moves to _leaving and is deleted when
 * its exit ends, while a replaced one waits there until the new route has entered. The animation
 * drives applyTransition, which places and fades the page, and its end calls back into the
 * navigator. Stack changes come before results are delivered, because a waiter may navigate again
 * at once. Escape is also caught for the whole window by an application event filter.
 */
#include "app/navigator.h"

#include "app/clock_animation.h"
#include "widgets/overhang.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

// ---- RouteResultState

void RouteResultState::complete(const QVariant& value)
{
    // The first value wins; later calls change nothing.
    if (_done)
        return;
    _done = true;
    _value = value;
    // Moved out first, so the loop runs over a list that no callback can alter.
    auto waiters = std::move(_waiters);
    _waiters.clear();
    for (auto& waiter : waiters)
        waiter(_value);
}

void RouteResultState::whenDone(std::function<void(const QVariant&)> callback)
{
    // A late caller is answered at once, inside this call.
    if (_done)
        callback(_value);
    else
        _waiters.push_back(std::move(callback));
}

// ---- Route

Route::Route(QWidget* page, RouteOptions options)
    : _page(page)
    , _options(std::move(options))
{
}

Route::~Route()
{
    delete _frame; // takes the page with it
    // A route that was never pushed has no frame to own its page, so the page is deleted here.
    if (!_navigator)
        delete _page.data();
    if (!_result->done()) {
        // Whoever waits resumes later, when this route and its navigator are gone for good, and
        // then finds its views gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [result = _result] { result->complete(QVariant()); },
            Qt::QueuedConnection);
    }
}

QWidget* Route::frame() const
{
    return _frame;
}

bool Route::isCurrent() const
{
    return _navigator && _navigator->top() == this;
}

double Route::animationValue() const
{
    return _animation ? _animation->value() : 0;
}

bool Route::isAnimating() const
{
    return _animation && _animation->isAnimating();
}

// Only a top route with another below it gets the exit transition; otherwise it is removed at
// once, even when it is the only one. Neither path asks willPop.
void Route::close(const QVariant& result)
{
    if (!_navigator || !_active)
        return;
    if (isCurrent() && _navigator->canPop())
        _navigator->pop(result);
    else
        _navigator->removeRoute(this, result);
}

void Route::onResult(std::function<void(const QVariant&)> callback)
{
    _result->whenDone(std::move(callback));
}

QRect Route::pageGeometry(const QRect& area, double) const
{
    return area;
}

double Route::pageOpacity(double t) const
{
    return easeOutCubic(t);
}

double Route::barrierOpacity(double t) const
{
    return t;
}

// frameResized runs first, so that a route which measures its content there has the result ready
// when applyTransition asks for pageGeometry.
void Route::relayout()
{
    if (_frame)
        frameResized(_frame->size());
    applyTransition();
}

void Route::install(Navigator* navigator)
{
    _navigator = navigator;
    setParent(navigator);
    _frame = new RouteFrame(this, navigator);
    _frame->setGeometry(navigator->rect());
    if (_page) {
        // The frame owns the page from here on. setParent hides a widget, hence the show, which
        // takes visible effect once the frame is shown.
        _page->setParent(_frame);
        _page->show();
    }
    _animation = new ClockAnimation(this);
    connect(_animation, &ClockAnimation::valueChanged, this, [this] { applyTransition(); });
    // Entering and leaving share this one signal, and the flags tell them apart. A finish with
    // neither flag set, such as after a move by hand, does nothing here.
    connect(_animation, &ClockAnimation::finished, this, [this] {
        if (_exiting) {
            if (auto done = std::exchange(_exitDone, nullptr))
                done();
        } else if (_entering) {
            // Cleared before routeEntered, whose updateVisibility lets a route cover others only
            // when it is no longer entering.
            _entering = false;
            Q_EMIT entered();
            if (_navigator)
                _navigator->routeEntered(this);
        }
    });
    frameResized(_frame->size());
    _frame->show();
    _frame->raise();
}

void Route::startEnter(bool animate)
{
    _entering = true;
    _animation->setValue(0);
    // Places the page at its starting position before the first tick.
    applyTransition();
    _animation->animateTo(1, animate ? _options.transitionMs : 0);
}

void Route::startExit(bool animate, std::function<void()> done)
{
    // A route popped halfway in must not report that it has entered. The exit runs from the
    // current position down to 0.
    _entering = false;
    _exiting = true;
    _exitDone = std::move(done);
    // Clicks during the fade go to the routes below instead of the departing page.
    if (_frame)
        _frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    _animation->animateTo(0, animate ? _options.transitionMs : 0);
}

void Route::applyTransition()
{
    if (!_frame)
        return;
    // Without an animation yet, as early in install, the page counts as fully in.
    const double t = _animation ? _animation->value() : 1;
    if (_page) {
        _page->setGeometry(pageGeometry(_frame->rect(), t));
        const double opacity = pageOpacity(t);
        if (opacity < 1) {
            if (!_fade) {
                _fade = new QGraphicsOpacityEffect;
                _page->setGraphicsEffect(_fade); // the page owns it
            }
            _fade->setOpacity(opacity);
        } else if (_fade) {
            // Drawing through an effect costs a layer per frame: drop it once fully shown.
            _page->setGraphicsEffect(nullptr);
            // Removing the effect deletes it, so the pointer must be cleared with it.
            _fade = nullptr;
        }
    }
    if (_options.barrierColor.alpha() > 0)
        _frame->update();
}

void Route::finishResult(const QVariant& value)
{
    if (_result->done())
        return;
    // Listeners of the signal hear the value before the callbacks and coroutines that wait on the
    // result.
    Q_EMIT popped(value);
    _result->complete(value);
}

// ---- RouteFrame

RouteFrame::RouteFrame(Route* route, QWidget* parent)
    : QWidget(parent)
    , _route(route)
{
}

void RouteFrame::paintEvent(QPaintEvent*)
{
    QColor barrier = _route->options().barrierColor;
    if (barrier.alpha() == 0)
        return;
    // The colour's own alpha is scaled by the transition: an alpha of 0.5 at position 0.4 paints
    // with 0.2 under the default barrierOpacity.
    barrier.setAlphaF(float(barrier.alphaF() * _route->barrierOpacity(_route->animationValue())));
    QPainter painter(this);
    painter.fillRect(rect(), barrier);
}

void RouteFrame::resizeEvent(QResizeEvent*)
{
    _route->relayout();
}

void RouteFrame::mousePressEvent(QMouseEvent* event)
{
    // Presses that reach the frame never go through to the routes below.
    event->accept();
    if (event->button() == Qt::BackButton && _route->isCurrent()) {
        _route->navigator()->maybePop();
        return;
    }
    // A press that the page's widgets ignore also travels up to the frame, so the page's area is
    // excluded; otherwise a click on a blank part of a card would count as a barrier tap.
    const QWidget* page = _route->page();
    _barrierPressed = event->button() == Qt::LeftButton
        && !(page && page->isVisible() && page->geometry().contains(event->position().toPoint()));
}

void RouteFrame::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // The press must have begun on the barrier, and the release must still lie inside the frame.
    const bool tap = _barrierPressed && rect().contains(event->position().toPoint());
    _barrierPressed = false;
    if (tap && _route->options().barrierDismissible && _route->isCurrent())
        _route->navigator()->maybePop();
}

// ---- Navigator

Navigator::Navigator(QWidget* parent)
    : QWidget(parent)
{
    // A glow or badge of a widget in a route stays inside that route's frame, below the routes above.
    setProperty(Overhang::kLayerStackProperty, true);
}

Navigator::~Navigator()
{
    // Routes go while the navigator is whole; their waiters resume later (see ~Route).
    const QList<Route*> all = _leaving + _stack;
    // With the lists empty and _active off, a close or a look at the top made while the pages are
    // destroyed finds nothing to act on.
    _leaving.clear();
    _stack.clear();
    for (Route* route : all) {
        route->_active = false;
        delete route;
    }
}

Navigator* Navigator::of(const QWidget* context)
{
    // The walk starts at the context itself, and with nested navigators the nearest one wins.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* navigator = qobject_cast<Navigator*>(const_cast<QWidget*>(w)))
            return navigator;
    }
    return nullptr;
}

bool Navigator::closeRouteOf(const QWidget* page, const QVariant& result)
{
    Navigator* navigator = of(page);
    if (!navigator)
        return false;
    for (Route* route : navigator->routes()) {
        if (route->page() && (route->page() == page || route->page()->isAncestorOf(page))) {
            route->close(result);
            // Return at once: close has changed the list this loop runs over.
            return true;
        }
    }
    return false;
}

Route* Navigator::push(QWidget* page, RouteOptions options)
{
    return push(new Route(page, std::move(options)));
}

Route* Navigator::push(Route* route)
{
    attach(route);
    return route;
}

void Navigator::attach(Route* route)
{
    // The very first route appears without a transition. In replaceAll the stack is empty too, but
    // the old routes are in _leaving, so the new one still animates.
    const bool animate = _animate && (!_stack.isEmpty() || !_leaving.isEmpty());
    if (Route* below = top()) {
        QWidget* focus = QApplication::focusWidget();
        // Remembered for restoreFocus, and only when the focus lies inside this navigator.
        below->_savedFocus = focus && isAncestorOf(focus) ? focus : nullptr;
    }
    _stack.append(route);
    route->_active = true;
    route->install(this);
    route->_entering = true; // keeps the routes below showing until it is in
    route->frame()->setFocus(Qt::OtherFocusReason);
    updateVisibility();
    Q_EMIT stackChanged();
    // Started last, since a transition of length 0 may end at once and needs the route on the
    // stack and its frame in place.
    route->startEnter(animate);
}

void Navigator::pop(const QVariant& result)
{
    // The last route stays, without any notice to the caller. Unlike maybePop, this does not ask
    // willPop.
    if (_stack.size() > 1)
        popTop(result);
}

bool Navigator::maybePop(const QVariant& result)
{
    Route* route = top();
    if (!route || _stack.size() <= 1)
        return false;
    if (!route->willPop()) {
        Q_EMIT popRefused(route);
        return false;
    }
    popTop(result);
    return true;
}

// The route leaves the stack first, so the one below is visible and focused while this one fades
// out above it.
void Navigator::popTop(const QVariant& result)
{
    Route* route = _stack.takeLast();
    route->_active = false;
    _leaving.append(route);
    updateVisibility();
    restoreFocus();
    Q_EMIT stackChanged();
    QPointer<Route> guard(route);
    // The route is kept in _leaving until the exit ends, so resizes still reach it and the
    // navigator's destructor can delete it.
    route->startExit(_animate, [this, route] {
        _leaving.removeAll(route);
        if (route->_frame)
            route->_frame->hide();
        route->deleteLater();
    });
    // Last: whoever waits for the result may navigate again right away.
    if (guard)
        guard->finishResult(result);
}

void Navigator::retire(Route* route, const QVariant& result)
{
    // The frame stays visible and _exiting stays false: that is how routeEntered knows a replaced
    // route from one that is fading out. Waiters run here, before the replacing route is pushed.
    _stack.removeAll(route);
    route->_active = false;
    _leaving.append(route);
    route->finishResult(result);
}

Route* Navigator::replace(QWidget* page, RouteOptions options)
{
    return replace(new Route(page, std::move(options)));
}

Route* Navigator::replace(Route* route)
{
    if (Route* old = top())
        retire(old, QVariant());
    return push(route);
}

Route* Navigator::replaceAll(QWidget* page, RouteOptions options)
{
    return replaceAll(new Route(page, std::move(options)));
}

Route* Navigator::replaceAll(Route* route)
{
    // A copy, since retire takes routes off _stack. They complete from the top down.
    const QList<Route*> old = _stack;
    for (auto it = old.crbegin(); it != old.crend(); ++it)
        retire(*it, QVariant());
    return push(route);
}

void Navigator::popUntil(const std::function<bool(Route*)>& keep)
{
    if (_stack.size() <= 1 || keep(top()))
        return;
    // Only the top route fades out; those under it go at once. With A, B, C, D and a keep that
    // accepts A, D fades while C and B are removed. willPop is not asked.
    popTop(QVariant());
    while (_stack.size() > 1 && !keep(top()))
        removeRoute(top());
}

void Navigator::removeRoute(Route* route, const QVariant& result)
{
    // Null, or a route already off the stack, is ignored, so a second removal does nothing.
    if (!route || !_stack.contains(route))
        return;
    const bool wasTop = route == top();
    _stack.removeAll(route);
    route->_active = false;
    if (route->_frame)
        route->_frame->hide();
    // Deferred, because the call may come from a widget inside this route; it also keeps the route
    // alive for finishResult below.
    route->deleteLater();
    updateVisibility();
    if (wasTop)
        restoreFocus();
    Q_EMIT stackChanged();
    route->finishResult(result);
}

void Navigator::routeEntered(Route* route)
{
    // Routes replaced by this one leave now that it covers them.
    if (route->isActive()) {
        const QList<Route*> leaving = _leaving;
        for (Route* old : leaving) {
            // Popped routes are left to finish their fade and remove themselves.
            if (old->_exiting)
                continue;
            _leaving.removeAll(old);
            if (old->_frame)
                old->_frame->hide();
            old->deleteLater();
        }
    }
    updateVisibility();
}

void Navigator::updateVisibility()
{
    // Walks down from the top; the first opaque route that has finished entering is shown and
    // hides everything below it. With a dialog over page B over page A, the dialog and B show and
    // A is hidden. Routes in _leaving are not touched.
    bool covered = false;
    for (auto it = _stack.crbegin(); it != _stack.crend(); ++it) {
        Route* route = *it;
        if (route->_frame)
            route->_frame->setVisible(!covered);
        if (route->isOpaque() && !route->_entering)
            covered = true;
    }
}

void Navigator::restoreFocus()
{
    Route* route = top();
    if (!route)
        return;
    // A widget in a hidden frame is not visible, so callers run updateVisibility first. If the
    // saved widget is gone or hidden, the frame takes the focus, and keys it ignores travel up to
    // the navigator.
    if (route->_savedFocus && route->_savedFocus->isVisible())
        route->_savedFocus->setFocus(Qt::OtherFocusReason);
    else if (route->_frame)
        route->_frame->setFocus(Qt::OtherFocusReason);
}

void Navigator::resizeEvent(QResizeEvent*)
{
    // Leaving routes are still on screen, so they follow the new size too.
    for (Route* route : _stack + _leaving) {
        if (route->_frame)
            route->_frame->setGeometry(rect());
    }
}

namespace {

// Whether `a` is painted above `b` in one window: at their nearest common ancestor, the branch
// holding `a` comes later among its children.
bool stackedAbove(const QWidget* a, const QWidget* b)
{
    QList<const QWidget*> chainA;
    for (const QWidget* w = a; w; w = w->parentWidget())
        chainA.prepend(w);
    QList<const QWidget*> chainB;
    for (const QWidget* w = b; w; w = w->parentWidget())
        chainB.prepend(w);
    // Counts the shared ancestors. For window, navigator, frame 1 and window, navigator, frame 2
    // it stops at 2, so the navigator's child order decides. A count of 0 means separate windows.
    qsizetype i = 0;
    while (i < chainA.size() && i < chainB.size() && chainA[i] == chainB[i])
        ++i;
    if (i == 0)
        return false;
    if (i == chainA.size() || i == chainB.size())
        return i == chainB.size(); // the deeper one lies inside the other, so above it
    const QObjectList& siblings = chainA[i - 1]->children();
    return siblings.indexOf(const_cast<QWidget*>(chainA[i]))
        > siblings.indexOf(const_cast<QWidget*>(chainB[i]));
}

// Watches the application's key events before the widgets get them, and acts on a plain Escape
// meant for its window or a widget inside it. Qt sends ShortcutOverride first; accepting that
// makes the key arrive as a KeyPress, which then closes the overlay.
class EscapeCloser : public QObject {
public:
    explicit EscapeCloser(QWidget* window)
        : QObject(window)
        , _window(window)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier || !widget || !_window
            || (widget != _window && !_window->isAncestorOf(widget)))
            return false;
        if (type == QEvent::ShortcutOverride) {
            // Claimed ahead of any Escape shortcut of the views below while an overlay is open.
            if (hasOverlay()) {
                key->accept();
                return true;
            }
            return false;
        }
        return Navigator::closeTopOverlay(_window);
    }

private:
    bool hasOverlay() const
    {
        // The same conditions as in closeTopOverlay, so the two need to change together; a key
        // claimed here should find an overlay there.
        for (Navigator* navigator : _window->findChildren<Navigator*>()) {
            const Route* top = navigator->top();
            if (navigator->isVisible() && navigator->canPop() && top && !top->isOpaque())
                return true;
        }
        return false;
    }

    QPointer<QWidget> _window;
};

} // namespace

bool Navigator::closeTopOverlay(QWidget* window)
{
    if (!window)
        return false;
    Navigator* best = nullptr;
    for (Navigator* navigator : window->findChildren<Navigator*>()) {
        const Route* top = navigator->top();
        if (!navigator->isVisible() || !navigator->canPop() || !top || top->isOpaque() || !top->frame())
            continue;
        // Several navigators can have an overlay open, so the one whose frame is painted highest
        // is chosen.
        if (!best || stackedAbove(top->frame(), best->top()->frame()))
            best = navigator;
    }
    if (!best)
        return false;
    // A refused pop still returns true, so Escape does not go on to the views under an overlay
    // that stays open.
    best->maybePop();
    return true;
}

void Navigator::installEscapeCloser(QWidget* window)
{
    // The window is the filter's parent and deletes it.
    if (window)
        new EscapeCloser(window);
}

void Navigator::keyPressEvent(QKeyEvent* event)
{
    // With one route left the key goes on to the parents, so a nested navigator leaves it to an
    // outer one. A refused pop still uses the key up.
    if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && canPop()) {
        maybePop();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Navigator::mousePressEvent(QMouseEvent* event)
{
    // Frames accept the presses that reach them, so this serves a Back press that lands on no
    // frame.
    if (event->button() == Qt::BackButton && canPop()) {
        maybePop();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}
