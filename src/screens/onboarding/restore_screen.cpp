/*
 * Takes a typed recovery phrase and has the state restore the identity from it. The button and the
 * Return key both lead to restore(), where the model admits one run at a time; a coroutine then
 * waits for the state and calls back restoreFailed() or restored(). Failure returns the form to
 * idle with an error row, while success goes to the home screen, completes onboarding and then
 * marks the notice. The widgets' busy and error looks are set from the model in refresh().
 */
#include "screens/onboarding/restore_screen.h"

#include "app/navigator.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

// The field's height limits in text lines; longer text scrolls inside it.
constexpr int kMinLines = 3;
constexpr int kMaxLines = 5;

// Runs one restore and reports to the screen. The arguments are taken by value because the
// coroutine outlives the call that starts it. The screen may be destroyed during the wait, which
// turns the QPointer null, so it must be tested before use.
QCoro::Task<void> restoreFor(QPointer<RestoreScreen> screen, AppState* state, QString text)
{
    const AppState::Text answer = co_await state->restoreFromPhrase(std::move(text));
    if (!screen)
        co_return; // left meanwhile: the identity is restored, nothing else happens
    // A text in the answer is the error; an empty answer means success.
    if (answer) {
        screen->restoreFailed(*answer);
        co_return;
    }
    screen->restored();
    // Goes through the state pointer, not the screen, which restored() has just taken off the
    // routes.
    co_await state->account().markPostRestoreNotice();
}

} // namespace

RestoreScreen::RestoreScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("RestoreScreen"));
    auto* scroll = new ScrollColumn(QMargins(24, 8, 24, 24));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TopBarPage("restore_title", scroll));
    QVBoxLayout* column = scroll->column();
    column->addWidget(new IconOrb(Icon::restore, QColor(0xFF5D3CFF), 64), 0, Qt::AlignLeading);
    column->addSpacing(18);
    column->addWidget(ThemedLabel::keyed("restore_headline", quorvelFont(24, 800), Tone::primary));
    column->addSpacing(10);
    column->addWidget(
        ThemedLabel::keyed("restore_body", quorvelFont(15), Tone::secondary, Qt::AlignLeading, 1.5));
    column->addSpacing(20);

    _field = new QPlainTextEdit;
    _field->setObjectName(QStringLiteral("phrase"));
    _field->setPlaceholderText(L10n().t("restore_hint"));
    // Keeps input methods from capitalising or predicting the words and asks them not to remember
    // what is typed.
    _field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    // Tab moves on to the next control instead of putting a tab character into the phrase.
    _field->setTabChangesFocus(true);
    _field->setFrameShape(QFrame::NoFrame);
    _field->viewport()->setAutoFillBackground(false);
    styleBareField(_field, quorvelFont(16));
    // Measured after styling, so that the limits follow the field's own font. With a line spacing
    // of 20 and a document margin of 4, chrome is 10 and the height stays between 70 and 110.
    const int line = _field->fontMetrics().lineSpacing();
    const int chrome = int(2 * _field->document()->documentMargin()) + 2;
    _field->setMinimumHeight(kMinLines * line + chrome);
    _field->setMaximumHeight(kMaxLines * line + chrome);
    // The text field would handle Return itself and break the line; the filter sees the key first.
    _field->installEventFilter(this);
    _box = new EntryBox(_field, QMargins(12, 8, 12, 8));
    column->addWidget(_box);

    _errorRow = new QWidget;
    auto* errorLayout = new QHBoxLayout(_errorRow);
    errorLayout->setContentsMargins(0, 10, 0, 0);
    errorLayout->setSpacing(8);
    errorLayout->addWidget(new ToneIcon(Icon::errorOutline, Tone::danger, 17), 0, Qt::AlignTop);
    _error = new ThemedLabel(QString(), quorvelFont(13.5), Tone::danger, Qt::AlignLeading, 1.4);
    _error->setObjectName(QStringLiteral("restoreError"));
    errorLayout->addWidget(_error, 1);
    _errorRow->hide();
    column->addWidget(_errorRow);
    column->addSpacing(20);

    _button = new GradientButton(L10n().t("restore_cta"), [this] { restore(); });
    _button->setObjectName(QStringLiteral("restoreButton"));
    column->addWidget(_button);
    column->addSpacing(14);
    auto* badge = new SecureBadge(L10n().t("keys_on_device"));
    badge->setObjectName(QStringLiteral("keys_on_device"));
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addStretch();
    refresh();
}

// The model keeps the state's answer as it came; it is turned into the reader's language here, at
// each call. Without an error the lookup gets an empty string.
QString RestoreScreen::errorText() const
{
    return statetexts::shown(L10n::of(this), _model.error().value_or(QString()));
}

void RestoreScreen::refresh()
{
    _button->setBusy(_model.busy());
    _box->setErrorBorder(_model.borderIsError());
    _error->setPlainText(errorText());
    _errorRow->setVisible(_model.error().has_value());
}

// A second press during a run ends at begin() and changes nothing. The text is copied at the
// start, so later edits do not reach the running restore.
void RestoreScreen::restore()
{
    if (!_model.begin())
        return;
    _field->clearFocus();
    refresh();
    runOnState(_state, restoreFor(QPointer<RestoreScreen>(this), &_state, _field->toPlainText()));
}

// Ends the busy state, so the user can correct the phrase and try again.
void RestoreScreen::restoreFailed(const QString& answer)
{
    _model.fail(answer);
    refresh();
}

void RestoreScreen::restored()
{
    // Busy stays on: the screen is on its way out. The home route goes in before onboarding is
    // marked complete, so the root does not build a home screen of its own under this one.
    if (Navigator* navigator = Navigator::of(this))
        navigator->replaceAll(makeHomeScreen(_state), pageRoute(QStringLiteral("home")));
    _state.account().completeOnboarding();
}

bool RestoreScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The field's done action: Return restores (Shift+Return still breaks the line).
    if (watched == _field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Covers both the main Return key and the keypad's Enter. Returning true keeps the line
        // break out of the field, even when restore() does nothing because a run is under way.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && !(key->modifiers() & Qt::ShiftModifier)) {
            restore();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RestoreScreen::changeEvent(QEvent* event)
{
    // The constructor took its texts from a default L10n, so they are set again once the screen
    // gets a parent, and at each change of language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange) {
        const L10n l10n = L10n::of(this);
        _button->setLabel(l10n.t("restore_cta"), std::nullopt);
        _field->setPlaceholderText(l10n.t("restore_hint"));
    }
    QWidget::changeEvent(event);
}
