/*
 * Keeps the root widget in step with the application state. Each changed signal runs rebuild(),
 * which turns the flags into a RootLayers value and hands it to the theme, the background, the
 * first screen and the layers; those steps compare it with what is already shown and touch just
 * the differences. Screens come from the RootScreens builders, and QPointers track the ones that
 * may be deleted elsewhere. A second path runs from window and application events through
 * updateLifecycle() back to the state. The constructor must have the first route and the link
 * handler in place before it follows the state.
 */
#include "app/quorvel_app.h"

#include "app/dialog_host.h"
#include "app/link_handler.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "platform/deep_link_service.h"
#include "widgets/ambient_background.h"
#include "widgets/focus_ring.h"
#include "widgets/quorvel_logo.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

// Must equal both the number of Layer enumerators and the size of _layerWidgets: a Layer value is
// used directly as an index, and its order is the stacking order.
constexpr int kLayerCount = 7;

// A view that lays one child over its whole area.
class Slot : public QWidget {
public:
    Slot()
    {
        new QVBoxLayout(this);
        layout()->setContentsMargins(0, 0, 0, 0);
    }
    void setScreen(QWidget* screen)
    {
        // takeAt() hands the item over but leaves its widget alone, so both are deleted here;
        // otherwise the old screen would stay behind as a child of the slot.
        while (QLayoutItem* item = layout()->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        layout()->addWidget(screen);
    }
};

} // namespace

SplashScreen::SplashScreen(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("SplashScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(new QuorvelLogo(kLogoSize), 0, Qt::AlignCenter);
    layout->addStretch();
}

QuorvelApp::QuorvelApp(RootStateSource& state, RootScreens screens, QWidget* parent, DeepLinkService* links)
    : QWidget(parent)
    , _state(state)
    , _screens(std::move(screens))
{
    setObjectName(QStringLiteral("QuorvelApp"));
    _navigator = new Navigator;
    _navigator->setObjectName(QStringLiteral("rootNavigator"));
    Navigator::installEscapeCloser(this);
    new FocusRing(this);
    _ambient = new AmbientBackground(_navigator, false, this);
    _snackHost = new SnackHost(_ambient);
    auto* slot = new Slot;
    slot->setObjectName(QStringLiteral("firstScreenSlot"));
    _firstSlot = slot;
    RouteOptions first;
    first.name = QStringLiteral("first");
    _firstRoute = _navigator->push(slot, first);
    // The launch layer is built here and nowhere else: rebuild() doesn't ask for it, so once it
    // has been deleted its pointer stays null. It sits directly in the root, without a navigator
    // around it.
    if (_screens.launchOverlay) {
        QWidget* launch = build(_screens.launchOverlay);
        launch->setParent(this);
        _layerWidgets[int(Layer::launch)] = launch;
    }

    restack();
    // Created before the changed signal is connected below, because that handler uses _links.
    _links = new LinkHandler(
        _state, links ? *links : DeepLinkService::instance(),
        [this](const QuorvelInvite& invite, bool beforeOnboarding) {
            return confirmInvite(invite, beforeOnboarding);
        },
        [this](const QString& text, SnackKind kind) { showSnack(text, kind); }, this);

    // Gives the first route its screen straight away, from the flags as they are before the
    // settings are loaded.
    rebuild();
    // As the root starts: watch the lifecycle, start loading the settings, follow the state (the
    // deferred links with it), then take the links.
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { updateLifecycle(); });
    _state.loadSettings();
    // The screens are brought up to date first, so deferred links are flushed against a root that
    // matches the new flags.
    connect(&_state, &RootStateSource::changed, this, [this] {
        rebuild();
        _links->flushDeferredLinks();
    });
    _links->start();
}

QuorvelApp::~QuorvelApp()
{
    qApp->removeEventFilter(this);
}

QWidget* QuorvelApp::build(const RootScreens::Build& builder)
{
    // The result is never null: an empty builder, or one that returns null, gives a plain QWidget.
    // Callers can therefore parent it or put it in a layout without checking.
    QWidget* screen = builder ? builder(_state) : nullptr;
    return screen ? screen : new QWidget;
}

bool QuorvelApp::firstRouteShown() const
{
    // Both pointers clear themselves when their object is deleted, so a first route that is gone
    // reads as not shown instead of dangling.
    return _firstSlot && _firstRoute && _firstRoute->isActive();
}

QWidget* QuorvelApp::firstScreen() const
{
    return firstRouteShown() ? _firstScreen.data() : nullptr;
}

QWidget* QuorvelApp::layer(Layer which) const
{
    return _layerWidgets[int(which)];
}

