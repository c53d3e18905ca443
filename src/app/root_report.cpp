/*
 * Turns what the root shows into JSON lines passed to a write callback. describeRoot() takes a
 * snapshot, and check() writes it when it differs from the last one. The timing lines come from
 * paint events seen by an application-wide filter and from a short poll of the chat list, each
 * guarded by a flag so that it is written at most once. Most of the work is put off to the event
 * loop, so that it sees finished changes.
 */
#include "app/root_report.h"

#include "app/navigator.h"
#include "app/quorvel_app.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTimer>

namespace {

QString nameOf(const QWidget* widget)
{
    return widget ? widget->objectName() : QString();
}

// The chat list's rows: a paint of its viewport while it holds some.
bool showsHomeRows(const QObject* watched)
{
    // An item view paints on its viewport, so the watched object is the viewport and the list is
    // its parent. The viewport comparison rules out the list's other children, such as scroll
    // bars.
    const auto* list = qobject_cast<const QAbstractItemView*>(watched ? watched->parent() : nullptr);
    return list && list->objectName() == QLatin1String("chatList") && list->viewport() == watched
        && list->model() && list->model()->rowCount() > 0;
}

} // namespace

Json describeRoot(const QuorvelApp& root)
{
    Json layers = Json::array();
    for (const auto layer :
        {QuorvelApp::Layer::callUnderLock, QuorvelApp::Layer::lock, QuorvelApp::Layer::callOverLock,
            QuorvelApp::Layer::update, QuorvelApp::Layer::tour, QuorvelApp::Layer::launch}) {
        const QWidget* widget = root.layer(layer);
        // Being present is not enough: isVisible() is also false while an ancestor is hidden, so
        // the array is empty until the root itself has been shown.
        if (widget && widget->isVisible())
            layers.push_back(nameOf(root.layerScreen(layer)).toStdString());
    }
    const Route* top = root.navigator()->top();
    const RootFlags flags = root.state().flags();
    return Json{{"booted", flags.booted}, {"dataReady", flags.dataReady},
        {"first", nameOf(root.firstScreen()).toStdString()}, {"layers", std::move(layers)},
        {"routes", root.navigator()->depth()}, {"top", top ? top->metaObject()->className() : ""}};
}

RootReporter::RootReporter(QuorvelApp* root, Write write, QElapsedTimer sinceMain)
    : QObject(root)
    , _root(root)
    , _write(std::move(write))
    , _sinceMain(sinceMain)
{
    // Whichever view inside the root paints first (opaque layers cover the root itself).
    qApp->installEventFilter(this);
    // After the root's own rebuild, which it connected first.
    connect(&root->state(), &RootStateSource::changed, this, &RootReporter::check, Qt::QueuedConnection);
    // Queued, so a dialog pushed and popped before control returns to the event loop produces no
    // line: both checks find the same depth and top route.
    connect(root->navigator(), &Navigator::stackChanged, this, &RootReporter::check, Qt::QueuedConnection);
    // The launch layer gets a filter of its own because the application-wide one is removed after
    // the rows are painted, and its hiding may come later. While both are installed an event
    // arrives twice, which check() absorbs by comparing.
    if (QWidget* launch = root->layer(QuorvelApp::Layer::launch))
        launch->installEventFilter(this);
    check();
    // The rows may come in with any change of the home screen's list: a short poll finds them.
    _rowsPoll = new QTimer(this);
    // The interval bounds the precision: homeRowsReady can lag the rows by about 5 ms, or more
    // when the event loop is busy.
    _rowsPoll->setInterval(5);
    connect(_rowsPoll, &QTimer::timeout, this, &RootReporter::checkRowsReady);
    _rowsPoll->start();
}

void RootReporter::checkRowsReady()
{
    if (_rowsReady || !_root || !_root->state().flags().dataReady)
        return;
    auto* list = _root->findChild<QAbstractItemView*>(QStringLiteral("chatList"));
    // isVisible() stays true for a list that another widget covers, so this succeeds underneath
    // the launch animation.
    if (!list || !list->isVisible() || !list->model() || list->model()->rowCount() == 0)
        return;
    _rowsReady = true;
    _rowsPoll->stop();
    // Once the list has laid its rows out: paint them as a frame would.
    QTimer::singleShot(0, this, [this, list = QPointer<QAbstractItemView>(list)] {
        // The list may have been destroyed between the poll and this turn of the event loop.
        if (!list)
            return;
        // grab() sends a paint event through eventFilter(). Without this flag it would be taken
        // for the rows appearing on screen and would write homeRows too early.
        _paintingOffScreen = true;
        list->viewport()->grab();
        _paintingOffScreen = false;
        _write(Json{{"event", "homeRowsReady"}, {"mainMs", _sinceMain.elapsed()},
            {"rows", list->model()->rowCount()}});
    });
}

bool RootReporter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && !_painted && _root && watched->isWidgetType()
        && (watched == _root || _root->isAncestorOf(static_cast<QWidget*>(watched)))) {
        // Set now and not in the timer, because more paint events of the same frame arrive before
        // the timer runs.
        _painted = true;
        // The frame is complete once control is back in the event loop.
        QTimer::singleShot(0, this, [this] {
            _write(Json{{"event", "firstFrame"}, {"mainMs", _sinceMain.elapsed()}});
        });
    }
    if (event->type() == QEvent::Paint && !_rowsPainted && !_paintingOffScreen && _root
        && showsHomeRows(watched) && _root->state().flags().dataReady) {
        _rowsPainted = true;
        // Stops the filter from running for every event in the application. The first frame isn't
        // missed: a paint of a list inside the root has already passed the test above.
        qApp->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            _write(Json{{"event", "homeRows"}, {"mainMs", _sinceMain.elapsed()}});
        });
    } else if (_root && watched == _root->layer(QuorvelApp::Layer::launch)
        && (event->type() == QEvent::Hide || event->type() == QEvent::Show)) {
        QTimer::singleShot(0, this, &RootReporter::check);
    }
    return QObject::eventFilter(watched, event);
}

void RootReporter::check()
{
    if (!_root)
        return;
    Json now = describeRoot(*_root);
    // _last starts out empty, so the constructor's call writes the opening line.
    if (now == _last)
        return;
    Json line{{"event", "screens"}};
    // Copies the snapshot's keys beside "event" on one level, before the snapshot is moved into
    // _last.
    for (const auto& [key, value] : now.items())
        line[key] = value;
    _last = std::move(now);
    _write(line);
}
