// The navigator over the window's content: a stack of routes, each a page in a frame that fills the
// navigator. Opaque routes hide what lies below once they are in; non-opaque routes (sheets, dialogs,
// see-through pages) fade in over a barrier and leave the routes below visible. Routes can return a
// result to whoever pushed them and can refuse a pop that the user started (back key, barrier tap,
// drag). Every transition runs on the application clock; nothing here opens a nested event loop.
#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

class ClockAnimation;
class Navigator;
class QGraphicsOpacityEffect;

struct RouteOptions {
    static constexpr int kPageTransitionMs = 250;

    // An opaque route hides the routes below it once it has fully entered.
    bool opaque = true;
    // Painted over the routes below a non-opaque route, faded in with it.
    QColor barrierColor = Qt::transparent;
    // A tap on the barrier asks for a pop (which the route may refuse).
    bool barrierDismissible = false;
    // Length of the enter and exit transitions (0 when motion is reduced).
    int transitionMs = kPageTransitionMs;
    QString name;
};

// The value a route was popped with; shared by the route and whoever waits for it, so it outlives
// the route.
class RouteResultState {
public:
    bool done() const { return _done; }
    const QVariant& value() const { return _value; }
    void complete(const QVariant& value);
    void whenDone(std::function<void(const QVariant&)> callback);

private:
    bool _done = false;
    QVariant _value;
    std::vector<std::function<void(const QVariant&)>> _waiters;
};

// `co_await route->result()`: resumes with the value the route was popped with, or an invalid value
// when it was dismissed or removed without one.
struct RouteResultAwaiter {
    std::shared_ptr<RouteResultState> state;
    bool await_ready() const noexcept { return state->done(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        state->whenDone([handle](const QVariant&) { handle.resume(); });
    }
    QVariant await_resume() const { return state->value(); }
};

class RouteFrame;

class Route : public QObject {
    Q_OBJECT
public:
    // A page route over `page` (the route takes ownership of it).
    explicit Route(QWidget* page, RouteOptions options = {});
    ~Route() override;

    QWidget* page() const { return _page; }
    QWidget* frame() const;
    Navigator* navigator() const { return _navigator; }
    const RouteOptions& options() const { return _options; }
    const QString& name() const { return _options.name; }
    bool isOpaque() const { return _options.opaque; }

    // On its navigator's stack (pushed and not yet popped or removed).
    bool isActive() const { return _active; }
    // The top route of its navigator.
    bool isCurrent() const;
    // Position of the enter/exit transition: 0 out, 1 fully in.
    double animationValue() const;
    bool isAnimating() const;

    // Asked before a pop the user started; returning false refuses it.
    void setWillPop(std::function<bool()> willPop) { _willPop = std::move(willPop); }
    bool willPop() const { return !_willPop || _willPop(); }

    // Closes this route with `result`: a pop when it is on top, else a removal.
    void close(const QVariant& result = {});

    // Called once with the value the route is popped with (invalid without one).
    void onResult(std::function<void(const QVariant&)> callback);
    RouteResultAwaiter result() const { return RouteResultAwaiter{_result}; }

Q_SIGNALS:
    // The enter transition has finished.
    void entered();
    // Removed from the stack, with the value it was popped with.
    void popped(const QVariant& result);

protected:
    // For routes that build their page after construction; only before the route is pushed.
    void setPage(QWidget* page) { _page = page; }
    // Where the page lies in the frame's `area` at transition position `t` (0..1, linear).
    virtual QRect pageGeometry(const QRect& area, double t) const;
    virtual double pageOpacity(double t) const;
    virtual double barrierOpacity(double t) const;
    // Extra work when the frame is (re)laid out, e.g. a sheet measuring its content.
    virtual void frameResized(const QSize&) { }
    // The transition's controller, for routes that move it by hand (a dragged sheet).
    ClockAnimation* animation() const { return _animation; }
    void relayout();

private:
    friend class Navigator;
    friend class RouteFrame;

