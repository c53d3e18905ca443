/*
 * Draws a running group call from the engine's current values and turns clicks on the controls
 * into engine calls. State changes and the engine's own signal both lead to refresh(), which
 * updates the state line, tiles, preview and controls and then has layoutGrid() place the tiles.
 * Tiles stand in the order of the engine's legs, and tiles and buttons are rebuilt only when a
 * stored key differs. The End button and a call found no longer active both arrive at closePage(),
 * which closes the page's route once.
 */
#include "screens/calls/group_call_screen.h"

#include "app/navigator.h"
#include "calls/group_call_engine.h"
#include "screens/calls/call_glyphs.h"
#include "screens/calls/call_video.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/gradient_primitives.h"
#include "widgets/paint_kit.h"

#include <QCameraDevice>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using groupcallui::Control;

namespace {

// Pixels between neighbouring tiles, across and down; layoutGrid() takes them off before it
// divides the area.
constexpr int kGap = 12;

// One counter shared by all pages, built at first use. While it is empty, cameraCount() asks Qt
// for the video inputs instead.
GroupCallScreen::CameraCounter& cameraCounter()
{
    static GroupCallScreen::CameraCounter counter;
    return counter;
}

// One participant: their video (cover, not mirrored) or their avatar, and along the bottom the
// connection dot and the label.
class PeerTile : public QWidget {
public:
    // Makes the video surface and the avatar, but not the label layer. finish() has to follow
    // before place(), which uses the overlay without checking it.
    PeerTile(const QString& label, const std::optional<QString>& photo)
        : _label(label)
    {
        _video = new VideoSurface(this);
        _video->setRadius(18);
        _avatar = new InitialsAvatar(
            groupcallui::tileInitials(label), 64, false, std::nullopt, photo, false, this);
    }
    // Video and avatar exclude each other: without a renderer the surface hides and the avatar
    // shows. This runs at each refresh, so the overlay is repainted only when the dot's colour
    // changes; the check on _overlay covers a call before finish().
    void set(const std::shared_ptr<VideoRenderer>& renderer, bool connected)
    {
        _video->setRenderer(renderer);
        _video->setVisible(bool(renderer));
        _avatar->setVisible(!renderer);
        if (connected != _connected) {
            _connected = connected;
            if (_overlay)
                _overlay->update();
        }
    }
    const QString& label() const { return _label; }
    bool connected() const { return _connected; }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        _video->setGeometry(rect());
        const QSize a = _avatar->sizeHint();
        // Centred, then raised by 8 px to keep clear of the label. With a 64 by 64 hint in a 200
        // by 240 tile this gives x = 68 and y = 88 - 8 = 80.
        _avatar->setGeometry(
            (width() - a.width()) / 2, (height() - a.height()) / 2 - 8, a.width(), a.height());
    }
    // Paints the background alone. A widget's own painting lies beneath its children, so a label
    // drawn here would be covered by the video.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        p.setPen(Qt::NoPen);
        p.setBrush(QuorvelTokens::of(this).raised);
        p.drawRoundedRect(box, 18, 18);
    }
    // Called by the overlay with the overlay's painter. It measures with the tile's rectangle,
    // which works because place() gives both widgets the same size and the overlay starts at the
    // tile's origin.
    void paintLabel(QPainter& p)
    {
        const QRectF box = QRectF(rect());
        const QFont font = quorvelFont(13, 600);
        p.setFont(font);
        const double y = box.bottom() - 22;
        p.setPen(Qt::NoPen);
        p.setBrush(_connected ? groupcallui::kConnectedDot : groupcallui::kConnectingDot);
        p.drawEllipse(QPointF(box.left() + 16, y + 8), 4, 4);
        // Starts after the dot and leaves 10 px at the right: a tile 200 px wide gives the text
        // 164 px.
        const QRectF text(box.left() + 26, y, box.width() - 36, 18);
        // Shortened before isolate(), so that nothing isolate() adds can be cut away with the end
        // of the label.
        const QString shown
            = L10n::isolate(QFontMetricsF(font).elidedText(_label, Qt::ElideRight, text.width()));
        // A dark copy one pixel lower keeps the white text readable over bright video.
        p.setPen(QColor(0, 0, 0, 170));
        p.drawText(text.translated(0, 1), Qt::AlignLeft | Qt::AlignVCenter, shown);
        p.setPen(Qt::white);
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, shown);
    }

