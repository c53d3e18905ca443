/*
 * Shows the account's devices as a column of cards and starts the refresh, revoke and link actions
 * from them. The rows are not edited in place: when the devices, the account or the language
 * change, rebuild() compares a text made from its inputs with the last one and, if they differ,
 * replaces the whole column. Pull, wheel and keys all meet in refreshFromPull(), while a finished
 * link refreshes through linkFlow(). Both coroutines wait on something that can outlast the
 * screen, so they check a QPointer before they touch a member again.
 */
#include "screens/devices/devices_screen.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/link_device_screen.h"
#include "screens/devices/link_models.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/messaging/own_devices.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

const QColor kPurple(0xFFB62BFFu);
const QColor kCyan(0xFF00D9E8u);
const QColor kMint(0xFF00E5A0u);
const QColor kBlue(0xFF1976F3u);
const QColor kDanger(0xFFF04455u);

// A whole row that takes a tap (the card around it paints).
class TapRow : public QAbstractButton {
public:
    TapRow() { setCursor(Qt::PointingHandCursor); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Without focus nothing is drawn and the card shows as it is; the ring tells a keyboard
        // user which row Enter or Space would act on.
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QuorvelTokens::of(this).cyan, 1.5));
        // Drawn 1 px inside the edge: the 1.5 px pen reaches 0.75 px to each side of its line and
        // would be cut off at the border otherwise.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
};

// A 40 px icon button that paints its glyph itself. It has no text, so the tip also serves as the
// accessible name.
class GlyphButton : public QAbstractButton {
public:
    GlyphButton(deviceparts::Glyph glyph, QColor color, const QString& tip)
        : _path(deviceparts::glyphPath(glyph))
        , _color(std::move(color))
    {
        setToolTip(tip);
        setAccessibleName(tip);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The faint disc marks hover and keyboard focus alike; the button draws no other sign of
        // focus.
        if (hasFocus() || underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(_color, 0.12));
            p.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
        }
        // The scale takes a 24-unit square to 20 px, and the 10 px offset centres it: 10 + 20 + 10
        // = 40. The offset comes first, as after the scale it would shrink to about 8.3 px.
        p.translate(10, 10);
        p.scale(20 / 24.0, 20 / 24.0);
        p.fillPath(_path, _color);
    }

private:
    QPainterPath _path;
    QColor _color;
};

// The constructor asks for an Icon, so one is passed and the glyph path is then set on the orb.
// The orb has no parent until a layout takes it.
IconOrb* glyphOrb(deviceparts::Glyph glyph, const QColor& color, double size)
{
    auto* orb = new IconOrb(Icon::devices, color, size);
    orb->setGlyphPath(deviceparts::glyphPath(glyph));
    return orb;
}

} // namespace

DevicesScreen::DevicesScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("DevicesScreen"));
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(backTopBar(
        this, ThemedLabel::keyed("devices_title", QuorvelTheme::of(nullptr).topBarTitle, Tone::primary)));
    _spinner = new ArcSpinner(kCyan, 26, 2.5);
    _spinner->setObjectName(QStringLiteral("refreshIndicator"));
    _spinner->hide();
    layout->addWidget(_spinner, 0, Qt::AlignHCenter);
    auto* scroll = new ScrollColumn(QMargins(16, 8, 16, 100), 640);
    _scroll = scroll;
    _rows = scroll->column();
    _rows->setSpacing(10);
    layout->addWidget(scroll, 1);
    // A scroll area gets its mouse and wheel events on the viewport, so eventFilter() watches the
    // pull there.
    scroll->viewport()->installEventFilter(this);

    // The callback holds a bare this, so the subscription is a member and does not outlive the
    // screen.
    _changes = _state.changes().subscribe(ChangeFilter{ChangeKind::devices | ChangeKind::account, {}},
        [this](const StateChangeBatch&) { rebuild(); });
    rebuild();
}

DevicesScreen::~DevicesScreen() = default;

