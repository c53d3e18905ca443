#include <QLabel>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>

#include "widget_testing.h"
#include "widgets/common.h"

namespace {

class SnackTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        window.resize(480, 320);
        new SnackHost(&window);
        screen = new QWidget(&window);
        screen->setGeometry(window.rect());
        window.show();
        QApplication::processEvents();
    }

    QList<SnackBar*> visibleBars() const
    {
        QList<SnackBar*> bars;
        for (auto* bar : window.findChildren<SnackBar*>())
            if (bar->isVisible())
                bars.append(bar);
        return bars;
    }

    QWidget window;
    QWidget* screen = nullptr;
};

TEST_F(SnackTest, ANewSnackBarReplacesTheOneOnScreen)
{
    showQuorvelSnack(screen, QStringLiteral("first"), SnackKind::success);
    showQuorvelSnack(screen, QStringLiteral("second"), SnackKind::error);
    QApplication::processEvents();
    const auto bars = visibleBars();
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0]->text(), QStringLiteral("second"));
    EXPECT_EQ(bars[0]->kind(), SnackKind::error);
    // Floating at the bottom, inside the margins.
    EXPECT_EQ(bars[0]->geometry().bottom(), window.height() - SnackHost::kMargin - 1);
    EXPECT_EQ(bars[0]->x(), SnackHost::kMargin);
}

TEST_F(SnackTest, StaysFourSecondsUnlessToldOtherwise)
{
    showQuorvelSnack(screen, QStringLiteral("saved"));
    ASSERT_EQ(visibleBars().size(), 1);
    EXPECT_EQ(visibleBars()[0]->kind(), SnackKind::info);
    clock.advance(3999);
    EXPECT_EQ(visibleBars().size(), 1);
    clock.advance(1);
    EXPECT_TRUE(visibleBars().isEmpty());

    showQuorvelSnack(screen, QStringLiteral("short"), SnackKind::info, 1500);
    clock.advance(1500);
    EXPECT_TRUE(visibleBars().isEmpty());
}

TEST_F(SnackTest, AReplacedSnackBarsTimerDoesNotCutTheNewOneShort)
{
    showQuorvelSnack(screen, QStringLiteral("first"));
    clock.advance(3000);
    showQuorvelSnack(screen, QStringLiteral("second"));
    clock.advance(1500); // the first one's time is up, the second's is not
    ASSERT_EQ(visibleBars().size(), 1);
    EXPECT_EQ(visibleBars()[0]->text(), QStringLiteral("second"));
    clock.advance(2500);
    EXPECT_TRUE(visibleBars().isEmpty());
}

TEST_F(SnackTest, CapturedHostShowsWithItsOwnTokensAndNoHostIsHarmless)
{
    SnackHost* host = SnackHost::of(screen);
    ASSERT_NE(host, nullptr);
    messengerBrandSnack(host, QStringLiteral("sent"), SnackKind::success);
    ASSERT_EQ(visibleBars().size(), 1);
    EXPECT_EQ(visibleBars()[0]->durationMs(), SnackBar::kDefaultDurationMs);

    QWidget orphan;
    showQuorvelSnack(&orphan, QStringLiteral("nowhere")); // no host: nothing happens
    messengerBrandSnack(nullptr, QStringLiteral("nowhere"));
    EXPECT_EQ(visibleBars().size(), 1);
}

TEST_F(SnackTest, EachKindShowsItsIconOnTheRaisedSurface)
{
    const struct {
        SnackKind kind;
        QColor icon;
    } cases[] = {{SnackKind::error, QColor(0xFFF04455)}, {SnackKind::info, QColor(0xFF00D9E8)},
        {SnackKind::success, QColor(0xFF00E5A0)}}; // left end of the brand gradient
    for (const auto& c : cases) {
        std::unique_ptr<SnackBar> bar(brandSnack(tokens(), QStringLiteral("Done"), c.kind));
        bar->resize(300, 48);
        const QImage image = renderOn(*bar);
        // The icon's disc: 20 px starting 16 px in, vertically centred.
        EXPECT_COLOR_NEAR(image.pixelColor(16 + 3, 24), c.icon, 40);
        // The surface away from icon and text: opaque, the raised colour as it stands on the page,
        // whatever lies beneath (here black).
        EXPECT_COLOR_NEAR(image.pixelColor(290, 24), blendOver(tokens().raised, tokens().bg), 4);
    }
}