public:
    // The label layer above the children.
    class Overlay : public QWidget {
    public:
        explicit Overlay(PeerTile* tile)
            : QWidget(tile)
            , _tile(tile)
        {
            // Lets clicks through to the tile, which the overlay covers completely.
            setAttribute(Qt::WA_TransparentForMouseEvents);
        }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            _tile->paintLabel(p);
        }

    private:
        PeerTile* _tile;
    };
    // Raises the overlay above the video and the avatar. To be called once for each tile, since
    // every call would make another overlay.
    void finish()
    {
        _overlay = new Overlay(this);
        _overlay->raise();
    }
    // Moves the tile and resizes the overlay with it. resizeEvent() leaves the overlay alone, so a
    // tile given its geometry in another way would keep a label layer of the old size.
    void place(const QRect& geometry)
    {
        setGeometry(geometry);
        _overlay->setGeometry(rect());
    }

private:
    QString _label;
    bool _connected = false;
    VideoSurface* _video;
    InitialsAvatar* _avatar;
    Overlay* _overlay = nullptr;
};

// A plain area that tells when it is resized (the grid places its tiles then).
class GridArea : public QWidget {
public:
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent*) override
    {
        if (onResize)
            onResize();
    }
};

// A 52 px round control: the brand gradient when highlighted, else white at 12 %. The End button is
// a 58 px red circle. Its label stands below the circle, as under the one-to-one call's controls.
class CtlButton : public QAbstractButton {
public:
    // The strip under the circle. It is part of the fixed height, so circle() must take it off
    // again to find the diameter.
    static constexpr int kLabelHeight = 26;

    CtlButton(CallGlyph glyph, bool highlighted, const QString& label, bool end = false)
        : _glyph(glyph)
        , _highlighted(highlighted)
        , _end(end)
    {
        setCursor(Qt::PointingHandCursor);
        setText(label);
        setAccessibleName(label);
        const int side = end ? 58 : 52;
        // At least 64 px wide, which gives the label more room than the circle: an ordinary
        // control is 64 by 78, the End button 64 by 84.
        setFixedSize(std::max(side, 64), side + kLabelHeight);
    }
    bool highlighted() const { return _highlighted; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // One pixel in on each side, so that the smoothed edge is not cut off at the widget's
        // border.
        const QRectF box = circle().adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        if (_end)
            p.setBrush(callui::kEndRed);
        else if (_highlighted)
            p.setBrush(brandGradient(box));
        else
            p.setBrush(QColor(255, 255, 255, 31));
        p.drawEllipse(box);
        // The glyph takes 46 % of the drawn circle: 52 - 2 = 50 px gives a glyph of 23 px.
        const double g = box.width() * 0.46;
        paintCallGlyph(
            p, _glyph, QRectF(box.center().x() - g / 2, box.center().y() - g / 2, g, g), QBrush(Qt::white));
        p.setFont(quorvelFont(12, 500));
        p.setPen(QColor(255, 255, 255, 200));
        p.drawText(QRectF(0, height() - kLabelHeight + 4, width(), kLabelHeight - 4),
            Qt::AlignHCenter | Qt::AlignTop, text());
    }
    // Only the circle reacts, not the label or the corners. The distance from the centre is held
    // against the radius: on a 52 px control a press 20 px across and 20 px down is 28.3 px away,
    // beyond the radius of 26, and misses.
    bool hitButton(const QPoint& position) const override
    {
        const QPointF c = circle().center();
        const double dx = position.x() - c.x();
        const double dy = position.y() - c.y();
        return std::sqrt(dx * dx + dy * dy) <= circle().width() / 2.0;
    }

private:
    // Works the circle out from the widget's size: 78 - 26 = 52 px, centred in a width of 64, so
    // it starts at x = 6.
    QRectF circle() const
    {
        const double side = height() - kLabelHeight;
        return QRectF((width() - side) / 2, 0, side, side);
    }

