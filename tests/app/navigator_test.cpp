// The navigator, the sheet host and the dialog host, driven like a user would: pushes and pops with
// results, transitions stepped on a fake clock, back refusal, barrier taps and sheet drags.
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>

#include "app/clock_animation.h"
#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/overhang.h"
#include "widgets/widget_testing.h"

namespace {

// The object name repeats the text so that names() can tell the pages apart. A height of 0 leaves
// the label to its own size hint, while a positive one fixes it, which the sheet tests use to
// control the content's height.
QWidget* page(const QString& name, int height = 0)
{
    auto* label = new QLabel(name);
    label->setObjectName(name);
    if (height > 0)
        label->setFixedHeight(height);
    return label;
}

// Runs up to the co_await when called, so it is already waiting when the test pops the route. The
// optional keeps two outcomes apart: empty means not completed yet, while holding an invalid
// QVariant means completed without a value. What out points to has to outlive the wait.
QCoro::Task<> collect(Route* route, std::optional<QVariant>* out)
{
    const QVariant value = co_await route->result();
    *out = value;
}

// Each test starts with "home" as the first route in a 400 by 800 window, so a depth of 1 means
// that nothing else is open. Time comes from the kit's fake clock, and a transition stands still
// until a test advances it.
class NavigatorTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        window.resize(400, 800);
        navigator = new Navigator(&window);
        navigator->setGeometry(window.rect());
        navigator->push(page(QStringLiteral("home")));
        window.show();
        QApplication::processEvents();
    }

    // Steps the running transitions and then delivers the events they have posted. The default of
    // a second is meant to carry a transition to its end; tests pass a shorter time to stop
    // halfway.
    void settle(int ms = 1000)
    {
        clock.advance(ms);
        QApplication::processEvents();
    }

    // Listed from the bottom to the top. A route without a page gives an empty string, so the
    // length still matches the depth.
    QStringList names() const
    {
        QStringList out;
        for (Route* route : navigator->routes())
            out.append(route->page() ? route->page()->objectName() : QString());
        return out;
    }

    // The opacity effect exists only during a fade, so a widget without one counts as fully
    // opaque.
    static double opacityOf(QWidget* widget)
    {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }

    static QPoint centreOf(QWidget* widget) { return widget->rect().center(); }

    QWidget window;
    // A child of the window, which deletes it. A test that deletes it earlier sets the pointer to
    // null.
    Navigator* navigator = nullptr;
};

TEST_F(NavigatorTest, PushPopReplaceAndReplaceAllKeepTheStackAndDeliverResults)
{
    Route* details = navigator->push(page(QStringLiteral("details")));
    std::optional<QVariant> fromCallback;
    // The callback and the coroutine below listen to the same route, and both have to receive its
    // one result.
    details->onResult([&](const QVariant& value) { fromCallback = value; });
    std::optional<QVariant> fromCoroutine;
    auto waiting = collect(details, &fromCoroutine);
    settle();
    EXPECT_EQ(names(), (QStringList{"home", "details"}));
    EXPECT_TRUE(details->isCurrent());

    // No settle() follows before the checks: the stack changes and the results arrive inside
    // pop(), while the fade-out is still to run.
    navigator->pop(42);
    EXPECT_EQ(names(), QStringList{"home"});
    ASSERT_TRUE(fromCallback && fromCoroutine);
    EXPECT_EQ(fromCallback->toInt(), 42);
    EXPECT_EQ(fromCoroutine->toInt(), 42);

    // The first route is never popped.
    navigator->pop();
    EXPECT_EQ(names(), QStringList{"home"});

    // replace: the replaced route completes without a value; replaceAll clears everything below.
    Route* a = navigator->push(page(QStringLiteral("a")));
    std::optional<QVariant> aResult;
    a->onResult([&](const QVariant& value) { aResult = value; });
    navigator->replace(page(QStringLiteral("b")));
    // Completed, but with an invalid value: whoever waits for a replaced route is released and can
    // tell that there was no answer.
    ASSERT_TRUE(aResult.has_value());
    EXPECT_FALSE(aResult->isValid());
    EXPECT_EQ(names(), (QStringList{"home", "b"}));
    settle();
    navigator->push(page(QStringLiteral("c")));
    navigator->replaceAll(page(QStringLiteral("fresh")));
    EXPECT_EQ(names(), QStringList{"fresh"});
    EXPECT_FALSE(navigator->canPop());
    settle();
    // Only the new route's frame is left showing once it has entered.
    int showing = 0;
    // Looks at the navigator's direct children only, which are its route frames, and counts the
    // visible ones. A frame left over from a removed route would raise the count above 1.
    for (auto* frame : navigator->findChildren<RouteFrame*>(QString(), Qt::FindDirectChildrenOnly))
        showing += frame->isVisible() ? 1 : 0;
    EXPECT_EQ(showing, 1);

    // popUntil stops at the route it is told to keep.
    navigator->push(page(QStringLiteral("x")));
    navigator->push(page(QStringLiteral("y")));
    navigator->push(page(QStringLiteral("z")));
    // z and y are popped one after the other. The predicate first holds for x, which stays on top.
    navigator->popUntil([](Route* route) { return route->page()->objectName() == u"x"; });
    EXPECT_EQ(names(), (QStringList{"fresh", "x"}));
}

