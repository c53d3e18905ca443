// The camera pages that read a code: the page both scanners share (a black page with its top bar,
// torch and flip where the camera has them, the live preview, the aiming frame, the hint, and a paste
// row for a desktop without a camera), and the contact scanner, which closes with the first code that
// reads as an invite. The page adds nothing itself: whoever pushed it decides what to do with the code.
#pragma once

#include "screens/wording.h"
#include "widgets/code_scanner.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class AppState;
class QAbstractButton;
class QGridLayout;
class QLabel;
class QLineEdit;

class ScanPage : public QWidget {
    Q_OBJECT
public:
    // The keys of the page's title, its hint under the frame and the paste field's hint.
    ScanPage(const char* titleKey, const char* hintKey, const char* pasteHintKey,
        CodeScanner::ErrorView errorView, QWidget* parent = nullptr);

    CodeScanner* scanner() const { return _scanner; }
    QLineEdit* pasteField() const { return _paste; }

    // The clipboard: a picture is read for codes, a text is taken as a code.
    void pasteFromClipboard();
    // The paste field's text as a code.
    void submitPasted();

protected:
    // The codes of one camera frame, or a pasted text or picture (`pasted`).
    virtual void onCodes(const QStringList& codes, bool pasted) = 0;
    // A view laid over the preview (busy layers, questions), in the body's one cell.
    void addOverlay(QWidget* overlay, Qt::Alignment alignment = {});
    // Closes the page's route with `result` (nothing: the user left it).
    void closeWith(const QVariant& result = {});
    // Shows or hides the aiming frame and the hint (hidden under a question).
    void setAimVisible(bool visible);
    // A "Back" button that leaves the page without a result.
    QAbstractButton* backButton();
    // The page's texts that follow the window's language.
    Wording& wording() { return _wording; }
    void changeEvent(QEvent* event) override;

private:
    void refreshCapabilities();

    Wording _wording{this};
    CodeScanner* _scanner;
    QGridLayout* _cell;
    QWidget* _aim;
    QWidget* _hint;
    QLineEdit* _paste;
    QAbstractButton* _torch;
    QAbstractButton* _flip;
};

// The contact scanner: "Scan their code". Its route's result is the raw text of the first code that
// reads as an invite, or nothing when the user went back.
class ScanScreen : public ScanPage {
    Q_OBJECT
public:
    explicit ScanScreen(AppState& state, QWidget* parent = nullptr);

protected:
    void onCodes(const QStringList& codes, bool pasted) override;

private:
    QWidget* cameraUnavailable(const QString& code, const QString& message);

    AppState& _state;
    bool _done = false;
    QString _loggedError;
};
