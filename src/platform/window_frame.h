// Where the main window was: its frame and whether it was maximised, kept in a small JSON file in
// the application's configuration folder and put back at the next start.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <optional>

class QTimer;
class QWidget;

struct WindowFrame {
    QRect geometry; // the normal (not maximised) frame, in screen coordinates
    bool maximized = false;
    bool operator==(const WindowFrame&) const = default;
};

class WindowFrameStore {
public:
    static constexpr int kMaxExtent = 100000;

    // `path` is the JSON file; defaultPath() for the application's own.
    explicit WindowFrameStore(QString path);
    // "window.json" in the application's configuration folder.
    static QString defaultPath();

    const QString& path() const { return _path; }
    // None when there is no file or it does not hold a sensible frame.
    std::optional<WindowFrame> load() const;
    bool save(const WindowFrame& frame) const;

private:
    QString _path;
};

// Puts the saved frame back on a window and saves the frame again shortly after every move or
// resize, and at once when the window hides.
class WindowFrameKeeper : public QObject {
    Q_OBJECT
public:
    static constexpr int kSaveDelayMs = 500;
    // Of a restored frame at least this much must lie on a screen, or the window is centred instead.
    static constexpr int kMinVisible = 64;

    WindowFrameKeeper(QWidget* window, WindowFrameStore store, QObject* parent = nullptr);

    // Applies the saved frame, when there is one that still lies on a screen, before the window is
    // shown. Returns whether the window should be shown maximised.
    bool restore();
    // The frame the window has now.
    WindowFrame current() const;
    void saveNow();

    // Whether `frame` lies enough on one of `screens` to be used again.
    static bool fitsOnScreens(const QRect& frame, const QList<QRect>& screens);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _window;
    WindowFrameStore _store;
    QTimer* _saveTimer;
};