TEST_F(NavigatorTest, AnOpaqueRouteHidesTheOnesBelowOnlyOnceItHasEntered)
{
    Route* home = navigator->top();
    Route* next = navigator->push(page(QStringLiteral("next")));
    // Halfway through, the new page is still translucent, so the page below has to stay visible or
    // the fade would run over nothing.
    settle(RouteOptions::kPageTransitionMs / 2);
    EXPECT_TRUE(home->frame()->isVisible());
    EXPECT_GT(opacityOf(next->page()), 0.0);
    EXPECT_LT(opacityOf(next->page()), 1.0);
    settle();
    EXPECT_FALSE(home->frame()->isVisible());
    EXPECT_EQ(opacityOf(next->page()), 1.0); // the effect is gone once shown
    navigator->pop();
    // Checked without advancing the clock: the page below has to be back as soon as the pop
    // starts, because the leaving page fades out over it.
    EXPECT_TRUE(home->frame()->isVisible());
}

TEST_F(NavigatorTest, ANonOpaqueRouteFadesInOverABarrierAndLeavesTheRouteBelowShowing)
{
    RouteOptions options;
    options.opaque = false;
    options.barrierColor = QColor(0, 0, 0, 200);
    options.barrierDismissible = true;
    Route* home = navigator->top();
    // The page is 100 pixels high, which leaves the bottom of the window to the barrier. The
    // colour check and the tap at y = 790 rely on that.
    Route* overlay = navigator->push(page(QStringLiteral("overlay"), 100), options);
    settle(RouteOptions::kPageTransitionMs / 2);
    const double half = overlay->animationValue();
    // The bounds are wide because the test checks for a point midway, not for the exact easing
    // curve.
    EXPECT_GT(half, 0.3);
    EXPECT_LT(half, 0.7);
    EXPECT_LT(opacityOf(overlay->page()), 1.0);
    settle();
    EXPECT_EQ(overlay->animationValue(), 1.0);
    EXPECT_TRUE(home->frame()->isVisible());
    // The barrier darkens what lies below.
    const QImage shot = renderOn(window, Qt::white);
    // Black with an alpha of 200 over white leaves 255 - 200 = 55 in each channel.
    EXPECT_COLOR_NEAR(shot.pixelColor(10, 790), QColor(55, 55, 55), 8);

    // A tap on the barrier pops it without a value; while it fades out, presses go through.
    std::optional<QVariant> result;
    overlay->onResult([&](const QVariant& value) { result = value; });
    QTest::mouseClick(overlay->frame(), Qt::LeftButton, {}, QPoint(10, 790));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->isValid());
    // The popped route still has its frame on screen while it fades, and without this attribute
    // that frame would swallow clicks meant for the page below.
    EXPECT_TRUE(overlay->frame()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(NavigatorTest, BackIsRefusedWhileTheTopRouteSaysNoButAProgrammaticPopStillWorks)
{
    Route* form = navigator->push(page(QStringLiteral("form")));
    bool allow = false;
    // Reads allow by reference at each attempt, so the test can change the route's mind later
    // without setting a new callback.
    form->setWillPop([&] { return allow; });
    int refusals = 0;
    QObject::connect(navigator, &Navigator::popRefused, [&](Route*) { ++refusals; });
    settle();

    // Escape is the first refusal and the maybePop() call below the second. Both take the path
    // that asks willPop first.
    QTest::keyClick(form->frame(), Qt::Key_Escape);
    EXPECT_FALSE(navigator->maybePop());
    EXPECT_EQ(refusals, 2);
    EXPECT_EQ(navigator->depth(), 2);

    allow = true;
    QTest::keyClick(form->frame(), Qt::Key_Escape);
    EXPECT_EQ(navigator->depth(), 1);

    Route* again = navigator->push(page(QStringLiteral("again")));
    again->setWillPop([] { return false; });
    // pop() doesn't ask willPop, so code that has decided to close a route isn't held up by a
    // refusal meant for the user's back.
    navigator->pop();
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(NavigatorTest, ReducedMotionCompletesTransitionsAtOnce)
{
    // From here on nothing advances the clock, so the values checked below can only come from
    // transitions that finish inside push() and pop().
    navigator->setAnimationsEnabled(false);
    Route* home = navigator->top();
    Route* next = navigator->push(page(QStringLiteral("next")));
    EXPECT_EQ(next->animationValue(), 1.0);
    EXPECT_FALSE(home->frame()->isVisible());
    navigator->pop();
    EXPECT_TRUE(home->frame()->isVisible());
    EXPECT_FALSE(next->frame()->isVisible());
}

TEST_F(NavigatorTest, RoutesStillWaitingWhenTheNavigatorGoesCompleteEmptyLater)
{
    Route* details = navigator->push(page(QStringLiteral("details")));
    std::optional<QVariant> result;
    auto waiting = collect(details, &result);
    delete navigator;
    // The pointer would dangle otherwise. The window has already dropped its child in the
    // navigator's destructor.
    navigator = nullptr;
    EXPECT_FALSE(result.has_value()); // never from inside the teardown
    // The waiting coroutine is released from the event loop, when the teardown is over and the
    // code it resumes can no longer run into a half-destroyed navigator.
    QApplication::processEvents();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->isValid());
}

// ---- sheets

struct SheetCase {
    // Becomes part of the test's name through the generator below, so it has to be unique and made
    // of letters and digits.
    const char* name;
    SheetOptions options;
    int contentHeight;
    int expectedHeight; // in an 800-px-high navigator
};

class SheetHeightTest : public NavigatorTest, public ::testing::WithParamInterface<SheetCase> { };

TEST_P(SheetHeightTest, TakesItsContentsHeightUpToItsCap)
{
    const SheetCase& c = GetParam();
    SheetRoute* sheet = showSheet(navigator, page(QStringLiteral("content"), c.contentHeight), c.options);
    ASSERT_NE(sheet, nullptr);
    settle();
    EXPECT_EQ(sheet->panel()->height(), c.expectedHeight);
    // QRect::bottom() is the last row inside the rectangle, hence 799 and not 800 for a sheet that
    // touches the lower edge.
    EXPECT_EQ(sheet->panel()->geometry().bottom(), navigator->height() - 1);
    // The content scrolls inside the sheet when it is taller than the sheet.
    const int handle = c.options.dragHandle ? 2 * SheetRoute::kHandleMargin + SheetRoute::kHandleHeight : 0;
    // Compares two yes-or-no answers. With the handle, 200 + 28 = 228 just fits a 228-pixel sheet
    // and must not scroll; 700 in a sheet of 450 must.
    EXPECT_EQ(sheet->panel()->scrollArea()->verticalScrollBar()->maximum() > 0,
        c.contentHeight + handle > c.expectedHeight);
}

// Builds options from the defaults plus one change in a single expression, as the list of cases
// below needs.
SheetOptions sheetWith(const std::function<void(SheetOptions&)>& change)
{
    SheetOptions options;
    change(options);
    return options;
}

// Worked out for a navigator 800 pixels high: 9/16 gives 450, a cap of 0.8 gives 640, and a fixed
// 0.72 gives 576. The fixed sizes hold although the content is only 100 high. The handle with its
// margins adds 28 to the 200 of its content.
INSTANTIATE_TEST_SUITE_P(Caps, SheetHeightTest,
    ::testing::Values(SheetCase{"short", {}, 200, 200}, SheetCase{"defaultCapIsNineSixteenths", {}, 700, 450},
        SheetCase{
            "scrollControlledTakesItAll", sheetWith([](auto& o) { o.scrollControlled = true; }), 700, 700},
        SheetCase{"scrollControlledStillEndsAtTheTop", sheetWith([](auto& o) { o.scrollControlled = true; }),
            2000, 800},
        SheetCase{"maxFraction", sheetWith([](auto& o) { o.maxHeightFraction = 0.8; }), 2000, 640},
        SheetCase{"fixedFraction", sheetWith([](auto& o) { o.heightFraction = 0.72; }), 100, 576},
        SheetCase{"fixedPixels", sheetWith([](auto& o) { o.height = 340; }), 100, 340},
        SheetCase{"handleCounts", sheetWith([](auto& o) { o.dragHandle = true; }), 200, 228}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavigatorTest, ASheetIsCappedInWidthAndRoundedOnlyAtTheTop)
{
    // Wide enough for the width cap to matter; in the fixture's 400 pixels the sheet would be
    // limited by the window.
    window.resize(1200, 800);
    navigator->resize(1200, 800);
    SheetOptions options;
    options.fill = QColor(Qt::red);
    SheetRoute* sheet = showSheet(navigator, page(QStringLiteral("content"), 300), options);
    settle();
    const QRect panel = sheet->panel()->geometry();
    EXPECT_EQ(panel.width(), SheetOptions::kMaxWidth);
    // QRect::center() rounds down between the first and the last pixel: for a centred panel the
    // two add up to 1199, which gives 599.
    EXPECT_EQ(panel.center().x(), 600 - 1);
    const QImage shot = renderOn(window, Qt::white);
    // One pixel inside the corner of the rectangle lies outside the rounded edge, so the sheet's
    // red must not show there.
    EXPECT_GT(colorDistance(shot.pixelColor(panel.topLeft() + QPoint(1, 1)), Qt::red), 100); // rounded
    EXPECT_COLOR_NEAR(shot.pixelColor(panel.bottomLeft() + QPoint(1, -1)), QColor(Qt::red), 2); // square
}

TEST_F(NavigatorTest, AnAvatarsOnlineDotStaysInItsRouteUnderASheetAndASheetIsOpaque)
{
    // The avatar sits in the corner, so its dot's glow wants room outside the page.
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("withAvatar"));
    auto* avatar
        = new InitialsAvatar(QStringLiteral("AB"), 40, true, std::nullopt, std::nullopt, false, screen);
    avatar->setGeometry(QRect(QPoint(0, 0), avatar->sizeHint()));
    Route* below = new Route(screen);
    navigator->push(below);
    settle();
    const QList<Overhang*> overhangs = navigator->findChildren<Overhang*>();
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(overhangs.isEmpty());
    // An overhang paints outside its widget's bounds and so hangs on some ancestor. If that were
    // the navigator or the window, it would lie beside the routes and could show above a sheet.
    for (Overhang* overhang : overhangs)
        EXPECT_TRUE(below->frame()->isAncestorOf(overhang))
            << overhang->parentWidget()->metaObject()->className();

    SheetOptions options;
    // The full height puts the avatar's corner under the sheet, so the pixel read below tests the
    // covering.
    options.heightFraction = 1.0;
    SheetRoute* sheet = showSheet(navigator, page(QStringLiteral("sheet")), options);
    settle();
    const QImage shot = renderOn(window, Qt::white);
    const QColor fill = QuorvelTheme::of(sheet->panel()).sheetFill;
    // With a translucent fill the dot would shine through, even with the layers in the right
    // order.
    EXPECT_EQ(fill.alpha(), 255);
    // Where the dot is, only the sheet shows.
    EXPECT_COLOR_NEAR(shot.pixelColor(36, 36), fill, 3);
}

TEST_F(NavigatorTest, EscapeClosesTheTopMostSheetOrDialogWhereverTheFocusIs)
{
    // A layer with a navigator of its own lies above the main one, as the root's layers do.
    auto* layer = new Navigator(&window);
    layer->setGeometry(window.rect());
    layer->push(page(QStringLiteral("layerBase")));
    // Hidden for the first two rounds, so that it neither covers the main navigator nor counts as
    // the topmost place to close something.
    layer->hide();
    Navigator::installEscapeCloser(&window);
    // A page whose own Escape shortcut (closing a pane) must wait while an overlay is open.
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("screen"));
    auto* field = new QLineEdit(screen);
    int paneClosed = 0;
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), screen);
    // Lets the shortcut fire while the focus is in the field, a child of the screen, and not just
    // on the screen itself.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, screen, [&paneClosed] { ++paneClosed; });
    navigator->push(screen);
    settle();
    window.activateWindow();
    // Focus and shortcuts work in an active window only, and a test can't rely on the window
    // system to activate one in time.
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QApplication::processEvents();
    const auto escape = [&] {
        // Sent to whatever has the focus, as a real key press would be. The field stands in if
        // nothing has it.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : field, Qt::Key_Escape);
        settle();
    };

    // With no overlay open, Escape belongs to the page: its shortcut fires once, and the page
    // itself isn't popped.
    escape();
    EXPECT_EQ(paneClosed, 1);
    EXPECT_EQ(names(), QStringList({QStringLiteral("home"), QStringLiteral("screen")}));

    // A sheet over the page; the focus is put back in the page's field below it.
    showSheet(navigator, page(QStringLiteral("sheet")));
    settle();
    // The key now starts inside the page that owns the shortcut, so the sheet closes only if the
    // closer steps in before that shortcut does.
    field->setFocus();
    escape();
    EXPECT_EQ(paneClosed, 1);
    EXPECT_EQ(names(), QStringList({QStringLiteral("home"), QStringLiteral("screen")}));

    // A sheet below and a dialog in the layer above: the dialog goes first, then the sheet.
    showSheet(navigator, page(QStringLiteral("sheet")));
    layer->show();
    layer->raise();
    showDialog(layer, page(QStringLiteral("dialog")));
    settle();
    escape();
    EXPECT_EQ(layer->depth(), 1);
    EXPECT_EQ(navigator->depth(), 3); // the sheet is still there
    // The layer is still visible but holds just its base page, so Escape passes on to the sheet in
    // the navigator below.
    escape();
    EXPECT_EQ(names().last(), u"screen");
    EXPECT_EQ(paneClosed, 1);
}

