/*
 * Builds the small themed widgets and layout helpers that screens are put together from. Widgets
 * hold a Tone rather than a colour: the painted ones look it up in the theme tokens at each paint,
 * while labels and bare text fields write it into their palette and do so again when the theme
 * controller signals a change. Labels with a key also fetch their text again when the language or
 * the parent changes. The last helpers put work off to the event loop or hand a coroutine to the
 * state.
 */
#include "screens/screen_parts.h"

#include "app/navigator.h"
#include "l10n/l10n.h"
#include "state/app_state.h"
#include "state/state_core.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QRadialGradient>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

QColor toneColor(Tone tone, const QuorvelTokens& tokens)
{
    switch (tone) {
    case Tone::primary:
        return tokens.textPrimary;
    case Tone::secondary:
        return tokens.textSecondary;
    case Tone::muted:
        return tokens.textMuted;
    case Tone::mint:
        return tokens.mint;
    case Tone::cyan:
        return tokens.cyan;
    case Tone::purple:
        return tokens.purple;
    case Tone::danger:
        return tokens.danger;
    // Alpha 217 is 85 % of 255 (216.75, rounded).
    case Tone::white85:
        return QColor(255, 255, 255, 217);
    }
    return tokens.textPrimary;
}

// ---- ThemedLabel

ThemedLabel::ThemedLabel(const QString& text, const QFont& font, Tone tone, Qt::Alignment alignment,
    double lineHeight, QWidget* parent)
    : QLabel(parent)
    , _text(text)
    , _alignment(alignment)
    , _tone(tone)
    , _lineHeight(lineHeight)
{
    setFont(font);
    anchorAlignment();
    setWordWrap(true);
    setTextInteractionFlags(Qt::NoTextInteraction);
    display(_text);
    restyle();
    // With the label as context object, the connection ends when the label is destroyed.
    connect(
        &QuorvelThemeController::instance(), &QuorvelThemeController::changed, this, [this] { restyle(); });
}

ThemedLabel* ThemedLabel::keyed(
    const char* key, const QFont& font, Tone tone, Qt::Alignment alignment, double lineHeight)
{
    auto* label = new ThemedLabel(L10n().t(key), font, tone, alignment, lineHeight);
    // The key is stored after the constructor has shown the default text, so that text stays until
    // a LocaleChange or ParentChange event runs retranslate().
    label->_key = QString::fromLatin1(key);
    label->setObjectName(QString::fromLatin1(key));
    return label;
}

void ThemedLabel::setPlainText(const QString& text)
{
    // Without dropping the key, the next language change would overwrite this text.
    _key = std::nullopt;
    _args.clear();
    _text = text;
    display(text);
}

void ThemedLabel::setKey(const char* key, const QStringList& args)
{
    _key = QString::fromLatin1(key);
    _args = args;
    retranslate();
}

void ThemedLabel::setTone(Tone tone)
{
    _tone = tone;
    restyle();
}

void ThemedLabel::display(const QString& text)
{
    // Plain text cannot carry a line height, so a positive one switches to rich text: 1.5 becomes
    // "line-height:150%".
    if (_lineHeight <= 0) {
        setTextFormat(Qt::PlainText);
        setText(text);
        return;
    }
    setTextFormat(Qt::RichText);
    // Escaping comes before the line breaks are put in, or the <br> tags would be escaped too. The
    // text is also filled in last, so a "%1" inside it is not taken for a placeholder.
    QString html = text.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>").arg(int(_lineHeight * 100)).arg(html));
}

void ThemedLabel::restyle()
{
    QPalette palette = this->palette();
    const QuorvelTheme& theme = QuorvelTheme::of(this);
    palette.setColor(QPalette::WindowText, theme.ink(toneColor(_tone, theme.tokens)));
    setPalette(palette);
}

void ThemedLabel::retranslate()
{
    if (!_key)
        return;
    QString text = L10n::of(this).t(*_key);
    // Each pass fills the lowest placeholder left: "%1 of %2" with 3 and 5 becomes "3 of %2", then
    // "3 of 5".
    for (const QString& arg : std::as_const(_args))
        text = text.arg(arg);
    if (text != _text) {
        _text = text;
        display(text);
    }
}

