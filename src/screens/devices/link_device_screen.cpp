/*
 * Holds the two ends of linking a device: a page that shows a code and waits, and a page that
 * scans or takes a pasted code and sends the link. On the first, start() fetches the code and
 * starts the timer, tick() leads to poll(), and refresh() brings the widgets in line with the
 * state after each step. On the second, onCodes() settles on one code, and the page then closes
 * with an error or asks the user to compare the short codes; only a yes reaches send(). The full
 * code contains the link key, so the first page takes it off the clipboard and the second out of
 * its paste field.
 */
#include "screens/devices/link_device_screen.h"

#include "app/state_texts.h"
#include "core/clock.h"
#include "screens/devices/device_parts.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"
#include "widgets/quorvel_qr.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

const QColor kPurple(0xFFB62BFFu);
const QColor kCyan(0xFF00D9E8u);
const QColor kDanger(0xFFF04455u);

// The code on white: a 16 px margin around it, 20 px corners and a purple glow.
class QrBox : public QWidget {
public:
    explicit QrBox(QWidget* qr)
    {
        setObjectName(QStringLiteral("qrBox"));
        // The code is 240 px, with 16 px of white and 12 px of glow on each side: 240 + 32 + 24 =
        // 296.
        setFixedSize(240 + 32 + 24, 240 + 32 + 24);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12 + 16, 12 + 16, 12 + 16, 12 + 16);
        layout->addWidget(qr, 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(12, 12, -12, -12);
        // Six faint boxes, the widest first. They overlap most next to the white box, so the glow
        // is strongest there and fades outward. The widest reaches 6 × 2 = 12 px, just the room
        // left around the box, and the radius grows by the same amount to keep the corners
        // parallel.
        for (int i = 6; i >= 1; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(kPurple, 0.05));
            p.drawRoundedRect(box.adjusted(-i * 2, -i * 2, i * 2, i * 2), 20 + i * 2, 20 + i * 2);
        }
        // White goes on last, over the glow; the pen is still off from the loop, so the box has no
        // outline.
        p.setBrush(Qt::white);
        p.drawRoundedRect(box, 20, 20);
    }
};

// A box of the raised surface with a hairline border and 14 px corners.
class NoteBox : public QWidget {
public:
    explicit NoteBox(QWidget* child)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(14, 12, 14, 12);
        layout->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(tokens.hairline, 1));
        p.setBrush(tokens.raised);
        // The half pixel puts the 1 px border on pixel centres, so it is drawn sharp and stays
        // inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
};

// Returns a wrapping label without a parent; the layout it is added to gives it one.
QLabel* plainLabel(const QString& text, const QFont& font, Qt::Alignment alignment = Qt::AlignCenter)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(alignment);
    return label;
}

// Changes a copy of the label's palette, so its other colours stay. WindowText is the role a
// QLabel draws its text with.
void setColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QPushButton* purpleOutlineButton(const QString& text)
{
    auto* button = new QPushButton(QStringLiteral("\u21BB  ") + text);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(quorvelFont(15, 700));
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: #B62BFF; background: transparent; "
                       "border: 1.5px solid rgba(182,43,255,0.6); border-radius: 14px; "
                       "padding: 12px 20px; } QPushButton:focus { border-color: #00D9E8; }"));
    return button;
}

} // namespace

// ---- LinkDeviceScreen

