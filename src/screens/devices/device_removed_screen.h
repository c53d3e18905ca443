// The notice shown once the account removed this device: it can no longer send or receive, and the
// two ways on are offered: back as a new device of the account, or erasing the account from here.
#pragma once

#include "screens/notice_screen.h"
#include "widgets/gradient_buttons.h"

class AppState;

class DeviceRemovedScreen : public NoticeScreen {
    Q_OBJECT
public:
    explicit DeviceRemovedScreen(AppState& state, QWidget* parent = nullptr);

    QAbstractButton* restoreButton() const { return _restore; }

protected:
    void retranslate(const L10n& l10n) override;

private:
    AppState& _state;
    GradientButton* _restore = nullptr;
    GradientOutlineButton* _erase = nullptr;
};
