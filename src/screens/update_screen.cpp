#include "screens/update_screen.h"

#include "l10n/l10n.h"
#include "screens/onboarding/onboarding_models.h"
#include "screens/screen_parts.h"
#include "widgets/gradient_buttons.h"
#include "widgets/quorvel_logo.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

UpdateScreen::Launcher& launcher()
{
    static UpdateScreen::Launcher current;
    return current;
}

} // namespace

void UpdateScreen::setLauncher(Launcher replacement)
{
    launcher() = std::move(replacement);
}

UpdateScreen::UpdateScreen(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("UpdateScreen"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    auto* holder = new QWidget;
    holder->setMaximumWidth(520);
    outer->addWidget(holder);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch();
    column->addWidget(new QuorvelLogo(64), 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto* title = ThemedLabel::keyed("update_title", quorvelFont(24, 800), Tone::primary, Qt::AlignCenter);
    title->setObjectName(QStringLiteral("updateTitle"));
    column->addWidget(title);
    column->addSpacing(10);
    column->addWidget(
        ThemedLabel::keyed("update_body", quorvelFont(14.5), Tone::secondary, Qt::AlignCenter, 1.5));
    column->addSpacing(28);
    _button = new GradientButton(
        L10n().t("update_cta"), [this] { openDownloadPage(); }, false, Icon::arrowForward);
    _button->setObjectName(QStringLiteral("getUpdate"));
    column->addWidget(_button);
    column->addSpacing(12);
    column->addWidget(ThemedLabel::keyed("update_note", quorvelFont(12.5), Tone::muted, Qt::AlignCenter));
    column->addStretch();
}

void UpdateScreen::changeEvent(QEvent* event)
{
    // Built before it joins the window: the button follows the window's language.
    if (_button && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        _button->setLabel(L10n::of(this).t("update_cta"), Icon::arrowForward);
    QWidget::changeEvent(event);
}

void UpdateScreen::openDownloadPage()
{
    // The launch's outcome is not looked at; the screen stays.
    const QUrl page(QString::fromLatin1(kDownloadPageUrl));
    if (launcher())
        launcher()(page);
    else
        QDesktopServices::openUrl(page);
}

void UpdateScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QuorvelTokens::of(this).bg);
}

void UpdateScreen::mousePressEvent(QMouseEvent* event)
{
    // Nothing below it can be reached.
    event->accept();
}
