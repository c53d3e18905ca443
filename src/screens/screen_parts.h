// Small views the account screens share: a label that keeps its theme colour and its translated text
// up to date, a page with a top bar and a back button, a see-through scrolling column, a round glow
// behind a view, and coroutine plumbing for screens that outlive nothing they wait for.
#pragma once

#include "app/navigator.h"
#include "theme/quorvel_theme.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class AppState;
class QVBoxLayout;

// A colour of the theme tokens, or a fixed one.
enum class Tone { primary, secondary, muted, mint, cyan, purple, danger, white85 };
QColor toneColor(Tone tone, const QuorvelTokens& tokens);

// A label in one tone of the theme, with an optional line height (a multiple of the font size) and
// an optional localisation key whose text follows the language of the window.
class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    ThemedLabel(const QString& text, const QFont& font, Tone tone, Qt::Alignment alignment = Qt::AlignLeading,
        double lineHeight = 0, QWidget* parent = nullptr);

    // Shows the text of `key` in the window's language (English until the label is in a window).
    static ThemedLabel* keyed(const char* key, const QFont& font, Tone tone,
        Qt::Alignment alignment = Qt::AlignLeading, double lineHeight = 0);

    void setPlainText(const QString& text);
    // Shows the text of `key` from now on, following the window's language like `keyed`; `args` fill
    // its placeholders (%1, %2 …) in order.
    void setKey(const char* key, const QStringList& args = {});
    const QString& plainText() const { return _text; }
    void setTone(Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    void retranslate();
    void display(const QString& text);
    // Sets the alignment asked for on the side the layout direction gives, whatever the text's own
    // direction: a left-to-right handle or version stands at the right of a right-to-left row.
    void anchorAlignment();

    QString _text;
    Qt::Alignment _alignment;
    std::optional<QString> _key;
    QStringList _args;
    Tone _tone;
    double _lineHeight;
};

// A vertical column that scrolls when it is taller than its view; nothing of it paints a backdrop.
class ScrollColumn : public QScrollArea {
    Q_OBJECT
public:
    ScrollColumn(QMargins margins, int maxWidth = 560, QWidget* parent = nullptr);
    QVBoxLayout* column() const { return _column; }
    QWidget* content() const { return _content; }

private:
    QWidget* _content;
    QVBoxLayout* _column;
};

// The 56 px top bar of a pushed page: a back button that pops `page`'s navigator, then `title`.
QWidget* backTopBar(QWidget* page, ThemedLabel* title);

// A pushed page: a top bar with a back button and the title, and the body below.
class TopBarPage : public QWidget {
    Q_OBJECT
public:
    // `titleKey` is a localisation key.
    TopBarPage(const char* titleKey, QWidget* body, QWidget* parent = nullptr);
    ThemedLabel* title() const { return _title; }

private:
    ThemedLabel* _title;
};

// A round, flat-coloured glyph button (the top bar's back arrow).
class IconButton : public QAbstractButton {
    Q_OBJECT
public:
    IconButton(Icon icon, Tone tone, bool mirrored, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon _icon;
    Tone _tone;
    bool _mirrored;
};

// A flat glyph in one tone.
class ToneIcon : public QWidget {
    Q_OBJECT
public:
    ToneIcon(Icon icon, Tone tone, double size, QWidget* parent = nullptr);
    void setIcon(Icon icon);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon _icon;
    Tone _tone;
    double _size;
};

// Lays a soft circular glow of `color` behind `child`, centred.
class RoundGlow : public QWidget {
    Q_OBJECT
public:
    RoundGlow(QWidget* child, QColor color, double childDiameter, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    double _diameter;
};

// The box text fields sit in: the raised surface, corner radius 14, a 1-px border in the hairline
// colour, or the danger colour while it shows an error.
class EntryBox : public QWidget {
    Q_OBJECT
public:
    EntryBox(QWidget* content, QMargins padding, QWidget* parent = nullptr);
    void setErrorBorder(bool error);
    bool errorBorder() const { return _error; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool _error = false;
};

// Makes a text field see-through and borderless, in the given font, with the hint in the muted
// colour; its colours follow the theme.
void styleBareField(QWidget* field, const QFont& font);

// Horizontal row helper: the views side by side with `spacing`, centred or at the start.
QWidget* rowOf(std::initializer_list<QWidget*> views, int spacing, Qt::Alignment alignment = Qt::AlignCenter);

// An ordinary page route with a name (for tests and diagnostics).
RouteOptions pageRoute(const QString& name);

// Runs `action` from the event loop once the current event has been handled: for taps whose state
// change removes the very screen (and button) that was tapped.
void afterThisEvent(QObject* context, std::function<void()> action);

// Runs `task` on the state's list of running steps (so that shutting the state down waits for it).
void runOnState(AppState& state, QCoro::Task<void>&& task);
