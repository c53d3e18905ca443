/*
 * Runs identity creation on a two-page stack: page 0 is the progress view, page 1 holds the new ID
 * and the handle form. The first show event queues start(), which sets off the delay timer and the
 * key generation together. Their two endings are recorded in _progress and followed by refresh(),
 * which picks the page and fills in the result. Account changes lead to refresh() as well, so it
 * must give the right picture whenever it is called. The button and the Return key both go to
 * submit(), which hands the handle to the account before pushing the recovery phrase screen.
 */
#include "screens/settings/identity_screen.h"

#include "app/navigator.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/onboarding/recovery_phrase_screen.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "widgets/glass.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

QFont capsLabelFont()
{
    return quorvelFont(11, 700, 1.2);
}

// The progress view: a ring around the key orb and the two lines below it.
class GeneratingView : public QWidget {
public:
    GeneratingView()
    {
        setObjectName(QStringLiteral("generating"));
        auto* layout = new QVBoxLayout(this);
        layout->addStretch();
        auto* ring = new SpinnerRing;
        auto* orb = new IconOrb(Icon::key, QColor(0xFF1976F3), 62, ring);
        // Centres the orb in the ring by hand, as the ring has no layout: (96 - 62) / 2 = 17 on
        // each side.
        orb->setGeometry(17, 17, 62, 62);
        layout->addWidget(ring, 0, Qt::AlignHCenter);
        layout->addSpacing(28);
        layout->addWidget(
            ThemedLabel::keyed("generating_keypair", quorvelFont(18, 700), Tone::primary, Qt::AlignCenter));
        layout->addSpacing(8);
        layout->addWidget(
            ThemedLabel::keyed("generating_note", quorvelFont(14), Tone::muted, Qt::AlignCenter, 1.5));
        layout->addStretch();
    }

private:
    // A 96-px circular progress indicator in the cyan colour, stroke 2.5, turning on the app clock.
    class SpinnerRing : public QWidget {
    public:
        SpinnerRing()
        {
            setFixedSize(96, 96);
            // The tick only asks for a repaint, about 60 times a second. The angles come from the
            // clock, so late or dropped ticks make the motion coarser but not slower.
            _timer.startRepeating(16, [this] { update(); });
        }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const qint64 ms = Clock::instance().monotonicMs();
            // One turn takes 1400 ms. The value is negative because Qt counts positive angles
            // counter-clockwise from three o'clock: at 350 ms the start is -90 degrees, which is
            // six o'clock.
            const double start = -double(ms % 1400) / 1400 * 360;
            // The arc grows from 90 to 270 degrees and back in 2800 ms: the sine is 0 at 0 ms, 1
            // at 1400 ms and 0 again at 2800 ms. That period is exactly two turns, so neither
            // angle jumps when its modulo wraps.
            const double sweep = 90 + 180 * std::abs(std::sin(double(ms % 2800) / 2800 * 3.14159265));
            p.setPen(QPen(QColor(0xFF00D9E8), 2.5, Qt::SolidLine, Qt::RoundCap));
            // The rectangle is inset by half the 2.5 pen width, leaving 96 - 2.5 = 93.5, so the
            // stroke is not cut off at the widget's edge. drawArc takes sixteenths of a degree,
            // hence the factor 16.
            p.drawArc(QRectF(1.25, 1.25, 93.5, 93.5), int(start * 16), int(-sweep * 16));
        }

    private:
        Timer _timer;
    };
};

// A free function with the guarded pointer as a by-value parameter, so the pointer lives in the
// coroutine frame and reads null if the screen is destroyed during the await. No outcome is passed
// on: refresh() recognises failure by the missing local identity.
QCoro::Task<void> generateFor(QPointer<IdentityScreen> screen, AppState* state)
{
    co_await state->generateIdentity();
    if (screen)
        screen->generationFinished();
}

} // namespace