void DevicesScreen::rebuild()
{
    // Rebuilt only when what it shows changed (the state notifies for much else).
    const L10n l10n = L10n::of(this);
    // Language, cap, own id and each record's JSON, joined by bars, as in "en|5|ab12|{...}|{...}".
    // Whatever a row is built from must be in here, or a change to it would leave the old rows
    // standing.
    QString shown = l10n.languageCode() + QLatin1Char('|') + QString::number(_state.devices().deviceCap())
        + QLatin1Char('|') + _state.devices().myDeviceId().value_or(QString());
    for (const Json& record : _state.devices().myDevices())
        shown += QLatin1Char('|') + QString::fromUtf8(json::dump(record));
    if (shown == _shown && _rows->count() > 0)
        return;
    _shown = shown;
    // takeAt() gives up the layout item but not its widget, so both have to be freed.
    // deleteLater() waits for the event loop, so a row whose own signal led here still outlives
    // its handler. The stretch at the end has no widget, only its item.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }

    const QList<Json>& devices = _state.devices().myDevices();
    const int cap = _state.devices().deviceCap();

    // The registry card.
    auto* registry = new QWidget;
    auto* registryColumn = new QVBoxLayout(registry);
    registryColumn->setContentsMargins(0, 0, 0, 0);
    registryColumn->setSpacing(10);
    auto* head = new QWidget;
    auto* headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(0, 0, 0, 0);
    headRow->setSpacing(12);
    headRow->addWidget(new IconOrb(Icon::devices, kPurple, 42));
    auto* headText = new QVBoxLayout;
    headText->setSpacing(2);
    headText->addWidget(new GradientText(l10n.t("devices_registry"), quorvelFont(16, 800), Qt::AlignLeading));
    auto* slots
        = new ThemedLabel(linking::slotsLine(int(devices.size()), cap, l10n), quorvelFont(12.5), Tone::muted);
    slots->setObjectName(QStringLiteral("slotsLine"));
    headText->addWidget(slots);
    headRow->addLayout(headText, 1);
    registryColumn->addWidget(head);
    auto* registryNote = new ThemedLabel(l10n.t("devices_registry_note"), quorvelFont(12.5), Tone::muted);
    registryNote->setWordWrap(true);
    registryColumn->addWidget(registryNote);
    _rows->addWidget(new GlassCard(registry, QMargins(18, 16, 18, 16), 22, kPurple));

    // An empty registry gets this note in place of the device rows; the link row below is added
    // either way.
    if (devices.isEmpty()) {
        auto* empty = new ThemedLabel(l10n.t("devices_none"), quorvelFont(13), Tone::muted);
        empty->setObjectName(QStringLiteral("noDevices"));
        empty->setWordWrap(true);
        _rows->addWidget(new SurfaceCard(empty, QMargins(16, 14, 16, 14)));
    }

    for (const Json& record : devices) {
        // deviceRow() decides the wording, whether this is the running device and whether it can
        // be revoked; the loop only lays out its answer.
        const linking::DeviceRow row = linking::deviceRow(record, _state.devices().myDeviceId(), l10n);
        auto* line = new QWidget;
        line->setObjectName(QStringLiteral("device:") + row.id);
        auto* lineRow = new QHBoxLayout(line);
        lineRow->setContentsMargins(0, 0, 0, 0);
        lineRow->setSpacing(12);
        // Every device of this program is a desktop; the linked ones keep the other-device sign.
        IconOrb* icon = glyphOrb(row.primary ? deviceparts::Glyph::desktop : deviceparts::Glyph::otherDevice,
            row.thisDevice ? kMint : kBlue, 42);
        icon->setObjectName(QStringLiteral("deviceIcon"));
        // The name follows the glyph, primary or linked. That a row is this device is told by the
        // mint colour and by the badge.
        icon->setAccessibleName(l10n.t(row.primary ? "devices_desktop" : "devices_linked_device"));
        lineRow->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(8);
        auto* title = new ThemedLabel(row.label, quorvelFont(15, 700), Tone::primary);
        title->setObjectName(QStringLiteral("deviceLabel"));
        titleLine->addWidget(title);
        if (row.thisDevice) {
            auto* badge
                = new GradientText(l10n.t("devices_this_device"), quorvelFont(11, 800), Qt::AlignLeading);
            badge->setObjectName(QStringLiteral("thisDevice"));
            titleLine->addWidget(badge);
        }
        titleLine->addStretch(1);
        texts->addLayout(titleLine);
        auto* subtitle = new QLabel(row.subtitle);
        subtitle->setObjectName(QStringLiteral("deviceSubtitle"));
        subtitle->setFont(deviceparts::idLineFont(row.subtitle, 12));
        QPalette muted = subtitle->palette();
        muted.setColor(QPalette::WindowText, QuorvelTokens::of(this).textMuted);
        subtitle->setPalette(muted);
        subtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(subtitle);
        lineRow->addLayout(texts, 1);
        if (row.revocable) {
            auto* revoke = new GlyphButton(deviceparts::Glyph::linkOff, kDanger, l10n.t("devices_revoke"));
            revoke->setObjectName(QStringLiteral("revoke"));
            // The id and the label are copied into the handler, since row is gone once this turn
            // of the loop ends.
            connect(revoke, &QAbstractButton::clicked, this,
                [this, id = row.id, label = row.label] { confirmRevoke(id, label); });
            lineRow->addWidget(revoke);
        }
        _rows->addWidget(new SurfaceCard(line, QMargins(14, 12, 10, 12)));
    }

    // The link row stands even when the slots are full; openLinkScanner() looks at the cap when it
    // is clicked.
    auto* link = new TapRow;
    link->setObjectName(QStringLiteral("linkRow"));
    auto* linkRow = new QHBoxLayout(link);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(12);
    linkRow->addWidget(new IconOrb(Icon::qrCode, kCyan, 42));
    auto* linkTexts = new QVBoxLayout;
    linkTexts->setSpacing(2);
    linkTexts->addWidget(new ThemedLabel(l10n.t("devices_link_new"), quorvelFont(15, 700), Tone::primary));
    linkTexts->addWidget(new ThemedLabel(l10n.t("devices_link_new_sub"), quorvelFont(12.5), Tone::muted));
    linkRow->addLayout(linkTexts, 1);
    auto* chevron = new ToneIcon(Icon::arrowForward, Tone::muted, 18);
    linkRow->addWidget(chevron);
    connect(link, &QAbstractButton::clicked, this, &DevicesScreen::openLinkScanner);
    _rows->addWidget(new SurfaceCard(link, QMargins(14, 12, 14, 12)));
    // The stretch takes the spare height, which keeps the cards at the top.
    _rows->addStretch(1);
}

