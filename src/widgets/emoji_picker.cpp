/*
 * Shows a scrolling emoji grid under a category bar, with a second page for searching by words. A
 * choice made in the grid, the result strip or the skin-tone card leaves through the picker's
 * picked signal. The grid keeps a scroll offset and a keyboard cursor over its stacked sections;
 * its scrolled signal moves the bar's mark, and a tap on the bar scrolls the grid. Section
 * geometry depends on the width, so it is rebuilt on resize, and the methods that may run before
 * the first resize build it themselves. Hit testing, painting and the cursor must mirror columns
 * alike in right-to-left layouts.
 */
#include "widgets/emoji_picker.h"

#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <optional>

namespace emoji {

namespace {

// Shared by the focus rings, the selected tab's underline and the search field's focus border and
// selection.
const QColor kAccent(0xFF00D9E8);

// The size is rounded and kept at 1 or more, since QFont does not accept a pixel size of zero or
// less.
QFont emojiFont(double pixels)
{
    QFont font(QString::fromLatin1(kEmojiFamily));
    font.setPixelSize(std::max(1, int(std::lround(pixels))));
    return font;
}

void drawEmoji(QPainter& p, const QRectF& box, const QString& text, double pixels)
{
    // No text is drawn without a pen, colour glyphs included.
    if (p.pen().style() == Qt::NoPen)
        p.setPen(Qt::black);
    p.setFont(emojiFont(pixels));
    p.drawText(box, Qt::AlignCenter, text);
}

// The tab glyph of each category: an emoji of it.
QString tabGlyph(Category category)
{
    switch (category) {
    case Category::recent:
        return QStringLiteral("\U0001F552");
    case Category::smileys:
        return QStringLiteral("\U0001F600");
    case Category::animals:
        return QStringLiteral("\U0001F43B");
    case Category::food:
        return QStringLiteral("\U0001F354");
    case Category::activities:
        return QStringLiteral("\u26BD");
    case Category::travel:
        return QStringLiteral("\U0001F697");
    case Category::objects:
        return QStringLiteral("\U0001F4A1");
    case Category::symbols:
        return QStringLiteral("\u2764\uFE0F");
    case Category::flags:
        return QStringLiteral("\U0001F3F3\uFE0F");
    }
    return {};
}

// A 22 px glyph in the brand gradient on a round button.
class GradientGlyph : public QAbstractButton {
public:
    GradientGlyph(QPainterPath path, const QString& name, const QString& tip)
        : _path(std::move(path))
    {
        setObjectName(name);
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
        // 22 px centred in the fixed 40 px button: 9 + 22 + 9.
        const QRectF box(9, 9, 22, 22);
        if (isDown() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(QuorvelTokens::of(this).textPrimary, 0.08));
            p.drawEllipse(QRectF(rect()));
        }
        // The path is drawn in a 24-unit square. Points are scaled first and moved second, so the
        // corner (24, 24) becomes (22, 22) and lands at (31, 31), the far corner of the box.
        QTransform t;
        t.translate(box.left(), box.top());
        t.scale(box.width() / 24.0, box.height() / 24.0);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(box));
        p.drawPath(t.map(_path));
    }

private:
    QPainterPath _path;
};

QPainterPath backArrow(Qt::LayoutDirection direction)
{
    // The forward arrow turned to point back along the reading direction.
    QPainterPath path = iconPath(Icon::arrowForward);
    if (direction == Qt::LeftToRight) {
        // Maps x to 24 - x, which mirrors the arrow while keeping it inside the 24-unit square.
        // Right to left, the forward arrow already points back and is used as it is.
        QTransform flip(-1, 0, 0, 1, 24, 0);
        path = flip.map(path);
    }
    return path;
}

