#include "screens/notice_screen.h"

#include "l10n/l10n.h"
#include "widgets/quorvel_logo.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

NoticeScreen::NoticeScreen(const char* titleKey, const char* bodyKey, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    auto* holder = new QWidget;
    holder->setMaximumWidth(520);
    outer->addWidget(holder);
    _column = new QVBoxLayout(holder);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    _column->addStretch();
    _column->addWidget(new QuorvelLogo(64), 0, Qt::AlignHCenter);
    _column->addSpacing(24);
    _title = ThemedLabel::keyed(titleKey, quorvelFont(24, 800), Tone::primary, Qt::AlignCenter);
    _column->addWidget(_title);
    _column->addSpacing(10);
    _column->addWidget(ThemedLabel::keyed(bodyKey, quorvelFont(14.5), Tone::secondary, Qt::AlignCenter, 1.5));
    _column->addStretch();
}

void NoticeScreen::addBelow(QWidget* view)
{
    // Before the closing stretch: the first action stands further from the body than the rest.
    const int end = _column->count() - 1;
    _column->insertSpacing(end, _added++ == 0 ? 28 : 12);
    _column->insertWidget(end + 1, view);
}

void NoticeScreen::changeEvent(QEvent* event)
{
    // Built before it joins the window: the actions follow the window's language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate(L10n::of(this));
    QWidget::changeEvent(event);
}

void NoticeScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QuorvelTokens::of(this).bg);
}

void NoticeScreen::mousePressEvent(QMouseEvent* event)
{
    // Nothing below it can be reached.
    event->accept();
}
