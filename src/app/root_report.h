// What the root view shows, told to programs that run the application and cannot look at its window
// (the end-to-end tests and the start-up benchmark): the first painted frame, then the first screen and
// the full-window layers each time they change, as JSON lines.
#pragma once

#include "core/json.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QuorvelApp;

// {"booted", "dataReady": the state's flags, "first": the first screen's object name (none once its route is
// gone), "layers": the screens of the full-window layers present, bottom to top, with "LaunchOverlay" while
// the launch animation shows, "routes": how many routes the root navigator holds, "top": the class of its top
// route (a dialog or a sheet shows as DialogRoute or SheetRoute)}.
Json describeRoot(const QuorvelApp& root);

class RootReporter : public QObject {
    Q_OBJECT
public:
    using Write = std::function<void(const Json& line)>;

    // Writes {"event":"firstFrame","mainMs":…} once the root view has been painted for the first time
    // (`sinceMain` runs from the start of main), and {"event":"screens",…describeRoot} at the start
    // and after every change; {"event":"homeRows","mainMs":…} once the chat list has painted its rows
    // with the data ready. The launch animation covers the window for its first seconds, and nothing
    // under it is painted before it fades: {"event":"homeRowsReady","mainMs":…,"rows":…} tells when the
    // chat list holds its rows with the data ready and has painted them once off screen (what its first
    // frame costs), however long the animation still covers it.
    RootReporter(QuorvelApp* root, Write write, QElapsedTimer sinceMain);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void check();
    void checkRowsReady();

    QPointer<QuorvelApp> _root;
    Write _write;
    QElapsedTimer _sinceMain;
    bool _painted = false;
    bool _rowsPainted = false;
    bool _rowsReady = false;
    bool _paintingOffScreen = false;
    QTimer* _rowsPoll = nullptr;
    Json _last;
};