TEST_F(NavigatorTest, DraggingASheetDownFarEnoughDismissesItAndASmallDragSnapsBack)
{
    SheetRoute* sheet = showSheet(navigator, page(QStringLiteral("content"), 400));
    std::optional<QVariant> result;
    sheet->onResult([&](const QVariant& value) { result = value; });
    settle();
    SheetPanel* panel = sheet->panel();
    // Five pixels below the panel's top edge, halfway across, so the press lands near the top of
    // the sheet.
    const QPoint start(panel->width() / 2, 5);
    const int top = panel->y();

    // A slow drag a quarter down: back up.
    QTest::mousePress(panel, Qt::LeftButton, {}, start);
    clock.advance(100);
    QTest::mouseMove(panel, start + QPoint(0, 100));
    // During the drag the panel follows the pointer pixel for pixel, without waiting for the
    // clock.
    EXPECT_EQ(panel->y(), top + 100);
    // The pause before the release keeps this from being a fling: 100 pixels in 400 ms average 250
    // px/s, so the distance decides.
    clock.advance(300);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, start + QPoint(0, 100));
    settle();
    EXPECT_TRUE(sheet->isActive());
    EXPECT_EQ(panel->y(), top);

    // A slow drag past half its height: gone, without a value.
    QTest::mousePress(panel, Qt::LeftButton, {}, start);
    clock.advance(100);
    // 250 of the sheet's 400 pixels, past the halfway mark at 200.
    QTest::mouseMove(panel, start + QPoint(0, 250));
    clock.advance(300);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, start + QPoint(0, 250));
    // The route is finished at the release itself; its way off the screen isn't awaited.
    EXPECT_FALSE(sheet->isActive());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->isValid());
}

