/*
 * Builds the welcome page as one scrolling column: logo, name, pillar line, a glass card of
 * promises, the three buttons and a footer. A click on a button runs the matching open method,
 * which pushes a new screen on the navigator found from this widget and hands it the same
 * application state. The hand-painted pieces measure text with the same fonts they draw with, so a
 * change to a font or gap has to reach both the measuring and the painting. Translated texts are
 * fetched again on a language or parent change, since the page can be built before it has a
 * parent.
 */
#include "screens/onboarding/welcome_screen.h"

#include "app/navigator.h"
#include "l10n/l10n.h"
#include "screens/settings/identity_screen.h"
#include "screens/onboarding/restore_screen.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "widgets/glass.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/quorvel_logo.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The key is a translation key, looked up on each call of words(), so the table can be constant
// and the line still follows the language.
struct Pillar {
    Icon icon;
    Tone tone;
    const char* key;
};
// Drawn in this order. naturalWidth() adds room for two dots and paintEvent() loops to three, so
// adding or removing a pillar means changing both.
constexpr Pillar kPillars[] = {{Icon::lock, Tone::mint, "pillar_private"},
    {Icon::shield, Tone::cyan, "pillar_secure"}, {Icon::hub, Tone::purple, "pillar_direct"}};
// Sizes before scaling, shared by naturalWidth() and paintEvent(); if the two used different
// values the line would no longer be centred or fit.
constexpr double kPillarIcon = 15;
constexpr double kPillarIconGap = 5;
constexpr double kDotGap = 10;

QFont pillarFont()
{
    return quorvelFont(12.5, 800, 0.6);
}

QFont dotFont()
{
    return quorvelFont(12.5, 700);
}

// The purple outlined button that opens device linking.
class OutlinedButton : public QAbstractButton {
public:
    OutlinedButton(Icon icon, QString label)
        : _icon(icon)
    {
        setText(std::move(label));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(52);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        // Painting takes the text plus 30 (a 20 icon and a 10 gap), so 64 leaves 17 free on each
        // side: a text 200 wide hints 264 and is drawn 230 wide.
        return {int(QFontMetricsF(quorvelFont(15, 700)).horizontalAdvance(text())) + 64, 52};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QColor purple = QuorvelTokens::of(this).purple;
        // The half-pixel inset puts the 1 pixel outline on pixel centres, which keeps it sharp and
        // inside the widget.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(purple, 0.12));
            p.drawRoundedRect(box, 14, 14);
        }
        p.setPen(QPen(withOpacity(purple, 0.6), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 14, 14);
        const QFont font = quorvelFont(15, 700);
        const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
        const double total = 20 + 10 + textWidth;
        double x = (width() - total) / 2;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // Icon and text are centred as one group and swap sides for right to left. With a width of
        // 300 and a text of 170, x is 50: left to right the icon starts at 50 and the text at 80;
        // right to left the icon starts at 230 and the text at 50.
        const QRectF iconBox(rtl ? width() - x - 20 : x, (height() - 20) / 2.0, 20, 20);
        paintIcon(p, _icon, iconBox, purple);
        p.setFont(font);
        p.setPen(purple);
        const QRectF textBox(rtl ? x : x + 30, 0, textWidth + 1, height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    Icon _icon;
};

// "Already have a recovery phrase? Restore my identity": a text button whose second part is bold.
class PhraseLinkButton : public QAbstractButton {
public:
    PhraseLinkButton()
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(44);
    }
    void setTexts(QString lead, QString link)
    {
        _lead = std::move(lead);
        _link = std::move(link);
        // Painting uses the two separate parts; the joined text goes to the base class so that
        // assistive tools can read the whole sentence.
        setText(_lead + QLatin1Char(' ') + _link);
        updateGeometry();
        update();
    }
    QSize sizeHint() const override { return {int(width(1)) + 16, 44}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // Shrinks the fonts when the sentence is too wide, keeping 8 pixels free, and never
        // enlarges them. A sentence 400 wide in a 308 wide button gives 300 / 400 = 0.75. The
        // inner max keeps the divisor from being zero.
        const double scale = std::min(1.0, (width() - 8) / std::max(1.0, width(1)));
        const QFont lead = quorvelFont(14.5 * scale, 500);
        const QFont link = quorvelFont(14.5 * scale, 700);
        const QString first = _lead + QLatin1Char(' ');
        // Measured again with the scaled fonts, as glyph widths need not shrink exactly in step
        // with the font size.
        const double leadWidth = QFontMetricsF(lead).horizontalAdvance(first);
        const double linkWidth = QFontMetricsF(link).horizontalAdvance(_link);
        const double start = (width() - leadWidth - linkWidth) / 2;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRectF leadBox(rtl ? start + linkWidth : start, 0, leadWidth + 1, height());
        const QRectF linkBox(rtl ? start : start + leadWidth, 0, linkWidth + 1, height());
        p.setFont(lead);
        p.setPen(isDown() ? tokens.textPrimary : tokens.textSecondary);
        p.drawText(leadBox, Qt::AlignVCenter | Qt::AlignLeft, first);
        p.setFont(link);
        p.setPen(tokens.cyan);
        p.drawText(linkBox, Qt::AlignVCenter | Qt::AlignLeft, _link);
    }

private:
    // The sentence's width with both fonts at the given scale. This overload hides the base
    // class's width(), which the using line below brings back; width(1) picks this one and width()
    // the widget's own.
    double width(double scale) const
    {
        return QFontMetricsF(quorvelFont(14.5 * scale, 500)).horizontalAdvance(_lead + QLatin1Char(' '))
            + QFontMetricsF(quorvelFont(14.5 * scale, 700)).horizontalAdvance(_link);
    }
    using QAbstractButton::width;

    QString _lead;
    QString _link;
};

// One promise line: a check in a circle and the text.
QWidget* promiseLine(const char* key)
{
    auto* text = ThemedLabel::keyed(key, quorvelFont(15.5, 500), Tone::primary);
    return rowOf({new ToneIcon(Icon::checkCircleOutline, Tone::mint, 19), text}, 12, Qt::AlignLeading);
}

} // namespace

