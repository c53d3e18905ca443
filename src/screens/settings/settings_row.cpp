/*
 * Implements the clickable row of the settings list: an icon, a title and subtitle that wrap, and
 * either a chevron or a switch at the end. The texts are child labels placed by a layout, while
 * the chevron and the switch are painted by the row in the space its margins leave free. Margins
 * and painting therefore depend on the same numbers and must change together. The row does not
 * switch itself when clicked: its owner handles the click and later calls setOn with the new
 * value.
 */
#include "screens/settings/settings_screen.h"

#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"
#include "widgets/gradient_primitives.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

// ---- SettingsRow

SettingsRow::SettingsRow(
    Kind kind, Icon icon, QColor color, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent)
    , _kind(kind)
{
    // A fallback name. Builders that look the row up later replace it with a fixed one.
    setObjectName(title);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // A button's own policy holds it at its widest text and one height: a row wraps its texts instead.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // This flag makes a parent layout ask for the height at a given width, so a subtitle that
    // wraps makes the row taller.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* line = new QHBoxLayout(this);
    // Stored before applyMargins(), which works on it.
    _line = line;
    applyMargins();
    line->setSpacing(14);
    auto* orb = new IconOrb(icon, color, 42);
    // The icon and labels let mouse events through, so a click on them reaches the button.
    orb->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(orb, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = new ThemedLabel(title, quorvelFont(15, 600), Tone::primary);
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    _subtitle = new ThemedLabel(subtitle, quorvelFont(12.5), Tone::muted);
    _subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    line->addLayout(texts, 1);
    // Only once it has a parent: shown before, it would open as a window of its own.
    _subtitle->setHidden(subtitle.isEmpty());
}

// The other constructor needs finished texts, so the keys are looked up once here. The labels then
// receive the keys themselves and can be worded again when the language changes.
SettingsRow::SettingsRow(
    Kind kind, Icon icon, QColor color, const char* titleKey, const char* subtitleKey, QWidget* parent)
    : SettingsRow(
        kind, icon, color, L10n().t(titleKey), subtitleKey ? L10n().t(subtitleKey) : QString(), parent)
{
    _titleKey = titleKey;
    _title->setKey(titleKey);
    if (subtitleKey)
        _subtitle->setKey(subtitleKey);
}

void SettingsRow::applyMargins()
{
    // The end side keeps room for the switch or the chevron; layouts do not mirror their margins.
    const int end = _kind == Kind::toggle ? 70 : 40;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // In a row 300 wide, left to right, a toggle's texts end at 230 and its track starts at 242. A
    // tile's texts end at 260 and its chevron starts at 268.
    _line->setContentsMargins(rtl ? end : 14, 10, rtl ? 14 : end, 10);
}

// A row gets its texts before it joins a window, so a change of parent counts as a possible change
// of language too.
void SettingsRow::changeEvent(QEvent* event)
{
    // The button's own text (what assistive tools read) follows its keyed title.
    if (_titleKey && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        setText(L10n::of(this).t(_titleKey));
    if (event->type() == QEvent::LayoutDirectionChange)
        applyMargins();
    QAbstractButton::changeEvent(event);
}

// An equal text returns early, which keeps repeated refreshes cheap. An empty text hides the label
// so that it takes no space under the title.
void SettingsRow::setSubtitle(const QString& subtitle)
{
    if (subtitle == _subtitle->plainText())
        return;
    _subtitle->setPlainText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
}

void SettingsRow::setSubtitleKey(const char* key, const QStringList& args)
{
    _subtitle->setKey(key, args);
    // Judged by the resolved text and not by the key, so a key that yields an empty text hides the
    // label as well.
    _subtitle->setVisible(!_subtitle->plainText().isEmpty());
}

QString SettingsRow::subtitle() const
{
    return _subtitle->plainText();
}

QString SettingsRow::title() const
{
    return _title->plainText();
}

// Emits no signal, so a refresh can set the value without setting off the click handlers.
void SettingsRow::setOn(bool on)
{
    if (_on == on)
        return;
    _on = on;
    update();
}

void SettingsRow::setDanger(bool danger)
{
    _title->setTone(danger ? Tone::danger : Tone::primary);
    _title->setFont(quorvelFont(15, danger ? 800 : 600));
}

QSize SettingsRow::sizeHint() const
{
    // Each dimension is raised on its own: a layout hint of 180 × 80 becomes 200 × 80.
    return QAbstractButton::sizeHint().expandedTo(QSize(200, 64));
}

void SettingsRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    if (isDown() || hasFocus())
        p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.04));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (_kind == Kind::tile) {
        // Mirrored by hand, 12 from the end edge on either side. The tile returns here, so what
        // follows is the switch alone.
        const QRectF chevron(rtl ? 12 : width() - 32, height() / 2.0 - 10, 20, 20);
        paintIcon(p, Icon::arrowForward, chevron, tokens.textMuted, layoutDirection());
        return;
    }
    // The switch: a 44 × 26 track with its knob at the end it points to.
    const QRectF track(rtl ? 14 : width() - 58, height() / 2.0 - 13, 44, 26);
    p.setPen(_on ? Qt::NoPen : QPen(tokens.hairline, 1.5));
    if (_on)
        p.setBrush(brandGradient(track));
    else
        p.setBrush(tokens.raised);
    p.drawRoundedRect(track, 13, 13);
    // On and right-to-left cancel out: switched on, the knob is at the right in a left-to-right
    // layout and at the left in a right-to-left one.
    const bool knobRight = _on != rtl;
    // The knob is 20 wide with a gap of 3, hence 23 from the right edge. Vertically 3 + 20 + 3
    // fills the track's 26.
    const QRectF knob(knobRight ? track.right() - 23 : track.left() + 3, track.top() + 3, 20, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(_on ? QColor(Qt::white) : tokens.textMuted);
    p.drawEllipse(knob);
}
