// Shared views of every screen: the floating snack bar and the routines that
// show it, the short time label of a timestamp, and the surface card.
#pragma once

#include <QDateTime>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "l10n/l10n.h"
#include "theme/quorvel_theme.h"

class Overhang;
class Timer;

enum class SnackKind { success, error, info };

// One floating snack bar: an icon for its kind and a line of text on the
// raised surface. It dismisses itself when its duration ends.
class SnackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultDurationMs = 4000;

    SnackBar(const QuorvelTokens& tokens, QString text, SnackKind kind, int durationMs);
    ~SnackBar() override;

    const QString& text() const { return _text; }
    SnackKind kind() const { return _kind; }
    int durationMs() const { return _durationMs; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    // Starts the duration; called by the host once the bar is placed.
    void arm();

Q_SIGNALS:
    // Emitted when the duration has run out.
    void expired();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QuorvelTokens _tokens;
    QString _text;
    SnackKind _kind;
    int _durationMs;
    std::unique_ptr<Timer> _timer;
    Overhang* _shadow = nullptr;
};

// Builds a snack bar coloured with `tokens`; not yet shown. Without a
// duration it stays 4 s.
SnackBar* brandSnack(const QuorvelTokens& tokens, const QString& text, SnackKind kind = SnackKind::info,
    std::optional<int> durationMs = {});

// Shows snack bars floating at the bottom of one window-sized view, one at a
// time: a new one replaces the one on screen.
class SnackHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kMargin = 16;
    static constexpr int kMaxWidth = 600;

    explicit SnackHost(QWidget* hostView);

    // The host of the nearest ancestor view that carries one; null when none does.
    static SnackHost* of(const QWidget* context);

    void showSnack(SnackBar* bar);
    void hideCurrent();
    // Marks a view the bar keeps clear of (a composer, a floating button): while it shows, a bar
    // that would overlap it stands above it instead.
    static void keepClear(QWidget* view);
    SnackBar* current() const { return _current; }
    QWidget* hostView() const { return _view; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QWidget* _view;
    QPointer<SnackBar> _current;
};

// Reports an outcome from a view: hides the snack bar on screen and shows a new
// one coloured with the view's tokens. Does nothing without a snack-bar host.
void showQuorvelSnack(const QWidget* context, const QString& text, SnackKind kind = SnackKind::info,
    std::optional<int> durationMs = {});

// The same for a host captured earlier (the caller's own view may be gone).
void messengerBrandSnack(SnackHost* host, const QString& text, SnackKind kind = SnackKind::info);

// The short label of a local timestamp in the reader's language: "h:mm AM" today, "Yesterday", a
// weekday within the week, else "d/m".
QString formatTime(const QDateTime& time, const QDateTime& now, const L10n& l10n);
// As above in English.
QString formatTime(const QDateTime& time, const QDateTime& now);
// As above with now taken from the application clock.
QString formatTime(const QDateTime& time, const L10n& l10n);
QString formatTime(const QDateTime& time);

// The one size rule of every screen (the files tab and the message bubble alike), in decimal units:
// below 1,000 bytes "N B", below 1,000,000 the size / 1,000 rounded and " KB", else the size /
// 1,000,000 with one decimal and " MB".
QString formatByteSize(qint64 bytes);

// The direction a text reads in: that of its first strong letter (isolates and embeddings
// skipped), or `fallback` when it has none (digits, emoji, punctuation).
Qt::LayoutDirection textDirectionOf(const QString& text, Qt::LayoutDirection fallback);

// One line of `text` drawn in its own direction, at the start side of `box` for a window of
// direction `window` (an English line in an Arabic window sits at the right and keeps its
// punctuation at its end).
void drawOwnDirectionLine(
    QPainter& painter, const QRectF& box, const QString& text, Qt::LayoutDirection window);

// A translucent card with 20-px corners and a hairline border.
class SurfaceCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double kRadius = 20;

    SurfaceCard(QWidget* child, QMargins padding, QWidget* parent = nullptr);
    QWidget* child() const { return _child; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* _child;
};
