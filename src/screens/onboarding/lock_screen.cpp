/*
 * Builds the lock layer and turns its two ways of unlocking into calls on the account. The
 * handlers change _model, and refresh() then copies the model into the widgets. On the first show
 * the platform is asked for local authentication; a yes leads through tryBiometric() and a
 * coroutine to biometricResult(). The phrase path runs from the button or Enter to submitPhrase().
 * Either success may delete the screen inside the unlocking call, so its members are not touched
 * after it. Name and avatar follow the state's change notices through refreshIdentity().
 */
#include "screens/onboarding/lock_screen.h"

#include "auth/biometric_auth.h"
#include "l10n/l10n.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "widgets/avatar.h"
#include "widgets/gradient_buttons.h"
#include "widgets/quorvel_logo.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The screen may be destroyed while the answer is awaited, hence the guarded pointer and the check
// after co_await. It is taken by value so that the coroutine frame owns it; a reference could
// outlive what it names.
QCoro::Task<void> askAvailability(QPointer<LockScreen> screen)
{
    const bool available = co_await BiometricAuth::isAvailable();
    if (screen)
        screen->biometricAvailability(available);
}

QCoro::Task<void> authenticateFor(QPointer<LockScreen> screen)
{
    const bool verified = co_await BiometricAuth::authenticate();
    if (screen)
        screen->biometricResult(verified);
}

// A plain text button in the secondary colour.
class TextButton : public QAbstractButton {
public:
    explicit TextButton(QString label)
    {
        setText(std::move(label));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(40);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A label that measures 30 px asks for 56 px, since 30 + 20 stays under the floor; one of 60
    // px asks for 80.
    QSize sizeHint() const override
    {
        // As wide as its words where it sits beside a field; the plain rows stretch it anyway.
        return {std::max(56, QFontMetrics(quorvelFont(14, 600)).horizontalAdvance(text()) + 20), 40};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.setFont(quorvelFont(14, 600));
        p.setPen(isDown() ? tokens.textPrimary : tokens.textSecondary);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

// Keeps the column at least as tall as the view it scrolls in, so that its flexible spaces spread the
// content over a tall window and collapse in a low one.
class FillHeight : public QObject {
public:
    FillHeight(QScrollArea* area, QWidget* content)
        : QObject(area)
        , _area(area)
        , _content(content)
    {
        area->viewport()->installEventFilter(this);
    }

protected:
    // The 44 is the 20 px top and 24 px bottom margin that the constructor gives the ScrollColumn:
    // an 800 px viewport asks for 756 px of content. False lets the viewport handle its resize as
    // usual.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            _content->setMinimumHeight(std::max(0, _area->viewport()->height() - 44));
        return false;
    }

private:
    QScrollArea* _area;
    QWidget* _content;
};

} // namespace

LockScreen::LockScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("LockScreen"));
    auto* scroll = new ScrollColumn(QMargins(24, 20, 24, 24));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    _content = scroll->content();
    new FillHeight(scroll, _content);
    QVBoxLayout* column = scroll->column();

    // Spare height is split 2 to 3 between this stretch and the one before the error line: 100 px
    // become 40 above the logo and 60 under the lock notice.
    column->addStretch(2);
    column->addWidget(new RoundGlow(new QuorvelLogo(64), QColor(0xFF00D9E8), 64), 0, Qt::AlignHCenter);
    column->addSpacing(26 - 14);
    _avatarSlot = new QWidget;
    auto* avatarLayout = new QHBoxLayout(_avatarSlot);
    avatarLayout->setContentsMargins(0, 0, 0, 0);
    _name = new ThemedLabel(QString(), quorvelFont(20, 800), Tone::primary);
    _name->setObjectName(QStringLiteral("lockName"));
    _name->setWordWrap(false);
    column->addWidget(rowOf({_avatarSlot, _name}, 12));
    column->addSpacing(6);
    auto* locked = ThemedLabel::keyed("lock_locked", quorvelFont(14), Tone::muted);
    locked->setWordWrap(false);
    column->addWidget(rowOf({new ToneIcon(Icon::lock, Tone::muted, 14), locked}, 6));
    column->addStretch(3);

    _error = new ThemedLabel(QString(), quorvelFont(13), Tone::danger, Qt::AlignCenter);
    _error->setObjectName(QStringLiteral("lockError"));
    column->addWidget(_error);
    // A widget rather than layout spacing, so that refresh() can hide the gap together with the
    // error; the other gap widgets below work the same way.
    _errorGap = new QWidget;
    _errorGap->setFixedHeight(14);
    column->addWidget(_errorGap);

    // Page order matters: refresh() picks index 0 for the biometric view and 1 for the phrase
    // view.
    _controls = new QStackedWidget;
    // The biometric view.
    auto* biometricView = new QWidget;
    auto* biometricColumn = new QVBoxLayout(biometricView);
    biometricColumn->setContentsMargins(0, 0, 0, 0);
    biometricColumn->setSpacing(0);
    _biometric = new GradientButton(
        QStringLiteral("Unlock"), [this] { tryBiometric(); }, false, Icon::fingerprint);
    _biometric->setObjectName(QStringLiteral("biometricUnlock"));
    biometricColumn->addWidget(_biometric);
    _biometricGap = new QWidget;
    _biometricGap->setFixedHeight(10);
    biometricColumn->addWidget(_biometricGap);
    _usePhrase = new GradientOutlineButton(
        QString(), [this] { enterPhraseMode(); }, Icon::key);
    _usePhrase->setObjectName(QStringLiteral("usePhrase"));
    biometricColumn->addWidget(_usePhrase);
    biometricColumn->addStretch();
    _controls->addWidget(biometricView);

    // The phrase view.
    auto* phraseView = new QWidget;
    auto* phraseColumn = new QVBoxLayout(phraseView);
    phraseColumn->setContentsMargins(0, 0, 0, 0);
    phraseColumn->setSpacing(0);
    // Masked like a password: the phrase is the whole identity, and the screen may be in view of others.
    _field = new QLineEdit;
    _field->setObjectName(QStringLiteral("lockPhrase"));
    _field->setEchoMode(QLineEdit::Password);
    _field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    _field->setFrame(false);
    styleBareField(_field, quorvelFont(15));
    _field->setMinimumHeight(_field->fontMetrics().lineSpacing() + 12);
    _field->installEventFilter(this);
    _showPhrase = new TextButton(QString());
    _showPhrase->setObjectName(QStringLiteral("showPhrase"));
    // Overrides the expanding width that TextButton sets, so the button keeps to its label and the
    // field gets the rest of the row.
    _showPhrase->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(_showPhrase, &QAbstractButton::clicked, this, [this] { togglePhraseShown(); });
    auto* entry = new QWidget;
    auto* entryRow = new QHBoxLayout(entry);
    entryRow->setContentsMargins(0, 0, 0, 0);
    entryRow->setSpacing(8);
    entryRow->addWidget(_field, 1);
    entryRow->addWidget(_showPhrase);
    phraseColumn->addWidget(new EntryBox(entry, QMargins(12, 4, 6, 4)));
    phraseColumn->addSpacing(14);
    // A match removes this layer at once, so the submission runs after the tap has been handled.
    _phraseUnlock = new GradientButton(
        QStringLiteral("Unlock"), [this] { afterThisEvent(this, [this] { submitPhrase(); }); }, false,
        Icon::lockOpen);
    _phraseUnlock->setObjectName(QStringLiteral("phraseUnlock"));
    phraseColumn->addWidget(_phraseUnlock);
    _useBiometricsGap = new QWidget;
    _useBiometricsGap->setFixedHeight(8);
    phraseColumn->addWidget(_useBiometricsGap);
    _useBiometrics = new TextButton(QString());
    _useBiometrics->setObjectName(QStringLiteral("useBiometrics"));
    connect(_useBiometrics, &QAbstractButton::clicked, this, [this] { leavePhraseMode(); });
    phraseColumn->addWidget(_useBiometrics);
    phraseColumn->addStretch();
    _controls->addWidget(phraseView);
    column->addWidget(_controls);
    column->addSpacing(8);

    _changes = _state.changes().subscribe(
        screenchanges::lockScreen(), [this](const StateChangeBatch&) { refreshIdentity(); });
    _field->clear();
    refreshIdentity();
    // Runs last because it touches the controls made above; it also replaces their empty and
    // "Unlock" labels with translated ones.
    refresh();
}

