// The keyboard focus ring: a rounded ring around the control that has the focus, shown once the
// user moves the focus with the keyboard (Tab, Shift+Tab, a shortcut) and hidden again at the next
// pointer press. The kit's controls paint themselves, so one ring above the window serves them all.
#pragma once

#include <QPointer>
#include <QWidget>

class FocusRing : public QWidget {
    Q_OBJECT
public:
    static constexpr double kWidth = 2;
    static constexpr int kGap = 3; // between the control and the ring
    // A widget with this property set to true rings its own focused part (a list its current row).
    static constexpr const char* kOwnRingProperty = "quorvelOwnFocusRing";

    // Watches the focus inside `window` (a top-level widget); the ring is a child of it.
    explicit FocusRing(QWidget* window);

    // The control the ring is around, or null while it is hidden.
    QWidget* target() const { return isVisible() ? _target.data() : nullptr; }

    // Whether a focus change for `reason` shows the ring (it came from the keyboard).
    static bool showsFor(Qt::FocusReason reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(QWidget* target);
    void place();

    QPointer<QWidget> _window;
    QPointer<QWidget> _target;
    bool _keyboard = false;
};
