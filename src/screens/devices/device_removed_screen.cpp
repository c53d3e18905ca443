#include "screens/devices/device_removed_screen.h"

#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "widgets/gradient_buttons.h"
#include "widgets/quorvel_logo.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

DeviceRemovedScreen::DeviceRemovedScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("DeviceRemovedScreen"));
    const L10n l10n = L10n::of(parent);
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
    auto* title = new ThemedLabel(
        l10n.t("device_removed_title"), quorvelFont(24, 800), Tone::primary, Qt::AlignCenter);
    title->setObjectName(QStringLiteral("deviceRemovedTitle"));
    column->addWidget(title);
    column->addSpacing(10);
    column->addWidget(new ThemedLabel(
        l10n.t("device_removed_body"), quorvelFont(14.5), Tone::secondary, Qt::AlignCenter, 1.5));
    column->addSpacing(28);
    auto* restore = new GradientButton(l10n.t("device_removed_restore"), [this] {
        _restore->setEnabled(false);
        _state.restoreRemovedDeviceLater();
    });
    restore->setObjectName(QStringLiteral("restoreRemovedDevice"));
    _restore = restore;
    column->addWidget(restore);
    column->addSpacing(12);
    auto* erase = new GradientOutlineButton(
        l10n.t("device_removed_erase"),
        [this] {
            _erase->setEnabled(false);
            _state.deleteIdentityLater();
        },
        Icon::errorOutline);
    erase->setObjectName(QStringLiteral("eraseRemovedDevice"));
    _erase = erase;
    column->addWidget(erase);
    column->addStretch();
}

void DeviceRemovedScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QuorvelTokens::of(this).bg);
}

void DeviceRemovedScreen::mousePressEvent(QMouseEvent* event)
{
    // Nothing below it can be reached.
    event->accept();
}