// The search results: one row of emoji at 26 px, or the note when there are none.
class ResultStrip : public QWidget {
public:
    explicit ResultStrip(EmojiPicker* picker)
        : _picker(picker)
    {
        setObjectName(QStringLiteral("emojiResults"));
        setFixedHeight(46);
        setCursor(Qt::PointingHandCursor);
    }
    // Cells are 38 px squares starting 10 px from the leading edge, so index 2 begins at x = 86.
    // In a 360 px wide right-to-left strip the same cell begins at 360 - 86 - 38 = 236. Painting
    // and clicks both use this, as does the picker's resultRect().
    QRect cell(int index) const
    {
        const int size = 26 + 12;
        const int x = 10 + index * size;
        return layoutDirection() == Qt::RightToLeft ? QRect(width() - x - size, 4, size, size)
                                                    : QRect(x, 4, size, size);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.fillRect(rect(), QuorvelTheme::of(this).sheetFill);
        const QStringList& results = _picker->results();
        if (results.isEmpty()) {
            p.setPen(tokens.textMuted);
            p.setFont(quorvelFont(12.5));
            p.drawText(rect(), Qt::AlignCenter, _picker->note());
            return;
        }
        for (int i = 0; i < results.size(); ++i) {
            const QRect box = cell(i);
            // Cells run outward from the leading edge, so once one lies outside the strip the
            // later ones do too.
            if (!box.intersects(rect()))
                break;
            drawEmoji(p, box, results[i], 26);
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const QStringList& results = _picker->results();
        for (int i = 0; i < results.size(); ++i) {
            if (cell(i).contains(event->position().toPoint())) {
                // Returns straight after the signal, so the result list is not read again once a
                // slot has had the chance to change it.
                Q_EMIT _picker->picked(results[i]);
                return;
            }
        }
    }

private:
    EmojiPicker* _picker;
};

// The skin-tone choice: the emoji and its five tones on a white card above the cell.
class ToneChoice : public QWidget {
public:
    // The first variant is the untoned emoji, where the keyboard ring starts. `chosen` is called
    // from inside this widget's own event handlers, so it must not delete the widget at once;
    // deleteLater is fine.
    ToneChoice(QWidget* parent, QStringList variants, std::function<void(const QString&)> chosen)
        : QWidget(parent)
        , _variants(std::move(variants))
        , _chosen(std::move(chosen))
    {
        setObjectName(QStringLiteral("skinTones"));
        // Six variants make a card of 6 * 36 + 12 = 228 by 48 px, the 12 being a 6 px edge on both
        // sides.
        setFixedSize(int(_variants.size()) * kCell + 12, kCell + 12);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    static constexpr int kCell = 36;
    QRect cell(int i) const { return {6 + i * kCell, 6, kCell, kCell}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0, 0, 0, 40), 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        for (int i = 0; i < _variants.size(); ++i)
            drawEmoji(p, cell(i), _variants[i], 26);
        // The grey indicator under the base emoji.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF9E9E9E));
        p.drawRoundedRect(QRectF(cell(0).center().x() - 8, height() - 5, 16, 2.5), 1.2, 1.2);
        if (hasFocus()) {
            p.setPen(QPen(kAccent, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(cell(_current)).adjusted(1.5, 1.5, -1.5, -1.5), 8, 8);
        }
    }
    // From the keyboard: the arrows move along the tones, Enter or Space picks, Escape closes.
    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Right:
        case Qt::Key_Left: {
            // The tones lie left to right in every language, as the mouse finds them.
            const int step = event->key() == Qt::Key_Right ? 1 : -1;
            // Stops at either end instead of wrapping, which also keeps _current a valid index for
            // the pick below.
            _current = std::clamp(_current + step, 0, int(_variants.size()) - 1);
            update();
            break;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            _chosen(_variants[_current]);
            break;
        case Qt::Key_Escape:
            if (parentWidget())
                parentWidget()->setFocus();
            // Deferred because this handler is still running on the object. Focus goes to the
            // parent first, so the keyboard is not left on a widget about to vanish.
            deleteLater();
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
        }
        // Accepted so that a handled key, Escape above all, does not travel on to the parent.
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        for (int i = 0; i < _variants.size(); ++i) {
            if (cell(i).contains(event->position().toPoint())) {
                _chosen(_variants[i]);
                return;
            }
        }
    }

private:
    QStringList _variants;
    std::function<void(const QString&)> _chosen;
    int _current = 0;
};

} // namespace

// ===================================================================== the grid

GridCursor moveGridCursor(const QList<int>& counts, int columns, GridCursor at, GridMove move)
{
    // Finds the nearest section with emoji in the direction of `step`, passing over empty ones, or
    // -1. Starting just outside the list, at -1 or at its size, gives the first or the last filled
    // section.
    const auto neighbour = [&](int section, int step) {
        for (section += step; section >= 0 && section < counts.size(); section += step) {
            if (counts[section] > 0)
                return section;
        }
        return -1;
    };
    const int first = neighbour(-1, 1);
    if (first < 0)
        return {};
    const bool valid
        = at.section >= 0 && at.section < counts.size() && at.index >= 0 && at.index < counts[at.section];
    // A cursor that points at no cell goes to the first one whatever the move, so the arithmetic
    // below can rely on a valid index.
    if (!valid || move == GridMove::first)
        return {first, 0};
    const int count = counts[at.section];
    const int column = at.index % columns;
    const int row = at.index / columns;
    switch (move) {
    case GridMove::first:
        return {first, 0};
    case GridMove::last: {
        const int last = neighbour(int(counts.size()), -1);
        return {last, counts[last] - 1};
    }
    case GridMove::forward:
        if (at.index + 1 < count)
            return {at.section, at.index + 1};
        if (const int next = neighbour(at.section, 1); next >= 0)
            return {next, 0};
        return at;
    case GridMove::backward:
        if (at.index > 0)
            return {at.section, at.index - 1};
        if (const int previous = neighbour(at.section, -1); previous >= 0)
            return {previous, counts[previous] - 1};
        return at;
    case GridMove::down:
        // The division rounds up to the number of rows. With 20 emoji in 8 columns there are 3
        // rows; down from index 14 aims at 22, past the end, and is held to 19, the last emoji.
        if (row + 1 < (count + columns - 1) / columns)
            return {at.section, std::min(at.index + columns, count - 1)};
        // From the last row the column is kept in the next section's first row, or the last emoji
        // is taken if that row is shorter.
        if (const int next = neighbour(at.section, 1); next >= 0)
            return {next, std::min(column, counts[next] - 1)};
        return at;
    case GridMove::up:
        if (row > 0)
            return {at.section, at.index - columns};
        // Enters the previous section at its last row in the same column. With 20 emoji in 8
        // columns that row starts at 19 / 8 * 8 = 16: column 2 gives 18, while column 5 would give
        // 21 and is held to 19.
        if (const int previous = neighbour(at.section, -1); previous >= 0)
            return {previous,
                std::min((counts[previous] - 1) / columns * columns + column, counts[previous] - 1)};
        return at;
    }
    return at;
}