    CallGlyph _glyph;
    bool _highlighted;
    bool _end;
};

// A centred title on one line. It is shortened while painting, to the width of that moment, so
// text() still returns the whole title and a wider page shows more of it.
class TitleLine : public QWidget {
public:
    TitleLine() { setFixedHeight(34); }
    void setText(const QString& text)
    {
        _text = text;
        update();
    }
    const QString& text() const { return _text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QFont font = quorvelFont(22, 700);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(rect()), Qt::AlignCenter,
            L10n::isolate(QFontMetricsF(font).elidedText(_text, Qt::ElideRight, width() - 8)));
    }

private:
    QString _text;
};

// A free coroutine rather than a capturing lambda: its parameters are kept in the coroutine's own
// frame, so `close` lasts until the engine has finished leaving. The page may be gone by then, and
// `close` has to check that itself.
QCoro::Task<void> leaveThenClose(GroupCallEngine* engine, std::function<void()> close)
{
    auto leaving = engine->leave();
    co_await std::move(leaving);
    close();
}

} // namespace

// An empty counter brings back Qt's device count. Pages that are already open keep the number they
// read when they were built.
void GroupCallScreen::setCameraCounter(CameraCounter counter)
{
    cameraCounter() = std::move(counter);
}

int GroupCallScreen::cameraCount()
{
    if (cameraCounter())
        return cameraCounter()();
    return int(QMediaDevices::videoInputs().size());
}

GroupCallScreen::GroupCallScreen(AppState& state, QString groupName, QWidget* parent)
    : QWidget(parent)
    , _app(state)
    , _groupName(std::move(groupName))
{
    setObjectName(QStringLiteral("GroupCallScreen"));
    setAutoFillBackground(false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 20, 16, 20);
    column->setSpacing(10);
    auto* title = new TitleLine;
    title->setObjectName(QStringLiteral("groupCallTitle"));
    title->setText(groupcallui::title(_groupName));
    _title = title;
    column->addWidget(_title);
    _state = new GradientText(QString(), quorvelFont(14, 600), Qt::AlignHCenter);
    _state->setObjectName(QStringLiteral("groupCallState"));
    column->addWidget(_state);

    auto* grid = new GridArea;
    grid->setObjectName(QStringLiteral("groupCallGrid"));
    // Tiles have no layout of their own, so they must be placed again whenever the column gives
    // the grid another size.
    grid->onResize = [this] { layoutGrid(); };
    _grid = grid;
    column->addWidget(_grid, 1);
    // A child of the grid but in no layout; layoutGrid() gives it its rectangle.
    auto* hint = new QLabel(_grid);
    hint->setObjectName(QStringLiteral("groupCallHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setFont(quorvelFont(14));
    // The page is dark in both themes, so the text colour is fixed here instead of following the
    // theme.
    QPalette palette = hint->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, 150));
    hint->setPalette(palette);
    _hint = hint;

    _preview = new VideoSurface;
    _preview->setObjectName(QStringLiteral("groupLocalVideo"));
    _preview->setMirrored(true);
    _preview->setRadius(14);
    _preview->setFixedSize(96, 128);
    column->addWidget(_preview, 0, Qt::AlignHCenter);

    _controlRow = new QWidget;
    _controlLayout = new QHBoxLayout(_controlRow);
    _controlLayout->setContentsMargins(0, 6, 0, 0);
    column->addWidget(_controlRow);

    // Asked once per page: the device list is not cheap to read at every change.
    _cameras = cameraCount();
    _changes = _app.changes().subscribe(
        screenchanges::groupCall(), [this](const StateChangeBatch&) { refresh(); });
    // The engine notifies its own changes (legs, renderers) before the state hears of them.
    connect(&_app.calls().groupEngine(), &GroupCallEngine::changed, this, [this] { refresh(); });
    // Fills the page from the engine's present values. It comes last because refresh() uses all
    // the widgets made above.
    refresh();
}

