/*
 * Holds shared pieces of the interface: snack bars and their host, short texts for times and
 * sizes, the direction of a text, and the card surface. A snack starts in showQuorvelSnack or
 * messengerBrandSnack, is built by brandSnack and handed to a SnackHost, which replaces the
 * current bar, places the new one and starts its timer. When the timer fires, the bar emits
 * expired() and the host removes it. The formatting and direction functions keep no state.
 */
#include "widgets/common.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "widgets/gradient_primitives.h"
#include "widgets/icons.h"
#include "widgets/overhang.h"
#include "widgets/paint_kit.h"
#include "widgets/rounded_clip.h"

// ---- SnackBar

namespace {

constexpr double kSnackRadius = 14;
constexpr double kSnackIcon = 20;
constexpr double kSnackGap = 10;
constexpr double kSnackPadH = 16;
constexpr double kSnackPadV = 14;

QFont snackFont()
{
    return quorvelFont(13.5, 600);
}

// Elevation 6 of a raised surface.
QList<paintkit::BoxShadow> elevationShadows()
{
    return {paintkit::BoxShadow{withOpacity(Qt::black, 0.22), QPointF(0, 3), 10, 0},
        paintkit::BoxShadow{withOpacity(Qt::black, 0.12), QPointF(0, 6), 18, 1}};
}

} // namespace

// The time does not start here but in arm(), so a bar that is built and shown later still gets its
// full duration.
SnackBar::SnackBar(const QuorvelTokens& tokens, QString text, SnackKind kind, int durationMs)
    : _tokens(tokens)
    , _text(std::move(text))
    , _kind(kind)
    , _durationMs(durationMs)
{
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

SnackBar::~SnackBar() = default;

// The timer doubles as the mark that the bar is armed, so a second call neither restarts the time
// nor adds another shadow.
void SnackBar::arm()
{
    if (!_timer) {
        _timer = std::make_unique<Timer>();
        _timer->start(_durationMs, [this] { Q_EMIT expired(); });
        _shadow = new Overhang(this, Overhang::Layer::below, 0, [](QPainter& p, const QRectF& r) {
            paintkit::drawShadows(p, r, kSnackRadius, elevationShadows());
        });
        // The shadow is painted outside the bar, so its room has to fit the shadow that reaches
        // farthest.
        double e = 0;
        for (const auto& s : elevationShadows())
            e = std::max(e, paintkit::shadowExtent(s));
        _shadow->setExtent(e);
    }
}

// Uses the same paddings, icon size and gap as paintEvent; if they differ, wrapped text no longer
// fits. A width of 360 leaves 360 - 32 - 20 - 10 = 298 for the text, and the height is at least 2
// × 14 + 20 = 48. The lower limit of 1 keeps the text width positive in a very narrow bar.
int SnackBar::heightForWidth(int width) const
{
    const double textWidth = std::max(1.0, width - 2 * kSnackPadH - kSnackIcon - kSnackGap);
    const QFontMetricsF fm(snackFont());
    const double textHeight = fm.boundingRect(QRectF(0, 0, textWidth, 1e5), Qt::TextWordWrap, _text).height();
    return int(std::ceil(2 * kSnackPadV + std::max(kSnackIcon, textHeight)));
}

// Asks for the width that holds the whole text without wrapping; the host may give less.
QSize SnackBar::sizeHint() const
{
    const QFontMetricsF fm(snackFont());
    const int w = int(std::ceil(2 * kSnackPadH + kSnackIcon + kSnackGap + fm.horizontalAdvance(_text)));
    return {w, heightForWidth(w)};
}

void SnackBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // A line of width 1 is centred on its path, so half a pixel of inset keeps its outer half
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(_tokens.hairline, 1));
    // Opaque: the raised colour as it stands over the page, so no text beneath shows through.
    p.setBrush(blendOver(_tokens.raised, _tokens.bg));
    p.drawPath(paintkit::roundedRect(r, kSnackRadius));

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRectF content = QRectF(rect()).adjusted(kSnackPadH, kSnackPadV, -kSnackPadH, -kSnackPadV);
    QRectF icon(content.left(), content.center().y() - kSnackIcon / 2, kSnackIcon, kSnackIcon);
    QRectF text = content.adjusted(kSnackIcon + kSnackGap, 0, 0, 0);
    // Icon and text swap sides by hand, and AlignAbsolute below stops Qt from swapping the
    // alignment a second time.
    if (rtl) {
        icon.moveRight(content.right());
        text = content.adjusted(0, 0, -(kSnackIcon + kSnackGap), 0);
    }
    switch (_kind) {
    case SnackKind::success:
        GradientIcon::paint(p, Icon::checkCircle, icon);
        break;
    case SnackKind::error:
        paintIcon(p, Icon::error, icon, QColor(0xFFF04455));
        break;
    case SnackKind::info:
        paintIcon(p, Icon::info, icon, QColor(0xFF00D9E8));
        break;
    }
    p.setFont(snackFont());
    p.setPen(_tokens.textPrimary);
    p.drawText(text,
        Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextWordWrap | (rtl ? Qt::AlignRight : Qt::AlignLeft),
        _text);
}