// ---- PillarLine

PillarLine::PillarLine(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("pillars"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(22);
    retranslate();
}

// In the order of kPillars; paintEvent() relies on this when it pairs shown[i] with kPillars[i].
QStringList PillarLine::words() const
{
    const L10n l10n = L10n::of(this);
    QStringList words;
    for (const Pillar& pillar : kPillars)
        words << l10n.t(pillar.key);
    return words;
}

void PillarLine::retranslate()
{
    // The words are only painted, so the accessible name is what a screen reader gets. New words
    // also change the natural width, hence the geometry update.
    setAccessibleName(words().join(QStringLiteral(" \u2022 ")));
    updateGeometry();
    update();
}

void PillarLine::changeEvent(QEvent* event)
{
    // The constructor's lookup may run before the line has a parent, so joining one counts as a
    // possible change of language.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate();
    QWidget::changeEvent(event);
}

// Three icons with their gaps, three words, and two dots with a gap on each side. Words of 50, 48
// and 46 with a dot of 4 give 60 + 144 + 48 = 252.
double PillarLine::naturalWidth() const
{
    const QFontMetricsF metrics(pillarFont());
    const QFontMetricsF dot(dotFont());
    double total = 0;
    for (const QString& word : words())
        total += kPillarIcon + kPillarIconGap + metrics.horizontalAdvance(word);
    total += 2 * (2 * kDotGap + dot.horizontalAdvance(QStringLiteral("\u2022")));
    return total;
}

QSize PillarLine::sizeHint() const
{
    return {int(std::ceil(naturalWidth())), 22};
}

double PillarLine::scale() const
{
    // The natural width is at least 100 from icons and gaps alone, so the division is never by
    // zero. A line of 252 in a width of 189 gives 0.75.
    return std::min(1.0, width() / naturalWidth());
}

void PillarLine::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const double s = scale();
    const double natural = naturalWidth();
    // Translated before scaling, so the offsets are in widget pixels. At scale 0.75 the line is
    // 16.5 high and starts 2.75 down; from here on all coordinates are unscaled ones.
    p.translate((width() - natural * s) / 2, (height() - 22 * s) / 2);
    p.scale(s, s);
    // Laid out from the left, then mirrored piece by piece for right to left (the words stay).
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Mirrors a box inside the natural width: with 252, the first icon at 0 and 15 wide moves to
    // 237.
    const auto place
        = [&](double left, double w) { return QRectF(rtl ? natural - left - w : left, 0, w, 22); };
    const QFontMetricsF metrics(pillarFont());
    const QStringList shown = words();
    const QString dot = QStringLiteral("\u2022");
    const double dotWidth = QFontMetricsF(dotFont()).horizontalAdvance(dot);
    double x = 0;
    for (int i = 0; i < 3; ++i) {
        const Pillar& pillar = kPillars[i];
        const QColor color = toneColor(pillar.tone, tokens);
        const QString& word = shown[i];
        const double wordWidth = metrics.horizontalAdvance(word);
        const QRectF icon = place(x, kPillarIcon);
        // Only the x comes from place(), whose box is the full 22 high; the icon is centred in it,
        // 3.5 from the top.
        paintIcon(p, pillar.icon, QRectF(icon.x(), (22 - kPillarIcon) / 2, kPillarIcon, kPillarIcon), color);
        x += kPillarIcon + kPillarIconGap;
        p.setFont(pillarFont());
        p.setPen(color);
        p.drawText(place(x, wordWidth + 1), Qt::AlignVCenter | Qt::AlignHCenter, word);
        // With the first word 50 wide, x runs 0 for the icon, 20 for the word, 80 for the dot and,
        // with a dot of 4, 94 for the next icon.
        x += wordWidth;
        if (i < 2) {
            x += kDotGap;
            p.setFont(dotFont());
            p.setPen(tokens.textMuted);
            p.drawText(place(x, dotWidth), Qt::AlignCenter, dot);
            x += dotWidth + kDotGap;
        }
    }
}