// The subscription's callback holds `this`, so it is dropped before the members and child widgets
// go; otherwise a state change could still call refresh() on a half-destroyed page.
GroupCallScreen::~GroupCallScreen()
{
    _changes.reset();
}

// The navigator is looked up first, so no page is made when there is none to hold it.
Route* GroupCallScreen::push(QWidget* context, AppState& state, const QString& groupName)
{
    Navigator* navigator = Navigator::of(context);
    if (!navigator)
        return nullptr;
    Route* route = navigator->push(
        new GroupCallScreen(state, groupName), pageRoute(QStringLiteral("GroupCallScreen")));
    // Only End or the end of the call leaves the page.
    route->setWillPop([] { return false; });
    return route;
}

// _title is kept as a plain QWidget, but the constructor stores a TitleLine in it, which makes the
// cast valid. The title comes back unshortened.
QString GroupCallScreen::titleText() const
{
    return static_cast<TitleLine*>(_title)->text();
}

QString GroupCallScreen::stateText() const
{
    return _state->text();
}

// The casts here and in tilesConnected() hold because refresh() is the only place that fills
// _tiles, and it adds nothing but PeerTiles.
QStringList GroupCallScreen::tileLabels() const
{
    QStringList labels;
    for (QWidget* tile : _tiles)
        labels.append(static_cast<PeerTile*>(tile)->label());
    return labels;
}

QList<bool> GroupCallScreen::tilesConnected() const
{
    QList<bool> connected;
    for (QWidget* tile : _tiles)
        connected.append(static_cast<PeerTile*>(tile)->connected());
    return connected;
}

// Asks for the widget's own hidden flag rather than isVisible(), which would also be false while
// the page itself is not on screen. localPreviewShown() does the same.
bool GroupCallScreen::hintShown() const
{
    return !_hint->isHidden();
}

bool GroupCallScreen::localPreviewShown() const
{
    return !_preview->isHidden();
}

// _buttons runs parallel to _controls, so the position in one finds the button in the other. Null
// when the control is not offered at present or its button has been deleted.
QAbstractButton* GroupCallScreen::control(Control which) const
{
    const int index = int(_controls.indexOf(which));
    return index >= 0 && index < _buttons.size() ? _buttons[index].data() : nullptr;
}

