/*
 * Holds the texts and the small state machines behind the onboarding screens, without any widgets.
 * Views call a method to change a model, then read labels, styles and errors back from it. Methods
 * that start or switch something return a bool telling the view whether to go on, and a busy flag
 * set by a begin method stays set until its counterpart clears it. The term and slide lists are
 * fixed tables built on first use.
 */
#include "screens/onboarding_models.h"

const QList<TermRecord>& termRecords()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference.
    static const QList<TermRecord> records = {
        {Icon::cake, QColor(0xFF00D9E8), QStringLiteral("You\u2019re 16 or older"),
            QStringLiteral("Quorvel is not intended for children under 16.")},
        {Icon::eyeOff, QColor(0xFF00E5A0), QStringLiteral("We collect no personal data"),
            QStringLiteral("No name, phone number, or email. Your identity is a key that lives only on this "
                           "device.")},
        {Icon::lock, QColor(0xFF1976F3), QStringLiteral("Messages are end-to-end encrypted"),
            QStringLiteral("We can\u2019t read your messages and can\u2019t recover them for you.")},
        {Icon::key, QColor(0xFFB62BFF), QStringLiteral("Your recovery phrase is everything"),
            QStringLiteral("Lose it and your account can\u2019t be reset \u2014 by anyone, including us.")},
        {Icon::gavel, QColor(0xFFF04455), QStringLiteral("Use Quorvel lawfully"),
            QStringLiteral("No harassment, abuse, or illegal content. Misuse may end your access.")},
        {Icon::shieldCheckOutline, QColor(0xFF00D9E8), QStringLiteral("Source-available for audit"),
            QStringLiteral("Our code can be independently reviewed. Quorvel is not open-source.")},
    };
    return records;
}

bool RecoveryPhraseModel::toggleSaved()
{
    // The phrase can't be marked as saved before it has been revealed; false tells the caller that
    // nothing changed.
    if (!_revealed)
        return false;
    _saved = !_saved;
    return true;
}

RecoveryPhraseModel::LabelStyle RecoveryPhraseModel::labelStyle() const
{
    // Saved is tested first, so it wins over revealed.
    if (_saved)
        return LabelStyle::gradient;
    return _revealed ? LabelStyle::secondary : LabelStyle::muted;
}

bool RestoreModel::begin()
{
    // A second start while one is running is refused, so a double click can't launch two restores.
    // An accepted start also drops the previous error.
    if (_busy)
        return false;
    _busy = true;
    _error = std::nullopt;
    return true;
}

void RestoreModel::fail(const QString& answer)
{
    // Clearing the busy flag is what lets begin() accept another try.
    _busy = false;
    _error = answer;
}

// The handle comes first, then the shown id, then "Q"; an empty string counts as missing. A handle
// "maria" gives "MA", and a source of one character gives just that one.
QString lockInitials(const std::optional<QString>& handle, const std::optional<QString>& shownId)
{
    QString source = QStringLiteral("Q");
    if (handle && !handle->isEmpty())
        source = *handle;
    else if (shownId && !shownId->isEmpty())
        source = *shownId;
    return source.left(2).toUpper();
}

QString lockName(const std::optional<QString>& handle)
{
    return handle && !handle->isEmpty() ? QStringLiteral(":") + *handle : QStringLiteral("Quorvel");
}

bool LockModel::beginVerify()
{
    // One check at a time: the caller should only ask for verification when this returns true, and
    // must then call endVerify() or later attempts are refused.
    if (_verifying)
        return false;
    _verifying = true;
    _error = std::nullopt;
    return true;
}

void LockModel::endVerify(bool verified)
{
    _verifying = false;
    // Success needs no clearing here, since beginVerify() has already removed the old error.
    if (!verified)
        _error = QString::fromUtf8(kBiometricFailedText);
}

void LockModel::enterPhraseMode()
{
    // Entering and leaving phrase mode both drop the error, so a message from one way of unlocking
    // doesn't show under the other.
    _phraseMode = true;
    _error = std::nullopt;
}

void LockModel::leavePhraseMode()
{
    _phraseMode = false;
    _error = std::nullopt;
}

void LockModel::phraseResult(bool matched)
{
    // Only a mismatch is recorded; a match leaves the model as it is.
    if (!matched)
        _error = QString::fromUtf8(kPhraseMismatchText);
}

QString LockModel::biometricLabel() const
{
    return _verifying ? QStringLiteral("Verifying\u2026") : QStringLiteral("Unlock");
}

const QList<TourSlide>& tourSlides()
{
    static const QList<TourSlide> slides = {
        {Icon::lock, QStringLiteral("Welcome to Quorvel"),
            QStringLiteral(
                "Private, secure, direct. Your messages, calls and payments are end-to-end encrypted "
                "\u2014 not even Quorvel can read them.")},
        {Icon::key, QStringLiteral("You are your recovery phrase"),
            QStringLiteral(
                "There is no phone number or account. Your identity is a recovery phrase \u2014 keep "
                "it safe. It restores your identity on any device.")},
        {Icon::chatBubble, QStringLiteral("Start a chat"),
            QStringLiteral(
                "Tap the + button to add a contact by their Quorvel handle or QR code, then message, "
                "call, and share \u2014 all encrypted.")},
        {Icon::grid, QStringLiteral("Everything in one place"),
            QStringLiteral("Chats, Calls, Files and Settings live in the bottom bar. Status, disappearing "
                           "messages, and search are a tap away.")},
    };
    return slides;
}

const TourSlide& TourModel::slide() const
{
    // Clamped at the upper end, so an index past the list shows the last slide: with four slides,
    // 3 is the highest used.
    return tourSlides().at(std::min<int>(_index, int(tourSlides().size()) - 1));
}

bool TourModel::onLastSlide() const
{
    return _index >= int(tourSlides().size()) - 1;
}

QString TourModel::buttonLabel() const
{
    return onLastSlide() ? QStringLiteral("Start messaging") : QStringLiteral("Next");
}

Icon TourModel::buttonIcon() const
{
    return onLastSlide() ? Icon::check : Icon::arrowForward;
}

// True means the tour is over: on the last slide the index stays and the caller has to finish.
// With four slides the first three calls return false and the fourth returns true.
bool TourModel::next()
{
    if (onLastSlide())
        return true;
    ++_index;
    return false;
}

// Here true means the slide changed, unlike in next(); on the first slide it returns false and
// stays.
bool TourModel::back()
{
    if (_index == 0)
        return false;
    --_index;
    return true;
}

TourKey tourKeyAction(int key, Qt::KeyboardModifiers modifiers, Qt::LayoutDirection direction)
{
    // Shortcuts with Shift, Ctrl and the like are left alone. The keypad flag is let through
    // because the keypad's Enter carries it, as do the arrow keys on macOS.
    if (modifiers & ~Qt::KeypadModifier)
        return TourKey::none;
    const bool rtl = direction == Qt::RightToLeft;
    switch (key) {
    case Qt::Key_Escape:
        return TourKey::skip;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return TourKey::press;
    case Qt::Key_Right:
        // Forward follows the reading direction, so in a right-to-left layout the left arrow moves
        // on.
        return rtl ? TourKey::back : TourKey::forward;
    case Qt::Key_Left:
        return rtl ? TourKey::forward : TourKey::back;
    default:
        return TourKey::none;
    }
}