IdentityScreen::IdentityScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("IdentityScreen"));
    _pages = new QStackedWidget;
    auto* page = new TopBarPage("your_identity", _pages);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    auto* generating = new QWidget;
    auto* generatingLayout = new QVBoxLayout(generating);
    generatingLayout->setContentsMargins(24, 8, 24, 24);
    generatingLayout->addWidget(new GeneratingView);
    // Must be added before the result page, because refresh() selects the pages by index: 0 for
    // progress, 1 for the result.
    _pages->addWidget(generating);

    auto* scroll = new ScrollColumn(QMargins(24, 8, 24, 24));
    scroll->setObjectName(QStringLiteral("created"));
    QVBoxLayout* column = scroll->column();
    column->addWidget(
        new RoundGlow(new IconOrb(Icon::shieldCheck, QColor(0xFF00E5A0), 76), QColor(0xFF00E5A0), 76), 0,
        Qt::AlignHCenter);
    column->addSpacing(4);
    column->addWidget(
        ThemedLabel::keyed("identity_created", quorvelFont(26, 800), Tone::primary, Qt::AlignCenter));
    column->addSpacing(8);
    column->addWidget(
        ThemedLabel::keyed("identity_created_body", quorvelFont(15), Tone::secondary, Qt::AlignCenter, 1.4));
    column->addSpacing(22);

    // The ID card.
    auto* idBody = new QWidget;
    auto* idColumn = new QVBoxLayout(idBody);
    idColumn->setContentsMargins(0, 0, 0, 0);
    idColumn->setSpacing(8);
    idColumn->addWidget(ThemedLabel::keyed("your_quorvel_id", capsLabelFont(), Tone::muted));
    _shownId = new ThemedLabel(QString(), quorvelFont(20, 700), Tone::primary);
    _shownId->setObjectName(QStringLiteral("shownId"));
    _shownId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* idRow = new QHBoxLayout;
    idRow->addWidget(_shownId, 1);
    idRow->addWidget(new ToneIcon(Icon::qrCode, Tone::cyan, 24), 0, Qt::AlignVCenter);
    idColumn->addLayout(idRow);
    auto* badge = new SecureBadge(L10n().t("key_stored_here"));
    badge->setObjectName(QStringLiteral("key_stored_here"));
    idColumn->addWidget(badge);
    _failed = ThemedLabel::keyed("identity_failed", quorvelFont(12.5), Tone::danger);
    _failed->setObjectName(QStringLiteral("generationFailed"));
    _failed->hide();
    idColumn->addWidget(_failed);
    column->addWidget(new GlassCard(idBody, QMargins(20, 18, 20, 18), 22, QColor(0xFF00D9E8), true));
    column->addSpacing(16);

    // The handle card.
    auto* handleBody = new QWidget;
    auto* handleColumn = new QVBoxLayout(handleBody);
    handleColumn->setContentsMargins(0, 0, 0, 0);
    handleColumn->setSpacing(8);
    handleColumn->addWidget(ThemedLabel::keyed("identity_handle_label", capsLabelFont(), Tone::muted));
    handleColumn->addWidget(ThemedLabel::keyed("identity_handle_body", quorvelFont(13), Tone::secondary));
    handleColumn->addSpacing(4);
    auto* colon = new ThemedLabel(QStringLiteral(":"), quorvelFont(22, 800), Tone::cyan);
    colon->setWordWrap(false);
    _field = new QLineEdit;
    _field->setObjectName(QStringLiteral("handle"));
    _field->setPlaceholderText(L10n().t("identity_handle_hint"));
    _field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    styleBareField(_field, quorvelFont(18, 700));
    // textEdited fires for the user's typing but not for setText(), so a refusal stays on show
    // until the user changes the handle.
    connect(_field, &QLineEdit::textEdited, this, [this] {
        if (!errorText().isEmpty())
            setError(std::nullopt);
    });
    connect(_field, &QLineEdit::returnPressed, this, [this] { submit(); });
    auto* entry = new QWidget;
    auto* entryRow = new QHBoxLayout(entry);
    entryRow->setContentsMargins(0, 0, 0, 0);
    entryRow->setSpacing(6);
    entryRow->addWidget(colon);
    entryRow->addWidget(_field, 1);
    _entryBox = new EntryBox(entry, QMargins(14, 10, 14, 10));
    handleColumn->addWidget(_entryBox);
    _error = new ThemedLabel(QString(), quorvelFont(12.5), Tone::danger);
    _error->setObjectName(QStringLiteral("handleError"));
    _error->hide();
    handleColumn->addWidget(_error);
    column->addWidget(new GlassCard(handleBody, QMargins(20, 18, 20, 18), 22));
    column->addSpacing(22);

    _continue = new GradientButton(
        L10n().t("backup_recovery"), [this] { submit(); }, false, Icon::arrowForward);
    _continue->setObjectName(QStringLiteral("continue"));
    column->addWidget(_continue);
    column->addStretch();
    _pages->addWidget(scroll);

    _changes = _state.changes().subscribe(
        ChangeFilter{ChangeKind::account, {}}, [this](const StateChangeBatch&) { refresh(); });
    // Sets the page, the ID and the button's action before the first show. It uses _pages,
    // _shownId, _failed and _continue, so it has to stay after all of them are built.
    refresh();
}

