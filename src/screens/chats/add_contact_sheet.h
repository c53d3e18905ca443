// The add-contact sheet: the user's own invite as a QR code, sharing it as an image with its link,
// scanning someone else's code, and adding a contact from a pasted invite link or account id (or,
// with the relay connection off, a local contact under a typed handle) with a private label.
#pragma once

#include "crypto/quorvel_invite.h"
#include "state/state_changes.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AppState;
class GradientButton;
class QLineEdit;
class SheetRoute;

namespace addcontact {

inline constexpr int kInviteImageSide = 768;
inline constexpr int kInviteImageMargin = 64;
inline constexpr const char* kInviteFileName = "quorvel_invite.png";
inline constexpr const char* kShareSubject = "Add me on Quorvel";

// What a press of "Add contact" does with the two fields' texts.
struct AddPlan {
    enum class Kind { refuse, fromInvite, local } kind = Kind::refuse;
    std::optional<QuorvelInvite> invite;
    QString label; // trimmed
    QString handle; // trimmed; the handle of a local contact
};
AddPlan planAdd(bool connectedMode, const QString& handleField, const QString& labelField);

// The link a share carries: the web form of the app link when it parses, else the app link.
QString shareLink(const QString& appLink);
QString shareText(const QString& link);
// White, 768 px square, the app link's code in the inner 640 px.
QImage inviteImage(const QString& appLink);

// The platform's share sheet: one file with its type (empty for a text alone), the text, the subject.
using ShareHandler = std::function<void(
    const QString& file, const QString& mimeType, const QString& text, const QString& subject)>;
// Sets a platform share sheet (tests, and platforms that bring one). Without one (this desktop),
// "Share invite" offers "Copy link" (the link to the clipboard) and "Save image…" (the invite image
// through a save dialog), each reporting with a snack.
void setShareHandler(ShareHandler handler);

// Asks where to save the invite image (by default a save dialog, never a nested event loop); an
// empty path or no call at all means cancelled. An empty chooser restores the dialog.
using SavePathChooser = std::function<void(
    QWidget* context, const QString& suggested, std::function<void(const QString& path)> chosen)>;
void setSavePathChooser(SavePathChooser chooser);
// Writes the 768 px invite image of the app link as PNG; false when nothing could be written.
bool saveInviteImage(const QString& appLink, const QString& path);

} // namespace addcontact

// The sheet's content; rebuilt from the state so the code replaces the hint once there is an invite.
class AddContactSheet : public QWidget {
    Q_OBJECT
public:
    AddContactSheet(AppState& state, QPointer<QWidget> beneath);
    ~AddContactSheet() override;

    QLineEdit* handleField() const { return _handle; }
    QLineEdit* labelField() const { return _label; }
    QWidget* shareButton() const { return _share; }

    void add();
    void share();
    void scan();

private:
    void refresh();

    AppState& _state;
    QPointer<QWidget> _beneath; // the page whose snack bars the sheet's outcomes use
    StateChanges::Subscription _changes;
    QLineEdit* _handle;
    QLineEdit* _label;
    QWidget* _share;
    QWidget* _qrTile;
    class QStackedLayout* _qrStack;
    class QuorvelQr* _qr;
    std::optional<QString> _shownLink;
};

namespace addcontact {
SheetRoute* showAddContactSheet(QWidget* context, AppState& state);
}