// Snack bars in views of their own, one above the other (as the gallery shows them): each bar sits
// whole inside its view, even a view barely taller than the bar, and draws the same with or without
// its neighbours, so that no shadow lies over another bar's border.
TEST_F(SnackTest, StackedHostsKeepEachBarWholeAndUntouched)
{
    const char* texts[]
        = {"Contact added", "Could not reach the relay — try again in a moment.", "Link copied"};
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        useTheme(brightness);
        SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
        QImage alone[3];
        for (int shown : {1, 2, 4, 7}) {
            QWidget column;
            auto* layout = new QVBoxLayout(&column);
            layout->setContentsMargins(28, 20, 28, 28);
            layout->setSpacing(4);
            QList<QWidget*> hosts;
            for (int i = 0; i < 3; ++i) {
                auto* host = new QWidget;
                host->setFixedHeight(i == 1 ? 70 : 82); // the middle one too short for its two lines
                new SnackHost(host);
                layout->addWidget(host);
                hosts.append(host);
            }
            column.resize(420, 330);
            column.show();
            for (int i = 0; i < 3; ++i)
                if (shown & (1 << i))
                    showQuorvelSnack(hosts[i], QString::fromUtf8(texts[i]), SnackKind::info, 3'600'000);
            const QImage image
                = renderOn(column, brightness == Brightness::light ? QColor(0xFFE6F4F4) : Qt::black);
            for (int i = 0; i < 3; ++i) {
                if (!(shown & (1 << i)))
                    continue;
                SnackBar* bar = SnackHost::of(hosts[i])->current();
                EXPECT_TRUE(hosts[i]->rect().contains(bar->geometry())) << "bar " << i;
                const QRect area(bar->mapTo(&column, QPoint(0, 0)), bar->size());
                if (shown != 7) {
                    alone[i] = image;
                    continue;
                }
                int worst = 0;
                for (int y = area.top(); y <= area.bottom(); ++y)
                    for (int x = area.left(); x <= area.right(); ++x)
                        worst = std::max(
                            worst, colorDistance(image.pixelColor(x, y), alone[i].pixelColor(x, y)));
                EXPECT_LE(worst, 2) << "bar " << i << " is drawn over by a neighbour";
            }
        }
    }
}

// ---- formatTime

class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
        : _old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ZoneScope()
    {
        if (_old.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", _old);
        tzset();
    }

private:
    QByteArray _old;
};

QDateTime at(int y, int mo, int d, int h, int mi)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}

TEST(FormatTime, LabelsByCalendarDay)
{
    const ZoneScope zone("Europe/Berlin");
    const QDateTime now = at(2026, 3, 18, 9, 41); // a Wednesday
    const struct {
        QDateTime time;
        const char* expected;
    } cases[] = {
        {at(2026, 3, 18, 0, 5), "12:05 AM"}, {at(2026, 3, 18, 13, 7), "1:07 PM"},
        {at(2026, 3, 18, 12, 0), "12:00 PM"}, {at(2026, 3, 18, 0, 0), "12:00 AM"},
        {at(2026, 3, 18, 23, 59), "11:59 PM"}, // later today is still today
        {at(2026, 3, 17, 0, 0), "Yesterday"}, {at(2026, 3, 16, 23, 59), "Mon"},
        {at(2026, 3, 12, 9, 0), "Thu"}, // six days back
        {at(2026, 3, 11, 9, 0), "11/3"}, // seven days back
        {at(2025, 11, 3, 9, 0), "3/11"}, {at(2026, 3, 20, 9, 0), "Fri"}, // a later day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.toString(Qt::ISODate).toStdString());
        EXPECT_EQ(formatTime(c.time, now), QString::fromLatin1(c.expected));
    }
}