IdentityScreen::~IdentityScreen() = default;

void IdentityScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Show events come again whenever the screen is hidden and shown, for example on returning to
    // it. Without this flag a second one would generate another identity.
    if (_started)
        return;
    _started = true;
    // After the first frame.
    QMetaObject::invokeMethod(
        this, [this] { start(); }, Qt::QueuedConnection);
}

void IdentityScreen::start()
{
    // Both start together; the progress view stays until both have ended.
    _delay.start(IdentityProgress::kMinimumMs, [this] { delayFinished(); });
    // The guarded pointer is needed because generation can outlast the screen.
    runOnState(_state, generateFor(QPointer<IdentityScreen>(this), &_state));
}

// Whichever of this and delayFinished() comes second turns the page. With the 1.4 s minimum, keys
// ready after 300 ms wait for the delay, while keys that take 3 s turn the page from here.
void IdentityScreen::generationFinished()
{
    _progress.generationDone();
    refresh();
}

void IdentityScreen::delayFinished()
{
    _progress.delayDone();
    refresh();
}

void IdentityScreen::refresh()
{
    _pages->setCurrentIndex(_progress.generating() ? 0 : 1);
    _shownId->setPlainText(_state.account().shownAccountId().value_or(QString()));
    // Generation that ended without an identity (the keychain or the database refused) leaves nothing
    // to continue with: say so instead of offering a phrase that does not exist.
    const bool failed = !_progress.generating() && !_state.account().localIdentity();
    // The missing identity counts as failure only after generating has ended; until then it is
    // simply not made yet.
    _failed->setVisible(failed);
    // The action is set again on each refresh, so if an account change later brings an identity,
    // the button gets its action back.
    if (failed)
        _continue->setOnTap({});
    else
        _continue->setOnTap([this] { submit(); });
}

QString IdentityScreen::errorText() const
{
    // isHidden() tells whether the label itself was hidden. isVisible() would also be false while
    // the screen or a parent is not on show, and would lose a standing error.
    return _error->isHidden() ? QString() : _error->plainText();
}

QString IdentityScreen::shownIdText() const
{
    return _shownId->plainText();
}

void IdentityScreen::setError(const std::optional<QString>& error)
{
    // With no error the text is emptied as well as hidden, so no old message remains in the label.
    _error->setPlainText(statetexts::shown(L10n::of(this), error.value_or(QString())));
    _error->setVisible(error.has_value());
}

void IdentityScreen::submit()
{
    // Return in the field and outside callers can get here without the button, so the progress
    // state is checked again.
    if (_progress.generating())
        return;
    // An empty result means the handle was accepted. Otherwise it holds the reason, which goes
    // under the field and keeps the user on this screen.
    const AppState::Text refused = _state.account().setHandle(_field->text());
    if (refused) {
        setError(refused);
        return;
    }
    // Without a navigator above this widget nothing is pushed, though the handle has been accepted
    // by then.
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new RecoveryPhraseScreen(_state), pageRoute(QStringLiteral("recovery")));
}

void IdentityScreen::changeEvent(QEvent* event)
{
    // These two texts are set as finished strings, so they have to be fetched again on a language
    // change. The constructor used a default L10n; a parent change repeats the lookup from the
    // widget's new place.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange) {
        const L10n l10n = L10n::of(this);
        _continue->setLabel(l10n.t("backup_recovery"), Icon::arrowForward);
        _field->setPlaceholderText(l10n.t("identity_handle_hint"));
    }
    QWidget::changeEvent(event);
}
