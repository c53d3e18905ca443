// Dialogs: a card centred over a dimming barrier on the nearest navigator, fading in. A dialog is a
// non-opaque route, so its answer arrives as the route's result (in a callback or a coroutine),
// never from a nested event loop.
#pragma once

#include "app/navigator.h"

#include <QWidget>

struct DialogOptions {
    static constexpr int kTransitionMs = 150;
    static constexpr int kMinWidth = 280;
    static constexpr int kMaxWidth = 560;
    static constexpr int kInsetX = 40;
    static constexpr int kInsetY = 24;
    static constexpr int kPadding = 24;

    // A tap on the barrier dismisses the dialog without a result.
    bool barrierDismissible = true;
    QString name;
};

// The dialog's card: the theme's dialog fill, 24-px corners and a hairline border around the content.
class DialogPanel : public QWidget {
    Q_OBJECT
public:
    explicit DialogPanel(QWidget* content);
    QWidget* content() const { return _content; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* _content;
};

class DialogRoute : public Route {
    Q_OBJECT
public:
    DialogRoute(QWidget* content, DialogOptions options);
    DialogPanel* panel() const { return _panel; }

protected:
    QRect pageGeometry(const QRect& area, double t) const override;
    // A content that grows or shrinks (a field added) resizes the card.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DialogPanel* _panel;
};

// Shows `content` in a dialog on the navigator that holds `context` (or is `context`). Null, and
// `content` deleted, when there is no navigator.
DialogRoute* showDialog(const QWidget* context, QWidget* content, DialogOptions options = {});

struct ConfirmQuestion {
    QString title;
    QString body;
    // Empty: "OK" and "Cancel" in the reader's language.
    QString confirmLabel;
    QString cancelLabel;
    // The confirming action deletes or loses something: its button is drawn in the danger colour.
    bool destructive = false;
    bool barrierDismissible = true;
    QString name;
};

// A dialog with a title, a body and two buttons. Its result is true for the confirming button and
// false for the cancelling one; dismissing it yields an invalid value, which callers read as false.
DialogRoute* showConfirmDialog(const QWidget* context, const ConfirmQuestion& question);