// The new bar has no parent; showSnack() hands it to the host's view, which then owns it.
SnackBar* brandSnack(
    const QuorvelTokens& tokens, const QString& text, SnackKind kind, std::optional<int> durationMs)
{
    return new SnackBar(tokens, text, kind, durationMs.value_or(SnackBar::kDefaultDurationMs));
}

// ---- SnackHost

SnackHost::SnackHost(QWidget* hostView)
    : QObject(hostView)
    , _view(hostView)
{
    hostView->installEventFilter(this);
}

// Looks at the context itself and then at its parents, so the nearest host wins. A host is a
// direct child of its view, hence the search without deeper levels. A null context gives null.
SnackHost* SnackHost::of(const QWidget* context)
{
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* host = w->findChild<SnackHost*>(QString(), Qt::FindDirectChildrenOnly))
            return host;
    }
    return nullptr;
}

void SnackHost::hideCurrent()
{
    if (_current) {
        _current->hide();
        // The call can come from the bar's own expired() signal, so the bar may only be deleted
        // once control is back in the event loop.
        _current->deleteLater();
        _current = nullptr;
    }
}

// Shows one bar at a time. The bar needs its parent before it can be placed, is placed before it
// is shown so that it does not jump, and is armed last so that its time counts from when it
// appears.
void SnackHost::showSnack(SnackBar* bar)
{
    hideCurrent();
    _current = bar;
    bar->setParent(_view);
    bar->setLayoutDirection(_view->layoutDirection());
    connect(bar, &SnackBar::expired, this, [this, bar] {
        // Makes sure that the expiry of a bar that has been replaced does not hide its successor.
        if (_current == bar)
            hideCurrent();
    });
    place();
    bar->show();
    bar->raise();
    bar->arm();
}

namespace {

constexpr const char* kKeepClearProperty = "snackKeepClear";

} // namespace

// Only sets a mark on the view; place() reads it whenever it runs, so a bar already on screen
// moves at the next placement.
void SnackHost::keepClear(QWidget* view)
{
    view->setProperty(kKeepClearProperty, true);
}

void SnackHost::place()
{
    if (!_current)
        return;
    const int width = std::min(kMaxWidth, std::max(0, _view->width() - 2 * kMargin));
    const int height = _current->heightForWidth(width);
    const int left = (_view->width() - width) / 2;
    // Above whatever shown view it would cover in its column: the composer, the compose button.
    int bottom = _view->height() - kMargin;
    for (const QWidget* view : _view->findChildren<QWidget*>()) {
        // isVisibleTo ignores whether the host's view itself is on screen yet, so the placement
        // also works before the window is shown.
        if (!view->property(kKeepClearProperty).toBool() || !view->isVisibleTo(_view))
            continue;
        const QRect box(view->mapTo(_view, QPoint(0, 0)), view->size());
        // Views beside the bar's column do not matter. QRect::right() is the last pixel inside the
        // box, while left + width is the first one past the bar, which is why the two comparisons
        // differ.
        if (box.right() < left || box.left() >= left + width)
            continue;
        // Taking the smallest value puts the bar above the highest of the marked views, half a
        // margin away.
        bottom = std::min(bottom, box.top() - kMargin / 2);
    }
    // Never above the view's top edge, where the view would cut the bar off: in a view too short for
    // the bar and its margin the bar moves down into the margin.
    const int top = std::max(0, bottom - height);
    _current->setGeometry(left, top, width, height);
}

bool SnackHost::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _view && event->type() == QEvent::Resize)
        place();
    else if (watched == _view && event->type() == QEvent::LayoutDirectionChange && _current)
        _current->setLayoutDirection(_view->layoutDirection());
    // The event is only observed here and still reaches the view.
    return QObject::eventFilter(watched, event);
}

void showQuorvelSnack(
    const QWidget* context, const QString& text, SnackKind kind, std::optional<int> durationMs)
{
    // Without a host above the context nothing is shown, and no bar is created that nobody would
    // own.
    SnackHost* host = SnackHost::of(context);
    if (!host)
        return;
    host->showSnack(brandSnack(QuorvelTokens::of(context), text, kind, durationMs));
}

