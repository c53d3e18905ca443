/*
 * Shows one page built from three stacks (orb, number area, action button) whose current pages
 * depend on two values: the verified mark, read from the trust state, and the progress of the
 * number. The constructor builds the widgets, subscribes to state changes, and starts the
 * computation, which ends in another refresh. The buttons only write the mark; refresh alone turns
 * the state into what is seen.
 */
#include "screens/conversation/safety_number_screen.h"

#include "models/conversation.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/link_models.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/glass.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

const QColor kGreen(0xFF00E5A0u);
const QColor kCyan(0xFF00D9E8u);

// Null when no conversation has this contact id. The pointer leads into the book's own entries, so
// the constructor uses it on the spot and keeps only the account.
const Conversation* conversationOf(const AppState& state, const QString& id)
{
    for (const Conversation& c : state.conversations().all()) {
        if (c.contact.id == id)
            return &c;
    }
    return nullptr;
}

// A stack that is as tall as its current page only.
class FitStack : public QStackedWidget {
public:
    // QStackedWidget's own hint covers its largest page, which would leave a gap under a smaller
    // one. Because this hint changes with the page, refresh calls updateGeometry after switching.
    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint() : QSize();
    }
};

} // namespace

SafetyNumberScreen::SafetyNumberScreen(AppState& state, QString conversationId, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _conversationId(std::move(conversationId))
{
    setObjectName(QStringLiteral("SafetyNumberScreen"));
    const Conversation* conversation = conversationOf(_state, _conversationId);
    if (conversation)
        _account = conversation->contact.accountId;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(backTopBar(
        this, ThemedLabel::keyed("safety_title", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary)));
    auto* scroll = new ScrollColumn(QMargins(24, 16, 24, 32), 560);
    QVBoxLayout* column = scroll->column();
    column->setSpacing(16);
    layout->addWidget(scroll, 1);

    // Page 0 is the unverified orb, page 1 the verified one; refresh picks them by index.
    _orbs = new FitStack;
    _orbs->addWidget(new IconOrb(Icon::shieldCheckOutline, kCyan, 84));
    _orbs->addWidget(new IconOrb(Icon::shieldCheck, kGreen, 84));
    column->addWidget(_orbs, 0, Qt::AlignHCenter);
    _name = new ThemedLabel(
        conversation ? _state.conversations().contactDisplay(conversation->contact) : QString(),
        quorvelFont(20, 800), Tone::primary, Qt::AlignCenter);
    _name->setObjectName(QStringLiteral("contactName"));
    column->addWidget(_name);
    _explanation = new ThemedLabel(QString(), quorvelFont(14), Tone::secondary, Qt::AlignCenter, 1.4);
    _explanation->setObjectName(QStringLiteral("explanation"));
    _explanation->setWordWrap(true);
    column->addWidget(_explanation);

    // The pages must be added in the order of NumberState (computing 0, none 1, shown 2), since
    // refresh uses the enum's value as the index.
    _area = new FitStack;
    auto* spinnerBox = new QWidget;
    auto* spinnerRow = new QHBoxLayout(spinnerBox);
    spinnerRow->addWidget(new ArcSpinner(kCyan, 24, 2.5), 0, Qt::AlignCenter);
    _area->addWidget(spinnerBox);
    auto* none = new QWidget;
    auto* noneRow = new QHBoxLayout(none);
    noneRow->setContentsMargins(0, 0, 0, 0);
    noneRow->setSpacing(12);
    noneRow->addWidget(
        new GlyphView(deviceparts::Glyph::hourglass, QuorvelTokens::of(this).textSecondary, 24), 0,
        Qt::AlignTop);
    auto* noneText = ThemedLabel::keyed("safety_no_number", quorvelFont(13.5), Tone::secondary);
    noneText->setObjectName(QStringLiteral("noNumber"));
    noneText->setWordWrap(true);
    noneRow->addWidget(noneText, 1);
    _area->addWidget(new GlassCard(none, QMargins(18, 16, 18, 16), 20));
    _number = new QLabel;
    _number->setObjectName(QStringLiteral("number"));
    _number->setAlignment(Qt::AlignCenter);
    _number->setFont(deviceparts::monoFont(16, 600, 1));
    _number->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _card = new GlassCard(_number, QMargins(12, 18, 12, 18), 22);
    _area->addWidget(_card);
    column->addWidget(_area);

    // Page 0 is an empty widget for when there is nothing to mark, page 1 sets the mark and page 2
    // clears it. refresh and actionButton rely on this order.
    _actions = new FitStack;
    _actions->addWidget(new QWidget);
    auto* mark = new GradientButton(
        QString(),
        [this] {
            if (_account)
                _state.trust().setVerified(*_account, true);
        },
        false, Icon::check, 56);
    mark->setObjectName(QStringLiteral("markVerified"));
    _mark = mark;
    _actions->addWidget(mark);
    auto* clear = new GradientOutlineButton(
        QString(),
        [this] {
            if (_account)
                _state.trust().setVerified(*_account, false);
        },
        Icon::error);
    clear->setObjectName(QStringLiteral("clearVerified"));
    _clear = clear;
    _actions->addWidget(clear);
    column->addWidget(_actions);
    // Both buttons are made without text; their labels come from here.
    _wording.add([this](const L10n& l10n) {
        _mark->setLabel(l10n.t("safety_mark"), Icon::check);
        _clear->setLabel(l10n.t("safety_clear"));
    });
    column->addStretch(1);

    // Subscribed only now, because refresh touches all the widgets made above.
    _changes = _state.changes().subscribe(
        screenchanges::safetyNumber(), [this](const StateChangeBatch&) { refresh(); });
    // Puts the page in its computing state, with the spinner, before the work starts. Without an
    // account compute never suspends and goes straight on to the text for no number.
    refresh();
    runOnState(_state, compute());
}

void SafetyNumberScreen::changeEvent(QEvent* event)
{
    _wording.follow(event);
    QWidget::changeEvent(event);
}

SafetyNumberScreen::~SafetyNumberScreen()
{
    // Ends the subscription before any member is destroyed, so that no change can call refresh on
    // a page that is half gone.
    _changes.reset();
}

QCoro::Task<void> SafetyNumberScreen::compute()
{
    // The page may be closed while the number is being computed. After the wait no member may be
    // touched until this pointer has been checked.
    QPointer<SafetyNumberScreen> self(this);
    std::optional<QString> number;
    if (_account && !_account->isEmpty()) {
        auto computing = _state.computeSafetyNumber(*_account);
        number = co_await std::move(computing);
    }
    if (!self)
        co_return;
    // Only a result of exactly 60 characters is shown; a missing account, an empty result or
    // another length all end in the none state.
    if (number && number->size() == 60) {
        _number->setText(safetyview::grouped(*number));
        _numberState = NumberState::shown;
    } else {
        _numberState = NumberState::none;
    }
    refresh();
}

QString SafetyNumberScreen::shownNumber() const
{
    return _numberState == NumberState::shown ? _number->text() : QString();
}

QWidget* SafetyNumberScreen::actionButton() const
{
    // The empty page 0 is not an action, so it gives null.
    return _actions->currentWidget() == _mark || _actions->currentWidget() == _clear
        ? _actions->currentWidget()
        : nullptr;
}

void SafetyNumberScreen::refresh()
{
    const bool verified = _state.trust().isVerified(_account);
    _orbs->setCurrentIndex(verified ? 1 : 0);
    _explanation->setKey(verified ? "safety_verified" : "safety_compare");
    _area->setCurrentIndex(int(_numberState));
    // Empty at first, so the first refresh sets accent and glow whatever the mark is; later ones
    // touch the card only when the mark changes.
    if (_shownVerified != verified) {
        _shownVerified = verified;
        _card->setAccent(verified ? std::optional<QColor>(kGreen) : std::nullopt);
        _card->setGlow(verified);
    }
    // The number is a plain QLabel, so its text colour is taken from the theme's tokens at each
    // refresh.
    QPalette palette = _number->palette();
    palette.setColor(QPalette::WindowText, QuorvelTokens::of(this).textPrimary);
    _number->setPalette(palette);
    // Without a shown number there is no button, even for a verified contact: none gives page 0,
    // shown and unverified gives 1, shown and verified gives 2. The orb and explanation follow the
    // mark alone.
    _actions->setCurrentIndex(_numberState != NumberState::shown ? 0 : (verified ? 2 : 1));
    _orbs->updateGeometry();
    _area->updateGeometry();
    _actions->updateGeometry();
}
