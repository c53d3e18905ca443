// The emoji set made from the Unicode emoji test file: its categories, the search over names and
// keywords, and skin-tone variants reached through their base emoji. Then the picker over it: the
// search view's notes and results, a pick from the grid and the skin-tone choice.
#include "theme/quorvel_theme.h"
#include "widgets/emoji_catalog.h"
#include "widgets/emoji_picker.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace emoji;

namespace {

QStringList textsOf(const QList<int>& indices)
{
    QStringList out;
    for (int index : indices)
        out << Catalog::instance().entries()[index].text;
    return out;
}

TEST(EmojiCatalog, HoldsEveryCategoryAndLeavesOutComponents)
{
    const Catalog& catalog = Catalog::instance();
    EXPECT_GT(catalog.entries().size(), 1800);
    EXPECT_TRUE(catalog.inCategory(Category::recent).isEmpty());
    for (int c = 1; c < kCategoryCount; ++c)
        EXPECT_FALSE(catalog.inCategory(Category(c)).isEmpty()) << categoryLabel(Category(c)).toStdString();
    // People go with the smileys; the skin-tone swatches and hair components are no emoji of their own.
    EXPECT_EQ(catalog.entries()[catalog.indexOf(QStringLiteral("\U0001F44B"))].category, Category::smileys);
    EXPECT_EQ(catalog.indexOf(QStringLiteral("\U0001F3FB")), -1);
    EXPECT_EQ(catalog.indexOf(QStringLiteral("\U0001F9B0")), -1);
    // The file's order: the grinning face opens the smileys, a flag closes the set.
    EXPECT_EQ(
        catalog.entries()[catalog.inCategory(Category::smileys).first()].text, QStringLiteral("\U0001F600"));
    EXPECT_TRUE(catalog.entries().last().name.startsWith(QLatin1String("flag")));
}

TEST(EmojiCatalog, SearchesNamesAndKeywords)
{
    struct Case {
        const char* query;
        QString expected; // must be among the results
        QString absent; // must not be
    };
    const Case cases[] = {
        {"grinning", QStringLiteral("\U0001F600"), QStringLiteral("\U0001F436")},
        // A word of the subgroup ("face-smiling") finds faces whose names do not say it.
        {"smiling", QStringLiteral("\U0001F600"), {}},
        {"GRIN", QStringLiteral("\U0001F600"), {}},
        {"dog face", QStringLiteral("\U0001F436"), QStringLiteral("\U0001F415")},
        {"mammal", QStringLiteral("\U0001F436"), QStringLiteral("\U0001F600")},
        {"flag germ", QStringLiteral("\U0001F1E9\U0001F1EA"), {}},
        {"thumbs up", QStringLiteral("\U0001F44D"), QStringLiteral("\U0001F44E")},
        // A word must start a word: "rinning" is inside "grinning" only.
        {"rinning", {}, QStringLiteral("\U0001F600")},
    };
    for (const Case& c : cases) {
        const QStringList found = textsOf(Catalog::instance().search(QString::fromUtf8(c.query)));
        EXPECT_TRUE(c.expected.isEmpty() || found.contains(c.expected)) << c.query;
        EXPECT_TRUE(c.absent.isEmpty() || !found.contains(c.absent)) << c.query;
    }
    EXPECT_TRUE(Catalog::instance().search(QStringLiteral("   ")).isEmpty());
    EXPECT_TRUE(Catalog::instance().search(QStringLiteral("zzqxj")).isEmpty());

    // A pasted wall of text counts only as far as the field would take it; repeats count once.
    const QList<int> grinning = Catalog::instance().search(QStringLiteral("grinning"));
    const QString padded = QStringLiteral("grinning") + QString(kMaxSearchChars, QLatin1Char(' '));
    EXPECT_EQ(Catalog::instance().search(padded + QStringLiteral("zzqxj")), grinning);
    EXPECT_EQ(Catalog::instance().search(QStringLiteral("grinning ").repeated(3)), grinning);
}

TEST(EmojiCatalog, SkinTonesBelongToTheirBase)
{
    const Catalog& catalog = Catalog::instance();
    const QString wave = QStringLiteral("\U0001F44B");
    const QString mediumWave = QStringLiteral("\U0001F44B\U0001F3FD");
    ASSERT_TRUE(catalog.entries()[catalog.indexOf(wave)].hasTones());
    EXPECT_EQ(catalog.withTone(wave, 2), mediumWave);
    // A toned variant leads to its base: another tone of it, or the base's entry.
    EXPECT_EQ(catalog.withTone(mediumWave, 0), QStringLiteral("\U0001F44B\U0001F3FB"));
    EXPECT_EQ(catalog.indexOf(mediumWave), catalog.indexOf(wave));
    // A base with a further attribute: the tone goes with it ("man: medium skin tone, red hair").
    EXPECT_EQ(catalog.withTone(QStringLiteral("\U0001F468\u200D\U0001F9B0"), 2),
        QStringLiteral("\U0001F468\U0001F3FD\u200D\U0001F9B0"));
    // No tones: the emoji itself; out of range: unchanged.
    EXPECT_EQ(catalog.withTone(QStringLiteral("\U0001F600"), 3), QStringLiteral("\U0001F600"));
    EXPECT_EQ(catalog.withTone(wave, -1), wave);
    EXPECT_EQ(catalog.withTone(wave, 5), wave);
    // Searching finds the base once, never its variants.
    const QStringList found = textsOf(catalog.search(QStringLiteral("waving hand")));
    EXPECT_TRUE(found.contains(wave));
    EXPECT_FALSE(found.contains(mediumWave));
    // Two different tones have no single base: such variants are not offered.
    EXPECT_EQ(catalog.indexOf(QStringLiteral("\U0001FAF1\U0001F3FB\u200D\U0001FAF2\U0001F3FC")), -1);
    for (int c = 1; c < kCategoryCount; ++c) {
        for (int index : catalog.inCategory(Category(c)))
            ASSERT_FALSE(catalog.entries()[index].name.contains(QLatin1String("skin tone")))
                << catalog.entries()[index].name.toStdString();
    }
}

class EmojiPickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        picker = std::make_unique<EmojiPicker>(QStringList{QStringLiteral("\U0001F680")});
        picker->resize(400, EmojiPicker::kHeight + EmojiPicker::kTopInset);
        picker->show();
        QApplication::processEvents();
    }
    std::unique_ptr<EmojiPicker> picker;
};

