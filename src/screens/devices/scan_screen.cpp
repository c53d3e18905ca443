/*
 * Builds the camera scanning page and, on top of it, the scanner that looks for contact invites.
 * ScanPage stacks the scanner, aiming frame, hint and overlays in one grid cell, between a top bar
 * and a paste row. Camera captures, typed text and clipboard pictures all end in onCodes(), whose
 * flag tells a paste from a capture. The subclass judges the codes and ends the page through
 * closeWith(). In ScanScreen, _done is set on the first accepted invite and shuts out whatever
 * arrives after it. Most captions are set by a callback registered with _wording, to which
 * changeEvent() passes its events.
 */
#include "screens/devices/scan_screen.h"

#include "app/navigator.h"
#include "crypto/quorvel_invite.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/state_core.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using deviceparts::Glyph;

// A white glyph button of the black top bar, with a tooltip; a `mirrored` glyph turns round in a
// right-to-left layout.
class BarGlyphButton : public QAbstractButton {
public:
    BarGlyphButton(Glyph glyph, const QString& tip, bool mirrored = false)
        : _path(deviceparts::glyphPath(glyph))
        , _mirrored(mirrored)
    {
        setToolTip(tip);
        // The button only paints a path and has no text, so the accessible name is all a screen
        // reader can announce. ScanPage passes an empty tip and sets both from its wording
        // callback.
        setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(44, 44);
    }
    explicit BarGlyphButton(QPainterPath path, const QString& tip, bool mirrored)
        : _path(std::move(path))
        , _mirrored(mirrored)
    {
        setToolTip(tip);
        setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The disc marks a checked or focused button; checked wins with the stronger alpha, 60
        // against 30.
        if (isChecked() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, isChecked() ? 60 : 30));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        // A 10 px margin on each side of the 44 px button leaves a 24 px box for the glyph.
        p.translate(10, 10);
        if (_mirrored && layoutDirection() == Qt::RightToLeft) {
            // Together the two steps map x to 24 - x, which flips the glyph inside its own box:
            // the back arrow's tip moves from x 4 to x 20. Scaling alone would throw it out to the
            // left of the box.
            p.translate(24, 0);
            p.scale(-1, 1);
        }
        p.fillPath(_path, Qt::white);
    }

private:
    QPainterPath _path;
    bool _mirrored;
};

QPainterPath backArrow()
{
    // Drawn in the 24 unit box that paintEvent() leaves, pointing left with its tip at (4, 12) and
    // mirrored about y = 12. The shaft runs from y 11 to 13.
    QPainterPath p;
    p.moveTo(20, 11);
    p.lineTo(7.8, 11);
    p.lineTo(13.4, 5.4);
    p.lineTo(12, 4);
    p.lineTo(4, 12);
    p.lineTo(12, 20);
    p.lineTo(13.4, 18.6);
    p.lineTo(7.8, 13);
    p.lineTo(20, 13);
    p.closeSubpath();
    return p;
}

// The 240 px aiming frame: a 3 px white ring at 90 % opacity with 24 px corners, touch-through.
class AimFrame : public QWidget {
public:
    AimFrame()
    {
        setFixedSize(240, 240);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("aimFrame"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 230), 3));
        p.setBrush(Qt::NoBrush);
        // The inset is half of the 3 px pen, so the whole stroke falls inside the widget instead
        // of being cut off at its edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 24, 24);
    }
};

QLabel* whiteLabel(const QString& text, const QFont& font, double opacity, Qt::Alignment alignment)
{
    // The label starts without a parent and gets one when a layout takes it in.
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(alignment);
    QPalette palette = label->palette();
    // Opacity runs from 0 to 1 and is cut down to a whole alpha, so 0.92 gives 234.
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, int(255 * opacity)));
    label->setPalette(palette);
    return label;
}

} // namespace

// ---- ScanPage

