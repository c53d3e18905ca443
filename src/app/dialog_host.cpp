/*
 * Shows any content widget as a card above a dimmed page. showDialog() wraps the content in a
 * DialogRoute and pushes that on the navigator found from the context widget; the route's
 * DialogPanel paints the card around the content. The route derives the card's size from the
 * panel's size hints and lays it out again when they change. showConfirmDialog() builds a title, a
 * text and two buttons on top of this and closes the route with true or false.
 */
#include "app/dialog_host.h"

#include "app/clock_animation.h"
#include "l10n/l10n.h"
#include "theme/quorvel_theme.h"
#include "widgets/paint_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QColor kBarrier(0, 0, 0, 138); // black at 54 %

RouteOptions dialogRouteOptions(const DialogOptions& dialog)
{
    RouteOptions options;
    // The barrier is translucent, so the page underneath has to stay visible.
    options.opaque = false;
    options.barrierColor = kBarrier;
    options.barrierDismissible = dialog.barrierDismissible;
    options.transitionMs = DialogOptions::kTransitionMs;
    options.name = dialog.name;
    return options;
}

void colorLabel(QLabel* label, const QFont& font, const QColor& color)
{
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

// ---- DialogPanel

DialogPanel::DialogPanel(QWidget* content)
    : _content(content)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(DialogOptions::kPadding, DialogOptions::kPadding, DialogOptions::kPadding,
        DialogOptions::kPadding - 8);
    layout->addWidget(content);
}

void DialogPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    // The inset of half a pixel centres the 1 px outline on whole pixels, which keeps it sharp and
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(theme.tokens.hairline, 1));
    painter.setBrush(theme.dialogFill);
    painter.drawPath(paintkit::roundedRect(r, theme.dialogRadius));
}

void DialogPanel::mousePressEvent(QMouseEvent* event)
{
    // A press on the card is not a tap on the barrier.
    event->accept();
}

// ---- DialogRoute

DialogRoute::DialogRoute(QWidget* content, DialogOptions options)
    : Route(nullptr, dialogRouteOptions(options))
{
    _panel = new DialogPanel(content);
    _panel->installEventFilter(this);
    setPage(_panel);
}

bool DialogRoute::eventFilter(QObject* watched, QEvent* event)
{
    // Qt sends the panel a LayoutRequest when the size its content wants has changed, for example
    // after a label got a longer text. Without this the card would keep its old geometry.
    if (watched == _panel && event->type() == QEvent::LayoutRequest)
        relayout();
    // The event is only observed: the panel must still receive it for its own layout to be redone.
    return false;
}

QRect DialogRoute::pageGeometry(const QRect& area, double) const
{
    // An area narrower than both insets would give a negative width, hence the floor of 0.
    const int maxWidth
        = std::max(0, std::min(DialogOptions::kMaxWidth, area.width() - 2 * DialogOptions::kInsetX));
    // std::clamp needs a lower bound no greater than the upper one, so in a narrow area the
    // minimum gives way to the maximum.
    const int minWidth = std::min(DialogOptions::kMinWidth, maxWidth);
    const int width = std::clamp(_panel->sizeHint().width(), minWidth, maxWidth);
    // Wrapped text needs more height the narrower it is, so the height is asked for only once the
    // width is settled.
    const int wanted
        = _panel->hasHeightForWidth() ? _panel->heightForWidth(width) : _panel->sizeHint().height();
    const int height = std::min(wanted, std::max(0, area.height() - 2 * DialogOptions::kInsetY));
    // Centred both ways: a card 400 wide in an area 1000 wide starts 300 from the area's left
    // edge.
    return QRect(
        area.left() + (area.width() - width) / 2, area.top() + (area.height() - height) / 2, width, height);
}

DialogRoute* showDialog(const QWidget* context, QWidget* content, DialogOptions options)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator) {
        // The content is handed over by the call, even when there is no navigator to show it, so
        // it is deleted here and the caller must not use it after a null result.
        delete content;
        return nullptr;
    }
    auto* route = new DialogRoute(content, std::move(options));
    navigator->push(route);
    return route;
}

DialogRoute* showConfirmDialog(const QWidget* context, const ConfirmQuestion& question)
{
    const QuorvelTheme& theme = QuorvelTheme::of(context);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    auto* title = new QLabel(question.title);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setWordWrap(true);
    colorLabel(title, theme.dialogTitle, theme.dialogTitleColor);
    layout->addWidget(title);
    auto* body = new QLabel(question.body);
    body->setObjectName(QStringLiteral("dialogBody"));
    body->setWordWrap(true);
    // The body is shown as written: without this, QLabel would guess the format and could render
    // text that looks like markup.
    body->setTextFormat(Qt::PlainText);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    colorLabel(body, theme.dialogBody, theme.dialogBodyColor);
    layout->addWidget(body);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    const L10n l10n = L10n::of(context);
    auto* cancel = new QPushButton(question.cancelLabel.isEmpty() ? l10n.t("cancel") : question.cancelLabel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    auto* confirm
        = new QPushButton(question.confirmLabel.isEmpty() ? l10n.t("dialog_ok") : question.confirmLabel);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    confirm->setFlat(true);
    QPalette palette = confirm->palette();
    palette.setColor(QPalette::ButtonText, question.destructive ? theme.tokens.danger : theme.tokens.mint);
    confirm->setPalette(palette);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);

    DialogOptions options;
    options.barrierDismissible = question.barrierDismissible;
    options.name = question.name;
    DialogRoute* route = showDialog(context, content, options);
    // The content, with its labels and buttons, is already deleted at this point, so the
    // connections and the focus below need a route.
    if (!route)
        return nullptr;
    // The route is also the context object of both connections, so they end with it and the
    // captured pointer is not used after its deletion.
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(false); });
    QObject::connect(confirm, &QPushButton::clicked, route, [route] { route->close(true); });
    // Done after the push, when the button already sits inside the route's panel.
    confirm->setFocus(Qt::OtherFocusReason);
    return route;
}
