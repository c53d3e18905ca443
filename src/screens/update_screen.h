// The blocking notice shown when the relay no longer accepts this build: no way to close it, only a
// button that opens the download page.
#pragma once

#include "screens/notice_screen.h"

#include <QUrl>

#include <functional>

class GradientButton;

class UpdateScreen : public NoticeScreen {
    Q_OBJECT
public:
    // The English title (key update_title); the screen reads the window's language.
    static constexpr const char* kTitle = "Update required";
    using Launcher = std::function<void(const QUrl&)>;

    explicit UpdateScreen(QWidget* parent = nullptr);

    GradientButton* updateButton() const { return _button; }
    void openDownloadPage();

    // Replaces the system's URL launcher (null restores it).
    static void setLauncher(Launcher launcher);

protected:
    void retranslate(const L10n& l10n) override;

private:
    GradientButton* _button = nullptr;
};