QWidget* QuorvelApp::layerScreen(Layer which) const
{
    QWidget* widget = layer(which);
    // The first route's page is taken, not the top one, so a dialog opened inside the layer
    // doesn't change the answer. An absent layer falls through the cast and comes back as null.
    if (auto* navigator = qobject_cast<Navigator*>(widget))
        return navigator->routes().isEmpty() ? nullptr : navigator->routes().first()->page();
    return widget;
}

void QuorvelApp::setPlatformReducesMotion(bool reduces)
{
    if (_platformReducesMotion == reduces)
        return;
    _platformReducesMotion = reduces;
    rebuild();
}

void QuorvelApp::showSnack(const QString& text, SnackKind kind)
{
    messengerBrandSnack(_snackHost, text, kind);
}

void QuorvelApp::rebuild()
{
    // One snapshot of the flags drives the whole pass, so the steps below cannot disagree about
    // the state.
    const RootLayers layers = rootLayersFor(_state.flags(), _platformReducesMotion);
    _layers = layers;
    applyTheme(layers);
    _ambient->setCalm(layers.calm);
    _navigator->setAnimationsEnabled(!layers.calm);
    applyFirstScreen(layers.firstScreen);
    applyLayer(Layer::callUnderLock, layers.callUnderLock);
    applyLayer(Layer::lock, layers.lock);
    applyLayer(Layer::callOverLock, layers.callOverLock);
    applyLayer(Layer::update, layers.update);
    applyLayer(Layer::removed, layers.removed);
    applyLayer(Layer::tour, layers.tour);
    // Runs after the applyLayer() calls so that a navigator created in this same pass gets the
    // setting too. The launch widget is skipped by the cast unless it is itself a Navigator.
    for (int i = 0; i < kLayerCount; ++i) {
        if (auto* navigator = qobject_cast<Navigator*>(_layerWidgets[i].data()))
            navigator->setAnimationsEnabled(!layers.calm);
    }
}

void QuorvelApp::applyTheme(const RootLayers& layers)
{
    auto& theme = QuorvelThemeController::instance();
    // The first pass sets the mode even if the controller already reports the same one, and passes
    // false as the second argument; later passes act on a difference only and pass true.
    if (!_themeApplied || theme.mode() != layers.themeMode) {
        theme.setMode(layers.themeMode, _themeApplied);
        _themeApplied = true;
    }
    if (_language != layers.languageCode) {
        _language = layers.languageCode;
        L10n::install(this, _language);
        L10n::installStockTranslations(_language);
    }
}

void QuorvelApp::applyFirstScreen(FirstScreen screen)
{
    // Once the first route has been replaced (onboarding ends that way), the flags no longer choose it.
    if (!firstRouteShown() || _firstShown == screen)
        return;
    // _firstShown starts empty, so the first call builds a screen whatever the flags say. After
    // that a state change with the same FirstScreen value keeps the existing widget and whatever
    // the user has entered in it.
    _firstShown = screen;
    QWidget* widget = nullptr;
    switch (screen) {
    case FirstScreen::splash:
        widget = _screens.splash ? build(_screens.splash) : new SplashScreen;
        break;
    case FirstScreen::eula:
        widget = build(_screens.eula);
        break;
    case FirstScreen::welcome:
        widget = build(_screens.welcome);
        break;
    case FirstScreen::home:
        widget = build(_screens.home);
        break;
    }
    // A static_cast because Slot has no Q_OBJECT, which qobject_cast needs. The slot is known to
    // exist: firstRouteShown() was checked above. setScreen() deletes the previous screen.
    static_cast<Slot*>(_firstSlot.data())->setScreen(widget);
    _firstScreen = widget;
}

void QuorvelApp::applyLayer(Layer which, bool present)
{
    QPointer<QWidget>& slot = _layerWidgets[int(which)];
    // A layer that is already in the wanted state is left alone, so its open routes survive
    // unrelated state changes.
    if (present == bool(slot))
        return;
    if (!present) {
        // Deleting the navigator takes its screen and dialogs with it, and the QPointer in
        // _layerWidgets then reads as null without being reset.
        delete slot.data();
        return;
    }
    const RootScreens::Build* builder = nullptr;
    switch (which) {
    // Both call layers show the same screen and differ only in their place in the stack: index 0
    // is below the lock at 1, index 2 is above it.
    case Layer::callUnderLock:
    case Layer::callOverLock:
        builder = &_screens.callOverlay;
        break;
    case Layer::lock:
        builder = &_screens.lock;
        break;
    case Layer::update:
        builder = &_screens.update;
        break;
    case Layer::removed:
        builder = &_screens.removed;
        break;
    case Layer::tour:
        builder = &_screens.tour;
        break;
    case Layer::launch:
        return;
    }
    // Each layer has a navigator of its own, so that its sheets and dialogs show above it.
    auto* navigator = new Navigator(this);
    // The root has no layout, so a new layer takes its size here; resizeEvent() only helps with
    // later changes.
    navigator->setGeometry(rect());
    new SnackHost(navigator);
    navigator->push(build(*builder));
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    navigator->show();
    // Stored before restack(), which sees only what is in the array.
    slot = navigator;
    restack();
}