TEST_F(EmojiPickerTest, SearchViewShowsItsNotesAndPicksAResult)
{
    QSignalSpy picked(picker.get(), &EmojiPicker::picked);
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    ASSERT_TRUE(picker->searching());
    EXPECT_EQ(picker->note(), QString::fromLatin1(EmojiPicker::kTypeToSearch));
    picker->searchField()->setText(QStringLiteral("   "));
    EXPECT_EQ(picker->note(), QString::fromLatin1(EmojiPicker::kTypeToSearch));
    picker->searchField()->setText(QStringLiteral("zzqxj"));
    EXPECT_EQ(picker->note(), QString::fromLatin1(EmojiPicker::kNoMatches));
    // The field takes no more than a search can use.
    picker->searchField()->setText(QString(32'767, QLatin1Char('a')));
    EXPECT_EQ(picker->searchField()->text().size(), kMaxSearchChars);
    picker->searchField()->setText(QStringLiteral("rocket"));
    ASSERT_FALSE(picker->results().isEmpty());
    EXPECT_EQ(picker->note(), QString());
    EXPECT_EQ(picker->results().first(), QStringLiteral("\U0001F680"));
    QTest::mouseClick(picker->resultStrip(), Qt::LeftButton, {}, picker->resultRect(0).center());
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.first().first().toString(), QStringLiteral("\U0001F680"));

    // The back arrow returns to the grid; nothing closes.
    QSignalSpy closing(picker.get(), &EmojiPicker::closeRequested);
    QTest::mouseClick(picker->backButton(), Qt::LeftButton);
    EXPECT_FALSE(picker->searching());
    EXPECT_EQ(closing.size(), 0);
    QTest::mouseClick(picker->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closing.size(), 1);
}

TEST_F(EmojiPickerTest, GridStartsOnRecentsPicksAndOffersSkinTones)
{
    EmojiGrid* grid = picker->grid();
    EXPECT_EQ(picker->categoryBar()->current(), Category::recent);
    EXPECT_EQ(
        grid->emojiAt(grid->cellOf(QStringLiteral("\U0001F680")).center()), QStringLiteral("\U0001F680"));

    // A category tab scrolls the grid to its section.
    QTest::mouseClick(
        picker->categoryBar(), Qt::LeftButton, {}, picker->categoryBar()->tabRect(Category::flags).center());
    EXPECT_EQ(grid->categoryAtTop(), Category::flags);
    EXPECT_EQ(picker->categoryBar()->current(), Category::flags);

    QSignalSpy picked(picker.get(), &EmojiPicker::picked);
    const QString smile = QStringLiteral("\U0001F600");
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellOf(smile).center());
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.takeFirst().first().toString(), smile);

    // A right click on an emoji with tones opens the choice; its third tone is picked.
    const QString thumbs = QStringLiteral("\U0001F44D");
    const QRect cell = grid->cellOf(thumbs);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, cell.center(), grid->mapToGlobal(cell.center()));
    QApplication::sendEvent(grid, &menu);
    QWidget* tones = picker->tonePopup();
    ASSERT_NE(tones, nullptr);
    QTest::mouseClick(tones, Qt::LeftButton, {}, QPoint(6 + 3 * 36 + 18, 24));
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.first().first().toString(), QStringLiteral("\U0001F44D\U0001F3FD"));
}