TEST(FormatTime, AcrossMidnight)
{
    const ZoneScope zone("Europe/Berlin");
    // 23:50 yesterday seen at 00:10 is "Yesterday", though only 20 minutes ago.
    EXPECT_EQ(formatTime(at(2026, 5, 4, 23, 50), at(2026, 5, 5, 0, 10)), QStringLiteral("Yesterday"));
    // 00:10 two days ago seen at 23:50 is a weekday, though under 72 hours ago.
    EXPECT_EQ(formatTime(at(2026, 5, 3, 0, 10), at(2026, 5, 5, 23, 50)), QStringLiteral("Sun"));
}

TEST(FormatTime, AcrossClockChanges)
{
    const ZoneScope zone("Europe/Berlin");
    // Clocks go forward on 29 March 2026 at 02:00: that day has 23 hours.
    EXPECT_EQ(formatTime(at(2026, 3, 29, 1, 30), at(2026, 3, 29, 23, 30)), QStringLiteral("1:30 AM"));
    EXPECT_EQ(formatTime(at(2026, 3, 28, 23, 30), at(2026, 3, 29, 23, 0)), QStringLiteral("Yesterday"));
    // Seven calendar days back across the change are 167 hours, still the date form.
    EXPECT_EQ(formatTime(at(2026, 3, 25, 0, 30), at(2026, 4, 1, 0, 0)), QStringLiteral("25/3"));
    // Clocks go back on 25 October 2026: that day has 25 hours.
    EXPECT_EQ(formatTime(at(2026, 10, 25, 0, 30), at(2026, 10, 25, 23, 45)), QStringLiteral("12:30 AM"));
    EXPECT_EQ(formatTime(at(2026, 10, 24, 23, 0), at(2026, 10, 26, 0, 30)), QStringLiteral("Sat"));
}

TEST(FormatTime, TakesNowFromTheApplicationClock)
{
    const ZoneScope zone("UTC");
    FakeClock clock(QDateTime(QDate(2026, 1, 2), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch());
    Clock::setInstance(&clock);
    EXPECT_EQ(formatTime(QDateTime(QDate(2026, 1, 1), QTime(22, 0), Qt::UTC)), QStringLiteral("Yesterday"));
    EXPECT_EQ(formatTime(QDateTime(QDate(2026, 1, 2), QTime(9, 5), Qt::UTC)), QStringLiteral("9:05 AM"));
    Clock::setInstance(nullptr);
}

} // namespace

namespace {

TEST(TextDirection, AFirstStrongLetterDecidesElseTheWindow)
{
    struct Case {
        const char16_t* text;
        Qt::LayoutDirection window;
        Qt::LayoutDirection expected;
    };
    const Case cases[] = {
        {u"Hello!", Qt::RightToLeft, Qt::LeftToRight},
        {u"\u0645\u0631\u062D\u0628\u0627!", Qt::LeftToRight, Qt::RightToLeft},
        {u"123 \u05E9\u05DC\u05D5\u05DD", Qt::LeftToRight, Qt::RightToLeft}, // digits are weak
        {u"(ok) \u0645\u0631\u062D\u0628\u0627", Qt::RightToLeft, Qt::LeftToRight},
        {u"\U0001F44B 42 ?", Qt::RightToLeft, Qt::RightToLeft}, // nothing strong: the window's
        {u"\U0001F44B 42 ?", Qt::LeftToRight, Qt::LeftToRight},
        {u"", Qt::RightToLeft, Qt::RightToLeft},
        // An isolated run does not decide the paragraph.
        {u"\u2068\u0645\u0631\u2069 said hi", Qt::RightToLeft, Qt::LeftToRight},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(textDirectionOf(text, c.window), c.expected) << text.toStdString();
    }
}

} // namespace
