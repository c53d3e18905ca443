// Small views painted with the brand gradient or the accent colours: gradient
// icon and text, the "secure" badge and the glowing icon orb.
#pragma once

#include <QFont>
#include <QPainterPath>
#include <QWidget>

#include "widgets/icons.h"

class Overhang;

// An icon coloured by the brand gradient laid across its own bounds.
class GradientIcon : public QWidget {
    Q_OBJECT
public:
    GradientIcon(Icon icon, double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Paints the icon into `box` (used by views that embed it).
    static void paint(QPainter& painter, Icon icon, const QRectF& box);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon _icon;
    double _size;
};

// Text coloured by the brand gradient laid across the text's own bounds.
class GradientText : public QWidget {
    Q_OBJECT
public:
    GradientText(QString text, QFont font, Qt::Alignment alignment, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setText(const QString& text);
    const QString& text() const { return _text; }
    // Paints the text into `rect` with `flags`.
    static void paint(
        QPainter& painter, const QRectF& rect, int flags, const QString& text, const QFont& font);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int flags() const;

    QString _text;
    QFont _font;
    Qt::Alignment _alignment;
};

// A padlock and a short label in the "secure" green, only as wide as its content.
class SecureBadge : public QWidget {
    Q_OBJECT
public:
    explicit SecureBadge(QString label, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    const QString& label() const { return _label; }
    void setLabel(const QString& label);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString _label;
};

// A round, softly lit badge holding an icon; every measure scales with the diameter.
class IconOrb : public QWidget {
    Q_OBJECT
public:
    IconOrb(Icon icon, QColor color, double diameter, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    double iconSize() const { return 0.44 * _diameter; }
    QColor iconColor() const;
    // Shows a glyph outline of a 24 × 24 box instead of the icon (glyphs the icon set lacks).
    void setGlyphPath(const QPainterPath& path);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Icon _icon;
    QColor _color;
    double _diameter;
    Overhang* _shadow;
    QPainterPath _glyph;
};