LinkDeviceScreen::LinkDeviceScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _timer(std::make_unique<Timer>())
{
    setObjectName(QStringLiteral("LinkDeviceScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(backTopBar(
        this, ThemedLabel::keyed("link_new_title", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary)));
    // Sized to fit a laptop's window (1280 × 800 less its title bar), the note included.
    auto* scroll = new ScrollColumn(QMargins(24, 8, 24, 24), kCodeBesideWidth - 48);
    QVBoxLayout* column = scroll->column();
    column->setSpacing(8);
    layout->addWidget(scroll, 1);

    auto* intro = new QWidget;
    auto* introColumn = new QVBoxLayout(intro);
    introColumn->setContentsMargins(0, 0, 0, 0);
    introColumn->setSpacing(8);
    auto* scanThis = new GradientText(QString(), quorvelFont(17, 800), Qt::AlignCenter);
    // The label starts empty. Texts that are not keyed labels are registered here, and
    // changeEvent() passes language changes on to the list.
    _wording.add([scanThis](const L10n& l10n) { scanThis->setText(l10n.t("link_scan_from_primary")); });
    introColumn->addWidget(scanThis);
    auto* how
        = ThemedLabel::keyed("link_scan_from_primary_how", quorvelFont(13), Tone::muted, Qt::AlignCenter);
    how->setWordWrap(true);
    introColumn->addWidget(how);
    column->addWidget(new GlassCard(intro, QMargins(20, 14, 20, 14), 22, kPurple));

    // Empty until start() has the code; refresh() keeps the box hidden until then.
    _qr = new QuorvelQr(QString(), 240, Qt::black);
    _qr->setObjectName(QStringLiteral("linkQr"));
    _qrBox = new QrBox(_qr);
    // The code and its words stand below the QR, or beside it where the window is wide enough (a
    // laptop's window is not tall enough for both, in the languages of taller lines).
    _codePair = new QBoxLayout(QBoxLayout::TopToBottom);
    _codePair->setSpacing(8);
    _codePair->addWidget(_qrBox, 0, Qt::AlignHCenter);
    column->addLayout(_codePair);

    // The short code the other device must show before it sends anything.
    _matchRow = new QWidget;
    _matchRow->setObjectName(QStringLiteral("matchRow"));
    auto* matchColumn = new QVBoxLayout(_matchRow);
    matchColumn->setContentsMargins(0, 0, 0, 0);
    matchColumn->setSpacing(4);
    auto* prompt
        = ThemedLabel::keyed("link_match_prompt", quorvelFont(13, 600), Tone::secondary, Qt::AlignCenter);
    prompt->setWordWrap(true);
    matchColumn->addWidget(prompt);
    _matchCode = plainLabel(QString(), deviceparts::monoFont(30, 800, 6));
    _matchCode->setObjectName(QStringLiteral("matchCode"));
    _matchCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    matchColumn->addWidget(_matchCode);
    // A desktop rarely has a camera to scan with: the code goes across as text.
    _copy = purpleOutlineButton(QString());
    _wording.add([this](const L10n& l10n) { _copy->setText(l10n.t("link_copy_code")); });
    _copy->setObjectName(QStringLiteral("copyCode"));
    connect(_copy, &QAbstractButton::clicked, this, &LinkDeviceScreen::copyCode);
    matchColumn->addSpacing(6);
    matchColumn->addWidget(_copy, 0, Qt::AlignHCenter);
    // The copied text is the QR's whole content, link key included: said before anyone copies it.
    auto* copyWarning
        = ThemedLabel::keyed("link_copy_warning", quorvelFont(12.5), Tone::muted, Qt::AlignCenter);
    copyWarning->setObjectName(QStringLiteral("copyWarning"));
    copyWarning->setWordWrap(true);
    matchColumn->addSpacing(4);
    matchColumn->addWidget(copyWarning);
    _codePair->addWidget(_matchRow, 1);

    _waitingRow = new QWidget;
    auto* waitingLine = new QHBoxLayout(_waitingRow);
    waitingLine->setContentsMargins(0, 0, 0, 0);
    waitingLine->setSpacing(10);
    waitingLine->addStretch(1);
    waitingLine->addWidget(new ArcSpinner(kCyan, 16, 2));
    auto* waiting = new GradientText(QString(), quorvelFont(15, 700), Qt::AlignLeading);
    _wording.add([waiting](const L10n& l10n) { waiting->setText(l10n.t("link_waiting")); });
    waiting->setObjectName(QStringLiteral("waiting"));
    waitingLine->addWidget(waiting);
    waitingLine->addStretch(1);
    column->addWidget(_waitingRow);
    // Takes the place of the waiting row when there is something else to say, such as an error;
    // refresh() shows one or the other.
    _lineText = plainLabel(QString(), quorvelFont(13));
    _lineText->setObjectName(QStringLiteral("waitingLine"));
    column->addWidget(_lineText);

    _status = plainLabel(QString(), quorvelFont(12));
    _status->setObjectName(QStringLiteral("linkStatus"));
    column->addWidget(_status);

    _regenerate = purpleOutlineButton(QString());
    _wording.add([this](const L10n& l10n) { _regenerate->setText(l10n.t("link_regenerate")); });
    _regenerate->setObjectName(QStringLiteral("regenerate"));
    connect(_regenerate, &QAbstractButton::clicked, this, &LinkDeviceScreen::regenerate);
    column->addWidget(_regenerate, 0, Qt::AlignHCenter);

    auto* note = new QWidget;
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(10);
    noteRow->addWidget(new ToneIcon(Icon::lock, Tone::mint, 18), 0, Qt::AlignTop);
    auto* noteText = ThemedLabel::keyed("link_key_note", quorvelFont(12.5), Tone::muted);
    noteText->setWordWrap(true);
    noteRow->addWidget(noteText, 1);
    auto* keyNote = new NoteBox(note);
    keyNote->setObjectName(QStringLiteral("keyNote"));
    column->addWidget(keyNote);
    column->addStretch(1);

    // refresh() reads the short code and the link status from the state, so changes there have to
    // lead back to it.
    _changes = _state.changes().subscribe(
        ChangeFilter{ChangeKind::devices | ChangeKind::account | ChangeKind::connection, {}},
        [this](const StateChangeBatch&) { refresh(); });
    // Set once all widgets exist. refresh() touches nearly all of them, so changeEvent() must not
    // call it earlier.
    _built = true;
    refresh();
    // After the first frame, so that the page stands before the code is drawn.
    QMetaObject::invokeMethod(
        this, [this] { runOnState(_state, start(false)); }, Qt::QueuedConnection);
}

