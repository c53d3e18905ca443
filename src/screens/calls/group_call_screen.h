// The page of a running group call: the group's name, the call's state line, one tile per other
// participant (their video, or their avatar before it), the mirrored local preview of a video call
// and the controls. It reads the group-call engine at every change and keeps nothing of its own. The
// back key does nothing here: the page is left by End, or closes itself once the call is over.
#pragma once

#include "screens/calls/call_models.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>

class AppState;
class GradientText;
class QHBoxLayout;
class Route;
class VideoSurface;

class GroupCallScreen : public QWidget {
    Q_OBJECT
public:
    // How many cameras this machine has; Flip shows only with more than one. Tests set their own.
    using CameraCounter = std::function<int()>;
    static void setCameraCounter(CameraCounter counter);
    static int cameraCount();

    GroupCallScreen(AppState& state, QString groupName, QWidget* parent = nullptr);
    ~GroupCallScreen() override;

    // Pushes the page on the navigator that holds `context`, refusing the user's back; null when
    // there is none.
    static Route* push(QWidget* context, AppState& state, const QString& groupName);

    QString titleText() const;
    QString stateText() const;
    int columns() const { return _columns; }
    // The tiles' labels in grid order, and whether each shows as connected.
    QStringList tileLabels() const;
    QList<bool> tilesConnected() const;
    bool hintShown() const;
    bool localPreviewShown() const;
    QList<groupcallui::Control> controls() const { return _controls; }
    QAbstractButton* control(groupcallui::Control control) const;
    // How many times the page asked its route to close (once, however the call ended).
    int closeRequests() const { return _closeRequests; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void rebuildControls();
    void layoutGrid();
    void closePage();
    void leave();

    AppState& _app;
    QString _groupName;
    StateChanges::Subscription _changes;
    QWidget* _title;
    GradientText* _state;
    QWidget* _grid;
    QWidget* _hint;
    VideoSurface* _preview;
    QWidget* _controlRow;
    QHBoxLayout* _controlLayout;
    QList<QWidget*> _tiles;
    QStringList _tileKeys;
    int _columns = 1;
    int _cameras = 0;
    QList<groupcallui::Control> _controls;
    QList<QPointer<QAbstractButton>> _buttons;
    QString _controlKey;
    bool _closing = false;
    int _closeRequests = 0;
};
