// The rules of the onboarding, lock, tour and update screens as plain values, without widgets: the
// terms and tour texts, which controls show and which are enabled in each state, and what a tap
// changes. The screens lay out and paint what these say.
#pragma once

#include "l10n/l10n.h"
#include "widgets/icons.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// ---- Terms

struct TermRecord {
    Icon icon;
    QColor accent;
    QString title;
    QString body;
};

// The six terms, in the order the terms screen shows them, in the reader's language.
QList<TermRecord> termRecords(const L10n& l10n = L10n());

// ---- Identity creation

// The progress view shows until both the identity has been made and the minimum time has passed.
class IdentityProgress {
public:
    static constexpr int kMinimumMs = 1400;

    void generationDone() { _generated = true; }
    void delayDone() { _delayed = true; }
    bool generating() const { return !(_generated && _delayed); }
    bool generated() const { return _generated; }

private:
    bool _generated = false;
    bool _delayed = false;
};

// ---- Recovery phrase

class RecoveryPhraseModel {
public:
    enum class LabelStyle { muted, secondary, gradient };

    bool revealed() const { return _revealed; }
    bool saved() const { return _saved; }
    // Uncovers the words for the life of the screen.
    void reveal() { _revealed = true; }
    // Toggles the saved check; ignored while the words are still covered. Returns whether it changed.
    bool toggleSaved();
    bool startEnabled() const { return _saved; }
    LabelStyle labelStyle() const;

private:
    bool _revealed = false;
    bool _saved = false;
};

// ---- Restore

class RestoreModel {
public:
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    // Starts one restore: false (nothing changes) while one is already running.
    bool begin();
    // The state answered with an error text: back to idle, showing it. (On success the screen is
    // replaced and the model stays busy.)
    void fail(const QString& answer);
    bool buttonEnabled() const { return !_busy; }
    bool borderIsError() const { return _error.has_value(); }

private:
    bool _busy = false;
    std::optional<QString> _error;
};

// ---- Lock screen

// The letters of the own avatar: from the handle, else the shown ID, else "Q"; the first two
// characters in upper case.
QString lockInitials(const std::optional<QString>& handle, const std::optional<QString>& shownId);
// The name under the logo: ":" and the handle, or the product name without one.
QString lockName(const std::optional<QString>& handle);

class LockModel {
public:
    // The errors' English texts (keys lock_biometric_failed and lock_phrase_mismatch).
    static constexpr const char* kBiometricFailedText
        = "Couldn\u2019t verify. Try again, or use your recovery phrase.";
    static constexpr const char* kPhraseMismatchText = "That phrase doesn\u2019t match this identity.";

    // The place (from 1) of the first typed word that is not in the recovery phrase word list; none
    // when every word is in it. Words are split on blanks, in any case.
    static std::optional<int> unknownWord(const QString& typed);

    bool verifying() const { return _verifying; }
    bool phraseMode() const { return _phraseMode; }
    // The error shown, in the reader's language; none while there is nothing to say.
    std::optional<QString> error(const L10n& l10n = L10n()) const;

    void setBiometricAvailable(bool available) { _biometricAvailable = available; }
    // A local authentication starts: false (nothing changes) while one is running.
    bool beginVerify();
    // Its answer; true means the state should unlock.
    void endVerify(bool verified);
    void enterPhraseMode();
    void leavePhraseMode();
    // The state's answer to a typed phrase.
    void phraseResult(bool matched);
    // A typed phrase whose word at `place` (from 1) is not in the word list: it was not tried.
    void phraseUnknownWord(int place);
    // The phrase field is masked until the user asks to see it; it is masked again each time the
    // phrase view is left.
    bool phraseShown() const { return _phraseShown; }
    void togglePhraseShown() { _phraseShown = !_phraseShown; }
    QString phraseToggleLabel(const L10n& l10n = L10n()) const;

    // What the controls show.
    bool showsBiometricButton() const { return !_phraseMode && _biometricAvailable; }
    QString biometricLabel(const L10n& l10n = L10n()) const;
    bool biometricButtonEnabled() const { return !_verifying; }
    bool showsUseBiometrics() const { return _phraseMode && _biometricAvailable; }

private:
    bool _biometricAvailable = false;
    bool _verifying = false;
    bool _phraseMode = false;
    bool _phraseShown = false;
    int _unknownWord = 0; // the place the unknown-word error names
    // The key of the error's text, kept rather than its words so it reads in the current language.
    const char* _errorKey = nullptr;
};

// ---- Tour

struct TourSlide {
    Icon icon;
    QString title;
    QString body;
};

// The slides in order, in the reader's language.
QList<TourSlide> tourSlides(const L10n& l10n = L10n());

class TourModel {
public:
    int index() const { return _index; }
    TourSlide slide(const L10n& l10n = L10n()) const;
    bool onLastSlide() const;
    QString buttonLabel(const L10n& l10n = L10n()) const;
    Icon buttonIcon() const;
    // Moves one slide on; true when the tour is finished instead (the last slide or beyond).
    bool next();
    // Moves one slide back; false on the first slide.
    bool back();

private:
    int _index = 0;
};

// What a key does on the tour: Escape skips it, Enter acts as the button, the arrows step (the one
// pointing along the reading direction forward, never past the last slide).
enum class TourKey { none, skip, press, forward, back };
TourKey tourKeyAction(int key, Qt::KeyboardModifiers modifiers, Qt::LayoutDirection direction);

// ---- Update screen

// The maker's download page.
inline constexpr const char* kDownloadPageUrl = "https://quorvel.app/get";