EmojiGrid::EmojiGrid(QStringList recents, QWidget* parent)
    : QWidget(parent)
    , _recents(std::move(recents))
{
    setObjectName(QStringLiteral("emojiGrid"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setCursor(Qt::PointingHandCursor);
    const Catalog& catalog = Catalog::instance();
    // Starts at 1 because slot 0 is the recent section, whose emoji come from the caller and are
    // kept in _recents.
    for (int c = 1; c < kCategoryCount; ++c) {
        QStringList& texts = _texts[size_t(c)];
        const QList<int>& indices = catalog.inCategory(Category(c));
        texts.reserve(indices.size());
        for (int index : indices)
            texts.append(catalog.entries()[index].text);
    }
    _longPress.setSingleShot(true);
    // Fires when the button has stayed down on one emoji; a drag empties _pressed and stops the
    // timer. Emoji without tones are left alone, so their release still counts as a pick.
    connect(&_longPress, &QTimer::timeout, this, [this] {
        if (_pressed.isEmpty() || Catalog::instance().indexOf(_pressed) < 0)
            return;
        const Entry& entry = Catalog::instance().entries()[Catalog::instance().indexOf(_pressed)];
        if (!entry.hasTones())
            return;
        // Tells the coming release that the press has been used, so it does not also pick the
        // emoji.
        _longPressed = true;
        // Sends the base emoji even when the pressed one is a toned recent, because openTones()
        // lists the variants from the base. The cell is still that of the pressed text.
        Q_EMIT toneRequested(entry.text, cellOf(_pressed));
    });
}

const QStringList* EmojiGrid::textsOf(Category category) const
{
    return category == Category::recent ? &_recents : &_texts[size_t(category)];
}

// Fractional, so the columns fill the width exactly. The floor of 1 protects the divisions by it
// in locate() and paintEvent() while the widget has no width.
double EmojiGrid::cellSize() const
{
    return std::max(1.0, double(width()) / kColumns);
}

// Stacks the sections from the top, each a heading and its rows. A section is added for each
// category, empty or not, so a position in _sections equals the category's number;
// scrollToCategory() and the cursor depend on that.
void EmojiGrid::relayout()
{
    _sections.clear();
    const double cell = cellSize();
    double y = 0;
    for (int c = 0; c < kCategoryCount; ++c) {
        const int count = int(textsOf(Category(c))->size());
        // An empty recent section keeps one row for its "No Recents" text.
        const int rows = count == 0 ? 1 : (count + kColumns - 1) / kColumns;
        // Only the stored top is rounded. The running height stays fractional, so rounding errors
        // do not add up from section to section.
        _sections.append(Section{Category(c), int(std::lround(y)), rows});
        y += kHeadingHeight + rows * cell;
    }
    _contentHeight = int(std::ceil(y));
    // A new width changes the content height, so the old offset may now lie past the end; setting
    // it again clamps it.
    setOffset(_offset);
}

void EmojiGrid::resizeEvent(QResizeEvent*)
{
    relayout();
}

// The one place that changes the scroll position. It keeps the offset between 0 and the last full
// view, or at 0 when the content is shorter than the grid, and signals only a real change.
void EmojiGrid::setOffset(int offset)
{
    const int clamped = std::clamp(offset, 0, std::max(0, _contentHeight - height()));
    if (clamped == _offset)
        return;
    _offset = clamped;
    update();
    Q_EMIT scrolled();
}

void EmojiGrid::scrollToCategory(Category category)
{
    if (_sections.isEmpty())
        relayout();
    setOffset(_sections[int(category)].top);
}

// Tops ascend, so the last section that starts at or above the view's edge wins. A heading one
// pixel below the edge already counts.
Category EmojiGrid::categoryAtTop() const
{
    Category out = Category::recent;
    for (const Section& s : _sections) {
        if (s.top <= _offset + 1)
            out = s.category;
    }
    return out;
}

// Turns a point in content coordinates, with the scroll offset already added, into a section and
// an index. Headings, the blank cells after a section's last emoji and the empty recent row all
// give {-1, -1}.
std::pair<int, int> EmojiGrid::locate(QPoint content) const
{
    const double cell = cellSize();
    for (int s = 0; s < _sections.size(); ++s) {
        const Section& section = _sections[s];
        const double top = section.top + kHeadingHeight;
        const double bottom = top + section.rows * cell;
        if (content.y() < top || content.y() >= bottom)
            continue;
        // The point can lie beyond the sides when a press is released outside the grid, so the
        // column is clamped before it is mirrored.
        int column = std::clamp(int(content.x() / cell), 0, kColumns - 1);
        if (layoutDirection() == Qt::RightToLeft)
            column = kColumns - 1 - column;
        const int index = int((content.y() - top) / cell) * kColumns + column;
        if (index < textsOf(section.category)->size())
            return {s, index};
        return {-1, -1};
    }
    return {-1, -1};
}

QString EmojiGrid::emojiAt(QPoint point) const
{
    const auto [section, index] = locate(point + QPoint(0, _offset));
    return section < 0 ? QString() : textsOf(_sections[section].category)->at(index);
}

// Empty when the cursor rests on no emoji. Callers use that as the test for whether there is a
// ring at all.
QString EmojiGrid::currentEmoji() const
{
    if (_cursor.section < 0 || _cursor.section >= _sections.size())
        return {};
    const QStringList& texts = *textsOf(_sections[_cursor.section].category);
    return _cursor.index >= 0 && _cursor.index < texts.size() ? texts[_cursor.index] : QString();
}

// Gives the cursor's cell in widget coordinates, or an empty rectangle without one. With `reveal`
// it first scrolls the cell into view; painting passes false so that a repaint never moves the
// grid.
QRectF EmojiGrid::cursorRect(bool reveal)
{
    if (currentEmoji().isEmpty())
        return {};
    const double cell = cellSize();
    const Section& section = _sections[_cursor.section];
    const int row = _cursor.index / kColumns;
    const double top = section.top + kHeadingHeight + row * cell;
    // Going up to a section's first row scrolls as far as its heading, so the heading shows too.
    // Going down scrolls just enough: a cell from 500 to 540 in a 300 px high view gives offset
    // 240.
    if (reveal && top < _offset)
        setOffset(int(std::floor(row == 0 ? section.top : top)));
    else if (reveal && top + cell > _offset + height())
        setOffset(int(std::ceil(top + cell - height())));
    int column = _cursor.index % kColumns;
    if (layoutDirection() == Qt::RightToLeft)
        column = kColumns - 1 - column;
    // Reads _offset after the scrolling above, so the rectangle matches what is now on screen.
    return QRectF(column * cell, top - _offset, cell, cell);
}

void EmojiGrid::moveCursor(GridMove move)
{
    if (_sections.isEmpty())
        relayout();
    QList<int> counts;
    for (const Section& section : _sections)
        counts.append(int(textsOf(section.category)->size()));
    _cursor = moveGridCursor(counts, kColumns, _cursor, move);
    // Called for its scrolling; the rectangle is not needed. The update after it is, because a
    // move within the view leaves the offset alone and setOffset() then repaints nothing.
    cursorRect(true);
    update();
}

void EmojiGrid::keyPressEvent(QKeyEvent* event)
{
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The keypad flag is let through since arrows and Enter on the number pad carry it. With other
    // modifiers, moves and picks are left to the base class.
    const bool plain = !(event->modifiers() & ~Qt::KeypadModifier);
    std::optional<GridMove> move;
    switch (event->key()) {
    case Qt::Key_Right:
        // Forward follows reading order, so the arrows swap meaning right to left and the ring
        // still moves the way the key points.
        move = rtl ? GridMove::backward : GridMove::forward;
        break;
    case Qt::Key_Left:
        move = rtl ? GridMove::forward : GridMove::backward;
        break;
    case Qt::Key_Down:
        move = GridMove::down;
        break;
    case Qt::Key_Up:
        move = GridMove::up;
        break;
    case Qt::Key_Home:
        move = GridMove::first;
        break;
    case Qt::Key_End:
        move = GridMove::last;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (plain && !currentEmoji().isEmpty()) {
            event->accept();
            Q_EMIT picked(currentEmoji());
            return;
        }
        break;
    case Qt::Key_Menu:
    case Qt::Key_F10: {
        // The keyboard's long press: the skin tones of the ringed emoji.
        const bool menu = event->key() == Qt::Key_Menu || event->modifiers() == Qt::ShiftModifier;
        const int index = Catalog::instance().indexOf(currentEmoji());
        if (menu && index >= 0 && Catalog::instance().entries()[index].hasTones()) {
            event->accept();
            // Revealing the cell first matters: the tone card is placed from this rectangle, which
            // must lie in the visible grid.
            Q_EMIT toneRequested(Catalog::instance().entries()[index].text, cursorRect(true).toAlignedRect());
            return;
        }
        break;
    }
    default:
        break;
    }
    if (move && plain) {
        event->accept();
        moveCursor(*move);
        return;
    }
    QWidget::keyPressEvent(event);
}

void EmojiGrid::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // A cursor left from earlier is kept, so returning focus brings the ring back to the same
    // emoji.
    if (currentEmoji().isEmpty()) {
        // The ring starts on the first cell of the section in view.
        if (_sections.isEmpty())
            relayout();
        const int top = int(categoryAtTop());
        // An empty section gets index -1, which leaves no current emoji and sends the cursor to
        // the first filled section below.
        _cursor = {top, textsOf(_sections[top].category)->isEmpty() ? -1 : 0};
        if (currentEmoji().isEmpty())
            moveCursor(GridMove::first);
    }
    update();
}

void EmojiGrid::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

// Finds the cell of an emoji by its exact text and scrolls it into view if part of it is hidden,
// leaving one heading's height above it. The result is in widget coordinates after that scroll; a
// text that is in no section gives an empty rectangle.
QRect EmojiGrid::cellOf(const QString& text)
{
    if (_sections.isEmpty())
        relayout();
    const double cell = cellSize();
    for (const Section& section : _sections) {
        const qsizetype index = textsOf(section.category)->indexOf(text);
        if (index < 0)
            continue;
        const double top = section.top + kHeadingHeight + double(index / kColumns) * cell;
        if (top < _offset || top + cell > _offset + height())
            setOffset(int(top - kHeadingHeight));
        int column = int(index % kColumns);
        if (layoutDirection() == Qt::RightToLeft)
            column = kColumns - 1 - column;
        return QRectF(column * cell, top - _offset, cell, cell).toAlignedRect();
    }
    return {};
}

void EmojiGrid::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    // Makes AlignLeading put the headings at the right in a right-to-left grid.
    p.setLayoutDirection(layoutDirection());
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    p.fillRect(event->rect(), QuorvelTheme::of(this).sheetFill);
    const double cell = cellSize();
    const double glyph = std::min(kMaxGlyph, cell * 0.72);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QFont headingFont = quorvelFont(12, 600);
    const QFont glyphFont = emojiFont(glyph);
    for (const Section& section : _sections) {
        const double top = section.top - _offset;
        const double bottom = top + kHeadingHeight + section.rows * cell;
        // Sections wholly outside the exposed area are skipped, which keeps a scroll from drawing
        // the entire set.
        if (bottom < event->rect().top() || top > event->rect().bottom())
            continue;
        p.setPen(tokens.textMuted);
        p.setFont(headingFont);
        p.drawText(QRectF(10, top, width() - 20, kHeadingHeight), Qt::AlignVCenter | Qt::AlignLeading,
            categoryLabel(section.category, L10n::of(this)));
        const QStringList& texts = *textsOf(section.category);
        if (texts.isEmpty()) {
            // Muted on either theme: a fixed dark grey vanished on the dark sheet.
            p.setPen(tokens.textMuted);
            p.setFont(quorvelFont(20));
            p.drawText(QRectF(0, top + kHeadingHeight, width(), cell), Qt::AlignCenter,
                L10n::of(this).t("emoji_no_recents"));
            continue;
        }
        p.setFont(glyphFont);
        p.setPen(tokens.textPrimary);
        // Only the rows in the exposed part are drawn.
        const int firstRow = std::max(0, int((event->rect().top() - top - kHeadingHeight) / cell));
        const int lastRow
            = std::min(section.rows - 1, int((event->rect().bottom() - top - kHeadingHeight) / cell));
        for (int row = firstRow; row <= lastRow; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                const int index = row * kColumns + column;
                if (index >= texts.size())
                    break;
                // Must mirror exactly as locate() does, or a click would pick a different emoji
                // from the one shown.
                const int shownColumn = rtl ? kColumns - 1 - column : column;
                p.drawText(QRectF(shownColumn * cell, top + kHeadingHeight + row * cell, cell, cell),
                    Qt::AlignCenter, texts[index]);
            }
        }
    }
    // Drawn after all the glyphs so that the ring lies on top of them.
    if (hasFocus() && !currentEmoji().isEmpty()) {
        const QRectF ring = cursorRect(false).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(kAccent, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(ring, 8, 8);
    }
}