ScanPage::ScanPage(const char* titleKey, const char* hintKey, const char* pasteHintKey,
    CodeScanner::ErrorView errorView, QWidget* parent)
    : QWidget(parent)
{
    // A child widget paints its palette's Window colour only with this on; without it the black
    // would not show.
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("scanBar"));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 0, 8, 0);
    row->setSpacing(4);
    auto* back = new BarGlyphButton(backArrow(), QString(), true);
    back->setObjectName(QStringLiteral("back"));
    connect(back, &QAbstractButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this))
            navigator->maybePop();
    });
    row->addWidget(back);
    auto* heading = whiteLabel(QString(), quorvelFont(19, 700), 1, Qt::AlignLeading | Qt::AlignVCenter);
    heading->setObjectName(QStringLiteral("title"));
    heading->setWordWrap(false);
    row->addWidget(heading, 1);
    _torch = new BarGlyphButton(Glyph::flash, QString());
    _torch->setObjectName(QStringLiteral("torch"));
    _torch->setCheckable(true);
    row->addWidget(_torch);
    _flip = new BarGlyphButton(Glyph::flipCamera, QString());
    _flip->setObjectName(QStringLiteral("flip"));
    row->addWidget(_flip);
    layout->addWidget(bar);

    auto* body = new QWidget;
    // Everything is added to cell (0, 0), so the widgets overlap, and one added later lies above
    // those before it.
    _cell = new QGridLayout(body);
    _cell->setContentsMargins(0, 0, 0, 0);
    _scanner = new CodeScanner(std::move(errorView));
    _cell->addWidget(_scanner, 0, 0);
    auto* aim = new AimFrame;
    _aim = aim;
    _cell->addWidget(aim, 0, 0, Qt::AlignCenter);
    auto* hintLabel = whiteLabel(QString(), quorvelFont(14.5, 600), 0.92, Qt::AlignCenter);
    hintLabel->setObjectName(QStringLiteral("hint"));
    // Lets clicks on the hint reach the widget beneath it.
    hintLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    hintLabel->setContentsMargins(32, 0, 32, 46);
    _cell->addWidget(hintLabel, 0, 0, Qt::AlignBottom);
    _hint = hintLabel;
    layout->addWidget(body, 1);
    // The error view takes the preview's place; the frame and hint have nothing to aim at then.
    connect(_scanner, &CodeScanner::errorShown, this, [aim, hintLabel] {
        aim->hide();
        hintLabel->hide();
    });

    // The desktop's way in without a camera: a copied link, account id, link code or picture of a code.
    auto* pasteBar = new QWidget;
    pasteBar->setObjectName(QStringLiteral("pasteBar"));
    auto* pasteRow = new QHBoxLayout(pasteBar);
    pasteRow->setContentsMargins(16, 10, 16, 14);
    pasteRow->setSpacing(8);
    _paste = new QLineEdit;
    _paste->setObjectName(QStringLiteral("pasteField"));
    _paste->setFont(quorvelFont(13.5));
    _paste->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: rgba(255,255,255,0.1); "
                                         "border: 1px solid rgba(255,255,255,0.25); border-radius: 10px; "
                                         "padding: 8px 10px; }"));
    connect(_paste, &QLineEdit::returnPressed, this, &ScanPage::submitPasted);
    pasteRow->addWidget(_paste, 1);
    auto* pasteButton = new QPushButton;
    pasteButton->setObjectName(QStringLiteral("paste"));
    pasteButton->setCursor(Qt::PointingHandCursor);
    pasteButton->setFont(quorvelFont(14, 700));
    pasteButton->setStyleSheet(QStringLiteral("QPushButton { color: black; background: white; border: none; "
                                              "border-radius: 10px; padding: 8px 16px; }"));
    connect(pasteButton, &QPushButton::clicked, this, &ScanPage::pasteFromClipboard);
    pasteRow->addWidget(pasteButton);
    layout->addWidget(pasteBar);

    // Passes false for `pasted`, so that onCodes() can stay silent about captures that hold
    // nothing useful.
    connect(
        _scanner, &CodeScanner::detected, this, [this](const QStringList& codes) { onCodes(codes, false); });
    // What the source can do may change while the page is open, so the buttons are refreshed on
    // the signal as well as once below.
    connect(_scanner->source(), &FrameSource::capabilitiesChanged, this, &ScanPage::refreshCapabilities);
    connect(_torch, &QAbstractButton::clicked, this, [this] {
        FrameSource* source = _scanner->source();
        // Qt has already toggled the checkable button when clicked() arrives. The source is
        // switched by its own state, and the refresh then sets the button to what the source
        // reports, so it doesn't show a torch as on when the source says it is off.
        source->setTorch(!source->torchOn());
        refreshCapabilities();
    });
    connect(_flip, &QAbstractButton::clicked, this, [this] { _scanner->source()->flip(); });
    refreshCapabilities();

    // The callback outlives this constructor, so it copies the widget pointers and keys; capturing
    // the locals by reference would leave them dangling. The three keys are plain pointers and
    // have to stay valid as long as the page, as string literals do.
    _wording.add([=, this](const L10n& l10n) {
        const auto tip = [](QWidget* button, const QString& text) {
            button->setToolTip(text);
            button->setAccessibleName(text);
        };
        tip(back, l10n.t("back"));
        tip(_torch, l10n.t("scan_torch"));
        tip(_flip, l10n.t("scan_flip"));
        heading->setText(l10n.t(titleKey));
        hintLabel->setText(l10n.t(hintKey));
        _paste->setPlaceholderText(l10n.t(pasteHintKey));
        pasteButton->setText(l10n.t("scan_paste"));
    });
}

