#include "screens/not_yet_screen.h"

#include "theme/quorvel_theme.h"
#include "widgets/glass.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

NotYetScreen::NotYetScreen(
    QString name, QString title, std::vector<Action> actions, bool opaque, QWidget* parent)
    : QWidget(parent)
    , _title(std::move(title))
    , _opaque(opaque)
{
    setObjectName(name);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(10);
    auto* heading = new QLabel(_title);
    heading->setObjectName(QStringLiteral("notYetTitle"));
    heading->setFont(quorvelFont(20, 700));
    auto* note = new QLabel(QStringLiteral("Not yet built: this screen arrives in a later step."));
    note->setObjectName(QStringLiteral("notYetNote"));
    note->setWordWrap(true);
    note->setFont(quorvelFont(14));
    QPalette muted = note->palette();
    muted.setColor(QPalette::WindowText, tokens.textSecondary);
    note->setPalette(muted);
    column->addWidget(heading);
    column->addWidget(note);
    for (auto& [label, run] : actions) {
        auto* button = new QPushButton(label);
        button->setObjectName(label);
        connect(button, &QPushButton::clicked, this, [run = run] { run(); });
        column->addWidget(button);
    }
    auto* card = new GlassCard(body, QMargins(24, 20, 24, 20), 20);
    card->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(card, 0, Qt::AlignCenter);
    layout->addStretch();
}

void NotYetScreen::paintEvent(QPaintEvent*)
{
    if (!_opaque)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), QuorvelTokens::of(this).bg);
}

void NotYetScreen::mousePressEvent(QMouseEvent* event)
{
    // A full-window layer keeps taps from what lies below it.
    if (_opaque)
        event->accept();
    else
        QWidget::mousePressEvent(event);
}
