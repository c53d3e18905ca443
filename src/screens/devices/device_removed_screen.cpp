/*
 * Offers two ways on from a removed device: restoring it or erasing the identity. Each button
 * disables itself and then hands the work to AppState, which is held by reference and must outlive
 * the screen.
 */
#include "screens/devices/device_removed_screen.h"

#include "l10n/l10n.h"
#include "state/app_state.h"
#include "widgets/gradient_buttons.h"

DeviceRemovedScreen::DeviceRemovedScreen(AppState& state, QWidget* parent)
    : NoticeScreen("device_removed_title", "device_removed_body", parent)
    , _state(state)
{
    setObjectName(QStringLiteral("DeviceRemovedScreen"));
    title()->setObjectName(QStringLiteral("deviceRemovedTitle"));
    const L10n l10n = L10n::of(parent);
    _restore = new GradientButton(l10n.t("device_removed_restore"), [this] {
        // Disabled before the request goes out, so a second click cannot send it again.
        _restore->setEnabled(false);
        _state.restoreRemovedDeviceLater();
    });
    _restore->setObjectName(QStringLiteral("restoreRemovedDevice"));
    addBelow(_restore);
    _erase = new GradientOutlineButton(
        l10n.t("device_removed_erase"),
        [this] {
            _erase->setEnabled(false);
            _state.deleteIdentityLater();
        },
        Icon::errorOutline);
    _erase->setObjectName(QStringLiteral("eraseRemovedDevice"));
    addBelow(_erase);
}

void DeviceRemovedScreen::retranslate(const L10n& l10n)
{
    // The labels change together or not at all: if either button is null, both are left alone.
    if (!_restore || !_erase)
        return;
    _restore->setLabel(l10n.t("device_removed_restore"), std::nullopt);
    _erase->setLabel(l10n.t("device_removed_erase"));
}
