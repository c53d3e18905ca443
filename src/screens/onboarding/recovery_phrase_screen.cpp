/*
 * Shows the recovery phrase as a covered grid and lets onboarding end once the cover is lifted and
 * the saved row is ticked. Taps reach the screen as signals; it changes its model and then calls
 * refresh(), which hands the model's state and the account's words back down to the grid, the
 * check and the start button. Account changes run the same refresh(), so it is the one place where
 * the widgets are brought in line. Starting replaces the routes with the home screen and then
 * completes onboarding. Both custom widgets mirror themselves by hand in right-to-left layouts.
 */
#include "screens/onboarding/recovery_phrase_screen.h"

#include "app/clock_animation.h"
#include "app/navigator.h"
#include "l10n/l10n.h"
#include "screens/root_screens.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Side of the tick box and the space before the label. labelRect() and paintEvent() must use the
// same two values, or the label would be wrapped for one width and drawn in another place.
constexpr double kBox = 22;
constexpr double kBoxGap = 10;

// Eases the tick's progress: a quick start with a soft end. It is applied to the animation's
// value, not to time, so unticking, which runs the value from 1 down to 0, goes back along the
// same curve.
double checkCurve(double t)
{
    return cubicBezier(0.2, 0.8, 0.2, 1.0, t);
}

} // namespace

// ---- WordGrid

WordGrid::WordGrid(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("wordGrid"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
}

void WordGrid::setWords(const QStringList& words)
{
    // refresh() passes the words again on each account change; an equal list must not cost a new
    // layout.
    if (_words == words)
        return;
    _words = words;
    // The height depends on the number of rows, so the layout has to ask heightForWidth() again.
    updateGeometry();
    update();
}

// The pointing hand goes away with the cover, because a tap on uncovered words does nothing.
void WordGrid::setRevealed(bool revealed)
{
    _revealed = revealed;
    setCursor(revealed ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

int WordGrid::heightForWidth(int width) const
{
    // Two words to a row, rounded up: 12 words give 6 rows, 11 also give 6, with the last tile
    // alone. No words take no height, which also keeps the gap sum below from going negative.
    const int rows = (int(_words.size()) + 1) / 2;
    if (rows == 0)
        return 0;
    // Must stay the same formula as in paintEvent(), or the tiles would not fill the height asked
    // for. At width 360 a cell is 174 wide and about 51.2 high; at 400 it is 194 wide and the
    // ratio would give 57, so the cap of 52 holds.
    const double cellHeight = std::min((width - kGap) / 2.0 / kCellRatio, kMaxCellHeight);
    return int(std::ceil(rows * cellHeight + (rows - 1) * kGap));
}

QSize WordGrid::sizeHint() const
{
    // With twelve words this is 6 × 51.18 + 5 × 12 = 367.06, rounded up to 368.
    return {360, heightForWidth(360)};
}

void WordGrid::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const double cellWidth = (width() - kGap) / 2.0;
    const double cellHeight = std::min(cellWidth / kCellRatio, kMaxCellHeight);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFont numberFont = quorvelFont(12);
    const QFont wordFont = quorvelFont(15);
    for (int i = 0; i < _words.size(); ++i) {
        // Words run across, then down. Right to left swaps the columns, so word 1 stands at the
        // right and word 2 at its left.
        const int col = rtl ? 1 - i % 2 : i % 2;
        const QRectF cell(col * (cellWidth + kGap), (i / 2) * (cellHeight + kGap), cellWidth, cellHeight);
        p.setPen(QPen(tokens.hairline, 1));
        p.setBrush(tokens.card);
        // A one-pixel pen is centred on its path; the half-pixel inset keeps the whole border
        // inside the cell.
        p.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);
        const QString number = QString::number(i + 1);
        const double numberWidth = QFontMetricsF(numberFont).horizontalAdvance(number);
        const QRectF inner = cell.adjusted(14, 0, -14, 0);
        const QRectF numberBox(
            rtl ? inner.right() - numberWidth : inner.left(), inner.top(), numberWidth + 1, inner.height());
        p.setFont(numberFont);
        p.setPen(tokens.textMuted);
        p.drawText(numberBox, Qt::AlignVCenter | Qt::AlignLeft, number);
        // The words are not drawn at all until the cover is lifted, so nothing of them shows through it.
        if (_revealed) {
            // The word takes what the number leaves, 10 pixels away from it, on the left or the
            // right side by direction. The number's measured width counts, so the words beside 9
            // and 10 start at different places.
            const QRectF wordBox = rtl
                ? QRectF(inner.left(), inner.top(), inner.width() - numberWidth - 10, inner.height())
                : QRectF(inner.left() + numberWidth + 10, inner.top(), inner.width() - numberWidth - 10,
                    inner.height());
            p.setFont(wordFont);
            p.setPen(tokens.textPrimary);
            // The side is already chosen by direction. AlignAbsolute stops Qt from mirroring it a
            // second time in a right-to-left layout.
            p.drawText(wordBox, Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft),
                _words.at(i));
        }
    }
    if (_revealed)
        return;
    // The reveal cover.
    const QPainterPath clip = paintkit::roundedRect(QRectF(rect()), 14);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(tokens.raised, 0.86));
    p.drawPath(clip);
    const QFont revealFont = quorvelFont(15, 700);
    const QFont watchFont = quorvelFont(12.5);
    const double revealHeight = QFontMetricsF(revealFont).height();
    const double watchHeight = QFontMetricsF(watchFont).height();
    // Icon, gap, first line, gap, second line. The sum centres the block vertically, so a changed
    // size or gap here needs the same change in the steps of y below, such as the 38 for the icon
    // and its gap.
    const double total = 30 + 8 + revealHeight + 4 + watchHeight;
    double y = (height() - total) / 2;
    paintIcon(p, Icon::eyeOff, QRectF(width() / 2.0 - 15, y, 30, 30), tokens.textSecondary);
    y += 38;
    const L10n l10n = L10n::of(this);
    p.setFont(revealFont);
    p.setPen(tokens.textPrimary);
    p.drawText(QRectF(0, y, width(), revealHeight), Qt::AlignCenter, l10n.t("recovery_reveal"));
    y += revealHeight + 4;
    p.setFont(watchFont);
    p.setPen(tokens.textMuted);
    p.drawText(QRectF(0, y, width(), watchHeight), Qt::AlignCenter, l10n.t("recovery_watch"));
}