LockScreen::~LockScreen()
{
    // Members are destroyed in reverse order of declaration, so _avatarKey would go before
    // _changes. Ending the subscription here keeps its callback from reaching a half-destroyed
    // screen.
    _changes.reset();
}

void LockScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_started)
        return;
    _started = true;
    // After the first frame: ask once whether local authentication is there.
    QPointer<LockScreen> self(this);
    // Queued on this object, so the call is dropped if the screen is destroyed first. The task
    // object ends with the lambda, but a QCoro coroutine runs on without it.
    QMetaObject::invokeMethod(
        this, [self] { auto asking = askAvailability(self); }, Qt::QueuedConnection);
}

void LockScreen::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QuorvelTokens::of(this).bg);
}

// A yes starts the first attempt without a tap. refresh() comes first because tryBiometric() may
// return early and would then leave the new availability unshown.
void LockScreen::biometricAvailability(bool available)
{
    _model.setBiometricAvailable(available);
    refresh();
    if (available)
        tryBiometric();
}

// Reached from the button, from the availability answer and on leaving the phrase view;
// beginVerify() turns a call away while an attempt runs. refresh() shows the busy button before
// the platform is asked.
void LockScreen::tryBiometric()
{
    if (!_model.beginVerify())
        return;
    refresh();
    auto verifying = authenticateFor(QPointer<LockScreen>(this));
}