void LinkDeviceScreen::resizeEvent(QResizeEvent* event)
{
    const bool beside = width() >= kCodeBesideWidth;
    // Acts only when the arrangement flips, so an ordinary resize does not set up the pair again.
    if (beside != (_codePair->direction() == QBoxLayout::LeftToRight)) {
        _codePair->setDirection(beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        _codePair->setSpacing(beside ? 20 : 8);
        // Side by side, both parts are centred by height. Stacked, the QR is centred by width,
        // while the words get no alignment and so keep the full width to wrap in.
        _codePair->setAlignment(_qrBox, beside ? Qt::AlignVCenter : Qt::AlignHCenter);
        _codePair->setAlignment(_matchRow, beside ? Qt::AlignVCenter : Qt::Alignment());
    }
    QWidget::resizeEvent(event);
}

// The registered texts follow the event by themselves. The waiting line, the error and the status
// are worded in refresh(), so that has to run again too.
void LinkDeviceScreen::changeEvent(QEvent* event)
{
    _wording.follow(event);
    if (_built && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        refresh();
    QWidget::changeEvent(event);
}

// Every way of leaving the page ends here: the polling stops, the copied code is cleared and an
// unfinished link is cancelled. Once poll() has set _linked, the link is left alone.
LinkDeviceScreen::~LinkDeviceScreen()
{
    _timer->stop();
    forgetCopiedCode();
    // Forgotten in memory only: opening the screen again shows the same code.
    if (!_linked)
        _state.devices().cancelDeviceLink();
}

// Fetches the code and starts polling for its answer. Opening the page passes false; regenerate()
// passes true to ask for a new code. The ticks and the error of an earlier round are dropped
// first, so the new one does not begin as failed.
QCoro::Task<void> LinkDeviceScreen::start(bool fresh)
{
    QPointer<LinkDeviceScreen> self(this);
    _ticks.reset();
    _error.reset();
    auto beginning = _state.devices().beginDeviceLink(fresh);
    const QString qr = co_await std::move(beginning);
    if (!self)
        co_return;
    // Stored before the timer starts, because tick() does nothing while this text is empty.
    _qrText = qr;
    _qr->setData(qr);
    // The callback holds a bare this; the destructor stops the timer before any member goes.
    _timer->startRepeating(linking::kPollMs, [this] { tick(); });
    refresh();
}

void LinkDeviceScreen::tick()
{
    // The empty check comes first, so beats without a code are not counted by _ticks, which
    // otherwise decides whether this beat goes on to a poll.
    if (_qrText.isEmpty() || !_ticks.tick())
        return;
    // Redrawn on the beat itself, since the waiting line can turn stale with no change in the
    // state to announce it.
    refresh();
    runOnState(_state, poll());
}

// Asks once how the link stands. A completed link leads to the home screen, an error stops the
// timer, and anything else leaves the next beat to ask again.
QCoro::Task<void> LinkDeviceScreen::poll()
{
    QPointer<LinkDeviceScreen> self(this);
    auto polling = _state.devices().pollDeviceLink();
    const OwnDevices::DeviceLinkPoll answer = co_await std::move(polling);
    if (!self)
        co_return;
    // Told to _ticks before the answer is read, so the poll counts as done whichever way it went.
    _ticks.pollDone();
    if (answer.completed) {
        _timer->stop();
        forgetCopiedCode();
        // Set before the routes are replaced: that can destroy this screen, and its destructor
        // would otherwise cancel the link that was just made.
        _linked = true;
        _state.core().log(QStringLiteral("device"), QStringLiteral("link_nav_home"));
        // The home screen replaces every route before onboarding is marked done, so the root does
        // not build a home screen of its own under it.
        Navigator* navigator = Navigator::of(this);
        // Taken as a local because replaceAll() may destroy this screen, after which _state could
        // no longer be reached through it.
        AppState& state = _state;
        if (navigator)
            navigator->replaceAll(makeHomeScreen(state), pageRoute(QStringLiteral("home")));
        // Runs without a navigator too: the link is made, whether or not a page could be shown.
        state.account().completeOnboarding();
        co_return;
    }
    if (answer.error) {
        // The text may be empty; it still counts as an error, and refresh() then shows a general
        // message.
        _error = *answer.error;
        _ticks.markFailed();
        // Polling stops until the user regenerates.
        _timer->stop();
    }
    refresh();
}

void LinkDeviceScreen::copyCode()
{
    if (_qrText.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(_qrText);
    // Remembered so that forgetCopiedCode() can tell this text from anything copied later.
    _copied = _qrText;
    showQuorvelSnack(this, L10n::of(this).t("link_code_copied"), SnackKind::success);
}

void LinkDeviceScreen::forgetCopiedCode()
{
    // The code holds the link key: it does not stay on the clipboard once this screen is done with it.
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard belongs to the whole desktop, so it is cleared only while it still holds this
    // code; what the user has copied since stays.
    if (!_copied.isEmpty() && clipboard->text() == _copied)
        clipboard->clear();
    _copied.clear();
}

// Drops the current code and asks for a new one. The timer stops before the link is cancelled, so
// no further beat polls for a link that is being given up; start() sets it going again once the
// new code is there.
void LinkDeviceScreen::regenerate()
{
    forgetCopiedCode();
    _timer->stop();
    _state.devices().cancelDeviceLink();
    runOnState(_state, start(true));
}

// Sets what the page shows from the members and the state. It keeps nothing between calls, so the
// timer, the subscription and the events can call it as often as they like.
void LinkDeviceScreen::refresh()
{
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    _qrBox->setVisible(!_qrText.isEmpty());
    // The short code is looked up only when there is a QR to go with it. Without one the whole
    // match row is hidden, the copy button and its warning included.
    const std::optional<QString> code = _qrText.isEmpty() ? std::nullopt : _state.devices().linkFingerprint();
    _matchRow->setVisible(code.has_value());
    _matchCode->setText(code.value_or(QString()));
    setColor(_matchCode, tokens.textPrimary);

    const L10n l10n = L10n::of(this);
    // An error without words becomes the general link_failed text, while no error at all stays
    // nullopt. So an empty string and nullopt lead to different lines here.
    const linking::WaitingLine line = linking::waitingLine(
        _error && _error->isEmpty() ? std::optional<QString>(l10n.t("link_failed")) : _error, _ticks.stale(),
        l10n);
    // The spinner row and the text line take turns: Kind::waiting shows the first, any other kind
    // the second.
    _waitingRow->setVisible(line.kind == linking::WaitingLine::Kind::waiting);
    _lineText->setVisible(line.kind != linking::WaitingLine::Kind::waiting);
    _lineText->setText(line.text);
    // Both branches set font and colour, as the same label goes back to a muted line after an
    // error.
    if (line.kind == linking::WaitingLine::Kind::error) {
        _lineText->setFont(quorvelFont(14, 600));
        setColor(_lineText, kDanger);
    } else {
        _lineText->setFont(quorvelFont(13));
        setColor(_lineText, tokens.textMuted);
    }
    const QString status = _state.devices().linkStatus().value_or(QString());
    // The status gives way to an error, so the page does not report progress beneath a failure; an
    // empty one leaves no gap.
    _status->setVisible(!_error && !status.isEmpty());
    _status->setText(statetexts::shown(l10n, status));
    setColor(_status, tokens.textMuted);
    _regenerate->setVisible(line.regenerate);
}

// ---- LinkScanScreen

LinkScanScreen::LinkScanScreen(AppState& state, QWidget* parent)
    : ScanPage(
        "link_scan_title", "link_scan_hint", "link_paste_hint",
        [this](const QString& code, const QString&) { return scanError(code); }, parent)
    , _state(state)
{
    setObjectName(QStringLiteral("LinkScanScreen"));
    _state.core().log(QStringLiteral("device"), QStringLiteral("link_scan_open"));
    // A link code pasted into the field is taken as soon as it is whole, so that its key does not sit
    // there in the clear; the field then shows only the short code.
    connect(pasteField(), &QLineEdit::textChanged, this, [this](const QString& text) {
        // Once a code has been taken, further typing in the field has no effect.
        if (_handled || _busy)
            return;
        // Copied text may bring a space or a line end along.
        const QString code = text.trimmed();
        // Only a whole link code for this relay is taken unasked. Anything else stays in the
        // field, since onCodes() could close the page over it while the user is still typing.
        if (linking::readLinkCode(code, _state.relay().url()).kind == linking::LinkCode::Kind::link)
            onCodes({code}, true);
    });

    _question = new QWidget;
    _question->setObjectName(QStringLiteral("matchQuestion"));
    // Opaque: the preview, the frame and the paste row must not show through the question.
    _question->setAutoFillBackground(true);
    QPalette dim = _question->palette();
    dim.setColor(QPalette::Window, Qt::black);
    _question->setPalette(dim);
    auto* questionColumn = new QVBoxLayout(_question);
    questionColumn->setContentsMargins(32, 24, 32, 24);
    questionColumn->setSpacing(14);
    questionColumn->addStretch(1);
    // Both layers are dark in any theme, so their text is white at a given opacity and not a theme
    // colour.
    const auto white = [](const QString& text, const QFont& font, int alpha) {
        auto* label = plainLabel(text, font);
        setColor(label, QColor(255, 255, 255, alpha));
        return label;
    };
    auto* confirmTitle = white(QString(), quorvelFont(19, 800), 255);
    questionColumn->addWidget(confirmTitle);
    _questionCode = white(QString(), deviceparts::monoFont(34, 800, 6), 255);
    _questionCode->setObjectName(QStringLiteral("askedCode"));
    questionColumn->addWidget(_questionCode);
    auto* confirmBody = white(QString(), quorvelFont(13.5), 170);
    questionColumn->addWidget(confirmBody);
    auto* send = new QPushButton;
    send->setObjectName(QStringLiteral("confirmMatch"));
    send->setCursor(Qt::PointingHandCursor);
    send->setFont(quorvelFont(15, 700));
    send->setStyleSheet(QStringLiteral("QPushButton { color: black; background: #00E5A0; border: none; "
                                       "border-radius: 14px; padding: 12px 20px; }"));
    connect(send, &QPushButton::clicked, this, &LinkScanScreen::confirmMatch);
    auto* reject = new QPushButton;
    reject->setObjectName(QStringLiteral("rejectMatch"));
    reject->setCursor(Qt::PointingHandCursor);
    reject->setFont(quorvelFont(15, 700));
    reject->setStyleSheet(QStringLiteral("QPushButton { color: white; background: transparent; "
                                         "border: 1.5px solid rgba(255,255,255,0.5); border-radius: 14px; "
                                         "padding: 12px 20px; }"));
    connect(reject, &QPushButton::clicked, this, &LinkScanScreen::rejectMatch);
    questionColumn->addWidget(send);
    questionColumn->addWidget(reject);
    questionColumn->addStretch(1);
    _question->hide();
    addOverlay(_question);

    _busyLayer = new QWidget;
    _busyLayer->setObjectName(QStringLiteral("busyLayer"));
    _busyLayer->setAutoFillBackground(true);
    QPalette shade = _busyLayer->palette();
    // 138 of 255 is about 54 % black, so the page behind stays dimly visible, unlike behind the
    // opaque question.
    shade.setColor(QPalette::Window, QColor(0, 0, 0, 138));
    _busyLayer->setPalette(shade);
    auto* busyColumn = new QVBoxLayout(_busyLayer);
    busyColumn->addStretch(1);
    busyColumn->addWidget(new ArcSpinner(kCyan, 36, 3), 0, Qt::AlignHCenter);
    busyColumn->addSpacing(16);
    auto* sending = white(QString(), quorvelFont(15, 600), 255);
    busyColumn->addWidget(sending);
    busyColumn->addStretch(1);
    _busyLayer->hide();
    addOverlay(_busyLayer);
    // Sets the texts of both layers together, so they follow the language. The short code is not
    // among them; onCodes() fills it in.
    wording().add([=](const L10n& l10n) {
        confirmTitle->setText(l10n.t("link_confirm_title"));
        confirmBody->setText(l10n.t("link_confirm_body"));
        send->setText(l10n.t("link_confirm_send"));
        reject->setText(l10n.t("link_confirm_reject"));
        sending->setText(l10n.t("link_sending"));
    });
}

// Gives the code only while the question is open, so nothing after a yes. isVisibleTo() asks
// whether the question would show if this screen did, so the answer does not depend on the screen
// being on display.
std::optional<QString> LinkScanScreen::askedCode() const
{
    return _question->isVisibleTo(this) ? _code : std::nullopt;
}

// Builds a new view on each call, with texts chosen by the scanner's error code and worded in the
// language of that moment.
QWidget* LinkScanScreen::scanError(const QString& code)
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("scanError"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(36, 36, 36, 36);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(
        new GlyphView(deviceparts::Glyph::noCamera, QColor(255, 255, 255, 138), 46), 0, Qt::AlignHCenter);
    const linking::ScanErrorText texts = linking::linkScanError(code, L10n::of(this));
    auto* title = plainLabel(texts.title, quorvelFont(18, 700));
    title->setObjectName(QStringLiteral("errorTitle"));
    setColor(title, Qt::white);
    column->addWidget(title);
    auto* body = plainLabel(texts.body, quorvelFont(14));
    body->setObjectName(QStringLiteral("errorBody"));
    setColor(body, QColor(255, 255, 255, 153));
    column->addWidget(body);
    column->addSpacing(8);
    column->addWidget(backButton(), 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

// Scanned and pasted codes both end here. The first one picked decides the page's course: it
// closes with an error text, or it opens the match question.
void LinkScanScreen::onCodes(const QStringList& codes, bool pasted)
{
    // The same QR can be reported again and again while it is in view; only the first report
    // counts.
    if (_handled || _busy)
        return;
    const std::optional<QString> raw = linking::pickLinkCode(codes);
    if (!raw) {
        // Other codes in front of the camera are ignored; a paste says why nothing happened.
        if (pasted)
            showQuorvelSnack(this, L10n::of(this).t("scan_paste_nothing"), SnackKind::error);
        return;
    }
    // Set before the code is even read, so a repeat cannot start a second round, whatever the
    // reading says.
    _handled = true;
    const linking::LinkCode read = linking::readLinkCode(*raw, _state.relay().url());
    if (pasted) {
        // The pasted text holds the link key: the field keeps the short code only (and no undo of it).
        const QSignalBlocker quiet(pasteField());
        // Done ahead of the two closings below, so the text of an unsuitable code leaves the field
        // as well; for those it is left empty. With signals blocked, the textChanged handler does
        // not see this edit.
        pasteField()->setText(read.kind == linking::LinkCode::Kind::link ? read.code : QString());
    }
    // The error text itself is the page's result; DevicesScreen::linkFlow() turns it into a snack
    // bar.
    if (read.kind == linking::LinkCode::Kind::notLink) {
        closeWith(QString::fromUtf8(OwnDevices::kNotLinkCodeText));
        return;
    }
    if (read.kind == linking::LinkCode::Kind::otherRelay) {
        closeWith(QString::fromUtf8(OwnDevices::kLinkOtherRelayText));
        return;
    }
    // Nothing leaves before the user has compared the codes on both screens.
    _raw = *raw;
    // _raw keeps the full text for send(), while _code is what the user compares. Until _code is
    // set, confirmMatch() and rejectMatch() do nothing.
    _code = read.code;
    // There is no way back to scanning from the question: a yes sends and a no closes the page, so
    // the scanner can stop here.
    scanner()->stop();
    setAimVisible(false);
    _questionCode->setText(read.code);
    _question->show();
    _state.core().log(QStringLiteral("device"), QStringLiteral("link_scan_ask"));
}

void LinkScanScreen::confirmMatch()
{
    // Without a code no question was asked, and _busy turns away a second click, so the link is
    // sent once.
    if (!_code || _busy)
        return;
    _busy = true;
    _question->hide();
    _busyLayer->show();
    _state.core().log(QStringLiteral("device"), QStringLiteral("link_scan_confirmed"));
    runOnState(_state, send(_raw));
}

// The user says the codes differ. Nothing has been sent by then, so closing with the mismatch
// result is all it takes; while a confirmed link is being sent, the call is ignored.
void LinkScanScreen::rejectMatch()
{
    if (!_code || _busy)
        return;
    _state.core().log(QStringLiteral("security"), QStringLiteral("link_code_mismatch"));
    closeWith(linking::mismatchResult());
}

// Takes the text by value: the copy lives in the coroutine and lasts through the wait even if the
// screen and its _raw are gone.
QCoro::Task<void> LinkScanScreen::send(QString raw)
{
    QPointer<LinkScanScreen> self(this);
    auto sending = _state.devices().provisionScannedDevice(raw);
    const std::optional<QString> answer = co_await std::move(sending);
    if (!self)
        co_return;
    // An answer is the text of what went wrong, and no answer means the link was sent. The sent
    // result is what makes linkFlow() refresh the device list.
    closeWith(answer ? QVariant(*answer) : linking::sentResult());
}
