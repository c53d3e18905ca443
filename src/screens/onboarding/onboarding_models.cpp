/*
 * Holds the rules behind the onboarding and lock screens apart from any widget. Texts live in
 * constant tables as keys and are looked up each time they are asked for, so a caller that asks
 * again after a language change gets the new language. The models are small state machines: a
 * screen calls a step, which may refuse, and then reads labels and errors back.
 */
#include "screens/onboarding/onboarding_models.h"

#include "crypto/bip39.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace {

// A term or a slide as its keys; the texts are looked up in the reader's language when shown.
struct TermKeys {
    Icon icon;
    QRgb accent;
    const char* title;
    const char* body;
};

struct SlideKeys {
    Icon icon;
    const char* title;
    const char* body;
};

constexpr TermKeys kTerms[] = {
    {Icon::cake, 0xFF00D9E8, "term_age_title", "term_age_body"},
    {Icon::eyeOff, 0xFF00E5A0, "term_data_title", "term_data_body"},
    {Icon::lock, 0xFF1976F3, "term_e2e_title", "term_e2e_body"},
    {Icon::key, 0xFFB62BFF, "term_phrase_title", "term_phrase_body"},
    {Icon::gavel, 0xFFF04455, "term_lawful_title", "term_lawful_body"},
    {Icon::shieldCheckOutline, 0xFF00D9E8, "term_audit_title", "term_audit_body"},
};

constexpr SlideKeys kSlides[] = {
    {Icon::lock, "tour_welcome_title", "tour_welcome_body"},
    {Icon::key, "tour_phrase_title", "tour_phrase_body"},
    {Icon::chatBubble, "tour_chat_title", "tour_chat_body"},
    {Icon::grid, "tour_tabs_title", "tour_tabs_body"},
};

constexpr int kSlideCount = int(std::size(kSlides));

} // namespace

QList<TermRecord> termRecords(const L10n& l10n)
{
    QList<TermRecord> records;
    for (const TermKeys& term : kTerms)
        records.append({term.icon, QColor::fromRgba(term.accent), l10n.t(term.title), l10n.t(term.body)});
    return records;
}

// Refused until the phrase has been revealed, so it cannot be marked as saved unseen; the result
// tells whether anything changed.
bool RecoveryPhraseModel::toggleSaved()
{
    if (!_revealed)
        return false;
    _saved = !_saved;
    return true;
}

RecoveryPhraseModel::LabelStyle RecoveryPhraseModel::labelStyle() const
{
    if (_saved)
        return LabelStyle::gradient;
    return _revealed ? LabelStyle::secondary : LabelStyle::muted;
}

// False means a restore is already under way and the caller must not start another; fail() ends
// the busy state.
bool RestoreModel::begin()
{
    if (_busy)
        return false;
    _busy = true;
    _error = std::nullopt;
    return true;
}

void RestoreModel::fail(const QString& answer)
{
    _busy = false;
    _error = answer;
}

// The handle "mira" gives "MI", a one-letter source gives just that letter, and with neither
// handle nor id the result is "Q". An empty string counts as absent.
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
    if (_verifying)
        return false;
    _verifying = true;
    _errorKey = nullptr;
    return true;
}

void LockModel::endVerify(bool verified)
{
    _verifying = false;
    if (!verified)
        _errorKey = "lock_biometric_failed";
}

void LockModel::enterPhraseMode()
{
    _phraseMode = true;
    _errorKey = nullptr;
}

// Masks the words again too, so the next visit to the phrase view starts hidden.
void LockModel::leavePhraseMode()
{
    _phraseMode = false;
    _phraseShown = false;
    _errorKey = nullptr;
}

// Gives the 1-based place of the first word that is not in the BIP-39 list, ignoring case and
// extra blanks: "abandon Zoo xyz" gives 3. Neither the word count nor the checksum is looked at,
// and empty input gives none.
std::optional<int> LockModel::unknownWord(const QString& typed)
{
    static const QSet<QString> known = [] {
        const QStringList& words = bip39::englishWords();
        return QSet<QString>(words.cbegin(), words.cend());
    }();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = typed.split(blanks, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (!known.contains(words[i].toLower()))
            return int(i + 1);
    }
    return std::nullopt;
}

void LockModel::phraseResult(bool matched)
{
    if (!matched)
        _errorKey = "lock_phrase_mismatch";
}

void LockModel::phraseUnknownWord(int place)
{
    _unknownWord = place;
    _errorKey = "lock_phrase_unknown_word";
}

// _errorKey is null or points at a string literal. It is compared by content, because equal
// literals need not share an address. Looking the text up here rather than when the error arises
// lets it follow a language change.
std::optional<QString> LockModel::error(const L10n& l10n) const
{
    if (!_errorKey)
        return std::nullopt;
    // The word is named by its place only: the field is masked, and the lock screen never shows a
    // word of the phrase in the clear unless asked.
    if (std::string_view(_errorKey) == "lock_phrase_unknown_word")
        return l10n.t(_errorKey).arg(_unknownWord);
    return l10n.t(_errorKey);
}

QString LockModel::phraseToggleLabel(const L10n& l10n) const
{
    return l10n.t(_phraseShown ? "lock_phrase_hide" : "lock_phrase_show");
}

QString LockModel::biometricLabel(const L10n& l10n) const
{
    return l10n.t(_verifying ? "lock_verifying" : "lock_unlock");
}

QList<TourSlide> tourSlides(const L10n& l10n)
{
    QList<TourSlide> slides;
    for (const SlideKeys& slide : kSlides)
        slides.append({slide.icon, l10n.t(slide.title), l10n.t(slide.body)});
    return slides;
}

TourSlide TourModel::slide(const L10n& l10n) const
{
    const SlideKeys& slide = kSlides[std::clamp(_index, 0, kSlideCount - 1)];
    return {slide.icon, l10n.t(slide.title), l10n.t(slide.body)};
}

bool TourModel::onLastSlide() const
{
    return _index >= kSlideCount - 1;
}

QString TourModel::buttonLabel(const L10n& l10n) const
{
    return l10n.t(onLastSlide() ? "tour_start" : "tour_next");
}

Icon TourModel::buttonIcon() const
{
    return onLastSlide() ? Icon::check : Icon::arrowForward;
}

// True means the tour is finished: with four slides, three calls move from index 0 to 3 and the
// fourth returns true without moving.
bool TourModel::next()
{
    if (onLastSlide())
        return true;
    ++_index;
    return false;
}

bool TourModel::back()
{
    if (_index == 0)
        return false;
    --_index;
    return true;
}

TourKey tourKeyAction(int key, Qt::KeyboardModifiers modifiers, Qt::LayoutDirection direction)
{
    // Keypad Enter carries KeypadModifier, so that one is let through; Shift+Right or Ctrl+Enter
    // gives none.
    if (modifiers & ~Qt::KeypadModifier)
        return TourKey::none;
    // Right-to-left layouts run the tour the other way, so the arrows swap: Left then goes
    // forward.
    const bool rtl = direction == Qt::RightToLeft;
    switch (key) {
    case Qt::Key_Escape:
        return TourKey::skip;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return TourKey::press;
    case Qt::Key_Right:
        return rtl ? TourKey::back : TourKey::forward;
    case Qt::Key_Left:
        return rtl ? TourKey::forward : TourKey::back;
    default:
        return TourKey::none;
    }
}
