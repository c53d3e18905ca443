// A list's own painting of the still backdrop right under it: while nothing else shows through (no
// page below, no effect, no widget that paints), the list's viewport is opaque and paints its slice of
// the backdrop itself, kept as one picture, so that a change repaints its own rows and not the
// backdrop's glows under them.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>

class AmbientBackground;
class QPaintEvent;
class QPainter;
class QRegion;
class QWidget;

class BackdropSlice : public QObject {
    Q_OBJECT
public:
    explicit BackdropSlice(QWidget* viewport);

    // Off, the viewport is always see-through (what its own painting is compared with).
    void setEnabled(bool on);
    // Paints what lies under `event`'s region before the list paints its rows there, and makes the
    // viewport opaque or see-through for the next paint as the backdrop below allows.
    void paintUnder(QPaintEvent* event);

private:
    AmbientBackground* stillBackdropBelow();
    void paintSlice(QPainter& p, AmbientBackground& backdrop, const QRegion& region);

    QWidget* _viewport;
    QPointer<AmbientBackground> _backdrop; // the one whose loop is followed
    bool _enabled = true;
    bool _underEffect = false; // the list is painted through an effect's layer
    QImage _slice; // the backdrop under the viewport, as painted for _sliceKey
    struct SliceKey {
        QRect area;
        double scale = 0;
        QRgb color = 0;
        double strength = -1;
        double loop = -1;
        bool operator==(const SliceKey&) const = default;
    } _sliceKey;
};