void ScanPage::changeEvent(QEvent* event)
{
    _wording.follow(event);
    // The base class still needs the event for its own handling of font, palette and style
    // changes.
    QWidget::changeEvent(event);
}

void ScanPage::refreshCapabilities()
{
    FrameSource* source = _scanner->source();
    // Buttons for things the source can't do are hidden rather than greyed out. setChecked()
    // doesn't emit clicked(), so the torch handler is not entered again from here.
    _torch->setVisible(source->hasTorch());
    _torch->setChecked(source->torchOn());
    _flip->setVisible(source->canFlip());
}

void ScanPage::setAimVisible(bool visible)
{
    // Frame and hint go together. A later errorShown hides both again.
    _aim->setVisible(visible);
    _hint->setVisible(visible);
}

void ScanPage::addOverlay(QWidget* overlay, Qt::Alignment alignment)
{
    // With an empty alignment the overlay fills the cell, otherwise it keeps its own size at that
    // edge or centre. The layout makes it a child of the page body, and raise() puts it above the
    // preview, frame and hint.
    _cell->addWidget(overlay, 0, 0, alignment);
    overlay->raise();
}

void ScanPage::closeWith(const QVariant& result)
{
    // The scanner is stopped first, while the page is still there; closing the route may take the
    // page away.
    _scanner->stop();
    Navigator::closeRouteOf(this, result);
}