// Brings the whole page in line with the engine. It also runs for a call that is over: the close
// is then only queued, and the rest still shows the engine's last values.
void GroupCallScreen::refresh()
{
    const GroupCallEngine& engine = _app.calls().groupEngine();
    if (engine.phase != GroupCallPhase::active && !_closing) {
        // The call ended some other way: the page goes once the current event is handled.
        QPointer<GroupCallScreen> self(this);
        // Queued, because refresh() may be running from the constructor, when no route holds the
        // page yet and closePage() would find nothing to close. The event goes to the application
        // object and the page is held by a QPointer, as it may be deleted first. Several refreshes
        // may queue several closes; the later ones stop at _closing.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->closePage();
            },
            Qt::QueuedConnection);
    }
    const L10n l10n = L10n::of(this);
    _state->setText(groupcallui::stateLine(engine.connectedCount(), l10n));

    // Tiles are rebuilt only when the participants change; their video and dot follow the legs.
    QStringList keys;
    for (const auto& [peer, leg] : engine.legs)
        keys.append(peer);
    // The comparison includes the order, so a mere reordering rebuilds the tiles too. That keeps
    // tile i and leg i the same participant, which the loop below relies on.
    if (keys != _tileKeys) {
        _tileKeys = keys;
        qDeleteAll(_tiles);
        _tiles.clear();
        for (const auto& [peer, leg] : engine.legs) {
            auto* tile = new PeerTile(_app.groups().senderLabel(peer), _app.media().peerAvatarPathFor(peer));
            // A child added to a parent that is already shown stays hidden until show() is called.
            tile->setParent(_grid);
            tile->finish();
            tile->show();
            _tiles.append(tile);
        }
    }
    for (int i = 0; i < _tiles.size(); ++i) {
        const auto& leg = engine.legs[size_t(i)].second;
        static_cast<PeerTile*>(_tiles[i])->set(leg->renderer, leg->connected);
    }
    // Must be set before layoutGrid() below, which divides by it.
    _columns = groupcallui::gridColumns(int(engine.legs.size()));
    static_cast<QLabel*>(_hint)->setText(l10n.t("group_call_share_hint"));
    _hint->setVisible(engine.legs.empty());

    // Both are needed: a video call whose local renderer is not there yet keeps the preview
    // hidden.
    const bool preview = engine.video && engine.localRenderer;
    _preview->setRenderer(preview ? engine.localRenderer : nullptr);
    _preview->setVisible(preview);
    rebuildControls();
    layoutGrid();
}

void GroupCallScreen::rebuildControls()
{
    const GroupCallEngine& engine = _app.calls().groupEngine();
    const QList<Control> wanted = groupcallui::controls(engine.video, _cameras);
    // Holds what the buttons' looks depend on. Muted, speaker on, camera off and four wanted
    // controls give "1104"; unmuting makes it "0104", and the row is built again.
    const QString key = QStringLiteral("%1%2%3%4")
                            .arg(engine.muted)
                            .arg(engine.speakerOn)
                            .arg(engine.cameraOn)
                            .arg(wanted.size());
    if (wanted == _controls && key == _controlKey)
        return;
    _controls = wanted;
    _controlKey = key;
    for (const QPointer<QAbstractButton>& button : _buttons)
        delete button.data();
    _buttons.clear();
    // takeAt() gives up ownership of the item, so it is deleted here; otherwise the stretches
    // would pile up with each rebuild.
    while (QLayoutItem* item = _controlLayout->takeAt(0))
        delete item;
    // One stretch before the first button and one after each spread them evenly: three buttons
    // stand between four equal gaps.
    _controlLayout->addStretch(1);
    for (const Control control : wanted) {
        CtlButton* button = nullptr;
        QString name;
        const QString label
            = groupcallui::controlLabel(control, engine.muted, engine.cameraOn, L10n::of(this));
        switch (control) {
        case Control::microphone:
            button = new CtlButton(engine.muted ? CallGlyph::micOff : CallGlyph::mic, engine.muted, label);
            name = QStringLiteral("microphone");
            break;
        case Control::speaker:
            button = new CtlButton(
                engine.speakerOn ? CallGlyph::volumeUp : CallGlyph::volumeDown, engine.speakerOn, label);
            name = QStringLiteral("speaker");
            break;
        // Highlighted while the camera is off, as the microphone is while muted; the speaker is
        // highlighted while on.
        case Control::camera:
            button = new CtlButton(
                engine.cameraOn ? CallGlyph::videocam : CallGlyph::videocamOff, !engine.cameraOn, label);
            name = QStringLiteral("camera");
            break;
        case Control::flip:
            button = new CtlButton(CallGlyph::cameraSwitch, false, label);
            name = QStringLiteral("flip");
            break;
        case Control::end:
            button = new CtlButton(CallGlyph::endCall, false, label, true);
            name = QStringLiteral("end");
            break;
        }
        button->setObjectName(QStringLiteral("group_") + name);
        // Only tells the engine what was pressed. No button is changed here: the new look comes
        // with a later refresh(), which reads the engine again.
        connect(button, &QAbstractButton::clicked, this, [this, control] {
            GroupCallEngine& engine = _app.calls().groupEngine();
            switch (control) {
            case Control::microphone:
                engine.toggleMute();
                break;
            case Control::speaker:
                engine.toggleSpeaker();
                break;
            case Control::camera:
                engine.toggleCamera();
                break;
            case Control::flip:
                runOnState(_app, engine.flipCamera());
                break;
            case Control::end:
                leave();
                break;
            }
        });
        _controlLayout->addWidget(button, 0, Qt::AlignCenter);
        _controlLayout->addStretch(1);
        _buttons.append(button);
    }
}

