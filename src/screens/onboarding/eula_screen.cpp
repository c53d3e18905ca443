/*
 * Lays out the terms as a scrolling column with the agree button fixed beneath it. Each record
 * from termRecords becomes a TermRow, with a Divider between neighbours, inside one glass card.
 * Agreeing has a single path: Enter clicks the button, and the button's handler puts off
 * Account::acceptEula until the current event is over. showEvent takes the focus on each show,
 * which is what lets the keys arrive.
 */
#include "screens/onboarding/eula_screen.h"

#include "screens/onboarding/onboarding_models.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "widgets/glass.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"

#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// A 1-px line in the hairline colour at half opacity.
class Divider : public QWidget {
public:
    Divider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(QuorvelTokens::of(this).hairline, 0.5));
    }
};

} // namespace

// The orb keeps its 40 px at the top while the text column takes the rest of the width, so a body
// that wraps to several lines grows downwards beside it.
TermRow::TermRow(const TermRecord& record, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 14, 0, 14);
    row->setSpacing(14);
    row->addWidget(new IconOrb(record.icon, record.accent, 40), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = new ThemedLabel(record.title, quorvelFont(15, 700), Tone::primary);
    title->setObjectName(QStringLiteral("termTitle"));
    texts->addWidget(title);
    texts->addWidget(new ThemedLabel(record.body, quorvelFont(13), Tone::secondary, Qt::AlignLeading, 1.4));
    row->addLayout(texts, 1);
}

EulaScreen::EulaScreen(Account& account, QWidget* parent)
    : QWidget(parent)
    , _account(account)
{
    setObjectName(QStringLiteral("EulaScreen"));
    // The screen holds the focus so that Enter agrees without a click first.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* scroll = new ScrollColumn(QMargins(24, 24, 24, 16));
    QVBoxLayout* column = scroll->column();
    column->addWidget(new IconOrb(Icon::shield, QColor(0xFF00E5A0), 72), 0, Qt::AlignHCenter);
    column->addSpacing(18);
    column->addWidget(
        new GradientText(QStringLiteral("Before we begin"), quorvelFont(28, 800), Qt::AlignCenter));
    column->addSpacing(8);
    column->addWidget(
        new ThemedLabel(QStringLiteral("A few honest things about how Quorvel works. Please read them."),
            quorvelFont(14.5), Tone::secondary, Qt::AlignCenter));
    column->addSpacing(22);
    auto* terms = new QWidget;
    auto* rows = new QVBoxLayout(terms);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    bool first = true;
    for (const TermRecord& record : termRecords()) {
        // The line goes before each row but the first, so three terms get two lines and the card
        // has none at its edges. An empty list leaves the card without rows.
        if (!first)
            rows->addWidget(new Divider);
        first = false;
        rows->addWidget(new TermRow(record));
    }
    column->addWidget(new GlassCard(terms, QMargins(18, 6, 18, 6), 22));
    column->addSpacing(18);
    column->addWidget(
        new ThemedLabel(QStringLiteral("By tapping \u201cAgree & Continue\u201d you accept Quorvel\u2019s "
                                       "Terms of Use and Privacy Policy."),
            quorvelFont(12), Tone::muted, Qt::AlignCenter));
    column->addStretch();
    // The stretch gives the scroll area the spare height; the bottom bar, added without one, keeps
    // to the height it asks for.
    layout->addWidget(scroll, 1);

    // Fixed below the scrolling terms, always in view.
    _agree = new GradientButton(
        QString::fromUtf8(kAgreeLabel),
        [this] {
            // The root swaps this screen out as the state notifies: not inside the tap.
            afterThisEvent(this, [this] { _account.acceptEula(); });
        },
        false, Icon::check);
    _agree->setObjectName(QStringLiteral("agree"));
    auto* bottom = new QWidget;
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(24, 8, 24, 24);
    auto* holder = new QWidget;
    // The cap is on the holder, inside the 24 px side margins: a 400 px wide screen leaves the
    // button 352 px, and on a wide one it stops at 560.
    holder->setMaximumWidth(560);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(_agree);
    bottomLayout->addWidget(holder);
    layout->addWidget(bottom);
}

void EulaScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
}

void EulaScreen::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter carries KeypadModifier, so that bit is masked out before the test: Return and
    // keypad Enter both leave 0 and agree, while Ctrl+Return leaves ControlModifier and goes to
    // the base class.
    if (enter && !(event->modifiers() & ~Qt::KeypadModifier)) {
        event->accept();
        _agree->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
