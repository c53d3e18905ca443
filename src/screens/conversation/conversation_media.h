// Full-screen viewers of a conversation: a sealed picture (or one held in memory) in a pan-and-zoom
// surface that closes itself when its message expires, and the video player, which plays a temporary
// plaintext copy in a loop and always deletes that copy.
#pragma once

#include "core/clock.h"
#include "screens/conversation/conversation_models.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class AppState;
class GifPlayer;
class QMediaPlayer;
class QVideoSink;
class Route;

// A picture that can be zoomed between 1× and 6×: double click zooms 2.5× around the point or back,
// Ctrl+wheel and pinches zoom around the pointer, dragging pans; a single click asks to close.
class GalleryZoom : public QWidget {
    Q_OBJECT
public:
    explicit GalleryZoom(QWidget* parent = nullptr);
    void setPicture(const QImage& picture);
    const QImage& picture() const { return _picture; }
    conversation::ZoomMatrix& zoom() { return _zoom; }

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    QImage _picture;
    conversation::ZoomMatrix _zoom;
    QPointF _last;
    bool _dragged = false;
    bool _pressed = false;
    bool _doubled = false;
    int _presses = 0;
};

class FullScreenMedia : public QWidget {
    Q_OBJECT
public:
    enum class Phase { opening, shown, failed };

    FullScreenMedia(AppState& state, std::optional<QString> path, std::optional<QString> key,
        std::optional<QByteArray> bytes, qint64 expiryMs, Clock* clock = nullptr, QWidget* parent = nullptr);

    // Pushes the viewer over a black barrier (not opaque, 200 ms fade).
    static Route* open(QWidget* context, AppState& state, std::optional<QString> path,
        std::optional<QString> key, std::optional<QByteArray> bytes, qint64 expiryMs);

    Phase phase() const { return _phase; }
    GalleryZoom* zoom() const { return _zoom; }
    // The player of an animated GIF while it moves, else null.
    GifPlayer* gif() const { return _gif; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void close();
    void shown(const std::optional<QByteArray>& bytes);
    // An animated GIF plays in place, at the zoom the user chose; calm mode keeps its first frame.
    void play(const QByteArray& gif);

    AppState& _app;
    GalleryZoom* _zoom;
    QWidget* _closeButton;
    Phase _phase = Phase::opening;
    Timer _expiry;
    Clock* _clock;
    GifPlayer* _gif = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// A contact's picture full size and zoomable, or the initials in a large avatar, with the name on top.
// The page is see-through: the route that opens it lays the black barrier behind it.
class ProfilePicViewer : public QWidget {
    Q_OBJECT
public:
    ProfilePicViewer(std::optional<QString> photoPath, QString initials, QString name, QColor color,
        QWidget* parent = nullptr);

    static Route* open(
        QWidget* context, std::optional<QString> photoPath, QString initials, QString name, QColor color);

    GalleryZoom* zoom() const { return _zoom; }
    bool failed() const { return _failed; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void close();

    QString _name;
    GalleryZoom* _zoom = nullptr;
    QWidget* _avatar = nullptr;
    QWidget* _closeButton;
    bool _failed = false;
};

class VideoPlayerScreen : public QWidget {
    Q_OBJECT
public:
    VideoPlayerScreen(AppState& state, QString conversationId, QString messageId, Clock* clock = nullptr,
        QWidget* parent = nullptr);
    ~VideoPlayerScreen() override;

    static Route* open(
        QWidget* context, AppState& state, const QString& conversationId, const QString& messageId);

    bool failed() const { return _failed; }
    bool ready() const { return _player != nullptr; }
    const std::optional<QString>& tempPath() const { return _tmp; }
    void togglePlayback();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void loaded(std::optional<QString> path);
    QRectF videoRect() const;

    AppState& _app;
    QString _conversationId;
    QString _messageId;
    QMediaPlayer* _player = nullptr;
    QVideoSink* _sink = nullptr;
    QImage _frame;
    std::optional<QString> _tmp;
    bool _failed = false;
    Timer _expiry;
    QWidget* _closeButton;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