// Reports a tap but uncovers nothing itself: the screen updates its model and answers through
// setRevealed(). A release outside the grid does not count, so a press can be dragged away to
// cancel it.
void WordGrid::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_revealed && rect().contains(event->position().toPoint()))
        Q_EMIT coverTapped();
    QWidget::mouseReleaseEvent(event);
}

void WordGrid::changeEvent(QEvent* event)
{
    // The cover's texts and the colours are looked up while painting, so a repaint is enough to
    // renew them.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

// ---- SavedCheck

SavedCheck::SavedCheck(QWidget* parent)
    : QAbstractButton(parent)
    , _fill(new ClockAnimation(this))
{
    setObjectName(QStringLiteral("savedCheck"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(_fill, &ClockAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

// Takes over the model's state after each refresh. The button is not checkable and keeps no state
// from a click; the tick moves only when the model has accepted it.
void SavedCheck::setModel(const RecoveryPhraseModel& model)
{
    _style = model.labelStyle();
    setCursor(model.revealed() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Animates only on a real change, so a refresh for another reason does not restart the fill.
    if (_saved != model.saved()) {
        _saved = model.saved();
        _fill->animateTo(_saved ? 1 : 0, kAnimationMs);
    }
    update();
}

QString SavedCheck::label() const
{
    return L10n::of(this).t("recovery_saved");
}

// Measures the label in its bold form, although the unticked form is drawn in the regular weight.
// Both share this rectangle, so the row keeps its height while they cross-fade. It is at least as
// high as the box; at width 360 the text gets 360 - 22 - 10 = 328.
QRectF SavedCheck::labelRect(double width) const
{
    const double textWidth = std::max(10.0, width - kBox - kBoxGap);
    const QRectF bounds = QFontMetricsF(quorvelFont(14.5, 700))
                              .boundingRect(QRectF(0, 0, textWidth, 1000), Qt::TextWordWrap, label());
    return {0, 0, textWidth, std::max(kBox, bounds.height())};
}

int SavedCheck::heightForWidth(int width) const
{
    return int(std::ceil(labelRect(width).height())) + 8;
}

QSize SavedCheck::sizeHint() const
{
    return {360, heightForWidth(360)};
}

// Draws box and label from one eased value t. At t = 0.25 the plain forms have opacity 0.75 and
// the gradient forms 0.25; at either end just one form is drawn. Opacity stays set on the painter,
// so each block sets its own before it draws.
void SavedCheck::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const double t = checkCurve(_fill->value());
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QRectF box(rtl ? width() - kBox : 0, (height() - kBox) / 2, kBox, kBox);
    // Unticked: a border in the muted colour; ticked: the brand gradient with a white check.
    if (t < 1) {
        p.setOpacity(1 - t);
        p.setPen(QPen(tokens.textMuted, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(0.8, 0.8, -0.8, -0.8), 6, 6);
    }
    if (t > 0) {
        p.setOpacity(t);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawRoundedRect(box, 6, 6);
        paintIcon(p, Icon::check, QRectF(box.center() - QPointF(8, 8), QSizeF(16, 16)), Qt::white);
    }
    const QRectF text = labelRect(width()).translated(
        rtl ? 0 : kBox + kBoxGap, (height() - labelRect(width()).height()) / 2);
    const int flags
        = Qt::TextWordWrap | Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    // The label cross-fades between its plain and its gradient form.
    const double gradient = t; // follows the box: ticked is the gradient form
    if (gradient < 1) {
        p.setOpacity(1 - gradient);
        p.setFont(quorvelFont(14.5));
        p.setPen(_style == RecoveryPhraseModel::LabelStyle::muted ? tokens.textMuted : tokens.textSecondary);
        p.drawText(text, flags, label());
    }
    if (gradient > 0) {
        p.setOpacity(gradient);
        GradientText::paint(p, text, flags, label(), quorvelFont(14.5, 700));
    }
}

void SavedCheck::changeEvent(QEvent* event)
{
    // A label in another language may wrap to a different number of lines, which changes the row's
    // height.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::PaletteChange)
        updateGeometry();
    QAbstractButton::changeEvent(event);
}

// ---- RecoveryPhraseScreen

RecoveryPhraseScreen::RecoveryPhraseScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    setObjectName(QStringLiteral("RecoveryPhraseScreen"));
    auto* scroll = new ScrollColumn(QMargins(24, 8, 24, 24));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TopBarPage("recovery_title", scroll));
    QVBoxLayout* column = scroll->column();
    column->addWidget(ThemedLabel::keyed("recovery_headline", quorvelFont(22, 800), Tone::primary));
    column->addSpacing(10);
    column->addWidget(
        ThemedLabel::keyed("recovery_explainer", quorvelFont(14.5), Tone::secondary, Qt::AlignLeading, 1.5));
    column->addSpacing(20);
    _grid = new WordGrid;
    connect(_grid, &WordGrid::coverTapped, this, [this] { reveal(); });
    column->addWidget(_grid);
    column->addSpacing(18);
    _check = new SavedCheck;
    connect(_check, &QAbstractButton::clicked, this, [this] { toggleSaved(); });
    column->addWidget(_check);
    column->addSpacing(22);
    _start = new GradientButton(L10n().t("start_using"));
    _start->setObjectName(QStringLiteral("start"));
    column->addWidget(_start);
    column->addStretch();

    // Subscribes after the widgets are made, because refresh() uses the grid, the check and the
    // button.
    _changes = _state.changes().subscribe(
        ChangeFilter{ChangeKind::account, {}}, [this](const StateChangeBatch&) { refresh(); });
    refresh();
}

RecoveryPhraseScreen::~RecoveryPhraseScreen() = default;

void RecoveryPhraseScreen::reveal()
{
    _model.reveal();
    refresh();
}

void RecoveryPhraseScreen::toggleSaved()
{
    if (_model.toggleSaved())
        refresh();
}

// Can run at any time and any number of times: it reads the current state and keeps none of its
// own.
void RecoveryPhraseScreen::refresh()
{
    _grid->setWords(_state.account().mnemonicWords());
    _grid->setRevealed(_model.revealed());
    _check->setModel(_model);
    // The button has a tap handler only while the phrase is ticked as saved; unticking takes it
    // away again.
    if (_model.startEnabled())
        _start->setOnTap([this] { start(); });
    else
        _start->setOnTap({});
}

// Without a navigator the route change is skipped, but onboarding is still completed.
void RecoveryPhraseScreen::start()
{
    Navigator* navigator = Navigator::of(this);
    // The home route goes in first: had onboarding been completed first, the root would build a
    // home screen of its own under this route only for it to be removed at once.
    if (navigator)
        navigator->replaceAll(makeHomeScreen(_state), pageRoute(QStringLiteral("home")));
    _state.account().completeOnboarding();
}

void RecoveryPhraseScreen::changeEvent(QEvent* event)
{
    // The constructor used a default L10n; once the screen has a parent, the label is looked up
    // again through it.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange)
        _start->setLabel(L10n::of(this).t("start_using"), std::nullopt);
    QWidget::changeEvent(event);
}
