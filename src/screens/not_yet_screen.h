// A stand-in for a screen that is not built yet: a card naming the screen, and buttons for the
// state changes the real screen makes, so the application can be walked through meanwhile.
#pragma once

#include "screens/wording.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class NotYetScreen : public QWidget {
    Q_OBJECT
public:
    // A button: the key of its label (also its object name) and what it does.
    using Action = std::pair<const char*, std::function<void()>>;

    // `opaque` screens fill the window with the canvas colour (full-window layers hide what lies
    // below them); others let the ambient background show through. The texts are keyed and follow
    // the window's language.
    NotYetScreen(QString name, const char* titleKey, std::vector<Action> actions = {}, bool opaque = false,
        QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Wording _wording{this};
    bool _opaque;
};
