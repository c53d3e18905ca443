// The glass card and the neon glow that cards, buttons and avatars share.
#pragma once

#include <QMargins>
#include <QWidget>

#include <optional>

#include "widgets/paint_kit.h"

class Overhang;

// One drop shadow: `color` at opacity 0.42, the given blur and spread, no offset.
QList<paintkit::BoxShadow> neonGlow(const QColor& color, double blur, double spread = -6);

// A translucent card with a 1.25-px ring (gradient, hairline or accent) and,
// depending on theme and `glow`, a neon glow or a soft drop shadow.
class GlassCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kRingWidth = 1.25;

    GlassCard(QWidget* child, QMargins padding, double radius, std::optional<QColor> accent = std::nullopt,
        bool glow = false, QWidget* parent = nullptr);

    QWidget* child() const { return _child; }
    void setAccent(std::optional<QColor> accent);
    void setGlow(bool glow);
    // Laid on the canvas colour first, so nothing behind the card shows through (sheets, menus).
    void setOpaque(bool opaque);
    bool opaque() const { return _opaque; }

    // The shadows the card casts in the current theme.
    QList<paintkit::BoxShadow> shadows() const;
    // The brush of the ring in the current theme.
    QBrush ringBrush() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    QWidget* _child;
    double _radius;
    std::optional<QColor> _accent;
    bool _glow;
    bool _opaque = false;
    Overhang* _shadow;
};