void EmojiGrid::wheelEvent(QWheelEvent* event)
{
    // A common wheel notch reports 120, so it scrolls 60 px; turning the wheel away from the user
    // is positive and moves toward the top.
    setOffset(_offset - event->angleDelta().y() / 2);
    event->accept();
}

void EmojiGrid::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Empty when the press lands on a heading or a blank cell. No long press is started then, and
    // the first movement already scrolls.
    _pressed = emojiAt(event->position().toPoint());
    _pressAt = event->position().toPoint();
    _longPressed = false;
    if (!_pressed.isEmpty())
        _longPress.start(kLongPressMs);
}

void EmojiGrid::mouseMoveEvent(QMouseEvent* event)
{
    // A drag scrolls the grid, as on a touch screen.
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPoint at = event->position().toPoint();
    const int dy = at.y() - _pressAt.y();
    // Up to 6 px of movement still counts as a press. Past that, clearing _pressed cancels both
    // the pick and the long press and lets each later move scroll at once.
    if (std::abs(dy) > 6 || _pressed.isEmpty()) {
        _pressed.clear();
        _longPress.stop();
        setOffset(_offset - dy);
        // Each step is measured from the last one. Pressed at y = 200, a move to 193 scrolls by 7
        // and a further one to 190 by 3 more.
        _pressAt = at;
    }
}

