/*
 * Builds a centred card with a heading, a note and one button per action, and leaves the wording
 * to _wording. The constructor makes the labels and buttons without text and registers setters for
 * them; changeEvent passes each change event to _wording before the base class. The _opaque flag
 * settles two things together: whether the background is painted and whether a mouse press stops
 * here.
 */
#include "screens/not_yet_screen.h"

#include "l10n/l10n.h"
#include "theme/quorvel_theme.h"
#include "widgets/glass.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

NotYetScreen::NotYetScreen(
    QString name, const char* titleKey, std::vector<Action> actions, bool opaque, QWidget* parent)
    : QWidget(parent)
    , _opaque(opaque)
{
    setObjectName(name);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(10);
    auto* heading = new QLabel;
    heading->setObjectName(QStringLiteral("notYetTitle"));
    heading->setFont(quorvelFont(20, 700));
    auto* note = new QLabel;
    note->setObjectName(QStringLiteral("notYetNote"));
    note->setWordWrap(true);
    note->setFont(quorvelFont(14));
    QPalette muted = note->palette();
    muted.setColor(QPalette::WindowText, tokens.textSecondary);
    note->setPalette(muted);
    column->addWidget(heading);
    column->addWidget(note);
    // The setters hold the key pointers, not copies of the text, so the keys must live as long as
    // the screen, as string literals do.
    _wording.add([heading, note, titleKey](const L10n& l10n) {
        heading->setText(l10n.t(titleKey));
        note->setText(l10n.t("standin_note"));
    });
    for (auto& [key, run] : actions) {
        auto* button = new QPushButton;
        button->setObjectName(QString::fromLatin1(key));
        // The handler owns a copy of the function, since actions is a parameter and ends with the
        // constructor. An empty function would throw std::bad_function_call on the click.
        connect(button, &QPushButton::clicked, this, [run = run] { run(); });
        _wording.add([button, key = key](const L10n& l10n) { button->setText(l10n.t(key)); });
        column->addWidget(button);
    }
    auto* card = new GlassCard(body, QMargins(24, 20, 24, 20), 20);
    card->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(card, 0, Qt::AlignCenter);
    layout->addStretch();
}

void NotYetScreen::changeEvent(QEvent* event)
{
    _wording.follow(event);
    QWidget::changeEvent(event);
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