void messengerBrandSnack(SnackHost* host, const QString& text, SnackKind kind)
{
    if (!host)
        return;
    host->showSnack(brandSnack(QuorvelTokens::of(host->hostView()), text, kind));
}

// ---- formatTime

QString formatTime(const QDateTime& time, const QDateTime& now, const L10n& l10n)
{
    // Both times are converted to local time before their dates are compared; the same moment can
    // fall on different days in different zones.
    const QDateTime local = time.toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QDate day = local.date();
    if (day == today) {
        const int hour = local.time().hour();
        // Hours 0 and 12 both read 12, and 13 reads 1.
        const int h12 = hour % 12 == 0 ? 12 : hour % 12;
        // The hour of a 12-hour clock and the minutes, placed as the language orders them.
        return l10n.t(hour >= 12 ? "time_pm" : "time_am")
            .arg(QString::number(h12),
                QStringLiteral("%1").arg(local.time().minute(), 2, 10, QLatin1Char('0')));
    }
    // Calendar days, not 24-hour spans: a day across a clock change has 23 or 25 hours.
    const qint64 days = day.daysTo(today);
    if (days == 1)
        return l10n.t("time_yesterday");
    // Stops at six days back, since seven days back would have the same weekday name as today.
    if (days < 7)
        return QLocale(l10n.languageCode()).dayName(day.dayOfWeek(), QLocale::ShortFormat);
    // Day before month, without zeros: 5 March gives 5/3.
    return QStringLiteral("%1/%2").arg(day.day()).arg(day.month());
}

QString formatTime(const QDateTime& time, const QDateTime& now)
{
    return formatTime(time, now, L10n());
}

QString formatTime(const QDateTime& time, const L10n& l10n)
{
    return formatTime(time, Clock::instance().now(), l10n);
}

QString formatTime(const QDateTime& time)
{
    return formatTime(time, Clock::instance().now());
}

// Units are decimal. 999 gives "999 B", 1500 rounds to "2 KB" and 2,345,678 gives "2.3 MB".
QString formatByteSize(qint64 bytes)
{
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1'000'000)
        return QString::number(std::llround(double(bytes) / 1000)) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1'000'000, 'f', 1) + QStringLiteral(" MB");
}

// The first strongly directed character outside any isolate decides, as in the Unicode
// bidirectional algorithm. Digits, spaces and punctuation are passed over, so a text of digits
// alone takes the fallback.
Qt::LayoutDirection textDirectionOf(const QString& text, Qt::LayoutDirection fallback)
{
    int isolates = 0;
    // By code point: the halves of a surrogate pair (an emoji) would read as strong left-to-right.
    for (const char32_t c : text.toUcs4()) {
        switch (QChar::direction(c)) {
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
            ++isolates;
            break;
        case QChar::DirPDI:
            // A closing mark without an opening one is ignored; a negative count would keep later
            // letters from deciding.
            isolates = std::max(0, isolates - 1);
            break;
        case QChar::DirL:
            if (isolates == 0)
                return Qt::LeftToRight;
            break;
        case QChar::DirR:
        case QChar::DirAL:
            if (isolates == 0)
                return Qt::RightToLeft;
            break;
        default:
            break;
        }
    }
    return fallback;
}

// The window's direction picks the side the line starts from, while the text's own direction
// orders the words and punctuation within it.
void drawOwnDirectionLine(
    QPainter& painter, const QRectF& box, const QString& text, Qt::LayoutDirection window)
{
    QTextOption option(
        Qt::AlignAbsolute | Qt::AlignVCenter | (window == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    option.setTextDirection(textDirectionOf(text, window));
    option.setWrapMode(QTextOption::NoWrap);
    painter.drawText(box, text, option);
}

// ---- SurfaceCard

SurfaceCard::SurfaceCard(QWidget* child, QMargins padding, QWidget* parent)
    : QWidget(parent)
    , _child(child)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The clip rounds the child with the card's own radius, so that its corners do not cover the
    // painted ones.
    layout->addWidget(new RoundedClip(child, padding, kRadius, 1));
}

void SurfaceCard::changeEvent(QEvent* event)
{
    // paintEvent reads the colours afresh each time, so a repaint is enough to follow a new theme.
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

void SurfaceCard::paintEvent(QPaintEvent*)
{
    const QuorvelTokens& k = QuorvelTokens::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(k.hairline, 1));
    p.setBrush(withOpacity(k.card, 0.9));
    p.drawPath(paintkit::roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius));
}
