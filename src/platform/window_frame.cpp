#include "platform/window_frame.h"

#include "core/json.h"
#include "core/private_folder.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

WindowFrameStore::WindowFrameStore(QString path)
    : _path(std::move(path))
{
}

QString WindowFrameStore::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
        + QStringLiteral("/window.json");
}

std::optional<WindowFrame> WindowFrameStore::load() const
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return std::nullopt;
    const std::optional<Json> stored = json::tryParse(file.readAll());
    if (!stored || !stored->is_object())
        return std::nullopt;
    try {
        const auto x = json::optInteger(*stored, "x");
        const auto y = json::optInteger(*stored, "y");
        const auto width = json::optInteger(*stored, "width");
        const auto height = json::optInteger(*stored, "height");
        if (!x || !y || !width || !height)
            return std::nullopt;
        const auto inRange = [](qint64 v, qint64 low) { return v >= low && v <= kMaxExtent; };
        if (!inRange(*x, -kMaxExtent) || !inRange(*y, -kMaxExtent) || !inRange(*width, 1)
            || !inRange(*height, 1))
            return std::nullopt;
        return WindowFrame{
            QRect(int(*x), int(*y), int(*width), int(*height)), json::isTrue(*stored, "maximized")};
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool WindowFrameStore::save(const WindowFrame& frame) const
{
    private_folder::make(QFileInfo(_path).absolutePath(), false);
    Json stored = Json::object();
    stored["x"] = frame.geometry.x();
    stored["y"] = frame.geometry.y();
    stored["width"] = frame.geometry.width();
    stored["height"] = frame.geometry.height();
    stored["maximized"] = frame.maximized;
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(private_folder::kFile);
    file.write(json::dump(stored));
    return file.commit();
}

WindowFrameKeeper::WindowFrameKeeper(QWidget* window, WindowFrameStore store, QObject* parent)
    : QObject(parent)
    , _window(window)
    , _store(std::move(store))
    , _saveTimer(new QTimer(this))
{
    _saveTimer->setSingleShot(true);
    _saveTimer->setInterval(kSaveDelayMs);
    connect(_saveTimer, &QTimer::timeout, this, &WindowFrameKeeper::saveNow);
    window->installEventFilter(this);
}

bool WindowFrameKeeper::fitsOnScreens(const QRect& frame, const QList<QRect>& screens)
{
    for (const QRect& screen : screens) {
        const QRect shared = screen.intersected(frame);
        if (shared.width() >= kMinVisible && shared.height() >= kMinVisible)
            return true;
    }
    return false;
}

bool WindowFrameKeeper::restore()
{
    const std::optional<WindowFrame> saved = _store.load();
    if (!saved || !_window)
        return false;
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    // A screen that was unplugged since: keep the size, let the window manager place it.
    if (fitsOnScreens(saved->geometry, screens))
        _window->setGeometry(saved->geometry);
    else
        _window->resize(saved->geometry.size());
    return saved->maximized;
}

WindowFrame WindowFrameKeeper::current() const
{
    if (!_window)
        return {};
    const bool maximized = _window->isMaximized();
    return WindowFrame{maximized ? _window->normalGeometry() : _window->geometry(), maximized};
}

void WindowFrameKeeper::saveNow()
{
    _saveTimer->stop();
    if (_window && !_window->isMinimized() && !_window->isFullScreen())
        _store.save(current());
}

bool WindowFrameKeeper::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            if (_window->isVisible())
                _saveTimer->start();
            break;
        case QEvent::Hide:
            saveNow();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