TEST_F(NavigatorTest, AFlingDismissesASheetButARefusingSheetStays)
{
    SheetRoute* sheet = showSheet(navigator, page(QStringLiteral("content"), 400));
    settle();
    bool allow = false;
    sheet->setWillPop([&] { return allow; });
    SheetPanel* panel = sheet->panel();
    const QPoint start(panel->width() / 2, 5);
    const auto fling = [&] {
        QTest::mousePress(panel, Qt::LeftButton, {}, start);
        clock.advance(20);
        // Forty pixels are a tenth of the sheet, far too few to dismiss it by distance, so only
        // the speed can.
        QTest::mouseMove(panel, start + QPoint(0, 40)); // 2000 px/s
        QTest::mouseRelease(panel, Qt::LeftButton, {}, start + QPoint(0, 40));
    };
    fling();
    settle();
    EXPECT_TRUE(sheet->isActive());
    // A refused fling must bring the sheet back to fully open, not leave it where the finger let
    // go.
    EXPECT_EQ(sheet->animationValue(), 1.0);
    allow = true;
    fling();
    EXPECT_FALSE(sheet->isActive());
}

// ---- dialogs

TEST_F(NavigatorTest, AConfirmDialogAnswersTrueFalseOrNothing)
{
    ConfirmQuestion question;
    question.title = QStringLiteral("Delete?");
    question.body = QStringLiteral("It cannot be undone.");
    question.confirmLabel = QStringLiteral("Delete");
    question.destructive = true;

    // Opens a new dialog, lets act() close it and returns what the route delivered. The checks in
    // here are EXPECTs because an ASSERT can't be used in a function that returns a value. The
    // coroutine writes to the local result through a pointer, so act() has to complete the route
    // before this returns.
    const auto answer = [&](const std::function<void(DialogRoute*)>& act) {
        DialogRoute* dialog = showConfirmDialog(navigator, question);
        EXPECT_NE(dialog, nullptr);
        std::optional<QVariant> result;
        auto waiting = collect(dialog, &result);
        settle();
        // Centred, between the minimum and maximum widths.
        const QRect card = dialog->panel()->geometry();
        // One pixel of slack for rounding when the sizes differ by an odd number.
        EXPECT_LE((card.center() - navigator->rect().center()).manhattanLength(), 1);
        EXPECT_GE(card.width(), DialogOptions::kMinWidth);
        // In a 400-pixel window the insets on both sides can be the tighter limit, so the smaller
        // of the two applies.
        EXPECT_LE(card.width(), std::min(DialogOptions::kMaxWidth, 400 - 2 * DialogOptions::kInsetX));
        act(dialog);
        EXPECT_FALSE(dialog->isActive());
        return result;
    };
    const auto click = [](DialogRoute* dialog, const char* name) {
        auto* button = dialog->panel()->findChild<QPushButton*>(QString::fromLatin1(name));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    // Comparing the optional with a value also proves completion, because an empty optional equals
    // no value.
    EXPECT_EQ(answer([&](DialogRoute* d) { click(d, "confirmButton"); }), QVariant(true));
    EXPECT_EQ(answer([&](DialogRoute* d) { click(d, "cancelButton"); }), QVariant(false));
    // The point (5, 5) of the frame lies outside the centred card, so this is a tap on the
    // barrier. It has to differ from Cancel, which answers false.
    const auto dismissed = answer([&](DialogRoute* d) {
        QTest::mouseClick(d->frame(), Qt::LeftButton, {}, {5, 5});
    });
    ASSERT_TRUE(dismissed.has_value());
    EXPECT_FALSE(dismissed->isValid());
    // A press on the card itself is no barrier tap.
    DialogRoute* dialog = showConfirmDialog(navigator, question);
    settle();
    // Just inside the card's left edge at half its height, away from the buttons: the click hits
    // the card but nothing that would close it.
    QTest::mouseClick(dialog->panel(), Qt::LeftButton, {}, {3, dialog->panel()->height() / 2});
    EXPECT_TRUE(dialog->isActive());
}

TEST_F(NavigatorTest, HostsNeedANavigator)
{
    QWidget orphan;
    // Without a navigator above the widget there is nowhere to show the sheet, so the caller gets
    // null and has to be ready for it.
    EXPECT_EQ(showSheet(&orphan, new QLabel), nullptr);
    EXPECT_EQ(showDialog(&orphan, new QLabel), nullptr);
    EXPECT_EQ(Navigator::of(&orphan), nullptr);
    auto* inner = page(QStringLiteral("inner"));
    navigator->push(inner);
    // Found from a page deep inside a route, which is how content can reach its navigator without
    // being handed a pointer.
    EXPECT_EQ(Navigator::of(inner), navigator);
}

} // namespace