void DevicesScreen::openLinkScanner()
{
    const int cap = _state.devices().deviceCap();
    // Checked before the scanner opens, so that nobody compares and confirms codes for a slot that
    // is not there.
    if (!linking::canLinkAnother(int(_state.devices().myDevices().size()), cap)) {
        showQuorvelSnack(this, linking::slotsFullText(cap, L10n::of(this)), SnackKind::info);
        return;
    }
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        return;
    Route* route = navigator->push(new LinkScanScreen(_state), pageRoute(QStringLiteral("linkScan")));
    runOnState(_state, linkFlow(route));
}

// Waits until the scanner page closes, then says how it went. Only a sent link refreshes the list;
// the other two outcomes need no more than the snack bar.
QCoro::Task<void> DevicesScreen::linkFlow(Route* route)
{
    QPointer<DevicesScreen> self(this);
    const QVariant result = co_await route->result();
    if (!self)
        co_return;
    const linking::LinkOutcome outcome = linking::linkOutcome(result, L10n::of(this));
    switch (outcome.kind) {
    case linking::LinkOutcome::Kind::sent: {
        // The list is refreshed before the snack bar appears, so the new device can already be in
        // view when success is announced. The screen may go during this wait too, hence the second
        // check of self.
        auto refreshing = _state.devices().refreshDevices();
        co_await std::move(refreshing);
        if (self)
            showQuorvelSnack(this, outcome.text, SnackKind::success);
        break;
    }
    case linking::LinkOutcome::Kind::failed:
        showQuorvelSnack(this, outcome.text, SnackKind::error);
        break;
    case linking::LinkOutcome::Kind::cancelled:
        showQuorvelSnack(this, outcome.text, SnackKind::info);
        break;
    }
}

