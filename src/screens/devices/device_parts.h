// Small views the linking, devices, scan, safety number and block screens share: a turning progress
// arc on the application clock, an on/off switch, the glyphs the icon set lacks, a monospace font,
// and closing the route a page stands in.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPainterPath>
#include <QVariant>
#include <QWidget>

#include <memory>

class Timer;

namespace deviceparts {

enum class Glyph {
    flash,
    flipCamera,
    noCamera,
    smartphone,
    desktop,
    otherDevice,
    linkOff,
    hourglass,
    block,
    phone,
    videocam
};
// The glyph's outline in a 24 × 24 box.
QPainterPath glyphPath(Glyph glyph);

QFont monoFont(double pixelSize, int weight = 400, double letterSpacing = 0);
// The monospace font for a line of ids, unless the line holds joined script (Arabic): the
// monospace faces carry its letters only in their isolated forms, so such a line takes the
// interface's own font.
QFont idLineFont(const QString& text, double pixelSize);


} // namespace deviceparts

// An indeterminate progress arc that turns while it is shown.
class ArcSpinner : public QWidget {
    Q_OBJECT
public:
    ArcSpinner(QColor color, int diameter, double stroke = 2.5, QWidget* parent = nullptr);
    ~ArcSpinner() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _color;
    double _stroke;
    int _angle = 0;
    std::unique_ptr<Timer> _timer;
};

// A switch: a rounded track with a thumb, the thumb in #1976F3 when on; disabled it is dimmed.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {46, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A glyph in one colour.
class GlyphView : public QWidget {
    Q_OBJECT
public:
    GlyphView(deviceparts::Glyph glyph, QColor color, int size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPainterPath _path;
    QColor _color;
};
