// Bottom sheets: a panel that rises from the bottom edge of the nearest navigator over a dimming
// barrier, with rounded top corners, a height cap, its content scrolling inside when taller, and
// drag-down to dismiss. A sheet is a non-opaque route, so it returns a result like any route.
#pragma once

#include "app/navigator.h"

#include <QColor>
#include <QWidget>

#include <optional>

class QScrollArea;

struct SheetOptions {
    static constexpr int kEnterMs = 250;
    static constexpr int kMaxWidth = 640;
    static constexpr double kDefaultHeightFraction = 9.0 / 16.0;
    // Released after a drag: dismissed when less than this much of it shows, or when flung down.
    static constexpr double kDismissFraction = 0.5;
    static constexpr double kFlingPxPerSecond = 700;

    std::optional<QColor> fill; // the theme's sheet colour unless given
    double topRadius = 24;
    // May take the whole height (else at most 9/16 of it).
    bool scrollControlled = false;
    // At most this part of the available height.
    std::optional<double> maxHeightFraction;
    // Exactly this part of the available height, or exactly this many pixels.
    std::optional<double> heightFraction;
    std::optional<int> height;
    bool dragHandle = false;
    bool enableDrag = true;
    // A tap on the barrier or a drag dismisses it.
    bool dismissible = true;
    QString name;
};

class SheetRoute;

// The sheet's surface: the handle, then the content in a scroll area.
class SheetPanel : public QWidget {
    Q_OBJECT
public:
    SheetPanel(SheetRoute* route, QWidget* content, const SheetOptions& options);

    QWidget* content() const { return _content; }
    QScrollArea* scrollArea() const { return _scroll; }
    // The panel's height at `width` when `available` pixels of height are there.
    int heightFor(int width, int available) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    SheetRoute* _route;
    QWidget* _content;
    QScrollArea* _scroll;
    SheetOptions _options;
    bool _dragging = false;
    double _pressY = 0;
    double _pressValue = 1;
    double _lastY = 0;
    qint64 _lastMs = 0;
    double _velocity = 0; // px/s, downwards positive
};

class SheetRoute : public Route {
    Q_OBJECT
public:
    static constexpr int kHandleHeight = 4;
    static constexpr int kHandleWidth = 36;
    static constexpr int kHandleMargin = 12;

    SheetRoute(QWidget* content, SheetOptions options);

    SheetPanel* panel() const { return _panel; }

    // Drag support: follow the pointer, then settle or dismiss.
    void dragTo(double value);
    void releaseDrag(double velocityPxPerSecond);
    bool dragging() const { return _dragging; }

protected:
    QRect pageGeometry(const QRect& area, double t) const override;
    double pageOpacity(double) const override { return 1; }

private:
    SheetPanel* _panel;
    SheetOptions _sheet;
    bool _dragging = false;
    // After a drag the sheet moves linearly so it continues from where the pointer left it.
    bool _linear = false;
};

// Shows `content` as a bottom sheet on the navigator that holds `context` (or is `context`). Null,
// and `content` deleted, when there is no navigator.
SheetRoute* showSheet(const QWidget* context, QWidget* content, SheetOptions options = {});