// ---- WelcomeScreen

WelcomeScreen::WelcomeScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("WelcomeScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Sized to fit a laptop's window (1280 × 800 less its title bar) without scrolling.
    auto* scroll = new ScrollColumn(QMargins(24, 8, 24, 8));
    layout->addWidget(scroll);
    QVBoxLayout* column = scroll->column();
    // This stretch and the one at the end share the spare height, which keeps the content centred
    // in a tall window.
    column->addStretch(1);
    column->addWidget(new RoundGlow(new QuorvelLogo(60), QColor(0xFF00D9E8), 60), 0, Qt::AlignHCenter);
    column->addSpacing(6);
    column->addWidget(
        new GradientText(QStringLiteral("Quorvel"), quorvelFont(52, 800, -1.5), Qt::AlignCenter));
    column->addSpacing(6);
    column->addWidget(new PillarLine);
    column->addSpacing(14);
    column->addWidget(
        ThemedLabel::keyed("welcome_headline", quorvelFont(27, 800), Tone::primary, Qt::AlignCenter));
    column->addSpacing(14);

    auto* promises = new QWidget;
    auto* promiseColumn = new QVBoxLayout(promises);
    promiseColumn->setContentsMargins(0, 0, 0, 0);
    promiseColumn->setSpacing(8);
    for (const char* key : {"promise_no_name", "promise_no_age", "promise_no_phone", "promise_no_email"})
        promiseColumn->addWidget(promiseLine(key));
    promiseColumn->addSpacing(4);
    promiseColumn->addWidget(ThemedLabel::keyed("welcome_promise", quorvelFont(14.5, 600), Tone::mint));
    column->addWidget(new GlassCard(promises, QMargins(20, 14, 20, 14), 22));
    column->addSpacing(12);

    // This label comes from a default L10n and only lasts until retranslate() at the end of the
    // constructor sets it for this widget.
    _create = new GradientButton(
        L10n().t("welcome_cta"), [this] { openIdentity(); }, false, Icon::arrowForward);
    _create->setObjectName(QStringLiteral("create"));
    column->addWidget(_create);
    column->addSpacing(10);
    _link = new OutlinedButton(Icon::devices, QString::fromUtf8(kLinkLabel));
    _link->setObjectName(QStringLiteral("link"));
    connect(_link, &QAbstractButton::clicked, this, [this] { openLinkDevice(); });
    column->addWidget(_link);
    column->addSpacing(6);
    auto* restore = new PhraseLinkButton;
    restore->setObjectName(QStringLiteral("restore"));
    _restore = restore;
    connect(_restore, &QAbstractButton::clicked, this, [this] { openRestore(); });
    column->addWidget(_restore);
    column->addSpacing(10);
    auto* footer = ThemedLabel::keyed("keys_on_device", quorvelFont(12.5), Tone::muted);
    column->addWidget(rowOf({new ToneIcon(Icon::lock, Tone::mint, 13), footer}, 6));
    column->addStretch(1);
    // Has to come after _create and _restore are set, because it uses both without a check.
    retranslate();
}

void WelcomeScreen::retranslate()
{
    const L10n l10n = L10n::of(this);
    _create->setLabel(l10n.t("welcome_cta"), Icon::arrowForward);
    // _restore is kept as a plain QAbstractButton because the header doesn't know
    // PhraseLinkButton. The static cast holds as long as the constructor puts only that type
    // there.
    static_cast<PhraseLinkButton*>(_restore)->setTexts(l10n.t("have_phrase"), l10n.t("restore_link"));
}

void WelcomeScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        retranslate();
    QWidget::changeEvent(event);
}

void WelcomeScreen::openIdentity()
{
    // Without a navigator above this widget nothing is built or pushed; the other two open methods
    // behave the same way.
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new IdentityScreen(_state), pageRoute(QStringLiteral("identity")));
}

void WelcomeScreen::openLinkDevice()
{
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(makeLinkDeviceScreen(_state), pageRoute(QStringLiteral("link")));
}

void WelcomeScreen::openRestore()
{
    if (Navigator* navigator = Navigator::of(this))
        navigator->push(new RestoreScreen(_state), pageRoute(QStringLiteral("restore")));
}