void GroupCallScreen::leave()
{
    // Every End leaves, even while an earlier one is still on its way: the page never waits on a
    // leave to let the user out of the call. The page closes once, whichever leave ends first.
    QPointer<GroupCallScreen> self(this);
    // refresh() may close the page while the engine is still leaving, once the phase is no longer
    // active. The QPointer then turns the final close into nothing.
    runOnState(_app, leaveThenClose(&_app.calls().groupEngine(), [self] {
        if (self)
            self->closePage();
    }));
}

// Closes the route that holds this page instead of popping the top one, since something else may
// lie above it. When no route is found _closing stays false, so a later refresh() can try again.
void GroupCallScreen::closePage()
{
    if (_closing)
        return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator || !navigator->canPop())
        return;
    for (Route* route : navigator->routes()) {
        if (route->page() == this) {
            // Set before close(), so that a refresh or a second leave arriving during the closing
            // stops at the check above.
            _closing = true;
            ++_closeRequests;
            route->close();
            return;
        }
    }
}

void GroupCallScreen::layoutGrid()
{
    const QRect area = _grid->rect();
    // Placed before the return below, because the hint is what an empty grid shows.
    _hint->setGeometry(area.adjusted(12, 0, -12, 0));
    const int n = int(_tiles.size());
    if (n == 0)
        return;
    // Rounds up: 3 tiles in 2 columns give (3 + 2 - 1) / 2 = 2 rows.
    const int rows = (n + _columns - 1) / _columns;
    // The widest tile the columns allow: 412 px with two columns gives (412 - 12) / 2 = 200. The
    // next line finds the width the rows allow, turning their height into a width by the aspect.
    const double byWidth = (area.width() - (_columns - 1) * kGap) / double(_columns);
    const double byHeight = (area.height() - (rows - 1) * kGap) / double(rows) * groupcallui::kCellAspect;
    // The smaller of the two fits both ways. The floor of 40 px keeps the size positive while the
    // area is still tiny or empty; tiles may then reach beyond it.
    const double w = std::max(40.0, std::min(byWidth, byHeight));
    const double h = w / groupcallui::kCellAspect;
    // Centres the columns. If the height limits tiles to 150 px in a 412 px area, two columns take
    // 312 and start at 50.
    const double left = (area.width() - (_columns * w + (_columns - 1) * kGap)) / 2;
    for (int i = 0; i < n; ++i) {
        const int row = i / _columns;
        const int col = i % _columns;
        // Each position is rounded from the exact width, so rounding errors do not add up from
        // column to column. A last row that is not full starts at the left like the others.
        const int x = int(std::lround(left + col * (w + kGap)));
        const int y = int(std::lround(row * (h + kGap)));
        static_cast<PeerTile*>(_tiles[i])->place(QRect(x, y, int(w), int(h)));
    }
}

void GroupCallScreen::resizeEvent(QResizeEvent*)
{
    layoutGrid();
}

void GroupCallScreen::paintEvent(QPaintEvent*)
{
    // The same near-black page in both themes.
    QPainter p(this);
    p.fillRect(rect(), groupcallui::kPageBackground);
}