TEST(EmojiGridKeys, TheRingWalksTheCellsAndCrossesSections)
{
    // Sections of 0, 3, 25, 0 and 12 cells in rows of ten.
    const QList<int> counts{0, 3, 25, 0, 12};
    struct Case {
        GridCursor from;
        GridMove move;
        GridCursor to;
    };
    const Case cases[] = {
        {{}, GridMove::forward, {1, 0}}, // from none: the first cell
        {{1, 2}, GridMove::forward, {2, 0}}, {{2, 0}, GridMove::backward, {1, 2}},
        {{1, 0}, GridMove::backward, {1, 0}}, {{2, 5}, GridMove::down, {2, 15}},
        {{2, 15}, GridMove::down, {2, 24}}, // the shorter last row: its nearest cell
        {{2, 24}, GridMove::down, {4, 4}}, // over the empty section, same column
        {{4, 4}, GridMove::up, {2, 24}}, {{4, 9}, GridMove::up, {2, 24}}, {{2, 3}, GridMove::up, {1, 2}},
        {{4, 11}, GridMove::down, {4, 11}}, {{4, 11}, GridMove::forward, {4, 11}},
        {{2, 7}, GridMove::first, {1, 0}}, {{1, 1}, GridMove::last, {4, 11}},
        {{3, 0}, GridMove::down, {1, 0}}, // a cell that is not there starts again at the first
    };
    for (const Case& c : cases) {
        const GridCursor to = moveGridCursor(counts, 10, c.from, c.move);
        EXPECT_EQ(to, c.to) << c.from.section << "/" << c.from.index << " move " << int(c.move) << " gave "
                            << to.section << "/" << to.index;
    }
    EXPECT_EQ(moveGridCursor({0, 0}, 10, {}, GridMove::forward), GridCursor{});
}