void ThemedLabel::anchorAlignment()
{
    // Centred, justified and already absolute alignments name no side that depends on the
    // direction, so they go through as they are. A leading one becomes right in a right-to-left
    // layout, and AlignAbsolute keeps Qt from turning it round again.
    const Qt::Alignment horizontal = _alignment & Qt::AlignHorizontal_Mask;
    if ((_alignment & Qt::AlignAbsolute) || horizontal == Qt::AlignHCenter
        || horizontal == Qt::AlignJustify) {
        setAlignment(_alignment);
        return;
    }
    setAlignment(QStyle::visualAlignment(layoutDirection(), _alignment) | Qt::AlignAbsolute);
}

void ThemedLabel::changeEvent(QEvent* event)
{
    switch (event->type()) {
    // Works from the stored `_alignment`, because the label's current alignment is already
    // resolved to one side.
    case QEvent::LayoutDirectionChange:
        anchorAlignment();
        break;
    case QEvent::PaletteChange: {
        const QColor wanted = toneColor(_tone, QuorvelTokens::of(this));
        // A palette from outside may bring another text colour; the label's own ink is then put
        // back.
        if (palette().color(QPalette::WindowText) != wanted)
            restyle();
        break;
    }
    case QEvent::LocaleChange:
    // A label is often built before it has a window, so a new parent can mean another language.
    case QEvent::ParentChange:
        retranslate();
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

// ---- ScrollColumn

ScrollColumn::ScrollColumn(QMargins margins, int maxWidth, QWidget* parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The outer widget fills the viewport and carries the margins, while the content stops at
    // `maxWidth` and is centred in it. With no margins, an 800 px viewport and a 560 px limit
    // leave 120 px on either side.
    auto* outer = new QWidget;
    outer->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(outer);
    centring->setContentsMargins(margins);
    _content = new QWidget;
    _content->setMaximumWidth(maxWidth);
    _column = new QVBoxLayout(_content);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);
    centring->addWidget(_content);
    setWidget(outer);
}

// ---- IconButton, ToneIcon

IconButton::IconButton(Icon icon, Tone tone, bool mirrored, QWidget* parent)
    : QAbstractButton(parent)
    , _icon(icon)
    , _tone(tone)
    , _mirrored(mirrored)
{
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab and not by click, so pressing the button leaves the focus in a text
    // field.
    setFocusPolicy(Qt::TabFocus);
}

QSize IconButton::sizeHint() const
{
    return {40, 40};
}

void IconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(toneColor(_tone, QuorvelTokens::of(this)), 0.12));
        painter.drawEllipse(QRectF(rect()));
    }
    const QRectF box(QPointF(width() / 2.0 - 11, height() / 2.0 - 11), QSizeF(22, 22));
    // The back arrow points against the reading direction.
    const Qt::LayoutDirection ltr = layoutDirection();
    // `ltr` holds the actual direction, whichever it is; a mirrored icon is drawn for the opposite
    // one.
    const Qt::LayoutDirection drawn
        = _mirrored ? (ltr == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight) : ltr;
    paintIcon(painter, _icon, box, toneColor(_tone, QuorvelTokens::of(this)), drawn);
}

ToneIcon::ToneIcon(Icon icon, Tone tone, double size, QWidget* parent)
    : QWidget(parent)
    , _icon(icon)
    , _tone(tone)
    , _size(size)
{
    // Rounded up so that a fractional size is not clipped: 18.5 gives a 19 px widget.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
}

void ToneIcon::setIcon(Icon icon)
{
    _icon = icon;
    update();
}

void ToneIcon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintIcon(painter, _icon, QRectF(0, 0, _size, _size), toneColor(_tone, QuorvelTokens::of(this)),
        layoutDirection());
}

// ---- TopBarPage

TopBarPage::TopBarPage(const char* titleKey, QWidget* body, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _title = ThemedLabel::keyed(titleKey, QuorvelTheme::of(nullptr).topBarTitle, Tone::primary);
    layout->addWidget(backTopBar(this, _title));
    layout->addWidget(body, 1);
}

