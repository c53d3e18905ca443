// The emoji sheet's content: the category bar, the grid of the whole emoji set with the recent emoji
// first (10 columns, skin tones through a right click or a long press), the bottom bar with search
// and close, and the search view that filters every emoji by name and keywords. It keeps no data:
// the recent emoji come in at construction and a pick leaves as `picked`.
#pragma once

#include "widgets/emoji_catalog.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QAbstractButton;
class QLineEdit;
class QStackedWidget;
class QLabel;

namespace emoji {

// A cell of the grid named by its section and its index in that section; {-1, -1} for none.
struct GridCursor {
    int section = -1;
    int index = -1;
    bool operator==(const GridCursor&) const = default;
};
enum class GridMove { forward, backward, up, down, first, last };

// Where the keyboard's cell goes in a grid of `columns` columns whose sections hold `counts` cells
// (empty sections are stepped over). Forward and backward run through the cells in reading order,
// across sections; up and down keep the column, into the neighbouring section when the row is its
// last (the nearest cell of a shorter row). At either end it stays; from none it starts at the first.
GridCursor moveGridCursor(const QList<int>& counts, int columns, GridCursor at, GridMove move);

// The grid: one section per category (recent first), each a heading and rows of 10 cells. From the
// keyboard the arrows move a ringed cell, Home and End go to the ends and Enter or Space picks.
class EmojiGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 10;
    static constexpr int kHeadingHeight = 26;
    static constexpr double kMaxGlyph = 28;
    static constexpr int kLongPressMs = 450;

    explicit EmojiGrid(QStringList recents, QWidget* parent = nullptr);

    const QStringList& recents() const { return _recents; }
    // Scrolls so that a category's heading is at the top.
    void scrollToCategory(Category category);
    // The category whose section holds the top of the view.
    Category categoryAtTop() const;
    // The cell showing an emoji, scrolled into view first; empty when the grid does not show it.
    QRect cellOf(const QString& text);
    // The emoji under a point of the widget, or an empty text.
    QString emojiAt(QPoint point) const;
    // The emoji of the keyboard's cell, or an empty text before the keys have moved it.
    QString currentEmoji() const;

Q_SIGNALS:
    void picked(const QString& text);
    // A right click or a long press on an emoji that takes skin tones.
    void toneRequested(const QString& base, QRect cell);
    void scrolled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Section {
        Category category;
        int top = 0; // of the heading, in content coordinates
        int rows = 0;
    };
    double cellSize() const;
    void relayout();
    void setOffset(int offset);
    const QStringList* textsOf(Category category) const;
    // The section and index of a content point, or {-1, -1}.
    std::pair<int, int> locate(QPoint content) const;
    // The keyboard's cell in widget coordinates, scrolled into view first when `reveal`.
    QRectF cursorRect(bool reveal);
    void moveCursor(GridMove move);

    QStringList _recents;
    std::array<QStringList, kCategoryCount> _texts;
    QList<Section> _sections;
    int _contentHeight = 0;
    int _offset = 0;
    QString _pressed;
    QPoint _pressAt;
    QTimer _longPress;
    bool _longPressed = false;
    GridCursor _cursor;
};

// The category bar: nine tabs, the selected one in cyan with the indicator under it.
class CategoryBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 46;
    explicit CategoryBar(QWidget* parent = nullptr);
    Category current() const { return _current; }
    void setCurrent(Category category);
    QRect tabRect(Category category) const;

Q_SIGNALS:
    void chosen(emoji::Category category);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Category _current = Category::recent;
};

class EmojiPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 340;
    // Room above the category bar for the sheet's rounded corners.
    static constexpr int kTopInset = 10;
    static constexpr const char* kTypeToSearch = "Type to search every emoji";
    static constexpr const char* kNoMatches = "No matches";

    explicit EmojiPicker(QStringList recents, QWidget* parent = nullptr);

    EmojiGrid* grid() const { return _grid; }
    CategoryBar* categoryBar() const { return _bar; }
    QLineEdit* searchField() const { return _field; }
    QAbstractButton* searchButton() const { return _searchButton; }
    QAbstractButton* closeButton() const { return _closeButton; }
    QAbstractButton* backButton() const { return _backButton; }
    bool searching() const;
    void showSearch();
    void showGrid();
    // The search view's results and its note ("" while there are results).
    const QStringList& results() const { return _results; }
    QString note() const;
    // A result's cell in the result strip (for taps).
    QRect resultRect(int index) const;
    QWidget* resultStrip() const { return _strip; }
    // The skin-tone choice open over the grid, or null.
    QWidget* tonePopup() const { return _tones; }

Q_SIGNALS:
    void picked(const QString& text);
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    void search(const QString& text);
    void openTones(const QString& base, QRect cell);

    EmojiGrid* _grid;
    CategoryBar* _bar;
    QStackedWidget* _stack;
    QLineEdit* _field = nullptr;
    QAbstractButton* _searchButton = nullptr;
    QAbstractButton* _closeButton = nullptr;
    QAbstractButton* _backButton = nullptr;
    QWidget* _strip;
    QStringList _results;
    QPointer<QWidget> _tones;
};

} // namespace emoji