void EmojiGrid::mouseReleaseEvent(QMouseEvent* event)
{
    // Stopped before any return, so the timer cannot fire once the button is up.
    _longPress.stop();
    if (event->button() != Qt::LeftButton || _longPressed)
        return;
    const QString released = emojiAt(event->position().toPoint());
    // Press and release must meet the same emoji, so sliding off a cell before letting go picks
    // nothing.
    if (!_pressed.isEmpty() && released == _pressed)
        Q_EMIT picked(released);
    _pressed.clear();
}

// The right-click way to the skin tones, sending the same signal as the long press.
void EmojiGrid::contextMenuEvent(QContextMenuEvent* event)
{
    const QString text = emojiAt(event->pos());
    const int index = Catalog::instance().indexOf(text);
    if (index < 0 || !Catalog::instance().entries()[index].hasTones())
        return;
    event->accept();
    Q_EMIT toneRequested(Catalog::instance().entries()[index].text, cellOf(text));
}

// ===================================================================== the category bar

CategoryBar::CategoryBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("emojiCategories"));
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
}

// Shares the width equally among the nine categories and leaves the bottom pixel row to the
// hairline. At 360 px each tab is 40 wide; right to left, category 1 takes place 7 and starts at x
// = 280.
QRect CategoryBar::tabRect(Category category) const
{
    const double w = double(width()) / kCategoryCount;
    int index = int(category);
    if (layoutDirection() == Qt::RightToLeft)
        index = kCategoryCount - 1 - index;
    return QRectF(index * w, 0, w, kHeight - 1).toAlignedRect();
}