QWidget* backTopBar(QWidget* page, ThemedLabel* title)
{
    auto* bar = new QWidget;
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 0, 16, 0);
    row->setSpacing(8);
    auto* back = new IconButton(Icon::arrowForward, Tone::primary, true);
    back->setObjectName(QStringLiteral("back"));
    back->setAccessibleName(QStringLiteral("Back"));
    // The navigator is looked up at the click, since the page need not be inside one yet when the
    // bar is built. Outside a navigator the click does nothing.
    QObject::connect(back, &QAbstractButton::clicked, page, [page] {
        if (Navigator* navigator = Navigator::of(page))
            navigator->maybePop();
    });
    // Labels wrap by default; a title has to stay on one line in the fixed-height bar.
    title->setWordWrap(false);
    // The title shares the back arrow's centre line.
    title->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    row->addWidget(back);
    row->addWidget(title, 1);
    return bar;
}

// ---- RoundGlow

RoundGlow::RoundGlow(QWidget* child, QColor color, double childDiameter, QWidget* parent)
    : QWidget(parent)
    , _color(std::move(color))
    , _diameter(childDiameter)
{
    // The glow reaches past the child: a diameter of 100 gives a 180 px square.
    const int side = int(std::ceil(childDiameter * 1.8));
    setFixedSize(side, side);
    child->setParent(this);
    // The child takes its final size first, because the centring below is worked out once from it.
    child->adjustSize();
    child->move((side - child->width()) / 2, (side - child->height()) / 2);
}

void RoundGlow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double radius = width() / 2.0;
    // The lower bound keeps the glow visible in themes with little or no glow strength.
    const double strength = std::clamp(QuorvelTokens::of(this).glowStrength, 0.35, 1.0);
    QRadialGradient glow(centre, radius);
    // The child's edge as a fraction of the glow's radius: for a diameter of 100 that is 50 / 90,
    // about 0.56. From there the colour fades to nothing at the rim.
    const double inner = _diameter / 2 / radius;
    glow.setColorAt(0, withOpacity(_color, 0.42 * strength));
    glow.setColorAt(inner, withOpacity(_color, 0.26 * strength));
    glow.setColorAt(1, withOpacity(_color, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, radius, radius);
}

// ---- EntryBox

EntryBox::EntryBox(QWidget* content, QMargins padding, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->addWidget(content);
}

void EntryBox::setErrorBorder(bool error)
{
    if (_error == error)
        return;
    _error = error;
    update();
}

void EntryBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    painter.setPen(QPen(_error ? tokens.danger : tokens.hairline, 1));
    painter.setBrush(tokens.raised);
    // Inset by half a pixel so that the 1 px border, centred on its path, stays whole inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

namespace {

void applyFieldColours(QWidget* field)
{
    const QuorvelTokens& tokens = QuorvelTokens::of(field);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, tokens.textPrimary);
    palette.setColor(QPalette::PlaceholderText, tokens.textMuted);
    palette.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(palette);
}

} // namespace

void styleBareField(QWidget* field, const QFont& font)
{
    field->setFont(font);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The style sheet names no text colour, so text and hint colours are left to the palette set
    // next.
    field->setStyleSheet(QStringLiteral("background: transparent; border: none; padding: 0px;"));
    applyFieldColours(field);
    QObject::connect(&QuorvelThemeController::instance(), &QuorvelThemeController::changed, field,
        [field] { applyFieldColours(field); });
}

QWidget* rowOf(std::initializer_list<QWidget*> views, int spacing, Qt::Alignment alignment)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // A stretch before the views pushes them to the end and one after them to the start; centring
    // adds both.
    if (alignment & (Qt::AlignHCenter | Qt::AlignTrailing | Qt::AlignRight))
        layout->addStretch();
    for (QWidget* view : views)
        layout->addWidget(view, 0, Qt::AlignVCenter);
    if (alignment & (Qt::AlignHCenter | Qt::AlignLeading | Qt::AlignLeft))
        layout->addStretch();
    return row;
}

RouteOptions pageRoute(const QString& name)
{
    RouteOptions options;
    options.name = name;
    return options;
}

void afterThisEvent(QObject* context, std::function<void()> action)
{
    // The queued call is dropped if `context` is destroyed first, so pass an object that outlives
    // the screen being removed.
    QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

void runOnState(AppState& state, QCoro::Task<void>&& task)
{
    // The task is moved on, so the caller no longer owns it.
    state.core().spawn(std::move(task));
}