void QuorvelApp::restack()
{
    _ambient->lower();
    // Raising in index order leaves the highest present index on top. When callUnderLock appears
    // while the lock is up, the new widget starts above everything; raising 0 and then 1 puts the
    // lock back over it.
    for (int i = 0; i < kLayerCount; ++i) {
        if (_layerWidgets[i])
            _layerWidgets[i]->raise();
    }
}

void QuorvelApp::resizeEvent(QResizeEvent*)
{
    _ambient->setGeometry(rect());
    for (int i = 0; i < kLayerCount; ++i) {
        if (_layerWidgets[i])
            _layerWidgets[i]->setGeometry(rect());
    }
}

void QuorvelApp::showEvent(QShowEvent* event)
{
    // Looked up at each show because reparenting can put the root in another window. eventFilter()
    // compares incoming events with this pointer.
    QWidget* win = window();
    if (win != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = win;
    }
    QWidget::showEvent(event);
    updateLifecycle();
}

void QuorvelApp::updateLifecycle()
{
    QWidget* win = _watchedWindow ? _watchedWindow.data() : window();
    const AppLifecycle now = lifecycleFor(
        win->isVisible(), win->isMinimized(), QGuiApplication::applicationState() == Qt::ApplicationActive);
    // The first state is where the run starts, not a change.
    const std::optional<AppLifecycle> before = std::exchange(_lifecycle, now);
    // Reported on each call, ahead of the early return. One switch of windows can reach this
    // method by several routes, and the comparison below keeps the resume and backup calls to one
    // per change. Going from resumed to paused calls maybeAutoBackup(), coming back calls
    // onAppResumed(), and a change to another state calls neither.
    _state.setInFront(now == AppLifecycle::resumed);
    if (!before || *before == now)
        return;
    if (now == AppLifecycle::resumed)
        _state.onAppResumed();
    else if (now == AppLifecycle::paused)
        _state.maybeAutoBackup();
}

bool QuorvelApp::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == _watchedWindow
        && (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange)) {
        // After the event has been handled, when the window's state is final.
        QMetaObject::invokeMethod(
            this, [this] { updateLifecycle(); }, Qt::QueuedConnection);
    } else if (type == QEvent::MouseButtonPress && watched->isWidgetType()) {
        // A tap outside the focused text field takes the keyboard focus from it; the tap itself
        // goes on to whatever was hit.
        auto* target = static_cast<QWidget*>(watched);
        QWidget* focus = QApplication::focusWidget();
        // The input-method attribute marks a widget that takes text. A press inside that widget,
        // such as on its viewport, keeps the focus, and a target that accepts focus by click is
        // left to Qt, which moves the focus itself. A press on a label with no focus policy gets
        // through all the conditions.
        if (focus && focus != target && isAncestorOf(target) && isAncestorOf(focus)
            && focus->testAttribute(Qt::WA_InputMethodEnabled) && !focus->isAncestorOf(target)
            && !(target->focusPolicy() & Qt::ClickFocus)) {
            // Found before the focus is cleared. The top route's frame then receives the focus, so
            // key presses still have a target within that navigator.
            Navigator* navigator = Navigator::of(focus);
            focus->clearFocus();
            if (navigator && navigator->top() && navigator->top()->frame())
                navigator->top()->frame()->setFocus(Qt::OtherFocusReason);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Taken by value: the coroutine may be suspended long after the caller's invite is gone.
QCoro::Task<bool> QuorvelApp::confirmInvite(QuorvelInvite invite, bool beforeOnboarding)
{
    DialogRoute* route
        = showConfirmDialog(_navigator, inviteQuestion(invite, beforeOnboarding, L10n::of(_navigator)));
    if (!route)
        co_return false;
    // Only a valid answer that converts to true accepts the invite; an invalid one counts as a
    // refusal.
    const QVariant answer = co_await route->result();
    co_return answer.isValid() && answer.toBool();
}