    void install(Navigator* navigator);
    void startEnter(bool animate);
    void startExit(bool animate, std::function<void()> done);
    void applyTransition();
    void finishResult(const QVariant& value);

    QPointer<QWidget> _page;
    RouteOptions _options;
    Navigator* _navigator = nullptr;
    QPointer<RouteFrame> _frame;
    ClockAnimation* _animation = nullptr;
    QGraphicsOpacityEffect* _fade = nullptr;
    std::function<bool()> _willPop;
    std::shared_ptr<RouteResultState> _result = std::make_shared<RouteResultState>();
    bool _active = false;
    bool _entering = false;
    bool _exiting = false;
    std::function<void()> _exitDone;
    QPointer<QWidget> _savedFocus;
};

// The widget a route's page sits in: paints the barrier and places the page.
class RouteFrame : public QWidget {
    Q_OBJECT
public:
    explicit RouteFrame(Route* route, QWidget* parent);
    Route* route() const { return _route; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Route* _route;
    bool _barrierPressed = false;
};

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // `context` itself when it is a navigator, else the navigator that holds it; null when it lies
    // outside every navigator.
    static Navigator* of(const QWidget* context);
    // Closes the route whose page is `page` or holds it (a sheet's page is its panel, which holds the
    // content further down), wherever it lies on its navigator's stack, with `result`. False when
    // there is none.
    static bool closeRouteOf(const QWidget* page, const QVariant& result = {});

    // Pushes a page in a route of its own, or a prepared route; the navigator owns both.
    Route* push(QWidget* page, RouteOptions options = {});
    Route* push(Route* route);
    // Pops the top route with `result`. The first route is never popped.
    void pop(const QVariant& result = {});
    // A pop the user asked for: refused when only one route is left or the top route's willPop
    // says no. Returns whether a route was popped.
    bool maybePop(const QVariant& result = {});
    // Pushes a route in place of the top one, which completes without a result.
    Route* replace(QWidget* page, RouteOptions options = {});
    Route* replace(Route* route);
    // Pushes a route and removes every route below it, which complete without a result.
    Route* replaceAll(QWidget* page, RouteOptions options = {});
    Route* replaceAll(Route* route);
    // Pops routes from the top until `keep` accepts the top one (the first route always stays).
    void popUntil(const std::function<bool(Route*)>& keep);
    // Removes one route at once, without a transition; it completes with `result`.
    void removeRoute(Route* route, const QVariant& result = {});

    int depth() const { return int(_stack.size()); }
    bool canPop() const { return _stack.size() > 1; }
    Route* top() const { return _stack.isEmpty() ? nullptr : _stack.last(); }
    const QList<Route*>& routes() const { return _stack; }

    // Closes the top-most sheet, dialog or menu (a non-opaque route) of any navigator shown in
    // `window`, as a pop the user asked for. Returns whether there was one.
    static bool closeTopOverlay(QWidget* window);
    // Escape anywhere in `window` closes its top-most sheet, dialog or menu first; with none open
    // the key goes on as usual. Lives as long as the window.
    static void installEscapeCloser(QWidget* window);

    // Off when motion is reduced: every transition then completes at once.
    void setAnimationsEnabled(bool enabled) { _animate = enabled; }
    bool animationsEnabled() const { return _animate; }

Q_SIGNALS:
    void stackChanged();
    // A pop the user asked for was refused by the top route.
    void popRefused(Route* route);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    friend class Route;

    void attach(Route* route);
    void popTop(const QVariant& result);
    void retire(Route* route, const QVariant& result);
    void routeEntered(Route* route);
    void updateVisibility();
    void restoreFocus();

    QList<Route*> _stack;
    // Routes that left the stack but still show: popped ones fading out, replaced ones waiting for
    // the route that replaced them to finish entering.
    QList<Route*> _leaving;
    bool _animate = true;
};