// Emits nothing, so the grid can report its scrolling here without the bar sending a scroll back.
void CategoryBar::setCurrent(Category category)
{
    if (category == _current)
        return;
    _current = category;
    update();
}

void CategoryBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    const QColor fill = QuorvelTheme::of(this).sheetFill;
    p.fillRect(rect(), fill);
    p.fillRect(QRect(0, height() - 1, width(), 1), tokens.hairline);
    for (int c = 0; c < kCategoryCount; ++c) {
        const QRect tab = tabRect(Category(c));
        const bool selected = Category(c) == _current;
        // Colour emoji cannot take a tint: the tabs not chosen are dimmed under a veil of the bar's
        // own colour instead.
        drawEmoji(p, tab.adjusted(0, 0, 0, -3), tabGlyph(Category(c)), 20);
        if (!selected)
            p.fillRect(tab.adjusted(0, 0, 0, -1), withOpacity(fill, 0.55));
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            // Ends one pixel above the bottom edge, so the underline rests on the hairline and
            // does not cover it.
            p.drawRoundedRect(QRectF(tab.left() + 6, height() - 3.5, tab.width() - 12, 2.5), 1.2, 1.2);
        }
    }
}

void CategoryBar::mouseReleaseEvent(QMouseEvent* event)
{
    for (int c = 0; c < kCategoryCount; ++c) {
        if (tabRect(Category(c)).contains(event->position().toPoint())) {
            // Marks the tab before signalling, so it changes even when the grid is already at that
            // place and reports no scroll.
            setCurrent(Category(c));
            Q_EMIT chosen(Category(c));
            return;
        }
    }
}

