// A view's drawing outside its own rectangle: glows, halos and shadows below
// it, or a badge that sticks out above it. Widgets cannot paint outside their
// geometry, so the overhang is a separate view that follows its target, lets
// every input through and is stacked right below (or above) the branch that
// holds the target. It lives in the nearest ancestor with room for it, so a
// tight layout around the target does not cut the glow off; it never leaves a
// scroll area's viewport, so scrolled content keeps its shadows inside it,
// never climbs past a view that fills its background (the fill would cover
// it), and never climbs into a widget marked as a stack of layers (the
// navigator of routes): there it would paint above the scrims and pages
// stacked over it.
#pragma once

#include <QPointer>
#include <QVector>
#include <QWidget>

#include <functional>

class Overhang : public QWidget {
    Q_OBJECT
public:
    enum class Layer { below, above };
    // `paint` gets a painter whose origin is the target's top-left corner.
    using PaintFn = std::function<void(QPainter&, const QRectF& targetRect)>;

    // A widget whose children are layers (routes, overlays) carries this property set to true.
    static constexpr const char* kLayerStackProperty = "overhangLayerStack";

    Overhang(QWidget* target, Layer layer, double extent, PaintFn paint);

    // How far the drawing reaches beyond the target on every side.
    void setExtent(double extent);
    double extent() const { return _extent; }
    QWidget* target() const { return _target; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void adoptHost();
    QWidget* chooseHost() const;
    void follow();
    void restack();
    QWidget* branch() const;

    QPointer<QWidget> _target;
    Layer _layer;
    double _extent;
    PaintFn _paint;
    QVector<QPointer<QWidget>> _watched; // the target and its ancestors below the host
    bool _restacking = false;
    bool _adopting = false;
};
