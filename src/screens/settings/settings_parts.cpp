#include "screens/settings/settings_parts.h"

#include "theme/quorvel_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace settingsparts {

QPushButton* textButton(const QString& label, const QString& name, QColor color)
{
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(quorvelFont(14, 700));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
    return button;
}

QVBoxLayout* dialogColumn(QWidget* content)
{
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

QHBoxLayout* actionsRow(QVBoxLayout* column)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    column->addLayout(row);
    return row;
}

QWidget* insetDivider()
{
    class Divider : public QWidget {
    public:
        Divider() { setFixedHeight(1); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.fillRect(rect().adjusted(16, 0, -16, 0), QuorvelTokens::of(this).hairline);
        }
    };
    return new Divider;
}

QVBoxLayout* cardColumn(QWidget* inner)
{
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

} // namespace settingsparts
