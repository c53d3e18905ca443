// The conversation's search and emoji sheet at their sizes: a search in one conversation of 100,000
// stored messages (target: under 100 ms), again and as the first read after the database opens,
// opening the emoji sheet's picker and painting its first frame (under 50 ms), and filtering every
// emoji for each keystroke of a query (under 5 ms), and a keystroke in the sheet's search field after a
// wall of 32,767 characters was pasted into it (under 10 ms). The searches run on the store's own thread:
// their CPU time is the whole process's.
//
//     QT_QPA_PLATFORM=offscreen build/bench/conversation_extras_bench
#include "data/message_store.h"
#include "widgets/emoji_catalog.h"
#include "widgets/emoji_picker.h"

#include <QApplication>
#include <QCoroTask>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "gui_bench_main.h"

namespace {

constexpr int kMessages = 100'000;
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");


// One conversation of 100,000 messages, written once per run.
QString seededStore()
{
    static QTemporaryDir dir;
    static bool seeded = false;
    if (!seeded) {
        MessageStore store(dir.path());
        QCoro::waitFor(store.open(kKey));
        Conversation conversation(Contact{QStringLiteral("c1"), QStringLiteral("Ava"), QStringLiteral("ava"),
                                      false, QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), false},
            {});
        conversation.messages.reserve(kMessages);
        for (int i = 0; i < kMessages; ++i) {
            Message m(QStringLiteral("m%1").arg(i),
                QStringLiteral("message %1 about lunch plans, the weather and the lantern").arg(i),
                i % 2 == 0, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000));
            m.status = MessageStatus::read;
            conversation.messages.append(m);
        }
        QCoro::waitFor(store.seedAll({conversation}));
        QCoro::waitFor(store.close());
        store.waitForIdle();
        seeded = true;
    }
    return dir.path();
}

void BM_SearchInOneConversation(benchmark::State& state)
{
    MessageStore store(seededStore());
    QCoro::waitFor(store.open(kKey));
    // A rare text (one hit) and a common one (the newest 200 hits).
    const QString queries[] = {QStringLiteral("message 77777 about"), QStringLiteral("lantern")};
    const QString query = queries[state.range(0)];
    // Once before the timing, as the search before it in a query typed letter by letter: the cold
    // case is BM_FirstSearchAfterOpen.
    benchmark::DoNotOptimize(QCoro::waitFor(store.searchMessages(QStringLiteral("c1"), query)).size());
    for (auto _ : state) {
        const auto hits = QCoro::waitFor(store.searchMessages(QStringLiteral("c1"), query));
        benchmark::DoNotOptimize(hits.size());
    }
    QCoro::waitFor(store.close());
}
BENCHMARK(BM_SearchInOneConversation)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The rare text as the first search after the open: nothing of the file is in the store's cache.
void BM_FirstSearchAfterOpen(benchmark::State& state)
{
    const QString dir = seededStore();
    for (auto _ : state) {
        state.PauseTiming();
        MessageStore store(dir);
        QCoro::waitFor(store.open(kKey));
        state.ResumeTiming();
        const auto hits = QCoro::waitFor(
            store.searchMessages(QStringLiteral("c1"), QStringLiteral("message 77777 about")));
        benchmark::DoNotOptimize(hits.size());
        state.PauseTiming();
        QCoro::waitFor(store.close());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSearchAfterOpen)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The rare text after the search sheet has warmed the conversation (it does so as it opens, while
// the query is typed): the first search a user starts from the sheet.
void BM_FirstSearchFromTheSheet(benchmark::State& state)
{
    const QString dir = seededStore();
    for (auto _ : state) {
        state.PauseTiming();
        MessageStore store(dir);
        QCoro::waitFor(store.open(kKey));
        QCoro::waitFor(store.warmSearch(QStringLiteral("c1")));
        state.ResumeTiming();
        const auto hits = QCoro::waitFor(
            store.searchMessages(QStringLiteral("c1"), QStringLiteral("message 77777 about")));
        benchmark::DoNotOptimize(hits.size());
        state.PauseTiming();
        QCoro::waitFor(store.close());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSearchFromTheSheet)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_EmojiSetBuilt(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(emoji::Catalog::instance().entries().size());
}
BENCHMARK(BM_EmojiSetBuilt)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EmojiSheetOpens(benchmark::State& state)
{
    QImage frame(400, emoji::EmojiPicker::kHeight + emoji::EmojiPicker::kTopInset,
        QImage::Format_ARGB32_Premultiplied);
    const QStringList recents{
        QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F602")};
    for (auto _ : state) {
        emoji::EmojiPicker picker(recents);
        picker.resize(frame.size());
        picker.show();
        picker.render(&frame);
        benchmark::DoNotOptimize(frame.bits());
    }
}
BENCHMARK(BM_EmojiSheetOpens)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmojiFilterPerKeystroke(benchmark::State& state)
{
    const emoji::Catalog& catalog = emoji::Catalog::instance();
    const QString typed = QStringLiteral("smiling face");
    for (auto _ : state) {
        // One search per prefix, as the field changes with each key.
        for (int n = 1; n <= typed.size(); ++n)
            benchmark::DoNotOptimize(catalog.search(typed.left(n)).size());
    }
    state.SetItemsProcessed(state.iterations() * typed.size());
}
BENCHMARK(BM_EmojiFilterPerKeystroke)->Unit(benchmark::kMillisecond);

// A pasted wall of text: 32,767 characters of "a a a …", the most a line edit takes by default.
QString pastedWall()
{
    return QStringLiteral("a ").repeated(16'384).left(32'767);
}

// One keystroke in the sheet's search field after the wall was pasted into it: a letter taken back
// or typed at its end, alternately (a full field takes no letter, so the first one takes one back).
// The search runs on the interface thread at every keystroke (target: under 10 ms).
void BM_EmojiKeystrokeAfterPastedWall(benchmark::State& state)
{
    emoji::EmojiPicker picker(QStringList{});
    picker.resize(400, emoji::EmojiPicker::kHeight + emoji::EmojiPicker::kTopInset);
    picker.show();
    QLineEdit* field = picker.searchField();
    field->setText(pastedWall());
    bool takeBack = true;
    for (auto _ : state) {
        if (takeBack)
            field->backspace();
        else
            field->insert(QStringLiteral("b"));
        takeBack = !takeBack;
        benchmark::DoNotOptimize(picker.results().size());
    }
    state.counters["field_chars"] = double(field->text().size());
}
BENCHMARK(BM_EmojiKeystrokeAfterPastedWall)->Unit(benchmark::kMillisecond);

// The catalog's search of the wall as it comes, without the field's limit.
void BM_EmojiSearchOfPastedWall(benchmark::State& state)
{
    const emoji::Catalog& catalog = emoji::Catalog::instance();
    const QString query = pastedWall();
    for (auto _ : state)
        benchmark::DoNotOptimize(catalog.search(query).size());
}
BENCHMARK(BM_EmojiSearchOfPastedWall)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv);
}
