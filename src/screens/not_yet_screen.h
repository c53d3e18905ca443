// A stand-in for a screen that is not built yet: a card naming the screen, and buttons for the
// state changes the real screen makes, so the application can be walked through meanwhile.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class NotYetScreen : public QWidget {
    Q_OBJECT
public:
    using Action = std::pair<QString, std::function<void()>>;

    // `opaque` screens fill the window with the canvas colour (full-window layers hide what lies
    // below them); others let the ambient background show through.
    NotYetScreen(QString name, QString title, std::vector<Action> actions = {}, bool opaque = false,
        QWidget* parent = nullptr);

    const QString& title() const { return _title; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString _title;
    bool _opaque;
};