// ===================================================================== the picker

EmojiPicker::EmojiPicker(QStringList recents, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("emojiPicker"));
    setFixedHeight(kHeight + kTopInset);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, kTopInset, 0, 0);
    column->setSpacing(0);
    _stack = new QStackedWidget;
    column->addWidget(_stack);

    // The grid page: category bar, grid, bottom bar.
    auto* gridPage = new QWidget;
    auto* gridColumn = new QVBoxLayout(gridPage);
    gridColumn->setContentsMargins(0, 0, 0, 0);
    gridColumn->setSpacing(0);
    _bar = new CategoryBar;
    // The layouts give the new widgets their parents, which then own and delete them.
    _grid = new EmojiGrid(std::move(recents));
    gridColumn->addWidget(_bar);
    gridColumn->addWidget(_grid, 1);
    auto* bottom = new QWidget;
    bottom->setObjectName(QStringLiteral("emojiBottomBar"));
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(6, 2, 6, 2);
    // The English texts here and on the other two buttons are replaced by retranslate() before the
    // constructor ends.
    _searchButton = new GradientGlyph(
        chatGlyphPath(ChatGlyph::search), QStringLiteral("emojiSearch"), QStringLiteral("Search emoji"));
    _closeButton = new GradientGlyph(
        chatGlyphPath(ChatGlyph::close), QStringLiteral("emojiClose"), QStringLiteral("Close"));
    bottomRow->addWidget(_searchButton);
    bottomRow->addStretch(1);
    bottomRow->addWidget(_closeButton);
    gridColumn->addWidget(bottom);
    _stack->addWidget(gridPage);

    // The search page, at the bottom of the sheet: results, then the back arrow and the field.
    auto* searchPage = new QWidget;
    auto* searchColumn = new QVBoxLayout(searchPage);
    searchColumn->setContentsMargins(0, 0, 0, 8);
    searchColumn->setSpacing(0);
    searchColumn->addStretch(1);
    // The strip holds no results itself; it reads them and the note from the picker each time it
    // paints.
    _strip = new ResultStrip(this);
    searchColumn->addWidget(_strip);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(0, 0, 12, 0);
    fieldRow->setSpacing(0);
    _backButton = new GradientGlyph(
        backArrow(layoutDirection()), QStringLiteral("emojiBack"), QStringLiteral("Back"));
    _field = new QLineEdit;
    _field->setObjectName(QStringLiteral("emojiSearchField"));
    // The same limit search() applies to a query, so the field never holds text that the search
    // would ignore.
    _field->setMaxLength(kMaxSearchChars);
    _field->setFont(quorvelFont(14.5));
    fieldRow->addWidget(_backButton);
    fieldRow->addWidget(_field, 1);
    searchColumn->addLayout(fieldRow);
    _stack->addWidget(searchPage);

    const auto styleField = [this] {
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // Colours are written with their alpha, so translucent tokens stay translucent. The fourth
        // value, the accent, fills both the selection and the focus border.
        _field->setStyleSheet(
            QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; "
                           "border-radius: 12px; padding: 10px 12px; "
                           "selection-background-color: %4; }"
                           "QLineEdit:focus { border: 1.5px solid %4; }")
                .arg(tokens.raised.name(QColor::HexArgb), tokens.textPrimary.name(QColor::HexArgb),
                    tokens.hairline.name(QColor::HexArgb), kAccent.name(QColor::HexArgb)));
        // The style sheet sets no placeholder colour, so that one goes through the palette.
        QPalette palette = _field->palette();
        palette.setColor(QPalette::PlaceholderText, tokens.textMuted);
        _field->setPalette(palette);
    };
    styleField();
    retranslate();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QuorvelTheme::of(this).sheetFill);
    setPalette(palette);

    // Bar and grid drive each other: a tap scrolls the grid, and any scroll sets the tab of the
    // section at the top. It ends there because setCurrent() sends no signal.
    connect(_bar, &CategoryBar::chosen, _grid, &EmojiGrid::scrollToCategory);
    connect(_grid, &EmojiGrid::scrolled, this, [this] { _bar->setCurrent(_grid->categoryAtTop()); });
    connect(_grid, &EmojiGrid::picked, this, &EmojiPicker::picked);
    connect(_grid, &EmojiGrid::toneRequested, this, &EmojiPicker::openTones);
    connect(_searchButton, &QAbstractButton::clicked, this, &EmojiPicker::showSearch);
    connect(_closeButton, &QAbstractButton::clicked, this, &EmojiPicker::closeRequested);
    connect(_backButton, &QAbstractButton::clicked, this, &EmojiPicker::showGrid);
    // Runs on each change of the text, so the results are up to date by the time Enter is pressed.
    connect(_field, &QLineEdit::textChanged, this, &EmojiPicker::search);
    // Enter in the search field takes the first result.
    connect(_field, &QLineEdit::returnPressed, this, [this] {
        if (!_results.isEmpty())
            Q_EMIT picked(_results.first());
    });
}

