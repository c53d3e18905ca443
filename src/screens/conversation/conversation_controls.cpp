/*
 * Implements the composer's text field and the round glyph button used in the conversation and its
 * viewers. The button paints itself and leaves clicks to QAbstractButton. The field offers each
 * key to an optional filter first, then decides between sending, breaking the line and plain
 * editing, and it sets its own height from the text. Sending is just a signal: the field neither
 * clears itself nor knows the conversation.
 */
#include "screens/conversation/conversation_screen.h"

#include "screens/calls/call_models.h"
#include "screens/chats/home_models.h"
#include "screens/conversation/attachment_models.h"
#include "screens/conversation/conversation_models.h"
#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTextBlock>

#include <cmath>

GlyphButton::GlyphButton(ChatGlyph glyph, double diameter, double glyphSize, bool filled, QWidget* parent)
    : QAbstractButton(parent)
    , _glyph(glyph)
    , _diameter(diameter)
    , _glyphSize(glyphSize)
    , _filled(filled)
{
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // Without focus a click leaves the caret in the text field. A button meant for the keyboard
    // must be given another policy, which the Enter handling below also asks for.
    setFocusPolicy(Qt::NoFocus);
}

void GlyphButton::keyPressEvent(QKeyEvent* event)
{
    // Enter presses a focused button as Space does.
    if (focusPolicy() != Qt::NoFocus && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void GlyphButton::setGlyph(ChatGlyph glyph)
{
    if (glyph == _glyph)
        return;
    _glyph = glyph;
    update();
}

QSize GlyphButton::sizeHint() const
{
    // Rounded up so the circle is not cut off: a diameter of 35.5 gives a side of 36.
    const int side = int(std::ceil(_diameter));
    return {side, side};
}

void GlyphButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    // Centred in the button: a glyph of 28 in a button of 40 runs from 6 to 34.
    const QRectF glyphBox(
        box.center().x() - _glyphSize / 2, box.center().y() - _glyphSize / 2, _glyphSize, _glyphSize);
    if (!isEnabled())
        p.setOpacity(0.4);
    if (_filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawEllipse(box);
        paintChatGlyph(p, _glyph, glyphBox, QColor(Qt::white), layoutDirection());
    } else {
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(QuorvelTokens::of(this).textPrimary, 0.08));
            p.drawEllipse(box);
        }
        paintChatGlyph(p, _glyph, glyphBox, QBrush(brandGradient(glyphBox)), layoutDirection());
    }
}

ComposerField::ComposerField(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composerField"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    // The vertical policy is fixed because fitHeight() sets the height; a layout may stretch the
    // width alone.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    styleBareField(this, quorvelFont(15));
    connect(this, &QPlainTextEdit::textChanged, this, &ComposerField::fitHeight);
}

QSize ComposerField::sizeHint() const
{
    return {200, height()};
}

void ComposerField::fitHeight()
{
    // One to five visible lines; beyond that the field scrolls.
    const QFontMetrics fm(font());
    int lines = 0;
    // Counts lines as wrapped, not paragraphs: one paragraph wrapped to three lines and an empty
    // one make four. A block with no lines laid out yet counts as one.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, 5);
    // With a line spacing of 18 and a document margin of 4, two lines give 36 + 8 + 4 = 48, and
    // seven lines are held at five, 102.
    const int h = lines * fm.lineSpacing() + 2 * int(document()->documentMargin()) + 4;
    if (h != height())
        setFixedHeight(h);
}

bool ComposerField::event(QEvent* event)
{
    // Tab moves the focus before keyPressEvent sees it; a shown suggestion takes it first.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && keyFilter && keyFilter(key)) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposerField::keyPressEvent(QKeyEvent* event)
{
    // The filter comes before the send test, so that an open suggestion list can take Enter to
    // pick an entry and the message is not sent half written.
    if (keyFilter && keyFilter(event)) {
        event->accept();
        return;
    }
    if (conversation::sendsOnKey(event->key(), event->modifiers())) {
        event->accept();
        Q_EMIT sendRequested();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & Qt::ShiftModifier)) {
        // A line break, never a paragraph separator from the rich-text path.
        insertPlainText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