void DevicesScreen::confirmRevoke(const QString& deviceId, const QString& label)
{
    const L10n l10n = L10n::of(this);
    ConfirmQuestion question;
    question.title = l10n.t("devices_revoke_title");
    question.body = linking::revokeBody(L10n::isolate(label), l10n);
    question.confirmLabel = l10n.t("devices_revoke");
    question.cancelLabel = l10n.t("cancel");
    question.destructive = true;
    question.name = QStringLiteral("revokeDevice");
    DialogRoute* route = showConfirmDialog(this, question);
    if (!route)
        return;
    AppState* state = &_state;
    // The handler holds the state and a copy of the id but not the screen, which may be gone when
    // the answer comes; it relies on the state outliving the dialog. An empty QVariant reads as
    // false, so a result without an answer revokes nothing.
    route->onResult([state, deviceId](const QVariant& answer) {
        // The dialog is closed already; the row goes once a refresh no longer lists the device.
        if (answer.toBool())
            state->devices().revokeDeviceLater(deviceId);
    });
}

void DevicesScreen::refreshFromPull()
{
    // A pull during a running refresh is dropped, not queued. A QCoro task runs at once up to its
    // first wait, so pullFlow() has set the flag before this method returns.
    if (_refreshing)
        return;
    runOnState(_state, pullFlow());
}

QCoro::Task<void> DevicesScreen::pullFlow()
{
    QPointer<DevicesScreen> self(this);
    _refreshing = true;
    _spinner->show();
    auto refreshing = _state.devices().refreshDevices();
    co_await std::move(refreshing);
    // The flag and the spinner went with the screen, so there is nothing to put back.
    if (!self)
        co_return;
    _refreshing = false;
    _spinner->hide();
}

// Watches the gesture without consuming it: each path ends in the base call, so the list still
// gets its events.
bool DevicesScreen::eventFilter(QObject* watched, QEvent* event)
{
    // Pulling the list down at its top: a mouse drag, or the wheel turned on past the top.
    if (watched == _scroll->viewport()) {
        // A list that fits its view has equal minimum and maximum, so it counts as at the top and
        // can still be pulled.
        const bool atTop = _scroll->verticalScrollBar()->value() == _scroll->verticalScrollBar()->minimum();
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            _pressY = static_cast<QMouseEvent*>(event)->position().y();
            break;
        case QEvent::MouseMove:
            // Measured from the press: pressed at y = 100, a move to 164 does nothing and one to
            // 165 refreshes. Forgetting the press then allows one refresh per drag.
            if (_pressY && atTop && static_cast<QMouseEvent*>(event)->position().y() - *_pressY > kPullPx) {
                _pressY.reset();
                refreshFromPull();
            }
            break;
        case QEvent::MouseButtonRelease:
            _pressY.reset();
            break;
        case QEvent::Wheel: {
            const int dy = static_cast<QWheelEvent*>(event)->angleDelta().y();
            // Upward turns add up only at the top; a turn down, or one made further down the list,
            // starts from zero. A common wheel notch is 120, so the third one in a row (360)
            // refreshes, and the small steps of a touchpad add up to the same.
            _pull = atTop && dy > 0 ? _pull + dy : 0;
            if (_pull >= 3 * 120) {
                _pull = 0;
                refreshFromPull();
            }
            break;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// _rows is null until the constructor has made the column, and rebuild() cannot run before that. A
// new parent that brings no new language costs only the comparison in rebuild().
void DevicesScreen::changeEvent(QEvent* event)
{
    // Built before it joins its window: the rows are built again in the window's language.
    if (_rows && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        rebuild();
    QWidget::changeEvent(event);
}

void DevicesScreen::keyPressEvent(QKeyEvent* event)
{
    // The modifier is tested as a bit, so Ctrl+Shift+R refreshes as well. Other keys go on to the
    // base class.
    if (event->key() == Qt::Key_F5
        || (event->key() == Qt::Key_R && (event->modifiers() & Qt::ControlModifier))) {
        refreshFromPull();
        return;
    }
    QWidget::keyPressEvent(event);
}