QAbstractButton* ScanPage::backButton()
{
    // Has no parent until the caller lays it out, as cameraUnavailable() does.
    auto* button = new QPushButton;
    // The error view may be built again: a button gone since is skipped.
    _wording.add([button = QPointer<QPushButton>(button)](const L10n& l10n) {
        if (button)
            button->setText(l10n.t("back"));
    });
    button->setObjectName(QStringLiteral("errorBack"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(quorvelFont(15, 700));
    button->setStyleSheet(QStringLiteral("QPushButton { color: black; background: white; border: none; "
                                         "border-radius: 12px; padding: 10px 28px; }"));
    connect(button, &QPushButton::clicked, this, [this] { closeWith(); });
    return button;
}

void ScanPage::pasteFromClipboard()
{
    const QClipboard* clipboard = QApplication::clipboard();
    // Either pointer may be null; both cases carry on as an empty clipboard.
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    // A picture wins when the clipboard holds text as well.
    if (data && data->hasImage()) {
        // One picture on one tap: read here rather than queued behind the camera's frames.
        onCodes(qrscan::decode(qvariant_cast<QImage>(data->imageData())), true);
        return;
    }
    const QString text = data ? data->text().trimmed() : QString();
    // The text goes through the field so that the user sees what was pasted and it takes the same
    // path as Enter. It replaces anything typed there, and an empty clipboard clears the field.
    _paste->setText(text);
    submitPasted();
}

void ScanPage::submitPasted()
{
    const QString text = _paste->text().trimmed();
    // Blank input becomes an empty list, not a list with an empty text. onCodes() is called even
    // so, which lets the page answer that nothing was found.
    onCodes(text.isEmpty() ? QStringList() : QStringList{text}, true);
}

// ---- ScanScreen

ScanScreen::ScanScreen(AppState& state, QWidget* parent)
    : ScanPage(
        "scan_title", "scan_hint", "scan_paste_hint",
        [this](const QString& code, const QString& message) { return cameraUnavailable(code, message); },
        parent)
    , _state(state)
{
    // The error view callback given to ScanPage captures `this` before ScanScreen's own members
    // exist. It must not run during the base constructor, since cameraUnavailable() uses _state
    // and _loggedError.
    setObjectName(QStringLiteral("ScanScreen"));
    _state.core().log(QStringLiteral("contact"), QStringLiteral("scan_open"));
}

QWidget* ScanScreen::cameraUnavailable(const QString& code, const QString& message)
{
    // The same error is logged once per page, however often the view is built.
    if (code != _loggedError) {
        _loggedError = code;
        Json data{{"code", code.toStdString()}};
        if (!message.isEmpty())
            data["msg"] = message.toStdString();
        _state.core().log(QStringLiteral("error"), QStringLiteral("scan_cam_error"), data);
    }
    // Gives separate texts for a refused permission, a missing camera and any other failure; the
    // raw code and message go in the faint last line.
    const scanning::CameraError texts = scanning::contactCameraError(code, message, L10n::of(this));
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("cameraUnavailable"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(36, 36, 36, 36);
    column->setSpacing(12);
    // This stretch and its twin at the end share the spare height, which keeps the column centred.
    column->addStretch(1);
    column->addWidget(new GlyphView(Glyph::noCamera, QColor(255, 255, 255, 138), 46), 0, Qt::AlignHCenter);
    auto* title = whiteLabel(texts.title, quorvelFont(18, 700), 1, Qt::AlignCenter);
    title->setObjectName(QStringLiteral("errorTitle"));
    column->addWidget(title);
    auto* body = whiteLabel(texts.body, quorvelFont(14), 0.6, Qt::AlignCenter);
    body->setObjectName(QStringLiteral("errorBody"));
    column->addWidget(body);
    auto* reason = whiteLabel(texts.reason, deviceparts::monoFont(11.5), 0.35, Qt::AlignCenter);
    reason->setObjectName(QStringLiteral("errorReason"));
    column->addWidget(reason);
    column->addSpacing(8);
    column->addWidget(backButton(), 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

void ScanScreen::onCodes(const QStringList& codes, bool pasted)
{
    // Captures can still be delivered after an invite was accepted; without this the route would
    // be closed a second time.
    if (_done)
        return;
    for (const QString& code : codes) {
        if (code.isEmpty())
            continue;
        // Each code tried is logged by length and outcome, not by content. If the second of three
        // codes is an invite, two entries are written and the third code is never tried.
        const bool ok = QuorvelInvite::tryParse(code).has_value();
        _state.core().log(
            QStringLiteral("contact"), QStringLiteral("scan_detect"), Json{{"len", code.size()}, {"ok", ok}});
        if (ok) {
            // Set before closing, so that a capture arriving while the route closes is already
            // ignored.
            _done = true;
            // The route's result is the code's text as read, not the parsed invite.
            closeWith(code);
            return;
        }
    }
    // Only a paste is answered, because it is a single act of the user; the camera can report
    // unusable codes over and over. An empty list skips the loop and ends here too.
    if (pasted)
        showQuorvelSnack(this, L10n::of(this).t("scan_paste_nothing"), SnackKind::error);
}
