// Round avatars: a brand-gradient disc with initials or a group icon, or the
// person's picture, cut to a scalloped outline, with a halo and an online dot.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class Overhang;

// The scalloped outline of an avatar: 22 soft lobes, 4.5 % deep.
struct ScallopClipper {
    static constexpr int kLobes = 22;
    static constexpr double kDepth = 0.045;
    static constexpr int kSteps = 720;

    // The outline for a box of `size`, centred, R = the smaller half-side.
    static QPainterPath path(const QSizeF& size);
};

enum class ImageFit { cover, contain };

// A picture from a plain or a sealed (".enc") file, opened in memory only and
// decoded on the thread pool at no more than `decodeSide` (covering a square of
// it). While it is read and decoded it shows nothing; when there is no picture
// to show it shows its fallback.
class AvatarPhoto : public QWidget {
    Q_OBJECT
public:
    using Fallback = std::function<void(QPainter&, const QRectF&)>;
    // Yields the plaintext of a sealed file, or empty bytes when there is none.
    using SealedReader = std::function<QCoro::Task<QByteArray>(const QString& path)>;

    enum class State { pending, picture, fallback };

    // Large enough for the picture's own full view.
    static constexpr int kLargestSide = 1024;

    AvatarPhoto(QString path, ImageFit fit, Fallback fallback, QWidget* parent = nullptr,
        int decodeSide = kLargestSide);

    void setPath(const QString& path);
    const QString& path() const { return _path; }
    State state() const { return _state; }
    const QImage& picture() const { return _picture; }

    // Paints what the view shows into `box`.
    void paintContent(QPainter& painter, const QRectF& box) const;

    // The process-wide reader of sealed pictures; set by the storage layer at
    // start-up. Until one is set every sealed picture shows the fallback.
    static void setSealedReader(SealedReader reader);

    static bool isSealedPath(const QString& path) { return path.endsWith(QLatin1String(".enc")); }

Q_SIGNALS:
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void load();
    void finish(const QImage& image);

    QString _path;
    ImageFit _fit;
    int _decodeSide;
    Fallback _fallback;
    State _state = State::fallback;
    QImage _picture;
    quint64 _generation = 0;
};

// The avatar every person and group is shown with.
class InitialsAvatar : public QWidget {
    Q_OBJECT
public:
    InitialsAvatar(QString initials, double size, bool online = false,
        std::optional<QColor> glowColor = std::nullopt, std::optional<QString> photoPath = std::nullopt,
        bool group = false, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    double diameter() const { return _size; }
    bool online() const { return _online; }
    // The photo view when a path was given (hidden; its content is painted here).
    AvatarPhoto* photo() const { return _photo; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void paintFallback(QPainter& painter, const QRectF& box) const;

    QString _initials;
    double _size;
    bool _online;
    QColor _glow;
    bool _group;
    AvatarPhoto* _photo = nullptr;
    Overhang* _halo;
    Overhang* _dot;
};