TEST_F(EmojiPickerTest, TheGridAndTheSearchWorkFromTheKeyboard)
{
    picker->activateWindow();
    QApplication::setActiveWindow(picker.get());
    EmojiGrid* grid = picker->grid();
    grid->setFocus();
    QApplication::processEvents();
    QSignalSpy picked(picker.get(), &EmojiPicker::picked);
    // The ring starts on the first recent emoji; the arrows move it into the next section and back.
    EXPECT_EQ(grid->currentEmoji(), QStringLiteral("\U0001F680"));
    QTest::keyClick(grid, Qt::Key_Right);
    const QString firstSmiley = grid->currentEmoji();
    EXPECT_EQ(firstSmiley, QStringLiteral("\U0001F600"));
    QTest::keyClick(grid, Qt::Key_Down);
    const QString below = grid->currentEmoji();
    EXPECT_NE(below, firstSmiley);
    // Its cell lies one row under the first smiley's.
    EXPECT_EQ(grid->cellOf(below).top() - grid->cellOf(firstSmiley).top(), grid->cellOf(below).height());
    QTest::keyClick(grid, Qt::Key_Up);
    EXPECT_EQ(grid->currentEmoji(), firstSmiley);
    QTest::keyClick(grid, Qt::Key_End);
    EXPECT_EQ(picker->categoryBar()->current(), Category::flags); // scrolled along
    QTest::keyClick(grid, Qt::Key_Home);
    EXPECT_EQ(grid->currentEmoji(), QStringLiteral("\U0001F680"));
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Return);
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.takeFirst().first().toString(), firstSmiley);

    // Right to left the arrows turn round.
    grid->setLayoutDirection(Qt::RightToLeft);
    QTest::keyClick(grid, Qt::Key_Left);
    EXPECT_NE(grid->currentEmoji(), firstSmiley);
    QTest::keyClick(grid, Qt::Key_Right);
    EXPECT_EQ(grid->currentEmoji(), firstSmiley);
    grid->setLayoutDirection(Qt::LeftToRight);

    // Enter in the search field takes the first result; back on the grid, the grid has the keys.
    QTest::mouseClick(picker->searchButton(), Qt::LeftButton);
    QTest::keyClicks(picker->searchField(), QStringLiteral("rocket"));
    QTest::keyClick(picker->searchField(), Qt::Key_Return);
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked.takeFirst().first().toString(), QStringLiteral("\U0001F680"));
    QTest::mouseClick(picker->backButton(), Qt::LeftButton);
    EXPECT_TRUE(grid->hasFocus());
}

// With no recent emoji, the note in their place reads on the dark sheet (3:1 at least, as large
// text must), in the light theme too.
TEST(EmojiPickerLooks, NoRecentsReadsOnTheSheetInBothThemes)
{
    const ThemeMode before = QuorvelThemeController::instance().mode();
    for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        SCOPED_TRACE(int(mode));
        QuorvelThemeController::instance().setMode(mode, false);
        EmojiPicker picker({});
        picker.resize(400, EmojiPicker::kHeight + EmojiPicker::kTopInset);
        picker.show();
        QApplication::processEvents();
        EmojiGrid* grid = picker.grid();
        const QImage shot = grid->grab().toImage();
        const QColor fill = QuorvelTheme::of(grid).sheetFill;
        // The note's band: below the Recents heading, one row of cells high.
        const qreal dpr = shot.devicePixelRatio();
        double best = 1;
        for (int y = EmojiGrid::kHeadingHeight + 2; y < EmojiGrid::kHeadingHeight + 44; ++y) {
            for (int x = 0; x < grid->width(); ++x)
                best = std::max(best, contrastRatio(shot.pixelColor(QPoint(x, y) * dpr), fill));
        }
        EXPECT_GE(best, 3.0);
    }
    QuorvelThemeController::instance().setMode(before, false);
}

TEST(EmojiPickerLooks, TheSearchViewIsOpaqueOverWhatLiesBeneath)
{
    // The picker over a window of one colour, then of another: below its rounded top, the search
    // view looks the same over both, results and note alike.
    QWidget window;
    window.resize(420, EmojiPicker::kHeight + EmojiPicker::kTopInset + 40);
    window.setAutoFillBackground(true);
    auto* picker = new EmojiPicker({}, &window);
    picker->setGeometry(10, 20, 400, EmojiPicker::kHeight + EmojiPicker::kTopInset);
    window.show();
    picker->showSearch();
    for (const char* query : {"", "heart", "zzqxj"}) {
        SCOPED_TRACE(query);
        picker->searchField()->setText(QString::fromLatin1(query));
        QApplication::processEvents();
        const auto over = [&](QColor colour) {
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, colour);
            window.setPalette(palette);
            QApplication::processEvents();
            return window
                .grab(QRect(picker->pos() + QPoint(0, EmojiPicker::kTopInset),
                    picker->size() - QSize(0, EmojiPicker::kTopInset)))
                .toImage();
        };
        EXPECT_TRUE(over(QColor(255, 0, 0)) == over(QColor(0, 0, 255)));
    }
}

} // namespace
