// The root view: everything the user sees is drawn inside it. It holds the ambient background with
// the navigator of all routes (whose first route is the first screen: splash, terms, welcome or
// home, chosen anew at every change of the state), the full-window layers above every route (call
// overlay, lock, update, tour, launch overlay), the snack-bar host, the link handler, and it applies
// the theme, the language and the application's lifecycle. It reads the state through a
// RootStateSource; the screens it shows come from RootScreens, so this layer names none of them.
#pragma once

#include "app/root_state.h"
#include "app/root_view_model.h"
#include "widgets/common.h"

#include <QCoroTask>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AmbientBackground;
class DeepLinkService;
class LinkHandler;
class Navigator;
class Route;
class SnackHost;

// Builders of the screens the root shows. An empty builder shows an empty, see-through view.
struct RootScreens {
    using Build = std::function<QWidget*(RootStateSource& state)>;
    Build splash; // the logo splash unless given
    Build eula;
    Build welcome;
    Build home;
    Build lock;
    Build update;
    Build removed;
    Build tour;
    Build callOverlay;
    Build launchOverlay; // no launch layer when empty
};

// The splash shown until the state has booted: the logo, 72 px, centred on a see-through screen.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr double kLogoSize = 72;
    explicit SplashScreen(QWidget* parent = nullptr);
};

class QuorvelApp : public QWidget {
    Q_OBJECT
public:
    enum class Layer { callUnderLock, lock, callOverLock, update, removed, tour, launch };

    // `links` is the process's deep-link service unless given.
    QuorvelApp(RootStateSource& state, RootScreens screens, QWidget* parent = nullptr,
        DeepLinkService* links = nullptr);
    ~QuorvelApp() override;

    RootStateSource& state() const { return _state; }
    Navigator* navigator() const { return _navigator; }
    SnackHost* snackHost() const { return _snackHost; }
    AmbientBackground* ambient() const { return _ambient; }
    const RootLayers& layers() const { return _layers; }

    // The first screen shown in the navigator's first route (null once that route is gone).
    QWidget* firstScreen() const;
    // A full-window layer, or null while it is absent.
    QWidget* layer(Layer which) const;
    // The screen inside a layer (layers other than the launch overlay sit in a navigator of their own).
    QWidget* layerScreen(Layer which) const;

    // The desktop's reduced-motion setting, as far as the host knows it.
    void setPlatformReducesMotion(bool reduces);

    // Shows one snack bar through the root's host (the link handler's messages).
    void showSnack(const QString& text, SnackKind kind);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void applyFirstScreen(FirstScreen screen);
    void applyLayer(Layer which, bool present);
    void restack();
    void applyTheme(const RootLayers& layers);
    void updateLifecycle();
    QWidget* build(const RootScreens::Build& builder);
    QCoro::Task<bool> confirmInvite(QuorvelInvite invite, bool beforeOnboarding);

    RootStateSource& _state;
    RootScreens _screens;
    AmbientBackground* _ambient;
    Navigator* _navigator;
    QPointer<QWidget> _firstSlot;
    QPointer<Route> _firstRoute;
    bool firstRouteShown() const;
    QPointer<QWidget> _firstScreen;
    std::optional<FirstScreen> _firstShown;
    SnackHost* _snackHost;
    LinkHandler* _links;
    QPointer<QWidget> _layerWidgets[7];
    RootLayers _layers;
    bool _platformReducesMotion = false;
    bool _themeApplied = false;
    QString _language;
    std::optional<AppLifecycle> _lifecycle;
    QPointer<QWidget> _watchedWindow;
};
