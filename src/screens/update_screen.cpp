/*
 * Shows a notice with one button below it. A tap hands the download page to a launcher that can be
 * swapped for the whole process, or to the desktop's URL opener when none is set.
 */
#include "screens/update_screen.h"

#include "l10n/l10n.h"
#include "screens/onboarding/onboarding_models.h"
#include "screens/screen_parts.h"
#include "widgets/gradient_buttons.h"

#include <QDesktopServices>

namespace {

UpdateScreen::Launcher& launcher()
{
    // Made on first use and empty at first, so openDownloadPage() falls back to the desktop's
    // opener until setLauncher() stores something.
    static UpdateScreen::Launcher current;
    return current;
}

} // namespace

void UpdateScreen::setLauncher(Launcher replacement)
{
    launcher() = std::move(replacement);
}

UpdateScreen::UpdateScreen(QWidget* parent)
    : NoticeScreen("update_title", "update_body", parent)
{
    setObjectName(QStringLiteral("UpdateScreen"));
    title()->setObjectName(QStringLiteral("updateTitle"));
    _button = new GradientButton(
        L10n::of(parent).t("update_cta"), [this] { openDownloadPage(); }, false, Icon::arrowForward);
    _button->setObjectName(QStringLiteral("getUpdate"));
    addBelow(_button);
    addBelow(ThemedLabel::keyed("update_note", quorvelFont(12.5), Tone::muted, Qt::AlignCenter));
}

void UpdateScreen::retranslate(const L10n& l10n)
{
    // The button is null until the constructor has made it; a call before that has nothing to
    // relabel.
    if (_button)
        _button->setLabel(l10n.t("update_cta"), Icon::arrowForward);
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