// The model is told before the unlock, because unlock() may delete this screen and _model with it.
// A success unlocks even if the user has moved to the phrase view meanwhile.
void LockScreen::biometricResult(bool verified)
{
    _model.endVerify(verified);
    if (verified) {
        // The root removes this layer when the state notifies; nothing here runs after it.
        _state.account().unlock();
        return;
    }
    refresh();
}

// Two checks in order: the word list, which needs no account, then the account itself. An empty
// field has no unknown word and so goes on to the account.
void LockScreen::submitPhrase()
{
    const QString typed = _field->text();
    // A word outside the list cannot be part of any phrase: say which one, without trying.
    if (const std::optional<int> unknown = LockModel::unknownWord(typed)) {
        _model.phraseUnknownWord(*unknown);
        refresh();
        _field->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The guard and the result are locals, so both can be read after the call even if it deleted
    // this screen.
    QPointer<LockScreen> self(this);
    const bool matched = _state.account().tryUnlockWithPhrase(typed);
    // On a match the root may already have removed this layer.
    if (!self || matched)
        return;
    _model.phraseResult(false);
    refresh();
    // The words stay for the user to correct; the field keeps the keyboard.
    _field->setFocus(Qt::OtherFocusReason);
}

void LockScreen::togglePhraseShown()
{
    _model.togglePhraseShown();
    refresh();
    _field->setFocus(Qt::OtherFocusReason);
}

void LockScreen::enterPhraseMode()
{
    _model.enterPhraseMode();
    refresh();
    // Comes after refresh(), since the field's page must be current before the field can take the
    // keyboard.
    _field->setFocus();
}

void LockScreen::leavePhraseMode()
{
    // Coming back later starts with a blank field. The tryBiometric() below does nothing if an
    // earlier attempt is still running.
    _field->clear();
    _model.leavePhraseMode();
    refresh();
    tryBiometric();
}

QAbstractButton* LockScreen::usePhraseButton() const
{
    return _usePhrase;
}

QString LockScreen::errorText() const
{
    return _model.error(L10n::of(this)).value_or(QString());
}

QString LockScreen::nameText() const
{
    return _name->plainText();
}

QString LockScreen::initials() const
{
    return lockInitials(_state.account().handle(), _state.account().shownAccountId());
}

// The avatar is rebuilt only when its letters or photo path differ from the last ones. For the
// handle "mira" without a photo the key is "MI|". The key holds at least the bar, so it never
// equals the initial empty _avatarKey and the first call builds an avatar.
void LockScreen::refreshIdentity()
{
    _name->setPlainText(lockName(_state.account().handle()));
    const QString letters = initials();
    const QString photo = _state.media().myAvatarPath().value_or(QString());
    const QString key = letters + QLatin1Char('|') + photo;
    if (key == _avatarKey)
        return;
    _avatarKey = key;
    delete _avatar;
    _avatar = new InitialsAvatar(letters, 44, false, std::nullopt,
        photo.isEmpty() ? std::nullopt : std::optional<QString>(photo), false);
    _avatar->setObjectName(QStringLiteral("lockAvatar"));
    _avatarSlot->layout()->addWidget(_avatar);
}

// Sets everything from the model and the language rather than just what changed, so callers need
// not know what a model step affects and may call it repeatedly.
void LockScreen::refresh()
{
    const L10n l10n = L10n::of(this);
    const std::optional<QString> error = _model.error(l10n);
    _error->setPlainText(error.value_or(QString()));
    _error->setVisible(error.has_value());
    _errorGap->setVisible(error.has_value());
    _controls->setCurrentIndex(_model.phraseMode() ? 1 : 0);
    _biometric->setVisible(_model.showsBiometricButton());
    _biometricGap->setVisible(_model.showsBiometricButton());
    _biometric->setLabel(_model.biometricLabel(l10n), Icon::fingerprint);
    _usePhrase->setLabel(l10n.t("lock_use_phrase"));
    _field->setPlaceholderText(l10n.t("lock_phrase_hint"));
    _field->setEchoMode(_model.phraseShown() ? QLineEdit::Normal : QLineEdit::Password);
    _showPhrase->setText(_model.phraseToggleLabel(l10n));
    _showPhrase->setAccessibleName(_model.phraseToggleLabel(l10n));
    _showPhrase->updateGeometry();
    _phraseUnlock->setLabel(l10n.t("lock_unlock"), Icon::lockOpen);
    _useBiometrics->setText(l10n.t("lock_use_biometrics"));
    _biometric->setBusy(!_model.biometricButtonEnabled());
    _useBiometrics->setVisible(_model.showsUseBiometrics());
    _useBiometricsGap->setVisible(_model.showsUseBiometrics());
}

void LockScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        refresh();
    QWidget::changeEvent(event);
}

bool LockScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The field's done action submits; it runs after the key has been handled, since a match removes
    // this screen (and the field) at once.
    if (watched == _field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The main and the keypad Enter both count; Shift+Enter goes on to the field.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && !(key->modifiers() & Qt::ShiftModifier)) {
            afterThisEvent(this, [this] { submitPhrase(); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