void EmojiPicker::paintEvent(QPaintEvent*)
{
    // Opaque below the sheet's rounded top, bars included: the card colour is translucent, so every
    // part paints the sheet's own fill (the card over the canvas), and the search view's empty room
    // hides what lies beneath as the grid does.
    QPainter p(this);
    p.fillRect(rect().adjusted(0, kTopInset, 0, 0), QuorvelTheme::of(this).sheetFill);
}

bool EmojiPicker::searching() const
{
    return _stack->currentIndex() == 1;
}

// Sets each text that is fixed in a widget. The headings, the results note and the "no recents"
// text are looked up at paint time and need nothing here.
void EmojiPicker::retranslate()
{
    const L10n l10n = L10n::of(this);
    const auto name = [](QAbstractButton* button, const QString& text) {
        button->setToolTip(text);
        button->setAccessibleName(text);
    };
    name(_searchButton, l10n.t("emoji_search"));
    name(_closeButton, l10n.t("close"));
    name(_backButton, l10n.t("back"));
    _field->setPlaceholderText(l10n.t("emoji_search"));
}

void EmojiPicker::changeEvent(QEvent* event)
{
    // Built before the sheet joins its window: the texts follow the window's language.
    if (_field && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        retranslate();
    QWidget::changeEvent(event);
}

void EmojiPicker::showSearch()
{
    _stack->setCurrentIndex(1);
    _field->setFocus();
}

// The field and its results are left as they are, so opening the search again shows the previous
// query. Focus on the grid brings up its ring.
void EmojiPicker::showGrid()
{
    _stack->setCurrentIndex(0);
    _grid->setFocus(Qt::OtherFocusReason);
}

// Tells an empty field from a search without matches. The text is trimmed as in search(), so a
// field of spaces asks for input and does not report a failed search.
QString EmojiPicker::note() const
{
    if (!_results.isEmpty())
        return {};
    return L10n::of(this).t(_field->text().trimmed().isEmpty() ? "emoji_type_to_search" : "emoji_no_matches");
}

QRect EmojiPicker::resultRect(int index) const
{
    // The cast holds because the constructor makes _strip as a ResultStrip. The rectangle is in
    // the strip's coordinates.
    return static_cast<ResultStrip*>(_strip)->cell(index);
}

// Replaces the results in catalog order. They are base emoji, since toned variants have no entry
// of their own.
void EmojiPicker::search(const QString& text)
{
    _results.clear();
    const Catalog& catalog = Catalog::instance();
    for (int index : catalog.search(text.trimmed()))
        _results.append(catalog.entries()[index].text);
    _strip->update();
}

// Opens the tone card for a base emoji; `cell` is in the grid's coordinates. The entry must have
// tones, which the grid checks before it asks, as otherwise the card would show blank cells. A
// card already open is removed first, so there is one at a time.
void EmojiPicker::openTones(const QString& base, QRect cell)
{
    delete _tones;
    const int index = Catalog::instance().indexOf(base);
    if (index < 0)
        return;
    const Entry& entry = Catalog::instance().entries()[index];
    QStringList variants{entry.text};
    for (const QString& tone : entry.tones)
        variants << tone;
    QPointer<EmojiPicker> self(this);
    auto* choice = new ToneChoice(this, variants, [self](const QString& chosen) {
        if (!self)
            return;
        // The card is still inside its own mouse or key handler here, so its deletion has to wait
        // for the event loop. The pointer is cleared and the signal sent last, so a slot finds the
        // card already forgotten.
        self->_tones->deleteLater();
        self->_tones = nullptr;
        Q_EMIT self->picked(chosen);
    });
    const QPoint at = _grid->mapTo(this, cell.topLeft());
    // Centred over the cell but kept 4 px from the sides. In a 360 px picker the 228 px card may
    // start between 4 and 128: a 45 px cell at x = 0 asks for -92 and gets 4. The inner maximum
    // keeps the upper bound from falling below the lower, which clamp does not allow.
    const int x = std::clamp(
        at.x() + cell.width() / 2 - choice->width() / 2, 4, std::max(4, width() - choice->width() - 4));
    // Sits 2 px above the cell; near the top it is held at 4 and may cover the cell.
    const int y = std::max(4, at.y() - choice->height() - 2);
    choice->move(x, y);
    choice->show();
    choice->raise();
    // Takes the keyboard so that the arrows, Enter and Escape reach the card and not the grid.
    choice->setFocus(Qt::OtherFocusReason);
    _tones = choice;
}

} // namespace emoji
